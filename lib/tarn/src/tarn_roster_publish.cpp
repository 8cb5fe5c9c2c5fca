/* Roster changes: replacement, legacy registration and removal. Each
 * builds a new generation and publishes it with a rebuilt "agent" tool in
 * one step under the agent's state lock; on any failure the agent keeps
 * its roster and catalogue, and the replaced ones are released after
 * unlocking. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

constexpr const char *kDescriptionHead =
    "Delegate a self-contained task to a configured subagent with a fresh context; only its final report returns to "
    "this session. Roster: ";
constexpr const char *kDescriptionTail =
    ". Foreground is the default; background=true is accepted only by definitions that allow it and returns a "
    "task_id for wait/status/stop.";
constexpr const char *kAgentToolSchema =
    "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"},\"prompt\":{\"type\":\"string\"},"
    "\"background\":{\"type\":\"boolean\"},\"notify\":{\"type\":\"string\",\"maxLength\":500},"
    "\"remind_after_ms\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":3600000}},"
    "\"required\":[\"name\",\"prompt\"],\"additionalProperties\":false}";
constexpr const char *kRosterLimit = "subagent roster exceeds the 256-definition limit";
constexpr const char *kTypeBusy = "subagent types cannot change while a run is active";

/* What a change says when the agent is unavailable or busy, and when it
 * failed without a more precise error. */
struct ChangeTexts {
    tarn_error_code unavailableCode;
    const char *unavailable;
    const char *busy;
    const char *failure;
};

bool fail(tarn_error *error, tarn_error_code code, const char *message)
{
    tarnErrorSet(error, code, message);
    return false;
}

/* Publication step 1: without an extension every whitelisted name is a
 * tool of the agent's catalogue or "agent". */
bool whitelistsAvailable(tarn_agent *agent, const SubagentRoster *roster)
{
    if (agent->onExtension)
        return true;
    for (size_t i = 0; i < roster->count; i++) {
        const SubagentEntry &e = roster->entries[i];
        for (size_t k = 0; k < e.toolCount; k++)
            if (strcmp(e.tools[k], kAgentToolName) != 0 && !catalogFind(agent->catalog, e.tools[k]))
                return false;
    }
    return true;
}

/* Publication steps 1 to 3: the catalogue the roster needs. */
CatalogGeneration *rosterCatalog(tarn_agent *agent, const SubagentRoster *roster, tarn_error *error)
{
    if (!whitelistsAvailable(agent, roster)) {
        fail(error, TARN_ERROR_INVALID_ARGUMENT, "subagent definition names an unavailable parent tool");
        return nullptr;
    }
    char *description = nullptr;
    if (roster->count && !(description = rosterToolDescription(roster))) {
        tuzClearError();
        fail(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build the subagent roster tool");
        return nullptr;
    }
    tarn_tool_definition tool = rosterToolDefinition(agent, description);
    CatalogGeneration *catalog = agentCatalogReplaced(agent, kAgentToolSource, &tool, roster->count ? 1 : 0, error);
    tuzFree(description);
    if (!catalog && error->eCode == TARN_ERROR_LIMIT)
        fail(error, TARN_ERROR_LIMIT, "subagent roster would exceed the agent tool-catalog limit");
    return catalog;
}

/* Runs build(current roster, fresh generation number) under the state
 * lock and publishes what it returns. */
template <class Build> bool change(tarn_agent *agent, const ChangeTexts &texts, Build build, tarn_error *error)
{
    SubagentRoster *oldRoster = nullptr;
    CatalogGeneration *oldCatalog = nullptr;
    {
        LockGuard guard(agent->stateLock);
        if (!guard.held) {
            tuzClearError();
            return fail(error, texts.unavailableCode, texts.unavailable);
        }
        if (agent->running || agent->closing)
            return fail(error, TARN_ERROR_CONTEXT, texts.busy);
        SubagentRoster *roster = build(agent->roster, tarnIdNext(&agent->runtime->nextRosterGeneration));
        CatalogGeneration *catalog = roster ? rosterCatalog(agent, roster, error) : nullptr;
        if (catalog) {
            oldCatalog = agentCatalogSwap(agent, catalog);
            oldRoster = agent->roster;
            agent->roster = roster;
        } else {
            rosterRelease(roster);
        }
    }
    if (!oldRoster && error->eCode == TARN_ERROR_NONE)
        fail(error, TARN_ERROR_OUT_OF_MEMORY, texts.failure);
    catalogRelease(oldCatalog);
    rosterRelease(oldRoster);
    return oldRoster != nullptr;
}

/* A new generation of the old entries (all but skip) followed by extra,
 * when given; NULL with the error when memory runs out. */
SubagentRoster *rosterDerived(const SubagentRoster *old, uint64_t generation, const SubagentEntry *skip,
                              const tarn_subagent_definition_config *extra, tarn_error *error,
                              const char *failure)
{
    SubagentRoster *roster = rosterCreate(generation, old->count + 1);
    bool copied = roster != nullptr;
    tarn_subagent_definition_config view;
    for (size_t i = 0; copied && i < old->count; i++) {
        if (&old->entries[i] == skip)
            continue;
        subagentConfigFromEntry(old->entries[i], &view);
        copied = rosterAppend(roster, view);
    }
    if (copied && extra)
        copied = rosterAppend(roster, *extra);
    if (copied)
        return roster;
    rosterRelease(roster);
    tuzClearError();
    fail(error, TARN_ERROR_OUT_OF_MEMORY, failure);
    return nullptr;
}

}  // namespace

char *rosterToolDescription(const SubagentRoster *roster)
{
    tarn_text text{};
    bool ok = textAppendString(&text, kDescriptionHead);
    for (size_t i = 0; ok && i < roster->count; i++)
        ok = (!i || textAppendString(&text, "; ")) && textAppendString(&text, roster->entries[i].name) &&
             textAppendString(&text, " - ") && textAppendString(&text, roster->entries[i].description);
    if (ok && textAppendString(&text, kDescriptionTail))
        return textTake(&text);
    textUnit(&text);
    return nullptr;
}

tarn_tool_definition rosterToolDefinition(tarn_agent *agent, const char *description)
{
    tarn_tool_definition tool{};
    tool.sName = kAgentToolName;
    tool.sDescription = description;
    tool.sParametersJson = kAgentToolSchema;
    tool.uEffects = TARN_TOOL_EFFECT_AGENT_DELEGATION;
    tool.OnExecute = tarnToolAgent;
    tool.pUserData = agent;
    tool.sSource = kAgentToolSource;
    tool.OnDescribePermissions = tarnBuiltinDescribePermissions;
    return tool;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

tarn_subagent_catalog *tarnAgentSubagentCatalogSnapshot(tarn_agent *pAgent)
{
    if (!pAgent)
        return nullptr;
    LockGuard guard(pAgent->stateLock);
    if (!guard.held) {
        tuzClearError();
        return nullptr;
    }
    return tarnSubagentCatalogRef(pAgent->roster);
}

size_t tarnAgentSubagentTypeCount(tarn_agent *pAgent)
{
    if (!pAgent)
        return 0;
    LockGuard guard(pAgent->stateLock);
    if (!guard.held) {
        tuzClearError();
        return 0;
    }
    return pAgent->roster ? pAgent->roster->count : 0;
}

bool tarnAgentReplaceSubagentDefinitions(tarn_agent *pAgent, const tarn_subagent_definition_config *pDefinitions,
                                         size_t iCount, tarn_error *pError)
{
    tarn_error scratch;
    tarn_error *error = pError ? pError : &scratch;
    tarnErrorInit(error);
    constexpr const char *kUnavailable = "agent is null or unavailable";
    if (!pAgent)
        return fail(error, TARN_ERROR_INVALID_ARGUMENT, kUnavailable);
    if (iCount > kMaxSubagentDefinitions || (!pDefinitions && iCount))
        return fail(error, TARN_ERROR_LIMIT, kRosterLimit);
    for (size_t i = 0; i < iCount; i++) {
        if (!subagentDefinitionValid(&pDefinitions[i]))
            return fail(error, TARN_ERROR_INVALID_ARGUMENT, "invalid versioned subagent definition");
        for (size_t j = 0; j < i; j++)
            if (strcmp(pDefinitions[i].sName, pDefinitions[j].sName) == 0)
                return fail(error, TARN_ERROR_INVALID_ARGUMENT, "subagent roster contains a duplicate name");
    }
    constexpr const char *kFailure = "failed to build the subagent catalog generation";
    const ChangeTexts texts{TARN_ERROR_INVALID_ARGUMENT, kUnavailable,
                            "subagent definitions cannot change while a run is active or closing", kFailure};
    return change(pAgent, texts, [&](const SubagentRoster *, uint64_t generation) -> SubagentRoster * {
        SubagentRoster *roster = rosterCreate(generation, iCount);
        for (size_t i = 0; roster && i < iCount; i++) {
            if (!rosterAppend(roster, pDefinitions[i])) {
                rosterRelease(roster);
                roster = nullptr;
            }
        }
        if (!roster) {
            tuzClearError();
            fail(error, TARN_ERROR_OUT_OF_MEMORY, kFailure);
        }
        return roster;
    }, error);
}

bool tarnAgentRegisterSubagentType(tarn_agent *pAgent, const tarn_subagent_type *pType, tarn_error *pError)
{
    tarn_error scratch;
    tarn_error *error = pError ? pError : &scratch;
    tarnErrorInit(error);
    if (!pAgent || !pType)
        return fail(error, TARN_ERROR_INVALID_ARGUMENT, "agent and legacy subagent type are required");
    constexpr const char *kInvalid = "invalid legacy subagent type or unavailable agent";
    tarn_subagent_definition_config config;
    subagentConfigFromType(*pType, &config);
    if (!subagentDefinitionValid(&config))
        return fail(error, TARN_ERROR_INVALID_ARGUMENT, kInvalid);
    constexpr const char *kFailure = "failed to publish the legacy subagent type";
    const ChangeTexts texts{TARN_ERROR_INVALID_ARGUMENT, kInvalid, kTypeBusy, kFailure};
    return change(pAgent, texts, [&](const SubagentRoster *old, uint64_t generation) -> SubagentRoster * {
        if (rosterFind(old, config.sName)) {
            fail(error, TARN_ERROR_INVALID_ARGUMENT, "subagent type name is already registered");
            return nullptr;
        }
        if (old->count >= kMaxSubagentDefinitions) {
            fail(error, TARN_ERROR_LIMIT, kRosterLimit);
            return nullptr;
        }
        return rosterDerived(old, generation, nullptr, &config, error, kFailure);
    }, error);
}

bool tarnAgentUnregisterSubagentType(tarn_agent *pAgent, const char *sName, tarn_error *pError)
{
    tarn_error scratch;
    tarn_error *error = pError ? pError : &scratch;
    tarnErrorInit(error);
    if (!pAgent || !sName)
        return fail(error, TARN_ERROR_INVALID_ARGUMENT, "agent and name are required");
    constexpr const char *kFailure = "failed to remove the subagent type";
    const ChangeTexts texts{TARN_ERROR_OUT_OF_MEMORY, kFailure, kTypeBusy, kFailure};
    return change(pAgent, texts, [&](const SubagentRoster *old, uint64_t generation) -> SubagentRoster * {
        const SubagentEntry *gone = rosterFind(old, sName);
        if (!gone) {
            fail(error, TARN_ERROR_INVALID_ARGUMENT, "unknown subagent type");
            return nullptr;
        }
        return rosterDerived(old, generation, gone, nullptr, error, kFailure);
    }, error);
}

}  // extern "C"
