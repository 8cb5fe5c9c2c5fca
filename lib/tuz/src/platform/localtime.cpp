/* localtime_r over the whole range the time-zone database supports; callers
 * serialise through the environment lock because tzset reads TZ. */
#include "platform/localtime.h"

#include <cerrno>
#include <time.h>

void tuzPlatformTzRefresh() { tzset(); }

tuzsyserr tuzPlatformLocalSplit(int64_t unixSeconds, tuzplatformlocal *out)
{
    time_t t = (time_t)unixSeconds;
    struct tm tm;
    errno = 0;
    if (!localtime_r(&t, &tm))
        return tuzSysErrOf(errno ? errno : EOVERFLOW, TUZ_SYSERR_FILE);
    out->Year = (int64_t)tm.tm_year + 1900;
    out->Month = tm.tm_mon + 1;
    out->Day = tm.tm_mday;
    out->Hour = tm.tm_hour;
    out->Minute = tm.tm_min;
    out->Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    out->Offset = tm.tm_gmtoff;
    return {};
}
