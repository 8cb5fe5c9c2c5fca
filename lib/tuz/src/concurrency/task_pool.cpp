/* The task pool: worker threads fed by one bounded intrusive FIFO of jobs,
 * with tail nodes going first. The queue mutex guards lists and counters,
 * the control mutex references, entries, leases and lifecycle flags; the two
 * are never held together and no future settles under either. Close drains,
 * Cancel settles the queue and asks running jobs to stop; only TryJoinV1 and
 * Destroy stop the workers. */
#include <tuz/memory.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "concurrency/sync_internal.h"
#include "concurrency/task_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"

namespace {

using namespace tuz::task;

[[noreturn]] void brokenInvariant() { abort(); }

constexpr uint32_t kIdleSpins = 400;  // pauses an idle worker watches before it sleeps

int32_t workerMain(ptr data);

xtaskpool *mutablePool(const xtaskpool *pool) { return const_cast<xtaskpool *>(pool); }

/* Whether the calling thread is one of this pool's workers (its exit hook
 * included). */
bool onWorkerOf(const xtaskpool *pool)
{
    auto *slot = static_cast<TaskWorker *>(tuzThreadCurrentData(workerMain));
    return slot && slot->Pool == pool;
}

/* Under QueueLock. */
bool idleLocked(const xtaskpool *p)
{
    return !p->Queued && !p->Running && !p->PendingTails && !p->RunningTails;
}

void broadcastIfIdleLocked(xtaskpool *p)
{
    if (idleLocked(p))
        tuzCondBroadcast(&p->Drained);
}

/* Under QueueLock, after queueing a job or a tail node: a worker that is
 * spinning, or one already signalled and on its way, takes it without
 * another wake; a sleeping one is woken only for work neither will cover.
 * A worker never sleeps while work is queued, so one that comes back
 * drains whatever the skipped wakes left. The signal stays under the lock:
 * signalled after it, the wake lands while the sleeper still looks asleep,
 * and the next arrivals pay for wakes nobody needs. */
void wakeForWorkLocked(xtaskpool *p)
{
    if (p->ParkedWorkers > p->WakingWorkers &&
        p->FifoLength + p->PendingTails > __atomic_load_n(&p->SpinningWorkers, __ATOMIC_RELAXED) + p->WakingWorkers) {
        p->WakingWorkers++;
        tuzCondSignal(&p->Work);
    }
}

/* After the unlock that queued a job or a tail node: shows it to the
 * spinning workers, which so do not pile onto the lock its submitter still
 * holds. A worker that took the work before this only leaves a spinner
 * one look that finds nothing. */
void announceArrival(xtaskpool *p) { __atomic_fetch_add(&p->Arrivals, 1u, __ATOMIC_RELEASE); }

/* Takes one arrival nobody claimed yet; false when there is none. Arrivals
 * count queued jobs and tail nodes, Claims the ones taken or promised to a
 * watching worker, both only ever growing (modulo 2^32). */
bool claimArrival(xtaskpool *p)
{
    uint32_t c = __atomic_load_n(&p->Claims, __ATOMIC_RELAXED);
    while ((int32_t)(__atomic_load_n(&p->Arrivals, __ATOMIC_ACQUIRE) - c) > 0)
        if (__atomic_compare_exchange_n(&p->Claims, &c, c + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    return false;
}

/* Tiny jobs come faster than a sleep and a wake: an idle worker watches
 * for the next one a moment first, without the lock. One watcher claims
 * each arrival, so they do not all rush for the lock; the claimer looks
 * again under the lock (whoever took the job meanwhile), the others keep
 * watching. True when it claimed one. */
bool watchForArrival(xtaskpool *p)
{
    __atomic_fetch_add(&p->SpinningWorkers, 1u, __ATOMIC_RELAXED);
    bool claimed = false;
    for (uint32_t i = 0; i < kIdleSpins && !(claimed = claimArrival(p)); ++i)
        __builtin_ia32_pause();
    __atomic_fetch_sub(&p->SpinningWorkers, 1u, __ATOMIC_RELAXED);
    return claimed;
}

/* The two mutexes and three conditions; on failure none is left. */
bool initSync(xtaskpool *p)
{
    if (tuzMutexInit(&p->QueueLock)) {
        if (tuzMutexInit(&p->ControlLock)) {
            if (tuzCondInit(&p->Work)) {
                if (tuzCondInit(&p->Drained)) {
                    if (tuzCondInit(&p->Capacity))
                        return true;
                    tuzCondUnit(&p->Drained);
                }
                tuzCondUnit(&p->Work);
            }
            tuzMutexUnit(&p->ControlLock);
        }
        tuzMutexUnit(&p->QueueLock);
    }
    return false;
}

void unitSync(xtaskpool *p)
{
    tuzCondUnit(&p->Capacity);
    tuzCondUnit(&p->Drained);
    tuzCondUnit(&p->Work);
    tuzMutexUnit(&p->ControlLock);
    tuzMutexUnit(&p->QueueLock);
}

void freePool(xtaskpool *p)
{
    if (!p->Retired || p->OwnerHeld || p->Entries || p->Leases || p->Workers || p->ExitPolicy)
        brokenInvariant();
    unitSync(p);
    tuzFree(p);
}

/* Drops one reference under the control lock; the last frees the pool. */
void dropRefLocked(xtaskpool *p, StateLock &control)
{
    bool last = --p->Refs == 0;
    control.unlock();
    if (last)
        freePool(p);
}

/* ---- native entries ---- */

enum class Entry { Call, Destroy };

/* Every public call enters the pool: one reference and one entry more. */
bool enter(xtaskpool *p, Entry kind)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    bool ok;
    {
        StateLock control(&p->ControlLock);
        ok = p->Refs > 0 && p->Refs < UINT64_MAX && p->Entries < UINT64_MAX && !p->Retiring &&
             !(p->Joining && p->Destroying) &&
             (kind == Entry::Destroy || (!p->Retired && !p->Claim));
        if (ok) {
            p->Refs++;
            p->Entries++;
        }
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

void leave(xtaskpool *p)
{
    StateLock control(&p->ControlLock);
    p->Entries--;
    dropRefLocked(p, control);
}

class EntryGuard {
public:
    explicit EntryGuard(xtaskpool *p, Entry kind = Entry::Call) : p_(enter(p, kind) ? p : nullptr) {}
    ~EntryGuard()
    {
        if (p_)
            leave(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }
    EntryGuard(const EntryGuard &) = delete;
    EntryGuard &operator=(const EntryGuard &) = delete;

private:
    xtaskpool *p_;
};

/* ---- settling jobs that never run ---- */

/* A queued job (or one accepted with its token already requested) settled
 * as cancelled on the calling thread. */
void settleCancelled(xtaskpool *p, xtaskjob *job, bool wasQueued)
{
    tuzCancelRequest(job->Token);
    jobRun(job, RunMode::Cancel, nullptr);
    jobRelease(job, false);
    StateLock queue(&p->QueueLock);
    if (wasQueued)
        p->Queued--;
    p->Completed++;
    p->Cancelled++;
    broadcastIfIdleLocked(p);
}

void settleCancelledList(xtaskpool *p, xtaskjob *job)
{
    while (job) {
        xtaskjob *next = job->QueueNext;
        job->QueueNext = nullptr;
        settleCancelled(p, job, true);
        job = next;
    }
}

/* Unlinks every queued job whose token was requested; they stay counted in
 * Queued until settled. */
xtaskjob *purgeLocked(xtaskpool *p)
{
    xtaskjob *purged = nullptr, **purgedTail = &purged;
    xtaskjob **at = &p->FifoHead;
    p->FifoTail = nullptr;
    while (xtaskjob *job = *at) {
        if (tuzCancelRequested(job->Token)) {
            *at = job->QueueNext;
            job->QueueNext = nullptr;
            *purgedTail = job;
            purgedTail = &job->QueueNext;
            p->FifoLength--;
        } else {
            p->FifoTail = job;
            at = &job->QueueNext;
        }
    }
    return purged;
}

/* Watch callback of blocked submitters and waiters: wake them to look again. */
void wakeWaiters(ptr data)
{
    auto *p = static_cast<xtaskpool *>(data);
    TuzMutexGuard queue(&p->QueueLock);
    tuzCondBroadcast(&p->Capacity);
    tuzCondBroadcast(&p->Drained);
}

/* ---- admission ---- */

enum class Verdict { Accepted, AcceptedCancelled, Closed, Full, OwnWorker, Cancelled, Timeout, WaitError };

struct Admission {
    bool Wait;
    double Deadline;
    xcancel *CallerToken;
};

void raiseRefusal(Verdict v, xerror *waitError)
{
    switch (v) {
    case Verdict::Closed: tuzRaiseClosed(); break;
    case Verdict::Full: tuzRaiseAgain(); break;
    case Verdict::OwnWorker: tuzRaiseState(); break;
    case Verdict::Cancelled: tuzRaiseCancelled(); break;
    case Verdict::Timeout: tuzRaiseTimeout(); break;
    default:
        if (waitError)
            tuzSetErrorTake(waitError);
        else
            tuzRaiseInternal();
        break;
    }
}

Verdict admitLocked(xtaskpool *p, xtaskjob *job, const Admission &a, StateLock &queue, xerror **waitError)
{
    bool workerChecked = false;
    for (;;) {
        if (p->Closed)
            return Verdict::Closed;
        bool requested = tuzCancelRequested(job->Token);
        if (requested || p->FifoLength < p->QueueLimit) {
            jobMarkQueued(job);
            p->Submitted++;
            return requested ? Verdict::AcceptedCancelled : Verdict::Accepted;
        }
        if (xtaskjob *purged = purgeLocked(p)) {
            tuzCondBroadcast(&p->Capacity);
            queue.unlock();
            settleCancelledList(p, purged);
            queue.lock();
            continue;
        }
        if (!a.Wait)
            return Verdict::Full;
        if (!workerChecked) {
            // Its own pool would never make room while it waits.
            workerChecked = true;
            if (onWorkerOf(p))
                return Verdict::OwnWorker;
        }
        if (a.CallerToken && tuzCancelRequested(a.CallerToken))
            return Verdict::Cancelled;
        if (__tuzWaitExpired(a.Deadline))
            return Verdict::Timeout;
        p->CapacityWaiters++;
        xwaitresult r = queue.wait(&p->Capacity, a.Deadline);
        p->CapacityWaiters--;
        if (r == XWAIT_ERROR) {
            *waitError = tuzTakeError();
            return Verdict::WaitError;
        }
    }
}

xfuture *admit(xtaskpool *pool, const JobSpec &spec, const Admission &a)
{
    EntryGuard entry(pool);
    if (!entry)
        return nullptr;
    if (!spec.Proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    xfuture *future;
    xtaskjob *job = jobCreate(spec, &future);
    if (!job)
        return nullptr;
    xcancelwatch *jobWatch = nullptr, *callerWatch = nullptr;
    if (a.Wait) {
        // Either token firing must wake a submitter blocked on capacity.
        bool ok = true;
        if (spec.Args && spec.Args->Cancel)
            ok = (jobWatch = tuzCancelWatch(job->Token, wakeWaiters, pool)) != nullptr;
        if (ok && a.CallerToken)
            ok = (callerWatch = tuzCancelWatch(a.CallerToken, wakeWaiters, pool)) != nullptr;
        if (!ok) {
            xerror *e = tuzTakeError();
            tuzCancelUnwatch(jobWatch);
            jobRelease(job, true);
            tuzSetErrorTake(e);
            return nullptr;
        }
    }
    xerror *waitError = nullptr;
    Verdict v;
    {
        StateLock queue(&pool->QueueLock);
        v = admitLocked(pool, job, a, queue, &waitError);
        if (v == Verdict::Accepted) {
            if (pool->FifoTail)
                pool->FifoTail->QueueNext = job;
            else
                pool->FifoHead = job;
            pool->FifoTail = job;
            pool->FifoLength++;
            pool->Queued++;
            wakeForWorkLocked(pool);
        } else if (v != Verdict::AcceptedCancelled) {
            pool->Rejected++;
        }
    }
    if (v == Verdict::Accepted)
        announceArrival(pool);
    tuzCancelUnwatch(jobWatch);
    tuzCancelUnwatch(callerWatch);
    if (v == Verdict::Accepted)
        return future;
    if (v == Verdict::AcceptedCancelled) {
        settleCancelled(pool, job, false);
        return future;
    }
    jobRelease(job, true);
    raiseRefusal(v, waitError);
    return nullptr;
}

xfuture *submit(xtaskpool *pool, const JobSpec &spec, bool wait, double deadline, xcancel *caller)
{
    return admit(pool, spec, Admission{ wait, deadline, caller });
}

JobSpec plain(xtaskproc proc, ptr data, const xtaskargs *args)
{
    return JobSpec{ proc, data, args, nullptr, nullptr, nullptr };
}

/* ---- workers ---- */

void countOutcomeLocked(xtaskpool *p, xfuturestate state)
{
    p->Running--;
    p->Completed++;
    if (state == XFUTURE_RESOLVED)
        p->Succeeded++;
    else if (state == XFUTURE_FAILED)
        p->Failed++;
    else
        p->Cancelled++;
}

void runExitHook(xtaskpool *p)
{
    ptr data;
    const xtaskpoolworkerexitownershipv1 *policy;
    {
        StateLock control(&p->ControlLock);
        data = p->Live ? p->ExitData : nullptr;
        policy = p->Live ? p->ExitPolicy : nullptr;
    }
    if (policy)
        policy->Exit(data);
}

/* Under QueueLock: takes a finished job off the running list and counts it.
 * Its token stays valid until then, for a pool cancel walking the list. */
void retireRunningLocked(xtaskpool *p, xtaskjob *job, xfuturestate state)
{
    if (job->RunningPrev)
        job->RunningPrev->RunningNext = job->RunningNext;
    else
        p->RunningHead = job->RunningNext;
    if (job->RunningNext)
        job->RunningNext->RunningPrev = job->RunningPrev;
    job->RunningPrev = job->RunningNext = nullptr;
    countOutcomeLocked(p, state);
    broadcastIfIdleLocked(p);
}

int32_t workerMain(ptr data)
{
    auto *slot = static_cast<TaskWorker *>(data);
    xtaskpool *p = slot->Pool;
    bool spun = false;    // watched since the last job: the next idle turn sleeps
    bool claimed = false; // holds an arrival claim from watching
    // The last job run, released but still listed: it is counted under the
    // same lock hold that takes the next one, and dropped after the unlock.
    xtaskjob *finished = nullptr;
    StateLock queue(&p->QueueLock);
    for (;;) {
        xtaskjob *done = finished;
        finished = nullptr;
        // Tail nodes go before jobs.
        if (xtasktailnode *node = p->TailHead) {
            if (!claimed)
                claimArrival(p);
            claimed = false;
            p->TailHead = node->Next;
            if (!p->TailHead)
                p->TailTail = nullptr;
            p->PendingTails--;
            p->RunningTails++;
            void (*callback)(ptr) = node->Callback;
            ptr nodeData = node->Data;
            queue.unlock();
            if (done)
                jobDrop(done);
            callback(nodeData); // the node may be gone from here on
            queue.lock();
            p->RunningTails--;
            broadcastIfIdleLocked(p);
            spun = false;
            continue;
        }
        if (xtaskjob *job = p->FifoHead) {
            if (!claimed)
                claimArrival(p);
            claimed = false;
            p->FifoHead = job->QueueNext;
            if (!p->FifoHead)
                p->FifoTail = nullptr;
            job->QueueNext = nullptr;
            job->RunningPrev = nullptr;
            job->RunningNext = p->RunningHead;
            if (p->RunningHead)
                p->RunningHead->RunningPrev = job;
            p->RunningHead = job;
            p->FifoLength--;
            p->Queued--;
            p->Running++;
            if (p->CapacityWaiters)
                tuzCondSignal(&p->Capacity);
            queue.unlock();
            if (done)
                jobDrop(done);
            xfuturestate state = jobRun(job, RunMode::Normal, nullptr);
            jobReleaseListed(job);
            // The watch comes first: the one lock hold after it counts this
            // job and takes the next.
            claimed = watchForArrival(p);
            queue.lock();
            retireRunningLocked(p, job, state);
            finished = job;
            spun = !claimed;
            continue;
        }
        if (done && (spun || p->Stop)) {
            // Dropped before this worker sleeps or stops.
            queue.unlock();
            jobDrop(done);
            queue.lock();
            continue;
        }
        if (p->Stop) {
            queue.unlock();
            runExitHook(p);
            queue.lock();
            slot->Exited = true;
            tuzCondBroadcast(&p->Drained);
            return 0;
        }
        if (!spun) {
            queue.unlock();
            if (done)
                jobDrop(done);
            claimed = watchForArrival(p);
            queue.lock();
            spun = !claimed;
            continue;
        }
        claimed = false;
        slot->Parked = true;
        p->ParkedWorkers++;
        queue.wait(&p->Work, __tuzWaitInfinity());
        p->ParkedWorkers--;
        // Each signal returns at least one sleeper; a spurious return that
        // takes another's count only makes later wakes more eager.
        if (p->WakingWorkers)
            p->WakingWorkers--;
        slot->Parked = false;
        spun = false;
    }
}

/* ---- creation ---- */

xtaskpool *create(const xtaskpoolconfig *config, ptr exitData,
                  const xtaskpoolworkerexitownershipv1 *exitPolicy)
{
    uint32_t threads = config ? config->Threads : 0;
    if (threads > TUZ_TASK_POOL_THREAD_LIMIT) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (threads == 0) {
        unsigned cpus = tuzCpuCount();
        threads = cpus == 0 ? 1 : cpus > TUZ_TASK_POOL_THREAD_LIMIT ? TUZ_TASK_POOL_THREAD_LIMIT : cpus;
    }
    auto *p = static_cast<xtaskpool *>(tuzCallocAt(1, sizeof(xtaskpool), TUZ_HERE));
    if (!p)
        return nullptr;
    p->Refs = 1;
    p->OwnerHeld = true;
    p->ThreadCount = threads;
    p->QueueLimit = config && config->QueueLimit ? config->QueueLimit : TUZ_TASK_POOL_QUEUE_LIMIT_DEFAULT;
    p->StackSize = config ? config->StackSize : 0;
    p->ExitData = exitData;
    p->ExitPolicy = exitPolicy;
    if (!initSync(p)) {
        tuzFree(p);
        return nullptr;
    }
    p->Workers = static_cast<TaskWorker *>(tuzCallocAt(threads, sizeof(TaskWorker), TUZ_HERE));
    bool ok = p->Workers != nullptr;
    if (ok) {
        StateLock queue(&p->QueueLock);
        for (uint32_t i = 0; i < threads; ++i) {
            p->Workers[i].Pool = p;
            p->Workers[i].Thread = tuzThreadCreate(workerMain, &p->Workers[i], p->StackSize);
            if (!p->Workers[i].Thread) {
                ok = false;
                break;
            }
            p->WorkersStarted++;
        }
        if (!ok) {
            p->Closed = true;
            p->Stop = true;
            tuzCondBroadcast(&p->Work);
        }
    }
    if (ok) {
        StateLock control(&p->ControlLock);
        p->Live = true;
        return p;
    }
    xerror *e = tuzTakeError();
    if (!e) {
        tuzRaiseInternal();
        e = tuzTakeError();
    }
    for (uint32_t i = 0; i < p->WorkersStarted; ++i) {
        tuzThreadWait(p->Workers[i].Thread);
        tuzThreadRelease(p->Workers[i].Thread);
    }
    tuzFree(p->Workers);
    unitSync(p);
    tuzFree(p);
    tuzSetErrorTake(e);
    return nullptr;
}

/* ---- close, wait, join, retire ---- */

void closeQueue(xtaskpool *p)
{
    StateLock queue(&p->QueueLock);
    p->Closed = true;
    tuzCondBroadcast(&p->Capacity);
    broadcastIfIdleLocked(p);
}

/* Waits for a closed pool to become idle; the caller has entered. */
xwaitresult waitIdle(xtaskpool *p, double deadline, xcancel *token)
{
    xcancelwatch *watch = nullptr;
    if (token && !(watch = tuzCancelWatch(token, wakeWaiters, p)))
        return XWAIT_ERROR;
    xwaitresult result;
    bool open = false;
    xerror *waitError = nullptr;
    {
        StateLock queue(&p->QueueLock);
        open = !p->Closed;
        for (;;) {
            if (open) {
                result = XWAIT_ERROR;
                break;
            }
            if (idleLocked(p)) {
                result = XWAIT_OK;
                break;
            }
            if (token && tuzCancelRequested(token)) {
                result = XWAIT_CANCELLED;
                break;
            }
            if (__tuzWaitExpired(deadline)) {
                result = XWAIT_TIMEOUT;
                break;
            }
            xwaitresult r = queue.wait(&p->Drained, deadline);
            if (r == XWAIT_ERROR) {
                waitError = tuzTakeError();
                result = XWAIT_ERROR;
                break;
            }
            if (r == XWAIT_TIMEOUT) {
                result = idleLocked(p) ? XWAIT_OK : XWAIT_TIMEOUT;
                break;
            }
        }
    }
    tuzCancelUnwatch(watch);
    if (open)
        tuzRaiseState();
    else if (waitError)
        tuzSetErrorTake(waitError);
    return result;
}

xwaitresult waitPool(xtaskpool *pool, double deadline, xcancel *token)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    EntryGuard entry(pool);
    if (!entry)
        return XWAIT_ERROR;
    if (onWorkerOf(pool)) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    return waitIdle(pool, deadline, token);
}

xwaitresult waitPoolFor(xtaskpool *pool, int64_t timeout, xcancel *token)
{
    if (!pool) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    double deadline = __tuzWaitAfter(timeout);
    if (deadline != deadline)
        return XWAIT_ERROR;
    return waitPool(pool, deadline, token);
}

/* Releases the threads and the exit context once every worker is joined and
 * nothing else holds the pool; true once retired. */
bool retire(xtaskpool *p)
{
    TaskWorker *workers;
    uint32_t count;
    ptr exitData;
    const xtaskpoolworkerexitownershipv1 *exitPolicy;
    {
        StateLock control(&p->ControlLock);
        if (p->Retired)
            return true;
        if (!p->Joined || p->Joining || p->Retiring || p->Leases || p->Entries > 1)
            return false;
        workers = p->Workers;
        count = p->WorkersStarted;
        exitData = p->ExitData;
        exitPolicy = p->ExitPolicy;
        p->Workers = nullptr;
        p->WorkersStarted = 0;
        p->ExitData = nullptr;
        p->ExitPolicy = nullptr;
        p->Retiring = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!workers[i].Exited || workers[i].Parked)
            brokenInvariant();
        tuzThreadRelease(workers[i].Thread);
    }
    tuzFree(workers);
    if (exitPolicy)
        exitPolicy->Drop(exitData, nullptr);
    StateLock control(&p->ControlLock);
    p->Retiring = false;
    p->Retired = true;
    return true;
}

/* Joins every worker with a zero time-out; the caller marked joining. */
xwaitresult joinNow(xtaskpool *p)
{
    bool all = true, failed = false;
    for (uint32_t i = 0; i < p->WorkersStarted; ++i) {
        xwaitresult r = tuzThreadWaitFor(p->Workers[i].Thread, 0);
        if (r == XWAIT_TIMEOUT)
            all = false;
        else if (r != XWAIT_OK)
            failed = true;
    }
    StateLock control(&p->ControlLock);
    p->Joining = false;
    if (all && !failed)
        p->Joined = true;
    return failed ? XWAIT_ERROR : p->Joined && p->Entries == 1 && !p->Leases ? XWAIT_OK : XWAIT_TIMEOUT;
}

enum class JoinStep { Timeout, Joined, Join, Error };

/* Steps 2-4 of the non-blocking join, under a freeze of the ownership graph. */
JoinStep requestStop(xtaskpool *p)
{
    tuzownershipscope freeze = {};
    if (!tuzOwnershipFreezeTryBegin(&freeze))
        return JoinStep::Timeout; // a mutation is in progress somewhere
    JoinStep step = JoinStep::Timeout;
    bool open = false, idle = false;
    {
        StateLock control(&p->ControlLock);
        if (p->Claim)
            step = JoinStep::Error;
        else if (p->Entries > 1 || p->Leases || p->Joining || p->Destroying || p->Retiring)
            step = JoinStep::Timeout;
        else if (p->Joined)
            step = JoinStep::Joined;
        else
            step = JoinStep::Join;
    }
    bool exited = false;
    if (step == JoinStep::Join) {
        StateLock queue(&p->QueueLock);
        open = !p->Closed;
        idle = idleLocked(p);
        if (!open && idle) {
            p->Stop = true;
            tuzCondBroadcast(&p->Work);
            exited = true;
            for (uint32_t i = 0; i < p->WorkersStarted; ++i)
                exited = exited && p->Workers[i].Exited && !p->Workers[i].Parked;
        }
    }
    if (step == JoinStep::Join) {
        StateLock control(&p->ControlLock);
        if (open)
            step = JoinStep::Error;
        else if (!idle)
            step = JoinStep::Timeout;
        else {
            p->StopRequested = true;
            if (exited)
                p->Joining = true;
            else
                step = JoinStep::Timeout;
        }
    }
    tuzOwnershipScopeEnd(&freeze);
    if (step == JoinStep::Error)
        tuzRaiseState();
    return step;
}

xwaitresult tryJoin(xtaskpool *p)
{
    if (!p) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    enum { kEnter, kState, kBusy } gate;
    {
        StateLock control(&p->ControlLock);
        if (!p->Live || p->Claim || p->Retired || onWorkerOf(p))
            gate = kState;
        else if (p->Joining || p->Destroying || p->Retiring || p->Refs == UINT64_MAX ||
                 p->Entries == UINT64_MAX)
            gate = kBusy;
        else {
            gate = kEnter;
            p->Refs++;
            p->Entries++;
        }
    }
    if (gate == kState) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    if (gate == kBusy)
        return XWAIT_TIMEOUT;
    bool open;
    {
        // Closing is one-way: an open pool is refused even when the freeze
        // below would be busy.
        StateLock queue(&p->QueueLock);
        open = !p->Closed;
    }
    if (open) {
        leave(p);
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    xwaitresult result;
    switch (requestStop(p)) {
    case JoinStep::Timeout: result = XWAIT_TIMEOUT; break;
    case JoinStep::Joined: result = XWAIT_OK; break;
    case JoinStep::Join: result = joinNow(p); break;
    default: result = XWAIT_ERROR; break;
    }
    leave(p);
    return result;
}

bool destroyPool(xtaskpool *p)
{
    if (!p)
        return true;
    if (!enter(p, Entry::Destroy))
        return false;
    bool refused;
    {
        StateLock control(&p->ControlLock);
        refused = p->Entries > 1 || p->Destroying || p->Joining || p->Retiring ||
                  (p->Claim && !p->Claimed) || onWorkerOf(p);
        if (!refused)
            p->Destroying = true;
    }
    if (refused) {
        leave(p);
        tuzRaiseState();
        return false;
    }
    bool retired;
    {
        StateLock control(&p->ControlLock);
        retired = p->Retired;
    }
    if (!retired) {
        closeQueue(p);
        xwaitresult idle = waitIdle(p, __tuzWaitInfinity(), nullptr);
        bool join;
        {
            StateLock control(&p->ControlLock);
            join = idle == XWAIT_OK && !p->Joined && p->Entries == 1 && !p->Leases;
            if (join) {
                p->Joining = true;
                p->StopRequested = true;
            }
        }
        if (join) {
            {
                StateLock queue(&p->QueueLock);
                p->Stop = true;
                tuzCondBroadcast(&p->Work);
            }
            bool all = true;
            for (uint32_t i = 0; i < p->WorkersStarted; ++i)
                all = tuzThreadWait(p->Workers[i].Thread) == XWAIT_OK && all;
            StateLock control(&p->ControlLock);
            p->Joining = false;
            p->Joined = all;
        }
        retired = retire(p);
    }
    StateLock control(&p->ControlLock);
    if (retired && p->OwnerHeld) {
        p->OwnerHeld = false;
        p->Refs--;
    }
    p->Destroying = false;
    p->Entries--;
    dropRefLocked(p, control);
    if (!retired)
        tuzRaiseState(); // leases or a failed join: the pool stays, call again
    return retired;
}

}  // namespace

xfuture *tuz::task::submitUntil(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                                double deadline, xcancel *token)
{
    return submit(pool, plain(proc, data, args), true, deadline, token);
}

extern "C" {

xtaskpool *tuzTaskPoolCreate(const xtaskpoolconfig *config) { return create(config, nullptr, nullptr); }

xtaskpool *tuzTaskPoolCreateOwnedExitV1(const xtaskpoolconfig *config, ptr data,
                                        const xtaskpoolworkerexitownershipv1 *policy)
{
    if (!data || !policy || policy->size != sizeof(xtaskpoolworkerexitownershipv1) || !policy->Exit ||
        !policy->Drop || !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return nullptr;
    }
    return create(config, data, policy);
}

xfuture *tuzTaskSubmit(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args)
{
    return submit(pool, plain(proc, data, args), false, 0, nullptr);
}

xfuture *tuzTaskSubmitTraced(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                             xfutureownershiptrace resultTrace)
{
    if (!resultTrace) {
        tuzRaiseArgument();
        return nullptr;
    }
    JobSpec spec = plain(proc, data, args);
    spec.ResultTrace = resultTrace;
    return submit(pool, spec, false, 0, nullptr);
}

xfuture *tuzTaskSubmitOwnedPolicyV1(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                                    const xfuturepayloadownershipv1 *resultPolicy)
{
    if (!resultPolicyValid(resultPolicy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    JobSpec spec = plain(proc, data, args);
    spec.ResultPolicy = resultPolicy;
    return submit(pool, spec, false, 0, nullptr);
}

xfuture *tuzTaskSubmitOwnedJobV1(xtaskpool *pool, ptr data, xcancel *cancel,
                                 const xtaskdataownershipv1 *dataPolicy,
                                 const xfuturepayloadownershipv1 *resultPolicy)
{
    if (!data || !dataPolicyValid(dataPolicy) || !resultPolicyValid(resultPolicy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xtaskargs args = { cancel, nullptr, nullptr };
    JobSpec spec = { dataPolicy->Proc, data, &args, dataPolicy, resultPolicy, nullptr };
    return submit(pool, spec, false, 0, nullptr);
}

xfuture *tuzTaskSubmitWait(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args)
{
    return submit(pool, plain(proc, data, args), true, __tuzWaitInfinity(), nullptr);
}

xfuture *tuzTaskSubmitFor(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                          int64_t timeout)
{
    return tuzTaskSubmitForCancel(pool, proc, data, args, timeout, nullptr);
}

xfuture *tuzTaskSubmitForCancel(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                                int64_t timeout, xcancel *cancel)
{
    double deadline = __tuzWaitAfter(timeout);
    if (deadline != deadline)
        return nullptr;
    return submitUntil(pool, proc, data, args, deadline, cancel);
}

bool tuzTaskPoolClose(xtaskpool *pool)
{
    EntryGuard entry(pool);
    if (!entry)
        return false;
    closeQueue(pool);
    return true;
}

bool tuzTaskPoolCancel(xtaskpool *pool)
{
    EntryGuard entry(pool);
    if (!entry)
        return false;
    xtaskjob *detached;
    {
        StateLock queue(&pool->QueueLock);
        detached = pool->FifoHead;
        pool->FifoHead = pool->FifoTail = nullptr;
        pool->FifoLength = 0;
        pool->Closed = true;
        pool->Cancelling = true;
        tuzCondBroadcast(&pool->Work);
        tuzCondBroadcast(&pool->Capacity);
        broadcastIfIdleLocked(pool);
    }
    settleCancelledList(pool, detached);
    // One running job at a time: its token is requested outside the lock.
    for (;;) {
        xcancel *token = nullptr;
        {
            StateLock queue(&pool->QueueLock);
            for (xtaskjob *job = pool->RunningHead; job; job = job->RunningNext) {
                if (!job->CancelSent) {
                    job->CancelSent = true;
                    token = tuzCancelRef(job->Token);
                    break;
                }
            }
        }
        if (!token)
            break;
        tuzCancelRequest(token);
        tuzCancelDestroy(token);
    }
    return true;
}

xwaitresult tuzTaskPoolWait(xtaskpool *pool)
{
    if (!pool) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    return waitPool(pool, __tuzWaitInfinity(), nullptr);
}

xwaitresult tuzTaskPoolWaitFor(xtaskpool *pool, int64_t timeout) { return waitPoolFor(pool, timeout, nullptr); }

xwaitresult tuzTaskPoolWaitForCancel(xtaskpool *pool, int64_t timeout, xcancel *cancel)
{
    return waitPoolFor(pool, timeout, cancel);
}

bool tuzTaskPoolGet(const xtaskpool *pool, xtaskpoolstats *stats)
{
    xtaskpool *p = mutablePool(pool);
    EntryGuard entry(p);
    if (!entry)
        return false;
    if (!stats) {
        tuzRaiseArgument();
        return false;
    }
    StateLock queue(&p->QueueLock);
    stats->Threads = p->ThreadCount;
    stats->QueueLimit = p->QueueLimit;
    stats->Queued = p->Queued;
    stats->Running = p->Running;
    stats->Submitted = p->Submitted;
    stats->Completed = p->Completed;
    stats->Succeeded = p->Succeeded;
    stats->Failed = p->Failed;
    stats->Cancelled = p->Cancelled;
    stats->Rejected = p->Rejected;
    stats->Closed = p->Closed;
    stats->Cancelling = p->Cancelling;
    return true;
}

xwaitresult tuzTaskPoolTryJoinV1(xtaskpool *pool) { return tryJoin(pool); }

bool tuzTaskPoolIsCurrentWorkerV1(const xtaskpool *pool)
{
    xtaskpool *p = mutablePool(pool);
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    bool usable;
    {
        StateLock control(&p->ControlLock);
        usable = p->Live && p->Refs > 0 && !p->Claim;
    }
    if (!usable) {
        tuzRaiseState();
        return false;
    }
    return onWorkerOf(p);
}

bool tuzTaskPoolDestroy(xtaskpool *pool) { return destroyPool(pool); }

bool tuzTaskPoolLeaseAcquire(xtaskpool *pool)
{
    if (!pool) {
        tuzRaiseArgument();
        return false;
    }
    bool ok;
    {
        StateLock control(&pool->ControlLock);
        ok = pool->Live && !pool->Retired && !pool->Retiring && !pool->Joining && !pool->StopRequested &&
             !pool->Claim && pool->Refs > 0 && pool->Refs < UINT64_MAX && pool->Leases < UINT64_MAX;
        if (ok) {
            pool->Refs++;
            pool->Leases++;
        }
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

void tuzTaskPoolLeaseRelease(xtaskpool *pool)
{
    if (!pool)
        return;
    StateLock control(&pool->ControlLock);
    if (pool->Leases == 0)
        brokenInvariant();
    pool->Leases--;
    dropRefLocked(pool, control);
}

void tuzTaskPoolPostNode(xtaskpool *pool, xtasktailnode *node, void (*callback)(ptr data), ptr data)
{
    if (!callback)
        brokenInvariant();
    if (!pool || !node) {
        callback(data);
        return;
    }
    if (!enter(pool, Entry::Call))
        brokenInvariant();
    bool stopped;
    {
        StateLock queue(&pool->QueueLock);
        // Workers told to stop may all be gone: such a node runs here.
        stopped = pool->Stop;
        if (!stopped) {
            node->Next = nullptr;
            node->Callback = callback;
            node->Data = data;
            if (pool->TailTail)
                pool->TailTail->Next = node;
            else
                pool->TailHead = node;
            pool->TailTail = node;
            pool->PendingTails++;
            wakeForWorkLocked(pool);
        }
    }
    if (stopped)
        callback(data);
    else
        announceArrival(pool);
    leave(pool);
}

}  // extern "C"

/* ---- collector views of pools ---- */

namespace {

xtaskpool *poolOf(const void *data) { return static_cast<xtaskpool *>(const_cast<void *>(data)); }

bool fifoConsistentLocked(const xtaskpool *p)
{
    size_t n = 0;
    for (const xtaskjob *job = p->FifoHead; job; job = job->QueueNext) {
        if (++n > p->FifoLength || !job->Queued || job->Running || job->Done || job->RunningPrev ||
            job->RunningNext || p->RunningHead == job)
            return false;
    }
    return n == p->FifoLength && p->FifoLength == p->Queued;
}

/* Count certifies a pool (live, idle, its queue consistent); Trace reports
 * the exit context and the queued jobs. */
struct PoolSpec {
    using Type = xtaskpool;
    static bool certified(const xtaskpool *) { return true; }

    static bool count(xtaskpool *p, size_t *count)
    {
        uint64_t refs;
        bool joined;
        {
            TuzMutexGuard control(&p->ControlLock);
            if (!p->Live || p->Refs == 0 || p->Entries || p->Joining || p->Destroying || p->Retiring || p->Claimed ||
                (p->StopRequested && !p->Joined) || (!p->ExitData != !p->ExitPolicy))
                return false;
            if (p->Retired) {
                if (!p->Joined || p->Workers)
                    return false;
            } else {
                for (uint32_t i = 0; i < p->WorkersStarted; ++i) {
                    const TaskWorker &w = p->Workers[i];
                    if (w.Pool != p || !w.Thread || (p->Joined && (!w.Exited || w.Parked)))
                        return false;
                }
            }
            refs = p->Refs;
            joined = p->Joined;
        }
        TuzMutexGuard queue(&p->QueueLock);
        if (p->Running || p->PendingTails || p->RunningTails || !fifoConsistentLocked(p) ||
            (p->Retired && (!joined || !p->Closed)))
            return false;
        *count = refs > SIZE_MAX ? SIZE_MAX : (size_t)refs;
        return true;
    }

    static bool edges(xtaskpool *p, tuzownershipvisitor visitor, ptr context)
    {
        {
            TuzMutexGuard control(&p->ControlLock);
            if (p->ExitPolicy && !visitor(tuzownershipref{p->ExitData, p->ExitPolicy->Ops}, context))
                return false;
        }
        TuzMutexGuard queue(&p->QueueLock);
        for (const xtaskjob *job = p->FifoHead; job; job = job->QueueNext)
            if (!visitor(tuz::task::jobOwnership(job), context))
                return false;
        return true;
    }

    static bool busy(xtaskpool *p)
    {
        bool stopping;
        {
            TuzMutexGuard control(&p->ControlLock);
            if (!p->Live || p->Refs == 0 || p->Claimed || p->Retired)
                return false;
            if (p->Entries || p->Joining || p->Destroying || p->Retiring)
                return true;
            stopping = p->StopRequested && !p->Joined;
        }
        TuzMutexGuard queue(&p->QueueLock);
        return stopping || p->Running || p->PendingTails || p->RunningTails;
    }

    static bool hold(xtaskpool *p)
    {
        StateLock control(&p->ControlLock);
        if (p->Claimed || p->Refs == 0 || p->Refs == UINT64_MAX)
            return false;
        p->Refs++;
        return true;
    }

    static void drop(xtaskpool *p)
    {
        StateLock control(&p->ControlLock);
        dropRefLocked(p, control);
    }

    static bool claim(xtaskpool *p, const void *token)
    {
        StateLock control(&p->ControlLock);
        if (!token || p->Claimed || p->Leases || (p->Claim && p->Claim != token))
            return false;
        p->Claim = token;
        return true;
    }

    static void restore(xtaskpool *p, const void *token)
    {
        StateLock control(&p->ControlLock);
        if ((p->Claim && p->Claim != token) || p->Claimed)
            brokenInvariant();
        p->Claim = nullptr;
    }

    static bool ready(xtaskpool *p)
    {
        {
            TuzMutexGuard control(&p->ControlLock);
            if (!p->Joined || p->Joining || p->Destroying || p->Retiring || p->Entries || p->Leases)
                return false;
        }
        TuzMutexGuard queue(&p->QueueLock);
        return p->Closed && idleLocked(p);
    }

    static void clear(xtaskpool *p, const void *token)
    {
        if (!ready(p))
            brokenInvariant();
        StateLock control(&p->ControlLock);
        if (p->Claim != token || p->Claimed)
            brokenInvariant();
        p->Claimed = true;
    }

    static bool finish(xtaskpool *p, const void *token)
    {
        {
            TuzMutexGuard control(&p->ControlLock);
            if (!token || p->Claim != token || !p->Claimed)
                return false;
        }
        return retire(p);
    }

    /* The non-blocking join on the collector's behalf, with Close forced
     * instead of required. It never cancels work. */
    static tuzownershipprepareresult prepare(xtaskpool *p, const void *token)
    {
        {
            TuzMutexGuard control(&p->ControlLock);
            if (!token || p->Claim != token || p->Claimed)
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            if (p->Entries || p->Leases || p->Joining || p->Destroying || p->Retiring)
                return TUZ_OWNERSHIP_PREPARE_BUSY;
            if (p->Joined)
                return TUZ_OWNERSHIP_PREPARE_READY;
        }
        closeQueue(p);
        tuzownershipscope freeze = {};
        if (!tuzOwnershipFreezeTryBegin(&freeze))
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        bool idle, exited = true;
        {
            StateLock queue(&p->QueueLock);
            idle = idleLocked(p);
            if (idle) {
                p->Stop = true;
                tuzCondBroadcast(&p->Work);
                for (uint32_t i = 0; i < p->WorkersStarted; ++i)
                    exited = exited && p->Workers[i].Exited && !p->Workers[i].Parked;
            }
        }
        bool join = false;
        if (idle) {
            StateLock control(&p->ControlLock);
            p->StopRequested = true;
            if (exited && !p->Entries && !p->Leases && !p->Joining) {
                p->Joining = true;
                join = true;
            }
        }
        tuzOwnershipScopeEnd(&freeze);
        if (!join)
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        TuzErrorAside aside;
        if (joinNow(p) == XWAIT_ERROR)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        TuzMutexGuard control(&p->ControlLock);
        return p->Joined ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using Pool = tuz::core::Ownership<PoolSpec>;

}  // namespace

extern "C" {

tuzownershipref tuzTaskPoolOwnership(const xtaskpool *pool) { return Pool::ref(pool); }

const tuzownershipquiescencev1 *tuzTaskPoolOwnershipQuiescenceV1Get(void) { return &Pool::kQuiescence; }

const tuzownershipadapterv1 *tuzTaskPoolOwnershipAdapterV2(tuzownershipref ref,
                                                           const xtaskpoolworkerexitownershipv1 *const *policies,
                                                           size_t count, const tuzownershippreparationv1 **out)
{
    if (ref.Ops != &Pool::kOps || !ref.Data || !out || (count && !policies))
        return nullptr;
    const xtaskpool *p = poolOf(ref.Data);
    const xtaskpoolworkerexitownershipv1 *policy;
    {
        TuzMutexGuard control(&mutablePool(p)->ControlLock);
        policy = p->ExitPolicy;
    }
    size_t refs;
    if ((policy && !tuz::core::policyListed(policy, policies, count)) || !Pool::count(p, &refs))
        return nullptr;
    *out = &Pool::kPreparation;
    return &Pool::kAdapter;
}

const tuzownershipadapterv1 *tuzTaskPoolOwnershipAdapterV1(tuzownershipref ref,
                                                           const tuzownershippreparationv1 **out)
{
    return tuzTaskPoolOwnershipAdapterV2(ref, nullptr, 0, out);
}

}  // extern "C"
