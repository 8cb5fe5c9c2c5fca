/* ECDSA (P-256, P-384) and Ed25519 identities: the private key read, its
 * public key derived and compared in constant time with the leaf's (and with
 * a SEC1 key's own public point), the scalar or expanded Ed25519 key stored
 * in the key area; deterministic DER ECDSA over the scheme's digest and pure
 * Ed25519 over the whole content. */
#include <tuz/error.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/identity_internal.h"

namespace tuz::tls {

namespace {

// Creates identities that sign TLS handshakes with an elliptic-curve key. ecIdentity runs one path
// for both NIST curves, driven by an EcCurve table, while Ed25519 has its own entry point with the
// same order of steps. A key is parsed, its public half derived, the identity built from the
// chain, and the secret copied into the key area only once the leaf's key matches. The supports
// and sign functions are handed to identityBuild as callbacks, and the sign callbacks later read
// the secret back through identityKeyArea.
constexpr cstr kEcSign = "sign-tls-ec-identity";
constexpr cstr kEdSign = "sign-tls-ed25519-identity";
constexpr size_t kEd25519SignatureSize = 64;

bool p256(const xtlsidentity *identity)
{
    return identity->Type == XTLS_IDENTITY_ECDSA_P256;
}

// TLS 1.3 ties each ECDSA scheme to one curve and one hash, so an identity has a single answer
// there. For any other version the scheme only picks the hash: a P-384 identity then accepts
// ECDSA_SECP256R1_SHA256 and signs a SHA-256 digest with its P-384 scalar.
bool ecSupports(const xtlsidentity *identity, xtlsversion version, xtlssignature signature)
{
    if (version == XTLS_VERSION_1_3)
        return signature ==
               (p256(identity) ? XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256 : XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384);
    return signature == XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256 || signature == XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384 ||
           signature == XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512;
}

bool ecSign(const xtlsidentity *identity, xtlsversion, xtlssignature signature, xbytesview message,
            uint8_t *output, size_t capacity, size_t *size)
{
    if (!tuzBytesViewValid(message))
        return identityError(XERR_ARGUMENT, kEcSign, "ECDSA identity digest input is invalid");
    // Sized for the longest of the three digests; a shorter one fills only the front, and hash
    // tells the signer which digest it was given.
    uint8_t digest[TUZ_SHA512_SIZE];
    xcryptohash hash;
    bool ok;
    switch (signature) {
    case XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256:
        hash = XCRYPTO_HASH_SHA256;
        ok = tuzSha256(message.Data, message.Size, digest);
        break;
    case XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384:
        hash = XCRYPTO_HASH_SHA384;
        ok = tuzSha384(message.Data, message.Size, digest);
        break;
    case XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512:
        hash = XCRYPTO_HASH_SHA512;
        ok = tuzSha512(message.Data, message.Size, digest);
        break;
    default:
        return identityError(XERR_UNSUPPORTED, kEcSign, "ECDSA identity digest backend is unavailable");
    }
    const void *scalar = identityKeyArea(identity);
    // The curve follows the identity's type, not the scheme, since the two may differ below TLS
    // 1.3. Output, capacity and size go to the DER signer unchanged, so no size query is answered
    // here as ed25519Sign does.
    if (ok)
        ok = p256(identity) ? tuzEcdsaP256SignDer(hash, digest, scalar, output, capacity, size)
                            : tuzEcdsaP384SignDer(hash, digest, scalar, output, capacity, size);
    tuzSecureZero(digest, sizeof digest);
    return ok;
}

bool ed25519Supports(const xtlsidentity *, xtlsversion, xtlssignature signature)
{
    return signature == XTLS_SIGNATURE_ED25519;
}

bool ed25519Sign(const xtlsidentity *identity, xtlsversion, xtlssignature, xbytesview message, uint8_t *output,
                 size_t capacity, size_t *size)
{
    // A null output asks for the size only, and is answered without touching the key or the
    // message.
    if (!output) {
        *size = kEd25519SignatureSize;
        return true;
    }
    if (capacity < kEd25519SignatureSize)
        return identityError(XERR_RANGE, kEdSign, "Ed25519 signature buffer is too small");
    // Signing into a local buffer leaves output and size untouched when the signer fails.
    uint8_t temp[kEd25519SignatureSize];
    bool ok = tuzEd25519SignKey((const xed25519key *)identityKeyArea(identity), message.Data, message.Size, temp);
    if (ok) {
        memcpy(output, temp, sizeof temp);
        *size = sizeof temp;
    }
    tuzSecureZero(temp, sizeof temp);
    return ok;
}

// The lengths are public and compared first, which also keeps the constant-time compare from
// reading past a shorter view.
bool samePoint(xbytesview a, const uint8_t *b, size_t size)
{
    return a.Size == size && tuzConstTimeEqual(a.Data, b, size);
}

// What differs between the two curves in ecIdentity. A new curve also needs the local buffers
// there to be large enough and a branch in ecSign, which knows only P-256 and "otherwise P-384".
struct EcCurve {
    xx509curve Curve;
    xtlsidentitytype Type;
    // Also the size of the key area, which holds the bare scalar.
    size_t ScalarSize;
    size_t PublicSize;
    // Untyped pointers give the derivation functions of both curves one signature.
    bool (*Public)(const void *scalar, void *point);
    // Operation name under which errors for this curve are reported.
    cstr Create;
    cstr DeriveFailed;
    cstr Mismatch;
};

constexpr EcCurve kP256{X509_CURVE_P256,
                        XTLS_IDENTITY_ECDSA_P256,
                        TUZ_P256_PRIVATE_SIZE,
                        TUZ_P256_PUBLIC_SIZE,
                        tuzP256Public,
                        "create-tls-p256-identity",
                        "P-256 private key parsing or public derivation failed",
                        "P-256 private key does not match the leaf certificate"};
constexpr EcCurve kP384{X509_CURVE_P384,
                        XTLS_IDENTITY_ECDSA_P384,
                        TUZ_P384_PRIVATE_SIZE,
                        TUZ_P384_PUBLIC_SIZE,
                        tuzP384Public,
                        "create-tls-p384-identity",
                        "P-384 private key parsing or public derivation failed",
                        "P-384 private key does not match the leaf certificate"};

xtlsidentity *ecIdentity(const EcCurve &curve, const xbytesview *certificates, size_t count, xbytesview key)
{
    // P-384 is the larger curve, so its sizes serve both; P-256 uses only the first ScalarSize and
    // PublicSize bytes.
    uint8_t scalar[TUZ_P384_PRIVATE_SIZE];
    uint8_t derived[TUZ_P384_PUBLIC_SIZE];
    xbytesview point;
    xtlsidentity *identity = nullptr;
    if (!ecKeyParse(key, curve.Curve, scalar, curve.ScalarSize, &point))
        return nullptr;
    // The steps form one else-if chain instead of returning early, so each outcome from here on
    // reaches the wipe of the scalar below. A key that carries no public point has point.Size 0
    // and skips the SEC1 comparison.
    if (!curve.Public(scalar, derived))
        identityWrap(curve.Create, curve.DeriveFailed);
    else if (point.Size && !samePoint(point, derived, curve.PublicSize))
        identityError(XERR_VALUE, curve.Create, "SEC1 public point does not match the private scalar");
    else if ((identity = identityBuild(certificates, count, curve.Type, curve.ScalarSize, ecSupports, ecSign,
                                       nullptr))) {
        // The leaf's key is read from the built identity, so this check has to follow
        // identityBuild. Copying the scalar only after a match means a discarded identity never
        // held it.
        if (samePoint(identity->LeafKey.Key, derived, curve.PublicSize)) {
            memcpy(identityKeyArea(identity), scalar, curve.ScalarSize);
        } else {
            identityError(XERR_VALUE, curve.Create, curve.Mismatch);
            identityDiscard(identity);
            identity = nullptr;
        }
    }
    tuzSecureZero(scalar, sizeof scalar);
    return identity;
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsidentity *tuzTlsIdentityP256(const xbytesview *certificates, size_t count, xbytesview privateKey)
{
    return ecIdentity(kP256, certificates, count, privateKey);
}

xtlsidentity *tuzTlsIdentityP384(const xbytesview *certificates, size_t count, xbytesview privateKey)
{
    return ecIdentity(kP384, certificates, count, privateKey);
}

xtlsidentity *tuzTlsIdentityEd25519(const xbytesview *certificates, size_t count, xbytesview privateKey)
{
    constexpr cstr create = "create-tls-ed25519-identity";
    uint8_t seed[32];
    xed25519key key;
    if (!ed25519SeedParse(privateKey, seed))
        return nullptr;
    // The seed is needed only for this expansion, so it is wiped before the result is even looked
    // at.
    bool expanded = tuzEd25519KeyInit(&key, seed);
    tuzSecureZero(seed, sizeof seed);
    if (!expanded) {
        identityWrap(create, "Ed25519 private key parsing or expansion failed");
        return nullptr;
    }
    // The area holds the whole expanded key, which ed25519Sign casts back to xed25519key, so
    // signing need not expand the seed again.
    xtlsidentity *identity = identityBuild(certificates, count, XTLS_IDENTITY_ED25519, sizeof key, ed25519Supports,
                                           ed25519Sign, nullptr);
    if (identity) {
        if (samePoint(identity->LeafKey.Key, key.Public, sizeof key.Public)) {
            memcpy(identityKeyArea(identity), &key, sizeof key);
        } else {
            identityError(XERR_VALUE, create, "Ed25519 private key does not match the leaf certificate");
            identityDiscard(identity);
            identity = nullptr;
        }
    }
    // Reached with or without an identity; on success the area already has its own copy.
    tuzEd25519KeyClear(&key);
    return identity;
}

}  // extern "C"
