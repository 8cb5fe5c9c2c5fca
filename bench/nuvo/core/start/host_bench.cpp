// Start-up and shutdown of the nuvo executable (exec to the running line,
// SIGTERM to exit) with an empty configuration and with a 5 MiB site
// appended, and `nuvo pack` of a 50 MiB mixed site against
// `xz --format=lzma -9` compressing the same files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Made once, on the first call, and shared by all benchmarks here, so a site generated for one can
// be reused by another. main() removes it.
fs::path workDir()
{
    static fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "nuvo-bench-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return dir;
}

void writeFile(const fs::path &path, const std::string &data)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Text, JSON-like records and noise: what a site of sources and assets holds.
void makeSite(const fs::path &site, size_t total)
{
    // The fixed seed gives the same files on every run, so times and archive sizes stay
    // comparable.
    std::mt19937_64 gen(42);
    writeFile(site / "nuvo.json", R"({"services": []})");
    const char *words[] = {"request ", "server ", "archive ", "value ", "host ", "static ", "file ", "<div> "};
    size_t made = 0;
    // Files are written whole until the total is reached, so the site can exceed it by up to about
    // 576 KiB, the largest file. The index picks both kind and directory: file 12 is plain words
    // (12 % 3 = 0) and lands in d2/f12.
    for (int i = 0; made < total; ++i) {
        std::string data;
        size_t size = 64 * 1024 + gen() % (512 * 1024);
        data.reserve(size);
        int kind = i % 3;
        while (data.size() < size) {
            if (kind == 0)
                data += words[gen() % 8];
            else if (kind == 1)
                data += "{\"id\":" + std::to_string(gen() % 100000) + ",\"name\":\"" + words[gen() % 8] + "\"}\n";
            else
                data.push_back(char(gen()));
        }
        writeFile(site / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), data);
        made += data.size();
    }
}

// Out is the read end of the pipe on the child's standard output. Each Child has to go through
// finish() once, which closes Out and reaps Pid.
struct Child {
    pid_t Pid = -1;
    FILE *Out = nullptr;
};

Child spawn(const std::string &exe, const std::vector<std::string> &args)
{
    int fds[2];
    // Both pipe ends close by themselves at exec; the copy dup2 makes as descriptor 1 does not
    // carry that flag and stays open for the child's output.
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    Child c;
    c.Pid = fork();
    if (c.Pid == 0) {
        dup2(fds[1], 1);
        std::vector<char *> argv{const_cast<char *>(exe.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers
        // copied from the parent; the parent then sees end of file and waitRunning() returns
        // false.
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file and finish()
    // would hang.
    close(fds[1]);
    c.Out = fdopen(fds[0], "r");
    return c;
}

bool waitRunning(Child &c)
{
    char line[4096];
    while (fgets(line, sizeof line, c.Out))
        if (strstr(line, "[nuvo] running"))
            return true;
    return false;
}

int finish(Child &c)
{
    char buffer[4096];
    // Reading to the end keeps the child from blocking on a full pipe while it shuts down.
    while (fread(buffer, 1, sizeof buffer, c.Out) > 0) {
    }
    fclose(c.Out);
    int status = 0;
    waitpid(c.Pid, &status, 0);
    return status;
}

// Reports exec to the running line, and SIGTERM to exit, in milliseconds.
void startStop(benchmark::State &state, const std::string &exe, const std::vector<std::string> &args)
{
    double startMs = 0, stopMs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Child c = spawn(exe, args);
        // A false result means the output ended without the line. finish() is still needed then,
        // to close the pipe and reap the child.
        if (!waitRunning(c)) {
            state.SkipWithError("no running line");
            finish(c);
            return;
        }
        auto t1 = Clock::now();
        kill(c.Pid, SIGTERM);
        finish(c);
        auto t2 = Clock::now();
        startMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        stopMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        // The reported time is the whole cycle; the two counters split it into its halves,
        // averaged over the iterations.
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["start_ms"] = startMs / double(state.iterations());
    state.counters["stop_ms"] = stopMs / double(state.iterations());
}

void BM_StartStopEmpty(benchmark::State &state)
{
    fs::path config = workDir() / "empty/nuvo.json";
    writeFile(config, R"({"services": []})");
    startStop(state, NUVO_EXE, {config.string()});
}

void BM_StartStopPacked5MiB(benchmark::State &state)
{
    fs::path packed = workDir() / "packed5/nuvo";
    // Packing is preparation and stays outside the timed loop; a second call finds the file and
    // skips it.
    if (!fs::exists(packed)) {
        makeSite(workDir() / "site5", 5u << 20);
        fs::create_directories(packed.parent_path());
        std::string cmd = std::string(NUVO_EXE) + " pack " + (workDir() / "site5").string() + " -o " +
                          packed.string() + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("pack failed");
            return;
        }
    }
    startStop(state, packed.string(), {});
}

// Both compression benchmarks take their input from here, whichever runs first creating it, so
// they work on the same files.
fs::path site50()
{
    fs::path site = workDir() / "site50";
    if (!fs::exists(site))
        makeSite(site, 50u << 20);
    return site;
}

void BM_Pack50MiB(benchmark::State &state)
{
    fs::path site = site50(), out = workDir() / "out50";
    std::string cmd = std::string(NUVO_EXE) + " pack " + site.string() + " -o " + out.string() + " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("pack failed");
    // Taking off the size of the plain executable leaves only what packing added, which is what
    // compares with the xz total.
    state.counters["archive_MiB"] = double(fs::file_size(out) - fs::file_size(NUVO_EXE)) / (1 << 20);
}

// The peer: xz in its LZMA1 format at preset 9 over every file of the site.
void BM_Xz50MiB(benchmark::State &state)
{
    fs::path site = site50(), out = workDir() / "xz50";
    // One shell and one xz run per file, each on a single thread. The path becomes a flat name so
    // that all results fit in one directory: ./d2/f12 gives ._d2_f12.lzma.
    std::string cmd = "cd " + site.string() + " && find . -type f -exec sh -c 'xz --format=lzma -9 -T1 -c \"$1\" > " +
                      out.string() + "/$(echo \"$1\" | tr / _).lzma' _ {} \\;";
    fs::create_directories(out);
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("xz failed");
    uintmax_t total = 0;
    for (auto &e : fs::directory_iterator(out))
        total += e.file_size();
    state.counters["archive_MiB"] = double(total) / (1 << 20);
}

}  // namespace

// Fixed iteration counts keep the library from repeating these slow runs until it has enough time
// measured.
BENCHMARK(BM_StartStopEmpty)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartStopPacked5MiB)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pack50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xz50MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(workDir());
    return 0;
}
