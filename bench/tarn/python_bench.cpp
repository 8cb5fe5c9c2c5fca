// The python tool's persistent interpreter against starting one per
// snippet: a call printing 1 (Base64 line, marker, reader thread, output)
// against posix_spawn of python3 -c 'print(1)' with its stdout read from a
// pipe and the child reaped. Run from a directory on the disk under test.
#include "tarn_internal.h"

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

constexpr const char *kPython = "/usr/bin/python3";

void PrintOurs(benchmark::State &state)
{
    tarnbench::AgentScratch s("tarn_python_bench", {.pythonPath = kPython});
    const char *args = "{\"code\":\"print(1)\"}";
    for (auto _ : state) {
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        tarn_result r = tarnToolPython(s.agent, nullptr, args, &out, nullptr);
        bool ok = r == TARN_RESULT_OK && out.bSuccess && out.sContent && strcmp(out.sContent, "1\n") == 0;
        tarnToolOutputUnit(&out);
        if (!ok) {
            state.SkipWithError("python call failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(PrintOurs)->Name("ours/python-print-1")->UseRealTime();

bool spawnPrint()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    char program[] = "/usr/bin/python3", flag[] = "-c", code[] = "print(1)";
    char *argv[] = {program, flag, code, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string got;
    char buffer[64];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && got == "1\n";
}

void PrintPeer(benchmark::State &state)
{
    for (auto _ : state)
        if (!spawnPrint()) {
            state.SkipWithError("python3 -c failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(PrintPeer)->Name("peer/python-print-1")->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn python: persistent interpreter / python3 -c per call", "peer");
    return tuzBenchMain(argc, argv, &reporter);
}
