/* The executor binding: a pova executor record whose operations list the
 * agent's tools (a view rebuilt only when the catalogue generation
 * changes) and run calls through the pipeline, one at a time or as a
 * batch. Binding seals the agent's file configuration. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

// These two numbers go into the record in tarnExecutorBind as uAbiVersion and uStructSize, so both
// must be changed together with the layout of pova_executor.
constexpr uint32_t kExecutorAbi = 1;
constexpr uint32_t kExecutorSize = 56;

/* The records of one batch: they keep its media types alive until the
 * results unit for that batch. */
struct BatchBlock {
    // The address of the caller's result array is the key batchesFree looks blocks up by, so the
    // caller has to release a batch through the same array it passed in.
    const pova_executor_result *results;
    tarn_tool_batch_result *records;
    BatchBlock *next;
};

// The pUserData behind one bound executor. The text, image and mediaType hold the last successful
// single call, the view and catalog belong together, and the batches form a list with the newest
// first. Nothing here takes a lock, and the single-call fields are replaced in place.
struct ExecutorState {
    tarn_agent *agent; /* borrowed */
    char *text;
    uint8_t *image;
    size_t imageSize;
    char mediaType[TARN_IMAGE_MIME_CAPACITY];
    pova_tool *view;
    size_t viewCount;
    CatalogGeneration *catalog;
    uint64_t generation;
    BatchBlock *batches;
};

// A null results pointer frees the whole list, as unbinding needs; otherwise just the blocks
// recorded for that array go. Only the records and the blocks are freed here. The texts and images
// the records point to were handed out through the results and are released by
// tarnExecutorBatchResultsUnit.
void batchesFree(ExecutorState *s, const pova_executor_result *results)
{
    // Walking by the address of the link lets the head and a middle block be unlinked the same
    // way, with no separate previous pointer.
    for (BatchBlock **link = &s->batches; *link;) {
        BatchBlock *b = *link;
        if (results && b->results != results) {
            link = &b->next;
            continue;
        }
        *link = b->next;
        tuzFree(b->records);
        tuzFree(b);
    }
}

// Pointers given out by the last tarnExecutorExecute die here, the media type included, because
// that one points into the state itself.
void singleClear(ExecutorState *s)
{
    tuzFree(s->text);
    tuzFree(s->image);
    s->text = nullptr;
    s->image = nullptr;
    s->imageSize = 0;
    s->mediaType[0] = '\0';
}

// A missing context never stops a call. A deadline of 0 or POVA_DEADLINE_NEVER means there is
// none, and a deadline equal to the current clock already counts as passed.
bool contextStopped(const pova_executor_ctx *ctx)
{
    if (!ctx)
        return false;
    if (tuzCancelRequested(ctx->pCancel))
        return true;
    return ctx->uDeadline && ctx->uDeadline != POVA_DEADLINE_NEVER && povaClockUs() >= ctx->uDeadline;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

bool tarnExecutorBind(pova_executor *pExecutor, tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pExecutor || !pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "executor binding requires an output executor and an agent");
        return false;
    }
    auto *state = static_cast<ExecutorState *>(tuzCalloc(1, sizeof(ExecutorState)));
    if (!state) {
        tuzClearError();
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate the executor binding");
        return false;
    }
    // The agent is only borrowed, so it has to outlive the binding: listing and both execute paths
    // reach it through this pointer.
    state->agent = pAgent;
    {
        // The state is allocated before the flag is set, so running out of memory leaves the agent
        // unsealed. If the lock is not held, the state is freed and *pExecutor stays as the caller
        // left it.
        LockGuard guard(pAgent->stateLock);
        if (!guard.held) {
            tuzClearError();
            tuzFree(state);
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "cannot seal file mounts");
            return false;
        }
        pAgent->executorBound = true;
    }
    *pExecutor = pova_executor{
        .pListTools = tarnExecutorListTools,
        .pExecute = tarnExecutorExecute,
        .pUserData = state,
        .uAbiVersion = kExecutorAbi,
        .uStructSize = kExecutorSize,
        .uReserved = {0, 0},
        .pExecuteBatch = tarnExecutorExecuteBatch,
        .pBatchResultsUnit = tarnExecutorBatchResultsUnit,
    };
    return true;
}

// The function pointer identifies a record filled by tarnExecutorBind, so a foreign record is
// zeroed without its pUserData being read as an ExecutorState. Zeroing also makes a second unbind
// harmless, since it finds no pUserData.
void tarnExecutorUnbind(pova_executor *pExecutor)
{
    if (!pExecutor)
        return;
    if (pExecutor->pListTools == tarnExecutorListTools && pExecutor->pUserData) {
        auto *state = static_cast<ExecutorState *>(pExecutor->pUserData);
        singleClear(state);
        batchesFree(state, nullptr);
        tuzFree(state->view);
        catalogRelease(state->catalog);
        tuzFree(state);
    }
    memset(pExecutor, 0, sizeof *pExecutor);
}

bool tarnExecutorListTools(void *pState, pova_request *pRequest)
{
    auto *state = static_cast<ExecutorState *>(pState);
    if (!state || !pRequest)
        return false;
    /* Taking the generation under the agent's lock keeps this safe against
     * a mutation on another thread; an unchanged one keeps the view. */
    CatalogGeneration *current = agentCatalogRetain(state->agent);
    if (!current)
        return false;
    // The retain above added a reference. When the generation is unchanged the state already holds
    // its own, so the extra one is dropped here; otherwise that reference passes to the state
    // below.
    if (state->catalog && current->generation == state->generation) {
        catalogRelease(current);
    } else {
        size_t n = current->count;
        // An empty catalogue still allocates one slot, so that a null view can only mean failure.
        auto *view = static_cast<pova_tool *>(tuzCalloc(n ? n : 1, sizeof(pova_tool)));
        if (!view) {
            tuzClearError();
            catalogRelease(current);
            return false;
        }
        /* The view borrows the retained generation's texts. */
        for (size_t i = 0; i < n; i++) {
            const CatalogEntry &e = catalogEntries(current)[i];
            view[i] = pova_tool{e.tool.name, e.description, e.parameters, e.strict};
        }
        // The old view and generation are let go only once the new view is complete, so a failed
        // allocation above leaves the previous pair intact and usable.
        tuzFree(state->view);
        catalogRelease(state->catalog);
        state->view = view;
        state->viewCount = n;
        state->catalog = current;
        state->generation = current->generation;
    }
    if (!state->viewCount)
        return true;
    return povaRequestSetToolsView(pRequest, state->view, state->viewCount);
}

bool tarnExecutorExecute(void *pState, const pova_tool_call *pCall, const pova_executor_ctx *pContext,
                         pova_executor_result *pResult)
{
    if (pResult)
        *pResult = pova_executor_result{};
    // The result was emptied first, so each false return leaves no stale pointers in it.
    auto *state = static_cast<ExecutorState *>(pState);
    if (!state || !pCall || !pResult || contextStopped(pContext))
        return false;
    tarn_agent *agent = state->agent;
    char *text;
    bool success, applied;
    uint8_t *image;
    size_t imageSize;
    char mediaType[TARN_IMAGE_MIME_CAPACITY];
    tarn_error error;
    tarn_result r = tarnToolExecute(agent, pCall, pContext ? pContext->uTurn : 0, pContext ? pContext->pCancel : nullptr,
                                    pContext ? pContext->uDeadline : 0, nullptr, &text, &success, &applied, &image,
                                    &imageSize, mediaType, &error);
    if (r != TARN_RESULT_OK)
        return false;
    // The previous result is dropped only after the new call succeeded; a failed call therefore
    // leaves the earlier text and image allocated.
    singleClear(state);
    state->text = text;
    state->image = image;
    state->imageSize = imageSize;
    // The local buffer ends with this function, so the type is copied into the state and pResult
    // points there. An empty type is reported as null.
    memcpy(state->mediaType, mediaType, sizeof mediaType);
    pResult->sContent = text;
    pResult->bSuccess = success;
    pResult->pImageBytes = image;
    pResult->iImageSize = imageSize;
    pResult->sImageMime = state->mediaType[0] ? state->mediaType : nullptr;
    pResult->uFlags = applied ? POVA_EXECUTOR_RESULT_EFFECT_APPLIED : 0;
    return true;
}

bool tarnExecutorExecuteBatch(void *pState, const pova_tool_call *pCalls, size_t iCount,
                              const pova_executor_ctx *pContext, pova_executor_result *pResults)
{
    auto *state = static_cast<ExecutorState *>(pState);
    if (!state || ((!pCalls || !pResults) && iCount))
        return false;
    // Emptying the array before anything is allocated means a failed batch still hands back
    // results that can be released.
    for (size_t i = 0; i < iCount; i++)
        pResults[i] = pova_executor_result{};
    auto *records = static_cast<tarn_tool_batch_result *>(tuzCalloc(iCount ? iCount : 1, sizeof(tarn_tool_batch_result)));
    auto *block = static_cast<BatchBlock *>(tuzCalloc(1, sizeof(BatchBlock)));
    // Either allocation may have failed, and tuzFree is called on both pointers, so one branch
    // covers each combination.
    if (!records || !block) {
        tuzClearError();
        tuzFree(records);
        tuzFree(block);
        return false;
    }
    *block = BatchBlock{pResults, records, state->batches};
    // The block is linked before the run, so its records can be found again whether the run
    // succeeds or fails.
    state->batches = block;
    tarn_error error;
    bool ok = tarnToolBatchRun(state->agent, pCalls, iCount, pContext, records, &error);
    // Results are copied even when the run reported failure, so whatever text or image a record
    // holds reaches the caller and can be released. The media type is not copied: sImageMime
    // points into the record, which is why the records must outlive the results.
    for (size_t i = 0; i < iCount; i++) {
        tarn_tool_batch_result &r = records[i];
        pResults[i] = pova_executor_result{
            .sContent = r.sText,
            .bSuccess = r.bSuccess,
            .pImageBytes = r.pImageBytes,
            .iImageSize = r.iImageSize,
            .sImageMime = r.sImageMime[0] ? r.sImageMime : nullptr,
            .uFlags = r.bEffectApplied ? POVA_EXECUTOR_RESULT_EFFECT_APPLIED : 0u,
            .uReserved = 0,
        };
    }
    return ok;
}

// Texts and images are freed from the results themselves, then the block holding their media types
// goes. With a null pState the block is left alone. Emptied entries make a repeated call harmless.
void tarnExecutorBatchResultsUnit(void *pState, pova_executor_result *pResults, size_t iCount)
{
    if (!pResults)
        return;
    for (size_t i = 0; i < iCount; i++) {
        tuzFree(const_cast<char *>(pResults[i].sContent));
        tuzFree(const_cast<void *>(pResults[i].pImageBytes));
        pResults[i] = pova_executor_result{};
    }
    if (pState)
        batchesFree(static_cast<ExecutorState *>(pState), pResults);
}

}  // extern "C"
