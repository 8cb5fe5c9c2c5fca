// The engine's cross-thread paths next to libuv: post-to-run latency of one
// embedded post into an idle worker against uv_async_send into an idle
// uv_run loop; 4 producers posting into 4 workers against 4 producers
// pushing onto the same lock-free list and waking 4 loops with
// uv_async_send; engine posts through the command queue; and 10^5 timers
// scheduled, half cancelled and the rest fired, on the worker itself and
// from another thread, with libuv's timers on their loop as a reference.
#include <tuz/error.h>
#include <tuz/net.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tuz_bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

xnetengine *startEngine(uint32_t workers, size_t commands = 4096, size_t timers = 65536)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = workers;
    c.CommandCapacity = commands;
    c.TimerLimit = timers;
    xnetengine *e = tuzNetEngineCreate(&c);
    if (!e || !tuzNetEngineStart(e))
        abort();
    return e;
}

/* ---- post-to-run latency ---- */

/* Between two pings both loops get time to return to their wait, so every
 * ping measures the wake of an idle loop. */
void settle()
{
    int64_t until = nowNs() + 20000;
    while (nowNs() < until) {
    }
}

struct Ping {
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> seen{0};
    std::atomic<uint32_t> done{0};
};

void pingRan(xnetworker *, ptr d)
{
    auto *p = static_cast<Ping *>(d);
    p->seen.store(nowNs() - p->sent.load(std::memory_order_relaxed), std::memory_order_relaxed);
    p->done.store(1, std::memory_order_release);
}

void BM_EnginePostToRun(benchmark::State &state)
{
    xnetengine *e = startEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    xnetpost post;
    tuzNetPostInit(&post);
    Ping ping;
    int64_t total = 0;
    for (auto _ : state) {
        ping.done.store(0, std::memory_order_relaxed);
        ping.sent.store(nowNs(), std::memory_order_relaxed);
        tuzNetPost(w, &post, pingRan, &ping);
        while (!ping.done.load(std::memory_order_acquire)) {
        }
        total += ping.seen.load(std::memory_order_relaxed);
        settle();
    }
    state.counters["post_to_run_ns"] = benchmark::Counter((double)total / (double)state.iterations());
    tuzNetEngineDestroy(e);
}

struct UvPing {
    uv_loop_t loop;
    uv_async_t async, stop;
    Ping ping;
};

void BM_UvAsyncToRun(benchmark::State &state)
{
    UvPing u;
    uv_loop_init(&u.loop);
    u.async.data = &u;
    uv_async_init(&u.loop, &u.async, [](uv_async_t *a) { pingRan(nullptr, &static_cast<UvPing *>(a->data)->ping); });
    uv_async_init(&u.loop, &u.stop, [](uv_async_t *a) { uv_stop(a->loop); });
    std::thread loop([&] { uv_run(&u.loop, UV_RUN_DEFAULT); });
    int64_t total = 0;
    for (auto _ : state) {
        u.ping.done.store(0, std::memory_order_relaxed);
        u.ping.sent.store(nowNs(), std::memory_order_relaxed);
        uv_async_send(&u.async);
        while (!u.ping.done.load(std::memory_order_acquire)) {
        }
        total += u.ping.seen.load(std::memory_order_relaxed);
        settle();
    }
    state.counters["post_to_run_ns"] = benchmark::Counter((double)total / (double)state.iterations());
    uv_async_send(&u.stop);
    loop.join();
    uv_close((uv_handle_t *)&u.async, nullptr);
    uv_close((uv_handle_t *)&u.stop, nullptr);
    uv_run(&u.loop, UV_RUN_DEFAULT);
    uv_loop_close(&u.loop);
}

/* ---- 4 producers into 4 workers ---- */

constexpr int kProducers = 4;
constexpr size_t kRecords = 1024;
constexpr uint64_t kPerProducer = 200000;

struct alignas(64) Sink {
    std::atomic<uint64_t> ran{0};
};

void sinkRan(xnetworker *, ptr d)
{
    auto *s = static_cast<Sink *>(d);
    s->ran.store(s->ran.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void BM_EnginePostFanIn(benchmark::State &state)
{
    xnetengine *e = startEngine(kProducers);
    std::vector<std::vector<xnetpost>> records(kProducers, std::vector<xnetpost>(kRecords));
    for (auto &r : records)
        for (xnetpost &p : r)
            tuzNetPostInit(&p);
    Sink sinks[kProducers];
    for (auto _ : state) {
        uint64_t base[kProducers];
        for (int p = 0; p < kProducers; p++)
            base[p] = sinks[p].ran.load();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; p++)
            producers.emplace_back([&, p] {
                xnetworker *w = tuzNetEngineWorker(e, (uint32_t)p);
                for (uint64_t i = 0; i < kPerProducer; i++) {
                    xnetpost *post = &records[p][i % kRecords];
                    while (tuzNetPostPending(post)) {
                    }
                    tuzNetPost(w, post, sinkRan, &sinks[p]);
                }
            });
        for (std::thread &t : producers)
            t.join();
        for (int p = 0; p < kProducers; p++)
            while (sinks[p].ran.load(std::memory_order_acquire) != base[p] + kPerProducer) {
            }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kProducers * kPerProducer));
    tuzNetEngineDestroy(e);
}

/* The libuv side: the same intrusive lock-free list, woken with uv_async_send. */
struct UvNode {
    UvNode *next;
    std::atomic<uint32_t> pending;
};

struct alignas(64) UvWorker {
    uv_loop_t loop;
    uv_async_t async, stop;
    std::atomic<UvNode *> inbound{nullptr};
    Sink sink;
    std::thread thread;
};

void uvDrain(uv_async_t *a)
{
    auto *w = static_cast<UvWorker *>(a->data);
    UvNode *taken = w->inbound.exchange(nullptr, std::memory_order_acquire), *order = nullptr;
    while (taken) {
        UvNode *next = taken->next;
        taken->next = order;
        order = taken;
        taken = next;
    }
    while (order) {
        UvNode *next = order->next;
        order->pending.store(0, std::memory_order_release);
        sinkRan(nullptr, &w->sink);
        order = next;
    }
}

void BM_UvAsyncFanIn(benchmark::State &state)
{
    std::vector<UvWorker> workers(kProducers);
    for (UvWorker &w : workers) {
        uv_loop_init(&w.loop);
        w.async.data = &w;
        uv_async_init(&w.loop, &w.async, uvDrain);
        uv_async_init(&w.loop, &w.stop, [](uv_async_t *a) { uv_stop(a->loop); });
        w.thread = std::thread([&w] { uv_run(&w.loop, UV_RUN_DEFAULT); });
    }
    std::unique_ptr<UvNode[]> records[kProducers];
    for (auto &r : records)
        r = std::make_unique<UvNode[]>(kRecords);
    for (auto _ : state) {
        uint64_t base[kProducers];
        for (int p = 0; p < kProducers; p++)
            base[p] = workers[p].sink.ran.load();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; p++)
            producers.emplace_back([&, p] {
                UvWorker &w = workers[p];
                for (uint64_t i = 0; i < kPerProducer; i++) {
                    UvNode *node = &records[p][i % kRecords];
                    while (node->pending.load(std::memory_order_acquire)) {
                    }
                    node->pending.store(1, std::memory_order_relaxed);
                    UvNode *head = w.inbound.load(std::memory_order_relaxed);
                    do
                        node->next = head;
                    while (!w.inbound.compare_exchange_weak(head, node, std::memory_order_release,
                                                            std::memory_order_relaxed));
                    uv_async_send(&w.async);
                }
            });
        for (std::thread &t : producers)
            t.join();
        for (int p = 0; p < kProducers; p++)
            while (workers[p].sink.ran.load(std::memory_order_acquire) != base[p] + kPerProducer) {
            }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kProducers * kPerProducer));
    for (UvWorker &w : workers) {
        uv_async_send(&w.stop);
        w.thread.join();
        uv_close((uv_handle_t *)&w.async, nullptr);
        uv_close((uv_handle_t *)&w.stop, nullptr);
        uv_run(&w.loop, UV_RUN_DEFAULT);
        uv_loop_close(&w.loop);
    }
}

/* Engine posts: a command node from the worker's cache per task. */
void BM_EngineCommandFanIn(benchmark::State &state)
{
    xnetengine *e = startEngine(kProducers, 1 << 16);
    Sink sinks[kProducers];
    constexpr uint64_t kTasks = 50000;
    for (auto _ : state) {
        uint64_t base[kProducers];
        for (int p = 0; p < kProducers; p++)
            base[p] = sinks[p].ran.load();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; p++)
            producers.emplace_back([&, p] {
                for (uint64_t i = 0; i < kTasks; i++)
                    while (!tuzNetEnginePost(e, (uint32_t)p, sinkRan, &sinks[p]))
                        tuzClearError(); /* a full queue: try again */
            });
        for (std::thread &t : producers)
            t.join();
        for (int p = 0; p < kProducers; p++)
            while (sinks[p].ran.load(std::memory_order_acquire) != base[p] + kTasks) {
            }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kProducers * kTasks));
    tuzNetEngineDestroy(e);
}

/* ---- 10^5 timers: scheduled, half cancelled, the rest fired ---- */

constexpr int kTimers = 100000;

struct TimerRun {
    xnetengine *e;
    std::vector<uint64_t> ids = std::vector<uint64_t>(kTimers);
    std::atomic<int> ended{0};
    std::atomic<uint32_t> done{0};
};

void timerEnded(xnetworker *, uint64_t, xnetresult, ptr d)
{
    auto *run = static_cast<TimerRun *>(d);
    if (run->ended.fetch_add(1, std::memory_order_relaxed) + 1 == kTimers)
        run->done.store(1, std::memory_order_release);
}

/* Deadlines spread over the next 2 ms, so the heap is ordered for real. */
void BM_EngineTimersOnWorker(benchmark::State &state)
{
    xnetengine *e = startEngine(1, 4096, 1 << 18); // room for all 10^5 timers at once
    TimerRun run{e};
    for (auto _ : state) {
        run.ended = 0;
        run.done = 0;
        tuzNetEnginePost(
            e, 0,
            [](xnetworker *, ptr d) {
                auto *r = static_cast<TimerRun *>(d);
                double now = tuzTimer();
                for (int i = 0; i < kTimers; i++)
                    r->ids[i] = __tuzNetEngineSchedule(r->e, 0, now + (double)(i % 2000) * 1e-6, timerEnded, r);
                for (int i = 0; i < kTimers; i += 2)
                    tuzNetEngineTimerCancelCurrent(r->e, r->ids[i]);
            },
            &run);
        while (!run.done.load(std::memory_order_acquire)) {
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kTimers);
    tuzNetEngineDestroy(e);
}

void BM_EngineTimersFromThread(benchmark::State &state)
{
    xnetengine *e = startEngine(1, 1 << 18, 1 << 18);
    TimerRun run{e};
    for (auto _ : state) {
        run.ended = 0;
        run.done = 0;
        double now = tuzTimer();
        for (int i = 0; i < kTimers; i++)
            run.ids[i] = __tuzNetEngineSchedule(e, 0, now + 0.002 + (double)(i % 2000) * 1e-6, timerEnded, &run);
        for (int i = 0; i < kTimers; i += 2)
            tuzNetEngineTimerCancel(e, run.ids[i]);
        while (!run.done.load(std::memory_order_acquire)) {
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kTimers);
    tuzNetEngineDestroy(e);
}

/* libuv: uv_timer_t handles on their loop's thread (millisecond deadlines). */
void BM_UvTimersOnLoop(benchmark::State &state)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<uv_timer_t> timers(kTimers);
    int fired = 0;
    for (auto _ : state) {
        fired = 0;
        for (int i = 0; i < kTimers; i++) {
            uv_timer_init(&loop, &timers[i]);
            timers[i].data = &fired;
            uv_timer_start(&timers[i], [](uv_timer_t *t) { ++*static_cast<int *>(t->data); }, (uint64_t)(i % 2), 0);
        }
        for (int i = 0; i < kTimers; i += 2)
            uv_timer_stop(&timers[i]);
        while (fired < kTimers / 2)
            uv_run(&loop, UV_RUN_ONCE);
        for (uv_timer_t &t : timers)
            uv_close((uv_handle_t *)&t, nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kTimers);
    uv_loop_close(&loop);
}

BENCHMARK(BM_EnginePostToRun)->UseRealTime();
BENCHMARK(BM_UvAsyncToRun)->UseRealTime();
BENCHMARK(BM_EnginePostFanIn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvAsyncFanIn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCommandFanIn)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTimersOnWorker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTimersFromThread)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvTimersOnLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
