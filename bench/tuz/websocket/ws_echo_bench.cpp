// WebSocket echo servers driven by one load generator (ws_load.h: raw
// sockets, pre-masked frames, 64 connections, 16 messages in flight each):
// ours, built straight on the stream (server role, plain TCP, each echo
// handed to TCP with SendTake: no copy after the message was gathered), and
// libwebsockets' (ws_lws_echo.h), each on one worker thread. Rows: 64-byte
// text messages per second and 1 MiB binary messages in MB/s; python3
// websockets' echo server is recorded for reference when it is installed.
//
// For system-call counts, one process serves and another loads:
//   ws_echo_bench --ws-serve=ours|lws   (prints "port N", serves until stdin ends)
//   ws_echo_bench --ws-load=PORT:SIZE:MESSAGES
// and `strace -c -f` on the serving one.
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/websocket_stream.h>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "ws_bare_echo.h"
#include "ws_lws_echo.h"
#include "ws_load.h"

namespace {

using ws_bare::kLarge;
using ws_bare::OurServer;

/* ---- python3 websockets, for reference ---- */

struct PythonServer {
    pid_t Pid = -1;
    int Port = 0;
    bool Start()
    {
        const char *script = "import asyncio,sys,websockets\n"
                             "async def echo(ws):\n"
                             "    async for m in ws:\n"
                             "        await ws.send(m)\n"
                             "async def main():\n"
                             "    async with websockets.serve(echo,'127.0.0.1',0,max_size=None,compression=None) as s:\n"
                             "        print('port',s.sockets[0].getsockname()[1],flush=True)\n"
                             "        await asyncio.Future()\n"
                             "asyncio.run(main())\n";
        int out[2];
        if (pipe(out) != 0)
            return false;
        Pid = fork();
        if (Pid == 0) {
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", "-c", script, (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        char line[64] = {};
        ssize_t n = read(out[0], line, sizeof line - 1);
        close(out[0]);
        return n > 0 && sscanf(line, "port %d", &Port) == 1;
    }
    void Stop()
    {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        Pid = -1;
    }
};

int ourPort()
{
    static OurServer server;
    static bool started = server.Start();
    return started ? server.Port : 0;
}

int lwsPort()
{
    static lws_echo::Server server;
    static bool started = server.Start();
    return started ? server.Port : 0;
}

PythonServer python;

int pythonPort()
{
    static bool started = python.Start();
    return started ? python.Port : 0;
}

void echo(benchmark::State &state, int (*port)(), size_t size, uint64_t messages)
{
    ws_load::echoRow(state, port(), size, size < kLarge, messages);
}

#define ECHO_ROWS(name, port, small, large, runs)                                                              \
    BENCHMARK_CAPTURE(echo, name / text64, port, 64, small)                                                    \
        ->UseManualTime()                                                                                      \
        ->Iterations(runs)                                                                                     \
        ->Unit(benchmark::kMillisecond);                                                                       \
    BENCHMARK_CAPTURE(echo, name / binary1MiB, port, kLarge, large)                                            \
        ->UseManualTime()                                                                                      \
        ->Iterations(runs)                                                                                     \
        ->Unit(benchmark::kMillisecond)

ECHO_ROWS(ours, ourPort, 2000000, 4096, 3);
ECHO_ROWS(libwebsockets, lwsPort, 2000000, 4096, 3);
ECHO_ROWS(python_websockets, pythonPort, 64000, 128, 1);

/* ---- separate processes for strace ---- */

int serve(const std::string &which)
{
    int port = which == "ours" ? ourPort() : lwsPort();
    if (!port)
        return 1;
    printf("port %d\n", port);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0); // the servers stay up until the process goes
}

int load(const std::string &shape)
{
    ws_load::Options o;
    unsigned port = 0;
    unsigned long long size = 0, messages = 0;
    if (sscanf(shape.c_str(), "%u:%llu:%llu", &port, &size, &messages) != 3)
        return 2;
    o.Port = uint16_t(port);
    o.MessageSize = size;
    o.Text = size < kLarge;
    o.Messages = messages;
    ws_load::Result r = ws_load::run(o);
    printf("%s %llu messages in %.3f s: %.0f msgs/s, %.1f MB/s\n", r.Ok ? "ok" : "FAILED",
           (unsigned long long)r.Messages, r.Seconds, double(r.Messages) / r.Seconds,
           double(r.Messages) * double(size) / r.Seconds / 1e6);
    return r.Ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--ws-serve=", 0) == 0)
            return serve(a.substr(11));
        if (a.rfind("--ws-load=", 0) == 0)
            return load(a.substr(10));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    python.Stop();
    _exit(0); // the servers' threads stay up until the process goes
}
