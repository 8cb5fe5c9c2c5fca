/* The tools that manage tasks across turns: status, wait, stdin and stop,
 * with the task status object they all report, and the built-in rows of
 * the five background tools. Handlers take a task's lock for every state
 * read and change and poll instead of holding it across a wait. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/process.h>
#include <tuz/time.h>

#include <inttypes.h>

namespace tarn {

namespace {

// Handlers look a task up by id, hold a reference while they work and answer with compact JSON or
// a short text. Calls on one task open through taskCallOpen and keep the task alive with TaskRef;
// wait keeps ids instead and looks them up again in each polling round. Status, wait and stop
// share tarnTaskStatusBuild, which copies what it needs under the task's lock and attaches the
// result after unlocking. Stop changes the task under the lock, requests a subagent's cancellation
// after dropping it, then polls until the task is inactive.
constexpr size_t kMaxWaitIds = 32;
// The limits are repeated as plain text in the tool schemas and refusal messages below: 32 ids,
// 600000 ms for a wait, 30000 ms for a stop. Changing a constant means changing those strings too.
constexpr uint64_t kMaxWaitTimeoutMs = 600000;
constexpr uint64_t kDefaultWaitTimeoutMs = 120000;
constexpr uint64_t kMaxStopWaitMs = 30000;
// Length of one waiting round in stop, which may run two, so the default can block for about 6
// seconds.
constexpr uint64_t kDefaultStopWaitMs = 3000;
// A finished task is noticed up to about one pause late, since waiting is done by polling and
// nothing wakes the sleeper.
constexpr int64_t kWaitRoundMs = 10;
constexpr int64_t kInactiveRoundMs = 5;
constexpr const char *kNeedTaskId = "positive task_id is required";
constexpr const char *kUnknownTask = "unknown or released task_id";

// The names go out in the "state" field, so they are part of the tools' output format. A value
// outside the listed states falls through the switch to "unknown".
const char *stateName(tarn_task_state state)
{
    switch (state) {
    case TARN_TASK_PENDING:
        return "pending";
    case TARN_TASK_RUNNING:
        return "running";
    case TARN_TASK_SUCCEEDED:
        return "succeeded";
    case TARN_TASK_FAILED:
        return "failed";
    case TARN_TASK_CANCELLED:
        return "cancelled";
    case TARN_TASK_TIMED_OUT:
        return "timed_out";
    case TARN_TASK_LOST:
        return "lost";
    }
    return "unknown";
}

const char *kindName(tarn_task_kind kind)
{
    switch (kind) {
    case TARN_TASK_PROCESS:
        return "process";
    case TARN_TASK_AGENT:
        return "agent";
    case TARN_TASK_SCHEDULED:
        return "scheduled";
    }
    return "unknown";
}

// The new value is handed over to the object, so callers have nothing to release when this
// returns.
bool setInt(xvalue *object, const char *key, int64_t value)
{
    return tuzValueObjectSetNew(object, xstrview{key, strlen(key)}, tuzValueInt(value));
}

/* What the status object needs of a finished task's retained result. */
struct ResultView {
    // Owned copy, freed by the destructor. Pass the struct by pointer or reference: a copy would
    // free the same text twice.
    char *text = nullptr;
    size_t size = 0;
    uint64_t offset = 0;
    bool truncated = false;
    // Set when a finished task that is not a process has result text; tarnTaskStatusBuild calls
    // addResult on this flag.
    bool present = false;
    ~ResultView() { tuzFree(text); }
};

/* Writes a long result into a capture of its own as its stdout, so the
 * status names a file instead of inlining it; an existing capture of the
 * task is reused. NULL when none can be made. */
tarn_process_output *resultCapture(tarn_agent *agent, TaskEntry *task, const ResultView &result)
{
    {
        // First of two checks for an existing capture. The lock is dropped before the new capture
        // is created and written, so that work does not block others using the task.
        LockGuard guard(task->record.lock);
        if (task->capture)
            return task->capture;
    }
    xvalue *noArgs = tarnArgsParse(nullptr);
    tarn_error error;
    // The failure reason stays in the local error and is dropped, because addResult falls back to
    // an inline result.
    tarn_process_output *capture = noArgs ? tarnToolOutputCaptureCreate(agent, noArgs, true, false, &error) : nullptr;
    tuzValueRelease(noArgs);
    if (!capture)
        return nullptr;
    // Written and finished before it is published in task->capture, so others who find it there
    // see the whole text.
    tarnProcessOutputWrite(capture, false, result.text, result.size);
    tarnProcessOutputFinish(capture);
    LockGuard guard(task->record.lock);
    // Another caller may have installed a capture while the lock was free. The first one stays and
    // this one is destroyed, so the task keeps a single capture and earlier reports still name the
    // right file.
    if (task->capture) {
        tarnProcessOutputDestroy(capture);
        return task->capture;
    }
    // From here the task holds the capture, and later status calls start from its snapshot.
    task->capture = capture;
    return capture;
}

// Runs without the task's lock, since resultCapture takes it itself. A false return leaves status
// with the caller, who releases it.
bool addResult(tarn_agent *agent, TaskEntry *task, xvalue *status, const ResultView &result)
{
    if (!jsonSetBool(status, "result_truncated", result.truncated) ||
        !jsonSetUInt(status, "result_offset", result.offset))
        return false;
    // The limit itself still fits inline: with a limit of 1000, 1000 bytes are inlined and 1001 go
    // to a capture. Without permission to write artifacts, a result of whatever size stays inline.
    if (result.size > agent->policy.maxInlineToolBytes && agent->policy.allowArtifactWrites) {
        tarn_process_output *capture = resultCapture(agent, task, result);
        if (capture)
            return tuzValueObjectSetNew(status, xstrview{"result", 6}, tarnProcessOutputSnapshot(capture, false));
        // No capture could be made; the error is cleared because the call goes on with the full
        // text inline.
        tuzClearError();
    }
    return tuzValueObjectSetNew(status, xstrview{"result", 6}, tuzValueString(xstrview{result.text, result.size}));
}

/* The fields under the task's lock, after a refresh. */
xvalue *statusLocked(TaskEntry *task, ResultView *result)
{
    LockGuard guard(task->record.lock);
    if (!guard.held)
        return nullptr;
    // Refreshed first, so that the state, exit status and snapshot below are read from an
    // up-to-date task under one lock.
    tarnTaskRefresh(task);
    // With a capture, its snapshot is the base object and the task fields are added to it;
    // otherwise the report starts empty.
    xvalue *status = task->capture ? tarnProcessOutputSnapshot(task->capture, false) : tuzValueObject();
    // Relies on the enum order: the states declared after RUNNING must be the ended ones.
    bool finished = task->state > TARN_TASK_RUNNING;
    bool ok = status && jsonSetUInt(status, "task_id", task->id) &&
              jsonSetString(status, "state", stateName(task->state)) &&
              jsonSetString(status, "kind", kindName(task->kind)) && jsonSetBool(status, "finished", finished);
    // Without a valid exit status the three fields are left out, so a reader must not expect them
    // in each report.
    if (ok && task->exitStatusValid)
        ok = setInt(status, "exit_code", task->exitCode) && setInt(status, "signal", task->exitSignal) &&
             setInt(status, "stop_reason", task->stopReason);
    if (ok && finished && task->kind != TARN_TASK_PROCESS && task->resultText) {
        result->present = true;
        result->offset = task->resultOffset;
        result->truncated = task->resultTruncated;
        result->size = task->resultSize;
        // Copied under the lock, because the task's own buffer may change once it is dropped and
        // addResult runs later.
        ok = (result->text = copyBytes(task->resultText, task->resultSize)) != nullptr;
    }
    if (!ok) {
        tuzValueRelease(status);
        return nullptr;
    }
    return status;
}

/* Stops an active task under its lock: a subagent is asked to cancel (its
 * token, handed out in *token, is requested once the lock is dropped), a
 * scheduled task ends cancelled, a process is stopped by mode. */
bool stopLocked(TaskEntry *task, const char *mode, xcancel **token)
{
    // Stopping an ended task is a success that changes nothing.
    if (!taskActiveLocked(task))
        return true;
    switch (task->kind) {
    case TARN_TASK_AGENT:
        tarnTaskRequestStop(task);
        *token = task->cancel ? tuzCancelRef(task->cancel) : nullptr;
        return true;
    case TARN_TASK_SCHEDULED:
        tarnTaskRequestStop(task);
        // A scheduled task has nothing to signal, so it is ended right here and is inactive when
        // the lock is dropped.
        task->finished = true;
        tarnTaskSetState(task, TARN_TASK_CANCELLED);
        // An end time that was already recorded is kept.
        if (!task->endedClock)
            task->endedClock = povaClockUs();
        return true;
    case TARN_TASK_PROCESS:
        break;
    }
    // A failed signal still counts as stopped when the process ended in the meantime.
    return tarnTaskStopProcess(task, mode) || !taskActiveLocked(task);
}

// Consumes the reference taken by stopLocked. It must run without the task's lock. A null token,
// as from a process or scheduled task, is a no-op.
void cancelToken(xcancel *token)
{
    if (!token)
        return;
    tuzCancelRequest(token);
    tuzCancelDestroy(token);
}

bool runGoesOn(tarn_agent *agent, const tarn_tool_context *context)
{
    if (context && context->pCancel && tuzCancelRequested(context->pCancel))
        return false;
    // Both 0 and POVA_DEADLINE_NEVER mean that the call has no deadline of its own.
    if (context && context->uDeadline && context->uDeadline != POVA_DEADLINE_NEVER &&
        povaClockUs() >= context->uDeadline)
        return false;
    return agentOperationState(agent) == kOperationRunning;
}

// Initialises the error before the check, so handlers can fill it afterwards without doing so
// themselves.
bool agentOf(void *userData, tarn_tool_output *output, tarn_error *error, tarn_agent **agent)
{
    tarnErrorInit(error);
    *agent = static_cast<tarn_agent *>(userData);
    if (*agent && output)
        return true;
    tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent and tool output are required");
    return false;
}

/* The positive "task_id" of the arguments, 0 when missing or invalid. */
uint64_t taskIdOf(const xvalue *args)
{
    bool valid = false;
    uint64_t id = args ? tarnArgsUInt(args, "task_id", 0, &valid) : 0;
    return valid ? id : 0;
}

/* The compact JSON of a value as the output; ERROR with the message when
 * it cannot be stored. */
tarn_result jsonOutput(tarn_tool_output *output, xvalue *value, bool success, const char *suffix,
                       const char *failure, tarn_error *error)
{
    // A null value takes the failure path, so callers can pass a builder's result unchecked. The
    // value stays theirs to release.
    char *json = value ? tuzJsonStringify(value, false, nullptr) : nullptr;
    tarn_text text{};
    // The success flag belongs to the tool's output, not to the return value: a stop whose task is
    // still active returns OK with an output marked unsuccessful.
    bool ok = json && textAppendString(&text, json) && textAppendString(&text, suffix) &&
              tarnToolOutputSet(output, success, text.data);
    tuzFree(json);
    textUnit(&text);
    if (ok)
        return TARN_RESULT_OK;
    tuzClearError();
    tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, failure);
    return TARN_RESULT_ERROR;
}

/* Reads "task_ids": 1 to 32 positive integers naming known tasks; NULL
 * (the reason in *message or *unknown) otherwise. */
bool waitIdsRead(tarn_agent *agent, const xvalue *args, uint64_t *ids, size_t *count, const char **message,
                 uint64_t *unknown)
{
    const xvalue *member = tarnArgsMember(args, "task_ids");
    // A missing member or one of another type counts as zero items and gets the same message as an
    // empty array.
    size_t n = tuzValueType(member) == XVALUE_ARRAY ? tuzValueCount(member) : 0;
    if (n < 1 || n > kMaxWaitIds) {
        *message = "task_ids must be an array of 1-32 integers";
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        const xvalue *item = tuzValueArrayGet(member, i);
        int64_t s = 0;
        uint64_t u = 0;
        // The JSON layer has a signed and an unsigned integer type, so both are accepted; 0,
        // negative numbers, strings and fractions are refused.
        if (tuzValueType(item) == XVALUE_INT && tuzValueGetInt(item, &s) && s > 0)
            u = static_cast<uint64_t>(s);
        else if (!(tuzValueType(item) == XVALUE_UINT && tuzValueGetUInt(item, &u) && u > 0)) {
            *message = "task_ids must contain positive integers";
            return false;
        }
        ids[i] = u;
    }
    // Runs after the whole list has been checked for form, so a malformed entry is reported before
    // an unknown id. Repeated ids pass and later count once per occurrence.
    for (size_t i = 0; i < n; i++) {
        TaskEntry *task = tarnTaskFindForTool(agent, ids[i]);
        if (!task) {
            *unknown = ids[i];
            return false;
        }
        // The reference served the existence check and is not kept; later rounds look the id up
        // again.
        tarnTaskRelease(task);
    }
    *count = n;
    return true;
}

// For ids 7, 7 and 9 with 7 finished and 9 running, the count is 2 of 3; once 9 ends it is 3 of 3.
size_t finishedCount(tarn_agent *agent, const uint64_t *ids, size_t count)
{
    size_t done = 0;
    for (size_t i = 0; i < count; i++) {
        TaskEntry *task = tarnTaskFindForTool(agent, ids[i]);
        if (task && !tarnTaskActive(task))
            done++;
        tarnTaskRelease(task);
    }
    return done;
}

// Gives null if one status cannot be built, so a caller gets the complete list, in the order of
// ids, or none at all.
xvalue *waitOutput(tarn_agent *agent, const uint64_t *ids, size_t count, bool ready)
{
    xvalue *tasks = tuzValueArray();
    bool ok = tasks != nullptr;
    for (size_t i = 0; ok && i < count; i++) {
        TaskEntry *task = tarnTaskFindForTool(agent, ids[i]);
        ok = task && tuzValueArrayAppendNew(tasks, tarnTaskStatusBuild(agent, task));
        tarnTaskRelease(task);
    }
    xvalue *out = ok ? tuzValueObject() : nullptr;
    // Once passed to the setter, tasks is the setter's to deal with, whether or not it succeeds.
    // That is why it is released below just when out was never made.
    if (out && tuzValueObjectSetNew(out, xstrview{"tasks", 5}, tasks) && jsonSetBool(out, "ready", ready))
        return out;
    if (!out)
        tuzValueRelease(tasks);
    tuzValueRelease(out);
    return nullptr;
}

/* The process of a task that accepts input, referenced; NULL with the
 * reason otherwise. */
xprocess *stdinTarget(TaskEntry *task, const char **message)
{
    LockGuard guard(task->record.lock);
    if (!guard.held) {
        *message = "task state is unavailable";
        return nullptr;
    }
    if (task->kind != TARN_TASK_PROCESS) {
        *message = "stdin applies to process tasks only";
        return nullptr;
    }
    // A missing process object is treated like an exited one.
    if (!task->process || tuzProcessState(task->process) == XPROCESS_EXITED) {
        *message = "process has already exited";
        return nullptr;
    }
    if (task->stdinClosed) {
        *message = "process stdin is already closed";
        return nullptr;
    }
    // The reference is taken under the lock, so the handler can write without holding it while the
    // task drops its own. The caller ends it with tuzProcessDestroy.
    return tuzProcessRef(task->process);
}

// Owns parsed arguments. Strings read from them, such as mode or input, are used while this object
// lives; copying is deleted to keep one release.
struct Args {
    xvalue *value = nullptr;
    Args() = default;
    explicit Args(const char *json) : value(tarnArgsParse(json)) {}
    ~Args() { tuzValueRelease(value); }
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;
};

/* The agent, arguments and positive task_id of a call on one task. */
struct TaskCall {
    tarn_agent *agent = nullptr;
    Args args;
    uint64_t id = 0;
};

/* false with *refused: ERROR without agent or output, else the failed
 * output asking for a task_id. */
bool taskCallOpen(void *userData, const char *json, tarn_tool_output *output, tarn_error *error, TaskCall &call,
                  tarn_result *refused)
{
    if (!agentOf(userData, output, error, &call.agent)) {
        *refused = TARN_RESULT_ERROR;
        return false;
    }
    // Assigned directly without releasing an old value, so call must be freshly constructed.
    call.args.value = tarnArgsParse(json);
    call.id = taskIdOf(call.args.value);
    if (call.id)
        return true;
    *refused = toolFail(output, kNeedTaskId, error);
    return false;
}

// Takes over the reference returned by tarnTaskFindForTool and gives it back on each return path,
// including the refusals in the middle of a handler.
struct TaskRef {
    TaskEntry *task;
    explicit TaskRef(TaskEntry *t) : task(t) {}
    ~TaskRef() { tarnTaskRelease(task); }
    TaskRef(const TaskRef &) = delete;
    TaskRef &operator=(const TaskRef &) = delete;
};

// The table has static storage, so pointers to its rows and strings stay valid. Handlers check
// their arguments again rather than rely on the schemas, so limits must agree in both places.
constexpr BackgroundTool kBackgroundTools[] = {
    {"spawn", TARN_TOOL_EFFECT_PROCESS,
     "Start a background process. Returns task_id and complete stdout/stderr log paths immediately. Use status/wait "
     "for completion and read/grep for output; resources are released automatically.",
     "{\"type\":\"object\",\"properties\":{\"argv\":{\"type\":\"array\",\"minItems\":1,\"maxItems\":256,\"items\":{"
     "\"type\":\"string\"}},\"cwd\":{\"type\":\"string\"},\"env\":{\"type\":\"array\",\"maxItems\":128,\"items\":{"
     "\"type\":\"string\"}},\"merge_stderr\":{\"type\":\"boolean\"},\"notify\":{\"type\":\"string\",\"maxLength\":500},"
     "\"remind_after_ms\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":3600000},\"stdout_path\":{\"type\":"
     "\"string\"},\"stderr_path\":{\"type\":\"string\"},\"max_output_bytes\":{\"type\":\"integer\",\"minimum\":1,"
     "\"maximum\":1073741824}},\"required\":[\"argv\"],\"additionalProperties\":false}",
     tarnToolSpawn},
    {"status", TARN_TOOL_EFFECT_READ,
     "Get task status and output file paths. Read/grep the files; output reads do not consume it.",
     "{\"type\":\"object\",\"properties\":{\"task_id\":{\"type\":\"integer\",\"minimum\":1}},\"required\":["
     "\"task_id\"],\"additionalProperties\":false}",
     tarnToolStatus},
    {"wait", TARN_TOOL_EFFECT_READ,
     "Block until any (default) or all of the given tasks exit, returning their new output and exit status. An "
     "expired timeout returns early with still-running states.",
     "{\"type\":\"object\",\"properties\":{\"task_ids\":{\"type\":\"array\",\"minItems\":1,\"maxItems\":32,\"items\":{"
     "\"type\":\"integer\",\"minimum\":1}},\"mode\":{\"type\":\"string\",\"enum\":[\"any\",\"all\"]},\"timeout_ms\":{"
     "\"type\":\"integer\",\"minimum\":0,\"maximum\":600000}},\"required\":[\"task_ids\"],\"additionalProperties\":"
     "false}",
     tarnToolWait},
    {"stdin", TARN_TOOL_EFFECT_PROCESS,
     "Write text to a process task's stdin, optionally appending a newline and/or closing stdin.",
     "{\"type\":\"object\",\"properties\":{\"task_id\":{\"type\":\"integer\",\"minimum\":1},\"input\":{\"type\":"
     "\"string\"},\"append_newline\":{\"type\":\"boolean\"},\"close_stdin\":{\"type\":\"boolean\"}},\"required\":["
     "\"task_id\"],\"additionalProperties\":false}",
     tarnToolStdin},
    {"stop", TARN_TOOL_EFFECT_PROCESS,
     "Stop a task. Modes interrupt/terminate/kill/kill_tree apply to processes; a subagent is cancelled "
     "cooperatively. Success means the task actually stopped.",
     "{\"type\":\"object\",\"properties\":{\"task_id\":{\"type\":\"integer\",\"minimum\":1},\"mode\":{\"type\":"
     "\"string\",\"enum\":[\"interrupt\",\"terminate\",\"kill\",\"kill_tree\"]},\"wait_ms\":{\"type\":\"integer\","
     "\"minimum\":0,\"maximum\":30000}},\"required\":[\"task_id\"],\"additionalProperties\":false}",
     tarnToolStop},
};

}  // namespace

// Lends the static table to registerBuiltinTools; nothing is to be freed.
const BackgroundTool *backgroundTools(size_t *count)
{
    *count = std::size(kBackgroundTools);
    return kBackgroundTools;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Takes the task's lock itself, so callers must not hold it, but they do need a reference on the
// task. The returned object is the caller's to release.
xvalue *tarnTaskStatusBuild(tarn_agent *agent, TaskEntry *task)
{
    if (!agent || !task)
        return nullptr;
    ResultView result;
    // The lock is held inside this call alone; result then carries a private copy for addResult.
    xvalue *status = statusLocked(task, &result);
    if (status && result.present && !addResult(agent, task, status, result)) {
        tuzValueRelease(status);
        status = nullptr;
    }
    return status;
}

// The task comes back with a reference that the caller ends with tarnTaskRelease.
TaskEntry *tarnTaskFindForTool(tarn_agent *agent, uint64_t id)
{
    return agent ? tarnTaskFind(agent->runtime, id) : nullptr;
}

// Reads and changes task fields without locking, so the caller must hold the task's lock, as
// stopLocked's caller does.
bool tarnTaskStopProcess(TaskEntry *task, const char *mode)
{
    xprocess *process = task->process;
    if (!process) {
        // With a capture but no process there is nothing left to signal, and the stop counts as
        // done.
        if (task->capture)
            return true;
        tuzSetErrorInfo(XERR_STATE, "tarn.process", 0, "task has no process to stop");
        return false;
    }
    if (task->capture && tuzProcessState(process) == XPROCESS_EXITED)
        return true;
    bool ok;
    if (!strcmp(mode, "interrupt")) {
        ok = tuzProcessInterrupt(process);
    } else if (!strcmp(mode, "terminate")) {
        ok = tuzProcessTerminate(process);
        task->stdinClosed = true; // closed first, whatever the signal does
    } else if (!strcmp(mode, "kill")) {
        ok = tuzProcessKill(process);
    } else {
        // Any other mode ends up here, so modes must be checked before the call, as tarnToolStop
        // does.
        ok = tuzProcessKillTree(process);
    }
    // Marked as requested after the signal went through; a failed attempt leaves no such mark.
    if (ok)
        tarnTaskRequestStop(task);
    return ok;
}

// Polls without holding the task's lock, so the task can finish meanwhile. With 0 ms an active
// task gives false after one check and an inactive one gives true.
bool tarnTaskWaitInactive(tarn_agent *agent, TaskEntry *task, uint64_t milliseconds)
{
    uint64_t start = povaClockUs();
    while (tarnTaskActive(task)) {
        // The clock counts microseconds: 3000 ms is compared as 3000000. The wait also ends early
        // when the agent is no longer running.
        if (povaClockUs() - start >= milliseconds * 1000 || agentOperationState(agent) != kOperationRunning)
            return false;
        tuzSleep(kInactiveRoundMs);
    }
    return true;
}

tarn_result tarnToolStatus(void *pUserData, const tarn_tool_context *, const char *sArgumentsJson,
                           tarn_tool_output *pOutput, tarn_error *pError)
{
    TaskCall call;
    tarn_result refused;
    if (!taskCallOpen(pUserData, sArgumentsJson, pOutput, pError, call, &refused))
        return refused;
    TaskRef ref(tarnTaskFindForTool(call.agent, call.id));
    if (!ref.task)
        return toolFail(pOutput, "unknown task_id", pError);
    xvalue *status = tarnTaskStatusBuild(call.agent, ref.task);
    tarn_result result = jsonOutput(pOutput, status, true, "", "cannot build task status", pError);
    tuzValueRelease(status);
    return result;
}

// Running out of time is not a failure: the output is still successful, with ready false and the
// current state of each task.
tarn_result tarnToolWait(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError)
{
    tarn_agent *agent;
    if (!agentOf(pUserData, pOutput, pError, &agent))
        return TARN_RESULT_ERROR;
    Args args(sArgumentsJson);
    // The fixed size is sufficient because waitIdsRead refuses longer lists before writing an id.
    uint64_t ids[kMaxWaitIds];
    size_t count = 0;
    const char *message = nullptr;
    uint64_t unknown = 0;
    if (!waitIdsRead(agent, args.value, ids, &count, &message, &unknown)) {
        if (message)
            return toolFail(pOutput, message, pError);
        char text[64];
        // At most 28 characters of text, 20 digits and the terminator, 49 in total, so 64 is
        // enough.
        snprintf(text, sizeof text, "unknown or released task_id %llu", static_cast<unsigned long long>(unknown));
        return toolFail(pOutput, text, pError);
    }
    const xvalue *modeMember = tarnArgsMember(args.value, "mode");
    const char *mode = tarnArgsString(args.value, "mode");
    bool all = mode && !strcmp(mode, "all");
    // An absent or empty mode means any; a member that yields no string is refused.
    if (modeMember && !all && (!mode || (*mode && strcmp(mode, "any"))))
        return toolFail(pOutput, "mode must be any or all", pError);
    bool valid = false;
    uint64_t timeoutMs = tarnArgsUInt(args.value, "timeout_ms", kDefaultWaitTimeoutMs, &valid);
    if (!valid || timeoutMs > kMaxWaitTimeoutMs)
        return toolFail(pOutput, "timeout_ms must be between 0 and 600000", pError);

    uint64_t start = povaClockUs();
    bool ready;
    for (;;) {
        // Counted before the clock is looked at, so timeout_ms 0 works as a single poll and can
        // still report ready.
        size_t done = finishedCount(agent, ids, count);
        // With three ids and one finished, any is ready and all is not.
        ready = all ? done == count : done > 0;
        if (ready || povaClockUs() - start >= timeoutMs * 1000 || !runGoesOn(agent, pContext))
            break;
        tuzSleep(kWaitRoundMs);
    }
    // Statuses are read afresh after the loop, so a task may show as finished here although ready
    // is false.
    xvalue *out = waitOutput(agent, ids, count, ready);
    tarn_result result = jsonOutput(pOutput, out, true, "", "failed to build wait output", pError);
    tuzValueRelease(out);
    return result;
}

// The order matters: arguments are checked before the task is looked up, the write runs without
// the task's lock, and stdin is closed after the complete input has gone out.
tarn_result tarnToolStdin(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError)
{
    TaskCall call;
    tarn_result refused;
    if (!taskCallOpen(pUserData, sArgumentsJson, pOutput, pError, call, &refused))
        return refused;
    tarn_agent *agent = call.agent;
    uint64_t id = call.id;
    const Args &args = call.args;
    const char *input = tarnArgsString(args.value, "input");
    bool valid = false;
    bool newline = tarnArgsBool(args.value, "append_newline", false, &valid);
    if (!valid)
        return toolFail(pOutput, "append_newline must be boolean", pError);
    bool close = tarnArgsBool(args.value, "close_stdin", false, &valid);
    if (!valid)
        return toolFail(pOutput, "close_stdin must be boolean", pError);
    // Closing alone is a valid call; it sends nothing and reports 0 bytes.
    if (!input && !close)
        return toolFail(pOutput, "input or close_stdin=true is required", pError);
    TaskRef ref(tarnTaskFindForTool(agent, id));
    if (!ref.task)
        return toolFail(pOutput, kUnknownTask, pError);
    const char *refusal = nullptr;
    xprocess *process = stdinTarget(ref.task, &refusal);
    if (!process)
        return toolFail(pOutput, refusal, pError);

    tarn_text bytes{};
    // "yes" with append_newline sends 4 bytes. Without input the newline is not added, even if it
    // was asked for.
    bool prepared = !input || (textAppendString(&bytes, input) && (!newline || textAppendByte(&bytes, '\n')));
    if (!prepared) {
        textUnit(&bytes);
        tuzProcessDestroy(process);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare managed process input");
        return TARN_RESULT_ERROR;
    }
    // Bounded: a child that stops reading must not hold the tool for good,
    // so without an earlier deadline the command time-out ends the write.
    uint64_t deadline = toolEffectiveDeadline(agent, pContext);
    // The earlier of the two deadlines wins: with 30 s left for the call and a command time-out of
    // 10 s, the write ends after 10 s.
    uint64_t own = povaDeadlineAfterUs(uint64_t(agent->policy.commandTimeoutMs) * 1000);
    size_t written = processSend(process, bytes.data, bytes.size, toolEffectiveCancel(agent, pContext),
                                 own < deadline ? own : deadline);
    bool complete = written == bytes.size;
    textUnit(&bytes);
    const char *failure = complete ? nullptr : "failed to write complete input to process";
    // After a short write stdin is left open and the call fails, so the child does not see an end
    // of input after a cut-off text.
    if (complete && close) {
        if (tuzProcessClose(process, XPROCESS_STDIN)) {
            LockGuard guard(ref.task->record.lock);
            // Makes later stdin calls stop in stdinTarget with a clear reason. The lock is taken
            // again because the write ran without it.
            ref.task->stdinClosed = true;
        } else {
            tuzClearError();
            failure = "failed to close process stdin";
        }
    }
    // Ends the reference from stdinTarget; the task's own is untouched.
    tuzProcessDestroy(process);
    if (failure)
        return toolFail(pOutput, failure, pError);
    char text[128];
    snprintf(text, sizeof text, "task_id: %llu\nwrote: %lld bytes\nstdin: %s\n", static_cast<unsigned long long>(id),
             static_cast<long long>(written), close ? "closed" : "open");
    if (tarnToolOutputSet(pOutput, true, text))
        return TARN_RESULT_OK;
    tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare managed process input");
    return TARN_RESULT_ERROR;
}

// The answer is a status report whose success flag says whether the task has really ended, not
// whether a signal was sent.
tarn_result tarnToolStop(void *pUserData, const tarn_tool_context *, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError)
{
    TaskCall call;
    tarn_result refused;
    if (!taskCallOpen(pUserData, sArgumentsJson, pOutput, pError, call, &refused))
        return refused;
    tarn_agent *agent = call.agent;
    uint64_t id = call.id;
    const Args &args = call.args;
    const xvalue *modeMember = tarnArgsMember(args.value, "mode");
    const char *mode = tarnArgsString(args.value, "mode");
    // An absent or empty mode means terminate; a present one that yields no string is refused
    // below.
    if (!modeMember || (mode && !*mode))
        mode = "terminate";
    else if (!mode || (strcmp(mode, "interrupt") && strcmp(mode, "terminate") && strcmp(mode, "kill") &&
                       strcmp(mode, "kill_tree")))
        return toolFail(pOutput, "mode must be interrupt, terminate, kill, or kill_tree", pError);
    bool valid = false;
    uint64_t waitMs = tarnArgsUInt(args.value, "wait_ms", kDefaultStopWaitMs, &valid);
    if (!valid || waitMs > kMaxStopWaitMs)
        return toolFail(pOutput, "wait_ms must be between 0 and 30000", pError);
    bool release = tarnArgsBool(args.value, "release", false, &valid);
    if (!valid)
        return toolFail(pOutput, "release must be boolean", pError);
    TaskRef ref(tarnTaskFindForTool(agent, id));
    if (!ref.task)
        return toolFail(pOutput, kUnknownTask, pError);

    // Clears older errors, so one that is set after the attempt comes from this stop.
    tuzClearError();
    xcancel *token = nullptr;
    bool stopped;
    {
        LockGuard guard(ref.task->record.lock);
        if (!guard.held)
            return toolFail(pOutput, "task state is unavailable", pError);
        stopped = stopLocked(ref.task, mode, &token);
    }
    // Done after the block above has dropped the lock; the token is null unless the task is an
    // active subagent with a cancel token.
    cancelToken(token);
    if (!stopped)
        return toolProcessFailure(pOutput, mode, nullptr, nullptr, pError);
    // A stop can count as done although its signal failed, when the process had ended by itself;
    // the leftover error is dropped.
    tuzClearError();
    // Up to two rounds of wait_ms, so 3000 may take about 6 seconds. The second is skipped once
    // the task is inactive, and 0 skips both.
    for (int round = 0; round < 2 && waitMs && tarnTaskActive(ref.task); round++)
        tarnTaskWaitInactive(agent, ref.task, waitMs);

    // Success follows the state the report shows.
    xvalue *status = tarnTaskStatusBuild(agent, ref.task);
    // Taken from the report itself, so flag and text cannot disagree if the task ends between two
    // reads. It stays false when no report was built.
    bool inactive = false;
    tuzValueGetBool(tuzValueObjectGet(status, xstrview{"finished", 8}), &inactive);
    tarn_result result =
        jsonOutput(pOutput, status, inactive, "\n", "failed to stop or report managed process", pError);
    tuzValueRelease(status);
    // Released after the report has been stored and just for an ended task. A failure to release
    // does not change the answer.
    if (result == TARN_RESULT_OK && inactive && release) {
        tarn_error ignored;
        tarnRuntimeReleaseTask(agent->runtime, id, &ignored);
    }
    return result;
}

}  // extern "C"
