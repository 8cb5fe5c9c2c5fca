// Shared by the MCP tests: definitions of the python test server in a
// chosen mode, and the registry lookups the tests make.
#ifndef TARN_MCP_FIXTURE_H
#define TARN_MCP_FIXTURE_H

#include "mcp_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/json.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mcptest {

inline const char *serverScript() { return NUVO_SOURCE_DIR "/scripts/mcp_test_server.py"; }

// A definition that keeps the strings it points at.
struct Definition {
    tarn_mcp_server_config config;
    std::string id;
    std::string mode;
    const char *args[2];

    Definition(const char *serverId, const char *serverMode, const char *revision)
        : id(serverId), mode(serverMode)
    {
        tarnMcpServerConfigInit(&config);
        args[0] = serverScript();
        args[1] = mode.c_str();
        config.sServerId = id.c_str();
        config.sSummary = "test server";
        config.sProgram = NUVO_PYTHON;
        config.psArguments = args;
        config.iArgumentCount = 2;
        config.sProtocolVersion = revision;
        config.uStartupTimeoutMs = 20000;
        config.uRequestTimeoutMs = 20000;
    }
};

// The reference servers and the SDK releases the tests run as peers, from
// npm, installed together into the build tree on first use. The older SDK
// releases are the newest of their revision: sdk-0618 speaks 2025-06-18,
// sdk-0326 2025-03-26.
inline const char *kPeerDir = NUVO_BINARY_DIR "/mcp-peer";
inline const char *kPeerPackages =
    "@modelcontextprotocol/server-everything@2026.8.31 @modelcontextprotocol/server-filesystem@2026.8.31 "
    "@modelcontextprotocol/sdk@1.32.3 sdk-0618@npm:@modelcontextprotocol/sdk@1.21.2 "
    "sdk-0326@npm:@modelcontextprotocol/sdk@1.12.3";

// The SDK releases of the peer set and the newest revision each speaks.
struct SdkRelease {
    const char *package;
    const char *revision;
};
inline constexpr SdkRelease kSdkReleases[] = {
    {"@modelcontextprotocol/sdk", "2025-11-25"},
    {"sdk-0618", "2025-06-18"},
    {"sdk-0326", "2025-03-26"},
};

inline std::string peerPackage(const char *package)
{
    return std::string(kPeerDir) + "/node_modules/" + package;
}

inline std::string peerScript() { return peerPackage("@modelcontextprotocol/server-everything") + "/dist/index.js"; }

inline const char *nodeProgram()
{
    for (const char *path : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// Installs the peers once; the reason when it cannot.
inline std::string installPeer()
{
    if (!nodeProgram())
        return "node is not installed";
    // Tests run in parallel: one installs under the lock, the others wait for
    // the marker it leaves once the whole set is in place. The marker names
    // the set, so a tree with an older one installs again.
    std::string marker = std::string(kPeerDir) + "/.installed-3";
    if (access(marker.c_str(), R_OK) == 0)
        return "";
    int lock = open((std::string(kPeerDir) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock the reference MCP servers' install";
    }
    std::string reason;
    if (access(marker.c_str(), R_OK) != 0) {
        std::string command = std::string("npm install --no-audit --no-fund --prefix '") + kPeerDir + "' " +
                              kPeerPackages + " >/dev/null 2>&1";
        if (system(command.c_str()) != 0 || access(peerScript().c_str(), R_OK) != 0)
            reason = "npm could not install the reference MCP servers (is the npm registry reachable?)";
        else
            close(open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    close(lock); // also lets the lock go
    return reason;
}

// A legacy definition of the reference server over stdio; script and
// args must outlive it.
inline tarn_mcp_server_config peerConfig(const std::string &script, const char *(&args)[2])
{
    args[0] = script.c_str();
    args[1] = "stdio";
    tarn_mcp_server_config c;
    tarnMcpServerConfigInit(&c);
    c.sServerId = "everything";
    c.sSummary = "reference server";
    c.sProgram = nodeProgram();
    c.psArguments = args;
    c.iArgumentCount = 2;
    c.sProtocolVersion = "2025-11-25";
    return c;
}

// A stdio definition of a node script and its arguments at the default
// revision; keeps the strings it points at.
struct NodeDefinition {
    tarn_mcp_server_config config;
    std::string id;
    std::vector<std::string> args;
    std::vector<const char *> argv;

    NodeDefinition(const char *serverId, std::vector<std::string> arguments) : id(serverId), args(std::move(arguments))
    {
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        tarnMcpServerConfigInit(&config);
        config.sServerId = id.c_str();
        config.sSummary = "node server";
        config.sProgram = nodeProgram();
        config.psArguments = argv.data();
        config.iArgumentCount = argv.size();
        config.uStartupTimeoutMs = 20000;
        config.uRequestTimeoutMs = 20000;
    }
};

// A tools/call under the slot, in the tool context when one is given: the
// compact response, or "error: " and the error message.
inline std::string callTool(tarn_mcp_client *client, const char *name, const char *arguments, tarn_error *e,
                            const tarn_tool_context *context = nullptr)
{
    std::string params = std::string("{\"name\":\"") + name + "\",\"arguments\":" + arguments + "}";
    if (!tarn::tarnMcpAcquire(client, nullptr, tarn::kNever, e))
        return std::string("acquire: ") + e->sMessage;
    const tarn_tool_context *kept = client->toolContext;
    if (context)
        client->toolContext = context;
    xvalue *response = tarn::tarnMcpRequest(client, "tools/call", params.c_str(), nullptr, tarn::kNever, 0, true, e);
    client->toolContext = kept;
    tarn::tarnMcpRelease(client);
    if (!response)
        return std::string("error: ") + e->sMessage;
    size_t size = 0;
    char *text = tuzJsonStringify(response, false, &size);
    std::string out(text ? text : "");
    tuzFree(text);
    tuzValueRelease(response);
    return out;
}

inline tarn_mcp_client *find(tarn_runtime *runtime, const char *id)
{
    tarn::LockGuard lock(runtime->mainLock);
    return tarn::mcpFindLive(runtime, id);
}

}  // namespace mcptest

#endif
