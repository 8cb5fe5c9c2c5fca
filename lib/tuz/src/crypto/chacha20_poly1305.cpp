/* The ChaCha20-Poly1305 AEAD (RFC 8439 section 2.8) with the key passed
 * directly, so every call is reentrant. Encrypt and Decrypt hold the
 * argument contract; Seal and Open carry the tag after the ciphertext, and
 * TryOpen reports a short or forged datagram as a plain false without
 * touching the current error. Tags compare in constant time. */
#include "crypto/chacha20_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"

#include <cstring>

namespace tuz::crypto {

using core::storeLe64;

namespace {

constexpr size_t kTag = TUZ_CHACHA20_POLY1305_TAG_SIZE;

void raiseAuthentication()
{
    tuzCryptoRaise("chacha20-poly1305-open", "authentication tag verification failed",
                   XCRYPTO_ERROR_AUTHENTICATION);
}

// Poly1305 over a zero-padded to 16-byte multiple.
void macPadded(Poly1305Core &c, const uint8_t *p, size_t size)
{
    poly1305Blocks(c, p, size / 16);
    if (size_t rest = size % 16) {
        uint8_t last[16] = {};
        std::memcpy(last, p + size - rest, rest);
        poly1305Blocks(c, last, 1);
        tuzSecureZeroRaw(last, sizeof last);
    }
}

// The tag over AAD and ciphertext under the one-time key of block 0.
void computeTag(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadSize,
                const uint8_t *ciphertext, size_t size, uint8_t tag[16])
{
    uint8_t oneTime[32] = {};
    uint8_t lengths[16];
    Poly1305Core c;
    Wipe wipeKey(oneTime);
    Wipe wipeLengths(lengths);
    Wipe wipeCore(c);
    chacha20Xor(key, nonce, 0, oneTime, oneTime, sizeof oneTime);
    poly1305Start(c, oneTime);
    macPadded(c, aad, aadSize);
    macPadded(c, ciphertext, size);
    storeLe64(lengths, aadSize);
    storeLe64(lengths + 8, size);
    poly1305Blocks(c, lengths, 1);
    poly1305Finish(c, tag);
}

// The shared argument check of Encrypt and Decrypt.
bool argumentsValid(const void *key, const void *nonce, const void *aad, size_t aadSize, const void *input,
                    size_t size, const void *output, const void *tag)
{
    if (!key || !nonce || !tag || !tuzMemRangeValid(aad, aadSize) || !tuzMemRangeValid(input, size) ||
        !tuzMemRangeValid(output, size)) {
        tuzRaiseArgument();
        return false;
    }
    if (size > TUZ_CHACHA20_POLY1305_MAX_SIZE) {
        tuzRaiseSizeOverflow();
        return false;
    }
    const size_t keySize = TUZ_CHACHA20_POLY1305_KEY_SIZE, nonceSize = TUZ_CHACHA20_POLY1305_NONCE_SIZE;
    if (tuzMemRangesOverlap(output, size, key, keySize) || tuzMemRangesOverlap(output, size, nonce, nonceSize) ||
        tuzMemRangesOverlap(output, size, aad, aadSize) ||
        (input != output && tuzMemRangesOverlap(input, size, output, size)) ||
        tuzMemRangesOverlap(tag, kTag, key, keySize) || tuzMemRangesOverlap(tag, kTag, nonce, nonceSize) ||
        tuzMemRangesOverlap(tag, kTag, aad, aadSize) || tuzMemRangesOverlap(tag, kTag, input, size) ||
        tuzMemRangesOverlap(tag, kTag, output, size)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

enum class Opened { Ok, Forged, Failed };

// Decrypt after its argument check: a forged tag writes nothing and raises
// nothing, so TryOpen can stay silent.
Opened decryptChecked(const void *key, const void *nonce, const void *aad, size_t aadSize, const void *ciphertext,
                      size_t size, const void *tag, void *plaintext)
{
    if (!argumentsValid(key, nonce, aad, aadSize, ciphertext, size, plaintext, tag))
        return Opened::Failed;
    const auto *k = static_cast<const uint8_t *>(key);
    const auto *n = static_cast<const uint8_t *>(nonce);
    uint8_t expected[kTag];
    Wipe wipe(expected);
    computeTag(k, n, static_cast<const uint8_t *>(aad), aadSize, static_cast<const uint8_t *>(ciphertext), size,
               expected);
    if (!tuzConstTimeEqual(expected, tag, kTag))
        return Opened::Forged;
    if (size)
        chacha20Xor(k, n, 1, static_cast<const uint8_t *>(ciphertext), static_cast<uint8_t *>(plaintext), size);
    return Opened::Ok;
}

Opened openChecked(const void *key, const void *nonce, const void *aad, size_t aadSize, const void *input,
                   size_t inputSize, void *plaintext, size_t capacity)
{
    if (!tuzMemRangeValid(input, inputSize)) {
        tuzRaiseArgument();
        return Opened::Failed;
    }
    if (inputSize < kTag)
        return Opened::Forged;
    size_t size = inputSize - kTag;
    if (!tuzMemRangeValid(plaintext, size)) {
        tuzRaiseArgument();
        return Opened::Failed;
    }
    if (capacity < size) {
        tuzRaiseRange();
        return Opened::Failed;
    }
    const auto *in = static_cast<const uint8_t *>(input);
    return decryptChecked(key, nonce, aad, aadSize, in, size, in + size, plaintext);
}

} // namespace

} // namespace tuz::crypto

using namespace tuz::crypto;

extern "C" {

bool tuzChaCha20Poly1305Encrypt(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *plaintext, size_t size, void *ciphertext, uint8_t *tag)
{
    if (!argumentsValid(key, nonce, aad, aadSize, plaintext, size, ciphertext, tag))
        return false;
    const auto *k = static_cast<const uint8_t *>(key);
    const auto *n = static_cast<const uint8_t *>(nonce);
    auto *out = static_cast<uint8_t *>(ciphertext);
    if (size)
        chacha20Xor(k, n, 1, static_cast<const uint8_t *>(plaintext), out, size);
    uint8_t result[kTag];
    Wipe wipe(result);
    computeTag(k, n, static_cast<const uint8_t *>(aad), aadSize, out, size, result);
    std::memcpy(tag, result, kTag);
    return true;
}

bool tuzChaCha20Poly1305Decrypt(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *ciphertext, size_t size, const void *tag, void *plaintext)
{
    Opened r = decryptChecked(key, nonce, aad, aadSize, ciphertext, size, tag, plaintext);
    if (r == Opened::Forged)
        raiseAuthentication();
    return r == Opened::Ok;
}

bool tuzChaCha20Poly1305Seal(const void *key, const void *nonce, const void *aad, size_t aadSize,
                             const void *plaintext, size_t size, void *output, size_t capacity)
{
    if (!sealBoundsValid(size, TUZ_CHACHA20_POLY1305_MAX_SIZE, kTag, output, capacity))
        return false;
    auto *out = static_cast<uint8_t *>(output);
    return tuzChaCha20Poly1305Encrypt(key, nonce, aad, aadSize, plaintext, size, out, out + size);
}

bool tuzChaCha20Poly1305Open(const void *key, const void *nonce, const void *aad, size_t aadSize,
                             const void *input, size_t inputSize, void *plaintext, size_t capacity)
{
    Opened r = openChecked(key, nonce, aad, aadSize, input, inputSize, plaintext, capacity);
    if (r == Opened::Forged)
        raiseAuthentication();
    return r == Opened::Ok;
}

bool tuzChaCha20Poly1305TryOpen(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *input, size_t inputSize, void *plaintext, size_t capacity)
{
    return openChecked(key, nonce, aad, aadSize, input, inputSize, plaintext, capacity) == Opened::Ok;
}

} // extern "C"
