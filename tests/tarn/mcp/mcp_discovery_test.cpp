// The MCP discovery tools: their registration beside the built-ins, the
// registry listing that starts nothing, the search of one server, loading,
// fetching context with binary payloads kept out of the model's text, and
// the resources they declare.
#include "mcp_fixture.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <string>
#include <vector>

using namespace tarntest;

namespace {

// Plays the model's tool calls through a Bench and compares the text it gets back from tools, load
// and fetch. Servers come in two kinds: cold ones that exist only as registry entries, and "srv",
// which the python test script serves in the mode a test names. A test registers its servers, may
// narrow the agent to some of them, and then registers the tools. Calls in one test share the
// Bench, so a schema listing or a loaded tool carries over from one call to the next.
constexpr const char *kLegacy = "2025-11-25";

// A registered server that is never started.
void registerCold(tarn_runtime *rt, const char *id, const char *summary, bool enabled = true)
{
    tarn_mcp_server_config c;
    tarnMcpServerConfigInit(&c);
    c.sServerId = id;
    c.sSummary = summary;
    // This program exits at once with a failure, so a server that was started by mistake could not
    // pass for a working one.
    c.sProgram = "/bin/false";
    c.bEnabled = enabled;
    tarn_error e;
    // A failed ASSERT returns from this helper only and not from the test that called it.
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e)) << e.sMessage;
}

void registerServed(tarn_runtime *rt, const char *mode)
{
    // The definition owns the strings its config points at, and both end when this helper returns.
    mcptest::Definition d("srv", mode, kLegacy);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
}

// Joins the tool names in catalogue order, so a comparison checks the order as well as the set.
// The loop stops at the first index that has no tool, and an empty catalogue gives an empty
// string.
std::string catalogNames(tarn_agent *agent)
{
    std::string out;
    tarn_tool_info info;
    for (size_t i = 0; tarnAgentToolAt(agent, i, &info); i++)
        out += (i ? "," : "") + std::string(info.sName);
    return out;
}

// The body is the bare text of the answer; expectOutputs wraps it with the tool name and the
// success flag before comparing the whole output.
struct Expected {
    const char *args;
    bool success;
    std::string body;
};

// Calls tool once per case, each under its own call id.
void expectOutputs(Bench &b, const char *tool, const std::vector<Expected> &cases)
{
    int n = 0;
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.args);
        std::string id = "call-" + std::to_string(n++);
        Bench::Outcome o = b.call(tool, c.args, id.c_str());
        // Stops at the first call that does not go through, so later cases are not tried.
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.text, framed(tool, c.success, c.body));
    }
}

// Registers the three tools without the built-ins, so they come first in the catalogue.
void useDiscovery(Bench &b)
{
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterMcpDiscoveryTools(b.agent, &e)) << e.sMessage;
}

TEST(McpDiscovery, BuiltinsEndWithTheDiscoveryToolsOnlyWhenAServerIsEnabled)
{
    tarn_error e;
    {
        Bench b;
        // Registered but disabled: such a server does not bring the discovery tools in.
        registerCold(b.runtime, "off", "disabled", false);
        ASSERT_TRUE(tarnAgentRegisterBuiltinTools(b.agent, &e)) << e.sMessage;
        EXPECT_EQ(catalogNames(b.agent), "read,ls,glob,grep,write,edit,spawn,status,wait,stdin,stop,exec");
    }
    Bench b;
    registerCold(b.runtime, "on", "enabled");
    ASSERT_TRUE(tarnAgentRegisterBuiltinTools(b.agent, &e)) << e.sMessage;
    EXPECT_EQ(catalogNames(b.agent),
              "read,ls,glob,grep,write,edit,spawn,status,wait,stdin,stop,exec,tools,load,fetch");
    tarn_tool_info info;
    // The twelve built-ins take indexes 0 to 11, so this visits tools, load and fetch at 12, 13
    // and 14.
    for (size_t i = 12; tarnAgentToolAt(b.agent, i, &info); i++) {
        SCOPED_TRACE(info.sName);
        bool fetch = std::string(info.sName) == "fetch";
        EXPECT_STREQ(info.sSource, "builtin.mcp");
        EXPECT_EQ(info.uEffects, TARN_TOOL_EFFECT_EXTERNAL_SERVICE);
        // Only fetch is not strict, and its schema leaves the contents of params open. It is also
        // the only one of the three that uses the result writer.
        EXPECT_EQ(info.bStrict, !fetch);
        EXPECT_EQ(info.bUsesResultWriter, fetch);
        EXPECT_FALSE(info.bParallelSafe);
        EXPECT_TRUE(info.bDescribesPermissions);
    }
    ASSERT_TRUE(tarnAgentToolAt(b.agent, 14, &info));
    EXPECT_STREQ(info.sParametersJson,
                 "{\"type\":\"object\",\"additionalProperties\":false,\"properties\":{\"server\":{\"type\":\"string\"},"
                 "\"method\":{\"type\":\"string\",\"enum\":[\"resources/list\",\"resources/templates/list\","
                 "\"resources/read\",\"prompts/list\",\"prompts/get\",\"completion/complete\"]},"
                 "\"params\":{\"type\":\"object\"}},\"required\":[\"server\",\"method\"]}");
    // Registering again replaces the trio in place.
    ASSERT_TRUE(tarnAgentRegisterMcpDiscoveryTools(b.agent, &e)) << e.sMessage;
    // 12 built-ins and 3 discovery tools; had the second registration appended, the count would be
    // 18.
    EXPECT_EQ(tarnAgentToolCount(b.agent), 15u);
    EXPECT_FALSE(tarnAgentRegisterMcpDiscoveryTools(nullptr, &e));
    EXPECT_STREQ(e.sMessage, "agent is null");
}

TEST(McpDiscovery, ListingServersReadsTheRegistryAlone)
{
    Bench b;
    // The one-byte x puts every two-byte character after it at an odd offset, so a cut at an even
    // byte count would split a character.
    std::string longSummary = "x";
    for (int i = 0; i < 300; i++)
        longSummary += "\xc3\xa9";
    registerCold(b.runtime, "alpha", "Alpha DOCS server");
    registerCold(b.runtime, "beta", longSummary.c_str());
    // In scope but disabled, while delta below is enabled but out of scope. Both mention docs, so
    // the docs query would show either one if its filter failed.
    registerCold(b.runtime, "gamma", "docs too", false);
    registerCold(b.runtime, "delta", "docs elsewhere");
    const char *scope[] = {"alpha", "beta", "gamma"};
    tarn_error e;
    ASSERT_TRUE(tarnAgentSetMcpServers(b.agent, scope, 3, &e));
    useDiscovery(b);

    std::string cut = "x";
    // 1 + 255 * 2 = 511 bytes are kept before the dots. One more character would end at byte 513.
    for (int i = 0; i < 255; i++)
        cut += "\xc3\xa9";
    cut += "...";
    const std::string limitText = "limit must be between 1 and 100 and refresh must be boolean";
    // Matching ignores case and covers the id too: BET finds beta, whose summary holds no such
    // letters. An empty server counts as none given. Limits 0 and 101 lie just outside the range,
    // and a refresh of the wrong type gets the same message.
    std::vector<Expected> cases = {
        {"{}", true, "server=alpha summary=Alpha DOCS server\nserver=beta summary=" + cut + "\n"},
        {"{\"query\":\"docs\",\"server\":\"\"}", true, "server=alpha summary=Alpha DOCS server\n"},
        {"{\"query\":\"BET\"}", true, "server=beta summary=" + cut + "\n"},
        {"{\"limit\":1}", true, "server=alpha summary=Alpha DOCS server\n"},
        {"{\"query\":\"zzz\"}", true, "No enabled MCP server summary matched."},
        {"{\"limit\":0}", false, limitText},
        {"{\"limit\":101}", false, limitText},
        {"{\"refresh\":\"yes\"}", false, limitText},
        {"[1]", false, "tools expects a JSON object"},
    };
    expectOutputs(b, "tools", cases);
    tarn_mcp_server_info info;
    tarnMcpServerInfoInit(&info);
    // After all these calls alpha is still disconnected, so listing and filtering did not start
    // it.
    ASSERT_TRUE(tarnRuntimeMcpServerGetInfo(b.runtime, "alpha", &info));
    EXPECT_EQ(info.eState, TARN_MCP_SERVER_DISCONNECTED);
}

TEST(McpDiscovery, SearchingOneServerShowsItsAdmittedTools)
{
    Bench b;
    registerServed(b.runtime, "rejects");
    // Enabled but left out of the scope set below, so a search has to treat it like an id that
    // does not exist.
    registerCold(b.runtime, "hidden", "outside");
    const char *scope[] = {"srv"};
    tarn_error e;
    ASSERT_TRUE(tarnAgentSetMcpServers(b.agent, scope, 1, &e));
    useDiscovery(b);
    // These lines come before the result of every successful search here, even one that matches no
    // tool. The generation stays at 1 through all the cases, so the later searches reuse the first
    // listing.
    const std::string head = "server=srv schema_generation=1\nserver_instructions=Use echo.\n"
                             "excluded_tools=2 (invalid schema or duplicate name)\n";
    // ECHOES occurs only in echo's description, while E finds peek by its name, so both fields are
    // searched without regard to case. The names a.b and a/b differ only in punctuation and are
    // listed as separate tools.
    std::vector<Expected> cases = {
        {"{\"server\":\"srv\"}", true,
         head + "tool=echo description=Echoes its text\ntool=peek description=MCP tool\n"
                "tool=a.b description=MCP tool\ntool=a/b description=MCP tool\n"},
        {"{\"server\":\"srv\",\"query\":\"ECHOES\"}", true, head + "tool=echo description=Echoes its text\n"},
        {"{\"server\":\"srv\",\"query\":\"E\",\"limit\":2}", true,
         head + "tool=echo description=Echoes its text\ntool=peek description=MCP tool\n"},
        {"{\"server\":\"srv\",\"query\":\"none\"}", true, head + "No allowed MCP tool matched."},
        {"{\"server\":\"hidden\"}", false, "unknown MCP server id"},
        {"{\"server\":\"nope\"}", false, "unknown MCP server id"},
    };
    expectOutputs(b, "tools", cases);
    // A forced refresh lists again.
    Bench::Outcome o = b.call("tools", "{\"server\":\"srv\",\"refresh\":true,\"query\":\"echo\"}", "call-r");
    EXPECT_NE(o.text.find("schema_generation=2\n"), std::string::npos) << o.text;
}

TEST(McpDiscovery, LoadReportsTheSchemaItAdded)
{
    Bench b;
    registerServed(b.runtime, "normal");
    useDiscovery(b);
    Bench::Outcome o = b.call("load", "{\"server\":\"srv\",\"tool\":\"echo\"}");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.text, framed("load", true,
                             "loaded=mcp__srv__echo\nserver=srv\nremote_tool=echo\ninput_schema={\"type\":\"object\","
                             "\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}"));
    // A loaded tool goes behind the trio, under a name built from the server id and the remote
    // name.
    EXPECT_EQ(catalogNames(b.agent), "tools,load,fetch,mcp__srv__echo");

    // The tool may load during a run, where the host API may not.
    tarn_error e;
    ASSERT_TRUE(tarnAgentRunBegin(b.agent, &e)) << e.sMessage;
    // The refusal leaves peek unloaded, so its appearance in the catalogue below is the work of
    // the load tool.
    EXPECT_FALSE(tarnAgentLoadMcpTool(b.agent, "srv", "peek", &e));
    o = b.call("load", "{\"server\":\"srv\",\"tool\":\"peek\"}", "call-run");
    // Ends the run before the assertions, since a failed ASSERT would return with the agent still
    // marked as running.
    tarnAgentRunEnd(b.agent);
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success) << o.text;
    EXPECT_EQ(catalogNames(b.agent), "tools,load,fetch,mcp__srv__echo,mcp__srv__peek");

    o = b.call("load", "{\"server\":\"srv\",\"tool\":\"\"}", "call-2");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.text, framed("load", false, "load requires non-empty server and tool"));
    o = b.call("load", "{\"server\":\"srv\",\"tool\":\"nope\"}", "call-3");
    // Either a call that does not go through or an unsuccessful answer will do; the wording is
    // left open.
    EXPECT_FALSE(o.ok && o.success);
}

TEST(McpDiscovery, FetchShowsPlaceholdersWhileTheArtifactKeepsTheBytes)
{
    Bench b;
    registerServed(b.runtime, "calls");
    registerCold(b.runtime, "hidden", "outside");
    const char *scope[] = {"srv"};
    tarn_error e;
    ASSERT_TRUE(tarnAgentSetMcpServers(b.agent, scope, 1, &e));
    useDiscovery(b);
    Bench::Outcome o =
        b.call("fetch", "{\"server\":\"srv\",\"method\":\"resources/read\",\"params\":{\"uri\":\"test://b\"}}");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success);
    EXPECT_NE(o.text.find("{\"contents\":[{\"uri\":\"test://b\",\"mimeType\":\"application/octet-stream\","
                          "\"blob\":\"[binary payload in full result artifact]\"}]}"),
              std::string::npos)
        << o.text;
    // Searches the whole output, so the payload may not turn up outside the blob field either.
    EXPECT_EQ(o.text.find("AAEC"), std::string::npos);
    // The single read leaves exactly one artifact, which is why index 0 below must be it.
    ASSERT_EQ(tarnRuntimeArtifactCount(b.runtime), 1u);
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    ASSERT_TRUE(tarnRuntimeArtifactAt(b.runtime, 0, &info));
    EXPECT_STREQ(info.sMediaType, "application/json");
    tarn_artifact_chunk chunk;
    tarnArtifactChunkInit(&chunk);
    ASSERT_TRUE(tarnRuntimeReadArtifact(b.runtime, info.uArtifactId, 0, 0, &chunk, &e)) << e.sMessage;
    // The stored JSON has the payload where the model's text has the placeholder. The string is
    // built from pointer and size, so it needs no terminator.
    EXPECT_NE(std::string(reinterpret_cast<char *>(chunk.pData), chunk.iSize).find("\"blob\":\"AAEC\""),
              std::string::npos);
    tarnArtifactChunkUnit(&chunk);

    struct Case {
        const char *args;
        const char *text;
    } failures[] = {
        {"{\"server\":\"hidden\",\"method\":\"prompts/list\"}", "MCP server is outside this project's scope"},
        {"{\"server\":\"srv\",\"method\":\"tools/list\"}", "Invalid MCP context request"},
    };
    int n = 0;
    for (const Case &c : failures) {
        SCOPED_TRACE(c.args);
        std::string id = "call-" + std::to_string(n++);
        o = b.call("fetch", c.args, id.c_str());
        ASSERT_TRUE(o.ok);
        EXPECT_FALSE(o.success);
        // Looks for the message inside the output, since the answer also carries its frame.
        EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
    }
}

TEST(McpDiscovery, DiscoveryAndMcpToolsDeclareOneExternalService)
{
    Bench b;
    registerServed(b.runtime, "normal");
    useDiscovery(b);
    tarn_error e;
    // No run is active, so the host API may load the tool.
    ASSERT_TRUE(tarnAgentLoadMcpTool(b.agent, "srv", "echo", &e)) << e.sMessage;
    struct Case {
        const char *name;
        const char *args;
        const char *resource;
    } cases[] = {
        {"tools", "{}", "mcp:catalog"},
        {"tools", "{\"server\":\"\"}", "mcp:catalog"},
        {"fetch", "{\"server\":\"srv\",\"method\":\"prompts/list\"}", "mcp:srv"},
        {"mcp__srv__echo", "{\"text\":\"a\"}", "echo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resource);
        // The call struct has writable string fields, hence the casts on literals.
        pova_tool_call call{const_cast<char *>("id"), const_cast<char *>(c.name), const_cast<char *>(c.args)};
        tarn_tool_batch_plan *plan = tarnAgentPlanToolBatch(b.agent, &call, 1, nullptr, &e);
        ASSERT_NE(plan, nullptr) << e.sMessage;
        tarn_tool_batch_item_info item;
        tarnToolBatchItemInfoInit(&item);
        ASSERT_TRUE(tarnToolBatchPlanItemAt(plan, 0, &item));
        ASSERT_EQ(item.iResourceCount, 1u);
        EXPECT_EQ(item.pResources[0].eKind, TARN_RESOURCE_EXTERNAL_SERVICE);
        EXPECT_EQ(item.pResources[0].uAccess, TARN_RESOURCE_ACCESS_USE);
        EXPECT_STREQ(item.pResources[0].sResource, c.resource);
        // The item is read through the plan, so the release comes after the last check.
        tarnToolBatchPlanRelease(plan);
    }
}

}  // namespace
