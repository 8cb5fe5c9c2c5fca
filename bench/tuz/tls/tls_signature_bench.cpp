// The two handshake signature checks per key type (P-256, RSA-2048 with
// PKCS#1 and PSS, Ed25519) against libcrypto's verify of the same key type
// in the same run, set up as `openssl speed ecdsap256 rsa2048 ed25519`
// measures it (a prepared key context, a digest for ECDSA and RSA, the
// message for Ed25519). Ours includes the scheme mapping, building the
// signed content and hashing it. The ratios (ours / libcrypto) are printed
// at the end; the target is at least 0.5.
#include "peer_ratio.h"
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { P256, RsaPkcs1, RsaPss, Ed25519 };

// One key in both forms, the TLS content of both versions and our
// signatures over them, made once by libcrypto.
struct Fixture {
    EVP_PKEY *pkey = nullptr;
    Bytes spki;
    xx509pubkey key{};
    Bytes hash = Bytes(32, 0x3C), content13;
    Bytes clientRandom = Bytes(32, 1), serverRandom = Bytes(32, 2), parameters = Bytes(69, 4), content12;
    Bytes signature13, signature12;
    uint16_t scheme13 = 0, scheme12 = 0;

    explicit Fixture(Kind kind)
    {
        switch (kind) {
        case Kind::P256:
            pkey = EVP_EC_gen("P-256");
            scheme13 = scheme12 = 0x0403;
            break;
        case Kind::RsaPkcs1:
        case Kind::RsaPss:
            pkey = EVP_RSA_gen(2048);
            scheme13 = 0x0804;
            scheme12 = kind == Kind::RsaPkcs1 ? 0x0401 : 0x0804;
            break;
        case Kind::Ed25519:
            pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            scheme13 = scheme12 = 0x0807;
            break;
        }
        int n = i2d_PUBKEY(pkey, nullptr);
        spki.resize((size_t)n);
        unsigned char *p = spki.data();
        i2d_PUBKEY(pkey, &p);
        if (!tuzX509PublicKeyParse({spki.data(), spki.size()}, &key))
            fprintf(stderr, "public key parse failed\n");
        content13.resize(tuzTls13CertificateVerifyContentSize(XTLS_SERVER, hash.size()));
        tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, {hash.data(), hash.size()}, content13.data(),
                                               content13.size());
        parameters[0] = 3, parameters[1] = 0, parameters[2] = 0x17, parameters[3] = 65;
        content12 = clientRandom;
        content12.insert(content12.end(), serverRandom.begin(), serverRandom.end());
        content12.insert(content12.end(), parameters.begin(), parameters.end());
        signature13 = sign(kind == Kind::RsaPkcs1 ? Kind::RsaPss : kind, content13);
        signature12 = sign(kind, content12);
    }

    Bytes sign(Kind kind, const Bytes &message) const
    {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        EVP_DigestSignInit(ctx, &pctx, kind == Kind::Ed25519 ? nullptr : EVP_sha256(), nullptr, pkey);
        if (kind == Kind::RsaPss) {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        size_t size = 0;
        EVP_DigestSign(ctx, nullptr, &size, message.data(), message.size());
        Bytes out(size);
        EVP_DigestSign(ctx, out.data(), &size, message.data(), message.size());
        out.resize(size);
        EVP_MD_CTX_free(ctx);
        return out;
    }
};

const Fixture &fixture(Kind kind)
{
    static const Fixture p256(Kind::P256), pkcs1(Kind::RsaPkcs1), pss(Kind::RsaPss), ed(Kind::Ed25519);
    switch (kind) {
    case Kind::P256: return p256;
    case Kind::RsaPkcs1: return pkcs1;
    case Kind::RsaPss: return pss;
    default: return ed;
    }
}

xbytesview view(const Bytes &b) { return {b.data(), b.size()}; }

void ours13(benchmark::State &state, Kind kind)
{
    const Fixture &f = fixture(kind);
    if (!tuzTls13CertificateVerifySignature(XTLS_SERVER, f.scheme13, view(f.hash), view(f.signature13), &f.key))
        state.SkipWithError("signature does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            tuzTls13CertificateVerifySignature(XTLS_SERVER, f.scheme13, view(f.hash), view(f.signature13), &f.key));
    state.SetItemsProcessed(state.iterations());
}

void ours12(benchmark::State &state, Kind kind)
{
    const Fixture &f = fixture(kind);
    auto verify = [&] {
        return tuzTls12ServerKeyExchangeVerify(f.scheme12, view(f.clientRandom), view(f.serverRandom),
                                               view(f.parameters), view(f.signature12), &f.key);
    };
    if (!verify())
        state.SkipWithError("signature does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(verify());
    state.SetItemsProcessed(state.iterations());
}

// EVP_PKEY_verify on a SHA-256 digest with a prepared context, or
// EVP_DigestVerify of the message for Ed25519, as openssl speed runs them.
void peer(benchmark::State &state, Kind kind)
{
    const Fixture &f = fixture(kind);
    const Bytes &message = f.content12;
    if (kind == Kind::Ed25519) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, f.pkey);
        for (auto _ : state)
            benchmark::DoNotOptimize(
                EVP_DigestVerify(ctx, f.signature12.data(), f.signature12.size(), message.data(), message.size()));
        EVP_MD_CTX_free(ctx);
        state.SetItemsProcessed(state.iterations());
        return;
    }
    unsigned char digest[32];
    unsigned size = 0;
    EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    if (kind != Kind::P256) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, kind == Kind::RsaPss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        if (kind == Kind::RsaPss)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST);
    }
    if (EVP_PKEY_verify(ctx, f.signature12.data(), f.signature12.size(), digest, size) != 1)
        state.SkipWithError("libcrypto does not verify the signature");
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, f.signature12.data(), f.signature12.size(), digest, size));
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(ours13, p256, Kind::P256)->Name("ours/p256-tls13-certificate-verify");
BENCHMARK_CAPTURE(ours12, p256, Kind::P256)->Name("ours/p256-tls12-server-key-exchange");
BENCHMARK_CAPTURE(peer, p256, Kind::P256)->Name("libcrypto/p256");
BENCHMARK_CAPTURE(ours12, pkcs1, Kind::RsaPkcs1)->Name("ours/rsa2048-pkcs1-tls12-server-key-exchange");
BENCHMARK_CAPTURE(peer, pkcs1, Kind::RsaPkcs1)->Name("libcrypto/rsa2048-pkcs1");
BENCHMARK_CAPTURE(ours13, pss, Kind::RsaPss)->Name("ours/rsa2048-pss-tls13-certificate-verify");
BENCHMARK_CAPTURE(ours12, pss, Kind::RsaPss)->Name("ours/rsa2048-pss-tls12-server-key-exchange");
BENCHMARK_CAPTURE(peer, pss, Kind::RsaPss)->Name("libcrypto/rsa2048-pss");
BENCHMARK_CAPTURE(ours13, ed25519, Kind::Ed25519)->Name("ours/ed25519-tls13-certificate-verify");
BENCHMARK_CAPTURE(ours12, ed25519, Kind::Ed25519)->Name("ours/ed25519-tls12-server-key-exchange");
BENCHMARK_CAPTURE(peer, ed25519, Kind::Ed25519)->Name("libcrypto/ed25519");

} // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, "ours / libcrypto verify (target >= 0.50)"); }
