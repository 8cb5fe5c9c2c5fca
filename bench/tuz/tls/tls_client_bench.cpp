// The TLS 1.3 client against openssl s_server, next to openssl's own client
// in the same run, X25519 and AES-128-GCM, an ECDSA P-256 server leaf under
// a test CA that both clients verify:
// - full handshakes per second: ours connects, verifies the chain and
//   finishes the handshake, then closes the socket, as `openssl s_time
//   -new` does, for the same number of seconds against the same server;
//   once with TLS 1.3 and once against a TLS 1.2-only s_server
//   (ECDHE-ECDSA-AES128-GCM-SHA256, extended master secret);
// - resumed handshakes: every connection offers the ticket of the first
//   one, asks for s_server's status page and reads it to the server's close,
//   as `openssl s_time -reuse -www /` does;
// - bulk: 1 GiB in 16 KiB records from s_server -WWW (a sparse file),
//   ours reading and dropping the plaintext, `openssl s_client -quiet` to
//   /dev/null; the time runs from the connect to the end of the data;
// - full handshakes with a client certificate (an ECDSA P-256 leaf under
//   the same CA) that s_server -Verify requires, against `openssl s_time
//   -new -cert`.
// Ratios ours / openssl are printed at the end.
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <netinet/tcp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using openssl_peer::loopback;
using openssl_peer::run;

constexpr int kSeconds = 3;
constexpr size_t kBulk = (size_t)1 << 30;
const std::string kServerName = "bench.test";
const std::string kClientOptions = "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256";
const std::string kTls12Suite = "ECDHE-ECDSA-AES128-GCM-SHA256";

std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A CA, a server leaf and a client leaf it signed, the sparse bulk file,
// and our client's context, verifier trusting the CA and client identity.
struct Material {
    std::filesystem::path dir;
    xtlscontext *context = nullptr;
    xtlsverifier *verifier = nullptr;
    xtlsidentity *identity = nullptr;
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
        run("cd " + dir.string() + " && openssl req -new " + ec +
            " -keyout client.key -subj /CN=bench-client -out client.csr 2>/dev/null && printf 'keyUsage=critical,"
            "digitalSignature\\nextendedKeyUsage=clientAuth\\n' > client.ext && openssl x509 -req -in client.csr"
            " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile client.ext -out client.pem 2>/dev/null &&"
            " openssl x509 -in client.pem -outform DER -out client.der && openssl pkey -in client.key -outform DER"
            " -out client.p8");
        std::string cert = slurp(dir / "client.der"), key = slurp(dir / "client.p8");
        xbytesview chain{(const uint8_t *)cert.data(), cert.size()};
        identity = tuzTlsIdentityP256(&chain, 1, {(const uint8_t *)key.data(), key.size()});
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
        tuzTlsIdentityRelease(identity);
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

// s_server with the bench leaf, AES-128-GCM and X25519, TLS 1.3 or only
// TLS 1.2.
struct SServer : openssl_peer::SServer {
    explicit SServer(const std::vector<std::string> &extra, bool tls12 = false)
        : openssl_peer::SServer(material().dir.string(), arguments(extra, tls12))
    {
    }
    static std::vector<std::string> arguments(const std::vector<std::string> &extra, bool tls12)
    {
        std::vector<std::string> args{"-cert", "cert.pem", "-key", "key.pem", "-groups", "X25519"};
        if (tls12)
            args.insert(args.end(), {"-tls1_2", "-cipher", kTls12Suite});
        else
            args.insert(args.end(), {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// One client connection on a blocking socket.
struct Client {
    int fd = -1;
    xtlssession *session = nullptr;
    size_t plain = 0; // application bytes taken and dropped

    // With `identity`, the client answers certificate requests with it.
    Client(uint16_t port, const xtlsresume *ticket, const xtlsidentity *identity = nullptr)
    {
        xtlsclientconfig config;
        tuzTlsClientConfigInit(&config);
        config.Context = material().context;
        config.ServerName = {kServerName.data(), kServerName.size()};
        config.Verifier = material().verifier;
        config.Resume = ticket;
        fd = connectTo(port);
        if (identity) {
            xtlsclientauthconfigv1 auth;
            tuzTlsClientAuthConfigInitV1(&auth);
            auth.Identity = const_cast<xtlsidentity *>(identity);
            session = tuzTlsClientCreateAuthV1(&config, &auth, nullptr);
        } else {
            session = tuzTlsClientCreate(&config, nullptr);
        }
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

void sTime(benchmark::State &state, uint16_t port, const std::string &mode,
           const std::string &options = kClientOptions)
{
    std::string ca = (material().dir / "ca.pem").string();
    openssl_peer::sTime(state, port,
                        mode + " " + options + " -CAfile " + ca + " -verify 2 -time " + std::to_string(kSeconds));
}

// Our client for kSeconds: handshakes (resumed with `ticket`), each one
// closed at once or, with `page`, after asking for a page and reading it.
void ourConnections(benchmark::State &state, uint16_t port, const xtlsresume *ticket, bool page,
                    const xtlsidentity *identity = nullptr)
{
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> took{};
    long connections = 0, resumed = 0;
    while (took.count() < kSeconds) {
        Client c(port, ticket, identity);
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

void oursTls12Handshake(benchmark::State &state)
{
    SServer server({"-www"}, true);
    for (auto _ : state)
        ourConnections(state, server.port, nullptr, false);
}

void opensslTls12Handshake(benchmark::State &state)
{
    SServer server({"-www"}, true);
    for (auto _ : state)
        sTime(state, server.port, "-new", "-tls1_2 -cipher " + kTls12Suite);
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

// s_server -www requiring a client certificate under the bench CA.
const std::vector<std::string> kVerifyClient = {"-www", "-Verify", "1", "-CAfile", "ca.pem"};

void oursClientCertificate(benchmark::State &state)
{
    SServer server(kVerifyClient);
    for (auto _ : state)
        ourConnections(state, server.port, nullptr, false, material().identity);
}

void opensslClientCertificate(benchmark::State &state)
{
    SServer server(kVerifyClient);
    std::string dir = material().dir.string();
    for (auto _ : state)
        sTime(state, server.port, "-new", kClientOptions + " -cert " + dir + "/client.pem -key " + dir + "/client.key");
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
BENCHMARK(oursTls12Handshake)->Name("ours/tls12-handshake-x25519-p256-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslTls12Handshake)
    ->Name("libcrypto/tls12-handshake-x25519-p256-aes128gcm")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(oursResumed)->Name("ours/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslResumed)->Name("libcrypto/resumed-handshake-x25519-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(oursClientCertificate)->Name("ours/handshake-client-certificate-p256")->UseManualTime()->Iterations(1);
BENCHMARK(opensslClientCertificate)
    ->Name("libcrypto/handshake-client-certificate-p256")
    ->UseManualTime()
    ->Iterations(1);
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
