// Loaded MCP tools and the discovery tools against the reference server
// from npm over stdio. Without npm or its network the test skips.
#include "mcp_fixture.h"
#include "tarn/pipeline/pipeline_fixture.h"

#include <string>

using namespace tarntest;

namespace {

TEST(McpToolsPeer, ReferenceServerToolsAndResourcesThroughTheCatalogue)
{
    std::string reason = mcptest::installPeer();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    Bench b;
    std::string script = mcptest::peerScript();
    const char *args[2];
    tarn_mcp_server_config c = mcptest::peerConfig(script, args);
    c.uStartupTimeoutMs = 60000;
    tarn_error e;
    ASSERT_TRUE(tarnRuntimeRegisterMcpServer(b.runtime, &c, &e)) << e.sMessage;
    ASSERT_TRUE(tarnAgentRegisterMcpDiscoveryTools(b.agent, &e)) << e.sMessage;

    Bench::Outcome o = b.call("tools", "{\"server\":\"everything\",\"query\":\"tiny\"}", "search");
    ASSERT_TRUE(o.ok);
    EXPECT_NE(o.text.find("\ntool=get-tiny-image description="), std::string::npos) << o.text;

    o = b.call("load", "{\"server\":\"everything\",\"tool\":\"get-tiny-image\"}", "load-image");
    ASSERT_TRUE(o.ok && o.success) << o.text;
    o = b.call("mcp__everything__get-tiny-image", "{}", "image");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success) << o.text;
    EXPECT_GT(o.imageSize, 0u);
    EXPECT_NE(o.text.find("[MCP image binary content; see result artifact when persistence is enabled]"),
              std::string::npos)
        << o.text;
    EXPECT_NE(o.text.find("[Full typed MCP result saved as an attached JSON artifact]"), std::string::npos);

    ASSERT_TRUE(tarnAgentLoadMcpTool(b.agent, "everything", "echo", &e)) << e.sMessage;
    o = b.call("mcp__everything__echo", "{\"message\":\"hello peer\"}", "echo");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success);
    EXPECT_NE(o.text.find("hello peer"), std::string::npos) << o.text;

    // The blob template of the reference server fabricates Base64 data.
    std::string uri = "demo://resource/dynamic/blob/1";
    size_t artifacts = tarnRuntimeArtifactCount(b.runtime);
    std::string fetch = "{\"server\":\"everything\",\"method\":\"resources/read\",\"params\":{\"uri\":\"" + uri + "\"}}";
    o = b.call("fetch", fetch.c_str(), "fetch");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.success);
    EXPECT_NE(o.text.find("\"blob\":\"[binary payload in full result artifact]\""), std::string::npos) << o.text;
    ASSERT_EQ(tarnRuntimeArtifactCount(b.runtime), artifacts + 1);
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    ASSERT_TRUE(tarnRuntimeArtifactAt(b.runtime, artifacts, &info));
    tarn_artifact_chunk chunk;
    tarnArtifactChunkInit(&chunk);
    ASSERT_TRUE(tarnRuntimeReadArtifact(b.runtime, info.uArtifactId, 0, 1 << 20, &chunk, &e)) << e.sMessage;
    std::string saved(reinterpret_cast<char *>(chunk.pData), chunk.iSize);
    tarnArtifactChunkUnit(&chunk);
    EXPECT_NE(saved.find("\"blob\":\""), std::string::npos);
    EXPECT_EQ(saved.find("[binary payload in full result artifact]"), std::string::npos);
}

}  // namespace
