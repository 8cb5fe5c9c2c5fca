// ctest-label: concurrency
// A context shared by threads: retains and releases racing from eight
// threads keep the snapshot readable throughout and free it exactly once,
// on whichever thread drops the last reference.
#include <tuz/memory_debug.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tls/context_internal.h"

namespace {

size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

TEST(TlsContextRefs, RacingRetainAndReleaseFreeOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    size_t live = liveBlocks();
    xtlscontext *context = tuzTlsContextCreate(nullptr);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(liveBlocks(), live + 1);

    // Each thread owns one reference, handed over before it starts.
    std::vector<xtlscontext *> owned;
    for (int i = 0; i < kThreads; ++i)
        owned.push_back(tuzTlsContextRetain(context));
    std::latch start(kThreads + 1);
    std::atomic<int> refused{0}, misread{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, mine = owned[t]] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                xtlscontext *extra = tuzTlsContextRetain(mine);
                if (!extra) {
                    refused.fetch_add(1);
                    continue;
                }
                if (tuzTlsContextLimits(extra)->RecordBudget != XTLS_DRIVE_RECORD_BUDGET_DEFAULT ||
                    tuzTlsContextPolicy(extra)->Versions[0] != XTLS_VERSION_1_3)
                    misread.fetch_add(1);
                tuzTlsContextRelease(extra);
            }
            tuzTlsContextRelease(mine);
        });
    }
    start.arrive_and_wait();
    // The creator's reference goes while the threads still race, so the
    // last release may happen on any of them.
    tuzTlsContextRelease(context);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(misread.load(), 0);
    EXPECT_EQ(liveBlocks(), live);
}

} // namespace
