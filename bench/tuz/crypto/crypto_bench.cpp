// Throughput of our digests, HMAC and ChaCha20-Poly1305 against libcrypto's
// EVP forms in the same run, on 16 KiB and 1 KiB messages; the ratios
// (ours / libcrypto) are printed at the end. TUZ_CRYPTO_CPU=portable
// measures the portable code.
#include <tuz/crypto.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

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

// Collects bytes per second by name and prints ours / libcrypto per row.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            rates_[r.benchmark_name()] = r.counters.at("bytes_per_second");
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char *path = getenv("TUZ_CRYPTO_CPU");
        printf("\nours / libcrypto (%s path):\n", path ? path : "detected");
        for (const auto &[name, rate] : rates_) {
            if (name.rfind("ours/", 0) != 0)
                continue;
            auto peer = rates_.find("libcrypto/" + name.substr(5));
            if (peer != rates_.end())
                printf("  %-28s %6.2f  (%.0f vs %.0f MB/s)\n", name.substr(5).c_str(), rate / peer->second,
                       rate / 1e6, peer->second / 1e6);
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
