// Receive rate of 64-byte datagrams that a sender thread floods at one UDP
// object: push mode (a Receive event per datagram on the worker) and pull
// mode (tuzNetUdpReceiveBatch on the benchmark thread), on the "iocp" and
// "select" ports, against a plain blocking recvmmsg loop on one thread.
// Each iteration waits for 1024 more datagrams; items/s is the figure.
#include <tuz/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kSize = 64;
constexpr uint64_t kBatch = 1024;
constexpr int kSocketBuffer = 4 << 20;

/* Floods 127.0.0.1:port with 64-byte datagrams until stopped. */
class Sender {
public:
    explicit Sender(uint16_t port) : thread_([this, port] { run(port); }) {}
    ~Sender()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    void run(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        uint8_t payload[kSize] = {};
        mmsghdr msgs[32] = {};
        iovec iov[32];
        for (int i = 0; i < 32; i++) {
            iov[i] = {payload, kSize};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_.load(std::memory_order_relaxed))
            sendmmsg(fd, msgs, 32, 0);
        close(fd);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

xnetengine *startEngine(xnetportbackend backend)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = 1;
    c.Backend = backend;
    xnetengine *e = tuzNetEngineCreate(&c);
    if (!e || !tuzNetEngineStart(e))
        return nullptr;
    return e;
}

xnetudp *bindUdp(xnetengine *e, bool push, std::atomic<uint64_t> *counter)
{
    xnetudpconfig c;
    tuzNetUdpConfigInit(&c);
    c.ReceiveConcurrency = 16;
    c.ReceiveBatch = 64;
    c.ReceiveQueueLimit = 8192;
    c.ReceiveBuffer = kSocketBuffer;
    xnetudpevents ev = {};
    if (push)
        ev.Receive = [](xnetudp *, const xnetudpmessage *, ptr d) {
            static_cast<std::atomic<uint64_t> *>(d)->fetch_add(1, std::memory_order_relaxed);
        };
    xnetaddr at = {};
    tuzNetAddrLoopback(&at, 4, 0);
    return tuzNetUdpBind(e, &at, 0, &c, &ev, counter);
}

uint16_t portOf(const xnetudp *u)
{
    xnetaddr a = {};
    tuzNetUdpLocal(u, &a);
    return a.Port;
}

void closeUdp(xnetengine *e, xnetudp *u)
{
    tuzNetUdpAbort(u);
    while (tuzNetUdpState(u) != XNET_UDP_CLOSED)
        std::this_thread::yield();
    tuzNetUdpDestroy(u);
    while (!tuzNetEngineStop(e))
        std::this_thread::yield();
    tuzNetEngineDestroy(e);
}

void runPush(benchmark::State &state, xnetportbackend backend)
{
    std::atomic<uint64_t> received{0};
    xnetengine *e = startEngine(backend);
    xnetudp *u = e ? bindUdp(e, true, &received) : nullptr;
    if (!u) {
        state.SkipWithError("cannot open the UDP");
        return;
    }
    {
        Sender sender(portOf(u));
        uint64_t target = 0;
        for (auto _ : state) {
            target += kBatch;
            while (received.load(std::memory_order_relaxed) < target)
                std::this_thread::yield();
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kBatch));
    closeUdp(e, u);
}

void runPull(benchmark::State &state, xnetportbackend backend)
{
    xnetengine *e = startEngine(backend);
    xnetudp *u = e ? bindUdp(e, false, nullptr) : nullptr;
    if (!u) {
        state.SkipWithError("cannot open the UDP");
        return;
    }
    {
        Sender sender(portOf(u));
        xnetudppacket *packets[64];
        for (auto _ : state) {
            uint64_t got = 0;
            while (got < kBatch) {
                size_t n = tuzNetUdpReceiveBatch(u, packets, 64);
                for (size_t i = 0; i < n; i++)
                    tuzNetUdpPacketDestroy(packets[i]);
                got += n;
                if (!n)
                    std::this_thread::yield();
            }
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kBatch));
    closeUdp(e, u);
}

void BM_UdpPushIocp(benchmark::State &state) { runPush(state, XNET_PORT_IOCP); }
void BM_UdpPullIocp(benchmark::State &state) { runPull(state, XNET_PORT_IOCP); }
void BM_UdpPushSelect(benchmark::State &state) { runPush(state, XNET_PORT_SELECT); }
void BM_UdpPullSelect(benchmark::State &state) { runPull(state, XNET_PORT_SELECT); }

void BM_PlainRecvmmsg(benchmark::State &state)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
    {
        Sender sender(ntohs(at.sin_port));
        static uint8_t buffers[64][2048];
        mmsghdr msgs[64] = {};
        iovec iov[64];
        sockaddr_in from[64];
        for (int i = 0; i < 64; i++) {
            iov[i] = {buffers[i], sizeof buffers[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        for (auto _ : state) {
            uint64_t got = 0;
            while (got < kBatch) {
                for (int i = 0; i < 64; i++)
                    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                int n = recvmmsg(fd, msgs, 64, MSG_WAITFORONE, nullptr);
                if (n > 0)
                    got += (uint64_t)n;
            }
        }
    }
    close(fd);
    state.SetItemsProcessed((int64_t)(state.iterations() * kBatch));
}

}  // namespace

BENCHMARK(BM_PlainRecvmmsg)->UseRealTime();
BENCHMARK(BM_UdpPushIocp)->UseRealTime();
BENCHMARK(BM_UdpPullIocp)->UseRealTime();
BENCHMARK(BM_UdpPushSelect)->UseRealTime();
BENCHMARK(BM_UdpPullSelect)->UseRealTime();

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
