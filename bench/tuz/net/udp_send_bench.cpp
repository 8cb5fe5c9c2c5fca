// Send rate of 64-byte datagrams through one connected UDP object from the
// benchmark thread (copied and referenced, one per call and batches of 64)
// on the "select" and "iocp" ports, against a plain sendmmsg loop of 64 per
// call; and a futures round trip (tuzNetUdpReceiveAsync settled by an
// arriving datagram) against poll() then recv() on a plain socket. Sends
// go to a bound loopback socket nobody reads; items/s is the figure.
#include <tuz/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kSize = 64;
constexpr int kBurst = 64;
constexpr uint64_t kPerIteration = 1024;

uint8_t gPayload[kSize];

struct Socket {
    int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Socket()
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~Socket() { close(Fd); }
    uint16_t port() const
    {
        sockaddr_in a = {};
        socklen_t n = sizeof a;
        getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }
    void connectTo(uint16_t port) const
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

void BM_PlainSendmmsg(benchmark::State &state)
{
    Socket sink, out;
    out.connectTo(sink.port());
    mmsghdr msgs[kBurst] = {};
    iovec iov[kBurst];
    for (int i = 0; i < kBurst; i++) {
        iov[i] = {gPayload, kSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state)
        for (uint64_t sent = 0; sent < kPerIteration;) {
            int n = sendmmsg(out.Fd, msgs, kBurst, 0);
            if (n > 0)
                sent += (uint64_t)n;
        }
    state.SetItemsProcessed((int64_t)(state.iterations() * kPerIteration));
}

struct Engine {
    xnetengine *E = nullptr;
    explicit Engine(xnetportbackend backend)
    {
        xnetengineconfig c;
        tuzNetEngineConfigInit(&c);
        c.Workers = 1;
        c.Backend = backend;
        E = tuzNetEngineCreate(&c);
        if (E && !tuzNetEngineStart(E)) {
            tuzNetEngineDestroy(E);
            E = nullptr;
        }
    }
    ~Engine()
    {
        if (!E)
            return;
        while (!tuzNetEngineStop(E))
            std::this_thread::yield();
        tuzNetEngineDestroy(E);
    }
};

xnetudp *connectUdp(xnetengine *e, uint16_t port, uint32_t concurrency)
{
    xnetudpconfig c;
    tuzNetUdpConfigInit(&c);
    c.SendConcurrency = concurrency;
    c.SendBuffer = 4 << 20;
    xnetaddr to = {};
    tuzNetAddrLoopback(&to, 4, port);
    xnetudp *u = tuzNetUdpConnect(e, &to, 0, &c, nullptr, nullptr);
    if (u && !tuzNetUdpWait(u, XNET_UDP_WAIT_OPEN, 10000, nullptr)) {
        tuzNetUdpDestroy(u);
        return nullptr;
    }
    return u;
}

void closeUdp(xnetudp *u)
{
    tuzNetUdpClose(u);
    tuzNetUdpWait(u, XNET_UDP_WAIT_CLOSE, 10000, nullptr);
    tuzNetUdpDestroy(u);
}

void noRelease(ptr, ptr, size_t) {}

enum class Form { Copy, Ref, Batch };

void runSend(benchmark::State &state, xnetportbackend backend, Form form)
{
    Engine engine(backend);
    Socket sink;
    xnetudp *u = engine.E ? connectUdp(engine.E, sink.port(), form == Form::Batch ? 64 : 1) : nullptr;
    if (!u) {
        state.SkipWithError("cannot open the UDP");
        return;
    }
    xnetdgramsend items[kBurst];
    for (auto &item : items)
        item = {nullptr, gPayload, kSize};
    for (auto _ : state) {
        for (uint64_t sent = 0; sent < kPerIteration;) {
            size_t accepted = 0;
            xnetresult r;
            if (form == Form::Batch) {
                r = tuzNetUdpSendBatch(u, items, kBurst, &accepted);
            } else {
                r = form == Form::Copy ? tuzNetUdpSend(u, gPayload, kSize)
                                       : tuzNetUdpSendRef(u, gPayload, kSize, noRelease, nullptr);
                accepted = r == XNET_RESULT_OK;
            }
            sent += accepted;
            if (r == XNET_RESULT_AGAIN)
                tuzNetUdpWritable(u, kSize * kBurst, -1, nullptr);
        }
    }
    tuzNetUdpWait(u, XNET_UDP_WAIT_DRAIN, -1, nullptr);
    state.SetItemsProcessed((int64_t)(state.iterations() * kPerIteration));
    closeUdp(u);
}

void BM_UdpSendCopySelect(benchmark::State &s) { runSend(s, XNET_PORT_SELECT, Form::Copy); }
void BM_UdpSendRefSelect(benchmark::State &s) { runSend(s, XNET_PORT_SELECT, Form::Ref); }
void BM_UdpSendBatchSelect(benchmark::State &s) { runSend(s, XNET_PORT_SELECT, Form::Batch); }
void BM_UdpSendCopyIocp(benchmark::State &s) { runSend(s, XNET_PORT_IOCP, Form::Copy); }
void BM_UdpSendRefIocp(benchmark::State &s) { runSend(s, XNET_PORT_IOCP, Form::Ref); }
void BM_UdpSendBatchIocp(benchmark::State &s) { runSend(s, XNET_PORT_IOCP, Form::Batch); }

/* One datagram from a plain socket, then the readiness wait and the pull. */
void BM_PlainPollRecv(benchmark::State &state)
{
    Socket in, out;
    out.connectTo(in.port());
    uint8_t buf[kSize];
    for (auto _ : state) {
        send(out.Fd, gPayload, kSize, 0);
        pollfd p = {in.Fd, POLLIN, 0};
        poll(&p, 1, -1);
        benchmark::DoNotOptimize(recv(in.Fd, buf, sizeof buf, 0));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void runFuture(benchmark::State &state, xnetportbackend backend)
{
    Engine engine(backend);
    xnetudpconfig c;
    tuzNetUdpConfigInit(&c);
    xnetaddr at = {};
    tuzNetAddrLoopback(&at, 4, 0);
    xnetudp *u = engine.E ? tuzNetUdpBind(engine.E, &at, 0, &c, nullptr, nullptr) : nullptr;
    if (!u || !tuzNetUdpWait(u, XNET_UDP_WAIT_OPEN, 10000, nullptr)) {
        state.SkipWithError("cannot open the UDP");
        return;
    }
    xnetaddr local = {};
    tuzNetUdpLocal(u, &local);
    Socket out;
    out.connectTo(local.Port);
    for (auto _ : state) {
        xfuture *f = tuzNetUdpReceiveAsync(u);
        send(out.Fd, gPayload, kSize, 0);
        tuzFutureWait(f);
        tuzFutureRelease(f);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    closeUdp(u);
}

void BM_UdpReceiveFutureSelect(benchmark::State &s) { runFuture(s, XNET_PORT_SELECT); }
void BM_UdpReceiveFutureIocp(benchmark::State &s) { runFuture(s, XNET_PORT_IOCP); }

}  // namespace

BENCHMARK(BM_PlainSendmmsg)->UseRealTime();
BENCHMARK(BM_UdpSendCopySelect)->UseRealTime();
BENCHMARK(BM_UdpSendRefSelect)->UseRealTime();
BENCHMARK(BM_UdpSendBatchSelect)->UseRealTime();
BENCHMARK(BM_UdpSendCopyIocp)->UseRealTime();
BENCHMARK(BM_UdpSendRefIocp)->UseRealTime();
BENCHMARK(BM_UdpSendBatchIocp)->UseRealTime();
BENCHMARK(BM_PlainPollRecv)->UseRealTime();
BENCHMARK(BM_UdpReceiveFutureSelect)->UseRealTime();
BENCHMARK(BM_UdpReceiveFutureIocp)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
