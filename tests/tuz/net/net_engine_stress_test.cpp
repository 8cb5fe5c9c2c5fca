// Engine stress: 8 threads post engine tasks, embedded posts and owned
// tasks, schedule and cancel timers against 4 workers while the engine is
// stopped and started again underneath them; every accepted task runs once,
// every accepted timer ends once, the counters agree and nothing is left
// allocated. NUVO_ENGINE_STRESS_MS sets the duration (default 1500 ms).
// ctest-label: concurrency
#include <tuz/memory_debug.h>
#include <tuz/net.h>
#include <tuz/thread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"

namespace {

struct TimerRec {
    std::atomic<int> results{0};
    std::atomic<int> last{-9};
};

struct Producer {
    std::atomic<uint64_t> tasksAccepted{0}, postsAccepted{0}, ownedAccepted{0};
    std::atomic<uint64_t> tasksRun{0}, postsRun{0}, ownedRun{0}, ownedDropped{0};
    std::vector<xnetpost> posts = std::vector<xnetpost>(4);
    std::deque<TimerRec> timers; // the producer's own thread appends
    std::vector<uint64_t> ids;
    std::atomic<uint64_t> ops{0};
};

void taskRan(xnetworker *, ptr d) { static_cast<Producer *>(d)->tasksRun++; }
void postRan(xnetworker *, ptr d) { static_cast<Producer *>(d)->postsRun++; }
void timerEnded(xnetworker *, uint64_t, xnetresult r, ptr d)
{
    auto *t = static_cast<TimerRec *>(d);
    t->last = r;
    t->results++;
}

const tuzownershipops kOps = {
    [](const void *, size_t *count) {
        *count = 1;
        return true;
    },
    [](const void *, tuzownershipvisitor, ptr) { return true; },
};
const xnettaskownershipv1 kOwned = {
    sizeof(xnettaskownershipv1),
    [](xnetworker *, ptr d) { static_cast<Producer *>(d)->ownedRun++; },
    [](ptr d) { static_cast<Producer *>(d)->ownedDropped++; },
    &kOps,
};

int64_t durationMs()
{
    const char *v = std::getenv("NUVO_ENGINE_STRESS_MS");
    return v ? std::atoll(v) : 1500;
}

TEST(EngineStress, EverythingAcceptedEndsOnceAcrossRestarts)
{
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    xnetengine *e = startEngine(4, XNET_PORT_IOCP, [](xnetengineconfig &c) {
        c.CommandCapacity = 256; // full queues happen too
        c.TimerLimit = 512;
    });
    std::vector<Producer> producers(8);
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;
    for (size_t p = 0; p < producers.size(); p++) {
        threads.emplace_back([&, p] {
            Producer &me = producers[p];
            for (xnetpost &post : me.posts)
                ASSERT_TRUE(tuzNetPostInit(&post));
            std::mt19937 rng((unsigned)p + 1);
            while (!quit.load(std::memory_order_relaxed)) {
                uint32_t affinity = rng();
                switch (rng() % 6) {
                case 0:
                case 1:
                    if (tuzNetEnginePost(e, affinity, taskRan, &me))
                        me.tasksAccepted++;
                    break;
                case 2: {
                    xnetpost &post = me.posts[rng() % me.posts.size()];
                    if (!tuzNetPostPending(&post) &&
                        tuzNetPost(tuzNetEngineWorker(e, affinity % 4), &post, postRan, &me))
                        me.postsAccepted++;
                    break;
                }
                case 3:
                    if (tuzNetEnginePostOwnedV1(e, affinity, &me, &kOwned))
                        me.ownedAccepted++;
                    break;
                case 4: {
                    TimerRec &rec = me.timers.emplace_back();
                    uint64_t id = tuzNetEngineSchedule(e, affinity, rng() % 4, timerEnded, &rec);
                    if (id)
                        me.ids.push_back(id);
                    else
                        rec.results = -1000; // never accepted: must stay untouched
                    break;
                }
                case 5:
                    if (!me.ids.empty())
                        tuzNetEngineTimerCancel(e, me.ids[rng() % me.ids.size()]);
                    break;
                }
                tuzClearError();
                me.ops++;
            }
        });
    }
    auto totalOps = [&] {
        uint64_t n = 0;
        for (Producer &p : producers)
            n += p.ops.load();
        return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs());
    int restarts = 0;
    while (std::chrono::steady_clock::now() < end) {
        uint64_t mark = totalOps() + 20000;
        while (totalOps() < mark && std::chrono::steady_clock::now() < end)
            tuzThreadYield();
        ASSERT_TRUE(tuzNetEngineStop(e)) << tuzErrorMessage(tuzGetError());
        ASSERT_TRUE(tuzNetEngineStart(e));
        restarts++;
    }
    quit = true;
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(tuzNetEngineStop(e));

    xnetenginestats s;
    ASSERT_TRUE(tuzNetEngineStats(e, &s));
    uint64_t accepted = 0, timers = 0;
    for (Producer &p : producers) {
        EXPECT_EQ(p.tasksRun.load(), p.tasksAccepted.load());
        EXPECT_EQ(p.postsRun.load(), p.postsAccepted.load());
        EXPECT_EQ(p.ownedRun.load(), p.ownedAccepted.load());
        EXPECT_EQ(p.ownedDropped.load(), p.ownedAccepted.load());
        accepted += p.tasksAccepted + p.postsAccepted + p.ownedAccepted;
        for (TimerRec &t : p.timers) {
            int n = t.results.load();
            if (n == -1000)
                continue;
            ASSERT_EQ(n, 1);
            EXPECT_TRUE(t.last == XNET_RESULT_OK || t.last == XNET_RESULT_CANCELLED || t.last == XNET_RESULT_CLOSED)
                << t.last;
            timers++;
        }
    }
    EXPECT_EQ(s.PostsAccepted, accepted);
    EXPECT_EQ(s.PostsExecuted, accepted);
    EXPECT_EQ(s.TimersAccepted, timers);
    EXPECT_EQ(s.TimersFired + s.TimersCancelled + s.TimersClosed, timers);
    EXPECT_EQ(s.TimerErrors, 0u);
    EXPECT_EQ(s.PendingCommands, 0u);
    EXPECT_EQ(s.ActiveTimers, 0u);
    EXPECT_EQ(s.ShutdownStalls, 0u);
    EXPECT_GT(restarts, 0);
    EXPECT_GT(timers, 0u);
    EXPECT_GT(s.TimersCancelled, 0u);
    ASSERT_TRUE(tuzNetEngineDestroy(e));
    producers.clear();
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}

// Many threads posting into few workers that wait without a deadline: a
// wake lost between a submitter and the worker's wait leaves posts unrun for
// good, so every record a thread reuses must come back within 10 s.
TEST(EngineStress, PostsIntoWorkersWithoutIdleDeadlineNeverLoseAWake)
{
    xnetengine *e = startEngine(2, XNET_PORT_IOCP, [](xnetengineconfig &c) { c.IdleWait = -1; });
    constexpr int kThreads = 8;
    constexpr size_t kRecords = 8;
    const int64_t perThread = std::max<int64_t>(durationMs() * 20, 20000);
    // Outlive the threads: a record still queued runs in the stop's drain.
    std::vector<std::vector<xnetpost>> records(kThreads, std::vector<xnetpost>(kRecords));
    std::atomic<uint64_t> ran{0}, posted{0};
    std::atomic<bool> lost{false};
    auto count = [](xnetworker *, ptr d) { static_cast<std::atomic<uint64_t> *>(d)->fetch_add(1); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (xnetpost &post : records[t])
                ASSERT_TRUE(tuzNetPostInit(&post));
            for (int64_t i = 0; i < perThread && !lost.load(); i++) {
                xnetpost &post = records[t][(size_t)i % kRecords];
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (tuzNetPostPending(&post) && !lost.load()) {
                    if (std::chrono::steady_clock::now() > deadline)
                        lost = true;
                    tuzThreadYield();
                }
                if (lost.load())
                    break;
                // Every eighth submission goes through the command queue.
                bool ok = i % 8 == 7 ? tuzNetEnginePost(e, (uint32_t)(t + i), count, &ran)
                                     : tuzNetPost(tuzNetEngineWorker(e, (uint32_t)(t + i) % 2), &post, count, &ran);
                ASSERT_TRUE(ok || tuzErrorKind(tuzGetError()) == XERR_AGAIN) << tuzErrorMessage(tuzGetError());
                tuzClearError();
                if (ok)
                    posted++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(lost.load()) << "a worker slept on queued posts";
    ASSERT_TRUE(tuzNetEngineDestroy(e));
    EXPECT_EQ(ran.load(), posted.load());
}

}  // namespace
