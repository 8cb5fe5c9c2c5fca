/* For the platform layer only: the absolute CLOCK_MONOTONIC time ms
 * milliseconds from now, the form timed sleeps and condition waits take. */
#ifndef TUZ_PLATFORM_MONOTONIC_H
#define TUZ_PLATFORM_MONOTONIC_H

#include <cstdint>
#include <time.h>

inline struct timespec tuzPlatformMonotonicAfter(uint32_t ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

#endif
