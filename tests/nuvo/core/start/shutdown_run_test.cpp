// ctest-label: concurrency
// Bounded shutdown of the built nuvo against raw loopback clients: clients
// that never read a large answer are aborted once "shutdown_timeout" has
// passed, with the cut in the log and the exit status, while an idle
// keep-alive client beside them closes gracefully; idle and uploading TLS
// clients hold a stop no longer than plain ones; a ServiceInit that never
// returns at start-up cannot hold a stop. Every run is bounded by a guard that
// kills it, so a hang fails instead of stalling the suite.
#include "nuvo/core/host_process.h"

#include <chrono>

#include <arpa/inet.h>

using namespace hosttest;

namespace {

size_t at(const std::string &out, const std::string &text)
{
    size_t p = out.find(text);
    return p == std::string::npos ? out.size() + 1 : p;
}

// A loopback client with a small receive window; -1 on failure.
int dial(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends a request and reads until the text arrived (bounded: 30 s).
bool ask(int fd, const std::string &target, const std::string &until)
{
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return false;
    std::string seen;
    while (seen.find(until) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char buffer[512];
        if (poll(&p, 1, 30000) != 1)
            return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        seen.append(buffer, size_t(n));
    }
    return true;
}

}  // namespace

TEST(ShutdownRun, ClientsThatDoNotReadAreCutAtTheDeadline)
{
    TempDir dir;
    uint16_t port = freePort();
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1}, "shutdown_timeout": 1000, "services": [
        {"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                     R"(, "path": "www"}]})");
    writeFile(dir / "www/small.txt", "small\n");
    // Far more than the socket buffers of both ends hold.
    writeFile(dir / "www/big.bin", std::string(size_t(32) << 20, 'x'));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    KillAfter guard(p.pid(), 120);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();

    // Six clients whose answers have begun and who read no further, and an
    // idle keep-alive client, answered in full.
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
        int fd = dial(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(ask(fd, "/big.bin", "HTTP/1.1 200 OK\r\n")) << i;
    }
    int idle = dial(port);
    ASSERT_GE(idle, 0);
    clients.push_back(idle);
    ASSERT_TRUE(ask(idle, "/small.txt", "small\n"));

    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    Result r = p.finish();
    for (int fd : clients)
        close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << r.Out;
    EXPECT_EQ(r.Code, 2) << r.Out;
    const std::string &o = r.Out;
    size_t cut = at(o, "[nuvo] shutdown: aborted 6 connections after 1000 ms\n");
    EXPECT_LT(at(o, "[nuvo] stopping\n"), cut) << o;
    EXPECT_LT(cut, at(o, "[nuvo] engine stopped\n")) << o;
    EXPECT_LT(at(o, "[nuvo] engine stopped\n"), at(o, "[nuvo] bye\n")) << o;
}

TEST(ShutdownRun, GracefulStopExitsZero)
{
    // A client that reads its answer and stays connected is closed in time.
    TempDir dir;
    uint16_t port = freePort();
    writeFile(dir / "nuvo.json", R"({"shutdown_timeout": 60000, "services": [
        {"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                     R"(, "path": "www"}]})");
    writeFile(dir / "www/small.txt", "small\n");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    KillAfter guard(p.pid(), 120);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ask(fd, "/small.txt", "small\n"));
    p.signal(SIGTERM);
    Result r = p.finish();
    close(fd);
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(r.Out.find("[nuvo] shutdown:"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] bye\n"), std::string::npos) << r.Out;
}

// Over TLS as over plain HTTP: keep-alive clients that keep their sockets
// open and read nothing more, and uploads stopped half-way, end at once with
// the stop (the idle ones after close_notify): a stop whose shutdown_timeout
// is shorter than the wait for a close_notify answer aborts nothing and
// exits 0.
TEST(ShutdownRun, IdleAndUploadingTlsClientsDoNotHoldTheStop)
{
    TempDir dir;
    uint16_t port = freePort(), tls = freePort();
    capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            (dir / "site.key").string() + " -out " + (dir / "site.crt").string() +
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 2>&1");
    fs::copy_file(fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/http/https_app.c", dir / "app.c");
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "shutdown_timeout": 2000, "services": [
        {"class": "http", "name": "secure", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                     R"(, "tls": true, "port_tls": )" + std::to_string(tls) +
                                     R"(, "devfile": "app.c",
         "host_default": {"tls_cert": "site.crt", "tls_key": "site.key"}}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    KillAfter guard(p.pid(), 120);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    Process clients(NUVO_PYTHON, {NUVO_SOURCE_DIR "/tests/nuvo/core/start/shutdown_tls_clients.py", std::to_string(tls),
                                  (dir / "site.crt").string(), "8", "20", std::to_string(p.pid())});
    KillAfter clientGuard(clients.pid(), 120);
    ASSERT_TRUE(clients.waitFor("ready")) << clients.output();
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(r.Out.find("[nuvo] shutdown:"), std::string::npos) << r.Out;
    Result seen = clients.finish();
    EXPECT_EQ(seen.Out, "ready\nOK\n");
}

TEST(ShutdownRun, ServiceInitThatNeverReturnsAtStartUp)
{
    TempDir dir;
    Latch latch;
    ASSERT_NE(latch.port(), 0);
    writeFile(dir / "nuvo.json", R"({"shutdown_timeout": 200, "services": [
        {"class": "http", "name": "stuck", "ip": "127.0.0.1", "port": )" + std::to_string(freePort()) +
                                     R"(, "devfile": "app.c"}]})");
    // It says it waits through the latch, then never returns.
    writeFile(dir / "app.c", R"(#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
void ServiceInit(NUVO_HostInfo *host)
{
    xnetaddr latch;
    xnetstream *s = tuzNetAddrParse(&latch, "127.0.0.1", )" + std::to_string(latch.port()) + R"()
                        ? tuzNetStreamConnect(host->Server->Engine, &latch, 0, NULL, NULL, NULL)
                        : NULL;
    if (s)
        tuzNetStreamSend(s, "e", 1);
    printf("[app] init never returns\n");
    for (;;)
        tuzSleep(1000);
}
)");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    KillAfter guard(p.pid(), 120);
    ASSERT_TRUE(latch.entered()) << "ServiceInit never ran";
    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << r.Out;
    EXPECT_EQ(r.Code, 3) << r.Out;
    const std::string &o = r.Out;
    size_t blocked = at(o, "[nuvo] shutdown: still blocked in start-up ");
    EXPECT_LT(at(o, "[app] init never returns\n"), blocked) << o;
    EXPECT_LT(blocked, at(o, "[nuvo] shutdown: exiting without the rest of the clean-up (status 3)\n")) << o;
    EXPECT_EQ(o.find("[nuvo] running"), std::string::npos) << o;
}
