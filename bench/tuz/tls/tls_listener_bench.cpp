// The TLS listener as an HTTPS server, in one run, with one ECDSA P-256
// certificate, TLS 1.3 with AES-128-GCM:
// - full handshakes per second from `openssl s_time -new -www /small`
//   against the listener answering a small page (push mode, one worker),
//   against `openssl s_server -www` and against nginx with one worker;
// - bulk: 100 MiB read by one curl from the listener and from
//   `openssl s_server -WWW` serving a file of zeros;
// - the latency from the start of a burst of 1, 64 and 512 concurrent
//   handshakes (python's asyncio with ssl) to each stream's Accept: mean
//   as the time, median and worst as counters.
// Ratios ours / libcrypto (s_server) are printed at the end.
#include "https_peer.h"
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/memory_debug.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kBulk = (size_t)100 << 20;
const char *const kSmall = "<html><body>a small page of the TLS listener benchmark</body></html>\n";
const char *const kSTime = "-new -www /small -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -time 3";
const char *const kCurl = "curl -s -k -o /dev/null --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256";
const https_peer::Pages kPages = {kBulk, kBulk, kSmall};

using openssl_peer::run;

struct Material {
    std::filesystem::path dir;
    xtlsidentity *identity = nullptr;
    Material()
    {
        char pattern[] = "/tmp/tuz_tls_listener_bench_XXXXXX";
        dir = mkdtemp(pattern);
        identity = openssl_peer::p256Identity(dir, "localhost",
                                              " && mkdir -p www && truncate -s " + std::to_string(kBulk) +
                                                  " www/big && printf '%s' '" + kSmall + "' > www/small");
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

double monotonicNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A one-worker engine and a TLS listener whose Accept gives every stream
// its own exchange; it also notes when each Accept ran.
struct OurListener {
    xnetengine *engine = nullptr;
    xtlslistener *listener = nullptr;
    uint16_t port = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> accepts;

    OurListener()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        engine = tuzNetEngineCreate(&ec);
        tuzNetEngineStart(engine);
        xtlslistenerconfig config;
        tuzTlsListenerConfigInit(&config);
        tuzNetAddrLoopback(&config.Listen.Address, 4, 0);
        config.Listen.Backlog = 1024;
        config.Tls.Identity = material().identity;
        config.HandshakeLimit = 1024;
        xtlslistenerevents events = {};
        events.Accept = [](xtlslistener *, xtlsstream *s, ptr d) {
            auto *self = static_cast<OurListener *>(d);
            {
                std::lock_guard<std::mutex> lock(self->m);
                self->accepts.push_back(monotonicNow());
                self->cv.notify_all();
            }
            xtlsstreamevents table = https_peer::Exchange::events();
            auto *x = new https_peer::Exchange(&kPages);
            if (tuzTlsStreamSetEvents(s, &table, x))
                return true; // the exchange's Close drops the reference
            delete x;
            tuzClearError();
            return false;
        };
        listener = tuzTlsListenerStart(engine, &config, &events, nullptr, this);
        xnetaddr local;
        if (listener && tuzTlsListenerLocal(listener, &local))
            port = local.Port;
    }
    ~OurListener()
    {
        tuzTlsListenerClose(listener);
        tuzTlsListenerDestroy(listener);
        tuzNetEngineDestroy(engine);
    }
};

openssl_peer::SServer sServer(const char *mode)
{
    std::string d = material().dir.string();
    return openssl_peer::SServer(d + "/www", {"-cert", d + "/cert.pem", "-key", d + "/key.pem", mode, "-tls1_3",
                                              "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-quiet"});
}

void bulk(benchmark::State &state, uint16_t port)
{
    auto start = std::chrono::steady_clock::now();
    run(std::string(kCurl) + " https://127.0.0.1:" + std::to_string(port) + "/big");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    state.SetBytesProcessed((int64_t)kBulk);
}

void oursHandshake(benchmark::State &state)
{
    OurListener server;
    for (auto _ : state)
        openssl_peer::sTime(state, server.port, kSTime);
}

void sServerHandshake(benchmark::State &state)
{
    openssl_peer::SServer server = sServer("-www");
    for (auto _ : state)
        openssl_peer::sTime(state, server.port, kSTime);
}

void nginxHandshake(benchmark::State &state)
{
    if (!https_peer::haveNginx()) {
        state.SkipWithError("nginx is not installed");
        return;
    }
    https_peer::Nginx server(material().dir.string());
    for (auto _ : state)
        openssl_peer::sTime(state, server.port, kSTime);
}

void oursBulk(benchmark::State &state)
{
    OurListener server;
    for (auto _ : state)
        bulk(state, server.port);
}

void sServerBulk(benchmark::State &state)
{
    openssl_peer::SServer server = sServer("-WWW");
    for (auto _ : state)
        bulk(state, server.port);
}

// The burst's start as the client printed it, then every Accept's delay.
void burstLatency(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    OurListener server;
    std::vector<double> delays;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(server.m);
            server.accepts.clear();
        }
        std::string out = run(std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR +
                              "/bench/tuz/tls/listener_burst.py " + std::to_string(server.port) + " " +
                              std::to_string(n));
        size_t at = out.find("start ");
        if (at == std::string::npos || out.find("done") == std::string::npos) {
            state.SkipWithError("the burst did not complete");
            return;
        }
        double start = std::atof(out.c_str() + at + 6);
        std::unique_lock<std::mutex> lock(server.m);
        server.cv.wait_for(lock, std::chrono::seconds(60), [&] { return server.accepts.size() >= n; });
        for (double t : server.accepts)
            delays.push_back(t - start);
    }
    if (delays.empty())
        return;
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays)
        sum += d;
    state.SetIterationTime(sum / (double)delays.size());
    state.counters["median_ms"] = delays[delays.size() / 2] * 1e3;
    state.counters["worst_ms"] = delays.back() * 1e3;
}

}  // namespace

BENCHMARK(oursHandshake)->Name("ours/handshake-new-p256")->UseManualTime()->Iterations(1);
BENCHMARK(sServerHandshake)->Name("libcrypto/handshake-new-p256")->UseManualTime()->Iterations(1);
BENCHMARK(nginxHandshake)->Name("nginx/handshake-new-p256")->UseManualTime()->Iterations(1);
BENCHMARK(oursBulk)->Name("ours/bulk-100MiB-tls13-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(sServerBulk)->Name("libcrypto/bulk-100MiB-tls13-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(burstLatency)
    ->Name("ours/accept-latency")
    ->Arg(1)
    ->Arg(64)
    ->Arg(512)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    tuzMemDebugEnable(false);
    signal(SIGPIPE, SIG_IGN);
    return peerRatioMain(argc, argv, "TLS listener / openssl s_server (same run, same clients)");
}
