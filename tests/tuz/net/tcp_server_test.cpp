// TCP server against the tests' own loopback clients and python3: push and
// pull accepts with the endpoint index, reuse-port listeners per worker
// (seen by `ss`), shared ports, configuration refusals, a start that fails
// on a port in use, the bounded pull queue, accept futures and the blocking
// accept's refusal on every worker, and closing as a whole.
// ctest-label: concurrency
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/tcp_server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

// Starts servers on loopback ports, connects plain sockets to them and checks what reaches the
// accept side. Push tests hand the server a Log through its data pointer; callbacks on the workers
// fill it under its mutex and the test thread waits on its condition variable. Pull tests pass no
// events and take the streams themselves. Accepted streams belong to the test, and the fixture
// waits for the engine's live objects to reach 0 before it stops the engine, so a stream or server
// left behind shows up there.
xnetserverconfig serverConfig(uint16_t port = 0)
{
    xnetserverconfig c;
    tuzNetServerConfigInit(&c);
    c.Listen = loopbackListenConfig(port);
    return c;
}

// Reads the bound port back from the server, because the default configuration asks for port 0 and
// the system picks the number.
uint16_t portOf(xnetserver *s, size_t endpoint)
{
    xnetaddr a = {};
    EXPECT_TRUE(tuzNetServerLocal(s, endpoint, &a));
    return a.Port;
}

// Server events: accepted streams with their endpoint, errors and Close.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<size_t, xnetstream *>> accepted;
    std::vector<std::pair<size_t, std::string>> errors;
    int closes = 0;

    // Evaluates the predicate with the mutex held, so it may read the fields directly. After 10
    // seconds it gives up and returns the predicate's last result instead of hanging.
    template <class Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
    // Runs when the test body returns, which is before TearDown counts live objects. Each stream
    // is aborted first to end its connection, then its handle is destroyed.
    ~Log()
    {
        for (auto &a : accepted) {
            tuzNetStreamAbort(a.second);
            tuzNetStreamDestroy(a.second);
        }
    }
};

// Builds the three callbacks as captureless lambdas, so the Log has to come in through the data
// argument. A server started with these events is in push mode, and the pull calls refuse it.
xnetserverevents pushEvents()
{
    xnetserverevents e = {};
    e.Accept = [](xnetserver *, size_t endpoint, xnetstream *stream, ptr data) {
        auto *log = static_cast<Log *>(data);
        std::lock_guard lock(log->m);
        log->accepted.push_back({endpoint, stream});
        log->cv.notify_all();
        // The test keeps the stream: it is stored in the log, whose destructor aborts and destroys
        // it.
        return true;
    };
    e.Error = [](xnetserver *, size_t endpoint, const xerror *error, ptr data) {
        auto *log = static_cast<Log *>(data);
        std::lock_guard lock(log->m);
        // Keeps the message as a string of its own, so the log does not depend on the error object
        // after the callback.
        log->errors.push_back({endpoint, tuzErrorMessage(error)});
        log->cv.notify_all();
    };
    e.Close = [](xnetserver *, ptr data) {
        auto *log = static_cast<Log *>(data);
        std::lock_guard lock(log->m);
        log->closes++;
        log->cv.notify_all();
    };
    return e;
}

// Closing finishes asynchronously, so this waits for the Close event if there is a log and then
// for the CLOSED state. Waiting for closes == 1 also fails when Close has been raised twice by the
// time of the check.
void closeAndWait(xnetserver *s, Log *log)
{
    EXPECT_TRUE(tuzNetServerClose(s));
    if (log) {
        EXPECT_TRUE(log->waitFor([&] { return log->closes == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return tuzNetServerState(s) == XNET_SERVER_CLOSED; }));
}

// Runs each test on a fresh engine with four workers; the listener counts and the loop over the
// workers below depend on that number.
struct TcpServer : ::testing::Test {
    xnetengine *engine = nullptr;
    void SetUp() override { engine = startEngine(4); }
    // Aborted streams and a closed server leave the engine on its workers.
    static size_t liveObjects(xnetengine *e)
    {
        xnetenginestats st;
        EXPECT_TRUE(tuzNetEngineStats(e, &st));
        return st.LiveObjects;
    }
    void TearDown() override
    {
        // Aborted streams and closed listeners leave the engine on its workers, some time after
        // the calls return, so the count is polled rather than read once.
        EXPECT_TRUE(eventually([&] { return liveObjects(engine) == 0; })) << liveObjects(engine);
        EXPECT_TRUE(tuzNetEngineStop(engine)) << tuzErrorMessage(tuzGetError());
        EXPECT_TRUE(tuzNetEngineDestroy(engine));
    }
};

TEST_F(TcpServer, DefaultsAndPushAcceptWithEndpointIndex)
{
    xnetserverconfig c;
    tuzNetServerConfigInit(&c);
    EXPECT_EQ(c.Mode, XNET_SERVER_SHARED);
    EXPECT_EQ(c.AcceptQueueLimit, 1024u);
    EXPECT_EQ(c.Listen.Address.Family, XNET_FAMILY_IPV4);
    EXPECT_FALSE(c.SharedPort);

    Log log;
    // The array is referenced from the configuration by pointer, so it has to be alive when the
    // server starts.
    xnetlistenconfig more[] = {loopbackListenConfig()};
    c = serverConfig();
    c.Additional = more;
    c.AdditionalCount = 1;
    xnetserverevents events = pushEvents();
    xnetserver *s = tuzNetServerStart(engine, &c, &events, nullptr, &log);
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(tuzNetServerState(s), XNET_SERVER_OPEN);
    EXPECT_EQ(tuzNetServerEndpointCount(s), 2u);
    // One listener per endpoint in the default shared mode: two endpoints give two listeners,
    // whatever the number of workers.
    EXPECT_EQ(tuzNetServerListenerCount(s), 2u);
    EXPECT_EQ(tuzNetServerData(s), &log);
    int a = dialLoopback(portOf(s, 0)), b = dialLoopback(portOf(s, 1));
    ASSERT_TRUE(log.waitFor([&] { return log.accepted.size() == 2; }));
    // The two connections may be accepted in either order, so the endpoint indexes are sorted
    // before the comparison with {0, 1}.
    std::vector<size_t> endpoints = {log.accepted[0].first, log.accepted[1].first};
    std::sort(endpoints.begin(), endpoints.end());
    EXPECT_EQ(endpoints, (std::vector<size_t>{0, 1}));
    // An accepted stream starts out with the server's data pointer.
    EXPECT_EQ(tuzNetStreamData(log.accepted[0].second), &log);

    // Both pull calls are refused because an Accept callback is set, and each has its own message.
    EXPECT_EQ(tuzNetServerAccept(s), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, "accept-server", "TCP server is configured for push accept callbacks");
    EXPECT_EQ(tuzNetServerAcceptAsync(s), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, "accept-server", "TCP server accept Future requires no Accept callback");

    closeAndWait(s, &log);
    xnetserverstats st;
    // Statistics stay readable after the close, until the server handle is destroyed.
    ASSERT_TRUE(tuzNetServerStats(s, &st));
    EXPECT_EQ(st.Accepted, 2u);
    EXPECT_EQ(st.ClosedListeners, 2u);
    // Index 0 is in range, but its listener is closed, so null comes without an error. Index 2 is
    // past the two listeners and reports an argument error.
    EXPECT_EQ(tuzNetServerListener(s, 0), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzNetServerListener(s, 2), nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    // The client sockets are plain descriptors outside the engine, so the test closes them itself.
    close(a);
    close(b);
    tuzNetServerDestroy(s);
}

// Two endpoints on four workers: eight listeners, four per port, every one
// reached by python3 clients.
TEST_F(TcpServer, ReusePortListenersPerWorker)
{
    Log log;
    xnetlistenconfig more[] = {loopbackListenConfig()};
    xnetserverconfig c = serverConfig();
    c.Additional = more;
    c.AdditionalCount = 1;
    // Reuse-port mode gives every worker its own listener on each endpoint, hence 2 endpoints
    // times 4 workers.
    c.Mode = XNET_SERVER_REUSE_PORT;
    xnetserverevents events = pushEvents();
    xnetserver *s = tuzNetServerStart(engine, &c, &events, nullptr, &log);
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(tuzNetServerListenerCount(s), 8u);
    uint16_t p0 = portOf(s, 0), p1 = portOf(s, 1);
    EXPECT_NE(p0, p1);
    for (size_t i = 0; i < 8; i++) {
        xnetlistener *l = tuzNetServerListener(s, i);
        ASSERT_NE(l, nullptr);
        xnetaddr a;
        ASSERT_TRUE(tuzNetListenerLocal(l, &a));
        // Listeners are grouped by endpoint, with the workers in order inside a group. Index 5,
        // for example, belongs to endpoint 1 and worker 5 % 4 = 1.
        EXPECT_EQ(a.Port, i < 4 ? p0 : p1);
        EXPECT_EQ(tuzNetWorkerIndex(tuzNetListenerWorker(l)), i % 4);
        // Gives back the handle obtained above; the server goes on listening, as the python3
        // clients below still connect.
        tuzNetListenerDestroy(l);
    }
    std::string ss = commandOutput("ss -Hltn 2>/dev/null");
    // Empty output means that ss is not available or printed nothing, and then this extra check is
    // left out.
    if (!ss.empty()) {
        auto count = [&](uint16_t port) {
            // The trailing space ends the port number, so a search for port 4000 does not also
            // count 40001.
            std::string key = "127.0.0.1:" + std::to_string(port) + " ";
            size_t n = 0;
            for (size_t at = ss.find(key); at != std::string::npos; at = ss.find(key, at + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count(p0), 4u) << ss;
        EXPECT_EQ(count(p1), 4u) << ss;
    }
    std::string out = commandOutput("python3 -c \"import socket,sys\n"
                          "n=0\n"
                          "for p in sys.argv[1:]:\n"
                          "  for i in range(20):\n"
                          "    s=socket.create_connection(('127.0.0.1',int(p)));s.close();n+=1\n"
                          "print(n)\" " +
                          std::to_string(p0) + " " + std::to_string(p1));
    // 20 connections to each of two ports. Checking the client's count first separates a failed
    // connect from a lost accept.
    EXPECT_EQ(out, "40\n");
    ASSERT_TRUE(log.waitFor([&] { return log.accepted.size() == 40; }));
    // Counts per endpoint, not per listener: how the kernel spreads the connections over the four
    // listeners of a port is not fixed.
    size_t perEndpoint[2] = {};
    for (auto &a : log.accepted)
        perEndpoint[a.first]++;
    EXPECT_EQ(perEndpoint[0], 20u);
    EXPECT_EQ(perEndpoint[1], 20u);
    closeAndWait(s, &log);
    tuzNetServerDestroy(s);
}

TEST_F(TcpServer, SharedPortAndConfigurationRefusals)
{
    xnetlistenconfig more[] = {loopbackListenConfig()};
    // A second loopback address lets both endpoints use the same port number without a clash.
    more[0].Address = addr("127.0.0.2");
    xnetserverconfig c = serverConfig();
    c.Additional = more;
    c.AdditionalCount = 1;
    c.SharedPort = true;
    xnetserver *s = tuzNetServerStart(engine, &c, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    // Neither endpoint names a port, so equal numbers show that the port picked for one was
    // applied to the other.
    EXPECT_EQ(portOf(s, 0), portOf(s, 1));
    closeAndWait(s, nullptr);
    tuzNetServerDestroy(s);

    xnetlistenconfig bad = loopbackListenConfig();
    bad.AcceptConcurrency = 0;
    xnetlistenconfig ports[] = {loopbackListenConfig(8081)};
    // Each row turns a valid configuration into one that breaks a single rule. The mode row copies
    // the raw number 2 over the enum, and the last row asks for ports 8080 and 8081 while
    // demanding a shared one.
    struct Case {
        const char *Name;
        std::function<void(xnetserverconfig &)> Tweak;
        xerrkind Kind;
        xneterror Code;
        const char *Operation;
        const char *Message;
    } cases[] = {
        {"queue 0", [](xnetserverconfig &x) { x.AcceptQueueLimit = 0; }, XERR_ARGUMENT, XNET_ERROR_SERVER_CONFIG,
         "configure-server", "invalid TCP server configuration"},
        {"mode 2", [](xnetserverconfig &x) { uint32_t two = 2; memcpy(&x.Mode, &two, sizeof two); }, XERR_ARGUMENT, XNET_ERROR_SERVER_CONFIG,
         "configure-server", "invalid TCP server configuration"},
        {"unreadable range", [](xnetserverconfig &x) { x.Additional = nullptr; x.AdditionalCount = 3; }, XERR_ARGUMENT,
         XNET_ERROR_SERVER_CONFIG, "configure-server", "TCP server additional endpoint range is invalid"},
        {"endpoint invalid", [&](xnetserverconfig &x) { x.Additional = &bad; x.AdditionalCount = 1; }, XERR_ARGUMENT,
         XNET_ERROR_SERVER_CONFIG, "configure-server", "TCP server endpoint configuration is invalid"},
        {"ports differ",
         [&](xnetserverconfig &x) {
             x.Listen = loopbackListenConfig(8080);
             x.Additional = ports;
             x.AdditionalCount = 1;
             x.SharedPort = true;
         },
         XERR_ARGUMENT, XNET_ERROR_SERVER_CONFIG, "configure-server", "shared-port server endpoints must use one port"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.Name);
        // Starts again from a valid configuration, so a row's change cannot hide behind that of
        // the row before.
        xnetserverconfig x = serverConfig();
        k.Tweak(x);
        EXPECT_EQ(tuzNetServerStart(engine, &x, nullptr, nullptr, nullptr), nullptr);
        expectNet(k.Kind, k.Code, k.Operation, k.Message);
    }
    EXPECT_EQ(tuzNetServerStart(nullptr, &c, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SERVER_CONFIG, "start-server", "TCP server requires an Engine and configuration");
}

// The second endpoint's port is taken: the start fails with the wrapped
// error, the first endpoint's listener closes and Close never comes.
TEST_F(TcpServer, EndpointInUseFailsTheStart)
{
    xnetserverconfig hc = serverConfig();
    // Takes a port chosen by the system and keeps it, so the conflict below does not depend on a
    // fixed number being free.
    xnetserver *holder = tuzNetServerStart(engine, &hc, nullptr, nullptr, nullptr);
    ASSERT_NE(holder, nullptr);
    uint16_t taken = portOf(holder, 0);

    Log log;
    xnetlistenconfig more[] = {loopbackListenConfig(taken)};
    // The first endpoint uses port 0 and can open; the failure comes from the second, which means
    // that a partly started server has to be undone.
    xnetserverconfig c = serverConfig();
    c.Additional = more;
    c.AdditionalCount = 1;
    xnetserverevents events = pushEvents();
    EXPECT_EQ(tuzNetServerStart(engine, &c, &events, nullptr, &log), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    // Read before anything else can replace the error that the failed start left.
    EXPECT_EQ(tuzErrorCode(e), XNET_ERROR_SERVER_START);
    EXPECT_STREQ(tuzErrorMessage(e), "TCP server failed to start");
    EXPECT_STREQ(tuzErrorOperation(e), "start-server");
    tuzClearError();
    // Every listener of the failed server is gone once the engine drains it.
    EXPECT_TRUE(eventually([&] { return liveObjects(engine) == 2; })) // the holder and its listener
        << liveObjects(engine);
    // Checked after the failed server's objects have left the engine, when a Close event would
    // have had its chance to arrive. The caller got no server, so it must not be told that one
    // closed.
    EXPECT_EQ(log.closes, 0);
    closeAndWait(holder, nullptr);
    tuzNetServerDestroy(holder);
}

TEST_F(TcpServer, PullQueueFuturesAndBlockingAccept)
{
    xnetserverconfig c = serverConfig();
    // With room for one stream, the first client fills the queue and the second meets the limit.
    c.AcceptQueueLimit = 1;
    c.Listen.Distribution = XNET_ACCEPT_LOCAL; // connections arrive in order
    xnetserver *s = tuzNetServerStart(engine, &c, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    uint16_t port = portOf(s, 0);

    // Queue limit 1 and no consumer: the second connection is refused.
    int a = dialLoopback(port), b = dialLoopback(port);
    EXPECT_TRUE(peerEnded(b));
    // Read after the second client saw its connection end, so the rejection has already happened.
    xnetserverstats st;
    ASSERT_TRUE(tuzNetServerStats(s, &st));
    EXPECT_EQ(st.Rejected, 1u);
    EXPECT_EQ(st.PeakQueuedAccepts, 1u);
    xnetstream *first = tuzNetServerAccept(s);
    ASSERT_NE(first, nullptr);
    tuzNetStreamAbort(first);
    tuzNetStreamDestroy(first);
    // An empty queue is not an error on the pull side: null comes with no error set.
    EXPECT_EQ(tuzNetServerAccept(s), nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);

    // A waiting future takes the next stream; a cancelled one settles so.
    xfuture *f = tuzNetServerAcceptAsync(s);
    ASSERT_NE(f, nullptr);
    // While a future waits, a direct pull would compete with it for the next stream, so it is
    // refused as a state error.
    EXPECT_EQ(tuzNetServerAccept(s), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, "accept-server",
              "TCP server already has an asynchronous accept consumer");
    int d = dialLoopback(port);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    ASSERT_NE(tuzFutureValue(f), nullptr);
    // Only the abort is called on this stream, without a destroy as for the pulled ones; releasing
    // the future gives up the rest, and TearDown's wait for 0 live objects covers it.
    tuzNetStreamAbort(static_cast<xnetstream *>(tuzFutureValue(f)));
    tuzFutureRelease(f);
    xfuture *g = tuzNetServerAcceptAsync(s);
    ASSERT_NE(g, nullptr);
    // No connection is waiting at this point, so the cancel is what settles this future.
    tuzFutureCancel(g);
    ASSERT_EQ(tuzFutureWait(g), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(g), XFUTURE_CANCELLED);
    tuzFutureRelease(g);

    // The blocking accept: a connection on time, a time-out, every worker refused.
    int e = dialLoopback(port);
    // Given 10 seconds because the connection may still be on its way through the worker when the
    // call starts.
    xnetstream *got = tuzNetServerAcceptWait(s, 10000, nullptr);
    ASSERT_NE(got, nullptr) << tuzErrorMessage(tuzGetError());
    tuzNetStreamAbort(got);
    tuzNetStreamDestroy(got);
    // The queue is empty again, so 1 ms passes without a stream and the call must return null with
    // an error, unlike the plain pull.
    EXPECT_EQ(tuzNetServerAcceptWait(s, 1, nullptr), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    // Tried on all four workers, so the refusal is shown not to be limited to one that serves the
    // listener. The time limit is 0, and still the answer is the state error, not a time-out.
    for (uint32_t w = 0; w < 4; w++)
        runOn(engine, w, [&](xnetworker *) {
            EXPECT_EQ(tuzNetServerAcceptWait(s, 0, nullptr), nullptr);
            expectNet(XERR_STATE, XNET_ERROR_SERVER_ACCEPT, "accept-server",
                      "an Engine Worker cannot block on a TCP server");
        });

    // Closing settles a pending future CLOSED and refuses the blocking accept.
    xfuture *h = tuzNetServerAcceptAsync(s);
    ASSERT_NE(h, nullptr);
    // The future is pending when the close starts, and it must settle as CLOSED rather than stay
    // pending or count as cancelled.
    closeAndWait(s, nullptr);
    ASSERT_EQ(tuzFutureWait(h), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(h), XFUTURE_CLOSED);
    tuzFutureRelease(h);
    EXPECT_EQ(tuzNetServerAcceptWait(s, 0, nullptr), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_SERVER_ACCEPT, "accept-server", "TCP server is closed");
    // A second close of a closed server succeeds and changes nothing the test can see.
    EXPECT_TRUE(tuzNetServerClose(s));
    for (int fd : {a, b, d, e})
        close(fd);
    tuzNetServerDestroy(s);
}

}  // namespace
