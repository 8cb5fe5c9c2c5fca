// ctest-label: concurrency
// TCP dial with address racing on loopback: configuration and creation
// errors, loopback names without the system resolver, an IPv6 candidate refused
// before the IPv4 one wins, the fallback delay against a black hole (a
// listener whose accept queue is full), family alternation, the deadline,
// every attempt refused, cancellation at each stage, and cancels racing
// winning connects from other threads.
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

// What Done saw; Done must run exactly once.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    xnetresult result = XNET_RESULT_ERROR;
    std::string message, operation, cause, causeData;
    xerrkind kind = XERR_NONE;
    bool onWorker = false;
    bool openBeforeDone = false;
    xnetdialstats stats = {};
    Recorder *recorder = nullptr;
    xnetstream *stream = nullptr;

    ~Outcome()
    {
        if (stream) {
            tuzNetStreamClose(stream);
            EXPECT_EQ(tuzNetStreamWaitRetired(stream, -1), XWAIT_OK);
            tuzNetStreamDestroy(stream);
        }
    }

    static void done(xnetdial *dial, xnetresult result, xnetstream *stream, const xerror *error, ptr data)
    {
        auto *o = static_cast<Outcome *>(data);
        std::lock_guard<std::mutex> lock(o->m);
        o->calls++;
        o->result = result;
        o->onWorker = stream ? tuzNetWorkerIsCurrent(tuzNetStreamWorker(stream)) : true;
        if (o->recorder)
            o->openBeforeDone = o->recorder->countOf("open") == 1;
        tuzNetDialStats(dial, &o->stats);
        if (error) {
            o->message = tuzErrorMessage(error);
            o->operation = tuzErrorOperation(error);
            o->kind = tuzErrorKind(error);
            if (const xerror *cause = tuzErrorCause(error)) {
                o->cause = tuzErrorMessage(cause);
                o->causeData = tuzErrorData(cause) ? tuzErrorData(cause) : "";
            }
        }
        if (stream) {
            EXPECT_EQ(result, XNET_RESULT_OK);
            EXPECT_EQ(tuzNetStreamState(stream), XNET_STREAM_OPEN);
            o->stream = stream;
        }
        o->cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return calls > 0; });
    }
};

xnetaddr loop4(uint16_t port) { return addr("127.0.0.1", port); }

xnetaddrlist *listOf(std::vector<xnetaddr> v) { return tuzNetAddrListCreate(v.data(), v.size()); }

// A port nobody listens on (bound, then closed): connects are refused.
uint16_t closedPort()
{
    Listener l;
    uint16_t p = l.port;
    return p;
}

// A listener whose accept queue is full: handshakes to it go unanswered.
struct BlackHole {
    Listener listener{0};
    std::vector<int> held;
    BlackHole() { held = fillAcceptQueue(listener, 3); }
    ~BlackHole()
    {
        for (int fd : held)
            close(fd);
    }
};

class DialTest : public DialEngineTest {
protected:
    static xnetdialconfig config(void (*edit)(xnetdialconfig &) = nullptr)
    {
        xnetdialconfig c;
        tuzNetDialConfigInit(&c);
        if (edit)
            edit(c);
        return c;
    }
};

TEST_F(DialTest, ConfigurationAndArgumentsAreChecked)
{
    EXPECT_FALSE(tuzNetDialConfigValid(nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial policy");
    void (*bad[])(xnetdialconfig &) = {
        [](xnetdialconfig &c) { c.MaxAttempts = 0; },   [](xnetdialconfig &c) { c.MaxAttempts = 65; },
        [](xnetdialconfig &c) { c.Timeout = -2; },      [](xnetdialconfig &c) { c.FallbackDelay = -1; },
        [](xnetdialconfig &c) { c.Family = (xnetfamily)5; },
    };
    for (auto edit : bad) {
        xnetdialconfig c = config(edit);
        EXPECT_FALSE(tuzNetDialConfigValid(&c));
        expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial policy");
        Outcome o;
        EXPECT_EQ(tuzNetDial(engine, resolver, "localhost", 80, &c, nullptr, nullptr, Outcome::done, &o), nullptr);
        expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial policy");
    }
    xnetdialconfig c = config([](xnetdialconfig &c) { c.Stream.ReadSize = 0; });
    EXPECT_FALSE(tuzNetDialConfigValid(&c));
    ASSERT_NE(tuzErrorCause(tuzGetError()), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzErrorCause(tuzGetError())), XNET_ERROR_STREAM_CONFIG);
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial Stream configuration");
    c = config([](xnetdialconfig &c) { c.Timeout = -1; });
    EXPECT_TRUE(tuzNetDialConfigValid(&c));

    Outcome o;
    struct {
        xnetengine *e;
        xnetresolver *r;
        cstr host;
        uint16_t port;
        xnetdialproc done;
    } args[] = {
        {nullptr, resolver, "localhost", 80, Outcome::done}, {engine, nullptr, "localhost", 80, Outcome::done},
        {engine, resolver, "", 80, Outcome::done},           {engine, resolver, "localhost", 0, Outcome::done},
        {engine, resolver, "localhost", 80, nullptr},
    };
    for (auto &a : args) {
        EXPECT_EQ(tuzNetDial(a.e, a.r, a.host, a.port, nullptr, nullptr, nullptr, a.done, &o), nullptr);
        expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial arguments");
    }
    EXPECT_EQ(tuzNetDialAddresses(engine, nullptr, nullptr, nullptr, nullptr, Outcome::done, &o), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial arguments");

    // Eligible entries need ports; entries of another family are ignored.
    xnetaddrlist *mixed = listOf({addr("::1", 0), loop4(0)});
    EXPECT_EQ(tuzNetDialAddresses(engine, mixed, nullptr, nullptr, nullptr, Outcome::done, &o), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "resolved TCP endpoints require nonzero ports");
    tuzNetAddrListDestroy(mixed);
    xnetaddrlist *v6 = listOf({addr("::1", 0)});
    c = config([](xnetdialconfig &c) { c.Family = XNET_FAMILY_IPV4; });
    EXPECT_EQ(tuzNetDialAddresses(engine, v6, &c, nullptr, nullptr, Outcome::done, &o), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "resolved TCP endpoints have no eligible address");
    tuzNetAddrListDestroy(v6);
    EXPECT_EQ(o.calls, 0);
}

TEST(Dial, StoppedEngineFailsAtCreationWithoutCallingBack)
{
    xnetengine *engine = makeEngine(1);
    Outcome o;
    xnetaddrlist *list = listOf({loop4(9)});
    EXPECT_EQ(tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, Outcome::done, &o), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_DIAL_CREATE, "create-dial", "TCP dial requires a running engine");
    EXPECT_EQ(o.calls, 0);
    tuzNetAddrListDestroy(list);
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

// Loopback names resolve without the system; ::1, offered first where the
// machine has IPv6, is refused and the IPv4 candidate wins.
TEST_F(DialTest, LoopbackNamesReachAnIpv4Listener)
{
    Listener server(16);
    for (const char *host : {"localhost", "App.Localhost."}) {
        SCOPED_TRACE(host);
        Outcome o;
        Recorder events;
        o.recorder = &events;
        xnetstreamevents ev = Recorder::events();
        xnetdial *dial = tuzNetDial(engine, resolver, host, server.port, nullptr, &ev, &events, Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << tuzErrorMessage(tuzGetError());
        o.wait();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message << " / " << o.cause;
        EXPECT_TRUE(o.onWorker);
        EXPECT_TRUE(o.openBeforeDone); // the caller's Open runs before Done
        EXPECT_EQ(tuzNetDialState(dial), XNET_DIAL_CONNECTED);
        EXPECT_EQ(tuzNetDialError(dial), nullptr);
        EXPECT_FALSE(tuzNetDialCancel(dial)); // after the winner: no error, or STATE once retired
        if (tuzGetError())
            expectState();
        tuzNetDialDestroy(dial);
        ASSERT_NE(o.stream, nullptr);
        tuzNetStreamClose(o.stream);
        events.waitClosed();
    }
}

// A lookup answering with a fixed list of port-0 addresses.
struct FixedLookup {
    std::vector<xnetaddr> addresses;
    static xnetaddrlist *proc(cstr, xnetfamily family, ptr data)
    {
        std::vector<xnetaddr> keep;
        for (const xnetaddr &a : static_cast<FixedLookup *>(data)->addresses)
            if (family == 0 || a.Family == family)
                keep.push_back(a);
        return tuzNetAddrListCreate(keep.data(), keep.size());
    }
};

xnetresolver *fixedResolver(FixedLookup &lookup)
{
    xnetresolverconfig c;
    tuzNetResolverConfigInit(&c);
    c.Lookup = FixedLookup::proc;
    c.LookupData = &lookup;
    return tuzNetResolverCreate(&c);
}

TEST_F(DialTest, RefusedIpv6CandidateStartsTheIpv4OneAtOnce)
{
    Listener server(16);
    FixedLookup lookup{{addr("::1"), addr("127.0.0.1")}};
    xnetresolver *r = fixedResolver(lookup);
    Outcome o;
    xnetdialconfig c = config([](xnetdialconfig &c) { c.FallbackDelay = 10000; });
    xnetdial *dial = tuzNetDial(engine, r, "dual.test", server.port, &c, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait(); // a 10 s fallback would time the test out: the refusal starts the next at once
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message;
    EXPECT_EQ(o.stats.AttemptsStarted, 2u);
    EXPECT_EQ(o.stats.AttemptsFailed, 1u);
    EXPECT_EQ(o.stats.PeakAttempts, 1u);
    xnetdialstats s;
    ASSERT_TRUE(tuzNetDialStats(dial, &s));
    EXPECT_TRUE(s.HasWinner);
    EXPECT_EQ(s.WinnerIndex, 1u);
    tuzNetDialDestroy(dial);
    EXPECT_TRUE(tuzNetResolverDestroy(r));
}

TEST_F(DialTest, BlackHoleFirstStartsTheSecondAfterTheFallbackDelay)
{
    // Same port on two loopback addresses: the black hole on 127.0.0.2.
    Listener server(16);
    int hole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(hole, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(hole, 0), 0);
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, (sockaddr *)&a, sizeof a);
        held.push_back(fd);
    }
    FixedLookup lookup{{addr("127.0.0.2"), addr("127.0.0.1")}};
    xnetresolver *r = fixedResolver(lookup);
    Outcome o;
    double start = tuzTimer();
    xnetdial *dial = tuzNetDial(engine, r, "racing.test", server.port, nullptr, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait();
    double elapsed = tuzTimer() - start;
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message;
    EXPECT_GE(elapsed, 0.2); // the default 250 ms fallback delay
    EXPECT_EQ(o.stats.PeakAttempts, 2u);
    EXPECT_EQ(o.stats.AttemptsStarted, 2u);
    EXPECT_EQ(o.stats.AttemptsFailed, 0u); // the loser was aborted, not failed
    xnetdialstats s;
    ASSERT_TRUE(tuzNetDialStats(dial, &s));
    EXPECT_EQ(s.WinnerIndex, 1u);
    EXPECT_EQ(s.ActiveAttempts, 0u);
    tuzNetDialDestroy(dial);
    EXPECT_TRUE(tuzNetResolverDestroy(r));
    for (int fd : held)
        close(fd);
    close(hole);
}

TEST_F(DialTest, CandidatesAlternateFamiliesUpToMaxAttempts)
{
    Listener server(16);
    uint16_t dead = closedPort();
    // 6a, 6b, 4a: alternation tries 6a then 4a; list order would try 6a, 6b.
    xnetaddrlist *list = listOf({addr("::1", dead), addr("::2", dead), loop4(server.port)});
    Outcome o;
    xnetdialconfig c = config([](xnetdialconfig &c) {
        c.MaxAttempts = 2;
        c.FallbackDelay = 0;
    });
    xnetdial *dial = tuzNetDialAddresses(engine, list, &c, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait();
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message;
    EXPECT_EQ(o.stats.Addresses, 2u);
    xnetdialstats s;
    tuzNetDialStats(dial, &s);
    EXPECT_EQ(s.WinnerIndex, 1u);
    tuzNetDialDestroy(dial);

    // Family 4 keeps only the IPv4 entries; MaxAttempts 1 only the first.
    Outcome o4;
    c = config([](xnetdialconfig &c) {
        c.Family = XNET_FAMILY_IPV4;
        c.MaxAttempts = 1;
    });
    dial = tuzNetDialAddresses(engine, list, &c, nullptr, nullptr, Outcome::done, &o4);
    ASSERT_NE(dial, nullptr);
    o4.wait();
    EXPECT_EQ(o4.result, XNET_RESULT_OK);
    EXPECT_EQ(o4.stats.Addresses, 1u);
    EXPECT_EQ(o4.stats.AttemptsStarted, 1u);
    tuzNetDialDestroy(dial);
    tuzNetAddrListDestroy(list);
}

TEST_F(DialTest, EveryAttemptRefusedChainsTheLastCandidateError)
{
    uint16_t p1 = closedPort(), p2 = closedPort();
    xnetaddrlist *list = listOf({loop4(p1), loop4(p2)});
    Outcome o;
    xnetdial *dial = tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait();
    EXPECT_EQ(o.result, XNET_RESULT_ERROR);
    EXPECT_EQ(o.operation, "connect-host");
    EXPECT_EQ(o.message, "all TCP connection attempts failed");
    EXPECT_EQ(o.cause, "TCP candidate connection failed");
    EXPECT_EQ(o.causeData, "127.0.0.1:" + std::to_string(p2));
    EXPECT_EQ(o.stats.AttemptsFailed, 2u);
    EXPECT_EQ(tuzNetDialState(dial), XNET_DIAL_FAILED);
    const xerror *e = tuzNetDialError(dial);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorData(e), "<addresses>");
    EXPECT_EQ(tuzErrorKind(e), tuzErrorKind(tuzErrorCause(e)));
    tuzNetDialDestroy(dial);
    tuzNetAddrListDestroy(list);
}

TEST_F(DialTest, DeadlineEndsARaceAgainstBlackHoles)
{
    BlackHole h1, h2, h3;
    xnetaddrlist *list = listOf({h1.listener.address(), h2.listener.address(), h3.listener.address()});
    Outcome o;
    // Each attempt gives up after 40 ms, which starts the next at once: by
    // the 100 ms deadline two candidates have failed and the third runs (on
    // a loaded machine only the first may have).
    xnetdialconfig c = config([](xnetdialconfig &c) {
        c.Timeout = 100;
        c.FallbackDelay = 1000;
        c.Stream.ConnectTimeout = 40;
    });
    xnetdial *dial = tuzNetDialAddresses(engine, list, &c, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait();
    EXPECT_EQ(o.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(o.kind, XERR_TIMEOUT);
    EXPECT_EQ(o.message, "TCP dial timed out");
    EXPECT_EQ(o.cause, "TCP candidate connection failed");
    EXPECT_TRUE(o.causeData == textOf(h2.listener.address(), true) ||
                o.causeData == textOf(h1.listener.address(), true))
        << o.causeData;
    EXPECT_EQ(o.calls, 1);
    tuzNetDialDestroy(dial);
    tuzNetAddrListDestroy(list);
}

// A lookup that blocks until released.
struct GateLookup {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    static xnetaddrlist *proc(cstr, xnetfamily, ptr data)
    {
        auto *g = static_cast<GateLookup *>(data);
        std::unique_lock<std::mutex> lock(g->m);
        g->cv.wait(lock, [&] { return g->open; });
        xnetaddr a = addr("127.0.0.1");
        return tuzNetAddrListCreate(&a, 1);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST_F(DialTest, CancelBeforeResolutionAndDuringAttempts)
{
    GateLookup gate;
    xnetresolverconfig rc;
    tuzNetResolverConfigInit(&rc);
    rc.Lookup = GateLookup::proc;
    rc.LookupData = &gate;
    xnetresolver *r = tuzNetResolverCreate(&rc);
    Outcome o;
    xnetdial *dial = tuzNetDial(engine, r, "slow.test", 80, nullptr, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    EXPECT_TRUE(tuzNetDialCancel(dial));
    EXPECT_FALSE(tuzNetDialCancel(dial));
    o.wait(); // delivered without waiting for the blocked lookup
    EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(o.message, "TCP dial was cancelled");
    EXPECT_EQ(tuzNetDialState(dial), XNET_DIAL_CANCELLED);
    gate.release(); // a late answer changes nothing
    EXPECT_TRUE(tuzNetResolverDestroy(r));
    EXPECT_EQ(o.calls, 1);
    tuzNetDialDestroy(dial);

    BlackHole hole;
    xnetaddrlist *list = listOf({hole.listener.address()});
    Outcome o2;
    dial = tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, Outcome::done, &o2);
    ASSERT_NE(dial, nullptr);
    xnetdialstats s;
    while (tuzNetDialStats(dial, &s) && s.ActiveAttempts == 0)
        std::this_thread::yield();
    EXPECT_TRUE(tuzNetDialCancel(dial));
    o2.wait();
    EXPECT_EQ(o2.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(o2.stats.ActiveAttempts, 0u);
    tuzNetDialDestroy(dial);
    tuzNetAddrListDestroy(list);
    EXPECT_FALSE(tuzNetDialCancel(nullptr));
    expectArgument();
}

TEST_F(DialTest, ResolutionFailureEndsTheDial)
{
    Outcome o;
    xnetdial *dial =
        tuzNetDial(engine, resolver, "no-such-host.invalid", 80, nullptr, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    o.wait();
    EXPECT_EQ(o.result, XNET_RESULT_ERROR);
    EXPECT_EQ(o.operation, "resolve-host");
    EXPECT_EQ(o.message, "TCP host resolution failed");
    EXPECT_EQ(o.cause, "host name resolution failed");
    tuzNetDialDestroy(dial);
}

// The future form holds the stream; the blocking form returns a reference.
TEST_F(DialTest, FuturesAndTheBlockingConnect)
{
    Listener server(16);
    xfuture *f = tuzNetDialAsync(engine, resolver, "localhost", server.port, nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    ASSERT_EQ(tuzFutureState(f), XFUTURE_RESOLVED);
    auto *stream = static_cast<xnetstream *>(tuzFutureValue(f));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(tuzNetStreamState(stream), XNET_STREAM_OPEN);
    xnetstream *mine = tuzNetStreamRef(stream);
    tuzFutureRelease(f);
    tuzNetStreamClose(mine);
    EXPECT_EQ(tuzNetStreamWaitRetired(mine, -1), XWAIT_OK);
    tuzNetStreamDestroy(mine);

    xnetstream *s = tuzNetConnect(engine, resolver, "127.0.0.1", server.port, nullptr, nullptr, nullptr, 5000, nullptr);
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(tuzNetStreamState(s), XNET_STREAM_OPEN);
    tuzNetStreamClose(s);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, -1), XWAIT_OK);
    tuzNetStreamDestroy(s);

    // The deadline form: an absolute deadline connects; a negative or NaN one
    // is refused before any dial starts.
    s = tuzNetConnectWait(engine, resolver, "127.0.0.1", server.port, nullptr, nullptr, nullptr,
                          __tuzWaitAfter(5000), nullptr);
    ASSERT_NE(s, nullptr) << tuzErrorMessage(tuzGetError());
    tuzNetStreamClose(s);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, -1), XWAIT_OK);
    tuzNetStreamDestroy(s);
    for (double bad : {-1.0, std::nan("")}) {
        EXPECT_EQ(tuzNetConnectWait(engine, resolver, "127.0.0.1", server.port, nullptr, nullptr, nullptr, bad,
                                    nullptr),
                  nullptr);
        const xerror *err = tuzGetError();
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(tuzErrorKind(err), XERR_ARGUMENT);
        EXPECT_STREQ(tuzErrorDomain(err), "tuz.wait");
        tuzClearError();
    }

    // Refused on every worker of the engine.
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_EQ(tuzNetConnect(engine, resolver, "127.0.0.1", server.port, nullptr, nullptr, nullptr, -1, nullptr),
                  nullptr);
        expectNet(XERR_STATE, XNET_ERROR_STREAM_CONNECT, "connect-stream");
    });

    // A black hole: the wait times out and the dial is cancelled behind it.
    BlackHole hole;
    EXPECT_EQ(tuzNetConnect(engine, resolver, "127.0.0.1", hole.listener.port, nullptr, nullptr, nullptr, 50, nullptr),
              nullptr);
    expectNet(XERR_TIMEOUT, XNET_ERROR_STREAM_CONNECT, "connect-stream", "TCP connection did not complete");

    xnetaddrlist *list = listOf({hole.listener.address()});
    f = tuzNetDialAddressesAsync(engine, list, nullptr, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(tuzFutureCancel(f));
    ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
    tuzFutureRelease(f);
    tuzNetAddrListDestroy(list);
    EXPECT_EQ(tuzNetDialAddressesAsync(engine, nullptr, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial arguments");
}

// Cancels from other threads race connects that win at once: Done runs
// exactly once, and a cancel that returned true always ends CANCELLED.
TEST_F(DialTest, CancelsRaceWinningConnects)
{
    Listener server(512);
    xnetaddrlist *list = listOf({loop4(server.port)});
    const int rounds = 200;
    std::vector<Outcome> outcomes(rounds);
    std::vector<xnetdial *> dials(rounds);
    std::vector<std::atomic<bool>> cancelled(rounds);
    std::atomic<int> next{0};
    std::thread canceller([&] {
        for (int i = 0; i < rounds; i++) {
            while (next.load() <= i)
                std::this_thread::yield();
            cancelled[i] = tuzNetDialCancel(dials[i]);
            tuzClearError();
        }
    });
    for (int i = 0; i < rounds; i++) {
        dials[i] = tuzNetDialAddresses(engine, list, nullptr, nullptr, nullptr, Outcome::done, &outcomes[i]);
        ASSERT_NE(dials[i], nullptr);
        next = i + 1;
        // Drain the accept queue now and then so the backlog never fills.
        if (i % 64 == 63)
            outcomes[i].wait();
    }
    canceller.join();
    int ok = 0, cancels = 0;
    for (int i = 0; i < rounds; i++) {
        outcomes[i].wait();
        EXPECT_EQ(outcomes[i].calls, 1);
        if (cancelled[i])
            EXPECT_EQ(outcomes[i].result, XNET_RESULT_CANCELLED) << i;
        else
            EXPECT_EQ(outcomes[i].result, XNET_RESULT_OK) << i << outcomes[i].message;
        ok += outcomes[i].result == XNET_RESULT_OK;
        cancels += outcomes[i].result == XNET_RESULT_CANCELLED;
        tuzNetDialDestroy(dials[i]);
    }
    EXPECT_EQ(ok + cancels, rounds);
    tuzNetAddrListDestroy(list);
}

}  // namespace
