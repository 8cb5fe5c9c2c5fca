// Stacks: the automatic block layout, block growth that never moves items
// and trims that test blocks first, fixed buffers that refuse pushes when
// full and sources or outputs inside themselves, pointer stacks that store
// NULL, and a random run of every kind against std::vector.
#include <tuz/memory_debug.h>
#include <tuz/stack.h>

#include <cstring>
#include <random>
#include <vector>

#include "tuz/containers/container_test_util.h"

namespace {

using StackTest = ContainerTest;

TEST_F(StackTest, BlockStackChoosesItsLayoutFromTheItemSize)
{
    struct Case {
        size_t itemSize, blockItems, alignment;
    } cases[] = {{24, 256, 8}, {20000, 1, 16}, {7, 256, 1}, {16384, 1, 16}, {48, 256, 16}, {100, 163, 4},
                 {16385, 1, 1}, {6, 256, 2}};
    for (const Case &c : cases) {
        xblockstack s;
        ASSERT_TRUE(tuzBlockStackInit(&s, c.itemSize));
        EXPECT_EQ(s.BlockItems, c.blockItems) << c.itemSize;
        EXPECT_EQ(s.Alignment, c.alignment) << c.itemSize;
        EXPECT_EQ(s.Blocks.Count, 0u);
        EXPECT_EQ(s.Blocks.Data, nullptr);  // no block before the first item
        tuzBlockStackUnit(&s);
    }
    xblockstack s;
    EXPECT_FALSE(tuzBlockStackInit(&s, 0));
    EXPECT_EQ(takePreset(), Preset::Argument);
    struct Bad {
        size_t itemSize, alignment, blockItems;
        Preset preset;
    } bad[] = {{0, 8, 4, Preset::Argument}, {24, 3, 4, Preset::Argument}, {24, 16, 4, Preset::Argument},
               {24, 8, 0, Preset::Argument}, {SIZE_MAX / 2 + 1, 1, 2, Preset::SizeOverflow}};
    for (const Bad &b : bad) {
        EXPECT_FALSE(tuzBlockStackInitLayout(&s, b.itemSize, b.alignment, b.blockItems));
        EXPECT_EQ(takePreset(), b.preset);
    }
    // An explicit layout may exceed 256 items a block.
    xblockstack *big = tuzBlockStackCreateLayout(8, 8, 1000);
    ASSERT_NE(big, nullptr);
    ASSERT_TRUE(tuzBlockStackReserve(big, 1));
    EXPECT_EQ(big->Capacity, 1000u);
    tuzBlockStackDestroy(big);
}

TEST_F(StackTest, BlockStackGrowsByBlocksWithoutMovingItems)
{
    xblockstack s;
    ASSERT_TRUE(tuzBlockStackInit(&s, 24));
    uint8_t item[24];
    for (int i = 0; i < 256; i++) {
        memset(item, i, sizeof item);
        ASSERT_TRUE(tuzBlockStackPush(&s, item));
    }
    void *first = tuzBlockStackGet(&s, 0);
    EXPECT_EQ((uintptr_t)first % 8, 0u);
    EXPECT_EQ(s.Blocks.Count, 1u);
    // The 257th item comes from a live item of the stack itself.
    ASSERT_TRUE(tuzBlockStackPush(&s, tuzBlockStackGet(&s, 200)));
    EXPECT_EQ(s.Blocks.Count, 2u);
    EXPECT_EQ(s.Capacity, 512u);
    EXPECT_EQ(tuzBlockStackGet(&s, 0), first);
    EXPECT_EQ(((uint8_t *)tuzBlockStackTop(&s))[23], 200);
    EXPECT_EQ(((uint8_t *)tuzBlockStackPeek(&s, 1))[0], 255);
    EXPECT_EQ(tuzBlockStackConstGet(&s, 257), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);

    while (s.Count)
        ASSERT_TRUE(tuzBlockStackPop(&s, item));
    EXPECT_EQ(item[0], 0);
    EXPECT_FALSE(tuzBlockStackPop(&s, item));
    EXPECT_EQ(takePreset(), Preset::Index);
    const size_t indexCapacity = s.Blocks.Capacity;
    ASSERT_TRUE(tuzBlockStackTrim(&s));
    EXPECT_EQ(s.Blocks.Count, 0u);
    EXPECT_EQ(s.Capacity, 0u);
    EXPECT_EQ(s.Blocks.Capacity, indexCapacity);
    ASSERT_NE(tuzBlockStackAdd(&s), nullptr);
    EXPECT_EQ(s.Blocks.Count, 1u);
    tuzBlockStackUnit(&s);
}

TEST_F(StackTest, BlockStackChecksBlocksAndFailsWithoutChanges)
{
    xblockstack *s = tuzBlockStackCreateLayout(16, 16, 4);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 10; i++)
        ASSERT_NE(tuzBlockStackAdd(s), nullptr);
    EXPECT_EQ(s->Blocks.Count, 3u);

    // A block whose recorded item address is off is corrupt.
    struct Header {
        void *link;
        uint8_t *items;
    };
    auto *third = ((Header **)s->Blocks.Data)[2];
    third->items += 16;
    EXPECT_EQ(tuzBlockStackTop(s), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_NE(tuzBlockStackGet(s, 3), nullptr);
    s->Count = 4;
    EXPECT_FALSE(tuzBlockStackTrim(s));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(s->Blocks.Count, 3u);
    third->items -= 16;
    ASSERT_TRUE(tuzBlockStackTrim(s));
    EXPECT_EQ(s->Blocks.Count, 1u);

    // Growth that cannot get its blocks or its index leaves the stack alone.
    for (uint64_t failAt : {0, 4, 9}) {  // the first block, a later one, the index
        tuzMemDebugFailAfter(failAt);
        EXPECT_FALSE(tuzBlockStackReserve(s, 40));
        tuzMemDebugFailClear();
        EXPECT_EQ(takePreset(), Preset::Memory) << failAt;
        EXPECT_EQ(s->Blocks.Count, 1u);
        EXPECT_EQ(s->Capacity, 4u);
    }
    ASSERT_TRUE(tuzBlockStackReserve(s, 40));
    EXPECT_EQ(s->Capacity, 40u);
    EXPECT_FALSE(tuzBlockStackReserve(s, SIZE_MAX));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_FALSE(tuzBlockStackPush(s, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    s->Capacity = 41;
    EXPECT_EQ(tuzBlockStackAdd(s), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    s->Capacity = 40;
    tuzBlockStackDestroy(s);
}

TEST_F(StackTest, FixedStackOverACallerBuffer)
{
    // The stack's buffer sits inside a larger array so that a pointer just
    // before it is still a valid address to pass.
    uint8_t arena[16];
    uint8_t *buffer = arena + 4;
    xfixedstack s;
    ASSERT_TRUE(tuzFixedStackInit(&s, buffer, 10, 4));
    EXPECT_EQ(s.Capacity, 2u);
    EXPECT_EQ(s.Allocation, nullptr);
    const uint32_t a = 0x11111111;
    ASSERT_TRUE(tuzFixedStackPush(&s, &a));
    // Its own live item is a valid source; anything else inside the buffer is not.
    for (const void *bad : {(const void *)(buffer + 4), (const void *)(buffer + 2), (const void *)(buffer - 2),
                            (const void *)nullptr}) {
        EXPECT_FALSE(tuzFixedStackPush(&s, bad));
        EXPECT_EQ(takePreset(), Preset::Argument);
    }
    ASSERT_TRUE(tuzFixedStackPush(&s, tuzFixedStackGet(&s, 0)));
    EXPECT_EQ(tuzFixedStackSpace(&s), 0u);
    EXPECT_FALSE(tuzFixedStackPush(&s, &a));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
    tuzClearError();
    EXPECT_EQ(tuzFixedStackAdd(&s), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
    tuzClearError();
    EXPECT_EQ(*(const uint32_t *)tuzFixedStackConstTop(&s), a);
    EXPECT_EQ(tuzFixedStackPeek(&s, 1), buffer);
    EXPECT_EQ(tuzFixedStackPeek(&s, 2), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);

    uint32_t out = 0;
    EXPECT_FALSE(tuzFixedStackPop(&s, buffer + 6));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzFixedStackPop(&s, &out));
    ASSERT_TRUE(tuzFixedStackPop(&s, nullptr));
    EXPECT_FALSE(tuzFixedStackPop(&s, &out));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(out, a);
    tuzFixedStackUnit(&s);  // the caller's buffer is not freed
    EXPECT_EQ(s.Data, nullptr);
    buffer[9] = 1;

    struct Bad {
        void *memory;
        size_t size, itemSize;
    } bad[] = {{nullptr, 10, 4}, {buffer, 10, 0}, {buffer, 3, 4}, {(void *)&s, sizeof s, 4}};
    for (const Bad &b : bad) {
        EXPECT_FALSE(tuzFixedStackInit(&s, b.memory, b.size, b.itemSize));
        EXPECT_EQ(takePreset(), Preset::Argument);
    }
    EXPECT_EQ(tuzFixedStackCreate(0, 4), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzFixedStackCreate(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    xfixedstack *owned = tuzFixedStackCreate(3, 8);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned->Allocation, owned->Data);
    ASSERT_NE(tuzFixedStackAdd(owned), nullptr);
    owned->Allocation = buffer;  // neither NULL nor its buffer
    EXPECT_EQ(tuzFixedStackSpace(owned), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    owned->Allocation = owned->Data;
    tuzFixedStackDestroy(owned);
}

TEST_F(StackTest, PointerStacksStoreValuesIncludingNull)
{
    xptrstack s;
    ASSERT_TRUE(tuzPtrStackInit(&s));
    int a = 0;
    ASSERT_TRUE(tuzPtrStackPush(&s, &a));
    ASSERT_TRUE(tuzPtrStackPush(&s, nullptr));
    EXPECT_EQ(tuzPtrStackTop(&s), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(tuzPtrStackGet(&s, 0), &a);
    EXPECT_EQ(tuzPtrStackPeek(&s, 1), &a);
    EXPECT_EQ(tuzPtrStackPeek(&s, 2), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);
    ASSERT_TRUE(tuzPtrStackPop(&s, nullptr));
    ptr out = nullptr;
    ASSERT_TRUE(tuzPtrStackPop(&s, &out));
    EXPECT_EQ(out, &a);
    EXPECT_FALSE(tuzPtrStackPop(&s, &out));
    EXPECT_EQ(takePreset(), Preset::Index);
    ASSERT_TRUE(tuzPtrStackReserve(&s, 100));
    EXPECT_GE(s.Capacity, 100u);
    ASSERT_TRUE(tuzPtrStackTrim(&s));
    EXPECT_EQ(s.Capacity, 0u);
    tuzPtrStackUnit(&s);

    xstack wrong;
    ASSERT_TRUE(tuzStackInit(&wrong, 4));
    EXPECT_FALSE(tuzPtrStackPush(&wrong, &a));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzStackUnit(&wrong);

    ptr slots[2];
    xptrfixedstack f;
    ASSERT_TRUE(tuzPtrFixedStackInit(&f, slots, 2));
    ASSERT_TRUE(tuzPtrFixedStackPush(&f, nullptr));
    ASSERT_TRUE(tuzPtrFixedStackPush(&f, &a));
    EXPECT_FALSE(tuzPtrFixedStackPush(&f, &a));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
    tuzClearError();
    EXPECT_EQ(tuzPtrFixedStackTop(&f), &a);
    EXPECT_EQ(tuzPtrFixedStackGet(&f, 0), nullptr);
    EXPECT_EQ(tuzPtrFixedStackSpace(&f), 0u);
    ASSERT_TRUE(tuzPtrFixedStackPop(&f, &out));
    EXPECT_EQ(out, &a);
    EXPECT_EQ(takePreset(), Preset::None);
    f.ItemSize = 4;
    EXPECT_EQ(tuzPtrFixedStackSpace(&f), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(tuzPtrFixedStackInit(&f, slots, (size_t)1 << 61));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_FALSE(tuzPtrFixedStackInit(&f, slots, 0));
    EXPECT_EQ(takePreset(), Preset::Argument);
    xptrfixedstack *owned = tuzPtrFixedStackCreate(4);
    ASSERT_TRUE(tuzPtrFixedStackPush(owned, &a));
    tuzPtrFixedStackDestroy(owned);
}

TEST_F(StackTest, ArrayStackPeeksFromTheTopAndGetsFromTheBottom)
{
    xstack *s = tuzStackCreate(sizeof(int));
    ASSERT_NE(s, nullptr);
    for (int i = 1; i <= 3; i++)
        ASSERT_TRUE(tuzStackPush(s, &i));
    EXPECT_EQ(*(int *)tuzStackPeek(s, 0), 3);
    EXPECT_EQ(*(int *)tuzStackGet(s, 0), 1);
    EXPECT_EQ(*(const int *)tuzStackConstTop(s), 3);
    EXPECT_EQ(tuzStackConstPeek(s, 3), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);
    // Its own live item may be pushed; a pop into its own storage is refused.
    ASSERT_TRUE(tuzStackPush(s, tuzStackGet(s, 0)));
    EXPECT_EQ(*(int *)tuzStackTop(s), 1);
    EXPECT_FALSE(tuzStackPop(s, tuzStackGet(s, 0)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(s->Count, 4u);
    *(int *)tuzStackAdd(s) = 9;
    int out = 0;
    ASSERT_TRUE(tuzStackPop(s, &out));
    EXPECT_EQ(out, 9);
    tuzStackClear(s);
    EXPECT_FALSE(tuzStackPop(s, &out));
    EXPECT_EQ(takePreset(), Preset::Index);
    tuzStackDestroy(s);

    xstack aligned;
    ASSERT_TRUE(tuzStackInitAligned(&aligned, 64, 64));
    EXPECT_EQ((uintptr_t)tuzStackAdd(&aligned) % 64, 0u);
    tuzStackUnit(&aligned);
}

TEST_F(StackTest, RandomRunsMatchStdVector)
{
    std::mt19937_64 rng(29);
    xstack array;
    ASSERT_TRUE(tuzStackInit(&array, sizeof(uint64_t)));
    xblockstack blocks;
    ASSERT_TRUE(tuzBlockStackInitLayout(&blocks, sizeof(uint64_t), 8, 3));
    uint64_t buffer[40];
    xfixedstack fixed;
    ASSERT_TRUE(tuzFixedStackInit(&fixed, buffer, sizeof buffer, sizeof(uint64_t)));
    std::vector<uint64_t> model;
    std::vector<const void *> blockAddress;  // where each live block-stack item was put
    for (int step = 0; step < 40000; step++) {
        const unsigned op = (unsigned)(rng() % 10);
        if (op < 5) {
            const uint64_t v = rng();
            ASSERT_TRUE(tuzStackPush(&array, &v));
            ASSERT_TRUE(tuzBlockStackPush(&blocks, &v));
            blockAddress.push_back(tuzBlockStackTop(&blocks));
            const bool fits = model.size() < 40;
            ASSERT_EQ(tuzFixedStackPush(&fixed, &v), fits);
            if (!fits) {
                ASSERT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
            }
            tuzClearError();
            model.push_back(v);
        } else if (op < 8) {
            uint64_t a = 0, b = 0, f = 0;
            const bool any = !model.empty();
            ASSERT_EQ(tuzStackPop(&array, &a), any);
            ASSERT_EQ(tuzBlockStackPop(&blocks, &b), any);
            // The fixed stack holds the first 40 items only.
            if (model.size() <= 40) {
                ASSERT_EQ(tuzFixedStackPop(&fixed, &f), any);
            }
            tuzClearError();
            if (any) {
                ASSERT_EQ(a, model.back());
                ASSERT_EQ(b, model.back());
                if (model.size() <= 40) {
                    ASSERT_EQ(f, model.back());
                }
                model.pop_back();
                blockAddress.pop_back();
            }
        } else if (op == 8 && !model.empty()) {
            const size_t depth = rng() % model.size();
            const uint64_t want = model[model.size() - 1 - depth];
            ASSERT_EQ(*(const uint64_t *)tuzStackConstPeek(&array, depth), want);
            ASSERT_EQ(*(const uint64_t *)tuzBlockStackConstPeek(&blocks, depth), want);
            ASSERT_EQ(tuzBlockStackConstPeek(&blocks, depth), blockAddress[model.size() - 1 - depth]);
        } else if (op == 9) {
            if (rng() % 2) {
                ASSERT_TRUE(tuzBlockStackTrim(&blocks));
                ASSERT_TRUE(tuzStackTrim(&array));
            } else {
                const size_t capacity = model.size() + rng() % 20;
                ASSERT_TRUE(tuzBlockStackReserve(&blocks, capacity));
                ASSERT_TRUE(tuzStackReserve(&array, capacity));
                ASSERT_GE(blocks.Capacity, capacity);
            }
        }
        ASSERT_EQ(takePreset(), Preset::None) << "step " << step;
        ASSERT_EQ(array.Count, model.size());
        ASSERT_EQ(blocks.Count, model.size());
        ASSERT_EQ(blocks.Capacity, blocks.Blocks.Count * 3);
        if (step % 100 == 0) {
            for (size_t i = 0; i < model.size(); i++) {
                ASSERT_EQ(*(const uint64_t *)tuzStackConstGet(&array, i), model[i]);
                ASSERT_EQ(tuzBlockStackConstGet(&blocks, i), blockAddress[i]);
                ASSERT_EQ(*(const uint64_t *)blockAddress[i], model[i]);
                if (i < 40) {
                    ASSERT_EQ(*(const uint64_t *)tuzFixedStackConstGet(&fixed, i), model[i]);
                }
            }
        }
    }
    tuzStackUnit(&array);
    tuzBlockStackUnit(&blocks);
    tuzFixedStackUnit(&fixed);
}

}  // namespace
