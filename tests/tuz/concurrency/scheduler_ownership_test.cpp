// ctest-label: concurrency
// Collector views of the schedulers: descriptors admitted by pointer
// identity (a byte-identical policy copy is refused), queued jobs reached
// through their pool's trace, a pool taken through claim, preparation,
// clear and finish without cancelling work, the group wait description and
// its visitor, and an executor's views while idle.
#include <tuz/channel.h>
#include <tuz/executor.h>
#include <tuz/future.h>
#include <tuz/task.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// Reports a count of 1 for any pointer; with traceNothing, which reports no further references, it
// fills the operations table the policies here share.
bool countOne(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool traceNothing(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kDataOps = {countOne, traceNothing};

std::atomic<int> gExitDrops{0};
// The collector views accept a policy by its address, so tests must pass this very object; its
// third member counts how often the exit data is given back.
const xtaskpoolworkerexitownershipv1 kPoolExit = {sizeof(xtaskpoolworkerexitownershipv1), [](ptr) {},
                                                  [](ptr, ptr) { gExitDrops.fetch_add(1); }, &kDataOps};

/* A job that says it runs, then blocks its worker until released. */
struct Latch {
    alignas(8) xchannel started;
    alignas(8) xchannel release;
};

// Sending on started tells the test that a worker has taken the job; the receive on release then
// keeps that worker occupied, so later jobs stay queued. The latch lives on the test's stack and
// must outlast the job.
xtaskoutcome waitOnLatch(xcancel *, ptr data, xtaskvalue *)
{
    auto *latch = static_cast<Latch *>(data);
    ptr unused;
    tuzChannelSend(&latch->started, nullptr);
    tuzChannelRecv(&latch->release, &unused);
    return XTASK_SUCCESS;
}

xtaskoutcome ownedProc(xcancel *, ptr, xtaskvalue *) { return XTASK_SUCCESS; }
std::atomic<int> gDataDrops{0};
// The policy carries the procedure, so the owned submit below passes only the data and no function
// of its own.
const xtaskdataownershipv1 kJobData = {sizeof(xtaskdataownershipv1), ownedProc,
                                       [](ptr, ptr) { gDataDrops.fetch_add(1); }, &kDataOps};

const xfuturepayloadownershipv1 kResult = {sizeof(xfuturepayloadownershipv1), [](ptr, ptr) {}, traceNothing};

// Collects the references that one Trace call reports, in the order it reports them. The visitor
// returns true to accept each one, and the lambda reaches the vector through its context pointer.
std::vector<tuzownershipref> traced(tuzownershipref ref)
{
    std::vector<tuzownershipref> out;
    EXPECT_TRUE(ref.Ops->Trace(
        ref.Data,
        [](tuzownershipref r, ptr ctx) {
            static_cast<std::vector<tuzownershipref> *>(ctx)->push_back(r);
            return true;
        },
        &out));
    return out;
}

TEST(SchedulerOwnership, PoolAdmitsOnlyTheListedExitPolicyAndJobsByTheirDataPolicy)
{
    gExitDrops = 0;
    gDataDrops = 0;
    xtaskpoolconfig config = {1, 8, 0};
    int exitData = 0;
    xtaskpool *pool = tuzTaskPoolCreateOwnedExitV1(&config, &exitData, &kPoolExit);
    ASSERT_NE(pool, nullptr);
    tuzownershipref ref = tuzTaskPoolOwnership(pool);
    ASSERT_EQ(ref.Data, pool);
    EXPECT_EQ(tuzTaskPoolOwnershipQuiescenceV1Get()->Ops, ref.Ops);

    xtaskpoolworkerexitownershipv1 copy = kPoolExit;
    const xtaskpoolworkerexitownershipv1 *copies[] = {&copy};
    const xtaskpoolworkerexitownershipv1 *exact[] = {&copy, &kPoolExit};
    const tuzownershippreparationv1 *prep = nullptr;
    // V1 takes no policy list, so it has no way to admit a pool made with an exit policy. V2
    // searches the list it gets: copies fails, and exact succeeds with the match in second place.
    // A refusal leaves prep null.
    EXPECT_EQ(tuzTaskPoolOwnershipAdapterV1(ref, &prep), nullptr);
    EXPECT_EQ(tuzTaskPoolOwnershipAdapterV2(ref, copies, 1, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    EXPECT_NE(tuzTaskPoolOwnershipAdapterV2(ref, exact, 2, &prep), nullptr);
    EXPECT_NE(prep, nullptr);

    // One job holds the worker; the two behind it wait in the queue.
    Latch latch;
    ASSERT_TRUE(tuzChannelInit(&latch.started, 1));
    ASSERT_TRUE(tuzChannelInit(&latch.release, 1));
    xfuture *running = tuzTaskSubmit(pool, waitOnLatch, &latch, nullptr);
    xfuture *plain = tuzTaskSubmit(pool, ownedProc, nullptr, nullptr);
    xfuture *owned = tuzTaskSubmitOwnedJobV1(pool, &exitData, nullptr, &kJobData, &kResult);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(owned, nullptr) << tuzErrorMessage(tuzGetError());
    ptr unused;
    // Waits until the first job is really running. Before that it could still be queued, and the
    // trace below would find three jobs.
    ASSERT_EQ(tuzChannelRecv(&latch.started, &unused), XWAIT_OK);
    // A running job makes the pool busy and keeps it out of a collection.
    EXPECT_TRUE(tuzTaskPoolOwnershipQuiescenceV1Get()->Busy(pool));
    EXPECT_EQ(tuzTaskPoolOwnershipAdapterV2(ref, exact, 2, &prep), nullptr);

    std::vector<tuzownershipref> refs = traced(ref);
    // The exit data, then the queued jobs in order (the running one is not queued).
    std::vector<tuzownershipref> jobs;
    // What remains after the exit data is plain at jobs[0] and owned at jobs[1], in submission
    // order.
    for (const tuzownershipref &r : refs)
        if (r.Data != &exitData)
            jobs.push_back(r);
    ASSERT_EQ(jobs.size(), 2u);
    xtaskdataownershipv1 dataCopy = kJobData;
    const xtaskdataownershipv1 *dataExact[] = {&kJobData};
    const xtaskdataownershipv1 *dataCopies[] = {&dataCopy};
    const tuzownershippreparationv1 *jobPrep = nullptr;
    // The same list that admits jobs[1] refuses jobs[0], which was submitted without a data
    // policy; for jobs[1] the copy fails by its address.
    EXPECT_EQ(tuzTaskOwnershipAdapterV1(jobs[0], dataExact, 1, &jobPrep), nullptr); // no data policy
    EXPECT_EQ(tuzTaskOwnershipAdapterV1(jobs[1], dataCopies, 1, &jobPrep), nullptr);
    const tuzownershipadapterv1 *jobAdapter = tuzTaskOwnershipAdapterV1(jobs[1], dataExact, 1, &jobPrep);
    ASSERT_NE(jobAdapter, nullptr);
    ASSERT_NE(jobPrep, nullptr);
    size_t count = 0;
    EXPECT_TRUE(jobs[1].Ops->Count(jobs[1].Data, &count));
    EXPECT_GE(count, 1u);
    EXPECT_FALSE(jobPrep->Ready(jobs[1].Data)); // still pending

    // Frees the worker, so that it can finish the blocked job and the two queued ones; Wait can
    // return only then. By that time the owned job's data has been dropped once.
    ASSERT_EQ(tuzChannelSend(&latch.release, nullptr), XWAIT_OK);
    ASSERT_TRUE(tuzTaskPoolClose(pool));
    ASSERT_EQ(tuzTaskPoolWait(pool), XWAIT_OK);
    EXPECT_EQ(gDataDrops.load(), 1);
    tuzFutureRelease(running);
    tuzFutureRelease(plain);
    tuzFutureRelease(owned);

    // The collector's path: claim, prepare until every worker is joined,
    // clear, finish (the exit context is given back once).
    const tuzownershipadapterv1 *adapter = tuzTaskPoolOwnershipAdapterV2(ref, exact, 2, &prep);
    ASSERT_NE(adapter, nullptr);
    // The address of token names the claimant, so each later step must pass the same pointer; its
    // value plays no part here.
    static int token;
    ASSERT_TRUE(adapter->Claim(pool, &token));
    EXPECT_EQ(tuzTaskSubmit(pool, ownedProc, nullptr, nullptr), nullptr); // claimed: native entries refuse
    expectState();
    tuzownershipprepareresult r;
    // Prepare does not block: it answers BUSY while workers are still leaving, so the caller
    // repeats it and yields in between. Clear and Finish come only after READY.
    while ((r = prep->Prepare(pool, &token)) == TUZ_OWNERSHIP_PREPARE_BUSY)
        tuzThreadYield();
    ASSERT_EQ(r, TUZ_OWNERSHIP_PREPARE_READY);
    EXPECT_TRUE(prep->Ready(pool));
    adapter->Clear(pool, &token);
    // Clear leaves the exit data alone; Finish gives it back, and Destroy afterwards must not do
    // so again, so the counter goes 0, 1, 1.
    EXPECT_EQ(gExitDrops.load(), 0);
    EXPECT_TRUE(adapter->Finish(pool, &token));
    EXPECT_EQ(gExitDrops.load(), 1);
    EXPECT_TRUE(tuzTaskPoolDestroy(pool));
    EXPECT_EQ(gExitDrops.load(), 1);
    EXPECT_TRUE(tuzChannelUnit(&latch.started));
    EXPECT_TRUE(tuzChannelUnit(&latch.release));
}

TEST(SchedulerOwnership, GroupWaitDescribesThePendingItemsAndItsVisitorCanRefuse)
{
    xtaskgroup *group = tuzTaskGroupCreate(nullptr);
    ASSERT_NE(group, nullptr);
    xfuture *futures[2];
    xpromise *promises[2];
    // Both promises stay unresolved, so the closed group keeps waiting on two items and has a wait
    // to describe.
    for (int i = 0; i < 2; ++i) {
        promises[i] = tuzPromiseCreate(&futures[i], nullptr);
        ASSERT_NE(promises[i], nullptr);
        ASSERT_TRUE(tuzTaskGroupAdd(group, futures[i]));
    }
    ASSERT_TRUE(tuzTaskGroupClose(group));
    tuzownershipref ref = tuzTaskGroupOwnership(group);
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipfinishv1 *completion = nullptr;
    const tuzownershipadapterv1 *adapter = tuzTaskGroupOwnershipAdapterV2(ref, &prep, &completion);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(prep, nullptr);
    ASSERT_NE(completion, nullptr);
    // Pending items do not make a group busy, unlike a running job in a pool.
    EXPECT_FALSE(tuzTaskGroupOwnershipQuiescenceV1Get()->Busy(group));

    static int token;
    // Starts with recognisable values, so a refused call can be shown to leave the record alone.
    xtaskgroupwaitv1 out = {0, nullptr, 77};
    // Items first: once the group is claimed its items no longer count.
    std::vector<tuzownershipref> items;
    for (const tuzownershipref &r : traced(ref))
        if (r.Ops == tuzTaskGroupItemOwnershipQuiescenceV1Get()->Ops)
            items.push_back(r);
    ASSERT_EQ(items.size(), 2u);
    const tuzownershipfinishv1 *itemCompletion = nullptr;
    const tuzownershipadapterv1 *itemAdapter = tuzTaskGroupOwnershipAdapterV1(items[0], &itemCompletion);
    ASSERT_NE(itemAdapter, nullptr);
    ASSERT_NE(itemCompletion, nullptr);
    ASSERT_TRUE(adapter->Claim(group, &token));
    // The wait is described only when the group and its items are claimed with one token, so this
    // call fails until the loop below has run.
    EXPECT_FALSE(tuzTaskGroupWaitV1(ref, &token, &out, nullptr, nullptr)); // items not claimed yet
    for (const tuzownershipref &item : items)
        ASSERT_TRUE(itemAdapter->Claim(item.Data, &token));
    static int other;
    // Everything is claimed by now, so the token alone causes this refusal.
    EXPECT_FALSE(tuzTaskGroupWaitV1(ref, &other, &out, nullptr, nullptr)); // another token

    int visits = 0;
    // Returning false stops the walk at the first item, hence one visit out of two, and the whole
    // call fails with out unwritten.
    auto refuse = [](xfuture *, ptr ctx) {
        ++*static_cast<int *>(ctx);
        return false;
    };
    EXPECT_FALSE(tuzTaskGroupWaitV1(ref, &token, &out, refuse, &visits));
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(out.size, 0u); // untouched
    EXPECT_EQ(out.Count, 77u);

    std::vector<xfuture *> seen;
    auto collect = [](xfuture *f, ptr ctx) {
        static_cast<std::vector<xfuture *> *>(ctx)->push_back(f);
        return true;
    };
    ASSERT_TRUE(tuzTaskGroupWaitV1(ref, &token, &out, collect, &seen));
    EXPECT_EQ(out.size, sizeof(xtaskgroupwaitv1));
    EXPECT_EQ(out.Count, 2u);
    EXPECT_NE(out.Output, nullptr);
    EXPECT_EQ(seen, (std::vector<xfuture *>{futures[1], futures[0]})); // newest first

    // Hand everything back and let the group finish normally.
    for (const tuzownershipref &item : items)
        itemAdapter->Restore(item.Data, &token);
    // The claims are undone, items before the group, before any native call is made on it again;
    // the pool test shows such a call being refused under a claim.
    adapter->Restore(group, &token);
    xfuture *done = tuzTaskGroupFuture(group);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tuzPromiseResolve(promises[i], nullptr));
        tuzPromiseRelease(promises[i]);
        tuzFutureRelease(futures[i]);
    }
    // The limit turns a completion that gets lost into a failure instead of a hang.
    EXPECT_EQ(tuzFutureWaitFor(done, 10000), XWAIT_OK);
    tuzFutureRelease(done);
    tuzTaskGroupDestroy(group);
}

TEST(SchedulerOwnership, ExecutorViewsWhileIdle)
{
    std::atomic<int> drops{0};
    // The policy needs plain functions, which rules out captures; a static pointer lets its drop
    // function reach the local counter. drops must therefore live until Destroy has returned.
    static std::atomic<int> *dropCounter;
    dropCounter = &drops;
    static const xexecutorworkerexitownershipv1 exitPolicy = {sizeof(xexecutorworkerexitownershipv1), [](ptr) {},
                                                              [](ptr, ptr) { dropCounter->fetch_add(1); }, &kDataOps};
    xexecutorconfig config = {};
    config.Threads = 2;
    int data = 0;
    xexecutor *executor = tuzExecutorCreateOwnedExitV1(&config, &data, &exitPolicy);
    ASSERT_NE(executor, nullptr);
    tuzownershipref ref = tuzExecutorOwnership(executor);
    ASSERT_EQ(ref.Data, executor);
    EXPECT_EQ(tuzExecutorOwnership(nullptr).Ops, nullptr);
    xexecutorworkerexitownershipv1 copy = exitPolicy;
    const xexecutorworkerexitownershipv1 *copies[] = {&copy};
    const xexecutorworkerexitownershipv1 *exact[] = {&exitPolicy};
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(tuzExecutorOwnershipAdapterV2(ref, copies, 1, &prep), nullptr);
    EXPECT_EQ(tuzExecutorOwnershipAdapterV1(ref, &prep), nullptr);
    const tuzownershipadapterv1 *adapter = tuzExecutorOwnershipAdapterV2(ref, exact, 1, &prep);
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(tuzExecutorOwnershipQuiescenceV1Get()->Busy(executor));
    // Idle is not the same as ready: nothing is running, but nobody has called Prepare and the two
    // workers have not been joined.
    EXPECT_FALSE(prep->Ready(executor));
    std::vector<tuzownershipref> refs = traced(ref);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].Data, &data);
    // A slot reference of something else is not a slot.
    const xexecutordataownershipv1 *none[] = {nullptr};
    EXPECT_EQ(tuzExecutorJobOwnershipAdapterV1(ref, none, 1, &prep), nullptr);
    EXPECT_TRUE(tuzExecutorDestroy(executor));
    // Two workers, one drop: the exit data belongs to the executor as a whole.
    EXPECT_EQ(drops.load(), 1);
}

void execOwnedProc(ptr) {}
std::atomic<int> gSlotDrops{0};
const xexecutordataownershipv1 kSlotData = {sizeof(xexecutordataownershipv1), execOwnedProc,
                                            [](ptr, ptr) { gSlotDrops.fetch_add(1); }, &kDataOps};

TEST(SchedulerOwnership, ExecutorSlotsAreAdmittedByTheirDataPolicy)
{
    gSlotDrops = 0;
    xexecutorconfig config = {};
    // A single worker, so blocking it keeps the next item in its slot.
    config.Threads = 1;
    xexecutor *executor = tuzExecutorCreate(&config);
    ASSERT_NE(executor, nullptr);
    Latch latch;
    ASSERT_TRUE(tuzChannelInit(&latch.started, 1));
    ASSERT_TRUE(tuzChannelInit(&latch.release, 1));
    ASSERT_TRUE(tuzExecutorSubmit(
        executor,
        [](ptr data) {
            auto *l = static_cast<Latch *>(data);
            ptr unused;
            tuzChannelSend(&l->started, nullptr);
            tuzChannelRecv(&l->release, &unused);
        },
        &latch, nullptr, nullptr));
    ptr unused;
    // Without this wait the first item could still sit in a slot, and the trace would find two.
    ASSERT_EQ(tuzChannelRecv(&latch.started, &unused), XWAIT_OK);
    int data = 0;
    ASSERT_TRUE(tuzExecutorSubmitOwnedV1(executor, &data, &kSlotData));
    tuzownershipref ref = tuzExecutorOwnership(executor);
    EXPECT_TRUE(tuzExecutorOwnershipQuiescenceV1Get()->Busy(executor)); // an item runs
    std::vector<tuzownershipref> slots = traced(ref);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].Ops, tuzExecutorJobOwnershipQuiescenceV1Get()->Ops);
    // Busy is asked per object: the executor is busy through its running item, while this slot is
    // not.
    EXPECT_FALSE(tuzExecutorJobOwnershipQuiescenceV1Get()->Busy(slots[0].Data)); // queued, not taken
    std::vector<tuzownershipref> edges = traced(slots[0]);
    // A slot points back to its executor as well as to the data, so a trace that starts at a slot
    // reaches the executor too.
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].Data, executor);
    EXPECT_EQ(edges[1].Data, &data);

    xexecutordataownershipv1 copy = kSlotData;
    const xexecutordataownershipv1 *copies[] = {&copy};
    const xexecutordataownershipv1 *exact[] = {&kSlotData};
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(tuzExecutorJobOwnershipAdapterV1(slots[0], copies, 1, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    const tuzownershipadapterv1 *adapter = tuzExecutorJobOwnershipAdapterV1(slots[0], exact, 1, &prep);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(prep, nullptr);
    EXPECT_FALSE(prep->Ready(slots[0].Data));
    size_t count = 0;
    EXPECT_TRUE(slots[0].Ops->Count(slots[0].Data, &count));
    EXPECT_EQ(count, 1u);

    ASSERT_EQ(tuzChannelSend(&latch.release, nullptr), XWAIT_OK);
    ASSERT_TRUE(tuzExecutorClose(executor));
    ASSERT_EQ(tuzExecutorWaitFor(executor, -1), XWAIT_OK);
    // The drop is complete once the wait returns, before Destroy runs.
    EXPECT_EQ(gSlotDrops.load(), 1);
    EXPECT_TRUE(tuzExecutorDestroy(executor));
    EXPECT_TRUE(tuzChannelUnit(&latch.started));
    EXPECT_TRUE(tuzChannelUnit(&latch.release));
}

}  // namespace
