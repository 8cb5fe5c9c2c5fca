/* Tasks on network workers: a task job (the task core's record and future)
 * carried to an engine worker by an owned post or an owned engine timer.
 * One record per task holds the body, its data, the worker it ran on and
 * the timer identity; the engine's single Drop of the record is where a
 * task that never ran is failed, so an accepted task always settles once.
 * Timed forms forward a cancellation of the future to the timer through a
 * future bridge. */
#include <tuz/future_bridge.h>
#include <tuz/memory.h>
#include <tuz/task_net.h>

#include <atomic>
#include <cstdlib>

#include "concurrency/task_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/engine_internal.h"
#include "net/net_wait_internal.h"

namespace {

// Bridge is in use only while Timed is set, so code that touches it tests Timed first. Engine is a
// counted reference that release() gives back with the record.
struct NetTask {
    volatile int32_t Refs; /* the submitter, the job's data, the engine's context, the cancel watch */
    xtasknetproc Proc;
    ptr Data;
    xfuturefreeproc Destroy; /* plain forms: the caller's data destroy */
    ptr DestroyData;
    const xtasknetdataownershipv1 *DataPolicy; /* owned-data forms */
    xnetengine *Engine;
    xtaskjob *Job;
    xnetworker *Worker; /* set just before the body runs */
    // Zero means the submitter has not stored the timer's identity yet.
    std::atomic<uint64_t> TimerId;
    // Set by a cancellation and read by the submitter after it stores TimerId, in case the
    // cancellation came too early to know it.
    std::atomic<bool> CancelWanted;
    // The first thread to set this owns the ending of the task; later attempts do nothing.
    std::atomic<bool> Settled;
    // Lets the collector views refuse to look at the record while the body may be changing what it
    // owns.
    std::atomic<bool> Running;
    bool Timed;
    xfuturebridge Bridge;
};

// Declared ahead because the policy tables below need its address, while its functions come near
// the end.
extern const tuzownershipops kTaskOps;

[[noreturn]] void brokenInvariant() { abort(); }

NetTask *taskOf(const void *data) { return static_cast<NetTask *>(const_cast<void *>(data)); }

void retain(NetTask *t)
{
    if (tuzOwnershipRefRetain(&t->Refs) < 0)
        brokenInvariant();
}

void release(NetTask *t)
{
    int32_t left = tuzOwnershipRefRelease(&t->Refs);
    if (left < 0)
        brokenInvariant();
    if (left > 0)
        return;
    // The engine reference goes first because its pointer is read from the record being freed.
    tuzNetEngineRelease(t->Engine);
    tuzFree(t);
}

/* ---- the job's side ---- */

xtaskoutcome trampoline(xcancel *cancel, ptr data, xtaskvalue *result)
{
    NetTask *t = taskOf(data);
    // Adapts the task core's call to a network body by adding the worker, which settle stored just
    // before it started the job.
    return t->Proc(t->Worker, cancel, t->Data, result);
}

void plainDestroy(ptr data, ptr)
{
    NetTask *t = taskOf(data);
    // Stands in for the caller's own destroy, which submit moved into the record. The caller's
    // data goes first, then the reference that the job held on the record.
    if (t->Destroy)
        t->Destroy(t->Data, t->DestroyData);
    release(t);
}

void jobDataDrop(ptr data, ptr)
{
    NetTask *t = taskOf(data);
    // The owned counterpart of plainDestroy: the policy drops the data, and then the job's
    // reference on the record goes.
    t->DataPolicy->Drop(t->Data, nullptr);
    release(t);
}

const xtaskdataownershipv1 kJobData = {sizeof(xtaskdataownershipv1), trampoline, jobDataDrop, &kTaskOps};

/* ---- the engine's side ---- */

void fail(xtaskjob *job, xerrkind kind, int32_t code, cstr message)
{
    // The error is raised only to build it, then taken off the thread at once. The job is handed
    // the pointer, and this function still frees its own reference afterwards.
    tuzRaiseErrorData(kind, XTASK_NET_ERROR_DOMAIN, code, 0, "task-net", message, nullptr);
    xerror *e = tuzTakeError();
    tuzTaskJobFail(job, e);
    tuzErrorFree(e);
}

/* Runs, cancels or fails the job once, by the timer's (or post's) result. */
void settle(NetTask *t, xnetworker *worker, xnetresult result)
{
    // Both the run callback and engineDrop come through here. After a normal run the exchange
    // finds true, so the later drop does not fail a finished task.
    if (t->Settled.exchange(true, std::memory_order_acq_rel))
        return;
    // fail() goes through the thread's error slot, so whatever error the thread already had is
    // kept aside meanwhile.
    TuzErrorAside aside;
    if (t->Timed)
        tuzFutureBridgeWait(&t->Bridge);
    // Stored before the job runs, as trampoline reads it. It is null when coming from engineDrop,
    // but the result is then CLOSED and the body is not called.
    t->Worker = worker;
    t->Running.store(true, std::memory_order_release);
    // A cancellation can arrive after the timer fired but before the body starts, so the token is
    // read once more. OK with a cancelled token ends as cancelled, and so does a CANCELLED result;
    // CLOSED fails the task even if the token is cancelled.
    bool cancelled = tuzCancelRequested(t->Job->Token);
    if (result == XNET_RESULT_OK && !cancelled)
        tuzTaskJobRun(t->Job);
    else if (result == XNET_RESULT_OK || result == XNET_RESULT_CANCELLED)
        tuzTaskJobCancel(t->Job);
    else if (result == XNET_RESULT_CLOSED)
        fail(t->Job, XERR_CLOSED, XTASK_NET_ERROR_STOPPED, "network engine stopped before the task deadline");
    else
        fail(t->Job, XERR_INTERNAL, (int32_t)result, "network engine timer failed");
    // The release store pairs with the acquire in taskBusy, so a collector that sees false also
    // sees the effects of the run.
    t->Running.store(false, std::memory_order_release);
}

// A post has no result of its own, so reaching the worker counts as OK.
void postRun(xnetworker *worker, ptr data) { settle(taskOf(data), worker, XNET_RESULT_OK); }

void timerRun(xnetworker *worker, uint64_t, xnetresult result, ptr data) { settle(taskOf(data), worker, result); }

/* The engine's one Drop: a task it never ran ends here as stopped. */
void engineDrop(ptr data)
{
    NetTask *t = taskOf(data);
    // Settling comes first because it still needs the job and the bridge. The watch is removed
    // next, then the job is released, and the engine's reference goes last since each step reads
    // the record.
    settle(t, nullptr, XNET_RESULT_CLOSED);
    if (t->Timed)
        tuzFutureBridgeUnwatch(&t->Bridge);
    // False marks a job that had been accepted, so its data is dropped with it; refuse() passes
    // true to leave the data with the caller.
    tuzTaskJobRelease(t->Job, false);
    release(t);
}

const xnettaskownershipv1 kPost = {sizeof(xnettaskownershipv1), postRun, engineDrop, &kTaskOps};
const xnettimerownershipv1 kTimer = {sizeof(xnettimerownershipv1), timerRun, engineDrop, &kTaskOps};

/* A cancellation of the future cancels the timer; until its identity is
 * known the submitter does it. The canceller's error stays as it was. */
void cancelNotify(ptr data)
{
    NetTask *t = taskOf(data);
    // Each side writes its own flag and then reads the other's: here CancelWanted then TimerId, in
    // submit TimerId then CancelWanted. With sequentially consistent order at least one of them
    // sees the other's write, so the cancellation is not lost. Both may see it, and the timer is
    // then cancelled twice by the same identity.
    t->CancelWanted.store(true, std::memory_order_seq_cst);
    if (uint64_t id = t->TimerId.load(std::memory_order_seq_cst)) {
        TuzErrorAside aside;
        tuzNetEngineTimerCancel(t->Engine, id);
    }
}

void cancelDrop(ptr data) { release(taskOf(data)); }

const xcancelwatchownershipv1 kCancelWatch = {sizeof(xcancelwatchownershipv1), cancelNotify, cancelDrop, &kTaskOps};

/* ---- submission ---- */

struct Spec {
    // Carries both forms to submit. A non-null DataPolicy selects the owned form, which uses
    // Cancel and ResultPolicy; otherwise Proc and Args are used.
    xnetengine *Engine;
    uint32_t Affinity;
    xtasknetproc Proc;
    ptr Data;
    const xtaskargs *Args;
    xcancel *Cancel;
    const xtasknetdataownershipv1 *DataPolicy;
    const xfuturepayloadownershipv1 *ResultPolicy;
    bool Timed;
    double Deadline;
};

bool dataPolicyValid(const xtasknetdataownershipv1 *p)
{
    // The size must match exactly, and it is tested before the other fields are read. The ops are
    // required because the collector views follow the data through them.
    return p && p->size == sizeof(xtasknetdataownershipv1) && p->Proc && p->Drop && p->Ops && p->Ops->Count &&
           p->Ops->Trace;
}

bool resultPolicyValid(const xfuturepayloadownershipv1 *p)
{
    return p && p->size == sizeof(xfuturepayloadownershipv1) && p->Drop && p->Trace;
}

/* A time-out as a deadline: -1 gives an infinite one, which the engine
 * timer refuses; other negatives raise the wait argument error. */
bool deadlineOf(int64_t timeout, double *deadline)
{
    *deadline = __tuzWaitAfter(timeout);
    return *deadline == __tuzWaitInfinity() || __tuzWaitValid(*deadline);
}

/* Undoes a task the engine never accepted: the caller keeps data and token. */
void refuse(NetTask *t, xtaskjob *job)
{
    // Taken first and restored last, so the caller sees why the submission failed and not an error
    // from the cleanup.
    xerror *e = tuzTakeError();
    // submit clears Timed on the failures that come before the bridge is set up, so only an
    // initialised bridge is unwatched.
    if (t->Timed)
        tuzFutureBridgeUnwatch(&t->Bridge);
    if (job) {
        tuzTaskJobRelease(job, true);
        release(t); /* the job's data reference, never dropped by a refused job */
    }
    release(t);
    tuzSetErrorTake(e);
}

xfuture *submit(const Spec &s)
{
    // The record keeps this engine reference for its whole life. Once the record exists, release()
    // gives it back; before that, it must be dropped by hand.
    if (!tuzNetEngineRetain(s.Engine)) {
        tuzRaiseState();
        return nullptr;
    }
    auto *t = static_cast<NetTask *>(tuzCallocAt(1, sizeof(NetTask), TUZ_HERE));
    // The zeroed memory matters: TimerId starts as 0, meaning unknown, and the flags start as
    // false.
    if (!t) {
        tuzNetEngineRelease(s.Engine);
        return nullptr;
    }
    t->Refs = 2; /* the submitter and the job's data */
    t->Engine = s.Engine;
    t->Timed = s.Timed;
    t->Data = s.Data;
    xfuture *future = nullptr;
    xtaskjob *job;
    if (s.DataPolicy) {
        t->DataPolicy = s.DataPolicy;
        t->Proc = s.DataPolicy->Proc;
        // Only the cancel token goes in the arguments, since the data is dropped through kJobData.
        xtaskargs args = {s.Cancel, nullptr, nullptr};
        job = tuzTaskJobCreateEx(nullptr, t, &args, &kJobData, s.ResultPolicy, &future);
    } else {
        t->Proc = s.Proc;
        // Works on a copy, so the caller's arguments stay as they were while the destroy hook is
        // swapped for plainDestroy.
        xtaskargs args = s.Args ? *s.Args : xtaskargs{};
        t->Destroy = args.Destroy;
        t->DestroyData = args.DestroyData;
        args.Destroy = plainDestroy;
        args.DestroyData = nullptr;
        job = tuzTaskJobCreate(trampoline, t, &args, &future);
    }
    if (!job) {
        // Without a job there is no holder for the second reference, so the count is set back to 1
        // for the single release in refuse(). The bridge was not set up either, hence Timed is
        // cleared.
        t->Timed = false;
        t->Refs = 1;
        refuse(t, nullptr);
        return nullptr;
    }
    t->Job = job;
    // Done before the engine sees the task, because a worker may run the job before the submitting
    // call returns.
    if (!tuzTaskJobMarkQueued(job)) {
        t->Timed = false;
        refuse(t, job);
        return nullptr;
    }
    if (s.Timed) {
        if (!tuzFutureBridgeInit(&t->Bridge, job->Promise)) {
            t->Timed = false;
            refuse(t, job);
            return nullptr;
        }
        // The watch's reference. If the watch can't be set up it is dropped here, and refuse()
        // then handles the submitter's and the job's.
        retain(t);
        if (!tuzFutureBridgeWatchOwnedV1(&t->Bridge, t, &kCancelWatch)) {
            release(t);
            refuse(t, job);
            return nullptr;
        }
    }
    // Taken before the hand-over, as the engine may run and drop the task before this thread gets
    // any further.
    retain(t); /* the engine's context */
    uint64_t id = 0;
    // Schedule returns the timer's identity, where 0 means refused; the post returns a plain bool.
    bool accepted = s.Timed ? (id = tuzNetEngineScheduleCore(s.Engine, s.Affinity, s.Deadline, timerRun, t, &kTimer)) != 0
                            : tuzNetEnginePostOwnedV1(s.Engine, s.Affinity, t, &kPost);
    if (!accepted) {
        // A refused task gets no engineDrop, so the engine's reference comes back here before the
        // rest is undone.
        release(t);
        refuse(t, job);
        return nullptr;
    }
    if (s.Timed) {
        // The submitter's half of the exchange with cancelNotify: a cancellation that found no
        // identity is carried out here.
        t->TimerId.store(id, std::memory_order_seq_cst);
        if (t->CancelWanted.load(std::memory_order_seq_cst)) {
            TuzErrorAside aside;
            tuzNetEngineTimerCancel(s.Engine, id);
        }
        // Lets settle go past its bridge wait. It comes after TimerId is stored, so the job does
        // not end while this block is still at work.
        tuzFutureBridgeReady(&t->Bridge);
    }
    // The submitter's reference kept the record valid up to here, even if the task has already run
    // and been dropped by the engine.
    release(t);
    return future;
}

xfuture *plain(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data, const xtaskargs *args,
               bool timed, int64_t timeout)
{
    if (!engine || !proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    Spec s = {engine, affinity, proc, data, args, nullptr, nullptr, nullptr, timed, 0};
    // The deadline is worked out before submit allocates anything, so a bad time-out has nothing
    // to undo.
    if (timed && !deadlineOf(timeout, &s.Deadline))
        return nullptr;
    return submit(s);
}

xfuture *owned(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
               const xtasknetdataownershipv1 *dataPolicy, const xfuturepayloadownershipv1 *resultPolicy, bool timed,
               int64_t timeout)
{
    // Null data is refused here, unlike in plain(), since the policy's Drop and ops work on it.
    if (!engine || !data || !dataPolicyValid(dataPolicy) || !resultPolicyValid(resultPolicy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    Spec s = {engine, affinity, nullptr, data, nullptr, cancel, dataPolicy, resultPolicy, timed, 0};
    if (timed && !deadlineOf(timeout, &s.Deadline))
        return nullptr;
    return submit(s);
}

/* The group reserves the slot and runs the submission inside it. */
struct GroupStart {
    xnetengine *Engine;
    uint32_t Affinity;
    xtasknetproc Proc;
    ptr Data;
    const xtaskargs *Args;
    bool Timed;
    int64_t Timeout;
};

xfuture *groupStart(ptr data)
{
    auto *g = static_cast<GroupStart *>(data);
    return plain(g->Engine, g->Affinity, g->Proc, g->Data, g->Args, g->Timed, g->Timeout);
}

xfuture *grouped(xtaskgroup *group, GroupStart g)
{
    // Checked before the group is asked for a slot, so a bad call does not reserve one.
    if (!group || !g.Engine || !g.Proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The address of a local is passed, which works because the start function runs before this
    // call returns.
    return tuzTaskGroupStart(group, groupStart, &g);
}

/* ---- collector views ---- */

bool taskBusy(const void *data) { return taskOf(data)->Running.load(std::memory_order_acquire); }

bool taskCount(const void *data, size_t *count)
{
    // No count is given while the body runs, as the body could be changing references at that
    // moment.
    return data && count && !taskBusy(data) && tuzOwnershipCountRead(&taskOf(data)->Refs, count);
}

bool taskTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || taskBusy(data))
        return false;
    NetTask *t = taskOf(data);
    // The engine is reported in both forms. The caller's data is reported only in the owned form,
    // because plain data comes without ops to follow.
    if (!visitor(tuzNetEngineOwnership(t->Engine), context))
        return false;
    /* The data reference lives until the job drops it. */
    if (t->DataPolicy && t->Job && !t->Settled.load(std::memory_order_acquire) &&
        !visitor(tuzownershipref{t->Data, t->DataPolicy->Ops}, context))
        return false;
    return true;
}

const tuzownershipops kTaskOps = {.Count = taskCount, .Trace = taskTrace};

bool taskHold(const void *data) { return tuzOwnershipRefRetain(&taskOf(data)->Refs) > 0; }
void taskDrop(const void *data) { release(taskOf(data)); }
// A claim needs a token and a body that is not running; unlike taskReady it does not ask for the
// task to be settled.
bool taskClaim(const void *data, const void *token) { return data && token && !taskBusy(data); }
// Settled is set before the body starts, so by itself it does not mean the work is over; Running
// has to be clear too.
bool taskReady(const void *data) { return taskOf(data)->Settled.load(std::memory_order_acquire) && !taskBusy(data); }

/* A queued task is never cancelled by the collector: it waits for the run. */
tuzownershipprepareresult taskPrepare(const void *data, const void *token)
{
    // A missing token is a failure that waiting won't mend, while busy tells the collector it may
    // ask again later.
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return taskReady(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

const tuzownershippreparationv1 kTaskPreparation = {
    .size = sizeof(tuzownershippreparationv1),
    .Adapter = &tuz::net::kQuietAdapter<taskHold, taskDrop, taskClaim>,
    .Ready = taskReady,
    .Prepare = taskPrepare,
};

const tuzownershipquiescencev1 kTaskQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kTaskOps,
    .Busy = taskBusy,
};

}  // namespace

extern "C" {

xfuture *tuzTaskNet(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data, const xtaskargs *args)
{
    // The zero time-out is not looked at, because an untimed task goes out as a post.
    return plain(engine, affinity, proc, data, args, false, 0);
}

xfuture *tuzTaskNetAfter(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                         const xtaskargs *args, int64_t timeout)
{
    return plain(engine, affinity, proc, data, args, true, timeout);
}

xfuture *tuzTaskNetFor(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                       const xtaskargs *args, int64_t timeout)
{
    // Same arguments as tuzTaskNetAfter: the time-out is the time until the body starts, not a
    // limit on how long it may run.
    return plain(engine, affinity, proc, data, args, true, timeout);
}

xfuture *tuzTaskGroupNet(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                         const xtaskargs *args)
{
    return grouped(group, GroupStart{engine, affinity, proc, data, args, false, 0});
}

xfuture *tuzTaskGroupNetAfter(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc,
                              ptr data, const xtaskargs *args, int64_t timeout)
{
    return grouped(group, GroupStart{engine, affinity, proc, data, args, true, timeout});
}

xfuture *tuzTaskGroupNetFor(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc,
                            ptr data, const xtaskargs *args, int64_t timeout)
{
    return grouped(group, GroupStart{engine, affinity, proc, data, args, true, timeout});
}

xfuture *tuzTaskNetDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                const xtasknetdataownershipv1 *dataPolicy,
                                const xfuturepayloadownershipv1 *resultPolicy)
{
    // The body comes from the data policy's Proc. If null is returned the caller still owns the
    // data.
    return owned(engine, affinity, data, cancel, dataPolicy, resultPolicy, false, 0);
}

xfuture *tuzTaskNetAfterDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                     const xtasknetdataownershipv1 *dataPolicy,
                                     const xfuturepayloadownershipv1 *resultPolicy, int64_t timeout)
{
    return owned(engine, affinity, data, cancel, dataPolicy, resultPolicy, true, timeout);
}

xfuture *tuzTaskNetForDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                   const xtasknetdataownershipv1 *dataPolicy,
                                   const xfuturepayloadownershipv1 *resultPolicy, int64_t timeout)
{
    return owned(engine, affinity, data, cancel, dataPolicy, resultPolicy, true, timeout);
}

// The getters return the tables used by submit themselves, so their addresses can be compared for
// identity.
const xnettaskownershipv1 *tuzTaskNetPostPolicyV1Get(void) { return &kPost; }
const xnettimerownershipv1 *tuzTaskNetTimerPolicyV1Get(void) { return &kTimer; }
const xtaskdataownershipv1 *tuzTaskNetJobDataPolicyV1Get(void) { return &kJobData; }
const xcancelwatchownershipv1 *tuzTaskNetCancelPolicyV1Get(void) { return &kCancelWatch; }
const tuzownershipquiescencev1 *tuzTaskNetOwnershipQuiescenceV1Get(void) { return &kTaskQuiescence; }

const tuzownershipadapterv1 *tuzTaskNetOwnershipAdapterV1(tuzownershipref ref,
                                                          const xtasknetdataownershipv1 *const *policies,
                                                          size_t count,
                                                          const tuzownershippreparationv1 **preparation)
{
    // Cleared before the checks, so a null return does not leave an old pointer with the caller.
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kTaskOps || !ref.Data || !policies || count == 0 || taskBusy(ref.Data))
        return nullptr;
    const NetTask *t = taskOf(ref.Data);
    bool listed = false;
    // Policies are matched by address, not by content. A plain task has no data policy and is
    // therefore not matched, even if the list holds a null entry.
    for (size_t i = 0; i < count && !listed; i++)
        listed = t->DataPolicy && policies[i] == t->DataPolicy;
    if (!listed)
        return nullptr;
    if (preparation)
        *preparation = &kTaskPreparation;
    // The same adapter that the preparation table names, so both results describe one way of
    // holding the record.
    return kTaskPreparation.Adapter;
}

}  // extern "C"
