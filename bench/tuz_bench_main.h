// Shared main of the heap and arena benchmarks: --tuz-debug=on or =off sets
// the heap's debug tracking before the first allocation (the default is off
// in release builds), everything else goes to Google Benchmark (with the
// given reporter, if any).
#ifndef NUVO_BENCH_TUZ_BENCH_MAIN_H
#define NUVO_BENCH_TUZ_BENCH_MAIN_H

#include <benchmark/benchmark.h>
#include <tuz/memory_debug.h>

#include <cstring>
#include <vector>

inline int tuzBenchMain(int argc, char **argv, benchmark::BenchmarkReporter *reporter = nullptr)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--tuz-debug=on") == 0)
            tuzMemDebugEnable(true);
        else if (strcmp(argv[i], "--tuz-debug=off") == 0)
            tuzMemDebugEnable(false);
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return 0;
}

#endif
