// Agent definitions and agents: defaults and clamps, refused inputs with
// their texts (and nothing left allocated), the owner pin, the canonical
// workspace root, the run gate, cancellation and stop checks, event
// delivery and its cancellation rules, and the extension hook.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/error.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using tarntest::createRuntime;
using tarntest::failEachAllocation;
using tarntest::liveBlocks;
using tarntest::Runtime;

namespace {

struct Session {
    pova_session *p;
    Session()
    {
        pova_error e;
        p = povaSessionCreate(nullptr, &e);
        EXPECT_NE(p, nullptr) << e.sMessage;
    }
    ~Session() { povaSessionDestroy(p); }
};

// Agents here only read their session; one serves them all.
Session sharedSession;
pova_session *const kSession = sharedSession.p;

struct Workspace {
    std::filesystem::path dir;
    Workspace()
    {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("tarn_agent_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "sub");
        root = dir.string();
        link = root + "/link";
    }
    ~Workspace() { std::filesystem::remove_all(dir); }
    // Options borrow these texts.
    std::string root, link;
    const std::string &path() const { return root; }
};

struct Definition {
    tarn_agent_definition *p;
    Definition()
    {
        tarn_agent_definition_config c;
        tarnAgentDefinitionConfigInit(&c);
        c.bRegisterBuiltinTools = false;
        p = tarnAgentDefinitionCreate(&c, nullptr);
    }
    ~Definition() { tarnAgentDefinitionRelease(p); }
};

tarn_agent_options options(const std::string &root)
{
    tarn_agent_options o;
    tarnAgentOptionsInit(&o);
    o.pSession = kSession;
    o.sWorkspaceRoot = root.c_str();
    return o;
}

struct Agent {
    tarn_agent *p;
    tarn_error e;
    Agent(tarn_runtime *rt, tarn_agent_definition *d, const tarn_agent_options &o)
    {
        p = tarnAgentCreateWithRuntime(rt, d, &o, &e);
    }
    ~Agent() { tarnAgentDestroy(p); }
};

}  // namespace

TEST(TarnDefinition, DefaultsAndClamps)
{
    tarn_agent_definition_config c;
    tarnAgentDefinitionConfigInit(&c);
    EXPECT_EQ(c.uSize, sizeof c);
    EXPECT_EQ(c.uAbiVersion, 10u);
    EXPECT_STREQ(c.sId, "default");
    EXPECT_EQ(std::string(c.sSystemPrompt).rfind("You are a careful coding agent.", 0), 0u);
    EXPECT_EQ(c.uMaxManagedTasks, 8u);
    EXPECT_EQ(c.uCompactionQualityRetries, 1u);
    EXPECT_TRUE(c.bRegisterBuiltinTools);
    EXPECT_FALSE(c.bInjectSystemPrompt);

    c.uCompletionVerificationRetries = 0;
    c.uCompactionQualityRetries = 0;
    c.uCommandTimeoutMs = 0;
    c.iMaxInlineToolBytes = 0;
    c.uMaxParallelTools = 0;
    c.uMaxAgentTurns = 0;
    tarn_error e;
    tarn_agent_definition *d = tarnAgentDefinitionCreate(&c, &e);
    ASSERT_NE(d, nullptr) << e.sMessage;
    EXPECT_EQ(d->policy.completionVerificationRetries, 2u);
    EXPECT_EQ(d->policy.compactionQualityRetries, 0u);
    EXPECT_EQ(d->policy.commandTimeoutMs, 120000u);
    EXPECT_EQ(d->policy.maxInlineToolBytes, size_t(64) << 10);
    EXPECT_EQ(d->policy.maxParallelTools, 4u);
    EXPECT_EQ(d->policy.maxAgentTurns, 0u);
    EXPECT_NE(d->id, c.sId);  // copies
    EXPECT_EQ(tarnAgentDefinitionRef(d), d);
    tarnAgentDefinitionRelease(d);
    tarnAgentDefinitionRelease(d);
    EXPECT_EQ(tarnAgentDefinitionRef(nullptr), nullptr);
    tarnAgentDefinitionRelease(nullptr);
}

TEST(TarnDefinition, Limits)
{
    struct Case {
        const char *name;
        void (*edit)(tarn_agent_definition_config &);
        bool accepted;
    } cases[] = {
        {"parallel 64", [](tarn_agent_definition_config &c) { c.uMaxParallelTools = 64; }, true},
        {"parallel 65", [](tarn_agent_definition_config &c) { c.uMaxParallelTools = 65; }, false},
        {"depth 16", [](tarn_agent_definition_config &c) { c.uMaxSubagentDepth = 16; }, true},
        {"depth 17", [](tarn_agent_definition_config &c) { c.uMaxSubagentDepth = 17; }, false},
        {"concurrent 64", [](tarn_agent_definition_config &c) { c.uMaxConcurrentSubagents = 64; }, true},
        {"concurrent 65", [](tarn_agent_definition_config &c) { c.uMaxConcurrentSubagents = 65; }, false},
        {"tasks 65536", [](tarn_agent_definition_config &c) { c.uMaxManagedTasks = 65536; }, true},
        {"tasks 65537", [](tarn_agent_definition_config &c) { c.uMaxManagedTasks = 65537; }, false},
        {"empty id", [](tarn_agent_definition_config &c) { c.sId = ""; }, false},
        {"no id", [](tarn_agent_definition_config &c) { c.sId = nullptr; }, false},
        {"no prompt", [](tarn_agent_definition_config &c) { c.sSystemPrompt = nullptr; }, false},
        {"empty prompt", [](tarn_agent_definition_config &c) { c.sSystemPrompt = ""; }, false},
        {"abi 9", [](tarn_agent_definition_config &c) { c.uAbiVersion = 9; }, false},
        {"size short", [](tarn_agent_definition_config &c) { c.uSize = sizeof c - 1; }, false},
    };
    for (const Case &c : cases) {
        tarn_agent_definition_config config;
        tarnAgentDefinitionConfigInit(&config);
        c.edit(config);
        size_t live = liveBlocks();
        tarn_error e;
        tarn_agent_definition *d = tarnAgentDefinitionCreate(&config, &e);
        EXPECT_EQ(d != nullptr, c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << c.name;
            EXPECT_STREQ(e.sMessage, "invalid agent definition configuration") << c.name;
            EXPECT_EQ(liveBlocks(), live) << c.name;
        }
        tarnAgentDefinitionRelease(d);
    }
    tarn_error e;
    EXPECT_EQ(tarnAgentDefinitionCreate(nullptr, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
}

TEST(TarnAgent, RefusedInputs)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    std::string file = ws.path() + "/plain";
    std::ofstream(file) << "x";
    std::string missing = ws.path() + "/missing";
    const char *requires_ = "agent requires a runtime, definition, session, and workspace root";
    const char *bindings = "runtime, definition, and valid agent options are required";
    struct Case {
        const char *name;
        void (*edit)(tarn_agent_options &);
        bool noRuntime, noDefinition, noOptions;
        tarn_error_code code;
        const char *message;
    } cases[] = {
        {"no runtime", [](tarn_agent_options &) {}, true, false, false, TARN_ERROR_INVALID_ARGUMENT, bindings},
        {"no definition", [](tarn_agent_options &) {}, false, true, false, TARN_ERROR_INVALID_ARGUMENT, bindings},
        {"no options", [](tarn_agent_options &) {}, false, false, true, TARN_ERROR_INVALID_ARGUMENT, bindings},
        {"options abi 9", [](tarn_agent_options &o) { o.uAbiVersion = 9; }, false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, bindings},
        // Shorter than the oldest layout (the interpreter path came later).
        {"options short", [](tarn_agent_options &o) { o.uSize = offsetof(tarn_agent_options, sPythonPath) - 1; },
         false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, bindings},
        {"no session", [](tarn_agent_options &o) { o.pSession = nullptr; }, false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, requires_},
        {"no root", [](tarn_agent_options &o) { o.sWorkspaceRoot = nullptr; }, false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, requires_},
        {"empty root", [](tarn_agent_options &o) { o.sWorkspaceRoot = ""; }, false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, requires_},
        {"retain alone", [](tarn_agent_options &o) { o.OnOwnerRetain = [](void *) { return true; }; }, false,
         false, false, TARN_ERROR_INVALID_ARGUMENT, requires_},
        {"release alone", [](tarn_agent_options &o) { o.OnOwnerRelease = [](void *) {}; }, false, false, false,
         TARN_ERROR_INVALID_ARGUMENT, requires_},
    };
    for (const Case &c : cases) {
        tarn_agent_options o = options(ws.path());
        c.edit(o);
        size_t live = liveBlocks();
        tarn_error e;
        tarn_agent *a = tarnAgentCreateWithRuntime(c.noRuntime ? nullptr : rt.p, c.noDefinition ? nullptr : def.p,
                                                   c.noOptions ? nullptr : &o, &e);
        EXPECT_EQ(a, nullptr) << c.name;
        EXPECT_EQ(e.eCode, c.code) << c.name;
        EXPECT_STREQ(e.sMessage, c.message) << c.name;
        EXPECT_EQ(liveBlocks(), live) << c.name;
    }
    for (const std::string &root : {missing, file}) {
        tarn_agent_options o = options(root);
        size_t live = liveBlocks();
        tarn_error e;
        EXPECT_EQ(tarnAgentCreateWithRuntime(rt, def.p, &o, &e), nullptr) << root;
        EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(e.sMessage, "workspace root does not exist");
        EXPECT_EQ(liveBlocks(), live) << root;
    }
    EXPECT_EQ(rt.p->refs.load(), 1u);
    EXPECT_EQ(def.p->refs.load(), 1u);
}

TEST(TarnAgent, WorkspaceRootAndArtifactDirectoryAreCanonical)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    std::filesystem::create_symlink(ws.dir / "sub", ws.dir / "link");
    std::string real = std::filesystem::canonical(ws.dir / "sub").string();
    Agent a(rt, def.p, options(ws.link));
    ASSERT_NE(a.p, nullptr) << a.e.sMessage;
    EXPECT_EQ(std::string(tarnAgentWorkspaceRoot(a.p)), real);
    EXPECT_STREQ(a.p->artifactDirectory, ".hadro/artifacts");
    EXPECT_EQ(std::string(a.p->artifactDirectoryAbsolute), real + "/.hadro/artifacts");
    EXPECT_EQ(tarnAgentWorkspaceRoot(nullptr), nullptr);

    tarn_agent_options o = options(ws.path());
    o.sArtifactDirectory = "/tmp/one/../two";
    Agent b(rt, def.p, o);
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p->artifactDirectoryAbsolute, "/tmp/two");
    EXPECT_EQ(b.p->id, a.p->id + 1);
    EXPECT_EQ(rt.p->refs.load(), 3u);
}

namespace {

struct Owner {
    bool answer = true;
    int retains = 0;
    int releases = 0;
    std::vector<int> phases;
};

tarn_agent_options ownedOptions(const std::string &root, Owner *owner)
{
    tarn_agent_options o = options(root);
    o.pOwnerUserData = owner;
    o.OnOwnerRetain = [](void *u) {
        auto *ow = static_cast<Owner *>(u);
        ow->retains++;
        return ow->answer;
    };
    o.OnOwnerRelease = [](void *u) { static_cast<Owner *>(u)->releases++; };
    o.pExtensionUserData = owner;
    o.OnExtension = [](void *u, tarn_agent_extension_context *c, tarn_error *) {
        static_cast<Owner *>(u)->phases.push_back(c->ePhase);
        return TARN_RESULT_OK;
    };
    return o;
}

}  // namespace

TEST(TarnAgent, OwnerPin)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Owner refusing;
    refusing.answer = false;
    tarn_error e;
    size_t live = liveBlocks();
    tarn_agent_options o = ownedOptions(ws.path(), &refusing);
    EXPECT_EQ(tarnAgentCreateWithRuntime(rt, def.p, &o, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "agent dependency owner is no longer retainable");
    EXPECT_EQ(refusing.retains, 1);
    EXPECT_EQ(refusing.releases, 0);
    EXPECT_TRUE(refusing.phases.empty());
    EXPECT_EQ(liveBlocks(), live);

    Owner owner;
    o = ownedOptions(ws.path(), &owner);
    tarn_agent *a = tarnAgentCreateWithRuntime(rt, def.p, &o, &e);
    ASSERT_NE(a, nullptr);
    tarn_agent *run = tarn::agentRetain(a);  // a run outlives the host's destroy
    tarnAgentDestroy(a);
    EXPECT_EQ(owner.releases, 0);
    tarn::agentRelease(run);
    EXPECT_EQ(owner.retains, 1);
    EXPECT_EQ(owner.releases, 1);
    EXPECT_EQ(owner.phases, std::vector<int>{TARN_EXTENSION_RELEASE});
    EXPECT_EQ(tarn::agentRetain(nullptr), nullptr);
}

TEST(TarnAgent, AllocationFailuresReleaseEverything)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Owner owner;
    tarn_agent_options o = ownedOptions(ws.path(), &owner);
    o.sSessionPath = "session.jsonl";
    size_t failures = failEachAllocation([&] {
        tarn_error e;
        tarn_agent *a = tarnAgentCreateWithRuntime(rt, def.p, &o, &e);
        if (!a) {
            EXPECT_EQ(e.eCode, TARN_ERROR_OUT_OF_MEMORY) << e.sMessage;
            return false;
        }
        tarnAgentDestroy(a);
        return true;
    });
    EXPECT_GE(failures, 8u);
    EXPECT_EQ(owner.retains, owner.releases);
    EXPECT_EQ(rt.p->refs.load(), 1u);
}

TEST(TarnAgent, LegacyCreationOwnsAPrivateRuntime)
{
    Workspace ws;
    tarn_agent_config c;
    tarnAgentConfigInit(&c);
    EXPECT_EQ(c.uDeadline, POVA_DEADLINE_NEVER);
    EXPECT_TRUE(c.bRegisterBuiltinTools);
    c.pSession = kSession;
    std::string root = ws.path();
    c.sWorkspaceRoot = root.c_str();
    c.uMaxManagedProcesses = 100;
    c.sModel = "m1";
    tarn_error e;
    tarn_agent *a = tarnAgentCreate(&c, &e);
    ASSERT_NE(a, nullptr) << e.sMessage;
    EXPECT_EQ(a->runtime->limits.uMaxTasks, 100u);
    EXPECT_EQ(a->runtime->refs.load(), 1u);
    EXPECT_EQ(a->definition->refs.load(), 1u);
    EXPECT_STREQ(a->definition->id, "default");
    EXPECT_STREQ(a->model, "m1");
    EXPECT_EQ(std::string(a->systemPrompt).rfind("You are a careful coding agent.", 0), 0u);
    EXPECT_EQ(a->policy.maxManagedTasks, 100u);
    tarnAgentDestroy(a);

    struct Case {
        const char *name;
        void (*edit)(tarn_agent_config &);
        const char *message;
    } cases[] = {
        {"abi 9", [](tarn_agent_config &k) { k.uAbiVersion = 9; }, "agent configuration is required"},
        {"parallel 65", [](tarn_agent_config &k) { k.uMaxParallelTools = 65; },
         "invalid agent definition configuration"},
        {"no session", [](tarn_agent_config &k) { k.pSession = nullptr; },
         "agent requires a runtime, definition, session, and workspace root"},
    };
    for (const Case &k : cases) {
        tarn_agent_config config = c;
        k.edit(config);
        size_t live = liveBlocks();
        EXPECT_EQ(tarnAgentCreate(&config, &e), nullptr) << k.name;
        EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT) << k.name;
        EXPECT_STREQ(e.sMessage, k.message) << k.name;
        EXPECT_EQ(liveBlocks(), live) << k.name;
    }
    EXPECT_EQ(tarnAgentCreate(nullptr, &e), nullptr);
    EXPECT_STREQ(e.sMessage, "agent configuration is required");
}

TEST(TarnAgent, RunGate)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Agent a(rt, def.p, options(ws.path()));
    ASSERT_NE(a.p, nullptr);
    tarn_error e;
    EXPECT_FALSE(tarnAgentRunBegin(nullptr, &e));
    EXPECT_STREQ(e.sMessage, "agent is null");
    EXPECT_TRUE(tarnAgentRunBegin(a.p, &e));
    EXPECT_FALSE(tarnAgentRunBegin(a.p, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "agent is already running");
    EXPECT_FALSE(tarnAgentSetProcessOwner(
        a.p, [](void *, void **) { return true; }, [](void *, void *) {}, nullptr, &e));
    EXPECT_STREQ(e.sMessage, "Configure paired process owners before running the agent");
    tarnAgentRunEnd(a.p);
    EXPECT_TRUE(tarnAgentRunBegin(a.p, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_NONE);

    // An end for another run leaves the recorded one in place.
    tarnAgentRunEnd(a.p);
    tarn::RunBinding run{7, nullptr, POVA_DEADLINE_NEVER, nullptr, nullptr};
    ASSERT_TRUE(tarn::agentRunGateBegin(a.p, &run, &e));
    tarnAgentRunEnd(a.p);
    EXPECT_TRUE(a.p->running);
    tarn::agentRunGateEnd(a.p, &run);
    EXPECT_FALSE(a.p->running);

    tarn_agent *held = tarn::agentRetain(a.p);
    tarnAgentDestroy(a.p);
    EXPECT_FALSE(tarnAgentRunBegin(held, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
    EXPECT_STREQ(e.sMessage, "agent is closing");
    a.p = nullptr;
    tarn::agentRelease(held);
}

TEST(TarnAgent, ProcessOwner)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Agent a(rt, def.p, options(ws.path()));
    tarn_process_owner_acquire_fn acquire = [](void *, void **) { return true; };
    tarn_process_owner_release_fn release = [](void *, void *) {};
    tarn_error e;
    EXPECT_FALSE(tarnAgentSetProcessOwner(nullptr, acquire, release, nullptr, &e));
    EXPECT_FALSE(tarnAgentSetProcessOwner(a.p, acquire, nullptr, nullptr, &e));
    EXPECT_FALSE(tarnAgentSetProcessOwner(a.p, nullptr, release, nullptr, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "Configure paired process owners before running the agent");
    EXPECT_EQ(a.p->processOwnerAcquire, nullptr);
    int user;
    EXPECT_TRUE(tarnAgentSetProcessOwner(a.p, acquire, release, &user, &e));
    EXPECT_EQ(a.p->processOwnerUserData, &user);
    EXPECT_TRUE(tarnAgentSetProcessOwner(a.p, nullptr, nullptr, nullptr, &e));
    EXPECT_EQ(a.p->processOwnerAcquire, nullptr);
}

TEST(TarnAgent, CancellationAndStopChecks)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    xcancel *parent = tuzCancelCreate();
    tarn_agent_options o = options(ws.path());
    o.pCancel = parent;
    Agent a(rt, def.p, o);
    ASSERT_NE(a.p, nullptr);
    EXPECT_FALSE(tarn::agentStopRequested(a.p));
    EXPECT_EQ(tarn::agentOperationState(a.p), tarn::kOperationRunning);

    // A run's deadline that has passed stops the agent while it runs.
    tarn::RunBinding run{3, nullptr, 0, nullptr, nullptr};
    tarn_error e;
    ASSERT_TRUE(tarn::agentRunGateBegin(a.p, &run, &e));
    EXPECT_EQ(tarn::agentEffectiveDeadline(a.p), 0u);
    EXPECT_EQ(tarn::agentOperationState(a.p), tarn::kOperationDeadline);
    tarn::agentRunGateEnd(a.p, &run);
    EXPECT_EQ(tarn::agentEffectiveDeadline(a.p), POVA_DEADLINE_NEVER);

    a.p->cancelRequested.store(1);  // the flag alone: a stop, not a cancelled state
    EXPECT_TRUE(tarn::agentStopRequested(a.p));
    EXPECT_EQ(tarn::agentOperationState(a.p), tarn::kOperationRunning);
    a.p->cancelRequested.store(0);

    tuzCancelRequest(parent);  // the agent's token is a child of the configured one
    EXPECT_EQ(tarn::agentOperationState(a.p), tarn::kOperationCancelled);
    EXPECT_FALSE(tarnAgentCancel(nullptr));
    EXPECT_TRUE(tarnAgentCancel(a.p));
    EXPECT_EQ(a.p->cancelRequested.load(), 1u);
    EXPECT_TRUE(tuzCancelRequested(a.p->cancel));
    tuzCancelDestroy(parent);
}

namespace {

struct Sink {
    std::vector<tarn_event> events;
    std::vector<std::string> texts;
    bool answer = true;
    bool raise = false;
    xerrkind kind = XERR_CANCELLED;
    tarn_agent *destroyInside = nullptr;
};

bool sinkEvent(void *u, const tarn_event *ev)
{
    auto *s = static_cast<Sink *>(u);
    s->events.push_back(*ev);
    s->texts.push_back(ev->sText ? ev->sText : "");
    if (s->destroyInside) {
        tarnAgentDestroy(s->destroyInside);
        s->destroyInside = nullptr;
    }
    if (s->raise)
        tuzSetErrorInfo(s->kind, "test", 1, "raised by the callback");
    return s->answer;
}

tarn_event event(tarn_event_kind kind, const char *text = "t", bool success = true)
{
    tarn_event ev{};
    ev.eKind = kind;
    ev.sText = text;
    ev.iTextLength = strlen(text);
    ev.bSuccess = success;
    return ev;
}

}  // namespace

TEST(TarnAgent, EventDeliveryStampsAndRecords)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Sink agentSink, runSink;
    tarn_agent_options o = options(ws.path());
    o.OnEvent = sinkEvent;
    o.pEventUserData = &agentSink;
    Agent a(rt, def.p, o);
    ASSERT_NE(a.p, nullptr);
    a.p->taskId = 9;
    a.p->parentRunId = 5;
    a.p->agentDepth = 1;
    a.p->delegationId = 4;

    tarn_event ev = event(TARN_EVENT_MODEL_TEXT_DELTA, "hello");
    EXPECT_TRUE(tarn::agentEmitEvent(a.p, &ev));
    ASSERT_EQ(agentSink.events.size(), 1u);
    const tarn_event &got = agentSink.events[0];
    EXPECT_EQ(got.uAgentId, a.p->id);
    EXPECT_EQ(got.uRunId, 5u);  // no active run: the parent run
    EXPECT_EQ(got.uTaskId, 9u);
    EXPECT_EQ(got.uAgentDepth, 1u);
    EXPECT_EQ(got.uDelegationId, 4u);
    EXPECT_EQ(got.uEventId, 1u);
    EXPECT_EQ(got.uSchemaVersion, 3u);
    EXPECT_EQ(agentSink.texts[0], "hello");

    // During a run its callback takes the events and its id stamps them.
    tarn::RunBinding run{12, nullptr, POVA_DEADLINE_NEVER, sinkEvent, &runSink};
    tarn_error e;
    ASSERT_TRUE(tarn::agentRunGateBegin(a.p, &run, &e));
    ev = event(TARN_EVENT_TOOL_START);
    ev.uTaskId = 77;
    EXPECT_TRUE(tarn::agentEmitEvent(a.p, &ev));
    tarn::agentRunGateEnd(a.p, &run);
    ASSERT_EQ(runSink.events.size(), 1u);
    EXPECT_EQ(agentSink.events.size(), 1u);
    EXPECT_EQ(runSink.events[0].uRunId, 12u);
    EXPECT_EQ(runSink.events[0].uTaskId, 77u);

    tarn_error se;
    tarn_event_snapshot *snap = tarnRuntimeEventSnapshot(rt, 0, 0, &se);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(tarnEventSnapshotCount(snap), 2u);
    tarn_event stored;
    ASSERT_TRUE(tarnEventSnapshotAt(snap, 1, &stored));
    EXPECT_EQ(stored.uRunId, 12u);
    EXPECT_EQ(stored.uAgentId, a.p->id);
    tarnEventSnapshotRelease(snap);
}

TEST(TarnAgent, FalseCallbacksRequestCancellation)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    struct Case {
        const char *name;
        bool raise;
        xerrkind kind;
        bool persistenceFailed;
    } cases[] = {
        {"plain false", false, XERR_CANCELLED, false},
        {"cancelled error", true, XERR_CANCELLED, false},
        {"other error", true, XERR_IO, true},
    };
    for (const Case &c : cases) {
        Sink sink;
        sink.answer = false;
        sink.raise = c.raise;
        sink.kind = c.kind;
        tarn_agent_options o = options(ws.path());
        o.OnEvent = sinkEvent;
        o.pEventUserData = &sink;
        Agent a(rt, def.p, o);
        tarn_event ev = event(TARN_EVENT_MODEL_DONE);
        EXPECT_FALSE(tarn::agentEmitEvent(a.p, &ev)) << c.name;
        EXPECT_EQ(a.p->cancelRequested.load(), 1u) << c.name;
        EXPECT_EQ(a.p->eventPersistenceFailed.load(), c.persistenceFailed) << c.name;
        tuzClearError();

        // Stopped: nothing reaches the ledger or the callback, except a
        // failed AGENT_DONE.
        uint64_t next = rt.p->ledger.nextId;
        ev = event(TARN_EVENT_MODEL_DONE);
        EXPECT_FALSE(tarn::agentEmitEvent(a.p, &ev));
        EXPECT_EQ(rt.p->ledger.nextId, next);
        ev = event(TARN_EVENT_AGENT_DONE, "done", true);
        EXPECT_FALSE(tarn::agentEmitEvent(a.p, &ev));
        EXPECT_EQ(sink.events.size(), 1u);
        ev = event(TARN_EVENT_AGENT_DONE, "failed", false);
        tarn::agentEmitEvent(a.p, &ev);
        EXPECT_EQ(sink.events.size(), 2u) << c.name;
        EXPECT_EQ(rt.p->ledger.nextId, next + 1);
        tuzClearError();
    }
}

// A callback that destroys its own agent (the last host reference) frees
// nothing under its feet: the delivery holds a reference until it returns.
TEST(TarnAgent, CallbackMayDestroyItsAgent)
{
    Workspace ws;
    Definition def;
    Sink sink;
    tarn_agent_options o = options(ws.path());
    o.OnEvent = sinkEvent;
    o.pEventUserData = &sink;
    tarn_runtime *rt = createRuntime();
    tarn_agent *a = tarnAgentCreateWithRuntime(rt, def.p, &o, nullptr);
    ASSERT_NE(a, nullptr);
    tarnRuntimeRelease(rt);  // the agent alone keeps its runtime
    sink.destroyInside = a;
    tarn_event ev = event(TARN_EVENT_MODEL_DONE);
    EXPECT_TRUE(tarn::agentEmitEvent(a, &ev));
    EXPECT_EQ(sink.events.size(), 1u);
}

TEST(TarnAgent, ExtensionSeesTheEffectiveContext)
{
    Workspace ws;
    Runtime rt(createRuntime());
    tarn_agent_definition_config dc;
    tarnAgentDefinitionConfigInit(&dc);
    dc.sId = "reviewer";
    dc.bRegisterBuiltinTools = false;
    tarn_agent_definition *def = tarnAgentDefinitionCreate(&dc, nullptr);
    struct Seen {
        tarn_agent_extension_context context;
        int calls = 0;
    } seen;
    tarn_agent_options o = options(ws.path());
    o.uDeadline = 1000;
    o.pExtensionUserData = &seen;
    o.OnExtension = [](void *u, tarn_agent_extension_context *c, tarn_error *err) {
        auto *s = static_cast<Seen *>(u);
        s->context = *c;
        s->calls++;
        tarn::tarnErrorSet(err, TARN_ERROR_POLICY, "stopped by the host");
        return TARN_RESULT_ERROR;
    };
    Agent a(rt, def, o);
    tarnAgentDefinitionRelease(def);
    ASSERT_NE(a.p, nullptr);
    xcancel *runToken = tuzCancelCreate();
    tarn::RunBinding run{1, runToken, 500, nullptr, nullptr};
    tarn_error e;
    ASSERT_TRUE(tarn::agentRunGateBegin(a.p, &run, &e));
    tarn_agent_extension_context context{};
    context.ePhase = TARN_EXTENSION_REQUEST;
    EXPECT_EQ(tarn::agentExtension(a.p, &context, &e), TARN_RESULT_ERROR);
    tarn::agentRunGateEnd(a.p, &run);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.context.ePhase, TARN_EXTENSION_REQUEST);
    EXPECT_EQ(seen.context.pAgent, a.p);
    EXPECT_EQ(seen.context.pSession, kSession);
    EXPECT_STREQ(seen.context.sDefinitionId, "reviewer");
    EXPECT_EQ(seen.context.pCancel, runToken);
    EXPECT_EQ(seen.context.uDeadline, 500u);
    EXPECT_STREQ(e.sMessage, "stopped by the host");
    context = {};
    tarn::agentExtension(a.p, &context, &e);
    EXPECT_EQ(seen.context.pCancel, a.p->cancel);
    EXPECT_EQ(seen.context.uDeadline, 1000u);
    tuzCancelDestroy(runToken);
}

// An event emitted from inside the agent's own callback cannot take the
// callback lock again: it is refused instead of deadlocking, and the outer
// delivery is unaffected.
TEST(TarnAgent, EmissionFromInsideACallbackIsRefused)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    struct Reentry {
        tarn_agent *agent = nullptr;
        int calls = 0;
        bool inner = true;
    } r;
    tarn_agent_options o = options(ws.path());
    o.pEventUserData = &r;
    o.OnEvent = [](void *u, const tarn_event *) {
        auto *re = static_cast<Reentry *>(u);
        if (re->calls++ == 0) {
            tarn_event inner = event(TARN_EVENT_ERROR, "inner");
            re->inner = tarn::agentEmitEvent(re->agent, &inner);
        }
        return true;
    };
    Agent a(rt, def.p, o);
    ASSERT_NE(a.p, nullptr);
    r.agent = a.p;
    tarn_event ev = event(TARN_EVENT_MODEL_DONE);
    EXPECT_TRUE(tarn::agentEmitEvent(a.p, &ev));
    EXPECT_EQ(r.calls, 1);
    EXPECT_FALSE(r.inner);
    EXPECT_EQ(a.p->cancelRequested.load(), 0u);
    tuzClearError();
}

TEST(TarnAgent, SystemPromptIsInjectedOnlyIntoAnEmptySession)
{
    Workspace ws;
    Runtime rt(createRuntime());
    tarn_agent_definition_config dc;
    tarnAgentDefinitionConfigInit(&dc);
    dc.bRegisterBuiltinTools = false;
    dc.bInjectSystemPrompt = true;
    dc.sSystemPrompt = "You review patches.";
    tarn_agent_definition *def = tarnAgentDefinitionCreate(&dc, nullptr);
    Session fresh;
    tarn_agent_options o = options(ws.path());
    o.pSession = fresh.p;
    {
        Agent a(rt, def, o);
        ASSERT_NE(a.p, nullptr) << a.e.sMessage;
    }
    ASSERT_EQ(povaSessionEntryCount(fresh.p), 1u);
    pova_session_entry_view view{};
    view.iSize = sizeof view;
    ASSERT_TRUE(povaSessionEntryAt(fresh.p, 0, &view));
    EXPECT_TRUE(view.uFlags & POVA_SESSION_ENTRY_PINNED);
    EXPECT_STREQ(povaSessionGetSystemPrompt(fresh.p), "You review patches.");
    {
        Agent again(rt, def, o);  // the session has an entry now
        ASSERT_NE(again.p, nullptr);
    }
    EXPECT_EQ(povaSessionEntryCount(fresh.p), 1u);
    tarnAgentDefinitionRelease(def);
}

TEST(TarnAgent, StartAndDoneEventsCarryTheSessionStatistics)
{
    Workspace ws;
    Runtime rt(createRuntime());
    Definition def;
    Session session;
    uint64_t turn = povaSessionBeginTurn(session.p);
    ASSERT_TRUE(povaSessionAddText(session.p, turn, POVA_ROLE_USER, "fix the build", 0));
    Sink sink;
    tarn_agent_options o = options(ws.path());
    o.pSession = session.p;
    o.OnEvent = sinkEvent;
    o.pEventUserData = &sink;
    Agent a(rt, def.p, o);
    ASSERT_NE(a.p, nullptr);
    tarn_event start = event(TARN_EVENT_AGENT_START);
    tarn_event delta = event(TARN_EVENT_MODEL_TEXT_DELTA);
    ASSERT_TRUE(tarn::agentEmitEvent(a.p, &start));
    ASSERT_TRUE(tarn::agentEmitEvent(a.p, &delta));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].tSessionStats.uEntryCount, 1u);
    EXPECT_EQ(sink.events[0].tSessionStats.uCurrentTurn, turn);
    EXPECT_EQ(sink.events[1].tSessionStats.uEntryCount, 0u);  // deltas carry none
}
