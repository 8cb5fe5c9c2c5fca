// Shared pieces of the TLS stream tests against real peers: certificates
// made by openssl once per test program (a test CA, a P-256 leaf for
// localhost and 127.0.0.1, a leaf for another name), an event log of one
// stream written on its worker and waited on by the test thread, an echo
// behaviour with back-pressure, a TCP listener whose Accept makes a TLS
// stream, a client stream made by tuzTlsStreamConnect, and a child process
// whose output lines the test waits for.
#ifndef TUZ_TESTS_TLS_STREAM_HARNESS_H
#define TUZ_TESTS_TLS_STREAM_HARNESS_H

#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>
#include <tuz/x509.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/net/stream_test_util.h"
#include "tuz/peer_util.h"

namespace stream_harness {

using Bytes = std::vector<uint8_t>;

inline std::string errorText(const xerror *e = tuzGetError())
{
    return e ? std::string(tuzErrorOperation(e)) + ": " + tuzErrorMessage(e) : "(no error)";
}

inline std::string script() { return std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/stream_peers.py"; }

// The CA, its leaves as identities, and a verifier trusting the CA.
struct Material {
    TempDir dir{"tuz_tls_stream"};
    xtlsidentity *server = nullptr; // CN and SAN localhost, SAN 127.0.0.1
    xtlsidentity *other = nullptr;  // other.test, same CA
    xtlsverifier *verifier = nullptr;

    std::string path(const std::string &name) const { return (dir.path / name).string(); }
    void run(const std::string &cmd) { runCommand("cd '" + dir.path.string() + "' && (" + cmd + ") 2>/dev/null"); }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }
    void leaf(const std::string &name, const std::string &cn, const std::string &san)
    {
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".key");
        run("openssl pkey -in " + name + ".key -outform DER -out " + name + ".p8");
        run("openssl req -new -key " + name + ".key -subj /CN=" + cn + " -out " + name + ".csr");
        run("printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " + name + ".ext");
        run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
            name + ".ext -out " + name + ".pem");
        run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    }
    xtlsidentity *identity(const std::string &name)
    {
        Bytes cert = file(name + ".der"), key = file(name + ".p8");
        xbytesview c{cert.data(), cert.size()};
        xtlsidentity *id = tuzTlsIdentityP256(&c, 1, {key.data(), key.size()});
        EXPECT_NE(id, nullptr) << name << " " << errorText();
        return id;
    }
    Material()
    {
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key");
        run("openssl req -x509 -new -key ca.key -subj /CN=stream-test-ca -days 2 -out ca.pem");
        run("openssl x509 -in ca.pem -outform DER -out ca.der");
        leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1");
        leaf("other", "other.test", "DNS:other.test");
        server = identity("server");
        other = identity("other");
        Bytes ca = file("ca.der");
        xx509store *store = tuzX509StoreCreate();
        EXPECT_EQ(tuzX509StoreAdd(store, ca.data(), ca.size()), X509_VALUE);
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        verifier = tuzTlsVerifierCreate(&config);
        EXPECT_NE(verifier, nullptr) << errorText();
        tuzX509StoreFree(store);
    }
    ~Material()
    {
        tuzTlsIdentityRelease(server);
        tuzTlsIdentityRelease(other);
        tuzTlsVerifierRelease(verifier);
    }
};

inline Material &material()
{
    static Material m;
    return m;
}

// The client role comes with the client configuration of tls.h.
#ifdef XTLS_CLIENT_RESUME_LIMIT_DEFAULT
#define STREAM_HARNESS_CLIENT 1
// A client configuration for localhost trusting the test CA.
inline xtlsclientconfig clientConfig(const char *name = "localhost")
{
    xtlsclientconfig c;
    tuzTlsClientConfigInit(&c);
    c.ServerName = {name, strlen(name)};
    c.Verifier = material().verifier;
    return c;
}

#endif

inline xtlsserverconfig serverConfig(xtlsidentity *identity = material().server)
{
    xtlsserverconfig c;
    tuzTlsServerConfigInit(&c);
    c.Identity = identity;
    return c;
}

inline std::string hex(const uint8_t *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The bytes of stream_peers.py's pattern(): SHA-256 of "7:<counter>"
// repeated 64 times per counter.
struct Pattern {
    uint64_t counter = 0;
    std::string block;
    size_t at = 0;
    void next()
    {
        std::string seed = "7:" + std::to_string(counter++);
        uint8_t d[32];
        tuzSha256(seed.data(), seed.size(), d);
        block.clear();
        for (int i = 0; i < 64; ++i)
            block.append((const char *)d, 32);
        at = 0;
    }
    // The next `n` bytes.
    std::string take(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            if (at == block.size())
                next();
            size_t k = std::min(n - out.size(), block.size() - at);
            out.append(block, at, k);
            at += k;
        }
        return out;
    }
};

inline std::string sha256Hex(const std::string &data)
{
    uint8_t d[32];
    tuzSha256(data.data(), data.size(), d);
    return hex(d, 32);
}

// What one stream saw, in order. Callbacks run on the stream's worker; the
// test thread waits on the condition. The behaviour hooks run on the worker
// too; without them Read echoes (reading only while the echo fits),
// Writable resumes the echo and End answers with our close_notify.
struct Conn {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::string received;
    bool closed = false;
    xnetresult result = XNET_RESULT_OK;
    xtlsstreamstate closeState = XTLS_STREAM_CONNECTING;
    std::string errorMessage, errorOperation, errorDomain;
    int64_t errorCode = 0;
    xtlsstream *stream = nullptr; // the creator's reference
    bool acceptFailed = false;

    // Worker-only.
    std::string outgoing;
    size_t outgoingAt = 0;
    bool echo = true;
    bool closeOnEnd = true;
    std::function<void(Conn &, xtlsstream *)> onOpen, onWritable, onEnd, onDrain, onTicket;
    std::function<void(Conn &, xtlsstream *, const xnetbuf *)> onRead;

    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    // A stream the test left open is aborted and its Close awaited, so the
    // engine can go.
    ~Conn()
    {
        bool open;
        {
            // Close may still be running on the stream's worker.
            std::lock_guard<std::mutex> lock(m);
            open = stream && !closed;
        }
        if (open) {
            tuzTlsStreamAbort(stream);
            waitClosed(30);
        }
        tuzTlsStreamDestroy(stream);
    }

    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(what);
        cv.notify_all();
    }
    void keep(const char *data, size_t n)
    {
        std::lock_guard<std::mutex> lock(m);
        received.append(data, n);
        cv.notify_all();
    }
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
    bool waitClosed(int seconds = 60) { return waitUntil([&] { return closed; }, seconds); }
    bool waitEvent(const std::string &what, size_t times = 1)
    {
        return waitUntil([&] { return (size_t)std::count(log.begin(), log.end(), what) >= times; });
    }
    bool waitReceived(size_t n) { return waitUntil([&] { return received.size() >= n || closed; }); }
    size_t countOf(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        return (size_t)std::count(log.begin(), log.end(), what);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(m);
        return log;
    }
    // The events without repeated reads, writables and drains folded: the
    // order the test checks.
    std::vector<std::string> shape()
    {
        std::vector<std::string> out;
        for (const std::string &e : events())
            if (out.empty() || out.back() != e)
                out.push_back(e);
        return out;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m);
        return received;
    }

    // Sends what is queued; false while the session is full (Writable follows).
    bool flush(xtlsstream *s)
    {
        while (outgoingAt < outgoing.size()) {
            size_t written = 0;
            xtlsresult r = tuzTlsStreamSend(s, outgoing.data() + outgoingAt, outgoing.size() - outgoingAt, &written);
            outgoingAt += written;
            if (r != XTLS_OK || written == 0 || outgoingAt < outgoing.size()) {
                if (r == XTLS_ERROR)
                    tuzClearError();
                note("short");
                return false;
            }
        }
        outgoing.clear();
        outgoingAt = 0;
        return true;
    }
    void send(xtlsstream *s, const std::string &data)
    {
        outgoing += data;
        flush(s);
    }
    // Echo: read while the previous echo went out.
    void pump(xtlsstream *s)
    {
        char buf[65536];
        while (flush(s)) {
            size_t n = 0;
            if (tuzTlsStreamRead(s, buf, sizeof buf, &n) != XTLS_OK || n == 0)
                break;
            keep(buf, n);
            if (echo)
                outgoing.append(buf, n);
        }
        tuzClearError();
    }

    static xtlsstreamevents table()
    {
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *s, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("open");
            if (c->onOpen)
                c->onOpen(*c, s);
        };
        e.Read = [](xtlsstream *s, const xnetbuf *b, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("read");
            if (c->onRead)
                c->onRead(*c, s, b);
            else
                c->pump(s);
        };
        e.End = [](xtlsstream *s, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("end");
            if (c->onEnd)
                c->onEnd(*c, s);
            if (c->closeOnEnd)
                tuzTlsStreamClose(s);
        };
        e.Writable = [](xtlsstream *s, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("writable");
            if (c->onWritable)
                c->onWritable(*c, s);
            else
                c->pump(s);
        };
        e.Drain = [](xtlsstream *s, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("drain");
            if (c->onDrain)
                c->onDrain(*c, s);
        };
        e.Close = [](xtlsstream *s, xnetresult result, const xerror *error, ptr d) {
            auto *c = static_cast<Conn *>(d);
            std::lock_guard<std::mutex> lock(c->m);
            c->log.push_back("close");
            c->closed = true;
            c->result = result;
            c->closeState = tuzTlsStreamState(s);
            if (error) {
                c->errorMessage = tuzErrorMessage(error);
                c->errorOperation = tuzErrorOperation(error);
                c->errorDomain = tuzErrorDomain(error);
                c->errorCode = tuzErrorCode(error);
            }
            c->cv.notify_all();
        };
        e.Ticket = [](xtlsstream *s, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->note("ticket");
            if (c->onTicket)
                c->onTicket(*c, s);
        };
        return e;
    }
};

// The events of a stream that ended cleanly: open first, one close last.
inline void expectOpenedAndClosedOnce(Conn &c)
{
    std::vector<std::string> ev = c.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "open");
    EXPECT_EQ(ev.back(), "close");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "open"), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "close"), 1);
}

inline void expectCleanClose(Conn &c)
{
    ASSERT_TRUE(c.waitClosed()) << "no Close";
    EXPECT_EQ(c.result, XNET_RESULT_OK) << c.errorMessage;
    EXPECT_EQ(c.closeState, XTLS_STREAM_CLOSED);
    EXPECT_EQ(c.errorMessage, "");
    expectOpenedAndClosedOnce(c);
}

// A TCP listener on a loopback port whose Accept makes each connection a
// TLS server stream over its own Conn; `setup` prepares a Conn first.
struct Server {
    xnetlistener *listener = nullptr;
    uint16_t port = 0;
    xtlsserverconfig tls = serverConfig();
    xtlsstreamconfig config;
    std::function<void(Conn &)> setup;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> conns;
    bool listenerClosed = false;

    Server(xnetengine *engine, std::function<void(Conn &)> prepare = {}, const xtlsstreamconfig *streamConfig = nullptr,
           const xnetstreamconfig *stream = nullptr)
        : setup(std::move(prepare))
    {
        tuzTlsStreamConfigInit(&config);
        if (streamConfig)
            config = *streamConfig;
        xnetlistenconfig lc = loopbackListenConfig();
        if (stream)
            lc.Stream = *stream;
        xnetlistenerevents events = {};
        events.Accept = [](xnetlistener *, xnetstream *transport, ptr d) {
            auto *self = static_cast<Server *>(d);
            Conn *c;
            {
                std::lock_guard<std::mutex> lock(self->m);
                self->conns.push_back(std::make_unique<Conn>());
                c = self->conns.back().get();
            }
            if (self->setup)
                self->setup(*c);
            xtlsstreamevents table = Conn::table();
            xtlsstream *out = nullptr;
            bool ok = tuzTlsStreamAccept(transport, &self->tls, &self->config, &table, c, &out);
            std::lock_guard<std::mutex> lock(self->m);
            c->stream = out;
            c->acceptFailed = !ok;
            self->cv.notify_all();
            return ok;
        };
        events.Close = [](xnetlistener *, ptr d) {
            auto *self = static_cast<Server *>(d);
            std::lock_guard<std::mutex> lock(self->m);
            self->listenerClosed = true;
            self->cv.notify_all();
        };
        listener = tuzNetListen(engine, &lc, &events, nullptr, this);
        EXPECT_NE(listener, nullptr) << errorText();
        xnetaddr local;
        if (listener && tuzNetListenerLocal(listener, &local))
            port = local.Port;
    }
    // The i-th accepted connection, once its Accept returned.
    Conn &at(size_t i)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return conns.size() > i && (conns[i]->stream || conns[i]->acceptFailed); });
        if (conns.size() <= i) {
            ADD_FAILURE() << "no connection " << i;
            conns.resize(i + 1);
            for (auto &c : conns)
                if (!c)
                    c = std::make_unique<Conn>();
        }
        return *conns[i];
    }
    // Streams still open are aborted (see ~Conn).
    ~Server()
    {
        if (listener) {
            tuzNetListenerClose(listener);
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return listenerClosed; });
        }
        conns.clear();
        tuzNetListenerDestroy(listener);
    }
};

#ifdef STREAM_HARNESS_CLIENT
// A client stream on `c` to 127.0.0.1:port.
inline bool connectTo(xnetengine *engine, uint16_t port, Conn &c, const xtlsclientconfig &tls,
                      const xtlsstreamconfig *config = nullptr, const xnetstreamconfig *transport = nullptr)
{
    xnetaddr remote = {};
    tuzNetAddrLoopback(&remote, 4, port);
    xtlsstreamevents table = Conn::table();
    c.stream = tuzTlsStreamConnect(engine, &remote, 0, transport, &tls, config, &table, &c);
    EXPECT_NE(c.stream, nullptr) << errorText();
    return c.stream != nullptr;
}
#endif

// A child process with its standard input and output on pipes; the test
// waits for what it prints with a deadline.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;
    bool ended = false;

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string> &argv, bool quietErrors = false)
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) || pipe2(fromChild, O_CLOEXEC))
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            int err = quietErrors ? open("/dev/null", O_WRONLY) : fromChild[1];
            dup2(err, 2);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return pid > 0;
    }
    bool script(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{NUVO_PYTHON, stream_harness::script()};
        argv.insert(argv.end(), args.begin(), args.end());
        return start(argv);
    }
    void write(const std::string &text)
    {
        if (in >= 0) {
            EXPECT_EQ(::write(in, text.data(), text.size()), (ssize_t)text.size());
        }
    }
    void closeInput()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    // Reads until `what` was printed (true) or the output ended or the
    // deadline passed (false).
    bool waitFor(const std::string &what, int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (what.empty() || output.find(what) == std::string::npos) {
            if (ended)
                return false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1)
                return false;
            char buf[65536];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                ended = true;
            else
                output.append(buf, (size_t)n);
        }
        return true;
    }
    // Reads to the end of the output; the exit status.
    int finish(int seconds = 60)
    {
        waitFor(std::string(), seconds);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The number after "<key> " in the output.
    long long number(const std::string &key)
    {
        size_t at = output.find(key + " ");
        return at == std::string::npos ? -1 : std::atoll(output.c_str() + at + key.size() + 1);
    }
    void stop()
    {
        closeInput();
        if (out >= 0)
            close(out);
        out = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// A port nothing listens on right now, for peers that take a port number.
inline uint16_t freePort()
{
    Listener probe;
    return probe.port;
}

class StreamPeerTest : public StreamEngineTest {
protected:
    void SetUp() override
    {
        StreamEngineTest::SetUp();
        material();
    }
    // Streams retire on their workers after Close; the engine goes after them.
    void TearDown() override
    {
        xnetenginestats st;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine && tuzNetEngineStats(engine, &st) && st.LiveObjects != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        StreamEngineTest::TearDown();
    }
};

}  // namespace stream_harness

#endif
