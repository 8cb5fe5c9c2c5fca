/* The run-time-sized operations of the big-integer layer (RSA moduli and
 * their primes): Montgomery multiplication and reduction, R^2, the two
 * exponentiations, the schoolbook product and modular division by the
 * optimised binary GCD (31 steps on two-word approximations of the values,
 * then one linear update of the full numbers). Each keeps its scratch in
 * its own frame and wipes it. */
#include "crypto/bigint_internal.h"

namespace tuz::crypto::bn {

bool revealMask(Limb m)
{
    // A real branch on purpose: the outcome leaves as a constant.
    if (m) {
        __asm__ volatile("" ::: "memory");
        return true;
    }
    return false;
}

namespace {

// t[0..n) += x[0..n) * y; returns the carry limb. One carry chain.
Limb addMulRowPortable(Limb *t, const Limb *x, Limb y, size_t n)
{
    Limb c = 0;
    for (size_t j = 0; j < n; ++j) {
        Wide z = (Wide)x[j] * y + t[j] + c;
        t[j] = (Limb)z;
        c = (Limb)(z >> 64);
    }
    return c;
}

#if defined(__x86_64__)
// The same with MULX and two independent carry chains: ADCX adds the low
// halves into t, ADOX the high halves into the next limb. The loop steps
// with LEA and JRCXZ, which leave both flags alone.
Limb addMulRowAdx(Limb *t, const Limb *x, Limb y, size_t n)
{
    Limb hi = 0, lo, next, zero = 0;
    size_t rest = n & 3, blocks = n >> 2;
    __asm__ volatile(
        "xorl %%eax, %%eax\n\t" // clears CF and OF
        "movq %[rest], %%rcx\n\t"
        "jrcxz 2f\n"
        "1:\n\t"
        "mulxq (%[x]), %[lo], %[next]\n\t"
        "adcxq (%[t]), %[lo]\n\t"
        "adoxq %[hi], %[lo]\n\t"
        "movq %[lo], (%[t])\n\t"
        "movq %[next], %[hi]\n\t"
        "leaq 8(%[x]), %[x]\n\t"
        "leaq 8(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "movq %[blocks], %%rcx\n\t"
        "jrcxz 4f\n"
        "3:\n\t"
        "mulxq (%[x]), %[lo], %[next]\n\t"
        "adcxq (%[t]), %[lo]\n\t"
        "adoxq %[hi], %[lo]\n\t"
        "movq %[lo], (%[t])\n\t"
        "mulxq 8(%[x]), %[lo], %[hi]\n\t"
        "adcxq 8(%[t]), %[lo]\n\t"
        "adoxq %[next], %[lo]\n\t"
        "movq %[lo], 8(%[t])\n\t"
        "mulxq 16(%[x]), %[lo], %[next]\n\t"
        "adcxq 16(%[t]), %[lo]\n\t"
        "adoxq %[hi], %[lo]\n\t"
        "movq %[lo], 16(%[t])\n\t"
        "mulxq 24(%[x]), %[lo], %[hi]\n\t"
        "adcxq 24(%[t]), %[lo]\n\t"
        "adoxq %[next], %[lo]\n\t"
        "movq %[lo], 24(%[t])\n\t"
        "leaq 32(%[x]), %[x]\n\t"
        "leaq 32(%[t]), %[t]\n\t"
        "leaq -1(%%rcx), %%rcx\n\t"
        "jrcxz 4f\n\t"
        "jmp 3b\n"
        "4:\n\t"
        "adcxq %[zero], %[hi]\n\t"
        "adoxq %[zero], %[hi]\n\t"
        : [hi] "+&r"(hi), [lo] "=&r"(lo), [next] "=&r"(next), [x] "+&r"(x), [t] "+&r"(t)
        : [rest] "r"(rest), [blocks] "r"(blocks), [zero] "r"(zero), "d"(y)
        : "rax", "rcx", "cc", "memory");
    return hi;
}
#endif

// Masked two's-complement negation of an L-limb number.
void negateIf(Limb *x, size_t L, Limb ctl)
{
    Limb m = mask(ctl), carry = ctl;
    for (size_t i = 0; i < L; ++i) {
        Wide z = (Wide)(x[i] ^ m) + carry;
        x[i] = (Limb)z;
        carry = (Limb)(z >> 64);
    }
}

using RowFn = Limb (*)(Limb *, const Limb *, Limb, size_t);

RowFn rowKernel()
{
#if defined(__x86_64__)
    return adxAvailable() ? addMulRowAdx : addMulRowPortable;
#else
    return addMulRowPortable;
#endif
}

// d = t / 2^(64 L) mod m for a 2L-limb t < m 2^(64 L); t is consumed.
void reduceRows(Limb *d, Limb *t, const Limb *m, Limb m0i, size_t L, RowFn row)
{
    Limb ext = 0;
    for (size_t i = 0; i < L; ++i) {
        Limb c = row(t + i, m, t[i] * m0i, L);
        Wide z = (Wide)t[i + L] + c + ext;
        t[i + L] = (Limb)z;
        ext = (Limb)(z >> 64);
    }
    copy(d, t + L, L);
    Limb borrow = subIf(d, m, L, 1);
    addIf(d, m, L, borrow & (ext ^ 1));
}

} // namespace

// Separated operand scanning: the full product, then the reduction, both
// as rows of the kernel.
void montMul(Limb *d, const Limb *a, const Limb *b, const Limb *m, Limb m0i, size_t L)
{
    Limb t[2 * kMaxLimbs];
    WipeLimbs wipe(t, 2 * L);
    RowFn row = rowKernel();
    zero(t, 2 * L);
    for (size_t i = 0; i < L; ++i)
        t[i + L] = row(t + i, b, a[i], L);
    reduceRows(d, t, m, m0i, L, row);
}

// The square from the products above the diagonal, doubled, plus the
// squares on it: three quarters of the work of montMul.
void montSqr(Limb *d, const Limb *a, const Limb *m, Limb m0i, size_t L)
{
    Limb t[2 * kMaxLimbs];
    WipeLimbs wipe(t, 2 * L);
    RowFn row = rowKernel();
    zero(t, 2 * L);
    for (size_t i = 0; i + 1 < L; ++i)
        t[i + L] = row(t + 2 * i + 1, a + i + 1, a[i], L - i - 1);
    // t = 2 t + the squares, two limbs per step.
    Limb shifted = 0, carry = 0;
    for (size_t i = 0; i < L; ++i) {
        Limb lo = t[2 * i], hi = t[2 * i + 1];
        Wide sq = (Wide)a[i] * a[i];
        Wide z = (Wide)((lo << 1) | shifted) + (Limb)sq + carry;
        t[2 * i] = (Limb)z;
        z = (Wide)((hi << 1) | (lo >> 63)) + (Limb)(sq >> 64) + (Limb)(z >> 64);
        t[2 * i + 1] = (Limb)z;
        carry = (Limb)(z >> 64);
        shifted = hi >> 63;
    }
    reduceRows(d, t, m, m0i, L, row);
}

void montReduce(Limb *d, Limb *t, const Limb *m, Limb m0i, size_t L) { reduceRows(d, t, m, m0i, L, rowKernel()); }

void fromMont(Limb *x, const Limb *m, Limb m0i, size_t L)
{
    Limb t[2 * kMaxLimbs];
    WipeLimbs wipe(t, 2 * L);
    copy(t, x, L);
    zero(t + L, L);
    reduceRows(x, t, m, m0i, L, rowKernel());
}

void shiftMod(Limb *x, const Limb *n, size_t L, size_t limbs)
{
    // Schoolbook division of x 2^(64 limbs) by n on values shifted so that
    // n's top bit is set; each quotient limb q is estimated from the top
    // two limbs (q is exact or up to 2 too large, Knuth's theorem B) and
    // U - q N is formed as U + q (2^(64 L) - N) - q 2^(64 L) with the row
    // kernel.
    unsigned s = (unsigned)__builtin_clzll(n[L - 1]);
    Limb N[kMaxLimbs], negN[kMaxLimbs], U[3 * kMaxLimbs + 1];
    WipeLimbs wipe(U, limbs + L + 1);
    RowFn row = rowKernel();
    for (size_t i = L; i-- > 0;)
        N[i] = (n[i] << s) | (s && i ? n[i - 1] >> (64 - s) : 0);
    copy(negN, N, L);
    negateIf(negN, L, 1);
    zero(U, limbs);
    for (size_t i = 0; i <= L; ++i)
        U[limbs + i] = (i < L ? x[i] << s : 0) | (s && i ? x[i - 1] >> (64 - s) : 0);
    for (size_t top = limbs + L; top >= L; --top) {
        Limb *w = U + top - L;
        Limb q = U[top] >= N[L - 1] ? ~Limb(0) : (Limb)((((Wide)U[top] << 64) | U[top - 1]) / N[L - 1]);
        U[top] += row(w, negN, q, L) - q;
        while (U[top] >> 63)
            U[top] += addIf(w, N, L, 1);
    }
    for (size_t i = 0; i < L; ++i)
        x[i] = (U[i] >> s) | (s && i + 1 < L ? U[i + 1] << (64 - s) : 0);
}

void r2Public(Limb *r2, const Limb *n, size_t L)
{
    zero(r2, L);
    r2[0] = 1;
    shiftMod(r2, n, L, 2 * L);
}

void doubleMod(Limb *x, const Limb *m, size_t L)
{
    Limb carry = 0;
    for (size_t i = 0; i < L; ++i) {
        Limb next = x[i] >> 63;
        x[i] = (x[i] << 1) | carry;
        carry = next;
    }
    Limb borrow = subIf(x, m, L, 1);
    addIf(x, m, L, borrow & (carry ^ 1));
}

void montR2(Limb *r2, const Limb *m, Limb m0i, size_t L, size_t low)
{
    Limb x[kMaxLimbs];
    Wipe wipe(x);
    zero(x, L);
    x[low / 64] = (Limb)1 << (low % 64);
    for (size_t i = low; i < 64 * L + L; ++i)
        doubleMod(x, m, L);
    for (int i = 0; i < 6; ++i)
        montSqr(x, x, m, m0i, L);
    copy(r2, x, L);
}

void powSecret(Limb *x, const uint8_t *e, size_t eLen, const Limb *m, Limb m0i, const Limb *one, size_t L)
{
    Limb table[kTableLimbs], acc[kMaxLimbs], sel[kMaxLimbs];
    Wipe wipeTable(table);
    Wipe wipeAcc(acc);
    Wipe wipeSel(sel);
    // 5-bit windows up to 1024-bit moduli (the primes of RSA-2048), 4-bit
    // ones up to 2048 bits, narrower above: the table stays within
    // kTableLimbs, for the stack's sake.
    const size_t width = 32 * L <= kTableLimbs ? 5 : 16 * L <= kTableLimbs ? 4 : 8 * L <= kTableLimbs ? 3 : 2;
    const size_t entries = size_t(1) << width;
    copy(table, one, L);
    copy(table + L, x, L);
    for (size_t i = 2; i < entries; ++i)
        montMul(table + i * L, table + (i - 1) * L, x, m, m0i, L);
    copy(acc, one, L);
    const size_t bits = 8 * eLen;
    for (size_t pos = bits; pos > 0;) {
        size_t w = pos == bits && bits % width ? bits % width : width;
        pos -= w;
        Limb index = 0;
        for (size_t b = 0; b < w; ++b) {
            size_t bit = pos + b;
            index |= (Limb)((e[eLen - 1 - bit / 8] >> (bit % 8)) & 1) << b;
        }
        for (size_t s = 0; s < w; ++s)
            montSqr(acc, acc, m, m0i, L);
        zero(sel, L);
        for (size_t i = 0; i < entries; ++i)
            select(sel, table + i * L, L, mask(equalWord(index, i)));
        montMul(acc, acc, sel, m, m0i, L);
    }
    copy(x, acc, L);
}

void powPublic(Limb *x, const uint8_t *e, size_t eLen, const Limb *m, Limb m0i, size_t L)
{
    Limb base[kMaxLimbs];
    WipeLimbs wipe(base, L);
    copy(base, x, L);
    auto bit = [&](size_t i) { return (e[eLen - 1 - i / 8] >> (i % 8)) & 1; };
    size_t top = 8 * eLen;
    while (top > 0 && !bit(top - 1))
        --top;
    assert(top > 0);
    for (size_t i = top - 1; i-- > 0;) {
        montSqr(x, x, m, m0i, L);
        if (bit(i))
            montMul(x, x, base, m, m0i, L);
    }
}

void mulPlain(Limb *d, const Limb *a, const Limb *b, size_t L)
{
    RowFn row = rowKernel();
    zero(d, 2 * L);
    for (size_t i = 0; i < L; ++i)
        d[i + L] = row(d + i, b, a[i], L);
}

namespace {

constexpr Limb kLow31 = (Limb(1) << 31) - 1;

// f x for a signed f and an unsigned x from one unsigned multiplication: a
// negative f read as unsigned is f + 2^64, so x 2^64 comes off the top.
inline SignedWide mulSigned(int64_t f, Limb x)
{
    Wide p = (Wide)x * (Limb)f;
    return (SignedWide)(p - ((Wide)(x & mask((Limb)f >> 63)) << 64));
}

// (a, b) = ((f0 a + g0 b) / 2^31, (f1 a + g1 b) / 2^31), exact divisions;
// a result that came out negative is negated together with its factors.
void updateValues(Limb *a, Limb *b, size_t L, int64_t &f0, int64_t &g0, int64_t &f1, int64_t &g1)
{
    SignedWide ca = 0, cb = 0;
    Limb pa = 0, pb = 0;
    for (size_t i = 0; i < L; ++i) {
        SignedWide za = mulSigned(f0, a[i]) + mulSigned(g0, b[i]) + ca;
        SignedWide zb = mulSigned(f1, a[i]) + mulSigned(g1, b[i]) + cb;
        Limb la = (Limb)za, lb = (Limb)zb;
        ca = za >> 64;
        cb = zb >> 64;
        if (i > 0) {
            a[i - 1] = (pa >> 31) | (la << 33);
            b[i - 1] = (pb >> 31) | (lb << 33);
        }
        pa = la;
        pb = lb;
    }
    a[L - 1] = (pa >> 31) | ((Limb)ca << 33);
    b[L - 1] = (pb >> 31) | ((Limb)cb << 33);
    Limb negA = (Limb)(ca >> 127) & 1, negB = (Limb)(cb >> 127) & 1;
    negateIf(a, L, negA);
    negateIf(b, L, negB);
    Limb ma = mask(negA), mb = mask(negB);
    f0 = (int64_t)(((Limb)f0 ^ ma) - ma);
    g0 = (int64_t)(((Limb)g0 ^ ma) - ma);
    f1 = (int64_t)(((Limb)f1 ^ mb) - mb);
    g1 = (int64_t)(((Limb)g1 ^ mb) - mb);
}

// u = (f u + g v) / 2^31 mod m into out (u, v < m; |f| + |g| <= 2^31): a
// multiple of m clears the low 31 bits, the shifted value lies in (-m, 2m)
// and one masked addition or subtraction brings it into [0, m).
void updateCoefficient(Limb *out, const Limb *u, const Limb *v, const Limb *m, Limb m0i, size_t L, int64_t f,
                       int64_t g)
{
    Limb q = (((Limb)f * u[0] + (Limb)g * v[0]) * m0i) & kLow31;
    SignedWide c = 0;
    Limb prev = 0;
    for (size_t i = 0; i < L; ++i) {
        SignedWide z = mulSigned(f, u[i]) + mulSigned(g, v[i]) + (SignedWide)((Wide)q * m[i]) + c;
        Limb low = (Limb)z;
        c = z >> 64;
        if (i > 0)
            out[i - 1] = (prev >> 31) | (low << 33);
        prev = low;
    }
    out[L - 1] = (prev >> 31) | ((Limb)c << 33);
    int64_t hi = (int64_t)(c >> 31);
    Limb negative = (Limb)hi >> 63;
    addIf(out, m, L, negative);
    Limb over = equalWord((Limb)hi, 1) | (less(out, m, L) ^ 1);
    subIf(out, m, L, (negative ^ 1) & over);
}

} // namespace

Limb modDiv(Limb *x, const Limb *y, const Limb *m, size_t L)
{
    Limb a[kMaxLimbs], b[kMaxLimbs], u[kMaxLimbs], v[kMaxLimbs], nu[kMaxLimbs];
    Wipe w0(a);
    Wipe w1(b);
    Wipe w2(u);
    Wipe w3(v);
    Wipe w4(nu);
    copy(a, y, L);
    copy(b, m, L);
    copy(u, x, L);
    zero(v, L);
    const Limb m0i = negInverse(m[0]);
    // Every step lowers len(a) + len(b) <= 2 * 64 L; the approximated
    // steps converge as fast, a few rounds of margin cover the last one.
    const size_t rounds = (128 * L + 30) / 31 + 2;
    for (size_t round = 0; round < rounds; ++round) {
        // Approximations: the low 31 bits and the top 33 bits below the
        // common length n >= 64 of a and b, in one word each.
        Limb topWord = 0, topIndex = 0;
        for (size_t i = 0; i < L; ++i) {
            Limb w = a[i] | b[i];
            Limb nz = mask(nonZero(w));
            topWord = (topWord & ~nz) | (w & nz);
            topIndex = (topIndex & ~nz) | (i & nz);
        }
        Limb len = 64 * topIndex + wordBits(topWord);
        len += (64 - len) & mask(below(len, 64));
        Limb start = len - 33, word = start / 64, shift = start % 64;
        Limb aLo = 0, aHi = 0, bLo = 0, bHi = 0;
        for (size_t i = 0; i < L; ++i) {
            Limb here = mask(equalWord(i, word)), next = mask(equalWord(i, word + 1));
            aLo |= a[i] & here;
            aHi |= a[i] & next;
            bLo |= b[i] & here;
            bHi |= b[i] & next;
        }
        Limb aTop = ((aLo >> shift) | ((aHi << 1) << (63 - shift))) & ((Limb(1) << 33) - 1);
        Limb bTop = ((bLo >> shift) | ((bHi << 1) << (63 - shift))) & ((Limb(1) << 33) - 1);
        Limb aa = (a[0] & kLow31) | (aTop << 31);
        Limb bb = (b[0] & kLow31) | (bTop << 31);
        // 31 binary GCD steps on the approximations, recording the update
        // factors: a keeps (f0, g0), b keeps (f1, g1).
        Limb f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        for (int step = 0; step < 31; ++step) {
            Limb odd = aa & 1;
            Limb sw = mask(odd & below(aa, bb));
            Limb t = (aa ^ bb) & sw;
            aa ^= t;
            bb ^= t;
            t = (f0 ^ f1) & sw;
            f0 ^= t;
            f1 ^= t;
            t = (g0 ^ g1) & sw;
            g0 ^= t;
            g1 ^= t;
            Limb om = mask(odd);
            aa -= bb & om;
            f0 -= f1 & om;
            g0 -= g1 & om;
            aa >>= 1;
            f1 <<= 1;
            g1 <<= 1;
        }
        int64_t sf0 = (int64_t)f0, sg0 = (int64_t)g0, sf1 = (int64_t)f1, sg1 = (int64_t)g1;
        updateValues(a, b, L, sf0, sg0, sf1, sg1);
        updateCoefficient(nu, u, v, m, m0i, L, sf0, sg0);
        updateCoefficient(v, u, v, m, m0i, L, sf1, sg1);
        copy(u, nu, L);
    }
    // b holds gcd(y, m); the quotient is v when that is 1.
    Limb one = equalWord(b[0], 1) & isZero(b + 1, L - 1) & isZero(a, L);
    copy(x, v, L);
    return one;
}

} // namespace tuz::crypto::bn
