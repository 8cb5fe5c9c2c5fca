// HTTP serving of the nuvo executable against nginx on the same machine:
// both started on loopback ports with the same number of workers (nginx with
// a private configuration, never the system service) and driven by wrk
// --latency: (a) keep-alive GET of one 1 KiB static file (nginx with
// sendfile on) at 64 and 512 connections, with "Connection: close" on each
// request, and of a 1 MiB file, (b) a RequestProc answering 200 with a short fixed body
// against nginx's "return 200", (c) the sample site's /api/hello (its JSON
// writer and time text, compiled by the host) against the same. Reports requests per second and p99 latency
// as counters, the ratios, and nuvo's system calls per keep-alive request
// counted by strace -c -f over 10,000 requests. Installs wrk and nginx-light
// from Debian when they are missing. NUVO_HTTP_BENCH_SECONDS (default 5)
// sets each wrk run's length; NUVO_BENCH_EXE names another nuvo executable.
// NUVO_BENCH_SERVER_CPUS and NUVO_BENCH_LOAD_CPUS (taskset lists, e.g. "0,1"
// and "2,3") pin both servers to the same cores and wrk to others, so a
// loaded machine compares like with like.
#include "nuvo/core/bench_ports.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kWorkers = 2;

using benchhost::answers;
using benchhost::capture;
using benchhost::freePort;
using benchhost::spawn;
using benchhost::writeFile;

const char *kApp = R"(#include <nuvobase.h>
#include <tuz/http1.h>
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    static const char r[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const char *t = req->head->Target.Data;
    if (req->head->Target.Size >= 4 && t[1] == 'a' && t[2] == 'p' && t[3] == 'i') {
        tuzNetStreamSend(req->tcp, r, sizeof r - 1);
        return NUVO_OK;
    }
    return NUVO_FALLBACK;
}
)";

// The command prefix that pins a process to the cores an environment variable names.
std::vector<std::string> pinned(const char *variable)
{
    const char *cpus = getenv(variable);
    if (!cpus || !*cpus)
        return {};
    return {"/usr/bin/taskset", "-c", cpus};
}

std::vector<std::string> withPrefix(std::vector<std::string> prefix, const std::vector<std::string> &args)
{
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
}

struct Peers {
    fs::path dir;
    uint16_t nuvoPort = 0, sitePort = 0, nginxPort = 0;
    pid_t nuvo = -1, nginx = -1;
    bool ready = false;

    Peers()
    {
        if (capture("command -v wrk nginx strace | wc -l") != "3\n")
            capture("apt-get install -y wrk nginx-light strace >/dev/null 2>&1");
        std::string pattern = (fs::temp_directory_path() / "nuvo-http-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::permissions(dir, fs::perms::all);
        writeFile(dir / "www/file.bin", std::string(1024, 'x'));
        writeFile(dir / "www/large.bin", std::string(1 << 20, 'y'));
        writeFile(dir / "app.c", kApp);
        // The sample application as it ships; the host reads scripts from the site.
        fs::copy_file(NUVO_SITE_APP, dir / "site.c");
        nuvoPort = freePort();
        sitePort = freePort();
        nginxPort = freePort();
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": )" + std::to_string(kWorkers) +
                                         R"(}, "services": [{"class": "http", "name": "bench", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(nuvoPort) + R"(, "devfile": "app.c", "path": "www"},)" +
                                         R"( {"class": "http", "name": "site", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(sitePort) + R"(, "devfile": "site.c", "path": "www"}]})");
        writeFile(dir / "nginx.conf", std::string(geteuid() == 0 ? "user root;\n" : "") + "worker_processes " +
                                          std::to_string(kWorkers) + ";\npid " + (dir / "nginx.pid").string() +
                                          ";\nerror_log " + (dir / "nginx.err").string() +
                                          ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                                          " sendfile on;\n tcp_nopush on;\n keepalive_requests 1000000;\n"
                                          " client_body_temp_path " + (dir / "tmp").string() + ";\n"
                                          " server {\n  listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n  root " +
                                          (dir / "www").string() +
                                          ";\n  location /api { return 200 \"ok\"; }\n }\n}\n");
        // NUVO_BENCH_EXE runs another build of the server (a before/after pair).
        const char *exe = getenv("NUVO_BENCH_EXE");
        std::vector<std::string> pin = pinned("NUVO_BENCH_SERVER_CPUS");
        nuvo = spawn(withPrefix(pin, {exe && *exe ? exe : NUVO_EXE, (dir / "nuvo.json").string()}), dir / "nuvo.log");
        nginx = spawn(withPrefix(pin, {"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                                       "-g", "daemon off;"}),
                      dir / "nginx.log");
        // Start-up is a few hundred milliseconds; the loop bounds the wait.
        for (int i = 0; i < 200 && !(ready = answers(nuvoPort) && answers(sitePort) && answers(nginxPort)); ++i)
            usleep(50000);
    }
    ~Peers()
    {
        for (pid_t pid : {nuvo, nginx})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        fs::remove_all(dir);
    }
};

Peers &peers()
{
    static Peers p;
    return p;
}

struct WrkResult {
    double rps = 0, p99 = 0;
};

// wrk's latency distribution prints " 99%  1.23ms".
double milliseconds(const std::string &text)
{
    double v = atof(text.c_str());
    if (text.find("us") != std::string::npos)
        return v / 1000;
    if (text.find("ms") != std::string::npos)
        return v;
    return v * 1000;
}

// A wrk run: connections, and whether each request asks for the close.
struct Load {
    int Connections = 64;
    bool Close = false;
};

WrkResult wrk(uint16_t port, const char *path, Load load)
{
    const char *seconds = getenv("NUVO_HTTP_BENCH_SECONDS");
    const char *cpus = getenv("NUVO_BENCH_LOAD_CPUS");
    std::string pin = cpus && *cpus ? std::string("taskset -c ") + cpus + " " : "";
    std::string out = capture(pin + "wrk --latency -t2 -c" + std::to_string(load.Connections) +
                              (load.Close ? " -H 'Connection: close'" : "") + " -d" +
                              std::string(seconds ? seconds : "5") + "s http://127.0.0.1:" + std::to_string(port) +
                              path + " 2>&1");
    WrkResult r;
    size_t at = out.find("Requests/sec:");
    if (at != std::string::npos)
        r.rps = atof(out.c_str() + at + 13);
    at = out.find(" 99%");
    if (at != std::string::npos)
        r.p99 = milliseconds(out.substr(at + 4, 16).erase(0, out.substr(at + 4, 16).find_first_not_of(' ')));
    if (out.find("Socket errors") != std::string::npos || out.find("Non-2xx") != std::string::npos)
        fprintf(stderr, "wrk reported errors:\n%s\n", out.c_str());
    return r;
}

std::map<std::string, WrkResult> g_results;

void run(benchmark::State &state, bool nuvo, const char *path, const char *name, Load load = {}, bool site = false)
{
    Peers &p = peers();
    if (!p.ready) {
        state.SkipWithError("nuvo or nginx did not start");
        return;
    }
    WrkResult r;
    for (auto _ : state)
        r = wrk(!nuvo ? p.nginxPort : site ? p.sitePort : p.nuvoPort, path, load);
    state.counters["requests_per_s"] = r.rps;
    state.counters["p99_ms"] = r.p99;
    g_results[std::string(name) + (nuvo ? "/nuvo" : "/nginx")] = r;
    auto other = g_results.find(std::string(name) + "/nginx");
    if (nuvo && other != g_results.end() && other->second.rps > 0)
        state.counters["ratio_to_nginx"] = r.rps / other->second.rps;
}

void BM_StaticFile_Nginx(benchmark::State &state) { run(state, false, "/file.bin", "static"); }
void BM_StaticFile_Nuvo(benchmark::State &state) { run(state, true, "/file.bin", "static"); }
void BM_StaticFile512_Nginx(benchmark::State &state) { run(state, false, "/file.bin", "static512", {512}); }
void BM_StaticFile512_Nuvo(benchmark::State &state) { run(state, true, "/file.bin", "static512", {512}); }
void BM_StaticClose_Nginx(benchmark::State &state) { run(state, false, "/file.bin", "close", {64, true}); }
void BM_StaticClose_Nuvo(benchmark::State &state) { run(state, true, "/file.bin", "close", {64, true}); }
void BM_LargeFile_Nginx(benchmark::State &state) { run(state, false, "/large.bin", "large"); }
void BM_LargeFile_Nuvo(benchmark::State &state) { run(state, true, "/large.bin", "large"); }
void BM_RequestProc_Nginx(benchmark::State &state) { run(state, false, "/api", "proc"); }
void BM_RequestProc_Nuvo(benchmark::State &state) { run(state, true, "/api", "proc"); }
void BM_SiteHello_Nginx(benchmark::State &state) { run(state, false, "/api", "hello"); }
void BM_SiteHello_Nuvo(benchmark::State &state) { run(state, true, "/api/hello", "hello", {}, true); }

// nuvo's system calls over 10,000 keep-alive requests on one connection.
void BM_SyscallsPerRequest(benchmark::State &state, const char *path)
{
    Peers &p = peers();
    if (!p.ready) {
        state.SkipWithError("nuvo did not start");
        return;
    }
    const int requests = 10000;
    std::map<std::string, double> calls;
    for (auto _ : state) {
        fs::path trace = p.dir / "strace.txt";
        pid_t tracer = spawn({"/usr/bin/strace", "-c", "-f", "-o", trace.string(), "-p", std::to_string(p.nuvo)},
                             p.dir / "strace.log");
        if (tracer < 0) {
            state.SkipWithError("strace did not start");
            return;
        }
        usleep(500000);  // strace attaches to every thread before the load starts
        capture("python3 -c \"import http.client\nc=http.client.HTTPConnection('127.0.0.1'," +
                std::to_string(p.nuvoPort) + ")\nfor i in range(" + std::to_string(requests) +
                "):\n c.request('GET','" + path + "'); c.getresponse().read()\"");
        kill(tracer, SIGINT);
        waitpid(tracer, nullptr, 0);
        std::ifstream in(trace);
        std::string line;
        while (std::getline(in, line)) {
            char name[64];
            double pct, secs;
            long usecs, count;
            if (sscanf(line.c_str(), "%lf %lf %ld %ld %*s %63s", &pct, &secs, &usecs, &count, name) == 5 ||
                sscanf(line.c_str(), "%lf %lf %ld %ld %63s", &pct, &secs, &usecs, &count, name) == 5) {
                if (std::string(name) != "total")
                    calls[name] = double(count) / requests;
            }
        }
    }
    double total = 0;
    for (const auto &[name, perRequest] : calls) {
        if (perRequest >= 0.01)
            state.counters[name] = perRequest;
        total += perRequest;
    }
    state.counters["total_per_request"] = total;
}

}  // namespace

BENCHMARK(BM_StaticFile_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticFile_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticFile512_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticFile512_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticClose_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticClose_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LargeFile_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LargeFile_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RequestProc_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RequestProc_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SiteHello_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SiteHello_Nuvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SyscallsPerRequest, static, "/file.bin")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SyscallsPerRequest, proc, "/api")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
