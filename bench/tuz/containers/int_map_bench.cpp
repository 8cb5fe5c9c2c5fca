// Integer maps against std::map<int64_t, int64_t>: insertion, lookup and
// removal of 10^6 random keys, lookups and removals in a shuffled order.
#include <benchmark/benchmark.h>
#include <tuz/map.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kKeys = 1000000;

const std::vector<int64_t> &keys()
{
    static const std::vector<int64_t> k = [] {
        std::mt19937_64 rng(1);
        std::vector<int64_t> out(kKeys);
        for (int64_t &key : out)
            key = (int64_t)rng();
        return out;
    }();
    return k;
}

const std::vector<int64_t> &shuffled()
{
    static const std::vector<int64_t> s = [] {
        std::vector<int64_t> out = keys();
        std::shuffle(out.begin(), out.end(), std::mt19937_64(7));
        return out;
    }();
    return s;
}

void fillTuz(xintmap *m)
{
    for (int64_t k : keys())
        tuzIntMapSet(m, k, &k);
}

void fillStd(std::map<int64_t, int64_t> &m)
{
    for (int64_t k : keys())
        m[k] = k;
}

void BM_IntMapInsert(benchmark::State &state)
{
    for (auto _ : state) {
        xintmap m;
        tuzIntMapInit(&m, sizeof(int64_t));
        fillTuz(&m);
        benchmark::DoNotOptimize(m.Tree.Base.Count);
        state.PauseTiming();
        tuzIntMapUnit(&m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdMapInsert(benchmark::State &state)
{
    for (auto _ : state) {
        auto *m = new std::map<int64_t, int64_t>;
        fillStd(*m);
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_IntMapLookup(benchmark::State &state)
{
    xintmap m;
    tuzIntMapInit(&m, sizeof(int64_t));
    fillTuz(&m);
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t k : shuffled())
            sum += *(const int64_t *)tuzIntMapConstGet(&m, k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    tuzIntMapUnit(&m);
}

void BM_StdMapLookup(benchmark::State &state)
{
    std::map<int64_t, int64_t> m;
    fillStd(m);
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t k : shuffled())
            sum += m.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_IntMapRemove(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        xintmap m;
        tuzIntMapInit(&m, sizeof(int64_t));
        fillTuz(&m);
        state.ResumeTiming();
        for (int64_t k : shuffled())
            tuzIntMapRemove(&m, k);
        benchmark::DoNotOptimize(m.Tree.Base.Count);
        state.PauseTiming();
        tuzIntMapUnit(&m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdMapRemove(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto *m = new std::map<int64_t, int64_t>;
        fillStd(*m);
        state.ResumeTiming();
        for (int64_t k : shuffled())
            m->erase(k);
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(BM_IntMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntMapRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapRemove)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
