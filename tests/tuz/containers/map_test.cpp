// Hash maps: bucket sizing, stable entries, insertion-order iteration with
// version checks, callbacks that may not re-enter, drop order, and failures
// (a refusing initialiser, forbidden overlaps) that leave the map unchanged.
#include <tuz/map.h>

#include <cctype>
#include <string>
#include <vector>

#include "tuz/containers/container_test_util.h"
#include "core/error_internal.h"

namespace {

using MapTest = ContainerTest;

xbytesview key(const std::string &s) { return xbytesview{(const uint8_t *)s.data(), s.size()}; }
std::string str(xbytesview v) { return std::string((const char *)v.Data, v.Size); }

std::vector<std::string> keysInOrder(xmap *m, bool reverse = false)
{
    std::vector<std::string> out;
    xmapiter it;
    EXPECT_TRUE(reverse ? tuzMapIterRBegin(m, &it) : tuzMapIterBegin(m, &it));
    xbytesview k;
    while (tuzMapIterNext(&it, &k))
        out.push_back(str(k));
    return out;
}

struct DropLog {
    std::vector<std::string> dropped;
    static void drop(xbytesview k, ptr, ptr user) { ((DropLog *)user)->dropped.push_back(str(k)); }
};

TEST_F(MapTest, BucketsGrowAtThreeQuarters)
{
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    EXPECT_EQ(tuzMapCapacity(&m), 0u);
    for (int i = 0; i < 13; i++) {
        ASSERT_NE(tuzMapGetOrAdd(&m, key("k" + std::to_string(i)), nullptr), nullptr);
        if (i == 0) {
            EXPECT_EQ(tuzMapCapacity(&m), 12u);
        }
        if (i == 11) {
            EXPECT_EQ(m.BucketCount, 16u);
        }
    }
    EXPECT_EQ(m.BucketCount, 32u);
    EXPECT_EQ(tuzMapCapacity(&m), 24u);
    tuzMapUnit(&m);

    ASSERT_TRUE(tuzMapInit(&m, 1));
    ASSERT_TRUE(tuzMapReserve(&m, 13));
    EXPECT_EQ(m.BucketCount, 32u);
    EXPECT_EQ(tuzMapCapacity(&m), 24u);
    ASSERT_TRUE(tuzMapTrim(&m));
    EXPECT_EQ(m.BucketCount, 0u);
    EXPECT_EQ(m.Buckets, nullptr);
    tuzMapUnit(&m);
}

TEST_F(MapTest, KeysAreBytesAndEntriesNeverMove)
{
    xmap *m = tuzMapCreate(sizeof(int));
    const std::string nul("a\0b", 3);
    *(int *)tuzMapGetOrAdd(m, key(""), nullptr) = 1;
    *(int *)tuzMapGetOrAdd(m, key(nul), nullptr) = 2;
    *(int *)tuzMapGetOrAdd(m, key("a"), nullptr) = 3;
    EXPECT_EQ(tuzMapCount(m), 3u);
    xbytesview stored;
    ASSERT_TRUE(tuzMapStoredKey(m, key(nul), &stored));
    EXPECT_EQ(str(stored), nul);
    EXPECT_EQ(stored.Data[3], 0);
    const int *slot = (const int *)tuzMapConstGet(m, key(""));
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(tuzMapSet(m, key(std::to_string(i)), &i));
    EXPECT_EQ(tuzMapConstGet(m, key("")), slot);
    EXPECT_EQ(*slot, 1);
    EXPECT_EQ(*(int *)tuzMapGet(m, key(nul)), 2);
    xbytesview again;
    ASSERT_TRUE(tuzMapStoredKey(m, key(nul), &again));
    EXPECT_EQ(again.Data, stored.Data);
    EXPECT_FALSE(tuzMapStoredKey(m, key("missing"), &again));
    EXPECT_EQ(again.Data, nullptr);
    EXPECT_FALSE(tuzMapHas(m, key("b")));
    EXPECT_EQ(takePreset(), Preset::None);
    tuzMapDestroy(m);
}

TEST_F(MapTest, SetReplacesWithDropAndRefusesOverlaps)
{
    DropLog log;
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    ASSERT_TRUE(tuzMapSetDrop(&m, DropLog::drop, &log));
    int v = 5;
    bool isNew = false;
    ASSERT_NE(tuzMapGetOrAdd(&m, key("x"), &isNew), nullptr);
    EXPECT_TRUE(isNew);
    ASSERT_TRUE(tuzMapSet(&m, key("x"), &v));
    EXPECT_EQ(log.dropped, (std::vector<std::string>{"x"}));
    ASSERT_TRUE(tuzMapSet(&m, key("x"), tuzMapGet(&m, key("x"))));
    EXPECT_EQ(log.dropped.size(), 1u);
    EXPECT_FALSE(tuzMapSet(&m, key("x"), (const uint8_t *)tuzMapGet(&m, key("x")) + 1));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzMapSet(&m, key("y"), m.Buckets));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzMapSet(&m, key("y"), &m.Count));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzMapSet(&m, key("y"), nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzMapCount(&m), 1u);
    EXPECT_FALSE(tuzMapSetDrop(&m, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzMapClear(&m);
    EXPECT_EQ(log.dropped.size(), 2u);
    EXPECT_TRUE(tuzMapSetDrop(&m, nullptr, nullptr));
    tuzMapUnit(&m);
}

TEST_F(MapTest, IteratorsFailAfterStructuralChangesOnly)
{
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(tuzMapSet(&m, key(std::to_string(i)), &i));
    EXPECT_EQ(keysInOrder(&m), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(keysInOrder(&m, true), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
    ASSERT_TRUE(tuzMapRemove(&m, key("2")));
    EXPECT_EQ(keysInOrder(&m), (std::vector<std::string>{"0", "1", "3", "4"}));

    xmapiter it;
    ASSERT_TRUE(tuzMapIterBegin(&m, &it));
    ASSERT_NE(tuzMapIterNext(&it, nullptr), nullptr);
    int v = 42;
    ASSERT_TRUE(tuzMapSet(&m, key("1"), &v));
    int *next = (int *)tuzMapIterNext(&it, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next, 42);
    ASSERT_TRUE(tuzMapRemove(&m, key("4")));
    xbytesview k = key("junk");
    EXPECT_EQ(tuzMapIterNext(&it, &k), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(k.Data, nullptr);
    EXPECT_EQ(it.Map, nullptr);
    EXPECT_EQ(tuzMapIterNext(&it, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    ASSERT_TRUE(tuzMapIterReset(&m, &it));
    ASSERT_NE(tuzMapIterNext(&it, &k), nullptr);
    EXPECT_EQ(str(k), "0");
    tuzMapIterEnd(&it);
    EXPECT_EQ(tuzMapIterNext(nullptr, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzMapUnit(&m);
}

struct Reentry {
    xmap *map;
    Preset seen = Preset::None;
    bool lookupWorked = false;
};

bool visitAndMeddle(xbytesview k, ptr, ptr user)
{
    auto *r = (Reentry *)user;
    r->lookupWorked = tuzMapGet(r->map, k) != nullptr;
    tuzMapRemove(r->map, k);
    r->seen = takePreset();
    return false;
}

uint64 hashThatLooksUp(xbytesview k, ptr user)
{
    auto *r = (Reentry *)user;
    tuzMapGet(r->map, k);
    r->seen = takePreset();
    return k.Size;
}

bool sameBytes(xbytesview a, xbytesview b, ptr) { return str(a) == str(b); }

TEST_F(MapTest, CallbacksCannotReenterTheMap)
{
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    int v = 1;
    ASSERT_TRUE(tuzMapSet(&m, key("a"), &v));
    ASSERT_TRUE(tuzMapSet(&m, key("b"), &v));
    Reentry r{&m};
    EXPECT_EQ(tuzMapVisit(&m, visitAndMeddle, &r), 1u);
    EXPECT_TRUE(r.lookupWorked);
    EXPECT_EQ(r.seen, Preset::State);
    EXPECT_EQ(tuzMapCount(&m), 2u);
    tuzMapClear(&m);

    ASSERT_TRUE(tuzMapSetKeyPolicy(&m, hashThatLooksUp, sameBytes, &r));
    r.seen = Preset::None;
    ASSERT_TRUE(tuzMapSet(&m, key("a"), &v));
    EXPECT_EQ(r.seen, Preset::State);
    EXPECT_TRUE(tuzMapHas(&m, key("a")));
    EXPECT_FALSE(tuzMapSetKeyPolicy(&m, nullptr, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzMapClear(&m);
    EXPECT_FALSE(tuzMapSetKeyPolicy(&m, hashThatLooksUp, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_TRUE(tuzMapSetKeyPolicy(&m, nullptr, nullptr, nullptr));
    EXPECT_EQ(m.KeyUserData, nullptr);
    tuzMapUnit(&m);
}

TEST_F(MapTest, ReverseDropReleasesNewestFirst)
{
    for (bool reverse : {false, true}) {
        DropLog log;
        xmap *m = tuzMapCreate(sizeof(int));
        ASSERT_TRUE(tuzMapSetDrop(m, DropLog::drop, &log));
        ASSERT_TRUE(tuzMapReverseDropSet(m, reverse));
        EXPECT_EQ(tuzMapReverseDropGet(m), reverse);
        for (const char *k : {"a", "b", "c"})
            ASSERT_NE(tuzMapGetOrAdd(m, key(k), nullptr), nullptr);
        tuzMapClear(m);
        const std::vector<std::string> expect =
            reverse ? std::vector<std::string>{"c", "b", "a"} : std::vector<std::string>{"a", "b", "c"};
        EXPECT_EQ(log.dropped, expect);
        tuzMapDestroy(m);
    }
}

bool refuse(xbytesview, ptr value, ptr)
{
    *(int *)value = 99;
    tuzRaiseValue();
    return false;
}

bool refuseSilently(xbytesview, ptr, ptr) { return false; }

bool initSeven(xbytesview, ptr value, ptr)
{
    *(int *)value = 7;
    return true;
}

TEST_F(MapTest, RefusingInitialiserLeavesMapAsItWas)
{
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    for (int i = 0; i < 12; i++)
        ASSERT_TRUE(tuzMapSet(&m, key(std::to_string(i)), &i));
    const xmap before = m;
    bool isNew = true;
    EXPECT_EQ(tuzMapGetOrInit(&m, key("new"), refuse, nullptr, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_VALUE);
    tuzClearError();
    EXPECT_EQ(tuzMapGetOrInit(&m, key("new"), refuseSilently, nullptr, nullptr), nullptr);
    EXPECT_NE(takePreset(), Preset::None);
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
    EXPECT_FALSE(tuzMapHas(&m, key("new")));

    int *v = (int *)tuzMapGetOrInit(&m, key("new"), initSeven, nullptr, &isNew);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(*v, 7);
    EXPECT_EQ(m.BucketCount, 32u);
    EXPECT_NE(m.Version, before.Version);
    EXPECT_EQ(tuzMapGetOrInit(&m, key("new"), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzMapUnit(&m);
}

TEST_F(MapTest, TakeAndPointerSlots)
{
    DropLog log;
    xmap *m = tuzMapCreate(sizeof(ptr));
    ASSERT_TRUE(tuzMapSetDrop(m, DropLog::drop, &log));
    int a = 0, b = 0;
    ASSERT_TRUE(tuzMapSetPtr(m, key("p"), &a));
    ASSERT_TRUE(tuzMapSetPtr(m, key("p"), &a));
    EXPECT_TRUE(log.dropped.empty());
    ASSERT_TRUE(tuzMapSetPtr(m, key("p"), &b));
    EXPECT_EQ(log.dropped.size(), 1u);
    ASSERT_TRUE(tuzMapSetPtr(m, key("null"), nullptr));
    EXPECT_EQ(tuzMapGetPtr(m, key("null")), nullptr);
    EXPECT_TRUE(tuzMapHas(m, key("null")));
    EXPECT_EQ(tuzMapGetPtr(m, key("p")), &b);

    EXPECT_FALSE(tuzMapTake(m, key("p"), tuzMapGet(m, key("null"))));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ptr out = &a;
    ASSERT_TRUE(tuzMapTakePtr(m, key("p"), &out));
    EXPECT_EQ(out, &b);
    EXPECT_EQ(log.dropped.size(), 1u);
    EXPECT_FALSE(tuzMapTakePtr(m, key("p"), &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    tuzMapDestroy(m);

    xmap ints;
    ASSERT_TRUE(tuzMapInit(&ints, sizeof(int)));
    EXPECT_FALSE(tuzMapSetPtr(&ints, key("p"), &a));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzMapGetPtr(&ints, key("p")), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    tuzMapUnit(&ints);
}

TEST_F(MapTest, BadRecordsAndArguments)
{
    EXPECT_EQ(tuzMapGet(nullptr, key("a")), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    xmap m;
    EXPECT_FALSE(tuzMapInitAligned(&m, 4, 24));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzMapInit(&m, 0));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzMapInit(&m, SIZE_MAX - 8));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    ASSERT_TRUE(tuzMapInitAligned(&m, 4, size_t(1) << 63));
    EXPECT_EQ(tuzMapGetOrAdd(&m, key("a"), nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(tuzMapCount(&m), 0u);
    EXPECT_EQ(m.Version, 1u);
    tuzMapUnit(&m);
    ASSERT_TRUE(tuzMapInit(&m, 4));
    EXPECT_EQ(tuzMapGetOrAdd(&m, xbytesview{nullptr, 3}, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_NE(tuzMapGetOrAdd(&m, xbytesview{nullptr, 0}, nullptr), nullptr);
    tuzMapUnit(&m);
    tuzMapUnit(&m);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(tuzMapCount(&m), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(tuzMapHas(&m, key("a")));
    EXPECT_EQ(takePreset(), Preset::State);
}

TEST_F(MapTest, OverAlignedValueSlots)
{
    xmap *m = tuzMapCreateAligned(64, 64);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 40; i++) {
        auto *slot = (uint8_t *)tuzMapGetOrAdd(m, key(std::string(i, 'k')), nullptr);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ((uintptr_t)slot % 64, 0u);
        slot[63] = (uint8_t)i;
    }
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(((uint8_t *)tuzMapGet(m, key(std::string(i, 'k'))))[63], i);
    tuzMapDestroy(m);
}

bool foldHashEqual(xbytesview a, xbytesview b, ptr)
{
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; i++)
        if (tolower(a.Data[i]) != tolower(b.Data[i]))
            return false;
    return true;
}

uint64 foldHash(xbytesview k, ptr)
{
    uint64 h = 1469598103934665603ull;
    for (size_t i = 0; i < k.Size; i++)
        h = (h ^ (uint64)tolower(k.Data[i])) * 1099511628211ull;
    return h;
}

TEST_F(MapTest, CustomKeyPolicyDecidesEquality)
{
    xmap m;
    ASSERT_TRUE(tuzMapInit(&m, sizeof(int)));
    ASSERT_TRUE(tuzMapSetKeyPolicy(&m, foldHash, foldHashEqual, nullptr));
    int v = 1;
    ASSERT_TRUE(tuzMapSet(&m, key("Content-Type"), &v));
    EXPECT_TRUE(tuzMapHas(&m, key("content-type")));
    bool isNew = true;
    tuzMapGetOrAdd(&m, key("CONTENT-TYPE"), &isNew);
    EXPECT_FALSE(isNew);
    xbytesview stored;
    ASSERT_TRUE(tuzMapStoredKey(&m, key("content-TYPE"), &stored));
    EXPECT_EQ(str(stored), "Content-Type");
    tuzMapUnit(&m);
}

}  // namespace
