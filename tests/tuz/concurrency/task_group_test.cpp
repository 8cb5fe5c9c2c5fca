// ctest-label: concurrency
// Task groups: the active limit, sibling cancellation by outcome, first
// index, state and error, Done once closed and empty, settled items,
// reservations rolled back (start procedures, full pools, a capacity wait
// ended by the group's cancel, allocation failures), child groups, the
// parent token, waits, destroy with live items, coroutine tasks, and threads
// adding and settling at once under a limit.
#include <tuz/task.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

struct Pair {
    xfuture *future = nullptr;
    xpromise *promise = nullptr;
    Pair() { promise = tuzPromiseCreate(&future, nullptr); }
    ~Pair()
    {
        tuzPromiseRelease(promise);
        tuzFutureRelease(future);
    }
    bool cancelAsked() const
    {
        xcancel *t = tuzPromiseCancelToken(promise);
        bool asked = tuzCancelRequested(t);
        tuzCancelDestroy(t);
        return asked;
    }
};

xtaskgroupstats statsOf(const xtaskgroup *g)
{
    xtaskgroupstats s = {};
    EXPECT_TRUE(tuzTaskGroupGet(g, &s));
    return s;
}

bool doneResolved(const xtaskgroup *g)
{
    xfuture *done = tuzTaskGroupFuture(g);
    bool resolved = tuzFutureState(done) == XFUTURE_RESOLVED;
    tuzFutureRelease(done);
    return resolved;
}

xerror *ioError() { return tuzErrorCreate(XERR_IO, "test", 9, "item failed"); }

TEST(TaskGroup, LimitRefusesWithAgainUntilAnItemSettles)
{
    xtaskgroupconfig c = { nullptr, 2, 0 };
    xtaskgroup *g = tuzTaskGroupCreate(&c);
    ASSERT_NE(g, nullptr);
    Pair a, b, d;
    EXPECT_TRUE(tuzTaskGroupAdd(g, a.future));
    EXPECT_TRUE(tuzTaskGroupAdd(g, b.future));
    EXPECT_FALSE(tuzTaskGroupAdd(g, d.future));
    expectError({ XERR_AGAIN, "tuz.core", 1, "capacity" });
    EXPECT_TRUE(tuzPromiseResolve(a.promise, nullptr));
    EXPECT_TRUE(tuzTaskGroupAdd(g, d.future));
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Active, 2u);
    EXPECT_EQ(s.Added, 3u);
    EXPECT_EQ(s.Completed, 1u);
    EXPECT_EQ(s.Succeeded, 1u);
    EXPECT_EQ(s.Rejected, 1u);
    EXPECT_EQ(s.FirstIndex, SIZE_MAX);
    EXPECT_EQ(s.FirstState, XFUTURE_PENDING);
    EXPECT_TRUE(s.Accepting);
    tuzPromiseResolve(b.promise, nullptr);
    tuzPromiseResolve(d.promise, nullptr);
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    tuzTaskGroupDestroy(g);
}

TEST(TaskGroup, SiblingsCancelledOnTheConfiguredOutcome)
{
    struct Case {
        uint32_t cancelOn;
        xfuturestate bad;
        bool cancelsSiblings;
    };
    const Case cases[] = {
        { TUZ_TASK_GROUP_CANCEL_ON_FAILED, XFUTURE_FAILED, true },
        { TUZ_TASK_GROUP_CANCEL_ON_FAILED, XFUTURE_CANCELLED, false },
        { TUZ_TASK_GROUP_CANCEL_ON_CANCELLED, XFUTURE_CANCELLED, true },
        { TUZ_TASK_GROUP_CANCEL_ON_CLOSED, XFUTURE_CLOSED, true },
        { TUZ_TASK_GROUP_CANCEL_ON_STOPPED, XFUTURE_FAILED, true },
        { 0, XFUTURE_FAILED, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "CancelOn " << c.cancelOn << " state " << c.bad);
        xtaskgroupconfig config = { nullptr, 0, c.cancelOn };
        xtaskgroup *g = tuzTaskGroupCreate(&config);
        Pair items[3];
        for (Pair &p : items)
            ASSERT_TRUE(tuzTaskGroupAdd(g, p.future));
        xerror *e = ioError();
        if (c.bad == XFUTURE_FAILED)
            tuzPromiseReject(items[1].promise, e);
        else if (c.bad == XFUTURE_CANCELLED)
            tuzPromiseCancel(items[1].promise);
        else
            tuzPromiseClose(items[1].promise);
        EXPECT_EQ(items[0].cancelAsked(), c.cancelsSiblings);
        EXPECT_EQ(items[2].cancelAsked(), c.cancelsSiblings);
        xtaskgroupstats s = statsOf(g);
        EXPECT_EQ(s.Accepting, !c.cancelsSiblings);
        EXPECT_EQ(s.Cancelling, c.cancelsSiblings);
        EXPECT_EQ(s.FirstIndex, 1u);
        EXPECT_EQ(s.FirstState, c.bad);
        const xerror *first = tuzTaskGroupError(g);
        if (c.bad == XFUTURE_FAILED)
            EXPECT_EQ(first, e);
        else
            EXPECT_EQ(first, nullptr);
        tuzErrorFree(e);
        tuzPromiseCancel(items[0].promise);
        tuzPromiseResolve(items[2].promise, nullptr);
        EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
        EXPECT_TRUE(doneResolved(g)); // Done resolves even when items failed
        s = statsOf(g);
        EXPECT_EQ(s.Completed, 3u);
        EXPECT_EQ(s.Succeeded + s.Failed + s.Cancelled + s.Closed, 3u);
        tuzTaskGroupDestroy(g);
    }
    xtaskgroupconfig bad = { nullptr, 0, 8 };
    EXPECT_EQ(tuzTaskGroupCreate(&bad), nullptr);
    expectArgument();
}

TEST(TaskGroup, DoneOnceClosedAndEmpty)
{
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    xfuture *done = tuzTaskGroupFuture(g);
    EXPECT_FALSE(tuzFutureDone(done));
    EXPECT_TRUE(tuzTaskGroupClose(g));
    EXPECT_EQ(tuzFutureState(done), XFUTURE_RESOLVED);
    EXPECT_FALSE(tuzTaskGroupClose(g));
    EXPECT_EQ(tuzGetError(), nullptr);
    Pair late;
    EXPECT_FALSE(tuzTaskGroupAdd(g, late.future));
    expectError({ XERR_CLOSED, "tuz.core", 1, "close" });
    EXPECT_FALSE(statsOf(g).Accepting);
    EXPECT_EQ(statsOf(g).Rejected, 1u);
    tuzFutureRelease(done);
    tuzTaskGroupDestroy(g);

    g = tuzTaskGroupCreate(nullptr);
    Pair item;
    ASSERT_TRUE(tuzTaskGroupAdd(g, item.future));
    EXPECT_TRUE(tuzTaskGroupClose(g));
    EXPECT_FALSE(doneResolved(g)); // closed, not empty
    tuzPromiseResolve(item.promise, nullptr);
    EXPECT_TRUE(doneResolved(g));
    tuzTaskGroupDestroy(g);
}

TEST(TaskGroup, SettledFuturesAndTheGroupsOwnDone)
{
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    Pair settled;
    tuzPromiseCancel(settled.promise);
    EXPECT_TRUE(tuzTaskGroupAdd(g, settled.future));
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Active, 0u);
    EXPECT_EQ(s.Completed, 1u);
    EXPECT_EQ(s.Cancelled, 1u);
    EXPECT_EQ(s.FirstState, XFUTURE_CANCELLED);

    xfuture *done = tuzTaskGroupFuture(g);
    EXPECT_FALSE(tuzTaskGroupAdd(g, done));
    expectState();
    EXPECT_FALSE(tuzTaskGroupAdd(g, nullptr));
    expectArgument();
    EXPECT_EQ(statsOf(g).Rejected, 1u);
    EXPECT_EQ(statsOf(g).Active, 0u);
    tuzFutureRelease(done);
    tuzTaskGroupDestroy(g);
}

xfuture *failingStart(ptr data)
{
    if (data)
        tuzSetErrorInfo(XERR_IO, "test", 4, "start failed");
    return nullptr;
}

TEST(TaskGroup, StartRollsBackItsReservation)
{
    xtaskgroupconfig c = { nullptr, 1, 0 };
    xtaskgroup *g = tuzTaskGroupCreate(&c);
    int flag = 1;
    EXPECT_EQ(tuzTaskGroupStart(g, failingStart, &flag), nullptr);
    expectError({ XERR_IO, "test", 4, nullptr });
    EXPECT_EQ(tuzTaskGroupStart(g, failingStart, nullptr), nullptr);
    expectError({ XERR_INTERNAL, "tuz.core", 1, "invariant" });
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Active, 0u);
    EXPECT_EQ(s.Added, 0u);
    EXPECT_EQ(s.Rejected, 2u);

    // The slot is free again: a start that returns a future takes it.
    static Pair pair;
    xfuture *f = tuzTaskGroupStart(g, [](ptr) { return tuzFutureRef(pair.future); }, nullptr);
    EXPECT_EQ(f, pair.future);
    tuzFutureRelease(f);
    EXPECT_EQ(statsOf(g).Active, 1u);
    tuzPromiseResolve(pair.promise, nullptr);
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    tuzTaskGroupDestroy(g);
}

xtaskoutcome waitForCancel(xcancel *cancel, ptr data, xtaskvalue *)
{
    static_cast<std::latch *>(data)->count_down();
    while (!tuzCancelRequested(cancel))
        std::this_thread::yield();
    return XTASK_CANCELLED;
}

xtaskoutcome succeed(xcancel *, ptr, xtaskvalue *) { return XTASK_SUCCESS; }

xtaskoutcome waitForLatch(xcancel *, ptr data, xtaskvalue *)
{
    static_cast<std::latch *>(data)->wait();
    return XTASK_SUCCESS;
}

TEST(TaskGroup, PoolSubmissions)
{
    xtaskpoolconfig pc = { 1, 1, 0 };
    xtaskpool *pool = tuzTaskPoolCreate(&pc);
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    // The worker and the queue are held by tasks outside the group.
    std::latch release(1);
    xfuture *blocker = tuzTaskSubmit(pool, waitForLatch, &release, nullptr);
    xfuture *filler = nullptr;
    while (!(filler = tuzTaskSubmit(pool, succeed, nullptr, nullptr)))
        tuzClearError(); // until the worker has taken the blocker
    EXPECT_EQ(tuzTaskGroupSubmit(g, pool, succeed, nullptr, nullptr), nullptr);
    expectError({ XERR_AGAIN, "tuz.core", 1, "capacity" });
    EXPECT_EQ(tuzTaskGroupSubmitFor(g, pool, succeed, nullptr, nullptr, 0), nullptr);
    expectError({ XERR_TIMEOUT, "tuz.core", 1, "wait" });
    EXPECT_EQ(tuzTaskGroupSubmit(g, nullptr, succeed, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(statsOf(g).Rejected, 2u);
    EXPECT_EQ(statsOf(g).Active, 0u);

    // The group's cancel ends a capacity wait.
    xfuture *waited = nullptr;
    xerrkind waitKind = XERR_NONE;
    std::thread waiter([&] {
        waited = tuzTaskGroupSubmitWait(g, pool, succeed, nullptr, nullptr);
        waitKind = tuzErrorKind(tuzGetError());
    });
    while (statsOf(g).Active < 1)
        std::this_thread::yield(); // the waiter holds its reservation
    EXPECT_TRUE(tuzTaskGroupCancel(g));
    EXPECT_FALSE(tuzTaskGroupCancel(g));
    waiter.join();
    EXPECT_EQ(waited, nullptr);
    EXPECT_EQ(waitKind, XERR_CANCELLED);
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Active, 0u);
    EXPECT_EQ(s.Added, 0u);
    EXPECT_EQ(s.Rejected, 3u);
    tuzTaskGroupDestroy(g);
    release.count_down();
    for (xfuture *f : { blocker, filler }) {
        EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
        tuzFutureRelease(f);
    }

    // ... and reaches a running task through its token.
    g = tuzTaskGroupCreate(nullptr);
    std::latch started(1);
    xfuture *running = tuzTaskGroupSubmit(g, pool, waitForCancel, &started, nullptr);
    ASSERT_NE(running, nullptr);
    started.wait();
    EXPECT_TRUE(tuzTaskGroupCancel(g));
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(running), XFUTURE_CANCELLED);
    EXPECT_EQ(statsOf(g).Cancelled, 1u);
    EXPECT_EQ(statsOf(g).FirstState, XFUTURE_CANCELLED);
    tuzFutureRelease(running);
    tuzTaskGroupDestroy(g);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
}

TEST(TaskGroup, ChildGroupsReportToTheirParent)
{
    xtaskgroup *parent = tuzTaskGroupCreate(nullptr);
    xtaskgroup *quiet = tuzTaskGroupChild(parent, nullptr);
    xtaskgroup *failing = tuzTaskGroupChild(parent, nullptr);
    ASSERT_TRUE(quiet && failing);
    EXPECT_EQ(statsOf(parent).Active, 2u);
    Pair q, f1, f2;
    ASSERT_TRUE(tuzTaskGroupAdd(quiet, q.future));
    ASSERT_TRUE(tuzTaskGroupAdd(failing, f1.future));
    ASSERT_TRUE(tuzTaskGroupAdd(failing, f2.future));
    xerror *e = ioError();
    tuzPromiseReject(f1.promise, e);

    EXPECT_TRUE(tuzTaskGroupCancel(parent));
    EXPECT_TRUE(statsOf(quiet).Cancelling);
    EXPECT_TRUE(q.cancelAsked());
    EXPECT_TRUE(f2.cancelAsked());
    tuzPromiseCancel(q.promise);
    tuzPromiseCancel(f2.promise);
    EXPECT_EQ(tuzTaskGroupWait(parent), XWAIT_OK);
    xtaskgroupstats s = statsOf(parent);
    EXPECT_EQ(s.Cancelled, 1u); // the quiet child
    EXPECT_EQ(s.Failed, 1u);    // the child with a failed item
    EXPECT_EQ(tuzTaskGroupError(parent), e);
    EXPECT_EQ(tuzTaskGroupChild(nullptr, nullptr), nullptr);
    expectArgument();
    tuzErrorFree(e);
    tuzTaskGroupDestroy(quiet);
    tuzTaskGroupDestroy(failing);
    tuzTaskGroupDestroy(parent);
}

TEST(TaskGroup, ParentCloseClosesChildren)
{
    xtaskgroup *parent = tuzTaskGroupCreate(nullptr);
    xtaskgroup *child = tuzTaskGroupChild(parent, nullptr);
    EXPECT_TRUE(tuzTaskGroupClose(parent));
    EXPECT_FALSE(statsOf(child).Accepting);
    EXPECT_TRUE(doneResolved(child));
    EXPECT_TRUE(doneResolved(parent));
    EXPECT_EQ(statsOf(parent).Succeeded, 1u);
    tuzTaskGroupDestroy(child);
    tuzTaskGroupDestroy(parent);
}

TEST(TaskGroup, ParentTokenCancelsLikeCancel)
{
    xcancel *token = tuzCancelCreate();
    xtaskgroupconfig c = { token, 0, 0 };
    xtaskgroup *g = tuzTaskGroupCreate(&c);
    Pair item;
    ASSERT_TRUE(tuzTaskGroupAdd(g, item.future));
    tuzCancelRequest(token);
    EXPECT_TRUE(item.cancelAsked());
    EXPECT_TRUE(statsOf(g).Cancelling);
    EXPECT_FALSE(statsOf(g).Accepting);
    xcancel *own = tuzTaskGroupCancelToken(g);
    EXPECT_TRUE(tuzCancelRequested(own));
    tuzCancelDestroy(own);
    tuzPromiseCancel(item.promise);
    EXPECT_TRUE(doneResolved(g));
    tuzTaskGroupDestroy(g);

    // Born under a requested token: closed, cancelling, Done resolved.
    g = tuzTaskGroupCreate(&c);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(statsOf(g).Cancelling);
    EXPECT_TRUE(doneResolved(g));
    tuzTaskGroupDestroy(g);
    tuzCancelDestroy(token);
}

TEST(TaskGroup, WaitClosesAndTimesOut)
{
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    Pair item;
    ASSERT_TRUE(tuzTaskGroupAdd(g, item.future));
    EXPECT_EQ(tuzTaskGroupWaitFor(g, 0), XWAIT_TIMEOUT);
    EXPECT_FALSE(statsOf(g).Accepting);
    xcancel *token = tuzCancelCreate();
    tuzCancelRequest(token);
    EXPECT_EQ(tuzTaskGroupWaitForCancel(g, TUZ_WAIT_FOREVER, token), XWAIT_CANCELLED);
    EXPECT_EQ(tuzTaskGroupWaitFor(g, -3), XWAIT_ERROR);
    expectWaitError();
    std::thread settler([&] { tuzPromiseResolve(item.promise, nullptr); });
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    settler.join();
    tuzCancelDestroy(token);
    tuzTaskGroupDestroy(g);
}

TEST(TaskGroup, DestroyCancelsLiveItemsAndFreesOnTheirSettlement)
{
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    Pair item;
    xfuture *done;
    ASSERT_TRUE(tuzTaskGroupAdd(g, item.future));
    done = tuzTaskGroupFuture(g);
    tuzTaskGroupDestroy(g);
    EXPECT_TRUE(item.cancelAsked());
    EXPECT_FALSE(tuzFutureDone(done));
    tuzPromiseCancel(item.promise); // the group's memory goes with its last item
    EXPECT_EQ(tuzFutureState(done), XFUTURE_RESOLVED);
    tuzFutureRelease(done);
}

TEST(TaskGroup, CoroutineTasks)
{
    xcosched *sched = tuzCoSchedCreate();
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    xfuture *f = tuzTaskGroupCo(g, sched, succeed, nullptr, nullptr, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tuzTaskGroupCo(g, sched, nullptr, nullptr, nullptr, 0), nullptr);
    expectArgument();
    EXPECT_TRUE(tuzCoSchedRun(sched));
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    EXPECT_EQ(statsOf(g).Succeeded, 1u);
    tuzFutureRelease(f);
    tuzTaskGroupDestroy(g);
    EXPECT_TRUE(tuzCoSchedDestroy(sched));
    tuzCoThreadDetach();
}

TEST(TaskGroup, FailedAllocationsLeaveNothingBehind)
{
    // Below what a group needs, creation unwinds (token, Done, its producer
    // binding, the own watch); a full budget refuses an item with MEMORY.
    xtaskgroup *g = nullptr;
    size_t failures = 0;
    Pair p;
    for (size_t limit = 16; !g; limit += 16) {
        xallocationbudget *budget;
        ASSERT_TRUE(tuzAllocationBudgetCreate(limit, &budget));
        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        g = tuzTaskGroupCreate(nullptr);
        if (g) {
            EXPECT_FALSE(tuzTaskGroupAdd(g, p.future));
            expectError({ XERR_MEMORY, "tuz.memory", 1, "allocate" });
        }
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        tuzAllocationBudgetFree(budget);
        if (!g) {
            ++failures;
            expectError({ XERR_MEMORY, "tuz.memory", 1, "allocate" });
        }
    }
    EXPECT_GT(failures, 3u);
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Rejected, 1u);
    EXPECT_EQ(s.Active, 0u);
    tuzTaskGroupDestroy(g);
}

TEST(TaskGroup, PoliciesAreStable)
{
    EXPECT_EQ(tuzTaskGroupWatchPolicyV1Get(), tuzTaskGroupWatchPolicyV1Get());
    EXPECT_EQ(tuzTaskGroupWatchPolicyV1Get()->size, sizeof(xfuturewatchownershipv1));
    EXPECT_EQ(tuzTaskGroupCancelPolicyV1Get()->size, sizeof(xcancelwatchownershipv1));
    EXPECT_EQ(tuzTaskGroupProducerPolicyV1Get()->size, sizeof(xfutureproducerownershipv1));
    EXPECT_NE(tuzTaskGroupProducerPolicyV1Get(), tuzTaskProducerPolicyV1Get());
}

TEST(TaskGroupThreads, ManyAddersAndSettlers)
{
    constexpr int kThreads = 4, kPerThread = 400;
    xtaskgroupconfig c = { nullptr, 2, TUZ_TASK_GROUP_CANCEL_ON_CLOSED };
    xtaskgroup *g = tuzTaskGroupCreate(&c);
    std::atomic<uint64_t> added{ 0 }, refused{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) {
                xfuture *f;
                xpromise *p = tuzPromiseCreate(&f, nullptr);
                if (tuzTaskGroupAdd(g, f)) {
                    added++;
                } else {
                    tuzClearError();
                    refused++;
                }
                if ((n + t) % 5 == 0)
                    tuzPromiseCancel(p);
                else
                    tuzPromiseResolve(p, nullptr);
                tuzPromiseRelease(p);
                tuzFutureRelease(f);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    xtaskgroupstats s = statsOf(g);
    EXPECT_EQ(s.Added, added.load());
    EXPECT_EQ(s.Rejected, refused.load());
    EXPECT_EQ(s.Completed, s.Added);
    EXPECT_EQ(s.Succeeded + s.Cancelled, s.Completed);
    EXPECT_EQ(s.Active, 0u);
    tuzTaskGroupDestroy(g);
}

}  // namespace
