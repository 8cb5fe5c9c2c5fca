// Reading the copied CA bundle: PEM framing, Base64 decoding and certificate
// parsing of every block, against libcrypto's PEM_read_bio_X509 loop; the
// parse alone against d2i_X509 on the same DER; and the DER validator's
// throughput over those certificates.
#include <tuz/asn1.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/x509.h>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string &bundle()
{
    static const std::string text = [] {
        std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/data/x509/ca-certificates.crt", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

const std::vector<std::string> &certificates()
{
    static const std::vector<std::string> ders = [] {
        std::vector<std::string> out;
        xpemcursor c;
        xpemblock b;
        tuzPemInit(&c, bundle().data(), bundle().size());
        while (tuzPemRead(&c, &b) == XPEM_BLOCK) {
            size_t n = 0;
            bytes der = tuzPemDecodeNew(&b, &n);
            out.emplace_back((const char *)der, n);
            tuzFree(der);
        }
        return out;
    }();
    return ders;
}

size_t derBytes()
{
    size_t n = 0;
    for (const std::string &d : certificates())
        n += d.size();
    return n;
}

// Decodes every block into one store-like buffer and parses each certificate in place.
void BM_TuzBundle(benchmark::State &state)
{
    const std::string &text = bundle();
    std::vector<uint8_t> store(text.size());
    size_t parsed = 0;
    for (auto _ : state) {
        xpemcursor c;
        xpemblock b;
        size_t used = 0;
        parsed = 0;
        tuzPemInit(&c, text.data(), text.size());
        while (tuzPemRead(&c, &b) == XPEM_BLOCK) {
            size_t n = 0;
            if (!tuzPemDecode(&b, store.data() + used, store.size() - used, &n))
                state.SkipWithError("decode failed");
            xx509cert cert;
            parsed += tuzX509Parse(store.data() + used, n, &cert);
            benchmark::DoNotOptimize(cert);
            used += n;
        }
    }
    if (parsed != certificates().size())
        state.SkipWithError("not every certificate parsed");
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
    state.counters["certs"] = (double)parsed;
}

void BM_LibcryptoBundle(benchmark::State &state)
{
    const std::string &text = bundle();
    size_t parsed = 0;
    for (auto _ : state) {
        BIO *bio = BIO_new_mem_buf(text.data(), (int)text.size());
        parsed = 0;
        while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            ++parsed;
            X509_free(x);
        }
        BIO_free(bio);
    }
    if (parsed != certificates().size())
        state.SkipWithError("not every certificate parsed");
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}

void BM_TuzParse(benchmark::State &state)
{
    for (auto _ : state)
        for (const std::string &der : certificates()) {
            xx509cert cert;
            benchmark::DoNotOptimize(tuzX509Parse(der.data(), der.size(), &cert));
        }
    state.SetBytesProcessed((int64_t)(state.iterations() * derBytes()));
}

void BM_LibcryptoD2iX509(benchmark::State &state)
{
    for (auto _ : state)
        for (const std::string &der : certificates()) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
            X509 *x = d2i_X509(nullptr, &p, (long)der.size());
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
    state.SetBytesProcessed((int64_t)(state.iterations() * derBytes()));
}

void BM_TuzDerValidate(benchmark::State &state)
{
    for (auto _ : state)
        for (const std::string &der : certificates())
            benchmark::DoNotOptimize(tuzDerValidate(der.data(), der.size()));
    state.SetBytesProcessed((int64_t)(state.iterations() * derBytes()));
}

}  // namespace

BENCHMARK(BM_TuzBundle);
BENCHMARK(BM_LibcryptoBundle);
BENCHMARK(BM_TuzParse);
BENCHMARK(BM_LibcryptoD2iX509);
BENCHMARK(BM_TuzDerValidate);
BENCHMARK_MAIN();
