/* P-256 on its own arithmetic: Montgomery residues modulo
 * p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on four limbs, where -p^-1 = 1 mod
 * 2^64 makes each reduction step's quotient the low limb itself and q p
 * folds into a shift and one multiplication by the top limb of p; the
 * inverse by Fermat's little theorem along a fixed addition chain; and the
 * scalar multiplications of p256.cpp: fixed-base from the committed table of
 * affine multiples of G, variable-base with signed 5-bit windows, and the
 * verifier's variable-time [a]G + [b]Q. */
#ifndef TUZ_CRYPTO_P256_INTERNAL_H
#define TUZ_CRYPTO_P256_INTERNAL_H

#include "crypto/ec_internal.h"

#include <type_traits>

namespace tuz::crypto::ec {

namespace p256 {

inline constexpr Limb kP1 = 0x00000000ffffffffULL, kP3 = 0xffffffff00000001ULL;

// t (five limbs and a carry limb t[5]) becomes (t + t0 p) / 2^64, which
// leaves t[5] zero: t0 p = t0 2^96 - t0 + t0 kP3 2^192, and t0 - t0 clears
// the low limb.
__attribute__((always_inline)) inline void reduceStep(Limb *t)
{
    Limb q = t[0];
    Wide v = (Wide)q * kP3;
    Wide z = (Wide)t[1] + (q << 32);
    t[0] = (Limb)z;
    z = (Wide)t[2] + (q >> 32) + (Limb)(z >> 64);
    t[1] = (Limb)z;
    z = (Wide)t[3] + (Limb)v + (Limb)(z >> 64);
    t[2] = (Limb)z;
    z = (Wide)t[4] + (Limb)(v >> 64) + (Limb)(z >> 64);
    t[3] = (Limb)z;
    t[4] = t[5] + (Limb)(z >> 64);
    t[5] = 0;
}

// Interleaved rows: t < 2p after each, so one masked subtraction ends it.
__attribute__((always_inline)) inline void mulPortable(Limb *d, const Limb *a, const Limb *b)
{
    Limb t[6] = {};
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        Limb c = 0;
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) {
            Wide z = (Wide)a[i] * b[j] + t[j] + c;
            t[j] = (Limb)z;
            c = (Limb)(z >> 64);
        }
        Wide z = (Wide)t[4] + c;
        t[4] = (Limb)z;
        t[5] = (Limb)(z >> 64);
        reduceStep(t);
    }
    bn::finalSubtract<4>(d, t, t[4], kP256Field.m.data());
}

// The full square (the products above the diagonal once, doubled, plus the
// diagonal), then four reduction steps over the eight limbs.
__attribute__((always_inline)) inline void sqrPortable(Limb *d, const Limb *a)
{
    Limb r[8];
    Wide z;
    Limb c;
    // cross products a_i a_j, i < j
    z = (Wide)a[0] * a[1];
    r[1] = (Limb)z;
    c = (Limb)(z >> 64);
    z = (Wide)a[0] * a[2] + c;
    r[2] = (Limb)z;
    c = (Limb)(z >> 64);
    z = (Wide)a[0] * a[3] + c;
    r[3] = (Limb)z;
    r[4] = (Limb)(z >> 64);
    z = (Wide)a[1] * a[2] + r[3];
    r[3] = (Limb)z;
    c = (Limb)(z >> 64);
    z = (Wide)a[1] * a[3] + r[4] + c;
    r[4] = (Limb)z;
    r[5] = (Limb)(z >> 64);
    z = (Wide)a[2] * a[3] + r[5];
    r[5] = (Limb)z;
    r[6] = (Limb)(z >> 64);
    // doubled
    r[7] = r[6] >> 63;
    r[6] = (r[6] << 1) | (r[5] >> 63);
    r[5] = (r[5] << 1) | (r[4] >> 63);
    r[4] = (r[4] << 1) | (r[3] >> 63);
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = r[1] << 1;
    // plus the diagonal
    r[0] = 0;
    c = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        Wide s = (Wide)a[i] * a[i];
        z = (Wide)r[2 * i] + (Limb)s + c;
        r[2 * i] = (Limb)z;
        z = (Wide)r[2 * i + 1] + (Limb)(s >> 64) + (Limb)(z >> 64);
        r[2 * i + 1] = (Limb)z;
        c = (Limb)(z >> 64);
    }
    // Four reduction steps on the low half (at most p after them), then the
    // high half (below p) added.
    Limb t[6] = {r[0], r[1], r[2], r[3], 0, 0};
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i)
        reduceStep(t);
    Limb u[4], carry = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        z = (Wide)t[i] + r[4 + i] + carry;
        u[i] = (Limb)z;
        carry = (Limb)(z >> 64);
    }
    carry += t[4];
    bn::finalSubtract<4>(d, u, carry, kP256Field.m.data());
}

#if defined(__x86_64__)
inline constexpr Limb kP1Word = kP1, kP3Word = kP3;

// One row of d = a b R^-1: L0 ... L4 += a[off / 8] b with MULX, the low
// halves on the ADCX chain and the high halves on the ADOX chain, L5 the
// carry limb above.
#define TUZ_P256_ROW(off, L0, L1, L2, L3, L4, L5)                                                                  \
    "movq " #off "(%[a]), %%rdx\n\t"                                                                               \
    "xorl %k[" L5 "], %k[" L5 "]\n\t"                                                                              \
    "mulxq 0(%[b]), %[lo], %[hi]\n\t"                                                                              \
    "adcxq %[lo], %[" L0 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L1 "]\n\t"                                                                                   \
    "mulxq 8(%[b]), %[lo], %[hi]\n\t"                                                                              \
    "adcxq %[lo], %[" L1 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L2 "]\n\t"                                                                                   \
    "mulxq 16(%[b]), %[lo], %[hi]\n\t"                                                                             \
    "adcxq %[lo], %[" L2 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L3 "]\n\t"                                                                                   \
    "mulxq 24(%[b]), %[lo], %[hi]\n\t"                                                                             \
    "adcxq %[lo], %[" L3 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L4 "]\n\t"                                                                                   \
    "movl $0, %k[lo]\n\t"                                                                                          \
    "adcxq %[lo], %[" L4 "]\n\t"                                                                                   \
    "adcxq %[lo], %[" L5 "]\n\t"                                                                                   \
    "adoxq %[lo], %[" L5 "]\n\t"

// The reduction step of reduceStep on registers: q = L0.
#define TUZ_P256_RED(L0, L1, L2, L3, L4, L5)                                                                       \
    "movq %[" L0 "], %%rdx\n\t"                                                                                    \
    "mulxq %[p3], %[lo], %[hi]\n\t"                                                                                \
    "movq %[" L0 "], %[tmp]\n\t"                                                                                   \
    "shlq $32, %[tmp]\n\t"                                                                                         \
    "shrq $32, %[" L0 "]\n\t"                                                                                      \
    "addq %[tmp], %[" L1 "]\n\t"                                                                                   \
    "adcq %[" L0 "], %[" L2 "]\n\t"                                                                                \
    "adcq %[lo], %[" L3 "]\n\t"                                                                                    \
    "adcq %[hi], %[" L4 "]\n\t"                                                                                    \
    "adcq $0, %[" L5 "]\n\t"

// d = a b R^-1 mod p in one block: four rows, each followed by its
// reduction step, the accumulator rotating through six registers, then
// the final subtraction of p chosen by CMOV.
__attribute__((always_inline)) inline void mulAdx(Limb *d, const Limb *a, const Limb *b)
{
    Limb t0, t1, t2, t3, t4, t5, lo, hi, tmp;
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 0(%[b]), %[t0], %[t1]\n\t"
            "mulxq 8(%[b]), %[lo], %[t2]\n\t"
            "addq %[lo], %[t1]\n\t"
            "mulxq 16(%[b]), %[lo], %[t3]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "mulxq 24(%[b]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "xorl %k[t5], %k[t5]\n\t" TUZ_P256_RED("t0", "t1", "t2", "t3", "t4", "t5")
                TUZ_P256_ROW(8, "t1", "t2", "t3", "t4", "t5", "t0") TUZ_P256_RED("t1", "t2", "t3", "t4", "t5", "t0")
                    TUZ_P256_ROW(16, "t2", "t3", "t4", "t5", "t0", "t1")
                        TUZ_P256_RED("t2", "t3", "t4", "t5", "t0", "t1")
                            TUZ_P256_ROW(24, "t3", "t4", "t5", "t0", "t1", "t2")
                                TUZ_P256_RED("t3", "t4", "t5", "t0", "t1", "t2") //
            "movq %[t4], %[lo]\n\t"
            "movq %[t5], %[hi]\n\t"
            "movq %[t0], %[tmp]\n\t"
            "movq %[t1], %[t3]\n\t"
            "subq $-1, %[lo]\n\t"
            "sbbq %[p1], %[hi]\n\t"
            "sbbq $0, %[tmp]\n\t"
            "sbbq %[p3], %[t3]\n\t"
            "sbbq $0, %[t2]\n\t"
            "cmovcq %[t4], %[lo]\n\t"
            "cmovcq %[t5], %[hi]\n\t"
            "cmovcq %[t0], %[tmp]\n\t"
            "cmovcq %[t1], %[t3]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [lo] "=&r"(lo), [hi] "=&r"(hi), [tmp] "=&r"(tmp)
            : [a] "r"(a), [b] "r"(b), [p1] "m"(kP1Word), [p3] "m"(kP3Word)
            : "rdx", "cc");
    d[0] = lo;
    d[1] = hi;
    d[2] = tmp;
    d[3] = t3;
}
#undef TUZ_P256_ROW
#undef TUZ_P256_RED

// a + b and a - b mod p with the carry or borrow handled by CMOV and a
// mask, for the MULX kernel's point formulas.
__attribute__((always_inline)) inline void addAsm(Limb *d, const Limb *a, const Limb *b)
{
    Limb r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], s0, s1, s2, s3, top;
    __asm__("addq 0(%[b]), %[r0]\n\t"
            "adcq 8(%[b]), %[r1]\n\t"
            "adcq 16(%[b]), %[r2]\n\t"
            "adcq 24(%[b]), %[r3]\n\t"
            "movl $0, %k[top]\n\t"
            "adcq $0, %[top]\n\t"
            "movq %[r0], %[s0]\n\t"
            "movq %[r1], %[s1]\n\t"
            "movq %[r2], %[s2]\n\t"
            "movq %[r3], %[s3]\n\t"
            "subq $-1, %[s0]\n\t"
            "sbbq %[p1], %[s1]\n\t"
            "sbbq $0, %[s2]\n\t"
            "sbbq %[p3], %[s3]\n\t"
            "sbbq $0, %[top]\n\t"
            "cmovcq %[r0], %[s0]\n\t"
            "cmovcq %[r1], %[s1]\n\t"
            "cmovcq %[r2], %[s2]\n\t"
            "cmovcq %[r3], %[s3]\n\t"
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
              [s2] "=&r"(s2), [s3] "=&r"(s3), [top] "=&r"(top)
            : [b] "r"(b), [p1] "m"(kP1Word), [p3] "m"(kP3Word)
            : "cc");
    d[0] = s0;
    d[1] = s1;
    d[2] = s2;
    d[3] = s3;
}

__attribute__((always_inline)) inline void subAsm(Limb *d, const Limb *a, const Limb *b)
{
    Limb r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], m, m1, m3;
    __asm__("subq 0(%[b]), %[r0]\n\t"
            "sbbq 8(%[b]), %[r1]\n\t"
            "sbbq 16(%[b]), %[r2]\n\t"
            "sbbq 24(%[b]), %[r3]\n\t"
            "sbbq %[m], %[m]\n\t"
            "movq %[m], %[m1]\n\t"
            "shrq $32, %[m1]\n\t"
            "movq %[p3], %[m3]\n\t"
            "andq %[m], %[m3]\n\t"
            "addq %[m], %[r0]\n\t"
            "adcq %[m1], %[r1]\n\t"
            "adcq $0, %[r2]\n\t"
            "adcq %[m3], %[r3]\n\t"
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [m1] "=&r"(m1),
              [m3] "=&r"(m3)
            : [b] "r"(b), [p3] "m"(kP3Word)
            : "cc");
    d[0] = r0;
    d[1] = r1;
    d[2] = r2;
    d[3] = r3;
}
#endif

} // namespace p256

// The P-256 field: the generic residues with multiplication, squaring and
// inversion replaced.
struct P256Field : Residues<4, kP256Field> {
    static void mul(Fe &d, const Fe &a, const Fe &b)
    {
#if defined(__x86_64__)
        if (bn::adxAvailable()) {
            p256::mulAdx(d.v, a.v, b.v);
            return;
        }
#endif
        p256::mulPortable(d.v, a.v, b.v);
    }
    static void sqr(Fe &d, const Fe &a)
    {
#if defined(__x86_64__)
        if (bn::adxAvailable()) {
            p256::mulAdx(d.v, a.v, a.v);
            return;
        }
#endif
        p256::sqrPortable(d.v, a.v);
    }
    static void toMont(Fe &d, const Fe &a) { mul(d, a, fe(kP256Field.r2)); }
    static void fromMont(Fe &d, const Fe &a)
    {
        Fe one{};
        one.v[0] = 1;
        mul(d, a, one);
    }
    // a^(p-2) (0 for 0), in constant time.
    static void invert(Fe &d, const Fe &a);
};

namespace p256 {

// [k]G from the table, for any 256-bit big-endian k (taken modulo n); Z = 0
// when k is a multiple of n. Constant time.
void multiplyBase(Curve<P256>::Point &r, const uint8_t *k);
// [k]P for P of order n, the same way.
void multiply(Curve<P256>::Point &r, const uint8_t *k, const Curve<P256>::Point &p);
// [a]G + [b]Q on public values (b < 2^256), in variable time.
void multiplyPublic(Curve<P256>::Point &r, const uint8_t *a, const uint8_t *b, const Curve<P256>::Point &q);

} // namespace p256

// The scalar multiplications of either curve: P-256's own, the generic ones
// for P-384.
template <class C>
void multiplyBase(typename Curve<C>::Point &r, const uint8_t *k)
{
    if constexpr (std::is_same_v<C, P256>) {
        p256::multiplyBase(r, k);
    } else {
        typename Curve<C>::Point g;
        Curve<C>::decode(g, Curve<C>::kGenerator.data());
        Curve<C>::multiply(r, k, g);
    }
}

template <class C>
void multiplyPoint(typename Curve<C>::Point &r, const uint8_t *k, const typename Curve<C>::Point &p)
{
    if constexpr (std::is_same_v<C, P256>)
        p256::multiply(r, k, p);
    else
        Curve<C>::multiply(r, k, p);
}

template <class C>
void multiplyPublic(typename Curve<C>::Point &r, const uint8_t *a, const uint8_t *b,
                    const typename Curve<C>::Point &q)
{
    if constexpr (std::is_same_v<C, P256>)
        p256::multiplyPublic(r, a, b, q);
    else
        Curve<C>::multiplyPublic(r, a, b, q);
}

} // namespace tuz::crypto::ec

#endif
