// The npm peers of the MCP benchmarks: the reference server and the MCP
// TypeScript SDK, installed into the build tree, and the SDK's echo client
// run as one benchmark row.
#ifndef TARN_BENCH_MCP_PEERS_H
#define TARN_BENCH_MCP_PEERS_H

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace mcpbench {

inline const std::string kPeerDir = NUVO_BINARY_DIR "/mcp-peer";
inline const std::string kServer = kPeerDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
constexpr int kSdkCalls = 2000;

inline bool installPeers()
{
    if (access(kServer.c_str(), R_OK) == 0 &&
        access((kPeerDir + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), R_OK) == 0)
        return true;
    std::string command = "npm install --no-audit --no-fund --prefix '" + kPeerDir +
                          "' @modelcontextprotocol/server-everything@2026.8.31 @modelcontextprotocol/sdk@1.32.2"
                          " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// kSdkCalls echo calls per iteration through the SDK client; an endpoint
// URL makes it use Streamable HTTP instead of stdio.
inline void runSdk(benchmark::State &state, const std::string &endpoint = "")
{
    std::string command = "node '" NUVO_SOURCE_DIR "/scripts/mcp_sdk_echo.mjs' '" + kPeerDir + "' '" + kServer +
                          "' " + std::to_string(kSdkCalls) + (endpoint.empty() ? "" : " '" + endpoint + "'");
    double rate = 0;
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe || fscanf(pipe, "%lf", &rate) != 1) {
            if (pipe)
                pclose(pipe);
            state.SkipWithError("the SDK client did not run");
            return;
        }
        pclose(pipe);
        state.SetIterationTime(kSdkCalls / rate);
    }
    state.SetItemsProcessed(state.iterations() * kSdkCalls);
}

}  // namespace mcpbench

#endif
