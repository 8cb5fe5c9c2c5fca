// The public spin lock: life cycle, misuse answers and mutual exclusion.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <tuz/spin.h>

#include <thread>
#include <vector>

#include "core/error_internal.h"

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

}  // namespace
