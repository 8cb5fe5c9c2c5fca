// The connection pool on its own, with real connections: a test client
// (reference count, RUNNING flag, closing-rule log) and small test calls
// that acquire through the pool, dial or reuse, send one GET and give the
// connection back, against pool_origin.py over TCP and TLS. The origin
// answers with the client's port, so reuse is seen from the server side.
// ctest-label: concurrency
#include <tuz/http.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>

#include "client/pool_internal.h"
#include "tuz/net/net_engine_test.h"
#include "pool_test_util.h"

namespace {

using namespace tuz::rimo;
using stream_harness::material;

using Origin = KeepAliveOrigin;

class PoolTest;

// One request through the pool. Everything but construction and the final
// read of its outcome runs on the engine's workers.
struct TestCall {
    PoolTest *test;
    PoolSlot slot{};
    std::string host;
    uint16_t port;
    bool secure;
    xnetproxy *proxy;
    std::string path;
    std::atomic<bool> cancelled{false};
    xnetstream *tcp = nullptr;
    xtlsstream *tls = nullptr;
    std::string in;
    // The outcome, published by finish().
    std::string body, error;
    xerrkind kind = XERR_NONE;
    bool reused = false, kept = false, finished = false;
    int32_t resumedOn = -1;

    TestCall(PoolTest *t, uint16_t p, std::string h = "127.0.0.1", std::string pa = "/id", bool s = false,
             xnetproxy *x = nullptr)
        : test(t), host(std::move(h)), port(p), secure(s), proxy(x), path(std::move(pa))
    {
        EXPECT_TRUE(poolSlotInit(&slot, this));
    }
    uint16_t servedBy() const { return uint16_t(std::atoi(body.c_str())); }
};

class PoolTest : public NetTest {
public:
    xnetengine *engine = nullptr;
    Pool *pool = nullptr;
    std::atomic<int> refs{1};
    std::atomic<bool> running{true};
    std::mutex m;
    std::condition_variable cv;
    xtlsclientconfig tlsConfig{};

    static const PoolHooks kHooks;

    void SetUp() override
    {
        NetTest::SetUp();
        engine = startEngine(4);
    }
    void TearDown() override
    {
        if (pool) {
            running = false;
            poolCloseIdle(pool);
            waitUntil([&] { return poolOutstanding(pool) == 0 && refs == 1; });
            poolDestroy(pool);
        }
        xnetenginestats st;
        while (tuzNetEngineStats(engine, &st) && st.LiveObjects != 0)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(engine));
        NetTest::TearDown();
    }

    void makePool(const PoolLimits &limits)
    {
        pool = poolCreate(engine, limits, this, &kHooks);
        ASSERT_NE(pool, nullptr);
    }
    static PoolLimits defaults(uint64_t idleTimeout = 90'000'000)
    {
        return {.MaxConnections = 0,
                .MaxConnectionsPerOrigin = 0,
                .MaxWaiting = 0,
                .MaxWaitingPerOrigin = 0,
                .MaxIdle = 128,
                .MaxIdlePerOrigin = 8,
                .IdleTimeout = idleTimeout};
    }
    PoolStats stats()
    {
        PoolStats s;
        poolStats(pool, &s);
        return s;
    }
    void notify()
    {
        std::lock_guard<std::mutex> lock(m);
        cv.notify_all();
    }
    template <class Pred> void waitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(30), pred))
            return;
        PoolStats s = stats();
        FAIL() << "pool still at: active " << s.ActiveConnections << " idle " << s.IdleConnections << " closing "
               << s.ClosingConnections << " waiting " << s.WaitingCalls << " closed " << s.ConnectionsClosed
               << " work " << poolOutstanding(pool) << " client references " << refs;
    }

    // Starts the calls one after the other inside one task on worker
    // `affinity`, so that none of them sees another's response first.
    void start(std::initializer_list<TestCall *> calls, uint32_t affinity = 0)
    {
        runOn(engine, affinity, [&](xnetworker *w) {
            for (TestCall *c : calls)
                acquire(c, w);
        });
    }
    void wait(TestCall &c)
    {
        waitUntil([&] { return c.finished; });
    }
    // Starts one call and waits for its outcome.
    void run(TestCall &c, uint32_t affinity = 0)
    {
        start({&c}, affinity);
        wait(c);
        EXPECT_EQ(c.error, "");
    }

    // ---- the test call, on its worker ----

    void acquire(TestCall *c, xnetworker *w)
    {
        bool now = false;
        if (!poolAcquire(pool, &c->slot, w, {c->host.data(), c->host.size()}, c->port, c->secure, c->proxy,
                         &now)) {
            c->kind = tuzErrorKind(tuzGetError());
            return finish(c, tuzErrorMessage(tuzGetError()));
        }
        if (now)
            c->cancelled ? finish(c, "cancelled") : dial(c, w);
    }
    void resumed(TestCall *c, xnetworker *w)
    {
        c->resumedOn = int32_t(tuzNetWorkerIndex(w));
        if (c->slot.tcp || c->slot.tls)
            return reuse(c);
        if (!c->slot.holdsQuota)
            return finish(c, "cancelled");
        dial(c, w);
    }
    static bool usable(xnetstream *s)
    {
        xnetstreamstats st;
        return tuzNetStreamStats(s, &st) && st.State == XNET_STREAM_OPEN && !st.ReadEnded && !st.WriteEnded &&
               !st.BufferedBytes;
    }
    void reuse(TestCall *c)
    {
        xnetstream *tcp = c->slot.tcp;
        xtlsstream *tls = c->slot.tls;
        bool ok = tcp ? usable(tcp)
                      : tuzTlsStreamState(tls) == XTLS_STREAM_OPEN && !tuzTlsStreamAvailable(tls) &&
                            usable(tuzTlsStreamTransport(tls));
        if (!ok) {
            poolDropPooled(pool, &c->slot);
            return dial(c, tuzNetEngineCurrent(engine));
        }
        poolTaken(pool, &c->slot);
        c->tcp = tcp;
        c->tls = tls;
        if (!(tcp ? tuzNetStreamSetEvents(tcp, &kTcpEvents, c) : tuzTlsStreamSetEvents(tls, &kTlsEvents, c)))
            return fail(c, "attach failed");
        c->reused = true;
        send(c);
    }
    void dial(TestCall *c, xnetworker *w)
    {
        xnetaddr remote{};
        tuzNetAddrLoopback(&remote, 4, c->port);
        uint32_t at = tuzNetWorkerIndex(w);
        if (c->secure)
            c->tls = tuzTlsStreamConnect(engine, &remote, at, nullptr, &tlsConfig, nullptr, &kTlsEvents, c);
        else
            c->tcp = tuzNetStreamConnect(engine, &remote, at, nullptr, &kTcpEvents, c);
        if (!c->tcp && !c->tls)
            finishReleased(c, "dial failed");
    }
    void send(TestCall *c)
    {
        std::string head = "GET " + c->path + " HTTP/1.1\r\nHost: " + c->host + "\r\n\r\n";
        size_t written = 0;
        bool ok = c->tcp ? tuzNetStreamSend(c->tcp, head.data(), head.size()) == XNET_RESULT_OK
                         : tuzTlsStreamSend(c->tls, head.data(), head.size(), &written) == XTLS_OK;
        if (!ok)
            fail(c, "send failed");
    }
    // A whole response in c->in: give the connection back or close it.
    void received(TestCall *c)
    {
        size_t end = c->in.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        std::string head = c->in.substr(0, end);
        size_t at = head.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 16));
        if (c->in.size() < end + 4 + length)
            return;
        c->body = c->in.substr(end + 4, length);
        size_t extra = c->in.size() - end - 4 - length;
        bool reusable = head.find("Connection: close") == std::string::npos;
        c->tcp ? (void)tuzNetStreamSetEvents(c->tcp, nullptr, nullptr)
               : (void)tuzTlsStreamSetEvents(c->tls, nullptr, nullptr);
        c->kept = poolGiveBack(pool, &c->slot, c->tcp, c->tls, extra, reusable, false);
        if (!c->kept)
            closeStream(c);
        c->tcp = nullptr;
        c->tls = nullptr;
        finishReleased(c, "");
    }
    static void closeStream(TestCall *c)
    {
        if (c->tcp) {
            tuzNetStreamClose(c->tcp);
            tuzNetStreamDestroy(c->tcp);
        } else if (c->tls) {
            tuzTlsStreamClose(c->tls);
            tuzTlsStreamDestroy(c->tls);
        }
        c->tcp = nullptr;
        c->tls = nullptr;
    }
    void fail(TestCall *c, const std::string &why)
    {
        if (c->tcp)
            tuzNetStreamSetEvents(c->tcp, nullptr, nullptr);
        else if (c->tls)
            tuzTlsStreamSetEvents(c->tls, nullptr, nullptr);
        tuzClearError();
        closeStream(c);
        finishReleased(c, why);
    }
    void finishReleased(TestCall *c, const std::string &why)
    {
        poolRelease(pool, &c->slot);
        finish(c, why);
    }
    void finish(TestCall *c, const std::string &why)
    {
        std::lock_guard<std::mutex> lock(m);
        c->error = why;
        c->finished = true;
        cv.notify_all();
    }

    static TestCall *of(ptr d) { return static_cast<TestCall *>(d); }
    static const xnetstreamevents kTcpEvents;
    static const xtlsstreamevents kTlsEvents;
    void opened(TestCall *c)
    {
        poolCountOpened(pool, &c->slot);
        send(c);
    }
};

const xnetstreamevents PoolTest::kTcpEvents = {
    .Open = [](xnetstream *, ptr d) { of(d)->test->opened(of(d)); },
    .Read =
        [](xnetstream *s, const xnetbuf *, ptr d) {
            char buf[4096];
            for (size_t n; (n = tuzNetStreamRead(s, buf, sizeof buf)) > 0;)
                of(d)->in.append(buf, n);
            of(d)->test->received(of(d));
        },
    .End = [](xnetstream *, ptr d) { of(d)->test->fail(of(d), "ended"); },
    .HighWater = nullptr,
    .LowWater = nullptr,
    .Drain = nullptr,
    .Close = [](xnetstream *, xnetresult, const xerror *, ptr d) { of(d)->test->fail(of(d), "closed"); },
};
const xtlsstreamevents PoolTest::kTlsEvents = {
    .Open = [](xtlsstream *, ptr d) { of(d)->test->opened(of(d)); },
    .Read =
        [](xtlsstream *s, const xnetbuf *, ptr d) {
            char buf[4096];
            size_t n = 0;
            while (tuzTlsStreamRead(s, buf, sizeof buf, &n) == XTLS_OK && n)
                of(d)->in.append(buf, n);
            of(d)->test->received(of(d));
        },
    .End = [](xtlsstream *, ptr d) { of(d)->test->fail(of(d), "ended"); },
    .Writable = nullptr,
    .Drain = nullptr,
    .Close = [](xtlsstream *, xnetresult, const xerror *, ptr d) { of(d)->test->fail(of(d), "closed"); },
    .Ticket = nullptr,
};

PoolTest *testOf(ptr client) { return static_cast<PoolTest *>(client); }

const PoolHooks PoolTest::kHooks = {
    .retainClient = [](ptr c) { testOf(c)->refs++; },
    .releaseClient =
        [](ptr c) {
            testOf(c)->refs--;
            testOf(c)->notify();
        },
    .clientRunning = [](ptr c) { return testOf(c)->running.load(); },
    .closingRule = [](ptr c) { testOf(c)->notify(); },
    .callCancelled = [](PoolSlot *s) { return of(s->call)->cancelled.load(); },
    .resume = [](xnetworker *w, PoolSlot *s) { of(s->call)->test->resumed(of(s->call), w); },
    .resumeFailed = [](PoolSlot *s) { of(s->call)->test->finishReleased(of(s->call), "resume failed"); },
};

TEST(PoolShards, HashAndCount)
{
    // The basis is this system's own, not the standard one.
    EXPECT_EQ(poolShardHash({"example.com", 11}, 80, false, nullptr), 0x923e9605eea831d4ull);
    EXPECT_EQ(poolShardHash({"EXAMPLE.com", 11}, 80, false, nullptr), 0x923e9605eea831d4ull);
    uint64_t base = poolShardHash({"a.test", 6}, 443, true, nullptr);
    auto *proxy = reinterpret_cast<const xnetproxy *>(uintptr_t(0x1000));
    EXPECT_NE(poolShardHash({"a.test", 6}, 444, true, nullptr), base);
    EXPECT_NE(poolShardHash({"a.test", 6}, 443, false, nullptr), base);
    EXPECT_NE(poolShardHash({"a.test", 6}, 443, true, proxy), base);
    EXPECT_NE(poolShardHash({"b.test", 6}, 443, true, nullptr), base);

    struct Case {
        uint32_t workers, shards;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {8, 8}, {9, 16}, {32, 32}, {33, 32}, {1000, 32}};
    for (const Case &c : cases)
        EXPECT_EQ(poolShardCount(c.workers), c.shards) << c.workers;
}

TEST_F(PoolTest, KeepAliveReuseAcrossHostCaseButNotAcrossProxies)
{
    Origin origin;
    makePool(defaults());
    TestCall first(this, origin.port, "pool.test"), second(this, origin.port, "POOL.Test");
    run(first);
    EXPECT_TRUE(first.kept);
    EXPECT_FALSE(first.reused);
    run(second, 1);
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.servedBy(), first.servedBy());
    // The kept connection belongs to worker 0: the call moved there.
    EXPECT_EQ(second.resumedOn, 0);

    // The same host through a proxy object is another origin.
    xnetproxyconfig pc;
    tuzNetProxyConfigInit(&pc);
    pc.Host = {"127.0.0.1", 9};
    pc.Port = 1080;
    xnetproxy *proxy = tuzNetProxyCreate(&pc);
    ASSERT_NE(proxy, nullptr) << tuzErrorMessage(tuzGetError());
    TestCall proxied(this, origin.port, "pool.test", "/id", false, proxy);
    run(proxied);
    EXPECT_FALSE(proxied.reused);
    EXPECT_NE(proxied.servedBy(), first.servedBy());
    tuzNetProxyRelease(proxy);

    PoolStats s = stats();
    EXPECT_EQ(s.ConnectionsOpened, 2u);
    EXPECT_EQ(s.ConnectionsReused, 1u);
    EXPECT_EQ(s.IdleConnections, 2u);
    EXPECT_EQ(s.ActiveConnections, 0u);
    EXPECT_EQ(poolCloseIdle(pool), 2u);
    waitUntil([&] { return poolOutstanding(pool) == 0; });
    s = stats();
    EXPECT_EQ(s.IdleConnections, 0u);
    EXPECT_EQ(s.ClosingConnections, 0u);
    EXPECT_EQ(s.ConnectionsClosed, 2u);
}

TEST_F(PoolTest, TlsConnectionsAreKeptAndReused)
{
    Origin origin(true);
    tlsConfig = stream_harness::clientConfig("localhost");
    makePool(defaults());
    TestCall calls[] = {{this, origin.port, "localhost", "/id", true},
                        {this, origin.port, "localhost", "/id", true},
                        {this, origin.port, "localhost", "/id", true}};
    for (TestCall &c : calls)
        run(c, 2);
    EXPECT_EQ(calls[1].servedBy(), calls[0].servedBy());
    EXPECT_EQ(calls[2].servedBy(), calls[0].servedBy());
    EXPECT_TRUE(calls[2].reused);
    PoolStats s = stats();
    EXPECT_EQ(s.ConnectionsOpened, 1u);
    EXPECT_EQ(s.ConnectionsReused, 2u);
}

TEST_F(PoolTest, ConnectionsThatCannotBeReusedAreNotKept)
{
    Origin origin;
    makePool(defaults());
    TestCall closing(this, origin.port, "127.0.0.1", "/close");
    run(closing);
    EXPECT_FALSE(closing.kept);
    // Stopped clients keep nothing.
    running = false;
    TestCall late(this, origin.port);
    run(late);
    EXPECT_FALSE(late.kept);
    PoolStats s = stats();
    EXPECT_EQ(s.IdleConnections, 0u);
    EXPECT_EQ(s.ConnectionsOpened, 2u);
    EXPECT_EQ(s.ConnectionsClosed, 2u);
    EXPECT_EQ(poolOutstanding(pool), 0u);
}

TEST_F(PoolTest, PerOriginLimitHandsTheConnectionToTheWaiter)
{
    Origin origin;
    PoolLimits limits = defaults();
    limits.MaxConnectionsPerOrigin = 1;
    makePool(limits);
    TestCall first(this, origin.port), second(this, origin.port);
    // Worker 0 sits on first's response until second has queued on worker 3.
    runOn(engine, 0, [&](xnetworker *w) {
        acquire(&first, w);
        runOn(engine, 3, [&](xnetworker *other) { acquire(&second, other); });
    });
    wait(first);
    wait(second);
    EXPECT_EQ(second.error, "");
    EXPECT_TRUE(first.kept);
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.servedBy(), first.servedBy());
    EXPECT_EQ(second.resumedOn, 0);
    PoolStats s = stats();
    EXPECT_EQ(s.PoolWaits, 1u);
    EXPECT_EQ(s.ConnectionsOpened, 1u);
    EXPECT_EQ(s.ConnectionsReused, 1u);
    EXPECT_EQ(s.WaitingCalls, 0u);
}

TEST_F(PoolTest, ClientLimitServesAWaiterOfAnotherOrigin)
{
    Origin a, b;
    PoolLimits limits = defaults();
    limits.MaxConnections = 1;
    makePool(limits);
    TestCall first(this, a.port), other(this, b.port);
    start({&first, &other});
    EXPECT_EQ(stats().WaitingCalls, 1u);
    wait(first);
    wait(other);
    EXPECT_EQ(other.error, "");
    // Kept idle, the connection would have blocked the other origin.
    EXPECT_FALSE(first.kept);
    EXPECT_FALSE(other.reused);
    EXPECT_EQ(other.resumedOn, 0);
    PoolStats s = stats();
    EXPECT_EQ(s.ConnectionsOpened, 2u);
    EXPECT_EQ(s.ConnectionsClosed, 1u);
    EXPECT_EQ(s.IdleConnections, 1u);
}

TEST_F(PoolTest, WaitingLimitsRejectAtOnce)
{
    Origin origin;
    struct Case {
        size_t maxWaiting, maxWaitingPerOrigin;
    } cases[] = {{1, 0}, {0, 1}};
    for (const Case &c : cases) {
        PoolLimits limits = defaults();
        limits.MaxConnections = 1;
        limits.MaxWaiting = c.maxWaiting;
        limits.MaxWaitingPerOrigin = c.maxWaitingPerOrigin;
        makePool(limits);
        TestCall holder(this, origin.port), queued(this, origin.port), refused(this, origin.port);
        start({&holder, &queued, &refused});
        wait(refused);
        EXPECT_EQ(refused.error, "HTTP connection pool waiting limit reached");
        EXPECT_EQ(refused.kind, XERR_AGAIN);
        wait(holder);
        wait(queued);
        EXPECT_EQ(queued.error, "");
        EXPECT_TRUE(queued.reused);
        PoolStats s = stats();
        EXPECT_EQ(s.PoolRejected, 1u);
        EXPECT_EQ(s.PoolWaits, 1u);
        poolCloseIdle(pool);
        waitUntil([&] { return poolOutstanding(pool) == 0 && refs == 1; });
        poolDestroy(pool);
        pool = nullptr;
    }
}

TEST_F(PoolTest, CancellingAQueuedCallResumesItWithoutAConnection)
{
    Origin origin;
    PoolLimits limits = defaults();
    limits.MaxConnectionsPerOrigin = 1;
    makePool(limits);
    // The origin holds the first call's answer until released, so its
    // connection cannot pass to the queued call before the cancel.
    TestCall holder(this, origin.port, "127.0.0.1", "/held"), queued(this, origin.port);
    start({&holder, &queued});
    queued.cancelled = true;
    EXPECT_TRUE(poolCancelWait(pool, &queued.slot));
    EXPECT_FALSE(poolCancelWait(pool, &queued.slot));
    wait(queued);
    EXPECT_EQ(queued.error, "cancelled");
    EXPECT_EQ(queued.resumedOn, 0);
    EXPECT_EQ(stats().WaitingCalls, 0u);
    origin.release();
    wait(holder);
    EXPECT_TRUE(holder.kept);
}

TEST_F(PoolTest, IdleLimitsPerOriginAndPerClient)
{
    Origin a, b, c;
    struct Case {
        size_t maxIdle, maxIdlePerOrigin;
        std::vector<uint16_t> ports; // one concurrent call each
        size_t idle, closed;
    } cases[] = {
        {128, 2, {a.port, a.port, a.port}, 2, 1}, // the oldest of the origin goes
        {2, 8, {a.port, b.port, c.port}, 2, 1},   // the newest is not kept; others stay
        {0, 8, {a.port, a.port}, 0, 2},
        {128, 0, {a.port, a.port}, 0, 2},
    };
    for (const Case &k : cases) {
        PoolLimits limits = defaults();
        limits.MaxIdle = k.maxIdle;
        limits.MaxIdlePerOrigin = k.maxIdlePerOrigin;
        makePool(limits);
        std::vector<std::unique_ptr<TestCall>> calls;
        for (uint16_t port : k.ports)
            calls.push_back(std::make_unique<TestCall>(this, port));
        runOn(engine, 0, [&](xnetworker *w) {
            for (auto &call : calls)
                acquire(call.get(), w);
        });
        for (auto &call : calls)
            wait(*call);
        waitUntil([&] { return stats().ClosingConnections == 0; });
        PoolStats s = stats();
        EXPECT_EQ(s.ConnectionsOpened, k.ports.size());
        EXPECT_EQ(s.IdleConnections, k.idle) << k.maxIdle << "/" << k.maxIdlePerOrigin;
        EXPECT_EQ(s.ConnectionsClosed, k.closed) << k.maxIdle << "/" << k.maxIdlePerOrigin;
        poolCloseIdle(pool);
        waitUntil([&] { return poolOutstanding(pool) == 0 && refs == 1; });
        poolDestroy(pool);
        pool = nullptr;
    }
}

TEST_F(PoolTest, SweepExpiresIdleConnections)
{
    Origin origin;
    makePool(defaults(20'000));
    TestCall call(this, origin.port);
    run(call);
    EXPECT_TRUE(call.kept);
    waitUntil([&] { return poolOutstanding(pool) == 0; });
    PoolStats s = stats();
    EXPECT_EQ(s.IdleConnections, 0u);
    EXPECT_EQ(s.ConnectionsClosed, 1u);
}

TEST_F(PoolTest, NoExpiryArmsNoTimer)
{
    Origin origin;
    makePool(defaults(0));
    TestCall call(this, origin.port);
    run(call);
    // Only the idle connection's quota is pool work: no sweep timer.
    EXPECT_EQ(poolOutstanding(pool), 1u);
    EXPECT_EQ(stats().IdleConnections, 1u);
}

TEST_F(PoolTest, AnIdleConnectionThatHearsFromItsPeerIsEvicted)
{
    Origin origin;
    makePool(defaults());
    // The server closes after answering as if it kept the connection.
    TestCall bye(this, origin.port, "127.0.0.1", "/bye");
    run(bye);
    EXPECT_TRUE(bye.kept);
    // The sweep timer stays armed; it counts as pool work until it runs.
    waitUntil([&] { return stats().ConnectionsClosed == 1 && stats().ClosingConnections == 0; });
    EXPECT_EQ(stats().IdleConnections, 0u);
    EXPECT_EQ(poolOutstanding(pool), 1u);

    // The server writes on a connection the pool keeps idle.
    TestCall kept(this, origin.port);
    run(kept);
    ASSERT_TRUE(kept.kept);
    EXPECT_EQ(stats().IdleConnections, 1u);
    TestCall poke(this, origin.port, "other.test", "/poke?port=" + std::to_string(kept.servedBy()));
    run(poke);
    EXPECT_EQ(poke.body, "poked");
    waitUntil([&] { return stats().ConnectionsClosed == 2 && stats().ClosingConnections == 0; });
    // Only the poke's own connection is left.
    EXPECT_EQ(stats().IdleConnections, 1u);
}

// Many calls on every worker through a small per-origin limit: the limit
// holds, every call completes, connections move between workers.
TEST_F(PoolTest, SixtyFourCallsThroughFourConnections)
{
    Origin origin;
    PoolLimits limits = defaults();
    limits.MaxConnectionsPerOrigin = 4;
    makePool(limits);
    std::vector<std::unique_ptr<TestCall>> calls;
    for (int i = 0; i < 64; i++)
        calls.push_back(std::make_unique<TestCall>(this, origin.port));
    std::latch posted(64);
    for (int i = 0; i < 64; i++) {
        struct Start {
            PoolTest *t;
            TestCall *c;
            std::latch *posted;
        };
        auto *s = new Start{this, calls[i].get(), &posted};
        ASSERT_TRUE(tuzNetEnginePost(
            engine, uint32_t(i % 4),
            [](xnetworker *w, ptr d) {
                auto *s = static_cast<Start *>(d);
                s->t->acquire(s->c, w);
                s->posted->count_down();
                delete s;
            },
            s));
    }
    posted.wait();
    std::set<uint16_t> ports;
    for (auto &c : calls) {
        wait(*c);
        EXPECT_EQ(c->error, "");
        ports.insert(c->servedBy());
    }
    EXPECT_LE(ports.size(), 4u);
    PoolStats s = stats();
    EXPECT_LE(s.ConnectionsOpened, 4u);
    EXPECT_EQ(s.ConnectionsOpened + s.ConnectionsReused, 64u);
    EXPECT_EQ(s.WaitingCalls, 0u);
    EXPECT_EQ(s.ActiveConnections, 0u);
}

}  // namespace
