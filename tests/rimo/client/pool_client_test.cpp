// The pool under whole client calls: keep-alive reuse seen in nginx's
// access log, many calls through a per-origin limit on a four-worker
// engine, a waiting call handed the connection of the call before it on a
// peer the test serves by hand, the waiting limit, cancelling a queued call,
// and a drain that closes the idle connections.
// ctest-label: concurrency
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client_call_test_util.h"
#include "pool_test_util.h"

namespace {

using client_call::options;
using client_call::RawPeer;
using client_call::Record;
using client_call::request;
using stream_harness::Child;
using stream_harness::errorText;

class PoolClientTest : public ::testing::Test {
protected:
    xnetengine *engine = nullptr;
    // Stays null until a test calls makeClient, and TearDown then skips the client steps.
    rimoclient *client = nullptr;

    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(4);
    }
    // The order matters: the client is aborted, has to report closed and is destroyed before the
    // engine it runs on. The abort must also succeed on a client that a test has already drained
    // or aborted.
    void TearDown() override
    {
        if (client) {
            EXPECT_TRUE(tuzHttpClientAbort(client));
            waitClosed();
            tuzHttpClientDestroy(client);
        }
        xnetenginestats st;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Objects of the engine can outlive the client handle for a moment. The loop ends when
        // none is left, when the stats call fails or after 30 seconds, so a leftover object cannot
        // hold it forever.
        while (tuzNetEngineStats(engine, &st) && st.LiveObjects != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << errorText();
        tuzClearError();
    }
    void makeClient(const std::function<void(rimoclientpoolconfig &)> &tweak = {})
    {
        rimoclientconfig c;
        tuzHttpClientConfigInit(&c);
        c.TlsVerifier = stream_harness::material().verifier;
        c.SystemTrust = false;
        if (tweak)
            tweak(c.Pool);
        client = tuzHttpClientCreate(engine, &c);
        ASSERT_NE(client, nullptr) << errorText();
    }
    // Blocks without a deadline until the client has closed, so a drain or an abort has to come
    // first. Each call makes and destroys its own future, so a test may wait here and TearDown
    // wait again.
    void waitClosed()
    {
        xfuture *closed = tuzHttpClientWaitAsync(client);
        ASSERT_NE(closed, nullptr) << errorText();
        EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
        tuzFutureDestroy(closed);
    }
    rimoclientstats stats()
    {
        rimoclientstats s{};
        EXPECT_TRUE(tuzHttpClientStats(client, &s)) << errorText();
        return s;
    }
    // `rec` is handed to the completion callback by address, so it has to outlive the call. The
    // caller owns the returned handle and destroys it; the request is destroyed here, right after
    // the submission.
    rimocall *submit(Record &rec, const std::string &url)
    {
        rimorequest *r = request(url);
        rimocall *call = tuzHttpClientDo(client, r, nullptr, Record::done, &rec);
        EXPECT_NE(call, nullptr) << errorText();
        tuzHttpRequestDestroy(r);
        return call;
    }
    // Calls reach the pool on their workers, after the submission returned.
    void waitForWaiters(size_t n)
    {
        while (stats().WaitingCalls != n)
            std::this_thread::yield();
    }
};

// nginx on a loopback port, its access log naming each request's connection.
struct Nginx {
    // Members are destroyed in reverse order, so the object for the directory with nginx's config
    // and log outlasts the one for the child process.
    TempDir dir{"rimo_pool_nginx"};
    Child child;
    uint16_t port = stream_harness::freePort();
    Nginx()
    {
        std::filesystem::create_directories(dir.path / "www");
        std::ofstream(dir.path / "www/index.txt") << "kept alive\n";
        // With the daemon off, nginx stays the process that Child started. A log line reads like
        // "3 GET /index.txt HTTP/1.1", its first word being nginx's serial number for the
        // connection. The 60-second keep-alive keeps nginx from closing the connection between the
        // test's calls.
        std::ofstream(dir.path / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << (dir.path / "nginx.pid").string() << ";\nerror_log stderr;\n"
            << "events { worker_connections 64; }\nhttp {\n log_format conn '$connection $request';\n"
            << " access_log " << (dir.path / "access.log").string() << " conn;\n default_type text/plain;\n"
            << " keepalive_timeout 60s;\n client_body_temp_path " << (dir.path / "tmp").string()
            << ";\n server {\n  listen 127.0.0.1:" << port << ";\n  root " << (dir.path / "www").string()
            << ";\n }\n}\n";
        EXPECT_TRUE(
            child.start({"/usr/sbin/nginx", "-p", dir.path.string(), "-c", (dir.path / "nginx.conf").string()}));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The listener comes up some time after the start. Probing with a bare connect leaves no
        // line in the access log, because no request is sent, and does not touch the client's
        // counters.
        for (;;) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopbackSockaddr(port);
            bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            ::close(fd);
            if (up || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::yield();
        }
    }
    // The connection number of every logged request, once `expected` are
    // logged: nginx writes a request's line after its answer has gone out.
    std::vector<std::string> connections(size_t expected) const
    {
        // The whole log is read again on each round. When the deadline passes, the lines found so
        // far are returned and the caller's size check reports the shortage.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> out;
            std::istringstream log(slurp(dir.path / "access.log"));
            for (std::string line; std::getline(log, line);)
                out.push_back(line.substr(0, line.find(' ')));
            if (out.size() >= expected || std::chrono::steady_clock::now() > deadline)
                return out;
            std::this_thread::yield();
        }
    }
};

TEST_F(PoolClientTest, SequentialCallsReuseOneNginxConnection)
{
    Nginx nginx;
    makeClient();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.txt";
    for (int i = 0; i < 10; i++) {
        rimoresult *result = tuzHttpClientGetSync(client, {url.data(), url.size()}, nullptr);
        ASSERT_NE(result, nullptr) << errorText();
        EXPECT_EQ(tuzHttpResponseStatus(tuzHttpResultResponse(result)), 200);
        tuzHttpResultDestroy(result);
    }
    rimoclientstats s = stats();
    EXPECT_EQ(s.ConnectionsOpened, 1u);
    EXPECT_EQ(s.ConnectionsReused, 9u);
    EXPECT_EQ(s.IdleConnections, 1u);
    EXPECT_EQ(s.ActiveConnections, 0u);
    std::vector<std::string> seen = nginx.connections(10);
    ASSERT_EQ(seen.size(), 10u);
    // One distinct number over ten log lines confirms the reuse from the server's side,
    // independently of the client's own counters.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);

    // Draining closes the idle connection and lets the client close.
    EXPECT_TRUE(tuzHttpClientDrain(client));
    waitClosed();
    EXPECT_EQ(tuzHttpClientState(client), RIMO_CLIENT_CLOSED);
    s = stats();
    EXPECT_EQ(s.IdleConnections, 0u);
    EXPECT_EQ(s.ClosingConnections, 0u);
    EXPECT_EQ(s.ConnectionsClosed, 1u);
}

TEST_F(PoolClientTest, SixtyFourCallsThroughFourConnectionsPerOrigin)
{
    KeepAliveOrigin origin;
    makeClient([](rimoclientpoolconfig &p) { p.MaxConnectionsPerOrigin = 4; });
    // The callbacks hold the address of each Record, so the records live behind unique_ptr: a
    // growing vector of plain Records would move them.
    std::vector<std::unique_ptr<Record>> records;
    std::vector<rimocall *> calls;
    for (int i = 0; i < 64; i++) {
        records.push_back(std::make_unique<Record>());
        calls.push_back(submit(*records.back(), origin.url("/id")));
    }
    std::set<std::string> ports;
    for (auto &rec : records) {
        ASSERT_TRUE(rec->wait());
        EXPECT_EQ(rec->status, 200) << rec->chain;
        EXPECT_TRUE(rec->onWorker);
        ports.insert(rec->body);
    }
    for (rimocall *call : calls)
        tuzHttpCallDestroy(call);
    // Four is a ceiling, not a promise: early calls may finish before later ones arrive, so fewer
    // connections can do. The sum below is exact either way, for example 4 opened + 60 reused =
    // 64.
    EXPECT_LE(ports.size(), 4u);
    rimoclientstats s = stats();
    EXPECT_LE(s.ConnectionsOpened, 4u);
    EXPECT_EQ(s.ConnectionsOpened + s.ConnectionsReused, 64u);
    EXPECT_EQ(s.WaitingCalls, 0u);
    EXPECT_EQ(s.RequestsCompleted, 64u);
}

// One connection for the client: the second call waits for it and is handed
// it (the peer reads its request on the same socket), a third is refused.
TEST_F(PoolClientTest, AWaiterIsHandedTheConnectionAndTheNextIsRefused)
{
    RawPeer peer;
    makeClient([](rimoclientpoolconfig &p) {
        p.MaxConnections = 1;
        p.MaxWaiting = 1;
    });
    Record first, second, third;
    rimocall *a = submit(first, peer.url("/a"));
    ASSERT_TRUE(peer.accept());
    // Reading the whole first request proves that the only connection is taken before the second
    // call is submitted.
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    rimocall *b = submit(second, peer.url("/b"));
    // Without this wait the third call could reach the pool first and take the only waiting place,
    // and the second would be refused.
    waitForWaiters(1);
    rimocall *c = submit(third, peer.url("/c"));
    ASSERT_TRUE(third.wait());
    EXPECT_EQ(third.code, RIMO_CLIENT_ERROR_POOL);
    EXPECT_EQ(third.kind, XERR_AGAIN);
    EXPECT_EQ(third.innermost, "HTTP connection pool waiting limit reached");
    EXPECT_EQ(stats().PoolRejected, 1u);

    // A reply framed by Content-Length, with the socket left open, keeps the connection fit for
    // the next request, so the waiter can get it.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(peer.readUntil("GET /b"));
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(first.body, "a");
    EXPECT_EQ(second.body, "b");
    EXPECT_TRUE(second.info.ReusedConnection);
    EXPECT_FALSE(first.info.ReusedConnection);
    rimoclientstats s = stats();
    EXPECT_EQ(s.ConnectionsOpened, 1u);
    EXPECT_EQ(s.ConnectionsReused, 1u);
    // The refused call does not count as a wait; only the second one does.
    EXPECT_EQ(s.PoolWaits, 1u);
    for (rimocall *call : {a, b, c})
        tuzHttpCallDestroy(call);
}

TEST_F(PoolClientTest, CancellingAQueuedCallEndsItWithoutAConnection)
{
    RawPeer peer;
    makeClient([](rimoclientpoolconfig &p) { p.MaxConnectionsPerOrigin = 1; });
    Record held, queued;
    rimocall *a = submit(held, peer.url("/held"));
    ASSERT_TRUE(peer.accept());
    // The open is counted before the request goes out, not at accept.
    ASSERT_TRUE(peer.readUntil("\r\n\r\n"));
    rimocall *b = submit(queued, peer.url("/queued"));
    waitForWaiters(1);
    // The held call is still unanswered, so its connection cannot come free and the cancel alone
    // ends the queued call. A TransportReady of 0 below confirms that it never had a connection.
    EXPECT_TRUE(tuzHttpCallCancel(b));
    ASSERT_TRUE(queued.wait());
    EXPECT_EQ(queued.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(queued.code, RIMO_CLIENT_ERROR_CANCELLED);
    EXPECT_EQ(queued.info.TransportReady, 0u);
    EXPECT_EQ(stats().WaitingCalls, 0u);
    EXPECT_EQ(stats().ConnectionsOpened, 1u);
    // The held call ends with the client, before its record goes.
    EXPECT_TRUE(tuzHttpClientAbort(client));
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(held.result, XNET_RESULT_CANCELLED);
    tuzHttpCallDestroy(a);
    tuzHttpCallDestroy(b);
}

}  // namespace
