// HTTPS serving of the nuvo executable against nginx with OpenSSL on the
// same machine, both with two workers and the same P-256 certificate made
// by openssl: wrk over keep-alive HTTPS with 64 connections on a 1 MiB
// static file and on a 20-byte RequestProc answer (nginx: "return 200"),
// and full handshakes per second with `openssl s_time -new -www` (a new
// connection per request). Reports requests (or connections) per second
// and the ratio to nginx. Installs wrk and nginx-light from Debian when they
// are missing. NUVO_HTTP_BENCH_SECONDS (default 5) sets each run's length.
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

// Goes into both configurations below, so the two servers cannot drift apart in worker count.
constexpr int kWorkers = 2;

using benchhost::answers;
using benchhost::capture;
using benchhost::freePort;
using benchhost::spawn;
using benchhost::writeFile;

// 20 bytes of body on /api over whichever stream the request came.
const char *kApp = R"(#include <nuvobase.h>
#include <tuz/http1.h>
#include <tuz/tls_stream.h>
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    static const char r[] = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789";
    const char *t = req->head->Target.Data;
    if (req->head->Target.Size >= 4 && t[1] == 'a' && t[2] == 'p' && t[3] == 'i') {
        size_t written;
        if (req->tls)
            tuzTlsStreamSend(req->tls, r, sizeof r - 1, &written);
        else
            tuzNetStreamSend(req->tcp, r, sizeof r - 1);
        return NUVO_OK;
    }
    return NUVO_FALLBACK;
}
)";

// Owns the scratch directory and both server processes. The constructor writes the files, starts
// the servers and waits for them; the destructor undoes this in reverse.
struct Peers {
    fs::path dir;
    uint16_t nuvoPort = 0, nuvoTls = 0, nginxTls = 0;
    pid_t nuvo = -1, nginx = -1;
    // Set by the wait loop once both TLS ports answer. It tries at most 200 times with 50 ms
    // between tries, about 10 seconds of sleep; if a server still does not answer, this stays
    // false and each benchmark skips itself with an error.
    bool ready = false;

    Peers()
    {
        if (capture("command -v wrk nginx openssl | wc -l") != "3\n")
            capture("apt-get install -y wrk nginx-light openssl >/dev/null 2>&1");
        std::string pattern = (fs::temp_directory_path() / "nuvo-https-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        // mkdtemp creates the directory for its owner alone; this opens it to server processes
        // that run under another user.
        fs::permissions(dir, fs::perms::all);
        // Made before either server starts, since both configurations name these two files. With
        // -nodes the key is stored unencrypted, so no server stops to ask for a passphrase.
        capture("cd " + dir.string() +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout site.key"
                " -out site.pem -subj /CN=localhost -days 2 2>/dev/null");
        writeFile(dir / "www/large.bin", std::string(1 << 20, 'y'));
        writeFile(dir / "app.c", kApp);
        // Ports are chosen before the configurations are written because their numbers are spliced
        // into the text.
        nuvoPort = freePort();
        nuvoTls = freePort();
        nginxTls = freePort();
        // The service also gets a plain port, but the readiness check and the measurements use
        // only the TLS one.
        writeFile(dir / "nuvo.json",
                  R"({"engine": {"workers": )" + std::to_string(kWorkers) +
                      R"(}, "services": [{"class": "http", "name": "bench", "ip": "127.0.0.1", "port": )" +
                      std::to_string(nuvoPort) + R"(, "tls": true, "port_tls": )" + std::to_string(nuvoTls) +
                      R"(, "devfile": "app.c", "path": "www",
                      "host_default": {"tls_cert": "site.pem", "tls_key": "site.key"}}]})");
        // Started as root, nginx would otherwise hand its workers to an unprivileged user, hence
        // the user line. The high keepalive_requests keeps nginx from closing connections during a
        // run, which would mix new handshakes into the keep-alive figures. The pid file, error log
        // and temporary bodies stay in the scratch directory, away from a system nginx.
        writeFile(dir / "nginx.conf",
                  std::string(geteuid() == 0 ? "user root;\n" : "") + "worker_processes " + std::to_string(kWorkers) +
                      ";\npid " + (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "nginx.err").string() +
                      ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                      " sendfile on;\n keepalive_requests 1000000;\n client_body_temp_path " +
                      (dir / "tmp").string() + ";\n server {\n  listen 127.0.0.1:" + std::to_string(nginxTls) +
                      " ssl;\n  ssl_certificate " + (dir / "site.pem").string() + ";\n  ssl_certificate_key " +
                      (dir / "site.key").string() + ";\n  root " + (dir / "www").string() +
                      ";\n  location /api { return 200 \"01234567890123456789\"; }\n }\n}\n");
        // NUVO_BENCH_EXE replaces the built executable; set but empty counts as unset.
        const char *exe = getenv("NUVO_BENCH_EXE");
        nuvo = spawn({exe && *exe ? exe : NUVO_EXE, (dir / "nuvo.json").string()}, dir / "nuvo.log");
        // With the daemon turned off nginx stays a direct child, so the pid kept here is the one
        // the destructor can signal and wait for.
        nginx = spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g",
                       "daemon off;"},
                      dir / "nginx.log");
        // Start-up is a few hundred milliseconds; the loop bounds the wait.
        for (int i = 0; i < 200 && !(ready = answers(nuvoTls) && answers(nginxTls)); ++i)
            usleep(50000);
    }
    ~Peers()
    {
        // Both pids start at -1, and kill with -1 would signal every process the user may signal,
        // so only positive ones are touched. Waiting before remove_all keeps the servers from
        // using the directory while it is deleted.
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
    // Started by the first benchmark that asks and shared by the rest; the servers stop when the
    // static is destroyed at program exit.
    static Peers p;
    return p;
}

std::string seconds()
{
    const char *s = getenv("NUVO_HTTP_BENCH_SECONDS");
    // Returned as text because it is only pasted into command lines.
    return s && *s ? s : "5";
}

double after(const std::string &out, const std::string &marker)
{
    // Reads the number that follows marker; atof skips the blanks in between and stops at the
    // first character that is not part of a number. For "Requests/sec:  1234.50" the result is
    // 1234.5, and a missing marker gives 0.
    size_t at = out.find(marker);
    return at == std::string::npos ? 0 : atof(out.c_str() + at + marker.size());
}

double wrk(uint16_t port, const char *path)
{
    std::string out = capture("wrk -t2 -c64 -d" + seconds() + "s https://127.0.0.1:" + std::to_string(port) + path +
                              " 2>&1");
    // Errors are only printed: the rate is still returned, so a figure should be read together
    // with stderr.
    if (out.find("Socket errors") != std::string::npos || out.find("Non-2xx") != std::string::npos)
        fprintf(stderr, "wrk reported errors:\n%s\n", out.c_str());
    return after(out, "Requests/sec:");
}

// s_time prints "N connections in T real seconds, ..."; connections per second.
double handshakes(uint16_t port)
{
    std::string out = capture("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -www /api -time " +
                              seconds() + " 2>&1");
    size_t at = out.find(" connections in ");
    if (at == std::string::npos)
        return 0;
    // The count stands before the marker, so the search goes back to the preceding newline and
    // parsing starts just after it, or at the start of the output when there is none.
    size_t begin = out.rfind('\n', at);
    double connections = atof(out.c_str() + (begin == std::string::npos ? 0 : begin + 1));
    double real = atof(out.c_str() + at + 16);
    return real > 0 ? connections / real : 0;
}

// Results by "name/server", such as "large/nginx", kept across benchmarks so that a nuvo run can
// find its counterpart.
std::map<std::string, double> g_results;

// measure takes a port and returns one rate; it may be a lambda or a plain function such as
// handshakes.
template <typename Measure>
void run(benchmark::State &state, bool nuvo, const char *name, const char *counter, Measure measure)
{
    Peers &p = peers();
    if (!p.ready) {
        state.SkipWithError("nuvo or nginx did not start");
        return;
    }
    double value = 0;
    for (auto _ : state)
        value = measure(nuvo ? p.nuvoTls : p.nginxTls);
    state.counters[counter] = value;
    g_results[std::string(name) + (nuvo ? "/nuvo" : "/nginx")] = value;
    // The ratio appears only when the nginx run of the same name came earlier and measured more
    // than 0; a filter that leaves nginx out therefore drops it. With 1000 for nginx and 1500 for
    // nuvo it is 1.5, so above 1 means nuvo is faster.
    auto other = g_results.find(std::string(name) + "/nginx");
    if (nuvo && other != g_results.end() && other->second > 0)
        state.counters["ratio_to_nginx"] = value / other->second;
}

void large(benchmark::State &state, bool nuvo)
{
    run(state, nuvo, "large", "requests_per_s", [](uint16_t port) { return wrk(port, "/large.bin"); });
}
void proc(benchmark::State &state, bool nuvo)
{
    run(state, nuvo, "proc", "requests_per_s", [](uint16_t port) { return wrk(port, "/api"); });
}
void handshake(benchmark::State &state, bool nuvo)
{
    run(state, nuvo, "handshake", "handshakes_per_s", handshakes);
}

}  // namespace

// One iteration each, because a single measurement already lasts the configured number of seconds.
// Real time is used since the work happens in other processes. Each nginx entry must stay ahead of
// its nuvo entry, or the ratio is lost.
BENCHMARK_CAPTURE(large, nginx, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(large, nuvo, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(proc, nginx, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(proc, nuvo, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(handshake, nginx, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(handshake, nuvo, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
