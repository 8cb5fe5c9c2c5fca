/* The HTTP/1 call on its worker: the transport events, the drive loop that
 * pumps received bytes into the exchange and request bytes out of it, the
 * zero-copy TCP send and its completion, and the two ways a call ends (with
 * a response, or with an error and no response). */
#include <tuz/http1_net.h>
#include <tuz/http1_tls.h>

#include "http/call_internal.h"

using namespace tuz::rimo;

namespace tuz::rimo {

namespace {

// Transport events and finished sends lead to callDrive, which feeds received bytes to the
// exchange through pumpInput and then lends request bytes through pumpOutput. Failures go to
// callFail, which keeps the first error and takes the call off its transport; a full response goes
// to complete. Both endings meet in finish, which calls Done and drops the events' reference. The
// driving and driveAgain flags turn a nested drive into one more pass of the outer loop, and a
// reference held across the work keeps the record valid when the call ends midway.
xerror *makeError(xerrkind kind, rimo1callerror code, cstr operation, cstr message, const xerror *cause)
{
    xerrordesc desc{kind, code, 0, kCallDomain, operation, message, nullptr, cause};
    xerror *e = tuzErrorBuild(&desc);
    // Without memory for ours, the allocation failure is the call's error.
    return e ? e : tuzTakeError();
}

bool isTcp(const rimo1call *c) { return c->kind == CallTransport::Tcp; }

/* A failure was recorded and the transport's Close will end the call. */
bool stopped(const rimo1call *c) { return c->terminal.load() || c->error; }

void progress(rimo1call *c, rimo1progress kind, size_t bytes)
{
    if (c->events.Progress)
        c->events.Progress(c, kind, bytes, c->events.Data);
}

void reportRequestDone(rimo1call *c)
{
    if (!c->requestDoneReported && tuzHttp1ExchangeRequestComplete(c->exchange)) {
        // Set before the callback, so a nested drive cannot report it a second time.
        c->requestDoneReported = true;
        progress(c, RIMO1_PROGRESS_REQUEST_DONE, 0);
    }
}

void *takeTransport(rimo1call *c)
{
    // The same lock Cancel holds while it takes its transport reference.
    tuzSpinLock(&c->lock);
    void *t = c->transport.exchange(nullptr);
    tuzSpinUnlock(&c->lock);
    return t;
}

/* The memory of an in-flight TCP send belongs to the exchange: the send's
 * completion destroys it once the call has ended. */
void releaseExchange(rimo1call *c)
{
    if (c->sendInFlight)
        return;
    tuzHttp1ExchangeDestroy(c->exchange);
    c->exchange = nullptr;
}

void finish(rimo1call *c, const rimo1callresult &result, void *closing)
{
    releaseExchange(c);
    // Done gets the result while a closing stream still exists. After the unref below the call may
    // be freed, so code that touches it after finish needs a reference of its own.
    c->events.Done(c, &result, c->events.Data);
    if (closing)
        callTransportDestroy(c, closing);
    callUnref(c); // the events' reference: they are off the transport
}

/* Ends a call that has no response; the first end wins. */
void endWithoutResponse(rimo1call *c, xnetresult result, const xerror *transportError)
{
    tuzSpinLock(&c->lock);
    if (c->terminal.load()) {
        tuzSpinUnlock(&c->lock);
        return;
    }
    // Changed together under the lock, so a Cancel or Resume that comes later sees an ended call
    // and returns false.
    c->terminal.store(true);
    c->paused.store(false);
    c->resumeSubmitted.store(false);
    // Null when callFail or complete already took the stream; after a Close event it is still here
    // and finish destroys it.
    void *t = c->transport.exchange(nullptr);
    const bool cancelled = c->cancelRequested.load();
    tuzSpinUnlock(&c->lock);

    // The error is published with the state: readers look at it only after.
    rimo1callstate state;
    if (cancelled) {
        // An error that already says cancelled is kept, as when callDrive noticed the request
        // itself. Any other error becomes the cause of a new cancelled one and is freed only after
        // that was built.
        if (!c->error || tuzErrorKind(c->error) != XERR_CANCELLED) {
            xerror *e = makeError(XERR_CANCELLED, RIMO1_CALL_ERROR_CANCELLED, "cancel-http1-call",
                                  "HTTP/1 call was cancelled", c->error ? c->error : transportError);
            tuzErrorFree(c->error);
            c->error = e;
        }
        state = RIMO1_CALL_CANCELLED;
        result = XNET_RESULT_CANCELLED;
    } else {
        state = RIMO1_CALL_FAILED;
        // A stream can close without a fault before the response is complete. Done then gets ERROR
        // instead of OK, since there is no response.
        if (result == XNET_RESULT_OK)
            result = XNET_RESULT_ERROR;
        if (!c->error)
            c->error = makeError(XERR_IO, RIMO1_CALL_ERROR_TRANSPORT, "run-http1-call", "HTTP/1 call transport failed",
                                 transportError);
    }
    c->state.store(state, std::memory_order_release);
    rimo1callresult r{};
    r.Result = result;
    r.Error = c->error;
    finish(c, r, t);
}

size_t transportAvailable(const rimo1call *c, void *t)
{
    return isTcp(c) ? tuzNetStreamAvailable(static_cast<xnetstream *>(t))
                    : tuzTlsStreamAvailable(static_cast<xtlsstream *>(t));
}

bool transportUsable(const rimo1call *c, void *t)
{
    return isTcp(c) ? tuzHttp1NetReusable(static_cast<xnetstream *>(t))
                    : tuzHttp1TlsReusable(static_cast<xtlsstream *>(t));
}

void complete(rimo1call *c)
{
    rimoresponse *response = tuzHttp1ExchangeTakeResponse(c->exchange);
    if (!response) {
        callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_EXCHANGE, "complete-http1-call",
                 "HTTP/1 Exchange completed without a response", tuzGetError());
        return;
    }
    void *t = c->transport.load();
    const bool upgraded = tuzHttp1ExchangeUpgraded(c->exchange);
    // Counted before the stream changes hands. If 500 bytes arrived and the exchange took 420 of
    // them, 80 remain: Buffered is 80 and the stream is not reusable, since those bytes belong to
    // no request. After an upgrade they stay in the stream for its next owner.
    const size_t buffered = transportAvailable(c, t);
    const bool reusable =
        !upgraded && !buffered && tuzHttp1ExchangeReusable(c->exchange) && transportUsable(c, t);
    // The events must be off before the stream is handed out, or it would go on calling into an
    // ended call.
    if (!callSetEvents(c, t, false)) {
        tuzHttpResponseDestroy(response);
        callFail(c, XERR_STATE, RIMO1_CALL_ERROR_STATE, "detach-http1-call",
                 "HTTP/1 call could not detach its completed transport", tuzGetError());
        return;
    }
    tuzSpinLock(&c->lock);
    t = c->transport.exchange(nullptr);
    // The final choice between response and cancellation is made under the lock. A Cancel that
    // comes later finds no transport and returns false.
    const bool cancelled = c->cancelRequested.load(), wasTerminal = c->terminal.load();
    // On cancellation terminal stays false, because endWithoutResponse returns at once when it
    // finds it set and Done would not be called.
    if (!cancelled && !wasTerminal) {
        c->terminal.store(true);
        c->paused.store(false);
        c->resumeSubmitted.store(false);
    }
    tuzSpinUnlock(&c->lock);
    if (cancelled || wasTerminal) {
        tuzHttpResponseDestroy(response);
        callTransportAbort(c, t);
        callTransportDestroy(c, t);
        if (wasTerminal)
            callUnref(c);
        else
            endWithoutResponse(c, XNET_RESULT_CANCELLED, nullptr);
        return;
    }
    rimo1callresult r{};
    r.Result = XNET_RESULT_OK;
    r.Response = response;
    r.Buffered = buffered;
    r.Reusable = reusable;
    r.Upgraded = upgraded;
    void *closing = nullptr;
    // A reusable or upgraded stream passes to the receiver of Done through Tcp or Tls, and closing
    // stays null. Otherwise the stream is closed here and finish drops the reference.
    if (reusable || upgraded) {
        if (isTcp(c))
            r.Tcp = static_cast<xnetstream *>(t);
        else
            r.Tls = static_cast<xtlsstream *>(t);
    } else {
        closing = t;
        if (isTcp(c))
            tuzNetStreamClose(static_cast<xnetstream *>(t));
        else
            tuzTlsStreamClose(static_cast<xtlsstream *>(t));
    }
    // Published before Done runs, so a state query from inside the callback already answers
    // SUCCEEDED.
    c->state.store(RIMO1_CALL_SUCCEEDED, std::memory_order_release);
    finish(c, r, closing);
}

const xnetbuf *transportBuffer(rimo1call *c, void *t)
{
    return isTcp(c) ? tuzNetStreamBuffer(static_cast<xnetstream *>(t))
                    : tuzTlsStreamBuffer(static_cast<xtlsstream *>(t));
}

bool transportConsume(rimo1call *c, void *t, size_t n)
{
    // The TCP stream answers with a byte count and the TLS stream with success or failure; both
    // become one bool.
    if (isTcp(c))
        return tuzNetStreamConsume(static_cast<xnetstream *>(t), n) == n;
    return tuzTlsStreamConsume(static_cast<xtlsstream *>(t), n);
}

void pumpInput(rimo1call *c)
{
    for (;;) {
        void *t = c->transport.load();
        const xnetbuf *buffer = t ? transportBuffer(c, t) : nullptr;
        xnetspan span;
        // Works on the front span only; each round consumes from it and fetches the front again,
        // until no bytes are left.
        if (!buffer || !tuzNetBufFront(buffer, &span) || !span.Size)
            return;
        size_t accepted = 0;
        rimo1feedstatus status = tuzHttp1ExchangeFeed(c->exchange, xbytesview{span.Data, span.Size}, false, &accepted);
        // Accepted bytes are consumed before the status is looked at, because DONE or an upgrade
        // can come with them and complete counts what remains.
        if (accepted) {
            if (!transportConsume(c, t, accepted)) {
                callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_TRANSPORT, "consume-http1-response",
                         "HTTP/1 call could not consume accepted transport input", tuzGetError());
                return;
            }
            progress(c, RIMO1_PROGRESS_READ, accepted);
            // The Progress callback may have ended the call.
            if (stopped(c))
                return;
        }
        switch (status) {
        case RIMO1_FEED_PAUSED:
            // The exchange is already paused here, so only the call's flag and the TCP stream have
            // to follow. Unread bytes stay buffered until resumeTask drives again.
            c->paused.store(true);
            tuzNetStreamPause(callTcpOf(c, t));
            return;
        case RIMO1_FEED_ERROR:
            callFail(c, XERR_PROTOCOL, RIMO1_CALL_ERROR_EXCHANGE, "parse-http1-response",
                     "HTTP/1 response parsing failed", tuzHttp1ExchangeError(c->exchange));
            return;
        case RIMO1_FEED_DONE:
        case RIMO1_FEED_UPGRADED:
            complete(c);
            return;
        default:
            // With nothing accepted and no other status, the same span would be offered forever.
            if (!accepted) {
                callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_EXCHANGE, "parse-http1-response",
                         "HTTP/1 Exchange made no input progress");
                return;
            }
        }
    }
}

void onSent(ptr context, ptr data, size_t size)
{
    auto *c = static_cast<rimo1call *>(context);
    // Only the lend on record clears the flag, so a completion for other bytes cannot free the way
    // for a new send.
    const bool current = c->sendInFlight && c->sendData == data && c->sendSize == size;
    if (current)
        c->sendInFlight = false;
    if (c->terminal.load()) {
        // Carries out the destroy that releaseExchange put off while these bytes were in flight.
        if (!c->sendInFlight) {
            tuzHttp1ExchangeDestroy(c->exchange);
            c->exchange = nullptr;
        }
    } else if (current && !stopped(c) && c->exchange) {
        void *t = c->transport.load();
        if (t && tuzNetStreamState(static_cast<xnetstream *>(t)) == XNET_STREAM_OPEN) {
            // The exchange is told only now, because the TCP stream was reading straight from its
            // memory until this completion.
            if (!tuzHttp1ExchangeOutputConsume(c->exchange, size)) {
                callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_EXCHANGE, "consume-http1-request",
                         "HTTP/1 Exchange rejected a completed TCP output lease", tuzGetError());
            } else {
                progress(c, RIMO1_PROGRESS_WRITE, size);
                reportRequestDone(c);
                // Output is skipped while a send is in flight, so the next slice has to be started
                // from here.
                callDrive(c);
            }
        }
    }
    // Gives back the reference sendSlice took for this completion.
    callUnref(c);
}

/* Sends one lend; true when more may be borrowed in this pass. */
bool sendSlice(rimo1call *c, void *t, xbytesview out)
{
    size_t accepted = 0;
    bool again = false;
    if (isTcp(c)) {
        // The reference and the three fields are in place before the send, so onSent finds them
        // whenever it runs.
        callTryRef(c);
        c->sendInFlight = true;
        c->sendData = out.Data;
        c->sendSize = out.Size;
        xnetresult r = tuzNetStreamSendRef(static_cast<xnetstream *>(t), out.Data, out.Size, onSent, c);
        // One lend is out at a time. Nothing is consumed or reported yet; onSent does both.
        if (r == XNET_RESULT_OK)
            return false;
        // The send was not taken, so its mark and reference are undone here.
        c->sendInFlight = false;
        callUnref(c);
        again = r == XNET_RESULT_AGAIN;
    } else {
        xtlsresult r = tuzTlsStreamSend(static_cast<xtlsstream *>(t), out.Data, out.Size, &accepted);
        again = r == XTLS_AGAIN;
        // AGAIN may come with a partial count, which is kept. If 16384 bytes are offered and 5000
        // accepted, 5000 are consumed and the next round offers what follows; any other failure
        // discards the count.
        if (r != XTLS_OK && !again)
            accepted = 0;
    }
    if (!accepted) {
        if (!again)
            callFail(c, XERR_IO, RIMO1_CALL_ERROR_TRANSPORT, "send-http1-request", "HTTP/1 request transport send failed",
                     tuzGetError());
        else
            tuzClearError();
        // A full transport is no failure. LowWater, Writable or Drain drives the call again, and
        // the exchange still has the bytes.
        return false;
    }
    if (!tuzHttp1ExchangeOutputConsume(c->exchange, accepted)) {
        callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_EXCHANGE, "consume-http1-request",
                 "HTTP/1 Exchange rejected acknowledged output", tuzGetError());
        return false;
    }
    progress(c, RIMO1_PROGRESS_WRITE, accepted);
    reportRequestDone(c);
    return !stopped(c);
}

void pumpOutput(rimo1call *c)
{
    for (;;) {
        void *t = c->transport.load();
        if (!t)
            return;
        size_t limit = c->writeSize;
        if (isTcp(c)) {
            size_t room = tuzNetStreamWritable(static_cast<xnetstream *>(t));
            // With a write size of 16384 and room for 4096, the exchange is asked for at most 4096
            // bytes. TLS has no such cap and reports what it took instead.
            limit = room < limit ? room : limit;
            if (!limit)
                return; // Drain or LowWater drives again
        }
        xbytesview out{};
        switch (tuzHttp1ExchangeOutput(c->exchange, limit, &out)) {
        case RIMO1_OUTPUT_ERROR:
            callFail(c, XERR_IO, RIMO1_CALL_ERROR_EXCHANGE, "produce-http1-request", "HTTP/1 request output failed",
                     tuzHttp1ExchangeError(c->exchange));
            return;
        case RIMO1_OUTPUT_AGAIN:
            // A body that has no data ready ends the call as unsupported, since nothing here waits
            // for it.
            callFail(c, XERR_UNSUPPORTED, RIMO1_CALL_ERROR_EXCHANGE, "wait-http-request-body",
                     "asynchronous HTTP request body support is disabled");
            return;
        case RIMO1_OUTPUT_DONE:
        case RIMO1_OUTPUT_CONTINUE:
            reportRequestDone(c);
            return;
        case RIMO1_OUTPUT_DATA:
            // DATA without bytes would spin this loop, so it falls through to the invalid output
            // failure.
            if (out.Size) {
                if (!sendSlice(c, t, out))
                    return;
                break;
            }
            [[fallthrough]];
        default:
            callFail(c, XERR_INTERNAL, RIMO1_CALL_ERROR_EXCHANGE, "produce-http1-request",
                     "HTTP/1 Exchange returned invalid output");
            return;
        }
    }
}

/* The transport ended its input: the exchange decides whether that
 * completes the response. */
void finishInput(rimo1call *c)
{
    // Recorded first: if a drive is running, or the response is paused, callDrive comes back to
    // this at the end of a later pass.
    c->inputEnded = true;
    if (c->driving || stopped(c))
        return;
    size_t accepted = 0;
    // An empty feed with the end flag set. In HTTP/1 a response without a declared length ends
    // when the connection does, so this can still complete the call.
    switch (tuzHttp1ExchangeFeed(c->exchange, xbytesview{nullptr, 0}, true, &accepted)) {
    case RIMO1_FEED_PAUSED:
        return;
    case RIMO1_FEED_DONE:
    case RIMO1_FEED_UPGRADED:
        complete(c);
        return;
    default:
        callFail(c, XERR_PROTOCOL, RIMO1_CALL_ERROR_EXCHANGE, "finish-http1-response",
                 "HTTP/1 response ended before Exchange completion", tuzHttp1ExchangeError(c->exchange));
    }
}

void onEnd(rimo1call *c)
{
    // Completing or failing the call drops the events' reference, so this one keeps the record
    // valid until finishInput returns.
    if (!callTryRef(c))
        return;
    finishInput(c);
    callUnref(c);
}

void onClose(rimo1call *c, xnetresult result, const xerror *error)
{
    // The call has already ended and reported its result.
    if (c->terminal.load())
        return;
    // A cancelled call reports the cancellation, whatever closed the stream
    // first: the caller asked for it.
    if (!c->error) {
        if (c->cancelRequested.load())
            c->error = makeError(XERR_CANCELLED, RIMO1_CALL_ERROR_CANCELLED, "cancel-http1-call",
                                 "HTTP/1 call was cancelled", error);
        else
            c->error = makeError(XERR_IO, RIMO1_CALL_ERROR_TRANSPORT, "close-http1-transport",
                                 isTcp(c) ? "HTTP/1 TCP transport closed before completion"
                                          : "HTTP/1 TLS transport closed before completion",
                                 error);
    }
    endWithoutResponse(c, result, error);
}

rimo1call *callOf(ptr data) { return static_cast<rimo1call *>(data); }

// Read ignores the buffer it is given, because pumpInput asks the stream for it afresh each round.
// LowWater and Drain restart output that stopped for lack of room.
const xnetstreamevents kTcpEvents = {
    .Open = nullptr,
    .Read = [](xnetstream *, const xnetbuf *, ptr d) { callDrive(callOf(d)); },
    .End = [](xnetstream *, ptr d) { onEnd(callOf(d)); },
    .HighWater = nullptr,
    .LowWater = [](xnetstream *, size_t, ptr d) { callDrive(callOf(d)); },
    .Drain = [](xnetstream *, ptr d) { callDrive(callOf(d)); },
    .Close = [](xnetstream *, xnetresult r, const xerror *e, ptr d) { onClose(callOf(d), r, e); },
};

// Writable does here what LowWater does for TCP: it restarts output after an AGAIN.
const xtlsstreamevents kTlsEvents = {
    .Open = nullptr,
    .Read = [](xtlsstream *, const xnetbuf *, ptr d) { callDrive(callOf(d)); },
    .End = [](xtlsstream *, ptr d) { onEnd(callOf(d)); },
    .Writable = [](xtlsstream *, ptr d) { callDrive(callOf(d)); },
    .Drain = [](xtlsstream *, ptr d) { callDrive(callOf(d)); },
    .Close = [](xtlsstream *, xnetresult r, const xerror *e, ptr d) { onClose(callOf(d), r, e); },
    .Ticket = nullptr,
};

}  // namespace

bool callSetEvents(rimo1call *call, void *transport, bool install)
{
    // The call travels as the events' data pointer. Removing the events clears table and pointer
    // together, so no callback is left holding the call.
    if (isTcp(call))
        return tuzNetStreamSetEvents(static_cast<xnetstream *>(transport), install ? &kTcpEvents : nullptr,
                                     install ? call : nullptr);
    return tuzTlsStreamSetEvents(static_cast<xtlsstream *>(transport), install ? &kTlsEvents : nullptr,
                                 install ? call : nullptr);
}

void callFail(rimo1call *call, xerrkind kind, rimo1callerror code, cstr operation, cstr message,
              const xerror *cause)
{
    // The first failure wins; later ones are dropped without building an error.
    if (!call->error)
        call->error = makeError(kind, code, operation, message, cause);
    tuzClearError();
    if (call->terminal.load())
        return;
    // No transport means that another path has taken it and is already ending the call.
    void *t = call->transport.load();
    if (!t)
        return;
    if (!callSetEvents(call, t, false)) {
        // Still installed: the stream is closing; its Close ends the call.
        tuzClearError();
        // The transport stays in the call, and the recorded error makes stopped true, so no more
        // bytes move until Close arrives.
        callTransportAbort(call, t);
        return;
    }
    // With the events off no Close will come, so the call is ended right here. endWithoutResponse
    // then finds the transport null and does not destroy it twice.
    t = takeTransport(call);
    callTransportAbort(call, t);
    callTransportDestroy(call, t);
    endWithoutResponse(call, call->cancelRequested.load() ? XNET_RESULT_CANCELLED : XNET_RESULT_ERROR, nullptr);
}

void callDrive(rimo1call *call)
{
    if (!callTryRef(call)) {
        raise(XERR_STATE, kCallDomain, RIMO1_CALL_ERROR_STATE, "drive-http1-call",
              "HTTP/1 call reference is no longer valid");
        return;
    }
    // A drive asked for inside another, for example from a Progress callback, only leaves a mark.
    // The outer loop then makes one more pass, so pumpInput and pumpOutput never nest.
    if (call->driving) {
        call->driveAgain = true;
        callUnref(call);
        return;
    }
    call->driving = true;
    do {
        call->driveAgain = false;
        if (stopped(call))
            break;
        // Catches a cancel whose Close has not arrived yet, before more bytes are moved.
        if (call->cancelRequested.load()) {
            callFail(call, XERR_CANCELLED, RIMO1_CALL_ERROR_CANCELLED, "cancel-http1-call", "HTTP/1 call was cancelled");
            break;
        }
        pumpInput(call);
        // pumpInput may have completed or failed the call, and the output side needs a live
        // transport.
        if (stopped(call) || !call->transport.load())
            break;
        // Input goes on while a TCP send is out, but a second lend would overwrite the record of
        // the first.
        if (!call->sendInFlight)
            pumpOutput(call);
    } while (call->driveAgain && !call->terminal.load());
    // Cleared before finishInput, which returns without doing anything while driving is set.
    call->driving = false;
    if (call->inputEnded && !stopped(call))
        finishInput(call);
    // May free the call, so nothing touches it afterwards.
    callUnref(call);
}

}  // namespace tuz::rimo
