/* TLS identities: the one-block object (header, a view per certificate, the
 * DER copies back to back, then the key area), its common construction,
 * reference counting with a full wipe before the free, the accessors, the
 * capability query and signing with its size query. The key types' readers
 * and backends live in tls_identity_rsa.cpp and tls_identity_ec.cpp; custom
 * signers are forwarded from here. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/identity_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCreate = "create-tls-identity";
constexpr cstr kSign = "sign-tls-identity";
constexpr size_t kCountLimit = 0x0FFFFFFFFFFFFFE0ull;

// Comparing against the remaining room avoids an addition that could wrap. On failure the total is
// left as it was.
bool addSize(size_t *total, size_t add)
{
    if (add > SIZE_MAX - *total)
        return false;
    *total += add;
    return true;
}

/* The wipe covers the header, the chain copies and the key area alike. */
void destroy(xtlsidentity *identity)
{
    // The size has to be saved first, because the wipe clears TotalSize along with everything
    // else.
    size_t size = identity->TotalSize;
    tuzSecureZero(identity, size);
    // The hook, if set, sees the block after the wipe and before the free, while its memory may
    // still be inspected.
    if (identityFreeHook)
        identityFreeHook(identity, size);
    tuzFree(identity);
}

bool backendSupports(const xtlsidentity *identity, xtlsversion version, xtlssignature signature)
{
    // The general match of version, scheme and key type comes first; a backend can only narrow it.
    // A backend without its own check accepts whatever passed.
    if (!tuzTlsSignatureCompatible(version, signature, identity->Type))
        return false;
    return identity->BuiltInSupports ? identity->BuiltInSupports(identity, version, signature) : true;
}

/* Custom signers: size first, then the signature, as the contract promises.
 * Every error the signer leaves stays in the chain as the cause. */
bool signExternal(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                  xbytesview message, uint8_t *output, size_t capacity, size_t *size)
{
    // Sizes are collected in locals, so the caller's *size changes only on success.
    size_t need = 0;
    if (!identity->BuiltInSign(identity, version, signature, message, nullptr, 0, &need))
        return identityWrap(kSign, "TLS identity signature sizing failed");
    if (need == 0)
        return identityError(XERR_STATE, kSign, "TLS identity signer returned an empty signature size");
    // A null output asks for the size alone, and the signer is not called a second time.
    if (!output) {
        *size = need;
        return true;
    }
    if (capacity < need)
        return identityError(XERR_RANGE, kSign, "TLS identity signature buffer is too small");
    // The second call may return a different length from the sizing call, so its result is checked
    // again, this time against the real capacity. The signer writes straight into the caller's
    // buffer, which may therefore hold partial data after a failure.
    size_t got = 0;
    if (!identity->BuiltInSign(identity, version, signature, message, output, capacity, &got))
        return identityWrap(kSign, "TLS identity signing failed");
    if (got == 0 || got > capacity)
        return identityError(XERR_STATE, kSign, "TLS identity signer returned an invalid signature size");
    *size = got;
    return true;
}

/* Built-in backends sign once into a stack buffer: the exact size falls out
 * of the signature itself (deterministic ECDSA and Ed25519, fixed-size RSA),
 * and the caller's output is written only after every check passed. */
bool signBuiltIn(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                 xbytesview message, uint8_t *output, size_t capacity, size_t *size)
{
    size_t need = 0;
    if (!output) {
        if (!identity->BuiltInSign(identity, version, signature, message, nullptr, 0, &need))
            return identityWrap(kSign, "TLS identity signature sizing failed");
        if (need == 0)
            return identityError(XERR_STATE, kSign, "TLS identity signer returned an empty signature size");
        *size = need;
        return true;
    }
    // The backend gets the full size of this buffer rather than the caller's capacity. A caller's
    // buffer that is too small is thus reported as a range error here and is not touched.
    uint8_t temp[kIdentitySignatureMax];
    bool ok = identity->BuiltInSign(identity, version, signature, message, temp, sizeof temp, &need);
    if (!ok)
        identityWrap(kSign, "TLS identity signing failed");
    else if (need == 0 || need > sizeof temp)
        ok = identityError(XERR_STATE, kSign, "TLS identity signer returned an invalid signature size");
    else if (capacity < need)
        ok = identityError(XERR_RANGE, kSign, "TLS identity signature buffer is too small");
    if (ok) {
        memcpy(output, temp, need);
        *size = need;
    }
    // Reached on success and failure alike; an early return above would leave signature bytes on
    // the stack.
    tuzSecureZero(temp, sizeof temp);
    return ok;
}

}  // namespace

bool identityError(xerrkind kind, cstr operation, cstr message)
{
    return raise(kind, XTLS_ERROR_IDENTITY, operation, message);
}

// Takes the pending error and raises a new one with it as cause. The new error keeps the kind of
// the cause, and `fallback` applies only if nothing was pending. It returns false so that callers
// can return its result directly.
bool identityWrap(cstr operation, cstr message, xerrkind fallback)
{
    xerror *cause = tuzTakeError();
    xerrkind kind = cause ? tuzErrorKind(cause) : fallback;
    raiseCause(kind, XTLS_ERROR_IDENTITY, operation, message, kNoOffset, cause);
    // The error taken above belongs to this function and is released once it has been passed on as
    // the cause.
    tuzErrorFree(cause);
    return false;
}

bool identityCheck(const xtlsidentity *identity, cstr operation)
{
    return identity || identityError(XERR_ARGUMENT, operation, "TLS identity is null");
}

// A custom identity cannot look built in once tuzTlsIdentityCreate has returned it, because a Sign
// callback is required there and stored in ExternalSign. The answer decides which signing path
// tuzTlsIdentitySign takes.
bool identityBuiltIn(const xtlsidentity *identity)
{
    return identity && !identity->ExternalSupports && !identity->ExternalSign && !identity->ExternalRelease &&
           !identity->ExternalContext;
}

bool identityExternalSupports(const xtlsidentity *identity, xtlsversion version, xtlssignature signature)
{
    // A missing callback means no restriction beyond the compatibility check that backendSupports
    // has already made.
    return !identity->ExternalSupports || identity->ExternalSupports(identity->ExternalContext, version, signature);
}

bool identityExternalSign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                          xbytesview message, uint8_t *output, size_t capacity, size_t *size)
{
    // Called without a null test, since tuzTlsIdentityCreate is what installs this adapter and it
    // refuses a configuration without a signer.
    return identity->ExternalSign(identity->ExternalContext, version, signature, message, output, capacity, size);
}

// Yields NONE for keys and curves that cannot be used. As identityBuild refuses NONE as a
// requested type, such a leaf fails the comparison in identityLoadChain.
xtlsidentitytype identityTypeOf(const xx509pubkey &key)
{
    switch (key.Type) {
    case X509_KEY_RSA:
        return XTLS_IDENTITY_RSA;
    case X509_KEY_RSA_PSS:
        return XTLS_IDENTITY_RSA_PSS;
    case X509_KEY_EC:
        switch (key.Curve) {
        case X509_CURVE_P256:
            return XTLS_IDENTITY_ECDSA_P256;
        case X509_CURVE_P384:
            return XTLS_IDENTITY_ECDSA_P384;
        case X509_CURVE_P521:
            return XTLS_IDENTITY_ECDSA_P521;
        default:
            return XTLS_IDENTITY_NONE;
        }
    case X509_KEY_ED25519:
        return XTLS_IDENTITY_ED25519;
    case X509_KEY_ED448:
        return XTLS_IDENTITY_ED448;
    default:
        return XTLS_IDENTITY_NONE;
    }
}

bool identityLoadChain(xtlsidentity *identity, const xbytesview *certificates, size_t count,
                       xtlsidentitytype type)
{
    // The DER copies start right after the last certificate view. identityBuild must have reserved
    // room for all of them, as nothing is checked here.
    uint8_t *at = (uint8_t *)(identity->Certificates + count);
    for (size_t i = 0; i < count; ++i) {
        memcpy(at, certificates[i].Data, certificates[i].Size);
        identity->Certificates[i] = xbytesview{at, certificates[i].Size};
        at += certificates[i].Size;
        xx509cert parsed;
        // The copy is parsed instead of the caller's buffer, so anything the result refers to lies
        // inside the identity. Every certificate must parse, though only the first is kept, as the
        // leaf.
        if (!tuzX509Parse(identity->Certificates[i].Data, identity->Certificates[i].Size, &parsed))
            return identityWrap(kCreate, "TLS identity certificate parsing failed");
        if (i == 0)
            identity->Leaf = parsed;
    }
    if (!tuzX509PublicKey(&identity->Leaf, &identity->LeafKey))
        return identityWrap(kCreate, "TLS identity leaf public key parsing failed");
    // Catches a key or configuration of one type paired with a certificate of another, for example
    // P-256 with a P-384 leaf.
    if (identityTypeOf(identity->LeafKey) != type)
        return identityError(XERR_VALUE, kCreate, "TLS identity type does not match the leaf certificate");
    return true;
}

// Lays out and fills the single allocation, and returns it holding one reference. The key area is
// zeroed and is left for the caller to fill through `keyArea`. Every failure returns null with an
// error raised.
xtlsidentity *identityBuild(const xbytesview *certificates, size_t count, xtlsidentitytype type,
                            size_t keyAreaSize, IdentitySupportsProc supports, IdentitySignProc sign,
                            void **keyArea)
{
    if (!certificates || count == 0 || type == XTLS_IDENTITY_NONE || !sign) {
        identityError(XERR_ARGUMENT, kCreate, "TLS identity configuration is incomplete");
        return nullptr;
    }
    // The bound is tested before the loop, so an absurd count does not send it reading through the
    // array.
    if (count >= kCountLimit) {
        identityError(XERR_RANGE, kCreate, "TLS identity certificate count overflows");
        return nullptr;
    }
    size_t chain = 0;
    // Once an addition fails this stays false and the later ones are skipped, so one test at the
    // end covers the whole sum.
    bool fits = true;
    for (size_t i = 0; i < count; ++i) {
        if (!certificates[i].Data || certificates[i].Size == 0) {
            identityError(XERR_ARGUMENT, kCreate, "TLS identity certificate is empty");
            return nullptr;
        }
        fits = fits && addSize(&chain, certificates[i].Size);
    }
    size_t total = sizeof(xtlsidentity);
    // Dividing the remaining room avoids the multiplication wrapping before it can be tested.
    fits = fits && count <= (SIZE_MAX - total) / sizeof(xbytesview);
    if (fits)
        total += count * sizeof(xbytesview);
    // Adding 7 and clearing the low three bits rounds the key area up to a multiple of 8: 1001
    // becomes 1008, while 1000 stays 1000.
    fits = fits && addSize(&total, chain) && addSize(&total, 7);
    size_t keyOffset = total & ~(size_t)7;
    total = keyOffset;
    if (!fits || !addSize(&total, keyAreaSize)) {
        identityError(XERR_RANGE, kCreate, "TLS identity storage size overflows");
        return nullptr;
    }
    // The zero fill matters: the External fields stay null, which is how identityBuiltIn
    // recognises a built-in identity.
    auto *identity = (xtlsidentity *)tuzCalloc(1, total);
    if (!identity) {
        identityWrap(kCreate, "TLS identity allocation failed");
        return nullptr;
    }
    identity->Refs = 1;
    // Must be set before anything below can fail, because destroy() takes the number of bytes to
    // wipe from it.
    identity->TotalSize = total;
    identity->CertificateCount = count;
    identity->KeyOffset = keyOffset;
    identity->Type = type;
    // The view array follows the header directly, which is the place the size calculation gave it.
    identity->Certificates = (xbytesview *)(identity + 1);
    identity->BuiltInSupports = supports;
    identity->BuiltInSign = sign;
    if (!identityLoadChain(identity, certificates, count, type)) {
        destroy(identity);
        return nullptr;
    }
    if (keyArea)
        *keyArea = identityKeyArea(identity);
    return identity;
}

// Destroys the block whatever its reference count and without calling ExternalRelease, so it suits
// only an identity that has not been shared yet.
void identityDiscard(xtlsidentity *identity)
{
    if (identity)
        destroy(identity);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsidentity *tuzTlsIdentityCreate(const xtlsidentityconfig *config)
{
    if (!config || !config->Sign) {
        identityError(XERR_ARGUMENT, "create-tls-identity", "TLS identity custom signer is missing");
        return nullptr;
    }
    // A custom signer keeps its key elsewhere, so the key area has size zero and no pointer to it
    // is requested.
    xtlsidentity *identity = identityBuild(config->Certificates, config->CertificateCount, config->Type, 0,
                                           identityExternalSupports, identityExternalSign, nullptr);
    if (!identity)
        return nullptr;
    // The callbacks are stored only after the build has succeeded. If it fails, Release is not
    // called and the context remains the caller's to clean up.
    identity->ExternalSupports = config->Supports;
    identity->ExternalSign = config->Sign;
    identity->ExternalRelease = config->Release;
    identity->ExternalContext = config->Context;
    return identity;
}

xtlsidentity *tuzTlsIdentityRetain(xtlsidentity *identity)
{
    if (!identityCheck(identity, "retain-tls-identity"))
        return nullptr;
    // A negative result means the count could not be raised; the caller then gets null and owns no
    // additional reference.
    if (tuzRefTryRetain(&identity->Refs) < 0) {
        identityError(XERR_STATE, "retain-tls-identity", "TLS identity reference is invalid");
        return nullptr;
    }
    return identity;
}

void tuzTlsIdentityRelease(xtlsidentity *identity)
{
    // Only the call that brings the count to zero goes on. Null is accepted silently, without an
    // error.
    if (!identity || tuzRefTryRelease(&identity->Refs) != 0)
        return;
    // The callback has to run before destroy(), whose wipe clears both the function pointer and
    // its context. It runs once, with the last reference.
    if (identity->ExternalRelease)
        identity->ExternalRelease(identity->ExternalContext);
    destroy(identity);
}

xtlsidentitytype tuzTlsIdentityType(const xtlsidentity *identity)
{
    // NONE doubles as the failure value for a null identity, with an error raised.
    return identityCheck(identity, "get-tls-identity-type") ? identity->Type : XTLS_IDENTITY_NONE;
}

size_t tuzTlsIdentityCertificateCount(const xtlsidentity *identity)
{
    return identityCheck(identity, "count-tls-identity-certificates") ? identity->CertificateCount : 0;
}

// The view handed out points into the identity's own block, so it is valid only while the caller
// holds a reference. Index 0 is the leaf.
bool tuzTlsIdentityCertificate(const xtlsidentity *identity, size_t index, xbytesview *certificate)
{
    constexpr cstr op = "get-tls-identity-certificate";
    if (!identityCheck(identity, op))
        return false;
    if (!certificate)
        return identityError(XERR_ARGUMENT, op, "TLS identity certificate output is null");
    if (index >= identity->CertificateCount)
        return identityError(XERR_RANGE, op, "TLS identity certificate index is out of range");
    *certificate = identity->Certificates[index];
    return true;
}

bool tuzTlsIdentityPublicKey(const xtlsidentity *identity, xx509pubkey *key)
{
    constexpr cstr op = "get-tls-identity-public-key";
    if (!identityCheck(identity, op))
        return false;
    if (!key)
        return identityError(XERR_ARGUMENT, op, "TLS identity public key output is null");
    *key = identity->LeafKey;
    return true;
}

bool tuzTlsIdentityCanSign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature)
{
    return identityCheck(identity, "query-tls-identity-sign") && backendSupports(identity, version, signature);
}

bool tuzTlsIdentitySign(const xtlsidentity *identity, xtlsversion version, xtlssignature signature,
                        xbytesview message, uint8_t *output, size_t capacity, size_t *size)
{
    if (!identityCheck(identity, kSign))
        return false;
    // A null output is a size query and must come with capacity 0; a null output with a nonzero
    // capacity is refused.
    if (!size || !tuzBytesViewValid(message) || (!output && capacity))
        return identityError(XERR_ARGUMENT, kSign, "TLS identity signing arguments are invalid");
    // Checked before either path, so a backend is not asked to sign with a scheme it has declined.
    if (!backendSupports(identity, version, signature))
        return identityError(XERR_VALUE, kSign, "TLS identity does not support the signature scheme");
    if (identityBuiltIn(identity))
        return signBuiltIn(identity, version, signature, message, output, capacity, size);
    return signExternal(identity, version, signature, message, output, capacity, size);
}

}  // extern "C"
