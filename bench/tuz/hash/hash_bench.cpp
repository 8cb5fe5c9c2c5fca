// Throughput of the checksums and hashes against their usual peers:
// tuzCrc32 against zlib's crc32, tuzHash64 against XXH3 (libxxhash).
#include <tuz/crc32.h>
#include <tuz/hash.h>

#include <benchmark/benchmark.h>
#include <xxhash.h>
#include <zlib.h>

#include <vector>

namespace {

std::vector<uint8_t> input(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 2654435761u >> 13);
    return v;
}

void BM_TuzCrc32(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzCrc32(data.data(), data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_ZlibCrc32(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), (uInt)data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_TuzHash64(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzHash64(data.data(), data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_Xxh3(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(XXH3_64bits(data.data(), data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_TuzHash32(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzHash32(data.data(), data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_TuzSipHash(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    xsipkey key = tuzSipKey(1, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzSipHash(data.data(), data.size(), key));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_TuzCrc32)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_TuzHash64)->Arg(8)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Xxh3)->Arg(8)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_TuzHash32)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_TuzSipHash)->Arg(16)->Arg(4096);

BENCHMARK_MAIN();
