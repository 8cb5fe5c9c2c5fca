// ctest-label: concurrency
// The proxy dial against real proxies and scripted ones: a file fetched
// through microsocks (with and without credentials) and tinyproxy (Basic
// credentials, 407 for wrong ones), tunnel bytes glued to the proxy's reply
// reaching Read after Open and before Done, replies split byte by byte,
// interim heads, 101, unknown SOCKS5 codes, a silent proxy against the
// deadline, a proxy that closes after the greeting, cancellation (also one
// whose post the worker refuses), the future form and the creation checks.
#include <tuz/future.h>
#include <tuz/proxy.h>
#include <tuz/tcp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "net/engine_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"

namespace {

// Runs proxy_peers.py with args as its command line and waits for the line in which the script
// reports its port. Without such a line *port becomes 0, which most callers test before they dial.
Peer peer(const std::vector<std::string> &args, uint16_t *port)
{
    std::vector<std::string> argv = {NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/proxy_peers.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Peer p(argv);
    // The prefix is five characters long, so "port 41873" leaves "41873" for stoi.
    std::string line = p.lineWith("port ");
    *port = line.empty() ? 0 : (uint16_t)std::stoi(line.substr(5));
    return p;
}

// Both views borrow the string's bytes without a copy, so the string has to outlive every use of
// the view.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
xbytesview bv(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// The caller's stream events and the completion, in the order they ran.
struct Outcome {
    // Guards the fields below, which the callbacks write while the test thread waits. Once wait()
    // returns, the fields set by done can be read without the lock, but tunnel may still grow.
    std::mutex m;
    std::condition_variable cv;
    std::string log;     // "open", "read:<bytes>", "done"
    std::string tunnel;  // everything read after Done
    std::string message, causeMessage;
    xerrkind kind = XERR_NONE;
    xnetresult result = XNET_RESULT_OK;
    xnetproxydialstate state = XNET_PROXY_DIAL_RESOLVING;
    // Counts the runs of done. Zero also tells read that its bytes came before the completion.
    int calls = 0;
    // Lets waitTunnel give up when the stream ends without the text it looks for.
    bool closed = false;
    // Handed over by done and owned by this object from then on. It stays null when the dial
    // fails.
    xnetstream *stream = nullptr;

    // The stream's events carry a pointer to this object, so the stream is closed and its
    // retirement awaited before the members go away.
    ~Outcome()
    {
        if (stream) {
            tuzNetStreamClose(stream);
            EXPECT_EQ(tuzNetStreamWaitRetired(stream, -1), XWAIT_OK);
            tuzNetStreamDestroy(stream);
        }
    }
    // The tests pass the same Outcome as data for the stream events and for the completion, so one
    // cast serves all callbacks.
    static Outcome *of(ptr data) { return static_cast<Outcome *>(data); }
    static void open(xnetstream *, ptr data)
    {
        std::lock_guard<std::mutex> lock(of(data)->m);
        of(data)->log += "open,";
    }
    // Takes all buffered bytes out of the stream, then records them under the lock. Five bytes
    // "hello" arriving before Done add "read:hello," to the log.
    static void read(xnetstream *s, const xnetbuf *buffer, ptr data)
    {
        Outcome *o = of(data);
        std::string bytes(tuzNetBufSize(buffer), '\0');
        tuzNetStreamRead(s, bytes.data(), bytes.size());
        std::lock_guard<std::mutex> lock(o->m);
        // Later traffic stays out of the log, so the log ends at "done" and can be compared as one
        // exact string.
        if (o->calls == 0)
            o->log += "read:" + bytes + ",";
        // Early bytes land here as well as in the log. If "hello" came before Done and "ping"
        // after it, tunnel holds "helloping".
        o->tunnel += bytes;
        o->cv.notify_all();
    }
    // Writes nothing to the log, so the moment at which a stream closes cannot change the expected
    // event order.
    static void close(xnetstream *, xnetresult, const xerror *, ptr data)
    {
        std::lock_guard<std::mutex> lock(of(data)->m);
        of(data)->closed = true;
        of(data)->cv.notify_all();
    }
    // Copies the state, the kind and the texts while the callback runs, so the test needs neither
    // the dial nor the error object afterwards. The state is the one visible from inside Done.
    static void done(xnetproxydial *dial, xnetresult result, xnetstream *stream, const xerror *error, ptr data)
    {
        Outcome *o = of(data);
        std::lock_guard<std::mutex> lock(o->m);
        o->calls++;
        // Has no trailing comma: a successful dial without early bytes reads "open,done", and a
        // second completion would show as "donedone".
        o->log += "done";
        o->result = result;
        o->state = tuzNetProxyDialState(dial);
        o->stream = stream;
        if (error) {
            o->message = tuzErrorMessage(error);
            o->kind = tuzErrorKind(error);
            if (const xerror *cause = tuzErrorCause(error))
                o->causeMessage = tuzErrorMessage(cause);
        }
        o->cv.notify_all();
    }
    // The predicate tests the counter, so a completion that ran before this call is not missed.
    // There is no time limit.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return calls > 0; });
    }
    // Waits until the tunnel delivered text (after Done).
    bool waitTunnel(const std::string &text)
    {
        std::unique_lock<std::mutex> lock(m);
        // Searches everything gathered so far, so a text split over several reads is still found.
        // The search is repeated after the wait because closed may have ended it instead.
        cv.wait(lock, [&] { return tunnel.find(text) != std::string::npos || closed; });
        return tunnel.find(text) != std::string::npos;
    }
};

// Entries are matched by position. Only open, read and close are observed; the four between them
// are left null.
const xnetstreamevents kEvents = {Outcome::open, Outcome::read, nullptr, nullptr, nullptr, nullptr, Outcome::close};

class ProxyDialTest : public DialEngineTest {
protected:
    // Builds a proxy on the loopback address. The caller owns the result and gives it back with
    // tuzNetProxyRelease. The credential views point into user and password, which last until this
    // function returns.
    static xnetproxy *proxy(xnetproxytype type, uint16_t port, const std::string &user = "",
                            const std::string &password = "")
    {
        xnetproxyconfig c;
        tuzNetProxyConfigInit(&c);
        c.Type = type;
        c.Host = TUZ_STR_LITERAL("127.0.0.1");
        c.Port = port;
        c.Username = bv(user);
        c.Password = bv(password);
        return tuzNetProxyCreate(&c);
    }
    // Dials target through proxy and waits for Done.
    void dial(xnetproxy *p, const std::string &target, uint16_t port, Outcome &o,
              const xnetproxydialconfig *config = nullptr)
    {
        // The first &o belongs to the stream events and the second to Done, so both write to one
        // log and their relative order is kept.
        xnetproxydial *d = tuzNetProxyDial(engine, resolver, p, sv(target), port, config, &kEvents, &o,
                                           Outcome::done, &o);
        // ASSERT_NE returns from the function it stands in, which is why dial returns void and
        // reports through o.
        ASSERT_NE(d, nullptr) << tuzErrorMessage(tuzGetError());
        o.wait();
        // Destroyed only after Done has run. The stream lives on in o.stream, and the tests keep
        // using it after this.
        tuzNetProxyDialDestroy(d);
    }
    // An HTTP GET through an open tunnel; the response once it holds body.
    static std::string get(Outcome &o, const std::string &path, const std::string &body)
    {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: t\r\n\r\n";
        EXPECT_EQ(tuzNetStreamSend(o.stream, request.data(), request.size()), XNET_RESULT_OK);
        // The status line and headers precede the body, so once the body has arrived the returned
        // text holds them too.
        EXPECT_TRUE(o.waitTunnel(body));
        // Copies under the lock because read may still be appending.
        std::lock_guard<std::mutex> lock(o.m);
        return o.tunnel;
    }
};

// An HTTP file server as the tunnel's target. Members are initialised in declaration order, so
// server must stay last: make() uses dir and body and sets port. Were port declared after server,
// its initialiser would put it back to 0.
struct Served {
    std::string dir = std::string(NUVO_BINARY_DIR) + "/proxy_dial_served";
    std::string body = "tunnelled file body\n";
    uint16_t port = 0;
    Peer server;
    Served() : server(make()) {}
    Peer make()
    {
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the server starts.
        std::ofstream(dir + "/file.txt") << body;
        return peer({"serve", dir}, &port);
    }
};

// Uses one SOCKS5 proxy without credentials and one that demands them. The third case gives the
// second proxy a wrong password and expects the handshake to fail.
TEST_F(ProxyDialTest, TunnelsThroughMicrosocks)
{
    Served target;
    ASSERT_NE(target.port, 0);
    uint16_t open = 0, authed = 0;
    Peer anonymous = peer({"microsocks"}, &open);
    Peer withAuth = peer({"microsocks", "user", "s3cret"}, &authed);
    ASSERT_NE(open, 0);
    ASSERT_NE(authed, 0);
    struct Case {
        uint16_t port;
        std::string user, password;
        bool ok;
    } cases[] = {{open, "", "", true}, {authed, "user", "s3cret", true}, {authed, "user", "wrong", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.password);
        xnetproxy *p = proxy(XNET_PROXY_SOCKS5, k.port, k.user, k.password);
        Outcome o;
        dial(p, "127.0.0.1", target.port, o);
        tuzNetProxyRelease(p);
        if (k.ok) {
            ASSERT_EQ(o.result, XNET_RESULT_OK) << o.message;
            EXPECT_EQ(o.state, XNET_PROXY_DIAL_CONNECTED);
            // No read entry appears because the target sends nothing until it gets a request.
            EXPECT_EQ(o.log, "open,done");
            std::string response = get(o, "/file.txt", target.body);
            // The first 12 characters are the target's own status line, which shows that no byte
            // of the proxy's handshake leaked into the tunnel.
            EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200");
            EXPECT_NE(response.find(target.body), std::string::npos);
        } else {
            EXPECT_EQ(o.result, XNET_RESULT_ERROR);
            EXPECT_EQ(o.state, XNET_PROXY_DIAL_FAILED);
            EXPECT_EQ(o.message, "SOCKS5 username or password was rejected");
            EXPECT_EQ(o.kind, XERR_PERMISSION);
            // The rejected password must not be repeated in the error text.
            EXPECT_EQ(o.message.find("wrong"), std::string::npos);
        }
    }
}

TEST_F(ProxyDialTest, TunnelsThroughTinyproxy)
{
    Served target;
    uint16_t port = 0;
    Peer proxyPeer = peer({"tinyproxy", "user", "pa55", std::to_string(target.port)}, &port);
    ASSERT_NE(port, 0);
    // tinyproxy answers missing credentials with 407 and wrong ones with 401,
    // which is no proxy authentication status: the tunnel is refused.
    struct Case {
        // Failing rows compare kind and message. The kind sets 407, a permission error, apart from
        // 401, which counts as an I/O error.
        std::string user, password;
        xerrkind kind;
        std::string message;
    } cases[] = {{"user", "pa55", XERR_NONE, ""},
                 {"", "", XERR_PERMISSION,
                  "HTTP CONNECT proxy authentication failed: HTTP/1.0 407 Proxy Authentication Required"},
                 {"user", "bad", XERR_IO, "HTTP CONNECT proxy rejected the tunnel: HTTP/1.0 401 Unauthorized"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.password);
        xnetproxy *p = proxy(XNET_PROXY_HTTP_CONNECT, port, k.user, k.password);
        Outcome o;
        dial(p, "127.0.0.1", target.port, o);
        tuzNetProxyRelease(p);
        // A row without a message is the one expected to succeed.
        if (k.message.empty()) {
            ASSERT_EQ(o.result, XNET_RESULT_OK) << o.message;
            EXPECT_NE(get(o, "/file.txt", target.body).find(target.body), std::string::npos);
        } else {
            EXPECT_EQ(o.result, XNET_RESULT_ERROR);
            EXPECT_EQ(o.message, k.message);
            EXPECT_EQ(o.kind, k.kind);
        }
    }
}

// Each row starts its own fake proxy, whose behaviour is picked by kind. Rows expected to succeed
// compare the event log, the others the error message.
TEST_F(ProxyDialTest, ScriptedProxies)
{
    struct Case {
        std::string kind;
        xnetproxytype type;
        xnetresult result;
        std::string log;     // for OK
        std::string message; // for failures
    } cases[] = {
        {"http-glued", XNET_PROXY_HTTP_CONNECT, XNET_RESULT_OK, "open,read:hello,done", ""},
        {"socks5-split", XNET_PROXY_SOCKS5, XNET_RESULT_OK, "open,read:hello,done", ""},
        {"http-interim", XNET_PROXY_HTTP_CONNECT, XNET_RESULT_OK, "open,done", ""},
        {"http-101", XNET_PROXY_HTTP_CONNECT, XNET_RESULT_ERROR, "", "HTTP CONNECT cannot switch protocols with status 101"},
        {"socks5-code", XNET_PROXY_SOCKS5, XNET_RESULT_ERROR, "", "SOCKS5 proxy returned an unknown failure code"},
        {"close-after-greeting", XNET_PROXY_SOCKS5, XNET_RESULT_ERROR, "", "proxy closed before completing the handshake"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        uint16_t port = 0;
        Peer fake = peer({"fake", k.kind}, &port);
        ASSERT_NE(port, 0);
        xnetproxy *p = proxy(k.type, port);
        Outcome o;
        dial(p, "target.example", 443, o);
        tuzNetProxyRelease(p);
        EXPECT_EQ(o.result, k.result) << o.message;
        if (k.result == XNET_RESULT_OK) {
            // For the glued and split replies this demands Open first, then the five early bytes,
            // then Done, so a caller loses nothing that arrived with the proxy's reply.
            EXPECT_EQ(o.log, k.log);
            // The tunnel still carries bytes both ways (the fakes echo).
            EXPECT_EQ(tuzNetStreamSend(o.stream, "ping", 4), XNET_RESULT_OK);
            // Finds the echo anywhere in tunnel, so an earlier "hello" does not disturb it.
            EXPECT_TRUE(o.waitTunnel("ping"));
        } else {
            EXPECT_EQ(o.message, k.message);
            EXPECT_EQ(o.state, XNET_PROXY_DIAL_FAILED);
            // A failed dial runs neither open nor read: the caller sees the completion alone.
            EXPECT_EQ(o.log, "done");
        }
    }
}

TEST_F(ProxyDialTest, DeadlineAndCancel)
{
    uint16_t port = 0;
    Peer silent = peer({"fake", "silent"}, &port);
    xnetproxy *p = proxy(XNET_PROXY_HTTP_CONNECT, port);
    xnetproxydialconfig c;
    tuzNetProxyDialConfigInit(&c);
    // Far below the default of 30000, so the deadline is what ends the dial to a proxy that never
    // answers.
    c.Timeout = 100;
    Outcome timed;
    dial(p, "t.example", 443, timed, &c);
    EXPECT_EQ(timed.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(timed.state, XNET_PROXY_DIAL_FAILED);
    EXPECT_EQ(timed.message, "proxy dial timed out before the tunnel opened");
    EXPECT_EQ(timed.kind, XERR_TIMEOUT);

    // Cancelled before the worker ran anything: still one orderly Done.
    Outcome cancelled;
    // Started without the dial() helper, which would wait for Done and destroy the handle before
    // the test could cancel or query it.
    xnetproxydial *d =
        tuzNetProxyDial(engine, resolver, p, TUZ_STR_LITERAL("t.example"), 443, nullptr, &kEvents, &cancelled,
                        Outcome::done, &cancelled);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(tuzNetProxyDialCancel(d));
    cancelled.wait();
    EXPECT_EQ(cancelled.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(cancelled.state, XNET_PROXY_DIAL_CANCELLED);
    EXPECT_EQ(cancelled.message, "proxy dial was cancelled");
    // The handle still answers for state, error and statistics after Done, until it is destroyed.
    EXPECT_EQ(tuzNetProxyDialState(d), XNET_PROXY_DIAL_CANCELLED);
    ASSERT_NE(tuzNetProxyDialError(d), nullptr);
    EXPECT_FALSE(tuzNetProxyDialCancel(d)); // already decided
    tuzClearError();
    xnetproxydialstats stats;
    EXPECT_TRUE(tuzNetProxyDialStats(d, &stats));
    EXPECT_EQ(stats.State, XNET_PROXY_DIAL_CANCELLED);
    tuzNetProxyDialDestroy(d);
    tuzNetProxyRelease(p);
}

TEST_F(ProxyDialTest, FutureResolvesWithTheTunnel)
{
    Served target;
    uint16_t port = 0;
    Peer socks = peer({"microsocks"}, &port);
    xnetproxy *p = proxy(XNET_PROXY_SOCKS5, port);
    // No stream events are passed, so the test reads the reply with the receive call further down
    // instead of a callback.
    xfuture *f = tuzNetProxyDialAsync(engine, resolver, p, TUZ_STR_LITERAL("127.0.0.1"), target.port, nullptr,
                                      nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    xfutureresult r;
    ASSERT_TRUE(tuzFutureResult(f, &r));
    ASSERT_EQ(r.State, XFUTURE_RESOLVED) << (r.Error ? tuzErrorMessage(r.Error) : "");
    // The future's value is the open stream itself. The test finishes with it before releasing the
    // future.
    auto *s = static_cast<xnetstream *>(r.Value);
    EXPECT_EQ(tuzNetStreamState(s), XNET_STREAM_OPEN);
    std::string request = "GET /file.txt HTTP/1.0\r\n\r\n";
    EXPECT_EQ(tuzNetStreamSend(s, request.data(), request.size()), XNET_RESULT_OK);
    xnetbytes *reply = tuzNetStreamRecv(s, 0, -1, nullptr);
    EXPECT_NE(reply, nullptr);
    tuzNetBytesDestroy(reply);
    tuzNetStreamClose(s);
    tuzFutureRelease(f);
    tuzNetProxyRelease(p);
}

// A cancel whose post the worker refuses (its shutdown sealed) fails with
// CLOSED and the same words for the TCP and the proxy dial; the claim goes
// back, so the next cancel still wins and the dial ends CANCELLED.
TEST_F(ProxyDialTest, RefusedCancelPostFailsLikeTheTcpDials)
{
    // Runs before, a cancel that must be refused and a cancel that must win, all in one go on
    // worker 0, so that worker cannot run queued work in between. The lambda captures by reference
    // and the test reads its effects straight after, so runOn has to return only once it has
    // finished.
    auto refusedThenWon = [&](const std::function<void()> &before, const std::function<bool()> &cancel,
                              xneterror code, cstr operation) {
        runOn(engine, 0, [&](xnetworker *w) {
            before();
            // Phase 2 makes the worker refuse posts. It is set after before(), so that creating a
            // dial there is not refused as well.
            w->ShutdownPhase.store(2);
            // The result is kept in a local so that the phase is back at 0 before anything is
            // checked.
            bool refused = !cancel();
            w->ShutdownPhase.store(0);
            EXPECT_TRUE(refused);
            // Reads the current error left by the refused cancel, so it must come before the clear
            // and the second cancel.
            expectNet(XERR_CLOSED, code, operation, "network worker shutdown is sealed");
            tuzClearError();
            EXPECT_TRUE(cancel());
        });
    };

    // The TCP dial, made on its worker so that its start has not run yet.
    struct TcpOutcome {
        // finished stores the result before it counts down, so the test thread can read it once
        // wait() returns.
        std::latch done{1};
        xnetresult result = XNET_RESULT_OK;
        static void finished(xnetdial *, xnetresult result, xnetstream *, const xerror *, ptr data)
        {
            auto *o = static_cast<TcpOutcome *>(data);
            o->result = result;
            o->done.count_down();
        }
    } tcp;
    // Nothing has to listen on port 9, because the cancel is decided before the dial starts to
    // connect.
    xnetaddr target = addr("127.0.0.1", 9);
    xnetaddrlist *list = tuzNetAddrListCreate(&target, 1);
    ASSERT_NE(list, nullptr);
    xnetdial *dial = nullptr;
    refusedThenWon(
        [&] {
            dial = tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, TcpOutcome::finished, &tcp);
            ASSERT_NE(dial, nullptr);
        },
        [&] { return tuzNetDialCancel(dial); }, XNET_ERROR_DIAL_CONNECT, "cancel-dial");
    // The ASSERT inside the lambda leaves only the lambda, so the test body checks again before it
    // uses dial.
    ASSERT_NE(dial, nullptr);
    tcp.done.wait();
    EXPECT_EQ(tcp.result, XNET_RESULT_CANCELLED);
    tuzNetDialDestroy(dial);
    tuzNetAddrListDestroy(list);

    // The proxy dial, once its request reached the proxy: nothing else is
    // then on its way to the worker.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    // The port stays 0, so bind picks a free one. getsockname then writes the chosen port back
    // into sa for the proxy configuration.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    xnetproxy *p = proxy(XNET_PROXY_HTTP_CONNECT, ntohs(sa.sin_port));
    Outcome o;
    xnetproxydial *d = tuzNetProxyDial(engine, resolver, p, TUZ_STR_LITERAL("t.example"), 443, nullptr, &kEvents, &o,
                                       Outcome::done, &o);
    ASSERT_NE(d, nullptr);
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    char request[64];
    // Any first byte is enough: it proves that the request was sent and that the dial now waits
    // for a reply, which this test never gives.
    ASSERT_GT(recv(conn, request, sizeof request, 0), 0);
    EXPECT_EQ(tuzNetProxyDialState(d), XNET_PROXY_DIAL_HANDSHAKE);
    // The dial already exists, so there is nothing to do beforehand.
    refusedThenWon([] {}, [&] { return tuzNetProxyDialCancel(d); }, XNET_ERROR_PROXY_CONNECT, "cancel-proxy-dial");
    o.wait();
    EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(o.message, "proxy dial was cancelled");
    tuzNetProxyDialDestroy(d);
    tuzNetProxyRelease(p);
    // Kept open until Done has run. Closing it earlier could end the dial as a proxy that hung up
    // instead of as a cancel.
    close(conn);
    close(listener);
}

TEST_F(ProxyDialTest, CreationChecks)
{
    xnetproxy *socks = proxy(XNET_PROXY_SOCKS5, 1080);
    xnetproxy *http = proxy(XNET_PROXY_HTTP_CONNECT, 8080);
    Outcome o;
    // Passes a valid callback and no stream events, so the argument a check varies is what gets
    // refused. A refusal returns null and leaves the reason as the current error, with no handle
    // to destroy.
    auto create = [&](xnetproxy *p, const std::string &host, const xnetproxydialconfig *c) {
        return tuzNetProxyDial(engine, resolver, p, sv(host), 443, c, nullptr, nullptr, Outcome::done, &o);
    };
    tuzNetProxyDialConfigInit(nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-dial-config", "proxy dial config is null");
    xnetproxydialconfig c;
    tuzNetProxyDialConfigInit(&c);
    EXPECT_EQ(c.Timeout, 30000);
    EXPECT_EQ(c.ReceiveLimit, 65536u);
    c.ReceiveLimit = 2;
    EXPECT_EQ(create(socks, "t", &c), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "configure-proxy-dial",
              "proxy receive limit must fit the TCP read limit");
    // One above the stream's read limit, the upper bound. The value 2 before it fails at the lower
    // end with the same kind and code.
    c.ReceiveLimit = c.Transport.Stream.ReadLimit + 1;
    EXPECT_EQ(create(socks, "t", &c), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "configure-proxy-dial");
    // Restores a valid ReceiveLimit, so the next refusal can only come from the timeout.
    tuzNetProxyDialConfigInit(&c);
    c.Timeout = -2;
    EXPECT_EQ(create(socks, "t", &c), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    tuzClearError();
    // SOCKS5 stores the host length in one byte, so 255 is the longest name and 256 the first to
    // be refused.
    EXPECT_EQ(create(socks, std::string(256, 'n'), nullptr), nullptr);
    expectNet(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, "configure-proxy-dial", "SOCKS5 target host exceeds the protocol limit");
    EXPECT_EQ(create(socks, "", nullptr), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(create(nullptr, "t", nullptr), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    // Called directly because create always supplies Outcome::done, while this check needs a dial
    // without a completion callback.
    EXPECT_EQ(tuzNetProxyDialOwnedV1(engine, resolver, http, TUZ_STR_LITERAL("t"), 1, nullptr, nullptr, nullptr,
                                     &o, nullptr),
              nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    // A null handle reads as FAILED, and the current error tells it apart from a dial that really
    // failed.
    EXPECT_EQ(tuzNetProxyDialState(nullptr), XNET_PROXY_DIAL_FAILED);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CREATE, "state-proxy-dial", "proxy dial is null");
    EXPECT_EQ(tuzNetProxyDialError(nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_PROXY_CREATE, "error-proxy-dial", "proxy dial is null");

    // A target the HTTP authority refuses fails at the proxy, nothing sent.
    uint16_t port = 0;
    Peer fake = peer({"fake", "silent"}, &port);
    xnetproxy *local = proxy(XNET_PROXY_HTTP_CONNECT, port);
    Outcome refused;
    // Unlike the checks above, this dial is created and reports the bad host, with its space,
    // through Done. The helper's non-null assertion therefore holds.
    dial(local, "bad host", 443, refused);
    EXPECT_EQ(refused.result, XNET_RESULT_ERROR);
    EXPECT_EQ(refused.message, "HTTP CONNECT target host is not a valid authority");
    tuzNetProxyRelease(local);
    tuzNetProxyRelease(socks);
    tuzNetProxyRelease(http);
}

} // namespace
