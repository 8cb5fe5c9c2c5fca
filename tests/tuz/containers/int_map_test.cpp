// Integer maps: signed key order at the extremes, bounds and iteration from
// a key, value slots that stay put, Set/SetPtr/Take and the drop callback,
// initialisers that fail without a trace, guards against re-entry and moved
// records, and a random run against std::map<int64_t, int64_t>.
#include <tuz/map.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "tuz/containers/container_test_util.h"

namespace {

using IntMapTest = ContainerTest;

std::vector<int64_t> keysOf(xintmap *m, bool reverse)
{
    std::vector<int64_t> out;
    xintmapiter it;
    EXPECT_TRUE(reverse ? tuzIntMapIterRBegin(m, &it) : tuzIntMapIterBegin(m, &it));
    int64_t key = 0;
    while (tuzIntMapIterNext(&it, &key))
        out.push_back(key);
    EXPECT_EQ(it.Map, nullptr);
    return out;
}

struct DropLog {
    std::vector<std::pair<int64_t, int64_t>> dropped;
    xintmap *map = nullptr;
    static void drop(int64_t key, ptr value, ptr user)
    {
        auto *log = (DropLog *)user;
        int64_t v = 0;
        memcpy(&v, value, sizeof v);
        log->dropped.emplace_back(key, v);
        if (log->map) {
            EXPECT_FALSE(tuzIntMapHas(log->map, key));
            EXPECT_EQ(takePreset(), Preset::State);
        }
    }
};

TEST_F(IntMapTest, SignedOrderAtTheExtremes)
{
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    const std::vector<int64_t> keys = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (int64_t k : {INT64_MAX, (int64_t)0, INT64_MIN, (int64_t)1, (int64_t)-1})
        ASSERT_TRUE(tuzIntMapSet(&m, k, &k));
    EXPECT_EQ(keysOf(&m, false), keys);
    EXPECT_EQ(keysOf(&m, true), std::vector<int64_t>(keys.rbegin(), keys.rend()));
    int64_t k = 99;
    EXPECT_EQ(tuzIntMapUpperBound(&m, INT64_MAX, &k), nullptr);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(*(int64_t *)tuzIntMapLowerBound(&m, INT64_MIN, &k), INT64_MIN);
    EXPECT_EQ(*(int64_t *)tuzIntMapUpperBound(&m, INT64_MIN, &k), -1);
    EXPECT_EQ(*(int64_t *)tuzIntMapFirst(&m, &k), INT64_MIN);
    EXPECT_EQ(*(int64_t *)tuzIntMapLast(&m, &k), INT64_MAX);
    EXPECT_EQ(k, INT64_MAX);
    EXPECT_EQ(takePreset(), Preset::None);
    tuzIntMapUnit(&m);
}

TEST_F(IntMapTest, BoundsAndIterationFromAKey)
{
    xintmap *m = tuzIntMapCreate(4);
    ASSERT_NE(m, nullptr);
    int64_t k = 42;
    EXPECT_EQ(tuzIntMapFirst(m, &k), nullptr);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(takePreset(), Preset::None);
    ptr one = tuzIntMapGetOrAdd(m, 1, nullptr);
    ptr seven = tuzIntMapGetOrAdd(m, 7, nullptr);
    EXPECT_EQ(tuzIntMapLowerBound(m, 5, &k), seven);
    EXPECT_EQ(k, 7);
    EXPECT_EQ(tuzIntMapLowerBound(m, 7, &k), seven);
    EXPECT_EQ(tuzIntMapUpperBound(m, 1, &k), seven);
    EXPECT_EQ(tuzIntMapUpperBound(m, 7, &k), nullptr);

    struct Case {
        int64_t from;
        bool reverse;
        std::vector<int64_t> keys;
    } cases[] = {{5, false, {7}}, {5, true, {1}}, {7, true, {7, 1}}, {0, false, {1, 7}}, {8, false, {}}, {0, true, {}}};
    for (const Case &c : cases) {
        xintmapiter it;
        ASSERT_TRUE(c.reverse ? tuzIntMapIterRFrom(m, c.from, &it) : tuzIntMapIterFrom(m, c.from, &it));
        std::vector<int64_t> got;
        ptr value;
        while ((value = tuzIntMapIterNext(&it, &k)) != nullptr) {
            got.push_back(k);
            EXPECT_EQ(value, k == 1 ? one : seven);
        }
        EXPECT_EQ(got, c.keys) << c.from << (c.reverse ? " descending" : " ascending");
    }
    EXPECT_EQ(takePreset(), Preset::None);
    tuzIntMapDestroy(m);
}

TEST_F(IntMapTest, ValueSlotsStayPutAndKeepTheirAlignment)
{
    xintmap m;
    ASSERT_TRUE(tuzIntMapInitAligned(&m, 24, 64));
    EXPECT_EQ(m.ValueOffset, 64u);
    bool isNew = false;
    auto *first = (uint8_t *)tuzIntMapGetOrAdd(&m, 5, &isNew);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ((uintptr_t)first % 64, 0u);
    EXPECT_TRUE(std::all_of(first, first + 24, [](uint8_t b) { return b == 0; }));
    memset(first, 0x5A, 24);
    for (int64_t k = 6; k < 5000; k++)
        ASSERT_NE(tuzIntMapGetOrAdd(&m, k, nullptr), nullptr);
    for (int64_t k = 6; k < 5000; k += 3)
        ASSERT_TRUE(tuzIntMapRemove(&m, k));
    EXPECT_EQ(tuzIntMapGetOrAdd(&m, 5, &isNew), first);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(first[23], 0x5A);
    EXPECT_EQ(tuzIntMapGet(&m, 7), tuzIntMapConstGet(&m, 7));
    EXPECT_EQ((uintptr_t)tuzIntMapGet(&m, 7) % 64, 0u);

    xintmap bad;
    EXPECT_FALSE(tuzIntMapInit(&bad, 0));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzIntMapInitAligned(&bad, 8, 12));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzIntMapInitAligned(&bad, SIZE_MAX - 8, 16));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);

    // A record copied elsewhere no longer owns its tree.
    xintmap moved;
    memcpy(&moved, &m, sizeof m);
    EXPECT_EQ(tuzIntMapCount(&moved), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzIntMapGet(&moved, 5), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    tuzIntMapUnit(&m);
}

TEST_F(IntMapTest, SetReleasesReplacedValuesAndRefusesInnerSources)
{
    DropLog log;
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    ASSERT_TRUE(tuzIntMapSetDrop(&m, DropLog::drop, &log));
    int64_t v = 10;
    ASSERT_TRUE(tuzIntMapSet(&m, 1, &v));
    EXPECT_TRUE(log.dropped.empty());
    v = 11;
    ASSERT_TRUE(tuzIntMapSet(&m, 1, &v));
    EXPECT_EQ(log.dropped, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}}));
    // The key's own slot as source: nothing released, nothing copied.
    ASSERT_TRUE(tuzIntMapSet(&m, 1, tuzIntMapGet(&m, 1)));
    EXPECT_EQ(log.dropped.size(), 1u);
    v = 20;
    ASSERT_TRUE(tuzIntMapSet(&m, 2, &v));
    for (const void *bad : {(const void *)tuzIntMapGet(&m, 2), (const void *)((uint8_t *)tuzIntMapGet(&m, 1) + 4),
                            (const void *)&m.Tree.Base.Count, (const void *)m.Tree.Pool.Index, (const void *)nullptr}) {
        EXPECT_FALSE(tuzIntMapSet(&m, 1, bad));
        EXPECT_EQ(takePreset(), Preset::Argument);
    }
    EXPECT_EQ(*(int64_t *)tuzIntMapGet(&m, 1), 11);
    EXPECT_EQ(log.dropped.size(), 1u);

    EXPECT_FALSE(tuzIntMapSetDrop(&m, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);
    int64_t out = 0;
    EXPECT_FALSE(tuzIntMapTake(&m, 2, tuzIntMapGet(&m, 1)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzIntMapTake(&m, 2, &out));
    EXPECT_EQ(out, 20);
    EXPECT_FALSE(tuzIntMapTake(&m, 2, &out));
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(log.dropped.size(), 1u);
    ASSERT_TRUE(tuzIntMapRemove(&m, 1));
    EXPECT_EQ(log.dropped.back(), std::make_pair((int64_t)1, (int64_t)11));
    EXPECT_FALSE(tuzIntMapRemove(&m, 1));
    EXPECT_EQ(takePreset(), Preset::None);

    // Drop may not call the map: it sees STATE.
    log.map = &m;
    for (int64_t k = 0; k < 4; k++)
        ASSERT_TRUE(tuzIntMapSet(&m, k, &k));
    tuzIntMapClear(&m);
    EXPECT_EQ(log.dropped.size(), 6u);
    EXPECT_EQ(tuzIntMapCount(&m), 0u);
    ASSERT_TRUE(tuzIntMapSet(&m, 9, &v));
    tuzIntMapUnit(&m);
    EXPECT_EQ(log.dropped.back().first, 9);
    EXPECT_EQ(m.Flags, 0u);
}

struct PtrDrops {
    std::vector<ptr> dropped;
    static void drop(int64_t, ptr value, ptr user) { ((PtrDrops *)user)->dropped.push_back(*(ptr *)value); }
};

TEST_F(IntMapTest, PointerFormsNeedEightByteValues)
{
    PtrDrops drops;
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(ptr)));
    ASSERT_TRUE(tuzIntMapSetDrop(&m, PtrDrops::drop, &drops));
    int a = 0, b = 0;
    ASSERT_TRUE(tuzIntMapSetPtr(&m, 3, &a));
    ASSERT_TRUE(tuzIntMapSetPtr(&m, 3, &a));
    EXPECT_TRUE(drops.dropped.empty());
    ASSERT_TRUE(tuzIntMapSetPtr(&m, 3, &b));
    EXPECT_EQ(drops.dropped, (std::vector<ptr>{&a}));
    EXPECT_EQ(tuzIntMapGetPtr(&m, 3), &b);
    ASSERT_TRUE(tuzIntMapSetPtr(&m, 4, nullptr));
    EXPECT_EQ(tuzIntMapGetPtr(&m, 4), nullptr);
    EXPECT_TRUE(tuzIntMapHas(&m, 4));
    EXPECT_EQ(tuzIntMapGetPtr(&m, 5), nullptr);
    EXPECT_FALSE(tuzIntMapHas(&m, 5));
    EXPECT_EQ(takePreset(), Preset::None);
    ptr out = &a;
    ASSERT_TRUE(tuzIntMapTakePtr(&m, 3, &out));
    EXPECT_EQ(out, &b);
    EXPECT_FALSE(tuzIntMapTakePtr(&m, 3, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(tuzIntMapTakePtr(&m, 3, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(drops.dropped.size(), 1u);
    tuzIntMapUnit(&m);

    ASSERT_TRUE(tuzIntMapInit(&m, 4));
    EXPECT_FALSE(tuzIntMapSetPtr(&m, 1, &a));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzIntMapGetPtr(&m, 1), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    out = &a;
    EXPECT_FALSE(tuzIntMapTakePtr(&m, 1, &out));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(out, nullptr);
    tuzIntMapUnit(&m);
}

struct Initialiser {
    xintmap *map;
    int mode;  // 0 fill, 1 fail with an error, 2 fail silently
    static bool init(int64_t key, ptr value, ptr user)
    {
        auto *i = (Initialiser *)user;
        EXPECT_EQ(*(int64_t *)value, 0);
        EXPECT_EQ(tuzIntMapCount(i->map), 0u);  // the map is closed meanwhile
        EXPECT_EQ(takePreset(), Preset::State);
        *(int64_t *)value = key * 2;
        if (i->mode == 1)
            tuzSetErrorKind(XERR_VALUE);
        return i->mode == 0;
    }
};

TEST_F(IntMapTest, FailedInitialisersLeaveNoTrace)
{
    DropLog log;
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    ASSERT_TRUE(tuzIntMapSetDrop(&m, DropLog::drop, &log));
    for (int mode : {1, 2}) {
        Initialiser init{&m, mode};
        bool isNew = true;
        EXPECT_EQ(tuzIntMapGetOrInit(&m, 8, Initialiser::init, &init, &isNew), nullptr);
        EXPECT_FALSE(isNew);
        EXPECT_EQ(takePreset(), mode == 1 ? Preset::Other : Preset::State);
        EXPECT_EQ(tuzIntMapCount(&m), 0u);
        EXPECT_EQ(m.Tree.Pool.LiveCount, 0u);
    }
    EXPECT_TRUE(log.dropped.empty());
    Initialiser ok{&m, 0};
    bool isNew = false;
    auto *value = (int64_t *)tuzIntMapGetOrInit(&m, 8, Initialiser::init, &ok, &isNew);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(*value, 16);
    EXPECT_EQ(tuzIntMapGetOrInit(&m, 8, Initialiser::init, &ok, &isNew), value);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(tuzIntMapGetOrInit(&m, 9, nullptr, nullptr, &isNew), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzIntMapUnit(&m);
}

struct Visitor {
    xintmap *map;
    std::vector<int64_t> seen;
    size_t stopAfter;
    static bool visit(int64_t key, ptr value, ptr user)
    {
        auto *v = (Visitor *)user;
        v->seen.push_back(key);
        *(int64_t *)value += 100;  // values may change
        EXPECT_EQ(tuzIntMapGet(v->map, key), value);
        EXPECT_EQ(tuzIntMapGetOrAdd(v->map, key + 1000, nullptr), nullptr);
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_FALSE(tuzIntMapRemove(v->map, key));
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_EQ(tuzIntMapVisit(v->map, visit, v), 0u);
        EXPECT_EQ(takePreset(), Preset::State);
        return v->seen.size() < v->stopAfter;
    }
};

TEST_F(IntMapTest, VisitHandsOverAscendingKeysAndRefusesChanges)
{
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    for (int64_t k : {30, -10, 20})
        ASSERT_TRUE(tuzIntMapSet(&m, k, &k));
    Visitor v{&m, {}, 99};
    EXPECT_EQ(tuzIntMapVisit(&m, Visitor::visit, &v), 3u);
    EXPECT_EQ(v.seen, (std::vector<int64_t>{-10, 20, 30}));
    EXPECT_EQ(*(int64_t *)tuzIntMapGet(&m, 20), 120);
    v = Visitor{&m, {}, 1};
    EXPECT_EQ(tuzIntMapVisit(&m, Visitor::visit, &v), 1u);
    EXPECT_EQ(tuzIntMapCount(&m), 3u);
    EXPECT_EQ(tuzIntMapVisit(&m, nullptr, nullptr), 0u);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzIntMapUnit(&m);
}

TEST_F(IntMapTest, IteratorsSurviveValueChangesOnly)
{
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    for (int64_t k = 0; k < 5; k++)
        ASSERT_TRUE(tuzIntMapSet(&m, k, &k));
    xintmapiter it;
    ASSERT_TRUE(tuzIntMapIterBegin(&m, &it));
    int64_t key = 0;
    ASSERT_NE(tuzIntMapIterNext(&it, &key), nullptr);
    int64_t v = 50;
    ASSERT_TRUE(tuzIntMapSet(&m, 3, &v));  // replaced in place
    ASSERT_NE(tuzIntMapIterNext(&it, &key), nullptr);
    EXPECT_EQ(key, 1);
    ASSERT_TRUE(tuzIntMapRemove(&m, 4));
    EXPECT_EQ(tuzIntMapIterNext(&it, &key), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(it.Map, nullptr);
    EXPECT_EQ(tuzIntMapIterNext(&it, &key), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(tuzIntMapIterNext(nullptr, &key), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzIntMapIterBegin(&m, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzIntMapUnit(&m);
    EXPECT_FALSE(tuzIntMapIterBegin(&m, &it));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(it.Map, nullptr);
}

TEST_F(IntMapTest, TrimGivesBackEmptyPages)
{
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    for (int64_t k = 0; k < 3000; k++)
        ASSERT_NE(tuzIntMapGetOrAdd(&m, k, nullptr), nullptr);
    const size_t pages = m.Tree.Pool.PageCount;
    EXPECT_GT(pages, 1u);
    for (int64_t k = 0; k < 3000; k++)
        ASSERT_TRUE(tuzIntMapRemove(&m, k));
    // Freeing returns pages beyond the retained one as they empty.
    EXPECT_EQ(m.Tree.Pool.PageCount, 1u);
    EXPECT_EQ(tuzIntMapTrim(&m, 0), 1u);
    EXPECT_EQ(m.Tree.Pool.PageCount, 0u);
    for (int64_t k = 0; k < 3000; k++)
        ASSERT_NE(tuzIntMapGetOrAdd(&m, k, nullptr), nullptr);
    tuzIntMapClear(&m);
    EXPECT_EQ(m.Tree.Pool.PageCount, 1u);
    EXPECT_EQ(tuzIntMapTrim(&m, 0), 1u);
    EXPECT_EQ(tuzIntMapTrim(nullptr, 0), 0u);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzIntMapUnit(&m);
}

int treeHeight(const xavlnode *n, bool *balanced)
{
    if (!n)
        return 0;
    const int l = treeHeight(n->Left, balanced), r = treeHeight(n->Right, balanced);
    if (std::abs(l - r) > 1 || n->Height != 1 + std::max(l, r))
        *balanced = false;
    return 1 + std::max(l, r);
}

TEST_F(IntMapTest, RandomRunsMatchStdMap)
{
    std::mt19937_64 rng(17);
    xintmap m;
    ASSERT_TRUE(tuzIntMapInit(&m, sizeof(int64_t)));
    std::map<int64_t, int64_t> model;
    // Keys from a small set around zero and the extremes, so hits are common
    // and signed order is exercised.
    auto randomKey = [&]() -> int64_t {
        const int64_t spread = (int64_t)(rng() % 800) - 400;
        switch (rng() % 8) {
        case 0: return INT64_MIN + (spread & 63);
        case 1: return INT64_MAX - (spread & 63);
        default: return spread * 1000003;
        }
    };
    for (int step = 0; step < 40000; step++) {
        const int64_t k = randomKey(), v = (int64_t)rng();
        int64_t got = 0, gotKey = 0;
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
            ASSERT_TRUE(tuzIntMapSet(&m, k, &v));
            model[k] = v;
            break;
        }
        case 3: {
            bool isNew = false;
            auto *slot = (int64_t *)tuzIntMapGetOrAdd(&m, k, &isNew);
            ASSERT_NE(slot, nullptr);
            ASSERT_EQ(isNew, !model.count(k));
            ASSERT_EQ(*slot, model[k]);
            break;
        }
        case 4:
        case 5:
            ASSERT_EQ(tuzIntMapRemove(&m, k), model.erase(k) == 1);
            break;
        case 6: {
            auto it = model.find(k);
            ASSERT_EQ(tuzIntMapTake(&m, k, &got), it != model.end());
            if (it != model.end()) {
                ASSERT_EQ(got, it->second);
                model.erase(it);
            }
            break;
        }
        case 7: {
            auto lower = model.lower_bound(k), upper = model.upper_bound(k);
            auto *lo = (int64_t *)tuzIntMapLowerBound(&m, k, &gotKey);
            ASSERT_EQ(lo != nullptr, lower != model.end());
            if (lo) {
                ASSERT_EQ(gotKey, lower->first);
                ASSERT_EQ(*lo, lower->second);
            }
            auto *up = (int64_t *)tuzIntMapUpperBound(&m, k, &gotKey);
            ASSERT_EQ(up != nullptr, upper != model.end());
            if (up) {
                ASSERT_EQ(gotKey, upper->first);
            }
            break;
        }
        case 8: {
            // Ascending from k and descending from k, against the model.
            std::vector<int64_t> want, have;
            for (auto it = model.lower_bound(k); it != model.end(); ++it)
                want.push_back(it->first);
            xintmapiter it;
            ASSERT_TRUE(tuzIntMapIterFrom(&m, k, &it));
            while (tuzIntMapIterNext(&it, &gotKey))
                have.push_back(gotKey);
            ASSERT_EQ(have, want);
            want.clear();
            have.clear();
            for (auto r = std::make_reverse_iterator(model.upper_bound(k)); r != model.rend(); ++r)
                want.push_back(r->first);
            ASSERT_TRUE(tuzIntMapIterRFrom(&m, k, &it));
            while (tuzIntMapIterNext(&it, &gotKey))
                have.push_back(gotKey);
            ASSERT_EQ(have, want);
            break;
        }
        default: {
            auto it = model.find(k);
            const int64_t *slot = (const int64_t *)tuzIntMapConstGet(&m, k);
            ASSERT_EQ(slot != nullptr, it != model.end());
            if (slot) {
                ASSERT_EQ(*slot, it->second);
            }
            break;
        }
        }
        ASSERT_EQ(takePreset(), Preset::None);
        ASSERT_EQ(tuzIntMapCount(&m), model.size());
        bool balanced = true;
        treeHeight(m.Tree.Base.Root, &balanced);
        ASSERT_TRUE(balanced) << "step " << step;
        if (step % 250 == 0) {
            std::vector<int64_t> keys;
            for (const auto &entry : model)
                keys.push_back(entry.first);
            ASSERT_EQ(keysOf(&m, false), keys);
            std::reverse(keys.begin(), keys.end());
            ASSERT_EQ(keysOf(&m, true), keys);
        }
    }
    tuzIntMapUnit(&m);
}

}  // namespace
