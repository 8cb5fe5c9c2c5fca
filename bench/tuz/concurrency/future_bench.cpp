// Futures and cancellation: the create/resolve/observe cycle of one pair, a
// chain of 10^5 continuations each settling the next, a cancellation request
// fanned out to 1000 watches, and a thread-to-thread round trip of two
// resolves with a blocked waiter each, next to the same round trip over
// std::mutex and std::condition_variable.
#include <tuz/cancel.h>
#include <tuz/future.h>

#include "tuz_bench_main.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void FutureCreateResolveObserve(benchmark::State &state)
{
    int value = 1;
    for (auto _ : state) {
        xfuture *f = nullptr;
        xpromise *p = tuzPromiseCreate(&f, nullptr);
        tuzPromiseResolve(p, &value);
        benchmark::DoNotOptimize(tuzFutureValue(f));
        tuzPromiseRelease(p);
        tuzFutureRelease(f);
    }
}
BENCHMARK(FutureCreateResolveObserve);

struct ChainLink {
    xpromise *next;
};

void resolveNext(ptr data)
{
    auto *l = static_cast<ChainLink *>(data);
    if (l->next)
        tuzPromiseResolve(l->next, nullptr);
}

void FutureContinuationChain(benchmark::State &state)
{
    const size_t n = 100000;
    std::vector<xfuture *> futures(n);
    std::vector<xpromise *> promises(n);
    std::vector<xfuturewatch> watches(n);
    std::vector<ChainLink> links(n);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            promises[i] = tuzPromiseCreate(&futures[i], nullptr);
        for (size_t i = 0; i < n; ++i) {
            links[i].next = i + 1 < n ? promises[i + 1] : nullptr;
            tuzFutureWatchInit(&watches[i], resolveNext, nullptr, &links[i]);
            tuzFutureWatchAdd(futures[i], &watches[i]);
        }
        state.ResumeTiming();
        tuzPromiseResolve(promises[0], nullptr);
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i) {
            tuzPromiseRelease(promises[i]);
            tuzFutureRelease(futures[i]);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(FutureContinuationChain)->Unit(benchmark::kMillisecond);

void noop(ptr) {}

void CancelFanOut1000(benchmark::State &state)
{
    const size_t n = 1000;
    std::vector<xcancelwatch *> watches(n);
    for (auto _ : state) {
        state.PauseTiming();
        xcancel *token = tuzCancelCreate();
        for (size_t i = 0; i < n; ++i)
            watches[i] = tuzCancelWatch(token, noop, nullptr);
        state.ResumeTiming();
        tuzCancelRequest(token);
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            tuzCancelUnwatch(watches[i]);
        tuzCancelDestroy(token);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(CancelFanOut1000)->Unit(benchmark::kMicrosecond);

// Register and unwatch 1000 watches on one token (the set-up half above).
void CancelWatchUnwatch1000(benchmark::State &state)
{
    const size_t n = 1000;
    std::vector<xcancelwatch *> watches(n);
    xcancel *token = tuzCancelCreate();
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            watches[i] = tuzCancelWatch(token, noop, nullptr);
        for (size_t i = n; i-- > 0;)
            tuzCancelUnwatch(watches[i]);
    }
    tuzCancelDestroy(token);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
}
BENCHMARK(CancelWatchUnwatch1000)->Unit(benchmark::kMicrosecond);

// Round trip of two hand-offs, each a resolve with the peer blocked in
// tuzFutureWait. Each round makes its pairs fresh, as real operations do: the
// ping's value carries the peer's next ping future and this round's pong
// promise, so the creation of two pairs is inside the figure.
struct Round {
    xfuture *nextPing;
    xpromise *pong;
};

void FutureResolvePingPong(benchmark::State &state)
{
    xfuture *ping = nullptr;
    xpromise *pingP = tuzPromiseCreate(&ping, nullptr);
    Round rounds[2];
    std::thread peer([ping] {
        xfuture *f = ping;
        for (;;) {
            tuzFutureWait(f);
            auto *r = static_cast<Round *>(tuzFutureValue(f));
            tuzFutureRelease(f);
            if (!r)
                break;
            tuzPromiseResolve(r->pong, nullptr);
            tuzPromiseRelease(r->pong);
            f = r->nextPing;
        }
    });
    size_t i = 0;
    for (auto _ : state) {
        Round &r = rounds[i++ & 1];
        xfuture *pong = nullptr;
        r.pong = tuzPromiseCreate(&pong, nullptr);
        xpromise *nextP = tuzPromiseCreate(&r.nextPing, nullptr);
        tuzPromiseResolve(pingP, &r);
        tuzPromiseRelease(pingP);
        pingP = nextP;
        tuzFutureWait(pong);
        tuzFutureRelease(pong);
    }
    tuzPromiseResolve(pingP, nullptr);
    tuzPromiseRelease(pingP);
    peer.join();
}
BENCHMARK(FutureResolvePingPong)->UseRealTime();

// The same two hand-offs over std::mutex and std::condition_variable,
// notifying after the unlock as the futures do.
void StdCondPingPong(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable toPeer, toMain;
    int turn = 0; // 0 main, 1 peer, -1 stop
    std::thread peer([&] {
        for (;;) {
            std::unique_lock lock(m);
            toPeer.wait(lock, [&] { return turn != 0; });
            if (turn < 0)
                break;
            turn = 0;
            lock.unlock();
            toMain.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        lock.unlock();
        toPeer.notify_one();
        lock.lock();
        toMain.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(m);
        turn = -1;
    }
    toPeer.notify_one();
    peer.join();
}
BENCHMARK(StdCondPingPong)->UseRealTime();

} // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
