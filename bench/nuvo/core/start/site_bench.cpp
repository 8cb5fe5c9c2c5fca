// The sample site (examples/site): compiling and relocating its app.c in
// process through nuvoTccCreate (median of 20), as it is and with <tuz.h>
// for its runtime headers, and the time from exec to
// the first answered GET /api/hello of nuvo on the site directory and of the
// packed single-file executable, against nginx from exec to its first
// answer; the packed file's size is the packed run's "bytes" counter; and the
// steps of a start on the site directory, each timed from exec.
#include "core/compile/tcc_internal.h"

#include "nuvo/core/bench_ports.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "examples/site";

struct Runtime {
    Runtime() { nuvoVfsRuntimeInit(); }
    ~Runtime() { nuvoVfsRuntimeShutdown(); }
} g_runtime;

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample as it is, or with its runtime modules replaced by <tuz.h>,
// which an application may include instead to have them all.
std::string sampleText(bool umbrella)
{
    std::string text = readAll(kSite / "app.c");
    if (!umbrella)
        return text;
    std::string out;
    bool placed = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, end - at);
        if (line.starts_with("#include <tuz/")) {
            if (!placed)
                out += "#include <tuz.h>\n";
            placed = true;
        } else {
            out += line;
        }
        at = end;
    }
    return out;
}

void BM_SampleCompile(benchmark::State &state, bool umbrella)
{
    std::string text = sampleText(umbrella);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        nuvo_tcc_config c;
        nuvoTccConfigInit(&c);
        c.ApplicationVfs = nullptr;
        c.ApplicationRoot = nullptr;
        TCCState *s = nuvoTccCreate(&c, "/app/app.c", reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                    nullptr);
        if (!s || tcc_add_file(s, "/app/app.c") < 0 || tcc_relocate(s, TCC_RELOCATE_AUTO) < 0) {
            state.SkipWithError("the sample did not compile");
            if (s)
                tcc_delete(s);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        tcc_delete(s);
    }
}
void medianOf20(benchmark::internal::Benchmark *b)
{
    b->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_SampleCompile, modules, false)->Apply(medianOf20);
BENCHMARK_CAPTURE(BM_SampleCompile, umbrella, true)->Apply(medianOf20);

using benchhost::freePort;

// One GET on a fresh connection; true on a 200 answer.
bool answered(uint16_t port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        char head[16] = {};
        ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
             recv(fd, head, 12, MSG_WAITALL) == 12 && std::string(head, 12) == "HTTP/1.1 200";
    }
    close(fd);
    return ok;
}

// Started with posix_spawn, which does not copy this process's page tables
// the way fork does: that copy is not part of a start. The output goes to
// the pipe's write end when one is given (both ends closed in the child
// after that), else to /dev/null. -1 when it did not start.
pid_t spawn(const std::vector<std::string> &args, const fs::path &cwd, const int *pipe = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipe) {
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe[0]);
        posix_spawn_file_actions_addclose(&actions, pipe[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exec to the first 200 on path, polling as fast as connections are refused.
void firstAnswer(benchmark::State &state, const std::function<std::vector<std::string>(uint16_t)> &command,
                 const fs::path &cwd, const std::string &path)
{
    for (auto _ : state) {
        uint16_t port = freePort();
        auto start = std::chrono::steady_clock::now();
        pid_t pid = spawn(command(port), cwd);
        if (pid < 0) {
            state.SkipWithError("the server did not start");
            break;
        }
        bool ok = false;
        for (int i = 0; i < 200000 && !(ok = answered(port, path)); ++i)
            usleep(200);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!ok) {
            state.SkipWithError("no answer");
            break;
        }
    }
}

struct Scratch {
    fs::path Dir;
    Scratch()
    {
        char pattern[] = "/tmp/nuvo-site-bench-XXXXXX";
        Dir = mkdtemp(pattern);
        fs::permissions(Dir, fs::perms::all);
    }
    ~Scratch() { fs::remove_all(Dir); }
};

void BM_FirstAnswerDirectory(benchmark::State &state)
{
    firstAnswer(
        state, [](uint16_t port) { return std::vector<std::string>{NUVO_EXE, (kSite / "nuvo.json").string(), "--port", std::to_string(port)}; },
        kSite, "/api/hello");
}

void BM_FirstAnswerPacked(benchmark::State &state)
{
    Scratch scratch;
    fs::path app = scratch.Dir / "site-app";
    std::string pack = std::string(NUVO_EXE) + " pack " + kSite.string() + " -o " + app.string() + " >/dev/null";
    if (std::system(pack.c_str()) != 0) {
        state.SkipWithError("pack failed");
        return;
    }
    firstAnswer(
        state, [&](uint16_t port) { return std::vector<std::string>{app.string(), "--port", std::to_string(port)}; },
        scratch.Dir, "/api/hello");
    state.counters["bytes"] = double(fs::file_size(app));
}

void BM_FirstAnswerNginx(benchmark::State &state)
{
    Scratch scratch;
    fs::path conf = scratch.Dir / "nginx.conf";
    fs::create_directories(scratch.Dir / "tmp");
    auto command = [&](uint16_t port) {
        std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid "
                            << (scratch.Dir / "nginx.pid").string() << ";\nerror_log "
                            << (scratch.Dir / "nginx.err").string()
                            << ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path "
                            << (scratch.Dir / "tmp").string() << ";\n server {\n  listen 127.0.0.1:" << port
                            << ";\n  root " << (kSite / "public").string() << ";\n }\n}\n";
        return std::vector<std::string>{"/usr/sbin/nginx", "-p", scratch.Dir.string(), "-c", conf.string(), "-g",
                                        "daemon off;"};
    };
    firstAnswer(state, command, scratch.Dir, "/index.html");
}

// The steps of a start on the sample site, from exec: each step ends with the
// host's own line (read from its output as it is written) and the last with
// the first answered GET /api/hello. Counters are the medians over ten starts
// in milliseconds from exec: banner (loading and static set-up), config,
// engine (workers started), compile (the script loaded: compiled in parallel
// with the engine start), listen (bound), running, answer.
void BM_StartupSteps(benchmark::State &state)
{
    const std::vector<std::pair<const char *, const char *>> marks = {
        {"banner", "[nuvo] Nuvo "},          {"config", "[nuvo] config loaded"},
        {"engine", "[nuvo] engine started"}, {"compile", "[nuvo] script loaded"},
        {"listen", "http bound on"},         {"running", "[nuvo] running"}};
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        for (int run = 0; run < 10; ++run) {
            uint16_t port = freePort();
            int out[2];
            if (pipe(out) != 0) {
                state.SkipWithError("pipe");
                return;
            }
            auto start = std::chrono::steady_clock::now();
            auto since = [&] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            };
            pid_t pid = spawn({NUVO_EXE, (kSite / "nuvo.json").string(), "--port", std::to_string(port)}, kSite, out);
            close(out[1]);
            if (pid < 0) {
                close(out[0]);
                state.SkipWithError("nuvo did not start");
                return;
            }
            FILE *lines = fdopen(out[0], "r");
            char line[1024];
            size_t next = 0;
            while (next < marks.size() && fgets(line, sizeof line, lines))
                for (size_t m = next; m < marks.size(); ++m)
                    if (strstr(line, marks[m].second)) {
                        times[marks[m].first].push_back(since());
                        next = m + 1;
                        break;
                    }
            bool ok = next == marks.size();
            for (int i = 0; ok && i < 200000 && !(ok = answered(port, "/api/hello")); ++i)
                usleep(200);
            if (ok)
                times["answer"].push_back(since());
            kill(pid, SIGTERM);
            fclose(lines);
            waitpid(pid, nullptr, 0);
            if (!ok) {
                state.SkipWithError("no answer");
                return;
            }
        }
    }
    for (auto &[name, values] : times) {
        std::sort(values.begin(), values.end());
        state.counters[name + "_ms"] = values[values.size() / 2];
    }
}

BENCHMARK(BM_StartupSteps)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerDirectory)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerPacked)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerNginx)->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
