// Channel throughput next to its references: 4 producers and 4 consumers
// through a 1024-slot buffered channel, a std::mutex/std::condition_variable
// bounded queue of the same size (the cost reference) and Boost.Fiber's
// buffered_channel; a rendezvous ping-pong between two threads against a
// pair of one-slot mutex queues; and a select over 8 cases with its heap
// calls counted (the counter must stay 0).
#include <tuz/channel.h>
#include <tuz/memory_stats.h>

#include "tuz_bench_main.h"

#include <boost/fiber/buffered_channel.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kItems = size_t{1} << 18;
constexpr size_t kCapacity = 1024;
constexpr int kSide = 4;
constexpr size_t kRounds = size_t{1} << 14;

ptr item(size_t i) { return reinterpret_cast<ptr>(i + 1); }

/* The cost reference: a bounded ring under one mutex with two conditions. */
class MutexQueue {
public:
    explicit MutexQueue(size_t capacity) : ring_(capacity) {}
    void push(ptr v)
    {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return count_ < ring_.size(); });
        ring_[(head_ + count_) % ring_.size()] = v;
        ++count_;
        lock.unlock();
        notEmpty_.notify_one();
    }
    bool pop(ptr &v)
    {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return count_ > 0 || closed_; });
        if (count_ == 0)
            return false;
        v = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
        lock.unlock();
        notFull_.notify_one();
        return true;
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::vector<ptr> ring_;
    size_t head_ = 0, count_ = 0;
    bool closed_ = false;
};

struct TuzQueue {
    alignas(8) xchannel ch;
    explicit TuzQueue(size_t capacity) { tuzChannelInit(&ch, capacity); }
    ~TuzQueue() { tuzChannelUnit(&ch); }
    void push(ptr v) { tuzChannelSend(&ch, v); }
    bool pop(ptr &v) { return tuzChannelRecv(&ch, &v) == XWAIT_OK; }
    void close() { tuzChannelClose(&ch); }
};

struct FiberQueue {
    boost::fibers::buffered_channel<ptr> ch;
    explicit FiberQueue(size_t capacity) : ch(capacity) {}
    void push(ptr v) { ch.push(v); }
    bool pop(ptr &v) { return ch.pop(v) == boost::fibers::channel_op_status::success; }
    void close() { ch.close(); }
};

template <class Q>
void manyToMany(benchmark::State &state)
{
    for (auto _ : state) {
        Q q(kCapacity);
        std::vector<std::thread> producers, consumers;
        for (int c = 0; c < kSide; ++c)
            consumers.emplace_back([&] {
                ptr v;
                while (q.pop(v))
                    benchmark::DoNotOptimize(v);
            });
        for (int p = 0; p < kSide; ++p)
            producers.emplace_back([&, p] {
                for (size_t i = p; i < kItems; i += kSide)
                    q.push(item(i));
            });
        for (auto &t : producers)
            t.join();
        q.close();
        for (auto &t : consumers)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Buffered4x4_TuzChannel(benchmark::State &state) { manyToMany<TuzQueue>(state); }
void BM_Buffered4x4_MutexCondQueue(benchmark::State &state) { manyToMany<MutexQueue>(state); }
void BM_Buffered4x4_BoostFiberBufferedChannel(benchmark::State &state) { manyToMany<FiberQueue>(state); }

/* One thread sends, the other echoes back: a round trip per item. */
template <class Q>
void pingPong(benchmark::State &state, size_t capacity)
{
    for (auto _ : state) {
        Q ping(capacity), pong(capacity);
        std::thread echo([&] {
            ptr v;
            while (ping.pop(v))
                pong.push(v);
        });
        ptr v;
        for (size_t i = 0; i < kRounds; ++i) {
            ping.push(item(i));
            pong.pop(v);
        }
        ping.close();
        echo.join();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

void BM_PingPong_TuzRendezvous(benchmark::State &state) { pingPong<TuzQueue>(state, 0); }
void BM_PingPong_MutexCondQueue(benchmark::State &state) { pingPong<MutexQueue>(state, 1); }

void BM_Select8(benchmark::State &state)
{
    alignas(8) xchannel chans[8];
    ptr outs[8];
    xchannelcase cases[8];
    for (int i = 0; i < 8; ++i) {
        tuzChannelInit(&chans[i], 4);
        cases[i] = tuzChannelCaseRecv(&chans[i], &outs[i]);
    }
    bool was = tuzMemStatsEnabled();
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    size_t n = 0;
    for (auto _ : state) {
        tuzChannelTrySend(&chans[n % 8], item(n));
        ++n;
        benchmark::DoNotOptimize(tuzChannelSelect(cases, 8));
    }
    // The waiting path too: nothing ready, a zero deadline.
    for (int i = 0; i < 64; ++i)
        benchmark::DoNotOptimize(tuzChannelSelectFor(cases, 8, 0));
    xmemstats stats;
    tuzMemStatsGet(&stats);
    tuzMemStatsEnable(was);
    state.counters["heap_calls"] = (double)(stats.MallocCalls + stats.CallocCalls + stats.ReallocCalls);
    for (auto &c : chans)
        tuzChannelUnit(&c);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Buffered4x4_TuzChannel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Buffered4x4_MutexCondQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Buffered4x4_BoostFiberBufferedChannel)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_TuzRendezvous)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong_MutexCondQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select8);

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
