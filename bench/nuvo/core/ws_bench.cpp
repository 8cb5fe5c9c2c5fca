// The host's ws server against libwebsockets' echo server and the bare
// stream echo, all on one worker thread and driven by the echo benchmark's
// load generator (64 connections, 64-byte text messages, 16 in flight
// each); whole sessions (connect, upgrade, one message, close) per second
// against the host and libwebsockets; and 10,000 idle upgraded connections
// held at once, with the host's resident memory per connection (the
// clients live in a child process, so the count of descriptors stays in
// each process's limit).
#include "nuvo/core/bench_site.h"

#include <benchmark/benchmark.h>

#include "tuz/websocket/ws_bare_echo.h"
#include "tuz/websocket/ws_load.h"
#include "tuz/websocket/ws_lws_echo.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kEcho = R"(#include <nuvobase.h>
#include <tuz/websocket_stream.h>
void WsText(NUVO_HostInfo *host, xwsstream *ws, xstrview text) { tuzWsStreamText(ws, text); }
void WsBinary(NUVO_HostInfo *host, xwsstream *ws, xbytesview data) { tuzWsStreamBinary(ws, data); }
)";

struct Host {
    nuvoconfig Config{};
    uint16_t Port = 0;

    Host()
    {
        std::string site = benchhost::siteWith("ws-bench", "echo.c", kEcho);
        benchhost::startSite(&Config,
                             R"({"engine": {"workers": 1}, "services": [
          {"class": "ws", "name": "echo", "ip": "127.0.0.1", "port": 1, "devfile": ")" +
                                 site + R"(/echo.c"}]})",
                             1);
        Port = Config.Servers[0]->PortBound;
    }
};

// The servers stay up until the process goes.
uint16_t hostPort()
{
    static Host *h = new Host();
    return h->Port;
}

uint16_t lwsPort()
{
    static lws_echo::Server server;
    static bool started = server.Start();
    return started ? uint16_t(server.Port) : 0;
}

uint16_t barePort()
{
    static ws_bare::OurServer server;
    static bool started = server.Start();
    return started ? uint16_t(server.Port) : 0;
}

void echo(benchmark::State &state, uint16_t (*port)()) { ws_load::echoRow(state, port(), 64, true, 1000000); }

BENCHMARK_CAPTURE(echo, nuvo_ws / text64, hostPort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(echo, libwebsockets / text64, lwsPort)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(echo, bare_stream / text64, barePort)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

bool readAll(int fd, uint8_t *out, size_t size)
{
    for (size_t got = 0; got < size;) {
        ssize_t n = read(fd, out + got, size - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// One whole session: upgrade, one 64-byte echo, the closing handshake. The
// server's frames here are all short: a two-byte head.
bool session(uint16_t port, const std::vector<uint8_t> &message, const std::vector<uint8_t> &close)
{
    int fd = ws_load::upgradedSocket(port);
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    uint8_t reply[2 + 64];
    bool ok = write(fd, message.data(), message.size()) == ssize_t(message.size()) && readAll(fd, reply, sizeof reply) &&
              write(fd, close.data(), close.size()) == ssize_t(close.size()) && readAll(fd, reply, 2) &&
              (reply[0] & 0x0f) == 8 && readAll(fd, reply + 2, reply[1] & 0x7f);
    // The server closes first once the handshake is done: no TIME_WAIT here.
    ok = ok && read(fd, reply, 1) == 0;
    ::close(fd);
    return ok;
}

void sessions(benchmark::State &state, uint16_t (*port)())
{
    uint16_t p = port();
    if (!p) {
        state.SkipWithError("server did not start");
        return;
    }
    std::vector<uint8_t> message = ws_load::maskedFrame(64, true);
    // A masked Close with code 1000.
    std::vector<uint8_t> close = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    constexpr int kThreads = 4, kEach = 500;
    for (auto _ : state) {
        std::atomic<bool> ok{true};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach && ok.load(); ++i)
                    if (!session(p, message, close))
                        ok = false;
            });
        for (auto &t : threads)
            t.join();
        if (!ok.load()) {
            state.SkipWithError("a session failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetItemsProcessed(state.items_processed() + kThreads * kEach);
    }
}

BENCHMARK_CAPTURE(sessions, nuvo_ws, hostPort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sessions, libwebsockets, lwsPort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

long residentBytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// A child holds count upgraded connections, says "ready" through the pipe
// and keeps them until its input ends.
pid_t holdIdle(uint16_t port, int count, int *ready, int *release)
{
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            int fd = ws_load::upgradedSocket(port);
            if (fd < 0)
                _exit(1);
            fds.push_back(fd);
        }
        if (write(up[1], "r", 1) != 1)
            _exit(1);
        char c;
        while (read(down[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    *ready = up[0];
    *release = down[1];
    return pid;
}

void idleConnections(benchmark::State &state)
{
    constexpr int kCount = 10000;
    uint16_t p = hostPort();
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (auto _ : state) {
        long before = residentBytes();
        int ready = -1, release = -1;
        pid_t child = holdIdle(p, kCount, &ready, &release);
        char c = 0;
        bool held = child > 0 && read(ready, &c, 1) == 1;
        long after = residentBytes();
        ::close(release);
        ::close(ready);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
        if (!held) {
            state.SkipWithError("could not hold the connections");
            return;
        }
        state.counters["bytes_per_conn"] = double(after - before) / kCount;
        state.counters["connections"] = kCount;
    }
}

BENCHMARK(idleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    _exit(0);
}
