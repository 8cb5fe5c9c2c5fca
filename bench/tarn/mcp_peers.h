// The npm peers of the MCP benchmarks: the reference server and the MCP
// TypeScript SDK, installed into the build tree, and the SDK's echo client
// run as one benchmark row, and our echo round trips.
#ifndef TARN_BENCH_MCP_PEERS_H
#define TARN_BENCH_MCP_PEERS_H

#include "mcp_internal.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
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

// One echo round trip per iteration through our client.
inline void runEcho(benchmark::State &state, tarn_mcp_client *client)
{
    tarn_error e;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        tarn::tarnMcpAcquire(client, nullptr, UINT64_MAX, &e);
        xvalue *response = tarn::tarnMcpRequest(
            client, "tools/call", "{\"name\":\"echo\",\"arguments\":{\"message\":\"hello\"}}", nullptr, UINT64_MAX, 0,
            true, &e);
        tarn::tarnMcpRelease(client);
        if (!response) {
            state.SkipWithError(e.sMessage);
            break;
        }
        tuzValueRelease(response);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace mcpbench

#endif
