// MCP tools in agent catalogues against the python test server: wire
// names, loading and the agent's scope, the call path with its result
// rendering and stale-schema retry, and the older client's publication.
#include "mcp_fixture.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <string>
#include <vector>

using namespace tarntest;

namespace {

constexpr const char *kLegacy = "2025-11-25";

struct Served {
    Bench bench;
    mcptest::Definition definition;

    explicit Served(const char *mode, const Settings &s = Settings()) : bench(s), definition("srv", mode, kLegacy)
    {
        tarn_error e;
        EXPECT_TRUE(tarnRuntimeRegisterMcpServer(bench.runtime, &definition.config, &e)) << e.sMessage;
    }

    tarn_mcp_client *client() { return mcptest::find(bench.runtime, "srv"); }

    void connect()
    {
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRefreshMcpServer(bench.runtime, "srv", nullptr, 0, &e)) << e.sMessage;
    }
};

std::string owned(char *text)
{
    std::string s = text ? text : "";
    tuzFree(text);
    return s;
}

std::string catalogNames(tarn_agent *agent)
{
    std::string out;
    tarn_tool_info info;
    for (size_t i = 0; tarnAgentToolAt(agent, i, &info); i++)
        out += (i ? "," : "") + std::string(info.sName);
    return out;
}

TEST(McpTools, WireNames)
{
    const std::string id30(30, 's');
    const std::string long50(50, 'r');
    struct Case {
        const char *server;
        const char *remote;
        bool hash;
        std::string expected;
    } cases[] = {
        {"srv", "echo", false, "mcp__srv__echo"},
        {"my.srv", "a b/c-d_e", false, "mcp__my_srv__a_b_c-d_e"},
        {id30.c_str(), "t", false, "mcp__" + std::string(18, 's') + "__t"},
        {id30.c_str(), long50.c_str(), false, "mcp__" + std::string(18, 's') + "__" + std::string(39, 'r')},
        {"srv", "a/b", true, "mcp__srv__a_b__3a8e75c1"},
        {"srv", long50.c_str(), true, "mcp__srv__" + std::string(28, 'r') + "__" + "c9af5c25"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remote);
        std::string name = owned(tarn::tarnMcpWireName(c.server, c.remote, c.hash));
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), 64u);
    }
}

TEST(McpTools, CollidingWireNamesGetAHashSuffixAndRejectionsAreCounted)
{
    Served s("rejects");
    s.connect();
    tarn_mcp_client *client = s.client();
    ASSERT_NE(client, nullptr);
    std::vector<std::string> wires;
    for (size_t i = 0; i < client->tools->count; i++)
        wires.push_back(client->tools->tools[i]->wireName);
    EXPECT_EQ(wires, (std::vector<std::string>{"mcp__srv__echo", "mcp__srv__peek", "mcp__srv__a_b",
                                               "mcp__srv__a_b__3a8e75c1"}));
    EXPECT_EQ(client->rejectedCount, 2u);
    EXPECT_STREQ(client->diagnostics.data,
                 "Excluded tool: missing name or object inputSchema.\nExcluded tool: duplicate remote name.\n");
    // peek claims to be read-only, but the definition does not trust that.
    EXPECT_EQ(client->tools->tools[1]->effects, client->defaultEffects);
}

TEST(McpTools, ReadOnlyHintsCountOnlyWhenTrustedAndBoolean)
{
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        Bench b;
        mcptest::Definition d("srv", "calls", kLegacy);
        d.config.bTrustReadOnlyAnnotations = trusted;
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRegisterMcpServer(b.runtime, &d.config, &e)) << e.sMessage;
        ASSERT_TRUE(tarnRuntimeRefreshMcpServer(b.runtime, "srv", nullptr, 0, &e)) << e.sMessage;
        tarn_mcp_client *client = mcptest::find(b.runtime, "srv");
        auto effects = [&](const char *name) {
            for (size_t i = 0; i < client->tools->count; i++)
                if (strcmp(client->tools->tools[i]->remoteName, name) == 0)
                    return client->tools->tools[i]->effects;
            return tarn_tool_effects{0};
        };
        EXPECT_EQ(effects("peek"), trusted ? TARN_TOOL_EFFECT_READ : client->defaultEffects);
        EXPECT_EQ(effects("shaky"), client->defaultEffects);
        EXPECT_EQ(effects("echo"), client->defaultEffects);
    }
}

TEST(McpTools, LoadingAddsOneSerialToolOnceAndRefusesWhatItMust)
{
    Served s("normal");
    tarn_agent *agent = s.bench.agent;
    tarn_error e;
    ASSERT_TRUE(tarnAgentLoadMcpTool(agent, "srv", "echo", &e)) << e.sMessage;
    tarn_tool_info info;
    ASSERT_TRUE(tarnAgentToolAt(agent, 0, &info));
    EXPECT_STREQ(info.sName, "mcp__srv__echo");
    EXPECT_STREQ(info.sSource, "mcp:srv");
    EXPECT_STREQ(info.sDescription, "Echoes its text");
    EXPECT_FALSE(info.bStrict);
    EXPECT_FALSE(info.bParallelSafe);
    EXPECT_TRUE(info.bUsesResultWriter);
    EXPECT_TRUE(info.bDescribesPermissions);
    EXPECT_TRUE(s.client()->tools->tools[0]->loaded.load());

    uint64_t generation = tarnAgentToolRegistryGeneration(agent);
    ASSERT_TRUE(tarnAgentLoadMcpTool(agent, "srv", "echo", &e)) << e.sMessage;
    EXPECT_EQ(tarnAgentToolRegistryGeneration(agent), generation);

    s.bench.add("mcp__srv__peek", TARN_TOOL_EFFECT_READ, {answer("host")});
    struct Refusal {
        const char *server;
        const char *tool;
        tarn_error_code code;
        const char *message;
    } refusals[] = {
        {"srv", "nope", TARN_ERROR_INVALID_ARGUMENT, "MCP server does not expose the requested allowed tool"},
        {"other", "echo", TARN_ERROR_POLICY,
         "MCP server is outside this project's scope; use tools to discover available servers"},
        {"srv", "", TARN_ERROR_INVALID_ARGUMENT, "agent, MCP server id, and remote tool name are required"},
        {"srv", "peek", TARN_ERROR_INVALID_ARGUMENT, "MCP wire tool name collides with an existing tool"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.tool);
        EXPECT_FALSE(tarnAgentLoadMcpTool(agent, r.server, r.tool, &e));
        EXPECT_EQ(e.eCode, r.code);
        EXPECT_STREQ(e.sMessage, r.message);
    }

    ASSERT_TRUE(tarnAgentRunBegin(agent, &e));
    EXPECT_FALSE(tarnAgentLoadMcpTool(agent, "srv", "peek", &e));
    EXPECT_STREQ(e.sMessage, "MCP tools may be loaded only at a safe agent boundary");
    const char *ids[] = {"srv"};
    EXPECT_FALSE(tarnAgentSetMcpServers(agent, ids, 1, &e));
    EXPECT_STREQ(e.sMessage, "MCP scope cannot change during a run");
    tarnAgentRunEnd(agent);
}

TEST(McpTools, ScopeRulesAndAnEmptyScopeDisablesMcp)
{
    Served s("normal");
    tarn_agent *agent = s.bench.agent;
    tarn_error e;
    const std::string longId(513, 'x');
    const char *dup[] = {"a", "a"};
    const char *empty[] = {""};
    const char *tooLong[] = {longId.c_str()};
    std::vector<std::string> many(257);
    std::vector<const char *> manyIds;
    for (size_t i = 0; i < many.size(); i++) {
        many[i] = "s" + std::to_string(i);
        manyIds.push_back(many[i].c_str());
    }
    struct Case {
        const char *const *ids;
        size_t count;
    } invalid[] = {{dup, 2}, {empty, 1}, {tooLong, 1}, {manyIds.data(), 257}, {nullptr, 1}};
    for (const Case &c : invalid) {
        EXPECT_FALSE(tarnAgentSetMcpServers(agent, c.ids, c.count, &e));
        EXPECT_STREQ(e.sMessage, "invalid MCP server scope");
    }
    EXPECT_TRUE(tarnAgentSetMcpServers(agent, manyIds.data(), 256, &e)) << e.sMessage;

    ASSERT_TRUE(tarnAgentSetMcpServers(agent, nullptr, 0, &e)) << e.sMessage;
    EXPECT_FALSE(tarnAgentLoadMcpTool(agent, "srv", "echo", &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    const char *ids[] = {"srv"};
    ASSERT_TRUE(tarnAgentSetMcpServers(agent, ids, 1, &e));
    EXPECT_TRUE(tarnAgentLoadMcpTool(agent, "srv", "echo", &e)) << e.sMessage;
}

TEST(McpTools, CallResultsAreRendered)
{
    Served s("calls");
    s.connect();
    const std::string bin = "binary content; see result artifact when persistence is enabled]";
    struct Case {
        const char *tool;
        const char *args;
        std::string text;
        bool success;
        size_t image;
    } cases[] = {
        {"echo", "{\"text\":\"hi\"}", "hi (lists=1)", true, 0},
        {"image", "{}", "a picture\n[MCP image " + bin + "\n[MCP image " + bin, true, 8},
        {"bad-image", "{}", "[MCP image " + bin, true, 0},
        {"structured", "{}", "structured_content: {\"n\":1}", true, 0},
        {"fail", "{}", "it broke", false, 0},
        {"bad-flag", "{}", "MCP tools/call isError must be boolean", false, 0},
        {"no-content", "{}", "MCP tools/call result has no content array", false, 0},
        {"mixed", "{}",
         "[MCP audio " + bin + "\n[MCP binary resource; see result artifact when persistence is enabled]\n" +
             "[MCP content] {\"type\":\"weird\",\"x\":1}\n[MCP content] \"bare\"\nstructured_content: [1]",
         true, 0},
        {"empty", "{}", "MCP tool returned no content", true, 0},
        {"nope", "{}", "MCP protocol error: Unknown tool nope", false, 0},
        {"echo", "[1]", "invalid MCP arguments: expected a JSON object", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        tarn_tool_output out;
        tarnToolOutputInit(&out);
        tarn_error e;
        char *full = nullptr;
        EXPECT_EQ(tarnMcpCallTool(s.client(), c.tool, c.args, nullptr, 0, &out, &full, nullptr, &e), TARN_RESULT_OK)
            << e.sMessage;
        EXPECT_EQ(std::string(out.sContent ? out.sContent : ""), c.text);
        EXPECT_EQ(out.bSuccess, c.success);
        EXPECT_EQ(out.iImageSize, c.image);
        if (c.image) {
            EXPECT_STREQ(out.sImageMime, "image/png");
        }
        if (std::string(c.tool) == "echo" && c.success)
            EXPECT_EQ(owned(full), "{\"content\":[{\"type\":\"text\",\"text\":\"hi (lists=1)\"}]}");
        else
            tuzFree(full);
        tarnToolOutputUnit(&out);
    }
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    tarn_error e;
    EXPECT_EQ(tarnMcpCallTool(s.client(), "", "{}", nullptr, 0, &out, nullptr, nullptr, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "invalid MCP tool call");
}

// Over stdio a stale-schema code is an ordinary protocol error: only the
// modern revision over HTTP asks for a reload and one more call.
TEST(McpTools, AStaleSchemaCodeOverStdioFailsTheCallWithoutARetry)
{
    Served s("stale");
    s.connect();
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    tarn_error e;
    uint64_t generation = s.client()->schemaGeneration;
    ASSERT_EQ(tarnMcpCallTool(s.client(), "echo", "{\"text\":\"x\"}", nullptr, 0, &out, nullptr, nullptr, &e),
              TARN_RESULT_OK);
    EXPECT_STREQ(out.sContent, "MCP protocol error: stale tools");
    EXPECT_FALSE(out.bSuccess);
    EXPECT_EQ(s.client()->schemaGeneration, generation);
    EXPECT_EQ(e.eCode, TARN_ERROR_NONE);
    tarnToolOutputUnit(&out);
    ASSERT_EQ(tarnMcpCallTool(s.client(), "echo", "{\"text\":\"y\"}", nullptr, 0, &out, nullptr, nullptr, &e),
              TARN_RESULT_OK);
    EXPECT_STREQ(out.sContent, "y (lists=1)");
    tarnToolOutputUnit(&out);
}

TEST(McpTools, LoadedToolsRunThroughThePipelineWithTheirFullResult)
{
    for (bool store : {true, false}) {
        SCOPED_TRACE(store);
        Settings settings;
        settings.artifactWrites = store;
        Served s("calls", settings);
        tarn_error e;
        ASSERT_TRUE(tarnAgentLoadMcpTool(s.bench.agent, "srv", "image", &e)) << e.sMessage;
        Bench::Outcome o = s.bench.call("mcp__srv__image");
        ASSERT_TRUE(o.ok);
        EXPECT_TRUE(o.success);
        EXPECT_EQ(o.imageSize, 8u);
        EXPECT_NE(o.text.find("a picture\n[MCP image binary content"), std::string::npos) << o.text;
        const char *tail = store ? "\n[Full typed MCP result saved as an attached JSON artifact]"
                                 : "\n[Full result persistence unavailable]";
        EXPECT_NE(o.text.find(tail), std::string::npos) << o.text;
        EXPECT_EQ(tarnRuntimeArtifactCount(s.bench.runtime), store ? 1u : 0u);

        // A disabled server fails the ready check of a loaded tool.
        ASSERT_TRUE(tarnRuntimeSetMcpServerEnabled(s.bench.runtime, "srv", false, &e));
        o = s.bench.call("mcp__srv__image", "{}", "call-off");
        EXPECT_FALSE(o.ok && o.success);
        ASSERT_TRUE(tarnRuntimeSetMcpServerEnabled(s.bench.runtime, "srv", true, &e));

        const char *elsewhere[] = {"other"};
        ASSERT_TRUE(tarnAgentSetMcpServers(s.bench.agent, elsewhere, 1, &e));
        o = s.bench.call("mcp__srv__image", "{}", "call-2");
        ASSERT_TRUE(o.ok);
        EXPECT_FALSE(o.success);
        EXPECT_NE(o.text.find("MCP server is outside this project's scope"), std::string::npos) << o.text;
    }
}

struct ClientGuard {
    tarn_mcp_client *client = nullptr;
    ~ClientGuard() { tarnMcpClientDestroy(client); }
};

TEST(McpTools, TheOlderClientPublishesEveryTool)
{
    ClientGuard guard; // outlives the agent whose catalogue points at its tools
    Bench b;
    std::string script = mcptest::serverScript();
    const char *args[] = {script.c_str(), "calls"};
    tarn_mcp_stdio_config c;
    tarnMcpStdioConfigInit(&c);
    c.sServerName = "old";
    c.sProgram = NUVO_PYTHON;
    c.psArguments = args;
    c.iArgumentCount = 2;
    tarn_error e;
    tarn_mcp_client *client = guard.client = tarnMcpClientCreate(&c, &e);
    ASSERT_NE(client, nullptr) << e.sMessage;
    EXPECT_FALSE(tarnMcpClientRefreshTools(client, b.agent, &e));
    EXPECT_STREQ(e.sMessage, "connected MCP client and agent are required");
    tarn_tool_output early;
    tarnToolOutputInit(&early);
    EXPECT_EQ(tarnMcpClientCallTool(client, "echo", "{}", nullptr, 0, &early, &e), TARN_RESULT_ERROR);
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "MCP transport became unavailable while waiting; reconnect before calling again");
    tarnToolOutputUnit(&early);
    ASSERT_TRUE(tarnMcpClientConnect(client, &e)) << e.sMessage;
    ASSERT_TRUE(tarnMcpClientRefreshTools(client, b.agent, &e)) << e.sMessage;
    EXPECT_EQ(catalogNames(b.agent).substr(0, 30), "mcp__old__echo,mcp__old__peek,");
    EXPECT_EQ(tarnAgentToolCount(b.agent), 11u);
    tarn_tool_info info;
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 0, &info));
    EXPECT_STREQ(info.sSource, "mcp:old");
    EXPECT_FALSE(info.bUsesResultWriter);

    Bench::Outcome o = b.call("mcp__old__fail");
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(o.success);
    EXPECT_NE(o.text.find("it broke"), std::string::npos) << o.text;

    // A second publication replaces the source; planned entries keep the old records.
    ASSERT_TRUE(tarnMcpClientRefreshTools(client, b.agent, &e)) << e.sMessage;
    EXPECT_EQ(tarnAgentToolCount(b.agent), 11u);
    tarn_tool_output out;
    tarnToolOutputInit(&out);
    EXPECT_EQ(tarnMcpClientCallTool(client, "echo", "{\"text\":\"z\"}", nullptr, 0, &out, &e), TARN_RESULT_OK);
    EXPECT_STREQ(out.sContent, "z (lists=2)");
    tarnToolOutputUnit(&out);
}

}  // namespace
