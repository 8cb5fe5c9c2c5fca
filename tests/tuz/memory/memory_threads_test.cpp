// ctest-label: concurrency
// The heap under several threads: blocks allocated on one thread and freed on
// another (with and without budgets), reallocations, statistics, each
// thread's own scratch arena, and tracked allocations waiting for a preempted
// holder of the debug word, with nothing leaked or damaged at the end.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>
#include <tuz/temp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "memory/memory_internal.h"
#include "tuz/core/parked_holder.h"
#include "tuz/memory/cross_thread_frees.h"
#include "tuz/memory/racing_frees.h"

namespace {

struct Handoff {
    std::mutex mutex;
    std::deque<std::pair<uint8_t *, size_t>> blocks;
};

void fillBlock(uint8_t *p, size_t n) { memset(p, static_cast<int>(n & 0xFF), n); }

bool blockIntact(const uint8_t *p, size_t n, size_t filled)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<uint8_t>(filled & 0xFF))
            return false;
    return true;
}

TEST(HeapThreads, CrossThreadFreesLeaveNothingBehind)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    xmemdebugsnapshot before;
    tuzMemDebugSnapshot(&before);
    tuzMemStatsEnable(true);
    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(SIZE_MAX, &budget));
    Handoff handoff[kThreads];
    std::atomic<int> damaged{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            xallocationscope scope = {};
            bool scoped = t % 2 == 0;
            if (scoped)
                tuzAllocationBudgetEnter(budget, &scope);
            for (int i = 0; i < kRounds; ++i) {
                size_t n = rng() % 1500;
                auto *p = static_cast<uint8_t *>(tuzMalloc(n));
                if (!p) {
                    ++errors;
                    continue;
                }
                fillBlock(p, n);
                if (i % 7 == 0) {
                    size_t m = rng() % 1500 + 1;
                    auto *q = static_cast<uint8_t *>(tuzRealloc(p, m));
                    if (!q) {
                        ++errors;
                    } else {
                        if (!blockIntact(q, n < m ? n : m, n))
                            ++damaged;
                        p = q;
                        n = m;
                        fillBlock(p, n);
                    }
                }
                if (i % 3 == 0)
                    tuzTemp(rng() % 256);
                if (i % 100 == 0)
                    tuzTempClear();
                Handoff &h = handoff[(t + 1 + i) % kThreads];
                std::pair<uint8_t *, size_t> mine{p, n};
                bool got = false;
                {
                    std::lock_guard<std::mutex> lock(h.mutex);
                    h.blocks.push_back(mine);
                    if (h.blocks.size() > 16) {
                        mine = h.blocks.front();
                        h.blocks.pop_front();
                        got = true;
                    }
                }
                if (got) {
                    if (!blockIntact(mine.first, mine.second, mine.second))
                        ++damaged;
                    tuzFree(mine.first);
                    if (tuzGetError())
                        ++errors;
                }
            }
            if (scoped)
                tuzAllocationBudgetLeave(&scope);
            tuzTempClear();
        });
    }
    for (auto &th : threads)
        th.join();
    for (Handoff &h : handoff) {
        for (auto &b : h.blocks) {
            EXPECT_TRUE(blockIntact(b.first, b.second, b.second));
            tuzFree(b.first);
        }
    }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    xmemdebugsnapshot after;
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
    EXPECT_EQ(after.LiveBytes, before.LiveBytes);
    EXPECT_EQ(after.DoubleFreeCount + after.InvalidFreeCount + after.OverflowCount + after.UnderflowCount, 0u);
    EXPECT_EQ(after.TempCurrentBytes, 0u);
    xallocationbudgetinfo info;
    memset(&info, 0, sizeof info);
    info.Size = sizeof info;
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_EQ(info.LiveBytes, 0u);
    EXPECT_EQ(info.LiveCount, 0u);
    EXPECT_GT(info.PeakBytes, 0u);
    tuzAllocationBudgetFree(budget);
    xmemstats s;
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    EXPECT_GE(s.MallocCalls, uint64_t(kThreads) * kRounds);
    EXPECT_EQ(s.BlockAllocCalls, s.BlockFreeCalls);
}

// Blocks freed on a neighbouring thread and then freed again by their owner:
// every second free is a tracked double free, counted once.
TEST(HeapThreads, DoubleFreesAcrossThreadsAreCaughtAndStatisticsAddUp)
{
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    const uint64_t refused = expectCrossThreadFreesAddUp();
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.DoubleFreeCount - before.DoubleFreeCount, refused);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}

// Two threads free the same pooled blocks at once: each block is released
// exactly once, every other free is a double free, and no block is handed out
// twice afterwards.
TEST(HeapThreads, RacingFreesReleaseEachBlockOnce)
{
    expectRacingFreesReleaseEachBlockOnce();
}

// Live snapshots taken while other threads allocate, resize in place and free
// tracked blocks list only whole blocks.
TEST(HeapThreads, LiveSnapshotsDuringTraffic)
{
    static const char kSite[] = "traffic";
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                void *p = tuzMallocAt(100, kSite, 1);
                p = tuzReallocAt(p, 110, kSite, 2);  // same class: in place
                tuzFreeAt(p, kSite, 3);
            }
        });
    }
    struct Seen {
        int bad = 0;
    } seen;
    for (int i = 0; i < 200; ++i) {
        tuzMemDebugVisitLive(
            [](const xmemdebugallocation *a, ptr user) {
                if (a->File == kSite && !((a->Size == 100 && a->Line == 1) || (a->Size == 110 && a->Line == 2)))
                    ++static_cast<Seen *>(user)->bad;
                return true;
            },
            &seen);
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(seen.bad, 0);
}

// Every tracked allocation and free takes the debug word. Its holder parked
// off the processor leaves the allocating threads asleep, not spinning, and
// each of them allocates and frees once it lets go.
TEST(HeapThreads, TrackedAllocationsSleepWhileTheDebugWordsHolderIsParked)
{
    constexpr int kThreads = 6;
    ASSERT_TRUE(tuzMemDebugEnabled());
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    EXPECT_TRUE(parkHolderWhileThreadsContend(
        nullptr, kThreads, [] { tuz::mem::debugLock(); }, [] { tuz::mem::debugUnlock(); },
        [] { tuzFree(tuzMalloc(64)); }));
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.AllocCount - before.AllocCount, uint64_t(kThreads));
    EXPECT_EQ(after.FreeCount - before.FreeCount, uint64_t(kThreads));
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}

}  // namespace
