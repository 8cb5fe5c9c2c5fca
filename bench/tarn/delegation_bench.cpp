// Foreground delegations per second through the "agent" tool: each builds a
// child (session, definition, filtered catalogue) whose offline model
// answers at once, runs it and cuts its report; beside it, one offline run
// of the parent itself, the floor a delegation adds its construction to.
// The parent is driven through its session's test driver, which every
// child inherits. Run from a directory on the disk under test.
#include "agent_scratch.h"

#include <benchmark/benchmark.h>

#include "tuz_bench_main.h"

namespace {

constexpr const char *kChildPrompt = "You are the bench child.";

char *dup(const char *s) { return static_cast<char *>(tuzMemDup(s, strlen(s) + 1)); }

pova_result offlineModel(void *, const pova_request *, const pova_stream_callbacks *, pova_response **out,
                         pova_error *)
{
    auto *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    r->sContent = dup("report: nothing to add");
    r->tUsage.uInputTokens = 100;
    r->tUsage.uOutputTokens = 10;
    *out = r;
    return POVA_RESULT_OK;
}

struct Bench {
    tarnbench::AgentScratch scratch{"tarn_delegation_bench"};
    Bench()
    {
        povaSessionSetTestCall(scratch.session, offlineModel, nullptr);
        tarn_subagent_definition_config d;
        tarnSubagentDefinitionConfigInit(&d);
        d.sName = "child";
        d.sDescription = "answers at once";
        d.sSystemPrompt = kChildPrompt;
        tarnAgentReplaceSubagentDefinitions(scratch.agent, &d, 1, nullptr);
    }
};

void ForegroundDelegation(benchmark::State &state)
{
    Bench b;
    const char *args = "{\"name\":\"child\",\"prompt\":\"look around\"}";
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    for (auto _ : state) {
        tarn_error e;
        if (tarnToolAgent(b.scratch.agent, nullptr, args, &out, &e) != TARN_RESULT_OK || !out.bSuccess ||
            !strstr(out.sContent, "success: true")) {
            state.SkipWithError(out.sContent ? out.sContent : e.sMessage);
            break;
        }
        tarnToolOutputUnit(&out);
    }
    tarnToolOutputUnit(&out);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ForegroundDelegation)->Name("ours/foreground-delegation")->UseRealTime();

void ParentRun(benchmark::State &state)
{
    Bench b;
    for (auto _ : state) {
        state.PauseTiming();
        povaSessionTruncateAfter(b.scratch.session, 0, nullptr);
        state.ResumeTiming();
        tarn_run_result r;
        tarn_error e;
        if (tarnAgentRun(b.scratch.agent, "look around", &r, &e) != TARN_RESULT_OK) {
            state.SkipWithError(e.sMessage);
            break;
        }
        tarnRunResultUnit(&r);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ParentRun)->Name("plain/one-call-run")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
