// ctest-label: concurrency
// TLS stream futures made on the test thread while the stream's worker
// settles them: sends resolving in FIFO order with the bytes checked by a
// python ssl client, bounded pull receives, the level waits, the count and
// byte bounds, the endings (close, abort, peer reset, cancellation) with
// operations pending, and the argument errors.
#include <tuz/future.h>
#include <tuz/tls_stream.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tuz/tls/client_pki.h"
#include "tuz/tls/stream_data_harness.h"

using namespace stream_data;

namespace {

// Every test future is waited for with a deadline; false when it did not
// settle.
bool settles(xfuture *f, int64_t ms = 30000)
{
    // The result of the wait is dropped and the thread's error cleared, so a timeout cannot leave
    // an error behind for a later currentError() to pick up. Only the future's own state decides
    // the answer.
    tuzFutureWaitFor(f, ms);
    tuzClearError();
    return tuzFutureDone(f);
}

// Waits for f and names what it settled with when that is not `state`.
::testing::AssertionResult settledAs(xfuture *f, xfuturestate state)
{
    // A future still pending after the default 30 seconds is reported on its own, since its state
    // would say nothing about how it ended.
    if (!settles(f))
        return ::testing::AssertionFailure() << "the future did not settle";
    xfuturestate got = tuzFutureState(f);
    if (got == state)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure() << "state " << got << ", wanted " << state;
    if (const xerror *e = tuzFutureError(f))
        r << ": " << tuzErrorMessage(e);
    return r;
}

// Holds one reference to each added future and releases it on destruction. As a fixture member it
// outlives the locals of the test body, so futures stay readable on every early return from a
// failed ASSERT.
struct Futures {
    std::vector<xfuture *> all;
    ~Futures()
    {
        for (xfuture *f : all)
            tuzFutureRelease(f);
    }
    // Null passes through without being stored, so a submitting call can be wrapped directly and
    // its result still checked by the caller. A refused operation therefore leaves `all`
    // unchanged.
    xfuture *add(xfuture *f)
    {
        if (f)
            all.push_back(f);
        return f;
    }
};

// Copies the bytes out of the future's value, so the string does not depend on the future. A
// future without a value gives an empty string, the same as one with zero bytes.
std::string bytesOf(xfuture *f)
{
    auto *b = static_cast<xnetbytes *>(tuzFutureValue(f));
    if (!b)
        return "";
    xbytesview v = tuzNetBytesView(b);
    return std::string(reinterpret_cast<const char *>(v.Data), v.Size);
}

// `from` is the offset into the pattern: patternText(300, 100) is what remains of a 400-byte
// pattern once its first 100 bytes have been taken.
std::string patternText(size_t n, uint64_t from = 0)
{
    std::vector<uint8_t> p = pattern(n, from);
    return std::string(p.begin(), p.end());
}

struct ErrorRow {
    xerrkind kind;
    std::string message;
};

// Takes the pending error and clears it. The message is copied into the row before the clear,
// because the error object must not be used afterwards. With no error the row is XERR_NONE and an
// empty text.
ErrorRow currentError()
{
    const xerror *e = tuzGetError();
    ErrorRow r = {e ? tuzErrorKind(e) : XERR_NONE, e ? tuzErrorMessage(e) : ""};
    tuzClearError();
    return r;
}

class TlsStreamAsync : public StreamFixture {
protected:
    // Pull mode: Open takes the Read callback away, so the plaintext waits
    // for receives; "pull" follows once it is gone.
    void pullMode()
    {
        // Must be installed before the stream opens. "pull" is noted only after the callback table
        // has been replaced, so a test that has seen it can make receives without being refused
        // for a Read callback.
        events.onOpen = [this](xtlsstream *s) {
            xtlsstreamevents e = EventLog::events();
            e.Read = nullptr;
            EXPECT_TRUE(tuzTlsStreamSetEvents(s, &e, &events)) << server_harness::errorText();
            events.note("pull");
        };
    }
    // Waits for "pull" as well as for the connection; without that wait a receive could be
    // submitted while the Read callback is still in place.
    xtlsstream *connectedPull(Client &client)
    {
        pullMode();
        xtlsstream *s = connected(client);
        EXPECT_TRUE(events.waitEvent("pull"));
        return s;
    }
    Futures futures;
};

TEST_P(TlsStreamAsync, ThousandSendsResolveInOrderThenDrain)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    constexpr size_t kSends = 1000, kSize = 1024;
    // Sized up front so the array never reallocates: the check may read earlier slots on the
    // worker while this thread is still filling later ones.
    std::vector<xfuture *> sends(kSends);
    // Atomic because the check can run on the worker through a watch and on this thread through
    // the direct call below.
    std::atomic<int> outOfOrder{0};
    struct Watch {
        xfuturewatch watch;
        std::vector<xfuture *> *sends;
        size_t index;
        std::atomic<int> *outOfOrder;
    };
    // Whenever a send is seen settled, every earlier one must be too.
    auto check = [](ptr d) {
        // Send i looks at slots 0 to i-1 only, and those were written before its watch was added.
        // Each unsettled earlier send adds one to the counter, so any overtaking leaves it above
        // zero.
        auto *w = static_cast<Watch *>(d);
        for (size_t j = 0; j < w->index; j++)
            if (!tuzFutureDone((*w->sends)[j]))
                (*w->outOfOrder)++;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    std::vector<uint8_t> data = pattern(kSends * kSize);
    for (size_t i = 0; i < kSends; i++) {
        sends[i] = futures.add(tuzTlsStreamSendAsync(s, data.data() + i * kSize, kSize));
        ASSERT_NE(sends[i], nullptr) << server_harness::errorText();
        // Each Watch is allocated on its own so its address stays fixed while the vector grows;
        // the future and the callback both hold pointers into it.
        watches.push_back(std::make_unique<Watch>(Watch{{}, &sends, i, &outOfOrder}));
        ASSERT_TRUE(tuzFutureWatchInit(&watches[i]->watch, check, nullptr, watches[i].get()));
        // READY means the send had settled before the watch could be attached, so the check is run
        // here by hand instead.
        if (tuzFutureWatchAdd(sends[i], &watches[i]->watch) == XFUTURE_WATCH_READY)
            check(watches[i].get());
    }
    // The copies were taken at submission: the caller's buffer is free.
    std::fill(data.begin(), data.end(), 0);
    // 1000 sends of 1024 bytes make 1024000 bytes.
    EXPECT_EQ(client.run("recv 1024000"), "recv 1024000 ok");
    for (size_t i = 0; i < kSends; i++) {
        EXPECT_TRUE(settledAs(sends[i], XFUTURE_RESOLVED));
    }
    // The Watch objects are locals, while the futures are released only with the fixture, so the
    // watches are taken off before their memory goes. The counter is read after that.
    for (size_t i = 0; i < kSends; i++)
        tuzFutureWatchRemove(sends[i], &watches[i]->watch);
    EXPECT_EQ(outOfOrder.load(), 0);
    xfuture *drain = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_DRAIN));
    EXPECT_TRUE(settledAs(drain, XFUTURE_RESOLVED));
    // Settled operations must give back both their place in the count and their payload bytes.
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
    EXPECT_EQ(tuzTlsStreamAsyncBytes(s), 0u);
}

TEST_P(TlsStreamAsync, GatheredSendAndZeroByteSend)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    std::string text = patternText(3000);
    // 1000 + 0 + 2000 bytes make up the 3000 the client expects. The middle span shows that a null
    // pointer is accepted when its size is zero.
    xnetspan spans[] = {{reinterpret_cast<const uint8_t *>(text.data()), 1000},
                        {nullptr, 0},
                        {reinterpret_cast<const uint8_t *>(text.data()) + 1000, 2000}};
    xfuture *vec = futures.add(tuzTlsStreamSendVecAsync(s, spans, 3));
    // A send of no bytes is not an error: it gets its own future, queued behind the vector, and
    // resolves like the others.
    xfuture *empty = futures.add(tuzTlsStreamSendAsync(s, nullptr, 0));
    ASSERT_NE(vec, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(client.run("recv 3000"), "recv 3000 ok");
    EXPECT_TRUE(settledAs(vec, XFUTURE_RESOLVED));
    EXPECT_TRUE(settledAs(empty, XFUTURE_RESOLVED));
}

TEST_P(TlsStreamAsync, BoundedReceivesThenEndAfterThePlaintext)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    // END waits for the plaintext before close_notify to be taken.
    xfuture *end = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_END));
    // The three level waits are made before the client sends anything, so each has to be settled
    // by a later event and not by a state already reached.
    xfuture *readable = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_READ));
    xfuture *closed = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_CLOSE));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(client.run("send 5000"), "sent 5000");
    EXPECT_TRUE(settledAs(readable, XFUTURE_RESOLVED));
    // Readable plaintext must not settle the CLOSE wait; that one stays pending until the stream
    // itself has closed further down.
    EXPECT_FALSE(tuzFutureDone(closed));
    EXPECT_EQ(client.run("notify"), "notified");
    std::string got;
    // A receive may return less than its maximum, so the number of rounds is not fixed; at 1000
    // bytes each it is at least five. The check for an empty piece keeps the loop from spinning
    // without progress.
    while (got.size() < 5000) {
        xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 1000));
        ASSERT_TRUE(settledAs(r, XFUTURE_RESOLVED));
        std::string piece = bytesOf(r);
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), 1000u);
        got += piece;
    }
    EXPECT_EQ(got, patternText(5000));
    EXPECT_TRUE(settledAs(end, XFUTURE_RESOLVED));
    // Nothing more will come: a receive now closes.
    xfuture *after = futures.add(tuzTlsStreamRecvAsync(s, 0));
    EXPECT_TRUE(settledAs(after, XFUTURE_CLOSED));
    // The peer's end alone does not close our side. The CLOSE wait resolves only once this end is
    // closed too.
    EXPECT_TRUE(tuzTlsStreamClose(s));
    EXPECT_TRUE(settledAs(closed, XFUTURE_RESOLVED));
    EXPECT_EQ(client.run("eof"), "eof");
}

TEST_P(TlsStreamAsync, ReceiveWithoutMaximumTakesEverythingAvailable)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 700"), "sent 700");
    std::string got;
    // A maximum of 0 means no bound, but the 700 bytes may still arrive in several parts, so one
    // receive need not return them all.
    while (got.size() < 700) {
        xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 0));
        ASSERT_TRUE(settledAs(r, XFUTURE_RESOLVED));
        got += bytesOf(r);
    }
    EXPECT_EQ(got, patternText(700));
}

TEST_P(TlsStreamAsync, PlaintextLeftAtCloseServesLaterReceives)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 400"), "sent 400");
    xfuture *readable = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_READ));
    ASSERT_TRUE(settledAs(readable, XFUTURE_RESOLVED));
    // A receive made in Close itself comes first.
    xfuture *inClose = nullptr;
    // Runs inside the Close callback and only stores the future. It is handed to `futures` on the
    // test thread after waitClosed(), so the container is not touched from two threads.
    events.onClose = [&](xtlsstream *closing) { inClose = tuzTlsStreamRecvAsync(closing, 100); };
    // Reading is paused while plaintext waits, so our abort ends it.
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    ASSERT_TRUE(events.waitClosed());
    futures.add(inClose);
    ASSERT_TRUE(settledAs(inClose, XFUTURE_RESOLVED));
    EXPECT_EQ(bytesOf(inClose), patternText(100));
    // 400 bytes were sent and the receive in Close took 100, which leaves 300 for the receives
    // made after the stream has ended.
    EXPECT_EQ(tuzTlsStreamAvailable(s), 300u);
    xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 0));
    ASSERT_TRUE(settledAs(r, XFUTURE_RESOLVED));
    EXPECT_EQ(bytesOf(r), patternText(300, 100));
    // Then the stream's ending.
    xfuture *next = futures.add(tuzTlsStreamRecvAsync(s, 0));
    // With the plaintext used up, a receive reports how the stream ended: cancelled after an
    // abort, where an orderly end gives XFUTURE_CLOSED.
    EXPECT_TRUE(settledAs(next, XFUTURE_CANCELLED));
}

TEST_P(TlsStreamAsync, PullOperationsRefusedWhileReadCallbackExists)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tuzTlsStreamRecvAsync(s, 10), nullptr);
    ErrorRow e = currentError();
    EXPECT_EQ(e.kind, XERR_STATE);
    EXPECT_EQ(e.message, "TLS stream pull reads require no Read callback");
    EXPECT_EQ(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_READ), nullptr);
    EXPECT_EQ(currentError().message, "TLS stream pull reads require no Read callback");
    // Only the operations that pull plaintext conflict with a Read callback; a WRITE wait is
    // accepted with one in place.
    xfuture *writable = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_WRITE));
    EXPECT_TRUE(settledAs(writable, XFUTURE_RESOLVED));
    onWorker([&] {
        xtlsstreamevents e = EventLog::events();
        e.Read = nullptr;
        EXPECT_TRUE(tuzTlsStreamSetEvents(s, &e, &events));
    });
    // The same call that was refused above is accepted now that the Read callback is gone.
    xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 10));
    ASSERT_NE(r, nullptr) << server_harness::errorText();
    // A pending receive in turn keeps a Read callback out.
    onWorker([&] {
        xtlsstreamevents e = EventLog::events();
        EXPECT_FALSE(tuzTlsStreamSetEvents(s, &e, &events));
        tuzClearError();
    });
    // The refused change must have left the pull table in force, so these ten bytes go to the
    // pending receive.
    EXPECT_EQ(client.run("send 10"), "sent 10");
    ASSERT_TRUE(settles(r));
    EXPECT_EQ(bytesOf(r), patternText(10));
}

TEST_P(TlsStreamAsync, CountAndByteBoundsRefusePastTheLimit)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    // 2 MiB, larger than the hard byte limit checked below, and also the source for the half-limit
    // sends.
    std::vector<uint8_t> big = pattern(2u << 20);
    // The pump cannot run while the worker is held here: everything made
    // inside stays unsettled.
    onWorker([&] {
        // The count is filled exactly to its default limit. A failed ASSERT here leaves only the
        // lambda, not the test.
        for (uint32_t i = 0; i < XTLS_STREAM_ASYNC_COUNT_DEFAULT; i++)
            ASSERT_NE(futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_OPEN)), nullptr) << i;
        EXPECT_EQ(tuzTlsStreamAsyncCount(s), XTLS_STREAM_ASYNC_COUNT_DEFAULT);
        EXPECT_EQ(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_OPEN), nullptr);
        ErrorRow e = currentError();
        EXPECT_EQ(e.kind, XERR_AGAIN);
        EXPECT_EQ(e.message, "TLS stream asynchronous operation queue is full");
        // The hard bound is checked before the count.
        EXPECT_EQ(tuzTlsStreamSendAsync(s, big.data(), big.size()), nullptr);
        e = currentError();
        EXPECT_EQ(e.kind, XERR_RANGE);
        EXPECT_EQ(e.message, "TLS stream asynchronous payload exceeds its hard byte limit");
    });
    // Holds just the accepted waits, as refused calls were never stored. Waiting for all of them
    // frees every place before the byte bound is tried.
    for (xfuture *f : futures.all) {
        EXPECT_TRUE(settledAs(f, XFUTURE_RESOLVED));
    }
    onWorker([&] {
        // One such send fits and two do not: with a limit of 100, half would be 51 and two would
        // need 102.
        size_t half = XTLS_STREAM_ASYNC_BYTES_DEFAULT / 2 + 1;
        xfuture *first = futures.add(tuzTlsStreamSendAsync(s, big.data(), half));
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(tuzTlsStreamAsyncBytes(s), half);
        EXPECT_EQ(tuzTlsStreamSendAsync(s, big.data(), half), nullptr);
        ErrorRow e = currentError();
        EXPECT_EQ(e.kind, XERR_AGAIN);
        EXPECT_EQ(e.message, "TLS stream asynchronous payload queue is full");
        // The refused send takes no place in the count; only the first one is held.
        EXPECT_EQ(tuzTlsStreamAsyncCount(s), 1u);
    });
    std::string half = std::to_string(XTLS_STREAM_ASYNC_BYTES_DEFAULT / 2 + 1);
    EXPECT_EQ(client.run("recv " + half), "recv " + half + " ok");
    // The last stored future is the first send, because the refused one was not added.
    EXPECT_TRUE(settledAs(futures.all.back(), XFUTURE_RESOLVED));
    EXPECT_EQ(tuzTlsStreamAsyncBytes(s), 0u);
}

TEST_P(TlsStreamAsync, SmallCountLimitRefusesTheSecondOperation)
{
    // Has to be set before connecting, since the stream is created from this configuration.
    config.AsyncCountLimit = 1;
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tuzTlsStreamSendAsync(s, "x", 1), nullptr);
    ErrorRow e = currentError();
    EXPECT_EQ(e.kind, XERR_AGAIN);
    EXPECT_EQ(e.message, "TLS stream asynchronous operation queue is full");
    // Cancelling the pending receive frees its place.
    EXPECT_TRUE(tuzFutureCancel(r));
    EXPECT_TRUE(settledAs(r, XFUTURE_CANCELLED));
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
    // A byte of the pattern is sent, not an arbitrary one, because the client checks what it
    // receives.
    std::vector<uint8_t> one = pattern(1);
    xfuture *send = futures.add(tuzTlsStreamSendAsync(s, one.data(), 1));
    ASSERT_NE(send, nullptr) << server_harness::errorText();
    EXPECT_EQ(client.run("recv 1"), "recv 1 ok");
    ASSERT_TRUE(settles(send));
}

TEST_P(TlsStreamAsync, CloseCompletesQueuedSendsFirstThenRefusesNewOnes)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> data = pattern(64 * 1024);
    std::vector<xfuture *> sends;
    xfuture *receive = futures.add(tuzTlsStreamRecvAsync(s, 0));
    xfuture *closed = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_CLOSE));
    xfuture *open = nullptr;
    // The worker is held for the whole block, so the 16 sends of 4096 bytes are still queued when
    // Close is called, and the refused send is made while the stream is closing.
    onWorker([&] {
        for (size_t i = 0; i < 16; i++)
            sends.push_back(futures.add(tuzTlsStreamSendAsync(s, data.data() + i * 4096, 4096)));
        EXPECT_TRUE(tuzTlsStreamClose(s));
        EXPECT_EQ(tuzTlsStreamSendAsync(s, "x", 1), nullptr);
        ErrorRow e = currentError();
        EXPECT_EQ(e.kind, XERR_STATE);
        EXPECT_EQ(e.message, "TLS stream no longer accepts asynchronous sends");
        open = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_OPEN));
    });
    // Every queued byte arrives before our close_notify.
    EXPECT_EQ(client.run("recv 65536"), "recv 65536 ok");
    EXPECT_EQ(client.run("answer"), "answered");
    for (xfuture *f : sends) {
        EXPECT_TRUE(settledAs(f, XFUTURE_RESOLVED));
    }
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK) << events.message;
    // After an orderly close the pending receive is closed, the CLOSE wait resolves as its
    // condition was met, and an OPEN wait made after Close can no longer be met and closes too.
    EXPECT_TRUE(settledAs(receive, XFUTURE_CLOSED));
    EXPECT_TRUE(settledAs(closed, XFUTURE_RESOLVED));
    EXPECT_TRUE(settledAs(open, XFUTURE_CLOSED));
    // A send on the closed stream is taken and settles with the ending.
    xfuture *late = futures.add(tuzTlsStreamSendAsync(s, "x", 1));
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(settledAs(late, XFUTURE_CLOSED));
    // A DRAIN wait asks only that nothing is left to send, so it resolves even on a closed stream.
    xfuture *drain = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_DRAIN));
    EXPECT_TRUE(settledAs(drain, XFUTURE_RESOLVED));
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
}

TEST_P(TlsStreamAsync, AbortCancelsEveryPendingOperationOnce)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    // Pull mode is needed here because the receive and the READ wait would be refused otherwise.
    // The CLOSE wait is in the list as well: an abort cancels it, while an orderly close resolves
    // it.
    std::vector<xfuture *> pending = {
        futures.add(tuzTlsStreamRecvAsync(s, 0)),
        futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_READ)),
        futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_END)),
        futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_CLOSE)),
    };
    for (xfuture *f : pending)
        ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    for (xfuture *f : pending) {
        EXPECT_TRUE(settledAs(f, XFUTURE_CANCELLED));
    }
    ASSERT_TRUE(events.waitClosed());
    // An operation made after the abort still gets a future, which settles with the stream's
    // ending instead of being refused.
    xfuture *late = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_WRITE));
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(settledAs(late, XFUTURE_CANCELLED));
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
}

// A send the session has begun to take completes whole despite a cancel;
// one it has not reached yet is removed and never hits the wire.
TEST_P(TlsStreamAsync, CancelRemovesOnlySendsNotStarted)
{
    constexpr size_t kBig = 8u << 20;
    // Raised to 16 MiB so that the 8 MiB send and the two small ones behind it fit in the queue
    // together.
    config.AsyncBytesLimit = 2 * kBig;
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> data = pattern(kBig + 100);
    xfuture *big = futures.add(tuzTlsStreamSendAsync(s, data.data(), kBig));
    xfuture *dropped = futures.add(tuzTlsStreamSendAsync(s, "never", 5));
    xfuture *tail = futures.add(tuzTlsStreamSendAsync(s, data.data() + kBig, 100));
    ASSERT_NE(tail, nullptr);
    // The client reads nothing yet: the big send stalls part-way.
    bool started = false;
    // Polls on the worker until the session holds pending output, the sign that the big send has
    // been started. The turn limit turns a send that never starts into a failure instead of a
    // hang.
    for (int turn = 0; turn < 1000 && !started; turn++)
        onWorker([&] { started = tuzTlsStreamPending(s) != 0; });
    ASSERT_TRUE(started);
    // A true result means only that the request was made. This send has begun, so it stays pending
    // and later resolves; the one behind it has not and is cancelled.
    EXPECT_TRUE(tuzFutureCancel(big));
    EXPECT_TRUE(tuzFutureCancel(dropped));
    EXPECT_TRUE(settledAs(dropped, XFUTURE_CANCELLED));
    EXPECT_FALSE(tuzFutureDone(big));
    std::string total = std::to_string(kBig + 100);
    // The expected total leaves out the five dropped bytes. The tail continues the pattern right
    // after the big send, so any byte of "never" on the wire would break the client's check.
    EXPECT_EQ(client.run("recv " + total), "recv " + total + " ok");
    EXPECT_TRUE(settledAs(big, XFUTURE_RESOLVED));
    EXPECT_TRUE(settledAs(tail, XFUTURE_RESOLVED));
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
}

TEST_P(TlsStreamAsync, AbortCancelsSendsTheSessionHasBegun)
{
    constexpr size_t kBig = 8u << 20;
    config.AsyncBytesLimit = 2 * kBig;
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> data = pattern(kBig);
    xfuture *big = futures.add(tuzTlsStreamSendAsync(s, data.data(), kBig));
    xfuture *queued = futures.add(tuzTlsStreamSendAsync(s, data.data(), 10));
    ASSERT_NE(queued, nullptr);
    // Unlike a cancel of a single future, an abort does not let a begun send finish: both sends
    // are cancelled and their bytes given back.
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    for (xfuture *f : {big, queued}) {
        EXPECT_TRUE(settledAs(f, XFUTURE_CANCELLED));
    }
    EXPECT_EQ(tuzTlsStreamAsyncBytes(s), 0u);
}

TEST_P(TlsStreamAsync, PeerResetRejectsWithTheStreamsError)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 0));
    xfuture *end = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_END));
    EXPECT_EQ(client.run("reset"), "reset");
    // The Close event comes first so that events.message is filled in before the futures' errors
    // are compared with it.
    ASSERT_TRUE(events.waitClosed());
    for (xfuture *f : {r, end}) {
        ASSERT_TRUE(settledAs(f, XFUTURE_FAILED));
        ASSERT_NE(tuzFutureError(f), nullptr);
        EXPECT_EQ(tuzErrorMessage(tuzFutureError(f)), events.message);
    }
}

TEST_P(TlsStreamAsync, CancellingRemovesOnlyThatOperation)
{
    Client client;
    xtlsstream *s = connectedPull(client);
    ASSERT_NE(s, nullptr);
    xfuture *first = futures.add(tuzTlsStreamRecvAsync(s, 0));
    // Queued behind the first receive. Once that one is cancelled, the 20 bytes must all reach
    // this one, with none lost to the removed operation.
    xfuture *second = futures.add(tuzTlsStreamRecvAsync(s, 0));
    ASSERT_TRUE(tuzFutureCancel(first));
    EXPECT_TRUE(settledAs(first, XFUTURE_CANCELLED));
    EXPECT_FALSE(tuzFutureDone(second));
    EXPECT_EQ(client.run("send 20"), "sent 20");
    ASSERT_TRUE(settles(second));
    EXPECT_EQ(bytesOf(second), patternText(20));
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
}

// Both ends ours: a client stream's sends, made before its handshake is
// done, reach the server's receives in order; the client's close ends the
// server's END wait and the server's close the client's CLOSE wait.
TEST_P(TlsStreamAsync, InProcessPairSendsBeforeOpenAndReceivesInOrder)
{
    server.Identity = client_pki::pki().identity("p256");
    pullMode();
    listen();
    // Declared before the owner below, so it is destroyed after it: the client stream is aborted
    // and destroyed while its event log still exists.
    EventLog clientLog;
    xtlsstreamevents clientEvents = EventLog::events();
    clientEvents.Read = nullptr;
    xtlsclientconfig cc;
    tuzTlsClientConfigInit(&cc);
    cc.Verifier = client_pki::pki().verifier;
    // The length is given explicitly: "server.test" has 11 characters, without the terminator.
    cc.ServerName = xstrview{"server.test", 11};
    xnetaddr remote = {};
    tuzNetAddrLoopback(&remote, 4, port);
    xtlsstream *c = tuzTlsStreamConnect(engine, &remote, 0, nullptr, &cc, nullptr, &clientEvents, &clientLog);
    ASSERT_NE(c, nullptr) << server_harness::errorText();
    // A failed check leaves no client behind to keep the engine up.
    std::unique_ptr<xtlsstream, void (*)(xtlsstream *)> owner(c, [](xtlsstream *c) {
        tuzTlsStreamAbort(c);
        tuzTlsStreamDestroy(c);
    });
    constexpr size_t kSends = 64, kSize = 1500;
    // 64 sends of 1500 bytes make 96000 bytes, so the receives of at most 4096 need at least 24
    // rounds, and their borders do not follow those of the sends.
    std::vector<uint8_t> data = pattern(kSends * kSize);
    std::vector<xfuture *> sends;
    for (size_t i = 0; i < kSends; i++)
        sends.push_back(futures.add(tuzTlsStreamSendAsync(c, data.data() + i * kSize, kSize)));
    xtlsstream *s = accepted();
    ASSERT_NE(s, nullptr);
    // The accepted stream takes pull operations only after its Open callback has removed Read.
    ASSERT_TRUE(events.waitEvent("pull"));
    xfuture *end = futures.add(tuzTlsStreamWaitAsync(s, XTLS_STREAM_WAIT_END));
    std::string got;
    while (got.size() < data.size()) {
        xfuture *r = futures.add(tuzTlsStreamRecvAsync(s, 4096));
        ASSERT_TRUE(settledAs(r, XFUTURE_RESOLVED)) << "client: " << clientLog.message << ", server: " << events.message;
        got += bytesOf(r);
    }
    EXPECT_TRUE(got == std::string(data.begin(), data.end()));
    for (xfuture *f : sends) {
        EXPECT_TRUE(settledAs(f, XFUTURE_RESOLVED));
    }
    xfuture *drained = futures.add(tuzTlsStreamWaitAsync(c, XTLS_STREAM_WAIT_DRAIN));
    EXPECT_TRUE(settledAs(drained, XFUTURE_RESOLVED));
    // Made before either side closes. The client's own Close is not enough to resolve it; the
    // server stream has to close as well.
    xfuture *clientClosed = futures.add(tuzTlsStreamWaitAsync(c, XTLS_STREAM_WAIT_CLOSE));
    EXPECT_TRUE(tuzTlsStreamClose(c));
    EXPECT_TRUE(settledAs(end, XFUTURE_RESOLVED));
    EXPECT_TRUE(tuzTlsStreamClose(s));
    EXPECT_TRUE(settledAs(clientClosed, XFUTURE_RESOLVED));
    ASSERT_TRUE(clientLog.waitClosed());
    EXPECT_EQ(clientLog.result, XNET_RESULT_OK) << clientLog.message;
}

TEST_P(TlsStreamAsync, BadArgumentsQueueNothing)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    const uint8_t byte = 0;
    // A null pointer with a nonzero size is invalid, in contrast to the null span of size zero
    // that a gathered send accepts.
    xnetspan nullSpan[] = {{&byte, 1}, {nullptr, 3}};
    // Each size is half the range of size_t, so the sum wraps to exactly 0. Only one byte exists
    // behind the pointer, so the call has to refuse on the sizes before it reads any data.
    xnetspan huge[] = {{&byte, SIZE_MAX / 2 + 1}, {&byte, SIZE_MAX / 2 + 1}};
    struct Row {
        const char *name;
        std::function<xfuture *()> call;
        xerrkind kind;
        std::string message; // empty: the preset text
    } rows[] = {
        {"null stream send", [] { return tuzTlsStreamSendAsync(nullptr, "x", 1); }, XERR_ARGUMENT, ""},
        {"null stream vector", [] { return tuzTlsStreamSendVecAsync(nullptr, nullptr, 0); }, XERR_ARGUMENT, ""},
        {"null stream receive", [] { return tuzTlsStreamRecvAsync(nullptr, 0); }, XERR_ARGUMENT, ""},
        {"null stream wait", [] { return tuzTlsStreamWaitAsync(nullptr, XTLS_STREAM_WAIT_OPEN); }, XERR_ARGUMENT, ""},
        {"null data", [&] { return tuzTlsStreamSendAsync(s, nullptr, 5); }, XERR_ARGUMENT,
         "TLS stream asynchronous send argument is invalid"},
        {"null spans", [&] { return tuzTlsStreamSendVecAsync(s, nullptr, 2); }, XERR_ARGUMENT,
         "TLS stream asynchronous send vector is invalid"},
        {"null span data", [&] { return tuzTlsStreamSendVecAsync(s, nullSpan, 2); }, XERR_ARGUMENT,
         "TLS stream asynchronous send span is invalid"},
        {"vector overflow", [&] { return tuzTlsStreamSendVecAsync(s, huge, 2); }, XERR_RANGE,
         "TLS stream asynchronous send vector size overflows"},
        {"record overflow", [&] { return tuzTlsStreamSendAsync(s, &byte, SIZE_MAX - 8); }, XERR_RANGE, ""},
        {"unknown wait", [&] { return tuzTlsStreamWaitAsync(s, (xtlsstreamwait)6); }, XERR_ARGUMENT,
         "TLS stream asynchronous wait argument is invalid"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before each call so that an error found afterwards can only come from this row.
        tuzClearError();
        xfuture *f = row.call();
        EXPECT_EQ(f, nullptr);
        // Null when the row passes; the release matters only if a bad call returned a future after
        // all.
        tuzFutureRelease(f);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), row.kind);
        if (!row.message.empty()) {
            EXPECT_EQ(tuzErrorMessage(e), row.message);
        }
        tuzClearError();
    }
    // None of the refused calls may leave a place or bytes reserved, and the count of a null
    // stream reads as 0.
    EXPECT_EQ(tuzTlsStreamAsyncCount(s), 0u);
    EXPECT_EQ(tuzTlsStreamAsyncBytes(s), 0u);
    EXPECT_EQ(tuzTlsStreamAsyncCount(nullptr), 0u);
}

// Each test above runs once per port backend, with paramName supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamAsync, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT), paramName);

}  // namespace
