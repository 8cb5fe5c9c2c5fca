/* Runs: the run object with its validated copies of the prompt, the user
 * message and the resume decisions, its thread, waiting, cancellation and
 * destruction, the synchronous entry points, and the dispatch through the
 * RUN extension phase to the built-in loop. */
#include "loop_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>

#include <new>

namespace {

constexpr const char *kInvalidConfig = "agent and a valid prompt or resume run configuration are required";
constexpr size_t kMaxPromptPartBytes = 65536;
constexpr size_t kMaxImageBytes = size_t(8) << 20;
constexpr size_t kMaxImagesBytes = size_t(16) << 20;
constexpr size_t kMaxDecisions = 4096;

}  // namespace

struct tarn_run {
    std::atomic<uint32_t> refs;
    tarn_agent *agent;
    xmutex *lock;
    xcond *ended;
    xthread *thread;
    tarn::RunBinding binding; /* id, token, deadline and event callback */
    xcancelwatch *watch;
    char *prompt;
    pova_message message;
    bool hasMessage;
    uint64_t createdUs;
    uint64_t startedUs;
    uint64_t endedUs;
    tarn_run_state state;
    tarn_result result;
    tarn_run_result record;
    tarn_error error;
    tarn_recovery_decision *decisions;
    char **decisionIds;
    size_t decisionCount;
    bool hasResumeOptions;
    tarn_resume_options options;
    bool resume;
};

namespace tarn {

namespace {

void runFree(tarn_run *run)
{
    if (run->watch)
        tuzCancelUnwatch(run->watch);
    if (run->binding.cancel)
        tuzCancelDestroy(run->binding.cancel);
    if (run->thread)
        tuzThreadRelease(run->thread);
    tarnRunResultUnit(&run->record);
    freeStringArray(run->decisionIds, run->decisionCount);
    tuzFree(run->decisions);
    if (run->hasMessage)
        povaMessageUnit(&run->message);
    tuzFree(run->prompt);
    agentRelease(run->agent);
    if (run->ended)
        tuzCondDestroy(run->ended);
    if (run->lock)
        tuzMutexDestroy(run->lock);
    run->~tarn_run();
    tuzFree(run);
}

void runRelease(tarn_run *run)
{
    if (run && refDrop(run->refs))
        runFree(run);
}

bool mediaTypeAccepted(const char *type)
{
    return type && (strcmp(type, "image/png") == 0 || strcmp(type, "image/jpeg") == 0 ||
                    strcmp(type, "image/webp") == 0);
}

bool userMessageValid(const pova_message *m, const char *prompt)
{
    if (m->eRole != POVA_ROLE_USER || m->sContent || m->sReasoningContent || m->sToolCallId || m->iToolCallCount ||
        m->sNative || m->iPartCount < 2 || m->iPartCount > 5 || !m->pParts)
        return false;
    const pova_part &text = m->pParts[0];
    const char *t = text.sText ? text.sText : "";
    size_t length = strlen(t);
    if (text.eKind != POVA_PART_TEXT || length > kMaxPromptPartBytes || !tuzUtf8Valid(xstrview{t, length}, nullptr) ||
        strcmp(t, prompt ? prompt : "") != 0)
        return false;
    size_t total = 0;
    for (size_t i = 1; i < m->iPartCount; i++) {
        const pova_part &p = m->pParts[i];
        if (p.eKind != POVA_PART_IMAGE || !p.pData || p.iDataSize < 1 || p.iDataSize > kMaxImageBytes ||
            p.sSourceUrl || !mediaTypeAccepted(p.sMediaType))
            return false;
        total += p.iDataSize;
    }
    return total <= kMaxImagesBytes;
}

/* The decisions' deep copy; the options record points at it. */
bool copyDecisions(tarn_run *run, const tarn_resume_options *o, tarn_error *error)
{
    if (!recordAccepted(o, sizeof *o) || o->iDecisionCount > kMaxDecisions || (o->iDecisionCount && !o->pDecisions)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "resume options are invalid or exceed the decision limit");
        return false;
    }
    for (size_t i = 0; i < o->iDecisionCount; i++) {
        const tarn_recovery_decision &d = o->pDecisions[i];
        if (!recordAccepted(&d, sizeof d) || !d.sToolCallId || !*d.sToolCallId || uint32_t(d.eAction) > 2) {
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "a recovery decision is invalid");
            return false;
        }
    }
    /* Sorted views find duplicates in n log n. */
    Owned<const char *> ids(static_cast<const char **>(tuzMalloc((o->iDecisionCount + 1) * sizeof(char *))));
    if (!ids.p) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy resume decisions");
        return false;
    }
    for (size_t i = 0; i < o->iDecisionCount; i++)
        ids.p[i] = o->pDecisions[i].sToolCallId;
    qsort(ids.p, o->iDecisionCount, sizeof(char *),
          [](const void *a, const void *b) { return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b)); });
    for (size_t i = 1; i < o->iDecisionCount; i++)
        if (strcmp(ids.p[i - 1], ids.p[i]) == 0) {
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "recovery decisions contain a duplicate tool-call ID");
            return false;
        }
    run->decisions = static_cast<tarn_recovery_decision *>(
        tuzCalloc(o->iDecisionCount ? o->iDecisionCount : 1, sizeof(tarn_recovery_decision)));
    const char **source = ids.p;
    for (size_t i = 0; i < o->iDecisionCount; i++)
        source[i] = o->pDecisions[i].sToolCallId;
    if (!run->decisions || !copyStringArray(source, o->iDecisionCount, &run->decisionIds)) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy resume decisions");
        return false;
    }
    run->decisionCount = o->iDecisionCount;
    for (size_t i = 0; i < o->iDecisionCount; i++) {
        run->decisions[i] = o->pDecisions[i];
        run->decisions[i].uSize = sizeof(tarn_recovery_decision);
        run->decisions[i].sToolCallId = run->decisionIds[i];
    }
    run->options = *o;
    run->options.uSize = sizeof(tarn_resume_options);
    run->options.pDecisions = run->decisions;
    run->hasResumeOptions = true;
    return true;
}

bool copyUserMessage(tarn_run *run, const pova_message *m)
{
    povaMessageInit(&run->message, POVA_ROLE_USER);
    run->hasMessage = true;
    for (size_t i = 0; i < m->iPartCount; i++)
        if (!povaMessageAddPart(&run->message, &m->pParts[i]))
            return false;
    return true;
}

void watchFired(ptr data) { tuzCancelRequest(static_cast<xcancel *>(data)); }

/* Records the end under the run lock and wakes every waiter once. */
void runPublish(tarn_run *run, tarn_result result, tarn_run_result *record, const tarn_error *error)
{
    LockGuard guard(run->lock);
    run->result = result;
    switch (result) {
    case TARN_RESULT_OK:
        run->state = TARN_RUN_SUCCEEDED;
        break;
    case TARN_RESULT_CANCELLED:
        run->state = TARN_RUN_CANCELLED;
        break;
    case TARN_RESULT_TIMEOUT:
        run->state = TARN_RUN_TIMED_OUT;
        break;
    default:
        run->state = TARN_RUN_FAILED;
        break;
    }
    run->endedUs = povaClockUs();
    if (record) {
        tarnRunResultUnit(&run->record);
        run->record = *record;
        memset(record, 0, sizeof *record);
    }
    if (error)
        run->error = *error;
    tuzCondBroadcast(run->ended);
}

/* Shared by the run thread and the synchronous entry points. */
tarn_result runDispatch(tarn_agent *agent, const char *prompt, const pova_message *message, bool resume,
                        const tarn_resume_options *options, tarn_run_result *result, tarn_error *error)
{
    if (!agent->onExtension)
        return tarnAgentLoopRun(agent, prompt, message, resume, options, result, error);
    if (result)
        memset(result, 0, sizeof *result);
    tarn_agent_extension_context context{};
    context.ePhase = TARN_EXTENSION_RUN;
    context.sPrompt = prompt;
    context.pUserMessage = message;
    context.bResume = resume;
    context.pResumeOptions = options;
    context.pResult = result;
    context.DefaultRun = tarnAgentLoopRun;
    tarn_result r = agentExtension(agent, &context, error);
    if (r != TARN_RESULT_OK)
        return r;
    if (!context.bHandled)
        return tarnAgentLoopRun(agent, prompt, message, resume, options, result, error);
    return sessionSaveAfterStep(agent, error) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
}

int32_t runThread(ptr data)
{
    auto *run = static_cast<tarn_run *>(data);
    tarn_run_result record{};
    tarn_error error;
    tarnErrorInit(&error);
    tarn_result result = runDispatch(run->agent, run->resume ? nullptr : run->prompt,
                                     run->hasMessage ? &run->message : nullptr, run->resume,
                                     run->hasResumeOptions ? &run->options : nullptr, &record, &error);
    /* The gate opens before the end is published, so a waiter may start
     * the agent's next run at once. */
    agentRunGateEnd(run->agent, &run->binding);
    runPublish(run, result, &record, &error);
    tarnRunResultUnit(&record);
    runRelease(run);
    return 0;
}

tarn_result syncRun(tarn_agent *agent, const char *prompt, bool resume, const tarn_resume_options *options,
                    tarn_run_result *result, tarn_error *error)
{
    if (result)
        memset(result, 0, sizeof *result);
    if (!agentRunGateBegin(agent, nullptr, error))
        return TARN_RESULT_ERROR;
    tarn_result r = runDispatch(agent, prompt, nullptr, resume, options, result, error);
    agentRunGateEnd(agent, nullptr);
    return r;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnRunConfigInit(tarn_run_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
    pConfig->uDeadline = POVA_DEADLINE_NEVER;
}

void tarnRunInfoInit(tarn_run_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

void tarnRunResultUnit(tarn_run_result *pResult)
{
    if (!pResult)
        return;
    tuzFree(pResult->sFinalText);
    memset(pResult, 0, sizeof *pResult);
}

tarn_run *tarnRunCreate(tarn_agent *pAgent, const tarn_run_config *pConfig, tarn_error *pError)
{
    return tarnRunCreateWithUserMessage(pAgent, pConfig, nullptr, pError);
}

tarn_run *tarnRunCreateWithUserMessage(tarn_agent *pAgent, const tarn_run_config *pConfig,
                                       const pova_message *pUserMessage, tarn_error *pError)
{
    tarnErrorInit(pError);
    bool valid = pAgent && recordAccepted(pConfig, sizeof *pConfig);
    if (valid && pConfig->bResume)
        valid = !pUserMessage;
    else if (valid)
        valid = !pConfig->pResumeOptions &&
                (pUserMessage ? userMessageValid(pUserMessage, pConfig->sPrompt)
                              : pConfig->sPrompt && *pConfig->sPrompt);
    if (!valid) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kInvalidConfig);
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(tarn_run));
    if (!block) {
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to create run");
        return nullptr;
    }
    auto *run = new (block) tarn_run();
    run->refs.store(1);
    run->state = TARN_RUN_CREATED;
    run->result = TARN_RESULT_ERROR;
    run->resume = pConfig->bResume;
    run->createdUs = povaClockUs();
    run->binding.deadline = pConfig->uDeadline;
    run->binding.onEvent = pConfig->OnEvent;
    run->binding.eventUserData = pConfig->OnEvent ? pConfig->pEventUserData : nullptr;
    tarnErrorInit(&run->error);
    run->agent = agentRetain(pAgent);
    if (!run->agent) {
        runFree(run);
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kInvalidConfig);
        return nullptr;
    }
    if (pConfig->bResume && pConfig->pResumeOptions && !copyDecisions(run, pConfig->pResumeOptions, pError)) {
        runFree(run);
        return nullptr;
    }
    run->lock = tuzMutexCreate();
    run->ended = tuzCondCreate();
    run->binding.cancel = tuzCancelChild(pAgent->cancel);
    run->prompt = copyString(pConfig->sPrompt && !pConfig->bResume ? pConfig->sPrompt : "");
    bool ok = run->lock && run->ended && run->binding.cancel && run->prompt &&
              (!pUserMessage || copyUserMessage(run, pUserMessage));
    if (ok && pConfig->pCancel) {
        run->watch = tuzCancelWatch(pConfig->pCancel, watchFired, run->binding.cancel);
        ok = run->watch != nullptr;
    }
    if (!ok) {
        tuzClearError();
        runFree(run);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to create run");
        return nullptr;
    }
    run->binding.id = tarnIdNext(&pAgent->runtime->nextRunId);
    return run;
}

bool tarnRunStart(tarn_run *pRun, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRun || !pRun->lock) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "run is null or unavailable");
        return false;
    }
    {
        LockGuard guard(pRun->lock);
        if (!guard.held) {
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "run is null or unavailable");
            return false;
        }
        if (pRun->state != TARN_RUN_CREATED) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "run has already been started");
            return false;
        }
        pRun->state = TARN_RUN_RUNNING;
        pRun->startedUs = povaClockUs();
    }
    tarn_error gate;
    if (!agentRunGateBegin(pRun->agent, &pRun->binding, &gate)) {
        runPublish(pRun, TARN_RESULT_ERROR, nullptr, &gate);
        if (pError)
            *pError = gate;
        return false;
    }
    refAdd(pRun->refs);
    pRun->thread = tuzThreadCreate(runThread, pRun, 0);
    if (!pRun->thread) {
        tuzClearError();
        pRun->refs.fetch_sub(1);
        agentRunGateEnd(pRun->agent, &pRun->binding);
        tarn_error failure;
        tarnErrorSet(&failure, TARN_ERROR_OUT_OF_MEMORY, "failed to start run thread");
        runPublish(pRun, TARN_RESULT_ERROR, nullptr, &failure);
        if (pError)
            *pError = failure;
        return false;
    }
    return true;
}

tarn_result tarnRunWait(tarn_run *pRun, uint64_t uDeadline, tarn_run_result *pResult, tarn_error *pError)
{
    if (pResult)
        memset(pResult, 0, sizeof *pResult);
    tarnErrorInit(pError);
    if (!pRun || !pResult) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "run and result are required");
        return TARN_RESULT_ERROR;
    }
    LockGuard guard(pRun->lock);
    if (!guard.held) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "run wait failed");
        return TARN_RESULT_ERROR;
    }
    if (pRun->state == TARN_RUN_CREATED) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "run has not been started");
        return TARN_RESULT_ERROR;
    }
    while (pRun->state == TARN_RUN_RUNNING) {
        xwaitresult w = uDeadline == POVA_DEADLINE_NEVER
                            ? tuzCondWait(pRun->ended, pRun->lock)
                            : tuzCondWaitFor(pRun->ended, pRun->lock, povaDeadlineWaitMs(uDeadline));
        if (w == XWAIT_TIMEOUT || (w == XWAIT_OK && pRun->state == TARN_RUN_RUNNING && povaDeadlineExpired(uDeadline))) {
            if (pRun->state != TARN_RUN_RUNNING)
                break;
            tarnErrorSet(pError, TARN_ERROR_TIMEOUT, "run wait deadline was exceeded; the run remains active");
            return TARN_RESULT_TIMEOUT;
        }
        if (w != XWAIT_OK) {
            tuzClearError();
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "run wait failed");
            return TARN_RESULT_ERROR;
        }
    }
    *pResult = pRun->record;
    pResult->sFinalText = nullptr;
    if (pRun->record.sFinalText && !(pResult->sFinalText = copyString(pRun->record.sFinalText))) {
        memset(pResult, 0, sizeof *pResult);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy run result");
        return TARN_RESULT_ERROR;
    }
    if (pError)
        *pError = pRun->error;
    return pRun->result;
}

bool tarnRunCancel(tarn_run *pRun)
{
    if (!pRun)
        return false;
    tuzCancelRequest(pRun->binding.cancel);
    return true;
}

bool tarnRunGetInfo(tarn_run *pRun, tarn_run_info *pInfo)
{
    if (!pRun || !recordAccepted(pInfo, sizeof *pInfo))
        return false;
    LockGuard guard(pRun->lock);
    if (!guard.held)
        return false;
    pInfo->uRunId = pRun->binding.id;
    pInfo->eState = pRun->state;
    pInfo->eResult = pRun->result;
    pInfo->uCreatedUs = pRun->createdUs;
    pInfo->uStartedUs = pRun->startedUs;
    pInfo->uEndedUs = pRun->endedUs;
    pInfo->bResume = pRun->resume;
    return true;
}

void tarnRunDestroy(tarn_run *pRun)
{
    if (!pRun)
        return;
    tuzCancelRequest(pRun->binding.cancel);
    if (pRun->thread)
        tuzThreadWait(pRun->thread);
    runRelease(pRun);
}

tarn_result tarnAgentRun(tarn_agent *pAgent, const char *sPrompt, tarn_run_result *pResult, tarn_error *pError)
{
    return syncRun(pAgent, sPrompt, false, nullptr, pResult, pError);
}

tarn_result tarnAgentResumeWithOptions(tarn_agent *pAgent, const tarn_resume_options *pOptions,
                                       tarn_run_result *pResult, tarn_error *pError)
{
    return syncRun(pAgent, nullptr, true, pOptions, pResult, pError);
}

tarn_result tarnAgentResume(tarn_agent *pAgent, tarn_run_result *pResult, tarn_error *pError)
{
    return tarnAgentResumeWithOptions(pAgent, nullptr, pResult, pError);
}

}  // extern "C"
