// ctest-label: concurrency
// Service mode of the built nuvo against a python3 stand-in for the service
// manager's notification socket: the reports of a run from start to stop,
// a failed start, a stop that arrives while the host still starts, and the
// dispatcher's refusal without a usable socket.
#include "nuvo/core/host_process.h"

#include <memory>

#include <sys/un.h>

using namespace hosttest;

namespace {

const std::string kListener = NUVO_SOURCE_DIR "/tests/nuvo/core/start/notify_listen.py";
const std::string kStarting = "STATUS=starting|EXTEND_TIMEOUT_USEC=30000000|";
const std::string kReady = "READY=1|STATUS=running|";
const std::string kStopping = "STOPPING=1|EXTEND_TIMEOUT_USEC=30000000|";

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

// The manager's side: a listener bound before the host starts.
struct Manager {
    explicit Manager(const std::string &address) : Address(address), Listener(NUVO_PYTHON, {kListener, address}) {}
    // The datagrams received, one a line, once the listener ended.
    std::vector<std::string> reports()
    {
        std::vector<std::string> all = lines(Listener.finish().Out);
        if (!all.empty() && all.front() == "bound")
            all.erase(all.begin());
        return all;
    }
    std::string Address;
    Process Listener;
};

// nuvo --service with NOTIFY_SOCKET set to address.
std::unique_ptr<Process> startService(const std::string &address, const std::vector<std::string> &args,
                                      const TempDir &dir)
{
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    std::vector<std::string> all{"--service"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(NUVO_EXE, all, dir.path().string());
    unsetenv("NOTIFY_SOCKET");
    return p;
}

}  // namespace

// Starting, ready once the listener accepts, stopping on SIGTERM, stopped
// with the exit code; over a path and over an abstract name.
TEST(ServiceRun, ReportsEachStateFromStartToStop)
{
    TempDir dir;
    writeFile(dir / "www/index.html", "hello\n");
    for (const std::string &address :
         {(dir / "notify").string(), "@nuvo-service-test-" + std::to_string(getpid())}) {
        SCOPED_TRACE(address);
        uint16_t port = freePort();
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1}, "services": [
            {"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(port) + R"(, "path": "www"}]})");
        Manager manager(address);
        ASSERT_TRUE(manager.Listener.waitFor("bound"));
        auto host = startService(address, {(dir / "nuvo.json").string()}, dir);
        KillAfter guard(host->pid(), 120);
        ASSERT_TRUE(manager.Listener.waitFor("READY=1")) << manager.Listener.output();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "ready before listening";
        close(fd);
        host->signal(SIGTERM);
        Result r = host->finish();
        EXPECT_EQ(r.Code, 0) << r.Out;
        EXPECT_NE(r.Out.find("[nuvo] bye\n"), std::string::npos) << r.Out;
        EXPECT_EQ(manager.reports(), (std::vector<std::string>{kStarting, kReady, kStopping,
                                                                "STATUS=stopped, exit code 0|"}));
    }
}

// A configuration that does not load goes from starting to stopped with the
// host's exit code, never through ready.
TEST(ServiceRun, FailedStartReportsStoppedWithExitCode)
{
    TempDir dir;
    writeFile(dir / "nuvo.json", "{\"services\": [");
    Manager manager((dir / "notify").string());
    ASSERT_TRUE(manager.Listener.waitFor("bound"));
    auto host = startService(manager.Address, {(dir / "nuvo.json").string()}, dir);
    Result r = host->finish();
    EXPECT_EQ(r.Code, 1) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] config load failed: "), std::string::npos) << r.Out;
    EXPECT_EQ(manager.reports(), (std::vector<std::string>{kStarting, "STATUS=stopped, exit code 1|"}));
}

// A stop while a ServiceInit still runs: stopping at once, and the host's
// running report after start-up goes out as stopping too.
TEST(ServiceRun, StopDuringStartUpNeverReportsReady)
{
    TempDir dir;
    Latch latch;
    ASSERT_NE(latch.port(), 0);
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1}, "services": [
        {"class": "custom", "name": "job", "devfile": "main.c"}]})");
    writeFile(dir / "main.c", R"(#include <nuvobase.h>
#include <tuz.h>
void ServiceInit(NUVO_HostInfo *host)
{
    xnetaddr latch;
    xnetstream *s = tuzNetAddrParse(&latch, "127.0.0.1", )" + std::to_string(latch.port()) + R"()
                        ? tuzNetStreamConnect(host->Server->Engine, &latch, 0, NULL, NULL, NULL)
                        : NULL;
    if (s && tuzNetStreamSend(s, "e", 1) == XNET_RESULT_OK)
        tuzNetBytesDestroy(tuzNetStreamRecv(s, 1, 30000, NULL));
    if (s) {
        tuzNetStreamClose(s);
        tuzNetStreamDestroy(s);
    }
}
)");
    Manager manager((dir / "notify").string());
    ASSERT_TRUE(manager.Listener.waitFor("bound"));
    auto host = startService(manager.Address, {(dir / "nuvo.json").string()}, dir);
    KillAfter guard(host->pid(), 120);
    ASSERT_TRUE(latch.entered()) << "ServiceInit never ran";
    host->signal(SIGTERM);
    ASSERT_TRUE(manager.Listener.waitFor("STOPPING=1")) << manager.Listener.output();
    latch.release();
    Result r = host->finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(manager.reports(),
              (std::vector<std::string>{kStarting, kStopping, kStopping, "STATUS=stopped, exit code 0|"}));
}

// Without a manager to report to, the dispatcher's line goes to standard
// error alone and the exit code is 1; "--service" anywhere but first is an
// option the host skips, and reports nothing.
TEST(ServiceRun, DispatcherRefusesWithoutAUsableSocket)
{
    TempDir dir;
    const std::string exe = NUVO_EXE;
    for (const std::string &environment : std::vector<std::string>{
             "env -u NOTIFY_SOCKET", "env NOTIFY_SOCKET=", "env NOTIFY_SOCKET=" + (dir / "none").string(),
             "env NOTIFY_SOCKET=relative/notify", "env NOTIFY_SOCKET=@"}) {
        SCOPED_TRACE(environment);
        std::string stderrOnly = capture(environment + " " + exe + " --service 2>&1 >/dev/null; echo rc=$?");
        EXPECT_EQ(stderrOnly, "[nuvo] --service requires a registered Windows service (error 1063)\nrc=1\n");
        std::string stdoutOnly = capture(environment + " " + exe + " --service 2>/dev/null");
        EXPECT_EQ(stdoutOnly, "");
    }

    Manager manager((dir / "notify").string());
    ASSERT_TRUE(manager.Listener.waitFor("bound"));
    setenv("NOTIFY_SOCKET", manager.Address.c_str(), 1);
    Result r = run({(dir / "missing.json").string(), "--service"}, dir.path().string());
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(r.Code, 1) << r.Out;
    EXPECT_NE(r.Out.find("configuration file"), std::string::npos) << r.Out;
    // Our own datagram is the first the listener sees: the host sent none.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", manager.Address.c_str());
    EXPECT_EQ(sendto(fd, "END", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 3);
    close(fd);
    EXPECT_EQ(manager.reports(), std::vector<std::string>{"END"});
}
