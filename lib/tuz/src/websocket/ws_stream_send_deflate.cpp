/* Compressed sends: one whole message through the stream's deflater into
 * one RSV1 frame. A server over TCP collects the output straight into a
 * chain of the worker's pool blocks and hands the chain over with its head
 * prepended; everyone else collects into a growable flat buffer and takes
 * the copying path. The output may not outgrow what the stream could ever
 * send, and a failed message resets the compressor for the next one. */
#include "core/error_internal.h"
#include "websocket/ws_deflate_internal.h"
#include "websocket/ws_stream_send_internal.h"

#include <algorithm>

namespace tuz::ws {

namespace {

// Runs one Text or Binary message through the stream's deflater and sends the result as a single
// frame. The exported calls all enter sendMessageCompressed, which checks the stream and the
// message before sendCompressed tests the budgets and picks an output form. compress() drives the
// deflater, whose output comes back piece by piece through collect() into the Collector on
// sendCompressed's stack. The frame itself is admitted only after compression, because its size is
// unknown before that, so AGAIN can still come late and then costs a compressor reset just as an
// error does.
constexpr cstr kCompressOp = "compress-websocket-message";
constexpr size_t kFlatStart = 256;
constexpr cstr kFrameMessage = "compressed WebSocket frame construction failed";

/* Where the output goes: a chain, or a flat buffer when Chain is null. */
struct Collector {
    xnetbuf *Chain;
    uint8_t *Flat;
    // Bytes allocated at Flat; stays 0 while a chain collects.
    size_t Capacity;
    size_t Size;
    // The most Size may reach. collect() tests it before it takes a piece, so Size never passes it
    // and Limit - Size cannot wrap.
    size_t Limit;
};

// needed must not exceed c.Limit, which collect() has checked. Capacity doubles from 256 until it
// fits, and jumps to Limit once doubling would pass it: with Limit 1000 and needed 700 it goes
// 256, 512, 1000.
bool flatGrow(Collector &c, size_t needed)
{
    size_t capacity = c.Capacity ? c.Capacity : kFlatStart;
    while (capacity < needed) {
        if (capacity > c.Limit / 2) {
            capacity = c.Limit;
            break;
        }
        capacity *= 2;
    }
    // A small Limit also trims the first step: Limit 100 and needed 50 allocate 100 bytes, not
    // 256.
    capacity = std::max(std::min(capacity, c.Limit), needed);
    auto *grown = static_cast<uint8_t *>(tuzRealloc(c.Flat, capacity));
    if (!grown)
        return raiseCause(XERR_MEMORY, kStreamDomain, XWS_STREAM_ERROR_MEMORY, kCompressOp,
                          "compressed WebSocket output allocation failed");
    // Replaced only on success, so after a failure sendCompressed still has the old block to free.
    c.Flat = grown;
    c.Capacity = capacity;
    return true;
}

bool collect(xbytesview piece, ptr data)
{
    auto &c = *static_cast<Collector *>(data);
    if (piece.Size > c.Limit - c.Size)
        return raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_LIMIT, kCompressOp,
                     "compressed WebSocket message exceeds its permanent send capacity");
    if (c.Chain) {
        if (!tuzNetBufAppend(c.Chain, piece.Data, piece.Size))
            return raiseCause(XERR_MEMORY, kStreamDomain, XWS_STREAM_ERROR_MEMORY, kCompressOp,
                              "compressed WebSocket buffer allocation failed");
    } else {
        if (c.Size + piece.Size > c.Capacity && !flatGrow(c, c.Size + piece.Size))
            return false;
        // An empty piece can arrive while Flat is still null, and memcpy must not get a null
        // pointer even for zero bytes.
        if (piece.Size)
            memcpy(c.Flat + c.Size, piece.Data, piece.Size);
    }
    c.Size += piece.Size;
    return true;
}

bool compress(xwsstream *s, xbytesview payload, Collector &c)
{
    if (tuzWsDeflaterBegin(s->Deflater, true) && tuzWsDeflaterWrite(s->Deflater, payload, collect, &c) &&
        tuzWsDeflaterEnd(s->Deflater, collect, &c))
        return true;
    // An error already in the stream's domain, such as the limit error from collect(), passes
    // unchanged; another one is wrapped and keeps its kind.
    const xerror *e = tuzGetError();
    if (!e || strcmp(tuzErrorDomain(e), kStreamDomain) != 0)
        raiseCause(e ? tuzErrorKind(e) : XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_MESSAGE, kCompressOp,
                   "WebSocket message compression failed");
    return false;
}

/* Drops the unsent message from the compressor's history; the error that
 * explains the failure stays current. */
void compressorReset(xwsstream *s)
{
    TuzErrorAside aside;
    tuzWsDeflaterAbort(s->Deflater);
}

xnetresult sendChain(xwsstream *s, xnetstream *tcp, xwsopcode opcode, xnetbuf &chain, size_t size)
{
    uint8_t head[XWS_FRAME_HEAD_MAX];
    size_t headSize = 0;
    xnetresult r = admitWithHead(s, opcode, size, true, head, headSize, kCompressOp, kFrameMessage);
    if (r != XNET_RESULT_OK)
        return r;
    // The head carries the compressed size, so it can only be put in front once the chain is
    // complete.
    if (!tuzNetBufPrepend(&chain, head, headSize)) {
        const xerror *e = tuzGetError();
        raiseCause(e ? tuzErrorKind(e) : XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_FRAME, kCompressOp,
                   kFrameMessage);
        return XNET_RESULT_ERROR;
    }
    return tcpOutcome(s, tcp, tuzNetStreamSendBuffer(tcp, &chain), "TCP rejected a compressed WebSocket buffer");
}

xnetresult sendCompressed(xwsstream *s, xwsopcode opcode, xbytesview payload)
{
    size_t current = currentBudget(s, SendClass::Data), permanent = permanentBudget(s, SendClass::Data);
    if (!permanent) {
        raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_LIMIT, kCompressOp,
              "WebSocket connection has no permanent data send capacity");
        return XNET_RESULT_ERROR;
    }
    uint64_t cost = 0;
    if (!frameCost(s, 0, &cost)) {
        raise(XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_LIMIT, kCompressOp,
              "WebSocket minimum compressed frame size is not representable");
        return XNET_RESULT_ERROR;
    }
    // Even an empty frame must fit now. Testing this first spares compressing a message that could
    // not go out anyway.
    if (current < cost) {
        reportBackpressure(s);
        return XNET_RESULT_AGAIN;
    }
    size_t limit = permanent;
    // The output must fit one frame: a permanent budget of 65536 with a FrameLimit of 16384 gives
    // 16384.
    if (s->Config.FrameLimit < limit)
        limit = size_t(s->Config.FrameLimit);
    xnetstream *tcp = wsStreamClient(s) ? nullptr : wsStreamTcp(s);
    xnetbuf chain;
    Collector c = {nullptr, nullptr, 0, 0, limit};
    if (tcp) {
        tuzNetBufInit(&chain, tuzNetWorkerBufPool(s->Worker));
        c.Chain = &chain;
    }
    xnetresult r = XNET_RESULT_ERROR;
    if (compress(s, payload, c)) {
        if (tcp)
            r = sendChain(s, tcp, opcode, chain, c.Size);
        else
            r = wsStreamSendFrame(s, opcode, xbytesview{c.Flat, c.Size}, true, SendClass::Data, true);
    }
    if (tcp && r != XNET_RESULT_OK)
        tuzNetBufClear(&chain);
    tuzFree(c.Flat);
    // AGAIN counts too: the compressor has taken in a message the peer will not get, and later
    // output could refer back to it.
    if (r != XNET_RESULT_OK)
        compressorReset(s);
    return r;
}

xnetresult sendMessageCompressed(xwsstream *s, xwsopcode opcode, xbytesview payload)
{
    OwnedCall call(s);
    if (!call)
        return XNET_RESULT_ERROR;
    xnetresult r = sendGate(s, kMessageOp);
    if (r != XNET_RESULT_OK)
        return r;
    // The last argument skips messageCheck's cost test, which would judge the uncompressed size.
    if (!messageCheck(s, opcode, payload, true))
        return XNET_RESULT_ERROR;
    return sendCompressed(s, opcode, payload);
}

}  // namespace

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xnetresult tuzWsStreamSendCompressed(xwsstream *stream, xwsopcode opcode, xbytesview payload)
{
    return sendMessageCompressed(stream, opcode, payload);
}

xnetresult tuzWsStreamTextCompressed(xwsstream *stream, xstrview text)
{
    return sendMessageCompressed(stream, XWS_OPCODE_TEXT, xbytesview{reinterpret_cast<const uint8_t *>(text.Data), text.Size});
}

xnetresult tuzWsStreamBinaryCompressed(xwsstream *stream, xbytesview data)
{
    return sendMessageCompressed(stream, XWS_OPCODE_BINARY, data);
}

}  // extern "C"
