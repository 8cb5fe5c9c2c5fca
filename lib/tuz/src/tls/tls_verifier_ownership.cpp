/* An owned verifier in the ownership graph. It is a node only while no
 * verification runs and no collector holds it; its one edge is the adopted
 * context under the owner record's Ops. A claim closes the gate to new
 * calls, Restore reopens it, Clear only marks the node, and Finish (outside
 * the freeze) takes the context and the store snapshot out of the record,
 * drops them and keeps what the drop raised, so a retried Finish reports
 * it again without dropping twice. Plain verifiers are never admitted. */
#include <tuz/error.h>

#include <utility>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "tls/error_internal.h"
#include "tls/verifier_internal.h"

using namespace tuz::tls;

namespace {

/* A collector step by a party that does not hold the claim: reported,
 * nothing changes. */
bool broken()
{
    return raise(XERR_STATE, XTLS_ERROR_STATE, "tls-verifier-ownership",
                 "TLS verifier ownership step does not hold the claim");
}

bool holds(const xtlsverifier *v, const void *token)
{
    return token && v->Claim.load(std::memory_order_acquire) == token;
}

uint32_t gateOf(const xtlsverifier *v) { return v->Gate.load(std::memory_order_acquire); }

struct VerifierSpec {
    using Type = xtlsverifier;
    static constexpr auto Refs = &xtlsverifier::Refs;
    static constexpr bool EdgesCertify = true;

    static bool busy(const xtlsverifier *v) { return (gateOf(v) & kGateActive) != 0; }

    /* Owned, no call running, neither claimed nor cleared. */
    static bool certified(const xtlsverifier *v) { return v->Owner && gateOf(v) == 0; }

    static bool edges(const xtlsverifier *v, tuzownershipvisitor visitor, ptr context)
    {
        if (!v->Owner || busy(v))
            return false;
        return tuz::core::visitIf(tuzownershipref{v->Context, v->Owner->Ops}, visitor, context);
    }

    static bool hold(xtlsverifier *v) { return verifierRetain(v) != nullptr; }
    static void drop(xtlsverifier *v) { tuzTlsVerifierRelease(v); }

    static bool claim(xtlsverifier *v, const void *token)
    {
        if (!token || !v->Owner)
            return false;
        TuzMutationScope scope;
        size_t refs;
        if (!tuz::core::countRead(v->Refs, &refs))
            return false;
        const void *none = nullptr;
        if (!v->Claim.compare_exchange_strong(none, token, std::memory_order_acq_rel))
            return false;
        uint32_t open = 0;
        if (!v->Gate.compare_exchange_strong(open, kGateClaimed, std::memory_order_acq_rel)) {
            v->Claim.store(nullptr, std::memory_order_release);
            return false;
        }
        return true;
    }

    static void restore(xtlsverifier *v, const void *token)
    {
        TuzMutationScope scope;
        if (!holds(v, token) || (gateOf(v) & kGateCleared)) {
            broken();
            return;
        }
        v->Gate.fetch_and(~kGateClaimed, std::memory_order_acq_rel);
        v->Claim.store(nullptr, std::memory_order_release);
    }

    static void clear(xtlsverifier *v, const void *token)
    {
        TuzMutationScope scope;
        if (!holds(v, token) || (gateOf(v) & kGateCleared)) {
            broken();
            return;
        }
        v->Gate.fetch_or(kGateCleared, std::memory_order_acq_rel);
    }

    static bool finish(xtlsverifier *v, const void *token)
    {
        xtlsverifyreleaseproc release;
        ptr context;
        xx509store *store;
        {
            TuzMutationScope scope;
            if (!holds(v, token) || !(gateOf(v) & kGateCleared))
                return broken();
            if (v->Finished.load(std::memory_order_acquire)) {
                if (!v->CleanupError)
                    return true;
                tuzSetError(v->CleanupError);
                return false;
            }
            release = std::exchange(v->Release, nullptr);
            context = std::exchange(v->Context, nullptr);
            store = std::exchange(v->Store, nullptr);
        }
        xerror *raised = nullptr;
        if (release) {
            TuzErrorAside aside;
            release(context);
            raised = tuzTakeError();
        }
        tuzX509StoreFree(store);
        {
            TuzMutationScope scope;
            v->CleanupError = raised;
            v->Finished.store(true, std::memory_order_release);
        }
        if (!raised)
            return true;
        tuzSetError(raised);
        return false;
    }
};

using Verifier = tuz::core::Ownership<VerifierSpec>;

bool wellFormed(const xtlsverifiercontextownershipv1 *owner)
{
    return owner->size == sizeof *owner && owner->Drop && owner->Ops && owner->Ops->Count && owner->Ops->Trace;
}

}  // namespace

extern "C" {

tuzownershipref tuzTlsVerifierOwnership(const xtlsverifier *verifier) { return Verifier::ref(verifier); }

const tuzownershipquiescencev1 *tuzTlsVerifierOwnershipQuiescenceV1Get(void) { return &Verifier::kQuiescence; }

const tuzownershipadapterv1 *tuzTlsVerifierOwnershipAdapterV1(tuzownershipref ref,
                                                             const xtlsverifiercontextownershipv1 *const *policies,
                                                             size_t count, const tuzownershippreparationv1 **preparation)
{
    bool admitted = false;
    if (ref.Ops == &Verifier::kOps && ref.Data && policies && count) {
        const xtlsverifier *v = Verifier::of(ref.Data);
        admitted = v->Owner && !VerifierSpec::busy(v) && tuz::core::policyListed(v->Owner, policies, count) &&
                   wellFormed(v->Owner);
    }
    return Verifier::offer(admitted, preparation);
}

}  // extern "C"
