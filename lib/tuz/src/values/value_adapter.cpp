/* The collector's side of values: six lifecycle adapters (plain shell,
 * handle bridge, plain backing, certified backing, lifetime node, cursor)
 * and the four lookups that hand them out or refuse, silently. A collector
 * pins a node (Hold), claims it with its token, finalizes certified objects
 * outside the freeze, clears the node under the freeze, finishes it outside
 * and drops its pin. A broken collector contract is refused with STATE and
 * changes nothing; Clear never lets anything die. */
#include "containers/map_internal.h"
#include "values/value_ownership_internal.h"

#include <utility>

#include "core/ownership_adapter.h"

using namespace tuz::value;

namespace {

xvalue *shellOf(const void *data) { return static_cast<xvalue *>(const_cast<void *>(data)); }
xvaluebacking *backingOf(const void *data) { return static_cast<xvaluebacking *>(const_cast<void *>(data)); }
Lifetime *nodeOf(const void *data) { return static_cast<Lifetime *>(const_cast<void *>(data)); }
xvaluecursor *cursorOf(const void *data) { return static_cast<xvaluecursor *>(const_cast<void *>(data)); }

const void *claimOf(const void *const *cell) { return __atomic_load_n(cell, __ATOMIC_ACQUIRE); }
void claimSet(const void **cell, const void *token) { __atomic_store_n(cell, token, __ATOMIC_RELEASE); }

// A claim with token may be taken: nobody else holds one.
bool claimable(const void *const *cell, const void *token)
{
    const void *held = claimOf(cell);
    return token && (!held || held == token);
}

// The collector broke its contract: report it, change nothing.
bool broken()
{
    tuzRaiseState();
    return false;
}

// The claim in cell is token's (a NULL token holds nothing).
bool claimHeld(const void *const *cell, const void *token) { return token && claimOf(cell) == token; }

// Takes one off a count that stays above floor; false when it would not.
bool decrementAbove(int32_t *count, int32_t floor)
{
    int32_t n = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    while (n > floor)
        if (__atomic_compare_exchange_n(count, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

// Drops one of several references: refused when it is the last, so that a
// Clear under the freeze never destroys anything (or runs user code).
bool releaseShared(int32_t *count) { return decrementAbove(count, 1); }

// Takes one collector hold off a count of holds; false when none is left.
bool holdTaken(int32_t *holds) { return decrementAbove(holds, 0); }

bool holdGiven(int32_t *holds, int32_t *count)
{
    if (__atomic_load_n(holds, __ATOMIC_ACQUIRE) >= kCountMax || tuzRefTryRetain(count) < 0)
        return false;
    __atomic_fetch_add(holds, 1, __ATOMIC_ACQ_REL);
    return true;
}

// The certified object lifecycle of a shell's backing, or NULL.
ObjectLife *certifiedLife(const xvalue *v)
{
    if (v->Type != XVALUE_OBJECT || !v->P.Box.Backing)
        return nullptr;
    ObjectLife *life = lifeIf(v->P.Box.Backing);
    return life && life->Policy ? life : nullptr;
}

/* ---- shells (plain shells and handle bridges) ---- */

bool shellHold(const void *data) { return tuzValueRetain(shellOf(data)) != nullptr; }
// Shells keep no hold count: a Drop is a Release.
void shellDrop(const void *data) { tuzValueRelease(shellOf(data)); }

bool shellClaim(const void *data, const void *token)
{
    xvalue *v = shellOf(data);
    Mutation m;
    if ((flagsOf(v) & (kStatic | kCleared)) || !claimable(&v->Claim, token))
        return false;
    if (ObjectLife *life = certifiedLife(v)) {
        // The backing remembers the first shell claimed, for Finalize.
        if (!claimable(&life->ShellClaim, token))
            return false;
        if (!life->ShellClaim) {
            life->ClaimedShell = v;
            claimSet(&life->ShellClaim, token);
        }
    }
    claimSet(&v->Claim, token);
    return true;
}

void shellRestore(const void *data, const void *token)
{
    xvalue *v = shellOf(data);
    Mutation m;
    if (!claimHeld(&v->Claim, token) || (flagsOf(v) & kCleared)) {
        broken();
        return;
    }
    if (ObjectLife *life = certifiedLife(v); life && life->ClaimedShell == v) {
        life->ClaimedShell = nullptr;
        claimSet(&life->ShellClaim, nullptr);
    }
    claimSet(&v->Claim, nullptr);
}

// A container shell lets its backing go (the collector pins it); any other
// shell, a handle bridge included, only becomes cleared.
void shellClear(const void *data, const void *token)
{
    xvalue *v = shellOf(data);
    Mutation m;
    if (!claimHeld(&v->Claim, token) || (flagsOf(v) & kCleared)) {
        broken();
        return;
    }
    if (isContainer(v) && v->P.Box.Backing) {
        if (!releaseShared(&v->P.Box.Backing->Count)) {
            broken();
            return;
        }
        v->P.Box.Backing = nullptr;
    }
    flagsSet(v, kCleared);
}

// The handle's policy runs its Drop on the payload, outside the scope.
bool handleFinish(const void *data, const void *token)
{
    xvalue *v = shellOf(data);
    ptr handle;
    const xvaluehandleops *ops;
    {
        Mutation m;
        if (!claimHeld(&v->Claim, token) || !(flagsOf(v) & kCleared))
            return broken();
        handle = std::exchange(v->P.Handle.Handle, nullptr);
        v->P.Handle.Trace = nullptr;
        ops = v->P.Handle.Ops;  // kept: it is immutable and outlives the value
    }
    if (handle) {
        UserCall call;
        TuzErrorAside aside;
        ops->Drop(handle, nullptr);
    }
    return true;
}

/* ---- backings ---- */

bool backingHold(const void *data)
{
    xvaluebacking *b = backingOf(data);
    Mutation m;
    return holdGiven(&b->Pins, &b->Count);
}

void backingDrop(const void *data)
{
    xvaluebacking *b = backingOf(data);
    Mutation m;
    if (!holdTaken(&b->Pins)) {
        broken();
        return;
    }
    backingRelease(b, nullptr, m);
}

bool backingClaim(const void *data, const void *token)
{
    xvaluebacking *b = backingOf(data);
    Mutation m;
    if ((b->Flags & kBackingCleared) || refsOf(b) < 1 || !claimable(&b->Claim, token))
        return false;
    claimSet(&b->Claim, token);
    return true;
}

bool claimedBy(const xvaluebacking *b, const void *token)
{
    return claimHeld(&b->Claim, token) && !(b->Flags & kBackingCleared);
}

void backingRestore(const void *data, const void *token)
{
    xvaluebacking *b = backingOf(data);
    Mutation m;
    if (!claimedBy(b, token)) {
        broken();
        return;
    }
    claimSet(&b->Claim, nullptr);
}

// Releases every element, each still held elsewhere (the collector pins
// what it collects), so nothing dies here; then the backing is cleared.
void backingClear(const void *data, const void *token)
{
    xvaluebacking *b = backingOf(data);
    Mutation m;
    const bool ready = claimedBy(b, token) && eachElement(b, [](xvalue *e) {
        return (flagsOf(e) & kStatic) || strongOf(e) > 1;
    });
    if (!ready) {
        broken();
        return;
    }
    if (b->Type == XVALUE_OBJECT)
        discoveryRemove(b);
    bool released = true;
    eachElement(b, [&](xvalue *e) {
        // An element held fewer times than it is stored keeps its last
        // reference: a leak on a broken contract, never a dangling slot.
        released &= (flagsOf(e) & kStatic) || releaseShared(&e->Strong);
        return true;
    });
    switch (b->Type) {
    case XVALUE_ARRAY:
        if (b->Flags & kBackingCarvedItems) {
            arenaFree(b->C.Array.Allocation);
            tuzPtrArrayInit(&b->C.Array);
            b->Flags &= ~kBackingCarvedItems;
        } else {
            tuzPtrArrayClear(&b->C.Array);
        }
        break;
    case XVALUE_INT_MAP:
        tuzIntMapClear(b->C.IntMap);
        break;
    case XVALUE_SET:
        tuzSetClear(b->C.Set);
        break;
    default:
        if (tuz::containers::mapCarved(&b->C.Map))
            tuz::containers::mapClearCarved(&b->C.Map);
        else
            tuzMapClear(&b->C.Map);
        break;
    }
    b->Nested = 0;
    b->Height = 0;
    b->Flags |= kBackingCleared;
    if (!released)
        broken();
}

// The policy's FinalizeChecked on the shell the backing was claimed
// through, lent as for a finalizer and run outside the scope.
bool backingFinalize(const void *data, const void *token)
{
    xvaluebacking *b = backingOf(data);
    ObjectLife *life = b->Type == XVALUE_OBJECT ? lifeIf(b) : nullptr;
    Mutation m;
    if (!claimedBy(b, token) || (b->Flags & kBackingFinalizing) || !life || (life->Flags & kConstructionPending) ||
        !life->Policy)
        return broken();
    if (!life->Finalizer)
        return true;  // the duty ran already
    xvalue *shell = life->ClaimedShell;
    if (!shell || claimOf(&life->ShellClaim) != token || claimOf(&shell->Claim) != token ||
        shell->P.Box.Backing != b || strongOf(shell) < 1 || (flagsOf(shell) & (kBusy | kFinalizing | kCleared)))
        return broken();
    b->Flags |= kBackingFinalizing;
    life->Finalizer = nullptr;  // never again, whatever the callback answers
    flagsSet(shell, kFinalizing);
    bool ok;
    {
        UserCall call;
        Outside out(m);
        TuzErrorAside aside;
        ok = life->Policy->FinalizeChecked(shell, life->Context);
        if (ok)
            ok = aside.keepRaised();
        else if (aside.keepRaised())
            tuzRaiseState();  // declined without saying why
    }
    flagsClear(shell, kFinalizing);
    b->Flags &= ~kBackingFinalizing;
    return ok;
}

// Hands the finalizer context to its release and lets the lifetime node go.
bool backingFinish(const void *data, const void *token)
{
    xvaluebacking *b = backingOf(data);
    ObjectLife *life = b->Type == XVALUE_OBJECT ? lifeIf(b) : nullptr;
    Mutation m;
    if (!claimHeld(&b->Claim, token) || !(b->Flags & kBackingCleared) || (life && life->Finalizer))
        return broken();
    if (!life)
        return true;
    const xvalueobjectfinalizerrelease release = std::exchange(life->Release, nullptr);
    const ptr context = std::exchange(life->Context, nullptr);
    life->ContextTrace = nullptr;
    life->ClaimedShell = nullptr;
    claimSet(&life->ShellClaim, nullptr);
    Lifetime *node = std::exchange(life->Node, nullptr);
    if (release) {
        UserCall call;
        Outside out(m);
        release(context);
    }
    if (node)
        lifetimeRelease(node, m);
    return true;
}

/* ---- lifetime nodes ---- */

bool lifetimeHold(const void *data)
{
    Lifetime *node = nodeOf(data);
    Mutation m;
    return !node->Cleared && holdGiven(&node->Holds, &node->Count);
}

void lifetimeDrop(const void *data)
{
    Lifetime *node = nodeOf(data);
    Mutation m;
    if (!holdTaken(&node->Holds)) {
        broken();
        return;
    }
    lifetimeRelease(node, m);
}

bool lifetimeClaim(const void *data, const void *token)
{
    Lifetime *node = nodeOf(data);
    Mutation m;
    if (node->Cleared || !claimable(&node->Claim, token))
        return false;
    claimSet(&node->Claim, token);
    return true;
}

void lifetimeRestore(const void *data, const void *token)
{
    Lifetime *node = nodeOf(data);
    Mutation m;
    if (!claimHeld(&node->Claim, token) || node->Cleared) {
        broken();
        return;
    }
    claimSet(&node->Claim, nullptr);
}

void lifetimeClear(const void *data, const void *token)
{
    Lifetime *node = nodeOf(data);
    Mutation m;
    if (!claimHeld(&node->Claim, token) || node->Cleared) {
        broken();
        return;
    }
    node->Cleared = true;
}

/* ---- cursors ---- */

bool cursorHold(const void *data)
{
    xvaluecursor *c = cursorOf(data);
    Mutation m;
    return !__atomic_load_n(&c->Finished, __ATOMIC_ACQUIRE) && holdGiven(&c->Holds, &c->Count);
}

void cursorDrop(const void *data)
{
    xvaluecursor *c = cursorOf(data);
    if (!holdTaken(&c->Holds)) {
        broken();
        return;
    }
    tuzValueCursorRelease(c);
}

// Finished and advancing cursors count as cleared.
bool cursorQuiet(const xvaluecursor *c)
{
    return !__atomic_load_n(&c->Finished, __ATOMIC_ACQUIRE) && !__atomic_load_n(&c->Advancing, __ATOMIC_ACQUIRE);
}

bool cursorClaim(const void *data, const void *token)
{
    xvaluecursor *c = cursorOf(data);
    Mutation m;
    if (!cursorQuiet(c) || !claimable(&c->Claim, token))
        return false;
    claimSet(&c->Claim, token);
    return true;
}

void cursorRestore(const void *data, const void *token)
{
    xvaluecursor *c = cursorOf(data);
    Mutation m;
    if (!claimHeld(&c->Claim, token) || !cursorQuiet(c)) {
        broken();
        return;
    }
    claimSet(&c->Claim, nullptr);
}

// The iteration moves aside untouched: its snapshot is let go by Finish.
void cursorClear(const void *data, const void *token)
{
    xvaluecursor *c = cursorOf(data);
    Mutation m;
    if (!claimHeld(&c->Claim, token) || !cursorQuiet(c) || c->Saved.Backing) {
        broken();
        return;
    }
    c->Saved = c->Iter;
    c->Iter = xvalueiter{};
    __atomic_store_n(&c->Finished, 1, __ATOMIC_RELEASE);
}

bool cursorFinish(const void *data, const void *token)
{
    xvaluecursor *c = cursorOf(data);
    if (!claimHeld(&c->Claim, token) || !__atomic_load_n(&c->Finished, __ATOMIC_ACQUIRE))
        return broken();
    tuzValueIterEnd(&c->Saved);
    return true;
}

/* The six lifecycles as specs of the ownership template: the two shell
 * adapters differ in Finish, the two backing adapters in Finalize and
 * Finish. */
struct PlainShell {
    using Type = xvalue;
    static constexpr auto hold = shellHold;
    static constexpr auto drop = shellDrop;
    static constexpr auto claim = shellClaim;
    static constexpr auto restore = shellRestore;
    static constexpr auto clear = shellClear;
};

struct HandleBridge : PlainShell {
    static constexpr auto finish = handleFinish;
};

struct PlainBacking {
    using Type = xvaluebacking;
    static constexpr auto hold = backingHold;
    static constexpr auto drop = backingDrop;
    static constexpr auto claim = backingClaim;
    static constexpr auto restore = backingRestore;
    static constexpr auto clear = backingClear;
};

struct CertifiedBacking : PlainBacking {
    static constexpr auto finalize = backingFinalize;
    static constexpr auto finish = backingFinish;
};

struct LifetimeNode {
    using Type = Lifetime;
    static constexpr auto hold = lifetimeHold;
    static constexpr auto drop = lifetimeDrop;
    static constexpr auto claim = lifetimeClaim;
    static constexpr auto restore = lifetimeRestore;
    static constexpr auto clear = lifetimeClear;
};

struct Cursor {
    using Type = xvaluecursor;
    static constexpr auto hold = cursorHold;
    static constexpr auto drop = cursorDrop;
    static constexpr auto claim = cursorClaim;
    static constexpr auto restore = cursorRestore;
    static constexpr auto clear = cursorClear;
    static constexpr auto finish = cursorFinish;
};

constexpr const tuzownershipadapterv1 &kPlainShellAdapter = tuz::core::Adapter<PlainShell>::kAdapter;
constexpr const tuzownershipadapterv1 &kHandleBridgeAdapter = tuz::core::Adapter<HandleBridge>::kAdapter;
constexpr const tuzownershipadapterv1 &kPlainBackingAdapter = tuz::core::Adapter<PlainBacking>::kAdapter;
constexpr const tuzownershipadapterv1 &kCertifiedBackingAdapter = tuz::core::Adapter<CertifiedBacking>::kAdapter;
constexpr const tuzownershipadapterv1 &kLifetimeAdapter = tuz::core::Adapter<LifetimeNode>::kAdapter;
constexpr const tuzownershipadapterv1 &kCursorAdapter = tuz::core::Adapter<Cursor>::kAdapter;

// A shell a collector may take on: alive and neither busy, finalizing nor
// cleared (static shells are alive).
bool shellLive(const xvalue *v, uint16_t refused)
{
    const uint16_t f = flagsOf(v);
    return !(f & refused) && ((f & kStatic) || strongOf(v) > 0);
}

}  // namespace

extern "C" {

const tuzownershipadapterv1 *tuzValueOwnershipAdapterV1(tuzownershipref ref)
{
    if (!ref.Data)
        return nullptr;
    if (ref.Ops == &kShellOps) {
        const auto *v = static_cast<const xvalue *>(ref.Data);
        if (!shellLive(v, kBusy | kFinalizing | kCleared))
            return nullptr;
        if (isContainer(v) && (v->P.Box.Hash || v->P.Box.Equal || v->P.Box.User))
            return nullptr;
        if (v->Type == XVALUE_HANDLE && (!isWeakRef(v) || v->P.Handle.User || v->P.Handle.Trace))
            return nullptr;
        return &kPlainShellAdapter;
    }
    if (ref.Ops == &kBackingOps) {
        const auto *b = static_cast<const xvaluebacking *>(ref.Data);
        if (refsOf(b) < 1 || (b->Flags & (kBackingFinalizing | kBackingCleared)) || hasLifecycle(b))
            return nullptr;
        return &kPlainBackingAdapter;
    }
    return nullptr;
}

const tuzownershipadapterv1 *tuzValueObjectOwnershipAdapterV1(tuzownershipref ref,
                                                              const xvalueobjectownershipv1 *policy)
{
    if (!ref.Data || !policyValid(policy))
        return nullptr;
    if (ref.Ops == &kBackingOps)
        return certifiedLive(static_cast<const xvaluebacking *>(ref.Data), policy) ? &kCertifiedBackingAdapter
                                                                                   : nullptr;
    if (ref.Ops == &kLifetimeOps) {
        const auto *node = static_cast<const Lifetime *>(ref.Data);
        const bool ok = node->Policy == policy && !node->Cleared && __atomic_load_n(&node->Count, __ATOMIC_ACQUIRE) > 0 &&
                        node->Trace == policy->LifetimeTrace && node->Release == policy->LifetimeRelease;
        return ok ? &kLifetimeAdapter : nullptr;
    }
    if (ref.Ops == &kShellOps) {
        const auto *v = static_cast<const xvalue *>(ref.Data);
        if (v->Type != XVALUE_OBJECT || !shellLive(v, kStatic | kBusy | kFinalizing | kCleared) || v->P.Box.User ||
            !v->P.Box.Backing || !certifiedLive(v->P.Box.Backing, policy))
            return nullptr;
        const ObjectLife *life = lifeOf(v->P.Box.Backing);
        if (v->P.Box.Hash != life->IdentityHash || v->P.Box.Equal != life->IdentityEqual)
            return nullptr;
        return &kPlainShellAdapter;
    }
    return nullptr;
}

const tuzownershipadapterv1 *tuzValueHandleOwnershipAdapterV1(tuzownershipref ref, const xvaluehandleops *policy,
                                                              xvalueownershiptrace trace)
{
    if (!ref.Data || ref.Ops != &kShellOps || !policy)
        return nullptr;
    const auto *v = static_cast<const xvalue *>(ref.Data);
    if (v->Type != XVALUE_HANDLE || !shellLive(v, kStatic | kBusy | kFinalizing | kCleared) ||
        v->P.Handle.Ops != policy || v->P.Handle.Trace != trace || v->P.Handle.User)
        return nullptr;
    return &kHandleBridgeAdapter;
}

const tuzownershipadapterv1 *tuzValueCursorOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count = 0;
    if (!ref.Data || ref.Ops != &kCursorOps || !cursorCount(ref.Data, &count))
        return nullptr;
    return &kCursorAdapter;
}

}  // extern "C"
