// A scratch directory with a workspace "ws" and an agent over it (no
// built-in tools), optionally an artifact store in "store"; removed at the
// end. Benchmarks run from a directory on the disk under test.
#ifndef TARN_BENCH_AGENT_SCRATCH_H
#define TARN_BENCH_AGENT_SCRATCH_H

#include "tarn_internal.h"

#include <filesystem>
#include <string>

#include <unistd.h>

namespace tarnbench {

namespace fs = std::filesystem;

struct AgentScratchOptions {
    bool store = false;
    bool artifactWrites = false;
    uint32_t maxArtifacts = 0; // 0: the runtime's default
    const char *pythonPath = nullptr;
};

struct AgentScratch {
    fs::path dir;
    std::string root;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_artifact_store *store = nullptr;
    tarn_agent *agent = nullptr;

    explicit AgentScratch(const char *name, AgentScratchOptions options = {})
    {
        dir = fs::absolute(std::string(name) + "_" + std::to_string(getpid()));
        fs::create_directories(dir / "ws");
        root = fs::canonical(dir / "ws").string();
        session = povaSessionCreate(nullptr, nullptr);
        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        if (options.maxArtifacts)
            rc.uMaxArtifacts = options.maxArtifacts;
        runtime = tarnRuntimeCreate(&rc, nullptr);
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        dc.bRegisterBuiltinTools = false;
        dc.bAllowArtifactWrites = options.artifactWrites;
        definition = tarnAgentDefinitionCreate(&dc, nullptr);
        if (options.store) {
            fs::create_directories(dir / "store");
            xroot *anchor = tuzRootOpen((dir / "store").c_str());
            store = tarnArtifactStoreCreate(anchor, nullptr);
            tuzRootClose(anchor);
        }
        tarn_agent_options o;
        tarnAgentOptionsInit(&o);
        o.pSession = session;
        o.sWorkspaceRoot = root.c_str();
        o.pArtifactStore = store;
        o.sPythonPath = options.pythonPath;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &o, nullptr);
    }
    ~AgentScratch()
    {
        tarnAgentDestroy(agent);
        tarnArtifactStoreRelease(store);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }
    AgentScratch(const AgentScratch &) = delete;
    AgentScratch &operator=(const AgentScratch &) = delete;
};

}  // namespace tarnbench

#endif
