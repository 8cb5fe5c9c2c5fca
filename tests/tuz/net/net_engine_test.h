// Shared helpers of the engine tests: engines made from a tweaked default
// configuration, the dial tests' fixture (engine and resolver), running a
// closure on a worker and waiting for it, a timer log that records every
// procedure call, and the thread count of the process.
#ifndef TUZ_TESTS_NET_ENGINE_TEST_H
#define TUZ_TESTS_NET_ENGINE_TEST_H

#include <tuz/error.h>
#include <tuz/net.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tuz/net/net_test_util.h"

inline xnetengine *makeEngine(uint32_t workers, xnetportbackend backend = XNET_PORT_IOCP,
                              const std::function<void(xnetengineconfig &)> &tweak = {})
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = workers;
    c.Backend = backend;
    if (tweak)
        tweak(c);
    xnetengine *e = tuzNetEngineCreate(&c);
    EXPECT_NE(e, nullptr);
    return e;
}

inline xnetengine *startEngine(uint32_t workers, xnetportbackend backend = XNET_PORT_IOCP,
                               const std::function<void(xnetengineconfig &)> &tweak = {})
{
    xnetengine *e = makeEngine(workers, backend, tweak);
    EXPECT_TRUE(e && tuzNetEngineStart(e)) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return e;
}

// A running one-worker engine and a default resolver for dials.
class DialEngineTest : public NetTest {
protected:
    xnetengine *engine = nullptr;
    xnetresolver *resolver = nullptr;
    void SetUp() override
    {
        NetTest::SetUp();
        engine = startEngine(1);
        resolver = tuzNetResolverCreate(nullptr);
        ASSERT_NE(resolver, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetResolverDestroy(resolver));
        // Aborted attempts finish retiring on the worker after Done.
        xnetenginestats s;
        while (tuzNetEngineStats(engine, &s) && s.LiveObjects != 0)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << tuzErrorMessage(tuzGetError());
        NetTest::TearDown();
    }
};

// Runs f(worker) on the worker of affinity and waits until it returned.
inline void runOn(xnetengine *e, uint32_t affinity, const std::function<void(xnetworker *)> &f)
{
    struct Call {
        const std::function<void(xnetworker *)> &f;
        std::latch done{1};
    } call{f};
    ASSERT_TRUE(tuzNetEnginePost(
        e, affinity,
        [](xnetworker *w, ptr d) {
            auto *c = static_cast<Call *>(d);
            c->f(w);
            c->done.count_down();
        },
        &call))
        << tuzErrorMessage(tuzGetError());
    call.done.wait();
}

// Records timer procedure calls: (id, result, worker index) in call order.
struct TimerLog {
    struct Entry {
        uint64_t Id;
        xnetresult Result;
        uint32_t Worker;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Entry> entries;

    static void proc(xnetworker *w, uint64_t id, xnetresult r, ptr data)
    {
        auto *log = static_cast<TimerLog *>(data);
        std::lock_guard<std::mutex> lock(log->m);
        log->entries.push_back({id, r, tuzNetWorkerIndex(w)});
        log->cv.notify_all();
    }
    std::vector<Entry> waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entries.size() >= n; });
        return entries;
    }
    std::vector<Entry> snapshot()
    {
        std::lock_guard<std::mutex> lock(m);
        return entries;
    }
};

inline size_t processThreads()
{
    size_t n = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        n++;
    }
    return n;
}

inline bool taskAlive(uint64_t tid)
{
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// Waits (up to 10 s) until pred holds: a joined thread leaves the task list
// right after it returned.
template <class Pred>
bool eventually(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        tuzThreadYield();
    }
    return true;
}

#endif
