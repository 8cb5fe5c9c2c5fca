// Value shells: types and names, the static singletons, constructors and
// exact accessors, copied and taken texts, handles (Drop, take, phased Drop
// outside the mutation scope), weak references, counts and clones, the busy
// guard seen from callbacks, identity bindings, and the ownership forms'
// failure rules (Take slots, New items consumed with the first error kept).
#include <tuz/core.h>
#include <tuz/memory.h>

#include <cstring>

#include "tuz/values/value_test_util.h"

extern "C" int valueCallerGcc(void);
extern "C" int valueCallerTcc(void);

namespace {

using Shells = ValueTest;

TEST_F(Shells, TheHeaderServesC99AndTinyCC)
{
    EXPECT_EQ(valueCallerGcc(), 0);
    EXPECT_EQ(valueCallerTcc(), 0);
}

TEST_F(Shells, TypeNamesAndQueries)
{
    struct Case {
        int type;
        const char *name;
    } cases[] = {{-1, "invalid"}, {0, "null"},     {1, "bool"},    {2, "int"},    {3, "float"},
                 {4, "string"},   {5, "bytes"},    {6, "time"},    {7, "pointer"}, {8, "handle"},
                 {9, "array"},    {10, "int_map"}, {11, "set"},    {12, "object"}, {13, "uint"},
                 {14, "char"},    {15, "invalid"}, {99, "invalid"}, {-7, "invalid"}};
    for (const Case &c : cases)
        EXPECT_STREQ(tuzValueTypeName((xvaluetype)c.type), c.name) << c.type;

    EXPECT_EQ(tuzValueType(nullptr), XVALUE_INVALID);
    EXPECT_FALSE(tuzValueIs(nullptr, XVALUE_NULL));
    EXPECT_FALSE(tuzValueIsContainer(nullptr));
    EXPECT_EQ(tuzValueTypeId(nullptr), 0u);
    EXPECT_EQ(takeKind(), XERR_NONE);

    Val a(tuzValueArray()), c(tuzValueChar('x')), f(tuzValueFloat(1.5));
    EXPECT_TRUE(tuzValueIsContainer(a));
    EXPECT_FALSE(tuzValueIsNumber(a));
    EXPECT_TRUE(tuzValueIsNumber(c));
    EXPECT_TRUE(tuzValueIsNumber(f));
    EXPECT_TRUE(tuzValueIs(f, XVALUE_FLOAT));
}

TEST_F(Shells, SingletonsNeverChange)
{
    xvalue *n = tuzValueNull();
    EXPECT_EQ(n, tuzValueNull());
    EXPECT_EQ(tuzValueBool(true), tuzValueBool(true));
    EXPECT_NE(tuzValueBool(true), tuzValueBool(false));
    for (int i = 0; i < 5; i++)
        tuzValueRelease(n);
    EXPECT_EQ(tuzValueRetain(n), n);
    EXPECT_EQ(tuzValueClone(n), n);
    EXPECT_EQ(tuzValueType(n), XVALUE_NULL);
    bool b = false;
    ASSERT_TRUE(tuzValueGetBool(tuzValueBool(true), &b));
    EXPECT_TRUE(b);

    EXPECT_EQ(tuzValueWeakRef(n), nullptr);
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueTypeIdBind(tuzValueBool(false), 7));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueScalarDomainBindV1(n, 7, 1));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_EQ(tuzValueTypeId(n), 0u);
}

TEST_F(Shells, ExactAccessorsReadOnlyTheirOwnType)
{
    int dummy = 0;
    Val i(tuzValueInt(-5)), u(tuzValueUInt(5)), ch(tuzValueChar(0x10FFFF)), fl(tuzValueFloat(2.5)),
        t(tuzValueTime(123456)), p(tuzValuePointer(&dummy));
    int64 iv = 0;
    uint64 uv = 0;
    uint32 cv = 0;
    double fv = 0;
    xtime tv = 0;
    ptr pv = nullptr;
    EXPECT_TRUE(tuzValueGetInt(i, &iv) && iv == -5);
    EXPECT_TRUE(tuzValueGetUInt(u, &uv) && uv == 5);
    EXPECT_TRUE(tuzValueGetChar(ch, &cv) && cv == 0x10FFFF);
    EXPECT_TRUE(tuzValueGetFloat(fl, &fv) && fv == 2.5);
    EXPECT_TRUE(tuzValueGetTime(t, &tv) && tv == 123456);
    EXPECT_TRUE(tuzValueGetPointer(p, &pv) && pv == &dummy);

    iv = 42;
    EXPECT_FALSE(tuzValueGetInt(u, &iv));  // a UINT is not read as INT
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_EQ(iv, 42) << "outputs are written only on success";
    EXPECT_FALSE(tuzValueGetUInt(i, &uv));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueGetChar(u, &cv));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueGetInt(nullptr, &iv));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzValueGetInt(i, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    // An output inside the shell itself.
    EXPECT_FALSE(tuzValueGetInt(i, reinterpret_cast<int64 *>(i.get())));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    EXPECT_EQ(tuzValueChar(0xD800), nullptr);
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_EQ(tuzValueChar(0xDFFF), nullptr);
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_EQ(tuzValueChar(0x110000), nullptr);
    EXPECT_EQ(takeKind(), XERR_VALUE);
}

TEST_F(Shells, CopiedTextsKeepEveryByteAndATerminator)
{
    Val s(tuzValueString(xstrview{"a\0b", 3}));
    xstrview v{};
    ASSERT_TRUE(tuzValueGetString(s, &v));
    ASSERT_EQ(v.Size, 3u);
    EXPECT_EQ(memcmp(v.Data, "a\0b\0", 4), 0);

    Val e(tuzValueString(xstrview{nullptr, 0}));
    ASSERT_TRUE(tuzValueGetString(e, &v));
    EXPECT_EQ(v.Size, 0u);
    EXPECT_EQ(v.Data[0], '\0');
    EXPECT_EQ(tuzValueString(xstrview{nullptr, 1}), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueBytes(xbytesview{(const uint8_t *)"x", SIZE_MAX - 8}), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);

    Val bytes(tuzValueBytes(TUZ_BYTES_LITERAL("\x01\x02")));
    xbytesview bv{};
    ASSERT_TRUE(tuzValueGetBytes(bytes, &bv));
    EXPECT_EQ(bv.Size, 2u);
    EXPECT_FALSE(tuzValueGetString(bytes, &v));
    EXPECT_EQ(takeKind(), XERR_TYPE);

    // The view output must not lie on the value's own bytes.
    std::string longText(64, 'q');
    Val big(Str(longText));
    ASSERT_TRUE(tuzValueGetString(big, &v));
    EXPECT_FALSE(tuzValueGetString(big, reinterpret_cast<xstrview *>(const_cast<char *>(v.Data) + 8)));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST_F(Shells, TakenTextsMoveTheCallersBuffer)
{
    str text = static_cast<str>(tuzMalloc(5));
    memcpy(text, "hello", 5);
    Val s(tuzValueStringTake(&text, 5));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(text, nullptr);
    xstrview v{};
    ASSERT_TRUE(tuzValueGetString(s, &v));
    EXPECT_EQ(std::string(v.Data, v.Size + 1), std::string("hello\0", 6));

    str none = nullptr;
    Val empty(tuzValueStringTake(&none, 0));
    ASSERT_TRUE(tuzValueGetString(empty, &v));
    EXPECT_EQ(v.Size, 0u);
    EXPECT_EQ(v.Data[0], 0);

    EXPECT_EQ(tuzValueStringTake(nullptr, 0), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueStringTake(&none, 3), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    str kept = static_cast<str>(tuzMalloc(4));
    EXPECT_EQ(tuzValueStringTake(&kept, TUZ_NPOS), nullptr);
    EXPECT_EQ(takeKind(), XERR_RANGE);
    // The slot itself lies inside the buffer it names.
    auto *inside = reinterpret_cast<str *>(kept);
    *inside = kept;
    EXPECT_EQ(tuzValueStringTake(inside, 3), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_NE(kept, nullptr) << "a failed take leaves the buffer with the caller";
    tuzFree(kept);

    bytes nothing = nullptr;
    Val b(tuzValueBytesTake(&nothing, 0));
    xbytesview bv{};
    ASSERT_TRUE(tuzValueGetBytes(b, &bv));
    EXPECT_EQ(bv.Data, nullptr);
    EXPECT_EQ(bv.Size, 0u);
    bytes data = static_cast<bytes>(tuzMalloc(3));
    Val b3(tuzValueBytesTake(&data, 3));
    EXPECT_EQ(data, nullptr);
    ASSERT_TRUE(tuzValueGetBytes(b3, &bv));
    EXPECT_EQ(bv.Size, 3u);
}

/* ---- handles ---- */

struct Resource {
    int drops = 0;
    bool freezeFree = false;  // whether a freeze could begin inside Drop
};

void dropResource(ptr handle, ptr)
{
    auto *r = static_cast<Resource *>(handle);
    r->drops++;
    tuzownershipscope scope = {};
    r->freezeFree = tuzOwnershipFreezeTryBegin(&scope);
    if (r->freezeFree)
        tuzOwnershipScopeEnd(&scope);
}

const xvaluehandleops kResourceOps = {nullptr, dropResource, nullptr, nullptr};

TEST_F(Shells, HandlesDropOnceAndTakeBeforeDeath)
{
    Resource r;
    ptr slot = &r;
    xvalue *h = tuzValueHandleTake(&slot, &kResourceOps, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(slot, nullptr);
    ptr got = nullptr;
    const xvaluehandleops *ops = nullptr;
    ptr user = nullptr;
    ASSERT_TRUE(tuzValueGetHandle(h, &got, &ops, &user));
    EXPECT_TRUE(got == &r && ops == &kResourceOps && user == &r);
    EXPECT_FALSE(tuzValueGetHandle(h, &got, (const xvaluehandleops **)(void *)&got, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    xvalue *again = tuzValueRetain(h);
    tuzValueRelease(again);
    EXPECT_EQ(r.drops, 0);
    tuzValueRelease(h);
    EXPECT_EQ(r.drops, 1);
    EXPECT_FALSE(r.freezeFree) << "an ordinary Drop runs inside the mutation scope";

    Resource taken;
    slot = &taken;
    h = tuzValueHandleTake(&slot, &kResourceOps, nullptr);
    ASSERT_TRUE(tuzValueTakeHandle(h, &got));
    EXPECT_EQ(got, &taken);
    tuzValueRelease(h);
    EXPECT_EQ(taken.drops, 0) << "a taken handle is not dropped";

    Resource phased;
    slot = &phased;
    h = tuzValueHandleTake(&slot, &kResourceOps, nullptr);
    ASSERT_TRUE(tuzValueHandleOwnershipBindPhased(h, [](const xvalue *, tuzownershipvisitor, ptr) { return true; }));
    EXPECT_FALSE(tuzValueHandleOwnershipBind(h, [](const xvalue *, tuzownershipvisitor, ptr) { return true; }));
    EXPECT_EQ(takeKind(), XERR_STATE);
    tuzValueRelease(h);
    EXPECT_EQ(phased.drops, 1);
    EXPECT_TRUE(phased.freezeFree) << "a phased Drop runs outside the mutation scope";
}

TEST_F(Shells, HandlePoliciesAreChecked)
{
    ptr slot = nullptr;
    const xvaluehandleops noDrop = {nullptr, nullptr, nullptr, nullptr};
    const xvaluehandleops halfKeyed = {nullptr, dropResource, [](ptr, ptr) -> uint64 { return 1; }, nullptr};
    EXPECT_EQ(tuzValueHandleTake(&slot, &noDrop, nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueHandleTake(&slot, &halfKeyed, nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueHandleTake(nullptr, &kResourceOps, nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    slot = &slot;  // the slot overlaps the handle's first byte
    EXPECT_EQ(tuzValueHandleTake(&slot, &kResourceOps, nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    slot = nullptr;
    Val empty(tuzValueHandleTake(&slot, &kResourceOps, nullptr));
    ASSERT_NE(empty.get(), nullptr) << "a HANDLE without payload is allowed";
    Val shared(tuzValueRetain(empty));
    EXPECT_FALSE(tuzValueHandleOwnershipBind(empty, [](const xvalue *, tuzownershipvisitor, ptr) { return true; }));
    EXPECT_EQ(takeKind(), XERR_STATE) << "binding a trace needs a unique shell";
    Val i(Int(1));
    EXPECT_FALSE(tuzValueTakeHandle(i, &slot));
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

TEST_F(Shells, WeakReferencesKeepMemoryNotContents)
{
    xvalue *target = Obj({{"k", Int(1)}});
    Val weak(tuzValueWeakRef(target));
    ASSERT_NE(weak.get(), nullptr);
    EXPECT_TRUE(tuzValueIsWeakRef(weak));
    EXPECT_FALSE(tuzValueIsWeakRef(target));
    EXPECT_FALSE(tuzValueWeakRefExpired(weak));
    {
        Val strong(tuzValueWeakRefLock(weak));
        EXPECT_EQ(strong.get(), target);
    }
    tuzValueRelease(target);
    EXPECT_TRUE(tuzValueWeakRefExpired(weak));
    EXPECT_EQ(tuzValueWeakRefLock(weak), tuzValueNull());
    EXPECT_EQ(takeKind(), XERR_NONE);

    Val i(Int(3));
    EXPECT_TRUE(tuzValueWeakRefExpired(i));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_EQ(tuzValueWeakRefLock(i), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_TRUE(tuzValueWeakRefExpired(nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueWeakRef(nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    // A taken payload counts as expired.
    xvalue *t2 = Int(9);
    Val w2(tuzValueWeakRef(t2));
    ptr h = nullptr;
    ASSERT_TRUE(tuzValueTakeHandle(w2, &h));
    EXPECT_TRUE(tuzValueWeakRefExpired(w2));
    tuzValueRelease(t2);
    // The taken weak reference still holds the target's memory: give it back.
    const xvaluehandleops *ops = nullptr;
    ptr none = nullptr;
    ASSERT_TRUE(tuzValueGetHandle(w2, &none, &ops, nullptr));
    ops->Drop(h, nullptr);
}

TEST_F(Shells, ClonesOfScalarsAreRetainsAndOfContainersShareTheBacking)
{
    Val i(Int(5));
    Val same(tuzValueClone(i));
    EXPECT_EQ(same.get(), i.get());

    Val a(Arr({Int(1), Int(2)}));
    ASSERT_TRUE(tuzValueTypeIdBind(a, 77));
    Val c(tuzValueClone(a));
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(tuzValueTypeId(c), 77u);
    EXPECT_EQ(tuzValueArrayGet(c, 0), tuzValueArrayGet(a, 0));
    EXPECT_EQ(tuzValueClone(nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueRetain(nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

// A handle whose Equal tries to use the shells it was called for: they are
// busy, so every read, retain or release of them fails with STATE.
struct BusyProbe {
    xvalue *self = nullptr;
    xerrkind retain = XERR_NONE, release = XERR_NONE, read = XERR_NONE;
};

bool probeEqual(ptr, ptr, ptr user)
{
    auto *p = static_cast<BusyProbe *>(user);
    EXPECT_EQ(tuzValueRetain(p->self), nullptr);
    p->retain = takeKind();
    tuzValueRelease(p->self);
    p->release = takeKind();
    EXPECT_EQ(tuzValueType(p->self), XVALUE_INVALID);
    p->read = takeKind();
    return true;
}

TEST_F(Shells, BusyShellsRefuseRetainReleaseAndReads)
{
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) {}, [](ptr, ptr) -> uint64 { return 0; }, probeEqual};
    BusyProbe probe;
    ptr a = &probe, b = &probe;
    Val left(tuzValueHandleTake(&a, &ops, &probe)), right(tuzValueHandleTake(&b, &ops, &probe));
    probe.self = left;
    EXPECT_TRUE(tuzValueScalarEqual(left, right));
    EXPECT_EQ(probe.retain, XERR_STATE);
    EXPECT_EQ(probe.release, XERR_STATE);
    EXPECT_EQ(probe.read, XERR_STATE);
    EXPECT_EQ(takeKind(), XERR_NONE) << "the callback's own errors do not leak out";
}

TEST_F(Shells, TypeIdsBindOnceAndRebindOnlyWhenUnique)
{
    Val v(Int(1));
    EXPECT_TRUE(tuzValueTypeIdBind(v, 7));
    EXPECT_TRUE(tuzValueTypeIdBind(v, 7));
    EXPECT_FALSE(tuzValueTypeIdBind(v, 8));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueTypeIdBind(v, 0));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    {
        Val other(tuzValueRetain(v));
        EXPECT_FALSE(tuzValueTypeIdRebind(v, 8));
        EXPECT_EQ(takeKind(), XERR_STATE);
    }
    EXPECT_TRUE(tuzValueTypeIdRebind(v, 8));
    EXPECT_EQ(tuzValueTypeId(v), 8u);

    // Scalar domains: one transaction, then only the identical pair.
    Val s(Str("x"));
    EXPECT_TRUE(tuzValueScalarDomainBindV1(s, 5, 3));
    EXPECT_EQ(tuzValueScalarDomainV1(s), 3u);
    EXPECT_EQ(tuzValueTypeId(s), 5u);
    Val shared(tuzValueRetain(s));
    EXPECT_TRUE(tuzValueScalarDomainBindV1(s, 5, 3)) << "idempotent even when shared";
    EXPECT_FALSE(tuzValueScalarDomainBindV1(s, 5, 4));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueTypeIdRebind(s, 6)) << "a domain pins the TypeId";
    EXPECT_EQ(takeKind(), XERR_STATE);
    Val arr(tuzValueArray());
    EXPECT_FALSE(tuzValueScalarDomainBindV1(arr, 5, 3));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueScalarDomainBindV1(v, 5, 0));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

uint64 identityHash(const xvalue *v, ptr) { return tuzValueCount(v); }
bool identityEqual(const xvalue *l, const xvalue *r, ptr) { return tuzValueCount(l) == tuzValueCount(r); }

TEST_F(Shells, IdentityPoliciesNeedATypeIdAndBindOnce)
{
    Val a(tuzValueArray()), i(Int(1));
    EXPECT_FALSE(tuzValueIdentityBind(a, identityHash, identityEqual, nullptr));
    EXPECT_EQ(takeKind(), XERR_STATE) << "no TypeId yet";
    EXPECT_FALSE(tuzValueIdentityBind(i, identityHash, identityEqual, nullptr));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueIdentityBind(a, nullptr, identityEqual, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    ASSERT_TRUE(tuzValueTypeIdBind(a, 3));
    EXPECT_TRUE(tuzValueIdentityBind(a, identityHash, identityEqual, nullptr));
    EXPECT_TRUE(tuzValueIdentityBind(a, identityHash, identityEqual, nullptr));
    EXPECT_FALSE(tuzValueIdentityBind(a, identityHash, identityEqual, &a));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueTypeIdRebind(a, 4));
    EXPECT_EQ(takeKind(), XERR_STATE);
    Val c(tuzValueClone(a));
    uint64 h1 = 0, h2 = 0;
    EXPECT_TRUE(tuzValueHash(a, &h1));
    EXPECT_TRUE(tuzValueHash(c, &h2)) << "clones carry the identity policy";
    EXPECT_EQ(h1, h2);
}

/* ---- ownership forms ---- */

TEST_F(Shells, NewFormsConsumeTheirItemAndKeepTheFirstError)
{
    Val a(tuzValueArray());
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    EXPECT_FALSE(tuzValueArrayAppendNew(a, nullptr));
    EXPECT_EQ(takeKind(), XERR_EXISTS) << "a NULL item raises nothing new";

    // A failing New releases its item; the item's Drop raises, but the
    // failure's own error stays current.
    static int drops = 0;
    static const xvaluehandleops raising = {nullptr,
                                           [](ptr, ptr) {
                                               drops++;
                                               tuzSetErrorInfo(XERR_INTERNAL, "test", 2, "drop failed");
                                           },
                                           nullptr, nullptr};
    int token = 0;
    ptr slot = &token;
    Val scalar(Int(1));
    EXPECT_FALSE(tuzValueArrayAppendNew(scalar, tuzValueHandleTake(&slot, &raising, nullptr)));
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

TEST_F(Shells, TakeFormsMoveOnlyOnSuccess)
{
    Val a(tuzValueArray());
    Val item(Int(4));
    EXPECT_FALSE(tuzValueArrayAppendTake(a, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    xvalue *none = nullptr;
    EXPECT_FALSE(tuzValueArrayAppendTake(a, &none));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    // A slot inside the receiver's shell.
    EXPECT_FALSE(tuzValueArrayAppendTake(a, reinterpret_cast<xvalue **>(a.get())));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    Val scalar(Int(0));
    EXPECT_FALSE(tuzValueArrayAppendTake(scalar, item.slot()));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_NE(item.get(), nullptr) << "the caller still owns the item";
    xvalue *moved = item.get();
    EXPECT_TRUE(tuzValueArrayAppendTake(a, item.slot()));
    EXPECT_EQ(item.get(), nullptr);
    EXPECT_EQ(tuzValueArrayGet(a, 0), moved);
    // The same pointer stored again through Take stays balanced.
    xvalue *again = tuzValueRetain(moved);
    EXPECT_TRUE(tuzValueArraySetTake(a, 0, &again));
    EXPECT_EQ(again, nullptr);
}

TEST_F(Shells, OwnershipCountsMatchTheGraph)
{
    Val shared(Str("s"));
    Val root(Arr({tuzValueRetain(shared), Obj({{"a", tuzValueRetain(shared)}, {"b", Int(2)}})}));
    Val clone(tuzValueClone(root));
    tuzownershipref anchors[] = {tuzValueOwnership(root), tuzValueOwnership(clone), tuzValueOwnership(shared)};
    tuzownershipresult result{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 3, nullptr, 0, &result)) << currentKind();
    // Shells: root, clone, shared, object, int; backings: the shared array
    // backing and the object's.
    EXPECT_EQ(result.NodeCount, 7u);
    EXPECT_EQ(result.ExternalRootCount, 3u);
    EXPECT_EQ(tuzValueOwnership(nullptr).Ops, tuzValueOwnership(root).Ops);
}

}  // namespace
