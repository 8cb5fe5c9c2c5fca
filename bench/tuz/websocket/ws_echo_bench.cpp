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

#include "ws_lws_echo.h"
#include "ws_load.h"

namespace {

constexpr size_t kLarge = 1 << 20;

/* ---- our echo server ---- */

struct Echo {
    uint8_t *Message = nullptr; // the message being gathered (tuzMalloc)
    size_t Size = 0, Capacity = 0;
    xwsopcode Opcode = XWS_OPCODE_BINARY;
    std::deque<std::pair<uint8_t *, std::pair<size_t, xwsopcode>>> Waiting; // refused for budget
};

// Sends what waits; false while the stream refuses for budget.
bool echoFlush(xwsstream *s, Echo &e)
{
    while (!e.Waiting.empty()) {
        auto &[data, rest] = e.Waiting.front();
        xnetresult r = tuzWsStreamSendTake(s, rest.second, data, rest.first);
        if (r == XNET_RESULT_AGAIN)
            return false;
        if (r != XNET_RESULT_OK)
            tuzFree(data);
        e.Waiting.pop_front();
    }
    return true;
}

const xwsstreamevents kEchoEvents = {
    .MessageBegin =
        [](xwsstream *, const xwsmessageinfo *info, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            e.Opcode = xwsopcode(info->Opcode);
            e.Size = 0;
            e.Capacity = std::max<size_t>(size_t(info->PayloadSize), 1);
            e.Message = static_cast<uint8_t *>(tuzMalloc(e.Capacity));
        },
    .MessageData =
        [](xwsstream *, xbytesview chunk, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            if (e.Size + chunk.Size > e.Capacity) {
                e.Capacity = std::max(e.Capacity * 2, e.Size + chunk.Size);
                e.Message = static_cast<uint8_t *>(tuzRealloc(e.Message, e.Capacity));
            }
            memcpy(e.Message + e.Size, chunk.Data, chunk.Size);
            e.Size += chunk.Size;
        },
    .MessageEnd =
        [](xwsstream *s, ptr d) {
            auto &e = *static_cast<Echo *>(d);
            e.Waiting.push_back({e.Message, {e.Size, e.Opcode}});
            e.Message = nullptr;
            if (!echoFlush(s, e))
                tuzWsStreamPause(s); // read on once the echo went out
        },
    .Ping = nullptr,
    .Pong = nullptr,
    .Backpressure = nullptr,
    .Writable =
        [](xwsstream *s, size_t, ptr d) {
            if (echoFlush(s, *static_cast<Echo *>(d)) && tuzWsStreamPaused(s))
                tuzWsStreamResume(s);
        },
    .Drain = nullptr,
    .Error = nullptr,
    .Close =
        [](xwsstream *s, const xwsstreamclose *, ptr d) {
            auto *e = static_cast<Echo *>(d);
            for (auto &w : e->Waiting)
                tuzFree(w.first);
            tuzFree(e->Message);
            delete e;
            tuzWsStreamDestroy(s);
        },
};

xwsstreamconfig echoConfig()
{
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    c.MessageLimit = 2 * kLarge;
    c.FrameLimit = 2 * kLarge;
    c.SendLimit = 8 * kLarge;
    return c;
}

// The upgrade, by hand: the generator sends one fixed request.
void handshakeRead(xnetstream *tcp, const xnetbuf *buffer, ptr)
{
    char head[4096];
    size_t n = tuzNetBufPeek(buffer, 0, head, sizeof head - 1);
    head[n] = 0;
    const char *end = strstr(head, "\r\n\r\n");
    const char *key = strstr(head, "Sec-WebSocket-Key: ");
    if (!end || !key)
        return;
    key += strlen("Sec-WebSocket-Key: ");
    char accept[XWS_ACCEPT_CAPACITY];
    if (!tuzWsAccept(xstrview{key, size_t(strchr(key, '\r') - key)}, accept, sizeof accept))
        return;
    std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                     "Upgrade\r\nSec-WebSocket-Accept: ") +
                         accept + "\r\n\r\n";
    tuzNetStreamSend(tcp, answer.data(), answer.size());
    xwsstreamconfig config = echoConfig();
    auto *e = new Echo();
    if (!tuzWsStreamAttach(tcp, size_t(end + 4 - head), &config, &kEchoEvents, e)) {
        delete e;
        tuzNetStreamAbort(tcp);
    }
}

struct OurServer {
    xnetengine *Engine = nullptr;
    xnetlistener *Listener = nullptr;
    int Port = 0;

    bool Start()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        Engine = tuzNetEngineCreate(&ec);
        if (!Engine || !tuzNetEngineStart(Engine))
            return false;
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        tuzNetAddrLoopback(&lc.Address, 4, 0);
        lc.Stream.WriteLimit = 16 * kLarge;
        lc.Stream.ReadSize = 65536;
        xnetlistenerevents le = {};
        le.Accept = [](xnetlistener *, xnetstream *, ptr) { return true; };
        xnetstreamevents se = {};
        se.Read = handshakeRead;
        se.Close = [](xnetstream *s, xnetresult, const xerror *, ptr) { tuzNetStreamDestroy(s); };
        Listener = tuzNetListen(Engine, &lc, &le, &se, nullptr);
        xnetaddr local;
        if (!Listener || !tuzNetListenerLocal(Listener, &local))
            return false;
        Port = local.Port;
        return true;
    }
};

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
    int p = port();
    if (!p) {
        state.SkipWithError("echo server did not start");
        return;
    }
    for (auto _ : state) {
        ws_load::Options o;
        o.Port = uint16_t(p);
        o.MessageSize = size;
        o.Text = size < kLarge;
        o.Messages = messages;
        ws_load::Result r = ws_load::run(o);
        if (!r.Ok) {
            state.SkipWithError("echo failed");
            return;
        }
        state.SetIterationTime(r.Seconds);
        state.SetItemsProcessed(state.items_processed() + int64_t(r.Messages));
        state.SetBytesProcessed(state.bytes_processed() + int64_t(r.Messages * size));
    }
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
