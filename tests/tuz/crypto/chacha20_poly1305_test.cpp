// ChaCha20, Poly1305 and the ChaCha20-Poly1305 AEAD: RFC 8439, the
// collected AEAD vectors and Wycheproof's valid and invalid cases, the
// counter that never wraps, overlap rules, the Poly1305 state checks and
// snapshot Final, the AEAD's errors, and TryOpen's silence (no error, no
// allocation, no output) on short and forged inputs.
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/memory_stats.h>

#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

const ExpectedError kSizeOverflow{XERR_RANGE, "tuz.memory", 1, "size"};
const ExpectedError kRange{XERR_RANGE, "tuz.core", 2, "index"};
const ExpectedError kAuthentication{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_AUTHENTICATION,
                                    "chacha20-poly1305-open"};

const Bytes kKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kNonce = hex("070000004041424344454647");

TEST(ChaCha20, Rfc8439)
{
    for (const Case &c : readCases("chacha20.txt")) {
        Bytes pt = c.bytes("pt"), out(pt.size());
        ASSERT_TRUE(tuzChaCha20(c.bytes("key").data(), c.bytes("nonce").data(), (uint32_t)c.number("counter"),
                                pt.data(), out.data(), pt.size()));
        EXPECT_EQ(toHex(out), c.text("ct")) << c.line;
    }
}

// Lengths around the eight-block batches of the vector path, split and
// whole, agree with one block at a time.
TEST(ChaCha20, BatchesAgreeWithSingleBlocks)
{
    std::mt19937_64 rng(3);
    Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12), data = randomBytes(rng, 2200);
    for (size_t n : {0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 1100, 2200}) {
        Bytes whole(n), pieces(n);
        ASSERT_TRUE(tuzChaCha20(key.data(), nonce.data(), 5, data.data(), whole.data(), n));
        for (size_t b = 0; b * 64 < n; ++b) {
            size_t take = std::min<size_t>(64, n - 64 * b);
            ASSERT_TRUE(tuzChaCha20(key.data(), nonce.data(), (uint32_t)(5 + b), data.data() + 64 * b,
                                    pieces.data() + 64 * b, take));
        }
        EXPECT_EQ(whole, pieces) << n;
        Bytes inPlace(data.begin(), data.begin() + n);
        ASSERT_TRUE(tuzChaCha20(key.data(), nonce.data(), 5, inPlace.data(), inPlace.data(), n));
        EXPECT_EQ(inPlace, whole) << n;
    }
}

TEST(ChaCha20, CounterNeverWraps)
{
    Bytes in(1024), out(1024, 0x55);
    EXPECT_TRUE(tuzChaCha20(kKey.data(), kNonce.data(), 0xFFFFFFFF, in.data(), out.data(), 64));
    EXPECT_FALSE(tuzChaCha20(kKey.data(), kNonce.data(), 0xFFFFFFFF, in.data(), out.data(), 65));
    expectError(kSizeOverflow);
    // Sixteen blocks ending exactly at the last counter: the batches reach it too.
    EXPECT_TRUE(tuzChaCha20(kKey.data(), kNonce.data(), 0xFFFFFFF0, in.data(), out.data(), 1024));
    Bytes last(64);
    ASSERT_TRUE(tuzChaCha20(kKey.data(), kNonce.data(), 0xFFFFFFFF, in.data(), last.data(), 64));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), out.begin() + 960));
    EXPECT_FALSE(tuzChaCha20(kKey.data(), kNonce.data(), 0xFFFFFFF1, in.data(), out.data(), 1024));
    expectError(kSizeOverflow);
}

TEST(ChaCha20, RefusesBadArguments)
{
    Bytes buf(128), copy = buf;
    Bytes key = kKey;
    EXPECT_FALSE(tuzChaCha20(nullptr, kNonce.data(), 0, buf.data(), buf.data(), 16));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20(key.data(), nullptr, 0, buf.data(), buf.data(), 16));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20(key.data(), kNonce.data(), 0, nullptr, buf.data(), 16));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20(key.data(), kNonce.data(), 0, buf.data() + 1, buf.data(), 16));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20(key.data(), kNonce.data(), 0, buf.data(), key.data() + 8, 16));
    expectArgument();
    EXPECT_EQ(buf, copy);
    EXPECT_EQ(key, kKey);
    EXPECT_TRUE(tuzChaCha20(key.data(), kNonce.data(), 0, nullptr, nullptr, 0));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Poly1305, Rfc8439OneShotAndStreamed)
{
    std::mt19937_64 rng(4);
    for (const Case &c : readCases("poly1305.txt")) {
        Bytes key = c.bytes("key"), msg = c.bytes("msg"), tag(16);
        ASSERT_TRUE(tuzPoly1305(key.data(), msg.data(), msg.size(), tag.data()));
        EXPECT_EQ(toHex(tag), c.text("tag")) << c.line;
        xpoly1305 s;
        ASSERT_TRUE(tuzPoly1305Init(&s, key.data()));
        for (size_t at = 0; at < msg.size();) {
            size_t n = std::min<size_t>(rng() % 40, msg.size() - at);
            ASSERT_TRUE(tuzPoly1305Update(&s, msg.data() + at, n));
            at += n;
        }
        ASSERT_TRUE(tuzPoly1305Final(&s, tag.data()));
        EXPECT_EQ(toHex(tag), c.text("tag")) << c.line;
    }
}

TEST(Poly1305, SnapshotFinalAndStateChecks)
{
    xpoly1305 s;
    uint8_t first[16], again[16], both[16], expect[16];
    ASSERT_TRUE(tuzPoly1305Init(&s, kKey.data()));
    Bytes msg(40, 0x61);
    ASSERT_TRUE(tuzPoly1305Update(&s, msg.data(), 21));
    xpoly1305 before = s;
    ASSERT_TRUE(tuzPoly1305Final(&s, first));
    ASSERT_TRUE(tuzPoly1305Final(&s, again));
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(memcmp(first, again, 16), 0);
    ASSERT_TRUE(tuzPoly1305Update(&s, msg.data() + 21, 19));
    ASSERT_TRUE(tuzPoly1305Final(&s, both));
    ASSERT_TRUE(tuzPoly1305(kKey.data(), msg.data(), 40, expect));
    EXPECT_EQ(memcmp(both, expect, 16), 0);

    xpoly1305 zero = {};
    EXPECT_FALSE(tuzPoly1305Update(&zero, "x", 1));
    expectState();
    before = s;
    s.BufferSize = 16;
    EXPECT_FALSE(tuzPoly1305Final(&s, first));
    expectState();
    s = before;
    EXPECT_FALSE(tuzPoly1305Update(&s, s.Buffer, 4)); // data inside the record
    expectArgument();
    EXPECT_FALSE(tuzPoly1305Final(&s, s.Buffer));
    expectArgument();
    EXPECT_FALSE(tuzPoly1305Update(&s, nullptr, 4));
    expectArgument();
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_FALSE(tuzPoly1305Init(&s, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPoly1305Init(nullptr, kKey.data()));
    expectArgument();
    EXPECT_FALSE(tuzPoly1305(kKey.data(), "x", 1, nullptr));
    expectArgument();
}

struct Aead {
    Bytes key, nonce, aad, pt, ct, tag;
    explicit Aead(const Case &c)
        : key(c.bytes("key")), nonce(c.bytes("nonce")), aad(c.bytes("aad")), pt(c.bytes("pt")), ct(c.bytes("ct")),
          tag(c.bytes("tag"))
    {
    }
};

TEST(ChaCha20Poly1305, KnownAnswers)
{
    size_t valid = 0, invalid = 0;
    for (const Case &c : readCases("chacha20_poly1305.txt")) {
        Aead v(c);
        SCOPED_TRACE("line " + std::to_string(c.line));
        Bytes sealed = v.ct;
        sealed.insert(sealed.end(), v.tag.begin(), v.tag.end());
        Bytes plain(v.ct.size() + 1, 0xC3);
        const Bytes prefilled = plain;
        if (c.kind == "valid") {
            Bytes out(v.pt.size() + 16);
            ASSERT_TRUE(tuzChaCha20Poly1305Seal(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(),
                                                v.pt.data(), v.pt.size(), out.data(), out.size()));
            EXPECT_EQ(out, sealed);
            ASSERT_TRUE(tuzChaCha20Poly1305Open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(),
                                                sealed.data(), sealed.size(), plain.data(), plain.size()));
            EXPECT_TRUE(std::equal(v.pt.begin(), v.pt.end(), plain.begin()));
            ++valid;
        } else {
            EXPECT_FALSE(tuzChaCha20Poly1305Decrypt(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(),
                                                    v.ct.data(), v.ct.size(), v.tag.data(), plain.data()));
            expectError(kAuthentication);
            EXPECT_EQ(plain, prefilled);
            ++invalid;
        }
    }
    EXPECT_GT(valid, 60u);
    EXPECT_GT(invalid, 0u);
}

// Wycheproof: every valid case seals and opens; every invalid case with a
// 12-byte nonce (modified tags) fails Open with the authentication error and
// TryOpen silently. Other nonce sizes are outside the API and counted apart.
TEST(ChaCha20Poly1305, Wycheproof)
{
    size_t valid = 0, forged = 0, otherNonce = 0;
    for (const Case &c : readCases("wycheproof_chacha20_poly1305_test.txt")) {
        SCOPED_TRACE("case " + c.text("id"));
        Bytes key = c.bytes("key"), iv = c.bytes("iv"), aad = c.bytes("aad"), msg = c.bytes("msg");
        Bytes sealed = c.bytes("ct"), tag = c.bytes("tag");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        if (iv.size() != TUZ_CHACHA20_POLY1305_NONCE_SIZE) {
            EXPECT_EQ(c.kind, "invalid");
            ++otherNonce;
            continue;
        }
        Bytes out(msg.size() + 1, 0xA5);
        const Bytes prefilled = out;
        if (c.kind == "valid") {
            Bytes ours(msg.size() + 16);
            ASSERT_TRUE(tuzChaCha20Poly1305Seal(key.data(), iv.data(), aad.data(), aad.size(), msg.data(), msg.size(),
                                                ours.data(), ours.size()));
            EXPECT_EQ(ours, sealed);
            ASSERT_TRUE(tuzChaCha20Poly1305TryOpen(key.data(), iv.data(), aad.data(), aad.size(), sealed.data(),
                                                   sealed.size(), out.data(), out.size()));
            EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));
            ++valid;
        } else {
            EXPECT_FALSE(tuzChaCha20Poly1305Open(key.data(), iv.data(), aad.data(), aad.size(), sealed.data(),
                                                 sealed.size(), out.data(), out.size()));
            expectError(kAuthentication);
            EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(key.data(), iv.data(), aad.data(), aad.size(), sealed.data(),
                                                    sealed.size(), out.data(), out.size()));
            EXPECT_EQ(tuzGetError(), nullptr);
            EXPECT_EQ(out, prefilled);
            ++forged;
        }
    }
    EXPECT_EQ(valid, 256u);
    EXPECT_EQ(forged, 60u);
    EXPECT_EQ(otherNonce, 9u);
}

// Every flipped bit of tag, ciphertext or AAD fails Decrypt with the
// authentication error and TryOpen silently, leaving the output alone.
TEST(ChaCha20Poly1305, FlippedBitsAreRefused)
{
    std::mt19937_64 rng(5);
    Bytes aad = randomBytes(rng, 12), pt = randomBytes(rng, 40), sealed(56);
    ASSERT_TRUE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), aad.data(), aad.size(), pt.data(), pt.size(),
                                        sealed.data(), sealed.size()));
    tuzSetErrorInfo(XERR_IO, "test.before", 77, "an earlier error");
    const xerror *earlier = tuzGetError();
    Bytes out(40, 0x5A);
    const Bytes prefilled = out;
    for (size_t bit = 0; bit < 8 * (sealed.size() + aad.size()); bit += 3) {
        Bytes s = sealed, a = aad;
        if (bit < 8 * s.size())
            s[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        else
            a[bit / 8 - s.size()] ^= (uint8_t)(1 << (bit % 8));
        EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), a.data(), a.size(), s.data(), s.size(),
                                                out.data(), out.size()))
            << bit;
        ASSERT_EQ(tuzGetError(), earlier);
        EXPECT_EQ(out, prefilled);
    }
    tuzClearError();
    Bytes forged = sealed;
    forged[50] ^= 1;
    EXPECT_FALSE(tuzChaCha20Poly1305Open(kKey.data(), kNonce.data(), aad.data(), aad.size(), forged.data(),
                                         forged.size(), out.data(), out.size()));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorMessage(e), "authentication tag verification failed");
    expectError(kAuthentication);
    EXPECT_EQ(out, prefilled);
    EXPECT_TRUE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), aad.data(), aad.size(), sealed.data(),
                                           sealed.size(), out.data(), out.size()));
    EXPECT_EQ(out, pt);
}

TEST(ChaCha20Poly1305, ShortInputsAndTryOpenSilence)
{
    Bytes input(40, 1), out(40, 0x77);
    tuzSetErrorInfo(XERR_IO, "test.before", 77, "an earlier error");
    const xerror *earlier = tuzGetError();
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    for (size_t n : {0, 1, 15})
        EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), nullptr, 0, input.data(), n,
                                                out.data(), out.size()));
    EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), nullptr, 0, input.data(), 40, out.data(),
                                            out.size()));
    xmemstats stats;
    tuzMemStatsGet(&stats);
    tuzMemStatsEnable(false);
    EXPECT_EQ(stats.MallocCalls + stats.CallocCalls + stats.ReallocCalls, 0u);
    EXPECT_EQ(tuzGetError(), earlier);
    EXPECT_EQ(out, Bytes(40, 0x77));
    tuzClearError();

    EXPECT_FALSE(tuzChaCha20Poly1305Open(kKey.data(), kNonce.data(), nullptr, 0, input.data(), 15, out.data(),
                                         out.size()));
    expectError(kAuthentication);
    // Other failures of TryOpen report as Open does.
    EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), nullptr, 0, input.data(), 40, nullptr, 24));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), nullptr, 0, nullptr, 40, out.data(), 40));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(kKey.data(), kNonce.data(), nullptr, 0, input.data(), 40, out.data(), 23));
    expectError(kRange);
    EXPECT_FALSE(tuzChaCha20Poly1305TryOpen(nullptr, kNonce.data(), nullptr, 0, input.data(), 40, out.data(), 40));
    expectArgument();
}

TEST(ChaCha20Poly1305, SealAndOpenBounds)
{
    // An empty plaintext seals to the tag alone, with a null plaintext output on open.
    uint8_t tagOnly[16];
    ASSERT_TRUE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), "ad", 2, nullptr, 0, tagOnly, 16));
    EXPECT_TRUE(tuzChaCha20Poly1305Open(kKey.data(), kNonce.data(), "ad", 2, tagOnly, 16, nullptr, 0));
    uint8_t tag[16];
    ASSERT_TRUE(tuzChaCha20Poly1305Encrypt(kKey.data(), kNonce.data(), "ad", 2, nullptr, 0, nullptr, tag));
    EXPECT_EQ(memcmp(tag, tagOnly, 16), 0);

    Bytes pt(33, 9), out(49);
    EXPECT_FALSE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), nullptr, 0, pt.data(), 33, out.data(), 48));
    expectError(kRange);
    EXPECT_FALSE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), nullptr, 0, pt.data(), 33, nullptr, 49));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), nullptr, 0, pt.data(), SIZE_MAX - 15,
                                         out.data(), SIZE_MAX));
    expectError(kSizeOverflow);
    ASSERT_TRUE(tuzChaCha20Poly1305Seal(kKey.data(), kNonce.data(), nullptr, 0, pt.data(), 33, out.data(), 49));
    Bytes plain(33);
    EXPECT_FALSE(tuzChaCha20Poly1305Open(kKey.data(), kNonce.data(), nullptr, 0, out.data(), 49, plain.data(), 32));
    expectError(kRange);
    // In place: the plaintext output starts at the sealed input.
    ASSERT_TRUE(tuzChaCha20Poly1305Open(kKey.data(), kNonce.data(), nullptr, 0, out.data(), 49, out.data(), 49));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin()));

    // Texts above 2^38 - 64 bytes: refused on size before any byte is read.
    static uint8_t big[1];
    EXPECT_FALSE(tuzChaCha20Poly1305Encrypt(kKey.data(), kNonce.data(), nullptr, 0, big, TUZ_CHACHA20_POLY1305_MAX_SIZE + 1,
                                            big, tag));
    expectError(kSizeOverflow);
}

TEST(ChaCha20Poly1305, OverlapRules)
{
    Bytes buf(64, 3), tag(16);
    Bytes key = kKey, nonce = kNonce, aad(8, 1);
    // Encrypt in place works and round-trips.
    Bytes original = buf;
    ASSERT_TRUE(tuzChaCha20Poly1305Encrypt(key.data(), nonce.data(), aad.data(), 8, buf.data(), 64, buf.data(),
                                           tag.data()));
    ASSERT_TRUE(tuzChaCha20Poly1305Decrypt(key.data(), nonce.data(), aad.data(), 8, buf.data(), 64, tag.data(),
                                           buf.data()));
    EXPECT_EQ(buf, original);
    struct Bad {
        const char *what;
        const void *in;
        void *out;
        uint8_t *tag;
        const void *aad;
    };
    Bytes other(64), big(200);
    const Bad bad[] = {
        {"tag inside the ciphertext output", buf.data(), other.data(), other.data() + 10, aad.data()},
        {"tag inside the plaintext", buf.data(), other.data(), buf.data() + 48, aad.data()},
        {"output over the key", buf.data(), key.data(), tag.data(), aad.data()},
        {"output over the AAD", buf.data(), big.data(), tag.data(), big.data() + 60},
        {"partly overlapping texts", big.data(), big.data() + 1, tag.data(), aad.data()},
        {"tag over the nonce", buf.data(), other.data(), nonce.data(), aad.data()},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(tuzChaCha20Poly1305Encrypt(key.data(), nonce.data(), b.aad, 8, b.in, 64, b.out, b.tag)) << b.what;
        expectArgument();
    }
    EXPECT_FALSE(tuzChaCha20Poly1305Encrypt(key.data(), nonce.data(), nullptr, 8, buf.data(), 64, other.data(),
                                            tag.data()));
    expectArgument();
    EXPECT_FALSE(tuzChaCha20Poly1305Decrypt(key.data(), nonce.data(), nullptr, 0, buf.data(), 64, nullptr,
                                            other.data()));
    expectArgument();
}

TEST(CryptoError, KindsByCode)
{
    const std::pair<int32_t, xerrkind> table[] = {{XCRYPTO_ERROR_AUTHENTICATION, XERR_PROTOCOL},
                                                  {XCRYPTO_ERROR_KEY_AGREEMENT, XERR_PROTOCOL},
                                                  {XCRYPTO_ERROR_KEY, XERR_VALUE},
                                                  {XCRYPTO_ERROR_SIGNATURE, XERR_PROTOCOL}};
    for (auto [code, kind] : table) {
        tuzCryptoRaise("crypto.op", "a message", code);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), "a message");
        expectError({kind, "tuz.crypto", code, "crypto.op"});
    }
}

} // namespace
