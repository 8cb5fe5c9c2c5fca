/* The end of a call: terminal completion, its deadlines and cancellation. */
#include <tuz/memory.h>

#include "client_call_internal.h"

namespace tuz::rimo {

namespace {

// Ends a call once, whichever of success, failure, timeout or cancellation gets there first.
// Failures and finished exchanges meet in callComplete, which sets the terminal flag under
// call->lock, settles the outcome, publishes it, runs the callback and gives up the worker's
// reference. Timeouts and cancellations do not complete the call themselves: they set
// cancelRequested and stop the pending work through callCancelPending, and callComplete later
// turns that mark into the final result. Each armed timer owns a call reference, which its
// procedure drops or passes on when it reschedules.
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// Consumes the references it is given. Streams are aborted before they are dropped, so a
// connection nobody will receive does not stay open.
void dropTransports(rimoresponse *response, xnetstream *tcp, xtlsstream *tls)
{
    tuzHttpResponseDestroy(response);
    if (tcp) {
        tuzNetStreamAbort(tcp);
        tuzNetStreamDestroy(tcp);
    }
    if (tls) {
        tuzTlsStreamAbort(tls);
        tuzTlsStreamDestroy(tls);
    }
}

struct Outcome {
    xerrkind kind;
    rimoclienterror code;
    cstr operation;
    cstr message;
    xnetresult result;
};

constexpr Outcome kTotal{XERR_TIMEOUT, RIMO_CLIENT_ERROR_TIMEOUT_TOTAL, "run-http-call",
                         "HTTP call exceeded its total deadline", XNET_RESULT_TIMEOUT};
constexpr Outcome kIdle{XERR_TIMEOUT, RIMO_CLIENT_ERROR_TIMEOUT_IDLE, "run-http-call",
                        "HTTP call made no progress before its idle deadline", XNET_RESULT_TIMEOUT};
constexpr Outcome kCancelled{XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, "cancel-http-call",
                             "HTTP call was cancelled", XNET_RESULT_CANCELLED};

// A reason that is neither Total nor Idle means a cancellation by request rather than by a timer.
const Outcome &cancelOutcome(TimeoutReason reason)
{
    return reason == TimeoutReason::Total ? kTotal : reason == TimeoutReason::Idle ? kIdle : kCancelled;
}

/* The outcome's error: `error` itself when it already is one, else a new
 * one with it as cause. */
xerror *rewrite(const Outcome &o, const xerror *error)
{
    // Kind, code and domain must all match for the error to be kept with its own operation and
    // message. Otherwise, say for a read error caused by the abort, a new error is made with the
    // old one as its cause. Either way the caller owns one reference.
    if (error && tuzErrorKind(error) == o.kind && tuzErrorCode(error) == o.code &&
        !strcmp(tuzErrorDomain(error), kClientDomain))
        return tuzErrorRef(error);
    raise(o.kind, kClientDomain, o.code, o.operation, o.message, error);
    return tuzTakeError();
}

void stopTimer(xnetengine *engine, CallTimer &timer)
{
    // Swapping in 0 leaves a single caller with the id. A timer that has fired needs no
    // cancelling, and its reference is dropped by its own procedure.
    uint64_t id = timer.id.exchange(0, std::memory_order_acq_rel);
    if (!id || timer.fired.load(kAcquire))
        return;
    // Tries the cancel for the current worker first, then the general one. A timer that can no
    // longer be cancelled is no failure of the call, so the error is cleared.
    if (!tuzNetEngineTimerCancelCurrent(engine, id))
        tuzNetEngineTimerCancel(engine, id);
    tuzClearError();
}

rimoclienterror codeOf(const xerror *error)
{
    if (!error)
        return RIMO_CLIENT_ERROR_NONE;
    // Codes of other domains are numbered differently, so they must not be cast and become
    // INTERNAL.
    if (!strcmp(tuzErrorDomain(error), kClientDomain))
        return rimoclienterror(tuzErrorCode(error));
    return RIMO_CLIENT_ERROR_INTERNAL;
}

/* The timer's procedure: marks the timeout and cancels the pending work. */
void triggerTimeout(rimocall *call, TimeoutReason reason)
{
    tuzSpinLock(&call->lock);
    // Whichever comes first, timeout or cancellation, decides the outcome; the later one changes
    // nothing. The reason and the mark are stored in one locked section, so callComplete sees both
    // or neither.
    bool accepted = !call->terminal.load(kAcquire) && !call->cancelRequested.load(kAcquire);
    if (accepted) {
        call->timeoutReason.store(uint8_t(reason), kRelease);
        call->cancelRequested.store(true, kRelease);
    }
    tuzSpinUnlock(&call->lock);
    if (accepted)
        callCancelPending(call);
}

// Microseconds to milliseconds, rounded up: 1500 left gives 2499 / 1000 = 2. Rounding down would
// fire the total timer early, and totalFired does not look at the clock again. A deadline already
// past gives 0.
uint64_t delayMs(uint64_t deadline, uint64_t now)
{
    return deadline > now ? (deadline - now + 999) / 1000 : 0;
}

void totalFired(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *call = static_cast<rimocall *>(data);
    // Set first, so that stopTimer, reached through callFail and callComplete, does not try to
    // cancel the timer that is running now. Results other than OK and ERROR, such as a cancelled
    // timer, just drop the reference.
    call->total.fired.store(true, kRelease);
    if (result == XNET_RESULT_OK)
        triggerTimeout(call, TimeoutReason::Total);
    else if (result == XNET_RESULT_ERROR)
        callFail(call, XERR_INTERNAL, RIMO_CLIENT_ERROR_INTERNAL, "run-http-call-timeout",
                 "HTTP total timeout timer failed");
    callUnref(call);
}

void idleFired(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *call = static_cast<rimocall *>(data);
    call->idle.fired.store(true, kRelease);
    if (result == XNET_RESULT_ERROR) {
        callFail(call, XERR_INTERNAL, RIMO_CLIENT_ERROR_INTERNAL, "run-http-idle-timeout",
                 "HTTP idle timeout timer failed");
    } else if (result == XNET_RESULT_OK && !call->terminal.load(kAcquire)) {
        uint64_t now = callNow(), deadline = call->idleDeadline.load(kAcquire);
        // callProgress moves the deadline without touching the timer, so an early firing is
        // normal. With a 10 s idle timeout and progress at 4 s, the timer fires at 10 s, finds the
        // deadline at 14 s and is set again for about 4000 ms.
        if (deadline > now) {
            // Progress moved the deadline: the same timer reference goes on.
            tuzSpinLock(&call->lock);
            uint64_t id = 0;
            bool terminal = call->terminal.load(kAcquire);
            if (!terminal) {
                // Scheduled under the lock so that callComplete cannot set terminal between the
                // test and the stored id. It either comes first and no timer is made, or it finds
                // the new id and stops it.
                id = tuzNetEngineSchedule(call->client->engine,
                                          call->workerIndex.load(std::memory_order_relaxed),
                                          int64_t(delayMs(deadline, now)), idleFired, call);
                if (id) {
                    call->idle.fired.store(false, kRelease);
                    call->idle.id.store(id, kRelease);
                }
            }
            tuzSpinUnlock(&call->lock);
            // Returns without callUnref because the new timer has taken over this reference.
            if (id)
                return;
            // Must follow the unlock, since callFail ends in callComplete, which takes the lock.
            if (!terminal)
                callFail(call, XERR_INTERNAL, RIMO_CLIENT_ERROR_INTERNAL, "schedule-http-idle-timeout",
                         "HTTP idle timeout timer could not be rescheduled", tuzGetError());
        } else {
            uint64_t total = call->totalDeadline.load(kAcquire);
            // When both deadlines have passed, the call is reported as over its total time.
            triggerTimeout(call, total && now >= total ? TimeoutReason::Total : TimeoutReason::Idle);
        }
    }
    callUnref(call);
}

/* One timer with its own call reference; false with the error current. */
bool armTimer(rimocall *call, CallTimer &timer, uint64_t deadline, uint64_t now, xnettimerproc proc, cstr operation,
              cstr retainMessage, cstr scheduleMessage)
{
    // The reference is taken before scheduling because the timer procedure may run, and drop it,
    // before the id is stored here.
    if (!callTryRef(call))
        return raise(XERR_STATE, kClientDomain, RIMO_CLIENT_ERROR_INTERNAL, operation, retainMessage);
    uint64_t id = tuzNetEngineSchedule(call->client->engine,
                                       call->workerIndex.load(std::memory_order_relaxed),
                                       int64_t(delayMs(deadline, now)), proc, call);
    if (!id) {
        callUnref(call);
        return raiseWrapCurrent(XERR_MEMORY, kClientDomain, RIMO_CLIENT_ERROR_INTERNAL, operation, scheduleMessage);
    }
    timer.id.store(id, kRelease);
    return true;
}

}  // namespace

// Takes over response, tcp and tls, but only borrows error. A second completion finds terminal set
// and merely drops its transports.
void callComplete(rimocall *call, xnetresult result, const xerror *error, rimoresponse *response, xnetstream *tcp,
                  xtlsstream *tls, size_t buffered, bool upgraded)
{
    tuzSpinLock(&call->lock);
    if (call->terminal.load(kAcquire)) {
        tuzSpinUnlock(&call->lock);
        dropTransports(response, tcp, tls);
        return;
    }
    call->terminal.store(true, kRelease);
    // Read in the same locked section that sets terminal. A cancellation accepted before this
    // point therefore decides the outcome, even if a good response has just arrived.
    bool cancelled = call->cancelRequested.load(kAcquire);
    auto reason = TimeoutReason(call->timeoutReason.load(kAcquire));
    rimo1exchange *exchange = call->exchange;
    // The exchange and the watch are detached under the lock and released after it, so nobody else
    // who takes the lock finds them.
    call->exchange = nullptr;
    xcancelwatch *watch = call->watch;
    call->watch = nullptr;
    tuzSpinUnlock(&call->lock);

    xerror *final = nullptr;
    if (cancelled) {
        dropTransports(response, tcp, tls);
        response = nullptr, tcp = nullptr, tls = nullptr, buffered = 0, upgraded = false;
        const Outcome &o = cancelOutcome(reason);
        final = rewrite(o, error);
        result = o.result;
    } else if (error) {
        final = tuzErrorRef(error);
    }

    if (Pool *pool = callPool(call))
        poolRelease(pool, &call->pool);
    call->client->requestsCompleted.fetch_add(1, std::memory_order_relaxed);
    xnetengine *engine = call->client->engine;
    stopTimer(engine, call->total);
    stopTimer(engine, call->idle);

    // Written before the state is stored, as tuzHttpCallError relies on that order. callFree
    // releases the error.
    call->error = final;
    if (watch)
        tuzCancelUnwatch(watch);
    tuzHttp1ExchangeDestroy(exchange);
    redirectDrop(call->redirect);

    if (response) {
        uint64_t bytes = tuzHttpResponseBodyBytes(response);
        // The count is raised but not lowered, so a larger value already reported by progress
        // stays.
        if (bytes > call->responseBodyBytes.load(kAcquire))
            call->responseBodyBytes.store(bytes, kRelease);
    }
    call->result.store(result, kRelease);
    call->code.store(result == XNET_RESULT_OK ? RIMO_CLIENT_ERROR_NONE : codeOf(final), kRelease);
    call->completed.store(callNow(), kRelease);
    call->redirects.store(call->redirect.followed, kRelease);
    // Must stay the last of these stores: a reader who sees a final state may then trust the
    // result, code, time and error.
    call->state.store(result == XNET_RESULT_OK          ? RIMO_CALL_SUCCEEDED
                      : result == XNET_RESULT_CANCELLED ? RIMO_CALL_CANCELLED
                                                        : RIMO_CALL_FAILED,
                      kRelease);

    rimocallresult r{};
    r.Result = result;
    r.Response = response;
    r.Tcp = tcp;
    r.Tls = tls;
    r.Error = final;
    // Taken after the stores above, so the callback's Info shows the final state.
    callSnapshot(call, r.Info);
    r.Buffered = buffered;
    r.Upgraded = upgraded;
    {
        ErrorAside aside;
        // Runs without the lock, so the callback may use the call's public functions. Response and
        // streams pass to it, as nothing below releases them; Error stays the call's.
        call->done(call, &r, call->doneData);
    }

    // The call leaves the client's list after its callback has returned.
    if (call->listed) {
        call->listed = false;
        clientUnlinkCall(call->client, &call->link);
    }
    // May free the call, so nothing may touch it afterwards.
    if (call->workerHolds) {
        call->workerHolds = false;
        callUnref(call);
    }
}

void callFail(rimocall *call, xerrkind kind, rimoclienterror code, cstr operation, cstr message, const xerror *cause)
{
    raise(kind, kClientDomain, code, operation, message, cause);
    callFailCurrent(call);
}

void callFailCurrent(rimocall *call)
{
    xerror *e = tuzTakeError();
    // A client error with the CANCELLED code gives a cancelled result even if nobody asked for
    // cancellation. The test for e covers a failure without a current error.
    xnetresult result = e && tuzErrorCode(e) == RIMO_CLIENT_ERROR_CANCELLED && !strcmp(tuzErrorDomain(e), kClientDomain)
                            ? XNET_RESULT_CANCELLED
                            : XNET_RESULT_ERROR;
    callComplete(call, result, e, nullptr, nullptr, nullptr, 0, false);
    // callComplete took its own reference where it needed one, so this one is released here.
    tuzErrorFree(e);
}

void callFailCancelled(rimocall *call, cstr operation, cstr message)
{
    callFail(call, XERR_CANCELLED, RIMO_CLIENT_ERROR_CANCELLED, operation, message);
}

void callCancelPending(rimocall *call)
{
    // Each pending object gets a reference under the lock and is cancelled after it. The call may
    // drop its own reference meanwhile without the object disappearing.
    tuzSpinLock(&call->lock);
    xnetdial *tcp = call->tcpDial ? tuzNetDialRef(call->tcpDial) : nullptr;
    xnetproxydial *proxy = call->proxyDial ? tuzNetProxyDialRef(call->proxyDial) : nullptr;
    xtlsdial *tls = call->tlsDial ? tuzTlsDialRef(call->tlsDial) : nullptr;
    xtlsstream *tunnel = call->tunnelTls ? tuzTlsStreamRef(call->tunnelTls) : nullptr;
    rimo1call *http1 = call->http1 ? tuzHttp1CallRef(call->http1) : nullptr;
    tuzSpinUnlock(&call->lock);
    ErrorAside aside;
    if (tcp) {
        tuzNetDialCancel(tcp);
        tuzNetDialDestroy(tcp);
    }
    if (proxy) {
        tuzNetProxyDialCancel(proxy);
        tuzNetProxyDialDestroy(proxy);
    }
    if (tls) {
        tuzTlsDialCancel(tls);
        tuzTlsDialDestroy(tls);
    }
    if (tunnel) {
        tuzTlsStreamAbort(tunnel);
        tuzTlsStreamDestroy(tunnel);
    }
    if (http1) {
        tuzHttp1CallCancel(http1);
        tuzHttp1CallDestroy(http1);
    }
    if (Pool *pool = callPool(call))
        poolCancelWait(pool, &call->pool);
}

bool callArmTimers(rimocall *call)
{
    uint64_t now = callNow();
    uint64_t total = call->totalDeadline.load(kAcquire), idle = call->idleDeadline.load(kAcquire);
    // A deadline of 0 gets no timer. If the idle timer fails after the total one was armed, the
    // total timer stays armed until callComplete stops it.
    if (total && !armTimer(call, call->total, total, now, totalFired, "schedule-http-call-timeout",
                           "HTTP call timer could not retain the call", "HTTP call total deadline could not be scheduled"))
        return false;
    // Compared again because callProgress may have moved the idle deadline past the total one
    // since submission; the total timer then suffices.
    if (idle && !(total && idle >= total) &&
        !armTimer(call, call->idle, idle, now, idleFired, "schedule-http-idle-timeout",
                  "HTTP idle timer could not retain the call", "HTTP call idle deadline could not be scheduled"))
        return false;
    return true;
}

// Stores times and leaves the timer alone, which keeps it cheap for frequent calls; idleFired
// picks up the new deadline.
void callProgress(rimocall *call)
{
    uint64_t now = callNow();
    call->lastProgress.store(now, kRelease);
    // A zero deadline means the idle limit is off and must not be revived. A sum smaller than now
    // has wrapped and is replaced by UINT64_MAX - 1.
    if (call->idleTimeout != kTimeoutNone && call->idleDeadline.load(std::memory_order_relaxed))
        call->idleDeadline.store(now + call->idleTimeout < now ? UINT64_MAX - 1 : now + call->idleTimeout, kRelease);
}

}  // namespace tuz::rimo
