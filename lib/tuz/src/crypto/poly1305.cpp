/* Poly1305 (RFC 8439 section 2.5). The record keeps r and h in 26-bit
 * limbs; inside one call the accumulator runs in radix 2^44 with 64x64-bit
 * products into 128 bits and lazy carries, converted at the record
 * boundary; long inputs run eight blocks at a time with AVX-512 or four
 * with AVX2 (lanes of 26-bit limbs, Horner's rule with r^8 or r^4). The final reduction computes h - p
 * and selects by mask, so no branch or index depends on the key, the
 * message or the tag. */
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// uninitialised value, which its own warnings then flag inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // clang has no such warning and refuses the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/chacha20_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"
#include "platform/cpu.h"

#include <cstring>

#include <immintrin.h>

namespace tuz::crypto {

using core::loadLe64;
using core::storeLe64;

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;
constexpr uint32_t kMask26 = (1u << 26) - 1;

// Five 26-bit limbs (each below 2^32, carried first) to three 44-bit limbs
// of the same value modulo 2^130 - 5.
void limbs26To44(const uint32_t in[5], uint64_t out[3])
{
    uint64_t l[5] = {in[0], in[1], in[2], in[3], in[4]};
    for (int i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= kMask26;
    }
    l[0] += (l[4] >> 26) * 5;
    l[4] &= kMask26;
    uint64_t t = l[0] + (l[1] << 26);
    out[0] = t & kMask44;
    t = (t >> 44) + (l[2] << 8) + (l[3] << 34);
    out[1] = t & kMask44;
    out[2] = (t >> 44) + (l[4] << 16);
}

// Three 44-bit limbs (h1 possibly one carry over) to five 26-bit limbs.
void limbs44To26(const uint64_t in[3], uint32_t out[5])
{
    uint64_t h0 = in[0], h1 = in[1] + (h0 >> 44), h2 = in[2];
    h0 &= kMask44;
    h2 += h1 >> 44;
    h1 &= kMask44;
    out[0] = (uint32_t)(h0 & kMask26);
    out[1] = (uint32_t)(((h0 >> 26) | (h1 << 18)) & kMask26);
    out[2] = (uint32_t)((h1 >> 8) & kMask26);
    out[3] = (uint32_t)(((h1 >> 34) | (h2 << 10)) & kMask26);
    out[4] = (uint32_t)(h2 >> 16);
}

void coreFromRecord(const xpoly1305 &s, Poly1305Core &c)
{
    uint32_t r[5];
    for (int i = 0; i < 5; ++i)
        r[i] = s.R[i] & kMask26;
    limbs26To44(r, c.r);
    limbs26To44(s.H, c.h);
    c.s1 = c.r[1] * 20;
    c.s2 = c.r[2] * 20;
    c.pad[0] = s.Pad[0] | (uint64_t)s.Pad[1] << 32;
    c.pad[1] = s.Pad[2] | (uint64_t)s.Pad[3] << 32;
    tuzSecureZeroRaw(r, sizeof r);
}

bool recordValid(const xpoly1305 *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    if (s->Guard != TUZ_POLY1305_GUARD || s->BufferSize > 15) {
        tuzRaiseState();
        return false;
    }
    return true;
}

} // namespace

void poly1305Start(Poly1305Core &c, const uint8_t key[32])
{
    // Clamping of r (RFC 8439 section 2.5.1).
    uint64_t t0 = loadLe64(key) & 0x0FFFFFFC0FFFFFFF;
    uint64_t t1 = loadLe64(key + 8) & 0x0FFFFFFC0FFFFFFC;
    c.r[0] = t0 & kMask44;
    c.r[1] = ((t0 >> 44) | (t1 << 20)) & kMask44;
    c.r[2] = t1 >> 24;
    c.s1 = c.r[1] * 20;
    c.s2 = c.r[2] * 20;
    c.h[0] = c.h[1] = c.h[2] = 0;
    c.pad[0] = loadLe64(key + 16);
    c.pad[1] = loadLe64(key + 24);
}

namespace {

// h = h * r mod 2^130 - 5 in radix 2^44, folding 2^132 = 4 * 2^130 = 20
// (mod p) into s1 = 20 r1 and s2 = 20 r2; carries stay lazy.
inline void multiply(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t r0, uint64_t r1, uint64_t r2, uint64_t s1,
                     uint64_t s2)
{
    u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
    u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
    u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;
    uint64_t carry = (uint64_t)(d0 >> 44);
    h0 = (uint64_t)d0 & kMask44;
    d1 += carry;
    carry = (uint64_t)(d1 >> 44);
    h1 = (uint64_t)d1 & kMask44;
    d2 += carry;
    carry = (uint64_t)(d2 >> 42);
    h2 = (uint64_t)d2 & kMask42;
    h0 += carry * 5;
    h1 += h0 >> 44;
    h0 &= kMask44;
}

void blocksScalar(Poly1305Core &c, const uint8_t *p, size_t count, uint64_t hibit)
{
    const uint64_t r0 = c.r[0], r1 = c.r[1], r2 = c.r[2], s1 = c.s1, s2 = c.s2;
    uint64_t h0 = c.h[0], h1 = c.h[1], h2 = c.h[2];
    const uint64_t top = hibit << 40;
    for (; count; --count, p += 16) {
        uint64_t t0 = loadLe64(p), t1 = loadLe64(p + 8);
        h0 += t0 & kMask44;
        h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
        h2 += ((t1 >> 24) & kMask42) | top;
        multiply(h0, h1, h2, r0, r1, r2, s1, s2);
    }
    c.h[0] = h0, c.h[1] = h1, c.h[2] = h2;
}

#define TUZ_AVX2 __attribute__((target("avx2")))
#define TUZ_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Four lanes of 26-bit limbs, one 64-bit lane per accumulator.
struct Lanes {
    __m256i v[5];
};

TUZ_AVX2_INLINE __m256i mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
TUZ_AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// d = h * r per lane (s = 5 r for the limbs that wrap past 2^130), carried lazily.
TUZ_AVX2_INLINE void multiplyLanes(Lanes &h, const Lanes &r, const Lanes &s)
{
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    const __m256i *x = h.v;
    __m256i d0 = add(add(add(mul(x[0], r.v[0]), mul(x[1], s.v[4])), add(mul(x[2], s.v[3]), mul(x[3], s.v[2]))),
                     mul(x[4], s.v[1]));
    __m256i d1 = add(add(add(mul(x[0], r.v[1]), mul(x[1], r.v[0])), add(mul(x[2], s.v[4]), mul(x[3], s.v[3]))),
                     mul(x[4], s.v[2]));
    __m256i d2 = add(add(add(mul(x[0], r.v[2]), mul(x[1], r.v[1])), add(mul(x[2], r.v[0]), mul(x[3], s.v[4]))),
                     mul(x[4], s.v[3]));
    __m256i d3 = add(add(add(mul(x[0], r.v[3]), mul(x[1], r.v[2])), add(mul(x[2], r.v[1]), mul(x[3], r.v[0]))),
                     mul(x[4], s.v[4]));
    __m256i d4 = add(add(add(mul(x[0], r.v[4]), mul(x[1], r.v[3])), add(mul(x[2], r.v[2]), mul(x[3], r.v[1]))),
                     mul(x[4], r.v[0]));
    d1 = add(d1, _mm256_srli_epi64(d0, 26));
    d2 = add(d2, _mm256_srli_epi64(d1, 26));
    d3 = add(d3, _mm256_srli_epi64(d2, 26));
    d4 = add(d4, _mm256_srli_epi64(d3, 26));
    __m256i carry = _mm256_srli_epi64(d4, 26);
    d0 = add(_mm256_and_si256(d0, mask), add(carry, _mm256_slli_epi64(carry, 2)));
    h.v[0] = _mm256_and_si256(d0, mask);
    h.v[1] = add(_mm256_and_si256(d1, mask), _mm256_srli_epi64(d0, 26));
    h.v[2] = _mm256_and_si256(d2, mask);
    h.v[3] = _mm256_and_si256(d3, mask);
    h.v[4] = _mm256_and_si256(d4, mask);
}

// Adds four blocks, one per lane. The lanes hold blocks 0, 2, 1, 3 of each
// group (what the 64-bit unpacks give), and the final powers follow that order.
TUZ_AVX2_INLINE void addBlocks(Lanes &h, const uint8_t *p)
{
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    __m256i lo = _mm256_unpacklo_epi64(x, y), hi = _mm256_unpackhi_epi64(x, y);
    __m256i m[5] = {
        _mm256_and_si256(lo, mask),
        _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask),
        _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask),
        _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask),
        _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)),
    };
    for (int i = 0; i < 5; ++i)
        h.v[i] = _mm256_add_epi64(h.v[i], m[i]);
}

// Lane k holds times * r^(lk + 1).
TUZ_AVX2_INLINE void setPowers(Lanes &out, const uint32_t pow[4][5], int l0, int l1, int l2, int l3, uint32_t times)
{
    for (int i = 0; i < 5; ++i)
        out.v[i] = _mm256_setr_epi64x(pow[l0][i] * times, pow[l1][i] * times, pow[l2][i] * times, pow[l3][i] * times);
}

// Whole groups of four blocks (count a multiple of 4, at least 4): the lanes
// run Horner's rule with r^4, and the last group multiplies lane by lane
// with r^4, r^2, r^3, r (blocks 0, 2, 1, 3) before the lanes are summed.
TUZ_AVX2 void blocksAvx2(Poly1305Core &c, const uint8_t *p, size_t count)
{
    // Powers of r in 26-bit limbs: pow[k] = r^(k+1).
    uint32_t pow[4][5];
    uint64_t a0 = c.r[0], a1 = c.r[1], a2 = c.r[2];
    for (int k = 0; k < 4; ++k) {
        if (k)
            multiply(a0, a1, a2, c.r[0], c.r[1], c.r[2], c.s1, c.s2);
        const uint64_t limbs[3] = {a0, a1, a2};
        limbs44To26(limbs, pow[k]);
    }
    Lanes r4, s4, rLast, sLast;
    setPowers(r4, pow, 3, 3, 3, 3, 1);
    setPowers(s4, pow, 3, 3, 3, 3, 5);
    setPowers(rLast, pow, 3, 1, 2, 0, 1);
    setPowers(sLast, pow, 3, 1, 2, 0, 5);

    uint32_t h26[5];
    limbs44To26(c.h, h26);
    Lanes h;
    for (int i = 0; i < 5; ++i)
        h.v[i] = _mm256_setr_epi64x(h26[i], 0, 0, 0);
    for (; count > 4; count -= 4, p += 64) {
        addBlocks(h, p);
        multiplyLanes(h, r4, s4);
    }
    addBlocks(h, p);
    multiplyLanes(h, rLast, sLast);

    // Sum the lanes; each limb stays below 2^29.
    uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        __m128i v = _mm_add_epi64(_mm256_castsi256_si128(h.v[i]), _mm256_extracti128_si256(h.v[i], 1));
        sum[i] = (uint64_t)_mm_cvtsi128_si64(v) + (uint64_t)_mm_extract_epi64(v, 1);
    }
    for (int i = 0; i < 4; ++i) {
        sum[i + 1] += sum[i] >> 26;
        sum[i] &= kMask26;
    }
    sum[0] += (sum[4] >> 26) * 5;
    sum[4] &= kMask26;
    const uint32_t limbs[5] = {(uint32_t)sum[0], (uint32_t)sum[1], (uint32_t)sum[2], (uint32_t)sum[3],
                               (uint32_t)sum[4]};
    limbs26To44(limbs, c.h);
    for (__m256i &v : h.v)
        v = _mm256_setzero_si256();
    tuzSecureZeroRaw(pow, sizeof pow);
    tuzSecureZeroRaw(h26, sizeof h26);
    tuzSecureZeroRaw(sum, sizeof sum);
    _mm256_zeroupper();
}

#define TUZ_AVX512 __attribute__((target("avx512f")))
#define TUZ_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// Eight lanes of 26-bit limbs.
struct Lanes8 {
    __m512i v[5];
};

TUZ_AVX512_INLINE __m512i mul8(__m512i a, __m512i b) { return _mm512_mul_epu32(a, b); }
TUZ_AVX512_INLINE __m512i add8(__m512i a, __m512i b) { return _mm512_add_epi64(a, b); }

// multiplyLanes on eight lanes.
TUZ_AVX512_INLINE void multiplyLanes8(Lanes8 &h, const Lanes8 &r, const Lanes8 &s)
{
    const __m512i mask = _mm512_set1_epi64(kMask26);
    const __m512i *x = h.v;
    __m512i d0 = add8(add8(add8(mul8(x[0], r.v[0]), mul8(x[1], s.v[4])), add8(mul8(x[2], s.v[3]), mul8(x[3], s.v[2]))),
                      mul8(x[4], s.v[1]));
    __m512i d1 = add8(add8(add8(mul8(x[0], r.v[1]), mul8(x[1], r.v[0])), add8(mul8(x[2], s.v[4]), mul8(x[3], s.v[3]))),
                      mul8(x[4], s.v[2]));
    __m512i d2 = add8(add8(add8(mul8(x[0], r.v[2]), mul8(x[1], r.v[1])), add8(mul8(x[2], r.v[0]), mul8(x[3], s.v[4]))),
                      mul8(x[4], s.v[3]));
    __m512i d3 = add8(add8(add8(mul8(x[0], r.v[3]), mul8(x[1], r.v[2])), add8(mul8(x[2], r.v[1]), mul8(x[3], r.v[0]))),
                      mul8(x[4], s.v[4]));
    __m512i d4 = add8(add8(add8(mul8(x[0], r.v[4]), mul8(x[1], r.v[3])), add8(mul8(x[2], r.v[2]), mul8(x[3], r.v[1]))),
                      mul8(x[4], r.v[0]));
    d1 = add8(d1, _mm512_srli_epi64(d0, 26));
    d2 = add8(d2, _mm512_srli_epi64(d1, 26));
    d3 = add8(d3, _mm512_srli_epi64(d2, 26));
    d4 = add8(d4, _mm512_srli_epi64(d3, 26));
    __m512i carry = _mm512_srli_epi64(d4, 26);
    d0 = add8(_mm512_and_si512(d0, mask), add8(carry, _mm512_slli_epi64(carry, 2)));
    h.v[0] = _mm512_and_si512(d0, mask);
    h.v[1] = add8(_mm512_and_si512(d1, mask), _mm512_srli_epi64(d0, 26));
    h.v[2] = _mm512_and_si512(d2, mask);
    h.v[3] = _mm512_and_si512(d3, mask);
    h.v[4] = _mm512_and_si512(d4, mask);
}

// Adds eight blocks, one per lane, in the order the 64-bit unpacks give:
// blocks 0, 4, 1, 5, 2, 6, 3, 7.
TUZ_AVX512_INLINE void addBlocks8(Lanes8 &h, const uint8_t *p)
{
    const __m512i mask = _mm512_set1_epi64(kMask26);
    __m512i x = _mm512_loadu_si512(p);
    __m512i y = _mm512_loadu_si512(p + 64);
    __m512i lo = _mm512_unpacklo_epi64(x, y), hi = _mm512_unpackhi_epi64(x, y);
    __m512i m[5] = {
        _mm512_and_si512(lo, mask),
        _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask),
        _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask),
        _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask),
        _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24)),
    };
    for (int i = 0; i < 5; ++i)
        h.v[i] = _mm512_add_epi64(h.v[i], m[i]);
}

// Lane k holds times * r^(order[k] + 1).
TUZ_AVX512_INLINE void setPowers8(Lanes8 &out, const uint32_t pow[8][5], const int order[8], uint32_t times)
{
    for (int i = 0; i < 5; ++i)
        out.v[i] = _mm512_setr_epi64(pow[order[0]][i] * times, pow[order[1]][i] * times, pow[order[2]][i] * times,
                                     pow[order[3]][i] * times, pow[order[4]][i] * times, pow[order[5]][i] * times,
                                     pow[order[6]][i] * times, pow[order[7]][i] * times);
}

// blocksAvx2 on eight lanes: count a multiple of 8, at least 8; the last
// group multiplies block i by r^(8 - i).
TUZ_AVX512 void blocksAvx512(Poly1305Core &c, const uint8_t *p, size_t count)
{
    uint32_t pow[8][5];
    uint64_t a0 = c.r[0], a1 = c.r[1], a2 = c.r[2];
    for (int k = 0; k < 8; ++k) {
        if (k)
            multiply(a0, a1, a2, c.r[0], c.r[1], c.r[2], c.s1, c.s2);
        const uint64_t limbs[3] = {a0, a1, a2};
        limbs44To26(limbs, pow[k]);
    }
    static constexpr int kEighth[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    static constexpr int kLast[8] = {7, 3, 6, 2, 5, 1, 4, 0};
    Lanes8 r8, s8, rLast, sLast;
    setPowers8(r8, pow, kEighth, 1);
    setPowers8(s8, pow, kEighth, 5);
    setPowers8(rLast, pow, kLast, 1);
    setPowers8(sLast, pow, kLast, 5);

    uint32_t h26[5];
    limbs44To26(c.h, h26);
    Lanes8 h;
    for (int i = 0; i < 5; ++i)
        h.v[i] = _mm512_setr_epi64(h26[i], 0, 0, 0, 0, 0, 0, 0);
    for (; count > 8; count -= 8, p += 128) {
        addBlocks8(h, p);
        multiplyLanes8(h, r8, s8);
    }
    addBlocks8(h, p);
    multiplyLanes8(h, rLast, sLast);

    // Sum the lanes; each limb stays below 2^30.
    uint64_t sum[5];
    for (int i = 0; i < 5; ++i)
        sum[i] = (uint64_t)_mm512_reduce_add_epi64(h.v[i]);
    for (int i = 0; i < 4; ++i) {
        sum[i + 1] += sum[i] >> 26;
        sum[i] &= kMask26;
    }
    sum[0] += (sum[4] >> 26) * 5;
    sum[4] &= kMask26;
    const uint32_t limbs[5] = {(uint32_t)sum[0], (uint32_t)sum[1], (uint32_t)sum[2], (uint32_t)sum[3],
                               (uint32_t)sum[4]};
    limbs26To44(limbs, c.h);
    for (__m512i &v : h.v)
        v = _mm512_setzero_si512();
    Lanes8 *keys[4] = {&r8, &s8, &rLast, &sLast};
    for (Lanes8 *l : keys)
        for (__m512i &v : l->v)
            v = _mm512_setzero_si512();
    tuzSecureZeroRaw(pow, sizeof pow);
    tuzSecureZeroRaw(h26, sizeof h26);
    tuzSecureZeroRaw(sum, sizeof sum);
    _mm256_zeroupper();
}

} // namespace

void poly1305Blocks(Poly1305Core &c, const uint8_t *p, size_t count, uint64_t hibit)
{
    // Below a few groups the powers of r cost more than the lanes save.
    if (hibit && count >= 32 && cpuHas(kCpuAvx512)) {
        size_t whole = count & ~size_t(7);
        blocksAvx512(c, p, whole);
        burnStack<2048>();
        p += 16 * whole;
        count -= whole;
    }
    if (hibit && count >= 16 && cpuHas(kCpuAvx2)) {
        size_t whole = count & ~size_t(3);
        blocksAvx2(c, p, whole);
        burnStack<1536>();
        p += 16 * whole;
        count -= whole;
    }
    blocksScalar(c, p, count, hibit);
}

void poly1305Finish(Poly1305Core &c, uint8_t tag[16])
{
    uint64_t h0 = c.h[0], h1 = c.h[1], h2 = c.h[2];
    // Full carry, twice around the top limb, leaves h below 2^130 + 5.
    for (int pass = 0; pass < 2; ++pass) {
        h1 += h0 >> 44;
        h0 &= kMask44;
        h2 += h1 >> 44;
        h1 &= kMask44;
        h0 += (h2 >> 42) * 5;
        h2 &= kMask42;
    }
    h1 += h0 >> 44;
    h0 &= kMask44;
    // g = h + 5 - 2^130; keep g when it did not go negative, h otherwise.
    uint64_t g0 = h0 + 5;
    uint64_t g1 = h1 + (g0 >> 44);
    g0 &= kMask44;
    uint64_t g2 = h2 + (g1 >> 44) - (uint64_t(1) << 42);
    g1 &= kMask44;
    uint64_t keepG = (g2 >> 63) - 1;
    h0 = (h0 & ~keepG) | (g0 & keepG);
    h1 = (h1 & ~keepG) | (g1 & keepG);
    h2 = (h2 & ~keepG) | (g2 & keepG);
    // h + s mod 2^128.
    uint64_t lo = h0 | (h1 << 44);
    uint64_t hi = (h1 >> 20) | (h2 << 24);
    u128 sum = (u128)lo + c.pad[0];
    storeLe64(tag, (uint64_t)sum);
    storeLe64(tag + 8, hi + c.pad[1] + (uint64_t)(sum >> 64));
    tuzSecureZeroRaw(&c, sizeof c);
}

} // namespace tuz::crypto

using tuz::crypto::Poly1305Core;
using tuz::crypto::Wipe;

extern "C" {

bool tuzPoly1305Init(xpoly1305 *state, const void *key)
{
    if (!state || !key) {
        tuzRaiseArgument();
        return false;
    }
    const auto *k = static_cast<const uint8_t *>(key);
    Poly1305Core c;
    xpoly1305 local = {};
    Wipe wipeCore(c);
    Wipe wipeLocal(local);
    tuz::crypto::poly1305Start(c, k);
    tuz::crypto::limbs44To26(c.r, local.R);
    for (int i = 0; i < 4; ++i)
        local.Pad[i] = tuz::core::loadLe32(k + 16 + 4 * i);
    local.Guard = TUZ_POLY1305_GUARD;
    *state = local;
    return true;
}

bool tuzPoly1305Update(xpoly1305 *state, const void *data, size_t size)
{
    if (!tuz::crypto::recordValid(state))
        return false;
    if (!tuzMemRangeValid(data, size) || tuzMemRangesOverlap(data, size, state, sizeof *state)) {
        tuzRaiseArgument();
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    size_t fill = state->BufferSize;
    if (fill + size < 16) {
        if (size)
            std::memcpy(state->Buffer + fill, p, size);
        state->BufferSize = (uint32_t)(fill + size);
        return true;
    }
    Poly1305Core c;
    Wipe wipe(c);
    tuz::crypto::coreFromRecord(*state, c);
    if (fill) {
        std::memcpy(state->Buffer + fill, p, 16 - fill);
        p += 16 - fill;
        size -= 16 - fill;
        tuz::crypto::poly1305Blocks(c, state->Buffer, 1);
    }
    tuz::crypto::poly1305Blocks(c, p, size / 16);
    p += size & ~size_t(15);
    size &= 15;
    std::memcpy(state->Buffer, p, size);
    tuzSecureZeroRaw(state->Buffer + size, 16 - size);
    state->BufferSize = (uint32_t)size;
    tuz::crypto::limbs44To26(c.h, state->H);
    return true;
}

bool tuzPoly1305Final(const xpoly1305 *state, uint8_t *tag)
{
    if (!tuz::crypto::recordValid(state))
        return false;
    if (!tag || tuzMemRangesOverlap(tag, TUZ_POLY1305_TAG_SIZE, state, sizeof *state)) {
        tuzRaiseArgument();
        return false;
    }
    Poly1305Core c;
    uint8_t last[16] = {};
    Wipe wipeCore(c);
    Wipe wipeLast(last);
    tuz::crypto::coreFromRecord(*state, c);
    if (size_t fill = state->BufferSize) {
        std::memcpy(last, state->Buffer, fill);
        last[fill] = 1;
        tuz::crypto::poly1305Blocks(c, last, 1, 0);
    }
    tuz::crypto::poly1305Finish(c, tag);
    return true;
}

bool tuzPoly1305(const void *key, const void *data, size_t size, uint8_t *tag)
{
    xpoly1305 s;
    Wipe wipe(s);
    return tuzPoly1305Init(&s, key) && tuzPoly1305Update(&s, data, size) && tuzPoly1305Final(&s, tag);
}

} // extern "C"
