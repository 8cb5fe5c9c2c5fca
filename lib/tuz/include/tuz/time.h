/* Clocks and calendar time: the wall clock tuzNow (xtime, UTC milliseconds
 * since 0001-01-01 in the proleptic Gregorian calendar), the monotonic timer
 * tuzTimer behind every deadline, sleeping, calendar arithmetic and local
 * time. Text forms of times build on this header. */
#ifndef TUZ_TIME_H
#define TUZ_TIME_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TIME
#define TUZ_FEATURE_TIME 1
#endif
#ifndef TUZ_FEATURE_TIME_LOCAL
#define TUZ_FEATURE_TIME_LOCAL 1
#endif
#ifndef TUZ_FEATURE_TIME_TEXT
#define TUZ_FEATURE_TIME_TEXT 1
#endif
#endif

#if (defined(TUZ_FEATURE_TIME_LOCAL) || defined(TUZ_FEATURE_TIME_TEXT)) && !defined(TUZ_FEATURE_TIME)
#error "TUZ local time and time text features require TUZ_FEATURE_TIME"
#endif

TUZ_BEGIN_DECLS

xtime tuzNow(void);
double tuzTimer(void);
void tuzSleep(int64_t milliseconds);

#ifdef TUZ_FEATURE_TIME

#define TUZ_TIME_MILLISECOND ((int64_t)1)
#define TUZ_TIME_SECOND ((int64_t)1000)
#define TUZ_TIME_MINUTE ((int64_t)60000)
#define TUZ_TIME_HOUR ((int64_t)3600000)
#define TUZ_TIME_DAY ((int64_t)86400000)
#define TUZ_TIME_WEEK ((int64_t)604800000)
#define TUZ_TIME_UNIX_EPOCH ((int64_t)62135596800000LL)

typedef enum xtimeweekday {
    XTIME_SUNDAY = 0,
    XTIME_MONDAY = 1,
    XTIME_TUESDAY = 2,
    XTIME_WEDNESDAY = 3,
    XTIME_THURSDAY = 4,
    XTIME_FRIDAY = 5,
    XTIME_SATURDAY = 6
} xtimeweekday;

typedef enum xtimeunit {
    XTIME_UNIT_MILLISECOND = 0,
    XTIME_UNIT_SECOND = 1,
    XTIME_UNIT_MINUTE = 2,
    XTIME_UNIT_HOUR = 3,
    XTIME_UNIT_DAY = 4,
    XTIME_UNIT_WEEK = 5,
    XTIME_UNIT_MONTH = 6,
    XTIME_UNIT_QUARTER = 7,
    XTIME_UNIT_YEAR = 8
} xtimeunit;

typedef enum xtimefold {
    XTIME_FOLD_REJECT = 0,
    XTIME_FOLD_EARLIER = 1,
    XTIME_FOLD_LATER = 2
} xtimefold;

typedef enum xtimeerror {
    XTIME_ERROR_RANGE = 1,
    XTIME_ERROR_OVERFLOW = 2,
    XTIME_ERROR_FORMAT = 3,
    XTIME_ERROR_PARSE = 4,
    XTIME_ERROR_LOCAL_GAP = 5,
    XTIME_ERROR_LOCAL_FOLD = 6,
    XTIME_ERROR_LOCAL_UNSUPPORTED = 7
} xtimeerror;

/* Broken-down date-time. Year is never 0 (-1 is 1 BC); Offset is seconds east
 * of UTC. Weekday, YearDay and IsDST are outputs only (IsDST is always -1). */
typedef struct xdatetime {
    int64_t Year;
    int Month;
    int Day;
    int Hour;
    int Minute;
    int Second;
    int Millisecond;
    int Offset;
    int Weekday;
    int YearDay;
    int IsDST;
} xdatetime;

bool tuzIsLeapYear(int64_t year);
int tuzDaysInMonth(int64_t year, int month);
int tuzDaysInYear(int64_t year);

bool tuzTimeMake(const xdatetime *value, xtime *out);
bool tuzDateTime(int64_t year, int month, int day, int hour, int minute, int second,
                 int millisecond, xtime *out);
bool tuzDate(int64_t year, int month, int day, xtime *out);
bool tuzTimeSplitAt(xtime t, int offset, xdatetime *out);
bool tuzTimeSplit(xtime t, xdatetime *out);

int64_t tuzYear(xtime t);
int tuzMonth(xtime t);
int tuzDay(xtime t);
int tuzHour(xtime t);
int tuzMinute(xtime t);
int tuzSecond(xtime t);
int tuzMillisecond(xtime t);
int tuzWeekday(xtime t);
int tuzDayOfYear(xtime t);
int tuzQuarter(xtime t);
xtime tuzDatePart(xtime t);
int64_t tuzTimePart(xtime t);

bool tuzTimeNear(xtime a, xtime b, uint64_t tolerance);
bool tuzTimeSameDay(xtime a, xtime b);
bool tuzTimeSameMonth(xtime a, xtime b);
bool tuzTimeSameYear(xtime a, xtime b);
bool tuzTimeIn(xtime t, xtime start, xtime end);
bool tuzTimeOverlap(xtime start1, xtime end1, xtime start2, xtime end2);

bool tuzTimeAdd(xtime t, int64_t value, xtimeunit unit, xtime *out);
bool tuzDateDiff(xtime start, xtime end, xtimeunit unit, int64_t *out);
bool tuzMonthRange(xtime t, xtime *start, xtime *end);
bool tuzYearRange(xtime t, xtime *start, xtime *end);
bool tuzWeekRange(xtime t, int firstWeekday, xtime *start, xtime *end);
bool tuzISOWeek(xtime t, int64_t *weekYear, int *week, int *weekday);

bool tuzTimeFromUnix(int64_t seconds, xtime *out);
bool tuzTimeFromUnix32(int32_t seconds, xtime *out);
bool tuzTimeFromUnixMs(int64_t milliseconds, xtime *out);
int64_t tuzTimeUnix(xtime t);
bool tuzTimeToUnixMs(xtime t, int64_t *out);
bool tuzTimeToUnix32(xtime t, int32_t *out);

#endif /* TUZ_FEATURE_TIME */

#ifdef TUZ_FEATURE_TIME_LOCAL
bool tuzTimeLocal(xtime t, xdatetime *out);
bool tuzTimeFromLocal(const xdatetime *value, xtimefold fold, xtime *out);
#endif

#ifdef TUZ_FEATURE_TIME_TEXT
/* Writers return the full length of the text (without the NUL) whatever the
 * capacity, store what fits followed by a NUL, and measure only with a NULL
 * buffer of capacity 0: compare the result with the capacity. They return
 * TUZ_NPOS on failure. The allocating forms return a string to tuzFree.
 * Parsers read the complete text and leave the output unchanged on failure.
 *
 * Placeholders: %A %a %B %b weekday and month names, %d %e day, %F date,
 * %f millisecond, %H %I hour, %j day of year, %M minute, %m month, %P %p
 * meridiem, %q quarter, %R %T clock time, %S second, %w weekday digit, %Y %y
 * year, %z %:z UTC offset, %% a percent sign; %-d (d e H I M S m) writes no
 * padding. */
size_t tuzDateTimeWrite(char *buffer, size_t capacity, const xdatetime *value, xstrview format);
str tuzDateTimeFormat(const xdatetime *value, xstrview format);
size_t tuzTimeWrite(char *buffer, size_t capacity, xtime t, int offset, xstrview format);
str tuzTimeFormat(xtime t, int offset, xstrview format);
bool tuzDateTimeParse(xstrview text, xstrview format, xdatetime *out);
bool tuzTimeParse(xstrview text, xstrview format, xtime *out);

/* RFC 3339 with the offset in seconds east of UTC (whole minutes only). */
size_t tuzTimeWriteRFC3339(char *buffer, size_t capacity, xtime t, int offset);
str tuzTimeRFC3339(xtime t, int offset);
bool tuzTimeParseRFC3339(xstrview text, xtime *out);

/* HTTP-date: writes the 29-byte IMF-fixdate; reads IMF-fixdate, RFC 850 and
 * asctime. The try form sets no error. */
size_t tuzTimeWriteHTTPDate(char *buffer, size_t capacity, xtime t);
str tuzTimeHTTPDate(xtime t);
bool tuzTimeTryParseHTTPDate(xstrview text, xtime *out);
bool tuzTimeParseHTTPDate(xstrview text, xtime *out);

/* RFC 3339, HTTP-date or a common numeric shape, told apart by length and
 * separators; times without an offset are UTC. */
bool tuzTimeParseAny(xstrview text, xtime *out);
#endif

TUZ_END_DECLS

#endif
