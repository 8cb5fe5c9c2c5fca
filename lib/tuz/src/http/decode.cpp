/* Content decoding: plans the Content-Encoding layers of a message, chains
 * one inflater per gzip or deflate layer (the last-applied coding first, each
 * layer's output written into the next) and delivers the innermost output
 * through the caller's callback under one limit. Inflaters live in slots that
 * survive resets, so a connection decodes message after message without
 * reallocating windows. */
#include <tuz/http_decode.h>
#include <tuz/compress.h>

#include "compress/compress_internal.h"

#include <cassert>

using tuz::compress::recordLoad;

namespace {

constexpr uint32_t kTag = 0x43454448; // "HDEC"
constexpr cstr kDomain = "tuz.http.decode";

void decodeRaise(xerrkind kind, rimodecodeerror code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

void argumentRaise(cstr operation, cstr message)
{
    decodeRaise(XERR_ARGUMENT, RIMO_DECODE_ERROR_ARGUMENT, operation, message);
}

constexpr rimodecodeconfig kCompatible{RIMO_DECODE_OUTPUT_UNLIMITED, XINFLATE_GZIP_HEADER_DEFAULT,
                                       RIMO_CONTENT_CODINGS_DEFAULT, 0};

}  // namespace

struct rimodecode {
    uint32_t tag;
    rimodecodeconfig config;
    xinflate *slots[RIMO_CONTENT_CODINGS_MAX];
    struct Link {
        rimodecode *decoder;
        uint32_t index;
    } links[RIMO_CONTENT_CODINGS_MAX]; // callback data of each layer
    uint32_t layers;
    rimodecodemode mode;
    rimodecodeoutputproc proc;
    ptr data;
    bool busy, done, failed;
    uint64_t input, output;
};

namespace {

bool handleOk(const rimodecode *d, cstr operation)
{
    uint32_t tag = 0;
    if (d && tuzMemRangeValid(d, sizeof *d))
        memcpy(&tag, &d->tag, sizeof tag);
    if (tag != kTag) {
        argumentRaise(operation, "HTTP decoder range is invalid");
        return false;
    }
    return true;
}

/* What a message's fields and a configuration ask for. */
struct Plan {
    rimodecodeconfig config;
    rimodecodemode mode;
    uint32_t layers;
    xinflateformat formats[RIMO_CONTENT_CODINGS_MAX]; // in removal order
};

bool configTake(const rimodecodeconfig *p, rimodecodeconfig &c, cstr operation)
{
    if (!p) {
        c = kCompatible;
        return true;
    }
    if (!recordLoad(p, c)) {
        argumentRaise(operation, "HTTP decode config range is invalid");
        return false;
    }
    if (c.GzipHeaderLimit < 10 || c.MaxCodings < 1 || c.MaxCodings > RIMO_CONTENT_CODINGS_MAX ||
        (c.Flags & ~uint32_t(RIMO_DECODE_ALLOW_RAW))) {
        decodeRaise(XERR_VALUE, RIMO_DECODE_ERROR_CONFIG, operation, "HTTP decode config is invalid");
        return false;
    }
    return true;
}

/* A refused Content-Encoding value becomes this domain's protocol error, so
 * a caller tells a bad message from a bad call. */
void syntaxRaise(cstr operation)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(XERR_PROTOCOL, kDomain, RIMO_DECODE_ERROR_CONTENT_ENCODING, operation,
                       "Content-Encoding syntax is invalid", cause);
    tuzErrorFree(cause);
}

bool planRead(const rimofield *fields, size_t count, const rimodecodeconfig *pConfig, Plan &plan, cstr operation)
{
    if (!configTake(pConfig, plan.config, operation))
        return false;
    rimocontentencodingplan ce;
    if (!tuzHttpContentEncodingPlan(fields, count, &ce)) {
        if (tuzErrorKind(tuzGetError()) == XERR_VALUE)
            syntaxRaise(operation);
        return false;
    }
    if (ce.CodingCount > plan.config.MaxCodings) {
        decodeRaise(XERR_RANGE, RIMO_DECODE_ERROR_LIMIT, operation, "Content-Encoding has too many coding layers");
        return false;
    }
    rimocontentencodingcursor cursor;
    tuzHttpContentEncodingCursorInit(&cursor);
    rimocontentencodingitem item;
    xinflateformat applied[RIMO_CONTENT_CODINGS_MAX]; // wire order
    uint32_t n = 0;
    bool unknown = false;
    for (rimonext r; (r = tuzHttpContentEncodingNext(fields, count, &cursor, &item)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR) {
            syntaxRaise(operation);
            return false;
        }
        assert(n < RIMO_CONTENT_CODINGS_MAX); // CodingCount <= MaxCodings <= the maximum
        if (item.Coding == RIMO_CODING_GZIP || item.Coding == RIMO_CODING_DEFLATE)
            applied[n++] = item.Coding == RIMO_CODING_GZIP ? XINFLATE_GZIP : XINFLATE_DEFLATE;
        else if (item.Coding == RIMO_CODING_NONE)
            unknown = true;
    }
    if (unknown && !(plan.config.Flags & RIMO_DECODE_ALLOW_RAW)) {
        decodeRaise(XERR_UNSUPPORTED, RIMO_DECODE_ERROR_UNSUPPORTED, operation,
                    "Content-Encoding contains an unsupported coding");
        return false;
    }
    plan.layers = unknown ? 0 : n;
    plan.mode = unknown ? RIMO_DECODE_RAW : n ? RIMO_DECODE_CONTENT : RIMO_DECODE_IDENTITY;
    for (uint32_t i = 0; i < plan.layers; ++i)
        plan.formats[i] = applied[n - 1 - i];
    return true;
}

/* Resets the inflaters the plan needs in slot order, creating missing ones. */
bool layersSetup(rimodecode *d, const Plan &plan)
{
    for (uint32_t i = 0; i < plan.layers; ++i) {
        xinflateconfig c{plan.formats[i], plan.config.OutputLimit, plan.config.GzipHeaderLimit, XINFLATE_WINDOW_MAX};
        if (d->slots[i] ? !tuzInflateReset(d->slots[i], &c) : !(d->slots[i] = tuzInflateCreate(&c))) {
            d->failed = true;
            return false;
        }
    }
    return true;
}

void planApply(rimodecode *d, const Plan &plan)
{
    d->config = plan.config;
    d->mode = plan.mode;
    d->layers = plan.layers;
    d->busy = d->done = d->failed = false;
    d->input = d->output = 0;
}

bool sink(rimodecode *d, xbytesview piece)
{
    if (!piece.Size)
        return true;
    if (piece.Size > d->config.OutputLimit - d->output) {
        decodeRaise(XERR_RANGE, RIMO_DECODE_ERROR_LIMIT, "write-http-decode-output",
                    "HTTP decoded body exceeds its configured limit");
        return false;
    }
    tuzClearError();
    if (d->proc && !d->proc(piece, d->data)) {
        if (!tuzGetError())
            decodeRaise(XERR_CANCELLED, RIMO_DECODE_ERROR_OUTPUT, "write-http-decode-output",
                        "HTTP decode output callback stopped decoding");
        return false;
    }
    d->output += piece.Size;
    return true;
}

/* A layer's output: into the next layer, or from the last one to the sink. */
bool layerOutput(xbytesview piece, ptr link)
{
    auto *l = static_cast<rimodecode::Link *>(link);
    rimodecode *d = l->decoder;
    uint32_t next = l->index + 1;
    if (next == d->layers)
        return sink(d, piece);
    if (tuzInflateDone(d->slots[next])) {
        tuz::compress::raise(tuz::compress::kInflateDomain, XERR_PROTOCOL, XINFLATE_ERROR_DATA, "inflate-data",
                             "DEFLATE stream contains trailing data");
        return false;
    }
    return tuzInflateWrite(d->slots[next], piece, false, layerOutput, &d->links[next]);
}

bool contentWrite(rimodecode *d, xbytesview input, bool final)
{
    // A zlib stream ends by itself; the body's end may come after it as an
    // empty final write.
    bool ended = !input.Size && tuzInflateDone(d->slots[0]);
    if (!ended && !tuzInflateWrite(d->slots[0], input, final, layerOutput, &d->links[0]))
        return false;
    // Inner layers end and verify only when told the body is over.
    for (uint32_t i = 1; final && i < d->layers; ++i)
        if (!tuzInflateDone(d->slots[i]) &&
            !tuzInflateWrite(d->slots[i], xbytesview{}, true, layerOutput, &d->links[i]))
            return false;
    return true;
}

void release(rimodecode *d)
{
    for (xinflate *f : d->slots)
        tuzInflateDestroy(f);
    memset(d, 0, sizeof *d);
    tuzFreeAt(d, TUZ_HERE);
}

void configStore(rimodecodeconfig *p, const rimodecodeconfig &c)
{
    if (!p || !tuzMemRangeValid(p, sizeof *p)) {
        argumentRaise("initialize-http-decode-config", "HTTP decode config is null");
        return;
    }
    memcpy(p, &c, sizeof c);
}

}  // namespace

extern "C" {

void tuzHttpDecodeConfigInit(rimodecodeconfig *pConfig) { configStore(pConfig, kCompatible); }

void tuzHttpDecodeConfigInitSafe(rimodecodeconfig *pConfig)
{
    rimodecodeconfig c = kCompatible;
    c.OutputLimit = RIMO_DECODE_OUTPUT_SAFE_DEFAULT;
    configStore(pConfig, c);
}

rimodecode *tuzHttpDecodeCreate(const rimofield *pFields, size_t iCount, const rimodecodeconfig *pConfig)
{
    Plan plan;
    if (!planRead(pFields, iCount, pConfig, plan, "create-http-decode"))
        return nullptr;
    auto *d = static_cast<rimodecode *>(tuzCallocAt(1, sizeof(rimodecode), TUZ_HERE));
    if (!d)
        return nullptr;
    d->tag = kTag;
    for (uint32_t i = 0; i < RIMO_CONTENT_CODINGS_MAX; ++i)
        d->links[i] = rimodecode::Link{d, i};
    if (!layersSetup(d, plan)) {
        release(d);
        return nullptr;
    }
    planApply(d, plan);
    return d;
}

bool tuzHttpDecodeReset(rimodecode *pDecode, const rimofield *pFields, size_t iCount, const rimodecodeconfig *pConfig)
{
    if (!handleOk(pDecode, "reset-http-decode"))
        return false;
    if (pDecode->busy) {
        decodeRaise(XERR_STATE, RIMO_DECODE_ERROR_STATE, "reset-http-decode",
                    "HTTP decoder cannot reset from its output callback");
        return false;
    }
    Plan plan;
    if (!planRead(pFields, iCount, pConfig, plan, "reset-http-decode") || !layersSetup(pDecode, plan))
        return false;
    planApply(pDecode, plan);
    return true;
}

bool tuzHttpDecodeWrite(rimodecode *pDecode, xbytesview Input, bool bFinal, rimodecodeoutputproc pOutput, ptr pData)
{
    if (!handleOk(pDecode, "write-http-decode"))
        return false;
    rimodecode *d = pDecode;
    if (!tuzMemRangeValid(Input.Data, Input.Size)) {
        argumentRaise("write-http-decode", "HTTP decode input range is invalid");
        d->failed = true;
        return false;
    }
    if (d->busy || d->done || d->failed) {
        decodeRaise(XERR_STATE, RIMO_DECODE_ERROR_STATE, "write-http-decode",
                    "HTTP decoder is busy or already terminal");
        return false;
    }
    if (Input.Size > UINT64_MAX - d->input) {
        decodeRaise(XERR_RANGE, RIMO_DECODE_ERROR_LIMIT, "write-http-decode",
                    "HTTP encoded body size overflows uint64");
        d->failed = true;
        return false;
    }
    TuzErrorAside aside(true);
    d->busy = true;
    d->proc = pOutput;
    d->data = pData;
    bool ok = d->mode == RIMO_DECODE_CONTENT ? contentWrite(d, Input, bFinal) : sink(d, Input);
    d->proc = nullptr;
    d->data = nullptr;
    d->busy = false;
    if (ok) {
        d->input += Input.Size;
        d->done = bFinal;
    } else {
        d->failed = true;
    }
    return aside.settle(ok);
}

rimodecodemode tuzHttpDecodeMode(const rimodecode *pDecode)
{
    return handleOk(pDecode, "query-http-decode-mode") ? pDecode->mode : RIMO_DECODE_IDENTITY;
}

bool tuzHttpDecodeDone(const rimodecode *pDecode)
{
    return handleOk(pDecode, "query-http-decode-done") && pDecode->done;
}

uint64 tuzHttpDecodeInputSize(const rimodecode *pDecode)
{
    return handleOk(pDecode, "query-http-decode-input") ? pDecode->input : 0;
}

uint64 tuzHttpDecodeOutputSize(const rimodecode *pDecode)
{
    return handleOk(pDecode, "query-http-decode-output") ? pDecode->output : 0;
}

void tuzHttpDecodeDestroy(rimodecode *pDecode)
{
    if (!pDecode || !handleOk(pDecode, "destroy-http-decode"))
        return;
    if (pDecode->busy) {
        decodeRaise(XERR_STATE, RIMO_DECODE_ERROR_STATE, "destroy-http-decode",
                    "HTTP decoder cannot be destroyed from its output callback");
        return;
    }
    release(pDecode);
}

}  // extern "C"
