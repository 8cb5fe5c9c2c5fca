// Ed25519 in its three domains: RFC 8032 answers and the 1024 sign.input
// cases, domain separation, the argument and state failures of signing
// and verification, strict verification (S >= L, undecodable or
// non-canonical points, every small-order key and a mixed-order key), key
// records and key pairs, and libcrypto and the openssl command as peers.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "hash/random_internal.h"
#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

using namespace cryptotest;

extern "C" bool ed25519TestSignFromC(const xed25519key *key, int mode, const void *message, size_t size,
                                     void *signature);
extern "C" int ed25519TestVerifyStatusFromC(const void *publicKey, int mode, const void *message, size_t size,
                                            const void *signature);

namespace {

const char kMessage[] = "the Ed25519 signature or public key is invalid";
const ExpectedError kKeyError{XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "ed25519-verify"};
const ExpectedError kSignatureError{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "ed25519-verify"};

// L, the group order, little-endian.
const Bytes kOrder = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

xed25519key keyFrom(const Bytes &seed)
{
    xed25519key key;
    EXPECT_TRUE(tuzEd25519KeyInit(&key, seed.data()));
    return key;
}

Bytes signMode(const xed25519key &key, xed25519mode mode, const Bytes &context, const Bytes &message)
{
    Bytes sig(64);
    EXPECT_TRUE(tuzEd25519SignMode(&key, mode, context.data(), context.size(), message.data(), message.size(),
                                   sig.data()));
    return sig;
}

int status(const Bytes &pub, xed25519mode mode, const Bytes &context, const Bytes &message, const Bytes &sig)
{
    return tuzEd25519VerifyStatus(pub.data(), mode, context.data(), context.size(), message.data(), message.size(),
                                  sig.data());
}

Bytes sha512(const Bytes &m)
{
    Bytes out(64);
    EXPECT_TRUE(tuzSha512(m.data(), m.size(), out.data()));
    return out;
}

// Adds a little-endian 256-bit value to the signature's S.
Bytes withS(const Bytes &sig, const Bytes &s)
{
    Bytes out = sig;
    std::copy(s.begin(), s.end(), out.begin() + 32);
    return out;
}

Bytes plus(const Bytes &a, const Bytes &b)
{
    Bytes out(32);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        carry += a[i] + b[i];
        out[i] = (uint8_t)carry;
        carry >>= 8;
    }
    return out;
}

TEST(Ed25519, Rfc8032)
{
    int modes = 0;
    for (const Case &c : readCases("ed25519.txt")) {
        if (c.kind == "mixedorder")
            continue;
        xed25519mode mode = c.kind == "pure" ? XED25519_PURE : c.kind == "context" ? XED25519_CONTEXT : XED25519_PREHASH;
        Bytes msg = c.bytes("msg"), ctx = c.has("context") ? c.bytes("context") : Bytes(), pub = c.bytes("public");
        if (mode == XED25519_PREHASH)
            msg = sha512(msg);
        xed25519key key = keyFrom(c.bytes("seed"));
        EXPECT_EQ(toHex(key.Public, 32), c.text("public")) << c.line;
        EXPECT_EQ(toHex(signMode(key, mode, ctx, msg)), c.text("sig")) << c.line;
        EXPECT_TRUE(tuzEd25519VerifyMode(pub.data(), mode, ctx.data(), ctx.size(), msg.data(), msg.size(),
                                         c.bytes("sig").data()))
            << c.line;
        modes |= 1 << mode;
    }
    EXPECT_EQ(modes, 7);
}

// Every case: the public key, the deterministic signature, verification,
// and refusal of the message with its last byte changed.
TEST(Ed25519, SignInput)
{
    auto cases = readCases("ed25519_sign_input.txt");
    EXPECT_EQ(cases.size(), 1024u);
    for (const Case &c : cases) {
        Bytes seed = c.bytes("seed"), msg = c.bytes("msg"), pub(32), sig(64);
        ASSERT_TRUE(tuzEd25519Public(seed.data(), pub.data()));
        EXPECT_EQ(toHex(pub), c.text("public")) << c.line;
        ASSERT_TRUE(tuzEd25519Sign(seed.data(), msg.data(), msg.size(), sig.data()));
        EXPECT_EQ(toHex(sig), c.text("sig")) << c.line;
        EXPECT_TRUE(tuzEd25519Verify(pub.data(), msg.data(), msg.size(), sig.data())) << c.line;
        if (!msg.empty()) {
            msg.back() ^= 1;
            EXPECT_EQ(status(pub, XED25519_PURE, {}, msg, sig), 1) << c.line;
        }
    }
}

// The Wycheproof cases with 64-byte signatures: valid ones verify, every
// invalid one is refused (special R and S values, modified R bits, S + kL
// and the other malleability forms).
TEST(Ed25519, Wycheproof)
{
    int valid = 0, invalid = 0;
    for (const Case &c : readCases("wycheproof_ed25519_test.txt")) {
        int got = status(c.bytes("pk"), XED25519_PURE, {}, c.bytes("msg"), c.bytes("sig"));
        if (c.kind == "valid") {
            EXPECT_EQ(got, 0) << c.text("id");
            ++valid;
        } else {
            EXPECT_EQ(got, 1) << c.text("id");
            ++invalid;
        }
    }
    EXPECT_EQ(valid, 22);
    EXPECT_EQ(invalid, 49);
}

// A signature verifies only in its own domain, context and prehash flag.
TEST(Ed25519, DomainsAreSeparate)
{
    xed25519key key = keyFrom(Bytes(32, 7));
    Bytes pub(key.Public, key.Public + 32), msg = sha512(hex("616263")), a = {'a'}, b = {'b'};
    struct Signed {
        xed25519mode mode;
        Bytes context;
        Bytes sig;
    };
    std::vector<Signed> all = {{XED25519_PURE, {}, {}},     {XED25519_CONTEXT, {}, {}},
                               {XED25519_CONTEXT, a, {}},   {XED25519_CONTEXT, b, {}},
                               {XED25519_PREHASH, {}, {}},  {XED25519_PREHASH, a, {}}};
    for (Signed &s : all)
        s.sig = signMode(key, s.mode, s.context, msg);
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = 0; j < all.size(); ++j) {
            EXPECT_EQ(status(pub, all[j].mode, all[j].context, msg, all[i].sig), i == j ? 0 : 1) << i << " " << j;
        }
    }
    EXPECT_FALSE(tuzEd25519VerifyMode(pub.data(), XED25519_PURE, nullptr, 0, msg.data(), 64, all[2].sig.data()));
    expectError(kSignatureError);
}

// Argument rules shared by signing and verification; a refused signing
// call leaves the output as it was, and VerifyStatus raises nothing.
TEST(Ed25519, ArgumentErrors)
{
    xed25519key key = keyFrom(Bytes(32, 3));
    Bytes msg(64, 9), ctx(256, 'c'), good = signMode(key, XED25519_CONTEXT, Bytes(255, 'c'), msg);
    struct Bad {
        const char *what;
        xed25519mode mode;
        const void *context;
        size_t contextSize;
        const void *message;
        size_t size;
    };
    const Bad bad[] = {
        {"null message with a size", XED25519_PURE, nullptr, 0, nullptr, 1},
        {"prehash of 63 bytes", XED25519_PREHASH, nullptr, 0, msg.data(), 63},
        {"prehash of 65 bytes", XED25519_PREHASH, nullptr, 0, msg.data(), 65},
        {"mode 3", (xed25519mode)3, nullptr, 0, msg.data(), 64},
        {"context of 256 bytes", XED25519_CONTEXT, ctx.data(), 256, msg.data(), 64},
        {"null context with a size", XED25519_CONTEXT, nullptr, 1, msg.data(), 64},
        {"context in pure mode", XED25519_PURE, ctx.data(), 1, msg.data(), 64},
    };
    for (const Bad &b : bad) {
        Bytes sig(64, 0x5A);
        EXPECT_FALSE(tuzEd25519SignMode(&key, b.mode, b.context, b.contextSize, b.message, b.size, sig.data()))
            << b.what;
        expectArgument();
        EXPECT_EQ(sig, Bytes(64, 0x5A)) << b.what;
        EXPECT_EQ(tuzEd25519VerifyStatus(key.Public, b.mode, b.context, b.contextSize, b.message, b.size,
                                         good.data()),
                  3)
            << b.what;
        EXPECT_EQ(tuzGetError(), nullptr) << b.what;
        EXPECT_FALSE(tuzEd25519VerifyMode(key.Public, b.mode, b.context, b.contextSize, b.message, b.size,
                                          good.data()))
            << b.what;
        expectArgument();
    }
    for (int mode : {-1, 4, 255, INT32_MAX}) {
        Bytes sig(64, 0x5A);
        EXPECT_FALSE(ed25519TestSignFromC(&key, mode, msg.data(), 64, sig.data())) << mode;
        expectArgument();
        EXPECT_EQ(sig, Bytes(64, 0x5A));
        EXPECT_EQ(ed25519TestVerifyStatusFromC(key.Public, mode, msg.data(), 64, good.data()), 3) << mode;
    }
    EXPECT_FALSE(tuzEd25519SignMode(&key, XED25519_PURE, nullptr, 0, msg.data(), 1, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzEd25519SignMode(nullptr, XED25519_PURE, nullptr, 0, msg.data(), 1, good.data()));
    expectArgument();
    EXPECT_EQ(tuzEd25519VerifyStatus(nullptr, XED25519_PURE, nullptr, 0, msg.data(), 1, good.data()), 3);
    EXPECT_EQ(tuzEd25519VerifyStatus(key.Public, XED25519_PURE, nullptr, 0, msg.data(), 1, nullptr), 3);
    EXPECT_FALSE(tuzEd25519Verify(nullptr, msg.data(), 1, good.data()));
    expectArgument();

    // The limits themselves work: 255 bytes of context, an empty context
    // in CONTEXT mode, an empty message.
    EXPECT_EQ(status(Bytes(key.Public, key.Public + 32), XED25519_CONTEXT, Bytes(255, 'c'), msg, good), 0);
    Bytes empty = signMode(key, XED25519_CONTEXT, {}, {});
    EXPECT_EQ(status(Bytes(key.Public, key.Public + 32), XED25519_CONTEXT, {}, {}, empty), 0);
    EXPECT_TRUE(tuzEd25519SignKey(&key, nullptr, 0, empty.data()));
    EXPECT_TRUE(tuzEd25519Verify(key.Public, nullptr, 0, empty.data()));

    Bytes seed(32, 1), out(32, 0x77);
    EXPECT_FALSE(tuzEd25519KeyInit(nullptr, seed.data()));
    expectArgument();
    xed25519key untouched;
    memset(&untouched, 0x6B, sizeof untouched);
    EXPECT_FALSE(tuzEd25519KeyInit(&untouched, nullptr));
    expectArgument();
    EXPECT_EQ(untouched.Guard, 0x6B6B6B6Bu);
    EXPECT_FALSE(tuzEd25519Public(nullptr, out.data()));
    expectArgument();
    EXPECT_FALSE(tuzEd25519Public(seed.data(), nullptr));
    expectArgument();
    EXPECT_FALSE(tuzEd25519Sign(nullptr, msg.data(), 1, out.data()));
    expectArgument();
    EXPECT_EQ(out, Bytes(32, 0x77));
    tuzEd25519KeyClear(nullptr);
}

TEST(Ed25519, ClearedOrUninitialisedRecord)
{
    xed25519key key = keyFrom(Bytes(32, 5));
    tuzEd25519KeyClear(&key);
    xed25519key zero = {};
    EXPECT_EQ(memcmp(&key, &zero, sizeof key), 0);
    Bytes sig(64, 0x21);
    EXPECT_FALSE(tuzEd25519SignKey(&key, "m", 1, sig.data()));
    expectState();
    xed25519key garbage;
    memset(&garbage, 0x45, sizeof garbage);
    EXPECT_FALSE(tuzEd25519SignMode(&garbage, XED25519_PURE, nullptr, 0, "m", 1, sig.data()));
    expectState();
    EXPECT_EQ(sig, Bytes(64, 0x21));
}

// S must be below L; R must decode.
TEST(Ed25519, StrictSignatures)
{
    xed25519key key = keyFrom(Bytes(32, 4));
    Bytes pub(key.Public, key.Public + 32), msg = {1, 2, 3}, sig = signMode(key, XED25519_PURE, {}, msg);
    Bytes s(sig.begin() + 32, sig.end()), one = hex("01"), maxS(32, 0xFF);
    one.resize(32);
    struct Bad {
        const char *what;
        Bytes sig;
    };
    Bytes noRoot = sig, nonCanonicalR = sig;
    std::fill(noRoot.begin(), noRoot.begin() + 32, 0);
    noRoot[0] = 2; // y = 2 has no x
    Bytes p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::copy(p.begin(), p.end(), nonCanonicalR.begin()); // y = p
    const Bad bad[] = {
        {"S + L", withS(sig, plus(s, kOrder))},
        {"S = L", withS(sig, kOrder)},
        {"S = L + 1", withS(sig, plus(kOrder, one))},
        {"S all ones", withS(sig, maxS)},
        {"R without x", noRoot},
        {"R with y = p", nonCanonicalR},
        {"S changed", withS(sig, plus(s, one))},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(status(pub, XED25519_PURE, {}, msg, b.sig), 1) << b.what;
        EXPECT_FALSE(tuzEd25519Verify(pub.data(), msg.data(), msg.size(), b.sig.data())) << b.what;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), kMessage);
        expectError(kSignatureError);
    }
    EXPECT_EQ(status(pub, XED25519_PURE, {}, msg, sig), 0);
}

// Public keys that are undecodable, non-canonical, the neutral point, of
// small order (all eight) or with a small-order component are the key error,
// whatever the signature.
TEST(Ed25519, StrictPublicKeys)
{
    const char *keys[] = {
        "0100000000000000000000000000000000000000000000000000000000000000", // neutral
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // order 2
        "0000000000000000000000000000000000000000000000000000000000000000", // order 4
        "0000000000000000000000000000000000000000000000000000000000000080", // order 4
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "0100000000000000000000000000000000000000000000000000000000000080", // x = 0 with the sign bit
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // y = p + 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // y = p
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // y = p + 18
        "0200000000000000000000000000000000000000000000000000000000000000", // y = 2, no x
    };
    Bytes msg = {0x3F}, sig(64);
    std::mt19937_64 rng(21);
    for (const char *k : keys) {
        Bytes pub = hex(k);
        for (const Bytes &s : {sig, randomBytes(rng, 64)}) {
            EXPECT_EQ(status(pub, XED25519_PURE, {}, msg, s), 2) << k;
        }
        EXPECT_FALSE(tuzEd25519Verify(pub.data(), msg.data(), msg.size(), sig.data()));
        expectError(kKeyError);
    }
    // A valid key plus a point of order 8, with the key's own valid signature.
    for (const Case &c : readCases("ed25519.txt")) {
        if (c.kind == "mixedorder") {
            EXPECT_EQ(status(c.bytes("public"), XED25519_PURE, {}, c.bytes("msg"), c.bytes("sig")), 2);
        }
    }
}

TEST(Ed25519, KeyRecordAndSeedForms)
{
    std::mt19937_64 rng(22);
    Bytes seed = randomBytes(rng, 32), msg = randomBytes(rng, 100);
    xed25519key key = keyFrom(seed);
    EXPECT_EQ(key.Guard, TUZ_ED25519_GUARD);
    EXPECT_EQ(key.Scalar[0] & 7, 0);
    EXPECT_EQ(key.Scalar[31] & 0xC0, 0x40);
    Bytes h = sha512(seed);
    EXPECT_EQ(Bytes(key.Prefix, key.Prefix + 32), Bytes(h.begin() + 32, h.end()));
    Bytes a(64), b(64), inPlace = seed;
    ASSERT_TRUE(tuzEd25519SignKey(&key, msg.data(), msg.size(), a.data()));
    ASSERT_TRUE(tuzEd25519Sign(seed.data(), msg.data(), msg.size(), b.data()));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(tuzEd25519Public(inPlace.data(), inPlace.data()));
    EXPECT_EQ(inPlace, Bytes(key.Public, key.Public + 32));
}

int gDraws = 0;
tuzsyserr countingSource(void *data, size_t size)
{
    ++gDraws;
    memset(data, 0xC3, size);
    return {};
}

TEST(Ed25519, KeyPair)
{
    Bytes area(96, 0x11);
    tuzSecureRandomSetSource(countingSource);
    EXPECT_FALSE(tuzEd25519KeyPair(area.data(), area.data() + 31));
    expectArgument();
    EXPECT_FALSE(tuzEd25519KeyPair(nullptr, area.data()));
    expectArgument();
    EXPECT_FALSE(tuzEd25519KeyPair(area.data(), nullptr));
    expectArgument();
    EXPECT_EQ(gDraws, 0);
    EXPECT_EQ(area, Bytes(96, 0x11));
    ASSERT_TRUE(tuzEd25519KeyPair(area.data(), area.data() + 32));
    EXPECT_EQ(gDraws, 1);
    Bytes pub(32);
    ASSERT_TRUE(tuzEd25519Public(Bytes(32, 0xC3).data(), pub.data()));
    EXPECT_EQ(Bytes(area.begin(), area.begin() + 32), Bytes(32, 0xC3));
    EXPECT_EQ(Bytes(area.begin() + 32, area.begin() + 64), pub);

    tuzSecureRandomSetSource([](void *, size_t) { return tuzSysErrOf(EIO, TUZ_SYSERR_FILE); });
    Bytes seed(32, 0x44), out(32, 0x55);
    EXPECT_FALSE(tuzEd25519KeyPair(seed.data(), out.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    EXPECT_EQ(seed, Bytes(32, 0x44));
    EXPECT_EQ(out, Bytes(32, 0x55));
    tuzSecureRandomSetSource(nullptr);

    ASSERT_TRUE(tuzEd25519KeyPair(seed.data(), out.data()));
    ASSERT_TRUE(tuzEd25519Public(seed.data(), pub.data()));
    EXPECT_EQ(out, pub);
}

// libcrypto: the same public key and signature from random seeds (the
// scheme is deterministic), and each side verifies the other's.
TEST(Ed25519, AgreesWithLibcrypto)
{
    std::mt19937_64 rng(23);
    for (int i = 0; i < 200; ++i) {
        EVP_MD_CTX *md = EVP_MD_CTX_new(); // one-shot Ed25519 contexts are not reused
        Bytes seed = randomBytes(rng, 32), msg = randomBytes(rng, rng() % 300), pub(32), sig(64), peerPub(32),
              peerSig(64);
        EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
        size_t n = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, peerPub.data(), &n), 1);
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key), 1);
        n = 64;
        ASSERT_EQ(EVP_DigestSign(md, peerSig.data(), &n, msg.data(), msg.size()), 1);
        ASSERT_TRUE(tuzEd25519Public(seed.data(), pub.data()));
        ASSERT_TRUE(tuzEd25519Sign(seed.data(), msg.data(), msg.size(), sig.data()));
        EXPECT_EQ(pub, peerPub);
        EXPECT_EQ(sig, peerSig);
        EXPECT_TRUE(tuzEd25519Verify(pub.data(), msg.data(), msg.size(), peerSig.data()));
        EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
        EVP_MD_CTX_reset(md);
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey), 1);
        EXPECT_EQ(EVP_DigestVerify(md, sig.data(), 64, msg.data(), msg.size()), 1);
        EVP_PKEY_free(pkey);
        EVP_PKEY_free(key);
        EVP_MD_CTX_free(md);
    }
}

// Keys from `openssl genpkey`, messages signed by `openssl pkeyutl -rawin`,
// verified here; changing the message makes them fail.
TEST(Ed25519, VerifiesOpensslCommandSignatures)
{
    TempDir temp("tuz_ed25519");
    const std::filesystem::path &dir = temp.path;
    std::mt19937_64 rng(24);
    for (int k = 0; k < 3; ++k) {
        std::string key = (dir / ("key" + std::to_string(k) + ".pem")).string();
        runCommand("openssl genpkey -algorithm ed25519 -out " + key);
        std::string der = runCommand("openssl pkey -in " + key + " -pubout -outform DER");
        ASSERT_EQ(der.size(), 44u);
        Bytes pub(der.end() - 32, der.end());
        for (size_t size : {1, 64, 1000, 5000}) { // openssl 3.0 pkeyutl refuses empty input
            Bytes msg = randomBytes(rng, size);
            std::filesystem::path msgPath = dir / "msg";
            writeFile(msgPath.string(), msg);
            std::string sigText = runCommand("openssl pkeyutl -sign -rawin -inkey " + key + " -in " + msgPath.string());
            ASSERT_EQ(sigText.size(), 64u);
            Bytes sig(sigText.begin(), sigText.end());
            EXPECT_TRUE(tuzEd25519Verify(pub.data(), msg.data(), msg.size(), sig.data())) << size;
            msg.push_back(0);
            EXPECT_EQ(status(pub, XED25519_PURE, {}, msg, sig), 1);
        }
    }
}

} // namespace
