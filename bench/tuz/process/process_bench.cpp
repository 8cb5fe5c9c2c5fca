// Captured runs against python3's subprocess.run(capture_output=True): the
// cost of starting /bin/true with both streams captured (python's loop is
// timed inside the interpreter, so its own start-up is not counted), and the
// throughput of capturing 256 MiB with KEEP_LAST (the newest 16 MiB kept)
// against python capturing the same stream whole.
#include <tuz/process.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t kBig = 256u << 20;

// Runs a python3 snippet that prints the seconds its timed part took.
double pythonSeconds(const std::string &code)
{
    std::string cmd = "/usr/bin/python3 -c \"" + code + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    double seconds = -1;
    if (p) {
        if (fscanf(p, "%lf", &seconds) != 1)
            seconds = -1;
        pclose(p);
    }
    return seconds;
}

void BM_RunTrue(benchmark::State &state)
{
    for (auto _ : state) {
        xprocessresult r;
        if (!tuzProcessCapture("/bin/true", nullptr, 0, &r) || !tuzProcessResultSuccess(&r)) {
            state.SkipWithError("run failed");
            break;
        }
        tuzProcessResultUnit(&r);
    }
    state.counters["runs/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PythonRunTrue(benchmark::State &state)
{
    const int runs = 1000;
    double total = 0;
    for (auto _ : state) {
        double s = pythonSeconds("import subprocess, time\n"
                                 "t = time.perf_counter()\n"
                                 "for _ in range(" + std::to_string(runs) + "): "
                                 "subprocess.run(['/bin/true'], capture_output=True)\n"
                                 "print(time.perf_counter() - t)");
        if (s <= 0) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(s / runs);
        total += s;
    }
    state.counters["runs/s"] = benchmark::Counter((double)state.iterations() * runs / total);
}
BENCHMARK(BM_PythonRunTrue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CaptureKeepLast256MiB(benchmark::State &state)
{
    const std::string size = std::to_string(kBig);
    const cstr args[] = {"-c", size.c_str(), "/dev/zero"};
    xprocessconfig config;
    tuzProcessConfigInit(&config);
    config.Program = "/usr/bin/head";
    config.Args = args;
    config.ArgCount = 3;
    xprocessrunoptions options;
    tuzProcessRunOptionsInit(&options);
    options.Overflow = XPROCESS_OVERFLOW_KEEP_LAST;
    for (auto _ : state) {
        xprocessresult r;
        if (!tuzProcessRun(&config, &options, &r) || r.StdoutSize != XPROCESS_CAPTURE_LIMIT_DEFAULT) {
            state.SkipWithError("run failed");
            break;
        }
        tuzProcessResultUnit(&r);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBig));
}
BENCHMARK(BM_CaptureKeepLast256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonCapture256MiB(benchmark::State &state)
{
    for (auto _ : state) {
        double s = pythonSeconds("import subprocess, time\n"
                                 "t = time.perf_counter()\n"
                                 "r = subprocess.run(['/usr/bin/head', '-c', '" + std::to_string(kBig) +
                                 "', '/dev/zero'], capture_output=True)\n"
                                 "assert len(r.stdout) == " + std::to_string(kBig) + "\n"
                                 "print(time.perf_counter() - t)");
        if (s <= 0) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBig));
}
BENCHMARK(BM_PythonCapture256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
