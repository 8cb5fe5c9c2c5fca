// ctest-label: concurrency
// Peer operations on a real pair of endpoints: the owner-side wrappers'
// own checks and life rules, the abort, and the asynchronous adapter from
// other threads (bad submissions, quotas, ordering, cancellation, close,
// and eight threads submitting while data flows).
#include "dasko/endpoint/endpoint_harness.h"

#include <dasko/endpoint_future.h>
#include <tuz/future.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace dasko_endpoint_test;

const daskooperationresult *resultOf(xfuture *f)
{
    if (tuzFutureWaitFor(f, 60000) != XWAIT_OK || tuzFutureState(f) != XFUTURE_RESOLVED)
        return nullptr;
    return static_cast<const daskooperationresult *>(tuzFutureValue(f));
}

daskooperation operation(daskooperationkind kind)
{
    daskooperation o;
    tuzRudpOperationInit(&o);
    o.Kind = kind;
    return o;
}

daskoasyncstate asyncState(daskoendpoint *e)
{
    daskoasyncstate s{};
    EXPECT_EQ(tuzRudpEndpointAsyncState(e, &s), DASKO_OK);
    return s;
}

// The worker drops its promise handle just after settling, so the last
// value reference, and with it the quota, may go a moment after the test's.
template <typename P> daskoasyncstate stateWhen(daskoendpoint *e, P pred)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    daskoasyncstate s = asyncState(e);
    while (!pred(s) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        s = asyncState(e);
    }
    return s;
}

daskoasyncstate releasedState(daskoendpoint *e)
{
    return stateWhen(e, [](const daskoasyncstate &s) { return s.Retained == 0 && s.RetainedBytes == 0; });
}

class EndpointAsync : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.ok()); }
    void TearDown() override
    {
        if (server.Endpoint)
            server.close();
        if (client.Endpoint)
            client.close();
        if (clientPeer)
            tuzRudpPeerDestroy(clientPeer);
    }
    void bind(uint32_t operations = 64, size_t clientBytes = 1u << 20)
    {
        daskoendpointconfig s = server.config(true), c = client.config(false);
        s.AsyncOperations = c.AsyncOperations = operations;
        s.AsyncBytes = operations ? 1u << 20 : 0;
        c.AsyncBytes = operations ? clientBytes : 0;
        ASSERT_EQ(server.bind(s, 4), DASKO_OK);
        ASSERT_EQ(client.bind(c, 4), DASKO_OK);
    }
    void connect()
    {
        ASSERT_EQ(client.connect(server, &clientPeer), DASKO_OK);
        ASSERT_TRUE(client.waitFor([&] { return client.Confirmed.size() == 1; }));
        ASSERT_TRUE(server.waitFor([&] { return server.Confirmed.size() == 1; }));
    }
    daskopeer *serverPeer() { return server.Confirmed[0]; }

    Engine engine{2};
    Side server{engine, 0};
    Side client{engine, 1};
    daskopeer *clientPeer = nullptr;
};

TEST_F(EndpointAsync, PeerOperationsCheckTheirArgumentsAndThePeersLife)
{
    bind(0);
    ASSERT_EQ(client.connect(server, &clientPeer), DASKO_OK);
    uint8_t buf[16] = {};
    size_t n = 7;
    uint64_t seq = 0;
    daskodatagraminfo di;
    // Before confirmation: BACKPRESSURE; with bad arguments: ARGUMENT first.
    client.run([&] {
        ASSERT_EQ(tuzRudpPeerState(clientPeer), DASKO_PEER_NEGOTIATING);
        EXPECT_EQ(tuzRudpPeerWrite(clientPeer, "x", 1, &n), DASKO_BACKPRESSURE);
        EXPECT_EQ(tuzRudpPeerStreamWrite(clientPeer, 1, "x", 1, &n), DASKO_BACKPRESSURE);
        EXPECT_EQ(tuzRudpPeerRead(clientPeer, buf, 0, &n), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerStreamRead(clientPeer, 1, buf, 0, &n), DASKO_ARGUMENT);
        EXPECT_EQ(n, 0u); // zeroed before the checks
        EXPECT_EQ(tuzRudpPeerStreamWrite(clientPeer, 1, nullptr, 3, &n), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerMessageWrite(clientPeer, 1, nullptr, 3), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerMessageRead(clientPeer, 1, nullptr, 3, &n), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerStreamOpen(clientPeer, nullptr, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerStreamState(clientPeer, 1, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerDatagramWrite(clientPeer, 0, "x", 1, 600000001, &seq), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerDatagramWrite(clientPeer, 0, "x", 1, 0, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerDatagramRead(clientPeer, nullptr, 4, &di), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerDatagramConfigure(clientPeer, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpPeerProbePath(clientPeer, nullptr), DASKO_BACKPRESSURE);
        daskosessionstate st;
        EXPECT_EQ(tuzRudpPeerSessionState(clientPeer, &st), DASKO_BACKPRESSURE);
    });
    ASSERT_TRUE(client.waitFor([&] { return client.Confirmed.size() == 1; }));
    // Off the owner a live peer refuses everything.
    EXPECT_EQ(tuzRudpPeerWrite(clientPeer, "x", 1, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPeerShutdown(clientPeer, 1000), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPeerAbort(clientPeer), DASKO_ARGUMENT);
    client.run([&] {
        daskostreamstate ss;
        EXPECT_EQ(tuzRudpPeerStreamState(clientPeer, 1, &ss), DASKO_OK);
        EXPECT_EQ(tuzRudpPeerStreamState(clientPeer, 77, &ss), DASKO_ARGUMENT);
        xnetaddr other = loopbackAddress(6, 9);
        EXPECT_EQ(tuzRudpPeerProbePath(clientPeer, &other), DASKO_ARGUMENT); // another family
        EXPECT_EQ(tuzRudpPeerAbort(clientPeer), DASKO_OK);
        EXPECT_EQ(tuzRudpPeerAbort(clientPeer), DASKO_DONE);
        EXPECT_EQ(tuzRudpPeerWrite(clientPeer, "x", 1, &n), DASKO_CLOSED);
    });
    // The CLOSE reaches the other side, which closes its peer.
    ASSERT_TRUE(server.waitFor([&] { return server.PeerCloses.size() == 1; }));
    EXPECT_EQ(client.PeerCloses, std::vector<daskoresult>{DASKO_CANCELLED});
    // After close, from any thread: info and the final snapshot.
    daskohandshakeinfo hi;
    xnetaddr at;
    EXPECT_EQ(tuzRudpPeerInfo(clientPeer, &hi, &at), DASKO_OK);
    daskosessionstate st;
    EXPECT_EQ(tuzRudpPeerSessionState(clientPeer, &st), DASKO_OK);
    EXPECT_EQ(st.Reason, DASKO_CANCELLED);
    EXPECT_EQ(tuzRudpPeerStreamFinish(clientPeer, 1), DASKO_CLOSED);
}

TEST_F(EndpointAsync, SubmissionsAreRefusedWithTheirErrors)
{
    bind(4, 1000);
    connect();
    struct Case {
        const char *Name;
        daskooperation Op;
        xerrkind Kind;
    };
    static const uint8_t bytes[800] = {};
    std::vector<Case> cases;
    auto add = [&](const char *name, daskooperationkind k, xerrkind kind, auto edit) {
        Case c{name, operation(k), kind};
        edit(c.Op);
        cases.push_back(c);
    };
    // As a C caller would store them.
    add("kind 0", DASKO_OPERATION_READ, XERR_ARGUMENT, [](daskooperation &o) { memset(&o.Kind, 0, sizeof o.Kind); });
    add("kind 16", DASKO_OPERATION_READ, XERR_ARGUMENT, [](daskooperation &o) {
        uint32_t k = 16;
        memcpy(&o.Kind, &k, sizeof k);
    });
    add("time-out", DASKO_OPERATION_READ, XERR_ARGUMENT, [](daskooperation &o) { o.TimeoutMs = 600001; });
    add("read of 0", DASKO_OPERATION_READ, XERR_ARGUMENT, [](daskooperation &o) { o.Capacity = 0; });
    add("lifetime", DASKO_OPERATION_DATAGRAM_WRITE, XERR_ARGUMENT,
        [](daskooperation &o) { o.DatagramLifetimeUs = 600000001; });
    add("null data", DASKO_OPERATION_WRITE, XERR_ARGUMENT, [](daskooperation &o) { o.Size = 4; });
    add("17 MiB", DASKO_OPERATION_READ, XERR_RANGE, [](daskooperation &o) { o.Capacity = 17u << 20; });
    add("above the byte limit", DASKO_OPERATION_WRITE, XERR_RANGE, [](daskooperation &o) {
        o.Data = bytes;
        o.Size = sizeof bytes;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        tuzClearError();
        EXPECT_EQ(tuzRudpPeerSubmitAsync(clientPeer, &c.Op), nullptr);
        ASSERT_NE(tuzGetError(), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), c.Kind);
    }
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "dasko-async");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 6);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "operation exceeds the endpoint byte limit even when empty");

    // Four retained operations, pending or settled and unreleased, fill the quota.
    std::vector<xfuture *> held;
    daskooperation read = operation(DASKO_OPERATION_READ);
    read.Capacity = 16;
    for (int i = 0; i < 4; i++) {
        xfuture *f = tuzRudpPeerSubmitAsync(serverPeer(), &read);
        ASSERT_NE(f, nullptr);
        held.push_back(f);
    }
    EXPECT_EQ(tuzRudpPeerSubmitAsync(serverPeer(), &read), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_AGAIN);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 10);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "retained operation/result quota exhausted");
    daskoasyncstate s = asyncState(server.Endpoint);
    EXPECT_EQ(s.Retained, 4u);
    EXPECT_EQ(s.Pending, 4u);
    EXPECT_EQ(s.Rejected, 1u);
    EXPECT_EQ(asyncState(client.Endpoint).Rejected, 1u);
    // Destroying a future does not cancel its operation: the READ still takes the data.
    tuzFutureDestroy(held[0]);
    client.run([&] {
        size_t w = 0;
        EXPECT_EQ(tuzRudpPeerWrite(clientPeer, "abc", 3, &w), DASKO_OK);
    });
    s = stateWhen(server.Endpoint, [](const daskoasyncstate &x) { return x.Completed == 1 && x.Retained == 3; });
    EXPECT_EQ(s.Completed, 1u);
    EXPECT_EQ(s.Retained, 3u);
    for (size_t i = 1; i < held.size(); i++)
        tuzFutureCancel(held[i]);
    for (size_t i = 1; i < held.size(); i++) {
        EXPECT_EQ(tuzFutureWaitFor(held[i], 60000), XWAIT_OK);
        EXPECT_EQ(tuzFutureState(held[i]), XFUTURE_CANCELLED);
        tuzFutureDestroy(held[i]);
    }
    s = releasedState(server.Endpoint);
    EXPECT_EQ(s.Cancelled, 3u);
    EXPECT_EQ(s.Retained, 0u);
    EXPECT_EQ(s.RetainedBytes, 0u);
    EXPECT_EQ(s.Pending, 0u);
}

TEST_F(EndpointAsync, WithoutTheAdapterSubmissionIsUnsupported)
{
    bind(0);
    connect();
    daskooperation o = operation(DASKO_OPERATION_READ);
    EXPECT_EQ(tuzRudpPeerSubmitAsync(clientPeer, &o), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_UNSUPPORTED);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "dasko-async");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 6);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "endpoint Future adapter is disabled");
    daskoasyncstate s = asyncState(client.Endpoint);
    EXPECT_EQ(s.Limit, 0u);
}

TEST_F(EndpointAsync, ReadsWaitForConfirmationAndDataInOrder)
{
    bind();
    ASSERT_EQ(client.connect(server, &clientPeer), DASKO_OK);
    // Submitted while NEGOTIATING: the WRITE runs once confirmed.
    daskooperation w = operation(DASKO_OPERATION_WRITE);
    w.Data = "hello";
    w.Size = 5;
    xfuture *wf = tuzRudpPeerSubmitAsync(clientPeer, &w);
    ASSERT_NE(wf, nullptr);
    const daskooperationresult *wr = resultOf(wf);
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(wr->Result, DASKO_OK);
    EXPECT_EQ(wr->Size, 5u);
    EXPECT_EQ(tuzRudpPeerState(clientPeer), DASKO_PEER_CONFIRMED);
    ASSERT_TRUE(server.waitFor([&] { return server.Confirmed.size() == 1; }));
    // Two READs of 3 bytes on the server: queued in order, the first gets the first bytes.
    daskooperation r = operation(DASKO_OPERATION_READ);
    r.Capacity = 3;
    xfuture *first = tuzRudpPeerSubmitAsync(serverPeer(), &r);
    xfuture *second = tuzRudpPeerSubmitAsync(serverPeer(), &r);
    ASSERT_TRUE(first && second);
    const daskooperationresult *a = resultOf(first), *b = resultOf(second);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Result, DASKO_OK);
    ASSERT_EQ(b->Result, DASKO_OK);
    EXPECT_EQ(std::string((const char *)a->Data, a->Size), "hel");
    EXPECT_EQ(std::string((const char *)b->Data, b->Size), "lo");
    // A READ with a time-out and no data settles TIMEOUT; the peer stays.
    r.TimeoutMs = 20;
    xfuture *late = tuzRudpPeerSubmitAsync(serverPeer(), &r);
    const daskooperationresult *t = resultOf(late);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Result, DASKO_TIMEOUT);
    EXPECT_EQ(t->Data, nullptr);
    EXPECT_EQ(tuzRudpPeerState(serverPeer()), DASKO_PEER_CONFIRMED);
    for (xfuture *f : {wf, first, second, late})
        tuzFutureDestroy(f);
    EXPECT_EQ(releasedState(server.Endpoint).Retained, 0u);
    EXPECT_EQ(releasedState(client.Endpoint).RetainedBytes, 0u);
}

TEST_F(EndpointAsync, ExpiredDatagramTimesOutAndAbortRunsWhileNegotiating)
{
    bind();
    std::atomic<xfuture *> df{nullptr}, af{nullptr};
    std::atomic<bool> settledFirst{false}, stored{false};
    client.OnPeerClose = [&](daskopeer *, daskoresult) {
        // The abort may close the peer before the submitting thread has
        // stored the future it got back.
        stored.wait(false);
        xfuture *a = af, *d = df;
        settledFirst = a && d && tuzFutureDone(a) && tuzFutureDone(d);
    };
    ASSERT_EQ(client.connect(server, &clientPeer), DASKO_OK);
    daskooperation d = operation(DASKO_OPERATION_DATAGRAM_WRITE);
    d.Data = "dg";
    d.Size = 2;
    d.DatagramLifetimeUs = 1;
    df = tuzRudpPeerSubmitAsync(clientPeer, &d);
    daskooperation a = operation(DASKO_OPERATION_ABORT);
    af = tuzRudpPeerSubmitAsync(clientPeer, &a);
    stored = true;
    stored.notify_all();
    const daskooperationresult *dr = resultOf(df), *ar = resultOf(af);
    ASSERT_TRUE(dr && ar);
    EXPECT_EQ(dr->Result, DASKO_TIMEOUT);
    EXPECT_EQ(dr->Size, 0u);
    EXPECT_EQ(ar->Result, DASKO_OK);
    ASSERT_TRUE(client.waitFor([&] { return client.PeerCloses.size() == 1; }));
    EXPECT_EQ(client.PeerCloses[0], DASKO_CANCELLED);
    EXPECT_TRUE(settledFirst);
    tuzFutureDestroy(df);
    tuzFutureDestroy(af);
    client.close(); // the hook uses this frame
}

TEST_F(EndpointAsync, WriteShutdownWriteRunInOrder)
{
    bind();
    connect();
    daskooperation w = operation(DASKO_OPERATION_WRITE);
    w.Data = "ab";
    w.Size = 2;
    daskooperation sd = operation(DASKO_OPERATION_SHUTDOWN);
    sd.DrainTimeoutMs = 5000;
    xfuture *f1 = tuzRudpPeerSubmitAsync(clientPeer, &w);
    xfuture *f2 = tuzRudpPeerSubmitAsync(clientPeer, &sd);
    xfuture *f3 = tuzRudpPeerSubmitAsync(clientPeer, &w);
    const daskooperationresult *r1 = resultOf(f1), *r2 = resultOf(f2), *r3 = resultOf(f3);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r1->Result, DASKO_OK);
    EXPECT_EQ(r2->Result, DASKO_OK);
    EXPECT_NE(r3->Result, DASKO_OK); // after the shutdown no write is taken
    for (xfuture *f : {f1, f2, f3})
        tuzFutureDestroy(f);
}

TEST_F(EndpointAsync, CloseSettlesQueuedOperationsBeforePeerClose)
{
    bind();
    connect();
    daskooperation r = operation(DASKO_OPERATION_READ);
    std::vector<xfuture *> reads;
    for (int i = 0; i < 5; i++)
        reads.push_back(tuzRudpPeerSubmitAsync(clientPeer, &r));
    std::atomic<bool> allSettledAtPeerClose{false};
    // Set before any close can happen; the reads are in place already.
    client.run([&] {
        client.OnPeerClose = [&](daskopeer *, daskoresult) {
            bool all = true;
            for (xfuture *f : reads)
                all = all && tuzFutureDone(f);
            allSettledAtPeerClose = all;
        };
    });
    client.close();
    EXPECT_TRUE(allSettledAtPeerClose);
    for (xfuture *f : reads) {
        const daskooperationresult *res = resultOf(f);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->Result, DASKO_CANCELLED);
    }
    daskooperation again = operation(DASKO_OPERATION_READ);
    EXPECT_EQ(tuzRudpPeerSubmitAsync(clientPeer, &again), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_CLOSED);
    // Settled results keep their quota until released, also after close.
    EXPECT_EQ(asyncState(client.Endpoint).Retained, 5u);
    EXPECT_TRUE(asyncState(client.Endpoint).Stopping);
    for (xfuture *f : reads)
        tuzFutureDestroy(f);
    daskoasyncstate s = releasedState(client.Endpoint);
    EXPECT_EQ(s.Retained, 0u);
    EXPECT_EQ(s.Completed, 5u);
}

// Eight threads write one byte at a time (thread in the high bits, a
// counter in the low ones) with reads, datagrams and time-outs mixed in;
// the receiver sees every thread's bytes in submission order.
TEST_F(EndpointAsync, EightThreadsSubmitWhileDataFlows)
{
    constexpr int kThreads = 8, kEach = 1000;
    bind();
    std::vector<int> next(kThreads, 0);
    std::atomic<int> received{0}, misordered{0};
    server.OnChanged = [&](daskopeer *p, uint32_t) {
        uint8_t buf[4096];
        size_t n = 0;
        while (tuzRudpPeerRead(p, buf, sizeof buf, &n) == DASKO_OK && n) {
            for (size_t i = 0; i < n; i++) {
                int t = buf[i] >> 5;
                if ((buf[i] & 31) != (next[t] & 31))
                    misordered++;
                next[t]++;
            }
            received += (int)n;
            std::lock_guard<std::mutex> lock(server.M);
            server.Cv.notify_all();
        }
    };
    connect();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                uint8_t byte = (uint8_t)(t << 5 | (i & 31));
                daskooperation w = operation(DASKO_OPERATION_WRITE);
                w.Data = &byte;
                w.Size = 1;
                // Other kinds beside the writes; none of them touches stream 1's sending half.
                xfuture *side = nullptr;
                static const daskooperationkind kSide[] = {DASKO_OPERATION_READ, DASKO_OPERATION_DATAGRAM_READ,
                                                           DASKO_OPERATION_DATAGRAM_WRITE,
                                                           DASKO_OPERATION_MESSAGE_READ};
                if (i % 3 == 0) {
                    daskooperation r = operation(kSide[(i / 3) % 4]);
                    r.TimeoutMs = 5;
                    r.Data = "dg";
                    r.Size = r.Kind == DASKO_OPERATION_DATAGRAM_WRITE ? 2 : 0;
                    r.DatagramLifetimeUs = 1000000;
                    side = tuzRudpPeerSubmitAsync(clientPeer, &r);
                    if (!side)
                        failures++;
                }
                for (;;) {
                    xfuture *f = tuzRudpPeerSubmitAsync(clientPeer, &w);
                    if (!f) {
                        failures++;
                        break;
                    }
                    const daskooperationresult *res = resultOf(f);
                    bool ok = res && res->Result == DASKO_OK && res->Size == 1;
                    tuzFutureDestroy(f);
                    if (ok)
                        break;
                }
                if (side) {
                    if (!resultOf(side))
                        failures++;
                    tuzFutureDestroy(side);
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(server.waitFor([&] { return received == kThreads * kEach; }));
    EXPECT_EQ(misordered, 0);
    // A SHUTDOWN after the writes drains them.
    daskooperation sd = operation(DASKO_OPERATION_SHUTDOWN);
    sd.DrainTimeoutMs = 5000;
    xfuture *sf = tuzRudpPeerSubmitAsync(clientPeer, &sd);
    const daskooperationresult *sr = resultOf(sf);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->Result, DASKO_OK);
    tuzFutureDestroy(sf);
    daskoasyncstate s = releasedState(client.Endpoint);
    EXPECT_EQ(s.Retained, 0u);
    EXPECT_EQ(s.RetainedBytes, 0u);
    EXPECT_EQ(s.Pending, 0u);
    EXPECT_EQ(s.Submitted, s.Completed + s.Cancelled);
    server.close(); // the hook uses this frame
}

} // namespace
