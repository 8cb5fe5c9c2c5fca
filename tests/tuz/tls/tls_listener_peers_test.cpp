// The TLS listener against real peers, on both engine backends: openssl
// s_client (TLS 1.3 and 1.2), python's ssl, curl and gnutls-cli in push
// mode with an echo; pull mode with a queue of one and a handshake bound of
// one; accepts from another thread by the non-blocking, blocking and future
// forms; raw sockets that stay silent, send garbage or reset in the middle
// of a handshake; a close while handshakes run and published streams still
// echo; a flood of silent connections that must neither grow the process
// nor keep a real client out; and two thousand python clients at once.
// ctest-label: concurrency
#include "tuz/tls/listener_harness.h"
#include "tuz/tls/peer_script.h"

#include <netinet/in.h>

#include <fstream>
#include <thread>

using namespace listener_harness;

namespace {

class TlsListenerPeers : public StreamPeerTest {};

std::string backendLabel(const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); }

std::string ca() { return material().path("ca.pem"); }

// Spins on the snapshot until `pred` holds (the listener publishes no event
// for these counters).
template <class Pred>
bool statsReach(Hub &hub, Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(hub.stats()))
            return true;
        std::this_thread::yield();
    }
    return false;
}

bool startPython(Child &c, const std::string &mode, uint16_t port)
{
    return c.start({NUVO_PYTHON, peerScript(), mode, std::to_string(port), ca()});
}

TEST_P(TlsListenerPeers, OpensslClientEchoesInPushModeOverBothVersions)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    const char *versions[] = {"-tls1_3", "-tls1_2"};
    for (const char *version : versions) {
        SCOPED_TRACE(version);
        Child client;
        ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(hub.port),
                                  "-CAfile", ca(), "-verify_return_error", "-servername", "localhost", "-brief",
                                  version}));
        std::string line = std::string("echo over ") + version + "\n";
        client.write(line);
        ASSERT_TRUE(client.waitFor(line)) << client.output;
        client.closeInput();
        client.finish();
    }
    ASSERT_TRUE(hub.waitCloses(2));
    xtlslistenerstats st = hub.stats();
    EXPECT_EQ(st.Handshakes, 2u);
    EXPECT_EQ(st.Accepted, 2u);
    EXPECT_EQ(st.Rejected, 0u);
    EXPECT_EQ(st.HandshakeErrors, 0u);
    EXPECT_EQ(st.ActiveHandshakes, 0u);
    for (auto &c : hub.conns)
        expectOpenedAndClosedOnce(*c);
}

TEST_P(TlsListenerPeers, PythonEchoesAMebibyteInPushMode)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    for (const char *version : {"1.3", "1.2"}) {
        SCOPED_TRACE(version);
        std::string out = runPeerScript("stream_peers.py", "echo " + std::to_string(hub.port) + " '" + ca() +
                                                               "' " + std::to_string(1 << 20) + " " + version);
        expectClean(out, 1);
    }
    ASSERT_TRUE(hub.waitCloses(2));
    for (auto &c : hub.conns)
        expectCleanClose(*c);
}

// Queue of one, one handshake at a time: the first handshaken connection
// waits in the queue, a silent one holds the handshake slot, a third waits
// in the backlog (never reset) until the silent one misses its ClientHello
// deadline; the first is taken from another thread by the blocking wait and
// still echoes, and the third is then published too.
TEST_P(TlsListenerPeers, PullModeWithAQueueOfOneAndOneHandshake)
{
    xtlslistenerconfig config = listenerConfig();
    config.AcceptQueueLimit = 1;
    config.HandshakeLimit = 1;
    config.HelloTimeout = 400;
    Hub hub;
    ASSERT_TRUE(hub.start(engine, config, false));
    Child first;
    ASSERT_TRUE(startPython(first, "lines", hub.port));
    ASSERT_TRUE(first.waitFor("open\n")) << first.output;
    ASSERT_TRUE(hub.waitOpened(1));
    EXPECT_EQ(hub.stats().QueuedAccepts, 1u);

    int silent = silentConnection(hub.port);
    ASSERT_TRUE(statsReach(hub, [](const xtlslistenerstats &s) { return s.ActiveHandshakes == 1; }));
    Child third;
    ASSERT_TRUE(startPython(third, "lines", hub.port));

    xtlsstream *taken = nullptr;
    std::thread consumer([&] { taken = tuzTlsListenerAcceptWait(hub.listener, 30000, nullptr); });
    consumer.join();
    ASSERT_NE(taken, nullptr) << errorText();
    Conn &c = hub.take(taken);
    first.write("still here\n");
    ASSERT_TRUE(first.waitFor("echo still here\n")) << first.output;
    first.closeInput();
    EXPECT_EQ(first.finish(), 0) << first.output;
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(c.result, XNET_RESULT_OK) << c.errorMessage;

    // The silent one goes at its deadline; the third takes its slot.
    ASSERT_TRUE(third.waitFor("open\n")) << third.output;
    xtlsstream *later = tuzTlsListenerAcceptWait(hub.listener, 30000, nullptr);
    ASSERT_NE(later, nullptr) << errorText();
    Conn &d = hub.take(later);
    third.write("waited\n");
    ASSERT_TRUE(third.waitFor("echo waited\n")) << third.output;
    third.closeInput();
    EXPECT_EQ(third.finish(), 0) << third.output;
    ASSERT_TRUE(d.waitClosed());
    EXPECT_TRUE(peerEnded(silent));

    xtlslistenerstats st = hub.stats();
    EXPECT_EQ(st.Accepted, 2u);
    EXPECT_EQ(st.Dropped, 1u);  // the silent one
    EXPECT_EQ(st.Rejected, 1u); // the same, ended before publication
    EXPECT_EQ(st.PeakQueuedAccepts, 1u);
    EXPECT_EQ(st.PeakHandshakes, 1u);
    close(silent);
}

// Three clients, each taken from a consumer thread by another form: a
// future, the blocking wait and the non-blocking pull.
TEST_P(TlsListenerPeers, AcceptsFromAnotherThreadByTheThreeForms)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), false));
    xfuture *future = tuzTlsListenerAcceptAsync(hub.listener);
    ASSERT_NE(future, nullptr) << errorText();
    xtlsstream *byFuture = nullptr, *byWait = nullptr, *byPull = nullptr;
    std::thread futureThread([&] {
        ASSERT_EQ(tuzFutureWaitFor(future, 60000), XWAIT_OK);
        xfutureresult r;
        ASSERT_TRUE(tuzFutureResult(future, &r));
        ASSERT_EQ(r.State, XFUTURE_RESOLVED);
        byFuture = tuzTlsStreamRef(static_cast<xtlsstream *>(r.Value));
    });
    Child one;
    ASSERT_TRUE(startPython(one, "lines", hub.port));
    ASSERT_TRUE(one.waitFor("open\n"));
    futureThread.join();
    tuzFutureRelease(future);
    ASSERT_NE(byFuture, nullptr);

    std::thread waitThread([&] { byWait = tuzTlsListenerAcceptWait(hub.listener, -1, nullptr); });
    Child two;
    ASSERT_TRUE(startPython(two, "lines", hub.port));
    waitThread.join();
    ASSERT_NE(byWait, nullptr) << errorText();

    Child three;
    ASSERT_TRUE(startPython(three, "lines", hub.port));
    ASSERT_TRUE(three.waitFor("open\n"));
    ASSERT_TRUE(hub.waitOpened(3));
    std::thread pullThread([&] { byPull = tuzTlsListenerAccept(hub.listener); });
    pullThread.join();
    ASSERT_NE(byPull, nullptr) << errorText();
    EXPECT_EQ(tuzTlsListenerAccept(hub.listener), nullptr);

    std::vector<xtlsstream *> taken = {byFuture, byWait, byPull};
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    Child *clients[] = {&one, &two, &three};
    for (xtlsstream *s : {byFuture, byWait, byPull})
        hub.take(s);
    for (Child *c : clients) {
        c->write("ping\n");
        ASSERT_TRUE(c->waitFor("echo ping\n")) << c->output;
        c->closeInput();
        EXPECT_EQ(c->finish(), 0) << c->output;
    }
    EXPECT_EQ(hub.stats().Accepted, 3u);
    EXPECT_EQ(hub.stats().AcceptWaiters, 0u);
}

TEST_P(TlsListenerPeers, CurlGetsAnHttpAnswer)
{
    const std::string body = "hello from a TLS listener\n";
    Hub hub;
    hub.setup = [&body](Conn &c) {
        c.onRead = [&body](Conn &self, xtlsstream *s, const xnetbuf *) {
            char buf[4096];
            size_t n = 0;
            while (tuzTlsStreamRead(s, buf, sizeof buf, &n) == XTLS_OK && n)
                self.keep(buf, n);
            tuzClearError();
            if (self.text().find("\r\n\r\n") == std::string::npos || self.countOf("answered"))
                return;
            self.note("answered");
            self.send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            tuzTlsStreamClose(s);
        };
    };
    xtlslistenerconfig config = listenerConfig();
    const xstrview protocols[] = {{"http/1.1", 8}};
    config.Tls.Protocols = protocols;
    config.Tls.ProtocolCount = 1;
    ASSERT_TRUE(hub.start(engine, config, true));
    std::string out = runCommand("curl -s --cacert '" + ca() + "' https://localhost:" + std::to_string(hub.port) +
                                 "/hello");
    EXPECT_EQ(out, body);
    ASSERT_TRUE(hub.waitCloses(1));
    EXPECT_EQ(hub.conns[0]->text().rfind("GET /hello HTTP/1.1\r\n", 0), 0u) << hub.conns[0]->text();
}

TEST_P(TlsListenerPeers, GnutlsClientEchoes)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    Child client;
    ASSERT_TRUE(client.start({"gnutls-cli", "--x509cafile", ca(), "-p", std::to_string(hub.port), "localhost"}));
    const std::string line = "echo through gnutls\n";
    client.write(line);
    ASSERT_TRUE(client.waitFor(line)) << client.output;
    client.closeInput();
    client.finish();
    ASSERT_TRUE(hub.waitCloses(1));
    expectOpenedAndClosedOnce(*hub.conns[0]);
    EXPECT_EQ(hub.conns[0]->text(), line);
}

// Per-connection failures go to HandshakeError with the stream's error;
// Error stays silent and nothing is published.
TEST_P(TlsListenerPeers, SilentGarbageAndResetConnectionsAreHandshakeErrors)
{
    xtlslistenerconfig config = listenerConfig();
    config.Stream.HandshakeTimeout = 300;
    Hub hub;
    ASSERT_TRUE(hub.start(engine, config, true));
    int silent = silentConnection(hub.port);
    ASSERT_TRUE(hub.waitUntil([&] { return hub.handshakeErrors.size() == 1; }));
    EXPECT_NE(hub.handshakeErrors[0].find("TLS handshake timed out"), std::string::npos) << hub.handshakeErrors[0];
    EXPECT_TRUE(peerEnded(silent));
    close(silent);

    int garbage = dialLoopback(hub.port);
    const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(garbage, junk, sizeof junk - 1, 0), (ssize_t)(sizeof junk - 1));
    ASSERT_TRUE(hub.waitUntil([&] { return hub.handshakeErrors.size() == 2; }));
    close(garbage);

    // The first bytes of a ClientHello, then a reset.
    int reset = dialLoopback(hub.port);
    const uint8_t partial[] = {22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3};
    ASSERT_EQ(send(reset, partial, sizeof partial, 0), (ssize_t)sizeof partial);
    linger hard = {1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(reset);
    ASSERT_TRUE(hub.waitUntil([&] { return hub.handshakeErrors.size() == 3; }));

    ASSERT_TRUE(hub.waitCloses(3));
    xtlslistenerstats st = hub.stats();
    EXPECT_EQ(st.Handshakes, 3u);
    EXPECT_EQ(st.HandshakeErrors, 3u);
    EXPECT_EQ(st.Rejected, 3u);
    EXPECT_EQ(st.Accepted, 0u);
    EXPECT_EQ(st.ActiveHandshakes, 0u);
    EXPECT_TRUE(hub.errors.empty());
    for (auto &c : hub.conns)
        EXPECT_EQ(c->countOf("open"), 0u);
}

// Close aborts the handshakes in progress (rejected, not handshake errors)
// while the stream published before keeps echoing.
TEST_P(TlsListenerPeers, CloseAbortsHandshakesWhilePublishedStreamsEcho)
{
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    Child client;
    ASSERT_TRUE(startPython(client, "lines", hub.port));
    ASSERT_TRUE(client.waitFor("open\n")) << client.output;
    // A TLS 1.3 client is open before the server has read its Finished.
    ASSERT_TRUE(hub.waitOpened(1));
    std::vector<int> silent;
    for (int i = 0; i < 3; i++)
        silent.push_back(silentConnection(hub.port));
    ASSERT_TRUE(statsReach(hub, [](const xtlslistenerstats &s) { return s.ActiveHandshakes == 3; }));
    EXPECT_TRUE(tuzTlsListenerClose(hub.listener));
    EXPECT_TRUE(tuzTlsListenerClose(hub.listener));
    ASSERT_TRUE(hub.waitUntil([&] { return hub.listenerClosed; }));
    EXPECT_EQ(tuzTlsListenerState(hub.listener), XTLS_LISTENER_CLOSED);
    ASSERT_TRUE(hub.waitCloses(3));
    for (int fd : silent) {
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        EXPECT_TRUE(peerEnded(fd));
        close(fd);
    }
    client.write("after close\n");
    ASSERT_TRUE(client.waitFor("echo after close\n")) << client.output;
    client.closeInput();
    EXPECT_EQ(client.finish(), 0) << client.output;
    xtlslistenerstats st = hub.stats();
    EXPECT_EQ(st.State, XTLS_LISTENER_CLOSED);
    EXPECT_EQ(st.Accepted, 1u);
    EXPECT_EQ(st.Rejected, 3u);
    EXPECT_EQ(st.HandshakeErrors, 0u);
    EXPECT_TRUE(hub.handshakeErrors.empty());
    xnetaddr local;
    EXPECT_FALSE(tuzTlsListenerLocal(hub.listener, &local));
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A thousand connections that never send a byte: beyond the handshake
// bound they wait in the backlog, and the bound's slots go from the ones
// silent longest to the waiting ones, so every one is admitted in turn and
// dropped without a TLS error while the process stays small; a real client
// that comes in the middle of the flood is served.
TEST_P(TlsListenerPeers, SilentFloodNeitherGrowsTheProcessNorKeepsClientsOut)
{
    if (GetParam() != XNET_PORT_IOCP)
        GTEST_SKIP() << "the select port watches at most 63 sockets per worker";
    xtlslistenerconfig config = listenerConfig();
    config.Listen.Backlog = 1024;
    config.HelloTimeout = 800; // the flood goes in eight turns of its grace
    Hub hub;
    ASSERT_TRUE(hub.start(engine, config, true));
    long before = residentKiB();
    std::vector<int> flood;
    for (int i = 0; i < 1000; i++)
        flood.push_back(silentConnection(hub.port));
    std::string out = runPeerScript("stream_peers.py",
                                    "echo " + std::to_string(hub.port) + " '" + ca() + "' 65536 1.3");
    expectClean(out, 1);
    ASSERT_TRUE(statsReach(hub, [](const xtlslistenerstats &s) { return s.Dropped == 1000; }))
        << hub.stats().Dropped << " dropped";
    xtlslistenerstats st = hub.stats();
    EXPECT_EQ(st.PeakHandshakes, XTLS_LISTENER_HANDSHAKE_DEFAULT);
    EXPECT_EQ(st.Handshakes, 1001u);
    EXPECT_EQ(st.Accepted, 1u);
    long grown = residentKiB() - before;
    EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
    for (int fd : flood) {
        EXPECT_TRUE(peerEnded(fd));
        close(fd);
    }
}

// Two hundred silent sockets hold every slot and more wait behind them: a
// real client still gets through.
TEST_P(TlsListenerPeers, SilentSocketsDoNotStopARealClient)
{
    if (GetParam() != XNET_PORT_IOCP)
        GTEST_SKIP() << "the select port watches at most 63 sockets per worker";
    Hub hub;
    ASSERT_TRUE(hub.start(engine, listenerConfig(), true));
    std::vector<int> silent;
    for (int i = 0; i < 200; i++)
        silent.push_back(silentConnection(hub.port));
    ASSERT_TRUE(statsReach(hub, [](const xtlslistenerstats &s) {
        return s.ActiveHandshakes == XTLS_LISTENER_HANDSHAKE_DEFAULT;
    }));
    Child client;
    ASSERT_TRUE(startPython(client, "lines", hub.port));
    client.write("through\n");
    ASSERT_TRUE(client.waitFor("echo through\n")) << client.output;
    client.closeInput();
    EXPECT_EQ(client.finish(), 0) << client.output;
    EXPECT_EQ(hub.stats().Accepted, 1u);
    for (int fd : silent)
        close(fd);
}

// Two thousand python clients at once, sixteen times the handshake bound:
// those beyond it wait in the backlog and every one completes. The
// handshake deadlines are raised here only because the sanitizer build's
// handshakes, beside the clients' own, leave the machine short of CPU.
TEST_P(TlsListenerPeers, TwoThousandClientsAtOnceAllComplete)
{
    if (GetParam() != XNET_PORT_IOCP)
        GTEST_SKIP() << "the select port watches at most 63 sockets per worker";
    xtlslistenerconfig config = listenerConfig();
    config.Listen.Backlog = 4096; // where the clients beyond the bound wait
    config.HelloTimeout = 20000;
    config.Stream.HandshakeTimeout = 60000;
    Hub hub;
    ASSERT_TRUE(hub.start(engine, config, true));
    std::string out = runPeerScript("listener_peers.py", "burst " + std::to_string(hub.port) + " '" + ca() + "' 2000");
    xtlslistenerstats st = hub.stats();
    std::string failures;
    {
        std::lock_guard<std::mutex> lock(hub.m);
        for (size_t i = 0; i < hub.handshakeErrors.size() && i < 3; i++)
            failures += hub.handshakeErrors[i] + "\n";
    }
    EXPECT_EQ(out, "burst 2000 ok 2000\n") << st.HandshakeErrors << " failed handshakes:\n" << failures;
    EXPECT_EQ(st.Accepted, 2000u);
    EXPECT_EQ(st.Handshakes, 2000u);
    EXPECT_EQ(st.Dropped, 0u);
    EXPECT_EQ(st.PeakHandshakes, XTLS_LISTENER_HANDSHAKE_DEFAULT);
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsListenerPeers, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         backendLabel);

}  // namespace
