// The exploration tools on a generated tree of 60,000 small source files
// (scripts/make_explore_tree.py): grep of a literal against ripgrep -F and
// glob "**/*.h" against python3 glob.glob(recursive=True). Rates are files
// per second: the walk stops at 20,000 files, so our rows cover that many
// and say limited=true in their label, while the peers cover all 60,000.
// Run from a directory on the disk under test; the tree is made there and
// removed. Use --tuz-debug=off for the plain heap.
#include "explore_internal.h"

#include <filesystem>
#include <string>

#include <unistd.h>

#include "agent_scratch.h"
#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 60000;
constexpr int kIterations = 5;

struct Tree : tarnbench::AgentScratch {
    Tree() : AgentScratch("tarn_explore_bench")
    {
        std::string command = "python3 " NUVO_SCRIPTS "/make_explore_tree.py '" + root + "' " + std::to_string(kFiles);
        if (system(command.c_str()) != 0)
            fprintf(stderr, "tree generation failed: %s\n", command.c_str());
    }
};

Tree &tree()
{
    static Tree t;
    return t;
}

using Handler = tarn_result (*)(void *, const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *);

void RunOurs(benchmark::State &state, Handler handler, const char *json)
{
    Tree &t = tree();
    tarn_tool_context context{};
    context.pAgent = t.agent;
    context.sWorkspaceRoot = t.root.c_str();
    context.uDeadline = POVA_DEADLINE_NEVER;
    bool limited = false;
    for (auto _ : state) {
        tarn_tool_output output;
        tarnToolOutputInit(&output);
        tarn_error error;
        if (handler(t.agent, &context, json, &output, &error) != TARN_RESULT_OK || !output.bSuccess) {
            state.SkipWithError("tool failed");
            tarnToolOutputUnit(&output);
            break;
        }
        limited = strstr(output.sContent, "limited=true") != nullptr;
        tarnToolOutputUnit(&output);
    }
    state.SetLabel(limited ? "limited=true" : "limited=false");
    state.SetItemsProcessed(int64_t(state.iterations()) * (limited ? int64_t(tarn::kExploreMaxFiles) : kFiles));
}

void RunPeer(benchmark::State &state, const std::string &command)
{
    tree();
    for (auto _ : state) {
        if (system(command.c_str()) != 0) {
            state.SkipWithError("peer failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void GrepOurs(benchmark::State &state)
{
    RunOurs(state, tarnToolGrep, R"({"pattern":"needle","regex":false,"max_results":500})");
}
BENCHMARK(GrepOurs)->Name("ours/grep-literal")->Iterations(kIterations)->UseRealTime();

void GrepPeer(benchmark::State &state)
{
    RunPeer(state, "rg -F --no-ignore -n needle '" + tree().root + "' > /dev/null");
}
BENCHMARK(GrepPeer)->Name("peer/grep-literal")->Iterations(kIterations)->UseRealTime();

void GlobOurs(benchmark::State &state) { RunOurs(state, tarnToolGlob, R"({"pattern":"**/*.h","max_results":1000})"); }
BENCHMARK(GlobOurs)->Name("ours/glob-h")->Iterations(kIterations)->UseRealTime();

void GlobPeer(benchmark::State &state)
{
    RunPeer(state, "python3 -c \"import glob,sys; glob.glob(sys.argv[1] + '/**/*.h', recursive=True)\" '" +
                       tree().root + "'");
}
BENCHMARK(GlobPeer)->Name("peer/glob-h")->Iterations(kIterations)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn exploration: ours / peer (ripgrep -F, python3 glob), files per second", "peer");
    return tuzBenchMain(argc, argv, &reporter);
}
