/* Shared pieces of the X.509 module: the parse context that turns element
 * positions into "offset=N" relative to the caller's buffer, the module's one
 * error builder, element reading over validated DER, and the field rules
 * (AlgorithmIdentifier, Name, time, SubjectPublicKeyInfo, extension list)
 * that certificates, CRLs and the standalone parsers apply. Every rule
 * expects input the DER validator has already accepted. */
#ifndef TUZ_X509_INTERNAL_H
#define TUZ_X509_INTERNAL_H

#include <tuz/x509.h>

namespace tuz::x509 {

/* Where the caller's buffer starts, for offsets, and the operation tag. */
struct Context {
    const uint8_t *base;
    size_t size;
    cstr operation;
};

/* Raises PROTOCOL with the code and message; `at` (may be null) gives the
 * offset when it lies in the caller's buffer. Always returns false. */
bool fail(const Context &context, int32_t code, cstr message, const uint8_t *at, bool wrapCurrent = false);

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
    xdervalue oid;
    bool critical;
    xbytesview value; /* extnValue content: one complete DER value */
};

bool parseAlgorithm(const Context &context, const xdervalue &value, Algorithm *out);
bool parseName(const Context &context, const xdervalue &value, bool allowEmpty);
/* Both write their output only on success. */
bool parseTime(const Context &context, const xdervalue &value, xtime *out);
bool parsePublicKey(const Context &context, const xdervalue &value, xx509pubkey *out);
/* One Extension (rules 1 to 5 of the extension-list rule). */
bool parseExtension(const Context &context, const xdervalue &value, Extension *out);
/* A whole SEQUENCE OF Extension: every Extension and no repeated OID. */
bool checkExtensions(const Context &context, const xdervalue &list);

}  // namespace tuz::x509

#endif
