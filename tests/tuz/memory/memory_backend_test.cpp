// A program that replaces the heap backend and switches debugging off before
// its first allocation: every block comes from its backend, nothing is
// tracked, and the backend can no longer be replaced afterwards.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<int> gAllocs{0}, gFrees{0};
int gContext;

ptr countingAlloc(ptr context, size_t size)
{
    EXPECT_EQ(context, &gContext);
    ++gAllocs;
    return malloc(size);
}
ptr countingRealloc(ptr, ptr memory, size_t size) { return realloc(memory, size); }
void countingFree(ptr, ptr memory)
{
    ++gFrees;
    free(memory);
}

// Runs first: nothing in this process has allocated yet.
TEST(HeapBackend, ReplacedAndUntrackedBeforeFirstAllocation)
{
    xallocator mine = {&gContext, countingAlloc, countingRealloc, countingFree};
    ASSERT_TRUE(tuzSetAllocator(&mine));
    ASSERT_TRUE(tuzMemDebugEnable(false));
    EXPECT_FALSE(tuzMemDebugEnabled());

    void *big = tuzMalloc(5000);
    ASSERT_NE(big, nullptr);
    int allocs = gAllocs.load();
    EXPECT_GE(allocs, 1);
    tuzFree(big);
    EXPECT_GE(gFrees.load(), 1);  // untracked direct blocks skip the quarantine
    void *small = tuzMalloc(10);
    EXPECT_GT(gAllocs.load(), allocs);  // its chunk
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    EXPECT_FALSE(s.Enabled);
    EXPECT_EQ(s.AllocCount, 0u);
    EXPECT_EQ(s.EventCount, 0u);

    // Misuse is still refused without tracking, but not recorded.
    tuzFree(small);
    tuzFree(small);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
    tuzMemDebugSnapshot(&s);
    EXPECT_EQ(s.DoubleFreeCount, 0u);

    EXPECT_FALSE(tuzSetAllocator(&mine));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();
    xallocator got;
    tuzGetAllocator(&got);
    EXPECT_EQ(got.Alloc, &countingAlloc);
    EXPECT_EQ(got.Context, &gContext);
}

}  // namespace
