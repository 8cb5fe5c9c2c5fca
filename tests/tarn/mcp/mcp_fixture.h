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

// The reference server from npm, installed into the build tree on first use.
inline const char *kPeerDir = NUVO_BINARY_DIR "/mcp-peer";
inline const char *kPeerPackage = "@modelcontextprotocol/server-everything@2026.8.31";

inline std::string peerScript()
{
    return std::string(kPeerDir) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

inline const char *nodeProgram()
{
    for (const char *path : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// Installs the peer once; the reason when it cannot.
inline std::string installPeer()
{
    if (!nodeProgram())
        return "node is not installed";
    // Tests run in parallel: one installs under the lock, the others wait for
    // the marker it leaves once the whole package is in place.
    std::string marker = std::string(kPeerDir) + "/.installed";
    if (access(marker.c_str(), R_OK) == 0)
        return "";
    int lock = open((std::string(kPeerDir) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            close(lock);
        return "cannot lock the reference MCP server's install";
    }
    std::string reason;
    if (access(marker.c_str(), R_OK) != 0) {
        std::string command = std::string("npm install --no-audit --no-fund --prefix '") + kPeerDir + "' " +
                              kPeerPackage + " >/dev/null 2>&1";
        if (system(command.c_str()) != 0 || access(peerScript().c_str(), R_OK) != 0)
            reason = "npm could not install the reference MCP server (no network?)";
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

// A tools/call under the slot: the compact response, or "error: " and the
// error message.
inline std::string callTool(tarn_mcp_client *client, const char *name, const char *arguments, tarn_error *e)
{
    std::string params = std::string("{\"name\":\"") + name + "\",\"arguments\":" + arguments + "}";
    if (!tarn::tarnMcpAcquire(client, nullptr, tarn::kNever, e))
        return std::string("acquire: ") + e->sMessage;
    xvalue *response = tarn::tarnMcpRequest(client, "tools/call", params.c_str(), nullptr, tarn::kNever, 0, true, e);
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
