/* Absolute-deadline waits of the sync objects, for the runtime modules that
 * already hold a deadline (futures, channels, task pools, the event waiter),
 * and the liveness and waiter count of an event. */
#ifndef TUZ_SYNC_INTERNAL_H
#define TUZ_SYNC_INTERNAL_H

#include <tuz/sync.h>

TUZ_BEGIN_DECLS

xwaitresult tuzCondWaitUntil(xcond *cond, xmutex *mutex, double deadline);
xwaitresult tuzSemWaitUntil(xsem *sem, double deadline);
xwaitresult tuzEventWaitUntil(xevent *event, double deadline);

/* True when the storage holds an initialised event; raises nothing. */
bool tuzEventLive(const xevent *event);

/* Threads inside a wait on the event right now; 0 for an invalid event.
 * Lets a test reach "every waiter is waiting" without guessing. */
uint32_t tuzEventWaiters(xevent *event);

TUZ_END_DECLS

#endif
