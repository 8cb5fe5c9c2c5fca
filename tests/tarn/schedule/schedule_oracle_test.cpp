// DAILY and WEEKLY recurrences in the system's local time against a
// zoneinfo oracle: a thousand random cases around daylight-saving changes
// in Europe/Berlin, plus the skipped and repeated 02:30 of one year.
#include "tarn/tarn_test_util.h"

#include <tuz/environment.h>
#include <tuz/time.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

constexpr const char *kZone = "Europe/Berlin";

struct Zone : ::testing::Test {
    // The zone must be in place before a test body runs, since berlinUs and the SYSTEM_LOCAL
    // schedules both convert through it.
    void SetUp() override { ASSERT_TRUE(tuzEnvSet("TZ", kZone)); }
};

// When the clock shows a time twice, later selects the second instant; otherwise the earlier one
// is taken.
int64_t berlinUs(int64_t y, int mo, int d, int h, int mi, bool later = false)
{
    xdatetime fields{};
    fields.Year = y;
    fields.Month = mo;
    fields.Day = d;
    fields.Hour = h;
    fields.Minute = mi;
    xtime t;
    EXPECT_TRUE(tuzTimeFromLocal(&fields, later ? XTIME_FOLD_LATER : XTIME_FOLD_EARLIER, &t));
    int64_t ms = 0;
    EXPECT_TRUE(tuzTimeToUnixMs(t, &ms));
    return ms * 1000;
}

tarn_schedule_config localConfig(tarn_schedule_frequency frequency, int64_t start)
{
    tarn_schedule_config c;
    tarnScheduleConfigInit(&c);
    c.sScheduleId = "oracle";
    c.sLabel = "oracle";
    c.eFrequency = frequency;
    c.iStartAtUs = start;
    c.eTimezone = TARN_SCHEDULE_TIMEZONE_SYSTEM_LOCAL;
    return c;
}

int64_t next(const tarn_schedule_config &c, int64_t after)
{
    // Starts at -1 so that an untouched output differs from 0, which means no further occurrence
    // and must agree with the flag.
    int64_t out = -1;
    bool has = false;
    tarn_error e;
    EXPECT_TRUE(tarnScheduleNextOccurrence(&c, after, &out, &has, &e)) << e.sMessage;
    EXPECT_EQ(has, out != 0);
    return out;
}

}  // namespace

TEST_F(Zone, SkippedAndRepeatedWallTimes)
{
    // 2026: 02:00 -> 03:00 on 29 March, 03:00 -> 02:00 on 25 October.
    tarn_schedule_config c = localConfig(TARN_SCHEDULE_DAILY, berlinUs(2026, 3, 27, 2, 30));
    // The cursor is already past 02:30 on the 28th. The missing time on the 29th is dropped, not
    // moved to 03:30, so the 30th follows.
    EXPECT_EQ(next(c, berlinUs(2026, 3, 28, 3, 0)), berlinUs(2026, 3, 30, 2, 30)) << "the 29th has no 02:30";
    c.iStartAtUs = berlinUs(2026, 10, 23, 2, 30);
    int64_t earlier = berlinUs(2026, 10, 25, 2, 30, false);
    int64_t later = berlinUs(2026, 10, 25, 2, 30, true);
    // Checks the helper first: the two 02:30 instants must be 3600 s, or 3,600,000,000
    // microseconds, apart, or the fold checks below would prove nothing.
    ASSERT_EQ(later - earlier, 3600ll * 1000000);
    int64_t dayBefore = berlinUs(2026, 10, 24, 12, 0);
    EXPECT_EQ(next(c, dayBefore), earlier);
    c.eFoldPolicy = TARN_SCHEDULE_FOLD_LATER;
    EXPECT_EQ(next(c, dayBefore), later);
    // From the second 02:30 the search moves on to the 26th.
    EXPECT_EQ(next(c, later), berlinUs(2026, 10, 26, 2, 30));
}

TEST_F(Zone, RandomCasesAgainstZoneinfo)
{
    std::string command = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/schedule_oracle.py " +
                          kZone + " 20261216 1000";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << text;
    std::istringstream lines(text);
    int frequency, fold;
    unsigned interval, mask;
    int64_t start, after, expected;
    size_t cases = 0, mismatches = 0;
    // Seven numbers make one case, in this order. A malformed line ends the loop early, which the
    // count of 1000 below then reveals.
    while (lines >> frequency >> interval >> start >> mask >> fold >> after >> expected) {
        tarn_schedule_config c = localConfig(static_cast<tarn_schedule_frequency>(frequency), start);
        c.uInterval = interval;
        c.uWeekdayMask = static_cast<uint8_t>(mask);
        c.eFoldPolicy = static_cast<tarn_schedule_fold_policy>(fold);
        int64_t got = next(c, after);
        cases++;
        // The counter rises on every mismatch, because the increment runs before the comparison
        // with 10, but only the first ten are printed in full.
        if (got != expected && mismatches++ < 10)
            ADD_FAILURE() << "frequency " << frequency << " interval " << interval << " start " << start << " mask "
                          << mask << " fold " << fold << " after " << after << ": " << got << " != " << expected;
    }
    EXPECT_EQ(cases, 1000u);
    EXPECT_EQ(mismatches, 0u);
}
