/* Awaiting a future from a coroutine: the coroutine parks on a ticket of its
 * scheduler and a watch kept on its own stack signals the ticket when the
 * future settles, so the thread goes on running the scheduler's other
 * coroutines. The watch is hidden from the future's count of pending
 * watches: it belongs to the waiter, not to a consumer. */
#include <tuz/future.h>

#include "concurrency/coroutine_internal.h"
#include "concurrency/future_internal.h"
#include "core/error_internal.h"

namespace {

void signalPark(ptr data) { tuzCoParkSignal(static_cast<const xcopark *>(data)); }

/* The calling coroutine when it runs under a scheduler; else STATE. */
xcoro *scheduledCoroutine()
{
    xcoro *co = tuzCoCurrent();
    if (!co || !tuzCoSchedCurrent()) {
        tuzRaiseState();
        return nullptr;
    }
    return co;
}

xwaitresult awaitParked(xfuture *future, xcoro *co, double deadline)
{
    if (tuzFutureDone(future))
        return XWAIT_OK;
    xcopark ticket;
    if (!tuzCoParkBegin(co, &ticket))
        return XWAIT_ERROR;
    xfuturewatch watch;
    if (!tuzFutureWatchInit(&watch, signalPark, nullptr, &ticket)) {
        tuzCoParkEnd(&ticket);
        return XWAIT_ERROR;
    }
    reinterpret_cast<WatchRec *>(&watch)->hidden = 1;
    xwaitresult result = XWAIT_OK;
    switch (tuzFutureWatchAdd(future, &watch)) {
    case XFUTURE_WATCH_READY:
        break;
    case XFUTURE_WATCH_PENDING:
        // A wake that is not the watch's (tuzCoWake) parks again.
        while (!tuzFutureDone(future)) {
            result = tuzCoParkWait(&ticket, deadline);
            if (result != XWAIT_OK)
                break;
        }
        tuzFutureWatchRemove(future, &watch); // joins a notification under way
        break;
    default:
        result = XWAIT_ERROR;
        break;
    }
    tuzCoParkEnd(&ticket);
    return tuzFutureDone(future) ? XWAIT_OK : result;
}

}  // namespace

extern "C" {

xwaitresult tuzFutureAwaitUntil(xfuture *future, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    if (!tuzFutureRef(future))
        return XWAIT_ERROR;
    xwaitresult result = XWAIT_ERROR;
    if (xcoro *co = scheduledCoroutine())
        result = awaitParked(future, co, deadline);
    tuzFutureRelease(future);
    return result;
}

xwaitresult tuzFutureAwait(xfuture *future) { return tuzFutureAwaitUntil(future, __tuzWaitInfinity()); }

xwaitresult tuzFutureAwaitFor(xfuture *future, int64_t milliseconds)
{
    return tuzFutureAwaitUntil(future, __tuzWaitAfter(milliseconds));
}

}  // extern "C"
