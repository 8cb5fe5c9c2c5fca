// P-256 scalar multiplication differential test: the fixed-base table
// walk, the signed-window variable-base multiplication and the verifier's
// [a]G + [b]Q against a plain double-and-add reference over the same
// point formulas, on random scalars and the ones at the edges of the
// recoding and of the group order (0, 1, n - 1, n, values near 2^256,
// runs of equal bits across window boundaries). Runs on both processor
// paths (the portable copy of this test sets TUZ_CRYPTO_CPU=portable).
#include "crypto/p256_internal.h"
#include "tuz/crypto/crypto_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

using namespace tuz::crypto::ec;
using E = Curve<P256>;
using Point = E::Point;
using F = P256Field;
using Scalar = std::array<uint8_t, 32>;

// [k]P by the binary method, right to left: the doublings 2^i P are made
// once per point, then one addition per set bit of each scalar.
class Reference {
public:
    explicit Reference(const Point &p)
    {
        powers_[0] = p;
        for (size_t i = 1; i < 256; ++i)
            E::dbl(powers_[i], powers_[i - 1]);
    }
    Point times(const Scalar &k) const
    {
        Point r{};
        for (size_t bit = 0; bit < 256; ++bit)
            if ((k[31 - bit / 8] >> (bit % 8)) & 1)
                E::addPublic(r, r, powers_[bit]);
        return r;
    }

private:
    Point powers_[256];
};

// Projective equality: X1 Z2^2 = X2 Z1^2 and Y1 Z2^3 = Y2 Z1^3, infinity
// (Z = 0) equal only to itself.
bool same(const Point &a, const Point &b)
{
    bool ia = F::isZero(a.z), ib = F::isZero(b.z);
    if (ia || ib)
        return ia && ib;
    F::Fe za2, zb2, za3, zb3, l, r;
    F::sqr(za2, a.z);
    F::sqr(zb2, b.z);
    F::mul(za3, za2, a.z);
    F::mul(zb3, zb2, b.z);
    F::mul(l, a.x, zb2);
    F::mul(r, b.x, za2);
    if (!F::equal(l, r))
        return false;
    F::mul(l, a.y, zb3);
    F::mul(r, b.y, za3);
    return F::equal(l, r);
}

std::string text(const Point &p)
{
    uint8_t out[65];
    if (!E::encode(out, p))
        return "infinity";
    return cryptotest::toHex(out, sizeof out);
}

Scalar fromHex(const char *h)
{
    Scalar k{};
    auto b = cryptotest::hex(h);
    std::copy(b.begin(), b.end(), k.begin() + (32 - b.size()));
    return k;
}

Point generator()
{
    Point g;
    E::decode(g, E::kGenerator.data());
    return g;
}

// The scalars every run covers, then `random` more.
std::vector<Scalar> scalars(std::mt19937_64 &rng, size_t random)
{
    const char *n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    std::vector<Scalar> out = {
        fromHex("00"),
        fromHex("01"),
        fromHex("02"),
        fromHex("1f"),
        fromHex("20"),
        fromHex("21"),
        fromHex("3f"),
        fromHex("40"),
        fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), // n - 1
        fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f"), // n - 2
        fromHex(n),
        fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"), // n + 1
        fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
        fromHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"),
        fromHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000"),
        fromHex("8000000000000000000000000000000000000000000000000000000000000000"),
        fromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
        fromHex("0820820820820820820820820820820820820820820820820820820820820820"),
        fromHex("f7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df7df"),
        fromHex("8421084210842108421084210842108421084210842108421084210842108421"),
        fromHex("5555555555555555555555555555555555555555555555555555555555555555"),
        fromHex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
    };
    for (uint64_t i = 0; i < 16; ++i) { // just below 2^256 and just above n
        Scalar k;
        k.fill(0xff);
        k[31] = (uint8_t)(0xff - i);
        out.push_back(k);
        k = fromHex(n);
        k[31] = (uint8_t)(k[31] + 2 + i);
        out.push_back(k);
    }
    while (out.size() < random) {
        Scalar k;
        for (auto &b : k)
            b = (uint8_t)rng();
        out.push_back(k);
    }
    return out;
}

// The portable kernel is plain C, which the unoptimised sanitizer build
// runs eight times slower than the MULX one: it gets a sample.
size_t scalarCount() { return cryptotest::portablePath() ? 1500 : 10000; }

// Every scalar through the fixed base and through the variable base on G,
// one reference result shared by both.
TEST(P256Scalar, BaseAndPointOnGeneratorMatchReference)
{
    std::mt19937_64 rng(0x256);
    const Point g = generator();
    const Reference ref(g);
    for (const Scalar &k : scalars(rng, scalarCount())) {
        Point want = ref.times(k), got;
        p256::multiplyBase(got, k.data());
        ASSERT_TRUE(same(got, want)) << "base k=" << cryptotest::toHex(k.data(), 32) << " got " << text(got)
                                     << " want " << text(want);
        p256::multiply(got, k.data(), g);
        ASSERT_TRUE(same(got, want)) << "point k=" << cryptotest::toHex(k.data(), 32) << " got " << text(got)
                                     << " want " << text(want);
    }
}

// The variable base on other points, whose table entries are not affine.
TEST(P256Scalar, PointMatchesReference)
{
    std::mt19937_64 rng(0x6);
    for (int i = 0; i < 4; ++i) {
        Scalar r;
        for (auto &b : r)
            b = (uint8_t)rng();
        Point p, got;
        p256::multiplyBase(p, r.data());
        const Reference ref(p);
        for (const Scalar &k : scalars(rng, cryptotest::portablePath() ? 60 : 250)) {
            p256::multiply(got, k.data(), p);
            ASSERT_TRUE(same(got, ref.times(k))) << cryptotest::toHex(k.data(), 32);
        }
    }
}

// [a]G + [b]Q, public inputs: the sum of two references, including the
// cases where one or both terms vanish or the two terms cancel or coincide.
TEST(P256Scalar, PublicPairMatchesDoubleAndAdd)
{
    std::mt19937_64 rng(0x7);
    const Point g = generator();
    const Reference refG(g);
    Scalar r;
    for (auto &b : r)
        b = (uint8_t)rng();
    Point q;
    p256::multiplyBase(q, r.data());
    const Reference refQ(q);
    std::vector<Scalar> ks = scalars(rng, 600);
    for (size_t i = 0; i + 1 < ks.size(); i += 2) {
        const Scalar &a = ks[i], &b = ks[i + 1];
        Point got, want;
        E::addPublic(want, refG.times(a), refQ.times(b));
        p256::multiplyPublic(got, a.data(), b.data(), q);
        ASSERT_TRUE(same(got, want)) << cryptotest::toHex(a.data(), 32) << " " << cryptotest::toHex(b.data(), 32);
    }
    // Q = G: a + b = n cancels, a = b doubles.
    Scalar one = fromHex("01"), nMinus1 = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    Point got, want;
    p256::multiplyPublic(got, one.data(), nMinus1.data(), g);
    EXPECT_TRUE(F::isZero(got.z)) << text(got);
    p256::multiplyPublic(got, nMinus1.data(), nMinus1.data(), g);
    E::dbl(want, refG.times(nMinus1));
    EXPECT_TRUE(same(got, want)) << text(got);
}

} // namespace

// The field squaring against the generic Montgomery product on values
// below p, those whose limbs are all ones or zero (longest carry chains)
// and random ones; on processors with MULX this is the dedicated kernel.
TEST(P256Field, SquaringMatchesGenericProduct)
{
    const F::Fe p = F::fe(kP256Field.m);
    std::vector<F::Fe> values;
    for (int mask = 0; mask < 16; ++mask) {
        F::Fe v{};
        for (int l = 0; l < 4; ++l)
            v.v[l] = (mask >> l) & 1 ? ~Limb(0) : 0;
        values.push_back(v);
    }
    for (Limb k = 1; k < 8; ++k) { // p - k
        F::Fe v = p;
        v.v[0] -= k;
        values.push_back(v);
    }
    std::mt19937_64 rng(0x5a);
    while (values.size() < 20000) {
        F::Fe v;
        for (auto &l : v.v)
            l = rng();
        values.push_back(v);
    }
    for (F::Fe v : values) {
        F::reduceOnce(v); // every input below p, as the kernels require
        F::Fe got, want;
        F::sqr(got, v);
        F::Residues::mul(want, v, v);
        ASSERT_TRUE(F::equal(got, want)) << std::hex << v.v[3] << ' ' << v.v[2] << ' ' << v.v[1] << ' ' << v.v[0];
    }
}
