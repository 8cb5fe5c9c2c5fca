// Scratch arenas: bump allocation, spill blocks, marks and their LIFO order,
// resets with the retain limit, trims, the copy-out helpers and the per-thread
// default arena with its swap.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/temp.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/slots.h"
#include "memory/temp_internal.h"
#include "tuz/expect_error.h"

namespace {

xtempinfo infoOf(xtemparena *a)
{
    xtempinfo i;
    tuzTempGet(a, &i);
    return i;
}

struct Arena {
    xtemparena a = {};
    ~Arena() { tuzTempUnit(&a); }
};

TEST(Temp, ZeroedArenaWorksWithDefaults)
{
    Arena arena;
    auto *p = static_cast<uint8_t *>(tuzTempAlloc(&arena.a, 0));
    auto *q = static_cast<uint8_t *>(tuzTempAlloc(&arena.a, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(q - p, 16);
    EXPECT_EQ(arena.a.BlockSize, 4096u);
    EXPECT_EQ(arena.a.SpillLimit, 2048u);
    EXPECT_EQ(arena.a.RetainLimit, 65536u);
    auto *r = static_cast<uint8_t *>(tuzTempAlloc(&arena.a, 17));
    EXPECT_EQ(r - q, 16);
    EXPECT_EQ(arena.a.CurrentBytes, 64u);
}

TEST(Temp, SpillLimitDecidesTheBlock)
{
    Arena arena;
    ASSERT_NE(tuzTempAlloc(&arena.a, 2048), nullptr);
    EXPECT_EQ(infoOf(&arena.a).SpillCount, 0u);
    ASSERT_NE(tuzTempAlloc(&arena.a, 2049), nullptr);
    xtempinfo i = infoOf(&arena.a);
    EXPECT_EQ(i.SpillCount, 1u);
    EXPECT_EQ(i.BlockCount, 1u);
    EXPECT_EQ(i.CurrentBytes, 2048u + 2064u);
}

TEST(Temp, ScopeEndRollsBackSpillAndRegularBlocks)
{
    Arena arena;
    tuzTempAlloc(&arena.a, 100);
    size_t before = arena.a.CurrentBytes;
    xtempmark m = tuzTempBegin(&arena.a);
    EXPECT_TRUE(m.Active);
    EXPECT_EQ(arena.a.ScopeDepth, 1u);
    tuzTempAlloc(&arena.a, 1500);
    tuzTempAlloc(&arena.a, 1500);
    void *spill = tuzTempAlloc(&arena.a, 5000);
    ASSERT_NE(spill, nullptr);
    EXPECT_EQ(infoOf(&arena.a).SpillCount, 1u);
    size_t blocks = infoOf(&arena.a).BlockCount;
    ASSERT_TRUE(tuzTempEnd(&m));
    xtempinfo i = infoOf(&arena.a);
    EXPECT_EQ(i.SpillCount, 0u);
    EXPECT_EQ(i.CurrentBytes, before);
    EXPECT_EQ(i.BlockCount, blocks);
    EXPECT_EQ(i.ScopeDepth, 0u);
    EXPECT_EQ(i.PeakBytes, before + 1504 * 2 + 5008);
    EXPECT_FALSE(m.Active);
    EXPECT_TRUE(tuzTempEnd(&m));  // an ended mark is a no-op
    // The rolled-back space is handed out again.
    xtempmark again = tuzTempBegin(&arena.a);
    void *p = tuzTempAlloc(&arena.a, 16);
    ASSERT_TRUE(tuzTempEnd(&again));
    EXPECT_EQ(tuzTempAlloc(&arena.a, 16), p);
}

TEST(Temp, ScopesEndInLifoOrder)
{
    Arena arena;
    xtempmark outer = tuzTempBegin(&arena.a);
    xtempmark inner = tuzTempBegin(&arena.a);
    EXPECT_EQ(inner.ParentId, outer.Id);
    EXPECT_FALSE(tuzTempEnd(&outer));
    expectKind(XERR_STATE);
    EXPECT_FALSE(tuzTempReset(&arena.a));
    expectKind(XERR_STATE);
    EXPECT_FALSE(tuzTempTrim(&arena.a, 0));
    expectKind(XERR_STATE);
    EXPECT_TRUE(tuzTempEnd(&inner));
    EXPECT_TRUE(tuzTempEnd(&outer));
    EXPECT_EQ(arena.a.ActiveScopeId, 0u);
    EXPECT_FALSE(tuzTempEnd(nullptr));
    expectKind(XERR_ARGUMENT);
    // A mark of another arena state (after unit) is refused.
    xtempmark stale = tuzTempBegin(&arena.a);
    tuzTempUnit(&arena.a);
    EXPECT_FALSE(tuzTempEnd(&stale));
    expectKind(XERR_STATE);
    // Also once the arena, used again, has a scope of the same id and depth:
    // the stale mark's block is gone and must not be touched.
    tuzTempAlloc(&arena.a, 64);
    xtempmark old = tuzTempBegin(&arena.a);
    tuzTempAlloc(&arena.a, 64);
    tuzTempUnit(&arena.a);
    xtempmark fresh = tuzTempBegin(&arena.a);
    ASSERT_EQ(fresh.Id, old.Id);
    ASSERT_EQ(fresh.Depth, old.Depth);
    EXPECT_FALSE(tuzTempEnd(&old));
    expectKind(XERR_STATE);
    EXPECT_TRUE(tuzTempEnd(&fresh));
}

TEST(Temp, EndDupAndEndStrCopyIntoTheParentScope)
{
    Arena arena;
    xtempmark m = tuzTempBegin(&arena.a);
    str inside = tuzTempStr(&arena.a, TUZ_STR_LITERAL("built inside the scope"));
    for (int i = 0; i < 50; ++i)
        tuzTempAlloc(&arena.a, 100);  // more scratch after the text
    str out = tuzTempEndStr(&m, xstrview{inside, strlen(inside)});
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "built inside the scope");
    EXPECT_EQ(arena.a.ScopeDepth, 0u);
    EXPECT_EQ(arena.a.CurrentBytes, 32u);

    xtempmark m2 = tuzTempBegin(&arena.a);
    const uint8_t bytes[] = {1, 2, 3};
    auto *dup = static_cast<uint8_t *>(tuzTempEndDup(&m2, bytes, 3));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(memcmp(dup, bytes, 3), 0);
    EXPECT_EQ(tuzTempEndDup(&m2, bytes, 3), nullptr);  // already ended
    expectKind(XERR_STATE);
    EXPECT_EQ(tuzTempEndDup(nullptr, bytes, 3), nullptr);
    expectKind(XERR_ARGUMENT);
    xtempmark m3 = tuzTempBegin(&arena.a);
    EXPECT_EQ(tuzTempEndStr(&m3, xstrview{nullptr, 2}), nullptr);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzTempEndStr(&m3, xstrview{"x", SIZE_MAX}), nullptr);
    expectKind(XERR_RANGE);
    EXPECT_TRUE(tuzTempEnd(&m3));
}

TEST(Temp, ResetKeepsTheRetainLimit)
{
    Arena arena;
    for (int i = 0; i < 100; ++i)
        tuzTempAlloc(&arena.a, 1024);
    EXPECT_EQ(infoOf(&arena.a).BlockCount, 25u);
    ASSERT_TRUE(tuzTempReset(&arena.a));
    xtempinfo i = infoOf(&arena.a);
    EXPECT_EQ(i.BlockCount, 16u);
    EXPECT_EQ(i.RetainedBytes, 65536u);
    EXPECT_EQ(i.CurrentBytes, 0u);
    EXPECT_EQ(i.ResetCount, 1u);
    // Kept blocks are reused without asking the backend.
    void *p = tuzTempAlloc(&arena.a, 10);
    EXPECT_EQ(p, static_cast<void *>(reinterpret_cast<uint8_t *>(arena.a.Blocks) + 32));
    ASSERT_TRUE(tuzTempSecureReset(&arena.a));
    EXPECT_EQ(static_cast<uint8_t *>(p)[0], 0);
}

TEST(Temp, TrimNeedsAnIdleArena)
{
    Arena arena;
    tuzTempAlloc(&arena.a, 10);
    EXPECT_FALSE(tuzTempTrim(&arena.a, 0));
    expectKind(XERR_STATE);
    ASSERT_TRUE(tuzTempReset(&arena.a));
    ASSERT_TRUE(tuzTempTrim(&arena.a, 100));
    EXPECT_EQ(infoOf(&arena.a).BlockCount, 0u);
    EXPECT_EQ(arena.a.Current, nullptr);
    EXPECT_NE(tuzTempAlloc(&arena.a, 10), nullptr);
}

TEST(Temp, InitValidatesTheConfig)
{
    xtemparena a;
    memset(&a, 0x5A, sizeof a);
    xtempconfig bad = {4096, 0, 0};
    EXPECT_FALSE(tuzTempInit(&a, &bad));
    expectKind(XERR_ARGUMENT);
    xtemparena zero = {};
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    xtempconfig small = {64, 32, 0};
    ASSERT_TRUE(tuzTempInit(&a, &small));
    tuzTempAlloc(&a, 48);  // above the spill limit
    tuzTempAlloc(&a, 32);
    tuzTempAlloc(&a, 32);  // second regular block of 64
    xtempinfo i = infoOf(&a);
    EXPECT_EQ(i.SpillCount, 1u);
    EXPECT_EQ(i.BlockCount, 1u);
    tuzTempAlloc(&a, 16);
    EXPECT_EQ(infoOf(&a).BlockCount, 2u);
    ASSERT_TRUE(tuzTempReset(&a));  // retain limit 0 drops every block
    EXPECT_EQ(infoOf(&a).BlockCount, 0u);
    tuzTempSecureUnit(&a);
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    EXPECT_FALSE(tuzTempInit(nullptr, nullptr));
    expectKind(XERR_ARGUMENT);
}

TEST(Temp, BadArguments)
{
    Arena arena;
    EXPECT_EQ(tuzTempAlloc(nullptr, 1), nullptr);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzTempAlloc(&arena.a, SIZE_MAX - 3), nullptr);
    expectKind(XERR_RANGE);
    EXPECT_EQ(tuzTempDup(&arena.a, nullptr, 1), nullptr);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzTempStr(&arena.a, xstrview{"x", SIZE_MAX}), nullptr);
    expectKind(XERR_RANGE);
    tuzTempGet(&arena.a, nullptr);
    expectKind(XERR_ARGUMENT);
    xtempmark m = tuzTempBegin(nullptr);
    EXPECT_FALSE(m.Active);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(arena.a.CurrentBytes, 0u);  // failures leave the arena unchanged
}

TEST(Temp, DefaultArenaPerThreadAndSwap)
{
    xtemparena *mine = tuzTempCurrent();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->BlockSize, 4096u);
    void *p = tuzTemp(40);
    ASSERT_NE(p, nullptr);
    xtemparena *other = nullptr;
    std::thread([&] {
        other = tuzTempCurrent();
        tuzTemp(10);
    }).join();
    EXPECT_NE(other, mine);

    Arena own;
    EXPECT_EQ(tuzTempSwapCurrent(&own.a), nullptr);
    EXPECT_EQ(tuzTempCurrent(), &own.a);
    EXPECT_NE(tuzTemp(8), nullptr);
    EXPECT_EQ(own.a.CurrentBytes, 16u);
    EXPECT_EQ(tuzTempSwapCurrent(nullptr), &own.a);
    EXPECT_EQ(tuzTempCurrent(), mine);
    EXPECT_TRUE(tuzTempClear());
    EXPECT_EQ(mine->CurrentBytes, 0u);
}

}  // namespace

namespace {

TEST(Temp, EachFiberHasItsOwnDefaultArena)
{
    xtemparena *threadArena = tuzTempCurrent();
    auto *table = new tuzflstable;
    tuzPlatformFlsTableInit(table);
    tuzflstable *saved = tuzPlatformFlsSwap(table);
    xtemparena *fiberArena = tuzTempCurrent();
    EXPECT_NE(fiberArena, threadArena);
    EXPECT_NE(tuzTemp(100), nullptr);
    EXPECT_EQ(fiberArena->CurrentBytes, 112u);
    tuzPlatformFlsSwap(saved);
    EXPECT_EQ(tuzTempCurrent(), threadArena);
    tuzPlatformFlsTableUnit(table);  // the fiber's arena is given back
    delete table;
}

}  // namespace
