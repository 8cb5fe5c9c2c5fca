/* Eight threads each allocate a set of blocks and hand it to their neighbour,
 * which frees it; then every thread frees its own set again. The second frees
 * run on another thread than the first, after it: each must be refused as a
 * double free, no block may reach two holders afterwards, and the statistics
 * gathered on all threads must add up exactly. Shared by the tracked and
 * untracked heap tests. */
#ifndef TUZ_TEST_CROSS_THREAD_FREES_H
#define TUZ_TEST_CROSS_THREAD_FREES_H

#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_stats.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

/* Returns how many of the second frees were refused with STATE. */
inline uint64_t expectCrossThreadFreesAddUp()
{
    constexpr int kThreads = 8;
    constexpr int kBlocks = 3000;
    // Every 97th block is direct; it is freed once only, since a direct block
    // given back to the backend no longer has a header to refuse with.
    auto sizeOf = [](int t, int i) -> size_t { return i % 97 == 0 ? 1025 + size_t(i) : size_t(t * 131 + i) % 1025; };
    auto stampOf = [](int t, int i) { return static_cast<uint8_t>(t * 31 + i); };
    uint64_t bytes = 0, pooled = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kBlocks; ++i) {
            bytes += sizeOf(t, i);
            pooled += sizeOf(t, i) <= 1024;
        }

    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    std::vector<std::vector<uint8_t *>> sets(kThreads);
    std::vector<std::vector<uint8_t *>> again(kThreads);
    std::latch allocated(kThreads), handedOver(kThreads), refreed(kThreads);
    std::atomic<int> damaged{0}, lost{0}, unexpected{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                auto *p = static_cast<uint8_t *>(tuzMalloc(sizeOf(t, i)));
                if (p)
                    memset(p, stampOf(t, i), sizeOf(t, i));
                else
                    ++lost;
                sets[t].push_back(p);
            }
            allocated.arrive_and_wait();
            // The neighbour's set, freed here.
            const int from = (t + 1) % kThreads;
            for (int i = 0; i < kBlocks; ++i) {
                uint8_t *p = sets[from][i];
                for (size_t k = 0; k < sizeOf(from, i); ++k)
                    if (p[k] != stampOf(from, i)) {
                        ++damaged;
                        break;
                    }
                tuzFree(p);
                if (tuzGetError()) {
                    ++unexpected;
                    tuzClearError();
                }
            }
            handedOver.arrive_and_wait();
            // Its own pooled blocks once more, after the neighbour freed them.
            for (int i = 0; i < kBlocks; ++i) {
                if (sizeOf(t, i) > 1024)
                    continue;
                tuzFree(sets[t][i]);
                const xerror *e = tuzGetError();
                if (e && tuzErrorKind(e) == XERR_STATE)
                    ++refused;
                else
                    ++unexpected;
                tuzClearError();
            }
            refreed.arrive_and_wait();
            for (int i = 0; i < kBlocks; ++i)
                again[t].push_back(static_cast<uint8_t *>(tuzMalloc(sizeOf(t, i))));
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(refused.load(), pooled);

    std::vector<uint8_t *> all;
    for (auto &v : again)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (uint8_t *p : all)
        tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);

    xmemstats s;
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    const uint64_t blocks = uint64_t(kThreads) * kBlocks;
    EXPECT_EQ(s.MallocCalls, 2 * blocks);
    EXPECT_EQ(s.MallocBytes, 2 * bytes);
    EXPECT_EQ(s.FreeCalls, 2 * blocks + pooled);
    EXPECT_EQ(s.BlockAllocCalls, 2 * blocks);
    EXPECT_EQ(s.BlockAllocBytes, 2 * bytes);
    EXPECT_EQ(s.BlockFreeCalls, 2 * blocks);
    EXPECT_EQ(s.BlockFreeBytes, 2 * bytes);
    EXPECT_EQ(s.PooledAllocCalls, 2 * pooled);
    EXPECT_EQ(s.DirectAllocCalls, 2 * (blocks - pooled));
    uint64_t classCalls = 0;
    for (uint64_t c : s.ClassCalls)
        classCalls += c;
    EXPECT_EQ(classCalls, 2 * pooled);
    return refused.load();
}

#endif
