/* The host recovery policy: a failing operation asks the RECOVERY
 * extension whether to retry, waits as told in short steps that notice the
 * deadline and cancellation, and retries. */

#include "recovery_internal.h"

#include <tuz/time.h>

namespace tarn {
namespace {

// Longest single sleep, and so roughly the longest delay before a deadline or a stop is noticed.
constexpr int64_t kStepMs = 20;
// One second between probes, so the extension is not asked again at every 20 ms step.
constexpr uint64_t kProbeIntervalUs = 1000000;

/* Stages whose waits stay silent. */
bool quietStage(const char *stage)
{
    return strcmp(stage, "storage") == 0 || strcmp(stage, "callback_quiet") == 0 ||
           strcmp(stage, "callback_resource_quiet") == 0;
}

// Only the first ten characters are compared for compaction, so any stage starting with that word
// matches. The waiting flag matters only for stages not named here.
const char *waitStatus(const char *stage, bool waiting)
{
    if (strcmp(stage, "loop_guard") == 0)
        return "waiting_tools";
    if (strcmp(stage, "verification") == 0)
        return "waiting_verification";
    if (strcmp(stage, "callback") == 0)
        return "waiting_callback";
    if (strcmp(stage, "context") == 0)
        return "waiting_context";
    if (strncmp(stage, "compaction", 10) == 0)
        return "waiting_compaction";
    return waiting ? "waiting_resource" : "recovering_resource";
}

/* The deadline or a stop ends the wait with its own error. */
bool stillAllowed(tarn_agent *agent, tarn_error *error)
{
    // Tested before the stop request, so when both hold the caller sees a timeout and not a
    // cancellation.
    if (agentOperationState(agent) == kOperationDeadline) {
        tarnErrorSet(error, TARN_ERROR_TIMEOUT, "recovery deadline exceeded");
        return false;
    }
    if (agentStopRequested(agent)) {
        tarnErrorSet(error, TARN_ERROR_CANCELLED, "recovery was cancelled");
        return false;
    }
    return true;
}

tarn_agent_extension_context recoveryContext(const char *stage, const tarn_error *error, uint32_t attempt,
                                             bool probe)
{
    tarn_agent_extension_context context{};
    context.ePhase = TARN_EXTENSION_RECOVERY;
    context.sRecoveryStage = stage;
    context.pRecoveryError = error;
    context.uRecoveryAttempt = attempt;
    context.bRecoverySafe = true;
    context.bRecoveryProbe = probe;
    return context;
}

/* One RECOVERY raise with the extension's own error record. */
bool raise(tarn_agent *agent, tarn_agent_extension_context *context)
{
    // The context points at the failing operation's error, so the extension's own failure goes
    // into a separate record and cannot overwrite the reason being reported.
    tarn_error own;
    tarnErrorInit(&own);
    return agentExtension(agent, context, &own) == TARN_RESULT_OK;
}

// A false result makes recoveryWait give up. If the tail cannot be read, the turn comes from the
// zeroed record.
bool emitWait(tarn_agent *agent, const char *stage, uint32_t attempt, uint32_t delayMs, const char *status)
{
    pova_session_tail tail{};
    (void)povaSessionGetTail(agent->session, &tail);
    tarn_event event{};
    event.eKind = TARN_EVENT_RECOVERY_WAIT;
    event.uAgentTurn = tail.uTurn;
    event.sText = stage;
    event.iTextLength = strlen(stage);
    event.sProviderCode = status;
    event.tDiagnostics.uAttemptCount = attempt;
    event.tDiagnostics.uRetryAfterMs = delayMs;
    return agentEmitEvent(agent, &event);
}

}  // namespace

// True tells the caller to retry, false to let the failure stand. The error goes in as the reason
// shown to the extension, and this code replaces it only when the deadline or a stop ends the
// wait.
bool recoveryWait(tarn_agent *agent, const char *stage, tarn_error *error, uint32_t attempt, bool allowAsk)
{
    if (!agent || !stage || !*stage || !allowAsk || !agent->onExtension)
        return false;
    if (!stillAllowed(agent, error))
        return false;
    tarn_agent_extension_context context = recoveryContext(stage, error, attempt, false);
    if (!raise(agent, &context) || !context.bRecoveryHandled)
        return false;
    // Such an agent can still retry when the extension handled the failure without asking for a
    // wait.
    if (agent->mayNotWaitForRecovery && context.bRecoveryWaiting)
        return false;
    // Chooses between two ways to wait: until a probe reports ready, or until the delay has
    // passed. With needsChange set the delay is announced but does not end the wait.
    const bool needsChange = context.bRecoveryNeedsChange;
    const uint32_t delayMs = context.uRecoveryDelayMs;
    const char *status = waitStatus(stage, context.bRecoveryWaiting);
    const bool announced = !quietStage(stage);
    if (announced && !emitWait(agent, stage, attempt, delayMs, status))
        return false;
    uint64_t start = povaClockUs();
    uint64_t end = start + static_cast<uint64_t>(delayMs) * 1000;
    uint64_t nextProbe = start + kProbeIntervalUs;
    for (;;) {
        if (!stillAllowed(agent, error))
            return false;
        uint64_t now = povaClockUs();
        if (needsChange) {
            // The first probe comes a full second after the start, not at once. A probe that fails
            // to run ends the wait without a retry.
            if (now >= nextProbe) {
                tarn_agent_extension_context probe = recoveryContext(stage, error, attempt, true);
                if (!raise(agent, &probe))
                    return false;
                if (probe.bRecoveryReady)
                    break;
                nextProbe = now + kProbeIntervalUs;
            }
        } else if (now >= end) {
            break;
        }
        uint64_t until = needsChange ? nextProbe : end;
        // Rounds up to whole milliseconds: 1500 us gives 2, and 400 us gives 1 where plain
        // division would give 0 and make the loop spin. The checks above ensure that until lies
        // after now.
        int64_t stepMs = static_cast<int64_t>((until - now + 999) / 1000);
        tuzSleep(stepMs < kStepMs ? stepMs : kStepMs);
    }
    // A second event with a delay of 0 marks the end of the wait. If it is refused, the operation
    // is not retried.
    if (announced)
        return emitWait(agent, stage, attempt, 0, status);
    return true;
}

bool agentRecoveryWait(tarn_agent *agent, const char *stage, uint32_t attempt, tarn_error *reason)
{
    return recoveryWait(agent, stage, reason, attempt, true);
}

}  // namespace tarn

using namespace tarn;

// Entry point for hosts. A null agent, a null or empty stage, or an agent without an extension
// gives false with the error untouched.
extern "C" bool tarnAgentWaitRecovery(tarn_agent *pAgent, const char *sStage, tarn_error *pError, uint32_t uAttempt)
{
    return recoveryWait(pAgent, sStage, pError, uAttempt, true);
}
