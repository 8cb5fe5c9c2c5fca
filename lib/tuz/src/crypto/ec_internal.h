/* Arithmetic of the NIST prime curves P-256 and P-384 (y^2 = x^3 - 3x + b):
 * Montgomery residues modulo the field prime and the group order on the
 * fixed-size limbs of bigint_internal.h (constants derived at compile time
 * from the curves' hex parameters), Jacobian points, SEC 1 point decoding
 * with every check folded into one mask, the constant-time 4-bit-window
 * scalar multiplication with a per-call table, and the variable-time wNAF
 * double-scalar multiplication that verification uses on public values. */
#ifndef TUZ_CRYPTO_EC_INTERNAL_H
#define TUZ_CRYPTO_EC_INTERNAL_H

#include "crypto/bigint_internal.h"

#include <array>

namespace tuz::crypto::ec {

using bn::Limb;
using bn::Wide;

template <size_t N>
using Limbs = std::array<Limb, N>;

template <size_t N>
constexpr Limbs<N> fromHex(const char *hex)
{
    Limbs<N> x{};
    size_t len = 0;
    while (hex[len])
        ++len;
    for (size_t i = 0; i < len; ++i) {
        char c = hex[len - 1 - i];
        Limb d = c <= '9' ? Limb(c - '0') : Limb(c - 'a' + 10);
        x[i / 16] |= d << (4 * (i % 16));
    }
    return x;
}

template <size_t N>
constexpr std::array<uint8_t, 8 * N> toBytes(const Limbs<N> &x)
{
    std::array<uint8_t, 8 * N> out{};
    for (size_t i = 0; i < 8 * N; ++i)
        out[8 * N - 1 - i] = uint8_t(x[i / 8] >> (8 * (i % 8)));
    return out;
}

// The compile-time constants of one odd modulus below 2^(64 N).
template <size_t N>
struct Modulus {
    Limbs<N> m, r2, one; // R^2 mod m, R mod m
    Limb m0i;
};

template <size_t N>
constexpr Modulus<N> makeModulus(const char *hex)
{
    Modulus<N> k{};
    k.m = fromHex<N>(hex);
    k.m0i = bn::negInverse(k.m[0]);
    Limbs<N> x{};
    x[0] = 1;
    for (size_t i = 0; i < 128 * N; ++i) {
        Limb carry = 0;
        for (size_t j = 0; j < N; ++j) {
            Limb next = x[j] >> 63;
            x[j] = (x[j] << 1) | carry;
            carry = next;
        }
        Limbs<N> t{};
        Limb borrow = 0;
        for (size_t j = 0; j < N; ++j) {
            Wide z = (Wide)x[j] - k.m[j] - borrow;
            t[j] = (Limb)z;
            borrow = (Limb)(z >> 64) & 1;
        }
        if (carry || !borrow)
            x = t;
        if (i + 1 == 64 * N)
            k.one = x;
    }
    k.r2 = x;
    return k;
}

template <size_t N>
struct Elem {
    Limb v[N];
};

// Residues modulo K.m in Montgomery form.
template <size_t N, const Modulus<N> &K>
struct Residues {
    using Fe = Elem<N>;
    static constexpr size_t kLimbs = N;

    static void mul(Fe &d, const Fe &a, const Fe &b) { bn::montMulFixed<N>(d.v, a.v, b.v, K.m.data(), K.m0i); }
    static void sqr(Fe &d, const Fe &a) { bn::montSqrFixed<N>(d.v, a.v, K.m.data(), K.m0i); }
    static void add(Fe &d, const Fe &a, const Fe &b)
    {
        Limb sum[N], t[N], carry = 0, borrow = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i) {
            Wide z = (Wide)a.v[i] + b.v[i] + carry;
            sum[i] = (Limb)z;
            carry = (Limb)(z >> 64);
        }
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i) {
            Wide z = (Wide)sum[i] - K.m[i] - borrow;
            t[i] = (Limb)z;
            borrow = (Limb)(z >> 64) & 1;
        }
        Limb keep = bn::mask(borrow & (carry ^ 1));
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i)
            d.v[i] = t[i] ^ ((t[i] ^ sum[i]) & keep);
    }
    static void sub(Fe &d, const Fe &a, const Fe &b)
    {
        Limb diff[N], borrow = 0, carry = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i) {
            Wide z = (Wide)a.v[i] - b.v[i] - borrow;
            diff[i] = (Limb)z;
            borrow = (Limb)(z >> 64) & 1;
        }
        Limb m = bn::mask(borrow);
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i) {
            Wide z = (Wide)diff[i] + (K.m[i] & m) + carry;
            d.v[i] = (Limb)z;
            carry = (Limb)(z >> 64);
        }
    }
    static void toMont(Fe &d, const Fe &a) { mul(d, a, fe(K.r2)); }
    static void fromMont(Fe &d, const Fe &a)
    {
        Fe one{};
        one.v[0] = 1;
        mul(d, a, one);
    }
    // The inverse of a Montgomery residue (0 for 0): modular division of
    // R^2 by it, a constant-time binary GCD.
    static void invert(Fe &d, const Fe &a)
    {
        Fe x = fe(K.r2);
        Limb ok = bn::modDiv(x.v, a.v, K.m.data(), N);
        Fe zero{};
        d = x;
        bn::select(d.v, zero.v, N, ~bn::mask(ok));
    }
    static Fe fe(const Limbs<N> &x)
    {
        Fe f;
        for (size_t i = 0; i < N; ++i)
            f.v[i] = x[i];
        return f;
    }
    static Fe one() { return fe(K.one); }
    static constexpr const Limbs<N> &modulus() { return K.m; }
    // a - m when a >= m, for a < 2m.
    static void reduceOnce(Fe &a)
    {
        Fe t = a;
        Limb borrow = bn::subIf(t.v, K.m.data(), N, 1);
        bn::select(a.v, t.v, N, bn::mask(borrow ^ 1));
    }
    // m - a when 2a > m (a < m, m odd): the smaller of a and -a.
    static void lowHalf(Fe &a)
    {
        Fe twice, neg = fe(K.m);
        add(twice, a, a); // 2a mod m is odd exactly when 2a > m
        bn::subIf(neg.v, a.v, N, 1);
        bn::select(a.v, neg.v, N, bn::mask(twice.v[0] & 1));
    }
    static Limb isZero(const Fe &a) { return bn::isZero(a.v, N); }
    static Limb equal(const Fe &a, const Fe &b) { return bn::equal(a.v, b.v, N); }
    // Big-endian bytes of the field length; the mask says the value is below m.
    static Limb decode(Fe &d, const uint8_t *bytes)
    {
        bn::decode(d.v, N, bytes, 8 * N);
        return bn::less(d.v, K.m.data(), N);
    }
    static void encode(uint8_t *bytes, const Fe &a) { bn::encode(bytes, 8 * N, a.v, N); }
};

// ---- the two curves ----

// P-256's field has arithmetic of its own (crypto/p256_internal.h, which
// every user of Curve<P256> includes).
struct P256Field;

inline constexpr Modulus<4> kP256Field =
    makeModulus<4>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
inline constexpr Modulus<4> kP256Order =
    makeModulus<4>("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
inline constexpr Modulus<6> kP384Field = makeModulus<6>(
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");
inline constexpr Modulus<6> kP384Order = makeModulus<6>(
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");

struct P256 {
    using F = P256Field;
    using S = Residues<4, kP256Order>;
    static constexpr size_t kSize = 32, kPoint = 65;
    static constexpr Limbs<4> kB = fromHex<4>("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    static constexpr Limbs<4> kGx = fromHex<4>("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    static constexpr Limbs<4> kGy = fromHex<4>("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
    static constexpr cstr kName = "p256";
};

struct P384 {
    using F = Residues<6, kP384Field>;
    using S = Residues<6, kP384Order>;
    static constexpr size_t kSize = 48, kPoint = 97;
    static constexpr Limbs<6> kB = fromHex<6>(
        "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef");
    static constexpr Limbs<6> kGx = fromHex<6>(
        "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7");
    static constexpr Limbs<6> kGy = fromHex<6>(
        "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f");
    static constexpr cstr kName = "p384";
};

// ---- points ----

template <class C>
struct Curve {
    using F = typename C::F;
    using S = typename C::S;
    using Fe = typename F::Fe;
    static constexpr size_t N = F::kLimbs, kSize = C::kSize, kPoint = C::kPoint;

    // Jacobian (X : Y : Z) in Montgomery form; Z = 0 is the point at infinity.
    struct Point {
        Fe x, y, z;
    };

    // The encoded generator, as every multiple of it starts from.
    static constexpr std::array<uint8_t, kPoint> generator()
    {
        std::array<uint8_t, kPoint> g{};
        auto x = toBytes<N>(C::kGx), y = toBytes<N>(C::kGy);
        g[0] = 0x04;
        for (size_t i = 0; i < kSize; ++i) {
            g[1 + i] = x[i];
            g[1 + kSize + i] = y[i];
        }
        return g;
    }
    static constexpr std::array<uint8_t, kPoint> kGenerator = generator();

    // 2P with a = -3 (dbl-2001-b, 3M + 5S); doubling infinity gives infinity.
    static void dbl(Point &r, const Point &p)
    {
        Fe delta, gamma, beta, alpha, t, u;
        F::sqr(delta, p.z);
        F::sqr(gamma, p.y);
        F::mul(beta, p.x, gamma);
        F::sub(t, p.x, delta);
        F::add(u, p.x, delta);
        F::mul(alpha, t, u);
        F::add(t, alpha, alpha);
        F::add(alpha, alpha, t);
        F::add(r.z, p.y, p.z);
        F::sqr(r.z, r.z);
        F::sub(r.z, r.z, gamma);
        F::sub(r.z, r.z, delta);
        F::add(beta, beta, beta);
        F::add(beta, beta, beta); // 4 beta
        F::sqr(r.x, alpha);
        F::add(t, beta, beta);
        F::sub(r.x, r.x, t);
        F::sub(t, beta, r.x);
        F::mul(t, alpha, t);
        F::sqr(gamma, gamma);
        F::add(gamma, gamma, gamma);
        F::add(gamma, gamma, gamma);
        F::add(gamma, gamma, gamma); // 8 gamma^2
        F::sub(r.y, t, gamma);
    }

    // P + Q (add-1998-cmo-2, 12M + 4S) for P != +-Q, neither at infinity;
    // h and s are U2 - U1 and S2 - S1, zero exactly in those cases.
    static void add(Point &r, const Point &p, const Point &q, Fe &h, Fe &s)
    {
        Fe z1z1, z2z2, u1, u2, s1, s2, h2, h3;
        F::sqr(z1z1, p.z);
        F::sqr(z2z2, q.z);
        F::mul(u1, p.x, z2z2);
        F::mul(u2, q.x, z1z1);
        F::mul(s1, p.y, q.z);
        F::mul(s1, s1, z2z2);
        F::mul(s2, q.y, p.z);
        F::mul(s2, s2, z1z1);
        F::sub(h, u2, u1);
        F::sub(s, s2, s1);
        F::sqr(h2, h);
        F::mul(h3, h, h2);
        F::mul(u1, u1, h2); // U1 H^2
        F::mul(z1z1, p.z, q.z);
        F::mul(r.z, z1z1, h);
        F::sqr(r.x, s);
        F::sub(r.x, r.x, h3);
        F::sub(r.x, r.x, u1);
        F::sub(r.x, r.x, u1);
        F::sub(u1, u1, r.x);
        F::mul(u1, s, u1);
        F::mul(s1, s1, h3);
        F::sub(r.y, u1, s1);
    }

    static void add(Point &r, const Point &p, const Point &q)
    {
        Fe h, s;
        add(r, p, q, h, s);
    }

    // Any P + Q on public points: infinity, doubling and opposite points
    // are branched on.
    static void addPublic(Point &r, const Point &p, const Point &q)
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
        add(sum, p, q, h, s);
        if (F::isZero(h)) {
            if (F::isZero(s))
                dbl(r, p);
            else
                r = Point{};
            return;
        }
        r = sum;
    }

    static void negate(Point &r, const Point &p)
    {
        r = p;
        Fe zero{};
        F::sub(r.y, zero, p.y);
    }

    static void select(Point &d, const Point &s, Limb mask)
    {
        bn::select(d.x.v, s.x.v, N, mask);
        bn::select(d.y.v, s.y.v, N, mask);
        bn::select(d.z.v, s.z.v, N, mask);
    }

    // SEC 1 uncompressed decoding and the curve check, every condition
    // folded into the returned mask (all ones for a valid point).
    static Limb decode(Point &p, const uint8_t *bytes)
    {
        Fe x, y, rhs, lhs, t;
        Limb ok = bn::equalWord(bytes[0], 0x04);
        ok &= F::decode(x, bytes + 1) & F::decode(y, bytes + 1 + kSize);
        F::toMont(p.x, x);
        F::toMont(p.y, y);
        p.z = F::one();
        F::sqr(lhs, p.y);
        F::sqr(rhs, p.x);
        F::mul(rhs, rhs, p.x);
        F::add(t, p.x, p.x);
        F::add(t, t, p.x);
        F::sub(rhs, rhs, t);
        F::toMont(t, F::fe(C::kB));
        F::add(rhs, rhs, t);
        ok &= F::equal(lhs, rhs);
        return bn::mask(ok);
    }

    // Affine X and Y (plain) of a point; the mask says it is not infinity.
    static Limb affine(Fe &x, Fe &y, const Point &p)
    {
        Fe zi, zi2;
        F::invert(zi, p.z);
        F::sqr(zi2, zi);
        F::mul(x, p.x, zi2);
        F::mul(zi2, zi2, zi);
        F::mul(y, p.y, zi2);
        F::fromMont(x, x);
        F::fromMont(y, y);
        return bn::mask(F::isZero(p.z) ^ 1);
    }

    static Limb encode(uint8_t *out, const Point &p)
    {
        Fe x, y;
        Limb ok = affine(x, y, p);
        out[0] = 0x04;
        F::encode(out + 1, x);
        F::encode(out + 1 + kSize, y);
        return ok;
    }

    // [k]P for a big-endian scalar of the field length, in constant time:
    // 4-bit windows from the top, each four doublings and one addition of a
    // multiple 0..15 of P read from the table by a masked scan. The
    // accumulator stays "infinity" (by mask) until the first non-zero window
    // copies its multiple in. For P of prime order n and 0 < k < n, no
    // addition meets its exceptional cases.
    static void multiply(Point &r, const uint8_t *k, const Point &p)
    {
        Point table[15], acc{}, sel, sum;
        Wipe w0(table);
        Wipe w1(acc);
        Wipe w2(sel);
        Wipe w3(sum);
        table[0] = p;
        for (size_t i = 1; i < 15; ++i) {
            if (i % 2)
                dbl(table[i], table[i / 2]);
            else
                add(table[i], table[i - 1], p);
        }
        Limb infinity = ~Limb(0);
        for (size_t i = 0; i < 2 * kSize; ++i) {
            Limb window = (k[i / 2] >> (i % 2 ? 0 : 4)) & 15;
            for (int d = 0; d < 4; ++d)
                dbl(acc, acc);
            sel = Point{};
            for (size_t j = 0; j < 15; ++j)
                select(sel, table[j], bn::mask(bn::equalWord(window, j + 1)));
            add(sum, acc, sel);
            Limb none = bn::mask(bn::equalWord(window, 0));
            select(acc, sum, ~infinity & ~none);
            select(acc, sel, infinity);
            infinity &= none;
        }
        r = acc;
        // Infinity (k = 0) leaves Z = 0 for the caller's check.
        bn::select(r.z.v, Fe{}.v, N, infinity);
    }

    // Width-5 NAF of a scalar below 2^(64 N): digits odd in [-15, 15] or 0.
    static void wnaf(int8_t *digits, const uint8_t *scalar)
    {
        Limb k[N + 1] = {};
        bn::decode(k, N, scalar, kSize);
        for (size_t i = 0; i <= 64 * N; ++i) {
            int8_t d = 0;
            if (k[0] & 1) {
                int v = (int)(k[0] & 31);
                d = (int8_t)(v >= 16 ? v - 32 : v);
                // k -= d
                Limb sub = (Limb)(int64_t)d;
                Limb fill = d < 0 ? ~Limb(0) : 0, borrow = 0;
                for (size_t j = 0; j <= N; ++j) {
                    Limb s = j == 0 ? sub : fill;
                    Wide z = (Wide)k[j] - s - borrow;
                    k[j] = (Limb)z;
                    borrow = (Limb)(z >> 64) & 1;
                }
            }
            digits[i] = d;
            for (size_t j = 0; j <= N; ++j)
                k[j] = (k[j] >> 1) | (j < N ? k[j + 1] << 63 : 0);
        }
    }

    static void addDigit(Point &r, int8_t d, const Point *odd, Point &scratch)
    {
        if (d > 0) {
            addPublic(r, r, odd[d / 2]);
        } else if (d < 0) {
            negate(scratch, odd[-d / 2]);
            addPublic(r, r, scratch);
        }
    }

    // [a]G + [b]Q on public scalars and point (verification): interleaved
    // width-5 NAF over odd multiples built per call.
    static void multiplyPublic(Point &r, const uint8_t *a, const uint8_t *b, const Point &q)
    {
        Point g, tg[8], tq[8], twice, neg;
        decode(g, kGenerator.data());
        auto odd = [](Point *t, const Point &p, Point &twice) {
            t[0] = p;
            dbl(twice, p);
            for (int i = 1; i < 8; ++i)
                addPublic(t[i], t[i - 1], twice);
        };
        odd(tg, g, twice);
        odd(tq, q, twice);
        int8_t da[64 * N + 1], db[64 * N + 1];
        wnaf(da, a);
        wnaf(db, b);
        r = Point{};
        for (size_t i = 64 * N + 1; i-- > 0;) {
            if (!F::isZero(r.z))
                dbl(r, r);
            addDigit(r, da[i], tg, neg);
            addDigit(r, db[i], tq, neg);
        }
    }

    // A private scalar is valid in [1, n - 1]; the comparison runs over
    // every limb.
    static Limb scalarValid(const uint8_t *k)
    {
        typename S::Fe x;
        Limb below = S::decode(x, k);
        return bn::mask(below & (S::isZero(x) ^ 1));
    }
};

// Curve and signature errors: kind PROTOCOL for every code (4 included),
// domain "tuz.crypto".
void curveError(cstr operation, cstr message, int32_t code);

// Strict DER of an ECDSA signature into r || s of scalarSize bytes each
// (1 to 66); raw is written only on success, and nothing is raised.
bool ecdsaDerDecode(const uint8_t *der, size_t derSize, uint8_t *raw, size_t scalarSize);

} // namespace tuz::crypto::ec

#endif
