// The inline microsecond helpers on a timer the test sets: truncation and
// saturation of the clock, deadlines that never reach "never", rounding up
// to wait milliseconds, and the Unix conversion of calendar times.
#include <pova/pova.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

bool fixed = false;
double fixedSeconds = 0;

}  // namespace

extern "C" double __real_tuzTimer(void);
extern "C" double __wrap_tuzTimer(void) { return fixed ? fixedSeconds : __real_tuzTimer(); }

namespace {

struct FixedTimer {
    explicit FixedTimer(double seconds)
    {
        fixed = true;
        fixedSeconds = seconds;
    }
    ~FixedTimer() { fixed = false; }
};

constexpr uint64_t kLatest = UINT64_MAX - 1;

}  // namespace

TEST(PovaClock, ClockTruncatesAndSaturates)
{
    struct Case {
        double seconds;
        uint64_t us;
    } cases[] = {
        {0.0, 0},
        {1.5, 1500000},
        {2.0000019, 2000001},
        {-3.0, 0},
        {std::nan(""), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), kLatest},
        {18446744073709.551616, kLatest},  // 2^64 microseconds
        {1e300, kLatest},
        {1e6, 1000000000000ull},
    };
    for (const Case &c : cases) {
        FixedTimer t(c.seconds);
        EXPECT_EQ(povaClockUs(), c.us) << c.seconds;
    }
    EXPECT_GT(povaClockUs(), 0u) << "the real timer is back";
}

TEST(PovaClock, DeadlinesNeverBecomeNever)
{
    FixedTimer t(1000.0);
    const uint64_t now = 1000000000;
    EXPECT_EQ(povaDeadlineAfterUs(0), now);
    EXPECT_EQ(povaDeadlineAfterUs(5), now + 5);
    EXPECT_EQ(povaDeadlineAfterUs(UINT64_MAX), kLatest);
    EXPECT_EQ(povaDeadlineAfterUs(kLatest - now), kLatest);
    EXPECT_EQ(povaDeadlineAfterUs(kLatest - now - 1), kLatest - 1);
    EXPECT_FALSE(povaDeadlineExpired(kLatest)) << "a real, far deadline";
    EXPECT_EQ(povaDeadlineRemainingUs(kLatest), kLatest - now);

    EXPECT_EQ(povaDeadlineRemainingUs(POVA_DEADLINE_NEVER), UINT64_MAX);
    EXPECT_FALSE(povaDeadlineExpired(POVA_DEADLINE_NEVER));
    EXPECT_EQ(povaDeadlineRemainingUs(now), 0u);
    EXPECT_TRUE(povaDeadlineExpired(now));
    EXPECT_TRUE(povaDeadlineExpired(0)) << "0 is an instant already past";
    EXPECT_FALSE(povaDeadlineExpired(now + 1));

    FixedTimer top(1e300);
    EXPECT_EQ(povaDeadlineAfterUs(0), kLatest) << "a saturated clock still gives a real deadline";
}

TEST(PovaClock, WaitMillisecondsRoundUp)
{
    FixedTimer t(1000.0);
    const uint64_t now = 1000000000;
    struct Case {
        uint64_t left;
        int64_t ms;
    } cases[] = {{0, 0},    {1, 1},    {999, 1},
                 {1000, 1}, {1001, 2}, {2000, 2},
                 {kLatest - now, int64_t((kLatest - now + 999) / 1000)}};
    for (const Case &c : cases)
        EXPECT_EQ(povaDeadlineWaitMs(now + c.left), c.ms) << c.left;
    EXPECT_EQ(povaDeadlineWaitMs(now - 5), 0);
    EXPECT_EQ(povaDeadlineWaitMs(POVA_DEADLINE_NEVER), -1);
    EXPECT_EQ(povaDeadlineWaitMs(POVA_DEADLINE_NEVER), TUZ_WAIT_FOREVER);
}

TEST(PovaClock, UnixMicroseconds)
{
    EXPECT_EQ(TUZ_TIME_UNIX_EPOCH, 62135596800000LL);
    EXPECT_EQ(povaTimeToUnixUs(TUZ_TIME_UNIX_EPOCH), 0);
    EXPECT_EQ(povaTimeToUnixUs(TUZ_TIME_UNIX_EPOCH + 1), 1000);
    EXPECT_EQ(povaTimeToUnixUs(0), -62135596800000000LL) << "0001-01-01";
    EXPECT_EQ(povaTimeToUnixUs(INT64_MAX), INT64_MAX);
    EXPECT_EQ(povaTimeToUnixUs(INT64_MIN), INT64_MIN);

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t system = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    EXPECT_LT(std::llabs(povaUnixUs() - system), 5000000LL) << "the calendar clock, in Unix microseconds";
}
