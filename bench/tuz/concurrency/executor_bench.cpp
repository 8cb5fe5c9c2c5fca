// The executor against libuv's thread pool: 10^6 tiny items on 4 threads,
// submitted one by one from the main thread (and in batches of 64) until
// every item has run, next to 10^6 uv_queue_work requests on a pool of 4
// (UV_THREADPOOL_SIZE) drained by uv_run. Then a chain of 1000 Then
// continuations created on a pending source and settled, next to the same
// chain handed from stage to stage through a mutex and condition variable.
// Run with --tuz-debug=off for the figures without heap tracking.
#include <tuz/executor.h>
#include <tuz/future.h>

#include <uv.h>

#include "tuz_bench_main.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kItems = 1000000;
constexpr uint32_t kThreads = 4;

std::atomic<int64_t> gDone{0};

void tinyItem(ptr) { gDone.fetch_add(1, std::memory_order_relaxed); }

xexecutor *benchExecutor()
{
    // Room for the whole run, as libuv's queue is unbounded.
    static xexecutor *e = [] {
        xexecutorconfig config = {kThreads, size_t{1} << 18, 0};
        return tuzExecutorCreate(&config);
    }();
    return e;
}

void waitAll(int64_t target)
{
    while (gDone.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

void ExecutorTinyItems(benchmark::State &state)
{
    xexecutor *e = benchExecutor();
    for (auto _ : state) {
        gDone = 0;
        for (int64_t i = 0; i < kItems; ++i)
            while (!tuzExecutorSubmit(e, tinyItem, nullptr, nullptr, nullptr))
                std::this_thread::yield();
        waitAll(kItems);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(ExecutorTinyItems)->UseRealTime()->Unit(benchmark::kMillisecond);

void ExecutorTinyItemsBatch64(benchmark::State &state)
{
    xexecutor *e = benchExecutor();
    std::vector<xexecutoritem> batch(64, xexecutoritem{tinyItem, nullptr, nullptr, nullptr});
    for (auto _ : state) {
        gDone = 0;
        for (int64_t i = 0; i < kItems; i += 64)
            while (!tuzExecutorSubmitBatch(e, batch.data(), batch.size()))
                std::this_thread::yield();
        waitAll(kItems);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(ExecutorTinyItemsBatch64)->UseRealTime()->Unit(benchmark::kMillisecond);

void uvTiny(uv_work_t *) { gDone.fetch_add(1, std::memory_order_relaxed); }

void LibuvQueueWorkTinyItems(benchmark::State &state)
{
    setenv("UV_THREADPOOL_SIZE", "4", 1); // read once, at the pool's first use
    uv_loop_t loop;
    uv_loop_init(&loop);
    auto requests = std::make_unique<uv_work_t[]>(kItems);
    for (auto _ : state) {
        gDone = 0;
        for (int64_t i = 0; i < kItems; ++i)
            uv_queue_work(&loop, &requests[i], uvTiny, nullptr);
        uv_run(&loop, UV_RUN_DEFAULT); // returns once every request is done
    }
    uv_loop_close(&loop);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(LibuvQueueWorkTinyItems)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- continuation chains ---- */

constexpr int kLinks = 1000;

void passOn(const xfutureresult *r, xpromise *out, ptr) { tuzPromiseResolve(out, r->Value); }

void ThenChain1000(benchmark::State &state)
{
    std::vector<xfuture *> chain(kLinks);
    int value = 1;
    for (auto _ : state) {
        xfuture *source = nullptr;
        xpromise *p = tuzPromiseCreate(&source, nullptr);
        xfuture *at = source;
        for (int i = 0; i < kLinks; ++i)
            at = chain[i] = tuzFutureThen(at, passOn, nullptr);
        tuzPromiseResolve(p, &value);
        benchmark::DoNotOptimize(tuzFutureValue(chain.back()));
        for (xfuture *f : chain)
            tuzFutureRelease(f);
        tuzPromiseRelease(p);
        tuzFutureRelease(source);
    }
    state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(ThenChain1000)->Unit(benchmark::kMicrosecond);

struct Stage {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    void *value = nullptr;
};

void MutexCondChain1000(benchmark::State &state)
{
    int value = 1;
    for (auto _ : state) {
        auto stages = std::make_unique<Stage[]>(kLinks + 1);
        {
            std::lock_guard<std::mutex> lock(stages[0].m);
            stages[0].value = &value;
            stages[0].ready = true;
        }
        stages[0].cv.notify_one();
        for (int i = 0; i < kLinks; ++i) {
            void *v;
            {
                std::unique_lock<std::mutex> lock(stages[i].m);
                stages[i].cv.wait(lock, [&] { return stages[i].ready; });
                v = stages[i].value;
            }
            {
                std::lock_guard<std::mutex> lock(stages[i + 1].m);
                stages[i + 1].value = v;
                stages[i + 1].ready = true;
            }
            stages[i + 1].cv.notify_one();
        }
        benchmark::DoNotOptimize(stages[kLinks].value);
    }
    state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(MutexCondChain1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
