// The tool pipeline's overhead and the planner's worst case: a batch of 64
// trivial READ calls through tarnToolBatchRun (P = 4) against calling the
// same 64 callbacks directly, and planning 4096 calls that each declare 64
// written resources, none overlapping, so no pair may be skipped: once as
// paths (resolution included), once as deep paths sharing no directory
// below the workspace, and once as commands (the waves alone).
// Use --tuz-debug=off for the plain heap.
#include "tarn_internal.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBatch = 64;
constexpr size_t kPlanCalls = 4096;
constexpr size_t kPlanResources = 64;

tarn_result trivial(void *, const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *)
{
    return tarnToolOutputSet(o, true, "ok") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
}

// Declares 64 written resources unique to the call ("d<call>/f<k>"): paths
// for the tool "w" (each resolved against the workspace), commands for "c",
// and for "h" deep paths that share no directory below the workspace, so
// that no resolution can reuse another's walk.
tarn_result manyResources(void *, const tarn_tool_context *c, const char *args, tarn_permission_resource_writer *w,
                          tarn_error *)
{
    char tool = c->sToolName[0];
    tarn_resource_kind kind = tool == 'c' ? TARN_RESOURCE_COMMAND : TARN_RESOURCE_PATH;
    const char *format = tool == 'h' ? "u%s_%zu/a/b/c/d/e/f/g/h/leaf" : "d%s/f%zu";
    char text[64];
    for (size_t k = 0; k < kPlanResources; k++) {
        snprintf(text, sizeof text, format, args, k);
        if (!tarnPermissionResourceWriterAdd(w, kind, TARN_RESOURCE_ACCESS_WRITE, text))
            return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

struct Scratch {
    fs::path dir;
    std::string root;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;
    std::vector<std::array<char, 24>> ids;
    std::vector<pova_tool_call> calls;

    explicit Scratch(uint32_t parallel = 4)
    {
        dir = fs::absolute("tarn_pipeline_bench_" + std::to_string(getpid()));
        fs::create_directories(dir / "ws");
        root = fs::canonical(dir / "ws").string();
        session = povaSessionCreate(nullptr, nullptr);
        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        rc.uMaxEvents = 65536;
        runtime = tarnRuntimeCreate(&rc, nullptr);
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        dc.uMaxParallelTools = parallel;
        definition = tarnAgentDefinitionCreate(&dc, nullptr);
        tarn_agent_options o;
        tarnAgentOptionsInit(&o);
        o.pSession = session;
        o.sWorkspaceRoot = root.c_str();
        agent = tarnAgentCreateWithRuntime(runtime, definition, &o, nullptr);
        tarn_tool_definition d{};
        d.sName = "t";
        d.sDescription = "trivial";
        d.sParametersJson = "{}";
        d.uEffects = TARN_TOOL_EFFECT_READ;
        d.OnExecute = trivial;
        d.bParallelSafe = true;
        tarnAgentRegisterTool(agent, &d, nullptr);
        d.sName = "w";
        d.uEffects = TARN_TOOL_EFFECT_WORKSPACE_WRITE;
        d.OnDescribePermissions = manyResources;
        tarnAgentRegisterTool(agent, &d, nullptr);
        d.sName = "c";
        tarnAgentRegisterTool(agent, &d, nullptr);
        d.sName = "h";
        tarnAgentRegisterTool(agent, &d, nullptr);
    }

    ~Scratch()
    {
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }

    const pova_tool_call *batch(const char *name, size_t count)
    {
        ids.assign(count, {});
        calls.clear();
        for (size_t i = 0; i < count; i++) {
            snprintf(ids[i].data(), ids[i].size(), "%zu", i);
            calls.push_back(pova_tool_call{ids[i].data(), const_cast<char *>(name), ids[i].data()});
        }
        return calls.data();
    }
};

void BatchOurs(benchmark::State &state)
{
    Scratch s(static_cast<uint32_t>(state.range(0)));
    const pova_tool_call *calls = s.batch("t", kBatch);
    std::vector<tarn_tool_batch_result> results(kBatch);
    for (auto _ : state) {
        if (!tarnToolBatchRun(s.agent, calls, kBatch, nullptr, results.data(), nullptr)) {
            state.SkipWithError("batch failed");
            break;
        }
        for (auto &r : results) {
            tuzFree(r.sText);
            r = tarn_tool_batch_result{};
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BatchOurs)->Name("ours/batch-64-calls")->Arg(4)->Arg(1)->UseRealTime();

void BatchDirect(benchmark::State &state)
{
    Scratch s;
    tarn_tool_context context{};
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            tarn_tool_output out;
            tarnToolOutputInit(&out);
            trivial(nullptr, &context, "{}", &out, nullptr);
            benchmark::DoNotOptimize(out.sContent);
            tarnToolOutputUnit(&out);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BatchDirect)->Name("direct/batch-64-calls")->UseRealTime();

void PlanWorstCase(benchmark::State &state, const char *tool)
{
    Scratch s;
    const pova_tool_call *calls = s.batch(tool, kPlanCalls);
    for (auto _ : state) {
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(s.agent, calls, kPlanCalls, nullptr, nullptr);
        /* The deep paths outgrow the wave index's budget, which fences
         * calls instead of growing: more waves, never a failure. */
        if (!plan || (tool[0] != 'h' && tarnToolBatchPlanWaveCount(plan) != 1)) {
            state.SkipWithError("planning failed");
            break;
        }
        state.counters["waves"] = tarnToolBatchPlanWaveCount(plan);
        tarnToolBatchPlanRelease(plan);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPlanCalls));
}
BENCHMARK_CAPTURE(PlanWorstCase, paths, "w")
    ->Name("ours/plan-4096-calls-64-paths")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(PlanWorstCase, unique, "h")
    ->Name("ours/plan-4096-calls-64-unique-deep-paths")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(PlanWorstCase, commands, "c")
    ->Name("ours/plan-4096-calls-64-commands")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn pipeline: ours / direct callback calls", "direct");
    return tuzBenchMain(argc, argv, &reporter);
}
