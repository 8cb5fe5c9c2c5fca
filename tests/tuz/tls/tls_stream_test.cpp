// The TLS stream object: configuration defaults, the creation forms and
// their refusals in order, the worker check and the pin rules with their
// messages, event replacement before and after Open, references (also
// dropped from inside Close) and the snapshots. Server streams come from a
// TCP listener's Accept with a raw loopback socket as the peer; both engine
// backends run every case.
#include <tuz/error.h>
#include <tuz/tls_stream.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "tls/session_internal.h"
#include "tls/stream_internal.h"
#include "tuz/expect_error.h"
#include "tuz/net/stream_test_util.h"
#include "tuz/peer_util.h"

namespace {

constexpr cstr kTls = "tuz.tls";

void expectTls(xerrkind kind, int32_t code, cstr op, cstr message)
{
    expectError({kind, kTls, code, op, message});
}

void expectWorker(cstr op) { expectTls(XERR_STATE, XTLS_ERROR_STATE, op, "TLS stream operation requires its network worker"); }

// One P-256 self-signed identity per test program.
xtlsidentity *identity()
{
    static xtlsidentity *id = [] {
        TempDir dir("tuz_tls_stream");
        std::string d = "cd '" + dir.path.string() + "' && ";
        runCommand(d + "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem 2>/dev/null");
        runCommand(d + "openssl pkey -in k.pem -outform DER -out k.p8");
        runCommand(d + "openssl req -x509 -new -key k.pem -subj /CN=stream.test -days 2 -outform DER -out c.der");
        std::string cert = slurp(dir.path / "c.der"), key = slurp(dir.path / "k.p8");
        xbytesview c{(const uint8_t *)cert.data(), cert.size()}, k{(const uint8_t *)key.data(), key.size()};
        return tuzTlsIdentityP256(&c, 1, k);
    }();
    return id;
}

xtlsserverconfig serverConfig()
{
    xtlsserverconfig c;
    tuzTlsServerConfigInit(&c);
    c.Identity = identity();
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
        ASSERT_NE(identity(), nullptr);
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

    // A server TLS stream made inside Accept.
    xtlsstream *acceptTls(Events &events, int *peer, const xtlsstreamconfig *config = nullptr)
    {
        xtlsstream *out = nullptr;
        onAccept = [&](xnetstream *t) {
            xtlsserverconfig sc = serverConfig();
            xtlsstreamevents ev = Events::table();
            bool ok = tuzTlsStreamAccept(t, &sc, config, &ev, &events, &out);
            if (!ok)
                failure = tuzErrorMessage(tuzGetError());
            return ok;
        };
        *peer = connectPeer();
        return out;
    }

    // Aborts the stream, waits for its one Close and drops the reference.
    void finish(xtlsstream *s, Events &events)
    {
        EXPECT_TRUE(tuzTlsStreamAbort(s));
        events.waitClosed();
        EXPECT_EQ(events.count("close"), 1u);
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
    onAccept = [&](xnetstream *t) {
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
    };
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

    EXPECT_EQ(tuzTlsStreamSession(s), nullptr);
    expectWorker("session-tls-stream");
    xtlsstreamevents ev = {};
    EXPECT_FALSE(tuzTlsStreamSetEvents(s, &ev, nullptr));
    expectWorker("set-tls-stream-events");

    // Retirement bars every entry; snapshots still answer.
    s->Flags.fetch_or(XTLS_STREAM_RETIRED);
    EXPECT_EQ(tuzTlsStreamRef(s), nullptr);
    expectTls(XERR_STATE, XTLS_ERROR_STATE, "retain-tls-stream",
              "TLS stream is retired or its reference count is exhausted");
    EXPECT_FALSE(tuzTlsStreamClose(s));
    expectState();
    EXPECT_FALSE(tuzTlsStreamAbort(s));
    expectState();
    onWorker([&] {
        EXPECT_EQ(tuzTlsStreamSession(s), nullptr);
        expectState();
        EXPECT_FALSE(tuzTlsStreamSetEvents(s, &ev, nullptr));
        expectState();
    });
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_HANDSHAKE);
    EXPECT_EQ(tuzTlsStreamData(s), &events);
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
    onAccept = [&](xnetstream *t) { return tuzNetStreamSetEvents(t, &tcpEvents, &tcp); };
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
        tcp.log.clear();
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
        tcp.closed = false;
        tuzNetStreamDestroy(t);
        close(peer);
    }
}

TEST_P(TlsStream, AttachAdoptsTheStreamAndTheSession)
{
    Recorder tcp;
    xnetstreamevents tcpEvents = Recorder::events();
    onAccept = [&](xnetstream *t) { return tuzNetStreamSetEvents(t, &tcpEvents, &tcp); };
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

INSTANTIATE_TEST_SUITE_P(Backends, TlsStream, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
