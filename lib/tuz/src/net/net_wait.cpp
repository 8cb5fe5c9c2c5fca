/* The blocking wait on a network future. Every blocking network call makes
 * a future and ends here; the caller names its own error code, operation and
 * message, so a time-out or cancellation reads as the call that waited. */
#include "net/net_wait_internal.h"

#include "core/error_internal.h"
#include "net/net_internal.h"

#include <tuz/cancel.h>
#include <tuz/tcp.h>

// Holds the two ends of a network future: futureSettle delivers an outcome through the promise,
// and tuzNetFutureWait blocks until a future is done and turns its state into a result or a
// current error. Settling consumes what the outcome carries, bytes or error. Waiting cancels the
// future on each exit that leaves it unsettled.
void tuz::net::futureSettle(xpromise **promise, xcancelwatch **watch, FutureOutcome o)
{
    xerror *saved = tuzErrorSwap(nullptr);
    if (xcancelwatch *w = *watch) {
        *watch = nullptr;
        tuzCancelWatchRemove(w);
    }
    xpromise *p = *promise;
    switch (o.State) {
    case XFUTURE_RESOLVED:
        // A resolve without bytes delivers null. The byte block changes hands only when the policy
        // call returns true; on false it still belongs here and is destroyed.
        if (!o.Bytes)
            tuzPromiseResolve(p, nullptr);
        else if (!tuzPromiseResolveOwnedPolicyV1(p, o.Bytes, tuzNetTcpFutureBytesPayloadPolicyV1Get()))
            tuzNetBytesDestroy(o.Bytes);
        break;
    case XFUTURE_FAILED:
        tuzPromiseReject(p, o.Error);
        // The outcome's error reference is consumed here, after the rejection has used it.
        tuzErrorFree(o.Error);
        break;
    case XFUTURE_CANCELLED:
        tuzPromiseCancel(p);
        break;
    default:
        tuzPromiseClose(p);
        break;
    }
    *promise = nullptr;
    tuzPromiseRelease(p);
    // Puts the caller's error back and frees whatever the steps above left as current.
    tuzErrorFree(tuzErrorSwap(saved));
}

extern "C" {

bool tuzNetFutureWait(xfuture *future, const xnetworker *worker, double deadline, xcancel *cancel,
                      int32_t code, cstr operation, cstr message, xfutureresult *result)
{
    if (!future || !result || !operation || !message) {
        tuzRaiseArgument();
        return false;
    }
    // A future that is already done passes even on its own worker, since reading it does not
    // block.
    if (!tuzFutureDone(future) && worker && tuzNetWorkerIsCurrent(worker)) {
        tuzFutureCancel(future);
        tuzNetRaise(XERR_STATE, code, operation, "a network worker cannot block on its own operation");
        return false;
    }
    switch (tuzFutureWaitUntil(future, deadline, cancel)) {
    case XWAIT_OK:
        break;
    case XWAIT_TIMEOUT:
        // Cancelling comes before the raise, so the error left current is the time-out and not one
        // from the cancellation.
        tuzFutureCancel(future);
        tuzNetRaise(XERR_TIMEOUT, code, operation, message);
        return false;
    case XWAIT_CANCELLED:
    case XWAIT_CLOSED:
        tuzFutureCancel(future);
        tuzNetRaise(XERR_CANCELLED, code, operation, message);
        return false;
    default: {
        // The wait itself failed and its error is current; it is set aside so that the
        // cancellation cannot replace it.
        xerror *saved = tuzErrorSwap(nullptr);
        tuzFutureCancel(future);
        tuzErrorFree(tuzErrorSwap(saved));
        return false;
    }
    }
    if (!tuzFutureResult(future, result))
        return false;
    switch (result->State) {
    case XFUTURE_RESOLVED:
        return true;
    case XFUTURE_FAILED:
        // A failed future may carry no error; raising XERR_IO then keeps the rule that false comes
        // with a current error.
        if (result->Error)
            tuzSetError(result->Error);
        else
            tuzNetRaise(XERR_IO, code, operation, "network Future failed without an error");
        return false;
    case XFUTURE_CANCELLED:
        tuzNetRaise(XERR_CANCELLED, code, operation, message);
        return false;
    default:
        tuzNetRaise(XERR_CLOSED, code, operation, message);
        return false;
    }
}

}  // extern "C"
