/* What the run entry points, the built-in loop, its guards and the
 * compaction driver share: the session retention operations, the model
 * error classification and the loop's guard state. */
#ifndef TARN_LOOP_INTERNAL_H
#define TARN_LOOP_INTERNAL_H

#include "tarn_internal.h"

namespace tarn {

/* ---- Session retention ------------------------------------------------------ */

/* A new session turn, asking the recovery wait after each failure; 0 with
 * the error once it refuses. */
uint64_t sessionBeginTurnRetained(tarn_agent *agent, tarn_error *error);
/* Checkpoints to the session path when auto-save is on and a path is set. */
bool sessionSave(tarn_agent *agent, tarn_error *error);
/* The same, skipped while a small flushed journal already holds the step. */
bool sessionSaveAfterStep(tarn_agent *agent, tarn_error *error);
/* IO when the session holds a persistence error, else OUT_OF_MEMORY. */
tarn_error_code sessionFailureCode(tarn_agent *agent);
/* After a failed session mutation: the error (code NONE: IO or
 * OUT_OF_MEMORY as the session reports), then the recovery wait of stage
 * "storage" or "resource". false gives up, at once in RECOVERY_REQUIRED. */
bool sessionRetry(tarn_agent *agent, tarn_error_code code, const char *message, uint32_t attempt, tarn_error *error);
/* A synthetic USER text in a new turn, then a save. */
bool sessionAddHint(tarn_agent *agent, const char *text, tarn_error *error);

/* ---- Model errors ----------------------------------------------------------- */

/* The request was refused as too long and no model data reached us. */
bool modelErrorIsOverflow(const pova_error *error);
/* MODEL with the model error's message (or the fallback) and the whole
 * model error embedded. */
void errorFromModel(tarn_error *error, const pova_error *model, const char *fallback);

/* ---- Fingerprints ----------------------------------------------------------- */

constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline uint64_t fnvBytes(uint64_t h, const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * kFnvPrime;
    return h;
}
inline uint64_t fnvString(uint64_t h, const char *text) { return text ? fnvBytes(h, text, strlen(text)) : h; }
inline uint64_t fnvFold(uint64_t h, uint64_t value) { return (h ^ value) * kFnvPrime; }
uint64_t requestFingerprint(const pova_request *request);

/* ---- Stream adapter ---------------------------------------------------------- */

/* Turns a model call's stream into agent events; deltas may arrive on the
 * client's workers. */
struct StreamState {
    tarn_agent *agent;
    uint64_t turn;
    std::atomic<bool> delivered;
};
pova_stream_callbacks streamAdapter(StreamState *state);

/* ---- Guards ----------------------------------------------------------------- */

struct GuardState {
    bool workspaceChanged;
    bool verified;
    uint32_t gateCount;
    uint32_t consecutiveFailures;
    bool failureLimit;
    uint32_t repeatedBatches;
    uint64_t previousBatch;
    uint32_t observations;
    uint64_t previousObservation;
    bool progress;
    bool observationBatch;
    uint64_t batchFingerprint;
    uint64_t observationFingerprint;
};

/* Before a batch runs. */
void guardBatchBegin(GuardState *guard, const pova_tool_call *calls, size_t count);
/* After one appended result. */
void guardResult(tarn_agent *agent, GuardState *guard, const CatalogEntry *entry, const char *name, bool success,
                 bool applied, bool image, const char *text);
/* After the batch's results are saved: OK to continue, else the end. */
tarn_result guardBatchEnd(tarn_agent *agent, GuardState *guard, tarn_error *error);
/* A final answer: OK accepts it; kGateRetry: the gate message went into
 * the new *turn; kGateNewTurn: the host lets the loop go on in a new turn;
 * anything else ends the run. */
constexpr int kGateRetry = 1;
constexpr int kGateNewTurn = 2;
int guardFinalAnswer(tarn_agent *agent, GuardState *guard, uint64_t *turn, tarn_error *error);
/* Workspace-changed of an interrupted run, from the ledger. */
bool guardRecoverWorkspace(tarn_agent *agent, GuardState *guard, tarn_error *error);

}  // namespace tarn

#endif
