// Thread and fiber slot tables and the slot registry: per-thread and per-fiber
// values, destructors in retirement order at thread exit, at fiber-table unit
// and when a slot is freed, and retirement of the registry.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "platform/syserr.h"

namespace {

std::mutex gLogLock;
std::string gLog;

void note(const char *what)
{
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog += what;
}

void dtorA(ptr v) { note(static_cast<const char *>(v)); }
void dtorB(ptr v) { note(static_cast<const char *>(v)); }
void dtorC(ptr v) { note(static_cast<const char *>(v)); }

std::string takeLog()
{
    std::lock_guard<std::mutex> lock(gLogLock);
    std::string s;
    s.swap(gLog);
    return s;
}

struct Slots {
    tuzslotrecord a{}, b{}, c{}, t{};
    Slots()
    {
        /* Registered out of order: retirement order decides who goes first. */
        EXPECT_GE(tuzThreadSlotAlloc(&a, dtorA, 2, true), 0);
        EXPECT_GE(tuzThreadSlotAlloc(&b, dtorB, 0, true), 0);
        EXPECT_GE(tuzThreadSlotAlloc(&c, dtorC, 1, true), 0);
        EXPECT_GE(tuzThreadSlotAlloc(&t, nullptr, 3, false), 0);
    }
    ~Slots()
    {
        for (tuzslotrecord *r : {&a, &b, &c, &t})
            tuzThreadSlotFree(r);
    }
    void fill(const char *pa, const char *pb, const char *pc)
    {
        tuzThreadSlotSet(&a, const_cast<char *>(pa));
        tuzThreadSlotSet(&b, const_cast<char *>(pb));
        tuzThreadSlotSet(&c, const_cast<char *>(pc));
    }
};

TEST(Slot, ThreadExitRunsDestructorsInRetirementOrder)
{
    Slots s;
    takeLog();
    std::thread([&] {
        s.fill("2", "0", "1");
        tuzThreadSlotSet(&s.t, &s);
        EXPECT_EQ(tuzThreadSlotGet(&s.t), &s);
    }).join();
    EXPECT_EQ(takeLog(), "012");
    EXPECT_EQ(tuzThreadSlotGet(&s.a), nullptr);
    EXPECT_EQ(tuzThreadSlotGet(&s.t), nullptr);
}

pthread_key_t gLateKey;
tuzslotrecord *gLateSlot;

void storeLate(void *) { tuzThreadSlotSet(gLateSlot, const_cast<char *>("L")); }

TEST(Slot, ValuesStoredAfterExitTeardownAreStillDestroyed)
{
    Slots s;
    gLateSlot = &s.a;
    takeLog();
    std::thread([] {
        /* Registers the thread first, so the runtime's exit hook runs before the
         * destructor of the key made below, which then stores a value. */
        tuzThreadSlotSet(gLateSlot, const_cast<char *>("1"));
        ASSERT_EQ(pthread_key_create(&gLateKey, storeLate), 0);
        pthread_setspecific(gLateKey, &gLateKey);
    }).join();
    pthread_key_delete(gLateKey);
    EXPECT_EQ(takeLog(), "1L");
}

TEST(Slot, FiberTablesKeepTheirOwnValues)
{
    Slots s;
    takeLog();
    s.fill("x", nullptr, nullptr);
    tuzflstable fiber;
    tuzPlatformFlsTableInit(&fiber);
    EXPECT_EQ(tuzPlatformFlsSwap(&fiber), nullptr);
    EXPECT_EQ(tuzThreadSlotGet(&s.a), nullptr);
    s.fill("A", "B", "C");
    EXPECT_EQ(tuzPlatformFlsSwap(nullptr), &fiber);
    EXPECT_STREQ(static_cast<char *>(tuzThreadSlotGet(&s.a)), "x");
    tuzPlatformFlsTableUnit(&fiber);
    EXPECT_EQ(takeLog(), "BCA");
    EXPECT_EQ(tuzPlatformFlsCurrent(), nullptr);
    tuzThreadSlotSet(&s.a, nullptr);
}

TEST(Slot, FreeingAFiberSlotDestroysEveryThreadsValue)
{
    tuzslotrecord r{};
    ASSERT_GE(tuzThreadSlotAlloc(&r, dtorA, 1, true), 0);
    takeLog();
    std::atomic<bool> stored{false}, freed{false};
    std::thread other([&] {
        tuzThreadSlotSet(&r, const_cast<char *>("o"));
        stored = true;
        while (!freed)
            std::this_thread::yield();
        EXPECT_EQ(tuzThreadSlotGet(&r), nullptr);
    });
    while (!stored)
        std::this_thread::yield();
    tuzThreadSlotSet(&r, const_cast<char *>("m"));
    EXPECT_TRUE(tuzThreadSlotFree(&r));
    freed = true;
    other.join();
    std::string log = takeLog();
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, "mo");
    EXPECT_FALSE(tuzThreadSlotFree(&r));
}

TEST(Slot, FreshIndexReadsNullEverywhere)
{
    tuzslotrecord r{};
    int32_t index = tuzThreadSlotAlloc(&r, nullptr, 3, false);
    ASSERT_GE(index, 0);
    int value = 0;
    tuzThreadSlotSet(&r, &value);
    ASSERT_TRUE(tuzThreadSlotFree(&r));
    ASSERT_EQ(tuzThreadSlotAlloc(&r, nullptr, 3, false), index);
    EXPECT_EQ(tuzThreadSlotGet(&r), nullptr);
    EXPECT_TRUE(tuzThreadSlotFree(&r));
}

TEST(Slot, RefusesBadRegistrations)
{
    tuzslotrecord r{};
    EXPECT_EQ(tuzThreadSlotAlloc(&r, nullptr, 4, true), -1);
    EXPECT_EQ(tuzPlatformGetLastError(), 87u);
    EXPECT_EQ(tuzThreadSlotAlloc(nullptr, nullptr, 0, true), -1);
    ASSERT_GE(tuzThreadSlotAlloc(&r, nullptr, 0, true), 0);
    EXPECT_EQ(tuzThreadSlotAlloc(&r, nullptr, 0, true), -1);
    EXPECT_TRUE(tuzThreadSlotFree(&r));
    EXPECT_FALSE(tuzPlatformFlsSet(TUZ_PLATFORM_FLS_CAPACITY - 1, &r));
    EXPECT_EQ(tuzPlatformGetLastError(), 87u);
}

TEST(Slot, FiberTableRunsOutOfIndices)
{
    std::vector<int32_t> taken;
    int32_t i;
    while ((i = tuzPlatformFlsAlloc(nullptr, 3)) >= 0)
        taken.push_back(i);
    EXPECT_EQ(tuzPlatformGetLastError(), 8u);
    EXPECT_GT(taken.size(), 100u);
    for (int32_t t : taken)
        EXPECT_TRUE(tuzPlatformFlsFree(t));
}

TEST(Slot, RetirementGivesSlotsBackInOrderAndIsFinal)
{
    EXPECT_EXIT(
        {
            Slots s;
            s.fill("2", "0", "1");
            takeLog();
            if (!tuzRuntimeRetireThreadStorage() || takeLog() != "012")
                std::_Exit(1);
            if (!tuzRuntimeRetireThreadStorage())
                std::_Exit(2);
            tuzslotrecord late{};
            if (tuzThreadSlotAlloc(&late, nullptr, 0, true) != -1 || tuzPlatformGetLastError() != 87)
                std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
