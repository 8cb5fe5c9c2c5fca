// The runtime's primitives as the protector and the handshake call them.
#include "crypto_internal.h"

#include <tuz/crypto.h>
#include <tuz/random.h>

#include <cstring>

namespace dasko::crypto {

namespace {

// X25519 refusing an all-zero (low-order) result, checked without a branch on
// the secret bytes and without leaving an error in the thread's slot.
bool x25519Shared(const void *privateKey, const void *peerPublicKey, void *shared)
{
    uint8_t out[32];
    if (!tuzX25519(privateKey, peerPublicKey, out))
        return false;
    uint8_t any = 0;
    for (uint8_t b : out)
        any |= b;
    bool ok = any != 0;
    if (ok)
        std::memcpy(shared, out, sizeof out);
    tuzSecureZeroRaw(out, sizeof out);
    return ok;
}

} // namespace

Primitives &primitives()
{
    static Primitives table = {
        .seal = tuzChaCha20Poly1305Seal,
        .open = tuzChaCha20Poly1305TryOpen,
        .random = tuzSecureRandom,
        .x25519Public = tuzX25519Public,
        .x25519Shared = x25519Shared,
        .hkdfExtract = tuzHkdfSha256Extract,
        .hkdfExpand = tuzHkdfSha256Expand,
    };
    return table;
}

void nonceFor(uint64_t counter, uint8_t nonce[12])
{
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; i++)
        nonce[4 + i] = (uint8_t)(counter >> (8 * i));
}

bool rekey(const uint8_t key[DASKO_KEY_SIZE], uint8_t out[DASKO_KEY_SIZE])
{
    static constexpr uint8_t kZero[DASKO_KEY_SIZE] = {};
    uint8_t nonce[12], sealed[DASKO_KEY_SIZE + DASKO_TAG_SIZE];
    nonceFor(UINT64_MAX, nonce);
    bool ok = primitives().seal(key, nonce, nullptr, 0, kZero, sizeof kZero, sealed, sizeof sealed);
    if (ok)
        std::memcpy(out, sealed, DASKO_KEY_SIZE);
    tuzSecureZeroRaw(sealed, sizeof sealed);
    return ok;
}

} // namespace dasko::crypto
