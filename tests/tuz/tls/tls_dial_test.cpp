// The TLS dial against TLS streams of our own: configuration defaults, the
// refused starts (nothing called), a dial by host name whose caller's Open
// precedes Done and whose stream echoes, a refused port, a certificate for
// another name, cancellation during DNS, TCP and TLS, a deadline
// shorter than a silent server's handshake, the -1 time-out, the future
// forms, and the owned forms with their records, data references and
// ownership views.
#include "tuz/tls/dial_harness.h"

using namespace dial_harness;

namespace {

class TlsDialTest : public StreamPeerTest {
protected:
    xnetresolver *resolver = nullptr;
    void SetUp() override
    {
        StreamPeerTest::SetUp();
        resolver = tuzNetResolverCreate(nullptr);
        ASSERT_NE(resolver, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetResolverDestroy(resolver));
        StreamPeerTest::TearDown();
    }
};

void expectError(xerrkind kind, int32_t code, const char *operation, const char *message)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), kind);
    EXPECT_EQ(tuzErrorCode(e), code);
    EXPECT_STREQ(tuzErrorOperation(e), operation);
    EXPECT_STREQ(tuzErrorMessage(e), message);
    tuzClearError();
}

// Owner data with a reference count the owned forms take and give back.
struct Owner {
    std::atomic<int> refs{1};
    std::atomic<int> drops{0};
    static bool count(const void *data, size_t *n)
    {
        *n = (size_t) static_cast<const Owner *>(data)->refs.load();
        return true;
    }
    static bool trace(const void *, tuzownershipvisitor, ptr) { return true; }
    static void drop(ptr data)
    {
        auto *o = static_cast<Owner *>(data);
        o->refs--;
        o->drops++;
    }
};
const tuzownershipops kOwnerOps = {.Count = Owner::count, .Trace = Owner::trace};
const tuzownershipops kNoTrace = {.Count = Owner::count, .Trace = nullptr};
// Where the owned records' Done reports.
Outcome *current;

TEST_P(TlsDialTest, ConfigDefaults)
{
    xtlsdialconfig c;
    memset(&c, 0x5a, sizeof c);
    ASSERT_TRUE(tuzTlsDialConfigInit(&c));
    xnetdialconfig transport;
    tuzNetDialConfigInit(&transport);
    xtlsstreamconfig stream;
    tuzTlsStreamConfigInit(&stream);
    EXPECT_EQ(memcmp(&c.Transport, &transport, sizeof transport), 0);
    EXPECT_EQ(memcmp(&c.Stream, &stream, sizeof stream), 0);
    EXPECT_EQ(c.Timeout, 0);
    EXPECT_TRUE(c.ServerNameFromHost);
    EXPECT_FALSE(tuzTlsDialConfigInit(nullptr));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-dial-config", "TLS dial config is null");
}

TEST_P(TlsDialTest, RefusedStartsCallNothing)
{
    Outcome o;
    xtlsclientconfig tls = clientConfig();
    struct Case {
        xnetengine *engine;
        xnetresolver *resolver;
        const char *host;
        uint16_t port;
        xtlsdialproc done;
    } cases[] = {
        {nullptr, resolver, "localhost", 443, Outcome::done}, {engine, nullptr, "localhost", 443, Outcome::done},
        {engine, resolver, "", 443, Outcome::done},           {engine, resolver, nullptr, 443, Outcome::done},
        {engine, resolver, "localhost", 0, Outcome::done},    {engine, resolver, "localhost", 443, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tuzTlsDial(c.engine, c.resolver, c.host, c.port, &tls, nullptr, nullptr, nullptr, c.done, &o),
                  nullptr);
        expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "dial-tls-stream", "invalid TLS dial arguments");
    }
    EXPECT_EQ(tuzTlsDialProxy(engine, resolver, nullptr, "localhost", 443, &tls, nullptr, nullptr, nullptr,
                              Outcome::done, &o),
              nullptr);
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "dial-tls-proxy", "TLS proxy is null");
    // -1 arms no timer; other negative values are the engine's refusal.
    xtlsdialconfig bad = dialConfig(-2);
    EXPECT_EQ(tuzTlsDial(engine, resolver, "localhost", 443, &tls, &bad, nullptr, nullptr, Outcome::done, &o), nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "invalid millisecond timeout or timer value");
    tuzClearError();
    // A TCP send queue smaller than the session's.
    xtlsdialconfig small = dialConfig();
    small.Transport.Stream.WriteLimit = 1024;
    EXPECT_EQ(tuzTlsDial(engine, resolver, "localhost", 443, &tls, &small, nullptr, nullptr, Outcome::done, &o),
              nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "TCP write limit is smaller than the TLS send limit");
    tuzClearError();
    EXPECT_EQ(o.callCount(), 0);

    // The null-dial faces.
    EXPECT_FALSE(tuzTlsDialCancel(nullptr));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "cancel-tls-dial", "TLS dial is null");
    EXPECT_EQ(tuzTlsDialState(nullptr), XTLS_DIAL_FAILED);
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "state-tls-dial", "TLS dial is null");
    EXPECT_EQ(tuzTlsDialError(nullptr), nullptr);
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "error-tls-dial", "TLS dial is null");
    xnetdialstats stats;
    EXPECT_FALSE(tuzTlsDialTransportStats(nullptr, &stats));
    expectError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "stats-tls-dial", "TLS dial or statistics output is null");
    EXPECT_EQ(tuzTlsDialRef(nullptr), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    tuzTlsDialDestroy(nullptr);
}

TEST_P(TlsDialTest, ByHostNameOpenPrecedesDoneAndTheStreamEchoes)
{
    Server server(engine);
    Conn c;
    c.echo = false;
    c.onOpen = [](Conn &self, xtlsstream *s) { self.send(s, "hello through the dial\n"); };
    Outcome o;
    o.conn = &c;
    xtlsclientconfig tls = clientConfig();
    tls.ServerName = {}; // the host becomes the server name
    xtlsdialconfig config = dialConfig(-1); // no overall timer
    xtlsstreamevents events = Conn::table();
    xtlsdial *dial = tuzTlsDial(engine, resolver, "localhost", server.port, &tls, &config, &events, &c,
                                Outcome::done, &o);
    ASSERT_NE(dial, nullptr) << errorText();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.message << " / " << o.rootMessage;
    EXPECT_TRUE(o.openBeforeDone);
    EXPECT_TRUE(o.onWorker);
    EXPECT_EQ(o.state, XTLS_DIAL_CONNECTED);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(tuzTlsStreamState(o.stream), XTLS_STREAM_OPEN);
    EXPECT_EQ(tuzTlsStreamData(o.stream), &c);
    EXPECT_EQ(tuzTlsDialError(dial), nullptr);
    EXPECT_FALSE(tuzTlsDialCancel(dial)) << "success is final";
    tuzClearError();
    xnetdialstats stats;
    ASSERT_TRUE(tuzTlsDialTransportStats(dial, &stats)) << errorText();
    EXPECT_EQ(stats.State, XNET_DIAL_CONNECTED);
    EXPECT_TRUE(stats.HasWinner);
    // The server got what the caller's Open sent: the events were installed
    // before Open ran.
    Conn &peer = server.at(0);
    ASSERT_TRUE(peer.waitReceived(23));
    EXPECT_EQ(peer.text(), "hello through the dial\n");
    xtlsdial *again = tuzTlsDialRef(dial);
    EXPECT_EQ(again, dial);
    tuzTlsDialDestroy(again);
    tuzTlsDialDestroy(dial);
    EXPECT_TRUE(tuzTlsStreamClose(o.stream));
    ASSERT_TRUE(c.waitClosed());
    EXPECT_EQ(o.callCount(), 1);
}

TEST_P(TlsDialTest, FailuresKeepTheirCause)
{
    // A refused port: the TCP dial's error is the root of the chain.
    {
        uint16_t port = freePort();
        Conn c;
        Outcome o;
        o.conn = &c;
        xtlsclientconfig tls = clientConfig();
        xtlsstreamevents events = Conn::table();
        xtlsdial *dial =
            tuzTlsDial(engine, resolver, "127.0.0.1", port, &tls, nullptr, &events, &c, Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << errorText();
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, XNET_RESULT_ERROR);
        EXPECT_EQ(o.stream, nullptr);
        EXPECT_EQ(o.state, XTLS_DIAL_FAILED);
        EXPECT_TRUE(o.errorMatchesStored);
        EXPECT_EQ(o.rootDomain, "tuz.net") << o.message << " / " << o.rootMessage;
        EXPECT_EQ(c.countOf("open"), 0u);
        EXPECT_EQ(tuzTlsDialState(dial), XTLS_DIAL_FAILED);
        EXPECT_NE(tuzTlsDialError(dial), nullptr);
        tuzTlsDialDestroy(dial);
    }
    // A certificate for another name fails the handshake.
    {
        xtlsserverconfig otherTls = serverConfig(material().other);
        Server server(engine);
        server.tls = otherTls;
        Outcome o;
        xtlsclientconfig tls = clientConfig();
        tls.ServerName = {};
        xtlsdial *dial =
            tuzTlsDial(engine, resolver, "localhost", server.port, &tls, nullptr, nullptr, nullptr, Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << errorText();
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, XNET_RESULT_ERROR);
        EXPECT_EQ(o.state, XTLS_DIAL_FAILED);
        EXPECT_NE(o.message.find("TLS"), std::string::npos) << o.message;
        tuzTlsDialDestroy(dial);
    }
}

TEST_P(TlsDialTest, CancelReachesEachStage)
{
    xtlsclientconfig tls = clientConfig();
    // During DNS: the lookup is still blocked when Done reports CANCELLED.
    {
        GateLookup gate;
        Outcome o;
        xtlsdial *dial =
            tuzTlsDial(engine, gate.resolver, "slow.test", 443, &tls, nullptr, nullptr, nullptr, Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << errorText();
        ASSERT_TRUE(gate.waitAsked());
        EXPECT_EQ(tuzTlsDialState(dial), XTLS_DIAL_RESOLVING);
        EXPECT_TRUE(tuzTlsDialCancel(dial));
        EXPECT_FALSE(tuzTlsDialCancel(dial));
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
        EXPECT_EQ(o.state, XTLS_DIAL_CANCELLED);
        EXPECT_EQ(o.kind, XERR_CANCELLED);
        EXPECT_EQ(o.message, "TLS dial was cancelled");
        EXPECT_EQ(o.operation, "dial-tls-stream");
        tuzTlsDialDestroy(dial);
    }
    // During TCP: SYNs to a full accept queue go unanswered.
    {
        Listener hole(0);
        std::vector<int> held = fillAcceptQueue(hole, 3);
        Outcome o;
        xtlsdial *dial = tuzTlsDial(engine, resolver, "127.0.0.1", hole.port, &tls, nullptr, nullptr, nullptr,
                                    Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << errorText();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tuzTlsDialState(dial) != XTLS_DIAL_CONNECTING && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(tuzTlsDialState(dial), XTLS_DIAL_CONNECTING);
        EXPECT_TRUE(tuzTlsDialCancel(dial));
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
        EXPECT_EQ(o.message, "TLS dial was cancelled");
        tuzTlsDialDestroy(dial);
        for (int fd : held)
            close(fd);
    }
    // During TLS: TCP connected to a peer that never answers.
    {
        Listener silent(64); // never accepts: the handshake waits forever
        Outcome o;
        xtlsdial *dial = tuzTlsDial(engine, resolver, "127.0.0.1", silent.port, &tls, nullptr, nullptr, nullptr,
                                    Outcome::done, &o);
        ASSERT_NE(dial, nullptr) << errorText();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tuzTlsDialState(dial) != XTLS_DIAL_HANDSHAKE && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_EQ(tuzTlsDialState(dial), XTLS_DIAL_HANDSHAKE);
        xnetdialstats stats;
        EXPECT_TRUE(tuzTlsDialTransportStats(dial, &stats)) << "the winner stays visible in the TLS stage";
        EXPECT_TRUE(tuzTlsDialCancel(dial));
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, XNET_RESULT_CANCELLED);
        EXPECT_EQ(o.message, "TLS dial was cancelled");
        EXPECT_EQ(tuzTlsDialState(dial), XTLS_DIAL_CANCELLED);
        EXPECT_STREQ(tuzErrorMessage(tuzTlsDialError(dial)), "TLS dial was cancelled");
        tuzTlsDialDestroy(dial);
    }
}

TEST_P(TlsDialTest, DeadlineShorterThanASilentHandshake)
{
    Listener silent(64); // never accepts: the handshake waits forever
    xtlsclientconfig tls = clientConfig();
    xtlsdialconfig config = dialConfig(200);
    Conn c;
    Outcome o;
    o.conn = &c;
    xtlsstreamevents events = Conn::table();
    xtlsdial *dial =
        tuzTlsDial(engine, resolver, "127.0.0.1", silent.port, &tls, &config, &events, &c, Outcome::done, &o);
    ASSERT_NE(dial, nullptr) << errorText();
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(o.stream, nullptr);
    EXPECT_EQ(o.state, XTLS_DIAL_FAILED);
    EXPECT_EQ(o.kind, XERR_TIMEOUT);
    EXPECT_EQ(o.message, "TLS dial timed out before the secure stream opened");
    EXPECT_FALSE(tuzTlsDialCancel(dial));
    EXPECT_EQ(c.countOf("open"), 0u);
    tuzTlsDialDestroy(dial);

    // The owned form's timer is an owned one; the outcome is the same.
    struct Data {
        Outcome outcome;
        std::atomic<int> drops{0};
    } data;
    static const tuzownershipops ops = {.Count = [](const void *, size_t *n) {
                                            *n = 1;
                                            return true;
                                        },
                                        .Trace = [](const void *, tuzownershipvisitor, ptr) { return true; }};
    xtlsdialownershipv1 record = {};
    record.size = sizeof record;
    record.Done = [](xtlsdial *d, xnetresult r, xtlsstream *s, const xerror *e, ptr p) {
        Outcome::done(d, r, s, e, &static_cast<Data *>(p)->outcome);
    };
    record.Drop = [](ptr p) { static_cast<Data *>(p)->drops++; };
    record.Ops = &ops;
    dial = tuzTlsDialOwnedV1(engine, resolver, "127.0.0.1", silent.port, &tls, &config, &data, &record);
    ASSERT_NE(dial, nullptr) << errorText();
    ASSERT_TRUE(data.outcome.wait());
    EXPECT_EQ(data.outcome.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(data.outcome.message, "TLS dial timed out before the secure stream opened");
    tuzTlsDialDestroy(dial);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (data.drops.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(data.drops.load(), 1);
}

TEST_P(TlsDialTest, FutureResolvesAfterOpenAndCancelsDuringDns)
{
    Server server(engine);
    xtlsclientconfig tls = clientConfig();
    {
        Conn c;
        xtlsstreamevents events = Conn::table();
        xfuture *f = tuzTlsDialAsync(engine, resolver, "localhost", server.port, &tls, nullptr, &events, &c);
        ASSERT_NE(f, nullptr) << errorText();
        ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
        ASSERT_EQ(tuzFutureState(f), XFUTURE_RESOLVED) << errorText(tuzFutureError(f));
        EXPECT_EQ(c.countOf("open"), 1u) << "Open precedes the resolution";
        auto *s = static_cast<xtlsstream *>(tuzFutureValue(f));
        ASSERT_NE(s, nullptr);
        c.stream = tuzTlsStreamRef(s);
        tuzFutureRelease(f);
        EXPECT_TRUE(tuzTlsStreamClose(c.stream));
        ASSERT_TRUE(c.waitClosed());
    }
    {
        GateLookup gate;
        xfuture *f = tuzTlsDialAsync(engine, gate.resolver, "slow.test", 443, &tls, nullptr, nullptr, nullptr);
        ASSERT_NE(f, nullptr) << errorText();
        ASSERT_TRUE(gate.waitAsked());
        EXPECT_TRUE(tuzFutureCancel(f));
        ASSERT_EQ(tuzFutureWait(f), XWAIT_OK);
        EXPECT_EQ(tuzFutureState(f), XFUTURE_CANCELLED);
        tuzFutureRelease(f);
    }
}

// ---- owned forms ----

xtlsdialownershipv1 dialRecord(const tuzownershipops *ops = &kOwnerOps)
{
    xtlsdialownershipv1 p = {};
    p.size = sizeof p;
    p.StreamEvents = Conn::table();
    p.Done = Outcome::done;
    p.Drop = Owner::drop;
    p.Ops = ops;
    return p;
}

TEST_P(TlsDialTest, OwnedRecordsAreCheckedBeforeAnythingIsTaken)
{
    xtlsclientconfig tls = clientConfig();
    Owner owner;
    xtlsdialownershipv1 good = dialRecord();
    xtlsdialownershipv1 wrongSize = good;
    wrongSize.size -= 8;
    xtlsdialownershipv1 noTrace = dialRecord(&kNoTrace);
    xtlsdialownershipv1 noDone = good;
    noDone.Done = nullptr;
    for (const xtlsdialownershipv1 *p : {&wrongSize, &noTrace, &noDone}) {
        EXPECT_EQ(tuzTlsDialOwnedV1(engine, resolver, "localhost", 443, &tls, nullptr, &owner, p), nullptr);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        tuzClearError();
    }
    EXPECT_EQ(tuzTlsDialOwnedV1(engine, resolver, "localhost", 443, &tls, nullptr, nullptr, &good), nullptr);
    tuzClearError();
    xtlsdialconfig negative = dialConfig(-1);
    EXPECT_EQ(tuzTlsDialOwnedV1(engine, resolver, "localhost", 443, &tls, &negative, &owner, &good), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(tuzTlsDialOwnedV1(engine, resolver, "", 443, &tls, nullptr, &owner, &good), nullptr);
    tuzClearError();
    xtlsstreamownershipv1 streamRecord = {sizeof streamRecord, Conn::table(), Owner::drop, &kNoTrace};
    EXPECT_EQ(tuzTlsDialAsyncOwnedV1(engine, resolver, "localhost", 443, &tls, nullptr, &owner, &streamRecord),
              nullptr);
    tuzClearError();
    EXPECT_EQ(owner.refs.load(), 1);
    EXPECT_EQ(owner.drops.load(), 0);
}

TEST_P(TlsDialTest, OwnedDialForwardsAndDropsItsDataOnce)
{
    Server server(engine);
    xtlsclientconfig tls = clientConfig();
    // The record's events receive the data: its first member is the Conn
    // they log to, Done reaches the Outcome beside it.
    struct Data {
        Conn conn;
        Outcome outcome;
        std::atomic<int> drops{0};
    } data;
    data.outcome.conn = &data.conn;
    data.conn.echo = false;
    data.conn.onOpen = [](Conn &self, xtlsstream *s) { self.send(s, "ping\n"); };
    static const tuzownershipops ops = {.Count = [](const void *, size_t *n) {
                                            *n = 1;
                                            return true;
                                        },
                                        .Trace = [](const void *, tuzownershipvisitor, ptr) { return true; }};
    xtlsdialownershipv1 record = {};
    record.size = sizeof record;
    record.StreamEvents = Conn::table(); // Conn is the first member of Data
    record.Done = [](xtlsdial *d, xnetresult r, xtlsstream *s, const xerror *e, ptr p) {
        Outcome::done(d, r, s, e, &static_cast<Data *>(p)->outcome);
    };
    record.Drop = [](ptr p) { static_cast<Data *>(p)->drops++; };
    record.Ops = &ops;
    xtlsdial *dial = tuzTlsDialOwnedV1(engine, resolver, "localhost", server.port, &tls, nullptr, &data, &record);
    ASSERT_NE(dial, nullptr) << errorText();
    ASSERT_TRUE(data.outcome.wait());
    EXPECT_EQ(data.outcome.result, XNET_RESULT_OK) << data.outcome.message;
    EXPECT_TRUE(data.outcome.openBeforeDone);
    ASSERT_NE(data.outcome.stream, nullptr);
    // A plain dial's view refuses; an owned one is admitted only with its
    // record listed.
    const tuzownershippreparationv1 *prep = nullptr;
    const xtlsdialownershipv1 *listed[] = {&record};
    xtlsdialownershipv1 other = record;
    const xtlsdialownershipv1 *unlisted[] = {&other};
    EXPECT_EQ(tuzTlsDialOwnershipAdapterV1(tuzTlsDialOwnership(dial), unlisted, 1, &prep), nullptr);
    EXPECT_NE(tuzTlsDialOwnershipAdapterV1(tuzTlsDialOwnership(dial), listed, 1, &prep), nullptr);
    EXPECT_NE(prep, nullptr);
    // Events after Open go through the forwarding record.
    ASSERT_TRUE(data.conn.waitReceived(5));
    EXPECT_EQ(data.conn.text(), "ping\n");
    tuzTlsDialDestroy(dial);
    EXPECT_EQ(data.drops.load(), 0) << "the stream still forwards to the data";
    EXPECT_TRUE(tuzTlsStreamClose(data.outcome.stream));
    ASSERT_TRUE(data.conn.waitClosed());
    tuzTlsStreamDestroy(data.outcome.stream);
    data.outcome.stream = nullptr;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (data.drops.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(data.drops.load(), 1);
}

TEST_P(TlsDialTest, PlainDialsAreNeverAdmitted)
{
    GateLookup gate;
    xtlsclientconfig tls = clientConfig();
    Outcome o;
    xtlsdial *dial =
        tuzTlsDial(engine, gate.resolver, "slow.test", 443, &tls, nullptr, nullptr, nullptr, Outcome::done, &o);
    ASSERT_NE(dial, nullptr);
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(tuzTlsDialOwnershipAdapterV1(tuzTlsDialOwnership(dial), nullptr, 0, &prep), nullptr);
    EXPECT_EQ(tuzTlsDialOwnership(nullptr).Data, nullptr);
    EXPECT_NE(tuzTlsDialOwnershipQuiescenceV1Get(), nullptr);
    size_t n = 0;
    EXPECT_FALSE(tuzTlsDialOwnership(dial).Ops->Count(dial, &n)) << "a running dial is not quiet";
    tuzTlsDialCancel(dial);
    ASSERT_TRUE(o.wait());
    tuzTlsDialDestroy(dial);
}

bool visitAll(tuzownershipref ref, ptr context)
{
    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
    return true;
}

size_t edgesTo(const std::vector<tuzownershipref> &edges, const void *data)
{
    return (size_t)std::count_if(edges.begin(), edges.end(), [&](const tuzownershipref &r) { return r.Data == data; });
}

TEST_P(TlsDialTest, QuietOwnedDialIsCountedTracedAndPrepared)
{
    // A finished owned dial holds what it reports: the engine reference, the
    // caller's data, the TCP dial and the error.
    Owner owner;
    Outcome o;
    xtlsdialownershipv1 record = dialRecord();
    record.Done = [](xtlsdial *d, xnetresult r, xtlsstream *s, const xerror *e, ptr) {
        Outcome::done(d, r, s, e, current);
    };
    current = &o;
    xtlsclientconfig tls = clientConfig();
    xtlsdial *dial = tuzTlsDialOwnedV1(engine, resolver, "127.0.0.1", freePort(), &tls, nullptr, &owner, &record);
    ASSERT_NE(dial, nullptr) << errorText();
    EXPECT_EQ(owner.refs.load(), 1) << "the dial took the caller's reference, not a new one";
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, XNET_RESULT_ERROR);
    const tuzownershipquiescencev1 *q = tuzTlsDialOwnershipQuiescenceV1Get();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (q->Busy(dial) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_FALSE(q->Busy(dial));
    tuzownershipref ref = tuzTlsDialOwnership(dial);
    size_t count = 0;
    ASSERT_TRUE(ref.Ops->Count(dial, &count));
    EXPECT_EQ(count, 1u);
    std::vector<tuzownershipref> edges;
    ASSERT_TRUE(ref.Ops->Trace(dial, visitAll, &edges));
    EXPECT_EQ(edgesTo(edges, engine), 1u);
    EXPECT_EQ(edgesTo(edges, &owner), 1u);
    EXPECT_EQ(edges.size(), 4u) << "engine, data, TCP dial, error";
    const tuzownershippreparationv1 *prep = nullptr;
    const xtlsdialownershipv1 *listed[] = {&record};
    ASSERT_NE(tuzTlsDialOwnershipAdapterV1(ref, listed, 1, &prep), nullptr);
    ASSERT_NE(prep, nullptr);
    EXPECT_TRUE(prep->Ready(dial));
    tuzTlsDialDestroy(dial);
    EXPECT_EQ(owner.drops.load(), 1);

    // Preparing a dial that still runs asks it to cancel.
    GateLookup gate;
    Owner second;
    Outcome cancelled;
    current = &cancelled;
    dial = tuzTlsDialOwnedV1(engine, gate.resolver, "slow.test", 443, &tls, nullptr, &second, &record);
    ASSERT_NE(dial, nullptr) << errorText();
    ASSERT_TRUE(gate.waitAsked());
    ref = tuzTlsDialOwnership(dial);
    EXPECT_FALSE(ref.Ops->Count(dial, &count)) << "a running dial is not quiet";
    const tuzownershipadapterv1 *adapter = tuzTlsDialOwnershipAdapterV1(ref, listed, 1, &prep);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(prep->Prepare(dial, &gate), TUZ_OWNERSHIP_PREPARE_FAILED) << "only under the plan's claim";
    ASSERT_TRUE(adapter->Claim(dial, &gate));
    EXPECT_EQ(prep->Prepare(dial, &gate), TUZ_OWNERSHIP_PREPARE_BUSY);
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(cancelled.message, "TLS dial was cancelled");
    adapter->Restore(dial, &gate);
    tuzTlsDialDestroy(dial);
    gate.release();
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsDialTest, ::testing::Values(XNET_PORT_IOCP),
                         [](const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); });

}  // namespace
