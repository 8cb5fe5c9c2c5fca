/* TLS stream endings: the first root cause and failing once, the close step
 * that turns an exchanged close_notify (or a failure's flushed alert) into
 * a TCP close, the close timer and both time-outs, the TCP end, writable
 * and drain handlers with the Writable and Drain checks, the close request
 * and abort any thread may make, and the final Close every stream gets
 * exactly once with its state, result and error. */
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCloseOp = "close-tls-stream";
constexpr cstr kTransportOp = "close-tls-transport";

xerrkind kindOf(const xerror *cause) { return cause ? tuzErrorKind(cause) : XERR_IO; }

/* Keeps the first root cause: the current error when `current` asks for it
 * and there is one, else the listed error. Leaves no current error. */
void record(xtlsstream *s, bool current, xerrkind kind, int32_t code, cstr operation, cstr message,
            const xerror *cause = nullptr)
{
    if (s->Error) {
        tuzClearError();
        return;
    }
    if (!current || !tuzGetError())
        raiseCause(kind, code, operation, message, kNoOffset, cause);
    s->Error = tuzTakeError();
}

/* Any state but the final ones moves to `to` (CLOSING or FAILED). */
void stateMove(xtlsstream *s, xtlsstreamstate to)
{
    uint32_t state = s->State.load(std::memory_order_acquire);
    while (state != XTLS_STREAM_CLOSED && state != XTLS_STREAM_FAILED && state != (uint32_t)to &&
           !s->State.compare_exchange_weak(state, to, std::memory_order_acq_rel)) {
    }
}

void resultDecide(xtlsstream *s, xnetresult result)
{
    int32_t none = 0;
    s->Result.compare_exchange_strong(none, result, std::memory_order_acq_rel);
}

/* Failed for good: result, FAILED, the failed mark. */
void markFailed(xtlsstream *s, xnetresult result, bool replace)
{
    if (replace)
        s->Result.store(result, std::memory_order_release);
    else
        resultDecide(s, result);
    s->Failed = true;
    stateMove(s, XTLS_STREAM_FAILED);
}

void closeExpired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *s = static_cast<xtlsstream *>(data);
    {
        StreamDepth depth(s);
        if (s->CloseTimer == id) {
            s->CloseTimer = 0;
            if (result == XNET_RESULT_OK && streamState(s) != XTLS_STREAM_CLOSED && !s->CloseDelivered) {
                tuzClearError();
                streamTimeout(s, XTLS_ERROR_CLOSED, kCloseOp, "TLS authenticated close timed out");
            }
        }
    }
    streamRelease(s);
}

bool closeTimerStart(xtlsstream *s)
{
    return streamTimerStart(s, &s->CloseTimer, s->Config.CloseTimeout, closeExpired);
}

/* The graceful TCP close, once; a refused request aborts instead. */
bool transportClose(xtlsstream *s)
{
    s->TcpCloseRequested = true;
    return tuzNetStreamClose(streamTransport(s));
}

/* The graceful TCP close once the session needs nothing more; a refused
 * request fails the stream and aborts the transport. */
void transportEnd(xtlsstream *s)
{
    if (transportClose(s))
        return;
    const xerror *cause = tuzGetError();
    record(s, false, kindOf(cause), XTLS_ERROR_CLOSED, kTransportOp, "TLS transport close request failed", cause);
    markFailed(s, XNET_RESULT_ERROR, true);
    streamAbortTransport(s);
}

/* Queues close_notify: the first time a close starts, and again while a
 * full send queue kept it out. */
void closeNotify(xtlsstream *s)
{
    xtlsresult r = tuzTlsSessionClose(s->Session);
    if (r == XTLS_ERROR) {
        streamFail(s);
        return;
    }
    stateMove(s, XTLS_STREAM_CLOSING);
    if (!closeTimerStart(s))
        streamFail(s);
}

/* On the worker: the close a request asked for, by session state. */
void closeStart(xtlsstream *s)
{
    if (s->AbortRequested.load(std::memory_order_acquire) || s->CloseDelivered || s->CloseStarted || s->Failed)
        return;
    if (streamAsyncHoldsClose(s))
        return;
    s->CloseStarted = true;
    switch (s->Session->State) {
    case XTLS_STATE_CLOSED: streamAdvanceClose(s); break;
    case XTLS_STATE_FAILED: break;
    case XTLS_STATE_READY:
    case XTLS_STATE_CLOSING:
        closeNotify(s);
        if (!s->Failed)
            streamDrive(s);
        /* A drive stops early while a Read is outstanding: the close may
         * be able to end here already. */
        if (!s->Failed && !s->CloseDelivered)
            streamAdvanceClose(s);
        break;
    default:
        record(s, false, XERR_CANCELLED, XTLS_ERROR_CLOSED, kCloseOp, "TLS stream closed before the handshake completed");
        markFailed(s, XNET_RESULT_CANCELLED, true);
        streamAbortTransport(s);
        break;
    }
}

void closeRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xtlsstream *>(data);
    {
        StreamDepth depth(s);
        closeStart(s);
    }
    streamRelease(s);
}

/* Defers a check that would call back while the application is already in
 * a callback or a send: the loop or a continuation runs it later. */
bool checkDeferred(xtlsstream *s)
{
    if (!s->Sending && !s->Calling)
        return false;
    s->Again = true;
    if (!s->Sending && !s->Driving)
        streamRedrivePost(s);
    return true;
}

void finalClose(xtlsstream *s, xnetresult transportResult, const xerror *transportError)
{
    StreamDepth depth(s);
    s->CloseDelivered = true;
    streamTimerCancel(s, &s->HandshakeTimer);
    streamTimerCancel(s, &s->CloseTimer);
    bool aborted = s->AbortRequested.load(std::memory_order_acquire);
    bool closed = s->Session->State == XTLS_STATE_CLOSED ||
                  (s->CloseUnanswered && s->Session->CloseSent && transportResult == XNET_RESULT_OK);
    bool clean = closed && !s->Failed && !aborted;
    xnetresult result = XNET_RESULT_OK;
    if (clean) {
        streamSetState(s, XTLS_STREAM_CLOSED);
    } else {
        int32_t decided = s->Result.load(std::memory_order_acquire);
        result = decided ? (xnetresult)decided : transportResult ? transportResult : XNET_RESULT_ERROR;
        if (!s->Error && aborted) {
            record(s, false, XERR_CANCELLED, XTLS_ERROR_CLOSED, "abort-tls-stream", "TLS stream was aborted",
                   transportError);
            result = XNET_RESULT_CANCELLED;
        } else if (!s->Error) {
            record(s, false, kindOf(transportError), XTLS_ERROR_CLOSED, kTransportOp,
                   "TLS transport closed before authenticated shutdown", transportError);
        }
        streamSetState(s, XTLS_STREAM_FAILED);
    }
    s->Result.store(result, std::memory_order_release);
    streamPublishPlain(s);
    s->Pending.store(0, std::memory_order_release);
    const xerror *error = clean ? nullptr : s->Error;
    if (xtlsstreamclosehook hook = s->CloseHook) {
        s->CloseHook = nullptr;
        s->OpenHook = nullptr;
        s->HelloHook = nullptr;
        hook(s, result, error, s->HookData);
    }
    {
        TuzSpinGuard guard(&s->Lock);
        s->Finished.store(1, std::memory_order_release);
    }
    if (s->Events.Close) {
        StreamCall call(s);
        s->Events.Close(s, result, error, streamEventData(s));
    }
    streamAsyncFinish(s);
    streamReleaseOwn(s);
}

}  // namespace

void streamCloseStart(xtlsstream *s) { closeStart(s); }

void streamFail(xtlsstream *s)
{
    if (s->Failed) {
        tuzClearError();
        return;
    }
    record(s, true, XERR_PROTOCOL, XTLS_ERROR_INTERNAL, "drive-tls-stream", "TLS stream failed");
    markFailed(s, XNET_RESULT_ERROR, false);
    if (s->CloseDelivered || !streamTransport(s))
        return;
    /* The close timer bounds the flush of the alert the session queued. */
    if (!closeTimerStart(s)) {
        tuzClearError();
        streamAbortTransport(s);
        return;
    }
    xtlsresult flushed = streamFlush(s);
    if (s->CloseDelivered)
        return;
    if (flushed == XTLS_ERROR || flushed == XTLS_CLOSED) {
        tuzClearError();
        streamAbortTransport(s);
    } else {
        streamAdvanceClose(s);
    }
}

void streamTimeout(xtlsstream *s, int32_t code, cstr operation, cstr message)
{
    record(s, true, XERR_TIMEOUT, code, operation, message);
    markFailed(s, XNET_RESULT_TIMEOUT, true);
    streamAbortTransport(s);
}

void streamAbortTransport(xtlsstream *s)
{
    xnetstream *t = streamTransport(s);
    if (t && !tuzNetStreamAbort(t))
        tuzClearError();
}

void streamAdvanceClose(xtlsstream *s)
{
    if (s->TcpCloseRequested || s->CloseDelivered || !streamTransport(s))
        return;
    xtlssession *session = s->Session;
    if (s->Failed) {
        if (!session->FatalSent) {
            /* No alert of ours to deliver: what the session and TCP still
             * queue is data the failure made worthless, and a graceful close
             * would only wait for a peer that may never read it. */
            s->TcpCloseRequested = true;
            streamAbortTransport(s);
            return;
        }
        if (session->Send.Size)
            return; /* the alert goes first */
        if (!transportClose(s)) {
            tuzClearError();
            streamAbortTransport(s);
        }
        return;
    }
    if (s->CloseStarted && !session->CloseSent &&
        (session->State == XTLS_STATE_READY || session->State == XTLS_STATE_CLOSING)) {
        closeNotify(s);
        if (s->Failed)
            return;
    }
    if (session->State == XTLS_STATE_CLOSING) {
        stateMove(s, XTLS_STREAM_CLOSING);
        if (!closeTimerStart(s)) {
            streamFail(s);
            return;
        }
        /* Our close_notify has left the session: an answer is not awaited
         * when the configuration says so, nor from a peer whose plaintext
         * the application left unread (it is sending and may never read
         * ours). TCP delivers what is queued before its end. */
        bool unread = session->Plain.Size != 0 && !session->CloseReceived;
        if (s->CloseStarted && session->CloseSent && !session->Send.Size && (s->Config.CloseUnanswered || unread)) {
            s->CloseUnanswered = true;
            transportEnd(s);
        }
    } else if (session->State == XTLS_STATE_CLOSED) {
        /* The peer's close_notify arrived behind data still unread: the
         * plaintext and End go first, unless the application closes. */
        if (s->Opened && !s->EndDelivered && !s->CloseStarted)
            return;
        stateMove(s, XTLS_STREAM_CLOSING);
        transportEnd(s);
    }
}

void streamTransportEnded(xtlsstream *s)
{
    if (s->CloseDelivered)
        return;
    if (tuzTlsSessionEof(s->Session) == XTLS_ERROR) {
        streamFail(s);
        return;
    }
    streamEndCheck(s);
    if (!s->CloseDelivered)
        streamAdvanceClose(s);
}

void streamTransportWritable(xtlsstream *s, bool drained)
{
    if (s->CloseDelivered)
        return;
    if (s->Driving || s->Sending) {
        s->Again = true;
        return;
    }
    streamDrive(s);
    streamWritableCheck(s);
    streamDrainCheck(s);
    if (drained)
        streamAdvanceClose(s);
}

void streamWritableCheck(xtlsstream *s)
{
    if (s->CloseDelivered || !s->WritableWanted || checkDeferred(s))
        return;
    const xtlslimits *limits = s->Session->Limits;
    if (streamState(s) != XTLS_STREAM_OPEN || !limits || s->Session->Send.Size >= limits->SendLimit)
        return;
    s->WritableWanted = false;
    if (s->Events.Writable) {
        StreamCall call(s);
        s->Events.Writable(s, streamEventData(s));
    }
}

void streamDrainCheck(xtlsstream *s)
{
    if (s->CloseDelivered || !s->DrainWanted || checkDeferred(s))
        return;
    if (s->Session->Send.Size || tuzNetStreamPending(streamTransport(s)))
        return;
    s->DrainWanted = false;
    if (s->Events.Drain) {
        StreamCall call(s);
        s->Events.Drain(s, streamEventData(s));
    }
}

void streamDeliverClose(xtlsstream *s, xnetresult result, const xerror *error)
{
    if (s->CloseDelivered)
        return;
    if (s->Calling) {
        /* A callback is on the stack: Close follows when it returns. */
        if (!s->ClosePending) {
            s->ClosePending = true;
            s->PendingResult = result;
            s->PendingError = error ? tuzErrorRef(error) : nullptr;
        }
        return;
    }
    finalClose(s, result, error);
}

StreamCall::~StreamCall()
{
    if (--s_->Calling || !s_->ClosePending || s_->CloseDelivered)
        return;
    s_->ClosePending = false;
    xerror *error = s_->PendingError;
    s_->PendingError = nullptr;
    finalClose(s_, s_->PendingResult, error);
    tuzErrorFree(error);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsStreamClose(xtlsstream *s)
{
    StreamPin pin(s);
    if (!pin)
        return false;
    {
        TuzSpinGuard guard(&s->Lock);
        xtlsstreamstate state = streamState(s);
        if (state == XTLS_STREAM_CLOSED || state == XTLS_STREAM_FAILED || s->CloseRequested.exchange(1))
            return true;
    }
    if (!streamTransport(s) || !streamRetain(s)) {
        s->CloseRequested.store(0, std::memory_order_release);
        return false;
    }
    if (!tuzNetWorkerPush(s->Worker, &s->ClosePost, closeRun, s)) {
        s->CloseRequested.store(0, std::memory_order_release);
        streamRelease(s);
        return raise(XERR_CLOSED, XTLS_ERROR_CLOSED, kCloseOp, "network worker shutdown is sealed");
    }
    return true;
}

bool tuzTlsStreamAbort(xtlsstream *s)
{
    StreamPin pin(s);
    if (!pin)
        return false;
    if (streamState(s) == XTLS_STREAM_CLOSED || s->AbortRequested.load(std::memory_order_acquire))
        return true;
    xnetstream *t = streamTransport(s);
    if (!t)
        return false;
    if (tuzNetStreamState(t) == XNET_STREAM_CLOSED)
        return true;
    {
        TuzSpinGuard guard(&s->Lock);
        if (streamState(s) == XTLS_STREAM_CLOSED || s->AbortRequested.exchange(1))
            return true;
    }
    /* Decided before TCP goes: the worker may see the closed transport
     * before this thread returns from the abort. */
    resultDecide(s, XNET_RESULT_CANCELLED);
    if (!tuzNetStreamAbort(t)) {
        s->AbortRequested.store(0, std::memory_order_release);
        return false;
    }
    stateMove(s, XTLS_STREAM_CLOSING);
    return true;
}

}  // extern "C"
