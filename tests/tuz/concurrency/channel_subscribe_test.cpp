// ctest-label: concurrency
// Channel subscriptions: completion during Start, by a send from another
// thread, by Stop and by the last Destroy; Notify exactly once and Drop
// after the last reference; the argument and state answers; and the
// collector views (listed policy by identity, claim refused while pending,
// clear and finish returning the data).
#include <tuz/channel.h>
#include <tuz/channel_subscribe.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tuz/expect_error.h"

namespace {

// The result is only carried through a channel and compared. No test here dereferences it, so
// val(5) needs no storage behind it.
ptr val(uintptr_t v) { return reinterpret_cast<ptr>(v); }

// The data pointer handed to a subscription. The counters are atomic because Notify may run on a
// sending thread; the plain fields are written only inside Notify and read once that call is known
// to have finished, after a join if it ran elsewhere.
struct Probe {
    std::atomic<int> notified{0};
    std::atomic<int> dropped{0};
    // Counts a Drop that arrives while notified is still 0. That is an ordering error for a
    // started subscription, but normal for one destroyed before Start, so only tests that start
    // theirs check it.
    std::atomic<int> droppedBeforeNotify{0};
    xchannelselectresult result{};
    ptr value = nullptr;
    uint64_t notifyThread = 0;
};

void onNotify(xchannelsubscription *sub, ptr data)
{
    auto *p = static_cast<Probe *>(data);
    // The result must already be final and readable when Notify runs, so it is fetched from inside
    // the callback.
    EXPECT_TRUE(tuzChannelSubscribeResult(sub, &p->result, &p->value));
    p->notifyThread = tuzThreadCurrentId();
    // Counted last, so whoever reads notified as 1 also sees the result, value and thread id
    // stored above.
    p->notified.fetch_add(1);
}

void onDrop(const void *data)
{
    auto *p = static_cast<Probe *>(const_cast<void *>(data));
    if (p->notified.load() == 0)
        p->droppedBeforeNotify.fetch_add(1);
    p->dropped.fetch_add(1);
}

// The first field carries the struct's own size, which Create checks: BadInputConsumesNothing
// shortens it and is refused.
const xchannelsubscribepolicyv1 kPolicy = {sizeof(xchannelsubscribepolicyv1), onNotify, onDrop};

bool countAny(const void *, size_t *count)
{
    *count = 1;
    return true;
}
// Reports no children: the visitor is not called, and true means the trace itself succeeded.
bool traceNone(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kDataOps = {countAny, traceNone};
// Same callbacks as kPolicy plus the ops that describe the data. CollectorViews depends on the
// address of this object, not just its contents.
const xchannelsubscribeownershipv1 kOwned = {sizeof(xchannelsubscribeownershipv1), onNotify, onDrop,
                                             &kDataOps};

// Pairs Init with Unit and expects both to succeed. Unit refuses while a subscription is
// registered, so each test must have destroyed or completed its subscriptions before the Chan
// leaves scope.
struct Chan {
    alignas(8) xchannel ch;
    explicit Chan(size_t capacity) { EXPECT_TRUE(tuzChannelInit(&ch, capacity)); }
    ~Chan() { EXPECT_TRUE(tuzChannelUnit(&ch)); }
};

TEST(ChannelSubscribe, ReadyCaseCompletesDuringStart)
{
    Chan a(2), b(2);
    // Makes case 0 ready in advance, so Start has nothing to wait for; b stays empty.
    ASSERT_EQ(tuzChannelTrySend(&a.ch, val(5)), XCHANNEL_OK);
    Probe p;
    xchannelsubscribecase cases[2] = {{&a.ch, XCHANNEL_OP_RECV, nullptr}, {&b.ch, XCHANNEL_OP_RECV, nullptr}};
    xchannelsubscription *sub = tuzChannelSubscribeCreateV1(cases, 2, &p, &kPolicy);
    ASSERT_NE(sub, nullptr);
    xchannelselectresult r;
    ptr v;
    EXPECT_FALSE(tuzChannelSubscribeResult(sub, &r, &v)); // not started: pending, no error
    // The null error is what tells "still pending" from a refused call, since both answer false.
    EXPECT_EQ(tuzGetError(), nullptr);
    ASSERT_TRUE(tuzChannelSubscribeStart(sub));
    // Notify ran on this thread before Start returned, so the probe can be read without any join.
    EXPECT_EQ(p.notified.load(), 1);
    EXPECT_EQ(p.result.Wait, XWAIT_OK);
    EXPECT_EQ(p.result.Index, 0u);
    EXPECT_EQ(p.result.Result, XCHANNEL_OK);
    EXPECT_EQ(p.value, val(5));
    // A subscription starts once; a second Start is a state error even after completion.
    EXPECT_FALSE(tuzChannelSubscribeStart(sub));
    expectState();
    // XWAIT_OK is no valid reason to stop, and it is reported as an argument error although the
    // subscription is already complete.
    EXPECT_FALSE(tuzChannelSubscribeStop(sub, XWAIT_OK));
    expectArgument();
    tuzChannelSubscribeDestroy(sub);
    // Destroying a completed subscription must only run Drop; a second Notify would show here as
    // 2.
    EXPECT_EQ(p.notified.load(), 1);
    EXPECT_EQ(p.dropped.load(), 1);
    EXPECT_EQ(p.droppedBeforeNotify.load(), 0);
}

TEST(ChannelSubscribe, StopBeforeStartAndTheFirstReasonWins)
{
    Chan a(1);
    Probe p;
    xchannelsubscribecase c = {&a.ch, XCHANNEL_OP_RECV, nullptr};
    xchannelsubscription *sub = tuzChannelSubscribeCreateV1(&c, 1, &p, &kPolicy);
    ASSERT_NE(sub, nullptr);
    // Before Start, Stop only records its reason. The second Stop returns false and leaves
    // XWAIT_TIMEOUT in place.
    EXPECT_TRUE(tuzChannelSubscribeStop(sub, XWAIT_TIMEOUT));
    EXPECT_FALSE(tuzChannelSubscribeStop(sub, XWAIT_CANCELLED));
    EXPECT_EQ(p.notified.load(), 0);
    // Start still succeeds and delivers the recorded reason at once through Notify.
    ASSERT_TRUE(tuzChannelSubscribeStart(sub));
    EXPECT_EQ(p.notified.load(), 1);
    EXPECT_EQ(p.result.Wait, XWAIT_TIMEOUT);
    // No case committed, so there is no index to report and Result stays at its error value.
    EXPECT_EQ(p.result.Index, XCHANNEL_SELECT_NONE);
    EXPECT_EQ(p.result.Result, XCHANNEL_ERROR);
    tuzChannelSubscribeDestroy(sub);
    EXPECT_EQ(p.dropped.load(), 1);
}

TEST(ChannelSubscribe, DestroyWhilePendingCancelsAndNotifiesOnce)
{
    Chan a(1);
    Probe p;
    xchannelsubscribecase c = {&a.ch, XCHANNEL_OP_RECV, nullptr};
    xchannelsubscription *sub = tuzChannelSubscribeCreateV1(&c, 1, &p, &kPolicy);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(tuzChannelSubscribeStart(sub));
    EXPECT_EQ(p.notified.load(), 0);
    // Registered: the channel cannot be torn down under it.
    EXPECT_FALSE(tuzChannelUnit(&a.ch));
    expectState();
    // Reset answers XERR_AGAIN where Unit gives a state error: the same call can succeed once the
    // registration is gone.
    EXPECT_FALSE(tuzChannelReset(&a.ch));
    expectKind(XERR_AGAIN);
    // Ref returns the same pointer with one more reference, so two Destroy calls are now owed.
    xchannelsubscription *extra = tuzChannelSubscribeRef(sub);
    ASSERT_EQ(extra, sub);
    tuzChannelSubscribeDestroy(sub);
    EXPECT_EQ(p.notified.load(), 0); // a reference is still out
    tuzChannelSubscribeDestroy(extra);
    EXPECT_EQ(p.notified.load(), 1);
    // The last Destroy of a pending subscription acts as a cancel: Notify sees XWAIT_CANCELLED
    // first, then Drop runs.
    EXPECT_EQ(p.result.Wait, XWAIT_CANCELLED);
    EXPECT_EQ(p.dropped.load(), 1);
    EXPECT_EQ(p.droppedBeforeNotify.load(), 0);
    // Unregistered: the channel is free again.
    EXPECT_EQ(tuzChannelTrySend(&a.ch, val(1)), XCHANNEL_OK);
    ptr v;
    // Getting the value back from the ring shows that no leftover registration took it.
    EXPECT_EQ(tuzChannelTryRecv(&a.ch, &v), XCHANNEL_OK);

    // Destroyed before Start: freed without Notify.
    Probe q;
    sub = tuzChannelSubscribeCreateV1(&c, 1, &q, &kPolicy);
    ASSERT_NE(sub, nullptr);
    tuzChannelSubscribeDestroy(sub);
    EXPECT_EQ(q.notified.load(), 0);
    EXPECT_EQ(q.dropped.load(), 1);
}

TEST(ChannelSubscribe, ASendFromAnotherThreadCompletesIt)
{
    Chan rendezvous(0), buffered(4);
    Probe p;
    xchannelsubscribecase cases[2] = {{&buffered.ch, XCHANNEL_OP_SEND, val(11)},
                                      {&rendezvous.ch, XCHANNEL_OP_RECV, nullptr}};
    // The buffered channel is full, so only the rendezvous receive can win.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(tuzChannelTrySend(&buffered.ch, val(1)), XCHANNEL_OK);
    xchannelsubscription *sub = tuzChannelSubscribeCreateV1(cases, 2, &p, &kPolicy);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(tuzChannelSubscribeStart(sub));
    // Written on the sending thread and read only after the join, so it needs no atomic.
    uint64_t sender = 0;
    std::thread t([&] {
        sender = tuzThreadCurrentId();
        // A rendezvous TrySend hands the value to the registration.
        EXPECT_EQ(tuzChannelTrySend(&rendezvous.ch, val(77)), XCHANNEL_OK);
    });
    t.join();
    EXPECT_EQ(p.notified.load(), 1);
    // Completion runs on the thread whose send satisfied the receive, not on the one that called
    // Start. A Notify callback must therefore be ready to run on a foreign thread.
    EXPECT_EQ(p.notifyThread, sender);
    EXPECT_EQ(p.result.Index, 1u);
    EXPECT_EQ(p.value, val(77));
    // Still the four values put in above: val(11) was not added when the other case won.
    EXPECT_EQ(tuzChannelCount(&buffered.ch), 4u); // the send case did not commit
    tuzChannelSubscribeDestroy(sub);
    // With no callback, Drain discards the values and returns how many there were.
    EXPECT_EQ(tuzChannelDrain(&buffered.ch, nullptr, nullptr), 4u);
}

TEST(ChannelSubscribe, BadInputConsumesNothing)
{
    Chan a(1);
    Probe p;
    xchannelsubscribecase c = {&a.ch, XCHANNEL_OP_RECV, nullptr};
    xchannelsubscribepolicyv1 shortPolicy = kPolicy;
    shortPolicy.size -= 8;
    xchannelsubscribepolicyv1 noDrop = kPolicy;
    noDrop.Drop = nullptr;
    // Three refusals: a size below the full struct, a missing Drop, and no policy at all.
    const xchannelsubscribepolicyv1 *bads[] = {&shortPolicy, &noDrop, nullptr};
    for (const xchannelsubscribepolicyv1 *bad : bads) {
        EXPECT_EQ(tuzChannelSubscribeCreateV1(&c, 1, &p, bad), nullptr);
        expectArgument();
    }
    EXPECT_EQ(tuzChannelSubscribeCreateV1(&c, 0, &p, &kPolicy), nullptr);
    expectArgument();
    xchannelsubscribecase badOp = {&a.ch, static_cast<xchannelop>(2), nullptr};
    EXPECT_EQ(tuzChannelSubscribeCreateV1(&badOp, 1, &p, &kPolicy), nullptr);
    expectArgument();
    // The owned form insists on a data pointer, because its policy carries ops to describe that
    // data.
    EXPECT_EQ(tuzChannelSubscribeCreateOwnedV1(&c, 1, nullptr, &kOwned), nullptr);
    expectArgument();
    // A refused Create did not call Drop, so the data still belongs to the caller.
    EXPECT_EQ(p.dropped.load(), 0);
    EXPECT_FALSE(tuzChannelSubscribeStart(nullptr));
    expectArgument();
    tuzChannelSubscribeDestroy(nullptr);

    xchannelsubscription *sub = tuzChannelSubscribeCreateV1(&c, 1, &p, &kPolicy);
    ASSERT_NE(sub, nullptr);
    xchannelselectresult r;
    ptr v;
    // The value output overlaps the result output, so writing one would overwrite the other; it is
    // refused even though nothing has completed yet.
    EXPECT_FALSE(tuzChannelSubscribeResult(sub, &r, reinterpret_cast<ptr *>(&r)));
    expectArgument();
    EXPECT_FALSE(tuzChannelSubscribeResult(sub, nullptr, &v));
    expectArgument();
    tuzChannelSubscribeDestroy(sub);
}

TEST(ChannelSubscribe, CollectorViews)
{
    Chan a(1);
    Probe p;
    xchannelsubscribecase c = {&a.ch, XCHANNEL_OP_RECV, nullptr};
    xchannelsubscription *sub = tuzChannelSubscribeCreateOwnedV1(&c, 1, &p, &kOwned);
    ASSERT_NE(sub, nullptr);
    tuzownershipref ref = tuzChannelSubscribeOwnership(sub);
    ASSERT_EQ(ref.Data, sub);
    size_t count = 0;
    ASSERT_TRUE(ref.Ops->Count(ref.Data, &count));
    // One outgoing reference, which must agree with the single visit that Trace makes below.
    EXPECT_EQ(count, 1u);
    struct Seen {
        int n = 0;
        const void *data = nullptr;
    } seen;
    ASSERT_TRUE(ref.Ops->Trace(
        ref.Data,
        [](tuzownershipref r, ptr ctx) {
            auto *s = static_cast<Seen *>(ctx);
            s->n++;
            s->data = r.Data;
            // The data has to be reported with the very ops object named in the policy, compared
            // by address.
            return r.Ops == &kDataOps;
        },
        &seen));
    EXPECT_EQ(seen.n, 1);
    EXPECT_EQ(seen.data, &p);
    EXPECT_EQ(tuzChannelSubscribeOwnershipQuiescenceV1Get()->Ops, ref.Ops);
    EXPECT_EQ(tuzChannelSubscribeOwnership(nullptr).Data, nullptr);

    // Identity, not contents: a byte-identical copy of the policy is refused.
    xchannelsubscribeownershipv1 copy = kOwned;
    const xchannelsubscribeownershipv1 *copies[1] = {&copy};
    const xchannelsubscribeownershipv1 *listed[2] = {&copy, &kOwned};
    EXPECT_EQ(tuzChannelSubscribeOwnershipAdapterV1(ref, copies, 1), nullptr);
    // A count of 0 yields no adapter although kOwned is in the array.
    EXPECT_EQ(tuzChannelSubscribeOwnershipAdapterV1(ref, listed, 0), nullptr);
    // kOwned sits at index 1, so the search has to go past the unequal copy at index 0.
    const tuzownershipadapterv1 *adapter = tuzChannelSubscribeOwnershipAdapterV1(ref, listed, 2);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Finalize, nullptr);

    // Started and pending: no claim.
    ASSERT_TRUE(tuzChannelSubscribeStart(sub));
    // Only the address matters: it names the claimant, and Restore, Clear and Finish pass the same
    // one.
    static int token;
    // A pending subscription can still be completed by a sender, so the collector may not take it
    // yet.
    EXPECT_FALSE(adapter->Claim(sub, &token));
    // Completed: claimable; native entries then refuse.
    ASSERT_EQ(tuzChannelTrySend(&a.ch, val(3)), XCHANNEL_OK);
    ASSERT_EQ(p.notified.load(), 1);
    // While the claim is held, Ref and Stop below fail with a state error.
    ASSERT_TRUE(adapter->Claim(sub, &token));
    EXPECT_EQ(tuzChannelSubscribeRef(sub), nullptr);
    expectState();
    EXPECT_FALSE(tuzChannelSubscribeStop(sub, XWAIT_CANCELLED));
    expectState();
    // Undoes the claim without touching the data, so ordinary calls work again, as the next Ref
    // shows.
    adapter->Restore(sub, &token);
    EXPECT_EQ(tuzChannelSubscribeRef(sub), sub);
    tuzChannelSubscribeDestroy(sub);
    // The collector's own credit keeps the record while it finishes.
    ASSERT_TRUE(adapter->Hold(sub));
    ASSERT_TRUE(adapter->Claim(sub, &token));
    // Clear detaches the data but does not give it back yet; Drop runs in Finish, which is why the
    // count stays 0 in between.
    adapter->Clear(sub, &token);
    EXPECT_FALSE(adapter->Hold(sub));
    EXPECT_EQ(p.dropped.load(), 0);
    EXPECT_TRUE(adapter->Finish(sub, &token));
    EXPECT_EQ(p.dropped.load(), 1);
    tuzChannelSubscribeDestroy(sub);           // the creator's reference
    adapter->Drop(sub);                        // the collector's credit: frees the record
    EXPECT_EQ(p.dropped.load(), 1);            // data given back once
}

}  // namespace
