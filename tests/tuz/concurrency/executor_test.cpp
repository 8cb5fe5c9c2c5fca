// ctest-label: concurrency
// The work-stealing executor: configuration limits, every item run and its
// destroy called once, batches all or none (AGAIN beyond one queue), own-queue
// submission from a worker, stealing, Close and submissions after it, Cancel
// running the queued destroys on the caller, Wait's refusals, IsCurrent, the
// owned exit context, Destroy from a worker, and stealing racing Cancel.
#include <tuz/error.h>
#include <tuz/executor.h>
#include <tuz/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

void expectAgain() { expectKind(XERR_AGAIN); }
void expectClosed() { expectKind(XERR_CLOSED); }

struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> destroys{0};
    std::atomic<uint64_t> destroyThread{0};
};

void countRun(ptr data) { static_cast<Counters *>(data)->runs++; }
void countDestroy(ptr data, ptr)
{
    auto *c = static_cast<Counters *>(data);
    c->destroyThread = tuzThreadCurrentId();
    c->destroys++;
}

/* An item that blocks its worker until the gate opens. */
struct Gate {
    xevent *open = tuzEventCreate(true, false);
    xevent *entered = tuzEventCreate(false, false);
    std::atomic<int> inside{0};
    ~Gate() { tuzEventDestroy(open), tuzEventDestroy(entered); }
};

void holdAtGate(ptr data)
{
    auto *g = static_cast<Gate *>(data);
    g->inside++;
    tuzEventSet(g->entered);
    tuzEventWait(g->open);
}

xexecutor *make(uint32_t threads, size_t limit)
{
    xexecutorconfig config = {threads, limit, 0};
    return tuzExecutorCreate(&config);
}

xexecutorstats stats(xexecutor *e)
{
    xexecutorstats s = {};
    EXPECT_TRUE(tuzExecutorGet(e, &s));
    return s;
}

TEST(Executor, ConfigurationLimits)
{
    struct Case {
        uint32_t threads;
        uint64_t limit;
        bool ok;
    } cases[] = {
        {300, 0, false},
        {4, uint64_t{1} << 32, false},
        {256, 0xFFFFFF, false}, // 256 x (limit + 1) passes 0xFFFFFFFF
        {4, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " x " + std::to_string(c.limit));
        xexecutor *e = make(c.threads, static_cast<size_t>(c.limit));
        EXPECT_EQ(e != nullptr, c.ok);
        if (!e) {
            expectArgument();
            continue;
        }
        xexecutorstats s = stats(e);
        EXPECT_EQ(s.Threads, c.threads);
        EXPECT_EQ(s.QueueLimit, 1024u);
        EXPECT_TRUE(tuzExecutorDestroy(e));
    }
    EXPECT_TRUE(tuzExecutorDestroy(nullptr));
    xexecutor *e = tuzExecutorCreate(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(stats(e).Threads, 1u);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

TEST(Executor, EveryItemRunsAndIsDestroyedOnce)
{
    xexecutor *e = make(4, 64);
    ASSERT_NE(e, nullptr);
    Counters c;
    constexpr int kItems = 5000;
    int accepted = 0;
    while (accepted < kItems) {
        if (tuzExecutorSubmit(e, countRun, &c, countDestroy, nullptr))
            accepted++;
        else {
            expectAgain();
            std::this_thread::yield();
        }
    }
    std::vector<xexecutoritem> batch(16, xexecutoritem{countRun, &c, countDestroy, nullptr});
    while (!tuzExecutorSubmitBatch(e, batch.data(), batch.size())) {
        expectAgain();
        std::this_thread::yield();
    }
    ASSERT_TRUE(tuzExecutorClose(e));
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_EQ(c.runs, kItems + 16);
    EXPECT_EQ(c.destroys, kItems + 16);
    xexecutorstats s = stats(e);
    EXPECT_EQ(s.Submitted, uint64_t{kItems + 16});
    EXPECT_EQ(s.Executed, s.Submitted);
    EXPECT_EQ(s.Completed, s.Submitted);
    EXPECT_EQ(s.Queued, 0u);
    EXPECT_EQ(s.Running, 0u);
    EXPECT_TRUE(s.Closed);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

TEST(Executor, BatchesAreAllOrNone)
{
    xexecutor *e = make(2, 4);
    ASSERT_NE(e, nullptr);
    Gate gate;
    Counters c;
    // Both workers blocked, so queues only fill.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(tuzExecutorSubmit(e, holdAtGate, &gate, nullptr, nullptr));
    while (gate.inside < 2)
        tuzEventWait(gate.entered);
    std::vector<xexecutoritem> five(5, xexecutoritem{countRun, &c, countDestroy, nullptr});
    EXPECT_FALSE(tuzExecutorSubmitBatch(e, five.data(), 5)); // larger than one queue
    expectAgain();
    EXPECT_EQ(stats(e).Rejected, 5u);
    ASSERT_TRUE(tuzExecutorSubmitBatch(e, five.data(), 3));
    ASSERT_TRUE(tuzExecutorSubmitBatch(e, five.data(), 3));
    // 2 free places in total, but no single queue has 2.
    EXPECT_FALSE(tuzExecutorSubmitBatch(e, five.data(), 2));
    expectAgain();
    EXPECT_EQ(stats(e).Rejected, 7u);
    EXPECT_EQ(stats(e).Queued, 6u);
    EXPECT_EQ(c.destroys, 0); // refused data stays with the caller
    tuzEventSet(gate.open);
    ASSERT_TRUE(tuzExecutorClose(e));
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_EQ(c.runs, 6);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

TEST(Executor, BadArgumentsAreRefusedUncounted)
{
    xexecutor *e = make(1, 8);
    ASSERT_NE(e, nullptr);
    Counters c;
    xexecutoritem items[2] = {{countRun, &c, nullptr, nullptr}, {nullptr, &c, nullptr, nullptr}};
    EXPECT_FALSE(tuzExecutorSubmit(nullptr, countRun, &c, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzExecutorSubmit(e, nullptr, &c, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzExecutorSubmitBatch(e, items, 2));
    expectArgument();
    EXPECT_FALSE(tuzExecutorSubmitBatch(e, items, 0));
    expectArgument();
    EXPECT_FALSE(tuzExecutorSubmitBatch(e, nullptr, 1));
    expectArgument();
    xexecutordataownershipv1 policy = {sizeof(policy), countRun, countDestroy, nullptr};
    EXPECT_FALSE(tuzExecutorSubmitOwnedV1(e, &c, &policy)); // no Ops
    expectArgument();
    EXPECT_FALSE(tuzExecutorGet(e, nullptr));
    expectArgument();
    xexecutorworkerexitownershipv1 exit = {sizeof(exit), countRun, countDestroy, nullptr};
    EXPECT_EQ(tuzExecutorCreateOwnedExitV1(nullptr, &c, &exit), nullptr);
    expectArgument();
    EXPECT_EQ(stats(e).Rejected, 0u);
    EXPECT_EQ(stats(e).Submitted, 0u);
    EXPECT_EQ(tuzExecutorWaitFor(e, 0), XWAIT_ERROR); // not closed
    expectState();
    EXPECT_TRUE(tuzExecutorDestroy(e));
    EXPECT_EQ(c.runs + c.destroys, 0);
}

struct Nested {
    xexecutor *e;
    std::atomic<int> stolenByOther{0};
    std::atomic<int> current{0};
    std::atomic<int> refusals{0};
    xevent *itemDone = tuzEventCreate(false, false);
    xevent *done = tuzEventCreate(false, false);
    ~Nested() { tuzEventDestroy(itemDone), tuzEventDestroy(done); }
};

void signalItem(ptr data) { tuzEventSet(static_cast<Nested *>(data)->itemDone); }

void nest(ptr data)
{
    auto *n = static_cast<Nested *>(data);
    n->current += tuzExecutorIsCurrent(n->e) ? 1 : 0;
    // Submitted from a worker, the item lands on this worker's own queue;
    // this worker is busy, so the other one only gets it by stealing.
    uint64_t before = stats(n->e).Stolen;
    EXPECT_TRUE(tuzExecutorSubmit(n->e, signalItem, n, nullptr, nullptr));
    tuzEventWait(n->itemDone);
    n->stolenByOther += int(stats(n->e).Stolen - before);
    // A worker can neither wait for nor destroy its own executor.
    if (tuzExecutorWaitFor(n->e, 0) == XWAIT_ERROR && tuzErrorKind(tuzGetError()) == XERR_STATE)
        n->refusals++;
    if (!tuzExecutorDestroy(n->e) && tuzErrorKind(tuzGetError()) == XERR_STATE)
        n->refusals++;
    tuzEventSet(n->done);
}

TEST(Executor, WorkersSubmitToTheirOwnQueueAndCannotWaitOrDestroy)
{
    xexecutor *e = make(2, 8);
    ASSERT_NE(e, nullptr);
    Nested n{e};
    EXPECT_FALSE(tuzExecutorIsCurrent(e));
    EXPECT_FALSE(tuzExecutorIsCurrent(nullptr));
    constexpr int kRounds = 8; // round robin would pick the other queue about half the time
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(tuzExecutorSubmit(e, nest, &n, nullptr, nullptr));
        tuzEventWait(n.done);
    }
    EXPECT_EQ(n.current, kRounds);
    EXPECT_EQ(n.stolenByOther, kRounds);
    EXPECT_EQ(n.refusals, 2 * kRounds);
    ASSERT_TRUE(tuzExecutorClose(e));
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

TEST(Executor, IdleWorkersStealTheOldestItem)
{
    xexecutor *e = make(2, 8);
    ASSERT_NE(e, nullptr);
    Gate gate;
    std::vector<xexecutoritem> items = {{holdAtGate, &gate, nullptr, nullptr}, {holdAtGate, &gate, nullptr, nullptr}};
    // One batch, one queue: the second item can only run on the other worker.
    ASSERT_TRUE(tuzExecutorSubmitBatch(e, items.data(), 2));
    while (gate.inside < 2)
        tuzEventWait(gate.entered);
    EXPECT_EQ(stats(e).Stolen, 1u);
    EXPECT_EQ(stats(e).Running, 2u);
    tuzEventSet(gate.open);
    ASSERT_TRUE(tuzExecutorClose(e));
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

TEST(Executor, CloseRefusesAndCancelDestroysTheQueueOnTheCaller)
{
    xexecutor *e = make(1, 16);
    ASSERT_NE(e, nullptr);
    Gate gate;
    Counters c;
    ASSERT_TRUE(tuzExecutorSubmit(e, holdAtGate, &gate, nullptr, nullptr));
    tuzEventWait(gate.entered);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(tuzExecutorSubmit(e, countRun, &c, countDestroy, nullptr));
    ASSERT_TRUE(tuzExecutorCancel(e));
    EXPECT_EQ(c.destroys, 10);
    EXPECT_EQ(c.destroyThread, tuzThreadCurrentId());
    EXPECT_FALSE(tuzExecutorSubmit(e, countRun, &c, countDestroy, nullptr));
    expectClosed();
    xexecutorstats s = stats(e);
    EXPECT_EQ(s.Cancelled, 10u);
    EXPECT_EQ(s.Rejected, 1u);
    EXPECT_TRUE(s.Cancelling);
    EXPECT_EQ(s.Running, 1u); // the gate item is not interrupted
    EXPECT_EQ(tuzExecutorWaitFor(e, 0), XWAIT_TIMEOUT);
    tuzEventSet(gate.open);
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_EQ(c.runs, 0);
    EXPECT_TRUE(tuzExecutorDestroy(e));
}

struct ExitContext {
    std::atomic<int> exits{0};
    std::atomic<int> drops{0};
    std::atomic<int> currentInExit{0};
    xexecutor *e = nullptr;
};

void onExit(ptr data)
{
    auto *x = static_cast<ExitContext *>(data);
    x->currentInExit += tuzExecutorIsCurrent(x->e) ? 1 : 0;
    x->exits++;
}
void dropExit(ptr data, ptr) { static_cast<ExitContext *>(data)->drops++; }
bool exitCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool exitTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kExitOps = {exitCount, exitTrace};

TEST(Executor, OwnedExitContextRunsOncePerWorkerAndDropsOnDestroy)
{
    ExitContext x;
    const xexecutorworkerexitownershipv1 policy = {sizeof(policy), onExit, dropExit, &kExitOps};
    xexecutorconfig config = {3, 8, 0};
    xexecutor *e = tuzExecutorCreateOwnedExitV1(&config, &x, &policy);
    ASSERT_NE(e, nullptr);
    x.e = e;
    Counters c;
    const xexecutordataownershipv1 data = {sizeof(data), countRun, countDestroy, &kExitOps};
    const xexecutorowneditemv1 items[] = {{&c, &data}, {&c, &data}};
    ASSERT_TRUE(tuzExecutorSubmitOwnedBatchV1(e, items, 2));
    ASSERT_TRUE(tuzExecutorSubmitOwnedV1(e, &c, &data));
    ASSERT_TRUE(tuzExecutorClose(e));
    EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
    EXPECT_EQ(x.exits, 3);
    EXPECT_EQ(x.currentInExit, 3);
    EXPECT_EQ(x.drops, 0);
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.destroys, 3);
    EXPECT_TRUE(tuzExecutorDestroy(e));
    EXPECT_EQ(x.drops, 1);
    EXPECT_EQ(x.exits, 3);
}

TEST(Executor, StealingRacingCancelLosesNoItem)
{
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        xexecutor *e = make(4, 256);
        ASSERT_NE(e, nullptr);
        Counters c;
        std::vector<xexecutoritem> batch(64, xexecutoritem{countRun, &c, countDestroy, nullptr});
        int accepted = 0;
        for (int i = 0; i < 8; ++i)
            if (tuzExecutorSubmitBatch(e, batch.data(), batch.size()))
                accepted += 64;
            else
                tuzClearError();
        ASSERT_TRUE(tuzExecutorCancel(e));
        EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
        xexecutorstats s = stats(e);
        EXPECT_EQ(c.destroys, accepted);
        EXPECT_EQ(s.Executed + s.Cancelled, uint64_t(accepted));
        EXPECT_EQ(uint64_t(c.runs), s.Executed);
        EXPECT_TRUE(tuzExecutorDestroy(e));
    }
}

TEST(Executor, ManySubmittersAgainstCloseAccountForEveryItem)
{
    // With an owned exit context the workers also leave by themselves, and
    // none may leave while an admission that saw the executor open links.
    for (bool exiting : {false, true}) {
        SCOPED_TRACE(exiting ? "owned exit" : "plain");
        ExitContext x;
        const xexecutorworkerexitownershipv1 policy = {sizeof(policy), onExit, dropExit, &kExitOps};
        xexecutorconfig config = {2, 32, 0};
        xexecutor *e = exiting ? tuzExecutorCreateOwnedExitV1(&config, &x, &policy) : tuzExecutorCreate(&config);
        ASSERT_NE(e, nullptr);
        x.e = e;
        Counters c;
        std::atomic<int> accepted{0}, refused{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 3; ++t)
            submitters.emplace_back([&] {
                while (!stop.load()) {
                    if (tuzExecutorSubmit(e, countRun, &c, countDestroy, nullptr)) {
                        accepted++;
                        continue;
                    }
                    refused++;
                    bool closed = tuzErrorKind(tuzGetError()) == XERR_CLOSED;
                    tuzClearError();
                    if (closed)
                        return;
                }
            });
        while (accepted < 2000)
            std::this_thread::yield();
        ASSERT_TRUE(tuzExecutorClose(e));
        stop = true;
        for (auto &t : submitters)
            t.join();
        EXPECT_EQ(tuzExecutorWait(e), XWAIT_OK);
        EXPECT_EQ(c.runs.load(), accepted.load());
        EXPECT_EQ(c.destroys.load(), accepted.load());
        EXPECT_EQ(stats(e).Rejected, uint64_t(refused.load()));
        EXPECT_EQ(x.exits, exiting ? 2 : 0);
        EXPECT_TRUE(tuzExecutorDestroy(e));
    }
}

}  // namespace
