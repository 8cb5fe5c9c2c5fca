// Connect-exchange-close cycles through a tcp server (accept lease under the
// topology read lock and the slot mutex, registry, compiled EventData)
// against a bare engine listener running the same echo in C; datagram
// round trips through EventDgram against a bare engine UDP echo; and, last,
// the host's shutdown with 1000 open connections.
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/topology.h"
#include "core/start/assembly.h"

#include "nuvo/core/bench_site.h"

#include <benchmark/benchmark.h>
#include <tuz/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One script serves both services: the tcp one uses EventData, the udp one EventDgram. The read
// loop goes on until nothing is left, since one event may carry more than a 4096-byte chunk.
const char *kEcho = R"(#include <nuvobase.h>
void EventData(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetbuf *received)
{
    char chunk[4096];
    size_t n;
    while ((n = tuzNetStreamRead(conn->tcp, chunk, sizeof chunk)) > 0)
        tuzNetStreamSend(conn->tcp, chunk, n);
}
void EventDgram(NUVO_HostInfo *host, xnetudp *udp, const xnetudpmessage *m)
{
    tuzNetUdpSendTo(udp, &m->Remote, m->Data, m->Size);
}
)";

// Mirrors the script's EventData, down to the chunk size, so that the difference measured is the
// server around it and not the echo.
void bareRead(xnetstream *stream, const xnetbuf *, ptr)
{
    char chunk[4096];
    size_t n;
    while ((n = tuzNetStreamRead(stream, chunk, sizeof chunk)) > 0)
        tuzNetStreamSend(stream, chunk, n);
}
// Ending is in two steps: the peer's end of stream leads to a close here, and the stream is
// destroyed only in the close callback below.
void bareEnd(xnetstream *stream, ptr) { tuzNetStreamClose(stream); }
void bareClose(xnetstream *stream, xnetresult, const xerror *, ptr) { tuzNetStreamDestroy(stream); }
bool bareAccept(xnetlistener *, xnetstream *, ptr) { return true; }
void bareDgram(xnetudp *udp, const xnetudpmessage *m, ptr) { tuzNetUdpSendTo(udp, &m->Remote, m->Data, m->Size); }

// These tables are filled by position, so the entries must keep the order of the struct's fields;
// null marks an event without a handler.
const xnetstreamevents kBareStream = {nullptr, bareRead, bareEnd, nullptr, nullptr, nullptr, bareClose};
const xnetlistenerevents kBareListener = {bareAccept, nullptr, nullptr};
const xnetudpevents kBareUdp = {nullptr, bareDgram, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Holds the script servers and the bare endpoints on one engine, so both sides of each comparison
// share the same workers.
struct Host {
    std::string Site;
    nuvoconfig Config{};
    xnetlistener *BareListener = nullptr;
    xnetudp *BareUdp = nullptr;
    uint16_t TcpPort = 0, UdpPort = 0, BareTcpPort = 0, BareUdpPort = 0;
    bool Running = false;

    Host()
    {
        // Comes first: it writes the script and brings up the file runtime that startSite needs to
        // compile it.
        Site = benchhost::siteWith("servers-bench", "echo.c", kEcho);
        // Port 1 is only a filler, as startSite sets each server's port to 0 before assembling it.
        // The engine's worker count comes from the argument to startSite, not from this text.
        std::string json = R"({"engine": {"workers": 2}, "services": [
          {"class": "tcp", "name": "echo", "ip": "127.0.0.1", "port": 1, "devfile": ")" +
                           Site + R"(/echo.c"},
          {"class": "udp", "name": "dgram", "ip": "127.0.0.1", "port": 1, "devfile": ")" +
                           Site + R"(/echo.c"}]})";
        benchhost::startSite(&Config, json, 2);
        // The indexes follow the order of the services above, tcp then udp. The ports are known
        // only now, after startSite has activated the servers.
        TcpPort = Config.Servers[0]->PortBound;
        UdpPort = Config.Servers[1]->PortBound;
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        // Port 0 lets the system choose; the actual number is read back from the listener, and
        // likewise from the UDP socket below.
        tuzNetAddrParse(&lc.Address, "127.0.0.1", 0);
        BareListener = tuzNetListen(Config.Engine, &lc, &kBareListener, &kBareStream, nullptr);
        xnetaddr local;
        tuzNetListenerLocal(BareListener, &local);
        BareTcpPort = local.Port;
        xnetaddr any;
        tuzNetAddrParse(&any, "127.0.0.1", 0);
        BareUdp = tuzNetUdpBind(Config.Engine, &any, 0, nullptr, &kBareUdp, nullptr);
        tuzNetUdpLocal(BareUdp, &local);
        BareUdpPort = local.Port;
        Running = true;
    }

    void stop()
    {
        // Runs twice when the shutdown benchmark is included, once from there and once from the
        // destructor; the second call does nothing.
        if (!Running)
            return;
        Running = false;
        // The bare endpoints were created on Config.Engine, so they are released before that
        // engine is shut down.
        tuzNetListenerClose(BareListener);
        tuzNetListenerDestroy(BareListener);
        tuzNetUdpClose(BareUdp);
        tuzNetUdpDestroy(BareUdp);
        // The order matters: the servers are retired once before the engine shuts down and once
        // after it, with a different flag. The reaper is waited for before it is stopped, and the
        // configuration is freed last because the calls above still take it.
        nuvoServersShutdown(&Config);
        nuvoServersRetire(&Config, false);
        nuvoEngineShutdown(&Config);
        nuvoServersRetire(&Config, true);
        nuvoGenerationReaperWaitIdle();
        nuvoTopologyShutdown();
        nuvoGenerationReaperStop();
        nuvoConfigFree(&Config);
    }
    ~Host()
    {
        // The file runtime was started before the servers and ends after them; the site directory
        // goes last.
        stop();
        nuvoVfsRuntimeShutdown();
        std::filesystem::remove_all(Site);
    }
};

Host &host()
{
    // Shared by the benchmarks and built on first use. Each fetches it before its timed loop, so
    // start-up is not measured.
    static Host h;
    return h;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Connects and exchanges one 64-byte message; the caller closes.
int connectEcho(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    int one = 1;
    // Turns off Nagle's algorithm, so a small message does not wait for an acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        abort();
    // The rest of the array is zero, and all 64 bytes are sent, not just the four letters.
    char message[64] = "ping", reply[64];
    if (send(fd, message, sizeof message, 0) != sizeof message)
        abort();
    // TCP may deliver the echo in pieces, for example 40 bytes and then 24, so reading goes on
    // until 64 have arrived. A closed connection (0) or an error (negative) aborts. A full reply
    // also proves that the server accepted the connection and ran its handler.
    for (size_t got = 0; got < sizeof reply;) {
        ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0)
            abort();
        got += size_t(n);
    }
    return fd;
}

// Reset on close: no TIME_WAIT piles up over the run.
void closeHard(int fd)
{
    // Lingering on with a timeout of 0 makes close drop the connection at once. Lingering
    // TIME_WAIT entries would otherwise use up the local ports over many cycles.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void tcpCycles(benchmark::State &state, bool bare)
{
    Host &h = host();
    uint16_t port = bare ? h.BareTcpPort : h.TcpPort;
    for (auto _ : state)
        closeHard(connectEcho(port));
    state.SetItemsProcessed(state.iterations());
}

void udpRoundTrips(benchmark::State &state, bool bare)
{
    Host &h = host();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(bare ? h.BareUdpPort : h.UdpPort);
    // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address
    // and datagrams from elsewhere are not delivered.
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    char message[64] = "ping", reply[2048];
    for (auto _ : state) {
        send(fd, message, sizeof message, 0);
        // The buffer is far larger than the message, so an answer that is too long shows up as a
        // wrong length instead of being cut to 64 bytes.
        if (recv(fd, reply, sizeof reply, 0) != sizeof message)
            abort();
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpCycleServer(benchmark::State &state) { tcpCycles(state, false); }
void BM_TcpCycleBare(benchmark::State &state) { tcpCycles(state, true); }
void BM_UdpEchoServer(benchmark::State &state) { udpRoundTrips(state, false); }
void BM_UdpEchoBare(benchmark::State &state) { udpRoundTrips(state, true); }

// The host's whole stop with 1000 connections open: servers stop, the
// registry closes them, leases drain, the engine stops, generations finalise.
void BM_ShutdownWith1000Connections(benchmark::State &state)
{
    Host &h = host();
    for (auto _ : state) {
        std::vector<int> open;
        for (int i = 0; i < 1000; ++i)
            open.push_back(connectEcho(h.TcpPort));
        // The clock starts after the last echo has come back, so opening the connections is left
        // out and all 1000 have been served.
        auto began = std::chrono::steady_clock::now();
        h.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        // The client ends stay open until the time is taken, so the host has to deal with live
        // connections rather than ones already gone.
        for (int fd : open)
            close(fd);
    }
}

BENCHMARK(BM_TcpCycleServer)->UseRealTime();
BENCHMARK(BM_TcpCycleBare)->UseRealTime();
BENCHMARK(BM_UdpEchoServer)->UseRealTime();
BENCHMARK(BM_UdpEchoBare)->UseRealTime();
// Limited to one iteration and registered last because it stops the shared host: a further cycle
// or a later benchmark would find no server to connect to. Manual time takes the value set around
// stop alone.
BENCHMARK(BM_ShutdownWith1000Connections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
