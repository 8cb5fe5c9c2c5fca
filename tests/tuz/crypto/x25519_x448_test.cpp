// X25519 and X448 through one table of the two curves: RFC 7748 answers
// and loops, the Diffie-Hellman examples, Wycheproof's X25519 edge cases,
// low-order and zero peers (refused by Shared with the output untouched,
// zero and successful from the raw function), the ignored top bit and
// non-canonical u, overlap rules, key pairs and their random source, and
// libcrypto's EVP_PKEY_X25519 and EVP_PKEY_X448 as differential peers in
// both directions, on random keys and on u and scalars made of the limb
// values where carries and reductions turn.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "hash/random_internal.h"
#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>

using namespace cryptotest;

namespace {

struct Curve {
    const char *name;
    size_t size;
    int evpType;
    uint8_t base;
    const char *operation;
    const char *message;
    bool (*raw)(const void *, const void *, void *);
    bool (*pub)(const void *, void *);
    bool (*shared)(const void *, const void *, void *);
    bool (*keyPair)(void *, void *);
    // Clamping as the curve defines it.
    bool clamped(const Bytes &k) const
    {
        if (size == 32)
            return (k[0] & 7) == 0 && (k[31] & 0xC0) == 0x40;
        return (k[0] & 3) == 0 && (k[55] & 0x80) == 0x80;
    }
};

void PrintTo(const Curve &c, std::ostream *os) { *os << c.name; }

const Curve kCurves[] = {
    {"x25519", 32, EVP_PKEY_X25519, 9, "x25519-shared",
     "the peer X25519 public key produced an all-zero shared secret", tuzX25519, tuzX25519Public, tuzX25519Shared,
     tuzX25519KeyPair},
    {"x448", 56, EVP_PKEY_X448, 5, "x448-shared", "the peer X448 public key produced an all-zero shared secret",
     tuzX448, tuzX448Public, tuzX448Shared, tuzX448KeyPair},
};

// Little-endian encodings of small values and of p + small values.
Bytes small(const Curve &c, unsigned v)
{
    Bytes b(c.size);
    b[0] = (uint8_t)v;
    return b;
}

Bytes primePlus(const Curve &c, unsigned v)
{
    Bytes b(c.size, 0xFF); // p = 2^255 - 19 or 2^448 - 2^224 - 1
    if (c.size == 32) {
        b[0] = 0xED;
        b[31] = 0x7F;
    } else {
        b[28] = 0xFE;
    }
    for (size_t i = 0; v; ++i, v >>= 8) {
        unsigned sum = b[i] + (v & 0xFF);
        b[i] = (uint8_t)sum;
        v += sum & 0x100; // carry into the next byte
    }
    return b;
}

Bytes raw(const Curve &c, const Bytes &k, const Bytes &u)
{
    Bytes out(c.size);
    EXPECT_TRUE(c.raw(k.data(), u.data(), out.data()));
    return out;
}

// The peer side: libcrypto's derive with our scalar against a raw peer u.
Bytes evpDerive(const Curve &c, const Bytes &k, const Bytes &u)
{
    EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(c.evpType, nullptr, k.data(), k.size());
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(c.evpType, nullptr, u.data(), u.size());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
    Bytes out(c.size);
    size_t n = out.size();
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, out.data(), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
    if (!ok)
        out.clear();
    return out;
}

Bytes evpPublic(const Curve &c, const Bytes &k)
{
    EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(c.evpType, nullptr, k.data(), k.size());
    Bytes out(c.size);
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(priv, out.data(), &n), 1);
    EVP_PKEY_free(priv);
    return out;
}

class Montgomery : public ::testing::TestWithParam<Curve> {
protected:
    void TearDown() override { tuzSecureRandomSetSource(nullptr); }
};

TEST_P(Montgomery, Rfc7748)
{
    const Curve &c = GetParam();
    Bytes k = small(c, c.base), u = k;
    int done = 0;
    for (const Case &v : readCases(std::string(c.name) + ".txt")) {
        if (v.kind == "rfc7748") {
            EXPECT_EQ(toHex(raw(c, v.bytes("scalar"), v.bytes("u"))), v.text("out")) << v.line;
        } else if (v.kind == "iterate") {
            uint64_t rounds = v.number("rounds");
            if (rounds > 1000 && !getenv("TUZ_CRYPTO_LONG"))
                continue; // a minute of work: TUZ_CRYPTO_LONG=1 runs it
            for (; done < (int)rounds; ++done) {
                Bytes next = raw(c, k, u);
                u = k;
                k = next;
            }
            EXPECT_EQ(toHex(k), v.text("k")) << rounds;
        } else if (v.kind == "dh") {
            Bytes a = v.bytes("alice"), b = v.bytes("bob"), pa(c.size), pb(c.size), s1(c.size), s2(c.size);
            ASSERT_TRUE(c.pub(a.data(), pa.data()));
            ASSERT_TRUE(c.pub(b.data(), pb.data()));
            EXPECT_EQ(toHex(pa), v.text("alicepublic"));
            EXPECT_EQ(toHex(pb), v.text("bobpublic"));
            ASSERT_TRUE(c.shared(a.data(), pb.data(), s1.data()));
            ASSERT_TRUE(c.shared(b.data(), pa.data(), s2.data()));
            EXPECT_EQ(toHex(s1), v.text("shared"));
            EXPECT_EQ(toHex(s2), v.text("shared"));
        }
    }
}

// Secrets and intermediate values at the field's edges (0, 1, p - 1, just
// below 2^255), which only a correct final reduction and carry handling
// produce.
TEST_P(Montgomery, WycheproofEdgeCases)
{
    const Curve &c = GetParam();
    if (c.size != 32)
        GTEST_SKIP() << "X25519 only";
    int seen = 0;
    for (const Case &v : readCases("x25519_wycheproof.txt")) {
        EXPECT_EQ(toHex(raw(c, v.bytes("scalar"), v.bytes("u"))), v.text("out")) << v.text("id");
        ++seen;
    }
    EXPECT_EQ(seen, 38);
}

// Peers whose every multiple is zero: Shared refuses them with the
// key-agreement error and leaves the output as it was; the raw function
// answers the zero output as success.
TEST_P(Montgomery, ZeroResultPeers)
{
    const Curve &c = GetParam();
    std::vector<Bytes> peers = {small(c, 0), small(c, 1), primePlus(c, 0), primePlus(c, 1)};
    if (c.size == 32) {
        peers.push_back(hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")); // order 8
        peers.push_back(hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")); // order 8
        peers.push_back(hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")); // p - 1
        Bytes zeroTop = small(c, 0), oneTop = small(c, 1);
        zeroTop[31] = oneTop[31] = 0x80; // bit 255 ignored
        peers.push_back(zeroTop);
        peers.push_back(oneTop);
    }
    std::mt19937_64 rng(11);
    Bytes k = randomBytes(rng, c.size);
    for (const Bytes &peer : peers) {
        Bytes out(c.size, 0xA5);
        EXPECT_FALSE(c.shared(k.data(), peer.data(), out.data())) << toHex(peer);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), c.message);
        expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_KEY_AGREEMENT, c.operation});
        EXPECT_EQ(out, Bytes(c.size, 0xA5));
        EXPECT_EQ(raw(c, k, peer), Bytes(c.size)) << toHex(peer);
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

// u is taken modulo p, and X25519 ignores bit 255.
TEST_P(Montgomery, NonCanonicalPeers)
{
    const Curve &c = GetParam();
    std::mt19937_64 rng(12);
    for (int i = 0; i < 20; ++i) {
        Bytes k = randomBytes(rng, c.size), u = randomBytes(rng, c.size);
        if (c.size == 32) {
            Bytes set = u, clear = u;
            set[31] |= 0x80;
            clear[31] &= 0x7F;
            EXPECT_EQ(raw(c, k, set), raw(c, k, clear));
        }
        for (unsigned v : {2u, 5u, 9u, 18u})
            EXPECT_EQ(raw(c, k, primePlus(c, v)), raw(c, k, small(c, v))) << v;
    }
    EXPECT_EQ(raw(c, randomBytes(rng, c.size), primePlus(c, 0)), Bytes(c.size));
}

// Any overlap: the result goes through local storage.
TEST_P(Montgomery, OutputMayOverlapInputs)
{
    const Curve &c = GetParam();
    std::mt19937_64 rng(13);
    Bytes k = randomBytes(rng, c.size), u = randomBytes(rng, c.size), expected = raw(c, k, u);
    Bytes buf = k;
    ASSERT_TRUE(c.raw(buf.data(), u.data(), buf.data()));
    EXPECT_EQ(buf, expected);
    buf = u;
    ASSERT_TRUE(c.raw(k.data(), buf.data(), buf.data()));
    EXPECT_EQ(buf, expected);
    Bytes both(2 * c.size);
    std::copy(k.begin(), k.end(), both.begin());
    std::copy(u.begin(), u.end(), both.begin() + c.size);
    ASSERT_TRUE(c.raw(both.data(), both.data() + c.size, both.data() + c.size / 2));
    EXPECT_EQ(Bytes(both.begin() + c.size / 2, both.begin() + c.size / 2 + c.size), expected);
    buf = k;
    ASSERT_TRUE(c.pub(buf.data(), buf.data()));
    EXPECT_EQ(buf, raw(c, k, small(c, c.base)));
}

TEST_P(Montgomery, NullArguments)
{
    const Curve &c = GetParam();
    Bytes a(c.size, 1), b(c.size, 9), out(c.size, 0x33);
    EXPECT_FALSE(c.raw(nullptr, b.data(), out.data()));
    expectArgument();
    EXPECT_FALSE(c.raw(a.data(), nullptr, out.data()));
    expectArgument();
    EXPECT_FALSE(c.raw(a.data(), b.data(), nullptr));
    expectArgument();
    EXPECT_FALSE(c.pub(nullptr, out.data()));
    expectArgument();
    EXPECT_FALSE(c.pub(a.data(), nullptr));
    expectArgument();
    EXPECT_FALSE(c.shared(nullptr, b.data(), out.data()));
    expectArgument();
    EXPECT_FALSE(c.shared(a.data(), nullptr, out.data()));
    expectArgument();
    EXPECT_FALSE(c.shared(a.data(), b.data(), nullptr));
    expectArgument();
    EXPECT_FALSE(c.keyPair(nullptr, out.data()));
    expectArgument();
    EXPECT_FALSE(c.keyPair(out.data(), nullptr));
    expectArgument();
    EXPECT_EQ(out, Bytes(c.size, 0x33));
}

int gDraws = 0;
tuzsyserr countingSource(void *data, size_t size)
{
    ++gDraws;
    for (size_t i = 0; i < size; ++i)
        static_cast<uint8_t *>(data)[i] = (uint8_t)(0xF0 + i * 31);
    return {};
}

// Outputs closer than one key refuse before drawing; the stored private
// key is the clamped random draw and the public key belongs to it.
TEST_P(Montgomery, KeyPair)
{
    const Curve &c = GetParam();
    tuzSecureRandomSetSource(countingSource);
    Bytes area(3 * c.size, 0x11);
    gDraws = 0;
    EXPECT_FALSE(c.keyPair(area.data(), area.data() + c.size - 1));
    expectArgument();
    EXPECT_FALSE(c.keyPair(area.data() + c.size - 1, area.data()));
    expectArgument();
    EXPECT_FALSE(c.keyPair(area.data(), area.data()));
    expectArgument();
    EXPECT_EQ(gDraws, 0);
    EXPECT_EQ(area, Bytes(3 * c.size, 0x11));

    ASSERT_TRUE(c.keyPair(area.data(), area.data() + c.size));
    EXPECT_EQ(gDraws, 1);
    Bytes priv(area.begin(), area.begin() + c.size), pub(area.begin() + c.size, area.begin() + 2 * c.size);
    Bytes drawn(c.size);
    countingSource(drawn.data(), drawn.size());
    EXPECT_TRUE(c.clamped(priv));
    for (size_t i = 1; i + 1 < c.size; ++i)
        EXPECT_EQ(priv[i], drawn[i]) << i;
    EXPECT_EQ(pub, raw(c, drawn, small(c, c.base)));
    EXPECT_EQ(pub, evpPublic(c, priv));

    tuzSecureRandomSetSource(nullptr);
    for (int i = 0; i < 20; ++i) {
        Bytes k(c.size), p(c.size);
        ASSERT_TRUE(c.keyPair(k.data(), p.data()));
        EXPECT_TRUE(c.clamped(k));
        EXPECT_EQ(p, evpPublic(c, k));
    }
}

TEST_P(Montgomery, RandomFailureLeavesOutputsUntouched)
{
    const Curve &c = GetParam();
    tuzSecureRandomSetSource([](void *, size_t) { return tuzSysErrOf(EIO, TUZ_SYSERR_FILE); });
    Bytes k(c.size, 0x44), p(c.size, 0x55);
    EXPECT_FALSE(c.keyPair(k.data(), p.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    EXPECT_EQ(k, Bytes(c.size, 0x44));
    EXPECT_EQ(p, Bytes(c.size, 0x55));
}

// libcrypto derives the same secrets from random keys, both directions,
// and the same public keys; random peers include twist points and, for
// X25519, a set top bit.
TEST_P(Montgomery, AgreesWithLibcrypto)
{
    const Curve &c = GetParam();
    std::mt19937_64 rng(14);
    for (int i = 0; i < 300; ++i) {
        Bytes a = randomBytes(rng, c.size), b = randomBytes(rng, c.size), pa(c.size), pb(c.size), s(c.size);
        ASSERT_TRUE(c.pub(a.data(), pa.data()));
        ASSERT_TRUE(c.pub(b.data(), pb.data()));
        EXPECT_EQ(pa, evpPublic(c, a));
        ASSERT_TRUE(c.shared(a.data(), pb.data(), s.data()));
        EXPECT_EQ(s, evpDerive(c, b, pa));
        EXPECT_EQ(s, evpDerive(c, a, pb));
        Bytes u = randomBytes(rng, c.size);
        EXPECT_EQ(raw(c, a, u), evpDerive(c, a, u)) << toHex(a) << " " << toHex(u);
    }
}

// u made of words where carries and reductions turn (0, 1, 2^63, all ones),
// under the smallest and largest clamped scalars and a random one.
TEST_P(Montgomery, StructuredPeersAgreeWithLibcrypto)
{
    const Curve &c = GetParam();
    std::mt19937_64 rng(15);
    const std::vector<Bytes> scalars = {Bytes(c.size, 0), Bytes(c.size, 0xFF), randomBytes(rng, c.size)};
    const uint64_t words[] = {0, 1, uint64_t(1) << 63, ~uint64_t(0)};
    const size_t count = c.size / 8;
    for (size_t pick = 0; pick < (size_t(1) << (2 * count)); pick += count == 4 ? 1 : 97) {
        Bytes u(c.size);
        for (size_t w = 0; w < count; ++w) {
            uint64_t word = words[(pick >> (2 * w)) & 3];
            for (size_t b = 0; b < 8; ++b)
                u[8 * w + b] = (uint8_t)(word >> (8 * b));
        }
        for (const Bytes &k : scalars) {
            Bytes expected = evpDerive(c, k, u);
            if (expected.empty()) // libcrypto refuses the all-zero secret of a low-order u
                expected = Bytes(c.size);
            EXPECT_EQ(raw(c, k, u), expected) << toHex(k) << " " << toHex(u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, Montgomery, ::testing::ValuesIn(kCurves),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
