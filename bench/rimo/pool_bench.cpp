// Sequential keep-alive GETs of a 1 KiB file from nginx on loopback through
// the whole client (tuzHttpClientGetSync, the pool handing the kept
// connection from call to call), against libcurl's easy interface reusing
// its connection. A benchmark iteration is a batch of kBatch requests; the
// counters are requests per second and requests per opened connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuz/error.h>
#include <tuz/http_client.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nuvo/core/bench_ports.h"
#include "peer_ratio.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBatch = 500;
constexpr size_t kFileSize = 1024;

struct Nginx {
    fs::path dir;
    uint16_t port = benchhost::freePort();
    pid_t pid = -1;
    bool ready = false;
    Nginx()
    {
        std::string pattern = (fs::temp_directory_path() / "rimo-pool-bench-XXXXXX").string();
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
        while (!(ready = benchhost::answers(port)) && std::chrono::steady_clock::now() < deadline)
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

size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

void BM_CurlSequentialGet(benchmark::State &state)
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
    state.counters["items_per_second"] =
        benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PooledSequentialGet)->Name("ours/sequential-get")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSequentialGet)->Name("libcurl/sequential-get")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter("pooled sequential GETs, ours / libcurl easy (higher is better)", "libcurl");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
