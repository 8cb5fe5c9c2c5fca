// ctest-label: concurrency
// Future bridge: publication once, a completion that waits out the set-up
// window, cancellation forwarding through the installed watch (also when the
// future was already cancelled), re-entrant unwatch refusal, and the
// ownership view of an owned watch.
#include <tuz/future_bridge.h>
#include <tuz/error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

using namespace std::chrono_literals;

static_assert(sizeof(xfuturebridge) == 32 && alignof(xfuturebridge) == 8);

struct Op {
    xfuturebridge bridge;
    xfuture *future = nullptr;
    std::atomic<int> cancels{ 0 };
    bool unwatchRefused = false;
};

void cancelOp(ptr data) { static_cast<Op *>(data)->cancels++; }

void cancelAndUnwatch(ptr data)
{
    auto *op = static_cast<Op *>(data);
    op->cancels++;
    tuzClearError();
    tuzFutureBridgeUnwatch(&op->bridge);
    op->unwatchRefused = tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_STATE;
    tuzClearError();
}

void finish(Op &op)
{
    tuzFutureBridgeUnwatch(&op.bridge);
    tuzPromiseRelease(tuzFutureBridgePromise(&op.bridge));
    tuzFutureRelease(op.future);
}

TEST(FutureBridge, CompletionWaitsForReadyThenSettles)
{
    Op op;
    op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
    ASSERT_NE(op.future, nullptr);
    ASSERT_TRUE(tuzFutureBridgeWatch(&op.bridge, cancelOp, &op));
    int result = 42;
    std::atomic<bool> waited{ false };
    std::thread completion([&] {
        if (tuzFutureBridgeWait(&op.bridge)) {
            waited = true;
            tuzPromiseResolve(tuzFutureBridgePromise(&op.bridge), &result);
        }
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waited.load());
    ASSERT_TRUE(tuzFutureBridgeReady(&op.bridge));
    completion.join();
    EXPECT_EQ(tuzFutureWait(op.future), XWAIT_OK);
    EXPECT_EQ(tuzFutureValue(op.future), &result);
    EXPECT_FALSE(tuzFutureBridgeFail(&op.bridge));
    expectState();
    EXPECT_TRUE(tuzFutureBridgeWait(&op.bridge));
    finish(op);
}

TEST(FutureBridge, FailThenReadyKeepsFailed)
{
    Op op;
    op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
    EXPECT_TRUE(tuzFutureBridgeFail(&op.bridge));
    EXPECT_FALSE(tuzFutureBridgeReady(&op.bridge));
    expectState();
    EXPECT_FALSE(tuzFutureBridgeWait(&op.bridge));
    EXPECT_FALSE(tuzFutureBridgeWait(&op.bridge));
    finish(op);
}

TEST(FutureBridge, CancellationReachesTheOperation)
{
    Op op;
    op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
    ASSERT_TRUE(tuzFutureBridgeWatch(&op.bridge, cancelOp, &op));
    EXPECT_FALSE(tuzFutureBridgeWatch(&op.bridge, cancelOp, &op)); // a second watch
    expectState();
    tuzFutureBridgeReady(&op.bridge);
    EXPECT_TRUE(tuzFutureCancel(op.future));
    EXPECT_EQ(op.cancels.load(), 1);
    EXPECT_FALSE(tuzFutureDone(op.future));
    finish(op);
}

TEST(FutureBridge, WatchOnCancelledFutureRunsDuringInstallAndRefusesReentry)
{
    Op op;
    xcancel *parent = tuzCancelCreate();
    tuzCancelRequest(parent);
    op.future = tuzFutureBridgeCreate(&op.bridge, parent);
    ASSERT_NE(op.future, nullptr);
    ASSERT_TRUE(tuzFutureBridgeWatch(&op.bridge, cancelAndUnwatch, &op));
    EXPECT_EQ(op.cancels.load(), 1);
    EXPECT_TRUE(op.unwatchRefused);
    finish(op);
    tuzCancelDestroy(parent);
}

TEST(FutureBridge, UnwatchFromLaterCancelCallbackReturnsAtOnce)
{
    Op op;
    op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
    ASSERT_TRUE(tuzFutureBridgeWatch(&op.bridge, cancelAndUnwatch, &op));
    tuzFutureBridgeReady(&op.bridge);
    std::thread requester([&] { tuzFutureCancel(op.future); });
    requester.join();
    EXPECT_EQ(op.cancels.load(), 1);
    EXPECT_FALSE(op.unwatchRefused);
    finish(op);
}

// The owner's final Unwatch must still join a cancel procedure that unwatched
// the bridge itself and is still running: the owner frees the operation next.
TEST(FutureBridge, OwnerUnwatchJoinsCallbackThatUnwatchedItself)
{
    struct Slow {
        Op op;
        std::atomic<bool> unlinked{ false };
        std::atomic<bool> done{ false };
    } s;
    s.op.future = tuzFutureBridgeCreate(&s.op.bridge, nullptr);
    auto proc = [](ptr data) {
        auto *sp = static_cast<Slow *>(data);
        tuzFutureBridgeUnwatch(&sp->op.bridge);
        sp->unlinked = true;
        std::this_thread::sleep_for(50ms);
        sp->done = true;
    };
    ASSERT_TRUE(tuzFutureBridgeWatch(&s.op.bridge, proc, &s));
    tuzFutureBridgeReady(&s.op.bridge);
    std::thread requester([&] { tuzFutureCancel(s.op.future); });
    while (!s.unlinked)
        std::this_thread::yield();
    tuzFutureBridgeUnwatch(&s.op.bridge);
    EXPECT_TRUE(s.done.load());
    requester.join();
    tuzPromiseRelease(tuzFutureBridgePromise(&s.op.bridge));
    tuzFutureRelease(s.op.future);
}

// A cancel procedure unlinking the watch on a requesting thread is not a
// re-entrant call on the owner's thread: the owner's publication and its own
// Unwatch must neither fail nor skip the join because of it.
TEST(FutureBridge, OwnerCallsSucceedWhileCallbackUnwatchesElsewhere)
{
    // One requester thread for all rounds, released by a round counter; the
    // owner's publication is staggered across the callback's unlink window.
    constexpr int kRounds = 4000;
    std::vector<Op> ops(kRounds);
    std::atomic<int> round{ -1 };
    std::atomic<int> finished{ -1 };
    std::thread requester([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load(std::memory_order_acquire) < r)
                ;
            tuzFutureCancel(ops[r].future);
            finished.store(r, std::memory_order_release);
        }
    });
    int refused = 0;
    for (int r = 0; r < kRounds; ++r) {
        Op &op = ops[r];
        op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
        ASSERT_TRUE(tuzFutureBridgeWatch(&op.bridge, cancelAndUnwatch, &op));
        round.store(r, std::memory_order_release);
        for (int spin = 0; spin < (r % 200) * 4; ++spin)
            asm volatile("" ::: "memory");
        if (!tuzFutureBridgeReady(&op.bridge))
            ++refused;
        while (finished.load(std::memory_order_acquire) < r)
            ;
        EXPECT_FALSE(op.unwatchRefused);
        finish(op);
    }
    requester.join();
    EXPECT_EQ(refused, 0);
}

TEST(FutureBridge, ValidationAndOwnershipView)
{
    xfuturebridge raw;
    memset(&raw, 0, sizeof raw);
    EXPECT_FALSE(tuzFutureBridgeReady(&raw));
    expectState();
    EXPECT_FALSE(tuzFutureBridgeReady(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzFutureBridgeInit(&raw, nullptr));
    expectArgument();
    // Wait validates the record like every other call.
    EXPECT_FALSE(tuzFutureBridgeWait(&raw));
    expectState();
    EXPECT_FALSE(tuzFutureBridgeWait(nullptr));
    expectArgument();

    Op op;
    op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
    tuzownershipref ref{};
    EXPECT_FALSE(tuzFutureBridgeWatchOwnershipV1(&op.bridge, &ref)); // unpublished
    EXPECT_FALSE(tuzFutureBridgeWatch(&op.bridge, nullptr, nullptr));
    expectArgument();
    tuzFutureBridgeReady(&op.bridge);
    ASSERT_TRUE(tuzFutureBridgeWatchOwnershipV1(&op.bridge, &ref));
    EXPECT_EQ(ref.Data, nullptr);
    tuzFutureBridgeWatch(&op.bridge, cancelOp, &op);
    EXPECT_FALSE(tuzFutureBridgeWatchOwnershipV1(&op.bridge, &ref)); // a plain watch
    finish(op);
}

TEST(FutureBridge, CancelRacingUnwatch)
{
    for (int round = 0; round < 200; ++round) {
        Op op;
        op.future = tuzFutureBridgeCreate(&op.bridge, nullptr);
        tuzFutureBridgeWatch(&op.bridge, cancelOp, &op);
        tuzFutureBridgeReady(&op.bridge);
        std::thread requester([&] { tuzFutureCancel(op.future); });
        tuzFutureBridgeUnwatch(&op.bridge);
        int seen = op.cancels.load();
        requester.join();
        EXPECT_EQ(op.cancels.load(), seen);
        tuzPromiseRelease(tuzFutureBridgePromise(&op.bridge));
        tuzFutureRelease(op.future);
    }
}

} // namespace
