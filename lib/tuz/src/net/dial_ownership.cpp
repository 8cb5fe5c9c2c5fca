/* The dial in the ownership graph: counted and traced only while quiet (no
 * hold, post or resolver hand-over in flight), reporting its engine while it
 * holds it, the pending resolve request, the resolved list, an undelivered
 * stream, the owned callback context and its errors. The adapter admits only
 * dials whose owned Done policy the plan lists. */
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"

namespace {

xnetdial *dialOf(const void *data) { return static_cast<xnetdial *>(const_cast<void *>(data)); }

bool quiet(const void *data)
{
    const xnetdial *d = dialOf(data);
    return !tuzNetDialBusy(d) && (!d->EngineHeld || !tuzNetEngineBusy(d->Engine));
}

bool busy(const void *data) { return !quiet(data); }

bool dialCount(const void *data, size_t *count)
{
    return data && quiet(data) && tuz::net::countRead(dialOf(data)->RefCount, count);
}

bool visitIf(tuzownershipref ref, tuzownershipvisitor visitor, ptr context)
{
    return !ref.Data || visitor(ref, context);
}

bool dialTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || !quiet(data))
        return false;
    const xnetdial *d = dialOf(data);
    return (!d->EngineHeld || visitIf(tuzNetEngineOwnership(d->Engine), visitor, context)) &&
           visitIf(tuzNetResolveOpOwnership(d->Resolve), visitor, context) &&
           visitIf(tuzNetAddrListOwnership(d->List), visitor, context) &&
           visitIf(tuzNetStreamOwnership(d->Stream), visitor, context) &&
           (!d->Policy || d->Completed || visitor(tuzownershipref{d->DoneData, d->Policy->Ops}, context)) &&
           visitIf(tuzErrorOwnership(d->ResolveError), visitor, context) &&
           visitIf(tuzErrorOwnership(d->Error), visitor, context) &&
           visitIf(tuzErrorOwnership(d->CandidateError), visitor, context);
}

const tuzownershipops kDialOps = {.Count = dialCount, .Trace = dialTrace};

bool adapterHold(const void *data) { return tuzNetDialRetain(dialOf(data)); }
void adapterDrop(const void *data) { tuzNetDialRelease(dialOf(data)); }

bool adapterClaim(const void *data, const void *token)
{
    if (!token || !quiet(data))
        return false;
    const void *none = nullptr;
    return dialOf(data)->ClaimPlan.compare_exchange_strong(none, token, std::memory_order_acq_rel);
}

void adapterRestore(const void *data, const void *token)
{
    const void *held = token;
    dialOf(data)->ClaimPlan.compare_exchange_strong(held, nullptr, std::memory_order_acq_rel);
}

void nothing(const void *, const void *) {}

const tuzownershipadapterv1 kDialAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = adapterHold,
    .Drop = adapterDrop,
    .Claim = adapterClaim,
    .Restore = adapterRestore,
    .Finalize = nullptr,
    .Clear = nothing,
    .Finish = nullptr,
};

const tuzownershipquiescencev1 kDialQuiescence = {sizeof(tuzownershipquiescencev1), &kDialOps, busy};

}  // namespace

extern "C" {

const tuzownershipops *tuzNetDialOwnershipOps(void) { return &kDialOps; }

tuzownershipref tuzNetDialOwnership(const xnetdial *dial)
{
    return dial ? tuzownershipref{dial, &kDialOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetDialOwnershipAdapterV1(tuzownershipref ref,
                                                          const xnetdialownershipv1 *const *policies, size_t count)
{
    if (ref.Ops != &kDialOps || !ref.Data || !quiet(ref.Data))
        return nullptr;
    const xnetdial *d = dialOf(ref.Data);
    if (!d->Policy)
        return nullptr;
    for (size_t i = 0; i < count && policies; i++)
        if (policies[i] == d->Policy)
            return &kDialAdapter;
    return nullptr;
}

const tuzownershipquiescencev1 *tuzNetDialOwnershipQuiescenceV1Get(void) { return &kDialQuiescence; }

}  // extern "C"
