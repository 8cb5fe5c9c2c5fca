// RSA: the CAVP SigVer files and the PKCS #1 v2.1 PSS examples (verified,
// and the passing signatures re-created from the listed private keys), an
// 8192-bit key, the public-key and private-key shape rules, blinding and
// its random source, the encodings verification must refuse, the error
// contracts with untouched outputs, and libcrypto and the openssl command
// in both directions. TUZ_CRYPTO_LONG=1 signs every passing CAVP case.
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
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <filesystem>

using namespace cryptotest;

namespace {

// A key as owned byte strings, with the views the API reads.
struct Key {
    Bytes n, e, d, p, q, dp, dq, qinv;

    xrsapublickey pub() const { return {n.data(), n.size(), e.data(), e.size()}; }
    xrsaprivatekey priv(bool crt = true) const
    {
        xrsaprivatekey k{};
        k.Public = pub();
        k.PrivateExponent = d.empty() ? nullptr : d.data();
        k.PrivateExponentSize = d.size();
        if (crt) {
            k.Prime1 = p.data();
            k.Prime1Size = p.size();
            k.Prime2 = q.data();
            k.Prime2Size = q.size();
            k.Exponent1 = dp.data();
            k.Exponent1Size = dp.size();
            k.Exponent2 = dq.data();
            k.Exponent2Size = dq.size();
            k.Coefficient = qinv.data();
            k.CoefficientSize = qinv.size();
        }
        return k;
    }
};

Key keyFrom(const Case &c)
{
    Key k;
    for (auto [name, field] : {std::pair{"n", &k.n}, {"e", &k.e}, {"d", &k.d}, {"p", &k.p}, {"q", &k.q},
                               {"dp", &k.dp}, {"dq", &k.dq}, {"qinv", &k.qinv}})
        if (c.has(name))
            *field = c.bytes(name);
    return k;
}

Bytes bnBytes(const BIGNUM *b)
{
    Bytes out(BN_num_bytes(b));
    BN_bn2bin(b, out.data());
    return out;
}

Bytes param(EVP_PKEY *pkey, const char *name)
{
    BIGNUM *b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &b), 1) << name;
    Bytes out = bnBytes(b);
    BN_free(b);
    return out;
}

Key keyFrom(EVP_PKEY *pkey)
{
    return {param(pkey, OSSL_PKEY_PARAM_RSA_N),          param(pkey, OSSL_PKEY_PARAM_RSA_E),
            param(pkey, OSSL_PKEY_PARAM_RSA_D),          param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),
            param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),    param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2), param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

xcryptohash hashOf(const std::string &name)
{
    static const std::map<std::string, xcryptohash> kNames = {
        {"sha1", XCRYPTO_HASH_SHA1},     {"sha224", XCRYPTO_HASH_SHA224}, {"sha256", XCRYPTO_HASH_SHA256},
        {"sha384", XCRYPTO_HASH_SHA384}, {"sha512", XCRYPTO_HASH_SHA512}};
    return kNames.at(name);
}

const EVP_MD *evpHash(xcryptohash h)
{
    switch (h) {
    case XCRYPTO_HASH_SHA1:
        return EVP_sha1();
    case XCRYPTO_HASH_SHA224:
        return EVP_sha224();
    case XCRYPTO_HASH_SHA256:
        return EVP_sha256();
    case XCRYPTO_HASH_SHA384:
        return EVP_sha384();
    default:
        return EVP_sha512();
    }
}

const char *hashName(xcryptohash h)
{
    static const char *const kNames[] = {"", "sha1", "sha224", "sha256", "sha384", "sha512"};
    return kNames[h];
}

// MGF1 over SHA-1 (RFC 8017 B.2.1), to forge encodings.
Bytes mgf1Sha1(const uint8_t *seed, size_t seedSize, size_t len)
{
    Bytes out;
    for (uint32_t c = 0; out.size() < len; ++c) {
        Bytes in(seed, seed + seedSize);
        for (int i = 3; i >= 0; --i)
            in.push_back((uint8_t)(c >> (8 * i)));
        uint8_t d[20];
        tuzSha1(in.data(), in.size(), d);
        out.insert(out.end(), d, d + 20);
    }
    out.resize(len);
    return out;
}

const xcryptohash kHashes[] = {XCRYPTO_HASH_SHA1, XCRYPTO_HASH_SHA224, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA384,
                               XCRYPTO_HASH_SHA512};

bool longRun() { return getenv("TUZ_CRYPTO_LONG") != nullptr; }

Bytes pkcs1Sign(const Key &k, xcryptohash h, const Bytes &digest, bool crt = true)
{
    xrsaprivatekey key = k.priv(crt);
    Bytes sig(k.n.size());
    EXPECT_TRUE(tuzRsaPkcs1Sign(&key, h, digest.data(), sig.data())) << tuzErrorMessage(tuzGetError());
    return sig;
}

Bytes pssSign(const Key &k, xcryptohash h, const Bytes &salt, const Bytes &digest)
{
    xrsaprivatekey key = k.priv();
    Bytes sig(k.n.size());
    EXPECT_TRUE(tuzRsaPssSignSalt(&key, h, h, salt.data(), salt.size(), digest.data(), sig.data()))
        << tuzErrorMessage(tuzGetError());
    return sig;
}

int pkcs1Status(const Key &k, xcryptohash h, const Bytes &digest, const Bytes &sig)
{
    xrsapublickey pub = k.pub();
    return tuzRsaPkcs1VerifyStatus(&pub, h, digest.data(), sig.data(), sig.size());
}

int pssStatus(const Key &k, xcryptohash h, size_t salt, const Bytes &digest, const Bytes &sig)
{
    xrsapublickey pub = k.pub();
    return tuzRsaPssVerifyStatus(&pub, h, h, salt, digest.data(), sig.data(), sig.size());
}

// The raw private operation: forges any encoding, to see verification refuse it.
Bytes rawPrivate(const Key &k, const Bytes &em)
{
    xrsaprivatekey key = k.priv();
    Bytes out(k.n.size());
    EXPECT_TRUE(tuzRsaPrivate(&key, em.data(), em.size(), out.data())) << tuzErrorMessage(tuzGetError());
    return out;
}

// A key whose primes have the given sizes: OpenSSL 3 rounds its own key
// sizes above 2048 bits to even ones, and 2049 bits are wanted here.
Key withPrimes(int pBits, int qBits)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *e = BN_new(), *n = BN_new(), *phi = BN_new(), *t = BN_new(),
           *u = BN_new(), *d = BN_new(), *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
    BN_set_word(e, 65537);
    do {
        BN_generate_prime_ex(p, pBits, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, qBits, 0, nullptr, nullptr, nullptr);
        BN_mul(n, p, q, ctx);
        BN_sub(t, p, BN_value_one());
        BN_sub(u, q, BN_value_one());
        BN_mul(phi, t, u, ctx);
    } while (BN_num_bits(n) != pBits + qBits || !BN_mod_inverse(d, e, phi, ctx));
    BN_mod(dp, d, t, ctx);
    BN_mod(dq, d, u, ctx);
    BN_mod_inverse(qinv, q, p, ctx);
    Key k{bnBytes(n), bnBytes(e), bnBytes(d), bnBytes(p), bnBytes(q), bnBytes(dp), bnBytes(dq), bnBytes(qinv)};
    for (BIGNUM *b : {p, q, e, n, phi, t, u, d, dp, dq, qinv})
        BN_free(b);
    BN_CTX_free(ctx);
    return k;
}

// The same key for libcrypto.
EVP_PKEY *evpKey(const Key &k)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM *> nums;
    for (auto [name, field] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &k.n}, {OSSL_PKEY_PARAM_RSA_E, &k.e},
                               {OSSL_PKEY_PARAM_RSA_D, &k.d}, {OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p},
                               {OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q}, {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k.dp},
                               {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.qinv}}) {
        nums.push_back(BN_bin2bn(field->data(), (int)field->size(), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, name, nums.back());
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *b : nums)
        BN_free(b);
    return pkey;
}

Key generated(int bits)
{
    EVP_PKEY *pkey = EVP_RSA_gen(bits);
    Key k = keyFrom(pkey);
    EVP_PKEY_free(pkey);
    return k;
}

// Keys shared by the tests of one process: generating them is the slow part.
const Key &key1024()
{
    static const Key k = generated(1024);
    return k;
}
const Key &key2048()
{
    static const Key k = generated(2048);
    return k;
}

const ExpectedError kPublicKeyError{XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.public",
                                    "the RSA modulus or exponent is invalid"};
const ExpectedError kPublicInputError{XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.public",
                                      "the RSA input or output is invalid"};
const ExpectedError kPrivateKeyError{XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.private",
                                     "the RSA private key or CRT result is invalid"};
const ExpectedError kPrivateInputError{XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.private",
                                       "the RSA private input or output is invalid"};

class Rsa : public ::testing::Test {
protected:
    void TearDown() override { tuzSecureRandomSetSource(nullptr); }
};

// Every case of both CAVP files: passing ones verify, failing ones
// (changed message, signature, exponent or encoding) do not; passing ones
// signed again with d and the CRT values give the listed signature.
TEST_F(Rsa, CavpSigVer)
{
    for (bool pss : {false, true}) {
        Key key;
        int verified = 0, refused = 0, signedCount = 0;
        std::set<std::string> groupsSigned;
        for (const Case &c : readCases(pss ? "rsa_sigverpss.txt" : "rsa_sigver15.txt")) {
            if (c.kind == "key") {
                key = keyFrom(c);
                continue;
            }
            key.e = c.bytes("e");
            xcryptohash h = hashOf(c.text("hash"));
            Bytes dig = c.bytes("dig"), sig = c.bytes("sig");
            int status = pss ? pssStatus(key, h, c.bytes("salt").size(), dig, sig) : pkcs1Status(key, h, dig, sig);
            if (c.kind == "fail") {
                EXPECT_NE(status, 0) << c.line;
                ++refused;
                continue;
            }
            EXPECT_EQ(status, 0) << c.line;
            if (pss) {
                EXPECT_EQ(pssStatus(key, h, TUZ_RSA_PSS_SALT_ANY, dig, sig), 0) << c.line;
            }
            ++verified;
            std::string group = std::to_string(key.n.size()) + c.text("hash");
            if (!longRun() && !groupsSigned.insert(group).second)
                continue;
            Key full = keyFrom(c);
            full.n = key.n;
            full.p = key.p;
            full.q = key.q;
            EXPECT_EQ(toHex(pss ? pssSign(full, h, c.bytes("salt"), dig) : pkcs1Sign(full, h, dig)), c.text("sig"))
                << c.line;
            ++signedCount;
        }
        EXPECT_EQ(verified, 75);
        EXPECT_EQ(refused, 375);
        EXPECT_GE(signedCount, 25);
    }
}

// pss-vect.txt: ten keys of 1024 to 2048 bits, the 1025-bit one among them
// (EM one byte shorter than the modulus), SHA-1 with MGF1-SHA-1 and 20-byte
// salts: signing re-creates each signature, which verifies with the exact
// salt length and with any.
TEST_F(Rsa, PssExamples)
{
    Key key;
    int count = 0;
    for (const Case &c : readCases("rsa_pss_vect.txt")) {
        if (c.kind == "key") {
            key = keyFrom(c);
            continue;
        }
        Bytes dig = c.bytes("dig"), salt = c.bytes("salt");
        EXPECT_EQ(toHex(pssSign(key, XCRYPTO_HASH_SHA1, salt, dig)), c.text("sig")) << c.line;
        EXPECT_EQ(pssStatus(key, XCRYPTO_HASH_SHA1, 20, dig, c.bytes("sig")), 0) << c.line;
        EXPECT_EQ(pssStatus(key, XCRYPTO_HASH_SHA1, TUZ_RSA_PSS_SALT_ANY, dig, c.bytes("sig")), 0) << c.line;
        EXPECT_EQ(pssStatus(key, XCRYPTO_HASH_SHA1, 19, dig, c.bytes("sig")), 1) << c.line;
        ++count;
    }
    EXPECT_EQ(count, 60);
}

// The largest modulus: CRT signing and verification with an 8192-bit key.
TEST_F(Rsa, Modulus8192)
{
    Key key = keyFrom(readCases("rsa_8192.txt").at(0));
    ASSERT_EQ(key.n.size(), 1024u);
    Bytes dig(64, 0x5A);
    Bytes sig = pkcs1Sign(key, XCRYPTO_HASH_SHA512, dig);
    EXPECT_EQ(pkcs1Status(key, XCRYPTO_HASH_SHA512, dig, sig), 0);
    sig[1023] ^= 1;
    EXPECT_EQ(pkcs1Status(key, XCRYPTO_HASH_SHA512, dig, sig), 1);
}

// The public-key check, through the raw public operation: each bad key is
// a key error and leaves the output untouched; the limits themselves pass.
TEST_F(Rsa, PublicKeyChecks)
{
    const Key &good = key1024();
    struct Row {
        const char *name;
        Bytes n, e;
        bool valid;
    };
    Bytes n127(good.n.begin() + 1, good.n.end()), n1025(1025, 0xC5), leadingZero = good.n, even = good.n;
    leadingZero.insert(leadingZero.begin(), 0);
    even.back() &= 0xFE;
    Bytes n1024(1024, 0xD7), n128(128, 0xE1);
    const Row rows[] = {
        {"127-byte modulus", n127, good.e, false},
        {"1025-byte modulus", n1025, good.e, false},
        {"leading zero byte", leadingZero, good.e, false},
        {"even modulus", even, good.e, false},
        {"exponent 1", good.n, {1}, false},
        {"exponent 2", good.n, {2}, false},
        {"exponent 1 after zeros", good.n, {0, 0, 1}, false},
        {"all-zero exponent", good.n, {0, 0}, false},
        {"exponent longer than the modulus", good.n, Bytes(129, 3), false},
        {"exponent 3 with leading zeros", good.n, {0, 0, 0, 3}, true},
        {"65537", good.n, {1, 0, 1}, true},
        {"1024-byte modulus", n1024, {1, 0, 1}, true},
        {"128-byte modulus", n128, {3}, true},
    };
    for (const Row &r : rows) {
        xrsapublickey pub{r.n.data(), r.n.size(), r.e.data(), r.e.size()};
        Bytes in(r.n.size(), 0), out(r.n.size(), 0xEE);
        in.back() = 1;
        bool ok = tuzRsaPublic(&pub, in.data(), in.size(), out.data());
        EXPECT_EQ(ok, r.valid) << r.name;
        if (!ok) {
            expectError(kPublicKeyError);
            EXPECT_EQ(out, Bytes(r.n.size(), 0xEE)) << r.name;
        } else {
            EXPECT_EQ(out[out.size() - 1], 1) << r.name; // 1^e = 1
        }
    }
    xrsapublickey nulls[] = {{nullptr, 128, good.e.data(), good.e.size()}, {good.n.data(), 128, nullptr, 3}};
    Bytes in(128, 1), out(128);
    for (const auto &pub : nulls) {
        EXPECT_FALSE(tuzRsaPublic(&pub, in.data(), in.size(), out.data()));
        expectError(kPublicKeyError);
    }
}

// The raw public operation against BN_mod_exp, in place, and its input
// and output failures.
TEST_F(Rsa, PublicOperation)
{
    const Key &k = key2048();
    xrsapublickey pub = k.pub();
    std::mt19937_64 rng(71);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *n = BN_bin2bn(k.n.data(), (int)k.n.size(), nullptr), *e = BN_bin2bn(k.e.data(), (int)k.e.size(), nullptr);
    for (int i = 0; i < 20; ++i) {
        Bytes x = randomBytes(rng, k.n.size());
        x[0] &= 0x7F;
        BIGNUM *bx = BN_bin2bn(x.data(), (int)x.size(), nullptr), *want = BN_new();
        BN_mod_exp(want, bx, e, n, ctx);
        Bytes expected(k.n.size());
        BN_bn2binpad(want, expected.data(), (int)expected.size());
        ASSERT_TRUE(tuzRsaPublic(&pub, x.data(), x.size(), x.data()));
        EXPECT_EQ(x, expected);
        BN_free(bx);
        BN_free(want);
    }
    BN_free(n);
    BN_free(e);
    BN_CTX_free(ctx);

    Bytes out(k.n.size(), 0xEE), above = k.n;
    unsigned carry = 2;  // above = n + 2, carried through the bytes
    for (size_t i = above.size(); i-- > 0 && carry;) {
        carry += above[i];
        above[i] = (uint8_t)carry;
        carry >>= 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(tuzRsaPublic(&pub, k.n.data(), k.n.size(), out.data()));
    expectError(kPublicInputError);
    EXPECT_FALSE(tuzRsaPublic(&pub, above.data(), above.size(), out.data()));
    expectError(kPublicInputError);
    EXPECT_FALSE(tuzRsaPublic(&pub, k.n.data(), k.n.size() - 1, out.data()));
    expectError(kPublicInputError);
    EXPECT_FALSE(tuzRsaPublic(&pub, nullptr, k.n.size(), out.data()));
    expectError(kPublicInputError);
    EXPECT_FALSE(tuzRsaPublic(nullptr, k.n.data(), k.n.size(), out.data()));
    expectError(kPublicInputError);
    EXPECT_EQ(out, Bytes(k.n.size(), 0xEE));
}

// CRT and private-exponent forms give the same result; each broken shape is
// a key error with the output untouched.
TEST_F(Rsa, PrivateKeyShapes)
{
    const Key &k = key1024();
    Bytes in(k.n.size(), 0x33), want(k.n.size());
    in[0] = 0x01;
    xrsaprivatekey crt = k.priv(), plain = k.priv(false);
    ASSERT_TRUE(tuzRsaPrivate(&crt, in.data(), in.size(), want.data()));
    Bytes got(k.n.size());
    ASSERT_TRUE(tuzRsaPrivate(&plain, in.data(), in.size(), got.data()));
    EXPECT_EQ(got, want);
    xrsapublickey pub = k.pub();
    ASSERT_TRUE(tuzRsaPublic(&pub, got.data(), got.size(), got.data()));
    EXPECT_EQ(got, in);

    Key swapped = k, notFactors = k, padded = k, shortD = k;
    std::swap(swapped.p, swapped.q);
    std::swap(swapped.dp, swapped.dq); // qInv still belongs to the other order
    notFactors.p.back() += 2;          // p q != n
    padded.p.insert(padded.p.begin(), {0, 0});
    padded.qinv.insert(padded.qinv.begin(), 0);
    shortD.d = {3};
    struct Row {
        const char *name;
        xrsaprivatekey key;
        bool valid;
    };
    xrsaprivatekey fourOfFive = crt, noneAtAll = plain, pointerWithoutSize = crt, evenD = plain;
    fourOfFive.Coefficient = nullptr;
    fourOfFive.CoefficientSize = 0;
    noneAtAll.PrivateExponent = nullptr;
    noneAtAll.PrivateExponentSize = 0;
    pointerWithoutSize.Exponent2Size = 0;
    Bytes dEven = k.d;
    dEven.back() &= 0xFE;
    evenD.PrivateExponent = dEven.data();
    const Row rows[] = {
        {"CRT values with leading zeros", padded.priv(), true},
        {"four of five CRT values", fourOfFive, false},
        {"no private value", noneAtAll, false},
        {"a pointer without a size", pointerWithoutSize, false},
        {"swapped primes, original coefficient", swapped.priv(), false},
        {"p q != n", notFactors.priv(), false},
        {"wrong private exponent", shortD.priv(false), false},
        {"even private exponent", evenD, false},
    };
    for (const Row &r : rows) {
        Bytes out(k.n.size(), 0xEE);
        bool ok = tuzRsaPrivate(&r.key, in.data(), in.size(), out.data());
        EXPECT_EQ(ok, r.valid) << r.name;
        if (ok) {
            EXPECT_EQ(out, want) << r.name;
        } else {
            expectError(kPrivateKeyError);
            EXPECT_EQ(out, Bytes(k.n.size(), 0xEE)) << r.name;
        }
    }

    Bytes out(k.n.size(), 0xEE);
    EXPECT_FALSE(tuzRsaPrivate(&crt, k.n.data(), k.n.size(), out.data()));
    expectError(kPrivateInputError);
    EXPECT_FALSE(tuzRsaPrivate(&crt, in.data(), in.size() - 1, out.data()));
    expectError(kPrivateKeyError);
    EXPECT_FALSE(tuzRsaPrivate(&crt, nullptr, in.size(), out.data()));
    expectError(kPrivateInputError);
    EXPECT_EQ(out, Bytes(k.n.size(), 0xEE));
}

int gDraws;

// Blinding: a failing random source ends the call with its own error; a
// source that never gives a usable factor (0, 1, n or above, a multiple
// of p) is given up after 64 draws with "crypto.rsa.blind".
TEST_F(Rsa, BlindingDraws)
{
    const Key &k = key1024();
    xrsaprivatekey key = k.priv();
    Bytes in(k.n.size(), 0x42), out(k.n.size(), 0xEE);
    in[0] = 0;
    tuzSecureRandomSetSource([](void *, size_t) { return tuzSysErrOf(EIO, TUZ_SYSERR_FILE); });
    EXPECT_FALSE(tuzRsaPrivate(&key, in.data(), in.size(), out.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    EXPECT_FALSE(tuzRsaPkcs1Sign(&key, XCRYPTO_HASH_SHA256, in.data(), out.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    EXPECT_FALSE(tuzRsaPssSign(&key, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA256, in.data(), out.data()));
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.random");
    tuzClearError();
    EXPECT_EQ(out, Bytes(k.n.size(), 0xEE));

    static Bytes sFactor;
    for (int kind = 0; kind < 4; ++kind) {
        sFactor = kind == 0 ? Bytes(k.n.size(), 0) : kind == 1 ? Bytes(k.n.size(), 0) : kind == 2 ? k.n : k.p;
        if (kind == 1)
            sFactor.back() = 1;
        gDraws = 0;
        tuzSecureRandomSetSource([](void *data, size_t size) {
            ++gDraws;
            auto *p = static_cast<uint8_t *>(data);
            std::memset(p, 0, size);
            std::memcpy(p + size - sFactor.size(), sFactor.data(), sFactor.size());
            return tuzsyserr{};
        });
        EXPECT_FALSE(tuzRsaPrivate(&key, in.data(), in.size(), out.data())) << kind;
        expectError({XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.blind",
                     "secure random did not yield an invertible RSA blinding factor"});
        EXPECT_EQ(gDraws, 64) << kind;
        EXPECT_EQ(out, Bytes(k.n.size(), 0xEE));
    }
}

// What PKCS#1 v1.5 verification refuses, each encoding forged with the
// raw private operation so that only the encoding is wrong.
TEST_F(Rsa, Pkcs1RefusedEncodings)
{
    const Key &k = key1024();
    const size_t size = k.n.size();
    Bytes dig(32, 0xAB);
    const Bytes prefix = hex("3031300d060960864801650304020105000420");
    auto em = [&](const Bytes &t, size_t ffCount, uint8_t fill = 0xFF) {
        Bytes e(size, 0);
        e[1] = 0x01;
        size_t pad = size - t.size() - 3;
        for (size_t i = 0; i < pad; ++i)
            e[2 + i] = i < ffCount ? fill : 0xFF;
        std::copy(t.begin(), t.end(), e.end() - t.size());
        return e;
    };
    Bytes t = prefix;
    t.insert(t.end(), dig.begin(), dig.end());
    Bytes good = rawPrivate(k, em(t, 0));
    ASSERT_EQ(good, pkcs1Sign(k, XCRYPTO_HASH_SHA256, dig));
    EXPECT_EQ(pkcs1Status(k, XCRYPTO_HASH_SHA256, dig, good), 0);

    Bytes noNull = hex("302f300b0609608648016503040201") , shortPad(size, 0), nonFf = em(t, 1, 0xFE);
    noNull.push_back(0x04);
    noNull.push_back(0x20);
    noNull.insert(noNull.end(), dig.begin(), dig.end());
    // 00 01, seven FF, 00, and T padded out with a longer digest field.
    shortPad[1] = 0x01;
    std::fill(shortPad.begin() + 2, shortPad.begin() + 9, 0xFF);
    std::copy(t.begin(), t.end(), shortPad.end() - t.size());
    Bytes wrongHash = t;
    wrongHash[14] = 0x02; // SHA-384's OID arc with a SHA-256 digest
    Bytes trailing = em(t, 0);
    std::rotate(trailing.begin() + 2, trailing.begin() + 3, trailing.end()); // T, then one more byte
    Bytes bt2 = em(t, 0);
    bt2[1] = 0x02;
    struct Row {
        const char *name;
        Bytes em;
    };
    const Row rows[] = {
        {"DigestInfo without the NULL", em(noNull, 0)},
        {"a padding byte other than FF", nonFf},
        {"fewer than eight FF bytes", shortPad},
        {"another digest's OID", em(wrongHash, 0)},
        {"block type 2", bt2},
        {"shifted encoding", trailing},
    };
    for (const Row &r : rows)
        EXPECT_EQ(pkcs1Status(k, XCRYPTO_HASH_SHA256, dig, rawPrivate(k, r.em)), 1) << r.name;

    Bytes shortSig(good.begin() + 1, good.end());
    EXPECT_EQ(pkcs1Status(k, XCRYPTO_HASH_SHA256, dig, shortSig), 1);
    EXPECT_EQ(pkcs1Status(k, XCRYPTO_HASH_SHA384, Bytes(48, 0xAB), good), 1);
    Bytes aboveN = k.n;
    EXPECT_EQ(pkcs1Status(k, XCRYPTO_HASH_SHA256, dig, aboveN), 1);
}

// The contracts of PKCS#1 signing and verification: statuses, codes,
// operation tags, messages, and signatures left untouched.
TEST_F(Rsa, Pkcs1Errors)
{
    const Key &k = key1024();
    xrsaprivatekey key = k.priv();
    xrsapublickey pub = k.pub();
    Bytes dig(64, 7), sig(k.n.size(), 0xEE);
    const ExpectedError signArgs{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "crypto.rsa.pkcs1.sign",
                                 "the RSA PKCS#1 signing arguments are invalid"};
    for (xcryptohash h : {XCRYPTO_HASH_MD5, XCRYPTO_HASH_SHA512_256, (xcryptohash)0}) {
        EXPECT_FALSE(tuzRsaPkcs1Sign(&key, h, dig.data(), sig.data()));
        expectError(signArgs);
        EXPECT_EQ(tuzRsaPkcs1VerifyStatus(&pub, h, dig.data(), sig.data(), sig.size()), 3);
    }
    EXPECT_FALSE(tuzRsaPkcs1Sign(nullptr, XCRYPTO_HASH_SHA256, dig.data(), sig.data()));
    expectError(signArgs);
    EXPECT_FALSE(tuzRsaPkcs1Sign(&key, XCRYPTO_HASH_SHA256, nullptr, sig.data()));
    expectError(signArgs);
    Key badN = k;
    badN.n.back() &= 0xFE;
    xrsaprivatekey badKey = badN.priv();
    EXPECT_FALSE(tuzRsaPkcs1Sign(&badKey, XCRYPTO_HASH_SHA256, dig.data(), sig.data()));
    expectError(signArgs);
    Key wrongD = k;
    wrongD.dp.back() ^= 2;
    xrsaprivatekey wrong = wrongD.priv();
    EXPECT_FALSE(tuzRsaPkcs1Sign(&wrong, XCRYPTO_HASH_SHA256, dig.data(), sig.data()));
    expectError({XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.pkcs1.sign",
                 "the RSA PKCS#1 private key is invalid"});
    EXPECT_EQ(sig, Bytes(k.n.size(), 0xEE));

    // SHA-512 fits a 128-byte modulus: 19 + 64 + 11 <= 128.
    Bytes good = pkcs1Sign(k, XCRYPTO_HASH_SHA512, dig);
    EXPECT_TRUE(tuzRsaPkcs1Verify(&pub, XCRYPTO_HASH_SHA512, dig.data(), good.data(), good.size()));
    good[5] ^= 1;
    EXPECT_FALSE(tuzRsaPkcs1Verify(&pub, XCRYPTO_HASH_SHA512, dig.data(), good.data(), good.size()));
    expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "crypto.rsa.pkcs1.verify",
                 "the RSA PKCS#1 signature or arguments are invalid"});
    EXPECT_EQ(tuzRsaPkcs1VerifyStatus(nullptr, XCRYPTO_HASH_SHA512, dig.data(), good.data(), good.size()), 3);
    xrsapublickey badPub = badN.pub();
    EXPECT_EQ(tuzRsaPkcs1VerifyStatus(&badPub, XCRYPTO_HASH_SHA512, dig.data(), good.data(), good.size()), 2);
    EXPECT_FALSE(tuzRsaPkcs1Verify(&badPub, XCRYPTO_HASH_SHA512, dig.data(), good.data(), good.size()));
    expectError({XERR_VALUE, "tuz.crypto", XCRYPTO_ERROR_KEY, "crypto.rsa.pkcs1.verify",
                 "the RSA public key is invalid"});
}

// PSS: salt lengths, the encoding checks of verification, and the
// digests PSS does not take.
TEST_F(Rsa, PssRules)
{
    const Key &k = key1024();
    xrsaprivatekey key = k.priv();
    xrsapublickey pub = k.pub();
    Bytes dig(64, 0x21), sig(k.n.size());
    const ExpectedError tooShort{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "crypto.rsa.pss.sign",
                                 "the RSA modulus is too short for the requested PSS salt"};
    // 1024 bits with SHA-512: emLen - hLen - 2 = 62.
    Bytes salt(63, 0x5C);
    EXPECT_FALSE(tuzRsaPssSignSalt(&key, XCRYPTO_HASH_SHA512, XCRYPTO_HASH_SHA512, salt.data(), 63, dig.data(),
                                   sig.data()));
    expectError(tooShort);
    EXPECT_FALSE(tuzRsaPssSign(&key, XCRYPTO_HASH_SHA512, XCRYPTO_HASH_SHA512, dig.data(), sig.data()));
    expectError(tooShort);
    ASSERT_TRUE(tuzRsaPssSignSalt(&key, XCRYPTO_HASH_SHA512, XCRYPTO_HASH_SHA512, salt.data(), 62, dig.data(),
                                  sig.data()));
    EXPECT_EQ(pssStatus(k, XCRYPTO_HASH_SHA512, 62, dig, sig), 0);

    // Salt 0 verifies as 0 and as any, not as 32; MGF1 may differ from the hash.
    Bytes d32(32, 3);
    ASSERT_TRUE(tuzRsaPssSignSalt(&key, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA1, nullptr, 0, d32.data(), sig.data()));
    auto status = [&](size_t s, const Bytes &signature) {
        return tuzRsaPssVerifyStatus(&pub, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA1, s, d32.data(), signature.data(),
                                     signature.size());
    };
    EXPECT_EQ(status(0, sig), 0);
    EXPECT_EQ(status(TUZ_RSA_PSS_SALT_ANY, sig), 0);
    EXPECT_EQ(status(32, sig), 1);
    EXPECT_EQ(tuzRsaPssVerifyStatus(&pub, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA256, 0, d32.data(), sig.data(),
                                    sig.size()),
              1);

    // Encodings forged with the raw operation: the trailer, the top bits
    // above emBits, and an all-zero DB.
    Bytes em(k.n.size());
    xrsapublickey pubKey = k.pub();
    ASSERT_TRUE(tuzRsaPublic(&pubKey, sig.data(), sig.size(), em.data()));
    Bytes badTrailer = em, topBit = em, zeroDb = em;
    badTrailer.back() = 0xBD;
    ASSERT_GT(k.n[0], 0x80);
    topBit[0] = 0x80; // the 1024-bit key's emBits is 1023
    // maskedDB = MGF1(H), H of SHA-256 and MGF1 over SHA-1: DB all zero.
    const size_t dbLen = k.n.size() - 33;
    Bytes mask = mgf1Sha1(em.data() + dbLen, 32, dbLen);
    std::copy(mask.begin(), mask.end(), zeroDb.begin());
    zeroDb[0] &= 0x7F;
    for (const Bytes &forged : {badTrailer, topBit, zeroDb}) {
        EXPECT_EQ(status(0, rawPrivate(k, forged)), 1);
        EXPECT_EQ(status(TUZ_RSA_PSS_SALT_ANY, rawPrivate(k, forged)), 1);
    }
    EXPECT_EQ(status(0, Bytes(sig.begin() + 1, sig.end())), 1);

    // Fault: MD5 and SHA-512/256 are invalid arguments for PSS, on both sides.
    for (auto [h, m] : {std::pair{XCRYPTO_HASH_MD5, XCRYPTO_HASH_SHA256}, {XCRYPTO_HASH_SHA256, XCRYPTO_HASH_MD5},
                        {XCRYPTO_HASH_SHA512_256, XCRYPTO_HASH_SHA256}, {XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA512_256}}) {
        EXPECT_EQ(tuzRsaPssVerifyStatus(&pub, h, m, 0, d32.data(), sig.data(), sig.size()), 3);
        EXPECT_FALSE(tuzRsaPssVerify(&pub, h, m, 0, d32.data(), sig.data(), sig.size()));
        expectArgument();
        EXPECT_FALSE(tuzRsaPssSignSalt(&key, h, m, nullptr, 0, d32.data(), sig.data()));
        expectArgument();
        EXPECT_FALSE(tuzRsaPssSign(&key, h, m, d32.data(), sig.data()));
        expectArgument();
    }
    const ExpectedError signArgs{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "crypto.rsa.pss.sign",
                                 "the RSA-PSS signing arguments are invalid"};
    EXPECT_FALSE(tuzRsaPssSignSalt(&key, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA256, nullptr, 4, d32.data(), sig.data()));
    expectError(signArgs);
    EXPECT_FALSE(tuzRsaPssSign(&key, (xcryptohash)0, XCRYPTO_HASH_SHA256, d32.data(), sig.data()));
    expectError(signArgs);
    EXPECT_FALSE(tuzRsaPssVerify(&pub, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA256, 32, d32.data(), sig.data(),
                                 sig.size()));
    expectError({XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_SIGNATURE, "crypto.rsa.pss.verify",
                 "the RSA-PSS signature or arguments are invalid"});
    EXPECT_EQ(tuzRsaPssVerifyStatus(&pub, (xcryptohash)0, XCRYPTO_HASH_SHA256, 0, d32.data(), sig.data(), sig.size()),
              3);
}

// libcrypto in both directions on fresh keys of odd and even sizes: its
// signatures verify here and ours verify there, for every digest,
// PKCS#1 and PSS with salt 0, the digest size and the maximum.
TEST_F(Rsa, AgreesWithLibcrypto)
{
    std::mt19937_64 rng(72);
    for (int bits : {1024, 1025, 2048, 2049}) {
        Key k = bits == 2049 ? withPrimes(1025, 1024) : generated(bits);
        EVP_PKEY *pkey = evpKey(k);
        xrsaprivatekey key = k.priv();
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        for (xcryptohash h : kHashes) {
            size_t hLen = tuzCryptoHashSize(h), emLen = (bits - 1 + 7) / 8;
            for (int mode = 0; mode < 4; ++mode) {
                bool pss = mode > 0;
                size_t salt = mode == 1 ? 0 : mode == 2 ? hLen : emLen - hLen - 2;
                if (salt > emLen - hLen - 2)
                    continue;
                Bytes dig = randomBytes(rng, hLen), ours(k.n.size()), theirs(k.n.size());
                Bytes saltBytes = randomBytes(rng, salt);
                ASSERT_TRUE(pss ? tuzRsaPssSignSalt(&key, h, h, saltBytes.data(), salt, dig.data(), ours.data())
                                : tuzRsaPkcs1Sign(&key, h, dig.data(), ours.data()));
                auto setup = [&](int (*init)(EVP_PKEY_CTX *)) {
                    ASSERT_EQ(init(ctx), 1);
                    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING), 1);
                    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, evpHash(h)), 1);
                    if (pss) {
                        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, (int)salt), 1);
                        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, evpHash(h)), 1);
                    }
                };
                setup(EVP_PKEY_verify_init);
                EXPECT_EQ(EVP_PKEY_verify(ctx, ours.data(), ours.size(), dig.data(), dig.size()), 1)
                    << bits << " " << hashName(h) << " mode " << mode;
                setup(EVP_PKEY_sign_init);
                size_t n = theirs.size();
                ASSERT_EQ(EVP_PKEY_sign(ctx, theirs.data(), &n, dig.data(), dig.size()), 1);
                int status = pss ? pssStatus(k, h, salt, dig, theirs) : pkcs1Status(k, h, dig, theirs);
                EXPECT_EQ(status, 0) << bits << " " << hashName(h) << " mode " << mode;
                if (!pss) {
                    EXPECT_EQ(ours, theirs); // PKCS#1 v1.5 is deterministic
                }
            }
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
}

// Keys from `openssl genpkey` (the 2049-bit one made here, since genpkey
// rounds it to 2048), random digests signed by `openssl pkeyutl` (PKCS#1,
// PSS with salt 0, 32 and the maximum) verified here.
TEST_F(Rsa, VerifiesOpensslCommandSignatures)
{
    TempDir temp("tuz_rsa");
    const std::filesystem::path &dir = temp.path;
    std::mt19937_64 rng(73);
    for (int bits : {1024, 1025, 2048, 2049, 4096}) {
        std::string pem = (dir / "key.pem").string(), in = (dir / "digest").string();
        if (bits == 2049) {
            EVP_PKEY *own = evpKey(withPrimes(1025, 1024));
            FILE *out = fopen(pem.c_str(), "w");
            ASSERT_EQ(PEM_write_PrivateKey(out, own, nullptr, nullptr, 0, nullptr, nullptr), 1);
            fclose(out);
            EVP_PKEY_free(own);
        } else {
            runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
                       pem + " 2>/dev/null");
        }
        FILE *f = fopen(pem.c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(pkey, nullptr);
        Key k = keyFrom(pkey);
        EVP_PKEY_free(pkey);
        ASSERT_EQ(k.n.size(), (size_t)(bits + 7) / 8);
        xcryptohash h = kHashes[rng() % 5];
        size_t hLen = tuzCryptoHashSize(h);
        Bytes dig = randomBytes(rng, hLen);
        writeFile(in, dig);
        std::string base = "openssl pkeyutl -sign -inkey " + pem + " -in " + in + " -pkeyopt digest:" +
                           hashName(h) + " -pkeyopt rsa_padding_mode:";
        std::string sigText = runCommand(base + "pkcs1");
        EXPECT_EQ(pkcs1Status(k, h, dig, Bytes(sigText.begin(), sigText.end())), 0) << bits;
        for (const char *salt : {"0", "32", "max"}) {
            sigText = runCommand(base + "pss -pkeyopt rsa_pss_saltlen:" + salt + " -pkeyopt rsa_mgf1_md:" +
                                 hashName(h));
            Bytes sig(sigText.begin(), sigText.end());
            size_t want = salt[0] == 'm' ? (bits - 1 + 7) / 8 - hLen - 2 : (size_t)atoi(salt);
            EXPECT_EQ(pssStatus(k, h, want, dig, sig), 0) << bits << " salt " << salt;
            EXPECT_EQ(pssStatus(k, h, TUZ_RSA_PSS_SALT_ANY, dig, sig), 0) << bits << " salt " << salt;
        }
    }
}

// The raw private operation against libcrypto's, by CRT and by d alone, on
// random inputs below n and on 0, 1, 2 and n - 1, for the sizes whose
// primes take the fixed-width kernels and for odd ones beside them.
TEST_F(Rsa, PrivateOperationAgreesWithLibcrypto)
{
    std::mt19937_64 rng(76);
    for (int bits : {1024, 2048, 2049, 3072}) {
        Key k = bits == 2049 ? withPrimes(1025, 1024) : bits == 1024 ? key1024() : bits == 2048 ? key2048()
                                                                                             : generated(bits);
        EVP_PKEY *pkey = evpKey(k);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        const size_t size = k.n.size();
        std::vector<Bytes> inputs;
        for (uint8_t small : {0, 1, 2}) {
            Bytes in(size, 0);
            in[size - 1] = small;
            inputs.push_back(in);
        }
        Bytes last = k.n;
        last[size - 1] -= 1; // n is odd
        inputs.push_back(last);
        while (inputs.size() < 24) {
            Bytes in = randomBytes(rng, size);
            in[0] = (uint8_t)(in[0] % (k.n[0] + 1));
            if (std::memcmp(in.data(), k.n.data(), size) < 0)
                inputs.push_back(in);
        }
        for (const Bytes &in : inputs) {
            Bytes theirs(size);
            size_t n = size;
            ASSERT_EQ(EVP_PKEY_decrypt(ctx, theirs.data(), &n, in.data(), in.size()), 1);
            theirs.resize(n);
            theirs.insert(theirs.begin(), size - n, 0);
            for (bool crt : {true, false}) {
                xrsaprivatekey key = k.priv(crt);
                Bytes ours(size);
                ASSERT_TRUE(tuzRsaPrivate(&key, in.data(), size, ours.data())) << bits;
                EXPECT_EQ(ours, theirs) << bits << (crt ? " crt " : " d ") << toHex(in.data(), size);
            }
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pkey);
    }
}

} // namespace
