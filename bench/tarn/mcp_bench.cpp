// Sequential tools/call echo round trips to the npm reference MCP server
// over stdio: our client against the MCP TypeScript SDK's client calling
// the same server in the same run. Both come from npm into the build tree.
#include "mcp_peers.h"
#include "peer_ratio.h"

#include <string>

namespace {

void ours(benchmark::State &state)
{
    const char *args[] = {mcpbench::kServer.c_str(), "stdio"};
    tarn_mcp_stdio_config c;
    tarnMcpStdioConfigInit(&c);
    c.sServerName = "everything";
    c.sProgram = "/usr/bin/node";
    c.psArguments = args;
    c.iArgumentCount = 2;
    tarn_error e;
    tarn_mcp_client *client = tarnMcpClientCreate(&c, &e);
    if (!client || !tarnMcpClientConnect(client, &e)) {
        state.SkipWithError(e.sMessage);
        tarnMcpClientDestroy(client);
        return;
    }
    mcpbench::runEcho(state, client);
    tarnMcpClientDestroy(client);
}

void sdk(benchmark::State &state) { mcpbench::runSdk(state); }

}  // namespace

// Both rows run on manual time with the same repetitions, so their names
// match for the ratio; the median rides out a busy machine.
BENCHMARK(ours)->Name("ours/echo_round_trip")->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(sdk)->Name("sdk/echo_round_trip")->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!mcpbench::installPeers()) {
        fprintf(stderr, "npm could not install the MCP peers (no network?)\n");
        return 0;
    }
    PeerRatioReporter reporter("echo round trips, ours / SDK client", "sdk");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
