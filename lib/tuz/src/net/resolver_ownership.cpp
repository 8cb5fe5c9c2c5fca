/* The resolver and its requests in the ownership graph: a resolver is
 * certified only while idle (every thread parked, nothing queued, running or
 * waiting for delivery, the lists agreeing with their counters) and reports
 * its cancellation error, owned lookup context, waiting and ready requests
 * and cached answers; a request reports its resolver, answer and owned
 * callback context. Preparation shuts an idle resolver down. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/resolver_internal.h"

using tuz::core::policyListed;
using tuz::core::visitIf;

namespace {

/* Caller holds the lock. */
bool idleLocked(const xnetresolver *r)
{
    // Parked has to equal ThreadCount while Exited is zero, so a pool of four with three parked is
    // busy, and so is one with a thread gone. Counters are tested beside the queue heads, so a job
    // already taken off a list but still counted keeps the resolver busy.
    return r->CreatorAlive && !r->Retired.load() && !r->Closing && !r->Joining && r->CallbacksRunning == 0 &&
           r->Parked == r->ThreadCount && r->Exited == 0 && !r->QueueHead && !r->ReadyHead &&
           r->ActiveQueries == 0 && r->QueuedQueries == 0 && r->RunningQueries == 0 && r->ReadyCallbacks == 0 &&
           r->Outstanding == 0;
}

struct ResolverSpec {
    using Type = xnetresolver;
    static constexpr auto Refs = &xnetresolver::RefCount;
    static constexpr auto Plan = &xnetresolver::ClaimPlan;
    static constexpr bool EdgesCertify = true;

    static bool busy(const xnetresolver *r)
    {
        // Taking the lock modifies a member, hence the cast; the resolver is otherwise only read
        // here.
        TuzPlatformLockGuard guard(&const_cast<xnetresolver *>(r)->Lock);
        return !idleLocked(r);
    }

    /* Idle and reported under one lock. */
    static bool edges(const xnetresolver *cr, tuzownershipvisitor visitor, ptr context)
    {
        xnetresolver *r = const_cast<xnetresolver *>(cr);
        TuzPlatformLockGuard guard(&r->Lock);
        // The idle test is made again because work may be queued once busy has let go of the lock.
        // The visitor runs with the lock held, so the edges it sees belong to the idle state just
        // tested.
        if (!idleLocked(r))
            return false;
        if (!visitIf(tuzErrorOwnership(r->CancelError), visitor, context))
            return false;
        // Lookup data is reported when a policy came with it; without one there are no Ops to
        // describe the edge.
        if (r->LookupPolicy && !visitor(tuzownershipref{r->Config.LookupData, r->LookupPolicy->Ops}, context))
            return false;
        return tuzNetResolverCacheTrace(r, visitor, context);
    }

    static bool hold(xnetresolver *r) { return tuzNetResolverRetain(r); }
    static void drop(xnetresolver *r) { tuzNetResolverRelease(r); }

    static bool ready(const xnetresolver *r) { return r->Retired.load(std::memory_order_acquire); }

    static tuzownershipprepareresult prepare(xnetresolver *r, const void *token)
    {
        // A null token is refused before the comparison, since it would otherwise match a plan
        // that is itself null.
        if (!token || r->ClaimPlan.load(std::memory_order_acquire) != token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        // Teardown runs after a shutdown that returned 1 and before READY is reported. A 0 becomes
        // BUSY with nothing torn down here, and other values count as failure.
        switch (tuzNetResolverShutdown(r, false, token)) {
        case 1:
            tuzNetResolverTeardown(r);
            return TUZ_OWNERSHIP_PREPARE_READY;
        case 0:
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        default:
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        }
    }
};

/* A request is claimed while quiet and has nothing to restore or clear. */
struct OpSpec {
    using Type = xnetresolveop;
    static constexpr auto Refs = &xnetresolveop::RefCount;

    static bool busy(const xnetresolveop *op)
    {
        // A request that has left PENDING and RUNNING is still busy while it is dispatching, or
        // while it has a policy and Delivered is unset. Without a policy, Delivered is not
        // consulted.
        uint32_t state = op->State.load(std::memory_order_acquire);
        return state == XNET_RESOLVE_PENDING || state == XNET_RESOLVE_RUNNING || op->Dispatching ||
               (op->Policy && !op->Delivered);
    }

    static bool edges(const xnetresolveop *op, tuzownershipvisitor visitor, ptr context)
    {
        // The chain stops at the first edge the visitor refuses, and that refusal becomes the
        // result. Callback data is an edge only when a policy supplies its Ops.
        return visitor(tuzNetResolverOwnership(op->Resolver), context) &&
               visitIf(tuzNetAddrListOwnership(op->List), visitor, context) &&
               visitIf(tuzErrorOwnership(op->Error), visitor, context) &&
               (!op->Policy || visitor(tuzownershipref{op->Data, op->Policy->Ops}, context));
    }

    static bool hold(xnetresolveop *op) { return tuzNetResolveOpRef(op) != nullptr; }
    static void drop(xnetresolveop *op) { tuzNetResolveOpDestroy(op); }
};

using Resolver = tuz::core::Ownership<ResolverSpec>;
using Op = tuz::core::Ownership<OpSpec>;

}  // namespace

extern "C" {

tuzownershipref tuzNetResolverOwnership(const xnetresolver *resolver) { return Resolver::ref(resolver); }

const tuzownershipadapterv1 *tuzNetResolverOwnershipAdapterV1(tuzownershipref ref,
                                                             const xnetresolverlookupownershipv1 *const *policies,
                                                             size_t count, const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    const xnetresolver *r = Resolver::certifiedOf(ref);
    // An uncertified ref gives a null r, which is tested first so that LookupPolicy is not read
    // through it. A resolver with a lookup policy must find it in the caller's list; one without
    // depends on the default lookup test.
    return Resolver::offer(r && (r->LookupPolicy ? policyListed(r->LookupPolicy, policies, count)
                                                 : tuzNetResolverDefaultLookup(r)),
                           preparation);
}

const tuzownershipquiescencev1 *tuzNetResolverOwnershipQuiescenceV1Get(void) { return &Resolver::kQuiescence; }

tuzownershipref tuzNetResolveOpOwnership(const xnetresolveop *request) { return Op::ref(request); }

const tuzownershipadapterv1 *tuzNetResolveOpOwnershipAdapterV1(tuzownershipref ref,
                                                              const xnetresolveownershipv1 *const *policies,
                                                              size_t count)
{
    const xnetresolveop *op = Op::certifiedOf(ref);
    // The conditional applies to the whole && chain. A request without a callback policy passes
    // even with an empty list, while one with a policy needs it listed.
    return op && (!op->Policy || policyListed(op->Policy, policies, count)) ? &Op::kAdapter : nullptr;
}

const tuzownershipquiescencev1 *tuzNetResolveOpOwnershipQuiescenceV1Get(void) { return &Op::kQuiescence; }

}  // extern "C"
