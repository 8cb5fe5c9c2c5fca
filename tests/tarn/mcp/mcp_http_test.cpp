// MCP over Streamable HTTP against the python test server: both revisions,
// JSON and event-stream answers, sessions, authorization with one refresh,
// redirects refused, stream resumption and its bounds, the server's own
// requests inside a stream, and the header encodings.
// ctest-label: concurrency
#include "mcp_http_fixture.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <tuz/json.h>

#include <atomic>
#include <string>
#include <vector>

using mcptest::count;
using mcptest::HttpDefinition;
using mcptest::HttpPeer;
using tarn::kNever;
using tarn::tarnArgsMember;
using tarn::tarnArgsParse;
using tarn::tarnArgsString;

namespace {

// Registers one server definition and keeps the client that mcptest::find returns for its id.
// Nothing connects yet; the tests do that through the ready check. The struct has no destructor of
// its own for client, so the pointer is only good while the runtime that holds the registration
// keeps it. The tests declare the peer first, so the server still runs when this is destroyed.
struct Registered {
    // Created even when a shared runtime is passed in. In that case it holds no registration, and
    // a test has to use the shared runtime for calls that name the server.
    tarntest::Runtime runtime{tarntest::createRuntime()};
    tarn_mcp_client *client = nullptr;

    Registered(HttpDefinition &d, tarn_runtime *shared = nullptr)
    {
        tarn_error e;
        tarn_runtime *rt = shared ? shared : runtime.p;
        // An EXPECT, since a constructor cannot use ASSERT, which returns. After a failed
        // registration the lookup below still runs, and a test that depends on it has to check
        // client itself.
        EXPECT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
        client = mcptest::find(rt, d.id.c_str());
    }
};

// The text of the first content item of a tools/call, or the error.
std::string callText(tarn_mcp_client *client, const char *name, const char *arguments, tarn_error *e)
{
    // callTool gives back either the raw JSON response or a text starting with "error: " or
    // "acquire: ". Those two pass through unchanged, so a test can compare the exact failure
    // message.
    std::string json = mcptest::callTool(client, name, arguments, e);
    if (json.rfind("error: ", 0) == 0 || json.rfind("acquire: ", 0) == 0)
        return json;
    xvalue *response = tarnArgsParse(json.c_str());
    // Each step looks only into what the step before found, so a response without result, content
    // or a first item ends as an empty string. A test that expects "" therefore cannot tell an
    // empty text from a missing one.
    const xvalue *result = response ? tarnArgsMember(response, "result") : nullptr;
    const xvalue *content = result ? tarnArgsMember(result, "content") : nullptr;
    const xvalue *item = content ? tuzValueArrayGet(content, 0) : nullptr;
    const char *text = item ? tarnArgsString(item, "text") : nullptr;
    // Copied before the release below, because text points into the parsed response.
    std::string out = text ? text : "";
    tuzValueRelease(response);
    return out;
}

// Leaves out the trailing tool context argument. Tests whose server asks for roots while no call
// is running use tarnMcpEnsureReady directly and pass the context there.
bool ready(tarn_mcp_client *client, tarn_error *e) { return tarn::tarnMcpEnsureReady(client, false, nullptr, kNever, e); }

TEST(McpHttp, HeaderValueEncoding)
{
    // The shortest text that looks encoded is the 9-byte prefix =?base64? plus the 2-byte suffix
    // ?=, 11 bytes together. The 10-byte case has both only by sharing one question mark, so it
    // passes through as it is. The expected text for the empty value is split into two literals
    // because, joined, it would contain a trigraph that compilers before C++17 may replace with a
    // number sign.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"hello", "hello"},
        {"hello world", "=?base64?aGVsbG8gd29ybGQ=?=" },
        {"", "=?base64?" "?="},
        {"=?base64?x?=", "=?base64?PT9iYXNlNjQ/eD89?="}, // looks encoded: encoded again
        {"=?base64?=", "=?base64?="},                     // too short to look encoded
        {std::string("caf\xc3\xa9"), "=?base64?Y2Fmw6k=?="},
        {"tab\there", "=?base64?dGFiCWhlcmU=?="},
    };
    for (const Case &c : cases) {
        // The length goes in separately from the data, and the result is a terminated string that
        // the caller releases with tuzFree.
        char *out = tarn::tarnMcpEncodeHeaderValue(c.in.data(), c.in.size());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out, c.out) << c.in;
        tuzFree(out);
    }
}

TEST(McpHttp, HeaderAnnotationValidity)
{
    // Each of the 40 rounds wraps the schema in two JSON objects, the schema object and its
    // properties map. That puts 80 levels around the innermost annotation, well past 64, although
    // only 40 schemas are nested.
    std::string deep = "{\"type\":\"string\",\"x-mcp-header\":\"D\"}";
    for (int i = 0; i < 40; i++)
        deep = "{\"type\":\"object\",\"properties\":{\"p\":" + deep + "}}";
    // Builds p0 to p128 with the header names H0 to H128. All names are valid tokens and differ
    // from each other, so only their number can make this schema invalid.
    std::string many = "{\"properties\":{";
    for (int i = 0; i < 129; i++)
        many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{\"type\":\"string\",\"x-mcp-header\":\"H" +
                std::to_string(i) + "\"}";
    many += "}}";
    // An annotation counts as valid only on a string, integer or boolean that is reached through
    // properties alone; the root and array items are refused. Header names compare without regard
    // to case, as HTTP field names do, so Zone and zONE collide. One bad annotation makes the
    // whole schema invalid, and a schema with none is valid.
    struct Case {
        const char *what;
        std::string schema;
        bool valid;
    } cases[] = {
        {"plain", "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"}}}", true},
        {"string, integer, boolean",
         "{\"properties\":{\"a\":{\"type\":\"string\",\"x-mcp-header\":\"A\"},\"b\":{\"type\":\"integer\","
         "\"x-mcp-header\":\"B\"},\"c\":{\"type\":\"boolean\",\"x-mcp-header\":\"C\"}}}",
         true},
        {"nested through properties",
         "{\"properties\":{\"o\":{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\","
         "\"x-mcp-header\":\"A\"}}}}}",
         true},
        {"at the root", "{\"x-mcp-header\":\"A\",\"type\":\"string\"}", false},
        {"inside items", "{\"properties\":{\"l\":{\"type\":\"array\",\"items\":{\"type\":\"string\","
                         "\"x-mcp-header\":\"A\"}}}}",
         false},
        {"number type", "{\"properties\":{\"a\":{\"type\":\"number\",\"x-mcp-header\":\"A\"}}}", false},
        {"empty name", "{\"properties\":{\"a\":{\"type\":\"string\",\"x-mcp-header\":\"\"}}}", false},
        {"not a token", "{\"properties\":{\"a\":{\"type\":\"string\",\"x-mcp-header\":\"a b\"}}}", false},
        {"duplicate in another case",
         "{\"properties\":{\"a\":{\"type\":\"string\",\"x-mcp-header\":\"Zone\"},\"b\":{\"type\":\"string\","
         "\"x-mcp-header\":\"zONE\"}}}",
         false},
        {"129 names", many, false},
        {"deeper than 64", deep, false},
    };
    for (const Case &c : cases) {
        xvalue *schema = tarnArgsParse(c.schema.c_str());
        // Parsing has to succeed first, so that an expected false comes from the annotation rules
        // and not from broken JSON in the table.
        ASSERT_NE(schema, nullptr) << c.what;
        EXPECT_EQ(tarn::mcpHeaderSchemaValid(schema), c.valid) << c.what;
        tuzValueRelease(schema);
    }
}

TEST(McpHttp, LegacyJsonSessionAndDelete)
{
    HttpPeer peer("json");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    ASSERT_NE(r.client, nullptr);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    EXPECT_STREQ(r.client->httpSessionId, "sess-1");
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"hi\"}", &e), "hi");
    // A name outside the token rules travels encoded.
    EXPECT_EQ(callText(r.client, "my tool", "{}", &e), "=?base64?bXkgdG9vbA==?=");
    // Unregistering ends the session with a DELETE, so the log is read only after this. The client
    // is not used again from here on.
    ASSERT_TRUE(tarnRuntimeUnregisterMcpServer(r.runtime, "web", &e)) << e.sMessage;
    std::string log = peer.log();
    EXPECT_EQ(count(log, "\"mcp-method\": \"tools/call\""), 2u);
    // The seven are initialize, the initialized notification, the GET for the standalone stream,
    // the tool listing, two tool calls and the DELETE. The session header is on six of them
    // because the id is only known from the answer to initialize.
    size_t requests = count(log, "\"path\": \"/mcp\"");
    EXPECT_EQ(requests, 7u);
    // One standalone stream was asked for; this server has none (405).
    EXPECT_EQ(count(log, "\"method\": \"GET\""), 1u);
    // Compared with the total so that the GET, the DELETE and initialize itself are covered too,
    // not just the tool calls.
    EXPECT_EQ(count(log, "\"mcp-protocol-version\": \"2025-11-25\""), requests);
    EXPECT_EQ(count(log, "\"accept\": \"application/json, text/event-stream\""), requests);
    // The legacy notification carries no method header.
    EXPECT_EQ(count(log, "\"mcp-method\": \"notifications/initialized\""), 0u);
    EXPECT_EQ(count(log, "\"mcp-session-id\": \"sess-1\""), 6u) << log; // all but initialize
    EXPECT_EQ(peer.faults(), "[]");
    EXPECT_EQ(count(log, "\"method\": \"DELETE\""), 1u);
}

// Servers of the initialize revisions answer the default revision's first
// request with 400: the client initializes on a fresh session instead,
// sends the negotiated revision from then on, and remembers the fallback.
TEST(McpHttp, RefusedModernHandshakeFallsBackToInitialize)
{
    // The scenario picks the revision the server agrees to. The client asks for the modern
    // revision each time, so negotiated has to come from the server's answer to initialize.
    struct Case {
        const char *scenario;
        const char *negotiated;
    } cases[] = {{"legacy-only", "2025-11-25"}, {"rev-0618", "2025-06-18"}, {"rev-0326", "2025-03-26"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        HttpPeer peer(c.scenario);
        HttpDefinition d("web", peer.endpoint, tarn::kMcpModernRevision);
        Registered r(d);
        tarn_error e;
        ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
        EXPECT_STREQ(r.client->negotiatedVersion, c.negotiated);
        EXPECT_STREQ(r.client->httpSessionId, "sess-1");
        EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"hi\"}", &e), "hi");
        // Disconnecting keeps the registration and the client object, unlike unregistering. The
        // second ready check can therefore use the remembered fallback and go straight to
        // initialize.
        ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(r.runtime, "web", &e)) << e.sMessage;
        ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
        EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"again\"}", &e), "again");
        std::string log = peer.log();
        // The two connections add up to one discovery and two initialize requests. The quote
        // directly before method in the searched text keeps the mcp-method header out of these
        // counts.
        EXPECT_EQ(count(log, "\"method\": \"server/discover\""), 1u) << "remembered after the first refusal";
        EXPECT_EQ(count(log, "\"method\": \"initialize\""), 2u);
        // The server checked that every request after initialize names the
        // negotiated revision.
        EXPECT_EQ(peer.faults(), "[]");
    }
}

// The failure of a request says what went wrong underneath.
TEST(McpHttp, FailureMessagesNameTheCause)
{
    // Takes a free port and starts no server on it. Registration still succeeds because the
    // address is first contacted by the ready check.
    HttpDefinition nobody("web", "http://127.0.0.1:" + std::to_string(mcptest::freePort()) + "/mcp",
                          tarn::kMcpLegacyRevision);
    Registered unreachable(nobody);
    tarn_error e;
    EXPECT_FALSE(ready(unreachable.client, &e));
    EXPECT_STREQ(e.sMessage, "MCP HTTP request failed: connection refused");
    EXPECT_EQ(e.eCode, TARN_ERROR_IO);

    // A status of 0 means that no complete HTTP response head arrived. In the 500 case the text up
    // to and including "trace: " is 33 characters long, so 167 of the x characters fit before the
    // excerpt reaches 200 and ends in three dots.
    struct Case {
        const char *tool;
        std::string message;
        uint32_t status;
    } cases[] = {
        {"reset", "error: MCP HTTP request failed: connection reset by peer", 0},
        // Control bytes show as one space, the excerpt stops at 200 bytes.
        {"fail500", "error: MCP HTTP request returned status 500: upstream database is down trace: " +
                        std::string(200 - 33, 'x') + "...",
         500},
        {"die", "error: MCP HTTP request failed: HTTP/1 response ended before a complete Header", 0},
    };
    for (const Case &c : cases) {
        // Every case gets a new peer and client, so none of them starts on a connection or server
        // that the case before it broke.
        HttpPeer peer("json");
        HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
        Registered r(d);
        ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
        EXPECT_EQ(callText(r.client, c.tool, "{}", &e), c.message) << c.tool;
        // The error object is shared by all rounds, so the 0 expected for the last case also shows
        // that the 500 of the case before it does not linger.
        EXPECT_EQ(e.uHttpStatus, c.status) << c.tool;
    }
}

// The standalone GET stream: the server's requests on it are answered in
// the context of the request that waits, its notifications are seen, a
// request arriving between requests waits for the next one, and an ended
// stream is resumed with Last-Event-ID.
TEST(McpHttp, StandaloneStreamCarriesTheServersOwnMessages)
{
    HttpPeer peer("listen");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    tarntest::Bench bench;
    // Declared after the client's runtime and so destroyed before it. This is why toolContext,
    // which points here, is set back to null before the test ends.
    tarn_tool_context context{};
    context.pAgent = bench.agent;
    context.sWorkspaceRoot = "/srv/p";
    tarn_error e;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(r.client, false, nullptr, kNever, &e, &context)) << e.sMessage;
    ASSERT_NE(r.client->listen, nullptr);

    // The ready check takes the context as an argument, but a tool call reads it from the client.
    // The test sets the field by hand around its calls.
    r.client->toolContext = &context;
    std::string roots = callText(r.client, "roots", "{}", &e);
    EXPECT_NE(roots.find("\"roots\": [{\"name\": \"Current project\", \"uri\": \"file:///srv/p\"}]"),
              std::string::npos)
        << roots;

    // A tool-list change on the stream makes the next ready check reload.
    uint64_t generation = r.client->schemaGeneration;
    std::string pinged = callText(r.client, "notify", "{}", &e);
    EXPECT_NE(pinged.find("\"result\": {}"), std::string::npos) << pinged;
    EXPECT_TRUE(r.client->toolListChanged);
    r.client->toolContext = nullptr;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(r.client, false, nullptr, kNever, &e, &context)) << e.sMessage;
    EXPECT_EQ(r.client->schemaGeneration, generation + 1);

    // The server ends the stream; the next wait opens it again where it
    // stopped and gets the request queued meanwhile.
    EXPECT_EQ(callText(r.client, "drop", "{}", &e), "");
    r.client->toolContext = &context;
    roots = callText(r.client, "roots", "{}", &e);
    EXPECT_NE(roots.find("\"id\": \"roots-"), std::string::npos) << roots;
    EXPECT_NE(roots.find("file:///srv/p"), std::string::npos) << roots;

    // Asked between requests: the ready check leaves it to the next request,
    // which answers it in its own context.
    EXPECT_EQ(callText(r.client, "later", "{}", &e), "");
    r.client->toolContext = nullptr;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(r.client, false, nullptr, kNever, &e, &context)) << e.sMessage;
    r.client->toolContext = &context;
    std::string collected = callText(r.client, "collect", "{}", &e);
    // The id prefix ties the collected answer to the request sent after the earlier call had
    // returned. The workspace in it shows that it was answered with a context, although
    // toolContext was null when the request was sent.
    EXPECT_NE(collected.find("\"id\": \"later-"), std::string::npos) << collected;
    EXPECT_NE(collected.find("file:///srv/p"), std::string::npos) << collected;
    r.client->toolContext = nullptr;

    std::string log = peer.log();
    // One GET opens the stream and one resumes it after the drop; further ones are allowed. Only a
    // single GET may carry Last-Event-ID.
    EXPECT_GE(count(log, "\"method\": \"GET\""), 2u);
    EXPECT_EQ(count(log, "\"last-event-id\": \"g"), 1u) << log;
    EXPECT_EQ(peer.faults(), "[]");
    ASSERT_TRUE(tarnRuntimeDisconnectMcpServer(r.runtime, "web", &e)) << e.sMessage;
    EXPECT_EQ(r.client->listen, nullptr);
}

// A server without the stream answers 405 once; it is not asked again in
// that session.
TEST(McpHttp, ServerWithoutStandaloneStreamIsAskedOnce)
{
    HttpPeer peer("sse");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    // Each call and the ready check after the loop are further occasions to ask for the stream.
    // listenRefused is what holds the count at one.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"x\"}", &e), "x");
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    EXPECT_TRUE(r.client->listenRefused);
    EXPECT_EQ(count(peer.log(), "\"method\": \"GET\""), 1u);
}

TEST(McpHttp, ModernRevisionAndParameterHeaders)
{
    HttpPeer peer("json");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpModernRevision);
    Registered r(d);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    // The modern revision works without a session, so no id may be stored.
    EXPECT_EQ(r.client->httpSessionId, nullptr);
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"modern\"}", &e), "modern");
    // The tool answers with the parameter headers it received. The number travels as decimal text
    // and the boolean as a word, the flag is found inside the nested object, and the region is
    // encoded because it contains a space.
    EXPECT_EQ(callText(r.client, "annotated", "{\"region\":\"eu west\",\"count\":42,\"inner\":{\"flag\":true}}", &e),
              "{\"Mcp-Param-Count\": \"42\", \"Mcp-Param-Flag\": \"true\", "
              "\"Mcp-Param-Region\": \"=?base64?ZXUgd2VzdA==?=\"}");
    // Null and absent values add nothing; a wrong type fails before sending.
    EXPECT_EQ(callText(r.client, "annotated", "{\"region\":null}", &e), "{}");
    EXPECT_EQ(callText(r.client, "annotated", "{\"count\":\"7\"}", &e),
              "error: MCP argument does not match its x-mcp-header primitive type");
    // This is 2 to the power of 53, one more than the largest integer a double holds without
    // ambiguity. It is refused although its JSON type is right.
    EXPECT_EQ(callText(r.client, "annotated", "{\"count\":9007199254740992}", &e),
              "error: MCP argument does not match its x-mcp-header primitive type");
    // Without a schema from the loaded tool list the client cannot know which arguments belong in
    // headers, so it refuses the call instead of sending it without them.
    EXPECT_EQ(callText(r.client, "missing", "{}", &e), "error: MCP HTTP tool schema is unavailable");
    // Of the six calls above only the echo and the two valid annotated ones reach the server. The
    // two type errors and the unknown tool stop in the client.
    EXPECT_EQ(count(peer.log(), "\"mcp-method\": \"tools/call\""), 3u);
}

TEST(McpHttp, EventStreamWithProgress)
{
    HttpPeer peer("sse");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"streamed\"}", &e), "streamed");
    // The progress fields keep their last values after the call returns, here 1 of 2, which is why
    // they can be read at this point.
    EXPECT_GE(r.client->progressUpdates, 1u);
    EXPECT_EQ(r.client->progressValue, 1);
    EXPECT_EQ(r.client->progressTotal, 2);
}

// The server's answer to each kind of failure.
TEST(McpHttp, FailuresOfTheServer)
{
    // connects tells whether the failure belongs to the handshake or to the first call. The
    // messages are stored without the "error: " prefix, which only a failed call adds. A status of
    // 0 marks failures found in the content of a response, where no HTTP status is to blame.
    struct Case {
        const char *scenario;
        const char *revision;
        bool connects;
        const char *message;
        uint32_t status;
    } cases[] = {
        {"redirect", tarn::kMcpLegacyRevision, false, "MCP HTTP request returned status 307", 307},
        {"notify200", tarn::kMcpLegacyRevision, false, "MCP HTTP request returned status 200", 200},
        {"auth-always", tarn::kMcpLegacyRevision, false, "MCP HTTP request returned status 401: {}", 401},
        {"badtype", tarn::kMcpModernRevision, true, "MCP HTTP response has an unsupported Content-Type", 0},
        {"noid", tarn::kMcpLegacyRevision, true, "MCP SSE stream ended before the JSON-RPC response", 0},
        {"resume-forever", tarn::kMcpLegacyRevision, true, "MCP SSE stream ended before the JSON-RPC response", 0},
        {"flood", tarn::kMcpLegacyRevision, true, "MCP HTTP stream carried too many server messages", 0},
    };
    for (const Case &c : cases) {
        HttpPeer peer(c.scenario);
        HttpDefinition d("web", peer.endpoint, c.revision);
        Registered r(d);
        tarn_error e;
        // The error is printed and its status compared even when the ready check succeeds, so it
        // needs defined contents from the start.
        tarnErrorInit(&e);
        bool connected = ready(r.client, &e);
        EXPECT_EQ(connected, c.connects) << c.scenario << ": " << e.sMessage;
        if (connected) {
            EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"x\"}", &e), std::string("error: ") + c.message)
                << c.scenario;
        } else {
            EXPECT_STREQ(e.sMessage, c.message) << c.scenario;
        }
        EXPECT_EQ(e.uHttpStatus, c.status) << c.scenario;
        std::string log = peer.log();
        // The redirect answer is final: its target must not be requested, so neither the message
        // nor its headers go to another address.
        EXPECT_EQ(count(log, "/elsewhere"), 0u) << c.scenario;
        // A stream that keeps ending is resumed eight times, then the call fails with the same
        // message as a stream that cannot be resumed at all. The noid case sends no Last-Event-ID
        // even once.
        size_t resumed = strcmp(c.scenario, "resume-forever") == 0 ? 8 : 0;
        EXPECT_EQ(count(log, "\"last-event-id\""), resumed) << c.scenario;
        // Without a provider a 401 is final at once.
        if (strcmp(c.scenario, "auth-always") == 0) {
            EXPECT_EQ(count(log, "\"method\": \"POST\""), 1u);
        }
    }
}

TEST(McpHttp, LegacyStreamResumesWithLastEventId)
{
    HttpPeer peer("resume");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    // The text comes from the resumed stream, since a direct answer would have been x. The call
    // itself is not sent again; the client continues after event e1.
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"x\"}", &e), "resumed");
    std::string log = peer.log();
    EXPECT_EQ(count(log, "\"last-event-id\""), 1u);
    EXPECT_EQ(count(log, "\"last-event-id\": \"e1\""), 1u);
}

TEST(McpHttp, ExpiredSessionReconnects)
{
    HttpPeer peer("expire");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    // The failed call is reported and not repeated on a new session behind the caller's back. The
    // client only drops its session state, and the next ready check initializes again and gets
    // sess-2.
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"x\"}", &e), "error: MCP HTTP session expired; reconnect is required");
    EXPECT_EQ(e.uHttpStatus, 404u);
    EXPECT_FALSE(r.client->connected);
    EXPECT_EQ(r.client->httpSessionId, nullptr);
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    EXPECT_STREQ(r.client->httpSessionId, "sess-2");
    EXPECT_EQ(callText(r.client, "echo", "{\"text\":\"again\"}", &e), "again");
}

struct Provider {
    std::atomic<int> calls{0};
    std::atomic<int> refreshes{0};
    const char *value = "";       // before a refresh
    const char *refreshed = "";   // with the refresh flag

    // The authorization provider the tests install, with data pointing to the Provider. It writes
    // the complete header value including the scheme, cut to the given capacity and always
    // terminated by snprintf. An empty value means that the provider has nothing to add.
    static bool run(void *data, const char *, const char *, bool refresh, xcancel *, uint64_t, char *header,
                    size_t capacity, tarn_error *)
    {
        Provider *p = static_cast<Provider *>(data);
        p->calls++;
        p->refreshes += refresh;
        // A refreshed credential is kept for the requests after it.
        if (refresh)
            p->value = p->refreshed;
        snprintf(header, capacity, "%s", p->value);
        return true;
    }
};

TEST(McpHttp, AuthorizationRefreshesOnceAfter401)
{
    // In the first case the refreshed value is accepted. In the second the refresh brings the same
    // value again, so the repeated request gets another 401 and that one is final.
    struct Case {
        const char *scenario;
        const char *value, *refreshed;
        bool connects;
        int posts;
    } cases[] = {
        {"auth-once", "Bearer stale", "Bearer fresh", true, 0},
        {"auth-always", "Bearer stale", "Bearer stale", false, 2},
    };
    for (const Case &c : cases) {
        HttpPeer peer(c.scenario);
        HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
        Registered r(d);
        Provider provider;
        provider.value = c.value;
        provider.refreshed = c.refreshed;
        // Installed after registration but before the first ready check, so that already the first
        // request asks the provider.
        tarnRuntimeSetMcpAuthorizationProvider(r.runtime, Provider::run, &provider);
        tarn_error e;
        tarnErrorInit(&e);
        EXPECT_EQ(ready(r.client, &e), c.connects) << c.scenario << ": " << e.sMessage;
        std::string log = peer.log();
        if (!c.connects) {
            EXPECT_STREQ(e.sMessage, "MCP HTTP request returned status 401: {}");
            // The first attempt and one repeat after the refresh; a second 401 leads to no further
            // refresh.
            EXPECT_EQ(count(log, "\"method\": \"POST\""), 2u);
            EXPECT_EQ(provider.refreshes.load(), 1);
            // The credential never reaches the error text.
            EXPECT_EQ(std::string(e.sMessage).find("Bearer"), std::string::npos);
        } else {
            EXPECT_EQ(provider.refreshes.load(), 1) << "one refresh for the first 401 only";
            // Only the very first request carries the old value. Later ones start with the
            // refreshed one and do not run into a 401 again.
            EXPECT_EQ(count(log, "\"authorization\": \"Bearer stale\""), 1u);
        }
    }
}

TEST(McpHttp, ConfiguredAuthorizationConflictsWithTheProvider)
{
    HttpPeer peer("auth-once");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    // The name is in lower case while the message says Authorization, so the conflict has to be
    // found without regard to case. The header must be in the configuration before Registered
    // hands it over below.
    tarn_mcp_http_header header{"authorization", "Bearer fresh"};
    d.config.pHttpHeaders = &header;
    d.config.iHttpHeaderCount = 1;
    Registered r(d);
    Provider provider;
    provider.value = provider.refreshed = "Bearer other";
    tarnRuntimeSetMcpAuthorizationProvider(r.runtime, Provider::run, &provider);
    tarn_error e;
    EXPECT_FALSE(ready(r.client, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(e.sMessage, "MCP OAuth conflicts with a configured Authorization header");
    // The conflict is found before anything is sent, so neither of the two credentials leaves the
    // client.
    EXPECT_EQ(count(peer.log(), "\"method\": \"POST\""), 0u);
    // A provider that leaves the buffer empty lets the configured header through.
    provider.value = provider.refreshed = "";
    EXPECT_TRUE(ready(r.client, &e)) << e.sMessage;
}

// An ask tool that answers from a script and remembers its questions.
struct Ask {
    std::string reply = "decline";
    // Becomes the success flag of the tool output. The tool itself still returns OK, so false
    // stands for an ask that ran but got no usable answer.
    bool succeed = true;
    std::vector<std::string> questions;
};

// The body keeps the pointer and reads the Ask anew on each call. A test can change reply or
// succeed between calls without adding the tool again, but the Ask has to exist for as long as the
// tool can be called.
tarntest::V1 askTool(Ask *ask)
{
    return [ask](const tarn_tool_context *c, const char *args, tarn_tool_output *o, tarn_error *) {
        // The calling context may name another tool, such as mcp__web__elicit, so this checks that
        // ask runs under its own name.
        EXPECT_STREQ(c->sToolName, "ask");
        ask->questions.push_back(args);
        return tarnToolOutputSet(o, ask->succeed, ask->reply.c_str()) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
    };
}

TEST(McpHttp, ServerRequestsInsideTheStream)
{
    tarntest::Bench bench;
    Ask ask;
    ask.reply = "{\"name\":\"Ada\"}";
    bench.add("ask", TARN_TOOL_EFFECT_READ, tarntest::ToolBody{askTool(&ask)});
    HttpPeer peer("json");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    // Registered on the bench's runtime, because elicitation has to find the ask tool that was
    // added there.
    Registered r(d, bench.runtime);
    tarn_error e;
    ASSERT_TRUE(ready(r.client, &e)) << e.sMessage;
    // Without a tool call the roots are empty and elicitation cancels.
    EXPECT_EQ(callText(r.client, "roots", "{}", &e), "{\"id\": \"r1\", \"jsonrpc\": \"2.0\", \"result\": {\"roots\": []}}");
    EXPECT_EQ(callText(r.client, "elicit", "{}", &e),
              "{\"id\": 7, \"jsonrpc\": \"2.0\", \"result\": {\"action\": \"cancel\"}}");
    tarn_tool_context context{};
    context.pAgent = bench.agent;
    context.sWorkspaceRoot = "/srv/p";
    context.sToolName = "mcp__web__elicit";
    r.client->toolContext = &context;
    EXPECT_EQ(callText(r.client, "roots", "{}", &e),
              "{\"id\": \"r1\", \"jsonrpc\": \"2.0\", \"result\": {\"roots\": [{\"name\": \"Current project\", "
              "\"uri\": \"file:///srv/p\"}]}}");
    EXPECT_EQ(callText(r.client, "elicit", "{}", &e),
              "{\"id\": 7, \"jsonrpc\": \"2.0\", \"result\": {\"action\": \"accept\", \"content\": {\"name\": "
              "\"Ada\"}}}");
    // Two elicitations ran but only one question was asked: the first had no context and was
    // cancelled without reaching the tool.
    ASSERT_EQ(ask.questions.size(), 1u);
    EXPECT_NE(ask.questions[0].find("MCP web requests information: Your name?"), std::string::npos);
    EXPECT_EQ(callText(r.client, "ping", "{}", &e), "{\"id\": \"a1\", \"jsonrpc\": \"2.0\", \"result\": {}}");
    // The code is JSON-RPC's "method not found". An unsupported request is still answered, so the
    // server does not wait and the tool call can finish.
    EXPECT_EQ(callText(r.client, "sampling", "{}", &e),
              "{\"error\": {\"code\": -32601, \"message\": \"Client method is not supported\"}, \"id\": \"s1\", "
              "\"jsonrpc\": \"2.0\"}");
    r.client->toolContext = nullptr;
    // Answers go out without a method header.
    std::string log = peer.log();
    // Three handshake posts, six tool calls and the six answers to the server's requests make 15.
    // Without the answers and the initialized notification, 8 posts carry a method header.
    EXPECT_EQ(count(log, "\"method\": \"POST\""), 15u);
    EXPECT_EQ(count(log, "\"mcp-method\": \""), 8u);
}

TEST(McpHttp, ElicitationReplyIsCheckedStrictly)
{
    tarntest::Bench bench;
    Ask ask;
    bench.add("ask", TARN_TOOL_EFFECT_READ, tarntest::ToolBody{askTool(&ask)});
    HttpPeer peer("json");
    HttpDefinition d("web", peer.endpoint, tarn::kMcpLegacyRevision);
    Registered r(d, bench.runtime);
    tarn_tool_context context{};
    context.pAgent = bench.agent;
    context.sWorkspaceRoot = "/w";
    r.client->toolContext = &context;
    // The limits are small so that the replies can sit right on them: age 5 passes and 6 fails,
    // and a name of three characters passes where four fail. Three accented letters take six bytes
    // and still fit a maxLength of 3.
    const char *schema = "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\",\"maxLength\":3},"
                         "\"age\":{\"type\":\"integer\",\"maximum\":5},\"ratio\":{\"type\":\"number\",\"minimum\":0},"
                         "\"ok\":{\"type\":\"boolean\"},\"pick\":{\"type\":\"string\",\"enum\":[\"a\",\"b\"]}},"
                         "\"required\":[\"name\"]}";
    // The name plus m0 to m15 makes 17 members.
    std::string seventeen = "{\"name\":\"x\"";
    for (int i = 0; i < 16; i++)
        seventeen += ",\"m" + std::to_string(i) + "\":1";
    seventeen += "}";
    // The opening half only; the deep schema case adds the 40 closing brackets. The nesting sits
    // beside properties under an unrelated key, and the reply is still accepted.
    std::string deep(40, '[');
    // asked separates two ways to end in cancel. With 0 the request is refused before the user
    // sees it, as for url mode or the oversized schema; with 1 the question was asked and the
    // reply then rejected. A null mode leaves that member out of the parameters.
    struct Case {
        const char *what;
        std::string reply;
        const char *mode;
        std::string requested;
        bool succeed;
        const char *action;
        size_t asked;
    } cases[] = {
        {"accepted", "{\"name\":\"Ada\",\"age\":5,\"ratio\":0.5,\"ok\":true,\"pick\":\"b\"}", nullptr, schema, true,
         "accept", 1},
        {"code points, not bytes", "{\"name\":\"\xc3\xa9\xc3\xa9\xc3\xa9\"}", nullptr, schema, true, "accept", 1},
        {"decline", "decline", nullptr, schema, true, "decline", 1},
        {"over maximum", "{\"name\":\"Ada\",\"age\":6}", nullptr, schema, true, "cancel", 1},
        {"integer as real", "{\"name\":\"Ada\",\"age\":2.5}", nullptr, schema, true, "cancel", 1},
        {"longer than maxLength", "{\"name\":\"Adam\"}", nullptr, schema, true, "cancel", 1},
        {"required missing", "{\"age\":1}", nullptr, schema, true, "cancel", 1},
        {"unknown member", "{\"name\":\"A\",\"other\":1}", nullptr, schema, true, "cancel", 1},
        {"outside enum", "{\"name\":\"A\",\"pick\":\"c\"}", nullptr, schema, true, "cancel", 1},
        {"17 members", seventeen, nullptr, schema, true, "cancel", 1},
        {"not JSON", "sure", nullptr, schema, true, "cancel", 1},
        {"ask failed", "{\"name\":\"A\"}", nullptr, schema, false, "cancel", 1},
        {"url mode", "{\"name\":\"A\"}", "url", schema, true, "cancel", 0},
        {"huge schema", "{\"name\":\"A\"}", nullptr,
         "{\"properties\":{\"name\":{\"type\":\"string\",\"description\":\"" + std::string(3000, 'd') + "\"}}}",
         true, "cancel", 0},
        {"deep schema", "{\"name\":\"A\"}", nullptr, "{\"properties\":{\"name\":{\"type\":\"string\"}},\"x\":" + deep +
         std::string(40, ']') + "}", true, "accept", 1},
        {"malformed properties", "{\"name\":\"A\"}", nullptr, "{\"properties\":[1]}", true, "cancel", 1},
    };
    for (const Case &c : cases) {
        ask.reply = c.reply;
        ask.succeed = c.succeed;
        ask.questions.clear();
        std::string params = std::string("{\"message\":\"Name?\",\"requestedSchema\":") + c.requested +
                             (c.mode ? std::string(",\"mode\":\"") + c.mode + "\"" : "") + "}";
        xvalue *p = tarnArgsParse(params.c_str());
        ASSERT_NE(p, nullptr) << c.what;
        // Called directly with the parameters a server would send, so no handshake is needed. Even
        // a refused request gives a result object with an action, never null, and the caller
        // releases it.
        xvalue *result = tarn::tarnMcpElicit(r.client, p, kNever);
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_STREQ(tarnArgsString(result, "action"), c.action) << c.what;
        EXPECT_EQ(ask.questions.size(), c.asked) << c.what;
        tuzValueRelease(result);
        tuzValueRelease(p);
    }
    // The context is a local that is destroyed before the runtime holding the client, so the
    // pointer must not stay behind.
    r.client->toolContext = nullptr;
}

TEST(McpHttp, WorkspaceFileUri)
{
    struct Case {
        const char *path, *uri;
    } cases[] = {
        {"/srv/p", "file:///srv/p"},
        {"C:\\work\\my proj", "file:///C:/work/my%20proj"},
        {"\\\\host\\share", "file://host/share"},
        {"\\lone", "file:////lone"},
        {"/a/b~c_d.e-f/%\xc3\xa9", "file:///a/b~c_d.e-f/%25%C3%A9"},
    };
    for (const Case &c : cases) {
        // The caller owns the returned string and releases it with tuzFree.
        char *uri = tarn::mcpFileUri(c.path);
        EXPECT_STREQ(uri, c.uri) << c.path;
        tuzFree(uri);
    }
}

}  // namespace
