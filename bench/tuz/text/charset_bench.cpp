// Throughput of UTF-8 validation and UTF-8 to UTF-16 conversion (ASCII and
// mixed text) against a naive byte-at-a-time loop and glibc iconv.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tuz/charset.h>

#include "text/charset_internal.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string makeText(bool mixed)
{
    std::mt19937 rng(42);
    const char *pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xD0\xB6"};
    std::string s;
    while (s.size() < kSize) {
        unsigned r = rng() % 100;
        if (mixed && r < 20)
            s += pieces[r % 4];
        else
            s += char('a' + r % 26);
    }
    return s;
}

const std::string &text(bool mixed)
{
    static const std::string ascii = makeText(false), mix = makeText(true);
    return mixed ? mix : ascii;
}

size_t naiveValidate(const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        tuz::UtfStep st = tuz::decodeUtf8(s + i, n - i);
        if (st.Status != XUTF_OK)
            return i;
        i += st.Length;
    }
    return TUZ_NPOS;
}

size_t naiveTo16(const uint8_t *s, size_t n, uint16_t *out)
{
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        tuz::UtfStep st = tuz::decodeUtf8(s + i, n - i);
        if (st.Status != XUTF_OK)
            return TUZ_NPOS;
        w += tuz::putUtf16(out + w, st.Scalar);
        i += st.Length;
    }
    return w;
}

size_t iconvRun(iconv_t cd, const std::string &in, std::vector<char> &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in.data());
    size_t left = in.size(), room = out.size();
    char *dst = out.data();
    if (iconv(cd, &src, &left, &dst, &room) == size_t(-1))
        return TUZ_NPOS;
    return out.size() - room;
}

void setBytes(benchmark::State &state, size_t n) { state.SetBytesProcessed(int64_t(state.iterations() * n)); }

void BM_ValidateTuz(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzUtf8Valid({t.data(), t.size()}, nullptr));
    setBytes(state, t.size());
}

void BM_ValidateNaive(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(naiveValidate(reinterpret_cast<const uint8_t *>(t.data()), t.size()));
    setBytes(state, t.size());
}

void BM_ValidateIconv(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    std::vector<char> out(t.size() + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(iconvRun(cd, t, out));
    iconv_close(cd);
    setBytes(state, t.size());
}

void BM_To16Tuz(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    std::vector<uint16_t> out(t.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzUtf8To16Buffer({t.data(), t.size()}, out.data(), out.size(), XUTF_STRICT));
    setBytes(state, t.size());
}

void BM_To16Naive(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    std::vector<uint16_t> out(t.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(naiveTo16(reinterpret_cast<const uint8_t *>(t.data()), t.size(), out.data()));
    setBytes(state, t.size());
}

void BM_To16Iconv(benchmark::State &state)
{
    const std::string &t = text(state.range(0));
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    std::vector<char> out(t.size() * 2 + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(iconvRun(cd, t, out));
    iconv_close(cd);
    setBytes(state, t.size());
}

}  // namespace

// Argument: 0 = ASCII text, 1 = mixed text (about 20% non-ASCII scalars).
BENCHMARK(BM_ValidateTuz)->Arg(0)->Arg(1);
BENCHMARK(BM_ValidateNaive)->Arg(0)->Arg(1);
BENCHMARK(BM_ValidateIconv)->Arg(0)->Arg(1);
BENCHMARK(BM_To16Tuz)->Arg(0)->Arg(1);
BENCHMARK(BM_To16Naive)->Arg(0)->Arg(1);
BENCHMARK(BM_To16Iconv)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
