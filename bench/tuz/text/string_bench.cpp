// Substring search throughput of tuzStrFind (memchr candidates below 8
// bytes, Horspool from 8) against glibc memmem, on a 1 MiB text over an
// 8-letter alphabet with the needle only at its end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include <tuz/string.h>

namespace {

constexpr size_t kSize = 1 << 20;

void setBytes(benchmark::State &state, size_t n) { state.SetBytesProcessed(int64_t(state.iterations() * n)); }

// Needle absent from the text except at its very end.
std::string haystack(size_t m, std::string &needle)
{
    std::mt19937 rng(7);
    std::string s(kSize, 'a');
    for (char &c : s)
        c = char('a' + rng() % 8);
    needle.assign(m, 'x');
    for (size_t i = 0; i < m; i += 3)
        needle[i] = char('a' + i % 8);
    s.replace(s.size() - m, m, needle);
    return s;
}

void BM_FindTuz(benchmark::State &state)
{
    std::string needle, s = haystack(size_t(state.range(0)), needle);
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzStrFind({s.data(), s.size()}, {needle.data(), needle.size()}, 0));
    setBytes(state, s.size());
}

void BM_FindMemmem(benchmark::State &state)
{
    std::string needle, s = haystack(size_t(state.range(0)), needle);
    for (auto _ : state)
        benchmark::DoNotOptimize(memmem(s.data(), s.size(), needle.data(), needle.size()));
    setBytes(state, s.size());
}

}  // namespace

// Argument: needle length in bytes.
BENCHMARK(BM_FindTuz)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_FindMemmem)->Arg(4)->Arg(16)->Arg(64);

BENCHMARK_MAIN();
