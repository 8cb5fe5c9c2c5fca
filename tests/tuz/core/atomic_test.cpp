// Checked atomics: order and alignment validation, the arithmetic of each
// operation and compare-exchange's observed-value write-back.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <tuz/atomic.h>

#include <thread>
#include <vector>

#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "tuz/expect_error.h"

namespace {

TEST(Atomic, RefusesOrdersTheOperationCannotTake)
{
    xatomic32 a = TUZ_ATOMIC32_INIT(5);
    EXPECT_EQ(tuzAtomic32Load(&a, XMEMORY_RELEASE), 0u);
    expectArgument();
    tuzAtomic32Store(&a, 9, XMEMORY_ACQUIRE);
    expectArgument();
    EXPECT_EQ(tuzAtomic32Load(&a, XMEMORY_ACQUIRE), 5u);
    EXPECT_EQ(tuzAtomic32Exchange(&a, 1, (xmemoryorder)5), 0u);
    expectArgument();
    tuzAtomicThreadFence((xmemoryorder)7);
    expectArgument();
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzAtomicThreadFence(XMEMORY_ACQ_REL);
    tuzAtomicSignalFence(XMEMORY_RELAXED);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Atomic, CompareExchangeOrderPairs)
{
    struct Case {
        xmemoryorder success, failure;
        bool accepted;
    } cases[] = {
        {XMEMORY_RELAXED, XMEMORY_RELAXED, true},  {XMEMORY_RELAXED, XMEMORY_ACQUIRE, false},
        {XMEMORY_RELEASE, XMEMORY_RELAXED, true},  {XMEMORY_RELEASE, XMEMORY_ACQUIRE, false},
        {XMEMORY_ACQUIRE, XMEMORY_ACQUIRE, true},  {XMEMORY_ACQ_REL, XMEMORY_SEQ_CST, false},
        {XMEMORY_SEQ_CST, XMEMORY_ACQUIRE, true},  {XMEMORY_SEQ_CST, XMEMORY_SEQ_CST, true},
        {XMEMORY_SEQ_CST, XMEMORY_RELEASE, false}, {XMEMORY_ACQUIRE, XMEMORY_ACQ_REL, false},
        {(xmemoryorder)5, XMEMORY_RELAXED, false},
    };
    for (const Case &c : cases) {
        xatomic64 a = TUZ_ATOMIC64_INIT(10);
        uint64_t expected = 10;
        EXPECT_EQ(tuzAtomic64CompareExchange(&a, &expected, 11, c.success, c.failure), c.accepted)
            << c.success << "/" << c.failure;
        if (c.accepted)
            EXPECT_EQ(tuzGetError(), nullptr);
        else
            expectArgument();
        EXPECT_EQ(tuzAtomic64Load(&a, XMEMORY_RELAXED), c.accepted ? 11u : 10u);
    }
}

TEST(Atomic, MismatchWritesObservedValue)
{
    xatomic32 a = TUZ_ATOMIC32_INIT(7);
    uint32_t expected = 3;
    EXPECT_FALSE(tuzAtomic32CompareExchange(&a, &expected, 4, XMEMORY_SEQ_CST, XMEMORY_SEQ_CST));
    EXPECT_EQ(expected, 7u);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzAtomic32CompareExchange(&a, nullptr, 4, XMEMORY_SEQ_CST, XMEMORY_SEQ_CST));
    expectArgument();

    int x = 0, y = 0;
    xatomicptr p = TUZ_ATOMICPTR_INIT(&x);
    ptr e = &y;
    EXPECT_FALSE(tuzAtomicPtrCompareExchange(&p, &e, &y, XMEMORY_ACQ_REL, XMEMORY_ACQUIRE));
    EXPECT_EQ(e, &x);
    EXPECT_TRUE(tuzAtomicPtrCompareExchange(&p, &e, &y, XMEMORY_ACQ_REL, XMEMORY_ACQUIRE));
    EXPECT_EQ(tuzAtomicPtrLoad(&p, XMEMORY_ACQUIRE), &y);
    EXPECT_EQ(tuzAtomicPtrExchange(&p, nullptr, XMEMORY_SEQ_CST), &y);
}

TEST(Atomic, RefusesNullAndMisalignedCells)
{
    alignas(8) unsigned char raw[24] = {};
    auto *misaligned64 = reinterpret_cast<xatomic64 *>(raw + 4);
    EXPECT_EQ(tuzAtomic64FetchAdd(misaligned64, 1, XMEMORY_SEQ_CST), 0u);
    expectArgument();
    tuzAtomic64Init(misaligned64, 3);
    expectArgument();
    EXPECT_EQ(raw[4], 0);
    auto *misaligned32 = reinterpret_cast<xatomic32 *>(raw + 2);
    EXPECT_EQ(tuzAtomic32FetchOr(misaligned32, 1, XMEMORY_SEQ_CST), 0u);
    expectArgument();
    auto *misalignedPtr = reinterpret_cast<xatomicptr *>(raw + 4);
    EXPECT_EQ(tuzAtomicPtrLoad(misalignedPtr, XMEMORY_RELAXED), nullptr);
    expectArgument();
    EXPECT_EQ(tuzAtomic32Load(nullptr, XMEMORY_RELAXED), 0u);
    expectArgument();
    EXPECT_TRUE(tuzAtomicIsLockFree(4));
    EXPECT_TRUE(tuzAtomicIsLockFree(8));
    EXPECT_FALSE(tuzAtomicIsLockFree(16));
    EXPECT_FALSE(tuzAtomicIsLockFree(1));
}

TEST(Atomic, FetchOperationsReturnThePreviousValue)
{
    xatomic32 a;
    tuzAtomic32Init(&a, 0xF0);
    EXPECT_EQ(tuzAtomic32FetchAdd(&a, 0x10, XMEMORY_RELAXED), 0xF0u);
    EXPECT_EQ(tuzAtomic32FetchSub(&a, 0x20, XMEMORY_RELAXED), 0x100u);
    EXPECT_EQ(tuzAtomic32FetchAnd(&a, 0x0F, XMEMORY_RELAXED), 0xE0u);
    EXPECT_EQ(tuzAtomic32FetchOr(&a, 0x3, XMEMORY_RELAXED), 0x0u);
    EXPECT_EQ(tuzAtomic32FetchXor(&a, 0x1, XMEMORY_RELAXED), 0x3u);
    EXPECT_EQ(tuzAtomic32Load(&a, XMEMORY_SEQ_CST), 0x2u);
    EXPECT_EQ(tuzAtomic32FetchSub(&a, 3, XMEMORY_RELAXED), 2u);
    EXPECT_EQ(tuzAtomic32Load(&a, XMEMORY_SEQ_CST), 0xFFFFFFFFu);

    xatomic64 b = TUZ_ATOMIC64_INIT(1);
    EXPECT_EQ(tuzAtomic64FetchAdd(&b, 1ull << 40, XMEMORY_SEQ_CST), 1u);
    EXPECT_EQ(tuzAtomic64FetchXor(&b, 1, XMEMORY_SEQ_CST), (1ull << 40) + 1);
    EXPECT_EQ(tuzAtomic64FetchOr(&b, 2, XMEMORY_SEQ_CST), 1ull << 40);
    EXPECT_EQ(tuzAtomic64FetchAnd(&b, 2, XMEMORY_SEQ_CST), (1ull << 40) | 2);
    EXPECT_EQ(tuzAtomic64Exchange(&b, 9, XMEMORY_SEQ_CST), 2u);
    EXPECT_EQ(tuzAtomic64FetchSub(&b, 10, XMEMORY_SEQ_CST), 9u);
    EXPECT_EQ(tuzAtomic64Load(&b, XMEMORY_SEQ_CST), UINT64_MAX);
}

TEST(Atomic, ConcurrentAddsAndSpinWordsLoseNothing)
{
    xatomic64 counter = TUZ_ATOMIC64_INIT(0);
    volatile uint32_t word = 0;
    uint64_t guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                tuzAtomic64FetchAdd(&counter, 1, XMEMORY_RELAXED);
                TuzSpinGuard guard(&word);
                guarded++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(tuzAtomic64Load(&counter, XMEMORY_SEQ_CST), 80000u);
    EXPECT_EQ(guarded, 80000u);
    EXPECT_EQ(tuzAtomic32LoadFull(&word), 0u);
}

TEST(Atomic, SetupRunsOnceAndFailureIsFinal)
{
    volatile uint32_t word = 0;
    int runs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            EXPECT_EQ(tuzSetupOnce(&word, [&] { runs++; return true; }), TUZ_SETUP_READY);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs, 1);
    volatile uint32_t failing = 0;
    EXPECT_EQ(tuzSetupOnce(&failing, [] { return false; }), TUZ_SETUP_FAILED);
    EXPECT_EQ(tuzSetupOnce(&failing, [] { return true; }), TUZ_SETUP_FAILED);
}

}  // namespace
