// ctest-label: concurrency
// Channels: buffered and rendezvous delivery, close/drain/reset, deadlines
// and cancel tokens, the validation answers of storage, outputs and case
// arrays, select (fairness, closed cases, waiting for a sender, two selects
// meeting on a rendezvous channel, the allocation-free path), the coroutine
// await forms, and a mixed stress run that counts every item once.
#include <tuz/cancel.h>
#include <tuz/channel.h>
#include <tuz/channel_subscribe.h>
#include <tuz/coroutine.h>
#include <tuz/memory_stats.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

// Messages are numbers dressed as pointers; num() turns them back, so num(val(i)) == i and nothing
// is dereferenced.
ptr val(uintptr_t v) { return reinterpret_cast<ptr>(v); }
uintptr_t num(ptr p) { return reinterpret_cast<uintptr_t>(p); }

// Initialises the channel on construction and expects Unit to succeed at the end, so a test that
// calls Unit itself must Init again before the scope closes.
struct Chan {
    alignas(8) xchannel ch;
    explicit Chan(size_t capacity) { EXPECT_TRUE(tuzChannelInit(&ch, capacity)); }
    ~Chan() { EXPECT_TRUE(tuzChannelUnit(&ch)); }
    // Lets tests write &c where a channel pointer is wanted. It also means &c is not the address
    // of the Chan, so code that needs a Chan pointer must get it another way, such as new.
    xchannel *operator&() { return &ch; }
};

/* Sends on a rendezvous channel until a receiver is there to take it. */
void sendWhenReceiverWaits(xchannel *ch, ptr v)
{
    // Any result other than XCHANNEL_OK repeats the loop, a closed channel included. Call it only
    // on an open channel that a receiver is sure to reach.
    while (tuzChannelTrySend(ch, v) != XCHANNEL_OK)
        tuzThreadYield();
}

TEST(Channel, BufferedKeepsOrderAndReportsFullAndEmpty)
{
    Chan c(3);
    EXPECT_EQ(tuzChannelCapacity(&c), 3u);
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(tuzChannelTrySend(&c, val(i)), XCHANNEL_OK);
    // The refused value is not stored: the count stays 3 and 9 never comes out below.
    EXPECT_EQ(tuzChannelTrySend(&c, val(9)), XCHANNEL_FULL);
    EXPECT_EQ(tuzChannelCount(&c), 3u);
    ptr out = val(7);
    // Wrap the ring around several times.
    for (uintptr_t i = 1; i <= 10; ++i) {
        // Each round takes i and adds i + 3, so the channel always goes back to three values.
        // After the last round, i = 10, it holds 11, 12 and 13, which the next loop takes.
        ASSERT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_OK);
        EXPECT_EQ(num(out), i);
        EXPECT_EQ(tuzChannelTrySend(&c, val(i + 3)), XCHANNEL_OK);
    }
    for (uintptr_t i = 11; i <= 13; ++i) {
        ASSERT_EQ(tuzChannelRecv(&c, &out), XWAIT_OK);
        EXPECT_EQ(num(out), i);
    }
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_EMPTY);
    // An unsuccessful receive overwrites the output with null rather than leaving the old value in
    // it.
    EXPECT_EQ(out, nullptr);
    // A null pointer is a message like any other.
    EXPECT_EQ(tuzChannelSend(&c, nullptr), XWAIT_OK);
    // A non-null start value, so the null seen below must have come from the received message.
    out = val(5);
    EXPECT_EQ(tuzChannelRecv(&c, &out), XWAIT_OK);
    EXPECT_EQ(out, nullptr);
}

TEST(Channel, CloseKeepsBufferedValuesReceivable)
{
    Chan c(4);
    ASSERT_EQ(tuzChannelTrySend(&c, val(1)), XCHANNEL_OK);
    ASSERT_EQ(tuzChannelTrySend(&c, val(2)), XCHANNEL_OK);
    tuzChannelClose(&c);
    // A second close is harmless and changes nothing.
    tuzChannelClose(&c);
    EXPECT_TRUE(tuzChannelIsClosed(&c));
    // Drained means closed and empty; two values are still waiting here.
    EXPECT_FALSE(tuzChannelIsDrained(&c));
    EXPECT_EQ(tuzChannelTrySend(&c, val(3)), XCHANNEL_CLOSED);
    // The blocking send also returns at once on a closed channel, though the ring has room.
    EXPECT_EQ(tuzChannelSend(&c, val(3)), XWAIT_CLOSED);
    ptr out;
    EXPECT_EQ(tuzChannelRecv(&c, &out), XWAIT_OK);
    EXPECT_EQ(num(out), 1u);
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_OK);
    EXPECT_EQ(num(out), 2u);
    // Only once both values are out does a receive report the close, in the wait code or the
    // channel code depending on the call.
    EXPECT_EQ(tuzChannelRecv(&c, &out), XWAIT_CLOSED);
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_CLOSED);
    EXPECT_TRUE(tuzChannelIsDrained(&c));
}

TEST(Channel, ResetReopensOnlyAnIdleEmptyChannel)
{
    Chan c(2);
    ASSERT_EQ(tuzChannelTrySend(&c, val(1)), XCHANNEL_OK);
    tuzChannelClose(&c);
    // The channel is closed but still holds val(1). XERR_AGAIN says that Reset may work once it
    // has been emptied, as it does below.
    EXPECT_FALSE(tuzChannelReset(&c));
    expectKind(XERR_AGAIN);
    ptr out;
    ASSERT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_OK);
    EXPECT_TRUE(tuzChannelReset(&c));
    EXPECT_FALSE(tuzChannelIsClosed(&c));
    EXPECT_EQ(tuzChannelTrySend(&c, val(2)), XCHANNEL_OK);
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_OK);
    EXPECT_EQ(num(out), 2u);
}

TEST(Channel, DrainHandsEachPresentValueToTheCallbackOutsideTheLock)
{
    Chan c(8);
    for (uintptr_t i = 1; i <= 5; ++i)
        ASSERT_EQ(tuzChannelTrySend(&c, val(i)), XCHANNEL_OK);
    struct Ctx {
        xchannel *ch;
        std::vector<uintptr_t> seen;
    } ctx{&c, {}};
    // The callback sends again: only the values present at the start go.
    size_t n = tuzChannelDrain(
        &c,
        [](ptr item, ptr context) {
            auto *x = static_cast<Ctx *>(context);
            x->seen.push_back(num(item));
            // This send uses the channel being drained, so it can only work if Drain does not hold
            // the lock during the callback. Eight slots leave room for the new values.
            EXPECT_EQ(tuzChannelTrySend(x->ch, val(100 + num(item))), XCHANNEL_OK);
        },
        &ctx);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(ctx.seen, (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
    // The five values 101 to 105 that the callback sent are still there, since Drain was limited
    // to what it found at the start.
    EXPECT_EQ(tuzChannelCount(&c), 5u);
    EXPECT_EQ(tuzChannelDrain(&c, nullptr, nullptr), 5u);
    EXPECT_EQ(tuzChannelCount(&c), 0u);
}

TEST(Channel, CallerRingAndHeapChannel)
{
    alignas(8) ptr ring[4];
    // Fills the ring with a non-zero pattern so that the zeroing done by InitBuffer can be seen.
    memset(ring, 0xAB, sizeof ring);
    alignas(8) xchannel ch;
    ASSERT_TRUE(tuzChannelInitBuffer(&ch, ring, 4));
    EXPECT_EQ(ring[0], nullptr); // zeroed
    EXPECT_EQ(tuzChannelTrySend(&ch, val(5)), XCHANNEL_OK);
    // The first message is in the caller's own array, so that array must outlive the channel.
    EXPECT_EQ(num(ring[0]), 5u);
    ptr out;
    EXPECT_EQ(tuzChannelTryRecv(&ch, &out), XCHANNEL_OK);
    EXPECT_TRUE(tuzChannelUnit(&ch));
    // After Unit the storage is no longer a channel, and using it gives a state error.
    EXPECT_EQ(tuzChannelTrySend(&ch, val(1)), XCHANNEL_ERROR);
    expectState();

    // Capacity 0 makes a rendezvous channel here too. Create pairs with Destroy, while Init pairs
    // with Unit.
    xchannel *heap = tuzChannelCreate(0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(tuzChannelCapacity(heap), 0u);
    EXPECT_TRUE(tuzChannelDestroy(heap));
    // Destroying null succeeds, so callers need no check of their own.
    EXPECT_TRUE(tuzChannelDestroy(nullptr));
}

TEST(Channel, RendezvousNeedsAReceiver)
{
    Chan c(0);
    // With no receiver waiting there is nowhere to put the value, and a rendezvous channel reports
    // that as FULL.
    EXPECT_EQ(tuzChannelTrySend(&c, val(1)), XCHANNEL_FULL);
    ptr got = val(9);
    std::thread receiver([&] { EXPECT_EQ(tuzChannelRecv(&c, &got), XWAIT_OK); });
    // The receiver thread may not have blocked yet, so a single TrySend could fail; the helper
    // repeats until the hand-over happens.
    sendWhenReceiverWaits(&c, val(42));
    receiver.join();
    EXPECT_EQ(num(got), 42u);
    // The value went straight to the receiver, so nothing is left to count.
    EXPECT_EQ(tuzChannelCount(&c), 0u);
}

TEST(Channel, RendezvousSendTimeoutWithdrawsTheOffer)
{
    Chan c(0);
    EXPECT_EQ(tuzChannelSendFor(&c, val(1), 20), XWAIT_TIMEOUT);
    ptr out = val(3);
    // EMPTY shows that the timed-out send took its offer back; otherwise val(1) would be delivered
    // here after its sender had given up.
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_EMPTY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tuzChannelRecvFor(&c, &out, 10), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzChannelUnit(&c)); // nothing left offered
    // Sets the channel up again, because the Chan destructor will call Unit once more.
    EXPECT_TRUE(tuzChannelInit(&c, 0));
}

TEST(Channel, RendezvousStreamBetweenThreads)
{
    Chan c(0);
    constexpr uintptr_t kCount = 2000;
    std::thread sender([&] {
        for (uintptr_t i = 1; i <= kCount; ++i)
            ASSERT_EQ(tuzChannelSend(&c, val(i)), XWAIT_OK);
        // Closing is what ends the receive loop below. It comes after the last Send has returned,
        // so all 2000 values were taken by then.
        tuzChannelClose(&c);
    });
    // Next value due. Each receive compares and then advances it, so a lost, repeated or swapped
    // value fails, and a full run ends at 2001.
    uintptr_t expect = 1;
    ptr out;
    while (tuzChannelRecv(&c, &out) == XWAIT_OK)
        EXPECT_EQ(num(out), expect++);
    sender.join();
    EXPECT_EQ(expect, kCount + 1);
    EXPECT_TRUE(tuzChannelIsDrained(&c));
}

TEST(Channel, CloseEndsABlockedRendezvousSender)
{
    Chan c(0);
    // Written on the sender thread; the join below comes before the value is checked.
    std::atomic<int> result{-2};
    std::thread sender([&] { result = tuzChannelSend(&c, val(1)); });
    // Before or after the offer: either way the send ends CLOSED and the
    // uncommitted value is gone.
    tuzChannelClose(&c);
    sender.join();
    EXPECT_EQ(result.load(), XWAIT_CLOSED);
    ptr out;
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_CLOSED);
}

TEST(Channel, CancelTokenEndsBlockingCalls)
{
    Chan buffered(1);
    Chan rendezvous(0);
    xcancel *token = tuzCancelCreate();
    ASSERT_NE(token, nullptr);
    ptr out;
    std::thread canceller([&] {
        // Cancel once the receiver is blocked or about to be; the loop
        // re-checks the token under the lock, so either order ends it.
        tuzCancelRequest(token);
    });
    // The buffer is empty and nobody sends, so only the token can end this wait.
    EXPECT_EQ(tuzChannelRecvCancel(&buffered, &out, token), XWAIT_CANCELLED);
    canceller.join();
    // Already cancelled: no wait at all; a ready value still wins.
    EXPECT_EQ(tuzChannelSendForCancel(&rendezvous, val(1), 10000, token), XWAIT_CANCELLED);
    ASSERT_EQ(tuzChannelTrySend(&buffered, val(2)), XCHANNEL_OK);
    // A value that can be taken at once comes before the cancelled token, so callers do not lose
    // data that is already there.
    EXPECT_EQ(tuzChannelRecvForCancel(&buffered, &out, 10000, token), XWAIT_OK);
    EXPECT_EQ(num(out), 2u);
    // The cancelled send left no offer behind on the rendezvous channel.
    EXPECT_EQ(tuzChannelTryRecv(&rendezvous, &out), XCHANNEL_EMPTY);
    tuzCancelDestroy(token);

    xcancel *later = tuzCancelCreate();
    std::thread t([&] {
        // The thread writes to the shared out variable, which the test body does not touch again
        // until after the join.
        EXPECT_EQ(tuzChannelRecvCancel(&rendezvous, &out, later), XWAIT_CANCELLED);
    });
    tuzCancelRequest(later);
    t.join();
    tuzCancelDestroy(later);
}

TEST(Channel, BadInputIsRefusedAndConsumesNothing)
{
    // Zeroed and aligned to 8, with 8 spare bytes so that a full xchannel still fits at the
    // misaligned address raw + 4.
    alignas(8) uint8_t raw[sizeof(xchannel) + 8] = {};
    auto *misaligned = reinterpret_cast<xchannel *>(raw + 4);
    EXPECT_FALSE(tuzChannelInit(nullptr, 1));
    expectArgument();
    EXPECT_FALSE(tuzChannelInit(misaligned, 1));
    expectArgument();
    auto *zero = reinterpret_cast<xchannel *>(raw);
    // All-zero storage does not count as an initialised channel, so this is a state error and not
    // an argument error.
    EXPECT_EQ(tuzChannelTrySend(zero, val(1)), XCHANNEL_ERROR);
    expectState();
    // 2^61 slots of 8 bytes make 2^64 bytes, one more than a 64-bit size can hold. The
    // multiplication must be checked, or it would wrap to 0. The error comes from the memory
    // layer.
    EXPECT_FALSE(tuzChannelInit(zero, (size_t)1 << 61));
    expectError({XERR_RANGE, "tuz.memory", 1, "size", "memory size overflow"});

    alignas(8) ptr ring[4];
    EXPECT_FALSE(tuzChannelInitBuffer(zero, nullptr, 4));
    expectArgument();
    EXPECT_FALSE(tuzChannelInitBuffer(zero, ring, 0));
    expectArgument();
    // The ring itself must be aligned too, not only the channel storage.
    EXPECT_FALSE(tuzChannelInitBuffer(zero, reinterpret_cast<ptr *>(reinterpret_cast<uint8_t *>(ring) + 4), 2));
    expectArgument();
    EXPECT_FALSE(tuzChannelInitBuffer(zero, reinterpret_cast<ptr *>(raw), 4)); // ring inside the storage
    expectArgument();

    Chan c(2);
    ASSERT_EQ(tuzChannelTrySend(&c, val(1)), XCHANNEL_OK);
    // Outputs inside the storage or the ring, misaligned or null.
    ptr *inside = reinterpret_cast<ptr *>(&c.ch);
    // A receive checks its output before taking anything, so these calls must not use up the
    // value; the count after the loop proves it.
    for (ptr *out : {inside, (ptr *)nullptr, reinterpret_cast<ptr *>(raw + 4)}) {
        EXPECT_EQ(tuzChannelTryRecv(&c, out), XCHANNEL_ERROR);
        expectArgument();
        EXPECT_EQ(tuzChannelRecv(&c, out), XWAIT_ERROR);
        expectArgument();
    }
    EXPECT_EQ(tuzChannelCount(&c), 1u);
    // A negative timeout such as -5 is refused, although -1 is accepted by the cancellable select
    // further down.
    EXPECT_EQ(tuzChannelSendFor(&c, val(1), -5), XWAIT_ERROR);
    expectWaitError();

    // A corrupted record: the count no longer matches head and tail.
    uint64_t *count = reinterpret_cast<uint64_t *>(c.ch.Opaque + 8 + TUZ_MUTEX_STORAGE_SIZE +
                                                   2 * TUZ_COND_STORAGE_SIZE + 24);
    // Confirms that the offset really lands on the count before the test overwrites it; one value
    // is in the channel.
    ASSERT_EQ(*count, 1u);
    *count = 2;
    // The count says 2 while head and tail still describe one value. The call must refuse the
    // record, not act on it.
    EXPECT_EQ(tuzChannelTrySend(&c, val(1)), XCHANNEL_ERROR);
    expectState();
    *count = 1;
    ptr out;
    // With the count restored the channel works again, so the refusal changed nothing. Restoring
    // it is also needed for Unit in the destructor.
    EXPECT_EQ(tuzChannelTryRecv(&c, &out), XCHANNEL_OK);
}

// ---- select ----

TEST(ChannelSelect, TryReportsNothingReadyAndArgumentErrors)
{
    Chan a(1), b(0);
    ptr out = nullptr;
    xchannelcase cases[2] = {tuzChannelCaseRecv(&a, &out), tuzChannelCaseRecv(&b, &out)};
    // Nothing ready is not an error: a try reports it as XWAIT_TIMEOUT, with no index.
    xchannelselectresult r = tuzChannelSelectTry(cases, 2);
    EXPECT_EQ(r.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(r.Index, XCHANNEL_SELECT_NONE);
    EXPECT_EQ(r.Result, XCHANNEL_ERROR);

    r = tuzChannelSelect(cases, 0);
    EXPECT_EQ(r.Wait, XWAIT_ERROR);
    EXPECT_EQ(r.Index, XCHANNEL_SELECT_NONE);
    EXPECT_EQ(r.Result, XCHANNEL_ERROR);
    expectArgument();

    // An output inside the cases array itself.
    xchannelcase self[2];
    // Points the output of case 0 at the Value field of case 1, so a delivery would rewrite the
    // array while the select is using it.
    self[0] = tuzChannelCaseRecv(&a, reinterpret_cast<ptr *>(&self[1].Value));
    self[1] = tuzChannelCaseSend(&b, nullptr);
    r = tuzChannelSelectFor(self, 2, 0);
    EXPECT_EQ(r.Wait, XWAIT_ERROR);
    EXPECT_EQ(r.Index, XCHANNEL_SELECT_NONE);
    expectArgument();

    // An operation value that the library does not know makes the whole call an argument error.
    xchannelcase bad = {&a.ch, static_cast<xchannelop>(7), nullptr, nullptr};
    EXPECT_EQ(tuzChannelSelectTry(&bad, 1).Wait, XWAIT_ERROR);
    expectArgument();
    // The await forms park a coroutine, so on a plain thread they fail with a state error before
    // looking for a ready case.
    EXPECT_EQ(tuzChannelSelectAwait(cases, 2).Wait, XWAIT_ERROR); // not in a coroutine
    expectState();
    EXPECT_EQ(tuzChannelRecvAwait(&a, &out), XWAIT_ERROR);
    expectState();
}

TEST(ChannelSelect, TwoReadyCasesAlternate)
{
    Chan a(4), b(4);
    ptr outA = nullptr, outB = nullptr;
    xchannelcase cases[2] = {tuzChannelCaseRecv(&a, &outA), tuzChannelCaseRecv(&b, &outB)};
    ASSERT_EQ(tuzChannelTrySend(&a, val(1)), XCHANNEL_OK);
    ASSERT_EQ(tuzChannelTrySend(&b, val(2)), XCHANNEL_OK);
    // No case has this index, so the first round may pick either one.
    size_t previous = XCHANNEL_SELECT_NONE;
    for (int round = 0; round < 6; ++round) {
        xchannelselectresult r = tuzChannelSelect(cases, 2);
        ASSERT_EQ(r.Wait, XWAIT_OK);
        ASSERT_EQ(r.Result, XCHANNEL_OK);
        // Both channels are ready in each round, so the same index twice running would mean one
        // case can starve the other.
        EXPECT_NE(r.Index, previous);
        previous = r.Index;
        // Refill what was taken so both stay ready.
        ASSERT_EQ(tuzChannelTrySend(r.Index == 0 ? &a.ch : &b.ch, val(r.Index + 1)), XCHANNEL_OK);
    }
}

TEST(ChannelSelect, ClosedCaseWinsWithClosed)
{
    Chan a(1), b(1);
    tuzChannelClose(&b);
    // Starts non-null so that the clearing done by the closed case is visible.
    ptr out = val(1);
    xchannelcase cases[2] = {tuzChannelCaseRecv(&a, &out), tuzChannelCaseRecv(&b, &out)};
    // a is open but empty, so it is not ready. b is closed and empty, which counts as ready, and
    // so the blocking select returns at once.
    xchannelselectresult r = tuzChannelSelect(cases, 2);
    EXPECT_EQ(r.Wait, XWAIT_OK);
    EXPECT_EQ(r.Index, 1u);
    // Wait says whether a case completed and Result says how, so a close arrives as XWAIT_OK with
    // XCHANNEL_CLOSED. Callers must check both.
    EXPECT_EQ(r.Result, XCHANNEL_CLOSED);
    EXPECT_EQ(out, nullptr);
    xchannelcase send = tuzChannelCaseSend(&b, val(3));
    r = tuzChannelSelectTry(&send, 1);
    EXPECT_EQ(r.Wait, XWAIT_OK);
    EXPECT_EQ(r.Result, XCHANNEL_CLOSED);
}

TEST(ChannelSelect, WaitsForASenderAndTimesOut)
{
    Chan a(1), b(0);
    ptr outA = nullptr, outB = nullptr;
    xchannelcase cases[2] = {tuzChannelCaseRecv(&a, &outA), tuzChannelCaseRecv(&b, &outB)};
    // Neither channel has a sender yet, so this runs to its timeout. The registrations it made
    // must be gone afterwards, since the same cases are used again below.
    xchannelselectresult r = tuzChannelSelectFor(cases, 2, 20);
    EXPECT_EQ(r.Wait, XWAIT_TIMEOUT);
    EXPECT_EQ(r.Index, XCHANNEL_SELECT_NONE);

    // A rendezvous send meets the select's receive registration.
    std::thread sender([&] { EXPECT_EQ(tuzChannelSend(&b, val(9)), XWAIT_OK); });
    // The sender may arrive before or after this select registers; both orders must deliver 9
    // through case 1.
    r = tuzChannelSelect(cases, 2);
    sender.join();
    EXPECT_EQ(r.Wait, XWAIT_OK);
    EXPECT_EQ(r.Index, 1u);
    EXPECT_EQ(num(outB), 9u);
    EXPECT_EQ(outA, nullptr);
    EXPECT_TRUE(tuzChannelIsClosed(&a) == false);

    xcancel *token = tuzCancelCreate();
    std::thread canceller([&] { tuzCancelRequest(token); });
    // The timeout of -1 sets no deadline, so only the token can end this wait.
    r = tuzChannelSelectForCancel(cases, 2, -1, token);
    canceller.join();
    EXPECT_EQ(r.Wait, XWAIT_CANCELLED);
    EXPECT_EQ(r.Index, XCHANNEL_SELECT_NONE);
    tuzCancelDestroy(token);
}

TEST(ChannelSelect, TwoSelectsMeetOnARendezvousChannel)
{
    // Nothing is ever sent on idle, so the sending select can complete only through its case 1,
    // the rendezvous send.
    Chan c(0), idle(1);
    // Which side registers first depends on the threads, so the meeting is repeated to give both
    // orders a chance.
    for (int round = 0; round < 50; ++round) {
        ptr out = nullptr, unused = nullptr;
        xchannelselectresult sent{}, got{};
        std::thread sender([&] {
            xchannelcase cases[2] = {tuzChannelCaseRecv(&idle, &unused), tuzChannelCaseSend(&c, val(round + 1))};
            sent = tuzChannelSelect(cases, 2);
        });
        xchannelcase cases[1] = {tuzChannelCaseRecv(&c, &out)};
        // Both sides are selects, so each may be only a registration when the other arrives. The
        // exchange has to complete both together, or one would report a transfer the other never
        // made.
        got = tuzChannelSelect(cases, 1);
        sender.join();
        ASSERT_EQ(sent.Wait, XWAIT_OK);
        ASSERT_EQ(sent.Index, 1u);
        ASSERT_EQ(got.Wait, XWAIT_OK);
        ASSERT_EQ(num(out), (uintptr_t)round + 1);
    }
}

TEST(ChannelSelect, EightCasesAllocateNothingNineAllocateOnce)
{
    std::vector<Chan *> chans;
    for (int i = 0; i < 9; ++i)
        chans.push_back(new Chan(1));
    ptr outs[9] = {};
    xchannelcase cases[9];
    for (int i = 0; i < 9; ++i)
        cases[i] = tuzChannelCaseRecv(&chans[i]->ch, &outs[i]);
    // The statistics switch is global, so its old state is saved and put back after the
    // measurement.
    bool wasEnabled = tuzMemStatsEnabled();
    tuzMemStatsEnable(true);
    for (size_t count : {8u, 9u}) {
        tuzMemStatsReset();
        // No channel has a value, so the call goes through registration, waiting and clean-up
        // before it times out. The allocation count therefore covers the waiting path as well.
        xchannelselectresult r = tuzChannelSelectFor(cases, count, 5);
        EXPECT_EQ(r.Wait, XWAIT_TIMEOUT);
        xmemstats stats;
        tuzMemStatsGet(&stats);
        // Eight cases fit without heap memory; the ninth costs exactly one allocation for the
        // whole call, not one per case.
        EXPECT_EQ(stats.MallocCalls + stats.CallocCalls, count == 8 ? 0u : 1u) << count;
    }
    tuzMemStatsEnable(wasEnabled);
    // Many cases: the last one becomes ready while the select waits.
    std::thread sender([&] { EXPECT_EQ(tuzChannelSend(&chans[8]->ch, val(8)), XWAIT_OK); });
    xchannelselectresult r = tuzChannelSelect(cases, 9);
    sender.join();
    EXPECT_EQ(r.Index, 8u);
    // Only channel 8 gets a value, so the right index and output show that the heap-backed path
    // also wakes for its last case.
    EXPECT_EQ(num(outs[8]), 8u);
    for (Chan *c : chans)
        delete c;
}

// ---- coroutines ----

using Fn = std::function<void()>;
// Entry point for tuzCoGo. It receives only a pointer to the Fn, so the Fn must stay alive until
// the scheduler has finished running it.
ptr callFn(ptr data)
{
    (*static_cast<Fn *>(data))();
    return nullptr;
}

TEST(ChannelAwait, CoroutinesParkWhileOthersRun)
{
    xcosched *sched = tuzCoSchedCreate();
    ASSERT_NE(sched, nullptr);
    // latch tells the thread that the receiver's timed wait is over. Its one slot lets the
    // receiver post without waiting for the thread.
    Chan c(0), latch(1);
    std::vector<uintptr_t> got;
    Fn receiver = [&] {
        ptr out = nullptr;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(tuzChannelRecvAwait(&c, &out), XWAIT_OK);
            got.push_back(num(out));
        }
        // All three values have been taken and nobody else sends, so this has to time out. It also
        // shows that a timed await ends while the channel is still open.
        EXPECT_EQ(tuzChannelRecvAwaitFor(&c, &out, 10), XWAIT_TIMEOUT);
        // Posted only after the timeout, because an earlier close would turn that timeout into
        // XWAIT_CLOSED.
        EXPECT_EQ(tuzChannelTrySend(&latch, nullptr), XCHANNEL_OK);
        EXPECT_EQ(tuzChannelRecvAwait(&c, &out), XWAIT_CLOSED);
    };
    Fn sender = [&] {
        EXPECT_EQ(tuzChannelSendAwait(&c, val(1)), XWAIT_OK);
        EXPECT_EQ(tuzChannelSendAwaitFor(&c, val(2), 10000), XWAIT_OK);
    };
    // The coroutines are queued here and run inside tuzCoSchedRun, so the locals they capture are
    // still alive.
    ASSERT_TRUE(tuzCoGo(sched, callFn, &receiver, nullptr));
    ASSERT_TRUE(tuzCoGo(sched, callFn, &sender, nullptr));
    // A thread sends the third value to the parked receiver, then closes
    // the channel once the receiver's timed wait is over.
    std::thread thread([&] {
        EXPECT_EQ(tuzChannelSend(&c, val(3)), XWAIT_OK);
        ptr unused;
        EXPECT_EQ(tuzChannelRecv(&latch, &unused), XWAIT_OK);
        tuzChannelClose(&c);
    });
    ASSERT_TRUE(tuzCoSchedRun(sched));
    thread.join();
    // The thread's 3 can arrive before, between or after the coroutine's 1 and 2, so only the set
    // of values is checked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_TRUE(tuzCoSchedDestroy(sched));
}

// ---- stress ----

struct Counted {
    // Item v is counted in slot v - 1, so items run from 1 to n and 0 stays free to mean a null
    // pointer.
    std::vector<std::atomic<int>> seen;
    explicit Counted(size_t n) : seen(n) {}
    void mark(ptr p)
    {
        uintptr_t v = num(p);
        // A null or out-of-range value would index outside the vector, so it is rejected before
        // the count.
        ASSERT_GE(v, 1u);
        ASSERT_LE(v, seen.size());
        seen[v - 1].fetch_add(1);
    }
};

TEST(ChannelStress, SelectingThreadsCoroutinesAndSubscriptionsCountEachItemOnce)
{
    // The environment variable raises the run from 1500 to 20000 items per producer, that is from
    // 6000 to 80000 in total.
    const size_t kPerProducer = std::getenv("NUVO_CHANNEL_STRESS") ? 20000 : 1500;
    constexpr int kProducers = 4;
    const size_t total = kPerProducer * kProducers;
    Chan buffered(16), rendezvous(0), small(2);
    xchannel *chans[3] = {&buffered.ch, &rendezvous.ch, &small.ch};
    Counted counted(total);
    std::atomic<size_t> received{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (size_t i = 0; i < kPerProducer; ++i) {
                // Gives each item its own number: with 1500 per producer, producer 0 sends 1 to
                // 1500 and producer 1 sends 1501 to 3000.
                uintptr_t v = p * kPerProducer + i + 1;
                xchannelcase cases[3];
                // The same value is offered on all three channels and the select commits one of
                // them. Each producer starts its list elsewhere: producer 1 lists channels 1, 2,
                // 0.
                for (int k = 0; k < 3; ++k)
                    cases[k] = tuzChannelCaseSend(chans[(k + p) % 3], val(v));
                xchannelselectresult r = tuzChannelSelect(cases, 3);
                ASSERT_EQ(r.Wait, XWAIT_OK);
                ASSERT_EQ(r.Result, XCHANNEL_OK);
            }
        });
    // Consumers select over the channels still open until all are drained.
    auto consume = [&](bool coroutine) {
        // Each consumer keeps its own list and drops a channel from it when that channel reports
        // closed.
        std::vector<xchannel *> open(chans, chans + 3);
        while (!open.empty()) {
            ptr outs[3] = {};
            xchannelcase cases[3];
            // Cases are rebuilt on each pass so that case k always stands for open[k]; the erase
            // and the output lookup below rely on that match.
            for (size_t k = 0; k < open.size(); ++k)
                cases[k] = tuzChannelCaseRecv(open[k], &outs[k]);
            xchannelselectresult r = coroutine ? tuzChannelSelectAwait(cases, open.size())
                                               : tuzChannelSelect(cases, open.size());
            ASSERT_EQ(r.Wait, XWAIT_OK);
            if (r.Result == XCHANNEL_CLOSED) {
                // CLOSED comes only once the channel is empty too, so removing it loses no items.
                // It would otherwise be ready every time and keep winning.
                open.erase(open.begin() + r.Index);
                continue;
            }
            ASSERT_EQ(r.Result, XCHANNEL_OK);
            counted.mark(outs[r.Index]);
            received.fetch_add(1);
        }
    };
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] { consume(false); });
    // Eight coroutines on two scheduler threads.
    std::vector<Fn> bodies(8, [&] { consume(true); });
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&, s] {
            xcosched *sched = tuzCoSchedCreate();
            ASSERT_NE(sched, nullptr);
            // Scheduler 0 runs bodies 0 to 3 and scheduler 1 runs 4 to 7, so no body is shared
            // between them.
            for (int k = 0; k < 4; ++k)
                ASSERT_TRUE(tuzCoGo(sched, callFn, &bodies[s * 4 + k], nullptr));
            EXPECT_TRUE(tuzCoSchedRun(sched));
            EXPECT_TRUE(tuzCoSchedDestroy(sched));
        });
    // Subscriptions among them: each takes at most one item, which its
    // Notify counts, or ends stopped or cancelled.
    struct SubCtx {
        Counted *counted;
        std::atomic<size_t> *received;
        std::atomic<size_t> notified{0};
        std::atomic<size_t> dropped{0};
    } ctx{&counted, &received};
    static const xchannelsubscribepolicyv1 policy = {
        sizeof(xchannelsubscribepolicyv1),
        [](xchannelsubscription *sub, ptr data) {
            auto *x = static_cast<SubCtx *>(data);
            xchannelselectresult r;
            ptr v;
            ASSERT_TRUE(tuzChannelSubscribeResult(sub, &r, &v));
            // Only this pair carries an item. A timeout, a cancel or a closed channel ends the
            // subscription without one, and counting it would spoil the totals.
            if (r.Wait == XWAIT_OK && r.Result == XCHANNEL_OK) {
                x->counted->mark(v);
                x->received->fetch_add(1);
            }
            x->notified.fetch_add(1);
        },
        [](const void *data) { static_cast<SubCtx *>(const_cast<void *>(data))->dropped.fetch_add(1); }};
    constexpr size_t kSubs = 400;
    std::thread subscriber([&] {
        for (size_t i = 0; i < kSubs; ++i) {
            xchannelsubscribecase cases[3];
            for (int k = 0; k < 3; ++k)
                cases[k] = {chans[k], XCHANNEL_OP_RECV, nullptr};
            xchannelsubscription *sub = tuzChannelSubscribeCreateV1(cases, 3, &ctx, &policy);
            ASSERT_NE(sub, nullptr);
            ASSERT_TRUE(tuzChannelSubscribeStart(sub));
            // Every second subscription is stopped right after Start, racing with a possible
            // delivery. The return value is ignored because either outcome is allowed.
            if (i % 2)
                tuzChannelSubscribeStop(sub, XWAIT_TIMEOUT);
            // Gives up the only reference held here. If nothing has arrived yet this cancels the
            // subscription, so it still gets its Notify.
            tuzChannelSubscribeDestroy(sub);
        }
    });
    // The join order matters: subscriptions and producers must be done before the channels close,
    // and only the close lets the consumers finish.
    subscriber.join();
    // The producers were added first, so they are the first four entries in threads; the consumers
    // start at index 4.
    for (int p = 0; p < kProducers; ++p)
        threads[p].join();
    // Closing earlier would make a producer's select return CLOSED and fail its check. Closing now
    // loses nothing, since buffered items can still be received.
    for (xchannel *ch : chans)
        tuzChannelClose(ch);
    for (size_t t = kProducers; t < threads.size(); ++t)
        threads[t].join();
    // A completion may still be finishing on a producer's thread.
    while (ctx.dropped.load() < kSubs)
        tuzThreadYield();
    // Waiting for Drop is enough, because it follows Notify. All 400 were started, so each one
    // must have been notified, whichever way it ended.
    EXPECT_EQ(ctx.notified.load(), kSubs);
    size_t once = 0;
    for (auto &s : counted.seen) {
        // 0 would mean a lost item and 2 an item delivered twice, for example to a select and a
        // subscription at once.
        ASSERT_EQ(s.load(), 1);
        once += 1;
    }
    EXPECT_EQ(once, total);
    // Counted separately from the slots, so the consumers and the Notify callbacks together must
    // add up to the same total.
    EXPECT_EQ(received.load(), total);
}

}  // namespace
