/* P-256 scalar multiplication. Each entry point picks the multiplication
 * kernel once (MULX where the processor has it) and runs a copy of the
 * point formulas inlined over it. Fixed-base: 43 signed 6-bit windows, each
 * one mixed addition of an affine multiple of G read from the committed
 * table by a masked scan of its 32 entries. Variable-base: signed 5-bit
 * windows over a per-call table of 1P ... 16P, five doublings and one
 * addition per window. Scalars are reduced modulo n first, so the
 * accumulator never meets the point it adds (or its negation) except when
 * it is infinity, which a mask tracks. */
#include "crypto/p256_internal.h"

namespace tuz::crypto::ec {

namespace p256 {

namespace {

#include "crypto/p256_table.inc"

using F = P256Field;
using Fe = Elem<4>;
using Point = Curve<P256>::Point;

constexpr size_t kBaseWindows = 43, kBaseEntries = 32, kWindows = 52;

struct Portable {
    __attribute__((always_inline)) static void mul(Fe &d, const Fe &a, const Fe &b) { F::Residues::mul(d, a, b); }
    __attribute__((always_inline)) static void sqr(Fe &d, const Fe &a) { F::Residues::sqr(d, a); }
    __attribute__((always_inline)) static void add(Fe &d, const Fe &a, const Fe &b) { F::add(d, a, b); }
    __attribute__((always_inline)) static void sub(Fe &d, const Fe &a, const Fe &b) { F::sub(d, a, b); }
};

#if defined(__x86_64__)
struct Adx {
    __attribute__((always_inline)) static void mul(Fe &d, const Fe &a, const Fe &b) { mulAdx(d.v, a.v, b.v); }
    __attribute__((always_inline)) static void sqr(Fe &d, const Fe &a) { sqrAdx(d.v, a.v); }
    __attribute__((always_inline)) static void add(Fe &d, const Fe &a, const Fe &b) { addAsm(d.v, a.v, b.v); }
    __attribute__((always_inline)) static void sub(Fe &d, const Fe &a, const Fe &b) { subAsm(d.v, a.v, b.v); }
};
#endif

// Runs f with the kernel this processor should use.
template <class Fn>
__attribute__((always_inline)) inline void withKernel(Fn &&f)
{
#if defined(__x86_64__)
    if (bn::adxAvailable()) {
        f(Adx{});
        return;
    }
#endif
    f(Portable{});
}

// ---- scalars ----

// Big-endian bytes into five limbs (the fifth zero) reduced modulo n by one
// masked subtraction, since 2^256 < 2n.
void loadScalar(Limb *k, const uint8_t *bytes)
{
    Limb t[4];
    bn::decode(k, 4, bytes, 32);
    bn::copy(t, k, 4);
    Limb borrow = bn::subIf(t, kP256Order.m.data(), 4, 1);
    bn::select(k, t, 4, bn::mask(borrow ^ 1));
    k[4] = 0;
    tuzSecureZeroRaw(t, sizeof t);
}

// width + 1 bits of k from bit pos - 1 (a zero below bit 0); pos is public.
inline Limb windowBits(const Limb *k, size_t pos, size_t width)
{
    Limb v;
    if (pos == 0) {
        v = k[0] << 1;
    } else {
        size_t at = pos - 1, w = at / 64, s = at % 64;
        v = k[w] >> s;
        if (s && w + 1 < 5)
            v |= k[w + 1] << (64 - s);
    }
    return v & ((Limb(1) << (width + 1)) - 1);
}

// The signed digit of a window's bits: its magnitude (0 ... 2^(width-1))
// and a mask that is all ones when it is negative.
inline void boothDigit(Limb v, size_t width, Limb &magnitude, Limb &negative)
{
    Limb d = (v >> 1) + (v & 1) - ((v >> width) << width);
    negative = bn::mask(d >> 63);
    magnitude = (d ^ negative) - negative;
}

// ---- point formulas over a kernel ----
// Each formula is one function with the field operations inlined into it:
// inlined further, the window loops grow past the instruction cache.

// a / 2 mod p: p is added to an odd a, then one shift (linear, so it holds
// for Montgomery residues too).
inline void halve(Fe &d, const Fe &a)
{
    const Limb odd = 0 - (a.v[0] & 1);
    Limb s[4];
    bn::Wide c = 0;
    for (size_t l = 0; l < 4; ++l) {
        c += (bn::Wide)a.v[l] + (kP256Field.m[l] & odd);
        s[l] = (Limb)c;
        c >>= 64;
    }
    for (size_t l = 0; l < 3; ++l)
        d.v[l] = (s[l] >> 1) | (s[l + 1] << 63);
    d.v[3] = (s[3] >> 1) | ((Limb)c << 63);
}

// 2P with a = -3 (4M + 4S): Y is doubled first, so 4 beta and 16 Y^4 come
// straight out of the products and Z3 = 2YZ is one product, which saves
// more additions than the squaring it replaces; r may alias p.
template <class O>
__attribute__((noinline)) void dbl(Point &r, const Point &p)
{
    Fe delta, y2, gamma4, beta4, alpha, t, u;
    O::sqr(delta, p.z);
    O::add(y2, p.y, p.y);
    O::sqr(gamma4, y2);
    O::mul(beta4, p.x, gamma4);
    O::sub(t, p.x, delta);
    O::add(u, p.x, delta);
    O::mul(alpha, t, u);
    O::add(t, alpha, alpha);
    O::add(alpha, alpha, t);
    O::mul(r.z, y2, p.z);
    O::sqr(r.x, alpha);
    O::add(t, beta4, beta4);
    O::sub(r.x, r.x, t);
    O::sub(t, beta4, r.x);
    O::mul(t, alpha, t);
    O::sqr(u, gamma4);
    halve(u, u);
    O::sub(r.y, t, u);
}

// P + Q (12M + 4S) for P != +-Q, neither infinity; h and s are zero
// exactly in those cases. r must not alias p or q.
template <class O>
__attribute__((noinline)) void add(Point &r, const Point &p, const Point &q, Fe &h, Fe &s)
{
    Fe z1z1, z2z2, u1, u2, s1, s2, h2, h3;
    O::sqr(z1z1, p.z);
    O::sqr(z2z2, q.z);
    O::mul(u1, p.x, z2z2);
    O::mul(u2, q.x, z1z1);
    O::mul(s1, p.y, q.z);
    O::mul(s1, s1, z2z2);
    O::mul(s2, q.y, p.z);
    O::mul(s2, s2, z1z1);
    O::sub(h, u2, u1);
    O::sub(s, s2, s1);
    O::sqr(h2, h);
    O::mul(h3, h, h2);
    O::mul(u1, u1, h2);
    O::mul(z1z1, p.z, q.z);
    O::mul(r.z, z1z1, h);
    O::sqr(r.x, s);
    O::sub(r.x, r.x, h3);
    O::sub(r.x, r.x, u1);
    O::sub(r.x, r.x, u1);
    O::sub(u1, u1, r.x);
    O::mul(u1, s, u1);
    O::mul(s1, s1, h3);
    O::sub(r.y, u1, s1);
}

// P + (x, y) for an affine second point (8M + 3S), the same cases excluded;
// r must not alias p.
template <class O>
__attribute__((noinline)) void madd(Point &r, const Point &p, const Fe &x, const Fe &y, Fe &h, Fe &s)
{
    Fe z1z1, u2, s2, h2, h3, v;
    O::sqr(z1z1, p.z);
    O::mul(u2, x, z1z1);
    O::mul(s2, p.z, z1z1);
    O::mul(s2, s2, y);
    O::sub(h, u2, p.x);
    O::sub(s, s2, p.y);
    O::mul(r.z, p.z, h);
    O::sqr(h2, h);
    O::mul(h3, h2, h);
    O::mul(v, p.x, h2);
    O::sqr(r.x, s);
    O::sub(r.x, r.x, h3);
    O::sub(r.x, r.x, v);
    O::sub(r.x, r.x, v);
    O::sub(v, v, r.x);
    O::mul(v, v, s);
    O::mul(h3, h3, p.y);
    O::sub(r.y, v, h3);
}

void selectPoint(Point &d, const Point &s, Limb m)
{
    bn::select(d.x.v, s.x.v, 4, m);
    bn::select(d.y.v, s.y.v, 4, m);
    bn::select(d.z.v, s.z.v, 4, m);
}

// y = -y where the mask is all ones.
inline void negateIf(Fe &y, Limb m)
{
    Fe n, zero{};
    F::sub(n, zero, y);
    bn::select(y.v, n.v, 4, m);
}

// Entry magnitude - 1 of a window's table, all zero for magnitude 0, by a
// scan that reads every entry.
inline void selectAffine(Fe &x, Fe &y, const Limb (*entries)[8], Limb magnitude)
{
    Limb acc[8] = {};
    for (size_t j = 0; j < kBaseEntries; ++j) {
        Limb m = bn::mask(bn::equalWord(magnitude, j + 1));
#pragma GCC unroll 8
        for (size_t l = 0; l < 8; ++l)
            acc[l] |= entries[j][l] & m;
    }
    for (size_t l = 0; l < 4; ++l) {
        x.v[l] = acc[l];
        y.v[l] = acc[4 + l];
    }
}

inline void selectJacobian(Point &d, const Point *table, Limb magnitude)
{
    d = Point{};
    for (size_t j = 0; j < 16; ++j) {
        Limb m = bn::mask(bn::equalWord(magnitude, j + 1));
#pragma GCC unroll 4
        for (size_t l = 0; l < 4; ++l) {
            d.x.v[l] |= table[j].x.v[l] & m;
            d.y.v[l] |= table[j].y.v[l] & m;
            d.z.v[l] |= table[j].z.v[l] & m;
        }
    }
}

// ---- constant-time multiplications ----

template <class O>
__attribute__((noinline)) void baseWith(Point &r, const Limb *k)
{
    Point acc{}, sum;
    Fe x, y, h, s;
    Limb infinity = ~Limb(0);
    const Fe one = F::one();
    for (size_t i = 0; i < kBaseWindows; ++i) {
        Limb magnitude, negative;
        boothDigit(windowBits(k, 6 * i, 6), 6, magnitude, negative);
        selectAffine(x, y, kBaseTable[i], magnitude);
        negateIf(y, negative);
        madd<O>(sum, acc, x, y, h, s);
        Limb none = bn::mask(bn::equalWord(magnitude, 0));
        selectPoint(acc, sum, ~infinity & ~none);
        bn::select(acc.x.v, x.v, 4, infinity);
        bn::select(acc.y.v, y.v, 4, infinity);
        bn::select(acc.z.v, one.v, 4, infinity);
        infinity &= none;
    }
    r = acc;
    bn::select(r.z.v, Fe{}.v, 4, infinity);
    tuzSecureZeroRaw(&acc, sizeof acc);
    tuzSecureZeroRaw(&sum, sizeof sum);
    tuzSecureZeroRaw(&x, sizeof x);
    tuzSecureZeroRaw(&y, sizeof y);
}

template <class O>
__attribute__((noinline)) void pointWith(Point &r, const Limb *k, const Point &p)
{
    Point table[16], acc, sel, sum;
    Fe h, s;
    table[0] = p;
    for (size_t j = 1; j < 16; ++j) {
        if (j % 2)
            dbl<O>(table[j], table[j / 2]); // (j + 1) P = 2 ((j + 1) / 2) P
        else
            add<O>(table[j], table[j - 1], p, h, s);
    }
    Limb magnitude, negative;
    boothDigit(windowBits(k, 5 * (kWindows - 1), 5), 5, magnitude, negative);
    selectJacobian(acc, table, magnitude);
    negateIf(acc.y, negative);
    Limb infinity = bn::mask(bn::equalWord(magnitude, 0));
    for (size_t i = kWindows - 1; i-- > 0;) {
        for (int d = 0; d < 5; ++d)
            dbl<O>(acc, acc);
        boothDigit(windowBits(k, 5 * i, 5), 5, magnitude, negative);
        selectJacobian(sel, table, magnitude);
        negateIf(sel.y, negative);
        add<O>(sum, acc, sel, h, s);
        Limb none = bn::mask(bn::equalWord(magnitude, 0));
        selectPoint(acc, sum, ~infinity & ~none);
        selectPoint(acc, sel, infinity);
        infinity &= none;
    }
    r = acc;
    bn::select(r.z.v, Fe{}.v, 4, infinity);
    tuzSecureZeroRaw(table, sizeof table);
    tuzSecureZeroRaw(&acc, sizeof acc);
    tuzSecureZeroRaw(&sel, sizeof sel);
    tuzSecureZeroRaw(&sum, sizeof sum);
}

// ---- the verifier's variable-time multiplication ----

// r += (x, y) on public values, every case branched on.
template <class O>
void maddPublic(Point &r, const Fe &x, const Fe &y)
{
    if (F::isZero(r.z)) {
        r.x = x;
        r.y = y;
        r.z = F::one();
        return;
    }
    Point sum;
    Fe h, s;
    madd<O>(sum, r, x, y, h, s);
    if (F::isZero(h)) {
        if (F::isZero(s)) {
            Point q{x, y, F::one()};
            dbl<O>(r, q);
        } else {
            r = Point{};
        }
        return;
    }
    r = sum;
}

template <class O>
void addPublic(Point &r, const Point &p, const Point &q)
{
    if (F::isZero(p.z)) {
        r = q;
        return;
    }
    if (F::isZero(q.z)) {
        r = p;
        return;
    }
    Point sum;
    Fe h, s;
    add<O>(sum, p, q, h, s);
    if (F::isZero(h)) {
        if (F::isZero(s))
            dbl<O>(r, p);
        else
            r = Point{};
        return;
    }
    r = sum;
}

// [a]G from the table, window by window, plus [b]Q by width-5 NAF over the
// odd multiples 1Q ... 15Q.
template <class O>
__attribute__((noinline)) void publicWith(Point &r, const Limb *a, const uint8_t *b, const Point &q)
{
    Point g{}, acc{}, odd[8], twice, neg;
    for (size_t i = 0; i < kBaseWindows; ++i) {
        Limb magnitude, negative;
        boothDigit(windowBits(a, 6 * i, 6), 6, magnitude, negative);
        if (!magnitude)
            continue;
        Fe x, y;
        for (size_t l = 0; l < 4; ++l) {
            x.v[l] = kBaseTable[i][magnitude - 1][l];
            y.v[l] = kBaseTable[i][magnitude - 1][4 + l];
        }
        if (negative)
            negateIf(y, negative);
        maddPublic<O>(g, x, y);
    }
    odd[0] = q;
    dbl<O>(twice, q);
    for (size_t i = 1; i < 8; ++i)
        addPublic<O>(odd[i], odd[i - 1], twice);
    int8_t digits[257];
    Curve<P256>::wnaf(digits, b);
    for (size_t i = 257; i-- > 0;) {
        if (!F::isZero(acc.z))
            dbl<O>(acc, acc);
        int8_t d = digits[i];
        if (d > 0) {
            addPublic<O>(acc, acc, odd[d / 2]);
        } else if (d < 0) {
            neg = odd[-d / 2];
            negateIf(neg.y, ~Limb(0));
            addPublic<O>(acc, acc, neg);
        }
    }
    addPublic<O>(r, acc, g);
}

// ---- the field inverse ----

// x^(2^n) y into d.
template <class O>
__attribute__((always_inline)) inline void sqrMul(Fe &d, const Fe &x, int n, const Fe &y)
{
    Fe t = x;
    for (int i = 0; i < n; ++i)
        O::sqr(t, t);
    O::mul(d, t, y);
}

// a^(p-2): x_k = a^(2^k - 1) for k = 2, 4, 8, 16, 24, 28, 30, 32, then p - 2
// read from the top as 32 ones, 31 zeros and a one, 96 zeros, 64 ones, 30
// ones, a zero and a one.
template <class O>
__attribute__((noinline)) void invertWith(Fe &d, const Fe &a)
{
    Fe x2, x4, x8, x16, x24, x28, x30, x32, t;
    sqrMul<O>(x2, a, 1, a);
    sqrMul<O>(x4, x2, 2, x2);
    sqrMul<O>(x8, x4, 4, x4);
    sqrMul<O>(x16, x8, 8, x8);
    sqrMul<O>(x24, x16, 8, x8);
    sqrMul<O>(x28, x24, 4, x4);
    sqrMul<O>(x30, x28, 2, x2);
    sqrMul<O>(x32, x30, 2, x2);
    sqrMul<O>(t, x32, 32, a);
    sqrMul<O>(t, t, 128, x32);
    sqrMul<O>(t, t, 32, x32);
    sqrMul<O>(t, t, 30, x30);
    sqrMul<O>(d, t, 2, a);
    for (Fe *w : {&x2, &x4, &x8, &x16, &x24, &x28, &x30, &x32, &t})
        tuzSecureZeroRaw(w, sizeof *w);
}

} // namespace

void multiplyBase(Point &r, const uint8_t *k)
{
    Limb s[5];
    loadScalar(s, k);
    withKernel([&](auto o) { baseWith<decltype(o)>(r, s); });
    tuzSecureZeroRaw(s, sizeof s);
}

void multiply(Point &r, const uint8_t *k, const Point &p)
{
    Limb s[5];
    loadScalar(s, k);
    withKernel([&](auto o) { pointWith<decltype(o)>(r, s, p); });
    tuzSecureZeroRaw(s, sizeof s);
}

void multiplyPublic(Point &r, const uint8_t *a, const uint8_t *b, const Point &q)
{
    Limb s[5];
    loadScalar(s, a);
    withKernel([&](auto o) { publicWith<decltype(o)>(r, s, b, q); });
}

} // namespace p256

void P256Field::invert(Fe &d, const Fe &a)
{
    p256::withKernel([&](auto o) { p256::invertWith<decltype(o)>(d, a); });
}

} // namespace tuz::crypto::ec
