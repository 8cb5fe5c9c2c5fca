/* Internal entry points of ChaCha20 and Poly1305 for the AEAD: the raw
 * keystream XOR without argument checks, and the Poly1305 accumulator in
 * 44-bit limbs that the public record is converted to and from. */
#ifndef TUZ_CRYPTO_CHACHA20_INTERNAL_H
#define TUZ_CRYPTO_CHACHA20_INTERNAL_H

#include "crypto/crypto_internal.h"

#include <cstdint>

namespace tuz::crypto {

// XORs the keystream from block `counter` on into `out`; the caller has
// checked the arguments and that the counter does not wrap. `in` and `out`
// may be the same buffer.
void chacha20Xor(const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, const uint8_t *in, uint8_t *out,
                 size_t size);

// Poly1305 in radix 2^44: h and r in three limbs, s1 and s2 = 20 r1 and 20 r2.
struct Poly1305Core {
    uint64_t h[3];
    uint64_t r[3];
    uint64_t s1, s2;
    uint64_t pad[2];
};

void poly1305Start(Poly1305Core &core, const uint8_t key[32]);
// Absorbs whole 16-byte blocks with the 2^128 bit set when hibit is 1 (0
// for the streaming form's padded last block).
void poly1305Blocks(Poly1305Core &core, const uint8_t *blocks, size_t count, uint64_t hibit = 1);
// Reduces h fully (select by mask), adds s and writes the tag; h is consumed.
void poly1305Finish(Poly1305Core &core, uint8_t tag[16]);

} // namespace tuz::crypto

#endif
