// The TLS stream object: configuration defaults, the creation forms and
// their refusals in order, the worker check and the pin rules with their
// messages, event replacement before and after Open, references (also
// dropped from inside Close) and the snapshots. Server streams come from a
// TCP listener's Accept with a raw loopback socket as the peer; both engine
// backends run every case.
// ctest-label: concurrency
#include <tuz/error.h>
#include <tuz/tls_stream.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls/session_internal.h"
#include "tls/stream_internal.h"
#include "tuz/expect_error.h"
#include "tuz/net/stream_test_util.h"
#include "tuz/peer_util.h"
#include "tuz/tls/client_pki.h"

namespace {

constexpr cstr kTls = "tuz.tls";

void expectTls(xerrkind kind, int32_t code, cstr op, cstr message)
{
    expectError({kind, kTls, code, op, message});
}

void expectWorker(cstr op) { expectTls(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream operation requires its network worker"); }

xtlsclientconfig clientConfig()
{
    xtlsclientconfig c;
    tuzTlsClientConfigInit(&c);
    c.Verifier = client_pki::pki().verifier;
    c.ServerName = xstrview{"server.test", 11};
    return c;
}

xtlsserverconfig serverConfig()
{
    xtlsserverconfig c;
    tuzTlsServerConfigInit(&c);
    c.Identity = client_pki::pki().identity("p256");
    return c;
}

// Logs the stream's events; Close keeps its result and error text.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    bool closed = false;
    xnetresult result = XNET_RESULT_OK;
    std::string error;
    std::function<void(xtlsstream *)> onOpen, onClose;

    static xtlsstreamevents table()
    {
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *s, ptr d) {
            auto *r = static_cast<Events *>(d);
            r->note("open");
            if (r->onOpen)
                r->onOpen(s);
        };
        e.Close = [](xtlsstream *s, xnetresult res, const xerror *err, ptr d) {
            auto *r = static_cast<Events *>(d);
            if (r->onClose)
                r->onClose(s);
            std::lock_guard<std::mutex> lock(r->m);
            r->log.push_back("close");
            r->closed = true;
            r->result = res;
            r->error = err ? tuzErrorMessage(err) : "";
            r->cv.notify_all();
        };
        return e;
    }
    void note(const char *what)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(what);
        cv.notify_all();
    }
    void waitClosed()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return closed; });
    }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        return (size_t)std::count(log.begin(), log.end(), what);
    }
};

// A one-worker engine with a loopback TCP listener whose Accept runs the
// test's handler on the worker; the peers are raw sockets.
class TlsStream : public ::testing::TestWithParam<xnetportbackend> {
protected:
    void SetUp() override
    {
        tuzClearError();
        ASSERT_NE(client_pki::pki().identity("p256"), nullptr);
        engine = startEngine(1, GetParam());
    }
    void TearDown() override
    {
        if (listener) {
            tuzNetListenerClose(listener);
            listenerClosed.wait();
            tuzNetListenerDestroy(listener);
        }
        EXPECT_TRUE(eventually([&] {
            if (tuzNetEngineDestroy(engine))
                return true;
            tuzClearError();
            return false;
        }));
        tuzClearError();
    }

    void listen(const std::function<void(xnetlistenconfig &)> &tweak = {})
    {
        xnetlistenconfig c = loopbackListenConfig();
        if (tweak)
            tweak(c);
        xnetlistenerevents ev = {};
        ev.Accept = [](xnetlistener *, xnetstream *s, ptr d) { return static_cast<TlsStream *>(d)->accept(s); };
        ev.Close = [](xnetlistener *, ptr d) { static_cast<TlsStream *>(d)->listenerClosed.count_down(); };
        listener = tuzNetListen(engine, &c, &ev, nullptr, this);
        ASSERT_NE(listener, nullptr) << tuzErrorMessage(tuzGetError());
        xnetaddr a;
        ASSERT_TRUE(tuzNetListenerLocal(listener, &a));
        port = a.Port;
    }

    bool accept(xnetstream *s)
    {
        std::lock_guard<std::mutex> lock(m);
        bool taken = onAccept(s);
        accepted.push_back(taken ? s : nullptr);
        cv.notify_all();
        return taken;
    }

    // Connects a raw peer and waits until the listener's Accept returned.
    int connectPeer()
    {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(m);
            before = accepted.size();
        }
        int fd = dialLoopback(port);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return accepted.size() > before; });
        return fd;
    }

    // Under the lock: the worker reads it in Accept.
    void acceptWith(std::function<bool(xnetstream *)> f)
    {
        std::lock_guard<std::mutex> lock(m);
        onAccept = std::move(f);
    }

    // A server TLS stream made inside Accept.
    xtlsstream *acceptTls(Events &events, int *peer, const xtlsstreamconfig *config = nullptr)
    {
        xtlsstream *out = nullptr;
        acceptWith([&](xnetstream *t) {
            xtlsserverconfig sc = serverConfig();
            xtlsstreamevents ev = Events::table();
            bool ok = tuzTlsStreamAccept(t, &sc, config, &ev, &events, &out);
            if (!ok)
                failure = tuzErrorMessage(tuzGetError());
            return ok;
        });
        *peer = connectPeer();
        return out;
    }

    // Aborts the stream, waits for its one Close and drops the reference.
    void finish(xtlsstream *s, Events &events)
    {
        EXPECT_TRUE(tuzTlsStreamAbort(s));
        events.waitClosed();
        EXPECT_EQ(events.count("close"), 1u);
        EXPECT_EQ(events.result, XNET_RESULT_CANCELLED);
        EXPECT_EQ(events.error, "TLS stream was aborted");
        tuzTlsStreamDestroy(s);
    }

    void onWorker(const std::function<void()> &f)
    {
        runOn(engine, 0, [&](xnetworker *) { f(); });
    }

    xnetengine *engine = nullptr;
    xnetlistener *listener = nullptr;
    std::latch listenerClosed{1};
    uint16_t port = 0;
    std::mutex m;
    std::condition_variable cv;
    std::function<bool(xnetstream *)> onAccept = [](xnetstream *) { return true; };
    std::vector<xnetstream *> accepted;
    std::string failure;
};

TEST(TlsStreamConfig, DefaultsAndNullRecord)
{
    xtlsstreamconfig c;
    memset(&c, 0xA5, sizeof c);
    ASSERT_TRUE(tuzTlsStreamConfigInit(&c));
    EXPECT_EQ(c.HandshakeTimeout, 10000);
    EXPECT_EQ(c.CloseTimeout, 5000);
    EXPECT_EQ(c.AsyncBytesLimit, 1048576u);
    EXPECT_EQ(c.AsyncCountLimit, 1024u);
    EXPECT_EQ(c.AsyncBatch, 64u);
    EXPECT_FALSE(tuzTlsStreamConfigInit(nullptr));
    expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-stream-config", "TLS stream config is null");
}

// Null arguments, before anything else is looked at.
TEST(TlsStreamRefusals, NullArguments)
{
    tuzClearError();
    xtlsstream *out = reinterpret_cast<xtlsstream *>(1);
    xnetaddr a = {};
    xtlsstreamevents ev = {};
    struct Case {
        std::function<bool()> call;
        cstr op, message;
    } cases[] = {
        {[&] { return tuzTlsStreamConnect(nullptr, &a, 0, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr; },
         "connect-tls-stream", "TLS stream engine or remote address is null"},
        {[&] {
             return tuzTlsStreamConnect(reinterpret_cast<xnetengine *>(8), nullptr, 0, nullptr, nullptr, nullptr,
                                        nullptr, nullptr) != nullptr;
         },
         "connect-tls-stream", "TLS stream engine or remote address is null"},
        {[&] { return tuzTlsStreamClient(nullptr, nullptr, nullptr, nullptr, nullptr, &out); }, "start-tls-client",
         "TLS client transport or output is null"},
        {[&] { return tuzTlsStreamAttach(nullptr, nullptr, nullptr, nullptr, nullptr, &out); },
         "attach-tls-stream", "TLS transport, session or output is null"},
        {[&] { return tuzTlsStreamAccept(nullptr, nullptr, nullptr, nullptr, nullptr, &out); },
         "accept-tls-stream", "TLS stream transport or output is null"},
        {[&] { return tuzTlsStreamRef(nullptr) != nullptr; }, "retain-tls-stream", "TLS stream is null"},
        {[&] { return tuzTlsStreamState(nullptr) != XTLS_STREAM_FAILED; }, "state-tls-stream",
         "TLS stream is null"},
        {[&] { return tuzTlsStreamSession(nullptr) != nullptr; }, "session-tls-stream", "TLS stream is null"},
        {[&] { return tuzTlsStreamSetEvents(nullptr, &ev, nullptr); }, "set-tls-stream-events",
         "TLS stream is null"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_FALSE(c.call());
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, c.op, c.message);
    }
    EXPECT_EQ(out, nullptr) << "a refused creation clears its output";

    // Snapshots of nothing are empty and raise nothing; Destroy ignores null.
    tuzTlsStreamDestroy(nullptr);
    EXPECT_EQ(tuzTlsStreamData(nullptr), nullptr);
    EXPECT_EQ(tuzTlsStreamTransport(nullptr), nullptr);
    EXPECT_EQ(tuzTlsStreamError(nullptr), nullptr);
    EXPECT_EQ(tuzTlsStreamAvailable(nullptr), 0u);
    EXPECT_EQ(tuzTlsStreamPending(nullptr), 0u);
    EXPECT_EQ(tuzGetError(), nullptr);
    // The any-thread calls fail their pin.
    EXPECT_FALSE(tuzTlsStreamClose(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzTlsStreamAbort(nullptr));
    expectArgument();
}

TEST_P(TlsStream, ConnectChecksItsConfigurations)
{
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, 4, 9);
    void (*zeroes[])(xtlsstreamconfig &) = {
        [](xtlsstreamconfig &c) { c.AsyncBytesLimit = 0; },
        [](xtlsstreamconfig &c) { c.AsyncCountLimit = 0; },
        [](xtlsstreamconfig &c) { c.AsyncBatch = 0; },
    };
    for (auto zeroOne : zeroes) {
        xtlsstreamconfig zero;
        tuzTlsStreamConfigInit(&zero);
        zeroOne(zero);
        EXPECT_EQ(tuzTlsStreamConnect(engine, &a, 0, nullptr, nullptr, &zero, nullptr, nullptr), nullptr);
        expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "configure-tls-stream", "TLS stream asynchronous limits must be nonzero");
    }
    // The network layer judges the transport configuration.
    xnetstreamconfig bad = streamDefaults();
    bad.ReadSize = 0;
    EXPECT_EQ(tuzTlsStreamConnect(engine, &a, 0, &bad, nullptr, nullptr, nullptr, nullptr), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STRNE(tuzErrorDomain(e), kTls);
    tuzClearError();
}

TEST_P(TlsStream, AcceptMakesAServerStreamInHandshake)
{
    listen();
    Events events;
    xtlsstream *s = nullptr;
    xnetstream *transport = nullptr;
    acceptWith([&](xnetstream *t) {
        xtlsserverconfig sc = serverConfig();
        xtlsstreamevents ev = Events::table();
        // Refusals first: each leaves the TCP stream as it was.
        EXPECT_FALSE(tuzTlsStreamAccept(t, &sc, nullptr, &ev, &events, nullptr));
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "accept-tls-stream", "TLS stream transport or output is null");
        xtlsstreamconfig zero;
        tuzTlsStreamConfigInit(&zero);
        zero.AsyncCountLimit = 0;
        EXPECT_FALSE(tuzTlsStreamAccept(t, &sc, &zero, &ev, &events, &s));
        expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "configure-tls-stream", "TLS stream asynchronous limits must be nonzero");
        EXPECT_EQ(s, nullptr);

        EXPECT_TRUE(tuzTlsStreamAccept(t, &sc, nullptr, &ev, &events, &s)) << tuzErrorMessage(tuzGetError());
        transport = t;
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_HANDSHAKE);
        EXPECT_EQ(tuzTlsSessionRole(tuzTlsStreamSession(s)), XTLS_SERVER);
        EXPECT_EQ(tuzTlsSessionState(tuzTlsStreamSession(s)), XTLS_STATE_HANDSHAKE);
        // Not open yet: events stay.
        EXPECT_FALSE(tuzTlsStreamSetEvents(s, nullptr, nullptr));
        expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-stream-events", "TLS stream events require an open stream");
        return s != nullptr;
    });
    int peer = connectPeer();
    ASSERT_NE(s, nullptr) << failure;
    EXPECT_EQ(tuzTlsStreamTransport(s), transport);
    EXPECT_EQ(tuzTlsStreamData(s), &events);
    EXPECT_EQ(tuzNetStreamData(transport), s) << "the TLS stream's TCP table is installed";
    EXPECT_EQ(tuzTlsStreamAvailable(s), 0u);
    EXPECT_EQ(tuzTlsStreamError(s), nullptr);

    // The published TCP stream cannot be accepted again, nor from here.
    xtlsstream *again = nullptr;
    xtlsserverconfig sc = serverConfig();
    cstr unpublished = "TLS accept requires an unpublished TCP stream on its worker";
    EXPECT_FALSE(tuzTlsStreamAccept(transport, &sc, nullptr, nullptr, nullptr, &again));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "accept-tls-stream", unpublished);
    onWorker([&] {
        EXPECT_FALSE(tuzTlsStreamAccept(transport, &sc, nullptr, nullptr, nullptr, &again));
        expectTls(XERR_STATE, XTLS_ERROR_STATE, "accept-tls-stream", unpublished);
    });
    EXPECT_EQ(again, nullptr);
    finish(s, events);
    close(peer);
}

// The TCP send queue must hold what the session may queue (SendLimit
// 262144 by default).
TEST_P(TlsStream, AcceptRefusesATcpWriteLimitBelowTheSendLimit)
{
    listen([](xnetlistenconfig &c) {
        c.Stream.WriteHighWater = 65536;
        c.Stream.WriteLowWater = 16384;
        c.Stream.WriteLimit = XTLS_SEND_LIMIT_DEFAULT - 1;
    });
    Events events;
    int peer;
    EXPECT_EQ(acceptTls(events, &peer), nullptr);
    EXPECT_EQ(failure, "TCP write limit is smaller than the TLS send limit");
    EXPECT_TRUE(peerEnded(peer)) << "the refused connection is closed";
    close(peer);
}

TEST_P(TlsStream, AcceptTakesAWriteLimitEqualToTheSendLimit)
{
    listen([](xnetlistenconfig &c) { c.Stream.WriteLimit = XTLS_SEND_LIMIT_DEFAULT; });
    Events events;
    int peer;
    xtlsstream *s = acceptTls(events, &peer);
    ASSERT_NE(s, nullptr) << failure;
    finish(s, events);
    close(peer);
}

// Worker operations called from another thread, and every entry of a
// retired stream.
TEST_P(TlsStream, WorkerCheckAndRetirement)
{
    listen();
    Events events;
    int peer;
    xtlsstream *s = acceptTls(events, &peer);
    ASSERT_NE(s, nullptr) << failure;

    // Every worker operation, each under its own tag; true means it did
    // what it was asked.
    uint8_t byte = 0;
    size_t n = 0;
    xnetspan span = {};
    xtlsstreamevents ev = {};
    struct Case {
        cstr op;
        std::function<bool()> call;
    } cases[] = {
        {"session-tls-stream", [&] { return tuzTlsStreamSession(s) != nullptr; }},
        {"set-tls-stream-events", [&] { return tuzTlsStreamSetEvents(s, &ev, nullptr); }},
        {"buffer-tls-stream", [&] { return tuzTlsStreamBuffer(s) != nullptr; }},
        {"pullup-tls-stream", [&] { return tuzTlsStreamPullup(s, 1, &span); }},
        {"read-tls-stream", [&] { return tuzTlsStreamRead(s, &byte, 1, &n) != XTLS_ERROR; }},
        {"consume-tls-stream", [&] { return tuzTlsStreamConsume(s, 1); }},
        {"read-more-tls-stream", [&] { return tuzTlsStreamReadMore(s); }},
        {"send-tls-stream", [&] { return tuzTlsStreamSend(s, &byte, 1, &n) != XTLS_ERROR; }},
        {"send-tls-stream", [&] { return tuzTlsStreamSendVec(s, &span, 0, &n) != XTLS_ERROR; }},
        {"flush-tls-stream", [&] { return tuzTlsStreamFlush(s) != XTLS_ERROR; }},
        {"bound-tls-stream-send", [&] { return tuzTlsStreamSendBound(s, 1, &n); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_FALSE(c.call());
        expectWorker(c.op);
    }

    // Retirement bars every entry, the any-thread ones too; snapshots
    // still answer.
    s->Flags.fetch_or(XTLS_STREAM_RETIRED);
    EXPECT_EQ(tuzTlsStreamRef(s), nullptr);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "retain-tls-stream",
              "TLS stream is retired or its reference count is exhausted");
    EXPECT_FALSE(tuzTlsStreamClose(s));
    expectState();
    EXPECT_FALSE(tuzTlsStreamAbort(s));
    expectState();
    onWorker([&] {
        for (auto &c : cases) {
            SCOPED_TRACE(c.op);
            EXPECT_FALSE(c.call());
            expectState();
        }
    });
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_HANDSHAKE);
    EXPECT_EQ(tuzTlsStreamData(s), &events);
    EXPECT_EQ(tuzTlsStreamTransport(s), accepted.back());
    s->Flags.fetch_and(~XTLS_STREAM_RETIRED);

    finish(s, events);
    close(peer);
}

TEST_P(TlsStream, ReferencesOutliveCloseAndMayEndInsideIt)
{
    listen();
    Events events;
    int peer;
    xtlsstream *s = acceptTls(events, &peer);
    ASSERT_NE(s, nullptr) << failure;
    EXPECT_EQ(tuzTlsStreamRef(s), s);
    // The extra reference is dropped by Close itself; the creator's survives.
    events.onClose = [](xtlsstream *st) { tuzTlsStreamDestroy(st); };
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    events.waitClosed();
    EXPECT_TRUE(eventually([&] { return tuzTlsStreamState(s) == XTLS_STREAM_FAILED; }));
    EXPECT_NE(tuzTlsStreamTransport(s), nullptr) << "the transport lives as long as the stream";
    tuzTlsStreamDestroy(s);
    close(peer);

    // The last reference dropped inside Close.
    Events last;
    xtlsstream *t = acceptTls(last, &peer);
    ASSERT_NE(t, nullptr) << failure;
    last.onClose = [](xtlsstream *st) { tuzTlsStreamDestroy(st); };
    EXPECT_TRUE(tuzTlsStreamAbort(t));
    last.waitClosed();
    close(peer);
}

// Attach: the TCP stream must be open both ways and published, on its
// worker, with nothing pending; the session in its handshake. A refusal
// leaves both as they were.
TEST_P(TlsStream, AttachRefusalsLeaveEverythingAsItWas)
{
    Recorder tcp;
    tcp.hold = true;
    xnetstreamevents tcpEvents = Recorder::events();
    acceptWith([&](xnetstream *t) { return tuzNetStreamSetEvents(t, &tcpEvents, &tcp); });
    listen();
    xtlsserverconfig sc = serverConfig();

    struct Case {
        const char *name;
        std::function<void(xnetstream *, int)> prepare; // on the test thread
        bool fromWorker;
        cstr message;
    } cases[] = {
        {"foreign thread", nullptr, false, "TLS attach requires a bidirectional open TCP stream on its worker"},
        {"our write shut down", [](xnetstream *t, int) { tuzNetStreamShutdownWrite(t); }, true,
         "TLS attach requires a bidirectional open TCP stream on its worker"},
        {"peer's FIN",
         [&](xnetstream *, int fd) {
             shutdown(fd, SHUT_WR);
             tcp.waitEvent("end");
         },
         true, "TLS attach requires a bidirectional open TCP stream on its worker"},
        {"unread input",
         [&](xnetstream *, int fd) {
             ASSERT_EQ(write(fd, "x", 1), 1);
             tcp.waitEvent("read");
         },
         true, "TLS attach requires a bidirectional open TCP stream on its worker"},
        {"session failed", nullptr, true, "TLS attach requires a session in handshake state"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(tcp.m);
            tcp.log.clear();
            tcp.closed = false;
        }
        int peer = connectPeer();
        xnetstream *t = accepted.back();
        ASSERT_NE(t, nullptr);
        if (c.prepare)
            c.prepare(t, peer);
        xtlssession *session = nullptr;
        onWorker([&] { session = tuzTlsServerCreate(&sc, nullptr); });
        ASSERT_NE(session, nullptr);
        if (std::string(c.name) == "session failed") {
            uint8_t junk[64] = {0x16, 0x03, 0x01, 0x00, 0x3B, 0x77};
            EXPECT_EQ(tuzTlsSessionFeed(session, junk, sizeof junk), XTLS_OK);
            EXPECT_EQ(tuzTlsServerDrive(session), XTLS_ERROR);
            tuzClearError();
            EXPECT_EQ(tuzTlsSessionState(session), XTLS_STATE_FAILED);
        }
        xtlsstream *out = reinterpret_cast<xtlsstream *>(1);
        auto attach = [&] {
            EXPECT_FALSE(tuzTlsStreamAttach(t, session, nullptr, nullptr, nullptr, &out));
            expectTls(XERR_STATE, XTLS_ERROR_STATE, "attach-tls-stream", c.message);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(session->Feed.Pool, nullptr) << "the session keeps its pool";
            EXPECT_EQ(tuzNetStreamData(t), &tcp) << "the TCP stream keeps its events";
        };
        if (c.fromWorker)
            onWorker(attach);
        else
            attach();
        tuzTlsSessionDestroy(session);
        EXPECT_TRUE(tuzNetStreamAbort(t));
        tcp.waitClosed();
        tuzNetStreamDestroy(t);
        close(peer);
    }
}

TEST_P(TlsStream, AttachAdoptsTheStreamAndTheSession)
{
    Recorder tcp;
    xnetstreamevents tcpEvents = Recorder::events();
    acceptWith([&](xnetstream *t) { return tuzNetStreamSetEvents(t, &tcpEvents, &tcp); });
    listen();
    int peer = connectPeer();
    xnetstream *t = accepted.back();
    ASSERT_NE(t, nullptr);
    tcp.waitEvent("open");
    xtlsserverconfig sc = serverConfig();
    xtlssession *session = tuzTlsServerCreate(&sc, nullptr);
    ASSERT_NE(session, nullptr);
    Events events;
    xtlsstream *s = nullptr;
    xtlsstreamevents ev = Events::table();
    onWorker([&] {
        xtlsstream *none = reinterpret_cast<xtlsstream *>(1);
        EXPECT_FALSE(tuzTlsStreamAttach(t, session, nullptr, &ev, &events, nullptr));
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "attach-tls-stream", "TLS transport, session or output is null");
        EXPECT_FALSE(tuzTlsStreamAttach(t, nullptr, nullptr, &ev, &events, &none));
        expectTls(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "attach-tls-stream", "TLS transport, session or output is null");
        EXPECT_EQ(none, nullptr);
        ASSERT_TRUE(tuzTlsStreamAttach(t, session, nullptr, &ev, &events, &s)) << tuzErrorMessage(tuzGetError());
        // The open step ran at once: the session is on the worker's pool.
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_HANDSHAKE);
        EXPECT_EQ(tuzTlsStreamSession(s), session);
        EXPECT_NE(session->Feed.Pool, nullptr);
    });
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tuzNetStreamData(t), s);
    EXPECT_EQ(tuzTlsStreamTransport(s), t);
    // Both references are the stream's now.
    finish(s, events);
    EXPECT_FALSE(tcp.closed) << "the old TCP events are gone";
    close(peer);
}

// A python3 client that sends "pi", waits for one byte, sends "ng",
// expects the echo of "ping" and closes with close_notify; its output is
// the echo.
std::string pythonClient(uint16_t port)
{
    return runCommand(std::string("python3 -c \"") +
                      "import socket, ssl\n"
                      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                      "c.check_hostname = False\n"
                      "c.verify_mode = ssl.CERT_NONE\n"
                      "s = c.wrap_socket(socket.create_connection(('127.0.0.1', " +
                      std::to_string(port) +
                      ")))\n"
                      "s.sendall(b'pi')\n"
                      "s.recv(1)\n"
                      "s.sendall(b'ng')\n"
                      "got = b''\n"
                      "while len(got) < 4:\n"
                      "    got += s.recv(4 - len(got))\n"
                      "print(got.decode())\n"
                      "s.unwrap()\n"
                      "\"");
}

// The protocol layer that takes over from Open: the new table gets Read
// (whose ReadMore bars a second replacement), End and Close; the first
// table gets nothing after Open.
TEST_P(TlsStream, EventsAreReplacedFromOpen)
{
    listen();
    Events first, second;
    struct Layer {
        Events *events;
        int reads = 0;
        bool refusedWithReadMore = false;
    } layer{&second};
    xtlsstreamevents next = Events::table();
    next.Read = [](xtlsstream *s, const xnetbuf *b, ptr d) {
        auto *l = static_cast<Layer *>(d);
        l->reads++;
        size_t written = 0;
        if (b->Size < 4) {
            // Half a message: keep it, and let the peer send the rest.
            EXPECT_TRUE(tuzTlsStreamReadMore(s)) << tuzErrorMessage(tuzGetError());
            EXPECT_EQ(tuzTlsStreamSend(s, "+", 1, &written), XTLS_OK);
            EXPECT_FALSE(tuzTlsStreamSetEvents(s, nullptr, nullptr));
            expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-stream-events",
                      "TLS stream has a pending incremental read");
            l->refusedWithReadMore = true;
            return;
        }
        uint8_t text[4];
        tuzNetBufPeek(b, 0, text, 4);
        EXPECT_EQ(tuzTlsStreamSend(s, text, 4, &written), XTLS_OK);
        EXPECT_TRUE(tuzTlsStreamConsume(s, 4));
    };
    next.End = [](xtlsstream *s, ptr d) {
        static_cast<Layer *>(d)->events->note("end");
        EXPECT_TRUE(tuzTlsStreamClose(s));
    };
    next.Open = [](xtlsstream *, ptr d) { static_cast<Layer *>(d)->events->note("open"); };
    next.Close = [](xtlsstream *s, xnetresult r, const xerror *e, ptr d) {
        Events::table().Close(s, r, e, static_cast<Layer *>(d)->events);
    };
    first.onOpen = [&](xtlsstream *s) {
        EXPECT_TRUE(tuzTlsStreamSetEvents(s, &next, &layer)) << tuzErrorMessage(tuzGetError());
    };
    xtlsstream *s = nullptr;
    acceptWith([&](xnetstream *t) {
        xtlsserverconfig sc = serverConfig();
        xtlsstreamevents ev = Events::table();
        return tuzTlsStreamAccept(t, &sc, nullptr, &ev, &first, &s);
    });
    std::string echo;
    std::thread peer([&] { echo = pythonClient(port); });
    second.waitClosed();
    peer.join();
    EXPECT_EQ(echo, "ping\n");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(first.log, std::vector<std::string>{"open"});
    EXPECT_EQ(second.log, (std::vector<std::string>{"end", "close"}));
    EXPECT_EQ(second.result, XNET_RESULT_OK) << second.error;
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
    EXPECT_EQ(tuzTlsStreamData(s), &layer);
    EXPECT_EQ(layer.reads, 2);
    EXPECT_TRUE(layer.refusedWithReadMore);

    // Once closed, not even the worker may replace them.
    onWorker([&] {
        EXPECT_FALSE(tuzTlsStreamSetEvents(s, nullptr, nullptr));
        expectTls(XERR_STATE, XTLS_ERROR_STATE, "set-tls-stream-events", "TLS stream events require an open stream");
    });
    tuzTlsStreamDestroy(s);
}

TEST_P(TlsStream, ConnectRefusals)
{
    listen();
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, 4, port);
    xtlsclientconfig cc = clientConfig();
    xnetstreamconfig small = streamDefaults();
    small.WriteHighWater = 65536;
    small.WriteLowWater = 16384;
    small.WriteLimit = XTLS_SEND_LIMIT_DEFAULT - 1;
    EXPECT_EQ(tuzTlsStreamConnect(engine, &a, 0, &small, &cc, nullptr, nullptr, nullptr), nullptr);
    expectTls(XERR_RANGE, XTLS_ERROR_LIMIT, "configure-tls-stream", "TCP write limit is smaller than the TLS send limit");
    // The client constructor's own refusal stays current: no verifier.
    xtlsclientconfig bare;
    tuzTlsClientConfigInit(&bare);
    EXPECT_EQ(tuzTlsStreamConnect(engine, &a, 0, nullptr, &bare, nullptr, nullptr, nullptr), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorOperation(e), "create-tls-client");
    tuzClearError();
    // So does the TCP layer's: an address it cannot dial.
    xnetaddr unspecified = {};
    EXPECT_EQ(tuzTlsStreamConnect(engine, &unspecified, 0, nullptr, &cc, nullptr, nullptr, nullptr), nullptr);
    e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STRNE(tuzErrorDomain(e), kTls);
    tuzClearError();
    EXPECT_EQ(accepted.size(), 0u);
}

// Both client forms against a server stream of our own: Connect starts in
// CONNECTING (the worker is held while it returns), Client takes over a
// TCP stream from its Open; each ends with the authenticated close.
TEST_P(TlsStream, ClientFormsHandshakeWithOurServer)
{
    std::vector<std::unique_ptr<Events>> servers;
    acceptWith([&](xnetstream *t) {
        servers.push_back(std::make_unique<Events>());
        xtlsserverconfig sc = serverConfig();
        xtlsstreamevents ev = Events::table();
        xtlsstream *out = nullptr;
        bool ok = tuzTlsStreamAccept(t, &sc, nullptr, &ev, servers.back().get(), &out);
        tuzTlsStreamDestroy(out); // the stream's own reference carries it
        return ok;
    });
    listen();
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, 4, port);
    xtlsclientconfig cc = clientConfig();
    xtlsstreamevents ev = Events::table();

    auto endClean = [&](xtlsstream *s, Events &client, Events &server) {
        {
            std::unique_lock<std::mutex> lock(client.m);
            client.cv.wait(lock, [&] { return client.log.size() >= 1; });
        }
        EXPECT_TRUE(tuzTlsStreamClose(s));
        client.waitClosed();
        server.waitClosed();
        EXPECT_EQ(client.log, (std::vector<std::string>{"open", "close"}));
        EXPECT_EQ(client.result, XNET_RESULT_OK) << client.error;
        EXPECT_EQ(server.result, XNET_RESULT_OK) << server.error;
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
        tuzTlsStreamDestroy(s);
    };

    Events viaConnect;
    std::latch held(1), release(1);
    std::latch *gates[] = {&held, &release};
    ASSERT_TRUE(tuzNetEnginePost(
        engine, 0,
        [](xnetworker *, ptr d) {
            auto *l = static_cast<std::latch **>(d);
            l[0]->count_down();
            l[1]->wait();
        },
        gates));
    held.wait();
    xtlsstream *s = tuzTlsStreamConnect(engine, &a, 0, nullptr, &cc, nullptr, &ev, &viaConnect);
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CONNECTING);
    EXPECT_NE(tuzTlsStreamTransport(s), nullptr);
    release.count_down();
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return servers.size() == 1; });
    }
    endClean(s, viaConnect, *servers[0]);

    // Client over a TCP stream the caller dialled.
    struct Plain {
        xtlsclientconfig config;
        xtlsstreamevents events;
        Events *record;
        xtlsstream *stream = nullptr;
        std::latch made{1};
    } plain{cc, ev, nullptr};
    Events viaClient;
    plain.record = &viaClient;
    xnetstreamevents tcpEvents = {};
    tcpEvents.Open = [](xnetstream *t, ptr d) {
        auto *p = static_cast<Plain *>(d);
        EXPECT_TRUE(tuzTlsStreamClient(t, &p->config, nullptr, &p->events, p->record, &p->stream))
            << tuzErrorMessage(tuzGetError());
        p->made.count_down();
    };
    xnetstream *t = tuzNetStreamConnect(engine, &a, 0, nullptr, &tcpEvents, &plain);
    ASSERT_NE(t, nullptr);
    plain.made.wait();
    ASSERT_NE(plain.stream, nullptr);
    EXPECT_EQ(tuzTlsStreamTransport(plain.stream), t);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return servers.size() == 2; });
    }
    endClean(plain.stream, viaClient, *servers[1]);
}

// Client away from the transport's worker: the attach refuses and the new
// session is destroyed (the leak check sees it).
TEST_P(TlsStream, ClientAwayFromTheWorkerIsRefused)
{
    Recorder tcp;
    xnetstreamevents tcpEvents = Recorder::events();
    acceptWith([&](xnetstream *t) { return tuzNetStreamSetEvents(t, &tcpEvents, &tcp); });
    listen();
    int peer = connectPeer();
    xnetstream *t = accepted.back();
    tcp.waitEvent("open");
    xtlsclientconfig cc = clientConfig();
    xtlsstream *out = reinterpret_cast<xtlsstream *>(1);
    EXPECT_FALSE(tuzTlsStreamClient(t, &cc, nullptr, nullptr, nullptr, &out));
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "attach-tls-stream",
              "TLS attach requires a bidirectional open TCP stream on its worker");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tuzNetStreamData(t), &tcp);
    EXPECT_TRUE(tuzNetStreamAbort(t));
    tcp.waitClosed();
    tuzNetStreamDestroy(t);
    close(peer);
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStream, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
