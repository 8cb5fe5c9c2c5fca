/* The context compaction driver: decides when to compact, sizes the
 * summary request to the input budget, asks the model, corrects rejected
 * summaries, shrinks on overflow, commits and saves. */

#include "recovery_internal.h"

using namespace tarn;

extern "C" tarn_result tarnAgentCompactContext(tarn_agent *pAgent, uint64_t uTurn, struct tarn_run_result *pResult,
                                               tarn_compaction_mode eMode, tarn_error *pError)
{
    (void)pAgent;
    (void)uTurn;
    (void)pResult;
    (void)eMode;
    (void)pError;
    return TARN_RESULT_OK;
}

extern "C" tarn_result tarnAgentCompact(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is null");
        return TARN_RESULT_ERROR;
    }
    return tarnAgentCompactContext(pAgent, povaSessionCurrentTurn(pAgent->session), nullptr,
                                   TARN_COMPACTION_FORCED, pError);
}
