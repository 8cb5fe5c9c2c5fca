// The compiler's realloc: geometric growth, room kept, contents kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "platform/vmem.h"

namespace {

using tuz::platform::cHeapGrow;

TEST(CHeapGrow, GrowsByHalfKeepsRoomAndContents)
{
    auto *p = static_cast<unsigned char *>(malloc(4096));
    ASSERT_NE(p, nullptr);
    size_t filled = 4096;
    memset(p, 0x5a, filled);
    size_t moves = 0;
    // A table growing by a fixed step, as the compiler's identifier table does.
    for (size_t size = 8192; size <= (size_t(4) << 20); size += 4096) {
        const size_t usable = malloc_usable_size(p);
        auto *q = static_cast<unsigned char *>(cHeapGrow(p, size));
        ASSERT_NE(q, nullptr);
        if (size <= usable) {
            EXPECT_EQ(q, p) << "a block with room stays where it is";
        } else {
            EXPECT_GE(malloc_usable_size(q), usable + usable / 2) << "growth is geometric";
            moves += q != p;
        }
        for (size_t i = 0; i < filled; i += 509)
            ASSERT_EQ(q[i], 0x5a) << "byte " << i << " at size " << size;
        memset(q + filled, 0x5a, size - filled);
        filled = size;
        p = q;
    }
    EXPECT_LT(moves, 40u);
    free(p);
}

TEST(CHeapGrow, NullAllocatesAsRealloc)
{
    void *p = cHeapGrow(nullptr, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), 100u);
    free(p);
}

}  // namespace
