// ctest-label: concurrency
// Task pools and jobs: outcomes, the data destroy (once, before the future
// settles, never for a refusal), a fresh error and arena per job, admission
// (full, purge, waiting forms, own worker, close, allocation failures),
// cancel, waits, join, destroy with leases and tail nodes, exit contexts,
// result policies, a job driven as a network worker does, coroutine tasks,
// a pool under random cancels whose counters stay exact, a pool cancel
// landing while workers finish and take jobs (children submitted from jobs
// among them), submitters blocked on a full queue, and work that arrives
// just as idle workers stop watching and go to sleep, and submissions from
// outside and inside workers racing cancels, close and join.
#include <tuz/task.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/temp.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "concurrency/task_internal.h"
#include "tuz/expect_error.h"

namespace {

/* Task data: counts its runs and destroys, and runs an optional body. */
struct Job {
    std::atomic<int> ran{ 0 };
    std::atomic<int> destroyed{ 0 };
    std::atomic<bool> settledBeforeDestroy{ false };
    std::atomic<xfuture *> future{ nullptr };
    std::function<xtaskoutcome(xcancel *, xtaskvalue *)> body;
};

xtaskoutcome runJob(xcancel *cancel, ptr data, xtaskvalue *result)
{
    auto *job = static_cast<Job *>(data);
    job->ran++;
    return job->body ? job->body(cancel, result) : XTASK_SUCCESS;
}

void destroyJob(ptr data, ptr)
{
    auto *job = static_cast<Job *>(data);
    if (xfuture *f = job->future.load())
        job->settledBeforeDestroy = tuzFutureDone(f);
    job->destroyed++;
}

xtaskargs argsOf(xcancel *parent = nullptr) { return xtaskargs{ parent, destroyJob, nullptr }; }

xtaskpoolstats statsOf(xtaskpool *pool)
{
    xtaskpoolstats s = {};
    EXPECT_TRUE(tuzTaskPoolGet(pool, &s));
    return s;
}

void expectCounters(xtaskpool *pool, uint64_t submitted, uint64_t succeeded, uint64_t failed,
                    uint64_t cancelled, uint64_t rejected)
{
    xtaskpoolstats s = statsOf(pool);
    EXPECT_EQ(s.Submitted, submitted);
    EXPECT_EQ(s.Succeeded, succeeded);
    EXPECT_EQ(s.Failed, failed);
    EXPECT_EQ(s.Cancelled, cancelled);
    EXPECT_EQ(s.Completed, succeeded + failed + cancelled);
    EXPECT_EQ(s.Rejected, rejected);
}

xtaskpool *makePool(uint32_t threads, size_t queue)
{
    xtaskpoolconfig c = { threads, queue, 0 };
    xtaskpool *pool = tuzTaskPoolCreate(&c);
    EXPECT_NE(pool, nullptr);
    return pool;
}

void closeAndDestroy(xtaskpool *pool)
{
    EXPECT_TRUE(tuzTaskPoolClose(pool));
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

/* Blocks the pool's only worker until released. */
struct Blocker {
    std::latch started{ 1 };
    std::latch release{ 1 };
    Job job;
    xfuture *future = nullptr;
    explicit Blocker(xtaskpool *pool)
    {
        job.body = [this](xcancel *, xtaskvalue *) {
            started.count_down();
            release.wait();
            return XTASK_SUCCESS;
        };
        xtaskargs a = argsOf();
        future = tuzTaskSubmit(pool, runJob, &job, &a);
        started.wait();
    }
    /* The worker may still be inside release.wait(): the latch outlives it. */
    ~Blocker()
    {
        tuzFutureWait(future);
        tuzFutureRelease(future);
    }
};

TEST(TaskPool, OutcomesSettleTheFuture)
{
    xtaskpool *pool = makePool(2, 0);
    static int value = 7;
    // Static: captureless bodies reach it. Reset for repeated runs.
    static int owned;
    owned = 0;
    struct Case {
        const char *what;
        std::function<xtaskoutcome(xcancel *, xtaskvalue *)> body;
        xfuturestate state;
        xerrkind kind;
        ptr value;
    };
    const Case cases[] = {
        { "borrowed value", [](xcancel *, xtaskvalue *r) { r->Value = &value; return XTASK_SUCCESS; },
          XFUTURE_RESOLVED, XERR_NONE, &value },
        { "owned value",
          [](xcancel *, xtaskvalue *r) {
              r->Value = &owned;
              r->Destroy = [](ptr v, ptr) { ++*static_cast<int *>(v); };
              return XTASK_SUCCESS;
          },
          XFUTURE_RESOLVED, XERR_NONE, &owned },
        { "success leaves an error", [](xcancel *, xtaskvalue *) { tuzSetErrorKind(XERR_IO); return XTASK_SUCCESS; },
          XFUTURE_RESOLVED, XERR_NONE, nullptr },
        { "failed with its error",
          [](xcancel *, xtaskvalue *) { tuzSetErrorInfo(XERR_IO, "test", 5, "disk"); return XTASK_FAILED; },
          XFUTURE_FAILED, XERR_IO, nullptr },
        { "failed without an error", [](xcancel *, xtaskvalue *) { return XTASK_FAILED; }, XFUTURE_FAILED,
          XERR_INTERNAL, nullptr },
        { "unknown outcome", [](xcancel *, xtaskvalue *) { return static_cast<xtaskoutcome>(3); },
          XFUTURE_FAILED, XERR_INTERNAL, nullptr },
        { "cancelled with a result",
          [](xcancel *, xtaskvalue *r) {
              r->Value = &owned;
              r->Destroy = [](ptr v, ptr) { ++*static_cast<int *>(v); };
              return XTASK_CANCELLED;
          },
          XFUTURE_CANCELLED, XERR_NONE, nullptr },
    };
    uint64_t ok = 0, failed = 0, cancelled = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        job.body = c.body;
        xtaskargs a = argsOf();
        xfuture *f = tuzTaskSubmit(pool, runJob, &job, &a);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
        EXPECT_EQ(tuzFutureState(f), c.state);
        if (c.kind != XERR_NONE) {
            EXPECT_EQ(tuzErrorKind(tuzFutureError(f)), c.kind);
        }
        if (c.state == XFUTURE_RESOLVED) {
            EXPECT_EQ(tuzFutureValue(f), c.value);
        }
        EXPECT_EQ(job.destroyed, 1);
        tuzFutureRelease(f);
        (c.state == XFUTURE_RESOLVED ? ok : c.state == XFUTURE_FAILED ? failed : cancelled)++;
    }
    ASSERT_TRUE(tuzTaskPoolClose(pool));
    ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK); // every job released
    EXPECT_EQ(owned, 2); // the future's value at its release, the cancelled result at once
    expectCounters(pool, std::size(cases), ok, failed, cancelled, 0);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, DataDestroyRunsBeforeTheFutureSettles)
{
    xtaskpool *pool = makePool(1, 0);
    std::latch go(1);
    Job job;
    job.body = [&](xcancel *, xtaskvalue *) {
        go.wait();
        return XTASK_SUCCESS;
    };
    xtaskargs a = argsOf();
    xfuture *f = tuzTaskSubmit(pool, runJob, &job, &a);
    job.future = f;
    go.count_down();
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(job.destroyed, 1);
    EXPECT_FALSE(job.settledBeforeDestroy);
    tuzFutureRelease(f);
    closeAndDestroy(pool);
}

TEST(TaskPool, EachJobHasAFreshErrorAndArena)
{
    xtaskpool *pool = makePool(1, 0);
    std::vector<xfuture *> futures;
    std::vector<Job> jobs(3);
    for (Job &job : jobs) {
        job.body = [](xcancel *, xtaskvalue *) {
            EXPECT_EQ(tuzGetError(), nullptr);
            xtempinfo info;
            tuzTempGet(tuzTempCurrent(), &info);
            EXPECT_EQ(info.CurrentBytes, 0u);
            EXPECT_NE(tuzTemp(100), nullptr);
            tuzSetErrorKind(XERR_IO); // left behind on purpose
            return XTASK_SUCCESS;
        };
        xtaskargs a = argsOf();
        futures.push_back(tuzTaskSubmit(pool, runJob, &job, &a));
    }
    for (xfuture *f : futures) {
        EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
        tuzFutureRelease(f);
    }
    EXPECT_EQ(tuzGetError(), nullptr);
    closeAndDestroy(pool);
}

TEST(TaskPool, CancelledParentSettlesAtOnce)
{
    xtaskpool *pool = makePool(1, 0);
    xcancel *parent = tuzCancelCreate();
    tuzCancelRequest(parent);
    Job job;
    xtaskargs a = argsOf(parent);
    xfuture *f = tuzTaskSubmit(pool, runJob, &job, &a);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    EXPECT_EQ(job.destroyed, 1);
    EXPECT_EQ(job.ran, 0);
    expectCounters(pool, 1, 0, 0, 1, 0);
    tuzFutureRelease(f);
    tuzCancelDestroy(parent);
    closeAndDestroy(pool);
}

TEST(TaskPool, FullQueueRefusesThenPurgesCancelledEntries)
{
    xtaskpool *pool = makePool(1, 2);
    Blocker blocker(pool);
    Job queued[2], extra;
    xfuture *f[2];
    for (int i = 0; i < 2; ++i) {
        xtaskargs a = argsOf();
        f[i] = tuzTaskSubmit(pool, runJob, &queued[i], &a);
        ASSERT_NE(f[i], nullptr);
    }
    xtaskargs a = argsOf();
    EXPECT_EQ(tuzTaskSubmit(pool, runJob, &extra, &a), nullptr);
    expectError({ XERR_AGAIN, "tuz.core", 1, "capacity" });
    EXPECT_EQ(extra.destroyed, 0); // the data stays with the caller

    // Their tokens requested, the queued entries make room for a new one.
    for (xfuture *q : f)
        EXPECT_TRUE(tuzFutureCancel(q));
    xfuture *g = tuzTaskSubmit(pool, runJob, &extra, &a);
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tuzFutureState(f[i]), XFUTURE_CANCELLED);
        EXPECT_EQ(queued[i].destroyed, 1);
        EXPECT_EQ(queued[i].ran, 0);
        tuzFutureRelease(f[i]);
    }
    blocker.release.count_down();
    EXPECT_EQ(tuzFutureWait(g), XWAIT_OK);
    EXPECT_EQ(extra.ran, 1);
    tuzFutureRelease(g);
    EXPECT_TRUE(tuzTaskPoolClose(pool));
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    expectCounters(pool, 4, 2, 0, 2, 1);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, WaitingSubmissions)
{
    xtaskpool *pool = makePool(1, 1);
    Blocker blocker(pool);
    Job filler;
    xtaskargs a = argsOf();
    xfuture *queued = tuzTaskSubmit(pool, runJob, &filler, &a);
    ASSERT_NE(queued, nullptr);

    Job refused;
    EXPECT_EQ(tuzTaskSubmitFor(pool, runJob, &refused, &a, 0), nullptr);
    expectError({ XERR_TIMEOUT, "tuz.core", 1, "wait" });
    xcancel *token = tuzCancelCreate();
    tuzCancelRequest(token);
    EXPECT_EQ(tuzTaskSubmitForCancel(pool, runJob, &refused, &a, TUZ_WAIT_FOREVER, token), nullptr);
    expectError({ XERR_CANCELLED, "tuz.core", 1, "cancel" });
    tuzCancelDestroy(token);
    EXPECT_EQ(tuzTaskSubmitFor(pool, runJob, &refused, &a, -5), nullptr);
    expectWaitError();
    EXPECT_EQ(refused.destroyed, 0);

    // A token fired from another thread ends a blocked wait.
    token = tuzCancelCreate();
    std::thread canceller([&] { tuzCancelRequest(token); });
    EXPECT_EQ(tuzTaskSubmitForCancel(pool, runJob, &refused, &a, TUZ_WAIT_FOREVER, token), nullptr);
    expectError({ XERR_CANCELLED, "tuz.core", 1, "cancel" });
    canceller.join();
    tuzCancelDestroy(token);

    // Room made by the worker lets a blocked submitter in.
    Job waiting;
    std::thread releaser([&] { blocker.release.count_down(); });
    xfuture *w = tuzTaskSubmitWait(pool, runJob, &waiting, &a);
    ASSERT_NE(w, nullptr);
    releaser.join();
    EXPECT_EQ(tuzFutureWait(w), XWAIT_OK);
    EXPECT_EQ(waiting.ran, 1);
    tuzFutureRelease(w);
    tuzFutureRelease(queued);
    EXPECT_TRUE(tuzTaskPoolClose(pool));
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    expectCounters(pool, 3, 3, 0, 0, 3); // the bad time-out was refused before admission
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, WorkerWaitingOnItsOwnFullPoolGetsState)
{
    xtaskpool *pool = makePool(1, 1);
    std::latch started(1), queuedOne(1);
    xerrkind kind = XERR_NONE;
    bool refused = false, isWorker = false, destroyed = true;
    Job outer, inner, filler;
    outer.body = [&](xcancel *, xtaskvalue *) {
        started.count_down();
        isWorker = tuzTaskPoolIsCurrentWorkerV1(pool);
        queuedOne.wait();
        xtaskargs a = argsOf();
        refused = tuzTaskSubmitWait(pool, runJob, &inner, &a) == nullptr;
        kind = tuzErrorKind(tuzGetError());
        tuzClearError();
        destroyed = tuzTaskPoolDestroy(pool);
        tuzClearError();
        EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_ERROR);
        tuzClearError();
        EXPECT_EQ(tuzTaskPoolTryJoinV1(pool), XWAIT_ERROR);
        tuzClearError();
        return XTASK_SUCCESS;
    };
    xtaskargs a = argsOf();
    xfuture *f = tuzTaskSubmit(pool, runJob, &outer, &a);
    started.wait();
    xfuture *g = tuzTaskSubmit(pool, runJob, &filler, &a);
    ASSERT_NE(g, nullptr);
    queuedOne.count_down();
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_TRUE(isWorker);
    EXPECT_FALSE(tuzTaskPoolIsCurrentWorkerV1(pool));
    EXPECT_TRUE(refused);
    EXPECT_EQ(kind, XERR_STATE);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(inner.destroyed, 0);
    tuzFutureRelease(f);
    tuzFutureRelease(g);
    closeAndDestroy(pool);
}

TEST(TaskPool, CloseWaitAndJoin)
{
    xtaskpool *pool = makePool(2, 0);
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_ERROR); // still open
    expectState();
    EXPECT_EQ(tuzTaskPoolTryJoinV1(pool), XWAIT_ERROR);
    expectState();
    xfuture *f;
    {
        Blocker blocker(pool);
        EXPECT_TRUE(tuzTaskPoolClose(pool));
        EXPECT_TRUE(tuzTaskPoolClose(pool));
        Job late;
        xtaskargs a = argsOf();
        EXPECT_EQ(tuzTaskSubmit(pool, runJob, &late, &a), nullptr);
        expectError({ XERR_CLOSED, "tuz.core", 1, "close" });
        EXPECT_EQ(tuzTaskPoolWaitFor(pool, 0), XWAIT_TIMEOUT);
        xcancel *token = tuzCancelCreate();
        tuzCancelRequest(token);
        EXPECT_EQ(tuzTaskPoolWaitForCancel(pool, TUZ_WAIT_FOREVER, token), XWAIT_CANCELLED);
        tuzCancelDestroy(token);
        EXPECT_EQ(tuzTaskPoolTryJoinV1(pool), XWAIT_TIMEOUT);
        EXPECT_EQ(tuzGetError(), nullptr);
        f = tuzFutureRef(blocker.future);
        blocker.release.count_down();
    }
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    tuzFutureRelease(f);
    // The call is the poll: workers exit on their own, and any thread's
    // mutation scope makes the freeze busy, so even a joined pool may answer
    // TIMEOUT once.
    auto pollJoin = [pool] {
        xwaitresult r;
        while ((r = tuzTaskPoolTryJoinV1(pool)) == XWAIT_TIMEOUT)
            std::this_thread::yield();
        return r;
    };
    EXPECT_EQ(pollJoin(), XWAIT_OK);
    EXPECT_EQ(pollJoin(), XWAIT_OK);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
    EXPECT_TRUE(tuzTaskPoolDestroy(nullptr));
}

TEST(TaskPool, CancelSettlesQueuedAndAsksRunning)
{
    xtaskpool *pool = makePool(1, 0);
    std::latch started(1);
    Job running;
    running.body = [&](xcancel *cancel, xtaskvalue *) {
        started.count_down();
        while (!tuzCancelRequested(cancel))
            std::this_thread::yield();
        return XTASK_CANCELLED;
    };
    xtaskargs a = argsOf();
    xfuture *r = tuzTaskSubmit(pool, runJob, &running, &a);
    started.wait();
    Job queued[3];
    xfuture *q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = tuzTaskSubmit(pool, runJob, &queued[i], &a);
    EXPECT_TRUE(tuzTaskPoolCancel(pool));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tuzFutureState(q[i]), XFUTURE_CANCELLED);
        EXPECT_EQ(queued[i].ran, 0);
        EXPECT_EQ(queued[i].destroyed, 1);
        tuzFutureRelease(q[i]);
    }
    EXPECT_EQ(tuzFutureWait(r), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(r), XFUTURE_CANCELLED);
    tuzFutureRelease(r);
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    xtaskpoolstats s = statsOf(pool);
    EXPECT_TRUE(s.Closed && s.Cancelling);
    expectCounters(pool, 4, 0, 0, 4, 0);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, CreateUnwindsWhenSomethingCannotStart)
{
    // Every budget below what a 4-worker pool needs fails somewhere on the
    // way (pool, worker array, the n-th thread): null, MEMORY, nothing left.
    xtaskpoolconfig c = { 4, 0, 0 };
    xtaskpool *pool = nullptr;
    size_t limit = 16, failures = 0;
    for (; !pool; limit += 16) {
        xallocationbudget *budget;
        ASSERT_TRUE(tuzAllocationBudgetCreate(limit, &budget));
        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        pool = tuzTaskPoolCreate(&c);
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        tuzAllocationBudgetFree(budget);
        if (!pool) {
            ++failures;
            expectError({ XERR_MEMORY, "tuz.memory", 1, "allocate" });
        }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(statsOf(pool).Threads, 4u);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, SubmissionsThatCannotBeMadeKeepTheirData)
{
    xtaskpool *pool = makePool(1, 0);
    Job job;
    xtaskargs a = argsOf();
    xfuture *f = nullptr;
    size_t failures = 0;
    for (size_t limit = 16; !f; limit += 16) {
        xallocationbudget *budget;
        ASSERT_TRUE(tuzAllocationBudgetCreate(limit, &budget));
        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        f = tuzTaskSubmit(pool, runJob, &job, &a);
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        tuzAllocationBudgetFree(budget);
        if (!f) {
            ++failures;
            expectError({ XERR_MEMORY, "tuz.memory", 1, "allocate" });
            EXPECT_EQ(job.destroyed, 0);
        }
    }
    EXPECT_GT(failures, 2u); // the job, its future block, its token
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(job.ran, 1);
    tuzFutureRelease(f);
    closeAndDestroy(pool);
}

struct ExitContext {
    std::atomic<int> exits{ 0 };
    std::atomic<int> drops{ 0 };
};

bool noCount(const void *, size_t *) { return false; }
bool noTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kOpaqueOps = { noCount, noTrace };

TEST(TaskPool, WorkerExitContext)
{
    const xtaskpoolworkerexitownershipv1 policy = {
        sizeof(xtaskpoolworkerexitownershipv1),
        [](ptr d) { static_cast<ExitContext *>(d)->exits++; },
        [](ptr d, ptr) { static_cast<ExitContext *>(d)->drops++; },
        &kOpaqueOps,
    };
    ExitContext ctx;
    xtaskpoolconfig c = { 3, 0, 0 };
    xtaskpoolworkerexitownershipv1 shortPolicy = policy;
    shortPolicy.size--;
    xtaskpoolworkerexitownershipv1 noDrop = policy;
    noDrop.Drop = nullptr;
    EXPECT_EQ(tuzTaskPoolCreateOwnedExitV1(&c, &ctx, &shortPolicy), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTaskPoolCreateOwnedExitV1(&c, &ctx, &noDrop), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTaskPoolCreateOwnedExitV1(&c, nullptr, &policy), nullptr);
    expectArgument();
    xtaskpoolconfig tooMany = { TUZ_TASK_POOL_THREAD_LIMIT + 1, 0, 0 };
    EXPECT_EQ(tuzTaskPoolCreate(&tooMany), nullptr);
    expectArgument();
    EXPECT_EQ(ctx.exits + ctx.drops, 0);

    xtaskpool *pool = tuzTaskPoolCreateOwnedExitV1(&c, &ctx, &policy);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(statsOf(pool).Threads, 3u);
    EXPECT_EQ(statsOf(pool).QueueLimit, TUZ_TASK_POOL_QUEUE_LIMIT_DEFAULT);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool)); // without Close: Destroy closes
    EXPECT_EQ(ctx.exits, 3);
    EXPECT_EQ(ctx.drops, 1);

    pool = tuzTaskPoolCreate(nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(statsOf(pool).Threads, std::min(tuzCpuCount(), TUZ_TASK_POOL_THREAD_LIMIT));
    EXPECT_FALSE(tuzTaskPoolGet(pool, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzTaskPoolGet(nullptr, nullptr));
    expectArgument();
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskPool, LeasesHoldDestroyAndTailNodesRunOnWorkers)
{
    xtaskpool *pool = makePool(2, 0);
    ASSERT_TRUE(tuzTaskPoolLeaseAcquire(pool));
    EXPECT_FALSE(tuzTaskPoolDestroy(pool));
    expectState();
    xtaskpoolstats s = statsOf(pool);
    EXPECT_TRUE(s.Closed);

    struct Tail {
        xtasktailnode node;
        std::latch ran{ 1 };
        std::thread::id where;
        xtaskpool *pool;
        bool onWorker = false;
    } tail;
    tail.pool = pool;
    tuzTaskPoolPostNode(pool, &tail.node, [](ptr d) {
        auto *t = static_cast<Tail *>(d);
        t->where = std::this_thread::get_id();
        t->onWorker = tuzTaskPoolIsCurrentWorkerV1(t->pool);
        t->ran.count_down();
    }, &tail);
    tail.ran.wait();
    EXPECT_NE(tail.where, std::this_thread::get_id());
    EXPECT_TRUE(tail.onWorker);
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);

    bool inline_ = false;
    tuzTaskPoolPostNode(nullptr, nullptr, [](ptr d) { *static_cast<bool *>(d) = true; }, &inline_);
    EXPECT_TRUE(inline_);

    EXPECT_FALSE(tuzTaskPoolDestroy(pool)); // still leased: may be repeated
    tuzClearError();
    tuzTaskPoolLeaseRelease(pool);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

/* ---- result and data policies ---- */

std::atomic<int> gPayloadDrops{ 0 };
std::atomic<int> gDataDrops{ 0 };
int gPayload = 0;

void dropPayload(ptr, ptr) { gPayloadDrops++; }
bool tracePayload(const void *, tuzownershipvisitor, ptr) { return true; }
const xfuturepayloadownershipv1 kPayload = { sizeof(xfuturepayloadownershipv1), dropPayload, tracePayload };

xtaskoutcome ownedResult(xcancel *, ptr data, xtaskvalue *r)
{
    r->Value = &gPayload;
    r->Destroy = data ? reinterpret_cast<xfuturefreeproc>(data) : dropPayload;
    return XTASK_SUCCESS;
}

TEST(TaskPool, ResultPoliciesAreChecked)
{
    gPayloadDrops = 0;
    xtaskpool *pool = makePool(1, 0);
    EXPECT_EQ(tuzTaskSubmitTraced(pool, ownedResult, nullptr, nullptr, nullptr), nullptr);
    expectArgument();
    xfuturepayloadownershipv1 bad = kPayload;
    bad.Trace = nullptr;
    EXPECT_EQ(tuzTaskSubmitOwnedPolicyV1(pool, ownedResult, nullptr, nullptr, &bad), nullptr);
    expectArgument();

    xfuture *good = tuzTaskSubmitOwnedPolicyV1(pool, ownedResult, nullptr, nullptr, &kPayload);
    ASSERT_EQ(tuzFutureWait(good), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(good), XFUTURE_RESOLVED);

    // A destroy other than the policy's Drop fails the task; the result goes.
    xfuturefreeproc other = [](ptr, ptr) { gPayloadDrops += 10; };
    xfuture *mismatch = tuzTaskSubmitOwnedPolicyV1(pool, ownedResult, reinterpret_cast<ptr>(other), nullptr, &kPayload);
    ASSERT_EQ(tuzFutureWait(mismatch), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(mismatch), XFUTURE_FAILED);
    EXPECT_EQ(tuzErrorKind(tuzFutureError(mismatch)), XERR_STATE);

    xfuture *traced = tuzTaskSubmitTraced(pool, ownedResult, nullptr, nullptr, tracePayload);
    ASSERT_EQ(tuzFutureWait(traced), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(traced), XFUTURE_RESOLVED);
    EXPECT_EQ(gPayloadDrops, 10); // the two owned results live in their futures
    for (xfuture *f : { good, mismatch, traced })
        tuzFutureRelease(f);
    EXPECT_TRUE(tuzTaskPoolClose(pool));
    EXPECT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    EXPECT_EQ(gPayloadDrops, 12);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

xtaskoutcome dataProc(xcancel *, ptr data, xtaskvalue *)
{
    ++*static_cast<int *>(data);
    return XTASK_SUCCESS;
}

void dropData(ptr data, ptr context)
{
    EXPECT_EQ(context, nullptr);
    ++*static_cast<int *>(data);
    gDataDrops++;
}

const xtaskdataownershipv1 kData = { sizeof(xtaskdataownershipv1), dataProc, dropData, &kOpaqueOps };

TEST(TaskPool, OwnedJobTakesItsDataPolicy)
{
    gDataDrops = 0;
    xtaskpool *pool = makePool(1, 0);
    int data = 0;
    xtaskdataownershipv1 bad = kData;
    bad.Ops = nullptr;
    EXPECT_EQ(tuzTaskSubmitOwnedJobV1(pool, &data, nullptr, &bad, &kPayload), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTaskSubmitOwnedJobV1(pool, nullptr, nullptr, &kData, &kPayload), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTaskSubmitOwnedJobV1(pool, &data, nullptr, &kData, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(data, 0);
    xfuture *f = tuzTaskSubmitOwnedJobV1(pool, &data, nullptr, &kData, &kPayload);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    EXPECT_EQ(data, 2); // the policy's Proc, then its Drop
    EXPECT_EQ(gDataDrops, 1);
    tuzFutureRelease(f);
    closeAndDestroy(pool);
}

/* ---- jobs as an engine runs them ---- */

TEST(TaskJob, DrivenAsANetworkWorker)
{
    Job ok;
    ok.body = [](xcancel *, xtaskvalue *r) {
        r->Value = &gPayload;
        return XTASK_SUCCESS;
    };
    xtaskargs a = argsOf();
    xfuture *f;
    xtaskjob *job = tuzTaskJobCreate(runJob, &ok, &a, &f);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(tuzTaskJobMarkQueued(job));
    EXPECT_FALSE(tuzFutureDone(f));
    EXPECT_EQ(tuzTaskJobRun(job), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureValue(f), &gPayload);
    tuzTaskJobRelease(job, false);
    EXPECT_FALSE(tuzTaskJobMarkQueued(nullptr));
    expectArgument();
    EXPECT_EQ(ok.destroyed, 1);
    tuzFutureRelease(f);

    Job cancelled;
    job = tuzTaskJobCreate(runJob, &cancelled, &a, &f);
    tuzTaskJobMarkQueued(job);
    EXPECT_EQ(tuzTaskJobCancel(job), XFUTURE_CANCELLED);
    tuzTaskJobRelease(job, false);
    EXPECT_EQ(cancelled.ran, 0);
    EXPECT_EQ(cancelled.destroyed, 1);
    tuzFutureRelease(f);

    struct FailCase {
        bool withError;
        xerrkind kind;
    };
    for (FailCase c : { FailCase{ true, XERR_CLOSED }, FailCase{ false, XERR_INTERNAL } }) {
        Job failed;
        job = tuzTaskJobCreate(runJob, &failed, &a, &f);
        xerror *e = tuzErrorCreate(XERR_CLOSED, "tuz.task.net", 2, "network engine stopped before the task deadline");
        EXPECT_EQ(tuzTaskJobFail(job, c.withError ? e : nullptr), XFUTURE_FAILED);
        tuzErrorFree(e);
        tuzTaskJobRelease(job, false);
        EXPECT_EQ(tuzErrorKind(tuzFutureError(f)), c.kind);
        EXPECT_EQ(failed.ran, 0);
        EXPECT_EQ(failed.destroyed, 1);
        tuzFutureRelease(f);
    }

    // Refused by the engine: the data stays with the caller, the future goes.
    Job refused;
    job = tuzTaskJobCreate(runJob, &refused, &a, &f);
    tuzTaskJobRelease(job, true);
    EXPECT_EQ(refused.destroyed, 0);

    // Released without running: the data goes first, then the future closes.
    Job dropped;
    job = tuzTaskJobCreate(runJob, &dropped, &a, &f);
    dropped.future = f;
    tuzTaskJobRelease(job, false);
    EXPECT_EQ(dropped.destroyed, 1);
    EXPECT_FALSE(dropped.settledBeforeDestroy);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CLOSED);
    tuzFutureRelease(f);

    int data = 0;
    xtaskjob *owned = tuzTaskJobCreateEx(nullptr, &data, nullptr, &kData, &kPayload, &f);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(tuzTaskJobRun(owned), XFUTURE_RESOLVED);
    tuzTaskJobRelease(owned, false);
    EXPECT_EQ(data, 2);
    tuzFutureRelease(f);
    EXPECT_EQ(tuzTaskJobCreateEx(runJob, &data, nullptr, &kData, nullptr, &f), nullptr);
    expectArgument();
    EXPECT_EQ(tuzTaskJobCreate(runJob, &data, nullptr, nullptr), nullptr);
    expectArgument();
}

/* ---- tasks on a coroutine scheduler ---- */

TEST(TaskCo, RunsOnTheSchedulerFromAnyThread)
{
    Job job;
    xtaskargs a = argsOf();
    EXPECT_EQ(tuzTaskCo(nullptr, runJob, &job, &a, 0), nullptr);
    expectState();

    xcosched *sched = tuzCoSchedCreate();
    xfuture *here = tuzTaskCo(sched, runJob, &job, &a, 0);
    ASSERT_NE(here, nullptr);
    Job foreign;
    xfuture *there = nullptr;
    std::thread([&] { there = tuzTaskCo(sched, runJob, &foreign, &a, 0); }).join();
    ASSERT_NE(there, nullptr);
    EXPECT_FALSE(tuzFutureDone(here));
    EXPECT_FALSE(tuzFutureDone(there));

    Job skipped;
    xfuture *cancelled = tuzTaskCo(sched, runJob, &skipped, &a, 0);
    tuzFutureCancel(cancelled);
    Job badStack;
    xfuture *failed = nullptr;
    std::thread([&] { failed = tuzTaskCo(sched, runJob, &badStack, &a, 1); }).join();

    // From inside a coroutine a NULL scheduler means its own.
    struct Inner {
        Job job;
        xfuture *future = nullptr;
    } inner;
    ASSERT_TRUE(tuzCoGo(sched, [](ptr d) -> ptr {
        auto *in = static_cast<Inner *>(d);
        xtaskargs args = argsOf();
        in->future = tuzTaskCo(nullptr, runJob, &in->job, &args, 0);
        return nullptr;
    }, &inner, nullptr));

    EXPECT_TRUE(tuzCoSchedRun(sched));
    EXPECT_EQ(tuzFutureState(here), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureState(there), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureState(cancelled), XFUTURE_CANCELLED);
    EXPECT_EQ(tuzFutureState(failed), XFUTURE_FAILED); // the stack size is refused there
    ASSERT_NE(inner.future, nullptr);
    EXPECT_EQ(tuzFutureState(inner.future), XFUTURE_RESOLVED);
    EXPECT_EQ(job.ran + foreign.ran + inner.job.ran, 3);
    EXPECT_EQ(skipped.ran + badStack.ran, 0);
    for (Job *j : { &job, &foreign, &skipped, &badStack, &inner.job })
        EXPECT_EQ(j->destroyed, 1);
    for (xfuture *f : { here, there, cancelled, failed, inner.future })
        tuzFutureRelease(f);
    EXPECT_TRUE(tuzCoSchedDestroy(sched));
    tuzCoThreadDetach();
}

/* ---- many threads ---- */

TEST(TaskPoolThreads, RandomCancelsKeepTheCountersExact)
{
    constexpr int kSubmitters = 4, kPerSubmitter = 300;
    xtaskpool *pool = makePool(4, 16);
    std::vector<Job> jobs(kSubmitters * kPerSubmitter);
    std::vector<xfuture *> futures(jobs.size(), nullptr);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].body = [i](xcancel *cancel, xtaskvalue *) {
            for (int spin = 0; spin < 50; ++spin)
                if (tuzCancelRequested(cancel))
                    return XTASK_CANCELLED;
            if (i % 7 == 0) {
                tuzSetErrorKind(XERR_IO);
                return XTASK_FAILED;
            }
            return XTASK_SUCCESS;
        };
    }
    std::atomic<int> accepted{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            xtaskargs a = argsOf();
            for (int n = 0; n < kPerSubmitter; ++n) {
                size_t i = t * kPerSubmitter + n;
                xfuture *f = rng() % 2 ? tuzTaskSubmitWait(pool, runJob, &jobs[i], &a)
                                       : tuzTaskSubmit(pool, runJob, &jobs[i], &a);
                if (!f) {
                    tuzClearError();
                    continue;
                }
                accepted++;
                futures[i] = f;
                if (rng() % 3 == 0)
                    tuzFutureCancel(f);
            }
        });
    }
    threads.emplace_back([&] {
        while (accepted.load() < kSubmitters * kPerSubmitter / 2)
            std::this_thread::yield();
        tuzTaskPoolCancel(pool);
    });
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    xtaskpoolstats s = statsOf(pool);
    EXPECT_EQ(s.Completed, s.Succeeded + s.Failed + s.Cancelled);
    EXPECT_EQ(s.Submitted, static_cast<uint64_t>(accepted.load()));
    EXPECT_EQ(s.Completed, s.Submitted);
    EXPECT_EQ(s.Submitted + s.Rejected, jobs.size());
    EXPECT_EQ(s.Queued + s.Running, 0u);
    uint64_t resolved = 0, failed = 0, cancelled = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!futures[i]) {
            EXPECT_EQ(jobs[i].destroyed, 0);
            continue;
        }
        EXPECT_EQ(jobs[i].destroyed, 1);
        xfuturestate st = tuzFutureState(futures[i]);
        (st == XFUTURE_RESOLVED ? resolved : st == XFUTURE_FAILED ? failed : cancelled)++;
        tuzFutureRelease(futures[i]);
    }
    EXPECT_EQ(resolved, s.Succeeded);
    EXPECT_EQ(failed, s.Failed);
    EXPECT_EQ(cancelled, s.Cancelled);
    EXPECT_GT(s.Cancelled, 0u);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

/* A pool cancel walks the running jobs and requests their tokens while
 * workers finish others and take the next: it must only reach jobs still
 * listed (ASan sees a token touched after its job let go of it). Jobs also
 * submit children to their own pool, refused once the cancel has closed it.
 * Every accepted future settles once, every job's data is destroyed once,
 * and the counters add up. */
TEST(TaskPoolThreads, CancelLandingWhileJobsFinishReachesOnlyListedJobs)
{
    constexpr int kRounds = 30, kJobs = 200;
    for (int round = 0; round < kRounds; ++round) {
        xtaskpool *pool = makePool(4, 64);
        std::vector<Job> jobs(kJobs), children(kJobs);
        std::vector<std::atomic<xfuture *>> childFutures(kJobs);
        std::atomic<int> accepted{ 0 }, childRefused{ 0 };
        for (int i = 0; i < kJobs; ++i) {
            jobs[i].body = [&, i](xcancel *cancel, xtaskvalue *) {
                if (i % 3 == 0) {
                    xtaskargs a = argsOf();
                    xfuture *f = tuzTaskSubmit(pool, runJob, &children[i], &a);
                    if (f) {
                        accepted++;
                        childFutures[i] = f;
                    } else {
                        tuzClearError();
                        childRefused++;
                    }
                }
                for (int spin = 0; spin < 20 * (i % 4); ++spin)
                    if (tuzCancelRequested(cancel))
                        return XTASK_CANCELLED;
                return XTASK_SUCCESS;
            };
        }
        std::vector<xfuture *> futures(kJobs, nullptr);
        std::mt19937 rng(round);
        int cancelAt = (int)(rng() % kJobs);
        std::thread canceller([&] {
            while (accepted.load() < cancelAt)
                std::this_thread::yield();
            EXPECT_TRUE(tuzTaskPoolCancel(pool));
        });
        int refused = 0;
        for (int i = 0; i < kJobs; ++i) {
            xtaskargs a = argsOf();
            futures[i] = tuzTaskSubmitWait(pool, runJob, &jobs[i], &a);
            if (futures[i])
                accepted++;
            else {
                tuzClearError();
                refused++;
            }
        }
        canceller.join();
        ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
        xtaskpoolstats s = statsOf(pool);
        EXPECT_EQ(s.Submitted, (uint64_t)accepted.load());
        EXPECT_EQ(s.Completed, s.Submitted);
        EXPECT_EQ(s.Completed, s.Succeeded + s.Failed + s.Cancelled);
        EXPECT_EQ(s.Rejected, (uint64_t)(refused + childRefused.load()));
        EXPECT_EQ(s.Queued + s.Running, 0u);
        for (int i = 0; i < kJobs; ++i) {
            EXPECT_EQ(jobs[i].destroyed, futures[i] ? 1 : 0);
            if (futures[i]) {
                EXPECT_TRUE(tuzFutureDone(futures[i]));
                tuzFutureRelease(futures[i]);
            }
            xfuture *child = childFutures[i].load();
            EXPECT_EQ(children[i].destroyed, child ? 1 : 0);
            if (child) {
                EXPECT_TRUE(tuzFutureDone(child));
                tuzFutureRelease(child);
            }
        }
        EXPECT_TRUE(tuzTaskPoolDestroy(pool));
    }
}

/* Submitters blocked on a full queue are let in one by one as workers take
 * jobs: a lost room signal leaves one asleep until its generous time-out,
 * and shows as a refusal. */
TEST(TaskPoolThreads, SubmittersBlockedOnAFullQueueAreAllLetIn)
{
    constexpr int kSubmitters = 4, kPerSubmitter = 500;
    xtaskpool *pool = makePool(2, 2);
    std::atomic<int> refused{ 0 }, ran{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < kPerSubmitter; ++n) {
                xfuture *f = tuzTaskSubmitFor(pool,
                                              [](xcancel *, ptr d, xtaskvalue *) {
                                                  ++*static_cast<std::atomic<int> *>(d);
                                                  return XTASK_SUCCESS;
                                              },
                                              &ran, nullptr, 60000);
                if (!f) {
                    tuzClearError();
                    refused++;
                    continue;
                }
                tuzFutureRelease(f);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(tuzTaskPoolClose(pool));
    ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    EXPECT_EQ(ran.load(), kSubmitters * kPerSubmitter);
    expectCounters(pool, kSubmitters * kPerSubmitter, kSubmitters * kPerSubmitter, 0, 0, 0);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

/* Idle workers watch for work a moment before sleeping, and a submission
 * wakes a sleeper only when no watcher covers it. Jobs and tail nodes that
 * arrive at random points of that hand-over (from several threads, with
 * cancels and the occasional full queue) must each be taken: a stranded one
 * shows as a wait that runs out. */
TEST(TaskPoolThreads, WorkArrivingAsWorkersGoIdleIsAlwaysTaken)
{
    constexpr int kSubmitters = 4, kRounds = 600;
    xtaskpool *pool = makePool(3, 4);
    ASSERT_TRUE(tuzTaskPoolLeaseAcquire(pool));
    std::atomic<int> tailsRun{ 0 }, stranded{ 0 }, accepted{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            xtasktailnode nodes[2];
            std::atomic<int> nodeRuns{ 0 };
            for (int round = 0; round < kRounds; ++round) {
                // Land anywhere in a worker's watch, including after it.
                for (uint32_t spin = rng() % 3000; spin; --spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                xfuture *f[3] = {};
                int jobs = 1 + (int)(rng() % 3);
                for (int j = 0; j < jobs; ++j) {
                    f[j] = tuzTaskSubmit(pool, [](xcancel *, ptr, xtaskvalue *) { return XTASK_SUCCESS; }, nullptr,
                                         nullptr);
                    if (!f[j]) {
                        tuzClearError(); // a full queue refuses
                        continue;
                    }
                    accepted++;
                    if (rng() % 5 == 0)
                        tuzFutureCancel(f[j]);
                }
                int before = nodeRuns.load();
                if (round % 4 == 0)
                    tuzTaskPoolPostNode(pool, &nodes[round / 4 % 2], [](ptr d) { ++*static_cast<std::atomic<int> *>(d); },
                                        &nodeRuns);
                for (xfuture *x : f) {
                    if (!x)
                        continue;
                    if (tuzFutureWaitFor(x, 60000) != XWAIT_OK)
                        stranded++;
                    tuzFutureRelease(x);
                }
                if (round % 4 == 0) {
                    // The node is posted again later: it must have run first.
                    while (nodeRuns.load() == before)
                        std::this_thread::yield();
                    tailsRun++;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(stranded.load(), 0);
    EXPECT_EQ(tailsRun.load(), kSubmitters * kRounds / 4);
    tuzTaskPoolLeaseRelease(pool);
    ASSERT_TRUE(tuzTaskPoolClose(pool));
    ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    xtaskpoolstats s = statsOf(pool);
    EXPECT_EQ(s.Submitted, static_cast<uint64_t>(accepted.load()));
    EXPECT_EQ(s.Completed, s.Submitted);
    EXPECT_EQ(s.Queued + s.Running, 0u);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

/* Submissions from outside (blocking on a small queue) and from inside jobs,
 * futures cancelled at random, and a close followed by join polling, all at
 * once: every accepted job runs at most once, a resolved one exactly once,
 * every accepted job's data goes exactly once, a refused one keeps it, and
 * the join only succeeds once nothing is left. */
TEST(TaskPoolThreads, EveryJobRunsOnceWhileSubmitsCancelsAndJoinRace)
{
    constexpr int kRounds = 8, kSubmitters = 3, kPerSubmitter = 150, kJobs = kSubmitters * kPerSubmitter;
    struct Item {
        Job job, child;
        std::atomic<xfuture *> future{ nullptr }, childFuture{ nullptr };
    };
    for (int round = 0; round < kRounds; ++round) {
        xtaskpool *pool = makePool(4, 8);
        std::vector<Item> items(kJobs);
        std::atomic<int> accepted{ 0 }, refused{ 0 }, submittersDone{ 0 };
        for (int i = 0; i < kJobs; ++i) {
            items[i].job.body = [&, i](xcancel *, xtaskvalue *) {
                if (i % 2 == 0) {
                    xtaskargs a = argsOf();
                    if (xfuture *f = tuzTaskSubmit(pool, runJob, &items[i].child, &a)) {
                        accepted++;
                        items[i].childFuture = f;
                    } else {
                        tuzClearError(); // full or closed
                        refused++;
                    }
                }
                return XTASK_SUCCESS;
            };
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kSubmitters; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < kPerSubmitter; ++n) {
                    Item &it = items[t * kPerSubmitter + n];
                    xtaskargs a = argsOf();
                    xfuture *f = tuzTaskSubmitWait(pool, runJob, &it.job, &a);
                    if (!f) {
                        tuzClearError(); // closed
                        refused++;
                        continue;
                    }
                    accepted++;
                    it.future = f;
                }
                submittersDone++;
            });
        }
        threads.emplace_back([&] {
            std::mt19937 rng(round);
            for (int n = 0; submittersDone.load() < kSubmitters; ++n) {
                Item &it = items[rng() % kJobs];
                // Futures are released only once every thread has joined.
                if (xfuture *f = it.future.load(); f && rng() % 4 == 0)
                    tuzFutureCancel(f);
                if (n % 64 == 0)
                    std::this_thread::yield();
            }
        });
        threads.emplace_back([&, round] {
            while (accepted.load() < kJobs / 4 + round * kJobs / (2 * kRounds))
                std::this_thread::yield();
            EXPECT_TRUE(tuzTaskPoolClose(pool));
            xwaitresult r;
            while ((r = tuzTaskPoolTryJoinV1(pool)) == XWAIT_TIMEOUT)
                std::this_thread::yield();
            EXPECT_EQ(r, XWAIT_OK);
        });
        for (auto &t : threads)
            t.join();
        xtaskpoolstats s = statsOf(pool);
        EXPECT_EQ(s.Submitted, (uint64_t)accepted.load());
        EXPECT_EQ(s.Completed, s.Submitted);
        EXPECT_EQ(s.Rejected, (uint64_t)refused.load());
        EXPECT_EQ(s.Queued + s.Running, 0u);
        uint64_t resolved = 0, runs = 0;
        auto check = [&](Job &job, xfuture *f) {
            runs += job.ran;
            EXPECT_LE(job.ran, 1);
            EXPECT_EQ(job.destroyed, f ? 1 : 0);
            if (!f)
                return;
            ASSERT_TRUE(tuzFutureDone(f));
            if (tuzFutureState(f) == XFUTURE_RESOLVED) {
                resolved++;
                EXPECT_EQ(job.ran, 1);
            }
            tuzFutureRelease(f);
        };
        for (Item &it : items) {
            check(it.job, it.future.load());
            check(it.child, it.childFuture.load());
        }
        EXPECT_EQ(resolved, s.Succeeded);
        EXPECT_GE(runs, s.Succeeded);
        EXPECT_LE(runs, s.Succeeded + s.Cancelled);
        EXPECT_TRUE(tuzTaskPoolDestroy(pool));
    }
}

}  // namespace
