/* Linux clocks: CLOCK_REALTIME for the calendar, CLOCK_MONOTONIC for every
 * deadline, and an absolute-deadline sleep so that signal interruptions
 * neither shorten nor stretch a sleep. */
#include "platform/clock.h"
#include "platform/monotonic.h"

#include <cerrno>
#include <sched.h>
#include <time.h>

void tuzPlatformWallClock(int64_t *seconds, int32_t *nanoseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = (int32_t)ts.tv_nsec;
}

bool tuzPlatformMonotonic(int64_t *seconds, int32_t *nanoseconds, tuzsyserr *err)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *err = tuzSysErrOf(errno, TUZ_SYSERR_FILE);
        return false;
    }
    *seconds = ts.tv_sec;
    *nanoseconds = (int32_t)ts.tv_nsec;
    return true;
}

void tuzPlatformSleepMs(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec until = tuzPlatformMonotonicAfter(ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
