// Signatures per second of tuzTlsIdentitySign for RSA-2048 (PKCS#1 v1.5 and
// PSS), ECDSA P-256 and P-384 and Ed25519 over a TLS 1.3 CertificateVerify
// content, against libcrypto signing the same way openssl speed does
// (EVP_PKEY_sign on a digest with a context prepared once; Ed25519 with
// EVP_DigestSign on the message), in one run; ours / libcrypto is printed at
// the end. Keys and self-signed certificates come from libcrypto.
#include "peer_ratio.h"
#include <tuz/tls.h>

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

// One key pair in the forms both sides need: pkey drives the libcrypto rows, identity the tuz
// rows, so a pair of rows signs with the same key. identity stays null when its constructor fails,
// which ours() checks before timing.
struct Key {
    EVP_PKEY *pkey = nullptr;
    Bytes cert, pkcs8;
    xtlsidentity *identity = nullptr;
};

// Builds a minimal self-signed certificate: the subject doubles as the issuer and the key signs
// its own certificate. Version 2 means X.509 v3, since the field holds the version minus one, and
// the validity runs 86400 seconds, one day, from now.
Bytes certificateOf(EVP_PKEY *pkey, bool ed25519)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"bench", -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, pkey);
    // Ed25519 takes no separate digest, so X509_sign must be given a null one for it.
    X509_sign(x, pkey, ed25519 ? nullptr : EVP_sha256());
    int n = i2d_X509(x, nullptr);
    Bytes der((size_t)n);
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy; the call
    // with null before it only measured the size.
    unsigned char *p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
}

// Wraps pkey, which the returned Key keeps, with a one-certificate chain and the PKCS#8 encoding
// that build turns into an identity.
Key makeKey(EVP_PKEY *pkey, xtlsidentity *(*build)(const xbytesview *, size_t, xbytesview), bool ed25519 = false)
{
    Key k;
    k.pkey = pkey;
    k.cert = certificateOf(pkey, ed25519);
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(pkey);
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    k.pkcs8.resize((size_t)n);
    unsigned char *p = k.pkcs8.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    xbytesview chain[] = {{k.cert.data(), k.cert.size()}};
    k.identity = build(chain, 1, {k.pkcs8.data(), k.pkcs8.size()});
    return k;
}

enum Which { kRsa, kP256, kP384, kEd25519 };

const Key &key(Which which)
{
    // Indexed by Which, so the order must match the enum. The first call generates all four keys;
    // ours() and peer() both call key() ahead of their loops, which keeps that cost out of the
    // timing.
    static const Key keys[] = {makeKey(EVP_RSA_gen(2048), tuzTlsIdentityRsa),
                               makeKey(EVP_EC_gen("P-256"), tuzTlsIdentityP256),
                               makeKey(EVP_EC_gen("P-384"), tuzTlsIdentityP384),
                               makeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), tuzTlsIdentityEd25519, true)};
    return keys[which];
}

// 64 spaces, the context string, a zero byte and a SHA-256 transcript hash.
const Bytes &content()
{
    // 64 + 33 + 1 + 32 = 130 bytes in all.
    static const Bytes c = [] {
        Bytes b(64, 0x20);
        const std::string label = "TLS 1.3, server CertificateVerify";
        b.insert(b.end(), label.begin(), label.end());
        b.push_back(0);
        for (int i = 0; i < 32; ++i)
            b.push_back((uint8_t)(i * 37 + 1));
        return b;
    }();
    return c;
}

// Hands over the whole content on each iteration, while the RSA and ECDSA rows of peer() start
// from a ready digest.
void ours(benchmark::State &state, Which which, xtlssignature scheme)
{
    const xtlsidentity *id = key(which).identity;
    if (!id) {
        state.SkipWithError("identity construction failed");
        return;
    }
    uint8_t sig[512];
    for (auto _ : state) {
        size_t size = 0;
        // PKCS#1 v1.5 exists in TLS 1.2 only.
        xtlsversion version = scheme == 0x0401 ? 0x0303 : 0x0304;
        if (!tuzTlsIdentitySign(id, version, scheme, {content().data(), content().size()}, sig, sizeof sig, &size))
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

// padding matters for RSA only; the other rows pass 0.
void peer(benchmark::State &state, Which which, int padding)
{
    EVP_PKEY *pkey = key(which).pkey;
    uint8_t sig[512];
    if (which == kEd25519) {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
        for (auto _ : state) {
            // n carries the buffer's capacity in and the signature's length out, so it is set
            // again on each pass.
            size_t n = sizeof sig;
            EVP_DigestSign(md, sig, &n, content().data(), content().size());
            benchmark::DoNotOptimize(sig);
        }
        EVP_MD_CTX_free(md);
        state.SetItemsProcessed(state.iterations());
        return;
    }
    // The digest length follows the curve or hash: 48 bytes for P-384, 32 for the others. The
    // bytes of hash not listed are zero.
    const size_t digest = which == kP384 ? 48 : 32;
    const uint8_t hash[48] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (which == kRsa) {
        // These settings need the sign_init above, and the salt length is accepted only once PSS
        // padding is chosen. The salt is as long as the digest, 32 bytes for SHA-256, as TLS 1.3
        // requires.
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        if (padding == RSA_PKCS1_PSS_PADDING)
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST);
    }
    for (auto _ : state) {
        // Reset for the same reason as above: DER-encoded ECDSA signatures vary in length, and a
        // shorter one would leave too small a capacity for the next call.
        size_t n = sizeof sig;
        EVP_PKEY_sign(ctx, sig, &n, hash, digest);
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Each tuz row is followed by the libcrypto row with the same key and the same name after the
// slash. Registration runs before main and creates no keys.
BENCHMARK_CAPTURE(ours, rsa, kRsa, 0x0401)->Name("ours/rsa2048-pkcs1-sign");
BENCHMARK_CAPTURE(peer, rsa, kRsa, RSA_PKCS1_PADDING)->Name("libcrypto/rsa2048-pkcs1-sign");
BENCHMARK_CAPTURE(ours, pss, kRsa, 0x0804)->Name("ours/rsa2048-pss-sign");
BENCHMARK_CAPTURE(peer, pss, kRsa, RSA_PKCS1_PSS_PADDING)->Name("libcrypto/rsa2048-pss-sign");
BENCHMARK_CAPTURE(ours, p256, kP256, 0x0403)->Name("ours/ecdsa-p256-sign");
BENCHMARK_CAPTURE(peer, p256, kP256, 0)->Name("libcrypto/ecdsa-p256-sign");
BENCHMARK_CAPTURE(ours, p384, kP384, 0x0503)->Name("ours/ecdsa-p384-sign");
BENCHMARK_CAPTURE(peer, p384, kP384, 0)->Name("libcrypto/ecdsa-p384-sign");
BENCHMARK_CAPTURE(ours, ed25519, kEd25519, 0x0807)->Name("ours/ed25519-sign");
BENCHMARK_CAPTURE(peer, ed25519, kEd25519, 0)->Name("libcrypto/ed25519-sign");

}  // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, "ours / libcrypto (signatures per second)"); }
