// AVL trees: balance and heights after every change (checked against
// std::map by random operation runs on the intrusive and the owning tree,
// bounds and both iteration directions included), the 96-link path bound,
// versions that stop iterators, and the owning tree's guards: callbacks that
// may not re-enter, visits that refuse changes, and sources or outputs
// inside the tree's own storage.
#include <tuz/avl.h>
#include <tuz/list.h>
#include <tuz/memory_debug.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "containers/avl_internal.h"
#include "tuz/containers/container_test_util.h"

namespace {

using AvlTest = ContainerTest;

/* ---- Intrusive records ---------------------------------------------------- */

struct Record {
    int64_t key;
    xavlnode node;
};

int64_t keyOf(const xavlnode *n) { return TUZ_CONTAINER_OF(n, const Record, node)->key; }

int compareRecord(const void *key, const xavlnode *n, ptr)
{
    const int64_t k = *(const int64_t *)key, stored = keyOf(n);
    return k < stored ? -1 : k > stored;
}

// Walks a subtree checking stored heights, balance and key order; returns its height.
int checkSubtree(const xavlnode *n, size_t *count, const int64_t **previous, int64_t (*key)(const xavlnode *),
                 std::vector<int64_t> *keys)
{
    if (!n)
        return 0;
    const int l = checkSubtree(n->Left, count, previous, key, keys);
    const int64_t k = key(n);
    if (*previous) {
        EXPECT_LT(**previous, k);
    }
    keys->push_back(k);
    *previous = &keys->back();
    (*count)++;
    const int r = checkSubtree(n->Right, count, previous, key, keys);
    EXPECT_LE(std::abs(l - r), 1) << "unbalanced at " << k;
    EXPECT_EQ(n->Height, 1 + std::max(l, r)) << "stale height at " << k;
    return 1 + std::max(l, r);
}

// Heights, balance, order and count of a whole tree; returns the keys in order.
std::vector<int64_t> checkTree(const xavl &t, int64_t (*key)(const xavlnode *))
{
    std::vector<int64_t> keys;
    keys.reserve(t.Count);
    size_t count = 0;
    const int64_t *previous = nullptr;
    checkSubtree(t.Root, &count, &previous, key, &keys);
    EXPECT_EQ(count, t.Count);
    return keys;
}

std::vector<int64_t> iterate(const xavl *t, bool reverse)
{
    std::vector<int64_t> out;
    xavliter it;
    EXPECT_TRUE(reverse ? tuzAVLIterRBegin(t, &it) : tuzAVLIterBegin(t, &it));
    while (xavlnode *n = tuzAVLIterNext(&it))
        out.push_back(keyOf(n));
    EXPECT_FALSE(it.Active);
    return out;
}

TEST_F(AvlTest, AscendingInsertionsStayBalanced)
{
    std::vector<Record> records(1000);
    xavl t;
    ASSERT_TRUE(tuzAVLInit(&t));
    for (int64_t i = 0; i < 1000; i++) {
        records[i].key = i + 1;
        tuzAVLNodeInit(&records[i].node);
        bool isNew = false;
        ASSERT_EQ(tuzAVLInsert(&t, &records[i].node, &records[i].key, compareRecord, nullptr, &isNew),
                  &records[i].node);
        ASSERT_TRUE(isNew);
    }
    std::vector<int64_t> keys = checkTree(t, keyOf);
    EXPECT_LE(t.Root->Height, 14);
    EXPECT_EQ(t.Version, 1000u);
    std::vector<int64_t> expected(1000);
    for (int64_t i = 0; i < 1000; i++)
        expected[i] = i + 1;
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(iterate(&t, false), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(iterate(&t, true), expected);
    EXPECT_EQ(keyOf(tuzAVLFirst(&t)), 1);
    EXPECT_EQ(keyOf(tuzAVLLast(&t)), 1000);
    EXPECT_EQ(takePreset(), Preset::None);
}

TEST_F(AvlTest, LinkedNodesAreRefusedAndEqualKeysReturnTheStoredNode)
{
    Record a{5, {}}, b{5, {}}, c{7, {}};
    xavl one, two;
    tuzAVLInit(&one);
    tuzAVLInit(&two);
    ASSERT_EQ(tuzAVLInsert(&one, &a.node, &a.key, compareRecord, nullptr, nullptr), &a.node);
    ASSERT_EQ(tuzAVLInsert(&one, &c.node, &c.key, compareRecord, nullptr, nullptr), &c.node);
    bool isNew = true;
    EXPECT_EQ(tuzAVLInsert(&one, &b.node, &b.key, compareRecord, nullptr, &isNew), &a.node);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(one.Count, 2u);

    // a is linked in one: refused by two, accepted again once removed.
    const uint64_t version = two.Version;
    EXPECT_EQ(tuzAVLInsert(&two, &a.node, &a.key, compareRecord, nullptr, &isNew), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(two.Version, version);
    EXPECT_EQ(tuzAVLRemove(&one, &a.key, compareRecord, nullptr), &a.node);
    EXPECT_EQ(a.node.Height, 0);
    EXPECT_EQ(a.node.Left, nullptr);
    EXPECT_EQ(tuzAVLInsert(&two, &a.node, &a.key, compareRecord, nullptr, &isNew), &a.node);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(tuzAVLRemove(&one, &a.key, compareRecord, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);

    EXPECT_EQ(tuzAVLInsert(&two, nullptr, &a.key, compareRecord, nullptr, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzAVLFind(&two, &a.key, nullptr, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    two.Count = 0;  // Root set with a zero count
    EXPECT_EQ(tuzAVLFirst(&two), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
}

TEST_F(AvlTest, BoundsAndIterationFromAKey)
{
    std::vector<Record> records;
    for (int64_t k : {10, 20, 30, 40})
        records.push_back(Record{k, {}});
    xavl t;
    tuzAVLInit(&t);
    for (Record &r : records)
        tuzAVLInsert(&t, &r.node, &r.key, compareRecord, nullptr, nullptr);
    auto from = [&](int64_t key, bool reverse) {
        std::vector<int64_t> out;
        xavliter it;
        EXPECT_TRUE(reverse ? tuzAVLIterRFrom(&t, &key, compareRecord, nullptr, &it)
                            : tuzAVLIterFrom(&t, &key, compareRecord, nullptr, &it));
        while (xavlnode *n = tuzAVLIterNext(&it))
            out.push_back(keyOf(n));
        return out;
    };
    EXPECT_EQ(from(25, false), (std::vector<int64_t>{30, 40}));
    EXPECT_EQ(from(25, true), (std::vector<int64_t>{20, 10}));
    EXPECT_EQ(from(30, false), (std::vector<int64_t>{30, 40}));
    EXPECT_EQ(from(30, true), (std::vector<int64_t>{30, 20, 10}));
    EXPECT_EQ(from(41, false), (std::vector<int64_t>{}));
    EXPECT_EQ(from(9, true), (std::vector<int64_t>{}));
    EXPECT_EQ(from(-5, false), (std::vector<int64_t>{10, 20, 30, 40}));
    EXPECT_EQ(takePreset(), Preset::None);

    struct Case {
        int64_t key, lower, upper;  // 0: none
    } cases[] = {{5, 10, 10}, {10, 10, 20}, {25, 30, 30}, {40, 40, 0}, {41, 0, 0}};
    for (const Case &c : cases) {
        xavlnode *lower = tuzAVLLowerBound(&t, &c.key, compareRecord, nullptr);
        xavlnode *upper = tuzAVLUpperBound(&t, &c.key, compareRecord, nullptr);
        EXPECT_EQ(lower ? keyOf(lower) : 0, c.lower) << c.key;
        EXPECT_EQ(upper ? keyOf(upper) : 0, c.upper) << c.key;
    }

    xavliter it;
    memset(&it, 0xFF, sizeof it);
    EXPECT_FALSE(tuzAVLIterFrom(&t, &records[0].key, nullptr, nullptr, &it));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(it.Tree, nullptr);
    EXPECT_EQ(it.Depth, 0u);
}

TEST_F(AvlTest, ChangesStopIteratorsAndVisits)
{
    std::vector<Record> records;
    for (int64_t k = 1; k <= 6; k++)
        records.push_back(Record{k, {}});
    xavl t;
    tuzAVLInit(&t);
    for (Record &r : records)
        tuzAVLInsert(&t, &r.node, &r.key, compareRecord, nullptr, nullptr);

    xavliter it;
    ASSERT_TRUE(tuzAVLIterBegin(&t, &it));
    ASSERT_NE(tuzAVLIterNext(&it), nullptr);
    ASSERT_NE(tuzAVLRemove(&t, &records[4].key, compareRecord, nullptr), nullptr);
    EXPECT_EQ(tuzAVLIterNext(&it), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(it.Active);
    EXPECT_EQ(it.Tree, nullptr);
    EXPECT_EQ(tuzAVLIterNext(&it), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);

    struct Visit {
        xavl *tree;
        size_t calls = 0;
        bool remove = false;
        static bool fn(xavlnode *n, ptr user)
        {
            auto *v = (Visit *)user;
            v->calls++;
            if (v->remove)
                tuzAVLRemove(v->tree, &TUZ_CONTAINER_OF(n, Record, node)->key, compareRecord, nullptr);
            return v->remove || v->calls < 1;
        }
    } visit{&t};
    EXPECT_EQ(tuzAVLVisit(&t, Visit::fn, &visit), 1u);
    visit.remove = true;
    visit.calls = 0;
    EXPECT_EQ(tuzAVLVisit(&t, Visit::fn, &visit), 1u);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(t.Count, 4u);
    EXPECT_EQ(tuzAVLVisit(&t, nullptr, nullptr), 0u);
    EXPECT_EQ(takePreset(), Preset::Argument);

    // Clear counts as a change only when something was linked; the version
    // skips 0 when it wraps.
    const uint64_t before = t.Version;
    tuzAVLClear(&t);
    EXPECT_EQ(t.Version, before + 1);
    tuzAVLClear(&t);
    EXPECT_EQ(t.Version, before + 1);
    t.Version = UINT64_MAX;
    tuzAVLNodeInit(&records[0].node);
    tuzAVLInsert(&t, &records[0].node, &records[0].key, compareRecord, nullptr, nullptr);
    EXPECT_EQ(t.Version, 1u);
}

TEST_F(AvlTest, PathsDeeperThanTheBoundAreRefused)
{
    // A hand-made chain of 100 nodes leaning right: no balanced tree gets
    // this deep, so only a corrupt one can.
    std::vector<Record> chain(100);
    for (size_t i = 0; i < chain.size(); i++) {
        chain[i].key = (int64_t)i;
        chain[i].node.Left = nullptr;
        chain[i].node.Right = i + 1 < chain.size() ? &chain[i + 1].node : nullptr;
        chain[i].node.Height = (uint8_t)(chain.size() - i);
    }
    xavl t{&chain[0].node, chain.size(), 1};
    Record extra{1000, {}};
    EXPECT_EQ(tuzAVLInsert(&t, &extra.node, &extra.key, compareRecord, nullptr, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(extra.node.Height, 0);
    const int64_t deep = 99;
    EXPECT_EQ(tuzAVLFind(&t, &deep, compareRecord, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzAVLRemove(&t, &deep, compareRecord, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(t.Count, 100u);
    xavliter it;
    EXPECT_FALSE(tuzAVLIterRBegin(&t, &it));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(it.Active);
    // Shallow parts still answer.
    const int64_t shallow = 3;
    EXPECT_EQ(tuzAVLFind(&t, &shallow, compareRecord, nullptr), &chain[3].node);
}

/* ---- Owning trees --------------------------------------------------------- */

struct Item {
    int64_t key;
    int64_t value;
};

int compareItem(const void *key, const void *item, ptr)
{
    const int64_t k = *(const int64_t *)key, stored = ((const Item *)item)->key;
    return k < stored ? -1 : k > stored;
}

int64_t itemKeyOfNode(const xavlnode *n) { return ((const Item *)((const uint8_t *)n + 32))->key; }

TEST_F(AvlTest, TreeAddKeepsStoredItemsAndRefusesBadSources)
{
    xavltree t;
    ASSERT_TRUE(tuzAVLTreeInit(&t, sizeof(Item), compareItem, nullptr));
    EXPECT_EQ(t.ItemOffset, 32u);
    Item a{1, 100};
    bool isNew = false;
    auto *stored = (Item *)tuzAVLTreeAdd(&t, &a.key, &a, &isNew);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(isNew);
    Item again{1, 200};
    EXPECT_EQ(tuzAVLTreeAdd(&t, &again.key, &again, &isNew), stored);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(stored->value, 100);

    const int64_t other = 2;
    struct Bad {
        const void *item;
        const char *why;
    } bad[] = {{&a, "key differs"}, {stored, "stored item"}, {(const uint8_t *)stored - 16, "pool memory"},
               {&t.Base, "record"}, {t.Pool.Index, "page index"}, {t.Pool.Pages, "page record"},
               {nullptr, "null"}};
    for (const Bad &b : bad) {
        EXPECT_EQ(tuzAVLTreeAdd(&t, &other, b.item, &isNew), nullptr) << b.why;
        EXPECT_EQ(takePreset(), Preset::Argument) << b.why;
    }
    EXPECT_EQ(tuzAVLTreeCount(&t), 1u);
    EXPECT_EQ(t.Pool.LiveCount, 1u);

    // Items never move while others come and go.
    for (int64_t k = 2; k < 3000; k++) {
        Item x{k, k};
        ASSERT_NE(tuzAVLTreeAdd(&t, &x.key, &x, nullptr), nullptr);
    }
    for (int64_t k = 2; k < 3000; k += 2)
        ASSERT_TRUE(tuzAVLTreeRemove(&t, &k));
    EXPECT_EQ(tuzAVLTreeFind(&t, &a.key), stored);
    EXPECT_EQ(stored->value, 100);
    checkTree(t.Base, itemKeyOfNode);

    // A failing pool slot leaves the tree as it was.
    const uint64_t version = t.Base.Version;
    const size_t count = tuzAVLTreeCount(&t);
    xavltree small;
    ASSERT_TRUE(tuzAVLTreeInit(&small, sizeof(Item), compareItem, nullptr));
    tuzMemDebugFailAfter(0);
    EXPECT_EQ(tuzAVLTreeAdd(&small, &a.key, &a, nullptr), nullptr);
    tuzMemDebugFailClear();
    EXPECT_EQ(takePreset(), Preset::Memory);
    EXPECT_EQ(tuzAVLTreeCount(&small), 0u);
    EXPECT_EQ(t.Base.Version, version);
    EXPECT_EQ(tuzAVLTreeCount(&t), count);
    tuzAVLTreeUnit(&small);
    tuzAVLTreeUnit(&t);
}

struct DropProbe {
    xavltree *tree;
    std::vector<int64_t> dropped;
    int64_t probeKey;
};

void probingDrop(ptr item, ptr user)
{
    auto *p = (DropProbe *)user;
    p->dropped.push_back(((Item *)item)->key);
    EXPECT_EQ(tuzAVLTreeFind(p->tree, &p->probeKey), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    // The pool is closed to changes as well.
    EXPECT_FALSE(tuzPoolFree(&p->tree->Pool, (uint8_t *)item - p->tree->ItemOffset));
    EXPECT_EQ(takePreset(), Preset::State);
}

TEST_F(AvlTest, DropRunsWithTheTreeClosedAndTakeSkipsIt)
{
    DropProbe probe;
    xavltree *t = tuzAVLTreeCreate(sizeof(Item), compareItem, &probe);
    ASSERT_NE(t, nullptr);
    probe.tree = t;
    probe.probeKey = 1;
    ASSERT_TRUE(tuzAVLTreeSetDrop(t, probingDrop));
    for (int64_t k = 1; k <= 5; k++) {
        Item x{k, k * 10};
        tuzAVLTreeAdd(t, &x.key, &x, nullptr);
    }
    EXPECT_FALSE(tuzAVLTreeSetDrop(t, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);

    const int64_t three = 3;
    ASSERT_TRUE(tuzAVLTreeRemove(t, &three));
    EXPECT_EQ(probe.dropped, (std::vector<int64_t>{3}));
    EXPECT_FALSE(tuzAVLTreeRemove(t, &three));
    EXPECT_EQ(takePreset(), Preset::None);

    Item out{};
    const int64_t four = 4;
    EXPECT_FALSE(tuzAVLTreeTake(t, &four, tuzAVLTreeFind(t, &four)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzAVLTreeTake(t, &four, &out));
    EXPECT_EQ(out.value, 40);
    EXPECT_EQ(probe.dropped.size(), 1u);
    int64_t value = 0;
    const int64_t two = 2;
    EXPECT_FALSE(tuzAVLTreeTakeRange(t, &two, 8, 9, &value));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzAVLTreeTakeRange(t, &two, 8, 0, &value));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzAVLTreeTakeRange(t, &two, 8, 8, &value));
    EXPECT_EQ(value, 20);
    EXPECT_EQ(tuzAVLTreeCount(t), 2u);

    const uint64_t version = t->Base.Version;
    tuzAVLTreeClear(t);
    EXPECT_EQ(t->Base.Version, version + 1);
    std::vector<int64_t> cleared(probe.dropped.begin() + 1, probe.dropped.end());
    std::sort(cleared.begin(), cleared.end());
    EXPECT_EQ(cleared, (std::vector<int64_t>{1, 5}));
    EXPECT_EQ(t->Pool.LiveCount, 0u);
    EXPECT_EQ(t->Pool.PageCount, 1u);
    tuzAVLTreeClear(t);
    EXPECT_EQ(t->Base.Version, version + 1);

    Item x{9, 90};
    tuzAVLTreeAdd(t, &x.key, &x, nullptr);
    tuzAVLTreeDestroy(t);
    EXPECT_EQ(probe.dropped.back(), 9);
}

struct VisitProbe {
    xavltree *tree;
    std::vector<int64_t> seen;
};

bool probingVisitor(ptr item, ptr user)
{
    auto *v = (VisitProbe *)user;
    const int64_t key = ((Item *)item)->key;
    v->seen.push_back(key);
    EXPECT_EQ(tuzAVLTreeFind(v->tree, &key), item);
    xavltreeiter it;
    EXPECT_TRUE(tuzAVLTreeIterBegin(v->tree, &it));
    EXPECT_NE(tuzAVLTreeIterNext(&it), nullptr);
    ((Item *)item)->value = -key;  // values may change, structure may not
    Item fresh{100 + key, 0};
    EXPECT_EQ(tuzAVLTreeAdd(v->tree, &fresh.key, &fresh, nullptr), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(tuzAVLTreeRemove(v->tree, &key));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzAVLTreeVisit(v->tree, probingVisitor, v), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    tuzAVLTreeClear(v->tree);
    EXPECT_EQ(takePreset(), Preset::State);
    return key < 2;
}

TEST_F(AvlTest, VisitAllowsQueriesAndRefusesChanges)
{
    xavltree t;
    ASSERT_TRUE(tuzAVLTreeInit(&t, sizeof(Item), compareItem, nullptr));
    for (int64_t k : {3, 1, 2, 4}) {
        Item x{k, k};
        tuzAVLTreeAdd(&t, &x.key, &x, nullptr);
    }
    VisitProbe v{&t, {}};
    EXPECT_EQ(tuzAVLTreeVisit(&t, probingVisitor, &v), 2u);
    EXPECT_EQ(v.seen, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(((Item *)tuzAVLTreeFirst(&t))->value, -1);
    EXPECT_EQ(tuzAVLTreeCount(&t), 4u);
    EXPECT_EQ(tuzAVLTreeVisit(&t, nullptr, nullptr), 0u);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzAVLTreeUnit(&t);
}

struct InitProbe {
    int mode;  // 0 fill, 1 fail with an error, 2 fail silently, 3 change the key
    int cleanups = 0;
};

bool probingInit(ptr item, const void *key, ptr user)
{
    auto *p = (InitProbe *)user;
    auto *x = (Item *)item;
    EXPECT_EQ(x->key, 0);  // handed over zeroed
    x->key = *(const int64_t *)key;
    x->value = 7;
    if (p->mode == 1)
        tuzRaiseErrorCause(XERR_VALUE, "test", 9, "init", "refused", nullptr);
    if (p->mode == 3)
        x->key++;
    return p->mode == 0 || p->mode == 3;
}

void countingCleanup(ptr, ptr user) { ((InitProbe *)user)->cleanups++; }

TEST_F(AvlTest, GetOrInitLeavesNoTraceOfAFailedInitialiser)
{
    xavltree t;
    ASSERT_TRUE(tuzAVLTreeInit(&t, sizeof(Item), compareItem, nullptr));
    const int64_t key = 42;
    for (int mode : {1, 2, 3}) {
        InitProbe p{mode};
        bool isNew = true;
        EXPECT_EQ(tuzAVLTreeGetOrInit(&t, &key, probingInit, &p, countingCleanup, &p, &isNew), nullptr);
        EXPECT_FALSE(isNew);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), mode == 1 ? XERR_VALUE : XERR_STATE);
        tuzClearError();
        EXPECT_EQ(p.cleanups, mode == 3 ? 1 : 0);
        EXPECT_EQ(tuzAVLTreeCount(&t), 0u);
        EXPECT_EQ(t.Pool.LiveCount, 0u);
    }
    InitProbe ok{0};
    bool isNew = false;
    auto *item = (Item *)tuzAVLTreeGetOrInit(&t, &key, probingInit, &ok, countingCleanup, &ok, &isNew);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(item->value, 7);
    EXPECT_EQ(tuzAVLTreeGetOrInit(&t, &key, probingInit, &ok, nullptr, nullptr, &isNew), item);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(tuzAVLTreeGetOrInit(&t, &key, nullptr, nullptr, nullptr, nullptr, &isNew), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    tuzAVLTreeUnit(&t);
}

TEST_F(AvlTest, TreeLayoutChecks)
{
    xavltree t;
    EXPECT_FALSE(tuzAVLTreeInitAligned(&t, 8, 3, compareItem, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzAVLTreeInit(&t, 0, compareItem, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzAVLTreeInit(&t, 8, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzAVLTreeInitAligned(&t, 8, (size_t)1 << 63, compareItem, nullptr));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);

    ASSERT_TRUE(tuzAVLTreeInitAligned(&t, 24, 64, compareItem, nullptr));
    EXPECT_EQ(t.ItemOffset, 64u);
    EXPECT_EQ(t.Pool.Alignment, 64u);
    const int64_t wide[3] = {1, 2, 3};
    ptr stored = tuzAVLTreeAdd(&t, &wide[0], wide, nullptr);
    EXPECT_EQ((uintptr_t)stored % 64, 0u);
    // A record whose count disagrees with its pool is refused.
    t.Base.Count = 2;
    EXPECT_EQ(tuzAVLTreeCount(&t), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
    t.Base.Count = 1;
    tuzAVLTreeUnit(&t);
    EXPECT_EQ(t.Flags, 0u);
    tuzAVLTreeUnit(&t);
    EXPECT_EQ(takePreset(), Preset::None);
}

/* ---- Differential run ----------------------------------------------------- */

TEST_F(AvlTest, RandomRunsMatchStdMap)
{
    std::mt19937_64 rng(3);
    constexpr int64_t kKeySpace = 600;
    std::vector<Record> records(kKeySpace);  // record k carries key k
    for (int64_t k = 0; k < kKeySpace; k++)
        records[k].key = k;
    xavl intrusive;
    tuzAVLInit(&intrusive);
    xavltree owning;
    ASSERT_TRUE(tuzAVLTreeInit(&owning, sizeof(Item), compareItem, nullptr));
    std::map<int64_t, int64_t> model;

    for (int step = 0; step < 30000; step++) {
        // Drift between filling up and draining so both tree sizes are exercised.
        const bool grow = (step / 3000) % 2 == 0;
        const int64_t k = (int64_t)(rng() % kKeySpace);
        const unsigned op = (unsigned)(rng() % 8);
        if (op < (grow ? 5u : 3u)) {
            Item x{k, (int64_t)rng()};
            bool isNew = false;
            auto *stored = (Item *)tuzAVLTreeAdd(&owning, &x.key, &x, &isNew);
            ASSERT_NE(stored, nullptr);
            ASSERT_EQ(isNew, !model.count(k));
            if (isNew)
                model[k] = x.value;
            ASSERT_EQ(stored->value, model[k]);
            xavlnode *n = tuzAVLInsert(&intrusive, &records[k].node, &k, compareRecord, nullptr, &isNew);
            ASSERT_EQ(n, &records[k].node);
        } else if (op < 7) {
            const bool present = model.count(k) != 0;
            ASSERT_EQ(tuzAVLTreeRemove(&owning, &k), present);
            ASSERT_EQ(tuzAVLRemove(&intrusive, &k, compareRecord, nullptr), present ? &records[k].node : nullptr);
            model.erase(k);
        } else {
            auto lower = model.lower_bound(k), upper = model.upper_bound(k);
            auto *lo = (Item *)tuzAVLTreeLowerBound(&owning, &k);
            auto *up = (Item *)tuzAVLTreeUpperBound(&owning, &k);
            ASSERT_EQ(lo ? lo->key : -1, lower == model.end() ? -1 : lower->first);
            ASSERT_EQ(up ? up->key : -1, upper == model.end() ? -1 : upper->first);
            xavlnode *ilo = tuzAVLLowerBound(&intrusive, &k, compareRecord, nullptr);
            ASSERT_EQ(ilo ? keyOf(ilo) : -1, lower == model.end() ? -1 : lower->first);
            // Descending from the last key <= k, against the model.
            std::vector<int64_t> want, got;
            for (auto it = std::make_reverse_iterator(upper); it != model.rend(); ++it)
                want.push_back(it->first);
            xavltreeiter it;
            ASSERT_TRUE(tuzAVLTreeIterRFrom(&owning, &k, &it));
            while (auto *item = (Item *)tuzAVLTreeIterNext(&it))
                got.push_back(item->key);
            ASSERT_EQ(got, want);
        }
        ASSERT_EQ(tuzAVLTreeCount(&owning), model.size());
        ASSERT_EQ(intrusive.Count, model.size());
        ASSERT_EQ(takePreset(), Preset::None);
        std::vector<int64_t> keys;
        for (const auto &entry : model)
            keys.push_back(entry.first);
        ASSERT_EQ(checkTree(owning.Base, itemKeyOfNode), keys);
        ASSERT_EQ(checkTree(intrusive, keyOf), keys);
        if (step % 97 == 0) {
            ASSERT_EQ(iterate(&intrusive, false), keys);
            std::reverse(keys.begin(), keys.end());
            std::vector<int64_t> got;
            xavltreeiter it;
            ASSERT_TRUE(tuzAVLTreeIterRBegin(&owning, &it));
            while (auto *item = (Item *)tuzAVLTreeIterNext(&it))
                got.push_back(item->key);
            ASSERT_EQ(got, keys);
        }
        if (HasFatalFailure())
            return;
    }
    tuzAVLTreeUnit(&owning);
}

}  // namespace
