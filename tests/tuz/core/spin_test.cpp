// The public spin lock and the runtime's spin words: life cycle, misuse
// answers, mutual exclusion and waiters that sleep behind a preempted holder.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <tuz/spin.h>

#include <thread>
#include <vector>

#include "core/error_internal.h"
#include "tuz/core/parked_holder.h"

namespace {

xerrkind takeKind()
{
    xerrkind k = tuzErrorKind(tuzGetError());
    tuzClearError();
    return k;
}

TEST(Spin, LockCycleAndMisuse)
{
    xspinlock s = TUZ_SPIN_INIT;
    EXPECT_FALSE(tuzSpinUnlock(&s));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzSpinLock(&s));
    EXPECT_FALSE(tuzSpinTryLock(&s));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzSpinUnit(&s));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzSpinUnlock(&s));
    EXPECT_TRUE(tuzSpinTryLock(&s));
    EXPECT_TRUE(tuzSpinUnlock(&s));
    EXPECT_TRUE(tuzSpinUnit(&s));
    EXPECT_FALSE(tuzSpinLock(&s));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzSpinUnit(&s));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzSpinInit(&s));
    EXPECT_TRUE(tuzSpinTryLock(&s));
    EXPECT_TRUE(tuzSpinUnlock(&s));
}

TEST(Spin, RefusesBadPointers)
{
    alignas(8) unsigned char raw[16] = {};
    EXPECT_FALSE(tuzSpinInit(nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzSpinInit(reinterpret_cast<xspinlock *>(raw + 2)));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzSpinLock(reinterpret_cast<xspinlock *>(UINTPTR_MAX - 3)));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzSpinLock(reinterpret_cast<xspinlock *>(raw)));
    EXPECT_EQ(takeKind(), XERR_STATE);
}

TEST(Spin, DestroyKeepsAHeldLock)
{
    EXPECT_TRUE(tuzSpinDestroy(nullptr));
    xspinlock *s = tuzSpinCreate();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Magic, TUZ_SPIN_MAGIC);
    EXPECT_TRUE(tuzSpinLock(s));
    EXPECT_FALSE(tuzSpinDestroy(s));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzSpinUnlock(s));
    EXPECT_TRUE(tuzSpinDestroy(s));
}

TEST(Spin, ExcludesOtherThreads)
{
    xspinlock s = TUZ_SPIN_INIT;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                ASSERT_TRUE(tuzSpinLock(&s));
                counter++;
                ASSERT_TRUE(tuzSpinUnlock(&s));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 120000);
    EXPECT_TRUE(tuzSpinUnit(&s));
}

// The holder is parked with the word held, as a preempted one would be: each
// waiter spins a moment, then sleeps, and gets the word after the holder.
TEST(Spin, WaitersSleepBehindAParkedHolderAndAllGetTheWord)
{
    constexpr int kWaiters = 6;
    volatile uint32_t word = 0;
    int inside = 0;
    EXPECT_TRUE(parkHolderWhileThreadsContend(
        &word, kWaiters, [&] { tuzSpinAcquireInline(&word); }, [&] { tuzSpinRelease(&word); },
        [&] {
            TuzSpinGuard guard(&word);
            inside++;
        }));
    EXPECT_EQ(inside, kWaiters);

    // The public lock sleeps the same way, and unlocks a word marked 2.
    xspinlock s = TUZ_SPIN_INIT;
    inside = 0;
    EXPECT_TRUE(parkHolderWhileThreadsContend(
        &s.State.Value, kWaiters, [&] { ASSERT_TRUE(tuzSpinLock(&s)); }, [&] { ASSERT_TRUE(tuzSpinUnlock(&s)); },
        [&] {
            ASSERT_TRUE(tuzSpinLock(&s));
            inside++;
            ASSERT_TRUE(tuzSpinUnlock(&s));
        }));
    EXPECT_EQ(inside, kWaiters);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(tuzSpinUnit(&s));
}

}  // namespace
