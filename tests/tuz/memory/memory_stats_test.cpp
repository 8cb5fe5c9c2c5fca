// Heap statistics and allocation budgets: what each call counts, budget
// charges and rejections, blocks that keep their budget across threads, and
// scopes that must be left in LIFO order on their own thread.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_stats.h>
#include <tuz/temp.h>

#include <cstring>
#include <thread>

#include "tuz/expect_error.h"

namespace {

xmemstats stats()
{
    xmemstats s;
    tuzMemStatsGet(&s);
    return s;
}

TEST(MemStats, OffByDefaultWithFixedClassFigures)
{
    void *p = tuzMalloc(10);
    tuzFree(p);
    xmemstats s = stats();
    EXPECT_FALSE(s.Enabled);
    EXPECT_FALSE(tuzMemStatsEnabled());
    EXPECT_EQ(s.ClassStep, 16u);
    EXPECT_EQ(s.ClassCutoff, 1024u);
    EXPECT_EQ(s.ClassCount, 64u);
    EXPECT_EQ(s.MallocCalls, 0u);
    EXPECT_EQ(s.BlockAllocCalls, 0u);
    tuzMemStatsGet(nullptr);
    expectKind(XERR_ARGUMENT);
}

TEST(MemStats, CountsCallsBlocksBackendAndClasses)
{
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    void *a = tuzMalloc(100);
    void *b = tuzCalloc(3, 1000);
    EXPECT_EQ(tuzCalloc(SIZE_MAX, 2), nullptr);
    tuzClearError();
    void *c = tuzMemDup("abc", 3);
    c = tuzRealloc(c, 5);  // class 0: in place
    tuzFree(nullptr);
    tuzFree(a);
    tuzFree(b);
    tuzFree(c);
    xtemparena arena = {};
    tuzTempAlloc(&arena, 20);
    tuzTempUnit(&arena);
    xmemstats s = stats();
    tuzMemStatsEnable(false);
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.MallocCalls, 1u);
    EXPECT_EQ(s.MallocBytes, 100u);
    EXPECT_EQ(s.CallocCalls, 2u);
    EXPECT_EQ(s.CallocBytes, UINT64_MAX);  // saturated by the overflowing request
    EXPECT_EQ(s.MemDupCalls, 1u);
    EXPECT_EQ(s.MemDupBytes, 3u);
    EXPECT_EQ(s.ReallocCalls, 1u);
    EXPECT_EQ(s.ReallocBytes, 5u);
    EXPECT_EQ(s.FreeCalls, 4u);
    EXPECT_EQ(s.BlockAllocCalls, 3u);
    EXPECT_EQ(s.BlockAllocBytes, 3103u);
    EXPECT_EQ(s.PooledAllocCalls, 2u);
    EXPECT_EQ(s.PooledAllocBytes, 103u);
    EXPECT_EQ(s.DirectAllocCalls, 1u);
    EXPECT_EQ(s.DirectAllocBytes, 3000u);
    EXPECT_EQ(s.BlockFreeCalls, 3u);
    EXPECT_EQ(s.BlockFreeBytes, 3105u);
    EXPECT_EQ(s.ClassCalls[6], 1u);
    EXPECT_EQ(s.ClassBytes[6], 100u);
    EXPECT_EQ(s.ClassCalls[0], 1u);
    EXPECT_EQ(s.TempCalls, 1u);
    EXPECT_EQ(s.TempBytes, 20u);
    EXPECT_GE(s.BackingAllocCalls, 2u);  // the direct block and the scratch block
    EXPECT_GE(s.BackingAllocBytes, 3000u + 4096u);
    EXPECT_GE(s.BackingFreeCalls, 1u);
    // Disabled: nothing more is counted.
    tuzFree(tuzMalloc(1));
    EXPECT_EQ(stats().MallocCalls, 1u);
    tuzMemStatsReset();
    EXPECT_EQ(stats().MallocCalls, 0u);
}

class Budget : public ::testing::Test {
protected:
    xallocationbudget *budget = nullptr;
    void SetUp() override { ASSERT_TRUE(tuzAllocationBudgetCreate(100, &budget)); }
    void TearDown() override { tuzAllocationBudgetFree(budget); }
    xallocationbudgetinfo info()
    {
        xallocationbudgetinfo i;
        memset(&i, 0, sizeof i);
        i.Size = sizeof i;
        EXPECT_TRUE(tuzAllocationBudgetInfo(budget, &i));
        return i;
    }
};

TEST_F(Budget, ChargesRejectsAndFreesAcrossThreads)
{
    xallocationscope scope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    void *p = tuzMalloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuzMalloc(1), nullptr);
    expectKind(XERR_MEMORY);
    EXPECT_EQ(scope.Rejections, 1u);
    ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    EXPECT_EQ(scope.Rejections, 0u);  // a left scope is zeroed
    xallocationbudgetinfo i = info();
    EXPECT_EQ(i.Limit, 100u);
    EXPECT_EQ(i.LiveBytes, 100u);
    EXPECT_EQ(i.PeakBytes, 100u);
    EXPECT_EQ(i.LiveCount, 1u);
    EXPECT_EQ(i.Rejections, 1u);
    std::thread([p] { tuzFree(p); }).join();
    EXPECT_EQ(info().LiveBytes, 0u);
    EXPECT_EQ(info().LiveCount, 0u);
}

TEST_F(Budget, ZeroSizeChargesOneAndReallocMovesUnderTheBudget)
{
    xallocationscope scope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    void *z = tuzMalloc(0);
    EXPECT_EQ(info().LiveBytes, 1u);
    void *p = tuzMalloc(20);
    void *q = tuzRealloc(p, 24);  // same class, but a budgeted block always moves
    EXPECT_NE(q, p);
    EXPECT_EQ(info().LiveBytes, 25u);
    // The block's own budget is charged even outside the scope.
    ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    EXPECT_EQ(tuzRealloc(q, 200), nullptr);
    expectKind(XERR_MEMORY);
    tuzFree(q);
    tuzFree(z);
    EXPECT_EQ(info().LiveBytes, 0u);
}

TEST_F(Budget, BlocksKeepTheirBudgetAlive)
{
    xallocationscope scope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    void *p = tuzMalloc(10);
    ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    tuzAllocationBudgetFree(budget);
    budget = nullptr;
    tuzFree(p);  // the last reference goes with the block
}

TEST_F(Budget, ArgumentChecks)
{
    EXPECT_FALSE(tuzAllocationBudgetCreate(10, nullptr));
    expectKind(XERR_ARGUMENT);
    xallocationbudget *other = reinterpret_cast<xallocationbudget *>(1);
    EXPECT_FALSE(tuzAllocationBudgetCreate(0, &other));
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(other, nullptr);

    xallocationscope scope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    void *p = tuzMalloc(60);
    EXPECT_FALSE(tuzAllocationBudgetSetLimit(budget, 59));
    expectKind(XERR_ARGUMENT);
    EXPECT_FALSE(tuzAllocationBudgetSetLimit(budget, 0));
    expectKind(XERR_ARGUMENT);
    EXPECT_TRUE(tuzAllocationBudgetSetLimit(budget, 60));
    EXPECT_EQ(info().Limit, 60u);
    xallocationbudgetinfo bad = {};
    EXPECT_FALSE(tuzAllocationBudgetInfo(budget, &bad));
    expectKind(XERR_ARGUMENT);
    EXPECT_FALSE(tuzAllocationBudgetAddRef(nullptr));
    expectKind(XERR_ARGUMENT);
    tuzAllocationBudgetFree(nullptr);
    ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    tuzFree(p);
}

TEST_F(Budget, ScopesNestInLifoOrderOnTheirThread)
{
    xallocationbudget *inner = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(1000, &inner));
    xallocationscope outerScope = {}, innerScope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &outerScope));
    EXPECT_FALSE(tuzAllocationBudgetEnter(budget, &outerScope));  // not zeroed
    expectKind(XERR_ARGUMENT);
    ASSERT_TRUE(tuzAllocationBudgetEnter(inner, &innerScope));
    EXPECT_EQ(innerScope.Previous, &outerScope);
    xallocationscope saved = outerScope;
    EXPECT_FALSE(tuzAllocationBudgetLeave(&outerScope));
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(memcmp(&saved, &outerScope, sizeof saved), 0);
    void *p = tuzMalloc(500);  // charged to the innermost budget
    EXPECT_NE(p, nullptr);
    // Another thread cannot leave this thread's scope.
    bool left = true;
    std::thread([&] {
        left = tuzAllocationBudgetLeave(&innerScope);
        tuzClearError();
    }).join();
    EXPECT_FALSE(left);
    ASSERT_TRUE(tuzAllocationBudgetLeave(&innerScope));
    ASSERT_TRUE(tuzAllocationBudgetLeave(&outerScope));
    EXPECT_FALSE(tuzAllocationBudgetLeave(&outerScope));
    expectKind(XERR_ARGUMENT);
    tuzFree(p);
    tuzAllocationBudgetFree(inner);
}

}  // namespace
