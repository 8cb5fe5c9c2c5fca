// A network engine with one worker for the endpoint benchmarks, a way to
// run a function on that worker and wait for it, and the signal a side's
// callbacks raise for the benchmark thread.
#ifndef NUVO_BENCH_DASKO_ENDPOINT_BENCH_ENGINE_H
#define NUVO_BENCH_DASKO_ENDPOINT_BENCH_ENGINE_H

#include <dasko/endpoint.h>
#include <tuz/net.h>
#include <tuz/random.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace dasko_bench {

// A fresh static identity in `key` and a configuration that trusts every
// peer, with acknowledgements and credit sized for a fast path.
inline daskoendpointconfig fastConfig(uint8_t (&key)[32], bool listen)
{
    tuzSecureRandom(key, sizeof key);
    key[0] |= 1;
    daskoendpointconfig c;
    tuzRudpEndpointConfigInit(&c);
    c.StaticPrivate = key;
    c.Listen = listen;
    c.Trust = [](const uint8_t *, void *) { return true; };
    c.Session.ControlPerSecond = 4096;
    c.Session.Local.StreamCredit = 1u << 20;
    c.Session.Local.ConnectionCredit = 16u << 20;
    c.Session.ReceiveCapacity = 1u << 20;
    c.Session.TransmitCapacity = 1u << 20;
    return c;
}

struct Engine {
    xnetengine *E = nullptr;
    Engine()
    {
        xnetengineconfig c;
        tuzNetEngineConfigInit(&c);
        c.Workers = 1;
        E = tuzNetEngineCreate(&c);
        tuzNetEngineStart(E);
    }
    ~Engine()
    {
        tuzNetEngineStop(E);
        tuzNetEngineDestroy(E);
    }
    void run(const std::function<void()> &fn)
    {
        struct Task {
            const std::function<void()> *Fn;
            std::mutex M;
            std::condition_variable Cv;
            bool Done = false;
        } t{&fn, {}, {}, false};
        tuzNetEnginePost(
            E, 0,
            [](xnetworker *, ptr d) {
                auto *t = static_cast<Task *>(d);
                (*t->Fn)();
                std::lock_guard<std::mutex> lock(t->M);
                t->Done = true;
                t->Cv.notify_all();
            },
            &t);
        std::unique_lock<std::mutex> lock(t.M);
        t.Cv.wait(lock, [&] { return t.Done; });
    }
};

// What a benchmark side waits on: a predicate over state its callbacks
// change under the lock.
struct Signal {
    std::mutex M;
    std::condition_variable Cv;
    void signal(const std::function<void()> &f)
    {
        std::lock_guard<std::mutex> lock(M);
        f();
        Cv.notify_all();
    }
    void wait(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> lock(M);
        Cv.wait(lock, pred);
    }
};

} // namespace dasko_bench

#endif
