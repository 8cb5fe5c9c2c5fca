/* The permessage-deflate compressor: one raw deflate stream per connection
 * (or per message without context takeover). Encoded bytes pass through a
 * 4-byte holding area on their way to the callback, so that the 00 00 FF FF
 * a sync flush ends with can be dropped at the end of a message (RFC 7692
 * 7.2.1) without buffering anything else. */
#include "compress/compress_internal.h"
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"

#include <algorithm>

using namespace tuz::ws;

struct xwsdeflater {
    Transform t;
    xwsdeflaterconfig config;
    // Null until the first compressed message needs it, and again after a stream is dropped. Begin
    // creates it on demand.
    xdeflate *codec;
    uint8_t hold[4];
    // How many bytes of `hold` are filled, 0 to 4. They are not yet counted in `t.size`.
    uint8_t held;
    // Nothing went into the stream since its last sync flush, so another
    // flush would make no bytes (zlib skips a repeated flush).
    bool flushed;
};

namespace {

constexpr uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// Payload for a compressed message that produced no bytes. Followed by the tail the receiver
// restores, it reads 00 00 00 FF FF, an empty stored block.
constexpr uint8_t kEmpty[1] = {0x00};

const TransformText kText{
    .range = "WebSocket Deflater range is invalid",
    .busy = "WebSocket Deflater is busy or failed",
    .noMessage = "WebSocket Deflater has no active message",
    .processing = "WebSocket Deflater is processing a message",
    .input = "invalid WebSocket Deflater input",
    .config = "invalid WebSocket Deflater config",
    .destroy = "WebSocket Deflater cannot be destroyed from its output callback",
    .create = "failed to create WebSocket Deflate state",
    .reset = "failed to reset WebSocket Deflate state",
    .outputOp = "deflate-output",
    .stopped = "permessage-deflate output callback stopped encoding",
};

// The codec runs without a limit of its own because deliver enforces the message limit, where a
// dropped tail does not count against it.
xdeflateconfig codecConfig(const xwsdeflaterconfig &c)
{
    return xdeflateconfig{XDEFLATE_RAW, c.Level, c.Strategy, XDEFLATE_OUTPUT_UNLIMITED, c.WindowBits};
}

// Null selects the defaults. Otherwise the values are checked in the private copy that is then
// used, not in the caller's record.
bool configTake(const xwsdeflaterconfig *p, xwsdeflaterconfig &c, cstr operation)
{
    if (!p) {
        tuzWsDeflaterConfigInit(&c);
        return true;
    }
    if (recordOk(span(p))) {
        c = deflaterConfigLoad(p);
        if (deflaterConfigOk(c))
            return true;
    }
    return raise(XERR_VALUE, kDeflateDomain, XWS_DEFLATE_ERROR_CONFIG, operation, kText.config);
}

/* Everything encoded so far but the last 4 bytes goes on. */
bool holdSink(xbytesview piece, ptr self)
{
    auto *d = static_cast<xwsdeflater *>(self);
    const uint8_t *p = piece.Data;
    size_t n = piece.Size;
    if (d->held + n <= sizeof d->hold) {
        memcpy(d->hold + d->held, p, n);
        d->held = uint8_t(d->held + n);
        return true;
    }
    // The oldest bytes leave first, those in `hold` before those of the piece. With 3 held and a
    // piece of 2, one byte goes out from `hold` and none from the piece; with 4 held and a piece
    // of 10, all 4 go out and then the piece's first 6.
    size_t out = d->held + n - sizeof d->hold, fromHold = std::min<size_t>(out, d->held);
    if (!deliver(d->t, d->hold, fromHold) || !deliver(d->t, p, out - fromHold))
        return false;
    // Built aside because the bytes that stay move to the front of `hold`, which would overlap
    // their source.
    uint8_t next[4];
    size_t kept = d->held - fromHold;
    memcpy(next, d->hold + fromHold, kept);
    memcpy(next + kept, p + (out - fromHold), sizeof next - kept);
    memcpy(d->hold, next, sizeof next);
    d->held = sizeof d->hold;
    return true;
}

bool encode(xwsdeflater *d, xbytesview input, xdeflateflush flush)
{
    if (tuzDeflateWrite(d->codec, input, flush, holdSink, d))
        return true;
    // When the sink stopped the codec, deliver has already raised the real reason and it must stay
    // the current error.
    if (!d->t.outputFailed)
        raiseWrap(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, "deflate",
                  "failed to encode permessage-deflate payload");
    return false;
}

/* A sync flush, leaving exactly the 4 tail bytes held. */
bool syncFlush(xwsdeflater *d)
{
    // A repeated flush would add nothing to `hold`, and the tail check below would then fail on a
    // healthy stream.
    if (d->flushed)
        return true;
    if (!encode(d, xbytesview{}, XDEFLATE_FLUSH_SYNC))
        return false;
    // End discards the held bytes without looking at them, so they must be proven to be the tail
    // here; otherwise message data would be lost.
    if (d->held != sizeof kTail || memcmp(d->hold, kTail, sizeof kTail) != 0)
        return raise(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, "deflate",
                     "Deflate encoder produced an invalid sync tail");
    d->flushed = true;
    return true;
}

/* Without context takeover the next message starts a new stream: Retain
 * keeps the codec's memory, else it goes. */
bool streamRenew(xwsdeflater *d, cstr operation)
{
    if (!d->config.NoContextTakeover)
        return true;
    if (!d->config.Retain) {
        tuzDeflateDestroy(d->codec);
        d->codec = nullptr;
        return true;
    }
    xdeflateconfig c = codecConfig(d->config);
    if (!tuzDeflateReset(d->codec, &c))
        return raiseWrap(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, operation, kText.reset);
    // The restarted stream has not been flushed yet, so its first sync flush does make bytes.
    d->flushed = false;
    return true;
}

bool messageCallOk(xwsdeflater *d, cstr operation)
{
    if (!objectOk(d, sizeof *d, kText, operation))
        return false;
    if (d->t.inCallback || !d->t.active || d->t.failed)
        return stateError(operation, kText.noMessage);
    return true;
}

/* Reset's work once the object may be reset: the codec (when there is one)
 * restarts under `c`. */
bool resetTo(xwsdeflater *d, const xwsdeflaterconfig &c, cstr operation)
{
    // The codec restarts before any field changes. If that fails the codec is destroyed and the
    // old configuration stays, so a later compressed Begin makes a fresh codec from it.
    if (d->codec) {
        xdeflateconfig cc = codecConfig(c);
        if (!tuzDeflateReset(d->codec, &cc)) {
            tuzDeflateDestroy(d->codec);
            d->codec = nullptr;
            return raiseWrap(XERR_INTERNAL, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, operation, kText.reset);
        }
    }
    d->config = c;
    d->t.limit = c.OutputLimit;
    d->t.size = 0;
    d->t.active = d->t.compressed = d->t.outputFailed = d->t.failed = false;
    d->held = 0;
    d->flushed = false;
    return true;
}

}  // namespace

extern "C" {

// No codec is made here, so an object that carries only uncompressed messages never allocates one.
// The zeroed memory already means no message, no failure and nothing held.
xwsdeflater *tuzWsDeflaterCreate(const xwsdeflaterconfig *pConfig)
{
    xwsdeflaterconfig c;
    if (!configTake(pConfig, c, "deflater-create"))
        return nullptr;
    auto *d = static_cast<xwsdeflater *>(tuzCallocAt(1, sizeof(xwsdeflater), TUZ_HERE));
    if (!d)
        return nullptr;
    d->config = c;
    d->t.text = &kText;
    d->t.limit = c.OutputLimit;
    return d;
}

bool tuzWsDeflaterReset(xwsdeflater *pDeflater, const xwsdeflaterconfig *pConfig)
{
    cstr op = "deflater-reset";
    if (!objectOk(pDeflater, sizeof *pDeflater, kText, op))
        return false;
    // A message under way blocks the reset unless it has failed. Abort is the call that drops a
    // healthy one.
    if (pDeflater->t.inCallback || (pDeflater->t.active && !pDeflater->t.failed))
        return stateError(op, kText.processing);
    xwsdeflaterconfig c;
    return configTake(pConfig, c, op) && resetTo(pDeflater, c, op);
}

bool tuzWsDeflaterBegin(xwsdeflater *pDeflater, bool bCompressed)
{
    cstr op = "deflater-begin";
    if (!objectOk(pDeflater, sizeof *pDeflater, kText, op))
        return false;
    xwsdeflater *d = pDeflater;
    if (d->t.inCallback || d->t.active || d->t.failed)
        return stateError(op, kText.busy);
    // With context takeover the codec survives from the previous message and its window carries
    // on. If creation fails the object stays idle, so Begin can be tried again.
    if (bCompressed && !d->codec) {
        xdeflateconfig c = codecConfig(d->config);
        d->codec = tuzDeflateCreate(&c);
        if (!d->codec)
            return raiseWrap(XERR_MEMORY, kDeflateDomain, XWS_DEFLATE_ERROR_CODEC, op, kText.create);
        d->flushed = false;
    }
    d->t.active = true;
    d->t.compressed = bCompressed;
    d->t.outputFailed = false;
    // The count restarts with each message, which makes the output limit a limit per message.
    d->t.size = 0;
    d->held = 0;
    return true;
}

bool tuzWsDeflaterWrite(xwsdeflater *pDeflater, xbytesview Input, xwsoutputproc pOutput, ptr pData)
{
    cstr op = "deflater-write";
    if (!objectOk(pDeflater, sizeof *pDeflater, kText, op) ||
        !writeOk(pDeflater->t, pDeflater, sizeof *pDeflater, Input, op))
        return false;
    xwsdeflater *d = pDeflater;
    return transformRun(d->t, pOutput, pData, [&] {
        if (!d->t.compressed)
            return deliver(d->t, Input.Data, Input.Size);
        // An empty write must leave `flushed` alone: nothing enters the stream, so another flush
        // would still make no bytes.
        if (!Input.Size)
            return true;
        d->flushed = false;
        return encode(d, Input, XDEFLATE_FLUSH_NONE);
    });
}

bool tuzWsDeflaterFlush(xwsdeflater *pDeflater, xwsoutputproc pOutput, ptr pData)
{
    cstr op = "deflater-flush";
    if (!messageCallOk(pDeflater, op))
        return false;
    xwsdeflater *d = pDeflater;
    return transformRun(d->t, pOutput, pData, [&] {
        if (!d->t.compressed || d->flushed)
            return true;
        // In mid-message the tail has to travel with the rest, because the receiver adds one only
        // at the end of the message.
        if (!syncFlush(d) || !deliver(d->t, d->hold, d->held))
            return false;
        d->held = 0;
        return true;
    });
}

bool tuzWsDeflaterEnd(xwsdeflater *pDeflater, xwsoutputproc pOutput, ptr pData)
{
    cstr op = "deflater-end";
    if (!messageCallOk(pDeflater, op))
        return false;
    xwsdeflater *d = pDeflater;
    bool ok = transformRun(d->t, pOutput, pData, [&] {
        if (!d->t.compressed)
            return true;
        if (!syncFlush(d))
            return false;
        d->held = 0; // the tail the receiver puts back
        // `size` can still be 0 when nothing entered the stream since the previous message's
        // flush, and then the single byte stands for the empty message. The renewal comes last
        // because it may destroy the codec.
        return (d->t.size || deliver(d->t, kEmpty, sizeof kEmpty)) && streamRenew(d, op);
    });
    // Only a successful End closes the message. After a failure `active` stays set and Begin
    // refuses until the object is aborted or reset. `size` is kept, so the total can be read until
    // the next Begin.
    if (ok)
        d->t.active = d->t.compressed = false;
    return ok;
}

bool tuzWsDeflaterAbort(xwsdeflater *pDeflater)
{
    cstr op = "deflater-abort";
    if (!objectOk(pDeflater, sizeof *pDeflater, kText, op))
        return false;
    if (pDeflater->t.inCallback)
        return stateError(op, "WebSocket Deflater cannot abort from its output callback");
    // Set before the reset so that, if restarting the codec fails, the object stays marked as
    // failed. That attempt drops the codec, so a second Abort has nothing left to restart and
    // succeeds.
    pDeflater->t.failed = true;
    return resetTo(pDeflater, pDeflater->config, op);
}

// Counts bytes delivered for the current or last message, without those still held or inside the
// codec. A bad pointer gives 0 and raises no error.
uint64 tuzWsDeflaterSize(const xwsdeflater *pDeflater)
{
    return recordOk(span(pDeflater)) ? pDeflater->t.size : 0;
}

void tuzWsDeflaterDestroy(xwsdeflater *pDeflater)
{
    if (!pDeflater || !objectOk(pDeflater, sizeof *pDeflater, kText, "deflater-destroy"))
        return;
    // Freeing here would pull the object from under deliver, which still writes to it once the
    // callback returns.
    if (pDeflater->t.inCallback) {
        stateError("deflater-destroy", kText.destroy);
        return;
    }
    tuzDeflateDestroy(pDeflater->codec);
    tuzFreeAt(pDeflater, TUZ_HERE);
}

}  // extern "C"
