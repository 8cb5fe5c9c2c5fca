// The dial-future state machine driven by a fake dial kind of the test's
// own: a dial that completes inside its start, completes later from another
// thread, fails to start, fails, reports success without a value, or waits
// for cancellation; values that cannot be delivered are aborted and
// released, contexts released once, and every reference comes back.
// ctest-label: concurrency
#include <tuz/future.h>
#include <tuz/memory.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"

namespace {

// How a dial ends. FailStart never creates one, WaitForCancel stays pending until dialCancel ends
// it, and the others complete on their own, in fakeStart or on a worker thread.
enum class Mode { CompleteInStart, CompleteLater, FailStart, Fail, OkWithoutValue, WaitForCancel };

// Raised on creation and lowered on destruction, so zero in both live counters means nothing
// leaked. They are shared by all tests and touched from several threads, hence atomic.
std::atomic<int> liveDials{0};
std::atomic<int> liveValues{0};
std::atomic<int> abortedValues{0};
std::atomic<int> contextReleases{0};

struct Value {
    int Number;
};

Value *newValue(int n)
{
    liveValues++;
    return new Value{n};
}

struct FakeDial {
    std::atomic<int> Refs{1}; // the state's
    xnetdialfuture *State = nullptr;
    Mode How;
    std::atomic<int> Cancels{0};
    std::thread Worker;
    std::latch Started{1};
};

// The dial's completion policy: complete, then drop the state reference.
void finish(FakeDial *d, xnetresult r, ptr value, const xerror *e)
{
    EXPECT_TRUE(tuzNetDialFutureComplete(d->State, r, value, e));
    // This reads d again after completing, so a caller on another thread must hold its own dial
    // reference across finish, as the worker and the cancel thread do.
    tuzNetDialFutureRelease(d->State);
}

ptr dialRef(ptr dial)
{
    static_cast<FakeDial *>(dial)->Refs++;
    return dial;
}

void dialDestroy(ptr dial)
{
    auto *d = static_cast<FakeDial *>(dial);
    // The atomic decrement lets exactly one caller see zero and free the dial.
    if (--d->Refs == 0) {
        if (d->Worker.joinable()) {
            // The worker may drop the last reference itself. A thread cannot join itself, and
            // destroying a joinable std::thread terminates the process, so that case detaches.
            if (d->Worker.get_id() == std::this_thread::get_id())
                d->Worker.detach();
            else
                d->Worker.join();
        }
        liveDials--;
        delete d;
    }
}

bool dialCancel(ptr dial)
{
    auto *d = static_cast<FakeDial *>(dial);
    // The first cancel ends a waiting dial; later ones find it done.
    if (d->Cancels++ == 0 && d->How == Mode::WaitForCancel) {
        // Taken before the thread exists, while the caller's reference still keeps d alive; the
        // thread gives it back after finish.
        dialRef(d);
        // The completion runs on another thread, so dialCancel returns without completing the
        // future from inside the cancel call.
        std::thread([d] {
            finish(d, XNET_RESULT_CANCELLED, nullptr, nullptr);
            dialDestroy(d);
        }).detach();
    }
    return true;
}

// Returning true without calling the visitor reports a complete walk that found no edges.
bool noEdges(const void *, tuzownershipvisitor, ptr) { return true; }
tuzownershipops kDialOps = {.Count = [](const void *, size_t *n) { *n = 1; return true; }, .Trace = noEdges};
tuzownershipref dialOwnership(ptr dial) { return {dial, &kDialOps}; }

const xfuturepayloadownershipv1 kValuePolicy = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = [](ptr v, ptr) {
        liveValues--;
        delete static_cast<Value *>(v);
    },
    .Trace = noEdges,
};

const xnetdialkind kFakeKind = {
    .Ref = dialRef,
    .Destroy = dialDestroy,
    .Cancel = dialCancel,
    .Ownership = dialOwnership,
    .ValuePolicy = &kValuePolicy,
    .AbortValue = [](ptr) { abortedValues++; },
    .ReleaseContext = [](xnetdialcontext) { contextReleases++; },
};

// start: the fake dial, started in the requested mode.
ptr fakeStart(xnetdialfuture *state, ptr parameters)
{
    // The mode is copied at once because parameters points at a local of the creating caller; the
    // worker never reads it.
    Mode how = *static_cast<Mode *>(parameters);
    // Leaves before anything is allocated or counted, so there is no dial to destroy and the
    // raised error is what the creator reports.
    if (how == Mode::FailStart) {
        tuzNetRaise(XERR_IO, XNET_ERROR_DIAL_CONNECT, "start-fake-dial", "no route");
        return nullptr;
    }
    auto *d = new FakeDial;
    liveDials++;
    d->State = state;
    d->How = how;
    switch (how) {
    case Mode::CompleteInStart:
        finish(d, XNET_RESULT_OK, newValue(1), nullptr);
        break;
    case Mode::CompleteLater:
        // The worker's own reference: Refs goes from 1 to 2, and the worker's dialDestroy takes it
        // back.
        dialRef(d);
        d->Worker = std::thread([d] {
            // Holds the worker until the assignment to d->Worker is done. Without it a fast worker
            // could reach dialDestroy and inspect or destroy Worker while it is still being
            // written.
            d->Started.wait();
            finish(d, XNET_RESULT_OK, newValue(2), nullptr);
            dialDestroy(d);
        });
        d->Started.count_down();
        break;
    case Mode::Fail: {
        xerror *e = tuzErrorCreate(XERR_IO, "tuz.net", XNET_ERROR_DIAL_CONNECT, "connection refused");
        finish(d, XNET_RESULT_ERROR, nullptr, e);
        // The error is freed as soon as finish returns, yet the test reads its message from the
        // future later, so the completion must not keep this pointer.
        tuzErrorFree(e);
        break;
    }
    case Mode::OkWithoutValue:
        finish(d, XNET_RESULT_OK, nullptr, nullptr);
        break;
    // WaitForCancel lands here: the dial is returned running, with its state reference still to be
    // released by finish.
    default:
        break;
    }
    return d;
}

class NetDialFuture : public NetTest {
protected:
    void TearDown() override
    {
        // A dial's own thread may still be leaving its completion.
        EXPECT_TRUE(eventually([] { return liveDials.load() == 0 && liveValues.load() == 0; }))
            << liveDials.load() << " dials, " << liveValues.load() << " values";
        NetTest::TearDown();
    }
};

// Creates a future, waits up to ten seconds and returns its state. With out set, the caller
// receives the future and must release it; otherwise it is released here. A failed create returns
// XFUTURE_PENDING and leaves out untouched, which no caller here accepts as a result.
xfuturestate run(Mode how, xfuture **out = nullptr)
{
    xfuture *f = tuzNetDialFutureCreate(&kFakeKind, fakeStart, &how);
    if (!f)
        return XFUTURE_PENDING;
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    xfuturestate st = tuzFutureState(f);
    if (out)
        *out = f;
    else
        tuzFutureRelease(f);
    return st;
}

TEST_F(NetDialFuture, CompletionsBecomeTheFuturesState)
{
    xfuture *f = nullptr;
    ASSERT_EQ(run(Mode::CompleteInStart, &f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<Value *>(tuzFutureValue(f))->Number, 1);
    EXPECT_EQ(liveValues.load(), 1); // the future owns the value
    tuzFutureRelease(f);
    // Checked without waiting because this dial completed on the test's own thread; the
    // CompleteLater case below leaves its check to TearDown, as its worker may still be running.
    EXPECT_EQ(liveValues.load(), 0);

    ASSERT_EQ(run(Mode::CompleteLater, &f), XFUTURE_RESOLVED);
    EXPECT_EQ(static_cast<Value *>(tuzFutureValue(f))->Number, 2);
    tuzFutureRelease(f);

    ASSERT_EQ(run(Mode::Fail, &f), XFUTURE_FAILED);
    EXPECT_STREQ(tuzErrorMessage(tuzFutureError(f)), "connection refused");
    tuzFutureRelease(f);

    ASSERT_EQ(run(Mode::OkWithoutValue, &f), XFUTURE_FAILED);
    const xerror *e = tuzFutureError(f);
    EXPECT_EQ(tuzErrorKind(e), XERR_INTERNAL);
    EXPECT_EQ(tuzErrorCode(e), XNET_ERROR_DIAL_CONNECT);
    EXPECT_STREQ(tuzErrorOperation(e), "complete-dial-future");
    EXPECT_STREQ(tuzErrorMessage(e), "native Dial reported success without a value");
    tuzFutureRelease(f);
    EXPECT_EQ(tuzGetError(), nullptr); // completions leave the caller's error alone
}

TEST_F(NetDialFuture, AFailedStartReturnsItsError)
{
    Mode how = Mode::FailStart;
    EXPECT_EQ(tuzNetDialFutureCreate(&kFakeKind, fakeStart, &how), nullptr);
    expectNet(XERR_IO, XNET_ERROR_DIAL_CONNECT, "start-fake-dial", "no route");
    int token = 0;
    // The counter is never reset between tests, so the check compares against a starting value.
    int before = contextReleases.load();
    EXPECT_EQ(tuzNetDialFutureCreateWith(&kFakeKind, fakeStart, &how, {&token, &kFakeKind}), nullptr);
    tuzClearError();
    EXPECT_EQ(contextReleases.load(), before); // still the caller's
}

TEST_F(NetDialFuture, CancellingTheFutureCancelsTheDial)
{
    Mode how = Mode::WaitForCancel;
    xfuture *f = tuzNetDialFutureCreate(&kFakeKind, fakeStart, &how);
    ASSERT_NE(f, nullptr);
    // The short time-out shows that the dial is still pending before it is cancelled.
    EXPECT_EQ(tuzFutureWaitFor(f, 20), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzFutureCancel(f));
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    tuzFutureRelease(f);
    EXPECT_TRUE(eventually([] { return liveDials.load() == 0; }));

    // Through the shared blocking wait: a time-out cancels the dial too.
    f = tuzNetDialFutureCreate(&kFakeKind, fakeStart, &how);
    xfutureresult r;
    EXPECT_FALSE(tuzNetFutureWait(f, nullptr, __tuzWaitAfter(20), nullptr, XNET_ERROR_STREAM_CONNECT,
                                  "connect-stream", "TCP connection did not complete", &r));
    expectNet(XERR_TIMEOUT, XNET_ERROR_STREAM_CONNECT, "connect-stream", "TCP connection did not complete");
    // The failed wait leaves f with the caller, and the cancellation completes on another thread,
    // so the test waits again before reading the state.
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    tuzFutureRelease(f);
    EXPECT_TRUE(eventually([] { return liveDials.load() == 0; }));
}

// A context is readable from the start and released once with the state.
TEST_F(NetDialFuture, ContextLivesAsLongAsTheState)
{
    int token = 0;
    // Static so that the captureless lambda, which must convert to a plain start function, can
    // write to it.
    static xnetdialcontext seen;
    auto start = [](xnetdialfuture *state, ptr parameters) -> ptr {
        seen = tuzNetDialFutureContext(state);
        return fakeStart(state, parameters);
    };
    Mode how = Mode::CompleteLater;
    int before = contextReleases.load();
    xfuture *f = tuzNetDialFutureCreateWith(&kFakeKind, start, &how, {&token, &kFakeKind});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(seen.Pointer, &token);
    EXPECT_EQ(seen.Tag, &kFakeKind);
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    tuzFutureRelease(f);
    // The worker completes the future before it drops its state reference, so the wait above can
    // return before the context is released.
    EXPECT_TRUE(eventually([&] { return contextReleases.load() == before + 1; }));
}

TEST_F(NetDialFuture, AdapterKnowsOnlyStatesOfItsKind)
{
    static tuzownershipref ref;
    auto start = [](xnetdialfuture *state, ptr parameters) -> ptr {
        ref = tuzNetDialFutureOwnership(state);
        return fakeStart(state, parameters);
    };
    Mode how = Mode::WaitForCancel;
    xfuture *f = tuzNetDialFutureCreate(&kFakeKind, start, &how);
    ASSERT_NE(f, nullptr);
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *a = tuzNetDialFutureAdapterFind(ref, &kFakeKind, &prep);
    ASSERT_NE(a, nullptr);
    // Same contents at a different address: the lookup must match the kind by identity, not by its
    // fields.
    xnetdialkind other = kFakeKind;
    EXPECT_EQ(tuzNetDialFutureAdapterFind(ref, &other, nullptr), nullptr);
    EXPECT_EQ(tuzNetDialFutureAdapterFind({&how, &kDialOps}, &kFakeKind, nullptr), nullptr);
    // A running dial is live work: it cannot be claimed.
    int claimToken = 0;
    EXPECT_FALSE(a->Claim(ref.Data, &claimToken));
    size_t count = 0;
    EXPECT_TRUE(ref.Ops->Count(ref.Data, &count));
    // The running dial holds one reference until finish releases it, so two or more means the
    // state has another holder as well.
    EXPECT_GE(count, 2u);
    tuzFutureCancel(f);
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    tuzFutureRelease(f);
    EXPECT_TRUE(eventually([] { return liveDials.load() == 0; }));
}

// Many dials completing from their own threads while others are cancelled.
TEST_F(NetDialFuture, RacingCompletionsAndCancellations)
{
    std::vector<std::thread> threads;
    std::atomic<int> resolved{0}, cancelled{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; i++) {
                // Alternates by iteration and thread: t=0, i=0 waits for cancel, while t=0, i=1
                // completes later. Half of the 400 dials must end cancelled; the other half may go
                // either way.
                Mode how = (i + t) % 2 ? Mode::CompleteLater : Mode::WaitForCancel;
                xfuture *f = tuzNetDialFutureCreate(&kFakeKind, fakeStart, &how);
                ASSERT_NE(f, nullptr);
                // The result is ignored because a CompleteLater dial may already have completed.
                tuzFutureCancel(f);
                ASSERT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
                xfuturestate st = tuzFutureState(f);
                (st == XFUTURE_RESOLVED ? resolved : cancelled)++;
                if (how == Mode::WaitForCancel) {
                    EXPECT_EQ(st, XFUTURE_CANCELLED);
                }
                tuzFutureRelease(f);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Four threads of 100 rounds. A failed ASSERT leaves just that thread's lambda, so its skipped
    // rounds show up as a sum below 400.
    EXPECT_EQ(resolved + cancelled, 400);
    EXPECT_TRUE(eventually([] { return liveDials.load() == 0 && liveValues.load() == 0; }));
}

}  // namespace
