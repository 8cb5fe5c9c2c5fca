/* The two halves of X25519 that live outside x25519.cpp: the ladder on the
 * MULX/ADX field (declared here so the constant-time check can run it by
 * name) and the fixed-base multiple through the Ed25519 base table. */
#ifndef TUZ_CRYPTO_X25519_INTERNAL_H
#define TUZ_CRYPTO_X25519_INTERNAL_H

#include <cstdint>

namespace tuz::crypto {

#if defined(__x86_64__)
// The u-coordinate of [clamp(k)]u into out, 1 when it is not zero: the
// Montgomery ladder on four 64-bit limbs. Only where bn::adxAvailable().
uint64_t x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t u[32]);
#endif

// The u-coordinate of [clamp(k)] times the base point 9, as the Edwards
// multiple [clamp(k)]B mapped by u = (1 + y) / (1 - y); out may overlap k.
void x25519BaseMultiple(uint8_t out[32], const uint8_t k[32]);

} // namespace tuz::crypto

#endif
