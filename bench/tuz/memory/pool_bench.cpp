// Pools against glibc malloc: variable-pool allocation/free pairs of 16 to
// 256 bytes, batches of 64 live blocks, and fixed-size pool pairs.
#include <benchmark/benchmark.h>
#include <tuz/pool.h>

#include <cstdlib>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kSizeCount = 64;

struct Sizes {
    size_t v[kSizeCount];
    Sizes()
    {
        // 16 to 256 bytes in a fixed, non-sequential order.
        for (size_t i = 0; i < kSizeCount; ++i)
            v[i] = 16 + ((i * 37) % kSizeCount) * 240 / (kSizeCount - 1);
    }
};
const Sizes gSizes;

void MemPoolPair(benchmark::State &state)
{
    xmempool pool;
    tuzMemPoolInit(&pool, 0);
    size_t i = 0;
    for (auto _ : state) {
        void *p = tuzMemPoolAlloc(&pool, gSizes.v[i++ % kSizeCount]);
        benchmark::DoNotOptimize(p);
        tuzMemPoolFree(&pool, p);
    }
    state.SetItemsProcessed(state.iterations());
    tuzMemPoolUnit(&pool);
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

void MemPoolBatch64(benchmark::State &state)
{
    xmempool pool;
    tuzMemPoolInit(&pool, 0);
    void *blocks[kSizeCount];
    for (auto _ : state) {
        for (size_t i = 0; i < kSizeCount; ++i)
            blocks[i] = tuzMemPoolAlloc(&pool, gSizes.v[i]);
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kSizeCount; ++i)
            tuzMemPoolFree(&pool, blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kSizeCount);
    tuzMemPoolUnit(&pool);
}

void MallocBatch64(benchmark::State &state)
{
    void *blocks[kSizeCount];
    for (auto _ : state) {
        for (size_t i = 0; i < kSizeCount; ++i)
            blocks[i] = malloc(gSizes.v[i]);
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kSizeCount; ++i)
            free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kSizeCount);
}

// 10^5 live 48-byte objects allocated, then freed in allocation order.
constexpr size_t kLive = 100000;

void MemPoolMany(benchmark::State &state)
{
    static void *blocks[kLive];
    xmempool pool;
    tuzMemPoolInit(&pool, 0);
    for (auto _ : state) {
        for (size_t i = 0; i < kLive; ++i)
            blocks[i] = tuzMemPoolAlloc(&pool, 48);
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kLive; ++i)
            tuzMemPoolFree(&pool, blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kLive);
    tuzMemPoolUnit(&pool);
}

void MallocMany(benchmark::State &state)
{
    static void *blocks[kLive];
    for (auto _ : state) {
        for (size_t i = 0; i < kLive; ++i)
            blocks[i] = malloc(48);
        benchmark::DoNotOptimize(blocks);
        for (size_t i = 0; i < kLive; ++i)
            free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kLive);
}

void FixedPoolPair(benchmark::State &state)
{
    xpool pool;
    tuzPoolInit(&pool, 48);
    for (auto _ : state) {
        void *p = tuzPoolAlloc(&pool);
        benchmark::DoNotOptimize(p);
        tuzPoolFree(&pool, p);
    }
    state.SetItemsProcessed(state.iterations());
    tuzPoolUnit(&pool);
}

BENCHMARK(MemPoolPair);
BENCHMARK(MallocPair);
BENCHMARK(MemPoolBatch64);
BENCHMARK(MallocBatch64);
BENCHMARK(MemPoolMany);
BENCHMARK(MallocMany);
BENCHMARK(FixedPoolPair);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
