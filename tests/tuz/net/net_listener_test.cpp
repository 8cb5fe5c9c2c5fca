// TCP listener on both port backends against the tests' own loopback
// clients: configuration checks, creation refusals, push-mode echo and the
// round-robin spread, the bounded pull queue, accept futures and blocking
// accepts, closing with queued streams and waiters, the owned form's drop,
// address reuse, the back-off after descriptor exhaustion, and real peers:
// 1000 python3 asyncio clients (listener_peers.py), curl, ss.
// ctest-label: concurrency
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/listener_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

uint16_t portOf(xnetlistener *l)
{
    xnetaddr a;
    EXPECT_TRUE(tuzNetListenerLocal(l, &a));
    return a.Port;
}

// Listener events: accepted streams (kept or refused), errors and Close.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<xnetstream *> streams;
    std::vector<uint32_t> workers;
    std::vector<std::pair<int32_t, double>> errors; // system code, seconds
    std::vector<std::string> order;
    bool accept = true;
    bool closed = false;

    static xnetlistenerevents events(bool push = true)
    {
        xnetlistenerevents e = {};
        if (push)
            e.Accept = [](xnetlistener *, xnetstream *s, ptr d) {
                auto *g = static_cast<Log *>(d);
                std::lock_guard<std::mutex> lock(g->m);
                g->workers.push_back(tuzNetWorkerIndex(tuzNetStreamWorker(s)));
                g->order.push_back("accept");
                g->cv.notify_all();
                if (!g->accept)
                    return false;
                g->streams.push_back(s);
                return true;
            };
        e.Error = [](xnetlistener *, const xerror *err, ptr d) {
            auto *g = static_cast<Log *>(d);
            std::lock_guard<std::mutex> lock(g->m);
            double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            g->errors.push_back({err ? tuzErrorSystemCode(err) : -1, now});
            g->order.push_back("error");
            g->cv.notify_all();
        };
        e.Close = [](xnetlistener *, ptr d) {
            auto *g = static_cast<Log *>(d);
            std::lock_guard<std::mutex> lock(g->m);
            g->order.push_back("close");
            g->closed = true;
            g->cv.notify_all();
        };
        return e;
    }
    template <class Pred>
    void waitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return pred(); });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        for (xnetstream *s : streams) {
            tuzNetStreamClose(s);
            EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
            tuzNetStreamDestroy(s);
        }
        streams.clear();
    }
};

// A loopback listener with the log's events, push or pull.
xnetlistener *listenOn(xnetengine *e, Log &log, bool push, const xnetstreamevents *streamEvents = nullptr,
                       const std::function<void(xnetlistenconfig &)> &tweak = {})
{
    xnetlistenerevents ev = Log::events(push);
    xnetlistenconfig c = loopbackListenConfig();
    if (tweak)
        tweak(c);
    xnetlistener *l = tuzNetListen(e, &c, &ev, streamEvents, &log);
    EXPECT_NE(l, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return l;
}

void closeAndWait(xnetlistener *l, Log &log)
{
    ASSERT_TRUE(tuzNetListenerClose(l));
    log.waitUntil([&] { return log.closed; });
    EXPECT_EQ(tuzNetListenerState(l), XNET_LISTENER_CLOSED);
    tuzNetListenerDestroy(l);
}

// Streams the listener aborted retire on their workers a moment later.
bool destroyEngine(xnetengine *e)
{
    return eventually([&] {
        if (tuzNetEngineDestroy(e))
            return true;
        tuzClearError();
        return false;
    });
}

xnetlistenerstats statsOf(xnetlistener *l)
{
    xnetlistenerstats st = {};
    EXPECT_TRUE(tuzNetListenerStats(l, &st));
    return st;
}

class NetListener : public NetTest, public ::testing::WithParamInterface<xnetportbackend> {};

TEST(NetListenConfig, DefaultsAndValidation)
{
    xnetlistenconfig c;
    tuzNetListenConfigInit(&c);
    EXPECT_EQ(c.Address.Family, XNET_FAMILY_IPV4);
    EXPECT_EQ(textOf(c.Address, true), "0.0.0.0:0");
    EXPECT_EQ(c.AcceptConcurrency, 16u);
    EXPECT_EQ(c.AcceptQueueLimit, 256u);
    EXPECT_EQ(c.Backlog, 256);
    EXPECT_EQ(c.Distribution, XNET_ACCEPT_ROUND_ROBIN);
    EXPECT_FALSE(c.ReuseAddress);
    EXPECT_FALSE(c.ReusePort);
    EXPECT_TRUE(c.ExclusiveAddress);
    EXPECT_FALSE(c.IPv6Only);
    EXPECT_EQ(c.Stream.ReadSize, 2048u);
    EXPECT_TRUE(tuzNetListenConfigValid(&c));

    struct Case {
        const char *name;
        void (*edit)(xnetlistenconfig &);
        bool valid;
    } cases[] = {
        {"concurrency 1024", [](xnetlistenconfig &x) { x.AcceptConcurrency = 1024; }, true},
        {"reuse without exclusive", [](xnetlistenconfig &x) { x.ExclusiveAddress = false; x.ReuseAddress = x.ReusePort = true; }, true},
        {"concurrency 0", [](xnetlistenconfig &x) { x.AcceptConcurrency = 0; }, false},
        {"concurrency 1025", [](xnetlistenconfig &x) { x.AcceptConcurrency = 1025; }, false},
        {"queue limit 0", [](xnetlistenconfig &x) { x.AcceptQueueLimit = 0; }, false},
        {"backlog 0", [](xnetlistenconfig &x) { x.Backlog = 0; }, false},
        {"distribution 2", [](xnetlistenconfig &x) { x.Distribution = (xnetacceptdistribution)2; }, false},
        {"exclusive with reuse address", [](xnetlistenconfig &x) { x.ReuseAddress = true; }, false},
        {"exclusive with reuse port", [](xnetlistenconfig &x) { x.ReusePort = true; }, false},
        {"family 0", [](xnetlistenconfig &x) { x.Address.Family = 0; }, false},
    };
    for (const Case &k : cases) {
        xnetlistenconfig x = c;
        k.edit(x);
        EXPECT_EQ(tuzNetListenConfigValid(&x), k.valid) << k.name;
        if (!k.valid)
            expectNet(XERR_ARGUMENT, XNET_ERROR_LISTENER_CREATE, "create-listener", "invalid TCP listener configuration");
        tuzClearError();
    }
    // The nested stream check keeps its own, more precise error.
    xnetlistenconfig x = c;
    x.Stream.ReadSize = 0;
    EXPECT_FALSE(tuzNetListenConfigValid(&x));
    expectNet(XERR_ARGUMENT, XNET_ERROR_STREAM_CONFIG, "configure-stream", "invalid TCP stream limits");
    EXPECT_FALSE(tuzNetListenConfigValid(nullptr));
    expectError({XERR_ARGUMENT});
    tuzClearError();
}

TEST_F(NetTest, ListenRefusals)
{
    EXPECT_EQ(tuzNetListen(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_LISTENER_CREATE, "create-listener", "TCP listener requires a running engine");
    xnetengine *stopped = makeEngine(1);
    EXPECT_EQ(tuzNetListen(stopped, nullptr, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_LISTENER_CREATE, "create-listener", "TCP listener requires a running engine");
    EXPECT_TRUE(tuzNetEngineDestroy(stopped));

    xnetengine *e = startEngine(1);
    xnetlistenconfig c = loopbackListenConfig();
    c.Backlog = 0;
    EXPECT_EQ(tuzNetListen(e, &c, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_LISTENER_CREATE, "create-listener", "invalid TCP listener configuration");

    int token = 0;
    xnetlistenereventsownershipv1 bad = {};
    bad.size = sizeof bad;
    EXPECT_EQ(tuzNetListenOwnedV1(e, nullptr, &token, &bad), nullptr);
    expectError({XERR_ARGUMENT});
    tuzClearError();

    EXPECT_EQ(tuzNetListenerAccept(nullptr), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzNetListenerState(nullptr), XNET_LISTENER_CLOSED);
    tuzClearError();

    // Two live listeners on one port conflict; with ReusePort they share it.
    Log log;
    xnetlistenerevents ev = Log::events();
    xnetlistenconfig any = loopbackListenConfig();
    xnetlistener *first = tuzNetListen(e, &any, &ev, nullptr, &log);
    ASSERT_NE(first, nullptr);
    xnetlistenconfig same = loopbackListenConfig(portOf(first));
    EXPECT_EQ(tuzNetListen(e, &same, &ev, nullptr, &log), nullptr);
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 10048);
    tuzClearError();
    closeAndWait(first, log);
    EXPECT_TRUE(destroyEngine(e));
}

TEST_P(NetListener, PushEchoAndRoundRobin)
{
    xnetengine *e = startEngine(4, GetParam());
    Log log;
    xnetlistenerevents ev = Log::events();
    xnetstreamevents echo = {};
    echo.Read = [](xnetstream *s, const xnetbuf *b, ptr) {
        std::vector<uint8_t> chunk(b->Size);
        tuzNetStreamRead(s, chunk.data(), chunk.size());
        EXPECT_EQ(tuzNetStreamSend(s, chunk.data(), chunk.size()), XNET_RESULT_OK);
    };
    xnetlistenconfig c = loopbackListenConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, &echo, &log);
    ASSERT_NE(l, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_NE(portOf(l), 0);
    EXPECT_EQ(tuzNetWorkerIndex(tuzNetListenerWorker(l)), 0u);
    EXPECT_EQ(tuzNetListenerData(l), &log);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, "accept-listener",
              "TCP listener is configured for push accept callbacks");
    EXPECT_EQ(tuzNetListenerAcceptAsync(l), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, "accept-listener",
              "TCP accept Future requires a listener without an Accept callback");
    tuzClearError();

    std::vector<int> clients;
    for (size_t i = 0; i < 5; i++) {
        clients.push_back(dialLoopback(portOf(l)));
        log.waitUntil([&] { return log.streams.size() == i + 1; });
    }
    EXPECT_EQ(log.workers, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
    for (int fd : clients) {
        std::string msg = "ping " + std::to_string(fd);
        ASSERT_EQ(write(fd, msg.data(), msg.size()), (ssize_t)msg.size());
        std::string got(msg.size(), '\0');
        ASSERT_EQ(recv(fd, got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
        EXPECT_EQ(got, msg);
    }
    {
        std::lock_guard<std::mutex> lock(log.m);
        xnetaddr remote, local;
        ASSERT_TRUE(tuzNetStreamRemote(log.streams[0], &remote));
        ASSERT_TRUE(tuzNetStreamLocal(log.streams[0], &local));
        EXPECT_EQ(local.Port, portOf(l));
        EXPECT_EQ(tuzNetStreamState(log.streams[0]), XNET_STREAM_OPEN);
    }
    // A refused connection is closed at once.
    log.accept = false;
    int refused = dialLoopback(portOf(l));
    EXPECT_TRUE(peerEnded(refused));
    close(refused);
    ASSERT_TRUE(eventually([&] { return statsOf(l).Rejected == 1; }));
    xnetlistenerstats st = statsOf(l);
    EXPECT_EQ(st.Accepted, 5u);
    EXPECT_EQ(st.Rejected, 1u);
    EXPECT_EQ(st.State, XNET_LISTENER_OPEN);

    // Closing the listener leaves accepted streams alone.
    closeAndWait(l, log);
    {
        std::lock_guard<std::mutex> lock(log.m);
        EXPECT_EQ(log.order.back(), "close");
        EXPECT_EQ(tuzNetStreamState(log.streams[1]), XNET_STREAM_OPEN);
    }
    ASSERT_EQ(write(clients[1], "x", 1), 1);
    char x;
    EXPECT_EQ(read(clients[1], &x, 1), 1);
    log.release();
    for (int fd : clients)
        close(fd);
    EXPECT_TRUE(destroyEngine(e));
}

// An accepted connection's local address and TCP options, whether the
// listener is bound to one address (the address is known without asking) or
// to the wildcard (the kernel names the address the client reached), and
// whether the stream options were set once on the listener or not at all.
TEST_P(NetListener, AcceptedStreamsCarryTheirAddressAndOptions)
{
    struct Case {
        const char *Bind;
        bool NoDelay, KeepAlive;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"127.0.0.1", false, true},
        {"0.0.0.0", true, true},
        {"0.0.0.0", false, false},
    };
    xnetengine *e = startEngine(2, GetParam());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Bind) + " nodelay " + std::to_string(c.NoDelay) + " keepalive " +
                     std::to_string(c.KeepAlive));
        Log log;
        // The socket is the worker's alone: its options are read in Open.
        static std::atomic<int> noDelay, keepAlive;
        noDelay = keepAlive = -1;
        xnetstreamevents look = {};
        look.Open = [](xnetstream *s, ptr) {
            int fd = (int)tuzNetSocketNative(tuzNetStreamSocket(s));
            int value = -1;
            socklen_t size = sizeof value;
            noDelay = getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 ? value != 0 : -2;
            keepAlive = getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size) == 0 ? value != 0 : -2;
        };
        xnetlistener *l = listenOn(e, log, true, &look, [&](xnetlistenconfig &lc) {
            ASSERT_TRUE(tuzNetAddrParse(&lc.Address, c.Bind, 0));
            lc.Stream.NoDelay = c.NoDelay;
            lc.Stream.KeepAlive = c.KeepAlive;
        });
        ASSERT_NE(l, nullptr);
        int client = dialLoopback(portOf(l));
        log.waitUntil([&] { return log.streams.size() == 1; });
        {
            std::lock_guard<std::mutex> lock(log.m);
            xnetaddr local;
            ASSERT_TRUE(tuzNetStreamLocal(log.streams[0], &local));
            char text[64];
            ASSERT_NE(tuzNetAddrEndpointText(&local, text, sizeof text), TUZ_NPOS);
            EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(portOf(l)));
        }
        // Open follows the Accept callback on the worker.
        ASSERT_TRUE(eventually([&] { return keepAlive.load() != -1; }));
        EXPECT_EQ(noDelay.load(), int(c.NoDelay));
        EXPECT_EQ(keepAlive.load(), int(c.KeepAlive));
        close(client);
        log.release();
        closeAndWait(l, log);
    }
    EXPECT_TRUE(destroyEngine(e));
}

// What a Read event sends in pieces leaves in one write when the event
// returns, in order, and a close requested in the same event still lets
// every byte out before the end.
TEST_P(NetListener, SendsOfOneReadEventLeaveTogether)
{
    xnetengine *e = startEngine(2, GetParam());
    for (bool closeAfter : {false, true}) {
        SCOPED_TRACE(closeAfter ? "close after the sends" : "kept open");
        Log log;
        xnetstreamevents answer = {};
        answer.Read = [](xnetstream *s, const xnetbuf *b, ptr) {
            std::string got(b->Size, '\0');
            tuzNetStreamRead(s, got.data(), got.size());
            for (const char *piece : {"head:", "body:", "tail"})
                EXPECT_EQ(tuzNetStreamSend(s, piece, strlen(piece)), XNET_RESULT_OK);
            if (got == "bye") {
                EXPECT_TRUE(tuzNetStreamClose(s));
            }
        };
        xnetlistener *l = listenOn(e, log, true, &answer);
        ASSERT_NE(l, nullptr);
        int client = dialLoopback(portOf(l));
        log.waitUntil([&] { return log.streams.size() == 1; });
        const char *ask = closeAfter ? "bye" : "hi";
        ASSERT_EQ(write(client, ask, strlen(ask)), (ssize_t)strlen(ask));
        std::string want = "head:body:tail";
        std::string got(want.size(), '\0');
        ASSERT_EQ(recv(client, got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
        EXPECT_EQ(got, want);
        if (closeAfter) {
            EXPECT_TRUE(peerEnded(client));
        }
        xnetstreamstats st = {};
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(log.m);
            return tuzNetStreamStats(log.streams[0], &st) && st.SentBytes == want.size();
        }));
        EXPECT_EQ(st.WriteEvents, 1u);
        close(client);
        log.release();
        closeAndWait(l, log);
    }
    EXPECT_TRUE(destroyEngine(e));
}

TEST_P(NetListener, PullQueueLimitAndAccept)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistenerevents ev = Log::events(false);
    xnetlistenconfig c = loopbackListenConfig();
    c.AcceptQueueLimit = 2;
    c.Distribution = XNET_ACCEPT_LOCAL; // one worker delivers, so the queue keeps accept order
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    int a = dialLoopback(portOf(l)), b = dialLoopback(portOf(l));
    ASSERT_TRUE(eventually([&] { return statsOf(l).QueuedAccepts == 2; }));
    int third = dialLoopback(portOf(l));
    EXPECT_TRUE(peerEnded(third));
    xnetlistenerstats st = statsOf(l);
    EXPECT_EQ(st.Rejected, 1u);
    EXPECT_EQ(st.PeakQueuedAccepts, 2u);

    // Streams come out in accept order, OPEN, with the caller's reference.
    xnetstream *s1 = tuzNetListenerAccept(l);
    xnetstream *s2 = tuzNetListenerAccept(l);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzNetStreamState(s1), XNET_STREAM_OPEN);
    ASSERT_EQ(tuzNetStreamSend(s1, "one", 3), XNET_RESULT_OK);
    char buf[3];
    ASSERT_EQ(recv(a, buf, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    ASSERT_EQ(tuzNetStreamSend(s2, "two", 3), XNET_RESULT_OK);
    ASSERT_EQ(recv(b, buf, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(buf, 3), "two");
    tuzNetStreamClose(s1);
    tuzNetStreamClose(s2);
    tuzNetStreamDestroy(s1);
    tuzNetStreamDestroy(s2);
    closeAndWait(l, log);
    close(a);
    close(b);
    close(third);
    EXPECT_TRUE(destroyEngine(e));
}

TEST_P(NetListener, AcceptFuturesAndClose)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistener *l = listenOn(e, log, false);
    ASSERT_NE(l, nullptr);

    // A future made before the connection resolves with it.
    xfuture *f = tuzNetListenerAcceptAsync(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(statsOf(l).AcceptWaiters, 1u);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, "accept-listener",
              "TCP listener already has an asynchronous accept consumer");
    tuzClearError();
    int a = dialLoopback(portOf(l));
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    xfutureresult r;
    ASSERT_TRUE(tuzFutureResult(f, &r));
    ASSERT_EQ(r.State, XFUTURE_RESOLVED);
    auto *s = static_cast<xnetstream *>(r.Value);
    EXPECT_EQ(tuzNetStreamState(s), XNET_STREAM_OPEN);
    ASSERT_EQ(tuzNetStreamSend(s, "hi", 2), XNET_RESULT_OK);
    char buf[2];
    ASSERT_EQ(recv(a, buf, 2, MSG_WAITALL), 2);
    tuzNetStreamClose(s);
    tuzFutureRelease(f);

    // A queued stream is taken at once by a later future.
    int b = dialLoopback(portOf(l));
    ASSERT_TRUE(eventually([&] { return statsOf(l).QueuedAccepts == 1; }));
    f = tuzNetListenerAcceptAsync(l);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    tuzNetStreamClose(static_cast<xnetstream *>(tuzFutureValue(f)));
    tuzFutureRelease(f);

    // Cancelling removes the waiter.
    f = tuzNetListenerAcceptAsync(l);
    EXPECT_TRUE(tuzFutureCancel(f));
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    EXPECT_EQ(statsOf(l).AcceptWaiters, 0u);
    tuzFutureRelease(f);

    // Closing with queued streams: each is aborted, Close comes last.
    int q1 = dialLoopback(portOf(l));
    int q2 = dialLoopback(portOf(l));
    ASSERT_TRUE(eventually([&] { return statsOf(l).QueuedAccepts == 2; }));
    ASSERT_TRUE(tuzNetListenerClose(l));
    EXPECT_TRUE(peerEnded(q1));
    EXPECT_TRUE(peerEnded(q2));
    log.waitUntil([&] { return log.closed; });
    EXPECT_EQ(log.order, (std::vector<std::string>{"close"}));
    EXPECT_EQ(statsOf(l).QueuedAccepts, 0u);
    xfuture *after = tuzNetListenerAcceptAsync(l);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(tuzFutureState(after), XFUTURE_CLOSED);
    tuzFutureRelease(after);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzNetListenerDestroy(l);
    for (int fd : {a, b, q1, q2})
        close(fd);
    EXPECT_TRUE(destroyEngine(e));
}

TEST_P(NetListener, CloseSettlesPendingFutures)
{
    xnetengine *e = startEngine(1, GetParam());
    Log log;
    xnetlistener *l = listenOn(e, log, false);
    ASSERT_NE(l, nullptr);
    xfuture *f1 = tuzNetListenerAcceptAsync(l);
    xfuture *f2 = tuzNetListenerAcceptAsync(l);
    ASSERT_TRUE(f1 && f2);
    ASSERT_TRUE(tuzNetListenerClose(l));
    EXPECT_TRUE(tuzNetListenerClose(l)); // already closing
    ASSERT_EQ(tuzFutureWait(f1), XWAIT_OK);
    ASSERT_EQ(tuzFutureWait(f2), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f1), XFUTURE_CLOSED);
    EXPECT_EQ(tuzFutureState(f2), XFUTURE_CLOSED);
    log.waitUntil([&] { return log.closed; });
    EXPECT_EQ(statsOf(l).AcceptWaiters, 0u);
    tuzFutureRelease(f1);
    tuzFutureRelease(f2);
    tuzNetListenerDestroy(l);
    EXPECT_TRUE(destroyEngine(e));
}

TEST_P(NetListener, BlockingAccept)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistener *l = listenOn(e, log, false);
    ASSERT_NE(l, nullptr);

    EXPECT_EQ(tuzNetListenerAcceptWait(l, 20, nullptr), nullptr);
    expectNet(XERR_TIMEOUT, XNET_ERROR_LISTENER_ACCEPT, "accept-listener", "TCP listener accept did not complete");
    EXPECT_EQ(statsOf(l).AcceptWaiters, 0u);

    xcancel *token = tuzCancelCreate();
    tuzCancelRequest(token);
    EXPECT_EQ(tuzNetListenerAcceptWait(l, -1, token), nullptr);
    expectNet(XERR_CANCELLED, XNET_ERROR_LISTENER_ACCEPT, "accept-listener", "TCP listener accept did not complete");
    tuzCancelDestroy(token);
    EXPECT_EQ(tuzNetListenerAcceptWait(l, -5, nullptr), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();

    // On the listener's own worker the wait fails at once and cancels its future.
    runOn(e, 0, [&](xnetworker *) {
        EXPECT_EQ(tuzNetListenerAcceptWait(l, -1, nullptr), nullptr);
        expectNet(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, "accept-listener",
                  "a network worker cannot block on its own operation");
        tuzClearError();
    });
    EXPECT_EQ(statsOf(l).AcceptWaiters, 0u);

    int fd = -1;
    std::thread client([&] { fd = dialLoopback(portOf(l)); });
    xnetstream *s = tuzNetListenerAcceptWait(l, 10000, nullptr);
    client.join();
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    ASSERT_EQ(tuzNetStreamSend(s, "ok", 2), XNET_RESULT_OK);
    char buf[2];
    ASSERT_EQ(recv(fd, buf, 2, MSG_WAITALL), 2);
    tuzNetStreamClose(s);
    EXPECT_TRUE(peerEnded(fd));
    tuzNetStreamDestroy(s);
    close(fd);
    closeAndWait(l, log);
    EXPECT_TRUE(destroyEngine(e));
}

// Descriptor exhaustion: accepts fail with 10024 and pause 10, 20, 40 ... ms
// instead of spinning; accepting recovers once descriptors return. The
// clients come from a python3 process started before the limit drops.
TEST_P(NetListener, DescriptorExhaustionBacksOff)
{
    xnetengine *e = startEngine(1, GetParam());
    Log log;
    xnetlistenerevents ev = Log::events();
    xnetlistenconfig c = loopbackListenConfig();
    c.AcceptConcurrency = 1;
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);
    std::string cmd = std::string(NUVO_PYTHON) +
                      " -c \"import socket,sys\nsys.stdin.readline()\n"
                      "s=[socket.create_connection(('127.0.0.1'," + std::to_string(portOf(l)) +
                      ")) for _ in range(8)]\nsys.stdin.read()\"";
    FILE *clients = popen(cmd.c_str(), "w");
    ASSERT_NE(clients, nullptr);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    size_t open = 0;
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        open++;
    }
    rlimit low = saved;
    low.rlim_cur = open; // the directory iterator's own descriptor is closed again
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    fputs("go\n", clients);
    fflush(clients);
    log.waitUntil([&] { return log.errors.size() >= 5; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    log.waitUntil([&] { return log.streams.size() == 8; });
    {
        std::lock_guard<std::mutex> lock(log.m);
        for (size_t i = 0; i < 5; i++)
            EXPECT_EQ(log.errors[i].first, 10024) << i;
        // Consecutive failures are at least the doubling delay apart.
        for (size_t i = 1; i < 5; i++) {
            double gap = (log.errors[i].second - log.errors[i - 1].second) * 1000;
            EXPECT_GE(gap, 10.0 * (1u << (i - 1)) * 0.9) << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return statsOf(l).Accepted == 8; })); // counted after Accept returned
    xnetlistenerstats st = statsOf(l);
    EXPECT_GE(st.Errors, 5u);
    EXPECT_EQ(st.State, XNET_LISTENER_OPEN);
    log.release();
    pclose(clients);
    closeAndWait(l, log);
    EXPECT_TRUE(destroyEngine(e));
}

// The owned form: Close, then Drop once from the worker after the callback
// stack returned; the data reads NULL afterwards.
TEST_P(NetListener, OwnedDropRunsOnceAfterClose)
{
    xnetengine *e = startEngine(1, GetParam());
    struct Owned {
        Log log;
        std::atomic<int> drops{0};
        std::atomic<bool> closeSeen{false};
    } owned;
    static const tuzownershipops ops = {[](const void *, size_t *n) { *n = 1; return true; },
                                        [](const void *, tuzownershipvisitor, ptr) { return true; }};
    xnetlistenereventsownershipv1 policy = {};
    policy.size = sizeof policy;
    policy.Events = Log::events(false);
    policy.Events.Close = [](xnetlistener *l, ptr d) {
        auto *o = static_cast<Owned *>(d);
        EXPECT_EQ(o->drops.load(), 0);
        EXPECT_EQ(tuzNetListenerData(l), d);
        o->closeSeen = true;
    };
    policy.Drop = [](ptr d) {
        auto *o = static_cast<Owned *>(d);
        EXPECT_TRUE(o->closeSeen.load());
        std::lock_guard<std::mutex> lock(o->log.m);
        o->drops++;
        o->log.closed = true;
        o->log.cv.notify_all();
    };
    policy.Ops = &ops;
    xnetlistenconfig c = loopbackListenConfig();
    xnetlistener *l = tuzNetListenOwnedV1(e, &c, &owned, &policy);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(tuzNetListenerOwnershipAdapterV1(tuzNetListenerOwnership(l), nullptr), nullptr);
    const xnetlistenereventsownershipv1 *listed[] = {&policy};
    EXPECT_NE(tuzNetListenerOwnershipAdapterV2(tuzNetListenerOwnership(l), listed, 1, nullptr), nullptr);
    int fd = dialLoopback(portOf(l));
    xnetstream *s = tuzNetListenerAcceptWait(l, 10000, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(tuzNetListenerClose(l));
    owned.log.waitUntil([&] { return owned.log.closed; });
    EXPECT_TRUE(eventually([&] { return tuzNetListenerData(l) == nullptr; }));
    EXPECT_EQ(owned.drops.load(), 1);
    EXPECT_EQ(tuzNetStreamState(s), XNET_STREAM_OPEN);
    tuzNetStreamClose(s);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
    tuzNetListenerDestroy(l);
    close(fd);
    EXPECT_TRUE(destroyEngine(e));
}

// Every listening socket may rebind a port whose connections sit in
// TIME_WAIT; ReusePort lets live listeners share one port.
TEST_P(NetListener, AddressReuse)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistener *l = listenOn(e, log, true);
    ASSERT_NE(l, nullptr);
    uint16_t port = portOf(l);
    int fd = dialLoopback(port);
    log.waitUntil([&] { return log.streams.size() == 1; });
    log.release(); // the server closes first: its side enters TIME_WAIT
    EXPECT_TRUE(peerEnded(fd));
    close(fd);
    closeAndWait(l, log);
    Log again;
    xnetlistener *restarted = listenOn(e, again, true, nullptr, [&](xnetlistenconfig &x) { x.Address.Port = port; });
    ASSERT_NE(restarted, nullptr);
    closeAndWait(restarted, again);

    Log a, b;
    uint16_t sharedPort = 0;
    auto reuse = [&](xnetlistenconfig &x) {
        x.ExclusiveAddress = false;
        x.ReusePort = true;
        x.Address.Port = sharedPort;
    };
    xnetlistener *first = listenOn(e, a, true, nullptr, reuse);
    ASSERT_NE(first, nullptr);
    sharedPort = portOf(first);
    xnetlistener *second = listenOn(e, b, true, nullptr, reuse);
    ASSERT_NE(second, nullptr);
    std::string ss = "ss -ltnH 'sport = :" + std::to_string(sharedPort) + "'";
    FILE *p = popen(ss.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    int rows = 0;
    while (fgets(line, sizeof line, p)) {
        rows++;
        EXPECT_NE(std::string(line).find("256"), std::string::npos) << line; // the backlog as Send-Q
    }
    pclose(p);
    EXPECT_EQ(rows, 2);
    closeAndWait(first, a);
    closeAndWait(second, b);
    EXPECT_TRUE(destroyEngine(e));
}

// 1000 concurrent python3 asyncio clients echo through a push-mode listener
// on 4 workers; round robin spreads them within one per worker.
TEST_F(NetTest, ListenerThousandPythonClients)
{
    xnetengine *e = startEngine(4, XNET_PORT_IOCP);
    Log log;
    xnetlistenerevents ev = Log::events();
    xnetstreamevents echo = {};
    echo.Read = [](xnetstream *s, const xnetbuf *b, ptr) {
        std::vector<uint8_t> chunk(b->Size);
        tuzNetStreamRead(s, chunk.data(), chunk.size());
        EXPECT_EQ(tuzNetStreamSend(s, chunk.data(), chunk.size()), XNET_RESULT_OK);
    };
    echo.End = [](xnetstream *s, ptr) { tuzNetStreamClose(s); };
    xnetlistenconfig c = loopbackListenConfig();
    c.Backlog = 1024;
    xnetlistener *l = tuzNetListen(e, &c, &ev, &echo, &log);
    ASSERT_NE(l, nullptr);
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/listener_peers.py", "echo",
               std::to_string(portOf(l)), "1000"});
    EXPECT_EQ(peer.lineWith("echoed"), "echoed 1000");
    EXPECT_EQ(peer.wait(), 0);
    {
        std::lock_guard<std::mutex> lock(log.m);
        ASSERT_EQ(log.workers.size(), 1000u);
        size_t per[4] = {};
        for (uint32_t w : log.workers)
            per[w]++;
        for (size_t n : per)
            EXPECT_TRUE(n >= 249 && n <= 251) << n;
    }
    log.release();
    closeAndWait(l, log);
    EXPECT_TRUE(destroyEngine(e));
}

// curl gets a canned HTTP response written by the Accept handler; clients
// that reset before delivery leave nothing behind (ss sees no connection).
TEST_P(NetListener, CurlAndEarlyResets)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistenerevents ev = Log::events();
    ev.Accept = [](xnetlistener *, xnetstream *s, ptr) {
        static const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ncanned";
        EXPECT_EQ(tuzNetStreamSend(s, response, sizeof response - 1), XNET_RESULT_OK);
        tuzNetStreamClose(s); // after the queued bytes
        tuzNetStreamDestroy(s);
        return true;
    };
    xnetlistenconfig c = loopbackListenConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);
    std::string port = std::to_string(portOf(l));
    Peer curl({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(curl.line(), "canned");
    EXPECT_EQ(curl.wait(), 0);

    Peer resets({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/listener_peers.py", "reset", port, "50"});
    EXPECT_EQ(resets.lineWith("reset"), "reset 50");
    EXPECT_EQ(resets.wait(), 0);
    // Every connection reached a decision, accepted or reported.
    ASSERT_TRUE(eventually([&] {
        xnetlistenerstats st = statsOf(l);
        return st.ActiveDispatches == 0 && st.Accepted + st.Errors >= 51;
    }));
    std::string cmd = "ss -tanH state all '( sport = :" + port + " )' | grep -v LISTEN";
    ASSERT_TRUE(eventually([&] {
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        bool any = false;
        while (fgets(line, sizeof line, p))
            any = any || std::string(line).find("TIME-WAIT") == std::string::npos;
        pclose(p);
        return !any;
    }));
    closeAndWait(l, log);
    EXPECT_TRUE(destroyEngine(e));
}

// A listener worker that no longer takes posts still runs the owned Drop,
// once, inline, and the process carries on.
TEST_F(NetTest, ListenerOwnedDropWhenPostRefused)
{
    xnetengine *e = startEngine(1, XNET_PORT_IOCP);
    struct Owned {
        std::atomic<int> drops{0};
        std::atomic<bool> inline_{false};
        xnetworker *worker = nullptr;
        std::latch done{1};
    } owned;
    static const tuzownershipops ops = {[](const void *, size_t *n) { *n = 1; return true; },
                                        [](const void *, tuzownershipvisitor, ptr) { return true; }};
    xnetlistenereventsownershipv1 policy = {};
    policy.size = sizeof policy;
    policy.Events.Close = [](xnetlistener *l, ptr d) {
        auto *o = static_cast<Owned *>(d);
        o->worker = tuzNetListenerWorker(l);
        o->worker->ShutdownPhase.store(2); // sealed: the drop post is refused
    };
    policy.Drop = [](ptr d) {
        auto *o = static_cast<Owned *>(d);
        o->inline_ = o->worker->ShutdownPhase.load() == 2;
        o->worker->ShutdownPhase.store(0);
        o->drops++;
        o->done.count_down();
    };
    policy.Ops = &ops;
    xnetlistenconfig c = loopbackListenConfig();
    xnetlistener *l = tuzNetListenOwnedV1(e, &c, &owned, &policy);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(tuzNetListenerClose(l));
    owned.done.wait();
    EXPECT_TRUE(owned.inline_.load());
    EXPECT_TRUE(eventually([&] { return tuzNetListenerData(l) == nullptr; }));
    EXPECT_EQ(owned.drops.load(), 1);
    EXPECT_EQ(tuzNetListenerState(l), XNET_LISTENER_CLOSED);
    tuzNetListenerDestroy(l);
    EXPECT_TRUE(destroyEngine(e));
}

// The checker's view: the same Ops everywhere, the engine and queued streams
// traced, a claim and its restore, and a preparation that closes and retires
// the listener, after which only the caller's reference counts.
TEST_P(NetListener, OwnershipViewAndRetirement)
{
    xnetengine *e = startEngine(1, GetParam());
    Log log;
    xnetlistener *l = listenOn(e, log, false);
    ASSERT_NE(l, nullptr);
    tuzownershipref ref = tuzNetListenerOwnership(l);
    EXPECT_EQ(ref.Data, l);
    EXPECT_EQ(tuzNetListenerRuntimeOwnershipV1Get()->Ops, ref.Ops);
    EXPECT_EQ(tuzNetListenerOwnershipQuiescenceV1Get()->Ops, ref.Ops);
    EXPECT_EQ(tuzNetListenerRuntimeOwnershipV1Get()->OwnedTimerCount, 1u);
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *a = tuzNetListenerOwnershipAdapterV1(ref, &prep);
    ASSERT_TRUE(a && prep);
    EXPECT_EQ(tuzNetListenerOwnershipAdapterV2(ref, nullptr, 0, nullptr), a);
    EXPECT_EQ(tuzNetListenerOwnershipAdapterV1(tuzNetStreamOwnership(nullptr), nullptr), nullptr);

    int fd = dialLoopback(portOf(l));
    ASSERT_TRUE(eventually([&] { return statsOf(l).QueuedAccepts == 1; }));
    std::vector<const void *> edges;
    auto visit = [](tuzownershipref edge, ptr ctx) {
        static_cast<std::vector<const void *> *>(ctx)->push_back(edge.Ops);
        return true;
    };
    ASSERT_TRUE(ref.Ops->Trace(l, visit, &edges));
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0], tuzNetEngineOwnership(e).Ops);
    EXPECT_EQ(edges[1], tuzNetStreamOwnership(l->QueueHead).Ops);

    int token = 0;
    EXPECT_FALSE(prep->Ready(l));
    ASSERT_TRUE(eventually([&] { return a->Claim(l, &token); }));
    a->Restore(l, &token);
    tuzownershipprepareresult r = prep->Prepare(l, &token);
    EXPECT_NE(r, TUZ_OWNERSHIP_PREPARE_FAILED);
    log.waitUntil([&] { return log.closed; });
    EXPECT_TRUE(peerEnded(fd)); // the queued stream was aborted
    ASSERT_TRUE(eventually([&] { return prep->Ready(l); }));
    size_t count = 0;
    ASSERT_TRUE(eventually([&] { return ref.Ops->Count(l, &count); }));
    EXPECT_EQ(count, 1u);
    edges.clear();
    ASSERT_TRUE(ref.Ops->Trace(l, visit, &edges));
    EXPECT_TRUE(edges.empty());
    tuzNetListenerDestroy(l);
    close(fd);
    EXPECT_TRUE(destroyEngine(e));
}

INSTANTIATE_TEST_SUITE_P(Backends, NetListener, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
