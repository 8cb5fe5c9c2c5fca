// HMAC, HKDF and PBKDF2: the RFC 4231, 5869 and 7914 known answers and the
// Wycheproof PBKDF2-HMAC-SHA256 cases, key length rules, snapshot Final,
// foreign and damaged states, HKDF output limits and overlaps, PBKDF2
// argument and range checks.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

const ExpectedError kSizeOverflow{XERR_RANGE, "tuz.memory", 1, "size"};
const ExpectedError kRange{XERR_RANGE, "tuz.core", 2, "index"};

using HmacFn = bool (*)(const void *, size_t, const void *, size_t, uint8_t *);

Bytes hmac(HmacFn fn, size_t size, const Bytes &key, const Bytes &msg)
{
    Bytes out(size);
    EXPECT_TRUE(fn(key.data(), key.size(), msg.data(), msg.size(), out.data()));
    return out;
}

TEST(Hmac, Rfc4231)
{
    struct Family {
        const char *name;
        size_t size;
        HmacFn oneShot;
    };
    const Family families[] = {{"sha256", 32, tuzHmacSha256}, {"sha384", 48, tuzHmacSha384}, {"sha512", 64, tuzHmacSha512}};
    size_t count = 0;
    for (const Case &c : readCases("hmac.txt")) {
        for (const Family &f : families) {
            if (c.kind != f.name)
                continue;
            EXPECT_EQ(toHex(hmac(f.oneShot, f.size, c.bytes("key"), c.bytes("msg"))), c.text("mac")) << c.line;
            ++count;
        }
    }
    EXPECT_EQ(count, 18u);

    // The streaming form of one case, fed byte by byte.
    Bytes key = hex("4a656665");
    std::string msg = "what do ya want for nothing?";
    xhmacsha384 s;
    ASSERT_TRUE(tuzHmacSha384Init(&s, key.data(), key.size()));
    for (char ch : msg)
        ASSERT_TRUE(tuzHmacSha384Update(&s, &ch, 1));
    Bytes mac(48);
    ASSERT_TRUE(tuzHmacSha384Final(&s, mac.data()));
    EXPECT_EQ(toHex(mac), "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                          "8e2240ca5e69e2c78b3239ecfab21649");
}

// An empty key is the zero block; a key over one block is replaced by its digest.
TEST(Hmac, KeyLengthRules)
{
    Bytes msg = hex("0001020304");
    struct Family {
        HmacFn mac;
        bool (*digest)(const void *, size_t, uint8_t *);
        size_t size, block;
    };
    const Family families[] = {{tuzHmacSha256, tuzSha256, 32, 64},
                               {tuzHmacSha384, tuzSha384, 48, 128},
                               {tuzHmacSha512, tuzSha512, 64, 128}};
    std::mt19937_64 rng(7);
    for (const Family &f : families) {
        EXPECT_EQ(hmac(f.mac, f.size, {}, msg), hmac(f.mac, f.size, Bytes(f.block, 0), msg));
        Bytes longKey = randomBytes(rng, f.block + 1), hashed(f.size);
        ASSERT_TRUE(f.digest(longKey.data(), longKey.size(), hashed.data()));
        EXPECT_EQ(hmac(f.mac, f.size, longKey, msg), hmac(f.mac, f.size, hashed, msg));
        Bytes blockKey = randomBytes(rng, f.block);
        EXPECT_NE(hmac(f.mac, f.size, blockKey, msg), hmac(f.mac, f.size, {}, msg));
    }
    EXPECT_TRUE(tuzHmacSha256(nullptr, 0, nullptr, 0, Bytes(32).data()));
}

TEST(Hmac, SnapshotFinal)
{
    xhmacsha256 s;
    uint8_t first[32], again[32], both[32], expect[32];
    ASSERT_TRUE(tuzHmacSha256Init(&s, "key", 3));
    ASSERT_TRUE(tuzHmacSha256Update(&s, "a", 1));
    xhmacsha256 before = s;
    ASSERT_TRUE(tuzHmacSha256Final(&s, first));
    ASSERT_TRUE(tuzHmacSha256Final(&s, again));
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(memcmp(first, again, 32), 0);
    ASSERT_TRUE(tuzHmacSha256Update(&s, "b", 1));
    ASSERT_TRUE(tuzHmacSha256Final(&s, both));
    ASSERT_TRUE(tuzHmacSha256("key", 3, "ab", 2, expect));
    EXPECT_EQ(memcmp(both, expect, 32), 0);
}

TEST(Hmac, RefusesBadStatesAndArguments)
{
    uint8_t mac[64];
    xhmacsha512 s512;
    ASSERT_TRUE(tuzHmacSha512Init(&s512, "k", 1));
    xhmacsha512 before = s512;
    EXPECT_FALSE(tuzHmacSha384Update(&s512, "x", 1));
    expectState();
    EXPECT_FALSE(tuzHmacSha384Final(&s512, mac));
    expectState();
    EXPECT_EQ(memcmp(&before, &s512, sizeof s512), 0);

    xhmacsha256 zero = {};
    EXPECT_FALSE(tuzHmacSha256Update(&zero, "x", 1));
    expectState();
    // A damaged inner digest is caught by the digest's own check.
    xhmacsha256 s;
    ASSERT_TRUE(tuzHmacSha256Init(&s, "k", 1));
    s.Inner.Guard = TUZ_SHA224_GUARD;
    EXPECT_FALSE(tuzHmacSha256Update(&s, "x", 1));
    expectState();

    // A failed Init leaves the destination as it was.
    ASSERT_TRUE(tuzHmacSha256Init(&s, "k", 1));
    xhmacsha256 kept = s;
    EXPECT_FALSE(tuzHmacSha256Init(&s, nullptr, 4));
    expectArgument();
    EXPECT_EQ(memcmp(&kept, &s, sizeof s), 0);
    EXPECT_FALSE(tuzHmacSha256Init(nullptr, "k", 1));
    expectArgument();
    EXPECT_FALSE(tuzHmacSha256Update(nullptr, "x", 1));
    expectArgument();
    EXPECT_FALSE(tuzHmacSha256Update(&s, nullptr, 1));
    expectArgument();
    EXPECT_EQ(memcmp(&kept, &s, sizeof s), 0);
    EXPECT_FALSE(tuzHmacSha256Final(&s, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzHmacSha512("k", 1, "", 0, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzHmacSha384(nullptr, 1, "", 0, mac));
    expectArgument();
}

TEST(Hkdf, Rfc5869)
{
    size_t count = 0;
    for (const Case &c : readCases("hkdf.txt")) {
        Bytes ikm = c.bytes("ikm"), salt = c.bytes("salt"), info = c.bytes("info"), okm = c.bytes("okm");
        Bytes prk(32), out(okm.size()), oneShot(okm.size());
        ASSERT_TRUE(tuzHkdfSha256Extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk.data()));
        EXPECT_EQ(toHex(prk), c.text("prk")) << c.line;
        ASSERT_TRUE(tuzHkdfSha256Expand(prk.data(), prk.size(), info.data(), info.size(), out.data(), out.size()));
        EXPECT_EQ(out, okm) << c.line;
        ASSERT_TRUE(tuzHkdfSha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(),
                                  oneShot.data(), oneShot.size()));
        EXPECT_EQ(oneShot, okm) << c.line;
        ++count;
    }
    EXPECT_EQ(count, 3u);
}

TEST(Hkdf, EmptySaltIsHashLengthZeros)
{
    Bytes ikm = hex("0b0b0b0b"), a(48), b(48);
    ASSERT_TRUE(tuzHkdfSha384Extract(nullptr, 0, ikm.data(), ikm.size(), a.data()));
    Bytes zeros(48);
    ASSERT_TRUE(tuzHkdfSha384Extract(zeros.data(), zeros.size(), ikm.data(), ikm.size(), b.data()));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(tuzHkdfSha384Extract(nullptr, 0, ikm.data(), ikm.size(), nullptr));
    expectArgument();
    EXPECT_FALSE(tuzHkdfSha384Extract(nullptr, 3, ikm.data(), ikm.size(), a.data()));
    expectArgument();
    EXPECT_FALSE(tuzHkdfSha384Extract(nullptr, 0, nullptr, 3, a.data()));
    expectArgument();
}

TEST(Hkdf, ExpandLimitsAndOverlaps)
{
    using ExpandFn = bool (*)(const void *, size_t, const void *, size_t, void *, size_t);
    struct Limit {
        ExpandFn expand;
        size_t max;
    };
    const Limit limits[] = {{tuzHkdfSha256Expand, 8160}, {tuzHkdfSha384Expand, 12240}, {tuzHkdfSha512Expand, 16320}};
    Bytes prk(32, 7), info = hex("aabb");
    for (const Limit &l : limits) {
        Bytes out(l.max + 1, 0xEE);
        EXPECT_TRUE(l.expand(prk.data(), prk.size(), info.data(), info.size(), out.data(), l.max));
        EXPECT_EQ(out[l.max], 0xEE);
        EXPECT_FALSE(l.expand(prk.data(), prk.size(), info.data(), info.size(), out.data(), l.max + 1));
        expectError(kSizeOverflow);
        EXPECT_TRUE(l.expand(prk.data(), prk.size(), info.data(), info.size(), nullptr, 0));
    }
    // The PRK has no minimum length and is consumed before the output is written.
    Bytes expect(64), inPlace = prk;
    ASSERT_TRUE(tuzHkdfSha256Expand(prk.data(), prk.size(), info.data(), info.size(), expect.data(), 64));
    inPlace.resize(64);
    ASSERT_TRUE(tuzHkdfSha256Expand(inPlace.data(), 32, info.data(), info.size(), inPlace.data(), 64));
    EXPECT_EQ(inPlace, expect);
    EXPECT_TRUE(tuzHkdfSha256Expand(prk.data(), 1, nullptr, 0, expect.data(), 64));
    // Output over the info is refused before anything is written.
    Bytes buffer(80, 1);
    Bytes copy = buffer;
    EXPECT_FALSE(tuzHkdfSha256Expand(prk.data(), prk.size(), buffer.data() + 10, 20, buffer.data(), 40));
    expectArgument();
    EXPECT_EQ(buffer, copy);
    EXPECT_FALSE(tuzHkdfSha256Expand(nullptr, 32, info.data(), info.size(), expect.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzHkdfSha256Expand(prk.data(), 32, nullptr, 2, expect.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzHkdfSha256Expand(prk.data(), 32, info.data(), 2, nullptr, 32));
    expectArgument();
    EXPECT_FALSE(tuzHkdfSha512(nullptr, 0, prk.data(), prk.size(), info.data(), info.size(), expect.data(), 16321));
    expectError(kSizeOverflow);
}

TEST(Pbkdf2, Rfc7914)
{
    for (const Case &c : readCases("pbkdf2.txt")) {
        Bytes password = c.bytes("password"), salt = c.bytes("salt"), dk = c.bytes("dk"), out(dk.size());
        ASSERT_TRUE(tuzPbkdf2Sha256(password.data(), password.size(), salt.data(), salt.size(),
                                    (uint32_t)c.number("iterations"), out.data(), out.size()));
        EXPECT_EQ(out, dk) << c.line;
    }
}

// Wycheproof cases: every one is valid; an empty password and long ones included.
TEST(Pbkdf2, Wycheproof)
{
    size_t count = 0;
    for (const Case &c : readCases("wycheproof_pbkdf2_hmacsha256_test.txt")) {
        ASSERT_EQ(c.kind, "valid");
        Bytes password = c.bytes("password"), salt = c.bytes("salt"), dk = c.bytes("dk"), out(c.number("dkLen"));
        ASSERT_TRUE(tuzPbkdf2Sha256(password.data(), password.size(), salt.data(), salt.size(),
                                    (uint32_t)c.number("iterationCount"), out.data(), out.size()));
        EXPECT_EQ(out, dk) << "case " << c.text("id");
        ++count;
    }
    EXPECT_EQ(count, 60u);
}

TEST(Pbkdf2, BlocksIterationsAndPrefixes)
{
    // One iteration gives U1 = HMAC(P, S || INT(i)) of each block.
    Bytes salt = hex("73616c74"), out(96);
    ASSERT_TRUE(tuzPbkdf2Sha512("pw", 2, salt.data(), salt.size(), 1, out.data(), out.size()));
    for (uint8_t i = 1; i <= 2; ++i) {
        Bytes block = salt, u(64);
        block.insert(block.end(), {0, 0, 0, i});
        ASSERT_TRUE(tuzHmacSha512("pw", 2, block.data(), block.size(), u.data()));
        size_t take = i == 1 ? 64 : 32;
        EXPECT_TRUE(std::equal(u.begin(), u.begin() + take, out.begin() + 64 * (i - 1))) << int(i);
    }
    // A length that is no multiple of the hash length is a prefix of a longer output.
    Bytes longer(100), shorter(37);
    ASSERT_TRUE(tuzPbkdf2Sha384("pw", 2, salt.data(), salt.size(), 3, longer.data(), longer.size()));
    ASSERT_TRUE(tuzPbkdf2Sha384("pw", 2, salt.data(), salt.size(), 3, shorter.data(), shorter.size()));
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
    Bytes empty(32);
    ASSERT_TRUE(tuzPbkdf2Sha256(nullptr, 0, nullptr, 0, 2, empty.data(), empty.size()));
}

TEST(Pbkdf2, RefusesBadArguments)
{
    Bytes out(64, 0xAB), salt = hex("0102");
    const Bytes untouched = out;
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, salt.data(), salt.size(), 0, out.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, salt.data(), salt.size(), 1, out.data(), 0));
    expectArgument();
    EXPECT_FALSE(tuzPbkdf2Sha256(nullptr, 2, salt.data(), salt.size(), 1, out.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, nullptr, 2, 1, out.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, salt.data(), salt.size(), 1, nullptr, 32));
    expectArgument();
    // Output over the password or the salt.
    EXPECT_FALSE(tuzPbkdf2Sha512(out.data() + 8, 4, salt.data(), salt.size(), 1, out.data(), 32));
    expectArgument();
    EXPECT_FALSE(tuzPbkdf2Sha512("pw", 2, out.data() + 31, 2, 1, out.data(), 32));
    expectArgument();
    EXPECT_EQ(out, untouched);
    // Range checks come before any byte is read or written: the sizes are
    // only compared. The salt sits on the stack, above the heap output, so
    // the huge ranges do not overlap.
    const uint8_t stackSalt[2] = {1, 2};
    const size_t tooManyBlocks = (size_t(1) << 32) * 32;
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, stackSalt, 2, 1, out.data(), tooManyBlocks));
    expectError(kRange);
    EXPECT_FALSE(tuzPbkdf2Sha256("pw", 2, stackSalt, (size_t(1) << 61) - 68, 1, out.data(), 32));
    expectError(kRange);
    EXPECT_EQ(out, untouched);
}

} // namespace
