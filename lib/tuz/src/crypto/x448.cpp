/* X448 key agreement (RFC 7748): arithmetic modulo p = 2^448 - 2^224 - 1 in
 * eight 56-bit limbs with unsigned __int128 products, folding the excess
 * with 2^448 = 2^224 + 1, and the curve traits the Montgomery ladder of
 * montgomery_internal.h runs on. Limbs stay weakly reduced between
 * operations; toBytes subtracts p under a mask for the canonical value. */
#include "crypto/montgomery_internal.h"
#include "core/bytes.h"

namespace tuz::crypto {

using core::loadLe64;
using core::storeLe64;

namespace {

using u128 = unsigned __int128;

// Limbs below 2^57 between operations.
struct Fe448 {
    uint64_t v[8];
};

constexpr uint64_t kMask56 = (uint64_t(1) << 56) - 1;

// One carry pass; the carry out of the top limb goes to limbs 0 and 4.
// Leaves limbs 0 and 4 below 2^56 + 2^8, the others below 2^56.
inline void carry(Fe448 &h)
{
    for (int i = 0; i < 7; ++i) {
        h.v[i + 1] += h.v[i] >> 56;
        h.v[i] &= kMask56;
    }
    uint64_t top = h.v[7] >> 56;
    h.v[7] &= kMask56;
    h.v[0] += top;
    h.v[4] += top;
}

// Carries fifteen 128-bit column sums (folded to eight) into h.
inline void carryWide(Fe448 &h, u128 c[15])
{
#pragma GCC unroll 7
    for (int k = 14; k >= 8; --k) {
        c[k - 8] += c[k];
        c[k - 4] += c[k];
    }
#pragma GCC unroll 7
    for (int i = 0; i < 7; ++i) {
        c[i + 1] += (uint64_t)(c[i] >> 56);
        h.v[i] = (uint64_t)c[i] & kMask56;
    }
    uint64_t top = (uint64_t)(c[7] >> 56);
    h.v[7] = (uint64_t)c[7] & kMask56;
    h.v[0] += top;
    h.v[4] += top;
    carry(h);
}

inline void add(Fe448 &h, const Fe448 &f, const Fe448 &g)
{
    for (int i = 0; i < 8; ++i)
        h.v[i] = f.v[i] + g.v[i];
    carry(h);
}

// f + 2p - g: g's limbs must stay below 2^57 - 4.
inline void sub(Fe448 &h, const Fe448 &f, const Fe448 &g)
{
    for (int i = 0; i < 8; ++i)
        h.v[i] = f.v[i] + (i == 4 ? 2 * kMask56 - 2 : 2 * kMask56) - g.v[i];
    carry(h);
}

inline void mul(Fe448 &h, const Fe448 &f, const Fe448 &g)
{
    u128 c[15] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            c[i + j] += (u128)f.v[i] * g.v[j];
    }
    carryWide(h, c);
}

inline void sq(Fe448 &h, const Fe448 &f)
{
    u128 c[15] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        c[2 * i] += (u128)f.v[i] * f.v[i];
        const uint64_t twice = 2 * f.v[i];
#pragma GCC unroll 8
        for (int j = i + 1; j < 8; ++j)
            c[i + j] += (u128)twice * f.v[j];
    }
    carryWide(h, c);
}

inline void sqn(Fe448 &h, const Fe448 &f, int n)
{
    sq(h, f);
    for (int i = 1; i < n; ++i)
        sq(h, h);
}

inline void mulSmall(Fe448 &h, const Fe448 &f, uint32_t k)
{
    u128 c[15] = {};
    for (int i = 0; i < 8; ++i)
        c[i] = (u128)f.v[i] * k;
    carryWide(h, c);
}

inline void cswap(Fe448 &f, Fe448 &g, uint64_t bit)
{
    const uint64_t mask = 0 - bit;
    for (int i = 0; i < 8; ++i) {
        uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// All 448 bits, little-endian; a value of p or more stands for its residue.
inline void fromBytes(Fe448 &h, const uint8_t s[56])
{
    for (int i = 0; i < 7; ++i)
        h.v[i] = loadLe64(s + 7 * i) & kMask56;
    h.v[7] = loadLe64(s + 48) >> 8;
}

inline void toBytes(uint8_t s[56], const Fe448 &f)
{
    Fe448 h = f;
    carry(h);
    for (int i = 0; i < 7; ++i) { // limbs below 2^56 now, the value below 2^448
        h.v[i + 1] += h.v[i] >> 56;
        h.v[i] &= kMask56;
    }
    // q = 1 exactly when h >= p: the carry out of h + 2^224 + 1 at bit 448;
    // adding q * (2^224 + 1) and dropping bit 448 subtracts q * p.
    uint64_t q = (h.v[0] + 1) >> 56;
    for (int i = 1; i < 8; ++i)
        q = (h.v[i] + q + (i == 4)) >> 56;
    h.v[0] += q;
    h.v[4] += q;
    for (int i = 0; i < 7; ++i) {
        h.v[i + 1] += h.v[i] >> 56;
        h.v[i] &= kMask56;
    }
    h.v[7] &= kMask56;
    uint8_t bytes[64];
    for (int i = 0; i < 8; ++i)
        storeLe64(bytes + 7 * i, h.v[i]);
    std::memcpy(s, bytes, 56);
    tuzSecureZeroRaw(bytes, sizeof bytes);
    tuzSecureZeroRaw(&h, sizeof h);
}

// z^(p - 2) along a fixed chain: p - 2 is 223 ones, a zero, 222 ones, a
// zero and a one.
inline void invert(Fe448 &out, const Fe448 &z)
{
    Fe448 x2, x3, x6, x12, x24, x30, x48, x96, x192, x222, t;
    Wipe w0(x2);
    Wipe w1(x3);
    Wipe w2(x6);
    Wipe w3(x12);
    Wipe w4(x24);
    Wipe w5(x30);
    Wipe w6(x48);
    Wipe w7(x96);
    Wipe w8(x192);
    Wipe w9(x222);
    Wipe w10(t);
    sq(t, z);
    mul(x2, t, z); // z^(2^2 - 1); xN is z^(2^N - 1)
    sq(t, x2);
    mul(x3, t, z);
    sqn(t, x3, 3);
    mul(x6, t, x3);
    sqn(t, x6, 6);
    mul(x12, t, x6);
    sqn(t, x12, 12);
    mul(x24, t, x12);
    sqn(t, x24, 6);
    mul(x30, t, x6);
    sqn(t, x24, 24);
    mul(x48, t, x24);
    sqn(t, x48, 48);
    mul(x96, t, x48);
    sqn(t, x96, 96);
    mul(x192, t, x96);
    sqn(t, x192, 30);
    mul(x222, t, x30);
    sq(t, x222);
    mul(t, t, z);       // x223
    sqn(t, t, 223);     // (2^223 - 1) * 2^223: the zero bit 224 and room for 222 ones
    mul(t, t, x222);
    sqn(t, t, 2);
    mul(out, t, z);
}

struct X448 {
    using Fe = Fe448;
    static constexpr size_t kSize = 56;
    static constexpr int kBits = 448;
    static constexpr uint32_t kA24 = 39081;
    static constexpr uint8_t kBase = 5;
    static constexpr Fe kZero = {{0}}, kOne = {{1}};
    static constexpr cstr kSharedOperation = "x448-shared";
    static constexpr cstr kZeroMessage = "the peer X448 public key produced an all-zero shared secret";

    static void clamp(uint8_t k[56])
    {
        k[0] &= 252;
        k[55] |= 128;
    }
    static void fromBytes(Fe &h, const uint8_t *s) { tuz::crypto::fromBytes(h, s); }
    static void toBytes(uint8_t *s, const Fe &f) { tuz::crypto::toBytes(s, f); }
    static void add(Fe &h, const Fe &f, const Fe &g) { tuz::crypto::add(h, f, g); }
    static void sub(Fe &h, const Fe &f, const Fe &g) { tuz::crypto::sub(h, f, g); }
    static void mul(Fe &h, const Fe &f, const Fe &g) { tuz::crypto::mul(h, f, g); }
    static void sq(Fe &h, const Fe &f) { tuz::crypto::sq(h, f); }
    static void mulSmall(Fe &h, const Fe &f, uint32_t k) { tuz::crypto::mulSmall(h, f, k); }
    static void cswap(Fe &f, Fe &g, uint64_t bit) { tuz::crypto::cswap(f, g, bit); }
    static void invert(Fe &h, const Fe &f) { tuz::crypto::invert(h, f); }
};

} // namespace

} // namespace tuz::crypto

using tuz::crypto::X448;

extern "C" {

bool tuzX448(const void *scalar, const void *u, void *out) { return tuz::crypto::montgomeryRaw<X448>(scalar, u, out); }

bool tuzX448Public(const void *privateKey, void *publicKey)
{
    return tuz::crypto::montgomeryPublic<X448>(privateKey, publicKey);
}

bool tuzX448Shared(const void *privateKey, const void *peerPublicKey, void *shared)
{
    return tuz::crypto::montgomeryShared<X448>(privateKey, peerPublicKey, shared);
}

bool tuzX448KeyPair(void *privateKey, void *publicKey)
{
    return tuz::crypto::montgomeryKeyPair<X448>(privateKey, publicKey);
}

} // extern "C"
