// The TLS dial against openssl s_server -www, next to `openssl s_time -new`
// against the same server in the same run (TLS 1.3, X25519, AES-128-GCM, an
// ECDSA P-256 leaf for localhost under a test CA both clients verify):
// - full dials per second: name from the resolver's cache, TCP connect,
//   handshake, then the stream aborted, one after another for a few seconds;
// - the latency split of single dials at the 50th and 99th percentile: the
//   bench thread watches the dial's state (RESOLVING, CONNECTING, HANDSHAKE,
//   CONNECTED) and stamps each change it sees, so the split is as fine as
//   that polling.
// The ratio ours / openssl is printed at the end.
#include "openssl_peer.h"
#include "peer_ratio.h"
#include <tuz/net.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>
#include <tuz/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using openssl_peer::run;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 3;
constexpr int kLatencyDials = 400;
const std::string kClientOptions = "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256";

openssl_peer::CaMaterial &material()
{
    static openssl_peer::CaMaterial m("tuz_tls_dial_bench", "localhost", "");
    return m;
}

// The shared start gives s_server a short while; on a loaded machine it
// may need longer, so this one waits until it accepts (10 s at most).
struct SServer : openssl_peer::SServer {
    SServer()
        : openssl_peer::SServer(material().dir.string(),
                                {"-cert", "cert.pem", "-key", "key.pem", "-tls1_3", "-ciphersuites",
                                 "TLS_AES_128_GCM_SHA256", "-groups", "X25519", "-www"})
    {
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = openssl_peer::loopback(port);
            bool ok = connect(fd, (sockaddr *)&to, sizeof to) == 0;
            close(fd);
            if (ok)
                break;
            std::this_thread::yield();
        }
    }
};

// An engine with one worker and the system resolver, which caches names.
struct Dialer {
    xnetengine *engine = nullptr;
    xnetresolver *resolver = nullptr;
    xtlsclientconfig tls;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    xnetresult result = XNET_RESULT_OK;

    Dialer()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        engine = tuzNetEngineCreate(&ec);
        tuzNetEngineStart(engine);
        resolver = tuzNetResolverCreate(nullptr);
        tuzTlsClientConfigInit(&tls);
        tls.Context = material().context;
        tls.Verifier = material().verifier;
    }
    ~Dialer()
    {
        tuzNetResolverDestroy(resolver);
        tuzNetEngineDestroy(engine);
    }
    static void onDone(xtlsdial *, xnetresult result, xtlsstream *stream, const xerror *, ptr data)
    {
        auto *d = static_cast<Dialer *>(data);
        if (stream) {
            tuzTlsStreamAbort(stream);
            tuzTlsStreamDestroy(stream);
        }
        std::lock_guard<std::mutex> lock(d->m);
        d->result = result;
        d->done = true;
        d->cv.notify_all();
    }
    xtlsdial *start(uint16_t port)
    {
        done = false;
        return tuzTlsDial(engine, resolver, "localhost", port, &tls, nullptr, nullptr, nullptr, onDone, this);
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        return result == XNET_RESULT_OK;
    }
    bool finished()
    {
        std::lock_guard<std::mutex> lock(m);
        return done;
    }
};

void oursDial(benchmark::State &state)
{
    SServer server;
    Dialer dialer;
    xtlsdial *warm = dialer.start(server.port); // the name enters the cache
    bool ok = warm && dialer.wait();
    tuzTlsDialDestroy(warm);
    if (!ok) {
        state.SkipWithError("the first dial failed");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        std::chrono::duration<double> took{};
        long dials = 0;
        while (took.count() < kSeconds) {
            xtlsdial *d = dialer.start(server.port);
            ok = d && dialer.wait();
            tuzTlsDialDestroy(d);
            if (!ok) {
                state.SkipWithError("a dial failed");
                return;
            }
            ++dials;
            took = Clock::now() - start;
        }
        state.SetIterationTime(took.count());
        state.SetItemsProcessed(dials);
    }
}

void opensslDial(benchmark::State &state)
{
    SServer server;
    std::string ca = (material().dir / "ca.pem").string();
    for (auto _ : state)
        openssl_peer::sTime(state, server.port,
                            "-new " + kClientOptions + " -CAfile " + ca + " -verify 2 -time " + std::to_string(kSeconds));
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

void oursDialLatency(benchmark::State &state)
{
    SServer server;
    Dialer dialer;
    xtlsdial *warm = dialer.start(server.port);
    bool ok = warm && dialer.wait();
    tuzTlsDialDestroy(warm);
    std::vector<double> resolve, connect, handshake, total;
    for (auto _ : state) {
        for (int i = 0; ok && i < kLatencyDials; ++i) {
            auto t0 = Clock::now();
            xtlsdial *d = dialer.start(server.port);
            Clock::time_point stamps[4] = {t0, t0, t0, t0}; // left RESOLVING, CONNECTING, HANDSHAKE; done
            xtlsdialstate seen = XTLS_DIAL_RESOLVING;
            while (d && !dialer.finished()) {
                xtlsdialstate now = tuzTlsDialState(d);
                if (now != seen) {
                    auto t = Clock::now();
                    for (int s = (int)seen; s < (int)now && s < 3; ++s)
                        stamps[s] = t;
                    seen = now;
                }
            }
            ok = d && dialer.wait();
            stamps[3] = Clock::now();
            for (int s = (int)seen; s < 3; ++s)
                stamps[s] = stamps[3];
            tuzTlsDialDestroy(d);
            auto ms = [](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::milli>(b - a).count();
            };
            resolve.push_back(ms(t0, stamps[0]));
            connect.push_back(ms(stamps[0], stamps[1]));
            handshake.push_back(ms(stamps[1], stamps[3]));
            total.push_back(ms(t0, stamps[3]));
        }
    }
    if (!ok) {
        state.SkipWithError("a dial failed");
        return;
    }
    state.counters["resolve_p50_ms"] = percentile(resolve, 0.5);
    state.counters["resolve_p99_ms"] = percentile(resolve, 0.99);
    state.counters["connect_p50_ms"] = percentile(connect, 0.5);
    state.counters["connect_p99_ms"] = percentile(connect, 0.99);
    state.counters["handshake_p50_ms"] = percentile(handshake, 0.5);
    state.counters["handshake_p99_ms"] = percentile(handshake, 0.99);
    state.counters["total_p50_ms"] = percentile(total, 0.5);
    state.counters["total_p99_ms"] = percentile(total, 0.99);
}

}  // namespace

BENCHMARK(oursDial)->Name("ours/full-dial-x25519-p256-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(opensslDial)->Name("libcrypto/full-dial-x25519-p256-aes128gcm")->UseManualTime()->Iterations(1);
BENCHMARK(oursDialLatency)->Name("ours/dial-latency-split")->Iterations(1);

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter("TLS dial / openssl s_time -new (same run, openssl s_server -www)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
