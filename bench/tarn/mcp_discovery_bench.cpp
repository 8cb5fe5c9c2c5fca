// The discovery tool "tools" without a server over 128 registered MCP
// servers: it reads the registry under the runtime's lock and starts none
// of them (their program is /bin/false). Listing everything up to the
// limit, and a query that matches one id near the end.
// Use --tuz-debug=off for the plain heap.
#include "mcp_internal.h"

#include <filesystem>
#include <string>

#include <unistd.h>

#include "tuz_bench_main.h"

namespace {

namespace fs = std::filesystem;

// More than the limit of 100 in the listing row, so that row cannot list them all. The ids run
// from "server-0" to "server-127".
constexpr int kServers = 128;

// Setup passes null for the error arguments; the benchmark checks the catalog entry and the server
// count before it starts timing.
struct Scratch {
    fs::path dir;
    std::string root;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_agent *agent = nullptr;
    const tarn::CatalogEntry *tools = nullptr;

    Scratch()
    {
        dir = fs::absolute("tarn_mcp_discovery_bench_" + std::to_string(getpid()));
        fs::create_directories(dir / "ws");
        root = fs::canonical(dir / "ws").string();
        session = povaSessionCreate(nullptr, nullptr);
        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        runtime = tarnRuntimeCreate(&rc, nullptr);
        for (int i = 0; i < kServers; i++) {
            std::string id = "server-" + std::to_string(i);
            std::string summary = "Summary of server number " + std::to_string(i) + " with docs and tickets";
            tarn_mcp_server_config c;
            tarnMcpServerConfigInit(&c);
            c.sServerId = id.c_str();
            c.sSummary = summary.c_str();
            c.sProgram = "/bin/false";
            tarnRuntimeRegisterMcpServer(runtime, &c, nullptr);
        }
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        definition = tarnAgentDefinitionCreate(&dc, nullptr);
        tarn_agent_options o;
        tarnAgentOptionsInit(&o);
        o.pSession = session;
        o.sWorkspaceRoot = root.c_str();
        agent = tarnAgentCreateWithRuntime(runtime, definition, &o, nullptr);
        tarnAgentRegisterMcpDiscoveryTools(agent, nullptr);
        // Looked up after the registration that adds it, and once, so the timed loop doesn't pay
        // for the search. The pointer is used only while the agent lives.
        tools = tarn::catalogFind(agent->catalog, "tools");
    }

    ~Scratch()
    {
        // Releases the agent before the definition, runtime and session it was created from.
        tarnAgentDestroy(agent);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }
};

// Calls the catalog entry's function directly, without a model or an agent run, so the context is
// filled in by hand.
void ToolsOverRegistry(benchmark::State &state, const char *arguments)
{
    Scratch s;
    if (!s.tools || tarnRuntimeMcpServerCount(s.runtime) != kServers) {
        state.SkipWithError("setup failed");
        return;
    }
    tarn_tool_context context{};
    context.pAgent = s.agent;
    context.sToolName = "tools";
    size_t bytes = 0;
    for (auto _ : state) {
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        tarn_error e;
        tarnErrorInit(&e);
        // Two separate outcomes are checked: the call's result code and the success flag in its
        // output.
        if (s.tools->execute(s.tools->userData, &context, arguments, &out, &e) != TARN_RESULT_OK || !out.bSuccess) {
            state.SkipWithError("tools failed");
            tarnToolOutputUnit(&out);
            break;
        }
        // Measured before the output is released. The counter shows the size from the last
        // iteration, which tells how much text a row produced.
        bytes = strlen(out.sContent);
        tarnToolOutputUnit(&out);
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(ToolsOverRegistry, list_100, "{\"limit\":100}");
// Upper case against lower-case ids, so the match has to ignore case. Only the last id contains
// this text; "server-12" would match nine, 12 and 120 to 127. The summaries say "server number"
// and don't match.
BENCHMARK_CAPTURE(ToolsOverRegistry, query_one, "{\"query\":\"SERVER-127\"}");
// No id or summary contains this text, so it gives the cost of a query without a hit.
BENCHMARK_CAPTURE(ToolsOverRegistry, query_none, "{\"query\":\"no such text\"}");

}  // namespace

int main(int argc, char **argv) { return tuzBenchMain(argc, argv); }
