// The compaction driver and the recovery wait: a forced compaction of a
// 10,000-entry session answered by an offline summariser (prepare, render,
// model call, evaluation, commit and the checkpoint to the session path),
// and how late a 200 ms recovery wait hands back ("late_ms" counter; the
// target is within one 20 ms step of the delay).
#include "tarn_internal.h"

#include <tuz/memory.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kTurns = 5000; // two entries each

const char kSummaryBody[] =
    "{\"id\":\"c\",\"object\":\"chat.completion\",\"model\":\"m\",\"choices\":[{\"index\":0,\"finish_reason\":"
    "\"stop\",\"message\":{\"role\":\"assistant\",\"content\":\"## Goal\\nship the parser\\n## Constraints & "
    "Preferences\\nC++ only\\n## Progress\\ntokenizer done, tests pass\\n## Key Decisions\\nhand-written lexer\\n"
    "## Next Steps\\nwrite the grammar\\n## Critical Context\\nsrc/lex.cpp holds the state\\n\"}}],"
    "\"usage\":{\"prompt_tokens\":60,\"completion_tokens\":30,\"total_tokens\":90}}";

bool offlineSummary(pova_client *, pova_wire *wire, void *)
{
    if (wire->sBody)
        return true;
    wire->sBody = static_cast<char *>(tuzMemDup(kSummaryBody, sizeof kSummaryBody));
    wire->iBodySize = sizeof kSummaryBody - 1;
    return true;
}

tarn_result recoveryPolicy(void *, tarn_agent_extension_context *c, tarn_error *)
{
    if (c->ePhase == TARN_EXTENSION_RECOVERY) {
        c->bRecoveryHandled = true;
        c->uRecoveryDelayMs = 200;
    }
    return TARN_RESULT_OK;
}

// An agent with a bound offline client; session rebuilt per iteration.
struct Scratch {
    fs::path dir;
    std::string sessionPath;
    pova_client *client = nullptr;
    pova_hooks hooks{};
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;

    Scratch()
    {
        dir = fs::temp_directory_path() / ("tarn_compact_bench_" + std::to_string(getpid()));
        fs::create_directories(dir);
        sessionPath = (dir / "session.json").string();
        pova_client_config cc;
        povaClientConfigInit(&cc);
        cc.sBaseUrl = "http://127.0.0.1:9";
        cc.sModel = "offline";
        pova_error pe;
        client = povaClientCreate(&cc, &pe);
        hooks.pOnResponseBody = offlineSummary;
        povaClientSetHooks(client, &hooks);
        tarn_error e;
        runtime = tarnRuntimeCreate(nullptr, &e);
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        dc.bAutoSaveSession = true;
        definition = tarnAgentDefinitionCreate(&dc, &e);
    }

    bool fresh()
    {
        tarnAgentDestroy(agent);
        povaSessionDestroy(session);
        agent = nullptr;
        fs::remove(sessionPath);
        pova_error pe;
        session = povaSessionCreate(nullptr, &pe);
        if (!session)
            return false;
        for (size_t i = 0; i < kTurns; i++) {
            uint64_t turn = povaSessionBeginTurn(session);
            std::string n = std::to_string(i);
            if (!povaSessionAddText(session, turn, POVA_ROLE_USER, ("check file src/f" + n + ".cpp").c_str(), 0) ||
                !povaSessionAddText(session, turn, POVA_ROLE_ASSISTANT, ("file " + n + " looks fine").c_str(), 0))
                return false;
        }
        tarn_agent_options ao;
        tarnAgentOptionsInit(&ao);
        ao.pSession = session;
        ao.sWorkspaceRoot = dir.c_str();
        ao.sSessionPath = sessionPath.c_str();
        ao.pClient = client;
        ao.OnExtension = recoveryPolicy;
        tarn_error e;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
        return agent != nullptr;
    }

    ~Scratch()
    {
        tarnAgentDestroy(agent);
        povaSessionDestroy(session);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaClientDestroy(client);
        fs::remove_all(dir);
    }
};

void ForcedCompaction(benchmark::State &state)
{
    Scratch s;
    for (auto _ : state) {
        state.PauseTiming();
        bool ready = s.fresh();
        state.ResumeTiming();
        tarn_error e;
        if (!ready || tarnAgentCompact(s.agent, &e) != TARN_RESULT_OK) {
            state.SkipWithError(ready ? e.sMessage : "setup failed");
            break;
        }
        pova_session_stats stats{};
        if (!povaSessionGetStats(s.session, &stats) || stats.uCompactionCount != 1 || !fs::exists(s.sessionPath)) {
            state.SkipWithError("nothing was compacted and saved");
            break;
        }
    }
    state.counters["entries"] = double(kTurns * 2);
}
BENCHMARK(ForcedCompaction)->Name("forced-compaction/10000-entries")->Unit(benchmark::kMillisecond)->Iterations(5);

void RecoveryWake(benchmark::State &state)
{
    Scratch s;
    if (!s.fresh()) {
        state.SkipWithError("setup failed");
        return;
    }
    double late = 0, worst = 0;
    for (auto _ : state) {
        tarn_error e;
        tarnErrorInit(&e);
        uint64_t start = povaClockUs();
        if (!tarnAgentWaitRecovery(s.agent, "resource", &e, 1)) {
            state.SkipWithError("the wait refused");
            break;
        }
        double ms = double(povaClockUs() - start) / 1000.0 - 200.0;
        late += ms;
        worst = ms > worst ? ms : worst;
    }
    state.counters["late_ms"] = state.iterations() ? late / double(state.iterations()) : 0;
    state.counters["worst_late_ms"] = worst;
}
BENCHMARK(RecoveryWake)->Name("recovery-wait/200ms")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
