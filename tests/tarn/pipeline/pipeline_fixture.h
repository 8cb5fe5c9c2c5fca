// An agent on a scratch workspace with host tools written in the test:
// each tool's callbacks are std::functions behind one set of trampolines,
// and calls go through an executor binding or a batch run.
#ifndef TARN_PIPELINE_FIXTURE_H
#define TARN_PIPELINE_FIXTURE_H

#include "tarn/tarn_test_util.h"

#include <tuz/file.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <stdio.h>
#include <unistd.h>

namespace tarntest {

namespace fs = std::filesystem;

using V1 = std::function<tarn_result(const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *)>;
using V2 = std::function<tarn_result(const tarn_tool_context *, const char *, tarn_tool_result_writer *, tarn_error *)>;
using Describe = std::function<tarn_result(const tarn_tool_context *, const char *, tarn_permission_resource_writer *,
                                           tarn_error *)>;

// The callables behind one tool. An empty member means the tool lacks that entry point:
// Bench::define then leaves the matching C pointer null, which is why the trampolines below can
// call their member without testing it; calling an empty std::function would throw.
struct ToolBody {
    V1 v1 = {};
    V2 v2 = {};
    Describe describe = {};
};

inline void setError(tarn_error *e, tarn_error_code code, const char *message)
{
    tarnErrorInit(e);
    e->eCode = code;
    // The "%s" format keeps a percent sign in the message literal, and snprintf cuts a long
    // message to the array and still terminates it.
    snprintf(e->sMessage, sizeof e->sMessage, "%s", message);
}

// The data pointer is the ToolBody address that define() put in pUserData, so this trampoline and
// its two siblings fit only definitions built there.
inline tarn_result runV1(void *data, const tarn_tool_context *c, const char *a, tarn_tool_output *o, tarn_error *e)
{
    return static_cast<ToolBody *>(data)->v1(c, a, o, e);
}

inline tarn_result runV2(void *data, const tarn_tool_context *c, const char *a, tarn_tool_result_writer *w,
                         tarn_error *e)
{
    return static_cast<ToolBody *>(data)->v2(c, a, w, e);
}

inline tarn_result runDescribe(void *data, const tarn_tool_context *c, const char *a,
                               tarn_permission_resource_writer *w, tarn_error *e)
{
    return static_cast<ToolBody *>(data)->describe(c, a, w, e);
}

// A v1 tool answering with fixed text.
inline V1 answer(const std::string &text, bool success = true)
{
    // Captures the text by value, since the tool runs long after answer() has returned. The
    // success flag goes into the output while the return code stays OK, so a tool reporting
    // failure is distinct from a tool that could not deliver its output.
    return [text, success](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
        return tarnToolOutputSet(o, success, text.c_str()) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
    };
}

// Declares "k:access:text" items separated by ';' from the arguments, with
// k one of p (path), c (command), x (process) and access r or w.
inline Describe declareFromArguments()
{
    return [](const tarn_tool_context *, const char *args, tarn_permission_resource_writer *w, tarn_error *) {
        std::string s(args ? args : "");
        size_t start = 0;
        // For "p:r:a;c:w:ls" the first pass finds ';' at 5, takes "p:r:a" and moves start to 6;
        // the second finds none, takes the rest and sets start to the size, which ends the loop.
        while (start < s.size()) {
            size_t end = s.find(';', start);
            std::string item = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? s.size() : end + 1;
            // Four characters of prefix plus at least one of text. The default arguments "{}" are
            // shorter, so a call without a resource list declares nothing and still succeeds.
            if (item.size() < 5)
                continue;
            // There is no error for an unknown letter: a kind other than p or c becomes a process,
            // and below an access other than r becomes a write.
            tarn_resource_kind kind = item[0] == 'p'   ? TARN_RESOURCE_PATH
                                      : item[0] == 'c' ? TARN_RESOURCE_COMMAND
                                                       : TARN_RESOURCE_PROCESS;
            tarn_resource_access access = item[2] == 'r' ? TARN_RESOURCE_ACCESS_READ : TARN_RESOURCE_ACCESS_WRITE;
            if (!tarnPermissionResourceWriterAdd(w, kind, access, item.substr(4).c_str()))
                return TARN_RESULT_ERROR;
        }
        return TARN_RESULT_OK;
    };
}

// What a test may vary about a Bench. A zero in one of the numeric limits keeps the value the
// library's init function chose, and a null callback leaves that callback absent from the agent.
struct Settings {
    tarn_approval_mode mode = TARN_APPROVAL_AUTO;
    size_t inlineBytes = 0;
    size_t capturedBytes = 0;
    bool artifactWrites = true;
    bool store = false;
    uint32_t parallel = 0;
    uint32_t catalogLimit = 0;
    tarn_permission_fn onPermission = nullptr;
    tarn_approval_fn onApproval = nullptr;
    tarn_hook_fn onHook = nullptr;
    tarn_event_fn onEvent = nullptr;
    tarn_agent_extension_fn onExtension = nullptr;
    void *userData = nullptr; // every callback's
};

struct Bench {
    fs::path dir;
    std::string root;
    pova_session *session = nullptr;
    tarn_runtime *runtime = nullptr;
    tarn_agent_definition *definition = nullptr;
    tarn_artifact_store *store = nullptr;
    tarn_agent *agent = nullptr;
    // Zeroed so that pExecute is null until bind() has run, which call() uses as its sign that
    // binding is still due.
    pova_executor executor{};
    // A list, because registered definitions hold the address of their element and a growing
    // vector would move it. As a member it is destroyed after the destructor's body, so the
    // callables outlive the agent that can call them.
    std::list<ToolBody> bodies;

    explicit Bench(const Settings &s = Settings())
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs apart, but two benches in one test get
        // the same path. They must live one after the other, as in a loop body, or the second
        // would wipe the first one's files.
        dir = fs::path(::testing::TempDir()) /
              ("tarn_pipe_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "ws");
        fs::create_directories(dir / "store");
        // canonical() needs an existing path, so it follows the creation of the directories. It
        // resolves links in the temporary path before the workspace root is derived from it.
        dir = fs::canonical(dir);
        root = (dir / "ws").string();
        pova_error pe;
        session = povaSessionCreate(nullptr, &pe);
        tarn_runtime_config rc;
        tarnRuntimeConfigInit(&rc);
        if (s.catalogLimit)
            rc.uMaxCatalogTools = s.catalogLimit;
        tarn_error e;
        runtime = tarnRuntimeCreate(&rc, &e);
        tarn_agent_definition_config dc;
        tarnAgentDefinitionConfigInit(&dc);
        // With the built-in tools off, the catalogue holds just what a test registers, so tests
        // can count its entries and use plain names such as "write".
        dc.bRegisterBuiltinTools = false;
        dc.eApprovalMode = s.mode;
        dc.bAllowArtifactWrites = s.artifactWrites;
        if (s.inlineBytes)
            dc.iMaxInlineToolBytes = s.inlineBytes;
        if (s.capturedBytes)
            dc.iMaxCapturedCommandBytes = s.capturedBytes;
        if (s.parallel)
            dc.uMaxParallelTools = s.parallel;
        definition = tarnAgentDefinitionCreate(&dc, &e);
        // EXPECT rather than ASSERT: a fatal assertion returns from its function in a way a
        // constructor does not allow.
        EXPECT_NE(definition, nullptr) << e.sMessage;
        if (s.store) {
            xroot *anchor = tuzRootOpen((dir / "store").c_str());
            store = tarnArtifactStoreCreate(anchor, &e);
            tuzRootClose(anchor);
        }
        tarn_agent_options ao;
        tarnAgentOptionsInit(&ao);
        ao.pSession = session;
        // Points into the root member, which keeps the string alive as long as the bench.
        ao.sWorkspaceRoot = root.c_str();
        // Still null unless the settings asked for a store.
        ao.pArtifactStore = store;
        ao.OnPermission = s.onPermission;
        ao.pPermissionUserData = s.userData;
        ao.OnApproval = s.onApproval;
        ao.pApprovalUserData = s.userData;
        ao.OnHook = s.onHook;
        ao.pHookUserData = s.userData;
        ao.OnEvent = s.onEvent;
        ao.pEventUserData = s.userData;
        ao.OnExtension = s.onExtension;
        ao.pExtensionUserData = s.userData;
        agent = tarnAgentCreateWithRuntime(runtime, definition, &ao, &e);
        EXPECT_NE(agent, nullptr) << e.sMessage;
    }

    ~Bench()
    {
        // Teardown runs from user to used: the binding goes before the agent it calls, the agent
        // before the store, definition, runtime and session it was created with. The directory is
        // removed last, once the store in it has been released.
        tarnExecutorUnbind(&executor);
        tarnAgentDestroy(agent);
        tarnArtifactStoreRelease(store);
        tarnAgentDefinitionRelease(definition);
        tarnRuntimeRelease(runtime);
        povaSessionDestroy(session);
        fs::remove_all(dir);
    }

    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // A definition whose callbacks reach body; the body lives with the bench.
    tarn_tool_definition define(const char *name, tarn_tool_effects effects, ToolBody body)
    {
        bodies.push_back(std::move(body));
        ToolBody &b = bodies.back();
        tarn_tool_definition d{};
        d.sName = name;
        d.sDescription = "a test tool";
        d.sParametersJson = "{\"type\":\"object\"}";
        d.uEffects = effects;
        d.pUserData = &b;
        d.OnExecute = b.v1 ? runV1 : nullptr;
        d.OnExecuteV2 = b.v2 ? runV2 : nullptr;
        d.OnDescribePermissions = b.describe ? runDescribe : nullptr;
        d.bParallelSafe = true;
        return d;
    }

    // Registers a tool on the agent. A maxResult of zero is passed on as it is, the same value
    // define() leaves there.
    void add(const char *name, tarn_tool_effects effects, ToolBody body, size_t maxResult = 0)
    {
        // Compares the whole mask, so a read combined with another effect gets the default
        // describer too. A describer supplied by the test is kept.
        if (effects != TARN_TOOL_EFFECT_READ && !body.describe)
            body.describe = declareFromArguments();
        tarn_tool_definition d = define(name, effects, std::move(body));
        d.iMaxResultBytes = maxResult;
        tarn_error e;
        // A failure here returns from add() and not from the test, which carries on without the
        // tool.
        ASSERT_TRUE(tarnAgentRegisterTool(agent, &d, &e)) << name << ": " << e.sMessage;
    }

    void bind()
    {
        tarn_error e;
        ASSERT_TRUE(tarnExecutorBind(&executor, agent, &e)) << e.sMessage;
    }

    // ok says whether the executor delivered a result at all, success what that result reports. A
    // denied tool gives ok true and success false; when ok is false the other fields keep their
    // defaults.
    struct Outcome {
        bool ok = false;
        std::string text;
        bool success = false;
        bool applied = false;
        size_t imageSize = 0;
    };

    // One call through the executor binding.
    Outcome call(const char *name, const char *args = "{}", const char *id = "call-1")
    {
        // Binds on first use, so tests need bind() themselves only when they touch the executor
        // directly.
        if (!executor.pExecute)
            bind();
        pova_tool_call c{const_cast<char *>(id), const_cast<char *>(name), const_cast<char *>(args)};
        pova_executor_result r;
        Outcome o;
        o.ok = executor.pExecute(executor.pUserData, &c, nullptr, &r);
        // On failure the content may be null, and assigning a null pointer to a std::string is
        // undefined, so the result is read only after success.
        if (o.ok) {
            o.text = r.sContent;
            o.success = r.bSuccess;
            o.applied = (r.uFlags & POVA_EXECUTOR_RESULT_EFFECT_APPLIED) != 0;
            o.imageSize = r.iImageSize;
        }
        return o;
    }
};

// The result text of a tool named name with body.
inline std::string framed(const char *name, bool success, const std::string &body)
{
    return std::string("status: ") + (success ? "success" : "error") + "\ntool: " + name + "\n" + body;
}

// Owns the strings behind an array of batch calls. Add every call first, then take data(): a later
// add() can move the strings and leave earlier pointers dangling.
struct Calls {
    std::vector<std::string> ids, names, args;
    std::vector<pova_tool_call> calls;
    void add(const std::string &name, const std::string &arguments)
    {
        // Uses the count before the insertion, so the ids run c0, c1 and so on.
        ids.push_back("c" + std::to_string(ids.size()));
        names.push_back(name);
        args.push_back(arguments);
    }
    const pova_tool_call *data()
    {
        // Rebuilt on each request instead of inside add(), because short strings keep their
        // characters inside the object and move with it when the vector grows.
        calls.clear();
        for (size_t i = 0; i < ids.size(); i++)
            calls.push_back(pova_tool_call{ids[i].data(), names[i].data(), args[i].data()});
        return calls.data();
    }
    size_t size() const { return ids.size(); }
};

}  // namespace tarntest

#endif
