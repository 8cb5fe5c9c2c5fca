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
        C::add(a, x2, z2);
        C::sq(aa, a);
        C::sub(b, x2, z2);
        C::sq(bb, b);
        C::sub(e, aa, bb);
        C::add(c, x3, z3);
        C::sub(d, x3, z3);
        C::mul(d, d, a);  // DA
        C::mul(c, c, b);  // CB
        C::add(x3, d, c);
        C::sq(x3, x3);
        C::sub(z3, d, c);
        C::sq(z3, z3);
        C::mul(z3, z3, x1);
        C::mul(x2, aa, bb);
        C::mulSmall(z2, e, C::kA24);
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
// the ladder's spills used is burnt.
template <class C>
uint64_t montgomeryInto(uint8_t *out, const uint8_t *k, const uint8_t *u)
{
    uint8_t result[C::kSize];
    uint64_t nonZero = montgomeryLadder<C>(result, k, u);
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

template <class C>
bool montgomeryPublic(const void *privateKey, void *publicKey)
{
    uint8_t base[C::kSize] = {C::kBase};
    return montgomeryRaw<C>(privateKey, base, publicKey);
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
    uint8_t k[C::kSize], pub[C::kSize], base[C::kSize] = {C::kBase};
    Wipe wipeK(k);
    Wipe wipePub(pub);
    if (!tuzSecureRandomFill(k, sizeof k))
        return false;
    C::clamp(k);
    montgomeryInto<C>(pub, k, base);
    std::memcpy(privateKey, k, C::kSize);
    std::memcpy(publicKey, pub, C::kSize);
    return true;
}

} // namespace tuz::crypto

#endif
