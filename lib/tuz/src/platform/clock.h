/* Clocks and sleeping of the platform layer: the wall clock, the monotonic
 * counter and a sleep that survives signals. The time module builds tuzNow,
 * tuzTimer and tuzSleepNative on these. */
#ifndef TUZ_PLATFORM_CLOCK_H
#define TUZ_PLATFORM_CLOCK_H

#include <cstdint>

#include "platform/syserr.h"

/* Wall clock as Unix seconds and nanoseconds (nanoseconds in [0, 1e9)). */
void tuzPlatformWallClock(int64_t *seconds, int32_t *nanoseconds);
/* Monotonic clock; false (with *err) when it cannot be read. */
bool tuzPlatformMonotonic(int64_t *seconds, int32_t *nanoseconds, tuzsyserr *err);
/* Sleeps ms milliseconds against the monotonic clock; 0 yields the time slice. */
void tuzPlatformSleepMs(uint32_t ms);

#endif
