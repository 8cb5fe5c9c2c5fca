// Scratch-arena allocation of 16 to 256-byte objects against malloc/free:
// 256 objects, then a reset (arena) or 256 frees (malloc). Pass
// --tuz-debug=off to switch debug accounting off before the first use.
#include <benchmark/benchmark.h>
#include <tuz/memory_debug.h>
#include <tuz/temp.h>

#include <cstdlib>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kObjects = 256;

size_t sizeAt(size_t i) { return 16 + (i * 53) % 241; }

void ArenaAlloc(benchmark::State &state)
{
    xtemparena arena = {};
    for (auto _ : state) {
        for (size_t i = 0; i < kObjects; ++i)
            benchmark::DoNotOptimize(tuzTempAlloc(&arena, sizeAt(i)));
        tuzTempReset(&arena);
    }
    tuzTempUnit(&arena);
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void ArenaMarkAlloc(benchmark::State &state)
{
    xtemparena arena = {};
    for (auto _ : state) {
        xtempmark m = tuzTempBegin(&arena);
        for (size_t i = 0; i < kObjects; ++i)
            benchmark::DoNotOptimize(tuzTempAlloc(&arena, sizeAt(i)));
        tuzTempEnd(&m);
    }
    tuzTempUnit(&arena);
    state.SetItemsProcessed(state.iterations() * kObjects);
}

void MallocAlloc(benchmark::State &state)
{
    void *blocks[kObjects];
    for (auto _ : state) {
        for (size_t i = 0; i < kObjects; ++i)
            blocks[i] = malloc(sizeAt(i));
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kObjects; ++i)
            free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}

BENCHMARK(ArenaAlloc);
BENCHMARK(ArenaMarkAlloc);
BENCHMARK(MallocAlloc);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
