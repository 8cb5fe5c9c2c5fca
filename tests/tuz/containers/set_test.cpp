// Hash sets: the error boundary around user hash and equality callbacks, the
// copy/drop lifecycle (checked for leaks and double frees under ASan), the
// all-or-nothing algebra, and read marks that let queries and clones nest
// inside a Visit while refusing changes.
#include <tuz/set.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tuz/containers/container_test_util.h"
#include "core/error_internal.h"

namespace {

using SetTest = ContainerTest;

std::vector<int> items(xset *s)
{
    std::vector<int> out;
    xsetiter it;
    EXPECT_TRUE(tuzSetIterBegin(s, &it));
    while (const void *p = tuzSetIterNext(&it))
        out.push_back(*(const int *)p);
    return out;
}

xset *intSet(std::initializer_list<int> values)
{
    xset *s = tuzSetCreate(sizeof(int));
    for (int v : values)
        EXPECT_TRUE(tuzSetAdd(s, &v));
    return s;
}

// Items that own a heap copy of their name; key fields are Id only.
struct Named {
    int Id;
    char *Name;
};

struct Lifecycle {
    int copies = 0, drops = 0, failAt = -1;
    bool corrupt = false;
};

uint64 namedHash(const void *item, ptr) { return (uint64)((const Named *)item)->Id * 0x9E3779B97F4A7C15ull; }
bool namedEqual(const void *a, const void *b, ptr) { return ((const Named *)a)->Id == ((const Named *)b)->Id; }

bool namedCopy(ptr target, const void *source, ptr user)
{
    auto *life = (Lifecycle *)user;
    if (life->copies == life->failAt) {
        tuzRaiseValue();
        return false;
    }
    life->copies++;
    auto *t = (Named *)target;
    const auto *s = (const Named *)source;
    t->Id = life->corrupt ? s->Id + 1 : s->Id;
    t->Name = strdup(s->Name);
    return true;
}

void namedDrop(ptr item, ptr user)
{
    ((Lifecycle *)user)->drops++;
    free(((Named *)item)->Name);
}

xset *namedSet(Lifecycle *life)
{
    xset *s = tuzSetCreate(sizeof(Named));
    EXPECT_TRUE(tuzSetSetKeyPolicy(s, namedHash, namedEqual, nullptr));
    EXPECT_TRUE(tuzSetSetLifecycle(s, namedCopy, namedDrop, life));
    return s;
}

bool addNamed(xset *s, int id, const char *name)
{
    Named n{id, const_cast<char *>(name)};
    return tuzSetAdd(s, &n);
}

uint64 failingHash(const void *item, ptr)
{
    if (*(const int *)item == 13)
        tuzRaiseValue();
    return (uint64)*(const int *)item;
}
bool intEqual(const void *a, const void *b, ptr) { return *(const int *)a == *(const int *)b; }

TEST_F(SetTest, FailingHashIsToldApartFromAbsence)
{
    xset s;
    ASSERT_TRUE(tuzSetInit(&s, sizeof(int)));
    ASSERT_TRUE(tuzSetSetKeyPolicy(&s, failingHash, intEqual, nullptr));
    int one = 1, bad = 13;
    ASSERT_TRUE(tuzSetAdd(&s, &one));

    tuzRaiseAgain();  // an error that was current before must survive a good lookup
    EXPECT_TRUE(tuzSetHas(&s, &one));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);

    EXPECT_FALSE(tuzSetHas(&s, &bad));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_VALUE);
    tuzClearError();

    bool found = true;
    EXPECT_FALSE(tuzSetContains(&s, &bad, &found));
    EXPECT_FALSE(found);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_VALUE);
    tuzClearError();
    int two = 2;
    EXPECT_TRUE(tuzSetContains(&s, &two, &found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(tuzSetContains(&s, &one, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_FALSE(tuzSetContains(&s, &one, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);

    EXPECT_FALSE(tuzSetAdd(&s, &bad));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_VALUE);
    EXPECT_EQ(tuzSetCount(&s), 1u);
    tuzSetUnit(&s);
}

TEST_F(SetTest, CopiesMustStayEquivalent)
{
    Lifecycle life;
    life.corrupt = true;
    xset *s = namedSet(&life);
    EXPECT_FALSE(addNamed(s, 1, "one"));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(life.copies, 1);
    EXPECT_EQ(life.drops, 1);
    EXPECT_EQ(tuzSetCount(s), 0u);
    life.corrupt = false;
    ASSERT_TRUE(addNamed(s, 1, "one"));
    ASSERT_TRUE(addNamed(s, 1, "uno"));  // equal item present: not replaced
    Named probe{1, nullptr};
    EXPECT_STREQ(((const Named *)tuzSetGet(s, &probe))->Name, "one");
    tuzSetDestroy(s);
    EXPECT_EQ(life.copies, life.drops);
}

TEST_F(SetTest, MergeIsAllOrNothing)
{
    Lifecycle life;
    xset *target = namedSet(&life), *source = namedSet(&life);
    ASSERT_TRUE(addNamed(target, 1, "a"));
    for (int id = 1; id <= 5; id++)
        ASSERT_TRUE(addNamed(source, id, "s"));
    const uint64 version = target->Version;
    life.copies = 0;
    life.drops = 0;
    life.failAt = 2;  // the third new item's copy fails
    EXPECT_FALSE(tuzSetMerge(target, source));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_VALUE);
    tuzClearError();
    EXPECT_EQ(life.drops, 2);
    EXPECT_EQ(tuzSetCount(target), 1u);
    EXPECT_EQ(target->Version, version);
    EXPECT_EQ(source->Flags & TUZ_SET_FLAG_READING, 0u);

    life.failAt = -1;
    ASSERT_TRUE(tuzSetMerge(target, source));
    std::vector<int> ids;
    xsetiter it;
    ASSERT_TRUE(tuzSetIterBegin(target, &it));
    while (const void *p = tuzSetIterNext(&it))
        ids.push_back(((const Named *)p)->Id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(tuzSetMerge(target, target));
    tuzSetDestroy(target);
    tuzSetDestroy(source);
}

TEST_F(SetTest, AlgebraKeepsOrder)
{
    xset *a = intSet({1, 2}), *b = intSet({2, 3});
    struct Case {
        xset *(*op)(const xset *, const xset *);
        std::vector<int> expect;
    } cases[] = {{tuzSetUnion, {1, 2, 3}},
                 {tuzSetIntersection, {2}},
                 {tuzSetDifference, {1}},
                 {tuzSetSymmetricDifference, {1, 3}}};
    for (const Case &c : cases) {
        xset *r = c.op(a, b);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(items(r), c.expect);
        tuzSetDestroy(r);
    }
    xset *clone = tuzSetClone(a);
    EXPECT_TRUE(tuzSetEqual(a, clone));
    EXPECT_EQ(items(clone), (std::vector<int>{1, 2}));

    EXPECT_FALSE(tuzSetIsSubset(a, a, true));
    EXPECT_TRUE(tuzSetIsSubset(a, a, false));
    EXPECT_FALSE(tuzSetIsDisjoint(a, a));
    EXPECT_FALSE(tuzSetIsSubset(a, b, false));
    int three = 3;
    ASSERT_TRUE(tuzSetAdd(clone, &three));
    EXPECT_TRUE(tuzSetIsSubset(a, clone, true));
    EXPECT_TRUE(tuzSetIsSuperset(clone, a, true));
    EXPECT_FALSE(tuzSetEqual(a, clone));
    xset *none = intSet({});
    EXPECT_TRUE(tuzSetIsDisjoint(none, none));
    xset *c = intSet({3, 8, 9});
    EXPECT_TRUE(tuzSetIsDisjoint(a, c));
    EXPECT_FALSE(tuzSetIsDisjoint(c, clone));
    EXPECT_EQ(takePreset(), Preset::None);
    for (xset *s : {a, b, clone, none, c})
        tuzSetDestroy(s);
}

TEST_F(SetTest, IncompatibleSetsAreRefused)
{
    xset *a = intSet({1}), *b = intSet({1});
    EXPECT_FALSE(tuzSetSetKeyPolicy(a, nullptr, nullptr, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzSetClear(a);
    tuzSetClear(b);
    ASSERT_TRUE(tuzSetSetKeyPolicy(a, failingHash, intEqual, nullptr));
    ASSERT_TRUE(tuzSetSetKeyPolicy(b, namedHash, intEqual, nullptr));
    EXPECT_EQ(tuzSetUnion(a, b), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    xset *w = tuzSetCreate(8);
    EXPECT_FALSE(tuzSetEqual(a, w));
    EXPECT_EQ(takePreset(), Preset::Argument);
    for (xset *s : {a, b, w})
        tuzSetDestroy(s);
}

struct VisitProbe {
    xset *set;
    xset *clone = nullptr;
    Preset addSaw = Preset::None;
};

bool visitProbe(const void *, ptr user)
{
    auto *p = (VisitProbe *)user;
    tuzSetDestroy(p->clone);
    p->clone = tuzSetClone(p->set);
    int v = 99;
    tuzSetAdd(p->set, &v);
    p->addSaw = takePreset();
    return true;
}

TEST_F(SetTest, VisitAllowsReadsAndClonesButNoChanges)
{
    xset *s = intSet({4, 5});
    VisitProbe probe{s};
    EXPECT_EQ(tuzSetVisit(s, visitProbe, &probe), 2u);
    EXPECT_EQ(probe.addSaw, Preset::State);
    ASSERT_NE(probe.clone, nullptr);
    EXPECT_EQ(items(probe.clone), (std::vector<int>{4, 5}));
    EXPECT_EQ(tuzSetCount(s), 2u);
    EXPECT_EQ(s->Flags & TUZ_SET_FLAG_READING, 0u);
    int v = 6;
    EXPECT_TRUE(tuzSetAdd(s, &v));
    tuzSetDestroy(probe.clone);
    tuzSetDestroy(s);
}

TEST_F(SetTest, RemoveTakeAndStaleIterators)
{
    Lifecycle life;
    xset s;
    ASSERT_TRUE(tuzSetInit(&s, sizeof(Named)));
    ASSERT_TRUE(tuzSetSetKeyPolicy(&s, namedHash, namedEqual, nullptr));
    ASSERT_TRUE(tuzSetSetLifecycle(&s, namedCopy, namedDrop, &life));
    for (int id = 0; id < 4; id++)
        ASSERT_TRUE(addNamed(&s, id, "x"));
    xsetiter it;
    ASSERT_TRUE(tuzSetIterRBegin(&s, &it));
    EXPECT_EQ(((const Named *)tuzSetIterNext(&it))->Id, 3);
    Named probe{2, nullptr};
    ASSERT_TRUE(tuzSetRemove(&s, &probe));
    EXPECT_EQ(life.drops, 1);
    EXPECT_EQ(tuzSetIterNext(&it), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(tuzSetRemove(&s, &probe));
    EXPECT_EQ(takePreset(), Preset::None);

    Named out{};
    probe.Id = 1;
    EXPECT_FALSE(tuzSetTake(&s, &probe, (void *)tuzSetGet(&s, &probe)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzSetTake(&s, &probe, &out));
    EXPECT_EQ(out.Id, 1);
    EXPECT_EQ(life.drops, 1);  // taken items are the caller's now
    free(out.Name);
    EXPECT_EQ(tuzSetCount(&s), 2u);
    // Destroy on caller storage releases the items but not the record.
    tuzSetDestroy(&s);
    EXPECT_EQ(life.drops, 3);
    EXPECT_EQ(tuzSetCount(&s), 0u);
    EXPECT_EQ(takePreset(), Preset::State);
}

TEST_F(SetTest, PolicyAndArgumentRules)
{
    EXPECT_FALSE(tuzSetInit(nullptr, 4));
    EXPECT_EQ(takePreset(), Preset::Argument);
    xset s;
    EXPECT_FALSE(tuzSetInitAligned(&s, 4, 3));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzSetInit(&s, sizeof(int)));
    EXPECT_FALSE(tuzSetSetLifecycle(&s, nullptr, namedDrop, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    int v = 1;
    ASSERT_TRUE(tuzSetAdd(&s, &v));
    EXPECT_FALSE(tuzSetSetKeyPolicy(&s, failingHash, intEqual, nullptr));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_FALSE(tuzSetAdd(&s, &s.Count));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzSetAdd(&s, s.Buckets));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzSetCapacity(&s), 12u);
    ASSERT_TRUE(tuzSetReserve(&s, 13));
    EXPECT_EQ(tuzSetCapacity(&s), 24u);
    ASSERT_TRUE(tuzSetTrim(&s));
    EXPECT_EQ(tuzSetCapacity(&s), 12u);
    xset moved = s;  // default policies point at the record: a moved copy is not valid
    EXPECT_FALSE(tuzSetHas(&moved, &v));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzSetUnit(&s);
}

}  // namespace
