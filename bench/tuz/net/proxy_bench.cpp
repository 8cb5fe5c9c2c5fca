// Proxy handshakes and dials: the SOCKS5 machine with username/password and
// the HTTP CONNECT machine with Basic credentials driven over in-memory
// replies, and a whole dial through microsocks against a direct TCP dial of
// the same loopback target (a plain listener that accepts and holds).
#include <tuz/proxy.h>
#include <tuz/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tuz_bench_main.h"

// Times proxy handshakes without a network and whole dials over loopback. The handshake benchmarks
// give runHandshake a canned server reply, and it steps a new state machine in each iteration
// until that reports ready. The dial benchmarks share runDial, which sets up a Target, a
// Microsocks child and an engine, then makes one dial at a time and blocks on a Waiter that the
// completion callback sets.
extern char **environ;

namespace {

// The credential views borrow the caller's characters and leave out the terminator, so the strings
// must live at least through the create call. The caller gives the proxy up with
// tuzNetProxyRelease.
xnetproxy *makeProxy(xnetproxytype type, uint16_t port, const char *user, const char *password)
{
    xnetproxyconfig c;
    tuzNetProxyConfigInit(&c);
    c.Type = type;
    c.Host = TUZ_STR_LITERAL("127.0.0.1");
    c.Port = port;
    c.Username = xbytesview{reinterpret_cast<const uint8_t *>(user), strlen(user)};
    c.Password = xbytesview{reinterpret_cast<const uint8_t *>(password), strlen(password)};
    return tuzNetProxyCreate(&c);
}

// Discards the handshake's output: each span is reported as sent in full, though no socket exists,
// until none is left.
void drain(xnetproxyhandshake *h)
{
    xnetspan span;
    while (tuzNetProxyHandshakeOutput(h, &span))
        tuzNetProxyHandshakeSent(h, span.Size);
}

void runHandshake(benchmark::State &state, xnetproxytype type, const std::string &replies)
{
    xnetproxy *p = makeProxy(type, 1080, "user", "secret");
    xnetproxyhandshakeconfig c;
    tuzNetProxyHandshakeConfigInit(&c);
    c.Proxy = p;
    c.TargetHost = TUZ_STR_LITERAL("target.example");
    c.TargetPort = 443;
    xnetbuf input;
    tuzNetBufInit(&input, nullptr);
    for (auto _ : state) {
        xnetproxyhandshake *h = tuzNetProxyHandshakeCreate(&c);
        tuzNetBufAppend(&input, replies.data(), replies.size());
        xnetproxyhandshakestate s;
        // Output is drained before each step, since nothing else takes the queued bytes. WRITE
        // means more output is pending, so go round again; any other state ends the loop. The
        // replies are all in the buffer beforehand, so stopping short of READY is a failure.
        do {
            drain(h);
            s = tuzNetProxyHandshakeStep(h, &input);
        } while (s == XNET_PROXY_HANDSHAKE_WRITE);
        if (s != XNET_PROXY_HANDSHAKE_READY)
            state.SkipWithError("handshake failed");
        tuzNetProxyHandshakeDestroy(h);
        // The buffer is shared by all iterations, so bytes one handshake left unread must not
        // reach the next.
        tuzNetBufClear(&input);
    }
    tuzNetProxyRelease(p);
    state.counters["handshakes/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Socks5HandshakeWithPassword(benchmark::State &state)
{
    // The explicit length matters because the replies contain zero bytes: built from the literal
    // alone, the string would stop after 3 bytes instead of 14.
    std::string replies("\x05\x02\x01\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 14);
    runHandshake(state, XNET_PROXY_SOCKS5, replies);
}

void BM_HttpConnectHandshakeWithBasic(benchmark::State &state)
{
    runHandshake(state, XNET_PROXY_HTTP_CONNECT, "HTTP/1.1 200 Connection established\r\n\r\n");
}

// A loopback listener that accepts on its own thread and closes at once.
struct Target {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    std::thread acceptor;
    Target()
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        listen(fd, 512);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] {
            for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;)
                close(c);
        });
    }
    ~Target()
    {
        // shutdown makes the blocked accept fail, which ends the acceptor's loop; closing the
        // descriptor alone need not wake it, and the join could hang.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        acceptor.join();
    }
};

// microsocks on a free port, awaited by connecting.
struct Microsocks {
    pid_t pid = -1;
    uint16_t port = 0;
    Microsocks()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This socket only finds a free port: bound to port 0, it is asked for its number and
        // closed so that microsocks can bind the same one.
        bind(s, (sockaddr *)&a, sizeof a);
        socklen_t n = sizeof a;
        getsockname(s, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
        close(s);
        std::string p = std::to_string(port);
        const char *argv[] = {"microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr};
        if (posix_spawnp(&pid, "microsocks", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            pid = -1;
        // Each attempt takes a fresh socket and retries at once until the child accepts. After a
        // failed spawn pid is -1 and the loop is skipped.
        for (bool up = false; pid > 0 && !up;) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            up = connect(c, (sockaddr *)&a, sizeof a) == 0;
            close(c);
        }
    }
    ~Microsocks()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Hands the result of one dial from its callback to the benchmark thread. wait clears done, so one
// Waiter serves dial after dial as long as they do not overlap.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    void set(bool result, xnetstream *stream)
    {
        if (stream) {
            tuzNetStreamAbort(stream);
            tuzNetStreamDestroy(stream);
        }
        std::lock_guard<std::mutex> lock(m);
        done = true;
        ok = result;
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        done = false;
        return ok;
    }
};

void dialDone(xnetdial *, xnetresult r, xnetstream *s, const xerror *, ptr data)
{
    static_cast<Waiter *>(data)->set(r == XNET_RESULT_OK, s);
}
void proxyDone(xnetproxydial *, xnetresult r, xnetstream *s, const xerror *, ptr data)
{
    static_cast<Waiter *>(data)->set(r == XNET_RESULT_OK, s);
}

void runDial(benchmark::State &state, bool proxied)
{
    Target target;
    Microsocks socks;
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    tuzNetEngineStart(engine);
    xnetresolver *resolver = tuzNetResolverCreate(nullptr);
    xnetproxy *p = makeProxy(XNET_PROXY_SOCKS5, socks.port, "", "");
    Waiter w;
    for (auto _ : state) {
        bool started;
        if (proxied) {
            xnetproxydial *d = tuzNetProxyDial(engine, resolver, p, TUZ_STR_LITERAL("127.0.0.1"), target.port,
                                               nullptr, nullptr, nullptr, proxyDone, &w);
            started = d != nullptr;
            if (started && !w.wait())
                state.SkipWithError("proxy dial failed");
            tuzNetProxyDialDestroy(d);
        } else {
            xnetdial *d = tuzNetDial(engine, resolver, "127.0.0.1", target.port, nullptr, nullptr, nullptr,
                                     dialDone, &w);
            started = d != nullptr;
            if (started && !w.wait())
                state.SkipWithError("dial failed");
            tuzNetDialDestroy(d);
        }
        if (!started)
            state.SkipWithError("dial refused");
    }
    tuzNetProxyRelease(p);
    xnetenginestats s;
    // Streams aborted in the callbacks may still be winding down, so yield until the engine counts
    // no live objects before destroying the resolver and the engine.
    while (tuzNetEngineStats(engine, &s) && s.LiveObjects)
        std::this_thread::yield();
    tuzNetResolverDestroy(resolver);
    tuzNetEngineDestroy(engine);
}

void BM_DirectDial(benchmark::State &state) { runDial(state, false); }
void BM_ProxyDialMicrosocks(benchmark::State &state) { runDial(state, true); }

}  // namespace

BENCHMARK(BM_Socks5HandshakeWithPassword);
BENCHMARK(BM_HttpConnectHandshakeWithBasic);
// Real time, because the dial's work happens on other threads while this one sleeps in wait, which
// its own CPU time would not show.
BENCHMARK(BM_DirectDial)->UseRealTime();
BENCHMARK(BM_ProxyDialMicrosocks)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
