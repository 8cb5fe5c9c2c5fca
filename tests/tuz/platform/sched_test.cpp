// Thread ids, yielding and the runtime's one-time process set-up.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "platform/sched.h"

namespace {

TEST(Sched, ThreadIdsAreStableAndDistinct)
{
    uint64_t self = tuzPlatformThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(tuzPlatformThreadId(), self);
    uint64_t other = 0;
    std::thread([&] { other = tuzPlatformThreadId(); tuzPlatformYield(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, self);
}

TEST(Sched, SetupIgnoresSigpipeButKeepsAProgramsHandler)
{
    EXPECT_EXIT(
        {
            tuzPlatformRuntimeInit();
            tuzPlatformRuntimeInit();
            struct sigaction now = {};
            sigaction(SIGPIPE, nullptr, &now);
            std::_Exit(now.sa_handler == SIG_IGN ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, [](int) {});
            tuzPlatformRuntimeInit();
            struct sigaction now = {};
            sigaction(SIGPIPE, nullptr, &now);
            std::_Exit(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Sched, ProcessBarrierWhenOffered)
{
    if (tuzPlatformProcessBarrierReady())
        tuzPlatformProcessBarrier();
    EXPECT_EQ(tuzPlatformProcessBarrierReady(), tuzPlatformProcessBarrierReady());
}

}  // namespace
