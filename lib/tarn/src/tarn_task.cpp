/* The runtime's task table: entries and their references, ids, the event
 * ring and its ledger events, state changes, refresh of process tasks, the
 * teardown of a task's last reference, and the public calls that change a
 * task (cancel, release, scheduled tasks, restore). */
#include "tarn_internal.h"

#include <tuz/process.h>

#include <new>

namespace tarn {

namespace {

constexpr size_t kInitialTaskSlots = 8;
// A tree kill gets 3000 ms to bring the leader down. After that stopProcessTree kills the leader
// directly and waits without a limit.
constexpr int64_t kStopWaitMs = 3000;
// These bounds are inclusive and count bytes as strlen does, so the terminator comes on top of
// them.
constexpr size_t kMaxOwnerSession = 4096;
constexpr size_t kMaxLabel = 2048;
constexpr size_t kMaxNotify = 500;
constexpr size_t kMaxScheduleId = 128;
constexpr const char *kUnknownTask = "unknown or released task id";

// The table holds TaskRecord pointers taken from &task->record, so this cast is right only while
// record is the first member of TaskEntry. Moving that member breaks each table walk.
TaskEntry *entryOf(TaskRecord *record) { return reinterpret_cast<TaskEntry *>(record); }

bool processRunning(xprocess *process) { return process && tuzProcessState(process) != XPROCESS_EXITED; }

// Blocks until the thread ends, then drops the handle. The pointer is taken by reference and
// nulled, so a second call does nothing.
void joinThread(xthread *&thread)
{
    if (!thread)
        return;
    tuzThreadWait(thread);
    tuzThreadRelease(thread);
    thread = nullptr;
}

/* Stops the whole tree, then the leader itself when it lingers. */
void stopProcessTree(xprocess *process)
{
    if (!processRunning(process))
        return;
    // A failed tree kill is not final. Its error is cleared because the timed wait below decides
    // whether the leader still has to be killed.
    if (!tuzProcessKillTree(process))
        tuzClearError();
    if (tuzProcessWaitFor(process, kStopWaitMs) != XWAIT_OK) {
        tuzProcessKill(process);
        tuzProcessWait(process);
    }
}

// Installed as the record's stopProcess callback. It asks for the kill and returns without
// waiting, takes no lock and leaves the task state alone, so the exit still has to be noticed
// elsewhere, for instance by tarnTaskRefresh.
void stopRecordProcess(TaskRecord *record)
{
    TaskEntry *task = entryOf(record);
    if (processRunning(task->process) && !tuzProcessKillTree(task->process))
        tuzClearError();
}

void readerFree(tarn_reader_record *record)
{
    tarnReaderRecordFree(record);
    tuzFree(record);
}

/* The runtime is going: later events have no ledger to reach. */
void detachFromRuntime(TaskRecord *record)
{
    TaskEntry *task = entryOf(record);
    {
        // The callers of tarnTaskRecordEvent here hold this lock while it reads task->runtime, so
        // clearing the pointer under the same lock keeps an event from reaching a ledger that is
        // being torn down.
        LockGuard guard(task->record.lock);
        task->runtime = nullptr;
        if (task->kind == TARN_TASK_PROCESS && processRunning(task->process) && !tuzProcessKillTree(task->process))
            tuzClearError();
    }
    // This gives up the table's reference. It comes after the guard's scope because it may be the
    // last one, and freeEntry destroys the mutex the guard would still have to unlock.
    tarnTaskRelease(task);
}

// Runs once tarnTaskRelease has dropped the last reference, so it takes no lock. The order
// matters: threads and the process are brought to an end first, then the objects they may use are
// freed, and the entry's own block goes last.
void freeEntry(TaskEntry *task)
{
    if (task->kind == TARN_TASK_AGENT) {
        // An unfinished worker is asked to cancel before it is joined. Without the request the
        // join could wait for the work to run its full course.
        if (!task->finished && task->cancel)
            tuzCancelRequest(task->cancel);
        if (!task->finished)
            joinThread(task->worker);
        else if (task->worker) {
            // Work already marked finished is not waited for; giving back the thread handle is
            // enough.
            tuzThreadRelease(task->worker);
            task->worker = nullptr;
        }
    }
    // The token goes after the worker branch, so an unfinished worker has been joined before its
    // token disappears.
    if (task->cancel)
        tuzCancelDestroy(task->cancel);
    if (task->process) {
        // The process is stopped before its readers are freed, and the handle is destroyed last
        // because stopping still needs it. This can block for the whole stop wait, which is why
        // callers drop references that may be the last outside the table lock.
        stopProcessTree(task->process);
        readerFree(task->interpreterReader);
        readerFree(task->pump);
        tuzProcessDestroy(task->process);
    }
    // The lease is handed back through the owner's callback just when it is still held and a
    // callback was given.
    if (task->leaseHeld && task->ownerRelease)
        task->ownerRelease(task->ownerUserData, task->lease);
    // The same rule as for the worker: join while unfinished, otherwise release the handle. The
    // process was stopped above, so a service thread waiting for its exit can get on.
    if (!task->finished)
        joinThread(task->record.serviceThread);
    else if (task->record.serviceThread)
        tuzThreadRelease(task->record.serviceThread);
    taskCaptureDestroy(task);
    tuzFree(task->ownerSession);
    tuzFree(task->label);
    tuzFree(task->commandPreview);
    tuzFree(task->notify);
    tuzFree(task->scheduleId);
    tuzFree(task->resultText);
    tuzFree(task->finalSnapshot);
    if (task->record.lock)
        tuzMutexDestroy(task->record.lock);
    // The entry was built with placement new in a tuzCalloc block, so the destructor is called by
    // hand and the block goes back to tuzFree. Plain delete would not match that allocation.
    task->~TaskEntry();
    tuzFree(task);
}

// Builds an entry with its lock, its callbacks and two references. Null means that the block or
// the mutex could not be had, and nothing is left allocated then.
TaskEntry *entryCreate(tarn_runtime *rt)
{
    void *block = tuzCalloc(1, sizeof(TaskEntry));
    if (!block)
        return nullptr;
    auto *task = new (block) TaskEntry();
    task->record.lock = tuzMutexCreate();
    if (!task->record.lock) {
        task->~TaskEntry();
        tuzFree(task);
        return nullptr;
    }
    task->record.destroy = detachFromRuntime;
    task->record.stopProcess = stopRecordProcess;
    // One reference belongs to the table and one to the creator. A creator that succeeds drops its
    // own when done; one that fails must see that both go, as abandon does.
    task->refs.store(2);
    task->runtime = rt;
    return task;
}

// Returns taskCount when the entry is absent, so callers test the result against taskCount before
// using it. The table lock must be held, since a removal moves entries between slots.
size_t slotOf(tarn_runtime *rt, const TaskEntry *task)
{
    for (size_t i = 0; i < rt->taskCount; i++)
        if (entryOf(rt->tasks[i]) == task)
            return i;
    return rt->taskCount;
}

/* The last entry takes the slot; the caller drops the table's reference. */
void removeSlot(tarn_runtime *rt, size_t slot)
{
    // Table order is not kept. With 5 entries and slot 1, the entry from slot 4 moves to slot 1,
    // slot 4 becomes null and the count is 4. Removing the last slot copies it onto itself and
    // then clears it. The table must not be empty.
    rt->tasks[slot] = rt->tasks[rt->taskCount - 1];
    rt->tasks[--rt->taskCount] = nullptr;
}

bool idInUse(tarn_runtime *rt, uint64_t id)
{
    for (size_t i = 0; i < rt->taskCount; i++)
        if (entryOf(rt->tasks[i])->id == id)
            return true;
    return false;
}

// The counter holds the last id given out, and the search starts one above it. After UINT64_MAX it
// goes on at 1, because 0 stands for "no id" in lookups and inserts. Ids still in the table are
// skipped, so a wrapped counter cannot hand out a live one. Needs the table lock.
uint64_t nextFreeId(tarn_runtime *rt)
{
    uint64_t id = rt->nextTaskId.load();
    do
        id = id == UINT64_MAX ? 1 : id + 1;
    while (idInUse(rt, id));
    rt->nextTaskId.store(id);
    return id;
}

bool growTable(tarn_runtime *rt)
{
    if (rt->taskCount < rt->taskCapacity)
        return true;
    size_t capacity = rt->taskCapacity ? rt->taskCapacity * 2 : kInitialTaskSlots;
    // Capacity doubles from 8 but stops at the limit: with a limit of 20 it goes 8, 16, 20.
    // insertLocked has already checked that taskCount is below the limit, so the clamped size
    // still has room for the new entry.
    if (capacity > rt->limits.uMaxTasks)
        capacity = rt->limits.uMaxTasks;
    // The table pointer and capacity change just after success, so a failed growth leaves the
    // fields as they were.
    void *grown = tuzRealloc(rt->tasks, capacity * sizeof(TaskRecord *));
    if (!grown)
        return false;
    rt->tasks = static_cast<TaskRecord **>(grown);
    rt->taskCapacity = capacity;
    return true;
}

/* Under the table lock. */
TaskEntry *insertLocked(tarn_runtime *rt, uint64_t id, tarn_error *error)
{
    if (rt->taskCount >= rt->limits.uMaxTasks) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, "runtime task limit reached");
        return nullptr;
    }
    // Id 0 asks for a fresh id. Another value is used as given, as when a task is restored, and is
    // refused while an entry holds it, even one that is not yet visible.
    if (id && idInUse(rt, id)) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "task id is already in use");
        return nullptr;
    }
    TaskEntry *task = growTable(rt) ? entryCreate(rt) : nullptr;
    if (!task) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate task entry");
        return nullptr;
    }
    if (id) {
        task->id = id;
        // A given id above the counter pulls the counter up. After inserting id 40 into a table
        // whose counter stood at 12, the next free id is 41.
        if (id > rt->nextTaskId.load())
            rt->nextTaskId.store(id);
    } else {
        task->id = nextFreeId(rt);
    }
    // The entry is in the table from here on but still has to be made visible. Until then
    // tarnTaskFind passes over it, so its creator can fill it in without readers seeing half of
    // it.
    rt->tasks[rt->taskCount++] = &task->record;
    return task;
}

/* Makes room for one more task of the agent by taking its finished,
 * noticed entries out of the table from the end; the caller releases them
 * once the table lock is dropped. Under the table lock. */
bool evictOwned(tarn_runtime *rt, uint64_t agentId, uint32_t limit, Owned<TaskEntry *> &evicted, size_t *count)
{
    size_t owned = 0;
    // Entries that are not yet visible count as well, so tasks still being created use up the
    // agent's allowance.
    for (size_t i = 0; i < rt->taskCount; i++)
        owned += entryOf(rt->tasks[i])->ownerAgentId == agentId;
    if (owned < limit)
        return true;
    // The array has room for the evictions needed to get one below the limit. With 12 owned and a
    // limit of 10 that is 3, leaving 9. With a limit of 0 the final test cannot succeed, so
    // creation is refused.
    evicted.p = static_cast<TaskEntry **>(tuzMalloc((owned - limit + 1) * sizeof(TaskEntry *)));
    if (!evicted.p)
        return false;
    // Going backwards fits removeSlot, which fills slot i with the last entry. That entry has been
    // looked at already, so none is skipped.
    for (size_t i = rt->taskCount; i-- > 0 && owned >= limit;) {
        TaskEntry *t = entryOf(rt->tasks[i]);
        if (t->ownerAgentId != agentId || !t->visible.load())
            continue;
        LockGuard entryGuard(t->record.lock);
        // A task that still runs, or whose notice was not yet taken, stays. Evicting it would lose
        // an ending the host has not heard about. taskActiveLocked refreshes first, so a process
        // that has just exited counts as ended.
        if (!entryGuard.held || taskActiveLocked(t) || !t->noticeTaken)
            continue;
        removeSlot(rt, i);
        // The table's reference passes to the array, which keeps the entry and its lock alive
        // until the caller releases it. Entries land here even when the function ends up returning
        // false, so the caller must go through count in both cases.
        evicted.p[(*count)++] = t;
        owned--;
    }
    return owned < limit;
}

/* A new owned task: RUNNING from now, CREATED recorded. */
bool ownedStart(TaskEntry *task, tarn_agent *agent, const tarn_tool_context *context, tarn_task_kind kind)
{
    // Taken while tarnTaskCreateOwned holds the table lock. The order is table lock first, then
    // entry lock; taking them the other way round could deadlock.
    LockGuard guard(task->record.lock);
    task->ownerAgentId = agent->id;
    task->ownerRunId = context ? context->uRunId : 0;
    task->parentTaskId = agent->taskId;
    task->kind = kind;
    task->state = TARN_TASK_RUNNING;
    task->createdAt = task->startedAt = taskNowUs();
    // Two times are kept: createdAt is what snapshots report, while createdClock is what the
    // watchdog measures elapsed time from.
    task->createdClock = povaClockUs();
    if (agent->sessionPath && !replaceString(&task->ownerSession, agent->sessionPath))
        return false;
    // Recorded last because the event copies the id, owner, kind and state out of the entry.
    tarnTaskRecordEvent(task, TARN_TASK_EVENT_CREATED);
    return true;
}

/* Drops the table's reference when the entry is still in the table. */
void removeFromTable(tarn_runtime *rt, TaskEntry *task)
{
    // The flag ties the release to the actual removal. If another path took the entry out first,
    // that path owns the table's reference, and releasing here too would drop one reference too
    // many.
    bool removed = false;
    {
        LockGuard guard(rt->mainLock);
        size_t slot = slotOf(rt, task);
        if (slot < rt->taskCount) {
            removeSlot(rt, slot);
            removed = true;
        }
    }
    // Released after the table lock is gone, since a last release may join threads or wait for a
    // process to die.
    if (removed)
        tarnTaskRelease(task);
}

/* Takes an entry its creator could not finish out of the table again. */
void abandon(tarn_runtime *rt, TaskEntry *task)
{
    // Gives up both references from entryCreate, the table's and the creator's. The caller must
    // not hold the entry's lock or use the entry afterwards.
    removeFromTable(rt, task);
    tarnTaskRelease(task);
}

void setEndClock(TaskEntry *task)
{
    // Zero means not yet set, and the first value stays. The watchdog counts its nudge delay from
    // it, so a later call must not move it.
    if (!task->endedClock)
        task->endedClock = povaClockUs();
}

bool boundedText(const char *text, size_t min, size_t max)
{
    // Null counts as length 0. It passes when min is 0 and fails when min is 1, which is how a
    // required string is told from an optional one.
    size_t length = text ? strlen(text) : 0;
    return length >= min && length <= max;
}

/* The string bounds scheduled and restored tasks share. */
bool taskStringsValid(const char *ownerSession, const char *label, size_t minLabel, const char *notify,
                      const char *scheduleId, uint64_t generation)
{
    if (!boundedText(ownerSession, 0, kMaxOwnerSession) || !boundedText(label, minLabel, kMaxLabel) ||
        !boundedText(notify, 0, kMaxNotify))
        return false;
    // A generation and a schedule id go together. A nonzero generation needs an id of 1 to 128
    // bytes; with generation 0 the pointer must be null, and even an empty string is refused.
    if (generation)
        return boundedText(scheduleId, 1, kMaxScheduleId);
    return !scheduleId;
}

bool copyScheduleFields(TaskEntry *task, const char *label, const char *scheduleId)
{
    // The label is stored a second time as commandPreview, which is the text a notice falls back
    // on when the task has no result.
    if (label && !replaceString(&task->commandPreview, label))
        return false;
    return !scheduleId || replaceString(&task->scheduleId, scheduleId);
}

/* Runs fn on the visible entry under its lock; false when unknown (error
 * set) or the lock fails. */
template <class Fn> bool withTask(tarn_runtime *rt, uint64_t id, tarn_error *error, Fn fn)
{
    // The lookup returns a retained entry, so it stays valid here even if another thread releases
    // the task meanwhile.
    TaskEntry *task = tarnTaskFind(rt, id);
    if (!task) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kUnknownTask);
        return false;
    }
    // The inner scope unlocks before the release below, which may destroy the mutex. fn runs with
    // the lock held, must set its own error when it returns false, and must not call withTask for
    // the same task.
    bool ok;
    {
        LockGuard guard(task->record.lock);
        if (!guard.held) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "task state is unavailable");
            ok = false;
        } else {
            ok = fn(task);
        }
    }
    tarnTaskRelease(task);
    return ok;
}

tarn_task_state finishState(tarn_result result)
{
    switch (result) {
    case TARN_RESULT_OK:
        return TARN_TASK_SUCCEEDED;
    case TARN_RESULT_CANCELLED:
        return TARN_TASK_CANCELLED;
    case TARN_RESULT_TIMEOUT:
        return TARN_TASK_TIMED_OUT;
    // Other results, such as a plain error or a limit, end as FAILED.
    default:
        return TARN_TASK_FAILED;
    }
}

// A range test that leans on the enum's order: OK is the highest accepted value and TIMEOUT the
// lowest.
bool validResult(tarn_result result) { return result <= TARN_RESULT_OK && result >= TARN_RESULT_TIMEOUT; }

bool restoreValid(const tarn_task_info *info)
{
    if (!recordAccepted(info, sizeof *info))
        return false;
    const tarn_task_info &i = *info;
    // Restoring records up to two events, and each adds one to the revision. The largest accepted
    // value, UINT64_MAX - 2, therefore ends at UINT64_MAX at most and does not wrap. The unsigned
    // casts turn negative enum values into large ones, which fail the same upper bound.
    if (i.uTaskId == UINT64_MAX || i.uRevision >= UINT64_MAX - 1 || (i.uTaskId && i.uParentTaskId == i.uTaskId) ||
        uint32_t(i.eKind) > TARN_TASK_SCHEDULED || uint32_t(i.eState) > TARN_TASK_LOST)
        return false;
    if (i.iCreatedAtUs < 0 || i.iStartedAtUs < 0 || i.iEndedAtUs < 0 || i.iScheduledAtUs < 0)
        return false;
    // A time of 0 means unset and is not compared. Times that are set must run created, started,
    // ended, with equal values allowed.
    if (i.iStartedAtUs && i.iStartedAtUs < i.iCreatedAtUs)
        return false;
    if (i.iEndedAtUs && (i.iEndedAtUs < i.iCreatedAtUs || i.iEndedAtUs < i.iStartedAtUs))
        return false;
    return taskStringsValid(i.sOwnerSession, i.sLabel, 0, i.sNotify, i.sScheduleId, i.uScheduleGeneration);
}

/* Restored work has no process, thread or token: it cannot still run. */
tarn_task_state restoredState(const tarn_task_info &info)
{
    if (taskTerminal(info.eState))
        return info.eState;
    // A scheduled task that had not started needs nothing from the old process, so it stays
    // PENDING and tarnRuntimeStartScheduledTask can still pick it up.
    if (info.eState == TARN_TASK_PENDING && info.eKind == TARN_TASK_SCHEDULED)
        return TARN_TASK_PENDING;
    return TARN_TASK_LOST;
}

// The last step of a creation. It comes after the fields are filled and the id is copied out,
// since from here on other threads can find the task.
void makeVisible(TaskEntry *task) { task->visible.store(1); }

}  // namespace

int64_t taskNowUs() { return povaUnixUs(); }

bool taskActiveLocked(TaskEntry *task)
{
    // Refreshing first matters because the exit of a plain process is noticed by polling. The
    // comparison relies on PENDING and RUNNING being the lowest states. The entry's lock must be
    // held.
    tarnTaskRefresh(task);
    return task->state <= TARN_TASK_RUNNING;
}

// False covers both an unknown id and a lock that could not be taken; *state is written just when
// the result is true.
bool taskStateOf(tarn_runtime *runtime, uint64_t id, tarn_task_state *state)
{
    TaskEntry *task = tarnTaskFind(runtime, id);
    if (!task)
        return false;
    bool ok;
    {
        LockGuard guard(task->record.lock);
        ok = guard.held;
        if (ok) {
            tarnTaskRefresh(task);
            *state = task->state;
        }
    }
    tarnTaskRelease(task);
    return ok;
}

extern "C" {

// On success the caller holds one reference to an entry that is not yet visible. It must fill the
// entry, make it visible and release it, or take it out again. Null means that the error has been
// set.
TaskEntry *tarnTaskTableInsert(tarn_runtime *runtime, uint64_t id, tarn_error *error)
{
    LockGuard guard(runtime->mainLock);
    if (!guard.held) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "task state is unavailable");
        return nullptr;
    }
    return insertLocked(runtime, id, error);
}

// Makes room, inserts and starts the task under one hold of the table lock, so two creations
// cannot both take the last place. The result carries the caller's reference and has not been made
// visible here; a failure is told just by null.
TaskEntry *tarnTaskCreateOwned(tarn_agent *agent, const tarn_tool_context *context, tarn_task_kind kind)
{
    if (!agent || !agent->runtime)
        return nullptr;
    tarn_runtime *rt = agent->runtime;
    Owned<TaskEntry *> evicted;
    size_t evictedCount = 0;
    TaskEntry *task = nullptr;
    {
        LockGuard guard(rt->mainLock);
        if (!guard.held)
            return nullptr;
        if (evictOwned(rt, agent->id, agent->policy.maxManagedTasks, evicted, &evictedCount))
            task = insertLocked(rt, 0, nullptr);
        if (task && !ownedStart(task, agent, context, kind)) {
            // insertLocked appended the entry under this same lock, so it is the last slot. The
            // two releases drop the table's and the creator's references, and the second frees it.
            removeSlot(rt, rt->taskCount - 1);
            tarnTaskRelease(task);
            tarnTaskRelease(task);
            task = nullptr;
        }
    }
    // Evicted entries are freed after the table lock is dropped, because freeEntry may wait for
    // threads or a process. This also runs when no task was created.
    for (size_t i = 0; i < evictedCount; i++)
        tarnTaskRelease(evicted.p[i]);
    return task;
}

TaskEntry *tarnTaskFind(tarn_runtime *runtime, uint64_t id)
{
    if (!runtime || !id)
        return nullptr;
    LockGuard guard(runtime->mainLock);
    if (!guard.held)
        return nullptr;
    for (size_t i = 0; i < runtime->taskCount; i++) {
        TaskEntry *task = entryOf(runtime->tasks[i]);
        // The reference is taken under the table lock, while the table's own reference still keeps
        // the entry alive. The caller must pair it with tarnTaskRelease.
        if (task->id == id && task->visible.load())
            return tarnTaskRetain(task);
    }
    return nullptr;
}

TaskEntry *tarnTaskRetain(TaskEntry *task)
{
    if (task)
        refAdd(task->refs);
    return task;
}

void tarnTaskRelease(TaskEntry *task)
{
    // The caller must not hold the entry's lock here, because the last release destroys it.
    if (task && refDrop(task->refs))
        freeEntry(task);
}

void tarnTaskRecordEvent(TaskEntry *task, tarn_task_event_kind kind)
{
    // Needs the entry's lock. The revision rises before the record is built, so an event carries
    // the revision it creates and readers can ask for what came after a given one.
    task->revision++;
    tarn_task_event record{task->id, task->revision, kind, task->state, taskNowUs()};
    if (task->ringCount < kTaskEventRing) {
        // ringHead marks the oldest event. While there is room the new one goes behind the last;
        // once full it replaces the oldest and the head moves on. In a full ring of 4 with head 1,
        // slot 1 is overwritten and the head becomes 2.
        task->ring[(task->ringHead + task->ringCount++) % kTaskEventRing] = record;
    } else {
        task->ring[task->ringHead] = record;
        task->ringHead = (task->ringHead + 1) % kTaskEventRing;
    }
    // After detachFromRuntime there is no ledger. The event still stays in the ring for holders of
    // a reference.
    if (!task->runtime)
        return;
    tarn_event event{};
    event.eKind = TARN_EVENT_TASK_UPDATED;
    event.uAgentId = task->ownerAgentId;
    event.uRunId = task->ownerRunId;
    event.uTaskId = task->id;
    event.eTaskEvent = kind;
    event.eTaskKind = task->kind;
    event.eTaskState = task->state;
    event.uTaskRevision = task->revision;
    const char *label = task->label ? task->label : task->commandPreview;
    event.sText = label;
    event.iTextLength = label ? strlen(label) : 0;
    event.bSuccess = task->state == TARN_TASK_SUCCEEDED;
    event.iOccurredAtUs = record.iTimestampUs;
    tarnEventLedgerAppend(task->runtime, &event);
}

void tarnTaskSetState(TaskEntry *task, tarn_task_state state)
{
    // Setting the same state again is not a change: it records no event and leaves the times
    // alone.
    if (task->state == state)
        return;
    task->state = state;
    if (state == TARN_TASK_RUNNING && !task->startedAt)
        task->startedAt = taskNowUs();
    // The first end time stays, so the saved time of a restored task survives. Both times are set
    // before the event is recorded.
    if (taskTerminal(state) && !task->endedAt)
        task->endedAt = taskNowUs();
    tarnTaskRecordEvent(task, TARN_TASK_EVENT_STATE_CHANGED);
}

// Marks the wish and records it once; it stops nothing by itself. The mark later makes
// tarnTaskRefresh report the exit as CANCELLED whatever the exit code was.
void tarnTaskRequestStop(TaskEntry *task)
{
    if (task->stopRequested)
        return;
    task->stopRequested = true;
    tarnTaskRecordEvent(task, TARN_TASK_EVENT_CANCEL_REQUESTED);
}

void tarnTaskRefresh(TaskEntry *task)
{
    // Settles just a running process task without a capture whose process has exited; others
    // return unchanged. The entry's lock must be held, since state, revision and ring may change.
    if (task->kind != TARN_TASK_PROCESS || task->state != TARN_TASK_RUNNING || task->capture || !task->process ||
        tuzProcessState(task->process) != XPROCESS_EXITED)
        return;
    xprocessstatus status{};
    if (!tuzProcessStatus(task->process, &status))
        status.Kind = XPROCESS_EXIT_LOST;
    task->exitStatusValid = status.Kind != XPROCESS_EXIT_NONE;
    task->exitCode = status.Code;
    task->exitSignal = status.Signal;
    task->stopReason = status.Stop;
    task->finished = true;
    // This follows the exit code alone. A task that was asked to stop and then exits with 0 is
    // CANCELLED and still has exitedCleanly set.
    task->exitedCleanly = status.Kind == XPROCESS_EXIT_CODE && status.Code == 0;
    tarn_task_state state = TARN_TASK_LOST;
    // The order decides: a requested stop wins over the code. Otherwise code 0 gives SUCCEEDED,
    // code 2 or a signal gives FAILED, and an exit without a readable status stays LOST.
    if (task->stopRequested)
        state = TARN_TASK_CANCELLED;
    else if (task->exitedCleanly)
        state = TARN_TASK_SUCCEEDED;
    else if (status.Kind == XPROCESS_EXIT_CODE || status.Kind == XPROCESS_EXIT_SIGNAL)
        state = TARN_TASK_FAILED;
    tarnTaskSetState(task, state);
    setEndClock(task);
}

bool tarnTaskActive(TaskEntry *task)
{
    // An entry still being created counts as active, so its half-filled state is not judged. Past
    // this point the function takes the entry's lock itself; code that already holds it uses
    // taskActiveLocked.
    if (!task->visible.load())
        return true;
    LockGuard guard(task->record.lock);
    return taskActiveLocked(task);
}

void tarnTaskRemove(tarn_agent *agent, TaskEntry *task)
{
    // Drops the table's reference and no other, so a caller with its own reference still has to
    // release it.
    if (agent && agent->runtime && task)
        removeFromTable(agent->runtime, task);
}

bool tarnTaskCopyText(TaskEntry *task, const char *ownerSession, const char *label, const char *notify)
{
    // A null argument leaves its field as it is. Copying stops at the first failure and may leave
    // earlier fields replaced, which is why the callers here abandon the entry then.
    return (!ownerSession || replaceString(&task->ownerSession, ownerSession)) &&
           (!label || replaceString(&task->label, label)) && (!notify || replaceString(&task->notify, notify));
}

}  // extern "C"

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnTaskInfoInit(tarn_task_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

void tarnScheduledTaskConfigInit(tarn_scheduled_task_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
}

bool tarnRuntimeCancelTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError)
{
    tarnErrorInit(pError);
    // The agent's token is referenced under the lock but signalled after it. The extra reference
    // keeps the token valid even if the entry is freed in between.
    xcancel *token = nullptr;
    bool ok = withTask(pRuntime, uTaskId, pError, [&](TaskEntry *task) {
        // Cancelling a task that has already ended succeeds and changes nothing.
        if (!taskActiveLocked(task))
            return true;
        // Marked before the kill, so that an exit seen right afterwards is read as CANCELLED and
        // not as FAILED.
        tarnTaskRequestStop(task);
        switch (task->kind) {
        case TARN_TASK_SCHEDULED:
            // A scheduled task has no process or worker to stop, so it ends here at once.
            task->finished = true;
            tarnTaskSetState(task, TARN_TASK_CANCELLED);
            setEndClock(task);
            return true;
        case TARN_TASK_AGENT:
            token = task->cancel ? tuzCancelRef(task->cancel) : nullptr;
            return true;
        case TARN_TASK_PROCESS:
            break;
        }
        if (tarnTaskStopProcess(task, "kill_tree"))
            return true;
        tuzClearError();
        // The stop may fail because the process ended by itself. The state is checked again, and
        // just a task that still runs makes the cancel fail.
        if (!taskActiveLocked(task))
            return true;
        tarnErrorSet(pError, TARN_ERROR_IO, "process task cancellation request failed");
        return false;
    });
    if (token) {
        tuzCancelRequest(token);
        tuzCancelDestroy(token);
    }
    return ok;
}

bool tarnRuntimeReleaseTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || !uTaskId) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime and task id are required");
        return false;
    }
    TaskEntry *task = nullptr;
    {
        LockGuard guard(pRuntime->mainLock);
        for (size_t i = 0; guard.held && i < pRuntime->taskCount; i++) {
            TaskEntry *t = entryOf(pRuntime->tasks[i]);
            if (t->id != uTaskId || !t->visible.load())
                continue;
            // tarnTaskActive takes the entry's lock under the table lock, the same order as
            // elsewhere in the file. A pending scheduled task counts as active too and must be
            // cancelled or finished first.
            if (tarnTaskActive(t)) {
                tarnErrorSet(pError, TARN_ERROR_CONTEXT, "cannot release an active task");
                return false;
            }
            removeSlot(pRuntime, i);
            // The table's reference moves to this local. It is released once the table lock is
            // gone, and readers still holding a reference keep the entry alive beyond that.
            task = t;
            break;
        }
    }
    if (!task) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kUnknownTask);
        return false;
    }
    tarnTaskRelease(task);
    return true;
}

bool tarnRuntimeCreateScheduledTask(tarn_runtime *pRuntime, const tarn_scheduled_task_config *pConfig,
                                    uint64_t *pTaskId, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (pTaskId)
        *pTaskId = 0;
    const tarn_scheduled_task_config *c = pConfig;
    // The label is required here (minimum 1), while restoreValid accepts a task without one.
    if (!pRuntime || !pTaskId || !recordAccepted(c, sizeof *c) || c->iScheduledAtUs < 0 ||
        !taskStringsValid(c->sOwnerSession, c->sLabel, 1, c->sNotify, c->sScheduleId, c->uScheduleGeneration)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduled task configuration");
        return false;
    }
    TaskEntry *task = tarnTaskTableInsert(pRuntime, 0, pError);
    if (!task)
        return false;
    bool copied;
    {
        LockGuard guard(task->record.lock);
        task->ownerAgentId = c->uOwnerAgentId;
        task->ownerRunId = c->uOwnerRunId;
        task->parentTaskId = c->uParentTaskId;
        task->kind = TARN_TASK_SCHEDULED;
        task->state = TARN_TASK_PENDING;
        task->createdAt = taskNowUs();
        task->createdClock = povaClockUs();
        task->scheduledAt = c->iScheduledAtUs;
        task->scheduleGeneration = c->uScheduleGeneration;
        copied = tarnTaskCopyText(task, c->sOwnerSession, c->sLabel, c->sNotify) &&
                 copyScheduleFields(task, c->sLabel, c->sScheduleId);
        // A failed copy records no CREATED event, so an abandoned task leaves no trace in the
        // ledger.
        if (copied)
            tarnTaskRecordEvent(task, TARN_TASK_EVENT_CREATED);
    }
    if (!copied) {
        abandon(pRuntime, task);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy scheduled task metadata");
        return false;
    }
    *pTaskId = task->id;
    // Once visible, the task can be cancelled and released by another thread. The creator's
    // reference keeps the entry valid until the next line.
    makeVisible(task);
    tarnTaskRelease(task);
    return true;
}

bool tarnRuntimeStartScheduledTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError)
{
    tarnErrorInit(pError);
    return withTask(pRuntime, uTaskId, pError, [&](TaskEntry *task) {
        // A second start, or a start after a cancel, fails here because the task is no longer
        // PENDING.
        if (task->kind != TARN_TASK_SCHEDULED || task->state != TARN_TASK_PENDING) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "scheduled task is not pending");
            return false;
        }
        tarnTaskSetState(task, TARN_TASK_RUNNING);
        return true;
    });
}

bool tarnRuntimeFinishScheduledTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_result eResult,
                                    const char *sResultText, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!validResult(eResult)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduled task completion");
        return false;
    }
    // Read outside the callback because the runtime may be null; withTask then reports an unknown
    // task.
    size_t retained = pRuntime ? pRuntime->limits.iMaxRetainedTaskBytes : 0;
    return withTask(pRuntime, uTaskId, pError, [&](TaskEntry *task) {
        if (task->kind != TARN_TASK_SCHEDULED || task->state != TARN_TASK_RUNNING) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "scheduled task is not running");
            return false;
        }
        size_t length = sResultText ? strlen(sResultText) : 0;
        // The end of the text is kept, not the beginning. With 100 bytes and a limit of 30, kept
        // is 30, the copy starts at byte 70, resultOffset is 70 and resultTruncated is true. A
        // null text is stored as an empty result.
        size_t kept = length < retained ? length : retained;
        char *tail = copyBytes(sResultText ? sResultText + (length - kept) : "", kept);
        if (!tail) {
            tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to retain scheduled task result");
            return false;
        }
        // The old result goes after the new copy has succeeded, so running out of memory leaves
        // the task as it was and the call can be repeated.
        tuzFree(task->resultText);
        task->resultText = tail;
        task->resultSize = kept;
        task->resultOffset = length - kept;
        task->resultTruncated = kept < length;
        task->finished = true;
        task->exitedCleanly = eResult == TARN_RESULT_OK;
        tarnTaskSetState(task, finishState(eResult));
        task->endedClock = povaClockUs();
        return true;
    });
}

bool tarnRuntimeRestoreTask(tarn_runtime *pRuntime, const tarn_task_info *pInfo, uint64_t *pTaskId,
                            tarn_error *pError)
{
    tarnErrorInit(pError);
    if (pTaskId)
        *pTaskId = 0;
    if (!pRuntime || !restoreValid(pInfo)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid restored task metadata");
        return false;
    }
    const tarn_task_info &i = *pInfo;
    // Id 0 in the saved record asks for a fresh id; another id is kept and fails if it is in use.
    TaskEntry *task = tarnTaskTableInsert(pRuntime, i.uTaskId, pError);
    if (!task)
        return false;
    bool copied;
    {
        LockGuard guard(task->record.lock);
        copied = tarnTaskCopyText(task, i.sOwnerSession, i.sLabel, i.sNotify) &&
                 copyScheduleFields(task, i.sLabel, i.sScheduleId);
        if (copied) {
            int64_t now = taskNowUs();
            task->ownerAgentId = i.uOwnerAgentId;
            task->ownerRunId = i.uOwnerRunId;
            task->parentTaskId = i.uParentTaskId;
            task->kind = i.eKind;
            // The saved state is stored first so that the RESTORED event shows it, and then it is
            // corrected. A task saved as RUNNING at revision 7 gets RESTORED at 8 with RUNNING,
            // then STATE_CHANGED at 9 with LOST.
            task->state = i.eState;
            task->exitStatusValid = i.bExitStatusValid;
            task->exitCode = i.iExitCode;
            task->exitSignal = i.iExitSignal;
            task->stopReason = i.iStopReason;
            task->noticeTaken = i.bNoticeTaken;
            task->scheduleGeneration = i.uScheduleGeneration;
            task->revision = i.uRevision ? i.uRevision : 1;
            task->createdAt = i.iCreatedAtUs ? i.iCreatedAtUs : now;
            task->startedAt = i.iStartedAtUs;
            task->endedAt = i.iEndedAtUs;
            task->scheduledAt = i.iScheduledAtUs;
            // This covers a record that was already terminal but had no end time. One that turns
            // LOST below gets its end time from tarnTaskSetState.
            if (taskTerminal(i.eState) && !task->endedAt)
                task->endedAt = now;
            // The clock values are not part of the saved record, so the watchdog's elapsed time
            // starts again at the restore.
            task->createdClock = povaClockUs();
            tarnTaskRecordEvent(task, TARN_TASK_EVENT_RESTORED);
            tarnTaskSetState(task, restoredState(i));
            task->finished = taskTerminal(task->state);
            task->exitedCleanly = task->state == TARN_TASK_SUCCEEDED;
            if (task->finished)
                setEndClock(task);
        }
    }
    if (!copied) {
        abandon(pRuntime, task);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy restored task metadata");
        return false;
    }
    if (pTaskId)
        *pTaskId = task->id;
    makeVisible(task);
    tarnTaskRelease(task);
    return true;
}

}  // extern "C"
