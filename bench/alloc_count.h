// Reports the allocator calls one run of a benchmark's operation makes, as
// the counter "allocs" (the statistics are on only for that run).
#ifndef NUVO_BENCH_ALLOC_COUNT_H
#define NUVO_BENCH_ALLOC_COUNT_H

#include <benchmark/benchmark.h>
#include <tuz/memory_stats.h>

template <typename Run>
void countAllocations(benchmark::State &state, Run run)
{
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    run();
    xmemstats s{};
    tuzMemStatsGet(&s);
    state.counters["allocs"] = (double)(s.MallocCalls + s.CallocCalls + s.ReallocCalls);
    tuzMemStatsEnable(false);
}

#endif
