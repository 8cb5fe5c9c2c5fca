// Thread ids, yielding and the runtime's one-time process set-up.
#include <gtest/gtest.h>

#include <csignal>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/sched.h"

namespace {

TEST(Sched, ThreadIdsAreStableAndDistinct)
{
    uint64_t self = tuzPlatformThreadId();
    EXPECT_EQ(self, (uint64_t)syscall(SYS_gettid));
    EXPECT_EQ(tuzPlatformThreadId(), self);
    uint64_t other = 0, kernel = 0;
    std::thread([&] {
        other = tuzPlatformThreadId();
        kernel = (uint64_t)syscall(SYS_gettid);
        tuzPlatformYield();
    }).join();
    EXPECT_EQ(other, kernel);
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

// Ready exactly when the kernel offers the private expedited barrier, and
// being ready means the process is registered for it: a direct call works.
TEST(Sched, ProcessBarrierReadyWhenTheKernelOffersIt)
{
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool offered = commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    EXPECT_EQ(tuzPlatformProcessBarrierReady(), offered);
    if (offered) {
        EXPECT_EQ(syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), 0);
        tuzPlatformProcessBarrier();
    }
}

}  // namespace
