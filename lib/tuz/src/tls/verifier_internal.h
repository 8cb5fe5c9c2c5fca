/* The peer verifier's record and the steps its public faces share: the peer
 * and trust budgets, the default decision over a trust store, building and
 * running a verifier, and the alert a session sends for a refused chain. */
#ifndef TUZ_TLS_VERIFIER_INTERNAL_H
#define TUZ_TLS_VERIFIER_INTERNAL_H

#include <tuz/tls.h>

#include <atomic>

struct xtlsverifier {
    volatile int32_t Refs;
    xx509store *Store; /* the snapshot, or null */
    xtlsverifyproc Verify;
    xtlsverifypolicyproc Policy;
    xtlsverifytimeproc Time;
    xtlsverifyreleaseproc Release;
    ptr Context;
    bool AllowSha1;
    bool HasLimits;
    xtlsverifylimits Limits;
    uint32_t Flags;
    /* Owned verifiers only. */
    const xtlsverifiercontextownershipv1 *Owner;
    std::atomic<uint32_t> Gate;       /* running calls, claimed and cleared marks */
    std::atomic<const void *> Claim;  /* the collector's token while claimed */
    std::atomic<bool> Finished;       /* context and snapshot dropped */
    xerror *CleanupError;             /* what the context's drop raised, kept for a retried Finish */
};

namespace tuz::tls {

/* The gate word of an owned verifier: the running calls below kGateClaimed. */
inline constexpr uint32_t kGateClaimed = 1u << 30;
inline constexpr uint32_t kGateCleared = 1u << 31;
inline constexpr uint32_t kGateActive = kGateClaimed - 1;

/* Default budgets; the search bound also applies when no limits are given,
 * since an unbounded search over peer input can take exponential time. */
inline constexpr size_t kMaxPeerCertificates = 64;
inline constexpr size_t kMaxPeerBytes = 16777216;
inline constexpr size_t kMaxPathCertificates = 64;
inline constexpr uint64_t kMaxSearchSteps = 100000;
inline constexpr size_t kMaxTrustCertificates = 4096;
inline constexpr size_t kMaxTrustBytes = 67108864;

/* RANGE/VERIFY with the message under "limit-tls-verifier" when a non-zero
 * limit is below the value. */
bool verifyBudget(uint64_t value, uint64_t limit, cstr message);
/* The peer record's shape and, with limits, its budgets. */
bool peerCheck(const xtlspeer *peer, const xtlsverifylimits *limits);
/* The trust budgets of a store; nothing to check without store or limits. */
bool trustCheck(const xx509store *store, const xtlsverifylimits *limits);
/* Path to an anchor of the store, the role's purpose, the name of a server
 * peer, then the policy callback (may be null). */
bool peerVerifyDefault(const xtlspeer *peer, const xx509store *store, xtlsverifypolicyproc policy, ptr context,
                       bool allowSha1, const xtlsverifylimits *limits);
/* A new verifier with one reference; owner is null for a plain one. The
 * configuration's context is adopted only on success. */
xtlsverifier *verifierBuild(const xtlsverifierconfig *config, const xtlsverifylimits *limits, uint32_t flags,
                            const xtlsverifiercontextownershipv1 *owner);
bool verifierRun(const xtlsverifier *verifier, xtlsrole role, xstrview name, const xx509cert *certificates,
                 size_t count);
/* One more reference without raising; null once cleared or exhausted. */
xtlsverifier *verifierRetain(const xtlsverifier *verifier);

/* TLS alert descriptions a refused peer is answered with. */
inline constexpr uint8_t kAlertBadCertificate = 42;
inline constexpr uint8_t kAlertUnknownCa = 48;
inline constexpr uint8_t kAlertInternalError = 80;

/* The alert for a failed verification: unknown_ca when no issuer chain
 * reached a trust anchor, internal_error when the verifier itself failed
 * (memory, an internal fault), bad_certificate for every other path, name,
 * budget or callback refusal. Never decrypt_error: that one is kept for
 * signature and Finished checks. */
uint8_t verifyAlert(const xerror *error);

}  // namespace tuz::tls

#endif
