/* Clocks and proleptic Gregorian arithmetic on xtime (UTC milliseconds from
 * 0001-01-01). Civil dates go through day numbers with 400-year eras whose
 * years begin on 1 March; every step that could leave int64 is checked and
 * reported as the "tuz.time" overflow error instead of wrapping. */
#include <tuz/time.h>

#include "core/error_internal.h"
#include "platform/clock.h"
#include "platform/envlock.h"
#include "platform/localtime.h"
#include "platform/syserr.h"
#include "time/time_internal.h"

namespace {

constexpr int64_t kDay = TUZ_TIME_DAY;
constexpr int64_t kUnixEpochSeconds = 62135596800LL;
constexpr int64_t kUnixEpochMs = TUZ_TIME_UNIX_EPOCH;
constexpr cstr kDomain = "tuz.time";
constexpr cstr kOverflowMessage = "time value is outside the representable range";
constexpr cstr kOffsetMessage = "UTC offset is outside the supported range";
constexpr cstr kComponentMessage = "date or time component is outside its valid range";
constexpr int kMaxOffset = 86399;

enum MakeResult { MAKE_OK = 0, MAKE_BAD_OFFSET = 1, MAKE_BAD_COMPONENT = 2, MAKE_OVERFLOW = 3 };

void raiseOverflow(cstr operation) { tuzTimeRaise(XERR_RANGE, XTIME_ERROR_OVERFLOW, operation, kOverflowMessage); }

/* A system failure whose kind the operation fixes rather than the code. */
void raiseSystem(xerrkind kind, int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseErrorData(kind, kDomain, code, (int32_t)err.Code, operation, message, err.Data);
}

constexpr int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr int64_t floorMod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

constexpr int64_t astronomical(int64_t year) { return year < 0 ? year + 1 : year; }
constexpr int64_t civilYear(int64_t a) { return a <= 0 ? a - 1 : a; }

bool isLeapAstronomical(int64_t a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }

int daysIn(int64_t year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapAstronomical(astronomical(year)))
        return 29;
    return kDays[month - 1];
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

Civil civilFromDays(int64_t dayNumber)
{
    int64_t z = dayNumber + 306;
    int64_t era = floorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9);
    int64_t a = era * 400 + yoe + (month <= 2 ? 1 : 0);
    return {civilYear(a), month, day};
}

bool daysFromCivil(int64_t year, int month, int day, int64_t *out)
{
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month))
        return false;
    int64_t y = astronomical(year);
    if (month < 3 && __builtin_sub_overflow(y, 1, &y))
        return false;
    int64_t era = floorDiv(y, 400);
    int64_t base;
    if (__builtin_mul_overflow(era, (int64_t)146097, &base))
        return false;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t rest = yoe * 365 + yoe / 4 - yoe / 100 + doy - 306;
    return !__builtin_add_overflow(base, rest, out);
}

struct Split {
    int64_t day;
    int64_t ms;
};

Split floorSplit(xtime t)
{
    int64_t day = floorDiv(t, kDay);
    return {day, floorMod(t, kDay)};
}

int weekdayOf(int64_t day) { return (int)floorMod(day + 1, 7); }

/* The civil date of one day number and its year's first day; splits come
 * in runs on the same day, so each thread keeps the last it worked out. */
struct DayDate {
    int64_t Day = INT64_MIN;
    Civil Date;
    int64_t YearStart;
};

thread_local DayDate tLastDay;

/* Splits at an offset already validated; false only when the year start of an
 * extreme date cannot be numbered. */
bool splitAt(xtime t, int offset, xdatetime *out)
{
    Split s = floorSplit(t);
    int64_t shifted = (int64_t)offset * 1000 + s.ms;
    int64_t carry = floorDiv(shifted, kDay);
    int64_t localDay = s.day + carry;
    int64_t localMs = shifted - carry * kDay;
    DayDate &last = tLastDay;
    if (last.Day != localDay) {
        Civil date = civilFromDays(localDay);
        int64_t yearStart;
        if (!daysFromCivil(date.year, 1, 1, &yearStart))
            return false;
        last = DayDate{localDay, date, yearStart};
    }
    const Civil c = last.Date;
    const int64_t yearStart = last.YearStart;
    out->Year = c.year;
    out->Month = c.month;
    out->Day = c.day;
    out->Hour = (int)(localMs / 3600000);
    out->Minute = (int)((localMs / 1000 % 3600) / 60);
    out->Second = (int)(localMs / 1000 % 60);
    out->Millisecond = (int)(localMs % 1000);
    out->Offset = offset;
    out->Weekday = weekdayOf(localDay);
    out->YearDay = (int)(localDay - yearStart + 1);
    out->IsDST = -1;
    return true;
}

xdatetime utc(xtime t)
{
    xdatetime d{};
    splitAt(t, 0, &d);
    return d;
}

constexpr int64_t kUnitMs[6] = {1, 1000, 60000, 3600000, 86400000, 604800000};

bool knownUnit(const xtimeunit &unit)
{
    int32_t raw = tuzEnumRaw(unit);
    return raw >= 0 && raw <= XTIME_UNIT_YEAR;
}
bool fixedUnit(xtimeunit unit) { return (int)unit <= XTIME_UNIT_WEEK; }
int64_t monthsPerUnit(xtimeunit unit)
{
    return unit == XTIME_UNIT_MONTH ? 1 : unit == XTIME_UNIT_QUARTER ? 3 : 12;
}

bool raiseMake(int result)
{
    switch (result) {
    case MAKE_BAD_OFFSET:
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "make", kOffsetMessage);
        return false;
    case MAKE_BAD_COMPONENT:
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "make", kComponentMessage);
        return false;
    case MAKE_OVERFLOW:
        raiseOverflow("make");
        return false;
    default:
        return true;
    }
}

bool addMonths(xtime t, int64_t months, xtime *out)
{
    xdatetime d = utc(t);
    int64_t total;
    if (__builtin_mul_overflow(astronomical(d.Year), (int64_t)12, &total) ||
        __builtin_add_overflow(total, (int64_t)(d.Month - 1), &total) ||
        __builtin_add_overflow(total, months, &total)) {
        raiseOverflow("add");
        return false;
    }
    xdatetime r = d;
    r.Year = civilYear(floorDiv(total, 12));
    r.Month = (int)floorMod(total, 12) + 1;
    int limit = daysIn(r.Year, r.Month);
    if (r.Day > limit)
        r.Day = limit;
    r.Offset = 0;
    xtime result;
    if (!raiseMake(tuzTimeMakeCore(&r, &result)))
        return false;
    *out = result;
    return true;
}

bool monthCount(xtime start, xtime end, int64_t *out)
{
    xdatetime a = utc(start), b = utc(end);
    int64_t years, months;
    if (__builtin_sub_overflow(astronomical(b.Year), astronomical(a.Year), &years) ||
        __builtin_mul_overflow(years, (int64_t)12, &months) ||
        __builtin_add_overflow(months, (int64_t)(b.Month - a.Month), &months))
        return false;
    *out = months;
    return true;
}

bool rangeOf(xtime t, xtimeunit unit, xtime *start, xtime *end)
{
    if (!start && !end) {
        tuzRaiseArgument();
        return false;
    }
    xdatetime d = utc(t);
    xtime first, next;
    if (!tuzDate(d.Year, unit == XTIME_UNIT_YEAR ? 1 : d.Month, 1, &first) ||
        !tuzTimeAdd(first, 1, unit, &next))
        return false;
    if (start)
        *start = first;
    if (end)
        *end = next;
    return true;
}

/* Local split of one instant; the caller holds the environment lock. A time
 * the zone cannot express fails with the arithmetic-overflow code (534). */
tuzsyserr localSplit(xtime t, xdatetime *out)
{
    int64_t seconds = floorDiv(t, 1000);
    int ms = (int)floorMod(t, 1000);
    tuzplatformlocal local;
    if (tuzsyserr err = tuzPlatformLocalSplit(seconds - kUnixEpochSeconds, &local); err.Code)
        return err;
    if (local.Offset < -kMaxOffset || local.Offset > kMaxOffset)
        return tuzSysErrCode(TUZ_SYSERR_ARITHMETIC_OVERFLOW);
    int64_t year = civilYear(local.Year);
    int64_t dayNumber, yearStart;
    if (!daysFromCivil(year, local.Month, local.Day, &dayNumber) || !daysFromCivil(year, 1, 1, &yearStart))
        return tuzSysErrCode(TUZ_SYSERR_ARITHMETIC_OVERFLOW);
    out->Year = year;
    out->Month = local.Month;
    out->Day = local.Day;
    out->Hour = local.Hour;
    out->Minute = local.Minute;
    out->Second = local.Second;
    out->Millisecond = ms;
    out->Offset = (int)local.Offset;
    out->Weekday = weekdayOf(dayNumber);
    out->YearDay = (int)(dayNumber - yearStart + 1);
    out->IsDST = -1;
    return {};
}

bool sameWallTime(const xdatetime &a, const xdatetime &b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
           a.Minute == b.Minute && a.Second == b.Second && a.Millisecond == b.Millisecond;
}

}  // namespace

extern "C" {

void tuzTimeRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

xtime tuzNow(void)
{
    int64_t seconds;
    int32_t nanoseconds;
    tuzPlatformWallClock(&seconds, &nanoseconds);
    return (seconds + kUnixEpochSeconds) * 1000 + nanoseconds / 1000000;
}

double tuzTimer(void)
{
    int64_t seconds;
    int32_t nanoseconds;
    tuzsyserr err;
    if (!tuzPlatformMonotonic(&seconds, &nanoseconds, &err)) {
        raiseSystem(XERR_IO, XTIME_ERROR_LOCAL_UNSUPPORTED, "timer", "monotonic timer is unavailable", err);
        return __builtin_nan("");
    }
    return (double)seconds + (double)nanoseconds / 1e9;
}

void tuzSleepNative(uint64_t milliseconds)
{
    while (milliseconds > 0xFFFFFFFEull) {
        tuzPlatformSleepMs(0xFFFFFFFEu);
        milliseconds -= 0xFFFFFFFEull;
    }
    tuzPlatformSleepMs((uint32_t)milliseconds);
}

void tuzSleep(int64_t milliseconds)
{
    if (milliseconds < 0) {
        tuzRaiseArgument();
        return;
    }
    tuzSleepNative((uint64_t)milliseconds);
}

bool tuzIsLeapYear(int64_t year)
{
    if (year == 0) {
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "leap-year", "the civil calendar has no year zero");
        return false;
    }
    return isLeapAstronomical(astronomical(year));
}

int tuzDaysInMonth(int64_t year, int month)
{
    if (year == 0 || month < 1 || month > 12) {
        tuzRaiseArgument();
        return 0;
    }
    return daysIn(year, month);
}

int tuzDaysInYear(int64_t year)
{
    if (year == 0) {
        tuzIsLeapYear(0);
        return 0;
    }
    return isLeapAstronomical(astronomical(year)) ? 366 : 365;
}

int tuzTimeMakeCore(const xdatetime *v, xtime *out)
{
    if (v->Year == 0)
        return MAKE_BAD_COMPONENT;
    if (v->Offset < -kMaxOffset || v->Offset > kMaxOffset)
        return MAKE_BAD_OFFSET;
    if (v->Month < 1 || v->Month > 12)
        return MAKE_BAD_COMPONENT;
    if (v->Day < 1 || v->Day > daysIn(v->Year, v->Month) || v->Hour < 0 || v->Hour > 23 || v->Minute < 0 ||
        v->Minute > 59 || v->Second < 0 || v->Second > 59 || v->Millisecond < 0 || v->Millisecond > 999)
        return MAKE_BAD_COMPONENT;
    int64_t days;
    if (!daysFromCivil(v->Year, v->Month, v->Day, &days))
        return MAKE_OVERFLOW;
    int64_t msOfDay = (int64_t)v->Hour * 3600000 + (int64_t)v->Minute * 60000 + (int64_t)v->Second * 1000 +
                      v->Millisecond - (int64_t)v->Offset * 1000;
    int64_t carry = floorDiv(msOfDay, kDay);
    if (__builtin_add_overflow(days, carry, &days))
        return MAKE_OVERFLOW;
    msOfDay -= carry * kDay;
    int64_t result;
    // A negative day is scaled one day closer to zero so the earliest
    // representable day does not overflow before its time of day is added.
    if (days < 0) {
        if (__builtin_mul_overflow(days + 1, kDay, &result) || __builtin_add_overflow(result, msOfDay - kDay, &result))
            return MAKE_OVERFLOW;
    } else if (__builtin_mul_overflow(days, kDay, &result) || __builtin_add_overflow(result, msOfDay, &result)) {
        return MAKE_OVERFLOW;
    }
    *out = result;
    return MAKE_OK;
}

bool tuzTimeMake(const xdatetime *value, xtime *out)
{
    if (!value || !out) {
        tuzRaiseArgument();
        return false;
    }
    xtime result;
    if (!raiseMake(tuzTimeMakeCore(value, &result)))
        return false;
    *out = result;
    return true;
}

bool tuzDateTime(int64_t year, int month, int day, int hour, int minute, int second, int millisecond, xtime *out)
{
    xdatetime d{year, month, day, hour, minute, second, millisecond, 0, 0, 0, -1};
    return tuzTimeMake(&d, out);
}

bool tuzDate(int64_t year, int month, int day, xtime *out) { return tuzDateTime(year, month, day, 0, 0, 0, 0, out); }

bool tuzTimeSplitAt(xtime t, int offset, xdatetime *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    if (offset < -kMaxOffset || offset > kMaxOffset) {
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "split", kOffsetMessage);
        return false;
    }
    xdatetime d;
    if (!splitAt(t, offset, &d)) {
        raiseOverflow("split");
        return false;
    }
    *out = d;
    return true;
}

bool tuzTimeSplit(xtime t, xdatetime *out) { return tuzTimeSplitAt(t, 0, out); }

int64_t tuzYear(xtime t) { return utc(t).Year; }
int tuzMonth(xtime t) { return utc(t).Month; }
int tuzDay(xtime t) { return utc(t).Day; }
int tuzHour(xtime t) { return (int)(floorSplit(t).ms / 3600000); }
int tuzMinute(xtime t) { return (int)(floorSplit(t).ms / 60000 % 60); }
int tuzSecond(xtime t) { return (int)(floorSplit(t).ms / 1000 % 60); }
int tuzMillisecond(xtime t) { return (int)(floorSplit(t).ms % 1000); }
int tuzWeekday(xtime t) { return weekdayOf(floorSplit(t).day); }
int tuzDayOfYear(xtime t) { return utc(t).YearDay; }
int tuzQuarter(xtime t) { return (utc(t).Month - 1) / 3 + 1; }

xtime tuzDatePart(xtime t)
{
    int64_t midnight;
    if (__builtin_mul_overflow(floorSplit(t).day, kDay, &midnight)) {
        raiseOverflow("date-part");
        return 0;
    }
    return midnight;
}

int64_t tuzTimePart(xtime t) { return floorSplit(t).ms; }

bool tuzTimeNear(xtime a, xtime b, uint64_t tolerance)
{
    uint64_t diff = a >= b ? (uint64_t)a - (uint64_t)b : (uint64_t)b - (uint64_t)a;
    return diff <= tolerance;
}

bool tuzTimeSameDay(xtime a, xtime b) { return floorSplit(a).day == floorSplit(b).day; }

bool tuzTimeSameMonth(xtime a, xtime b)
{
    xdatetime x = utc(a), y = utc(b);
    return x.Year == y.Year && x.Month == y.Month;
}

bool tuzTimeSameYear(xtime a, xtime b) { return utc(a).Year == utc(b).Year; }
bool tuzTimeIn(xtime t, xtime start, xtime end) { return start <= end && start <= t && t <= end; }

bool tuzTimeOverlap(xtime start1, xtime end1, xtime start2, xtime end2)
{
    return end1 >= start1 && end2 >= start2 && end2 >= start1 && end1 >= start2;
}

bool tuzTimeAdd(xtime t, int64_t value, xtimeunit unit, xtime *out)
{
    if (!out || !knownUnit(unit)) {
        tuzRaiseArgument();
        return false;
    }
    if (!fixedUnit(unit)) {
        int64_t months;
        if (__builtin_mul_overflow(value, monthsPerUnit(unit), &months)) {
            raiseOverflow("add");
            return false;
        }
        return addMonths(t, months, out);
    }
    uint64_t c = (uint64_t)kUnitMs[unit];
    bool fits = value >= 0 ? ((uint64_t)INT64_MAX - (uint64_t)t) / c >= (uint64_t)value
                           : ((uint64_t)t - (uint64_t)INT64_MIN) / c >= 0 - (uint64_t)value;
    if (!fits) {
        raiseOverflow("add");
        return false;
    }
    *out = (xtime)((uint64_t)t + (uint64_t)value * c);
    return true;
}

bool tuzDateDiff(xtime start, xtime end, xtimeunit unit, int64_t *out)
{
    if (!out || !knownUnit(unit)) {
        tuzRaiseArgument();
        return false;
    }
    if (fixedUnit(unit)) {
        uint64_t d = end >= start ? (uint64_t)end - (uint64_t)start : (uint64_t)start - (uint64_t)end;
        uint64_t q = d / (uint64_t)kUnitMs[unit];
        if (end >= start ? q > (uint64_t)INT64_MAX : q > (uint64_t)INT64_MAX + 1) {
            raiseOverflow("date-diff");
            return false;
        }
        *out = end >= start ? (int64_t)q : (int64_t)(0 - q);
        return true;
    }
    int64_t result;
    if (unit == XTIME_UNIT_YEAR) {
        if (__builtin_sub_overflow(astronomical(utc(end).Year), astronomical(utc(start).Year), &result)) {
            raiseOverflow("date-diff");
            return false;
        }
    } else {
        if (!monthCount(start, end, &result)) {
            raiseOverflow("date-diff");
            return false;
        }
        if (unit == XTIME_UNIT_QUARTER)
            result /= 3;
    }
    *out = result;
    return true;
}

bool tuzMonthRange(xtime t, xtime *start, xtime *end) { return rangeOf(t, XTIME_UNIT_MONTH, start, end); }
bool tuzYearRange(xtime t, xtime *start, xtime *end) { return rangeOf(t, XTIME_UNIT_YEAR, start, end); }

bool tuzWeekRange(xtime t, int firstWeekday, xtime *start, xtime *end)
{
    if ((!start && !end) || firstWeekday < 0 || firstWeekday > 6) {
        tuzRaiseArgument();
        return false;
    }
    int64_t day = floorSplit(t).day;
    int64_t back = (weekdayOf(day) - firstWeekday + 7) % 7;
    int64_t first;
    if (__builtin_mul_overflow(day - back, kDay, &first) || first > INT64_MAX - TUZ_TIME_WEEK) {
        raiseOverflow("week-range");
        return false;
    }
    if (start)
        *start = first;
    if (end)
        *end = first + TUZ_TIME_WEEK;
    return true;
}

bool tuzISOWeek(xtime t, int64_t *weekYear, int *week, int *weekday)
{
    if (!weekYear && !week && !weekday) {
        tuzRaiseArgument();
        return false;
    }
    int64_t day = floorSplit(t).day;
    int isoWeekday = (weekdayOf(day) + 6) % 7 + 1;
    int64_t year = civilFromDays(day + 4 - isoWeekday).year;
    int64_t jan4;
    if (!daysFromCivil(year, 1, 4, &jan4)) {
        raiseOverflow("iso-week");
        return false;
    }
    int64_t jan4Index = (floorMod(jan4 + 1, 7) + 6) % 7;
    if (weekYear)
        *weekYear = year;
    if (week)
        *week = (int)((day + jan4Index - jan4) / 7 + 1);
    if (weekday)
        *weekday = isoWeekday;
    return true;
}

bool tuzTimeFromUnix(int64_t seconds, xtime *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    __int128 ms = ((__int128)seconds + kUnixEpochSeconds) * 1000;
    if (ms > INT64_MAX || ms < INT64_MIN) {
        raiseOverflow("from-unix");
        return false;
    }
    *out = (xtime)ms;
    return true;
}

bool tuzTimeFromUnix32(int32_t seconds, xtime *out) { return tuzTimeFromUnix(seconds, out); }

bool tuzTimeFromUnixMs(int64_t milliseconds, xtime *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    if (milliseconds > INT64_MAX - kUnixEpochMs) {
        raiseOverflow("from-unix-ms");
        return false;
    }
    *out = milliseconds + kUnixEpochMs;
    return true;
}

int64_t tuzTimeUnix(xtime t) { return floorDiv(t, 1000) - kUnixEpochSeconds; }

bool tuzTimeToUnixMs(xtime t, int64_t *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    if (t < INT64_MIN + kUnixEpochMs) {
        raiseOverflow("to-unix-ms");
        return false;
    }
    *out = t - kUnixEpochMs;
    return true;
}

bool tuzTimeToUnix32(xtime t, int32_t *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    int64_t s = tuzTimeUnix(t);
    if (s < INT32_MIN || s > INT32_MAX) {
        raiseOverflow("to-unix32");
        return false;
    }
    *out = (int32_t)s;
    return true;
}

bool tuzTimeLocal(xtime t, xdatetime *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    xdatetime d;
    tuzsyserr err;
    {
        TuzEnvLockGuard lock;
        tuzPlatformTzRefresh();
        err = localSplit(t, &d);
    }
    if (err.Code) {
        raiseSystem(XERR_UNSUPPORTED, XTIME_ERROR_LOCAL_UNSUPPORTED, "local",
                    "time is outside the operating system timezone range", err);
        return false;
    }
    *out = d;
    return true;
}

bool tuzTimeFromLocal(const xdatetime *value, xtimefold fold, xtime *out)
{
    if (!value || !out || (uint32_t)tuzEnumRaw(fold) > XTIME_FOLD_LATER) {
        tuzRaiseArgument();
        return false;
    }
    xdatetime wanted = *value;
    wanted.Offset = 0;
    xtime naive;
    if (!raiseMake(tuzTimeMakeCore(&wanted, &naive)))
        return false;

    constexpr int64_t kReach = 259200000, kStep = 1800000;
    xtime low = naive < INT64_MIN + kReach ? INT64_MIN : naive - kReach;
    xtime high = naive > INT64_MAX - kReach ? INT64_MAX : naive + kReach;
    int seen[16];
    int seenCount = 0;
    bool found = false;
    xtime earliest = 0, latest = 0;
    {
        TuzEnvLockGuard lock;
        tuzPlatformTzRefresh();
        for (xtime probe = low;;) {
            xdatetime split;
            if (localSplit(probe, &split).Code == 0) {
                int offset = split.Offset;
                bool known = false;
                for (int i = 0; i < seenCount; ++i)
                    known = known || seen[i] == offset;
                if (!known) {
                    if (seenCount < 16)
                        seen[seenCount++] = offset;
                    xtime candidate;
                    xdatetime check;
                    if (!__builtin_sub_overflow(naive, (int64_t)offset * 1000, &candidate) &&
                        localSplit(candidate, &check).Code == 0 && sameWallTime(check, wanted)) {
                        earliest = !found || candidate < earliest ? candidate : earliest;
                        latest = !found || candidate > latest ? candidate : latest;
                        found = true;
                    }
                }
            }
            if (probe == high)
                break;
            probe = high - probe > kStep ? probe + kStep : high;
        }
    }
    if (!found) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_LOCAL_GAP, "from-local", "local wall time does not exist in the system timezone");
        return false;
    }
    if (earliest != latest && fold == XTIME_FOLD_REJECT) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_LOCAL_FOLD, "from-local", "local wall time is ambiguous in the system timezone");
        return false;
    }
    *out = fold == XTIME_FOLD_LATER ? latest : earliest;
    return true;
}

}  // extern "C"
