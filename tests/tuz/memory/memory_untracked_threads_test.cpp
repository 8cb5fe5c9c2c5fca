// ctest-label: concurrency
// The heap with debug tracking off, as the host and the benchmarks run it:
// blocks travel between 8 threads, so frees land in other threads' caches,
// spill to the class lists in batches and are refilled from there. Every
// block carries its owner's stamp while it is held, so a block handed to two
// holders at once shows up as a damaged stamp.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tuz/memory/cross_thread_frees.h"
#include "tuz/memory/racing_frees.h"

namespace {

struct Held {
    uint8_t *p;
    size_t n;
    uint8_t stamp;
};

struct Handoff {
    std::mutex mutex;
    std::deque<Held> blocks;
};

bool stampIntact(const Held &h)
{
    for (size_t i = 0; i < h.n; ++i)
        if (h.p[i] != h.stamp)
            return false;
    return true;
}

class UntrackedHeap : public ::testing::Test {
protected:
    void SetUp() override { tuzMemDebugEnable(false); }
};

TEST_F(UntrackedHeap, BlocksPassedBetweenEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    Handoff handoff[kThreads];
    std::atomic<int> damaged{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 11);
            for (int i = 0; i < kRounds; ++i) {
                // Mostly pooled sizes, with a direct block now and then.
                size_t n = i % 50 == 0 ? 1025 + rng() % 3000 : rng() % 1025;
                auto *p = static_cast<uint8_t *>(tuzMalloc(n));
                if (!p) {
                    ++errors;
                    continue;
                }
                Held mine{p, n, static_cast<uint8_t>(t * 31 + i)};
                memset(p, mine.stamp, n);
                // Batches of blocks leave for one neighbour at a time, so the
                // receiving cache overflows and spills.
                Handoff &h = handoff[(t + 1 + i / 64) % kThreads];
                std::vector<Held> taken;
                {
                    std::lock_guard<std::mutex> lock(h.mutex);
                    h.blocks.push_back(mine);
                    while (h.blocks.size() > 48) {
                        taken.push_back(h.blocks.front());
                        h.blocks.pop_front();
                    }
                }
                for (const Held &b : taken) {
                    if (!stampIntact(b))
                        ++damaged;
                    tuzFree(b.p);
                    if (tuzGetError()) {
                        ++errors;
                        tuzClearError();
                    }
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (Handoff &h : handoff)
        for (const Held &b : h.blocks) {
            EXPECT_TRUE(stampIntact(b));
            tuzFree(b.p);
        }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    xmemstats s;
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    EXPECT_EQ(s.BlockAllocCalls, s.BlockFreeCalls);
    EXPECT_GE(s.MallocCalls, uint64_t(kThreads) * kRounds);
}

// Without tracking a double free in sequence is still refused, leaves the
// block's class list alone and the block is handed out once.
TEST_F(UntrackedHeap, DoubleFreeIsRefusedAndTheBlockHandedOutOnce)
{
    void *p = tuzMalloc(200);
    ASSERT_NE(p, nullptr);
    tuzFree(p);
    ASSERT_EQ(tuzGetError(), nullptr);
    tuzFree(p);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_STATE);
    tuzClearError();
    std::vector<void *> again;
    for (int i = 0; i < 200; ++i)
        again.push_back(tuzMalloc(200));
    std::vector<void *> sorted = again;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (void *q : again)
        tuzFree(q);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Blocks freed on a neighbouring thread and then again by their owner: the
// second free is refused without tracking too, and the per-thread
// statistics sum up exactly.
TEST_F(UntrackedHeap, DoubleFreesAcrossThreadsAreCaughtAndStatisticsAddUp)
{
    expectCrossThreadFreesAddUp();
}

// Two threads racing to free the same untracked blocks: each block is
// released once, the other free is refused, and no block reaches two holders
// afterwards.
TEST_F(UntrackedHeap, RacingFreesReleaseEachBlockOnce)
{
    expectRacingFreesReleaseEachBlockOnce();
}

// More threads than statistics stripes count at once and exit before the
// snapshot: nothing is lost and every thread's calls add up exactly.
TEST_F(UntrackedHeap, StatisticsOfManyThreadsAddUp)
{
    constexpr int kThreads = 80;
    constexpr int kPairs = 500;
    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kPairs; ++i)
                tuzFree(tuzMalloc(40));
        });
    for (auto &th : threads)
        th.join();
    xmemstats s;
    tuzMemStatsGet(&s);
    constexpr uint64_t kCalls = uint64_t(kThreads) * kPairs;
    EXPECT_EQ(s.MallocCalls, kCalls);
    EXPECT_EQ(s.MallocBytes, kCalls * 40);
    EXPECT_EQ(s.FreeCalls, kCalls);
    EXPECT_EQ(s.BlockAllocCalls, kCalls);
    EXPECT_EQ(s.BlockFreeCalls, kCalls);
    EXPECT_EQ(s.ClassCalls[2], kCalls);
    EXPECT_EQ(s.ClassBytes[2], kCalls * 40);
    tuzMemStatsReset();
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    EXPECT_EQ(s.MallocCalls, 0u);
    EXPECT_EQ(s.ClassCalls[2], 0u);
}

}  // namespace
