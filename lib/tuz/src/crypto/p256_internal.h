/* P-256 on its own arithmetic: Montgomery residues modulo
 * p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on four limbs. The MULX kernel
 * keeps the whole multiplication in registers, and since -p^-1 = 1 mod 2^64
 * each reduction step's quotient is the low limb itself and q p folds into
 * a shift and one multiplication by the top limb of p; elsewhere the
 * generic product-scanning kernel runs with the constant modulus folded in
 * (a special-form C version of the reduction measured slower). The inverse
 * by Fermat's little theorem along a fixed addition chain; and the scalar
 * multiplications of p256.cpp: fixed-base from the committed table of
 * affine multiples of G, variable-base with signed 5-bit windows, and the
 * verifier's variable-time [a]G + [b]Q. */
#ifndef TUZ_CRYPTO_P256_INTERNAL_H
#define TUZ_CRYPTO_P256_INTERNAL_H

#include "crypto/ec_internal.h"

#include <type_traits>

namespace tuz::crypto::ec {

namespace p256 {

#if defined(__x86_64__)
// The blocks read their operands through addresses: optimised builds name
// the operands as memory inputs, so no store to them moves past a block;
// unoptimised ones have no registers to spare for that and clobber memory.
#if defined(__OPTIMIZE__)
#define TUZ_P256_READS(p) , "m"(*(const Limb(*)[4])(p))
#define TUZ_P256_CLOBBERS "cc"
#else
#define TUZ_P256_READS(p)
#define TUZ_P256_CLOBBERS "cc", "memory"
#endif

inline constexpr Limb kP1Word = 0x00000000ffffffffULL, kP3Word = 0xffffffff00000001ULL;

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

// One reduction step, q = L0: the value becomes (value + q p) / 2^64 in
// L1 ... L5, where q p = q 2^96 - q + q kP3 2^192 (the low 192 bits of p
// are 2^96 - 1) and the -q cancels L0.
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
            : [a] "r"(a), [b] "r"(b), [p1] "m"(kP1Word), [p3] "m"(kP3Word) TUZ_P256_READS(a) TUZ_P256_READS(b)
            : "rdx", TUZ_P256_CLOBBERS);
    d[0] = lo;
    d[1] = hi;
    d[2] = tmp;
    d[3] = t3;
}
#undef TUZ_P256_ROW
#undef TUZ_P256_RED

// One reduction step of a four-limb value, q = L0: (value + q p) / 2^64
// lands in L1, L2, L3, L0 and never needs a fifth limb, since the top
// limb of q p is at most 2^64 - 2^32.
#define TUZ_P256_RED4(L0, L1, L2, L3)                                                                              \
    "movq %[" L0 "], %%rdx\n\t"                                                                                    \
    "mulxq %[p3], %[lo], %[hi]\n\t"                                                                                \
    "shlq $32, %%rdx\n\t"                                                                                          \
    "shrq $32, %[" L0 "]\n\t"                                                                                      \
    "addq %%rdx, %[" L1 "]\n\t"                                                                                    \
    "adcq %[" L0 "], %[" L2 "]\n\t"                                                                                \
    "adcq %[lo], %[" L3 "]\n\t"                                                                                    \
    "adcq $0, %[hi]\n\t"                                                                                           \
    "movq %[hi], %[" L0 "]\n\t"

// d = a^2 R^-1 mod p: the six cross products once, doubled, plus the four
// squares (ten MULX where the general product takes sixteen); the low half
// is reduced on its own and the high half added after, which equals the
// reduction of the whole square and stays below 2p.
__attribute__((always_inline)) inline void sqrAdx(Limb *d, const Limb *a)
{
    Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %[lo], %[t3]\n\t"
            "addq %[lo], %[t2]\n\t"
            "mulxq 24(%[a]), %[lo], %[t4]\n\t"
            "adcq %[lo], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "mulxq 24(%[a]), %[t6], %[t5]\n\t"
            "addq %[lo], %[t3]\n\t"
            "adcq %[hi], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "addq %[t6], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[t6]\n\t"
            "addq %[lo], %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "xorl %k[t7], %k[t7]\n\t"
            "addq %[t1], %[t1]\n\t"
            "adcq %[t2], %[t2]\n\t"
            "adcq %[t3], %[t3]\n\t"
            "adcq %[t4], %[t4]\n\t"
            "adcq %[t5], %[t5]\n\t"
            "adcq %[t6], %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[hi]\n\t"
            "addq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t2]\n\t"
            "adcq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t4]\n\t"
            "adcq %[hi], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcq %[lo], %[t6]\n\t"
            "adcq %[hi], %[t7]\n\t" TUZ_P256_RED4("t0", "t1", "t2", "t3") TUZ_P256_RED4("t1", "t2", "t3", "t0")
                TUZ_P256_RED4("t2", "t3", "t0", "t1") TUZ_P256_RED4("t3", "t0", "t1", "t2") //
            "addq %[t0], %[t4]\n\t"
            "adcq %[t1], %[t5]\n\t"
            "adcq %[t2], %[t6]\n\t"
            "adcq %[t3], %[t7]\n\t"
            "movl $0, %k[t0]\n\t"
            "adcq $0, %[t0]\n\t"
            "movq %[t4], %[lo]\n\t"
            "movq %[t5], %[hi]\n\t"
            "movq %[t6], %[t2]\n\t"
            "movq %[t7], %[t1]\n\t"
            "subq $-1, %[lo]\n\t"
            "sbbq %[p1], %[hi]\n\t"
            "sbbq $0, %[t2]\n\t"
            "sbbq %[p3], %[t1]\n\t"
            "sbbq $0, %[t0]\n\t"
            "cmovcq %[t4], %[lo]\n\t"
            "cmovcq %[t5], %[hi]\n\t"
            "cmovcq %[t6], %[t2]\n\t"
            "cmovcq %[t7], %[t1]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [a] "r"(a), [p1] "m"(kP1Word), [p3] "m"(kP3Word) TUZ_P256_READS(a)
            : "rdx", TUZ_P256_CLOBBERS);
    d[0] = lo;
    d[1] = hi;
    d[2] = t2;
    d[3] = t1;
}
#undef TUZ_P256_RED4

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
            : [b] "r"(b), [p1] "m"(kP1Word), [p3] "m"(kP3Word) TUZ_P256_READS(b)
            : TUZ_P256_CLOBBERS);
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
            : [b] "r"(b), [p3] "m"(kP3Word) TUZ_P256_READS(b)
            : TUZ_P256_CLOBBERS);
    d[0] = r0;
    d[1] = r1;
    d[2] = r2;
    d[3] = r3;
}
#undef TUZ_P256_READS
#undef TUZ_P256_CLOBBERS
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
        Residues::mul(d, a, b);
    }
    static void sqr(Fe &d, const Fe &a)
    {
#if defined(__x86_64__)
        if (bn::adxAvailable()) {
            p256::sqrAdx(d.v, a.v);
            return;
        }
#endif
        Residues::sqr(d, a);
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
