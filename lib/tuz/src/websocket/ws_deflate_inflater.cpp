/* The permessage-deflate decompressor: one raw inflate stream per connection
 * (or per message without context takeover), fed each compressed message and
 * the 00 00 FF FF tail its sender dropped. Decoded bytes go straight to the
 * caller's callback, each piece checked against the message limit before it
 * is handed on, so a payload that expands without bound costs no more than
 * the limit plus one piece. */
#include "compress/compress_internal.h"
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

using namespace tuz::ws;

struct xwsinflater {
    Transform t;
    xwsinflaterconfig config;
    xinflate *codec;
    bool ended; // the open message's stream reached its final block
};

namespace {

constexpr uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};

const TransformText kText{
    .range = "WebSocket Inflater range is invalid",
    .busy = "WebSocket Inflater is busy or failed",
    .noMessage = "WebSocket Inflater has no active message",
    .processing = "WebSocket Inflater is processing a message",
    .input = "invalid WebSocket Inflater input",
    .config = "invalid WebSocket Inflater config",
    .destroy = "WebSocket Inflater cannot be destroyed from its output callback",
    .create = "failed to create WebSocket Inflate state",
    .reset = "failed to reset WebSocket Inflate state",
    .outputOp = "inflate-output",
    .stopped = "permessage-deflate output callback stopped decoding",
};

xinflateconfig codecConfig(const xwsinflaterconfig &c)
{
    return xinflateconfig{XINFLATE_RAW, XINFLATE_OUTPUT_UNLIMITED, XINFLATE_GZIP_HEADER_DEFAULT, c.WindowBits};
}

/* A checked copy of the caller's configuration (NULL: the defaults). */
bool configTake(const xwsinflaterconfig *p, xwsinflaterconfig &c, cstr operation)
{
    if (!p) {
        tuzWsInflaterConfigInit(&c);
        return true;
    }
    if (recordOk(span(p))) {
        c = inflaterConfigLoad(p);
        if (inflaterConfigOk(c))
            return true;
    }
    return raise(XERR_VALUE, kDeflateDomain, XWS_DEFLATE_ERROR_CONFIG, operation, kText.config);
}

void messageClear(xwsinflater *f)
{
    f->t.active = f->t.compressed = f->t.outputFailed = false;
    f->ended = false;
}

bool codecSink(xbytesview piece, ptr self)
{
    auto *f = static_cast<xwsinflater *>(self);
    return deliver(f->t, piece.Data, piece.Size);
}

/* Feeds compressed bytes; after the final block the rest is ignored. */
bool feed(xwsinflater *f, xbytesview input)
{
    if (f->ended || !input.Size)
        return true;
    if (!tuzInflateWrite(f->codec, input, false, codecSink, f)) {
        if (!f->t.outputFailed)
            raiseWrap(XERR_PROTOCOL, kDeflateDomain, XWS_DEFLATE_ERROR_DATA, "inflate",
                      "invalid permessage-deflate payload");
        return false;
    }
    f->ended = tuzInflateDone(f->codec);
    return true;
}

/* Between messages: a stream that ended, or one without context takeover,
 * starts again; Retain keeps its memory, else it goes. */
bool streamRenew(xwsinflater *f, cstr operation)
{
    if (!f->ended && !f->config.NoContextTakeover)
        return true;
    if (f->config.NoContextTakeover && !f->config.Retain) {
        tuzInflateDestroy(f->codec);
        f->codec = nullptr;
        return true;
    }
    xinflateconfig c = codecConfig(f->config);
    if (tuzInflateReset(f->codec, &c))
        return true;
    return raiseWrap(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, operation, kText.reset);
}

}  // namespace

extern "C" {

xwsinflater *tuzWsInflaterCreate(const xwsinflaterconfig *pConfig)
{
    xwsinflaterconfig c;
    if (!configTake(pConfig, c, "inflater-create"))
        return nullptr;
    auto *f = static_cast<xwsinflater *>(tuzCallocAt(1, sizeof(xwsinflater), TUZ_HERE));
    if (!f)
        return nullptr;
    f->config = c;
    f->t.text = &kText;
    f->t.limit = c.OutputLimit;
    return f;
}

bool tuzWsInflaterReset(xwsinflater *pInflater, const xwsinflaterconfig *pConfig)
{
    cstr op = "inflater-reset";
    if (!objectOk(pInflater, sizeof *pInflater, kText, op))
        return false;
    xwsinflater *f = pInflater;
    if (f->t.inCallback || (f->t.active && !f->t.failed))
        return stateError(op, kText.processing);
    xwsinflaterconfig c;
    if (!configTake(pConfig, c, op))
        return false;
    if (f->codec) {
        xinflateconfig cc = codecConfig(c);
        if (!tuzInflateReset(f->codec, &cc)) {
            // Whatever the codec holds now is no use: the next compressed
            // message makes a new one.
            tuzInflateDestroy(f->codec);
            f->codec = nullptr;
            return raiseWrap(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, op, kText.reset);
        }
    }
    f->config = c;
    f->t.limit = c.OutputLimit;
    f->t.size = 0;
    f->t.failed = false;
    messageClear(f);
    return true;
}

bool tuzWsInflaterBegin(xwsinflater *pInflater, bool bCompressed)
{
    cstr op = "inflater-begin";
    if (!objectOk(pInflater, sizeof *pInflater, kText, op))
        return false;
    xwsinflater *f = pInflater;
    if (f->t.inCallback || f->t.active || f->t.failed)
        return stateError(op, kText.busy);
    if (bCompressed && !f->codec) {
        xinflateconfig c = codecConfig(f->config);
        f->codec = tuzInflateCreate(&c);
        if (!f->codec)
            return raiseWrap(XERR_MEMORY, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, op, kText.create);
        tuz::compress::inflateIgnoreTrailing(f->codec);
    }
    messageClear(f);
    f->t.active = true;
    f->t.compressed = bCompressed;
    f->t.size = 0;
    return true;
}

bool tuzWsInflaterWrite(xwsinflater *pInflater, xbytesview Input, xwsoutputproc pOutput, ptr pData)
{
    cstr op = "inflater-write";
    if (!objectOk(pInflater, sizeof *pInflater, kText, op) ||
        !writeOk(pInflater->t, pInflater, sizeof *pInflater, Input, op))
        return false;
    xwsinflater *f = pInflater;
    return transformRun(f->t, pOutput, pData,
                        [&] { return f->t.compressed ? feed(f, Input) : deliver(f->t, Input.Data, Input.Size); });
}

bool tuzWsInflaterEnd(xwsinflater *pInflater, xwsoutputproc pOutput, ptr pData)
{
    cstr op = "inflater-end";
    if (!objectOk(pInflater, sizeof *pInflater, kText, op))
        return false;
    xwsinflater *f = pInflater;
    if (f->t.inCallback || !f->t.active || f->t.failed)
        return stateError(op, kText.noMessage);
    bool ok = transformRun(f->t, pOutput, pData, [&] {
        return !f->t.compressed || (feed(f, xbytesview{kTail, sizeof kTail}) && streamRenew(f, op));
    });
    if (ok)
        messageClear(f);
    return ok;
}

uint64 tuzWsInflaterSize(const xwsinflater *pInflater)
{
    return recordOk(span(pInflater)) ? pInflater->t.size : 0;
}

void tuzWsInflaterDestroy(xwsinflater *pInflater)
{
    if (!pInflater)
        return;
    if (!objectOk(pInflater, sizeof *pInflater, kText, "inflater-destroy"))
        return;
    if (pInflater->t.inCallback) {
        stateError("inflater-destroy", kText.destroy);
        return;
    }
    tuzInflateDestroy(pInflater->codec);
    tuzFreeAt(pInflater, TUZ_HERE);
}

}  // extern "C"
