// Containers against their standard peers: hash map insert, lookup and erase
// of 10^6 string keys (xmap vs std::unordered_map<std::string, int64_t>),
// and array push/pop (xarray vs std::vector), once with growth from empty and
// once on storage kept across rounds (the one-item path alone).
#include <benchmark/benchmark.h>
#include <tuz/array.h>
#include <tuz/map.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kKeys = 1000000;

const std::vector<std::string> &keys()
{
    static const std::vector<std::string> k = [] {
        std::vector<std::string> out;
        out.reserve(kKeys);
        for (size_t i = 0; i < kKeys; i++)
            out.push_back("user:" + std::to_string(i * 2654435761u % 1000000007u));
        return out;
    }();
    return k;
}

const std::vector<size_t> &lookupOrder()
{
    static const std::vector<size_t> order = [] {
        std::vector<size_t> o(kKeys);
        for (size_t i = 0; i < kKeys; i++)
            o[i] = i;
        std::shuffle(o.begin(), o.end(), std::mt19937_64(7));
        return o;
    }();
    return order;
}

xbytesview view(const std::string &s) { return xbytesview{(const uint8_t *)s.data(), s.size()}; }

void fillTuz(xmap *m)
{
    const auto &k = keys();
    for (size_t i = 0; i < kKeys; i++) {
        int64_t v = (int64_t)i;
        tuzMapSet(m, view(k[i]), &v);
    }
}

void BM_TuzMapInsert(benchmark::State &state)
{
    for (auto _ : state) {
        xmap m;
        tuzMapInit(&m, sizeof(int64_t));
        fillTuz(&m);
        benchmark::DoNotOptimize(m.Count);
        state.PauseTiming();
        tuzMapUnit(&m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdMapInsert(benchmark::State &state)
{
    const auto &k = keys();
    for (auto _ : state) {
        auto *m = new std::unordered_map<std::string, int64_t>;
        for (size_t i = 0; i < kKeys; i++)
            (*m)[k[i]] = (int64_t)i;
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TuzMapLookup(benchmark::State &state)
{
    xmap m;
    tuzMapInit(&m, sizeof(int64_t));
    fillTuz(&m);
    const auto &k = keys();
    const auto &order = lookupOrder();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : order)
            sum += *(const int64_t *)tuzMapConstGet(&m, view(k[i]));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
    tuzMapUnit(&m);
}

void BM_StdMapLookup(benchmark::State &state)
{
    std::unordered_map<std::string, int64_t> m;
    const auto &k = keys();
    for (size_t i = 0; i < kKeys; i++)
        m[k[i]] = (int64_t)i;
    const auto &order = lookupOrder();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i : order)
            sum += m.find(k[i])->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_TuzMapErase(benchmark::State &state)
{
    const auto &k = keys();
    const auto &order = lookupOrder();
    for (auto _ : state) {
        state.PauseTiming();
        xmap m;
        tuzMapInit(&m, sizeof(int64_t));
        fillTuz(&m);
        state.ResumeTiming();
        for (size_t i : order)
            tuzMapRemove(&m, view(k[i]));
        benchmark::DoNotOptimize(m.Count);
        state.PauseTiming();
        tuzMapUnit(&m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdMapErase(benchmark::State &state)
{
    const auto &k = keys();
    const auto &order = lookupOrder();
    for (auto _ : state) {
        state.PauseTiming();
        auto *m = new std::unordered_map<std::string, int64_t>;
        for (size_t i = 0; i < kKeys; i++)
            (*m)[k[i]] = (int64_t)i;
        state.ResumeTiming();
        for (size_t i : order)
            m->erase(k[i]);
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// n pushes then pops everything; returns the sum of the popped items.
int64_t tuzPushPop(xarray *a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        tuzArrayPush(a, &i);
    int64_t v = 0, sum = 0;
    while (tuzArrayPop(a, &v))
        sum += v;
    return sum;
}

int64_t stdPushPop(std::vector<int64_t> &a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        a.push_back(i);
    int64_t sum = 0;
    while (!a.empty()) {
        sum += a.back();
        a.pop_back();
    }
    return sum;
}

void BM_TuzArrayPushPop(benchmark::State &state)
{
    for (auto _ : state) {
        xarray a;
        tuzArrayInit(&a, sizeof(int64_t));
        benchmark::DoNotOptimize(tuzPushPop(&a, (int64_t)kKeys));
        tuzArrayUnit(&a);
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
}

void BM_StdVectorPushPop(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<int64_t> a;
        benchmark::DoNotOptimize(stdPushPop(a, (int64_t)kKeys));
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
}

// 1000 pushes then 1000 pops on an array whose storage stays between rounds.
void BM_TuzArrayPushPopWarm(benchmark::State &state)
{
    xarray a;
    tuzArrayInit(&a, sizeof(int64_t));
    tuzArrayReserve(&a, 1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(tuzPushPop(&a, 1000));
    tuzArrayUnit(&a);
    state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_StdVectorPushPopWarm(benchmark::State &state)
{
    std::vector<int64_t> a;
    a.reserve(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(stdPushPop(a, 1000));
    state.SetItemsProcessed(state.iterations() * 2000);
}

BENCHMARK(BM_TuzMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzMapErase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapErase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzArrayPushPop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdVectorPushPop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuzArrayPushPopWarm);
BENCHMARK(BM_StdVectorPushPopWarm);

}  // namespace

BENCHMARK_MAIN();
