/* Policies and limits: the defaults every context starts from, and the
 * validators a context runs before it takes a snapshot. Each check stops at
 * the first fault, in a fixed order, so a caller always sees the same error
 * for the same record. */
#include <tuz/tls.h>


#include "tls/error_internal.h"
#include "tls/tables_internal.h"

namespace tuz::tls {

namespace {

// Fills in default policies, limits and context settings, and checks the ones a caller has
// changed. A policy is checked as a whole: the version list comes first because the cipher and
// signature checks measure their entries against it. The lists belong to the caller and are read
// in place, with their counts capped before any element is touched. Limits are checked separately,
// against the sizes that record and handshake framing demand. Nothing is stored between calls, so
// a policy or limit changed after a check has to be checked again.
constexpr cstr kLimitsOp = "validate-tls-limits";

/* One 5-byte header plus the largest TLS 1.2 ciphertext (18432). */
constexpr size_t kMinimumQueue = 18437;
/* The largest plaintext of one record. */
constexpr size_t kMinimumPlain = 16384;
/* The 4-byte handshake header, and it plus the 24-bit body maximum. */
constexpr size_t kHandshakeMinimum = 4;
// Comes to 16777219 bytes: a 4-byte header and a body of 2^24 - 1.
constexpr size_t kHandshakeMaximum = 4 + 0xFFFFFF;

// These four caps are compared with the counts before the lists are walked. They bound both the
// reads through caller pointers and the quadratic duplicate scans, so a newly supported id may
// need its cap raised too.
constexpr size_t kMaxVersions = 2;
constexpr size_t kMaxCiphers = 9;
constexpr size_t kMaxGroups = 4;
constexpr size_t kMaxSignatures = 14;

// Compares one entry with those before it, so index 0 has nothing to match. Called for rising
// indexes, it reports a duplicate at its second appearance: in {A, B, A} the hit comes at index 2.
template <typename T>
bool repeatsEarlier(const T *values, size_t index)
{
    for (size_t j = 0; j < index; ++j)
        if (values[j] == values[index])
            return true;
    return false;
}

// Assumes versionsValid has already accepted the list, since neither the pointer nor the count is
// checked here.
bool versionListed(const xtlspolicy &p, xtlsversion version)
{
    for (size_t i = 0; i < p.VersionCount; ++i)
        if (p.Versions[i] == version)
            return true;
    return false;
}

bool versionsValid(const xtlspolicy &p)
{
    if (!p.Versions || !p.VersionCount)
        return policyError("TLS policy requires at least one version");
    if (p.VersionCount > kMaxVersions)
        return policyContractError(XERR_RANGE, "TLS policy contains too many versions");
    // Support is checked over the whole list before duplicates are looked for, so {unknown,
    // unknown} is reported as unsupported and not as a duplicate.
    for (size_t i = 0; i < p.VersionCount; ++i)
        if (p.Versions[i] != XTLS_VERSION_1_2 && p.Versions[i] != XTLS_VERSION_1_3)
            return policyError("TLS policy contains an unsupported version");
    for (size_t i = 1; i < p.VersionCount; ++i)
        if (repeatsEarlier(p.Versions, i))
            return policyError("TLS policy contains a duplicate version");
    return true;
}

bool ciphersValid(const xtlspolicy &p)
{
    if (!p.Ciphers || !p.CipherCount)
        return policyError("TLS policy requires at least one cipher");
    if (p.CipherCount > kMaxCiphers)
        return policyContractError(XERR_RANGE, "TLS policy contains too many ciphers");
    for (size_t i = 0; i < p.CipherCount; ++i) {
        const xtlscipherinfo *info = tuzTlsCipherInfo(p.Ciphers[i]);
        if (!info)
            return policyError("TLS policy contains an unsupported cipher");
        // A suite belongs to the one version in its table row. With only TLS 1.3 listed, a TLS 1.2
        // suite fails here even though the library knows it.
        if (!versionListed(p, info->Version))
            return policyError("TLS policy cipher has no enabled version");
        if (repeatsEarlier(p.Ciphers, i))
            return policyError("TLS policy contains a duplicate cipher");
    }
    // Every listed version needs a suite, or a peer could pick a version
    // the session can never complete.
    for (size_t v = 0; v < p.VersionCount; ++v) {
        bool covered = false;
        // The lookup is dereferenced without a null test because the loop above has refused each
        // id that has no row. The scan ends at the first suite that covers the version.
        for (size_t i = 0; i < p.CipherCount && !covered; ++i)
            covered = tuzTlsCipherInfo(p.Ciphers[i])->Version == p.Versions[v];
        if (!covered)
            return policyError("TLS policy version has no enabled cipher");
    }
    return true;
}

bool groupsValid(const xtlspolicy &p)
{
    // Groups may be left out, unlike versions and ciphers: a null list with a zero count passes. A
    // null list with a nonzero count contradicts itself and is an argument error.
    if (!p.Groups) {
        if (p.GroupCount)
            return policyContractError(XERR_ARGUMENT, "TLS policy group list is null");
        return true;
    }
    if (p.GroupCount > kMaxGroups)
        return policyContractError(XERR_RANGE, "TLS policy contains too many groups");
    for (size_t i = 0; i < p.GroupCount; ++i) {
        if (!tuzTlsGroupAvailable(p.Groups[i]))
            return policyError("TLS policy contains an unsupported group");
        if (repeatsEarlier(p.Groups, i))
            return policyError("TLS policy contains a duplicate group");
    }
    return true;
}

bool signaturesValid(const xtlspolicy &p)
{
    if (!p.Signatures) {
        if (p.SignatureCount)
            return policyContractError(XERR_ARGUMENT, "TLS policy signature list is null");
        return true;
    }
    if (p.SignatureCount > kMaxSignatures)
        return policyContractError(XERR_RANGE, "TLS policy contains too many signatures");
    for (size_t i = 0; i < p.SignatureCount; ++i) {
        const xtlssignatureinfo *info = tuzTlsSignatureInfo(p.Signatures[i]);
        if (!info)
            return policyError("TLS policy contains an unsupported signature");
        bool enabled = false;
        // A signature scheme covers a range of versions, both ends included, and needs one listed
        // version inside it. A scheme whose range is TLS 1.2 to 1.2 is refused when the policy
        // lists only TLS 1.3.
        for (size_t v = 0; v < p.VersionCount && !enabled; ++v)
            enabled = p.Versions[v] >= info->Minimum && p.Versions[v] <= info->Maximum;
        if (!enabled)
            return policyError("TLS policy signature has no enabled version");
        if (repeatsEarlier(p.Signatures, i))
            return policyError("TLS policy contains a duplicate signature");
    }
    return true;
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsPolicyInit(xtlspolicy *policy)
{
    if (!policy)
        return policyContractError(XERR_ARGUMENT, "TLS policy is null");
    *policy = defaultPolicy();
    return true;
}

bool tuzTlsPolicyValid(const xtlspolicy *policy)
{
    if (!policy)
        return policyContractError(XERR_ARGUMENT, "TLS policy is null");
    if (!keySharePolicyKnown(policy->KeySharePolicy))
        return policyError("TLS policy key-share mode is invalid");
    // The order matters: ciphersValid and signaturesValid walk the version list without checking
    // it themselves. The && chain stops at the first failure, so they run only after versionsValid
    // has passed, and the error raised by the failing check is the one the caller sees.
    return versionsValid(*policy) && ciphersValid(*policy) && groupsValid(*policy) && signaturesValid(*policy);
}

bool tuzTlsLimitsInit(xtlslimits *limits)
{
    if (!limits)
        return argumentError("init-tls-limits", "TLS limits are null");
    *limits = xtlslimits{
        .FeedLimit = XTLS_FEED_LIMIT_DEFAULT,
        .SendLimit = XTLS_SEND_LIMIT_DEFAULT,
        .PlainLimit = XTLS_PLAIN_LIMIT_DEFAULT,
        .HandshakeLimit = XTLS_HANDSHAKE_LIMIT_DEFAULT,
        .RecordBudget = XTLS_DRIVE_RECORD_BUDGET_DEFAULT,
        .HandshakeBudget = XTLS_DRIVE_HANDSHAKE_BUDGET_DEFAULT,
    };
    return true;
}

bool tuzTlsLimitsValid(const xtlslimits *limits)
{
    if (!limits)
        return argumentError(kLimitsOp, "TLS limits are null");
    // Feed and send queues hold framed records, so they need 5 + 18432 = 18437 bytes. The plain
    // queue holds payload without a header and needs 16384. A smaller queue could never take in a
    // record of full size.
    if (limits->FeedLimit < kMinimumQueue || limits->SendLimit < kMinimumQueue || limits->PlainLimit < kMinimumPlain)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kLimitsOp, "TLS queue limit cannot hold one maximum record");
    // Both ends are allowed: 4 admits only messages with an empty body, and 16777219 admits the
    // largest one the header can describe.
    if (limits->HandshakeLimit < kHandshakeMinimum || limits->HandshakeLimit > kHandshakeMaximum)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kLimitsOp, "TLS handshake limit is outside the wire range");
    if (!limits->RecordBudget || !limits->HandshakeBudget)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kLimitsOp, "TLS drive budget cannot be zero");
    return true;
}

bool tuzTlsContextConfigInit(xtlscontextconfig *config)
{
    if (!config)
        return argumentError("init-tls-context-config", "TLS context config is null");
    // Policy is left null, so a caller who wants a particular policy must set it after this call.
    // The limits are complete when it returns.
    config->Policy = nullptr;
    return tuzTlsLimitsInit(&config->Limits);
}

}  // extern "C"
