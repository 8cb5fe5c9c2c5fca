/* The built-in agent loop: the user's prompt into the durable session (or
 * the pick-up of an interrupted run), then model cycles and tool batches in
 * model order until a final answer, a guard, a deadline or a cancellation
 * ends the run. */
#include "loop_internal.h"
#include "recovery_internal.h"

#include <tuz/error.h>

#include <inttypes.h>

namespace tarn {

namespace {

// Runs a built-in agent from a prompt, or from an interrupted session, to one final result. The
// entry point checks its arguments and zeroes a Loop, start() brings the session to a point where
// the model can be asked, cycle() repeats while it returns OK, and finish() settles the result,
// the error and the closing event. The Loop carries the turn number, the guard state and the retry
// counters from one cycle to the next. The durable session holds the conversation itself, so a
// step is saved there before the loop moves on to work that depends on it.
constexpr const char *kNeedPrompt = "agent, prompt, and result are required";
// Used for a resumed run, which takes its input from the session and so needs no prompt.
constexpr const char *kNeedResult = "agent and result are required";
constexpr const char *kNoModel = "the built-in loop requires a bound client or a model callback; executor-only "
                                 "agents drive the model through the session instead";

/* What one call of the loop keeps. */
struct Loop {
    // Borrowed from the caller, as is the error record; error is non-null here because the entry
    // point puts a local record in place of a null one.
    tarn_agent *agent;
    tarn_error *error;
    tarn_run_result result;
    uint64_t turn;
    // Set by start() on a resume with pending calls or options, and destroyed in finish() on every
    // way out.
    RecoveryPlan *plan;
    // True while tool calls from the interrupted run still lack results; cycle() settles them
    // before it asks the model.
    bool pending;
    // Tells the next cycle to open a fresh turn before its request. It is set rather than acted on
    // at once, so that compaction still runs under the old turn number.
    bool newTurn;
    GuardState guard;
    /* per model cycle */
    uint32_t attempts;
    // Context overflows in a row. Only a cycle that reaches its normal end clears the count, so
    // the early return after an overflow keeps it.
    uint32_t overflows;
    // Set once a request has led to a forced compaction, so that a second demand before a cycle
    // completes ends the run instead of compacting forever.
    bool requestCompacted;
};

// Records the error and hands back the result, so a caller can fail in a single return statement.
// The result is separate from the code: a reached turn limit, for example, pairs
// TARN_ERROR_LOOP_GUARD with TARN_RESULT_LIMIT.
tarn_result fail(Loop &loop, tarn_error_code code, const char *message, tarn_result result = TARN_RESULT_ERROR)
{
    tarnErrorSet(loop.error, code, message);
    return result;
}

/* The user's prompt (or message) as the first entry of a new turn. */
tarn_result appendPrompt(Loop &loop, const char *prompt, const pova_message *message, uint64_t *sequence)
{
    tarn_agent *agent = loop.agent;
    // Each attempt begins a turn again before adding the entry, so loop.turn is the turn of the
    // attempt that succeeded.
    for (uint32_t attempt = 1;; attempt++) {
        loop.turn = sessionBeginTurnRetained(agent, loop.error);
        if (!loop.turn) {
            // A more exact error from the callee is kept; the general text only fills an empty
            // record.
            if (loop.error->eCode == TARN_ERROR_NONE)
                tarnErrorSet(loop.error, TARN_ERROR_CONTEXT, "failed to begin user turn");
            return TARN_RESULT_ERROR;
        }
        // A given message wins over the prompt text, which is then not added to the session.
        bool added = message ? povaSessionAddMessage(agent->session, loop.turn, message, 0)
                             : povaSessionAddText(agent->session, loop.turn, POVA_ROLE_USER, prompt, 0);
        if (added)
            break;
        if (!sessionRetry(agent, TARN_ERROR_NONE, "failed to retain session operation", attempt, loop.error))
            return TARN_RESULT_ERROR;
    }
    // Failed attempts may have left an error behind; it must not outlive the append that worked.
    tarnErrorInit(loop.error);
    *sequence = povaSessionLastSequence(agent->session);
    // The start event names the prompt by this sequence, so zero is treated as a failed append.
    if (!*sequence)
        return fail(loop, TARN_ERROR_CONTEXT, "user prompt has no durable ledger sequence");
    return TARN_RESULT_OK;
}

// Decides between a new prompt and a resume by what the session holds, not by the flag alone: the
// two must agree or the run fails. On OK, loop.turn is set, the session is saved and the start
// event has been accepted.
tarn_result start(Loop &loop, const char *prompt, const pova_message *message, bool resume,
                  const tarn_resume_options *options)
{
    tarn_agent *agent = loop.agent;
    // Both flags belong to one run. Left set, an earlier cancellation or failed event write would
    // decide how this run ends, since finish() reads them.
    agent->cancelRequested.store(0);
    agent->eventPersistenceFailed.store(false);
    OperationState state = agentOperationState(agent);
    if (state == kOperationDeadline)
        return fail(loop, TARN_ERROR_TIMEOUT, "agent operation deadline was exceeded", TARN_RESULT_TIMEOUT);
    if (state == kOperationCancelled)
        return fail(loop, TARN_ERROR_CANCELLED, "agent operation context was cancelled", TARN_RESULT_CANCELLED);
    {
        LockGuard guard(agent->stateLock);
        agent->builtinRunsStarted++;
    }
    size_t pendingCalls = povaSessionPendingToolCallCount(agent->session);
    bool interrupted = pendingCalls > 0;
    bool toolTail = false;
    if (!interrupted) {
        // Without pending calls the last message decides. A user or tool message at the tail still
        // waits for a model answer, so the run counts as interrupted; an assistant message or an
        // empty session does not.
        pova_session_tail tail{};
        if (!povaSessionGetTail(agent->session, &tail))
            return fail(loop, TARN_ERROR_CONTEXT, "failed to inspect the durable session tail");
        interrupted = tail.bHasMessage && (tail.eRole == POVA_ROLE_USER || tail.eRole == POVA_ROLE_TOOL);
        toolTail = tail.bHasMessage && tail.eRole == POVA_ROLE_TOOL;
    }
    uint64_t sequence = 0;
    if (!interrupted) {
        if (resume)
            return fail(loop, TARN_ERROR_CONTEXT, "durable session has no interrupted run to resume");
        tarn_result r = appendPrompt(loop, prompt, message, &sequence);
        if (r != TARN_RESULT_OK)
            return r;
    } else if (!resume) {
        // A new prompt here would land behind an unanswered message or an unresolved tool call.
        return fail(loop, TARN_ERROR_CONTEXT,
                    "durable session contains an interrupted run; resume it before adding another prompt");
    } else {
        loop.turn = povaSessionCurrentTurn(agent->session);
        loop.pending = pendingCalls > 0;
        // A tool message at the tail means the batch was complete, so the next model call gets its
        // own turn. With a user message at the tail, the current turn goes on.
        loop.newTurn = toolTail;
        // Options are given to the planner even when no call is pending, but cycle() executes the
        // plan only if loop.pending is set.
        if (loop.pending || options) {
            tarn_result r = recoveryPlanPrepare(agent, options, &loop.plan, loop.error);
            if (r != TARN_RESULT_OK)
                return r;
        }
        if (!guardRecoverWorkspace(agent, &loop.guard, loop.error))
            return TARN_RESULT_ERROR;
    }
    // The save comes before the start event, so the prompt is already stored when a listener hears
    // of it.
    if (!sessionSave(agent, loop.error))
        return TARN_RESULT_ERROR;
    tarn_event event{};
    event.eKind = TARN_EVENT_AGENT_START;
    event.uAgentTurn = loop.turn;
    event.uUserMessageSequence = sequence;
    // The sequence stays 0 on a resume, as no prompt was added. A new run without prompt text must
    // have come with a message, and gets the placeholder.
    event.sText = resume ? "Resuming interrupted durable agent run." : prompt && *prompt ? prompt : "[Image attachment]";
    event.iTextLength = strlen(event.sText);
    if (!agentEmitEvent(agent, &event))
        return fail(loop, TARN_ERROR_CANCELLED, "agent was cancelled at start", TARN_RESULT_CANCELLED);
    return TARN_RESULT_OK;
}

/* Step 6: the request from the session and the catalogue, rebuilt while
 * the recovery wait allows. */
bool buildRequest(Loop &loop, pova_request *request)
{
    tarn_agent *agent = loop.agent;
    for (;;) {
        // The count lives in the Loop, not in this function, so it goes on across cycles that end
        // early. After a forced compaction the next build is attempt 2, although the first build
        // succeeded.
        uint32_t attempt = ++loop.attempts;
        // From the second attempt on, tools are limited to one at a time. The policy belongs to
        // the agent, hence the lock.
        if (attempt >= 2) {
            LockGuard guard(agent->stateLock);
            agent->policy.maxParallelTools = 1;
        }
        povaRequestInit(request);
        // The stage names the kind of trouble for the recovery wait: running out of memory stays
        // "resource", other failures to build the session view become "context".
        const char *stage = "resource";
        pova_error model; /* cleared by the build */
        if (!povaSessionBuildRequestView(agent->session, request, &model)) {
            tarnErrorSet(loop.error, TARN_ERROR_CONTEXT,
                         model.sMessage[0] ? model.sMessage : "failed to build model request from session");
            if (model.eCode != POVA_ERROR_OUT_OF_MEMORY)
                stage = "context";
        } else {
            xcancel *cancel = agentEffectiveCancel(agent);
            uint64_t deadline = agentEffectiveDeadline(agent);
            povaRequestSetCancel(request, cancel);
            povaRequestSetDeadline(request, deadline);
            if ((agent->model && !povaRequestSetModel(request, agent->model)) ||
                (agent->reasoningEffort && !povaRequestSetReasoningEffort(request, agent->reasoningEffort))) {
                tarnErrorSet(loop.error, TARN_ERROR_OUT_OF_MEMORY, "failed to apply model request profile");
            } else {
                CatalogGeneration *catalog = agentCatalogRetain(agent);
                const CatalogEntry *entries = catalogEntries(catalog);
                // A missing catalogue counts as a failed build, while an empty one passes with no
                // tools added.
                bool added = catalog != nullptr;
                for (size_t i = 0; added && i < catalog->count; i++)
                    added = povaRequestAddTool(request, entries[i].tool.name, entries[i].description,
                                               entries[i].parameters, entries[i].strict);
                catalogRelease(catalog);
                // The request now belongs to the caller, who has to release it on every path.
                if (added)
                    return true;
                tarnErrorSet(loop.error, TARN_ERROR_OUT_OF_MEMORY, "failed to add tool definitions to model request");
            }
        }
        // The next pass initialises the request anew, so whatever this one filled in must be
        // released first, also when no further pass follows.
        povaRequestUnit(request);
        if (!agentRecoveryWait(agent, stage, attempt, loop.error))
            return false;
    }
}

/* Step 15: the response into the ledger; a retry after a write that
 * already landed only records the usage. */
bool recordResponse(Loop &loop, const pova_response *response)
{
    tarn_agent *agent = loop.agent;
    uint64_t before = povaSessionLastSequence(agent->session);
    for (uint32_t attempt = 1;; attempt++) {
        // With a last sequence of 41 before the first attempt, a failed attempt that still moved
        // it to 42 has stored the message. Adding the response again would put the same answer in
        // the ledger twice.
        bool ok = attempt > 1 && povaSessionLastSequence(agent->session) > before
                      ? povaSessionRecordUsage(agent->session, &response->tUsage)
                      : povaSessionAddAssistantResponse(agent->session, loop.turn, response);
        if (ok)
            return true;
        if (!sessionRetry(agent, TARN_ERROR_NONE, "failed to retain the completed model response", attempt,
                          loop.error))
            return false;
    }
}

bool isBlank(const char *text)
{
    // Null counts as blank, so a response without content is handled like one made of white space.
    if (!text)
        return true;
    for (; *text; text++)
        if (*text != '\t' && *text != '\n' && *text != '\r' && *text != ' ')
            return false;
    return true;
}

/* Steps 19 to 21: one batch in model order, then the cycle-end guards. */
tarn_result runTools(Loop &loop, const pova_response *response)
{
    tarn_agent *agent = loop.agent;
    size_t count = response->iToolCallCount;
    guardBatchBegin(&loop.guard, response->pToolCalls, count);
    tarn_tool_batch_result *outputs = nullptr;
    // The caller comes here only with at least one tool call, so a null result means lack of
    // memory and not an empty batch.
    for (uint32_t attempt = 1; !outputs; attempt++) {
        outputs = static_cast<tarn_tool_batch_result *>(tuzCalloc(count, sizeof *outputs));
        if (!outputs) {
            tarnErrorSet(loop.error, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate ordered tool batch outputs");
            if (!agentRecoveryWait(agent, "resource", attempt, loop.error))
                return TARN_RESULT_ERROR;
        }
    }
    pova_executor_ctx context{};
    context.pCancel = agentEffectiveCancel(agent);
    context.uDeadline = agentEffectiveDeadline(agent);
    // The model call was counted before its tools run, so the first batch of a run has round 1.
    context.uRound = loop.result.uAgentTurns;
    context.uTurn = loop.turn;
    tarn_result result = TARN_RESULT_OK;
    // If the batch as a whole fails, none of its outputs is appended below; they are only freed.
    if (!tarnToolBatchRun(agent, response->pToolCalls, count, &context, outputs, loop.error))
        result = loop.error->eCode == TARN_ERROR_CANCELLED ? TARN_RESULT_CANCELLED : TARN_RESULT_ERROR;
    CatalogGeneration *catalog = result == TARN_RESULT_OK ? agentCatalogRetain(agent) : nullptr;
    for (size_t i = 0; result == TARN_RESULT_OK && i < count; i++) {
        const pova_tool_call &call = response->pToolCalls[i];
        const tarn_tool_batch_result &out = outputs[i];
        // Bytes, size and type must all be present; otherwise only the text of the result is kept.
        bool image = out.pImageBytes && out.iImageSize && out.sImageMime[0];
        for (uint32_t attempt = 1;; attempt++) {
            bool added = call.sId && *call.sId &&
                         (image ? povaSessionAddToolResultWithImage(agent->session, loop.turn, call.sId, out.sText,
                                                                    out.pImageBytes, out.iImageSize, out.sImageMime)
                                : povaSessionAddToolResult(agent->session, loop.turn, call.sId, out.sText));
            if (added)
                break;
            constexpr const char *kAppendFailed = "failed to append an ordered tool result to session";
            // A result is tied to its call by the id. Without one no retry could succeed, so the
            // run fails at once.
            if (!call.sId || !*call.sId) {
                tarnErrorSet(loop.error, TARN_ERROR_CONTEXT, kAppendFailed);
                result = TARN_RESULT_ERROR;
                break;
            }
            if (!sessionRetry(agent, TARN_ERROR_CONTEXT, kAppendFailed, attempt, loop.error)) {
                result = TARN_RESULT_ERROR;
                break;
            }
        }
        // The breaks above leave only the retry loop; this one stops the batch, so no later result
        // is stored after a gap.
        if (result != TARN_RESULT_OK)
            break;
        if (loop.error->eCode != TARN_ERROR_NONE) /* a retried append */
            tarnErrorInit(loop.error);
        // Counted once the result is in the session: if the third append of a batch fails for
        // good, the count has risen by 2.
        loop.result.uToolCalls++;
        // The lookup uses the resolved alias, while the guard also gets the name as the model
        // wrote it.
        guardResult(agent, &loop.guard, catalogFind(catalog, toolAliasResolve(call.sName)), call.sName,
                    out.bSuccess, out.bEffectApplied, image, out.sText);
    }
    catalogRelease(catalog);
    // Goes over the whole array even after a failure; calloc left the slots that were not filled
    // at null.
    for (size_t i = 0; i < count; i++) {
        tuzFree(outputs[i].sText);
        tuzFree(outputs[i].pImageBytes);
    }
    tuzFree(outputs);
    if (result != TARN_RESULT_OK)
        return result;
    // Saved before the guards judge the batch, so the results are kept even if a guard ends the
    // run here.
    if (!sessionSaveAfterStep(agent, loop.error))
        return TARN_RESULT_ERROR;
    return guardBatchEnd(agent, &loop.guard, loop.error);
}

/* The error event of a failed end, from the run's error record. */
void emitError(Loop &loop)
{
    const tarn_error *e = loop.error;
    const pova_error &m = e->tModelError;
    tarn_event event{};
    event.eKind = TARN_EVENT_ERROR;
    event.uAgentTurn = loop.turn;
    event.sText = e->sMessage[0] ? e->sMessage : "agent failed";
    event.iTextLength = strlen(event.sText);
    event.eModelErrorCode = m.eCode;
    // The event field is unsigned, so a negative status becomes 0 instead of a huge number.
    event.uHttpStatus = m.iHttpStatus > 0 ? uint32_t(m.iHttpStatus) : 0;
    event.sProviderRequestId = m.sRequestId;
    event.sProviderCode = m.sProviderCode;
    event.sProviderMessage = m.sProviderMessage;
    event.tDiagnostics = m.tDiagnostics;
    // The answer is ignored, because the run is already ending.
    agentEmitEvent(loop.agent, &event);
}

// Called on every end, including a failed start(). It may change a failing result to fit its
// cause: an event persistence failure comes first, then the deadline, then cancellation. A limit
// reached after the deadline has passed is therefore reported as a timeout.
tarn_result finish(Loop &loop, tarn_result result, tarn_run_result *out)
{
    tarn_agent *agent = loop.agent;
    recoveryPlanDestroy(loop.plan);
    loop.plan = nullptr;
    if (result != TARN_RESULT_OK) {
        if (agent->eventPersistenceFailed.load()) {
            tarnErrorSet(loop.error, TARN_ERROR_IO,
                         "session event persistence failed; completed tool results remain available for recovery");
            result = TARN_RESULT_ERROR;
            agent->cancelRequested.store(0);
        } else if (agentOperationState(agent) == kOperationDeadline || loop.error->eCode == TARN_ERROR_TIMEOUT) {
            result = TARN_RESULT_TIMEOUT;
        } else if (agentStopRequested(agent) || loop.error->eCode == TARN_ERROR_CANCELLED) {
            result = TARN_RESULT_CANCELLED;
        }
    }
    // Figures that could not be read are reported as zeros rather than as a partly filled record.
    if (!povaSessionGetStats(agent->session, &loop.result.tFinalSessionStats))
        memset(&loop.result.tFinalSessionStats, 0, sizeof loop.result.tFinalSessionStats);
    // A cancelled run closes with a done event whose bSuccess stays false, other failures with an
    // error event. Success sends nothing here, as cycle() has already sent its done event.
    if (result == TARN_RESULT_CANCELLED) {
        tarn_event event{};
        event.eKind = TARN_EVENT_AGENT_DONE;
        event.uAgentTurn = loop.turn;
        agentEmitEvent(agent, &event);
    } else if (result != TARN_RESULT_OK) {
        emitError(loop);
    }
    *out = loop.result;
    // Recovered retries may have left a record behind; success must return a clear one.
    if (result == TARN_RESULT_OK)
        tarnErrorInit(loop.error);
    return result;
}

/* Recovered calls count as tool calls and move the workspace flags as
 * batch results do, except that any successful known "exec" verifies. */
uint32_t noteRetried(void *data, const char *name, bool known, tarn_tool_effects effects, bool success, bool applied)
{
    auto &loop = *static_cast<Loop *>(data);
    GuardState &g = loop.guard;
    loop.result.uToolCalls++;
    // A write that was applied makes earlier verification stale. The exec check comes after this,
    // so an exec that both writes and succeeds ends as verified.
    if (known && applied && (effects & TARN_TOOL_EFFECT_WORKSPACE_WRITE)) {
        g.workspaceChanged = true;
        g.verified = false;
    }
    if (success) {
        g.consecutiveFailures = 0;
        if (known && name && strcmp(name, "exec") == 0)
            g.verified = true;
    } else {
        // Failure, failure, success gives 1, 2, 0; the streak goes back to the recovery code that
        // called this hook.
        g.consecutiveFailures++;
    }
    return g.consecutiveFailures;
}

bool saveStep(void *data, tarn_error *error) { return sessionSaveAfterStep(static_cast<Loop *>(data)->agent, error); }

/* One model cycle: OK continues with the next, kCycleDone ends the run
 * with OK, anything else ends it with that result. */
constexpr int kCycleDone = 1;

// The steps run in a fixed order: stop checks, pending recovery, compaction, new turn, request,
// model call, recording, then final answer or tools. OK also covers a cycle that only compacted
// the context, after which the next one builds the request again.
int cycle(Loop &loop)
{
    tarn_agent *agent = loop.agent;
    OperationState state = agentOperationState(agent);
    if (state == kOperationDeadline)
        return fail(loop, TARN_ERROR_TIMEOUT, "agent operation deadline was exceeded", TARN_RESULT_TIMEOUT);
    if (agentStopRequested(agent))
        return fail(loop, TARN_ERROR_CANCELLED, "agent was cancelled", TARN_RESULT_CANCELLED);
    // Zero means no limit. With a limit of 3, a third model call may still give the final answer
    // or run its tools; the cycle after it stops here.
    if (agent->policy.maxAgentTurns && loop.result.uAgentTurns >= agent->policy.maxAgentTurns)
        return fail(loop, TARN_ERROR_LOOP_GUARD, "configured agent-turn limit reached", TARN_RESULT_LIMIT);
    // The interrupted calls get their results before the model is asked again. The flag is cleared
    // only after success, and the count is then checked against the session itself.
    if (loop.pending) {
        RecoveryLoopHooks hooks{.loop = &loop, .noteRetried = noteRetried, .save = saveStep};
        tarn_result r = recoveryPlanExecute(agent, loop.plan, &hooks, loop.error);
        if (r != TARN_RESULT_OK)
            return r;
        loop.pending = false;
        if (povaSessionPendingToolCallCount(agent->session) > 0)
            return fail(loop, TARN_ERROR_CONTEXT,
                        "durable recovery completed without resolving every pending tool call");
        loop.newTurn = true;
    }
    tarn_agent_extension_context context{};
    context.ePhase = TARN_EXTENSION_CONTEXT;
    tarn_result r = agentExtension(agent, &context, loop.error);
    if (r != TARN_RESULT_OK)
        return r;
    r = tarnAgentCompactContext(agent, loop.turn, &loop.result, TARN_COMPACTION_AUTOMATIC, loop.error);
    if (r != TARN_RESULT_OK)
        return r;
    if (loop.newTurn) {
        loop.turn = sessionBeginTurnRetained(agent, loop.error);
        if (!loop.turn) {
            if (loop.error->eCode == TARN_ERROR_NONE)
                tarnErrorSet(loop.error, TARN_ERROR_CONTEXT, "failed to start next agent turn");
            return TARN_RESULT_ERROR;
        }
        loop.newTurn = false;
    }

    pova_request request;
    if (!buildRequest(loop, &request))
        return TARN_RESULT_ERROR;
    povaRequestSetToolChoice(&request, POVA_TOOL_CHOICE_AUTO, nullptr);
    request.bParallelToolCalls = true;
    context = tarn_agent_extension_context{};
    context.ePhase = TARN_EXTENSION_REQUEST;
    context.pRequest = &request;
    r = agentExtension(agent, &context, loop.error);
    // Both cases drop the request. A wish to compact is granted once; if the rebuilt request
    // brings the same wish, the run ends with a limit.
    if (r != TARN_RESULT_OK || context.bCompactAndRetry) {
        povaRequestUnit(&request);
        if (r != TARN_RESULT_OK)
            return r;
        if (loop.requestCompacted)
            return fail(loop, TARN_ERROR_CONTEXT,
                        "role context and tool schemas still exceed the input budget after safe compaction",
                        TARN_RESULT_LIMIT);
        r = tarnAgentCompactContext(agent, loop.turn, &loop.result, TARN_COMPACTION_FORCED, loop.error);
        if (r != TARN_RESULT_OK)
            return r;
        loop.requestCompacted = true;
        return TARN_RESULT_OK;
    }
    // Set again because the extension has just had the request in its hands. The fingerprint and
    // the start event also come after it, so they describe the request that is sent.
    xcancel *cancel = agentEffectiveCancel(agent);
    povaRequestSetCancel(&request, cancel);
    povaRequestSetDeadline(&request, agentEffectiveDeadline(agent));
    // Sixteen hex digits for 64 bits, plus the terminating zero.
    char fingerprint[17];
    snprintf(fingerprint, sizeof fingerprint, "%016llx", (unsigned long long)requestFingerprint(&request));
    tarn_event event{};
    event.eKind = TARN_EVENT_MODEL_START;
    event.uAgentTurn = loop.turn;
    event.sModel = request.sModel;
    event.iMessageCount = request.iMessageCount;
    event.iToolDefinitionCount = request.iToolCount;
    event.uMaxOutputTokens = request.uMaxOutputTokens;
    event.sRequestFingerprint = fingerprint;
    if (!agentEmitEvent(agent, &event)) {
        povaRequestUnit(&request);
        return fail(loop, TARN_ERROR_CANCELLED, "agent was cancelled before model call", TARN_RESULT_CANCELLED);
    }

    StreamState stream{agent, loop.turn, {false}};
    pova_stream_callbacks callbacks = streamAdapter(&stream);
    pova_response *response = nullptr;
    pova_error model;
    povaErrorInit(&model);
    pova_result called = tarnAgentModelCall(agent, &request, &callbacks, &response, &model);
    povaRequestUnit(&request);
    // Counted whatever the outcome, so failed and overflowing calls also use up the turn limit.
    loop.result.uAgentTurns++;
    loop.result.uModelCalls++;
    // The deadline is checked before cancellation and before the result, so even a good response
    // that arrives too late is dropped. The code is then forced to TIMEOUT, whatever the model
    // error was mapped to.
    if (called == POVA_RESULT_TIMEOUT || agentOperationState(agent) == kOperationDeadline) {
        povaResponseDestroy(response);
        errorFromModel(loop.error, &model, "agent model deadline was exceeded");
        loop.error->eCode = TARN_ERROR_TIMEOUT;
        return TARN_RESULT_TIMEOUT;
    }
    if (called == POVA_RESULT_CANCELLED || agentStopRequested(agent)) {
        povaResponseDestroy(response);
        return fail(loop, TARN_ERROR_CANCELLED, "model call was cancelled", TARN_RESULT_CANCELLED);
    }
    if (called != POVA_RESULT_OK || !response) {
        errorFromModel(loop.error, &model, "model call failed");
        // Only an overflow that came without a response can be cured by compaction; other failures
        // end the run.
        if (response || !modelErrorIsOverflow(&model)) {
            povaResponseDestroy(response);
            return TARN_RESULT_ERROR;
        }
        loop.overflows++;
        // With compactionQualityRetries at 2, the first and second overflow compact at once. The
        // third has to pass the recovery wait first, and ends the run if that refuses.
        if (loop.overflows > agent->policy.compactionQualityRetries &&
            !agentRecoveryWait(agent, "context", loop.overflows, loop.error))
            return TARN_RESULT_ERROR;
        r = tarnAgentCompactContext(agent, loop.turn, &loop.result, TARN_COMPACTION_FORCED, loop.error);
        if (r != TARN_RESULT_OK)
            return r;
        // The overflow was recorded as an error above; once compaction has succeeded it no longer
        // holds.
        tarnErrorInit(loop.error);
        return TARN_RESULT_OK;
    }

    // The extension sees the response before it is recorded, so a refusal keeps it out of the
    // session.
    context = tarn_agent_extension_context{};
    context.ePhase = TARN_EXTENSION_RESPONSE;
    context.pResponse = response;
    r = agentExtension(agent, &context, loop.error);
    int outcome = r;
    // An answer with neither tool calls nor visible text is turned into a protocol error and not
    // stored. Blank text next to a tool call is fine.
    if (r == TARN_RESULT_OK && response->iToolCallCount == 0 && isBlank(response->sContent)) {
        pova_error empty;
        povaErrorInit(&empty);
        empty.eCode = POVA_ERROR_PROTOCOL;
        empty.iHttpStatus = int32_t(response->uHttpStatus);
        empty.tDiagnostics = response->tDiagnostics;
        snprintf(empty.sProviderCode, sizeof empty.sProviderCode, "%s", "empty_response");
        snprintf(empty.sMessage, sizeof empty.sMessage, "%s", "model returned only reasoning or no usable text/tool calls");
        errorFromModel(loop.error, &empty, nullptr);
        outcome = TARN_RESULT_ERROR;
    }
    if (outcome == TARN_RESULT_OK) {
        loop.result.tLastUsage = response->tUsage;
        // Stored and saved before the done event goes out and before a tool runs, so a run
        // interrupted from here on can be resumed from this response.
        if (!recordResponse(loop, response) || !sessionSaveAfterStep(agent, loop.error))
            outcome = TARN_RESULT_ERROR;
    }
    if (outcome == TARN_RESULT_OK) {
        event = tarn_event{};
        event.eKind = TARN_EVENT_MODEL_DONE;
        event.uAgentTurn = loop.turn;
        event.sText = response->sContent;
        event.iTextLength = response->sContent ? strlen(response->sContent) : 0;
        event.sModel = response->sModel;
        event.sProviderRequestId = response->sRequestId;
        event.sFinishReason = response->sFinishReason;
        event.iResponseToolCallCount = response->iToolCallCount;
        event.tUsage = response->tUsage;
        event.uHttpStatus = response->uHttpStatus;
        event.tDiagnostics = response->tDiagnostics;
        event.bSuccess = true;
        if (!agentEmitEvent(agent, &event))
            outcome = fail(loop, TARN_ERROR_CANCELLED, "agent was cancelled after model call", TARN_RESULT_CANCELLED);
    }
    if (outcome == TARN_RESULT_OK && response->iToolCallCount == 0) {
        // The guard can accept the answer, send the model back within the turn or in a new one, or
        // end the run with a result. It gets the address of loop.turn, so the turn may differ
        // afterwards.
        int gate = guardFinalAnswer(agent, &loop.guard, &loop.turn, loop.error);
        if (gate == TARN_RESULT_OK) {
            outcome = kCycleDone;
            // The response is destroyed below, so the final text needs its own copy, which leaves
            // through the run result.
            loop.result.sFinalText = copyString(response->sContent);
            if (!loop.result.sFinalText)
                outcome = fail(loop, TARN_ERROR_OUT_OF_MEMORY, "failed to copy final response");
            else if (povaSessionJournalPath(agent->session) && !sessionSave(agent, loop.error))
                outcome = TARN_RESULT_ERROR;
        } else if (gate == kGateRetry || gate == kGateNewTurn) {
            loop.newTurn = gate == kGateNewTurn;
            loop.attempts = 0;
        } else {
            outcome = gate;
        }
    } else if (outcome == TARN_RESULT_OK) {
        outcome = runTools(loop, response);
        if (outcome == TARN_RESULT_OK) {
            if (!sessionSaveAfterStep(agent, loop.error))
                outcome = TARN_RESULT_ERROR;
            // The tool results close this turn; the next cycle opens another, and its request
            // counts its attempts from 1 again.
            loop.newTurn = true;
            loop.attempts = 0;
        }
    }
    if (outcome == kCycleDone) {
        if (!povaSessionGetStats(agent->session, &loop.result.tFinalSessionStats))
            memset(&loop.result.tFinalSessionStats, 0, sizeof loop.result.tFinalSessionStats);
        event = tarn_event{};
        event.eKind = TARN_EVENT_AGENT_DONE;
        event.uAgentTurn = loop.turn;
        event.sText = loop.result.sFinalText;
        event.iTextLength = strlen(loop.result.sFinalText);
        event.bSuccess = true;
        // The answer is ignored: the final text is already set, and a late cancellation does not
        // undo a finished run.
        agentEmitEvent(agent, &event);
    }
    povaResponseDestroy(response);
    // Early returns skip this, which is why the overflow count and the compaction mark survive a
    // cycle that only compacted.
    if (outcome == TARN_RESULT_OK) {
        loop.overflows = 0;
        loop.requestCompacted = false;
    }
    return outcome;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

// Checks the arguments, then drives start(), cycle() and finish(). Argument errors return before
// the session is touched and send no event; later failures pass through finish(), which reports
// them.
extern "C" tarn_result tarnAgentLoopRun(tarn_agent *pAgent, const char *sPrompt, const pova_message *pUserMessage,
                                        bool bResume, const tarn_resume_options *pResumeOptions,
                                        tarn_run_result *pResult, tarn_error *pError)
{
    // Cleared before the checks, so a rejected call leaves an empty result and not old data.
    if (pResult)
        memset(pResult, 0, sizeof *pResult);
    tarnErrorInit(pError);
    tarn_error scratch;
    tarn_error *error = pError ? pError : &scratch;
    tarnErrorInit(error);
    const char *required = bResume ? kNeedResult : kNeedPrompt;
    if (!pAgent || !pResult || (!bResume && !pUserMessage && (!sPrompt || !*sPrompt))) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, required);
        return TARN_RESULT_ERROR;
    }
    // One source of model answers is enough: a client, a completion callback or a driver in the
    // session.
    if (!pAgent->client && !pAgent->onModelComplete && !povaSessionHasDriver(pAgent->session)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kNoModel);
        return TARN_RESULT_ERROR;
    }
    Loop loop{};
    loop.agent = pAgent;
    loop.error = error;
    loop.result.uAgentDepth = pAgent->agentDepth;
    loop.result.uDelegationId = pAgent->delegationId;
    int outcome = start(loop, sPrompt, pUserMessage, bResume, pResumeOptions);
    while (outcome == TARN_RESULT_OK)
        outcome = cycle(loop);
    // kCycleDone is known only inside the loop and becomes OK here; other values already are
    // results.
    return finish(loop, outcome == kCycleDone ? TARN_RESULT_OK : tarn_result(outcome), pResult);
}
