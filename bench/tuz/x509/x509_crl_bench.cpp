// A CRL of 100,000 entries (three-octet serials, a ReasonCode each, signed
// with Ed25519): parsing against d2i_X509_CRL, parsing with validation
// (signature and every entry) against d2i_X509_CRL with X509_CRL_verify, and
// 10,000 serial lookups (our linear scan per certificate) against
// X509_CRL_get0_by_serial, which sorts the entries once on first use.
#include "tuz/x509/crl_builder.h"

#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

using namespace crltest;

namespace {

constexpr int kEntries = 100000;
constexpr int kLookups = 10000;

std::string serialHex(int i)
{
    char text[16];
    snprintf(text, sizeof text, "%06X", 0x100000 + i * 7);
    return text;
}

struct Fixture {
    Key key;
    Bytes caDer = certificate("01", name("CA"), name("CA"), key, key, caExtensions(key));
    Bytes crlDer;
    xx509cert ca{};
    xx509crlconfig config{};
    EVP_PKEY *pkey = key.pkey();
    Fixture()
    {
        Crl c;
        c.extensions = crlNumber("05") + akiKeyId(key.keyId());
        c.entries.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i)
            c.entries.emplace_back(serialHex(i), reasonCode(1));
        crlDer = c.der(key);
        tuzX509Parse(caDer.data(), caDer.size(), &ca);
        tuzX509CrlConfigInit(&config);
        tuzDate(2025, 1, 15, &config.Time);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Serials spread over the list: every other one is listed, the rest are not.
std::vector<Bytes> lookups()
{
    std::vector<Bytes> out;
    for (int i = 0; i < kLookups; ++i) {
        int n = (int)((long long)i * kEntries / kLookups);
        out.push_back(unhex(i % 2 ? serialHex(n) : "0F" + serialHex(n)));
    }
    return out;
}

void BM_TuzParse(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        xx509crl crl;
        if (!tuzX509CrlParse(f.crlDer.data(), f.crlDer.size(), &crl))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(crl);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.crlDer.size());
}
BENCHMARK(BM_TuzParse)->Unit(benchmark::kMillisecond);

void BM_LibcryptoParse(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        const unsigned char *p = (const unsigned char *)f.crlDer.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, (long)f.crlDer.size());
        if (!crl)
            state.SkipWithError("d2i_X509_CRL failed");
        X509_CRL_free(crl);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.crlDer.size());
}
BENCHMARK(BM_LibcryptoParse)->Unit(benchmark::kMillisecond);

void BM_TuzParseValidate(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        xx509crl crl;
        xx509crlvalid valid;
        if (!tuzX509CrlParse(f.crlDer.data(), f.crlDer.size(), &crl) ||
            !tuzX509CrlValidate(&crl, &f.ca, &f.config, &valid))
            state.SkipWithError(tuzErrorMessage(tuzGetError()));
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_TuzParseValidate)->Unit(benchmark::kMillisecond);

void BM_LibcryptoParseVerify(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        const unsigned char *p = (const unsigned char *)f.crlDer.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, (long)f.crlDer.size());
        if (!crl || X509_CRL_verify(crl, f.pkey) != 1)
            state.SkipWithError("libcrypto verify failed");
        X509_CRL_free(crl);
    }
}
BENCHMARK(BM_LibcryptoParseVerify)->Unit(benchmark::kMillisecond);

void BM_TuzFind10k(benchmark::State &state)
{
    Fixture &f = fixture();
    std::vector<Bytes> serials = lookups();
    xx509crl crl;
    tuzX509CrlParse(f.crlDer.data(), f.crlDer.size(), &crl);
    for (auto _ : state) {
        size_t found = 0;
        for (const Bytes &s : serials)
            found += tuzX509CrlFind(&crl, xbytesview{(const uint8_t *)s.data(), s.size()}, nullptr) == X509_VALUE;
        if (found != kLookups / 2)
            state.SkipWithError("wrong answers");
    }
}
BENCHMARK(BM_TuzFind10k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LibcryptoFind10k(benchmark::State &state)
{
    Fixture &f = fixture();
    std::vector<ASN1_INTEGER *> serials;
    for (const Bytes &s : lookups()) {
        Bytes der = tlv(0x02, s);
        const unsigned char *p = (const unsigned char *)der.data();
        serials.push_back(d2i_ASN1_INTEGER(nullptr, &p, (long)der.size()));
    }
    for (auto _ : state) {
        state.PauseTiming();
        const unsigned char *p = (const unsigned char *)f.crlDer.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, (long)f.crlDer.size());
        state.ResumeTiming();
        size_t found = 0;
        for (ASN1_INTEGER *s : serials) {
            X509_REVOKED *entry = nullptr;
            found += X509_CRL_get0_by_serial(crl, &entry, s) == 1;
        }
        if (found != kLookups / 2)
            state.SkipWithError("wrong answers");
        state.PauseTiming();
        X509_CRL_free(crl);
        state.ResumeTiming();
    }
    for (ASN1_INTEGER *s : serials)
        ASN1_INTEGER_free(s);
}
BENCHMARK(BM_LibcryptoFind10k)->Unit(benchmark::kMillisecond);

// One full revocation check (scope rules, then the scan) of a listed certificate near the end.
void BM_TuzCheckOne(benchmark::State &state)
{
    Fixture &f = fixture();
    xx509crl crl;
    xx509crlvalid valid;
    tuzX509CrlParse(f.crlDer.data(), f.crlDer.size(), &crl);
    tuzX509CrlValidate(&crl, &f.ca, &f.config, &valid);
    Key subject;
    Bytes der = certificate(serialHex(kEntries - 2), name("CA"), name("EE"), subject, f.key, Bytes());
    xx509cert cert;
    tuzX509Parse(der.data(), der.size(), &cert);
    for (auto _ : state) {
        xx509revocation r;
        if (tuzX509CrlCheck(&valid, &cert, &r) != X509_VALUE || r.State != X509_REVOCATION_REVOKED)
            state.SkipWithError("wrong answer");
    }
}
BENCHMARK(BM_TuzCheckOne)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
