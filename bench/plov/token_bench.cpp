// A token exchange through the OAuth2 HTTP transport (new connection, TLS
// 1.3 handshake, form POST, JSON parse of the answer) against curl posting
// the same form with the same CA and no session reuse. Two servers on
// loopback: the python3 mock provider of the tests and nginx answering the
// token path with a fixed JSON body. curl runs a batch of transfers per
// process and reports each one's time_total, so its process start-up is not
// counted against it.
#include <plov.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/value.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nuvo/core/bench_ports.h"
#include "peer_ratio.h"

// Times a complete token request against each of two loopback servers, once through plovHttpTuz
// and once through curl, and prints how the two rates compare. The servers, their certificates and
// the network engine belong to one Fixture, which is built on the first call of fixture() and
// shared by both benchmark functions. The function ours clocks each request itself, while curl
// hands out times from a queue that curlBatch refills. Both report items per second under names
// that differ only in the part before the slash, and PeerRatioReporter pairs them by that.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Already percent-encoded, since curl's -d posts it as it stands. It also sits inside single
// quotes in a shell command, so it must not contain one.
constexpr const char *kForm = "grant_type=authorization_code&code=SplxlOBeZQQYbYS6WxSbIA"
                              "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&client_id=s6BhdRkqt3"
                              "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

std::string script() { return std::string(NUVO_SOURCE_DIR) + "/tests/plov/http_tuz_peer.py"; }

// A server process, stopped with the benchmark; its stdout is read through
// a pipe.
struct Child {
    // Stays -1 when nothing was spawned, and the destructor then sends no signal: kill with -1
    // would reach every process this user may signal.
    pid_t pid = -1;
    int out = -1;
    explicit Child(const std::vector<std::string> &argv)
    {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the new program. The copy that adddup2 makes
        // on descriptor 1 does not inherit the flag, so stdout alone survives.
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, p[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or line() would never see end of file after the
        // child exits.
        close(p[1]);
        out = p[0];
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    // Blocks until a newline, end of file or an error, and returns what came before it. Reading
    // one byte at a time leaves later output in the pipe.
    std::string line()
    {
        std::string s;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
};

struct Fixture {
    fs::path dir;
    std::string ca;
    Child *python = nullptr;
    Child *nginx = nullptr;
    std::string pythonUrl, nginxUrl;
    plovhttptuz handle = {};
    xnetengine *engine = nullptr;

    Fixture()
    {
        char pattern[] = "/tmp/plov_token_bench_XXXXXX";
        dir = mkdtemp(pattern);
        // The certificates come first: the CA is read just below, and the nginx configuration
        // names the server certificate and key in the same directory.
        benchhost::capture("python3 '" + script() + "' certs '" + dir.string() + "'");
        std::ifstream in(dir / "ca.pem");
        ca.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

        python = new Child({"python3", script(), "serve", "--tls", (dir / "server").string()});
        // Waits for the provider's first line, which carries the port after five leading
        // characters.
        std::string port = python->line().substr(5);
        pythonUrl = "https://localhost:" + port + "/token";

        uint16_t p = benchhost::freePort();
        std::ofstream conf(dir / "nginx.conf");
        // With daemon and master process off, nginx keeps running in the very process Child
        // spawned, so SIGTERM and waitpid act on the server itself.
        conf << "daemon off; master_process off; worker_processes 1; error_log stderr crit; pid "
             << (dir / "nginx.pid").string() << ";\nevents {}\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << dir.string() << ";\n server {\n  listen 127.0.0.1:" << p
             << " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_certificate " << (dir / "server.pem").string()
             << ";\n  ssl_certificate_key " << (dir / "server.key").string()
             << ";\n  location /token {\n   default_type application/json;\n   return 200 "
                "'{\"access_token\":\"at-0123456789\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                "\"refresh_token\":\"rt-0123456789\",\"scope\":\"openid email\"}';\n  }\n }\n}\n";
        conf.close();
        nginx = new Child({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
        // Nginx prints no ready line to wait for, so its port is polled, at most 500 times.
        for (int i = 0; i < 500 && !benchhost::answers(p); i++)
            tuzSleep(10);
        nginxUrl = "https://localhost:" + std::to_string(p) + "/token";

        xnetengineconfig config;
        tuzNetEngineConfigInit(&config);
        engine = tuzNetEngineCreate(&config);
        tuzNetEngineStart(engine);
        plovHttpTuzInit(&handle, engine, ca.c_str(), 10000000);
    }
    ~Fixture()
    {
        // The handle was set up on the engine, so it is cleaned up before the engine is destroyed.
        // The directory goes last, once both servers using it have stopped.
        plovHttpTuzCleanup(&handle);
        tuzNetEngineDestroy(engine);
        delete nginx;
        delete python;
        fs::remove_all(dir);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void ours(benchmark::State &state, const std::string &url)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        char *body = nullptr;
        int32 status = 0;
        bool ok = plovHttpTuz("POST", url.c_str(), kForm, nullptr, &body, &status, &f.handle);
        xvalue *token = ok ? tuzJsonParse({body, strlen(body)}) : nullptr;
        // The time is taken before the value and body are released, so it covers the exchange and
        // the parse but not the freeing.
        state.SetIterationTime(seconds(t0));
        tuzValueRelease(token);
        tuzFree(body);
        if (!token || status != 200) {
            state.SkipWithError(tuzGetError() ? tuzErrorMessage(tuzGetError()) : "no token");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs curl over a batch of transfers and returns each one's time_total.
bool curlBatch(const std::string &url, size_t count, std::deque<double> &times)
{
    // Curl prints one line per transfer, such as "200 0.0045". The Connection: close header and
    // --no-sessionid make each transfer in the process open a new connection with a full
    // handshake.
    std::string command = "curl -s --tlsv1.3 --no-sessionid --cacert '" + (fixture().dir / "ca.pem").string() +
                          "' -H 'Connection: close' -d '" + kForm + "' -w '%{http_code} %{time_total}\\n'";
    for (size_t i = 0; i < count; i++)
        command += " -o /dev/null '" + url + "'";
    std::istringstream lines(benchhost::capture(command));
    int code;
    double t;
    size_t got = 0;
    // Stops at the first status other than 200 or the first unreadable line, which leaves got
    // short of count and makes the batch fail.
    while (lines >> code >> t && code == 200) {
        times.push_back(t);
        got++;
    }
    return got == count;
}

void curl(benchmark::State &state, const std::string &url)
{
    std::deque<double> times;
    for (auto _ : state) {
        // One curl process serves 32 iterations: the first runs the batch, the next 31 only take
        // queued times, and the 33rd runs curl again. Manual timing keeps the wait for the process
        // out of the result.
        if (times.empty() && !curlBatch(url, 32, times)) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(times.front());
        times.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Fixture &f = fixture();
    // The URLs hold ports known only at run time, so the fixture must be up before the benchmarks
    // are registered.
    for (auto [name, url] : {std::pair{"python_provider", f.pythonUrl}, std::pair{"nginx", f.nginxUrl}}) {
        benchmark::RegisterBenchmark((std::string("ours/") + name).c_str(), ours, url)->UseManualTime()->MinTime(2);
        benchmark::RegisterBenchmark((std::string("curl/") + name).c_str(), curl, url)->UseManualTime()->MinTime(2);
    }
    PeerRatioReporter reporter("token exchange, ours / curl (higher is better)", "curl");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
