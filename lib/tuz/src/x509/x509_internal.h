/* Shared pieces of the X.509 module: the parse context that turns element
 * positions into "offset=N" relative to the caller's buffer, the module's one
 * error builder, element reading over validated DER, and the field rules
 * (AlgorithmIdentifier, Name, time, SubjectPublicKeyInfo, extension list)
 * that certificates, CRLs and the standalone parsers apply. Every rule
 * expects input the DER validator has already accepted. */
#ifndef TUZ_X509_INTERNAL_H
#define TUZ_X509_INTERNAL_H

#include <tuz/x509.h>

#include <cstring>

namespace tuz::x509 {

/* Where the caller's buffer starts, for offsets, and the operation tag. */
struct Context {
    const uint8_t *base;
    size_t size;
    cstr operation;
};

/* Raises the kind with the code and message; `at` (may be null) gives the
 * offset when it lies in the caller's buffer. Always returns false. */
bool raiseAt(const Context &context, xerrkind kind, int32_t code, cstr message, const uint8_t *at,
             bool wrapCurrent = false);
/* raiseAt for malformed input (PROTOCOL). */
inline bool fail(const Context &context, int32_t code, cstr message, const uint8_t *at, bool wrapCurrent = false)
{
    return raiseAt(context, XERR_PROTOCOL, code, message, at, wrapCurrent);
}

/* Validates one complete DER value; on failure raises the DER error and wraps
 * it in code/message at `at`. */
bool requireDer(const Context &context, xbytesview der, int32_t code, cstr message, const uint8_t *at);
/* The value of a standalone input that must be exactly one DER value. */
bool standalone(const Context &context, xbytesview der, int32_t code, cstr message, xdervalue *value);

/* Next element of a validated cursor. At the end (or on input the validator
 * did not see) it yields a placeholder positioned at the end of the cursor,
 * with a tag no rule accepts, and returns false. */
bool next(xdercursor &cursor, xdervalue *value);
xdercursor enter(const xdervalue &value);
/* Next item of a cursor the caller may have filled in by hand (Offset below
 * Size); a DER failure is raised as the cause of code and message. */
bool readItem(const Context &context, xdercursor &cursor, xdervalue *value, int32_t code, cstr message);

inline bool isSequence(const xdervalue &v) { return tuzDerIs(&v, XASN1_UNIVERSAL, XASN1_SEQUENCE, true); }
inline bool isUniversal(const xdervalue &v, uint32_t number) { return tuzDerIs(&v, XASN1_UNIVERSAL, number, false); }
inline bool sameBytes(xbytesview a, const uint8_t *b, size_t n)
{
    return tuzBytesViewEqual(a, xbytesview{b, n});
}

struct Algorithm {
    xx509algorithm view;
    xdervalue parameters; /* meaningful when view.HasParameters */
};

struct Extension {
    xbytesview raw; /* the whole Extension TLV */
    xdervalue oid;
    bool critical;
    xbytesview value; /* extnValue content: one complete DER value */
};

bool parseAlgorithm(const Context &context, const xdervalue &value, Algorithm *out);
/* Called for each attribute of a Name in order, with the zero-based RDN
 * index; returning false stops the walk (the visitor has raised). */
using AttributeVisitor = bool (*)(void *user, const xdervalue &attribute, const xdervalue &oid,
                                  const xdervalue &value, size_t rdn);
bool parseName(const Context &context, const xdervalue &value, bool allowEmpty, AttributeVisitor visit = nullptr,
               void *user = nullptr);
/* Both write their output only on success. */
bool parseTime(const Context &context, const xdervalue &value, xtime *out);
bool parsePublicKey(const Context &context, const xdervalue &value, xx509pubkey *out);
/* One Extension (rules 1 to 5 of the extension-list rule). */
bool parseExtension(const Context &context, const xdervalue &value, Extension *out);
/* A whole SEQUENCE OF Extension: every Extension and no repeated OID. */
bool checkExtensions(const Context &context, const xdervalue &list);

/* The same buffer under another operation tag. */
inline Context retag(const Context &context, cstr operation) { return Context{context.base, context.size, operation}; }
/* A cursor a caller may have filled in by hand: its bytes exist and Offset fits. */
inline bool validCursor(const xdercursor &c) { return (c.Data || c.Size == 0) && c.Offset <= c.Size; }

/* The certificate's extension with this OID, fully checked; DONE when absent.
 * Offsets are positions in the certificate. */
xx509result findExtension(const xx509cert &cert, const uint8_t *oid, size_t size, Extension *out);
/* OIDs (content octets) of the CRL and entry extensions. */
namespace crloid {
inline constexpr uint8_t kCrlNumber[] = {0x55, 0x1D, 0x14};
inline constexpr uint8_t kReasonCode[] = {0x55, 0x1D, 0x15};
inline constexpr uint8_t kInvalidityDate[] = {0x55, 0x1D, 0x18};
inline constexpr uint8_t kDeltaIndicator[] = {0x55, 0x1D, 0x1B};
inline constexpr uint8_t kIssuingPoint[] = {0x55, 0x1D, 0x1C};
inline constexpr uint8_t kCertificateIssuer[] = {0x55, 0x1D, 0x1D};
inline constexpr uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};
inline constexpr uint8_t kFreshestCrl[] = {0x55, 0x1D, 0x2E};
}  // namespace crloid

/* The same over any extension list (a certificate's, a CRL's or an entry's). */
xx509result findInExtensions(const Context &context, xbytesview list, const uint8_t *oid, size_t size,
                             Extension *out);
inline Context certificateContext(const xx509cert &cert, cstr operation)
{
    return Context{cert.Raw.Data, cert.Raw.Size, operation};
}

/* One GeneralName; `subtree` reads iPAddress as address and mask (NameConstraints). */
bool checkGeneralName(const Context &context, const xdervalue &value, bool subtree);
/* The content of a GeneralNames: at least one element, every one valid. */
bool checkGeneralNames(const Context &context, xdercursor items, const uint8_t *at);
/* The standalone readers behind the public Init calls and the accessors. */
bool initGeneralNames(const Context &context, xbytesview names, xx509gencursor *cursor);
bool initOids(const Context &context, xbytesview oids, xx509oidcursor *cursor);
bool initDistribution(const Context &context, xbytesview points, xx509distributioncursor *cursor);
/* The DistributionPointName inside a [0] wrapper, and a ReasonFlags body;
 * both shared by distribution points and CRL issuing points. */
bool distributionName(const Context &context, const xdervalue &wrapper, xx509distributionname *out);
bool reasonFlags(const xdervalue &v, uint16_t *out);
/* A certificate's AuthorityKeyIdentifier value rule (extension value given). */
bool decodeAuthorityKeyId(const Context &context, xbytesview value, xx509authoritykeyid *out);
/* The serial rule of certificates and CRL entries. */
inline bool serialInteger(const xdervalue &v) { return isUniversal(v, XASN1_INTEGER); }

/* A completed check (signature, name constraints, path step). ERROR means the
 * current error already holds the failure; the crypto cause (code 0 for
 * none) says whether the key or the signature was at fault. */
struct Verdict {
    xx509check check;
    int32_t reason;
    size_t depth;
    cstr message;
    int32_t cryptoCode;
    xerrkind cryptoKind;
};
inline Verdict valid() { return Verdict{X509_CHECK_VALID, 0, SIZE_MAX, nullptr, 0, XERR_NONE}; }
inline Verdict failed() { return Verdict{X509_CHECK_ERROR, 0, SIZE_MAX, nullptr, 0, XERR_NONE}; }
inline Verdict rejected(int32_t reason, cstr message) { return Verdict{X509_CHECK_REJECTED, reason, SIZE_MAX, message, 0, XERR_NONE}; }
inline Verdict unsupported(int32_t reason, cstr message) { return Verdict{X509_CHECK_UNSUPPORTED, reason, SIZE_MAX, message, 0, XERR_NONE}; }
/* Turns a non-VALID verdict into the current error (kind PROTOCOL for
 * REJECTED, UNSUPPORTED for UNSUPPORTED, the "tuz.crypto" cause attached);
 * ERROR keeps the error already set. Returns whether the verdict was VALID. */
bool publish(const Verdict &verdict, int32_t code, cstr operation);

/* Scheme mapping of one algorithm; operation "x509-signature-parse". */
xx509result parseScheme(const xx509algorithm &algorithm, xx509signature *out);
/* One signature over content with a key; arguments already checked. */
Verdict verifySignature(const xx509signature &scheme, xbytesview content, xbytesview signature,
                        const xx509pubkey &key);
/* A certificate's signature with the issuer key: its algorithm mapped first. */
Verdict verifyCertificate(const xx509cert &cert, const xx509pubkey &key);
/* The same for a CRL's signature. */
Verdict verifyCrl(const xx509crl &crl, const xx509pubkey &key);

/* Path policy flags and views are coherent. */
bool wellFormedPolicy(const xx509pathconfig &config);
/* The validator's decision over checked arguments, the current error left
 * alone; ERROR keeps what was raised. */
Verdict decidePath(const xx509cert *const *path, size_t count, const xx509anchor &anchor,
                   const xx509pathconfig &config);

/* One certificate's names against one constraints record (the caller's
 * cursors are copied, never consumed). */
Verdict checkNameConstraints(const xx509nameconstraints &constraints, const xx509cert &cert);

/* DNS name syntax: one trailing dot dropped, 1 to 253 characters, labels of 1
 * to 63 letters, digits and inner hyphens; with `wildcard` the first label
 * may be exactly "*" when at least one more label follows. On success
 * `name` loses its trailing dot. */
bool dnsName(xstrview *name, bool wildcard);
/* ASCII case-insensitive equality. */
bool equalNoCase(xstrview a, xstrview b);
/* `name` ends with "." followed by `base` (ASCII case ignored). */
bool properSubdomain(xstrview name, xstrview base);
/* The first c in s; null when absent (an empty view may have no pointer). */
inline const char *find(xstrview s, char c)
{
    return s.Size ? static_cast<const char *>(memchr(s.Data, c, s.Size)) : nullptr;
}
inline xstrview textOf(xbytesview v) { return xstrview{reinterpret_cast<const char *>(v.Data), v.Size}; }

}  // namespace tuz::x509

#endif
