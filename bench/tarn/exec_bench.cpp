// The exec tool against the plain system sequence: running /bin/true
// (arguments, environment, capture, process group, JSON result) against
// posix_spawn + waitpid of the same program, and capturing a child that
// writes 256 MiB to stdout into the store against the same child with
// stdout on /dev/null (cat file > /dev/null). Run from a directory on the
// disk under test; it works in a scratch directory there and removes it.
#include "tarn_internal.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_scratch.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kCaptureBytes = size_t(256) << 20;

struct Scratch : tarnbench::AgentScratch {
    std::string big;

    explicit Scratch(bool withBigFile) : AgentScratch("tarn_exec_bench", {.store = true, .artifactWrites = true})
    {
        big = (dir / "big.bin").string();
        if (withBigFile) {
            std::string piece(size_t(1) << 20, 'b');
            FILE *f = fopen(big.c_str(), "wb");
            for (size_t i = 0; f && i < kCaptureBytes / piece.size(); i++)
                fwrite(piece.data(), 1, piece.size(), f);
            if (f)
                fclose(f);
        }
    }

    bool exec(const std::string &args)
    {
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        tarn_result r = tarnToolExec(agent, nullptr, args.c_str(), &out, nullptr);
        bool ok = r == TARN_RESULT_OK && out.bSuccess;
        tarnToolOutputUnit(&out);
        return ok;
    }
};

bool spawnWait(const char *program, char *const argv[], bool devNull)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (devNull)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TrueOurs(benchmark::State &state)
{
    Scratch s(false);
    for (auto _ : state)
        if (!s.exec("{\"argv\":[\"/bin/true\"]}")) {
            state.SkipWithError("exec failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(TrueOurs)->Name("ours/exec-true")->UseRealTime();

void TruePeer(benchmark::State &state)
{
    char program[] = "/bin/true";
    char *argv[] = {program, nullptr};
    for (auto _ : state)
        if (!spawnWait(program, argv, false)) {
            state.SkipWithError("spawn failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(TruePeer)->Name("peer/exec-true")->UseRealTime();

void CaptureOurs(benchmark::State &state)
{
    Scratch s(true);
    std::string args = "{\"argv\":[\"/bin/cat\",\"" + s.big + "\"],\"max_output_bytes\":" +
                       std::to_string(kCaptureBytes) + "}";
    for (auto _ : state) {
        if (!s.exec(args)) {
            state.SkipWithError("capture failed");
            break;
        }
        state.PauseTiming();
        tarnProcessOutputCollect(s.store->root, 1, 0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCaptureBytes));
}
BENCHMARK(CaptureOurs)->Name("ours/capture-256MiB")->Iterations(4)->UseRealTime();

void CapturePeer(benchmark::State &state)
{
    Scratch s(true);
    char program[] = "/bin/cat";
    char *argv[] = {program, s.big.data(), nullptr};
    for (auto _ : state)
        if (!spawnWait(program, argv, true)) {
            state.SkipWithError("cat failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCaptureBytes));
}
BENCHMARK(CapturePeer)->Name("peer/capture-256MiB")->Iterations(4)->UseRealTime();

/* Where the capture's time goes: the same child into a pipe drained in
 * 16 KiB reads and discarded, as the process layer reads it. */
void CapturePipe(benchmark::State &state)
{
    Scratch s(true);
    char program[] = "/bin/cat";
    char *argv[] = {program, s.big.data(), nullptr};
    std::string piece(16384, '\0');
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid;
        int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        while (rc == 0 && read(fds[0], piece.data(), piece.size()) > 0) {
        }
        close(fds[0]);
        int status = 0;
        if (rc != 0 || waitpid(pid, &status, 0) != pid) {
            state.SkipWithError("cat failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCaptureBytes));
}
BENCHMARK(CapturePipe)->Name("pipe-only/capture-256MiB")->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn exec: ours / peer (posix_spawn + waitpid, cat file > /dev/null)", "peer");
    return tuzBenchMain(argc, argv, &reporter);
}
