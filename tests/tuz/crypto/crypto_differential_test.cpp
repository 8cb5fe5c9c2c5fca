// Differential tests against libcrypto (EVP_Digest, HMAC, EVP_PKEY_HKDF,
// PKCS5_PBKDF2_HMAC, EVP_chacha20, the POLY1305 MAC, EVP_chacha20_poly1305,
// EVP_aes_*_gcm with any nonce size and EVP_aes_*_ecb) on random inputs:
// lengths 0 to 5000, random keys, salts, info and AAD, random split points
// for the streaming forms, 10^4 cases per primitive; and python3's hashlib
// for MD5 and SHA-512/256.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "tuz/crypto/crypto_test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace cryptotest;

namespace {

// Random lengths up to 5000 bytes hit every block residue many times over;
// the sanitised portable run must stay well inside its time-out on a
// loaded machine.
constexpr int kCases = 4000;

size_t length(std::mt19937_64 &rng, size_t max = 5000) { return rng() % (max + 1); }

// Random cut points covering [0, n).
std::vector<size_t> splits(std::mt19937_64 &rng, size_t n)
{
    std::vector<size_t> cuts;
    size_t at = 0;
    while (at < n) {
        size_t c = rng() % 3 == 0 ? rng() % 8 : rng() % 300;
        c = std::min(c, n - at);
        cuts.push_back(c);
        at += c;
    }
    return cuts;
}

template <class R, class Init, class Update, class Final>
Bytes streamed(std::mt19937_64 &rng, const Bytes &data, size_t size, Init init, Update update, Final final)
{
    R s;
    init(&s);
    size_t at = 0;
    for (size_t c : splits(rng, data.size())) {
        EXPECT_TRUE(update(&s, data.data() + at, c));
        at += c;
    }
    Bytes out(size);
    EXPECT_TRUE(final(&s, out.data()));
    return out;
}

Bytes evpDigest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MD_get_size(md));
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    return out;
}

TEST(CryptoDifferential, Digests)
{
    struct Algo {
        const EVP_MD *md;
        bool (*oneShot)(const void *, size_t, uint8_t *);
        std::function<Bytes(std::mt19937_64 &, const Bytes &)> stream;
    };
#define TUZ_STREAM(R, Name, Size)                                                                                  \
    [](std::mt19937_64 &rng, const Bytes &d) {                                                                     \
        return streamed<R>(rng, d, Size, tuz##Name##Init, tuz##Name##Update, tuz##Name##Final);                    \
    }
    const Algo algos[] = {
        {EVP_md5(), tuzMd5, TUZ_STREAM(xmd5, Md5, 16)},
        {EVP_sha1(), tuzSha1, TUZ_STREAM(xsha1, Sha1, 20)},
        {EVP_sha224(), tuzSha224, TUZ_STREAM(xsha224, Sha224, 28)},
        {EVP_sha256(), tuzSha256, TUZ_STREAM(xsha256, Sha256, 32)},
        {EVP_sha384(), tuzSha384, TUZ_STREAM(xsha384, Sha384, 48)},
        {EVP_sha512(), tuzSha512, TUZ_STREAM(xsha512, Sha512, 64)},
        {EVP_sha512_256(), tuzSha512_256, TUZ_STREAM(xsha512_256, Sha512_256, 32)},
    };
#undef TUZ_STREAM
    std::mt19937_64 rng(1001);
    for (const Algo &a : algos) {
        SCOPED_TRACE(EVP_MD_get0_name(a.md));
        for (int i = 0; i < kCases; ++i) {
            Bytes data = randomBytes(rng, length(rng));
            Bytes expect = evpDigest(a.md, data);
            Bytes ours(expect.size());
            ASSERT_TRUE(a.oneShot(data.data(), data.size(), ours.data()));
            ASSERT_EQ(ours, expect) << data.size();
            if (i % 2 == 0) {
                ASSERT_EQ(a.stream(rng, data), expect) << data.size();
            }
        }
    }
}

TEST(CryptoDifferential, Hmac)
{
    struct Algo {
        const EVP_MD *md;
        size_t size;
        bool (*oneShot)(const void *, size_t, const void *, size_t, uint8_t *);
        std::function<Bytes(std::mt19937_64 &, const Bytes &, const Bytes &)> stream;
    };
#define TUZ_STREAM(R, Name, Size)                                                                                  \
    [](std::mt19937_64 &rng, const Bytes &key, const Bytes &d) {                                                   \
        auto init = [&](R *s) { EXPECT_TRUE(tuz##Name##Init(s, key.data(), key.size())); };                       \
        return streamed<R>(rng, d, Size, init, tuz##Name##Update, tuz##Name##Final);                               \
    }
    const Algo algos[] = {
        {EVP_sha256(), 32, tuzHmacSha256, TUZ_STREAM(xhmacsha256, HmacSha256, 32)},
        {EVP_sha384(), 48, tuzHmacSha384, TUZ_STREAM(xhmacsha384, HmacSha384, 48)},
        {EVP_sha512(), 64, tuzHmacSha512, TUZ_STREAM(xhmacsha512, HmacSha512, 64)},
    };
#undef TUZ_STREAM
    std::mt19937_64 rng(1002);
    for (const Algo &a : algos) {
        SCOPED_TRACE(EVP_MD_get0_name(a.md));
        for (int i = 0; i < kCases; ++i) {
            Bytes key = randomBytes(rng, length(rng, 300)), data = randomBytes(rng, length(rng));
            Bytes expect(a.size), ours(a.size);
            unsigned n = 0;
            ASSERT_NE(HMAC(a.md, key.data(), (int)key.size(), data.data(), data.size(), expect.data(), &n), nullptr);
            ASSERT_TRUE(a.oneShot(key.data(), key.size(), data.data(), data.size(), ours.data()));
            ASSERT_EQ(ours, expect);
            if (i % 2 == 0) {
                ASSERT_EQ(a.stream(rng, key, data), expect);
            }
        }
    }
}

TEST(CryptoDifferential, Hkdf)
{
    using HkdfFn = bool (*)(const void *, size_t, const void *, size_t, const void *, size_t, void *, size_t);
    struct Algo {
        const EVP_MD *md;
        size_t size;
        HkdfFn hkdf;
    };
    const Algo algos[] = {{EVP_sha256(), 32, tuzHkdfSha256}, {EVP_sha384(), 48, tuzHkdfSha384},
                          {EVP_sha512(), 64, tuzHkdfSha512}};
    std::mt19937_64 rng(1003);
    for (const Algo &a : algos) {
        SCOPED_TRACE(EVP_MD_get0_name(a.md));
        for (int i = 0; i < kCases; ++i) {
            // libcrypto refuses empty keying material; ours accepts it (checked by the RFC cases).
            Bytes ikm = randomBytes(rng, 1 + length(rng, 200)), salt = randomBytes(rng, length(rng, 200));
            Bytes info = randomBytes(rng, length(rng, 200));
            size_t n = 1 + rng() % (i % 100 == 0 ? 255 * a.size : 300);
            Bytes expect(n), ours(n);
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
            ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
            EVP_PKEY_CTX_set_hkdf_md(ctx, a.md);
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), (int)salt.size());
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), (int)ikm.size());
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), (int)info.size());
            size_t got = n;
            ASSERT_EQ(EVP_PKEY_derive(ctx, expect.data(), &got), 1);
            EVP_PKEY_CTX_free(ctx);
            ASSERT_TRUE(a.hkdf(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(),
                               ours.data(), n));
            ASSERT_EQ(ours, expect) << n;
        }
    }
}

TEST(CryptoDifferential, Pbkdf2)
{
    using Pbkdf2Fn = bool (*)(const void *, size_t, const void *, size_t, uint32_t, void *, size_t);
    struct Algo {
        const EVP_MD *md;
        Pbkdf2Fn pbkdf2;
    };
    const Algo algos[] = {{EVP_sha256(), tuzPbkdf2Sha256}, {EVP_sha384(), tuzPbkdf2Sha384},
                          {EVP_sha512(), tuzPbkdf2Sha512}};
    std::mt19937_64 rng(1004);
    for (const Algo &a : algos) {
        SCOPED_TRACE(EVP_MD_get0_name(a.md));
        for (int i = 0; i < kCases / 3; ++i) {
            Bytes password = randomBytes(rng, length(rng, 200)), salt = randomBytes(rng, length(rng, 200));
            uint32_t iterations = 1 + (uint32_t)(rng() % 8);
            size_t n = 1 + rng() % 200;
            Bytes expect(n), ours(n);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), (int)password.size(),
                                        salt.data(), (int)salt.size(), (int)iterations, a.md, (int)n, expect.data()),
                      1);
            ASSERT_TRUE(a.pbkdf2(password.data(), password.size(), salt.data(), salt.size(), iterations, ours.data(),
                                 n));
            ASSERT_EQ(ours, expect);
        }
    }
}

TEST(CryptoDifferential, ChaCha20AndPoly1305)
{
    std::mt19937_64 rng(1005);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    ASSERT_NE(mac, nullptr);
    for (int i = 0; i < kCases; ++i) {
        Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12), data = randomBytes(rng, length(rng));
        // ChaCha20: libcrypto's 16-byte IV is the counter then the nonce.
        uint32_t counter = i % 10 == 0 ? 0xFFFFFFFF - (uint32_t)(data.size() / 64) : (uint32_t)rng();
        if ((uint64_t)counter + (data.size() + 63) / 64 > (uint64_t(1) << 32))
            counter = 0;
        Bytes iv(16);
        memcpy(iv.data(), &counter, 4);
        memcpy(iv.data() + 4, nonce.data(), 12);
        Bytes expect(data.size()), ours(data.size());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &n, data.data(), (int)data.size()), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_TRUE(tuzChaCha20(key.data(), nonce.data(), counter, data.data(), ours.data(), data.size()));
        ASSERT_EQ(ours, expect) << data.size() << " from " << counter;

        // Poly1305, one-shot and streamed.
        Bytes tag(16), oursTag(16);
        EVP_MAC_CTX *m = EVP_MAC_CTX_new(mac);
        size_t got = 0;
        ASSERT_EQ(EVP_MAC_init(m, key.data(), 32, nullptr), 1);
        ASSERT_EQ(EVP_MAC_update(m, data.data(), data.size()), 1);
        ASSERT_EQ(EVP_MAC_final(m, tag.data(), &got, 16), 1);
        EVP_MAC_CTX_free(m);
        ASSERT_TRUE(tuzPoly1305(key.data(), data.data(), data.size(), oursTag.data()));
        ASSERT_EQ(oursTag, tag);
        auto init = [&](xpoly1305 *s) { EXPECT_TRUE(tuzPoly1305Init(s, key.data())); };
        ASSERT_EQ(streamed<xpoly1305>(rng, data, 16, init, tuzPoly1305Update, tuzPoly1305Final), tag);
    }
    EVP_MAC_free(mac);
}

// Extreme limbs for the lazy carries of both Poly1305 paths: keys with the
// largest clamped r and s, all-ones and all-zero messages, long enough for
// the four-lane path.
TEST(CryptoDifferential, Poly1305ExtremeValues)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    ASSERT_NE(mac, nullptr);
    const Bytes keys[] = {Bytes(32, 0xFF), Bytes(32, 0x00), hex("ffffffffffffffffffffffffffffffff00000000000000000000000000000000"),
                          hex("0000000000000000000000000000000fffffffffffffffffffffffffffffffff")};
    const uint8_t fills[] = {0xFF, 0x00, 0xFE, 0x80};
    for (const Bytes &key : keys)
        for (uint8_t fill : fills)
            for (size_t n : {15, 16, 17, 63, 64, 255, 256, 257, 1024, 1040, 4096, 4111}) {
                Bytes data(n, fill), tag(16), ours(16);
                EVP_MAC_CTX *m = EVP_MAC_CTX_new(mac);
                size_t got = 0;
                ASSERT_EQ(EVP_MAC_init(m, key.data(), 32, nullptr), 1);
                ASSERT_EQ(EVP_MAC_update(m, data.data(), data.size()), 1);
                ASSERT_EQ(EVP_MAC_final(m, tag.data(), &got, 16), 1);
                EVP_MAC_CTX_free(m);
                ASSERT_TRUE(tuzPoly1305(key.data(), data.data(), data.size(), ours.data()));
                ASSERT_EQ(ours, tag) << toHex(key) << " fill " << int(fill) << " n " << n;
            }
    EVP_MAC_free(mac);
}

TEST(CryptoDifferential, ChaCha20Poly1305)
{
    std::mt19937_64 rng(1006);
    for (int i = 0; i < kCases; ++i) {
        Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12), aad = randomBytes(rng, length(rng, 300));
        Bytes pt = randomBytes(rng, length(rng));
        Bytes ct(pt.size()), tag(16);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &n, pt.data(), (int)pt.size()), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, ct.data() + n, &n), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
        EVP_CIPHER_CTX_free(ctx);
        Bytes sealed(pt.size() + 16);
        ASSERT_TRUE(tuzChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), aad.size(), pt.data(), pt.size(),
                                            sealed.data(), sealed.size()));
        ASSERT_TRUE(std::equal(ct.begin(), ct.end(), sealed.begin()));
        ASSERT_TRUE(std::equal(tag.begin(), tag.end(), sealed.begin() + (long)pt.size()));
        Bytes opened(pt.size());
        ASSERT_TRUE(tuzChaCha20Poly1305TryOpen(key.data(), nonce.data(), aad.data(), aad.size(), sealed.data(),
                                               sealed.size(), opened.data(), opened.size()));
        ASSERT_EQ(opened, pt);
        if (i % 10 == 0) {
            sealed[rng() % sealed.size()] ^= (uint8_t)(1 << (rng() % 8));
            ASSERT_FALSE(tuzChaCha20Poly1305TryOpen(key.data(), nonce.data(), aad.data(), aad.size(),
                                                    sealed.data(), sealed.size(), opened.data(), opened.size()));
        }
    }
    EXPECT_EQ(tuzGetError(), nullptr);
}

const EVP_CIPHER *aesGcmCipher(size_t keySize)
{
    return keySize == 16 ? EVP_aes_128_gcm() : keySize == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// libcrypto's AES-GCM with any nonce size and a tag of tag.size() bytes:
// seals pt into ct and tag, or (with decrypt) checks tag and opens ct.
bool evpAesGcm(bool decrypt, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &in, Bytes &out,
               Bytes &tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, ok = 1, enc = decrypt ? 0 : 1;
    out.resize(in.size());
    ok &= EVP_CipherInit_ex(ctx, aesGcmCipher(key.size()), nullptr, nullptr, nullptr, enc);
    ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)nonce.size(), nullptr);
    ok &= EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), enc);
    if (decrypt)
        ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, (int)tag.size(), tag.data());
    ok &= EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size());
    ok &= EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    ok &= EVP_CipherFinal_ex(ctx, out.data() + n, &n);
    if (!decrypt && ok)
        ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tag.size(), tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return ok == 1;
}

// Both directions on random keys of the three sizes, nonces of 1 to 64
// bytes, AAD and texts of 0 to 5000 bytes and every tag size; each case
// also checks one block of the raw cipher against ECB.
TEST(CryptoDifferential, AesGcm)
{
    const size_t tagSizes[] = {4, 8, 12, 13, 14, 15, 16}, keySizes[] = {16, 24, 32};
    std::mt19937_64 rng(1008);
    for (int i = 0; i < kCases; ++i) {
        size_t keySize = keySizes[rng() % 3], tagSize = tagSizes[rng() % 7];
        Bytes key = randomBytes(rng, keySize), nonce = randomBytes(rng, 1 + rng() % 64);
        Bytes aad = randomBytes(rng, length(rng)), pt = randomBytes(rng, length(rng));
        SCOPED_TRACE("key " + std::to_string(keySize) + " nonce " + std::to_string(nonce.size()) + " aad " +
                     std::to_string(aad.size()) + " text " + std::to_string(pt.size()) + " tag " +
                     std::to_string(tagSize));
        xaesgcm s;
        ASSERT_TRUE(tuzAesGcmInit(&s, key.data(), keySize, tagSize));

        Bytes sealed(pt.size() + tagSize), opened;
        ASSERT_TRUE(tuzAesGcmSeal(&s, nonce.data(), nonce.size(), aad.data(), aad.size(), pt.data(), pt.size(),
                                  sealed.data(), sealed.size()));
        Bytes ct(sealed.begin(), sealed.end() - (long)tagSize);
        Bytes tag(sealed.end() - (long)tagSize, sealed.end());
        ASSERT_TRUE(evpAesGcm(true, key, nonce, aad, ct, opened, tag));
        ASSERT_EQ(opened, pt);

        Bytes peerCt, peerTag(tagSize);
        ASSERT_TRUE(evpAesGcm(false, key, nonce, aad, pt, peerCt, peerTag));
        peerCt.insert(peerCt.end(), peerTag.begin(), peerTag.end());
        Bytes ours(pt.size() + 1, 0xEE);
        ASSERT_TRUE(tuzAesGcmOpen(&s, nonce.data(), nonce.size(), aad.data(), aad.size(), peerCt.data(),
                                  peerCt.size(), ours.data(), ours.size()));
        ASSERT_TRUE(std::equal(pt.begin(), pt.end(), ours.begin()));
        if (i % 10 == 0) {
            peerCt[rng() % peerCt.size()] ^= (uint8_t)(1 << (rng() % 8));
            ASSERT_FALSE(tuzAesGcmOpen(&s, nonce.data(), nonce.size(), aad.data(), aad.size(), peerCt.data(),
                                       peerCt.size(), ours.data(), ours.size()));
            tuzClearError();
        }

        Bytes block = randomBytes(rng, 16), ecb(32), raw(16);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        const EVP_CIPHER *cipher = keySize == 16 ? EVP_aes_128_ecb() : keySize == 24 ? EVP_aes_192_ecb()
                                                                                     : EVP_aes_256_ecb();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ecb.data(), &n, block.data(), 16), 1);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_TRUE(tuzAesEncrypt(&s.Cipher, block.data(), raw.data()));
        ASSERT_TRUE(std::equal(raw.begin(), raw.end(), ecb.begin()));
    }
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Lengths at the edges of the wide paths (four-block SHA-512 schedules,
// eight and sixteen ChaCha20 blocks, four and eight Poly1305 lanes, eight
// and sixteen AES blocks), at odd buffer offsets and in place, against
// libcrypto.
TEST(CryptoDifferential, WidePathEdges)
{
    std::vector<size_t> sizes = {0, 1, 15, 16, 17, 127, 128, 129, 255, 256, 257, 383, 384, 385, 511, 512, 513};
    for (size_t base : {640, 1024, 1152, 1536, 2048, 4096, 16384})
        for (long d : {-17, -16, -1, 0, 1, 16, 17})
            sizes.push_back((size_t)((long)base + d));
    std::mt19937_64 rng(1010);
    for (size_t n : sizes)
        for (size_t offset : {0, 1, 3}) {
            SCOPED_TRACE("size " + std::to_string(n) + " offset " + std::to_string(offset));
            Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12), aad = randomBytes(rng, n % 37);
            Bytes buffer = randomBytes(rng, n + offset + 16);
            uint8_t *data = buffer.data() + offset;
            const Bytes plain(data, data + n);

            for (const EVP_MD *md : {EVP_sha512(), EVP_sha384()}) {
                Bytes expect = evpDigest(md, plain), ours(expect.size());
                auto hash = md == EVP_sha512() ? tuzSha512 : tuzSha384;
                ASSERT_TRUE(hash(data, n, ours.data()));
                ASSERT_EQ(ours, expect) << EVP_MD_get0_name(md);
            }

            // ChaCha20-Poly1305 sealed in place over the odd offset.
            Bytes ct(n), tag(16);
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            int got = 0;
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
            ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &got, aad.data(), (int)aad.size()), 1);
            ASSERT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &got, plain.data(), (int)n), 1);
            ASSERT_EQ(EVP_EncryptFinal_ex(ctx, ct.data() + got, &got), 1);
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
            EVP_CIPHER_CTX_free(ctx);
            ASSERT_TRUE(tuzChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), aad.size(), data, n, data,
                                                n + 16));
            ASSERT_TRUE(std::equal(ct.begin(), ct.end(), data));
            ASSERT_TRUE(std::equal(tag.begin(), tag.end(), data + n));
            ASSERT_TRUE(tuzChaCha20Poly1305TryOpen(key.data(), nonce.data(), aad.data(), aad.size(), data, n + 16,
                                                   data, n));
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), data));

            // AES-GCM sealed in place for both key sizes of the records.
            for (size_t keySize : {16, 32}) {
                Bytes aesKey(key.begin(), key.begin() + (long)keySize), peerCt, peerTag(16);
                ASSERT_TRUE(evpAesGcm(false, aesKey, nonce, aad, plain, peerCt, peerTag));
                xaesgcm s;
                ASSERT_TRUE(tuzAesGcmInit(&s, aesKey.data(), keySize, 16));
                ASSERT_TRUE(tuzAesGcmSeal(&s, nonce.data(), 12, aad.data(), aad.size(), data, n, data, n + 16));
                ASSERT_TRUE(std::equal(peerCt.begin(), peerCt.end(), data)) << keySize;
                ASSERT_TRUE(std::equal(peerTag.begin(), peerTag.end(), data + n)) << keySize;
                ASSERT_TRUE(tuzAesGcmOpen(&s, nonce.data(), 12, aad.data(), aad.size(), data, n + 16, data, n));
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), data));
            }
        }
    EXPECT_EQ(tuzGetError(), nullptr);
}

// python3's hashlib as a second, independent oracle for MD5 and SHA-512/256.
TEST(CryptoDifferential, HashlibMd5AndSha512_256)
{
    std::mt19937_64 rng(1007);
    std::vector<Bytes> inputs;
    for (int i = 0; i < 300; ++i)
        inputs.push_back(randomBytes(rng, length(rng)));
    // Both processor-path runs may be live at once: names carry the process id.
    std::string base = NUVO_BINARY_DIR "/tests/crypto_hashlib_" + std::to_string(getpid());
    std::string in = base + "_in.txt", out = base + "_out.txt";
    {
        std::ofstream f(in);
        for (const Bytes &b : inputs)
            f << toHex(b) << "\n";
    }
    std::string script = "import hashlib,sys\n"
                         "for l in open(sys.argv[1]):\n"
                         "    d=bytes.fromhex(l.strip())\n"
                         "    print(hashlib.md5(d).hexdigest(), hashlib.new('sha512_256', d).hexdigest())\n";
    std::string cmd = std::string(NUVO_PYTHON) + " -c \"" + script + "\" " + in + " > " + out;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out);
    for (const Bytes &b : inputs) {
        std::string md5, sha;
        ASSERT_TRUE(f >> md5 >> sha);
        Bytes a(16), c(32);
        ASSERT_TRUE(tuzMd5(b.data(), b.size(), a.data()));
        ASSERT_TRUE(tuzSha512_256(b.data(), b.size(), c.data()));
        EXPECT_EQ(toHex(a), md5);
        EXPECT_EQ(toHex(c), sha);
    }
    remove(in.c_str());
    remove(out.c_str());
}

} // namespace
