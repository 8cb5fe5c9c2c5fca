// Slot maps: handle layout, generation checks that keep stale handles from
// reaching reused slots, LIFO reuse and Clear's ascending free list, slot
// retirement at the last generation, and iteration versions.
#include <tuz/slot_map.h>

#include <vector>

#include "tuz/containers/container_test_util.h"

namespace {

using SlotMapTest = ContainerTest;

int values[8];

TEST_F(SlotMapTest, HandlesCarryIndexAndGeneration)
{
    EXPECT_EQ(tuzSlotIndex(0), TUZ_SLOT_INDEX_INVALID);
    EXPECT_EQ(tuzSlotGeneration(0x0000000500000000ull), 0u);
    EXPECT_EQ(tuzSlotIndex(0x0000000500000000ull), TUZ_SLOT_INDEX_INVALID);
    EXPECT_EQ(tuzSlotIndex(0x0000000500000003ull), 2u);
    EXPECT_EQ(tuzSlotGeneration(0x0000000500000003ull), 5u);

    xslotmap m;
    ASSERT_TRUE(tuzSlotMapInit(&m));
    xslot first = tuzSlotMapInsert(&m, &values[0]);
    EXPECT_EQ(first, 0x0000000100000001ull);
    ptr out = nullptr;
    ASSERT_TRUE(tuzSlotMapRemove(&m, first, &out));
    EXPECT_EQ(out, &values[0]);
    xslot second = tuzSlotMapInsert(&m, &values[1]);
    EXPECT_EQ(second, 0x0000000200000001ull);
    EXPECT_EQ(tuzSlotMapGet(&m, first), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_FALSE(tuzSlotMapContains(&m, first));
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_FALSE(tuzSlotMapSet(&m, first, &values[2]));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_FALSE(tuzSlotMapRemove(&m, first, nullptr));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(tuzSlotMapGet(&m, second), &values[1]);
    tuzSlotMapUnit(&m);
}

TEST_F(SlotMapTest, ReuseIsLifoAndClearReordersAscending)
{
    xslotmap *m = tuzSlotMapCreate();
    xslot h[4];
    for (int i = 0; i < 4; i++)
        h[i] = tuzSlotMapInsert(m, &values[i]);
    ASSERT_TRUE(tuzSlotMapRemove(m, h[1], nullptr));
    ASSERT_TRUE(tuzSlotMapRemove(m, h[3], nullptr));
    EXPECT_EQ(tuzSlotIndex(tuzSlotMapInsert(m, &values[5])), 3u);
    EXPECT_EQ(tuzSlotIndex(tuzSlotMapInsert(m, &values[5])), 1u);
    EXPECT_EQ(tuzSlotIndex(tuzSlotMapInsert(m, &values[5])), 4u);

    const uint64 version = m->Version;
    tuzSlotMapClear(m);
    EXPECT_EQ(m->Count, 0u);
    EXPECT_NE(m->Version, version);
    std::vector<uint32> reused;
    for (int i = 0; i < 5; i++) {
        xslot s = tuzSlotMapInsert(m, &values[i]);
        reused.push_back(tuzSlotIndex(s));
        EXPECT_EQ(tuzSlotGeneration(s), i == 1 || i == 3 ? 3u : 2u);
    }
    EXPECT_EQ(reused, (std::vector<uint32>{0, 1, 2, 3, 4}));
    tuzSlotMapDestroy(m);
}

TEST_F(SlotMapTest, LastGenerationRetiresTheSlot)
{
    xslotmap m;
    ASSERT_TRUE(tuzSlotMapInit(&m));
    xslot h = tuzSlotMapInsert(&m, &values[0]);
    ((uint32 *)m.Storage.Data)[2] = UINT32_MAX;  // fast-forward the slot's generation
    h = (h & 0xFFFFFFFFull) | ((xslot)UINT32_MAX << 32);
    ASSERT_TRUE(tuzSlotMapContains(&m, h));
    ASSERT_TRUE(tuzSlotMapRemove(&m, h, nullptr));
    EXPECT_EQ(m.FreeSlot, UINT32_MAX);
    xslot next = tuzSlotMapInsert(&m, &values[1]);
    EXPECT_EQ(tuzSlotIndex(next), 1u);
    tuzSlotMapClear(&m);
    EXPECT_EQ(tuzSlotIndex(tuzSlotMapInsert(&m, &values[2])), 1u);
    EXPECT_EQ(tuzSlotIndex(tuzSlotMapInsert(&m, &values[2])), 2u);
    tuzSlotMapUnit(&m);
}

TEST_F(SlotMapTest, IteratorsSurviveSetButNotRemove)
{
    xslotmap m;
    ASSERT_TRUE(tuzSlotMapInit(&m));
    xslot h[3];
    for (int i = 0; i < 3; i++)
        h[i] = tuzSlotMapInsert(&m, &values[i]);
    ASSERT_TRUE(tuzSlotMapRemove(&m, h[1], nullptr));
    xslotmapiter it;
    ASSERT_TRUE(tuzSlotMapIterBegin(&m, &it));
    xslot seen = 0;
    EXPECT_EQ(tuzSlotMapIterNext(&it, &seen), &values[0]);
    EXPECT_EQ(seen, h[0]);
    ASSERT_TRUE(tuzSlotMapSet(&m, h[2], &values[7]));
    EXPECT_EQ(tuzSlotMapIterNext(&it, &seen), &values[7]);
    EXPECT_EQ(tuzSlotMapIterNext(&it, &seen), nullptr);
    EXPECT_EQ(seen, TUZ_SLOT_INVALID);
    EXPECT_EQ(takePreset(), Preset::None);

    ASSERT_TRUE(tuzSlotMapIterBegin(&m, &it));
    ASSERT_TRUE(tuzSlotMapRemove(&m, h[0], nullptr));
    EXPECT_EQ(tuzSlotMapIterNext(&it, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(it.Map, nullptr);
    tuzSlotMapUnit(&m);
}

TEST_F(SlotMapTest, BadArgumentsAndRecords)
{
    EXPECT_EQ(tuzSlotMapInsert(nullptr, &values[0]), TUZ_SLOT_INVALID);
    EXPECT_EQ(takePreset(), Preset::Argument);
    xslotmap m;
    ASSERT_TRUE(tuzSlotMapInit(&m));
    EXPECT_EQ(tuzSlotMapInsert(&m, nullptr), TUZ_SLOT_INVALID);
    EXPECT_EQ(takePreset(), Preset::Argument);
    xslot h = tuzSlotMapInsert(&m, &values[0]);
    EXPECT_FALSE(tuzSlotMapRemove(&m, h, (ptr *)m.Storage.Data));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzSlotMapReserve(&m, size_t(1) << 32));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    ASSERT_TRUE(tuzSlotMapReserve(&m, 100));
    EXPECT_GE(m.Storage.Capacity, 100u);
    m.FreeSlot = 0;  // names an occupied slot
    EXPECT_EQ(tuzSlotMapGet(&m, h), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    m.FreeSlot = UINT32_MAX;
    m.Reserved = 1;
    EXPECT_FALSE(tuzSlotMapContains(&m, h));
    EXPECT_EQ(takePreset(), Preset::State);
    m.Reserved = 0;
    EXPECT_EQ(tuzSlotMapGet(&m, h), &values[0]);
    tuzSlotMapUnit(&m);
    EXPECT_EQ(tuzSlotMapInsert(&m, &values[0]), TUZ_SLOT_INVALID);
    EXPECT_EQ(takePreset(), Preset::State);
}

}  // namespace
