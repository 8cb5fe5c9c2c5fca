/* The peer verifier: an immutable, reference-counted record holding a deep
 * copy of the trust store, the application's callbacks and context, the
 * budgets and the flags. A custom Verify callback decides first and may
 * defer to the store. An owned verifier also counts its running calls in a
 * gate word that a collector's claim closes (tls_verifier_ownership.cpp). */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <new>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/verifier_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCreateOp = "create-tls-verifier";
constexpr cstr kRunOp = "run-tls-verifier";

bool verifyFail(xerrkind kind, cstr operation, cstr message)
{
    return raise(kind, XTLS_ERROR_VERIFY, operation, message);
}

// Returns null so that a creation check can raise its error and leave in one statement.
xtlsverifier *createFail(xerrkind kind, cstr message)
{
    verifyFail(kind, kCreateOp, message);
    return nullptr;
}

/* Marks one more running call unless the verifier is claimed or cleared. */
bool enter(xtlsverifier *v)
{
    TuzMutationScope scope;
    uint32_t gate = v->Gate.load(std::memory_order_acquire);
    // A failed exchange reloads gate, so the flags and the count are tested again on the fresh
    // value before each new attempt.
    do {
        // The gate holds two flags beside a count in the kGateActive bits. A full count is refused
        // because one more would carry out of those bits.
        if (gate & (kGateClaimed | kGateCleared) || (gate & kGateActive) == kGateActive)
            return false;
    } while (!v->Gate.compare_exchange_weak(gate, gate + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

// Must pair with exactly one successful enter, or the count would no longer match the running
// calls and could borrow from the flag bits.
void leave(xtlsverifier *v)
{
    TuzMutationScope scope;
    v->Gate.fetch_sub(1, std::memory_order_acq_rel);
}

/* Keeps an owned verifier marked busy for a whole call. */
class Running {
public:
    // A plain verifier leaves v_ null, which makes ok() true and leaves the gate alone; only owned
    // verifiers are counted.
    explicit Running(xtlsverifier *v) : v_(v->Owner ? v : nullptr), ok_(!v_ || enter(v_)) {}
    ~Running()
    {
        // A refused enter added nothing to the count, so there is nothing to take back.
        if (v_ && ok_)
            leave(v_);
    }
    bool ok() const { return ok_; }
    // A copy would call leave a second time for a single enter.
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    // Must stay declared before ok_, because members are initialised in declaration order and ok_
    // reads v_.
    xtlsverifier *v_;
    bool ok_;
};

/* The custom decision: true to go on with the store, *accepted for an
 * ACCEPT. An error current before the call is current again afterwards
 * unless the callback failed. */
bool customDecision(const xtlsverifier &v, const xtlspeer &peer, bool *accepted)
{
    TuzErrorAside aside;
    xtlsverifydecision decision = v.Verify(&peer, v.Context);
    // The value comes from application code and may lie outside the enum, so it is handled as a
    // plain integer and the switch's default case refuses strays.
    int32_t raw = tuzEnumRaw(decision);
    if (raw == XTLS_VERIFY_ERROR) {
        // An ERROR fails the verification either way; the branch only chooses how the failure is
        // reported.
        if (!aside.keepRaised())
            return verifyError(kRunOp, "TLS custom verifier failed");
        return verifyFail(XERR_INTERNAL, kRunOp, "TLS custom verifier failed without setting an error");
    }
    // The earlier error has to come back before the switch, because restoring it later would
    // replace a rejection raised there.
    aside.restore();
    switch (raw) {
    case XTLS_VERIFY_ACCEPT:
        *accepted = true;
        return true;
    case XTLS_VERIFY_REJECT:
        return verifyFail(XERR_PERMISSION, kRunOp, "TLS custom verifier rejected the peer");
    // Leaves *accepted false, which sends verifierRun on to the trust store.
    case XTLS_VERIFY_DEFAULT:
        return true;
    default:
        return verifyFail(XERR_VALUE, kRunOp, "TLS custom verifier returned an invalid decision");
    }
}

/* The context's release, run once, never leaving an error behind. */
void releaseContext(xtlsverifyreleaseproc release, ptr context)
{
    if (!release)
        return;
    TuzErrorAside aside;
    release(context);
}

void destroy(xtlsverifier *v)
{
    // Once the collector's finish step has set Finished, it has already released the context and
    // freed the store, so only the kept cleanup error and the record itself remain.
    if (!v->Finished.load(std::memory_order_acquire)) {
        releaseContext(v->Release, v->Context);
        tuzX509StoreFree(v->Store);
    }
    tuzErrorFree(v->CleanupError);
    // The object was made by placement new in calloc memory, so its destructor is called by hand
    // before the bytes are zeroed and freed.
    v->~xtlsverifier();
    tuzSecureZero(v, sizeof *v);
    tuzFreeAt(v, TUZ_HERE);
}

// Each callback in the config must be the very one the ownership record names, so the record
// describes the context actually adopted. A Policy set in only one of the two is a mismatch, while
// null in both matches. Context, Drop and the Count and Trace operations must be present.
bool exactOwner(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                const xtlsverifiercontextownershipv1 *policy)
{
    return config && limits && policy && policy->size == sizeof *policy && config->Context && policy->Drop &&
           policy->Drop == config->Release && policy->Ops && policy->Ops->Count && policy->Ops->Trace &&
           policy->Verify == config->Verify && policy->Policy == config->Policy && policy->Time == config->Time;
}

xtlsverifier *createOwned(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                          const xtlsverifiercontextownershipv1 *policy, uint32_t flags)
{
    if (!exactOwner(config, limits, policy)) {
        verifyFail(XERR_ARGUMENT, "create-owned-tls-verifier",
                   "TLS verifier needs an exact resident context ownership policy");
        return nullptr;
    }
    return verifierBuild(config, limits, flags, policy);
}

}  // namespace

// Every check comes before the first allocation. A failure returns null without calling Release,
// so the context stays with the caller; only a finished verifier takes it over.
xtlsverifier *verifierBuild(const xtlsverifierconfig *config, const xtlsverifylimits *limits, uint32_t flags,
                            const xtlsverifiercontextownershipv1 *owner)
{
    if (flags & ~XTLS_VERIFY_RESUME_PEER_V1)
        return createFail(XERR_ARGUMENT, "TLS verifier flags contain unsupported bits");
    if (!config || (!config->Store && !config->Verify))
        return createFail(XERR_ARGUMENT, "TLS verifier requires a trust store or custom verifier");
    // An empty store is refused only when it would have to decide alone; with a Verify callback it
    // is let through.
    if (config->Store && !config->Verify && tuzX509StoreCount(config->Store) == 0)
        return createFail(XERR_VALUE, "TLS verifier trust store is empty");
    // The budget is checked before the clone, so a store that exceeds it is never copied. Null
    // limits or a null store pass.
    if (!trustCheck(config->Store, limits))
        return nullptr;
    // Later changes to the caller's store do not reach the verifier. Without a store the snapshot
    // stays null and the Verify callback must decide.
    xx509store *snapshot = nullptr;
    if (config->Store && !(snapshot = tuzX509StoreClone(config->Store))) {
        verifyError(kCreateOp, "TLS trust store snapshot failed");
        return nullptr;
    }
    void *memory = tuzCallocAt(1, sizeof(xtlsverifier), TUZ_HERE);
    if (!memory) {
        // No verifier owns the snapshot yet, so it has to be freed here.
        tuzX509StoreFree(snapshot);
        verifyError(kCreateOp, "TLS verifier allocation failed");
        return nullptr;
    }
    auto *v = new (memory) xtlsverifier{};
    // This first reference belongs to the caller, who gives it back through tuzTlsVerifierRelease.
    v->Refs = 1;
    v->Store = snapshot;
    v->Verify = config->Verify;
    v->Policy = config->Policy;
    v->Time = config->Time;
    v->Release = config->Release;
    v->Context = config->Context;
    v->AllowSha1 = config->AllowSha1;
    // Keeps "no limits given" apart from limits whose fields are zero; verifierRun turns it back
    // into a null pointer.
    v->HasLimits = limits != nullptr;
    if (limits)
        v->Limits = *limits;
    v->Flags = flags;
    // Only the pointer is kept, so the ownership record must outlive the verifier.
    v->Owner = owner;
    return v;
}

bool verifierRun(const xtlsverifier *cv, xtlsrole role, xstrview name, const xx509cert *certificates,
                 size_t count)
{
    if (!cv)
        return verifyFail(XERR_ARGUMENT, kRunOp, "TLS verifier is null");
    auto *v = const_cast<xtlsverifier *>(cv);
    // Held until the function returns, so the time, verify and policy callbacks all run inside the
    // counted span. A collector's claim needs a gate of 0 and therefore fails meanwhile.
    Running running(v);
    if (!running.ok())
        return verifyFail(XERR_STATE, kRunOp, "TLS verifier is claimed, cleared or has exhausted active references");
    xtlspeer peer{role, name, v->Time ? v->Time(v->Context) : tuzNow(), certificates, count};
    const xtlsverifylimits *limits = v->HasLimits ? &v->Limits : nullptr;
    // Runs before the custom callback, which therefore never sees an empty chain, an empty
    // certificate view or a server without a name.
    if (!peerCheck(&peer, limits))
        return false;
    if (v->Verify) {
        bool accepted = false;
        if (!customDecision(*v, peer, &accepted))
            return false;
        // An ACCEPT ends the verification here: path building, the host name match and the Policy
        // callback are all skipped.
        if (accepted)
            return true;
    }
    // Reached only when a custom callback deferred, since verifierBuild demands a store or a
    // callback.
    if (!v->Store)
        return verifyFail(XERR_STATE, kRunOp, "TLS custom verifier deferred without a trust store");
    return peerVerifyDefault(&peer, v->Store, v->Policy, v->Context, v->AllowSha1, limits);
}

/* A reference for the ownership collector or a caller; refused once the
 * verifier is cleared or the count is exhausted. */
xtlsverifier *verifierRetain(const xtlsverifier *cv)
{
    // Unlike the public tuzTlsVerifierRetain, this expects a non-null verifier and raises no error
    // of its own when it refuses.
    auto *v = const_cast<xtlsverifier *>(cv);
    if (v->Gate.load(std::memory_order_acquire) & kGateCleared)
        return nullptr;
    return tuzOwnershipRefRetain(&v->Refs) < 0 ? nullptr : v;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsVerifierConfigInit(xtlsverifierconfig *config)
{
    if (!config)
        return verifyFail(XERR_ARGUMENT, "init-tls-verifier-config", "TLS verifier config is null");
    *config = xtlsverifierconfig{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false};
    return true;
}

xtlsverifier *tuzTlsVerifierCreate(const xtlsverifierconfig *config)
{
    // Callers of the plain form get the default budgets, so their verifier still has limits.
    xtlsverifylimits limits;
    tuzTlsVerifyLimitsInit(&limits);
    return verifierBuild(config, &limits, 0, nullptr);
}

xtlsverifier *tuzTlsVerifierCreateLimited(const xtlsverifierconfig *config, const xtlsverifylimits *limits)
{
    return tuzTlsVerifierCreateFlagsV1(config, limits, 0);
}

xtlsverifier *tuzTlsVerifierCreateFlagsV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                          uint32_t flags)
{
    // verifierBuild would take null limits as "no budgets", so the explicit form refuses them
    // here.
    if (!limits)
        return createFail(XERR_ARGUMENT, "TLS verification limits are null");
    return verifierBuild(config, limits, flags, nullptr);
}

xtlsverifier *tuzTlsVerifierCreateOwnedV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                          const xtlsverifiercontextownershipv1 *policy)
{
    return createOwned(config, limits, policy, 0);
}

xtlsverifier *tuzTlsVerifierCreateOwnedFlagsV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                               const xtlsverifiercontextownershipv1 *policy, uint32_t flags)
{
    return createOwned(config, limits, policy, flags);
}

uint32_t tuzTlsVerifierFlagsV1(const xtlsverifier *verifier)
{
    if (!verifier) {
        verifyFail(XERR_ARGUMENT, "get-tls-verifier-flags", "TLS verifier is null");
        // 0 is also the value of a verifier without flags, so a caller tells the two apart by the
        // raised error.
        return 0;
    }
    return verifier->Flags;
}

xtlsverifier *tuzTlsVerifierRetain(const xtlsverifier *verifier)
{
    if (!verifier) {
        verifyFail(XERR_ARGUMENT, "retain-tls-verifier", "TLS verifier is null");
        return nullptr;
    }
    xtlsverifier *v = verifierRetain(verifier);
    if (!v)
        verifyFail(XERR_STATE, "retain-tls-verifier", "TLS verifier reference is invalid");
    return v;
}

void tuzTlsVerifierRelease(const xtlsverifier *verifier)
{
    if (!verifier)
        return;
    auto *v = const_cast<xtlsverifier *>(verifier);
    // The release that brings the count to 0 destroys the verifier; nothing may touch v after
    // that.
    if (tuzOwnershipRefRelease(&v->Refs) == 0)
        destroy(v);
}

bool tuzTlsVerifierVerify(const xtlsverifier *verifier, xtlsrole role, xstrview name,
                          const xx509cert *certificates, size_t count)
{
    return verifierRun(verifier, role, name, certificates, count);
}

}  // extern "C"
