/* TLS negotiation and trust: the parameter tables (suites, groups,
 * signature schemes) and the selectors that choose among a peer's offers,
 * ephemeral key shares, policies, limits and the shared contexts built from
 * them, the identities that sign handshakes, and the verifier that decides
 * whether a peer's certificate chain is trusted. Errors are reported in
 * domain "tuz.tls" (codes in tls_codec.h). */
#ifndef TUZ_TLS_H
#define TUZ_TLS_H

#include <tuz/core.h>
#include <tuz/net.h>
#include <tuz/tls_codec.h>
#include <tuz/x509.h>

#ifdef TUZ_FEATURE_SELECT
#if defined(TUZ_FEATURE_TLS) && (!defined(TUZ_FEATURE_X509) || !defined(TUZ_FEATURE_NET))
#error "TUZ_FEATURE_TLS requires x509 and net"
#endif
#endif

#ifdef TUZ_FEATURE_TLS

TUZ_BEGIN_DECLS

/* ---- Policies, limits and contexts ---- */

typedef enum xtlskeysharepolicy {
    /* The first common group wins, even when it needs a retry. */
    XTLS_KEY_SHARE_PREFER_GROUP = 0,
    /* The first common group with a share wins; retry only without one. */
    XTLS_KEY_SHARE_PREFER_READY = 1
} xtlskeysharepolicy;

/* Preference arrays in order, borrowed by the record. */
typedef struct xtlspolicy {
    const xtlsversion *Versions;
    size_t VersionCount;
    const xtlscipher *Ciphers;
    size_t CipherCount;
    const uint16_t *Groups;
    size_t GroupCount;
    const xtlssignature *Signatures;
    size_t SignatureCount;
    xtlskeysharepolicy KeySharePolicy;
} xtlspolicy;

#define XTLS_FEED_LIMIT_DEFAULT 262144u
#define XTLS_SEND_LIMIT_DEFAULT 262144u
#define XTLS_PLAIN_LIMIT_DEFAULT 262144u
#define XTLS_HANDSHAKE_LIMIT_DEFAULT 1048576u
#define XTLS_DRIVE_RECORD_BUDGET_DEFAULT 64u
#define XTLS_DRIVE_HANDSHAKE_BUDGET_DEFAULT 64u

/* Hard bounds and per-drive budgets; nothing is preallocated from them. */
typedef struct xtlslimits {
    size_t FeedLimit;
    size_t SendLimit;
    size_t PlainLimit;
    size_t HandshakeLimit; /* largest handshake message, header included */
    uint32_t RecordBudget;
    uint32_t HandshakeBudget;
} xtlslimits;

/* Policy is borrowed during creation only; null means the default policy. */
typedef struct xtlscontextconfig {
    const xtlspolicy *Policy;
    xtlslimits Limits;
} xtlscontextconfig;

/* An immutable, reference-counted snapshot of a policy and limits, shared
 * by sessions on any thread. */
typedef struct xtlscontext xtlscontext;

bool tuzTlsPolicyInit(xtlspolicy *policy);
/* Checks in a fixed order and reports the first fault. Empty group and
 * signature lists are valid. */
bool tuzTlsPolicyValid(const xtlspolicy *policy);
bool tuzTlsLimitsInit(xtlslimits *limits);
bool tuzTlsLimitsValid(const xtlslimits *limits);
bool tuzTlsContextConfigInit(xtlscontextconfig *config);
/* A null config means the default policy and limits. The context copies
 * the policy's arrays; the caller may change or free its own afterwards. */
xtlscontext *tuzTlsContextCreate(const xtlscontextconfig *config);
/* The same context, now held by the caller, or null when the count is dead
 * or at its ceiling. */
xtlscontext *tuzTlsContextRetain(const xtlscontext *context);
/* Frees the context with its last reference; null is a no-op. */
void tuzTlsContextRelease(xtlscontext *context);
/* Borrowed while the context lives. */
const xtlspolicy *tuzTlsContextPolicy(const xtlscontext *context);
const xtlslimits *tuzTlsContextLimits(const xtlscontext *context);

/* ---- Identities ---- */

/* The key type that signs a handshake; values above ED448 are invalid. */
typedef enum xtlsidentitytype {
    XTLS_IDENTITY_NONE = 0,
    XTLS_IDENTITY_RSA = 1,
    XTLS_IDENTITY_RSA_PSS = 2,
    XTLS_IDENTITY_ECDSA_P256 = 3,
    XTLS_IDENTITY_ECDSA_P384 = 4,
    XTLS_IDENTITY_ECDSA_P521 = 5,
    XTLS_IDENTITY_ED25519 = 6,
    XTLS_IDENTITY_ED448 = 7
} xtlsidentitytype;

/* A certificate chain (leaf first) with the means to sign with the leaf's
 * key. Immutable after creation, reference counted, shared across threads;
 * the whole object is wiped before it is freed. */
typedef struct xtlsidentity xtlsidentity;

/* A custom signer. Sign receives the whole to-be-signed content and does the
 * scheme's digest and encoding; a null output with capacity 0 asks for the
 * size only; on failure it leaves output and size untouched. Calls may come
 * from several threads at once. */
typedef bool (*xtlsidentitysupportsproc)(ptr context, xtlsversion version, xtlssignature signature);
typedef bool (*xtlsidentitysignproc)(ptr context, xtlsversion version, xtlssignature signature,
                                     xbytesview message, uint8_t *output, size_t capacity, size_t *size);
typedef void (*xtlsidentityreleaseproc)(ptr context);

/* Borrowed during creation; the context is taken over on success only. */
typedef struct xtlsidentityconfig {
    const xbytesview *Certificates; /* DER, leaf first */
    size_t CertificateCount;
    xtlsidentitytype Type;            /* the key type the leaf must have */
    xtlsidentitysupportsproc Supports; /* optional: null accepts every compatible scheme */
    xtlsidentitysignproc Sign;         /* required */
    xtlsidentityreleaseproc Release;   /* optional: called once by the last release */
    ptr Context;
} xtlsidentityconfig;

xtlsidentity *tuzTlsIdentityCreate(const xtlsidentityconfig *config);
/* Private keys in DER: RSA as PKCS#1 or PKCS#8 (rsaEncryption or RSASSA-PSS);
 * EC as the raw scalar, SEC1 or PKCS#8; Ed25519 as the 32-byte seed, the seed
 * in one or two OCTET STRINGs, or PKCS#8. The key must match the leaf. */
xtlsidentity *tuzTlsIdentityRsa(const xbytesview *certificates, size_t count, xbytesview privateKey);
xtlsidentity *tuzTlsIdentityP256(const xbytesview *certificates, size_t count, xbytesview privateKey);
xtlsidentity *tuzTlsIdentityP384(const xbytesview *certificates, size_t count, xbytesview privateKey);
xtlsidentity *tuzTlsIdentityEd25519(const xbytesview *certificates, size_t count, xbytesview privateKey);
xtlsidentity *tuzTlsIdentityRetain(xtlsidentity *identity);
/* Null is nothing; the last reference releases the custom context, wipes and
 * frees. */
void tuzTlsIdentityRelease(xtlsidentity *identity);
xtlsidentitytype tuzTlsIdentityType(const xtlsidentity *identity);
size_t tuzTlsIdentityCertificateCount(const xtlsidentity *identity);
/* Borrows the DER of one certificate until the last reference goes. */
bool tuzTlsIdentityCertificate(const xtlsidentity *identity, size_t index, xbytesview *certificate);
/* The leaf's public key; its views borrow the identity. */
bool tuzTlsIdentityPublicKey(const xtlsidentity *identity, xx509pubkey *key);
/* False without an error when the scheme is not usable in that version. */
bool tuzTlsIdentityCanSign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature);
/* Signs the whole to-be-signed content; a null output with capacity 0 asks
 * only for the exact size. Output and size are unchanged on failure. */
bool tuzTlsIdentitySign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                        xbytesview message, uint8_t *output, size_t capacity, size_t *size);

/* ---- Parameter tables and negotiation ---- */

/* Cipher suites of the table. */
#define XTLS_AES_128_GCM_SHA256 0x1301u
#define XTLS_AES_256_GCM_SHA384 0x1302u
#define XTLS_CHACHA20_POLY1305_SHA256 0x1303u
#define XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256 0xC02Bu
#define XTLS_ECDHE_RSA_AES_128_GCM_SHA256 0xC02Fu
#define XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384 0xC02Cu
#define XTLS_ECDHE_RSA_AES_256_GCM_SHA384 0xC030u
#define XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256 0xCCA8u
#define XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256 0xCCA9u

/* Signature schemes of the table. */
#define XTLS_SIGNATURE_RSA_PKCS1_SHA256 0x0401u
#define XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256 0x0403u
#define XTLS_SIGNATURE_RSA_PKCS1_SHA384 0x0501u
#define XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384 0x0503u
#define XTLS_SIGNATURE_RSA_PKCS1_SHA512 0x0601u
#define XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512 0x0603u
#define XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256 0x0804u
#define XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384 0x0805u
#define XTLS_SIGNATURE_RSA_PSS_RSAE_SHA512 0x0806u
#define XTLS_SIGNATURE_ED25519 0x0807u
#define XTLS_SIGNATURE_ED448 0x0808u
#define XTLS_SIGNATURE_RSA_PSS_PSS_SHA256 0x0809u
#define XTLS_SIGNATURE_RSA_PSS_PSS_SHA384 0x080Au
#define XTLS_SIGNATURE_RSA_PSS_PSS_SHA512 0x080Bu

/* Named groups of the wire; only the four with a table row are available. */
typedef enum xtlsnamedgroup {
    XTLS_GROUP_SECP256R1 = 0x0017,
    XTLS_GROUP_SECP384R1 = 0x0018,
    XTLS_GROUP_SECP521R1 = 0x0019,
    XTLS_GROUP_X25519 = 0x001D,
    XTLS_GROUP_X448 = 0x001E,
    XTLS_GROUP_FFDHE2048 = 0x0100,
    XTLS_GROUP_FFDHE3072 = 0x0101,
    XTLS_GROUP_FFDHE4096 = 0x0102,
    XTLS_GROUP_FFDHE6144 = 0x0103,
    XTLS_GROUP_FFDHE8192 = 0x0104
} xtlsnamedgroup;

typedef enum xtlshash {
    XTLS_HASH_SHA256 = 1,
    XTLS_HASH_SHA384 = 2
} xtlshash;

typedef enum xtlsaead {
    XTLS_AEAD_AES_GCM = 1,
    XTLS_AEAD_CHACHA20_POLY1305 = 2
} xtlsaead;

/* What the server's certificate key must be for a TLS 1.2 suite. */
typedef enum xtlscipherauth {
    XTLS_CIPHER_AUTH_INDEPENDENT = 0,
    XTLS_CIPHER_AUTH_RSA = 1,
    XTLS_CIPHER_AUTH_ECDSA = 2
} xtlscipherauth;

/* Sizes in bytes. TLS 1.2 AES-GCM suites carry a 4-byte implicit IV and an
 * 8-byte explicit nonce per record; the others a 12-byte IV and none. */
typedef struct xtlscipherinfo {
    xtlscipher Cipher;
    xtlsversion Version;
    xtlshash Hash;
    xtlsaead Aead;
    xtlscipherauth Authentication;
    uint8_t HashSize;
    uint8_t KeySize;
    uint8_t IvSize;
    uint8_t ExplicitNonceSize;
    uint8_t TagSize;
} xtlscipherinfo;

typedef enum xtlsgroupkind {
    XTLS_GROUP_KIND_XDH = 1,
    XTLS_GROUP_KIND_ECDH = 2
} xtlsgroupkind;

/* Sizes in bytes; ECDH public keys are uncompressed points (0x04, X, Y). */
typedef struct xtlsgroupinfo {
    uint16_t Group;
    xtlsgroupkind Kind;
    uint16_t PrivateSize;
    uint16_t PublicSize;
    uint16_t SharedSize;
} xtlsgroupinfo;

/* HashSize is 0 for EdDSA; Minimum and Maximum bound the versions. */
typedef struct xtlssignatureinfo {
    xtlssignature Signature;
    xtlsidentitytype Identity;
    uint8_t HashSize;
    xtlsversion Minimum;
    xtlsversion Maximum;
} xtlssignatureinfo;

/* On a retry the key is empty and Group names the group to ask for in a
 * HelloRetryRequest. */
typedef struct xtlskeyshareselection {
    xtlskeyshare Share;
    bool Retry;
} xtlskeyshareselection;

/* Lookups: process-lifetime rows, or null without an error. */
cstr tuzTlsVersionName(xtlsversion version);
cstr tuzTlsCipherName(xtlscipher cipher);
const xtlscipherinfo *tuzTlsCipherInfo(xtlscipher cipher);
const xtlsgroupinfo *tuzTlsGroupInfo(uint16_t group);
bool tuzTlsGroupAvailable(uint16_t group);
const xtlssignatureinfo *tuzTlsSignatureInfo(xtlssignature signature);

/* False without an error for any invalid input. In TLS 1.2 an ECDSA
 * identity of any curve accepts every ECDSA scheme. */
bool tuzTlsCipherCompatible(xtlsversion version, xtlscipher cipher, xtlsidentitytype identity);
bool tuzTlsSignatureCompatible(xtlsversion version, xtlssignature signature, xtlsidentitytype identity);

/* Identifier lists: an invalid list (null, a malformed view, an odd size)
 * is an ARGUMENT error. Get leaves the output untouched on failure. */
size_t tuzTlsIdsCount(const xtlsids *ids);
bool tuzTlsIdsGet(const xtlsids *ids, size_t index, uint16_t *out);
bool tuzTlsIdsContain(const xtlsids *ids, uint16_t value);

/* Selectors: the first local preference the peer offered (and, for suites
 * and schemes, that fits the version and the local identity type). VALUE
 * writes the output, DONE means nothing matched, ERROR sets an error. The
 * preference array must hold no duplicate; the peer's list must hold at
 * least one value and may repeat one (the first occurrence counts). */
xtlsitemresult tuzTlsIdsSelect(const xtlsids *offered, const uint16_t *preferred, size_t count, uint16_t *out);
xtlsitemresult tuzTlsVersionSelect(const xtlsids *offered, const xtlsversion *preferred, size_t count,
                                   xtlsversion *out);
xtlsitemresult tuzTlsCipherSelect(xtlsversion version, const xtlsids *offered, xtlsidentitytype identity,
                                  const xtlscipher *preferred, size_t count, xtlscipher *out);
xtlsitemresult tuzTlsSignatureSelect(xtlsversion version, const xtlsids *offered, xtlsidentitytype identity,
                                     const xtlssignature *preferred, size_t count, xtlssignature *out);
/* A ClientHello without supported_versions offers TLS 1.2 only. */
xtlsitemresult tuzTlsClientVersionSelect(const xtlsclienthello *hello, const xtlsversion *preferred, size_t count,
                                         xtlsversion *out);
/* Server side of TLS 1.3: `keyShares` is the client's key_share extension
 * data (may be empty), whose shares must follow the order of `groups`. */
xtlsitemresult tuzTlsKeyShareSelect(const xtlsids *groups, xbytesview keyShares, const uint16_t *preferred,
                                    size_t count, xtlskeysharepolicy policy, xtlskeyshareselection *selection);
/* The first share for `group` in client key_share data, borrowed. */
xtlsitemresult tuzTlsKeyShareFind(xbytesview keyShares, uint16_t group, xtlskeyshare *share);

/* Ephemeral key shares: a fresh private key (PrivateSize bytes) and its wire
 * public key (PublicSize bytes; capacities may be larger, the two outputs
 * must not overlap), and the SharedSize-byte secret with a peer's share
 * (ECDH: the x-coordinate). Errors in code XTLS_ERROR_KEY_EXCHANGE; a
 * refused peer key keeps the cryptography error as cause. */
bool tuzTlsKeyShareGenerate(uint16_t group, uint8_t *privateKey, size_t privateCapacity, uint8_t *publicKey,
                            size_t publicCapacity);
bool tuzTlsKeyShareDerive(uint16_t group, xbytesview privateKey, xbytesview peerPublic, uint8_t *shared,
                          size_t sharedCapacity);

/* ALPN names are opaque byte strings; every list is ALPN extension data
 * (16-bit length, then length-prefixed names). Results are views into the
 * inputs. */
xtlsitemresult tuzTlsProtocolFind(xbytesview list, xstrview protocol);
/* The first name of `preferred` that `offered` holds: local order wins. */
xtlsitemresult tuzTlsProtocolSelect(xbytesview offered, xbytesview preferred, xstrview *out);
/* A server's ALPN answer, which must name exactly one protocol. */
bool tuzTlsProtocolSelected(xbytesview data, xstrview *out);
/* The host_name entry of server_name extension data. */
xtlsitemresult tuzTlsHostName(xbytesview data, xstrview *host);

/* ---- Handshake signatures ---- */

/* The checks that bind the peer's certificate key to the handshake; no trust
 * decision replaces them. The scheme must suit the key: PKCS#1 only in TLS
 * 1.2, ECDSA keys on the scheme's curve in TLS 1.3, PSS with MGF1 of the same
 * hash and a salt of the hash size, Ed25519. The signed content is built on
 * the stack and wiped.
 *
 * TLS 1.3 CertificateVerify: `transcriptHash` is 32 or 48 bytes. */
bool tuzTls13CertificateVerifySignature(xtlsrole signer, xtlssignature scheme, xbytesview transcriptHash,
                                        xbytesview signature, const xx509pubkey *key);
/* Signed content: client random, server random (32 bytes each) and the
 * ECDHE parameters (4 to 259 bytes: curve type, group, point). */
bool tuzTls12ServerKeyExchangeVerify(xtlssignature scheme, xbytesview clientRandom, xbytesview serverRandom,
                                     xbytesview parameters, xbytesview signature, const xx509pubkey *key);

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

/* ---- Sessions ---- */

/* A sans-IO TLS connection of either role: the transport feeds it
 * ciphertext and drains what it queues, the application reads and writes
 * plaintext. Not locked; one owner drives it at a time. */
typedef struct xtlssession xtlssession;

typedef enum xtlsstate {
    XTLS_STATE_NEW = 0,
    XTLS_STATE_HANDSHAKE = 1,
    XTLS_STATE_READY = 2,
    XTLS_STATE_CLOSING = 3,
    XTLS_STATE_CLOSED = 4,
    XTLS_STATE_FAILED = 5
} xtlsstate;

/* What the session needs before it can go on; bits. */
typedef enum xtlswait {
    XTLS_WAIT_NONE = 0,
    XTLS_WAIT_INPUT = 1,       /* more ciphertext */
    XTLS_WAIT_OUTPUT = 2,      /* the transport must drain the send queue */
    XTLS_WAIT_APPLICATION = 4, /* the plaintext queue is full */
    XTLS_WAIT_IDENTITY = 8,
    XTLS_WAIT_VERIFY = 16
} xtlswait;

/* Queries; a null session raises and gives 0 (the state: FAILED). */
xtlsrole tuzTlsSessionRole(const xtlssession *session);
xtlsstate tuzTlsSessionState(const xtlssession *session);
xtlsversion tuzTlsSessionVersion(const xtlssession *session);
xtlscipher tuzTlsSessionCipher(const xtlssession *session);
uint32_t tuzTlsSessionWait(const xtlssession *session);
const xtlscontext *tuzTlsSessionContext(const xtlssession *session);
size_t tuzTlsSessionFeedSize(const xtlssession *session);
size_t tuzTlsSessionSendSize(const xtlssession *session);
size_t tuzTlsSessionPlainSize(const xtlssession *session);
size_t tuzTlsSessionSendSpanCount(const xtlssession *session);
size_t tuzTlsSessionPlainSpanCount(const xtlssession *session);
/* False without an error while none was negotiated; the view lives as long
 * as the session. */
bool tuzTlsSessionProtocol(const xtlssession *session, xbytesview *protocol);
/* The last alert the peer sent; false without an error when none came. */
bool tuzTlsSessionPeerAlert(const xtlssession *session, xtlsalertlevel *level, uint8_t *alert);

/* Received ciphertext. Each form takes all of it or, when it would pass
 * FeedLimit, nothing (AGAIN; a Take, Ref or buffer input stays the
 * caller's). Borrowed bytes must stay valid until consumed or destroyed;
 * taken ones come from tuzMalloc. */
xtlsresult tuzTlsSessionFeed(xtlssession *session, const void *data, size_t size);
xtlsresult tuzTlsSessionFeedBorrow(xtlssession *session, const void *data, size_t size);
xtlsresult tuzTlsSessionFeedTake(xtlssession *session, ptr data, size_t size);
xtlsresult tuzTlsSessionFeedRef(xtlssession *session, const void *data, size_t size, xnetreleaseproc release,
                                ptr context);
/* Moves every committed block of the chain without copying. */
xtlsresult tuzTlsSessionFeedBuffer(xtlssession *session, xnetbuf *buffer);

/* Ciphertext for the transport, borrowed until consumed. */
bool tuzTlsSessionSendFront(const xtlssession *session, xnetspan *span);
size_t tuzTlsSessionSendSpans(const xtlssession *session, xnetspan *spans, size_t capacity);
/* Exactly what was sent; then the close moves on. */
bool tuzTlsSessionSendConsume(xtlssession *session, size_t size);

/* Decrypted application data; consumed bytes are wiped. */
bool tuzTlsSessionPlainFront(const xtlssession *session, xnetspan *span);
size_t tuzTlsSessionPlainSpans(const xtlssession *session, xnetspan *spans, size_t capacity);
bool tuzTlsSessionPlainConsume(xtlssession *session, size_t size);
/* AGAIN when nothing is pending, CLOSED once the peer closed. */
xtlsresult tuzTlsSessionRead(xtlssession *session, void *output, size_t capacity, size_t *read);
/* Records of at most 16384 bytes until SendLimit is reached: then a short
 * count with OK, or AGAIN when nothing was taken, and the OUTPUT wait. */
xtlsresult tuzTlsSessionWrite(xtlssession *session, const void *data, size_t size, size_t *written);

/* Queues close_notify once: OK when this call queued it, AGAIN when an
 * earlier one did, CLOSED once both sides closed and the queue drained.
 * The peer's close_notify is answered at once, except on a TLS 1.3 server:
 * there it ends the peer's direction only, the session stays READY for
 * writing and answers when this is called. */
xtlsresult tuzTlsSessionClose(xtlssession *session);
/* The transport's end of input; before the peer's close_notify it is a
 * truncation and fails the session (no alert). */
xtlsresult tuzTlsSessionEof(xtlssession *session);
/* Wipes keys and plaintext and frees; null is ignored. */
void tuzTlsSessionDestroy(xtlssession *session);

/* For the ownership checker, on a quiescent session; never allocate or
 * raise. The buffer trace walks the four queues (false on borrowed or
 * externally released blocks); the full trace adds the role's edges. */
bool tuzTlsSessionBufferOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context);
bool tuzTlsSessionOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context);

/* ---- Servers ---- */

/* A resumption credential (see "Resumption credentials and tickets"). */
typedef struct xtlsresume xtlsresume;

/* No ALPN protocol chosen. */
#define XTLS_SERVER_PROTOCOL_NONE SIZE_MAX
#define XTLS_SERVER_RESUME_AGE_TOLERANCE_DEFAULT 10000u

/* What the selector sees of a ClientHello, borrowed for the call:
 * ServerName is empty without SNI, Protocols the raw ALPN extension data
 * (empty without ALPN). */
typedef struct xtlsserverrequest {
    xstrview ServerName;
    xbytesview Protocols;
} xtlsserverrequest;

/* The selector's answer, preset to the defaults: the static identity, the
 * first configured protocol the client offered (an index into the
 * configured list, or XTLS_SERVER_PROTOCOL_NONE) and cookie 0. Assigning
 * Identity directly borrows; tuzTlsServerChoiceSetIdentityV1 hands the
 * server a reference through IdentityOwnerV1, which the caller must not
 * touch. */
typedef struct xtlsserverchoice {
    xtlsidentity *Identity;
    size_t Protocol;
    uint64_t Cookie;
    xtlsidentity *IdentityOwnerV1;
} xtlsserverchoice;

/* A ticket offered by the client, borrowed for the lookup; Age is the
 * obfuscated ticket age as sent. */
typedef struct xtlsserverresumerequest {
    xstrview ServerName;
    xbytesview Protocols;
    xbytesview Ticket;
    uint32_t Age;
} xtlsserverresumerequest;

/* Callbacks run synchronously on the session's thread inside the drive and
 * must not block. The selector returns false to refuse the ClientHello. The
 * borrowed lookup returns a credential the server retains, or null for a
 * miss; the owned lookup writes a reference the server takes over (null for
 * a miss) and returns false for a failed lookup. */
typedef bool (*xtlsserverselectproc)(const xtlsserverrequest *request, xtlsserverchoice *choice, void *context);
typedef xtlsresume *(*xtlsserverresumeproc)(const xtlsserverresumerequest *request, void *context);
typedef bool (*xtlsserverresumeownedprocV1)(const xtlsserverresumerequest *request, xtlsresume **resume,
                                            void *context);

/* Borrowed during creation. A static Identity or a Select callback is
 * required; Protocols are copied, in server preference order; the
 * callbacks' contexts are borrowed until the first flight is built. Resume
 * and ResumeOwnedV1 exclude each other. */
typedef struct xtlsserverconfig {
    const xtlscontext *Context; /* null: a default context of the session's own */
    xtlsidentity *Identity;     /* retained by the session */
    const xstrview *Protocols;
    size_t ProtocolCount;
    xtlsserverselectproc Select;
    void *SelectContext;
    bool RequireProtocol;
    xtlsserverresumeproc Resume;
    void *ResumeContext; /* passed to either lookup */
    uint32_t ResumeAgeTolerance; /* milliseconds */
    xtlsserverresumeownedprocV1 ResumeOwnedV1;
} xtlsserverconfig;

/* All zero, ResumeAgeTolerance 10000. */
bool tuzTlsServerConfigInit(xtlsserverconfig *config);
/* A server session in HANDSHAKE waiting for a ClientHello, its queues on
 * `pool` (null: the general allocator). */
xtlssession *tuzTlsServerCreate(const xtlsserverconfig *config, xnetbufpool *pool);
/* Processes what was fed, within the context's budgets: OK after progress
 * (call again when a budget ran out), AGAIN when nothing could be done (the
 * wait bits say why), CLOSED once closed, ERROR once failed. */
xtlsresult tuzTlsServerDrive(xtlssession *session);
/* Inside the selector only: the server takes a reference to `identity` and
 * drops it after the callback. False, changing nothing, when an error is
 * already current. */
bool tuzTlsServerChoiceSetIdentityV1(xtlsserverchoice *choice, xtlsidentity *identity);
/* The SNI host name received, borrowed from the session; false without an
 * error when none arrived. */
bool tuzTlsServerName(const xtlssession *session, xstrview *name);
/* The selector's cookie, 0 when it set none. */
bool tuzTlsServerCookie(const xtlssession *session, uint64_t *cookie);
/* Whether the client's ticket was accepted. */
bool tuzTlsServerResumed(const xtlssession *session);

/* ---- Clients ---- */

#define XTLS_CLIENT_RESUME_LIMIT_DEFAULT 4u
#define XTLS_CLIENT_RESUME_LIMIT_MAX 64u

/* Borrowed during creation: the session copies every view and retains the
 * context, verifier and ticket. ServerName is sent as SNI (DNS names only:
 * leave it empty for an IP literal); VerifyName is what the server's
 * certificate must match and new tickets are bound to (empty: ServerName).
 * A Verifier is required unless ResumeOnly; Resume offers one TLS 1.3
 * ticket; ResumeLimit bounds the queue of received tickets (0 keeps none). */
typedef struct xtlsclientconfig {
    const xtlscontext *Context; /* null: a default context of the session's own */
    xstrview ServerName;
    xstrview VerifyName;
    const xstrview *Protocols; /* ALPN names in preference order */
    size_t ProtocolCount;
    const xtlsverifier *Verifier;
    const xtlsresume *Resume;
    size_t ResumeLimit;
    bool ResumeOnly; /* a full handshake is refused */
} xtlsclientconfig;

/* All zero, ResumeLimit XTLS_CLIENT_RESUME_LIMIT_DEFAULT. */
bool tuzTlsClientConfigInit(xtlsclientconfig *config);
/* A client session in HANDSHAKE with its ClientHello queued, its queues on
 * `pool` (null: the general allocator). A null config means the defaults,
 * which lack a verifier. */
xtlssession *tuzTlsClientCreate(const xtlsclientconfig *config, xnetbufpool *pool);
/* Processes what was fed, within the context's budgets: OK after progress
 * (call again when a budget ran out), AGAIN when nothing could be done (the
 * wait bits say why), CLOSED once closed, ERROR once failed. */
xtlsresult tuzTlsClientDrive(xtlssession *session);
/* The server's chain (leaf first) from a full verified handshake or shared
 * by an accepted ticket; borrowed until the session is destroyed. */
size_t tuzTlsClientCertificateCount(const xtlssession *session);
const xx509cert *tuzTlsClientCertificate(const xtlssession *session, size_t index);
/* Whether the server accepted the offered ticket. */
bool tuzTlsClientResumed(const xtlssession *session);

/* ---- Client certificates ---- */

#define XTLS_CLIENT_AUTH_CERTIFICATES_DEFAULT 16u
#define XTLS_CLIENT_AUTH_CERTIFICATE_BYTES_DEFAULT 65536u
#define XTLS_CLIENT_AUTH_TRANSCRIPT_BYTES_DEFAULT 1048576u

/* Borrowed during creation; the session retains the identity. Size must be
 * sizeof(xtlsclientauthconfigv1) (48). MaxCertificates is 1 to 256, the
 * byte limits 1 to 16777216. MaxTranscriptBytes bounds the copy of a TLS
 * 1.2 handshake that its CertificateVerify signs. With RequireCertificate a
 * handshake in which the identity is not requested, or no request can be
 * answered with it, fails; without it such a request gets an empty
 * Certificate. */
typedef struct xtlsclientauthconfigv1 {
    size_t Size;
    xtlsidentity *Identity;
    size_t MaxCertificates;
    size_t MaxCertificateBytes;
    size_t MaxTranscriptBytes;
    bool RequireCertificate;
} xtlsclientauthconfigv1;

/* The defaults above and RequireCertificate true. */
bool tuzTlsClientAuthConfigInitV1(xtlsclientauthconfigv1 *config);
/* tuzTlsClientCreate with client authentication: the chain, its
 * certificates' signatures and the leaf's key usages are checked here. A
 * ticket or ResumeOnly is refused, and the session keeps no tickets. Signing
 * runs on the thread that drives the session. */
xtlssession *tuzTlsClientCreateAuthV1(const xtlsclientconfig *config, const xtlsclientauthconfigv1 *authConfig,
                                      xnetbufpool *pool);
/* True once a Certificate with the chain and its CertificateVerify were
 * queued; false without an error for any session that has no client
 * authentication. */
bool tuzTlsClientCertificateQueuedV1(const xtlssession *session);

/* ---- Resumption credentials and tickets ---- */

#define XTLS13_TICKET_LIFETIME_MAX 604800u
#define XTLS_SERVER_TICKET_SIZE_DEFAULT 32u
#define XTLS_SERVER_TICKET_LIFETIME_DEFAULT 86400u

/* Every view is borrowed during creation only. */
typedef struct xtlsresumeconfig {
    xtlsversion Version; /* 0x0304 */
    xtlscipher Cipher;   /* a TLS 1.3 suite */
    xbytesview Ticket;   /* 1 to 65535 bytes */
    xbytesview Secret;   /* the PSK, exactly the suite's hash size */
    xstrview ServerName; /* at most 65530 bytes, no zero byte */
    xbytesview Protocol; /* ALPN name, at most 255 bytes */
    xbytesview PeerIdentity; /* caller-defined, at most 65535 bytes; never sent */
    uint32_t Lifetime;   /* seconds, 1 to XTLS13_TICKET_LIFETIME_MAX */
    uint32_t AgeAdd;
    uint32_t MaxEarlyData; /* recorded only */
    xtime IssuedAt;      /* UTC milliseconds */
} xtlsresumeconfig;

/* A snapshot whose views stay owned by the credential. */
typedef struct xtlsresumeinfo {
    xtlsversion Version;
    xtlscipher Cipher;
    xbytesview Ticket;
    xbytesview Secret;
    xstrview ServerName;
    xbytesview Protocol;
    xbytesview PeerIdentity;
    uint32_t Lifetime;
    uint32_t AgeAdd;
    uint32_t MaxEarlyData;
    xtime IssuedAt;
    xtime ExpiresAt; /* IssuedAt + Lifetime * 1000 */
} xtlsresumeinfo;

/* Zero fields, Version 0x0304, IssuedAt now. */
bool tuzTlsResumeConfigInit(xtlsresumeconfig *config);
/* An immutable credential with one reference, shareable across threads; the
 * ticket, secret and metadata are copied into one allocation. */
xtlsresume *tuzTlsResumeCreate(const xtlsresumeconfig *config);
xtlsresume *tuzTlsResumeRetain(const xtlsresume *resume);
/* Null is a no-op; the last reference wipes everything and frees. */
void tuzTlsResumeRelease(xtlsresume *resume);
bool tuzTlsResumeInfo(const xtlsresume *resume, xtlsresumeinfo *info);
/* IssuedAt <= now < ExpiresAt. */
bool tuzTlsResumeValidAt(const xtlsresume *resume, xtime now);
/* The obfuscated age at `now`, modulo 2^32; false without an error and the
 * output untouched outside the validity interval. */
bool tuzTlsResumeTicketAge(const xtlsresume *resume, xtime now, uint32_t *age);
/* The peer chain a credential may carry (leaf first); having one makes no
 * trust claim. */
size_t tuzTlsResumePeerCertificateCountV1(const xtlsresume *resume);
const xx509cert *tuzTlsResumePeerCertificateV1(const xtlsresume *resume, size_t index);
/* A new credential with the same fields and a copy of the DER chain; only
 * MaxPeerCertificates and MaxPeerBytes of the limits apply (0: no bound). */
xtlsresume *tuzTlsResumeWithPeerCertificatesV1(const xtlsresume *resume, const xbytesview *certificates,
                                               size_t count, const xtlsverifylimits *limits);

/* Sends a NewSessionTicket for `ticket` (1 to 65535 bytes, within one
 * record) from a ready TLS 1.3 server and hands over the credential that
 * resumes it (one reference). The server keeps no ticket: the application
 * stores the credential under the ticket bytes and returns it from its
 * resume lookup. AGAIN, with the wait bits set, when the send queue has no
 * room yet. */
xtlsresult tuzTlsServerTicket(xtlssession *session, xbytesview ticket, uint32_t lifetime, xtlsresume **resume);
/* The same with XTLS_SERVER_TICKET_SIZE_DEFAULT random bytes for
 * XTLS_SERVER_TICKET_LIFETIME_DEFAULT seconds. */
xtlsresult tuzTlsServerTicketNew(xtlssession *session, xtlsresume **resume);

/* The client's queue of received tickets: how many wait, how many valid
 * ones were not kept, and the oldest taken out with its only reference
 * (null without an error when the queue is empty). */
size_t tuzTlsClientResumeCount(const xtlssession *session);
uint64_t tuzTlsClientResumeDropped(const xtlssession *session);
xtlsresume *tuzTlsClientTakeResume(xtlssession *session);

/* ---- Key update ---- */

/* Sends a KeyUpdate on a ready TLS 1.3 server and switches to the next write
 * key right after it; REQUESTED asks the client to answer with its own.
 * AGAIN, nothing changed, when the send queue has no room yet. */
xtlsresult tuzTlsServerKeyUpdate(xtlssession *session, xtlskeyupdate request);
/* The same on a ready TLS 1.3 client. */
xtlsresult tuzTlsClientKeyUpdate(xtlssession *session, xtlskeyupdate request);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS */

#endif
