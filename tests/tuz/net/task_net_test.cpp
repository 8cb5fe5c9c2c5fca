// Tasks on network workers: the body runs on the chosen worker with its
// data and settles the future; delayed forms run on the timer, honour a
// cancellation before the deadline and fail when the engine stops first;
// group forms are tracked by the group; owned-data forms take the data only
// once the engine accepted them and drop it before the future settles.
// ctest-label: concurrency
#include <tuz/error.h>
#include <tuz/task_net.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "net_engine_test.h"

namespace {

// Submits one recording body through the immediate, delayed, group and owned-data task calls, then
// judges the run by the settled future and the counters the body left behind. The counters are
// atomic because a network worker writes them while the test thread reads them. Body and Owned
// objects live on a test's stack, so a test settles its accepted futures before such an object
// goes out of scope. The fixture owns the engine, and a test that stops it early has to take it
// away from TearDown.
struct Body {
    std::atomic<int> Runs{0};
    std::atomic<int> WorkerIndex{-1};
    std::atomic<bool> OnWorker{false};
};

// Records where it ran before it returns, so a test that has waited for the future sees complete
// fields. The value 42 is an arbitrary marker that must come back unchanged through
// tuzFutureValue.
xtaskoutcome recordBody(xnetworker *worker, xcancel *, ptr data, xtaskvalue *result)
{
    auto *b = static_cast<Body *>(data);
    b->OnWorker = tuzNetWorkerIsCurrent(worker);
    b->WorkerIndex = (int)tuzNetWorkerIndex(worker);
    b->Runs++;
    result->Value = reinterpret_cast<ptr>(uintptr_t{42});
    return XTASK_SUCCESS;
}

// Waits before reading the state, since a pending future would make the answer depend on timing.
// The wait takes no time limit, so a future that fails to settle hangs the test instead of failing
// it.
xfuturestate settled(xfuture *f)
{
    EXPECT_EQ(tuzFutureWait(f), XWAIT_OK);
    return tuzFutureState(f);
}

// Gives each test its own engine with three workers. A test that destroys the engine itself must
// set the pointer to null, which makes TearDown skip the second stop and destroy.
struct TaskNet : ::testing::Test {
    xnetengine *engine = nullptr;
    void SetUp() override { engine = startEngine(3); }
    void TearDown() override
    {
        if (engine) {
            EXPECT_TRUE(tuzNetEngineStop(engine));
            EXPECT_TRUE(tuzNetEngineDestroy(engine));
        }
    }
};

TEST_F(TaskNet, ImmediateAndDelayedFormsRunOnTheWorker)
{
    using Submit = std::function<xfuture *(Body *)>;
    // The four calls must be indistinguishable in their result, so one loop checks them all. The 0
    // ms row covers a delayed form whose deadline has already come.
    struct Case {
        const char *Name;
        Submit Call;
    } cases[] = {
        {"now", [&](Body *b) { return tuzTaskNet(engine, 4, recordBody, b, nullptr); }},
        {"after 0", [&](Body *b) { return tuzTaskNetAfter(engine, 4, recordBody, b, nullptr, 0); }},
        {"after 5", [&](Body *b) { return tuzTaskNetAfter(engine, 4, recordBody, b, nullptr, 5); }},
        {"for 5", [&](Body *b) { return tuzTaskNetFor(engine, 4, recordBody, b, nullptr, 5); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh Body per case keeps Runs at exactly 1; a shared one would add up over the four
        // rows.
        Body b;
        xfuture *f = c.Call(&b);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(settled(f), XFUTURE_RESOLVED);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tuzFutureValue(f)), 42u);
        EXPECT_EQ(b.Runs.load(), 1);
        EXPECT_TRUE(b.OnWorker.load());
        EXPECT_EQ(b.WorkerIndex.load(), 1); // 4 % 3
        tuzFutureRelease(f);
    }
}

TEST_F(TaskNet, RefusalsLeaveDataAndReportTheirErrors)
{
    // One Body serves all the refused calls, so the final check that Runs is 0 covers every one of
    // them.
    Body b;
    struct Case {
        const char *Name;
        std::function<xfuture *()> Call;
        xerrkind Kind;
    } cases[] = {
        {"null engine", [&] { return tuzTaskNet(nullptr, 0, recordBody, &b, nullptr); }, XERR_ARGUMENT},
        {"null proc", [&] { return tuzTaskNet(engine, 0, nullptr, &b, nullptr); }, XERR_ARGUMENT},
        {"after -1", [&] { return tuzTaskNetAfter(engine, 0, recordBody, &b, nullptr, -1); }, XERR_ARGUMENT},
        {"for -1", [&] { return tuzTaskNetFor(engine, 0, recordBody, &b, nullptr, -1); }, XERR_ARGUMENT},
        {"null group", [&] { return tuzTaskGroupNet(nullptr, engine, 0, recordBody, &b, nullptr); }, XERR_ARGUMENT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(c.Call(), nullptr);
        // Fatal on purpose: the next line reads the kind and the message out of this error.
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), c.Kind) << tuzErrorMessage(tuzGetError());
        tuzClearError();
    }
    // Other negatives are the wait conversion's own argument error.
    EXPECT_EQ(tuzTaskNetAfter(engine, 0, recordBody, &b, nullptr, -2), nullptr);
    // Checks just that some error is set, because the kind for -2 is not pinned here, unlike the
    // -1 rows above.
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    EXPECT_EQ(b.Runs.load(), 0);
}

TEST_F(TaskNet, CancelBeforeTheDeadlineNeverRunsTheBody)
{
    Body b;
    // The 60 second delay leaves the cancel as the way this future settles in practice; the wait
    // below would otherwise last the whole minute.
    xfuture *f = tuzTaskNetAfter(engine, 0, recordBody, &b, nullptr, 60000);
    ASSERT_NE(f, nullptr);
    tuzFutureCancel(f);
    EXPECT_EQ(settled(f), XFUTURE_CANCELLED);
    EXPECT_EQ(b.Runs.load(), 0);
    tuzFutureRelease(f);

    // A parent token already cancelled: the same, through the job's token.
    xcancel *parent = tuzCancelCreate();
    tuzCancelRequest(parent);
    xtaskargs args = {parent, nullptr, nullptr};
    // A delay of 0 makes the task due at once, so the result shows that the cancelled parent wins
    // even when there is no time left to wait.
    f = tuzTaskNetFor(engine, 0, recordBody, &b, &args, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(settled(f), XFUTURE_CANCELLED);
    EXPECT_EQ(b.Runs.load(), 0);
    tuzFutureRelease(f);
    // Destroyed last, after the future that was started with this token has settled and been
    // released.
    tuzCancelDestroy(parent);
}

TEST_F(TaskNet, EngineStopFailsPendingDelayedTasks)
{
    Body b;
    std::atomic<int> destroyed{0};
    // The lambda captures nothing, as a plain procedure pointer requires, and reaches the counter
    // through its second argument, which is the third field of the args.
    xtaskargs args = {nullptr, [](ptr, ptr c) { (*static_cast<std::atomic<int> *>(c))++; }, &destroyed};
    xfuture *f = tuzTaskNetAfter(engine, 2, recordBody, &b, &args, 60000);
    ASSERT_NE(f, nullptr);
    // Stopping with a task that is due in 60 seconds must fail its future rather than wait for the
    // deadline or leave it pending.
    EXPECT_TRUE(tuzNetEngineStop(engine));
    EXPECT_EQ(settled(f), XFUTURE_FAILED);
    const xerror *e = tuzFutureError(f);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_CLOSED);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.task.net");
    EXPECT_EQ(tuzErrorCode(e), 2);
    EXPECT_STREQ(tuzErrorMessage(e), "network engine stopped before the task deadline");
    EXPECT_EQ(b.Runs.load(), 0);
    // The accepted task's data is dropped once although its body did not run. The count must still
    // be 1 after the refused call below, which used the same args.
    EXPECT_EQ(destroyed.load(), 1);
    tuzFutureRelease(f);
    // A stopped engine refuses new tasks and keeps the caller's data.
    EXPECT_EQ(tuzTaskNet(engine, 0, recordBody, &b, &args), nullptr);
    tuzClearError();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
    // Keeps TearDown from stopping and destroying an engine that is already gone.
    engine = nullptr;
}

TEST_F(TaskNet, GroupFormsAreTrackedByTheGroup)
{
    xtaskgroup *g = tuzTaskGroupCreate(nullptr);
    ASSERT_NE(g, nullptr);
    Body b;
    // The three tasks use keys 0, 1 and 2 and share one Body, which works because Runs is atomic
    // and the other fields are not checked here.
    xfuture *fs[] = {tuzTaskGroupNet(g, engine, 0, recordBody, &b, nullptr),
                     tuzTaskGroupNetAfter(g, engine, 1, recordBody, &b, nullptr, 1),
                     tuzTaskGroupNetFor(g, engine, 2, recordBody, &b, nullptr, 1)};
    for (xfuture *f : fs)
        ASSERT_NE(f, nullptr);
    // One wait on the group stands in for three waits on futures. The references in fs still
    // belong to the test and are released separately below.
    EXPECT_EQ(tuzTaskGroupWait(g), XWAIT_OK);
    xtaskgroupstats s;
    ASSERT_TRUE(tuzTaskGroupGet(g, &s));
    EXPECT_EQ(s.Added, 3u);
    EXPECT_EQ(s.Succeeded, 3u);
    EXPECT_EQ(b.Runs.load(), 3);
    for (xfuture *f : fs)
        tuzFutureRelease(f);
    tuzTaskGroupDestroy(g);
}

// Owned data: the counter tells how many data references were dropped and
// whether the future was still pending at that moment.
struct Owned {
    std::atomic<int> Drops{0};
    std::atomic<int> Runs{0};
    // Set by ownedDrop when it finds the watched future already settled, which would break the
    // order this test relies on.
    std::atomic<bool> DroppedAfterSettle{false};
    // Null turns the order check off. A non-null future must stay unreleased for as long as a drop
    // may still look at it.
    xfuture *Watched = nullptr;
};

bool ownedCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool ownedTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kOwnedOps = {ownedCount, ownedTrace};

xtaskoutcome ownedBody(xnetworker *, xcancel *, ptr data, xtaskvalue *)
{
    static_cast<Owned *>(data)->Runs++;
    return XTASK_SUCCESS;
}

// Counts last, so a thread that sees the new Drops value also sees the outcome of the order check.
void ownedDrop(ptr data, ptr)
{
    auto *o = static_cast<Owned *>(data);
    if (o->Watched && tuzFutureState(o->Watched) != XFUTURE_PENDING)
        o->DroppedAfterSettle = true;
    o->Drops++;
}

// Unlike recordBody, the body is part of this policy, so the owned-data calls below take no
// separate procedure argument.
const xtasknetdataownershipv1 kData = {sizeof(xtasknetdataownershipv1), ownedBody, ownedDrop, &kOwnedOps};
void resultDrop(ptr, ptr) {}
bool resultTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const xfuturepayloadownershipv1 kResult = {sizeof(xfuturepayloadownershipv1), resultDrop, resultTrace};

TEST_F(TaskNet, OwnedDataIsTakenOnlyOnAcceptance)
{
    Owned o;
    // Three pointers already fill 24 bytes on a 64-bit platform and the size field comes on top,
    // so 24 declares a struct too short to hold every member.
    xtasknetdataownershipv1 shortPolicy = kData;
    shortPolicy.size = 24;
    EXPECT_EQ(tuzTaskNetDataPolicyV1(engine, 0, &o, nullptr, &shortPolicy, &kResult), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(tuzTaskNetDataPolicyV1(engine, 0, &o, nullptr, &kData, nullptr), nullptr);
    tuzClearError();
    EXPECT_EQ(tuzTaskNetAfterDataPolicyV1(engine, 0, &o, nullptr, &kData, &kResult, -1), nullptr);
    tuzClearError();
    // Three refusals and no drop: the data stayed with the caller, which is why the same object
    // can be submitted again next.
    EXPECT_EQ(o.Drops.load(), 0);

    xfuture *now = tuzTaskNetDataPolicyV1(engine, 0, &o, nullptr, &kData, &kResult);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(settled(now), XFUTURE_RESOLVED);
    // Can be read right after the wait with no polling, because the drop comes before the future
    // settles.
    EXPECT_EQ(o.Drops.load(), 1);
    EXPECT_EQ(o.Runs.load(), 1);
    tuzFutureRelease(now);

    xcancel *token = tuzCancelCreate();
    xfuture *later = tuzTaskNetForDataPolicyV1(engine, 1, &o, token, &kData, &kResult, 60000);
    ASSERT_NE(later, nullptr);
    // Set before the cancel request, since that request may lead to the drop on another thread.
    o.Watched = later;
    tuzCancelRequest(token);
    EXPECT_EQ(settled(later), XFUTURE_CANCELLED);
    // The second accepted task adds a drop but no run: cancelled work still gives up its data.
    EXPECT_EQ(o.Drops.load(), 2);
    EXPECT_EQ(o.Runs.load(), 1);
    EXPECT_FALSE(o.DroppedAfterSettle.load());
    o.Watched = nullptr;  // the next drop must not look at a released future
    tuzFutureRelease(later);
    tuzCancelDestroy(token);

    xfuture *timed = tuzTaskNetAfterDataPolicyV1(engine, 2, &o, nullptr, &kData, &kResult, 1);
    ASSERT_NE(timed, nullptr);
    EXPECT_EQ(settled(timed), XFUTURE_RESOLVED);
    EXPECT_EQ(o.Drops.load(), 3);
    // Three accepted tasks give three drops, but two runs, as the cancelled one did not reach its
    // body.
    EXPECT_EQ(o.Runs.load(), 2);
    tuzFutureRelease(timed);
}

// Cancelling races the timer: every future settles once, the body runs at
// most once per task.
TEST_F(TaskNet, CancelRacingTheTimerSettlesOnce)
{
    // Delays cycle through 0, 1 and 2 ms while the even tasks are cancelled, so some cancels meet
    // a timer that is firing or has fired.
    constexpr int kTasks = 200;
    Body b;
    std::vector<xfuture *> fs;
    for (int i = 0; i < kTasks; i++)
        fs.push_back(tuzTaskNetAfter(engine, i, recordBody, &b, nullptr, i % 3));
    for (int i = 0; i < kTasks; i += 2)
        tuzFutureCancel(fs[i]);
    int resolved = 0;
    for (xfuture *f : fs) {
        ASSERT_NE(f, nullptr);
        xfuturestate s = settled(f);
        EXPECT_TRUE(s == XFUTURE_RESOLVED || s == XFUTURE_CANCELLED);
        resolved += s == XFUTURE_RESOLVED;
        tuzFutureRelease(f);
    }
    // Both directions matter: a cancelled task whose body ran would make Runs larger, and a
    // resolved task whose body was skipped would make it smaller.
    EXPECT_EQ(b.Runs.load(), resolved);
    // The 100 odd tasks are not cancelled and must resolve; how many of the 100 even ones do
    // depends on the race.
    EXPECT_GE(resolved, kTasks / 2);
}

}  // namespace
