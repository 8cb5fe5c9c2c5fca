/* Building and running one delegated child: its session cloned from the
 * parent's and clamped, its definition and options derived from the
 * parent and the roster entry, the inherited scopes and identity, the
 * host's CHILD phases, the filtered catalogue, the run and the report cut
 * to the entry's budget. The child owns its session from creation on. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

constexpr const char *kReportMarker = "\n[delegation report truncated by the type budget]";
constexpr const char *kOutOfMemory = "delegation ran out of memory";

bool fail(tarn_error *error, tarn_error_code code, const char *message)
{
    tarnErrorSet(error, code, message);
    return false;
}

template <class T> T smaller(T a, T b) { return a < b ? a : b; }

/* The child's definition. */
tarn_agent_definition *childDefinition(const DelegationJob &job, tarn_error *error)
{
    const tarn_agent &p = *job.parent;
    const SubagentEntry &e = *job.entry;
    tarn_agent_definition_config c;
    tarnAgentDefinitionConfigInit(&c);
    c.sId = e.name;
    c.sSystemPrompt = e.systemPrompt;
    c.sModel = e.model ? e.model : p.model;
    c.sReasoningEffort = e.reasoningEffort ? e.reasoningEffort : p.reasoningEffort;
    c.eApprovalMode = e.readOnly ? TARN_APPROVAL_READ_ONLY : p.policy.approvalMode;
    c.eEolPolicy = p.policy.eolPolicy;
    c.uCommandTimeoutMs = p.policy.commandTimeoutMs;
    c.uRepeatedToolBatchLimit = p.policy.repeatedToolBatchLimit;
    c.uConsecutiveFailureLimit = p.policy.consecutiveFailureLimit;
    c.uMaxManagedTasks = p.policy.maxManagedTasks;
    c.uMaxParallelTools = p.policy.maxParallelTools;
    c.uCompletionVerificationRetries = p.policy.completionVerificationRetries;
    c.uCompactionQualityRetries = p.policy.compactionQualityRetries;
    c.iMaxInlineToolBytes = p.policy.maxInlineToolBytes;
    c.iMaxCapturedCommandBytes = p.policy.maxCapturedCommandBytes;
    c.uMaxAgentTurns = e.maxTurns;
    c.uMaxSubagentDepth = job.delegation->depthLimit;
    c.uMaxConcurrentSubagents = job.delegation->concurrencyLimit;
    c.bAllowArtifactWrites = p.policy.allowArtifactWrites && (!e.readOnly || p.artifactStore);
    c.bRequireVerificationAfterWrite = p.policy.requireVerificationAfterWrite || e.requireVerificationAfterWrite;
    c.bInjectSystemPrompt = true;
    c.bRegisterBuiltinTools = false;
    c.bAutoSaveSession = false;
    return tarnAgentDefinitionCreate(&c, error);
}

/* The child over the job's session, with every binding of the
 * parent; the session becomes the child's. */
tarn_agent *childCreate(DelegationJob &job, tarn_agent_definition *definition, tarn_error *error)
{
    const tarn_agent &p = *job.parent;
    tarn_agent_options o;
    tarnAgentOptionsInit(&o);
    o.pClient = p.client;
    o.pSession = job.session;
    o.sWorkspaceRoot = p.workspaceRoot;
    o.sArtifactDirectory = p.artifactDirectory;
    o.pArtifactStore = p.artifactStore;
    o.pCancel = job.task ? job.task->cancel : job.cancel;
    o.uDeadline = job.deadline;
    o.OnApproval = p.onApproval;
    o.pApprovalUserData = p.approvalUserData;
    o.OnPermission = p.onPermission;
    o.pPermissionUserData = p.permissionUserData;
    o.OnHook = p.onHook;
    o.pHookUserData = p.hookUserData;
    o.OnEvent = p.onEvent;
    o.pEventUserData = p.eventUserData;
    o.OnModelComplete = p.onModelComplete;
    o.pModelUserData = p.modelUserData;
    o.OnExtension = p.onExtension;
    o.pExtensionUserData = p.extensionUserData;
    o.pOwnerUserData = p.ownerUserData;
    o.OnOwnerRetain = p.onOwnerRetain;
    o.OnOwnerRelease = p.onOwnerRelease;
    // A child whose catalogue keeps the python tool needs the same interpreter.
    o.sPythonPath = p.pythonPath;
    tarn_agent *child = tarnAgentCreateWithRuntime(p.runtime, definition, &o, error);
    if (child) {
        child->ownedSession = job.session;
        job.session = nullptr;
    }
    return child;
}

/* The child's place in the tree: depth, delegation id, the parent's turn,
 * run and task, and whether it may delegate further. */
void childIdentity(const DelegationJob &job, tarn_agent *child)
{
    uint32_t depth;
    uint64_t taskId;
    {
        LockGuard guard(job.parent->stateLock);
        depth = job.parent->agentDepth;
        taskId = job.parent->taskId;
    }
    LockGuard guard(child->stateLock);
    child->agentDepth = depth + 1;
    child->delegationId = tarnIdNext(&job.delegation->nextDelegationId);
    child->parentAgentTurn = job.parentTurn;
    child->parentRunId = job.parentRunId;
    child->taskId = job.task ? job.task->id : taskId;
    child->mayNotWaitForRecovery = !job.task;
    child->mayDelegate = job.entry->allowDelegation;
}

/* The CHILD and CHILD_READY phases; a refusal without a reason gets one. */
bool raise(tarn_agent *child, tarn_agent_extension_context *context, tarn_error *error)
{
    if (agentExtension(child, context, error) == TARN_RESULT_OK)
        return true;
    if (error->eCode == TARN_ERROR_NONE)
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "the host extension refused the delegation");
    return false;
}

/* The host may replace the prompt, the tools and their owner, and
 * the approval mode of a child that may write. */
bool raiseChild(DelegationJob &job, tarn_agent *child, CatalogGeneration **tools, tarn_agent **owner,
                tarn_error *error)
{
    tarn_agent_extension_context context{};
    context.ePhase = TARN_EXTENSION_CHILD;
    context.pParent = job.parent;
    context.pParentSnapshot = job.parentSnapshot;
    char *prompt = job.prompt;
    context.psDelegationPrompt = &prompt;
    context.pDelegationTools = job.catalog;
    context.pDelegationToolOwner = job.parent;
    bool ok = raise(child, &context, error);
    if (prompt && prompt != job.prompt) {
        tuzFree(job.prompt);
        job.prompt = prompt;
    }
    if (!ok)
        return false;
    *tools = context.pDelegationTools;
    *owner = context.pDelegationToolOwner;
    if (context.bOverrideDelegationApproval && !job.entry->readOnly) {
        LockGuard guard(child->stateLock);
        child->policy.approvalMode = context.eDelegationApproval;
    }
    return true;
}

bool whitelistNames(const SubagentEntry &e, const char *name)
{
    for (size_t i = 0; i < e.toolCount; i++)
        if (strcmp(e.tools[i], name) == 0)
            return true;
    return false;
}

/* The filtered catalogue, the child's own "agent" tool when
 * it may delegate further, and the tree's roster and state. */
bool childTools(DelegationJob &job, tarn_agent *child, CatalogGeneration *tools, tarn_agent *owner,
                tarn_error *error)
{
    const SubagentEntry &e = *job.entry;
    static const char *const kNone[1] = {nullptr};
    const char *const *whitelist = e.toolCount ? e.tools : e.explicitTools ? kNone : nullptr;
    tarn_runtime *rt = child->runtime;
    CatalogGeneration *catalog = childCatalogFilter(tools, tarnIdNext(&rt->nextCatalogGeneration), whitelist,
                                                    e.toolCount, e.allowedEffects, owner, child, error);
    if (!catalog)
        return false;

    uint32_t limit = e.maxDepth && e.maxDepth < job.delegation->depthLimit ? e.maxDepth : job.delegation->depthLimit;
    bool named = e.toolCount ? whitelistNames(e, kAgentToolName) : !e.explicitTools;
    bool delegates = e.allowDelegation && (e.allowedEffects & TARN_TOOL_EFFECT_AGENT_DELEGATION) &&
                     child->agentDepth < limit && named;
    Owned<char> description(delegates ? rosterToolDescription(job.roster) : nullptr);
    if (delegates && !description.p) {
        catalogRelease(catalog);
        tuzClearError();
        return fail(error, TARN_ERROR_OUT_OF_MEMORY, kOutOfMemory);
    }
    CatalogGeneration *replaced[2] = {nullptr, nullptr};
    SubagentRoster *oldRoster = nullptr;
    DelegationState *oldState = nullptr;
    bool ok = true;
    {
        LockGuard guard(child->stateLock);
        child->policy.maxSubagentDepth = limit;
        replaced[0] = agentCatalogSwap(child, catalog);
        if (delegates) {
            tarn_tool_definition tool = rosterToolDefinition(child, description.p);
            CatalogGeneration *withAgent = agentCatalogReplaced(child, kAgentToolSource, &tool, 1, error);
            ok = withAgent != nullptr;
            if (ok)
                replaced[1] = agentCatalogSwap(child, withAgent);
        }
        if (ok) {
            oldRoster = child->roster;
            child->roster = tarnSubagentCatalogRef(job.roster);
            oldState = child->delegation;
            refAdd(job.delegation->refs);
            child->delegation = job.delegation;
            child->ownsDelegation = false;
        }
    }
    catalogRelease(replaced[0]);
    catalogRelease(replaced[1]);
    rosterRelease(oldRoster);
    delegationRelease(oldState);
    if (!ok && error->eCode == TARN_ERROR_OUT_OF_MEMORY)
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kOutOfMemory);
    return ok;
}

/* The run, its outcome and the report. */
bool childRun(DelegationJob &job, tarn_agent *child, tarn_error *error)
{
    tarn_run_result result{};
    tarn_error runError;
    job.result = tarnAgentRun(child, job.prompt, &result, &runError);
    job.success = job.result == TARN_RESULT_OK;
    job.report = result.sFinalText;
    result.sFinalText = nullptr;
    tarnRunResultUnit(&result);
    if (!job.success && (!job.report || !*job.report)) {
        tuzFree(job.report);
        job.report = copyString(runError.sMessage[0] ? runError.sMessage : "delegation failed");
        if (!job.report) {
            tuzClearError();
            return fail(error, TARN_ERROR_OUT_OF_MEMORY, kOutOfMemory);
        }
    }
    bool cut = false;
    char *report = reportCut(job.report, job.entry->maxFinalBytes, kReportMarker, &cut);
    if (!report) {
        tuzClearError();
        return fail(error, TARN_ERROR_OUT_OF_MEMORY, kOutOfMemory);
    }
    if (cut) {
        tuzFree(job.report);
        job.report = report;
    }
    return true;
}

}  // namespace

void childSessionClamp(pova_session_config *c, uint64_t window, uint64_t maxInput, uint32_t maxOutput)
{
    if (window)
        c->uContextWindowTokens = window;
    if (maxInput)
        c->uMaxInputTokens = maxInput;
    if (maxOutput)
        c->uMaxOutputTokens = maxOutput;
    uint64_t w = c->uContextWindowTokens;
    c->uMaxInputTokens = smaller(c->uMaxInputTokens, w);
    if (c->uMaxOutputTokens > w)
        c->uMaxOutputTokens = static_cast<uint32_t>(w);
    uint64_t safety = smaller(povaSessionComputeSafetyReserve(w), w / 16);
    if (c->uSafetyReserveTokens > safety)
        c->uSafetyReserveTokens = static_cast<uint32_t>(safety);
    uint32_t output = smaller(povaSessionComputeOutputReserve(w, c->uMaxOutputTokens), c->uMaxOutputTokens);
    c->uOutputReserveTokens = smaller(c->uOutputReserveTokens, output);
    c->uSummaryMaxTokens = smaller(c->uSummaryMaxTokens, c->uMaxOutputTokens);
    c->uSummaryMinTokens = smaller(c->uSummaryMinTokens, c->uSummaryMaxTokens);
}

bool childInherit(tarn_agent *parent, tarn_agent *child, bool mcp, tarn_error *error)
{
    /* The parent may be idle again (a background child), so its settings
     * are read under its lock; the child's setters take the child's. */
    LockGuard guard(parent->stateLock);
    if (!guard.held) {
        tuzClearError();
        return fail(error, TARN_ERROR_CONTEXT, "agent state is unavailable");
    }
    bool ok = tarnAgentSetProcessOwner(child, parent->processOwnerAcquire, parent->processOwnerRelease,
                                       parent->processOwnerUserData, error);
    if (ok && parent->fileScope)
        ok = tarnAgentSetFileScope(child, parent->fileScope, error);
    else if (ok)
        ok = tarnAgentAllowExternalPaths(child, parent->allowExternalPaths, error);
    if (ok && mcp && parent->mcpScopeSet)
        ok = tarnAgentSetMcpServers(child, parent->mcpScope, parent->mcpScopeCount, error);
    for (size_t i = 0; ok && i < parent->mountCount; i++)
        ok = tarnAgentMountDirectory(child, parent->mounts[i].alias, parent->mounts[i].directory, error);
    return ok;
}

char *reportCut(char *text, size_t limit, const char *marker, bool *cut)
{
    size_t length = text ? strlen(text) : 0;
    *cut = length > limit;
    if (!*cut)
        return text;
    size_t n = smaller(limit, strlen(marker));
    /* Never end inside a character: the report goes back to a model. */
    size_t head = utf8CutBack(text, length, limit - n);
    tarn_text out{};
    if (!textReserve(&out, head + n) || !textAppend(&out, text, head) || !textAppend(&out, marker, n)) {
        textUnit(&out);
        return nullptr;
    }
    return textTake(&out);
}

bool delegationSessionCreate(DelegationJob *job, tarn_error *error)
{
    tarn_agent *parent = job->parent;
    pova_session_config config;
    if (!povaSessionGetConfig(parent->session, &config))
        return fail(error, TARN_ERROR_CONTEXT, "failed to clone the session config");
    config.sSnapshotPath = nullptr;
    const SubagentEntry &e = *job->entry;
    childSessionClamp(&config, e.contextWindowTokens, e.maxInputTokens, e.maxOutputTokens);
    pova_error modelError;
    povaErrorInit(&modelError);
    job->session = povaSessionCreate(&config, &modelError);
    if (!job->session) {
        tuzClearError();
        return fail(error, TARN_ERROR_CONTEXT,
                    modelError.sMessage[0] ? modelError.sMessage : "failed to create the delegation session");
    }
    if (!parent->client && !parent->onModelComplete && !povaSessionForwardDriver(job->session, parent->session))
        return fail(error, TARN_ERROR_CONTEXT, "failed to inherit the parent model boundary");
    return true;
}

}  // namespace tarn

using namespace tarn;

extern "C" bool tarnDelegationRun(DelegationJob *job, tarn_error *error)
{
    tarnErrorInit(error);
    if (!job || !job->parent || !job->entry || !job->roster || !job->catalog || !job->delegation)
        return fail(error, TARN_ERROR_INVALID_ARGUMENT, "incomplete delegation arguments");
    job->result = TARN_RESULT_ERROR;
    job->success = false;
    if (!job->session && !delegationSessionCreate(job, error))
        return false;
    tarn_agent_definition *definition = childDefinition(*job, error);
    if (!definition)
        return false;
    tarn_agent *child = childCreate(*job, definition, error);
    bool ran = false;
    CatalogGeneration *tools = nullptr;
    tarn_agent *owner = nullptr;
    if (child && childInherit(job->parent, child, true, error)) {
        childIdentity(*job, child);
        tarn_agent_extension_context ready{};
        ready.ePhase = TARN_EXTENSION_CHILD_READY;
        ready.pParent = job->parent;
        ready.pParentSnapshot = job->parentSnapshot;
        ran = raiseChild(*job, child, &tools, &owner, error) && childTools(*job, child, tools, owner, error) &&
              raise(child, &ready, error) && childRun(*job, child, error);
    }
    tarnAgentDestroy(child);
    tarnAgentDefinitionRelease(definition);
    return ran;
}
