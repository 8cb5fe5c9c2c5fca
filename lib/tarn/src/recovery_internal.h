#ifndef TARN_RECOVERY_INTERNAL_H
#define TARN_RECOVERY_INTERNAL_H

/* Recovery of pending tool calls, the host recovery wait and the context
 * compaction driver: the entry points the agent loop calls. */

#include "tarn_internal.h"

struct tarn_run_result;

/* Automatic compaction runs only under pressure; forced compaction follows
 * a context overflow or an explicit request. */
enum tarn_compaction_mode { TARN_COMPACTION_AUTOMATIC = 0, TARN_COMPACTION_FORCED = 1 };

/* The compaction driver: counts its model calls, compactions and rejected
 * summaries in the result record. OK when nothing needed doing or a
 * compaction was committed; the session is untouched by a failed one. */
extern "C" tarn_result tarnAgentCompactContext(tarn_agent *pAgent, uint64_t uTurn, struct tarn_run_result *pResult,
                                               tarn_compaction_mode eMode, tarn_error *pError);

namespace tarn {

struct RecoveryPlan;

/* What plan execution needs of the loop: the loop's bookkeeping for one
 * retried call and its save after every step. */
struct RecoveryLoopHooks {
    void *loop;
    /* Counts the retried call, updates the workspace flags (a successful
     * known "exec" verifies) and returns the consecutive-failure count. */
    uint32_t (*noteRetried)(void *loop, const char *toolName, bool known, tarn_tool_effects effects, bool success,
                            bool effectApplied);
    /* False ends the run; the error is set. */
    bool (*save)(void *loop, tarn_error *error);
};

/* Builds the plan of a resumed run (options may be NULL). OK with *plan
 * NULL when nothing is pending; RECOVERY_REQUIRED (with its event) when a
 * call needs a decision; nothing is executed or changed before it returns. */
tarn_result recoveryPlanPrepare(tarn_agent *agent, const tarn_resume_options *options, RecoveryPlan **plan,
                                tarn_error *error);
/* Executes the plan's items in order before the first model cycle: each
 * result reaches the session, is saved and announced before the next. */
tarn_result recoveryPlanExecute(tarn_agent *agent, RecoveryPlan *plan, const RecoveryLoopHooks *hooks,
                                tarn_error *error);
void recoveryPlanDestroy(RecoveryPlan *plan);

/* The host recovery policy for a failure of the stage described by error:
 * true when the extension asked for a retry and its wait ran out; false
 * leaves the error as it was unless the wait itself timed out or was
 * cancelled. allowAsk false answers false at once. */
bool recoveryWait(tarn_agent *agent, const char *stage, tarn_error *error, uint32_t attempt, bool allowAsk);

}  // namespace tarn

#endif
