// Small allocation/free pairs (16 to 1024 bytes) through the runtime heap
// against glibc malloc, on 1 and 8 threads, on CPUs shared with busy
// threads, and blocks freed on another thread than the one that allocated
// them. Pass --tuz-debug=on or =off to set debug tracking before the first
// allocation (the default is off in release builds).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peer_ratio.h"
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

// glibc with the heap's fills: a block of the heap's class capacity + 4
// bytes filled with 0xCD after malloc and with 0xDD before free, so set
// against TuzPair it shows what the heap spends beyond its fills. Claimed
// adds the one locked compare-exchange a free needs so that exactly one of
// two racing frees wins: the floor for any heap that keeps both.
template <bool Claimed>
void MallocPairFilled(benchmark::State &state)
{
    constexpr uint32_t kLive = 0x4C495645u, kFreed = 0x46524545u;
    constexpr size_t kHead = Claimed ? 16 : 0;
    size_t i = 0;
    for (auto _ : state) {
        const size_t fill = ((gSizes.v[i++ % kSizeCount] - 1) | 15) + 1 + 4;
        auto *block = static_cast<unsigned char *>(malloc(fill + kHead));
        unsigned char *p = block + kHead;
        if constexpr (Claimed)
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(block)).store(kLive, std::memory_order_relaxed);
        memset(p, 0xCD, fill);
        benchmark::DoNotOptimize(p);
        if constexpr (Claimed) {
            uint32_t live = kLive;
            if (!std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(block)).compare_exchange_strong(live, kFreed))
                abort();
        }
        memset(p, 0xDD, fill);
        free(block);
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

// Each thread hands every block it allocates to its neighbour through a
// single-producer ring and frees what its other neighbour handed to it, so
// nearly every free happens on a thread that did not allocate the block. The
// ring indices are published once per batch, so what is measured is the heap
// and not the cache lines of the ring.
constexpr uint32_t kRingSize = 1024;
constexpr uint32_t kHandBatch = 32;
constexpr int kMaxThreads = 64;

struct alignas(64) Ring {
    alignas(64) std::atomic<uint32_t> head{0};
    alignas(64) std::atomic<uint32_t> tail{0};
    void *slots[kRingSize];
};
Ring gRings[kMaxThreads];

template <void (*Free)(void *)>
void drainRings(const benchmark::State &)
{
    for (Ring &r : gRings) {
        for (uint32_t h = r.head.load(); h != r.tail.load(); ++h)
            Free(r.slots[h % kRingSize]);
        r.head.store(r.tail.load());
    }
}

template <void *(*Alloc)(size_t), void (*Free)(void *)>
void CrossFree(benchmark::State &state)
{
    const int n = state.threads();
    const int me = state.thread_index();
    Ring &out = gRings[me];
    Ring &in = gRings[(me + n - 1) % n];
    uint32_t tail = out.tail.load(std::memory_order_relaxed);
    uint32_t room = 0;
    size_t i = static_cast<size_t>(me) * 7;
    for (auto _ : state) {
        void *p = Alloc(gSizes.v[i++ % kSizeCount]);
        benchmark::DoNotOptimize(p);
        if (room == 0)
            room = kRingSize - (tail - out.head.load(std::memory_order_acquire));
        if (room == 0) {
            Free(p);
        } else {
            out.slots[tail++ % kRingSize] = p;
            --room;
        }
        if (tail % kHandBatch == 0)
            out.tail.store(tail, std::memory_order_release);
        if (i % kHandBatch == 0) {
            uint32_t h = in.head.load(std::memory_order_relaxed);
            const uint32_t end = in.tail.load(std::memory_order_acquire);
            for (; h != end; ++h)
                Free(in.slots[h % kRingSize]);
            in.head.store(h, std::memory_order_release);
        }
    }
    out.tail.store(tail, std::memory_order_release);
    state.SetItemsProcessed(state.iterations());
}

void *tuzAlloc(size_t n) { return tuzMallocAt(n, "bench", 1); }
void tuzRelease(void *p) { tuzFreeAt(p, "bench", 1); }
void *libcAlloc(size_t n) { return malloc(n); }
void libcRelease(void *p) { free(p); }

// A loaded machine made on purpose: the row keeps to the first kLoadedCpus
// CPUs it may use and runs as many busy threads there, so its workers share
// those CPUs with more runnable threads than there are CPUs and the
// scheduler preempts them anywhere, a lock holder included. Threads inherit
// the affinity of the thread that creates them, and Setup runs on the main
// thread before the workers start.
constexpr int kLoadedCpus = 4;

struct Load {
    cpu_set_t saved;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
};
Load gLoad;

void loadStart(const benchmark::State &)
{
    sched_getaffinity(0, sizeof gLoad.saved, &gLoad.saved);
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < kLoadedCpus; ++cpu) {
        if (CPU_ISSET(cpu, &gLoad.saved)) {
            CPU_SET(cpu, &few);
            ++n;
        }
    }
    sched_setaffinity(0, sizeof few, &few);
    gLoad.stop.store(false);
    for (int i = 0; i < kLoadedCpus; ++i)
        gLoad.busy.emplace_back([] {
            while (!gLoad.stop.load(std::memory_order_relaxed))
                __builtin_ia32_pause();
        });
}

void loadStop(const benchmark::State &)
{
    gLoad.stop.store(true);
    for (std::thread &t : gLoad.busy)
        t.join();
    gLoad.busy.clear();
    sched_setaffinity(0, sizeof gLoad.saved, &gLoad.saved);
}

template <void *(*Alloc)(size_t), void (*Free)(void *)>
void LoadedPair(benchmark::State &state)
{
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        void *p = Alloc(gSizes.v[i++ % kSizeCount]);
        benchmark::DoNotOptimize(p);
        Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// The peer ratios, then how many times the throughput of one thread the
// loaded rows reach with 8.
class HeapReporter : public PeerRatioReporter {
public:
    HeapReporter() : PeerRatioReporter("heap pair, ours / glibc malloc in the same run", "glibc") {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        PeerRatioReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.counters.count("items_per_second"))
                rates_[r.benchmark_name()] = r.counters.at("items_per_second");
    }

    void Finalize() override
    {
        PeerRatioReporter::Finalize();
        printf("\n8 threads / 1 thread on %d loaded CPUs:\n", kLoadedCpus);
        for (const char *who : {"ours", "glibc"}) {
            const std::string row = std::string(who) + "/LoadedPair/real_time/threads:";
            auto one = rates_.find(row + "1"), eight = rates_.find(row + "8");
            if (one != rates_.end() && eight != rates_.end())
                printf("  %-40s %6.2f\n", who, eight->second / one->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

BENCHMARK_TEMPLATE(LoadedPair, tuzAlloc, tuzRelease)
    ->Name("ours/LoadedPair")
    ->Setup(loadStart)
    ->Teardown(loadStop)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(LoadedPair, libcAlloc, libcRelease)
    ->Name("glibc/LoadedPair")
    ->Setup(loadStart)
    ->Teardown(loadStop)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(TuzPair)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocPair)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(MallocPairFilled, false)->Name("MallocPairFilled")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(MallocPairFilled, true)->Name("MallocPairFilledClaimed")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(TuzPairSmall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(MallocPairSmall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, tuzAlloc, tuzRelease)->Name("TuzBatch64")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(Batch, libcAlloc, libcRelease)->Name("MallocBatch64")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(CrossFree, tuzAlloc, tuzRelease)
    ->Name("TuzCrossFree")
    ->Teardown(drainRings<tuzRelease>)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(CrossFree, libcAlloc, libcRelease)
    ->Name("MallocCrossFree")
    ->Teardown(drainRings<libcRelease>)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    HeapReporter reporter;
    return tuzBenchMain(argc, argv, &reporter);
}
