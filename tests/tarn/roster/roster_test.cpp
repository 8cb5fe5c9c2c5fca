// Subagent rosters: definition bounds, the legacy record, generations and
// their accessors, the three changes with their refusals (roster and tool
// catalogue untouched), the generated "agent" tool and the child filter.
#include "tarn/pipeline/pipeline_fixture.h"

#include "tarn_internal.h"

#include <string>
#include <vector>

namespace {

using namespace tarntest;

constexpr const char *kTail =
    ". Foreground is the default; background=true is accepted only by definitions that allow it and returns a "
    "task_id for wait/status/stop.";

tarn_subagent_definition_config definition(const char *name, const char *description = "looks things up")
{
    tarn_subagent_definition_config c;
    tarnSubagentDefinitionConfigInit(&c);
    c.sName = name;
    c.sDescription = description;
    c.sSystemPrompt = "You research.";
    return c;
}

tarn_subagent_type legacy(const char *name, bool readOnly = true)
{
    tarn_subagent_type t{};
    t.sName = name;
    t.sDescription = "a legacy helper";
    t.sSystemPrompt = "You help.";
    t.uMaxTurns = 3;
    t.uTimeoutMs = 5000;
    t.uMaxOutputTokens = 100;
    t.bReadOnly = readOnly;
    return t;
}

std::vector<std::string> rosterNames(tarn_agent *agent)
{
    std::vector<std::string> out;
    tarn_subagent_catalog *roster = tarnAgentSubagentCatalogSnapshot(agent);
    tarn_subagent_definition_info info;
    tarnSubagentDefinitionInfoInit(&info);
    for (size_t i = 0; tarnSubagentCatalogDefinitionAt(roster, i, &info); i++)
        out.push_back(info.sName);
    tarnSubagentCatalogRelease(roster);
    return out;
}

// The "agent" row of the agent's catalogue, or an empty name.
tarn_tool_info agentTool(tarn_agent *agent)
{
    tarn_tool_info info;
    for (size_t i = 0; tarnAgentToolAt(agent, i, &info); i++)
        if (std::string(info.sName) == "agent")
            return info;
    return tarn_tool_info{};
}

uint64_t rosterGeneration(tarn_agent *agent)
{
    tarn_subagent_catalog *roster = tarnAgentSubagentCatalogSnapshot(agent);
    uint64_t generation = tarnSubagentCatalogGeneration(roster);
    tarnSubagentCatalogRelease(roster);
    return generation;
}

// What every refusal must leave as it was.
struct State {
    uint64_t roster;
    uint64_t catalog;
    size_t tools;
    bool operator==(const State &) const = default;
};

State stateOf(tarn_agent *agent)
{
    return {rosterGeneration(agent), tarnAgentToolRegistryGeneration(agent), tarnAgentToolCount(agent)};
}

void expectError(const tarn_error &e, tarn_error_code code, const char *message)
{
    EXPECT_EQ(e.eCode, code) << e.sMessage;
    EXPECT_STREQ(e.sMessage, message);
}

tarn_result extensionOk(void *, tarn_agent_extension_context *, tarn_error *) { return TARN_RESULT_OK; }

TEST(Roster, RecordDefaults)
{
    tarn_subagent_definition_config c;
    memset(&c, 0xA5, sizeof c);
    tarnSubagentDefinitionConfigInit(&c);
    EXPECT_EQ(c.uSize, sizeof c);
    EXPECT_EQ(c.uAbiVersion, 10u);
    EXPECT_EQ(c.sName, nullptr);
    EXPECT_EQ(c.psTools, nullptr);
    EXPECT_EQ(c.uMaxTurns, 8u);
    EXPECT_EQ(c.uTimeoutMs, 120000u);
    EXPECT_EQ(c.uMaxOutputTokens, 0u);
    EXPECT_EQ(c.iMaxFinalBytes, 65536u);
    EXPECT_EQ(c.uAllowedEffects, TARN_TOOL_EFFECT_READ);
    EXPECT_EQ(c.uMaxDepth, 0u);
    EXPECT_TRUE(c.bReadOnly);
    EXPECT_FALSE(c.bAllowBackground || c.bAllowDelegation || c.bExplicitTools || c.bRequireVerificationAfterWrite);
    tarnSubagentDefinitionConfigInit(nullptr);
    tarnSubagentDefinitionInfoInit(nullptr);
}

TEST(Roster, NewAgentHasAnEmptyRosterAndNoAgentTool)
{
    Bench b;
    EXPECT_EQ(tarnAgentSubagentTypeCount(b.agent), 0u);
    EXPECT_NE(rosterGeneration(b.agent), 0u);
    EXPECT_EQ(agentTool(b.agent).sName, nullptr);
    EXPECT_EQ(tarnAgentSubagentCatalogSnapshot(nullptr), nullptr);
    EXPECT_EQ(tarnAgentSubagentTypeCount(nullptr), 0u);
}

TEST(Roster, DefinitionBoundsAreEnforced)
{
    static const std::string longName(129, 'n');
    static const std::string edgeName(128, 'n');
    static const std::string longDescription(1025, 'd');
    static const std::string longModel(257, 'm');
    static const std::string longEffort(65, 'e');
    static const std::string longTool(257, 't');
    static const std::string longPrompt(262145, 'p');
    static const char *const duplicateTools[] = {"read", "read"};
    static const char *const emptyTool[] = {""};
    static const char *const longTools[] = {longTool.c_str()};
    struct Case {
        const char *what;
        bool accepted;
        void (*edit)(tarn_subagent_definition_config *);
    };
    const Case cases[] = {
        {"plain", true, [](tarn_subagent_definition_config *) {}},
        {"every name character", true, [](tarn_subagent_definition_config *c) { c->sName = "Az09.-_"; }},
        {"128-character name", true, [](tarn_subagent_definition_config *c) { c->sName = edgeName.c_str(); }},
        {"name with a space", false, [](tarn_subagent_definition_config *c) { c->sName = "two words"; }},
        {"129-character name", false, [](tarn_subagent_definition_config *c) { c->sName = longName.c_str(); }},
        {"empty name", false, [](tarn_subagent_definition_config *c) { c->sName = ""; }},
        {"name with a slash", false, [](tarn_subagent_definition_config *c) { c->sName = "a/b"; }},
        {"description with a line feed", false,
         [](tarn_subagent_definition_config *c) { c->sDescription = "one\ntwo"; }},
        {"description with a carriage return", false,
         [](tarn_subagent_definition_config *c) { c->sDescription = "one\rtwo"; }},
        {"empty description", false, [](tarn_subagent_definition_config *c) { c->sDescription = ""; }},
        {"1025-byte description", false,
         [](tarn_subagent_definition_config *c) { c->sDescription = longDescription.c_str(); }},
        {"no prompt", false, [](tarn_subagent_definition_config *c) { c->sSystemPrompt = nullptr; }},
        {"prompt over 256 KiB", false,
         [](tarn_subagent_definition_config *c) { c->sSystemPrompt = longPrompt.c_str(); }},
        {"257-byte model", false, [](tarn_subagent_definition_config *c) { c->sModel = longModel.c_str(); }},
        {"65-byte effort", false,
         [](tarn_subagent_definition_config *c) { c->sReasoningEffort = longEffort.c_str(); }},
        {"null tool array with a count", false, [](tarn_subagent_definition_config *c) { c->iToolCount = 1; }},
        {"duplicate tool", false,
         [](tarn_subagent_definition_config *c) {
             c->psTools = duplicateTools;
             c->iToolCount = 2;
         }},
        {"empty tool name", false,
         [](tarn_subagent_definition_config *c) {
             c->psTools = emptyTool;
             c->iToolCount = 1;
         }},
        {"257-byte tool name", false,
         [](tarn_subagent_definition_config *c) {
             c->psTools = longTools;
             c->iToolCount = 1;
         }},
        {"duplicate skill", false,
         [](tarn_subagent_definition_config *c) {
             c->psSkills = duplicateTools;
             c->iSkillCount = 2;
         }},
        {"effects 256", false, [](tarn_subagent_definition_config *c) { c->uAllowedEffects = 256; }},
        {"depth 17", false, [](tarn_subagent_definition_config *c) { c->uMaxDepth = 17; }},
        {"depth 16", true, [](tarn_subagent_definition_config *c) { c->uMaxDepth = 16; }},
        {"1025 turns", false, [](tarn_subagent_definition_config *c) { c->uMaxTurns = 1025; }},
        {"timeout over a day", false, [](tarn_subagent_definition_config *c) { c->uTimeoutMs = 86400001; }},
        {"final bytes over 16 MiB", false,
         [](tarn_subagent_definition_config *c) { c->iMaxFinalBytes = (size_t(16) << 20) + 1; }},
        {"ABI 9", false, [](tarn_subagent_definition_config *c) { c->uAbiVersion = 9; }},
        {"short record", false,
         [](tarn_subagent_definition_config *c) { c->uSize = offsetof(tarn_subagent_definition_config, bReadOnly); }},
    };
    Bench b;
    for (const Case &k : cases) {
        tarn_subagent_definition_config c = definition("scout");
        k.edit(&c);
        State before = stateOf(b.agent);
        tarn_error e;
        EXPECT_EQ(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e), k.accepted) << k.what;
        if (!k.accepted) {
            expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid versioned subagent definition");
            EXPECT_EQ(stateOf(b.agent), before) << k.what;
        } else {
            EXPECT_EQ(rosterNames(b.agent), std::vector<std::string>{c.sName}) << k.what;
        }
    }
}

TEST(Roster, ReplacementLimitsAndDuplicates)
{
    Bench b;
    std::vector<std::string> names;
    for (int i = 0; i < 257; i++)
        names.push_back("s" + std::to_string(i));
    std::vector<tarn_subagent_definition_config> defs;
    for (const std::string &n : names)
        defs.push_back(definition(n.c_str()));
    tarn_error e;
    State before = stateOf(b.agent);
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, defs.data(), 257, &e));
    expectError(e, TARN_ERROR_LIMIT, "subagent roster exceeds the 256-definition limit");
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, nullptr, 1, &e));
    expectError(e, TARN_ERROR_LIMIT, "subagent roster exceeds the 256-definition limit");
    EXPECT_EQ(stateOf(b.agent), before);

    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, defs.data(), 256, &e)) << e.sMessage;
    EXPECT_EQ(tarnAgentSubagentTypeCount(b.agent), 256u);
    EXPECT_EQ(rosterNames(b.agent).back(), "s255");

    // A full roster takes no legacy type.
    tarn_subagent_type extra = legacy("extra");
    before = stateOf(b.agent);
    EXPECT_FALSE(tarnAgentRegisterSubagentType(b.agent, &extra, &e));
    expectError(e, TARN_ERROR_LIMIT, "subagent roster exceeds the 256-definition limit");
    EXPECT_EQ(stateOf(b.agent), before);

    defs[1].sName = defs[0].sName;
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, defs.data(), 2, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "subagent roster contains a duplicate name");
    EXPECT_EQ(stateOf(b.agent), before);

    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(nullptr, defs.data(), 1, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "agent is null or unavailable");
}

TEST(Roster, EntriesAreCopiedWithTheirRules)
{
    Bench b;
    b.add("read", TARN_TOOL_EFFECT_READ, {answer("r")});
    const char *tools[] = {"read", "agent"};
    const char *skills[] = {"review"};
    std::string name = "scout", description = "finds files", prompt = "You find.", model = "m1";
    tarn_subagent_definition_config c = definition(name.c_str(), description.c_str());
    c.sSystemPrompt = prompt.c_str();
    c.sModel = model.c_str();
    c.psTools = tools;
    c.iToolCount = 2;
    c.psSkills = skills;
    c.iSkillCount = 1;
    c.uAllowedEffects = TARN_TOOL_EFFECTS_ALL;
    c.iMaxFinalBytes = 0;
    c.uContextWindowTokens = 9000;
    c.uMaxDepth = 2;
    c.bAllowDelegation = true;
    tarn_subagent_definition_config writer = definition("writer");
    writer.bReadOnly = false;
    writer.uAllowedEffects = TARN_TOOL_EFFECTS_ALL;
    writer.iMaxFinalBytes = 1000;
    tarn_subagent_definition_config both[] = {c, writer};
    tarn_error e;
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, both, 2, &e)) << e.sMessage;
    // The caller's storage may go at once.
    name = description = prompt = model = "gone";
    tools[0] = skills[0] = "gone";

    tarn_subagent_catalog *roster = tarnAgentSubagentCatalogSnapshot(b.agent);
    ASSERT_EQ(tarnSubagentCatalogCount(roster), 2u);
    tarn_subagent_definition_info info;
    tarnSubagentDefinitionInfoInit(&info);
    ASSERT_TRUE(tarnSubagentCatalogDefinitionAt(roster, 0, &info));
    EXPECT_EQ(info.uCatalogGeneration, tarnSubagentCatalogGeneration(roster));
    EXPECT_STREQ(info.sName, "scout");
    EXPECT_STREQ(info.sDescription, "finds files");
    EXPECT_STREQ(info.sSystemPrompt, "You find.");
    EXPECT_STREQ(info.sModel, "m1");
    EXPECT_EQ(info.sReasoningEffort, nullptr);
    ASSERT_EQ(info.iToolCount, 2u);
    EXPECT_STREQ(info.psTools[0], "read");
    EXPECT_STREQ(info.psTools[1], "agent");
    ASSERT_EQ(info.iSkillCount, 1u);
    EXPECT_STREQ(info.psSkills[0], "review");
    EXPECT_EQ(info.uAllowedEffects, TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_AGENT_DELEGATION);
    EXPECT_EQ(info.iMaxFinalBytes, 65536u);
    EXPECT_EQ(info.uContextWindowTokens, 9000u);
    EXPECT_EQ(info.uMaxDepth, 2u);
    EXPECT_EQ(info.uMaxTurns, 8u);
    EXPECT_TRUE(info.bReadOnly && info.bAllowDelegation);
    ASSERT_TRUE(tarnSubagentCatalogDefinitionAt(roster, 1, &info));
    EXPECT_EQ(info.uAllowedEffects, TARN_TOOL_EFFECTS_ALL);
    EXPECT_EQ(info.iMaxFinalBytes, 1000u);
    EXPECT_EQ(info.psTools, nullptr);
    EXPECT_EQ(info.psSkills, nullptr);

    // The info record is checked like every versioned record.
    EXPECT_FALSE(tarnSubagentCatalogDefinitionAt(roster, 2, &info));
    EXPECT_FALSE(tarnSubagentCatalogDefinitionAt(nullptr, 0, &info));
    EXPECT_FALSE(tarnSubagentCatalogDefinitionAt(roster, 0, nullptr));
    info.uAbiVersion = 9;
    EXPECT_FALSE(tarnSubagentCatalogDefinitionAt(roster, 0, &info));
    tarnSubagentDefinitionInfoInit(&info);
    info.uSize = offsetof(tarn_subagent_definition_info, bAllowDelegation);
    EXPECT_FALSE(tarnSubagentCatalogDefinitionAt(roster, 0, &info));
    EXPECT_EQ(tarnSubagentCatalogCount(nullptr), 0u);
    EXPECT_EQ(tarnSubagentCatalogGeneration(nullptr), 0u);
    tarnSubagentCatalogRelease(roster);
}

TEST(Roster, AgentToolDescribesTheRoster)
{
    Bench b;
    tarn_subagent_definition_config defs[] = {definition("A", "a"), definition("B", "b")};
    tarn_error e;
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, defs, 2, &e)) << e.sMessage;
    tarn_tool_info tool = agentTool(b.agent);
    ASSERT_NE(tool.sName, nullptr);
    EXPECT_EQ(std::string(tool.sDescription),
              std::string("Delegate a self-contained task to a configured subagent with a fresh context; only its "
                          "final report returns to this session. Roster: A - a; B - b") +
                  kTail);
    EXPECT_STREQ(tool.sParametersJson,
                 "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"},\"prompt\":{\"type\":"
                 "\"string\"},\"background\":{\"type\":\"boolean\"},\"notify\":{\"type\":\"string\",\"maxLength\":"
                 "500},\"remind_after_ms\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":3600000}},\"required\":"
                 "[\"name\",\"prompt\"],\"additionalProperties\":false}");
    EXPECT_EQ(tool.uEffects, TARN_TOOL_EFFECT_AGENT_DELEGATION);
    EXPECT_STREQ(tool.sSource, "builtin-agent");
    EXPECT_FALSE(tool.bStrict);
    EXPECT_TRUE(tool.bDescribesPermissions);
    EXPECT_EQ(tool.uCatalogGeneration, tarnAgentToolRegistryGeneration(b.agent));

    // The tool is the delegation handler: a name outside the roster is refused.
    Bench::Outcome o = b.call("agent", "{\"name\":\"Z\",\"prompt\":\"look\"}");
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.text, "status: error\ntool: agent\nunknown subagent type; consult the roster");
}

TEST(Roster, LegacyTypesRegisterAndUnregister)
{
    Bench b;
    tarn_subagent_type helper = legacy("helper", false);
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterSubagentType(b.agent, &helper, &e)) << e.sMessage;
    tarn_subagent_type reader = legacy("reader");
    ASSERT_TRUE(tarnAgentRegisterSubagentType(b.agent, &reader, &e)) << e.sMessage;
    EXPECT_EQ(rosterNames(b.agent), (std::vector<std::string>{"helper", "reader"}));

    tarn_subagent_catalog *roster = tarnAgentSubagentCatalogSnapshot(b.agent);
    tarn_subagent_definition_info info;
    tarnSubagentDefinitionInfoInit(&info);
    ASSERT_TRUE(tarnSubagentCatalogDefinitionAt(roster, 0, &info));
    EXPECT_EQ(info.uAllowedEffects, TARN_TOOL_EFFECTS_ALL);
    EXPECT_TRUE(info.bAllowBackground);
    EXPECT_FALSE(info.bReadOnly || info.bAllowDelegation);
    EXPECT_EQ(info.uMaxTurns, 3u);
    EXPECT_EQ(info.uTimeoutMs, 5000u);
    EXPECT_EQ(info.uMaxOutputTokens, 100u);
    EXPECT_EQ(info.iMaxFinalBytes, 65536u);
    ASSERT_TRUE(tarnSubagentCatalogDefinitionAt(roster, 1, &info));
    EXPECT_EQ(info.uAllowedEffects, TARN_TOOL_EFFECT_READ);
    EXPECT_TRUE(info.bReadOnly && info.bAllowBackground);
    tarnSubagentCatalogRelease(roster);

    State before = stateOf(b.agent);
    EXPECT_FALSE(tarnAgentRegisterSubagentType(b.agent, &reader, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "subagent type name is already registered");
    reader.sName = "bad name";
    EXPECT_FALSE(tarnAgentRegisterSubagentType(b.agent, &reader, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "invalid legacy subagent type or unavailable agent");
    EXPECT_FALSE(tarnAgentRegisterSubagentType(b.agent, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "agent and legacy subagent type are required");
    EXPECT_FALSE(tarnAgentUnregisterSubagentType(b.agent, "nobody", &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "unknown subagent type");
    EXPECT_FALSE(tarnAgentUnregisterSubagentType(b.agent, nullptr, &e));
    expectError(e, TARN_ERROR_INVALID_ARGUMENT, "agent and name are required");
    EXPECT_EQ(stateOf(b.agent), before);

    ASSERT_TRUE(tarnAgentUnregisterSubagentType(b.agent, "helper", &e)) << e.sMessage;
    EXPECT_EQ(rosterNames(b.agent), std::vector<std::string>{"reader"});
    EXPECT_NE(std::string(agentTool(b.agent).sDescription).find("Roster: reader - a legacy helper."),
              std::string::npos);
    // The last removal publishes an empty roster and takes the tool away.
    ASSERT_TRUE(tarnAgentUnregisterSubagentType(b.agent, "reader", &e)) << e.sMessage;
    EXPECT_EQ(tarnAgentSubagentTypeCount(b.agent), 0u);
    EXPECT_EQ(agentTool(b.agent).sName, nullptr);
    EXPECT_GT(rosterGeneration(b.agent), before.roster);
}

TEST(Roster, GenerationsAreImmutableAndFresh)
{
    Bench b;
    tarn_subagent_definition_config one = definition("one");
    tarn_error e;
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, &one, 1, &e));
    tarn_subagent_catalog *first = tarnAgentSubagentCatalogSnapshot(b.agent);
    tarn_tool_catalog *firstTools = tarnAgentToolCatalogSnapshot(b.agent);
    tarn_subagent_definition_config two[] = {definition("two"), definition("three")};
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, two, 2, &e));
    EXPECT_GT(rosterGeneration(b.agent), tarnSubagentCatalogGeneration(first));
    EXPECT_GT(tarnAgentToolRegistryGeneration(b.agent), tarnToolCatalogGeneration(firstTools));
    // The retained generations still read as published.
    tarn_subagent_definition_info info;
    tarnSubagentDefinitionInfoInit(&info);
    ASSERT_EQ(tarnSubagentCatalogCount(first), 1u);
    ASSERT_TRUE(tarnSubagentCatalogDefinitionAt(first, 0, &info));
    EXPECT_STREQ(info.sName, "one");
    tarn_tool_info tool;
    bool found = false;
    for (size_t i = 0; tarnToolCatalogToolAt(firstTools, i, &tool); i++)
        found = found || std::string(tool.sDescription).find("Roster: one - ") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_EQ(tarnSubagentCatalogRef(first), first);
    tarnSubagentCatalogRelease(first);
    tarnSubagentCatalogRelease(first);
    tarnToolCatalogRelease(firstTools);
    // Replacing with nothing removes the tool.
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, nullptr, 0, &e));
    EXPECT_EQ(agentTool(b.agent).sName, nullptr);
}

TEST(Roster, WhitelistsMustNameParentTools)
{
    const char *missing[] = {"read", "nowhere"};
    const char *present[] = {"read", "agent"};
    tarn_subagent_definition_config c = definition("scout");
    tarn_error e;
    {
        Bench b;
        b.add("read", TARN_TOOL_EFFECT_READ, {answer("r")});
        c.psTools = missing;
        c.iToolCount = 2;
        State before = stateOf(b.agent);
        EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e));
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, "subagent definition names an unavailable parent tool");
        EXPECT_EQ(stateOf(b.agent), before);
        c.psTools = present;
        EXPECT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e)) << e.sMessage;
    }
    {
        // With an extension the host composes child tools itself.
        Settings s;
        s.onExtension = extensionOk;
        Bench b(s);
        c.psTools = missing;
        EXPECT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e)) << e.sMessage;
    }
}

TEST(Roster, ChangesWaitForTheRunToEnd)
{
    Bench b;
    tarn_subagent_type type = legacy("helper");
    tarn_error e;
    ASSERT_TRUE(tarnAgentRegisterSubagentType(b.agent, &type, &e));
    ASSERT_TRUE(tarnAgentRunBegin(b.agent, &e));
    State before = stateOf(b.agent);
    tarn_subagent_definition_config c = definition("scout");
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e));
    expectError(e, TARN_ERROR_CONTEXT, "subagent definitions cannot change while a run is active or closing");
    type.sName = "other";
    EXPECT_FALSE(tarnAgentRegisterSubagentType(b.agent, &type, &e));
    expectError(e, TARN_ERROR_CONTEXT, "subagent types cannot change while a run is active");
    EXPECT_FALSE(tarnAgentUnregisterSubagentType(b.agent, "helper", &e));
    expectError(e, TARN_ERROR_CONTEXT, "subagent types cannot change while a run is active");
    EXPECT_EQ(stateOf(b.agent), before);
    // Snapshots are still served during the run.
    EXPECT_EQ(tarnAgentSubagentTypeCount(b.agent), 1u);
    tarnAgentRunEnd(b.agent);
    EXPECT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e)) << e.sMessage;
}

TEST(Roster, CatalogueLimitAndNameCollision)
{
    Settings s;
    s.catalogLimit = 2;
    Bench b(s);
    b.add("read", TARN_TOOL_EFFECT_READ, {answer("r")});
    b.add("grep", TARN_TOOL_EFFECT_READ, {answer("g")});
    tarn_subagent_definition_config c = definition("scout");
    tarn_error e;
    State before = stateOf(b.agent);
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e));
    expectError(e, TARN_ERROR_LIMIT, "subagent roster would exceed the agent tool-catalog limit");
    EXPECT_EQ(stateOf(b.agent), before);
    EXPECT_EQ(tarnAgentSubagentTypeCount(b.agent), 0u);

    // A host tool already called "agent" keeps its name.
    Bench other;
    other.add("agent", TARN_TOOL_EFFECT_READ, {answer("mine")});
    before = stateOf(other.agent);
    EXPECT_FALSE(tarnAgentReplaceSubagentDefinitions(other.agent, &c, 1, &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(stateOf(other.agent), before);
}

// Fails each allocation of op in turn: every failure reports memory and
// leaves roster, catalogue and heap as they were; undo follows the success.
void sweep(tarn_agent *agent, tarn_error *e, const std::function<bool()> &op, const std::function<void()> &undo)
{
    for (uint64_t n = 0;; n++) {
        State before = stateOf(agent);
        size_t live = liveBlocks();
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        bool ok = op();
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            ASSERT_TRUE(ok) << e->sMessage;
            EXPECT_GT(n, 0u) << "the operation allocated nothing";
            undo();
            return;
        }
        ASSERT_FALSE(ok) << "allocation " << n;
        EXPECT_EQ(e->eCode, TARN_ERROR_OUT_OF_MEMORY) << e->sMessage;
        EXPECT_EQ(stateOf(agent), before) << "allocation " << n;
        EXPECT_EQ(liveBlocks(), live) << "allocation " << n;
    }
}

TEST(Roster, AllocationFailuresLeaveTheRosterAlone)
{
    Bench b;
    b.add("read", TARN_TOOL_EFFECT_READ, {answer("r")});
    const char *tools[] = {"read"};
    tarn_subagent_definition_config defs[] = {definition("one"), definition("two")};
    defs[0].psTools = tools;
    defs[0].iToolCount = 1;
    tarn_error e;
    sweep(b.agent, &e, [&] { return tarnAgentReplaceSubagentDefinitions(b.agent, defs, 2, &e); }, [] {});
    tarn_subagent_type type = legacy("three");
    sweep(b.agent, &e, [&] { return tarnAgentRegisterSubagentType(b.agent, &type, &e); },
          [&] { EXPECT_TRUE(tarnAgentUnregisterSubagentType(b.agent, "three", &e)); });
    sweep(b.agent, &e, [&] { return tarnAgentUnregisterSubagentType(b.agent, "two", &e); }, [] {});
    EXPECT_EQ(rosterNames(b.agent), std::vector<std::string>{"one"});
}

std::string toolNames(const tarn_tool_catalog *catalog)
{
    std::string out;
    tarn_tool_info info;
    for (size_t i = 0; tarnToolCatalogToolAt(catalog, i, &info); i++)
        out += std::string(i ? "," : "") + info.sName;
    return out;
}

TEST(Roster, ChildFilterSelectsAndChecks)
{
    Bench b;
    b.add("read", TARN_TOOL_EFFECT_READ, {answer("r")});
    b.add("write", TARN_TOOL_EFFECT_WORKSPACE_WRITE, {answer("w")});
    b.add("fetch", TARN_TOOL_EFFECT_NETWORK, {answer("f")});
    tarn_subagent_definition_config c = definition("scout");
    tarn_error e;
    ASSERT_TRUE(tarnAgentReplaceSubagentDefinitions(b.agent, &c, 1, &e));
    tarn_tool_catalog *parent = tarnAgentToolCatalogSnapshot(b.agent);
    ASSERT_EQ(toolNames(parent), "read,write,fetch,agent");

    const char *fetchRead[] = {"fetch", "read"};
    const char *agentOnly[] = {"agent"};
    struct Case {
        const char *what;
        const char *const *whitelist;
        size_t count;
        tarn_tool_effects mask;
        const char *expected;
    };
    const Case cases[] = {
        {"everything within all effects", nullptr, 0, TARN_TOOL_EFFECTS_ALL, "read,write,fetch"},
        {"read-only mask", nullptr, 0, TARN_TOOL_EFFECT_READ, "read"},
        {"whitelist keeps parent order", fetchRead, 2, TARN_TOOL_EFFECTS_ALL, "read,fetch"},
        {"whitelist within the mask", fetchRead, 2, TARN_TOOL_EFFECT_READ, "read"},
        {"the agent tool never passes", agentOnly, 1, TARN_TOOL_EFFECTS_ALL, ""},
        {"an empty list passes nothing", fetchRead, 0, TARN_TOOL_EFFECTS_ALL, ""},
    };
    for (const Case &k : cases) {
        tarn_tool_catalog *child =
            tarn::childCatalogFilter(parent, 77, k.whitelist, k.count, k.mask, b.agent, b.agent, &e);
        ASSERT_NE(child, nullptr) << k.what << ": " << e.sMessage;
        EXPECT_EQ(toolNames(child), k.expected) << k.what;
        EXPECT_EQ(tarnToolCatalogGeneration(child), 77u);
        tarnToolCatalogRelease(child);
    }

    const char *empty[] = {""};
    const char *twice[] = {"read", "read"};
    const char *unknown[] = {"nowhere"};
    struct Refusal {
        const tarn_tool_catalog *catalog;
        uint64_t generation;
        const char *const *whitelist;
        size_t count;
        tarn_tool_effects mask;
        const char *message;
    };
    const Refusal refusals[] = {
        {nullptr, 1, nullptr, 0, 1, "invalid subagent tool-catalog filter"},
        {parent, 0, nullptr, 0, 1, "invalid subagent tool-catalog filter"},
        {parent, 1, nullptr, 1, 1, "invalid subagent tool-catalog filter"},
        {parent, 1, nullptr, 0, 256, "invalid subagent tool-catalog filter"},
        {parent, 1, empty, 1, 1, "subagent tool whitelist contains an empty name"},
        {parent, 1, twice, 2, 1, "subagent tool whitelist contains a duplicate name"},
        {parent, 1, unknown, 1, 1, "subagent tool whitelist names an unavailable parent tool"},
    };
    for (const Refusal &r : refusals) {
        EXPECT_EQ(tarn::childCatalogFilter(r.catalog, r.generation, r.whitelist, r.count, r.mask, b.agent, b.agent,
                                           &e),
                  nullptr);
        expectError(e, TARN_ERROR_INVALID_ARGUMENT, r.message);
    }
    tarnToolCatalogRelease(parent);
}

// Pins counted per owner: the parent and the child are two such owners.
struct Pins {
    int retained = 0;
    int released = 0;
    bool refuse = false;
};

bool pinRetain(void *data)
{
    auto *p = static_cast<Pins *>(data);
    if (p->refuse)
        return false;
    p->retained++;
    return true;
}

void pinRelease(void *data) { static_cast<Pins *>(data)->released++; }

tarn_result pinTool(void *, const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *)
{
    return tarnToolOutputFail(o, "x");
}

TEST(Roster, ChildFilterRebindsTheParentsTools)
{
    Pins parentPins, childPins, hostPins;
    tarn_runtime *rt = createRuntime();
    tarn_error e;
    tarn_tool_definition own{};
    own.sName = "own";
    own.sDescription = "d";
    own.sParametersJson = "{}";
    own.uEffects = TARN_TOOL_EFFECT_READ;
    own.OnExecute = pinTool;
    own.pUserData = &parentPins;
    own.OnOwnerRetain = pinRetain;
    own.OnOwnerRelease = pinRelease;
    tarn_tool_definition host = own;
    host.sName = "host";
    host.pUserData = &hostPins;
    ASSERT_TRUE(tarnRuntimeRegisterTool(rt, &own, &e)) << e.sMessage;
    ASSERT_TRUE(tarnRuntimeRegisterTool(rt, &host, &e)) << e.sMessage;
    tarn_tool_catalog *parent = tarnRuntimeToolCatalogSnapshot(rt);
    int parentBefore = parentPins.retained, hostBefore = hostPins.retained;

    // The user data stands for the agents: "own" belongs to the parent.
    auto *parentAgent = reinterpret_cast<tarn_agent *>(&parentPins);
    auto *childAgent = reinterpret_cast<tarn_agent *>(&childPins);
    tarn_tool_catalog *child =
        tarn::childCatalogFilter(parent, 5, nullptr, 0, TARN_TOOL_EFFECTS_ALL, parentAgent, childAgent, &e);
    ASSERT_NE(child, nullptr) << e.sMessage;
    EXPECT_EQ(childPins.retained, 1);
    EXPECT_EQ(parentPins.retained, parentBefore);
    EXPECT_EQ(hostPins.retained, hostBefore + 1);
    tarnToolCatalogRelease(child);
    EXPECT_EQ(childPins.released, 1);

    childPins.refuse = true;
    EXPECT_EQ(tarn::childCatalogFilter(parent, 6, nullptr, 0, TARN_TOOL_EFFECTS_ALL, parentAgent, childAgent, &e),
              nullptr);
    expectError(e, TARN_ERROR_CONTEXT, "rebound tool callback owner is no longer retainable");
    tarnToolCatalogRelease(parent);
    tarnRuntimeRelease(rt);
    EXPECT_EQ(parentPins.retained, parentPins.released);
    EXPECT_EQ(hostPins.retained, hostPins.released);
    EXPECT_EQ(childPins.retained, childPins.released);
}

}  // namespace
