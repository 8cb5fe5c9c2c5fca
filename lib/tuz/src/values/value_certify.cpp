/* Objects certified for a collector's lifecycle policy: certification of a
 * prepared object, its identity callbacks, guarded reads of one or two
 * certified objects, and the discovery list through which a collector finds
 * every certified backing (copies included) under its freeze. The list is
 * changed under a spin word by the value operations that certify, copy and
 * destroy backings; it holds no references. */
#include "values/value_ownership_internal.h"

#include "core/spin_internal.h"

using namespace tuz::value;

namespace {

volatile uint32_t gDiscoveryWord = 0;
xvaluebacking *gDiscoveryHead = nullptr;

bool lifetimeCertifiedFor(const Lifetime *node, const xvalueobjectownershipv1 *p)
{
    return node && node->Policy == p;
}

// A receiver of a guarded read: a certified object nobody claims or clears.
bool readReceiver(const xvalue *v, const xvalueobjectownershipv1 *p)
{
    if (!readable(v))
        return false;
    if (v->Type != XVALUE_OBJECT) {
        tuzRaiseType();
        return false;
    }
    const xvaluebacking *b = v->P.Box.Backing;
    bool ok = !(flagsOf(v) & (kStatic | kFinalizing | kCleared)) && strongOf(v) > 0 && !v->Claim && b &&
              refsOf(b) > 0 && !b->Claim && !(b->Flags & (kBackingFinalizing | kBackingCleared)) &&
              certifiedFor(b, p) && !v->P.Box.User;
    if (ok) {
        const ObjectLife *life = lifeOf(b);
        ok = !life->ShellClaim && !life->Node->Claim && !life->Node->Cleared && life->Node->Count > 0 &&
             v->P.Box.Hash == life->IdentityHash && v->P.Box.Equal == life->IdentityEqual;
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool fail(void (*raise)())
{
    raise();
    return false;
}

}  // namespace

namespace tuz::value {

bool policyValid(const xvalueobjectownershipv1 *p)
{
    return p && p->size == sizeof(xvalueobjectownershipv1) && p->Finalize && p->FinalizerTrace &&
           p->FinalizerRelease && p->LifetimeTrace && p->LifetimeRelease && p->FinalizeChecked;
}

bool lifecycleMatches(const ObjectLife *life, const xvalueobjectownershipv1 *p)
{
    const bool bare = !life->Finalizer && !life->Context && !life->ContextTrace && !life->Release;
    if (!(life->Flags & kFinalizerBound) || bare)
        return bare;
    // Armed, or already run by the collector (the context waits for Finish).
    return (!life->Finalizer || life->Finalizer == p->Finalize) && life->ContextTrace == p->FinalizerTrace &&
           life->Release == p->FinalizerRelease;
}

bool certifiedFor(const xvaluebacking *b, const xvalueobjectownershipv1 *p)
{
    if (b->Type != XVALUE_OBJECT)
        return false;
    const ObjectLife *life = lifeOf(b);
    return life->Policy == p && lifecycleMatches(life, p) && lifetimeCertifiedFor(life->Node, p);
}

bool certifiedLive(const xvaluebacking *b, const xvalueobjectownershipv1 *p)
{
    return refsOf(b) > 0 && !(b->Flags & (kBackingFinalizing | kBackingCleared)) && certifiedFor(b, p) &&
           !(lifeOf(b)->Flags & kConstructionPending);
}

bool certifiedCallbacks(const xvaluebacking *b)
{
    const ObjectLife *life = lifeOf(b);
    const xvalueobjectownershipv1 *p = life->Policy;
    return p && lifecycleMatches(life, p) && (!life->Node || lifetimeCallbacksCertified(life->Node));
}

bool lifetimeCallbacksCertified(const Lifetime *node)
{
    return node->Policy && node->Release == node->Policy->LifetimeRelease && node->Trace == node->Policy->LifetimeTrace;
}

void discoveryAdd(xvaluebacking *b)
{
    ObjectLife *life = lifeIf(b);
    if (!life)
        return;
    TuzSpinGuard lock(&gDiscoveryWord);
    if (life->Flags & kListed)
        return;
    life->DiscoveryPrev = nullptr;
    life->DiscoveryNext = gDiscoveryHead;
    if (gDiscoveryHead)
        lifeIf(gDiscoveryHead)->DiscoveryPrev = b;
    gDiscoveryHead = b;
    life->Flags |= kListed;
}

void discoveryRemove(xvaluebacking *b)
{
    ObjectLife *life = lifeIf(b);
    if (!life)
        return;
    TuzSpinGuard lock(&gDiscoveryWord);
    if (!(life->Flags & kListed))
        return;
    if (life->DiscoveryPrev)
        lifeIf(life->DiscoveryPrev)->DiscoveryNext = life->DiscoveryNext;
    else
        gDiscoveryHead = life->DiscoveryNext;
    if (life->DiscoveryNext)
        lifeIf(life->DiscoveryNext)->DiscoveryPrev = life->DiscoveryPrev;
    life->DiscoveryPrev = nullptr;
    life->DiscoveryNext = nullptr;
    life->Flags &= ~kListed;
}

}  // namespace tuz::value

extern "C" {

bool tuzValueObjectOwnershipBindV1(xvalue *object, const xvalueobjectownershipv1 *policy)
{
    if (!object || !policyValid(policy))
        return fail(tuzRaiseArgument);
    Mutation m;
    if (!readable(object))
        return false;
    if (object->Type != XVALUE_OBJECT)
        return fail(tuzRaiseType);
    xvaluebacking *b = object->P.Box.Backing;
    if ((flagsOf(object) & (kFinalizing | kCleared)) || strongOf(object) != 1 || object->Claim || !b ||
        refsOf(b) != 1 || b->Claim)
        return fail(tuzRaiseState);
    // Only a pending construction with a lifetime node qualifies: both made the fields.
    ObjectLife *life = lifeIf(b);
    if (!life)
        return fail(tuzRaiseState);
    Lifetime *node = life->Node;
    const bool finalizerFits = life->Finalizer ? life->Finalizer == policy->Finalize &&
                                                     life->ContextTrace == policy->FinalizerTrace &&
                                                     life->Release == policy->FinalizerRelease
                                               : !life->Context && !life->ContextTrace && !life->Release &&
                                                     !(life->Flags & kFinalizerBound);
    if (life->ShellClaim || life->Policy || !(life->Flags & kConstructionPending) || !node || node->Count != 1 ||
        node->Policy || node->Trace != policy->LifetimeTrace || node->Release != policy->LifetimeRelease ||
        !finalizerFits)
        return fail(tuzRaiseState);
    life->Policy = policy;
    node->Policy = policy;
    discoveryAdd(b);
    return true;
}

bool tuzValueObjectIdentityBindV1(xvalue *object, xvalueidentityhash hash, xvalueidentityequal equal,
                                  const xvalueobjectownershipv1 *policy)
{
    if (!object || !hash || !equal || !policyValid(policy))
        return fail(tuzRaiseArgument);
    Mutation m;
    const xvaluebacking *b = object->P.Box.Backing;
    if ((flagsOf(object) & (kBusy | kCleared)) || object->Type != XVALUE_OBJECT || !b || !certifiedFor(b, policy))
        return fail(tuzRaiseState);
    ObjectLife *life = lifeIf(b);  // certified: the fields exist
    if (life->IdentityHash) {
        if (life->IdentityHash != hash || life->IdentityEqual != equal)
            return fail(tuzRaiseState);
        if (object->P.Box.Hash == hash && object->P.Box.Equal == equal && !object->P.Box.User)
            return true;
    }
    if (object->Claim || b->Claim || life->ShellClaim || (flagsOf(object) & kFinalizing))
        return fail(tuzRaiseState);
    if (!tuzValueIdentityBind(object, hash, equal, nullptr))
        return false;
    life->IdentityHash = hash;
    life->IdentityEqual = equal;
    return true;
}

bool tuzValueObjectReadV1(const xvalue *left, const xvalue *right, const xvalueobjectownershipv1 *policy,
                          xvalueobjectreadvisitorv1 visitor, ptr context)
{
    if (!policyValid(policy) || !visitor)
        return fail(tuzRaiseArgument);
    Mutation m;
    if (!readReceiver(left, policy) || (right && !readReceiver(right, policy)))
        return false;
    xvaluebacking *lb = left->P.Box.Backing;
    xvaluebacking *rb = right ? right->P.Box.Backing : nullptr;
    // The backings stay alive and the shells unchangeable for the visit.
    if (!backingRetain(lb))
        return fail(tuzRaiseState);
    if (rb && rb != lb && !backingRetain(rb)) {
        backingRelease(lb, nullptr, m);
        return fail(tuzRaiseState);
    }
    const xvalue *shells[2] = {left, right ? right : left};
    bool ok = busyMarkAll(shells, 2);
    if (ok) {
        const xvalueobjectreadv1 lv{lb, left->TypeId};
        const xvalueobjectreadv1 rv{rb, right ? right->TypeId : 0};
        TuzErrorAside aside;
        ok = visitor(&lv, right ? &rv : nullptr, context);
        if (ok)
            ok = aside.keepRaised();
        else if (aside.keepRaised())
            tuzRaiseState();  // the visitor failed without saying why
        busyClearAll(shells, 2);
    }
    if (rb && rb != lb)
        backingRelease(rb, nullptr, m);
    backingRelease(lb, nullptr, m);
    return ok;
}

const xvalue *tuzValueObjectReadGetV1(const xvalueobjectreadv1 *view, xstrview key)
{
    if (!view) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!NameKeys::valid(key))
        return nullptr;
    xvalue **slot = NameKeys::find(view->Backing, key);
    return slot ? *slot : nullptr;
}

ptr tuzValueObjectReadLifetimeV1(const xvalueobjectreadv1 *view)
{
    if (!view) {
        tuzRaiseArgument();
        return nullptr;
    }
    return lifeOf(view->Backing)->Node->Context;
}

uint64 tuzValueObjectReadTypeIdV1(const xvalueobjectreadv1 *view)
{
    if (!view) {
        tuzRaiseArgument();
        return 0;
    }
    return view->TypeId;
}

bool tuzValueObjectOwnershipDiscoverV1(const xvalueobjectownershipv1 *policy, xvalueobjectdiscoverv1 visitor,
                                       ptr context)
{
    if (!policyValid(policy) || !visitor)
        return fail(tuzRaiseArgument);
    // The caller's freeze keeps every value operation, and so the list, still.
    for (xvaluebacking *b = gDiscoveryHead; b; b = lifeOf(b)->DiscoveryNext) {
        const ObjectLife *life = lifeOf(b);
        if (life->Policy != policy)
            continue;
        if (!lifetimeCertifiedFor(life->Node, policy))
            return fail(tuzRaiseState);
        if (!visitor(tuzownershipref{b, &kBackingOps}, life->Node->Context, context))
            return false;
    }
    return true;
}

}  // extern "C"
