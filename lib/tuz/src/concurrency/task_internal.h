/* Internal half of the task module: the job record every runner shares (pool
 * workers, coroutines, the network engine through the tuzTaskJob calls), the
 * pool and group records the collector views read, the lease and tail-node
 * calls asynchronous files use, and the scoped lock all of them take. */
#ifndef TUZ_TASK_INTERNAL_H
#define TUZ_TASK_INTERNAL_H

#include <tuz/task.h>
#include <tuz/sync.h>
#include <tuz/thread.h>

#include "concurrency/sync_internal.h"

/* A caller-owned record posted to run on a pool worker (close and release
 * work of asynchronous files); it keeps the pool from being idle. */
typedef struct xtasktailnode {
    struct xtasktailnode *Next;
    void (*Callback)(ptr data);
    ptr Data;
} xtasktailnode;

TUZ_BEGIN_DECLS

/* A lease keeps the pool's workers for a client that will post tail nodes:
 * Destroy answers false while one is held. */
bool tuzTaskPoolLeaseAcquire(xtaskpool *pool);
void tuzTaskPoolLeaseRelease(xtaskpool *pool);
/* Without pool or node the callback runs at once on the caller's thread. */
void tuzTaskPoolPostNode(xtaskpool *pool, xtasktailnode *node, void (*callback)(ptr data),
                         ptr data);

TUZ_END_DECLS

struct xtaskjob {
    xtaskjob *QueueNext;
    xtaskjob *RunningPrev;
    xtaskjob *RunningNext;
    xtaskproc Proc;
    ptr Data;
    xfuturefreeproc DataDestroy; /* cleared once called */
    ptr DestroyContext;
    xfutureownershiptrace ResultTrace;
    const xfuturepayloadownershipv1 *ResultPolicy;
    const xtaskdataownershipv1 *DataPolicy;
    volatile int32_t Refs; /* worker side + the pending future's producer */
    const void *Claim;
    bool Queued;
    bool Running;
    bool Done;
    bool Released;
    bool Claimed;
    bool Releasing;
    xfuture *Future;
    xpromise *Promise;
    xcancel *Token; /* the promise's token, child of xtaskargs.Cancel */
    bool CancelSent; /* pool cancel requested it while running */
};

struct TaskWorker {
    xtaskpool *Pool;
    xthread *Thread;
    bool Parked;
    bool Exited;
};

struct xtaskpool {
    xmutex QueueLock;
    xmutex ControlLock;
    xcond Work;     /* workers sleep on it */
    xcond Drained;  /* waiters for idleness */
    xcond Capacity; /* blocked submitters */
    TaskWorker *Workers;
    uint32_t ThreadCount;
    uint32_t WorkersStarted;
    size_t QueueLimit;
    size_t StackSize;

    /* Under QueueLock. */
    size_t FifoLength;
    size_t Queued; /* FIFO plus purged or cancelled jobs not yet settled */
    size_t Running;
    size_t PendingTails;
    size_t RunningTails;
    uint64_t Submitted;
    uint64_t Completed;
    uint64_t Succeeded;
    uint64_t Failed;
    uint64_t Cancelled;
    uint64_t Rejected;
    bool Closed;
    bool Cancelling;
    bool Stop;
    uint32_t ParkedWorkers;   /* asleep on Work */
    uint32_t WakingWorkers;   /* signalled on Work, not yet back */
    uint32_t CapacityWaiters; /* submitters asleep on Capacity */
    xtaskjob *FifoHead;
    xtaskjob *FifoTail;
    xtaskjob *RunningHead;
    xtasktailnode *TailHead;
    xtasktailnode *TailTail;

    /* Atomic, apart from the fields written under the lock: spinning
     * workers read Arrivals, which only submitters write, and race for
     * Claims; SpinningWorkers is read under the lock, changed outside it
     * (a worker that stops watching always looks at the queue under the
     * lock before it sleeps). */
    char ArrivalsLine[64];
    uint32_t Arrivals; /* bumped per queued job or tail */
    char ClaimsLine[64];
    uint32_t Claims;          /* arrivals taken or claimed by a watcher */
    uint32_t SpinningWorkers; /* watching for a moment before they sleep */
    char ControlLine[64];

    /* Under ControlLock. */
    uint64_t Refs;
    uint64_t Entries; /* native entries in progress */
    uint64_t Leases;
    ptr ExitData;
    const xtaskpoolworkerexitownershipv1 *ExitPolicy;
    const void *Claim;
    bool Live;
    bool OwnerHeld;
    bool Destroying;
    bool Joining;
    bool StopRequested;
    bool Joined;
    bool Retiring;
    bool Retired;
    bool Claimed;
};

struct TaskGroupItem;

struct xtaskgroup {
    volatile int32_t Refs;
    xmutex Lock;
    xcancel *Token; /* child of xtaskgroupconfig.Cancel */
    xcancelwatch *Watch; /* the group's own watch on Token */
    xfuture *Done;
    xpromise *DonePromise; /* NULL once Done is being published */
    TaskGroupItem *ActiveHead;
    size_t Limit;
    size_t Active;
    size_t Reserving;
    uint32_t CancelOn;
    uint64_t Added; /* also the index of the next tracked item */
    uint64_t Completed;
    uint64_t Succeeded;
    uint64_t Failed;
    uint64_t Cancelled;
    uint64_t ClosedItems;
    uint64_t Rejected;
    size_t FirstIndex;
    xfuturestate FirstState;
    xerror *FirstError;
    bool Closed;
    bool Cancelling;
    uint32_t Busy; /* callbacks and dispatches in progress */
    bool Claimed;
    const void *Claim;
};

struct TaskGroupItem {
    volatile int32_t Refs; /* the active list + the future watch + temporary holds */
    TaskGroupItem *Prev;
    TaskGroupItem *Next;
    TaskGroupItem *CloseNext;
    TaskGroupItem *CancelNext;
    xtaskgroup *Group;  /* counted */
    xtaskgroup *Child;  /* counted; items made by tuzTaskGroupChild */
    xfuture *Future;    /* counted */
    xfuturewatch Watch;
    bool IsActive;
    bool Reserved;
    bool CloseSent;
    bool CancelSent;
    bool Tracking;
    bool Claimed;
    size_t Index;
    const void *Claim;
};

namespace tuz::task {

/* Everything a job is made from. */
struct JobSpec {
    xtaskproc Proc;
    ptr Data;
    const xtaskargs *Args;
    const xtaskdataownershipv1 *DataPolicy;
    const xfuturepayloadownershipv1 *ResultPolicy;
    xfutureownershiptrace ResultTrace;
};

enum class RunMode { Normal, Cancel, Fail };

/* A job (count 2, bound as its promise's producer) and *future; NULL with
 * the current error. */
xtaskjob *jobCreate(const JobSpec &spec, xfuture **future);
bool jobMarkQueued(xtaskjob *job);
/* Runs or settles the job once on this thread with a fresh error cell and
 * scratch arena; the data destroy runs before the future settles. Returns
 * the future's state afterwards. A job run twice ends the process. */
xfuturestate jobRun(xtaskjob *job, RunMode mode, const xerror *failure);
/* Drops the runner's duties once: the data destroy unless refused, the token
 * and the promise, the future reference too when refused. */
void jobRelease(xtaskjob *job, bool refused);
/* jobRelease in two steps for a runner that keeps the job on a list others
 * read under its lock: the token and the runner's reference stay until
 * jobDrop, called once the job is off that list. */
void jobReleaseListed(xtaskjob *job);
void jobDrop(xtaskjob *job);

/* Waiting pool admission up to an absolute deadline (tuzTimer seconds,
 * +infinity for none); token may be NULL. */
xfuture *submitUntil(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                     double deadline, xcancel *token);

bool dataPolicyValid(const xtaskdataownershipv1 *policy);
/* The collector's reference of a job (the ops its promise is bound with). */
tuzownershipref jobOwnership(const xtaskjob *job);
bool resultPolicyValid(const xfuturepayloadownershipv1 *policy);

using StateLock = TuzStateLock;

}  // namespace tuz::task

#endif
