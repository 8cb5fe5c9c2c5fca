// ctest-label: concurrency
// Values under the ownership contract: Count and Trace of every node kind
// checked against the inspector, which nodes earn which adapter, claims and
// weak references, pins and copy on write, certification, guarded reads and
// discovery, a small collector that reclaims a cycle of two certified
// objects through their lifetime contexts, broken collector contracts, and
// field transactions (private, shared, cyclic, finalizer-bound, and a
// commit that answers BUSY while another thread is inside a mutation).
#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "tuz/values/value_test_util.h"

namespace {

using Ownership = ValueTest;

// Zero stands for a refused Count, and since the expected counts in these tests are nonzero, a
// refusal fails the comparison instead of passing unnoticed.
size_t countOf(tuzownershipref r)
{
    size_t n = 0;
    return r.Ops->Count(r.Data, &n) ? n : 0;
}

// The references a node's Trace reports, in order.
std::vector<tuzownershipref> traced(tuzownershipref r, bool *ok = nullptr)
{
    std::vector<tuzownershipref> out;
    // The visitor answers true each time, so Trace is not stopped early. A Trace that fails may
    // still have reported edges before, so the list means little without the result: a caller that
    // passes ok judges it itself, otherwise a failure fails the test.
    const bool done = r.Ops->Trace(
        r.Data,
        [](tuzownershipref ref, ptr context) {
            static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
            return true;
        },
        &out);
    if (ok)
        *ok = done;
    else
        EXPECT_TRUE(done);
    return out;
}

// Relies on an array or object shell tracing its backing as the first edge; at(0) throws if there
// is none. The result is a bare address without a reference, good for comparing while the value
// lives.
const void *backingOf(const xvalue *v) { return traced(tuzValueOwnership(v)).at(0).Data; }

// Success without a visit declares that the context owns no values. That differs from answering
// false, which would mean the edges could not be reported.
bool traceNothing(const void *, tuzownershipvisitor, ptr) { return true; }
bool admitAll(tuzownershipref, ptr) { return true; }

// One frozen stretch of the test thread.
class Freeze {
public:
    // The attempt can fail, so users check ok() before relying on the frozen state. The destructor
    // ends the scope just when it began, and the tests use inner braces to end the freeze before
    // steps that must run outside it.
    Freeze() { ok_ = tuzOwnershipFreezeTryBegin(&scope_); }
    ~Freeze()
    {
        if (ok_) {
            EXPECT_TRUE(tuzOwnershipScopeEnd(&scope_));
        }
    }
    bool ok() const { return ok_; }

private:
    tuzownershipscope scope_ = {};
    bool ok_;
};

/* ---- nodes ---- */

TEST_F(Ownership, TracesReportEachOwnedSlot)
{
    Val shared(Str("s"));
    // The array takes over both retained references. With the one in the Val, shared ends at 1 + 2
    // = 3, which is the count expected below.
    Val array(Arr({tuzValueRetain(shared), Int(1), tuzValueRetain(shared)}));
    const std::vector<tuzownershipref> shell = traced(tuzValueOwnership(array));
    ASSERT_EQ(shell.size(), 1u) << "an array shell traces exactly its backing";
    const std::vector<tuzownershipref> slots = traced(shell[0]);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].Data, shared.get());
    EXPECT_EQ(slots[2].Data, shared.get()) << "a shared element once per slot";
    EXPECT_EQ(countOf(shell[0]), 1u);
    EXPECT_EQ(countOf(tuzValueOwnership(shared)), 3u);

    // A handle kind with a drop callback but no ownership trace bound to the value. The handle can
    // be counted, but Trace has to fail, because an empty success would hide edges the payload may
    // have.
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) {}, nullptr, nullptr};
    static int resource;
    ptr payload = &resource;
    Val opaque(tuzValueHandleTake(&payload, &ops, nullptr));
    bool ok = true;
    EXPECT_TRUE(traced(tuzValueOwnership(opaque), &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(takeKind(), XERR_UNSUPPORTED) << "a handle nobody can trace";
    // The counterpart of the opaque handle: again no edge is reported, but here Trace succeeds,
    // because a weak reference owns nothing that an inspection would have to know.
    Val weak(tuzValueWeakRef(array));
    EXPECT_TRUE(traced(tuzValueOwnership(weak)).empty()) << "weak edges are not strong";
    EXPECT_EQ(takeKind(), XERR_NONE);
}

TEST_F(Ownership, IterationsAndRecordsAreNodes)
{
    auto finalize = [](xvalue *, ptr) {};
    Val object(Obj({{"a", Int(1)}}));
    ASSERT_TRUE(tuzValueObjectFinalizerBind(object, finalize, nullptr));
    // A zero-initialized iterator that was not begun is already a valid node: one reference, its
    // holder's, and no edges.
    xvalueiter idle{};
    EXPECT_EQ(countOf(tuzValueIterOwnership(&idle)), 1u);
    EXPECT_TRUE(traced(tuzValueIterOwnership(&idle)).empty());

    // Because a finalizer is bound, the iteration keeps the object itself alive next to the
    // backing it walks. Otherwise the finalizer could run while the iteration is still in
    // progress.
    xvalueiter it{};
    ASSERT_TRUE(tuzValueIterBegin(object, &it));
    const std::vector<tuzownershipref> edges = traced(tuzValueIterOwnership(&it));
    ASSERT_EQ(edges.size(), 2u) << "the snapshot and the finalizer's owner";
    EXPECT_EQ(edges[0].Data, backingOf(object));
    EXPECT_EQ(edges[1].Data, object.get());

    xvaluecursor *cursor = tuzValueCursorCreate(object);
    ASSERT_NE(tuzValueCursorRetain(cursor), nullptr);
    EXPECT_EQ(countOf(tuzValueCursorOwnership(cursor)), 2u);

    // The inspector agrees: the object's shell and backing are held by the
    // iterator and the cursor, which are the anchors; the caller's own
    // reference is the only external root among them.
    tuzownershipref anchors[] = {tuzValueIterOwnership(&it), tuzValueCursorOwnership(cursor)};
    // A root is external when its count exceeds the edges found inside the graph. The iterator has
    // 1 against 0, the cursor 2 against 0, and the object shell has the Val's reference on top of
    // its edges. The backing and the field are fully explained by edges, so 3 of the 5 nodes are
    // external roots.
    tuzownershipresult result{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 2, nullptr, 0, &result)) << currentKind();
    EXPECT_EQ(result.NodeCount, 5u);          // iterator, cursor, backing, object shell, its field
    EXPECT_EQ(result.ExternalRootCount, 3u);  // the iterator, the cursor (held twice), the object

    tuzValueIterEnd(&it);
    // Two releases pair with the create and the retain above.
    tuzValueCursorRelease(cursor);
    tuzValueCursorRelease(cursor);
    // Null input gives an empty reference with neither Ops nor Data, so callers must test for it
    // before they call through Ops.
    EXPECT_EQ(tuzValueIterOwnership(nullptr).Ops, nullptr);
    EXPECT_EQ(tuzValueCursorOwnership(nullptr).Data, nullptr);
    EXPECT_EQ(tuzValueObjectFieldsOwnershipV1(nullptr).Ops, nullptr);

    xvalueobjectfieldsv1 *record = tuzValueObjectFieldsPrepareV1(object);
    ASSERT_NE(record, nullptr) << "a finalizer-bound object can prepare fields";
    EXPECT_EQ(countOf(tuzValueObjectFieldsOwnershipV1(record)), 1u);
    const std::vector<tuzownershipref> slots = traced(tuzValueObjectFieldsOwnershipV1(record));
    // The record owns three values: the receiver, a second shell sharing the receiver's backing,
    // and a shell with a backing of its own. Keeping the shared backing lets a commit notice that
    // the receiver has moved to another one, and staged sets go to the private store.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].Data, object.get());
    EXPECT_EQ(backingOf(static_cast<const xvalue *>(slots[1].Data)), backingOf(object)) << "the observation";
    EXPECT_NE(backingOf(static_cast<const xvalue *>(slots[2].Data)), backingOf(object)) << "the private store";
    tuzValueObjectFieldsFreeV1(record);
}

/* ---- adapters ---- */

xvalueobjectownershipv1 policy();

TEST_F(Ownership, LookupsRefuseSilently)
{
    auto hash = [](const xvalue *, ptr) -> uint64 { return 1; };
    auto equal = [](const xvalue *, const xvalue *, ptr) { return true; };
    auto handleTrace = [](const xvalue *, tuzownershipvisitor, ptr) { return true; };
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) {}, nullptr, nullptr};
    Val number(Int(5));
    Val typed(Arr({}));
    ASSERT_TRUE(tuzValueTypeIdBind(typed, 3));
    Val identity(Arr({}));
    ASSERT_TRUE(tuzValueTypeIdBind(identity, 3));
    ASSERT_TRUE(tuzValueIdentityBind(identity, hash, equal, nullptr));
    Val weak(tuzValueWeakRef(number));
    static int resource;
    ptr payload = &resource;
    Val handle(tuzValueHandleTake(&payload, &ops, nullptr));
    ASSERT_TRUE(tuzValueHandleOwnershipBind(handle, handleTrace));
    Val living(Obj({}));
    ASSERT_TRUE(tuzValueObjectLifetimeBindOwned(living, nullptr, nullptr, [](ptr) {}));
    xerror *error = tuzErrorCreate(XERR_IO, "test", 1, "foreign");

    // Adapters belong to a kind of node: value shells without special duties share one, and
    // backings have another. Finalize and Finish are null where a node has no such step, so a
    // collector must test them before calling.
    const tuzownershipadapterv1 *plain = tuzValueOwnershipAdapterV1(tuzValueOwnership(number));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->size, sizeof(tuzownershipadapterv1));
    EXPECT_EQ(plain->Finalize, nullptr);
    EXPECT_EQ(plain->Finish, nullptr);
    const tuzownershipadapterv1 *backing = tuzValueOwnershipAdapterV1(traced(tuzValueOwnership(typed))[0]);
    ASSERT_NE(backing, nullptr);
    EXPECT_NE(backing, plain);
    // Handles and cursors earn an adapter through their own lookups. For a handle the caller must
    // name the same ops and trace that the value carries, which shows that it knows how the
    // payload is owned.
    const tuzownershipadapterv1 *bridge =
        tuzValueHandleOwnershipAdapterV1(tuzValueOwnership(handle), &ops, handleTrace);
    ASSERT_NE(bridge, nullptr);
    EXPECT_NE(bridge->Finish, nullptr);
    xvaluecursor *cursor = tuzValueCursorCreate(typed);
    const tuzownershipadapterv1 *cursorAdapter = tuzValueCursorOwnershipAdapterV1(tuzValueCursorOwnership(cursor));
    ASSERT_NE(cursorAdapter, nullptr);
    EXPECT_NE(cursorAdapter->Finish, nullptr);

    EXPECT_EQ(tuzValueOwnershipAdapterV1(tuzValueOwnership(typed)), plain) << "a TypeId alone is fine";
    EXPECT_EQ(tuzValueOwnershipAdapterV1(tuzValueOwnership(weak)), plain);
    EXPECT_EQ(tuzValueOwnershipAdapterV1(tuzValueOwnership(tuzValueNull())), plain);
    // policy() just stores callbacks, so it can be built here although gJournal points to no live
    // Journal outside a Certified test. The lookups must not run those callbacks.
    const xvalueobjectownershipv1 p = policy();
    // Nodes the general lookup turns down: those with caller callbacks or a lifetime context
    // attached, an error, null references, and the handle and the cursor, which the special
    // lookups above accept.
    const tuzownershipref refused[] = {
        tuzValueOwnership(identity),
        tuzValueOwnership(handle),
        traced(tuzValueOwnership(living))[0],
        tuzErrorOwnership(error),
        tuzValueOwnership(nullptr),
        tuzValueCursorOwnership(cursor),
        tuzValueIterOwnership(nullptr),
    };
    for (const tuzownershipref &r : refused)
        EXPECT_EQ(tuzValueOwnershipAdapterV1(r), nullptr);
    EXPECT_EQ(tuzValueHandleOwnershipAdapterV1(tuzValueOwnership(handle), &ops, nullptr), nullptr);
    EXPECT_EQ(tuzValueHandleOwnershipAdapterV1(tuzValueOwnership(number), &ops, handleTrace), nullptr);
    EXPECT_EQ(tuzValueCursorOwnershipAdapterV1(tuzValueOwnership(number)), nullptr);
    // The policy does not help an object that was not certified: neither its shell nor its backing
    // gets an adapter, even though a lifetime context is bound.
    EXPECT_EQ(tuzValueObjectOwnershipAdapterV1(tuzValueOwnership(living), &p), nullptr);
    EXPECT_EQ(tuzValueObjectOwnershipAdapterV1(traced(tuzValueOwnership(living))[0], &p), nullptr);
    // Collector::plan depends on this. It tries the policy's lookup first and falls back to the
    // general one on null, so a refusal that raised an error would leave one behind after a
    // successful collection.
    EXPECT_EQ(takeKind(), XERR_NONE) << "lookups raise nothing";
    tuzValueCursorRelease(cursor);
    tuzErrorFree(error);
}

TEST_F(Ownership, ClaimedTargetsOfWeakReferencesAreQuarantined)
{
    // The address of a local serves as the claim token: what matters is that it is not null and
    // differs between claimants. The same token must be given to Restore.
    int token = 0, other = 0;
    Val target(Arr({Int(1)}));
    Val weak(tuzValueWeakRef(target));
    const tuzownershipref ref = tuzValueOwnership(target);
    const tuzownershipadapterv1 *a = tuzValueOwnershipAdapterV1(ref);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->Claim(ref.Data, nullptr));
    ASSERT_TRUE(a->Claim(ref.Data, &token));
    EXPECT_FALSE(a->Claim(ref.Data, &other));
    // A claim makes the target unobtainable without declaring it dead: the lock yields the null
    // value, yet the reference is not expired. That keeps the claim reversible, and after Restore
    // the lock succeeds again.
    EXPECT_EQ(tuzValueWeakRefLock(weak), tuzValueNull());
    EXPECT_FALSE(tuzValueWeakRefExpired(weak));
    a->Restore(ref.Data, &other);
    EXPECT_EQ(takeKind(), XERR_STATE) << "Restore with another token";
    EXPECT_EQ(tuzValueWeakRefLock(weak), tuzValueNull()) << "the claim held";
    a->Restore(ref.Data, &token);
    Val locked(tuzValueWeakRefLock(weak));
    EXPECT_EQ(locked.get(), target.get());
    EXPECT_EQ(takeKind(), XERR_NONE);
}

TEST_F(Ownership, PinsDoNotCountAsSharing)
{
    Val array(Arr({Int(1)}));
    const tuzownershipref b = traced(tuzValueOwnership(array))[0];
    const tuzownershipadapterv1 *a = tuzValueOwnershipAdapterV1(b);
    // Hold raises the count from 1 to 2, which would normally force a copy on write. The append
    // still works in place, so the array and the holder of the pin go on seeing the same backing.
    ASSERT_TRUE(a->Hold(b.Data));
    EXPECT_EQ(countOf(b), 2u);
    ASSERT_TRUE(tuzValueArrayAppendNew(array, Int(2)));
    EXPECT_EQ(backingOf(array), b.Data) << "the pinned backing is changed in place";
    a->Drop(b.Data);
    EXPECT_EQ(countOf(b), 1u);
    // The unmatched Drop is refused with the count still at 1. If it were carried out, it would
    // take away the array's own reference and leave the array with a dead backing.
    a->Drop(b.Data);
    EXPECT_EQ(takeKind(), XERR_STATE) << "a Drop without Hold";
    EXPECT_EQ(countOf(b), 1u);
    EXPECT_EQ(dump(array), "[1,2]");
}

/* ---- certified objects ---- */

struct Journal {
    // finalized counts runs of the plain finalizer and checked those of FinalizeChecked, which the
    // collector's path uses. The two release counters show when the finalizer's context and the
    // lifetime context were let go.
    int finalized = 0, checked = 0, finalizerReleased = 0, lifetimeReleased = 0;
};
// The policy's callbacks capture nothing and get no journal passed, so they find it here. SetUp
// points it at the fixture's member before a test makes objects.
Journal *gJournal = nullptr;

// A lifetime context that holds another value strongly.
struct Context {
    // Owned by the context: whoever sets it hands over a retained reference, and releaseContext
    // gives it back.
    xvalue *other = nullptr;
};

// Has to report the very reference that releaseContext will release, or the inspector would see an
// unexplained count and take the peer for externally held. The visitor's answer is passed on so
// that a stop reaches the caller. Unlike releaseContext, this needs a context that is not null.
bool traceContext(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const xvalue *other = static_cast<const Context *>(data)->other;
    return !other || visitor(tuzValueOwnership(other), context);
}

void releaseContext(ptr data)
{
    gJournal->lifetimeReleased++;
    // Null is allowed, because the certification test binds lifetime nodes without a context. The
    // call is still counted then.
    auto *c = static_cast<Context *>(data);
    if (c)
        tuzValueRelease(c->other);
    delete c;
}

xvalueobjectownershipv1 policy()
{
    xvalueobjectownershipv1 p{};
    p.size = sizeof p;
    p.Finalize = [](xvalue *, ptr) { gJournal->finalized++; };
    p.FinalizerTrace = traceNothing;
    p.FinalizerRelease = [](ptr) { gJournal->finalizerReleased++; };
    p.LifetimeTrace = traceContext;
    p.LifetimeRelease = releaseContext;
    // Runs on an object that is being collected. The refused retain leaves an error, which is
    // taken at once so that it does not show up in the caller. The set then shows that the fields
    // can still be changed during the claim.
    p.FinalizeChecked = [](xvalue *object, ptr) {
        gJournal->checked++;
        // The lent shell reads and changes, but cannot be retained.
        EXPECT_EQ(tuzValueRetain(object), nullptr);
        takeKind();
        return tuzValueObjectSetNew(object, sv("finalized"), tuzValueBool(true));
    };
    return p;
}

class Certified : public Ownership {
protected:
    void SetUp() override
    {
        Ownership::SetUp();
        gJournal = &journal;
    }

    // A certified, committed object with a lifetime context.
    xvalue *make(Context **context = nullptr, bool finalizer = true)
    {
        // The caller owns the returned reference. The context belongs to the object once it is
        // bound, so the pointer handed out through context is valid as long as the lifetime node
        // lives.
        xvalue *o = Obj({{"n", Int(1)}});
        auto *c = new Context;
        EXPECT_TRUE(tuzValueObjectLifetimeBindOwned(o, c, p.LifetimeTrace, p.LifetimeRelease));
        // Preparing an owned finalizer also leaves the construction pending, so the explicit
        // prepare is needed just in the other branch.
        if (finalizer) {
            EXPECT_TRUE(
                tuzValueObjectFinalizerPrepareOwned(o, p.Finalize, nullptr, p.FinalizerTrace, p.FinalizerRelease));
        } else {
            EXPECT_TRUE(tuzValueObjectConstructionPrepare(o));
        }
        // Certification has to fall between prepare and commit, and the lifetime node must be
        // bound by then. The callbacks given above must be those of p, since the bind compares
        // them.
        EXPECT_TRUE(tuzValueObjectOwnershipBindV1(o, &p));
        EXPECT_TRUE(tuzValueObjectConstructionCommit(o));
        if (context)
            *context = c;
        return o;
    }

    // Returns the backings' addresses in list order, without references. Discovery runs under a
    // freeze, which ends on return, so a test that changes objects afterwards has to call this
    // again.
    std::vector<const void *> discovered()
    {
        std::vector<const void *> out;
        Freeze f;
        EXPECT_TRUE(f.ok());
        EXPECT_TRUE(tuzValueObjectOwnershipDiscoverV1(
            &p,
            [](tuzownershipref ref, ptr, ptr context) {
                static_cast<std::vector<const void *> *>(context)->push_back(ref.Data);
                return true;
            },
            &out));
        return out;
    }

    Journal journal;
    xvalueobjectownershipv1 p = policy();
};

TEST_F(Certified, CertificationNeedsAPreparedObjectMatchingThePolicy)
{
    auto lifetimeBound = [&](bool prepare) {
        xvalue *o = tuzValueObject();
        EXPECT_TRUE(tuzValueObjectLifetimeBindOwned(o, nullptr, p.LifetimeTrace, p.LifetimeRelease));
        if (prepare) {
            EXPECT_TRUE(tuzValueObjectConstructionPrepare(o));
        }
        return o;
    };
    // Each refused row breaks one condition and the last row meets them all. The objects are made
    // while the table is filled; the Val in the loop takes each one over and releases it.
    struct Case {
        const char *name;
        xvalue *object;
        xerrkind kind;
    } cases[] = {
        {"no construction pending", lifetimeBound(false), XERR_STATE},
        {"no lifetime node", [] {
             xvalue *o = tuzValueObject();
             tuzValueObjectConstructionPrepare(o);
             return o;
         }(), XERR_STATE},
        {"lifetime release of another policy", [&] {
             xvalue *o = tuzValueObject();
             tuzValueObjectLifetimeBindOwned(o, nullptr, p.LifetimeTrace, [](ptr) {});
             tuzValueObjectConstructionPrepare(o);
             return o;
         }(), XERR_STATE},
        {"finalizer of another policy", [&] {
             xvalue *o = lifetimeBound(false);
             tuzValueObjectFinalizerPrepareOwned(o, [](xvalue *, ptr) {}, nullptr, p.FinalizerTrace,
                                                 p.FinalizerRelease);
             return o;
         }(), XERR_STATE},
        {"not an object", Arr({}), XERR_TYPE},
        {"prepared, no finalizer", lifetimeBound(true), XERR_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Val o(c.object);
        EXPECT_EQ(tuzValueObjectOwnershipBindV1(o, &p), c.kind == XERR_NONE);
        EXPECT_EQ(takeKind(), c.kind);
        if (c.kind == XERR_NONE) {
            // The construction is still pending here, so it is the earlier certification that
            // makes this second bind fail.
            EXPECT_FALSE(tuzValueObjectOwnershipBindV1(o, &p)) << "certified once";
            EXPECT_EQ(takeKind(), XERR_STATE);
        }
    }
    xvalueobjectownershipv1 incomplete = p;
    incomplete.FinalizeChecked = nullptr;
    Val o(lifetimeBound(true));
    EXPECT_FALSE(tuzValueObjectOwnershipBindV1(o, &incomplete));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST_F(Certified, CopiesJoinTheDiscoveryListAndLeaveItWhenDestroyed)
{
    Context *context = nullptr;
    xvalue *o = make(&context);
    const void *original = backingOf(o);
    EXPECT_EQ(discovered(), std::vector<const void *>{original});
    xvalue *deep = tuzValueDeepClone(o);
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(discovered(), (std::vector<const void *>{backingOf(deep), original})) << "newest first";
    // Copy on write of an object without a finalizer duty.
    Val plain(make(nullptr, false));
    // The clone shares plain's backing until the set below gives it one of its own, and that copy
    // stays certified. The list then holds four backings: o, deep, plain and clone.
    Val clone(tuzValueClone(plain));
    ASSERT_TRUE(tuzValueObjectSetNew(clone, sv("changed"), Int(1)));
    EXPECT_EQ(discovered().size(), 4u);
    EXPECT_EQ(discovered().front(), backingOf(clone));

    // Changing one callback is enough to make another policy, so discovery with it succeeds but
    // visits nothing.
    const xvalueobjectownershipv1 other = [] {
        xvalueobjectownershipv1 q = policy();
        q.FinalizeChecked = [](xvalue *, ptr) { return true; };
        return q;
    }();
    {
        Freeze f;
        ASSERT_TRUE(f.ok());
        int visits = 0;
        EXPECT_TRUE(tuzValueObjectOwnershipDiscoverV1(
            &other, [](tuzownershipref, ptr, ptr v) { return ++*static_cast<int *>(v), true; }, &visits));
        EXPECT_EQ(visits, 0) << "another policy";
        // A visitor that stops makes discovery answer false without an error, whereas a missing
        // visitor is an argument error. Callers need takeKind to tell the two apart.
        EXPECT_FALSE(tuzValueObjectOwnershipDiscoverV1(&p, [](tuzownershipref, ptr, ptr) { return false; }, nullptr));
        EXPECT_EQ(takeKind(), XERR_NONE);
        EXPECT_FALSE(tuzValueObjectOwnershipDiscoverV1(&p, nullptr, nullptr));
        EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    }
    // The finalizer duty stays with the original and is spent here. The lifetime node is shared
    // with the deep copy, so its context is released when that copy goes too.
    tuzValueRelease(o);
    EXPECT_EQ(discovered().size(), 3u);
    EXPECT_EQ(journal.finalized, 1);
    EXPECT_EQ(journal.lifetimeReleased, 0) << "the copy keeps the lifetime node";
    tuzValueRelease(deep);
    EXPECT_EQ(discovered().size(), 2u);
    EXPECT_EQ(journal.finalized, 1) << "copies never carry the finalizer";
    EXPECT_EQ(journal.finalizerReleased, 1);
    EXPECT_EQ(journal.lifetimeReleased, 1);
    (void)context;
    // plain and its clone likewise share a lifetime node, so both must go before the list is
    // empty.
    plain = Val();
    clone = Val();
    EXPECT_TRUE(discovered().empty());
}

TEST_F(Certified, IdentityAndGuardedReads)
{
    auto hash = [](const xvalue *, ptr) -> uint64 { return 1; };
    auto equal = [](const xvalue *, const xvalue *, ptr) { return true; };
    Val left(make()), right(make());
    ASSERT_TRUE(tuzValueTypeIdBind(left, 12));
    EXPECT_FALSE(tuzValueObjectIdentityBindV1(right, hash, equal, &p)) << "TypeId required";
    EXPECT_EQ(takeKind(), XERR_STATE);
    // Binding is repeatable with the same hash and equal, but a different pair is refused:
    // changing equality on an object already in use would break lookups that rely on it.
    ASSERT_TRUE(tuzValueObjectIdentityBindV1(left, hash, equal, &p));
    EXPECT_TRUE(tuzValueObjectIdentityBindV1(left, hash, equal, &p)) << "the same pair again";
    EXPECT_FALSE(tuzValueObjectIdentityBindV1(left, hash, [](const xvalue *, const xvalue *, ptr) { return false; }, &p));
    EXPECT_EQ(takeKind(), XERR_STATE);

    struct Visit {
        const xvalue *left;
        xerrkind retain = XERR_NONE;
        std::string seen;
        bool answer = true;
    } visit{left, XERR_NONE, "", true};
    auto visitor = [](const xvalueobjectreadv1 *l, const xvalueobjectreadv1 *r, ptr context) {
        auto *v = static_cast<Visit *>(context);
        // Tries to keep the receiver beyond the visit. The error is taken here and stored, so the
        // test can check it once the read has returned.
        EXPECT_EQ(tuzValueRetain(const_cast<xvalue *>(v->left)), nullptr);
        v->retain = takeKind();
        v->seen = dump(tuzValueObjectReadGetV1(l, sv("n"))) + "/" + std::to_string(tuzValueObjectReadTypeIdV1(l)) +
                  "/" + (r ? "two" : "one") + (tuzValueObjectReadLifetimeV1(l) ? "/context" : "");
        EXPECT_EQ(tuzValueObjectReadGetV1(l, sv("missing")), nullptr);
        return v->answer;
    };
    // The visitor clears the current error through takeKind, yet this one is back afterwards, so
    // the read sets it aside while the visitor runs and restores it on success.
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    EXPECT_TRUE(tuzValueObjectReadV1(left, right, &p, visitor, &visit));
    EXPECT_EQ(takeKind(), XERR_EXISTS) << "success keeps the earlier error";
    EXPECT_EQ(visit.retain, XERR_STATE) << "receivers are busy during the visit";
    // The parts are field n = 1, TypeId 12, a second receiver present, and a lifetime context
    // bound.
    EXPECT_EQ(visit.seen, "1/12/two/context");
    EXPECT_TRUE(tuzValueObjectReadV1(left, left, &p, visitor, &visit)) << "one object on both sides";
    // The busy state ends with the read: retaining works again, and the extra reference is given
    // back right away.
    EXPECT_NE(tuzValueRetain(left), nullptr);
    tuzValueRelease(left);

    visit.answer = false;
    // The visitor answered false but left no error, so the read supplies XERR_STATE; a false
    // result without any reason would be hard to handle.
    EXPECT_FALSE(tuzValueObjectReadV1(left, nullptr, &p, visitor, &visit));
    EXPECT_EQ(takeKind(), XERR_STATE) << "a visitor failing without an error";
    Val plain(Obj({}));
    Val array(Arr({}));
    const struct {
        const xvalue *object;
        xvalueobjectreadvisitorv1 visitor;
        xerrkind kind;
    } bad[] = {{plain, visitor, XERR_STATE}, {array, visitor, XERR_TYPE}, {left, nullptr, XERR_ARGUMENT},
               {nullptr, visitor, XERR_ARGUMENT}};
    for (const auto &b : bad) {
        EXPECT_FALSE(tuzValueObjectReadV1(b.object, nullptr, &p, b.visitor, &visit));
        EXPECT_EQ(takeKind(), b.kind);
    }
    EXPECT_EQ(tuzValueObjectReadGetV1(nullptr, sv("n")), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

/* ---- a small collector ---- */

// Collects what is unreachable from the policy's certified objects: holds
// and claims every node under one freeze, finalizes outside it, checks
// under a second freeze that nothing came back, clears, finishes and drops.
class Collector {
public:
    explicit Collector(const xvalueobjectownershipv1 *p) : p_(p) {}

    // false: nothing was collected (a node without an adapter, a refused
    // claim or a resurrection) and every node is as it was.
    bool collect()
    {
        {
            // Planning, holding and claiming share one freeze. If it ended in between, another
            // thread could take a reference to a planned node, and the list would no longer
            // describe garbage.
            Freeze f;
            if (!f.ok() || !plan())
                return false;
            // Every node is held before the first claim. The holds keep the memory valid while
            // other nodes drop their edges, and dropAll can then release all of them whichever way
            // the run ends.
            for (Node &n : nodes_)
                EXPECT_TRUE(n.adapter->Hold(n.ref.Data));
            for (size_t i = 0; i < nodes_.size(); i++)
                if (!nodes_[i].adapter->Claim(nodes_[i].ref.Data, this)) {
                    // Restores just the nodes claimed so far: if the claim at i = 2 is refused,
                    // nodes 0 and 1 are restored and node 2 is left alone. The abort_ flag moves
                    // the drops to after the freeze.
                    for (size_t j = 0; j < i; j++)
                        nodes_[j].adapter->Restore(nodes_[j].ref.Data, this);
                    abort_ = true;
                    break;
                }
        }
        if (abort_) {
            dropAll();
            return false;
        }
        // Finalizers run caller code that changes the objects, which is a mutation and so cannot
        // happen inside the freeze.
        for (Node &n : nodes_)
            if (n.adapter->Finalize) {
                EXPECT_TRUE(n.adapter->Finalize(n.ref.Data, this)) << currentKind();
            }
        {
            // The finalizers ran unfrozen and may have stored references elsewhere, so the graph
            // is examined again before Clear. Clearing then cuts the edges of all nodes in one
            // freeze, and the holds make the order among the nodes irrelevant.
            Freeze f;
            EXPECT_TRUE(f.ok());
            EXPECT_TRUE(stillGarbage());
            for (Node &n : nodes_)
                n.adapter->Clear(n.ref.Data, this);
        }
        // Finish releases contexts and payloads, which is caller code again and needs the freeze
        // ended. It runs for the whole list before the first Drop, since dropping a hold may free
        // the node.
        for (Node &n : nodes_)
            if (n.adapter->Finish) {
                EXPECT_TRUE(n.adapter->Finish(n.ref.Data, this)) << currentKind();
            }
        dropAll();
        return true;
    }

    size_t planned() const { return nodes_.size(); }

private:
    struct Node {
        tuzownershipref ref;
        const tuzownershipadapterv1 *adapter;
    };

    bool plan()
    {
        std::vector<tuzownershipref> anchors;
        // The anchors are the backings of certified objects. The snapshot below extends from them
        // to everything they own, such as fields and the values held by lifetime contexts.
        if (!tuzValueObjectOwnershipDiscoverV1(
                p_,
                [](tuzownershipref ref, ptr, ptr context) {
                    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
                    return true;
                },
                &anchors))
            return false;
        tuzownershipsnapshot *snapshot = nullptr;
        if (!tuzOwnershipSnapshotCreate(anchors.data(), anchors.size(), nullptr, 0, admitAll, nullptr, &snapshot))
            return false;
        bool ok = true;
        for (size_t i = 0; i < tuzOwnershipSnapshotNodeCount(snapshot) && ok; i++) {
            tuzownershipnode node;
            EXPECT_TRUE(tuzOwnershipSnapshotNode(snapshot, i, &node));
            // Reachable nodes are accounted for by a reference from outside the graph and stay
            // untouched; the rest is garbage.
            if (node.Reachable)
                continue;
            // The policy's lookup covers nodes of certified objects, the general one ordinary
            // values such as strings and numbers in their fields.
            const tuzownershipadapterv1 *a = tuzValueObjectOwnershipAdapterV1(node.Reference, p_);
            if (!a)
                a = tuzValueOwnershipAdapterV1(node.Reference);
            // One garbage node without an adapter gives up the whole plan, because clearing the
            // others would leave it holding dead edges. The entry with the null adapter is pushed
            // first but removed by the clear below.
            ok = a != nullptr;
            nodes_.push_back(Node{node.Reference, a});
        }
        tuzOwnershipSnapshotDestroy(snapshot);
        if (!ok)
            nodes_.clear();
        // An empty plan counts as a failure too, so collect answers false when everything is still
        // in use.
        return ok && !nodes_.empty();
    }

    // The held nodes are still unreachable once the holds are discounted.
    bool stillGarbage()
    {
        std::vector<tuzownershipref> refs;
        for (Node &n : nodes_)
            refs.push_back(n.ref);
        // A vector of char, because std::vector of bool packs its elements and has no array of
        // bool to hand out.
        std::vector<char> reachable(refs.size());
        tuzownershipresult result{};
        // The same list is passed twice: as the anchors to examine and as the holds to discount.
        // Each node was held once, so without the second list every node would look externally
        // referenced by the collector itself.
        return tuzOwnershipInspectReachable(refs.data(), refs.size(), refs.data(), refs.size(),
                                            reinterpret_cast<bool *>(reachable.data()), &result, nullptr,
                                            nullptr) &&
               result.ReachableAnchorCount == 0;
    }

    void dropAll()
    {
        // Has to be the last use of the references, because a node may die with its Drop.
        for (Node &n : nodes_)
            n.adapter->Drop(n.ref.Data);
        nodes_.clear();
    }

    const xvalueobjectownershipv1 *p_;
    std::vector<Node> nodes_;
    // Stays set after a refused claim, so a Collector serves a single collection; the tests make a
    // new one for each run.
    bool abort_ = false;
};

TEST_F(Certified, CollectorReclaimsACycleThroughLifetimeContexts)
{
    Context *ca = nullptr, *cb = nullptr;
    xvalue *a = make(&ca);
    xvalue *b = make(&cb);
    // Adds a plain string to the garbage, so the collection must also use the general adapters
    // next to the policy's.
    ASSERT_TRUE(tuzValueObjectSetNew(a, sv("peer"), Str("of b")));
    // Each context now owns a reference to the other object. The cycle runs from an object through
    // its backing and lifetime context to the peer and back, so once the caller lets go, neither
    // count can reach zero by itself.
    ca->other = tuzValueRetain(b);
    cb->other = tuzValueRetain(a);

    // While the caller holds a, nothing is garbage.
    Collector early(&p);
    EXPECT_FALSE(early.collect());
    tuzValueRelease(a);
    tuzValueRelease(b);
    EXPECT_EQ(journal.finalized + journal.checked, 0) << "the cycle keeps both alive";

    Collector collector(&p);
    ASSERT_TRUE(collector.collect()) << currentKind();
    // The collector finalizes through FinalizeChecked, which may change the object and report
    // failure. That uses up the finalizer duty, so the plain one must not run when the objects
    // die.
    EXPECT_EQ(journal.checked, 2) << "each finalizer ran once";
    EXPECT_EQ(journal.finalized, 0) << "the terminal finalizer is not run again";
    EXPECT_EQ(journal.finalizerReleased, 2);
    EXPECT_EQ(journal.lifetimeReleased, 2);
    EXPECT_TRUE(discovered().empty());
    EXPECT_EQ(takeKind(), XERR_NONE);
}

TEST_F(Certified, BrokenContractsChangeNothing)
{
    int token = 0, wrong = 0;
    Val o(make());
    Val element(Str("kept"));
    ASSERT_TRUE(tuzValueObjectSet(o, sv("e"), element));
    const tuzownershipref backing = traced(tuzValueOwnership(o))[0];
    const tuzownershipadapterv1 *ba = tuzValueObjectOwnershipAdapterV1(backing, &p);
    ASSERT_NE(ba, nullptr);
    EXPECT_NE(ba->Finalize, nullptr);
    {
        Freeze f;
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(ba->Hold(backing.Data));
        ASSERT_TRUE(ba->Claim(backing.Data, &token));
        ba->Clear(backing.Data, &wrong);
        EXPECT_EQ(takeKind(), XERR_STATE) << "Clear with another token";
        // Clear refuses if dropping a field would destroy it, as destruction could run code inside
        // the freeze. The field e is also held by element, but n has no other holder, so the call
        // changes nothing.
        ba->Clear(backing.Data, &token);
        EXPECT_EQ(takeKind(), XERR_STATE) << "the field n is held by nothing else: it would die";
    }
    EXPECT_EQ(dump(o), "{n:1,e:\"kept\"}");
    // Gives n a second holder, as the collector does by holding every node. The same Clear can now
    // succeed.
    Val n(tuzValueRetain(tuzValueObjectGet(o, sv("n"))));
    {
        Freeze f;
        ASSERT_TRUE(f.ok());
        ba->Clear(backing.Data, &token);
        EXPECT_EQ(takeKind(), XERR_NONE);
    }
    EXPECT_EQ(dump(o), "{}") << "the fields went with Clear";
    EXPECT_EQ(countOf(tuzValueOwnership(element)), 1u);
    // Finish would release the finalizer's context, so it insists that the finalizer has run, even
    // after a proper Claim and Clear.
    EXPECT_FALSE(ba->Finish(backing.Data, &token)) << "the finalizer has not run";
    EXPECT_EQ(takeKind(), XERR_STATE);
    ba->Drop(backing.Data);
    ba->Drop(backing.Data);
    EXPECT_EQ(takeKind(), XERR_STATE) << "a second Drop without Hold";

    Val fresh(make());
    const tuzownershipref fb = traced(tuzValueOwnership(fresh))[0];
    ASSERT_TRUE(ba->Hold(fb.Data));
    EXPECT_FALSE(ba->Finish(fb.Data, &token)) << "Finish before Claim and Clear";
    EXPECT_EQ(takeKind(), XERR_STATE);
    ASSERT_TRUE(ba->Claim(fb.Data, &token));
    // Finalize lends the finalizer the object's shell, and here just the backing was claimed. A
    // collector must therefore claim both.
    EXPECT_FALSE(ba->Finalize(fb.Data, &token)) << "no shell was claimed to lend";
    EXPECT_EQ(takeKind(), XERR_STATE);
    // Restore and then Drop undo the claim and the hold, which leaves the object fully usable.
    ba->Restore(fb.Data, &token);
    ba->Drop(fb.Data);
    EXPECT_EQ(dump(fresh), "{n:1}");
    EXPECT_EQ(takeKind(), XERR_NONE);
}

TEST_F(Certified, CollectorClearsHandlesAndCursors)
{
    struct Dropped {
        int n = 0;
    } dropped;
    // The drop callback cannot capture, so it reaches the local counter through a static pointer.
    static Dropped *gDropped;
    gDropped = &dropped;
    static const xvaluehandleops ops = {nullptr, [](ptr, ptr) { gDropped->n++; }, nullptr, nullptr};
    auto trace = [](const xvalue *, tuzownershipvisitor, ptr) { return true; };
    int token = 0;
    static int resource;
    ptr payload = &resource;
    Val h(tuzValueHandleTake(&payload, &ops, nullptr));
    ASSERT_TRUE(tuzValueHandleOwnershipBind(h, trace));
    const tuzownershipadapterv1 *bridge = tuzValueHandleOwnershipAdapterV1(tuzValueOwnership(h), &ops, trace);
    Val array(Arr({Int(1)}));
    xvaluecursor *cursor = tuzValueCursorCreate(array);
    const tuzownershipadapterv1 *ca = tuzValueCursorOwnershipAdapterV1(tuzValueCursorOwnership(cursor));
    ASSERT_TRUE(bridge && ca);
    {
        Freeze f;
        ASSERT_TRUE(f.ok());
        // Drives the adapters by hand in the collector's order: Hold, Claim and Clear within one
        // freeze, then Finish and Drop outside it.
        ASSERT_TRUE(bridge->Hold(h.get()) && bridge->Claim(h.get(), &token));
        ASSERT_TRUE(ca->Hold(cursor) && ca->Claim(cursor, &token));
        bridge->Clear(h.get(), &token);
        ca->Clear(cursor, &token);
        EXPECT_EQ(takeKind(), XERR_NONE);
    }
    // The payload's drop is caller code, so it is left to Finish, after the freeze. A repeated
    // Finish succeeds but does not drop the payload again.
    EXPECT_EQ(dropped.n, 0) << "Clear keeps the payload";
    EXPECT_TRUE(bridge->Finish(h.get(), &token));
    EXPECT_EQ(dropped.n, 1);
    EXPECT_TRUE(bridge->Finish(h.get(), &token)) << "Finish is retryable";
    EXPECT_EQ(dropped.n, 1);
    xvalue *item = nullptr;
    EXPECT_EQ(tuzValueCursorAdvance(cursor, nullptr, &item), XVALUE_ITER_ERROR) << "a cleared cursor is finished";
    EXPECT_EQ(takeKind(), XERR_STATE);
    // One reference from the array and one from the iteration saved in the cursor. Clear made the
    // cursor unusable, but Finish is what lets the snapshot go and brings the count back to 1.
    EXPECT_EQ(countOf(traced(tuzValueOwnership(array))[0]), 2u) << "the saved iteration still holds the snapshot";
    EXPECT_TRUE(ca->Finish(cursor, &token));
    EXPECT_EQ(countOf(traced(tuzValueOwnership(array))[0]), 1u);
    bridge->Drop(h.get());
    ca->Drop(cursor);
    // Drop gave back the hold; this release gives back the reference from the create.
    tuzValueCursorRelease(cursor);
}

/* ---- field transactions ---- */

using Fields = Ownership;

// Owns its records and frees them on leaving the scope, committed or not. A test that frees a
// record earlier must take it off the list, or it would be freed twice.
struct Batch {
    std::vector<xvalueobjectfieldsv1 *> records;
    ~Batch()
    {
        for (auto *r : records)
            tuzValueObjectFieldsFreeV1(r);
    }
};

// slots lists the references the caller admits to holding. Any other reference from outside makes
// a receiver count as shared, and its index in the batch is then written to shared.
xvalueobjectfieldsresultv1 commit(Batch &b, std::vector<tuzownershipref> slots, size_t *shared = nullptr)
{
    return tuzValueObjectFieldsCommitV2(b.records.data(), b.records.size(), slots.data(), slots.size(), admitAll,
                                        nullptr, shared);
}

TEST_F(Fields, PrivateReceiversTakeTheirNewFields)
{
    Val a(Obj({{"x", Int(1)}})), b(Obj({{"y", Int(2)}}));
    Batch batch;
    for (xvalue *o : {a.get(), b.get()})
        batch.records.push_back(tuzValueObjectFieldsPrepareV1(o));
    ASSERT_TRUE(batch.records[0] && batch.records[1]);
    Val field(Str("new"));
    xvalue *slot = tuzValueRetain(field);
    // On success the record takes over the reference in slot, so the variable can be reused
    // without a release.
    ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("z"), &slot));
    slot = tuzValueRetain(b);  // a's new fields hold b: no cycle
    ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("b"), &slot));
    EXPECT_EQ(dump(a), "{x:1}") << "nothing shows before the commit";
    EXPECT_EQ(commit(batch, {tuzValueOwnership(a), tuzValueOwnership(b)}), XVALUE_OBJECT_FIELDS_COMMITTED_V1)
        << currentKind();
    EXPECT_EQ(dump(a), "{x:1,z:\"new\",b:{y:2}}");
    // A refused set leaves the reference with the caller, hence the release below.
    slot = Int(3);
    EXPECT_FALSE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("late"), &slot));
    EXPECT_EQ(takeKind(), XERR_STATE);
    tuzValueRelease(slot);
    EXPECT_EQ(commit(batch, {tuzValueOwnership(a), tuzValueOwnership(b)}), XVALUE_OBJECT_FIELDS_ERROR_V1);
    EXPECT_EQ(takeKind(), XERR_STATE) << "committed once";
}

TEST_F(Fields, SharedReceiversAndCyclesChangeNothing)
{
    Val a(Obj({{"x", Int(1)}})), b(Obj({{"y", Int(2)}}));
    {
        Batch batch;
        batch.records = {tuzValueObjectFieldsPrepareV1(a), tuzValueObjectFieldsPrepareV1(b)};
        xvalue *slot = Int(9);
        ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("x"), &slot));
        // An impossible index, so that the check below proves the commit wrote it. The answer 1 is
        // b's place in the batch.
        size_t shared = 99;
        // b is held by the caller and not declared: reachable from outside.
        EXPECT_EQ(commit(batch, {tuzValueOwnership(a)}, &shared), XVALUE_OBJECT_FIELDS_SHARED_V1);
        EXPECT_EQ(shared, 1u);
        EXPECT_EQ(takeKind(), XERR_NONE);
        EXPECT_EQ(dump(a), "{x:1}") << "nothing changed";
        Val holder(Arr({tuzValueRetain(a)}));
        // Both Vals are declared this time, but the reference inside holder is not, so a at index
        // 0 is the shared one. It also shows that a SHARED answer leaves the records usable for
        // another commit.
        EXPECT_EQ(commit(batch, {tuzValueOwnership(a), tuzValueOwnership(b)}, &shared), XVALUE_OBJECT_FIELDS_SHARED_V1)
            << "a is inside a value the caller holds";
        EXPECT_EQ(shared, 0u);
    }
    {
        // a's new fields hold b and b's hold a: a cycle once both exchanges are done.
        Batch batch;
        batch.records = {tuzValueObjectFieldsPrepareV1(a), tuzValueObjectFieldsPrepareV1(b)};
        xvalue *slot = tuzValueRetain(b);
        ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("b"), &slot));
        slot = tuzValueRetain(a);
        ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[1], sv("a"), &slot));
        // Neither exchange alone makes a cycle, so the check must look at the graph as it would be
        // after the whole batch, before any receiver changes.
        EXPECT_EQ(commit(batch, {tuzValueOwnership(a), tuzValueOwnership(b)}), XVALUE_OBJECT_FIELDS_ERROR_V1);
        EXPECT_EQ(takeKind(), XERR_VALUE);
        EXPECT_EQ(dump(a), "{x:1}");
    }
    {
        Batch batch;
        batch.records = {tuzValueObjectFieldsPrepareV1(a), tuzValueObjectFieldsPrepareV1(a)};
        EXPECT_EQ(commit(batch, {tuzValueOwnership(a)}), XVALUE_OBJECT_FIELDS_ERROR_V1);
        EXPECT_EQ(takeKind(), XERR_STATE) << "one receiver twice";
    }
    {
        Batch batch;
        batch.records = {tuzValueObjectFieldsPrepareV1(a)};
        // The set gives the receiver fields that the record's observation does not have.
        // Committing would silently lose the field moved, so it is refused.
        ASSERT_TRUE(tuzValueObjectSetNew(a, sv("moved"), Int(0)));
        EXPECT_EQ(commit(batch, {tuzValueOwnership(a)}), XVALUE_OBJECT_FIELDS_ERROR_V1);
        EXPECT_EQ(takeKind(), XERR_STATE) << "the receiver changed after the observation";
    }
    // Each row leaves out one required argument and supplies the other two.
    const struct {
        bool records, slots, admit;
    } bad[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const auto &c : bad) {
        xvalueobjectfieldsv1 *none[1] = {nullptr};
        tuzownershipref slot = tuzValueOwnership(a);
        EXPECT_EQ(tuzValueObjectFieldsCommitV1(c.records ? none : nullptr, 1, c.slots ? &slot : nullptr, 1,
                                               c.admit ? admitAll : nullptr, nullptr),
                  XVALUE_OBJECT_FIELDS_ERROR_V1);
        EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    }
}

TEST_F(Fields, FinalizerBoundReceiversKeepTheirDuty)
{
    struct Seen {
        int runs = 0;
        std::string fields;
    } seen;
    auto finalize = [](xvalue *object, ptr user) {
        auto *s = static_cast<Seen *>(user);
        s->runs++;
        s->fields = dump(object);
    };
    xvalue *o = Obj({{"old", Int(1)}});
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &seen));
    // The finalizer's user data holds no values, so its trace reports none. Without a trace the
    // commit could not account for what the context owns.
    ASSERT_TRUE(tuzValueObjectFinalizerOwnershipBind(o, traceNothing)) << "the context can be inspected";
    Batch batch;
    batch.records = {tuzValueObjectFieldsPrepareV1(o)};
    xvalue *slot = Int(2);
    ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("new"), &slot));
    EXPECT_EQ(commit(batch, {tuzValueOwnership(o)}), XVALUE_OBJECT_FIELDS_COMMITTED_V1) << currentKind();
    // The record holds a reference to the receiver, so it must go before the release of o can be
    // the last one. It also destroys the store with the old fields, which must not run the
    // finalizer.
    tuzValueObjectFieldsFreeV1(batch.records[0]);
    batch.records.clear();
    EXPECT_EQ(seen.runs, 0) << "the store that took the old fields has no duty";
    tuzValueRelease(o);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.fields, "{old:1,new:2}");
}

TEST_F(Fields, CommitAnswersBusyWhileAnotherThreadMutates)
{
    Val a(Obj({{"x", Int(1)}}));
    Batch batch;
    batch.records = {tuzValueObjectFieldsPrepareV1(a)};
    xvalue *slot = Int(2);
    ASSERT_TRUE(tuzValueObjectFieldsSetTakeV1(batch.records[0], sv("x"), &slot));
    // The first latch makes sure the mutation scope is open before the commit is tried; the second
    // keeps it open until the answer has been checked.
    std::latch inside(1), done(1);
    std::thread mutator([&] {
        tuzownershipscope scope = {};
        // The main thread waits on the latch whether or not the scope began.
        const bool began = tuzOwnershipMutationBegin(&scope);
        EXPECT_TRUE(began);
        inside.count_down();
        done.wait();
        if (began) {
            EXPECT_TRUE(tuzOwnershipScopeEnd(&scope));
        }
    });
    inside.wait();
    // BUSY is no error: nothing is raised, the receiver is unchanged and the record stays ready,
    // so the same batch can be committed again later.
    EXPECT_EQ(commit(batch, {tuzValueOwnership(a)}), XVALUE_OBJECT_FIELDS_BUSY_V1);
    EXPECT_EQ(takeKind(), XERR_NONE);
    EXPECT_EQ(dump(a), "{x:1}");
    done.count_down();
    // Joining guarantees that the scope has ended; after the latch alone the second commit could
    // still meet it and answer BUSY.
    mutator.join();
    EXPECT_EQ(commit(batch, {tuzValueOwnership(a)}), XVALUE_OBJECT_FIELDS_COMMITTED_V1);
    EXPECT_EQ(dump(a), "{x:2}");
}

}  // namespace
