// The client against the servers people run, over stdio: the reference
// servers from npm and small servers written with the TypeScript SDK in the
// current and older releases, installed into the build tree on first use.
// Without node, npm or the registry the tests skip with the reason.
#include "mcp_fixture.h"

#include <filesystem>
#include <fstream>
#include <string>

using tarntest::Runtime;

using mcptest::installPeer;
using mcptest::nodeProgram;
using mcptest::peerScript;

namespace {

// A null list gives false, so a client without a tool list shows up as a missing tool in the
// expectation, not as a crash.
bool hasTool(const tarn::McpToolList *list, const char *name)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (strcmp(list->tools[i]->remoteName, name) == 0)
            return true;
    return false;
}

TEST(McpPeer, LegacyRevisionAgainstTheReferenceServer)
{
    // installPeer returns an empty string on success and otherwise the reason to skip. GTEST_SKIP
    // returns only from the function it stands in, so each test repeats this check in its own
    // body.
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string script = mcptest::peerScript();
    const char *args[2];
    tarn_mcp_server_config c = mcptest::peerConfig(script, args);
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &c, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "everything", nullptr, 0, &e)) << e.sMessage;
    tarn_mcp_client *client = mcptest::find(rt, "everything");
    for (const char *tool :
         {"echo", "get-sum", "get-tiny-image", "get-structured-content", "trigger-long-running-operation"})
        EXPECT_TRUE(hasTool(client->tools, tool)) << tool;
    EXPECT_TRUE(client->listChangeSupport);
    EXPECT_TRUE(client->capResources && client->capPrompts && client->capCompletions);

    // Resources follow their cursors until the last page.
    char *result = nullptr;
    std::string params = "{}";
    size_t pages = 0;
    // The bound of 20 keeps a server that always sends a cursor from looping forever. A last page
    // leaves through the break with pages below 20; twenty pages that all carry a cursor end with
    // pages at 20, which fails the check after the loop.
    for (; pages < 20; pages++) {
        ASSERT_TRUE(tarnRuntimeMcpRead(rt, "everything", "resources/list", params.c_str(), nullptr, 0, &result, &e))
            << e.sMessage;
        xvalue *page = tarn::tarnArgsParse(result);
        tuzFree(result);
        const char *next = tarn::tarnArgsString(page, "nextCursor");
        // The cursor is copied before the page is released, so nothing reads next afterwards. A
        // missing cursor and an empty one both end the walk.
        std::string cursor = next ? next : "";
        tuzValueRelease(page);
        if (cursor.empty())
            break;
        params = "{\"cursor\":\"" + cursor + "\"}";
    }
    EXPECT_LT(pages, 20u) << "the cursors came to an end";
    ASSERT_TRUE(tarnRuntimeMcpRead(rt, "everything", "prompts/list", "{}", nullptr, 0, &result, &e)) << e.sMessage;
    EXPECT_NE(strstr(result, "\"prompts\":["), nullptr);
    tuzFree(result);

    // A long-running tool reports progress against the request's token.
    ASSERT_TRUE(tarn::tarnMcpAcquire(client, nullptr, UINT64_MAX, &e));
    const char *call = "{\"name\":\"trigger-long-running-operation\",\"arguments\":{\"duration\":1,\"steps\":3}}";
    // The request goes to the client directly, so the test holds the slot itself around it. The
    // release comes before the assertion, which returns from the test on failure and would
    // otherwise leave the slot taken.
    xvalue *response = tarn::tarnMcpRequest(client, "tools/call", call, nullptr, UINT64_MAX, 0, true, &e);
    tarn::tarnMcpRelease(client);
    ASSERT_NE(response, nullptr) << e.sMessage;
    tuzValueRelease(response);
    char *description = tarnRuntimeMcpDescribe(rt, "everything", &e);
    ASSERT_NE(description, nullptr);
    // Three steps were asked for, so the last report must read 3 of 3 and exactly three updates
    // must have been counted. A lost or doubled notification changes the last number.
    EXPECT_NE(strstr(description, "\"progress\":3,\"total\":3,\"updates\":3"), nullptr) << description;
    tuzFree(description);

    // The change notice seen on the way in makes the next ready check reload.
    uint64_t generation = client->schemaGeneration;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
    // A reload may raise the generation but nothing may lower it; an unchanged value passes too.
    EXPECT_GE(client->schemaGeneration, generation);
}

// The default revision: the reference server refuses its discovery, the
// client falls back to initialize once and answers the server's roots
// request with the workspace of the tool call.
TEST(McpPeer, DefaultRevisionFallsBackAgainstTheReferenceServer)
{
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    mcptest::NodeDefinition d("everything", {mcptest::peerScript(), "stdio"});
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
    tarn_mcp_client *client = mcptest::find(rt, "everything");
    // The context borrows this string's buffer, so root has to outlive every call that is given
    // the context.
    std::string root = std::filesystem::temp_directory_path().string();
    tarn_tool_context context{};
    context.sWorkspaceRoot = root.c_str();
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e, &context)) << e.sMessage;
    // The fallback must settle on this older revision; legacyFallback then tells a server reached
    // through initialize from one that accepted discovery.
    EXPECT_STREQ(client->negotiatedVersion, "2025-11-25");
    EXPECT_TRUE(client->legacyFallback);
    EXPECT_TRUE(hasTool(client->tools, "get-roots-list"));
    std::string roots = mcptest::callTool(client, "get-roots-list", "{}", &e, &context);
    EXPECT_NE(roots.find("file://" + root), std::string::npos) << roots;
    // This call passes no context, so a tool that asks for no roots must work without a workspace.
    EXPECT_NE(mcptest::callTool(client, "echo", "{\"message\":\"hi\"}", &e).find("Echo: hi"), std::string::npos);
}

// The filesystem reference server, started on a directory of its own.
TEST(McpPeer, FilesystemServerReadsAndWritesItsDirectory)
{
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("tarn-mcp-fs-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // canonical needs an existing path, so it follows the creation. It resolves symbolic links, as
    // in the temporary directory on macOS, so that the text compared below matches a server that
    // reports resolved paths.
    dir = fs::canonical(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server starts.
    std::ofstream(dir / "note.txt") << "written by the test\n";
    mcptest::NodeDefinition d(
        "files", {mcptest::peerPackage("@modelcontextprotocol/server-filesystem") + "/dist/index.js", dir.string()});
    Runtime rt(tarntest::createRuntime());
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "files", nullptr, 0, &e)) << e.sMessage;
    tarn_mcp_client *client = mcptest::find(rt, "files");
    EXPECT_STREQ(client->negotiatedVersion, "2025-11-25");
    std::string allowed = mcptest::callTool(client, "list_allowed_directories", "{}", &e);
    EXPECT_NE(allowed.find(dir.string()), std::string::npos) << allowed;
    std::string read =
        mcptest::callTool(client, "read_text_file", ("{\"path\":\"" + (dir / "note.txt").string() + "\"}").c_str(), &e);
    EXPECT_NE(read.find("written by the test"), std::string::npos) << read;
    std::string written = mcptest::callTool(
        client, "write_file", ("{\"path\":\"" + (dir / "new.txt").string() + "\",\"content\":\"from tarn\"}").c_str(),
        &e);
    EXPECT_EQ(written.find("\"isError\":true"), std::string::npos) << written;
    // The file is read back from disk, so the write is proved by its effect and not by the
    // server's answer alone.
    std::ifstream in(dir / "new.txt");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "from tarn");
    // The refusal must arrive as a tool result marked isError. A request that fails in the client
    // would give callTool's "error: " text instead and not match.
    std::string outside = mcptest::callTool(client, "read_text_file", "{\"path\":\"/etc/hostname\"}", &e);
    EXPECT_NE(outside.find("\"isError\":true"), std::string::npos) << outside;
    fs::remove_all(dir);
}

// Servers written with the SDK releases of each revision, asked for the
// default revision: each one's own revision is negotiated, and its roots
// request during a call is answered.
TEST(McpPeer, SdkServersOfEachRevision)
{
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    tarn_tool_context context{};
    // Nothing creates this directory; the test only looks for its path as text in the reply.
    context.sWorkspaceRoot = "/srv/p";
    for (const mcptest::SdkRelease &c : mcptest::kSdkReleases) {
        // The trace names the SDK package in each failure message, since the expectations are the
        // same for every release.
        SCOPED_TRACE(c.package);
        mcptest::NodeDefinition d("sdk", {NUVO_SOURCE_DIR "/scripts/mcp_sdk_server.mjs", mcptest::kPeerDir, c.package,
                                          "stdio"});
        Runtime rt(tarntest::createRuntime());
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
        ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "sdk", nullptr, 0, &e)) << e.sMessage;
        tarn_mcp_client *client = mcptest::find(rt, "sdk");
        EXPECT_STREQ(client->negotiatedVersion, c.revision);
        std::string echo = mcptest::callTool(client, "echo", "{\"text\":\"hi\"}", &e);
        // The server puts the revision it sees into the echo, so both ends are checked: for
        // 2025-06-18 the reply must contain "hi (revision 2025-06-18)".
        EXPECT_NE(echo.find(std::string("hi (revision ") + c.revision + ")"), std::string::npos) << echo;
        // Only this call carries the context, because the roots answer is built from its workspace
        // root.
        std::string roots = mcptest::callTool(client, "roots", "{}", &e, &context);
        EXPECT_NE(roots.find("file:///srv/p"), std::string::npos) << roots;
    }
}

// An SDK server's reply over the limit fails that call alone; the same
// child answers the next one.
TEST(McpPeer, OversizedReplyOfAnSdkServer)
{
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    // In both cases the payload alone is over the limit, whatever the JSON around it adds: 100000
    // against 65536, and 5000000 against the default of 4194304.
    struct Case {
        size_t limit; // 0: the 4 MiB default
        size_t bytes;
    } cases[] = {{65536, 100000}, {0, 5000000}};
    for (const Case &c : cases) {
        mcptest::NodeDefinition d("sdk", {NUVO_SOURCE_DIR "/scripts/mcp_sdk_server.mjs", mcptest::kPeerDir,
                                          "@modelcontextprotocol/sdk", "stdio"});
        d.config.iMaxMessageBytes = c.limit;
        Runtime rt(tarntest::createRuntime());
        tarn_error e;
        ASSERT_TRUE(tarnRuntimeRegisterMcpServer(rt, &d.config, &e)) << e.sMessage;
        ASSERT_TRUE(tarnRuntimeRefreshMcpServer(rt, "sdk", nullptr, 0, &e)) << e.sMessage;
        tarn_mcp_client *client = mcptest::find(rt, "sdk");
        // The process is noted after the refresh has started it and before the oversized reply,
        // for the comparison at the end.
        xprocess *child = client->process;
        std::string big = "{\"bytes\":" + std::to_string(c.bytes) + "}";
        EXPECT_EQ(mcptest::callTool(client, "big", big.c_str(), &e), "error: MCP message exceeds configured byte limit");
        // Several good replies in a row show that the rest of the oversized message was passed
        // over and that later answers still meet their own requests.
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
            EXPECT_NE(mcptest::callTool(client, "echo", "{\"text\":\"next\"}", &e).find("next (revision"),
                      std::string::npos);
        }
        // The ready check could have hidden a lost connection by starting a new child. The same
        // process pointer shows that it did not.
        EXPECT_EQ(client->process, child);
    }
}

}  // namespace
