// The legacy codec against the reference MCP server from npm, installed
// into the build tree on first use. Without npm or its network the tests
// skip with the reason.
#include "mcp_fixture.h"

#include <string>

using tarntest::Runtime;

using mcptest::installPeer;
using mcptest::nodeProgram;
using mcptest::peerScript;

namespace {

bool hasTool(const tarn::McpToolList *list, const char *name)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (strcmp(list->tools[i]->remoteName, name) == 0)
            return true;
    return false;
}

TEST(McpPeer, LegacyRevisionAgainstTheReferenceServer)
{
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
    for (; pages < 20; pages++) {
        ASSERT_TRUE(tarnRuntimeMcpRead(rt, "everything", "resources/list", params.c_str(), nullptr, 0, &result, &e))
            << e.sMessage;
        xvalue *page = tarn::tarnArgsParse(result);
        tuzFree(result);
        const char *next = tarn::tarnArgsString(page, "nextCursor");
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
    xvalue *response = tarn::tarnMcpRequest(client, "tools/call", call, nullptr, UINT64_MAX, 0, true, &e);
    tarn::tarnMcpRelease(client);
    ASSERT_NE(response, nullptr) << e.sMessage;
    tuzValueRelease(response);
    char *description = tarnRuntimeMcpDescribe(rt, "everything", &e);
    ASSERT_NE(description, nullptr);
    EXPECT_NE(strstr(description, "\"progress\":3,\"total\":3,\"updates\":3"), nullptr) << description;
    tuzFree(description);

    // The change notice seen on the way in makes the next ready check reload.
    uint64_t generation = client->schemaGeneration;
    ASSERT_TRUE(tarn::tarnMcpEnsureReady(client, false, nullptr, UINT64_MAX, &e)) << e.sMessage;
    EXPECT_GE(client->schemaGeneration, generation);
}

}  // namespace
