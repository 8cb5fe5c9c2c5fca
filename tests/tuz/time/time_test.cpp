// Clocks and calendar time: the calendar against Python's datetime over
// random instants of years 1..9999, local time against zoneinfo around the
// 2024 New York transitions, and the edge cases of the int64 range.
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "time/time_internal.h"
#include "tuz/expect_error.h"

namespace {

void expectOverflow(cstr operation) { expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_OVERFLOW, operation}); }

xtime at(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    xtime t = 0;
    EXPECT_TRUE(tuzDateTime(y, mo, d, h, mi, s, ms, &t));
    return t;
}

std::string runScript(const std::string &script, const std::string &args, const std::string &out)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/" + out;
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/" + script + " " + path + " " + args;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

TEST(Time, ClocksAdvance)
{
    xtime now = tuzNow();
    int64_t unix = (int64_t)::time(nullptr);
    EXPECT_LE(std::llabs(tuzTimeUnix(now) - unix), 2);
    double a = tuzTimer();
    tuzSleep(20);
    double b = tuzTimer();
    EXPECT_GE(b - a, 0.019);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzSleep(-1);
    expectArgument();
    tuzSleep(0);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Time, SplitEdges)
{
    xdatetime d;
    ASSERT_TRUE(tuzTimeSplit(0, &d));
    EXPECT_EQ(d.Year, 1);
    EXPECT_EQ(d.Month, 1);
    EXPECT_EQ(d.Day, 1);
    EXPECT_EQ(d.Weekday, XTIME_MONDAY);
    EXPECT_EQ(d.YearDay, 1);
    EXPECT_EQ(d.IsDST, -1);

    ASSERT_TRUE(tuzTimeSplit(-1, &d));
    EXPECT_EQ(d.Year, -1);
    EXPECT_EQ(d.Month, 12);
    EXPECT_EQ(d.Day, 31);
    EXPECT_EQ(d.Hour * 10000000 + d.Minute * 100000 + d.Second * 1000 + d.Millisecond, 235959999);
    EXPECT_EQ(d.YearDay, 366);  // 1 BC is a leap year

    ASSERT_TRUE(tuzTimeSplit(TUZ_TIME_UNIX_EPOCH, &d));
    EXPECT_EQ(d.Year, 1970);
    EXPECT_EQ(d.Weekday, XTIME_THURSDAY);
    EXPECT_EQ(TUZ_TIME_UNIX_EPOCH, at(1970, 1, 1));
    // The file-time origin.
    EXPECT_EQ(at(1601, 1, 1), 50491123200000LL);

    // Offsets carry the date across midnight in both directions.
    xtime t = at(2024, 12, 31, 23, 0);
    ASSERT_TRUE(tuzTimeSplitAt(t, 86399, &d));
    EXPECT_EQ(d.Year, 2025);
    EXPECT_EQ(d.Day, 1);
    EXPECT_EQ(d.YearDay, 1);
    EXPECT_EQ(d.Weekday, XTIME_WEDNESDAY);
    ASSERT_TRUE(tuzTimeSplitAt(at(2024, 1, 1, 1, 0), -7200, &d));
    EXPECT_EQ(d.Year, 2023);
    EXPECT_EQ(d.Hour, 23);
    EXPECT_EQ(d.YearDay, 365);
    EXPECT_FALSE(tuzTimeSplitAt(t, 86400, &d));
    expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_RANGE, "split"});

    // The whole int64 range splits and rebuilds.
    for (xtime edge : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, (xtime)0}) {
        ASSERT_TRUE(tuzTimeSplit(edge, &d)) << edge;
        xtime back;
        ASSERT_TRUE(tuzTimeMake(&d, &back)) << edge;
        EXPECT_EQ(back, edge);
    }
}

TEST(Time, LeapYearsAndMonthLengths)
{
    EXPECT_TRUE(tuzIsLeapYear(-1));
    EXPECT_TRUE(tuzIsLeapYear(2000));
    EXPECT_FALSE(tuzIsLeapYear(1900));
    EXPECT_FALSE(tuzIsLeapYear(-2));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzIsLeapYear(0));
    expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_RANGE, "leap-year"});
    EXPECT_EQ(tuzDaysInYear(0), 0);
    expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_RANGE, "leap-year"});
    EXPECT_EQ(tuzDaysInMonth(2024, 2), 29);
    EXPECT_EQ(tuzDaysInMonth(2023, 2), 28);
    EXPECT_EQ(tuzDaysInYear(-5), 366);
    EXPECT_EQ(tuzDaysInMonth(2024, 13), 0);
    expectArgument();
}

TEST(Time, MakeRejectsComponents)
{
    struct Case {
        xdatetime d;
        cstr message;
    } cases[] = {
        {{2024, 1, 1, 0, 0, 60, 0, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{2024, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{2024, 2, 30, 0, 0, 0, 0, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{2024, 1, 1, -1, 0, 0, 0, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{2024, 1, 1, 0, 0, 0, 1000, 0, 0, 0, 0}, "date or time component is outside its valid range"},
        {{2024, 1, 1, 0, 0, 0, 0, 86400, 0, 0, 0}, "UTC offset is outside the supported range"},
    };
    for (const Case &c : cases) {
        xtime out = 77;
        EXPECT_FALSE(tuzTimeMake(&c.d, &out));
        EXPECT_EQ(out, 77);
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_STREQ(tuzErrorMessage(tuzGetError()), c.message);
        expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_RANGE, "make"});
    }
    // Outputs-only fields never matter on input; the offset is subtracted.
    xdatetime d{2024, 3, 10, 12, 0, 0, 0, 3600, 99, -5, 7};
    xtime t;
    ASSERT_TRUE(tuzTimeMake(&d, &t));
    EXPECT_EQ(t, at(2024, 3, 10, 11));
    // Far years overflow instead of wrapping.
    xdatetime far{300000000, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(tuzTimeMake(&far, &t));
    expectOverflow("make");
}

TEST(Time, AddClampsMonthEnds)
{
    struct Case {
        xtime from;
        int64_t value;
        xtimeunit unit;
        xtime want;
    } cases[] = {
        {at(2024, 1, 31, 10), 1, XTIME_UNIT_MONTH, at(2024, 2, 29, 10)},
        {at(2023, 1, 31), 1, XTIME_UNIT_MONTH, at(2023, 2, 28)},
        {at(2024, 3, 31), -1, XTIME_UNIT_MONTH, at(2024, 2, 29)},
        {at(2024, 2, 29), 1, XTIME_UNIT_YEAR, at(2025, 2, 28)},
        {at(2024, 11, 30), 1, XTIME_UNIT_QUARTER, at(2025, 2, 28)},
        {at(1, 1, 15), -1, XTIME_UNIT_MONTH, at(-1, 12, 15)},
        {at(-1, 12, 15), 1, XTIME_UNIT_MONTH, at(1, 1, 15)},
        {at(1, 6, 1), -1, XTIME_UNIT_YEAR, at(-1, 6, 1)},
        {at(2024, 1, 1), 3, XTIME_UNIT_WEEK, at(2024, 1, 22)},
        {at(2024, 1, 1), -90, XTIME_UNIT_MINUTE, at(2023, 12, 31, 22, 30)},
    };
    for (const Case &c : cases) {
        xtime out;
        ASSERT_TRUE(tuzTimeAdd(c.from, c.value, c.unit, &out));
        EXPECT_EQ(out, c.want) << c.value << " unit " << c.unit;
    }
    xtime out = 5;
    EXPECT_FALSE(tuzTimeAdd(INT64_MAX - 10, 11, XTIME_UNIT_MILLISECOND, &out));
    expectOverflow("add");
    EXPECT_FALSE(tuzTimeAdd(INT64_MIN + 999, -1, XTIME_UNIT_SECOND, &out));
    expectOverflow("add");
    EXPECT_TRUE(tuzTimeAdd(INT64_MIN + 1000, -1, XTIME_UNIT_SECOND, &out));
    EXPECT_EQ(out, INT64_MIN);
    EXPECT_FALSE(tuzTimeAdd(0, INT64_MAX, XTIME_UNIT_YEAR, &out));
    expectOverflow("add");
    EXPECT_FALSE(tuzTimeAdd(0, 1, (xtimeunit)9, &out));
    expectArgument();
    EXPECT_EQ(out, INT64_MIN);
}

TEST(Time, DiffTruncatesTowardZero)
{
    xtime x = at(2024, 5, 5, 5, 5, 5, 5);
    struct Case {
        xtime start, end;
        xtimeunit unit;
        int64_t want;
    } cases[] = {
        {x, x - 1, XTIME_UNIT_SECOND, 0},
        {x, x - 1999, XTIME_UNIT_SECOND, -1},
        {at(2024, 1, 31), at(2024, 2, 1), XTIME_UNIT_MONTH, 1},
        {at(2024, 1, 1), at(2024, 1, 31), XTIME_UNIT_MONTH, 0},
        {at(2024, 6, 1), at(2024, 1, 1), XTIME_UNIT_QUARTER, -1},
        {at(-1, 12, 31), at(1, 1, 1), XTIME_UNIT_YEAR, 1},
        {INT64_MIN, INT64_MAX, XTIME_UNIT_WEEK, (int64_t)(UINT64_MAX / 604800000u)},
        {INT64_MAX, INT64_MIN, XTIME_UNIT_DAY, -(int64_t)(UINT64_MAX / 86400000u)},
    };
    for (const Case &c : cases) {
        int64_t out;
        ASSERT_TRUE(tuzDateDiff(c.start, c.end, c.unit, &out));
        EXPECT_EQ(out, c.want);
    }
    int64_t out = 3;
    EXPECT_FALSE(tuzDateDiff(INT64_MIN, INT64_MAX, XTIME_UNIT_MILLISECOND, &out));
    expectOverflow("date-diff");
    EXPECT_FALSE(tuzDateDiff(-1, INT64_MAX, XTIME_UNIT_MILLISECOND, &out));
    expectOverflow("date-diff");
    EXPECT_EQ(out, 3);
    EXPECT_TRUE(tuzDateDiff(0, INT64_MIN, XTIME_UNIT_MILLISECOND, &out));
    EXPECT_EQ(out, INT64_MIN);
}

TEST(Time, RangesAndWeeks)
{
    xtime start, end;
    ASSERT_TRUE(tuzMonthRange(at(2024, 2, 10, 8), &start, &end));
    EXPECT_EQ(start, at(2024, 2, 1));
    EXPECT_EQ(end, at(2024, 3, 1));
    ASSERT_TRUE(tuzYearRange(at(2024, 2, 10), nullptr, &end));
    EXPECT_EQ(end, at(2025, 1, 1));
    EXPECT_FALSE(tuzYearRange(0, nullptr, nullptr));
    expectArgument();

    xtime sunday = at(2024, 6, 9, 15);
    ASSERT_TRUE(tuzWeekRange(sunday, 1, &start, &end));
    EXPECT_EQ(start, at(2024, 6, 3));
    EXPECT_EQ(end - start, TUZ_TIME_WEEK);
    ASSERT_TRUE(tuzWeekRange(sunday, 0, &start, nullptr));
    EXPECT_EQ(start, at(2024, 6, 9));
    EXPECT_FALSE(tuzWeekRange(sunday, 7, &start, &end));
    expectArgument();
    EXPECT_FALSE(tuzWeekRange(INT64_MAX, 0, &start, &end));
    expectOverflow("week-range");

    struct Iso {
        xtime t;
        int64_t year;
        int week, weekday;
    } iso[] = {
        {at(2021, 1, 1), 2020, 53, 5},
        {at(2024, 12, 30), 2025, 1, 1},
        {at(2026, 1, 4), 2026, 1, 7},
    };
    for (const Iso &c : iso) {
        int64_t y;
        int w, wd;
        ASSERT_TRUE(tuzISOWeek(c.t, &y, &w, &wd));
        EXPECT_EQ(y, c.year);
        EXPECT_EQ(w, c.week);
        EXPECT_EQ(wd, c.weekday);
    }
    EXPECT_FALSE(tuzISOWeek(0, nullptr, nullptr, nullptr));
    expectArgument();

    EXPECT_EQ(tuzDatePart(at(2024, 1, 1, 13)), at(2024, 1, 1));
    EXPECT_EQ(tuzTimePart(-1), TUZ_TIME_DAY - 1);
    EXPECT_EQ(tuzDatePart(INT64_MIN), 0);
    expectOverflow("date-part");
}

TEST(Time, Comparisons)
{
    EXPECT_TRUE(tuzTimeNear(INT64_MIN, INT64_MAX, UINT64_MAX));
    EXPECT_FALSE(tuzTimeNear(INT64_MIN, INT64_MAX, UINT64_MAX - 1));
    EXPECT_TRUE(tuzTimeNear(10, 7, 3));
    EXPECT_TRUE(tuzTimeSameDay(at(2024, 1, 1), at(2024, 1, 1, 23, 59)));
    EXPECT_FALSE(tuzTimeSameDay(-1, 0));
    EXPECT_TRUE(tuzTimeSameMonth(at(2024, 1, 1), at(2024, 1, 31)));
    EXPECT_FALSE(tuzTimeSameYear(at(2024, 1, 1), at(2023, 12, 31)));
    EXPECT_TRUE(tuzTimeIn(5, 5, 5));
    EXPECT_FALSE(tuzTimeIn(5, 6, 4));
    EXPECT_TRUE(tuzTimeOverlap(1, 5, 5, 9));
    EXPECT_FALSE(tuzTimeOverlap(1, 5, 6, 9));
    EXPECT_FALSE(tuzTimeOverlap(5, 1, 0, 9));
    EXPECT_EQ(tuzQuarter(at(2024, 10, 1)), 4);
}

TEST(Time, UnixConversions)
{
    xtime t;
    ASSERT_TRUE(tuzTimeFromUnix(-1, &t));
    EXPECT_EQ(t, at(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(tuzTimeUnix(TUZ_TIME_UNIX_EPOCH - 1), -1);
    int32_t u32;
    ASSERT_TRUE(tuzTimeToUnix32(at(2038, 1, 19, 3, 14, 7), &u32));
    EXPECT_EQ(u32, INT32_MAX);
    EXPECT_FALSE(tuzTimeToUnix32(at(2038, 1, 19, 3, 14, 8), &u32));
    expectOverflow("to-unix32");
    int64_t ms = 42;
    EXPECT_FALSE(tuzTimeToUnixMs(INT64_MIN, &ms));
    expectOverflow("to-unix-ms");
    EXPECT_EQ(ms, 42);
    EXPECT_FALSE(tuzTimeFromUnixMs(INT64_MAX - TUZ_TIME_UNIX_EPOCH + 1, &t));
    expectOverflow("from-unix-ms");
    EXPECT_FALSE(tuzTimeFromUnix(INT64_MAX / 1000, &t));
    expectOverflow("from-unix");
    ASSERT_TRUE(tuzTimeFromUnix32(INT32_MIN, &t));
    EXPECT_EQ(t, at(1901, 12, 13, 20, 45, 52));
    EXPECT_FALSE(tuzTimeFromUnix(0, nullptr));
    expectArgument();
}

// 10^5 random instants of years 1..9999 against Python's datetime.
TEST(Time, CalendarMatchesPythonDatetime)
{
    std::ifstream in(runScript("make_calendar_cases.py", "100000", "calendar_cases.txt"));
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        int64_t t, y, isoY, months, other, days, unix;
        int mo, d, h, mi, sec, ms, wd, yd, isoW, isoD;
        std::string moved;
        s >> t >> y >> mo >> d >> h >> mi >> sec >> ms >> wd >> yd >> isoY >> isoW >> isoD >> months >> moved >>
            other >> days >> unix;
        ASSERT_FALSE(s.fail()) << line;
        xdatetime dt;
        ASSERT_TRUE(tuzTimeSplit(t, &dt));
        ASSERT_EQ(dt.Year, y) << line;
        ASSERT_EQ(dt.Month, mo) << line;
        ASSERT_EQ(dt.Day, d) << line;
        ASSERT_EQ(dt.Hour, h) << line;
        ASSERT_EQ(dt.Minute, mi) << line;
        ASSERT_EQ(dt.Second, sec) << line;
        ASSERT_EQ(dt.Millisecond, ms) << line;
        ASSERT_EQ(dt.Weekday, wd) << line;
        ASSERT_EQ(dt.YearDay, yd) << line;
        ASSERT_EQ(tuzWeekday(t), wd);
        ASSERT_EQ(tuzHour(t) * 3600 + tuzMinute(t) * 60 + tuzSecond(t), h * 3600 + mi * 60 + sec);
        xtime back;
        ASSERT_TRUE(tuzTimeMake(&dt, &back));
        ASSERT_EQ(back, t);
        int64_t wy;
        int ww, wdd;
        ASSERT_TRUE(tuzISOWeek(t, &wy, &ww, &wdd));
        ASSERT_EQ(wy, isoY) << line;
        ASSERT_EQ(ww, isoW) << line;
        ASSERT_EQ(wdd, isoD) << line;
        if (moved != "x") {
            xtime out;
            ASSERT_TRUE(tuzTimeAdd(t, months, XTIME_UNIT_MONTH, &out));
            ASSERT_EQ(out, std::stoll(moved)) << line;
        }
        int64_t diff;
        ASSERT_TRUE(tuzDateDiff(t, other, XTIME_UNIT_DAY, &diff));
        ASSERT_EQ(diff, days) << line;
        ASSERT_EQ(tuzTimeUnix(t), unix) << line;
        ++count;
    }
    EXPECT_EQ(count, 100000u);
}

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *old = getenv("TZ");
        hadTz = old != nullptr;
        if (old)
            savedTz = old;
        setenv("TZ", "America/New_York", 1);
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(LocalTime, NewYork2024MatchesZoneinfo)
{
    std::ifstream in(runScript("make_local_cases.py", "America/New_York 2024", "local_cases.txt"));
    std::string line;
    size_t splits = 0, gaps = 0, folds = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "S") {
            int64_t t, y;
            int mo, d, h, mi, sec, offset;
            s >> t >> y >> mo >> d >> h >> mi >> sec >> offset;
            xdatetime dt;
            ASSERT_TRUE(tuzTimeLocal(t, &dt)) << line;
            ASSERT_EQ(dt.Year, y) << line;
            ASSERT_EQ(dt.Month * 100 + dt.Day, mo * 100 + d) << line;
            ASSERT_EQ(dt.Hour * 100 + dt.Minute, h * 100 + mi) << line;
            ASSERT_EQ(dt.Offset, offset) << line;
            ASSERT_EQ(dt.IsDST, -1);
            ++splits;
            continue;
        }
        int64_t y, earlier, later;
        int mo, d, h, mi;
        std::string kind;
        s >> y >> mo >> d >> h >> mi >> kind >> earlier >> later;
        xdatetime wall{y, mo, d, h, mi, 0, 0, 0, 0, 0, 0};
        xtime out = 1;
        if (kind == "gap") {
            EXPECT_FALSE(tuzTimeFromLocal(&wall, XTIME_FOLD_EARLIER, &out)) << line;
            expectError({XERR_VALUE, "tuz.time", XTIME_ERROR_LOCAL_GAP, "from-local"});
            EXPECT_EQ(out, 1);
            ++gaps;
        } else if (kind == "fold") {
            EXPECT_FALSE(tuzTimeFromLocal(&wall, XTIME_FOLD_REJECT, &out)) << line;
            expectError({XERR_VALUE, "tuz.time", XTIME_ERROR_LOCAL_FOLD, "from-local"});
            ASSERT_TRUE(tuzTimeFromLocal(&wall, XTIME_FOLD_EARLIER, &out));
            EXPECT_EQ(out, earlier) << line;
            ASSERT_TRUE(tuzTimeFromLocal(&wall, XTIME_FOLD_LATER, &out));
            EXPECT_EQ(out, later) << line;
            EXPECT_EQ(later - earlier, TUZ_TIME_HOUR);
            ++folds;
        } else {
            ASSERT_TRUE(tuzTimeFromLocal(&wall, XTIME_FOLD_REJECT, &out)) << line;
            EXPECT_EQ(out, earlier) << line;
        }
    }
    EXPECT_EQ(splits, 17568u);
    EXPECT_EQ(gaps, 2u);
    EXPECT_EQ(folds, 2u);
}

TEST_F(LocalTime, FollowsTzChanges)
{
    xtime noon = at(2024, 7, 1, 12);
    struct Zone {
        const char *tz;
        int offset;
    } zones[] = {{"UTC", 0}, {"Asia/Kolkata", 19800}, {"America/New_York", -14400}, {"Australia/Lord_Howe", 37800}};
    for (const Zone &z : zones) {
        setenv("TZ", z.tz, 1);
        xdatetime d;
        ASSERT_TRUE(tuzTimeLocal(noon, &d)) << z.tz;
        EXPECT_EQ(d.Offset, z.offset) << z.tz;
        xdatetime wall = d;
        wall.Offset = 12345;  // ignored: the zone decides
        xtime back;
        ASSERT_TRUE(tuzTimeFromLocal(&wall, XTIME_FOLD_REJECT, &back)) << z.tz;
        EXPECT_EQ(back, noon) << z.tz;
    }
}

TEST_F(LocalTime, RejectsBadInput)
{
    xdatetime wall{2024, 7, 1, 12, 0, 0, 0, 0, 0, 0, 0};
    xtime out;
    EXPECT_FALSE(tuzTimeFromLocal(&wall, (xtimefold)3, &out));
    expectArgument();
    wall.Day = 31;
    wall.Month = 6;
    EXPECT_FALSE(tuzTimeFromLocal(&wall, XTIME_FOLD_REJECT, &out));
    expectError({XERR_RANGE, "tuz.time", XTIME_ERROR_RANGE, "make"});
    EXPECT_FALSE(tuzTimeLocal(0, nullptr));
    expectArgument();
    // Before 1601 works here: the zone database covers it (local mean time).
    xdatetime d;
    ASSERT_TRUE(tuzTimeLocal(at(1500, 6, 1, 12), &d));
    EXPECT_EQ(d.Year, 1500);
    EXPECT_EQ(d.Offset, -17762);
    // The zone database reaches both ends of xtime.
    for (xtime edge : {INT64_MIN, INT64_MAX}) {
        ASSERT_TRUE(tuzTimeLocal(edge, &d));
        xdatetime utc;
        ASSERT_TRUE(tuzTimeSplitAt(edge, d.Offset, &utc));
        EXPECT_EQ(utc.Year, d.Year);
        EXPECT_EQ(utc.YearDay, d.YearDay);
        EXPECT_EQ(utc.Weekday, d.Weekday);
    }
}

}  // namespace
