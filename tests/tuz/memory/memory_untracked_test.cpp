// The heap with debug tracking off, as the host and the benchmarks run it:
// blocks reused from the thread's cache get the same fills, header and guards
// as any other block, misuse is answered the same way, and statistics, budgets
// and the failure injection still see every call.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/memory_internal.h"
#include "tuz/expect_error.h"

namespace {

class UntrackedHeap : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(tuzMemDebugEnable(false)); }
};

size_t capacityFor(size_t n) { return n == 0 ? 16 : (n + 15) / 16 * 16; }

// Every byte of [from, to) reads v; the first mismatch is reported.
void expectBytes(const uint8_t *p, size_t from, size_t to, uint8_t v)
{
    for (size_t i = from; i < to; ++i)
        if (p[i] != v) {
            ADD_FAILURE() << "byte " << i << " is " << int(p[i]) << ", expected " << int(v);
            return;
        }
}

void expectFreshBlock(const uint8_t *p, size_t n, uint8_t fill, cstr file, uint32_t line)
{
    tuzheapheader *h = tuz::mem::headerOf(p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(h->magic, tuz::mem::kMagic);
    EXPECT_EQ(h->kind, tuz::mem::kKindPooled);
    EXPECT_EQ(h->cls, (capacityFor(n) / 16) - 1);
    EXPECT_EQ(h->size, n);
    EXPECT_EQ(h->raw, nullptr);
    EXPECT_EQ(h->budget, nullptr);
    EXPECT_EQ(h->state, tuz::mem::kStateLive);
    EXPECT_EQ(h->allocFile, file);
    EXPECT_EQ(h->allocLine, line);
    EXPECT_TRUE(tuz::mem::headGuardIntact(h));
    EXPECT_TRUE(tuz::mem::tailGuardIntact(h));
    expectBytes(p, 0, n, fill);
    expectBytes(p, n + 4, capacityFor(n) + 4, fill);
}

// A block freed and handed out again (the same address, from the cache) is
// filled, headed and guarded exactly like a new one, for calloc too.
TEST_F(UntrackedHeap, ReusedBlocksGetFillsHeaderAndGuards)
{
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(100), size_t(511), size_t(1000),
                     size_t(1024)}) {
        SCOPED_TRACE(n);
        auto *p = static_cast<uint8_t *>(tuzMallocAt(n, "first", 1));
        ASSERT_NE(p, nullptr);
        expectFreshBlock(p, n, 0xCD, "first", 1);
        memset(p, 0x5A, n);
        tuzFreeAt(p, "gone", 2);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzheapheader *h = tuz::mem::headerOf(p);
        EXPECT_EQ(h->state, tuz::mem::kStateFreed);
        EXPECT_STREQ(h->freeFile, "gone");
        EXPECT_EQ(h->freeLine, 2u);
        // The first 8 bytes hold the free-list link.
        expectBytes(p, 8, capacityFor(n) + 4, 0xDD);

        auto *q = static_cast<uint8_t *>(tuzMallocAt(n, "second", 3));
        ASSERT_EQ(q, p);
        expectFreshBlock(q, n, 0xCD, "second", 3);
        memset(q, 0x5A, n);
        tuzFree(q);

        auto *z = static_cast<uint8_t *>(tuzCallocAt(1, n, "zeroed", 4));
        ASSERT_EQ(z, p);
        expectFreshBlock(z, n, 0x00, "zeroed", 4);
        memset(z, 0x5A, n);
        void *d = tuzMemDup(z, n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(memcmp(d, z, n), 0);
        tuzFree(d);
        tuzFree(z);
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

TEST_F(UntrackedHeap, MisuseIsRefusedAndChangesNothing)
{
    auto *p = static_cast<uint8_t *>(tuzMalloc(64));
    auto *other = static_cast<uint8_t *>(tuzMalloc(64));
    void *foreign = malloc(64);
    uint64_t stackWord = 0;
    struct Case {
        const char *what;
        void *pointer;
    } arguments[] = {{"interior", p + 16}, {"unaligned", p + 1}, {"foreign", foreign}, {"stack", &stackWord}};
    for (const Case &c : arguments) {
        SCOPED_TRACE(c.what);
        tuzFree(c.pointer);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
    }
    free(foreign);
    // A stray write over the header: the block is refused until it is mended.
    tuzheapheader *h = tuz::mem::headerOf(p);
    const tuzheapheader saved = *h;
    void (*damages[])(tuzheapheader *) = {
        [](tuzheapheader *x) { x->magic = 0; },
        [](tuzheapheader *x) { x->cls = 9; },
        [](tuzheapheader *x) { x->kind = 2; },
        [](tuzheapheader *x) { x->size = 4096; },
    };
    for (auto damage : damages) {
        damage(h);
        tuzFree(p);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        *h = saved;
    }
    tuzFree(p);
    tuzFree(other);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Two chunks can share a page. A lookup that last found one of them must
// still find the other's blocks, and still refuse interior pointers and
// double frees in both.
TEST_F(UntrackedHeap, ChunksSharingAPageAreToldApart)
{
    // Blocks of class c lie 16 * c + 128 bytes apart within a chunk; two
    // blocks of one page at another distance belong to different chunks.
    std::vector<uint8_t *> blocks;
    uint8_t *a = nullptr, *b = nullptr;
    size_t size = 0;
    for (size_t cls = 0; cls < 16 && !b; ++cls) {
        const uintptr_t stride = 16 * cls + 128;
        const size_t first = blocks.size();
        size = 16 * (cls + 1);
        for (int i = 0; i < 256 && !b; ++i) {
            auto *p = static_cast<uint8_t *>(tuzMalloc(size));
            ASSERT_NE(p, nullptr);
            for (size_t k = first; k < blocks.size(); ++k) {
                const auto x = reinterpret_cast<uintptr_t>(p), y = reinterpret_cast<uintptr_t>(blocks[k]);
                if (x >> 12 == y >> 12 && (x > y ? x - y : y - x) % stride != 0) {
                    a = blocks[k];
                    b = p;
                    break;
                }
            }
            blocks.push_back(p);
        }
    }
    ASSERT_NE(b, nullptr) << "no two chunks share a page";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tuzFree(a);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzFree(b + 16);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        tuzFree(b);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzFree(a);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
        tuzClearError();
        tuzFree(a + 16);
        expectError({XERR_ARGUMENT, "tuz.core", 1});
        // Both come back, from the cache or, once it spilled them, from the
        // class list; whatever comes first is kept until the end.
        for (bool gotA = false, gotB = false; !(gotA && gotB);) {
            ASSERT_LT(blocks.size(), 8192u) << "a freed block never came back";
            auto *p = static_cast<uint8_t *>(tuzMalloc(size));
            ASSERT_NE(p, nullptr);
            gotA = gotA || p == a;
            gotB = gotB || p == b;
            if (p != a && p != b)
                blocks.push_back(p);
        }
    }
    for (uint8_t *p : blocks)
        tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// With statistics on every call is counted, also while blocks come from and
// go back to the cache.
TEST_F(UntrackedHeap, StatisticsCountCachedTraffic)
{
    void *warm = tuzMalloc(200);
    tuzFree(warm);
    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    for (int i = 0; i < 10; ++i)
        tuzFree(tuzMalloc(200));
    tuzFree(tuzCalloc(2, 100));
    xmemstats s;
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    EXPECT_EQ(s.MallocCalls, 10u);
    EXPECT_EQ(s.MallocBytes, 2000u);
    EXPECT_EQ(s.CallocCalls, 1u);
    EXPECT_EQ(s.FreeCalls, 11u);
    EXPECT_EQ(s.BlockAllocCalls, 11u);
    EXPECT_EQ(s.BlockFreeCalls, 11u);
    EXPECT_EQ(s.BlockFreeBytes, 2200u);
    EXPECT_EQ(s.ClassCalls[12], 11u);
    // Off again: nothing more is counted.
    tuzFree(tuzMalloc(200));
    tuzMemStatsGet(&s);
    EXPECT_EQ(s.MallocCalls, 10u);
}

// A block charged inside a budget scope and freed outside it, on another
// thread, gives its charge back.
TEST_F(UntrackedHeap, BudgetsAreChargedAndGivenBack)
{
    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(1000, &budget));
    xallocationscope scope = {};
    ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    void *a = tuzMalloc(300);
    void *b = tuzMalloc(300);
    EXPECT_EQ(tuzMalloc(500), nullptr);
    expectKind(XERR_MEMORY);
    ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    void *free1 = tuzMalloc(500);  // outside the scope: not charged
    ASSERT_NE(free1, nullptr);
    xallocationbudgetinfo info = {};
    info.Size = sizeof info;
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_EQ(info.LiveBytes, 600u);
    EXPECT_EQ(info.LiveCount, 2u);
    std::thread([&] { tuzFree(a); }).join();
    tuzFree(free1);
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_EQ(info.LiveBytes, 300u);
    EXPECT_EQ(info.LiveCount, 1u);
    // The budget outlives its owner's reference while b holds one.
    tuzAllocationBudgetFree(budget);
    tuzFree(b);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// An armed failure injection fails the request even when the cache holds a
// block of its class.
TEST_F(UntrackedHeap, FailureInjectionSeesCachedRequests)
{
    tuzFree(tuzMalloc(32));
    ASSERT_TRUE(tuzMemDebugFailAfter(1));
    void *first = tuzMalloc(32);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(tuzMalloc(32), nullptr);
    EXPECT_TRUE(tuzMemDebugFailTriggered());
    tuzMemDebugFailClear();
    tuzClearError();
    void *after = tuzMalloc(32);
    EXPECT_NE(after, nullptr);
    tuzFree(first);
    tuzFree(after);
}

// The cache list of a class is a stack: frees and allocations move its top,
// and when a free takes it past 32 blocks the 17 newest leave while the 16
// oldest stay, wherever the top went before. A model stack says which blocks
// the next allocations must return.
TEST_F(UntrackedHeap, CacheSpillKeepsTheOldestSixteen)
{
    constexpr size_t kClass = 37;
    constexpr size_t kSize = kClass * 16 + 5;
    std::vector<void *> blocks;
    for (int i = 0; i < 40; ++i)
        blocks.push_back(tuzMalloc(kSize));
    std::thread([&] {
        std::vector<void *> model;
        auto release = [&](void *p) {
            tuzFree(p);
            model.push_back(p);
            if (model.size() > 32)
                model.resize(16);
        };
        auto take = [&] {
            void *p = tuzMalloc(kSize);
            EXPECT_EQ(p, model.back());
            model.pop_back();
            return p;
        };
        for (int i = 0; i < 20; ++i)
            release(blocks[i]);
        // Down past the seventeenth and up again before the spill.
        std::vector<void *> taken;
        for (int i = 0; i < 5; ++i)
            taken.push_back(take());
        for (void *p : taken)
            release(p);
        for (int i = 20; i < 33; ++i)
            release(blocks[i]);
        uint32_t cached = 0, global = 0;
        tuz::mem::heapClassCounts(kClass, &cached, &global);
        EXPECT_EQ(cached, 16u);
        ASSERT_EQ(model.size(), 16u);
        std::vector<void *> again;
        while (!model.empty())
            again.push_back(take());
        for (void *p : again)
            tuzFree(p);
    }).join();
    for (size_t i = 33; i < blocks.size(); ++i)
        tuzFree(blocks[i]);
    EXPECT_EQ(tuzGetError(), nullptr);
}

}  // namespace
