// The big-integer layer against libcrypto's BIGNUM on random and extreme
// operands (all-ones limbs, moduli just below 2^(64 L), values next to the
// modulus) where carries propagate furthest: Montgomery multiplication and
// squaring at every limb count RSA uses and at the fixed curve sizes,
// reduction, R^2, long-division shifts, both exponentiations, schoolbook
// products and modular division, invertible or not. Each test runs on the
// MULX/ADX kernels and, in its second run, on the portable ones.
// TUZ_CRYPTO_LONG=1 multiplies the case counts by 20.
#include "crypto/bigint_internal.h"
#include "crypto/p256_internal.h"
#include "tuz/crypto/crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

using namespace cryptotest;
using namespace tuz::crypto::bn;

namespace {

int rounds(int base) { return getenv("TUZ_CRYPTO_LONG") ? 20 * base : base; }

struct BnCtx {
    BN_CTX *ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

// Owned BIGNUM of L little-endian limbs.
struct Big {
    BIGNUM *bn = BN_new();
    Big() = default;
    Big(const Limb *x, size_t L) { BN_lebin2bn(reinterpret_cast<const uint8_t *>(x), (int)(8 * L), bn); }
    ~Big() { BN_free(bn); }
    Big(const Big &) = delete;
    std::string hex() const
    {
        char *s = BN_bn2hex(bn);
        std::string out = s;
        OPENSSL_free(s);
        return out;
    }
};

std::string hexOf(const Limb *x, size_t L) { return Big(x, L).hex(); }

// Operands that stress carries: random, all ones, or one limb pattern.
void fill(std::mt19937_64 &rng, Limb *x, size_t L)
{
    int kind = rng() % 4;
    for (size_t i = 0; i < L; ++i)
        x[i] = kind == 0 ? ~Limb(0) : kind == 1 ? (rng() % 2 ? ~Limb(0) : rng()) : rng();
}

// An odd modulus with a non-zero top limb, often just below 2^(64 L).
void modulus(std::mt19937_64 &rng, Limb *m, size_t L)
{
    fill(rng, m, L);
    if (rng() % 3 == 0)
        m[L - 1] >>= rng() % 63;
    m[L - 1] |= m[L - 1] ? 0 : 1;
    m[0] |= 1;
    if (L == 1 && m[0] < 3)
        m[0] = 3;
}

void store(const BIGNUM *v, Limb *x, size_t L)
{
    zero(x, L);
    BN_bn2lebinpad(v, reinterpret_cast<uint8_t *>(x), (int)(8 * L));
}

// A value below m: random bits reduced, or m - 1, or a small one.
void below(std::mt19937_64 &rng, Limb *x, const Limb *m, size_t L, const BnCtx &c)
{
    int kind = rng() % 5;
    fill(rng, x, L);
    Big v(x, L), mm(m, L);
    if (kind == 0)
        BN_sub(v.bn, mm.bn, BN_value_one());
    else if (kind == 1)
        BN_set_word(v.bn, rng() % 4);
    else
        BN_nnmod(v.bn, v.bn, mm.bn, c.ctx);
    store(v.bn, x, L);
}

// x R^k mod m for the Montgomery radix R = 2^(64 L), k may be negative.
std::string withRadix(const BIGNUM *x, const BIGNUM *m, size_t L, int k, const BnCtx &c)
{
    Big r, out;
    BN_one(r.bn);
    BN_lshift(r.bn, r.bn, (int)(64 * L));
    if (k < 0)
        BN_mod_inverse(r.bn, r.bn, m, c.ctx);
    BN_copy(out.bn, x);
    for (int i = 0; i < (k < 0 ? -k : k); ++i)
        BN_mod_mul(out.bn, out.bn, r.bn, m, c.ctx);
    BN_nnmod(out.bn, out.bn, m, c.ctx);
    return out.hex();
}

const size_t kLimbCounts[] = {1, 2, 3, 4, 5, 6, 8, 9, 16, 17, 24, 32, 48, 64, 65, 96, 128};

TEST(BigInt, MontgomeryMultiplyAndSquare)
{
    BnCtx c;
    std::mt19937_64 rng(61);
    for (size_t L : kLimbCounts) {
        for (int i = 0; i < rounds(L > 32 ? 6 : 40); ++i) {
            Limb m[kMaxLimbs], a[kMaxLimbs], b[kMaxLimbs], d[kMaxLimbs], s[kMaxLimbs];
            modulus(rng, m, L);
            below(rng, a, m, L, c);
            below(rng, b, m, L, c);
            Limb m0i = negInverse(m[0]);
            ASSERT_EQ(m[0] * (0 - m0i), 1u);
            montMul(d, a, b, m, m0i, L);
            montSqr(s, a, m, m0i, L);
            Big A(a, L), B(b, L), M(m, L), ab, aa;
            BN_mul(ab.bn, A.bn, B.bn, c.ctx);
            BN_sqr(aa.bn, A.bn, c.ctx);
            ASSERT_EQ(hexOf(d, L), withRadix(ab.bn, M.bn, L, -1, c)) << L;
            ASSERT_EQ(hexOf(s, L), withRadix(aa.bn, M.bn, L, -1, c)) << L;
            // The product of two values below m, reduced from 2L limbs.
            Limb wide[2 * kMaxLimbs];
            mulPlain(wide, a, b, L);
            ASSERT_EQ(hexOf(wide, 2 * L), ab.hex());
            montReduce(d, wide, m, m0i, L);
            ASSERT_EQ(hexOf(d, L), withRadix(ab.bn, M.bn, L, -1, c));
            copy(d, a, L);
            fromMont(d, m, m0i, L);
            ASSERT_EQ(hexOf(d, L), withRadix(A.bn, M.bn, L, -1, c));
        }
    }
}

// R^2 three ways (public long division, constant-time doubling from a
// known lower bound, and the division shift of any x) against BIGNUM.
TEST(BigInt, RadixSquareAndShifts)
{
    BnCtx c;
    std::mt19937_64 rng(62);
    for (size_t L : kLimbCounts) {
        if (L < 2)
            continue;
        for (int i = 0; i < rounds(L > 32 ? 4 : 20); ++i) {
            Limb m[kMaxLimbs], r2[kMaxLimbs], r2ct[kMaxLimbs], x[kMaxLimbs];
            modulus(rng, m, L);
            Big M(m, L), one;
            BN_one(one.bn);
            std::string want = withRadix(one.bn, M.bn, L, 2, c);
            r2Public(r2, m, L);
            ASSERT_EQ(hexOf(r2, L), want) << L;
            size_t bits = BN_num_bits(M.bn), low = rng() % bits;
            montR2(r2ct, m, negInverse(m[0]), L, low);
            ASSERT_EQ(hexOf(r2ct, L), want) << L << " from bit " << low;
            below(rng, x, m, L, c);
            Big X(x, L);
            shiftMod(x, m, L, L);
            ASSERT_EQ(hexOf(x, L), withRadix(X.bn, M.bn, L, 1, c)) << L;
        }
    }
}

TEST(BigInt, Exponentiation)
{
    BnCtx c;
    std::mt19937_64 rng(63);
    for (size_t L : {1, 2, 4, 9, 16, 33, 64, 128}) {
        for (int i = 0; i < rounds(L > 32 ? 2 : 6); ++i) {
            Limb m[kMaxLimbs], x[kMaxLimbs], r2[kMaxLimbs], one[kMaxLimbs] = {1}, oneM[kMaxLimbs];
            modulus(rng, m, L);
            below(rng, x, m, L, c);
            Limb m0i = negInverse(m[0]);
            montR2(r2, m, m0i, L, 0);
            montMul(oneM, r2, one, m, m0i, L);
            Bytes e = randomBytes(rng, 1 + rng() % (L > 16 ? 40 : 130));
            if (rng() % 3 == 0)
                e[0] = 0; // leading zeros cost work but change nothing
            e.back() |= 1;
            Big X(x, L), M(m, L), E, want;
            BN_bin2bn(e.data(), (int)e.size(), E.bn);
            BN_mod_exp(want.bn, X.bn, E.bn, M.bn, c.ctx);
            Limb y[kMaxLimbs];
            montMul(y, x, r2, m, m0i, L);
            powSecret(y, e.data(), e.size(), m, m0i, oneM, L);
            fromMont(y, m, m0i, L);
            ASSERT_EQ(hexOf(y, L), want.hex()) << L;
            montMul(y, x, r2, m, m0i, L);
            powPublic(y, e.data(), e.size(), m, m0i, L);
            fromMont(y, m, m0i, L);
            ASSERT_EQ(hexOf(y, L), want.hex()) << L;
        }
    }
}

// The paired 52-bit exponentiation of the CRT halves against the 64-bit
// one and BIGNUM, on operands that stress its carries: 0, 1, m - 1, values
// whose 52-bit limbs are all ones, moduli of all-ones limbs, exponents of
// zero, one and every length up to the modulus. Skipped without IFMA.
TEST(BigInt, PairedExponentiation)
{
    BnCtx c;
    std::mt19937_64 rng(65);
    bool ran = false;
    for (size_t L : {2, 3, 8, 9, 16, 17}) {
        if (!powSecretPairAvailable(L))
            continue;
        ran = true;
        for (int i = 0; i < rounds(L >= 16 ? 300 : 600); ++i) {
            Limb m[2][kMaxLimbs], x[2][kMaxLimbs], r2[2][kMaxLimbs], one[kMaxLimbs] = {1};
            Bytes e[2];
            std::string want[2];
            for (int h = 0; h < 2; ++h) {
                modulus(rng, m[h], L);
                below(rng, x[h], m[h], L, c);
                Big M(m[h], L), X, E, out;
                if (rng() % 4 == 0) { // 52-bit limbs all ones, below m
                    BN_one(X.bn);
                    BN_lshift(X.bn, X.bn, 52 * (int)((BN_num_bits(M.bn) - 1) / 52));
                    BN_sub_word(X.bn, 1);
                    store(X.bn, x[h], L);
                }
                BN_copy(X.bn, Big(x[h], L).bn);
                int kind = rng() % 8;
                e[h] = randomBytes(rng, kind == 0 ? 8 * L : 1 + rng() % 6);
                if (kind == 1)
                    e[h].assign(1 + rng() % 3, 0);
                else if (kind == 2)
                    e[h] = {0, 1};
                BN_bin2bn(e[h].data(), (int)e[h].size(), E.bn);
                BN_mod_exp(out.bn, X.bn, E.bn, M.bn, c.ctx);
                want[h] = out.hex();
                montR2(r2[h], m[h], negInverse(m[h][0]), L, 0);
                // The 64-bit kernels agree with BIGNUM first.
                Limb y[kMaxLimbs], oneM[kMaxLimbs];
                Limb m0i = negInverse(m[h][0]);
                montMul(oneM, r2[h], one, m[h], m0i, L);
                montMul(y, x[h], r2[h], m[h], m0i, L);
                powSecret(y, e[h].data(), e[h].size(), m[h], m0i, oneM, L);
                fromMont(y, m[h], m0i, L);
                ASSERT_EQ(hexOf(y, L), want[h]) << L;
            }
            powSecretPair(x[0], e[0].data(), e[0].size(), m[0], r2[0], x[1], e[1].data(), e[1].size(), m[1], r2[1],
                          L);
            for (int h = 0; h < 2; ++h)
                ASSERT_EQ(hexOf(x[h], L), want[h]) << L << " half " << h << " m=" << hexOf(m[h], L);
        }
    }
    if (!ran)
        GTEST_SKIP() << "no AVX-512 IFMA (or the portable code was asked for)";
}

// The paired public-exponent power (both values under one modulus, as the
// RSA re-checks use it) against BIGNUM, at every size it takes.
TEST(BigInt, PairedPublicExponentiation)
{
    BnCtx c;
    std::mt19937_64 rng(66);
    bool ran = false;
    for (size_t L : {2, 8, 16, 17, 24, 32}) {
        if (!powPublicPairAvailable(L))
            continue;
        ran = true;
        for (int i = 0; i < rounds(60); ++i) {
            Limb m[kMaxLimbs], x[2][kMaxLimbs], r2[kMaxLimbs];
            modulus(rng, m, L);
            montR2(r2, m, negInverse(m[0]), L, 0);
            Bytes e = i % 4 ? randomBytes(rng, 1 + rng() % 4) : Bytes{0x01, 0x00, 0x01};
            e.back() |= 1;
            Big M(m, L), E;
            BN_bin2bn(e.data(), (int)e.size(), E.bn);
            std::string want[2];
            for (int h = 0; h < 2; ++h) {
                below(rng, x[h], m, L, c);
                Big X(x[h], L), out;
                BN_mod_exp(out.bn, X.bn, E.bn, M.bn, c.ctx);
                want[h] = out.hex();
            }
            powPublicPair(x[0], x[1], e.data(), e.size(), m, r2, L);
            for (int h = 0; h < 2; ++h)
                ASSERT_EQ(hexOf(x[h], L), want[h]) << L << " m=" << M.hex();
        }
    }
    if (!ran)
        GTEST_SKIP() << "no AVX-512 IFMA (or the portable code was asked for)";
}

// m = f k for a small odd f and y a multiple of f: not invertible.
void sharedFactor(std::mt19937_64 &rng, Limb *m, Limb *y, size_t L, const BnCtx &c)
{
    Limb k[kMaxLimbs] = {};
    fill(rng, k, L - 1);
    k[0] |= 1;
    Big K(k, L - 1), M, Y;
    BN_ULONG f = 3 + 2 * (rng() % 500);
    BN_copy(M.bn, K.bn);
    BN_mul_word(M.bn, f);
    BN_set_word(Y.bn, f * (1 + rng() % 1000));
    BN_nnmod(Y.bn, Y.bn, M.bn, c.ctx);
    store(M.bn, m, L);
    store(Y.bn, y, L);
}

// x / y mod m: the quotient when gcd(y, m) = 1, and "not invertible"
// exactly when it is not (y = 0, y sharing a factor with m).
TEST(BigInt, ModularDivision)
{
    BnCtx c;
    std::mt19937_64 rng(64);
    for (size_t L : kLimbCounts) {
        for (int i = 0; i < rounds(L > 32 ? 8 : 60); ++i) {
            Limb m[kMaxLimbs], x[kMaxLimbs], y[kMaxLimbs];
            modulus(rng, m, L);
            below(rng, x, m, L, c);
            below(rng, y, m, L, c);
            if (rng() % 4 == 0 && L > 1)
                sharedFactor(rng, m, y, L, c);
            if (rng() % 10 == 0)
                zero(y, L);
            Big M(m, L), X(x, L), Y(y, L), g, inv, want;
            BN_nnmod(X.bn, X.bn, M.bn, c.ctx);
            zero(x, L);
            BN_bn2lebinpad(X.bn, reinterpret_cast<uint8_t *>(x), (int)(8 * L));
            BN_gcd(g.bn, Y.bn, M.bn, c.ctx);
            bool invertible = BN_is_one(g.bn);
            Limb ok = modDiv(x, y, m, L);
            ASSERT_EQ(ok, invertible ? 1u : 0u) << L << " y=" << Y.hex() << " m=" << M.hex();
            if (invertible) {
                BN_mod_inverse(inv.bn, Y.bn, M.bn, c.ctx);
                BN_mod_mul(want.bn, X.bn, inv.bn, M.bn, c.ctx);
                ASSERT_EQ(hexOf(x, L), want.hex()) << L;
            }
        }
    }
}

// The fixed-size curve arithmetic on both kernels: field and order
// residues of P-256 and P-384, including p - 1 and other extreme operands.
template <class R>
void fixedSize(std::mt19937_64 &rng, const BnCtx &c)
{
    constexpr size_t N = R::kLimbs;
    using Fe = typename R::Fe;
    Fe m = R::fe(R::modulus());
    for (int i = 0; i < rounds(300); ++i) {
        Fe a, b, d, s, sum, diff;
        below(rng, a.v, m.v, N, c);
        below(rng, b.v, m.v, N, c);
        R::mul(d, a, b);
        R::sqr(s, a);
        R::add(sum, a, b);
        R::sub(diff, a, b);
        Big A(a.v, N), B(b.v, N), M(m.v, N), ab, aa, want;
        BN_mul(ab.bn, A.bn, B.bn, c.ctx);
        BN_sqr(aa.bn, A.bn, c.ctx);
        ASSERT_EQ(hexOf(d.v, N), withRadix(ab.bn, M.bn, N, -1, c));
        ASSERT_EQ(hexOf(s.v, N), withRadix(aa.bn, M.bn, N, -1, c));
        BN_mod_add(want.bn, A.bn, B.bn, M.bn, c.ctx);
        ASSERT_EQ(hexOf(sum.v, N), want.hex());
        BN_mod_sub(want.bn, A.bn, B.bn, M.bn, c.ctx);
        ASSERT_EQ(hexOf(diff.v, N), want.hex());
        if (!BN_is_zero(A.bn)) {
            Fe inv;
            R::invert(inv, a); // of a Montgomery residue: (a R)^-1 R = a^-1 R^2 / R
            BN_mod_inverse(want.bn, A.bn, M.bn, c.ctx);
            ASSERT_EQ(hexOf(inv.v, N), withRadix(want.bn, M.bn, N, 2, c));
        }
    }
}

TEST(BigInt, CurveResidues)
{
    BnCtx c;
    std::mt19937_64 rng(65);
    using namespace tuz::crypto::ec;
    fixedSize<P256::F>(rng, c);
    fixedSize<P256::S>(rng, c);
    fixedSize<P384::F>(rng, c);
    fixedSize<P384::S>(rng, c);
}

} // namespace
