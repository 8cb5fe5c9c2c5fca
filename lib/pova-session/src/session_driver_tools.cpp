/* The bounded tool loop: model rounds alternate with tool executions until
 * the model answers without calls, the round limit is reached or the
 * policy stops it. Calls left pending by an earlier run are completed
 * first, so a run resumes where a crash or a policy stop left it. */
#include "render_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

// Used when there is no policy or when its uMaxRounds is 0, so a zero limit asks for the default
// and not for a run without rounds.
constexpr uint32_t kDefaultMaxRounds = 32;
/* The record size up to and including the batch callbacks. */
constexpr uint32_t kBatchExecutorSize = 56;
// batchCapable compares the caller's uStructSize with this literal. Growing the record breaks the
// build here, which forces a decision on whether records of the old size still count as batch
// capable.
static_assert(sizeof(pova_executor) == kBatchExecutorSize, "pova_executor is 56 bytes");

// Returns false in one statement with the error, so a bool helper can report and leave together.
bool fail(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return false;
}

bool record(pova_session *s, const pova_tool_call &call, const pova_executor_result &result, uint64_t turn)
{
    // The image form needs bytes, a non-zero size and a MIME type together. A result that lacks
    // one of them is recorded as plain text, without an error.
    if (result.pImageBytes && result.iImageSize && result.sImageMime)
        return povaSessionAddToolResultWithImage(s, turn, call.sId, result.sContent, result.pImageBytes,
                                                 result.iImageSize, result.sImageMime);
    return povaSessionAddToolResult(s, turn, call.sId, result.sContent);
}

// A single call takes the serial path even when the executor offers batches. The order of the
// tests matters: the two batch pointers are read only once the version and uStructSize show that
// the caller's record reaches that far. Both must be set, because runBatch calls the release
// callback without testing it again.
bool batchCapable(const pova_executor *x, size_t count)
{
    return count > 1 && x->uAbiVersion == POVA_EXECUTOR_ABI_VERSION && x->uStructSize >= kBatchExecutorSize &&
           x->pExecuteBatch && x->pBatchResultsUnit;
}

bool runBatch(pova_session *s, const pova_executor *x, const pova_tool_call *calls, size_t count,
              const pova_executor_ctx *ctx, uint32_t *recorded, pova_error *error)
{
    // Zeroed memory lets a slot the executor did not fill show up as a null sContent, which the
    // check below refuses, and gives the release callback defined values to look at.
    auto *results = static_cast<pova_executor_result *>(allocZeroed(count, sizeof(pova_executor_result)));
    if (!results)
        return fail(error, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate ordered tool batch results");
    bool ok = x->pExecuteBatch(x->pUserData, calls, count, ctx, results);
    if (!ok) {
        fail(error, POVA_ERROR_UPSTREAM, "executor infrastructure failure while running a tool batch");
    } else {
        // A result without content refuses the whole batch before any of
        // it reaches the ledger.
        for (size_t i = 0; ok && i < count; i++)
            ok = results[i].sContent != nullptr;
        // Results go in by call order and stop at the first one the session refuses. With three
        // calls and a refusal at the second, the first stays in the ledger, *recorded grows by 1
        // and the third is not attempted.
        for (size_t i = 0; ok && i < count; i++) {
            ok = record(s, calls[i], results[i], ctx->uTurn);
            if (ok)
                ++*recorded;
        }
        // Reached both for a missing content and for a refused record, so the two cases share one
        // message.
        if (!ok)
            fail(error, POVA_ERROR_UPSTREAM, "failed to record an ordered tool batch result");
    }
    // Runs whether or not the batch succeeded, so the executor can release what it produced before
    // a failure. It has to follow the recording loop, which still reads the result texts. The
    // array itself belongs to this function and is freed separately.
    x->pBatchResultsUnit(x->pUserData, results, count);
    free(results);
    return ok;
}

// Records each result before the next call executes. If the third call fails, the first two are
// already in the ledger and counted in *recorded, so finished work is kept.
bool runSerial(pova_session *s, const pova_executor *x, const pova_tool_call *calls, size_t count,
               const pova_executor_ctx *ctx, uint32_t *recorded, pova_error *error)
{
    for (size_t i = 0; i < count; i++) {
        // A fresh zeroed result for each call keeps the content of the previous one from
        // satisfying the null test below.
        pova_executor_result result{};
        // An executor that reports success but leaves sContent null is treated as failed, the same
        // rule that runBatch applies.
        if (!x->pExecute(x->pUserData, &calls[i], ctx, &result) || !result.sContent)
            return fail(error, POVA_ERROR_UPSTREAM, "executor infrastructure failure while running a tool call");
        if (!record(s, calls[i], result, ctx->uTurn))
            return fail(error, POVA_ERROR_UPSTREAM, "failed to record a tool result");
        ++*recorded;
    }
    return true;
}

/* Copies of the leading pending calls that share the first one's turn. */
struct PendingBatch {
    // Has room for as many calls as were pending, while count covers only the slots that collect()
    // started to fill.
    pova_tool_call *calls = nullptr;
    size_t count = 0;
    uint64_t turn = 0;

    PendingBatch() = default;
    // The destructor frees the texts and the array, so a copied batch would free them twice.
    PendingBatch(const PendingBatch &) = delete;
    PendingBatch &operator=(const PendingBatch &) = delete;
    ~PendingBatch()
    {
        // The last counted slot may be half filled after a failed copy. Its remaining pointers are
        // null from the zeroed allocation, and free() accepts null.
        for (size_t i = 0; i < count; i++) {
            free(calls[i].sId);
            free(calls[i].sName);
            free(calls[i].sArgumentsJson);
        }
        free(calls);
    }

    // Needs at least one pending call, which loop() checks before it gets here. The texts are
    // copied because executing the batch adds results to the same session the pending calls are
    // read from.
    bool collect(const pova_session *s, pova_error *error)
    {
        size_t pending = pendingCount(s);
        pova_pending_tool_call first;
        if (!povaSessionPendingToolCallAt(s, 0, &first))
            return fail(error, POVA_ERROR_UPSTREAM, "failed to read a pending tool call");
        turn = first.uTurn;
        // The full pending count is an upper bound, since the loop may stop earlier at a change of
        // turn.
        calls = static_cast<pova_tool_call *>(allocZeroed(pending, sizeof(pova_tool_call)));
        if (!calls)
            return fail(error, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate recovered tool batch");
        for (size_t i = 0; i < pending; i++) {
            pova_pending_tool_call p;
            if (!povaSessionPendingToolCallAt(s, i, &p))
                return fail(error, POVA_ERROR_UPSTREAM, "failed to read a recovered tool batch");
            // One executor context carries one turn, so a batch must not mix turns. With pending
            // turns 4, 4, 5 this collects two calls for turn 4, and the next pass of loop() picks
            // up the call of turn 5.
            if (p.uTurn != turn)
                break;
            // The slot is counted before its texts are copied, so that the destructor also
            // releases a partly copied one.
            pova_tool_call &c = calls[count++];
            if (!copyText(p.sId, &c.sId) || !copyText(p.sName, &c.sName) ||
                !copyText(p.sArgumentsJson, &c.sArgumentsJson))
                return fail(error, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate recovered tool batch");
        }
        return true;
    }
};

/* One run's progress and the policy it obeys. */
struct Run {
    pova_session *s;
    const pova_executor *executor;
    const pova_stream_callbacks *callbacks;
    const pova_run_policy *policy;
    pova_error *error;
    // Already resolved by povaSessionRunWithTools, so it is not 0 here.
    uint32_t maxRounds;
    // Set by open() before loop() starts. Assistant responses are recorded under it.
    uint64_t turn = 0;
    // Handed to the caller after failed runs too, so it must stay meaningful at each exit. It owns
    // sFinalText until then.
    pova_run_summary summary{};

    // Takes the turn as an argument because recovered calls may belong to a different turn than
    // the one this run opened.
    pova_executor_ctx context(uint64_t round, uint64_t callTurn) const
    {
        pova_executor_ctx ctx{};
        // Without a policy the cancel token and the deadline stay zero from the initialiser.
        if (policy) {
            ctx.pCancel = policy->pCancel;
            ctx.uDeadline = policy->uDeadline;
        }
        ctx.uRound = round;
        ctx.uTurn = callTurn;
        return ctx;
    }

    pova_result stop(pova_error_code code, const char *text)
    {
        povaSessionSetError(error, code, text);
        return POVA_RESULT_ERROR;
    }

    /* Runs the compaction check whose failure must not hide the run's
     * outcome. */
    void settle()
    {
        pova_error ignored;
        bool compacted;
        povaSessionMaybeCompact(s, &compacted, &ignored);
    }

    bool finalText(const pova_response *response)
    {
        // A response without text yields an empty string, so a run stopped on bare tool calls
        // still has a final text to store.
        return copyText(response->sContent ? response->sContent : "", &summary.sFinalText);
    }

    /* The policy's cancel token, deadline and model; false only when the
     * model text could not be stored. */
    bool applyPolicy(pova_request *request) const
    {
        if (!policy)
            return true;
        if (policy->pCancel)
            povaRequestSetCancel(request, policy->pCancel);
        // Zero means that the policy sets no deadline, and the request then keeps its own.
        if (policy->uDeadline)
            povaRequestSetDeadline(request, policy->uDeadline);
        return !policy->sModel || povaRequestSetModel(request, policy->sModel);
    }

    pova_result open(const char *prompt);
    pova_result resumePending();
    pova_result guardRound();
    pova_result modelRound(pova_response **response);
    pova_result loop();
};

// A prompt starts a new turn with the user's text. A null prompt resumes instead: it takes over
// the turn of the last message and adds nothing, so an empty session is refused.
pova_result Run::open(const char *prompt)
{
    if (prompt) {
        turn = povaSessionBeginTurn(s);
        // A zero from povaSessionBeginTurn is treated as failure, so 0 must not be used as a valid
        // turn.
        if (!turn || !povaSessionAddText(s, turn, POVA_ROLE_USER, prompt, 0))
            return stop(POVA_ERROR_UPSTREAM, "failed to open the user turn");
        return POVA_RESULT_OK;
    }
    pova_session_tail tail;
    if (!povaSessionGetTail(s, &tail) || !tail.bHasMessage)
        return stop(POVA_ERROR_INVALID_ARGUMENT, "resuming a run requires an existing session tail");
    turn = tail.uTurn;
    return POVA_RESULT_OK;
}

pova_result Run::resumePending()
{
    // Counted before the calls execute, as the yardstick for the progress check at the end.
    size_t before = pendingCount(s);
    PendingBatch batch;
    if (!batch.collect(s, error))
        return POVA_RESULT_ERROR;
    // Recovered calls run ahead of the next model round, so they carry that round's number. In a
    // fresh run uRounds is 0 and they get 1. Calls from the first answer get 1 as well, because
    // modelRound has counted the round by then.
    pova_executor_ctx ctx = context(uint64_t{summary.uRounds} + 1, batch.turn);
    if (!povaSessionExecuteToolBatch(s, executor, batch.calls, batch.count, &ctx, &summary.uToolCalls, error))
        return POVA_RESULT_ERROR;
    // Without a shrinking pending count, loop() would execute the same calls again without end.
    if (pendingCount(s) >= before)
        return stop(POVA_ERROR_UPSTREAM, "pending tool call did not resolve after recording its result");
    return POVA_RESULT_OK;
}

// The first matching condition decides the result: round limit, then cancellation, then deadline.
// These are checked only before a model round. During tool execution the executor has to watch the
// token and the deadline in its context.
pova_result Run::guardRound()
{
    // With a limit of 2, two rounds and the tools of the second can run, and the third round is
    // refused.
    if (summary.uRounds >= maxRounds) {
        povaSessionSetError(error, POVA_ERROR_LIMIT, "run exceeded the maximum model rounds before a final answer");
        // Only the round limit is followed by a compaction check. Cancelled and expired runs
        // return at once.
        settle();
        return POVA_RESULT_ERROR;
    }
    if (policy && policy->pCancel && tuzCancelRequested(policy->pCancel)) {
        povaSessionSetError(error, POVA_ERROR_CANCELLED, "run cancelled before a model round");
        return POVA_RESULT_CANCELLED;
    }
    if (policy && policy->uDeadline && povaDeadlineExpired(policy->uDeadline)) {
        povaSessionSetError(error, POVA_ERROR_TIMEOUT, "run deadline expired before a model round");
        return POVA_RESULT_TIMEOUT;
    }
    return POVA_RESULT_OK;
}

/* Render, list the tools, call the model and record its answer. */
pova_result Run::modelRound(pova_response **response)
{
    pova_request request;
    povaRequestInit(&request);
    // Starts as an error so that a failure in any step before the model call falls through to the
    // single release of the request below.
    pova_result result = POVA_RESULT_ERROR;
    if (!povaSessionBuildRequestView(s, &request, error)) {
        // the render explained itself
    } else if (!executor->pListTools(executor->pUserData, &request)) {
        povaSessionSetError(error, POVA_ERROR_UPSTREAM, "executor failed to list tools for the model request");
    } else if (!applyPolicy(&request)) {
        // The policy is applied after rendering and tool listing, so its model replaces whatever
        // those steps put into the request.
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to apply the per-run model override");
    } else if (povaSessionBeginModelCall(s, error)) {
        result = povaSessionCallDriver(s, &request, callbacks, response, error);
        // loop() dereferences the response after a success, so a success without one is turned
        // into an error here.
        if (result == POVA_RESULT_OK && !*response) {
            povaSessionSetError(error, POVA_ERROR_UPSTREAM, "the model call produced no response");
            result = POVA_RESULT_ERROR;
        }
        // Pairs with povaSessionBeginModelCall, which has succeeded on this path. When that call
        // itself fails, there is nothing to abort and this is skipped.
        if (result != POVA_RESULT_OK)
            povaSessionAbortModelCall(s, nullptr);
    }
    povaRequestUnit(&request);
    if (result != POVA_RESULT_OK)
        return result;
    if (!povaSessionAddAssistantResponse(s, turn, *response)) {
        // The model call is still open until its answer is recorded, so this failure has to abort
        // it too.
        povaSessionAbortModelCall(s, nullptr);
        // loop() returns on an error without touching the response, so it must be destroyed here.
        povaResponseDestroy(*response);
        *response = nullptr;
        return stop(POVA_ERROR_UPSTREAM, "failed to record the assistant response");
    }
    // Only recorded answers count towards the limit. The usage is that of the latest round, not a
    // sum.
    summary.uRounds++;
    summary.tLastUsage = (*response)->tUsage;
    return POVA_RESULT_OK;
}

pova_result Run::loop()
{
    for (;;) {
        // Pending calls come before the guard, so they are executed even when the round limit has
        // been reached. They may span several turns, hence the new pass after each batch.
        if (pendingCount(s)) {
            pova_result result = resumePending();
            if (result != POVA_RESULT_OK)
                return result;
            continue;
        }
        pova_result result = guardRound();
        pova_response *response = nullptr;
        if (result == POVA_RESULT_OK)
            result = modelRound(&response);
        if (result != POVA_RESULT_OK)
            return result;
        size_t calls = response->iToolCallCount;
        // The policy is asked only when the answer contains calls. Its pOnRound returning false
        // leaves them pending and ends the run. A missing policy or callback means that they are
        // executed.
        if (calls && !(policy && policy->pOnRound &&
                       !policy->pOnRound(s, summary.uRounds, response, calls, policy->pUserData))) {
            pova_executor_ctx ctx = context(summary.uRounds, turn);
            bool ok = povaSessionExecuteToolBatch(s, executor, response->pToolCalls, calls, &ctx,
                                                  &summary.uToolCalls, error);
            // The calls are borrowed from the response, so it has to outlive the batch.
            povaResponseDestroy(response);
            if (!ok)
                return POVA_RESULT_ERROR;
            continue;
        }
        // A final answer, or tool calls the policy leaves pending.
        summary.bStoppedByPolicy = calls != 0;
        // Copies the text out before the response that holds it is destroyed.
        bool stored = finalText(response);
        povaResponseDestroy(response);
        if (!stored)
            return stop(POVA_ERROR_OUT_OF_MEMORY, "failed to store the final text");
        settle();
        return POVA_RESULT_OK;
    }
}

}  // namespace

extern "C" {

// Serves both fresh and recovered calls. *recorded is added to and not reset, which lets a run
// accumulate its total over many batches. After a failure it still tells how many results reached
// the ledger.
bool povaSessionExecuteToolBatch(pova_session *session, const pova_executor *executor, const pova_tool_call *calls,
                                 size_t count, const pova_executor_ctx *ctx, uint32_t *recorded, pova_error *error)
{
    if (batchCapable(executor, count))
        return runBatch(session, executor, calls, count, ctx, recorded, error);
    return runSerial(session, executor, calls, count, ctx, recorded, error);
}

pova_result povaSessionRunWithTools(pova_session *session, const char *sPrompt, const pova_executor *executor,
                                    const pova_stream_callbacks *callbacks, const pova_run_policy *policy,
                                    pova_run_summary *summary, pova_error *error)
{
    povaErrorInit(error);
    // The values follow the field order of Run, so reordering its leading members changes what
    // they receive. Turn and summary keep their defaults.
    Run run{session, executor, callbacks, policy, error,
            policy && policy->uMaxRounds ? policy->uMaxRounds : kDefaultMaxRounds};
    pova_result result;
    if (!session || !executor || !executor->pListTools || !executor->pExecute)
        result = run.stop(POVA_ERROR_INVALID_ARGUMENT, "session and a complete executor are required");
    else if (!povaSessionHasDriver(session))
        result = run.stop(POVA_ERROR_INVALID_ARGUMENT, "RunWithTools requires a bound client or a test call");
    else if (session->inHook)
        result = run.stop(POVA_ERROR_HOOK, "session hook re-entered a mutating API");
    else
        result = run.open(sPrompt);
    if (result == POVA_RESULT_OK)
        result = run.loop();
    // Ownership of sFinalText passes to the caller along with the summary, after an error as well.
    // Without a summary to fill, the text would leak, so it is freed here.
    if (summary)
        *summary = run.summary;
    else
        free(run.summary.sFinalText);
    return result;
}

}  // extern "C"
