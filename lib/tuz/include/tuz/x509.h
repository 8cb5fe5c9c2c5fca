/* X.509 certificates (RFC 5280): a strict parser that turns one DER
 * certificate into a view borrowing the caller's bytes (no allocation, no
 * copy), the standalone AlgorithmIdentifier, time and SubjectPublicKeyInfo
 * parsers, Distinguished Names (cursor, lookup, comparison with RFC 4518
 * string preparation), extension readers and general names, path validation
 * and building, trust stores with the system roots, and the error codes of
 * the whole X.509 module (domain "tuz.x509"). The caller's bytes
 * must stay alive and unchanged while a view is used. */
#ifndef TUZ_X509_H
#define TUZ_X509_H

#include <tuz/asn1.h>
#include <tuz/core.h>
#include <tuz/time.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_X509
#define TUZ_FEATURE_X509 1
#endif
#else
#if defined(TUZ_FEATURE_X509) && (!defined(TUZ_FEATURE_ASN1) || !defined(TUZ_FEATURE_TIME))
#error "TUZ_FEATURE_X509 requires asn1 and time"
#endif
#endif

#ifdef TUZ_FEATURE_X509

TUZ_BEGIN_DECLS

#define TUZ_X509_DOMAIN "tuz.x509"

typedef enum xx509result {
    X509_ERROR = -1,
    X509_DONE = 0,
    X509_VALUE = 1
} xx509result;

typedef enum xx509version {
    X509_VERSION_1 = 1,
    X509_VERSION_2 = 2,
    X509_VERSION_3 = 3
} xx509version;

/* An AlgorithmIdentifier; every view points into the parsed input. */
typedef struct xx509algorithm {
    xbytesview Raw;        /* the whole TLV */
    xbytesview Oid;        /* content octets of the algorithm OID */
    xbytesview Parameters; /* whole TLV of the parameter value; empty when absent */
    bool HasParameters;    /* a NULL parameter counts as present */
} xx509algorithm;

typedef struct xx509cert {
    xbytesview Raw; /* the whole Certificate TLV */
    xbytesview Tbs; /* the whole TBSCertificate TLV (the signed bytes) */
    xx509version Version;
    xbytesview Serial; /* content octets of the serial INTEGER, sign octet included */
    xx509algorithm TbsSignature;
    xbytesview Issuer; /* whole Name TLV */
    xtime NotBefore;
    xtime NotAfter;
    xbytesview Subject; /* whole Name TLV, may be an empty SEQUENCE */
    xbytesview SubjectPublicKeyInfo;
    xbytesview IssuerUniqueId; /* data bytes after the unused-bits octet; empty when absent */
    uint8_t IssuerUniqueIdUnusedBits;
    xbytesview SubjectUniqueId;
    uint8_t SubjectUniqueIdUnusedBits;
    xbytesview Extensions; /* the SEQUENCE OF Extension TLV inside [3]; empty when absent */
    xx509algorithm SignatureAlgorithm;
    xbytesview Signature; /* signature bits after the unused-bits octet */
} xx509cert;

typedef enum xx509keytype {
    X509_KEY_UNKNOWN = 0,
    X509_KEY_RSA = 1,
    X509_KEY_RSA_PSS = 2,
    X509_KEY_EC = 3,
    X509_KEY_ED25519 = 4,
    X509_KEY_ED448 = 5,
    X509_KEY_X25519 = 6,
    X509_KEY_X448 = 7
} xx509keytype;

typedef enum xx509curve {
    X509_CURVE_UNKNOWN = 0,
    X509_CURVE_P256 = 1,
    X509_CURVE_P384 = 2,
    X509_CURVE_P521 = 3
} xx509curve;

typedef struct xx509pubkey {
    xx509keytype Type;
    xx509curve Curve; /* EC keys only */
    xx509algorithm Algorithm;
    xbytesview Key;      /* the subjectPublicKey bits */
    xbytesview Modulus;  /* RSA and RSA-PSS: big-endian magnitude; empty otherwise */
    xbytesview Exponent;
} xx509pubkey;

/* Codes of the domain "tuz.x509"; also the reasons of path decisions. */
typedef enum xx509error {
    X509_ERROR_DER = 1,
    X509_ERROR_CERTIFICATE = 2,
    X509_ERROR_VERSION = 3,
    X509_ERROR_SERIAL = 4,
    X509_ERROR_ALGORITHM = 5,
    X509_ERROR_NAME = 6,
    X509_ERROR_TIME = 7,
    X509_ERROR_PUBLIC_KEY = 8,
    X509_ERROR_EXTENSION = 9,
    X509_ERROR_DUPLICATE_EXTENSION = 10,
    X509_ERROR_SIGNATURE = 11,
    X509_ERROR_NOT_FOUND = 12,
    X509_ERROR_GENERAL_NAME = 13,
    X509_ERROR_OID_LIST = 14,
    X509_ERROR_KEY_USAGE = 15,
    X509_ERROR_BASIC_CONSTRAINTS = 16,
    X509_ERROR_EXTENDED_KEY_USAGE = 17,
    X509_ERROR_KEY_IDENTIFIER = 18,
    X509_ERROR_DNS_NAME = 19,
    X509_ERROR_IDENTITY = 20,
    X509_ERROR_SIGNATURE_ALGORITHM = 21,
    X509_ERROR_TRUST_ANCHOR = 22,
    X509_ERROR_ISSUER = 23,
    X509_ERROR_PATH = 24,
    X509_ERROR_PATH_CONSTRAINT = 25,
    X509_ERROR_CRITICAL_EXTENSION = 26,
    X509_ERROR_PURPOSE = 27,
    X509_ERROR_PATH_BUILD = 28,
    X509_ERROR_TRUST_STORE = 29,
    X509_ERROR_TRUST_STORE_FILE = 30,
    X509_ERROR_TRUST_STORE_SYSTEM = 31,
    X509_ERROR_CRL = 32,
    X509_ERROR_CRL_ENTRY = 33,
    X509_ERROR_CRL_NUMBER = 34,
    X509_ERROR_CRL_ISSUING_POINT = 35,
    X509_ERROR_CRL_REASON = 36,
    X509_ERROR_CRL_INVALIDITY_DATE = 37,
    X509_ERROR_CRL_CERTIFICATE_ISSUER = 38,
    X509_ERROR_DISTRIBUTION_POINT = 39,
    X509_ERROR_CRL_POLICY = 40,
    X509_ERROR_CRL_SCOPE = 41,
    X509_ERROR_CRL_DELTA = 42,
    X509_ERROR_REVOCATION = 43,
    X509_ERROR_NAME_CONSTRAINTS = 44
} xx509error;

/* On failure the output is untouched. */
bool tuzX509Parse(const void *der, size_t size, xx509cert *cert);
/* NotBefore <= time <= NotAfter. */
bool tuzX509ValidAt(const xx509cert *cert, xtime time);
bool tuzX509AlgorithmParse(xbytesview der, xx509algorithm *algorithm);
/* One UTCTime or GeneralizedTime TLV. */
bool tuzX509TimeParse(xbytesview der, xtime *time);
bool tuzX509PublicKeyParse(xbytesview der, xx509pubkey *key);
bool tuzX509PublicKey(const xx509cert *cert, xx509pubkey *key);

/* ---- Distinguished Names ---------------------------------------------------- */

/* Walks a Name attribute by attribute; allocation-free. */
typedef struct xx509namecursor {
    xdercursor Rdns;       /* over the RDNs of the Name */
    xdercursor Attributes; /* over the current RDN */
    size_t Rdn;            /* RDNs entered so far */
    bool Active;           /* an RDN is open */
} xx509namecursor;

/* One AttributeTypeAndValue. */
typedef struct xx509nameattr {
    xbytesview Raw;    /* the whole attribute TLV */
    xbytesview Oid;    /* content octets of the attribute type */
    xasn1tag ValueTag;
    xbytesview Value;  /* content octets of the value, not converted */
    size_t Rdn;        /* zero-based index of the RDN holding it */
} xx509nameattr;

/* `name` is the whole Name TLV; an empty Name (30 00) is allowed. */
bool tuzX509NameInit(xbytesview name, xx509namecursor *cursor);
/* On failure cursor and output are unchanged. */
xx509result tuzX509NameRead(xx509namecursor *cursor, xx509nameattr *attribute);
/* The first attribute whose OID content is byte-identical to oid. */
bool tuzX509NameFind(xbytesview name, const void *oid, size_t size, xx509nameattr *attribute);
/* RFC 5280 7.1 comparison with RFC 4518 preparation: VALUE equal, DONE
 * different, ERROR when a Name or any of its values is malformed (a mismatch
 * never hides a malformed value). Error offsets are positions inside the Name
 * that holds the value. */
xx509result tuzX509NameEqual(xbytesview left, xbytesview right);
/* VALUE when name lies in the subtree of base (base's RDNs are its first ones). */
xx509result tuzX509NameWithin(xbytesview name, xbytesview base);

/* ---- Extensions and general names ------------------------------------------- */

typedef struct xx509extcursor {
    xdercursor Items; /* over the content of one SEQUENCE OF Extension */
} xx509extcursor;

typedef struct xx509ext {
    xbytesview Raw;
    xbytesview Oid;   /* content octets */
    bool Critical;
    xbytesview Value; /* content of extnValue: one DER value */
} xx509ext;

/* GeneralName CHOICE tag numbers. */
typedef enum xx509gennametype {
    X509_NAME_OTHER = 0,
    X509_NAME_EMAIL = 1,
    X509_NAME_DNS = 2,
    X509_NAME_X400 = 3,
    X509_NAME_DIRECTORY = 4,
    X509_NAME_EDI = 5,
    X509_NAME_URI = 6,
    X509_NAME_IP = 7,
    X509_NAME_REGISTERED_ID = 8
} xx509gennametype;

typedef struct xx509gencursor {
    xdercursor Items; /* over the content of one GeneralNames SEQUENCE */
} xx509gencursor;

typedef struct xx509genname {
    xx509gennametype Type;
    xbytesview Raw;   /* whole TLV */
    xbytesview Value; /* content octets; a directoryName's is the Name TLV */
} xx509genname;

typedef struct xx509oidcursor {
    xdercursor Items; /* over a SEQUENCE OF OBJECT IDENTIFIER */
} xx509oidcursor;

typedef struct xx509basicconstraints {
    bool CA;
    bool HasPathLimit; /* an absent pathLenConstraint and 0 are told apart */
    uint32_t PathLimit;
} xx509basicconstraints;

typedef struct xx509authoritykeyid {
    bool HasKeyId;
    xbytesview KeyId;
    bool HasIssuer;
    xx509gencursor Issuer;
    bool HasSerial;
    xbytesview Serial; /* the whole INTEGER content */
} xx509authoritykeyid;

typedef enum xx509distributionnametype {
    X509_DISTRIBUTION_FULL_NAME = 0,
    X509_DISTRIBUTION_RELATIVE_NAME = 1
} xx509distributionnametype;

typedef struct xx509distributioncursor {
    xdercursor Items; /* over the content of CRLDistributionPoints */
} xx509distributioncursor;

typedef struct xx509distributionname {
    xx509distributionnametype Type;
    xbytesview Raw;           /* the whole [0] or [1] TLV */
    xbytesview Value;         /* its content */
    xx509gencursor FullNames; /* full-name form only */
} xx509distributionname;

typedef struct xx509distributionpoint {
    xbytesview Raw;
    bool HasName;
    xx509distributionname Name;
    bool HasReasons;
    uint16_t Reasons; /* xx509crlreasonflag bits */
    bool HasIssuer;
    xx509gencursor Issuer;
} xx509distributionpoint;

/* KeyUsage bits: RFC 5280 bit n has value 1 << n. */
typedef enum xx509keyusage {
    X509_USAGE_DIGITAL_SIGNATURE = 0x0001,
    X509_USAGE_CONTENT_COMMITMENT = 0x0002,
    X509_USAGE_KEY_ENCIPHERMENT = 0x0004,
    X509_USAGE_DATA_ENCIPHERMENT = 0x0008,
    X509_USAGE_KEY_AGREEMENT = 0x0010,
    X509_USAGE_CERT_SIGN = 0x0020,
    X509_USAGE_CRL_SIGN = 0x0040,
    X509_USAGE_ENCIPHER_ONLY = 0x0080,
    X509_USAGE_DECIPHER_ONLY = 0x0100
} xx509keyusage;

/* ReasonFlags bits (bit n has value 1 << n); not the CRLReason numbers. */
typedef enum xx509crlreasonflag {
    X509_CRL_REASON_FLAG_UNUSED = 0x0001,
    X509_CRL_REASON_FLAG_KEY_COMPROMISE = 0x0002,
    X509_CRL_REASON_FLAG_CA_COMPROMISE = 0x0004,
    X509_CRL_REASON_FLAG_AFFILIATION_CHANGED = 0x0008,
    X509_CRL_REASON_FLAG_SUPERSEDED = 0x0010,
    X509_CRL_REASON_FLAG_CESSATION = 0x0020,
    X509_CRL_REASON_FLAG_CERTIFICATE_HOLD = 0x0040,
    X509_CRL_REASON_FLAG_PRIVILEGE_WITHDRAWN = 0x0080,
    X509_CRL_REASON_FLAG_AA_COMPROMISE = 0x0100,
    X509_CRL_REASON_FLAG_ALL = 0x01FE
} xx509crlreasonflag;

/* Cursors return VALUE with an item, DONE at the end, ERROR with the current
 * error set; a failing read leaves cursor and output unchanged. Certificate
 * accessors return DONE when the extension is absent, without an error. */

/* `extensions` is the whole SEQUENCE OF Extension TLV, or empty. */
bool tuzX509ExtensionListInit(xbytesview extensions, xx509extcursor *cursor);
bool tuzX509ExtensionInit(const xx509cert *cert, xx509extcursor *cursor);
xx509result tuzX509ExtensionRead(xx509extcursor *cursor, xx509ext *extension);
/* Absence fails with kind XERR_NOT_FOUND. */
bool tuzX509ExtensionListFind(xbytesview extensions, const void *oid, size_t size, xx509ext *extension);
bool tuzX509ExtensionFind(const xx509cert *cert, const void *oid, size_t size, xx509ext *extension);

/* `names` is the whole GeneralNames SEQUENCE TLV. */
bool tuzX509GeneralNameInit(xbytesview names, xx509gencursor *cursor);
xx509result tuzX509GeneralNameRead(xx509gencursor *cursor, xx509genname *name);
xx509result tuzX509SubjectAltName(const xx509cert *cert, xx509gencursor *cursor);
xx509result tuzX509IssuerAltName(const xx509cert *cert, xx509gencursor *cursor);

/* `bits` receives xx509keyusage bits. */
xx509result tuzX509KeyUsage(const xx509cert *cert, uint16_t *bits);
xx509result tuzX509BasicConstraints(const xx509cert *cert, xx509basicconstraints *constraints);

/* `oids` is the whole SEQUENCE OF OBJECT IDENTIFIER TLV; reads give OID content. */
bool tuzX509OidInit(xbytesview oids, xx509oidcursor *cursor);
xx509result tuzX509OidRead(xx509oidcursor *cursor, xbytesview *oid);
xx509result tuzX509ExtendedKeyUsage(const xx509cert *cert, xx509oidcursor *cursor);

xx509result tuzX509SubjectKeyId(const xx509cert *cert, xbytesview *keyId);
/* `der` is one OCTET STRING TLV. */
bool tuzX509SubjectKeyIdParse(xbytesview der, xbytesview *keyId);
xx509result tuzX509AuthorityKeyId(const xx509cert *cert, xx509authoritykeyid *keyId);
/* `der` is one SEQUENCE TLV. */
bool tuzX509AuthorityKeyIdParse(xbytesview der, xx509authoritykeyid *keyId);

/* `points` is the whole CRLDistributionPoints SEQUENCE TLV. */
bool tuzX509DistributionInit(xbytesview points, xx509distributioncursor *cursor);
xx509result tuzX509DistributionRead(xx509distributioncursor *cursor, xx509distributionpoint *point);
/* `der` is one DistributionPoint SEQUENCE TLV. */
bool tuzX509DistributionPointParse(xbytesview der, xx509distributionpoint *point);
xx509result tuzX509CrlPoints(const xx509cert *cert, xx509distributioncursor *cursor);
xx509result tuzX509FreshestCrl(const xx509cert *cert, xx509distributioncursor *cursor);

/* ---- Signature schemes ------------------------------------------------------ */

/* Digest identifiers; the numbers equal those of xcryptohash. */
typedef enum xx509hash {
    X509_HASH_NONE = 0,
    X509_HASH_SHA1 = 1,
    X509_HASH_SHA224 = 2,
    X509_HASH_SHA256 = 3,
    X509_HASH_SHA384 = 4,
    X509_HASH_SHA512 = 5
} xx509hash;

typedef enum xx509signaturetype {
    X509_SIGNATURE_RSA_PKCS1 = 1,
    X509_SIGNATURE_RSA_PSS = 2,
    X509_SIGNATURE_ECDSA = 3,
    X509_SIGNATURE_ED25519 = 4,
    X509_SIGNATURE_ED448 = 5
} xx509signaturetype;

/* Fields a scheme does not use are zero. */
typedef struct xx509signature {
    xx509signaturetype Type;
    xx509hash Hash;     /* message digest; NONE for EdDSA */
    xx509hash MaskHash; /* MGF1 digest, PSS only */
    size_t SaltSize;    /* PSS only */
    uint32_t Trailer;   /* PSS only, always 1 */
} xx509signature;

/* VALUE for a known scheme, DONE for an unknown OID (output untouched, no
 * error), ERROR for malformed parameters. */
xx509result tuzX509SignatureParse(const xx509algorithm *algorithm, xx509signature *signature);
/* Signature checks only: no name, validity, usage or path rule. */
bool tuzX509SignatureVerify(const xx509signature *scheme, xbytesview content, xbytesview signature,
                            const xx509pubkey *key);
bool tuzX509CertificateVerifyKey(const xx509cert *cert, const xx509pubkey *key);
bool tuzX509CertificateVerify(const xx509cert *cert, const xx509cert *issuer);

/* ---- Certificate revocation lists ------------------------------------------ */

typedef enum xx509crlversion {
    X509_CRL_VERSION_1 = 1, /* version field omitted */
    X509_CRL_VERSION_2 = 2
} xx509crlversion;

/* A CertificateList; every view points into the parsed input. */
typedef struct xx509crl {
    xbytesview Raw; /* the whole CertificateList TLV */
    xbytesview Tbs; /* the whole TBSCertList TLV */
    xx509crlversion Version;
    xx509algorithm TbsSignature;
    xbytesview Issuer; /* whole Name TLV */
    xtime ThisUpdate;
    bool HasNextUpdate;
    xtime NextUpdate;
    xbytesview Revoked;    /* whole revokedCertificates TLV; empty when absent */
    xbytesview Extensions; /* the SEQUENCE OF Extension TLV inside [0]; empty when absent */
    xx509algorithm SignatureAlgorithm;
    xbytesview Signature; /* signature bits after the unused-bits octet */
} xx509crl;

typedef struct xx509crlcursor {
    xdercursor Items;        /* over the entries */
    xx509crlversion Version; /* entry extensions need v2 */
} xx509crlcursor;

typedef struct xx509crlentry {
    xbytesview Raw;
    xbytesview Serial; /* whole INTEGER content, sign octet included */
    xtime RevokedAt;
    xbytesview Extensions; /* whole SEQUENCE OF Extension TLV; empty when absent */
} xx509crlentry;

/* CRLReason protocol numbers (7 is undefined). */
typedef enum xx509crlreason {
    X509_CRL_REASON_UNSPECIFIED = 0,
    X509_CRL_REASON_KEY_COMPROMISE = 1,
    X509_CRL_REASON_CA_COMPROMISE = 2,
    X509_CRL_REASON_AFFILIATION_CHANGED = 3,
    X509_CRL_REASON_SUPERSEDED = 4,
    X509_CRL_REASON_CESSATION = 5,
    X509_CRL_REASON_CERTIFICATE_HOLD = 6,
    X509_CRL_REASON_REMOVE = 8,
    X509_CRL_REASON_PRIVILEGE_WITHDRAWN = 9,
    X509_CRL_REASON_AA_COMPROMISE = 10
} xx509crlreason;

typedef struct xx509issuingpoint {
    bool HasDistributionPoint;
    xx509distributionname DistributionPoint;
    bool OnlyUserCertificates;
    bool OnlyCaCertificates;
    bool HasReasons;
    uint16_t Reasons; /* xx509crlreasonflag bits */
    bool Indirect;
    bool OnlyAttributeCertificates;
} xx509issuingpoint;

/* On failure the output is untouched. */
bool tuzX509CrlParse(const void *der, size_t size, xx509crl *crl);
/* ThisUpdate <= time and (no NextUpdate or time <= NextUpdate). */
bool tuzX509CrlValidAt(const xx509crl *crl, xtime time);
bool tuzX509CrlEntryInit(const xx509crl *crl, xx509crlcursor *cursor);
xx509result tuzX509CrlEntryRead(xx509crlcursor *cursor, xx509crlentry *entry);
/* Linear scans comparing the exact INTEGER content (00 80 and 80 differ);
 * `entry` may be null. Revokes looks at the serial only, never at scope. */
xx509result tuzX509CrlFind(const xx509crl *crl, xbytesview serial, xx509crlentry *entry);
xx509result tuzX509CrlRevokes(const xx509crl *crl, const xx509cert *cert, xx509crlentry *entry);
/* `der` is one INTEGER TLV; `number` is its magnitude without sign octet. */
bool tuzX509CrlNumberParse(xbytesview der, xbytesview *number);
xx509result tuzX509CrlNumber(const xx509crl *crl, xbytesview *number);
/* The BaseCRLNumber of a delta CRL; DONE for a complete CRL. */
xx509result tuzX509CrlDeltaBase(const xx509crl *crl, xbytesview *number);
xx509result tuzX509CrlAuthorityKeyId(const xx509crl *crl, xx509authoritykeyid *keyId);
/* `der` is one IssuingDistributionPoint SEQUENCE TLV. */
bool tuzX509IssuingPointParse(xbytesview der, xx509issuingpoint *point);
xx509result tuzX509CrlIssuingPoint(const xx509crl *crl, xx509issuingpoint *point);
xx509result tuzX509CrlFreshest(const xx509crl *crl, xx509distributioncursor *cursor);
/* `der` is one ENUMERATED TLV. */
bool tuzX509CrlReasonParse(xbytesview der, xx509crlreason *reason);
xx509result tuzX509CrlEntryReason(const xx509crlentry *entry, xx509crlreason *reason);
/* `der` is one GeneralizedTime TLV. */
bool tuzX509CrlInvalidityDateParse(xbytesview der, xtime *time);
xx509result tuzX509CrlEntryInvalidityDate(const xx509crlentry *entry, xtime *time);
xx509result tuzX509CrlEntryIssuer(const xx509crlentry *entry, xx509gencursor *cursor);
/* Signature checks only. */
bool tuzX509CrlVerifyKey(const xx509crl *crl, const xx509pubkey *key);
bool tuzX509CrlVerify(const xx509crl *crl, const xx509cert *issuer);

/* ---- CRL validation and revocation checking --------------------------------- */

typedef enum xx509crlpolicyflag {
    X509_CRL_REQUIRE_NEXT_UPDATE = 0x01,
    X509_CRL_REQUIRE_NUMBER = 0x02,
    X509_CRL_REQUIRE_AUTHORITY_KEY_ID = 0x04,
    X509_CRL_REQUIRE_KEY_IDENTIFIER = 0x08, /* needs X509_CRL_REQUIRE_AUTHORITY_KEY_ID */
    X509_CRL_REQUIRE_KEY_USAGE = 0x10,
    X509_CRL_ALLOW_SHA1 = 0x20
} xx509crlpolicyflag;

/* For a critical CRL extension (entry null) or entry extension the validator
 * does not handle: VALUE accepts, DONE refuses, ERROR fails with its own error. */
typedef xx509result (*xx509crlcriticalproc)(const xx509crl *crl, const xx509crlentry *entry, const xx509ext *ext,
                                            void *user);

typedef struct xx509crlconfig {
    xtime Time;
    uint64_t Skew; /* tolerated clock difference, milliseconds */
    uint32_t Flags; /* xx509crlpolicyflag bits */
    xx509crlcriticalproc Critical;
    void *UserData;
} xx509crlconfig;

/* A validated CRL; borrows the CRL, its issuer and their bytes. */
typedef struct xx509crlvalid {
    const xx509crl *Crl;
    const xx509cert *Issuer;
    bool HasAuthorityKeyId;
    xbytesview AuthorityKeyIdDer; /* the extension value */
    bool Delta;
    bool HasNumber;
    xbytesview Number;     /* magnitude without sign octet */
    xbytesview BaseNumber; /* delta CRLs only */
    bool HasIssuingPoint;
    xbytesview IssuingPointDer; /* the extension value */
    xx509issuingpoint IssuingPoint;
} xx509crlvalid;

typedef enum xx509revocationstate {
    X509_REVOCATION_GOOD = 0,
    X509_REVOCATION_REVOKED = 1,
    X509_REVOCATION_REMOVED = 2 /* removeFromCRL in a delta CRL */
} xx509revocationstate;

typedef struct xx509revocation {
    xx509revocationstate State;
    uint16_t CoveredReasons; /* xx509crlreasonflag bits the answer holds for */
    xx509crlentry Entry;     /* zero when not listed */
    bool HasReason;
    xx509crlreason Reason;
    bool HasInvalidityDate;
    xtime InvalidityDate;
} xx509revocation;

/* Merges the answers of partitioned CRLs. */
typedef struct xx509revocationcheck {
    uint16_t CoveredReasons;
    bool Determined;
    xx509revocation Revocation;
} xx509revocationcheck;

/* A complete CRL with its delta; the DER is not copied. */
typedef struct xx509crlset {
    xx509crlvalid Base;
    xx509crlvalid Delta;
} xx509crlset;

/* Time now, no skew, every REQUIRE flag (SHA-1 refused), no procedure. */
void tuzX509CrlConfigInit(xx509crlconfig *config);
/* A null config means the defaults. */
bool tuzX509CrlValidate(const xx509crl *crl, const xx509cert *issuer, const xx509crlconfig *config,
                        xx509crlvalid *valid);
/* VALUE with an answer; DONE when the CRL does not cover the certificate, or
 * a delta CRL does not list it. Outputs are written only on VALUE. */
xx509result tuzX509CrlCheck(const xx509crlvalid *valid, const xx509cert *cert, xx509revocation *revocation);
xx509result tuzX509CrlStatus(const xx509crl *crl, const xx509cert *issuer, const xx509cert *cert,
                             const xx509crlconfig *config, xx509revocation *revocation);
bool tuzX509CrlSetInit(xx509crlset *set, const xx509crlvalid *base, const xx509crlvalid *delta);
xx509result tuzX509CrlSetCheck(const xx509crlset *set, const xx509cert *cert, xx509revocation *revocation);
void tuzX509RevocationInit(xx509revocationcheck *check);
/* VALUE once determined (revoked, or good for every reason), DONE while
 * coverage is incomplete; REMOVED answers are refused. */
xx509result tuzX509RevocationUpdate(xx509revocationcheck *check, const xx509revocation *revocation);
xx509result tuzX509RevocationResult(const xx509revocationcheck *check, xx509revocation *revocation);

/* ---- Name constraints and host matching ------------------------------------- */

typedef struct xx509subtreecursor {
    xdercursor Items; /* over the content of permittedSubtrees or excludedSubtrees */
} xx509subtreecursor;

/* One GeneralSubtree; distances are big-endian magnitudes without sign
 * octet (a zero maximum is an empty view). An iPAddress base holds address
 * then mask. */
typedef struct xx509subtree {
    xbytesview Raw;
    xx509genname Base;
    bool HasMinimum;
    xbytesview Minimum;
    bool HasMaximum;
    xbytesview Maximum;
} xx509subtree;

typedef struct xx509nameconstraints {
    bool HasPermitted;
    xx509subtreecursor Permitted;
    bool HasExcluded;
    xx509subtreecursor Excluded;
} xx509nameconstraints;

/* `der` is one NameConstraints SEQUENCE TLV. */
bool tuzX509NameConstraintsParse(xbytesview der, xx509nameconstraints *constraints);
xx509result tuzX509NameConstraints(const xx509cert *cert, xx509nameconstraints *constraints);
xx509result tuzX509SubtreeRead(xx509subtreecursor *cursor, xx509subtree *subtree);
/* VALUE within, DONE not within (also for different types). */
xx509result tuzX509GeneralNameWithin(const xx509genname *name, const xx509genname *base);
/* The subject, every SubjectAltName entry (or, without one, every subject
 * emailAddress) against the constraints; a violation is an error. */
bool tuzX509NameConstraintsCheck(const xx509nameconstraints *constraints, const xx509cert *cert);
/* The pattern may hold one left-most "*" label; case and one trailing dot are ignored. */
xx509result tuzX509MatchDns(xstrview pattern, xstrview reference);
/* Matches SubjectAltName DNS-ID and IP-ID entries only, never the common
 * name; `match` (may be null) receives the matching entry on VALUE. */
xx509result tuzX509MatchHost(const xx509cert *cert, xstrview host, xx509genname *match);

/* ---- Path validation -------------------------------------------------------- */

typedef enum xx509check {
    X509_CHECK_ERROR = -1,      /* no decision; current error set */
    X509_CHECK_REJECTED = 0,
    X509_CHECK_VALID = 1,
    X509_CHECK_UNSUPPORTED = 2  /* something this build cannot verify */
} xx509check;

typedef enum xx509pathflag {
    X509_PATH_REQUIRE_KEY_USAGE = 0x1,
    X509_PATH_REQUIRE_PURPOSE = 0x2,
    X509_PATH_ALLOW_SHA1 = 0x4
} xx509pathflag;

/* For a critical extension the validator does not know: VALUE accepts it,
 * DONE refuses it, ERROR fails with the procedure's own error. */
typedef xx509result (*xx509criticalproc)(const xx509cert *cert, const xx509ext *ext, size_t depth, void *user);

typedef struct xx509pathconfig {
    xtime Time;          /* every certificate must be valid then */
    uint32_t Flags;      /* xx509pathflag bits */
    uint16_t KeyUsage;   /* xx509keyusage bits the target must allow; 0 for none */
    xbytesview Purpose;  /* ExtendedKeyUsage OID content; empty for none */
    xx509criticalproc Critical;
    void *UserData;
} xx509pathconfig;

/* Trusted as a name and a key; never part of the path. */
typedef struct xx509anchor {
    xbytesview Name;        /* subject Name TLV */
    xx509pubkey PublicKey;
    xbytesview Certificate; /* the anchor's DER when it came from one; may be empty */
    bool HasNameConstraints;
    xx509nameconstraints NameConstraints;
} xx509anchor;

typedef struct xx509pathdecision {
    xx509error Reason; /* 0 for a valid path */
    size_t Depth;      /* 0 = target; SIZE_MAX when no single certificate applies */
    cstr Message;      /* static diagnostic text; null when valid */
} xx509pathdecision;

/* Time = now, everything else empty: SHA-1 is refused. */
void tuzX509PathConfigInit(xx509pathconfig *config);
bool tuzX509Anchor(const xx509cert *cert, xx509anchor *anchor);
/* `path` runs from the target towards the anchor. The decision is written
 * only when the result is not ERROR; a decision leaves the current error
 * alone. */
xx509check tuzX509PathCheck(const xx509cert *const *path, size_t count, const xx509anchor *anchor,
                            const xx509pathconfig *config, xx509pathdecision *decision);
/* True only for a valid path; otherwise the decision becomes the error. */
bool tuzX509PathValidate(const xx509cert *const *path, size_t count, const xx509anchor *anchor,
                         const xx509pathconfig *config);

/* ---- Path building ---------------------------------------------------------- */

/* Candidates and anchors of a search; all borrowed. */
typedef struct xx509pathsource {
    const xx509cert *const *Issuers;
    size_t IssuerCount;
    const xx509anchor *Anchors; /* contiguous */
    size_t AnchorCount;
} xx509pathsource;

/* The path itself is left in the caller's array, target first. */
typedef struct xx509pathresult {
    size_t Count;              /* certificates in the path, target included */
    const xx509anchor *Anchor; /* one of the source's anchors */
} xx509pathresult;

/* VALUE when the candidate may have issued the certificate (names, key
 * identifiers, issuer and serial); no signature is verified. */
xx509result tuzX509IssuerMatch(const xx509cert *cert, const xx509cert *candidate);
/* Depth-first search, candidates in the order given, anchors tried first at
 * each level; the first valid path wins, else the first rejection met. Every
 * anchor or candidate visit costs one step and every path evaluation as many
 * steps as it has certificates; a limit of 0 is unlimited. Running out of
 * steps, or a capacity that cut the search, fails with the RANGE error. The
 * path array must not be the source's issuer array; its contents are
 * undefined unless the result is VALID. */
xx509check tuzX509PathBuildCheckLimit(const xx509cert *target, const xx509pathsource *source,
                                      const xx509pathconfig *config, const xx509cert **path, size_t capacity,
                                      uint64_t limit, xx509pathresult *result, xx509pathdecision *decision);
/* Unlimited: over hostile pools (many certificates sharing names and keys,
 * cross-signed) the work can grow exponentially; verifiers of untrusted
 * input use the limited form. */
xx509check tuzX509PathBuildCheck(const xx509cert *target, const xx509pathsource *source,
                                 const xx509pathconfig *config, const xx509cert **path, size_t capacity,
                                 xx509pathresult *result, xx509pathdecision *decision);
/* The unlimited search as a boolean: no path fails with kind XERR_NOT_FOUND. */
bool tuzX509PathBuild(const xx509cert *target, const xx509pathsource *source, const xx509pathconfig *config,
                      const xx509cert **path, size_t capacity, xx509pathresult *result);

/* ---- Trust stores ----------------------------------------------------------- */

/* Owned copies of trusted certificates with their parsed views and anchors.
 * Imports are all-or-nothing and skip certificates whose DER is already
 * present. Any import invalidates pointers obtained from the store before
 * it. No lock: reads may run in parallel while nobody imports. */
typedef struct xx509store xx509store;

xx509store *tuzX509StoreCreate(void);
void tuzX509StoreFree(xx509store *store);
xx509store *tuzX509StoreClone(const xx509store *store);
size_t tuzX509StoreCount(const xx509store *store);
const xx509cert *tuzX509StoreCertificate(const xx509store *store, size_t index);
const xx509anchor *tuzX509StoreAnchor(const xx509store *store, size_t index);
/* VALUE added, DONE already present. */
xx509result tuzX509StoreAdd(xx509store *store, const void *der, size_t size);
/* Added counts (optional) are written on success and count new certificates
 * only. Data is PEM when it does not start with 0x30, is longer than 10 bytes
 * and a line starts with "-----BEGIN "; otherwise one DER certificate. */
bool tuzX509StoreAddData(xx509store *store, xbytesview data, size_t *added);
/* Every CERTIFICATE block; other blocks are skipped. */
bool tuzX509StoreAddPem(xx509store *store, const char *text, size_t size, size_t *added);
bool tuzX509StoreAddFile(xx509store *store, cstr path, size_t *added);
/* The system's trusted roots (the distribution's CA bundle); certificates
 * the parser refuses are skipped. */
bool tuzX509StoreAddSystem(xx509store *store, size_t *added);
xx509store *tuzX509StoreSystem(void);
bool tuzX509StoreMerge(xx509store *store, const xx509store *source, size_t *added);
/* The store's anchors with the caller's candidate issuers, all borrowed. */
bool tuzX509StoreSource(const xx509store *store, const xx509cert *const *issuers, size_t count,
                        xx509pathsource *source);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_X509 */

#endif
