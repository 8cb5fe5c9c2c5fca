// Sequential keep-alive GETs of a 1 KiB file from nginx on loopback (a
// private configuration, one worker process): one HTTP/1 call after the
// other on the TCP stream each Done hands back, against libcurl's easy
// interface reusing its connection. A benchmark iteration is a batch of
// kBatch requests on one connection; the counter is requests per second.
// Run it with --tuz-debug=off for the heap without its debug tracking.
#include <benchmark/benchmark.h>

#include <tuz/error.h>
#include <tuz/http_exchange.h>
#include <tuz/tcp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "keepalive_peer.h"
#include "tuz_bench_main.h"


namespace {

constexpr int kBatch = 1000;

using keepalive_bench::kFileSize;
using keepalive_bench::nginx;

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

// A chain of calls on one connection, all on the engine's worker: each
// Done checks the body and starts the next call on the transport it got.
struct Chain {
    std::string url;
    int left = 0;
    size_t bytes = 0;
    bool failed = false;
    std::mutex m;
    std::condition_variable cv;
    bool idle = true;
    xnetstream *stream = nullptr; // the reusable transport between batches

    rimo1exchange *exchange() const
    {
        rimorequest *r = tuzHttpRequestCreate(sv(std::string("GET")), sv(url));
        rimo1requestplan *plan = r ? tuzHttp1RequestPrepare(r, nullptr) : nullptr;
        tuzHttpRequestDestroy(r);
        rimo1exchange *x = plan ? tuzHttp1ExchangeCreate(plan, nullptr, nullptr) : nullptr;
        if (!x)
            tuzHttp1RequestPlanDestroy(plan);
        return x;
    }

    static void done(rimo1call *call, const rimo1callresult *r, ptr data)
    {
        auto *c = static_cast<Chain *>(data);
        tuzHttp1CallDestroy(call);
        if (r->Response)
            c->bytes += tuzHttpResponseBody(r->Response).Size;
        tuzHttpResponseDestroy(r->Response);
        if (!r->Reusable) {
            c->failed = true;
            c->stream = nullptr;
            c->finish();
            return;
        }
        c->stream = r->Tcp;
        if (--c->left > 0)
            c->next();
        else
            c->finish();
    }

    // On the worker: the next call over the held stream.
    void next()
    {
        rimo1callevents events;
        tuzHttp1CallEventsInit(&events);
        events.Done = done;
        events.Data = this;
        rimo1exchange *x = exchange();
        xnetstream *s = stream;
        if (!x || !tuzHttp1CallTcp(s, x, nullptr, &events)) {
            fprintf(stderr, "call: %s\n", tuzGetError() ? tuzErrorMessage(tuzGetError()) : "?");
            tuzHttp1ExchangeDestroy(x);
            failed = true;
            finish();
            return;
        }
        stream = nullptr;
    }

    void finish()
    {
        std::lock_guard<std::mutex> lock(m);
        idle = true;
        cv.notify_all();
    }

    // Runs n requests; the first batch dials.
    bool run(xnetengine *engine, int n)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            idle = false;
            left = n;
        }
        if (!stream) {
            xnetaddr a{};
            tuzNetAddrLoopback(&a, 4, nginx().port);
            xnetstreamevents e{};
            e.Open = [](xnetstream *s, ptr d) {
                auto *c = static_cast<Chain *>(d);
                c->stream = tuzNetStreamRef(s);
                c->next();
            };
            e.Close = [](xnetstream *, xnetresult, const xerror *, ptr d) {
                auto *c = static_cast<Chain *>(d);
                c->failed = true;
                c->finish();
            };
            xnetstream *s = tuzNetStreamConnect(engine, &a, 0, nullptr, &e, this);
            if (!s)
                return false;
            tuzNetStreamDestroy(s);
        } else {
            tuzNetEnginePost(engine, 0, [](xnetworker *, ptr d) { static_cast<Chain *>(d)->next(); }, this);
        }
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return idle; });
        return !failed;
    }
};

void BM_CallKeepAliveGet(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    config.Workers = 1;
    xnetengine *engine = tuzNetEngineCreate(&config);
    if (!engine || !tuzNetEngineStart(engine)) {
        state.SkipWithError("engine");
        return;
    }
    Chain chain;
    chain.url = nginx().url();
    for (auto _ : state) {
        if (!chain.run(engine, kBatch)) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    if (chain.bytes != size_t(state.iterations()) * kBatch * kFileSize && !chain.failed)
        state.SkipWithError("short bodies");
    if (xnetstream *s = chain.stream) {
        tuzNetStreamClose(s);
        tuzNetStreamDestroy(s);
    }
    xnetenginestats st;
    while (tuzNetEngineStats(engine, &st) && st.LiveObjects != 0)
        std::this_thread::yield();
    tuzNetEngineDestroy(engine);
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void BM_CurlEasyKeepAliveGet(benchmark::State &state) { keepalive_bench::curlEasyGets(state, kBatch, "requests/s"); }

BENCHMARK(BM_CallKeepAliveGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyKeepAliveGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
