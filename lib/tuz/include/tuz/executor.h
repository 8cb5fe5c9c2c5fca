/* The work-stealing executor: a bounded pool of worker threads for
 * fire-and-forget procedures, with no futures and no cancellation of running
 * work. Each worker owns a FIFO of item slots preallocated at creation, so
 * admission allocates nothing; a submission goes to the submitter's own
 * queue on a worker, else to a round-robin choice, and idle workers steal
 * the oldest item of the others. An accepted item's data is destroyed
 * exactly once; a refused one stays with the caller. */
#ifndef TUZ_EXECUTOR_H
#define TUZ_EXECUTOR_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/wait.h>
#include <tuz/thread.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_EXECUTOR
#define TUZ_FEATURE_EXECUTOR 1
#endif
#else
#if defined(TUZ_FEATURE_EXECUTOR) && (!defined(TUZ_FEATURE_THREAD) || !defined(TUZ_FEATURE_WAIT))
#error "TUZ_FEATURE_EXECUTOR requires thread and wait"
#endif
#endif

#ifdef TUZ_FEATURE_EXECUTOR

TUZ_BEGIN_DECLS

typedef struct xexecutor xexecutor;

#define TUZ_EXECUTOR_THREAD_LIMIT 256u
#define TUZ_EXECUTOR_QUEUE_LIMIT_DEFAULT ((size_t)1024)

/* The current error is valid only during one item; it is cleared after. */
typedef void (*xexecutorproc)(ptr data);
/* Runs exactly once, after the procedure or when a queued item is cancelled. */
typedef void (*xexecutorfreeproc)(ptr data, ptr context);

/* One item of a batch, borrowed during the call. */
typedef struct xexecutoritem {
    xexecutorproc Proc;
    ptr Data;
    xexecutorfreeproc Destroy;
    ptr DestroyContext;
} xexecutoritem;

/* Certified data: one reference per item, Drop(data, NULL) consumes it. */
typedef struct xexecutordataownershipv1 {
    size_t size;
    xexecutorproc Proc;
    xexecutorfreeproc Drop;
    const tuzownershipops *Ops;
} xexecutordataownershipv1;

typedef struct xexecutorowneditemv1 {
    ptr Data;
    const xexecutordataownershipv1 *Policy;
} xexecutorowneditemv1;

/* One context shared by all workers; each runs Exit(data) as it stops. */
typedef struct xexecutorworkerexitownershipv1 {
    size_t size;
    xexecutorproc Exit;
    xexecutorfreeproc Drop;
    const tuzownershipops *Ops;
} xexecutorworkerexitownershipv1;

/* Zero fields take defaults: the processor count and 1024 items per worker.
 * A NULL config means all defaults. */
typedef struct xexecutorconfig {
    uint32_t Threads;  /* 1..256 once resolved */
    size_t QueueLimit; /* per worker, below 2^32 */
    size_t StackSize;  /* 0: the platform's default */
} xexecutorconfig;

typedef struct xexecutorstats {
    uint32_t Threads;
    size_t QueueLimit;
    size_t Queued;
    size_t Running;
    uint64_t Submitted;
    uint64_t Completed;
    uint64_t Executed;
    uint64_t Stolen;
    uint64_t Cancelled;
    uint64_t Rejected;
    bool Closed;
    bool Cancelling;
} xexecutorstats;

xexecutor *tuzExecutorCreate(const xexecutorconfig *config);
/* Takes one reference to data; the workers stop by themselves once the
 * executor is closed and drained. Failure calls neither Exit nor Drop. */
xexecutor *tuzExecutorCreateOwnedExitV1(const xexecutorconfig *config, ptr data,
                                        const xexecutorworkerexitownershipv1 *policy);

bool tuzExecutorSubmit(xexecutor *executor, xexecutorproc proc, ptr data,
                       xexecutorfreeproc destroy, ptr context);
/* All items or none; no order of execution is promised. */
bool tuzExecutorSubmitBatch(xexecutor *executor, const xexecutoritem *items, size_t count);
bool tuzExecutorSubmitOwnedV1(xexecutor *executor, ptr data, const xexecutordataownershipv1 *policy);
bool tuzExecutorSubmitOwnedBatchV1(xexecutor *executor, const xexecutorowneditemv1 *items,
                                   size_t count);

/* Stops admission; accepted work drains. */
bool tuzExecutorClose(xexecutor *executor);
/* Closes and destroys every queued item on the calling thread; running
 * items finish. */
bool tuzExecutorCancel(xexecutor *executor);
/* Until a closed executor has drained (exit hooks included). Refused with
 * STATE from the executor's own workers. */
xwaitresult tuzExecutorWait(xexecutor *executor);
xwaitresult tuzExecutorWaitFor(xexecutor *executor, int64_t milliseconds);
bool tuzExecutorGet(const xexecutor *executor, xexecutorstats *out);
/* On this executor's workers and its cancelling threads; never raises. */
bool tuzExecutorIsCurrent(const xexecutor *executor);
/* Closes, drains, joins and retires the workers. NULL → true; false with
 * STATE from a worker or while another call is in progress. */
bool tuzExecutorDestroy(xexecutor *executor);

/* Collector views of executors and their item slots; call them while
 * holding a freeze of the whole graph. */
tuzownershipref tuzExecutorOwnership(const xexecutor *executor);
const tuzownershipquiescencev1 *tuzExecutorOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzExecutorJobOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzExecutorOwnershipAdapterV1(tuzownershipref ref,
                                                           const tuzownershippreparationv1 **out);
const tuzownershipadapterv1 *tuzExecutorOwnershipAdapterV2(tuzownershipref ref,
                                                           const xexecutorworkerexitownershipv1 *const *policies,
                                                           size_t count, const tuzownershippreparationv1 **out);
const tuzownershipadapterv1 *tuzExecutorJobOwnershipAdapterV1(tuzownershipref ref,
                                                              const xexecutordataownershipv1 *const *policies,
                                                              size_t count, const tuzownershippreparationv1 **out);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_EXECUTOR */

#endif
