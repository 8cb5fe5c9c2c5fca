// Small allocation/free pairs (16 to 1024 bytes) through the runtime heap
// against glibc malloc, on 1 and 8 threads. Pass --tuz-debug=off to switch
// debug tracking off before the first allocation (the default is on).
#include <benchmark/benchmark.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>

#include <cstdlib>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kSizeCount = 64;

struct Sizes {
    size_t v[kSizeCount];
    Sizes()
    {
        // Spread over the 64 classes in a fixed, non-sequential order.
        for (size_t i = 0; i < kSizeCount; ++i)
            v[i] = 16 + ((i * 37) % kSizeCount) * 1008 / (kSizeCount - 1);
    }
};
const Sizes gSizes;

void TuzPair(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        void *p = tuzMalloc(gSizes.v[i++ % kSizeCount]);
        benchmark::DoNotOptimize(p);
        tuzFree(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Mostly small requests (16 to 128 bytes), where the fills are cheap.
void TuzPairSmall(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        void *p = tuzMalloc(16 + (gSizes.v[i++ % kSizeCount] & 0x70));
        benchmark::DoNotOptimize(p);
        tuzFree(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void MallocPairSmall(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        void *p = malloc(16 + (gSizes.v[i++ % kSizeCount] & 0x70));
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void MallocPair(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        void *p = malloc(gSizes.v[i++ % kSizeCount]);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// 64 live blocks at a time: exercises the cache refills and spills.
template <void *(*Alloc)(size_t), void (*Free)(void *)>
void Batch(benchmark::State &state)
{
    void *blocks[kSizeCount];
    for (auto _ : state) {
        for (size_t i = 0; i < kSizeCount; ++i)
            blocks[i] = Alloc(gSizes.v[i]);
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kSizeCount; ++i)
            Free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kSizeCount);
}

void *tuzAlloc(size_t n) { return tuzMallocAt(n, "bench", 1); }
void tuzRelease(void *p) { tuzFreeAt(p, "bench", 1); }
void *libcAlloc(size_t n) { return malloc(n); }
void libcRelease(void *p) { free(p); }

BENCHMARK(TuzPair)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocPair)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(TuzPairSmall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocPairSmall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, tuzAlloc, tuzRelease)->Name("TuzBatch64")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, libcAlloc, libcRelease)->Name("MallocBatch64")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
