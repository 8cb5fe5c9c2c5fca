// nuvoFetch of a 1 KiB body from nginx on loopback (keep-alive, one worker
// process), as a hosted script calls it, against libcurl's easy interface
// reusing its connection: from one thread and from four. Each fetch is a
// whole bounded request (validation, the shared pooled client, the copied
// response); the counter is fetches per second.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "core/host_internal.h"

#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/sync.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nuvo/core/bench_ports.h"
#include "peer_ratio.h"

namespace fs = std::filesystem;

namespace {

// Requests one thread makes in one benchmark iteration, so that the cost of creating and joining
// the threads is spread over many of them. With four threads an iteration is 4 * 500 = 2000
// fetches.
constexpr int kPerThread = 500;
constexpr size_t kBodySize = 1024;

struct Nginx {
    fs::path Dir;
    // Picked before the constructor body runs, because the configuration text written there
    // already needs it.
    uint16_t Port = benchhost::freePort();
    pid_t Pid = -1;
    bool Ready = false;
    Nginx()
    {
        std::string pattern = (fs::temp_directory_path() / "nuvo-fetch-bench-XXXXXX").string();
        Dir = mkdtemp(pattern.data());
        benchhost::writeFile(Dir / "www/small.bin", std::string(kBodySize, 'x'));
        fs::create_directories(Dir / "logs");
        // With the daemon and the master process off, the spawned process is itself the one that
        // serves, so Pid is the process to signal and wait for. The high keepalive_requests keeps
        // nginx from closing a connection after its default number of requests, which would put
        // reconnects into the measurement.
        benchhost::writeFile(Dir / "nginx.conf",
                             std::string(geteuid() == 0 ? "user root;\n" : "") +
                                 "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                                 (Dir / "nginx.pid").string() + ";\nerror_log " + (Dir / "error.log").string() +
                                 ";\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
                                 " keepalive_requests 100000000;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(Port) + ";\n  root " + (Dir / "www").string() + ";\n }\n}\n");
        Pid = benchhost::spawn({"/usr/sbin/nginx", "-p", Dir.string(), "-c", (Dir / "nginx.conf").string()},
                               Dir / "nginx.out");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Ends at the first answer or after 30 seconds; Ready keeps the result of the last probe,
        // and run() checks it before timing anything.
        while (!(Ready = benchhost::answers(Port)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    ~Nginx()
    {
        // kill() with a pid of -1 would signal every process this user may signal, hence the
        // check. Waiting for the exit comes before the directory is removed under the server.
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        fs::remove_all(Dir);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/small.bin"; }
};

Nginx &nginx()
{
    static Nginx n;
    return n;
}

// The host's engine and fetch service, as start-up makes them.
struct Host {
    nuvoconfig Config{};
    // The engine has to be running and the mutex initialised before the fetch service gets the
    // Config that holds both. There is no destructor: engine and service last until the process
    // ends.
    Host()
    {
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 4;
        Config.Engine = tuzNetEngineCreate(&ec);
        tuzNetEngineStart(Config.Engine);
        Config.FetchMutex = static_cast<xmutex *>(tuzCalloc(1, sizeof(xmutex)));
        tuzMutexInit(Config.FetchMutex);
        nuvoFetchServiceStart(&Config);
    }
};

Host &host()
{
    static Host h;
    return h;
}

// Runs body(n) on threads threads at once; the wall time of the whole.
template <class Body>
double parallel(int threads, Body body)
{
    // Thread creation and joining are inside the measured time, for both peers alike. Each thread
    // gets its own copy of body, so shared state must be captured by reference.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(body);
    for (auto &t : pool)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fetchLoop(bool *failed)
{
    // r.Url points into this string, so it has to outlive the loop.
    const std::string url = nginx().url();
    NUVO_FetchRequest r{};
    r.Size = sizeof r;
    r.Version = NUVO_FETCH_REQUEST_VERSION;
    r.Url = url.c_str();
    r.Timeout = 10000000;
    r.IdleTimeout = 10000000;
    r.MaxBodyBytes = 1 << 20;
    for (int i = 0; i < kPerThread; ++i) {
        NUVO_FetchResponse response;
        if (!nuvoFetch(&r, &response) || response.BodySize != kBodySize)
            *failed = true;
        nuvoFetchResponseUnit(&response);
    }
}

// Returning the full byte count tells libcurl the chunk was taken; a smaller number would fail the
// transfer.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

void curlLoop(bool *failed)
{
    const std::string url = nginx().url();
    // An easy handle must not be used by two threads at once, so each thread makes its own. The
    // handle keeps its connection open between transfers, so only its first request has to
    // connect.
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    for (int i = 0; i < kPerThread; ++i)
        if (curl_easy_perform(easy) != CURLE_OK)
            *failed = true;
    curl_easy_cleanup(easy);
}

template <void (*Loop)(bool *)>
void run(benchmark::State &state)
{
    if (!nginx().Ready) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // Starts the engine ahead of the timed loop, so that the first iteration does not pay for it.
    host();
    const int threads = int(state.range(0));
    bool failed = false;
    for (auto _ : state)
        state.SetIterationTime(parallel(threads, [&] { Loop(&failed); }));
    if (failed)
        state.SkipWithError("a request failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * threads * kPerThread);
}

}  // namespace

BENCHMARK(run<fetchLoop>)->Name("ours/fetch-1KiB-1-thread")->Arg(1)->UseManualTime();
BENCHMARK(run<curlLoop>)->Name("libcurl/fetch-1KiB-1-thread")->Arg(1)->UseManualTime();
BENCHMARK(run<fetchLoop>)->Name("ours/fetch-1KiB-4-threads")->Arg(4)->UseManualTime();
BENCHMARK(run<curlLoop>)->Name("libcurl/fetch-1KiB-4-threads")->Arg(4)->UseManualTime();

int main(int argc, char **argv)
{
    // The heap's debug tracking is for tests; libcurl runs without one.
    tuzMemDebugEnable(false);
    signal(SIGPIPE, SIG_IGN);
    // Has to come before the worker threads: otherwise the first curl_easy_init would do this
    // set-up from inside one of them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return peerRatioMain(argc, argv, "nuvoFetch / libcurl easy (keep-alive, same nginx)", "libcurl");
}
