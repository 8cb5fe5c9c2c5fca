// Foreground delegation through the "agent" tool: the child's fresh
// session, its filtered tools over the parent's real workspace, its report
// and its cut, the refusals the model sees, the depth lock, a failing
// child, and the host's CHILD and CHILD_READY phases.
#include "tarn/delegation/delegation_fixture.h"

#include "tarn_internal.h"

namespace {

using namespace tarntest;

constexpr const char *kScout = "You are the scout.";

TEST(Delegation, ForegroundChildReadsWorkspaceAndReports)
{
    DelegationWorld w;
    {
        std::ofstream(w.root + "/notes.txt") << "the answer is 42\n";
    }
    tarn_subagent_definition_config scout = subagent("scout", kScout);
    scout.bAllowDelegation = true; // still no "agent" tool below the default depth limit
    w.roster({scout});
    w.script("", {tools({{"agent", agentArgs("scout", "find the answer")}}), text("parent done")});
    w.script(kScout, {tools({{"read", "{\"path\":\"notes.txt\"}"}}), text("child report: 42")});

    auto o = w.run("delegate it");
    ASSERT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
    EXPECT_EQ(o->final(), "parent done");

    auto child = w.requestsOf(kScout);
    ASSERT_EQ(child.size(), 2u);
    EXPECT_EQ(child[0].user, "find the answer");
    // A read-only entry keeps the parent's read tools only.
    EXPECT_TRUE(contains(child[0].tools, "read"));
    EXPECT_TRUE(contains(child[0].tools, "grep"));
    EXPECT_FALSE(contains(child[0].tools, "write"));
    EXPECT_FALSE(contains(child[0].tools, "exec"));
    EXPECT_FALSE(contains(child[0].tools, "agent"));
    ASSERT_EQ(child[1].toolResults.size(), 1u);
    EXPECT_NE(child[1].toolResults[0].find("the answer is 42"), std::string::npos) << child[1].toolResults[0];

    auto parent = w.requestsOf("");
    ASSERT_EQ(parent.size(), 2u);
    EXPECT_TRUE(contains(parent[0].tools, "agent"));
    ASSERT_EQ(parent[1].toolResults.size(), 1u);
    EXPECT_EQ(parent[1].toolResults[0], "status: success\ntool: agent\ndelegation: scout\nsuccess: true\n--- final report ---\nchild report: 42");

    // The child's events carry its depth and the tree's first delegation id.
    std::lock_guard<std::mutex> guard(w.lock);
    bool childEvents = false;
    for (const auto &e : w.events)
        if (e.depth == 1) {
            childEvents = true;
            EXPECT_EQ(e.delegationId, 1u);
        }
    EXPECT_TRUE(childEvents);
}

TEST(Delegation, FailedChildIsASuccessfulToolResult)
{
    DelegationWorld w;
    w.roster({subagent("scout", kScout)});
    w.script(kScout, {failure(500)});
    auto c = w.call(agentArgs("scout", "try"));
    ASSERT_EQ(c.result, TARN_RESULT_OK) << c.error.sMessage;
    EXPECT_TRUE(c.success);
    const std::string head = "delegation: scout\nsuccess: false\n--- final report ---\n";
    ASSERT_EQ(c.text.compare(0, head.size(), head), 0) << c.text;
    EXPECT_NE(c.text.find("model call failed"), std::string::npos) << c.text;
}

TEST(Delegation, ReportIsCutToTheEntryBudget)
{
    const std::string marker = "\n[delegation report truncated by the type budget]";
    std::string accents;
    for (int i = 0; i < 50; i++)
        accents += "\xc3\xa9";
    struct Case {
        size_t limit; // 0: the default 64 KiB
        std::string report;
        size_t kept;
        std::string tail;
    } cases[] = {
        {0, std::string(70000, 'r'), 65536 - 49, marker},
        {30, std::string(100, 'r'), 0, marker.substr(0, 30)},
        {100, std::string(100, 'r'), 100, ""},
        // Three bytes of room keep one whole two-byte character.
        {52, accents, 2, marker},
    };
    for (const Case &k : cases) {
        DelegationWorld w;
        tarn_subagent_definition_config scout = subagent("scout", kScout);
        scout.iMaxFinalBytes = k.limit;
        w.roster({scout});
        const std::string &report = k.report;
        w.script(kScout, {text(report)});
        auto c = w.call(agentArgs("scout", "write a lot"));
        ASSERT_EQ(c.result, TARN_RESULT_OK) << c.error.sMessage;
        const std::string head = "delegation: scout\nsuccess: true\n--- final report ---\n";
        ASSERT_EQ(c.text.compare(0, head.size(), head), 0) << k.limit;
        std::string got = c.text.substr(head.size());
        EXPECT_EQ(got, report.substr(0, k.kept) + k.tail) << k.limit;
    }
}

TEST(Delegation, RefusalsAreFailedToolResults)
{
    DelegationWorld w;
    tarn_subagent_definition_config fore = subagent("fore", kScout);
    tarn_subagent_definition_config back = subagent("back", "You run behind.");
    back.bAllowBackground = true;
    w.roster({fore, back});
    const std::string notify501(501, 'n');
    struct Case {
        std::string args;
        std::string text;
    } cases[] = {
        {"[1]", "invalid arguments: expected a JSON object"},
        {"{\"name\":\"fore\"}", "name and prompt are required"},
        {"{\"name\":\"\",\"prompt\":\"p\"}", "name and prompt are required"},
        {"{\"name\":\"fore\",\"prompt\":7}", "name and prompt are required"},
        {agentArgs("nobody", "p"), "unknown subagent type; consult the roster"},
        {agentArgs("fore", "p", ",\"background\":\"yes\""), "background must be boolean"},
        {agentArgs("fore", "p", ",\"background\":true"), "this subagent definition does not allow background execution"},
        {agentArgs("back", "p", ",\"background\":true,\"notify\":" + jsonQuote(notify501)),
         "notify must be at most 500 characters"},
        {agentArgs("back", "p", ",\"background\":true,\"remind_after_ms\":3600001"),
         "remind_after_ms must be between 0 and 3600000"},
        {agentArgs("back", "p", ",\"background\":true,\"remind_after_ms\":-1"),
         "remind_after_ms must be between 0 and 3600000"},
        {agentArgs("back", "p", ",\"background\":true,\"remind_after_ms\":1.5"),
         "remind_after_ms must be between 0 and 3600000"},
    };
    for (const Case &k : cases) {
        auto c = w.call(k.args);
        EXPECT_EQ(c.result, TARN_RESULT_OK) << k.args;
        EXPECT_FALSE(c.success) << k.args;
        EXPECT_EQ(c.text, k.text) << k.args;
    }
    EXPECT_TRUE(w.requestsOf(kScout).empty());
    EXPECT_TRUE(w.taskIds().empty());

    tarnAgentCancel(w.agent);
    auto c = w.call(agentArgs("fore", "p"));
    EXPECT_EQ(c.text, "agent was cancelled before delegation");
}

// Depth 2 tree: the child gets its own "agent" tool, an entry's lower depth
// limit locks it, and the grandchild at the limit gets no tool.
TEST(Delegation, DepthLockFollowsTheSmallestLimit)
{
    constexpr const char *kRelay = "You relay.";
    constexpr const char *kLeaf = "You are a leaf.";
    constexpr const char *kDeep = "You are deep.";
    DelegationWorld w([](tarn_agent_definition_config &d) { d.uMaxSubagentDepth = 2; });
    tarn_subagent_definition_config relay = subagent("relay", kRelay);
    relay.bReadOnly = false;
    relay.bAllowDelegation = true;
    relay.uAllowedEffects = TARN_TOOL_EFFECTS_ALL;
    tarn_subagent_definition_config leaf = subagent("leaf", kLeaf);
    leaf.uMaxDepth = 1;
    tarn_subagent_definition_config deep = subagent("deep", kDeep);
    deep.bAllowDelegation = true;
    w.roster({relay, leaf, deep});
    w.script("", {tools({{"agent", agentArgs("relay", "go on")}}), text("root done")});
    w.script(kRelay, {tools({{"agent", agentArgs("leaf", "one")}, {"agent", agentArgs("deep", "two")}}),
                      text("relay done")});
    w.script(kDeep, {text("deep done")});

    auto o = w.run("start");
    ASSERT_EQ(o->result, TARN_RESULT_OK) << o->error.sMessage;
    auto relayed = w.requestsOf(kRelay);
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_TRUE(contains(relayed[0].tools, "agent"));
    EXPECT_TRUE(contains(relayed[0].tools, "write"));
    ASSERT_EQ(relayed[1].toolResults.size(), 2u);
    EXPECT_EQ(relayed[1].toolResults[0], "status: error\ntool: agent\nsubagent depth ceiling reached (depth lock)");
    EXPECT_EQ(relayed[1].toolResults[1], "status: success\ntool: agent\ndelegation: deep\nsuccess: true\n--- final report ---\ndeep done");
    EXPECT_TRUE(w.requestsOf(kLeaf).empty());
    auto deepSeen = w.requestsOf(kDeep);
    ASSERT_EQ(deepSeen.size(), 1u);
    EXPECT_FALSE(contains(deepSeen[0].tools, "agent"));

    // Delegation ids count the whole tree.
    std::lock_guard<std::mutex> guard(w.lock);
    uint64_t deepest = 0;
    for (const auto &e : w.events)
        if (e.depth == 2)
            deepest = e.delegationId;
    EXPECT_EQ(deepest, 2u);
}

TEST(Delegation, ExplicitEmptyWhitelistGivesNoTools)
{
    DelegationWorld w;
    tarn_subagent_definition_config bare = subagent("bare", kScout);
    bare.bExplicitTools = true;
    tarn_subagent_definition_config some = subagent("some", "You grep.");
    const char *list[] = {"grep"};
    some.psTools = list;
    some.iToolCount = 1;
    w.roster({bare, some});
    w.script(kScout, {text("ok")});
    w.script("You grep.", {text("ok")});
    ASSERT_TRUE(w.call(agentArgs("bare", "p")).success);
    ASSERT_TRUE(w.call(agentArgs("some", "p")).success);
    ASSERT_EQ(w.requestsOf(kScout).size(), 1u);
    EXPECT_TRUE(w.requestsOf(kScout)[0].tools.empty());
    EXPECT_EQ(w.requestsOf("You grep.")[0].tools, std::vector<std::string>{"grep"});
}

// The host's phases: CHILD may replace the prompt, CHILD_READY sees the
// built child (which may not start read-only subagents) and may refuse.
struct Host {
    std::string replacement;
    tarn_result readyResult = TARN_RESULT_OK;
    tarn_agent *parent = nullptr;
    bool sawParent = false;
    bool sawSnapshot = false;
    bool sawTools = false;
    tarn_error nested{};
    tarn_result nestedResult = TARN_RESULT_OK;

    static tarn_result extension(void *data, tarn_agent_extension_context *c, tarn_error *error)
    {
        auto *h = static_cast<Host *>(data);
        if (c->ePhase == TARN_EXTENSION_CHILD) {
            h->sawParent = c->pParent == h->parent && c->pDelegationToolOwner == h->parent;
            h->sawSnapshot = c->pParentSnapshot != nullptr;
            h->sawTools = c->pDelegationTools && tarnToolCatalogCount(c->pDelegationTools) > 0;
            if (!h->replacement.empty())
                *c->psDelegationPrompt = static_cast<char *>(tuzMemDup(h->replacement.c_str(), h->replacement.size() + 1));
        } else if (c->ePhase == TARN_EXTENSION_CHILD_READY) {
            tarn_readonly_subagent_config rc;
            tarnReadOnlySubagentConfigInit(&rc);
            tarn_run_result r;
            h->nestedResult = tarnAgentRunReadOnlySubagent(c->pAgent, &rc, "look", &r, &h->nested);
            tarnRunResultUnit(&r);
            if (h->readyResult != TARN_RESULT_OK)
                tarn::tarnErrorSet(error, TARN_ERROR_POLICY, "host refuses this child");
            return h->readyResult;
        }
        return TARN_RESULT_OK;
    }
};

TEST(Delegation, HostPhasesShapeAndRefuseTheChild)
{
    Host host;
    host.replacement = "the host's prompt";
    DelegationWorld w(nullptr, nullptr, [&](tarn_agent_options &o) {
        o.OnExtension = Host::extension;
        o.pExtensionUserData = &host;
    });
    host.parent = w.agent;
    w.roster({subagent("scout", kScout)});
    w.script(kScout, {text("ok")});

    auto c = w.call(agentArgs("scout", "the model's prompt"));
    ASSERT_EQ(c.result, TARN_RESULT_OK) << c.error.sMessage;
    EXPECT_TRUE(host.sawParent);
    EXPECT_TRUE(host.sawSnapshot);
    EXPECT_TRUE(host.sawTools);
    ASSERT_EQ(w.requestsOf(kScout).size(), 1u);
    EXPECT_EQ(w.requestsOf(kScout)[0].user, "the host's prompt");
    EXPECT_EQ(host.nestedResult, TARN_RESULT_ERROR);
    EXPECT_EQ(host.nested.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(host.nested.sMessage, "read-only subagents cannot delegate recursively");

    host.readyResult = TARN_RESULT_ERROR;
    c = w.call(agentArgs("scout", "again"));
    EXPECT_EQ(c.result, TARN_RESULT_ERROR);
    EXPECT_EQ(c.error.eCode, TARN_ERROR_POLICY);
    EXPECT_STREQ(c.error.sMessage, "host refuses this child");
    EXPECT_EQ(w.requestsOf(kScout).size(), 1u);
}

// A child that may write inherits the parent's approval mode unless the
// host's CHILD phase overrides it.
struct Approval {
    bool override = false;
    static tarn_result extension(void *data, tarn_agent_extension_context *c, tarn_error *)
    {
        if (c->ePhase == TARN_EXTENSION_CHILD && static_cast<Approval *>(data)->override) {
            c->bOverrideDelegationApproval = true;
            c->eDelegationApproval = TARN_APPROVAL_READ_ONLY;
        }
        return TARN_RESULT_OK;
    }
};

TEST(Delegation, HostMayOverrideTheChildsApproval)
{
    for (bool override : {false, true}) {
        Approval host{override};
        DelegationWorld w(nullptr, nullptr, [&](tarn_agent_options &o) {
            o.OnExtension = Approval::extension;
            o.pExtensionUserData = &host;
        });
        tarn_subagent_definition_config writer = subagent("writer", kScout);
        writer.bReadOnly = false;
        writer.uAllowedEffects = TARN_TOOL_EFFECTS_ALL;
        w.roster({writer});
        w.script(kScout, {tools({{"write", "{\"path\":\"out.txt\",\"content\":\"x\"}"}}), text("done")});
        auto c = w.call(agentArgs("writer", "write it"));
        ASSERT_EQ(c.result, TARN_RESULT_OK) << c.error.sMessage;
        EXPECT_EQ(fs::exists(w.root + "/out.txt"), !override);
    }
}

// The child resolves paths as its parent does: the parent's mounts and
// external-path setting come along.
TEST(Delegation, ChildInheritsMountsAndExternalPaths)
{
    DelegationWorld w;
    fs::create_directories(w.dir / "shared");
    std::ofstream(w.dir / "shared" / "lib.txt") << "mounted text\n";
    std::ofstream(w.dir / "outside.txt") << "outside text\n";
    tarn_error e;
    ASSERT_TRUE(tarnAgentMountDirectory(w.agent, "lib", (w.dir / "shared").c_str(), &e)) << e.sMessage;
    ASSERT_TRUE(tarnAgentAllowExternalPaths(w.agent, true, &e)) << e.sMessage;
    w.roster({subagent("scout", kScout)});
    const std::string outside = (w.dir / "outside.txt").string();
    w.script(kScout, {tools({{"read", "{\"path\":\"@lib/lib.txt\"}"}, {"read", "{\"path\":" + jsonQuote(outside) + "}"}}),
                      text("done")});
    ASSERT_TRUE(w.call(agentArgs("scout", "read both")).success);
    auto seen = w.requestsOf(kScout);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].toolResults.size(), 2u);
    EXPECT_NE(seen[1].toolResults[0].find("mounted text"), std::string::npos) << seen[1].toolResults[0];
    EXPECT_NE(seen[1].toolResults[1].find("outside text"), std::string::npos) << seen[1].toolResults[1];
}

// A child whose tools include python runs it with the parent's interpreter.
TEST(Delegation, ChildRunsPythonWithTheParentsInterpreter)
{
    DelegationWorld w(nullptr, nullptr, [](tarn_agent_options &o) { o.sPythonPath = NUVO_PYTHON; });
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterPythonTool(w.agent, &e)) << e.sMessage;
    tarn_subagent_definition_config coder = subagent("coder", "You compute.");
    const char *list[] = {"python"};
    coder.psTools = list;
    coder.iToolCount = 1;
    coder.uAllowedEffects = TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_PROCESS;
    coder.bReadOnly = false;
    w.roster({coder});
    w.script("You compute.", {tools({{"python", "{\"code\":\"print(6 * 7)\"}"}}), text("done")});
    ASSERT_TRUE(w.call(agentArgs("coder", "compute")).success);
    auto seen = w.requestsOf("You compute.");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tools, std::vector<std::string>{"python"});
    ASSERT_EQ(seen[1].toolResults.size(), 1u);
    EXPECT_NE(seen[1].toolResults[0].find("42"), std::string::npos) << seen[1].toolResults[0];
}

TEST(Delegation, RunRefusesAnIncompleteJob)
{
    tarn::DelegationJob job{};
    tarn_error e;
    EXPECT_FALSE(tarn::tarnDelegationRun(&job, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.sMessage, "incomplete delegation arguments");
    EXPECT_FALSE(tarn::tarnDelegationRun(nullptr, &e));
}

}  // namespace
