/* Loop guards, the completion verification gate and session retention:
 * the counters and fingerprints that stop runaway agents and premature
 * final answers, and the turn, save and save-after-step operations that
 * keep the durable session through transient failures. */
#include "loop_internal.h"

#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/path.h>

namespace tarn {

namespace {

constexpr const char *kObservationHint =
    "The same file tools returned the same data repeatedly. Use the existing results, inspect a different "
    "location or report what is missing. Do not repeat the same unchanged reads.";
constexpr const char *kObservationStop = "Task paused after repeated file reads returned unchanged results. "
                                         "Continue with a different approach or explain what should be checked.";
constexpr const char *kFailureHint =
    "The current method repeatedly failed. Choose a different available tool or approach. Do not blindly repeat "
    "commands with possible effects; inspect existing results and receipts first.";
// Must remain the exact beginning of kGateMessage: guardRecoverWorkspace recognises gate messages
// in the session by this prefix.
constexpr const char *kGatePrefix = "Completion verification gate:";
constexpr const char *kGateMessage =
    "Completion verification gate: this run changed the workspace, but no successful verification command has "
    "run after the latest change. Inspect the resulting diff and run the most relevant build, test, syntax, "
    "static-analysis, or smoke command now. Do not merely describe what should be tested. If the project has no "
    "test suite, run a concrete executable or compiler check that can fail on the change.";
// Inclusive: a journal of 1048575 bytes still spares the checkpoint, one byte more does not.
constexpr uint64_t kSmallJournalBytes = 1048575;

bool recoveryRequired(tarn_agent *agent)
{
    return povaSessionGetState(agent->session) == POVA_SESSION_STATE_RECOVERY_REQUIRED;
}

bool savingEnabled(tarn_agent *agent)
{
    return agent->policy.autoSaveSession && agent->sessionPath && *agent->sessionPath;
}

// A path without a parent part needs no directory and succeeds. The library error is cleared in
// every case, since the result alone tells the outcome.
bool ensureParentDirectory(const char *path)
{
    char *parent = tuzPathParent(path);
    bool ok = !parent || !*parent || tuzDirExists(parent) || tuzDirCreateAll(parent);
    tuzFree(parent);
    tuzClearError();
    return ok;
}

bool isObservationTool(const char *name)
{
    static const char *const kNames[] = {"read", "ls", "glob", "grep"};
    for (const char *n : kNames)
        if (name && strcmp(name, n) == 0)
            return true;
    return false;
}

}  // namespace

// A recorded persistence error means storage trouble; without one, the failure is put down to lack
// of memory.
tarn_error_code sessionFailureCode(tarn_agent *agent)
{
    pova_error persistence;
    povaErrorInit(&persistence);
    return povaSessionGetLastPersistenceError(agent->session, &persistence) ? TARN_ERROR_IO
                                                                            : TARN_ERROR_OUT_OF_MEMORY;
}

// True means the caller should try again. The error is set before the wait, so it is already in
// place if the wait is refused. A session that requires recovery is never retried. The wait's
// reason follows the session's failure even when the caller supplies its own code.
bool sessionRetry(tarn_agent *agent, tarn_error_code code, const char *message, uint32_t attempt, tarn_error *error)
{
    bool storage = sessionFailureCode(agent) == TARN_ERROR_IO;
    tarnErrorSet(error, code != TARN_ERROR_NONE ? code : storage ? TARN_ERROR_IO : TARN_ERROR_OUT_OF_MEMORY, message);
    return !recoveryRequired(agent) && agentRecoveryWait(agent, storage ? "storage" : "resource", attempt, error);
}

// Sets no limit on attempts itself; the loop ends with a turn, a session that requires recovery,
// or a refused wait. Zero means failure, and in the recovery case it may come back without error
// being filled in.
uint64_t sessionBeginTurnRetained(tarn_agent *agent, tarn_error *error)
{
    for (uint32_t attempt = 1;; attempt++) {
        uint64_t turn = povaSessionBeginTurn(agent->session);
        if (turn || recoveryRequired(agent))
            return turn;
        if (!sessionRetry(agent, TARN_ERROR_NONE, "failed to retain session operation", attempt, error))
            return 0;
    }
}

// With saving switched off or no path set, this succeeds without doing anything. Otherwise a
// missing directory and a failed checkpoint are retried alike, until agentRecoveryWait refuses.
bool sessionSave(tarn_agent *agent, tarn_error *error)
{
    if (!savingEnabled(agent))
        return true;
    for (uint32_t attempt = 1;; attempt++) {
        if (!ensureParentDirectory(agent->sessionPath)) {
            tarnErrorSet(error, TARN_ERROR_IO, "failed to create session directory");
        } else {
            pova_error model;
            povaErrorInit(&model);
            if (povaSessionCheckpoint(agent->session, agent->sessionPath, &model))
                return true;
            tarnErrorSet(error, TARN_ERROR_IO, model.sMessage[0] ? model.sMessage : "failed to save session");
        }
        if (!agentRecoveryWait(agent, "storage", attempt, error))
            return false;
    }
}

// Spares the full checkpoint when the journal is flushed, present and small. If any of these
// conditions fails or cannot be determined, it falls back to sessionSave.
bool sessionSaveAfterStep(tarn_agent *agent, tarn_error *error)
{
    if (!savingEnabled(agent))
        return true;
    pova_session_config config;
    const char *journal = povaSessionJournalPath(agent->session);
    pova_session_state state = povaSessionGetState(agent->session);
    if (journal && povaSessionGetConfig(agent->session, &config) &&
        config.eJournalDurability == POVA_SESSION_DURABILITY_FLUSH && state != POVA_SESSION_STATE_RECOVERY_REQUIRED &&
        state != POVA_SESSION_STATE_CORRUPT) {
        bool exists = false;
        uint64_t size = 0;
        /* The flushed journal already holds the step. */
        if (povaSessionStatPath(journal, &exists, &size) && exists && size <= kSmallJournalBytes)
            return true;
    }
    return sessionSave(agent, error);
}

// The synthetic flag keeps guardRecoverWorkspace from taking the hint for a real user message and
// ending its backward scan there.
bool sessionAddHint(tarn_agent *agent, const char *text, tarn_error *error)
{
    uint64_t turn = sessionBeginTurnRetained(agent, error);
    return turn && povaSessionAddText(agent->session, turn, POVA_ROLE_USER, text, POVA_SESSION_ENTRY_SYNTHETIC) &&
           sessionSave(agent, error);
}

// Call once before the results of a batch arrive; it resets the per-batch flags that guardResult
// then updates and guardBatchEnd evaluates.
void guardBatchBegin(GuardState *guard, const pova_tool_call *calls, size_t count)
{
    uint64_t h = kFnvStart;
    for (size_t i = 0; i < count; i++) {
        h = fnvString(h, calls[i].sName);
        // The separators keep field borders in the hash, so name "ab" with arguments "c" differs
        // from "a" with "bc". Neither 0xFF nor 0xFE occurs in valid UTF-8.
        h = fnvFold(h, 0xFF);
        h = fnvString(h, calls[i].sArgumentsJson);
        h = fnvFold(h, 0xFE);
    }
    // Counts the current batch too: a new batch gives 1, its first repetition 2.
    guard->repeatedBatches = h == guard->previousBatch ? guard->repeatedBatches + 1 : 1;
    guard->batchFingerprint = h;
    // Seeded with the calls, so observations count as equal only if both the requests and the
    // returned texts agree.
    guard->observationFingerprint = h;
    guard->progress = false;
    guard->failureLimit = false;
    // Assumed until a result in guardResult disproves it.
    guard->observationBatch = true;
}

void guardResult(tarn_agent *agent, GuardState *guard, const CatalogEntry *entry, const char *name, bool success,
                 bool applied, bool image, const char *text)
{
    tarn_tool_effects effects = entry ? entry->tool.effects : 0;
    // Looks at applied and not at success, because a failed tool may still have changed files.
    // Each new change cancels an earlier verification.
    if (entry && applied && (effects & TARN_TOOL_EFFECT_WORKSPACE_WRITE)) {
        guard->workspaceChanged = true;
        guard->verified = false;
    }
    if (success) {
        guard->consecutiveFailures = 0;
        // Before the run has changed the workspace, a success does not count as progress, so
        // repeated reads remain subject to the guards.
        guard->progress = entry && guard->workspaceChanged;
        // This comes after the write check above, so a successful exec that itself writes still
        // ends up as verified. An exec before the first change verifies nothing.
        if (guard->progress && name && strcmp(name, "exec") == 0)
            guard->verified = true;
    } else {
        guard->consecutiveFailures++;
        LockGuard lock(agent->stateLock);
        // After a failure, tools run one at a time; the policy is changed under the state lock.
        agent->policy.maxParallelTools = 1;
    }
    // Stays set until the next guardBatchBegin, so a later success in the same batch does not lift
    // it.
    if (guard->consecutiveFailures >= agent->policy.consecutiveFailureLimit)
        guard->failureLimit = true;
    // One result that is failed, unknown, an image or not purely a read disqualifies the whole
    // batch, since the text hash would not describe it fully.
    if (guard->observationBatch &&
        (!entry || !success || image || effects != TARN_TOOL_EFFECT_READ || !isObservationTool(name)))
        guard->observationBatch = false;
    if (guard->observationBatch) {
        guard->observationFingerprint = fnvString(guard->observationFingerprint, text);
        guard->observationFingerprint = fnvFold(guard->observationFingerprint, 0xFF);
    }
}

tarn_result guardBatchEnd(tarn_agent *agent, GuardState *guard, tarn_error *error)
{
    if (guard->progress) {
        guard->repeatedBatches = 0;
        // Forgets the batch, so the same calls made after progress start counting from 1 again.
        guard->previousBatch = 0;
    } else {
        guard->previousBatch = guard->batchFingerprint;
    }
    // Length of the current streak of identical observations. The first one gives 1, a differing
    // one goes back to 1, and any other kind of batch gives 0.
    if (guard->observationBatch && guard->observations != 0)
        guard->observations =
            guard->observationFingerprint == guard->previousObservation ? guard->observations + 1 : 1;
    else
        guard->observations = guard->observationBatch ? 1 : 0;
    // Equality, not a lower bound, so the hint is added once in a streak: at the sixth identical
    // batch. The seventh passes without comment and the eighth stops the run.
    if (guard->observations == 6 && !sessionAddHint(agent, kObservationHint, error)) {
        // sessionAddHint can fail without setting an error, for example when no turn could be
        // begun in a session that requires recovery.
        if (error && error->eCode == TARN_ERROR_NONE)
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "cannot save the observation-loop hint");
        return TARN_RESULT_ERROR;
    }
    if (guard->observations >= 8) {
        tarnErrorSet(error, TARN_ERROR_LOOP_GUARD, kObservationStop);
        return TARN_RESULT_LIMIT;
    }
    const AgentPolicy &p = agent->policy;
    // Repetition has to reach both limits. With limits of 3 and 5, a batch without progress trips
    // the guard at its fifth occurrence, while failureLimit trips it alone.
    if (guard->failureLimit || (!guard->progress && guard->repeatedBatches >= p.repeatedToolBatchLimit &&
                                guard->repeatedBatches >= p.consecutiveFailureLimit)) {
        tarnErrorSet(error, TARN_ERROR_LOOP_GUARD, "consecutive tool failure limit reached");
        if (!agentRecoveryWait(agent, "loop_guard", guard->consecutiveFailures, error))
            return TARN_RESULT_LIMIT;
        // A separate error object keeps the loop guard message in place for the caller if the hint
        // cannot be stored.
        tarn_error hint;
        tarnErrorInit(&hint);
        if (!sessionAddHint(agent, kFailureHint, &hint))
            return TARN_RESULT_LIMIT;
        // The wait was granted and the hint saved, so the run goes on and the error set above must
        // not linger.
        tarnErrorInit(error);
    }
    guard->previousObservation = guard->observationFingerprint;
    return TARN_RESULT_OK;
}

// Returns TARN_RESULT_OK to accept the answer, kGateRetry after adding the gate message,
// kGateNewTurn after a granted wait, or an error or limit result. With two retries allowed, the
// first two unverified answers get the message and the third goes to the wait.
int guardFinalAnswer(tarn_agent *agent, GuardState *guard, uint64_t *turn, tarn_error *error)
{
    if (!agent->policy.requireVerificationAfterWrite || !guard->workspaceChanged || guard->verified)
        return TARN_RESULT_OK;
    if (guard->gateCount < agent->policy.completionVerificationRetries) {
        uint64_t next = sessionBeginTurnRetained(agent, error);
        if (!next ||
            !povaSessionAddText(agent->session, next, POVA_ROLE_USER, kGateMessage, POVA_SESSION_ENTRY_SYNTHETIC)) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to append completion verification gate");
            return TARN_RESULT_ERROR;
        }
        // The turn and the gate counter change only after the save succeeded, so a failure leaves
        // the caller's turn and the count as they were.
        if (!sessionSave(agent, error))
            return TARN_RESULT_ERROR;
        *turn = next;
        guard->gateCount++;
        return kGateRetry;
    }
    tarnErrorSet(error, TARN_ERROR_LOOP_GUARD, "agent repeatedly attempted to finish without verifying workspace changes");
    if (!agentRecoveryWait(agent, "verification", guard->gateCount + 1, error))
        return TARN_RESULT_LIMIT;
    tarnErrorInit(error);
    return kGateNewTurn;
}

// Rebuilds the guard's view of an interrupted run from the session, reading backwards from the
// newest entry to the last real user message. It only ever sets workspaceChanged, and it drops any
// verification. False means an entry could not be read.
bool guardRecoverWorkspace(tarn_agent *agent, GuardState *guard, tarn_error *error)
{
    guard->verified = false;
    CatalogGeneration *catalog = agentCatalogRetain(agent);
    size_t count = povaSessionEntryCount(agent->session);
    bool metUser = false;
    bool ok = true;
    for (size_t i = count; i-- > 0 && !metUser;) {
        pova_session_entry_view view{};
        view.iSize = sizeof view;
        if (!povaSessionEntryAt(agent->session, i, &view) || !view.pMessage) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to inspect interrupted workspace effects");
            ok = false;
            break;
        }
        const pova_message *m = view.pMessage;
        // Synthetic entries and gate messages have the user role but belong to the run, so the
        // scan goes past them. A user message without content counts as real.
        if (m->eRole == POVA_ROLE_USER && !(view.uFlags & POVA_SESSION_ENTRY_SYNTHETIC) &&
            (!m->sContent || strncmp(m->sContent, kGatePrefix, strlen(kGatePrefix)) != 0)) {
            metUser = true;
            break;
        }
        for (size_t k = 0; k < m->iToolCallCount; k++) {
            const CatalogEntry *entry = catalogFind(catalog, toolAliasResolve(m->pToolCalls[k].sName));
            // The call alone is enough, whatever its result was. A tool no longer in the catalog
            // is treated as a writer, because its effects cannot be looked up.
            if (!entry || (entry->tool.effects & TARN_TOOL_EFFECT_WORKSPACE_WRITE))
                guard->workspaceChanged = true;
        }
    }
    // The start of the run was not found, so earlier changes cannot be ruled out; this includes an
    // empty session.
    if (ok && !metUser)
        guard->workspaceChanged = true;
    catalogRelease(catalog);
    return ok;
}

}  // namespace tarn
