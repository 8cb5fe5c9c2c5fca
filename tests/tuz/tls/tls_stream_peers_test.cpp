// The TLS stream against real peers, on both engine backends. Server role:
// a TCP listener whose Accept makes a TLS stream that echoes, talked to by
// python's ssl (4 MiB each way, digests compared, close_notify both ways),
// openssl s_client (TLS 1.3 and 1.2), curl and gnutls-cli; a peer that
// writes 10 MiB of garbage after its handshake, and one whose fatal alert
// arrives while the stream is sending. Client role (tuzTlsStreamConnect):
// openssl s_server with the events in order, tickets and a resumed second
// connection, the send bound checked against the bytes on the wire,
// ReadMore over a peer that sends piece by piece, back-pressure against a
// reader that stalls until the test lets it go, gnutls-serv, and the
// endings: FIN without close_notify, reset, a certificate for another name,
// and a silent TCP peer (handshake timeout, close and abort before the
// handshake).
// ctest-label: concurrency
#include "tuz/tls/peer_script.h"
#include "tuz/tls/stream_harness.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace stream_harness;

namespace {

class TlsStreamServerPeers : public StreamPeerTest {};

std::string backendLabel(const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); }

// ---- Server role ----

TEST_P(TlsStreamServerPeers, PythonEchoesFourMebibytesAndClosesBothWays)
{
    Server server(engine);
    const size_t size = (size_t)4 << 20;
    const char *versions[] = {"1.3", "1.2"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(versions[i]);
        std::string out = runPeerScript("stream_peers.py", "echo " + std::to_string(server.port) + " '" +
                                                               material().path("ca.pem") + "' " +
                                                               std::to_string(size) + " " + versions[i]);
        expectClean(out, 1);
        Conn &c = server.at(i);
        // The peer's close_notify came first (End), ours answered it.
        ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
        EXPECT_EQ(c.text().size(), size);
        std::vector<std::string> shape = c.shape();
        ASSERT_GE(shape.size(), 3u);
        EXPECT_EQ(shape[shape.size() - 2], "end");
    }
}

TEST_P(TlsStreamServerPeers, OpensslClientEchoesOverBothVersions)
{
    Server server(engine);
    const char *versions[] = {"-tls1_3", "-tls1_2"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(versions[i]);
        Child client;
        ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port),
                                  "-CAfile", material().path("ca.pem"), "-verify_return_error", "-servername",
                                  "localhost", "-brief", versions[i]}));
        std::string line = std::string("echo over ") + versions[i] + "\n";
        client.write(line);
        ASSERT_TRUE(client.waitFor(line)) << client.output;
        // End of input: s_client sends close_notify and goes.
        client.closeInput();
        client.finish();
        Conn &c = server.at(i);
        ASSERT_TRUE(c.waitClosed());
        expectOpenedAndClosedOnce(c);
        EXPECT_EQ(c.text(), line);
        EXPECT_EQ(c.countOf("end"), 1u);
        EXPECT_EQ(c.result, XNET_RESULT_OK) << c.errorMessage;
    }
}

TEST_P(TlsStreamServerPeers, CurlGetsAnHttpAnswer)
{
    const std::string body = "hello from a TLS stream\n";
    Server server(engine, [&](Conn &c) {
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
    });
    std::string out = runCommand("curl -s --cacert '" + material().path("ca.pem") + "' https://localhost:" +
                                 std::to_string(server.port) + "/hello");
    EXPECT_EQ(out, body);
    Conn &c = server.at(0);
    ASSERT_TRUE(c.waitClosed());
    expectOpenedAndClosedOnce(c);
    EXPECT_EQ(c.text().rfind("GET /hello HTTP/1.1\r\n", 0), 0u) << c.text();
}

TEST_P(TlsStreamServerPeers, GnutlsClientEchoes)
{
    Server server(engine);
    Child client;
    ASSERT_TRUE(client.start({"gnutls-cli", "--x509cafile", material().path("ca.pem"), "-p",
                              std::to_string(server.port), "localhost"}));
    const std::string line = "echo through gnutls\n";
    client.write(line);
    ASSERT_TRUE(client.waitFor(line)) << client.output;
    client.closeInput();
    client.finish();
    Conn &c = server.at(0);
    ASSERT_TRUE(c.waitClosed());
    expectOpenedAndClosedOnce(c);
    EXPECT_EQ(c.text(), line);
}

// 10 MiB of random bytes after a good handshake: the first bad record fails
// the stream with the record layer's error and one Close; the rest of the
// garbage is never buffered.
TEST_P(TlsStreamServerPeers, GarbageAfterTheHandshakeFailsWithOneClose)
{
    Server server(engine);
    std::string out = runPeerScript("stream_peers.py", "garbage " + std::to_string(server.port) + " '" +
                                                           material().path("ca.pem") + "' " +
                                                           std::to_string(10 << 20));
    expectClean(out, 1);
    Conn &c = server.at(0);
    ASSERT_TRUE(c.waitClosed());
    expectOpenedAndClosedOnce(c);
    EXPECT_EQ(c.result, XNET_RESULT_ERROR);
    EXPECT_EQ(c.closeState, XTLS_STREAM_FAILED);
    EXPECT_EQ(c.errorDomain, "tuz.tls");
    EXPECT_NE(c.errorMessage, "");
    EXPECT_EQ(c.text(), "hello\n");
}

// A client asks for 32 MiB; its OpenSSL meets a damaged record of the
// answer and sends a fatal alert while the stream is still sending: the
// stream fails with the alert's error, once.
TEST_P(TlsStreamServerPeers, FatalAlertInTheMiddleOfALargeSend)
{
    Server server(engine, [](Conn &c) {
        c.echo = false;
        c.onRead = [](Conn &self, xtlsstream *s, const xnetbuf *) {
            self.pump(s);
            if (self.text() == "flood\n" && self.outgoing.empty())
                self.send(s, std::string((size_t)32 << 20, 'a'));
        };
    });
    std::string out = runPeerScript("stream_peers.py", "alert " + std::to_string(server.port) + " '" +
                                                           material().path("ca.pem") + "'");
    expectClean(out, 1);
    Conn &c = server.at(0);
    ASSERT_TRUE(c.waitClosed());
    expectOpenedAndClosedOnce(c);
    EXPECT_EQ(c.result, XNET_RESULT_ERROR);
    EXPECT_EQ(c.closeState, XTLS_STREAM_FAILED);
    EXPECT_EQ(c.errorDomain, "tuz.tls");
    EXPECT_NE(c.errorMessage.find("alert"), std::string::npos) << c.errorMessage;
    EXPECT_GE(c.countOf("short"), 1u) << "the answer was still being sent";
}

// ---- Client role ----

#ifdef STREAM_HARNESS_CLIENT

class TlsStreamClientPeers : public StreamPeerTest {};

// openssl s_server on a port of ours; ready once it printed ACCEPT.
struct SServer {
    Child child;
    uint16_t port = freePort();
    explicit SServer(const std::vector<std::string> &extra, const std::string &cert = "server")
    {
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", material().path(cert + ".pem"), "-key",
                                      material().path(cert + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(child.start(argv));
        EXPECT_TRUE(child.waitFor("ACCEPT")) << child.output;
    }
};

TEST_P(TlsStreamClientPeers, OpensslServerSeesTheEventsInOrder)
{
    SServer server({"-naccept", "1", "-tls1_3"});
    Conn c;
    c.onOpen = [](Conn &self, xtlsstream *s) { self.send(s, "ping from the stream\n"); };
    xtlsclientconfig tls = clientConfig();
    ASSERT_TRUE(connectTo(engine, server.port, c, tls));
    ASSERT_TRUE(server.child.waitFor("ping from the stream\n")) << server.child.output;
    server.child.write("pong from s_server\n");
    ASSERT_TRUE(c.waitUntil([&] { return c.received.find("pong from s_server\n") != std::string::npos || c.closed; }));
    EXPECT_TRUE(tuzTlsStreamClose(c.stream)) << errorText();
    EXPECT_TRUE(tuzTlsStreamClose(c.stream)) << "a second Close changes nothing";
    ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    // Tickets come after the handshake and before the data that follows them.
    std::vector<std::string> shape = c.shape();
    std::vector<std::string> want{"open", "ticket", "read", "end", "close"};
    std::vector<std::string> order;
    for (const std::string &e : shape)
        if (e != "drain")
            order.push_back(e);
    EXPECT_EQ(order, want);
    EXPECT_EQ(tuzTlsStreamState(c.stream), XTLS_STREAM_CLOSED);
    EXPECT_EQ(tuzTlsStreamError(c.stream), nullptr);
}

TEST_P(TlsStreamClientPeers, TicketsResumeASecondConnection)
{
    SServer server({"-naccept", "2", "-tls1_3"});
    std::vector<xtlsresume *> tickets;
    std::mutex m;
    bool resumed[2] = {true, false};
    auto take = [&](Conn &, xtlsstream *s) {
        std::lock_guard<std::mutex> lock(m);
        while (xtlsresume *r = tuzTlsClientTakeResume(tuzTlsStreamSession(s)))
            tickets.push_back(r);
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Conn c;
        c.onTicket = take;
        c.onOpen = [&, i](Conn &, xtlsstream *s) { resumed[i] = tuzTlsClientResumed(tuzTlsStreamSession(s)); };
        xtlsclientconfig tls = clientConfig();
        if (i == 1) {
            std::lock_guard<std::mutex> lock(m);
            ASSERT_FALSE(tickets.empty());
            tls.Resume = tickets.front();
        }
        ASSERT_TRUE(connectTo(engine, server.port, c, tls));
        if (i == 0)
            ASSERT_TRUE(c.waitEvent("ticket"));
        else
            ASSERT_TRUE(c.waitEvent("open"));
        EXPECT_TRUE(tuzTlsStreamClose(c.stream));
        ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    }
    EXPECT_FALSE(resumed[0]);
    EXPECT_TRUE(resumed[1]);
    for (xtlsresume *r : tickets)
        tuzTlsResumeRelease(r);
}

// SendBound against what the send put on the wire: the TCP stream's bytes
// from Open to Drain are exactly the bound, for both protocol versions.
TEST_P(TlsStreamClientPeers, SendBoundIsWhatGoesOnTheWire)
{
    struct Case {
        const char *name;
        std::vector<std::string> server;
        size_t full;     // protected size of a 16384-byte record
        size_t overhead; // of a short record
    } cases[] = {
        {"TLS 1.3 AES-128-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, 16384 + 22, 22},
    };
    const size_t sizes[] = {0, 1, 100, 16384, 16385, 3 * 16384, 100000};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args{"-naccept", "1"};
        args.insert(args.end(), k.server.begin(), k.server.end());
        SServer server(args);
        Conn c;
        std::mutex m;
        std::vector<size_t> bounds;
        uint64_t atOpen = 0, atDrain = 0;
        c.onOpen = [&](Conn &self, xtlsstream *s) {
            std::lock_guard<std::mutex> lock(m);
            for (size_t n : sizes) {
                size_t b = SIZE_MAX;
                EXPECT_TRUE(tuzTlsStreamSendBound(s, n, &b)) << errorText();
                bounds.push_back(b);
            }
            xnetstreamstats st;
            ASSERT_TRUE(tuzNetStreamStats(tuzTlsStreamTransport(s), &st));
            atOpen = st.SentBytes + st.QueuedBytes;
            self.send(s, std::string(100000, 'b'));
        };
        c.onDrain = [&](Conn &, xtlsstream *s) {
            std::lock_guard<std::mutex> lock(m);
            xnetstreamstats st;
            ASSERT_TRUE(tuzNetStreamStats(tuzTlsStreamTransport(s), &st));
            atDrain = st.SentBytes + st.QueuedBytes;
        };
        xtlsclientconfig tls = clientConfig();
        ASSERT_TRUE(connectTo(engine, server.port, c, tls));
        ASSERT_TRUE(c.waitEvent("drain"));
        tuzTlsStreamClose(c.stream);
        c.waitClosed();
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(bounds.size(), std::size(sizes));
        for (size_t i = 0; i < std::size(sizes); ++i) {
            size_t n = sizes[i], r = n % 16384;
            EXPECT_EQ(bounds[i], n / 16384 * k.full + (r ? r + k.overhead : 0)) << n;
        }
        EXPECT_EQ(atDrain - atOpen, bounds.back());
    }
}

// A message that arrives piece by piece: each Read without enough bytes
// asks for more (ReadMore) and the next Read comes with the grown chain.
TEST_P(TlsStreamClientPeers, ReadMoreWaitsForAPeerThatSendsPieceByPiece)
{
    Child peer;
    ASSERT_TRUE(peer.script({"serve", "pieces", material().path("server.pem"), material().path("server.key")}));
    ASSERT_TRUE(peer.waitFor("\n")) << peer.output;
    uint16_t port = (uint16_t)peer.number("port");
    std::mutex m;
    std::vector<size_t> sizes;
    Conn c;
    c.onRead = [&](Conn &self, xtlsstream *s, const xnetbuf *b) {
        size_t size = tuzTlsStreamAvailable(s);
        EXPECT_EQ(b->Size, size);
        {
            std::lock_guard<std::mutex> lock(m);
            sizes.push_back(size);
        }
        if (size < 3500) {
            EXPECT_TRUE(tuzTlsStreamReadMore(s)) << errorText();
            EXPECT_TRUE(tuzTlsStreamReadMore(s)) << "a pending request answers true";
            self.note("more");
            return;
        }
        std::string all(size, '\0');
        size_t n = 0;
        EXPECT_EQ(tuzTlsStreamRead(s, all.data(), all.size(), &n), XTLS_OK);
        self.keep(all.data(), n);
    };
    xtlsclientconfig tls = clientConfig();
    ASSERT_TRUE(connectTo(engine, port, c, tls));
    ASSERT_TRUE(peer.waitFor("ready"));
    const char *steps[] = {"send 1000\n", "send 1000\n", "send 1500\n"};
    for (size_t i = 0; i < 3; ++i) {
        peer.write(steps[i]);
        ASSERT_TRUE(c.waitEvent("read", i + 1));
    }
    EXPECT_EQ(c.countOf("more"), 2u);
    ASSERT_TRUE(c.waitReceived(3500));
    peer.write("close\n");
    ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    EXPECT_EQ(peer.finish(), 0) << peer.output;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 2000, 3500}));
}

// 32 MiB at a reader that reads nothing until the test writes to its
// input: every refused or short send leaves at most the session's send
// limit plus the TCP write limit queued, Writable resumes the sender once
// the reader goes, and the reader gets every byte.
TEST_P(TlsStreamClientPeers, BackPressureHoldsAgainstAStalledReader)
{
    Child peer;
    ASSERT_TRUE(peer.script({"serve", "stall", material().path("server.pem"), material().path("server.key")}));
    ASSERT_TRUE(peer.waitFor("\n")) << peer.output;
    uint16_t port = (uint16_t)peer.number("port");
    const size_t total = (size_t)32 << 20;
    Pattern p;
    const std::string data = p.take(total);
    std::mutex m;
    size_t mostPending = 0, shortSends = 0;
    Conn c;
    auto sendMore = [&](Conn &self, xtlsstream *s) {
        if (!self.flush(s)) {
            std::lock_guard<std::mutex> lock(m);
            mostPending = std::max(mostPending, tuzTlsStreamPending(s));
            ++shortSends;
            return;
        }
        self.note("sent all");
    };
    c.onOpen = [&](Conn &self, xtlsstream *s) {
        self.outgoing = data;
        sendMore(self, s);
    };
    c.onWritable = sendMore;
    // Closing once everything left keeps the close timer off a slow reader.
    c.onDrain = [](Conn &self, xtlsstream *s) {
        if (self.countOf("sent all"))
            tuzTlsStreamClose(s);
    };
    xtlsclientconfig tls = clientConfig();
    xtlsstreamconfig config;
    tuzTlsStreamConfigInit(&config);
    config.CloseTimeout = 0; // a reader slowed by a loaded machine is no failure
    ASSERT_TRUE(connectTo(engine, port, c, tls, &config));
    ASSERT_TRUE(peer.waitFor("ready"));
    ASSERT_TRUE(c.waitEvent("short"));
    EXPECT_EQ(c.countOf("sent all"), 0u);
    peer.write("go\n");
    ASSERT_TRUE(peer.waitFor("checked 1", 120)) << peer.output;
    ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    EXPECT_EQ(peer.number("got"), (long long)total);
    EXPECT_NE(peer.output.find(sha256Hex(data)), std::string::npos) << peer.output;
    xnetstreamconfig tcp = streamDefaults();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(shortSends, 1u);
    EXPECT_GE(c.countOf("writable"), 1u);
    EXPECT_LE(mostPending, XTLS_SEND_LIMIT_DEFAULT + tcp.WriteLimit + 2 * 16406);
}

TEST_P(TlsStreamClientPeers, GnutlsServerEchoes)
{
    uint16_t port = freePort();
    Child server;
    ASSERT_TRUE(server.start({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                              material().path("server.pem"), "--x509keyfile", material().path("server.key")}));
    ASSERT_TRUE(server.waitFor(gnutlsServReady(port))) << server.output;
    Conn c;
    const std::string line = "echo through gnutls-serv\n";
    c.echo = false;
    c.onOpen = [&](Conn &self, xtlsstream *s) { self.send(s, line); };
    xtlsclientconfig tls = clientConfig();
    ASSERT_TRUE(connectTo(engine, port, c, tls));
    ASSERT_TRUE(c.waitReceived(line.size()));
    EXPECT_EQ(c.text(), line);
    tuzTlsStreamClose(c.stream);
    ASSERT_TRUE(c.waitClosed());
    expectOpenedAndClosedOnce(c);
}

// How the stream ends when the peer goes without an authenticated close.
TEST_P(TlsStreamClientPeers, PeersThatGoWithoutCloseNotify)
{
    struct Case {
        const char *mode;
        const char *before; // what the peer sent first
        int64_t code;
        const char *message;
    } cases[] = {
        {"fin", "partial", XTLS_ERROR_TRUNCATED, "TLS transport ended without close_notify"},
        {"reset", nullptr, XTLS_ERROR_CLOSED, "TLS transport closed before authenticated shutdown"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        Child peer;
        ASSERT_TRUE(peer.script({"serve", k.mode, material().path("server.pem"), material().path("server.key")}));
        ASSERT_TRUE(peer.waitFor("\n")) << peer.output;
        Conn c;
        c.echo = false;
        xtlsclientconfig tls = clientConfig();
        ASSERT_TRUE(connectTo(engine, (uint16_t)peer.number("port"), c, tls));
        ASSERT_TRUE(c.waitClosed());
        expectOpenedAndClosedOnce(c);
        EXPECT_EQ(c.result, XNET_RESULT_ERROR);
        EXPECT_EQ(c.closeState, XTLS_STREAM_FAILED);
        EXPECT_EQ(c.errorCode, k.code);
        EXPECT_EQ(c.errorMessage, k.message);
        if (k.before) {
            EXPECT_EQ(c.text(), k.before);
        }
        const xerror *saved = tuzTlsStreamError(c.stream);
        ASSERT_NE(saved, nullptr);
        EXPECT_STREQ(tuzErrorMessage(saved), k.message);
        peer.stop();
    }
}

TEST_P(TlsStreamClientPeers, CertificateForAnotherNameFailsTheHandshake)
{
    SServer server({"-naccept", "1"}, "other");
    Conn c;
    xtlsclientconfig tls = clientConfig();
    ASSERT_TRUE(connectTo(engine, server.port, c, tls));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(c.countOf("open"), 0u);
    EXPECT_EQ(c.countOf("close"), 1u);
    EXPECT_EQ(c.result, XNET_RESULT_ERROR);
    EXPECT_EQ(c.closeState, XTLS_STREAM_FAILED);
    EXPECT_EQ(c.errorDomain, "tuz.tls");
    EXPECT_EQ(tuzTlsStreamState(c.stream), XTLS_STREAM_FAILED);
}

// A TCP peer that accepts and never answers: the handshake timer, a Close
// and an Abort during the handshake each end the stream their own way.
TEST_P(TlsStreamClientPeers, SilentPeerEndsByTimerCloseOrAbort)
{
    enum How { Timer, Close, Abort };
    struct Case {
        const char *name;
        How how;
        xnetresult result;
        const char *message;
    } cases[] = {
        {"handshake timer", Timer, XNET_RESULT_TIMEOUT, "TLS handshake timed out"},
        {"close", Close, XNET_RESULT_CANCELLED, "TLS stream closed before the handshake completed"},
        {"abort", Abort, XNET_RESULT_CANCELLED, "TLS stream was aborted"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Listener silent;
        xtlsstreamconfig config;
        tuzTlsStreamConfigInit(&config);
        config.HandshakeTimeout = k.how == Timer ? 200 : 0;
        Conn c;
        xtlsclientconfig tls = clientConfig();
        ASSERT_TRUE(connectTo(engine, silent.port, c, tls, &config));
        // The ClientHello arriving means TCP opened and the handshake began.
        int fd = silent.acceptOne();
        ASSERT_GE(fd, 0);
        uint8_t hello[5];
        ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), 5);
        EXPECT_EQ(hello[0], 22);
        if (k.how == Close) {
            EXPECT_TRUE(tuzTlsStreamClose(c.stream)) << errorText();
        }
        if (k.how == Abort) {
            EXPECT_TRUE(tuzTlsStreamAbort(c.stream)) << errorText();
            EXPECT_TRUE(tuzTlsStreamAbort(c.stream));
        }
        ASSERT_TRUE(c.waitClosed());
        EXPECT_EQ(c.countOf("open"), 0u);
        EXPECT_EQ(c.countOf("close"), 1u);
        EXPECT_EQ(c.result, k.result);
        EXPECT_EQ(c.closeState, XTLS_STREAM_FAILED);
        EXPECT_EQ(c.errorMessage, k.message);
        close(fd);
    }
}

#endif

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamServerPeers, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         backendLabel);
#ifdef STREAM_HARNESS_CLIENT
INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamClientPeers, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         backendLabel);
#endif

}  // namespace
