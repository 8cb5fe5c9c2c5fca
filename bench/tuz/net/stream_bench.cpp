// TCP streams against libuv on loopback, both as clients of the same libuv
// echo servers (4 loop threads, one port each): bulk echo of one connection
// with 64 KiB sends, and 64-byte request/response over 1 and 64 connections
// (streams on 4 workers, libuv clients on 4 loop threads). Then a warm
// 256 MiB file through tuzNetStreamSendFile against a plain sendfile(2)
// loop, both into a draining reader thread. Ours run on "iocp" (arg 1) and
// "select" (arg 5); "select" watches at most 63 sockets per worker.
#include <tuz/file.h>
#include <tuz/tcp.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tuz_bench_main.h"

namespace {

// Compares stream clients with libuv clients against shared echo servers, then a file send through
// a stream with a bare sendfile loop. The echo servers start on first use and run on detached
// threads until the process ends. Stream clients are driven by engine callbacks that count down a
// Done, on which the benchmark thread waits; libuv clients run their own loops, which end once
// their handles are closed, so joining the threads is the finish line. Both sides send the same
// static chunk and share the size constants, which keeps their totals comparable.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBulk = 64u << 20;
constexpr size_t kMessage = 64;
constexpr int kRoundTrips = 20000;
constexpr int kServers = 4;

/* ---- libuv echo servers, alive for the whole process ---- */

struct EchoWrite {
    uv_write_t req;
    char *data;
};

// Each read gets its own heap buffer because echoRead passes it on to a write that may outlast the
// next read.
void echoAlloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    buf->base = static_cast<char *>(malloc(kChunk));
    buf->len = kChunk;
}

void echoRead(uv_stream_t *s, ssize_t n, const uv_buf_t *buf)
{
    // With data, the buffer now belongs to the write and is freed in its callback, whatever the
    // status. Otherwise it is freed below: zero just means nothing to read yet, and a negative
    // count, end of stream included, closes the connection.
    if (n > 0) {
        auto *w = new EchoWrite{{}, buf->base};
        uv_buf_t out = uv_buf_init(buf->base, (unsigned)n);
        uv_write(&w->req, s, &out, 1, [](uv_write_t *req, int) {
            auto *w = reinterpret_cast<EchoWrite *>(req);
            free(w->data);
            delete w;
        });
        return;
    }
    free(buf->base);
    // libuv still uses the handle until the close callback runs, so the memory is deleted there
    // and not here.
    if (n < 0)
        uv_close(reinterpret_cast<uv_handle_t *>(s), [](uv_handle_t *h) { delete reinterpret_cast<uv_tcp_t *>(h); });
}

// Runs one server on a detached thread and returns its port. The loop and the listening handle
// live on that thread's stack, which lasts because the open listener keeps uv_run from returning.
uint16_t startEchoServer()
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
        uv_listen(reinterpret_cast<uv_stream_t *>(&server), 256, [](uv_stream_t *srv, int status) {
            if (status < 0)
                return;
            auto *c = new uv_tcp_t;
            uv_tcp_init(srv->loop, c);
            if (uv_accept(srv, reinterpret_cast<uv_stream_t *>(c)) == 0) {
                uv_tcp_nodelay(c, 1);
                uv_read_start(reinterpret_cast<uv_stream_t *>(c), echoAlloc, echoRead);
            }
        });
        int len = sizeof addr;
        uv_tcp_getsockname(&server, reinterpret_cast<sockaddr *>(&addr), &len);
        // Storing the port releases the caller, whose atomic goes out of scope on return, so the
        // thread must not touch it after this line.
        port = ntohs(addr.sin_port);
        uv_run(&loop, UV_RUN_DEFAULT);
    }).detach();
    while (!port.load())
        std::this_thread::yield();
    return port.load();
}

const std::vector<uint16_t> &echoPorts()
{
    static std::vector<uint16_t> ports = [] {
        std::vector<uint16_t> p;
        for (int i = 0; i < kServers; i++)
            p.push_back(startEchoServer());
        return p;
    }();
    return ports;
}

/* ---- a finish line for the workers' callbacks ---- */

struct Done {
    std::mutex m;
    std::condition_variable cv;
    int left = 0;
    void reset(int n)
    {
        std::lock_guard<std::mutex> lock(m);
        left = n;
    }
    void one()
    {
        std::lock_guard<std::mutex> lock(m);
        if (--left == 0)
            cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return left <= 0; });
    }
};

const uint8_t *chunkBytes()
{
    static std::vector<uint8_t> bytes(kChunk, 0x5A);
    return bytes.data();
}

// Sends by reference point into the static chunk, which lives as long as the process, so there is
// nothing to free when one completes.
void noRelease(ptr, ptr, size_t) {}

/* ---- our clients ---- */

struct StreamClient {
    xnetstream *Stream = nullptr;
    Done *Finish = nullptr;
    size_t ToSend = 0; /* bulk: bytes still to send */
    size_t ToReceive = 0;
    int Trips = 0; /* request/response: round trips left */
};

// Queues chunks until the stream refuses one. The refused chunk is not subtracted from ToSend, so
// the next LowWater or Drain event offers it again. A full run of 64 MiB takes 1024 accepted sends
// of 64 KiB.
void bulkPump(xnetstream *s, StreamClient *c)
{
    while (c->ToSend) {
        size_t n = c->ToSend < kChunk ? c->ToSend : kChunk;
        if (tuzNetStreamSendRef(s, chunkBytes(), n, noRelease, nullptr) != XNET_RESULT_OK)
            return;
        c->ToSend -= n;
    }
}

xnetstreamevents bulkEvents()
{
    xnetstreamevents e = {};
    e.Open = [](xnetstream *s, ptr d) { bulkPump(s, static_cast<StreamClient *>(d)); };
    e.LowWater = [](xnetstream *s, size_t, ptr d) { bulkPump(s, static_cast<StreamClient *>(d)); };
    e.Drain = [](xnetstream *s, ptr d) { bulkPump(s, static_cast<StreamClient *>(d)); };
    e.Read = [](xnetstream *s, const xnetbuf *b, ptr d) {
        auto *c = static_cast<StreamClient *>(d);
        size_t n = b->Size;
        tuzNetStreamConsume(s, n);
        // The subtraction is clamped because ToReceive is unsigned and would wrap to a huge count
        // if more arrived than expected.
        c->ToReceive -= n < c->ToReceive ? n : c->ToReceive;
        if (c->ToReceive == 0)
            c->Finish->one();
    };
    return e;
}

xnetstreamevents tripEvents()
{
    xnetstreamevents e = {};
    e.Open = [](xnetstream *s, ptr) { tuzNetStreamSend(s, chunkBytes(), kMessage); };
    e.Read = [](xnetstream *s, const xnetbuf *b, ptr d) {
        auto *c = static_cast<StreamClient *>(d);
        // Relies on tuzNetStreamConsume shrinking b->Size. Less than a whole message is left
        // unconsumed for a later Read. Each echo but the last triggers the next send, so with the
        // one from Open a client sends exactly Trips messages, one in flight at a time.
        while (b->Size >= kMessage) {
            tuzNetStreamConsume(s, kMessage);
            if (--c->Trips == 0) {
                c->Finish->one();
                return;
            }
            tuzNetStreamSend(s, chunkBytes(), kMessage);
        }
    };
    return e;
}

xnetengine *engineFor(xnetportbackend backend)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = 4;
    c.Backend = backend;
    xnetengine *e = tuzNetEngineCreate(&c);
    if (!e || !tuzNetEngineStart(e))
        abort();
    return e;
}

void runStreams(benchmark::State &state, int connections, bool bulk)
{
    auto backend = (xnetportbackend)state.range(0);
    xnetengine *engine = engineFor(backend);
    xnetstreamconfig config;
    tuzNetStreamConfigInit(&config);
    config.ReadSize = bulk ? kChunk : 2048;
    xnetstreamevents events = bulk ? bulkEvents() : tripEvents();
    Done done;
    // Sized once and never resized, because each stream holds the address of its element as
    // callback data.
    std::vector<StreamClient> clients((size_t)connections);
    for (auto _ : state) {
        done.reset(connections);
        for (int i = 0; i < connections; i++) {
            StreamClient &c = clients[(size_t)i];
            c = StreamClient{nullptr, &done, bulk ? kBulk : 0, bulk ? kBulk : 0, kRoundTrips / connections};
            xnetaddr to = {};
            tuzNetAddrLoopback(&to, 4, echoPorts()[(size_t)i % kServers]);
            // The callbacks use the stream they are passed and not c.Stream, which is assigned
            // only after this call returns and perhaps after Open has run.
            c.Stream = tuzNetStreamConnect(engine, &to, (uint32_t)i, &config, &events, &c);
            if (!c.Stream)
                abort();
        }
        done.wait();
        for (StreamClient &c : clients) {
            tuzNetStreamClose(c.Stream);
            // Waits with no time limit for the stream to retire before destroying it, so that no
            // late callback meets a client record the next iteration overwrites.
            tuzNetStreamWaitRetired(c.Stream, -1);
            tuzNetStreamDestroy(c.Stream);
        }
    }
    // Bulk counts both directions, 128 MiB per iteration. Trips repeat the rounded division used
    // for each client: 64 connections make 312 trips each, so 19968 items and not 20000.
    if (bulk)
        state.SetBytesProcessed((int64_t)(state.iterations() * kBulk * 2));
    else
        state.SetItemsProcessed((int64_t)state.iterations() * (kRoundTrips / connections) * connections);
    tuzNetEngineDestroy(engine);
}

/* ---- libuv clients ---- */

struct UvClient {
    uv_tcp_t Tcp;
    uv_connect_t Connect;
    size_t ToSend = 0;
    size_t ToReceive = 0;
    int Trips = 0;
    size_t Partial = 0;
    bool Bulk = false;
    int *Left = nullptr;
    std::vector<uv_write_t> Writes;
};

void uvAlloc(uv_handle_t *, size_t, uv_buf_t *buf)
{
    // One buffer can serve every client on a loop thread because uvRead only counts bytes and
    // never looks at the data.
    static thread_local char scratch[kChunk];
    buf->base = scratch;
    buf->len = kChunk;
}

void uvSendTrip(UvClient *c)
{
    uv_buf_t b = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(chunkBytes())), kMessage);
    auto *w = new uv_write_t;
    uv_write(w, reinterpret_cast<uv_stream_t *>(&c->Tcp), &b, 1, [](uv_write_t *req, int) { delete req; });
}

void uvRead(uv_stream_t *s, ssize_t n, const uv_buf_t *)
{
    auto *c = static_cast<UvClient *>(s->data);
    if (n <= 0)
        return;
    if (c->Bulk) {
        c->ToReceive -= (size_t)n < c->ToReceive ? (size_t)n : c->ToReceive;
        if (c->ToReceive == 0) {
            uv_read_stop(s);
            // Closing the handle is what lets uv_run return once the loop's other clients are done
            // too. No close callback is needed, as the vector in runUv owns the memory.
            uv_close(reinterpret_cast<uv_handle_t *>(s), nullptr);
        }
        return;
    }
    // The data is dropped, so Partial carries an incomplete message over to the next read: 100
    // bytes complete one trip and leave 36.
    c->Partial += (size_t)n;
    while (c->Partial >= kMessage) {
        c->Partial -= kMessage;
        if (--c->Trips == 0) {
            uv_read_stop(s);
            uv_close(reinterpret_cast<uv_handle_t *>(s), nullptr);
            return;
        }
        uvSendTrip(c);
    }
}

/* Bulk: keeps at most 1 MiB of writes outstanding, like the stream's budget. */
void uvBulkPump(UvClient *c);

void uvBulkWritten(uv_write_t *req, int)
{
    auto *c = static_cast<UvClient *>(req->data);
    uvBulkPump(c);
}

void uvBulkPump(UvClient *c)
{
    auto *s = reinterpret_cast<uv_stream_t *>(&c->Tcp);
    // The limit equals 16 full chunks. When it stops the loop, uvBulkWritten resumes the pump as
    // each write completes. Finished requests stay in Writes and go with the client.
    while (c->ToSend && uv_stream_get_write_queue_size(s) < (1u << 20)) {
        size_t n = c->ToSend < kChunk ? c->ToSend : kChunk;
        c->Writes.emplace_back();
        uv_write_t *w = &c->Writes.back();
        w->data = c;
        uv_buf_t b = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(chunkBytes())), (unsigned)n);
        uv_write(w, s, &b, 1, uvBulkWritten);
        c->ToSend -= n;
    }
}

void uvConnected(uv_connect_t *req, int status)
{
    auto *c = static_cast<UvClient *>(req->data);
    if (status < 0)
        abort();
    uv_tcp_nodelay(&c->Tcp, 1);
    uv_read_start(reinterpret_cast<uv_stream_t *>(&c->Tcp), uvAlloc, uvRead);
    if (c->Bulk)
        uvBulkPump(c);
    else
        uvSendTrip(c);
}

void uvLoopRun(std::vector<UvClient> &clients, size_t first, size_t step)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    // Takes every step-th client from first on: with 64 clients and 4 loops, thread 1 has 1, 5, 9
    // up to 61. As the step then equals kServers, each thread talks to a single echo server.
    for (size_t i = first; i < clients.size(); i += step) {
        UvClient &c = clients[i];
        uv_tcp_init(&loop, &c.Tcp);
        c.Tcp.data = &c;
        c.Connect.data = &c;
        sockaddr_in addr;
        uv_ip4_addr("127.0.0.1", echoPorts()[i % kServers], &addr);
        uv_tcp_connect(&c.Connect, &c.Tcp, reinterpret_cast<sockaddr *>(&addr), uvConnected);
    }
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}

void runUv(benchmark::State &state, int connections, bool bulk)
{
    int loops = connections < 4 ? connections : 4;
    for (auto _ : state) {
        std::vector<UvClient> clients((size_t)connections);
        for (UvClient &c : clients) {
            c.Bulk = bulk;
            c.ToSend = c.ToReceive = bulk ? kBulk : 0;
            c.Trips = kRoundTrips / connections;
            // Reserved up front so that emplace_back never moves requests libuv still points to. A
            // run needs 1024 of them, one per chunk.
            c.Writes.reserve(kBulk / kChunk + 1);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < loops; t++)
            threads.emplace_back([&clients, t, loops] { uvLoopRun(clients, (size_t)t, (size_t)loops); });
        for (auto &t : threads)
            t.join();
    }
    if (bulk)
        state.SetBytesProcessed((int64_t)(state.iterations() * kBulk * 2));
    else
        state.SetItemsProcessed((int64_t)state.iterations() * (kRoundTrips / connections) * connections);
}

void BM_StreamBulkEcho(benchmark::State &state) { runStreams(state, 1, true); }
void BM_LibuvBulkEcho(benchmark::State &state) { runUv(state, 1, true); }
// The first argument is the backend here, so the connection count is the second; the libuv
// counterpart has only the count.
void BM_StreamRequestResponse(benchmark::State &state) { runStreams(state, (int)state.range(1), false); }
void BM_LibuvRequestResponse(benchmark::State &state) { runUv(state, (int)state.range(0), false); }

BENCHMARK(BM_StreamBulkEcho)->Arg(XNET_PORT_IOCP)->Arg(XNET_PORT_SELECT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibuvBulkEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
// The select case stops at 60 connections, so each makes 333 round trips, 19980 in all.
BENCHMARK(BM_StreamRequestResponse)
    ->Args({XNET_PORT_IOCP, 1})
    ->Args({XNET_PORT_IOCP, 64})
    ->Args({XNET_PORT_SELECT, 1})
    ->Args({XNET_PORT_SELECT, 60})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibuvRequestResponse)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

/* ---- file sends ---- */

constexpr size_t kFile = 256u << 20;

/* Made once, unlinked at exit (the name outlives every destructor). */
char gFilePath[64];

const char *warmFile()
{
    // An empty name means the file has not been made yet. Writing it here also tends to leave its
    // pages in the cache, and a failed open shows up as a failed write and aborts.
    if (!gFilePath[0]) {
        snprintf(gFilePath, sizeof gFilePath, "/tmp/nuvo_stream_bench_%d", (int)getpid());
        int fd = open(gFilePath, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        std::atexit([] { unlink(gFilePath); });
        std::vector<char> block(1 << 20, 'f');
        for (size_t i = 0; i < kFile; i += block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
                abort();
        close(fd);
    }
    return gFilePath;
}

/* A listening socket whose one connection a thread drains to the end. */
struct Drain {
    int Listen = -1;
    uint16_t Port = 0;
    std::thread Reader;
    Drain()
    {
        Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(Listen, 1);
        socklen_t len = sizeof a;
        getsockname(Listen, reinterpret_cast<sockaddr *>(&a), &len);
        Port = ntohs(a.sin_port);
        Reader = std::thread([this] {
            int c = accept(Listen, nullptr, nullptr);
            static thread_local char buffer[1 << 18];
            while (read(c, buffer, sizeof buffer) > 0) {
            }
            close(c);
        });
    }
    ~Drain()
    {
        Reader.join();
        close(Listen);
    }
};

void BM_StreamSendFile(benchmark::State &state)
{
    const char *path = warmFile();
    xnetengine *engine = engineFor(XNET_PORT_IOCP);
    xfileoptions o = {XFILE_READ, 0, 0};
    xfile *f = tuzFileOpen(path, &o);
    xnetstreamconfig config;
    tuzNetStreamConfigInit(&config);
    // The whole file is queued by a single send, so the write limit is raised to its full size.
    config.WriteLimit = kFile;
    config.WriteHighWater = kFile;
    for (auto _ : state) {
        Drain drain;
        Done done;
        done.reset(1);
        xnetstreamevents e = {};
        e.Drain = [](xnetstream *, ptr d) { static_cast<Done *>(d)->one(); };
        xnetaddr to = {};
        tuzNetAddrLoopback(&to, 4, drain.Port);
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, &config, &e, &done);
        if (!s || tuzNetStreamSendFile(s, f, 0, kFile) != XNET_RESULT_OK)
            abort();
        // Waits for the Drain event before closing. Retiring the stream then comes before done
        // leaves scope, since the callback holds its address.
        done.wait();
        tuzNetStreamClose(s);
        tuzNetStreamWaitRetired(s, -1);
        tuzNetStreamDestroy(s);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
    tuzClose(f);
    tuzNetEngineDestroy(engine);
}

void BM_PlainSendFile(benchmark::State &state)
{
    int fd = open(warmFile(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        Drain drain;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(drain.Port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            abort();
        off_t offset = 0;
        // sendfile may send less than asked and advances offset by what it sent, so the loop asks
        // for the rest. Passing an offset leaves the descriptor's own position alone, which lets
        // every iteration reuse fd from the start.
        while ((size_t)offset < kFile)
            if (sendfile(c, fd, &offset, kFile - (size_t)offset) <= 0)
                abort();
        close(c);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFile));
    close(fd);
}

BENCHMARK(BM_StreamSendFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSendFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
