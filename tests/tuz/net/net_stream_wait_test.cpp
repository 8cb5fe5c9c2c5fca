// Stream waits and pull receives on both port backends against loopback
// peers the test drives: level conditions, receives that consume exactly
// what they return, close outcomes, back-pressure, argument and state
// refusals, cancellation and time-outs, the blocking twins' refusal on the
// stream's own worker, receives racing from several threads, and a python3
// echo driven in pull mode alone.
// ctest-label: concurrency
#include <tuz/memory.h>
#include <tuz/tcp.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/net_wait_internal.h"
#include "net/stream_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

std::vector<uint8_t> bytesOf(const xnetbytes *b)
{
    xbytesview v = tuzNetBytesView(b);
    return std::vector<uint8_t>(v.Data, v.Data + v.Size);
}

// Waits for a future and returns its state; the caller keeps its reference.
xfuturestate settled(xfuture *f)
{
    EXPECT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    return tuzFutureState(f);
}

struct PeerWrite {
    int fd;
    void operator()(const std::vector<uint8_t> &data) const
    {
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
};

class NetStreamWait : public StreamEngineTest {
protected:
    // A pull-mode stream (no Read callback) on worker 0, open, with its peer.
    xnetstream *open(Listener &l, Recorder &rec, int *peer, const xnetstreamconfig *config = nullptr,
                     bool pull = true)
    {
        xnetstreamevents ev = Recorder::events();
        if (pull)
            ev.Read = nullptr;
        xnetaddr to = l.address();
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, config, &ev, &rec);
        EXPECT_NE(s, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        *peer = l.acceptOne();
        EXPECT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_OPEN, 10000, nullptr))
            << tuzErrorMessage(tuzGetError());
        return s;
    }
};

TEST_P(NetStreamWait, ReceivesReturnWhatWasBufferedAndConsumeIt)
{
    Listener l;
    Recorder rec;
    int peer;
    xnetstream *s = open(l, rec, &peer);
    PeerWrite send{peer};

    // Zero only reaches the worker, even on an empty buffer.
    xfuture *hop = tuzNetStreamWaitAvailableAsync(s, 0);
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(settled(hop), XFUTURE_RESOLVED);
    tuzFutureRelease(hop);

    std::vector<uint8_t> data = pattern(3000);
    xfuture *enough = tuzNetStreamWaitAvailableAsync(s, 3000);
    send(data);
    EXPECT_EQ(settled(enough), XFUTURE_RESOLVED);
    tuzFutureRelease(enough);
    EXPECT_EQ(tuzNetStreamAvailable(s), 3000u); // waiting consumed nothing

    // Maximum 0 takes every buffered byte in one block.
    xnetbytes *all = tuzNetStreamRecv(s, 0, 10000, nullptr);
    ASSERT_NE(all, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(bytesOf(all), data);
    tuzNetBytesDestroy(all);
    EXPECT_EQ(tuzNetStreamAvailable(s), 0u);

    // A bounded receive leaves the rest for the next one, in order.
    send(pattern(500, 3000));
    ASSERT_TRUE(tuzNetStreamWaitAvailable(s, 500, 10000, nullptr));
    xnetbytes *head = tuzNetStreamRecv(s, 100, 10000, nullptr);
    xnetbytes *tail = tuzNetStreamRecv(s, 1000, 10000, nullptr);
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(bytesOf(head), pattern(100, 3000));
    EXPECT_EQ(bytesOf(tail), pattern(400, 3100));
    tuzNetBytesDestroy(head);
    tuzNetBytesDestroy(tail);

    // The future owns its block: the value lives as long as the future.
    xfuture *f = tuzNetStreamRecvAsync(s, 0);
    send(pattern(10, 7));
    ASSERT_EQ(settled(f), XFUTURE_RESOLVED);
    EXPECT_EQ(bytesOf(static_cast<xnetbytes *>(tuzFutureValue(f))), pattern(10, 7));
    // The checker sees the block as the future's payload edge.
    tuzownershipref anchors[] = {tuzFutureOwnership(f)};
    tuzownershipresult r{};
    EXPECT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(r.NodeCount, 3u); // block, producer token, byte block
    tuzFutureRelease(f);

    // Writable and drained hold on an idle open stream.
    EXPECT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_WRITE, 10000, nullptr));
    EXPECT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_DRAIN, 10000, nullptr));
    close(peer);
    finish(s, rec);
}

// Read back-pressure: a receive that frees room lets reading go on.
TEST_P(NetStreamWait, ReceiveRearmsReadingBlockedByTheLimit)
{
    Listener l;
    Recorder rec;
    int peer;
    xnetstreamconfig c = streamDefaults();
    c.ReadSize = 512;
    c.ReadLimit = 1024;
    xnetstream *s = open(l, rec, &peer, &c);
    std::vector<uint8_t> data = pattern(64 * 1024);
    std::thread writer([&] { PeerWrite{peer}(data); });
    std::vector<uint8_t> got;
    while (got.size() < data.size()) {
        xnetbytes *b = tuzNetStreamRecv(s, 0, 10000, nullptr);
        ASSERT_NE(b, nullptr) << tuzErrorMessage(tuzGetError());
        EXPECT_LE(tuzNetBytesView(b).Size, 1024u);
        std::vector<uint8_t> chunk = bytesOf(b);
        got.insert(got.end(), chunk.begin(), chunk.end());
        tuzNetBytesDestroy(b);
    }
    writer.join();
    EXPECT_EQ(got, data);
    close(peer);
    finish(s, rec);
}

TEST_P(NetStreamWait, RefusalsCarryTheirKindsCodesAndMessages)
{
    Listener l;
    Recorder rec;
    int peer;
    xnetstreamconfig c = streamDefaults();
    xnetstream *s = open(l, rec, &peer, &c);

    EXPECT_EQ(tuzNetStreamWaitAvailableAsync(s, c.ReadLimit + 1), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_STREAM_READ, "wait-stream-available",
              "minimum readable bytes exceed the TCP receive limit");
    EXPECT_NE(tuzNetStreamWaitAvailableAsync(s, c.ReadLimit), nullptr); // the limit itself is fine
    EXPECT_EQ(tuzNetStreamWaitAsync(s, (xnetstreamwait)5), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzNetStreamWaitAsync(nullptr, XNET_STREAM_WAIT_OPEN), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_READ, -2, nullptr));
    expectError({XERR_ARGUMENT});

    // A pending read wait keeps a Read callback out.
    xfuture *pending = tuzNetStreamRecvAsync(s, 0);
    runOn(engine, 0, [&](xnetworker *) {
        xnetstreamevents ev = Recorder::events();
        EXPECT_FALSE(tuzNetStreamSetEvents(s, &ev, &rec));
        expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, "set-stream-events",
                  "TCP read callback conflicts with pending read Futures");
    });
    tuzFutureCancel(pending);
    EXPECT_EQ(settled(pending), XFUTURE_CANCELLED);
    tuzFutureRelease(pending);
    close(peer);
    finish(s, rec);

    // And a Read callback keeps read waits out; other waits are fine.
    Recorder pushRec;
    xnetstream *push = open(l, pushRec, &peer, nullptr, false);
    for (int kind = 0; kind < 3; kind++) {
        xfuture *f = kind == 0   ? tuzNetStreamWaitAsync(push, XNET_STREAM_WAIT_READ)
                     : kind == 1 ? tuzNetStreamWaitAvailableAsync(push, 1)
                                 : tuzNetStreamRecvAsync(push, 0);
        EXPECT_EQ(f, nullptr);
        expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, "wait-stream",
                  "read waits require a stream without a Read callback");
    }
    EXPECT_TRUE(tuzNetStreamWait(push, XNET_STREAM_WAIT_WRITE, 10000, nullptr));
    close(peer);
    finish(push, pushRec);
}

TEST_P(NetStreamWait, CloseOutcomes)
{
    Listener l;
    int peer;
    {
        // The peer finished: a read wait settles CLOSED, the blocking
        // receive says so with its own message.
        Recorder rec;
        xnetstream *s = open(l, rec, &peer);
        xfuture *read = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_READ);
        shutdown(peer, SHUT_WR);
        EXPECT_EQ(settled(read), XFUTURE_CLOSED);
        tuzFutureRelease(read);
        EXPECT_EQ(tuzNetStreamRecv(s, 0, 10000, nullptr), nullptr);
        expectNet(XERR_CLOSED, XNET_ERROR_STREAM_READ, "receive-stream", "TCP stream receive did not complete");
        // A clean close resolves CLOSE and DRAIN and closes the others.
        xfuture *closeWait = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_CLOSE);
        EXPECT_TRUE(tuzNetStreamSend(s, "bye", 3) == XNET_RESULT_OK);
        xfuture *drain = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_DRAIN);
        tuzNetStreamClose(s);
        EXPECT_EQ(settled(closeWait), XFUTURE_RESOLVED);
        EXPECT_EQ(settled(drain), XFUTURE_RESOLVED);
        tuzFutureRelease(closeWait);
        tuzFutureRelease(drain);
        EXPECT_EQ(readAll(peer), std::vector<uint8_t>({'b', 'y', 'e'}));
        // Made after CLOSED: settled before the call returns.
        xfuture *late = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_CLOSE);
        EXPECT_EQ(tuzFutureState(late), XFUTURE_RESOLVED);
        tuzFutureRelease(late);
        late = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_OPEN);
        EXPECT_EQ(tuzFutureState(late), XFUTURE_CLOSED);
        tuzFutureRelease(late);
        EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_WRITE, 10000, nullptr));
        expectNet(XERR_CLOSED, XNET_ERROR_STREAM_WRITE, "wait-stream", "TCP stream wait did not complete");
        close(peer);
        finish(s, rec);
    }
    {
        // An abort cancels what waits for the close.
        Recorder rec;
        xnetstream *s = open(l, rec, &peer);
        xfuture *closeWait = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_CLOSE);
        xfuture *read = tuzNetStreamRecvAsync(s, 0);
        tuzNetStreamAbort(s);
        EXPECT_EQ(settled(closeWait), XFUTURE_CANCELLED);
        EXPECT_EQ(settled(read), XFUTURE_CANCELLED);
        tuzFutureRelease(closeWait);
        tuzFutureRelease(read);
        EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_CLOSE, 10000, nullptr));
        expectNet(XERR_CANCELLED, XNET_ERROR_STREAM_CLOSE, "wait-stream", "TCP stream wait did not complete");
        close(peer);
        finish(s, rec, true);
    }
    {
        // A connect time-out fails OPEN and CLOSE waits with its error.
        Listener full(0);
        std::vector<int> held = fillAcceptQueue(full);
        xnetstreamconfig c = streamDefaults();
        c.ConnectTimeout = 300;
        Recorder rec;
        xnetstreamevents ev = Recorder::events();
        ev.Read = nullptr;
        xnetaddr to = full.address();
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, &c, &ev, &rec);
        ASSERT_NE(s, nullptr);
        xfuture *closeWait = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_CLOSE);
        EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_OPEN, 10000, nullptr));
        expectNet(XERR_TIMEOUT, XNET_ERROR_STREAM_CONNECT, "connect-stream", "TCP connect timed out");
        EXPECT_EQ(settled(closeWait), XFUTURE_FAILED);
        EXPECT_EQ(tuzErrorKind(tuzFutureError(closeWait)), XERR_TIMEOUT);
        tuzFutureRelease(closeWait);
        rec.waitClosed();
        EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
        tuzNetStreamDestroy(s);
        for (int fd : held)
            close(fd);
    }
}

TEST_P(NetStreamWait, WriteWaitResolvesOnlyAtTheLowWaterMark)
{
    Listener l(8, 4096);
    Recorder rec;
    int peer;
    xnetstreamconfig c = streamDefaults();
    c.WriteHighWater = 64 * 1024;
    c.WriteLowWater = 16 * 1024;
    c.WriteLimit = 128 * 1024;
    xnetstream *s = open(l, rec, &peer, &c);
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_TRUE(tuzNetSocketSet(tuzNetStreamSocket(s), XNET_OPTION_SEND_BUFFER, 4096));
    });
    std::vector<uint8_t> chunk = pattern(8 * 1024);
    // Fill the budget: the peer reads nothing yet, so once the kernel's
    // buffers are full the queue stays above the high mark.
    for (;;) {
        xnetresult r = tuzNetStreamSend(s, chunk.data(), chunk.size());
        ASSERT_TRUE(r == XNET_RESULT_OK || r == XNET_RESULT_AGAIN);
        if (r == XNET_RESULT_AGAIN)
            break;
    }
    rec.waitEvent("high");
    xfuture *w = tuzNetStreamWaitAsync(s, XNET_STREAM_WAIT_WRITE);
    EXPECT_EQ(tuzFutureWaitFor(w, 100), XWAIT_TIMEOUT);
    std::thread reader([&] { readAll(peer); });
    EXPECT_EQ(settled(w), XFUTURE_RESOLVED);
    EXPECT_LE(tuzNetStreamPending(s), c.WriteLowWater);
    tuzFutureRelease(w);
    // The reader drains to the end: the close sends what is left, then FIN.
    finish(s, rec);
    reader.join();
    close(peer);
}

TEST_P(NetStreamWait, CancelTimeOutAndTheOwnWorker)
{
    Listener l;
    Recorder rec;
    int peer;
    xnetstream *s = open(l, rec, &peer);
    // A cancelled receive takes nothing: the bytes stay for the next one.
    xfuture *f = tuzNetStreamRecvAsync(s, 0);
    ASSERT_TRUE(tuzFutureCancel(f));
    EXPECT_EQ(settled(f), XFUTURE_CANCELLED);
    tuzFutureRelease(f);
    EXPECT_EQ(tuzNetStreamRecv(s, 0, 30, nullptr), nullptr);
    expectNet(XERR_TIMEOUT, XNET_ERROR_STREAM_READ, "receive-stream", "TCP stream receive did not complete");
    xcancel *token = tuzCancelCreate();
    tuzCancelRequest(token);
    EXPECT_FALSE(tuzNetStreamWaitAvailable(s, 1, -1, token));
    expectNet(XERR_CANCELLED, XNET_ERROR_STREAM_READ, "wait-stream-available",
              "TCP stream readable byte wait did not complete");
    tuzCancelDestroy(token);
    PeerWrite{peer}(pattern(64));
    ASSERT_TRUE(tuzNetStreamWaitAvailable(s, 64, 10000, nullptr));
    xnetbytes *b = tuzNetStreamRecv(s, 0, 10000, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bytesOf(b), pattern(64));
    tuzNetBytesDestroy(b);

    // The stream's worker refuses to block and cancels the future it made;
    // another worker may block.
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_READ, -1, nullptr));
        expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, "wait-stream", "a network worker cannot block on its own operation");
        EXPECT_EQ(tuzNetStreamRecv(s, 0, -1, nullptr), nullptr);
        expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, "receive-stream",
                  "a network worker cannot block on its own operation");
    });
    EXPECT_TRUE(eventually([&] {
        TuzPlatformLockGuard guard(&s->WaitLock);
        return s->Waits == nullptr && s->ReadWaits == 0;
    }));
    runOn(engine, 1, [&](xnetworker *) { EXPECT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_WRITE, 10000, nullptr)); });
    close(peer);
    finish(s, rec);
}

// Receives from four threads and a canceller: every byte comes out exactly
// once, in order within each block, and nothing is left queued.
TEST_P(NetStreamWait, ConcurrentReceivesAndCancellations)
{
    Listener l;
    Recorder rec;
    int peer;
    xnetstream *s = open(l, rec, &peer);
    const size_t total = 256 * 1024;
    std::vector<uint8_t> data = pattern(total);
    std::atomic<size_t> received{0};
    std::atomic<uint64_t> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (;;) {
                xfuture *f = tuzNetStreamRecvAsync(s, 997);
                if (!f)
                    return;
                if (tuzFutureWaitFor(f, 10000) != XWAIT_OK) {
                    ADD_FAILURE() << "receive did not settle";
                    tuzFutureCancel(f);
                }
                if (tuzFutureState(f) == XFUTURE_RESOLVED) {
                    xbytesview v = tuzNetBytesView(static_cast<xnetbytes *>(tuzFutureValue(f)));
                    uint64_t local = 0;
                    for (size_t i = 0; i < v.Size; i++)
                        local += v.Data[i];
                    sum += local;
                    received += v.Size;
                }
                xfuturestate st = tuzFutureState(f);
                tuzFutureRelease(f);
                if (st == XFUTURE_CLOSED)
                    return;
            }
        });
    }
    // A cancel is a request: a receive already being settled still brings
    // its byte.
    std::thread noise([&] {
        for (int i = 0; i < 200; i++) {
            xfuture *f = tuzNetStreamRecvAsync(s, 1);
            tuzFutureCancel(f);
            ASSERT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
            if (tuzFutureState(f) == XFUTURE_RESOLVED) {
                xbytesview v = tuzNetBytesView(static_cast<xnetbytes *>(tuzFutureValue(f)));
                sum += v.Data[0];
                received += v.Size;
            }
            tuzFutureRelease(f);
        }
    });
    PeerWrite{peer}(data);
    shutdown(peer, SHUT_WR);
    for (auto &t : threads)
        t.join();
    noise.join();
    uint64_t expect = 0;
    for (uint8_t b : data)
        expect += b;
    EXPECT_EQ(received.load(), total);
    EXPECT_EQ(sum.load(), expect);
    close(peer);
    finish(s, rec);
}

// Pull mode end to end against python3: WRITE waits pace the sender,
// receives take the echo, the peer's end settles the last receive CLOSED.
// 8 MiB by default, NUVO_NET_STREAM_ECHO_MIB for more.
TEST_P(NetStreamWait, PythonEchoInPullModeOnly)
{
    size_t mib = 8;
    if (const char *env = getenv("NUVO_NET_STREAM_ECHO_MIB"))
        mib = (size_t)atoll(env);
    const size_t total = mib << 20;
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "echo"});
    std::string port = peer.lineWith("port");
    ASSERT_FALSE(port.empty());
    xnetaddr to = {};
    tuzNetAddrLoopback(&to, 4, (uint16_t)atoi(port.c_str() + 5));
    Recorder rec;
    xnetstreamevents ev = Recorder::events();
    ev.Read = nullptr;
    xnetstreamconfig c = streamDefaults();
    c.ReadSize = 65536;
    xnetstream *s = tuzNetStreamConnect(engine, &to, 0, &c, &ev, &rec);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_OPEN, 10000, nullptr)) << tuzErrorMessage(tuzGetError());
    std::thread sender([&] {
        for (size_t sent = 0; sent < total;) {
            size_t n = std::min<size_t>(65536, total - sent);
            std::vector<uint8_t> part = pattern(n, sent);
            xnetresult r = tuzNetStreamSend(s, part.data(), n);
            if (r == XNET_RESULT_AGAIN) {
                ASSERT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_WRITE, 10000, nullptr))
                    << tuzErrorMessage(tuzGetError());
                continue;
            }
            ASSERT_EQ(r, XNET_RESULT_OK);
            sent += n;
        }
        EXPECT_TRUE(tuzNetStreamWait(s, XNET_STREAM_WAIT_DRAIN, 10000, nullptr));
        EXPECT_TRUE(tuzNetStreamShutdownWrite(s));
    });
    size_t got = 0;
    bool same = true;
    for (;;) {
        xnetbytes *b = tuzNetStreamRecv(s, 0, 10000, nullptr);
        if (!b)
            break;
        xbytesview v = tuzNetBytesView(b);
        for (size_t i = 0; i < v.Size && same; i++)
            same = v.Data[i] == patternByte(got + i);
        got += v.Size;
        tuzNetBytesDestroy(b);
    }
    expectNet(XERR_CLOSED, XNET_ERROR_STREAM_READ, "receive-stream");
    sender.join();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(same);
    EXPECT_EQ(peer.lineWith("echoed"), "echoed " + std::to_string(total));
    // Writing is over once the write side was shut down.
    EXPECT_FALSE(tuzNetStreamWait(s, XNET_STREAM_WAIT_WRITE, 10000, nullptr));
    expectNet(XERR_CLOSED, XNET_ERROR_STREAM_WRITE, "wait-stream");
    finish(s, rec);
    EXPECT_EQ(rec.result, XNET_RESULT_OK);
}

TEST(NetStreamWaitPolicies, DescriptorsAreCompleteAndTheAdapterKnowsOnlyRecords)
{
    EXPECT_EQ(tuzNetTcpFutureProducerPolicyV1Get()->size, sizeof(xfutureproducerownershipv1));
    EXPECT_NE(tuzNetTcpFutureProducerPolicyV1Get()->Drop, nullptr);
    const xcancelwatchownershipv1 *cancel = tuzNetTcpFutureCancelPolicyV1Get();
    EXPECT_TRUE(cancel->size == sizeof *cancel && cancel->Notify && cancel->Drop && cancel->Ops);
    for (const xfuturepayloadownershipv1 *p :
         {tuzNetTcpFutureBytesPayloadPolicyV1Get(), tuzNetTcpFutureStreamPayloadPolicyV1Get()})
        EXPECT_TRUE(p->size == sizeof *p && p->Drop && p->Trace);
    const tuzownershipquiescencev1 *q = tuzNetTcpFutureOwnershipQuiescenceV1Get();
    EXPECT_EQ(q->Ops, cancel->Ops);
    EXPECT_EQ(tuzNetTcpFutureOwnershipAdapterV1({nullptr, nullptr}), nullptr);
    xnetbytes *b = tuzNetBytesCopy("ab", 2);
    EXPECT_EQ(tuzNetTcpFutureOwnershipAdapterV1(tuzNetBytesOwnership(b)), nullptr);
    // A byte payload traces as exactly its block.
    int edges = 0;
    struct Ctx {
        int *edges;
        const xnetbytes *b;
    } ctx{&edges, b};
    EXPECT_TRUE(tuzNetTcpFutureBytesPayloadPolicyV1Get()->Trace(
        b,
        [](tuzownershipref ref, ptr c) {
            auto *x = static_cast<Ctx *>(c);
            (*x->edges)++;
            return ref.Data == x->b;
        },
        &ctx));
    EXPECT_EQ(edges, 1);
    tuzNetBytesDestroy(b);
}

// The last in-flight use of a record whose other holders let go frees it
// and gives its owner reference back, once.
TEST(NetStreamWaitPolicies, LastInFlightUseFreesTheRecord)
{
    static int ownerReleases;
    static int owner;
    ownerReleases = 0;
    auto *w = static_cast<xnetwaitrecord *>(tuzCalloc(1, sizeof(xnetwaitrecord)));
    ASSERT_NE(w, nullptr);
    w->Refs.store(2);
    w->Uses.store(2);
    w->Owner = &owner;
    w->OwnerRelease = [](void *o) {
        EXPECT_EQ(o, &owner);
        ownerReleases++;
    };
    tuzNetWaitOpRelease(w);
    EXPECT_EQ(ownerReleases, 0);
    tuzNetWaitOpRelease(w); // freed here (ASan sees a leak or a double free otherwise)
    EXPECT_EQ(ownerReleases, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, NetStreamWait, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
