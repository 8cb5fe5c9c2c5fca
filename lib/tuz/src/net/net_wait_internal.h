/* Internal half of the network futures: the blocking wait every blocking
 * network call shares (stream waits and receives, accepts, UDP waits, the
 * blocking dial). It refuses to block on the worker that would have to
 * settle the future, so a misplaced call fails at once instead of hanging. */
#ifndef TUZ_NET_WAIT_INTERNAL_H
#define TUZ_NET_WAIT_INTERNAL_H

#include <tuz/future.h>
#include <tuz/net.h>

TUZ_BEGIN_DECLS

/* Waits for future until deadline (tuzTimer seconds, +infinity for none) or
 * cancel (may be NULL). True when it resolved: result then borrows the value
 * from the future. Otherwise false with a current error: the future's own
 * error when it failed, else a "tuz.net" error with code, operation and
 * message (TIMEOUT, CANCELLED or CLOSED); every unsettled exit cancels the
 * future first. worker (may be NULL) is the worker that settles it; calling
 * from that worker fails with STATE. */
bool tuzNetFutureWait(xfuture *future, const xnetworker *worker, double deadline, xcancel *cancel,
                      int32_t code, cstr operation, cstr message, xfutureresult *result);

TUZ_END_DECLS

#endif
