// The HTTP client against libcurl, both fetching a 1 KiB file from nginx on
// loopback (nginx_origin.h): sequential blocking GETs against the easy
// interface, 64 GETs in flight through the callback form (one engine worker)
// against the multi interface on one thread, and the sequential GETs again
// over TLS 1.3. Each row runs twice: with a new connection (and a full
// handshake) for every request, both sides told not to reuse, and over
// kept connections, both sides reusing them. The last row is the time to
// create (and destroy) a client that loads the system trust store. Run with --tuz-debug=off for the heap without its
// debug tracking; the ratios ours/curl print after the table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <tuz/error.h>
#include <tuz/http_client.h>
#include <tuz/x509.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nginx_origin.h"
#include "one_worker_client.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

using rimo_bench::kFileSize;

// Two origins, since nginx closes every connection or none.
rimo_bench::NginxOrigin &nginx(bool reuse)
{
    static rimo_bench::NginxOrigin closing(false), keeping(true);
    return reuse ? keeping : closing;
}

constexpr int kBatch = 200;
constexpr int kInFlight = 64;

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "?";
}

// The peer's CA as the only trust root, or null.
xtlsverifier *nginxVerifier(bool reuse)
{
    xtlsverifier *verifier = nullptr;
    xx509store *store = tuzX509StoreCreate();
    if (store && tuzX509StoreAddFile(store, nginx(reuse).caFile().c_str(), nullptr)) {
        xtlsverifierconfig vc;
        tuzTlsVerifierConfigInit(&vc);
        vc.Store = store;
        verifier = tuzTlsVerifierCreate(&vc);
    }
    tuzX509StoreFree(store);
    return verifier;
}

// A client trusting the peer's CA for HTTPS that keeps up to kInFlight
// connections, or none.
struct Ours {
    xtlsverifier *verifier;
    rimo_bench::OneWorkerClient side;
    rimoclient *client;

    explicit Ours(bool reuse)
        : verifier(nginxVerifier(reuse)), side([&](rimoclientconfig &c) {
              c.TlsVerifier = verifier;
              c.Pool.MaxIdle = reuse ? kInFlight : 0;
              c.Pool.MaxIdlePerOrigin = reuse ? kInFlight : 0;
          }),
          client(side.client)
    {
    }
    // The client holds its own reference.
    ~Ours()
    {
        if (verifier)
            tuzTlsVerifierRelease(verifier);
    }
};

// Skips the benchmark unless nginx and (when given) our client are up.
bool ready(benchmark::State &state, bool reuse, const Ours *ours = nullptr)
{
    if (!nginx(reuse).ready)
        state.SkipWithError("nginx did not start");
    else if (ours && !ours->client)
        state.SkipWithError(("client: " + errorText()).c_str());
    else
        return true;
    return false;
}

void sequential(benchmark::State &state, bool secure, bool reuse)
{
    Ours ours(reuse);
    if (!ready(state, reuse, &ours))
        return;
    std::string url = nginx(reuse).url(secure);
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
    rimoclientstats stats{};
    if (reuse && tuzHttpClientStats(ours.client, &stats))
        state.counters["calls/connection"] =
            double(stats.RequestsCompleted) / double(stats.ConnectionsOpened ? stats.ConnectionsOpened : 1);
}


size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

void curlSetUp(CURL *curl, bool reuse, const std::string &url, size_t *bytes)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, long(!reuse));
    curl_easy_setopt(curl, CURLOPT_CAINFO, nginx(reuse).caFile().c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_3));
}

void curlSequential(benchmark::State &state, bool secure, bool reuse)
{
    if (!ready(state, reuse))
        return;
    CURL *curl = curl_easy_init();
    size_t bytes = 0;
    curlSetUp(curl, reuse, nginx(reuse).url(secure), &bytes);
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

void oursInFlight(benchmark::State &state, bool reuse)
{
    Ours ours(reuse);
    if (!ready(state, reuse, &ours))
        return;
    Flight flight;
    flight.client = ours.client;
    flight.url = nginx(reuse).url(false);
    for (auto _ : state) {
        if (!flight.run()) {
            state.SkipWithError(("GET: " + errorText()).c_str());
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void curlInFlight(benchmark::State &state, bool reuse)
{
    if (!ready(state, reuse))
        return;
    CURLM *multi = curl_multi_init();
    std::vector<CURL *> handles(kInFlight);
    size_t bytes = 0;
    std::string url = nginx(reuse).url(false);
    for (CURL *&h : handles) {
        h = curl_easy_init();
        curlSetUp(h, reuse, url, &bytes);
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

// The rows, each with a new connection per request and over kept ones.
void registerRows()
{
    struct Row {
        const char *name;
        void (*ours)(benchmark::State &, bool);
        void (*curl)(benchmark::State &, bool);
    };
    static const Row kRows[] = {
        {"sequential-http", [](benchmark::State &s, bool r) { sequential(s, false, r); },
         [](benchmark::State &s, bool r) { curlSequential(s, false, r); }},
        {"in-flight-64-http", oursInFlight, curlInFlight},
        {"sequential-https", [](benchmark::State &s, bool r) { sequential(s, true, r); },
         [](benchmark::State &s, bool r) { curlSequential(s, true, r); }},
    };
    for (bool reuse : {false, true}) {
        for (const Row &row : kRows) {
            std::string name = std::string(row.name) + (reuse ? "-kept" : "");
            benchmark::RegisterBenchmark(("ours/" + name).c_str(), row.ours, reuse)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("curl/" + name).c_str(), row.curl, reuse)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

BENCHMARK(BM_OursCreateClient)->Name("ours/create-client")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    registerRows();
    PeerRatioReporter reporter("HTTP client / libcurl (-kept: over kept connections)", "curl");
    int status = tuzBenchMain(argc, argv, &reporter);
    curl_global_cleanup();
    return status;
}
