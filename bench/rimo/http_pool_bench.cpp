// Sequential keep-alive GETs of a 1 KiB file from nginx on loopback through
// the whole client (tuzHttpClientGetSync, the pool handing the kept
// connection from call to call), against libcurl's easy interface reusing
// its connection. A benchmark iteration is a batch of kBatch requests; the
// counters are requests per second and requests per opened connection.
#include <tuz/error.h>
#include <tuz/http_client.h>

#include "keepalive_peer.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

constexpr int kBatch = 500;

using keepalive_bench::kFileSize;
using keepalive_bench::nginx;

void BM_PooledSequentialGet(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    config.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&config);
    rimoclient *client = engine && tuzNetEngineStart(engine) ? tuzHttpClientCreate(engine, nullptr) : nullptr;
    if (!client) {
        state.SkipWithError("client");
        return;
    }
    std::string url = nginx().url();
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            rimoresult *result = tuzHttpClientGetSync(client, {url.data(), url.size()}, nullptr);
            if (!result) {
                state.SkipWithError(tuzErrorMessage(tuzGetError()));
                break;
            }
            bytes += tuzHttpResponseBody(tuzHttpResultResponse(result)).Size;
            tuzHttpResultDestroy(result);
        }
    }
    rimoclientstats stats{};
    tuzHttpClientStats(client, &stats);
    tuzHttpClientDestroy(client);
    xfuture *closed = tuzHttpClientWaitAsync(client);
    if (closed) {
        tuzFutureWait(closed);
        tuzFutureDestroy(closed);
    }
    xnetenginestats st;
    while (tuzNetEngineStats(engine, &st) && st.LiveObjects != 0)
        std::this_thread::yield();
    tuzNetEngineDestroy(engine);
    if (bytes != size_t(state.iterations()) * kBatch * kFileSize)
        state.SkipWithError("short bodies");
    state.counters["items_per_second"] =
        benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
    state.counters["calls/connection"] =
        double(stats.RequestsCompleted) / double(stats.ConnectionsOpened ? stats.ConnectionsOpened : 1);
}

void BM_CurlSequentialGet(benchmark::State &state)
{
    keepalive_bench::curlEasyGets(state, kBatch, "items_per_second");
}

BENCHMARK(BM_PooledSequentialGet)->Name("ours/sequential-get")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSequentialGet)->Name("libcurl/sequential-get")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("pooled sequential GETs, ours / libcurl easy (higher is better)", "libcurl");
    return tuzBenchMain(argc, argv, &reporter);
}
