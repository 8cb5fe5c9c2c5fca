// Intrusive lists: every check's code, message and operation tag on a
// broken list or node (and that a refused call changes nothing), moves and
// versions, iterators that survive their own removals and stop on any other
// change, records in two lists, and a random run against std::list.
#include <tuz/list.h>

#include <list>
#include <random>
#include <vector>

#include "tuz/containers/container_test_util.h"
#include "tuz/expect_error.h"

namespace {

using ListTest = ContainerTest;

void expectList(int32_t code, cstr operation, cstr message)
{
    const xerrkind kind = code == 1 ? XERR_ARGUMENT : code == 3 ? XERR_RANGE : XERR_STATE;
    expectError({kind, "tuz.list", code, operation, message});
}

// A record that sits in two lists at once.
struct Task {
    int id;
    xlistnode byAge;
    xlistnode byOwner;
};

std::vector<int> ids(xlist *l, bool reverse = false)
{
    std::vector<int> out;
    xlistiter it;
    EXPECT_TRUE(reverse ? tuzListIterRBegin(l, &it) : tuzListIterBegin(l, &it));
    while (xlistnode *n = tuzListIterNext(&it))
        out.push_back(TUZ_CONTAINER_OF(n, Task, byAge)->id);
    EXPECT_EQ(it.List, nullptr);
    return out;
}

TEST_F(ListTest, RecordsSitInSeveralListsThroughSeveralNodes)
{
    xlist age = TUZ_LIST_INIT, owner;
    ASSERT_TRUE(tuzListInit(&owner));
    Task t[3] = {{1, TUZ_LIST_NODE_INIT, TUZ_LIST_NODE_INIT}, {2, {}, {}}, {3, {}, {}}};
    for (Task &x : t) {
        ASSERT_TRUE(tuzListPushBack(&age, &x.byAge));
        ASSERT_TRUE(tuzListPushFront(&owner, &x.byOwner));
    }
    EXPECT_EQ(ids(&age), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ids(&age, true), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(TUZ_CONTAINER_OF(tuzListFirst(&owner), Task, byOwner)->id, 3);
    EXPECT_EQ(tuzListOwner(&t[1].byOwner), &owner);
    EXPECT_TRUE(tuzListContains(&age, &t[1].byAge));
    EXPECT_FALSE(tuzListContains(&age, &t[1].byOwner));
    EXPECT_EQ(tuzListNext(&t[0].byAge), &t[1].byAge);
    EXPECT_EQ(tuzListPrev(&t[0].byAge), nullptr);

    Task x{4, {}, {}};
    ASSERT_TRUE(tuzListInsertAfter(&age, &t[0].byAge, &x.byAge));
    ASSERT_TRUE(tuzListRemove(&age, &t[2].byAge));
    Task y{5, {}, {}};
    ASSERT_TRUE(tuzListInsertBefore(&age, &t[0].byAge, &y.byAge));
    EXPECT_EQ(ids(&age), (std::vector<int>{5, 1, 4, 2}));
    EXPECT_FALSE(tuzListLinked(&t[2].byAge));
    EXPECT_TRUE(tuzListLinked(&t[2].byOwner));
    EXPECT_EQ(tuzListCount(&owner), 3u);
    EXPECT_TRUE(tuzListValidate(&age));
    EXPECT_TRUE(tuzListValidate(&owner));
    EXPECT_EQ(takePreset(), Preset::None);

    const uint64_t version = age.Version;
    ASSERT_TRUE(tuzListClear(&age));
    EXPECT_EQ(age.Version, version + 1);
    EXPECT_TRUE(tuzListEmpty(&age));
    EXPECT_FALSE(tuzListLinked(&t[0].byAge));
    ASSERT_TRUE(tuzListClear(&age));
    EXPECT_EQ(age.Version, version + 1);
}

TEST_F(ListTest, NodesLinkedElsewhereAreRefusedUntilRemoved)
{
    xlist a, b;
    tuzListInit(&a);
    tuzListInit(&b);
    Task t{1, {}, {}};
    ASSERT_TRUE(tuzListPushBack(&a, &t.byAge));
    const uint64_t version = b.Version;
    EXPECT_FALSE(tuzListPushBack(&b, &t.byAge));
    expectList(2, "push-back", "the node is already linked or not initialized");
    EXPECT_FALSE(tuzListRemove(&b, &t.byAge));
    expectList(2, "remove", "the node does not belong to the list");
    EXPECT_EQ(b.Version, version);
    EXPECT_EQ(b.Count, 0u);
    ASSERT_TRUE(tuzListRemove(&a, &t.byAge));
    EXPECT_TRUE(tuzListPushBack(&b, &t.byAge));
}

TEST_F(ListTest, MovesChangeTheVersionOnlyWhenSomethingMoves)
{
    xlist l;
    tuzListInit(&l);
    Task t[2] = {{1, {}, {}}, {2, {}, {}}};
    tuzListPushBack(&l, &t[0].byAge);
    tuzListPushBack(&l, &t[1].byAge);
    const uint64_t version = l.Version;
    ASSERT_TRUE(tuzListMoveFront(&l, &t[0].byAge));
    ASSERT_TRUE(tuzListMoveBack(&l, &t[1].byAge));
    EXPECT_EQ(l.Version, version);
    ASSERT_TRUE(tuzListMoveFront(&l, &t[1].byAge));
    EXPECT_EQ(l.Version, version + 1);
    EXPECT_EQ(ids(&l), (std::vector<int>{2, 1}));
    ASSERT_TRUE(tuzListMoveBack(&l, &t[1].byAge));
    EXPECT_EQ(ids(&l), (std::vector<int>{1, 2}));
    EXPECT_EQ(l.Count, 2u);
    EXPECT_TRUE(tuzListValidate(&l));
}

TEST_F(ListTest, IteratorsSurviveTheirOwnRemovalsOnly)
{
    xlist l;
    tuzListInit(&l);
    Task t[4] = {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}};
    for (Task &x : t)
        tuzListPushBack(&l, &x.byAge);
    xlistiter it;
    ASSERT_TRUE(tuzListIterRBegin(&l, &it));
    int seen = 0;
    while (tuzListIterNext(&it)) {
        ASSERT_TRUE(tuzListIterRemove(&it));
        seen++;
    }
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(l.Count, 0u);
    EXPECT_EQ(takePreset(), Preset::None);

    for (Task &x : t)
        tuzListPushBack(&l, &x.byAge);
    ASSERT_TRUE(tuzListIterBegin(&l, &it));
    ASSERT_NE(tuzListIterNext(&it), nullptr);
    ASSERT_TRUE(tuzListIterRemove(&it));
    EXPECT_FALSE(tuzListIterRemove(&it));
    expectList(2, "iter-remove", "the iterator has no current node");
    EXPECT_EQ(it.List, &l);  // kept
    ASSERT_EQ(tuzListPopFront(&l), &t[1].byAge);
    EXPECT_EQ(tuzListIterNext(&it), nullptr);
    expectList(4, "iter-next", "the list was modified during iteration");
    EXPECT_EQ(it.List, nullptr);
    EXPECT_EQ(tuzListIterNext(&it), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);

    ASSERT_TRUE(tuzListIterBegin(&l, &it));
    ASSERT_NE(tuzListIterNext(&it), nullptr);
    tuzListPushBack(&l, &t[1].byAge);
    EXPECT_FALSE(tuzListIterRemove(&it));
    expectList(4, "iter-remove", "the list was modified during iteration");
    EXPECT_EQ(it.List, nullptr);

    // The node an iterator would return next was moved to another list.
    xlist other;
    tuzListInit(&other);
    ASSERT_TRUE(tuzListIterBegin(&l, &it));
    xlistnode *first = l.First;
    ASSERT_TRUE(tuzListRemove(&l, first));
    ASSERT_TRUE(tuzListPushBack(&other, first));
    it.Version = l.Version;  // a stale iterator that the version check misses
    EXPECT_EQ(tuzListIterNext(&it), nullptr);
    expectList(2, "iter-next", "the next node does not belong to the list");
    EXPECT_EQ(it.List, nullptr);

    EXPECT_EQ(tuzListIterNext(nullptr), nullptr);
    expectList(1, "iter-next", "the iterator is null");
    EXPECT_FALSE(tuzListIterBegin(&l, nullptr));
    expectList(1, "iter-begin", "the iterator is null");
    EXPECT_FALSE(tuzListIterRemove(nullptr));
    expectList(1, "iter-remove", "the iterator is null");
}

TEST_F(ListTest, BrokenListsAndNodesReportTheirFault)
{
    Task t[3] = {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    auto fresh = [&](xlist *l) {
        tuzListInit(l);
        for (Task &x : t) {
            tuzListNodeInit(&x.byAge);
            tuzListPushBack(l, &x.byAge);
        }
    };
    struct Case {
        const char *what;
        void (*breakIt)(xlist *, Task *);
        bool (*call)(xlist *, Task *);
        int32_t code;
        cstr operation;
        cstr message;
    } cases[] = {
        {"uninitialised", [](xlist *l, Task *) { l->State = 0; },
         [](xlist *l, Task *) { return tuzListFirst(l) != nullptr; }, 2, "first", "the list is not initialized"},
        {"empty with ends", [](xlist *l, Task *) { l->Count = 0; },
         [](xlist *l, Task *) { return tuzListCount(l) != 0; }, 2, "count", "the empty list has non-empty endpoints"},
        {"first has a prev", [](xlist *, Task *x) { x[0].byAge.Prev = &x[2].byAge; },
         [](xlist *l, Task *x) { return tuzListPushFront(l, &x[0].byOwner); }, 2, "push-front",
         "the list endpoints are inconsistent"},
        {"count too high", [](xlist *l, Task *) { l->Count = 4; },
         [](xlist *l, Task *) { return tuzListValidate(l); }, 2, "validate", "the list count does not match its links"},
        {"count too low", [](xlist *l, Task *) { l->Count = 2; },
         [](xlist *l, Task *) { return tuzListClear(l); }, 2, "clear", "the list links are inconsistent"},
        {"broken back link", [](xlist *, Task *x) { x[2].byAge.Prev = &x[0].byAge; },
         [](xlist *l, Task *) { return tuzListValidate(l); }, 2, "validate", "the list links are inconsistent"},
        {"node owned elsewhere", [](xlist *, Task *x) { x[1].byAge.Owner = (xlist *)&x[1]; },
         [](xlist *l, Task *) { return tuzListValidate(l); }, 2, "validate", "the list links are inconsistent"},
        {"member with a stray neighbour", [](xlist *, Task *x) { x[1].byAge.Next = &x[0].byAge; },
         [](xlist *l, Task *x) { return tuzListRemove(l, &x[1].byAge); }, 2, "remove", "the node links are inconsistent"},
        {"member of an emptied list",
         [](xlist *l, Task *) {
             l->First = l->Last = nullptr;
             l->Count = 0;
         },
         [](xlist *l, Task *x) { return tuzListRemove(l, &x[1].byAge); }, 2, "remove",
         "the non-empty node has an empty owner list"},
        {"pop of a broken end", [](xlist *, Task *x) { x[0].byAge.Next = nullptr; },
         [](xlist *l, Task *) { return tuzListPopFront(l) != nullptr; }, 2, "remove", "the node links are inconsistent"},
        {"position next to a foreign node", [](xlist *, Task *x) { x[1].byAge.Owner = nullptr; },
         [](xlist *l, Task *x) { return tuzListInsertAfter(l, &x[0].byAge, &x[0].byOwner); }, 2, "insert-after",
         "the insertion position is inconsistent"},
        {"count at its maximum", [](xlist *l, Task *) { l->Count = SIZE_MAX; },
         [](xlist *l, Task *x) { return tuzListPushBack(l, &x[0].byOwner); }, 3, "push-back",
         "the list count would overflow"},
        {"null node", [](xlist *, Task *) {},
         [](xlist *l, Task *x) { return tuzListInsertBefore(l, &x[1].byAge, nullptr); }, 1, "insert-before",
         "the node is null"},
        {"null member", [](xlist *, Task *) {}, [](xlist *l, Task *) { return tuzListMoveFront(l, nullptr); }, 1,
         "move-front", "the node is null"},
    };
    for (const Case &c : cases) {
        xlist l;
        fresh(&l);
        c.breakIt(&l, t);
        const xlist before = l;
        EXPECT_FALSE(c.call(&l, t)) << c.what;
        expectList(c.code, c.operation, c.message);
        EXPECT_EQ(l.Version, before.Version) << c.what;
        EXPECT_EQ(l.Count, before.Count) << c.what;
        EXPECT_EQ(l.First, before.First) << c.what;
    }

    // A wrong count is still what Count reports; only Validate walks the links.
    xlist l;
    fresh(&l);
    l.Count = 5;
    EXPECT_EQ(tuzListCount(&l), 5u);
    EXPECT_EQ(takePreset(), Preset::None);

    EXPECT_TRUE(tuzListEmpty(nullptr));
    expectList(1, "empty", "the list is null");
    EXPECT_EQ(tuzListCount(nullptr), 0u);
    expectList(1, "count", "the list is null");
    EXPECT_FALSE(tuzListInit(nullptr));
    expectList(1, "init", "the list is null");
    EXPECT_FALSE(tuzListNodeInit(nullptr));
    expectList(1, "node-init", "the node is null");
    EXPECT_FALSE(tuzListLinked(nullptr));
    expectList(1, "linked", "the node is null");
    EXPECT_EQ(tuzListNext(nullptr), nullptr);
    expectList(1, "next", "the node is null");
    EXPECT_FALSE(tuzListReady(nullptr));
    xlist zero{};
    EXPECT_FALSE(tuzListReady(&zero));
    EXPECT_EQ(takePreset(), Preset::None);
}

TEST_F(ListTest, RandomRunsMatchStdList)
{
    std::mt19937_64 rng(23);
    constexpr int kRecords = 64;
    std::vector<Task> tasks(kRecords);
    for (int i = 0; i < kRecords; i++)
        tasks[i] = Task{i, {}, {}};
    xlist l;
    tuzListInit(&l);
    std::list<int> model;
    auto linked = [&](int id) { return tasks[id].byAge.Owner != nullptr; };
    auto randomMember = [&]() -> int {
        auto it = model.begin();
        std::advance(it, (long)(rng() % model.size()));
        return *it;
    };
    for (int step = 0; step < 50000; step++) {
        const int id = (int)(rng() % kRecords);
        const unsigned op = (unsigned)(rng() % 9);
        const uint64_t version = l.Version;
        if (op < 4 && !linked(id)) {
            if (op == 0 || model.empty()) {
                ASSERT_TRUE(tuzListPushBack(&l, &tasks[id].byAge));
                model.push_back(id);
            } else if (op == 1) {
                ASSERT_TRUE(tuzListPushFront(&l, &tasks[id].byAge));
                model.push_front(id);
            } else {
                const int at = randomMember();
                auto pos = std::find(model.begin(), model.end(), at);
                if (op == 2) {
                    ASSERT_TRUE(tuzListInsertBefore(&l, &tasks[at].byAge, &tasks[id].byAge));
                    model.insert(pos, id);
                } else {
                    ASSERT_TRUE(tuzListInsertAfter(&l, &tasks[at].byAge, &tasks[id].byAge));
                    model.insert(std::next(pos), id);
                }
            }
            ASSERT_EQ(l.Version, version + 1);
        } else if (op < 4) {
            ASSERT_FALSE(tuzListPushBack(&l, &tasks[id].byAge));
            ASSERT_EQ(takePreset(), Preset::State);
            ASSERT_EQ(l.Version, version);
        } else if (op == 4 && linked(id)) {
            ASSERT_TRUE(tuzListRemove(&l, &tasks[id].byAge));
            model.remove(id);
        } else if (op == 5) {
            const bool front = rng() % 2;
            xlistnode *n = front ? tuzListPopFront(&l) : tuzListPopBack(&l);
            if (model.empty()) {
                ASSERT_EQ(n, nullptr);
            } else {
                ASSERT_EQ(TUZ_CONTAINER_OF(n, Task, byAge)->id, front ? model.front() : model.back());
                front ? model.pop_front() : model.pop_back();
            }
        } else if (op == 6 && linked(id)) {
            const bool front = rng() % 2;
            ASSERT_TRUE(front ? tuzListMoveFront(&l, &tasks[id].byAge) : tuzListMoveBack(&l, &tasks[id].byAge));
            const bool moved = (front ? model.front() : model.back()) != id;
            model.remove(id);
            front ? model.push_front(id) : model.push_back(id);
            ASSERT_EQ(l.Version, version + moved);
        } else if (op == 7) {
            // Walk in step with the model, removing some odd ids through the iterator.
            xlistiter it;
            ASSERT_TRUE(tuzListIterBegin(&l, &it));
            auto m = model.begin();
            while (xlistnode *n = tuzListIterNext(&it)) {
                ASSERT_TRUE(m != model.end());
                ASSERT_EQ(TUZ_CONTAINER_OF(n, Task, byAge)->id, *m);
                if (*m % 2 && rng() % 4 == 0) {
                    ASSERT_TRUE(tuzListIterRemove(&it));
                    m = model.erase(m);
                } else {
                    ++m;
                }
            }
            ASSERT_TRUE(m == model.end());
        } else if (op == 8 && step % 50 == 0) {
            ASSERT_TRUE(tuzListClear(&l));
            model.clear();
        }
        ASSERT_EQ(takePreset(), Preset::None) << "step " << step;
        ASSERT_TRUE(tuzListValidate(&l));
        ASSERT_EQ(tuzListCount(&l), model.size());
        std::vector<int> forward = ids(&l);
        ASSERT_EQ(forward, std::vector<int>(model.begin(), model.end()));
    }
}

}  // namespace
