// The shared blocking wait on network futures: each settlement becomes the
// caller's outcome, time-outs and cancellations cancel the future and carry
// the caller's code, operation and message, and a worker refuses to block on
// a future it would have to settle itself.
// ctest-label: concurrency
#include <tuz/future.h>

#include <thread>

#include "concurrency/future_internal.h"
#include "net/net_wait_internal.h"
#include "net_engine_test.h"
#include "net_test_util.h"

namespace {

constexpr int32_t kCode = XNET_ERROR_STREAM_READ;
constexpr cstr kOp = "receive-stream";
constexpr cstr kMsg = "TCP stream receive did not complete";

struct Pair {
    xfuture *f = nullptr;
    xpromise *p = nullptr;
    Pair() { p = tuzPromiseCreate(&f, nullptr); }
    ~Pair()
    {
        tuzPromiseRelease(p);
        tuzFutureRelease(f);
    }
};

bool waitFor(Pair &pair, double deadline, xcancel *cancel = nullptr, const xnetworker *w = nullptr)
{
    xfutureresult r = {};
    return tuzNetFutureWait(pair.f, w, deadline, cancel, kCode, kOp, kMsg, &r);
}

using NetFutureWaitTest = NetTest;

TEST_F(NetFutureWaitTest, SettledStatesBecomeTheCallersOutcome)
{
    {
        Pair pair;
        int value = 7;
        ASSERT_TRUE(tuzPromiseResolve(pair.p, &value));
        xfutureresult r = {};
        ASSERT_TRUE(tuzNetFutureWait(pair.f, nullptr, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, &r));
        EXPECT_EQ(r.State, XFUTURE_RESOLVED);
        EXPECT_EQ(r.Value, &value);
    }
    {
        Pair pair;
        xerror *e = tuzErrorCreate(XERR_PERMISSION, "tuz.net", XNET_ERROR_SOCKET_READ, "refused by peer");
        ASSERT_TRUE(tuzPromiseReject(pair.p, e));
        tuzErrorFree(e);
        EXPECT_FALSE(waitFor(pair, __tuzWaitInfinity()));
        expectNet(XERR_PERMISSION, XNET_ERROR_SOCKET_READ, nullptr, "refused by peer");
    }
    struct Case {
        bool (*settle)(Pair &);
        xerrkind kind;
        cstr message;
    } cases[] = {
        {[](Pair &p) {
             tuzfutureoutcome o = {};
             o.State = XFUTURE_FAILED;
             return tuzFutureSettle(p.f, &o, true);
         },
         XERR_IO, "network Future failed without an error"},
        {[](Pair &p) { return tuzPromiseCancel(p.p); }, XERR_CANCELLED, kMsg},
        {[](Pair &p) { return tuzPromiseClose(p.p); }, XERR_CLOSED, kMsg},
    };
    for (const Case &c : cases) {
        tuzClearError();
        Pair pair;
        ASSERT_TRUE(c.settle(pair));
        EXPECT_FALSE(waitFor(pair, __tuzWaitInfinity()));
        expectNet(c.kind, XNET_ERROR_STREAM_READ, kOp, c.message);
    }
}

TEST_F(NetFutureWaitTest, UnsettledExitsCancelTheFuture)
{
    {
        Pair pair;
        EXPECT_FALSE(waitFor(pair, __tuzWaitAfter(20)));
        expectNet(XERR_TIMEOUT, XNET_ERROR_STREAM_READ, kOp, kMsg);
        EXPECT_TRUE(tuzCancelRequested(tuzPromiseCancelToken(pair.p)));
    }
    {
        Pair pair;
        xcancel *token = tuzCancelCreate();
        std::thread t([&] { tuzCancelRequest(token); });
        EXPECT_FALSE(waitFor(pair, __tuzWaitInfinity(), token));
        t.join();
        expectNet(XERR_CANCELLED, XNET_ERROR_STREAM_READ, kOp, kMsg);
        EXPECT_TRUE(tuzCancelRequested(tuzPromiseCancelToken(pair.p)));
        tuzCancelDestroy(token);
    }
    {
        // An invalid deadline is the wait's own error, and still cancels.
        Pair pair;
        EXPECT_FALSE(waitFor(pair, -1.0));
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_STRNE(tuzErrorDomain(tuzGetError()), "tuz.net");
        EXPECT_TRUE(tuzCancelRequested(tuzPromiseCancelToken(pair.p)));
    }
}

TEST_F(NetFutureWaitTest, ResolvesFromAnotherThread)
{
    Pair pair;
    int value = 3;
    std::thread t([&] { tuzPromiseResolve(pair.p, &value); });
    xfutureresult r = {};
    EXPECT_TRUE(tuzNetFutureWait(pair.f, nullptr, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, &r));
    t.join();
    EXPECT_EQ(r.Value, &value);
}

TEST_F(NetFutureWaitTest, WorkerRefusesItsOwnFutureButReadsASettledOne)
{
    xnetengine *e = startEngine(2);
    Pair pending, settled;
    ASSERT_TRUE(tuzPromiseResolve(settled.p, nullptr));
    runOn(e, 0, [&](xnetworker *w) {
        xfutureresult r = {};
        EXPECT_FALSE(tuzNetFutureWait(pending.f, w, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, &r));
        expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, kOp,
                  "a network worker cannot block on its own operation");
        EXPECT_TRUE(tuzCancelRequested(tuzPromiseCancelToken(pending.p)));
        tuzClearError();
        EXPECT_TRUE(tuzNetFutureWait(settled.f, w, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, &r));
    });
    // Another worker of the engine is not the settling one: it may block.
    Pair other;
    runOn(e, 1, [&](xnetworker *) {
        std::thread t([&] { tuzPromiseResolve(other.p, nullptr); });
        xfutureresult r = {};
        EXPECT_TRUE(tuzNetFutureWait(other.f, tuzNetEngineWorker(e, 0), __tuzWaitInfinity(), nullptr,
                                     kCode, kOp, kMsg, &r));
        t.join();
    });
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(NetFutureWaitTest, MissingArgumentsAreRefused)
{
    Pair pair;
    xfutureresult r = {};
    EXPECT_FALSE(tuzNetFutureWait(nullptr, nullptr, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, &r));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzNetFutureWait(pair.f, nullptr, __tuzWaitInfinity(), nullptr, kCode, kOp, kMsg, nullptr));
    EXPECT_FALSE(tuzNetFutureWait(pair.f, nullptr, __tuzWaitInfinity(), nullptr, kCode, nullptr, kMsg, &r));
    EXPECT_FALSE(tuzNetFutureWait(pair.f, nullptr, __tuzWaitInfinity(), nullptr, kCode, kOp, nullptr, &r));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzCancelRequested(tuzPromiseCancelToken(pair.p)));
}

}  // namespace
