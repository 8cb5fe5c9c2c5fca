// A workspace on disk with an agent bound to it, for the path, artifact,
// receipt and request tests: a real workspace root, a directory outside it,
// an optional anchored artifact store, and the shell peers they check with.
#ifndef TARN_PATHS_FIXTURE_H
#define TARN_PATHS_FIXTURE_H

#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <stdio.h>
#include <unistd.h>

namespace tarntest {

namespace fs = std::filesystem;

inline std::string shell(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string octalMode(const fs::path &path) { return shell("stat -c %a '" + path.string() + "'"); }

struct Owned {
    char *p;
    explicit Owned(char *q) : p(q) {}
    ~Owned() { tuzFree(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    std::string str() const { return p ? p : "<null>"; }
};

struct Options {
    bool store = false;
    uint32_t maxArtifacts = 0;
    const char *artifactDirectory = nullptr;
    bool allowArtifactWrites = true;
    const char *pythonPath = nullptr;
};

struct Workspace {
    fs::path dir;     // real path of the test's directory
    std::string root; // the workspace root
    std::string outside;
    std::string storePath;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_artifact_store *store = nullptr;
    tarn_agent *agent = nullptr;

    explicit Workspace(Options o = Options())
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) /
              ("tarn_paths_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "ws" / "sub");
        fs::create_directories(dir / "outside");
        fs::create_directories(dir / "store");
        dir = fs::canonical(dir);
        root = (dir / "ws").string();
        outside = (dir / "outside").string();
        storePath = (dir / "store").string();

        pova_error pe;
        session = povaSessionCreate(nullptr, &pe);
        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        if (o.maxArtifacts)
            rc.uMaxArtifacts = o.maxArtifacts;
        tarn_error e;
        runtime = tarnRuntimeCreate(&rc, &e);
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        dc.bAllowArtifactWrites = o.allowArtifactWrites;
        definition = tarnAgentDefinitionCreate(&dc, &e);
        if (o.store) {
            xroot *anchor = tuzRootOpen(storePath.c_str());
            store = tarnArtifactStoreCreate(anchor, &e);
            EXPECT_NE(store, nullptr) << e.sMessage;
            tuzRootClose(anchor);
        }
        tarn_agent_options ao;
        tarnAgentOptionsInit(&ao);
        ao.pSession = session;
        ao.sWorkspaceRoot = root.c_str();
        ao.pArtifactStore = store;
        ao.sArtifactDirectory = o.artifactDirectory;
        ao.sPythonPath = o.pythonPath;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
    }

    ~Workspace()
    {
        tarnAgentDestroy(agent);
        tarnArtifactStoreRelease(store);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }

    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // The resolution of path, or "!" followed by the code and message.
    std::string resolve(const char *path)
    {
        tarn_error e;
        Owned out(tarnAgentResolvePath(agent, path, &e));
        if (!out.p)
            return "!" + std::string(tarnErrorCodeName(e.eCode)) + ": " + e.sMessage;
        return out.p;
    }
};

using ToolHandler = tarn_result (*)(void *, const tarn_tool_context *, const char *, tarn_tool_output *,
                                    tarn_error *);

// What a built-in tool handler answered, image included.
struct ToolAnswer {
    tarn_result result = TARN_RESULT_OK;
    bool success = false;
    std::string text;
    std::string image;
    std::string mime;
    tarn_error_code code = TARN_ERROR_NONE;
    std::string message;
};

// Calls a handler the way the pipeline does, with the workspace's agent.
inline ToolAnswer callTool(Workspace &ws, ToolHandler handler, const std::string &json, xcancel *cancel = nullptr,
                           uint64_t deadline = POVA_DEADLINE_NEVER)
{
    tarn_tool_context context{};
    context.pAgent = ws.agent;
    context.sWorkspaceRoot = ws.root.c_str();
    context.pCancel = cancel;
    context.uDeadline = deadline;
    tarn_tool_output output;
    tarnToolOutputInit(&output);
    tarn_error error;
    ToolAnswer a;
    a.result = handler(ws.agent, &context, json.c_str(), &output, &error);
    a.success = output.bSuccess;
    a.text = output.sContent ? output.sContent : "";
    if (output.pImageBytes)
        a.image.assign(reinterpret_cast<const char *>(output.pImageBytes), output.iImageSize);
    a.mime = output.sImageMime;
    a.code = error.eCode;
    a.message = error.sMessage;
    tarnToolOutputUnit(&output);
    return a;
}

}  // namespace tarntest

#endif
