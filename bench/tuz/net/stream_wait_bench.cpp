// Pull mode against push mode on one loopback connection: each iteration the
// benchmark thread writes one 64-byte message on the peer socket and waits
// until the stream has it. Pull: a READ wait (tuzNetStreamWait) then a
// receive, or the receive alone (tuzNetStreamRecv); push: a Read callback
// that consumes and wakes the thread through an atomic wait. Both on "iocp"
// (arg 1) and "select" (arg 5).
#include <tuz/tcp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kMessage = 64;

struct Push {
    std::atomic<uint64_t> Bytes{0};
};

struct Connection {
    xnetengine *Engine = nullptr;
    xnetstream *Stream = nullptr;
    int Peer = -1;
    int ListenFd = -1;

    Connection(xnetportbackend backend, bool pull, Push *push)
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        ec.Backend = backend;
        Engine = tuzNetEngineCreate(&ec);
        if (!Engine || !tuzNetEngineStart(Engine))
            abort();
        ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(ListenFd, (sockaddr *)&a, sizeof a) || listen(ListenFd, 4) ||
            getsockname(ListenFd, (sockaddr *)&a, &len))
            abort();
        xnetaddr to = {};
        tuzNetAddrLoopback(&to, 4, ntohs(a.sin_port));
        xnetstreamevents ev = {};
        if (!pull) {
            ev.Read = [](xnetstream *s, const xnetbuf *b, ptr data) {
                size_t n = b->Size;
                tuzNetStreamConsume(s, n);
                auto *p = static_cast<Push *>(data);
                p->Bytes.fetch_add(n, std::memory_order_release);
                p->Bytes.notify_one();
            };
        }
        Stream = tuzNetStreamConnect(Engine, &to, 0, nullptr, &ev, push);
        Peer = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (!Stream || Peer < 0 || !tuzNetStreamWait(Stream, XNET_STREAM_WAIT_OPEN, 10000, nullptr))
            abort();
    }
    ~Connection()
    {
        tuzNetStreamClose(Stream);
        tuzNetStreamWait(Stream, XNET_STREAM_WAIT_CLOSE, 10000, nullptr);
        tuzNetStreamWaitRetired(Stream, 10000);
        tuzNetStreamDestroy(Stream);
        close(Peer);
        close(ListenFd);
        tuzNetEngineDestroy(Engine);
    }
    void send() const
    {
        static const char message[kMessage] = {};
        if (write(Peer, message, kMessage) != (ssize_t)kMessage)
            abort();
    }
};

/* A READ wait, then a receive of what it announced. */
void BM_PullWaitThenRecv(benchmark::State &state)
{
    Connection c((xnetportbackend)state.range(0), true, nullptr);
    for (auto _ : state) {
        c.send();
        if (!tuzNetStreamWaitAvailable(c.Stream, kMessage, -1, nullptr))
            abort();
        xnetbytes *b = tuzNetStreamRecv(c.Stream, 0, -1, nullptr);
        if (!b || tuzNetBytesView(b).Size != kMessage)
            abort();
        tuzNetBytesDestroy(b);
    }
    state.SetItemsProcessed(state.iterations());
}

/* The receive alone: one future settled by the peer's write. */
void BM_PullRecv(benchmark::State &state)
{
    Connection c((xnetportbackend)state.range(0), true, nullptr);
    size_t have = 0;
    for (auto _ : state) {
        c.send();
        while (have < kMessage) {
            xnetbytes *b = tuzNetStreamRecv(c.Stream, 0, -1, nullptr);
            if (!b)
                abort();
            have += tuzNetBytesView(b).Size;
            tuzNetBytesDestroy(b);
        }
        have -= kMessage;
    }
    state.SetItemsProcessed(state.iterations());
}

/* The Read callback consumes on the worker and wakes the waiting thread. */
void BM_PushReadCallback(benchmark::State &state)
{
    Push push;
    Connection c((xnetportbackend)state.range(0), false, &push);
    uint64_t want = 0;
    for (auto _ : state) {
        c.send();
        want += kMessage;
        for (uint64_t seen = push.Bytes.load(std::memory_order_acquire); seen < want;
             seen = push.Bytes.load(std::memory_order_acquire))
            push.Bytes.wait(seen, std::memory_order_acquire);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PullWaitThenRecv)->Arg(XNET_PORT_IOCP)->Arg(XNET_PORT_SELECT)->UseRealTime();
BENCHMARK(BM_PullRecv)->Arg(XNET_PORT_IOCP)->Arg(XNET_PORT_SELECT)->UseRealTime();
BENCHMARK(BM_PushReadCallback)->Arg(XNET_PORT_IOCP)->Arg(XNET_PORT_SELECT)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
