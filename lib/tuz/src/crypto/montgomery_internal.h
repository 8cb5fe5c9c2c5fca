/* The Montgomery-curve key agreement of RFC 7748 section 5, written once
 * for X25519 and X448: the constant-time ladder (a conditional swap by mask
 * per scalar bit) and the four public operations (raw, public key, shared
 * secret, key pair). A curve is a traits struct naming its field, sizes,
 * clamping, base point, ladder constant and error texts. */
#ifndef TUZ_CRYPTO_MONTGOMERY_INTERNAL_H
#define TUZ_CRYPTO_MONTGOMERY_INTERNAL_H

#include "crypto/crypto_internal.h"
#include "core/error_internal.h"
#include "hash/random_internal.h"

#include <cstring>

namespace tuz::crypto {

// Writes the u-coordinate of [clamp(k)]u to out; returns 1 when it is not
// zero, 0 otherwise, computed without a branch.
template <class C>
__attribute__((noinline)) uint64_t montgomeryLadder(uint8_t out[C::kSize], const uint8_t k[C::kSize],
                                                   const uint8_t u[C::kSize])
{
    using Fe = typename C::Fe;
    uint8_t scalar[C::kSize];
    Fe x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d;
    Wipe w0(scalar);
    Wipe w1(x1);
    Wipe w2(x2);
    Wipe w3(z2);
    Wipe w4(x3);
    Wipe w5(z3);
    Wipe w6(a);
    Wipe w7(aa);
    Wipe w8(b);
    Wipe w9(bb);
    Wipe w10(e);
    Wipe w11(c);
    Wipe w12(d);
    std::memcpy(scalar, k, C::kSize);
    C::clamp(scalar);
    C::fromBytes(x1, u);
    x2 = C::kOne;
    z2 = C::kZero;
    x3 = x1;
    z3 = C::kOne;
    uint64_t swap = 0;
    for (int t = C::kBits - 1; t >= 0; --t) {
        uint64_t bit = (scalar[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        C::cswap(x2, x3, swap);
        C::cswap(z2, z3, swap);
        swap = bit;
        // RFC 7748's step, ordered so that independent products stand
        // next to each other and the longest chain (DA, its square, the
        // product with x1) starts first: the processor overlaps them.
        C::add(a, x2, z2);
        C::sub(b, x2, z2);
        C::add(c, x3, z3);
        C::sub(d, x3, z3);
        C::mul(d, d, a);  // DA
        C::mul(c, c, b);  // CB
        C::sq(aa, a);
        C::sq(bb, b);
        C::add(x3, d, c);
        C::sub(z3, d, c);
        C::sq(x3, x3);
        C::sq(z3, z3);
        C::sub(e, aa, bb);
        C::mul(x2, aa, bb);
        C::mulSmall(z2, e, C::kA24);
        C::mul(z3, z3, x1);
        C::add(z2, z2, aa);
        C::mul(z2, z2, e);
    }
    C::cswap(x2, x3, swap);
    C::cswap(z2, z3, swap);
    C::invert(z2, z2);
    C::mul(x2, x2, z2);
    C::toBytes(out, x2);
    uint32_t acc = 0;
    for (size_t i = 0; i < C::kSize; ++i)
        acc |= out[i];
    return 1 ^ ((acc - 1) >> 31);
}

// The ladder through local storage, so out may overlap k and u; the stack
// the ladder's spills used is burnt. A curve with a ladder of its own (one
// chosen by processor) names it C::ladder.
template <class C>
uint64_t montgomeryInto(uint8_t *out, const uint8_t *k, const uint8_t *u)
{
    uint8_t result[C::kSize];
    uint64_t nonZero;
    if constexpr (requires { C::ladder(result, k, u); })
        nonZero = C::ladder(result, k, u);
    else
        nonZero = montgomeryLadder<C>(result, k, u);
    burnStack<2048>();
    std::memcpy(out, result, C::kSize);
    tuzSecureZeroRaw(result, sizeof result);
    return nonZero;
}

template <class C>
bool montgomeryRaw(const void *scalar, const void *u, void *out)
{
    if (!scalar || !u || !out) {
        tuzRaiseArgument();
        return false;
    }
    montgomeryInto<C>(static_cast<uint8_t *>(out), static_cast<const uint8_t *>(scalar),
                      static_cast<const uint8_t *>(u));
    return true;
}

// [clamp(k)] times the base point into out (which may overlap k): the
// curve's fixed-base method C::baseMultiple where it has one, else the ladder.
template <class C>
void montgomeryBase(uint8_t *out, const uint8_t *k)
{
    if constexpr (requires { C::baseMultiple(out, k); }) {
        C::baseMultiple(out, k);
    } else {
        uint8_t base[C::kSize] = {C::kBase};
        montgomeryInto<C>(out, k, base);
    }
}

template <class C>
bool montgomeryPublic(const void *privateKey, void *publicKey)
{
    if (!privateKey || !publicKey) {
        tuzRaiseArgument();
        return false;
    }
    montgomeryBase<C>(static_cast<uint8_t *>(publicKey), static_cast<const uint8_t *>(privateKey));
    return true;
}

// An all-zero secret (a small-order or zero peer key) leaves out untouched.
template <class C>
bool montgomeryShared(const void *privateKey, const void *peer, void *out)
{
    if (!privateKey || !peer || !out) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t result[C::kSize];
    Wipe wipe(result);
    if (!montgomeryInto<C>(result, static_cast<const uint8_t *>(privateKey), static_cast<const uint8_t *>(peer))) {
        tuzCryptoRaise(C::kSharedOperation, C::kZeroMessage, XCRYPTO_ERROR_KEY_AGREEMENT);
        return false;
    }
    std::memcpy(out, result, C::kSize);
    return true;
}

// Refuses overlapping outputs before drawing; stores the clamped private key
// and writes both outputs only once everything succeeded.
template <class C>
bool montgomeryKeyPair(void *privateKey, void *publicKey)
{
    if (!privateKey || !publicKey || tuzMemRangesOverlap(privateKey, C::kSize, publicKey, C::kSize)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t k[C::kSize], pub[C::kSize];
    Wipe wipeK(k);
    Wipe wipePub(pub);
    if (!tuzSecureRandomFill(k, sizeof k))
        return false;
    C::clamp(k);
    montgomeryBase<C>(pub, k);
    std::memcpy(privateKey, k, C::kSize);
    std::memcpy(publicKey, pub, C::kSize);
    return true;
}

} // namespace tuz::crypto

#endif
