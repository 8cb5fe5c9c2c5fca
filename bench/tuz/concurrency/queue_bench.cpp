// Lock-free queue throughput next to Boost.Lockfree: 4 producers and 4
// consumers through one MPMC queue (boost::lockfree::queue), and one
// producer and one consumer through an SPSC queue (boost::lockfree::
// spsc_queue), both bounded at 1024 slots. A consumer stops at a stop item
// pushed after every producer has finished, so each run moves exactly the
// same items through each queue.
#include <tuz/queue.h>

#include "tuz_bench_main.h"

#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr size_t kItems = size_t{ 1 } << 20;
constexpr size_t kCapacity = 1024;
ptr const kStop = reinterpret_cast<ptr>(~uintptr_t{ 0 });

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct TuzMpmc {
    xmpmcqueue *q = tuzMPMCQueueCreate(kCapacity);
    ~TuzMpmc() { tuzMPMCQueueDestroy(q); }
    bool push(ptr item) { return tuzMPMCQueueTryPush(q, item) == XQUEUE_OK; }
    bool pop(ptr &item) { return tuzMPMCQueueTryPop(q, &item) == XQUEUE_OK; }
};

struct BoostMpmc {
    boost::lockfree::queue<ptr, boost::lockfree::capacity<kCapacity>> q;
    bool push(ptr item) { return q.bounded_push(item); }
    bool pop(ptr &item) { return q.pop(item); }
};

struct TuzSpsc {
    xspscqueue *q = tuzSPSCQueueCreate(kCapacity);
    ~TuzSpsc() { tuzSPSCQueueDestroy(q); }
    bool push(ptr item) { return tuzSPSCQueueTryPush(q, item) == XQUEUE_OK; }
    bool pop(ptr &item) { return tuzSPSCQueueTryPop(q, &item) == XQUEUE_OK; }
};

struct BoostSpsc {
    boost::lockfree::spsc_queue<ptr, boost::lockfree::capacity<kCapacity>> q;
    bool push(ptr item) { return q.push(item); }
    bool pop(ptr &item) { return q.pop(item); }
};

template <class Q>
void pushAll(Q &q, ptr item)
{
    while (!q.push(item))
        pause();
}

/* Moves kItems from `producers` threads to `consumers` threads. */
template <class Q>
void Throughput(benchmark::State &state, int producers, int consumers)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto *q = new Q;
        std::atomic<int> ready{ 0 };
        std::atomic<bool> go{ false };
        std::atomic<size_t> received{ 0 };
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&] {
                ready++;
                while (!go.load(std::memory_order_acquire))
                    pause();
                size_t n = 0;
                for (;;) {
                    ptr item;
                    if (!q->pop(item)) {
                        pause();
                        continue;
                    }
                    if (item == kStop)
                        break;
                    ++n;
                }
                received += n;
            });
        }
        std::vector<std::thread> senders;
        for (int p = 0; p < producers; ++p) {
            senders.emplace_back([&, p] {
                ready++;
                while (!go.load(std::memory_order_acquire))
                    pause();
                size_t share = kItems / producers;
                for (size_t i = 1; i <= share; ++i)
                    pushAll(*q, reinterpret_cast<ptr>(i * producers + p));
            });
        }
        while (ready.load() != producers + consumers)
            pause();
        state.ResumeTiming();
        go.store(true, std::memory_order_release);
        for (auto &t : senders)
            t.join();
        for (int c = 0; c < consumers; ++c)
            pushAll(*q, kStop);
        for (auto &t : threads)
            t.join();
        state.PauseTiming();
        if (received.load() != kItems)
            state.SkipWithError("items lost");
        delete q;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}

void Mpmc4x4Tuz(benchmark::State &state) { Throughput<TuzMpmc>(state, 4, 4); }
void Mpmc4x4Boost(benchmark::State &state) { Throughput<BoostMpmc>(state, 4, 4); }
void Spsc1x1Tuz(benchmark::State &state) { Throughput<TuzSpsc>(state, 1, 1); }
void Spsc1x1Boost(benchmark::State &state) { Throughput<BoostSpsc>(state, 1, 1); }

BENCHMARK(Mpmc4x4Tuz)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Mpmc4x4Boost)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spsc1x1Tuz)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Spsc1x1Boost)->UseRealTime()->Unit(benchmark::kMillisecond);

/* One thread, no contention: the cost of a push and a pop. */
void MpmcPushPopTuz(benchmark::State &state)
{
    TuzMpmc q;
    ptr item = reinterpret_cast<ptr>(1);
    for (auto _ : state) {
        q.push(item);
        q.pop(item);
    }
}
BENCHMARK(MpmcPushPopTuz);

void MpmcPushPopBoost(benchmark::State &state)
{
    BoostMpmc q;
    ptr item = reinterpret_cast<ptr>(1);
    for (auto _ : state) {
        q.push(item);
        q.pop(item);
    }
}
BENCHMARK(MpmcPushPopBoost);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
