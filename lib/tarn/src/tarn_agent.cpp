/* Agent definitions and agents: the definition's policy with its defaults
 * and clamps, both creation paths, references and the final release, the
 * run-exclusion gate, cancellation and stop checks, event delivery under
 * the agent's callback lock, and the extension hook. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/path.h>

#include <new>

#include <stddef.h>

// Builds agents from a definition or from one flat configuration, and governs how they run, stop,
// report events and get freed. Both public creation calls end in createAgent, which validates,
// resolves the workspace root, lets assembleAgent acquire everything the agent owns, then prepares
// the session and the built-in tools. Agents and definitions are reference counted, and the last
// release frees them. stateLock guards the running and closing flags and the active run, whose
// token, deadline and event callback can take the place of the agent's own. eventLock serializes
// event callbacks and statistics reads; where both locks are needed, eventLock is taken first.
static_assert(sizeof(tarn_agent_definition_config) == 120, "tarn_agent_definition_config layout");
// Hosts fill these records themselves and state their size in uSize, so a changed size or field
// order breaks the contract with them, not just this build.
static_assert(sizeof(tarn_agent_options) == 200, "tarn_agent_options layout");
static_assert(sizeof(tarn_agent_config) == 304, "tarn_agent_config layout");

namespace tarn {

namespace {

constexpr const char *kPersona =
    "You are a careful coding agent. Inspect the workspace, use tools to make changes, run relevant tests, "
    "and continue until the user's task is complete.";
constexpr const char *kDefaultArtifactDirectory = ".hadro/artifacts";
constexpr const char *kAgentRequires = "agent requires a runtime, definition, session, and workspace root";
// These four are upper bounds only. Zero passes the checks because policyOf later turns it into
// the default.
constexpr uint32_t kMaxManagedTasks = 65536;
constexpr uint32_t kMaxParallelTools = 64;
constexpr uint32_t kMaxSubagentDepth = 16;
constexpr uint32_t kMaxConcurrentSubagents = 64;

/* Records from hosts built before the interpreter path end where it
 * starts; they are accepted and mean no interpreter. */
constexpr size_t kOptionsBaseSize = offsetof(tarn_agent_options, sPythonPath);
constexpr size_t kConfigBaseSize = offsetof(tarn_agent_config, sPythonPath);

// Reads the path only when uSize covers the whole pointer. A record that ends before or inside the
// field yields null, so nothing past the host's own memory is read.
template <class Record> const char *pythonPathOf(const Record *record)
{
    return record->uSize >= offsetof(Record, sPythonPath) + sizeof record->sPythonPath ? record->sPythonPath
                                                                                         : nullptr;
}

// Zero means "not set", so a field passed through here can't be configured as zero.
template <class T> T orDefault(T value, T fallback) { return value ? value : fallback; }

/* The policy fields of a definition config or a legacy config, which
 * share their names but not their layout. */
template <class Config> AgentPolicy policyOf(const Config &c, uint32_t managedTasks)
{
    AgentPolicy p{};
    p.approvalMode = c.eApprovalMode;
    p.eolPolicy = c.eEolPolicy;
    p.commandTimeoutMs = orDefault(c.uCommandTimeoutMs, 120000u);
    p.maxAgentTurns = c.uMaxAgentTurns;
    p.repeatedToolBatchLimit = orDefault(c.uRepeatedToolBatchLimit, 3u);
    p.consecutiveFailureLimit = orDefault(c.uConsecutiveFailureLimit, 5u);
    // Passed separately because the two records name this field differently, uMaxManagedTasks and
    // uMaxManagedProcesses.
    p.maxManagedTasks = orDefault(managedTasks, 8u);
    p.completionVerificationRetries = orDefault(c.uCompletionVerificationRetries, 2u);
    p.compactionQualityRetries = c.uCompactionQualityRetries;
    p.maxInlineToolBytes = orDefault(c.iMaxInlineToolBytes, size_t(64) << 10);
    p.maxCapturedCommandBytes = orDefault(c.iMaxCapturedCommandBytes, size_t(8) << 20);
    p.registerBuiltinTools = c.bRegisterBuiltinTools;
    p.autoSaveSession = c.bAutoSaveSession;
    p.allowArtifactWrites = c.bAllowArtifactWrites;
    p.requireVerificationAfterWrite = c.bRequireVerificationAfterWrite;
    p.injectSystemPrompt = c.bInjectSystemPrompt;
    p.maxParallelTools = orDefault(c.uMaxParallelTools, 4u);
    p.maxSubagentDepth = orDefault(c.uMaxSubagentDepth, 1u);
    p.maxConcurrentSubagents = orDefault(c.uMaxConcurrentSubagents, 4u);
    return p;
}

bool concurrencyLimitsValid(uint32_t parallel, uint32_t depth, uint32_t concurrent)
{
    return parallel <= kMaxParallelTools && depth <= kMaxSubagentDepth && concurrent <= kMaxConcurrentSubagents;
}

/* Writes the definition defaults shared by both configuration records. */
template <class Config> void writeDefaults(Config *c)
{
    c->uSize = sizeof *c;
    c->uAbiVersion = TARN_ABI_VERSION;
    c->uCommandTimeoutMs = 120000;
    c->uRepeatedToolBatchLimit = 3;
    c->uConsecutiveFailureLimit = 5;
    c->uCompletionVerificationRetries = 2;
    c->uCompactionQualityRetries = 1;
    c->iMaxInlineToolBytes = size_t(64) << 10;
    c->iMaxCapturedCommandBytes = size_t(8) << 20;
    c->bRegisterBuiltinTools = true;
    c->bAutoSaveSession = true;
    c->bAllowArtifactWrites = true;
    c->bRequireVerificationAfterWrite = true;
    c->bInjectSystemPrompt = false;
    c->uMaxParallelTools = 4;
    c->uMaxSubagentDepth = 1;
    c->uMaxConcurrentSubagents = 4;
}

// Also serves a half-built definition, whose missing strings are still null. The destructor is
// called by hand because the object was placed in a tuzCalloc block, which has to go back through
// tuzFree.
void freeDefinition(tarn_agent_definition *d)
{
    tuzFree(d->id);
    tuzFree(d->systemPrompt);
    tuzFree(d->model);
    tuzFree(d->reasoningEffort);
    d->~tarn_agent_definition();
    tuzFree(d);
}

tarn_agent_definition *createDefinition(const char *id, const char *prompt, const char *model,
                                        const char *effort, const AgentPolicy &policy, tarn_error *error)
{
    void *block = tuzCalloc(1, sizeof(tarn_agent_definition));
    auto *d = block ? new (block) tarn_agent_definition() : nullptr;
    if (d) {
        d->refs.store(1);
        d->policy = policy;
        d->id = copyString(id);
        d->systemPrompt = copyString(prompt);
        d->model = copyString(model);
        d->reasoningEffort = copyString(effort);
    }
    // Model and effort are optional: a null copy counts as failure only when there was a source
    // string. With model null and effort "high", only a missing effort copy fails.
    if (!d || !d->id || !d->systemPrompt || (model && !d->model) || (effort && !d->reasoningEffort)) {
        if (d)
            freeDefinition(d);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy agent definition");
        return nullptr;
    }
    return d;
}

/* The absolute artifact directory: an absolute setting cleaned, a relative
 * one joined to the workspace root. */
char *absoluteArtifactDirectory(const char *root, const char *directory)
{
    char *joined = tuzPathIsAbs(directory) ? copyString(directory) : tuzPathJoin(root, directory);
    if (!joined)
        return nullptr;
    char *clean = tuzPathClean(xstrview{joined, strlen(joined)}, XPATH_NATIVE);
    tuzFree(joined);
    return clean;
}

/* Everything but the host's pin goes; used by the final release and by a
 * creation that fails. */
void freeAgent(tarn_agent *a)
{
    // Python is shut down and the extension told before anything is released, because
    // agentExtension still reads the session, definition, cancel token and stateLock.
    tarnPythonShutdown(a);
    // The release phase is sent only if the owner was retained. A creation that failed earlier
    // stays silent, and so does an agent configured without an owner retain callback.
    if (a->onExtension && a->ownerRetained) {
        tarn_agent_extension_context context{};
        context.ePhase = TARN_EXTENSION_RELEASE;
        tarn_error scratch;
        tarnErrorInit(&scratch);
        agentExtension(a, &context, &scratch);
    }
    for (size_t i = 0; i < a->mountCount; i++) {
        tuzFree(a->mounts[i].alias);
        tuzFree(a->mounts[i].directory);
    }
    fileScopeRelease(a->fileScope);
    catalogRelease(a->catalog);
    rosterRelease(a->roster);
    delegationRelease(a->delegation);
    freeStringArray(a->mcpScope, a->mcpScopeCount);
    tuzFree(a->workspaceRoot);
    tuzFree(a->systemPrompt);
    tuzFree(a->sessionPath);
    tuzFree(a->artifactDirectory);
    tuzFree(a->artifactDirectoryAbsolute);
    tuzFree(a->model);
    tuzFree(a->reasoningEffort);
    tuzFree(a->pythonPath);
    artifactStoreRelease(a->artifactStore);
    if (a->cancel)
        tuzCancelDestroy(a->cancel);
    if (a->stateLock)
        tuzMutexDestroy(a->stateLock);
    if (a->eventLock)
        tuzMutexDestroy(a->eventLock);
    tarnAgentDefinitionRelease(a->definition);
    tarnRuntimeRelease(a->runtime);
    if (a->ownedSession)
        povaSessionDestroy(a->ownedSession);
    tuzFree(a->ownedFilter);
    // The callback and its data are copied out because the agent's memory is gone by the time they
    // are used. The owner is let go last, after everything that might still depend on it.
    bool release = a->ownerRetained && a->onOwnerRelease;
    tarn_owner_release_fn onOwnerRelease = a->onOwnerRelease;
    void *ownerUserData = a->ownerUserData;
    a->~tarn_agent();
    tuzFree(a);
    if (release)
        onOwnerRelease(ownerUserData);
}

/* Creation failed after the agent existed: release what was acquired. */
tarn_agent *failCreation(tarn_agent *a, tarn_error *error, tarn_error_code code, const char *message)
{
    freeAgent(a);
    tarnErrorSet(error, code, message);
    return nullptr;
}

/* Steps 3 to 6 of creation: the object, its shares, copies and callbacks. */
tarn_agent *assembleAgent(tarn_runtime *rt, tarn_agent_definition *def, const tarn_agent_config &c,
                          const AgentPolicy &policy, char *root, tarn_error *error)
{
    void *block = tuzCalloc(1, sizeof(tarn_agent));
    if (!block) {
        tuzFree(root);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate agent");
        return nullptr;
    }
    auto *a = new (block) tarn_agent();
    a->refs.store(1);
    a->workspaceRoot = root;
    a->runtime = tarnRuntimeRef(rt);
    a->definition = tarnAgentDefinitionRef(def);
    a->stateLock = tuzMutexCreate();
    a->eventLock = tuzMutexCreate();
    {
        // The catalog share is taken under the runtime's mainLock. If the lock can't be had, the
        // catalog stays null and the check below ends the creation.
        LockGuard guard(rt->mainLock);
        if (guard.held) {
            a->catalog = catalogRetain(rt->catalog);
            a->id = tarnIdNext(&rt->nextAgentId);
        }
    }
    // The agent keeps the entries, count and generation of the catalog it retained; that reference
    // keeps the snapshot alive until freeAgent.
    if (a->catalog) {
        a->catalogEntries = a->catalog->entries;
        a->catalogEntryCount = a->catalog->count;
        a->catalogGeneration = a->catalog->generation;
    }
    a->roster = rosterCreate(tarnIdNext(&rt->nextRosterGeneration));
    a->delegation = delegationCreate(policy.maxSubagentDepth, policy.maxConcurrentSubagents);
    a->ownsDelegation = a->delegation != nullptr;
    a->mayDelegate = true;
    if (!a->stateLock || !a->eventLock || !a->catalog || !a->roster || !a->delegation) {
        tuzClearError();
        return failCreation(a, error, TARN_ERROR_OUT_OF_MEMORY, "failed to initialize agent ownership");
    }

    const char *directory = c.sArtifactDirectory && *c.sArtifactDirectory ? c.sArtifactDirectory
                                                                           : kDefaultArtifactDirectory;
    a->systemPrompt = copyString(c.sSystemPrompt && *c.sSystemPrompt ? c.sSystemPrompt : kPersona);
    a->sessionPath = copyString(c.sSessionPath);
    a->artifactDirectory = copyString(directory);
    a->artifactDirectoryAbsolute = absoluteArtifactDirectory(root, directory);
    a->model = copyString(c.sModel);
    a->reasoningEffort = copyString(c.sReasoningEffort);
    // An empty path counts as no interpreter, and the check below uses the same test, so only a
    // failed copy of a real path is an error.
    a->pythonPath = c.sPythonPath && *c.sPythonPath ? copyString(c.sPythonPath) : nullptr;
    a->artifactStore = artifactStoreRetain(c.pArtifactStore);
    // Either way the agent has a token of its own, which freeAgent destroys. The host's token is
    // never stored, so it stays the host's to destroy.
    a->cancel = c.pCancel ? tuzCancelChild(c.pCancel) : tuzCancelCreate();
    a->deadline = c.uDeadline;
    if (!a->systemPrompt || (c.sSessionPath && !a->sessionPath) || !a->artifactDirectory ||
        !a->artifactDirectoryAbsolute || (c.sModel && !a->model) || (c.sReasoningEffort && !a->reasoningEffort) ||
        (c.sPythonPath && *c.sPythonPath && !a->pythonPath) || !a->cancel) {
        tuzClearError();
        return failCreation(a, error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy agent configuration");
    }

    // Host callbacks are stored only once all allocations have succeeded. Client and session are
    // plain pointers that freeAgent does not release, so the host must keep them valid for the
    // agent's lifetime.
    a->client = c.pClient;
    a->session = c.pSession;
    a->onApproval = c.OnApproval;
    a->approvalUserData = c.pApprovalUserData;
    a->onPermission = c.OnPermission;
    a->permissionUserData = c.pPermissionUserData;
    a->onHook = c.OnHook;
    a->hookUserData = c.pHookUserData;
    a->onEvent = c.OnEvent;
    a->eventUserData = c.pEventUserData;
    a->onModelComplete = c.OnModelComplete;
    a->modelUserData = c.pModelUserData;
    a->onExtension = c.OnExtension;
    a->extensionUserData = c.pExtensionUserData;
    a->ownerUserData = c.pOwnerUserData;
    a->onOwnerRetain = c.OnOwnerRetain;
    a->onOwnerRelease = c.OnOwnerRelease;
    // The last step that can fail. ownerRetained is set only after the callback agreed, so a
    // refused retain is never answered with a release.
    if (a->onOwnerRetain) {
        if (!a->onOwnerRetain(a->ownerUserData))
            return failCreation(a, error, TARN_ERROR_CONTEXT, "agent dependency owner is no longer retainable");
        a->ownerRetained = true;
    }
    a->policy = policy;
    return a;
}

/* Common creation from a legacy-shaped configuration. */
tarn_agent *createAgent(tarn_runtime *rt, tarn_agent_definition *def, const tarn_agent_config *c,
                        tarn_error *error)
{
    // Comparing the negated pointers demands both owner callbacks or neither: a retain without a
    // release would pin the owner forever, and a release without a retain would have nothing to
    // undo.
    if (!rt || !def || !c || !c->pSession || !c->sWorkspaceRoot || !*c->sWorkspaceRoot ||
        !c->OnOwnerRetain != !c->OnOwnerRelease ||
        !concurrencyLimitsValid(c->uMaxParallelTools, c->uMaxSubagentDepth, c->uMaxConcurrentSubagents)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kAgentRequires);
        return nullptr;
    }
    /* On Linux the real path is canonical: no drive or UNC prefix to strip. */
    char *root = tuzPathReal(c->sWorkspaceRoot);
    // The kind of error is read before tuzFree and tuzClearError run, since the cause belongs to
    // the error state that is about to be cleared.
    if (!root || !tuzDirExists(root)) {
        /* Memory running out is not a missing directory. */
        const xerror *cause = tuzGetError();
        bool memory = cause && tuzErrorKind(cause) == XERR_MEMORY;
        tuzFree(root);
        tuzClearError();
        if (memory)
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy agent configuration");
        else
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "workspace root does not exist");
        return nullptr;
    }
    AgentPolicy policy = policyOf(*c, c->uMaxManagedProcesses);
    tarn_agent *a = assembleAgent(rt, def, *c, policy, root, error);
    if (!a)
        return nullptr;
    pova_session_stats stats;
    if (!povaSessionGetStats(a->session, &stats))
        return failCreation(a, error, TARN_ERROR_CONTEXT, "failed to inspect session");
    // Only a session without entries gets the system prompt, so attaching an agent to a resumed
    // session doesn't add a second one. The entry is pinned. A turn number of zero means that no
    // turn could be started.
    if (policy.injectSystemPrompt && stats.uEntryCount == 0) {
        uint64_t turn = povaSessionBeginTurn(a->session);
        if (!turn || !povaSessionAddText(a->session, turn, POVA_ROLE_SYSTEM, a->systemPrompt,
                                          POVA_SESSION_ENTRY_PINNED))
            return failCreation(a, error, TARN_ERROR_CONTEXT, "failed to initialize system context");
    }
    if (policy.registerBuiltinTools && !registerBuiltinTools(a, error)) {
        // The registration error is saved across the teardown, which may call host code through
        // the extension, and then put back for the caller.
        tarn_error keep = *error;
        freeAgent(a);
        *error = keep;
        return nullptr;
    }
    return a;
}

/* A legacy-shaped configuration from a definition and options. */
void configFrom(const tarn_agent_definition *d, const tarn_agent_options *o, tarn_agent_config *c)
{
    tarnAgentConfigInit(c);
    c->pClient = o->pClient;
    c->pSession = o->pSession;
    c->sWorkspaceRoot = o->sWorkspaceRoot;
    c->sSessionPath = o->sSessionPath;
    c->sArtifactDirectory = o->sArtifactDirectory;
    c->pCancel = o->pCancel;
    c->uDeadline = o->uDeadline;
    c->OnApproval = o->OnApproval;
    c->pApprovalUserData = o->pApprovalUserData;
    c->OnPermission = o->OnPermission;
    c->pPermissionUserData = o->pPermissionUserData;
    c->OnHook = o->OnHook;
    c->pHookUserData = o->pHookUserData;
    c->OnEvent = o->OnEvent;
    c->pEventUserData = o->pEventUserData;
    c->OnModelComplete = o->OnModelComplete;
    c->pModelUserData = o->pModelUserData;
    c->OnExtension = o->OnExtension;
    c->pExtensionUserData = o->pExtensionUserData;
    c->pOwnerUserData = o->pOwnerUserData;
    c->OnOwnerRetain = o->OnOwnerRetain;
    c->OnOwnerRelease = o->OnOwnerRelease;
    c->pArtifactStore = o->pArtifactStore;
    // The options may come from a host whose record ends before this field, so it can't be read
    // directly.
    c->sPythonPath = pythonPathOf(o);
    const AgentPolicy &p = d->policy;
    c->sSystemPrompt = d->systemPrompt;
    c->sModel = d->model;
    c->sReasoningEffort = d->reasoningEffort;
    c->eApprovalMode = p.approvalMode;
    c->eEolPolicy = p.eolPolicy;
    c->uCommandTimeoutMs = p.commandTimeoutMs;
    c->uMaxAgentTurns = p.maxAgentTurns;
    c->uRepeatedToolBatchLimit = p.repeatedToolBatchLimit;
    c->uConsecutiveFailureLimit = p.consecutiveFailureLimit;
    c->uMaxManagedProcesses = p.maxManagedTasks;
    c->uCompletionVerificationRetries = p.completionVerificationRetries;
    c->uCompactionQualityRetries = p.compactionQualityRetries;
    c->iMaxInlineToolBytes = p.maxInlineToolBytes;
    c->iMaxCapturedCommandBytes = p.maxCapturedCommandBytes;
    c->bRegisterBuiltinTools = p.registerBuiltinTools;
    c->bAutoSaveSession = p.autoSaveSession;
    c->bAllowArtifactWrites = p.allowArtifactWrites;
    c->bRequireVerificationAfterWrite = p.requireVerificationAfterWrite;
    c->bInjectSystemPrompt = p.injectSystemPrompt;
    c->uMaxParallelTools = p.maxParallelTools;
    c->uMaxSubagentDepth = p.maxSubagentDepth;
    c->uMaxConcurrentSubagents = p.maxConcurrentSubagents;
}

// The deadline counts as passed at the very microsecond it names: with a deadline of 1000, a clock
// of 999 still runs and 1000 stops. The "never" value is tested first so that it can't expire.
bool deadlinePassed(uint64_t deadline) { return deadline != POVA_DEADLINE_NEVER && povaClockUs() >= deadline; }

/* Kinds whose events carry the session's statistics. */
bool carriesSessionStats(tarn_event_kind kind)
{
    switch (kind) {
    case TARN_EVENT_AGENT_START:
    case TARN_EVENT_MODEL_START:
    case TARN_EVENT_MODEL_DONE:
    case TARN_EVENT_TOOL_DONE:
    case TARN_EVENT_COMPACTION_DONE:
    case TARN_EVENT_AGENT_DONE:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Returns null when no reference could be taken, so the result must be checked before the agent is
// used. Each success needs one agentRelease.
tarn_agent *agentRetain(tarn_agent *agent) { return agent && refTry(agent->refs) ? agent : nullptr; }

void agentRelease(tarn_agent *agent)
{
    if (agent && refDrop(agent->refs))
        freeAgent(agent);
}

// Lets one run in at a time and records its binding, which may be null. A closing agent is refused
// even when idle. The binding is stored by pointer and read by other methods until
// agentRunGateEnd, so it must live at least that long.
bool agentRunGateBegin(tarn_agent *agent, RunBinding *run, tarn_error *error)
{
    tarnErrorInit(error);
    if (!agent) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent is null");
        return false;
    }
    LockGuard guard(agent->stateLock);
    if (!guard.held) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to lock agent state");
        return false;
    }
    if (agent->closing) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "agent is closing");
        return false;
    }
    if (agent->running) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent is already running");
        return false;
    }
    agent->running = true;
    agent->activeRun = run;
    return true;
}

void agentRunGateEnd(tarn_agent *agent, RunBinding *run)
{
    if (!agent)
        return;
    LockGuard guard(agent->stateLock);
    // Only the binding that opened the gate can close it. A second call, or one with another
    // binding, changes nothing, so a late cleanup can't end a run that started since.
    if (guard.held && agent->running && agent->activeRun == run) {
        agent->running = false;
        agent->activeRun = nullptr;
    }
}

// A run's token replaces the agent's rather than being combined with it. That is why
// tarnAgentCancel also sets a flag, which agentStopRequested checks whichever token is in force.
xcancel *agentEffectiveCancel(tarn_agent *agent)
{
    LockGuard guard(agent->stateLock);
    return agent->activeRun && agent->activeRun->cancel ? agent->activeRun->cancel : agent->cancel;
}

// The earlier deadline wins, so a run can shorten the agent's time but not extend it. With the
// agent at 9000, a run at 4000 gives 4000 and a run at 12000 gives 9000.
uint64_t agentEffectiveDeadline(tarn_agent *agent)
{
    LockGuard guard(agent->stateLock);
    uint64_t deadline = agent->deadline;
    if (agent->activeRun && agent->activeRun->deadline < deadline)
        deadline = agent->activeRun->deadline;
    return deadline;
}

xcancel *toolEffectiveCancel(tarn_agent *agent, const tarn_tool_context *context)
{
    return context && context->pCancel ? context->pCancel : agentEffectiveCancel(agent);
}

// Zero in the context means no deadline of its own. Any other value replaces the agent's and is
// not compared with it.
uint64_t toolEffectiveDeadline(tarn_agent *agent, const tarn_tool_context *context)
{
    return context && context->uDeadline ? context->uDeadline : agentEffectiveDeadline(agent);
}

// Cancellation is tested first, so a run that is both cancelled and out of time reports as
// cancelled.
OperationState agentOperationState(tarn_agent *agent)
{
    if (tuzCancelRequested(agentEffectiveCancel(agent)))
        return kOperationCancelled;
    if (deadlinePassed(agentEffectiveDeadline(agent)))
        return kOperationDeadline;
    return kOperationRunning;
}

bool agentStopRequested(tarn_agent *agent)
{
    return agent->cancelRequested.load() != 0 || agentOperationState(agent) != kOperationRunning;
}

// Completes a copy of the event, appends it to the runtime's ledger and hands it to one callback.
// Returns false when the event was dropped, the callback refused it, or a stop came in before its
// turn. In the last two cases the ledger already holds an event that the callback did not accept.
// Without a callback, reaching the ledger counts as delivered.
bool agentEmitEvent(tarn_agent *agent, const tarn_event *event)
{
    if (!event)
        return false;
    /* The delivery holds its own reference, so a callback that destroys the
     * agent (or drops the runtime) frees nothing until it has returned. */
    tarn_agent *held = agentRetain(agent);
    if (!held)
        return false;
    // A failed end-of-run event is let through even after a stop. Otherwise a cancelled run could
    // never tell the host that it ended.
    bool failedDone = event->eKind == TARN_EVENT_AGENT_DONE && !event->bSuccess;
    bool delivered = false;
    if (failedDone || !agentStopRequested(agent)) {
        tarn_event copy = *event;
        if (carriesSessionStats(copy.eKind)) {
            /* Reading statistics may refresh the session's cache, so two
             * emitting threads must not do it at once. */
            LockGuard guard(agent->eventLock);
            // Statistics that can't be read are zeroed rather than holding the event back.
            if (!guard.held || !povaSessionGetStats(agent->session, &copy.tSessionStats))
                memset(&copy.tSessionStats, 0, sizeof copy.tSessionStats);
        }
        tarn_event_fn callback = agent->onEvent;
        void *userData = agent->eventUserData;
        {
            LockGuard guard(agent->stateLock);
            copy.uAgentDepth = agent->agentDepth;
            copy.uDelegationId = agent->delegationId;
            copy.uParentAgentTurn = agent->parentAgentTurn;
            copy.uParentRunId = agent->parentRunId;
            // Agent, run and task ids are filled in only where the emitter left zero, while depth
            // and parent fields are always overwritten. Between runs the run id falls back to that
            // of the parent run.
            if (!copy.uAgentId)
                copy.uAgentId = agent->id;
            if (!copy.uRunId)
                copy.uRunId = agent->activeRun ? agent->activeRun->id : agent->parentRunId;
            if (!copy.uTaskId)
                copy.uTaskId = agent->taskId;
            // The run's callback replaces the agent's, and its user data must change with it. Both
            // are read under stateLock but called after it is released, because the stop check and
            // other agent calls take that lock.
            if (agent->activeRun && agent->activeRun->onEvent) {
                callback = agent->activeRun->onEvent;
                userData = agent->activeRun->eventUserData;
            }
        }
        tarnEventLedgerAppend(agent->runtime, &copy);
        delivered = true;
        if (callback) {
            LockGuard guard(agent->eventLock);
            // The stop is checked again because this thread may have waited here while another
            // thread's callback refused an event or the agent was cancelled.
            if (!guard.held || (!failedDone && agentStopRequested(agent))) {
                delivered = false;
            } else {
                // Clearing first ensures that an error found after the call was left by the
                // callback. A refusal always stops the agent; if an error other than a
                // cancellation comes with it, the failure is also recorded as a persistence
                // failure.
                tuzClearError();
                delivered = callback(userData, &copy);
                if (!delivered) {
                    agent->cancelRequested.store(1);
                    const xerror *current = tuzGetError();
                    if (current && tuzErrorKind(current) != XERR_CANCELLED)
                        agent->eventPersistenceFailed.store(true);
                }
            }
        }
    }
    agentRelease(held);
    return delivered;
}

// Without a hook this is a success and error is left alone. The caller sets the phase; the fields
// written here are overwritten on each call. The pointers in the context are borrowed from the
// agent.
tarn_result agentExtension(tarn_agent *agent, tarn_agent_extension_context *context, tarn_error *error)
{
    if (!agent || !agent->onExtension || !context)
        return TARN_RESULT_OK;
    context->pAgent = agent;
    context->pSession = agent->session;
    context->sDefinitionId = agent->definition ? agent->definition->id : nullptr;
    context->pCancel = agentEffectiveCancel(agent);
    context->uDeadline = agentEffectiveDeadline(agent);
    return agent->onExtension(agent->extensionUserData, context, error);
}

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnAgentDefinitionConfigInit(tarn_agent_definition_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    writeDefaults(pConfig);
    pConfig->sId = "default";
    pConfig->sSystemPrompt = kPersona;
    pConfig->uMaxManagedTasks = 8;
}

tarn_agent_definition *tarnAgentDefinitionCreate(const tarn_agent_definition_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    // The full record size is required here, unlike the options and the flat configuration, which
    // are accepted without the interpreter path.
    if (!recordAccepted(pConfig, sizeof *pConfig) || !pConfig->sId || !*pConfig->sId || !pConfig->sSystemPrompt ||
        !*pConfig->sSystemPrompt || pConfig->uMaxManagedTasks > kMaxManagedTasks ||
        !concurrencyLimitsValid(pConfig->uMaxParallelTools, pConfig->uMaxSubagentDepth,
                                pConfig->uMaxConcurrentSubagents)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid agent definition configuration");
        return nullptr;
    }
    return createDefinition(pConfig->sId, pConfig->sSystemPrompt, pConfig->sModel, pConfig->sReasoningEffort,
                            policyOf(*pConfig, pConfig->uMaxManagedTasks), pError);
}

tarn_agent_definition *tarnAgentDefinitionRef(tarn_agent_definition *pDefinition)
{
    if (pDefinition)
        refAdd(pDefinition->refs);
    return pDefinition;
}

void tarnAgentDefinitionRelease(tarn_agent_definition *pDefinition)
{
    if (pDefinition && refDrop(pDefinition->refs))
        freeDefinition(pDefinition);
}

void tarnAgentOptionsInit(tarn_agent_options *pOptions)
{
    if (!pOptions)
        return;
    memset(pOptions, 0, sizeof *pOptions);
    pOptions->uSize = sizeof *pOptions;
    pOptions->uAbiVersion = TARN_ABI_VERSION;
    pOptions->uDeadline = POVA_DEADLINE_NEVER;
}

void tarnAgentConfigInit(tarn_agent_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    writeDefaults(pConfig);
    pConfig->uMaxManagedProcesses = 8;
    pConfig->uDeadline = POVA_DEADLINE_NEVER;
}

tarn_agent *tarnAgentCreateWithRuntime(tarn_runtime *pRuntime, tarn_agent_definition *pDefinition,
                                       const tarn_agent_options *pOptions, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || !pDefinition || !recordAccepted(pOptions, kOptionsBaseSize)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime, definition, and valid agent options are required");
        return nullptr;
    }
    tarn_agent_config config;
    configFrom(pDefinition, pOptions, &config);
    return createAgent(pRuntime, pDefinition, &config, pError);
}

tarn_agent *tarnAgentCreate(const tarn_agent_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!recordAccepted(pConfig, kConfigBaseSize)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent configuration is required");
        return nullptr;
    }
    // Creation reads the whole record: a shorter one is completed here.
    tarn_agent_config full;
    memset(&full, 0, sizeof full);
    // Copies no more than the host provided and no more than fits, so a shorter record leaves
    // zeros behind and a longer one is cut off.
    memcpy(&full, pConfig, pConfig->uSize < sizeof full ? pConfig->uSize : sizeof full);
    // Set again from the original record, because a uSize ending inside this pointer would have
    // copied only part of it.
    full.sPythonPath = pythonPathOf(pConfig);
    pConfig = &full;
    tarn_runtime_config limits;
    tarnRuntimeConfigInit(&limits);
    // The private runtime gets room for at least 64 tasks: a setting of 8 gives 64, and 200 gives
    // 200.
    limits.uMaxTasks = pConfig->uMaxManagedProcesses > 64 ? pConfig->uMaxManagedProcesses : 64;
    tarn_runtime *runtime = tarnRuntimeCreate(&limits, pError);
    if (!runtime)
        return nullptr;
    if (pConfig->uMaxManagedProcesses > kMaxManagedTasks ||
        !concurrencyLimitsValid(pConfig->uMaxParallelTools, pConfig->uMaxSubagentDepth,
                                pConfig->uMaxConcurrentSubagents)) {
        tarnRuntimeRelease(runtime);
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid agent definition configuration");
        return nullptr;
    }
    const char *prompt = pConfig->sSystemPrompt && *pConfig->sSystemPrompt ? pConfig->sSystemPrompt : kPersona;
    tarn_agent_definition *definition =
        createDefinition("default", prompt, pConfig->sModel, pConfig->sReasoningEffort,
                         policyOf(*pConfig, pConfig->uMaxManagedProcesses), pError);
    tarn_agent *agent = definition ? createAgent(runtime, definition, pConfig, pError) : nullptr;
    // The agent took its own references, so dropping these leaves it as the holder of both. If
    // creation failed, these are the last ones and everything is freed.
    tarnAgentDefinitionRelease(definition);
    tarnRuntimeRelease(runtime);
    return agent;
}

void tarnAgentDestroy(tarn_agent *pAgent)
{
    if (!pAgent)
        return;
    {
        // The guard must be gone before agentRelease, which may destroy this very lock. Setting
        // closing first keeps new runs out while other holders still have references; the memory
        // goes with the last of them.
        LockGuard guard(pAgent->stateLock);
        pAgent->closing = true;
    }
    agentRelease(pAgent);
}

bool tarnAgentCancel(tarn_agent *pAgent)
{
    if (!pAgent)
        return false;
    // The flag stops the agent even when the active run uses its own token. The request on the
    // agent's token reaches code that waits on that token.
    pAgent->cancelRequested.store(1);
    tuzCancelRequest(pAgent->cancel);
    return true;
}

const char *tarnAgentWorkspaceRoot(const tarn_agent *pAgent) { return pAgent ? pAgent->workspaceRoot : nullptr; }

bool tarnAgentSetProcessOwner(tarn_agent *pAgent, tarn_process_owner_acquire_fn Acquire,
                              tarn_process_owner_release_fn Release, void *pUserData, tarn_error *pError)
{
    tarnErrorInit(pError);
    constexpr const char *kPaired = "Configure paired process owners before running the agent";
    // Both callbacks or neither: passing two nulls removes the owner and also clears its user
    // data.
    if (!pAgent || !Acquire != !Release) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kPaired);
        return false;
    }
    LockGuard guard(pAgent->stateLock);
    // Refused during a run, so a process acquired through one owner isn't released through
    // another.
    if (!guard.held || pAgent->running) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kPaired);
        return false;
    }
    pAgent->processOwnerAcquire = Acquire;
    pAgent->processOwnerRelease = Release;
    pAgent->processOwnerUserData = Acquire ? pUserData : nullptr;
    return true;
}

// Opens the gate without a binding, so the agent's own token, deadline and event callback apply.
// It must be closed with tarnAgentRunEnd, which in turn can't close a run that has a binding.
bool tarnAgentRunBegin(tarn_agent *pAgent, tarn_error *pError) { return agentRunGateBegin(pAgent, nullptr, pError); }

void tarnAgentRunEnd(tarn_agent *pAgent) { agentRunGateEnd(pAgent, nullptr); }

}  // extern "C"
