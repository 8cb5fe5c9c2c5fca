/* Frozen snapshots: creation on the writer's thread (owned copies of the
 * readable state and a prebuilt request), the reference count, and the
 * request clone readers take from it. */
#include "frozen_internal.h"
#include "session_internal.h"

#include <new>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

void freeTexts(char **texts, size_t count)
{
    // The array is null when its copy was never reached or its allocation failed.
    for (size_t i = 0; texts && i < count; i++)
        free(texts[i]);
    free(texts);
}

// Also releases half-built snapshots. That works because the members start out null and the counts
// cover only slots that were reached. The caller must hold the last reference or be the creator
// that has not yet handed the snapshot out.
void destroySnapshot(pova_session_snapshot *snap)
{
    free(snap->summaryStyle);
    free(snap->snapshotPath);
    // The public record exposes the text as const, but the snapshot owns its copy.
    free(const_cast<char *>(snap->summary.sText));
    for (size_t i = 0; snap->pending && i < snap->pendingCount; i++) {
        free(const_cast<char *>(snap->pending[i].sId));
        free(const_cast<char *>(snap->pending[i].sName));
        free(const_cast<char *>(snap->pending[i].sArgumentsJson));
    }
    free(snap->pending);
    freeTexts(snap->readFiles, snap->readCount);
    freeTexts(snap->modifiedFiles, snap->modifiedCount);
    povaRequestUnit(&snap->request);
    // The object was constructed in place in raw memory, so the destructor is called by hand and
    // the memory is then freed, in that order.
    snap->~pova_session_snapshot();
    free(snap);
}

bool copyPaths(const FileList &list, char ***out, size_t *count)
{
    *count = 0;
    *out = static_cast<char **>(allocZeroed(list.count, sizeof(char *)));
    if (!*out)
        return false;
    // The count rises only after a successful copy, so freeTexts visits just the filled slots.
    for (size_t i = 0; i < list.count; i++, ++*count)
        if (!copyText(list.paths[i], &(*out)[i]))
            return false;
    return true;
}

bool copyPending(pova_session *s, pova_session_snapshot *snap)
{
    size_t count = povaSessionPendingToolCallCount(s);
    snap->pending = static_cast<pova_pending_tool_call *>(allocZeroed(count, sizeof(pova_pending_tool_call)));
    if (!snap->pending)
        return false;
    for (size_t i = 0; i < count; i++) {
        // Counted before the copies, unlike in copyPaths, because one call holds three texts and
        // some may exist when another fails.
        snap->pendingCount++;
        pova_pending_tool_call call;
        char *id = nullptr, *name = nullptr, *arguments = nullptr;
        bool ok = povaSessionPendingToolCallAt(s, i, &call) && copyText(call.sId, &id) &&
                  copyText(call.sName, &name) && copyText(call.sArgumentsJson, &arguments);
        // Stored even after a failure, so that destroySnapshot finds the texts already copied. The
        // others are still null.
        snap->pending[i] = {call.uTurn, id, name, arguments};
        if (!ok)
            return false;
    }
    return true;
}

/* Every copy the snapshot owns except the request. */
bool copyState(pova_session *s, pova_session_snapshot *snap)
{
    // The struct copy brings along the session's own text pointers. They are replaced below by
    // owned copies, and destroySnapshot frees only the separate members, so an early failure does
    // not free the session's texts.
    snap->config = s->config;
    if (!copyText(s->config.sSummaryStyle, &snap->summaryStyle) ||
        !copyText(s->config.sSnapshotPath, &snap->snapshotPath))
        return false;
    snap->config.sSummaryStyle = snap->summaryStyle;
    snap->config.sSnapshotPath = snap->snapshotPath;
    char *summary;
    if (!copyText(s->summary, &summary))
        return false;
    // From here on the snapshot owns the text, so later failures release it through
    // destroySnapshot.
    snap->summary = {summary, s->compactedThrough, s->summaryGeneration, s->summaryPromptTokens,
                     s->summaryOutputTokens};
    return copyPending(s, snap) && copyPaths(s->readFiles, &snap->readFiles, &snap->readCount) &&
           copyPaths(s->modifiedFiles, &snap->modifiedFiles, &snap->modifiedCount);
}

// Keeps the order of messages and tools. After a failure the destination holds a prefix, which the
// caller of cloneRequest has to release.
bool copyMessages(const pova_request *src, pova_request *dst)
{
    for (size_t i = 0; i < src->iMessageCount; i++)
        if (!povaRequestAddMessage(dst, &src->pMessages[i]))
            return false;
    for (size_t i = 0; i < src->iToolCount; i++) {
        const pova_tool &t = src->pTools[i];
        if (!povaRequestAddTool(dst, t.sName, t.sDescription, t.sParametersJson, t.bStrict))
            return false;
    }
    return true;
}

/* A fully owned copy into a fresh *dst, without the runtime-only fields
 * (headers, cancellation, hooks, prefix stamps) that tie a request to its
 * caller; the deadline is never. On failure *dst holds what was copied. */
bool cloneRequest(const pova_request *src, pova_request *dst)
{
    // Comes first so that the destination can be released whichever later step fails.
    povaRequestInit(dst);
    dst->uReasoningBudgetTokens = src->uReasoningBudgetTokens;
    dst->uMaxOutputTokens = src->uMaxOutputTokens;
    dst->fTemperature = src->fTemperature;
    dst->bHasTemperature = src->bHasTemperature;
    dst->fTopP = src->fTopP;
    dst->bHasTopP = src->bHasTopP;
    dst->bParallelToolCalls = src->bParallelToolCalls;
    dst->eJsonMode = src->eJsonMode;
    dst->bStream = src->bStream;
    dst->iTimeout = src->iTimeout;
    dst->uDeadline = POVA_DEADLINE_NEVER;
    // Optional texts that are null are skipped, which leaves the destination's initial value in
    // place.
    return (!src->sModel || povaRequestSetModel(dst, src->sModel)) &&
           (!src->sReasoningEffort || povaRequestSetReasoningEffort(dst, src->sReasoningEffort)) &&
           (!src->sStop || povaRequestSetStop(dst, src->sStop)) &&
           (!src->sExtraBodyJson || povaRequestSetExtraBody(dst, src->sExtraBodyJson)) &&
           povaRequestSetToolChoice(dst, src->eToolChoice, src->sNamedTool) && copyMessages(src, dst);
}

/* Renders through the session and keeps an owned copy: a render hook may
 * have lent tools or headers that die with the call. */
bool renderInto(pova_session *s, pova_session_snapshot *snap, pova_error *error)
{
    pova_request rendered;
    povaRequestInit(&rendered);
    if (!povaSessionBuildRequest(s, &rendered, error)) {
        povaRequestUnit(&rendered);
        return false;
    }
    // The rendered request is released straight afterwards, so the clone must not share memory
    // with it.
    bool ok = cloneRequest(&rendered, &snap->request);
    povaRequestUnit(&rendered);
    if (!ok)
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to copy immutable session state");
    return ok;
}

}  // namespace

extern "C" {

pova_session_snapshot *povaSessionSnapshotCreate(pova_session *session, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!s) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "source session is required");
        return nullptr;
    }
    if (s->inHook) {
        povaSessionSetError(error, POVA_ERROR_HOOK, "session hook re-entered snapshot creation");
        return nullptr;
    }
    // A snapshot taken in the middle of a call or a compaction would mix old and new state, so
    // both are refused.
    if (!povaSessionIsStable(s->state) || s->compaction) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                            "a snapshot can be created only from a stable writer state");
        return nullptr;
    }
    // Allocating first and constructing in place turns a lack of memory into an ordinary error
    // return.
    void *memory = allocZeroed(1, sizeof(pova_session_snapshot));
    if (!memory) {
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate session snapshot");
        return nullptr;
    }
    auto *snap = new (memory) pova_session_snapshot();
    // Must precede the first path that calls destroySnapshot, which releases this request
    // unconditionally.
    povaRequestInit(&snap->request);
    povaErrorInit(&snap->error);
    if (!copyState(s, snap)) {
        destroySnapshot(snap);
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to copy immutable session state");
        return nullptr;
    }
    snap->state = s->state;
    snap->currentTurn = s->currentTurn;
    povaSessionBudgetInit(&snap->budget);
    if (!povaSessionGetStats(s, &snap->stats) || !povaSessionGetTail(s, &snap->tail) ||
        !povaSessionGetBudget(s, &snap->budget)) {
        destroySnapshot(snap);
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "failed to read the source session");
        return nullptr;
    }
    // A session without room for a model call still gives a snapshot. Its state, statistics and
    // paths stay readable, while ready remains false and the stored error is returned by
    // povaSessionSnapshotBuildRequest.
    if (snap->stats.ePressure == POVA_SESSION_PRESSURE_OVERFLOW || snap->stats.uNextMaxOutputTokens == 0) {
        povaSessionSetError(&snap->error, POVA_ERROR_PROTOCOL, "snapshot source has no renderable model-call budget");
        return snap;
    }
    if (!renderInto(s, snap, error)) {
        destroySnapshot(snap);
        return nullptr;
    }
    // Set last, once the request has been cloned completely.
    snap->ready = true;
    return snap;
}

// Returns null when no reference could be added, so the result must be checked. The pointer is
// only valid to pass in while some reference keeps the snapshot alive.
pova_session_snapshot *povaSessionSnapshotRetain(pova_session_snapshot *snapshot)
{
    if (!snapshot)
        return nullptr;
    uint32_t count = snapshot->refs.load(std::memory_order_acquire);
    do {
        // A plain increment could revive a snapshot whose count has reached 0, or wrap from
        // UINT32_MAX to 0. A failed exchange reloads count, so both limits are tested again on
        // each attempt.
        if (count == 0 || count == UINT32_MAX)
            return nullptr;
    } while (!snapshot->refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
    return snapshot;
}

void povaSessionSnapshotRelease(pova_session_snapshot *snapshot)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The acquire
    // and release ordering makes other threads' earlier uses of the snapshot complete before it is
    // destroyed.
    if (snapshot && snapshot->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroySnapshot(snapshot);
}

// The texts in the returned config still belong to the snapshot, so they can be used only while
// the caller holds a reference.
bool povaSessionSnapshotGetConfig(const pova_session_snapshot *snapshot, pova_session_config *config)
{
    if (!snapshot || !config)
        return false;
    *config = snapshot->config;
    return true;
}

bool povaSessionSnapshotGetBudget(const pova_session_snapshot *snapshot, pova_session_budget *budget)
{
    // The caller must set version and size beforehand. A record smaller than the current one is
    // refused, because the assignment below would write past its end.
    if (!snapshot || !budget || budget->uAbiVersion != POVA_SESSION_BUDGET_ABI_VERSION ||
        budget->uSize < sizeof *budget)
        return false;
    *budget = snapshot->budget;
    return true;
}

pova_session_state povaSessionSnapshotGetState(const pova_session_snapshot *snapshot)
{
    // A null snapshot reads as corrupt, so it cannot be mistaken for a usable idle state.
    return snapshot ? snapshot->state : POVA_SESSION_STATE_CORRUPT;
}

uint64_t povaSessionSnapshotCurrentTurn(const pova_session_snapshot *snapshot)
{
    return snapshot ? snapshot->currentTurn : 0;
}

bool povaSessionSnapshotGetTail(const pova_session_snapshot *snapshot, pova_session_tail *tail)
{
    if (!snapshot || !tail)
        return false;
    *tail = snapshot->tail;
    return true;
}

size_t povaSessionSnapshotPendingToolCallCount(const pova_session_snapshot *snapshot)
{
    return snapshot ? snapshot->pendingCount : 0;
}

// The returned id, name and arguments are borrowed from the snapshot and must not be freed by the
// caller.
bool povaSessionSnapshotPendingToolCallAt(const pova_session_snapshot *snapshot, size_t index,
                                          pova_pending_tool_call *call)
{
    if (!snapshot || !call || index >= snapshot->pendingCount)
        return false;
    *call = snapshot->pending[index];
    return true;
}

bool povaSessionSnapshotGetStats(const pova_session_snapshot *snapshot, pova_session_stats *stats)
{
    if (!snapshot || !stats)
        return false;
    *stats = snapshot->stats;
    return true;
}

bool povaSessionSnapshotGetSummary(const pova_session_snapshot *snapshot, pova_session_summary *summary)
{
    if (!snapshot || !summary)
        return false;
    *summary = snapshot->summary;
    return true;
}

bool povaSessionSnapshotGetFileLedger(const pova_session_snapshot *snapshot, pova_file_ledger *ledger)
{
    if (!snapshot || !ledger)
        return false;
    // The ledger receives the snapshot's own arrays, not copies, so it is valid no longer than the
    // caller's reference.
    ledger->psReadFiles = snapshot->readFiles;
    ledger->iReadFileCount = snapshot->readCount;
    ledger->psModifiedFiles = snapshot->modifiedFiles;
    ledger->iModifiedFileCount = snapshot->modifiedCount;
    return true;
}

// Only reads the snapshot and gives each caller a separate clone, so changing or releasing one
// request does not affect another.
bool povaSessionSnapshotBuildRequest(const pova_session_snapshot *snapshot, pova_request *request,
                                     pova_error *error)
{
    povaErrorInit(error);
    if (!snapshot || !request) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "snapshot and initialized request are required");
        return false;
    }
    // No request was rendered for this snapshot, so the reason kept at creation is handed out
    // instead.
    if (!snapshot->ready) {
        if (error)
            *error = snapshot->error;
        return false;
    }
    // Cloning into a local first leaves the caller's request untouched when memory runs out.
    pova_request copy;
    if (!cloneRequest(&snapshot->request, &copy)) {
        povaRequestUnit(&copy);
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to clone the immutable session request");
        return false;
    }
    // Releases the caller's old contents, which is why the request must have been initialised. The
    // assignment then moves ownership of the clone, so the local copy must not be released after
    // it.
    povaRequestUnit(request);
    *request = copy;
    return true;
}

}  // extern "C"
