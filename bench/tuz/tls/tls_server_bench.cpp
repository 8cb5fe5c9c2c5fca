// The TLS server against openssl s_server in the same run, with the same
// ECDSA P-256 certificate and openssl clients on both sides, for TLS 1.3
// (AES-128-GCM) and TLS 1.2 (ECDHE-ECDSA-AES128-GCM-SHA256), both X25519:
// - full handshakes per second as `openssl s_time -new` measures them, our
//   server running on a small epoll loop written here;
// - bulk: 1 GiB of application data in 16 KiB records from one server
//   session to `openssl s_client -quiet` writing to /dev/null; s_server
//   sends the same amount as a sparse file through -WWW, which it also
//   writes in 16 KiB records. The time runs from the connect to the
//   client's exit on both sides.
// - resumed handshakes as `openssl s_time -reuse -www /` measures them: each
//   connection asks for a page of about 4 KB (s_server's status page is of
//   that size) and offers the ticket of the first one; our server issues one
//   ticket per connection, keeps the credentials in a table the lookup reads,
//   and answers with a page of that size and close_notify.
// The handshake row also reports the bytes our server allocates per
// handshake. Ratios ours / openssl are printed at the end.
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/memory_stats.h>
#include <tuz/tls.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using openssl_peer::run;

// Passed to s_time as its -time value, so a handshake row runs for about this long.
constexpr int kSeconds = 3;

// The protocol a row runs: what s_server is limited to and what the
// clients (s_time, s_client) ask for.
struct Protocol {
    // Separate arguments for starting s_server, whereas client is a single string pasted into a
    // command line. Both must name the same version and cipher for the handshake to succeed.
    std::vector<std::string> server;
    std::string client;
};
const Protocol kTls13{{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                      "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256"};
// TLS 1.2 suites are set with -cipher and TLS 1.3 suites with -ciphersuites; openssl keeps the two
// lists apart.
const Protocol kTls12{{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"};
constexpr size_t kBulk = (size_t)1 << 30;
// The largest plaintext a TLS record may carry, so kBulk is 65536 full records.
constexpr size_t kChunk = 16384;

struct Material {
    std::filesystem::path dir;
    xtlsidentity *identity = nullptr;
    Material()
    {
        // mkdtemp replaces the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tuz_tls_server_bench_XXXXXX";
        dir = mkdtemp(pattern);
        // The extra shell step creates the sparse file "big", whose kBulk zeros match what
        // OurServer sends in bulk mode.
        identity = openssl_peer::p256Identity(dir, "bench", " && truncate -s " + std::to_string(kBulk) + " big");
    }
    ~Material()
    {
        tuzTlsIdentityRelease(identity);
        std::filesystem::remove_all(dir);
    }
};

Material &material()
{
    // Built on first use and shared by the rows until the process exits. That first use can be on
    // the main thread (SServer) or on a server's loop thread; initialization of a local static is
    // synchronized between threads.
    static Material m;
    return m;
}

int listenLoopback(uint16_t *port)
{
    // Non-blocking, because the accept loop runs until accept4 reports that nothing is pending.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    listen(fd, 512);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel picked a free port, and it has to be read
    // back for the clients.
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Our server: one thread, one epoll, one session per connection. In bulk
// mode every connection is answered with kBulk bytes and a close_notify.
struct OurServer {
    int listener = -1, epoll = -1, wake[2] = {-1, -1};
    uint16_t port = 0;
    bool bulk = false;
    bool resume = false;
    std::map<std::string, xtlsresume *> tickets; // the loop thread's only
    // Atomic because the loop thread increments these counters while the benchmark thread reads
    // them with the server still running.
    std::atomic<uint64_t> resumed{0};
    std::atomic<uint64_t> handshakes{0};
    std::thread thread;

    // State kept between epoll events. sent counts the plaintext bytes the session has accepted,
    // not bytes on the wire, so a bulk transfer can continue where it stopped; closing makes sure
    // the session is closed once.
    struct Conn {
        int fd;
        xtlssession *session;
        size_t sent = 0;
        bool closing = false;
    };
    std::map<int, Conn> conns;

    // Finds the credential by the ticket's bytes, with an explicit length since a ticket is binary
    // and may contain zeros. The table keeps its entry after a hit, because s_time -reuse offers
    // the same ticket on many connections.
    static xtlsresume *lookup(const xtlsserverresumerequest *request, void *context)
    {
        auto *self = static_cast<OurServer *>(context);
        auto it = self->tickets.find(std::string((const char *)request->Ticket.Data, request->Ticket.Size));
        return it == self->tickets.end() ? nullptr : it->second;
    }
    void keep(xtlsresume *credential)
    {
        xtlsresumeinfo info;
        if (!tuzTlsResumeInfo(credential, &info))
            return;
        std::string key((const char *)info.Ticket.Data, info.Ticket.Size);
        // A new key gets a null entry here; for a key already present, the old credential is
        // released before it is replaced.
        tuzTlsResumeRelease(tickets[key]);
        tickets[key] = credential;
    }

    // The thread starts last, since loop() uses the listener, the epoll set and the wake pipe at
    // once. The port is already known by then, so callers can read it without locking.
    explicit OurServer(bool bulkMode, bool resumeMode = false) : bulk(bulkMode), resume(resumeMode)
    {
        listener = listenLoopback(&port);
        epoll = epoll_create1(0);
        pipe(wake);
        epoll_event e{EPOLLIN, {.fd = listener}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
        epoll_event w{EPOLLIN, {.fd = wake[0]}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, wake[0], &w);
        thread = std::thread([this] { loop(); });
    }
    ~OurServer()
    {
        // The loop waits without a timeout, so a byte in the wake pipe is what ends it. The join
        // must come before the cleanup, which touches the connections and tickets that belong to
        // that thread.
        write(wake[1], "x", 1);
        thread.join();
        for (auto &kv : conns) {
            close(kv.first);
            tuzTlsSessionDestroy(kv.second.session);
        }
        close(listener);
        close(epoll);
        close(wake[0]);
        close(wake[1]);
        for (auto &kv : tickets)
            tuzTlsResumeRelease(kv.second);
    }
    // Ends with the erase that destroys c itself, so the caller must not use the reference
    // afterwards. Erasing also matters because the kernel can give the same descriptor number to a
    // later connection.
    void drop(Conn &c)
    {
        epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        tuzTlsSessionDestroy(c.session);
        conns.erase(c.fd);
    }
    // Moves what can move; false when the connection is done.
    bool service(Conn &c)
    {
        // Static, so it is zero-filled and takes no stack; it is the content of the bulk records.
        static char zeros[kChunk];
        char buf[65536];
        // Sockets are registered edge-triggered, so input has to be read until recv has no more;
        // bytes left behind would not raise a new event by themselves.
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                tuzTlsSessionFeed(c.session, buf, (size_t)n);
                continue;
            }
            if (n == 0) {
                // Bytes fed earlier in this call are processed before the session learns that the
                // input has ended.
                tuzTlsServerDrive(c.session);
                tuzTlsSessionEof(c.session);
            }
            break;
        }
        // Taken before the drive loop so that the step from HANDSHAKE to READY can be noticed
        // below and counted.
        xtlsstate before = tuzTlsSessionState(c.session);
        xtlsresult r;
        // Drives until the result is something other than XTLS_OK; that last result is kept in r
        // and checked for an error at the end.
        while ((r = tuzTlsServerDrive(c.session)) == XTLS_OK) {
        }
        // The ticket is created before the send loop below, so it can leave with the output of
        // this same call.
        if (before == XTLS_STATE_HANDSHAKE && tuzTlsSessionState(c.session) == XTLS_STATE_READY) {
            handshakes.fetch_add(1, std::memory_order_relaxed);
            xtlsresume *credential = nullptr;
            if (resume && tuzTlsServerTicketNew(c.session, &credential) == XTLS_OK)
                keep(credential);
            if (resume && tuzTlsServerResumed(c.session))
                resumed.fetch_add(1, std::memory_order_relaxed);
        }
        // The request's content is discarded; only whether some application data arrived matters.
        size_t read, got = 0;
        while (tuzTlsSessionRead(c.session, buf, sizeof buf, &read) == XTLS_OK && read)
            got += read;
        // Any received data counts as the request, and closing limits the connection to one
        // answer. The page is 45 bytes of header plus 3900 of body, 3945 in total, so it fits in
        // one record.
        if (resume && got && !c.closing && tuzTlsSessionState(c.session) == XTLS_STATE_READY) {
            static const std::string page = "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\n" + std::string(3900, 'x');
            size_t written = 0;
            tuzTlsSessionWrite(c.session, page.data(), page.size(), &written);
            c.closing = true;
            tuzTlsSessionClose(c.session);
        }
        // Alternates between filling the session and emptying it into the socket: write until the
        // session takes no more, send, then refill the space. It ends when nothing is queued or
        // the socket refuses more.
        for (;;) {
            if (bulk && tuzTlsSessionState(c.session) == XTLS_STATE_READY && c.sent < kBulk) {
                size_t written = 0;
                while (c.sent < kBulk &&
                       tuzTlsSessionWrite(c.session, zeros, std::min(kChunk, kBulk - c.sent), &written) == XTLS_OK &&
                       written)
                    c.sent += written;
                // Closing right after the last byte queues the close_notify behind the data, which
                // tells the client that the transfer is complete.
                if (c.sent == kBulk && !c.closing) {
                    c.closing = true;
                    tuzTlsSessionClose(c.session);
                }
            }
            xnetspan spans[64];
            size_t count = tuzTlsSessionSendSpans(c.session, spans, 64);
            if (!count)
                break;
            iovec iov[64];
            for (size_t i = 0; i < count; ++i)
                iov[i] = {(void *)spans[i].Data, spans[i].Size};
            // sendmsg gathers up to 64 spans in one call, as writev would, but also accepts
            // MSG_NOSIGNAL, so a client that has gone away causes an error and no SIGPIPE.
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = count;
            ssize_t n = sendmsg(c.fd, &m, MSG_NOSIGNAL);
            // When the socket buffer is full, the unsent bytes stay queued in the session, and the
            // next EPOLLOUT edge brings the connection back here.
            if (n <= 0)
                break;
            // The send may be partial, so only the n bytes the kernel took are removed from the
            // queue.
            tuzTlsSessionSendConsume(c.session, (size_t)n);
        }
        xtlsstate st = tuzTlsSessionState(c.session);
        // A closed session is kept while it still has output queued; otherwise the final records
        // and the close_notify could be lost.
        if (r == XTLS_ERROR || st == XTLS_STATE_FAILED || (st == XTLS_STATE_CLOSED && !tuzTlsSessionSendSize(c.session)))
            return false;
        tuzClearError();
        return true;
    }
    void loop()
    {
        xtlsserverconfig config;
        tuzTlsServerConfigInit(&config);
        config.Identity = material().identity;
        if (resume) {
            config.Resume = lookup;
            config.ResumeContext = this;
        }
        epoll_event events[64];
        for (;;) {
            // If the wait is interrupted it returns -1, the inner loop does not run, and the wait
            // starts again.
            int n = epoll_wait(epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                // Connections still open are left as they are; the destructor frees them after the
                // join.
                if (fd == wake[0])
                    return;
                if (fd == listener) {
                    int c;
                    while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                        xtlssession *s = tuzTlsServerCreate(&config, nullptr);
                        conns[c] = Conn{c, s};
                        // Both directions are registered once, so the interest set needs no later
                        // change. Data that arrived before the registration is still reported,
                        // because epoll checks readiness when a descriptor is added.
                        epoll_event e{EPOLLIN | EPOLLOUT | EPOLLET, {.fd = c}};
                        epoll_ctl(epoll, EPOLL_CTL_ADD, c, &e);
                    }
                    continue;
                }
                auto it = conns.find(fd);
                if (it != conns.end() && !service(it->second))
                    drop(it->second);
            }
        }
    }
};

// s_server with the bench certificate and X25519, limited to `protocol`.
struct SServer : openssl_peer::SServer {
    // The relative certificate names, and the file that -WWW serves, are looked up in the material
    // directory given to the base.
    SServer(const Protocol &protocol, const std::vector<std::string> &extra)
        : openssl_peer::SServer(material().dir.string(), arguments(protocol, extra))
    {
    }
    // Static because it runs to build the base's argument, before the object exists.
    static std::vector<std::string> arguments(const Protocol &protocol, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"-cert", "cert.pem", "-key", "key.pem", "-groups", "X25519"};
        args.insert(args.end(), protocol.server.begin(), protocol.server.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

void sTime(benchmark::State &state, uint16_t port, const Protocol &protocol, const std::string &mode = "-new")
{
    // The mode comes first and may carry its own options: "-reuse -www /" gives a command with
    // -reuse, the page, the protocol and then the duration.
    openssl_peer::sTime(state, port, mode + " " + protocol.client + " -time " + std::to_string(kSeconds));
}

void oursHandshake(benchmark::State &state, const Protocol *protocol)
{
    OurServer server(false);
    tuzMemStatsEnable(true);
    // Starts the totals from zero, so allocations of earlier rows are not charged to this one.
    tuzMemStatsReset();
    for (auto _ : state)
        sTime(state, server.port, *protocol);
    xmemstats s{};
    tuzMemStatsGet(&s);
    tuzMemStatsEnable(false);
    // Divides by the handshakes the server itself completed. The sum is of all bytes requested,
    // not of live memory: 30,000,000 bytes over 1,000 handshakes would give 30,000. With no
    // handshake the counter is left out.
    uint64_t done = server.handshakes.load();
    if (done)
        state.counters["alloc_bytes_per_handshake"] =
            (double)(s.MallocBytes + s.CallocBytes + s.ReallocBytes + s.BlockAllocBytes) / (double)done;
}

void opensslHandshake(benchmark::State &state, const Protocol *protocol)
{
    SServer server(*protocol, {"-www"});
    for (auto _ : state)
        sTime(state, server.port, *protocol);
}

void oursResumed(benchmark::State &state)
{
    OurServer server(false, true);
    for (auto _ : state)
        sTime(state, server.port, kTls13, "-reuse -www /");
    // Shows whether the row measured what its name says: a value far below the number of
    // connections means that many were full handshakes.
    state.counters["resumed"] = (double)server.resumed.load();
}

void opensslResumed(benchmark::State &state)
{
    SServer server(kTls13, {"-www"});
    for (auto _ : state)
        sTime(state, server.port, kTls13, "-reuse -www /");
}

// Connect, ask, read everything to /dev/null, exit: wall time.
void bulkClient(benchmark::State &state, uint16_t port, const Protocol &protocol)
{
    auto start = std::chrono::steady_clock::now();
    // The shell's printf turns the escaped sequences into line ends. With -quiet, s_client goes on
    // reading after its input ends and exits when the server closes, so the time covers the whole
    // transfer. OurServer in bulk mode does not wait for this request.
    std::string out = run("printf 'GET /big HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                          std::to_string(port) + " " + protocol.client + " -groups X25519 >/dev/null 2>&1; echo done");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.SetBytesProcessed((int64_t)kBulk);
}

void oursBulk(benchmark::State &state, const Protocol *protocol)
{
    OurServer server(true);
    for (auto _ : state)
        bulkClient(state, server.port, *protocol);
}

void opensslBulk(benchmark::State &state, const Protocol *protocol)
{
    SServer server(*protocol, {"-WWW"});
    for (auto _ : state)
        bulkClient(state, server.port, *protocol);
}

}  // namespace

// One iteration is one whole client run, so the count is fixed at 1, and the reported time is the
// one set by hand, without server start and teardown.
BENCHMARK_CAPTURE(oursHandshake, tls13, &kTls13)
    ->Name("ours/handshake-x25519-p256-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(opensslHandshake, tls13, &kTls13)
    ->Name("libcrypto/handshake-x25519-p256-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(oursBulk, tls13, &kTls13)
    ->Name("ours/bulk-1GiB-16KiB-records-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(opensslBulk, tls13, &kTls13)
    ->Name("libcrypto/bulk-1GiB-16KiB-records-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(oursHandshake, tls12, &kTls12)
    ->Name("ours/tls12-handshake-x25519-p256-ecdhe-ecdsa-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(opensslHandshake, tls12, &kTls12)
    ->Name("libcrypto/tls12-handshake-x25519-p256-ecdhe-ecdsa-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(oursBulk, tls12, &kTls12)
    ->Name("ours/tls12-bulk-1GiB-16KiB-records-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(opensslBulk, tls12, &kTls12)
    ->Name("libcrypto/tls12-bulk-1GiB-16KiB-records-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(oursResumed)->Name("ours/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslResumed)->Name("libcrypto/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);

int main(int argc, char **argv)
{
    // Keeps a write to a closed pipe or socket from ending the whole benchmark.
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter("TLS server / openssl s_server (same run, openssl clients)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
