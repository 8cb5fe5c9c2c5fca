// Sequential tools/call echo round trips to the npm reference MCP server
// over Streamable HTTP on a loopback port: our client against the MCP
// TypeScript SDK's client calling the same server in the same run.
#include "mcp_peers.h"
#include "nuvo/core/bench_ports.h"
#include "peer_ratio.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// One server on a fresh port for each run, so no run sees another's sessions.
struct Server {
    pid_t pid = -1;
    std::string endpoint;
    Server();
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the server and waits for its listening line.
Server::Server()
{
    int port = benchhost::freePort();
    endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    int err[2];
    if (pipe(err) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        setenv("PORT", std::to_string(port).c_str(), 1);
        dup2(err[1], 2);
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        close(err[0]);
        execl("/usr/bin/node", "node", mcpbench::kServer.c_str(), "streamableHttp", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string seen;
    char c;
    while (seen.find("listening on port") == std::string::npos && read(err[0], &c, 1) == 1)
        seen += c;
    close(err[0]);
}

void ours(benchmark::State &state)
{
    Server server;
    tarn_runtime_config rc;
    tarnRuntimeConfigInit(&rc);
    tarn_error e;
    tarn_runtime *runtime = tarnRuntimeCreate(&rc, &e);
    tarn_mcp_server_config c;
    tarnMcpServerConfigInit(&c);
    c.sServerId = "everything";
    c.sSummary = "reference server";
    c.eTransport = TARN_MCP_TRANSPORT_STREAMABLE_HTTP;
    c.sEndpoint = server.endpoint.c_str();
    c.sProtocolVersion = tarn::kMcpLegacyRevision;
    tarn_mcp_client *client = nullptr;
    if (runtime && tarnRuntimeRegisterMcpServer(runtime, &c, &e)) {
        tarn::LockGuard lock(runtime->mainLock);
        client = tarn::mcpFindLive(runtime, "everything");
    }
    if (!client || !tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e)) {
        state.SkipWithError(e.sMessage);
        tarnRuntimeRelease(runtime);
        return;
    }
    mcpbench::runEcho(state, client);
    tarnRuntimeRelease(runtime);
}

void sdk(benchmark::State &state)
{
    Server server;
    mcpbench::runSdk(state, server.endpoint);
}

}  // namespace

BENCHMARK(ours)->Name("ours/echo_round_trip")->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(sdk)->Name("sdk/echo_round_trip")->UseManualTime()->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!mcpbench::installPeers()) {
        fprintf(stderr, "npm could not install the MCP peers (no network?)\n");
        return 0;
    }
    PeerRatioReporter reporter("echo round trips over Streamable HTTP, ours / SDK client", "sdk");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
