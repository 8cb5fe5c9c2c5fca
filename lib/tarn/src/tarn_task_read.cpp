/* Readers of the task table: counts and snapshots, bounded output and
 * event reads, the runtime wait, the notices a host takes at turn
 * boundaries and the watchdog that tells it when to wake. */
#include "tarn_internal.h"

#include <tuz/process.h>
#include <tuz/time.h>

#include <new>

namespace tarn {

namespace {

constexpr size_t kDefaultReadBytes = 65536;
constexpr size_t kMaxWaitIds = 65536;
constexpr int64_t kWaitRoundMs = 5;
// 60 seconds in microseconds, the unit the watchdog counts in.
constexpr uint64_t kNudgeDelayUs = 60ull * 1000 * 1000;

// One copied task. strings owns the four copies and the pointers in info borrow them. Since they
// point to separate blocks and not into the struct, qsort can move these records freely.
struct SnapshotTask {
    tarn_task_info info; /* strings point at the copies below */
    bool stopRequested;
    char *strings[4];
};

TaskEntry *entryAt(tarn_runtime *rt, size_t i) { return reinterpret_cast<TaskEntry *>(rt->tasks[i]); }

bool ownedBy(const TaskEntry *task, uint64_t agentId)
{
    // Tasks with owner 0 match whichever agent asks, so their notice goes to the first agent that
    // collects it.
    return task->ownerAgentId == agentId || task->ownerAgentId == 0;
}

/* Under the entry's lock, after a refresh. */
void infoFill(const TaskEntry *t, tarn_task_info *info)
{
    // The string fields are left out here; snapshotTaskCopy points them at its own copies, so that
    // a snapshot does not depend on the live entry.
    info->uTaskId = t->id;
    info->uOwnerAgentId = t->ownerAgentId;
    info->uOwnerRunId = t->ownerRunId;
    info->uParentTaskId = t->parentTaskId;
    info->eKind = t->kind;
    info->eState = t->state;
    info->uRevision = t->revision;
    info->iCreatedAtUs = t->createdAt;
    info->iStartedAtUs = t->startedAt;
    info->iEndedAtUs = t->endedAt;
    info->iScheduledAtUs = t->scheduledAt;
    info->bExitStatusValid = t->exitStatusValid;
    info->iExitCode = t->exitCode;
    info->iExitSignal = t->exitSignal;
    info->iStopReason = t->stopReason;
    info->bNoticeTaken = t->noticeTaken;
    info->uScheduleGeneration = t->scheduleGeneration;
}

void snapshotTaskFree(SnapshotTask &task)
{
    for (char *string : task.strings)
        tuzFree(string);
}

bool snapshotTaskCopy(TaskEntry *t, SnapshotTask &out)
{
    // Cleared first, so that after a failed copy snapshotTaskFree meets just nulls and finished
    // copies.
    out = SnapshotTask{};
    tarnTaskInfoInit(&out.info);
    infoFill(t, &out.info);
    out.stopRequested = t->stopRequested;
    const char *sources[4] = {t->ownerSession, t->label ? t->label : t->commandPreview, t->notify, t->scheduleId};
    for (int i = 0; i < 4; i++) {
        out.strings[i] = copyString(sources[i]);
        // A null source gives a null copy and is no failure. On a real failure the copies are
        // freed here, and the caller must not count this task.
        if (sources[i] && !out.strings[i]) {
            snapshotTaskFree(out);
            return false;
        }
    }
    out.info.sOwnerSession = out.strings[0];
    out.info.sLabel = out.strings[1];
    out.info.sNotify = out.strings[2];
    out.info.sScheduleId = out.strings[3];
    return true;
}

int compareSnapshotTasks(const void *a, const void *b)
{
    // Removals shuffle the table's order, so sorting by id gives snapshots a stable one.
    return compareU64(&static_cast<const SnapshotTask *>(a)->info.uTaskId,
                      &static_cast<const SnapshotTask *>(b)->info.uTaskId);
}

/* Clamps a requested offset to what a stream or text holds. */
uint64_t clampOffset(uint64_t offset, uint64_t end) { return offset < end ? offset : end; }

/* The retained result within the budget; under the entry's lock. */
bool readResult(const TaskEntry *t, uint64_t offset, size_t budget, tarn_task_output *out)
{
    out->uResultStart = out->uResultNext = offset;
    if (!t->resultText)
        return true;
    // Offsets count in the full text, not in the kept tail. With resultOffset 70 and 30 bytes
    // kept, offset 50 starts at 70 and reports a drop, while offset 80 with a budget of 15 returns
    // 80 to 95. Offset 200 is clamped to 100 and yields nothing.
    uint64_t first = t->resultOffset;
    uint64_t end = first + t->resultSize;
    if (offset < first) {
        out->uResultStart = first;
        out->bResultDropped = true;
    } else {
        out->uResultStart = clampOffset(offset, end);
        out->bResultDropped = t->resultTruncated;
    }
    uint64_t available = end - out->uResultStart;
    size_t size = available < budget ? size_t(available) : budget;
    out->sResult = copyBytes(t->resultText + (out->uResultStart - first), size);
    if (!out->sResult)
        return false;
    out->iResultSize = size;
    out->uResultNext = out->uResultStart + size;
    return true;
}

/* Mode ANY: the first finished id in caller order; ALL: every id. */
tarn_result waitRound(tarn_runtime *rt, const uint64_t *ids, size_t count, tarn_task_wait_mode mode,
                      uint64_t *completed, tarn_error *error)
{
    size_t done = 0;
    uint64_t first = 0;
    for (size_t i = 0; i < count; i++) {
        tarn_task_state state;
        // The ids were checked before the first round, so a failure now is reported as a release
        // during the wait.
        if (!taskStateOf(rt, ids[i], &state)) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "task was released while waiting");
            return TARN_RESULT_ERROR;
        }
        if (!taskTerminal(state))
            continue;
        done++;
        // Even in mode ALL this is the first finished id in caller order, which then is the first
        // id of the list. A repeated id counts at each of its places, so the total still adds up.
        if (!first)
            first = ids[i];
    }
    if ((mode == TARN_TASK_WAIT_ANY && done) || done == count) {
        *completed = first;
        return TARN_RESULT_OK;
    }
    // LIMIT serves as the private mark for "go on waiting"; tarnRuntimeWaitTasks does not pass it
    // on.
    return TARN_RESULT_LIMIT; /* not yet */
}

// Rounds up so that a host does not wake too early: 1001 us gives 2 ms, 1000 gives 1, and 0 stays
// 0.
uint64_t microsToMillisUp(uint64_t us) { return (us + 999) / 1000; }

}  // namespace

void taskCaptureDestroy(TaskEntry *task)
{
    tarnProcessOutputDestroy(task->capture);
    // Nulled because tarnTaskRefresh and taskCaptureRead take a null capture to mean that there is
    // none.
    task->capture = nullptr;
}

/* Each start is clamped to what the stream holds; the next offset follows
 * the bytes copied. */
bool taskCaptureRead(TaskEntry *task, uint64_t stdoutOffset, uint64_t stderrOffset, size_t *budget,
                     tarn_task_output *out)
{
    // Without a capture the output stays as the caller prepared it, and this counts as success.
    if (task->kind != TARN_TASK_PROCESS || !task->capture)
        return true;
    struct Stream {
        xprocessstream stream;
        uint64_t offset;
        uint8_t **bytes;
        size_t *size;
        uint64_t *start;
        uint64_t *next;
        bool *dropped;
    } streams[2] = {
        {XPROCESS_STDOUT, stdoutOffset, &out->pStdout, &out->iStdoutSize, &out->uStdoutStart, &out->uStdoutNext,
         &out->bStdoutDropped},
        {XPROCESS_STDERR, stderrOffset, &out->pStderr, &out->iStderrSize, &out->uStderrStart, &out->uStderrNext,
         &out->bStderrDropped},
    };
    // The two streams share one budget, stdout first. With 100 bytes and 70 taken by stdout,
    // stderr may take 30, and what is left goes to the result text.
    for (Stream &s : streams) {
        // The start is worked out backwards from the next offset. If a read from offset 10 returns
        // 20 bytes with next at 60, the start is 40, and the caller can see that earlier bytes
        // were gone.
        uint64_t next;
        if (!tarnProcessOutputRead(task->capture, s.stream, s.offset, *budget, s.bytes, s.size, &next, s.dropped))
            return false;
        *s.start = next - *s.size;
        *s.next = next;
        *budget -= *s.size;
    }
    return true;
}

}  // namespace tarn

// A counted, detached copy of the table. The tasks are sorted by id before the first reference is
// handed out, and the functions here do not change them afterwards, so readers need no lock.
struct tarn_task_snapshot {
    std::atomic<uint32_t> refs;
    size_t count;
    tarn::SnapshotTask *tasks;
};

using namespace tarn;

namespace {

void snapshotFree(tarn_task_snapshot *snapshot)
{
    // Frees just the first count tasks, so it also serves for a snapshot that failed halfway.
    for (size_t i = 0; i < snapshot->count; i++)
        snapshotTaskFree(snapshot->tasks[i]);
    tuzFree(snapshot->tasks);
    snapshot->~tarn_task_snapshot();
    tuzFree(snapshot);
}

const SnapshotTask *snapshotFind(const tarn_task_snapshot *snapshot, uint64_t id)
{
    if (!snapshot || !id)
        return nullptr;
    for (size_t i = 0; i < snapshot->count; i++)
        if (snapshot->tasks[i].info.uTaskId == id)
            return &snapshot->tasks[i];
    return nullptr;
}

/* Copies the record except its size and ABI words. */
void infoCopyOut(const tarn_task_info &from, tarn_task_info *to)
{
    // The caller's size and version words are kept. The strings are not copied again: they belong
    // to the snapshot and become invalid once its last reference is released.
    uint32_t head[2] = {to->uSize, to->uAbiVersion};
    *to = from;
    to->uSize = head[0];
    to->uAbiVersion = head[1];
}

}  // namespace

extern "C" {

// For fresh memory. On an output that still holds buffers it would lose them; tarnTaskOutputUnit
// is the call for that.
void tarnTaskOutputInit(tarn_task_output *pOutput)
{
    if (pOutput)
        memset(pOutput, 0, sizeof *pOutput);
}

void tarnTaskOutputUnit(tarn_task_output *pOutput)
{
    if (!pOutput)
        return;
    // Frees whatever the pointers hold, so the output must have been initialised before. Clearing
    // it afterwards makes a second call harmless.
    tuzFree(pOutput->pStdout);
    tuzFree(pOutput->pStderr);
    tuzFree(pOutput->sResult);
    memset(pOutput, 0, sizeof *pOutput);
}

size_t tarnRuntimeTaskCount(tarn_runtime *pRuntime)
{
    if (!pRuntime)
        return 0;
    LockGuard guard(pRuntime->mainLock);
    size_t count = 0;
    for (size_t i = 0; guard.held && i < pRuntime->taskCount; i++)
        count += entryAt(pRuntime, i)->visible.load() != 0;
    return count;
}

tarn_task_snapshot *tarnRuntimeTaskSnapshot(tarn_runtime *pRuntime, uint64_t uOwnerAgentId, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime is null or unavailable");
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(tarn_task_snapshot));
    auto *snapshot = block ? new (block) tarn_task_snapshot() : nullptr;
    bool ok = snapshot != nullptr;
    {
        LockGuard guard(pRuntime->mainLock);
        if (!guard.held) {
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime is null or unavailable");
            if (snapshot)
                snapshotFree(snapshot);
            return nullptr;
        }
        if (ok && pRuntime->taskCount) {
            // The table count is an upper limit, since the filters below may skip entries. The
            // table lock is held from here through the loop, so the count cannot grow in between.
            snapshot->tasks = static_cast<SnapshotTask *>(tuzCalloc(pRuntime->taskCount, sizeof(SnapshotTask)));
            ok = snapshot->tasks != nullptr;
        }
        for (size_t i = 0; ok && i < pRuntime->taskCount; i++) {
            TaskEntry *t = entryAt(pRuntime, i);
            // Owner 0 asks for the tasks of all agents. A given owner gets just its own, without
            // the unowned tasks that ownedBy would let through.
            if (!t->visible.load() || (uOwnerAgentId && t->ownerAgentId != uOwnerAgentId))
                continue;
            LockGuard entryGuard(t->record.lock);
            tarnTaskRefresh(t);
            ok = entryGuard.held && snapshotTaskCopy(t, snapshot->tasks[snapshot->count]);
            // Counts a task just when it was copied whole, so snapshotFree does not touch the one
            // that failed.
            snapshot->count += ok;
        }
    }
    if (!ok) {
        if (snapshot)
            snapshotFree(snapshot);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to create task snapshot");
        return nullptr;
    }
    if (snapshot->count)
        qsort(snapshot->tasks, snapshot->count, sizeof(SnapshotTask), compareSnapshotTasks);
    snapshot->refs.store(1);
    return snapshot;
}

tarn_task_snapshot *tarnTaskSnapshotRef(tarn_task_snapshot *pSnapshot)
{
    if (pSnapshot)
        refAdd(pSnapshot->refs);
    return pSnapshot;
}

void tarnTaskSnapshotRelease(tarn_task_snapshot *pSnapshot)
{
    if (pSnapshot && refDrop(pSnapshot->refs))
        snapshotFree(pSnapshot);
}

size_t tarnTaskSnapshotCount(const tarn_task_snapshot *pSnapshot) { return pSnapshot ? pSnapshot->count : 0; }

bool tarnTaskSnapshotTaskAt(const tarn_task_snapshot *pSnapshot, size_t iIndex, tarn_task_info *pInfo)
{
    if (!pSnapshot || !pInfo || iIndex >= pSnapshot->count)
        return false;
    infoCopyOut(pSnapshot->tasks[iIndex].info, pInfo);
    return true;
}

bool tarnTaskSnapshotFind(const tarn_task_snapshot *pSnapshot, uint64_t uTaskId, tarn_task_info *pInfo)
{
    const SnapshotTask *task = snapshotFind(pSnapshot, uTaskId);
    if (!task || !pInfo)
        return false;
    infoCopyOut(task->info, pInfo);
    return true;
}

bool tarnTaskSnapshotStopRequested(const tarn_task_snapshot *pSnapshot, uint64_t uTaskId)
{
    const SnapshotTask *task = snapshotFind(pSnapshot, uTaskId);
    // An unknown id gives false, just like a task that was not asked to stop.
    return task && task->stopRequested;
}

bool tarnRuntimeReadTaskOutput(tarn_runtime *pRuntime, uint64_t uTaskId, uint64_t uStdoutOffset,
                               uint64_t uStderrOffset, uint64_t uResultOffset, size_t iMaxBytes,
                               tarn_task_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    // This frees what the output held from an earlier read, so one structure can be used again and
    // again, provided tarnTaskOutputInit was called on it first.
    tarnTaskOutputUnit(pOutput);
    if (!pRuntime || !uTaskId || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime, task id, and output are required");
        return false;
    }
    TaskEntry *task = tarnTaskFind(pRuntime, uTaskId);
    if (!task) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
        return false;
    }
    size_t budget = iMaxBytes ? iMaxBytes : kDefaultReadBytes;
    // The retention limit caps the request, including the default of 65536 bytes used when the
    // caller passes 0.
    if (budget > pRuntime->limits.iMaxRetainedTaskBytes)
        budget = pRuntime->limits.iMaxRetainedTaskBytes;
    // Set beforehand because taskCaptureRead returns early for tasks without a capture. The caller
    // then gets its own offsets back.
    pOutput->uStdoutStart = pOutput->uStdoutNext = uStdoutOffset;
    pOutput->uStderrStart = pOutput->uStderrNext = uStderrOffset;
    // The capture is read without the entry's lock; that lock is taken below for the result text
    // and the state. The budget comes back reduced by what the streams used.
    bool ok = taskCaptureRead(task, uStdoutOffset, uStderrOffset, &budget, pOutput);
    if (ok) {
        LockGuard guard(task->record.lock);
        ok = guard.held;
        if (ok) {
            tarnTaskRefresh(task);
            ok = readResult(task, uResultOffset, budget, pOutput);
            pOutput->bComplete = taskTerminal(task->state);
        }
    }
    tarnTaskRelease(task);
    if (!ok) {
        // Drops buffers from a partly successful read, so a failed call leaves nothing for the
        // caller to free.
        tarnTaskOutputUnit(pOutput);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to read task output");
    }
    return ok;
}

bool tarnRuntimeReadTaskEvents(tarn_runtime *pRuntime, uint64_t uTaskId, uint64_t uAfterRevision,
                               tarn_task_event *pEvents, size_t iCapacity, size_t *pCount, uint64_t *pNextRevision,
                               bool *pHistoryLost, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (pCount)
        *pCount = 0;
    if (pNextRevision)
        *pNextRevision = uAfterRevision;
    if (pHistoryLost)
        *pHistoryLost = false;
    // A capacity of 0 with no buffer is allowed; it still tells whether history was lost.
    if (!pRuntime || !uTaskId || (iCapacity && !pEvents)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid task event read request");
        return false;
    }
    TaskEntry *task = tarnTaskFind(pRuntime, uTaskId);
    if (!task) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "unknown or released task id");
        return false;
    }
    {
        LockGuard guard(task->record.lock);
        tarnTaskRefresh(task);
        size_t copied = 0;
        uint64_t next = uAfterRevision;
        for (uint32_t i = 0; i < task->ringCount; i++) {
            // Counting from ringHead visits the events from oldest to newest, so revisions rise.
            const tarn_task_event &event = task->ring[(task->ringHead + i) % kTaskEventRing];
            // The oldest kept event shows whether there is a gap. After revision 3 with 6 as the
            // oldest, 4 and 5 are gone and history is lost; after revision 5 nothing is missing.
            if (i == 0 && pHistoryLost)
                *pHistoryLost = event.uRevision > uAfterRevision + 1;
            if (event.uRevision <= uAfterRevision || copied >= iCapacity)
                continue;
            pEvents[copied++] = event;
            // Moves just with events that were copied. When the buffer is too small, the next call
            // with this revision goes on at the first one left out.
            next = event.uRevision;
        }
        if (pCount)
            *pCount = copied;
        if (pNextRevision)
            *pNextRevision = next;
    }
    tarnTaskRelease(task);
    return true;
}

tarn_result tarnRuntimeWaitTasks(tarn_runtime *pRuntime, const uint64_t *pTaskIds, size_t iCount,
                                 tarn_task_wait_mode eMode, uint64_t uDeadline, xcancel *pCancel,
                                 uint64_t *pCompletedTaskId, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (pCompletedTaskId)
        *pCompletedTaskId = 0;
    if (!pRuntime || !pTaskIds || !iCount || iCount > kMaxWaitIds ||
        (eMode != TARN_TASK_WAIT_ANY && eMode != TARN_TASK_WAIT_ALL)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid task wait request");
        return TARN_RESULT_ERROR;
    }
    for (size_t i = 0; i < iCount; i++) {
        tarn_task_state state;
        // Checked up front so that an id unknown from the start is a bad argument, while one
        // released later is a context error from waitRound.
        if (!taskStateOf(pRuntime, pTaskIds[i], &state)) {
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "task wait contains an unknown or released id");
            return TARN_RESULT_ERROR;
        }
    }
    for (;;) {
        uint64_t completed = 0;
        // The tasks are looked at before the cancel token and the deadline. A finished task is
        // thus reported even when the deadline has already passed, and an expired deadline still
        // gets one look.
        tarn_result result = waitRound(pRuntime, pTaskIds, iCount, eMode, &completed, pError);
        if (result != TARN_RESULT_LIMIT) {
            if (pCompletedTaskId)
                *pCompletedTaskId = completed;
            return result;
        }
        if (pCancel && tuzCancelRequested(pCancel)) {
            tarnErrorSet(pError, TARN_ERROR_CANCELLED, "task wait was cancelled");
            return TARN_RESULT_CANCELLED;
        }
        if (povaDeadlineExpired(uDeadline)) {
            tarnErrorSet(pError, TARN_ERROR_TIMEOUT, "task wait deadline expired");
            return TARN_RESULT_TIMEOUT;
        }
        // Polls every 5 ms with no lock held, so other threads can change or release the tasks
        // meanwhile.
        tuzSleep(kWaitRoundMs);
    }
}

size_t tarnAgentTakeTaskNotices(tarn_agent *pAgent, tarn_task_notice *pNotices, size_t iCapacity)
{
    if (!pAgent || !pAgent->runtime || !pNotices || !iCapacity)
        return 0;
    tarn_runtime *rt = pAgent->runtime;
    size_t taken = 0;
    LockGuard guard(rt->mainLock);
    // Stops when the array is full. Tasks not reached keep their notice for the next call.
    for (size_t i = 0; guard.held && i < rt->taskCount && taken < iCapacity; i++) {
        TaskEntry *t = entryAt(rt, i);
        if (!t->visible.load() || !ownedBy(t, pAgent->id))
            continue;
        LockGuard entryGuard(t->record.lock);
        // The active test refreshes the task, so a process that has exited can be reported by this
        // very call.
        if (!entryGuard.held || t->noticeTaken || taskActiveLocked(t))
            continue;
        if (!t->endedClock)
            t->endedClock = povaClockUs();
        tarn_task_notice &n = pNotices[taken++];
        n = tarn_task_notice{};
        n.uTaskId = t->id;
        n.eKind = t->kind;
        // The notice's strings point into the entry and are not copied. They last as long as the
        // entry, which can be evicted or released once its notice is taken.
        n.sNotify = t->notify;
        n.bExitedCleanly = t->exitedCleanly;
        if (t->kind == TARN_TASK_PROCESS) {
            n.iExitCode = t->exitCode;
            n.sPreview = t->finalSnapshot ? t->finalSnapshot : t->commandPreview;
        } else {
            // Tasks without a process have no exit code, so 0 or 1 stands in for it.
            n.iExitCode = t->exitedCleanly ? 0 : 1;
            n.sPreview = t->resultText && *t->resultText ? t->resultText : t->commandPreview;
        }
        // Keeps the notice from being handed out twice and makes the entry a candidate for
        // evictOwned.
        t->noticeTaken = true;
        tarnTaskRecordEvent(t, TARN_TASK_EVENT_NOTICE_TAKEN);
    }
    return taken;
}

bool tarnTaskWatchdog(tarn_agent *pAgent, tarn_watchdog_digest *pDigest)
{
    if (!pDigest)
        return false;
    *pDigest = tarn_watchdog_digest{};
    if (!pAgent || !pAgent->runtime)
        return false;
    tarn_runtime *rt = pAgent->runtime;
    uint64_t now = povaClockUs();
    uint64_t nextUs = 0;
    // Keeps the shortest remaining time. 0 can mean "none yet" because both callers pass just
    // values above 0.
    auto candidate = [&](uint64_t remaining) {
        if (!nextUs || remaining < nextUs)
            nextUs = remaining;
    };
    LockGuard guard(rt->mainLock);
    if (!guard.held)
        return false;
    for (size_t i = 0; i < rt->taskCount; i++) {
        TaskEntry *t = entryAt(rt, i);
        if (!t->visible.load() || !ownedBy(t, pAgent->id))
            continue;
        LockGuard entryGuard(t->record.lock);
        if (!entryGuard.held)
            continue;
        if (taskActiveLocked(t)) {
            pDigest->iRunningTasks++;
            if (!t->remindAfterMs)
                continue;
            // With remindAfterMs at 2000 the period is 2,000,000 us. After 500,000 us the
            // remaining 1,500,000 become a wake time of 1500 ms.
            uint64_t period = t->remindAfterMs * 1000;
            uint64_t elapsed = now - t->createdClock;
            if (elapsed < period) {
                candidate(period - elapsed);
            } else {
                // A stalled task asks for a wake on each call until it ends; unlike the nudge
                // below, nothing marks it as told.
                pDigest->iStalledTasks++;
                pDigest->bShouldWake = true;
            }
            continue;
        }
        // A task that ended without an end clock gets one now, so its 60 seconds begin with this
        // call.
        if (!t->endedClock)
            t->endedClock = now;
        if (t->noticeTaken)
            continue;
        pDigest->iUncollectedNotices++;
        if (t->nudgeGiven)
            continue;
        uint64_t elapsed = now - t->endedClock;
        // The host has 60 seconds to collect a notice by itself. After 45 seconds the remaining 15
        // become a candidate wake time.
        if (elapsed < kNudgeDelayUs) {
            candidate(kNudgeDelayUs - elapsed);
        } else {
            // One nudge per task. The notice is still counted as uncollected in later calls, but
            // it no longer causes a wake.
            t->nudgeGiven = true;
            pDigest->bShouldWake = true;
        }
    }
    // 0 here means that no timer is needed. It can come together with bShouldWake, which asks for
    // a wake right away.
    pDigest->uNextWakeMs = microsToMillisUp(nextUs);
    return true;
}

}  // extern "C"
