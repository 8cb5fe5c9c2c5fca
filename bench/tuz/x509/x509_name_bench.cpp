// Name comparison from DER bytes: tuzX509NameEqual against libcrypto doing the
// same work (d2i_X509_NAME of both names, X509_NAME_cmp, free), on a typical
// name of five ASCII attributes compared with a copy in other case and string
// types (equal) and with a name whose last value differs, and on names whose
// values are Greek, Turkish, Japanese and Hangul in UTF8String and BMPString.
// The "allocs" counter is the heap allocations per comparison on our side.
#include <tuz/memory_debug.h>
#include <tuz/x509.h>

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

Bytes tlv(uint8_t tag, const Bytes &content)
{
    Bytes out(1, (char)tag);
    if (content.size() < 128) {
        out.push_back((char)content.size());
    } else {
        out.push_back((char)0x81);
        out.push_back((char)content.size());
    }
    return out + content;
}

struct Attr {
    const char *oid; // three octets under 2.5.4
    uint8_t tag;
    Bytes value;
};

Bytes name(const std::vector<Attr> &attrs)
{
    Bytes rdns;
    for (const Attr &a : attrs)
        rdns += tlv(0x31, tlv(0x30, tlv(0x06, Bytes("\x55\x04", 2) + a.oid) + tlv(a.tag, a.value)));
    return tlv(0x30, rdns);
}

Bytes bmp(const std::u16string &s)
{
    Bytes out;
    for (char16_t c : s) {
        out.push_back((char)(c >> 8));
        out.push_back((char)(c & 0xFF));
    }
    return out;
}

const char *kC = "\x06", *kO = "\x0A", *kOU = "\x0B", *kL = "\x07", *kCN = "\x03";

struct Pair {
    Bytes left, right;
};

Pair asciiEqual()
{
    return {name({{kC, 0x13, "US"}, {kO, 0x13, "Example Trust Services LLC"}, {kOU, 0x13, "Certification Authorities"},
                  {kL, 0x0C, "San Francisco"}, {kCN, 0x0C, "Example Global Root CA G2"}}),
            name({{kC, 0x13, "US"}, {kO, 0x0C, "EXAMPLE TRUST SERVICES LLC"}, {kOU, 0x0C, "Certification  Authorities"},
                  {kL, 0x13, "san francisco"}, {kCN, 0x13, "Example Global Root CA G2 "}})};
}

Pair asciiDifferent()
{
    Pair p = asciiEqual();
    p.right = name({{kC, 0x13, "US"}, {kO, 0x13, "Example Trust Services LLC"}, {kOU, 0x13, "Certification Authorities"},
                    {kL, 0x0C, "San Francisco"}, {kCN, 0x0C, "Example Global Root CA G3"}});
    return p;
}

Pair unicodeEqual()
{
    return {name({{kC, 0x13, "TR"}, {kO, 0x0C, "T\xC3\x9Crk\xC4\xB1ye Sertifika Hizmetleri A.\xC5\x9E."},
                  {kOU, 0x0C, "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
                  {kL, 0x0C, "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD"}, {kCN, 0x0C, "\xED\x95\x9C\xEA\xB5\xAD Root CA"}}),
            name({{kC, 0x13, "TR"}, {kO, 0x0C, "T\xC3\x9Crk\xC4\xB1ye Sertifika Hizmetleri A.\xC5\x9E."},
                  {kOU, 0x1E, bmp(u"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC")},
                  {kL, 0x1E, bmp(u"\u6771\u4EAC\u90FD")}, {kCN, 0x1E, bmp(u"\uD55C\uAD6D Root CA")}})};
}

void tuzEqual(benchmark::State &state, Pair pair, xx509result want)
{
    xbytesview a{(const uint8_t *)pair.left.data(), pair.left.size()};
    xbytesview b{(const uint8_t *)pair.right.data(), pair.right.size()};
    if (tuzX509NameEqual(a, b) != want)
        state.SkipWithError("unexpected answer");
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzX509NameEqual(a, b));
    tuzMemDebugSnapshot(&after);
    state.counters["allocs"] =
        benchmark::Counter((double)(after.AllocCount - before.AllocCount), benchmark::Counter::kAvgIterations);
}

void libcryptoEqual(benchmark::State &state, Pair pair, xx509result want)
{
    auto compare = [&] {
        const unsigned char *p = (const unsigned char *)pair.left.data(), *q = (const unsigned char *)pair.right.data();
        X509_NAME *x = d2i_X509_NAME(nullptr, &p, (long)pair.left.size());
        X509_NAME *y = d2i_X509_NAME(nullptr, &q, (long)pair.right.size());
        int r = X509_NAME_cmp(x, y);
        X509_NAME_free(x);
        X509_NAME_free(y);
        return r == 0 ? X509_VALUE : X509_DONE;
    };
    if (compare() != want)
        state.SkipWithError("unexpected answer");
    for (auto _ : state)
        benchmark::DoNotOptimize(compare());
}

}  // namespace

BENCHMARK_CAPTURE(tuzEqual, ascii_equal, asciiEqual(), X509_VALUE);
BENCHMARK_CAPTURE(libcryptoEqual, ascii_equal, asciiEqual(), X509_VALUE);
BENCHMARK_CAPTURE(tuzEqual, ascii_different, asciiDifferent(), X509_DONE);
BENCHMARK_CAPTURE(libcryptoEqual, ascii_different, asciiDifferent(), X509_DONE);
BENCHMARK_CAPTURE(tuzEqual, unicode_equal, unicodeEqual(), X509_VALUE);
BENCHMARK_CAPTURE(libcryptoEqual, unicode_equal, unicodeEqual(), X509_VALUE);
BENCHMARK_MAIN();
