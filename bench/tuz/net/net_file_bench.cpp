// Network files and tasks against their plain peers: 64 KiB read futures at
// random offsets of a warm 256 MiB file (1, 4 and 16 in flight, and asked
// for on the file's own worker) next to a pread loop on one thread and on
// the worker; and the round trip of tuzTaskNet (submit to settled future)
// next to tuzNetEnginePost resolving a promise. Heap tracking is off, as a
// host runs.
#include <tuz/buffer.h>
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/net_file.h>
#include <tuz/net_file_future.h>
#include <tuz/task_net.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kBlock = 64 << 10;
constexpr int kMaxDepth = 16;

// Unlinked as soon as it is written and reached through the descriptor kept
// open: a run that aborts or is killed leaves no 256 MiB file behind.
const std::string &warmFile()
{
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("nuvo_netfile_bench_" + std::to_string(getpid()))).string();
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        if (fd < 0 || unlink(p.c_str()) != 0)
            abort();
        std::vector<char> block(1 << 20, 'n');
        for (size_t done = 0; done < kFileSize; done += block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
                abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

int64_t randomOffset(std::mt19937_64 &rng) { return (int64_t)(rng() % (kFileSize / kBlock)) * (int64_t)kBlock; }

xnetengine *startEngine(uint32_t workers)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = workers;
    c.Backend = XNET_PORT_IOCP;
    xnetengine *e = tuzNetEngineCreate(&c);
    if (!e || !tuzNetEngineStart(e))
        abort();
    return e;
}

void stopEngine(xnetengine *e)
{
    tuzNetEngineStop(e);
    tuzNetEngineDestroy(e);
}

xnetfile *openWarm(xnetengine *e)
{
    xfileoptions o = {XFILE_READ, 0, XFILE_SHARE_ALL};
    xnetfile *f = tuzNetFileCreate(e, 0, warmFile().c_str(), &o);
    if (!f)
        abort();
    return f;
}

void closeFile(xnetfile *f)
{
    xfuture *c = tuzNetFileCloseFuture(f);
    tuzFutureWait(c);
    tuzFutureRelease(c);
    tuzNetFileDestroy(f);
}

void BM_PreadLoop(benchmark::State &state)
{
    int fd = open(warmFile().c_str(), O_RDONLY);
    std::vector<char> buf(kBlock);
    std::mt19937_64 rng(1);
    for (size_t off = 0; off < kFileSize; off += kBlock) // warm the cache
        if (pread(fd, buf.data(), kBlock, (off_t)off) != (ssize_t)kBlock)
            abort();
    for (auto _ : state)
        if (pread(fd, buf.data(), kBlock, (off_t)randomOffset(rng)) != (ssize_t)kBlock)
            abort();
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}

void BM_ReadFutures(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    xnetfile *f = openWarm(e);
    std::mt19937_64 rng(1);
    const size_t depth = (size_t)state.range(0);
    xfuture *ring[kMaxDepth] = {};
    size_t n = 0;
    for (auto _ : state) {
        xfuture *&slot = ring[n++ % depth];
        if (slot) {
            tuzFutureWait(slot);
            if (tuzFutureState(slot) != XFUTURE_RESOLVED || static_cast<xbuffer *>(tuzFutureValue(slot))->Size != kBlock)
                abort();
            tuzFutureRelease(slot);
        }
        slot = tuzNetFileReadFuture(f, randomOffset(rng), kBlock, nullptr);
    }
    for (xfuture *&slot : ring)
        if (slot) {
            tuzFutureWait(slot);
            tuzFutureRelease(slot);
        }
    closeFile(f);
    stopEngine(e);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}

/* Runs `perRead` as many times as the row's argument in each task posted
 * to the engine's one worker and waits for the batch, as a server's
 * handlers read on their own worker. On this kind of machine the post and
 * the wake back cost tens of microseconds, a tenth of a 64-read batch of
 * 64 KiB blocks, so the rows take 1,024 reads per task and the hop drops
 * below the noise. */
template <typename Read>
void onWorkerBatches(benchmark::State &state, xnetengine *e, Read perRead)
{
    struct Batch {
        Read *PerRead;
        int Count;
        std::atomic<int> Done{0};
    } batch{&perRead, (int)state.range(0)};
    for (auto _ : state) {
        batch.Done.store(0);
        if (!tuzNetEnginePost(e, 0,
                              [](xnetworker *, ptr d) {
                                  auto *b = static_cast<Batch *>(d);
                                  for (int i = 0; i < b->Count; ++i)
                                      (*b->PerRead)();
                                  b->Done.store(1, std::memory_order_release);
                                  b->Done.notify_one();
                              },
                              &batch))
            abort();
        batch.Done.wait(0);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * batch.Count * (int64_t)kBlock);
}

/* Read futures asked for on the file's own worker. Compare bytes per second
 * with the pread loop on the same worker under the same batches, and with
 * the pread loop on the benchmark's thread. */
void BM_ReadFuturesOnWorker(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    xnetfile *f = openWarm(e);
    std::mt19937_64 rng(1);
    bool pending = false;
    onWorkerBatches(state, e, [&] {
        xfuture *r = tuzNetFileReadFuture(f, randomOffset(rng), kBlock, nullptr);
        // The worker cannot wait for itself: a read not answered at once fails the run.
        if (!r || tuzFutureState(r) != XFUTURE_RESOLVED || static_cast<xbuffer *>(tuzFutureValue(r))->Size != kBlock)
            pending = true;
        tuzFutureRelease(r);
    });
    if (pending)
        state.SkipWithError("a read on the worker was not answered at once");
    closeFile(f);
    stopEngine(e);
}

void BM_PreadOnWorker(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    int fd = open(warmFile().c_str(), O_RDONLY);
    std::vector<char> buf(kBlock);
    std::mt19937_64 rng(1);
    onWorkerBatches(state, e, [&] {
        if (pread(fd, buf.data(), kBlock, (off_t)randomOffset(rng)) != (ssize_t)kBlock)
            abort();
    });
    close(fd);
    stopEngine(e);
}

xtaskoutcome emptyBody(xnetworker *, xcancel *, ptr, xtaskvalue *) { return XTASK_SUCCESS; }

void BM_TaskNetRoundTrip(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    for (auto _ : state) {
        xfuture *f = tuzTaskNet(e, 0, emptyBody, nullptr, nullptr);
        tuzFutureWait(f);
        tuzFutureRelease(f);
    }
    stopEngine(e);
}

void BM_EnginePostPromiseRoundTrip(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    for (auto _ : state) {
        xfuture *f = nullptr;
        xpromise *p = tuzPromiseCreate(&f, nullptr);
        if (!tuzNetEnginePost(e, 0, [](xnetworker *, ptr d) {
                xpromise *promise = static_cast<xpromise *>(d);
                tuzPromiseResolve(promise, nullptr);
                tuzPromiseRelease(promise);
            }, p))
            abort();
        tuzFutureWait(f);
        tuzFutureRelease(f);
    }
    stopEngine(e);
}

BENCHMARK(BM_PreadLoop)->UseRealTime();
BENCHMARK(BM_ReadFutures)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_ReadFuturesOnWorker)->Arg(1024)->UseRealTime();
BENCHMARK(BM_PreadOnWorker)->Arg(1024)->UseRealTime();
BENCHMARK(BM_TaskNetRoundTrip)->UseRealTime();
BENCHMARK(BM_EnginePostPromiseRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false); // before the first allocation, as a host does
    return tuzBenchMain(argc, argv);
}
