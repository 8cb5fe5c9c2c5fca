// ctest-label: concurrency
// The MCP protocol over stdio against the python test server: both
// handshakes, paged tool discovery and the schema cache, context reads,
// progress, the request slot's queue, and servers that misbehave.
#include "mcp_fixture.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using mcptest::Definition;
using tarntest::Runtime;

namespace {

// The configured revision picks the opening request: with kModern the client starts with
// server/discover, with kLegacy it starts with initialize. Cases that depend on fallback therefore
// use kModern.
constexpr const char *kLegacy = "2025-11-25";
constexpr const char *kModern = "2026-07-28";

// One runtime with a single registered server called "py". The client pointer is borrowed from the
// runtime, so it must not be used after rt is gone. Construction only registers the server; a
// refresh, a read or a direct connect starts the child, which lets a test change client fields
// such as requestTimeoutMs first.
struct Server {
    Runtime rt{tarntest::createRuntime()};
    tarn_mcp_client *client = nullptr;

    Server(const char *mode, const char *revision, size_t maxMessage = 0)
    {
        Definition d("py", mode, revision);
        // Zero keeps the limit already in the definition, so the tables below can write 0 for
        // "default".
        if (maxMessage)
            d.config.iMaxMessageBytes = maxMessage;
        tarn_error e;
        // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
        // a failed registration is only recorded here.
        EXPECT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
        client = mcptest::find(rt, "py");
    }

    bool refresh(tarn_error *e) { return tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, e); }

    // Call this only when no request is running: a failed lookup is reported as a slot that was
    // not released. Calling it after an error therefore also checks that the failing path gave the
    // slot back.
    tarn_mcp_server_info info()
    {
        tarn_mcp_server_info i;
        tarnMcpServerInfoInit(&i);
        EXPECT_TRUE(tarnRuntimeMcpServerGetInfo(rt, "py", &i)) << "the request slot was left held";
        return i;
    }

    // The shape of the answer depends on the slot. When it is free the text is the full
    // description starting with "tools"; while a request runs it is only the progress object. The
    // caller owns the text and frees it.
    std::string describe()
    {
        tarn_error e;
        char *text = tarnRuntimeMcpDescribe(rt, "py", &e);
        std::string s = text ? text : "";
        tuzFree(text);
        return s;
    }

    // Failure is returned as an empty string with the reason in e, so the tests compare with "" to
    // mean "refused". No prior refresh is needed, because a read connects a disconnected server
    // itself.
    std::string read(const char *method, const char *params, tarn_error *e)
    {
        // Starts as null because it is freed on both paths, including a failure that never sets
        // it.
        char *result = nullptr;
        bool ok = tarnRuntimeMcpRead(rt, "py", method, params, nullptr, 0, &result, e);
        std::string s = ok ? result : "";
        tuzFree(result);
        return s;
    }
};

TEST(McpSession, ModernHandshakeDiscoveryAndReads)
{
    Server s("normal", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    tarn_mcp_server_info i = s.info();
    EXPECT_EQ(i.eState, TARN_MCP_SERVER_READY);
    // The first listing is generation 1 and a reload adds one, so later tests use this number to
    // tell a cached list from a fresh one.
    EXPECT_EQ(i.uSchemaGeneration, 1u);
    EXPECT_EQ(i.iDiscoveredToolCount, 2u);
    EXPECT_TRUE(i.bServerSupportsToolListChanges);
    EXPECT_NE(i.uSchemaExpiresUs, UINT64_MAX);
    // The wire name is built from a fixed prefix, the server name and the remote tool name, joined
    // by double underscores: "py" and "echo" give mcp__py__echo.
    EXPECT_STREQ(s.client->tools->tools[0]->wireName, "mcp__py__echo");
    EXPECT_STREQ(s.client->tools->tools[1]->description, "MCP tool");
    EXPECT_EQ(s.client->tools->tools[1]->effects, TARN_TOOL_EFFECT_EXTERNAL_SERVICE) << "read-only hint not trusted";

    // Our _meta comes first, then the caller's members exactly as given.
    std::string r = s.read("resources/list", "  { \"x\" : 1 }  ", &e);
    // The match ends right after "x":1 and its closing brace, so nothing may follow the caller's
    // last member, and _meta must be directly in front of it.
    EXPECT_NE(r.find("\"echo\":{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
                     "\"io.modelcontextprotocol/clientInfo\":{\"name\":\"tarn\",\"version\":\"3.11.0\"},"
                     "\"io.modelcontextprotocol/clientCapabilities\":{}},\"x\":1}"),
              std::string::npos)
        << r;
    // An empty object must not leave a comma behind _meta. The three closing braces end
    // clientCapabilities, _meta and the params in turn.
    r = s.read("resources/list", " {  } ", &e);
    EXPECT_NE(r.find("clientCapabilities\":{}}}"), std::string::npos) << r;

    // Two different refusals: completion/complete is turned down by the client because the
    // capability was not advertised, while prompts/get reaches the server and brings back its
    // protocol error. Neither breaks the connection.
    EXPECT_EQ(s.read("completion/complete", "{}", &e), "");
    EXPECT_EQ(e.eCode, TARN_ERROR_TOOL);
    EXPECT_STREQ(e.sMessage, "MCP server did not advertise this context capability");
    EXPECT_EQ(s.read("prompts/get", "{}", &e), "");
    EXPECT_STREQ(e.sMessage, "MCP protocol error: Method not found");

    // The four completed requests are the handshake, one tools/list and the two answered
    // resources/list calls. The two refused reads add nothing.
    EXPECT_EQ(s.describe(), "{\"tools\":true,\"resources\":true,\"prompts\":true,\"rejected_tools\":0,"
                            "\"requests_completed\":4,\"instructions\":\"Use echo.\",\"schema_diagnostics\":\"\","
                            "\"operation_progress\":{\"progress\":0,\"total\":0,\"updates\":0,\"message\":\"\"}}");

    // Disconnect stops the child; the next read reconnects.
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(s.rt, "py", &e));
    EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_DISCONNECTED);
    EXPECT_NE(s.read("prompts/list", "{}", &e), "") << e.sMessage;
    EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_READY);
}

TEST(McpSession, LegacyHandshakeMetadataAndListChange)
{
    Server s("list-changed", kLegacy);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    std::string r = s.read("resources/list", "{\"a\":[1],\"_meta\":{\"k\":\"v\"}}", &e);
    // With the initialize handshake the caller's _meta stays in its place and keeps its own
    // members; the progress token is added at its end. The token is 3 because initialize and
    // tools/list were the first two requests on this connection.
    EXPECT_NE(r.find("\"echo\":{\"a\":[1],\"_meta\":{\"k\":\"v\",\"progressToken\":3}}"), std::string::npos) << r;
    r = s.read("resources/list", nullptr, &e);
    EXPECT_EQ(r, "");
    // A _meta that is not an object has no place for the progress token, so the request is refused
    // with an error instead of overwriting the caller's value.
    EXPECT_EQ(s.read("resources/list", "{\"_meta\":3}", &e), "");
    EXPECT_STREQ(e.sMessage, "Invalid MCP request metadata");

    // The change notice arrived during the first listing: the next ready
    // check reloads once, the one after it keeps the cache.
    EXPECT_EQ(s.info().uSchemaGeneration, 1u);
    // Null and UINT64_MAX mean no cancel object and no deadline. This check may reload the list as
    // a side effect, which is why the generation is read again after it.
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(s.client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
    EXPECT_EQ(s.info().uSchemaGeneration, 2u);
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(s.client, false, nullptr, UINT64_MAX, &e));
    EXPECT_EQ(s.info().uSchemaGeneration, 2u);
}

TEST(McpSession, ModernCacheWithoutTtlExpiresAtOnce)
{
    Server s("no-ttl", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    EXPECT_EQ(s.info().uSchemaGeneration, 1u);
    // No change notice is involved here. The listing came without a ttl, so the very next check
    // already treats it as expired and lists again, moving the generation from 1 to 2.
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(s.client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
    EXPECT_EQ(s.info().uSchemaGeneration, 2u);
}

TEST(McpSession, AdmissionDiagnostics)
{
    Server s("rejects", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    const tarn::McpToolList *list = s.client->tools;
    // This must be an ASSERT, since entries 2 and 3 are indexed below.
    ASSERT_EQ(list->count, 4u);
    EXPECT_STREQ(list->tools[2]->wireName, "mcp__py__a_b");
    // The second tool that maps to a_b gets a suffix to keep wire names unique. Only the first 14
    // characters, the length of "mcp__py__a_b__", are compared, so the suffix itself is left open.
    EXPECT_EQ(strncmp(list->tools[3]->wireName, "mcp__py__a_b__", 14), 0) << list->tools[3]->wireName;
    EXPECT_EQ(s.client->rejectedCount, 2u);
    std::string d = s.describe();
    EXPECT_NE(d.find("\"rejected_tools\":2"), std::string::npos);
    // The diagnostics are read out of JSON text, so each line feed appears as a backslash and an
    // n. One line per excluded tool, in the order they were rejected, matches the count of 2.
    EXPECT_NE(d.find("Excluded tool: missing name or object inputSchema.\\nExcluded tool: duplicate remote name.\\n"),
              std::string::npos)
        << d;
}

TEST(McpSession, HostileServersFailCleanly)
{
    // Each row is a server mode, the revision asked for and the exact error. The first three rows
    // are oddities the client must tolerate. The version-mismatch mode appears twice: asked for
    // kLegacy it gives the plain message, asked for kModern the client first falls back to
    // initialize, so its message has to report both failures.
    struct Case {
        const char *mode;
        const char *revision;
        size_t maxMessage;
        tarn_error_code code;
        const char *message; // nullptr: the refresh succeeds
    } cases[] = {
        {"crlf", kModern, 0, TARN_ERROR_NONE, nullptr},
        {"wrong-ids", kLegacy, 0, TARN_ERROR_NONE, nullptr},
        {"server-request", kLegacy, 0, TARN_ERROR_NONE, nullptr},
        {"empty-line", kModern, 0, TARN_ERROR_TOOL, "MCP stdout contained an empty non-message line"},
        {"log-line", kLegacy, 0, TARN_ERROR_TOOL, "MCP stdout contained a non-object JSON-RPC message"},
        {"binary", kLegacy, 0, TARN_ERROR_TOOL, "MCP stdout contained a non-object JSON-RPC message"},
        {"exit-stderr", kLegacy, 0, TARN_ERROR_IO, "MCP server exited before responding: config file missing"},
        {"huge", kModern, 1024, TARN_ERROR_TOOL, "MCP message exceeds configured byte limit"},
        {"incomplete", kModern, 0, TARN_ERROR_TOOL, "modern MCP response is not a complete result"},
        {"repeat-cursor", kModern, 0, TARN_ERROR_TOOL, "MCP tools/list repeated its pagination cursor"},
        {"pages64", kLegacy, 0, TARN_ERROR_TOOL, "MCP tools/list exceeded pagination limit"},
        {"no-tools-array", kLegacy, 0, TARN_ERROR_TOOL, "MCP tools/list result has no tools array"},
        {"version-mismatch", kLegacy, 0, TARN_ERROR_TOOL,
         "MCP server selected protocol version 1999-01-01, which this client does not implement (it asked for "
         "2025-11-25 and speaks 2025-11-25, 2025-06-18 and 2025-03-26)"},
        {"version-mismatch", kModern, 0, TARN_ERROR_TOOL,
         "MCP server refused revision 2026-07-28 (MCP protocol error: Method not found); the 2025-11-25 handshake "
         "then failed: MCP server selected protocol version 1999-01-01, which this client does not implement (it "
         "asked for 2025-11-25 and speaks 2025-11-25, 2025-06-18 and 2025-03-26)"},
        {"bad-list-changed", kModern, 0, TARN_ERROR_TOOL, "MCP tools.listChanged must be boolean"},
        {"bad-scope", kModern, 0, TARN_ERROR_TOOL, "modern MCP discovery lacks valid cache metadata"},
        {"bad-list-cache", kModern, 0, TARN_ERROR_TOOL, "modern MCP tools/list lacks valid cache metadata"},
        {"many-requests", kLegacy, 0, TARN_ERROR_LIMIT, "Too many MCP client requests in one operation"},
        {"exit-silent", kModern, 0, TARN_ERROR_IO, "MCP server exited before responding"},
        {"flood", kLegacy, 0, TARN_ERROR_TIMEOUT, "MCP request timed out"},
    };
    // A new Server for each row gives it its own runtime and child, so one failed state cannot
    // leak into the next. The checks are EXPECTs, so one bad row does not hide the rest.
    for (const Case &k : cases) {
        Server s(k.mode, k.revision, k.maxMessage);
        // Set before the refresh, which is the first thing that starts the child.
        s.client->requestTimeoutMs = 2000; // only the flood waits for it
        tarn_error e;
        bool ok = s.refresh(&e);
        EXPECT_EQ(ok, k.message == nullptr) << k.mode << ": " << e.sMessage;
        if (k.message) {
            EXPECT_EQ(e.eCode, k.code) << k.mode;
            EXPECT_STREQ(e.sMessage, k.message) << k.mode;
            // Also proves that the failed refresh released the request slot, since info() reports
            // an error if it is still held.
            tarn_mcp_server_info i = s.info();
            EXPECT_EQ(i.eState, TARN_MCP_SERVER_FAILED) << k.mode;
            EXPECT_EQ(s.client->process, nullptr) << k.mode << ": the child was stopped";
        }
    }
}

// The lines the test server logged: "<pid> <method>", in order.
std::vector<std::pair<std::string, std::string>> serverLog(const std::string &path)
{
    // Returns the whole log each time. Callers keep an earlier result and use its size as the
    // index of the first line written since. A log that does not exist yet gives an empty list.
    std::vector<std::pair<std::string, std::string>> lines;
    FILE *f = fopen(path.c_str(), "r");
    // The scan widths of 31 and 127 leave one byte in each buffer for the terminating zero; change
    // them together.
    char pid[32], method[128];
    while (f && fscanf(f, "%31s %127s", pid, method) == 2)
        lines.emplace_back(pid, method);
    if (f)
        fclose(f);
    return lines;
}

// A server that does not know the default revision's discovery refuses it
// as servers of the initialize revisions do: the client asks again with
// initialize on a fresh child, and keeps doing so until it is reconfigured.
TEST(McpSession, RefusedModernHandshakeFallsBackOnceAndIsRemembered)
{
    // The process id keeps parallel runs apart. A leftover file of the same name is removed first,
    // because the checks below count lines from the start of the log.
    std::string logPath = std::string(NUVO_BINARY_DIR) + "/mcp-fallback-" + std::to_string(getpid()) + ".log";
    unlink(logPath.c_str());
    Runtime rt(tarntest::createRuntime());
    Definition d("py", "legacy-only", kModern);
    // The config only points at this array and at logPath, and the same config is handed in again
    // further down, so both have to stay alive until the last replacement.
    tarn_mcp_environment env[] = {{"MCP_TEST_LOG", logPath.c_str()}};
    d.config.pEnvironment = env;
    d.config.iEnvironmentCount = 1;
    tarn_error e;
    size_t replaced = 0;
    // Registered by source instead of by name, so that the same call can later deliver a changed
    // definition.
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", &d.config, 1, &replaced, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    tarn_mcp_client *client = mcptest::find(rt, "py");
    EXPECT_STREQ(client->negotiatedVersion, "2025-11-25");
    EXPECT_FALSE(client->modern);
    auto log = serverLog(logPath);
    // Guards the indexes 0 to 3 used below.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].second, "server/discover");
    EXPECT_EQ(log[1].second, "initialize");
    EXPECT_NE(log[0].first, log[1].first) << "the retry runs on a fresh child";
    EXPECT_EQ(log[2].second, "notifications/initialized");
    EXPECT_EQ(log[3].second, "tools/list");

    // Remembered: a reconnect goes straight to initialize.
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(rt, "py", &e));
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    auto again = serverLog(logPath);
    ASSERT_GT(again.size(), log.size());
    // log.size() is the position of the first new line: if the first snapshot held 4 lines, entry
    // 4 is what the reconnect sent first. The size check above keeps the index in range.
    EXPECT_EQ(again[log.size()].second, "initialize");
    tarn_mcp_server_info info;
    tarnMcpServerInfoInit(&info);
    ASSERT_TRUE(tarnRuntimeMcpServerGetInfo(rt, "py", &info));
    // The fallback changes negotiatedVersion on the client but not the configured revision that
    // the info reports.
    EXPECT_STREQ(info.sProtocolVersion, "2026-07-28") << "the configured revision is reported";

    // A changed definition forgets it and tries the default revision again.
    d.config.sSummary = "changed";
    // Any test that needs a new entry has to make the definition differ, here through its summary.
    // An identical definition would be kept along with its remembered fallback.
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", &d.config, 1, &replaced, &e)) << e.sMessage;
    EXPECT_EQ(replaced, 1u);
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    auto third = serverLog(logPath);
    ASSERT_GT(third.size(), again.size());
    EXPECT_EQ(third[again.size()].second, "server/discover");
    unlink(logPath.c_str());
}

// Servers of the older revisions are accepted, whichever revision the
// client asked for; 2025-03-26 may batch its messages.
TEST(McpSession, OlderRevisionsAreAccepted)
{
    // The expected revision is the one the server settles on, not the one asked for. Rows that ask
    // for kModern reach it by way of the refused discovery; the "normal" rows show the server
    // agreeing to an older revision the client itself was configured with.
    struct Case {
        const char *mode;
        const char *configured;
        const char *negotiated;
    } cases[] = {
        {"rev-0618", kLegacy, "2025-06-18"},
        {"rev-0326", kLegacy, "2025-03-26"},
        {"rev-0618", kModern, "2025-06-18"},
        {"rev-0326", kModern, "2025-03-26"},
        {"normal", "2025-06-18", "2025-06-18"},
        {"normal", "2025-03-26", "2025-03-26"},
        {"old-only", kModern, "2025-11-25"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " asked for " + c.configured);
        Server s(c.mode, c.configured);
        tarn_error e;
        // A failure here ends the whole test, not just this row; the trace above names the row it
        // stopped at.
        ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
        EXPECT_STREQ(s.client->negotiatedVersion, c.negotiated);
        EXPECT_EQ(s.info().iDiscoveredToolCount, 2u);
        std::string echo = mcptest::callTool(s.client, "echo", "{\"text\":\"hi\"}", &e);
        // The server adds how many times it was asked for its tools. A count of 1 shows that the
        // call used the cached list, and that after a fallback the fresh child was listed just
        // once.
        EXPECT_NE(echo.find("hi (lists=1)"), std::string::npos) << echo;
    }
}

TEST(McpStdio, EnvironmentOverridesAndRemovals)
{
    // Set in the test process so that a child would inherit it; without this, "absent" below would
    // prove nothing.
    setenv("MCP_TEST_REMOVED", "inherited", 1);
    Runtime rt(tarntest::createRuntime());
    Definition d("py", "env", kLegacy);
    // A null value asks for the variable to be removed from the child's environment, as opposed to
    // setting it to an empty string.
    tarn_mcp_environment env[] = {{"MCP_TEST_SET", "given"}, {"MCP_TEST_REMOVED", nullptr}};
    d.config.pEnvironment = env;
    d.config.iEnvironmentCount = 2;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e));
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    EXPECT_STREQ(mcptest::find(rt, "py")->instructions, "MCP_TEST_SET=given MCP_TEST_REMOVED=absent");
    unsetenv("MCP_TEST_REMOVED");
}

TEST(McpSession, IdenticalReplacementKeepsTheConnection)
{
    Runtime rt(tarntest::createRuntime());
    Definition d("py", "normal", kModern);
    tarn_error e;
    // Starts at 9 so that a call which never wrote the count would fail the check for 0 below.
    size_t replaced = 9;
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", &d.config, 1, &replaced, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    tarn_mcp_client *first = mcptest::find(rt, "py");
    // Kept to compare by address: the same pointer after the second replacement means that neither
    // the entry nor its child was recreated.
    xprocess *child = first->process;
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", &d.config, 1, &replaced, &e));
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(mcptest::find(rt, "py"), first);
    EXPECT_EQ(first->process, child);
    EXPECT_TRUE(first->connected);

    d.config.sSummary = "changed";
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", &d.config, 1, &replaced, &e));
    EXPECT_EQ(replaced, 1u);
    // The old entry is read after it was replaced, so the test relies on retired clients staying
    // allocated while the runtime lives.
    EXPECT_EQ(first->process, nullptr) << "the retired entry's child was stopped";
    tarn_mcp_server_info info;
    tarnMcpServerInfoInit(&info);
    ASSERT_TRUE(tarnRuntimeMcpServerGetInfo(rt, "py", &info));
    // The replacement does not inherit the connection, nor does it connect by itself; it waits for
    // the next refresh or request.
    EXPECT_EQ(info.eState, TARN_MCP_SERVER_DISCONNECTED);
    EXPECT_STREQ(info.sSummary, "changed");
}

TEST(McpSession, FailedServerWithoutReconnectStaysDown)
{
    Runtime rt(tarntest::createRuntime());
    Definition d("py", "exit-silent", kModern);
    d.config.bAutoReconnect = false;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e));
    // The first attempt is still made with reconnect turned off; it is this failure that sets the
    // failed flag.
    EXPECT_FALSE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e));
    tarn_mcp_client *client = mcptest::find(rt, "py");
    EXPECT_TRUE(client->failed);
    // The message differs from the server's own exit error, which shows that this check was
    // refused before a child was started.
    EXPECT_FALSE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "MCP server failed and automatic reconnect is disabled");
    // Disconnecting clears the failure: the next check tries again.
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(rt, "py", &e));
    EXPECT_FALSE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e));
    // Getting the exit error back, instead of the reconnect one, shows that a new child was really
    // started and failed again.
    EXPECT_STREQ(e.sMessage, "MCP server exited before responding");
    ASSERT_TRUE(tarnRuntimeSetMcpServerEnabled(rt, "py", false, &e));
    // The client has just failed again, yet the answer is the policy error: being disabled is
    // checked ahead of the failed state.
    EXPECT_FALSE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(e.sMessage, "MCP server is disabled or unavailable");
}

TEST(McpSession, ProtocolErrorKeepsTheConnection)
{
    Server s("error", kModern);
    tarn_error e;
    // The read connects first, then gets an error reply. Such a reply is a valid answer to the
    // request, so the call fails but the server stays ready.
    EXPECT_EQ(s.read("resources/list", "{}", &e), "");
    EXPECT_EQ(e.eCode, TARN_ERROR_TOOL);
    EXPECT_STREQ(e.sMessage, "MCP protocol error: stale tools");
    EXPECT_FALSE(s.client->staleSchema) << "only the HTTP transport notes -32020";
    EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_READY);
}

// Output lost to an overrun fails the request that was waiting; reading
// picks up again at the next line, so the server stays usable.
TEST(McpStdio, BurstBeyondTheCaptureIsNoticed)
{
    Server s("burst", kLegacy, 1024);
    tarn_error e;
    // Connects without listing the tools, so that the first request after the burst is the read
    // below.
    ASSERT_TRUE(tarn::tarnMcpConnect(s.client, nullptr, UINT64_MAX, &e)) << e.sMessage;
    {
        // The burst follows the handshake; wait until it overran the ring.
        tarn::McpCapture *capture = s.client->capture;
        // The capture is filled while the test looks at it, so its fields are read under its
        // mutex; the wait gives the mutex up while it sleeps.
        tarn::LockGuard lock(capture->mutex);
        // first is the stream position of the oldest byte still held and stdoutCursor the position
        // the client has read up to. With both at 300 nothing is lost; at 301 byte 300 is gone.
        // Hence the loop runs on while first is less than or equal to the cursor, and also stops
        // if the stream ends.
        while (capture->streams[0].first <= s.client->stdoutCursor && !capture->streams[0].finished)
            tuzCondWaitFor(capture->arrived, capture->mutex, 1000);
        EXPECT_LE(capture->streams[0].size, 4096u);
    }
    EXPECT_EQ(s.read("resources/list", "{}", &e), "");
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "MCP stdout capture was truncated");
    // Reads fail the same way while the burst still overruns the ring; the
    // first one after it ends succeeds on the same child.
    xprocess *child = s.client->process;
    std::string again;
    // The number of tries is bounded so that a client which never recovers fails the test instead
    // of hanging it. Any error other than the truncation ends the test at once, since it would
    // mean that something else broke.
    for (int i = 0; i < 1000 && again.empty(); i++) {
        again = s.read("resources/list", "{}", &e);
        if (again.empty()) {
            ASSERT_STREQ(e.sMessage, "MCP stdout capture was truncated");
        }
    }
    EXPECT_NE(again, "");
    EXPECT_EQ(s.client->process, child);
    EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_READY);
}

// A message over the limit fails the request it arrives in, however its
// bytes arrive (whole, or in pieces while the client reads), is skipped to
// its line feed, and the same child answers the next request.
TEST(McpStdio, OversizedLineFailsItsOwnCallOnly)
{
    // The limits are exceeded narrowly and widely: 65537 is one byte over 65536, and 5000000 is
    // over the default of 4194304. In the "notice" row the reply itself is small, but the call
    // still fails because the oversized line arrived while it was waiting.
    struct Case {
        const char *what;
        size_t limit; // 0: the 4 MiB default
        size_t bytes;
        int pieces;
        const char *as;
    } cases[] = {
        {"reply just over a 64 KiB limit", 65536, 100059, 1, "reply"},
        {"the same reply in 50 pieces", 65536, 100059, 50, "reply"},
        {"a line of exactly the limit plus one", 65536, 65537, 3, "reply"},
        {"5 MB reply, default limit", 0, 5000000, 1, "reply"},
        {"5 MB reply in 40 pieces", 0, 5000000, 40, "reply"},
        {"oversized notice before a small reply", 65536, 100059, 7, "notice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Server s("normal", kLegacy, c.limit);
        tarn_error e;
        ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
        // Compared again at the end, so that a silent restart of the server cannot pass for a
        // recovery.
        xprocess *child = s.client->process;
        std::string big = "{\"bytes\":" + std::to_string(c.bytes) + ",\"pieces\":" + std::to_string(c.pieces) +
                          ",\"as\":\"" + c.as + "\"}";
        // callTool hands back a failure as "error: " followed by the message, so the text and the
        // code in e are checked separately.
        EXPECT_EQ(mcptest::callTool(s.client, "big", big.c_str(), &e), "error: MCP message exceeds configured byte limit");
        EXPECT_EQ(e.eCode, TARN_ERROR_TOOL);
        // Nothing half-read is left behind: every later call works.
        for (int i = 0; i < 3; i++) {
            // The ready check also looks at pending input, so a leftover piece of the long line
            // would show up here or in the echo that follows.
            ASSERT_TRUE(tarn::tarnMcpEnsureReady(s.client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
            std::string echo = mcptest::callTool(s.client, "echo", "{\"text\":\"again\"}", &e);
            EXPECT_NE(echo.find("again"), std::string::npos) << echo;
        }
        EXPECT_EQ(s.client->process, child);
        EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_READY);
    }
    // The limit itself is allowed.
    Server s("normal", kLegacy, 65536);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    // 65536 bytes against a limit of 65536: a line is refused only above the limit. Two pieces
    // make the client put it together across reads.
    std::string fits = mcptest::callTool(s.client, "big", "{\"bytes\":65536,\"pieces\":2}", &e);
    EXPECT_EQ(fits.find("error:"), std::string::npos) << fits;
}

// An oversized notice that arrived whole between two requests is dropped
// by the ready check without failing it or the next request.
TEST(McpStdio, OversizedNoticeBetweenRequestsIsSkipped)
{
    Server s("normal", kLegacy, 65536);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    std::string reply = mcptest::callTool(s.client, "big", "{\"bytes\":100059,\"as\":\"after\"}", &e);
    EXPECT_NE(reply.find("\"big\""), std::string::npos) << reply;
    {
        // The notice follows the reply, whose end is the first byte not yet
        // taken from the line buffer: wait until the capture holds it all.
        uint64_t unread = s.client->lineBuffer.size - s.client->lineStart;
        // The cursor less the unread bytes is where the notice starts; its 100059 bytes and a line
        // feed make 100060. With a cursor of 5000, a buffer size of 700 and lineStart at 500, 200
        // bytes are unread, the notice starts at 4800 and ends at 104860.
        uint64_t noticeEnd = s.client->stdoutCursor - unread + 100060;
        tarn::McpCapture *capture = s.client->capture;
        tarn::LockGuard lock(capture->mutex);
        const tarn::McpStream &out = capture->streams[0];
        // first + size is the position just past the newest byte received, so it keeps its meaning
        // even if old bytes have been dropped from the front.
        while (out.first + out.size < noticeEnd && !out.finished)
            tuzCondWaitFor(capture->arrived, capture->mutex, 1000);
    }
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(s.client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
    std::string echo = mcptest::callTool(s.client, "echo", "{\"text\":\"x\"}", &e);
    // The quotes pin the whole text, and the count of 1 shows that skipping the notice did not
    // cause another tools/list.
    EXPECT_NE(echo.find("\"x (lists=1)\""), std::string::npos) << echo;
}

TEST(McpStdio, ServerIgnoringClosedStdinIsKilled)
{
    Server s("ignore-stdin", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    // Closing stdin does not make this child exit, so the disconnect has to end it by force and
    // still report success.
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(s.rt, "py", &e));
    EXPECT_EQ(s.client->process, nullptr);
    EXPECT_EQ(s.info().eState, TARN_MCP_SERVER_DISCONNECTED);
}

TEST(McpStdio, GrandchildHoldingStdoutDoesNotHangTheStop)
{
    std::string pidFile = std::string(NUVO_BINARY_DIR) + "/mcp-daemon-" + std::to_string(getpid()) + ".pid";
    Runtime rt(tarntest::createRuntime());
    Definition d("py", "daemon", kModern);
    // The server leaves a process behind that keeps the stdout pipe open, and writes its id here.
    // End of file never arrives on that pipe, so a stop that waited for it would hang.
    tarn_mcp_environment env[] = {{"MCP_TEST_PIDFILE", pidFile.c_str()}};
    d.config.pEnvironment = env;
    d.config.iEnvironmentCount = 1;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e));
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "py", nullptr, 0, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(rt, "py", &e));
    EXPECT_EQ(mcptest::find(rt, "py")->process, nullptr);
    FILE *f = fopen(pidFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int pid = 0;
    EXPECT_EQ(fscanf(f, "%d", &pid), 1);
    fclose(f);
    unlink(pidFile.c_str());
    // Must stop the test before the kill: a pid of 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
}

TEST(McpSession, ProgressIsVisibleWhileARequestRuns)
{
    Server s("progress", kLegacy);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    std::string result;
    // The read blocks until the server answers, so it runs on its own thread with its own error
    // object. result may be looked at only after the join.
    std::thread reader([&] {
        tarn_error re;
        result = s.read("resources/read", "{\"uri\":\"test://a\"}", &re);
    });
    std::string progress;
    // While the read holds the slot the description is the progress alone.
    for (;;) {
        progress = s.describe();
        if (progress.find("\"updates\":2") != std::string::npos)
            break;
        tuzThreadYield();
    }
    // Finding the text at position 0 means the description starts with it, so the slot was still
    // held; the full description starts with "tools".
    EXPECT_EQ(progress.rfind("{\"progress\":", 0), 0u) << progress;
    // The server holds its answer back until it gets a line on stdin, and a bare line feed is
    // enough. It is written directly because the reader thread holds the slot, and only after the
    // progress shows that the request itself was already sent.
    ASSERT_TRUE(tarn::mcpStdioWrite(s.client, "\n", 1, nullptr, tarn::kNever));
    reader.join();
    EXPECT_NE(result.find("hello"), std::string::npos);
    // The last progress stays visible after the request has ended, now nested in the full
    // description.
    std::string last = s.describe();
    EXPECT_NE(last.find("\"operation_progress\":{\"progress\":3,\"total\":3,\"updates\":2,\"message\":\"three\"}"),
              std::string::npos)
        << last;
}

// A server that stops reading fills its stdin pipe: a request that cannot
// be written whole fails at its time-out instead of holding the caller.
TEST(McpStdio, ServerThatStopsReadingFailsTheWriteInTime)
{
    Server s("deaf", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    // Shortened only after the refresh, so that starting the server still has the normal time-out.
    s.client->requestTimeoutMs = 300;
    s.read("resources/read", "{}", &e);  // from here on the server reads nothing
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT) << e.sMessage;
    // Requests are at most 64 KiB: the first of these fits the pipe's 64 KiB
    // and goes unanswered, the second finds the pipe full.
    const std::string big = "{\"uri\":\"" + std::string(60000, 'u') + "\"}";
    EXPECT_EQ(s.read("resources/read", big.c_str(), &e), "");
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT) << e.sMessage;
    EXPECT_EQ(s.read("resources/read", big.c_str(), &e), "");
    // The code tells the two cases apart: a request that was sent but not answered is a time-out,
    // one that could not be written is an I/O error.
    EXPECT_EQ(e.eCode, TARN_ERROR_IO) << e.sMessage;
    EXPECT_STREQ(e.sMessage, "failed to write MCP request");
}

TEST(McpSession, CancelledRequestSendsNoticeAndFreesTheSlot)
{
    Server s("progress", kModern);
    tarn_error e;
    ASSERT_TRUE(s.refresh(&e)) << e.sMessage;
    xcancel *cancel = tuzCancelCreate();
    tarn_error readError;
    bool ok = true;
    // Calls the runtime directly because Server::read has no way to pass a cancel object. ok and
    // readError belong to this thread until the join.
    std::thread reader([&] {
        char *result = nullptr;
        ok = tarnRuntimeMcpRead(s.rt, "py", "resources/read", "{}", cancel, 0, &result, &readError);
        tuzFree(result);
    });
    // Cancel once the read is in flight and the server has answered with
    // progress: the server now waits for a line on its stdin.
    for (;;) {
        // Two conditions: the bare progress object shows that the read holds the slot, and a count
        // other than 0 shows that the server has received the request. Cancelling earlier could
        // stop it before anything was sent.
        std::string d = s.describe();
        if (d.rfind("{\"progress\":", 0) == 0 && d.find("\"updates\":0") == std::string::npos)
            break;
        tuzThreadYield();
    }
    tuzCancelRequest(cancel);
    reader.join();
    // Destroyed only after the join, since the read may use it until it returns.
    tuzCancelDestroy(cancel);
    EXPECT_FALSE(ok);
    EXPECT_EQ(readError.eCode, TARN_ERROR_CANCELLED);
    EXPECT_STREQ(readError.sMessage, "MCP request cancelled");
    // The late answer to the abandoned request is skipped by id.
    std::string r = s.read("resources/list", "{}", &e);
    // The server reports whether a cancel notice reached it, so this checks both the notice and
    // that the slot and connection can still be used.
    EXPECT_NE(r.find("\"sawCancel\":true"), std::string::npos) << r << e.sMessage;
}

TEST(McpSlot, BoundedWaitQueue)
{
    Runtime rt(tarntest::createRuntime());
    Definition d("q", "normal", kModern);
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e));
    tarn_mcp_client *client = mcptest::find(rt, "q");
    // The test holds the slot itself, so none of the threads below can get it and all of them have
    // to queue.
    ASSERT_TRUE(tarn::mcpTrySlot(client));
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 32; i++)
        waiters.emplace_back([&] {
            tarn_error we;
            if (tarn::tarnMcpAcquire(client, nullptr, UINT64_MAX, &we)) {
                acquired++;
                // Each waiter gives the slot back at once, which lets the next one in; a missing
                // release would leave the others waiting.
                tarn::tarnMcpRelease(client);
            }
        });
    // All 32 must be counted before the next call. With only 31 in the queue that call would take
    // the last place and wait for the slot this thread is holding.
    while (client->waiters.load() < 32)
        tuzThreadYield();
    EXPECT_FALSE(tarn::tarnMcpAcquire(client, nullptr, UINT64_MAX, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "MCP request queue is full (32 waiting requests)");
    tarn::tarnMcpRelease(client);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(acquired.load(), 32);
    EXPECT_EQ(client->waiters.load(), 0u);

    // A cancelled caller and one whose wait outlasts the timeout give up.
    ASSERT_TRUE(tarn::mcpTrySlot(client));
    xcancel *cancel = tuzCancelCreate();
    tuzCancelRequest(cancel);
    EXPECT_FALSE(tarn::tarnMcpAcquire(client, cancel, UINT64_MAX, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CANCELLED);
    EXPECT_STREQ(e.sMessage, "MCP request cancelled");
    tuzCancelDestroy(cancel);
    // With no cancel object and no deadline passed in, the client's own request time-out is what
    // ends the wait, here after 20 ms.
    client->requestTimeoutMs = 20;
    EXPECT_FALSE(tarn::tarnMcpAcquire(client, nullptr, UINT64_MAX, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_STREQ(e.sMessage, "MCP request deadline exceeded");
    tarn::tarnMcpRelease(client);
}

TEST(McpClient, StandAloneConnect)
{
    // The script comes first and its mode second, as the interpreter expects. The config keeps
    // only a pointer to the array.
    const char *args[] = {mcptest::serverScript(), "normal"};
    tarn_mcp_stdio_config c;
    tarnMcpStdioConfigInit(&c);
    c.sServerName = "solo";
    c.sProgram = NUVO_PYTHON;
    c.psArguments = args;
    c.iArgumentCount = 2;
    tarn_error e;
    tarn_mcp_client *client = tarnMcpClientCreate(&c, &e);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(tarnMcpClientConnect(client, &e)) << e.sMessage;
    tarn_mcp_info info;
    ASSERT_TRUE(tarnMcpClientGetInfo(client, &info));
    EXPECT_TRUE(info.bConnected);
    // Connecting alone is a single request, the handshake; the tools are not listed.
    EXPECT_EQ(info.uRequestsCompleted, 1u);
    EXPECT_TRUE(tarnMcpClientConnect(client, &e)) << "a connected client returns at once";
    tarnMcpClientDestroy(client);

    c.sProgram = "/nonexistent/mcp-server";
    client = tarnMcpClientCreate(&c, &e);
    // Creating a client does not start the program, so a path that does not exist is noticed only
    // by the connect.
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(tarnMcpClientConnect(client, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);
    EXPECT_STREQ(e.sMessage, "failed to start MCP stdio server");
    tarnMcpClientDestroy(client);
}

}  // namespace
