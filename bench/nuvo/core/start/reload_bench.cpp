// Reloads of the sample site (examples/site) in the release nuvo: the time
// from submitting a reload of its server to NUVO_RELOAD_SUCCEEDED (median
// of 20), and wrk's requests per second and p99 latency on GET /api/hello
// during 10 reloads against the same run without reloads (the peer); the
// wrk runs also count failed requests (socket errors and non-2xx answers),
// which must stay 0. A small control server submits and queries reloads.
#include "nuvo/core/bench_ports.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "examples/site";

// Source of the control script, which Site writes out as ctl.c. A target whose second character is
// 's' submits a reload and answers its id; any other is read as a query with the id from the
// fourth character on: /q/17 gives 0 * 10 + 1 = 1, then 1 * 10 + 7 = 17. The answer is the state
// as a number, or -1 when the query fails.
const char *kControl = R"(#include <nuvobase.h>
#include <tuz.h>
#include <tcclib.h>
static void answer(NUVO_HttpReq *req, const char *body)
{
    char head[96];
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", (unsigned)strlen(body));
    tuzNetStreamSend(req->tcp, head, n);
    tuzNetStreamSend(req->tcp, body, strlen(body));
}
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    char body[64];
    const char *t = req->head->Target.Data;
    if (req->head->Target.Size > 1 && t[1] == 's') {
        snprintf(body, sizeof body, "%llu", (unsigned long long)nuvoReloadServerSubmit("site"));
    } else {
        NUVO_ReloadId id = 0;
        NUVO_ReloadResult r;
        for (size_t i = 3; i < req->head->Target.Size; ++i)
            id = id * 10 + (NUVO_ReloadId)(t[i] - '0');
        snprintf(body, sizeof body, "%d", nuvoReloadQuery(id, &r) ? (int)r.State : -1);
    }
    answer(req, body);
    return NUVO_OK;
}
)";

using benchhost::freePort;

// A keep-alive client of the control server.
class Control {
public:
    // Nothing connects here: get() does so when there is no open socket, and again after a
    // failure. Requests and answers pair up by order on one socket, so a Control belongs to one
    // thread.
    explicit Control(uint16_t port) : port_(port) {}
    ~Control()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The body of GET path, or "" when the server is not there.
    std::string get(const std::string &path)
    {
        if (fd_ < 0 && !connectNow())
            return "";
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL makes writing to a closed connection an error here instead of a SIGPIPE
        // that would end the process.
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return drop();
        std::string in;
        char buffer[512];
        size_t end;
        // TCP may deliver the answer in pieces of any size, so reading goes on until the blank
        // line that ends the head.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return drop();
            in.append(buffer, size_t(n));
        }
        size_t at = in.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        // The 4 is the blank line's own bytes. For the body "17" the control script's head ends at
        // offset 34, so reading stops once 34 + 4 + 2 = 40 bytes are in.
        while (in.size() < end + 4 + length) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return drop();
            in.append(buffer, size_t(n));
        }
        return in.substr(end + 4, length);
    }

private:
    bool connectNow()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return true;
        // Closing the refused socket and resetting fd_ lets the next get() start afresh, which the
        // polling in Site's constructor depends on.
        drop();
        return false;
    }
    std::string drop()
    {
        close(fd_);
        fd_ = -1;
        return "";
    }
    uint16_t port_;
    int fd_ = -1;
};

// The sample site with the control server beside it, served by nuvo.
class Site {
public:
    Site()
    {
        char pattern[] = "/tmp/nuvo-reload-bench-XXXXXX";
        dir_ = mkdtemp(pattern);
        fs::copy(kSite, dir_, fs::copy_options::recursive);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the server is forked.
        std::ofstream(dir_ / "ctl.c") << kControl;
        web = freePort();
        ctl = freePort();
        std::ofstream(dir_ / "nuvo.json")
            << R"({"engine": {"workers": 2}, "services": [
 {"class": "app", "name": "site", "ip": "127.0.0.1", "port": )"
            << web << R"(, "devfile": "app.c", "path": "public",
  "host_default": {"static": {"error_pages": {"404": "404.html"}}}},
 {"class": "http", "name": "ctl", "ip": "127.0.0.1", "port": )"
            << ctl << R"(, "devfile": "ctl.c"}]})";
        pid_ = fork();
        if (pid_ == 0) {
            FILE *null = fopen("/dev/null", "w");
            // Keeps the server's output from mixing with the benchmark's report.
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
            execl(NUVO_EXE, NUVO_EXE, (dir_ / "nuvo.json").c_str(), nullptr);
            _exit(127);
        }
        // Any non-empty answer, even -1, shows that the control server is up. The loop sleeps for
        // about 10 s at most (20000 * 0.5 ms) and the constructor then returns regardless; with no
        // server there, reload() gives -1.
        Control probe(ctl);
        for (int i = 0; i < 20000 && probe.get("/q/0").empty(); ++i)
            usleep(500);
    }
    ~Site()
    {
        // The server must have exited before its directory is removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    // Submits a reload of the site and waits for its final state.
    int reload(Control &control)
    {
        std::string id = control.get("/s");
        // An empty id means the control server could not be reached, and 0 counts as a refused
        // submission.
        if (id.empty() || id == "0")
            return -1;
        for (;;) {
            std::string state = control.get("/q/" + id);
            if (state.empty() || state == "-1")
                return -1;
            // States below 3 count as still in progress and are asked for again without a pause,
            // so the measured time is not rounded up to a sleep. 3 is the success the callers test
            // for; a higher state is returned as it is.
            if (std::stoi(state) >= 3)
                return std::stoi(state);
        }
    }
    uint16_t web = 0;
    uint16_t ctl = 0;

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

void BM_ReloadSubmitToSucceeded(benchmark::State &state)
{
    Site site;
    // The connection is made by the first request, so the measured time includes one loopback
    // connect, while starting the site is left out.
    Control control(site.ctl);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int outcome = site.reload(control);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (outcome != 3) {
            state.SkipWithError("reload did not succeed");
            break;
        }
    }
}
// One iteration per repetition makes each reload a sample of its own, on a fresh site, from which
// the median is taken.
BENCHMARK(BM_ReloadSubmitToSucceeded)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The first capture group as a number, or 0 when the pattern is not found. That default suits wrk,
// which prints its error lines only when there were errors.
double number(const std::string &text, const std::string &pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stod(m[1]) : 0;
}

// wrk for 4 s on GET /api/hello; with reloads, 10 spread over the run.
void BM_WrkDuringReloads(benchmark::State &state)
{
    const int reloads = int(state.range(0));
    for (auto _ : state) {
        Site site;
        std::string command = "wrk -t2 -c32 -d4s --latency http://127.0.0.1:" + std::to_string(site.web) +
                              "/api/hello 2>&1";
        std::string out;
        int failedReloads = 0;
        std::thread reloader([&] {
            Control control(site.ctl);
            for (int i = 0; i < reloads; ++i) {
                // The pause before each reload spreads them out: ten take at least 3 s of wrk's 4
                // s. With no reloads the thread ends at once.
                usleep(300000);
                failedReloads += site.reload(control) != 3;
            }
        });
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe))
                out += buffer;
            pclose(pipe);
        }
        // failedReloads is written by the other thread and may only be read after this join.
        reloader.join();
        // wrk picks the unit by size, so each is tried in turn and turned into milliseconds:
        // 850.00us becomes 0.85 and 1.20s becomes 1200. The unit must follow the digits directly,
        // so the pattern for seconds cannot match "ms".
        double p99 = number(out, R"(99%\s+([0-9.]+)ms)");
        if (p99 == 0)
            p99 = number(out, R"(99%\s+([0-9.]+)us)") / 1000.0;
        if (p99 == 0)
            p99 = number(out, R"(99%\s+([0-9.]+)s)") * 1000.0;
        state.counters["rps"] = number(out, R"(Requests/sec:\s+([0-9.]+))");
        state.counters["p99_ms"] = p99;
        state.counters["non2xx"] = number(out, R"(Non-2xx or 3xx responses:\s+(\d+))");
        // The four kinds are added up: "connect 0, read 3, write 0, timeout 2" counts as 5.
        state.counters["socket_errors"] = number(out, R"(connect (\d+))") + number(out, R"(read (\d+))") +
                                          number(out, R"(write (\d+))") + number(out, R"(timeout (\d+))");
        state.counters["failed_reloads"] = failedReloads;
        // No rate means wrk did not run or failed; its error output was captured too, so the
        // message shows the cause.
        if (state.counters["rps"] == 0)
            state.SkipWithError(("wrk: " + out).c_str());
    }
}
// The row with 0 is the baseline. Real time is used because this process mostly waits for wrk,
// which its own CPU time would not show.
BENCHMARK(BM_WrkDuringReloads)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
