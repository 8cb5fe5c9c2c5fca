/* Tasks: procedures whose outcome settles an xfuture. An xtaskpool runs them
 * on a fixed set of worker threads fed by one bounded FIFO; tuzTaskCo runs
 * one as a detached coroutine of a scheduler; the job calls let an engine
 * with threads of its own run the same job record. An xtaskgroup tracks a set
 * of futures that belong together: one shared cancel token, a limit of
 * active items, sibling cancellation, counters, the first failure and one
 * Done future that resolves once the group is closed and empty. */
#ifndef TUZ_TASK_H
#define TUZ_TASK_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/wait.h>
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/coroutine.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TASK
#define TUZ_FEATURE_TASK 1
#endif
#else
#if defined(TUZ_FEATURE_TASK) && (!defined(TUZ_FEATURE_FUTURE) || !defined(TUZ_FEATURE_COROUTINE))
#error "TUZ_FEATURE_TASK requires future and coroutine"
#endif
#endif

#ifdef TUZ_FEATURE_TASK

TUZ_BEGIN_DECLS

typedef struct xtaskpool xtaskpool;
typedef struct xtaskjob xtaskjob;
typedef struct xtaskgroup xtaskgroup;

/* Stated by every task procedure; never inferred from a leftover error. */
typedef enum xtaskoutcome {
    XTASK_SUCCESS = 0,
    XTASK_FAILED = 1,
    XTASK_CANCELLED = 2
} xtaskoutcome;

/* The successful result: with Destroy NULL the value is borrowed, with
 * Destroy set value and destructor move to the future. */
typedef struct xtaskvalue {
    ptr Value;
    xfuturefreeproc Destroy;
    ptr DestroyData;
} xtaskvalue;

/* Borrows the token and the data; *result is zeroed before the call. */
typedef xtaskoutcome (*xtaskproc)(xcancel *cancel, ptr data, xtaskvalue *result);

/* NULL means all fields zero. Destroy(data, DestroyData) runs exactly once
 * for an accepted task, before its future settles; never for a refused one. */
typedef struct xtaskargs {
    xcancel *Cancel; /* parent of the task's token, may be NULL */
    xfuturefreeproc Destroy;
    ptr DestroyData;
} xtaskargs;

/* The one data reference a job takes over; Drop(data, NULL) consumes it. */
typedef struct xtaskdataownershipv1 {
    size_t size;
    xtaskproc Proc;
    xfuturefreeproc Drop;
    const tuzownershipops *Ops;
} xtaskdataownershipv1;

#define TUZ_TASK_POOL_THREAD_LIMIT 256u
#define TUZ_TASK_POOL_QUEUE_LIMIT_DEFAULT ((size_t)1024)

/* Zero fields take defaults: the processor count (at most 256), a queue of
 * 1024 and the platform's thread stack. A NULL config means all defaults. */
typedef struct xtaskpoolconfig {
    uint32_t Threads;
    size_t QueueLimit;
    size_t StackSize;
} xtaskpoolconfig;

typedef struct xtaskpoolstats {
    uint32_t Threads;
    size_t QueueLimit;
    size_t Queued;
    size_t Running;
    uint64_t Submitted;
    uint64_t Completed; /* = Succeeded + Failed + Cancelled */
    uint64_t Succeeded;
    uint64_t Failed;
    uint64_t Cancelled;
    uint64_t Rejected;
    bool Closed;
    bool Cancelling;
} xtaskpoolstats;

/* One pool-owned context shared by all workers: Exit(data) runs on each
 * worker as it stops, Drop(data, NULL) once when the workers are retired. */
typedef struct xtaskpoolworkerexitownershipv1 {
    size_t size;
    void (*Exit)(ptr data);
    xfuturefreeproc Drop;
    const tuzownershipops *Ops;
} xtaskpoolworkerexitownershipv1;

/* ---- task pools ---- */

xtaskpool *tuzTaskPoolCreate(const xtaskpoolconfig *config);
xtaskpool *tuzTaskPoolCreateOwnedExitV1(const xtaskpoolconfig *config, ptr data,
                                        const xtaskpoolworkerexitownershipv1 *policy);
/* Immediate admission: a full queue refuses with AGAIN. The future is a new
 * reference; on failure the data stays with the caller. */
xfuture *tuzTaskSubmit(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args);
xfuture *tuzTaskSubmitTraced(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                             xfutureownershiptrace resultTrace);
xfuture *tuzTaskSubmitOwnedPolicyV1(xtaskpool *pool, xtaskproc proc, ptr data,
                                    const xtaskargs *args,
                                    const xfuturepayloadownershipv1 *resultPolicy);
xfuture *tuzTaskSubmitOwnedJobV1(xtaskpool *pool, ptr data, xcancel *cancel,
                                 const xtaskdataownershipv1 *dataPolicy,
                                 const xfuturepayloadownershipv1 *resultPolicy);
/* Waiting admission: blocks for queue room (milliseconds, TUZ_WAIT_FOREVER
 * for none); the caller's token ends the wait, never an accepted task. */
xfuture *tuzTaskSubmitWait(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args);
xfuture *tuzTaskSubmitFor(xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                          int64_t timeout);
xfuture *tuzTaskSubmitForCancel(xtaskpool *pool, xtaskproc proc, ptr data,
                                const xtaskargs *args, int64_t timeout, xcancel *cancel);
bool tuzTaskPoolClose(xtaskpool *pool);
bool tuzTaskPoolCancel(xtaskpool *pool);
/* Waits until a closed pool is idle. */
xwaitresult tuzTaskPoolWait(xtaskpool *pool);
xwaitresult tuzTaskPoolWaitFor(xtaskpool *pool, int64_t timeout);
xwaitresult tuzTaskPoolWaitForCancel(xtaskpool *pool, int64_t timeout, xcancel *cancel);
bool tuzTaskPoolGet(const xtaskpool *pool, xtaskpoolstats *stats);
/* Non-blocking stop and join of a closed pool: OK once every worker is
 * joined, TIMEOUT (no error) while busy. */
xwaitresult tuzTaskPoolTryJoinV1(xtaskpool *pool);
bool tuzTaskPoolIsCurrentWorkerV1(const xtaskpool *pool);
/* Closes, drains, joins and retires; false (the pool stays valid, call
 * again) while that cannot complete. NULL is true. */
bool tuzTaskPoolDestroy(xtaskpool *pool);

/* Collector views of pools; call them while holding a freeze of the whole
 * graph. V2 admits a pool whose exit policy is one of the listed pointers. */
tuzownershipref tuzTaskPoolOwnership(const xtaskpool *pool);
const tuzownershipquiescencev1 *tuzTaskPoolOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTaskPoolOwnershipAdapterV1(tuzownershipref ref,
                                                           const tuzownershippreparationv1 **out);
const tuzownershipadapterv1 *tuzTaskPoolOwnershipAdapterV2(tuzownershipref ref,
                                                           const xtaskpoolworkerexitownershipv1 *const *policies,
                                                           size_t count, const tuzownershippreparationv1 **out);
/* Runs the task as a detached coroutine of sched (NULL: the calling
 * coroutine's scheduler); callable from any thread. */
xfuture *tuzTaskCo(xcosched *sched, xtaskproc proc, ptr data, const xtaskargs *args,
                   size_t stackSize);
const xfutureproducerownershipv1 *tuzTaskProducerPolicyV1Get(void);
/* Collector view of a job reached through its promise or its pool's queue:
 * the job adapter when its data policy is one of the listed pointers. */
const tuzownershipadapterv1 *tuzTaskOwnershipAdapterV1(tuzownershipref ref,
                                                       const xtaskdataownershipv1 *const *policies, size_t count,
                                                       const tuzownershippreparationv1 **preparation);

/* ---- task jobs, for engines that run them on threads of their own ----
 * Create makes the job and its future (*future, the caller's reference once
 * the job is accepted). Run, Cancel or Fail settle it once on the calling
 * thread and return the future's state; Release ends the engine's hold.
 * Release with refused = true is for a job that was never accepted: the data
 * destroy is not called and the future reference from Create is dropped. */
xtaskjob *tuzTaskJobCreate(xtaskproc proc, ptr data, const xtaskargs *args, xfuture **future);
/* With a data policy the procedure is the policy's Proc (proc NULL or equal)
 * and the data destroy its Drop; args->Destroy must then be NULL. */
xtaskjob *tuzTaskJobCreateEx(xtaskproc proc, ptr data, const xtaskargs *args,
                             const xtaskdataownershipv1 *dataPolicy,
                             const xfuturepayloadownershipv1 *resultPolicy, xfuture **future);
bool tuzTaskJobMarkQueued(xtaskjob *job);
xfuturestate tuzTaskJobRun(xtaskjob *job);
xfuturestate tuzTaskJobCancel(xtaskjob *job);
/* error NULL fails the future with the INTERNAL preset. */
xfuturestate tuzTaskJobFail(xtaskjob *job, const xerror *error);
void tuzTaskJobRelease(xtaskjob *job, bool refused);

/* ---- task groups ---- */

#define TUZ_TASK_GROUP_CANCEL_ON_FAILED 0x1u
#define TUZ_TASK_GROUP_CANCEL_ON_CANCELLED 0x2u
#define TUZ_TASK_GROUP_CANCEL_ON_CLOSED 0x4u
#define TUZ_TASK_GROUP_CANCEL_ON_STOPPED 0x7u

/* NULL means all zero: no limit, no sibling cancellation, an independent
 * cancel source. */
typedef struct xtaskgroupconfig {
    xcancel *Cancel; /* parent of the group's token, may be NULL */
    size_t Limit;    /* active items at once; 0 = unlimited */
    uint32_t CancelOn;
} xtaskgroupconfig;

/* Returns a new future reference, or NULL leaving its own current error. */
typedef xfuture *(*xtaskgroupstartproc)(ptr data);

typedef struct xtaskgroupstats {
    size_t Active;
    uint64_t Added;
    uint64_t Completed;
    uint64_t Succeeded;
    uint64_t Failed;
    uint64_t Cancelled;
    uint64_t Closed;
    uint64_t Rejected;
    size_t FirstIndex; /* SIZE_MAX: no item ended badly */
    xfuturestate FirstState;
    bool Accepting;
    bool Cancelling;
} xtaskgroupstats;

typedef struct xtaskgroupwaitv1 {
    size_t size;
    xpromise *Output;
    size_t Count;
} xtaskgroupwaitv1;

typedef bool (*xtaskgroupwaitvisitorv1)(xfuture *source, ptr context);

xtaskgroup *tuzTaskGroupCreate(const xtaskgroupconfig *config);
xtaskgroup *tuzTaskGroupChild(xtaskgroup *parent, const xtaskgroupconfig *config);
bool tuzTaskGroupAdd(xtaskgroup *group, xfuture *future);
xfuture *tuzTaskGroupStart(xtaskgroup *group, xtaskgroupstartproc proc, ptr data);
xfuture *tuzTaskGroupSubmit(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                            const xtaskargs *args);
xfuture *tuzTaskGroupSubmitWait(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                                const xtaskargs *args);
xfuture *tuzTaskGroupSubmitFor(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                               const xtaskargs *args, int64_t timeout);
xfuture *tuzTaskGroupSubmitForCancel(xtaskgroup *group, xtaskpool *pool, xtaskproc proc,
                                     ptr data, const xtaskargs *args, int64_t timeout,
                                     xcancel *cancel);
xfuture *tuzTaskGroupCo(xtaskgroup *group, xcosched *sched, xtaskproc proc, ptr data,
                        const xtaskargs *args, size_t stackSize);
bool tuzTaskGroupClose(xtaskgroup *group);
bool tuzTaskGroupCancel(xtaskgroup *group);
xfuture *tuzTaskGroupFuture(const xtaskgroup *group);
/* Closes the group and waits for Done. */
xwaitresult tuzTaskGroupWait(xtaskgroup *group);
xwaitresult tuzTaskGroupWaitFor(xtaskgroup *group, int64_t timeout);
xwaitresult tuzTaskGroupWaitForCancel(xtaskgroup *group, int64_t timeout, xcancel *cancel);
bool tuzTaskGroupGet(const xtaskgroup *group, xtaskgroupstats *stats);
/* Borrowed for the group's lifetime; NULL when no item failed. */
const xerror *tuzTaskGroupError(const xtaskgroup *group);
xcancel *tuzTaskGroupCancelToken(const xtaskgroup *group);
void tuzTaskGroupDestroy(xtaskgroup *group);
const xfuturewatchownershipv1 *tuzTaskGroupWatchPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzTaskGroupCancelPolicyV1Get(void);
const xfutureproducerownershipv1 *tuzTaskGroupProducerPolicyV1Get(void);

/* Collector views of groups and their tracking items; call them while
 * holding a freeze of the whole graph. */
tuzownershipref tuzTaskGroupOwnership(const xtaskgroup *group);
const tuzownershipquiescencev1 *tuzTaskGroupOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzTaskGroupItemOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzTaskGroupOwnershipAdapterV1(tuzownershipref ref,
                                                            const tuzownershipfinishv1 **completion);
const tuzownershipadapterv1 *tuzTaskGroupOwnershipAdapterV2(tuzownershipref ref,
                                                            const tuzownershippreparationv1 **preparation,
                                                            const tuzownershipfinishv1 **completion);
/* For a closed group claimed by `token` whose active items are all pending
 * and claimed by the same token: visits each item's future (newest first)
 * and describes the wait without allocating or taking a reference. */
bool tuzTaskGroupWaitV1(tuzownershipref ref, const void *token, xtaskgroupwaitv1 *out,
                        xtaskgroupwaitvisitorv1 visitor, ptr context);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TASK */

#endif
