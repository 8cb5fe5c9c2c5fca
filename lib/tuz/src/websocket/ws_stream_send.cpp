/* The budgets of a WebSocket stream's output and its copying frame path:
 * the permanent and current budget of each send class, admission, the
 * one-node frame (head and masked payload together) handed to TCP by
 * reference or to TLS (the rest queued when only part was taken), the
 * flow-control rules and the budget queries any thread may ask. */
#include "core/error_internal.h"
#include "websocket/ws_stream_send_internal.h"

#include <tuz/random.h>

#include <algorithm>

namespace tuz::ws {

namespace {

// Tags errors raised while a frame's node is being built; admission and submission tag theirs with
// kFrameOp, so an error tells which phase failed.
constexpr cstr kWriteOp = "write-websocket-frame";

/* Marks the node's Cost while TCP holds it by reference inside the send
 * call: a stream that drops what it was given releases it before the call
 * returns, possibly with ERROR, and the sender frees it then. */
constexpr uint64_t kSending = UINT64_MAX, kReleased = UINT64_MAX - 1;

// Bytes that class `c` must leave unused in a limit. With ControlCost 200 and 500 bytes left, Ping
// may use 100, Pong 300 and Close all 500, so a filling stream refuses Ping first and can still
// answer and close.
uint64_t reserveOf(const xwsstream *s, SendClass c)
{
    switch (c) {
    case SendClass::Data:
        return s->Config.ControlReserve;
    case SendClass::Ping:
        return 2 * s->ControlCost; // the attachment keeps the cost below 2^64 / 3
    case SendClass::Pong:
        return s->ControlCost;
    case SendClass::Close:
        break;
    }
    return 0;
}

// Stops at 0: a reserve larger than what is left must not wrap into a huge budget.
inline uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline size_t clampSize(uint64_t v) { return v > SIZE_MAX ? SIZE_MAX : size_t(v); }

/* What the budgets read of the transport: on the worker straight from it
 * (only the worker exchanges the pointer), elsewhere through a reference
 * taken under the spin word. Present is false once the transport is gone. */
struct TransportView {
    bool Present = false;
    uint64_t Pending = 0;
    uint64_t Writable = 0;   // TCP only
    uint64_t WriteLimit = 0; // TCP only
};

TransportView transportView(const xwsstream *s)
{
    TransportView v;
    bool here = s->Worker && tuzNetWorkerIsCurrent(s->Worker);
    ptr t = here ? s->Transport.load(std::memory_order_acquire) : wsStreamTransportRef(s);
    if (!t)
        return v;
    v.Present = true;
    if (s->Kind == kTransportTcp) {
        auto *tcp = static_cast<xnetstream *>(t);
        v.Pending = tuzNetStreamPending(tcp);
        v.Writable = tuzNetStreamWritable(tcp);
        v.WriteLimit = tuzNetStreamWriteLimit(tcp);
    } else {
        // Writable and WriteLimit stay 0 for TLS, so the budget functions test Kind before they
        // use them.
        v.Pending = tuzTlsStreamPending(static_cast<xtlsstream *>(t));
    }
    // Only the path that took a reference gives one back; the worker's plain load holds none.
    if (!here)
        wsStreamTransportDrop(s, t);
    return v;
}

// The most class `c` could send with nothing pending. With SendLimit 1000, WriteLimit 800 and a
// reserve of 300 it is min(700, 500) = 500. Once a TCP transport is gone its WriteLimit reads 0,
// so it is left out instead of forcing the result to 0.
uint64_t permanentOf(const xwsstream *s, SendClass c, const TransportView &v)
{
    uint64_t reserve = reserveOf(s, c);
    uint64_t budget = less(s->Config.SendLimit, reserve);
    if (s->Kind == kTransportTcp && v.Present)
        budget = std::min(budget, less(v.WriteLimit, reserve));
    return budget;
}

// What class `c` may send now. The stream's own queue and the transport's backlog both count
// against SendLimit: limit 1000, 300 queued, 200 in the transport and a reserve of 100 leave 400,
// which TCP's writable space may lower further.
uint64_t currentOf(const xwsstream *s, SendClass c, const TransportView &v)
{
    uint64_t pending = s->OutPending.load(std::memory_order_acquire);
    // A sum that overflows counts as full, and the comparison keeps the subtraction from SendLimit
    // below from wrapping.
    if (__builtin_add_overflow(pending, v.Pending, &pending) || pending >= s->Config.SendLimit)
        return 0;
    uint64_t reserve = reserveOf(s, c);
    uint64_t budget = less(s->Config.SendLimit - pending, reserve);
    // No Present test here: with the TCP transport gone Writable is 0, and so is the budget.
    if (s->Kind == kTransportTcp)
        budget = std::min(budget, less(v.Writable, reserve));
    return budget;
}

xnetresult rangeResult(int32_t code, cstr tag, cstr message)
{
    raise(XERR_RANGE, kStreamDomain, code, tag, message);
    return XNET_RESULT_ERROR;
}

// TCP calls this when it is done with the bytes. During the send call the node is only marked,
// because submitTcp still reads it and frees it itself; after that call Cost is no longer kSending
// and the node is freed here.
void nodeRelease(ptr context, ptr, size_t)
{
    auto *n = static_cast<OutNode *>(context);
    if (n->Cost == kSending)
        n->Cost = kReleased;
    else
        tuzFree(n);
}

bool dataOpcode(xwsopcode opcode) { return opcode == XWS_OPCODE_TEXT || opcode == XWS_OPCODE_BINARY; }

/* The frame, or for an uncompressed data message larger than FrameLimit
 * its frames, in one node; null with the current error. */
OutNode *frameBuild(xwsstream *s, xwsopcode opcode, xbytesview payload, bool final, bool rsv1)
{
    bool client = wsStreamClient(s);
    // Only a whole, uncompressed text or binary message is split. Control frames, compressed
    // payloads and fragments of a longer message go out as one frame whatever their size.
    bool split = dataOpcode(opcode) && final && !rsv1;
    uint64_t piece = split ? s->Config.FrameLimit : UINT64_MAX;
    uint64_t wire = 0;
    if (!(split ? messageSize(s, payload.Size, &wire) : frameSize(client, payload.Size, &wire))) {
        raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_FRAME, kWriteOp, "WebSocket frame size is not representable");
        return nullptr;
    }
    // Keeps the sum passed to tuzMalloc from wrapping, which would give a small block for a large
    // copy; the narrowing to size_t below relies on it too.
    if (wire >= SIZE_MAX - 31 || wire > SIZE_MAX - sizeof(OutNode)) {
        raise(XERR_RANGE, kStreamDomain, XWS_STREAM_ERROR_LIMIT, kWriteOp, "WebSocket frame allocation size overflowed");
        return nullptr;
    }
    size_t total = size_t(wire);
    auto *n = static_cast<OutNode *>(tuzMalloc(sizeof(OutNode) + total));
    if (!n) {
        raise(XERR_MEMORY, kStreamDomain, XWS_STREAM_ERROR_MEMORY, kWriteOp, "WebSocket frame allocation failed");
        return nullptr;
    }
    *n = OutNode{nullptr, total, 0, 0};
    xwsframeconfig config;
    tuzWsFrameConfigInit(&config);
    config.AllowedRsv = rsv1 ? XWS_FRAME_RSV1 : 0;
    size_t at = 0, out = 0;
    // Runs at least once, so an empty payload still yields a frame. A 2500-byte text message with
    // FrameLimit 1000 becomes TEXT with 1000 bytes, CONTINUATION with 1000, and CONTINUATION with
    // 500 and FIN.
    do {
        size_t size = payload.Size - at < piece ? payload.Size - at : size_t(piece);
        bool last = at + size == payload.Size;
        xwsframe f;
        tuzWsFrameInit(&f);
        f.Flags = (final && last ? uint32_t(XWS_FRAME_FIN) : 0u) | (rsv1 ? uint32_t(XWS_FRAME_RSV1) : 0u) |
                  (client ? uint32_t(XWS_FRAME_MASKED) : 0u);
        f.Opcode = uint8_t(at == 0 ? opcode : XWS_OPCODE_CONTINUATION);
        f.PayloadSize = size;
        // Each client frame gets its own random mask. A failure part way through a split message
        // drops the whole node, and nothing has reached the transport yet.
        if (client && !tuzSecureRandom(f.Mask, sizeof f.Mask)) {
            tuzFree(n);
            raiseCause(XERR_IO, kStreamDomain, XWS_STREAM_ERROR_RANDOM, kWriteOp,
                       "WebSocket client could not generate a frame mask");
            return nullptr;
        }
        size_t head = 0;
        // The head was written within `total - out`, so the subtraction cannot wrap, and the test
        // keeps the copy below inside the node.
        if (!tuzWsFrameWrite(&f, &config, n->bytes() + out, total - out, &head) || size > total - out - head) {
            tuzFree(n);
            raiseCause(XERR_INTERNAL, kStreamDomain, XWS_STREAM_ERROR_FRAME, kWriteOp,
                       "WebSocket frame header construction failed");
            return nullptr;
        }
        out += head;
        if (size) {
            // Masking is done on the copy, so the caller's payload stays unchanged; the offset is
            // 0 because the whole frame is masked in one go.
            memcpy(n->bytes() + out, payload.Data + at, size);
            if (client)
                tuzWsMask(n->bytes() + out, size, f.Mask, 0);
        }
        out += size;
        at += size;
    } while (at < payload.Size);
    return n;
}

/* The transport's refusal as an error of the stream: `saved` (the
 * transport's own error), else the current one, is the cause. */
void transportRefused(xwsstream *s, xerrkind kind, const xerror *saved, cstr tag, cstr message, bool store)
{
    // The reference is taken first because the cause may be the current error, which the raise
    // below replaces.
    xerror *cause = tuzErrorRef(saved ? saved : tuzGetError());
    tuzRaiseErrorCause(kind, kStreamDomain, XWS_STREAM_ERROR_SEND, tag, message, cause);
    tuzErrorFree(cause);
    // Callers set `store` when the transport is no longer open; otherwise the refusal stays an
    // error of this one call.
    if (store)
        wsStreamRecordError(s, tuzErrorRef(tuzGetError()));
}

/* Queues the node behind `accepted` bytes with the cost of the rest. */
bool queueRest(xwsstream *s, OutNode *n, size_t accepted)
{
    n->Accepted = accepted;
    // Only the unsent part is charged: with 3000 of 5000 bytes accepted, the cost is that of 2000.
    // On failure the node is not linked yet and still belongs to the caller.
    if (!wireCost(s->TlsOverhead, n->Size - accepted, &n->Cost))
        return false;
    n->Next = nullptr;
    if (s->OutTail)
        s->OutTail->Next = n;
    else
        s->OutHead = n;
    s->OutTail = n;
    // From here on the rest lowers the budget currentOf computes, also for queries from other
    // threads.
    s->OutPending.fetch_add(n->Cost);
    return true;
}

xnetresult submitTls(xwsstream *s, xtlsstream *tls, OutNode *n)
{
    // Earlier bytes are still waiting, perhaps the tail of a half-sent frame. Handing this node to
    // TLS now would put it ahead of them and break the framing, so it joins the queue whole.
    if (s->OutHead) {
        queueRest(s, n, 0); // the cost was computed by the caller
        markSent(s);
        return XNET_RESULT_OK;
    }
    size_t written = 0;
    xtlsresult r = tuzTlsStreamSend(tls, n->bytes(), n->Size, &written);
    if (r == XTLS_ERROR || r == XTLS_CLOSED) {
        tuzFree(n);
        bool closed = r == XTLS_CLOSED;
        transportRefused(s, closed ? XERR_CLOSED : XERR_IO, tuzTlsStreamError(tls), kFrameOp,
                         "TLS rejected a WebSocket frame", tuzTlsStreamState(tls) != XTLS_STREAM_OPEN);
        return closed ? XNET_RESULT_CLOSED : XNET_RESULT_ERROR;
    }
    // A short write still ends in OK, since the queue now owns the rest; the caller must not send
    // the frame again.
    if (written < n->Size && !queueRest(s, n, written)) {
        tuzFree(n);
        wsStreamRecord(s, XERR_INTERNAL, XWS_STREAM_ERROR_SEND, kFrameOp, "TLS short-write budget became invalid",
                       false);
        return XNET_RESULT_ERROR;
    }
    if (written >= n->Size)
        tuzFree(n);
    markSent(s);
    return XNET_RESULT_OK;
}

xnetresult submitTcp(xwsstream *s, xnetstream *tcp, OutNode *n, SendClass c)
{
    // Marked before the call, because nodeRelease may run inside it.
    n->Cost = kSending;
    xnetresult r = tuzNetStreamSendRef(tcp, n->bytes(), n->Size, nodeRelease, n);
    bool released = n->Cost == kReleased;
    n->Cost = 0;
    // After OK without a release TCP still holds the bytes, and nodeRelease frees the node later.
    // In the other cases it is freed here, once.
    if (released || r != XNET_RESULT_OK)
        tuzFree(n);
    // A refused control frame skips the Backpressure report, as that event and its Writable
    // counterpart follow the Data budget.
    if (r == XNET_RESULT_AGAIN && c != SendClass::Data)
        return r;
    return tcpOutcome(s, tcp, r, "TCP rejected a WebSocket frame");
}

}  // namespace

void tcpRefused(xwsstream *s, xnetstream *tcp, cstr message)
{
    const xerror *saved = tuzNetStreamError(tcp);
    const xerror *kindOf = saved ? saved : tuzGetError();
    transportRefused(s, kindOf ? tuzErrorKind(kindOf) : XERR_IO, saved, kFrameOp, message,
                     tuzNetStreamState(tcp) != XNET_STREAM_OPEN);
}

// Turns TCP's result into the stream's bookkeeping and returns it unchanged. CLOSED passes through
// with no event and no error recorded here.
xnetresult tcpOutcome(xwsstream *s, xnetstream *tcp, xnetresult r, cstr refused)
{
    if (r == XNET_RESULT_OK)
        markSent(s);
    else if (r == XNET_RESULT_AGAIN)
        reportBackpressure(s);
    else if (r == XNET_RESULT_ERROR)
        tcpRefused(s, tcp, refused);
    return r;
}

size_t permanentBudget(const xwsstream *s, SendClass c) { return clampSize(permanentOf(s, c, transportView(s))); }

size_t currentBudget(const xwsstream *s, SendClass c) { return clampSize(currentOf(s, c, transportView(s))); }

// Goes from lasting to passing obstacles: ERROR comes with a raised error and waiting will not
// help, while AGAIN raises none and means the frame may fit later. A cost equal to the budget is
// admitted.
xnetresult admitFrame(xwsstream *s, SendClass c, uint64_t payload)
{
    // Past this point reserveOf would give an unknown class a reserve of 0, the same as Close.
    if (c > SendClass::Close) {
        tuzRaiseArgument();
        return XNET_RESULT_ERROR;
    }
    if (c != SendClass::Data && payload > kControlPayloadMax)
        return rangeResult(XWS_STREAM_ERROR_LIMIT, kFrameOp, "WebSocket control payload exceeds 125 bytes");
    // Data goes out in frames of at most FrameLimit.
    uint64_t frame = 0, cost = 0;
    if (!(c == SendClass::Data ? messageSize(s, payload, &frame) : frameSize(wsStreamClient(s), payload, &frame)))
        return rangeResult(XWS_STREAM_ERROR_LIMIT, kFrameOp, "WebSocket frame size is not representable");
    if (!wireCost(s->TlsOverhead, frame, &cost))
        return rangeResult(XWS_STREAM_ERROR_LIMIT, kFrameOp, "WebSocket transport size is not representable");
    // One snapshot serves both checks, so they judge the same transport state.
    TransportView v = transportView(s);
    if (cost > permanentOf(s, c, v))
        return rangeResult(XWS_STREAM_ERROR_LIMIT, kFrameOp, "WebSocket frame exceeds its permanent send capacity");
    if (cost > currentOf(s, c, v)) {
        if (c == SendClass::Data)
            reportBackpressure(s);
        return XNET_RESULT_AGAIN;
    }
    return XNET_RESULT_OK;
}

// Copies the payload into a node and sends or queues it. Admission comes first, so a frame that
// cannot go costs no allocation, copy or masking.
xnetresult wsStreamSendFrame(xwsstream *s, xwsopcode opcode, xbytesview payload, bool final, SendClass cls, bool rsv1)
{
    if (!viewOk(span(payload))) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kFrameOp, "WebSocket payload range is invalid");
        return XNET_RESULT_ERROR;
    }
    xnetresult r = admitFrame(s, cls, payload.Size);
    if (r != XNET_RESULT_OK)
        return r;
    OutNode *n = frameBuild(s, opcode, payload, final, rsv1);
    if (!n)
        return XNET_RESULT_ERROR;
    // Loaded without taking a reference, which holds only on the worker, the one thread that
    // exchanges the pointer.
    ptr transport = s->Transport.load(std::memory_order_acquire);
    if (!transport) {
        tuzFree(n);
        return XNET_RESULT_CLOSED;
    }
    // Admission sized Data as a split message, but a compressed payload or a fragment is built as
    // one frame, so the cost is taken again from the node's real size and checked once more.
    uint64_t cost = 0;
    if (!wireCost(s->TlsOverhead, n->Size, &cost)) {
        tuzFree(n);
        return rangeResult(XWS_STREAM_ERROR_SEND, kFrameOp, "WebSocket transport size is not representable");
    }
    if (currentBudget(s, cls) < cost) {
        tuzFree(n);
        if (cls == SendClass::Data)
            reportBackpressure(s);
        return XNET_RESULT_AGAIN;
    }
    if (s->Kind == kTransportTls)
        return submitTls(s, static_cast<xtlsstream *>(transport), n);
    return submitTcp(s, static_cast<xnetstream *>(transport), n, cls);
}

void reportBackpressure(xwsstream *s)
{
    if (s->BackpressureReported)
        return;
    // Set before the handler runs, so a send refused inside it does not report again; writableRule
    // clears it.
    s->BackpressureReported = true;
    if (s->Events.Backpressure && !s->CloseDelivered)
        s->Events.Backpressure(s, wsStreamPending(s), s->Data);
}

void writableRule(xwsstream *s)
{
    if (!s->BackpressureReported || !tuzWsStreamWritable(s))
        return;
    // Cleared before the event, so a handler that fills the stream again gets a new Backpressure.
    // A stream that is not open has a writable size of 0 and does not get here.
    s->BackpressureReported = false;
    if (s->Events.Writable && !s->CloseDelivered)
        s->Events.Writable(s, wsStreamPending(s), s->Data);
}

void drainRule(xwsstream *s)
{
    if (!s->SentSinceDrain || wsStreamPending(s))
        return;
    // Cleared before the handlers, so a mark set while they run is kept for the next Drain.
    // Writable comes first, and Drain follows even if its handler sent more.
    s->SentSinceDrain = false;
    writableRule(s);
    if (s->Events.Drain && !s->CloseDelivered)
        s->Events.Drain(s, s->Data);
}

// Shares the flag with refused sends, so both together give one event until the stream is writable
// again.
void wsStreamOnHighWater(xwsstream *s) { reportBackpressure(s); }

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

bool tuzWsStreamSendSize(const xwsstream *stream, size_t payload, size_t *required)
{
    if (!wsStreamValid(stream) || !required) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t cost = 0;
    if (!messageCost(stream, payload, &cost) || cost > SIZE_MAX) {
        tuzRaiseRange();
        return false;
    }
    *required = size_t(cost);
    return true;
}

// 0 can mean full, not open or an invalid stream; only the last raises an error here.
size_t tuzWsStreamWritable(const xwsstream *stream)
{
    if (!wsStreamValid(stream)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "query-websocket-writable", kRangeMessage);
        return 0;
    }
    return wsStreamState(stream) == XWS_STREAM_OPEN ? currentBudget(stream, SendClass::Data) : 0;
}

// Does not look at the stream's state, so a closed stream still reports a limit.
size_t tuzWsStreamWriteLimit(const xwsstream *stream)
{
    if (!wsStreamValid(stream)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "query-websocket-write-limit", kRangeMessage);
        return 0;
    }
    return permanentBudget(stream, SendClass::Data);
}

}  // extern "C"
