// Ephemeral key shares and selection. For each group, "share" is one whole
// server-side exchange (tuzTlsKeyShareGenerate, then tuzTlsKeyShareDerive
// with the client's share) against libcrypto's EVP key generation plus a
// derive, and "derive" is the derive alone with prepared keys, which is what
// `openssl speed ecdhx25519` and friends count; the ratios (ours / libcrypto)
// are printed at the end. The selection benchmark runs version, cipher,
// signature and key-share selection over a captured ClientHello with the
// default policy; its "allocs" counter must stay 0.
#include "peer_ratio.h"
#include <tuz/memory_debug.h>
#include <tuz/tls.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tls/tables_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Ties one key exchange group to both sides of the comparison: code selects it in the tuzTls
// calls, while name and curve select it in libcrypto. X25519 and X448 are key types of their own
// there, so curve is null; P-256 and P-384 share the type "EC" and differ only by curve.
struct Group {
    uint16_t code;
    const char *name; // libcrypto key type
    const char *curve; // EC group name, or null
};

const Group kX25519 = {XTLS_GROUP_X25519, "X25519", nullptr};
const Group kX448 = {XTLS_GROUP_X448, "X448", nullptr};
const Group kP256 = {XTLS_GROUP_SECP256R1, "EC", "P-256"};
const Group kP384 = {XTLS_GROUP_SECP384R1, "EC", "P-384"};

// A client's share to answer.
Bytes peerShare(const Group &g)
{
    // The group table gives the exact sizes, so the returned vector is the public share with
    // nothing to trim. The private half is dropped, since the callers only need something to
    // derive against.
    const xtlsgroupinfo *info = tuzTlsGroupInfo(g.code);
    Bytes priv(info->PrivateSize), pub(info->PublicSize);
    tuzTlsKeyShareGenerate(g.code, priv.data(), priv.size(), pub.data(), pub.size());
    return pub;
}

// The peer's share is made once, outside the loop, so an iteration costs one key generation and
// one derive, the work a server does for one client.
void oursShare(benchmark::State &state, const Group &g)
{
    const xtlsgroupinfo *info = tuzTlsGroupInfo(g.code);
    Bytes peer = peerShare(g);
    // Sized for the largest group here: a P-384 uncompressed point takes 1 + 2 * 48 = 97 bytes and
    // an X448 private key 56.
    uint8_t priv[64], pub[128], shared[64];
    for (auto _ : state) {
        // Generation gets the full buffer capacities, but the derive gets a view cut to
        // PrivateSize, because priv is longer than the key. For X25519 only the first 32 of its 64
        // bytes are the key.
        bool ok = tuzTlsKeyShareGenerate(g.code, priv, sizeof priv, pub, sizeof pub) &&
                  tuzTlsKeyShareDerive(g.code, {priv, info->PrivateSize}, {peer.data(), peer.size()}, shared,
                                       sizeof shared);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(pub);
        benchmark::DoNotOptimize(shared);
    }
    state.SetItemsProcessed(state.iterations());
}

// Generates our key before the loop, so that only the derive is timed. Its counterpart is
// peerDerive, which prepares its context in the same way.
void oursDerive(benchmark::State &state, const Group &g)
{
    const xtlsgroupinfo *info = tuzTlsGroupInfo(g.code);
    Bytes peer = peerShare(g);
    uint8_t priv[64], pub[128], shared[64];
    tuzTlsKeyShareGenerate(g.code, priv, sizeof priv, pub, sizeof pub);
    for (auto _ : state) {
        bool ok = tuzTlsKeyShareDerive(g.code, {priv, info->PrivateSize}, {peer.data(), peer.size()}, shared,
                                       sizeof shared);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(shared);
    }
    state.SetItemsProcessed(state.iterations());
}

// The caller owns the context and can draw many keys from it. The group name is set after
// EVP_PKEY_keygen_init because it is a parameter of the key generation operation.
EVP_PKEY_CTX *keygenContext(const Group &g)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, g.name, nullptr);
    EVP_PKEY_keygen_init(ctx);
    if (g.curve)
        EVP_PKEY_CTX_set_group_name(ctx, g.curve);
    return ctx;
}

EVP_PKEY *generated(EVP_PKEY_CTX *ctx)
{
    // Starting from null makes EVP_PKEY_keygen allocate a new key, which the caller must free.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    return key;
}

// Libcrypto's counterpart of oursShare, an overload of the helper above that returns a share; the
// benchmark state argument picks this one. The generation context and the peer key are reused,
// while the new key and its derive context are created and freed inside the timed loop, as they
// belong to a single exchange.
void peerShare(benchmark::State &state, const Group &g)
{
    EVP_PKEY_CTX *gen = keygenContext(g);
    EVP_PKEY *peer = generated(gen);
    uint8_t shared[64];
    for (auto _ : state) {
        EVP_PKEY *key = generated(gen);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        // EVP_PKEY_derive reads n as the buffer's capacity and overwrites it with the secret's
        // length, so it has to be reset on each pass. With X25519 it goes in as 64 and comes out
        // as 32.
        size_t n = sizeof shared;
        EVP_PKEY_derive(ctx, shared, &n);
        benchmark::DoNotOptimize(shared);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(gen);
    state.SetItemsProcessed(state.iterations());
}

// Prepared context, as openssl speed measures ECDH.
void peerDerive(benchmark::State &state, const Group &g)
{
    EVP_PKEY_CTX *gen = keygenContext(g);
    EVP_PKEY *key = generated(gen), *peer = generated(gen);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    uint8_t shared[64];
    for (auto _ : state) {
        // Reset for each derive, as the previous call left the secret's length here instead of the
        // capacity.
        size_t n = sizeof shared;
        EVP_PKEY_derive(ctx, shared, &n);
        benchmark::DoNotOptimize(shared);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(gen);
    state.SetItemsProcessed(state.iterations());
}

// The rows come in pairs whose names differ only in the part before the slash; a new group needs
// the same suffix on both sides to stay comparable.
BENCHMARK_CAPTURE(oursShare, x25519, kX25519)->Name("ours/x25519-share");
BENCHMARK_CAPTURE(peerShare, x25519, kX25519)->Name("libcrypto/x25519-share");
BENCHMARK_CAPTURE(oursDerive, x25519, kX25519)->Name("ours/x25519-derive");
BENCHMARK_CAPTURE(peerDerive, x25519, kX25519)->Name("libcrypto/x25519-derive");
BENCHMARK_CAPTURE(oursShare, x448, kX448)->Name("ours/x448-share");
BENCHMARK_CAPTURE(peerShare, x448, kX448)->Name("libcrypto/x448-share");
BENCHMARK_CAPTURE(oursDerive, x448, kX448)->Name("ours/x448-derive");
BENCHMARK_CAPTURE(peerDerive, x448, kX448)->Name("libcrypto/x448-derive");
BENCHMARK_CAPTURE(oursShare, p256, kP256)->Name("ours/p256-share");
BENCHMARK_CAPTURE(peerShare, p256, kP256)->Name("libcrypto/p256-share");
BENCHMARK_CAPTURE(oursDerive, p256, kP256)->Name("ours/p256-derive");
BENCHMARK_CAPTURE(peerDerive, p256, kP256)->Name("libcrypto/p256-derive");
BENCHMARK_CAPTURE(oursShare, p384, kP384)->Name("ours/p384-share");
BENCHMARK_CAPTURE(peerShare, p384, kP384)->Name("libcrypto/p384-share");
BENCHMARK_CAPTURE(oursDerive, p384, kP384)->Name("ours/p384-derive");
BENCHMARK_CAPTURE(peerDerive, p384, kP384)->Name("libcrypto/p384-derive");

// ---- selection ----

Bytes readHex(const std::string &path)
{
    // A file that cannot be opened gives an empty string and so an empty result, which the caller
    // has to handle.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    Bytes out;
    // Takes two digits at a time and stops when no full pair is left, so a final newline is
    // ignored: "0a1b" plus a newline has size 5, and the loop reads at 0 and 2 only. A pair that
    // is not a number makes std::stoi throw.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

void SelectDefaultPolicy(benchmark::State &state)
{
    // Static, so the file is read once even though the library may call this function several
    // times while it settles the iteration count.
    static const Bytes body = readHex(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/data/python.hex");
    const xtlspolicy &p = tuz::tls::defaultPolicy();
    xtlsclienthello hello;
    xtlsextension schemesExt, groupsExt, sharesExt;
    xtlsids schemes, groups;
    // Parsing and extension lookup happen once, before the timing. Signature schemes and groups
    // are decoded into id lists here, while the key shares are passed on as raw extension data and
    // are walked inside the loop.
    if (!tuzTlsClientHelloParse({body.data(), body.size()}, &hello) ||
        tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, &schemesExt) != XTLS_ITEM_VALUE ||
        tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_SUPPORTED_GROUPS, &groupsExt) != XTLS_ITEM_VALUE ||
        tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_KEY_SHARE, &sharesExt) != XTLS_ITEM_VALUE ||
        !tuzTlsSignatures(schemesExt.Data, &schemes) || !tuzTlsGroups(groupsExt.Data, &groups)) {
        state.SkipWithError("captured hello is missing or incomplete");
        return;
    }
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    for (auto _ : state) {
        xtlsversion version = 0;
        xtlscipher cipher = 0;
        xtlssignature scheme = 0;
        xtlskeyshareselection share;
        // The order matters: the version chosen first is an input to the cipher and signature
        // choices. The chain stops at the first selection that yields no value.
        bool ok = tuzTlsClientVersionSelect(&hello, p.Versions, p.VersionCount, &version) == XTLS_ITEM_VALUE &&
                  tuzTlsCipherSelect(version, &hello.CipherSuites, XTLS_IDENTITY_ECDSA_P256, p.Ciphers, p.CipherCount,
                                     &cipher) == XTLS_ITEM_VALUE &&
                  tuzTlsSignatureSelect(version, &schemes, XTLS_IDENTITY_ECDSA_P256, p.Signatures, p.SignatureCount,
                                        &scheme) == XTLS_ITEM_VALUE &&
                  tuzTlsKeyShareSelect(&groups, sharesExt.Data, p.Groups, p.GroupCount, p.KeySharePolicy, &share) ==
                      XTLS_ITEM_VALUE;
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(share);
    }
    tuzMemDebugSnapshot(&after);
    // The snapshots enclose the whole loop, and kAvgIterations divides the difference by the
    // iteration count, so 0 means that no selection allocated.
    state.counters["allocs"] =
        benchmark::Counter((double)(after.AllocCount - before.AllocCount), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SelectDefaultPolicy);

} // namespace

int main(int argc, char **argv) { return peerRatioMain(argc, argv, "ours / libcrypto"); }
