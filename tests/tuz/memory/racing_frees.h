/* Two threads free the same blocks at once: each block is released exactly
 * once, every other free is refused as a double free, and no block is handed
 * out twice afterwards. Shared by the tracked and untracked heap tests. */
#ifndef TUZ_TEST_RACING_FREES_H
#define TUZ_TEST_RACING_FREES_H

#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

inline void expectRacingFreesReleaseEachBlockOnce()
{
    constexpr int kBlocks = 2000;
    std::vector<void *> blocks;
    for (int i = 0; i < kBlocks; ++i)
        blocks.push_back(tuzMalloc(48));
    std::atomic<int> ready{0}, states{0}, others{0};
    auto freer = [&] {
        ++ready;
        while (ready.load() < 2) {
        }
        for (void *p : blocks) {
            tuzFree(p);
            if (const xerror *e = tuzGetError()) {
                if (tuzErrorKind(e) == XERR_STATE)
                    ++states;
                else
                    ++others;
                tuzClearError();
            }
        }
    };
    std::thread a(freer), b(freer);
    a.join();
    b.join();
    EXPECT_EQ(states.load(), kBlocks);
    EXPECT_EQ(others.load(), 0);
    std::vector<void *> again;
    for (int i = 0; i < 3 * kBlocks; ++i)
        again.push_back(tuzMalloc(48));
    std::vector<void *> sorted = again;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (void *p : again)
        tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
}

#endif
