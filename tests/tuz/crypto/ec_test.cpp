// P-256 and P-384: RFC 6979 (r as listed, the low one of s and n - s) and
// RFC 5903 answers, the CAVP SigVer and PKV files, the Wycheproof cases
// transcribed for P-256 (ECDH edge cases, ECDSA arithmetic edge cases),
// point validation and
// private scalar limits through every operation, addition and
// multiplication identities with overlapping buffers, the verification
// rules (either S, any digest size, r and s in range), the strict DER codec
// and its error contracts, key pairs and their random source, and
// libcrypto and the openssl command as peers in both directions.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "hash/random_internal.h"
#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <filesystem>

using namespace cryptotest;

namespace {

struct Curve {
    const char *name; // "256" or "384", as the vector files name them
    const char *group;
    size_t size, point;
    Bytes order;
    bool (*valid)(const void *);
    bool (*multiply)(const void *, const void *, void *);
    bool (*add)(const void *, const void *, void *);
    bool (*pub)(const void *, void *);
    bool (*shared)(const void *, const void *, void *);
    bool (*keyPair)(void *, void *);
    bool (*sign)(xcryptohash, const void *, const void *, void *);
    bool (*signDer)(xcryptohash, const void *, const void *, void *, size_t, size_t *);
    bool (*verify)(const void *, size_t, const void *, const void *);
    bool (*verifyDer)(const void *, size_t, const void *, size_t, const void *);
    const xeccurve *(*descriptor)();
    const char *prefix; // of the operation tags
};

const Curve kP256{"256", "P-256", 32, 65,
                  hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
                  tuzP256Valid, tuzP256Multiply, tuzP256Add, tuzP256Public, tuzP256Shared, tuzP256KeyPair,
                  tuzEcdsaP256Sign, tuzEcdsaP256SignDer, tuzEcdsaP256Verify, tuzEcdsaP256VerifyDer, tuzEcCurveP256,
                  "p256"};
const Curve kP384{"384", "P-384", 48, 97,
                  hex("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"),
                  tuzP384Valid, tuzP384Multiply, tuzP384Add, tuzP384Public, tuzP384Shared, tuzP384KeyPair,
                  tuzEcdsaP384Sign, tuzEcdsaP384SignDer, tuzEcdsaP384Verify, tuzEcdsaP384VerifyDer, tuzEcCurveP384,
                  "p384"};

const Curve &curveNamed(const std::string &name) { return name == "256" ? kP256 : kP384; }

const Bytes kP256Prime = hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
const Bytes kP384Prime =
    hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");
const Bytes &primeOf(const Curve &c) { return c.size == 32 ? kP256Prime : kP384Prime; }

xcryptohash hashOf(const std::string &name)
{
    static const std::map<std::string, xcryptohash> kNames = {
        {"sha1", XCRYPTO_HASH_SHA1},     {"sha224", XCRYPTO_HASH_SHA224}, {"sha256", XCRYPTO_HASH_SHA256},
        {"sha384", XCRYPTO_HASH_SHA384}, {"sha512", XCRYPTO_HASH_SHA512}};
    return kNames.at(name);
}

// Big-endian arithmetic on byte strings of one length.
Bytes sub(const Bytes &a, const Bytes &b)
{
    Bytes out(a.size());
    int borrow = 0;
    for (size_t i = a.size(); i-- > 0;) {
        int v = a[i] - b[i] - borrow;
        borrow = v < 0;
        out[i] = (uint8_t)v;
    }
    return out;
}

Bytes small(const Curve &c, uint8_t v)
{
    Bytes out(c.size, 0);
    out.back() = v;
    return out;
}

Bytes publicOf(const Curve &c, const Bytes &k)
{
    Bytes out(c.point);
    EXPECT_TRUE(c.pub(k.data(), out.data())) << tuzErrorMessage(tuzGetError());
    return out;
}

Bytes multiplied(const Curve &c, const Bytes &k, const Bytes &p)
{
    Bytes out(c.point);
    EXPECT_TRUE(c.multiply(k.data(), p.data(), out.data())) << tuzErrorMessage(tuzGetError());
    return out;
}

int rawStatus(const Curve &c, const Bytes &digest, const Bytes &sig, const Bytes &pub)
{
    return tuzEcdsaVerifyRawStatus(c.descriptor(), digest.data(), digest.size(), sig.data(), pub.data(), c.size,
                                   c.point);
}

// The point with Y replaced by p - Y.
Bytes negated(const Curve &c, const Bytes &p)
{
    Bytes out = p;
    Bytes y(p.begin() + 1 + c.size, p.end());
    Bytes ny = sub(primeOf(c), y);
    std::copy(ny.begin(), ny.end(), out.begin() + 1 + c.size);
    return out;
}

ExpectedError curveError(const Curve &c, const std::string &op, int32_t code, const char *message)
{
    static std::string tag;
    tag = std::string(c.prefix) + "-" + op;
    return {XERR_PROTOCOL, "tuz.crypto", code, tag.c_str(), message};
}

class Ec : public ::testing::TestWithParam<const Curve *> {
protected:
    void TearDown() override { tuzSecureRandomSetSource(nullptr); }
};

// RFC 6979: the public key, every listed signature verifies, and signing
// with SHA-256, SHA-384 and SHA-512 gives r and the low one of s and n - s
// (the SHA-1 and SHA-224 signatures cannot be made: unsupported).
TEST(EcVectors, Rfc6979)
{
    Bytes priv, pub;
    int made = 0;
    for (const Case &v : readCases("ec_rfc.txt")) {
        if (v.kind == "ecdh")
            continue;
        const Curve &c = curveNamed(v.text("curve"));
        if (v.kind == "key") {
            priv = v.bytes("private");
            pub = v.bytes("public");
            EXPECT_EQ(publicOf(c, priv), pub);
            continue;
        }
        Bytes dig = v.bytes("dig"), r = v.bytes("r"), s = v.bytes("s"), sig = r;
        sig.insert(sig.end(), s.begin(), s.end());
        EXPECT_EQ(rawStatus(c, dig, sig, pub), 0) << v.line;
        Bytes lowS = std::min(s, sub(c.order, s)), ours(2 * c.size, 0xEE);
        xcryptohash h = hashOf(v.text("hash"));
        bool ok = c.sign(h, dig.data(), priv.data(), ours.data());
        if (h == XCRYPTO_HASH_SHA1 || h == XCRYPTO_HASH_SHA224) {
            EXPECT_FALSE(ok);
            expectError({XERR_UNSUPPORTED, "tuz.core", 1, "operation", "operation is not supported"});
            EXPECT_EQ(ours, Bytes(2 * c.size, 0xEE));
            continue;
        }
        ASSERT_TRUE(ok) << v.line;
        EXPECT_EQ(toHex(ours.data(), c.size), toHex(r)) << v.line;
        EXPECT_EQ(toHex(ours.data() + c.size, c.size), toHex(lowS)) << v.line;
        ++made;
    }
    EXPECT_EQ(made, 12);
}

// RFC 5903: both public keys and the shared secret from both sides.
TEST(EcVectors, Rfc5903)
{
    int count = 0;
    for (const Case &v : readCases("ec_rfc.txt")) {
        if (v.kind != "ecdh")
            continue;
        const Curve &c = curveNamed(v.text("curve"));
        Bytes i = v.bytes("i"), r = v.bytes("r"), gi = v.bytes("gi"), gr = v.bytes("gr");
        EXPECT_EQ(publicOf(c, i), gi);
        EXPECT_EQ(publicOf(c, r), gr);
        Bytes z1(c.size), z2(c.size);
        ASSERT_TRUE(c.shared(i.data(), gr.data(), z1.data()));
        ASSERT_TRUE(c.shared(r.data(), gi.data(), z2.data()));
        EXPECT_EQ(toHex(z1), v.text("shared"));
        EXPECT_EQ(z2, z1);
        ++count;
    }
    EXPECT_EQ(count, 2);
}

// CAVP SigVer (every digest, changed messages, keys, R and S) and PKV
// (coordinates out of range, points off the curve).
TEST(EcVectors, Cavp)
{
    int sigs = 0, keys = 0;
    for (const Case &v : readCases("ecdsa_sigver.txt")) {
        const Curve &c = curveNamed(v.text("curve"));
        EXPECT_EQ(rawStatus(c, v.bytes("dig"), v.bytes("sig"), v.bytes("public")), v.kind == "pass" ? 0 : 1)
            << v.line;
        ++sigs;
    }
    for (const Case &v : readCases("ecdsa_pkv.txt")) {
        const Curve &c = curveNamed(v.text("curve"));
        EXPECT_EQ(c.valid(v.bytes("public").data()), v.kind == "pass") << v.line;
        EXPECT_EQ(tuzGetError(), nullptr);
        ++keys;
    }
    EXPECT_EQ(sigs, 150);
    EXPECT_EQ(keys, 16);
}

// Wycheproof ECDH on P-256: edge-case shared secrets and keys give the
// listed secret, points off the curve are refused.
TEST(EcVectors, WycheproofEcdh)
{
    int valid = 0, invalid = 0;
    for (const Case &v : readCases("wycheproof_ecdh_secp256r1_ecpoint_test.txt")) {
        Bytes out(32, 0xEE);
        bool ok = tuzP256Shared(v.bytes("private").data(), v.bytes("public").data(), out.data());
        if (v.kind == "valid") {
            EXPECT_TRUE(ok) << v.text("id");
            EXPECT_EQ(toHex(out), v.text("shared")) << v.text("id");
            ++valid;
        } else {
            EXPECT_FALSE(ok) << v.text("id");
            expectError(curveError(kP256, "shared", XCRYPTO_ERROR_KEY_AGREEMENT,
                                   "the private key or peer public key is invalid"));
            EXPECT_EQ(out, Bytes(32, 0xEE));
            ++invalid;
        }
    }
    EXPECT_EQ(valid, 30);
    EXPECT_EQ(invalid, 16);
}

// Wycheproof ECDSA P-256 with SHA-256 (P1363 form): special r and s,
// special hashes and the arithmetic edge cases, each key checked too.
TEST(EcVectors, WycheproofEcdsa)
{
    int valid = 0, invalid = 0;
    for (const Case &v : readCases("wycheproof_ecdsa_secp256r1_sha256_p1363_test.txt")) {
        Bytes msg = v.bytes("msg"), dig(32), pub = v.bytes("public");
        ASSERT_TRUE(tuzSha256(msg.data(), msg.size(), dig.data()));
        EXPECT_TRUE(tuzP256Valid(pub.data())) << v.text("id");
        EXPECT_EQ(rawStatus(kP256, dig, v.bytes("sig"), pub), v.kind == "valid" ? 0 : 1) << v.text("id");
        ++(v.kind == "valid" ? valid : invalid);
    }
    EXPECT_EQ(valid, 31);
    EXPECT_EQ(invalid, 53);
}

// Every way a public point is invalid: refused by Valid without an error,
// by Shared with the key-agreement error, by Multiply, Add and the
// verification cores; the outputs stay as they were.
TEST_P(Ec, InvalidPoints)
{
    const Curve &c = *GetParam();
    Bytes k = small(c, 7), good = publicOf(c, k);
    ASSERT_TRUE(c.valid(good.data()));
    auto withX = [&](const Bytes &x) {
        Bytes p = good;
        std::copy(x.begin(), x.end(), p.begin() + 1);
        return p;
    };
    auto withY = [&](const Bytes &y) {
        Bytes p = good;
        std::copy(y.begin(), y.end(), p.begin() + 1 + c.size);
        return p;
    };
    Bytes offCurve = good, prefix2 = good, prefix3 = good, prefix0 = good, zero(c.point, 0);
    offCurve.back() ^= 1;
    prefix2[0] = 0x02;
    prefix3[0] = 0x03;
    prefix0[0] = 0x00;
    Bytes yPlusP = good; // Y + p still fits when Y is small; else X = p
    struct Row {
        const char *name;
        Bytes point;
    };
    const Row rows[] = {
        {"X = p", withX(primeOf(c))}, {"Y = p", withY(primeOf(c))}, {"X all ones", withX(Bytes(c.size, 0xFF))},
        {"off the curve", offCurve},  {"prefix 02", prefix2},       {"prefix 03", prefix3},
        {"prefix 00", prefix0},       {"all zero", zero},
    };
    for (const Row &r : rows) {
        EXPECT_FALSE(c.valid(r.point.data())) << r.name;
        EXPECT_EQ(tuzGetError(), nullptr) << r.name;
        Bytes out(c.point, 0xEE);
        EXPECT_FALSE(c.shared(k.data(), r.point.data(), out.data())) << r.name;
        expectError(curveError(c, "shared", XCRYPTO_ERROR_KEY_AGREEMENT, "the private key or peer public key is invalid"));
        EXPECT_FALSE(c.multiply(k.data(), r.point.data(), out.data())) << r.name;
        expectError(curveError(c, "multiply", XCRYPTO_ERROR_KEY, "the private scalar or public point is invalid"));
        EXPECT_FALSE(c.add(good.data(), r.point.data(), out.data())) << r.name;
        expectError(curveError(c, "add", XCRYPTO_ERROR_KEY, "the points are invalid or their sum is the point at infinity"));
        EXPECT_EQ(out, Bytes(c.point, 0xEE)) << r.name;
        Bytes sig(2 * c.size, 1), dig(32, 1);
        EXPECT_EQ(rawStatus(c, dig, sig, r.point), 1) << r.name;
    }
    EXPECT_FALSE(c.valid(nullptr));
    expectArgument();
}

// Private scalars 0, n, n + 1 and all ones are refused by every operation
// that takes one; 1 and n - 1 give G and -G.
TEST_P(Ec, PrivateScalarLimits)
{
    const Curve &c = *GetParam();
    Bytes g = publicOf(c, small(c, 1)), nPlus1 = c.order;
    nPlus1.back() += 1;
    EXPECT_EQ(publicOf(c, sub(c.order, small(c, 1))), negated(c, g));
    for (const Bytes &k : {Bytes(c.size, 0), c.order, nPlus1, Bytes(c.size, 0xFF)}) {
        Bytes out(c.point, 0xEE), sig(2 * c.size, 0xEE), dig(32, 3);
        EXPECT_FALSE(c.pub(k.data(), out.data()));
        expectError(curveError(c, "public", XCRYPTO_ERROR_KEY, "the private scalar is invalid"));
        EXPECT_FALSE(c.shared(k.data(), g.data(), out.data()));
        expectError(curveError(c, "shared", XCRYPTO_ERROR_KEY_AGREEMENT, "the private key or peer public key is invalid"));
        EXPECT_FALSE(c.multiply(k.data(), g.data(), out.data()));
        expectError(curveError(c, "multiply", XCRYPTO_ERROR_KEY, "the private scalar or public point is invalid"));
        EXPECT_FALSE(c.sign(XCRYPTO_HASH_SHA256, dig.data(), k.data(), sig.data()));
        expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_KEY,
                     c.size == 32 ? "ecdsa-p256-sign" : "ecdsa-p384-sign", "the ECDSA private key is invalid"});
        EXPECT_EQ(out, Bytes(c.point, 0xEE));
        EXPECT_EQ(sig, Bytes(2 * c.size, 0xEE));
    }
    EXPECT_FALSE(c.pub(nullptr, g.data()));
    expectArgument();
}

// Group identities: [a]([b]G) = [b]([a]G), [a]G + [b]G = [a + b]G, P + P
// = [2]P, P + (-P) is refused; buffers may overlap in any way.
TEST_P(Ec, AddAndMultiply)
{
    const Curve &c = *GetParam();
    std::mt19937_64 rng(81);
    Bytes g = publicOf(c, small(c, 1));
    for (int i = 0; i < 8; ++i) {
        Bytes a = randomBytes(rng, c.size), b = randomBytes(rng, c.size);
        a[0] &= 0x7F;
        b[0] &= 0x7F;
        Bytes sum(c.size);
        unsigned carry = 0;
        for (size_t j = c.size; j-- > 0;) {
            carry += a[j] + b[j];
            sum[j] = (uint8_t)carry;
            carry >>= 8;
        }
        Bytes ag = publicOf(c, a), bg = publicOf(c, b);
        EXPECT_EQ(multiplied(c, a, bg), multiplied(c, b, ag));
        EXPECT_EQ(multiplied(c, a, g), ag);
        Bytes added(c.point);
        ASSERT_TRUE(c.add(ag.data(), bg.data(), added.data()));
        EXPECT_EQ(added, publicOf(c, sum));
        // In place: the output over the point, over the scalar.
        Bytes buf = bg;
        ASSERT_TRUE(c.multiply(a.data(), buf.data(), buf.data()));
        EXPECT_EQ(buf, multiplied(c, a, bg));
        Bytes area(c.point + c.size);
        std::copy(a.begin(), a.end(), area.begin());
        ASSERT_TRUE(c.multiply(area.data(), g.data(), area.data()));
        EXPECT_EQ(Bytes(area.begin(), area.begin() + c.point), ag);
        buf = ag;
        ASSERT_TRUE(c.add(buf.data(), buf.data(), buf.data()));
        EXPECT_EQ(buf, multiplied(c, small(c, 2), ag));
        Bytes out(c.point, 0xEE);
        EXPECT_FALSE(c.add(ag.data(), negated(c, ag).data(), out.data()));
        expectError(curveError(c, "add", XCRYPTO_ERROR_KEY, "the points are invalid or their sum is the point at infinity"));
        EXPECT_EQ(out, Bytes(c.point, 0xEE));
    }
}

// Verification accepts (r, s) and (r, n - s), digests of any size cut or
// zero-padded to the scalar length, and refuses r or s of 0 or n; the
// public functions turn statuses into their errors.
TEST_P(Ec, VerificationRules)
{
    const Curve &c = *GetParam();
    Bytes k = small(c, 0x5A), pub = publicOf(c, k), dig(64, 0);
    for (size_t i = 0; i < 64; ++i)
        dig[i] = (uint8_t)(i * 37 + 11);
    Bytes sig(2 * c.size);
    ASSERT_TRUE(c.sign(XCRYPTO_HASH_SHA512, dig.data(), k.data(), sig.data()));
    // A 64-byte digest verifies like its first scalar-size bytes; a short
    // one like itself left-padded with zeros.
    EXPECT_EQ(rawStatus(c, dig, sig, pub), 0);
    EXPECT_EQ(rawStatus(c, Bytes(dig.begin(), dig.begin() + c.size), sig, pub), 0);
    // A 20-byte digest verifies like itself left-padded with zeros: here
    // like the 32-byte digest of 12 zeros and the 20 bytes.
    Bytes d20(dig.begin(), dig.begin() + 20), z(12, 0), shortSig(2 * c.size);
    z.insert(z.end(), d20.begin(), d20.end());
    Bytes k2 = small(c, 0x3C), pub2 = publicOf(c, k2);
    ASSERT_TRUE(c.sign(XCRYPTO_HASH_SHA256, z.data(), k2.data(), shortSig.data()));
    EXPECT_EQ(rawStatus(c, d20, shortSig, pub2), 0);
    EXPECT_EQ(rawStatus(c, z, shortSig, pub2), 0);
    d20[19] ^= 1;
    EXPECT_EQ(rawStatus(c, d20, shortSig, pub2), 1);

    Bytes r(sig.begin(), sig.begin() + c.size), s(sig.begin() + c.size, sig.end());
    auto with = [&](const Bytes &rr, const Bytes &ss) {
        Bytes out = rr;
        out.insert(out.end(), ss.begin(), ss.end());
        return out;
    };
    EXPECT_EQ(rawStatus(c, dig, with(r, sub(c.order, s)), pub), 0); // high S
    Bytes zeros(c.size, 0);
    for (const Bytes &bad : {with(zeros, s), with(r, zeros), with(c.order, s), with(r, c.order),
                             with(Bytes(c.size, 0xFF), s)})
        EXPECT_EQ(rawStatus(c, dig, bad, pub), 1);
    Bytes flipped = sig;
    flipped[3] ^= 0x10;
    EXPECT_EQ(rawStatus(c, dig, flipped, pub), 1);
    EXPECT_FALSE(c.verify(dig.data(), dig.size(), flipped.data(), pub.data()));
    expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE,
                 c.size == 32 ? "ecdsa-p256-verify" : "ecdsa-p384-verify", "the ECDSA signature verification failed"});
    EXPECT_TRUE(c.verify(dig.data(), dig.size(), sig.data(), pub.data()));

    // Arguments: status 3, the ARGUMENT preset from the public functions.
    EXPECT_EQ(tuzEcdsaVerifyRawStatus(c.descriptor(), dig.data(), 0, sig.data(), pub.data(), c.size, c.point), 3);
    EXPECT_EQ(tuzEcdsaVerifyRawStatus(c.descriptor(), nullptr, 32, sig.data(), pub.data(), c.size, c.point), 3);
    EXPECT_EQ(tuzEcdsaVerifyRawStatus(nullptr, dig.data(), 32, sig.data(), pub.data(), c.size, c.point), 3);
    EXPECT_EQ(tuzEcdsaVerifyRawStatus(c.descriptor(), dig.data(), 32, sig.data(), pub.data(), 48 + 32 - c.size,
                                      c.point),
              3);
    EXPECT_FALSE(c.verify(dig.data(), 0, sig.data(), pub.data()));
    expectArgument();
    EXPECT_FALSE(c.verifyDer(dig.data(), 32, nullptr, 8, pub.data()));
    expectArgument();
}

// Signing: deterministic, the DER form matches the raw one, and the
// argument, digest and size rules.
TEST_P(Ec, SigningContract)
{
    const Curve &c = *GetParam();
    Bytes k = small(c, 0x77), dig(48, 0x19), a(2 * c.size), b(2 * c.size, 0xEE);
    ASSERT_TRUE(c.sign(XCRYPTO_HASH_SHA384, dig.data(), k.data(), a.data()));
    ASSERT_TRUE(c.sign(XCRYPTO_HASH_SHA384, dig.data(), k.data(), b.data()));
    EXPECT_EQ(a, b);
    size_t size = 0;
    Bytes der(TUZ_ECDSA_P384_DER_MAX_SIZE + 8, 0xEE), want(TUZ_ECDSA_P384_DER_MAX_SIZE);
    size_t wantSize = 0;
    ASSERT_TRUE(tuzEcdsaDerEncode(a.data(), c.size, want.data(), want.size(), &wantSize));
    ASSERT_TRUE(c.signDer(XCRYPTO_HASH_SHA384, dig.data(), k.data(), nullptr, 0, &size));
    EXPECT_EQ(size, wantSize);
    ASSERT_TRUE(c.signDer(XCRYPTO_HASH_SHA384, dig.data(), k.data(), der.data(), der.size(), &size));
    EXPECT_EQ(Bytes(der.begin(), der.begin() + size), Bytes(want.begin(), want.begin() + wantSize));
    Bytes pub = publicOf(c, k);
    EXPECT_TRUE(c.verifyDer(dig.data(), dig.size(), der.data(), size, pub.data()));
    size = 0;
    Bytes tiny(8, 0xEE);
    EXPECT_FALSE(c.signDer(XCRYPTO_HASH_SHA384, dig.data(), k.data(), tiny.data(), tiny.size(), &size));
    expectError({XERR_RANGE, "tuz.core", 2, "index", "index or range is out of bounds"});
    EXPECT_EQ(size, wantSize);
    EXPECT_EQ(tiny, Bytes(8, 0xEE));
    EXPECT_FALSE(c.signDer(XCRYPTO_HASH_SHA384, dig.data(), k.data(), der.data(), der.size(), nullptr));
    expectArgument();

    Bytes out(2 * c.size, 0xEE);
    EXPECT_FALSE(c.sign((xcryptohash)0, dig.data(), k.data(), out.data()));
    expectArgument();
    for (xcryptohash h : {XCRYPTO_HASH_SHA1, XCRYPTO_HASH_SHA224, XCRYPTO_HASH_MD5, XCRYPTO_HASH_SHA512_256}) {
        EXPECT_FALSE(c.sign(h, dig.data(), k.data(), out.data()));
        expectError({XERR_UNSUPPORTED, "tuz.core", 1, "operation", "operation is not supported"});
    }
    EXPECT_FALSE(c.sign(XCRYPTO_HASH_SHA256, nullptr, k.data(), out.data()));
    expectArgument();
    EXPECT_FALSE(c.sign(XCRYPTO_HASH_SHA256, dig.data(), nullptr, out.data()));
    expectArgument();
    EXPECT_EQ(out, Bytes(2 * c.size, 0xEE));
}

int gDraws;

// Key pairs: the private key is a valid scalar whose public key is
// written beside it; a failing source returns its error, a source giving
// only scalars >= n is given up after 64 draws; outputs must not overlap.
TEST_P(Ec, KeyPair)
{
    const Curve &c = *GetParam();
    Bytes priv(c.size, 0x11), pub(c.point, 0x22);
    ASSERT_TRUE(c.keyPair(priv.data(), pub.data()));
    EXPECT_EQ(publicOf(c, priv), pub);
    EXPECT_FALSE(c.keyPair(priv.data(), priv.data() + 1));
    expectArgument();

    tuzSecureRandomSetSource([](void *, size_t) { return tuzSysErrOf(EIO, TUZ_SYSERR_FILE); });
    Bytes p2(c.size, 0x11), q2(c.point, 0x22);
    EXPECT_FALSE(c.keyPair(p2.data(), q2.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    gDraws = 0;
    tuzSecureRandomSetSource([](void *data, size_t size) {
        ++gDraws;
        std::memset(data, 0xFF, size);
        return tuzsyserr{};
    });
    EXPECT_FALSE(c.keyPair(p2.data(), q2.data()));
    expectError(curveError(c, "keypair", XCRYPTO_ERROR_KEY, "secure random did not yield a valid private scalar"));
    EXPECT_EQ(gDraws, 64);
    EXPECT_EQ(p2, Bytes(c.size, 0x11));
    EXPECT_EQ(q2, Bytes(c.point, 0x22));
}

INSTANTIATE_TEST_SUITE_P(Curves, Ec, ::testing::Values(&kP256, &kP384),
                         [](const auto &info) { return std::string("P") + info.param->name; });

// ---- DER ----

Bytes derOf(const Bytes &raw, size_t n)
{
    size_t size = 0;
    Bytes out(200);
    EXPECT_TRUE(tuzEcdsaDerEncode(raw.data(), n, out.data(), out.size(), &size));
    out.resize(size);
    return out;
}

TEST(EcdsaDer, EncodingExamples)
{
    // r with its top bit set and s = 1 on P-256; a null output asks the size.
    Bytes r(32, 0x81), raw = r, s(32, 0);
    s.back() = 1;
    raw.insert(raw.end(), s.begin(), s.end());
    Bytes want = hex("3026022100" + toHex(r) + "020101");
    EXPECT_EQ(derOf(raw, 32), want);
    size_t size = 0;
    ASSERT_TRUE(tuzEcdsaDerEncode(raw.data(), 32, nullptr, 0, &size));
    EXPECT_EQ(size, 40u);
    // Two 48-byte scalars with top bits set: 104 bytes, header 30 66;
    // two 66-byte ones: header 30 81 8A.
    Bytes big(96, 0xF0);
    Bytes d = derOf(big, 48);
    EXPECT_EQ(d.size(), 104u);
    EXPECT_EQ(toHex(d.data(), 2), "3066");
    Bytes huge(132, 0xF0);
    EXPECT_EQ(toHex(derOf(huge, 66).data(), 3), "30818a");
    // Leading zeros are dropped, one byte stays for zero.
    Bytes zeroR(64, 0);
    zeroR[63] = 0x7F;
    EXPECT_EQ(toHex(derOf(zeroR, 32)), "300602010002017f");
}

TEST(EcdsaDer, EncodeArguments)
{
    Bytes raw(64, 5), out(100, 0xEE);
    size_t size = 0;
    for (size_t n : {0, 67}) {
        EXPECT_FALSE(tuzEcdsaDerEncode(raw.data(), n, out.data(), out.size(), &size));
        expectArgument();
    }
    EXPECT_FALSE(tuzEcdsaDerEncode(nullptr, 32, out.data(), out.size(), &size));
    expectArgument();
    EXPECT_FALSE(tuzEcdsaDerEncode(raw.data(), 32, nullptr, 10, &size));
    expectArgument();
    EXPECT_FALSE(tuzEcdsaDerEncode(raw.data(), 32, out.data(), out.size(), nullptr));
    expectArgument();
    // The size output may not overlap the raw input or the DER output.
    EXPECT_FALSE(tuzEcdsaDerEncode(raw.data(), 32, out.data(), out.size(), reinterpret_cast<size_t *>(raw.data())));
    expectArgument();
    EXPECT_FALSE(tuzEcdsaDerEncode(raw.data(), 32, out.data(), out.size(), reinterpret_cast<size_t *>(out.data() + 8)));
    expectArgument();
    EXPECT_EQ(out, Bytes(100, 0xEE));
    // Output over the input works: the encoding is built apart first.
    Bytes area(100, 0);
    std::copy(raw.begin(), raw.end(), area.begin());
    ASSERT_TRUE(tuzEcdsaDerEncode(area.data(), 32, area.data(), area.size(), &size));
    EXPECT_EQ(Bytes(area.begin(), area.begin() + size), derOf(raw, 32));
}

// Only canonical DER decodes; every refusal is the same error and leaves
// the output untouched.
TEST(EcdsaDer, DecodeRefusals)
{
    Bytes raw(64);
    for (size_t i = 0; i < 64; ++i)
        raw[i] = (uint8_t)(i + 1);
    Bytes good = derOf(raw, 32), back(64);
    ASSERT_TRUE(tuzEcdsaDerDecode(good.data(), good.size(), back.data(), 32));
    EXPECT_EQ(back, raw);
    struct Row {
        const char *name;
        std::string hex;
    };
    const Row rows[] = {
        {"leading 00 before a byte below 80", "3007020200010201" "01"},
        {"negative INTEGER", "30060201800201" "01"},
        {"long form for a length below 128", "3081060201010201" "01"},
        {"long length 0x81 0x45", "3081450201010201" "01"},
        {"two-byte length form", "3082000602010102" "0101"},
        {"trailing bytes", "3006020101020101" "00"},
        {"SEQUENCE shorter than its content", "3005020101020101"},
        {"zero-length INTEGER", "30050200020101"},
        {"INTEGER longer than the scalar", "302602" "21" "01" + std::string(64, '1') + "020101"},
        {"wrong outer tag", "3106020101020101"},
        {"wrong INTEGER tag", "3006030101020101"},
        {"one INTEGER", "3003020101"},
        {"three INTEGERs", "3009020101020101020101"},
        {"empty", ""},
        {"bare SEQUENCE tag", "30"},
    };
    for (const Row &r : rows) {
        Bytes der = hex(r.hex), out(64, 0xEE);
        const uint8_t *in = der.empty() ? good.data() : der.data();
        EXPECT_FALSE(tuzEcdsaDerDecode(in, der.size(), out.data(), 32)) << r.name;
        expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "ecdsa-der-decode",
                     "the ECDSA signature is not canonical DER"});
        EXPECT_EQ(out, Bytes(64, 0xEE)) << r.name;
        int status = tuzEcdsaVerifyDerStatus(tuzEcCurveP256(), raw.data(), 32, in, der.size(), Bytes(65, 4).data(),
                                             32, 65);
        EXPECT_EQ(status, 1) << r.name;
    }
    // A leading 00 before a byte of 80 or more is the canonical form.
    Bytes padded = hex("30070202008002017f"), out(64);
    ASSERT_TRUE(tuzEcdsaDerDecode(padded.data(), padded.size(), out.data(), 32));
    EXPECT_EQ(out[31], 0x80);
    EXPECT_EQ(out[63], 0x7F);
    EXPECT_FALSE(tuzEcdsaDerDecode(padded.data(), padded.size(), out.data(), 0));
    expectArgument();
    EXPECT_FALSE(tuzEcdsaDerDecode(nullptr, 4, out.data(), 32));
    expectArgument();
    EXPECT_EQ(tuzEcdsaVerifyDerStatus(tuzEcCurveP384(), raw.data(), 32, padded.data(), padded.size(),
                                      Bytes(97, 4).data(), 66, 97),
              3);
}

// Random r || s of every scalar size survive the round trip.
TEST(EcdsaDer, RoundTrips)
{
    std::mt19937_64 rng(82);
    for (size_t n = 1; n <= 66; ++n) {
        for (int i = 0; i < 6; ++i) {
            Bytes raw = randomBytes(rng, 2 * n);
            if (i % 3 == 0)
                std::fill(raw.begin(), raw.begin() + rng() % n, 0);
            Bytes der = derOf(raw, n), back(2 * n);
            ASSERT_TRUE(tuzEcdsaDerDecode(der.data(), der.size(), back.data(), n)) << n;
            EXPECT_EQ(back, raw);
        }
    }
}

// ---- peers ----

Bytes evpPublic(EVP_PKEY *pkey, size_t size)
{
    Bytes out(size);
    size_t n = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n), 1);
    return out;
}

Bytes evpPrivate(EVP_PKEY *pkey, size_t size)
{
    BIGNUM *d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes out(size);
    BN_bn2binpad(d, out.data(), (int)size);
    BN_free(d);
    return out;
}

// libcrypto on fresh keys: the same public key, ECDH equal in both
// directions, and ECDSA both ways for digests of every size.
TEST_P(Ec, AgreesWithLibcrypto)
{
    const Curve &c = *GetParam();
    std::mt19937_64 rng(83);
    for (int i = 0; i < 6; ++i) {
        EVP_PKEY *mine = EVP_EC_gen(c.group), *peer = EVP_EC_gen(c.group);
        Bytes d = evpPrivate(mine, c.size), q = evpPublic(mine, c.point), peerPub = evpPublic(peer, c.point);
        EXPECT_EQ(publicOf(c, d), q);
        Bytes ours(c.size), theirs(c.size);
        ASSERT_TRUE(c.shared(d.data(), peerPub.data(), ours.data()));
        EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new(peer, nullptr);
        size_t n = theirs.size();
        ASSERT_EQ(EVP_PKEY_derive_init(dctx), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, mine), 1);
        ASSERT_EQ(EVP_PKEY_derive(dctx, theirs.data(), &n), 1);
        EXPECT_EQ(ours, theirs);
        EVP_PKEY_CTX_free(dctx);

        EVP_PKEY_CTX *sctx = EVP_PKEY_CTX_new(mine, nullptr);
        for (size_t digestSize : {20, 28, 32, 48, 64, 1, 100}) {
            Bytes dig = randomBytes(rng, digestSize);
            if (digestSize == 32 || digestSize == 48 || digestSize == 64) {
                xcryptohash h = digestSize == 32 ? XCRYPTO_HASH_SHA256
                                : digestSize == 48 ? XCRYPTO_HASH_SHA384
                                                   : XCRYPTO_HASH_SHA512;
                Bytes der(TUZ_ECDSA_P384_DER_MAX_SIZE);
                size_t size = 0;
                ASSERT_TRUE(c.signDer(h, dig.data(), d.data(), der.data(), der.size(), &size));
                ASSERT_EQ(EVP_PKEY_verify_init(sctx), 1);
                EXPECT_EQ(EVP_PKEY_verify(sctx, der.data(), size, dig.data(), dig.size()), 1) << digestSize;
            }
            Bytes sig(TUZ_ECDSA_P384_DER_MAX_SIZE);
            size_t sigSize = sig.size();
            ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
            ASSERT_EQ(EVP_PKEY_sign(sctx, sig.data(), &sigSize, dig.data(), dig.size()), 1);
            EXPECT_TRUE(c.verifyDer(dig.data(), dig.size(), sig.data(), sigSize, q.data())) << digestSize;
        }
        EVP_PKEY_CTX_free(sctx);
        EVP_PKEY_free(mine);
        EVP_PKEY_free(peer);
    }
}

// Keys from `openssl genpkey`, digests of every size signed by
// `openssl pkeyutl`, verified here in DER.
TEST_P(Ec, VerifiesOpensslCommandSignatures)
{
    const Curve &c = *GetParam();
    TempDir temp("tuz_ec");
    const std::filesystem::path &dir = temp.path;
    std::string pem = (dir / "key.pem").string(), in = (dir / "digest").string();
    runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(c.group) + " -out " + pem);
    FILE *f = fopen(pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pkey, nullptr);
    Bytes q = evpPublic(pkey, c.point);
    EXPECT_EQ(publicOf(c, evpPrivate(pkey, c.size)), q);
    EVP_PKEY_free(pkey);
    std::mt19937_64 rng(84);
    for (size_t size : {20, 28, 32, 48, 64}) {
        Bytes dig = randomBytes(rng, size);
        writeFile(in, dig);
        std::string der = runCommand("openssl pkeyutl -sign -inkey " + pem + " -in " + in);
        EXPECT_TRUE(c.verifyDer(dig.data(), dig.size(), der.data(), der.size(), q.data())) << size;
        dig[0] ^= 1;
        EXPECT_EQ(tuzEcdsaVerifyDerStatus(c.descriptor(), dig.data(), dig.size(), der.data(), der.size(), q.data(),
                                          c.size, c.point),
                  1);
    }
}

} // namespace
