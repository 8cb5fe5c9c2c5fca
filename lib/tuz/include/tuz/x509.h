/* X.509 certificates (RFC 5280): a strict parser that turns one DER
 * certificate into a view borrowing the caller's bytes (no allocation, no
 * copy), the standalone AlgorithmIdentifier, time and SubjectPublicKeyInfo
 * parsers, and the error codes of the whole X.509 module (domain "tuz.x509").
 * The caller's bytes must stay alive and unchanged while a view is used. */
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

TUZ_END_DECLS

#endif /* TUZ_FEATURE_X509 */

#endif
