/* Constant-time big integers on 64-bit limbs, least significant first, for
 * RSA and the NIST curves: masks, byte codecs, add and subtract under a
 * control bit, Montgomery multiplication (one final masked subtraction),
 * fixed-window exponentiation with a masked table read, and modular division
 * by a batched binary extended GCD. No loop bound or memory index depends on
 * a value: only limb counts, byte sizes and public exponents steer them. */
#ifndef TUZ_CRYPTO_BIGINT_INTERNAL_H
#define TUZ_CRYPTO_BIGINT_INTERNAL_H

#include "crypto/crypto_internal.h"
#include "platform/cpu.h"

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace tuz::crypto::bn {

using Limb = uint64_t;
__extension__ typedef unsigned __int128 Wide;
__extension__ typedef __int128 SignedWide;

constexpr size_t kMaxLimbs = 128;  // 8192-bit RSA moduli
constexpr size_t kHalfLimbs = 64;  // their CRT primes
constexpr size_t kTableLimbs = 512; // window table of the secret exponentiation

constexpr size_t limbsFor(size_t bytes) { return (bytes + 7) / 8; }

// 1 -> all ones, 0 -> zero.
inline Limb mask(Limb bit) { return 0 - bit; }
// 1 when x is not zero.
inline Limb nonZero(Limb x) { return (x | (0 - x)) >> 63; }
// 1 when a < b.
inline Limb below(Limb a, Limb b) { return (Limb)(((Wide)a - b) >> 64) & 1; }
inline Limb equalWord(Limb a, Limb b) { return nonZero(a ^ b) ^ 1; }

// The one place a verdict computed from secret data steers control flow:
// whether a key, candidate or scalar is usable, never a value. The branch
// lives here alone so the constant-time check can name it.
__attribute__((noinline)) bool revealMask(Limb mask);

// Wipes the first n limbs of a buffer when the scope ends.
class WipeLimbs {
public:
    WipeLimbs(Limb *p, size_t n) : p_(p), n_(n) {}
    ~WipeLimbs() { tuzSecureZeroRaw(p_, n_ * sizeof(Limb)); }
    WipeLimbs(const WipeLimbs &) = delete;
    WipeLimbs &operator=(const WipeLimbs &) = delete;

private:
    Limb *p_;
    size_t n_;
};

inline void zero(Limb *x, size_t L)
{
    for (size_t i = 0; i < L; ++i)
        x[i] = 0;
}

inline void copy(Limb *d, const Limb *s, size_t L)
{
    for (size_t i = 0; i < L; ++i)
        d[i] = s[i];
}

// d = s where mask is all ones; d unchanged where it is zero.
inline void select(Limb *d, const Limb *s, size_t L, Limb m)
{
    for (size_t i = 0; i < L; ++i)
        d[i] ^= (d[i] ^ s[i]) & m;
}

inline void swapMasked(Limb *a, Limb *b, size_t L, Limb m)
{
    for (size_t i = 0; i < L; ++i) {
        Limb t = (a[i] ^ b[i]) & m;
        a[i] ^= t;
        b[i] ^= t;
    }
}

// Big-endian bytes (len <= 8 L) into L limbs.
inline void decode(Limb *x, size_t L, const uint8_t *src, size_t len)
{
    zero(x, L);
    for (size_t i = 0; i < len; ++i) {
        size_t bit = 8 * (len - 1 - i);
        x[bit / 64] |= (Limb)src[i] << (bit % 64);
    }
}

// The low len bytes of x, big-endian; bytes beyond the limbs are zero.
inline void encode(uint8_t *dst, size_t len, const Limb *x, size_t L)
{
    for (size_t i = 0; i < len; ++i) {
        size_t bit = 8 * (len - 1 - i);
        dst[i] = bit / 64 < L ? (uint8_t)(x[bit / 64] >> (bit % 64)) : 0;
    }
}

// a += b when ctl is 1; the carry is returned either way.
inline Limb addIf(Limb *a, const Limb *b, size_t L, Limb ctl)
{
    Limb m = mask(ctl), carry = 0;
    for (size_t i = 0; i < L; ++i) {
        Wide z = (Wide)a[i] + b[i] + carry;
        carry = (Limb)(z >> 64);
        a[i] ^= (a[i] ^ (Limb)z) & m;
    }
    return carry;
}

// a -= b when ctl is 1; the borrow is returned either way.
inline Limb subIf(Limb *a, const Limb *b, size_t L, Limb ctl)
{
    Limb m = mask(ctl), borrow = 0;
    for (size_t i = 0; i < L; ++i) {
        Wide z = (Wide)a[i] - b[i] - borrow;
        borrow = (Limb)(z >> 64) & 1;
        a[i] ^= (a[i] ^ (Limb)z) & m;
    }
    return borrow;
}

// 1 when a < b.
inline Limb less(const Limb *a, const Limb *b, size_t L)
{
    Limb borrow = 0;
    for (size_t i = 0; i < L; ++i)
        borrow = (Limb)(((Wide)a[i] - b[i] - borrow) >> 64) & 1;
    return borrow;
}

inline Limb isZero(const Limb *a, size_t L)
{
    Limb acc = 0;
    for (size_t i = 0; i < L; ++i)
        acc |= a[i];
    return nonZero(acc) ^ 1;
}

inline Limb equal(const Limb *a, const Limb *b, size_t L)
{
    Limb acc = 0;
    for (size_t i = 0; i < L; ++i)
        acc |= a[i] ^ b[i];
    return nonZero(acc) ^ 1;
}

// Bit length of a word (0 for 0), by a masked binary search.
inline Limb wordBits(Limb x)
{
    Limb n = 0;
    for (unsigned s = 32; s; s >>= 1) {
        Limb m = mask(nonZero(x >> s));
        n += s & m;
        x = (x & ~m) | ((x >> s) & m);
    }
    return n + nonZero(x);
}

// Bit length of an L-limb number.
inline Limb bitLength(const Limb *a, size_t L)
{
    Limb n = 0;
    for (size_t i = 0; i < L; ++i) {
        Limb m = mask(nonZero(a[i]));
        n = (n & ~m) | ((64 * i + wordBits(a[i])) & m);
    }
    return n;
}

// -m0^-1 mod 2^64 for odd m0: Newton iteration, each step doubling the
// correct low bits (3 to start, since m0 * m0 = 1 mod 8).
constexpr Limb negInverse(Limb m0)
{
    Limb x = m0;
    for (int i = 0; i < 5; ++i)
        x *= 2 - m0 * x;
    return 0 - x;
}

// Fixed-size Montgomery multiplication and squaring for the curves:
// product scanning (Comba) with the reduction interleaved column by column,
// fully unrolled so a constant modulus folds into the code. The column sum
// is kept as lo + hi 2^64 (two 128-bit accumulators), so adding a product
// never needs a third carry word. d = a b / 2^(64 N) mod m for odd m and
// a, b < m; d may alias a or b.
template <size_t N>
struct Column {
    Limb r0 = 0, r1 = 0, r2 = 0;

    __attribute__((always_inline)) void mac(Limb x, Limb y)
    {
        Wide p = (Wide)x * y;
        Limb lo = (Limb)p, hi = (Limb)(p >> 64);
        __asm__("addq %[lo], %[r0]\n\tadcq %[hi], %[r1]\n\tadcq $0, %[r2]"
                : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2)
                : [lo] "r"(lo), [hi] "r"(hi)
                : "cc");
    }
    __attribute__((always_inline)) void addDoubled(const Column &c)
    {
        Limb a0 = c.r0 << 1, a1 = (c.r1 << 1) | (c.r0 >> 63), a2 = (c.r2 << 1) | (c.r1 >> 63);
        __asm__("addq %[a0], %[r0]\n\tadcq %[a1], %[r1]\n\tadcq %[a2], %[r2]"
                : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2)
                : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2)
                : "cc");
    }
    Limb low() const { return r0; }
    Limb top() const { return r1; }
    // The low limb of the column, the rest carried into the next one.
    __attribute__((always_inline)) Limb next()
    {
        Limb low = r0;
        r0 = r1;
        r1 = r2;
        r2 = 0;
        return low;
    }
};

// Adds the reduction terms q_i m_(k-i) of column k and, for k < N, picks q_k
// that clears the column; then returns the column's limb (0 for k < N).
template <size_t N>
__attribute__((always_inline)) inline Limb reduceColumn(Column<N> &c, Limb *q, size_t k, const Limb *m, Limb m0i)
{
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i)
        if (i < k && k - i < N)
            c.mac(q[i], m[k - i]);
    if (k < N) {
        q[k] = c.low() * m0i;
        c.mac(q[k], m[0]);
    }
    return c.next();
}

// d = t - m when t + top 2^(64 N) >= m, else t.
template <size_t N>
__attribute__((always_inline)) inline void finalSubtract(Limb *d, const Limb *t, Limb top, const Limb *m)
{
    Limb borrow = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < N; ++j) {
        Wide z = (Wide)t[j] - m[j] - borrow;
        d[j] = (Limb)z;
        borrow = (Limb)(z >> 64) & 1;
    }
    Limb keep = mask(borrow & (top ^ 1));
#pragma GCC unroll 16
    for (size_t j = 0; j < N; ++j)
        d[j] ^= (d[j] ^ t[j]) & keep;
}

#if defined(__x86_64__)
// True when MULX and ADCX/ADOX may be used (and TUZ_CRYPTO_CPU is not
// "portable"), asked once; inline, since every field multiplication asks.
inline bool adxAvailable()
{
    static const bool available = cpuHas(kCpuBmi2 | kCpuAdx);
    return available;
}

#define TUZ_BN_MAD(off, a, b)                                                                                      \
    "mulxq " #off "(%[x]), %[lo], %[hi]\n\t"                                                                       \
    "adcxq %[lo], %[" #a "]\n\t"                                                                                  \
    "adoxq %[hi], %[" #b "]\n\t"

// t (N + 2 limbs, the top one zero on entry) += y x for x of N = 4 or 6
// limbs: MULX with two carry chains, ADCX for the low halves and ADOX for
// the high halves. x is named as a memory input too, so its stores are not
// moved past the block.
template <size_t N>
__attribute__((always_inline)) inline void madRow(Limb *t, Limb y, const Limb *x)
{
    Limb lo, hi, z;
    if constexpr (N == 4) {
        __asm__("xorl %k[z], %k[z]\n\t" TUZ_BN_MAD(0, t0, t1) TUZ_BN_MAD(8, t1, t2) TUZ_BN_MAD(16, t2, t3)
                    TUZ_BN_MAD(24, t3, t4) "adcxq %[z], %[t4]\n\t"
                                           "adcxq %[z], %[t5]\n\t"
                                           "adoxq %[z], %[t5]"
                : [t0] "+&r"(t[0]), [t1] "+&r"(t[1]), [t2] "+&r"(t[2]), [t3] "+&r"(t[3]), [t4] "+&r"(t[4]),
                  [t5] "+&r"(t[5]), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z)
                : [x] "r"(x), "d"(y), "m"(*(const Limb(*)[N])x)
                : "cc");
    } else {
        static_assert(N == 6);
        __asm__("xorl %k[z], %k[z]\n\t" TUZ_BN_MAD(0, t0, t1) TUZ_BN_MAD(8, t1, t2) TUZ_BN_MAD(16, t2, t3)
                    TUZ_BN_MAD(24, t3, t4) TUZ_BN_MAD(32, t4, t5) TUZ_BN_MAD(40, t5, t6) "adcxq %[z], %[t6]\n\t"
                                                                                     "adcxq %[z], %[t7]\n\t"
                                                                                     "adoxq %[z], %[t7]"
                : [t0] "+&r"(t[0]), [t1] "+&r"(t[1]), [t2] "+&r"(t[2]), [t3] "+&r"(t[3]), [t4] "+&r"(t[4]),
                  [t5] "+&r"(t[5]), [t6] "+&r"(t[6]), [t7] "+&r"(t[7]), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z)
                : [x] "r"(x), "d"(y), "m"(*(const Limb(*)[N])x)
                : "cc");
    }
}
#undef TUZ_BN_MAD

// CIOS with the rows above: t < 2m after every step.
template <size_t N>
__attribute__((always_inline)) inline void montMulAdx(Limb *d, const Limb *a, const Limb *b, const Limb *m, Limb m0i)
{
    Limb t[N + 2] = {};
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        t[N + 1] = 0;
        madRow<N>(t, a[i], b);
        madRow<N>(t, t[0] * m0i, m);
#pragma GCC unroll 8
        for (size_t j = 0; j <= N; ++j)
            t[j] = t[j + 1];
    }
    finalSubtract<N>(d, t, t[N], m);
}
#endif

// Product scanning over both operands, or, for a square, over each product
// above the diagonal once, doubled, plus the diagonal.
template <size_t N, bool Square>
__attribute__((always_inline)) inline void montFixed(Limb *d, const Limb *a, const Limb *b, const Limb *m, Limb m0i)
{
#if defined(__x86_64__)
    if (adxAvailable()) {
        montMulAdx<N>(d, a, b, m, m0i);
        return;
    }
#endif
    Limb q[N], t[N];
    Column<N> c;
#pragma GCC unroll 16
    for (size_t k = 0; k < 2 * N - 1; ++k) {
        if constexpr (Square) {
            Column<N> cross;
#pragma GCC unroll 16
            for (size_t i = 0; i < N; ++i)
                if (2 * i < k && k - i < N)
                    cross.mac(a[i], a[k - i]);
            c.addDoubled(cross);
            if (k % 2 == 0)
                c.mac(a[k / 2], a[k / 2]);
        } else {
#pragma GCC unroll 16
            for (size_t i = 0; i < N; ++i)
                if (i <= k && k - i < N)
                    c.mac(a[i], b[k - i]);
        }
        Limb low = reduceColumn<N>(c, q, k, m, m0i);
        if (k >= N)
            t[k - N] = low;
    }
    t[N - 1] = c.low();
    finalSubtract<N>(d, t, c.top(), m);
}

template <size_t N>
__attribute__((always_inline)) inline void montMulFixed(Limb *d, const Limb *a, const Limb *b, const Limb *m, Limb m0i)
{
    montFixed<N, false>(d, a, b, m, m0i);
}

template <size_t N>
__attribute__((always_inline)) inline void montSqrFixed(Limb *d, const Limb *a, const Limb *m, Limb m0i)
{
    montFixed<N, true>(d, a, a, m, m0i);
}

// Montgomery multiplication with a run-time limb count up to kMaxLimbs
// (separated operand scanning over a row kernel that uses MULX and ADX
// where present), and its squaring.
void montMul(Limb *d, const Limb *a, const Limb *b, const Limb *m, Limb m0i, size_t L);
void montSqr(Limb *d, const Limb *a, const Limb *m, Limb m0i, size_t L);

// d = t / 2^(64 L) mod m for a 2L-limb t < m * 2^(64 L) (t is destroyed),
// and x = x / 2^(64 L) mod m, out of the Montgomery domain.
void montReduce(Limb *d, Limb *t, const Limb *m, Limb m0i, size_t L);
void fromMont(Limb *x, const Limb *m, Limb m0i, size_t L);

// x = x 2^(64 limbs) mod n for x < n and a public n of L >= 2 limbs with a
// non-zero top limb, by long division (its time depends on the values), and
// r2 = 2^(128 L) mod n with it.
void shiftMod(Limb *x, const Limb *n, size_t L, size_t limbs);
void r2Public(Limb *r2, const Limb *n, size_t L);

// r2 = 2^(128 L) mod m, given 2^low < m: doublings from 2^low up to
// 2^(64 L) and L more, then six Montgomery squarings (each doubles the
// exponent above 2^(64 L)). Constant time for a given low.
void montR2(Limb *r2, const Limb *m, Limb m0i, size_t L, size_t low);

// x = 2x mod m for x < m.
void doubleMod(Limb *x, const Limb *m, size_t L);

// x = x^e mod m in Montgomery form (one = 2^(64 L) mod m), the exponent
// read as every bit of its bytes, fixed windows whose table entry is taken
// by a masked scan of the whole table.
void powSecret(Limb *x, const uint8_t *e, size_t eLen, const Limb *m, Limb m0i, const Limb *one, size_t L);

// True when powSecretPair can run: AVX-512 IFMA present (and
// TUZ_CRYPTO_CPU is not "portable") and primes of L limbs fit its registers.
bool powSecretPairAvailable(size_t L);

// The two CRT exponentiations at once on 52-bit limbs: x1 = x1^e1 mod m1 and
// x2 = x2^e2 mod m2, plain residues below their odd moduli of L limbs, with
// r21 and r22 = 2^(128 L) mod m1 and m2. Both exponents are read as every
// bit of their bytes, in fixed windows with masked table scans. Only when
// powSecretPairAvailable(L).
void powSecretPair(Limb *x1, const uint8_t *e1, size_t e1Len, const Limb *m1, const Limb *r21, Limb *x2,
                   const uint8_t *e2, size_t e2Len, const Limb *m2, const Limb *r22, size_t L);

// True when powPublicPair can run for a modulus of L limbs.
bool powPublicPairAvailable(size_t L);

// x1 = x1^e mod m and x2 = x2^e mod m at once on 52-bit limbs, for plain
// residues below an odd m of L limbs, r2 = 2^(128 L) mod m and a public
// e >= 1 (square and multiply along its bits). Only when
// powPublicPairAvailable(L).
void powPublicPair(Limb *x1, Limb *x2, const uint8_t *e, size_t eLen, const Limb *m, const Limb *r2, size_t L);

// x = x^e mod m in Montgomery form for a public exponent e >= 1: square
// and multiply, following the bits of e, never x.
void powPublic(Limb *x, const uint8_t *e, size_t eLen, const Limb *m, Limb m0i, size_t L);

// d (2L limbs) = a * b, schoolbook.
void mulPlain(Limb *d, const Limb *a, const Limb *b, size_t L);

// x = x / y mod m for odd m and x, y < m; returns 1 when y is invertible
// (x is then the quotient), 0 otherwise (x is then meaningless).
Limb modDiv(Limb *x, const Limb *y, const Limb *m, size_t L);

} // namespace tuz::crypto::bn

#endif
