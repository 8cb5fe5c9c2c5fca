// HTTP connections of the built nuvo against hostile and careless clients
// over real sockets (conn_clients.py): error answers closed at once beside
// keep-alive connections that must outlive their drain period; the head,
// keep-alive, send and body deadlines and the body's minimum rate; refused
// deadline settings; running out of descriptors told once.
// ctest-label: concurrency
#include "nuvo/core/host_process.h"

#include <arpa/inet.h>

using namespace hosttest;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/http_site";

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/conn_clients.py " + args + " 2>&1");
}

class ConnRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy(kSite, dir.path(), fs::copy_options::recursive);
        port = freePort();
    }
    // An http server on the test site with extra keys of its server object.
    void configure(const std::string &extra = "")
    {
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                         R"(, "devfile": "app.c", "path": "www", "loopback_host_check": false)" +
                                         (extra.empty() ? "" : ", " + extra) + "}]}");
    }
    TempDir dir;
    uint16_t port = 0;
};

TEST_F(ConnRun, ErrorAnswersClosedAtOnceLeaveOtherConnectionsAlone)
{
    configure();
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("recycle " + std::to_string(port)), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
}

TEST_F(ConnRun, DeadlinesCloseSilentSlowAndNonReadingClients)
{
    {
        std::ofstream big(dir / "www/big.bin", std::ios::binary);
        std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i)
            big << block;
    }
    const std::string head = "800", keepalive = "1000", send = "1000", body = "1000";
    // A body trickled byte by byte stays above a rate of one byte a second.
    configure(R"("head_timeout": )" + head + R"(, "keepalive_timeout": )" + keepalive + R"(, "send_timeout": )" +
              send + R"(, "body_timeout": )" + body + R"(, "body_min_rate": 1)");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    std::string args = std::to_string(port) + " " + head + " " + keepalive + " " + send + " " + body;
    for (const char *mode : {"silent", "slowloris", "idle", "slowbody", "garbage"})
        EXPECT_EQ(clients(std::string(mode) + " " + args), "OK\n") << mode;
    EXPECT_EQ(clients("nonreader " + args + " " + std::to_string(p.pid()) + " " + (dir / "www/big.bin").string()),
              "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
}

// A body that keeps every gap short but parks short of its end, or comes
// slower than body_min_rate on the whole, is cut after the grace of
// body_timeout plus what its bytes earned; one at a steady rate above it
// is served.
TEST_F(ConnRun, BodiesMustKeepTheMinimumRate)
{
    configure(R"("body_timeout": 1000, "body_min_rate": 20000)");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("bodyrate " + std::to_string(port) + " 800 1000 1000 1000 20000"), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
}

TEST_F(ConnRun, BadDeadlineSettingsAreRefusedNamingTheKey)
{
    struct Case {
        const char *extra;
        const char *message;
    } cases[] = {
        {R"("head_timeout": -1)", "http server 'web' custom field 'head_timeout' expect non-negative int"},
        {R"("keepalive_timeout": "75s")", "http server 'web' custom field 'keepalive_timeout' expect int"},
        {R"("send_timeout": 1.5)", "http server 'web' custom field 'send_timeout' expect int"},
        {R"("body_timeout": 100000000000)",
         "http server 'web' custom field 'body_timeout' expect at most 86400000 milliseconds"},
        {R"("body_min_rate": -5)", "http server 'web' custom field 'body_min_rate' expect non-negative int"},
        {R"("body_min_rate": 2000000000)",
         "http server 'web' custom field 'body_min_rate' expect at most 1073741824 bytes a second"},
    };
    for (const Case &k : cases) {
        configure(k.extra);
        Result refused = run({(dir / "nuvo.json").string()}, dir.path().string());
        EXPECT_EQ(refused.Code, 1) << k.extra;
        EXPECT_NE(refused.Out.find(k.message), std::string::npos) << refused.Out;
    }
}

// A loopback connection to port, or -1.
int dial(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

TEST_F(ConnRun, RunningOutOfDescriptorsIsToldOncePerEpisode)
{
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [{"class": "http", "name": "files",
 "ip": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "path": "www"}]})");
    Process p("/bin/sh", {"-c", "ulimit -n 64 && exec " NUVO_EXE " " + (dir / "nuvo.json").string()},
              dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    // More silent connections than the process has descriptors: the kernel
    // completes them all, the host cannot accept the last ones.
    std::vector<int> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(dial(port));
    ASSERT_TRUE(p.waitFor("[nuvo] server 'files' has no file descriptors left: connections are refused until "
                          "descriptors free up"))
        << p.output();
    // Meanwhile no answer, and the listener's retries tell nothing more.
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
    EXPECT_EQ(capture("curl -s -o /dev/null -w '%{http_code}' --max-time 1 " + url), "000");
    for (int fd : held)
        close(fd);
    // While the host accepts and closes the backlog the file's open may
    // still find no descriptor: that answers 503, which curl retries; -f
    // keeps the 503's body out of what is compared.
    EXPECT_EQ(capture("curl -sf --retry 8 --max-time 30 " + url), "<h1>index</h1>\n");
    ASSERT_TRUE(p.waitFor("[nuvo] server 'files' accepts connections again")) << p.output();
    // One line per episode: an accept that raced the first failure on the
    // other worker may end one early, but never two lines of one kind in a row.
    std::string order;
    for (const std::string &line : hostLines(p.output())) {
        if (line.find("has no file descriptors left") != std::string::npos)
            order += 'E';
        else if (line.find("accepts connections again") != std::string::npos)
            order += 'A';
    }
    EXPECT_EQ(order.substr(0, 2), "EA") << p.output();
    EXPECT_EQ(order.find("EE"), std::string::npos) << p.output();
    EXPECT_EQ(order.find("AA"), std::string::npos) << p.output();
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
}

}  // namespace
