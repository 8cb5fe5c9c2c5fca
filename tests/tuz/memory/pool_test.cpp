// Memory pools: page slot bookkeeping (free-list order, emptying, bitmaps),
// refused frees of foreign, interior and freed pointers with the exact
// "tuz.pool" errors, mark and sweep, the retain policy, visits that refuse
// every change, and randomized runs of the fixed and variable pools against
// a model of the live blocks.
#include <tuz/memory_debug.h>
#include <tuz/pool.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tuz/containers/container_test_util.h"
#include "tuz/expect_error.h"

namespace {

using PoolTest = ContainerTest;

void expectPool(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    expectError({kind, "tuz.pool", code, operation, message});
}

constexpr cstr kPageSlot = "pointer does not identify a slot in this memory pool page.";
constexpr cstr kNotAllocated = "memory pool slot is not allocated.";
constexpr cstr kForeignFixed = "pointer does not belong to this fixed-size memory pool.";
constexpr cstr kForeignVariable = "pointer does not belong to this variable-size memory pool.";
constexpr cstr kPoolVisit = "memory pool allocation set cannot change during a visit.";

TEST_F(PoolTest, PageInitRefusesBadLayoutsAndZeroesTheRecord)
{
    struct Case {
        size_t itemSize, alignment, capacity;
        int32_t code;
        cstr message;
    } cases[] = {
        {0, 16, 4, XPOOL_ERROR_INVALID_SIZE, "item size must be non-zero."},
        {8, 0, 4, XPOOL_ERROR_INVALID_ALIGNMENT, "alignment must be a power of two."},
        {8, 24, 4, XPOOL_ERROR_INVALID_ALIGNMENT, "alignment must be a power of two."},
        {8, 16, 0, XPOOL_ERROR_INVALID_CAPACITY, "page capacity must be between one and 256."},
        {8, 16, 257, XPOOL_ERROR_INVALID_CAPACITY, "page capacity must be between one and 256."},
    };
    for (const Case &c : cases) {
        xpoolpage page;
        memset(&page, 0xAB, sizeof page);
        EXPECT_FALSE(tuzPoolPageInitLayout(&page, c.itemSize, c.alignment, c.capacity));
        expectPool(XERR_ARGUMENT, c.code, "page.init", c.message);
        EXPECT_EQ(page.Flags, 0);
        EXPECT_EQ(page.Allocation, nullptr);
    }
    EXPECT_EQ(tuzPoolPageCreateLayout(SIZE_MAX / 2, 16, 256), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);

    xpoolpage page;
    ASSERT_TRUE(tuzPoolPageInitLayout(&page, 24, 64, 3));
    EXPECT_EQ(page.Stride, 64u);
    EXPECT_EQ(page.MemorySize, 192u);
    EXPECT_EQ((uintptr_t)page.Memory % 64, 0u);
    xpoolpageinfo info;
    tuzPoolPageGetInfo(&page, &info);
    EXPECT_EQ(info.ItemSize, 24u);
    EXPECT_EQ(info.Capacity, 3u);
    tuzPoolPageUnit(&page);
    EXPECT_EQ(page.Flags, 0);
    tuzPoolPageGetInfo(&page, &info);
    EXPECT_EQ(info.Capacity, 0u);
}

TEST_F(PoolTest, PageHandsOutFreedSlotsLastInFirstOutAndRestartsWhenEmpty)
{
    xpoolpage *page = tuzPoolPageCreateLayout(10, 8, 5);
    ASSERT_NE(page, nullptr);
    bytes slot[5];
    for (int i = 0; i < 5; i++) {
        slot[i] = (bytes)tuzPoolPageAlloc(page);
        ASSERT_EQ(slot[i], page->Memory + i * 16);
    }
    EXPECT_EQ(tuzPoolPageAlloc(page), nullptr);
    expectPool(XERR_AGAIN, XPOOL_ERROR_PAGE_FULL, "page.alloc", "memory pool page is full.");

    ASSERT_TRUE(tuzPoolPageFree(page, slot[3]));
    ASSERT_TRUE(tuzPoolPageFreeAt(page, 1));
    EXPECT_EQ(page->FreeCount, 2);
    EXPECT_EQ(tuzPoolPageAlloc(page), slot[1]);
    EXPECT_EQ(tuzPoolPageAlloc(page), slot[3]);

    size_t index = 9;
    ASSERT_TRUE(tuzPoolPageIndex(page, slot[4], &index));
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(tuzPoolPageGet(page, 2), slot[2]);
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(tuzPoolPageFree(page, slot[i]));
    // Emptied completely: the next slot is slot 0 again, from a clean free list.
    EXPECT_EQ(page->NextIndex, 0);
    EXPECT_EQ(page->FreeCount, 0);
    EXPECT_EQ(tuzPoolPageGet(page, 2), nullptr);
    EXPECT_EQ(tuzPoolPageAlloc(page), slot[0]);
    ptr zeroed = tuzPoolPageCalloc(page);
    ASSERT_EQ(zeroed, slot[1]);
    EXPECT_EQ(memcmp(zeroed, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
    EXPECT_EQ(takePreset(), Preset::None);
    tuzPoolPageDestroy(page);
}

TEST_F(PoolTest, PageRefusesBadFreesWithoutChangingAnything)
{
    xpoolpage page;
    ASSERT_TRUE(tuzPoolPageInitLayout(&page, 16, 16, 1));
    bytes p = (bytes)tuzPoolPageAlloc(&page);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuzPoolPageAlloc(&page), nullptr);
    expectPool(XERR_AGAIN, XPOOL_ERROR_PAGE_FULL, "page.alloc", "memory pool page is full.");

    int foreign = 0;
    for (const void *bad : {(const void *)(p + 8), (const void *)&foreign, (const void *)(p + 16)}) {
        EXPECT_FALSE(tuzPoolPageFree(&page, (ptr)bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kPageSlot);
        EXPECT_FALSE(tuzPoolPageOwns(&page, bad));
        EXPECT_FALSE(tuzPoolPageMark(&page, (ptr)bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.mark",
                   "pointer does not identify an allocated slot in this memory pool page.");
    }
    EXPECT_EQ(page.LiveCount, 1);
    ASSERT_TRUE(tuzPoolPageFree(&page, p));
    ASSERT_TRUE(tuzPoolPageAlloc(&page) == p);
    ASSERT_TRUE(tuzPoolPageFreeAt(&page, 0));
    EXPECT_FALSE(tuzPoolPageFreeAt(&page, 0));
    expectPool(XERR_RANGE, XPOOL_ERROR_INDEX_OUT_OF_RANGE, "page.free_at", "memory pool slot index is out of range.");

    ASSERT_TRUE(tuzPoolPageInitLayout(&page, 16, 16, 4));
    bytes a = (bytes)tuzPoolPageAlloc(&page);
    bytes b = (bytes)tuzPoolPageAlloc(&page);
    ASSERT_TRUE(tuzPoolPageFree(&page, a));
    EXPECT_FALSE(tuzPoolPageFree(&page, a));
    expectPool(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free", kNotAllocated);
    EXPECT_FALSE(tuzPoolPageFreeAt(&page, 0));
    expectPool(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free_at", kNotAllocated);
    EXPECT_FALSE(tuzPoolPageFreeAt(&page, 2));
    expectPool(XERR_RANGE, XPOOL_ERROR_INDEX_OUT_OF_RANGE, "page.free_at", "memory pool slot index is out of range.");
    size_t index = 0;
    EXPECT_FALSE(tuzPoolPageIndex(&page, a, &index));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.index",
               "pointer does not identify an allocated slot in this memory pool page.");
    EXPECT_EQ(page.LiveCount, 1);
    EXPECT_EQ(page.FreeCount, 1);
    EXPECT_TRUE(tuzPoolPageOwns(&page, b));

    // A record whose counters disagree is refused before anything is touched.
    page.FreeCount = 0;
    EXPECT_EQ(tuzPoolPageAlloc(&page), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    page.FreeCount = 1;
    EXPECT_FALSE(tuzPoolPageFree(&page, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzPoolPageUnit(&page);
    EXPECT_EQ(tuzPoolPageAlloc(&page), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
}

TEST_F(PoolTest, PageMarkSweepAndReset)
{
    xpoolpage page;
    ASSERT_TRUE(tuzPoolPageInit(&page, 8));
    ptr p[5];
    for (ptr &x : p)
        x = tuzPoolPageAlloc(&page);
    ASSERT_TRUE(tuzPoolPageMark(&page, p[1]));
    ASSERT_TRUE(tuzPoolPageMark(&page, p[3]));
    EXPECT_EQ(tuzPoolPageSweep(&page), 3u);
    EXPECT_TRUE(tuzPoolPageOwns(&page, p[1]));
    EXPECT_TRUE(tuzPoolPageOwns(&page, p[3]));
    EXPECT_EQ(page.Marked[0], 0u);
    EXPECT_EQ(tuzPoolPageSweep(&page), 2u);
    EXPECT_EQ(page.NextIndex, 0);

    for (ptr &x : p)
        x = tuzPoolPageAlloc(&page);
    ASSERT_TRUE(tuzPoolPageMark(&page, p[0]));
    EXPECT_EQ(tuzPoolPageFreeMarked(&page), 1u);
    EXPECT_FALSE(tuzPoolPageOwns(&page, p[0]));
    EXPECT_EQ(tuzPoolPageFreeMarked(&page), 0u);
    EXPECT_EQ(tuzPoolPageReset(&page), 4u);
    EXPECT_EQ(page.LiveCount, 0);
    EXPECT_EQ(tuzPoolPageAlloc(&page), p[0]);
    tuzPoolPageUnit(&page);
}

TEST_F(PoolTest, PoolChoosesPageCapacityFromTheStride)
{
    struct Case {
        size_t itemSize, alignment, stride, pageCapacity;
    } cases[] = {
        {24, 16, 32, 256}, {1, 16, 16, 256}, {300, 16, 304, 215}, {100000, 16, 100000, 1}, {65536, 16, 65536, 1},
        {65537, 16, 65552, 1}, {40, 64, 64, 256},
    };
    for (const Case &c : cases) {
        xpool pool;
        ASSERT_TRUE(tuzPoolInitAligned(&pool, c.itemSize, c.alignment));
        xpoolinfo info;
        tuzPoolGet(&pool, &info);
        EXPECT_EQ(info.Stride, c.stride) << c.itemSize;
        EXPECT_EQ(info.PageCapacity, c.pageCapacity) << c.itemSize;
        ptr p = tuzPoolAlloc(&pool);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % c.alignment, 0u);
        tuzPoolGet(&pool, &info);
        EXPECT_EQ(info.Capacity, c.pageCapacity);
        tuzPoolUnit(&pool);
    }
    xpool pool;
    memset(&pool, 0xCD, sizeof pool);
    EXPECT_FALSE(tuzPoolInitLayout(&pool, 8, 16, 0));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_CAPACITY, "pool.init", "page capacity must be between one and 256.");
    EXPECT_EQ(pool.Flags, 0u);
    EXPECT_FALSE(tuzPoolInit(&pool, 0));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_SIZE, "pool.init", "item size must be non-zero.");
    EXPECT_EQ(tuzPoolCreateAligned(8, 12), nullptr);
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "pool.init", "alignment must be a power of two.");
}

TEST_F(PoolTest, PoolKeepsRetainEmptyPagesAndTrims)
{
    xpool *pool = tuzPoolCreateLayout(32, 16, 4);
    ASSERT_NE(pool, nullptr);
    std::vector<ptr> objects;
    for (int i = 0; i < 12; i++)
        objects.push_back(tuzPoolAlloc(pool));
    EXPECT_EQ(pool->PageCount, 3u);
    EXPECT_EQ(pool->Available, nullptr);
    for (ptr p : objects)
        ASSERT_TRUE(tuzPoolFree(pool, p));
    EXPECT_EQ(pool->PageCount, 1u);
    EXPECT_EQ(pool->EmptyPages, 1u);
    EXPECT_EQ(pool->LiveCount, 0u);
    EXPECT_EQ(pool->PeakCount, 12u);
    EXPECT_EQ(pool->AllocCount, 12u);
    EXPECT_EQ(pool->FreeCount, 12u);

    tuzPoolSetRetain(pool, 3);
    objects.clear();
    for (int i = 0; i < 12; i++)
        objects.push_back(tuzPoolAlloc(pool));
    for (ptr p : objects)
        ASSERT_TRUE(tuzPoolFree(pool, p));
    EXPECT_EQ(pool->PageCount, 3u);
    EXPECT_EQ(tuzPoolTrim(pool, 1), 2u);
    EXPECT_EQ(pool->PageCount, 1u);
    tuzPoolSetRetain(pool, 0);
    EXPECT_EQ(pool->PageCount, 0u);
    EXPECT_EQ(pool->EmptyPages, 0u);
    tuzPoolDestroy(pool);
}

TEST_F(PoolTest, PoolRefusesForeignInteriorAndFreedPointers)
{
    xpool pool;
    ASSERT_TRUE(tuzPoolInitLayout(&pool, 24, 16, 8));
    bytes a = (bytes)tuzPoolAlloc(&pool), b = (bytes)tuzPoolAlloc(&pool);
    xpool other;
    ASSERT_TRUE(tuzPoolInit(&other, 24));
    ptr theirs = tuzPoolAlloc(&other);
    int local = 0;
    for (ptr bad : {theirs, (ptr)&local, (ptr)(a + 8 * 32)}) {
        EXPECT_FALSE(tuzPoolFree(&pool, bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "pool.free", kForeignFixed);
        EXPECT_FALSE(tuzPoolMark(&pool, bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "pool.mark", kForeignFixed);
        EXPECT_FALSE(tuzPoolOwns(&pool, bad));
    }
    EXPECT_FALSE(tuzPoolFree(&pool, a + 4));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kPageSlot);
    ASSERT_TRUE(tuzPoolFree(&pool, a));
    EXPECT_FALSE(tuzPoolFree(&pool, a));
    expectPool(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free", kNotAllocated);
    EXPECT_FALSE(tuzPoolOwns(&pool, a));
    EXPECT_TRUE(tuzPoolOwns(&pool, b));
    EXPECT_EQ(pool.LiveCount, 1u);
    EXPECT_EQ(pool.FreeCount, 1u);

    // Pages of a pool change only through the pool.
    xpoolpage *page = pool.Pages;
    EXPECT_EQ(tuzPoolPageAlloc(page), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    tuzPoolPageDestroy(page);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_TRUE(tuzPoolOwns(&pool, b));
    tuzPoolUnit(&other);
    tuzPoolUnit(&pool);
}

TEST_F(PoolTest, PoolSweepFreeMarkedAndReset)
{
    xpool pool;
    ASSERT_TRUE(tuzPoolInitLayout(&pool, 16, 16, 2));
    ptr p[5];
    for (ptr &x : p)
        x = tuzPoolAlloc(&pool);
    ASSERT_TRUE(tuzPoolMark(&pool, p[0]));
    ASSERT_TRUE(tuzPoolMark(&pool, p[4]));
    EXPECT_EQ(tuzPoolSweep(&pool), 3u);
    EXPECT_TRUE(tuzPoolOwns(&pool, p[0]));
    EXPECT_TRUE(tuzPoolOwns(&pool, p[4]));
    EXPECT_EQ(pool.LiveCount, 2u);
    EXPECT_EQ(pool.FreeCount, 3u);
    EXPECT_EQ(pool.EmptyPages, 1u);  // the emptied page beyond RetainEmpty went
    EXPECT_EQ(pool.PageCount, 3u);
    EXPECT_EQ(tuzPoolSweep(&pool), 2u);
    EXPECT_EQ(pool.LiveCount, 0u);
    EXPECT_EQ(pool.PageCount, 1u);

    for (ptr &x : p)
        x = tuzPoolAlloc(&pool);
    ASSERT_TRUE(tuzPoolMark(&pool, p[2]));
    EXPECT_EQ(tuzPoolFreeMarked(&pool), 1u);
    EXPECT_FALSE(tuzPoolOwns(&pool, p[2]));
    // The available list was rebuilt: every free slot is reachable again.
    std::set<ptr> seen(p, p + 5);
    seen.erase(p[2]);
    while (pool.LiveCount < pool.PageCount * 2)
        ASSERT_TRUE(seen.insert(tuzPoolAlloc(&pool)).second);
    EXPECT_EQ(pool.PageCount, 3u);
    EXPECT_EQ(tuzPoolReset(&pool), 6u);
    EXPECT_EQ(pool.PageCount, 1u);
    EXPECT_EQ(pool.LiveCount, 0u);
    EXPECT_EQ(pool.FreeCount, 12u);
    tuzPoolUnit(&pool);
}

struct VisitProbe {
    xpool *pool;
    ptr victim;
    size_t stopAfter;
    std::vector<size_t> indexes;
};

bool probeVisitor(ptr object, size_t index, ptr user)
{
    auto *v = (VisitProbe *)user;
    v->indexes.push_back(index);
    if (index == 0) {
        // Queries and marks stay open; every change is refused with code 7.
        EXPECT_TRUE(tuzPoolOwns(v->pool, object));
        EXPECT_TRUE(tuzPoolMark(v->pool, object));
        EXPECT_EQ(tuzPoolAlloc(v->pool), nullptr);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.alloc", kPoolVisit);
        EXPECT_FALSE(tuzPoolFree(v->pool, v->victim));
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.free", kPoolVisit);
        EXPECT_EQ(tuzPoolSweep(v->pool), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.sweep", kPoolVisit);
        EXPECT_EQ(tuzPoolFreeMarked(v->pool), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.free_marked", kPoolVisit);
        EXPECT_EQ(tuzPoolReset(v->pool), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.reset", kPoolVisit);
        EXPECT_EQ(tuzPoolTrim(v->pool, 0), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.trim", kPoolVisit);
        tuzPoolSetRetain(v->pool, 0);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.set_retain", kPoolVisit);
        tuzPoolUnit(v->pool);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.unit", "memory pool cannot be released during a visit.");
        tuzPoolDestroy(v->pool);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.destroy",
                   "memory pool cannot be destroyed during a visit.");
        EXPECT_EQ(tuzPoolVisit(v->pool, probeVisitor, v), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.visit", "memory pool is already being visited.");
        xpoolpage *page = v->pool->Pages;
        EXPECT_EQ(tuzPoolPageSweep(page), 0u);
        expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "page.sweep",
                   "memory pool page allocation set cannot change during a visit.");
    }
    return index + 1 < v->stopAfter;
}

TEST_F(PoolTest, VisitRefusesChangesAndStopsOnFalse)
{
    xpool pool;
    ASSERT_TRUE(tuzPoolInitLayout(&pool, 8, 16, 2));
    for (int i = 0; i < 5; i++)
        ASSERT_NE(tuzPoolAlloc(&pool), nullptr);
    VisitProbe probe{&pool, tuzPoolAlloc(&pool), 100, {}};
    EXPECT_EQ(tuzPoolVisit(&pool, probeVisitor, &probe), 6u);
    EXPECT_EQ(probe.indexes, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool.LiveCount, 6u);
    EXPECT_EQ(pool.Flags & TUZ_POOL_FLAG_VISITING, 0u);
    EXPECT_EQ(pool.Pages->Flags & TUZ_POOL_FLAG_VISITING, 0);

    probe.indexes.clear();
    probe.stopAfter = 2;
    EXPECT_EQ(tuzPoolVisit(&pool, probeVisitor, &probe), 2u);
    EXPECT_TRUE(tuzPoolFree(&pool, probe.victim));
    EXPECT_EQ(tuzPoolVisit(&pool, nullptr, nullptr), 0u);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzPoolUnit(&pool);
}

TEST_F(PoolTest, FailedPageAllocationLeavesThePoolUnchanged)
{
    xpool pool;
    ASSERT_TRUE(tuzPoolInitLayout(&pool, 8, 16, 1));
    ptr first = tuzPoolAlloc(&pool);
    ASSERT_NE(first, nullptr);
    auto expectRefused = [&](uint64_t failAt, size_t pages) {
        tuzMemDebugFailAfter(failAt);
        EXPECT_EQ(tuzPoolAlloc(&pool), nullptr);
        EXPECT_EQ(takePreset(), Preset::Memory);
        tuzMemDebugFailClear();
        EXPECT_EQ(pool.PageCount, pages);
        EXPECT_EQ(pool.LiveCount, pages);
        EXPECT_EQ(pool.EmptyPages, 0u);
        EXPECT_EQ(pool.AllocCount, pages);
    };
    expectRefused(0, 1);  // room in the index: the page block fails
    for (int i = 0; i < 7; i++)
        ASSERT_NE(tuzPoolAlloc(&pool), nullptr);
    expectRefused(0, 8);  // the index growth fails
    expectRefused(1, 8);  // the index grew, the page block fails
    EXPECT_TRUE(tuzPoolOwns(&pool, first));
    EXPECT_NE(tuzPoolAlloc(&pool), nullptr);
    tuzPoolUnit(&pool);
}

// A live block as the model sees it: its size and the byte it was filled with.
struct LiveBlock {
    size_t size;
    uint8_t fill;
};

void expectDisjointAndIntact(const std::map<bytes, LiveBlock> &live)
{
    bytes end = nullptr;
    for (const auto &[p, b] : live) {
        ASSERT_TRUE(!end || p >= end) << "blocks overlap";
        end = p + b.size;
        for (size_t i = 0; i < b.size; i += 7)
            ASSERT_EQ(p[i], b.fill);
    }
}

TEST_F(PoolTest, FixedPoolMatchesAModelOfLiveObjects)
{
    std::mt19937_64 rng(11);
    xpool pool;
    ASSERT_TRUE(tuzPoolInitLayout(&pool, 40, 8, 3));
    std::map<bytes, LiveBlock> live;
    std::vector<bytes> freed;
    for (int step = 0; step < 20000; step++) {
        const unsigned op = (unsigned)(rng() % 10);
        if (op < 5 || live.empty()) {
            bytes p = (bytes)tuzPoolAlloc(&pool);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ((uintptr_t)p % 8, 0u);
            const uint8_t fill = (uint8_t)rng();
            memset(p, fill, 40);
            ASSERT_TRUE(live.emplace(p, LiveBlock{40, fill}).second);
        } else if (op < 9) {
            auto it = live.begin();
            std::advance(it, (long)(rng() % live.size()));
            ASSERT_TRUE(tuzPoolFree(&pool, it->first));
            freed.push_back(it->first);
            live.erase(it);
        } else if (!freed.empty()) {
            bytes p = freed[rng() % freed.size()];
            if (!live.count(p)) {
                EXPECT_FALSE(tuzPoolOwns(&pool, p));
                EXPECT_FALSE(tuzPoolFree(&pool, p));
                ASSERT_NE(takePreset(), Preset::None);
            }
        }
        ASSERT_EQ(pool.LiveCount, live.size());
        ASSERT_LE(pool.EmptyPages, pool.RetainEmpty);
        if (step % 500 == 0) {
            for (const auto &entry : live)
                ASSERT_TRUE(tuzPoolOwns(&pool, entry.first));
            expectDisjointAndIntact(live);
            for (size_t i = 1; i < pool.PageCount; i++)
                ASSERT_LT(pool.Index[i - 1]->Memory, pool.Index[i]->Memory);
        }
    }
    tuzPoolUnit(&pool);
}

TEST_F(PoolTest, MemPoolRoutesSizesAndAlignments)
{
    xmempool pool;
    ASSERT_TRUE(tuzMemPoolInit(&pool, 0));
    EXPECT_EQ(pool.Cutoff, 1024u);
    EXPECT_EQ(pool.ClassCount, 64u);
    ptr tiny = tuzMemPoolAlloc(&pool, 0);
    EXPECT_EQ(tuzMemPoolSize(&pool, tiny), 16u);
    ptr edge = tuzMemPoolAlloc(&pool, 1024);
    EXPECT_EQ(tuzMemPoolSize(&pool, edge), 1024u);
    EXPECT_EQ(pool.LargeCount, 0u);
    ptr big = tuzMemPoolAlloc(&pool, 1025);
    EXPECT_EQ(tuzMemPoolSize(&pool, big), 1025u);
    ptr aligned = tuzMemPoolAllocAligned(&pool, 8, 64);
    EXPECT_EQ((uintptr_t)aligned % 64, 0u);
    EXPECT_EQ(tuzMemPoolSize(&pool, aligned), 8u);
    EXPECT_EQ(pool.LargeCount, 2u);
    EXPECT_EQ(pool.LiveBytes, 16u + 1024 + 1025 + 8);
    EXPECT_EQ(tuzMemPoolAllocAligned(&pool, 8, 24), nullptr);
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "memory.alloc_aligned", "alignment must be a power of two.");
    EXPECT_EQ(tuzMemPoolAllocAligned(&pool, 8, 0), nullptr);
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "memory.alloc_aligned", "alignment must be a power of two.");
    EXPECT_EQ(tuzMemPoolAlloc(&pool, SIZE_MAX), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(tuzMemPoolCalloc(&pool, SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    auto *zeroed = (bytes)tuzMemPoolCalloc(&pool, 3, 7);
    EXPECT_EQ(tuzMemPoolSize(&pool, zeroed), 32u);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + 21, [](uint8_t b) { return b == 0; }));

    xmempoolinfo info;
    tuzMemPoolGet(&pool, &info);
    EXPECT_EQ(info.ClassStep, 16u);
    EXPECT_EQ(info.LiveCount, 5u);
    EXPECT_EQ(info.SmallCount, 3u);
    EXPECT_EQ(info.LargeCount, 2u);
    EXPECT_EQ(info.PageCount, 3u);
    tuzMemPoolUnit(&pool);

    struct Case {
        size_t cutoff, classes;
    } cases[] = {{1, 1}, {16, 1}, {17, 2}, {100, 7}};
    for (const Case &c : cases) {
        ASSERT_TRUE(tuzMemPoolInit(&pool, c.cutoff));
        EXPECT_EQ(pool.ClassCount, c.classes);
        tuzMemPoolAlloc(&pool, c.cutoff);
        tuzMemPoolAlloc(&pool, c.cutoff + 1);
        EXPECT_EQ(pool.LargeCount, 1u);
        tuzMemPoolUnit(&pool);
    }
    EXPECT_FALSE(tuzMemPoolInit(&pool, SIZE_MAX - 15));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(pool.Flags, 0u);
    EXPECT_EQ(tuzMemPoolAlloc(&pool, 8), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
}

TEST_F(PoolTest, MemPoolReallocKeepsOrMovesBlocks)
{
    xmempool *pool = tuzMemPoolCreate(256);
    ASSERT_NE(pool, nullptr);
    auto *p = (bytes)tuzMemPoolAlloc(pool, 20);
    for (int i = 0; i < 32; i++)
        p[i] = (uint8_t)i;
    EXPECT_EQ(tuzMemPoolRealloc(pool, p, 30), p);
    auto *q = (bytes)tuzMemPoolRealloc(pool, p, 40);
    ASSERT_NE(q, p);
    EXPECT_EQ(tuzMemPoolSize(pool, q), 48u);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(q[i], i);
    EXPECT_FALSE(tuzMemPoolOwns(pool, p));

    auto *large = (bytes)tuzMemPoolRealloc(pool, q, 1000);
    EXPECT_EQ(tuzMemPoolSize(pool, large), 1000u);
    EXPECT_EQ(large[31], 31);
    EXPECT_EQ(pool->LiveBytes, 1000u);
    EXPECT_EQ(tuzMemPoolRealloc(pool, large, 10), large);
    EXPECT_EQ(tuzMemPoolSize(pool, large), 10u);
    EXPECT_EQ(pool->LiveBytes, 10u);
    ptr over = tuzMemPoolAllocAligned(pool, 100, 128);
    ptr overMoved = tuzMemPoolRealloc(pool, over, 300);
    EXPECT_EQ((uintptr_t)overMoved % 128, 0u);

    ptr fresh = tuzMemPoolRealloc(pool, nullptr, 5);
    EXPECT_EQ(tuzMemPoolSize(pool, fresh), 16u);
    EXPECT_EQ(tuzMemPoolRealloc(pool, fresh, 0), nullptr);
    EXPECT_FALSE(tuzMemPoolOwns(pool, fresh));
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(tuzMemPoolRealloc(pool, fresh, 8), nullptr);
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.realloc", kForeignVariable);
    EXPECT_EQ(pool->LiveCount, 2u);
    tuzMemPoolDestroy(pool);
}

TEST_F(PoolTest, MemPoolRefusesForeignAndFreedBlocks)
{
    xmempool pool;
    ASSERT_TRUE(tuzMemPoolInit(&pool, 64));
    auto *small = (bytes)tuzMemPoolAlloc(&pool, 30);
    auto *large = (bytes)tuzMemPoolAlloc(&pool, 500);
    int local = 0;
    for (ptr bad : {(ptr)&local, (ptr)(large + 16), (ptr)(large - 64)}) {
        EXPECT_FALSE(tuzMemPoolFree(&pool, bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.free", kForeignVariable);
        EXPECT_FALSE(tuzMemPoolMark(&pool, bad));
        expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.mark", kForeignVariable);
        EXPECT_EQ(tuzMemPoolSize(&pool, bad), 0u);
    }
    EXPECT_FALSE(tuzMemPoolFree(&pool, small + 16));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kPageSlot);
    ASSERT_TRUE(tuzMemPoolFree(&pool, large));
    EXPECT_FALSE(tuzMemPoolFree(&pool, large));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.free", kForeignVariable);
    // A freed slot below the page's high-water mark is known and not
    // allocated; once the page empties it starts over and the slot is no
    // slot at all.
    auto *neighbour = (bytes)tuzMemPoolAlloc(&pool, 30);
    ASSERT_TRUE(tuzMemPoolFree(&pool, small));
    EXPECT_FALSE(tuzMemPoolFree(&pool, small));
    expectPool(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free", kNotAllocated);
    ASSERT_TRUE(tuzMemPoolFree(&pool, neighbour));
    EXPECT_FALSE(tuzMemPoolFree(&pool, neighbour));
    expectPool(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kPageSlot);
    EXPECT_EQ(pool.LiveCount, 0u);
    EXPECT_EQ(pool.LiveBytes, 0u);
    EXPECT_EQ(pool.FreeCount, 3u);
    EXPECT_FALSE(tuzMemPoolFree(&pool, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzMemPoolUnit(&pool);
}

TEST_F(PoolTest, MemPoolSweepsClassesAndLargeBlocks)
{
    xmempool pool;
    ASSERT_TRUE(tuzMemPoolInit(&pool, 128));
    std::vector<ptr> blocks;
    for (size_t size : {8, 100, 128, 129, 4000, 16})
        blocks.push_back(tuzMemPoolAlloc(&pool, size));
    ASSERT_TRUE(tuzMemPoolMark(&pool, blocks[1]));
    ASSERT_TRUE(tuzMemPoolMark(&pool, blocks[4]));
    EXPECT_EQ(tuzMemPoolSweep(&pool), 4u);
    EXPECT_EQ(pool.LiveCount, 2u);
    EXPECT_EQ(pool.LiveBytes, 112u + 4000);
    EXPECT_EQ(pool.LargeCount, 1u);
    EXPECT_TRUE(tuzMemPoolOwns(&pool, blocks[1]));
    EXPECT_TRUE(tuzMemPoolOwns(&pool, blocks[4]));
    EXPECT_EQ(tuzMemPoolSweep(&pool), 2u);
    // No live large entry is left: the table drops its tombstones.
    EXPECT_EQ(pool.LargeDeleted, 0u);

    for (size_t size : {8, 300, 64})
        blocks.push_back(tuzMemPoolAlloc(&pool, size));
    ASSERT_TRUE(tuzMemPoolMark(&pool, blocks[7]));
    EXPECT_EQ(tuzMemPoolFreeMarked(&pool), 1u);
    EXPECT_EQ(pool.LargeCount, 0u);
    EXPECT_EQ(tuzMemPoolReset(&pool), 2u);
    EXPECT_EQ(pool.LiveCount, 0u);
    EXPECT_EQ(pool.LiveBytes, 0u);
    EXPECT_EQ(pool.FreeCount, 9u);
    // One empty page is kept per class that had pages.
    EXPECT_EQ(pool.PageCount, 4u);
    EXPECT_EQ(tuzMemPoolTrim(&pool, 0), 4u);
    EXPECT_EQ(pool.PageCount, 0u);
    tuzMemPoolUnit(&pool);
}

struct MemVisit {
    xmempool *pool;
    std::vector<std::pair<size_t, size_t>> seen;
    size_t stopAfter;
};

bool memVisitor(ptr memory, size_t size, size_t alignment, ptr user)
{
    auto *v = (MemVisit *)user;
    v->seen.emplace_back(size, alignment);
    EXPECT_TRUE(tuzMemPoolOwns(v->pool, memory));
    EXPECT_TRUE(tuzMemPoolMark(v->pool, memory));
    EXPECT_FALSE(tuzMemPoolFree(v->pool, memory));
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.free", kPoolVisit);
    EXPECT_EQ(tuzMemPoolRealloc(v->pool, memory, 5000), nullptr);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.realloc", kPoolVisit);
    EXPECT_EQ(tuzMemPoolAlloc(v->pool, 1), nullptr);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.alloc", kPoolVisit);
    EXPECT_EQ(tuzMemPoolTrim(v->pool, 0), 0u);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.trim", kPoolVisit);
    EXPECT_EQ(tuzMemPoolReset(v->pool), 0u);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.reset", kPoolVisit);
    tuzMemPoolUnit(v->pool);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.unit", "memory pool cannot be released during a visit.");
    EXPECT_EQ(tuzMemPoolVisit(v->pool, memVisitor, v), 0u);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.visit", "memory pool is already being visited.");
    // The class pools themselves are closed as well.
    EXPECT_EQ(tuzPoolAlloc(&v->pool->Buckets[0]), nullptr);
    expectPool(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.alloc", kPoolVisit);
    return v->seen.size() < v->stopAfter;
}

TEST_F(PoolTest, MemPoolVisitGoesClassByClassThenLarge)
{
    xmempool pool;
    ASSERT_TRUE(tuzMemPoolInit(&pool, 64));
    tuzMemPoolAlloc(&pool, 60);
    tuzMemPoolAllocAligned(&pool, 10, 32);
    tuzMemPoolAlloc(&pool, 5);
    MemVisit v{&pool, {}, 10};
    EXPECT_EQ(tuzMemPoolVisit(&pool, memVisitor, &v), 3u);
    EXPECT_EQ(v.seen, (std::vector<std::pair<size_t, size_t>>{{16, 16}, {64, 16}, {10, 32}}));
    EXPECT_EQ(pool.LiveCount, 3u);
    v.seen.clear();
    v.stopAfter = 1;
    EXPECT_EQ(tuzMemPoolVisit(&pool, memVisitor, &v), 1u);
    EXPECT_EQ(tuzMemPoolFreeMarked(&pool), 3u);
    tuzMemPoolUnit(&pool);
}

TEST_F(PoolTest, MemPoolMatchesAModelOfLiveBlocks)
{
    std::mt19937_64 rng(5);
    xmempool pool;
    ASSERT_TRUE(tuzMemPoolInit(&pool, 512));
    std::map<bytes, LiveBlock> live;
    size_t liveBytes = 0, large = 0, maxPages = 0;
    auto isLarge = [&](size_t size, size_t alignment) { return alignment > 16 || size > 512; };
    for (int step = 0; step < 60000; step++) {
        const unsigned op = (unsigned)(rng() % 16);
        if (op < 9 || live.empty()) {
            // Mostly small sizes, so well over 63 class pages pile up.
            const size_t size = op == 0 ? 513 + rng() % 3000 : 1 + rng() % 512;
            const size_t alignment = op == 1 ? (size_t)1 << (rng() % 8) : 16;
            auto *p = (bytes)tuzMemPoolAllocAligned(&pool, size, alignment);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ((uintptr_t)p % alignment, 0u);
            const size_t usable = tuzMemPoolSize(&pool, p);
            ASSERT_EQ(usable, isLarge(size, alignment) ? size : (size + 15) / 16 * 16);
            const uint8_t fill = (uint8_t)rng();
            memset(p, fill, usable);
            ASSERT_TRUE(live.emplace(p, LiveBlock{usable, fill}).second);
            liveBytes += usable;
            large += isLarge(size, alignment);
        } else if (op < 15) {
            auto it = live.begin();
            std::advance(it, (long)(rng() % live.size()));
            const size_t largeBefore = pool.LargeCount;
            ASSERT_TRUE(tuzMemPoolFree(&pool, it->first));
            large -= largeBefore - pool.LargeCount;
            liveBytes -= it->second.size;
            live.erase(it);
        } else {
            auto it = live.begin();
            std::advance(it, (long)(rng() % live.size()));
            const size_t size = 1 + rng() % 1200;
            const size_t largeBefore = pool.LargeCount;
            auto *q = (bytes)tuzMemPoolRealloc(&pool, it->first, size);
            ASSERT_NE(q, nullptr);
            const size_t usable = tuzMemPoolSize(&pool, q);
            ASSERT_GE(usable, size);
            for (size_t i = 0; i < std::min(size, it->second.size); i += 5)
                ASSERT_EQ(q[i], it->second.fill);
            memset(q, it->second.fill, usable);
            large += pool.LargeCount - largeBefore;
            liveBytes += usable - it->second.size;
            const uint8_t fill = it->second.fill;
            live.erase(it);
            ASSERT_TRUE(live.emplace(q, LiveBlock{usable, fill}).second);
        }
        ASSERT_EQ(pool.LiveCount, live.size());
        ASSERT_EQ(pool.LiveBytes, liveBytes);
        ASSERT_EQ(pool.LargeCount, large);
        maxPages = std::max(maxPages, pool.PageCount);
        if (step % 2000 == 0) {
            size_t pages = 0;
            for (size_t c = 0; c < pool.ClassCount; c++)
                pages += pool.Buckets[c].PageCount;
            ASSERT_EQ(pool.PageCount, pages);
            for (const auto &entry : live)
                ASSERT_EQ(tuzMemPoolSize(&pool, entry.first), entry.second.size);
            expectDisjointAndIntact(live);
            ASSERT_LT(pool.LargeCapacity, 4 * (large + 16));
        }
    }
    EXPECT_GT(pool.PeakCount, 100u);
    EXPECT_GT(maxPages, 63u);  // the page array has been re-sorted at least once
    const size_t n = live.size();
    EXPECT_EQ(tuzMemPoolReset(&pool), n);
    EXPECT_EQ(pool.LiveBytes, 0u);
    tuzMemPoolUnit(&pool);
}

}  // namespace
