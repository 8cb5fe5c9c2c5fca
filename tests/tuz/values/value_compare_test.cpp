// Value comparison: number equality across INT, UINT, FLOAT and CHAR, scalar
// and structural equality (key order, shared backings, the depth limit, pair
// memo through handles, callback errors), the hash with its published tags,
// and truthiness.
#include <tuz/hash.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tuz/values/value_test_util.h"

namespace {

using Compare = ValueTest;

xvalue *F(double d) { return tuzValueFloat(d); }
xvalue *U(uint64 u) { return tuzValueUInt(u); }
xvalue *C(uint32 c) { return tuzValueChar(c); }

TEST_F(Compare, NumbersCompareByValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        xvalue *left, *right;
        bool equal;
    } cases[] = {
        {Int(1), F(1.0), true},
        {Int(-1), U(UINT64_MAX), false},
        {Int(65), C(65), true},
        {U(65), C(65), true},
        {F(nan), F(-nan), true},
        {F(0.5), Int(0), false},
        {F(0.0), F(-0.0), true},
        {F(-0.0), Int(0), true},
        {F(0x1p63), U(uint64_t(1) << 63), true},
        {F(0x1p63), Int(INT64_MIN), false},
        {F(-0x1p63), Int(INT64_MIN), true},
        {F(0x1p64), U(UINT64_MAX), false},
        {F(INFINITY), F(INFINITY), true},
        {Int(INT64_MAX), F(0x1p63), false},
        {Int(1), Str("1"), false},
        {Int(0), tuzValueBool(false), false},
    };
    for (const Case &c : cases) {
        Val l(c.left), r(c.right);
        SCOPED_TRACE(dump(l) + " vs " + dump(r));
        EXPECT_EQ(tuzValueScalarEqual(l, r), c.equal);
        EXPECT_EQ(tuzValueEqual(l, r), c.equal);
        EXPECT_EQ(tuzValueEqual(r, l), c.equal);
        uint64 hl = 0, hr = 0;
        ASSERT_TRUE(tuzValueHash(l, &hl));
        ASSERT_TRUE(tuzValueHash(r, &hr));
        if (c.equal) {
            EXPECT_EQ(hl, hr) << "equal numbers hash alike";
        }
        EXPECT_EQ(takeKind(), XERR_NONE);
    }
}

TEST_F(Compare, ScalarEquality)
{
    Val s(Str("a")), b(tuzValueBytes(TUZ_BYTES_LITERAL("a"))), s2(Str("a")), t1(tuzValueTime(5)), t2(tuzValueTime(5));
    EXPECT_FALSE(tuzValueEqual(s, b));
    EXPECT_TRUE(tuzValueEqual(s, s2));
    EXPECT_TRUE(tuzValueEqual(t1, t2));
    EXPECT_TRUE(tuzValueEqual(tuzValueNull(), tuzValueNull()));
    EXPECT_FALSE(tuzValueEqual(tuzValueBool(true), tuzValueBool(false)));
    Val a(tuzValueArray());
    EXPECT_FALSE(tuzValueScalarEqual(a, s));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueEqual(nullptr, s));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST_F(Compare, StructuralEquality)
{
    Val o1(Obj({{"a", Int(1)}, {"b", Arr({Str("x"), F(2.0)})}}));
    Val o2(Obj({{"b", Arr({Str("x"), Int(2)})}, {"a", U(1)}}));
    EXPECT_TRUE(tuzValueEqual(o1, o2)) << "key order is not compared";
    Val o3(Obj({{"a", Int(1)}, {"c", Arr({Str("x"), Int(2)})}}));
    EXPECT_FALSE(tuzValueEqual(o1, o3));
    Val a1(Arr({Int(1), Int(2)})), a2(Arr({Int(2), Int(1)}));
    EXPECT_FALSE(tuzValueEqual(a1, a2)) << "array order is compared";
    EXPECT_FALSE(tuzValueEqual(a1, Val(tuzValueSet())));

    Val m1(tuzValueIntMap()), m2(tuzValueIntMap());
    for (int k : {3, 1, 2}) {
        ASSERT_TRUE(tuzValueIntMapSetNew(m1, k, Int(k)));
        ASSERT_TRUE(tuzValueIntMapSetNew(m2, 4 - k, Int(4 - k)));
    }
    EXPECT_TRUE(tuzValueEqual(m1, m2));
    ASSERT_TRUE(tuzValueIntMapSetNew(m2, 2, Int(5)));
    EXPECT_FALSE(tuzValueEqual(m1, m2));

    Val s1(tuzValueSet()), s2(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAddNew(s1, Int(1)));
    ASSERT_TRUE(tuzValueSetAddNew(s1, Str("q")));
    ASSERT_TRUE(tuzValueSetAddNew(s2, Str("q")));
    ASSERT_TRUE(tuzValueSetAddNew(s2, F(1.0)));
    EXPECT_TRUE(tuzValueEqual(s1, s2));
}

TEST_F(Compare, SharedBackingsAreEqualWithoutLookingInside)
{
    static const xvaluehandleops noEqual = {nullptr, [](ptr, ptr) {}, nullptr, nullptr};
    ptr h = nullptr;
    Val a(Arr({tuzValueHandleTake(&h, &noEqual, nullptr)}));
    Val b(tuzValueClone(a));
    EXPECT_TRUE(tuzValueEqual(a, b));
    Val c(Arr({tuzValueHandleTake(&h, &noEqual, nullptr)}));
    EXPECT_FALSE(tuzValueEqual(a, c));
    EXPECT_EQ(takeKind(), XERR_TYPE) << "a handle without Equal cannot be compared";
}

TEST_F(Compare, NestingBeyondTheLimitIsAValueError)
{
    auto chain = [](int levels) {
        Val v(tuzValueArray());
        for (int i = 1; i < levels; i++) {
            Val next(tuzValueArray());
            EXPECT_TRUE(tuzValueArrayAppend(next, v));
            v = std::move(next);
        }
        return v;
    };
    Val l256 = chain(256), r256 = chain(256);
    EXPECT_TRUE(tuzValueEqual(l256, r256));
    Val l257 = chain(257), r257 = chain(257);
    EXPECT_FALSE(tuzValueEqual(l257, r257));
    EXPECT_EQ(takeKind(), XERR_VALUE);
}

// Handles whose Equal compares the values they carry: a handle may reach
// itself through its own payload, which the pair memo reports as a cycle.
struct Boxed {
    xvalue *inner;
};

bool boxedEqual(ptr l, ptr r, ptr)
{
    return tuzValueEqual(static_cast<Boxed *>(l)->inner, static_cast<Boxed *>(r)->inner);
}

const xvaluehandleops kBoxedOps = {nullptr, [](ptr, ptr) {}, [](ptr, ptr) -> uint64 { return 1; }, boxedEqual};

TEST_F(Compare, HandleEqualRunsWithTheShellsBusy)
{
    Boxed lb{nullptr}, rb{nullptr};
    ptr pl = &lb, pr = &rb;
    Val l(tuzValueHandleTake(&pl, &kBoxedOps, nullptr)), r(tuzValueHandleTake(&pr, &kBoxedOps, nullptr));
    Val li(Int(3)), ri(F(3.0));
    lb.inner = li;
    rb.inner = ri;
    EXPECT_TRUE(tuzValueEqual(l, r));
    // The handle itself inside: comparing it needs the busy shells.
    lb.inner = l;
    rb.inner = r;
    EXPECT_FALSE(tuzValueEqual(l, r));
    EXPECT_EQ(takeKind(), XERR_STATE);

    static const xvaluehandleops failing = {nullptr, [](ptr, ptr) {}, [](ptr, ptr) -> uint64 { return 0; },
                                            [](ptr, ptr, ptr) {
                                                tuzSetErrorInfo(XERR_IO, "test", 3, "equal failed");
                                                return true;
                                            }};
    ptr p1 = &lb, p2 = &rb;
    Val f1(tuzValueHandleTake(&p1, &failing, nullptr)), f2(tuzValueHandleTake(&p2, &failing, nullptr));
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    EXPECT_FALSE(tuzValueEqual(Val(Arr({tuzValueRetain(f1)})), Val(Arr({tuzValueRetain(f2)}))));
    EXPECT_EQ(takeKind(), XERR_IO) << "the callback's error replaces the earlier one";
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    EXPECT_TRUE(tuzValueEqual(li, ri));
    EXPECT_EQ(takeKind(), XERR_EXISTS) << "success leaves the current error alone";
}

uint64 lengthHash(const xvalue *v, ptr) { return tuzValueCount(v); }
bool lengthEqual(const xvalue *l, const xvalue *r, ptr) { return tuzValueCount(l) == tuzValueCount(r); }

TEST_F(Compare, IdentityContainersCompareThroughTheirPolicy)
{
    auto boxed = [](std::initializer_list<xvalue *> items, uint64 type) {
        xvalue *a = Arr(items);
        EXPECT_TRUE(tuzValueTypeIdBind(a, type));
        EXPECT_TRUE(tuzValueIdentityBind(a, lengthHash, lengthEqual, nullptr));
        return a;
    };
    Val a(boxed({Int(1)}, 5)), b(boxed({Str("different")}, 5)), c(boxed({Int(1)}, 6));
    EXPECT_TRUE(tuzValueEqual(a, b)) << "the policy decides, not the contents";
    EXPECT_FALSE(tuzValueEqual(a, c)) << "another TypeId is another domain";
    EXPECT_FALSE(tuzValueEqual(a, Val(Arr({Int(1)}))));
    uint64 ha = 0, hb = 0;
    ASSERT_TRUE(tuzValueHash(a, &ha));
    ASSERT_TRUE(tuzValueHash(b, &hb));
    EXPECT_EQ(ha, hb);
    const uint64 h = 1;
    EXPECT_EQ(ha, h ^ (5 + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)));
    Val s(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAdd(s, a));
    ASSERT_TRUE(tuzValueSetAdd(s, b));
    ASSERT_TRUE(tuzValueSetAdd(s, c));
    EXPECT_EQ(tuzValueCount(s), 2u);
}

uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

TEST_F(Compare, HashesFollowThePublishedTags)
{
    const double nan = std::nan("");
    const uint64_t quiet = 0x7FF8000000000000ull;
    double half = 0.5;
    uint64_t halfBits;
    memcpy(&halfBits, &half, 8);
    struct Case {
        xvalue *value;
        uint64_t hash;
    } cases[] = {
        {tuzValueNull(), 0},
        {tuzValueBool(true), mix(0x9E3779B97F4A7C15ull ^ 1)},
        {Int(5), mix(0x3C6EF372FE94F82Aull ^ 5)},
        {U(5), mix(0x3C6EF372FE94F82Aull ^ 5)},
        {C(5), mix(0x3C6EF372FE94F82Aull ^ 5)},
        {F(5.0), mix(0x3C6EF372FE94F82Aull ^ 5)},
        {U(uint64_t(1) << 63), mix(0x08D12E6B76C84D11ull ^ (uint64_t(1) << 63))},
        {F(0x1p63), mix(0x08D12E6B76C84D11ull ^ (uint64_t(1) << 63))},
        {F(0.5), mix(0xDAA66D2C7DDF743Full ^ halfBits)},
        {F(nan), mix(0xDAA66D2C7DDF743Full ^ quiet)},
        {F(-nan), mix(0xDAA66D2C7DDF743Full ^ quiet)},
        {Str("ab"), mix(tuzHash64("ab", 2) ^ 0x78DDE6E5FD29F054ull)},
        {tuzValueBytes(TUZ_BYTES_LITERAL("ab")), mix(tuzHash64("ab", 2) ^ 0x1715609F7C746C69ull)},
        {tuzValueTime(-9), mix(0xB54CDA58FBBEE87Eull ^ (uint64_t)-9)},
        {tuzValuePointer((ptr)0x1000), mix(0x538454127B096493ull ^ 0x1000)},
    };
    for (const Case &c : cases) {
        Val v(c.value);
        uint64 h = 1;
        ASSERT_TRUE(tuzValueHash(v, &h)) << dump(v);
        EXPECT_EQ(h, c.hash) << dump(v);
    }
    Val arr(tuzValueArray());
    uint64 h = 7;
    EXPECT_FALSE(tuzValueHash(arr, &h));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_EQ(h, 7u);
    EXPECT_FALSE(tuzValueHash(arr, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    static const xvaluehandleops keyed = {nullptr, [](ptr, ptr) {}, [](ptr, ptr) -> uint64 { return 99; },
                                          [](ptr, ptr, ptr) { return true; }};
    ptr slot = nullptr;
    Val handle(tuzValueHandleTake(&slot, &keyed, nullptr));
    ASSERT_TRUE(tuzValueHash(handle, &h));
    EXPECT_EQ(h, mix(99 ^ 0xF1BBCDCBFA53E0A8ull));
}

TEST_F(Compare, Truthiness)
{
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) {}, nullptr, nullptr};
    ptr none = nullptr;
    struct Case {
        xvalue *value;
        bool truthy;
    } cases[] = {
        {tuzValueNull(), false},  {tuzValueBool(false), false}, {tuzValueBool(true), true},
        {Int(0), false},          {Int(-3), true},              {U(0), false},
        {C(0), false},            {C('a'), true},               {F(0.0), false},
        {F(-0.0), false},         {F(std::nan("")), true},      {F(1e-300), true},
        {Str(""), false},         {Str("0"), true},             {tuzValueBytes(xbytesview{nullptr, 0}), false},
        {tuzValueTime(0), true},  {tuzValuePointer(nullptr), true}, {tuzValueHandleTake(&none, &ops, nullptr), true},
        {tuzValueArray(), false}, {Arr({tuzValueNull()}), true},    {tuzValueObject(), false},
    };
    for (const Case &c : cases) {
        Val v(c.value);
        EXPECT_EQ(tuzValueTruthy(v), c.truthy) << dump(v);
    }
    EXPECT_FALSE(tuzValueTruthy(nullptr));
    EXPECT_EQ(takeKind(), XERR_NONE);
}

}  // namespace
