/* The default peer decision: the peer record and the budgets, a path from
 * the leaf through the peer's intermediates to an anchor of the trust store
 * (the search always bounded), the purpose of the peer's role, the expected
 * name of a server, then the application's policy. A refused path keeps the
 * "tuz.x509" decision as the cause so the session can tell an unknown CA
 * from a bad certificate. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/verifier_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kPeerOp = "verify-tls-peer";
constexpr cstr kLimitOp = "limit-tls-verifier";
constexpr cstr kPolicyOp = "verify-tls-policy";
// Keeps the workspace size within 64 bits. The largest count allowed, 2^60 - 1, needs at most 2^61
// - 3 slots, and at 8 bytes each that is 2^64 - 24.
constexpr size_t kMaxWorkspace = size_t(1) << 60;

/* DER contents of id-kp-serverAuth and id-kp-clientAuth. */
constexpr uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr uint8_t kClientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

bool verifyFail(xerrkind kind, cstr operation, cstr message)
{
    return raise(kind, XTLS_ERROR_VERIFY, operation, message);
}

/* A sum that stays within size_t; false on overflow. */
bool addSize(size_t *total, size_t n)
{
    // Compares against the room left, because the sum itself would wrap around before it could be
    // tested. On false the total is unchanged.
    if (n > SIZE_MAX - *total)
        return false;
    *total += n;
    return true;
}

/* The search's decision as the "tuz.x509" error a path build reports:
 * NOT_FOUND for a chain that reaches no anchor, else the rejection with
 * its reason. */
xerror *pathCause(xx509check check, const xx509pathdecision &decision)
{
    cstr message = decision.Message ? decision.Message : "certification path was rejected";
    // Keeping this kind and code together matters: verifyAlert looks for exactly this pair to
    // answer with the unknown CA alert.
    if (decision.Reason == X509_ERROR_PATH_BUILD) {
        xerrordesc desc{XERR_NOT_FOUND, X509_ERROR_PATH_BUILD, 0, TUZ_X509_DOMAIN, "x509-path-build", message,
                        nullptr, nullptr};
        return tuzErrorBuild(&desc);
    }
    // An unsupported feature in the path stays distinct from a path that breaks the rules.
    xerrkind kind = check == X509_CHECK_UNSUPPORTED ? XERR_UNSUPPORTED : XERR_PROTOCOL;
    xerrordesc desc{kind, (int32_t)decision.Reason, 0, TUZ_X509_DOMAIN, "x509-path", message, nullptr, nullptr};
    return tuzErrorBuild(&desc);
}

bool pathRefused(xx509check check, const xx509pathdecision &decision)
{
    // The cause is built here, attached beneath the TLS error and then freed, as this function
    // holds its own reference to it.
    xerror *cause = pathCause(check, decision);
    raiseCause(XERR_PROTOCOL, XTLS_ERROR_VERIFY, kPeerOp,
               decision.Message ? decision.Message : "TLS peer certification path is invalid", kNoOffset, cause);
    tuzErrorFree(cause);
    return false;
}

/* The application's policy over the validated path; an error that was
 * current before comes back unless the policy fails. */
bool applyPolicy(const xtlspeer &peer, const xx509cert *const *path, const xx509pathresult &result,
                 xtlsverifypolicyproc policy, ptr context)
{
    // The record only points at the peer and at the path in the workspace, which peerVerifyDefault
    // frees afterwards, so a policy must not keep these pointers.
    xtlsverifiedpeer verified{&peer, path, result.Count, result.Anchor};
    TuzErrorAside aside;
    if (policy(&verified, context)) {
        aside.restore();
        return true;
    }
    // Both outcomes refuse the peer; they differ in whether the policy is reported as failed or as
    // having rejected it.
    if (!aside.keepRaised())
        return verifyError(kPolicyOp, "TLS verification policy failed");
    return verifyFail(XERR_PERMISSION, kPolicyOp, "TLS verification policy rejected the peer");
}

// Only the leaf is compared. X509_VALUE is a match, X509_DONE a clean mismatch, and anything else
// means the comparison could not be made, for instance on an unusable name.
bool matchName(const xtlspeer &peer)
{
    xx509result r = tuzX509MatchHost(&peer.Certificates[0], peer.Name, nullptr);
    if (r == X509_VALUE)
        return true;
    if (r == X509_DONE)
        return verifyFail(XERR_PROTOCOL, kPeerOp, "TLS peer certificate does not match the requested name");
    return verifyError(kPeerOp, "TLS peer identity is invalid");
}

/* Path, name and policy over one workspace: the intermediates' pointers,
 * then room for the path. */
bool decide(const xtlspeer &peer, const xx509store &store, xtlsverifypolicyproc policy, ptr context,
            bool allowSha1, const xtlsverifylimits *limits, const xx509cert **workspace, size_t capacity)
{
    // peerCheck has ruled out a count of 0, which would wrap here. With 3 certificates, slots 0
    // and 1 hold the intermediates and the path starts at slot 2.
    size_t issuerCount = peer.CertificateCount - 1;
    const xx509cert **issuers = workspace;
    const xx509cert **path = workspace + issuerCount;
    for (size_t i = 0; i < issuerCount; ++i)
        issuers[i] = &peer.Certificates[i + 1];
    // A lone leaf gives no candidates; its empty list must not alias the path.
    xx509pathsource source;
    if (!tuzX509StoreSource(&store, issuerCount ? issuers : nullptr, issuerCount, &source))
        return verifyError(kPeerOp, "TLS peer certification path is invalid");

    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    // The path is judged at the time in the peer record, which verifierRun may have taken from the
    // application's Time callback.
    config.Time = peer.Time;
    config.KeyUsage = X509_USAGE_DIGITAL_SIGNATURE;
    // Role is that of the peer being checked, not of the local side: a client verifying a server
    // asks for serverAuth.
    config.Purpose = peer.Role == XTLS_SERVER ? xbytesview{kServerAuth, sizeof kServerAuth}
                                              : xbytesview{kClientAuth, sizeof kClientAuth};
    if (allowSha1)
        config.Flags |= X509_PATH_ALLOW_SHA1;

    // Here a zero limit means the built-in bound, not "unlimited" as in verifyBudget, so even a
    // caller without limits cannot start an endless search.
    uint64_t steps = limits && limits->MaxSearchSteps ? limits->MaxSearchSteps : kMaxSearchSteps;
    xx509pathresult result{};
    xx509pathdecision decision{};
    xx509check check = tuzX509PathBuildCheckLimit(&peer.Certificates[0], &source, &config, path, capacity, steps,
                                                  &result, &decision);
    // ERROR means the check itself failed, so it is kept apart from a refused path, whose decision
    // becomes the cause.
    if (check == X509_CHECK_ERROR)
        return verifyError(kPeerOp, "TLS peer certification path is invalid");
    if (check != X509_CHECK_VALID)
        return pathRefused(check, decision);
    // The name is matched only after the path has held, so an untrusted chain is reported as such
    // even if its name is wrong too. Clients have no expected name to match.
    if (peer.Role == XTLS_SERVER && !matchName(peer))
        return false;
    return !policy || applyPolicy(peer, path, result, policy, context);
}

}  // namespace

// A limit of 0 switches the budget off, and a value equal to the limit passes: with a limit of 10,
// 10 is accepted and 11 refused.
bool verifyBudget(uint64_t value, uint64_t limit, cstr message)
{
    if (limit && value > limit)
        return verifyFail(XERR_RANGE, kLimitOp, message);
    return true;
}

bool peerCheck(const xtlspeer *peer, const xtlsverifylimits *limits)
{
    if (!peer)
        return verifyFail(XERR_ARGUMENT, kPeerOp, "TLS peer verification input is invalid");
    int32_t role = tuzEnumRaw(peer->Role);
    if ((role != XTLS_CLIENT && role != XTLS_SERVER) || !tuzStrViewValid(peer->Name) || !peer->Certificates ||
        peer->CertificateCount == 0)
        return verifyFail(XERR_ARGUMENT, kPeerOp, "TLS peer verification input is invalid");
    // Checked before the loop, so a chain over its count budget is refused without walking its
    // certificates.
    if (limits && !verifyBudget(peer->CertificateCount, limits->MaxPeerCertificates,
                                "TLS peer certificate count exceeds its budget"))
        return false;
    size_t total = 0;
    for (size_t i = 0; i < peer->CertificateCount; ++i) {
        xbytesview der = peer->Certificates[i].Raw;
        if (!der.Data || !der.Size)
            return verifyFail(XERR_ARGUMENT, kPeerOp, "TLS peer contains an invalid certificate view");
        // The byte total matters only for the budget, so without limits the loop just checks that
        // each view is non-empty.
        if (limits && !addSize(&total, der.Size))
            return verifyFail(XERR_RANGE, kLimitOp, "TLS peer byte count overflows");
    }
    if (limits && !verifyBudget(total, limits->MaxPeerBytes, "TLS peer bytes exceed their budget"))
        return false;
    // A server without a name could not be tied to the host that was asked for; for a client an
    // empty name is accepted.
    if (role == XTLS_SERVER && peer->Name.Size == 0)
        return verifyFail(XERR_VALUE, kPeerOp, "TLS server verification requires an identity name");
    return true;
}

bool trustCheck(const xx509store *store, const xtlsverifylimits *limits)
{
    // A missing store is no error here, because a verifier with a custom callback may have none;
    // peerVerifyDefault refuses it on its own.
    if (!store || !limits)
        return true;
    size_t count = tuzX509StoreCount(store);
    if (!verifyBudget(count, limits->MaxTrustCertificates, "TLS trust certificate count exceeds its budget"))
        return false;
    // Without a byte budget there is no need to walk the store.
    if (!limits->MaxTrustBytes)
        return true;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const xx509cert *cert = tuzX509StoreCertificate(store, i);
        if (!cert)
            return verifyError(kLimitOp, "TLS trust certificate is unavailable");
        if (!addSize(&total, cert->Raw.Size))
            return verifyFail(XERR_RANGE, kLimitOp, "TLS trust byte count overflows");
    }
    return verifyBudget(total, limits->MaxTrustBytes, "TLS trust bytes exceed their budget");
}

bool peerVerifyDefault(const xtlspeer *peer, const xx509store *store, xtlsverifypolicyproc policy, ptr context,
                       bool allowSha1, const xtlsverifylimits *limits)
{
    // verifierRun has done this check already, but tuzTlsPeerVerify and tuzTlsPeerVerifyLimited
    // come here directly, so it is repeated, as is the trust check below.
    if (!peerCheck(peer, limits))
        return false;
    if (!store)
        return verifyFail(XERR_ARGUMENT, kPeerOp, "TLS peer trust store is null");
    if (!trustCheck(store, limits))
        return false;
    size_t count = peer->CertificateCount;
    // The path can hold no more than the peer's own certificates, and a smaller
    // MaxPathCertificates lowers that. With 5 certificates and a limit of 3 the capacity is 3; a
    // limit of 0 or 8 leaves it at 5.
    size_t capacity = count;
    if (limits && limits->MaxPathCertificates && limits->MaxPathCertificates < count)
        capacity = limits->MaxPathCertificates;
    if (count >= kMaxWorkspace) {
        verifyFail(XERR_RANGE, kPeerOp, "TLS peer certificate count overflows path workspace");
        return verifyError(kPeerOp, "TLS peer path workspace allocation failed");
    }
    // One array serves both lists: 5 certificates with capacity 3 take 4 + 3 = 7 slots, and a lone
    // leaf takes 0 + 1.
    size_t slots = count - 1 + capacity;
    auto **workspace = static_cast<const xx509cert **>(tuzMallocAt(slots * sizeof(xx509cert *), TUZ_HERE));
    if (!workspace)
        return verifyError(kPeerOp, "TLS peer path workspace allocation failed");
    bool ok = decide(*peer, *store, policy, context, allowSha1, limits, workspace, capacity);
    tuzFreeAt(workspace, TUZ_HERE);
    return ok;
}

uint8_t verifyAlert(const xerror *error)
{
    if (!error)
        return kAlertInternalError;
    // pathRefused puts the X.509 error beneath a TLS error, so the whole cause chain is searched,
    // not just the outermost error.
    for (const xerror *e = error; e; e = tuzErrorCause(e)) {
        cstr domain = tuzErrorDomain(e);
        if (domain && !strcmp(domain, TUZ_X509_DOMAIN) && tuzErrorCode(e) == X509_ERROR_PATH_BUILD &&
            tuzErrorKind(e) == XERR_NOT_FOUND)
            return kAlertUnknownCa;
    }
    // Only the outermost kind counts here. A custom verifier that reports ERROR without setting
    // one is raised as XERR_INTERNAL and gives an internal error alert, while its REJECT gives bad
    // certificate.
    xerrkind kind = tuzErrorKind(error);
    if (kind == XERR_MEMORY || kind == XERR_INTERNAL)
        return kAlertInternalError;
    return kAlertBadCertificate;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsVerifyLimitsInit(xtlsverifylimits *limits)
{
    if (!limits)
        return raise(XERR_ARGUMENT, XTLS_ERROR_VERIFY, "init-tls-verify-limits", "TLS verification limits are null");
    *limits = xtlsverifylimits{kMaxPeerCertificates, kMaxPeerBytes,         kMaxPathCertificates,
                               kMaxSearchSteps,      kMaxTrustCertificates, kMaxTrustBytes};
    return true;
}

bool tuzTlsPeerVerify(const xtlspeer *peer, const xx509store *store, xtlsverifypolicyproc policy, ptr context)
{
    // Null limits drop the count and byte budgets, yet decide still bounds the search by
    // kMaxSearchSteps. SHA-1 is not allowed through this entry.
    return peerVerifyDefault(peer, store, policy, context, false, nullptr);
}

bool tuzTlsPeerVerifyLimited(const xtlspeer *peer, const xx509store *store, const xtlsverifylimits *limits,
                             xtlsverifypolicyproc policy, ptr context)
{
    if (!limits)
        return raise(XERR_ARGUMENT, XTLS_ERROR_VERIFY, kPeerOp, "TLS verification limits are null");
    return peerVerifyDefault(peer, store, policy, context, false, limits);
}

}  // extern "C"
