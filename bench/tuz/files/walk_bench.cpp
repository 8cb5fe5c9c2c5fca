// A generated tree of 100,000 entries (316 directories of 315 files with
// sizes set by truncation, warm in the cache): the walk against
// find DIR -printf '%y %s\n', and tuzDirRemoveAll of a fresh copy against
// rm -rf. Peers run as child processes of the same program; copies are made
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <tuz/file.h>

#include "tuz_bench_main.h"

namespace {

const std::string kDir = std::string(NUVO_BINARY_DIR) + "/walk_bench";
const std::string kTree = kDir + "/tree";
const std::string kVictim = kDir + "/victim";

void Prepare()
{
    static bool done = [] {
        std::string script = "import os,sys\n"
                             "root=sys.argv[1]\n"
                             "if os.path.isdir(root) and len(os.listdir(root))==315: sys.exit(0)\n"
                             "os.makedirs(root,exist_ok=True)\n"
                             "for d in range(315):\n"
                             "  p=os.path.join(root,'d%03d'%d); os.makedirs(p,exist_ok=True)\n"
                             "  for f in range(316):\n"
                             "    with open(os.path.join(p,'f%03d'%f),'wb') as h: h.truncate((d*316+f)%4096)\n";
        std::string cmd = "python3 -c \"" + script + "\" '" + kTree + "'";
        if (std::system(cmd.c_str()) != 0)
            return false;
        return std::system(("find '" + kTree + "' > /dev/null").c_str()) == 0;
    }();
    if (!done)
        abort();
}

void Run(benchmark::State &state, const std::string &cmd)
{
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError(cmd.c_str());
}

void Walk100k(benchmark::State &state)
{
    Prepare();
    for (auto _ : state) {
        xwalkstats stats;
        if (!tuzFileWalk(kTree.c_str(), nullptr, nullptr, nullptr, &stats) || stats.Items != 99856)
            state.SkipWithError("walk failed");
    }
}

void FindPeer100k(benchmark::State &state)
{
    Prepare();
    for (auto _ : state)
        Run(state, "find '" + kTree + "' -printf '%y %s\\n' > /dev/null");
}

void Copy(benchmark::State &state)
{
    state.PauseTiming();
    if (std::system(("rm -rf '" + kVictim + "' && cp -a '" + kTree + "' '" + kVictim + "'").c_str()) != 0)
        state.SkipWithError("copy failed");
    state.ResumeTiming();
}

void RemoveAll100k(benchmark::State &state)
{
    Prepare();
    for (auto _ : state) {
        Copy(state);
        if (!tuzDirRemoveAll(kVictim.c_str()))
            state.SkipWithError("removal failed");
    }
}

void RmPeer100k(benchmark::State &state)
{
    Prepare();
    for (auto _ : state) {
        Copy(state);
        Run(state, "rm -rf '" + kVictim + "'");
    }
}

}  // namespace

BENCHMARK(Walk100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(FindPeer100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(RemoveAll100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(RmPeer100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
