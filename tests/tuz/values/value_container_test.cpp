// Value containers: copy on write seen through clones, iterators and
// cursors; object field order; index rules; the acyclic insertion check with
// its depth limit and shared sub-trees; Edit copying only the path; merges,
// extend, concat and set algebra, failure-atomic under injected allocation
// failures; LIFO objects; the snapshot iterator and cursor contracts.
#include <tuz/memory_debug.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tuz/values/value_test_util.h"

namespace {

using Containers = ValueTest;

std::vector<std::string> keysOf(const xvalue *object)
{
    std::vector<std::string> out;
    xvalueiter it{};
    EXPECT_TRUE(tuzValueIterBegin(object, &it));
    xvaluekey k;
    while (tuzValueIterNext(&it, &k))
        out.emplace_back(k.As.String.Data, k.As.String.Size);
    tuzValueIterEnd(&it);
    return out;
}

TEST_F(Containers, ClonesChangeIndependently)
{
    Val source(Obj({{"a", Int(1)}, {"b", Arr({Int(2)})}}));
    Val clone(tuzValueClone(source));
    ASSERT_TRUE(tuzValueObjectSetNew(clone, sv("c"), Int(3)));
    ASSERT_TRUE(tuzValueObjectRemove(clone, sv("a")));
    EXPECT_EQ(dump(source), "{a:1,b:[2]}");
    EXPECT_EQ(dump(clone), "{b:[2],c:3}");
    // The copy shared the elements themselves, not just their values.
    EXPECT_EQ(tuzValueObjectGet(source, sv("b")), tuzValueObjectGet(clone, sv("b")));

    for (auto make : {tuzValueArray, tuzValueIntMap, tuzValueSet}) {
        Val c(make());
        Val twin(tuzValueClone(c));
        switch (tuzValueType(c)) {
        case XVALUE_ARRAY:
            ASSERT_TRUE(tuzValueArrayAppendNew(twin, Int(1)));
            break;
        case XVALUE_INT_MAP:
            ASSERT_TRUE(tuzValueIntMapSetNew(twin, 4, Int(1)));
            break;
        default:
            ASSERT_TRUE(tuzValueSetAddNew(twin, Int(1)));
        }
        EXPECT_EQ(tuzValueCount(c), 0u);
        EXPECT_EQ(tuzValueCount(twin), 1u);
    }
}

TEST_F(Containers, ObjectFieldsKeepFirstInsertionOrder)
{
    Val o(Obj({{"x", Int(1)}, {"y", Int(2)}, {"z", Int(3)}}));
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("x"), Int(10)));
    EXPECT_EQ(keysOf(o), (std::vector<std::string>{"x", "y", "z"}));
    ASSERT_TRUE(tuzValueObjectRemove(o, sv("x")));
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("x"), Int(11)));
    EXPECT_EQ(dump(o), "{y:2,z:3,x:11}");

    xstrview key{};
    xvalue *at = tuzValueObjectAt(o, 2, &key);
    EXPECT_EQ(std::string(key.Data, key.Size), "x");
    EXPECT_EQ(dump(at), "11");
    EXPECT_EQ(tuzValueObjectAt(o, 3, &key), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);

    // Keys are byte strings: embedded NULs and the empty key are keys.
    ASSERT_TRUE(tuzValueObjectSetNew(o, xstrview{"a\0b", 3}, Int(4)));
    ASSERT_TRUE(tuzValueObjectSetNew(o, xstrview{nullptr, 0}, Int(5)));
    EXPECT_EQ(dump(tuzValueObjectGet(o, xstrview{"a\0b", 3})), "4");
    EXPECT_EQ(tuzValueObjectGet(o, xstrview{"a", 1}), nullptr);
    EXPECT_TRUE(tuzValueObjectHas(o, xstrview{"", 0}));
    EXPECT_EQ(tuzValueObjectGet(o, xstrview{nullptr, 2}), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(takeKind(), XERR_NONE);

    EXPECT_FALSE(tuzValueObjectRemove(o, sv("missing")));
    EXPECT_EQ(tuzValueObjectTake(o, sv("missing")), nullptr);
    EXPECT_EQ(tuzValueObjectEdit(o, sv("missing")), nullptr);
    EXPECT_EQ(takeKind(), XERR_NONE) << "missing keys are no error";
    Val taken(tuzValueObjectTake(o, sv("y")));
    EXPECT_EQ(dump(taken), "2");
    EXPECT_EQ(tuzValueCount(o), 4u);
}

TEST_F(Containers, ArrayIndexRules)
{
    Val a(Arr({Int(0), Int(1), Int(2)}));
    EXPECT_EQ(dump(tuzValueArrayAt(a, -1)), "2");
    EXPECT_EQ(dump(tuzValueArrayAt(a, -3)), "0");
    EXPECT_EQ(tuzValueArrayAt(a, -4), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_EQ(tuzValueArrayAt(a, 3), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_EQ(tuzValueArrayAt(a, INT64_MIN), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);
    size_t at = 99;
    EXPECT_TRUE(tuzValueArrayResolve(a, -2, &at));
    EXPECT_EQ(at, 1u);
    EXPECT_FALSE(tuzValueArrayResolve(a, 5, &at));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_EQ(at, 1u);
    EXPECT_FALSE(tuzValueArrayResolve(a, 0, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    EXPECT_TRUE(tuzValueArrayInsertNew(a, 3, Int(3)));
    EXPECT_FALSE(tuzValueArrayInsertNew(a, 5, Int(5)));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_TRUE(tuzValueArrayInsertNew(a, 0, Int(-1)));
    EXPECT_EQ(dump(a), "[-1,0,1,2,3]");
    EXPECT_FALSE(tuzValueArraySetNew(a, 5, Int(9)));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_TRUE(tuzValueArraySetNew(a, 4, Int(9)));

    EXPECT_FALSE(tuzValueArrayRemove(a, 4, 2));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_FALSE(tuzValueArrayRemove(a, 6, 0));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    EXPECT_TRUE(tuzValueArrayRemove(a, 5, 0));
    EXPECT_TRUE(tuzValueArrayRemove(a, 1, 2));
    EXPECT_EQ(dump(a), "[-1,2,9]");
    EXPECT_TRUE(tuzValueArraySwap(a, 0, 2));
    EXPECT_FALSE(tuzValueArraySwap(a, 0, 3));
    EXPECT_EQ(takeKind(), XERR_RANGE);
    Val last(tuzValueArrayPop(a));
    Val first(tuzValueArrayTake(a, 0));
    EXPECT_EQ(dump(last), "-1");
    EXPECT_EQ(dump(first), "9");
    EXPECT_EQ(dump(a), "[2]");
    EXPECT_TRUE(tuzValueClear(a));
    EXPECT_EQ(tuzValueArrayPop(a), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);

    Val o(tuzValueObject());
    EXPECT_FALSE(tuzValueArrayAppendNew(o, Int(1)));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_EQ(tuzValueCount(nullptr), 0u);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    Val scalar(Int(1));
    EXPECT_EQ(tuzValueCount(scalar), 0u);
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

TEST_F(Containers, CapacityReserveAndTrim)
{
    Val a(tuzValueArray()), m(tuzValueIntMap()), o(tuzValueObject());
    EXPECT_TRUE(tuzValueReserve(a, 100));
    EXPECT_GE(tuzValueCapacity(a), 100u);
    EXPECT_TRUE(tuzValueReserve(a, 10)) << "smaller asks change nothing";
    EXPECT_TRUE(tuzValueTrim(a));
    EXPECT_TRUE(tuzValueReserve(o, 40));
    EXPECT_GE(tuzValueCapacity(o), 40u);
    EXPECT_FALSE(tuzValueReserve(m, 10));
    EXPECT_EQ(takeKind(), XERR_UNSUPPORTED);
    EXPECT_EQ(tuzValueCapacity(m), 0u);
    EXPECT_EQ(takeKind(), XERR_UNSUPPORTED);
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(tuzValueIntMapSetNew(m, i, Int(i)));
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(tuzValueIntMapRemove(m, i));
    EXPECT_GT(tuzValueIntMapTrim(m, 0), 0u);
    EXPECT_TRUE(tuzValueTrim(m));
}

TEST_F(Containers, InsertionsRefuseCycles)
{
    Val a(Arr({Int(1)}));
    EXPECT_FALSE(tuzValueArrayAppend(a, a));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    Val mid(Arr({tuzValueArray()}));
    Val top(Obj({{"mid", tuzValueRetain(mid)}}));
    xvalue *leaf = tuzValueArrayGet(mid, 0);
    EXPECT_FALSE(tuzValueArrayAppend(leaf, top));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_FALSE(tuzValueObjectSet(top, sv("again"), top));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_FALSE(tuzValueArrayExtend(leaf, Val(Arr({tuzValueRetain(top)}))));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_EQ(dump(top), "{mid:[[]]}");

    // A clone of the receiver is not the receiver: it shares nothing after
    // the first change. Nor is a clone of a stored shell part of any graph.
    Val twin(tuzValueClone(a));
    EXPECT_TRUE(tuzValueArrayAppend(a, twin));
    EXPECT_EQ(dump(a), "[1,[1]]");
    Val leafTwin(tuzValueClone(leaf));
    EXPECT_TRUE(tuzValueArrayAppend(leafTwin, top));
    EXPECT_FALSE(tuzValueObjectSet(top, sv("twin"), leafTwin));
    EXPECT_EQ(takeKind(), XERR_VALUE) << "top, stored now, is searched in full";
    EXPECT_EQ(dump(top), "{mid:[[]]}");
}

TEST_F(Containers, NestingStopsAtTheDepthLimit)
{
    // a(k) holds a(k-1): an insertion walks the item's whole graph, and a
    // container 256 levels below the item is refused.
    Val chain(tuzValueArray());
    for (int level = 1; level <= TUZ_VALUE_DEPTH_MAX; level++) {
        Val next(tuzValueArray());
        ASSERT_TRUE(tuzValueArrayAppend(next, chain)) << level;
        chain = std::move(next);
    }
    Val over(tuzValueArray());
    EXPECT_FALSE(tuzValueArrayAppend(over, chain));
    EXPECT_EQ(takeKind(), XERR_VALUE);
}

TEST_F(Containers, SharedSubtreesAreWalkedOnce)
{
    // Level k holds level k-1 twice: 2^60 paths, 60 backings.
    Val node(Arr({Int(0)}));
    for (int level = 0; level < 60; level++)
        node = Val(Arr({tuzValueRetain(node), tuzValueRetain(node)}));
    Val holder(tuzValueArray());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tuzValueArrayAppend(holder, node));
    EXPECT_FALSE(tuzValueArrayAppend(tuzValueArrayGet(tuzValueArrayGet(node, 0), 1), holder));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Equality of the same DAG built twice also visits each pair once.
    Val other(Arr({Int(0)}));
    for (int level = 0; level < 60; level++)
        other = Val(Arr({tuzValueRetain(other), tuzValueRetain(other)}));
    EXPECT_TRUE(tuzValueEqual(node, other));
}

TEST_F(Containers, EditCopiesOnlyThePath)
{
    Val root(Obj({{"a", Obj({{"b", Arr({Int(1)})}, {"side", Arr({Int(7)})}})}, {"other", Arr({Int(8)})}}));
    Val snapshot(tuzValueClone(root));
    xvalue *a = tuzValueObjectEdit(root, sv("a"));
    ASSERT_NE(a, nullptr);
    xvalue *b = tuzValueObjectEdit(a, sv("b"));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(tuzValueArrayAppendNew(b, Int(2)));
    EXPECT_EQ(dump(root), "{a:{b:[1,2],side:[7]},other:[8]}");
    EXPECT_EQ(dump(snapshot), "{a:{b:[1],side:[7]},other:[8]}");
    // Untouched branches are still the very same shells.
    EXPECT_EQ(tuzValueObjectGet(root, sv("other")), tuzValueObjectGet(snapshot, sv("other")));
    xvalue *oldA = tuzValueObjectGet(snapshot, sv("a"));
    EXPECT_EQ(tuzValueObjectGet(a, sv("side")), tuzValueObjectGet(oldA, sv("side")));

    // A child held only by its slot is returned as it is.
    xvalue *again = tuzValueObjectEdit(root, sv("a"));
    EXPECT_EQ(again, a);
    EXPECT_EQ(tuzValueObjectEdit(a, sv("missing")), nullptr);
    Val scalars(Arr({Int(1)}));
    EXPECT_EQ(tuzValueArrayEdit(scalars, 0), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);

    Val im(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(im, 5, Arr({})));
    Val imClone(tuzValueClone(im));
    xvalue *child = tuzValueIntMapEdit(im, 5);
    ASSERT_TRUE(tuzValueArrayAppendNew(child, Int(1)));
    EXPECT_EQ(dump(im), "i{5:[1]}");
    EXPECT_EQ(dump(imClone), "i{5:[]}");
    xvalue *arrayChild = tuzValueArrayEdit(Val(Arr({Arr({})})), 0);
    EXPECT_NE(arrayChild, nullptr);
}

TEST_F(Containers, ExtendAndConcat)
{
    Val a(Arr({Int(1), Int(2)}));
    ASSERT_TRUE(tuzValueArrayExtend(a, a));
    EXPECT_EQ(dump(a), "[1,2,1,2]");
    Val empty(tuzValueArray());
    ASSERT_TRUE(tuzValueArrayExtend(empty, a));
    EXPECT_EQ(dump(empty), "[1,2,1,2]");
    ASSERT_TRUE(tuzValueArrayExtend(a, Val(tuzValueArray())));
    Val obj(tuzValueObject());
    EXPECT_FALSE(tuzValueArrayExtend(a, obj));
    EXPECT_EQ(takeKind(), XERR_TYPE);

    ASSERT_TRUE(tuzValueTypeIdBind(a, 12));
    Val joined(tuzValueArrayConcat(a, Val(Arr({Int(3)}))));
    EXPECT_EQ(dump(joined), "[1,2,1,2,3]");
    EXPECT_EQ(tuzValueTypeId(joined), 12u);
    Val right(Arr({Int(5)}));
    ASSERT_TRUE(tuzValueTypeIdBind(right, 13));
    Val fromRight(tuzValueArrayConcat(Val(tuzValueArray()), right));
    EXPECT_EQ(tuzValueTypeId(fromRight), 13u);
    EXPECT_EQ(dump(a), "[1,2,1,2]");
}

TEST_F(Containers, MergePolicies)
{
    auto target = [] { return Obj({{"a", Int(1)}, {"b", Int(2)}}); };
    Val source(Obj({{"b", Int(20)}, {"c", Int(30)}, {"d", Int(40)}}));
    struct Case {
        xvaluemergepolicy policy;
        bool ok;
        xerrkind error;
        const char *result;
    } cases[] = {
        {XVALUE_MERGE_KEEP, true, XERR_NONE, "{a:1,b:2,c:30,d:40}"},
        {XVALUE_MERGE_REPLACE, true, XERR_NONE, "{a:1,b:20,c:30,d:40}"},
        {XVALUE_MERGE_ERROR, false, XERR_EXISTS, "{a:1,b:2}"},
        {(xvaluemergepolicy)3, false, XERR_ARGUMENT, "{a:1,b:2}"},
    };
    for (const Case &c : cases) {
        Val t(target());
        EXPECT_EQ(tuzValueObjectMerge(t, source, c.policy), c.ok) << c.policy;
        EXPECT_EQ(takeKind(), c.error);
        EXPECT_EQ(dump(t), c.result);
    }
    Val same(target());
    Val twin(tuzValueClone(same));
    EXPECT_TRUE(tuzValueObjectMerge(same, twin, XVALUE_MERGE_REPLACE));
    EXPECT_FALSE(tuzValueObjectMerge(same, twin, XVALUE_MERGE_ERROR));
    EXPECT_EQ(takeKind(), XERR_EXISTS);

    Val im(tuzValueIntMap()), src(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(src, 3, Int(3)));
    ASSERT_TRUE(tuzValueIntMapSetNew(src, 1, Int(1)));
    ASSERT_TRUE(tuzValueIntMapMerge(im, src, XVALUE_MERGE_ERROR));
    EXPECT_EQ(dump(im), "i{1:1,3:3}");
    ASSERT_TRUE(tuzValueIntMapSetNew(src, 2, Int(2)));
    ASSERT_TRUE(tuzValueIntMapSetNew(im, 3, Int(33)));
    ASSERT_TRUE(tuzValueIntMapMerge(im, src, XVALUE_MERGE_KEEP));
    EXPECT_EQ(dump(im), "i{1:1,2:2,3:33}");
    EXPECT_EQ(dump(src), "i{1:1,2:2,3:3}");

    // A source value that contains the target is a cycle.
    Val host(tuzValueObject());
    Val carrier(Obj({{"x", tuzValueRetain(host)}}));
    EXPECT_FALSE(tuzValueObjectMerge(host, carrier, XVALUE_MERGE_KEEP));
    EXPECT_EQ(takeKind(), XERR_VALUE);
}

TEST_F(Containers, SetsHoldOneMemberPerValue)
{
    Val s(tuzValueSet());
    xvalue *first = tuzValueUInt(1);
    ASSERT_TRUE(tuzValueSetAddNew(s, first));
    ASSERT_TRUE(tuzValueSetAddNew(s, Int(1)));
    ASSERT_TRUE(tuzValueSetAddNew(s, tuzValueFloat(1.0)));
    EXPECT_EQ(tuzValueCount(s), 1u);
    EXPECT_EQ(dump(s), "#{1u}") << "the first member stays canonical";
    EXPECT_TRUE(tuzValueSetHas(s, Val(tuzValueChar(1))));
    EXPECT_FALSE(tuzValueSetAddNew(s, Arr({})));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueSetHas(s, Val(Arr({}))));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    ASSERT_TRUE(tuzValueSetAddNew(s, Str("x")));
    ASSERT_TRUE(tuzValueSetAddNew(s, tuzValueBytes(TUZ_BYTES_LITERAL("x"))));
    EXPECT_EQ(tuzValueCount(s), 3u) << "a string never equals bytes";

    Val taken(tuzValueSetTake(s, Val(tuzValueFloat(1.0))));
    EXPECT_EQ(taken.get(), first);
    EXPECT_FALSE(tuzValueSetRemove(s, Val(Int(1))));
    EXPECT_EQ(takeKind(), XERR_NONE);
    EXPECT_TRUE(tuzValueSetRemove(s, Val(Str("x"))));
    EXPECT_EQ(tuzValueCount(s), 1u);

    // The Take form of an equal member releases the caller's reference.
    xvalue *dup = tuzValueBytes(TUZ_BYTES_LITERAL("x"));
    EXPECT_TRUE(tuzValueSetAddTake(s, &dup));
    EXPECT_EQ(dup, nullptr);
}

uint64 sizeHash(const xvalue *v, ptr) { return tuzValueCount(v); }
bool sizeEqual(const xvalue *l, const xvalue *r, ptr) { return tuzValueCount(l) == tuzValueCount(r); }

TEST_F(Containers, SetAlgebraKeepsLeftOrder)
{
    auto make = [](std::initializer_list<int> items) {
        xvalue *s = tuzValueSet();
        for (int i : items)
            EXPECT_TRUE(tuzValueSetAddNew(s, Int(i)));
        return s;
    };
    Val l(make({1, 2, 3, 4})), r(make({5, 3, 1})), empty(tuzValueSet());
    struct Case {
        xvalue *(*op)(const xvalue *, const xvalue *);
        const xvalue *left, *right;
        const char *result;
    } cases[] = {
        {tuzValueSetUnion, l, r, "#{1,2,3,4,5}"},        {tuzValueSetIntersection, l, r, "#{1,3}"},
        {tuzValueSetDifference, l, r, "#{2,4}"},         {tuzValueSetSymmetricDifference, l, r, "#{2,4,5}"},
        {tuzValueSetUnion, l, l, "#{1,2,3,4}"},          {tuzValueSetDifference, l, l, "#{}"},
        {tuzValueSetSymmetricDifference, empty, r, "#{5,3,1}"}, {tuzValueSetIntersection, l, empty, "#{}"},
        {tuzValueSetDifference, l, empty, "#{1,2,3,4}"},
    };
    for (const Case &c : cases) {
        Val out(c.op(c.left, c.right));
        EXPECT_EQ(dump(out), c.result);
    }
    EXPECT_TRUE(tuzValueSetIsSubset(Val(make({3, 1})), l, true));
    EXPECT_FALSE(tuzValueSetIsSubset(l, l, true));
    EXPECT_TRUE(tuzValueSetIsSuperset(l, l, false));
    EXPECT_TRUE(tuzValueSetIsDisjoint(l, Val(make({9}))));
    EXPECT_TRUE(tuzValueSetEqual(l, Val(make({4, 3, 2, 1}))));

    Val merged(make({1}));
    ASSERT_TRUE(tuzValueSetMerge(merged, r));
    EXPECT_EQ(dump(merged), "#{1,5,3}");
    ASSERT_TRUE(tuzValueSetMerge(merged, Val(make({3}))));
    EXPECT_EQ(dump(merged), "#{1,5,3}");

    // Identity containers are members; one that contains the set is a cycle.
    Val box(tuzValueArray());
    ASSERT_TRUE(tuzValueTypeIdBind(box, 40));
    ASSERT_TRUE(tuzValueIdentityBind(box, sizeHash, sizeEqual, nullptr));
    Val holder(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAdd(holder, box));
    EXPECT_FALSE(tuzValueArrayAppend(box, holder));
    EXPECT_EQ(takeKind(), XERR_VALUE);

}

// A handle whose Hash raises: every set operation touching it fails cleanly.
TEST_F(Containers, MemberCallbackErrorsFailTheSetOperation)
{
    static bool fail = false;
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) {},
                                        [](ptr h, ptr) -> uint64 {
                                            if (fail)
                                                tuzSetErrorInfo(XERR_IO, "test", 7, "hash failed");
                                            return (uint64)(uintptr_t)h;
                                        },
                                        [](ptr l, ptr r, ptr) { return l == r; }};
    int a = 0, b = 0;
    ptr pa = &a, pb = &b;
    Val s(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAddNew(s, tuzValueHandleTake(&pa, &ops, nullptr)));
    fail = true;
    EXPECT_FALSE(tuzValueSetAddNew(s, tuzValueHandleTake(&pb, &ops, nullptr)));
    EXPECT_EQ(takeKind(), XERR_IO);
    EXPECT_EQ(tuzValueCount(s), 1u);
    fail = false;
}

TEST_F(Containers, LifoObjectsReleaseLastInsertedFirst)
{
    static std::vector<int> order;
    static const xvaluehandleops ops = {nullptr, [](ptr h, ptr) { order.push_back((int)(intptr_t)h); }, nullptr,
                                        nullptr};
    for (bool lifo : {false, true}) {
        order.clear();
        xvalue *o = lifo ? tuzValueObjectLifo() : tuzValueObject();
        for (intptr_t i = 1; i <= 3; i++) {
            ptr h = (ptr)i;
            ASSERT_TRUE(tuzValueObjectSetNew(o, sv("k" + std::to_string(i)), tuzValueHandleTake(&h, &ops, nullptr)));
        }
        tuzValueRelease(o);
        EXPECT_EQ(order, lifo ? std::vector<int>({3, 2, 1}) : std::vector<int>({1, 2, 3}));
    }
}

TEST_F(Containers, IteratorsSeeTheirSnapshot)
{
    Val a(Arr({Int(1), Int(2)}));
    xvalueiter it{};
    ASSERT_TRUE(tuzValueIterBegin(a, &it));
    EXPECT_FALSE(tuzValueIterBegin(a, &it)) << "an active iterator is refused";
    EXPECT_EQ(takeKind(), XERR_STATE);
    ASSERT_TRUE(tuzValueArraySetNew(a, 0, Int(10)));
    ASSERT_TRUE(tuzValueArrayAppendNew(a, Int(3)));
    xvaluekey k;
    std::string seen;
    while (xvalue *e = tuzValueIterNext(&it, &k))
        seen += std::to_string(k.As.Index) + "=" + dump(e) + " ";
    EXPECT_EQ(seen, "0=1 1=2 ");
    tuzValueIterEnd(&it);
    EXPECT_EQ(tuzValueIterNext(&it, &k), nullptr);
    EXPECT_EQ(k.Type, XVALUE_KEY_NONE);
    EXPECT_EQ(takeKind(), XERR_NONE);

    xvalueiter *rev = tuzValueIterRCreate(a);
    ASSERT_NE(rev, nullptr);
    xvalue *v = nullptr;
    std::string back;
    while (tuzValueIterAdvance(rev, &k, &v) == XVALUE_ITER_ITEM)
        back += dump(v);
    EXPECT_EQ(back, "3210");
    EXPECT_EQ(tuzValueIterAdvance(rev, &k, nullptr), XVALUE_ITER_ERROR);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    tuzValueIterDestroy(rev);

    xvalueiter idle{};
    EXPECT_EQ(tuzValueIterAdvance(&idle, nullptr, &v), XVALUE_ITER_ERROR);
    EXPECT_EQ(takeKind(), XERR_STATE);
    Val scalar(Int(1));
    EXPECT_FALSE(tuzValueIterBegin(scalar, &idle));
    EXPECT_EQ(takeKind(), XERR_TYPE);

    Val m(tuzValueIntMap());
    for (int key : {5, -2, 9})
        ASSERT_TRUE(tuzValueIntMapSetNew(m, key, Int(key * 10)));
    ASSERT_TRUE(tuzValueIterRBegin(m, &it));
    std::string keys;
    while (tuzValueIterNext(&it, &k))
        keys += std::to_string(k.As.Integer) + ",";
    tuzValueIterEnd(&it);
    EXPECT_EQ(keys, "9,5,-2,");
}

TEST_F(Containers, CursorsAreSharedCountedIterations)
{
    Val o(Obj({{"a", Int(1)}, {"b", Int(2)}}));
    xvaluecursor *c = tuzValueCursorCreate(o);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("c"), Int(3)));
    xvaluecursor *other = tuzValueCursorRetain(c);
    EXPECT_EQ(other, c);
    xvalue *v = nullptr;
    xvaluekey k;
    std::string seen;
    while (tuzValueCursorAdvance(c, &k, &v) == XVALUE_ITER_ITEM)
        seen += std::string(k.As.String.Data, k.As.String.Size);
    EXPECT_EQ(seen, "ab");
    tuzValueCursorRelease(c);
    EXPECT_EQ(tuzValueCursorAdvance(other, &k, &v), XVALUE_ITER_END);
    tuzValueCursorRelease(other);
    EXPECT_EQ(tuzValueCursorRetain(nullptr), nullptr);
    EXPECT_EQ(tuzValueCursorAdvance(nullptr, &k, &v), XVALUE_ITER_ERROR);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

// Every bulk operation either succeeds or leaves its operands exactly as they
// were, whichever allocation fails.
TEST_F(Containers, BulkOperationsAreFailureAtomic)
{
    enum Shape { kArrays, kObjects, kSets };
    auto make = [](Shape shape, bool target) -> xvalue * {
        switch (shape) {
        case kArrays:
            return target ? Arr({Int(1), Str("two")}) : Arr({Int(3), Arr({Int(4)})});
        case kObjects:
            return target ? Obj({{"a", Int(1)}, {"b", Arr({})}}) : Obj({{"b", Int(2)}, {"c", Str("three")}});
        default: {
            xvalue *s = tuzValueSet();
            for (int i : target ? std::vector<int>{1, 2, 3} : std::vector<int>{3, 4, 5, 6})
                EXPECT_TRUE(tuzValueSetAddNew(s, Int(i)));
            return s;
        }
        }
    };
    struct Case {
        const char *name;
        std::function<bool(xvalue *target, xvalue *source)> op;
        Shape shape;
    } cases[] = {
        {"extend", [](xvalue *t, xvalue *s) { return tuzValueArrayExtend(t, s); }, kArrays},
        {"concat", [](xvalue *t, xvalue *s) { Val r(tuzValueArrayConcat(t, s)); return r.get() != nullptr; }, kArrays},
        {"merge", [](xvalue *t, xvalue *s) { return tuzValueObjectMerge(t, s, XVALUE_MERGE_REPLACE); }, kObjects},
        {"append", [](xvalue *t, xvalue *s) { return tuzValueArrayAppend(t, s); }, kArrays},
        {"clear-shared", [](xvalue *t, xvalue *) { return tuzValueClear(t); }, kObjects},
        {"set-merge", [](xvalue *t, xvalue *s) { return tuzValueSetMerge(t, s); }, kSets},
        {"set-union", [](xvalue *t, xvalue *s) { Val r(tuzValueSetUnion(t, s)); return r.get() != nullptr; }, kSets},
        {"set-difference",
         [](xvalue *t, xvalue *s) { Val r(tuzValueSetSymmetricDifference(t, s)); return r.get() != nullptr; }, kSets},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool succeeded = false;
        for (uint64_t n = 0; n < 64 && !succeeded; n++) {
            Val target(make(c.shape, true));
            Val source(make(c.shape, false));
            Val observer(tuzValueClone(target));  // forces copies
            const std::string before = dump(target), sourceBefore = dump(source);
            tuzMemDebugFailAfter(n);
            const bool ok = c.op(target, source);
            const bool failed = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (failed) {
                EXPECT_FALSE(ok) << n;
                EXPECT_EQ(takeKind(), XERR_MEMORY);
                EXPECT_EQ(dump(target), before);
            } else {
                EXPECT_TRUE(ok);
                succeeded = true;
            }
            EXPECT_EQ(dump(source), sourceBefore);
            EXPECT_EQ(dump(observer), before);
        }
        EXPECT_TRUE(succeeded);
    }
}

// Trees built top-down can be far deeper than the cycle check's limit: they
// are released and compared without native recursion per level.
TEST_F(Containers, DeepTreesReleaseInBoundedStack)
{
    auto deep = [](int levels) {
        xvalue *root = tuzValueArray();
        xvalue *at = root;
        for (int i = 0; i < levels; i++) {
            EXPECT_TRUE(tuzValueArrayAppendNew(at, tuzValueArray()));
            at = tuzValueArrayGet(at, 0);
        }
        EXPECT_TRUE(tuzValueArrayAppendNew(at, Int(levels)));
        return root;
    };
    Val a(deep(200000)), b(deep(200000));
    EXPECT_FALSE(tuzValueEqual(a, b));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    Val twin(tuzValueClone(a));
    EXPECT_TRUE(tuzValueEqual(a, twin)) << "a shared backing needs no walk";
}

}  // namespace
