/* TLS identities inside: the one-block layout (header, certificate views,
 * DER copies, key area), the common construction the constructors share,
 * the private-key readers and the forwarding to a custom signer. Every error
 * here carries code IDENTITY. */
#ifndef TUZ_TLS_IDENTITY_INTERNAL_H
#define TUZ_TLS_IDENTITY_INTERNAL_H

#include <tuz/crypto.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

namespace tuz::tls {

/* A built-in backend: the schemes it accepts beyond the table's
 * compatibility, and signing with the size query (null output, capacity 0). */
using IdentitySupportsProc = bool (*)(const xtlsidentity *identity, xtlsversion version, xtlssignature signature);
using IdentitySignProc = bool (*)(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                                  xbytesview message, uint8_t *output, size_t capacity, size_t *size);

/* The largest signature a built-in backend writes (RSA-8192). */
inline constexpr size_t kIdentitySignatureMax = TUZ_RSA_MODULUS_MAX_SIZE;

/* PKCS#1 integers in file order. */
enum RsaInteger { kRsaN, kRsaE, kRsaD, kRsaP, kRsaQ, kRsaDp, kRsaDq, kRsaQinv, kRsaIntegerCount };

/* Key area of an RSA identity; the key DER copy follows it and the integer
 * views point into that copy. */
struct RsaKeyArea {
    xbytesview Integers[kRsaIntegerCount];
    xx509signature KeyRestriction;  /* from a PKCS#8 RSASSA-PSS key with parameters */
    xx509signature CertRestriction; /* from an RSA-PSS leaf with parameters */
    bool PssOnly;
    bool KeyRestricted;
    bool CertRestricted;
    size_t KeySize;
    uint8_t *Der;
};

}  // namespace tuz::tls

/* Zeroed at allocation; certificate views, DER copies and the key area follow
 * in the same block. */
struct xtlsidentity {
    volatile int32_t Refs;
    size_t TotalSize;
    size_t CertificateCount;
    size_t KeyOffset;
    xtlsidentitytype Type;
    xx509cert Leaf;
    xx509pubkey LeafKey;
    xbytesview *Certificates;
    tuz::tls::IdentitySupportsProc BuiltInSupports;
    tuz::tls::IdentitySignProc BuiltInSign;
    xtlsidentitysupportsproc ExternalSupports;
    xtlsidentitysignproc ExternalSign;
    xtlsidentityreleaseproc ExternalRelease;
    ptr ExternalContext;
};

namespace tuz::tls {

/* Builds the block and loads the chain: one reference, *keyArea at the zeroed
 * key area (8-byte aligned). */
xtlsidentity *identityBuild(const xbytesview *certificates, size_t count, xtlsidentitytype type,
                            size_t keyAreaSize, IdentitySupportsProc supports, IdentitySignProc sign,
                            void **keyArea);
/* Copies and parses the chain into a built block; the leaf's key type must be
 * `type`. */
bool identityLoadChain(xtlsidentity *identity, const xbytesview *certificates, size_t count,
                       xtlsidentitytype type);
/* Wipes and frees a block whose custom context was never adopted. */
void identityDiscard(xtlsidentity *identity);
/* ARGUMENT "TLS identity is null" under `operation` for null. */
bool identityCheck(const xtlsidentity *identity, cstr operation);
/* Non-null and without any custom procedure or context. */
bool identityBuiltIn(const xtlsidentity *identity);
bool identityExternalSupports(const xtlsidentity *identity, xtlsversion version, xtlssignature signature);
bool identityExternalSign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                          xbytesview message, uint8_t *output, size_t capacity, size_t *size);
/* The identity type a leaf key gives. */
xtlsidentitytype identityTypeOf(const xx509pubkey &key);
/* The key area of a built identity. */
inline void *identityKeyArea(const xtlsidentity *identity)
{
    return (uint8_t *)identity + identity->KeyOffset;
}

/* Errors: the kind of the current error (`fallback` without one), code
 * IDENTITY, the current error as cause. */
bool identityWrap(cstr operation, cstr message, xerrkind fallback = XERR_INTERNAL);
/* The plain form, code IDENTITY. */
bool identityError(xerrkind kind, cstr operation, cstr message);

/* Key readers. EC: a raw scalar, SEC1 or unencrypted PKCS#8 for P-256 or
 * P-384; the scalar is written on success only and the public point (empty
 * when absent) borrows `key`. */
bool ecKeyParse(xbytesview key, xx509curve curve, uint8_t *scalar, size_t scalarSize, xbytesview *publicPoint);
/* A canonical two-prime PKCS#1 RSAPrivateKey; the views borrow `der`. */
bool rsaKeyParse(xbytesview der, xbytesview *integers);
/* The content of the DER OCTET STRING that is the whole input; no error. */
bool ed25519KeyOctets(xbytesview der, xbytesview *octets);
/* An Ed25519 seed from the accepted forms, written on success only. */
bool ed25519SeedParse(xbytesview key, uint8_t *seed);

/* Test-only: called with the block after its wipe and just before its free. */
inline void (*identityFreeHook)(const void *block, size_t size) = nullptr;

}  // namespace tuz::tls

#endif
