// The TLS 1.3 client against openssl s_server, next to openssl's own client
// in the same run, X25519 and AES-128-GCM, an ECDSA P-256 server leaf under
// a test CA that both clients verify:
// - full handshakes per second: ours connects, verifies the chain and
//   finishes the handshake, then closes the socket, as `openssl s_time
//   -new` does, for the same number of seconds against the same server;
// - resumed handshakes: every connection offers the ticket of the first
//   one, asks for s_server's status page and reads it to the server's close,
//   as `openssl s_time -reuse -www /` does;
// - bulk: 1 GiB in 16 KiB records from s_server -WWW (a sparse file),
//   ours reading and dropping the plaintext, `openssl s_client -quiet` to
//   /dev/null; the time runs from the connect to the end of the data.
// Ratios ours / openssl are printed at the end.
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <netinet/tcp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using openssl_peer::loopback;
using openssl_peer::run;

constexpr int kSeconds = 3;
constexpr size_t kBulk = (size_t)1 << 30;
const std::string kServerName = "bench.test";
const std::string kClientOptions = "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256";

// A CA, a server leaf it signed, the sparse bulk file, and our client's
// context and verifier trusting the CA.
struct Material {
    std::filesystem::path dir;
    xtlscontext *context = nullptr;
    xtlsverifier *verifier = nullptr;
    Material()
    {
        char pattern[] = "/tmp/tuz_tls_client_bench_XXXXXX";
        dir = mkdtemp(pattern);
        std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        run("cd " + dir.string() + " && openssl req -x509 -new " + ec +
            " -keyout ca.key -subj /CN=bench-ca -days 2 -out ca.pem 2>/dev/null && openssl req -new " + ec +
            " -keyout key.pem -subj /CN=" + kServerName + " -out leaf.csr 2>/dev/null && printf 'subjectAltName=DNS:" +
            kServerName + "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && openssl x509"
            " -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out cert.pem"
            " 2>/dev/null && truncate -s " + std::to_string(kBulk) + " big");
        xx509store *store = tuzX509StoreCreate();
        size_t added = 0;
        tuzX509StoreAddFile(store, (dir / "ca.pem").c_str(), &added);
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        verifier = tuzTlsVerifierCreate(&config);
        tuzX509StoreFree(store);
        context = tuzTlsContextCreate(nullptr);
    }
    ~Material()
    {
        tuzTlsVerifierRelease(verifier);
        tuzTlsContextRelease(context);
        std::filesystem::remove_all(dir);
    }
};

Material &material()
{
    static Material m;
    return m;
}

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// s_server with the bench leaf, TLS 1.3, AES-128-GCM and X25519.
struct SServer : openssl_peer::SServer {
    explicit SServer(const std::vector<std::string> &extra)
        : openssl_peer::SServer(material().dir.string(), arguments(extra))
    {
    }
    static std::vector<std::string> arguments(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"-cert", "cert.pem", "-key", "key.pem", "-tls1_3", "-ciphersuites",
                                      "TLS_AES_128_GCM_SHA256", "-groups", "X25519"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// One client connection on a blocking socket.
struct Client {
    int fd = -1;
    xtlssession *session = nullptr;
    size_t plain = 0; // application bytes taken and dropped

    Client(uint16_t port, const xtlsresume *ticket)
    {
        xtlsclientconfig config;
        tuzTlsClientConfigInit(&config);
        config.Context = material().context;
        config.ServerName = {kServerName.data(), kServerName.size()};
        config.Verifier = material().verifier;
        config.Resume = ticket;
        fd = connectTo(port);
        session = tuzTlsClientCreate(&config, nullptr);
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
        tuzTlsSessionDestroy(session);
    }
    bool flush()
    {
        xnetspan span;
        while (tuzTlsSessionSendFront(session, &span) && span.Size) {
            ssize_t n = send(fd, span.Data, span.Size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            tuzTlsSessionSendConsume(session, (size_t)n);
        }
        return true;
    }
    void drain()
    {
        xnetspan span;
        while (tuzTlsSessionPlainFront(session, &span) && span.Size) {
            plain += span.Size;
            tuzTlsSessionPlainConsume(session, span.Size);
        }
    }
    // Drives, sends and receives until `done` or the connection ends.
    template <typename Done>
    bool pump(Done done)
    {
        static thread_local char buf[1 << 17];
        for (;;) {
            xtlsresult r;
            while ((r = tuzTlsClientDrive(session)) == XTLS_OK)
                drain();
            drain();
            if (!flush() || r == XTLS_ERROR)
                return false;
            if (done())
                return true;
            if (r == XTLS_CLOSED)
                return false;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                tuzTlsClientDrive(session);
                tuzTlsSessionEof(session);
                return done();
            }
            if (tuzTlsSessionFeed(session, buf, (size_t)n) != XTLS_OK)
                return false;
        }
    }
    bool handshake()
    {
        return fd >= 0 && session && pump([&] { return tuzTlsSessionState(session) == XTLS_STATE_READY; });
    }
    bool ask(const std::string &request)
    {
        size_t written = 0;
        return tuzTlsSessionWrite(session, request.data(), request.size(), &written) == XTLS_OK &&
               written == request.size() && flush();
    }
    // Everything until the server closes.
    bool readToEnd()
    {
        pump([&] { return tuzTlsSessionState(session) >= XTLS_STATE_CLOSED; });
        return tuzTlsSessionState(session) == XTLS_STATE_CLOSED || plain > 0;
    }
};

void sTime(benchmark::State &state, uint16_t port, const std::string &mode)
{
    std::string ca = (material().dir / "ca.pem").string();
    openssl_peer::sTime(state, port,
                        mode + " " + kClientOptions + " -CAfile " + ca + " -verify 2 -time " + std::to_string(kSeconds));
}

// Our client for kSeconds: handshakes (resumed with `ticket`), each one
// closed at once or, with `page`, after asking for a page and reading it.
void ourConnections(benchmark::State &state, uint16_t port, const xtlsresume *ticket, bool page)
{
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> took{};
    long connections = 0, resumed = 0;
    while (took.count() < kSeconds) {
        Client c(port, ticket);
        if (!c.handshake() || (page && (!c.ask("GET / HTTP/1.0\r\n\r\n") || !c.readToEnd()))) {
            state.SkipWithError("a connection failed");
            return;
        }
        ++connections;
        resumed += tuzTlsClientResumed(c.session);
        took = std::chrono::steady_clock::now() - start;
    }
    state.SetIterationTime(took.count());
    state.SetItemsProcessed(connections);
    if (ticket)
        state.counters["resumed"] = (double)resumed;
}

void oursHandshake(benchmark::State &state)
{
    SServer server({"-www"});
    for (auto _ : state)
        ourConnections(state, server.port, nullptr, false);
}

void opensslHandshake(benchmark::State &state)
{
    SServer server({"-www"});
    for (auto _ : state)
        sTime(state, server.port, "-new");
}

void oursResumed(benchmark::State &state)
{
    SServer server({"-www"});
    xtlsresume *ticket = nullptr;
    {
        Client first(server.port, nullptr);
        if (first.handshake() && first.ask("GET / HTTP/1.0\r\n\r\n") && first.readToEnd())
            ticket = tuzTlsClientTakeResume(first.session);
    }
    if (!ticket) {
        state.SkipWithError("s_server sent no ticket");
        return;
    }
    for (auto _ : state)
        ourConnections(state, server.port, ticket, true);
    tuzTlsResumeRelease(ticket);
}

void opensslResumed(benchmark::State &state)
{
    SServer server({"-www"});
    for (auto _ : state)
        sTime(state, server.port, "-reuse -www /");
}

const std::string kBulkRequest = "GET /big HTTP/1.0\r\n\r\n";

void oursBulk(benchmark::State &state)
{
    SServer server({"-WWW"});
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Client c(server.port, nullptr);
        if (!c.handshake() || !c.ask(kBulkRequest) || !c.readToEnd() || c.plain < kBulk) {
            state.SkipWithError("the download failed");
            return;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.SetBytesProcessed((int64_t)kBulk);
    }
}

void opensslBulk(benchmark::State &state)
{
    SServer server({"-WWW"});
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run("printf 'GET /big HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
            std::to_string(server.port) + " " + kClientOptions + " >/dev/null 2>&1; echo done");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        state.SetBytesProcessed((int64_t)kBulk);
    }
}

}  // namespace

BENCHMARK(oursHandshake)->Name("ours/handshake-x25519-p256-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslHandshake)->Name("libcrypto/handshake-x25519-p256-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(oursResumed)->Name("ours/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslResumed)->Name("libcrypto/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(oursBulk)->Name("ours/bulk-1GiB-16KiB-records-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslBulk)->Name("libcrypto/bulk-1GiB-16KiB-records-aes128gcm")->UseManualTime()->Iterations(1);

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter("TLS client / openssl client (same run, openssl s_server)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
