// Cost of an ownership mutation scope around a retain/release pair against a
// plain atomic increment/decrement, per-thread counts (scope cost alone) and
// one shared count (cache-line contention included), on 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <tuz/core.h>
#include <tuz/error.h>

#include <atomic>

namespace {

struct alignas(128) Padded {
    volatile int32_t Count = 1;
};

Padded gShared;
Padded gPerThread[64];

volatile int32_t *countFor(const benchmark::State &state)
{
    return state.range(0) ? &gShared.Count : &gPerThread[state.thread_index() % 64].Count;
}

void PlainAtomicIncDec(benchmark::State &state)
{
    volatile int32_t *count = countFor(state);
    for (auto _ : state) {
        __atomic_fetch_add(count, 1, __ATOMIC_ACQ_REL);
        __atomic_fetch_sub(count, 1, __ATOMIC_ACQ_REL);
    }
}

void ScopeAroundRetainRelease(benchmark::State &state)
{
    volatile int32_t *count = countFor(state);
    for (auto _ : state) {
        tuzownershipscope scope = {};
        tuzOwnershipMutationBegin(&scope);
        tuzRefRetain(count);
        tuzRefRelease(count);
        tuzOwnershipScopeEnd(&scope);
    }
}

void ScopeOnly(benchmark::State &state)
{
    for (auto _ : state) {
        tuzownershipscope scope = {};
        tuzOwnershipMutationBegin(&scope);
        benchmark::DoNotOptimize(scope);
        tuzOwnershipScopeEnd(&scope);
    }
}

void FreezeTryBeginEnd(benchmark::State &state)
{
    for (auto _ : state) {
        tuzownershipscope scope = {};
        if (tuzOwnershipFreezeTryBegin(&scope))
            tuzOwnershipScopeEnd(&scope);
    }
}

void OwnershipRefRetainRelease(benchmark::State &state)
{
    volatile int32_t *count = countFor(state);
    for (auto _ : state) {
        tuzOwnershipRefRetain(count);
        tuzOwnershipRefRelease(count);
    }
}

void ErrorRefFree(benchmark::State &state)
{
    static xerror *shared = tuzErrorCreate(XERR_IO, "tuz.bench", 1, "bench");
    for (auto _ : state)
        tuzErrorFree(tuzErrorRef(shared));
}

}  // namespace

BENCHMARK(PlainAtomicIncDec)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(ScopeAroundRetainRelease)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(ScopeOnly)->Threads(1)->Threads(8);
BENCHMARK(FreezeTryBeginEnd);
BENCHMARK(OwnershipRefRetainRelease)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);
BENCHMARK(ErrorRefFree)->Threads(1)->Threads(8);

BENCHMARK_MAIN();
