/* The "agent" tool: argument and policy checks, the delegation job with
 * its concurrency slot, foreground children run on the tool's own thread
 * and background children on a thread of their own that completes an
 * AGENT task. A job holds references to everything its child reaches, so
 * the parent may be destroyed while a background child still runs. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

constexpr size_t kMaxNotify = 500;
constexpr uint64_t kMaxRemindMs = 3600000;
constexpr const char *kPrepareFailed = "failed to prepare the delegation";

void jobFree(DelegationJob *job)
{
    if (!job)
        return;
    if (job->cancel)
        tuzCancelDestroy(job->cancel);
    if (job->holdsSlot)
        delegationSlotGive(job->delegation);
    delegationRelease(job->delegation);
    if (job->parentSnapshot)
        povaSessionSnapshotRelease(job->parentSnapshot);
    if (job->session)
        povaSessionDestroy(job->session);
    catalogRelease(job->catalog);
    rosterRelease(job->roster);
    tarnTaskRelease(job->task);
    agentRelease(job->parent);
    tuzFree(job->prompt);
    tuzFree(job->report);
    tuzFree(job);
}

struct JobOwner {
    DelegationJob *job = nullptr;
    ~JobOwner() { jobFree(job); }
    DelegationJob *take()
    {
        DelegationJob *j = job;
        job = nullptr;
        return j;
    }
};

struct ArgsOwner {
    xvalue *p;
    ~ArgsOwner() { tuzValueRelease(p); }
};

/* The arguments once checked; texts borrow from args. */
struct AgentCall {
    const char *name;
    const char *prompt;
    bool background;
    const char *notify;
    uint64_t remind;
};

/* The argument checks; the refusal text or NULL. */
const char *optionRefusal(const xvalue *args, const SubagentEntry &entry, AgentCall *call)
{
    bool valid = false;
    call->background = tarnArgsBool(args, "background", false, &valid);
    if (!valid)
        return "background must be boolean";
    if (call->background && !entry.allowBackground)
        return "this subagent definition does not allow background execution";
    call->notify = tarnArgsString(args, "notify");
    if (tarnArgsMember(args, "notify") && (!call->notify || strlen(call->notify) > kMaxNotify))
        return "notify must be at most 500 characters";
    call->remind = tarnArgsUInt(args, "remind_after_ms", 0, &valid);
    if (!valid || call->remind > kMaxRemindMs)
        return "remind_after_ms must be between 0 and 3600000";
    return nullptr;
}

/* The smallest of the agent's, the tree's and the entry's depth
 * limits, and whether the agent may still delegate below it. */
bool depthAllowed(tarn_agent *agent, const SubagentEntry &entry)
{
    uint32_t limit = agent->policy.maxSubagentDepth;
    if (agent->delegation && agent->delegation->depthLimit < limit)
        limit = agent->delegation->depthLimit;
    if (entry.maxDepth && entry.maxDepth < limit)
        limit = entry.maxDepth;
    LockGuard guard(agent->stateLock);
    return agent->mayDelegate && agent->agentDepth < limit;
}

bool deadlinePassed(uint64_t deadline) { return deadline != POVA_DEADLINE_NEVER && povaClockUs() >= deadline; }

/* A background child's report: its last bytes within the runtime's limit. */
void retainTail(DelegationJob *job, size_t limit, uint64_t *dropped)
{
    size_t length = job->report ? strlen(job->report) : 0;
    *dropped = 0;
    if (length <= limit)
        return;
    *dropped = length - limit;
    memmove(job->report, job->report + *dropped, limit + 1);
}

tarn_task_state finalState(TaskEntry *task, tarn_result result)
{
    if (task->stopRequested || (task->cancel && tuzCancelRequested(task->cancel)))
        return TARN_TASK_CANCELLED;
    switch (result) {
    case TARN_RESULT_OK:
        return TARN_TASK_SUCCEEDED;
    case TARN_RESULT_TIMEOUT:
        return TARN_TASK_TIMED_OUT;
    case TARN_RESULT_CANCELLED:
        return TARN_TASK_CANCELLED;
    default:
        return TARN_TASK_FAILED;
    }
}

int32_t backgroundThread(ptr data)
{
    auto *job = static_cast<DelegationJob *>(data);
    tarn_error error;
    tarnErrorInit(&error);
    if (!tarnDelegationRun(job, &error))
        job->result = TARN_RESULT_ERROR;
    if (!job->report && error.sMessage[0])
        job->report = copyString(error.sMessage);
    uint64_t dropped = 0;
    retainTail(job, job->parent->runtime->limits.iMaxRetainedTaskBytes, &dropped);
    TaskEntry *task = job->task;
    {
        LockGuard guard(task->record.lock);
        tuzFree(task->resultText);
        task->resultText = job->report;
        task->resultSize = job->report ? strlen(job->report) : 0;
        job->report = nullptr;
        task->resultOffset = dropped;
        task->resultTruncated = dropped != 0;
        task->exitedCleanly = job->success;
        task->finished = true;
        tarnTaskSetState(task, finalState(task, job->result));
        if (!task->endedClock)
            task->endedClock = povaClockUs();
    }
    jobFree(job);
    return 0;
}

/* The AGENT task, its thread and the answer. */
tarn_result startBackground(tarn_agent *agent, const tarn_tool_context *context, JobOwner &owner,
                            const AgentCall &call, tarn_tool_output *output, tarn_error *error)
{
    DelegationJob *job = owner.job;
    TaskEntry *task = tarnTaskCreateOwned(agent, context, TARN_TASK_AGENT);
    if (!task)
        return toolFail(output, "task table is full; stop or release a task first", error);
    bool described;
    {
        LockGuard guard(task->record.lock);
        described = guard.held && replaceString(&task->commandPreview, call.name) &&
                    tarnTaskCopyText(task, nullptr, call.name, call.notify && *call.notify ? call.notify : nullptr);
        task->remindAfterMs = call.remind;
        task->cancel = job->cancel;
    }
    job->cancel = nullptr;
    job->task = task;
    tarn_text answer{};
    if (!described || !textAppendFormat(&answer, "task_id: %llu\nstate: running\ndelegation: %s\n",
                                        static_cast<unsigned long long>(task->id), call.name)) {
        textUnit(&answer);
        tarnTaskRemove(agent, task);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return TARN_RESULT_ERROR;
    }
    /* The thread owns the job's task reference; this one keeps the entry
     * until the thread handle is stored. */
    tarnTaskRetain(task);
    task->visible.store(1);
    xthread *thread = tuzThreadCreate(backgroundThread, owner.take(), 0);
    if (!thread) {
        owner.job = job;
        {
            LockGuard guard(task->record.lock);
            if (task->cancel)
                tuzCancelRequest(task->cancel);
        }
        tarnTaskRemove(agent, task);
        tarnTaskRelease(task);
        textUnit(&answer);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return TARN_RESULT_ERROR;
    }
    {
        LockGuard guard(task->record.lock);
        task->worker = thread;
    }
    tarnTaskRelease(task);
    bool stored = tarnToolOutputSet(output, true, answer.data ? answer.data : "");
    textUnit(&answer);
    if (!stored) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

tarn_result runForeground(DelegationJob *job, tarn_tool_output *output, tarn_error *error)
{
    if (!tarnDelegationRun(job, error))
        return TARN_RESULT_ERROR;
    tarn_text answer{};
    bool ok = textAppendFormat(&answer, "delegation: %s\nsuccess: %s\n--- final report ---\n%s", job->entry->name,
                               job->success ? "true" : "false", job->report ? job->report : "");
    ok = ok && tarnToolOutputSet(output, true, answer.data);
    textUnit(&answer);
    if (!ok) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

}  // namespace

bool delegationSlotTake(DelegationState *state)
{
    uint32_t active = state->active.load();
    do {
        if (active >= state->concurrencyLimit)
            return false;
    } while (!state->active.compare_exchange_weak(active, active + 1));
    return true;
}

void delegationSlotGive(DelegationState *state) { state->active.fetch_sub(1); }

}  // namespace tarn

using namespace tarn;

extern "C" {

tarn_result tarnToolAgent(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    auto *agent = static_cast<tarn_agent *>(pUserData);
    if (!agent || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent and tool output are required");
        return TARN_RESULT_ERROR;
    }
    ArgsOwner args{tarnArgsParse(sArgumentsJson)};
    if (!args.p) {
        tuzClearError();
        return toolFail(pOutput, "invalid arguments: expected a JSON object", pError);
    }
    xcancel *cancel = toolEffectiveCancel(agent, pContext);
    uint64_t deadline = toolEffectiveDeadline(agent, pContext);

    AgentCall call{};
    call.name = tarnArgsString(args.p, "name");
    call.prompt = tarnArgsString(args.p, "prompt");
    if (!call.name || !*call.name || !call.prompt || !*call.prompt)
        return toolFail(pOutput, "name and prompt are required", pError);
    SubagentRoster *roster = nullptr;
    CatalogGeneration *catalog = nullptr;
    {
        LockGuard guard(agent->stateLock);
        if (guard.held) {
            roster = tarnSubagentCatalogRef(agent->roster);
            catalog = catalogRetain(agent->catalog);
        }
    }
    JobOwner owner;
    owner.job = static_cast<DelegationJob *>(tuzCalloc(1, sizeof(DelegationJob)));
    DelegationJob *job = owner.job;
    if (job) {
        job->roster = roster;
        job->catalog = catalog;
        job->result = TARN_RESULT_ERROR;
    } else {
        rosterRelease(roster);
        catalogRelease(catalog);
        tuzClearError();
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return TARN_RESULT_ERROR;
    }
    if (!roster || !catalog) {
        tuzClearError();
        return toolFail(pOutput, "agent state is unavailable", pError);
    }
    const SubagentEntry *entry = rosterFind(roster, call.name);
    if (!entry)
        return toolFail(pOutput, "unknown subagent type; consult the roster", pError);
    if (!depthAllowed(agent, *entry))
        return toolFail(pOutput, "subagent depth ceiling reached (depth lock)", pError);
    if (const char *refusal = optionRefusal(args.p, *entry, &call))
        return toolFail(pOutput, refusal, pError);
    if (tuzCancelRequested(cancel) || deadlinePassed(deadline) || agentStopRequested(agent))
        return toolFail(pOutput, "agent was cancelled before delegation", pError);

    job->entry = entry;
    job->cancel = tuzCancelChild(cancel);
    if (entry->timeoutMs) {
        uint64_t limit = povaClockUs() + uint64_t(entry->timeoutMs) * 1000;
        if (limit < deadline)
            deadline = limit;
    }
    job->deadline = deadline;
    job->parent = agentRetain(agent);
    job->prompt = copyString(call.prompt);
    if (!job->cancel || !job->parent || !job->prompt) {
        tuzClearError();
        tarnErrorSet(pError, job->parent ? TARN_ERROR_OUT_OF_MEMORY : TARN_ERROR_CONTEXT,
                     job->parent ? kPrepareFailed : "agent state is unavailable");
        return TARN_RESULT_ERROR;
    }
    {
        LockGuard guard(agent->stateLock);
        job->delegation = agent->delegation;
        if (job->delegation)
            refAdd(job->delegation->refs);
    }
    if (!job->delegation)
        return toolFail(pOutput, "agent state is unavailable", pError);
    if (!(job->holdsSlot = delegationSlotTake(job->delegation)))
        return toolFail(pOutput, "subagent concurrency ceiling reached; wait for an active delegation", pError);
    job->parentTurn = pContext ? pContext->uAgentTurn : 0;
    job->parentRunId = pContext && pContext->uRunId ? pContext->uRunId : agent->parentRunId;
    if (agent->onExtension) {
        pova_error modelError;
        if (!(job->parentSnapshot = povaSessionSnapshotCreate(agent->session, &modelError))) {
            tuzClearError();
            tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
            return TARN_RESULT_ERROR;
        }
    }
    /* The parent's session is only certain to live during this call. */
    if (!delegationSessionCreate(job, pError))
        return TARN_RESULT_ERROR;
    if (call.background)
        return startBackground(agent, pContext, owner, call, pOutput, pError);
    return runForeground(job, pOutput, pError);
}

}  // extern "C"
