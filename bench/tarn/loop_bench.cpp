// One agent run of 20 model cycles (19 calls of a trivial READ tool, then a
// final answer) against an offline model, with session saving off and on,
// against the same 20 model calls and 19 tool calls made directly by the
// session's tool loop with the agent's executor binding. Run from a
// directory on the disk under test; it works in a scratch directory there.
#include "tarn_internal.h"

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "peer_ratio.h"
#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

// Counts model calls, not tool calls: cycles 0 to 18 ask for the tool and cycle 19 answers. Both
// benchmarks compare a run's own count with it, so a run that stops early is reported as an error
// instead of a fast result.
constexpr int kCycles = 20;

// The length includes the terminating zero, so the copy is a complete C string on the tuz heap,
// like the response that carries it.
char *dup(const char *s) { return static_cast<char *>(tuzMemDup(s, strlen(s) + 1)); }

// Answers with one "peek" call until the last cycle, then with text; the
// cycle is the number of assistant messages since the last user prompt.
pova_result offlineModel(void *, const pova_request *request, const pova_stream_callbacks *, pova_response **out,
                         pova_error *)
{
    // No state is kept between calls; the position comes from the history alone. A user message
    // resets the count, an assistant message adds one and other roles leave it: user, assistant,
    // tool, assistant, tool gives 2.
    int cycle = 0;
    for (size_t i = 0; i < request->iMessageCount; i++) {
        pova_role role = request->pMessages[i].eRole;
        cycle = role == POVA_ROLE_USER ? 0 : cycle + (role == POVA_ROLE_ASSISTANT);
    }
    auto *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    // Cycle 18 still asks for a call, since 19 < 20; cycle 19 ends the run.
    if (cycle + 1 >= kCycles) {
        r->sContent = dup("done");
    } else {
        r->pToolCalls = static_cast<pova_tool_call *>(tuzCalloc(1, sizeof(pova_tool_call)));
        r->iToolCallCount = r->iToolCallCap = 1;
        // Unique within a run, "call-0" to "call-18".
        std::string id = "call-" + std::to_string(cycle);
        r->pToolCalls[0].sId = dup(id.c_str());
        r->pToolCalls[0].sName = dup("peek");
        /* Distinct arguments: identical batches would trip the loop guard. */
        std::string args = "{\"n\":" + std::to_string(cycle) + "}";
        r->pToolCalls[0].sArgumentsJson = dup(args.c_str());
    }
    r->tUsage.uInputTokens = 100;
    r->tUsage.uOutputTokens = 10;
    *out = r;
    return POVA_RESULT_OK;
}

// Gives the session the same answers that the agent gets through OnModelComplete, so the rows
// differ in the loop and not in the model.
pova_result offlineProc(void *data, const pova_request *request, const pova_stream_callbacks *callbacks,
                        pova_response **out, pova_error *error)
{
    return offlineModel(data, request, callbacks, out, error);
}

tarn_result peek(void *, const tarn_tool_context *, const char *, tarn_tool_output *output, tarn_error *)
{
    tarnToolOutputSet(output, true, "value: 42");
    return TARN_RESULT_OK;
}

// One session and agent over their own directory. With driver set the offline model sits in the
// session, otherwise in the agent. The directory name holds just the process id, so two live
// instances would share it.
struct Scratch {
    fs::path dir;
    std::string root, sessionPath;
    pova_session *session = nullptr;
    tarn_agent *agent = nullptr;

    explicit Scratch(bool save, bool driver)
    {
        dir = fs::absolute("tarn_loop_bench_" + std::to_string(getpid()));
        fs::create_directories(dir / "ws");
        // canonical() needs an existing path, so the directories are created first.
        root = fs::canonical(dir / "ws").string();
        sessionPath = (dir / "state" / "session.json").string();
        session = driver ? povaSessionCreateForTest(nullptr, offlineProc, nullptr, nullptr)
                         : povaSessionCreate(nullptr, nullptr);
        tarn_agent_config c;
        tarnAgentConfigInit(&c);
        c.pSession = session;
        // These pointers refer to members, which outlive the agent.
        c.sWorkspaceRoot = root.c_str();
        c.sSessionPath = sessionPath.c_str();
        c.bAutoSaveSession = save;
        c.bRegisterBuiltinTools = false;
        c.OnModelComplete = driver ? nullptr : offlineModel;
        agent = tarnAgentCreate(&c, nullptr);
        tarn_tool_definition d{};
        d.sName = "peek";
        d.sDescription = "Reads a value.";
        d.sParametersJson = "{\"type\":\"object\"}";
        d.uEffects = TARN_TOOL_EFFECT_READ;
        d.OnExecute = peek;
        tarnAgentRegisterTool(agent, &d, nullptr);
    }
    ~Scratch()
    {
        // The agent was configured with the session, so it goes first; the directory goes once
        // neither is left.
        tarnAgentDestroy(agent);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }
};

void LoopRun(benchmark::State &state)
{
    std::unique_ptr<Scratch> scratch;
    for (auto _ : state) {
        state.PauseTiming();
        // Destroys the old instance before the new one is built. With make_unique alone, the old
        // destructor would run last and remove the directory that the new agent uses.
        scratch.reset();
        scratch = std::make_unique<Scratch>(state.range(0) != 0, false);
        Scratch &s = *scratch;
        state.ResumeTiming();
        tarn_run_result r;
        tarn_error e;
        if (tarnAgentRun(s.agent, "go", &r, &e) != TARN_RESULT_OK || r.uModelCalls != kCycles) {
            state.SkipWithError(e.sMessage);
            break;
        }
        tarnRunResultUnit(&r);
    }
    // Items are model cycles, 20 for each run.
    state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}
// The argument becomes the save flag: 0 runs without session saving, 1 with it.
BENCHMARK(LoopRun)->Name("ours/run-20-cycles")->Arg(0)->UseRealTime();
BENCHMARK(LoopRun)->Name("ours/run-20-cycles-saving")->Arg(1)->UseRealTime();

void SessionLoop(benchmark::State &state)
{
    pova_run_policy policy;
    povaRunPolicyInit(&policy);
    std::unique_ptr<Scratch> scratch;
    pova_executor executor;
    povaExecutorInit(&executor);
    for (auto _ : state) {
        state.PauseTiming();
        // The executor is bound to the agent inside scratch, so the binding is undone before that
        // agent is destroyed. The first pass has nothing bound yet.
        if (scratch)
            tarnExecutorUnbind(&executor);
        scratch.reset();
        scratch = std::make_unique<Scratch>(false, true);
        Scratch &s = *scratch;
        tarnExecutorBind(&executor, s.agent, nullptr);
        state.ResumeTiming();
        pova_run_summary summary;
        pova_error e;
        if (povaSessionRunWithTools(s.session, "go", &executor, nullptr, &policy, &summary, &e) != POVA_RESULT_OK ||
            summary.uRounds != kCycles) {
            state.SkipWithError(e.sMessage);
            break;
        }
        povaRunSummaryUnit(&summary);
    }
    // The last binding is still in place here, after a normal end as well as after the break.
    if (scratch)
        tarnExecutorUnbind(&executor);
    state.SetItemsProcessed(int64_t(state.iterations()) * kCycles);
}
// The part after the slash equals that of the row without saving, and the part before it is the
// peer name that main gives the reporter.
BENCHMARK(SessionLoop)->Name("session/run-20-cycles")->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    PeerRatioReporter reporter("tarn loop: ours / the session's tool loop with the executor binding", "session");
    return tuzBenchMain(argc, argv, &reporter);
}
