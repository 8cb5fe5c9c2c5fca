/* The end of a WebSocket stream's life: the single Close frame (the
 * application's, the echo of the peer's, a failure's), the closing
 * handshake's timer, the graceful close of the transport once both Close
 * frames were exchanged, abort from any thread, and the final close that
 * the transport's Close event runs. */
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "websocket/ws_stream_internal.h"

namespace tuz::ws {

namespace {

// Ends a stream in steps: one Close frame is sent, a timer can bound the wait for the peer's, the
// transport is closed once queued output has drained, and wsStreamFinalClose reports the result.
// The fields that describe the handshake are shared under Spin. A timeout, a timer that cannot be
// armed or a refused transport close turns into an abort.
constexpr cstr kCloseTag = "close-websocket";

/* Disarms the close timer; its procedure still runs (CANCELLED) and drops
 * the timer's reference. */
void timerCancel(xwsstream *s)
{
    uint64_t id = s->CloseTimer;
    if (!id)
        return;
    // Cleared before the cancel, so the procedure finds that its id no longer matches, reports no
    // timeout and just releases its reference.
    s->CloseTimer = 0;
    TuzErrorAside aside;
    if (!tuzNetEngineTimerCancelCurrent(s->Engine, id))
        tuzNetEngineTimerCancel(s->Engine, id);
}

}  // namespace

void wsStreamCloseTimerFired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *s = static_cast<xwsstream *>(data);
    bool armed = s->CloseTimer == id;
    if (armed)
        s->CloseTimer = 0;
    bool received;
    {
        TuzSpinGuard guard(&s->Spin);
        received = s->CloseReceived;
    }
    if (armed && result != XNET_RESULT_CANCELLED && !received && wsStreamState(s) != XWS_STREAM_CLOSED) {
        wsStreamRecord(s, XERR_TIMEOUT, XWS_STREAM_ERROR_TIMEOUT, kCloseTag, "WebSocket close handshake timed out",
                       false);
        // Delivered before the abort, so the application hears of the error ahead of the Close
        // event that the abort leads to.
        wsStreamDeliverError(s);
        wsStreamAbortTransport(s);
    }
    wsStreamRelease(s);
}

namespace {

/* Arms the close timer; on failure the stream is aborted. An owned
 * stream's timer is adopted by its registration so that the checker can
 * see the reference it holds. */
bool timerArm(xwsstream *s)
{
    if (!wsStreamRetain(s))
        return true;
    // A failing stream waits for the peer's Close even without a timeout of
    // its own, so the default bounds it.
    int64_t timeout = s->Config.CloseTimeout ? s->Config.CloseTimeout : XWS_STREAM_CLOSE_TIMEOUT_DEFAULT;
    // The reference taken above belongs to the timer and is dropped by its procedure. The worker's
    // index keeps that procedure on the stream's own worker.
    uint64_t id = tuzNetEngineSchedule(s->Engine, tuzNetWorkerIndex(s->Worker), timeout, wsStreamCloseTimerFired, s);
    if (!id) {
        // No timer means no procedure, so its reference is returned here; the one held by
        // wsStreamCloseSubmit keeps the stream alive for the rest.
        wsStreamRelease(s);
        wsStreamRecord(s, XERR_AGAIN, XWS_STREAM_ERROR_TIMEOUT, kCloseTag,
                       "WebSocket close timer could not be scheduled", true);
        wsStreamDeliverError(s);
        wsStreamAbortTransport(s);
        return false;
    }
    s->CloseTimer = id;
    if (wsStreamOwned(s) && !tuzNetWorkerTimerAdopt(s->Worker, id, wsStreamRuntime()))
        tuzClearError(); // only the ownership view misses it
    return true;
}

}  // namespace

xnetresult wsStreamCloseSubmit(xwsstream *s, xbytesview payload, uint16_t localCode, bool peer)
{
    if (!wsStreamRetain(s))
        return XNET_RESULT_CLOSED;
    bool refused;
    {
        // Test and claim share one lock hold, so of two callers only one sends a Close. The codes
        // are set before the frame goes out.
        TuzSpinGuard guard(&s->Spin);
        refused = s->CloseSent || wsStreamState(s) != XWS_STREAM_OPEN;
        if (!refused) {
            s->CloseSent = true;
            s->LocalCode = localCode;
            s->PeerInitiated = peer;
        }
    }
    if (refused) {
        wsStreamRelease(s);
        return XNET_RESULT_CLOSED;
    }
    xnetresult r = wsStreamSendFrame(s, XWS_OPCODE_CLOSE, payload, true, SendClass::Close, false);
    if (r != XNET_RESULT_OK) {
        TuzSpinGuard guard(&s->Spin);
        // A refused frame gives the claim back, so a Close can be tried again. A stream that
        // closed meanwhile keeps the fields as they were.
        if (wsStreamState(s) != XWS_STREAM_CLOSED) {
            s->CloseSent = false;
            s->LocalCode = 0;
            s->PeerInitiated = false;
        }
    } else {
        uint32_t open = XWS_STREAM_OPEN;
        s->State.compare_exchange_strong(open, XWS_STREAM_CLOSING);
        if (wsStreamState(s) != XWS_STREAM_CLOSED) {
            // The peer's Close must still be read.
            if (s->Paused.exchange(0))
                wsStreamDrivePost(s);
            bool received;
            {
                TuzSpinGuard guard(&s->Spin);
                received = s->CloseReceived;
            }
            // The timer is armed only if one is wanted, none runs and the peer's Close is still
            // due. With CloseTimeout 0 an ordinary close gets no timer, while a failing stream
            // gets the default one.
            if ((s->Config.CloseTimeout == 0 && !s->Failing) || s->CloseTimer || received || timerArm(s))
                wsStreamFinishClose(s);
            else
                r = XNET_RESULT_ERROR;
        }
    }
    wsStreamRelease(s);
    return r;
}

// A call that comes too early returns and must be repeated: the peer's Close has to be in, and the
// output queue empty so that no queued frame is cut off.
void wsStreamFinishClose(xwsstream *s)
{
    bool received;
    {
        TuzSpinGuard guard(&s->Spin);
        received = s->CloseReceived;
    }
    if (!received || s->OutHead || s->TransportClosing)
        return;
    xnetstream *tcp = wsStreamTcp(s);
    xtlsstream *tls = wsStreamTls(s);
    if (!tcp && !tls)
        return;
    s->TransportClosing = true;
    timerCancel(s);
    if (!(tcp ? tuzNetStreamClose(tcp) : tuzTlsStreamClose(tls))) {
        tuzClearError();
        wsStreamAbortTransport(s);
    }
}

// Works on a reference of its own, since another thread may call it while the final close takes
// the transport away. False can mean that the transport is already gone.
bool wsStreamAbortTransport(xwsstream *s)
{
    uint32_t open = XWS_STREAM_OPEN;
    s->State.compare_exchange_strong(open, XWS_STREAM_CLOSING);
    ptr t = wsStreamTransportRef(s);
    if (!t)
        return false;
    bool done = s->Kind == kTransportTcp ? tuzNetStreamAbort(static_cast<xnetstream *>(t))
                                         : tuzTlsStreamAbort(static_cast<xtlsstream *>(t));
    wsStreamTransportDrop(s, t);
    return done;
}

void wsStreamFinalClose(xwsstream *s, xnetresult result, const xerror *error)
{
    s->TransportResult.store(int32_t(result));
    s->State.store(XWS_STREAM_CLOSED);
    timerCancel(s);
    // An earlier error stays the first: after a close timeout the transport's own error is not
    // recorded.
    if (result != XNET_RESULT_OK && error && !s->FirstError.load()) {
        tuzRaiseErrorCause(tuzErrorKind(error), kStreamDomain, XWS_STREAM_ERROR_TRANSPORT, "close-websocket-transport",
                           "WebSocket transport closed with an error", error);
        wsStreamRecordError(s, tuzErrorSwap(nullptr));
        wsStreamDeliverError(s);
    }
    wsStreamOutputFree(s);
    if (!s->CloseDelivered) {
        s->CloseDelivered = true;
        // Taken after State became CLOSED, because the snapshot withholds CLEAN until then.
        xwsstreamclose close = wsStreamCloseSnapshot(s);
        if (s->Events.Close)
            s->Events.Close(s, &close, s->Data);
    }
    ptr transport;
    {
        // Pairs with wsStreamTransportRef: the pointer is cleared under the lock, and the stream's
        // reference is dropped outside it.
        TuzSpinGuard guard(&s->Spin);
        transport = s->Transport.exchange(nullptr);
    }
    wsStreamTransportDrop(s, transport);
    // The attachment ends last, as this may free the stream.
    if (wsStreamOwned(s))
        wsStreamOwnedDetach(s);
    else
        wsStreamRelease(s);
}

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xnetresult tuzWsStreamClose(xwsstream *stream, uint32 code, xstrview reason)
{
    if (!wsStreamValid(stream)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, kCloseTag, kRangeMessage);
        return XNET_RESULT_ERROR;
    }
    if (!wsStreamOnWorker(stream, kCloseTag))
        return XNET_RESULT_ERROR;
    OwnedCall call(stream);
    if (!call)
        return XNET_RESULT_ERROR;
    bool sent;
    {
        TuzSpinGuard guard(&stream->Spin);
        sent = stream->CloseSent;
    }
    // An early answer that raises no error, even for a bad code. The check that decides is made
    // under the lock in wsStreamCloseSubmit.
    if (sent || wsStreamState(stream) != XWS_STREAM_OPEN)
        return XNET_RESULT_CLOSED;
    uint8_t payload[XWS_CLOSE_PAYLOAD_MAX];
    size_t size = 0;
    if (!tuzWsCloseWrite(code, reason, payload, sizeof payload, &size)) {
        raiseWrap(XERR_VALUE, kStreamDomain, XWS_STREAM_ERROR_MESSAGE, kCloseTag,
                  "WebSocket Close code or reason is invalid");
        return XNET_RESULT_ERROR;
    }
    return wsStreamCloseSubmit(stream, xbytesview{payload, size}, uint16_t(code), false);
}

bool tuzWsStreamAbort(xwsstream *stream)
{
    if (!wsStreamValid(stream)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "abort-websocket", kRangeMessage);
        return false;
    }
    OwnedCall call(stream);
    if (!call || wsStreamState(stream) == XWS_STREAM_CLOSED)
        return false;
    return wsStreamAbortTransport(stream);
}

}  // extern "C"
