/* The spawn tool and the life of a spawned task: the child runs in its own
 * process group with its output pumped into log files from the start by
 * two threads, and an exit waiter thread completes the task when the child
 * ends. The task table owns everything once the task is visible, so a
 * failed start simply removes the task again. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/process.h>

#include <stddef.h>

namespace tarn {

namespace {

constexpr size_t kMaxArgv = 256;
constexpr size_t kMaxNotify = 500;
constexpr uint64_t kMaxRemindMs = 3600000;
constexpr size_t kPreviewBytes = 2048;

struct PumpRecord;

struct PumpStream {
    PumpRecord *owner;
    xprocessstream stream;
};

/* The task's pump record: tarnReaderRecordFree joins the threads and
 * tuzFree frees the whole block, so the reader comes first. */
struct PumpRecord {
    tarn_reader_record reader;
    xprocess *process;
    tarn_process_output *capture;
    PumpStream streams[2];
};
static_assert(offsetof(PumpRecord, reader) == 0);

int32_t pumpThread(ptr data)
{
    auto *s = static_cast<PumpStream *>(data);
    tarnProcessPump(s->owner->process, s->stream, s->owner->capture);
    return 0;
}

int32_t exitWaiterThread(ptr data)
{
    tarnProcessExitWaiter(static_cast<TaskEntry *>(data));
    return 0;
}

/* Everything the handler owns until the task takes it over. */
struct SpawnCall {
    xvalue *args = nullptr;
    char **argv = nullptr;
    size_t argc = 0;
    char *cwd = nullptr;
    ProcessEnv env{};
    tarn_agent *agent = nullptr;
    TaskEntry *task = nullptr;
    ~SpawnCall()
    {
        if (task) {
            tarnTaskRemove(agent, task);
            tarnTaskRelease(task);
        }
        processEnvFree(&env);
        tuzFree(cwd);
        freeStringArray(argv, argc);
        tuzValueRelease(args);
    }
};

/* The argv joined by spaces, "" for an empty element, ending after the
 * element that passes the preview limit. */
char *commandPreview(char **argv, size_t argc)
{
    tarn_text text{};
    bool ok = true;
    for (size_t i = 0; ok && i < argc && text.size <= kPreviewBytes; i++) {
        if (i)
            ok = textAppendByte(&text, ' ');
        ok = ok && textAppendString(&text, *argv[i] ? argv[i] : "\"\"");
    }
    if (!ok) {
        textUnit(&text);
        return nullptr;
    }
    return textTake(&text);
}

bool optionsValid(const xvalue *args, bool *merge, const char **notify, uint64_t *remind)
{
    bool mergeValid = false, remindValid = false;
    *merge = tarnArgsBool(args, "merge_stderr", false, &mergeValid);
    *remind = tarnArgsUInt(args, "remind_after_ms", 0, &remindValid);
    const xvalue *member = tarnArgsMember(args, "notify");
    *notify = tarnArgsString(args, "notify");
    bool notifyValid = !member || (*notify && strlen(*notify) <= kMaxNotify);
    return mergeValid && remindValid && *remind <= kMaxRemindMs && notifyValid;
}

/* Records what the task keeps of the call: its preview as label, the
 * model's notice text and reminder. */
bool describeTask(TaskEntry *task, const SpawnCall &call, const char *notify, uint64_t remind)
{
    Owned<char> preview(commandPreview(call.argv, call.argc));
    LockGuard guard(task->record.lock);
    if (!preview.p || !guard.held || !replaceString(&task->commandPreview, preview.p) ||
        !tarnTaskCopyText(task, nullptr, preview.p, notify && *notify ? notify : nullptr))
        return false;
    task->remindAfterMs = remind;
    return true;
}

/* The status of the new task, reported as running. */
tarn_result startedOutput(tarn_agent *agent, TaskEntry *task, tarn_tool_output *output, tarn_error *error)
{
    xvalue *status = tarnTaskStatusBuild(agent, task);
    char *text = status && jsonSetString(status, "state", "running") ? tuzJsonStringify(status, false, nullptr)
                                                                      : nullptr;
    tuzValueRelease(status);
    bool ok = text && tarnToolOutputSet(output, true, text);
    tuzFree(text);
    if (ok)
        return TARN_RESULT_OK;
    tuzClearError();
    tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "cannot build task status");
    return TARN_RESULT_ERROR;
}

xprocess *spawnChild(const SpawnCall &call, bool merge)
{
    xprocessconfig config;
    processConfigFill(&config, call.argv, call.argc, call.cwd, call.env, true, merge);
    return tuzProcessSpawn(&config);
}

/* Starts the pumps; the record is the task's from the start, so a pump
 * that cannot start leaves the rest to the task's teardown. */
bool startPumps(TaskEntry *task, bool merge)
{
    auto *record = static_cast<PumpRecord *>(tuzCalloc(1, sizeof(PumpRecord)));
    if (!record)
        return false;
    record->process = task->process;
    record->capture = task->capture;
    record->streams[0] = {record, XPROCESS_STDOUT};
    record->streams[1] = {record, XPROCESS_STDERR};
    {
        LockGuard guard(task->record.lock);
        task->pump = &record->reader;
    }
    for (int i = 0; i < (merge ? 1 : 2); i++) {
        record->reader.pThreads[i] = tuzThreadCreate(pumpThread, &record->streams[i], 0);
        if (!record->reader.pThreads[i])
            return false;
    }
    return true;
}

tarn_result startFailure(tarn_error *error, const char *message)
{
    tuzClearError();
    tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, message);
    return TARN_RESULT_ERROR;
}

tarn_result spawnRun(SpawnCall &call, bool merge, tarn_tool_output *output, tarn_error *error)
{
    TaskEntry *task = call.task;
    xprocess *process = spawnChild(call, merge);
    if (!process)
        return toolProcessFailure(output, "spawn", call.argv[0], call.cwd, error);
    {
        LockGuard guard(task->record.lock);
        task->process = process;
    }
    if (!startPumps(task, merge))
        return startFailure(error, "failed to start process output pumps");
    task->visible.store(1);
    tarnTaskRetain(task);
    xthread *waiter = tuzThreadCreate(exitWaiterThread, task, 0);
    if (!waiter) {
        tarnTaskRelease(task);
        return startFailure(error, "failed to start process exit waiter");
    }
    {
        LockGuard guard(task->record.lock);
        task->record.serviceThread = waiter;
    }
    call.task = nullptr;
    tarnTaskRelease(task);
    return TARN_RESULT_OK;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnProcessExitWaiter(TaskEntry *task)
{
    xprocess *process;
    {
        LockGuard guard(task->record.lock);
        process = task->process;
    }
    xprocessstatus status{};
    if (tuzProcessWait(process) != XWAIT_OK || !tuzProcessStatus(process, &status))
        status.Kind = XPROCESS_EXIT_LOST;
    // Whatever the child left in its group would hold the pipes open.
    if (!tuzProcessKillTree(process))
        tuzClearError();
    tarn_reader_record *pump;
    {
        LockGuard guard(task->record.lock);
        pump = task->pump;
        task->pump = nullptr;
    }
    tarnReaderRecordFree(pump);
    tuzFree(pump);
    tarnProcessOutputFinish(task->capture);
    xvalue *snapshot = tarnProcessOutputSnapshot(task->capture, false);
    char *finalText = snapshot ? tuzJsonStringify(snapshot, false, nullptr) : nullptr;
    tuzValueRelease(snapshot);
    tarn_process_owner_release_fn release = nullptr;
    void *owner = nullptr, *lease = nullptr;
    {
        LockGuard guard(task->record.lock);
        tuzFree(task->finalSnapshot);
        task->finalSnapshot = finalText;
        tuzProcessDestroy(task->process);
        task->process = nullptr;
        if (task->leaseHeld) {
            release = task->ownerRelease;
            owner = task->ownerUserData;
            lease = task->lease;
            task->leaseHeld = false;
        }
    }
    if (release)
        release(owner, lease);
    {
        LockGuard guard(task->record.lock);
        task->finished = true;
        task->exitStatusValid = status.Kind != XPROCESS_EXIT_NONE;
        task->exitCode = status.Code;
        task->exitSignal = status.Signal;
        task->stopReason = status.Stop;
        task->exitedCleanly = status.Kind == XPROCESS_EXIT_CODE && status.Code == 0;
        tarn_task_state state = TARN_TASK_FAILED;
        if (task->stopRequested)
            state = TARN_TASK_CANCELLED;
        else if (status.Kind == XPROCESS_EXIT_LOST || status.Kind == XPROCESS_EXIT_NONE)
            state = TARN_TASK_LOST;
        else if (task->exitedCleanly)
            state = TARN_TASK_SUCCEEDED;
        tarnTaskSetState(task, state);
        if (!task->endedClock)
            task->endedClock = povaClockUs();
    }
    tuzClearError();
    tarnTaskRelease(task);
}

tarn_result tarnToolSpawn(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    auto *agent = static_cast<tarn_agent *>(pUserData);
    if (!agent || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent and tool output are required");
        return TARN_RESULT_ERROR;
    }
    tuzClearError();
    SpawnCall call;
    call.agent = agent;
    if (!(call.args = tarnArgsParse(sArgumentsJson)))
        return toolFail(pOutput, "invalid arguments: expected a JSON object", pError);
    if (!tarnArgsStringArray(call.args, "argv", &call.argv, &call.argc, kMaxArgv))
        return toolFail(pOutput, "argv must contain 1-256 strings", pError);
    bool merge = false;
    const char *notify = nullptr;
    uint64_t remind = 0;
    if (!optionsValid(call.args, &merge, &notify, &remind))
        return toolFail(pOutput, "invalid merge_stderr, notify or remind_after_ms", pError);
    tarn_result refused;
    if (!(call.cwd = toolWorkDir(agent, call.args, call.argv[0], "spawn/cwd", pOutput, pError, &refused)))
        return refused;
    if (!tarnProcessEnvBuild(call.args, &call.env)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "env must contain 1-128 non-empty strings");
        return TARN_RESULT_ERROR;
    }
    if (!(call.task = tarnTaskCreateOwned(agent, pContext, TARN_TASK_PROCESS)))
        return toolFail(pOutput, "managed task limit reached", pError);
    TaskEntry *task = call.task;

    tarn_error captureError;
    tarn_process_output *capture = tarnToolOutputCaptureCreate(agent, call.args, true, merge, &captureError);
    if (!capture)
        return toolFail(pOutput, captureError.sMessage[0] ? captureError.sMessage : "process output storage unavailable",
                        pError);
    {
        LockGuard guard(task->record.lock);
        task->capture = capture;
    }
    if (agent->processOwnerAcquire) {
        void *lease = nullptr;
        if (!agent->processOwnerAcquire(agent->processOwnerUserData, &lease))
            return toolProcessFailure(pOutput, "spawn/resources", call.argv[0], call.cwd, pError);
        LockGuard guard(task->record.lock);
        task->ownerRelease = agent->processOwnerRelease;
        task->ownerUserData = agent->processOwnerUserData;
        task->lease = lease;
        task->leaseHeld = true;
    }
    if (!describeTask(task, call, notify, remind))
        return startFailure(pError, "failed to prepare managed process");
    tarn_result result = startedOutput(agent, task, pOutput, pError);
    if (result != TARN_RESULT_OK)
        return result;
    result = spawnRun(call, merge, pOutput, pError);
    if (result != TARN_RESULT_OK)
        tarnToolOutputUnit(pOutput);
    return result;
}

}  // extern "C"
