/* Arithmetic modulo p = 2^255 - 19, shared by X25519 and Ed25519: five
 * 51-bit limbs in 64-bit words, products in unsigned __int128, the excess
 * above 2^255 folded back with the factor 19. Results are only weakly
 * reduced (limbs a little above 2^51); toBytes reduces fully. Everything is
 * straight-line code: selections and swaps use masks, never branches. */
#ifndef TUZ_CRYPTO_FIELD25519_INTERNAL_H
#define TUZ_CRYPTO_FIELD25519_INTERNAL_H

#include "crypto/crypto_internal.h"
#include "core/bytes.h"

#include <cstdint>

namespace tuz::crypto::f25519 {

using core::loadLe64;
using core::storeLe64;

using u128 = unsigned __int128;

// Limbs stay below 2^54 between operations, so no product sum overflows.
struct Fe {
    uint64_t v[5];
};

constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

constexpr Fe kZero = {{0, 0, 0, 0, 0}};
constexpr Fe kOne = {{1, 0, 0, 0, 0}};

// Carries every limb into the next and the top one, times 19, into the
// lowest: limbs below 2^51 except the second, below 2^51 + 2^13.
inline void carry(Fe &h)
{
    uint64_t c;
    for (int i = 0; i < 4; ++i) {
        c = h.v[i] >> 51;
        h.v[i] &= kMask51;
        h.v[i + 1] += c;
    }
    c = h.v[4] >> 51;
    h.v[4] &= kMask51;
    h.v[0] += c * 19;
    c = h.v[0] >> 51;
    h.v[0] &= kMask51;
    h.v[1] += c;
}

// Sums feed a product or a carried difference directly, so they stay uncarried.
inline void add(Fe &h, const Fe &f, const Fe &g)
{
    for (int i = 0; i < 5; ++i)
        h.v[i] = f.v[i] + g.v[i];
}

// f + 4p - g, carried: g's limbs must stay below 2^53.
inline void sub(Fe &h, const Fe &f, const Fe &g)
{
    constexpr uint64_t four0 = 4 * (kMask51 - 18), four = 4 * kMask51;
    h.v[0] = f.v[0] + four0 - g.v[0];
    for (int i = 1; i < 5; ++i)
        h.v[i] = f.v[i] + four - g.v[i];
    carry(h);
}

inline void neg(Fe &h, const Fe &f) { sub(h, kZero, f); }

// f + 4p - g without the carry, for a difference that only feeds a product
// or mulSmall: with f and g carried, the limbs stay below 2^54.
inline void subLazy(Fe &h, const Fe &f, const Fe &g)
{
    constexpr uint64_t four0 = 4 * (kMask51 - 18), four = 4 * kMask51;
    h.v[0] = f.v[0] + four0 - g.v[0];
    for (int i = 1; i < 5; ++i)
        h.v[i] = f.v[i] + four - g.v[i];
}

// Carries the five 128-bit column sums into h along two chains side by side
// (0 to 1 to 2 to 3, and 3 to 4 to 0 to 1), four steps deep rather than six;
// the second and fifth limbs end a little above 2^51.
inline void carryWide(Fe &h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4)
{
    r1 += (uint64_t)(r0 >> 51);
    r4 += (uint64_t)(r3 >> 51);
    const uint64_t h0 = (uint64_t)r0 & kMask51, h3 = (uint64_t)r3 & kMask51;
    r2 += (uint64_t)(r1 >> 51);
    const u128 low = h0 + (u128)(uint64_t)(r4 >> 51) * 19;
    const uint64_t h1 = (uint64_t)r1 & kMask51, h4 = (uint64_t)r4 & kMask51;
    const uint64_t mid = h3 + (uint64_t)(r2 >> 51);
    h.v[0] = (uint64_t)low & kMask51;
    h.v[1] = h1 + (uint64_t)(low >> 51);
    h.v[2] = (uint64_t)r2 & kMask51;
    h.v[3] = mid & kMask51;
    h.v[4] = h4 + (mid >> 51);
}

inline void mul(Fe &h, const Fe &f, const Fe &g)
{
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1x = g1 * 19, g2x = g2 * 19, g3x = g3 * 19, g4x = g4 * 19;
    u128 r0 = (u128)f0 * g0 + (u128)f1 * g4x + (u128)f2 * g3x + (u128)f3 * g2x + (u128)f4 * g1x;
    u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4x + (u128)f3 * g3x + (u128)f4 * g2x;
    u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4x + (u128)f4 * g3x;
    u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4x;
    u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
    carryWide(h, r0, r1, r2, r3, r4);
}

inline void sq(Fe &h, const Fe &f)
{
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0d = 2 * f0, f1d = 2 * f1, f3x = 19 * f3, f4x = 19 * f4;
    u128 r0 = (u128)f0 * f0 + (u128)f1d * f4x + (u128)(2 * f2) * f3x;
    u128 r1 = (u128)f0d * f1 + (u128)(2 * f2) * f4x + (u128)f3 * f3x;
    u128 r2 = (u128)f0d * f2 + (u128)f1 * f1 + (u128)(2 * f3) * f4x;
    u128 r3 = (u128)f0d * f3 + (u128)f1d * f2 + (u128)f4 * f4x;
    u128 r4 = (u128)f0d * f4 + (u128)f1d * f3 + (u128)f2 * f2;
    carryWide(h, r0, r1, r2, r3, r4);
}

// f squared n times. This and the exponentiations below are written once
// for every representation of the field: sq and mul are found by argument
// lookup for the element type F.
template <class F>
inline void sqn(F &h, const F &f, int n)
{
    sq(h, f);
    for (int i = 1; i < n; ++i)
        sq(h, h);
}

inline void mulSmall(Fe &h, const Fe &f, uint32_t k)
{
    carryWide(h, (u128)f.v[0] * k, (u128)f.v[1] * k, (u128)f.v[2] * k, (u128)f.v[3] * k, (u128)f.v[4] * k);
}

// Swaps f and g when bit is 1, without a branch (for either limb layout).
template <class F>
inline void cswap(F &f, F &g, uint64_t bit)
{
    const uint64_t mask = 0 - bit;
    for (size_t i = 0; i < sizeof f.v / sizeof f.v[0]; ++i) {
        uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// f = g when bit is 1.
inline void cmov(Fe &f, const Fe &g, uint64_t bit)
{
    const uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i)
        f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// The 255 low bits, little-endian; bit 255 is ignored, a value of p or
// more stands for its residue.
inline void fromBytes(Fe &h, const uint8_t s[32])
{
    h.v[0] = loadLe64(s) & kMask51;
    h.v[1] = (loadLe64(s + 6) >> 3) & kMask51;
    h.v[2] = (loadLe64(s + 12) >> 6) & kMask51;
    h.v[3] = (loadLe64(s + 19) >> 1) & kMask51;
    h.v[4] = (loadLe64(s + 24) >> 12) & kMask51;
}

// The canonical value below p, little-endian.
inline void toBytes(uint8_t s[32], const Fe &f)
{
    Fe h = f;
    carry(h);
    // q = 1 exactly when h >= p: the carry out of h + 19 at bit 255.
    uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i)
        q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask51;
    }
    h.v[4] &= kMask51;
    storeLe64(s, h.v[0] | h.v[1] << 51);
    storeLe64(s + 8, h.v[1] >> 13 | h.v[2] << 38);
    storeLe64(s + 16, h.v[2] >> 26 | h.v[3] << 25);
    storeLe64(s + 24, h.v[3] >> 39 | h.v[4] << 12);
    tuzSecureZeroRaw(&h, sizeof h);
}

// 1 when f is zero modulo p, 0 otherwise, in constant time.
inline uint64_t isZero(const Fe &f)
{
    uint8_t s[32];
    toBytes(s, f);
    uint32_t acc = 0;
    for (uint8_t b : s)
        acc |= b;
    tuzSecureZeroRaw(s, sizeof s);
    return (acc - 1) >> 31;
}

// The low bit of the canonical value (the sign of an x-coordinate).
inline uint64_t isNegative(const Fe &f)
{
    uint8_t s[32];
    toBytes(s, f);
    uint64_t bit = s[0] & 1;
    tuzSecureZeroRaw(s, sizeof s);
    return bit;
}

// z^(2^250 - 1) into t250, with z^11 into z11: the shared head of both
// exponentiations below (a fixed chain, independent of z).
template <class F>
inline void pow2250(F &t250, F &z11, const F &z)
{
    F t0, t1, t2;
    sq(t0, z);             // 2
    sqn(t1, t0, 2);        // 8
    mul(t1, z, t1);        // 9
    mul(z11, t0, t1);      // 11
    sq(t0, z11);           // 22
    mul(t1, t1, t0);       // 2^5 - 1
    sqn(t0, t1, 5);
    mul(t1, t0, t1);       // 2^10 - 1
    sqn(t0, t1, 10);
    mul(t0, t0, t1);       // 2^20 - 1
    sqn(t2, t0, 20);
    mul(t0, t2, t0);       // 2^40 - 1
    sqn(t0, t0, 10);
    mul(t1, t0, t1);       // 2^50 - 1
    sqn(t0, t1, 50);
    mul(t0, t0, t1);       // 2^100 - 1
    sqn(t2, t0, 100);
    mul(t0, t2, t0);       // 2^200 - 1
    sqn(t0, t0, 50);
    mul(t250, t0, t1);     // 2^250 - 1
    tuzSecureZeroRaw(&t0, sizeof t0);
    tuzSecureZeroRaw(&t1, sizeof t1);
    tuzSecureZeroRaw(&t2, sizeof t2);
}

// z^(p - 2) = 1/z (0 for z = 0).
template <class F>
inline void invert(F &out, const F &z)
{
    F t, z11;
    pow2250(t, z11, z);
    sqn(t, t, 5);
    mul(out, t, z11);
    tuzSecureZeroRaw(&t, sizeof t);
    tuzSecureZeroRaw(&z11, sizeof z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the square-root exponent.
template <class F>
inline void pow22523(F &out, const F &z)
{
    F t, z11;
    pow2250(t, z11, z);
    sqn(t, t, 2);
    mul(out, t, z);
    tuzSecureZeroRaw(&t, sizeof t);
    tuzSecureZeroRaw(&z11, sizeof z11);
}

} // namespace tuz::crypto::f25519

#endif
