/* The runtime's scheduler registry: lifetime entries with generations,
 * register, restore, replace and its revert, enable and unregister, the
 * pruning of finished runs, claims of due occurrences under the misfire and
 * overlap policies, explicit triggers and the info copies. Entries are
 * never freed before the runtime, so strings handed out stay valid. */
#include "tarn_internal.h"

#include <new>

namespace tarn {

namespace {

constexpr size_t kInitialScheduleSlots = 8;
// Has to be at least the concurrency bound that scheduleConfigValid enforces, because claimRun
// appends to activeRuns without a bounds check of its own.
constexpr uint32_t kMaxActiveRuns = 16;
// Caps the walk in latestMissed. A weekly schedule on seven weekdays with interval 1 has a window
// of 16 days and so about 16 occurrences, well below 32.
constexpr int kLookBackSteps = 32;
constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kDayUs = 86400 * kSecondUs;
constexpr const char *kNotFound = "runtime schedule was not found";
constexpr const char *kUnavailable = "runtime scheduler is unavailable";
constexpr const char *kCalendarFailed = "schedule calendar conversion failed";

// One definition under one generation. Replacing a schedule adds a new entry and marks the old one
// not live, so several entries can share an id while at most one of them is live. The mutable
// fields are guarded by the scheduler lock once the entry is in the registry.
struct ScheduleEntry {
    ScheduleRecord record; /* first: the runtime's teardown frees through it */
    // False after unregistering or replacement. The entry keeps its slot and memory, and a
    // reverted replacement can set it back to true.
    bool live;
    tarn_schedule_config config; /* defaults applied; strings point at the copies */
    // Owns the six strings that config points at, in the order of the fields array in entryBuild.
    char *strings[6];
    uint64_t generation;
    // The occurrence to claim next, in Unix microseconds; 0 means none is left, and the due search
    // and the wake time both pass over it.
    int64_t next;
    int64_t lastClaimed;
    uint64_t claimCount;
    uint64_t misfireCount;
    // Task ids of started runs. The first activeCount are in use, and finished ones stay until
    // prune drops them.
    uint64_t activeRuns[kMaxActiveRuns];
    uint32_t activeCount;
    // Claims left in the current catch-up; meaningful while catchingUp is set.
    uint32_t catchUpLeft;
    bool catchingUp;
};

// Serves both as the destroy hook that the runtime's teardown calls and as the way out for entries
// that never reached the registry. The cast relies on record being the first member.
void entryFree(ScheduleRecord *record)
{
    auto *entry = reinterpret_cast<ScheduleEntry *>(record);
    for (char *string : entry->strings)
        tuzFree(string);
    tuzFree(entry);
}

// Stops at the maximum instead of wrapping: a count back at 0 would make a used replacement look
// untouched to tarnRuntimeRevertScheduleReplacement.
void saturatingIncrement(uint64_t &counter)
{
    if (counter != UINT64_MAX)
        counter++;
}

ScheduleEntry *entryAt(tarn_runtime *rt, size_t i) { return reinterpret_cast<ScheduleEntry *>(rt->schedules[i]); }

// Needs the scheduler lock. An id has at most one live entry, because insertEntry refuses a second
// and replace and revert switch the two entries under the lock, so the first match is the one.
ScheduleEntry *findLive(tarn_runtime *rt, const char *id)
{
    for (size_t i = 0; i < rt->scheduleCount; i++) {
        ScheduleEntry *e = entryAt(rt, i);
        if (e->live && strcmp(e->config.sScheduleId, id) == 0)
            return e;
    }
    return nullptr;
}

/* Validates and copies a definition; message names the caller's refusal. */
ScheduleEntry *entryBuild(const tarn_schedule_config *config, const char *message, tarn_error *error)
{
    // Works on the caller's data alone and needs no lock, so callers build the entry before they
    // take the scheduler lock.
    if (!scheduleConfigValid(config)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, message);
        return nullptr;
    }
    auto *entry = static_cast<ScheduleEntry *>(tuzCalloc(1, sizeof(ScheduleEntry)));
    if (!entry) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy schedule definition");
        return nullptr;
    }
    entry->record.destroy = entryFree;
    tarn_schedule_config &c = entry->config;
    c = *config;
    c.uSize = sizeof c;
    // The struct copy still points at the caller's strings. Going through the addresses of the
    // fields redirects each to the entry's own copy, so the caller may free its strings
    // afterwards.
    const char **fields[6] = {&c.sScheduleId, &c.sLabel, &c.sNotify, &c.sOwnerSession, &c.sAgentProfile, &c.sInput};
    for (int i = 0; i < 6; i++) {
        entry->strings[i] = copyString(*fields[i]);
        // A null copy is a failure just when there was a string to copy; optional fields may be
        // null.
        if (*fields[i] && !entry->strings[i]) {
            entryFree(&entry->record);
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy schedule definition");
            return nullptr;
        }
        *fields[i] = entry->strings[i];
    }
    if (!c.uInterval)
        c.uInterval = 1;
    if (!c.uMisfireGraceSeconds)
        c.uMisfireGraceSeconds = 60;
    if (!c.uMaxCatchUp)
        c.uMaxCatchUp = 1;
    if (!c.uMaxConcurrentRuns)
        c.uMaxConcurrentRuns = 1;
    // Starts one microsecond before the start because the search is strict, which lets the start
    // itself become the first occurrence. For weekly schedules it may be later, when the mask
    // leaves out the start's weekday.
    if (scheduleOccurrenceAfter(c, c.iStartAtUs - 1, &entry->next) < 0) {
        entryFree(&entry->record);
        tarnErrorSet(error, TARN_ERROR_TOOL, kCalendarFailed);
        return nullptr;
    }
    entry->live = true;
    return entry;
}

/* Room for one more lifetime entry; under the scheduler lock. */
bool reserveSlot(tarn_runtime *rt, const char *fullMessage, tarn_error *error)
{
    // scheduleCount includes entries that are no longer live, so this limits registrations and
    // replacements over the runtime's lifetime, not the schedules in force. Unregistering one does
    // not make room.
    if (rt->scheduleCount >= rt->limits.uMaxSchedules) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, fullMessage);
        return false;
    }
    if (rt->scheduleCount < rt->scheduleCapacity)
        return true;
    // Doubles from 8 and stops at the limit: with uMaxSchedules = 10 the capacity goes from 8 to
    // 10, not to 16.
    size_t capacity = rt->scheduleCapacity ? rt->scheduleCapacity * 2 : kInitialScheduleSlots;
    if (capacity > rt->limits.uMaxSchedules)
        capacity = rt->limits.uMaxSchedules;
    // The array holds pointers, so growing it may move the array but not the entries; a
    // ScheduleEntry pointer taken before this call still holds.
    void *grown = tuzRealloc(rt->schedules, capacity * sizeof(ScheduleRecord *));
    if (!grown) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to grow runtime scheduler registry");
        return false;
    }
    rt->schedules = static_cast<ScheduleRecord **>(grown);
    rt->scheduleCapacity = capacity;
    return true;
}

// Generations rise by one and are not reused. At the maximum the call fails instead of wrapping,
// so an old generation cannot come to name a new definition.
bool nextGeneration(tarn_runtime *rt, uint64_t *generation, tarn_error *error)
{
    if (rt->lastScheduleGeneration == UINT64_MAX) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, "runtime schedule generation space was exhausted");
        return false;
    }
    *generation = ++rt->lastScheduleGeneration;
    return true;
}

/* Register and restore: a restored entry keeps its generation. */
bool insertEntry(tarn_runtime *rt, ScheduleEntry *entry, bool keepGeneration, tarn_error *error)
{
    // Takes ownership of entry: it ends up in the registry or is freed here, and callers must not
    // touch it after a false return. The id check, the slot and the generation share one hold of
    // the lock, so two threads cannot both register the same id.
    LockGuard guard(rt->schedulerLock);
    bool ok = guard.held;
    if (!ok)
        tarnErrorSet(error, TARN_ERROR_CONTEXT, kUnavailable);
    if (ok && findLive(rt, entry->config.sScheduleId)) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "runtime schedule id already exists");
        ok = false;
    }
    ok = ok && reserveSlot(rt, "runtime schedule limit was exceeded", error);
    if (ok && keepGeneration) {
        // Raises the counter to the restored generation so that later ones lie above it. After
        // restoring generation 9 into a new runtime, the next registration gets 10; restoring 4
        // after that leaves the counter alone.
        if (entry->generation > rt->lastScheduleGeneration)
            rt->lastScheduleGeneration = entry->generation;
    } else if (ok) {
        ok = nextGeneration(rt, &entry->generation, error);
    }
    if (!ok) {
        entryFree(&entry->record);
        return false;
    }
    rt->schedules[rt->scheduleCount++] = &entry->record;
    return true;
}

/* Drops runs whose task is gone or finished. */
void prune(tarn_runtime *rt, ScheduleEntry *entry)
{
    // Compacts in place and keeps the order: runs 5, 7 and 9 with 7 finished become 5 and 9, and
    // activeCount becomes 2. Needs the scheduler lock.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entry->activeCount; i++) {
        tarn_task_state state;
        if (taskStateOf(rt, entry->activeRuns[i], &state) && !taskTerminal(state))
            entry->activeRuns[kept++] = entry->activeRuns[i];
    }
    entry->activeCount = kept;
}

// Counts finished runs too until prune has run, so callers prune first.
bool atRunLimit(const ScheduleEntry *entry) { return entry->activeCount >= entry->config.uMaxConcurrentRuns; }

// Turns a calendar failure into an error. An exhausted schedule is a success here, since having no
// further occurrence is a normal end.
bool occurrenceAfter(const ScheduleEntry *entry, int64_t after, int64_t *next, tarn_error *error)
{
    if (scheduleOccurrenceAfter(entry->config, after, next) >= 0)
        return true;
    tarnErrorSet(error, TARN_ERROR_TOOL, kCalendarFailed);
    return false;
}

void clearCatchUp(ScheduleEntry *entry)
{
    entry->catchingUp = false;
    entry->catchUpLeft = 0;
}

/* A skipped occurrence: the cursor moves past now. */
bool skipPastNow(ScheduleEntry *entry, int64_t now, tarn_error *error)
{
    if (!occurrenceAfter(entry, now, &entry->next, error))
        return false;
    clearCatchUp(entry);
    // Counts one misfire for the whole skip, however many occurrences lay between the old cursor
    // and now.
    saturatingIncrement(entry->misfireCount);
    return true;
}

// How far back latestMissed starts. For minute and hour steps one interval is enough, because a
// stretch of that length holds one point of the grid. Days and weeks get extra days on top, as
// local wall times shift in UTC and a date can drop out.
int64_t lookBackWindow(const tarn_schedule_config &c)
{
    int64_t interval = c.uInterval;
    switch (c.eFrequency) {
    case TARN_SCHEDULE_MINUTELY:
        return interval * 60 * kSecondUs;
    case TARN_SCHEDULE_HOURLY:
        return interval * 3600 * kSecondUs;
    case TARN_SCHEDULE_DAILY:
        return (interval + 2) * kDayUs;
    default:
        return (interval * 7 + 9) * kDayUs;
    }
}

/* The latest occurrence not after now, searched from a window back. */
bool latestMissed(const ScheduleEntry *entry, int64_t now, int64_t *latest, tarn_error *error)
{
    *latest = entry->next;
    if (entry->config.eFrequency == TARN_SCHEDULE_ONCE) {
        *latest = entry->config.iStartAtUs;
        return true;
    }
    int64_t window = lookBackWindow(entry->config);
    // A window that reaches back before the epoch becomes -1, the smallest value the recurrence
    // takes.
    int64_t cursor = now > window ? now - window : -1;
    // Walks forward until the next occurrence would pass now. An hourly schedule on the full hour
    // with now at 10:30 starts at 09:30, finds 10:00, then 11:00, and stops with 10:00. If nothing
    // turns up, the entry's own cursor remains the answer.
    for (int i = 0; i < kLookBackSteps; i++) {
        int64_t next;
        if (!occurrenceAfter(entry, cursor, &next, error))
            return false;
        if (!next || next > now)
            break;
        *latest = cursor = next;
    }
    return true;
}

/* Creates and starts the run's task and fills the claim. */
bool claimRun(tarn_runtime *rt, ScheduleEntry *entry, int64_t occurrence, tarn_schedule_claim *claim,
              tarn_error *error)
{
    // Called with the scheduler lock held, after a prune and a run limit check. It does not move
    // entry->next; that is left to the caller, because an explicit trigger must not disturb the
    // cursor.
    const tarn_schedule_config &c = entry->config;
    tarn_scheduled_task_config task;
    tarnScheduledTaskConfigInit(&task);
    task.uOwnerAgentId = c.uOwnerAgentId;
    task.uOwnerRunId = c.uOwnerRunId;
    task.uParentTaskId = c.uParentTaskId;
    task.sOwnerSession = c.sOwnerSession;
    task.sLabel = c.sLabel;
    task.sNotify = c.sNotify;
    task.iScheduledAtUs = occurrence;
    task.sScheduleId = c.sScheduleId;
    task.uScheduleGeneration = entry->generation;
    uint64_t id;
    if (!tarnRuntimeCreateScheduledTask(rt, &task, &id, error))
        return false;
    // A task that was created but cannot start is cancelled and released, so it does not linger
    // without an owner. The cleanup writes its errors to a separate record, which keeps the reason
    // for the failed start in error.
    if (!tarnRuntimeStartScheduledTask(rt, id, error)) {
        tarn_error ignored;
        tarnRuntimeCancelTask(rt, id, &ignored);
        tarnRuntimeReleaseTask(rt, id, &ignored);
        return false;
    }
    // Fits because the caller saw activeCount below uMaxConcurrentRuns, which is at most 16, the
    // size of the array.
    entry->activeRuns[entry->activeCount++] = id;
    claim->uTaskId = id;
    claim->uScheduleGeneration = entry->generation;
    claim->iOccurrenceAtUs = occurrence;
    // These strings belong to the entry and are not copied for the claim, so the receiver must not
    // free them or use them after the runtime is gone.
    claim->sScheduleId = c.sScheduleId;
    claim->sLabel = c.sLabel;
    claim->sAgentProfile = c.sAgentProfile;
    claim->sInput = c.sInput;
    entry->lastClaimed = occurrence;
    saturatingIncrement(entry->claimCount);
    return true;
}

/* The due entry that wins: earliest occurrence, then the smaller id. */
ScheduleEntry *dueWinner(tarn_runtime *rt, int64_t now)
{
    // Needs the scheduler lock, and prunes the due entries it looks at so that the run limit is
    // judged on unfinished tasks.
    ScheduleEntry *winner = nullptr;
    for (size_t i = 0; i < rt->scheduleCount; i++) {
        ScheduleEntry *e = entryAt(rt, i);
        if (!e->live || !e->config.bEnabled || !e->next || e->next > now)
            continue;
        prune(rt, e);
        // With the queue-one policy a due entry at its limit waits: its cursor stays and it can
        // win once a run has ended. Under other policies it may still win, and settle then skips
        // the occurrence.
        if (e->config.eOverlapPolicy == TARN_SCHEDULE_OVERLAP_QUEUE_ONE && atRunLimit(e))
            continue;
        // Comparing ids on a tie makes the choice independent of registration order.
        if (!winner || e->next < winner->next ||
            (e->next == winner->next && strcmp(e->config.sScheduleId, winner->config.sScheduleId) < 0))
            winner = e;
    }
    return winner;
}

// Earliest instant at which another claim call may have work, or 0 for none. It can lie at or
// before now when more entries are due, since a call claims at most one run.
int64_t nextWake(tarn_runtime *rt, int64_t now)
{
    int64_t wake = 0;
    for (size_t i = 0; i < rt->scheduleCount; i++) {
        ScheduleEntry *e = entryAt(rt, i);
        if (!e->live || !e->config.bEnabled || !e->next)
            continue;
        // Time alone does not free an entry that waits for its own runs to end. Its overdue cursor
        // would otherwise give a wake time in the past and set the caller spinning.
        if (e->next <= now && e->config.eOverlapPolicy == TARN_SCHEDULE_OVERLAP_QUEUE_ONE && atRunLimit(e))
            continue;
        if (!wake || e->next < wake)
            wake = e->next;
    }
    return wake;
}

enum class Step { kClaimed, kRepeat, kFailed };

/* One decision on the winner: a claim, a skip to repeat, or a failure. */
Step settle(tarn_runtime *rt, ScheduleEntry *e, int64_t now, tarn_schedule_claim *claim, tarn_error *error)
{
    // The occurrence under decision; dueWinner made sure that it is not 0 and not after now.
    int64_t g = e->next;
    // Reached at the limit just by entries that do not queue, so the occurrence is given up
    // instead of waiting.
    if (atRunLimit(e))
        return skipPastNow(e, now, error) ? Step::kRepeat : Step::kFailed;
    int64_t after;
    // Within the grace period a late occurrence counts as on time. With 60 seconds, one that is 50
    // seconds late is claimed as usual, and one that is 61 seconds late goes to the misfire
    // policy.
    if (now - g <= int64_t(e->config.uMisfireGraceSeconds) * kSecondUs) {
        // The following occurrence is worked out before the task starts. In the other order, a
        // calendar failure would leave a running task whose occurrence is still due, and it would
        // be claimed again.
        if (!occurrenceAfter(e, g, &after, error) || !claimRun(rt, e, g, claim, error))
            return Step::kFailed;
        e->next = after;
        return Step::kClaimed;
    }
    switch (e->config.eMisfirePolicy) {
    case TARN_SCHEDULE_MISFIRE_SKIP:
        return skipPastNow(e, now, error) ? Step::kRepeat : Step::kFailed;
    case TARN_SCHEDULE_MISFIRE_RUN_ONCE: {
        int64_t latest;
        // One run stands for the missed occurrences and carries the time of the latest. An hourly
        // schedule that is due since 07:00 and looked at 10:30 runs once for 10:00 and goes on at
        // 11:00.
        if (!latestMissed(e, now, &latest, error) || !occurrenceAfter(e, now, &after, error) ||
            !claimRun(rt, e, latest, claim, error))
            return Step::kFailed;
        e->next = after;
        clearCatchUp(e);
        saturatingIncrement(e->misfireCount);
        return Step::kClaimed;
    }
    default:
        break;
    }
    // First late occurrence of a catch-up: sets the budget and counts a single misfire, not one
    // per missed occurrence. Later claims of the same catch-up find the flag set.
    if (!e->catchingUp) {
        e->catchingUp = true;
        e->catchUpLeft = e->config.uMaxCatchUp;
        saturatingIncrement(e->misfireCount);
    }
    if (!e->catchUpLeft) {
        if (!occurrenceAfter(e, now, &e->next, error))
            return Step::kFailed;
        clearCatchUp(e);
        return Step::kRepeat;
    }
    int64_t pastNow = 0;
    // The second lookup is needed when this claim spends the last of the budget while more missed
    // occurrences remain. Both lookups come before claimRun, so nothing can fail once the task has
    // started.
    if (!occurrenceAfter(e, g, &after, error) || (after && after <= now && e->catchUpLeft == 1 &&
                                                  !occurrenceAfter(e, now, &pastNow, error)))
        return Step::kFailed;
    if (!claimRun(rt, e, g, claim, error))
        return Step::kFailed;
    // Take a minute schedule due since 10:00, now 10:05:30 and uMaxCatchUp 3. Successive calls
    // claim 10:00 and 10:01, which leaves a budget of 1; the claim of 10:02 uses it up and the
    // cursor jumps to 10:06, dropping 10:03 to 10:05.
    if (!after || after > now) {
        e->next = after;
        clearCatchUp(e);
    } else if (--e->catchUpLeft == 0) {
        e->next = pastNow;
        clearCatchUp(e);
    } else {
        e->next = after;
    }
    return Step::kClaimed;
}

bool claimRecordValid(const tarn_schedule_claim *claim) { return recordAccepted(claim, sizeof *claim); }

// Keeps the size the caller stated, which the memset would wipe and later checks of the record
// rely on. The record must have passed claimRecordValid first.
void claimClear(tarn_schedule_claim *claim)
{
    uint32_t size = claim->uSize;
    memset(claim, 0, sizeof *claim);
    claim->uSize = size;
    claim->uAbiVersion = TARN_ABI_VERSION;
}

bool infoFill(tarn_runtime *rt, ScheduleEntry *e, tarn_schedule_info *info)
{
    if (!recordAccepted(info, sizeof *info))
        return false;
    // Pruned first, so iActiveRuns counts unfinished tasks. Reading an info thus changes the entry
    // and needs the scheduler lock.
    prune(rt, e);
    // Copies pointers, not text: the strings in tConfig stay the property of the entry.
    info->tConfig = e->config;
    info->uGeneration = e->generation;
    info->iNextOccurrenceAtUs = e->next;
    info->iLastClaimedAtUs = e->lastClaimed;
    info->uClaimCount = e->claimCount;
    info->uMisfireCount = e->misfireCount;
    info->iActiveRuns = e->activeCount;
    return true;
}

/* Runs fn on the live entry of an id under the scheduler lock. */
template <class Fn> bool withLive(tarn_runtime *rt, const char *id, tarn_error *error, Fn fn)
{
    if (!rt || !id) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "runtime and schedule id are required");
        return false;
    }
    LockGuard guard(rt->schedulerLock);
    if (!guard.held) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "runtime and schedule id are required");
        return false;
    }
    ScheduleEntry *entry = findLive(rt, id);
    if (!entry) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kNotFound);
        return false;
    }
    // fn runs with the lock held and cannot report a failure, so it should be limited to short
    // changes of the entry.
    fn(entry);
    return true;
}

bool restoreCursorValid(const tarn_schedule_info &info)
{
    // The largest generation is refused because restoring it would leave nextGeneration nothing to
    // hand out.
    if (info.uGeneration == 0 || info.uGeneration > UINT64_MAX - 1 || info.iNextOccurrenceAtUs < 0 ||
        info.iLastClaimedAtUs < 0)
        return false;
    // A cursor of 0 is a schedule that had run out, which is valid to restore.
    if (!info.iNextOccurrenceAtUs)
        return true;
    int64_t next;
    // A saved cursor has to be a real occurrence of the definition. Searching from one microsecond
    // before must return exactly that instant; a cursor at 10:07 for an hourly schedule on the
    // full hour yields 11:00 and is refused.
    return scheduleOccurrenceAfter(info.tConfig, info.iNextOccurrenceAtUs - 1, &next) > 0 &&
           next == info.iNextOccurrenceAtUs;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

// The first occurrence is computed from the start time, not from the present. A start in the past
// is therefore due at the first claim call and falls under the misfire policy.
bool tarnRuntimeRegisterSchedule(tarn_runtime *pRuntime, const tarn_schedule_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime schedule configuration");
        return false;
    }
    ScheduleEntry *entry = entryBuild(pConfig, "invalid runtime schedule configuration", pError);
    return entry && insertEntry(pRuntime, entry, false, pError);
}

bool tarnRuntimeRestoreSchedule(tarn_runtime *pRuntime, const tarn_schedule_info *pInfo, tarn_error *pError)
{
    tarnErrorInit(pError);
    constexpr const char *kBad = "invalid restored schedule metadata";
    // The order matters: restoreCursorValid runs the recurrence on tConfig and relies on
    // scheduleConfigValid having accepted it.
    if (!pRuntime || !recordAccepted(pInfo, sizeof *pInfo) || !scheduleConfigValid(&pInfo->tConfig) ||
        !restoreCursorValid(*pInfo)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kBad);
        return false;
    }
    ScheduleEntry *entry = entryBuild(&pInfo->tConfig, kBad, pError);
    if (!entry)
        return false;
    entry->generation = pInfo->uGeneration;
    // Replaces the first occurrence that entryBuild computed, so the schedule resumes where it was
    // saved instead of at its start.
    entry->next = pInfo->iNextOccurrenceAtUs;
    entry->lastClaimed = pInfo->iLastClaimedAtUs;
    entry->claimCount = pInfo->uClaimCount;
    entry->misfireCount = pInfo->uMisfireCount;
    return insertEntry(pRuntime, entry, true, pError);
}

// The new definition starts afresh, with its own cursor and zero counts, and the old entry stays
// behind for tarnRuntimeRevertScheduleReplacement. The id must already be live; use
// tarnRuntimeRegisterSchedule for a new one.
bool tarnRuntimeReplaceSchedule(tarn_runtime *pRuntime, const tarn_schedule_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    constexpr const char *kBad = "invalid runtime schedule replacement";
    if (!pRuntime) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kBad);
        return false;
    }
    ScheduleEntry *entry = entryBuild(pConfig, kBad, pError);
    if (!entry)
        return false;
    LockGuard guard(pRuntime->schedulerLock);
    ScheduleEntry *old = guard.held ? findLive(pRuntime, entry->config.sScheduleId) : nullptr;
    bool ok = old != nullptr;
    if (!guard.held)
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kUnavailable);
    else if (!old)
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kNotFound);
    if (ok) {
        prune(pRuntime, old);
        // Runs are tracked by the entry that started them, so a switch now would let the new entry
        // start more without counting them against its limit.
        if (old->activeCount) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime schedule has active work");
            ok = false;
        }
    }
    ok = ok && reserveSlot(pRuntime, "runtime schedule lifetime limit was exceeded", pError) &&
         nextGeneration(pRuntime, &entry->generation, pError);
    if (!ok) {
        entryFree(&entry->record);
        return false;
    }
    // Comes after the last step that can fail, so a refused replacement leaves the old schedule in
    // force.
    old->live = false;
    pRuntime->schedules[pRuntime->scheduleCount++] = &entry->record;
    return true;
}

// Undoes a replacement by bringing the earlier entry back with its own cursor and counts. Naming
// both generations makes the call fail if the schedule was replaced again or unregistered in the
// meantime.
bool tarnRuntimeRevertScheduleReplacement(tarn_runtime *pRuntime, const char *sScheduleId,
                                          uint64_t uCurrentGeneration, uint64_t uPreviousGeneration,
                                          tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || !scheduleIdValid(sScheduleId) || !uCurrentGeneration || !uPreviousGeneration ||
        uCurrentGeneration == uPreviousGeneration) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime schedule replacement rollback");
        return false;
    }
    LockGuard guard(pRuntime->schedulerLock);
    if (!guard.held) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kUnavailable);
        return false;
    }
    ScheduleEntry *current = nullptr, *previous = nullptr;
    for (size_t i = 0; i < pRuntime->scheduleCount; i++) {
        ScheduleEntry *e = entryAt(pRuntime, i);
        // Scans the registry itself because findLive would pass over the retired entry that is
        // wanted here.
        if (strcmp(e->config.sScheduleId, sScheduleId) != 0)
            continue;
        if (e->live && e->generation == uCurrentGeneration)
            current = e;
        else if (!e->live && e->generation == uPreviousGeneration)
            previous = e;
    }
    if (!current || !previous) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime schedule replacement generations changed");
        return false;
    }
    // Once the replacement has claimed or skipped an occurrence, going back could run the same
    // occurrence a second time under the old cursor.
    if (current->claimCount || current->misfireCount || current->activeCount || current->lastClaimed) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime schedule replacement already advanced");
        return false;
    }
    current->live = false;
    clearCatchUp(current);
    previous->live = true;
    return true;
}

bool tarnRuntimeSetScheduleEnabled(tarn_runtime *pRuntime, const char *sScheduleId, bool bEnabled,
                                   tarn_error *pError)
{
    tarnErrorInit(pError);
    return withLive(pRuntime, sScheduleId, pError, [&](ScheduleEntry *e) {
        // The cursor stays where it is while the schedule is disabled. An hourly one disabled at
        // 09:30 and enabled again at 12:30 is due for 10:00 and goes through its misfire policy.
        e->config.bEnabled = bEnabled;
        if (!bEnabled)
            clearCatchUp(e);
    });
}

bool tarnRuntimeUnregisterSchedule(tarn_runtime *pRuntime, const char *sScheduleId, tarn_error *pError)
{
    tarnErrorInit(pError);
    return withLive(pRuntime, sScheduleId, pError, [&](ScheduleEntry *e) {
        // Ends future claims but does not stop runs already started. The id can be registered
        // again, which takes a new slot.
        e->live = false;
        e->config.bEnabled = false;
        clearCatchUp(e);
    });
}

size_t tarnRuntimeScheduleCount(tarn_runtime *pRuntime)
{
    if (!pRuntime)
        return 0;
    LockGuard guard(pRuntime->schedulerLock);
    size_t count = 0;
    for (size_t i = 0; guard.held && i < pRuntime->scheduleCount; i++)
        count += entryAt(pRuntime, i)->live;
    return count;
}

bool tarnRuntimeScheduleGetInfo(tarn_runtime *pRuntime, const char *sScheduleId, tarn_schedule_info *pInfo)
{
    if (!pRuntime || !sScheduleId)
        return false;
    LockGuard guard(pRuntime->schedulerLock);
    ScheduleEntry *entry = guard.held ? findLive(pRuntime, sScheduleId) : nullptr;
    return entry && infoFill(pRuntime, entry, pInfo);
}

// iIndex counts live entries in slot order. With slots live, retired, live, index 1 is the third
// slot. Positions shift when a schedule is unregistered or replaced, so a walk over the indexes is
// not a stable snapshot.
bool tarnRuntimeScheduleAt(tarn_runtime *pRuntime, size_t iIndex, tarn_schedule_info *pInfo)
{
    if (!pRuntime)
        return false;
    LockGuard guard(pRuntime->schedulerLock);
    for (size_t i = 0; guard.held && i < pRuntime->scheduleCount; i++) {
        ScheduleEntry *e = entryAt(pRuntime, i);
        // The decrement is reached for live entries alone, because the && stops at retired ones.
        if (e->live && iIndex-- == 0)
            return infoFill(pRuntime, e, pInfo);
    }
    return false;
}

// Claims at most one run per call, so a scheduler loop repeats the call while *pClaimed is true
// and then sleeps until *pNextWakeUs. True with *pClaimed false means that nothing could be
// claimed now. The lock is held throughout, task creation and start included.
bool tarnRuntimeClaimDueSchedule(tarn_runtime *pRuntime, int64_t iNowUs, tarn_schedule_claim *pClaim,
                                 bool *pClaimed, int64_t *pNextWakeUs, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || iNowUs <= 0 || !claimRecordValid(pClaim) || !pClaimed) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid scheduler claim request");
        return false;
    }
    *pClaimed = false;
    if (pNextWakeUs)
        *pNextWakeUs = 0;
    claimClear(pClaim);
    LockGuard guard(pRuntime->schedulerLock);
    if (!guard.held) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kUnavailable);
        return false;
    }
    bool claimed = false;
    bool settled = false;
    // A repeat moves one entry's cursor past now, so that entry is not due again in this call.
    // With a limit of 256 there can be 256 skips, and the 257th round finds a claim or nothing
    // due.
    for (uint64_t round = 0; round <= pRuntime->limits.uMaxSchedules && !settled; round++) {
        ScheduleEntry *winner = dueWinner(pRuntime, iNowUs);
        if (!winner) {
            settled = true;
            break;
        }
        switch (settle(pRuntime, winner, iNowUs, pClaim, pError)) {
        case Step::kFailed:
            claimClear(pClaim);
            return false;
        case Step::kClaimed:
            claimed = settled = true;
            break;
        case Step::kRepeat:
            break;
        }
    }
    if (!settled) {
        tarnErrorSet(pError, TARN_ERROR_LIMIT, "scheduler could not settle bounded skipped occurrences");
        return false;
    }
    *pClaimed = claimed;
    if (pNextWakeUs)
        *pNextWakeUs = nextWake(pRuntime, iNowUs);
    return true;
}

// Starts a run at once, outside the recurrence: the cursor, the misfire count and the enabled flag
// are left alone, and a disabled schedule can be triggered too. The run does count against the
// concurrency limit and as a claim, so it also rules out reverting a replacement.
bool tarnRuntimeTriggerSchedule(tarn_runtime *pRuntime, const char *sScheduleId, int64_t iNowUs,
                                tarn_schedule_claim *pClaim, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || !scheduleIdValid(sScheduleId) || iNowUs <= 0 || !claimRecordValid(pClaim)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid explicit schedule trigger");
        return false;
    }
    claimClear(pClaim);
    LockGuard guard(pRuntime->schedulerLock);
    if (!guard.held) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, kUnavailable);
        return false;
    }
    ScheduleEntry *entry = findLive(pRuntime, sScheduleId);
    if (!entry) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kNotFound);
        return false;
    }
    prune(pRuntime, entry);
    if (atRunLimit(entry)) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime schedule has reached its concurrent-run limit");
        return false;
    }
    // The trigger time itself becomes the occurrence reported in the claim and stored as the last
    // claimed one.
    if (!claimRun(pRuntime, entry, iNowUs, pClaim, pError)) {
        claimClear(pClaim);
        return false;
    }
    return true;
}

}  // extern "C"
