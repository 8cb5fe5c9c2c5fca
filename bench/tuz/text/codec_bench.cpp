// Base64 and hex throughput over caller buffers (no allocation in the loop).
#include <tuz/codec.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<uint8_t> input(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 2654435761u >> 13);
    return v;
}

void BM_Base64Encode(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    std::vector<char> out(data.size() * 2 + 8);
    size_t n = 0;
    for (auto _ : state) {
        tuzBase64Encode(data.data(), data.size(), out.data(), out.size(), &n, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_Base64Decode(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    std::vector<char> text(data.size() * 2 + 8);
    size_t n = 0;
    tuzBase64Encode(data.data(), data.size(), text.data(), text.size(), &n, nullptr);
    std::vector<uint8_t> out(data.size() + 8);
    size_t m = 0;
    for (auto _ : state) {
        tuzBase64Decode(text.data(), n, out.data(), out.size(), &m, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_HexEncode(benchmark::State &state)
{
    auto data = input((size_t)state.range(0));
    std::vector<char> out(data.size() * 2 + 8);
    size_t n = 0;
    for (auto _ : state) {
        tuzHexEncode(data.data(), data.size(), out.data(), out.size(), &n, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_HexEncode)->Arg(4096);

BENCHMARK_MAIN();
