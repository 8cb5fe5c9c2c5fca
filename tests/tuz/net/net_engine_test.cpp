// Network engine: configuration defaults and refusals, start, stop, restart
// and retirement on both port backends with the worker threads they own,
// pins, engine posts, embedded posts and their batching, timers on the
// per-worker heap, the shutdown drain and its stall report, allocation
// failures at start, the worker pool across stops, the exit context, the
// node cache, operation identities and completion dispatch.
// ctest-label: concurrency
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/net.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/engine_internal.h"
#include "net/net_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"

namespace {

class EngineTest : public NetTest {};

class EngineBackendTest : public EngineTest, public ::testing::WithParamInterface<xnetportbackend> {};

INSTANTIATE_TEST_SUITE_P(Backends, EngineBackendTest, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(info.param == XNET_PORT_IOCP ? "iocp" : "select"); });

void noTask(xnetworker *, ptr) {}

// Repeats a non-waiting retire call while it answers BUSY.
xnetretireresult untilDone(xnetretireresult (*call)(xnetengine *), xnetengine *e)
{
    xnetretireresult r;
    while ((r = call(e)) == XNET_RETIRE_BUSY)
        tuzThreadYield();
    return r;
}
void noTimer(xnetworker *, uint64_t, xnetresult, ptr) {}

/* ---- configuration ---- */

TEST_F(EngineTest, ConfigurationDefaultsAndRefusals)
{
    xnetengineconfig c;
    memset(&c, 0xAB, sizeof c);
    tuzNetEngineConfigInit(&c);
    EXPECT_EQ(c.Backend, XNET_PORT_AUTO);
    EXPECT_EQ(c.Workers, 0u);
    EXPECT_EQ(c.BufferPool, nullptr);
    EXPECT_EQ(c.CommandCapacity, 4096u);
    EXPECT_EQ(c.NodeCacheBytes, 65536u);
    EXPECT_EQ(c.TimerLimit, 65536u);
    EXPECT_EQ(c.EventBatch, 128u);
    EXPECT_EQ(c.PortPostLimit, 4096u);
    EXPECT_EQ(c.PortWatchLimit, 0u);
    EXPECT_EQ(c.PortOperationLimit, 0u);
    EXPECT_EQ(c.PortOperationCache, 64u);
    EXPECT_EQ(c.IdleWait, 1000);
    EXPECT_EQ(c.ThreadStack, 0u);
    tuzNetEngineConfigInit(nullptr);
    EXPECT_TRUE(tuzNetEngineConfigValidate(&c));
    EXPECT_FALSE(tuzNetEngineConfigValidate(nullptr));
    expectArgument();

    xnetbufpoolconfig badPool;
    tuzNetBufPoolConfigInit(&badPool);
    badPool.MaxCacheBytes = 0;
    struct Case {
        cstr name;
        std::function<void(xnetengineconfig &)> tweak;
    } cases[] = {
        {"EventBatch 4097", [](xnetengineconfig &x) { x.EventBatch = 4097; }},
        {"EventBatch 0", [](xnetengineconfig &x) { x.EventBatch = 0; }},
        {"CommandCapacity 1", [](xnetengineconfig &x) { x.CommandCapacity = 1; }},
        {"CommandCapacity 2^30+1", [](xnetengineconfig &x) { x.CommandCapacity = ((size_t)1 << 30) + 1; }},
        {"Workers 257", [](xnetengineconfig &x) { x.Workers = 257; }},
        {"TimerLimit 0", [](xnetengineconfig &x) { x.TimerLimit = 0; }},
        {"TimerLimit 2^32", [](xnetengineconfig &x) { x.TimerLimit = (size_t)1 << 32; }},
        {"IdleWait -2", [](xnetengineconfig &x) { x.IdleWait = -2; }},
        {"Backend 6", [](xnetengineconfig &x) { x.Backend = (xnetportbackend)6; }},
        {"Backend -1", [](xnetengineconfig &x) { x.Backend = (xnetportbackend)-1; }},
        {"PortPostLimit 0", [](xnetengineconfig &x) { x.PortPostLimit = 0; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        xnetengineconfig x;
        tuzNetEngineConfigInit(&x);
        k.tweak(x);
        EXPECT_FALSE(tuzNetEngineConfigValidate(&x));
        expectNet(XERR_ARGUMENT, XNET_ERROR_ENGINE_CREATE, "create-engine", "invalid network engine configuration");
        EXPECT_EQ(tuzNetEngineCreate(&x), nullptr);
        expectNet(XERR_ARGUMENT, XNET_ERROR_ENGINE_CREATE, "create-engine", "invalid network engine configuration");
    }
    // The pool's own check speaks first.
    xnetengineconfig x;
    tuzNetEngineConfigInit(&x);
    x.BufferPool = &badPool;
    EXPECT_EQ(tuzNetEngineCreate(&x), nullptr);
    expectNet(XERR_VALUE, XNET_ERROR_BUFFER_STATE, "create-buffer-pool", "buffer pool cache budget must be non-zero");
    // Limits at their edges are accepted.
    x = {};
    tuzNetEngineConfigInit(&x);
    x.Workers = 256;
    x.EventBatch = 4096;
    x.CommandCapacity = 2;
    x.TimerLimit = 0xFFFFFFFFu;
    x.IdleWait = -1;
    x.Backend = XNET_PORT_SELECT;
    EXPECT_TRUE(tuzNetEngineConfigValidate(&x));
}

TEST_F(EngineTest, CreateResolvesWorkersAndKeepsTheRequestedSettings)
{
    xnetengine *e = tuzNetEngineCreate(nullptr);
    ASSERT_NE(e, nullptr);
    unsigned cpus = tuzCpuCount();
    EXPECT_EQ(tuzNetEngineWorkerCount(e), std::min(std::max(cpus, 1u), 64u));
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    xnetengineconfig c;
    xnetbufpoolconfig pool;
    ASSERT_TRUE(tuzNetEngineGetConfig(e, &c, &pool));
    EXPECT_EQ(c.Workers, 0u); // as requested
    EXPECT_EQ(c.BufferPool, &pool);
    xnetbufpoolconfig defaults;
    tuzNetBufPoolConfigInit(&defaults);
    EXPECT_EQ(memcmp(&pool, &defaults, sizeof pool), 0);
    EXPECT_FALSE(tuzNetEngineGetConfig(e, &c, nullptr));
    expectArgument();
    EXPECT_TRUE(tuzNetEngineDestroy(e));

    xnetbufpoolconfig mine;
    tuzNetBufPoolConfigInit(&mine);
    mine.MaxCacheBytes = 12345;
    e = makeEngine(3, XNET_PORT_SELECT, [&](xnetengineconfig &x) {
        x.BufferPool = &mine;
        x.IdleWait = 7;
    });
    ASSERT_TRUE(tuzNetEngineGetConfig(e, &c, &pool));
    EXPECT_EQ(c.Workers, 3u);
    EXPECT_EQ(c.Backend, XNET_PORT_SELECT);
    EXPECT_EQ(c.IdleWait, 7);
    EXPECT_EQ(pool.MaxCacheBytes, 12345u);
    EXPECT_EQ(tuzNetEngineWorkerCount(e), 3u);
    EXPECT_EQ(tuzNetEngineWorker(e, 3), nullptr);
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_EQ(tuzNetEngineWorker(nullptr, 0), nullptr);
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    xnetworker *w = tuzNetEngineWorker(e, 2);
    EXPECT_EQ(tuzNetWorkerIndex(w), 2u);
    EXPECT_EQ(tuzNetWorkerEngine(w), e);
    EXPECT_FALSE(tuzNetWorkerIsCurrent(w));
    EXPECT_EQ(tuzNetEngineCurrent(e), nullptr);
    EXPECT_EQ(tuzNetWorkerIndex(nullptr), 0xFFFFFFFFu);
    expectArgument();
    EXPECT_EQ(tuzNetEngineState(nullptr), XNET_ENGINE_DESTROYING);
    EXPECT_EQ(tuzNetEngineWorkerCount(nullptr), 0u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
    EXPECT_TRUE(tuzNetEngineDestroy(nullptr));
    EXPECT_EQ(tuzNetEngineTryDestroy(nullptr), XNET_RETIRE_READY);
    EXPECT_EQ(tuzNetEngineTryStop(nullptr), XNET_RETIRE_READY);
}

/* ---- lifecycle ---- */

// The tids of the engine's worker threads, each asked on its own worker.
std::vector<uint64_t> workerTids(xnetengine *e)
{
    std::vector<uint64_t> tids;
    for (uint32_t i = 0; i < tuzNetEngineWorkerCount(e); i++)
        runOn(e, i, [&](xnetworker *) { tids.push_back(tuzThreadCurrentId()); });
    return tids;
}

bool allGone(const std::vector<uint64_t> &tids)
{
    return eventually([&] { return std::none_of(tids.begin(), tids.end(), taskAlive); });
}

TEST_P(EngineBackendTest, StartsStopsRestartsAndRetires)
{
    size_t base = processThreads();
    xnetengine *e = makeEngine(4, GetParam());
    EXPECT_LE(processThreads(), base) << "no thread before start";
    std::vector<uint64_t> previous;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(tuzNetEngineStart(e));
        EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_RUNNING);
        EXPECT_TRUE(tuzNetEngineStart(e)); // no change
        std::vector<uint64_t> tids = workerTids(e);
        EXPECT_EQ(std::set<uint64_t>(tids.begin(), tids.end()).size(), 4u);
        for (uint64_t tid : tids) {
            EXPECT_TRUE(taskAlive(tid));
            EXPECT_EQ(std::count(previous.begin(), previous.end(), tid), 0) << "a fresh thread per run";
        }
        xnetportbackendinfo info;
        ASSERT_TRUE(tuzNetEngineBackendInfo(e, 3, &info));
        EXPECT_EQ(info.Backend, GetParam());
        EXPECT_STREQ(info.Name, GetParam() == XNET_PORT_IOCP ? "iocp" : "select");
        EXPECT_FALSE(tuzNetEngineBackendInfo(e, 4, &info));
        expectError({XERR_RANGE, "tuz.core", 2, "index"});
        std::atomic<int> ran{0};
        for (uint32_t a = 0; a < 8; a++)
            runOn(e, a, [&](xnetworker *w) {
                EXPECT_EQ(tuzNetWorkerIndex(w), a % 4);
                EXPECT_EQ(tuzNetEngineCurrent(e), w);
                EXPECT_TRUE(tuzNetWorkerIsCurrent(w));
                EXPECT_NE(tuzNetWorkerBufPool(w), nullptr);
                ran++;
            });
        EXPECT_EQ(ran.load(), 8);
        ASSERT_TRUE(tuzNetEngineStop(e));
        EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
        EXPECT_TRUE(allGone(tids));
        xnetportbackendinfo info2;
        EXPECT_FALSE(tuzNetEngineBackendInfo(e, 0, &info2));
        expectState();
        EXPECT_TRUE(tuzNetEngineStop(e)); // stopping a stopped engine succeeds
        previous = tids;
    }
    ASSERT_TRUE(tuzNetEngineStart(e));
    std::vector<uint64_t> tids = workerTids(e);
    ASSERT_TRUE(tuzNetEngineDestroy(e)); // stops on the way
    EXPECT_TRUE(allGone(tids));
}

// Workers start one another in a tree: whatever their number, each runs on a
// thread of its own.
TEST_F(EngineTest, EveryWorkerRunsOnItsOwnThreadWhateverTheirNumber)
{
    for (uint32_t count : {1u, 2u, 3u, 7u, 8u, 13u, 32u}) {
        SCOPED_TRACE(count);
        xnetengine *e = makeEngine(count);
        ASSERT_TRUE(tuzNetEngineStart(e));
        std::vector<uint64_t> tids = workerTids(e);
        ASSERT_EQ(tids.size(), count);
        EXPECT_EQ(std::set<uint64_t>(tids.begin(), tids.end()).size(), count);
        EXPECT_TRUE(tuzNetEngineDestroy(e));
        EXPECT_TRUE(allGone(tids));
    }
}

TEST_F(EngineTest, TryStopAndTryDestroyKeepTheCallersError)
{
    xnetengine *e = startEngine(2);
    // The first call closes admission and asks the workers to end; BUSY
    // until their threads have exited, then READY.
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_EQ(untilDone(tuzNetEngineTryStop, e), XNET_RETIRE_READY);
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    expectNet(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    ASSERT_TRUE(tuzNetEngineStart(e));
    // A worker still in its task keeps the retirement BUSY, and the engine
    // DESTROYING: it never starts again.
    std::latch entered(1), release(1);
    std::thread blocker([&] {
        runOn(e, 0, [&](xnetworker *) {
            entered.count_down();
            release.wait();
        });
    });
    entered.wait();
    EXPECT_EQ(tuzNetEngineTryDestroy(e), XNET_RETIRE_BUSY);
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_DESTROYING);
    EXPECT_FALSE(tuzNetEngineStart(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_START, "start-engine", "network engine is changing state or claimed");
    release.count_down();
    blocker.join();
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_EQ(untilDone(tuzNetEngineTryDestroy, e), XNET_RETIRE_READY);
    expectNet(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
}

TEST_F(EngineTest, PinsHoldTheEngineRunning)
{
    xnetengine *e = makeEngine(2);
    EXPECT_FALSE(tuzNetEnginePin(e));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "hold-engine", "network engine is not accepting object owners");
    EXPECT_FALSE(tuzNetEnginePin(nullptr));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzNetEngineUnpin(e));
    expectState();
    EXPECT_FALSE(tuzNetEngineUnpin(nullptr));
    expectArgument();

    ASSERT_TRUE(tuzNetEngineStart(e));
    ASSERT_TRUE(tuzNetEnginePin(e));
    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.LiveObjects, 1u);
    EXPECT_FALSE(tuzNetEngineStop(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "stop-engine",
              "network engine is changing state, claimed or has live objects");
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_EQ(tuzNetEngineTryStop(e), XNET_RETIRE_BUSY);
    EXPECT_EQ(tuzNetEngineTryDestroy(e), XNET_RETIRE_BUSY);
    expectNet(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_RUNNING);
    EXPECT_FALSE(tuzNetEngineDestroy(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "destroy-engine", "network engine still has live network objects");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_RUNNING);
    runOn(e, 0, [](xnetworker *) {}); // still serving

    ASSERT_TRUE(tuzNetEngineUnpin(e));
    EXPECT_FALSE(tuzNetEngineUnpin(e));
    expectState();
    EXPECT_EQ(untilDone(tuzNetEngineTryStop, e), XNET_RETIRE_READY);
    ASSERT_TRUE(tuzNetEngineStart(e));
    EXPECT_TRUE(tuzNetEngineStop(e));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, APinOutlivesTheCreatorsDestroyOnlyOnceUnpinned)
{
    // Destroy refuses while pinned; the pin's reference keeps the record
    // readable until the unpin, after which destroy succeeds.
    xnetengine *e = startEngine(1);
    ASSERT_TRUE(tuzNetEnginePin(e));
    EXPECT_FALSE(tuzNetEngineDestroy(e));
    tuzClearError();
    ASSERT_TRUE(tuzNetEngineUnpin(e));
    ASSERT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, WorkersCannotStopOrDestroyTheirOwnEngine)
{
    xnetengine *e = startEngine(2);
    runOn(e, 1, [&](xnetworker *) {
        EXPECT_FALSE(tuzNetEngineStop(e));
        expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "stop-engine", "a network worker cannot stop its own engine");
        EXPECT_FALSE(tuzNetEngineDestroy(e));
        expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "destroy-engine",
                  "a network worker cannot destroy its own engine");
    });
    // The non-waiting forms answer BUSY on a worker; the stop they began is
    // finished by a later call from outside.
    std::atomic<int> stop{-2};
    runOn(e, 0, [&](xnetworker *) { stop = tuzNetEngineTryStop(e); });
    EXPECT_EQ(stop.load(), XNET_RETIRE_BUSY);
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPING);
    EXPECT_FALSE(tuzNetEngineStart(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_START, "start-engine", "network engine is changing state or claimed");
    EXPECT_FALSE(tuzNetEnginePost(e, 1, noTask, nullptr)); // admission closed
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "post-engine", "network engine is not running");
    EXPECT_TRUE(tuzNetEngineStop(e));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- engine posts ---- */

TEST_P(EngineBackendTest, EnginePostsRunOnceInOrderOnTheirWorker)
{
    xnetengine *e = startEngine(3, GetParam());
    struct Seen {
        std::mutex m;
        std::vector<std::pair<uint32_t, int>> order;
    } seen;
    struct Item {
        Seen *seen;
        int n;
    };
    std::vector<Item> items(300);
    for (int i = 0; i < 300; i++) {
        items[i] = {&seen, i};
        ASSERT_TRUE(tuzNetEnginePost(
            e, (uint32_t)i,
            [](xnetworker *w, ptr d) {
                auto *it = static_cast<Item *>(d);
                std::lock_guard<std::mutex> lock(it->seen->m);
                it->seen->order.push_back({tuzNetWorkerIndex(w), it->n});
            },
            &items[i]));
    }
    ASSERT_TRUE(tuzNetEngineStop(e)); // accepted tasks run before the workers end
    ASSERT_EQ(seen.order.size(), 300u);
    int last[3] = {-1, -1, -1};
    for (auto [worker, n] : seen.order) {
        EXPECT_EQ(worker, (uint32_t)n % 3);
        EXPECT_GT(n, last[worker]);
        last[worker] = n;
    }
    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.PostsAccepted, 300u);
    EXPECT_EQ(s.PostsExecuted, 300u);
    EXPECT_EQ(s.State, XNET_ENGINE_STOPPED);

    EXPECT_FALSE(tuzNetEnginePost(e, 0, noTask, nullptr));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "post-engine", "network engine is not running");
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.PostsRejected, 1u);
    EXPECT_FALSE(tuzNetEnginePost(nullptr, 0, noTask, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzNetEnginePost(e, 0, nullptr, nullptr));
    expectArgument();
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, AFullCommandQueueAnswersAgain)
{
    xnetengine *e = startEngine(1, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.CommandCapacity = 2; });
    std::latch entered(1), release(1);
    struct Block {
        std::latch *entered, *release;
    } block{&entered, &release};
    ASSERT_TRUE(tuzNetEnginePost(
        e, 0,
        [](xnetworker *, ptr d) {
            auto *b = static_cast<Block *>(d);
            b->entered->count_down();
            b->release->wait();
        },
        &block));
    entered.wait();
    EXPECT_TRUE(tuzNetEnginePost(e, 0, noTask, nullptr));
    EXPECT_TRUE(tuzNetEnginePost(e, 0, noTask, nullptr));
    EXPECT_FALSE(tuzNetEnginePost(e, 0, noTask, nullptr));
    expectNet(XERR_AGAIN, XNET_ERROR_ENGINE_POST, "post-engine", "network worker command queue is full");
    EXPECT_EQ(tuzNetEngineTimerCancel(e, 1), false);
    expectNet(XERR_AGAIN, XNET_ERROR_ENGINE_TIMER, "cancel-timer", "network worker command queue is full");
    xnetworkerstats s;
    ASSERT_TRUE(tuzNetWorkerStats(tuzNetEngineWorker(e, 0), &s));
    EXPECT_EQ(s.PendingCommands, 2u);
    EXPECT_EQ(s.PostsRejected, 1u);
    release.count_down();
    ASSERT_TRUE(tuzNetEngineStop(e));
    ASSERT_TRUE(tuzNetWorkerStats(tuzNetEngineWorker(e, 0), &s));
    EXPECT_EQ(s.PostsExecuted, 3u);
    EXPECT_EQ(s.PendingCommands, 0u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

struct Owned {
    std::atomic<int> ran{0}, dropped{0};
    std::atomic<int> order{0}; // 1: task before drop
};

const tuzownershipops kNoOps = {
    [](const void *, size_t *count) {
        *count = 1;
        return true;
    },
    [](const void *, tuzownershipvisitor, ptr) { return true; },
};

TEST_F(EngineTest, OwnedPostsDropTheirContextAfterTheTask)
{
    static const xnettaskownershipv1 policy = {
        sizeof(xnettaskownershipv1),
        [](xnetworker *, ptr d) { static_cast<Owned *>(d)->ran++; },
        [](ptr d) {
            auto *o = static_cast<Owned *>(d);
            o->order = o->ran.load() == 1 ? 1 : -1;
            o->dropped++;
        },
        &kNoOps,
    };
    Owned o;
    xnetengine *e = startEngine(2);
    ASSERT_TRUE(tuzNetEnginePostOwnedV1(e, 1, &o, &policy));
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(o.ran.load(), 1);
    EXPECT_EQ(o.dropped.load(), 1);
    EXPECT_EQ(o.order.load(), 1);
    // Refusals consume nothing.
    EXPECT_FALSE(tuzNetEnginePostOwnedV1(e, 1, &o, &policy));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "post-engine", "network engine is not running");
    xnettaskownershipv1 bad = policy;
    bad.size = 24;
    EXPECT_FALSE(tuzNetEnginePostOwnedV1(e, 1, &o, &bad));
    expectArgument();
    bad = policy;
    bad.Ops = nullptr;
    EXPECT_FALSE(tuzNetEnginePostOwnedV1(e, 1, &o, &bad));
    expectArgument();
    EXPECT_FALSE(tuzNetEnginePostOwnedV1(e, 1, nullptr, &policy));
    expectArgument();
    EXPECT_EQ(o.dropped.load(), 1);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- embedded posts ---- */

TEST_F(EngineTest, EmbeddedPostsRefuseMisuse)
{
    xnetpost post;
    memset(&post, 0, sizeof post);
    EXPECT_FALSE(tuzNetPostPending(&post));
    expectState();
    EXPECT_FALSE(tuzNetPostInit(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzNetPostPending(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzNetPostInit(reinterpret_cast<xnetpost *>(UINTPTR_MAX - 63)));
    expectArgument();
    ASSERT_TRUE(tuzNetPostInit(&post));
    EXPECT_FALSE(tuzNetPostPending(&post));
    EXPECT_EQ(tuzGetError(), nullptr);

    xnetengine *e = makeEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    EXPECT_FALSE(tuzNetPost(w, &post, noTask, nullptr));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "post-worker", "network worker is not running");
    ASSERT_TRUE(tuzNetEngineStart(e));
    xnetpost raw;
    memset(&raw, 0, sizeof raw);
    EXPECT_FALSE(tuzNetPost(w, &raw, noTask, nullptr));
    expectState();
    EXPECT_FALSE(tuzNetPost(w, &post, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzNetPost(nullptr, &post, noTask, nullptr));
    expectArgument();

    // A second post of a record before it ran is refused; so is wiping it.
    std::latch entered(1), release(1);
    struct Block {
        std::latch *entered, *release;
    } block{&entered, &release};
    xnetpost blocker;
    ASSERT_TRUE(tuzNetPostInit(&blocker));
    ASSERT_TRUE(tuzNetPost(
        w, &blocker,
        [](xnetworker *, ptr d) {
            auto *b = static_cast<Block *>(d);
            b->entered->count_down();
            b->release->wait();
        },
        &block));
    entered.wait();
    std::atomic<int> runs{0};
    ASSERT_TRUE(tuzNetPost(w, &post, [](xnetworker *, ptr d) { (*static_cast<std::atomic<int> *>(d))++; }, &runs));
    EXPECT_TRUE(tuzNetPostPending(&post));
    EXPECT_FALSE(tuzNetPost(w, &post, noTask, nullptr));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_POST, "post-worker", "embedded network Post is already pending");
    EXPECT_FALSE(tuzNetPostInit(&post));
    expectState();
    release.count_down();
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(tuzNetPostPending(&post));
    xnetworkerstats s;
    ASSERT_TRUE(tuzNetWorkerStats(w, &s));
    EXPECT_EQ(s.PostsAccepted, 2u);
    EXPECT_EQ(s.PostsExecuted, 2u);
    EXPECT_EQ(s.PostsRejected, 3u); // not running, no magic, pending
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

struct Repost {
    xnetengine *e;
    xnetpost post;
    int remaining;
    std::vector<char> order; // 'p' for the post, 't' for the timer it scheduled
    std::latch done{1};
};

TEST_F(EngineTest, APostMayRepostItselfAndRunsInALaterTurn)
{
    // Each run re-posts its record and schedules a timer due at once on its
    // own worker: the timer fires at the end of the running turn, the post
    // in the next one, so the two alternate. With IdleWait -1 a turn that
    // blocked in between would never return.
    xnetengine *e = startEngine(1, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.IdleWait = -1; });
    xnetworker *w = tuzNetEngineWorker(e, 0);
    Repost r{e, {}, 5, {}};
    ASSERT_TRUE(tuzNetPostInit(&r.post));
    static xnettaskproc step = [](xnetworker *worker, ptr d) {
        auto *rp = static_cast<Repost *>(d);
        rp->order.push_back('p');
        if (--rp->remaining == 0) {
            rp->done.count_down();
            return;
        }
        EXPECT_TRUE(tuzNetPost(worker, &rp->post, step, rp));
        EXPECT_TRUE(tuzNetPostPending(&rp->post));
        EXPECT_NE(tuzNetEngineAfter(rp->e, 0, 0, [](xnetworker *, uint64_t, xnetresult, ptr x) {
            static_cast<Repost *>(x)->order.push_back('t');
        }, rp), 0u);
    };
    ASSERT_TRUE(tuzNetPost(w, &r.post, step, &r));
    r.done.wait();
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(std::string(r.order.begin(), r.order.end()), "ptptptptp");
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, OneTurnRunsAtMost256PostsThenCommandsThenTimers)
{
    xnetengine *e = startEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    struct Shared {
        std::latch entered{1}, release{1}, all{302};
        std::vector<std::string> order;
        void note(cstr what)
        {
            order.push_back(what);
            all.count_down();
        }
    } sh;
    // Block the worker inside a timer: the posts and the command queued
    // meanwhile meet the next turn together.
    ASSERT_NE(tuzNetEngineAfter(
                  e, 0, 0,
                  [](xnetworker *, uint64_t, xnetresult, ptr d) {
                      auto *s = static_cast<Shared *>(d);
                      s->entered.count_down();
                      s->release.wait();
                  },
                  &sh),
              0u);
    sh.entered.wait();
    std::vector<xnetpost> posts(300);
    for (xnetpost &p : posts) {
        ASSERT_TRUE(tuzNetPostInit(&p));
        ASSERT_TRUE(tuzNetPost(w, &p, [](xnetworker *, ptr d) { static_cast<Shared *>(d)->note("p"); },
                               &sh));
    }
    ASSERT_TRUE(tuzNetEnginePost(e, 0, [](xnetworker *, ptr d) { static_cast<Shared *>(d)->note("c"); },
                                 &sh));
    ASSERT_NE(tuzNetEngineAfter(
                  e, 0, 0,
                  [](xnetworker *, uint64_t, xnetresult r, ptr d) {
                      EXPECT_EQ(r, XNET_RESULT_OK);
                      static_cast<Shared *>(d)->note("t");
                  },
                  &sh),
              0u);
    sh.release.count_down();
    sh.all.wait();
    ASSERT_TRUE(tuzNetEngineStop(e));
    ASSERT_EQ(sh.order.size(), 302u);
    auto at = [&](cstr what) { return std::find(sh.order.begin(), sh.order.end(), what) - sh.order.begin(); };
    EXPECT_EQ(at("c"), 256);
    EXPECT_EQ(at("t"), 257); // the command's timer arrived with the command batch
    EXPECT_EQ(std::count(sh.order.begin(), sh.order.end(), "p"), 300);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- timers ---- */

TEST_P(EngineBackendTest, TimersNameTheirWorkerAndEndOnce)
{
    xnetengine *e = startEngine(4, GetParam());
    TimerLog log;
    uint64_t id = tuzNetEngineSchedule(e, 6, 60000, TimerLog::proc, &log);
    ASSERT_NE(id, 0u);
    EXPECT_EQ((id - 1) % 4, 2u);
    ASSERT_TRUE(tuzNetEngineTimerCancel(e, id));
    auto got = log.waitFor(1);
    EXPECT_EQ(got[0].Id, id);
    EXPECT_EQ(got[0].Result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(got[0].Worker, 2u);

    uint64_t fired = tuzNetEngineAfter(e, 1, 0, TimerLog::proc, &log);
    ASSERT_NE(fired, 0u);
    got = log.waitFor(2);
    EXPECT_EQ(got[1].Id, fired);
    EXPECT_EQ(got[1].Result, XNET_RESULT_OK);
    // Cancelling an id that already ended is harmless.
    EXPECT_TRUE(tuzNetEngineTimerCancel(e, fired));
    EXPECT_TRUE(tuzNetEngineTimerCancel(e, id));
    runOn(e, 1, [](xnetworker *) {});
    runOn(e, 2, [](xnetworker *) {});
    EXPECT_EQ(log.snapshot().size(), 2u);

    // Never early: the deadline is a whole number of milliseconds rounded up.
    double start = tuzTimer();
    uint64_t later = tuzNetEngineSchedule(e, 0, 25, TimerLog::proc, &log);
    ASSERT_NE(later, 0u);
    got = log.waitFor(3);
    EXPECT_GE(tuzTimer() - start, 0.025);
    EXPECT_EQ(got[2].Result, XNET_RESULT_OK);

    // Stopping ends every pending timer with CLOSED exactly once.
    std::vector<uint64_t> pending;
    for (uint32_t a = 0; a < 8; a++)
        pending.push_back(tuzNetEngineSchedule(e, a, 3600 * 1000, TimerLog::proc, &log));
    ASSERT_TRUE(tuzNetEngineStop(e));
    got = log.snapshot();
    ASSERT_EQ(got.size(), 11u);
    std::set<uint64_t> closed;
    for (size_t i = 3; i < got.size(); i++) {
        EXPECT_EQ(got[i].Result, XNET_RESULT_CLOSED);
        closed.insert(got[i].Id);
    }
    EXPECT_EQ(closed, std::set<uint64_t>(pending.begin(), pending.end()));
    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.TimersAccepted, 11u);
    EXPECT_EQ(s.TimersFired, 2u);
    EXPECT_EQ(s.TimersCancelled, 1u);
    EXPECT_EQ(s.TimersClosed, 8u);
    EXPECT_EQ(s.ActiveTimers, 0u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, TimerArgumentsAndLimits)
{
    xnetengine *e = makeEngine(2, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.TimerLimit = 1; });
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, 10, noTimer, nullptr), 0u);
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_TIMER, "schedule-timer", "network engine is not running");
    EXPECT_FALSE(tuzNetEngineTimerCancel(e, 5));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_TIMER, "cancel-timer", "network engine is not running");
    ASSERT_TRUE(tuzNetEngineStart(e));
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, -1, noTimer, nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetEngineAfter(e, 0, -1, noTimer, nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, -2, noTimer, nullptr), 0u);
    expectWaitError();
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, INT64_MIN, noTimer, nullptr), 0u);
    expectWaitError();
    EXPECT_EQ(tuzNetEngineSchedule(nullptr, 0, 1, noTimer, nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, 1, nullptr, nullptr), 0u);
    expectArgument();
    EXPECT_EQ(__tuzNetEngineSchedule(e, 0, __tuzWaitInfinity(), noTimer, nullptr), 0u);
    expectArgument();
    EXPECT_EQ(__tuzNetEngineSchedule(e, 0, -1.0, noTimer, nullptr), 0u);
    expectWaitError();
    EXPECT_FALSE(tuzNetEngineTimerCancel(e, 0));
    expectArgument();
    EXPECT_FALSE(tuzNetEngineTimerCancel(nullptr, 1));
    expectArgument();

    // TimerLimit 1: a second live timer on the same worker is refused, one on
    // the other worker is not.
    TimerLog log;
    uint64_t first = tuzNetEngineSchedule(e, 0, 60000, TimerLog::proc, &log);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(tuzNetEngineSchedule(e, 2, 60000, TimerLog::proc, &log), 0u);
    expectNet(XERR_AGAIN, XNET_ERROR_ENGINE_TIMER, "schedule-timer", "network worker timer limit reached");
    uint64_t other = tuzNetEngineSchedule(e, 1, 60000, TimerLog::proc, &log);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(tuzNetEngineTimerCancel(e, first));
    log.waitFor(1);
    EXPECT_NE(tuzNetEngineSchedule(e, 0, 60000, TimerLog::proc, &log), 0u); // room again
    xnetworkerstats s;
    ASSERT_TRUE(tuzNetWorkerStats(tuzNetEngineWorker(e, 0), &s));
    EXPECT_EQ(s.TimersRejected, 2u); // not running, then the limit
    EXPECT_EQ(s.ActiveTimers, 1u);
    ASSERT_TRUE(tuzNetEngineDestroy(e));
    EXPECT_EQ(log.snapshot().size(), 3u);
}

TEST_F(EngineTest, CancelCurrentWorksOnlyOnTheOwningWorker)
{
    xnetengine *e = startEngine(2);
    TimerLog log;
    uint64_t id = tuzNetEngineSchedule(e, 1, 60000, TimerLog::proc, &log);
    ASSERT_NE(id, 0u);
    runOn(e, 1, [](xnetworker *) {}); // the command carrying it has landed
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_FALSE(tuzNetEngineTimerCancelCurrent(e, id)); // not a worker
    runOn(e, 0, [&](xnetworker *) { EXPECT_FALSE(tuzNetEngineTimerCancelCurrent(e, id)); });
    EXPECT_FALSE(tuzNetEngineTimerCancelCurrent(e, 0));
    EXPECT_FALSE(tuzNetEngineTimerCancelCurrent(nullptr, id));
    expectNet(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    runOn(e, 1, [&](xnetworker *) {
        EXPECT_TRUE(tuzNetEngineTimerCancelCurrent(e, id));
        EXPECT_EQ(log.snapshot().size(), 1u); // ran before returning
        EXPECT_FALSE(tuzNetEngineTimerCancelCurrent(e, id));
        // CancelAny falls back to a request when the id is elsewhere.
        EXPECT_TRUE(tuzNetEngineTimerCancelAny(e, id + 1));
    });
    EXPECT_EQ(log.snapshot()[0].Result, XNET_RESULT_CANCELLED);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, TheHeapFiresByDeadlineThenIdAndTheHashFindsEveryTimer)
{
    // Thousands of timers due at once on one worker with random deadlines and
    // many ties, a random third cancelled by id: the rest fire in one pass in
    // (deadline, id) order; this grows the heap and the hash several times.
    xnetengine *e = startEngine(1);
    TimerLog log;
    struct Planned {
        uint64_t Id;
        double Deadline;
    };
    std::vector<Planned> planned;
    std::set<uint64_t> cancelled;
    runOn(e, 0, [&](xnetworker *) {
        std::mt19937 rng(11);
        double now = tuzTimer();
        for (int i = 0; i < 3000; i++) {
            double d = now - 1.0 - (double)(rng() % 200) * 0.001;
            uint64_t id = __tuzNetEngineSchedule(e, 0, d, TimerLog::proc, &log);
            ASSERT_NE(id, 0u);
            planned.push_back({id, d});
        }
        for (const Planned &p : planned)
            if (rng() % 3 == 0) {
                ASSERT_TRUE(tuzNetEngineTimerCancelCurrent(e, p.Id));
                cancelled.insert(p.Id);
            }
        EXPECT_EQ(log.snapshot().size(), cancelled.size()); // nothing fired yet
    });
    auto got = log.waitFor(planned.size());
    std::vector<Planned> expect;
    for (const Planned &p : planned)
        if (!cancelled.count(p.Id))
            expect.push_back(p);
    std::sort(expect.begin(), expect.end(), [](const Planned &a, const Planned &b) {
        return a.Deadline < b.Deadline || (a.Deadline == b.Deadline && a.Id < b.Id);
    });
    std::vector<uint64_t> fired;
    for (const auto &entry : got)
        if (entry.Result == XNET_RESULT_OK)
            fired.push_back(entry.Id);
    ASSERT_EQ(fired.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++)
        ASSERT_EQ(fired[i], expect[i].Id) << i;
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, ATimerDueAtThePassReadingFiresInThatPass)
{
    xnetengine *e = startEngine(1);
    struct Shared {
        xnetengine *e;
        std::vector<std::string> order;
        xnetpost post;
        std::latch done{1};
    } sh{e, {}, {}};
    ASSERT_TRUE(tuzNetPostInit(&sh.post));
    ASSERT_NE(tuzNetEngineAfter(
                  e, 0, 0,
                  [](xnetworker *w, uint64_t, xnetresult, ptr d) {
                      auto *s = static_cast<Shared *>(d);
                      s->order.push_back("first");
                      // Due before this pass read the clock: same pass, before
                      // the post; far in the future: not in this pass.
                      EXPECT_TRUE(tuzNetPost(w, &s->post, [](xnetworker *, ptr x) {
                          auto *s2 = static_cast<Shared *>(x);
                          s2->order.push_back("post");
                          s2->done.count_down();
                      }, s));
                      EXPECT_NE(__tuzNetEngineSchedule(s->e, 0, 0.0, [](xnetworker *, uint64_t, xnetresult, ptr x) {
                          static_cast<Shared *>(x)->order.push_back("due");
                      }, s), 0u);
                  },
                  &sh),
              0u);
    sh.done.wait();
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(sh.order, (std::vector<std::string>{"first", "due", "post"}));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, OwnedTimersDropAfterTheirSingleResult)
{
    static const xnettimerownershipv1 policy = {
        sizeof(xnettimerownershipv1),
        [](xnetworker *, uint64_t, xnetresult, ptr d) { static_cast<Owned *>(d)->ran++; },
        [](ptr d) {
            auto *o = static_cast<Owned *>(d);
            o->order = o->ran.load() == 1 ? 1 : -1;
            o->dropped++;
        },
        &kNoOps,
    };
    xnetengine *e = startEngine(2);
    Owned fired, cancelled, closed;
    ASSERT_NE(tuzNetEngineScheduleOwnedV1(e, 0, 0, &fired, &policy), 0u);
    uint64_t c = tuzNetEngineScheduleOwnedV1(e, 1, 60000, &cancelled, &policy);
    ASSERT_TRUE(tuzNetEngineTimerCancel(e, c));
    ASSERT_NE(tuzNetEngineScheduleOwnedV1(e, 1, 60000, &closed, &policy), 0u);
    EXPECT_EQ(tuzNetEngineScheduleOwnedV1(e, 1, -1, &closed, &policy), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetEngineScheduleOwnedV1(e, 1, 1, nullptr, &policy), 0u);
    expectArgument();
    ASSERT_TRUE(tuzNetEngineStop(e));
    for (Owned *o : {&fired, &cancelled, &closed}) {
        EXPECT_EQ(o->ran.load(), 1);
        EXPECT_EQ(o->dropped.load(), 1);
        EXPECT_EQ(o->order.load(), 1);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- shutdown ---- */

TEST_F(EngineTest, ASelfRepostingPostStallsTheStopWhichStillEndsRestartable)
{
    xnetengine *e = startEngine(2);
    struct Forever {
        xnetpost post;
        std::atomic<uint64_t> runs{0};
        std::atomic<uint64_t> refused{0};
        std::latch started{1};
    } f;
    ASSERT_TRUE(tuzNetPostInit(&f.post));
    static xnettaskproc again = [](xnetworker *w, ptr d) {
        auto *fv = static_cast<Forever *>(d);
        if (fv->runs++ == 0)
            fv->started.count_down();
        if (!tuzNetPost(w, &fv->post, again, fv)) {
            const xerror *err = tuzGetError();
            EXPECT_STREQ(tuzErrorMessage(err), "network worker shutdown is sealed");
            tuzClearError();
            fv->refused++;
        }
    };
    ASSERT_TRUE(tuzNetPost(tuzNetEngineWorker(e, 1), &f.post, again, &f));
    f.started.wait();
    EXPECT_FALSE(tuzNetEngineStop(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "stop-worker", "network worker shutdown tasks did not converge");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    EXPECT_EQ(f.refused.load(), 1u);
    EXPECT_GE(f.runs.load(), 1024u);
    EXPECT_FALSE(tuzNetPostPending(&f.post));
    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.ShutdownStalls, 1u);
    EXPECT_EQ(s.PostsAccepted, s.PostsExecuted);
    // Restartable, and a clean stop afterwards succeeds.
    ASSERT_TRUE(tuzNetEngineStart(e));
    runOn(e, 1, [](xnetworker *) {});
    ASSERT_TRUE(tuzNetEngineStop(e));
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.ShutdownStalls, 1u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, TasksQueuedBeforeTheStopStillRunAndLaterOnesAreRefused)
{
    xnetengine *e = startEngine(1);
    std::latch entered(1), release(1);
    struct Block {
        std::latch *entered, *release;
    } block{&entered, &release};
    ASSERT_TRUE(tuzNetEnginePost(
        e, 0,
        [](xnetworker *, ptr d) {
            auto *b = static_cast<Block *>(d);
            b->entered->count_down();
            b->release->wait();
        },
        &block));
    entered.wait();
    std::atomic<int> ran{0};
    std::vector<xnetpost> posts(10);
    for (xnetpost &p : posts) {
        ASSERT_TRUE(tuzNetPostInit(&p));
        ASSERT_TRUE(tuzNetPost(tuzNetEngineWorker(e, 0), &p,
                               [](xnetworker *, ptr d) { (*static_cast<std::atomic<int> *>(d))++; }, &ran));
        ASSERT_TRUE(tuzNetEnginePost(e, 0, [](xnetworker *, ptr d) { (*static_cast<std::atomic<int> *>(d))++; },
                                     &ran));
    }
    std::thread stopper([&] { EXPECT_TRUE(tuzNetEngineStop(e)); });
    while (tuzNetEngineState(e) != XNET_ENGINE_STOPPING)
        tuzThreadYield();
    xnetpost late;
    ASSERT_TRUE(tuzNetPostInit(&late));
    EXPECT_FALSE(tuzNetPost(tuzNetEngineWorker(e, 0), &late, noTask, nullptr));
    tuzClearError();
    EXPECT_FALSE(tuzNetEnginePost(e, 0, noTask, nullptr));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "post-engine", "network engine is not running");
    release.count_down();
    stopper.join();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- start failures ---- */

// Six workers: their threads start in a tree, some from other workers.
TEST_F(EngineTest, AStartThatFailsAnywhereLeavesNothingBehind)
{
    for (xnetportbackend backend : {XNET_PORT_IOCP, XNET_PORT_SELECT}) {
        SCOPED_TRACE(backend);
        size_t threads = processThreads();
        xnetengine *e = makeEngine(6, backend);
        xmemdebugsnapshot before, after;
        tuzMemDebugSnapshot(&before);
        uint64_t n = 0;
        for (;; n++) {
            ASSERT_LT(n, 400u);
            tuzMemDebugFailAfter(n);
            bool ok = tuzNetEngineStart(e);
            bool failed = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (ok) {
                ASSERT_FALSE(failed && tuzNetEngineState(e) != XNET_ENGINE_RUNNING);
                break;
            }
            ASSERT_TRUE(failed) << n << ": " << tuzErrorMessage(tuzGetError());
            ASSERT_NE(tuzGetError(), nullptr);
            tuzClearError();
            EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
            EXPECT_TRUE(eventually([&] { return processThreads() <= threads; })) << n;
            tuzMemDebugSnapshot(&after);
            EXPECT_EQ(after.LiveCount, before.LiveCount) << "after failing allocation " << n;
        }
        EXPECT_GT(n, 10u);
        runOn(e, 5, [](xnetworker *) {});
        ASSERT_TRUE(tuzNetEngineStop(e));
        tuzMemDebugSnapshot(&after);
        EXPECT_EQ(after.LiveCount, before.LiveCount);
        EXPECT_TRUE(tuzNetEngineDestroy(e));
    }
}

TEST_F(EngineTest, AnUnavailableBackendFailsTheStartAndLeavesItRestartable)
{
    xnetengine *e = makeEngine(2, XNET_PORT_URING);
    EXPECT_FALSE(tuzNetEngineStart(e));
    expectNet(XERR_UNSUPPORTED, XNET_ERROR_PORT_CREATE, "create-port", "requested network port backend is unavailable");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- worker pool, port and buffer access ---- */

TEST_F(EngineTest, AWorkerPoolWithLiveBlocksSurvivesTheStopAndKeepsTheEngine)
{
    xnetengine *e = startEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    EXPECT_EQ(tuzNetWorkerBufPool(w), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_POST, "worker-buffer-pool",
              "network worker buffer pool is only available on its worker");
    EXPECT_EQ(tuzNetWorkerBufPool(nullptr), nullptr);
    expectArgument();
    xnetbuf chain;
    xnetbufpool *pool = nullptr;
    runOn(e, 0, [&](xnetworker *worker) {
        pool = tuzNetWorkerBufPool(worker);
        ASSERT_NE(pool, nullptr);
        tuzNetBufInit(&chain, pool);
        ASSERT_TRUE(tuzNetBufAppend(&chain, "held", 4));
    });
    EXPECT_EQ(e->RefCount, 2); // the creator and the pool's live block

    EXPECT_FALSE(tuzNetEngineStop(e));
    expectNet(XERR_STATE, XNET_ERROR_POOL_BUSY, "destroy-buffer-pool");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    EXPECT_EQ(tuzNetEngineTryStop(e), XNET_RETIRE_BUSY);
    EXPECT_FALSE(tuzNetEngineDestroy(e));
    tuzClearError();
    ASSERT_TRUE(tuzNetEngineStart(e)); // the kept pool is reused
    runOn(e, 0, [&](xnetworker *worker) {
        EXPECT_EQ(tuzNetWorkerBufPool(worker), pool);
        tuzNetBufClear(&chain);
    });
    EXPECT_EQ(e->RefCount, 1);
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(w->Pool, nullptr); // destroyed with the stop
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, ThePortIsExposedOnlyWhileTheWorkerRuns)
{
    xnetengine *e = makeEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    EXPECT_EQ(tuzNetWorkerPort(w), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_POST, "worker-port", "network worker is not running");
    EXPECT_EQ(tuzNetWorkerPort(nullptr), nullptr);
    expectArgument();
    ASSERT_TRUE(tuzNetEngineStart(e));
    xnetport *port = tuzNetWorkerPort(w);
    ASSERT_NE(port, nullptr);
    // A user event reaches its completion on the worker.
    struct Seen {
        std::latch done{1};
        uint64_t id = 0;
        bool onWorker = false;
    } seen;
    xnetcompletion completion;
    tuzNetCompletionInit(&completion,
                         [](xnetworker *worker, xnetportevent *ev, ptr d) {
                             auto *s = static_cast<Seen *>(d);
                             s->id = ev->Id;
                             s->onWorker = tuzNetWorkerIsCurrent(worker);
                             s->done.count_down();
                         },
                         &seen);
    tuzNetCompletionInit(nullptr, nullptr, nullptr);
    ASSERT_TRUE(tuzNetPortPost(port, 77, &completion));
    seen.done.wait();
    EXPECT_EQ(seen.id, 77u);
    EXPECT_TRUE(seen.onWorker);
    ASSERT_TRUE(tuzNetEngineStop(e));
    xnetworkerstats s;
    ASSERT_TRUE(tuzNetWorkerStats(w, &s));
    EXPECT_GE(s.Events, 1u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, AnAcceptedSocketNobodyTakesIsClosed)
{
    xnetengine *e = startEngine(1);
    xnetsocket *listener = tuzNetSocketOpen(XNET_FAMILY_IPV4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    ASSERT_NE(listener, nullptr);
    xnetaddr any = addr("127.0.0.1"), bound;
    ASSERT_TRUE(tuzNetSocketBind(listener, &any));
    ASSERT_TRUE(tuzNetSocketListen(listener, 4));
    ASSERT_TRUE(tuzNetSocketLocal(listener, &bound));
    runOn(e, 0, [&](xnetworker *w) {
        ASSERT_TRUE(tuzNetPortAccept(tuzNetWorkerPort(w), listener, 1, nullptr));
    });
    xnetsocket *client = tuzNetSocketOpen(XNET_FAMILY_IPV4, XNET_SOCKET_STREAM, 0);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(tuzNetSocketConnect(client, &bound), XNET_RESULT_OK);
    char byte;
    size_t got = 9;
    EXPECT_EQ(tuzNetSocketRecv(client, &byte, 1, &got), XNET_RESULT_CLOSED); // the worker closed its end
    EXPECT_EQ(got, 0u);
    tuzNetSocketClose(client);
    runOn(e, 0, [&](xnetworker *) { EXPECT_TRUE(tuzNetSocketClose(listener)); });
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- exit context ---- */

struct ExitLog {
    std::atomic<int> exits{0}, drops{0};
    std::mutex m;
    std::set<uint64_t> threads;
};

TEST_F(EngineTest, TheExitContextRunsOnEveryWorkerPerRunAndDropsOnce)
{
    static const xnetengineworkerexitownershipv1 policy = {
        sizeof(xnetengineworkerexitownershipv1),
        [](ptr d) {
            auto *l = static_cast<ExitLog *>(d);
            EXPECT_NE(tuzNetEngineCurrentWorker(), nullptr);
            std::lock_guard<std::mutex> lock(l->m);
            l->threads.insert(tuzThreadCurrentId());
            l->exits++;
        },
        [](ptr d, ptr context) {
            EXPECT_EQ(context, nullptr);
            static_cast<ExitLog *>(d)->drops++;
        },
        &kNoOps,
    };
    ExitLog log;
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = 3;
    xnetengineworkerexitownershipv1 bad = policy;
    bad.Exit = nullptr;
    EXPECT_EQ(tuzNetEngineCreateOwnedExitV1(&c, &log, &bad), nullptr);
    expectArgument();
    EXPECT_EQ(tuzNetEngineCreateOwnedExitV1(&c, nullptr, &policy), nullptr);
    expectArgument();
    xnetengine *e = tuzNetEngineCreateOwnedExitV1(&c, &log, &policy);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(tuzNetEngineStart(e));
    ASSERT_TRUE(tuzNetEngineStop(e));
    EXPECT_EQ(log.exits.load(), 3);
    ASSERT_TRUE(tuzNetEngineStart(e));
    EXPECT_EQ(log.drops.load(), 0);
    ASSERT_TRUE(tuzNetEngineDestroy(e));
    EXPECT_EQ(log.exits.load(), 6);
    EXPECT_EQ(log.threads.size(), 6u);
    EXPECT_EQ(log.drops.load(), 1);
}

/* ---- node cache and identities ---- */

TEST_F(EngineTest, TheNodeCacheHandsOutZeroedClassesWithinItsBudget)
{
    xnetengine *e = startEngine(1, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.NodeCacheBytes = 256; });
    xnetworker *w = tuzNetEngineWorker(e, 0);
    EXPECT_EQ(tuzNetWorkerNodeAlloc(w, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzNetWorkerAlloc(nullptr, 8), nullptr);
    expectArgument();
    xnetworkerstats before, after;
    ASSERT_TRUE(tuzNetWorkerStats(w, &before));
    auto *a = static_cast<uint8_t *>(tuzNetWorkerAlloc(w, 100)); // class 128
    ASSERT_NE(a, nullptr);
    memset(a, 0xFF, 128);
    tuzNetWorkerFree(w, a, 100);
    ASSERT_TRUE(tuzNetWorkerStats(w, &after));
    EXPECT_EQ(after.NodeCachedBytes, before.NodeCachedBytes + 128);
    auto *b = static_cast<uint8_t *>(tuzNetWorkerNodeAlloc(w, 128));
    EXPECT_EQ(b, a); // a hit of the same class
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(b[i], 0) << i;
    ASSERT_TRUE(tuzNetWorkerStats(w, &after));
    EXPECT_EQ(after.NodeCacheHits, before.NodeCacheHits + 1);
    // Beyond the budget nodes go back to the heap; large ones never cache.
    void *c1 = tuzNetWorkerNodeAlloc(w, 200), *c2 = tuzNetWorkerNodeAlloc(w, 200);
    tuzNetWorkerNodeFree(w, c1, 200);
    tuzNetWorkerNodeFree(w, c2, 200);
    tuzNetWorkerNodeFreeRelease(w, b, 128);
    ASSERT_TRUE(tuzNetWorkerStats(w, &after));
    EXPECT_LE(after.NodeCachedBytes, 256u);
    void *big = tuzNetWorkerNodeAlloc(w, 5000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(big)[4999], 0);
    tuzNetWorkerNodeFree(w, big, 5000);
    tuzNetWorkerFree(nullptr, tuzMalloc(16), 16); // freed directly
    tuzNetWorkerFree(w, nullptr, 64);
    ASSERT_TRUE(tuzNetEngineStop(e));
    ASSERT_TRUE(tuzNetWorkerStats(w, &after));
    EXPECT_EQ(after.NodeCachedBytes, 0u); // the cache goes with the run
    void *late = tuzNetWorkerNodeAlloc(w, 64); // still usable, straight from the heap
    tuzNetWorkerNodeFree(w, late, 64);
    EXPECT_TRUE(tuzNetEngineDestroy(e));

    // A cache of 0 bytes is off: every allocation is a miss.
    e = startEngine(1, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.NodeCacheBytes = 0; });
    w = tuzNetEngineWorker(e, 0);
    for (int i = 0; i < 3; i++)
        tuzNetWorkerFree(w, tuzNetWorkerAlloc(w, 64), 64);
    ASSERT_TRUE(tuzNetWorkerStats(w, &after));
    EXPECT_EQ(after.NodeCacheHits, 0u);
    EXPECT_GE(after.NodeCacheMisses, 3u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, OperationIdentitiesAreUniqueNonZeroAndEndAfterTheSecondWrap)
{
    xnetengine *e = makeEngine(2);
    xnetworker *w0 = tuzNetEngineWorker(e, 0), *w1 = tuzNetEngineWorker(e, 1);
    std::set<uint64_t> ids;
    for (int i = 0; i < 100; i++) {
        ids.insert(tuzNetWorkerOperationId(w0));
        ids.insert(tuzNetWorkerOperationId(w1));
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(tuzNetWorkerOperationId(nullptr), 0u);
    expectArgument();
    e->OperationSequence.store(UINT64_MAX - 1);
    EXPECT_EQ(tuzNetWorkerOperationId(w0), UINT64_MAX);
    EXPECT_EQ(tuzNetWorkerOperationId(w0), 1u); // 0 skipped once
    e->OperationSequence.store(UINT64_MAX);
    EXPECT_EQ(tuzNetWorkerOperationId(w0), 0u);
    expectNet(XERR_INTERNAL, XNET_ERROR_ENGINE_POST, "allocate-operation-id",
              "network operation identity space is exhausted");
    EXPECT_EQ(tuzNetWorkerOperationId(w1), 0u); // for good
    tuzClearError();
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, TimerIdentitySpaceExhaustion)
{
    xnetengine *e = startEngine(3);
    e->TimerSequence.store(UINT64_MAX / 3 - 2);
    TimerLog log;
    uint64_t id = tuzNetEngineSchedule(e, 1, 0, TimerLog::proc, &log);
    EXPECT_EQ((id - 1) % 3, 1u);
    EXPECT_NE(tuzNetEngineSchedule(e, 2, 0, TimerLog::proc, &log), 0u);
    EXPECT_EQ(tuzNetEngineSchedule(e, 2, 0, TimerLog::proc, &log), 0u);
    expectNet(XERR_RANGE, XNET_ERROR_ENGINE_TIMER, "schedule-timer", "network timer identifier space exhausted");
    log.waitFor(2);
    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    EXPECT_EQ(s.TimersRejected, 1u);
    EXPECT_EQ(s.ActiveTimers, 0u);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

/* ---- waking ---- */

TEST_F(EngineTest, AfterALostWakeAnIdleWorkerBoundsItsNextWait)
{
    // IdleWait -1 sleeps without deadline; once a wake has been lost the
    // worker waits at most about 10 ms, so work queued without a wake runs.
    // The bound covers one wait: a test thread descheduled past it (a loaded
    // machine) finds the worker in its unbounded wait again, so such a round
    // is woken and tried anew; without the bound every round times out.
    xnetengine *e = startEngine(1, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.IdleWait = -1; });
    xnetworker *w = tuzNetEngineWorker(e, 0);
    struct Runs {
        std::mutex Lock;
        std::condition_variable Ran;
        int Count = 0;
    } runs;
    xnetpostnode node;
    bool unwoken = false;
    for (int round = 1; round <= 5 && !unwoken; ++round) {
        node = {};
        node.Proc = [](xnetworker *, ptr d) {
            auto *r = static_cast<Runs *>(d);
            std::lock_guard<std::mutex> hold(r->Lock);
            ++r->Count;
            r->Ran.notify_all();
        };
        node.Data = &runs;
        w->WakeFailed.store(1);
        runOn(e, 0, [](xnetworker *) {}); // one turn: the next wait is bounded
        while (!w->Waiting.load())
            tuzThreadYield();
        // Queue it the way a failed wake leaves it: visible, nobody woken.
        w->PendingPosts.fetch_add(1);
        xnetpostnode *head = w->Inbound.load();
        do
            node.Next = head;
        while (!w->Inbound.compare_exchange_weak(head, &node));
        std::unique_lock<std::mutex> hold(runs.Lock);
        unwoken = runs.Ran.wait_for(hold, std::chrono::seconds(2), [&] { return runs.Count == round; });
        if (!unwoken) {
            hold.unlock();
            runOn(e, 0, [](xnetworker *) {}); // the wake runs the queued node too
            hold.lock();
            runs.Ran.wait(hold, [&] { return runs.Count == round; });
        }
    }
    EXPECT_TRUE(unwoken);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineTest, InternalPushesRunWithoutAllocating)
{
    xnetengine *e = makeEngine(1);
    xnetworker *w = tuzNetEngineWorker(e, 0);
    xnetpostnode node = {};
    std::latch ran(1);
    EXPECT_FALSE(tuzNetWorkerPush(w, &node, [](xnetworker *, ptr) {}, nullptr)); // not running
    ASSERT_TRUE(tuzNetEngineStart(e));
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    ASSERT_TRUE(tuzNetWorkerPush(w, &node, [](xnetworker *, ptr d) { static_cast<std::latch *>(d)->count_down(); },
                                 &ran));
    ran.wait();
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.AllocCount, before.AllocCount);
    EXPECT_EQ(tuzGetError(), nullptr);
    ASSERT_TRUE(tuzNetEnginePostNative(e, 0, [](xnetworker *, ptr) {}, nullptr));
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

}  // namespace
