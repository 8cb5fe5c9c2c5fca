// ctest-label: concurrency
// The idle keep-alive pool over http and https: sequential calls share one
// connection, stale, closed, chatty and close-token connections are never
// reused, the pool keeps at most its size, and destroying a client with
// parked connections closes them.
#include "pova/tls/tls_peers.h"

#include "client_internal.h"

#include <thread>

using namespace povatest;

namespace {

// These three globals carry a test's settings into pooled(), which takes no argument but the
// config. Set them before building a Client, since a later change does not reach a config already
// filled in.
std::string gCaPem;
uint32_t gIdleTimeoutMs;
uint32_t gPoolSize;

void pooled(pova_client_config &c)
{
    c.sCaPem = gCaPem.c_str();
    c.uMaxIdleConnections = gPoolSize;
    c.uIdleTimeoutMs = gIdleTimeoutMs;
}

// Waits until the read watch of every parked connection settled: the
// server's close or bytes reached the client. Nothing to wait for when no
// connection was parked.
void waitIdleWatchesSettled(pova_client *client)
{
    // The watches are collected under poolLock, each with its own reference, so a connection
    // leaving the pool meanwhile cannot free a future still being waited on. The wait comes after
    // the unlock because it may last seconds and the client needs the same lock.
    pova::ClientTransport &t = client->transport;
    std::vector<xfuture *> watches;
    tuzMutexLock(&t.poolLock);
    for (uint32_t i = 0; i < t.idleCount; i++)
        watches.push_back(tuzFutureRef(t.idle[i]->idleWatch));
    tuzMutexUnlock(&t.poolLock);
    for (xfuture *w : watches) {
        // The bound of 10000 ms turns a watch that never settles into a failed expectation instead
        // of a hanging test.
        EXPECT_EQ(tuzFutureWaitFor(w, 10000), XWAIT_OK);
        tuzFutureRelease(w);
    }
}

// Returns a snapshot: the count can change as soon as the lock is dropped, so the tests ask when
// their own calls have finished.
uint32_t parked(pova_client *client)
{
    pova::ClientTransport &t = client->transport;
    tuzMutexLock(&t.poolLock);
    uint32_t n = t.idleCount;
    tuzMutexUnlock(&t.poolLock);
    return n;
}

// The parameter picks the transport: true runs the test over https, false over http.
class PoolTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestPki::get().ok());
        gCaPem = TestPki::get().caPem();
        // Five minutes, so no parked connection ages out during a test unless the test lowers the
        // value. Both settings are reset here because tests overwrite these globals.
        gIdleTimeoutMs = 300000;
        gPoolSize = 1;
        // For http the options stay empty and the mock starts without the server certificate
        // options.
        if (GetParam())
            options_ = TestPki::get().serve("server");
    }
    bool tls() const { return GetParam(); }
    std::string url(const MockProvider &mock, const char *scenario) const
    {
        return tls() ? httpsUrl(mock, scenario) : mock.url(scenario);
    }
    std::vector<std::string> options_;
};

void call(pova_client *client, Outcome &out)
{
    Chat chat(false);
    run(client, &chat.r, out);
}

}  // namespace

TEST_P(PoolTest, SequentialCallsShareOneConnection)
{
    MockProvider mock(options_);
    Client client(url(mock, "json"), pooled);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    for (int i = 0; i < 3; i++) {
        Outcome out;
        call(client.c, out);
        ASSERT_EQ(out.result, POVA_RESULT_OK) << out.err.sMessage;
        // The first call (i = 0) must open a connection, and calls 1 and 2 must report reuse. The
        // diagnostics and the response statistics have to agree.
        EXPECT_EQ(out.diag().bReusedConnection, i > 0) << i;
        EXPECT_EQ(out.response->tStats.bReusedConnection, i > 0) << i;
    }
    // Checks the reuse flags against the server's own record of which connection carried each
    // request.
    EXPECT_EQ(mock.connection(1), mock.connection(0));
    EXPECT_EQ(mock.connection(2), mock.connection(0));
    EXPECT_EQ(parked(client.c), 1u);
}

// Each case makes two calls with one client. Whatever the first call left behind, the second must
// arrive on a new connection.
TEST_P(PoolTest, ConnectionsThatCannotBeTrustedAreNotReused)
{
    struct Case {
        const char *name;
        const char *scenario;
        uint32_t idleTimeoutMs;
        bool succeeds;
    } cases[] = {
        { "stale after the idle time-out", "json", 5, true },
        { "closed by the server while idle", "jsonclose", 0, true },
        { "unsolicited bytes while idle", "jsonpoke", 0, true },
        { "close token in the answer", "jsonlast", 0, true },
        { "bytes beyond the body", "trailing", 0, true },
        { "failed exchange", "midclose", 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MockProvider mock(options_);
        gIdleTimeoutMs = c.idleTimeoutMs;
        Client client(url(mock, c.scenario), pooled);
        ASSERT_NE(client.c, nullptr) << client.err.sMessage;
        Outcome first;
        call(client.c, first);
        // A failing scenario fails both calls, because the second one asks for the same scenario
        // again.
        EXPECT_EQ(first.result == POVA_RESULT_OK, c.succeeds) << first.err.sMessage;
        // Without this wait the second call could start before the server's close or stray bytes
        // arrive, and the outcome would depend on timing.
        if (!c.idleTimeoutMs)
            waitIdleWatchesSettled(client.c);
        if (c.idleTimeoutMs) {
            // Ageing is what is under test here, not an ordering.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.idleTimeoutMs * 4));
        }
        Outcome second;
        call(client.c, second);
        EXPECT_EQ(second.result == POVA_RESULT_OK, c.succeeds) << second.err.sMessage;
        EXPECT_FALSE(second.diag().bReusedConnection);
        EXPECT_NE(mock.connection(1), mock.connection(0));
    }
}

TEST_P(PoolTest, ThePoolKeepsAtMostItsSize)
{
    MockProvider mock(options_);
    // Must precede the Client, which reads the size through pooled() when it is created.
    gPoolSize = 2;
    Client client(url(mock, "json"), pooled);
    ASSERT_NE(client.c, nullptr) << client.err.sMessage;
    // Three calls in flight at once need three connections.
    Chat chat(false);
    pova_call *calls[3];
    // All three calls start before the first wait, so none can pick up a connection that another
    // has finished with.
    for (pova_call *&c : calls) {
        pova_error err;
        c = povaClientStart(client.c, &chat.r, nullptr, &err);
        ASSERT_NE(c, nullptr) << err.sMessage;
    }
    for (pova_call *c : calls) {
        pova_response *response = nullptr;
        pova_error err;
        EXPECT_EQ(povaCallWait(c, &response, &err), POVA_RESULT_OK) << err.sMessage;
        povaResponseDestroy(response);
        povaCallDestroy(c);
    }
    // Three connections finish but only two places exist, so one is not kept.
    ASSERT_EQ(parked(client.c), 2u);
    // The newest parked connection goes first.
    pova::Connection *top = client.c->transport.idle[parked(client.c) - 1];
    Outcome out;
    call(client.c, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK);
    EXPECT_TRUE(out.diag().bReusedConnection);
    // With [A, B] parked, taking B from the end and parking it again leaves B last. Taking A
    // instead would leave [B, A], and this comparison would fail.
    EXPECT_EQ(client.c->transport.idle[parked(client.c) - 1], top);
}

TEST_P(PoolTest, DestroyClosesParkedConnections)
{
    // Has to be added before the mock is built from these options.
    options_.push_back("--report-close");
    MockProvider mock(options_);
    gPoolSize = 4;
    // Allocated on the heap so that the client can be destroyed while the mock is still running to
    // see the close.
    Client *client = new Client(url(mock, "json"), pooled);
    ASSERT_NE(client->c, nullptr) << client->err.sMessage;
    Outcome out;
    call(client->c, out);
    ASSERT_EQ(out.result, POVA_RESULT_OK);
    // Without a parked connection here, the close seen below would say nothing about the pool.
    ASSERT_EQ(parked(client->c), 1u);
    delete client;
    EXPECT_TRUE(mock.waitClosed(mock.connection(0)));
}

// Bool() yields false and true, and the lambda turns them into the readable suffixes http and
// https.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, PoolTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "https" : "http"; });
