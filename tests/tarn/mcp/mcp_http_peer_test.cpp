// Streamable HTTP against the servers people run on a loopback port: the
// reference server from npm (sessions, server requests inside a call's
// stream and on the standalone stream, a restart that forgets the session,
// a server that dies) and small servers written with the TypeScript SDK of
// each revision. Without node, npm or the registry the tests skip with the
// reason.
#include "mcp_http_fixture.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <fcntl.h>

#include <memory>
#include <string>

using mcptest::HttpDefinition;
using mcptest::callTool;
using mcptest::freePort;
using mcptest::installPeer;
using mcptest::nodeProgram;
using mcptest::peerScript;
using tarn::kNever;

namespace {

// A small SDK server of one release over Streamable HTTP on a port of its
// choosing; ready once it prints it.
struct SdkPeer {
    pid_t pid = -1;
    std::string endpoint;

    explicit SdkPeer(const char *sdk)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(nodeProgram(), nodeProgram(), NUVO_SOURCE_DIR "/scripts/mcp_sdk_server.mjs", mcptest::kPeerDir, sdk,
                  "http", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        size_t at = line.rfind(' ');
        endpoint = "http://127.0.0.1:" + (at == std::string::npos ? std::string("0") : line.substr(at + 1)) + "/mcp";
    }

    ~SdkPeer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The reference server in streamableHttp mode; ready once it says it listens.
struct NodePeer {
    pid_t pid = -1;
    std::string endpoint;

    explicit NodePeer(int port)
    {
        int err[2];
        if (pipe(err) != 0)
            return;
        std::string script = peerScript();
        std::string portText = std::to_string(port);
        pid = fork();
        if (pid == 0) {
            setenv("PORT", portText.c_str(), 1);
            dup2(err[1], 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            close(err[0]);
            execl(nodeProgram(), nodeProgram(), script.c_str(), "streamableHttp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        std::string seen;
        char c;
        while (seen.find("listening on port") == std::string::npos && read(err[0], &c, 1) == 1)
            seen += c;
        close(err[0]);
        endpoint = "http://127.0.0.1:" + portText + "/mcp";
    }

    ~NodePeer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool hasTool(const tarn::McpToolList *list, const char *name)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (strcmp(list->tools[i]->remoteName, name) == 0)
            return true;
    return false;
}

TEST(McpHttpPeer, LegacyRevisionOverStreamableHttp)
{
    std::string reason = installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    int port = freePort();
    auto peer = std::make_unique<NodePeer>(port);
    tarntest::Bench bench;
    std::vector<std::string> questions;
    std::string reply = "decline";
    bench.add("ask", TARN_TOOL_EFFECT_READ,
              tarntest::ToolBody{[&](const tarn_tool_context *, const char *args, tarn_tool_output *o, tarn_error *) {
                  questions.push_back(args);
                  return tarnToolOutputSet(o, true, reply.c_str()) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
              }});
    HttpDefinition d("everything", peer->endpoint, tarn::kMcpLegacyRevision);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(bench.runtime, &d.config, &e)) << e.sMessage;
    tarn_mcp_client *client = mcptest::find(bench.runtime, "everything");
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, kNever, &e)) << e.sMessage;
    ASSERT_NE(client->httpSessionId, nullptr);
    std::string session = client->httpSessionId;
    // Sampling is not advertised, so the server offers no sampling tool.
    EXPECT_FALSE(hasTool(client->tools, "trigger-sampling-request"));
    for (const char *tool : {"echo", "get-roots-list", "trigger-elicitation-request", "get-tiny-image",
                             "trigger-long-running-operation"})
        EXPECT_TRUE(hasTool(client->tools, tool)) << tool;
    EXPECT_NE(callTool(client, "echo", "{\"message\":\"hi\"}", &e).find("Echo: hi"), std::string::npos);

    // Progress arrives inside the event stream.
    std::string longRun = callTool(client, "trigger-long-running-operation", "{\"duration\":1,\"steps\":2}", &e);
    EXPECT_EQ(longRun.find("error:"), std::string::npos) << longRun;
    EXPECT_EQ(client->progressValue, 2);

    tarn_tool_context context{};
    context.pAgent = bench.agent;
    context.sWorkspaceRoot = "/srv/p";
    client->toolContext = &context;
    std::string declined = callTool(client, "trigger-elicitation-request", "{}", &e);
    EXPECT_NE(declined.find("decline"), std::string::npos) << declined;
    reply = "{\"name\":\"Ada\",\"check\":true}";
    std::string accepted = callTool(client, "trigger-elicitation-request", "{}", &e);
    EXPECT_NE(accepted.find("Ada"), std::string::npos) << accepted;
    reply = "{\"name\":\"Ada\",\"integer\":101}";
    std::string cancelled = callTool(client, "trigger-elicitation-request", "{}", &e);
    EXPECT_NE(cancelled.find("cancel"), std::string::npos) << cancelled;
    EXPECT_EQ(questions.size(), 3u);
    client->toolContext = nullptr;

    // A restarted server no longer knows the session. This one answers 400
    // rather than 404, so the session stays until the host reconnects.
    peer.reset();
    peer = std::make_unique<NodePeer>(port);
    EXPECT_EQ(callTool(client, "echo", "{\"message\":\"x\"}", &e).rfind("error: MCP HTTP request returned status 400: ", 0),
              0u);
    EXPECT_EQ(e.uHttpStatus, 400u);
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(bench.runtime, "everything", &e)) << e.sMessage;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, kNever, &e)) << e.sMessage;
    ASSERT_NE(client->httpSessionId, nullptr);
    EXPECT_NE(session, client->httpSessionId);
    EXPECT_NE(callTool(client, "echo", "{\"message\":\"again\"}", &e).find("Echo: again"), std::string::npos);
}

// The default revision through an agent's catalogue: the server refuses
// the discovery with 400, the client initializes instead, and the roots
// request the server sends on the standalone stream during get-roots-list
// is answered with the agent's workspace; once the server is gone the
// failure says why.
TEST(McpHttpPeer, DefaultRevisionAndTheStandaloneStream)
{
    std::string reason = installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    int port = freePort();
    auto peer = std::make_unique<NodePeer>(port);
    tarntest::Bench bench;
    HttpDefinition d("everything", peer->endpoint, tarn::kMcpModernRevision);
    d.config.uRequestTimeoutMs = 10000; // the server's own roots wait is longer
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(bench.runtime, &d.config, &e)) << e.sMessage;
    ASSERT_TRUE(tarnAgentRegisterMcpDiscoveryTools(bench.agent, &e)) << e.sMessage;
    tarntest::Bench::Outcome o = bench.call("load", "{\"server\":\"everything\",\"tool\":\"get-roots-list\"}");
    ASSERT_TRUE(o.ok && o.success) << o.text;
    tarn_mcp_client *client = mcptest::find(bench.runtime, "everything");
    EXPECT_STREQ(client->negotiatedVersion, "2025-11-25");
    EXPECT_TRUE(client->legacyFallback);
    o = bench.call("mcp__everything__get-roots-list", "{}", "roots");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success) << o.text;
    EXPECT_NE(o.text.find("file://" + bench.root), std::string::npos) << o.text;
    EXPECT_NE(client->listen, nullptr);

    // Gone: the failure names the cause.
    peer.reset();
    std::string failed = callTool(client, "echo", "{\"message\":\"x\"}", &e);
    EXPECT_EQ(failed.rfind("error: MCP HTTP request failed: ", 0), 0u) << failed;
    EXPECT_GT(failed.size(), strlen("error: MCP HTTP request failed: ")) << failed;
    EXPECT_EQ(callTool(client, "echo", "{\"message\":\"x\"}", &e), "error: MCP HTTP request failed: connection refused");
}

// SDK servers of each revision over Streamable HTTP, asked for the default
// revision; their roots request travels on the standalone stream.
TEST(McpHttpPeer, SdkServersOfEachRevision)
{
    std::string reason = installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    tarn_tool_context context{};
    context.sWorkspaceRoot = "/srv/p";
    for (const mcptest::SdkRelease &c : mcptest::kSdkReleases) {
        SCOPED_TRACE(c.package);
        SdkPeer peer(c.package);
        tarntest::Runtime rt(tarntest::createRuntime());
        HttpDefinition d("sdk", peer.endpoint, tarn::kMcpModernRevision);
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
        tarn_mcp_client *client = mcptest::find(rt, "sdk");
        ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, kNever, &e, &context)) << e.sMessage;
        EXPECT_STREQ(client->negotiatedVersion, c.revision);
        std::string echo = callTool(client, "echo", "{\"text\":\"hi\"}", &e);
        EXPECT_NE(echo.find(std::string("hi (revision ") + c.revision + ")"), std::string::npos) << echo;
        std::string roots = callTool(client, "roots", "{}", &e, &context);
        EXPECT_NE(roots.find("file:///srv/p"), std::string::npos) << roots;
        ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(rt, "sdk", &e)) << e.sMessage;
    }
}

}  // namespace
