/* Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs with MULX, ADCX and
 * ADOX, for the X25519 ladder on processors that have them: any value
 * below 2^256 stands for its residue, so a product's upper half folds into
 * its lower one with the factor 38 (2^256 = 38 mod p) and sums fold their
 * carry the same way; toBytes reduces fully. Constant time by
 * construction: straight-line blocks whose carries and borrows become
 * masks (SBB, AND), never branches, and swaps by mask. Callers check
 * bn::adxAvailable() first. */
#ifndef TUZ_CRYPTO_FIELD25519_ADX_INTERNAL_H
#define TUZ_CRYPTO_FIELD25519_ADX_INTERNAL_H

#include "crypto/field25519_internal.h"

#if defined(__x86_64__)

namespace tuz::crypto::f25519 {

struct Fe64 {
    uint64_t v[4];
};

// The blocks read their operands through addresses: optimised builds name
// the operands as memory inputs, so no store to them moves past a block;
// unoptimised ones have no registers to spare for that and clobber memory.
#if defined(__OPTIMIZE__)
#define TUZ_F64_READS(p) , "m"(*(const uint64_t(*)[4])(p))
#define TUZ_F64_CLOBBERS "cc"
#else
#define TUZ_F64_READS(p)
#define TUZ_F64_CLOBBERS "cc", "memory"
#endif

// L0 ... L3 += a[off / 8] b and L4 = the carry limb above: MULX with the
// low halves on the ADCX chain and the high halves on the ADOX chain.
#define TUZ_F64_ROW(off, L0, L1, L2, L3, L4)                                                                       \
    "movq " #off "(%[a]), %%rdx\n\t"                                                                               \
    "xorl %k[lo], %k[lo]\n\t"                                                                                      \
    "mulxq 0(%[b]), %[lo], %[hi]\n\t"                                                                              \
    "adcxq %[lo], %[" L0 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L1 "]\n\t"                                                                                   \
    "mulxq 8(%[b]), %[lo], %[hi]\n\t"                                                                              \
    "adcxq %[lo], %[" L1 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L2 "]\n\t"                                                                                   \
    "mulxq 16(%[b]), %[lo], %[hi]\n\t"                                                                             \
    "adcxq %[lo], %[" L2 "]\n\t"                                                                                   \
    "adoxq %[hi], %[" L3 "]\n\t"                                                                                   \
    "mulxq 24(%[b]), %[lo], %[" L4 "]\n\t"                                                                         \
    "adcxq %[lo], %[" L3 "]\n\t"                                                                                   \
    "movl $0, %k[lo]\n\t"                                                                                          \
    "adoxq %[lo], %[" L4 "]\n\t"                                                                                   \
    "adcxq %[lo], %[" L4 "]\n\t"

// r0 ... r3 += 38 (r4 ... r7), the eight-limb value then below 2^256 + 2^12:
// the small fifth limb is folded the same way, and a last carry (leaving
// r0 tiny) adds 38 through a mask.
#define TUZ_F64_FOLD                                                                                               \
    "movl $38, %%edx\n\t"                                                                                          \
    "xorl %k[lo], %k[lo]\n\t"                                                                                      \
    "mulxq %[r4], %[lo], %[hi]\n\t"                                                                                \
    "adcxq %[lo], %[r0]\n\t"                                                                                       \
    "adoxq %[hi], %[r1]\n\t"                                                                                       \
    "mulxq %[r5], %[lo], %[hi]\n\t"                                                                                \
    "adcxq %[lo], %[r1]\n\t"                                                                                       \
    "adoxq %[hi], %[r2]\n\t"                                                                                       \
    "mulxq %[r6], %[lo], %[hi]\n\t"                                                                                \
    "adcxq %[lo], %[r2]\n\t"                                                                                       \
    "adoxq %[hi], %[r3]\n\t"                                                                                       \
    "mulxq %[r7], %[lo], %[r4]\n\t"                                                                                \
    "adcxq %[lo], %[r3]\n\t"                                                                                       \
    "movl $0, %k[lo]\n\t"                                                                                          \
    "adoxq %[lo], %[r4]\n\t"                                                                                       \
    "adcxq %[lo], %[r4]\n\t"                                                                                       \
    "imulq $38, %[r4], %[r4]\n\t"                                                                                  \
    "addq %[r4], %[r0]\n\t"                                                                                        \
    "adcq %[lo], %[r1]\n\t"                                                                                        \
    "adcq %[lo], %[r2]\n\t"                                                                                        \
    "adcq %[lo], %[r3]\n\t"                                                                                        \
    "sbbq %[lo], %[lo]\n\t"                                                                                        \
    "andq $38, %[lo]\n\t"                                                                                          \
    "addq %[lo], %[r0]\n\t"

#define TUZ_F64_OUTPUTS                                                                                            \
    [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),              \
        [r6] "=&r"(r6), [r7] "=&r"(r7), [lo] "=&r"(lo), [hi] "=&r"(hi)

__attribute__((always_inline)) inline void mul(Fe64 &h, const Fe64 &f, const Fe64 &g)
{
    uint64_t r0, r1, r2, r3, r4, r5, r6, r7, lo, hi;
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 0(%[b]), %[r0], %[r1]\n\t"
            "mulxq 8(%[b]), %[lo], %[r2]\n\t"
            "addq %[lo], %[r1]\n\t"
            "mulxq 16(%[b]), %[lo], %[r3]\n\t"
            "adcq %[lo], %[r2]\n\t"
            "mulxq 24(%[b]), %[lo], %[r4]\n\t"
            "adcq %[lo], %[r3]\n\t"
            "adcq $0, %[r4]\n\t" TUZ_F64_ROW(8, "r1", "r2", "r3", "r4", "r5")
                TUZ_F64_ROW(16, "r2", "r3", "r4", "r5", "r6") TUZ_F64_ROW(24, "r3", "r4", "r5", "r6", "r7")
                    TUZ_F64_FOLD
            : TUZ_F64_OUTPUTS
            : [a] "r"(f.v), [b] "r"(g.v) TUZ_F64_READS(f.v) TUZ_F64_READS(g.v)
            : "rdx", TUZ_F64_CLOBBERS);
    h.v[0] = r0;
    h.v[1] = r1;
    h.v[2] = r2;
    h.v[3] = r3;
}

// The six products above the diagonal once, then one pass that doubles
// them on the ADCX chain while the ADOX chain adds the squares.
__attribute__((always_inline)) inline void sq(Fe64 &h, const Fe64 &f)
{
    uint64_t r0, r1, r2, r3, r4, r5, r6, r7, lo, hi;
    __asm__("movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[r1], %[r2]\n\t"
            "mulxq 16(%[a]), %[lo], %[r3]\n\t"
            "addq %[lo], %[r2]\n\t"
            "mulxq 24(%[a]), %[lo], %[r4]\n\t"
            "adcq %[lo], %[r3]\n\t"
            "adcq $0, %[r4]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "xorl %k[lo], %k[lo]\n\t"
            "mulxq 16(%[a]), %[lo], %[hi]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq 24(%[a]), %[lo], %[r5]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "movl $0, %k[lo]\n\t"
            "adoxq %[lo], %[r5]\n\t"
            "adcxq %[lo], %[r5]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %[lo], %[r6]\n\t"
            "addq %[lo], %[r5]\n\t"
            "adcq $0, %[r6]\n\t"
            "movq 0(%[a]), %%rdx\n\t"
            "xorl %k[r7], %k[r7]\n\t"
            "mulxq %%rdx, %[r0], %[hi]\n\t"
            "adcxq %[r1], %[r1]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcxq %[r2], %[r2]\n\t"
            "adoxq %[lo], %[r2]\n\t"
            "adcxq %[r3], %[r3]\n\t"
            "adoxq %[hi], %[r3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcxq %[r4], %[r4]\n\t"
            "adoxq %[lo], %[r4]\n\t"
            "adcxq %[r5], %[r5]\n\t"
            "adoxq %[hi], %[r5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[lo], %[hi]\n\t"
            "adcxq %[r6], %[r6]\n\t"
            "adoxq %[lo], %[r6]\n\t"
            "adcxq %[r7], %[r7]\n\t"
            "adoxq %[hi], %[r7]\n\t" TUZ_F64_FOLD
            : TUZ_F64_OUTPUTS
            : [a] "r"(f.v) TUZ_F64_READS(f.v)
            : "rdx", TUZ_F64_CLOBBERS);
    h.v[0] = r0;
    h.v[1] = r1;
    h.v[2] = r2;
    h.v[3] = r3;
}

#undef TUZ_F64_OUTPUTS
#undef TUZ_F64_FOLD
#undef TUZ_F64_ROW

// f k for a k below 2^32: the fifth limb, below 2^32, folds with 38.
__attribute__((always_inline)) inline void mulSmall(Fe64 &h, const Fe64 &f, uint32_t k)
{
    uint64_t r0, r1, r2, r3, r4, lo;
    __asm__("mulxq 0(%[a]), %[r0], %[r1]\n\t"
            "mulxq 8(%[a]), %[lo], %[r2]\n\t"
            "addq %[lo], %[r1]\n\t"
            "mulxq 16(%[a]), %[lo], %[r3]\n\t"
            "adcq %[lo], %[r2]\n\t"
            "mulxq 24(%[a]), %[lo], %[r4]\n\t"
            "adcq %[lo], %[r3]\n\t"
            "adcq $0, %[r4]\n\t"
            "imulq $38, %[r4], %[r4]\n\t"
            "addq %[r4], %[r0]\n\t"
            "adcq $0, %[r1]\n\t"
            "adcq $0, %[r2]\n\t"
            "adcq $0, %[r3]\n\t"
            "sbbq %[lo], %[lo]\n\t"
            "andq $38, %[lo]\n\t"
            "addq %[lo], %[r0]\n\t"
            : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [lo] "=&r"(lo)
            : [a] "r"(f.v), "d"((uint64_t)k) TUZ_F64_READS(f.v)
            : TUZ_F64_CLOBBERS);
    h.v[0] = r0;
    h.v[1] = r1;
    h.v[2] = r2;
    h.v[3] = r3;
}

// f + g and f - g: a carry out of bit 256 is worth 38, a borrow -38; the
// second fold can only follow a first that left r0 near 0 or near 2^64,
// so a third is never needed.
#define TUZ_F64_ADDSUB(op, opc)                                                                                    \
    uint64_t r0 = f.v[0], r1 = f.v[1], r2 = f.v[2], r3 = f.v[3], m;                                             \
    __asm__(op "q 0(%[b]), %[r0]\n\t" opc "q 8(%[b]), %[r1]\n\t" opc "q 16(%[b]), %[r2]\n\t" opc                 \
               "q 24(%[b]), %[r3]\n\t"                                                                            \
               "sbbq %[m], %[m]\n\t"                                                                              \
               "andq $38, %[m]\n\t" op "q %[m], %[r0]\n\t" opc "q $0, %[r1]\n\t" opc "q $0, %[r2]\n\t" opc        \
               "q $0, %[r3]\n\t"                                                                                  \
               "sbbq %[m], %[m]\n\t"                                                                              \
               "andq $38, %[m]\n\t" op "q %[m], %[r0]\n\t"                                                        \
            : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)                       \
            : [b] "r"(g.v) TUZ_F64_READS(g.v)                                                                     \
            : TUZ_F64_CLOBBERS);                                                                                  \
    h.v[0] = r0;                                                                                                  \
    h.v[1] = r1;                                                                                                  \
    h.v[2] = r2;                                                                                                  \
    h.v[3] = r3;

__attribute__((always_inline)) inline void add(Fe64 &h, const Fe64 &f, const Fe64 &g) { TUZ_F64_ADDSUB("add", "adc") }

__attribute__((always_inline)) inline void sub(Fe64 &h, const Fe64 &f, const Fe64 &g) { TUZ_F64_ADDSUB("sub", "sbb") }

#undef TUZ_F64_ADDSUB
#undef TUZ_F64_READS
#undef TUZ_F64_CLOBBERS

// Bit 255 is ignored; a value of p or more stands for its residue.
inline void fromBytes(Fe64 &h, const uint8_t s[32])
{
    for (int i = 0; i < 4; ++i)
        h.v[i] = loadLe64(s + 8 * i);
    h.v[3] <<= 1;
    h.v[3] >>= 1;
}

// The canonical value: bit 255 folds in as 19, leaving t below 2^255 + 19,
// then t + 19 reaches bit 255 exactly when t >= p, and its low 255 bits
// are then t - p; the choice is a mask.
inline void toBytes(uint8_t s[32], const Fe64 &f)
{
    constexpr uint64_t kLow63 = ~(uint64_t(1) << 63);
    uint64_t t[4] = {f.v[0], f.v[1], f.v[2], f.v[3] & kLow63}, u[4];
    u128 c = 19 * (f.v[3] >> 63);
    for (int i = 0; i < 4; ++i) {
        c += t[i];
        t[i] = (uint64_t)c;
        c >>= 64;
    }
    c = 19;
    for (int i = 0; i < 4; ++i) {
        c += t[i];
        u[i] = (uint64_t)c;
        c >>= 64;
    }
    const uint64_t keep = 0 - (u[3] >> 63);
    u[3] &= kLow63;
    for (int i = 0; i < 4; ++i)
        storeLe64(s + 8 * i, (u[i] & keep) | (t[i] & ~keep));
    tuzSecureZeroRaw(t, sizeof t);
    tuzSecureZeroRaw(u, sizeof u);
}

} // namespace tuz::crypto::f25519

#endif

#endif
