// TCP listener on both port backends against the tests' own loopback
// clients: configuration checks, creation refusals, push-mode echo and the
// round-robin spread, the bounded pull queue, accept futures and blocking
// accepts, closing with queued streams and waiters, the owned form's drop,
// address reuse, and the back-off after descriptor exhaustion.
// ctest-label: concurrency
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

xnetlistenconfig loopbackConfig(uint16_t port = 0)
{
    xnetlistenconfig c;
    tuzNetListenConfigInit(&c);
    tuzNetAddrLoopback(&c.Address, 4, port);
    return c;
}

uint16_t portOf(xnetlistener *l)
{
    xnetaddr a;
    EXPECT_TRUE(tuzNetListenerLocal(l, &a));
    return a.Port;
}

int dial(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, (sockaddr *)&a, sizeof a), 0);
    return fd;
}

// Whether the peer ended the connection (EOF or reset) within 10 s.
bool peerEnded(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return false;
    char c;
    return read(fd, &c, 1) <= 0;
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
    xnetlistenconfig c = loopbackConfig();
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
    xnetlistenconfig any = loopbackConfig();
    xnetlistener *first = tuzNetListen(e, &any, &ev, nullptr, &log);
    ASSERT_NE(first, nullptr);
    xnetlistenconfig same = loopbackConfig(portOf(first));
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
    xnetlistenconfig c = loopbackConfig();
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
        clients.push_back(dial(portOf(l)));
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
    int refused = dial(portOf(l));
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

TEST_P(NetListener, PullQueueLimitAndAccept)
{
    xnetengine *e = startEngine(2, GetParam());
    Log log;
    xnetlistenerevents ev = Log::events(false);
    xnetlistenconfig c = loopbackConfig();
    c.AcceptQueueLimit = 2;
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    int a = dial(portOf(l)), b = dial(portOf(l));
    ASSERT_TRUE(eventually([&] { return statsOf(l).QueuedAccepts == 2; }));
    int third = dial(portOf(l));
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
    xnetlistenerevents ev = Log::events(false);
    xnetlistenconfig c = loopbackConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);

    // A future made before the connection resolves with it.
    xfuture *f = tuzNetListenerAcceptAsync(l);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(statsOf(l).AcceptWaiters, 1u);
    EXPECT_EQ(tuzNetListenerAccept(l), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_LISTENER_ACCEPT, "accept-listener",
              "TCP listener already has an asynchronous accept consumer");
    tuzClearError();
    int a = dial(portOf(l));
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
    int b = dial(portOf(l));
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
    int q1 = dial(portOf(l));
    int q2 = dial(portOf(l));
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
    xnetlistenerevents ev = Log::events(false);
    xnetlistenconfig c = loopbackConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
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
    xnetlistenerevents ev = Log::events(false);
    xnetlistenconfig c = loopbackConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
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
    std::thread client([&] { fd = dial(portOf(l)); });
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
    xnetlistenconfig c = loopbackConfig();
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
    xnetlistenconfig c = loopbackConfig();
    xnetlistener *l = tuzNetListenOwnedV1(e, &c, &owned, &policy);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(tuzNetListenerOwnershipAdapterV1(tuzNetListenerOwnership(l), nullptr), nullptr);
    const xnetlistenereventsownershipv1 *listed[] = {&policy};
    EXPECT_NE(tuzNetListenerOwnershipAdapterV2(tuzNetListenerOwnership(l), listed, 1, nullptr), nullptr);
    int fd = dial(portOf(l));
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
    xnetlistenerevents ev = Log::events();
    xnetlistenconfig c = loopbackConfig();
    xnetlistener *l = tuzNetListen(e, &c, &ev, nullptr, &log);
    ASSERT_NE(l, nullptr);
    uint16_t port = portOf(l);
    int fd = dial(port);
    log.waitUntil([&] { return log.streams.size() == 1; });
    log.release(); // the server closes first: its side enters TIME_WAIT
    EXPECT_TRUE(peerEnded(fd));
    close(fd);
    closeAndWait(l, log);
    Log again;
    xnetlistenconfig same = loopbackConfig(port);
    xnetlistener *restarted = tuzNetListen(e, &same, &ev, nullptr, &again);
    ASSERT_NE(restarted, nullptr) << tuzErrorMessage(tuzGetError());
    closeAndWait(restarted, again);

    Log a, b;
    xnetlistenconfig shared = loopbackConfig();
    shared.ExclusiveAddress = false;
    shared.ReusePort = true;
    xnetlistener *first = tuzNetListen(e, &shared, &ev, nullptr, &a);
    ASSERT_NE(first, nullptr);
    shared.Address.Port = portOf(first);
    xnetlistener *second = tuzNetListen(e, &shared, &ev, nullptr, &b);
    ASSERT_NE(second, nullptr) << tuzErrorMessage(tuzGetError());
    std::string ss = "ss -ltnH 'sport = :" + std::to_string(shared.Address.Port) + "'";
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

INSTANTIATE_TEST_SUITE_P(Backends, NetListener, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
