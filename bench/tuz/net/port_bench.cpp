// Event ports against a plain epoll loop doing the same calls: 64-byte
// round trips over loopback TCP (both ends on one thread, and against an
// echo thread doing blocking reads and writes), the same through the
// readiness port "select", and 64 KiB sends to a draining thread for
// throughput. The port side submits RECV and SEND and waits for their
// events; the epoll side writes, waits for readability and reads.
#include <tuz/net.h>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kMessage = 64;
constexpr size_t kChunk = 64 * 1024;

struct Pair {
    xnetsocket *A = nullptr, *B = nullptr;
    Pair()
    {
        xnetsocket *listener = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
        xnetaddr at = {};
        tuzNetAddrLoopback(&at, 4, 0);
        tuzNetSocketBind(listener, &at);
        tuzNetSocketListen(listener, 1);
        tuzNetSocketLocal(listener, &at);
        A = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
        tuzNetSocketConnect(A, &at);
        tuzNetSocketAccept(listener, &B, nullptr);
        tuzNetSocketClose(listener);
        for (xnetsocket *s : {A, B}) {
            tuzNetSocketSet(s, XNET_OPTION_NO_DELAY, 1);
            tuzNetSocketSet(s, XNET_OPTION_NONBLOCK, 1);
        }
    }
    ~Pair()
    {
        tuzNetSocketClose(A);
        tuzNetSocketClose(B);
    }
    int a() const { return (int)tuzNetSocketNative(A); }
    int b() const { return (int)tuzNetSocketNative(B); }
};

/* Waits until the event of id arrived (others are ignored). */
void waitFor(xnetport *port, uint64_t id)
{
    xnetportevent events[8];
    for (;;) {
        size_t n = 0;
        if (tuzNetPortWait(port, events, 8, -1, &n) != XNET_RESULT_OK)
            return;
        for (size_t i = 0; i < n; i++)
            if (events[i].Id == id)
                return;
    }
}

/* Echoes fixed-size messages with blocking calls until the peer closes. */
void echo(int fd, size_t size)
{
    std::vector<char> buffer(size);
    for (;;) {
        size_t got = 0;
        while (got < size) {
            ssize_t n = recv(fd, buffer.data() + got, size - got, 0);
            if (n <= 0)
                return;
            got += (size_t)n;
        }
        if (send(fd, buffer.data(), size, MSG_NOSIGNAL) != (ssize_t)size)
            return;
    }
}

void blocking(int fd)
{
    int one = 0;
    ioctl(fd, FIONBIO, &one);
}

void BM_IocpPingPong(benchmark::State &state)
{
    Pair pair;
    xnetport *port = tuzNetPortCreate(nullptr);
    char out[kMessage] = {}, in[4096];
    uint64_t id = 0;
    for (auto _ : state) {
        tuzNetPortSend(port, pair.A, out, kMessage, ++id, nullptr);
        tuzNetPortRecv(port, pair.B, in, sizeof in, ++id, nullptr);
        waitFor(port, id);
        tuzNetPortSend(port, pair.B, in, kMessage, ++id, nullptr);
        tuzNetPortRecv(port, pair.A, in, sizeof in, ++id, nullptr);
        waitFor(port, id);
    }
    tuzNetPortDestroy(port);
}

void BM_EpollPingPong(benchmark::State &state)
{
    Pair pair;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : {pair.a(), pair.b()}) {
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    char out[kMessage] = {}, in[4096];
    auto turn = [&](int from, int to) {
        send(from, out, kMessage, MSG_NOSIGNAL);
        epoll_event e;
        while (epoll_wait(ep, &e, 1, -1) != 1 || e.data.fd != to) {
        }
        recv(to, in, sizeof in, 0);
    };
    for (auto _ : state) {
        turn(pair.a(), pair.b());
        turn(pair.b(), pair.a());
    }
    close(ep);
}

void BM_IocpEchoThread(benchmark::State &state)
{
    Pair pair;
    blocking(pair.b());
    std::thread peer(echo, pair.b(), kMessage);
    xnetport *port = tuzNetPortCreate(nullptr);
    char out[kMessage] = {}, in[4096];
    uint64_t id = 0;
    for (auto _ : state) {
        tuzNetPortSend(port, pair.A, out, kMessage, ++id, nullptr);
        tuzNetPortRecv(port, pair.A, in, sizeof in, ++id, nullptr);
        waitFor(port, id);
    }
    tuzNetPortDestroy(port);
    shutdown(pair.a(), SHUT_RDWR);
    peer.join();
}

void BM_EpollEchoThread(benchmark::State &state)
{
    Pair pair;
    blocking(pair.b());
    std::thread peer(echo, pair.b(), kMessage);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event reg = {};
    reg.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, pair.a(), &reg);
    char out[kMessage] = {}, in[4096];
    for (auto _ : state) {
        send(pair.a(), out, kMessage, MSG_NOSIGNAL);
        epoll_event e;
        while (epoll_wait(ep, &e, 1, -1) != 1) {
        }
        recv(pair.a(), in, sizeof in, 0);
    }
    close(ep);
    shutdown(pair.a(), SHUT_RDWR);
    peer.join();
}

void BM_SelectEchoThread(benchmark::State &state)
{
    Pair pair;
    blocking(pair.b());
    std::thread peer(echo, pair.b(), kMessage);
    xnetportconfig config;
    tuzNetPortConfigInit(&config);
    config.Backend = XNET_PORT_SELECT;
    xnetport *port = tuzNetPortCreate(&config);
    char out[kMessage] = {}, in[4096];
    size_t n;
    for (auto _ : state) {
        tuzNetSocketSend(pair.A, out, kMessage, &n);
        tuzNetPortWatch(port, pair.A, 1, XNET_POLL_READ, nullptr);
        waitFor(port, 1);
        tuzNetSocketRecv(pair.A, in, sizeof in, &n);
    }
    tuzNetPortDestroy(port);
    shutdown(pair.a(), SHUT_RDWR);
    peer.join();
}

/* Reads everything until the peer closes. */
void drain(int fd)
{
    std::vector<char> buffer(1 << 20);
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
}

void BM_IocpSend64K(benchmark::State &state)
{
    Pair pair;
    blocking(pair.b());
    std::thread sink(drain, pair.b());
    xnetport *port = tuzNetPortCreate(nullptr);
    std::vector<char> chunk(kChunk, 'x');
    uint64_t id = 0;
    for (auto _ : state) {
        tuzNetPortSend(port, pair.A, chunk.data(), chunk.size(), ++id, nullptr);
        waitFor(port, id);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kChunk));
    tuzNetPortDestroy(port);
    shutdown(pair.a(), SHUT_RDWR);
    sink.join();
}

void BM_EpollSend64K(benchmark::State &state)
{
    Pair pair;
    blocking(pair.b());
    std::thread sink(drain, pair.b());
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event reg = {};
    reg.events = EPOLLOUT | EPOLLET;
    epoll_ctl(ep, EPOLL_CTL_ADD, pair.a(), &reg);
    std::vector<char> chunk(kChunk, 'x');
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < kChunk) {
            ssize_t n = send(pair.a(), chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += (size_t)n;
            } else if (errno == EAGAIN) {
                epoll_event e;
                epoll_wait(ep, &e, 1, -1);
            } else {
                break;
            }
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kChunk));
    close(ep);
    shutdown(pair.a(), SHUT_RDWR);
    sink.join();
}

BENCHMARK(BM_IocpPingPong);
BENCHMARK(BM_EpollPingPong);
BENCHMARK(BM_IocpEchoThread)->UseRealTime();
BENCHMARK(BM_EpollEchoThread)->UseRealTime();
BENCHMARK(BM_SelectEchoThread)->UseRealTime();
BENCHMARK(BM_IocpSend64K)->UseRealTime();
BENCHMARK(BM_EpollSend64K)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
