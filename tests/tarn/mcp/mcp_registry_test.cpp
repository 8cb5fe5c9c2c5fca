// MCP server definitions and the runtime's registry: every rule of a
// definition at and beyond its bound, the registry limits, replacement by
// source, and the host operations. Nothing here starts a server.
#include "mcp_fixture.h"

#include <functional>
#include <string>
#include <vector>

using tarntest::Runtime;

namespace {

// The smallest stdio definition that registers; tests change single fields of it. The record holds
// plain pointers, so the id passed in must outlive its use. The program is never run here.
tarn_mcp_server_config base(const char *id = "srv")
{
    tarn_mcp_server_config c;
    tarnMcpServerConfigInit(&c);
    c.sServerId = id;
    c.sSummary = "a server";
    c.sProgram = "/bin/true";
    return c;
}

// The program is cleared because a definition with the HTTP transport is refused when it also
// names one. The id stays "srv" unless the caller changes it.
tarn_mcp_server_config http(const char *endpoint)
{
    tarn_mcp_server_config c = base();
    c.sProgram = nullptr;
    c.eTransport = TARN_MCP_TRANSPORT_STREAMABLE_HTTP;
    c.sEndpoint = endpoint;
    return c;
}

// Each call gets a runtime of its own, so definitions that share the id "srv" never collide and a
// false result speaks about the definition alone. Without an error record from the caller, a local
// one takes the message.
bool registers(const tarn_mcp_server_config &c, tarn_error *e = nullptr)
{
    Runtime rt(tarntest::createRuntime());
    tarn_error local;
    return tarnRuntimeRegisterMcpServer(rt, &c, e ? e : &local);
}

// The strings live at namespace scope because the records and static arrays below keep only their
// c_str pointers. 129 and 2049 are one past the accepted lengths of 128 and 2048.
const std::string kLongId(129, 'a');
const std::string kMaxId(128, 'a');
const std::string kLongSummary(2049, 's');
const std::string kMaxSummary(2048, 's');
const std::string kLongValue(65537, 'v');
const std::string kLongName(513, 'n');

TEST(McpConfig, EveryRuleAtAndBeyondItsBound)
{
    // These arrays are static so that the lambdas in the table can name them without capturing
    // anything.
    static const char *dup[] = {"a", "a"};
    // The case of 257 arguments passes this array of two, so it depends on the count being refused
    // before any element is read. Keep that order when changing the validation.
    static const char *names[] = {"a", "b"};
    static const char *emptyName[] = {""};
    static const char *longName[] = {kLongName.c_str()};
    // Names alone decide a duplicate: the second A has no value and still clashes. A null value is
    // allowed in itself, as PATH shows in envOk.
    static tarn_mcp_environment envDup[] = {{"A", "1"}, {"A", nullptr}};
    static tarn_mcp_environment envEq[] = {{"A=B", "1"}};
    static tarn_mcp_environment envLong[] = {{"A", kLongValue.c_str()}};
    static tarn_mcp_environment envOk[] = {{"A", "1"}, {"PATH", nullptr}};
    // Each edit starts from a valid definition and alters one aspect, so a refusal can be traced
    // to that aspect. A new rule should get an accepted case at its bound and a refused one just
    // beyond it.
    struct Case {
        const char *name;
        std::function<void(tarn_mcp_server_config &)> edit;
        bool ok;
    } cases[] = {
        {"defaults", [](tarn_mcp_server_config &) {}, true},
        {"id of 128", [](tarn_mcp_server_config &c) { c.sServerId = kMaxId.c_str(); }, true},
        {"id of 129", [](tarn_mcp_server_config &c) { c.sServerId = kLongId.c_str(); }, false},
        {"id with slash", [](tarn_mcp_server_config &c) { c.sServerId = "a/b"; }, false},
        {"empty id", [](tarn_mcp_server_config &c) { c.sServerId = ""; }, false},
        {"summary of 2048", [](tarn_mcp_server_config &c) { c.sSummary = kMaxSummary.c_str(); }, true},
        {"summary of 2049", [](tarn_mcp_server_config &c) { c.sSummary = kLongSummary.c_str(); }, false},
        {"summary with LF", [](tarn_mcp_server_config &c) { c.sSummary = "a\nb"; }, false},
        {"no program", [](tarn_mcp_server_config &c) { c.sProgram = ""; }, false},
        {"count without array", [](tarn_mcp_server_config &c) { c.iArgumentCount = 1; }, false},
        {"257 arguments", [](tarn_mcp_server_config &c) { c.psArguments = names, c.iArgumentCount = 257; }, false},
        {"environment", [](tarn_mcp_server_config &c) { c.pEnvironment = envOk, c.iEnvironmentCount = 2; }, true},
        {"duplicate variable", [](tarn_mcp_server_config &c) { c.pEnvironment = envDup, c.iEnvironmentCount = 2; },
         false},
        {"name with =", [](tarn_mcp_server_config &c) { c.pEnvironment = envEq, c.iEnvironmentCount = 1; }, false},
        {"value too long", [](tarn_mcp_server_config &c) { c.pEnvironment = envLong, c.iEnvironmentCount = 1; },
         false},
        {"legacy revision", [](tarn_mcp_server_config &c) { c.sProtocolVersion = "2025-11-25"; }, true},
        {"older revision 2025-06-18", [](tarn_mcp_server_config &c) { c.sProtocolVersion = "2025-06-18"; }, true},
        {"older revision 2025-03-26", [](tarn_mcp_server_config &c) { c.sProtocolVersion = "2025-03-26"; }, true},
        {"revision the client does not speak", [](tarn_mcp_server_config &c) { c.sProtocolVersion = "2024-11-05"; },
         false},
        {"message limit 1024", [](tarn_mcp_server_config &c) { c.iMaxMessageBytes = 1024; }, true},
        {"message limit 1023", [](tarn_mcp_server_config &c) { c.iMaxMessageBytes = 1023; }, false},
        {"message limit 0", [](tarn_mcp_server_config &c) { c.iMaxMessageBytes = 0; }, true},
        {"4096 tools", [](tarn_mcp_server_config &c) { c.iMaxTools = 4096; }, true},
        {"4097 tools", [](tarn_mcp_server_config &c) { c.iMaxTools = 4097; }, false},
        {"effects 0", [](tarn_mcp_server_config &c) { c.uDefaultToolEffects = 0; }, false},
        {"effects 256", [](tarn_mcp_server_config &c) { c.uDefaultToolEffects = 256; }, false},
        {"allowed", [](tarn_mcp_server_config &c) { c.psAllowedTools = names, c.iAllowedToolCount = 2; }, true},
        {"allowed twice", [](tarn_mcp_server_config &c) { c.psAllowedTools = dup, c.iAllowedToolCount = 2; }, false},
        {"denied empty", [](tarn_mcp_server_config &c) { c.psDeniedTools = emptyName, c.iDeniedToolCount = 1; },
         false},
        {"denied 513", [](tarn_mcp_server_config &c) { c.psDeniedTools = longName, c.iDeniedToolCount = 1; }, false},
        {"abi 9", [](tarn_mcp_server_config &c) { c.uAbiVersion = 9; }, false},
        {"short record", [](tarn_mcp_server_config &c) { c.uSize -= 8; }, false},
        {"transport 2", [](tarn_mcp_server_config &c) { c.eTransport = static_cast<tarn_mcp_transport>(2); }, false},
        {"stdio endpoint", [](tarn_mcp_server_config &c) { c.sEndpoint = "https://a"; }, false},
    };
    for (const Case &k : cases) {
        tarn_mcp_server_config c = base();
        k.edit(c);
        tarn_error e;
        EXPECT_EQ(registers(c, &e), k.ok) << k.name;
        // All refusals share one code and one message, so the case name is the only thing that
        // tells which rule a failure is about.
        if (!k.ok) {
            EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << k.name;
            EXPECT_STREQ(e.sMessage, "invalid runtime MCP server configuration") << k.name;
        }
    }
}

TEST(McpConfig, EndpointsAndHeaders)
{
    struct {
        const char *endpoint;
        bool ok;
    } endpoints[] = {
        {"https://mcp.example.com/mcp", true},
        {"https://mcp.example.com:8443/mcp?x=1", true},
        {"http://localhost:9000/mcp", true},
        {"http://LOCALHOST/mcp", true},
        {"http://127.0.0.1:1/", true},
        {"http://[::1]:8080/mcp", true},
        {"http://example.com/mcp", false},
        {"http://127.0.0.2/", false},
        {"https://user@mcp.example.com/", false},
        {"https://mcp.example.com/#frag", false},
        {"https://mcp.example.com:/", false},
        {"https://mcp.example.com:65536/", false},
        {"https://mcp.example.com:8x/", false},
        {"https:///path", false},
        {"ftp://mcp.example.com/", false},
        {"mcp.example.com/mcp", false},
        {"https://mcp.example.com/a b", false},
    };
    for (const auto &k : endpoints)
        EXPECT_EQ(registers(http(k.endpoint)), k.ok) << k.endpoint;

    // Endpoint and program exclude each other. This is the counterpart of the "stdio endpoint"
    // case in the test above.
    tarn_mcp_server_config withProgram = http("https://a.example/");
    withProgram.sProgram = "/bin/true";
    EXPECT_FALSE(registers(withProgram));

    // Names are compared without regard to case, both for duplicates and for the mcp- prefix: X-A
    // and x-a are the same header. A tab is allowed inside a value, while CR, LF and DEL are not.
    struct {
        std::vector<tarn_mcp_http_header> headers;
        bool ok;
        const char *name;
    } headerCases[] = {
        {{{"Authorization", "Bearer x"}, {"X-Trace", "a\tb"}}, true, "plain"},
        {{{"mcp-custom", "1"}}, false, "mcp- prefix"},
        {{{"MCP-Custom", "1"}}, false, "MCP- prefix"},
        {{{"Content-Type", "text/plain"}}, false, "reserved"},
        {{{"X-A", "1"}, {"x-a", "2"}}, false, "case-insensitive duplicate"},
        {{{"X A", "1"}}, false, "not a token"},
        {{{"X-A", "a\r\nb"}}, false, "CR LF in value"},
        {{{"X-A", "a\x7f"}}, false, "DEL in value"},
        {{{"X-A", kLongValue.c_str()}}, false, "value too long"},
    };
    for (auto &k : headerCases) {
        tarn_mcp_server_config c = http("https://a.example/");
        c.pHttpHeaders = k.headers.data();
        c.iHttpHeaderCount = k.headers.size();
        EXPECT_EQ(registers(c), k.ok) << k.name;
    }
    // All entries start with the same name and would be refused as duplicates, so each one gets
    // its own name before the array is used.
    std::vector<tarn_mcp_http_header> many(129, tarn_mcp_http_header{"X", "1"});
    std::vector<std::string> names;
    for (size_t i = 0; i < many.size(); i++)
        names.push_back("X-" + std::to_string(i));
    // The pointers are taken in a second pass, after names has stopped growing. A push_back may
    // move the strings, and with them the characters of short ones, which would leave earlier
    // pointers dangling.
    for (size_t i = 0; i < many.size(); i++)
        many[i].sName = names[i].c_str();
    tarn_mcp_server_config c = http("https://a.example/");
    c.pHttpHeaders = many.data();
    // The same array serves both sides of the bound: 128 headers pass, and counting in one more
    // valid header fails.
    c.iHttpHeaderCount = 128;
    EXPECT_TRUE(registers(c));
    c.iHttpHeaderCount = 129;
    EXPECT_FALSE(registers(c));
}

TEST(McpRegistry, RegisterInfoAndHostOperations)
{
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    tarn_mcp_server_config c = base("alpha");
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e)) << e.sMessage;
    // The refused duplicate must not disturb the first entry, hence the count of 1 below.
    EXPECT_FALSE(tarnRuntimeRegisterMcpServer(rt, &c, &e));
    EXPECT_STREQ(e.sMessage, "runtime MCP server id already exists");
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 1u);

    tarn_mcp_server_info info;
    tarnMcpServerInfoInit(&info);
    ASSERT_TRUE(tarnRuntimeMcpServerGetInfo(rt, "alpha", &info));
    // The tool source is the server id behind the prefix "mcp:".
    EXPECT_STREQ(info.sToolSource, "mcp:alpha");
    EXPECT_STREQ(info.sProtocolVersion, "2026-07-28");
    EXPECT_EQ(info.eState, TARN_MCP_SERVER_DISCONNECTED);
    // A server that has never been connected has no schema to expire, which is reported as the
    // largest time value.
    EXPECT_EQ(info.uSchemaExpiresUs, UINT64_MAX);
    EXPECT_FALSE(tarnRuntimeMcpServerGetInfo(rt, "beta", &info));

    // Host control takes the slot without waiting and never leaves it held.
    tarn_mcp_client *client = mcptest::find(rt, "alpha");
    // Holding the slot stands in for a running request. GetInfo then returns false just as for an
    // unknown id, so false does not prove that the server is absent; Disconnect names the reason
    // in its error.
    ASSERT_TRUE(tarn::mcpTrySlot(client));
    EXPECT_FALSE(tarnRuntimeMcpServerGetInfo(rt, "alpha", &info));
    EXPECT_FALSE(tarnRuntimeDisconnectMcpServer(rt, "alpha", &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "MCP server has an active request");
    // The slot is given back here so that the calls below find it free.
    tarn::tarnMcpRelease(client);

    ASSERT_TRUE(tarnRuntimeSetMcpServerEnabled(rt, "alpha", false, &e));
    // A disabled server stays registered and can still be queried. Refresh treats it as not found,
    // whereas a read says that it is disabled and returns the policy code.
    ASSERT_TRUE(tarnRuntimeMcpServerGetInfo(rt, "alpha", &info));
    EXPECT_EQ(info.eState, TARN_MCP_SERVER_DISABLED);
    EXPECT_FALSE(tarnRuntimeRefreshMcpServer(rt, "alpha", nullptr, 0, &e));
    EXPECT_STREQ(e.sMessage, "enabled runtime MCP server was not found");
    char *result = nullptr;
    EXPECT_FALSE(tarnRuntimeMcpRead(rt, "alpha", "resources/list", "{}", nullptr, 0, &result, &e));
    EXPECT_STREQ(e.sMessage, "MCP server is disabled");
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    ASSERT_TRUE(tarnRuntimeSetMcpServerEnabled(rt, "alpha", true, &e));

    EXPECT_FALSE(tarnRuntimeDisconnectMcpServer(rt, "beta", &e));
    EXPECT_STREQ(e.sMessage, "runtime MCP server was not found");
    // The missing runtime is reported by a message of its own, not as a server that was not found.
    EXPECT_FALSE(tarnRuntimeDisconnectMcpServer(nullptr, "alpha", &e));
    EXPECT_STREQ(e.sMessage, "runtime and MCP server id are required");

    // Unregister keeps the entry (it still counts) and frees the id.
    ASSERT_TRUE(tarnRuntimeUnregisterMcpServer(rt, "alpha", &e));
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 0u);
    // The pointer from before the removal can still be read, because a retired entry stays in the
    // runtime, marked as not live and not enabled.
    EXPECT_FALSE(client->live);
    EXPECT_EQ(client->enabled.load(), 0u);
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e));
    // Two counts differ here: the public function counts live servers, this field counts retired
    // entries as well. After alpha was removed and registered again, there are two entries for one
    // live server.
    EXPECT_EQ(rt.p->mcpServerCount, 2u);

    char *description = tarnRuntimeMcpDescribe(rt, "alpha", &e);
    ASSERT_NE(description, nullptr);
    // The whole text is compared, so the order of the fields matters as well as the values. A
    // server that never connected has no capabilities and zero counters, and the new alpha
    // inherits nothing from the retired one.
    EXPECT_STREQ(description,
                 "{\"tools\":false,\"resources\":false,\"prompts\":false,\"rejected_tools\":0,\"requests_completed\":0,"
                 "\"instructions\":\"\",\"schema_diagnostics\":\"\",\"operation_progress\":{\"progress\":0,\"total\":0,"
                 "\"updates\":0,\"message\":\"\"}}");
    tuzFree(description);
    EXPECT_EQ(tarnRuntimeMcpDescribe(rt, "gone", &e), nullptr);
    EXPECT_STREQ(e.sMessage, "MCP server is unavailable");
}

TEST(McpRegistry, ContextReadRefusals)
{
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    tarn_mcp_server_config c = base("alpha");
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e));
    char *result = nullptr;
    // This is a well-formed object of 65544 bytes, 65536 for the value and 8 around it, so it can
    // only be refused for its length.
    std::string big = "{\"a\":\"" + std::string(65536, 'x') + "\"}";
    // Each row breaks one condition: a method that is not a context read, parameters that are an
    // array, absent or too long, and an unknown server. The same message covers them all.
    struct {
        const char *method;
        const char *params;
        const char *server;
    } cases[] = {
        {"tools/call", "{}", "alpha"}, {"resources/list", "[]", "alpha"},
        {"resources/list", nullptr, "alpha"}, {"resources/list", big.c_str(), "alpha"},
        {"resources/list", "{}", "beta"},
    };
    for (const auto &k : cases) {
        EXPECT_FALSE(tarnRuntimeMcpRead(rt, k.server, k.method, k.params, nullptr, 0, &result, &e)) << k.method;
        EXPECT_STREQ(e.sMessage, "Invalid MCP context request");
    }
}

TEST(McpRegistry, LiveAndEntryLimits)
{
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    // All ids are built before any pointer into them is taken, and the vector does not grow
    // afterwards.
    std::vector<std::string> ids;
    for (int i = 0; i < 129; i++)
        ids.push_back("s" + std::to_string(i));
    for (int i = 0; i < 128; i++) {
        tarn_mcp_server_config c = base(ids[i].c_str());
        ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e)) << e.sMessage;
    }
    // The 129th live server is refused by its number alone; its definition is as valid as the
    // others.
    tarn_mcp_server_config c = base(ids[128].c_str());
    EXPECT_FALSE(tarnRuntimeRegisterMcpServer(rt, &c, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_LIMIT);
    EXPECT_STREQ(e.sMessage, "runtime MCP server limit was exceeded");
    // This brings the live count back to zero, but the 128 retired entries stay and count toward
    // the total used below.
    for (int i = 0; i < 128; i++)
        ASSERT_TRUE(tarnRuntimeUnregisterMcpServer(rt, ids[i].c_str(), &e));

    // Retired entries count toward 4096: churn a source until it is full.
    std::vector<tarn_mcp_server_config> batch;
    std::vector<std::string> summaries(2);
    size_t replaced = 0;
    for (int round = 0;; round++) {
        batch.clear();
        // A new summary each round makes every definition differ from the registered one. An
        // identical definition would keep its entry, and the total would never grow.
        summaries[round % 2] = "round " + std::to_string(round);
        for (int i = 0; i < 128; i++) {
            batch.push_back(base(ids[i].c_str()));
            batch.back().sSummary = summaries[round % 2].c_str();
        }
        // With 128 retired entries at the start, round r brings the total to 128 * (r + 2): 256
        // after round 0 and 4096 after round 30. Round 31 has no room left and must be refused.
        if (!tarnRuntimeReplaceMcpServersBySource(rt, "cfg", batch.data(), batch.size(), &replaced, &e))
            break;
        // The limit should end the loop well before this; the check stops a registry that never
        // refuses.
        ASSERT_LT(round, 40);
    }
    EXPECT_EQ(e.eCode, TARN_ERROR_LIMIT);
    EXPECT_STREQ(e.sMessage, "runtime retained MCP generation limit was exceeded");
    // Every successful round after the first replaced 128 servers, so the 0 has to be written by
    // the failing call.
    EXPECT_EQ(replaced, 0u);
    EXPECT_LE(rt.p->mcpServerCount, 4096u);
    // The refused batch leaves the servers of the round before it live: all 128 of them, not a
    // part.
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 128u);
}

TEST(McpRegistry, ReplaceBySource)
{
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    // The odd start value shows that the call writes the result itself, even when it is zero.
    size_t replaced = 99;
    tarn_mcp_server_config one[] = {base("a"), base("b")};
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", one, 2, &replaced, &e)) << e.sMessage;
    // The result counts entries that were retired, not ones that were added, so the first batch of
    // a source gives 0.
    EXPECT_EQ(replaced, 0u);
    tarn_mcp_client *a = mcptest::find(rt, "a");

    // Identical definitions keep their entry; a changed summary retires it.
    tarn_mcp_server_config two[] = {base("a"), base("b")};
    two[1].sSummary = "changed";
    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", two, 2, &replaced, &e));
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(mcptest::find(rt, "a"), a);
    // The three entries are a, the retired b and the new b.
    EXPECT_EQ(rt.p->mcpServerCount, 3u);

    // A registration of no source owns its id.
    tarn_mcp_server_config direct = base("c");
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &direct, &e));
    tarn_mcp_server_config clash[] = {base("c")};
    // The batch leaves out a and b, so accepting it would have retired both. The refusal must come
    // before any change, which the check on a confirms.
    EXPECT_FALSE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", clash, 1, &replaced, &e));
    EXPECT_STREQ(e.sMessage, "MCP server id belongs to another registry source");
    EXPECT_EQ(mcptest::find(rt, "a"), a);

    tarn_mcp_server_config dup[] = {base("x"), base("x")};
    EXPECT_FALSE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", dup, 2, &replaced, &e));
    EXPECT_STREQ(e.sMessage, "MCP replacement contains a duplicate server id");
    EXPECT_FALSE(tarnRuntimeReplaceMcpServersBySource(rt, "", one, 2, &replaced, &e));
    EXPECT_STREQ(e.sMessage, "invalid MCP source replacement");

    // A request in flight on an entry to retire refuses the whole batch.
    ASSERT_TRUE(tarn::mcpTrySlot(a));
    // An empty batch means that the source no longer defines any servers, so it would retire a and
    // b.
    EXPECT_FALSE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", nullptr, 0, &replaced, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "MCP source has an active request");
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 3u);
    // The call may already have taken b's slot when it found a busy. Trying the slot shows that it
    // was returned; the try takes it in turn, so it is released on the next line.
    EXPECT_TRUE(tarn::mcpTrySlot(mcptest::find(rt, "b"))) << "the slots taken were given back";
    tarn::tarnMcpRelease(mcptest::find(rt, "b"));
    tarn::tarnMcpRelease(a);

    ASSERT_TRUE(tarnRuntimeReplaceMcpServersBySource(rt, "cfg", nullptr, 0, &replaced, &e));
    // Only the two servers of "cfg" go. The direct registration c belongs to no source and remains
    // as the single live server.
    EXPECT_EQ(replaced, 2u);
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 1u);
    // The old pointer can still be read after the retirement; only the live flag has changed.
    EXPECT_FALSE(a->live);
}

TEST(McpRegistry, AllocationFailuresLeaveNothingBehind)
{
    // The null entry checks how an absent argument is copied. It becomes an empty string, while
    // the null value in env must stay null in the client.
    static const char *args[] = {"-a", nullptr};
    static const char *names[] = {"x", "y"};
    static tarn_mcp_environment env[] = {{"A", "1"}, {"B", nullptr}};
    static tarn_mcp_http_header headers[] = {{"Authorization", "Bearer secret"}, {"X-A", ""}};
    // One runtime serves all the runs on purpose: an entry left behind by a failed attempt would
    // make the next attempt fail as a duplicate id.
    Runtime rt(tarntest::createRuntime());
    tarn_mcp_server_config stdio = base("stdio");
    stdio.psArguments = args;
    stdio.iArgumentCount = 2;
    stdio.pEnvironment = env;
    stdio.iEnvironmentCount = 2;
    stdio.psAllowedTools = names;
    stdio.iAllowedToolCount = 2;
    stdio.psDeniedTools = names;
    stdio.iDeniedToolCount = 1;
    tarn_mcp_server_config remote = http("https://a.example/mcp");
    remote.sServerId = "remote";
    remote.pHttpHeaders = headers;
    remote.iHttpHeaderCount = 2;
    tarn_error e;
    // A result above zero shows that at least one allocation was made to fail. The entry looked up
    // below comes from the run that succeeded in the end.
    EXPECT_GT(tarntest::failEachAllocation([&] { return tarnRuntimeRegisterMcpServer(rt, &stdio, &e); }), 0u);
    EXPECT_GT(tarntest::failEachAllocation([&] { return tarnRuntimeRegisterMcpServer(rt, &remote, &e); }), 0u);
    tarn_mcp_client *client = mcptest::find(rt, "stdio");
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->arguments[1], "") << "absent arguments become empty strings";
    EXPECT_EQ(client->environmentValues[1], nullptr);
    tarn_mcp_server_config batch[] = {base("p"), base("q")};
    size_t replaced = 0;
    EXPECT_GT(tarntest::failEachAllocation([&] {
                  return tarnRuntimeReplaceMcpServersBySource(rt, "cfg", batch, 2, &replaced, &e);
              }),
              0u);
    // The four are stdio, remote, p and q. A half-finished server that a failed run left live
    // would raise this count.
    EXPECT_EQ(tarnRuntimeMcpServerCount(rt), 4u);
}

TEST(McpClient, StandAloneConfiguration)
{
    tarn_mcp_stdio_config c;
    tarnMcpStdioConfigInit(&c);
    tarn_error e;
    // The defaults alone are not enough, since a name and a program have to be supplied.
    EXPECT_EQ(tarnMcpClientCreate(&c, &e), nullptr);
    EXPECT_STREQ(e.sMessage, "invalid MCP stdio configuration");
    c.sServerName = "one";
    c.sProgram = "/bin/true";
    // 100 bytes is under the smallest message limit. Here it is reported as a failure to copy the
    // configuration, not as an invalid one.
    c.iMaxMessageBytes = 100;
    EXPECT_EQ(tarnMcpClientCreate(&c, &e), nullptr);
    EXPECT_STREQ(e.sMessage, "failed to copy MCP configuration");
    // Zero is accepted and stands for the default limit.
    c.iMaxMessageBytes = 0;
    c.sProtocolVersion = "";
    tarn_mcp_client *client = tarnMcpClientCreate(&c, &e);
    ASSERT_NE(client, nullptr) << e.sMessage;
    tarn_mcp_info info;
    ASSERT_TRUE(tarnMcpClientGetInfo(client, &info));
    // A stand-alone client starts from this revision, while a server registered with a runtime
    // reports 2026-07-28 by default.
    EXPECT_STREQ(info.sProtocolVersion, "2025-11-25");
    EXPECT_STREQ(info.sToolSource, "mcp:one");
    // Creating the client does not connect it, so its information can be read before any process
    // exists.
    EXPECT_FALSE(info.bConnected);
    EXPECT_FALSE(tarnMcpClientGetInfo(client, nullptr));
    tarnMcpClientDestroy(client);
}

// Dots, slashes and spaces become underscores, and a long server name is cut: the 30 characters of
// the third case are reduced to 18, a to r.
TEST(McpTools, WireNames)
{
    static const std::string longRemote(50, 'r');
    struct {
        const char *server;
        const char *remote;
        bool hash;
        const char *expected;
    } cases[] = {
        {"files", "read", false, "mcp__files__read"},
        {"my.server", "a/b c", false, "mcp__my_server__a_b_c"},
        {"abcdefghijklmnopqrstuvwxyz0123", "t", false, "mcp__abcdefghijklmnopqr__t"},
        {"s", longRemote.c_str(), false, nullptr},
        {"s", "a.b", true, "mcp__s__a_b__"},
    };
    for (const auto &k : cases) {
        char *name = tarn::tarnMcpWireName(k.server, k.remote, k.hash);
        ASSERT_NE(name, nullptr);
        // The cap of 64 holds for every name. For the long remote name, which has no expected
        // text, it is the only thing checked.
        EXPECT_LE(strlen(name), 64u);
        if (k.expected && !k.hash) {
            EXPECT_STREQ(name, k.expected);
        }
        // With a hash the expected text is only the beginning, and 8 more characters follow: 13
        // and 8 make 21 for "a.b". The suffix is needed because a.b and a_b would otherwise both
        // read a_b.
        if (k.hash) {
            EXPECT_EQ(strncmp(name, k.expected, strlen(k.expected)), 0) << name;
            EXPECT_EQ(strlen(name), strlen(k.expected) + 8);
        }
        tuzFree(name);
    }
}

}  // namespace
