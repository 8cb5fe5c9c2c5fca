/* Local-time conversion through the system time-zone database. The caller
 * holds the environment lock and calls tuzPlatformTzRefresh once per operation so
 * that a changed TZ is honoured. */
#ifndef TUZ_PLATFORM_LOCALTIME_H
#define TUZ_PLATFORM_LOCALTIME_H

#include <cstdint>

#include "platform/syserr.h"

struct tuzplatformlocal {
    int64_t Year; /* astronomical year (0 = 1 BC) */
    int Month, Day, Hour, Minute, Second;
    int64_t Offset; /* seconds east of UTC */
};

void tuzPlatformTzRefresh();
/* Splits Unix seconds in the current zone; a time the zone database cannot
 * convert fails with 534 (EOVERFLOW). */
tuzsyserr tuzPlatformLocalSplit(int64_t unixSeconds, tuzplatformlocal *out);

#endif
