// The HTTP client against libcurl, both fetching a 1 KiB file from nginx on
// loopback with a new connection for every request (client_bench_peer.h):
// sequential blocking GETs against the easy interface with
// CURLOPT_FORBID_REUSE, 64 GETs in flight through the callback form (one
// engine worker) against the multi interface on one thread, and the
// sequential GETs again over TLS 1.3 with a full handshake each time. The
// last row is the time to create (and destroy) a client that loads the
// system trust store. Run with --tuz-debug=off for the heap without its
// debug tracking; the ratios ours/curl print after the table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <tuz/error.h>
#include <tuz/http_client.h>
#include <tuz/memory_debug.h>
#include <tuz/x509.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_bench_peer.h"
#include "peer_ratio.h"

namespace {

using client_bench::kFileSize;
using client_bench::nginx;

constexpr int kBatch = 200;
constexpr int kInFlight = 64;

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "?";
}

// A one-worker engine and a client that keeps no connection, trusting the
// peer's CA for HTTPS.
struct Ours {
    xnetengine *engine = nullptr;
    rimoclient *client = nullptr;
    xtlsverifier *verifier = nullptr;

    Ours()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 1;
        engine = tuzNetEngineCreate(&ec);
        if (!engine || !tuzNetEngineStart(engine))
            return;
        xx509store *store = tuzX509StoreCreate();
        if (store && tuzX509StoreAddFile(store, nginx().caFile().c_str(), nullptr)) {
            xtlsverifierconfig vc;
            tuzTlsVerifierConfigInit(&vc);
            vc.Store = store;
            verifier = tuzTlsVerifierCreate(&vc);
        }
        tuzX509StoreFree(store);
        rimoclientconfig c;
        tuzHttpClientConfigInit(&c);
        c.TlsVerifier = verifier;
        c.Pool.MaxIdle = 0; // a new connection per request, as curl is told
        client = tuzHttpClientCreate(engine, &c);
    }
    ~Ours()
    {
        if (client) {
            xfuture *closed = tuzHttpClientWaitAsync(client);
            tuzHttpClientDestroy(client);
            tuzFutureWait(closed);
            tuzFutureDestroy(closed);
        }
        if (verifier)
            tuzTlsVerifierRelease(verifier);
        if (engine) {
            xnetenginestats s;
            while (tuzNetEngineStats(engine, &s) && s.LiveObjects != 0)
                std::this_thread::yield();
            tuzNetEngineDestroy(engine);
        }
    }
    bool ready() const { return client != nullptr; }
};

void sequential(benchmark::State &state, bool secure)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    Ours ours;
    if (!ours.ready()) {
        state.SkipWithError(("client: " + errorText()).c_str());
        return;
    }
    std::string url = nginx().url(secure);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            rimoresult *r = tuzHttpClientGetSync(ours.client, sv(url), nullptr);
            size_t size = tuzHttpResponseBody(tuzHttpResultResponse(r)).Size;
            if (r)
                tuzHttpResultDestroy(r);
            if (size != kFileSize) {
                state.SkipWithError(("GET: " + errorText()).c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_OursSequentialHttp(benchmark::State &state) { sequential(state, false); }
void BM_OursSequentialHttps(benchmark::State &state) { sequential(state, true); }

size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

void curlSetUp(CURL *curl, const std::string &url, size_t *bytes)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nginx().caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_3));
}

void curlSequential(benchmark::State &state, bool secure)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CURL *curl = curl_easy_init();
    size_t bytes = 0;
    curlSetUp(curl, nginx().url(secure), &bytes);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    curl_easy_cleanup(curl);
    if (bytes != size_t(state.iterations()) * kBatch * kFileSize)
        state.SkipWithError("short bodies");
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_CurlSequentialHttp(benchmark::State &state) { curlSequential(state, false); }
void BM_CurlSequentialHttps(benchmark::State &state) { curlSequential(state, true); }

// kInFlight calls at a time until kBatch completed: each Done on the worker
// submits the next.
struct Flight {
    rimoclient *client = nullptr;
    std::string url;
    int toStart = 0, left = 0;
    bool failed = false;
    std::mutex m;
    std::condition_variable cv;

    static void done(rimocall *, const rimocallresult *r, ptr data)
    {
        auto *f = static_cast<Flight *>(data);
        if (tuzHttpResponseBody(r->Response).Size != kFileSize)
            f->failed = true;
        tuzHttpResponseDestroy(r->Response);
        f->submit();
        std::lock_guard<std::mutex> lock(f->m);
        if (--f->left == 0)
            f->cv.notify_all();
    }
    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            if (toStart == 0)
                return;
            toStart--;
        }
        rimocall *call = tuzHttpClientGet(client, sv(url), nullptr, done, this);
        if (!call) {
            std::lock_guard<std::mutex> lock(m);
            failed = true;
            left--;
            cv.notify_all();
            return;
        }
        tuzHttpCallDestroy(call);
    }
    bool run()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            toStart = left = kBatch;
        }
        for (int i = 0; i < kInFlight; i++)
            submit();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return left == 0; });
        return !failed;
    }
};

void BM_OursInFlightHttp(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    Ours ours;
    if (!ours.ready()) {
        state.SkipWithError(("client: " + errorText()).c_str());
        return;
    }
    Flight flight;
    flight.client = ours.client;
    flight.url = nginx().url(false);
    for (auto _ : state) {
        if (!flight.run()) {
            state.SkipWithError(("GET: " + errorText()).c_str());
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_CurlInFlightHttp(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CURLM *multi = curl_multi_init();
    std::vector<CURL *> handles(kInFlight);
    size_t bytes = 0;
    std::string url = nginx().url(false);
    for (CURL *&h : handles) {
        h = curl_easy_init();
        curlSetUp(h, url, &bytes);
    }
    for (auto _ : state) {
        int started = 0, finished = 0;
        for (CURL *h : handles) {
            curl_multi_add_handle(multi, h);
            started++;
        }
        while (finished < kBatch) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL *h = msg->easy_handle;
                if (msg->data.result != CURLE_OK)
                    state.SkipWithError("curl failed");
                finished++;
                curl_multi_remove_handle(multi, h);
                if (started < kBatch) {
                    curl_multi_add_handle(multi, h);
                    started++;
                }
            }
            if (finished < kBatch)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    for (CURL *h : handles)
        curl_easy_cleanup(h);
    curl_multi_cleanup(multi);
    if (bytes != size_t(state.iterations()) * kBatch * kFileSize)
        state.SkipWithError("short bodies");
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

// Creation loads the system store and builds the verifier over it.
void BM_OursCreateClient(benchmark::State &state)
{
    xnetengineconfig ec;
    tuzNetEngineConfigInit(&ec);
    ec.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&ec);
    if (!engine || !tuzNetEngineStart(engine)) {
        state.SkipWithError("engine");
        return;
    }
    for (auto _ : state) {
        rimoclient *c = tuzHttpClientCreate(engine, nullptr);
        if (!c) {
            state.SkipWithError(("client: " + errorText()).c_str());
            break;
        }
        tuzHttpClientDestroy(c);
    }
    tuzNetEngineDestroy(engine);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_OursSequentialHttp)->Name("ours/sequential-http")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSequentialHttp)->Name("curl/sequential-http")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursInFlightHttp)->Name("ours/in-flight-64-http")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlInFlightHttp)->Name("curl/in-flight-64-http")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursSequentialHttps)->Name("ours/sequential-https")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSequentialHttps)->Name("curl/sequential-https")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursCreateClient)->Name("ours/create-client")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--tuz-debug=off") == 0)
            tuzMemDebugEnable(false);
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    PeerRatioReporter reporter("HTTP client / libcurl, new connection per request", "curl");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
