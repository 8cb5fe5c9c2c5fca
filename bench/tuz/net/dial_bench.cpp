// Name resolution and dialling: a cached resolver answer (submit to Done)
// against one direct getaddrinfo("localhost"), a burst of 1000 identical
// requests merged into one query (cache off, the lookup held until the whole
// burst is in),
// and a dial by address list to a loopback listener (dial to Done with an
// open stream, then close) against a plain non-blocking connect plus one
// epoll wait, beside the round trip of one post to the worker and back.
#include <tuz/net.h>
#include <tuz/tcp.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tuz_bench_main.h"

namespace {

/* Counts callbacks; the benchmark thread waits for a target. */
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    uint64_t n = 0;
    void add()
    {
        std::lock_guard<std::mutex> lock(m);
        n++;
        cv.notify_one();
    }
    void waitFor(uint64_t target)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return n >= target; });
    }
};

void counted(xnetresolveop *, ptr data) { static_cast<Counter *>(data)->add(); }

void BM_GetaddrinfoLocalhost(benchmark::State &state)
{
    for (auto _ : state) {
        addrinfo *answers = nullptr;
        int rc = getaddrinfo("localhost", nullptr, nullptr, &answers);
        if (rc == 0)
            freeaddrinfo(answers);
        benchmark::DoNotOptimize(rc);
    }
}

void BM_ResolverCacheHit(benchmark::State &state)
{
    xnetresolver *r = tuzNetResolverCreate(nullptr);
    Counter c;
    uint64_t target = 0;
    for (auto _ : state) {
        xnetresolveop *op = tuzNetResolverResolve(r, "localhost", XNET_FAMILY_UNSPEC, counted, &c);
        c.waitFor(++target);
        tuzNetResolveOpDestroy(op);
    }
    xnetresolverstats s;
    tuzNetResolverStats(r, &s);
    state.counters["lookups"] = (double)s.QueriesStarted;
    tuzNetResolverDestroy(r);
}

/* Answers once the benchmark has submitted the whole burst. */
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void set(bool value)
    {
        std::lock_guard<std::mutex> lock(m);
        open = value;
        cv.notify_all();
    }
};

xnetaddrlist *gatedLookup(cstr, xnetfamily, ptr data)
{
    auto *g = static_cast<Gate *>(data);
    {
        std::unique_lock<std::mutex> lock(g->m);
        g->cv.wait(lock, [&] { return g->open; });
    }
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, XNET_FAMILY_IPV4, 0);
    return tuzNetAddrListCreate(&a, 1);
}

void BM_ResolverBurst1000(benchmark::State &state)
{
    xnetresolverconfig c;
    tuzNetResolverConfigInit(&c);
    c.CacheEntries = 0;
    Gate gate;
    c.Lookup = gatedLookup;
    c.LookupData = &gate;
    xnetresolver *r = tuzNetResolverCreate(&c);
    Counter counter;
    uint64_t target = 0;
    xnetresolveop *ops[1000];
    for (auto _ : state) {
        gate.set(false);
        for (auto &op : ops)
            op = tuzNetResolverResolve(r, "burst.test", XNET_FAMILY_UNSPEC, counted, &counter);
        gate.set(true);
        target += 1000;
        counter.waitFor(target);
        for (auto *op : ops)
            tuzNetResolveOpDestroy(op);
    }
    xnetresolverstats s;
    tuzNetResolverStats(r, &s);
    state.counters["lookups/burst"] = (double)s.QueriesStarted / (double)state.iterations();
    state.SetItemsProcessed((int64_t)state.iterations() * 1000);
    tuzNetResolverDestroy(r);
}

/* A loopback listener that accepts and closes on its own thread. */
struct Server {
    int fd;
    uint16_t port;
    std::thread thread;
    Server()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        listen(fd, 1024);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                close(c);
            }
        });
    }
    ~Server()
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

void BM_PlainConnectEpoll(benchmark::State &state)
{
    Server server;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, (sockaddr *)&a, sizeof a);
        epoll_event ev = {};
        ev.events = EPOLLOUT;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        epoll_event out;
        epoll_wait(ep, &out, 1, -1);
        epoll_ctl(ep, EPOLL_CTL_DEL, c, nullptr);
        close(c);
    }
    close(ep);
}

struct DialWait {
    Counter counter;
    xnetstream *stream = nullptr;
};

void dialDone(xnetdial *, xnetresult, xnetstream *stream, const xerror *, ptr data)
{
    auto *w = static_cast<DialWait *>(data);
    if (stream) {
        tuzNetStreamClose(stream);
        tuzNetStreamDestroy(stream);
    }
    w->counter.add();
}

/* The floor of any dial measured from another thread: one post to the
 * worker and one wake-up back. */
void BM_WorkerRoundTrip(benchmark::State &state)
{
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    tuzNetEngineStart(engine);
    Counter c;
    uint64_t target = 0;
    for (auto _ : state) {
        tuzNetEnginePost(engine, 0, [](xnetworker *, ptr data) { static_cast<Counter *>(data)->add(); }, &c);
        c.waitFor(++target);
    }
    tuzNetEngineDestroy(engine);
}

void BM_DialAddresses(benchmark::State &state)
{
    Server server;
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    tuzNetEngineStart(engine);
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, XNET_FAMILY_IPV4, server.port);
    xnetaddrlist *list = tuzNetAddrListCreate(&a, 1);
    DialWait w;
    uint64_t target = 0;
    for (auto _ : state) {
        xnetdial *dial = tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, dialDone, &w);
        w.counter.waitFor(++target);
        tuzNetDialDestroy(dial);
    }
    tuzNetAddrListDestroy(list);
    xnetenginestats s;
    while (tuzNetEngineStats(engine, &s) && s.LiveObjects)
        std::this_thread::yield();
    tuzNetEngineDestroy(engine);
}

}  // namespace

BENCHMARK(BM_GetaddrinfoLocalhost)->UseRealTime();
BENCHMARK(BM_ResolverCacheHit)->UseRealTime();
BENCHMARK(BM_ResolverBurst1000)->UseRealTime();
BENCHMARK(BM_PlainConnectEpoll)->UseRealTime();
BENCHMARK(BM_WorkerRoundTrip)->UseRealTime();
BENCHMARK(BM_DialAddresses)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
