// Deadlines against the real monotonic timer: conversion once at entry,
// rounding that never expires a positive interval early, and the wait error.
#include <tuz/wait.h>

#include <gtest/gtest.h>

#include <cmath>

#include "tuz/expect_error.h"

namespace {

TEST(Wait, AfterFormsDeadlines)
{
    EXPECT_TRUE(std::isinf(__tuzWaitAfter(TUZ_WAIT_FOREVER)));
    EXPECT_TRUE(std::isnan(__tuzWaitAfter(-2)));
    expectWaitError();
    EXPECT_EQ(tuzGetError(), nullptr);

    double before = tuzTimer();
    double zero = __tuzWaitAfter(0);
    EXPECT_GE(zero, before);
    EXPECT_LE(zero, tuzTimer());
    EXPECT_TRUE(__tuzWaitExpired(zero));
    EXPECT_EQ(__tuzWaitRemaining(zero), 0);

    double now = tuzTimer();
    double one = __tuzWaitAfter(1);
    EXPECT_GT(one, now + 0.001);
    EXPECT_GE(__tuzWaitRemaining(one), 0);
    EXPECT_LE(__tuzWaitRemaining(one), 2);

    double big = __tuzWaitAfter(INT64_MAX);
    EXPECT_TRUE(std::isfinite(big));
    EXPECT_EQ(__tuzWaitNativeMs(__tuzWaitRemaining(big)), 0xFFFFFFFEu);
}

TEST(Wait, RemainingRoundsUpAndValidates)
{
    double soon = tuzTimer() + 0.0001;
    int64_t r = __tuzWaitRemaining(soon);
    EXPECT_TRUE(r == 1 || r == 0) << r;
    EXPECT_EQ(__tuzWaitRemaining(tuzTimer() - 5), 0);
    EXPECT_EQ(__tuzWaitRemaining(__tuzWaitInfinity()), -1);
    EXPECT_EQ(tuzGetError(), nullptr);

    struct Bad {
        double deadline;
    } bad[] = {{std::nan("")}, {-1.0}, {-__tuzWaitInfinity()}};
    for (const Bad &b : bad) {
        EXPECT_FALSE(__tuzWaitValid(b.deadline));
        expectWaitError();
        EXPECT_EQ(__tuzWaitRemaining(b.deadline), -2);
        expectWaitError();
        EXPECT_TRUE(__tuzWaitExpired(b.deadline));
        expectWaitError();
    }
    EXPECT_TRUE(__tuzWaitValid(__tuzWaitInfinity()));
    EXPECT_FALSE(__tuzWaitExpired(__tuzWaitInfinity()));
}

TEST(Wait, ElapsedAndNativeSlices)
{
    double start = tuzTimer();
    tuzSleep(15);
    int64_t elapsed = __tuzWaitElapsedMs(start);
    EXPECT_GE(elapsed, 14);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(__tuzWaitElapsedMs(tuzTimer() + 100), 0);

    struct Case {
        int64_t remaining;
        uint32_t native;
    } cases[] = {
        {-1, 0xFFFFFFFFu},      {-5, 0},
        {0, 0},                 {1234, 1234},
        {0xFFFFFFFELL, 0xFFFFFFFEu}, {0xFFFFFFFFLL, 0xFFFFFFFEu},
        {INT64_MAX, 0xFFFFFFFEu}, {INT64_MIN, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(__tuzWaitNativeMs(c.remaining), c.native) << c.remaining;
    EXPECT_EQ(__tuzWaitTimerFromBits(__tuzWaitTimerBits(-0.0)), 0.0);
    EXPECT_TRUE(std::signbit(__tuzWaitTimerFromBits(__tuzWaitTimerBits(-0.0))));
}

}  // namespace
