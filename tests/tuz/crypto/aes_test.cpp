// AES and AES-GCM: the S-box circuit against the field definition, FIPS 197
// and the CAVP known answers both ways, the GCM specification's cases, the
// CAVP GCM sample (every nonce and tag size, the FAIL cases) and Wycheproof
// (counter wrap, one-byte to 257-byte nonces, modified tags), every
// Backend combination this process runs agreeing with each other, tag
// sizes bound to the key, the argument order of the checks with sizes at
// their limits, overlaps, forged messages that leave the output untouched,
// and the state checks (cleared, zeroed, foreign back end).
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "crypto/aes_internal.h"
#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <set>

using namespace cryptotest;

namespace {

const ExpectedError kSizeOverflow{XERR_RANGE, "tuz.memory", 1, "size"};
const ExpectedError kRange{XERR_RANGE, "tuz.core", 2, "index"};
const ExpectedError kAuthentication{XERR_PROTOCOL, "tuz.crypto", XCRYPTO_ERROR_AUTHENTICATION, "aes-gcm-open"};

const Bytes kKey = hex("feffe9928665731c6d6a8f9467308308");
const Bytes kNonce = hex("cafebabefacedbaddecaf888");

uint32_t supported() { return tuz::crypto::aesBackendSupported(); }

xaesgcm gcmState(const Bytes &key, size_t tagSize = 16)
{
    xaesgcm s;
    EXPECT_TRUE(tuzAesGcmInit(&s, key.data(), key.size(), tagSize));
    return s;
}

// Ciphertext followed by the tag.
Bytes seal(const xaesgcm &s, const Bytes &nonce, const Bytes &aad, const Bytes &pt)
{
    Bytes out(pt.size() + s.TagSize);
    EXPECT_TRUE(tuzAesGcmSeal(&s, nonce.data(), nonce.size(), aad.data(), aad.size(), pt.data(), pt.size(),
                              out.data(), out.size()));
    return out;
}

uint8_t multiply(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    for (; b; b >>= 1, a = (uint8_t)((a << 1) ^ ((a >> 7) * 0x1B)))
        if (b & 1)
            p ^= a;
    return p;
}

// The S-box from its definition: inversion in GF(2^8), then the affine map.
uint8_t sbox(uint8_t x)
{
    uint8_t inv = 0;
    for (int c = 1; c < 256 && x; ++c)
        if (multiply(x, (uint8_t)c) == 1)
            inv = (uint8_t)c;
    uint8_t s = 0x63;
    for (int r = 0; r < 5; ++r)
        s ^= (uint8_t)((inv << r) | (inv >> (8 - r)));
    return s;
}

TEST(Aes, SubWordIsTheSbox)
{
    for (uint32_t x = 0; x < 256; x += 4) {
        uint32_t word = x | (x + 1) << 8 | (x + 2) << 16 | (x + 3) << 24;
        uint32_t want = sbox((uint8_t)x) | sbox((uint8_t)(x + 1)) << 8 | (uint32_t)sbox((uint8_t)(x + 2)) << 16 |
                        (uint32_t)sbox((uint8_t)(x + 3)) << 24;
        EXPECT_EQ(tuz::crypto::aesSubWord(word), want) << x;
    }
}

TEST(Aes, KnownAnswersBothWays)
{
    size_t count = 0;
    for (const Case &c : readCases("aes.txt")) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        Bytes key = c.bytes("key"), pt = c.bytes("pt"), ct = c.bytes("ct");
        xaes s;
        ASSERT_TRUE(tuzAesInit(&s, key.data(), key.size()));
        EXPECT_EQ(s.Rounds, key.size() / 4 + 6);
        EXPECT_EQ(s.Backend, supported());
        Bytes out(pt.size()), back(pt.size());
        for (size_t at = 0; at < pt.size(); at += 16) {
            ASSERT_TRUE(tuzAesEncrypt(&s, pt.data() + at, out.data() + at));
            ASSERT_TRUE(tuzAesDecrypt(&s, ct.data() + at, back.data() + at));
        }
        EXPECT_EQ(out, ct);
        EXPECT_EQ(back, pt);
        Bytes inPlace(pt.begin(), pt.begin() + 16);
        ASSERT_TRUE(tuzAesEncrypt(&s, inPlace.data(), inPlace.data()));
        ASSERT_TRUE(tuzAesDecrypt(&s, inPlace.data(), inPlace.data()));
        EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.end(), pt.begin()));
        ++count;
    }
    EXPECT_GT(count, 1000u);
}

// The forward schedule is stored as FIPS 197 lays it out (appendix A.1).
TEST(Aes, RoundKeysAreTheStandardSchedule)
{
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    xaes s;
    ASSERT_TRUE(tuzAesInit(&s, key.data(), key.size()));
    EXPECT_EQ(toHex(s.RoundKey, 16), "2b7e151628aed2a6abf7158809cf4f3c");
    EXPECT_EQ(toHex(s.RoundKey + 16, 16), "a0fafe1788542cb123a339392a6c7605");
    EXPECT_EQ(toHex(s.RoundKey + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    EXPECT_EQ(s.Guard, TUZ_AES_GUARD);
    for (size_t i = 176; i < sizeof s.RoundKey; ++i)
        EXPECT_EQ(s.RoundKey[i], 0) << i;
}

TEST(Aes, RefusesBadKeysAndStates)
{
    xaes s;
    memset(&s, 0xEE, sizeof s);
    const xaes before = s;
    Bytes key(33, 7);
    for (size_t n : {0, 1, 15, 17, 23, 25, 31, 33}) {
        EXPECT_FALSE(tuzAesInit(&s, key.data(), n)) << n;
        expectArgument();
    }
    EXPECT_FALSE(tuzAesInit(&s, nullptr, 16));
    expectArgument();
    EXPECT_FALSE(tuzAesInit(nullptr, key.data(), 16));
    expectArgument();
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);

    ASSERT_TRUE(tuzAesInit(&s, key.data(), 32));
    uint8_t block[32] = {}, out[16];
    EXPECT_FALSE(tuzAesEncrypt(nullptr, block, out));
    expectArgument();
    EXPECT_FALSE(tuzAesDecrypt(&s, nullptr, out));
    expectArgument();
    EXPECT_FALSE(tuzAesEncrypt(&s, block, block + 1)); // partial overlap
    expectArgument();
    EXPECT_FALSE(tuzAesDecrypt(&s, block + 15, block));
    expectArgument();
    EXPECT_FALSE(tuzAesEncrypt(&s, block, s.RoundKey + 200)); // output inside the record
    expectArgument();
    EXPECT_FALSE(tuzAesEncrypt(&s, &s.Backend, out));
    expectArgument();

    struct Variant {
        const char *what;
        void (*spoil)(xaes &);
    };
    const Variant variants[] = {
        {"zeroed", [](xaes &x) { memset(&x, 0, sizeof x); }},
        {"cleared", [](xaes &x) { tuzAesClear(&x); }},
        {"guard", [](xaes &x) { x.Guard ^= 1; }},
        {"rounds", [](xaes &x) { x.Rounds = 11; }},
        {"unknown backend bit", [](xaes &x) { x.Backend |= 4; }},
        // A state made where the process would run the processor path.
        {"foreign backend", [](xaes &x) { x.Backend |= ~supported() & 3; }},
    };
    for (const Variant &v : variants) {
        xaes bad = s;
        v.spoil(bad);
        if (memcmp(&bad, &s, sizeof s) == 0)
            continue; // every feature is in use here
        EXPECT_FALSE(tuzAesEncrypt(&bad, block, out)) << v.what;
        expectState();
        EXPECT_FALSE(tuzAesDecrypt(&bad, block, out)) << v.what;
        expectState();
    }
    tuzAesClear(nullptr);
}

// The subsets of the Backend bits this process may run: each computes the
// same results; with every feature present this compares all four paths.
std::vector<uint32_t> backendVariants()
{
    std::vector<uint32_t> out;
    for (uint32_t b = 0; b < 4; ++b)
        if ((b & ~supported()) == 0)
            out.push_back(b);
    return out;
}

TEST(Aes, BackendsAgree)
{
    std::mt19937_64 rng(71);
    for (size_t keySize : {16, 24, 32}) {
        Bytes key = randomBytes(rng, keySize), block = randomBytes(rng, 16);
        xaes s;
        ASSERT_TRUE(tuzAesInit(&s, key.data(), keySize));
        uint8_t want[16], back[16];
        ASSERT_TRUE(tuzAesEncrypt(&s, block.data(), want));
        for (uint32_t b : backendVariants()) {
            xaes v = s;
            v.Backend = b;
            uint8_t got[16];
            ASSERT_TRUE(tuzAesEncrypt(&v, block.data(), got));
            EXPECT_EQ(toHex(got, 16), toHex(want, 16)) << b;
            ASSERT_TRUE(tuzAesDecrypt(&v, want, back));
            EXPECT_EQ(toHex(back, 16), toHex(block)) << b;
        }
    }
}

TEST(AesGcm, KnownAnswers)
{
    size_t valid = 0, invalid = 0;
    std::set<size_t> nonces, tags;
    for (const Case &c : readCases("aes_gcm.txt")) {
        SCOPED_TRACE("line " + std::to_string(c.line));
        Bytes key = c.bytes("key"), iv = c.bytes("iv"), aad = c.bytes("aad"), ct = c.bytes("ct"),
              tag = c.bytes("tag");
        xaesgcm s = gcmState(key, tag.size());
        Bytes plain(ct.size() + 1, 0xC3);
        const Bytes prefilled = plain;
        if (c.kind == "valid") {
            Bytes pt = c.bytes("pt"), out(pt.size()), ourTag(tag.size());
            ASSERT_TRUE(tuzAesGcmEncrypt(&s, iv.data(), iv.size(), aad.data(), aad.size(), pt.data(), pt.size(),
                                         out.data(), ourTag.data()));
            EXPECT_EQ(toHex(out), toHex(ct));
            EXPECT_EQ(toHex(ourTag), toHex(tag));
            ASSERT_TRUE(tuzAesGcmDecrypt(&s, iv.data(), iv.size(), aad.data(), aad.size(), ct.data(), ct.size(),
                                         tag.data(), plain.data()));
            EXPECT_TRUE(std::equal(pt.begin(), pt.end(), plain.begin()));
            nonces.insert(iv.size());
            tags.insert(tag.size());
            ++valid;
        } else {
            EXPECT_FALSE(tuzAesGcmDecrypt(&s, iv.data(), iv.size(), aad.data(), aad.size(), ct.data(), ct.size(),
                                          tag.data(), plain.data()));
            expectError(kAuthentication);
            EXPECT_EQ(plain, prefilled);
            ++invalid;
        }
    }
    EXPECT_EQ(nonces, (std::set<size_t>{1, 8, 12, 60, 128}));
    EXPECT_EQ(tags, (std::set<size_t>{4, 8, 12, 13, 14, 15, 16}));
    EXPECT_GT(valid, 3000u);
    EXPECT_GT(invalid, 1500u);
}

// Wycheproof: every valid case seals to its ciphertext and tag and opens,
// in place too; every modified tag fails with the authentication error and
// leaves the output alone; the empty nonces are refused as arguments.
TEST(AesGcm, Wycheproof)
{
    size_t valid = 0, forged = 0, emptyNonce = 0;
    std::set<size_t> nonces;
    for (const Case &c : readCases("wycheproof_aes_gcm_test.txt")) {
        SCOPED_TRACE("case " + c.text("id"));
        Bytes key = c.bytes("key"), iv = c.bytes("iv"), aad = c.bytes("aad"), msg = c.bytes("msg");
        Bytes sealed = c.bytes("ct"), tag = c.bytes("tag");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        xaesgcm s = gcmState(key, tag.size());
        Bytes out(msg.size() + 1, 0xA5);
        const Bytes prefilled = out;
        if (iv.empty()) {
            EXPECT_EQ(c.kind, "invalid");
            EXPECT_FALSE(tuzAesGcmOpen(&s, iv.data(), 0, aad.data(), aad.size(), sealed.data(), sealed.size(),
                                       out.data(), out.size()));
            expectArgument();
            ++emptyNonce;
        } else if (c.kind == "valid") {
            EXPECT_EQ(toHex(seal(s, iv, aad, msg)), toHex(sealed));
            ASSERT_TRUE(tuzAesGcmOpen(&s, iv.data(), iv.size(), aad.data(), aad.size(), sealed.data(),
                                      sealed.size(), out.data(), out.size()));
            EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));
            Bytes inPlace = sealed;
            ASSERT_TRUE(tuzAesGcmOpen(&s, iv.data(), iv.size(), aad.data(), aad.size(), inPlace.data(),
                                      inPlace.size(), inPlace.data(), inPlace.size()));
            EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inPlace.begin()));
            nonces.insert(iv.size());
            ++valid;
        } else {
            EXPECT_FALSE(tuzAesGcmOpen(&s, iv.data(), iv.size(), aad.data(), aad.size(), sealed.data(),
                                       sealed.size(), out.data(), out.size()));
            expectError(kAuthentication);
            EXPECT_EQ(out, prefilled);
            ++forged;
        }
    }
    EXPECT_EQ(valid, 124u);
    EXPECT_EQ(forged, 81u);
    EXPECT_EQ(emptyNonce, 6u);
    EXPECT_EQ(nonces, (std::set<size_t>{1, 2, 4, 6, 8, 10, 12, 15, 16, 20, 32, 64, 128, 257}));
}

// Every Backend subset gives the same ciphertext and tag, and opens what the
// others sealed, over lengths around the eight-block batches and nonces of
// every shape.
TEST(AesGcm, BackendsAgree)
{
    std::mt19937_64 rng(72);
    for (size_t keySize : {16, 24, 32}) {
        Bytes key = randomBytes(rng, keySize);
        const xaesgcm base = gcmState(key);
        for (size_t n : {0, 1, 15, 16, 17, 63, 64, 127, 128, 129, 255, 256, 1000, 4097}) {
            Bytes nonce = randomBytes(rng, 1 + rng() % 70), aad = randomBytes(rng, rng() % 200),
                  pt = randomBytes(rng, n);
            const Bytes want = seal(base, nonce, aad, pt);
            for (uint32_t b : backendVariants()) {
                SCOPED_TRACE("backend " + std::to_string(b) + " size " + std::to_string(n));
                xaesgcm v = base;
                v.Cipher.Backend = b;
                EXPECT_EQ(toHex(seal(v, nonce, aad, pt)), toHex(want));
                Bytes back(n + 1, 0);
                ASSERT_TRUE(tuzAesGcmOpen(&v, nonce.data(), nonce.size(), aad.data(), aad.size(), want.data(),
                                          want.size(), back.data(), back.size()));
                EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin()));
            }
        }
    }
}

// The 32-bit counter wraps inside every counter-mode loop (256-byte VAES
// passes, eight-block passes, single-block tails, the bitsliced groups of
// four): each agrees with keystream blocks made one at a time.
TEST(AesGcm, CounterWrapsInEveryLoop)
{
    std::mt19937_64 rng(74);
    Bytes key = randomBytes(rng, 32), data = randomBytes(rng, 1100);
    xaes s;
    ASSERT_TRUE(tuzAesInit(&s, key.data(), key.size()));
    tuz::crypto::AesBitsliced soft;
    tuz::crypto::aesBitslicedSchedule(soft, s);
    for (uint32_t start : {0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        uint8_t counter[16];
        memcpy(counter, randomBytes(rng, 12).data(), 12);
        for (size_t n : {40, 200, 300, 600, 1100}) {
            SCOPED_TRACE(std::to_string(start) + " " + std::to_string(n));
            Bytes want(n);
            for (size_t at = 0; at < n; at += 16) {
                uint8_t block[16], stream[16];
                memcpy(block, counter, 12);
                uint32_t c = start + (uint32_t)(at / 16);
                for (int i = 0; i < 4; ++i)
                    block[12 + i] = (uint8_t)(c >> (24 - 8 * i));
                ASSERT_TRUE(tuzAesEncrypt(&s, block, stream));
                for (size_t i = at; i < std::min(n, at + 16); ++i)
                    want[i] = data[i] ^ stream[i - at];
            }
            for (int i = 0; i < 4; ++i)
                counter[12 + i] = (uint8_t)(start >> (24 - 8 * i));
            Bytes got(n);
            tuz::crypto::aesBitslicedCtr(soft, counter, data.data(), got.data(), n);
            EXPECT_EQ(toHex(got), toHex(want));
            if (supported() & TUZ_AES_BACKEND_AES) {
                tuz::crypto::aesNiCtr(s, counter, data.data(), got.data(), n);
                EXPECT_EQ(toHex(got), toHex(want));
            }
        }
    }
}

TEST(AesGcm, TagSizeIsBoundToTheKey)
{
    xaesgcm s;
    memset(&s, 0x5A, sizeof s);
    const xaesgcm before = s;
    for (size_t t : {0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 17, 32}) {
        EXPECT_FALSE(tuzAesGcmInit(&s, kKey.data(), kKey.size(), t)) << t;
        expectArgument();
    }
    EXPECT_FALSE(tuzAesGcmInit(&s, kKey.data(), 20, 16));
    expectArgument();
    EXPECT_FALSE(tuzAesGcmInit(&s, nullptr, 16, 16));
    expectArgument();
    EXPECT_FALSE(tuzAesGcmInit(nullptr, kKey.data(), 16, 16));
    expectArgument();
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);

    Bytes pt(40, 3), aad(5, 4);
    const xaesgcm full = gcmState(kKey);
    const Bytes sealed16 = seal(full, kNonce, aad, pt);
    for (size_t t : {4, 8, 12, 13, 14, 15, 16}) {
        xaesgcm st = gcmState(kKey, t);
        EXPECT_EQ(tuzAesGcmTagSize(&st), t);
        const Bytes sealed = seal(st, kNonce, aad, pt);
        ASSERT_EQ(sealed.size(), pt.size() + t);
        // A truncation of the full tag.
        EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), sealed16.begin()));
        Bytes back(40);
        EXPECT_TRUE(tuzAesGcmOpen(&st, kNonce.data(), 12, aad.data(), aad.size(), sealed.data(), sealed.size(),
                                  back.data(), back.size()));
        if (t != 16) {
            // The same key bound to 16-byte tags reads the message as 4..12
            // bytes shorter with a wrong tag.
            EXPECT_FALSE(tuzAesGcmOpen(&full, kNonce.data(), 12, aad.data(), aad.size(), sealed.data(),
                                       sealed.size(), back.data(), back.size()));
            expectError(kAuthentication);
        }
    }
}

TEST(AesGcm, GmacIsTheTagOfAnEmptyText)
{
    xaesgcm s = gcmState(kKey, 12);
    uint8_t tag[16], j0[16], mask[16];
    ASSERT_TRUE(tuzAesGmac(&s, kNonce.data(), 12, nullptr, 0, tag));
    memcpy(j0, kNonce.data(), 12);
    memcpy(j0 + 12, "\0\0\0\1", 4);
    ASSERT_TRUE(tuzAesEncrypt(&s.Cipher, j0, mask));
    EXPECT_EQ(toHex(tag, 12), toHex(mask, 12));

    Bytes data(300, 0x61);
    ASSERT_TRUE(tuzAesGmac(&s, kNonce.data(), 12, data.data(), data.size(), tag));
    uint8_t viaEncrypt[12];
    ASSERT_TRUE(tuzAesGcmEncrypt(&s, kNonce.data(), 12, data.data(), data.size(), nullptr, 0, nullptr, viaEncrypt));
    EXPECT_EQ(toHex(tag, 12), toHex(viaEncrypt, 12));
    EXPECT_TRUE(tuzAesGmacVerify(&s, kNonce.data(), 12, data.data(), data.size(), tag));
    data[299] ^= 0x80;
    EXPECT_FALSE(tuzAesGmacVerify(&s, kNonce.data(), 12, data.data(), data.size(), tag));
    expectError(kAuthentication);
    data[299] ^= 0x80;
    tag[11] ^= 1;
    EXPECT_FALSE(tuzAesGmacVerify(&s, kNonce.data(), 12, data.data(), data.size(), tag));
    expectError(kAuthentication);
}

// Every flipped bit of tag, ciphertext or AAD fails with the authentication
// error and leaves the plaintext output as it was, also when the output is
// the ciphertext itself.
TEST(AesGcm, ForgeriesWriteNothing)
{
    std::mt19937_64 rng(73);
    const xaesgcm s = gcmState(kKey);
    Bytes aad = randomBytes(rng, 9), pt = randomBytes(rng, 37);
    const Bytes sealed = seal(s, kNonce, aad, pt);
    for (size_t bit = 0; bit < 8 * (sealed.size() + aad.size()); bit += 5) {
        Bytes f = sealed, a = aad;
        if (bit < 8 * f.size())
            f[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        else
            a[bit / 8 - f.size()] ^= (uint8_t)(1 << (bit % 8));
        Bytes out(pt.size(), 0x5A);
        EXPECT_FALSE(tuzAesGcmDecrypt(&s, kNonce.data(), 12, a.data(), a.size(), f.data(), pt.size(),
                                      f.data() + pt.size(), out.data()))
            << bit;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), "authentication tag verification failed");
        expectError(kAuthentication);
        EXPECT_EQ(out, Bytes(pt.size(), 0x5A));
        const Bytes forged = f;
        EXPECT_FALSE(tuzAesGcmOpen(&s, kNonce.data(), 12, a.data(), a.size(), f.data(), f.size(), f.data(),
                                   f.size()));
        expectError(kAuthentication);
        EXPECT_EQ(f, forged) << bit;
    }
    // In place, the genuine message opens over its own ciphertext.
    Bytes inPlace = sealed;
    ASSERT_TRUE(tuzAesGcmOpen(&s, kNonce.data(), 12, aad.data(), aad.size(), inPlace.data(), inPlace.size(),
                              inPlace.data(), inPlace.size()));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inPlace.begin()));
    // Inputs shorter than the tag are forgeries too, and write nothing.
    Bytes out(8, 0x77);
    for (size_t n : {0, 1, 15}) {
        EXPECT_FALSE(tuzAesGcmOpen(&s, kNonce.data(), 12, nullptr, 0, sealed.data(), n, out.data(), out.size()));
        expectError(kAuthentication);
    }
    EXPECT_EQ(out, Bytes(8, 0x77));
}

TEST(AesGcm, SealAndOpenBounds)
{
    const xaesgcm s = gcmState(kKey);
    uint8_t tagOnly[16];
    ASSERT_TRUE(tuzAesGcmSeal(&s, kNonce.data(), 12, "ad", 2, nullptr, 0, tagOnly, 16));
    EXPECT_TRUE(tuzAesGcmOpen(&s, kNonce.data(), 12, "ad", 2, tagOnly, 16, nullptr, 0));

    Bytes pt(33, 9), out(49), plain(33);
    EXPECT_FALSE(tuzAesGcmSeal(&s, kNonce.data(), 12, nullptr, 0, pt.data(), 33, out.data(), 48));
    expectError(kRange);
    EXPECT_FALSE(tuzAesGcmSeal(&s, kNonce.data(), 12, nullptr, 0, pt.data(), 33, nullptr, 49));
    expectArgument();
    ASSERT_TRUE(tuzAesGcmSeal(&s, kNonce.data(), 12, nullptr, 0, pt.data(), 33, out.data(), 49));
    EXPECT_FALSE(tuzAesGcmOpen(&s, kNonce.data(), 12, nullptr, 0, out.data(), 49, plain.data(), 32));
    expectError(kRange);
    EXPECT_FALSE(tuzAesGcmOpen(&s, kNonce.data(), 12, nullptr, 0, out.data(), 49, nullptr, 33));
    expectArgument();
    EXPECT_FALSE(tuzAesGcmOpen(&s, kNonce.data(), 12, nullptr, 0, nullptr, 49, plain.data(), 33));
    expectArgument();
    ASSERT_TRUE(tuzAesGcmOpen(&s, kNonce.data(), 12, nullptr, 0, out.data(), 49, plain.data(), 33));
    EXPECT_EQ(plain, pt);

    // Encrypt in place equals the separate output.
    Bytes buf = pt, tag(16);
    ASSERT_TRUE(tuzAesGcmEncrypt(&s, kNonce.data(), 12, nullptr, 0, buf.data(), buf.size(), buf.data(), tag.data()));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), out.begin()));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), out.begin() + 33));
}

TEST(AesGcm, RefusesOverlaps)
{
    xaesgcm s = gcmState(kKey);
    Bytes buf(200, 1), tag(16), nonce = kNonce, aad(20, 2);
    uint8_t *p = buf.data();
    struct Case {
        const char *what;
        const void *nonce, *aad, *input;
        void *output, *tag;
    };
    const Case cases[] = {
        {"output one byte after the input", nonce.data(), aad.data(), p, p + 1, tag.data()},
        {"output one byte before the input", nonce.data(), aad.data(), p + 1, p, tag.data()},
        {"tag inside the output", nonce.data(), aad.data(), p, p + 100, p + 130},
        {"tag inside the input", nonce.data(), aad.data(), p, p + 100, p + 10},
        {"tag over the nonce", nonce.data(), aad.data(), p, p + 100, nonce.data() + 4},
        {"tag over the AAD", nonce.data(), aad.data(), p, p + 100, aad.data()},
        {"output over the nonce", p + 60, aad.data(), p + 100, p + 40, tag.data()},
        {"output over the AAD", nonce.data(), p + 60, p + 100, p + 40, tag.data()},
        {"nonce in the state", s.Hash, aad.data(), p, p + 100, tag.data()},
        {"AAD in the state", nonce.data(), s.Cipher.RoundKey, p, p + 100, tag.data()},
        {"input in the state", nonce.data(), aad.data(), s.Cipher.RoundKey, p, tag.data()},
        {"output in the state", nonce.data(), aad.data(), p, s.Cipher.RoundKey, tag.data()},
        {"tag in the state", nonce.data(), aad.data(), p, p + 100, &s.TagSize},
    };
    const xaesgcm before = s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(tuzAesGcmEncrypt(&s, c.nonce, 12, c.aad, 20, c.input, 40, c.output, c.tag));
        expectArgument();
        EXPECT_FALSE(tuzAesGcmDecrypt(&s, c.nonce, 12, c.aad, 20, c.input, 40, c.tag, c.output));
        expectArgument();
    }
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);

    struct Null {
        const char *what;
        const void *nonce, *aad;
        size_t aadSize;
        const void *input;
        void *output, *tag;
    };
    const Null nulls[] = {
        {"nonce", nullptr, nullptr, 0, p, p + 100, tag.data()},
        {"tag", nonce.data(), nullptr, 0, p, p + 100, nullptr},
        {"AAD", nonce.data(), nullptr, 1, p, p + 100, tag.data()},
        {"input", nonce.data(), nullptr, 0, nullptr, p + 100, tag.data()},
        {"output", nonce.data(), nullptr, 0, p, nullptr, tag.data()},
    };
    for (const Null &c : nulls) {
        EXPECT_FALSE(tuzAesGcmEncrypt(&s, c.nonce, 12, c.aad, c.aadSize, c.input, 40, c.output, c.tag)) << c.what;
        expectArgument();
    }
    EXPECT_FALSE(tuzAesGcmEncrypt(&s, nonce.data(), 0, nullptr, 0, p, 40, p + 100, tag.data()));
    expectArgument();
    EXPECT_FALSE(tuzAesGmac(&s, nonce.data(), 0, nullptr, 0, tag.data()));
    expectArgument();
}

// The size checks come before any pointer is used: the buffers below are
// far smaller than the sizes, and a text of exactly the limit is only
// stopped by the last step (a state whose cipher is zeroed).
TEST(AesGcm, SizeLimitsRunBeforePointersAreUsed)
{
    const xaesgcm good = gcmState(kKey);
    xaesgcm late = good;
    memset(&late.Cipher, 0, sizeof late.Cipher);
    uint8_t tag[16] = {}, small[32] = {};
    // Never dereferenced: ranges from here cover no object of the process.
    auto *far = reinterpret_cast<uint8_t *>(uintptr_t(1) << 63);
    const uint64_t max = TUZ_AES_GCM_MAX_SIZE, limit61 = uint64_t(1) << 61;

    EXPECT_FALSE(tuzAesGcmEncrypt(&late, kNonce.data(), 12, nullptr, 0, far, max, far, tag));
    expectState();
    EXPECT_FALSE(tuzAesGcmEncrypt(&good, kNonce.data(), 12, nullptr, 0, far, max + 1, far, tag));
    expectError(kSizeOverflow);
    EXPECT_FALSE(tuzAesGcmDecrypt(&late, kNonce.data(), 12, nullptr, 0, far, max, tag, far));
    expectState();
    EXPECT_FALSE(tuzAesGcmDecrypt(&good, kNonce.data(), 12, nullptr, 0, far, max + 1, tag, far));
    expectError(kSizeOverflow);
    EXPECT_FALSE(tuzAesGcmDecrypt(&good, kNonce.data(), 12, nullptr, 0, small, SIZE_MAX, tag, small));
    expectError(kSizeOverflow);

    EXPECT_FALSE(tuzAesGmac(&late, far, limit61 - 1, far + limit61, limit61 - 1, tag));
    expectState();
    EXPECT_FALSE(tuzAesGmac(&good, small, limit61, nullptr, 0, tag));
    expectError(kSizeOverflow);
    EXPECT_FALSE(tuzAesGmacVerify(&good, kNonce.data(), 12, small, limit61, tag));
    expectError(kSizeOverflow);
    EXPECT_FALSE(tuzAesGmac(&good, small, SIZE_MAX, small, SIZE_MAX, tag));
    expectError(kSizeOverflow);

    for (size_t size : {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX - 16, size_t(max + 1)}) {
        EXPECT_FALSE(tuzAesGcmSeal(&good, kNonce.data(), 12, nullptr, 0, small, size, small, SIZE_MAX)) << size;
        expectError(kSizeOverflow);
    }
    EXPECT_FALSE(tuzAesGcmSeal(&late, kNonce.data(), 12, nullptr, 0, far, max, far, SIZE_MAX));
    expectState();
    EXPECT_FALSE(tuzAesGcmOpen(&good, kNonce.data(), 12, nullptr, 0, small, SIZE_MAX, small, SIZE_MAX));
    expectArgument(); // the range wraps the address space
    EXPECT_FALSE(tuzAesGcmOpen(&good, kNonce.data(), 12, nullptr, 0, far, max + 17, far, SIZE_MAX));
    expectError(kSizeOverflow);
    EXPECT_FALSE(tuzAesGcmOpen(&late, kNonce.data(), 12, nullptr, 0, far, max + 16, far, SIZE_MAX));
    expectState();
}

TEST(AesGcm, RefusesBadStates)
{
    const xaesgcm good = gcmState(kKey);
    struct Variant {
        const char *what;
        void (*spoil)(xaesgcm &);
    };
    const Variant variants[] = {
        {"zeroed", [](xaesgcm &x) { memset(&x, 0, sizeof x); }},
        {"cleared", [](xaesgcm &x) { tuzAesGcmClear(&x); }},
        {"guard", [](xaesgcm &x) { x.Guard = TUZ_AES_GUARD; }},
        {"tag size", [](xaesgcm &x) { x.TagSize = 11; }},
        {"cipher guard", [](xaesgcm &x) { x.Cipher.Guard = 0; }},
        {"unknown backend bit", [](xaesgcm &x) { x.Cipher.Backend |= 8; }},
        {"foreign backend", [](xaesgcm &x) { x.Cipher.Backend |= ~supported() & 3; }},
    };
    uint8_t tag[16], buf[32] = {};
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.what);
        xaesgcm bad = good;
        v.spoil(bad);
        if (memcmp(&bad, &good, sizeof bad) == 0)
            continue; // every feature is in use here
        EXPECT_EQ(tuzAesGcmTagSize(&bad), 0u);
        expectState();
        EXPECT_FALSE(tuzAesGcmEncrypt(&bad, kNonce.data(), 12, nullptr, 0, buf, 16, buf, tag));
        expectState();
        EXPECT_FALSE(tuzAesGcmOpen(&bad, kNonce.data(), 12, nullptr, 0, buf, 32, buf, 16));
        expectState();
        EXPECT_FALSE(tuzAesGmacVerify(&bad, kNonce.data(), 12, buf, 3, tag));
        expectState();
    }
    EXPECT_EQ(tuzAesGcmTagSize(nullptr), 0u);
    expectState();
    EXPECT_FALSE(tuzAesGcmSeal(nullptr, kNonce.data(), 12, nullptr, 0, buf, 16, buf, 32));
    expectState();
    tuzAesGcmClear(nullptr);
}

} // namespace
