/* Ephemeral key shares of the four groups: a fresh key pair in wire form and
 * the shared secret with a peer's share. The primitives work in stack
 * buffers that are wiped on every path, so outputs change only on success
 * and may overlap the inputs. */
#include <string.h>

#include <tuz/crypto.h>
#include <tuz/tls.h>

#include "tls/error_internal.h"

namespace {

using namespace tuz::tls;

// Both entry points work alike: look up the group's sizes, check arguments and capacities, ask
// whether the backend is available, run the curve's primitive into a stack buffer and copy out on
// success. These maxima size those buffers, so they must cover every group the switches accept.
// X448 has the longest private key and shared secret (56 bytes against 48 for P-384), while an
// uncompressed P-384 point is the longest public share. A larger group needs them raised first.
constexpr size_t kPrivateMax = TUZ_X448_PRIVATE_SIZE;
constexpr size_t kPublicMax = TUZ_P384_PUBLIC_SIZE;
constexpr size_t kSharedMax = TUZ_X448_SHARED_SIZE;

/* The primitive's error stays as the cause. */
bool primitiveFailed(cstr operation, cstr message)
{
    // The pending error is taken before the new one is raised over it. It still belongs to this
    // function after raiseCause, hence the free.
    xerror *cause = tuzTakeError();
    raiseCause(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE, operation, message, kNoOffset, cause);
    tuzErrorFree(cause);
    return false;
}

bool keyPair(uint16_t group, uint8_t *privateKey, uint8_t *publicKey)
{
    switch (group) {
    case XTLS_GROUP_X25519:
        return tuzX25519KeyPair(privateKey, publicKey);
    case XTLS_GROUP_X448:
        return tuzX448KeyPair(privateKey, publicKey);
    case XTLS_GROUP_SECP256R1:
        return tuzP256KeyPair(privateKey, publicKey);
    case XTLS_GROUP_SECP384R1:
        return tuzP384KeyPair(privateKey, publicKey);
    }
    // A group without a case fails without raising an error here. A group added to the size table
    // therefore needs a case in this switch and in sharedSecret.
    return false;
}

bool sharedSecret(uint16_t group, const uint8_t *privateKey, const uint8_t *peer, uint8_t *shared)
{
    switch (group) {
    case XTLS_GROUP_X25519:
        return tuzX25519Shared(privateKey, peer, shared);
    case XTLS_GROUP_X448:
        return tuzX448Shared(privateKey, peer, shared);
    case XTLS_GROUP_SECP256R1:
        return tuzP256Shared(privateKey, peer, shared);
    case XTLS_GROUP_SECP384R1:
        return tuzP384Shared(privateKey, peer, shared);
    }
    return false;
}

bool overlap(const uint8_t *a, size_t aSize, const uint8_t *b, size_t bSize)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    // Half-open ranges: with a at 100 and both sizes 32, b at 131 overlaps (131 < 132), while b at
    // 132 only touches and passes.
    return x < y + bSize && y < x + aSize;
}

}  // namespace

extern "C" {

bool tuzTlsKeyShareGenerate(uint16_t group, uint8_t *privateKey, size_t privateCapacity, uint8_t *publicKey,
                            size_t publicCapacity)
{
    constexpr cstr op = "tls-key-share-generate";
    const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
    if (!info)
        return keyExchangeError(XERR_UNSUPPORTED, op, "TLS named group is unsupported");
    if (!privateKey || !publicKey)
        return keyExchangeError(XERR_ARGUMENT, op, "TLS key-share output is invalid");
    if (privateCapacity < info->PrivateSize || publicCapacity < info->PublicSize)
        return keyExchangeError(XERR_RANGE, op, "TLS key-share output capacity is too small");
    // Measured with the sizes written, not the capacities, so two outputs carved from one block
    // pass if their used bytes are apart. Otherwise the second memcpy would overwrite part of the
    // private key.
    if (overlap(privateKey, info->PrivateSize, publicKey, info->PublicSize))
        return keyExchangeError(XERR_ARGUMENT, op, "TLS private and public key outputs overlap");
    if (!tuzTlsGroupAvailable(group))
        return keyExchangeError(XERR_UNSUPPORTED, op, "TLS named-group backend is not available");
    uint8_t secret[kPrivateMax];
    uint8_t pub[kPublicMax];
    bool ok = keyPair(group, secret, pub);
    if (ok) {
        memcpy(privateKey, secret, info->PrivateSize);
        memcpy(publicKey, pub, info->PublicSize);
    }
    // Only the private half needs wiping; pub holds what goes to the peer.
    tuzSecureZero(secret, sizeof secret);
    return ok || primitiveFailed(op, "TLS key-share generation failed");
}

bool tuzTlsKeyShareDerive(uint16_t group, xbytesview privateKey, xbytesview peerPublic, uint8_t *shared,
                          size_t sharedCapacity)
{
    constexpr cstr op = "tls-key-share-derive";
    const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
    if (!info)
        return keyExchangeError(XERR_UNSUPPORTED, op, "TLS named group is unsupported");
    // The size must match exactly because the primitives take bare pointers and no length.
    if (!tuzBytesViewValid(privateKey) || privateKey.Size != info->PrivateSize || !shared)
        return keyExchangeError(XERR_ARGUMENT, op, "TLS private key or shared-secret output is invalid");
    // A wrong size here is the peer's doing, so it is a protocol error and not an argument error.
    if (!tuzBytesViewValid(peerPublic) || peerPublic.Size != info->PublicSize)
        return keyExchangeError(XERR_PROTOCOL, op, "peer TLS key share has the wrong size");
    if (sharedCapacity < info->SharedSize)
        return keyExchangeError(XERR_RANGE, op, "TLS shared-secret output capacity is too small");
    if (!tuzTlsGroupAvailable(group))
        return keyExchangeError(XERR_UNSUPPORTED, op, "TLS named-group backend is not available");
    uint8_t secret[kSharedMax];
    bool ok = sharedSecret(group, privateKey.Data, peerPublic.Data, secret);
    if (ok)
        memcpy(shared, secret, info->SharedSize);
    tuzSecureZero(secret, sizeof secret);
    return ok || primitiveFailed(op, "TLS key-share derivation failed");
}

}  // extern "C"
