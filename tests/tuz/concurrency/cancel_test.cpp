// ctest-label: concurrency
// Cancellation tokens and watches: one-shot requests through parent chains,
// newest-first firing, callbacks on the registering thread for an already
// cancelled chain, self-unwatch, the unwatch join, owned-watch drops, races
// between requests and unwatches, and the ownership views.
#include <tuz/cancel.h>
#include <tuz/error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "concurrency/cancel_internal.h"
#include "core/error_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace std::chrono_literals;

struct Log {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

struct Entry {
    Log *log;
    int id;
};

void record(ptr data)
{
    auto *e = static_cast<Entry *>(data);
    e->log->order.push_back(e->id);
    e->log->threads.push_back(std::this_thread::get_id());
}

void countUp(ptr data) { static_cast<std::atomic<int> *>(data)->fetch_add(1); }

TEST(Cancel, RequestIsOneShotAndReachesDescendants)
{
    xcancel *root = tuzCancelCreate();
    xcancel *child = tuzCancelChild(root);
    xcancel *grandchild = tuzCancelChild(child);
    ASSERT_TRUE(root && child && grandchild);
    EXPECT_FALSE(tuzCancelRequested(grandchild));
    EXPECT_TRUE(tuzCancelRequest(child));
    EXPECT_FALSE(tuzCancelRequest(child));
    EXPECT_TRUE(tuzCancelRequested(grandchild));
    EXPECT_TRUE(tuzCancelRequested(child));
    EXPECT_FALSE(tuzCancelRequested(root));
    EXPECT_FALSE(tuzCancelRequested(nullptr));
    tuzCancelDestroy(root); // the children keep it alive
    tuzCancelDestroy(child);
    tuzCancelDestroy(grandchild);
}

TEST(Cancel, ArgumentErrors)
{
    tuzClearError();
    EXPECT_FALSE(tuzCancelRequest(nullptr));
    expectArgument();
    EXPECT_EQ(tuzCancelRef(nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzCancelWatch(nullptr, countUp, nullptr), nullptr);
    expectArgument();
    xcancel *t = tuzCancelCreate();
    EXPECT_EQ(tuzCancelWatch(t, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzCancelTriggered(nullptr));
    expectArgument();
    EXPECT_TRUE(tuzCancelUnwatchChecked(nullptr));
    tuzCancelUnwatch(nullptr);
    tuzCancelDestroy(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    xcancel *child = tuzCancelChild(nullptr); // NULL parent gives a root
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(tuzCancelRef(t), t);
    tuzCancelDestroy(t);
    tuzCancelDestroy(t);
    tuzCancelDestroy(child);
}

TEST(Cancel, WatchesFireNewestFirstOnRequestingThread)
{
    xcancel *root = tuzCancelCreate();
    xcancel *child = tuzCancelChild(root);
    Log log;
    Entry a{ &log, 1 }, b{ &log, 2 }, c{ &log, 3 };
    xcancelwatch *wa = tuzCancelWatch(child, record, &a);
    xcancelwatch *wb = tuzCancelWatch(child, record, &b);
    xcancelwatch *wc = tuzCancelWatch(root, record, &c);
    std::thread::id requester;
    std::thread t([&] {
        requester = std::this_thread::get_id();
        EXPECT_TRUE(tuzCancelRequest(root));
    });
    t.join();
    EXPECT_EQ(log.order, (std::vector<int>{ 3, 2, 1 }));
    for (auto id : log.threads)
        EXPECT_EQ(id, requester);
    EXPECT_TRUE(tuzCancelTriggered(wa) && tuzCancelTriggered(wb) && tuzCancelTriggered(wc));
    // A later request on the child itself fires nothing again.
    EXPECT_TRUE(tuzCancelRequest(child));
    EXPECT_EQ(log.order.size(), 3u);
    tuzCancelUnwatch(wa);
    tuzCancelUnwatch(wb);
    tuzCancelUnwatch(wc);
    tuzCancelDestroy(child);
    tuzCancelDestroy(root);
}

TEST(Cancel, WatchOnCancelledChainRunsBeforeReturn)
{
    xcancel *grand = tuzCancelCreate();
    xcancel *parent = tuzCancelChild(grand);
    xcancel *token = tuzCancelChild(parent);
    ASSERT_TRUE(tuzCancelRequest(grand));
    std::atomic<int> runs{ 0 };
    xcancelwatch *w = tuzCancelWatch(token, countUp, &runs);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(tuzCancelTriggered(w));
    EXPECT_TRUE(tuzCancelUnwatchChecked(w));
    tuzCancelDestroy(token);
    tuzCancelDestroy(parent);
    tuzCancelDestroy(grand);
}

TEST(Cancel, UnwatchBeforeRequestMeansNoCallback)
{
    xcancel *t = tuzCancelCreate();
    std::atomic<int> runs{ 0 };
    xcancelwatch *w = tuzCancelWatch(t, countUp, &runs);
    EXPECT_TRUE(tuzCancelUnwatchChecked(w));
    EXPECT_TRUE(tuzCancelRequest(t));
    EXPECT_EQ(runs.load(), 0);
    tuzCancelDestroy(t);
}

struct SelfUnwatch {
    xcancelwatch *watch = nullptr;
    bool returned = false;
    int touched = 0;
};

void unwatchSelf(ptr data)
{
    auto *s = static_cast<SelfUnwatch *>(data);
    tuzCancelUnwatch(s->watch);
    s->returned = true;
    // The watch is still alive until this callback returns (ASan would see a
    // use after free otherwise): triggered reads its memory.
    s->touched = tuzCancelTriggered(s->watch) ? 1 : 0;
}

TEST(Cancel, CallbackUnwatchingItselfReturnsAtOnce)
{
    xcancel *t = tuzCancelCreate();
    SelfUnwatch s;
    s.watch = tuzCancelWatch(t, unwatchSelf, &s);
    ASSERT_TRUE(tuzCancelRequest(t));
    EXPECT_TRUE(s.returned);
    EXPECT_EQ(s.touched, 1);
    tuzCancelDestroy(t);
}

// Returns once an Unwatch of w has begun on another thread: from then on that
// Unwatch cannot return before the running callback does.
void awaitOwnerUnwatch(xcancelwatch *w)
{
    for (;;) {
        {
            TuzMutexGuard lock(&w->mutex);
            if (w->unwatched)
                return;
        }
        std::this_thread::yield();
    }
}

struct Slow {
    xcancelwatch *watch = nullptr;
    std::atomic<bool> entered{ false };
    std::atomic<bool> finished{ false };
};

void slowCallback(ptr data)
{
    auto *s = static_cast<Slow *>(data);
    s->entered = true;
    awaitOwnerUnwatch(s->watch);
    s->finished = true;
}

TEST(Cancel, UnwatchJoinsCallbackRunningElsewhere)
{
    xcancel *t = tuzCancelCreate();
    Slow s;
    xcancelwatch *w = tuzCancelWatch(t, slowCallback, &s);
    s.watch = w;
    std::thread requester([&] { tuzCancelRequest(t); });
    while (!s.entered)
        std::this_thread::yield();
    tuzCancelUnwatch(w);
    EXPECT_TRUE(s.finished.load());
    requester.join();
    tuzCancelDestroy(t);
}

// The owner unwatches while the callback runs elsewhere, and the callback then
// unwatches its own watch too: the callback's call must return at once rather
// than wait for itself, and the owner's call still joins it.
struct LateSelfUnwatch {
    xcancelwatch *watch = nullptr;
    std::atomic<bool> entered{ false };
    std::atomic<bool> finished{ false };
};

void unwatchSelfLate(ptr data)
{
    auto *s = static_cast<LateSelfUnwatch *>(data);
    s->entered = true;
    awaitOwnerUnwatch(s->watch);
    tuzCancelUnwatch(s->watch);
    s->finished = true;
}

TEST(Cancel, SelfUnwatchAfterOwnerUnwatchDoesNotWaitForItself)
{
    xcancel *t = tuzCancelCreate();
    LateSelfUnwatch s;
    s.watch = tuzCancelWatch(t, unwatchSelfLate, &s);
    std::thread requester([&] { tuzCancelRequest(t); });
    while (!s.entered)
        std::this_thread::yield();
    tuzCancelUnwatch(s.watch);
    EXPECT_TRUE(s.finished.load());
    requester.join();
    tuzCancelDestroy(t);
}

TEST(Cancel, ConcurrentRequestsRunEachCallbackOnce)
{
    for (int round = 0; round < 50; ++round) {
        xcancel *t = tuzCancelCreate();
        std::atomic<int> runs{ 0 };
        std::vector<xcancelwatch *> watches;
        for (int i = 0; i < 8; ++i)
            watches.push_back(tuzCancelWatch(t, countUp, &runs));
        std::atomic<int> winners{ 0 };
        std::thread a([&] { winners += tuzCancelRequest(t) ? 1 : 0; });
        std::thread b([&] { winners += tuzCancelRequest(t) ? 1 : 0; });
        a.join();
        b.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(runs.load(), 8);
        for (auto *w : watches)
            tuzCancelUnwatch(w);
        tuzCancelDestroy(t);
    }
}

TEST(Cancel, UnwatchRacingRequestNeverRunsAfterReturn)
{
    for (int round = 0; round < 200; ++round) {
        xcancel *t = tuzCancelCreate();
        std::atomic<int> runs{ 0 };
        xcancelwatch *w = tuzCancelWatch(t, countUp, &runs);
        std::thread requester([&] { tuzCancelRequest(t); });
        tuzCancelUnwatch(w);
        int seen = runs.load();
        requester.join();
        EXPECT_EQ(runs.load(), seen); // nothing ran after Unwatch returned
        EXPECT_LE(seen, 1);
        tuzCancelDestroy(t);
    }
}

TEST(Cancel, DeepChainFreesWithoutRecursion)
{
    xcancel *root = tuzCancelCreate();
    xcancel *t = root;
    for (int i = 0; i < 200000; ++i) {
        xcancel *c = tuzCancelChild(t);
        ASSERT_NE(c, nullptr);
        if (t != root)
            tuzCancelDestroy(t);
        t = c;
    }
    tuzCancelDestroy(root);
    EXPECT_FALSE(tuzCancelRequested(t));
    tuzCancelDestroy(t);
}

struct Owned {
    std::atomic<int> refs{ 1 };
    std::atomic<int> notified{ 0 };
    std::atomic<int> drops{ 0 };
};

bool ownedCount(const void *data, size_t *count)
{
    *count = (size_t) static_cast<const Owned *>(data)->refs.load();
    return true;
}
bool ownedTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kOwnedOps = { ownedCount, ownedTrace };

void ownedNotify(ptr data) { static_cast<Owned *>(data)->notified++; }
void ownedDrop(ptr data)
{
    auto *o = static_cast<Owned *>(data);
    o->drops++;
    o->refs--;
    tuzRaiseArgument(); // must not leak into the caller's error
}
const xcancelwatchownershipv1 kOwnedPolicy = { sizeof(xcancelwatchownershipv1), ownedNotify,
                                               ownedDrop, &kOwnedOps };

TEST(Cancel, OwnedWatchDropsOnceAndKeepsCallerError)
{
    xcancel *t = tuzCancelCreate();
    Owned o;
    o.refs++; // the registration's reference
    xcancelwatch *w = tuzCancelWatchOwnedV1(t, &o, &kOwnedPolicy);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(tuzCancelRequest(t));
    EXPECT_EQ(o.notified.load(), 1);
    EXPECT_EQ(o.drops.load(), 0);
    tuzRaiseTimeout();
    tuzCancelUnwatch(w);
    EXPECT_EQ(o.drops.load(), 1);
    EXPECT_EQ(o.refs.load(), 1);
    expectError({ XERR_TIMEOUT, "tuz.core", 1, "wait" });
    tuzCancelDestroy(t);
}

TEST(Cancel, OwnedWatchPolicyValidation)
{
    xcancel *t = tuzCancelCreate();
    Owned o;
    xcancelwatchownershipv1 bad = kOwnedPolicy;
    bad.size = 24;
    const xcancelwatchownershipv1 *cases[] = { nullptr, &bad };
    for (auto *p : cases) {
        EXPECT_EQ(tuzCancelWatchOwnedV1(t, &o, p), nullptr);
        expectArgument();
    }
    EXPECT_EQ(tuzCancelWatchOwnedV1(t, nullptr, &kOwnedPolicy), nullptr);
    expectArgument();
    EXPECT_EQ(o.drops.load(), 0);
    tuzCancelDestroy(t);
}

TEST(Cancel, OwnershipGraphAndAdmission)
{
    xcancel *root = tuzCancelCreate();
    xcancel *child = tuzCancelChild(root);
    tuzownershipref anchors[] = { tuzCancelOwnership(child) };
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.NodeCount, 2u);
    EXPECT_EQ(r.EdgeCount, 1u);
    EXPECT_EQ(r.ReachableAnchorCount, 1u);

    EXPECT_NE(tuzCancelOwnershipAdapterV1(tuzCancelOwnership(child)), nullptr);
    std::atomic<int> runs{ 0 };
    xcancelwatch *plain = tuzCancelWatch(child, countUp, &runs);
    EXPECT_EQ(tuzCancelOwnershipAdapterV1(tuzCancelOwnership(child)), nullptr);
    const xcancelwatchownershipv1 *allow[] = { &kOwnedPolicy };
    EXPECT_EQ(tuzCancelOwnershipAdapterV2(tuzCancelOwnership(child), allow, 1, nullptr), nullptr);
    EXPECT_EQ(tuzCancelWatchOwnershipAdapterV1(tuzCancelWatchOwnership(plain), allow, 1, nullptr),
              nullptr);
    tuzCancelUnwatch(plain);

    Owned o;
    o.refs++;
    xcancelwatch *owned = tuzCancelWatchOwnedV1(child, &o, &kOwnedPolicy);
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_NE(tuzCancelOwnershipAdapterV2(tuzCancelOwnership(child), allow, 1, &prep), nullptr);
    EXPECT_NE(prep, nullptr);
    EXPECT_NE(tuzCancelWatchOwnershipAdapterV1(tuzCancelWatchOwnership(owned), allow, 1, &prep),
              nullptr);
    EXPECT_EQ(tuzCancelWatchOwnershipAdapterV1(tuzCancelWatchOwnership(owned), nullptr, 0, &prep),
              nullptr);
    EXPECT_FALSE(tuzCancelOwnershipQuiescenceV1Get()->Busy(child));
    EXPECT_FALSE(tuzCancelWatchOwnershipQuiescenceV1Get()->Busy(owned));

    // The watch node traces its token and its owned data.
    tuzownershipref watchAnchor[] = { tuzCancelWatchOwnership(owned) };
    ASSERT_TRUE(tuzOwnershipInspect(watchAnchor, 1, nullptr, 0, &r));
    EXPECT_EQ(r.NodeCount, 4u);
    tuzCancelUnwatch(owned);
    EXPECT_EQ(o.drops.load(), 1);
    EXPECT_EQ(tuzCancelOwnership(nullptr).Data, nullptr);
    tuzCancelDestroy(child);
    tuzCancelDestroy(root);
}

TEST(Cancel, CollectorCompletionReleasesParent)
{
    xcancel *root = tuzCancelCreate();
    xcancel *child = tuzCancelChild(root);
    const tuzownershipfinishv1 *step = nullptr;
    const tuzownershipadapterv1 *adapter =
        tuzCancelOwnershipAdapterV3(tuzCancelOwnership(child), nullptr, 0, &step);
    ASSERT_TRUE(adapter && step);
    int token = 0;
    tuzownershipscope freeze{};
    ASSERT_TRUE(tuzOwnershipFreezeTryBegin(&freeze));
    ASSERT_TRUE(adapter->Claim(child, &token));
    adapter->Clear(child, &token);
    ASSERT_TRUE(tuzOwnershipScopeEnd(&freeze));
    EXPECT_FALSE(tuzCancelRequest(child)); // cleared
    expectState();
    EXPECT_EQ(step->Step(child, &token), TUZ_OWNERSHIP_FINISH_READY);
    tuzownershipref anchors[] = { tuzCancelOwnership(root) };
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.ExternalRootCount, 1u); // only our own reference is left on the root
    size_t count = 0;
    ASSERT_TRUE(tuzCancelOwnership(root).Ops->Count(root, &count));
    EXPECT_EQ(count, 1u);
    tuzCancelDestroy(child);
    tuzCancelDestroy(root);
}

TEST(Cancel, ManyThreadsRegisterAndUnwatchDuringRequest)
{
    xcancel *root = tuzCancelCreate();
    xcancel *child = tuzCancelChild(root);
    std::atomic<int> runs{ 0 };
    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int k = 0; k < 200; ++k) {
                xcancelwatch *w = tuzCancelWatch(k % 2 ? root : child, countUp, &runs);
                tuzCancelUnwatch(w);
            }
        });
    }
    go = true;
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(tuzCancelRequest(root));
    for (auto &t : threads)
        t.join();
    EXPECT_LE(runs.load(), 800);
    tuzCancelDestroy(child);
    tuzCancelDestroy(root);
}

} // namespace
