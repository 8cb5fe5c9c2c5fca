// Mutex lock/unlock against std::mutex, uncontended and with 8 threads, and
// a thread-to-thread ping-pong over two auto-reset events (with a
// std::condition_variable round trip for scale).
#include <tuz/sync.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

xmutex gTuzMutex;
std::mutex gStdMutex;
int64_t gCounter;

void TuzMutexLockUnlock(benchmark::State &state)
{
    if (state.thread_index() == 0)
        tuzMutexInit(&gTuzMutex);
    for (auto _ : state) {
        tuzMutexLock(&gTuzMutex);
        benchmark::DoNotOptimize(++gCounter);
        tuzMutexUnlock(&gTuzMutex);
    }
}
BENCHMARK(TuzMutexLockUnlock);
BENCHMARK(TuzMutexLockUnlock)->Threads(8)->UseRealTime();

void StdMutexLockUnlock(benchmark::State &state)
{
    for (auto _ : state) {
        gStdMutex.lock();
        benchmark::DoNotOptimize(++gCounter);
        gStdMutex.unlock();
    }
}
BENCHMARK(StdMutexLockUnlock);
BENCHMARK(StdMutexLockUnlock)->Threads(8)->UseRealTime();

void TuzEventPingPong(benchmark::State &state)
{
    xevent ping, pong;
    tuzEventInit(&ping, false, false);
    tuzEventInit(&pong, false, false);
    std::thread peer([&] {
        for (;;) {
            tuzEventWait(&ping);
            if (gCounter < 0)
                break;
            tuzEventSet(&pong);
        }
    });
    gCounter = 0;
    for (auto _ : state) {
        tuzEventSet(&ping);
        tuzEventWait(&pong);
    }
    gCounter = -1;
    tuzEventSet(&ping);
    peer.join();
    tuzEventUnit(&ping);
    tuzEventUnit(&pong);
}
BENCHMARK(TuzEventPingPong)->UseRealTime();

// The same round trip over std::mutex and std::condition_variable, for scale.
void StdCondPingPong(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0 main, 1 peer, -1 stop
    std::thread peer([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0; });
            if (turn < 0)
                break;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(m);
        turn = -1;
    }
    cv.notify_all();
    peer.join();
}
BENCHMARK(StdCondPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
