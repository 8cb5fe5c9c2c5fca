// Connection rate on loopback: 4 client threads each connect, exchange one
// 64-byte message with an echo and close (with a reset, so no client port
// waits in TIME_WAIT), against a push-mode listener on 1 and on 4 "iocp"
// workers and against a libuv server listening on one loop.
#include <tuz/tcp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tuz_bench_main.h"

namespace {

constexpr size_t kMessage = 64;
constexpr int kClients = 4;
constexpr int kPerClient = 250;

/* One connection: connect, 64 bytes out and back, reset. */
void exchange(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        abort();
    char out[kMessage], in[kMessage];
    memset(out, 'x', sizeof out);
    if (write(fd, out, sizeof out) != (ssize_t)sizeof out || recv(fd, in, sizeof in, MSG_WAITALL) != (ssize_t)sizeof in)
        abort();
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void runClients(benchmark::State &state, uint16_t port)
{
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kClients; t++)
            threads.emplace_back([port] {
                for (int i = 0; i < kPerClient; i++)
                    exchange(port);
            });
        for (auto &t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}

/* ---- ours ---- */

void BM_ListenerConnections(benchmark::State &state)
{
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = (uint32_t)state.range(0);
    ec.Backend = XNET_PORT_IOCP;
    xnetengine *e = tuzNetEngineCreate(&ec);
    if (!e || !tuzNetEngineStart(e))
        abort();
    xnetlistenerevents events = {};
    events.Accept = [](xnetlistener *, xnetstream *s, ptr) {
        tuzNetStreamDestroy(s); /* the stream lives until it closes */
        return true;
    };
    std::atomic<bool> closed{false};
    events.Close = [](xnetlistener *, ptr d) { static_cast<std::atomic<bool> *>(d)->store(true); };
    xnetstreamevents echo = {};
    echo.Read = [](xnetstream *s, const xnetbuf *b, ptr) {
        char buffer[kMessage * 4];
        size_t n = tuzNetStreamRead(s, buffer, b->Size < sizeof buffer ? b->Size : sizeof buffer);
        tuzNetStreamSend(s, buffer, n);
    };
    echo.End = [](xnetstream *s, ptr) { tuzNetStreamClose(s); };
    xnetlistenconfig c;
    tuzNetListenConfigInit(&c);
    tuzNetAddrLoopback(&c.Address, 4, 0);
    c.Backlog = 1024;
    xnetlistener *l = tuzNetListen(e, &c, &events, &echo, &closed);
    xnetaddr local;
    if (!l || !tuzNetListenerLocal(l, &local))
        abort();
    runClients(state, local.Port);
    tuzNetListenerClose(l);
    while (!closed.load())
        std::this_thread::yield();
    tuzNetListenerDestroy(l);
    while (!tuzNetEngineDestroy(e))
        std::this_thread::yield();
}

/* ---- libuv, one loop ---- */

void uvAlloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    static thread_local char buffer[65536];
    buf->base = buffer;
    buf->len = sizeof buffer;
}

void uvClose(uv_stream_t *s)
{
    uv_close(reinterpret_cast<uv_handle_t *>(s), [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
}

void uvRead(uv_stream_t *s, ssize_t n, const uv_buf_t *buf)
{
    if (n > 0) {
        /* A 64-byte echo fits the socket buffer: try the write at once. */
        uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
        if (uv_try_write(s, &out, 1) != n)
            uvClose(s);
    } else if (n < 0) {
        uvClose(s);
    }
}

uint16_t startUvServer()
{
    std::atomic<uint16_t> port{0};
    std::thread([&port] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_tcp_t server;
        uv_tcp_init(&loop, &server);
        sockaddr_in addr;
        uv_ip4_addr("127.0.0.1", 0, &addr);
        uv_tcp_bind(&server, reinterpret_cast<sockaddr *>(&addr), 0);
        uv_listen(reinterpret_cast<uv_stream_t *>(&server), 1024, [](uv_stream_t *srv, int status) {
            if (status < 0)
                return;
            auto *c = new uv_tcp_t;
            uv_tcp_init(srv->loop, c);
            if (uv_accept(srv, reinterpret_cast<uv_stream_t *>(c)) == 0) {
                uv_tcp_nodelay(c, 1);
                uv_read_start(reinterpret_cast<uv_stream_t *>(c), uvAlloc, uvRead);
            } else {
                uvClose(reinterpret_cast<uv_stream_t *>(c));
            }
        });
        int len = sizeof addr;
        uv_tcp_getsockname(&server, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        uv_run(&loop, UV_RUN_DEFAULT);
    }).detach();
    while (!port.load())
        std::this_thread::yield();
    return port.load();
}

void BM_UvConnections(benchmark::State &state)
{
    static uint16_t port = startUvServer();
    runClients(state, port);
}

BENCHMARK(BM_ListenerConnections)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UvConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
