// Trust stores against libcrypto on the same system bundle: loading the
// system roots (tuzX509StoreSystem beside X509_STORE_load_file), and
// building and validating a three-certificate P-256 path (target and
// intermediate offered as candidates, the matrix root added to the system
// roots) beside X509_verify_cert over the same store contents.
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

const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

const std::string &dir()
{
    static const std::string d = [] {
        std::string out = std::string(NUVO_BINARY_DIR) + "/x509_store_bench";
        std::string cmd = "rm -rf '" + out + "' && sh '" NUVO_SOURCE_DIR "/tests/data/x509/make_path_matrix.sh' '" +
                          out + "'";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        return out;
    }();
    return d;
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
    std::ifstream in(dir() + "/" + name + ".pem", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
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

void BM_LoadSystem(benchmark::State &state)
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

void BM_LoadSystem_libcrypto(benchmark::State &state)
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

constexpr uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const time_t kAt = time(nullptr) + 3600;

void BM_BuildP256(benchmark::State &state)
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

void BM_BuildP256_libcrypto(benchmark::State &state)
{
    X509_STORE *store = X509_STORE_new();
    if (X509_STORE_load_file(store, kBundle) != 1 || X509_STORE_add_cert(store, load("root-p256").x509) != 1)
        std::abort();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, load("int-p256").x509);
    X509 *target = load("leaf-p256").x509;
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
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

BENCHMARK(BM_LoadSystem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSystem_libcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildP256_libcrypto)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
