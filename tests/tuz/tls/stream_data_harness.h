// Shared fixture of the TLS stream data tests: a one-worker engine on the
// parameter's backend, a loopback TCP listener whose Accept makes a server
// TLS stream with the test's events, an event log that runs per-test
// behaviour on the worker and records every event in order, and the
// scripted python client (stream_data_peer.py) driven one command line at a
// time. Every wait is a condition variable or a poll with a deadline.
#ifndef TUZ_TESTS_TLS_STREAM_DATA_HARNESS_H
#define TUZ_TESTS_TLS_STREAM_DATA_HARNESS_H

#include <tuz/tls_stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/stream_test_util.h"
#include "tuz/tls/client_pki.h"
#include "tuz/tls/server_harness.h"

namespace stream_data {

// The stream's events in order, with what the test wants each to do (run on
// the worker). Read by default takes and keeps every byte.
struct EventLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::vector<uint8_t> bytes;
    bool closed = false;
    xnetresult result = XNET_RESULT_OK;
    bool hadError = false;
    xerrkind kind = XERR_NONE;
    int32_t code = 0;
    std::string message, operation;
    xtlsstreamstate stateAtClose = XTLS_STREAM_CONNECTING;
    bool errorMatchesQuery = false;

    std::function<void(xtlsstream *)> onOpen, onEnd, onWritable, onDrain, onClose, onTicket;
    std::function<void(xtlsstream *, const xnetbuf *)> onRead;

    // Forgets everything for the next connection of a table-driven test.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m);
        log.clear();
        bytes.clear();
        closed = hadError = errorMatchesQuery = false;
        result = XNET_RESULT_OK;
        kind = XERR_NONE;
        code = 0;
        message.clear();
        operation.clear();
        stateAtClose = XTLS_STREAM_CONNECTING;
        onOpen = onEnd = onWritable = onDrain = onClose = onTicket = nullptr;
        onRead = nullptr;
    }

    static xtlsstreamevents events()
    {
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *s, ptr d) { self(d)->event("open", s, self(d)->onOpen); };
        e.Read = [](xtlsstream *s, const xnetbuf *b, ptr d) {
            EventLog *l = self(d);
            l->note("read");
            if (l->onRead) {
                l->onRead(s, b);
                return;
            }
            l->take(s, b->Size);
        };
        e.End = [](xtlsstream *s, ptr d) { self(d)->event("end", s, self(d)->onEnd); };
        e.Writable = [](xtlsstream *s, ptr d) { self(d)->event("writable", s, self(d)->onWritable); };
        e.Drain = [](xtlsstream *s, ptr d) { self(d)->event("drain", s, self(d)->onDrain); };
        e.Ticket = [](xtlsstream *s, ptr d) { self(d)->event("ticket", s, self(d)->onTicket); };
        e.Close = [](xtlsstream *s, xnetresult r, const xerror *err, ptr d) {
            EventLog *l = self(d);
            {
                std::lock_guard<std::mutex> lock(l->m);
                l->log.push_back("close");
                l->result = r;
                l->hadError = err != nullptr;
                if (err) {
                    l->kind = tuzErrorKind(err);
                    l->code = tuzErrorCode(err);
                    l->message = tuzErrorMessage(err);
                    l->operation = tuzErrorOperation(err);
                }
                l->stateAtClose = tuzTlsStreamState(s);
                l->errorMatchesQuery = tuzTlsStreamError(s) == err;
            }
            if (l->onClose)
                l->onClose(s);
            std::lock_guard<std::mutex> lock(l->m);
            l->closed = true;
            l->cv.notify_all();
        };
        return e;
    }
    static EventLog *self(ptr d) { return static_cast<EventLog *>(d); }

    void event(const char *what, xtlsstream *s, const std::function<void(xtlsstream *)> &f)
    {
        note(what);
        if (f)
            f(s);
    }
    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(what);
        cv.notify_all();
    }
    // Copies and consumes size bytes of the stream's plaintext (worker).
    void take(xtlsstream *s, size_t size)
    {
        std::vector<uint8_t> chunk(size);
        size_t got = 0;
        EXPECT_EQ(tuzTlsStreamRead(s, chunk.data(), size, &got), size ? XTLS_OK : XTLS_AGAIN);
        EXPECT_EQ(got, size);
        std::lock_guard<std::mutex> lock(m);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + (long)got);
        cv.notify_all();
    }
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
    bool waitClosed() { return waitUntil([&] { return closed; }); }
    bool waitEvent(const std::string &what)
    {
        return waitUntil([&] { return countHeld(what) > 0; });
    }
    bool waitBytes(size_t n)
    {
        return waitUntil([&] { return bytes.size() >= n || closed; });
    }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        return countHeld(what);
    }
    // Inside waitUntil, which holds the lock.
    size_t countHeld(const std::string &what) const
    {
        size_t n = 0;
        for (const auto &e : log)
            n += e == what;
        return n;
    }
    std::vector<std::string> withoutReads()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (const auto &e : log)
            if (e != "read" && e != "writable" && e != "drain" && e.rfind("ticket", 0) != 0)
                out.push_back(e);
        return out;
    }
};

// The scripted client: one command line in, one answer line out.
struct Client {
    server_harness::Peer peer;
    std::string buffered;

    void start(uint16_t port, bool tls12 = false)
    {
        std::vector<std::string> argv = {NUVO_PYTHON,
                                         std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/stream_data_peer.py",
                                         std::to_string(port)};
        if (tls12)
            argv.push_back("tls12");
        peer.start(argv, true);
    }
    // The next answer line, or "" after 60 s or when the client went away.
    std::string line()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            size_t end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string l = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || peer.out < 0)
                return "";
            pollfd p{peer.out, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                return "";
            char buf[4096];
            ssize_t n = read(peer.out, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffered.append(buf, (size_t)n);
        }
    }
    std::string run(const std::string &command)
    {
        std::string text = command + "\n";
        if (::write(peer.in, text.data(), text.size()) != (ssize_t)text.size())
            return "";
        return line();
    }
};

// Keeps the server sending the pattern until the stream refuses more, then
// again on each Writable; one 2 MiB period of the pattern repeats exactly,
// so the client checks every byte it reads.
struct PatternPump {
    std::atomic<size_t> sent{0};

    void attach(EventLog &events)
    {
        events.onOpen = events.onWritable = [this](xtlsstream *s) { fill(s); };
    }
    void fill(xtlsstream *s)
    {
        static const std::vector<uint8_t> period = pattern(1 << 21);
        for (;;) {
            size_t at = sent % period.size(), written = 0;
            size_t n = std::min<size_t>(1 << 16, period.size() - at);
            xtlsresult r = tuzTlsStreamSend(s, period.data() + at, n, &written);
            sent += written;
            if (r != XTLS_OK || written < n)
                return;
        }
    }
};

// A client session on a blocking socket, driven by the test thread itself:
// it can send a fatal alert and keep its socket open, so the alert (not a
// reset for unread data) is what the server sees. The server must present
// client_pki's leaf for "server.test".
struct RawClient {
    int fd = -1;
    xtlssession *session = nullptr;
    size_t plain = 0;

    explicit RawClient(uint16_t port)
    {
        fd = dialLoopback(port);
        xtlsclientconfig tls;
        tuzTlsClientConfigInit(&tls);
        tls.ServerName = xstrview{"server.test", 11};
        tls.Verifier = client_pki::pki().verifier;
        session = tuzTlsClientCreate(&tls, nullptr);
        EXPECT_NE(session, nullptr) << server_harness::errorText();
    }
    ~RawClient()
    {
        close(fd);
        tuzTlsSessionDestroy(session);
    }
    void flush()
    {
        xnetspan span;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            ssize_t n = send(fd, span.Data, span.Size, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            tuzTlsSessionSendConsume(session, (size_t)n);
        }
    }
    // One receive fed and driven; plaintext is counted and dropped.
    bool step()
    {
        uint8_t buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || tuzTlsSessionFeed(session, buf, (size_t)n) != XTLS_OK)
            return false;
        while (tuzTlsClientDrive(session) == XTLS_OK) {
        }
        size_t read = 0;
        while (tuzTlsSessionRead(session, buf, sizeof buf, &read) == XTLS_OK)
            plain += read;
        tuzClearError();
        flush();
        return tuzTlsSessionState(session) != XTLS_STATE_FAILED;
    }
    // Sends the ClientHello and steps until the handshake is done.
    bool handshake()
    {
        flush();
        while (tuzTlsSessionState(session) != XTLS_STATE_READY)
            if (!step())
                return false;
        return true;
    }
    // One record of plaintext, sent at once.
    bool write(const std::string &text)
    {
        size_t written = 0;
        if (tuzTlsSessionWrite(session, text.data(), text.size(), &written) != XTLS_OK || written != text.size())
            return false;
        flush();
        return true;
    }
};

// A one-worker engine, a listener making server TLS streams with the log's
// events, and at most one accepted stream held by the test.
class StreamFixture : public ::testing::TestWithParam<xnetportbackend> {
protected:
    xnetengine *engine = nullptr;
    xnetlistener *listener = nullptr;
    uint16_t port = 0;
    xtlscontext *context = nullptr;
    xtlsserverconfig server{};
    xtlsstreamconfig config{};
    xnetstreamconfig transport{};
    EventLog events;
    std::mutex acceptLock;
    std::condition_variable acceptCv;
    xtlsstream *stream = nullptr;
    bool acceptFailed = false;
    std::string acceptError;

    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(1, GetParam());
        ASSERT_NE(engine, nullptr);
        tuzTlsServerConfigInit(&server);
        server.Identity = server_harness::identities()["p256"];
        tuzTlsStreamConfigInit(&config);
        tuzNetStreamConfigInit(&transport);
    }
    void TearDown() override
    {
        if (stream) {
            tuzTlsStreamAbort(stream);
            EXPECT_TRUE(events.waitClosed());
            tuzTlsStreamDestroy(stream);
            stream = nullptr;
        }
        if (listener) {
            EXPECT_TRUE(tuzNetListenerClose(listener));
            tuzNetListenerDestroy(listener);
        }
        EXPECT_TRUE(eventually([&] {
            if (tuzNetEngineDestroy(engine))
                return true;
            tuzClearError();
            return false;
        }));
        engine = nullptr;
        tuzTlsContextRelease(context);
        tuzClearError();
    }
    // A fresh engine, listener and log for the next case of a table.
    void restart()
    {
        TearDown();
        events.reset();
        listener = nullptr;
        context = nullptr;
        acceptFailed = false;
        SetUp();
    }
    // Server sessions on a context with these limits.
    void limits(const std::function<void(xtlslimits &)> &tweak)
    {
        xtlscontextconfig c;
        ASSERT_TRUE(tuzTlsContextConfigInit(&c));
        tweak(c.Limits);
        context = tuzTlsContextCreate(&c);
        ASSERT_NE(context, nullptr) << server_harness::errorText();
        server.Context = context;
    }
    void listen()
    {
        xnetlistenerevents ev = {};
        ev.Accept = [](xnetlistener *, xnetstream *tcp, ptr d) {
            auto *f = static_cast<StreamFixture *>(d);
            xtlsstreamevents te = EventLog::events();
            xtlsstream *s = nullptr;
            bool ok = tuzTlsStreamAccept(tcp, &f->server, &f->config, &te, &f->events, &s);
            std::lock_guard<std::mutex> lock(f->acceptLock);
            if (ok) {
                f->stream = s;
            } else {
                f->acceptFailed = true;
                f->acceptError = server_harness::errorText();
            }
            f->acceptCv.notify_all();
            return ok;
        };
        xnetlistenconfig c = loopbackListenConfig();
        c.Stream = transport;
        listener = tuzNetListen(engine, &c, &ev, nullptr, this);
        ASSERT_NE(listener, nullptr) << server_harness::errorText();
        xnetaddr local;
        ASSERT_TRUE(tuzNetListenerLocal(listener, &local));
        port = local.Port;
    }
    xtlsstream *accepted()
    {
        std::unique_lock<std::mutex> lock(acceptLock);
        acceptCv.wait_for(lock, std::chrono::seconds(30), [&] { return stream || acceptFailed; });
        EXPECT_FALSE(acceptFailed) << acceptError;
        return stream;
    }
    // Listens, starts the client and waits for its handshake.
    xtlsstream *connected(Client &client, bool tls12 = false)
    {
        listen();
        client.start(port, tls12);
        xtlsstream *s = accepted();
        EXPECT_EQ(client.line(), "ready");
        EXPECT_TRUE(events.waitEvent("open"));
        return s;
    }
    void onWorker(const std::function<void()> &f)
    {
        runOn(engine, 0, [&](xnetworker *) { f(); });
    }
};

inline std::string paramName(const ::testing::TestParamInfo<xnetportbackend> &info)
{
    return backendName(info.param);
}

}  // namespace stream_data

#endif
