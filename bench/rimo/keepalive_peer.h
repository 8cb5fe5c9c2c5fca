// The peer of the keep-alive client benchmarks: nginx on loopback (a
// private configuration, one worker process, unlimited keep-alive requests)
// serving a 1 KiB file, and libcurl's easy interface fetching it over one
// reused connection, batch after batch.
#ifndef RIMO_BENCH_KEEPALIVE_PEER_H
#define RIMO_BENCH_KEEPALIVE_PEER_H

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nuvo/core/bench_ports.h"

namespace keepalive_bench {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 1024;

using benchhost::answers;
using benchhost::freePort;


using benchhost::answers;
using benchhost::freePort;

struct Nginx {
    fs::path dir;
    uint16_t port = freePort();
    pid_t pid = -1;
    bool ready = false;
    Nginx()
    {
        std::string pattern = (fs::temp_directory_path() / "rimo-keepalive-bench-XXXXXX").string();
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

inline Nginx &nginx()
{
    static Nginx n;
    return n;
}

inline size_t curlSink(char *, size_t size, size_t n, void *data)
{
    *static_cast<size_t *>(data) += size * n;
    return size * n;
}

// Batches of `batch` GETs with libcurl's easy interface reusing its
// connection; the rate goes to the counter named `counter`.
inline void curlEasyGets(benchmark::State &state, int batch, const char *counter)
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
        for (int i = 0; i < batch; ++i) {
            if (curl_easy_perform(curl) != CURLE_OK) {
                state.SkipWithError("curl failed");
                break;
            }
        }
    }
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    if (bytes != size_t(state.iterations()) * batch * kFileSize)
        state.SkipWithError("short bodies");
    state.counters[counter] = benchmark::Counter(double(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

}  // namespace keepalive_bench

#endif
