// Throughput of our digests, HMAC, ChaCha20-Poly1305 and AES-GCM against
// libcrypto's EVP forms in the same run, on 16 KiB and 1 KiB messages, and
// operations per second of X25519 (a derive, and a handshake's key pair
// plus derive), X448 and Ed25519 against EVP_PKEY keygen and derive and
// EVP_DigestSign/Verify, and of RSA-2048, P-256 and P-384 signatures and
// ECDH against EVP_PKEY sign, verify and derive; the ratios (ours /
// libcrypto) are printed at the end. TUZ_CRYPTO_CPU=portable measures the
// portable code (for AES-GCM the bitsliced back end).
#include "evp_aead.h"
#include "peer_ratio.h"
#include <tuz/crypto.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> gData(16384, 0x5A);
uint8_t gKey[32] = {1, 2, 3}, gNonce[12] = {4}, gAad[13] = {5};

template <bool (*F)(const void *, size_t, uint8_t *)>
void oursDigest(benchmark::State &state)
{
    uint8_t out[64];
    for (auto _ : state) {
        F(gData.data(), (size_t)state.range(0), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void peerDigest(benchmark::State &state, const char *name)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t out[64];
    unsigned n;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, gData.data(), (size_t)state.range(0));
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void oursHmacSha256(benchmark::State &state)
{
    uint8_t out[32];
    for (auto _ : state) {
        tuzHmacSha256(gKey, sizeof gKey, gData.data(), (size_t)state.range(0), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void peerHmacSha256(benchmark::State &state)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    uint8_t out[32];
    size_t n;
    for (auto _ : state) {
        EVP_MAC_init(ctx, gKey, sizeof gKey, params);
        EVP_MAC_update(ctx, gData.data(), (size_t)state.range(0));
        EVP_MAC_final(ctx, out, &n, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void oursChaCha20Poly1305(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    std::vector<uint8_t> out(n + 16);
    for (auto _ : state) {
        tuzChaCha20Poly1305Seal(gKey, gNonce, gAad, sizeof gAad, gData.data(), n, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void peerChaCha20Poly1305(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    std::vector<uint8_t> out(n + 16);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    int len;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, gKey, gNonce);
        EVP_EncryptUpdate(ctx, nullptr, &len, gAad, sizeof gAad);
        EVP_EncryptUpdate(ctx, out.data(), &len, gData.data(), (int)n);
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- X25519, X448, Ed25519: operations per second ----

// One derive with a prepared key and peer, as openssl speed measures it.
template <bool (*Shared)(const void *, const void *, void *), size_t Size>
void oursAgreement(benchmark::State &state)
{
    uint8_t priv[Size], peer[Size], out[Size];
    for (size_t i = 0; i < Size; ++i) {
        priv[i] = (uint8_t)(i * 5 + 1);
        peer[i] = (uint8_t)(i * 11 + 3);
    }
    peer[Size - 1] &= 0x7F;
    for (auto _ : state) {
        Shared(priv, peer, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void peerAgreement(benchmark::State &state, int type, size_t size)
{
    std::vector<uint8_t> priv(size), peer(size), out(size);
    for (size_t i = 0; i < size; ++i) {
        priv[i] = (uint8_t)(i * 5 + 1);
        peer[i] = (uint8_t)(i * 11 + 3);
    }
    peer[size - 1] &= 0x7F;
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), size);
    EVP_PKEY *peerKey = EVP_PKEY_new_raw_public_key(type, nullptr, peer.data(), size);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peerKey);
    for (auto _ : state) {
        size_t n = size;
        EVP_PKEY_derive(ctx, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peerKey);
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
}

// A TLS handshake's X25519: a fresh key pair (a multiple of the fixed base)
// and the secret with the peer's share (a fresh point each time, from a
// ring of public keys made beforehand). libcrypto makes its key pair with
// EVP_PKEY_keygen and derives through a context per handshake, as libssl does.
struct HandshakePeers {
    static constexpr size_t kCount = 64;
    uint8_t pub[kCount][32];
    EVP_PKEY *evp[kCount];
    HandshakePeers()
    {
        uint8_t priv[32];
        for (size_t i = 0; i < kCount; ++i) {
            tuzX25519KeyPair(priv, pub[i]);
            evp[i] = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub[i], 32);
        }
    }
};

const HandshakePeers &handshakePeers()
{
    static const HandshakePeers peers;
    return peers;
}

void oursX25519Handshake(benchmark::State &state)
{
    const HandshakePeers &peers = handshakePeers();
    uint8_t priv[32], pub[32], secret[32];
    size_t i = 0;
    for (auto _ : state) {
        tuzX25519KeyPair(priv, pub);
        tuzX25519Shared(priv, peers.pub[i++ % HandshakePeers::kCount], secret);
        benchmark::DoNotOptimize(pub);
        benchmark::DoNotOptimize(secret);
    }
    state.SetItemsProcessed(state.iterations());
}

void peerX25519Handshake(benchmark::State &state)
{
    const HandshakePeers &peers = handshakePeers();
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(gen);
    uint8_t secret[32];
    size_t i = 0;
    for (auto _ : state) {
        EVP_PKEY *key = nullptr;
        EVP_PKEY_keygen(gen, &key);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peers.evp[i++ % HandshakePeers::kCount]);
        size_t n = sizeof secret;
        EVP_PKEY_derive(ctx, secret, &n);
        benchmark::DoNotOptimize(secret);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    EVP_PKEY_CTX_free(gen);
    state.SetItemsProcessed(state.iterations());
}

const uint8_t gSeed[32] = {9, 8, 7, 6, 5};

void oursEd25519Sign(benchmark::State &state)
{
    xed25519key key;
    tuzEd25519KeyInit(&key, gSeed);
    uint8_t sig[64];
    for (auto _ : state) {
        tuzEd25519SignKey(&key, gData.data(), 64, sig);
        benchmark::DoNotOptimize(sig);
    }
    tuzEd25519KeyClear(&key);
    state.SetItemsProcessed(state.iterations());
}

void oursEd25519Verify(benchmark::State &state)
{
    uint8_t pub[32], sig[64];
    tuzEd25519Public(gSeed, pub);
    tuzEd25519Sign(gSeed, gData.data(), 64, sig);
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzEd25519Verify(pub, gData.data(), 64, sig));
    state.SetItemsProcessed(state.iterations());
}

// The context is initialised once, as openssl speed does.
void peerEd25519(benchmark::State &state, bool verify)
{
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, gSeed, 32);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, gData.data(), 64);
    if (verify) {
        EVP_MD_CTX_reset(ctx);
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
        for (auto _ : state)
            benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, sizeof sig, gData.data(), 64));
    } else {
        for (auto _ : state) {
            n = sizeof sig;
            EVP_DigestSign(ctx, sig, &n, gData.data(), 64);
            benchmark::DoNotOptimize(sig);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(oursAgreement<tuzX25519Shared, 32>)->Name("ours/x25519");
BENCHMARK_CAPTURE(peerAgreement, x25519, EVP_PKEY_X25519, 32)->Name("libcrypto/x25519");
BENCHMARK(oursX25519Handshake)->Name("ours/x25519-handshake");
BENCHMARK(peerX25519Handshake)->Name("libcrypto/x25519-handshake");
BENCHMARK(oursAgreement<tuzX448Shared, 56>)->Name("ours/x448");
BENCHMARK_CAPTURE(peerAgreement, x448, EVP_PKEY_X448, 56)->Name("libcrypto/x448");
BENCHMARK(oursEd25519Sign)->Name("ours/ed25519-sign");
BENCHMARK_CAPTURE(peerEd25519, sign, false)->Name("libcrypto/ed25519-sign");
BENCHMARK(oursEd25519Verify)->Name("ours/ed25519-verify");
BENCHMARK_CAPTURE(peerEd25519, verify, true)->Name("libcrypto/ed25519-verify");

// AES-GCM: one key state per benchmark, sealed records of n bytes with
// 13 bytes of AAD (a TLS record's shape); Open verifies and decrypts them.
template <size_t KeySize, bool Open>
void oursAesGcm(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    xaesgcm key;
    tuzAesGcmInit(&key, gKey, KeySize, 16);
    std::vector<uint8_t> sealed(n + 16), plain(n);
    tuzAesGcmSeal(&key, gNonce, sizeof gNonce, gAad, sizeof gAad, gData.data(), n, sealed.data(), sealed.size());
    for (auto _ : state) {
        bool ok = Open ? tuzAesGcmOpen(&key, gNonce, sizeof gNonce, gAad, sizeof gAad, sealed.data(), sealed.size(),
                                       plain.data(), plain.size())
                       : tuzAesGcmSeal(&key, gNonce, sizeof gNonce, gAad, sizeof gAad, gData.data(), n,
                                       sealed.data(), sealed.size());
        if (!ok)
            state.SkipWithError("AES-GCM failed");
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(plain.data());
    }
    tuzAesGcmClear(&key);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// libcrypto with the key schedule done once, as a record layer keeps it:
// each record only sets the nonce.
template <size_t KeySize, bool Open>
void peerAesGcm(benchmark::State &state)
{
    evpAeadLoop(state, KeySize == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), gKey, gNonce, gAad, sizeof gAad,
                gData.data(), (size_t)state.range(0), Open);
}

// ---- RSA-2048, P-256 and P-384: operations per second ----
// One key per algorithm, made by libcrypto and read by both sides; the
// peer's contexts are initialised once, as openssl speed does. Our RSA
// signing includes blinding and both re-checks.

struct RsaKey {
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;

    static std::vector<uint8_t> param(EVP_PKEY *k, const char *name)
    {
        BIGNUM *b = nullptr;
        EVP_PKEY_get_bn_param(k, name, &b);
        std::vector<uint8_t> out(BN_num_bytes(b));
        BN_bn2bin(b, out.data());
        BN_free(b);
        return out;
    }
    RsaKey()
    {
        n = param(pkey, OSSL_PKEY_PARAM_RSA_N);
        e = param(pkey, OSSL_PKEY_PARAM_RSA_E);
        d = param(pkey, OSSL_PKEY_PARAM_RSA_D);
        p = param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        dp = param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dq = param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        qinv = param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    xrsapublickey pub() const { return {n.data(), n.size(), e.data(), e.size()}; }
    xrsaprivatekey priv() const
    {
        return {pub(),       d.data(),  d.size(),  p.data(),    p.size(),   q.data(),   q.size(),
                dp.data(),   dp.size(), dq.data(), dq.size(),   qinv.data(), qinv.size()};
    }
};

const RsaKey &rsaKey()
{
    static const RsaKey k;
    return k;
}

const uint8_t gDigest[64] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};

void oursRsaSign(benchmark::State &state)
{
    xrsaprivatekey key = rsaKey().priv();
    std::vector<uint8_t> sig(256);
    for (auto _ : state) {
        tuzRsaPkcs1Sign(&key, XCRYPTO_HASH_SHA256, gDigest, sig.data());
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void oursRsaVerify(benchmark::State &state)
{
    xrsaprivatekey key = rsaKey().priv();
    std::vector<uint8_t> sig(256);
    tuzRsaPkcs1Sign(&key, XCRYPTO_HASH_SHA256, gDigest, sig.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzRsaPkcs1Verify(&key.Public, XCRYPTO_HASH_SHA256, gDigest, sig.data(), sig.size()));
    state.SetItemsProcessed(state.iterations());
}

// EVP_PKEY_sign / EVP_PKEY_verify on a digest with the key's context.
void peerSignature(benchmark::State &state, EVP_PKEY *pkey, bool rsa, bool verify, size_t digestSize)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    std::vector<uint8_t> sig(512);
    size_t n = sig.size();
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    EVP_PKEY_sign(ctx, sig.data(), &n, gDigest, digestSize);
    if (verify) {
        EVP_PKEY_verify_init(ctx);
        if (rsa) {
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        }
        for (auto _ : state)
            benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig.data(), n, gDigest, digestSize));
    } else {
        for (auto _ : state) {
            size_t m = sig.size();
            EVP_PKEY_sign(ctx, sig.data(), &m, gDigest, digestSize);
            benchmark::DoNotOptimize(sig.data());
        }
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void peerRsa(benchmark::State &state, bool verify) { peerSignature(state, rsaKey().pkey, true, verify, 32); }

// A curve's key in both forms: the EVP key and its scalar and point.
struct EcKey {
    EVP_PKEY *pkey;
    std::vector<uint8_t> d, q;

    EcKey(const char *group, size_t size, size_t point) : pkey(EVP_EC_gen(group)), d(size), q(point)
    {
        BIGNUM *b = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &b);
        BN_bn2binpad(b, d.data(), (int)size);
        BN_free(b);
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size(), &n);
    }
};

const EcKey &ecKey(bool p384)
{
    static const EcKey p256("P-256", 32, 65), p384key("P-384", 48, 97);
    return p384 ? p384key : p256;
}

void oursEcdsa(benchmark::State &state, bool p384, bool verify)
{
    const EcKey &k = ecKey(p384);
    const size_t size = p384 ? 48 : 32;
    auto sign = p384 ? tuzEcdsaP384Sign : tuzEcdsaP256Sign;
    auto check = p384 ? tuzEcdsaP384Verify : tuzEcdsaP256Verify;
    xcryptohash hash = p384 ? XCRYPTO_HASH_SHA384 : XCRYPTO_HASH_SHA256;
    uint8_t sig[96];
    sign(hash, gDigest, k.d.data(), sig);
    if (verify) {
        for (auto _ : state)
            benchmark::DoNotOptimize(check(gDigest, size, sig, k.q.data()));
    } else {
        for (auto _ : state) {
            sign(hash, gDigest, k.d.data(), sig);
            benchmark::DoNotOptimize(sig);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void peerEcdsa(benchmark::State &state, bool p384, bool verify)
{
    peerSignature(state, ecKey(p384).pkey, false, verify, p384 ? 48 : 32);
}

void oursEcdh(benchmark::State &state, bool p384)
{
    const EcKey &k = ecKey(p384);
    uint8_t out[48];
    auto shared = p384 ? tuzP384Shared : tuzP256Shared;
    for (auto _ : state) {
        shared(k.d.data(), k.q.data(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void peerEcdh(benchmark::State &state, bool p384)
{
    const EcKey &k = ecKey(p384);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, k.pkey);
    uint8_t out[48];
    for (auto _ : state) {
        size_t n = sizeof out;
        EVP_PKEY_derive(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(oursRsaSign)->Name("ours/rsa2048-sign");
BENCHMARK_CAPTURE(peerRsa, sign, false)->Name("libcrypto/rsa2048-sign");
BENCHMARK(oursRsaVerify)->Name("ours/rsa2048-verify");
BENCHMARK_CAPTURE(peerRsa, verify, true)->Name("libcrypto/rsa2048-verify");
BENCHMARK_CAPTURE(oursEcdsa, p256sign, false, false)->Name("ours/p256-ecdsa-sign");
BENCHMARK_CAPTURE(peerEcdsa, sign, false, false)->Name("libcrypto/p256-ecdsa-sign");
BENCHMARK_CAPTURE(oursEcdsa, p256verify, false, true)->Name("ours/p256-ecdsa-verify");
BENCHMARK_CAPTURE(peerEcdsa, verify, false, true)->Name("libcrypto/p256-ecdsa-verify");
BENCHMARK_CAPTURE(oursEcdh, p256, false)->Name("ours/p256-ecdh");
BENCHMARK_CAPTURE(peerEcdh, p256, false)->Name("libcrypto/p256-ecdh");
BENCHMARK_CAPTURE(oursEcdsa, p384sign, true, false)->Name("ours/p384-ecdsa-sign");
BENCHMARK_CAPTURE(peerEcdsa, sign, true, false)->Name("libcrypto/p384-ecdsa-sign");
BENCHMARK_CAPTURE(oursEcdsa, p384verify, true, true)->Name("ours/p384-ecdsa-verify");
BENCHMARK_CAPTURE(peerEcdsa, verify, true, true)->Name("libcrypto/p384-ecdsa-verify");
BENCHMARK_CAPTURE(oursEcdh, p384, true)->Name("ours/p384-ecdh");
BENCHMARK_CAPTURE(peerEcdh, p384, true)->Name("libcrypto/p384-ecdh");

// Key pairs: the random scalar and its multiple of the fixed generator.
void oursP256KeyPair(benchmark::State &state)
{
    uint8_t priv[32], pub[65];
    for (auto _ : state) {
        tuzP256KeyPair(priv, pub);
        benchmark::DoNotOptimize(pub);
    }
    state.SetItemsProcessed(state.iterations());
}

void peerP256KeyPair(benchmark::State &state)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_group_name(ctx, "P-256");
    for (auto _ : state) {
        EVP_PKEY *pkey = nullptr;
        EVP_PKEY_keygen(ctx, &pkey);
        EVP_PKEY_free(pkey);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(oursP256KeyPair)->Name("ours/p256-keypair");
BENCHMARK(peerP256KeyPair)->Name("libcrypto/p256-keypair");

#define PAIR(label, ours, peer)                                                                                    \
    BENCHMARK(ours)->Name("ours/" label)->Arg(16384)->Arg(1024);                                                   \
    BENCHMARK(peer)->Name("libcrypto/" label)->Arg(16384)->Arg(1024)

#define DIGEST(label, fn, evp)                                                                                     \
    BENCHMARK(oursDigest<fn>)->Name("ours/" label)->Arg(16384)->Arg(1024);                                         \
    BENCHMARK_CAPTURE(peerDigest, evp, evp)->Name("libcrypto/" label)->Arg(16384)->Arg(1024)

DIGEST("sha1", tuzSha1, "SHA1");
DIGEST("sha256", tuzSha256, "SHA256");
DIGEST("sha512", tuzSha512, "SHA512");
DIGEST("md5", tuzMd5, "MD5");
PAIR("hmac-sha256", oursHmacSha256, peerHmacSha256);
PAIR("chacha20-poly1305", oursChaCha20Poly1305, peerChaCha20Poly1305);
PAIR("aes-128-gcm-seal", (oursAesGcm<16, false>), (peerAesGcm<16, false>));
PAIR("aes-128-gcm-open", (oursAesGcm<16, true>), (peerAesGcm<16, true>));
PAIR("aes-256-gcm-seal", (oursAesGcm<32, false>), (peerAesGcm<32, false>));
PAIR("aes-256-gcm-open", (oursAesGcm<32, true>), (peerAesGcm<32, true>));

} // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, peerRatioPathTitle("ours / libcrypto")); }
