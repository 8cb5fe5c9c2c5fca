/* Schedule definitions: the record's defaults and bounds, and the
 * recurrence that finds the next occurrence in UTC, a fixed offset or the
 * system's local time. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/time.h>

namespace tarn {

namespace {

constexpr uint32_t kMaxInterval = 1000000;
constexpr int32_t kMaxOffsetSeconds = 86399;
constexpr uint32_t kMaxGraceSeconds = 31622400;
constexpr uint32_t kMaxCatchUp = 64;
constexpr uint32_t kMaxConcurrentRuns = 16;
constexpr size_t kMaxScheduleId = 128;
constexpr int64_t kMinuteUs = 60ll * 1000 * 1000;
constexpr int64_t kHourUs = 60 * kMinuteUs;
// Periods a calendar search tries before it gives up. One is not enough: the first may lie at or
// before the requested instant, and a date can drop out because the clocks jumped over its wall
// time.
constexpr int kCandidatePeriods = 8;

// Tells a missing string from an empty one: null passes when the field is optional, while "" has
// length 0 and passes when min is 0. An optional field with min 1 may thus be null but not empty.
bool lengthWithin(const char *text, size_t min, size_t max, bool optional)
{
    if (!text)
        return optional;
    size_t length = strlen(text);
    return length >= min && length <= max;
}

// Rounds toward minus infinity where C++ division truncates toward zero: floorDiv(-3, 7) is 0 - 1
// = -1. Instants before the epoch therefore fall in the right day, and days before the start in
// the right week.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

/* Calendar fields of an instant in the schedule's zone. */
bool splitInZone(const tarn_schedule_config &c, int64_t us, xdatetime *out)
{
    xtime t;
    if (!tuzTimeFromUnixMs(us / 1000, &t))
        return false;
    switch (c.eTimezone) {
    case TARN_SCHEDULE_TIMEZONE_SYSTEM_LOCAL:
        return tuzTimeLocal(t, out);
    case TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET:
        return tuzTimeSplitAt(t, c.iUtcOffsetSeconds, out);
    default:
        return tuzTimeSplitAt(t, 0, out);
    }
}

// kSkipped lets the search go on to the next date, while kUnformed ends it.
enum class Candidate { kFound, kSkipped, kUnformed };

/* The start's wall-clock time on day number day (days since the Unix epoch
 * at midnight UTC), as Unix microseconds. */
Candidate candidateAt(const tarn_schedule_config &c, const xdatetime &start, int64_t day, int64_t *out)
{
    int64_t dayMs;
    xtime date;
    xdatetime fields;
    if (__builtin_mul_overflow(day, TUZ_TIME_DAY, &dayMs) || !tuzTimeFromUnixMs(dayMs, &date) ||
        !tuzTimeSplitAt(date, 0, &fields))
        return Candidate::kUnformed;
    // The date comes from day and the time of day from the start. A daily 09:00 in local time so
    // stays at 09:00 across a clock change, which adding 24 hours would not give.
    fields.Hour = start.Hour;
    fields.Minute = start.Minute;
    fields.Second = start.Second;
    fields.Millisecond = start.Millisecond;
    fields.Offset = 0;
    xtime wall;
    if (c.eTimezone == TARN_SCHEDULE_TIMEZONE_SYSTEM_LOCAL) {
        // When clocks go back, a wall time can occur twice; the fold policy picks which of the two
        // instants counts.
        xtimefold fold = c.eFoldPolicy == TARN_SCHEDULE_FOLD_LATER ? XTIME_FOLD_LATER : XTIME_FOLD_EARLIER;
        if (!tuzTimeFromLocal(&fields, fold, &wall)) {
            // The code has to be read before the error is cleared. A gap is a wall time the clocks
            // jumped over, and that date is skipped rather than moved to another hour.
            bool gap = tuzErrorCode(tuzGetError()) == XTIME_ERROR_LOCAL_GAP;
            tuzClearError();
            return gap ? Candidate::kSkipped : Candidate::kUnformed;
        }
    } else {
        if (!tuzTimeMake(&fields, &wall)) {
            tuzClearError();
            return Candidate::kUnformed;
        }
        // The fields were converted as if they were UTC, so the offset is taken off again: 09:00
        // at an offset of +7200 seconds becomes 07:00 UTC.
        if (c.eTimezone == TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET)
            wall -= int64_t(c.iUtcOffsetSeconds) * 1000;
    }
    int64_t ms, us;
    // Calendar fields stop at milliseconds, so the start's remaining microseconds are added back.
    // A start that ends in 123456 keeps its last 456.
    if (!tuzTimeToUnixMs(wall, &ms) || __builtin_mul_overflow(ms, 1000, &us) ||
        __builtin_add_overflow(us, c.iStartAtUs % 1000, out)) {
        tuzClearError();
        return Candidate::kUnformed;
    }
    return Candidate::kFound;
}

/* Day number of the calendar date of split fields. */
bool dayNumber(const xdatetime &fields, int64_t *day)
{
    // Reads the calendar date as midnight UTC. The difference of two day numbers then counts dates
    // and is not disturbed by local days of 23 or 25 hours.
    xtime date;
    int64_t ms;
    if (!tuzDate(fields.Year, fields.Month, fields.Day, &date) || !tuzTimeToUnixMs(date, &ms)) {
        tuzClearError();
        return false;
    }
    *day = floorDiv(ms, TUZ_TIME_DAY);
    return true;
}

// Steps along the fixed grid start + k * step and needs no calendar, so time zone and clock
// changes play no part. Returns 1 when an occurrence exists and 0 when none is left.
int stepOccurrence(const tarn_schedule_config &c, int64_t after, int64_t *next)
{
    int64_t step = int64_t(c.uInterval ? c.uInterval : 1) *
                   (c.eFrequency == TARN_SCHEDULE_MINUTELY ? kMinuteUs : kHourUs);
    if (after < c.iStartAtUs) {
        *next = c.iStartAtUs;
        return 1;
    }
    // The + 1 makes the result strictly later than after. With a step of 5 minutes, an after 10
    // minutes past the start gives k = 10 / 5 + 1 = 3, the occurrence at 15 minutes; 12 minutes
    // past gives the same.
    int64_t k = (after - c.iStartAtUs) / step + 1;
    int64_t offset;
    // An occurrence that int64_t cannot hold counts as exhausted, not as a failure.
    if (__builtin_mul_overflow(k, step, &offset) || __builtin_add_overflow(c.iStartAtUs, offset, next))
        return 0;
    return 1;
}

/* 1 with *next, 0 exhausted, -1 when the calendar cannot answer. */
int calendarOccurrence(const tarn_schedule_config &c, int64_t after, int64_t *next)
{
    xdatetime start, at;
    int64_t startDay, afterDay;
    // A negative after is looked up as the epoch to get a date; the comparison in tryDay still
    // uses the value as passed.
    if (!splitInZone(c, c.iStartAtUs, &start) || !splitInZone(c, after < 0 ? 0 : after, &at) ||
        !dayNumber(start, &startDay) || !dayNumber(at, &afterDay)) {
        tuzClearError();
        return -1;
    }
    int64_t interval = c.uInterval ? c.uInterval : 1;
    int64_t days = afterDay - startDay;
    /* Each try answers found, skipped (no such wall time) or ends the search. */
    auto tryDay = [&](int64_t offset, int *verdict) {
        int64_t day, candidate;
        if (__builtin_add_overflow(startDay, offset, &day)) {
            *verdict = 0;
            return true;
        }
        Candidate result = candidateAt(c, start, day, &candidate);
        if (result == Candidate::kUnformed) {
            *verdict = 0;
            return true;
        }
        // Both tests matter: weekdays early in the first week can precede the start, and the base
        // day's time may already have passed.
        if (result == Candidate::kFound && candidate >= c.iStartAtUs && candidate > after) {
            *next = candidate;
            *verdict = 1;
            return true;
        }
        return false;
    };
    int verdict = -1;
    if (c.eFrequency == TARN_SCHEDULE_DAILY) {
        // Jumps to the last period on or before after's date instead of walking from the start.
        // With an interval of 3 and 7 days elapsed, 3 * (7 / 3) = 6, so offsets 6, 9, 12 and so on
        // are tried.
        int64_t base = interval * ((days > 0 ? days : 0) / interval);
        for (int i = 0; i < kCandidatePeriods; i++)
            if (tryDay(base + i * interval, &verdict))
                return verdict;
        return -1;
    }
    // An empty mask means the start's own weekday.
    uint8_t mask = c.uWeekdayMask ? c.uWeekdayMask : uint8_t(1u << start.Weekday);
    // Weeks are counted from weekday 0 of the start's week, not from the start day. For a start on
    // weekday 3 and days = 10, floorDiv(13, 7) = 1; an interval of 2 lowers that to week 0, and
    // the search tries weeks 0, 2, 4.
    int64_t origin = -int64_t(start.Weekday);
    int64_t weeks = floorDiv(days - origin, 7);
    weeks = weeks > 0 ? weeks - weeks % interval : 0;
    // Periods and weekdays both ascend, so the first candidate accepted is the earliest.
    for (int p = 0; p < kCandidatePeriods; p++)
        for (int weekday = 0; weekday < 7; weekday++) {
            if (!(mask & (1u << weekday)))
                continue;
            int64_t week = weeks + p * interval;
            if (tryDay(origin + week * 7 + weekday, &verdict))
                return verdict;
        }
    return -1;
}

}  // namespace

bool scheduleIdValid(const char *id)
{
    if (!lengthWithin(id, 1, kMaxScheduleId, false))
        return false;
    for (const char *p = id; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Zero is accepted for the interval, grace, catch-up and concurrency fields; entryBuild turns it
// into a default, and the recurrence code reads a zero interval as 1.
bool scheduleConfigValid(const tarn_schedule_config *config)
{
    if (!recordAccepted(config, sizeof *config))
        return false;
    const tarn_schedule_config &c = *config;
    if (!scheduleIdValid(c.sScheduleId) || !lengthWithin(c.sLabel, 1, 2048, false) ||
        !lengthWithin(c.sNotify, 0, 500, true) || !lengthWithin(c.sOwnerSession, 0, 4096, true) ||
        !lengthWithin(c.sAgentProfile, 1, 256, true) || !lengthWithin(c.sInput, 0, size_t(1) << 20, true))
        return false;
    // The casts to uint32_t let one comparison refuse negative enum values too, since -1 becomes
    // 4294967295. Weekdays use bits 0 to 6 of the mask, so bit 7 is refused.
    if (uint32_t(c.eFrequency) > TARN_SCHEDULE_WEEKLY || c.uInterval > kMaxInterval || c.iStartAtUs <= 0 ||
        (c.uWeekdayMask & 0x80) || uint32_t(c.eTimezone) > TARN_SCHEDULE_TIMEZONE_SYSTEM_LOCAL)
        return false;
    if (c.eTimezone == TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET
            ? c.iUtcOffsetSeconds < -kMaxOffsetSeconds || c.iUtcOffsetSeconds > kMaxOffsetSeconds
            : c.iUtcOffsetSeconds != 0)
        return false;
    return uint32_t(c.eFoldPolicy) <= TARN_SCHEDULE_FOLD_LATER &&
           uint32_t(c.eMisfirePolicy) <= TARN_SCHEDULE_MISFIRE_CATCH_UP &&
           c.uMisfireGraceSeconds <= kMaxGraceSeconds && c.uMaxCatchUp <= kMaxCatchUp &&
           uint32_t(c.eOverlapPolicy) <= TARN_SCHEDULE_OVERLAP_QUEUE_ONE &&
           c.uMaxConcurrentRuns <= kMaxConcurrentRuns;
}

// Expects a configuration that scheduleConfigValid accepted. The search is strict, so passing
// iStartAtUs - 1 lets the start itself be found. Returns 1 for found, 0 for exhausted and -1 when
// the calendar gives no answer.
int scheduleOccurrenceAfter(const tarn_schedule_config &config, int64_t after, int64_t *next)
{
    *next = 0;
    switch (config.eFrequency) {
    case TARN_SCHEDULE_ONCE:
        *next = after < config.iStartAtUs ? config.iStartAtUs : 0;
        return *next != 0;
    case TARN_SCHEDULE_MINUTELY:
    case TARN_SCHEDULE_HOURLY:
        return stepOccurrence(config, after, next);
    default:
        return calendarOccurrence(config, after, next);
    }
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// The result is not yet a valid definition: the id, label and start time are still empty and
// scheduleConfigValid requires them.
void tarnScheduleConfigInit(tarn_schedule_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
    pConfig->eFrequency = TARN_SCHEDULE_ONCE;
    pConfig->uInterval = 1;
    pConfig->eMisfirePolicy = TARN_SCHEDULE_MISFIRE_RUN_ONCE;
    pConfig->uMisfireGraceSeconds = 60;
    pConfig->uMaxCatchUp = 1;
    pConfig->eOverlapPolicy = TARN_SCHEDULE_OVERLAP_QUEUE_ONE;
    pConfig->uMaxConcurrentRuns = 1;
    pConfig->bEnabled = true;
}

void tarnScheduleInfoInit(tarn_schedule_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
    tarnScheduleConfigInit(&pInfo->tConfig);
}

void tarnScheduleClaimInit(tarn_schedule_claim *pClaim)
{
    if (!pClaim)
        return;
    memset(pClaim, 0, sizeof *pClaim);
    pClaim->uSize = sizeof *pClaim;
    pClaim->uAbiVersion = TARN_ABI_VERSION;
}

// Needs no runtime. True with *pHasOccurrence false means the schedule has run out, while false
// means a bad request or a failed calendar conversion. The smallest iAfterUs accepted is -1.
bool tarnScheduleNextOccurrence(const tarn_schedule_config *pConfig, int64_t iAfterUs, int64_t *pNextUs,
                                bool *pHasOccurrence, tarn_error *pError)
{
    tarnErrorInit(pError);
    // The outputs are reset before validation, so a refused request still leaves defined values in
    // those that were passed.
    if (pNextUs)
        *pNextUs = 0;
    if (pHasOccurrence)
        *pHasOccurrence = false;
    if (!scheduleConfigValid(pConfig) || iAfterUs < -1 || !pNextUs || !pHasOccurrence) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid schedule recurrence request");
        return false;
    }
    int64_t next;
    int found = scheduleOccurrenceAfter(*pConfig, iAfterUs, &next);
    if (found < 0) {
        tarnErrorSet(pError, TARN_ERROR_TOOL, "schedule calendar conversion failed");
        return false;
    }
    *pNextUs = found ? next : 0;
    *pHasOccurrence = found > 0;
    return true;
}

}  // extern "C"
