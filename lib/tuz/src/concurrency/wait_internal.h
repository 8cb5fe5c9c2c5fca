/* The platform wait loop shared by semaphores, events and thread waits: the
 * condition is checked before the deadline, so a signalled object wins over
 * an elapsed deadline, and early or sliced platform time-outs loop until the
 * absolute deadline has really passed. */
#ifndef TUZ_WAIT_INTERNAL_H
#define TUZ_WAIT_INTERNAL_H

#include <tuz/wait.h>

#include "platform/locks.h"

/* Caller holds lock. ready() is evaluated under it; *err receives the
 * failure of a platform wait (the caller raises it after unlocking). */
template <class Ready>
xwaitresult tuzWaitLocked(tuzplatformmutex *lock, tuzplatformcond *cond, double deadline, Ready ready, tuzsyserr *err)
{
    for (;;) {
        if (ready())
            return XWAIT_OK;
        int64_t remaining = __tuzWaitRemaining(deadline);
        if (remaining < -1)
            return XWAIT_ERROR;
        if (remaining == 0)
            return XWAIT_TIMEOUT;
        if (tuzPlatformCondWait(cond, lock, __tuzWaitNativeMs(remaining), err) == TUZ_PLATFORM_FAILED)
            return XWAIT_ERROR;
    }
}

#endif
