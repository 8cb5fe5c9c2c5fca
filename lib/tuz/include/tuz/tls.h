/* TLS negotiation and trust: the parameter tables (suites, groups,
 * signature schemes) and the selectors that choose among a peer's offers,
 * ephemeral key shares, policies, limits and the shared contexts built from
 * them, the identities that sign handshakes, and the verifier that decides
 * whether a peer's certificate chain is trusted. Errors are reported in
 * domain "tuz.tls" (codes in tls_codec.h). */
#ifndef TUZ_TLS_H
#define TUZ_TLS_H

#include <tuz/core.h>
#include <tuz/tls_codec.h>
#include <tuz/x509.h>

#ifdef TUZ_FEATURE_SELECT
#if defined(TUZ_FEATURE_TLS) && !defined(TUZ_FEATURE_X509)
#error "TUZ_FEATURE_TLS requires x509"
#endif
#endif

#ifdef TUZ_FEATURE_TLS

TUZ_BEGIN_DECLS

/* ---- Parameter tables and negotiation ---- */

/* ---- Policies, limits and contexts ---- */

/* ---- Identities ---- */

/* ---- Peer verification ---- */

/* What a custom Verify callback decides. ERROR needs a current error. */
typedef enum xtlsverifydecision {
    XTLS_VERIFY_ERROR = -1,
    XTLS_VERIFY_DEFAULT = 0, /* decide with the trust store */
    XTLS_VERIFY_ACCEPT = 1,
    XTLS_VERIFY_REJECT = 2
} xtlsverifydecision;

/* On a resumed session the client checks the saved peer chain again. */
#define XTLS_VERIFY_RESUME_PEER_V1 1u

/* The peer being verified, borrowed for one call. */
typedef struct xtlspeer {
    xtlsrole Role;
    xstrview Name; /* the expected identity: a host name or an IP literal */
    xtime Time;
    const xx509cert *Certificates; /* leaf first, in wire order */
    size_t CertificateCount;
} xtlspeer;

/* What the policy callback sees once the path is valid. */
typedef struct xtlsverifiedpeer {
    const xtlspeer *Peer;
    const xx509cert *const *Path; /* leaf first, the anchor excluded */
    size_t PathCount;
    const xx509anchor *Anchor;
} xtlsverifiedpeer;

/* 0 disables a bound, except that the path search never runs unbounded:
 * MaxSearchSteps 0 means the default; byte bounds count whole DER
 * encodings. */
typedef struct xtlsverifylimits {
    size_t MaxPeerCertificates;
    size_t MaxPeerBytes;
    size_t MaxPathCertificates;
    uint64_t MaxSearchSteps;
    size_t MaxTrustCertificates;
    size_t MaxTrustBytes;
} xtlsverifylimits;

/* Callbacks may run on several threads at once. */
typedef xtlsverifydecision (*xtlsverifyproc)(const xtlspeer *peer, ptr context);
typedef bool (*xtlsverifypolicyproc)(const xtlsverifiedpeer *peer, ptr context);
typedef xtime (*xtlsverifytimeproc)(ptr context);
typedef void (*xtlsverifyreleaseproc)(ptr context);

typedef struct xtlsverifierconfig {
    const xx509store *Store; /* copied at creation */
    xtlsverifyproc Verify;
    xtlsverifypolicyproc Policy;
    xtlsverifytimeproc Time; /* null: the current time */
    xtlsverifyreleaseproc Release; /* runs once, with Context, after the last reference */
    ptr Context;
    bool AllowSha1;
} xtlsverifierconfig;

/* The owner record of an owned verifier's context: every procedure must be
 * the configuration's (Drop is its Release) and Ops describes the context
 * node. */
typedef struct xtlsverifiercontextownershipv1 {
    size_t size; /* sizeof(xtlsverifiercontextownershipv1) */
    xtlsverifyproc Verify;
    xtlsverifypolicyproc Policy;
    xtlsverifytimeproc Time;
    xtlsverifyreleaseproc Drop;
    const tuzownershipops *Ops;
} xtlsverifiercontextownershipv1;

typedef struct xtlsverifier xtlsverifier;

bool tuzTlsVerifierConfigInit(xtlsverifierconfig *config);
bool tuzTlsVerifyLimitsInit(xtlsverifylimits *limits);
/* Default limits, flags 0. */
xtlsverifier *tuzTlsVerifierCreate(const xtlsverifierconfig *config);
/* An all-zero limits record asks for no limits. */
xtlsverifier *tuzTlsVerifierCreateLimited(const xtlsverifierconfig *config, const xtlsverifylimits *limits);
xtlsverifier *tuzTlsVerifierCreateFlagsV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                          uint32_t flags);
/* Success consumes exactly one context reference; failure consumes none. */
xtlsverifier *tuzTlsVerifierCreateOwnedV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                          const xtlsverifiercontextownershipv1 *policy);
xtlsverifier *tuzTlsVerifierCreateOwnedFlagsV1(const xtlsverifierconfig *config, const xtlsverifylimits *limits,
                                               const xtlsverifiercontextownershipv1 *policy, uint32_t flags);
uint32_t tuzTlsVerifierFlagsV1(const xtlsverifier *verifier);
xtlsverifier *tuzTlsVerifierRetain(const xtlsverifier *verifier);
void tuzTlsVerifierRelease(const xtlsverifier *verifier);
/* True when the chain (leaf first) is trusted for the role and name. */
bool tuzTlsVerifierVerify(const xtlsverifier *verifier, xtlsrole role, xstrview name,
                          const xx509cert *certificates, size_t count);
/* The default decision over a borrowed store, without budgets (the path
 * search keeps its default step bound), SHA-1 refused; policy may be null. */
bool tuzTlsPeerVerify(const xtlspeer *peer, const xx509store *store, xtlsverifypolicyproc policy, ptr context);
bool tuzTlsPeerVerifyLimited(const xtlspeer *peer, const xx509store *store, const xtlsverifylimits *limits,
                             xtlsverifypolicyproc policy, ptr context);

/* The ownership collector's view of a verifier; only owned verifiers are
 * admitted, for their own owner record. */
tuzownershipref tuzTlsVerifierOwnership(const xtlsverifier *verifier);
const tuzownershipquiescencev1 *tuzTlsVerifierOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTlsVerifierOwnershipAdapterV1(
    tuzownershipref ref, const xtlsverifiercontextownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS */

#endif
