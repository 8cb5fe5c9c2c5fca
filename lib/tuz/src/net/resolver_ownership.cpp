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

namespace {

xnetresolver *resolverOf(const void *data) { return static_cast<xnetresolver *>(const_cast<void *>(data)); }
xnetresolveop *opOf(const void *data) { return static_cast<xnetresolveop *>(const_cast<void *>(data)); }

/* Caller holds the lock. */
bool idleLocked(const xnetresolver *r)
{
    return r->CreatorAlive && !r->Retired.load() && !r->Closing && !r->Joining && r->CallbacksRunning == 0 &&
           r->Parked == r->ThreadCount && r->Exited == 0 && !r->QueueHead && !r->ReadyHead &&
           r->ActiveQueries == 0 && r->QueuedQueries == 0 && r->RunningQueries == 0 && r->ReadyCallbacks == 0 &&
           r->Outstanding == 0;
}

bool busy(const void *data)
{
    xnetresolver *r = resolverOf(data);
    TuzPlatformLockGuard guard(&r->Lock);
    return !idleLocked(r);
}

bool resolverCount(const void *data, size_t *count)
{
    if (!data || !count || busy(data))
        return false;
    return tuz::net::countRead(resolverOf(data)->RefCount, count);
}

bool resolverTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor)
        return false;
    xnetresolver *r = resolverOf(data);
    TuzPlatformLockGuard guard(&r->Lock);
    if (!idleLocked(r))
        return false;
    tuzownershipref cancel = tuzErrorOwnership(r->CancelError);
    if (cancel.Data && !visitor(cancel, context))
        return false;
    if (r->LookupPolicy && !visitor(tuzownershipref{r->Config.LookupData, r->LookupPolicy->Ops}, context))
        return false;
    return tuzNetResolverCacheTrace(r, visitor, context);
}

const tuzownershipops kResolverOps = {.Count = resolverCount, .Trace = resolverTrace};

bool resolverHold(const void *data) { return tuzNetResolverRetain(resolverOf(data)); }
void resolverDrop(const void *data) { tuzNetResolverRelease(resolverOf(data)); }

bool resolverClaim(const void *data, const void *token)
{
    return token && !busy(data) && tuz::net::planClaim(resolverOf(data)->ClaimPlan, token);
}

void resolverRestore(const void *data, const void *token)
{
    tuz::net::planRestore(resolverOf(data)->ClaimPlan, token);
}

void nothing(const void *, const void *) {}

const tuzownershipadapterv1 kResolverAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = resolverHold,
    .Drop = resolverDrop,
    .Claim = resolverClaim,
    .Restore = resolverRestore,
    .Finalize = nullptr,
    .Clear = nothing,
    .Finish = nullptr,
};

bool prepareReady(const void *data) { return resolverOf(data)->Retired.load(std::memory_order_acquire); }

tuzownershipprepareresult prepare(const void *data, const void *token)
{
    xnetresolver *r = resolverOf(data);
    if (!token || r->ClaimPlan.load(std::memory_order_acquire) != token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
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

const tuzownershippreparationv1 kResolverPreparation = {sizeof(tuzownershippreparationv1), &kResolverAdapter,
                                                        prepareReady, prepare};

const tuzownershipquiescencev1 kResolverQuiescence = {sizeof(tuzownershipquiescencev1), &kResolverOps, busy};

/* ---- requests ---- */

bool opBusy(const void *data)
{
    const xnetresolveop *op = opOf(data);
    uint32_t state = op->State.load(std::memory_order_acquire);
    return state == XNET_RESOLVE_PENDING || state == XNET_RESOLVE_RUNNING || op->Dispatching ||
           (op->Policy && !op->Delivered);
}

bool opCount(const void *data, size_t *count)
{
    return data && count && !opBusy(data) && tuz::net::countRead(opOf(data)->RefCount, count);
}

bool opTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || opBusy(data))
        return false;
    const xnetresolveop *op = opOf(data);
    if (!visitor(tuzNetResolverOwnership(op->Resolver), context))
        return false;
    tuzownershipref list = tuzNetAddrListOwnership(op->List);
    if (list.Data && !visitor(list, context))
        return false;
    tuzownershipref error = tuzErrorOwnership(op->Error);
    if (error.Data && !visitor(error, context))
        return false;
    return !op->Policy || visitor(tuzownershipref{op->Data, op->Policy->Ops}, context);
}

const tuzownershipops kOpOps = {.Count = opCount, .Trace = opTrace};

bool opHold(const void *data) { return tuzNetResolveOpRef(opOf(data)) != nullptr; }
void opDrop(const void *data) { tuzNetResolveOpDestroy(opOf(data)); }
bool opClaim(const void *data, const void *token) { return token && !opBusy(data); }

const tuzownershipadapterv1 kOpAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = opHold,
    .Drop = opDrop,
    .Claim = opClaim,
    .Restore = nothing,
    .Finalize = nullptr,
    .Clear = nothing,
    .Finish = nullptr,
};

const tuzownershipquiescencev1 kOpQuiescence = {sizeof(tuzownershipquiescencev1), &kOpOps, opBusy};

}  // namespace

extern "C" {

tuzownershipref tuzNetResolverOwnership(const xnetresolver *resolver)
{
    return resolver ? tuzownershipref{resolver, &kResolverOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetResolverOwnershipAdapterV1(tuzownershipref ref,
                                                             const xnetresolverlookupownershipv1 *const *policies,
                                                             size_t count, const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kResolverOps || !ref.Data || busy(ref.Data))
        return nullptr;
    const xnetresolver *r = resolverOf(ref.Data);
    if (r->LookupPolicy) {
        bool admitted = false;
        for (size_t i = 0; i < count && policies && !admitted; i++)
            admitted = policies[i] == r->LookupPolicy;
        if (!admitted)
            return nullptr;
    } else if (!tuzNetResolverDefaultLookup(r)) {
        return nullptr;
    }
    if (preparation)
        *preparation = &kResolverPreparation;
    return &kResolverAdapter;
}

const tuzownershipquiescencev1 *tuzNetResolverOwnershipQuiescenceV1Get(void) { return &kResolverQuiescence; }

tuzownershipref tuzNetResolveOpOwnership(const xnetresolveop *request)
{
    return request ? tuzownershipref{request, &kOpOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetResolveOpOwnershipAdapterV1(tuzownershipref ref,
                                                              const xnetresolveownershipv1 *const *policies,
                                                              size_t count)
{
    if (ref.Ops != &kOpOps || !ref.Data || opBusy(ref.Data))
        return nullptr;
    const xnetresolveop *op = opOf(ref.Data);
    if (op->Policy) {
        bool admitted = false;
        for (size_t i = 0; i < count && policies && !admitted; i++)
            admitted = policies[i] == op->Policy;
        if (!admitted)
            return nullptr;
    }
    return &kOpAdapter;
}

const tuzownershipquiescencev1 *tuzNetResolveOpOwnershipQuiescenceV1Get(void) { return &kOpQuiescence; }

}  // extern "C"
