// Blocks of 32 MiB and more with debug tracking off: they keep the fills and
// the live-table checks of every other block while they are
// mapped, grown and shrunk in place of being copied, given back, and kept
// for reuse at their exact length.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/memory_stats.h>

#include <cstring>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

class HugeBlocks : public ::testing::Test {
protected:
    void SetUp() override { tuzMemDebugEnable(false); }
};

// Samples across the block (every page would take long under sanitizers).
bool readsAll(const uint8_t *p, size_t from, size_t to, uint8_t value)
{
    for (size_t i = from; i < to; i += 4093)
        if (p[i] != value)
            return false;
    return to == from || p[to - 1] == value;
}

TEST_F(HugeBlocks, FillsZeroingAndForeignPointers)
{
    const size_t n = 33 * kMiB + 5;
    auto *p = static_cast<uint8_t *>(tuzMalloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(readsAll(p, 0, n, 0xCD));
    auto *z = static_cast<uint8_t *>(tuzCalloc(n, 1));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(readsAll(z, 0, n, 0x00));
    tuzFree(p);
    tuzFree(z);
    EXPECT_EQ(tuzGetError(), nullptr);
    // A pointer into the middle is no block.
    auto *q = static_cast<uint8_t *>(tuzMalloc(n));
    ASSERT_NE(q, nullptr);
    tuzFree(q + 4096);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    tuzFree(q);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(HugeBlocks, ResizesKeepTheContentAndFillTheRest)
{
    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    auto *p = static_cast<uint8_t *>(tuzMalloc(40 * kMiB));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 40 * kMiB; i += 4096)
        p[i] = static_cast<uint8_t>(i >> 12);
    struct Step {
        size_t size;
    } steps[] = {{96 * kMiB}, {200 * kMiB}, {34 * kMiB}, {64 * kMiB}, {2 * kMiB}};
    size_t kept = 40 * kMiB, size = 40 * kMiB;
    for (const Step &s : steps) {
        auto *r = static_cast<uint8_t *>(tuzRealloc(p, s.size));
        ASSERT_NE(r, nullptr) << s.size;
        p = r;
        if (s.size < kept)
            kept = s.size;
        bool same = true;
        for (size_t i = 0; i < kept; i += 4096)
            same = same && p[i] == static_cast<uint8_t>(i >> 12);
        EXPECT_TRUE(same) << s.size;
        if (s.size > size) {
            EXPECT_TRUE(readsAll(p, size > kept ? size : kept, s.size, 0xCD)) << s.size;
        }
        size = s.size;
    }
    tuzFree(p);
    EXPECT_EQ(tuzGetError(), nullptr);
    xmemstats st;
    tuzMemStatsGet(&st);
    tuzMemStatsEnable(false);
    EXPECT_EQ(st.BlockAllocCalls, st.BlockFreeCalls);
    EXPECT_GE(st.BackingAllocCalls, 1u);
    EXPECT_GE(st.BackingFreeCalls, 1u);
}

TEST_F(HugeBlocks, DoubleFreeOfAMappedBlockIsRefused)
{
    auto *p = static_cast<uint8_t *>(tuzMalloc(32 * kMiB));
    ASSERT_NE(p, nullptr);
    // The block is no longer live after the first free: the second is refused.
    tuzFree(p);
    ASSERT_EQ(tuzGetError(), nullptr);
    tuzFree(p);
    ASSERT_NE(tuzGetError(), nullptr);
    tuzClearError();
}

TEST_F(HugeBlocks, KeptMappingsComeBackFilledOrZeroed)
{
    const size_t n = 48 * kMiB + 3;
    auto *p = static_cast<uint8_t *>(tuzMalloc(n));
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, n);
    tuzFree(p);
    tuzMemStatsReset();
    tuzMemStatsEnable(true);
    // Both blocks reuse the mapping the first one left, old bytes and all.
    auto *z = static_cast<uint8_t *>(tuzCalloc(n, 1));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(readsAll(z, 0, n, 0x00));
    memset(z, 0x5A, n);
    tuzFree(z);
    auto *q = static_cast<uint8_t *>(tuzMalloc(n));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(readsAll(q, 0, n, 0xCD));
    tuzFree(q);
    EXPECT_EQ(tuzGetError(), nullptr);
    xmemstats st;
    tuzMemStatsGet(&st);
    tuzMemStatsEnable(false);
    EXPECT_EQ(st.BackingAllocCalls, 0u);
    EXPECT_EQ(st.BlockAllocCalls, 2u);
}

}  // namespace
