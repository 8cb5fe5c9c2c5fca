/* Internal interface of AES and AES-GCM: the two block-cipher back ends
 * (bitsliced software, processor instructions), the two GHASH back ends
 * (integer multiplies, carry-less multiply) and the state check every entry
 * point starts with. GHASH values travel as two 64-bit halves of the block
 * read big-endian: Hi holds bytes 0..7, Lo bytes 8..15. */
#ifndef TUZ_CRYPTO_AES_INTERNAL_H
#define TUZ_CRYPTO_AES_INTERNAL_H

#include "crypto/crypto_internal.h"

#include <cstddef>
#include <cstdint>

namespace tuz::crypto {

// The Backend bits this process uses: fixed at the first call.
uint32_t aesBackendSupported();

// Raises the STATE preset unless the record is an initialised AES state
// whose back end this process runs.
bool aesStateValid(const xaes *state);

// Fills a whole state (the caller's local record) or raises the ARGUMENT
// preset for a null key or a key size other than 16, 24 and 32.
bool aesBuild(xaes &out, const void *key, size_t keySize);

// ---- bitsliced software AES (aes_bitsliced.cpp) ----

// The schedule in bitsliced form: round r's key replicated over four lanes,
// one 64-bit word per bit of each byte.
struct AesBitsliced {
    uint64_t rk[15][8];
    uint32_t rounds;
};

// S-box of each byte of a word, by the bitsliced circuit (no table).
uint32_t aesSubWord(uint32_t word);
void aesBitslicedSchedule(AesBitsliced &key, const xaes &state);
// Up to four blocks side by side; in and out may be the same buffer.
void aesBitslicedEncrypt(const AesBitsliced &key, const uint8_t *in, uint8_t *out, size_t blocks);
void aesBitslicedDecrypt(const AesBitsliced &key, const uint8_t *in, uint8_t *out, size_t blocks);
// XORs the keystream of counter blocks prefix || ctr, ctr + 1, ... (the low
// 32 bits wrapping) into out.
void aesBitslicedCtr(const AesBitsliced &key, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                     size_t size);

// ---- the processor's AES instructions (aes_ni.cpp) ----

void aesNiEncryptBlock(const xaes &state, const uint8_t in[16], uint8_t out[16]);
// Derives the inverse schedule on the fly from the forward one.
void aesNiDecryptBlock(const xaes &state, const uint8_t in[16], uint8_t out[16]);
void aesNiCtr(const xaes &state, const uint8_t counter[16], const uint8_t *in, uint8_t *out, size_t size);

// ---- GHASH ----

struct Block128 {
    uint64_t hi, lo;
};

// Software GHASH (ghash.cpp): H with its halves, their bit reversals and
// XOR combinations, prepared once per call.
struct GhashSoftKey {
    uint64_t h[3];  // hi, lo, hi ^ lo
    uint64_t hr[3]; // their bit reversals
};
void ghashSoftPrepare(GhashSoftKey &key, const uint8_t hash[16]);
// Absorbs data zero-padded to whole blocks.
void ghashSoftAbsorb(const GhashSoftKey &key, Block128 &y, const uint8_t *data, size_t size);

// Carry-less-multiply GHASH (aes_ni.cpp): H^1..H^8, so eight blocks share
// one reduction.
struct alignas(16) GhashClmulKey {
    uint8_t powers[8][16]; // powers[i] = H^(i+1)
};
void ghashClmulPrepare(GhashClmulKey &key, const uint8_t hash[16]);
void ghashClmulAbsorb(const GhashClmulKey &key, Block128 &y, const uint8_t *data, size_t size);

// Counter mode and GHASH of the ciphertext in one pass: both Backend bits.
void aesNiGcmEncrypt(const xaes &state, const GhashClmulKey &key, Block128 &y, const uint8_t counter[16],
                     const uint8_t *in, uint8_t *out, size_t size);

} // namespace tuz::crypto

#endif
