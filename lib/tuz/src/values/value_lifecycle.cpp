/* Object lifecycles: a finalizer that runs once when the last owner of an
 * object backing goes, an owned finalizer context with its own release, a
 * shared lifetime node that every copy of the backing keeps alive, and the
 * two-step construction during which the finalizer stays disarmed. A backing
 * bound to a finalizer is never split by copy on write. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

// The lifecycle of an OBJECT shell that is neither busy nor finalizing.
const ObjectLife *objectLife(xvalue *object)
{
    if (!object) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (flagsOf(object) & (kBusy | kFinalizing)) {
        tuzRaiseState();
        return nullptr;
    }
    if (object->Type != XVALUE_OBJECT) {
        tuzRaiseType();
        return nullptr;
    }
    if (!object->P.Box.Backing || refsOf(object->P.Box.Backing) < 1) {
        tuzRaiseState();
        return nullptr;
    }
    return lifeOf(object->P.Box.Backing);
}

// As objectLife, for a backing with no other reference (and a shell with
// none either when unique is set).
xvaluebacking *soleObject(xvalue *object, bool unique)
{
    if (!objectLife(object))
        return nullptr;
    xvaluebacking *b = object->P.Box.Backing;
    if (refsOf(b) != 1 || (unique && strongOf(object) != 1)) {
        tuzRaiseState();
        return nullptr;
    }
    return b;
}

// The common frame of the bindings that start a lifecycle: the object's sole
// backing, with no finalizer and no pending construction yet; fill sets the
// fields and flags.
template <class Fill>
bool bindFresh(xvalue *object, bool unique, Fill fill)
{
    Mutation m;
    xvaluebacking *b = soleObject(object, unique);
    if (!b)
        return false;
    ObjectLife *life = lifeMake(b);
    if (!life)
        return false;
    if (life->Flags & (kFinalizerBound | kConstructionPending)) {
        tuzRaiseState();
        return false;
    }
    fill(life);
    return true;
}

bool bindFinalizer(xvalue *object, xvalueobjectfinalizer finalizer, ptr userData)
{
    if (!object || !finalizer) {
        tuzRaiseArgument();
        return false;
    }
    return bindFresh(object, false, [&](ObjectLife *life) {
        life->Finalizer = finalizer;
        life->Context = userData;
        life->Flags |= kFinalizerBound;
    });
}

bool bindOwned(xvalue *object, xvalueobjectfinalizer finalizer, ptr context, tuzownershiptrace trace,
               xvalueobjectfinalizerrelease release, bool prepare)
{
    if (!object || !finalizer || !release || (context && !trace)) {
        tuzRaiseArgument();
        return false;
    }
    return bindFresh(object, true, [&](ObjectLife *life) {
        life->Finalizer = finalizer;
        life->Context = context;
        life->ContextTrace = trace;
        life->Release = release;
        life->Flags |= kFinalizerBound | (prepare ? kConstructionPending : 0);
    });
}

}  // namespace

namespace tuz::value {

bool lifeCopy(xvaluebacking *copy, const xvaluebacking *source)
{
    const ObjectLife *from = lifeIf(source);
    // A finalizer duty never travels: neither its fields nor its pending mark.
    const bool pending = from && (from->Flags & kConstructionPending) && !(from->Flags & kFinalizerBound);
    if (!from || (!from->Node && !from->Policy && !from->IdentityHash && !from->IdentityEqual && !pending))
        return true;
    ObjectLife *to = lifeMake(copy);
    if (!to)
        return false;
    if (from->Node && tuzRefTryRetain(&from->Node->Count) < 0) {
        tuzRaiseState();
        return false;
    }
    to->Node = from->Node;
    to->Policy = from->Policy;
    to->IdentityHash = from->IdentityHash;
    to->IdentityEqual = from->IdentityEqual;
    if (pending)
        to->Flags |= kConstructionPending;
    if (to->Policy)
        discoveryAdd(copy);
    return true;
}

bool objectFinalize(xvaluebacking *b, xvalue *lender, Mutation &m, bool outside)
{
    ObjectLife *life = lifeIf(b);
    if (!life)
        return true;
    if (life->Flags & kConstructionPending) {
        // An object never committed drops its fields and context only.
        life->Flags &= ~kConstructionPending;
        life->Finalizer = nullptr;
    }
    if (!life->Finalizer)
        return true;
    if (!lender) {
        tuzRaiseState();
        return false;
    }
    const xvalueobjectfinalizer finalizer = life->Finalizer;
    life->Finalizer = nullptr;  // at most once, whatever happens next
    b->Flags |= kBackingFinalizing;
    __atomic_store_n(&b->Count, 1, __ATOMIC_RELEASE);
    flagsSet(lender, kFinalizing);
    flagsClear(lender, kBusy);
    {
        UserCall call;
        Outside out(m, outside);
        finalizer(lender, life->Context);
    }
    flagsSet(lender, kBusy);
    flagsClear(lender, kFinalizing);
    if (!life->Release) {
        life->Context = nullptr;  // never owned
        life->ContextTrace = nullptr;
    }
    b->Flags &= ~kBackingFinalizing;
    // Something the finalizer started (an iteration) may hold it now.
    return tuzRefTryRelease(&b->Count) == 0;
}

void objectLifeEnd(xvaluebacking *b, Mutation &m, bool outside)
{
    ObjectLife *life = lifeIf(b);
    if (!life)
        return;
    if (xvalueobjectfinalizerrelease release = life->Release) {
        const ptr context = life->Context;
        life->Release = nullptr;
        life->Context = nullptr;
        life->ContextTrace = nullptr;
        UserCall call;
        Outside out(m, outside);
        release(context);
    }
    if (Lifetime *node = life->Node) {
        life->Node = nullptr;
        lifetimeRelease(node, m);
    }
}

void lifetimeRelease(Lifetime *node, Mutation &m)
{
    if (tuzRefTryRelease(&node->Count) != 0)
        return;
    if (node->Release) {
        UserCall call;
        Outside out(m, lifetimeCallbacksCertified(node));
        node->Release(node->Context);
    }
    tuzFreeAt(node, TUZ_HERE);
}

}  // namespace tuz::value

extern "C" {

bool tuzValueObjectFinalizerBind(xvalue *object, xvalueobjectfinalizer finalizer, ptr userData)
{
    return bindFinalizer(object, finalizer, userData);
}

xvalue *tuzValueObjectFinalizerBindTake(xvalue *object, xvalueobjectfinalizer finalizer, ptr userData)
{
    xerror *earlier = tuzErrorSwap(nullptr);
    if (bindFinalizer(object, finalizer, userData)) {
        tuzErrorFree(tuzErrorSwap(earlier));
        return object;
    }
    xerror *failure = tuzErrorSwap(nullptr);
    if (object && !(flagsOf(object) & kStatic)) {
        Mutation m;
        releaseShell(object, m);
    }
    // The earlier error wins; the binding's error otherwise.
    tuzErrorFree(tuzErrorSwap(earlier ? earlier : failure));
    if (earlier)
        tuzErrorFree(failure);
    return nullptr;
}

bool tuzValueObjectFinalizerBindOwned(xvalue *object, xvalueobjectfinalizer finalizer, ptr context,
                                      tuzownershiptrace trace, xvalueobjectfinalizerrelease release)
{
    return bindOwned(object, finalizer, context, trace, release, false);
}

bool tuzValueObjectFinalizerPrepareOwned(xvalue *object, xvalueobjectfinalizer finalizer, ptr context,
                                         tuzownershiptrace trace, xvalueobjectfinalizerrelease release)
{
    return bindOwned(object, finalizer, context, trace, release, true);
}

bool tuzValueObjectFinalizerCommit(xvalue *object)
{
    Mutation m;
    if (!objectLife(object))
        return false;
    ObjectLife *life = lifeIf(object->P.Box.Backing);
    if (!life || !(life->Flags & kConstructionPending) || !(life->Flags & kFinalizerBound) || !life->Finalizer ||
        !life->Release) {
        tuzRaiseState();
        return false;
    }
    life->Flags &= ~kConstructionPending;
    return true;
}

bool tuzValueObjectFinalizerOwnershipBind(xvalue *object, tuzownershiptrace trace)
{
    if (!object || !trace) {
        tuzRaiseArgument();
        return false;
    }
    Mutation m;
    xvaluebacking *b = soleObject(object, true);
    if (!b)
        return false;
    ObjectLife *life = lifeIf(b);
    if (!life || !(life->Flags & kFinalizerBound) || !life->Finalizer || life->ContextTrace) {
        tuzRaiseState();
        return false;
    }
    life->ContextTrace = trace;
    return true;
}

bool tuzValueObjectLifetimeBindOwned(xvalue *object, ptr context, tuzownershiptrace trace,
                                     xvalueobjectfinalizerrelease release)
{
    if (!object || !release || (context && !trace)) {
        tuzRaiseArgument();
        return false;
    }
    Mutation m;
    xvaluebacking *b = soleObject(object, true);
    if (!b)
        return false;
    ObjectLife *life = lifeMake(b);
    if (!life)
        return false;
    if (life->Node) {
        tuzRaiseState();
        return false;
    }
    auto *node = static_cast<Lifetime *>(tuzCallocAt(1, sizeof(Lifetime), TUZ_HERE));
    if (!node)
        return false;
    node->Count = 1;
    node->Context = context;
    node->Trace = trace;
    node->Release = release;
    life->Node = node;
    return true;
}

bool tuzValueObjectConstructionPrepare(xvalue *object)
{
    return bindFresh(object, true, [](ObjectLife *life) { life->Flags |= kConstructionPending; });
}

bool tuzValueObjectConstructionCommit(xvalue *object)
{
    Mutation m;
    if (!objectLife(object))
        return false;
    ObjectLife *life = lifeIf(object->P.Box.Backing);
    if (!life || !(life->Flags & kConstructionPending) ||
        ((life->Flags & kFinalizerBound) && (!life->Finalizer || !life->Release))) {
        tuzRaiseState();
        return false;
    }
    life->Flags &= ~kConstructionPending;
    return true;
}

}  // extern "C"
