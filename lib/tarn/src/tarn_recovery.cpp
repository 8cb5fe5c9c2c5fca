/* The durable pending tool calls: the snapshot a host inspects, the plan a
 * resumed run builds from it and the host's decisions, and its execution
 * before the first model cycle. */

#include "recovery_internal.h"

#include <stdint.h>
#include <stdio.h>

namespace tarn {
namespace {

// Caps the host's list before optionsValid walks it.
constexpr size_t kMaxDecisions = 4096;
// Stands in the session as the tool's result when a call is not retried. It takes the tool name
// and then the call id, and both snprintf calls in itemRun must pass them in that order.
constexpr const char *kUncertainFormat =
    "status: uncertain\nrecovery: not_retried\ntool: %s\ncall_id: %s\nmessage: The previous process may have "
    "completed this call before its durable result was recorded. tarn did not execute it again. Inspect external "
    "state before relying on the result.";
constexpr const char *kRetriedText = "Pending tool call was retried after explicit recovery preflight.";
constexpr const char *kUncertainText = "Pending tool call was not retried and was recorded as uncertain.";

// The three buffers are owned here, and the string pointers inside info refer to those same
// buffers. A copy of info is therefore good only while the snapshot lives.
struct SnapshotEntry {
    tarn_recovery_call_info info;
    char *id;
    char *name;
    char *arguments;
};

}  // namespace

// The entry pointer reaches into the snapshot that the plan holds, so an item must not outlive its
// plan.
struct RecoveryItem {
    const SnapshotEntry *entry;
    tarn_recovery_action action;
    // True only when the host left the action at default and the call was found fit for automatic
    // retry.
    bool automatic;
};

// Owns one reference to the snapshot and the items array; recoveryPlanDestroy gives up both. Items
// keep the order of the session's pending calls, which execution relies on.
struct RecoveryPlan {
    tarn_recovery_snapshot *snapshot;
    RecoveryItem *items;
    size_t count;
};

}  // namespace tarn

// Starts with one reference for its creator. The entries are filled before the snapshot is handed
// out and are only read afterwards.
struct tarn_recovery_snapshot {
    std::atomic<uint32_t> refs;
    tarn::SnapshotEntry *entries;
    size_t count;
};

namespace tarn {
namespace {

// Also cleans up a half-built snapshot: snapshotCapture zeroes an entry before counting it, so
// pointers not yet filled are null here. The explicit destructor call pairs with the placement new
// there.
void snapshotFree(tarn_recovery_snapshot *snapshot)
{
    for (size_t i = 0; i < snapshot->count; i++) {
        tuzFree(snapshot->entries[i].id);
        tuzFree(snapshot->entries[i].name);
        tuzFree(snapshot->entries[i].arguments);
    }
    tuzFree(snapshot->entries);
    snapshot->~tarn_recovery_snapshot();
    tuzFree(snapshot);
}

// Treats null and empty alike. entryFill and itemIsFirstPending must use the same fallbacks, or a
// call without arguments, captured as {}, would later look changed.
const char *orDefault(const char *text, const char *fallback) { return text && *text ? text : fallback; }

/* Fills one entry from a pending call; false when memory ran out. */
bool entryFill(SnapshotEntry *entry, const pova_pending_tool_call &call, const CatalogGeneration *catalog,
               uint64_t generation)
{
    entry->id = copyString(orDefault(call.sId, ""));
    entry->name = copyString(orDefault(call.sName, ""));
    entry->arguments = copyString(orDefault(call.sArgumentsJson, "{}"));
    if (!entry->id || !entry->name || !entry->arguments)
        return false;
    // The alias is resolved for the lookup only; the entry keeps the name as the session recorded
    // it. A call without a name counts as having no tool.
    const CatalogEntry *tool = *entry->name ? catalogFind(catalog, toolAliasResolve(entry->name)) : nullptr;
    tarnRecoveryCallInfoInit(&entry->info);
    entry->info.uTurn = call.uTurn;
    entry->info.uCatalogGeneration = generation;
    entry->info.sToolCallId = entry->id;
    entry->info.sToolName = entry->name;
    entry->info.sArgumentsJson = entry->arguments;
    // A tool that is no longer in the catalog is reported with all effects, so the host sees the
    // widest possible reach and not an empty one.
    entry->info.uEffects = tool ? tool->tool.effects : TARN_TOOL_EFFECTS_ALL;
    entry->info.bToolAvailable = tool != nullptr;
    // Either an explicit retry-safe mark or purely read-only effects is enough. An unavailable
    // tool never qualifies, so it needs a decision from the host.
    entry->info.bAutomaticRetrySafe =
        tool && (tool->tool.retrySafeRead || tool->tool.effects == TARN_TOOL_EFFECTS_READ_ONLY);
    return true;
}

/* Captures the pending calls; the caller holds the agent's state lock. */
tarn_recovery_snapshot *snapshotCapture(tarn_agent *agent, tarn_error *error)
{
    size_t count = povaSessionPendingToolCallCount(agent->session);
    // Keeps the multiplication in the allocation below from wrapping round to a small size.
    if (count > SIZE_MAX / sizeof(SnapshotEntry)) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, "pending recovery call count exceeds addressable memory");
        return nullptr;
    }
    auto *snapshot = static_cast<tarn_recovery_snapshot *>(tuzMalloc(sizeof(tarn_recovery_snapshot)));
    // Asks for one byte when nothing is pending, so that a null result means only that memory ran
    // out.
    auto *entries = static_cast<SnapshotEntry *>(tuzMalloc(count ? count * sizeof(SnapshotEntry) : 1));
    if (!snapshot || !entries) {
        tuzFree(snapshot);
        tuzFree(entries);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to capture durable recovery calls");
        return nullptr;
    }
    // The memory comes raw from tuzMalloc, so the object holding the atomic counter has to be
    // constructed before the counter is used.
    new (snapshot) tarn_recovery_snapshot{};
    snapshot->refs.store(1);
    snapshot->entries = entries;
    for (size_t i = 0; i < count; i++) {
        pova_pending_tool_call call{};
        // The entry is zeroed and then counted before anything can fail, so snapshotFree covers it
        // and meets only null or owned pointers.
        memset(&entries[i], 0, sizeof entries[i]);
        snapshot->count = i + 1;
        if (!povaSessionPendingToolCallAt(agent->session, i, &call)) {
            snapshotFree(snapshot);
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "durable pending tool calls changed during recovery inspection");
            return nullptr;
        }
        if (!entryFill(&entries[i], call, agent->catalog, agent->catalogGeneration)) {
            snapshotFree(snapshot);
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to capture durable recovery calls");
            return nullptr;
        }
    }
    return snapshot;
}

/* Refuses malformed options; the decisions are looked up by id later. */
bool optionsValid(const tarn_resume_options *options, const tarn_recovery_snapshot *snapshot, tarn_error *error)
{
    // The record is checked before its count and list are relied on. A null list is accepted only
    // together with a count of 0.
    if (!recordAccepted(options, sizeof(tarn_resume_options)) || options->iDecisionCount > kMaxDecisions ||
        (options->iDecisionCount && !options->pDecisions)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "resume options are invalid or exceed the decision limit");
        return false;
    }
    const tarn_recovery_decision *d = options->pDecisions;
    for (size_t i = 0; i < options->iDecisionCount; i++) {
        // The cast turns a negative action into a large unsigned number, so a single comparison
        // rejects values on both sides of the range.
        if (!recordAccepted(&d[i], sizeof(tarn_recovery_decision)) || !d[i].sToolCallId || !*d[i].sToolCallId ||
            static_cast<uint32_t>(d[i].eAction) > TARN_RECOVERY_RECORD_UNCERTAIN) {
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "a recovery decision is invalid");
            return false;
        }
    }
    /* At most 4096 decisions: the quadratic checks stay small. */
    for (size_t i = 0; i < options->iDecisionCount; i++) {
        // Compares each id with the earlier ones only; a full list costs 4096 * 4095 / 2 = 8386560
        // comparisons. Without this check decisionFor would silently apply the first of two
        // conflicting decisions.
        for (size_t k = 0; k < i; k++) {
            if (strcmp(d[i].sToolCallId, d[k].sToolCallId) == 0) {
                tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "recovery decisions contain a duplicate tool-call ID");
                return false;
            }
        }
    }
    // A decision naming no pending call fails the whole request, so a mistyped or outdated id is
    // reported and not ignored.
    for (size_t i = 0; i < options->iDecisionCount; i++) {
        bool found = false;
        for (size_t k = 0; k < snapshot->count && !found; k++)
            found = strcmp(d[i].sToolCallId, snapshot->entries[k].id) == 0;
        if (!found) {
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT,
                         "a recovery decision does not match a pending tool-call ID");
            return false;
        }
    }
    return true;
}

// Decisions are matched by id alone, so each id must be present and unique; otherwise one decision
// could apply to two calls. This runs even when the host passed no options.
bool pendingIdsValid(const tarn_recovery_snapshot *snapshot, tarn_error *error)
{
    for (size_t i = 0; i < snapshot->count; i++) {
        if (!*snapshot->entries[i].id) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "a durable pending tool call has no stable ID");
            return false;
        }
        for (size_t k = 0; k < i; k++) {
            if (strcmp(snapshot->entries[i].id, snapshot->entries[k].id) == 0) {
                tarnErrorSet(error, TARN_ERROR_CONTEXT, "durable pending tool calls contain a duplicate ID");
                return false;
            }
        }
    }
    return true;
}

// Missing options, an id without a decision and an explicit default all give the same answer,
// which recoveryPlanPrepare then settles from the call's retry safety.
tarn_recovery_action decisionFor(const tarn_resume_options *options, const char *id)
{
    for (size_t i = 0; options && i < options->iDecisionCount; i++) {
        if (strcmp(options->pDecisions[i].sToolCallId, id) == 0)
            return options->pDecisions[i].eAction;
    }
    return TARN_RECOVERY_DEFAULT;
}

// Must come after the error has been set, because the event's text is that error's message. The
// result of the emit is ignored, as the plan is refused either way.
void emitRequired(tarn_agent *agent, const tarn_recovery_call_info &info, const tarn_error *error)
{
    tarn_event event{};
    event.eKind = TARN_EVENT_RECOVERY_REQUIRED;
    event.uAgentTurn = info.uTurn;
    event.sText = error->sMessage;
    event.iTextLength = strlen(error->sMessage);
    event.sToolName = info.sToolName;
    event.sToolCallId = info.sToolCallId;
    event.uEffects = info.uEffects;
    (void)agentEmitEvent(agent, &event);
}

/* The session's first pending call is still the item's call. */
bool itemIsFirstPending(tarn_agent *agent, const SnapshotEntry &entry)
{
    pova_pending_tool_call call{};
    // Index 0 serves for every item: recoveryPlanExecute appends a result for one call before it
    // looks at the next, and expects that next call to have moved to the front.
    if (!povaSessionPendingToolCallAt(agent->session, 0, &call))
        return false;
    return call.uTurn == entry.info.uTurn && strcmp(orDefault(call.sId, ""), entry.id) == 0 &&
           strcmp(orDefault(call.sName, ""), entry.name) == 0 &&
           strcmp(orDefault(call.sArgumentsJson, "{}"), entry.arguments) == 0;
}

// Collects what one item produced. The destructor frees the buffers, so the early returns in
// recoveryPlanExecute need no cleanup of their own.
struct ItemOutcome {
    char *text = nullptr;
    bool success = false;
    bool effectApplied = false;
    uint8_t *image = nullptr;
    size_t imageSize = 0;
    char imageMime[64] = {};
    ~ItemOutcome()
    {
        tuzFree(text);
        tuzFree(image);
    }
};

// Retries the call with its original id, name, arguments and turn, or builds the uncertain text
// without touching the tool. In the second case success and effectApplied stay false. Default
// actions do not arrive here, since recoveryPlanPrepare has replaced or refused them.
tarn_result itemRun(tarn_agent *agent, const RecoveryItem &item, ItemOutcome *out, tarn_error *error)
{
    const SnapshotEntry &entry = *item.entry;
    if (item.action == TARN_RECOVERY_RETRY) {
        pova_tool_call call{};
        call.sId = entry.id;
        call.sName = entry.name;
        call.sArgumentsJson = entry.arguments;
        return tarnToolExecute(agent, &call, entry.info.uTurn, nullptr, 0, nullptr, &out->text, &out->success,
                               &out->effectApplied, &out->image, &out->imageSize, out->imageMime, error);
    }
    // The first pass writes nothing and only measures. The length leaves out the final NUL, so a
    // text of 300 characters needs 301 bytes.
    int length = snprintf(nullptr, 0, kUncertainFormat, entry.name, entry.id);
    out->text = length >= 0 ? static_cast<char *>(tuzMalloc(static_cast<size_t>(length) + 1)) : nullptr;
    if (!out->text) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build an uncertain recovery result");
        return TARN_RESULT_ERROR;
    }
    snprintf(out->text, static_cast<size_t>(length) + 1, kUncertainFormat, entry.name, entry.id);
    return TARN_RESULT_OK;
}

bool itemAppend(tarn_agent *agent, const SnapshotEntry &entry, const ItemOutcome &out)
{
    // An image counts only with both a pointer and a size above 0; otherwise the text is appended
    // alone.
    if (out.image && out.imageSize)
        return povaSessionAddToolResultWithImage(agent->session, entry.info.uTurn, entry.id, out.text, out.image,
                                                 out.imageSize, out.imageMime);
    return povaSessionAddToolResult(agent->session, entry.info.uTurn, entry.id, out.text);
}

void emitResolved(tarn_agent *agent, const RecoveryItem &item, const ItemOutcome &out)
{
    const tarn_recovery_call_info &info = item.entry->info;
    bool retried = item.action == TARN_RECOVERY_RETRY;
    tarn_event event{};
    event.eKind = TARN_EVENT_RECOVERY_RESOLVED;
    event.uAgentTurn = info.uTurn;
    event.sText = retried ? kRetriedText : kUncertainText;
    event.iTextLength = strlen(event.sText);
    event.sToolName = info.sToolName;
    event.sToolCallId = info.sToolCallId;
    event.uEffects = info.uEffects;
    event.eRecoveryAction = item.action;
    // An uncertain call is never reported as a success, whatever the outcome record holds.
    event.bSuccess = retried && out.success;
    event.bEffectApplied = out.effectApplied;
    event.bRecoveryAutomatic = item.automatic;
    event.bRecoveryUncertain = !retried;
    (void)agentEmitEvent(agent, &event);
}

}  // namespace

// Settles the action for each call before any tool runs, so one missing decision refuses the whole
// recovery with nothing half done. Success with a null plan means that nothing was pending.
tarn_result recoveryPlanPrepare(tarn_agent *agent, const tarn_resume_options *options, RecoveryPlan **plan,
                                tarn_error *error)
{
    *plan = nullptr;
    tarn_recovery_snapshot *snapshot;
    {
        // The lock covers only the capture and is released at the end of this block. Validation
        // and the event in emitRequired work from the private copy without holding it.
        LockGuard guard(agent->stateLock);
        if (!guard.held) {
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent is null or unavailable");
            return TARN_RESULT_ERROR;
        }
        snapshot = snapshotCapture(agent, error);
    }
    if (!snapshot)
        return TARN_RESULT_ERROR;
    // Checked before the empty case below, so a decision sent when nothing is pending is refused
    // as matching no call.
    if ((options && !optionsValid(options, snapshot, error)) || !pendingIdsValid(snapshot, error)) {
        tarnRecoverySnapshotRelease(snapshot);
        return TARN_RESULT_ERROR;
    }
    if (!snapshot->count) {
        tarnRecoverySnapshotRelease(snapshot);
        return TARN_RESULT_OK;
    }
    auto *p = static_cast<RecoveryPlan *>(tuzMalloc(sizeof(RecoveryPlan)));
    auto *items = static_cast<RecoveryItem *>(tuzMalloc(snapshot->count * sizeof(RecoveryItem)));
    if (!p || !items) {
        tuzFree(p);
        tuzFree(items);
        tarnRecoverySnapshotRelease(snapshot);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare the durable recovery plan");
        return TARN_RESULT_ERROR;
    }
    *p = RecoveryPlan{snapshot, items, snapshot->count};
    // From here the plan owns the snapshot and the items, so recoveryPlanDestroy is the one
    // cleanup needed, even with some items still unfilled.
    for (size_t i = 0; i < snapshot->count; i++) {
        const SnapshotEntry &entry = snapshot->entries[i];
        tarn_recovery_action action = decisionFor(options, entry.id);
        items[i] = RecoveryItem{&entry, action, false};
        if (action != TARN_RECOVERY_DEFAULT)
            continue;
        // Stops at the first call that is neither decided nor retry-safe; later ones are not
        // reported until this one has a decision.
        if (!entry.info.bAutomaticRetrySafe) {
            errorSetFormat(error, TARN_ERROR_RECOVERY_REQUIRED,
                           "recovery decision required for pending tool '%s' (call '%s')", entry.name, entry.id);
            emitRequired(agent, entry.info, error);
            recoveryPlanDestroy(p);
            return TARN_RESULT_ERROR;
        }
        items[i] = RecoveryItem{&entry, TARN_RECOVERY_RETRY, true};
    }
    *plan = p;
    return TARN_RESULT_OK;
}

// Works through the items in order: confirm, run, append, count, save, announce. A failure stops
// the loop but does not take back results already appended. A null plan succeeds at once, and the
// plan remains the caller's to destroy.
tarn_result recoveryPlanExecute(tarn_agent *agent, RecoveryPlan *plan, const RecoveryLoopHooks *hooks,
                                tarn_error *error)
{
    for (size_t i = 0; plan && i < plan->count; i++) {
        const RecoveryItem &item = plan->items[i];
        const SnapshotEntry &entry = *item.entry;
        // Confirmed before the tool runs, so a session that has moved on cannot cause an outdated
        // call to be executed.
        if (!itemIsFirstPending(agent, entry)) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "durable pending tool calls changed after recovery preflight");
            return TARN_RESULT_ERROR;
        }
        ItemOutcome out;
        tarn_result r = itemRun(agent, item, &out, error);
        // Nothing has been appended for this item yet, so it gets no result and no resolved event.
        if (r != TARN_RESULT_OK)
            return r;
        if (!itemAppend(agent, entry, out)) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to append a recovered tool result to session");
            return TARN_RESULT_ERROR;
        }
        // Stays 0 for calls recorded as uncertain, so they cannot trip the failure limit below.
        uint32_t failures = 0;
        if (item.action == TARN_RECOVERY_RETRY && hooks && hooks->noteRetried)
            failures = hooks->noteRetried(hooks->loop, entry.name, entry.info.bToolAvailable, entry.info.uEffects,
                                          out.success, out.effectApplied);
        // Saved before the event goes out, so that a host with a save hook hears of a resolved
        // call only after the hook has succeeded.
        if (hooks && hooks->save && !hooks->save(hooks->loop, error))
            return TARN_RESULT_ERROR;
        emitResolved(agent, item, out);
        uint32_t limit = agent->policy.consecutiveFailureLimit;
        // A limit of 0 switches the guard off. With a limit of 3, the retry for which noteRetried
        // returns 3 ends the run, but only after its result was appended, saved and announced.
        if (limit && failures >= limit) {
            tarnErrorSet(error, TARN_ERROR_LOOP_GUARD, "too many consecutive recovered tool failures");
            return TARN_RESULT_LIMIT;
        }
    }
    return TARN_RESULT_OK;
}

// Accepts null, which is the plan recoveryPlanPrepare leaves when nothing was pending or
// preparation failed.
void recoveryPlanDestroy(RecoveryPlan *plan)
{
    if (!plan)
        return;
    tarnRecoverySnapshotRelease(plan->snapshot);
    tuzFree(plan->items);
    tuzFree(plan);
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Gives a zeroed record carrying its size and ABI version. tarnRecoverySnapshotAt passes the
// caller's record to recordAccepted before overwriting it, so prepare the record here first.
void tarnRecoveryCallInfoInit(tarn_recovery_call_info *pInfo)
{
    if (!pInfo)
        return;
    *pInfo = tarn_recovery_call_info{};
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

// Leaves the call id null, and optionsValid refuses such a decision, so the host must fill in the
// id before using it.
void tarnRecoveryDecisionInit(tarn_recovery_decision *pDecision)
{
    if (!pDecision)
        return;
    *pDecision = tarn_recovery_decision{};
    pDecision->uSize = sizeof *pDecision;
    pDecision->uAbiVersion = TARN_ABI_VERSION;
}

// Used unchanged, the options carry no decisions: retry-safe calls are then retried automatically
// and any other pending call makes the plan fail.
void tarnResumeOptionsInit(tarn_resume_options *pOptions)
{
    if (!pOptions)
        return;
    *pOptions = tarn_resume_options{};
    pOptions->uSize = sizeof *pOptions;
    pOptions->uAbiVersion = TARN_ABI_VERSION;
}

// Returns a snapshot with one reference that the caller must release. An empty snapshot is still a
// success; null means an error was set.
tarn_recovery_snapshot *tarnAgentRecoverySnapshot(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    LockGuard guard(pAgent ? pAgent->stateLock : nullptr);
    if (!pAgent || !guard.held) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is null or unavailable");
        return nullptr;
    }
    // Checked under the state lock. During a run the pending calls can change, and the capture
    // would then describe a state already gone.
    if (pAgent->running || pAgent->closing) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "recovery calls can be inspected only while the agent is idle");
        return nullptr;
    }
    return snapshotCapture(pAgent, pError);
}

// Returns the same pointer for convenience; each call needs its own tarnRecoverySnapshotRelease.
tarn_recovery_snapshot *tarnRecoverySnapshotRef(tarn_recovery_snapshot *pSnapshot)
{
    if (pSnapshot)
        refAdd(pSnapshot->refs);
    return pSnapshot;
}

// Only the release that drops the last reference frees the entries, and with them the strings in
// every info record copied out.
void tarnRecoverySnapshotRelease(tarn_recovery_snapshot *pSnapshot)
{
    if (pSnapshot && refDrop(pSnapshot->refs))
        snapshotFree(pSnapshot);
}

size_t tarnRecoverySnapshotCount(const tarn_recovery_snapshot *pSnapshot) { return pSnapshot ? pSnapshot->count : 0; }

// Copies the record but not its strings, which still belong to the snapshot; keep a reference for
// as long as they are used. On false, pInfo is left unwritten.
bool tarnRecoverySnapshotAt(const tarn_recovery_snapshot *pSnapshot, size_t iIndex, tarn_recovery_call_info *pInfo)
{
    if (!pSnapshot || !recordAccepted(pInfo, sizeof(tarn_recovery_call_info)) || iIndex >= pSnapshot->count)
        return false;
    *pInfo = pSnapshot->entries[iIndex].info;
    return true;
}

}  // extern "C"
