/* Absolute-deadline waits of the sync objects, for the runtime modules that
 * already hold a deadline (futures, channels, task pools). */
#ifndef TUZ_SYNC_INTERNAL_H
#define TUZ_SYNC_INTERNAL_H

#include <tuz/sync.h>

TUZ_BEGIN_DECLS

xwaitresult tuzCondWaitUntil(xcond *cond, xmutex *mutex, double deadline);
xwaitresult tuzSemWaitUntil(xsem *sem, double deadline);
xwaitresult tuzEventWaitUntil(xevent *event, double deadline);

TUZ_END_DECLS

#endif
