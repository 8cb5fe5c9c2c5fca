/* AES-GCM and GMAC (SP 800-38D) over caller-owned key states with the tag
 * size bound to the key. Every call checks its arguments (overlaps and the
 * size limits before any pointer is used), prepares the keys of the state's
 * back end once, and wipes them. Decryption computes and compares the whole
 * tag before it writes any plaintext, so a forged message leaves the output
 * (also an in-place one) exactly as it was. */
#include "crypto/aes_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"

#include <cstring>

namespace tuz::crypto {

using core::loadBe32;
using core::storeBe32;
using core::storeBe64;

namespace {

constexpr size_t kBlock = TUZ_AES_BLOCK_SIZE;
constexpr uint64_t kInputLimit = uint64_t(1) << 61; // nonce and AAD: bit lengths fit 64 bits

bool tagSizeAllowed(size_t n) { return n == 4 || n == 8 || (n >= 12 && n <= 16); }

void raiseAuthentication()
{
    tuzCryptoRaise("aes-gcm-open", "authentication tag verification failed", XCRYPTO_ERROR_AUTHENTICATION);
}

// Guard and tag size: the first step of every GCM call.
bool recordValid(const xaesgcm *s)
{
    if (!s || s->Guard != TUZ_AES_GCM_GUARD || !tagSizeAllowed(s->TagSize)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The argument check of Encrypt, Decrypt, Gmac and GmacVerify. "input" is
// what is read (plaintext or ciphertext), "output" what is written.
bool argumentsValid(const xaesgcm *s, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                    const void *input, size_t size, const void *output, const void *tag)
{
    if (!recordValid(s))
        return false;
    if (nonceSize == 0) {
        tuzRaiseArgument();
        return false;
    }
    if (nonceSize >= kInputLimit || aadSize >= kInputLimit || size > TUZ_AES_GCM_MAX_SIZE) {
        tuzRaiseSizeOverflow();
        return false;
    }
    const size_t tagSize = s->TagSize, record = sizeof *s;
    const bool valid = nonce && tag && tuzMemRangeValid(nonce, nonceSize) && tuzMemRangeValid(aad, aadSize) &&
                       tuzMemRangeValid(input, size) && tuzMemRangeValid(output, size) &&
                       tuzMemRangeValid(tag, tagSize);
    if (!valid || tuzMemRangesOverlap(nonce, nonceSize, s, record) || tuzMemRangesOverlap(aad, aadSize, s, record) ||
        tuzMemRangesOverlap(input, size, s, record) || tuzMemRangesOverlap(output, size, s, record) ||
        tuzMemRangesOverlap(tag, tagSize, s, record) || tuzMemRangesOverlap(output, size, nonce, nonceSize) ||
        tuzMemRangesOverlap(output, size, aad, aadSize) ||
        (input != output && tuzMemRangesOverlap(input, size, output, size)) ||
        tuzMemRangesOverlap(tag, tagSize, nonce, nonceSize) || tuzMemRangesOverlap(tag, tagSize, aad, aadSize) ||
        tuzMemRangesOverlap(tag, tagSize, input, size) || tuzMemRangesOverlap(tag, tagSize, output, size)) {
        tuzRaiseArgument();
        return false;
    }
    return aesStateValid(&s->Cipher);
}

// One call's keys for the state's back end: the bitsliced schedule without
// the AES bit, the prepared H of the GHASH in use. Wiped when the call ends.
class GcmKeys {
public:
    explicit GcmKeys(const xaesgcm &s) : cipher_(s.Cipher), backend_(s.Cipher.Backend)
    {
        if (!(backend_ & TUZ_AES_BACKEND_AES))
            aesBitslicedSchedule(soft_, cipher_);
        if (backend_ & TUZ_AES_BACKEND_CLMUL)
            ghashClmulPrepare(clmul_, s.Hash);
        else
            ghashSoftPrepare(ghash_, s.Hash);
    }
    ~GcmKeys()
    {
        if (!(backend_ & TUZ_AES_BACKEND_AES))
            tuzSecureZeroRaw(&soft_, sizeof soft_);
        if (backend_ & TUZ_AES_BACKEND_CLMUL)
            tuzSecureZeroRaw(&clmul_, sizeof clmul_);
        else
            tuzSecureZeroRaw(&ghash_, sizeof ghash_);
        // Register spills of the vector code and of the S-box circuit.
        burnStack<2048>();
    }
    GcmKeys(const GcmKeys &) = delete;
    GcmKeys &operator=(const GcmKeys &) = delete;

    void absorb(Block128 &y, const uint8_t *data, size_t size) const
    {
        if (backend_ & TUZ_AES_BACKEND_CLMUL)
            ghashClmulAbsorb(clmul_, y, data, size);
        else
            ghashSoftAbsorb(ghash_, y, data, size);
    }

    // GHASH of the bit lengths of the two padded strings.
    void absorbLengths(Block128 &y, uint64_t first, uint64_t second) const
    {
        uint8_t lengths[16];
        storeBe64(lengths, first * 8);
        storeBe64(lengths + 8, second * 8);
        absorb(y, lengths, sizeof lengths);
    }

    void encryptBlock(const uint8_t in[16], uint8_t out[16]) const
    {
        if (backend_ & TUZ_AES_BACKEND_AES)
            aesNiEncryptBlock(cipher_, in, out);
        else
            aesBitslicedEncrypt(soft_, in, out, 1);
    }

    void ctr(const uint8_t counter[16], const uint8_t *in, uint8_t *out, size_t size) const
    {
        if (backend_ & TUZ_AES_BACKEND_AES)
            aesNiCtr(cipher_, counter, in, out, size);
        else
            aesBitslicedCtr(soft_, counter, in, out, size);
    }

    // Counter mode into out, then GHASH of out; one pass with both bits.
    void encryptAndAbsorb(Block128 &y, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                          size_t size) const
    {
        if (backend_ == (TUZ_AES_BACKEND_AES | TUZ_AES_BACKEND_CLMUL)) {
            aesNiGcmEncrypt(cipher_, clmul_, y, counter, in, out, size);
            return;
        }
        ctr(counter, in, out, size);
        absorb(y, out, size);
    }

private:
    const xaes &cipher_;
    const uint32_t backend_;
    AesBitsliced soft_;
    GhashSoftKey ghash_;
    GhashClmulKey clmul_;
};

// The pre-counter block: the 12-byte nonce with the counter 1, any other
// size through GHASH.
void preCounter(const GcmKeys &keys, const uint8_t *nonce, size_t nonceSize, uint8_t j0[16])
{
    if (nonceSize == 12) {
        std::memcpy(j0, nonce, 12);
        storeBe32(j0 + 12, 1);
        return;
    }
    Block128 y = {};
    keys.absorb(y, nonce, nonceSize);
    keys.absorbLengths(y, 0, nonceSize);
    storeBe64(j0, y.hi);
    storeBe64(j0 + 8, y.lo);
    tuzSecureZeroRaw(&y, sizeof y);
}

void increment(const uint8_t j0[16], uint8_t out[16])
{
    std::memcpy(out, j0, 12);
    storeBe32(out + 12, loadBe32(j0 + 12) + 1);
}

// The working blocks of one message, wiped on every path.
struct Message {
    uint8_t j0[16], counter[16], mask[16], tag[16];
    Block128 y;
};

// S xor AES(K, J0): the whole tag.
void finishTag(const GcmKeys &keys, Message &m, uint64_t aadSize, uint64_t size)
{
    keys.absorbLengths(m.y, aadSize, size);
    keys.encryptBlock(m.j0, m.mask);
    storeBe64(m.tag, m.y.hi);
    storeBe64(m.tag + 8, m.y.lo);
    for (size_t i = 0; i < kBlock; ++i)
        m.tag[i] ^= m.mask[i];
}

void encryptChecked(const xaesgcm &s, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                    const void *plaintext, size_t size, void *ciphertext, void *tag)
{
    GcmKeys keys(s);
    Message m = {};
    Wipe wipe(m);
    preCounter(keys, static_cast<const uint8_t *>(nonce), nonceSize, m.j0);
    keys.absorb(m.y, static_cast<const uint8_t *>(aad), aadSize);
    if (size) {
        increment(m.j0, m.counter);
        keys.encryptAndAbsorb(m.y, m.counter, static_cast<const uint8_t *>(plaintext),
                              static_cast<uint8_t *>(ciphertext), size);
    }
    finishTag(keys, m, aadSize, size);
    std::memcpy(tag, m.tag, s.TagSize);
}

// Two passes: the tag over AAD and ciphertext, then, only when it matches,
// counter mode into the plaintext output.
bool decryptChecked(const xaesgcm &s, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                    const void *ciphertext, size_t size, const void *tag, void *plaintext)
{
    GcmKeys keys(s);
    Message m = {};
    Wipe wipe(m);
    const auto *in = static_cast<const uint8_t *>(ciphertext);
    preCounter(keys, static_cast<const uint8_t *>(nonce), nonceSize, m.j0);
    keys.absorb(m.y, static_cast<const uint8_t *>(aad), aadSize);
    keys.absorb(m.y, in, size);
    finishTag(keys, m, aadSize, size);
    if (!tuzConstTimeEqual(m.tag, tag, s.TagSize)) {
        raiseAuthentication();
        return false;
    }
    if (size) {
        increment(m.j0, m.counter);
        keys.ctr(m.counter, in, static_cast<uint8_t *>(plaintext), size);
    }
    return true;
}

} // namespace

} // namespace tuz::crypto

using namespace tuz::crypto;

extern "C" {

bool tuzAesGcmInit(xaesgcm *state, const void *key, size_t keySize, size_t tagSize)
{
    if (!state || !key || !tagSizeAllowed(tagSize)) {
        tuzRaiseArgument();
        return false;
    }
    xaesgcm local = {};
    Wipe wipe(local);
    if (!aesBuild(local.Cipher, key, keySize))
        return false;
    const uint8_t zero[kBlock] = {};
    if (!tuzAesEncrypt(&local.Cipher, zero, local.Hash))
        return false;
    local.Guard = TUZ_AES_GCM_GUARD;
    local.TagSize = (uint32_t)tagSize;
    std::memcpy(state, &local, sizeof local);
    return true;
}

void tuzAesGcmClear(xaesgcm *state)
{
    if (state)
        tuzSecureZeroRaw(state, sizeof *state);
}

size_t tuzAesGcmTagSize(const xaesgcm *state)
{
    if (!recordValid(state) || !aesStateValid(&state->Cipher))
        return 0;
    return state->TagSize;
}

bool tuzAesGcmEncrypt(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                      const void *plaintext, size_t size, void *ciphertext, void *tag)
{
    if (!argumentsValid(state, nonce, nonceSize, aad, aadSize, plaintext, size, ciphertext, tag))
        return false;
    encryptChecked(*state, nonce, nonceSize, aad, aadSize, plaintext, size, ciphertext, tag);
    return true;
}

bool tuzAesGcmDecrypt(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                      const void *ciphertext, size_t size, const void *tag, void *plaintext)
{
    if (!argumentsValid(state, nonce, nonceSize, aad, aadSize, ciphertext, size, plaintext, tag))
        return false;
    return decryptChecked(*state, nonce, nonceSize, aad, aadSize, ciphertext, size, tag, plaintext);
}

bool tuzAesGcmSeal(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                   const void *plaintext, size_t size, void *output, size_t capacity)
{
    if (!recordValid(state))
        return false;
    // The text limit comes first, so the tag position below is never
    // computed from a size no buffer can have.
    if (!sealBoundsValid(size, TUZ_AES_GCM_MAX_SIZE, state->TagSize, output, capacity))
        return false;
    auto *out = static_cast<uint8_t *>(output);
    return tuzAesGcmEncrypt(state, nonce, nonceSize, aad, aadSize, plaintext, size, out, out + size);
}

bool tuzAesGcmOpen(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                   const void *input, size_t inputSize, void *plaintext, size_t capacity)
{
    if (!recordValid(state))
        return false;
    const size_t tagSize = state->TagSize;
    if (!tuzMemRangeValid(input, inputSize)) {
        tuzRaiseArgument();
        return false;
    }
    if (inputSize < tagSize) {
        raiseAuthentication();
        return false;
    }
    const size_t size = inputSize - tagSize;
    if (!plaintext && size) {
        tuzRaiseArgument();
        return false;
    }
    if (capacity < size) {
        tuzRaiseRange();
        return false;
    }
    const auto *in = static_cast<const uint8_t *>(input);
    return tuzAesGcmDecrypt(state, nonce, nonceSize, aad, aadSize, in, size, in + size, plaintext);
}

bool tuzAesGmac(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *data, size_t size,
                void *tag)
{
    return tuzAesGcmEncrypt(state, nonce, nonceSize, data, size, nullptr, 0, nullptr, tag);
}

bool tuzAesGmacVerify(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *data, size_t size,
                      const void *tag)
{
    return tuzAesGcmDecrypt(state, nonce, nonceSize, data, size, nullptr, 0, tag, nullptr);
}

} // extern "C"
