// ctest-label: concurrency
// Futures and promises: settle-once semantics and the reading calls per
// state, the cancelling window, closing by the last producer, FIFO watches
// and the drain list (a long continuation chain on constant stack), waits with
// deadlines and tokens, forwarding, producer binding, debug observation, the
// ownership view, and races between settling calls and waiters.
#include <tuz/future.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "concurrency/cancel_internal.h"
#include "concurrency/future_internal.h"
#include "core/error_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace std::chrono_literals;

static_assert(sizeof(xfuturewatch) == 64 && alignof(xfuturewatch) == 8);

struct Pair {
    xfuture *future = nullptr;
    xpromise *promise = nullptr;
    Pair() { promise = tuzPromiseCreate(&future, nullptr); }
    ~Pair()
    {
        tuzPromiseRelease(promise);
        tuzFutureRelease(future);
    }
};

TEST(Future, SettlesOnceAndKeepsTheFirstResult)
{
    Pair p;
    ASSERT_TRUE(p.promise && p.future);
    EXPECT_FALSE(tuzFutureDone(p.future));
    int v = 7;
    EXPECT_TRUE(tuzPromiseResolve(p.promise, &v));
    xerror *e = tuzErrorCreate(XERR_IO, "test", 3, "boom");
    EXPECT_FALSE(tuzPromiseReject(p.promise, e));
    expectState();
    EXPECT_FALSE(tuzPromiseCancel(p.promise));
    expectState();
    tuzErrorFree(e);
    EXPECT_EQ(tuzFutureState(p.future), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureValue(p.future), &v);
    EXPECT_TRUE(tuzPromiseDone(p.promise));
    EXPECT_EQ(tuzFutureError(p.future), nullptr);
}

TEST(Future, ReadingCallsPerState)
{
    struct Case {
        xfuturestate state;
        xerrkind valueError;
    };
    const Case cases[] = {
        { XFUTURE_FAILED, XERR_IO },
        { XFUTURE_CANCELLED, XERR_CANCELLED },
        { XFUTURE_CLOSED, XERR_CLOSED },
    };
    for (const Case &c : cases) {
        Pair p;
        xerror *e = tuzErrorCreate(XERR_IO, "test", 3, "boom");
        bool ok = c.state == XFUTURE_FAILED      ? tuzPromiseReject(p.promise, e)
                  : c.state == XFUTURE_CANCELLED ? tuzPromiseCancel(p.promise)
                                                 : tuzPromiseClose(p.promise);
        ASSERT_TRUE(ok);
        tuzErrorFree(e);
        EXPECT_EQ(tuzFutureState(p.future), c.state);
        tuzClearError();
        EXPECT_EQ(tuzFutureValue(p.future), nullptr);
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), c.valueError);
        tuzClearError();
        xfutureresult r{};
        ASSERT_TRUE(tuzFutureResult(p.future, &r));
        EXPECT_EQ(r.State, c.state);
        EXPECT_EQ(r.Error != nullptr, c.state == XFUTURE_FAILED);
        EXPECT_EQ(tuzFutureError(p.future) != nullptr, c.state == XFUTURE_FAILED);
        // Cancelling and closing settlements request the producer token.
        xcancel *t = tuzFutureCancelToken(p.future);
        EXPECT_EQ(tuzCancelRequested(t), c.state != XFUTURE_FAILED);
        tuzCancelDestroy(t);
    }
    Pair pending;
    xfutureresult r{};
    EXPECT_FALSE(tuzFutureResult(pending.future, &r));
    expectError({ XERR_AGAIN, "tuz.core", 1, nullptr });
    EXPECT_EQ(tuzFutureValue(pending.future), nullptr);
    expectError({ XERR_AGAIN, "tuz.core", 1, nullptr });
}

TEST(Future, NullArguments)
{
    tuzClearError();
    xfuture *f = nullptr;
    EXPECT_EQ(tuzPromiseCreate(nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureState(nullptr), XFUTURE_CLOSED);
    expectArgument();
    EXPECT_TRUE(tuzFutureDone(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPromiseResolve(nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzFutureCancel(nullptr));
    expectArgument();
    EXPECT_EQ(tuzFutureWait(nullptr), XWAIT_ERROR);
    expectArgument();
    tuzFutureDestroy(nullptr);
    tuzPromiseDestroy(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(f, nullptr);
    Pair p;
    EXPECT_FALSE(tuzPromiseResolveOwned(p.promise, &f, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzPromiseReject(p.promise, nullptr));
    expectArgument();
}

// Each allocation of the pair fails in turn: nothing is left half made and
// the out future reads NULL, even when the caller passed it uninitialised.
TEST(Future, CreateFailureLeavesNoPairAndClearsOutFuture)
{
    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(8, &budget));
    bool failedOnce = false, succeeded = false;
    for (size_t limit = 8; limit <= 4096 && !succeeded; limit += 8) {
        ASSERT_TRUE(tuzAllocationBudgetSetLimit(budget, limit));
        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        int junk = 0;
        xfuture *f = reinterpret_cast<xfuture *>(&junk);
        xpromise *promise = tuzPromiseCreate(&f, nullptr);
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        if (!promise) {
            failedOnce = true;
            EXPECT_EQ(f, nullptr) << "limit " << limit;
            EXPECT_NE(tuzGetError(), nullptr);
            tuzClearError();
            continue;
        }
        succeeded = true;
        tuzPromiseRelease(promise);
        tuzFutureRelease(f);
    }
    EXPECT_TRUE(failedOnce);
    EXPECT_TRUE(succeeded);
    tuzAllocationBudgetFree(budget);
}

struct ResolveFromTokenWatch {
    xpromise *promise;
    bool resolved = true;
};

void resolveInsideCancel(ptr data)
{
    auto *r = static_cast<ResolveFromTokenWatch *>(data);
    r->resolved = tuzPromiseResolve(r->promise, r);
    tuzClearError();
}

TEST(Future, CancelWinsOverResolveFromTokenWatch)
{
    Pair p;
    ResolveFromTokenWatch r{ p.promise };
    xcancel *t = tuzPromiseCancelToken(p.promise);
    xcancelwatch *w = tuzCancelWatch(t, resolveInsideCancel, &r);
    EXPECT_TRUE(tuzPromiseCancel(p.promise));
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(tuzFutureState(p.future), XFUTURE_CANCELLED);
    tuzCancelUnwatch(w);
    tuzCancelDestroy(t);
}

struct WaitInsideCancel {
    xfuture *future;
    xwaitresult result = XWAIT_OK;
    bool state = false;
};

void waitInsideCancel(ptr data)
{
    auto *w = static_cast<WaitInsideCancel *>(data);
    w->result = tuzFutureWait(w->future);
    w->state = tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_STATE;
    tuzClearError();
}

TEST(Future, WaitFromTheCancellingSettlementIsRefused)
{
    Pair p;
    WaitInsideCancel w{ p.future };
    xcancel *t = tuzFutureCancelToken(p.future);
    xcancelwatch *cw = tuzCancelWatch(t, waitInsideCancel, &w);
    EXPECT_TRUE(tuzPromiseCancel(p.promise));
    EXPECT_EQ(w.result, XWAIT_ERROR);
    EXPECT_TRUE(w.state);
    tuzCancelUnwatch(cw);
    tuzCancelDestroy(t);
}

TEST(Future, LastPromiseClosesAndWakesWaiter)
{
    xfuture *f = nullptr;
    xpromise *p = tuzPromiseCreate(&f, nullptr);
    xpromise *p2 = tuzPromiseRef(p);
    ASSERT_EQ(p2, p);
    xcancel *t = tuzFutureCancelToken(f);
    std::atomic<int> result{ -5 };
    std::thread waiter([&] { result = tuzFutureWait(f); });
    std::this_thread::sleep_for(10ms);
    tuzPromiseDestroy(p); // one producer left: still pending
    EXPECT_FALSE(tuzFutureDone(f));
    tuzPromiseDestroy(p2);
    waiter.join();
    EXPECT_EQ(result.load(), XWAIT_OK);
    EXPECT_TRUE(tuzCancelRequested(t));
    EXPECT_EQ(tuzFutureValue(f), nullptr);
    expectError({ XERR_CLOSED, "tuz.core", 1, nullptr });
    tuzCancelDestroy(t);
    tuzFutureDestroy(f);
}

struct Chain {
    std::vector<xpromise *> promises;
    std::vector<xfuture *> futures;
    std::vector<xfuturewatch> watches;
    std::vector<int> order;
    size_t depth = 0;
    size_t maxDepth = 0;
};

struct Link {
    Chain *chain;
    size_t index;
};

void chainNotify(ptr data)
{
    auto *l = static_cast<Link *>(data);
    Chain *c = l->chain;
    c->depth++;
    c->maxDepth = std::max(c->maxDepth, c->depth);
    c->order.push_back((int)l->index);
    if (l->index + 1 < c->promises.size())
        tuzPromiseResolve(c->promises[l->index + 1], nullptr);
    c->depth--;
}

TEST(Future, ContinuationChainRunsIterativelyInOrder)
{
    const size_t n = 100000;
    Chain c;
    c.promises.resize(n);
    c.futures.resize(n);
    c.watches.resize(n);
    std::vector<Link> links(n);
    for (size_t i = 0; i < n; ++i) {
        c.promises[i] = tuzPromiseCreate(&c.futures[i], nullptr);
        links[i] = { &c, i };
        ASSERT_TRUE(tuzFutureWatchInit(&c.watches[i], chainNotify, nullptr, &links[i]));
        ASSERT_EQ(tuzFutureWatchAdd(c.futures[i], &c.watches[i]), XFUTURE_WATCH_PENDING);
    }
    ASSERT_TRUE(tuzPromiseResolve(c.promises[0], nullptr));
    EXPECT_EQ(c.order.size(), n);
    EXPECT_EQ(c.maxDepth, 1u);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(c.order[i], (int)i);
        tuzPromiseRelease(c.promises[i]);
        tuzFutureRelease(c.futures[i]);
    }
}

struct Counter {
    int notified = 0;
    int released = 0;
    std::vector<int> *order = nullptr;
    int id = 0;
};

void countNotify(ptr data)
{
    auto *c = static_cast<Counter *>(data);
    c->notified++;
    if (c->order)
        c->order->push_back(c->id);
}
void countRelease(ptr data) { static_cast<Counter *>(data)->released++; }

TEST(Future, WatchesRunInRegistrationOrderAndDetach)
{
    Pair p;
    std::vector<int> order;
    Counter a{ 0, 0, &order, 1 }, b{ 0, 0, &order, 2 }, c{ 0, 0, &order, 3 };
    xfuturewatch wa, wb, wc;
    tuzFutureWatchInit(&wa, countNotify, countRelease, &a);
    tuzFutureWatchInit(&wb, countNotify, countRelease, &b);
    tuzFutureWatchInit(&wc, countNotify, countRelease, &c);
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &wa), XFUTURE_WATCH_PENDING);
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &wb), XFUTURE_WATCH_PENDING);
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &wc), XFUTURE_WATCH_PENDING);
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &wb), XFUTURE_WATCH_ERROR); // already linked
    expectState();
    xfuturedebugsnapshot snap{};
    ASSERT_TRUE(tuzFutureDebugSnapshot(p.future, &snap));
    EXPECT_EQ(snap.PendingWatches, 3u);
    EXPECT_TRUE(tuzFutureWatchDetach(p.future, &wb));
    EXPECT_EQ(b.released, 1);
    EXPECT_FALSE(tuzFutureWatchDetach(p.future, &wb));
    ASSERT_TRUE(tuzPromiseResolve(p.promise, nullptr));
    EXPECT_EQ(order, (std::vector<int>{ 1, 3 }));
    EXPECT_EQ(a.released + c.released, 2);
    EXPECT_EQ(b.notified, 0);
    // A settled future does not take the watch and calls nothing.
    tuzRaiseTimeout();
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &wb), XFUTURE_WATCH_READY);
    EXPECT_EQ(b.notified + b.released, 1);
    expectError({ XERR_TIMEOUT, "tuz.core", 1, "wait" });
    xfuturewatch raw;
    memset(&raw, 0, sizeof raw);
    EXPECT_EQ(tuzFutureWatchAdd(p.future, &raw), XFUTURE_WATCH_ERROR);
    expectState();
}

struct Nested {
    xpromise *inner;
    std::vector<int> *order;
};

void outerNotify(ptr data)
{
    auto *n = static_cast<Nested *>(data);
    n->order->push_back(1);
    tuzPromiseResolve(n->inner, nullptr);
    n->order->push_back(2); // the inner watch has not run yet
}

void innerNotify(ptr data) { static_cast<std::vector<int> *>(data)->push_back(3); }

TEST(Future, NestedSettlementQueuesBehindCurrentWatch)
{
    Pair outer, inner;
    std::vector<int> order;
    Nested n{ inner.promise, &order };
    xfuturewatch wo, wi;
    tuzFutureWatchInit(&wo, outerNotify, nullptr, &n);
    tuzFutureWatchInit(&wi, innerNotify, nullptr, &order);
    tuzFutureWatchAdd(outer.future, &wo);
    tuzFutureWatchAdd(inner.future, &wi);
    tuzPromiseResolve(outer.promise, nullptr);
    EXPECT_EQ(order, (std::vector<int>{ 1, 2, 3 }));
}

struct RemoveQueued {
    xfuture *other;
    xfuturewatch *queued;
    bool refused = false;
};

void removeQueued(ptr data)
{
    auto *r = static_cast<RemoveQueued *>(data);
    tuzFutureWatchRemove(r->other, r->queued);
    r->refused = tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_STATE;
    tuzClearError();
}

TEST(Future, RemoveOfWatchQueuedOnThisThreadIsRefused)
{
    Pair p;
    Counter c;
    xfuturewatch first, second;
    RemoveQueued r{ p.future, &second };
    tuzFutureWatchInit(&first, removeQueued, nullptr, &r);
    tuzFutureWatchInit(&second, countNotify, countRelease, &c);
    tuzFutureWatchAdd(p.future, &first);
    tuzFutureWatchAdd(p.future, &second);
    tuzPromiseResolve(p.promise, nullptr);
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(c.notified, 1);
}

struct SlowWatch {
    xfuture *future;
    std::atomic<bool> entered{ false };
    std::atomic<bool> done{ false };
};

// Finishes only once another thread sleeps on the block: the Remove that
// joins this notification.
void slowNotify(ptr data)
{
    auto *s = static_cast<SlowWatch *>(data);
    s->entered = true;
    for (bool joined = false; !joined; std::this_thread::yield()) {
        TuzMutexGuard lock(&s->future->mutex);
        joined = s->future->sleepers > 0;
    }
    s->done = true;
}

TEST(Future, RemoveJoinsNotificationInProgress)
{
    Pair p;
    SlowWatch s{ p.future };
    xfuturewatch w;
    tuzFutureWatchInit(&w, slowNotify, nullptr, &s);
    tuzFutureWatchAdd(p.future, &w);
    std::thread settler([&] { tuzPromiseResolve(p.promise, nullptr); });
    while (!s.entered)
        std::this_thread::yield();
    tuzFutureWatchRemove(p.future, &w);
    EXPECT_TRUE(s.done.load());
    settler.join();
}

TEST(Future, WaitsWithDeadlinesAndTokens)
{
    Pair p;
    EXPECT_EQ(tuzFutureWaitFor(p.future, 0), XWAIT_TIMEOUT);
    EXPECT_EQ(tuzFutureWaitFor(p.future, 5), XWAIT_TIMEOUT);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzFutureWaitFor(p.future, -7), XWAIT_ERROR);
    expectWaitError();
    xcancel *cancelled = tuzCancelCreate();
    tuzCancelRequest(cancelled);
    EXPECT_EQ(tuzFutureWaitForCancel(p.future, -1, cancelled), XWAIT_CANCELLED);
    EXPECT_EQ(tuzFutureWaitUntil(p.future, tuzTimer() + 10.0, cancelled), XWAIT_CANCELLED);
    // A token fired from another thread wakes the waiter.
    xcancel *later = tuzCancelCreate();
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        tuzCancelRequest(later);
    });
    EXPECT_EQ(tuzFutureWaitForCancel(p.future, -1, later), XWAIT_CANCELLED);
    canceller.join();
    EXPECT_FALSE(tuzFutureDone(p.future));
    tuzPromiseResolve(p.promise, nullptr);
    // Settled first: a fired token no longer marks the wait cancelled.
    EXPECT_EQ(tuzFutureWaitForCancel(p.future, -1, cancelled), XWAIT_OK);
    xcancel *fresh = tuzCancelCreate();
    EXPECT_EQ(tuzFutureWaitForCancel(p.future, 100, fresh), XWAIT_OK);
    tuzCancelRequest(fresh);
    EXPECT_EQ(tuzFutureWait(p.future), XWAIT_OK);
    EXPECT_EQ(__tuzFutureWaitUntil(p.future, 0.0), XWAIT_OK);
    tuzCancelDestroy(cancelled);
    tuzCancelDestroy(later);
    tuzCancelDestroy(fresh);
}

TEST(Future, ForwardCopiesTheSourceResult)
{
    Pair source, target;
    EXPECT_FALSE(tuzPromiseForward(target.promise, source.future));
    expectError({ XERR_AGAIN, "tuz.core", 1, nullptr });
    EXPECT_FALSE(tuzFutureDone(target.future));
    EXPECT_FALSE(tuzPromiseForward(target.promise, target.future));
    expectState();
    int v = 1;
    tuzPromiseResolve(source.promise, &v);
    EXPECT_TRUE(tuzPromiseForward(target.promise, source.future));
    EXPECT_EQ(tuzFutureValue(target.future), &v);

    Pair failed, t2;
    xerror *e = tuzErrorCreate(XERR_IO, "test", 3, "boom");
    tuzPromiseReject(failed.promise, e);
    EXPECT_TRUE(tuzPromiseForward(t2.promise, failed.future));
    EXPECT_EQ(tuzFutureError(t2.future), e);
    tuzErrorFree(e);
}

struct OwnedValue {
    int destroyed = 0;
};
void destroyValue(ptr value, ptr) { static_cast<OwnedValue *>(value)->destroyed++; }

TEST(Future, OwnedValueDestroyedAtLastReference)
{
    OwnedValue v;
    {
        Pair p;
        ASSERT_TRUE(tuzPromiseResolveOwned(p.promise, &v, destroyValue, nullptr));
        OwnedValue other;
        EXPECT_FALSE(tuzPromiseResolveOwned(p.promise, &other, destroyValue, nullptr));
        expectState();
        EXPECT_EQ(other.destroyed, 0); // a refused settle consumes nothing
        xfuture *extra = tuzFutureRef(p.future);
        tuzFutureDestroy(extra);
        EXPECT_EQ(v.destroyed, 0);
    }
    EXPECT_EQ(v.destroyed, 1);
}

struct Producer {
    std::atomic<int> retains{ 0 };
    std::atomic<int> requests{ 0 };
    std::atomic<int> drops{ 0 };
};
bool producerCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool producerTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kProducerOps = { producerCount, producerTrace };
void producerDrop(ptr p) { static_cast<Producer *>(p)->drops++; }
bool producerRetain(ptr p)
{
    static_cast<Producer *>(p)->retains++;
    return true;
}
void producerRequest(ptr p) { static_cast<Producer *>(p)->requests++; }
const xfutureproducerownershipv1 kProducerPolicy = { sizeof(xfutureproducerownershipv1), producerDrop };
const xfutureproducercancellationv1 kCapability = { sizeof(xfutureproducercancellationv1),
                                                    producerRetain, producerRequest };

TEST(Future, ProducerBindingAndConsumerCancel)
{
    Producer prod;
    Pair p;
    tuzownershipref ref{ &prod, &kProducerOps };
    ASSERT_TRUE(tuzPromiseProducerBindTakeV2(p.promise, ref, &kProducerPolicy, &kCapability));
    EXPECT_FALSE(tuzPromiseProducerBindTakeV1(p.promise, ref, &kProducerPolicy));
    expectState();
    EXPECT_TRUE(tuzFutureCancel(p.future));
    EXPECT_FALSE(tuzFutureCancel(p.future)); // second request is not the first
    EXPECT_EQ(prod.requests.load(), 1);
    EXPECT_EQ(prod.retains.load(), 2);
    EXPECT_EQ(prod.drops.load(), 2);
    EXPECT_FALSE(tuzFutureDone(p.future)); // the producer decides
    EXPECT_TRUE(tuzPromiseCancel(p.promise));
    EXPECT_EQ(prod.drops.load(), 3); // settlement gave the bound reference back
    EXPECT_FALSE(tuzFutureCancel(p.future));

    Pair shared;
    xfuture *extra = tuzFutureRef(shared.future);
    EXPECT_FALSE(tuzPromiseProducerBindTakeV1(shared.promise, ref, &kProducerPolicy));
    expectState();
    tuzFutureDestroy(extra);
    xfutureproducerownershipv1 bad = kProducerPolicy;
    bad.size = 8;
    EXPECT_FALSE(tuzPromiseProducerBindTakeV1(shared.promise, ref, &bad));
    expectArgument();
}

TEST(Future, DebugObservationAndNames)
{
    Pair p;
    tuzPromiseResolve(p.promise, nullptr);
    xfuturedebugsnapshot s{};
    ASSERT_TRUE(tuzFutureDebugSnapshot(p.future, &s));
    EXPECT_EQ(s.FirstObserved, s.FirstTerminalObserved);
    EXPECT_GT(s.FirstObserved, 0);
    xstrview name{};
    ASSERT_TRUE(tuzFutureDebugNameCopy(p.future, &name));
    EXPECT_EQ(name.Size, 0u);
    EXPECT_EQ(name.Data[0], '\0');
    tuzFree((ptr)name.Data);
    ASSERT_TRUE(tuzFutureDebugSetNameN(p.future, "ab\0c", 4));
    ASSERT_TRUE(tuzFutureDebugNameCopy(p.future, &name));
    EXPECT_EQ(name.Size, 4u);
    EXPECT_EQ(memcmp(name.Data, "ab\0c", 5), 0);
    tuzFree((ptr)name.Data);
    EXPECT_FALSE(tuzFutureDebugSetNameN(p.future, nullptr, 3));
    expectArgument();
    EXPECT_FALSE(tuzFutureDebugSetNameN(p.future, "x", SIZE_MAX));
    expectArgument();
    EXPECT_TRUE(tuzFutureDebugSetNameN(p.future, nullptr, 0));
}

TEST(Future, OwnershipGraphOfFailedFuture)
{
    Pair p;
    xerror *e = tuzErrorCreate(XERR_IO, "test", 3, "boom");
    tuzPromiseReject(p.promise, e);
    tuzErrorFree(e);
    tuzownershipref anchors[] = { tuzFutureOwnership(p.future) };
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.NodeCount, 3u); // block, producer token, error
    EXPECT_EQ(r.ReachableAnchorCount, 1u);
    EXPECT_EQ(tuzPromiseOwnership(p.promise).Data, tuzFutureOwnership(p.future).Data);
    EXPECT_NE(tuzFutureOwnershipAdapterV1(anchors[0], nullptr, 0), nullptr);
    EXPECT_FALSE(tuzFutureOwnershipQuiescenceV1Get()->Busy(p.future));

    Pair owned;
    OwnedValue v;
    tuzPromiseResolveOwned(owned.promise, &v, destroyValue, nullptr);
    EXPECT_EQ(tuzFutureOwnershipAdapterV1(tuzFutureOwnership(owned.future), nullptr, 0), nullptr);
}

struct Payload {
    int drops = 0;
};
void payloadDrop(ptr value, ptr) { static_cast<Payload *>(value)->drops++; }
bool payloadTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const xfuturepayloadownershipv1 kPayloadPolicy = { sizeof(xfuturepayloadownershipv1), payloadDrop,
                                                   payloadTrace };

TEST(Future, CollectorLifecycleOfOwnedPayload)
{
    Payload v;
    xfuture *f = nullptr;
    xpromise *p = tuzPromiseCreate(&f, nullptr);
    ASSERT_TRUE(tuzPromiseResolveOwnedPolicyV1(p, &v, &kPayloadPolicy));
    tuzownershipref ref = tuzFutureOwnership(f);
    xfutureownershipadmissionv1 admission{};
    admission.size = sizeof admission;
    EXPECT_EQ(tuzFutureOwnershipAdapterV4(ref, &admission, nullptr), nullptr); // not allowlisted
    const xfuturepayloadownershipv1 *payloads[] = { &kPayloadPolicy };
    admission.Payloads = payloads;
    admission.PayloadCount = 1;
    admission.size = 80;
    EXPECT_EQ(tuzFutureOwnershipAdapterV4(ref, &admission, nullptr), nullptr); // wrong size
    admission.size = sizeof admission;
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipfinishv1 *step = nullptr;
    const tuzownershipadapterv1 *adapter = tuzFutureOwnershipAdapterV5(ref, &admission, &prep, &step);
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(prep && step);
    int token = 0;
    EXPECT_EQ(prep->Prepare(f, &token), TUZ_OWNERSHIP_PREPARE_READY);
    tuzownershipscope freeze{};
    ASSERT_TRUE(tuzOwnershipFreezeTryBegin(&freeze));
    ASSERT_TRUE(adapter->Claim(f, &token));
    EXPECT_FALSE(adapter->Claim(f, &v)); // one claim at a time
    adapter->Clear(f, &token);
    ASSERT_TRUE(tuzOwnershipScopeEnd(&freeze));
    EXPECT_EQ(step->Step(f, &token), TUZ_OWNERSHIP_FINISH_READY);
    EXPECT_EQ(v.drops, 1);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CLOSED);
    tuzPromiseRelease(p);
    tuzFutureRelease(f);
    EXPECT_EQ(v.drops, 1);
}

bool holderCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool holderTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kHolderOps = { holderCount, holderTrace };
const xfuturewatchownershipv1 kWatchPolicy = { sizeof(xfuturewatchownershipv1), countNotify,
                                               countRelease, &kHolderOps };

TEST(Future, AdmissionRequiresAllowlistedOwnedWatches)
{
    Pair p;
    Counter c;
    xfuturewatch w;
    ASSERT_TRUE(tuzFutureWatchInitOwnershipV1(&w, &c, &kWatchPolicy));
    ASSERT_EQ(tuzFutureWatchAdd(p.future, &w), XFUTURE_WATCH_PENDING);
    tuzownershipref ref = tuzFutureOwnership(p.future);
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(tuzFutureOwnershipAdapterV3(ref, nullptr, 0, nullptr, 0, nullptr, 0, &prep), nullptr);
    const xfuturewatchownershipv1 *allow[] = { &kWatchPolicy };
    EXPECT_NE(tuzFutureOwnershipAdapterV3(ref, nullptr, 0, nullptr, 0, allow, 1, &prep), nullptr);
    ASSERT_NE(prep, nullptr);
    EXPECT_EQ(prep->Prepare(p.future, &c), TUZ_OWNERSHIP_PREPARE_BUSY); // a watch is linked
    // The linked watch's data is an edge of the block.
    tuzownershipref anchors[] = { ref };
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.NodeCount, 3u); // block, producer token, watch data
    // A plain watch is never admitted.
    xfuturewatch plain;
    tuzFutureWatchInit(&plain, countNotify, nullptr, &c);
    tuzFutureWatchAdd(p.future, &plain);
    EXPECT_EQ(tuzFutureOwnershipAdapterV3(ref, nullptr, 0, nullptr, 0, allow, 1, &prep), nullptr);
    EXPECT_TRUE(tuzFutureWatchDetach(p.future, &plain));
    EXPECT_TRUE(tuzFutureWatchDetach(p.future, &w));
    EXPECT_EQ(c.released, 1);
}

TEST(Future, ResolveRacingCancelHasOneWinner)
{
    for (int round = 0; round < 200; ++round) {
        Pair p;
        std::atomic<int> wins{ 0 };
        std::atomic<int> waitResult{ -5 };
        std::thread waiter([&] { waitResult = tuzFutureWait(p.future); });
        std::thread a([&] {
            wins += tuzPromiseResolve(p.promise, nullptr) ? 1 : 0;
            tuzClearError();
        });
        std::thread b([&] {
            wins += tuzPromiseCancel(p.promise) ? 1 : 0;
            tuzClearError();
        });
        std::thread c([&] { tuzFutureCancel(p.future); });
        a.join();
        b.join();
        c.join();
        waiter.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(waitResult.load(), XWAIT_OK);
        xfuturestate s = tuzFutureState(p.future);
        EXPECT_TRUE(s == XFUTURE_RESOLVED || s == XFUTURE_CANCELLED);
    }
}

// The whole life of an operation at once: the producer reacts to its token by
// cancelling, a consumer cancels, a waiter with its own token is cancelled
// from a fourth thread, a watch is removed, and the last promise and future
// references go on other threads. Nothing may hang, run twice or touch freed
// memory (run under the sanitizers).
struct ProducerReaction {
    xpromise *promise;
};
void producerCancels(ptr data)
{
    tuzPromiseCancel(static_cast<ProducerReaction *>(data)->promise);
    tuzClearError();
}

TEST(Future, SettleCancelWaitRemoveAndDestroyRace)
{
    for (int round = 0; round < 150; ++round) {
        xfuture *future = nullptr;
        xpromise *promise = tuzPromiseCreate(&future, nullptr);
        ASSERT_NE(promise, nullptr);
        ProducerReaction reaction{ promise };
        xcancel *producerToken = tuzPromiseCancelToken(promise);
        xcancelwatch *producerWatch = tuzCancelWatch(producerToken, producerCancels, &reaction);
        tuzCancelDestroy(producerToken);
        Counter c;
        xfuturewatch w;
        tuzFutureWatchInit(&w, countNotify, countRelease, &c);
        ASSERT_EQ(tuzFutureWatchAdd(future, &w), XFUTURE_WATCH_PENDING);
        xcancel *waitToken = tuzCancelCreate();
        xfuture *waiterRef = tuzFutureRef(future);
        std::atomic<int> waitResult{ -5 };
        std::thread waiter([&] {
            waitResult = tuzFutureWaitForCancel(waiterRef, -1, waitToken);
            tuzFutureRelease(waiterRef);
        });
        std::thread consumer([&] { tuzFutureCancel(future); });
        std::thread tokenFirer([&] { tuzCancelRequest(waitToken); });
        std::thread resolver([&] {
            tuzPromiseResolve(promise, nullptr);
            tuzClearError();
        });
        tuzFutureWatchRemove(future, &w);
        consumer.join();
        resolver.join();
        tuzCancelUnwatch(producerWatch);
        std::thread lastPromise([&] { tuzPromiseRelease(promise); });
        tokenFirer.join();
        waiter.join();
        lastPromise.join();
        EXPECT_TRUE(waitResult == XWAIT_OK || waitResult == XWAIT_CANCELLED);
        EXPECT_LE(c.notified, 1);
        EXPECT_EQ(c.released, 1);
        xfuturestate st = tuzFutureState(future);
        EXPECT_TRUE(st == XFUTURE_RESOLVED || st == XFUTURE_CANCELLED) << st;
        tuzFutureRelease(future);
        tuzCancelDestroy(waitToken);
    }
}

TEST(Future, WatchDetachRacingSettlement)
{
    for (int round = 0; round < 200; ++round) {
        Pair p;
        Counter c;
        xfuturewatch w;
        tuzFutureWatchInit(&w, countNotify, countRelease, &c);
        tuzFutureWatchAdd(p.future, &w);
        std::thread settler([&] { tuzPromiseResolve(p.promise, nullptr); });
        bool detached = tuzFutureWatchDetach(p.future, &w);
        if (!detached)
            tuzFutureWatchRemove(p.future, &w);
        settler.join();
        EXPECT_EQ(c.released, 1);
        EXPECT_EQ(c.notified, detached ? 0 : 1);
    }
}

} // namespace
