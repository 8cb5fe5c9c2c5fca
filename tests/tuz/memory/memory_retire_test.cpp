// The heap and the scratch arenas after the runtime's thread storage was
// retired: caches are flushed back to the global lists, later allocations run
// without a cache, and the default arena is refused.
#include <gtest/gtest.h>
#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/temp.h>

#include <vector>

#include "memory/memory_internal.h"

namespace {

TEST(HeapRetire, WorksWithoutCachesAfterRetirement)
{
    constexpr size_t kClass = 9;
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(tuzMalloc(kClass * 16 + 1));
    for (void *p : blocks)
        tuzFree(p);
    ASSERT_NE(tuzTemp(10), nullptr);
    uint32_t cached = 0, globalBefore = 0;
    tuz::mem::heapClassCounts(kClass, &cached, &globalBefore);
    EXPECT_GT(cached, 0u);

    ASSERT_TRUE(tuzRuntimeRetireThreadStorage());
    uint32_t cachedAfter = 0, globalAfter = 0;
    tuz::mem::heapClassCounts(kClass, &cachedAfter, &globalAfter);
    EXPECT_EQ(cachedAfter, 0u);
    EXPECT_EQ(globalAfter, globalBefore + cached);

    void *p = tuzMalloc(kClass * 16 + 1);
    ASSERT_NE(p, nullptr);
    tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuz::mem::heapClassCounts(kClass, &cachedAfter, &globalAfter);
    EXPECT_EQ(cachedAfter, 0u);

    // The error cells are retired too, so only the NULL result is visible.
    EXPECT_EQ(tuzTempCurrent(), nullptr);
    EXPECT_EQ(tuzTemp(8), nullptr);
    xtemparena own = {};
    EXPECT_NE(tuzTempAlloc(&own, 10), nullptr);
    tuzTempUnit(&own);
}

}  // namespace
