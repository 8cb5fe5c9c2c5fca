// Sequential keep-alive GETs of a 1 KiB file from nginx on loopback (a
// private configuration, one worker process): one HTTP/1 call after the
// other on the TCP stream each Done hands back, against libcurl's easy
// interface reusing its connection. A benchmark iteration is a batch of
// kBatch requests on one connection; the counter is requests per second.
// Run it with --tuz-debug=off for the heap without its debug tracking.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuz/error.h>
#include <tuz/http_exchange.h>
#include <tuz/tcp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "nuvo/core/bench_ports.h"
#include "tuz_bench_main.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBatch = 1000;
constexpr size_t kFileSize = 1024;

using benchhost::answers;
using benchhost::freePort;

struct Nginx {
    fs::path dir;
    uint16_t port = freePort();
    pid_t pid = -1;
    bool ready = false;
    Nginx()
    {
        std::string pattern = (fs::temp_directory_path() / "rimo-call-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::create_directories(dir / "www");
        fs::create_directories(dir / "logs");
        std::ofstream(dir / "www/file.bin") << std::string(kFileSize, 'x');
        std::ofstream(dir / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string() << ";\n"
            << "events { worker_connections 64; }\nhttp {\n access_log off;\n keepalive_requests 100000000;\n"
            << " client_body_temp_path " << (dir / "tmp").string() << ";\n server {\n  listen 127.0.0.1:" << port
            << ";\n  root " << (dir / "www").string() << ";\n }\n}\n";
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(ready = answers(port)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    ~Nginx()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/file.bin"; }
};

Nginx &nginx()
{
    static Nginx n;
    return n;
}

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

size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

void BM_CurlEasyKeepAliveGet(benchmark::State &state)
{
    if (!nginx().ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();
    size_t bytes = 0;
    std::string url = nginx().url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlSink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (bytes != size_t(state.iterations()) * kBatch * kFileSize)
        state.SkipWithError("short bodies");
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CallKeepAliveGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyKeepAliveGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
