/* The proxy dial in the ownership graph: counted and traced only while quiet
 * (no hold or cancel post in flight, started, not finishing), reporting its
 * engine while it holds it, the proxy, the transport dial, the proxy stream,
 * the owned callback context, the handshake's own edges and the recorded
 * error. The adapter admits only dials whose owned Done policy the plan
 * lists. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

namespace {

xnetproxydial *dialOf(const void *data) { return static_cast<xnetproxydial *>(const_cast<void *>(data)); }

bool quiet(const void *data)
{
    const xnetproxydial *d = dialOf(data);
    return !tuzNetProxyDialBusy(d) && (!d->EngineHeld || !tuzNetEngineBusy(d->Engine));
}

bool busy(const void *data) { return !quiet(data); }

bool dialCount(const void *data, size_t *count)
{
    if (!data || !count || !quiet(data))
        return false;
    int32_t n = dialOf(data)->RefCount.load(std::memory_order_acquire);
    if (n <= 0)
        return false;
    *count = (size_t)n;
    return true;
}

bool visitIf(tuzownershipref ref, tuzownershipvisitor visitor, ptr context)
{
    return !ref.Data || visitor(ref, context);
}

bool dialTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || !quiet(data))
        return false;
    const xnetproxydial *d = dialOf(data);
    const xnetproxyhandshake *h = d->Handshake;
    return (!d->EngineHeld || visitIf(tuzNetEngineOwnership(d->Engine), visitor, context)) &&
           visitIf(tuzNetProxyOwnership(d->Proxy), visitor, context) &&
           visitIf(tuzNetDialOwnership(d->Transport.load(std::memory_order_acquire)), visitor, context) &&
           visitIf(tuzNetStreamOwnership(d->Stream.load(std::memory_order_acquire)), visitor, context) &&
           (!d->Policy || d->Completed || visitor(tuzownershipref{d->DoneData, d->Policy->Ops}, context)) &&
           (!h || (tuzNetProxyHandshakeOwnershipTrace(h, visitor, context) &&
                   visitIf(tuzErrorOwnership(tuzNetProxyHandshakeError(h)), visitor, context))) &&
           visitIf(tuzErrorOwnership(d->Error), visitor, context);
}

const tuzownershipops kDialOps = {.Count = dialCount, .Trace = dialTrace};

bool adapterHold(const void *data) { return tuzNetProxyDialRetain(dialOf(data)); }
void adapterDrop(const void *data) { tuzNetProxyDialRelease(dialOf(data)); }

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

const tuzownershipops *tuzNetProxyDialOwnershipOps(void) { return &kDialOps; }

tuzownershipref tuzNetProxyDialOwnership(const xnetproxydial *dial)
{
    return dial ? tuzownershipref{dial, &kDialOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetProxyDialOwnershipAdapterV1(tuzownershipref ref,
                                                               const xnetproxydialownershipv1 *const *policies,
                                                               size_t count)
{
    if (ref.Ops != &kDialOps || !ref.Data || !quiet(ref.Data))
        return nullptr;
    const xnetproxydial *d = dialOf(ref.Data);
    if (!d->Policy)
        return nullptr;
    for (size_t i = 0; i < count && policies; i++)
        if (policies[i] == d->Policy)
            return &kDialAdapter;
    return nullptr;
}

const tuzownershipquiescencev1 *tuzNetProxyDialOwnershipQuiescenceV1Get(void) { return &kDialQuiescence; }

}  // extern "C"
