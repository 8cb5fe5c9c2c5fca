/* The TLS dial in the ownership graph. Count and Trace answer only while the
 * dial is quiet (completed, its transport done, no timer or post pending);
 * Trace reports the engine (twice while the dial also holds a reference),
 * the owner data, the proxy and TCP dials, the stream, a session not yet
 * attached and the error. Only owned dials whose record the plan lists are
 * admitted; preparing a running dial asks it to cancel, on its worker. */
#include <utility>

#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "tls/error_internal.h"
#include "tls/tls_dial_internal.h"

namespace tuz::tls {

namespace {

using core::visitIf;

uint32_t collectOf(const xtlsdial *d) { return d->Collect.load(std::memory_order_acquire); }

bool holdsClaim(const xtlsdial *d, const void *token) { return token && d->ClaimPlan.load() == token; }

struct DialSpec {
    using Type = xtlsdial;
    static constexpr auto Refs = &xtlsdial::RefCount;
    static constexpr auto Plan = &xtlsdial::ClaimPlan;

    static bool busy(const xtlsdial *d) { return dialBusy(d) || (d->EngineHeld && tuzNetEngineBusy(d->Engine)); }

    static bool edges(const xtlsdial *d, tuzownershipvisitor visitor, ptr context)
    {
        tuzownershipref engine = tuzNetEngineOwnership(d->Engine);
        return (!d->EngineHeld || visitor(engine, context)) && (!d->EngineRetained || visitor(engine, context)) &&
               (!d->DataHeld || visitor(tuzownershipref{d->DoneData, d->Policy->Ops}, context)) &&
               visitIf(tuzNetProxyDialOwnership(d->ProxyDial.load(std::memory_order_acquire)), visitor, context) &&
               visitIf(tuzNetDialOwnership(d->TcpDial.load(std::memory_order_acquire)), visitor, context) &&
               visitIf(tuzTlsStreamOwnership(d->Stream.load(std::memory_order_acquire)), visitor, context) &&
               (!d->Session || tuzTlsSessionOwnershipTrace(d->Session, visitor, context)) &&
               visitIf(tuzErrorOwnership(d->Error), visitor, context);
    }

    static bool hold(xtlsdial *d) { return !(collectOf(d) & kDialCleared) && dialRetain(d); }
    static void drop(xtlsdial *d) { dialRelease(d); }

    static void restore(xtlsdial *d, const void *token)
    {
        if (!(collectOf(d) & kDialCleared))
            core::planRestore(d->ClaimPlan, token);
    }

    static void clear(xtlsdial *d, const void *token)
    {
        if (holdsClaim(d, token))
            d->Collect.fetch_or(kDialCleared, std::memory_order_acq_rel);
    }

    static bool finish(xtlsdial *d, const void *token)
    {
        if (!holdsClaim(d, token) || !(collectOf(d) & kDialCleared))
            return raise(XERR_STATE, XTLS_ERROR_STATE, "tls-dial-ownership",
                         "TLS dial ownership step does not hold the cleared claim");
        if (!(d->Collect.fetch_or(kDialFinished, std::memory_order_acq_rel) & kDialFinished))
            dialRelinquish(d);
        return true;
    }

    static bool ready(const xtlsdial *d)
    {
        return !busy(d) && (d->Flags.load(std::memory_order_acquire) & kTlsDialRetired);
    }

    /* A running dial may be claimed: its preparation cancels it. */
    static constexpr bool ClaimCertified = false;

    static tuzownershipprepareresult prepare(xtlsdial *d, const void *token)
    {
        if (!holdsClaim(d, token))
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        if (ready(d))
            return TUZ_OWNERSHIP_PREPARE_READY;
        if (d->Claim.load(std::memory_order_acquire) == kGateRunning && !dialOwnedCancel(d, kGateCancel, true) &&
            d->Claim.load(std::memory_order_acquire) == kGateRunning)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using DialOwnership = core::Ownership<DialSpec>;

}  // namespace

const tuzownershipops *dialOwnershipOps() { return &DialOwnership::kOps; }

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

tuzownershipref tuzTlsDialOwnership(const xtlsdial *dial) { return DialOwnership::ref(dial); }

const tuzownershipquiescencev1 *tuzTlsDialOwnershipQuiescenceV1Get(void) { return &DialOwnership::kQuiescence; }

/* Plain dials are never admitted; nor is one with a post in flight. */
const tuzownershipadapterv1 *tuzTlsDialOwnershipAdapterV1(tuzownershipref ref,
                                                         const xtlsdialownershipv1 *const *policies, size_t count,
                                                         const tuzownershippreparationv1 **preparation)
{
    if (!preparation || ref.Ops != &DialOwnership::kOps || !ref.Data || (count && !policies))
        return nullptr;
    const xtlsdial *d = DialOwnership::of(ref.Data);
    bool admitted = d->Policy && !d->InFlight.load(std::memory_order_acquire) && !(collectOf(d) & kDialCleared) &&
                    tuz::core::policyListed(d->Policy, policies, count);
    return admitted ? DialOwnership::offer(true, preparation) : nullptr;
}

const xnetruntimeownershipv1 *tuzTlsDialRuntimeOwnershipV1Get(void) { return dialRuntimeDescriptor(); }
const xnettimerownershipv1 *tuzTlsDialTimerOwnershipV1Get(void) { return dialTimerPolicy(); }
const xnetdialownershipv1 *tuzTlsDialTransportOwnershipV1Get(void) { return dialTransportPolicy(); }
const xnetproxydialownershipv1 *tuzTlsDialProxyTransportOwnershipV1Get(void) { return dialProxyTransportPolicy(); }
/* The records an owned dial installs: without Read when the caller's
 * events have none (pull), with it otherwise (push). */
const xtlsstreamownershipv1 *tuzTlsDialStreamOwnershipV1Get(void) { return dialStreamPolicy(false); }
const xtlsstreamownershipv1 *tuzTlsDialStreamPushOwnershipV1Get(void) { return dialStreamPolicy(true); }

}  // extern "C"
