// Path validation of a three-certificate P-256 chain and of an RSA-2048 chain
// (target, intermediate, self-signed root as anchor) against libcrypto's
// X509_verify_cert on the same certificates, time and purpose; both are
// dominated by signature verification. Host matching per call beside
// X509_check_host. Trust stores on the system bundle: loading the system
// roots beside X509_STORE_load_file, and building and validating the P-256
// chain (intermediate offered as a candidate, the matrix root added to the
// system roots) beside X509_verify_cert over the same store contents. The
// chains come from tests/data/x509/make_path_matrix.sh.
#include <tuz/error.h>
#include <tuz/pem.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string &dir()
{
    static const std::string d = [] {
        std::string out = std::string(NUVO_BINARY_DIR) + "/x509_path_bench";
        std::string cmd = "rm -rf '" + out + "' && sh '" NUVO_SOURCE_DIR "/tests/data/x509/make_path_matrix.sh' '" +
                          out + "'";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        return out;
    }();
    return d;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Cert {
    std::vector<uint8_t> der;
    xx509cert view{};
    X509 *x509 = nullptr;
};

Cert &load(const std::string &name)
{
    static std::map<std::string, Cert> cache;
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;
    Cert &c = cache[name];
    std::string text = readFile(dir() + "/" + name + ".pem");
    xpemblock block;
    size_t size = 0;
    c.der.resize(text.size());
    if (!tuzPemFind(text.data(), text.size(), "CERTIFICATE", &block) ||
        !tuzPemDecode(&block, c.der.data(), c.der.size(), &size))
        std::abort();
    c.der.resize(size);
    if (!tuzX509Parse(c.der.data(), c.der.size(), &c.view))
        std::abort();
    const unsigned char *p = c.der.data();
    c.x509 = d2i_X509(nullptr, &p, (long)c.der.size());
    return c;
}

constexpr uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const time_t kAt = time(nullptr) + 3600;

void ours(benchmark::State &state, const char *leaf, const char *intermediate, const char *root)
{
    const xx509cert *path[] = {&load(leaf).view, &load(intermediate).view};
    xx509anchor anchor;
    if (!tuzX509Anchor(&load(root).view, &anchor))
        std::abort();
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    config.Time = TUZ_TIME_UNIX_EPOCH + (xtime)kAt * 1000;
    config.KeyUsage = X509_USAGE_DIGITAL_SIGNATURE;
    config.Purpose = xbytesview{kServerAuth, sizeof kServerAuth};
    xx509pathdecision decision;
    for (auto _ : state) {
        if (tuzX509PathCheck(path, 2, &anchor, &config, &decision) != X509_CHECK_VALID)
            state.SkipWithError("path not valid");
    }
}

void verifyLoop(benchmark::State &state, X509_STORE *store, X509 *target, STACK_OF(X509) *untrusted)
{
    for (auto _ : state) {
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, target, untrusted);
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_time(param, kAt);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        if (X509_verify_cert(ctx) != 1)
            state.SkipWithError("X509_verify_cert failed");
        X509_STORE_CTX_free(ctx);
    }
}

void libcrypto(benchmark::State &state, const char *leaf, const char *intermediate, const char *root)
{
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, load(root).x509);
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, load(intermediate).x509);
    verifyLoop(state, store, load(leaf).x509, untrusted);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

void BM_PathP256(benchmark::State &s) { ours(s, "leaf-p256", "int-p256", "root-p256"); }
void BM_PathP256_libcrypto(benchmark::State &s) { libcrypto(s, "leaf-p256", "int-p256", "root-p256"); }
void BM_PathRsa2048(benchmark::State &s) { ours(s, "leaf-rsa", "int-rsa", "root-rsa"); }
void BM_PathRsa2048_libcrypto(benchmark::State &s) { libcrypto(s, "leaf-rsa", "int-rsa", "root-rsa"); }

void BM_MatchHost(benchmark::State &state)
{
    const xx509cert &cert = load("leaf-p256").view;
    const char host[] = "www.example.com";
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzX509MatchHost(&cert, xstrview{host, sizeof host - 1}, nullptr));
}

void BM_MatchHost_libcrypto(benchmark::State &state)
{
    X509 *cert = load("leaf-p256").x509;
    const char host[] = "www.example.com";
    for (auto _ : state)
        benchmark::DoNotOptimize(X509_check_host(cert, host, sizeof host - 1, 0, nullptr));
}

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

void BM_StoreLoadSystem(benchmark::State &state)
{
    for (auto _ : state) {
        xx509store *store = tuzX509StoreSystem();
        if (!store) {
            state.SkipWithError("tuzX509StoreSystem failed");
            break;
        }
        state.counters["certificates"] = (double)tuzX509StoreCount(store);
        tuzX509StoreFree(store);
    }
}

void BM_StoreLoadSystem_libcrypto(benchmark::State &state)
{
    for (auto _ : state) {
        X509_STORE *store = X509_STORE_new();
        if (X509_STORE_load_file(store, kBundle) != 1) {
            state.SkipWithError("X509_STORE_load_file failed");
            break;
        }
        X509_STORE_free(store);
    }
}

void BM_StoreBuildP256(benchmark::State &state)
{
    xx509store *store = tuzX509StoreSystem();
    Cert &root = load("root-p256");
    if (!store || tuzX509StoreAdd(store, root.der.data(), root.der.size()) != X509_VALUE)
        std::abort();
    const xx509cert *issuers[] = {&load("int-p256").view};
    xx509pathsource source;
    tuzX509StoreSource(store, issuers, 1, &source);
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    config.Time = TUZ_TIME_UNIX_EPOCH + (xtime)kAt * 1000;
    config.KeyUsage = X509_USAGE_DIGITAL_SIGNATURE;
    config.Purpose = xbytesview{kServerAuth, sizeof kServerAuth};
    const xx509cert *target = &load("leaf-p256").view;
    const xx509cert *path[8];
    xx509pathresult result;
    xx509pathdecision decision;
    for (auto _ : state) {
        if (tuzX509PathBuildCheckLimit(target, &source, &config, path, 8, 100000, &result, &decision) !=
            X509_CHECK_VALID)
            state.SkipWithError("no valid path");
    }
    tuzX509StoreFree(store);
}

void BM_StoreBuildP256_libcrypto(benchmark::State &state)
{
    X509_STORE *store = X509_STORE_new();
    if (X509_STORE_load_file(store, kBundle) != 1 || X509_STORE_add_cert(store, load("root-p256").x509) != 1)
        std::abort();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, load("int-p256").x509);
    verifyLoop(state, store, load("leaf-p256").x509, untrusted);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

BENCHMARK(BM_PathP256);
BENCHMARK(BM_PathP256_libcrypto);
BENCHMARK(BM_PathRsa2048);
BENCHMARK(BM_PathRsa2048_libcrypto);
BENCHMARK(BM_MatchHost);
BENCHMARK(BM_MatchHost_libcrypto);
BENCHMARK(BM_StoreLoadSystem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadSystem_libcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreBuildP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreBuildP256_libcrypto)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
