/* The two secret exponentiations of an RSA CRT private operation on 52-bit
 * limbs with AVX-512 IFMA. A number of K limbs lives in N = K / 8 rounded up
 * ZMM registers, lanes above K zero. Multiplication is almost Montgomery:
 * with R = 2^(52 K) >= 4m, operands below 2m give a product below 2m, so no
 * subtraction is needed between steps, only a carry normalisation back to
 * 52-bit limbs. Both halves run in one loop: each step of one waits on a
 * lane extraction and a scalar multiply, which the other's multiplies fill.
 * Fixed 4-bit windows, every table entry read on every window; the exponent
 * bits steer only masks. */
#include "crypto/bigint_internal.h"

#if defined(__x86_64__)
// GCC's AVX-512 intrinsics start some results from a deliberately
// uninitialised value, which its own warnings then flag inside the header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // clang has no such warning and refuses the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace tuz::crypto::bn {

#if defined(__x86_64__)

namespace {

#define TUZ_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512ifma")))
#define TUZ_IFMA_INLINE __attribute__((target("avx512f,avx512vl,avx512bw,avx512ifma"), always_inline)) inline

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;
constexpr size_t kMaxRegs = 3; // primes of RSA up to 2048 bits (and a little more)
// Four bits, not five: the two tables of 32 entries would take RSA signing
// past its stack bound, for 3 % more multiplications.
constexpr size_t kWindow = 4;
constexpr size_t kMaxPublicRegs = 5; // RSA moduli up to 2048 bits
constexpr size_t kEntries = size_t(1) << kWindow;

// 52-bit limbs for L 64-bit limbs: R = 2^(52 K) must be at least 4 * 2^(64 L).
constexpr size_t limbs52(size_t L) { return (64 * L + 2 + 51) / 52; }
constexpr size_t regsFor(size_t L) { return (limbs52(L) + 7) / 8; }

template <size_t N>
struct alignas(64) Num {
    uint64_t v[8 * N];
};

// A modulus on 52-bit limbs with R^2 mod m and -m^-1 mod 2^52.
template <size_t N>
struct Mod52 {
    Num<N> m, rr;
    uint64_t k0;
};

// One half's state: its modulus, the window table and the running value.
template <size_t N>
struct Half : Mod52<N> {
    Num<N> table[kEntries];
    Num<N> acc, sel;
};

void to52(uint64_t *out, size_t lanes, const Limb *x, size_t L)
{
    for (size_t j = 0; j < lanes; ++j) {
        size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        uint64_t v = w < L ? x[w] >> s : 0;
        if (s > 12 && w + 1 < L)
            v |= x[w + 1] << (64 - s);
        out[j] = v & kMask52;
    }
}

// For normalised limbs of a value below 2^(64 L).
void from52(Limb *x, size_t L, const uint64_t *in, size_t K)
{
    zero(x, L);
    for (size_t j = 0; j < K; ++j) {
        size_t bit = 52 * j, w = bit / 64, s = bit % 64;
        if (w < L)
            x[w] |= in[j] << s;
        if (s > 12 && w + 1 < L)
            x[w + 1] |= in[j] >> (64 - s);
    }
}

template <size_t N>
TUZ_IFMA_INLINE void load(__m512i (&r)[N], const Num<N> &x)
{
    for (size_t i = 0; i < N; ++i)
        r[i] = _mm512_load_si512(x.v + 8 * i);
}

template <size_t N>
TUZ_IFMA_INLINE void store(Num<N> &x, const __m512i (&r)[N])
{
    for (size_t i = 0; i < N; ++i)
        _mm512_store_si512(x.v + 8 * i, r[i]);
}

// One row: acc = (acc + a b + y m) / 2^52 with y chosen to clear the low
// limb. y = (acc_0 + a b_0) k0 mod 2^52 comes from the low lane by one
// multiply-add with kb = b_0 k0 (computed without waiting for a b), so the
// serial chain from row to row is one multiply-add, a broadcast, another
// multiply-add and the lane shift. Lanes stay unnormalised (each row adds
// under 2^54 to a lane, K rows stay far below 2^64).
template <size_t N>
TUZ_IFMA_INLINE void ammRow(__m512i (&acc)[N], const __m512i (&b)[N], const __m512i (&m)[N], uint64_t ai,
                            __m512i k0, __m512i kb)
{
    const __m512i a = _mm512_set1_epi64((long long)ai);
    const __m512i z = _mm512_setzero_si512();
    __m512i y = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(z, a, kb), acc[0], k0);
    y = _mm512_broadcastq_epi64(_mm512_castsi512_si128(y));
    __m512i hi[N];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        acc[i] = _mm512_madd52lo_epu64(acc[i], a, b[i]);
        hi[i] = _mm512_madd52hi_epu64(z, a, b[i]);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        acc[i] = _mm512_madd52lo_epu64(acc[i], y, m[i]);
        hi[i] = _mm512_madd52hi_epu64(hi[i], y, m[i]);
    }
    const __m512i carry = _mm512_maskz_srli_epi64(1, acc[0], 52);
#pragma GCC unroll 8
    for (size_t i = 0; i + 1 < N; ++i)
        acc[i] = _mm512_alignr_epi64(acc[i + 1], acc[i], 1);
    acc[N - 1] = _mm512_alignr_epi64(z, acc[N - 1], 1);
    acc[0] = _mm512_add_epi64(acc[0], carry);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        acc[i] = _mm512_add_epi64(acc[i], hi[i]);
}

// Back to 52-bit limbs: each lane's excess moves up one lane, which leaves
// lanes at most 2^52 + 2^12; the carries that then ripple (a lane above
// 2^52 - 1 generates, one equal to it passes a carry on) are resolved at
// once by an integer addition on the lane masks.
template <size_t N>
TUZ_IFMA_INLINE void normalise(__m512i (&acc)[N])
{
    const __m512i mask = _mm512_set1_epi64((long long)kMask52), z = _mm512_setzero_si512();
    __m512i carry[N];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        carry[i] = _mm512_srli_epi64(acc[i], 52);
        acc[i] = _mm512_and_si512(acc[i], mask);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        acc[i] = _mm512_add_epi64(acc[i], _mm512_alignr_epi64(carry[i], i ? carry[i - 1] : z, 7));
    uint64_t generate = 0, propagate = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        generate |= (uint64_t)_mm512_cmpgt_epu64_mask(acc[i], mask) << (8 * i);
        propagate |= (uint64_t)_mm512_cmpeq_epu64_mask(acc[i], mask) << (8 * i);
    }
    const uint64_t in = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        acc[i] = _mm512_mask_add_epi64(acc[i], (__mmask8)(in >> (8 * i)), acc[i], one);
        acc[i] = _mm512_and_si512(acc[i], mask);
    }
}

// d1 = a1 b1 / R mod m1 and d2 = a2 b2 / R mod m2, each below 2m for
// operands below 2m; d may alias a or b.
template <size_t N>
TUZ_IFMA_TARGET void ammPair(const Mod52<N> &h1, Num<N> &d1, const Num<N> &a1, const Num<N> &b1, const Mod52<N> &h2,
                             Num<N> &d2,
                             const Num<N> &a2, const Num<N> &b2, size_t K)
{
    __m512i acc1[N], acc2[N], B1[N], B2[N], M1[N], M2[N];
    load(B1, b1);
    load(B2, b2);
    load(M1, h1.m);
    load(M2, h2.m);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        acc1[i] = acc2[i] = _mm512_setzero_si512();
    const __m512i k1 = _mm512_set1_epi64((long long)h1.k0), k2 = _mm512_set1_epi64((long long)h2.k0);
    const __m512i kb1 = _mm512_madd52lo_epu64(_mm512_setzero_si512(), _mm512_set1_epi64((long long)b1.v[0]), k1);
    const __m512i kb2 = _mm512_madd52lo_epu64(_mm512_setzero_si512(), _mm512_set1_epi64((long long)b2.v[0]), k2);
    for (size_t i = 0; i < K; ++i) {
        ammRow(acc1, B1, M1, a1.v[i], k1, kb1);
        ammRow(acc2, B2, M2, a2.v[i], k2, kb2);
    }
    normalise(acc1);
    normalise(acc2);
    store(d1, acc1);
    store(d2, acc2);
}

// h.sel = h.table[index], every entry read.
template <size_t N>
TUZ_IFMA_TARGET void selectEntry(Half<N> &h, uint64_t index)
{
    __m512i sel[N];
    const __m512i want = _mm512_set1_epi64((long long)index);
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i)
        sel[i] = _mm512_setzero_si512();
    for (size_t e = 0; e < kEntries; ++e) {
        __mmask8 hit = _mm512_cmpeq_epu64_mask(want, _mm512_set1_epi64((long long)e));
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i)
            sel[i] = _mm512_mask_mov_epi64(sel[i], hit, _mm512_load_si512(h.table[e].v + 8 * i));
    }
    store(h.sel, sel);
}

// The window of w bits at pos of a big-endian exponent; bits past its
// bytes read as zero.
uint64_t windowAt(const uint8_t *e, size_t eLen, size_t pos, size_t w)
{
    uint64_t index = 0;
    for (size_t b = 0; b < w; ++b) {
        size_t bit = pos + b;
        if (bit / 8 < eLen)
            index |= (uint64_t)((e[eLen - 1 - bit / 8] >> (bit % 8)) & 1) << b;
    }
    return index;
}

// The half's modulus, its constant and R^2 = 2^(104 K) mod m, reached from
// 2^(128 L) mod m by doublings (52 K >= 64 L + 2 makes their count small).
template <size_t N>
void setUp(Mod52<N> &h, const Limb *m, const Limb *r2, size_t L, size_t K)
{
    Limb x[kHalfLimbs];
    WipeLimbs wipe(x, L);
    copy(x, r2, L);
    for (size_t i = 128 * L; i < 104 * K; ++i)
        doubleMod(x, m, L);
    to52(h.m.v, 8 * N, m, L);
    to52(h.rr.v, 8 * N, x, L);
    h.k0 = negInverse(m[0]) & kMask52;
}

template <size_t N>
void powPair(Limb *x1, const uint8_t *e1, size_t e1Len, const Limb *m1, const Limb *r21, Limb *x2, const uint8_t *e2,
             size_t e2Len, const Limb *m2, const Limb *r22, size_t L)
{
    const size_t K = limbs52(L);
    struct Work {
        Half<N> h1, h2;
        Num<N> one;
        Limb t[kHalfLimbs];
    } w;
    Wipe wipe(w);
    setUp(w.h1, m1, r21, L, K);
    setUp(w.h2, m2, r22, L, K);
    zero(w.one.v, 8 * N);
    w.one.v[0] = 1;
    // table[0] = R mod m, table[1] = x R mod m, table[i] = x^i R mod m.
    Num<N> &x1m = w.h1.acc, &x2m = w.h2.acc;
    to52(x1m.v, 8 * N, x1, L);
    to52(x2m.v, 8 * N, x2, L);
    ammPair(w.h1, w.h1.table[1], x1m, w.h1.rr, w.h2, w.h2.table[1], x2m, w.h2.rr, K);
    ammPair(w.h1, w.h1.table[0], w.h1.rr, w.one, w.h2, w.h2.table[0], w.h2.rr, w.one, K);
    for (size_t i = 2; i < kEntries; ++i)
        ammPair(w.h1, w.h1.table[i], w.h1.table[i - 1], w.h1.table[1], w.h2, w.h2.table[i], w.h2.table[i - 1],
                w.h2.table[1], K);
    const size_t bits = 8 * (e1Len > e2Len ? e1Len : e2Len);
    w.h1.acc = w.h1.table[0];
    w.h2.acc = w.h2.table[0];
    for (size_t pos = bits; pos > 0;) {
        size_t width = pos == bits && bits % kWindow ? bits % kWindow : kWindow;
        pos -= width;
        for (size_t s = 0; s < width; ++s)
            ammPair(w.h1, w.h1.acc, w.h1.acc, w.h1.acc, w.h2, w.h2.acc, w.h2.acc, w.h2.acc, K);
        selectEntry(w.h1, windowAt(e1, e1Len, pos, width));
        selectEntry(w.h2, windowAt(e2, e2Len, pos, width));
        ammPair(w.h1, w.h1.acc, w.h1.acc, w.h1.sel, w.h2, w.h2.acc, w.h2.acc, w.h2.sel, K);
    }
    // Out of the Montgomery form: acc / R is at most m, and m itself only
    // for a zero result, which one masked subtraction folds back to 0.
    ammPair(w.h1, w.h1.acc, w.h1.acc, w.one, w.h2, w.h2.acc, w.h2.acc, w.one, K);
    from52(x1, L, w.h1.acc.v, K);
    addIf(x1, m1, L, subIf(x1, m1, L, 1));
    from52(x2, L, w.h2.acc.v, K);
    addIf(x2, m2, L, subIf(x2, m2, L, 1));
}

template <size_t N>
void powPublicPairN(Limb *x1, Limb *x2, const uint8_t *e, size_t eLen, const Limb *m, const Limb *r2, size_t L)
{
    const size_t K = limbs52(L);
    struct Work {
        Mod52<N> mod;
        Num<N> one, base1, base2, acc1, acc2;
    } w;
    Wipe wipe(w);
    setUp(w.mod, m, r2, L, K);
    zero(w.one.v, 8 * N);
    w.one.v[0] = 1;
    to52(w.acc1.v, 8 * N, x1, L);
    to52(w.acc2.v, 8 * N, x2, L);
    ammPair(w.mod, w.base1, w.acc1, w.mod.rr, w.mod, w.base2, w.acc2, w.mod.rr, K);
    w.acc1 = w.base1;
    w.acc2 = w.base2;
    auto bit = [&](size_t i) { return (e[eLen - 1 - i / 8] >> (i % 8)) & 1; };
    size_t top = 8 * eLen;
    while (top > 0 && !bit(top - 1))
        --top;
    for (size_t i = top - 1; i-- > 0;) {
        ammPair(w.mod, w.acc1, w.acc1, w.acc1, w.mod, w.acc2, w.acc2, w.acc2, K);
        if (bit(i))
            ammPair(w.mod, w.acc1, w.acc1, w.base1, w.mod, w.acc2, w.acc2, w.base2, K);
    }
    ammPair(w.mod, w.acc1, w.acc1, w.one, w.mod, w.acc2, w.acc2, w.one, K);
    from52(x1, L, w.acc1.v, K);
    addIf(x1, m, L, subIf(x1, m, L, 1));
    from52(x2, L, w.acc2.v, K);
    addIf(x2, m, L, subIf(x2, m, L, 1));
}

} // namespace

bool powPublicPairAvailable(size_t L)
{
    static const bool available = cpuHas(kCpuIfma | kCpuAvx512);
    return available && L >= 2 && regsFor(L) <= kMaxPublicRegs;
}

void powPublicPair(Limb *x1, Limb *x2, const uint8_t *e, size_t eLen, const Limb *m, const Limb *r2, size_t L)
{
    switch (regsFor(L)) {
    case 1:
    case 2:
        powPublicPairN<2>(x1, x2, e, eLen, m, r2, L);
        break;
    case 3:
        powPublicPairN<3>(x1, x2, e, eLen, m, r2, L);
        break;
    case 4:
        powPublicPairN<4>(x1, x2, e, eLen, m, r2, L);
        break;
    default:
        powPublicPairN<5>(x1, x2, e, eLen, m, r2, L);
        break;
    }
}

bool powSecretPairAvailable(size_t L)
{
    static const bool available = cpuHas(kCpuIfma | kCpuAvx512);
    return available && L >= 2 && regsFor(L) <= kMaxRegs;
}

void powSecretPair(Limb *x1, const uint8_t *e1, size_t e1Len, const Limb *m1, const Limb *r21, Limb *x2,
                   const uint8_t *e2, size_t e2Len, const Limb *m2, const Limb *r22, size_t L)
{
    switch (regsFor(L)) {
    case 1:
        powPair<1>(x1, e1, e1Len, m1, r21, x2, e2, e2Len, m2, r22, L);
        break;
    case 2:
        powPair<2>(x1, e1, e1Len, m1, r21, x2, e2, e2Len, m2, r22, L);
        break;
    default:
        powPair<3>(x1, e1, e1Len, m1, r21, x2, e2, e2Len, m2, r22, L);
        break;
    }
}

#else

bool powPublicPairAvailable(size_t) { return false; }

void powPublicPair(Limb *, Limb *, const uint8_t *, size_t, const Limb *, const Limb *, size_t) {}

bool powSecretPairAvailable(size_t) { return false; }

void powSecretPair(Limb *, const uint8_t *, size_t, const Limb *, const Limb *, Limb *, const uint8_t *, size_t,
                   const Limb *, const Limb *, size_t)
{
}

#endif

} // namespace tuz::crypto::bn
