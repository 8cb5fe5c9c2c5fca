/* Tasks on network workers: runs a body on a chosen engine worker, now or
 * after a delay, and reports it through a task future. It is how code
 * outside the engine gets onto a stream's or listener's worker, where the
 * worker-only operations are allowed. The body borrows the worker, the
 * cancel token and its data and must not block the worker. */
#ifndef TUZ_TASK_NET_H
#define TUZ_TASK_NET_H

#include <tuz/core.h>
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/task.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TASK_NET
#define TUZ_FEATURE_TASK_NET 1
#endif
#else
#if defined(TUZ_FEATURE_TASK_NET) && (!defined(TUZ_FEATURE_NET) || !defined(TUZ_FEATURE_TASK))
#error "TUZ_FEATURE_TASK_NET requires net and task"
#endif
#endif

#ifdef TUZ_FEATURE_TASK_NET

TUZ_BEGIN_DECLS

#define XTASK_NET_ERROR_DOMAIN "tuz.task.net"

/* Codes of the "tuz.task.net" domain; a failed engine timer uses its
 * result as the code. */
typedef enum xtaskneterror {
    XTASK_NET_ERROR_STOPPED = 2
} xtaskneterror;

/* *result is zeroed before the call. */
typedef xtaskoutcome (*xtasknetproc)(xnetworker *worker, xcancel *cancel, ptr data, xtaskvalue *result);

/* One owned data reference handed over only when the engine accepted the
 * task; Drop(data, NULL) retires it before the future settles. */
typedef struct xtasknetdataownershipv1 {
    size_t size; /* 32 */
    xtasknetproc Proc;
    xfuturefreeproc Drop;
    const tuzownershipops *Ops;
} xtasknetdataownershipv1;

/* On worker affinity % the worker count; the task's future, or NULL with
 * the error (the data and token then stay the caller's). Time-outs are
 * relative milliseconds. */
xfuture *tuzTaskNet(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data, const xtaskargs *args);
xfuture *tuzTaskNetAfter(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                         const xtaskargs *args, int64_t timeout);
xfuture *tuzTaskNetFor(xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                       const xtaskargs *args, int64_t timeout);
xfuture *tuzTaskGroupNet(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc, ptr data,
                         const xtaskargs *args);
xfuture *tuzTaskGroupNetAfter(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc,
                              ptr data, const xtaskargs *args, int64_t timeout);
xfuture *tuzTaskGroupNetFor(xtaskgroup *group, xnetengine *engine, uint32_t affinity, xtasknetproc proc,
                            ptr data, const xtaskargs *args, int64_t timeout);
/* The body is dataPolicy->Proc; resultPolicy describes the success value. */
xfuture *tuzTaskNetDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                const xtasknetdataownershipv1 *dataPolicy,
                                const xfuturepayloadownershipv1 *resultPolicy);
xfuture *tuzTaskNetAfterDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                     const xtasknetdataownershipv1 *dataPolicy,
                                     const xfuturepayloadownershipv1 *resultPolicy, int64_t timeout);
xfuture *tuzTaskNetForDataPolicyV1(xnetengine *engine, uint32_t affinity, ptr data, xcancel *cancel,
                                   const xtasknetdataownershipv1 *dataPolicy,
                                   const xfuturepayloadownershipv1 *resultPolicy, int64_t timeout);

/* Descriptors for the ownership checker. */
const xnettaskownershipv1 *tuzTaskNetPostPolicyV1Get(void);
const xnettimerownershipv1 *tuzTaskNetTimerPolicyV1Get(void);
const xtaskdataownershipv1 *tuzTaskNetJobDataPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzTaskNetCancelPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzTaskNetOwnershipQuiescenceV1Get(void);
/* The adapter of an owned-data task whose data policy is listed. */
const tuzownershipadapterv1 *tuzTaskNetOwnershipAdapterV1(tuzownershipref ref,
                                                          const xtasknetdataownershipv1 *const *policies,
                                                          size_t count,
                                                          const tuzownershippreparationv1 **preparation);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TASK_NET */

#endif
