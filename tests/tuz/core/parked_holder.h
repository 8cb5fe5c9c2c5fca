/* A spin word's holder parked off the processor (on a latch) while other
 * threads contend for the word: they must sleep in the kernel, one sleep
 * each, rather than spin, and all finish once the holder lets go. Shared by
 * the spin word tests and the heap's debug word test. */
#ifndef TUZ_TEST_PARKED_HOLDER_H
#define TUZ_TEST_PARKED_HOLDER_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "core/spin_internal.h"

/* hold() takes the word and letGo() releases it, on the holder's thread;
 * contend() runs once on each of `waiters` threads and must block on the
 * word. With the word's address given, its marks are checked too. Returns
 * whether every waiter was seen asleep before the holder let go. */
template <class Hold, class LetGo, class Contend>
bool parkHolderWhileThreadsContend(volatile uint32_t *word, int waiters, Hold hold, LetGo letGo, Contend contend)
{
    const uint64_t sleptBefore = tuz::core::spinSleepCount();
    std::latch held(1), release(1);
    std::thread holder([&] {
        hold();
        held.count_down();
        release.wait();
        letGo();
    });
    held.wait();
    std::vector<std::thread> threads;
    for (int t = 0; t < waiters; ++t)
        threads.emplace_back(contend);
    // Nothing wakes the word while its holder is parked, so each waiter
    // sleeps exactly once. A bound instead of a hang if they never do.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool asleep = false;
    while (!(asleep = tuz::core::spinSleepCount() - sleptBefore >= uint64_t(waiters)) &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    if (word) {
        EXPECT_EQ(__atomic_load_n(word, __ATOMIC_RELAXED), 2u) << "the word tells its holder there are sleepers";
    }
    release.count_down();
    holder.join();
    for (std::thread &t : threads)
        t.join();
    if (word) {
        EXPECT_EQ(__atomic_load_n(word, __ATOMIC_RELAXED), 0u);
    }
    return asleep;
}

#endif
