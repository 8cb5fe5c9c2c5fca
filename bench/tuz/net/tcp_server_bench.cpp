// Accept rate of a TCP server on 4 workers: one listener per worker with
// reuse-port against one shared listener that spreads streams round-robin.
// 4 client threads connect and reset (linger 0, so no TIME_WAIT) in a loop;
// the server's Accept takes each stream and aborts it.
#include <tuz/error.h>
#include <tuz/tcp_server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tuz_bench_main.h"

namespace {

xnetengine *gEngine;
xnetserver *gServer;
uint16_t gPort;

bool acceptAbort(xnetserver *, size_t, xnetstream *stream, ptr)
{
    tuzNetStreamAbort(stream);
    tuzNetStreamDestroy(stream);
    return true;
}

void startServer(xnetservermode mode)
{
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 4;
    gEngine = tuzNetEngineCreate(&ec);
    if (!gEngine || !tuzNetEngineStart(gEngine))
        abort();
    xnetserverconfig c;
    tuzNetServerConfigInit(&c);
    tuzNetAddrLoopback(&c.Listen.Address, 4, 0);
    c.Listen.Backlog = 4096;
    c.Mode = mode;
    xnetserverevents events = {};
    events.Accept = acceptAbort;
    gServer = tuzNetServerStart(gEngine, &c, &events, nullptr, nullptr);
    xnetaddr local;
    if (!gServer || !tuzNetServerLocal(gServer, 0, &local)) {
        fprintf(stderr, "server start: %s\n", tuzErrorMessage(tuzGetError()));
        abort();
    }
    gPort = local.Port;
}

void stopServer()
{
    tuzNetServerClose(gServer);
    while (tuzNetServerState(gServer) != XNET_SERVER_CLOSED)
        usleep(1000);
    tuzNetServerDestroy(gServer);
    xnetenginestats st;
    do
        tuzNetEngineStats(gEngine, &st);
    while (st.LiveObjects && usleep(1000) == 0);
    tuzNetEngineStop(gEngine);
    tuzNetEngineDestroy(gEngine);
}

std::atomic<uint64_t> gRetries{0};

/* A connect refused under a full backlog is counted and tried again. */
void connectReset()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(gPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        bool ok = ::connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        if (ok)
            return;
        gRetries++;
    }
}

void BM_ServerAccept(benchmark::State &state)
{
    if (state.thread_index() == 0)
        startServer((xnetservermode)state.range(0));
    for (auto _ : state)
        connectReset();
    if (state.thread_index() == 0) {
        xnetserverstats st;
        tuzNetServerStats(gServer, &st);
        state.counters["accepted"] = (double)st.Accepted;
        state.counters["retries"] = (double)gRetries.exchange(0);
        stopServer();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ServerAccept)->ArgName("reuse_port")->Arg(XNET_SERVER_SHARED)->Arg(XNET_SERVER_REUSE_PORT)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
