// Heap allocator: size classes, fill patterns and guards, resize rules, the
// per-thread cache, and every misuse answer (double free, foreign and interior
// pointers, overflowing sizes, damaged guards).
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/error_internal.h"
#include "memory/memory_internal.h"
#include "platform/slots.h"
#include "tuz/expect_error.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void expectSizeOverflow() { expectError({XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"}); }

xmemdebugsnapshot snap()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s;
}

TEST(Heap, ZeroSizeBlockIsAlignedWithGuardInFirstBytes)
{
    void *p = tuzMalloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    tuzheapheader *h = tuzHeapFindHeader(p);
    ASSERT_EQ(h, tuz::mem::headerOf(p));
    EXPECT_EQ(h->size, 0u);
    EXPECT_EQ(h->magic, 0x584D454Du);
    EXPECT_EQ(memcmp(&h->magic, "MEMX", 4), 0);
    uint32_t tail;
    memcpy(&tail, p, 4);
    EXPECT_EQ(tail, tuz::mem::tailGuardFor(p, 0));
    tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Heap, SizesMapToClassesAndDirectBlocks)
{
    struct Case {
        size_t size;
        uint16_t cls;
        uint16_t kind;
    } cases[] = {{1, 0, 1}, {16, 0, 1}, {17, 1, 1}, {100, 6, 1}, {1023, 63, 1}, {1024, 63, 1},
                 {1025, 0xFFFF, 2}, {70000, 0xFFFF, 2}};
    for (const Case &c : cases) {
        void *p = tuzMalloc(c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.size;
        tuzheapheader *h = tuzHeapFindHeader(p);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->cls, c.cls) << c.size;
        EXPECT_EQ(h->kind, c.kind) << c.size;
        EXPECT_EQ(h->size, c.size);
        EXPECT_EQ(h->raw != nullptr, c.kind == 2);
        EXPECT_TRUE(tuz::mem::headGuardIntact(h));
        EXPECT_TRUE(tuz::mem::tailGuardIntact(h));
        tuzFree(p);
    }
}

TEST(Heap, FillPatterns)
{
    for (size_t size : {size_t(5), size_t(300), size_t(5000)}) {
        auto *p = static_cast<uint8_t *>(tuzMalloc(size));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(p[i], 0xCD) << size << " at " << i;
        memset(p, 0x11, size);
        tuzFree(p);
        auto *z = static_cast<uint8_t *>(tuzCalloc(size, 1));
        ASSERT_NE(z, nullptr);
        for (size_t i = 0; i < size; ++i)
            ASSERT_EQ(z[i], 0) << size << " at " << i;
        EXPECT_TRUE(tuz::mem::tailGuardIntact(tuzHeapFindHeader(z)));
        tuzFree(z);
    }
}

TEST(Heap, CallocOverflowAndZeroCount)
{
    EXPECT_EQ(tuzCalloc(size_t(1) << 32, size_t(1) << 32), nullptr);
    expectSizeOverflow();
    void *p = tuzCalloc(0, SIZE_MAX);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuzHeapFindHeader(p)->cls, 0);
    tuzFree(p);
}

TEST(Heap, HugeDirectRequestsOverflow)
{
    for (size_t size : {SIZE_MAX, SIZE_MAX - 4, SIZE_MAX - 100}) {
        EXPECT_EQ(tuzMalloc(size), nullptr);
        expectSizeOverflow();
    }
}

TEST(Heap, MemDupAndSecureZero)
{
    const char text[] = "scratch";
    auto *d = static_cast<char *>(tuzMemDup(text, sizeof text));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, text);
    tuzSecureZero(d, sizeof text);
    for (size_t i = 0; i < sizeof text; ++i)
        EXPECT_EQ(d[i], 0);
    tuzFree(d);
    void *z = tuzMemDup(nullptr, 0);
    EXPECT_NE(z, nullptr);
    tuzFree(z);
    EXPECT_EQ(tuzMemDup(nullptr, 3), nullptr);
    expectError({XERR_ARGUMENT, "tuz.core", 1});
    tuzSecureZero(nullptr, 0);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzSecureZero(nullptr, 1);
    expectError({XERR_ARGUMENT, "tuz.core", 1});
    tuzSecureZeroRaw(nullptr, 0);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Heap, ReallocRules)
{
    auto *p = static_cast<uint8_t *>(tuzMalloc(20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 20; ++i)
        p[i] = static_cast<uint8_t>(i);
    // Same class (17..32): resized in place with guards rewritten.
    EXPECT_EQ(tuzRealloc(p, 32), p);
    EXPECT_EQ(tuzHeapFindHeader(p)->size, 32u);
    EXPECT_TRUE(tuz::mem::tailGuardIntact(tuzHeapFindHeader(p)));
    // Another class: a new block with the first bytes.
    auto *q = static_cast<uint8_t *>(tuzRealloc(p, 2000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(q[i], i);
    auto *r = static_cast<uint8_t *>(tuzRealloc(q, 8));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r[i], i);
    EXPECT_EQ(tuzRealloc(r, 0), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    void *n = tuzRealloc(nullptr, 40);
    ASSERT_NE(n, nullptr);
    tuzFree(n);
}

TEST(Heap, DoubleFreeIsStateAndChangesNothing)
{
    for (size_t size : {size_t(48), size_t(4000)}) {
        xmemdebugsnapshot before = snap();
        void *p = tuzMalloc(size);
        tuzFree(p);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzFree(p);
        expectError({XERR_STATE, "tuz.core", 1});
        xmemdebugsnapshot after = snap();
        EXPECT_EQ(after.DoubleFreeCount, before.DoubleFreeCount + 1);
        EXPECT_EQ(after.LiveCount, before.LiveCount);
        EXPECT_EQ(after.FreeCount, before.FreeCount + 1);
    }
}

TEST(Heap, ForeignAndInteriorPointersAreArgumentErrors)
{
    auto *pooled = static_cast<uint8_t *>(tuzMalloc(64));
    auto *direct = static_cast<uint8_t *>(tuzMalloc(3000));
    void *foreign = malloc(64);
    uint64_t stackWord = 0;
    void *bad[] = {pooled + 16, pooled + 1, direct + 16, foreign, &stackWord};
    for (void *p : bad) {
        xmemdebugsnapshot before = snap();
        tuzFree(p);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        EXPECT_EQ(snap().InvalidFreeCount, before.InvalidFreeCount + 1);
        EXPECT_EQ(tuzRealloc(p, 10), nullptr);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
    }
    free(foreign);
    // Both blocks survived the bad calls.
    tuzFree(pooled);
    tuzFree(direct);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// A header overwritten by a stray write (magic, kind, class, size, raw) is no
// valid header: free and resize refuse the pointer instead of trusting the
// damaged fields, and the block is intact once the header is restored.
TEST(Heap, DamagedHeadersAreArgumentErrors)
{
    struct Case {
        const char *what;
        size_t size;
        void (*damage)(tuzheapheader *);
    } cases[] = {
        {"pooled magic", 64, [](tuzheapheader *h) { h->magic = 0; }},
        {"pooled class", 64, [](tuzheapheader *h) { h->cls = 0x7FFF; }},
        {"pooled other class", 64, [](tuzheapheader *h) { h->cls = 60; }},
        {"pooled as direct", 64, [](tuzheapheader *h) { h->kind = 2, h->cls = 0xFFFF; }},
        {"pooled size", 64, [](tuzheapheader *h) { h->size = uint64_t(1) << 40; }},
        {"direct magic", 3000, [](tuzheapheader *h) { h->magic = 0x41414141; }},
        {"direct as pooled", 3000, [](tuzheapheader *h) { h->kind = 1, h->cls = 63; }},
        {"direct raw", 3000, [](tuzheapheader *h) { h->raw = reinterpret_cast<void *>(uintptr_t(0x1000)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *p = tuzMalloc(c.size);
        ASSERT_NE(p, nullptr);
        tuzheapheader *h = tuz::mem::headerOf(p);
        const tuzheapheader saved = *h;
        c.damage(h);
        xmemdebugsnapshot before = snap();
        tuzFree(p);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        EXPECT_EQ(tuzRealloc(p, c.size * 3), nullptr);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        xmemdebugsnapshot after = snap();
        EXPECT_EQ(after.InvalidFreeCount, before.InvalidFreeCount + 2);
        EXPECT_EQ(after.FreeCount, before.FreeCount);
        *h = saved;
        tuzFree(p);
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

// A freed pooled block whose header was overwritten while it sat on a free
// list gets its whole header rewritten when it is handed out again.
TEST(Heap, ReusedBlockGetsAFreshHeader)
{
    void *p = tuzMalloc(48);
    tuzFree(p);
    tuzheapheader *h = tuz::mem::headerOf(p);
    h->cls = 7;
    h->kind = 2;
    void *q = tuzMalloc(48);
    ASSERT_EQ(q, p);
    EXPECT_EQ(h->cls, 2);
    EXPECT_EQ(h->kind, 1);
    tuzFree(q);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Enough chunks that their page index outgrows its first slab: every block
// is still found by free, and in-chunk offsets that are no block start are
// still refused.
TEST(Heap, ManyChunksStayFindable)
{
    constexpr size_t kCount = 320000;
    std::vector<uint8_t *> blocks(kCount);
    for (auto &p : blocks)
        p = static_cast<uint8_t *>(tuzMalloc(16));
    for (size_t i = 0; i < kCount; i += kCount / 8) {
        tuzFree(blocks[i] + 16);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
    }
    for (auto *p : blocks)
        tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzFree(blocks.back());
    expectError({XERR_STATE, "tuz.core", 1});
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled chunks may come from memory the heap maps itself, which the leak
// checker does not scan unless told: a block of another library (a TLS
// session, a compressor's state) whose only pointer sits in a pooled block
// must not be taken for a leak.
void *gHolder;

TEST(Heap, BlocksReachedOnlyFromPooledBlocksAreNoLeaks)
{
    auto **pooled = static_cast<void **>(tuzMalloc(64));
    ASSERT_NE(pooled, nullptr);
    *pooled = malloc(100);
    ASSERT_NE(*pooled, nullptr);
    gHolder = pooled;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    free(*pooled);
    tuzFree(pooled);
    gHolder = nullptr;
}
#endif

TEST(Heap, ReallocOfFreedBlockIsUseAfterFree)
{
    void *p = tuzMalloc(100);
    tuzFree(p);
    xmemdebugsnapshot before = snap();
    EXPECT_EQ(tuzRealloc(p, 10), nullptr);
    expectError({XERR_STATE, "tuz.core", 1});
    EXPECT_EQ(snap().UseAfterFreeCount, before.UseAfterFreeCount + 1);
}

TEST(Heap, DamagedGuardsAreCountedAndTheBlockStillReleased)
{
    struct Case {
        size_t size;
        bool tail;
    } cases[] = {{10, true}, {10, false}, {2000, true}, {2000, false}};
    for (const Case &c : cases) {
        auto *p = static_cast<uint8_t *>(tuzMalloc(c.size));
        if (c.tail)
            p[c.size] ^= 0xFF;
        else
            p[-1] ^= 0xFF;
        xmemdebugsnapshot before = snap();
        // A resize refuses the damaged block and leaves it as it is.
        EXPECT_EQ(tuzRealloc(p, c.size + 5000), nullptr);
        expectError({XERR_STATE, "tuz.core", 1});
        tuzFree(p);
        expectError({XERR_STATE, "tuz.core", 1});
        xmemdebugsnapshot after = snap();
        EXPECT_EQ(after.OverflowCount, before.OverflowCount + (c.tail ? 2 : 0));
        EXPECT_EQ(after.UnderflowCount, before.UnderflowCount + (c.tail ? 0 : 2));
        EXPECT_EQ(after.LiveCount, before.LiveCount - 1);
        // Released: a second free is a double free.
        tuzFree(p);
        expectError({XERR_STATE, "tuz.core", 1});
    }
}

TEST(Heap, WriteAfterFreeIsFoundWhenTheBlockIsReused)
{
    auto *p = static_cast<uint8_t *>(tuzMalloc(200));
    tuzFree(p);
    p[50] = 0x42;
    xmemdebugsnapshot before = snap();
    // The freed block is the head of this thread's cache list of its class.
    void *q = tuzMalloc(200);
    EXPECT_EQ(q, p);
    EXPECT_EQ(snap().UseAfterFreeCount, before.UseAfterFreeCount + 1);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzFree(q);
}

// The reuse check covers bytes 8 .. capacity + 4 of every class shape (one
// vector, several, a partial last one); the first 8 hold the free-list link.
TEST(Heap, ReuseCheckCoversTheWholeFreedArea)
{
    const size_t sizes[] = {1, 16, 17, 40, 48, 64, 200, 1000, 1024};
    for (size_t size : sizes) {
        const size_t capacity = (size - 1) / 16 * 16 + 16;
        const size_t offsets[] = {0, 7, 8, 15, 16, 31, 32, capacity / 2, capacity - 1, capacity, capacity + 3};
        for (size_t off : offsets) {
            SCOPED_TRACE(::testing::Message() << "size " << size << " offset " << off);
            auto *p = static_cast<uint8_t *>(tuzMalloc(size));
            tuzFree(p);
            if (off < capacity + 4)
                p[off] = 0x42;
            xmemdebugsnapshot before = snap();
            auto *q = static_cast<uint8_t *>(tuzMalloc(size));
            ASSERT_EQ(q, p);
            EXPECT_EQ(snap().UseAfterFreeCount, before.UseAfterFreeCount + (off >= 8 && off < capacity + 4 ? 1 : 0));
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(q[i], 0xCD) << i;
            tuzFree(q);
        }
    }
}

TEST(Heap, CacheKeepsSixteenAndSpillsSeventeen)
{
    constexpr size_t kClass = 41;
    constexpr size_t kSize = kClass * 16 + 1;
    std::vector<void *> blocks;
    for (int i = 0; i < 33; ++i)
        blocks.push_back(tuzMalloc(kSize));
    // Free on a fresh thread, whose cache starts empty.
    uint32_t cachedAfter = 0, globalBefore = 0, globalAfter = 0;
    std::thread t([&] {
        uint32_t cached;
        tuz::mem::heapClassCounts(kClass, &cached, &globalBefore);
        for (void *p : blocks)
            tuzFree(p);
        tuz::mem::heapClassCounts(kClass, &cachedAfter, &globalAfter);
    });
    t.join();
    EXPECT_EQ(cachedAfter, 16u);
    EXPECT_EQ(globalAfter, globalBefore + 17);
}

TEST(Heap, FiberCacheIsFlushedWhenTheFiberEnds)
{
    constexpr size_t kClass = 50;
    constexpr size_t kSize = kClass * 16 + 8;
    auto *table = new tuzflstable;
    tuzPlatformFlsTableInit(table);
    tuzflstable *saved = tuzPlatformFlsSwap(table);
    void *blocks[20];
    for (void *&b : blocks)
        b = tuzMalloc(kSize);
    for (void *b : blocks)
        tuzFree(b);
    uint32_t fiberCached = 0, ignored = 0;
    tuz::mem::heapClassCounts(kClass, &fiberCached, &ignored);
    EXPECT_GT(fiberCached, 0u);
    tuzPlatformFlsSwap(saved);
    uint32_t before = 0, after = 0, threadCached = 0;
    tuz::mem::heapClassCounts(kClass, &threadCached, &before);
    tuzPlatformFlsTableUnit(table);
    tuz::mem::heapClassCounts(kClass, &threadCached, &after);
    EXPECT_EQ(after, before + fiberCached);
    delete table;
}

TEST(Heap, SetAllocatorChecksAndRefusesAfterFirstUse)
{
    void *p = tuzMalloc(1);
    tuzFree(p);
    xallocator current;
    tuzGetAllocator(&current);
    ASSERT_NE(current.Alloc, nullptr);
    xallocator noFree = current;
    noFree.Free = nullptr;
    EXPECT_FALSE(tuzSetAllocator(&noFree));
    expectError({XERR_ARGUMENT, "tuz.core", 1});
    EXPECT_FALSE(tuzSetAllocator(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1});
    EXPECT_FALSE(tuzSetAllocator(&current));
    expectError({XERR_STATE, "tuz.core", 1});
    tuzGetAllocator(nullptr);
    expectError({XERR_ARGUMENT, "tuz.core", 1});
}

TEST(Heap, RangeHelpers)
{
    uint8_t buf[32];
    EXPECT_TRUE(tuzMemRangeValid(nullptr, 0));
    EXPECT_FALSE(tuzMemRangeValid(nullptr, 1));
    EXPECT_TRUE(tuzMemRangeValid(buf, sizeof buf));
    EXPECT_FALSE(tuzMemRangeValid(reinterpret_cast<void *>(UINTPTR_MAX - 4), 10));
    struct Case {
        size_t a, asize, b, bsize;
        bool overlap;
    } cases[] = {{0, 8, 8, 8, false}, {0, 9, 8, 8, true}, {8, 8, 0, 8, false}, {8, 8, 0, 9, true},
                 {4, 0, 4, 8, false}, {0, 32, 4, 4, true}};
    for (const Case &c : cases)
        EXPECT_EQ(tuzMemRangesOverlap(buf + c.a, c.asize, buf + c.b, c.bsize), c.overlap);
}

}  // namespace
