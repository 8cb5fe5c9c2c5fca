// Whole-file throughput on a 256 MiB file with a warm page cache: reading it
// into memory against cat(1) (and the heap's own cost of such a block), and
// copying it against cp --reflink=never, each peer run as a child process in
// the same program. Small reads and atomic writes show the fixed cost per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <tuz/file.h>
#include <tuz/memory.h>

#include "tuz_bench_main.h"

namespace {

const std::string kDir = std::string(NUVO_BINARY_DIR) + "/file_whole_bench";
const std::string kBig = kDir + "/big.bin";
constexpr size_t kBigSize = size_t(256) << 20;

// The 256 MiB source, written once and read once so that the cache is warm.
void Prepare()
{
    static bool done = [] {
        std::system(("mkdir -p '" + kDir + "'").c_str());
        std::ifstream probe(kBig, std::ios::binary | std::ios::ate);
        if (!probe || size_t(probe.tellg()) != kBigSize) {
            std::vector<uint64_t> block(1 << 17);
            uint64_t x = 88172645463325252ull;
            std::ofstream out(kBig, std::ios::binary);
            for (size_t written = 0; written < kBigSize; written += block.size() * 8) {
                for (uint64_t &v : block) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    v = x;
                }
                out.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size() * 8));
            }
        }
        return std::system(("cat '" + kBig + "' > /dev/null").c_str()) == 0;
    }();
    if (!done)
        abort();
}

void Run(benchmark::State &state, const std::string &cmd)
{
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError(cmd.c_str());
}

void ReadAll256M(benchmark::State &state)
{
    Prepare();
    // Untimed first read: the block's first touch of fresh pages is a cost of
    // the machine, paid once per process, and cat's buffer is warm too.
    size_t warm = 0;
    tuzFree(tuzFileReadAll(kBig.c_str(), &warm));
    for (auto _ : state) {
        size_t n = 0;
        bytes b = tuzFileReadAll(kBig.c_str(), &n);
        if (!b || n != kBigSize)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(b);
        tuzFree(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
}

void CatPeer256M(benchmark::State &state)
{
    Prepare();
    for (auto _ : state)
        Run(state, "cat '" + kBig + "' > /dev/null");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
}

// What the heap charges for a 256 MiB block on its own (first touch of every
// page, the new-block and freed-block fills): the part of ReadAll256M that
// cat does not pay.
void HeapBlock256M(benchmark::State &state)
{
    for (auto _ : state) {
        ptr p = tuzMalloc(kBigSize + 1);
        benchmark::DoNotOptimize(p);
        tuzFree(p);
    }
}

void Copy256M(benchmark::State &state)
{
    Prepare();
    std::string target = kDir + "/copy.bin";
    for (auto _ : state)
        if (!tuzFileCopy(kBig.c_str(), target.c_str(), true))
            state.SkipWithError("copy failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
    std::remove(target.c_str());
}

void CpPeer256M(benchmark::State &state)
{
    Prepare();
    std::string target = kDir + "/cp.bin";
    for (auto _ : state)
        Run(state, "cp --reflink=never '" + kBig + "' '" + target + "'");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBigSize));
    std::remove(target.c_str());
}

void ReadAllSmall(benchmark::State &state)
{
    std::string path = kDir + "/small.txt";
    std::system(("mkdir -p '" + kDir + "'").c_str());
    std::ofstream(path) << std::string(4096, 's');
    for (auto _ : state) {
        size_t n;
        tuzFree(tuzFileReadAll(path.c_str(), &n));
    }
}

void WriteAtomicSmall(benchmark::State &state)
{
    std::string path = kDir + "/atomic.txt";
    std::string data(4096, 'a');
    std::system(("mkdir -p '" + kDir + "'").c_str());
    for (auto _ : state)
        if (!tuzFileWriteAtomic(path.c_str(), {reinterpret_cast<cbytes>(data.data()), data.size()}))
            state.SkipWithError("atomic write failed");
}

}  // namespace

BENCHMARK(ReadAll256M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(CatPeer256M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(HeapBlock256M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Copy256M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(CpPeer256M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(ReadAllSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteAtomicSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
