// The TLS stream as an HTTPS server against nginx with OpenSSL, in one run,
// same ECDSA P-256 certificate, TLS 1.3 with AES-128-GCM and X25519 only:
// - bulk: 1 GiB answered to one `curl -o /dev/null` over one connection,
//   ours from a stream on a one-worker engine sending a static buffer in
//   256 KiB sends (back-pressure through Writable), nginx from a sparse
//   file (one worker process, no kTLS); wall time from start to curl's exit;
// - full handshakes per second with `openssl s_time -new -www /small`:
//   each connection asks for a small page, both servers answer and close;
// - system calls per 16 KiB record of the bulk answer, counted by
//   `strace -c` on the server's threads (not the client it starts) over a
//   128 MiB answer (not timed) on both servers.
// Ratios ours / nginx are printed at the end (the "libcrypto" rows are
// nginx's, which runs OpenSSL's libcrypto).
#include "https_peer.h"
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/memory_debug.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSeconds = 3;
constexpr size_t kBulk = (size_t)1 << 30;
constexpr size_t kTraced = (size_t)128 << 20;
constexpr size_t kRecord = 16384;
const char *const kSmall = "<html><body>a small page of the TLS stream benchmark</body></html>\n";

using https_peer::Exchange;
using https_peer::haveNginx;
using openssl_peer::run;

struct Material {
    std::filesystem::path dir;
    xtlsidentity *identity = nullptr;
    Material()
    {
        char pattern[] = "/tmp/tuz_tls_stream_bench_XXXXXX";
        dir = mkdtemp(pattern);
        identity = openssl_peer::p256Identity(dir, "localhost",
                                              " && mkdir -p www && truncate -s " + std::to_string(kBulk) +
                                                  " www/big && truncate -s " + std::to_string(kTraced) +
                                                  " www/traced && printf '%s' '" + kSmall + "' > www/small");
    }
    ~Material()
    {
        tuzTlsIdentityRelease(identity);
        std::filesystem::remove_all(dir);
    }
};

Material &material()
{
    static Material m;
    return m;
}

struct OurServer {
    xnetengine *engine = nullptr;
    xnetlistener *listener = nullptr;
    uint16_t port = 0;
    xtlsserverconfig tls;

    OurServer()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        engine = tuzNetEngineCreate(&ec);
        tuzNetEngineStart(engine);
        tuzTlsServerConfigInit(&tls);
        tls.Identity = material().identity;
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        tuzNetAddrLoopback(&lc.Address, 4, 0);
        lc.Backlog = 1024;
        xnetlistenerevents events = {};
        events.Accept = [](xnetlistener *, xnetstream *transport, ptr d) {
            auto *self = static_cast<OurServer *>(d);
            static const https_peer::Pages pages = {kBulk, kTraced, kSmall};
            auto *x = new Exchange(&pages);
            xtlsstreamevents table = Exchange::events();
            xtlsstream *stream = nullptr;
            if (tuzTlsStreamAccept(transport, &self->tls, nullptr, &table, x, &stream))
                return true; // the Close event drops our reference
            delete x;
            tuzClearError();
            return false;
        };
        listener = tuzNetListen(engine, &lc, &events, nullptr, this);
        xnetaddr local;
        if (listener && tuzNetListenerLocal(listener, &local))
            port = local.Port;
    }
    ~OurServer()
    {
        tuzNetListenerClose(listener);
        tuzNetListenerDestroy(listener);
        tuzNetEngineDestroy(engine);
    }
};

// ---- Clients ----

const char *const kCurl = "curl -s -k -o /dev/null --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 --curves X25519";

void bulk(benchmark::State &state, uint16_t port)
{
    auto start = std::chrono::steady_clock::now();
    run(std::string(kCurl) + " https://127.0.0.1:" + std::to_string(port) + "/big");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.SetBytesProcessed((int64_t)kBulk);
}

// System calls of process `pid` (every thread) per 16 KiB record while it
// answers kTraced bytes.
double syscallsPerRecord(pid_t pid, uint16_t port)
{
    std::string out = (material().dir / "strace.txt").string();
    // No -f: the client this process starts for the answer is not counted.
    std::string cmd = "strace -c -qq -o " + out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        cmd += " -p " + task.path().filename().string();
    // strace reports once it detaches; the pipe tells when it attached.
    FILE *tracer = popen((cmd + " 2>&1 & echo $!").c_str(), "r");
    char line[64] = {};
    if (!tracer || !fgets(line, sizeof line, tracer))
        return -1;
    pid_t strace = (pid_t)atol(line);
    // Attached once the traced process shows a tracer.
    for (int i = 0; i < 200000; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string s((std::istreambuf_iterator<char>(status)), {});
        size_t at = s.find("TracerPid:");
        if (at != std::string::npos && atol(s.c_str() + at + 10) != 0)
            break;
        std::this_thread::yield();
    }
    run(std::string(kCurl) + " https://127.0.0.1:" + std::to_string(port) + "/traced");
    kill(strace, SIGINT);
    pclose(tracer);
    for (int i = 0; i < 200000 && kill(strace, 0) == 0; ++i)
        std::this_thread::yield();
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t total = text.rfind("total");
    if (total == std::string::npos)
        return -1;
    // "100.00  seconds  usecs/call  calls  errors  total": calls is the
    // fourth number of the line.
    size_t lineStart = text.rfind('\n', total);
    std::string row = text.substr(lineStart + 1);
    double fields[4] = {};
    sscanf(row.c_str(), "%lf %lf %lf %lf", &fields[0], &fields[1], &fields[2], &fields[3]);
    return fields[3] / (double)(kTraced / kRecord);
}

// s_time's "N connections in T real seconds".
void handshakes(benchmark::State &state, uint16_t port)
{
    std::string out = run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                          " -new -www /small -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -time " +
                          std::to_string(kSeconds) + " 2>&1");
    size_t at = out.find("connections in ");
    if (at == std::string::npos) {
        state.SkipWithError("s_time printed no result");
        return;
    }
    size_t start = out.rfind('\n', at);
    long connections = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    state.SetIterationTime(std::atof(out.c_str() + at + 15));
    state.SetItemsProcessed(connections);
}

void oursBulk(benchmark::State &state)
{
    OurServer server;
    for (auto _ : state)
        bulk(state, server.port);
    state.counters["syscalls_per_record"] = syscallsPerRecord(getpid(), server.port);
}

void nginxBulk(benchmark::State &state)
{
    if (!haveNginx()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    https_peer::Nginx server(material().dir.string());
    for (auto _ : state)
        bulk(state, server.port);
    state.counters["syscalls_per_record"] = syscallsPerRecord(server.pid, server.port);
}

void oursHandshake(benchmark::State &state)
{
    OurServer server;
    for (auto _ : state)
        handshakes(state, server.port);
}

void nginxHandshake(benchmark::State &state)
{
    if (!haveNginx()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    https_peer::Nginx server(material().dir.string());
    for (auto _ : state)
        handshakes(state, server.port);
}

}  // namespace

BENCHMARK(oursBulk)->Name("ours/bulk-1GiB-tls13-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(nginxBulk)->Name("libcrypto/bulk-1GiB-tls13-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(oursHandshake)->Name("ours/handshake-new-x25519-p256")->UseManualTime()->Iterations(1);
BENCHMARK(nginxHandshake)->Name("libcrypto/handshake-new-x25519-p256")->UseManualTime()->Iterations(1);

int main(int argc, char **argv)
{
    // The heap's debug tracking is for tests; nginx runs without one.
    tuzMemDebugEnable(false);
    signal(SIGPIPE, SIG_IGN);
    return peerRatioMain(argc, argv, "TLS stream server / nginx with OpenSSL (same run, same clients)");
}
