/* One-shot asynchronous results: an xfuture read by consumers and the
 * xpromise that settles it, both naming one control block. A future settles
 * once into RESOLVED, FAILED, CANCELLED or CLOSED; readers block (with a
 * deadline and optionally a cancellation token) or register caller-storage
 * watches that run on the settling thread in registration order. Each pair
 * owns a producer cancellation token through which consumers ask it to stop. */
#ifndef TUZ_FUTURE_H
#define TUZ_FUTURE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/wait.h>
#include <tuz/cancel.h>
#include <tuz/sync.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_FUTURE
#define TUZ_FEATURE_FUTURE 1
#endif
#endif

#if defined(TUZ_FEATURE_FUTURE) && \
    (!defined(TUZ_FEATURE_CANCEL) || !defined(TUZ_FEATURE_WAIT) || !defined(TUZ_FEATURE_MUTEX))
#error "TUZ_FEATURE_FUTURE requires cancel, wait and mutex"
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_FUTURE

typedef struct xfuture xfuture;
typedef struct xpromise xpromise;

typedef enum xfuturestate {
    XFUTURE_PENDING = 0,
    XFUTURE_RESOLVED = 1,
    XFUTURE_FAILED = 2,
    XFUTURE_CANCELLED = 3,
    XFUTURE_CLOSED = 4
} xfuturestate;

/* Value and Error are borrowed while the caller holds a future reference. */
typedef struct xfutureresult {
    xfuturestate State;
    ptr Value;
    const xerror *Error;
} xfutureresult;

typedef void (*xfuturefreeproc)(ptr value, ptr context);
typedef bool (*xfutureownershiptrace)(const void *data, tuzownershipvisitor visitor, ptr context);
typedef void (*xfuturewatchproc)(ptr data);
typedef void (*xfuturewatchreleaseproc)(ptr data);

typedef struct xfuturepayloadownershipv1 {
    size_t size; /* 24 */
    xfuturefreeproc Drop;
    xfutureownershiptrace Trace;
} xfuturepayloadownershipv1;

typedef struct xfutureproducerownershipv1 {
    size_t size; /* 16 */
    void (*Drop)(ptr producer);
} xfutureproducerownershipv1;

typedef struct xfutureproducercancellationv1 {
    size_t size; /* 24 */
    bool (*Retain)(ptr producer);
    void (*Request)(ptr producer);
} xfutureproducercancellationv1;

typedef struct xfuturewatchownershipv1 {
    size_t size; /* 32 */
    xfuturewatchproc Notify;
    xfuturewatchreleaseproc Release;
    const tuzownershipops *Ops;
} xfuturewatchownershipv1;

typedef struct xfuturewatchownershipv2 {
    size_t size; /* 32 */
    xfuturewatchproc Notify;
    xfuturewatchreleaseproc Release;
    tuzownershipref (*Reference)(const void *data);
} xfuturewatchownershipv2;

typedef struct xfutureownershipadmissionv1 {
    size_t size; /* 88 */
    const xfuturepayloadownershipv1 *const *Payloads;
    size_t PayloadCount;
    const xfutureproducerownershipv1 *const *Producers;
    size_t ProducerCount;
    const xfuturewatchownershipv1 *const *Watches;
    size_t WatchCount;
    const xfuturewatchownershipv2 *const *ProjectedWatches;
    size_t ProjectedWatchCount;
    const xcancelwatchownershipv1 *const *CancelWatches;
    size_t CancelWatchCount;
} xfutureownershipadmissionv1;

#define TUZ_FUTURE_WATCH_STORAGE_SIZE 64

/* Caller storage for one watch; valid after one of the initialisers. */
typedef union xfuturewatch {
    uint64_t Align;
    uint8_t Opaque[TUZ_FUTURE_WATCH_STORAGE_SIZE];
} xfuturewatch;

typedef enum xfuturewatchresult {
    XFUTURE_WATCH_ERROR = -1,
    XFUTURE_WATCH_READY = 0,
    XFUTURE_WATCH_PENDING = 1
} xfuturewatchresult;

typedef struct xfuturedebugsnapshot {
    xtime FirstObserved;
    xtime FirstTerminalObserved;
    size_t PendingWatches;
} xfuturedebugsnapshot;

xpromise *tuzPromiseCreate(xfuture **future, xcancel *parent);
xfuture *tuzFutureRef(xfuture *future);
void tuzFutureDestroy(xfuture *future);
void tuzFutureRelease(xfuture *future);
xpromise *tuzPromiseRef(xpromise *promise);
void tuzPromiseDestroy(xpromise *promise);
void tuzPromiseRelease(xpromise *promise);
bool tuzPromiseDone(xpromise *promise);

bool tuzPromiseResolve(xpromise *promise, ptr value);
bool tuzPromiseResolveOwned(xpromise *promise, ptr value, xfuturefreeproc destroy, ptr context);
bool tuzPromiseResolveOwnedTraced(xpromise *promise, ptr value, xfuturefreeproc destroy,
                                  ptr context, xfutureownershiptrace trace);
bool tuzPromiseResolveOwnedPolicyV1(xpromise *promise, ptr value,
                                    const xfuturepayloadownershipv1 *policy);
bool tuzPromiseReject(xpromise *promise, const xerror *error);
bool tuzPromiseCancel(xpromise *promise);
bool tuzPromiseClose(xpromise *promise);
bool tuzPromiseForward(xpromise *promise, xfuture *source);

xfuturestate tuzFutureState(xfuture *future);
bool tuzFutureDone(xfuture *future);
bool tuzFutureResult(xfuture *future, xfutureresult *out);
ptr tuzFutureValue(xfuture *future);
const xerror *tuzFutureError(xfuture *future);

xcancel *tuzFutureCancelToken(xfuture *future);
xcancel *tuzPromiseCancelToken(xpromise *promise);
bool tuzFutureCancel(xfuture *future);
bool tuzPromiseProducerBindTakeV1(xpromise *promise, tuzownershipref producer,
                                  const xfutureproducerownershipv1 *policy);
bool tuzPromiseProducerBindTakeV2(xpromise *promise, tuzownershipref producer,
                                  const xfutureproducerownershipv1 *policy,
                                  const xfutureproducercancellationv1 *cancellation);

bool tuzFutureWatchInit(xfuturewatch *watch, xfuturewatchproc notify,
                        xfuturewatchreleaseproc release, ptr data);
bool tuzFutureWatchInitTraced(xfuturewatch *watch, xfuturewatchproc notify,
                              xfuturewatchreleaseproc release, ptr data,
                              xfutureownershiptrace trace);
bool tuzFutureWatchInitPhased(xfuturewatch *watch, xfuturewatchproc notify,
                              xfuturewatchreleaseproc release, ptr data,
                              xfutureownershiptrace trace);
bool tuzFutureWatchInitOwnershipV1(xfuturewatch *watch, ptr data,
                                   const xfuturewatchownershipv1 *policy);
bool tuzFutureWatchInitOwnershipV2(xfuturewatch *watch, ptr data,
                                   const xfuturewatchownershipv2 *policy);
xfuturewatchresult tuzFutureWatchAdd(xfuture *future, xfuturewatch *watch);
bool tuzFutureWatchDetach(xfuture *future, xfuturewatch *watch);
void tuzFutureWatchRemove(xfuture *future, xfuturewatch *watch);

xwaitresult tuzFutureWait(xfuture *future);
xwaitresult tuzFutureWaitFor(xfuture *future, int64_t milliseconds);
xwaitresult tuzFutureWaitForCancel(xfuture *future, int64_t milliseconds, xcancel *token);
/* Deadline in tuzTimer seconds (+infinity for none); token may be NULL. */
xwaitresult tuzFutureWaitUntil(xfuture *future, double deadline, xcancel *token);
xwaitresult __tuzFutureWaitUntil(xfuture *future, double deadline);
xwaitresult __tuzFutureWaitUntilCancel(xfuture *future, double deadline, xcancel *token);

bool tuzFutureDebugSnapshot(xfuture *future, xfuturedebugsnapshot *out);
bool tuzFutureDebugNameCopy(xfuture *future, xstrview *out);
bool tuzFutureDebugSetNameN(xfuture *future, const char *name, size_t size);

tuzownershipref tuzFutureOwnership(const xfuture *future);
tuzownershipref tuzPromiseOwnership(const xpromise *promise);
const tuzownershipquiescencev1 *tuzFutureOwnershipQuiescenceV1Get(void);
/* Admission views; call them while holding a freeze of the whole graph. */
const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV1(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount);
const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV2(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount,
    const xfutureproducerownershipv1 *const *producers, size_t producerCount);
const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV3(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount,
    const xfutureproducerownershipv1 *const *producers, size_t producerCount,
    const xfuturewatchownershipv1 *const *watches, size_t watchCount,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV4(
    tuzownershipref ref, const xfutureownershipadmissionv1 *admission,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV5(
    tuzownershipref ref, const xfutureownershipadmissionv1 *admission,
    const tuzownershippreparationv1 **preparation, const tuzownershipfinishv1 **completion);

/* ---- derived futures: continuations, aggregates, awaiting ----
 * Each returns a new output future (the caller's reference) or NULL with
 * nothing consumed. A continuation or mapper runs on the thread that settles
 * its source (the creating thread when it was settled already); an output it
 * leaves pending and unreferenced becomes CLOSED. */

/* Settles `output` (or takes a reference to settle it later); `result` and
 * `output` are borrowed for the call. */
typedef void (*xfuturecontinueproc)(const xfutureresult *result, xpromise *output, ptr data);
/* Observes the result; the output then takes the source's state. */
typedef void (*xfuturefinallyproc)(const xfutureresult *result, ptr data);

xfuture *tuzFutureContinue(xfuture *source, xfuturecontinueproc proc, ptr data);
xfuture *tuzFutureContinueOwned(xfuture *source, xfuturecontinueproc proc, ptr data,
                                xfuturefreeproc destroy, ptr context);
/* Owned, and cancelling the output cancels the source. */
xfuture *tuzFutureContinueOwnedCancelSource(xfuture *source, xfuturecontinueproc proc, ptr data,
                                            xfuturefreeproc destroy, ptr context);
xfuture *tuzFutureThen(xfuture *source, xfuturecontinueproc proc, ptr data);
xfuture *tuzFutureThenOwned(xfuture *source, xfuturecontinueproc proc, ptr data,
                            xfuturefreeproc destroy, ptr context);
xfuture *tuzFutureThenOwnedCancelSource(xfuture *source, xfuturecontinueproc proc, ptr data,
                                        xfuturefreeproc destroy, ptr context);
xfuture *tuzFutureCatch(xfuture *source, xfuturecontinueproc proc, ptr data);
xfuture *tuzFutureCatchOwned(xfuture *source, xfuturecontinueproc proc, ptr data,
                             xfuturefreeproc destroy, ptr context);
xfuture *tuzFutureFinally(xfuture *source, xfuturefinallyproc proc, ptr data);
xfuture *tuzFutureFinallyOwned(xfuture *source, xfuturefinallyproc proc, ptr data,
                               xfuturefreeproc destroy, ptr context);

/* The sources of an All in input order, borrowed from the aggregate: valid
 * while the output's value (or the mapper call) lasts. */
typedef struct xfutureall {
    size_t Count;
    xfuture *const *Futures;
} xfutureall;

/* The winning source of an Any or a Race, borrowed the same way. */
typedef struct xfuturepick {
    size_t Index;
    xfuture *Future;
} xfuturepick;

typedef void (*xfutureallmapproc)(const xfutureall *all, xpromise *output, ptr data);
typedef void (*xfuturepickmapproc)(const xfuturepick *pick, xpromise *output, ptr data);

/* A mapper's data held with a certified policy; Drop(data, NULL) consumes it. */
typedef struct xfuturecombineownershipv1 {
    size_t size; /* 40 */
    xfutureallmapproc AllMap;
    xfuturepickmapproc PickMap;
    xfuturefreeproc Drop;
    const tuzownershipops *Ops;
} xfuturecombineownershipv1;

#define TUZ_FUTURE_COMBINE_LIMIT ((size_t)0x7FFFFFFC)

/* All resolves with an xfutureall once every source is terminal, whatever
 * the states; Any and Race with the first terminal source as xfuturepick,
 * Race cancelling the others first. Cancelling the output cancels every
 * source. */
xfuture *tuzFutureAll(xfuture *const *futures, size_t count);
xfuture *tuzFutureAny(xfuture *const *futures, size_t count);
xfuture *tuzFutureRace(xfuture *const *futures, size_t count);
xfuture *tuzFutureAllMapOwnedTraced(xfuture *const *futures, size_t count, xfutureallmapproc map,
                                    ptr data, xfuturefreeproc destroy, ptr context,
                                    xfutureownershiptrace trace);
xfuture *tuzFutureAnyMapOwnedTraced(xfuture *const *futures, size_t count, xfuturepickmapproc map,
                                    ptr data, xfuturefreeproc destroy, ptr context,
                                    xfutureownershiptrace trace);
xfuture *tuzFutureRaceMapOwnedTraced(xfuture *const *futures, size_t count, xfuturepickmapproc map,
                                     ptr data, xfuturefreeproc destroy, ptr context,
                                     xfutureownershiptrace trace);
xfuture *tuzFutureAllMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                      const xfuturecombineownershipv1 *policy);
xfuture *tuzFutureAnyMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                      const xfuturecombineownershipv1 *policy);
xfuture *tuzFutureRaceMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                       const xfuturecombineownershipv1 *policy);

/* Resident descriptors an aggregate is bound with. */
const xfutureproducerownershipv1 *tuzFutureCombineProducerPolicyV1Get(void);
const xfuturewatchownershipv2 *tuzFutureCombineWatchPolicyV2Get(void);
const xcancelwatchownershipv1 *tuzFutureCombineCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzFutureCombineAllPayloadPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzFutureCombinePickPayloadPolicyV1Get(void);

typedef enum xfuturewaitrule {
    XFUTURE_WAIT_ALL_TERMINAL = 1,
    XFUTURE_WAIT_ANY_TERMINAL = 2
} xfuturewaitrule;

typedef struct xfuturecombinewaitv1 {
    size_t size;
    xpromise *Output;
    xfuture *const *Sources;
    size_t Count;
    xfuturewaitrule Rule;
    bool CancelRemaining;
} xfuturecombinewaitv1;

/* Admission views of an aggregate group; call them while holding a freeze. */
const tuzownershipadapterv1 *tuzFutureCombineOwnershipAdapterV1(
    tuzownershipref ref, const xfuturecombineownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzFutureCombineOwnershipAdapterV2(
    tuzownershipref ref, const xfuturecombineownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion);
bool tuzFutureCombineWaitV1(tuzownershipref ref, const void *token, xfuturecombinewaitv1 *out);

/* Parks the calling coroutine (it must run under a coroutine scheduler)
 * until the future settles; other coroutines of the scheduler keep running.
 * OK once settled; TIMEOUT, CANCELLED (the coroutine's token) or ERROR. */
xwaitresult tuzFutureAwait(xfuture *future);
xwaitresult tuzFutureAwaitFor(xfuture *future, int64_t milliseconds);
/* Deadline in tuzTimer seconds (+infinity for none). */
xwaitresult tuzFutureAwaitUntil(xfuture *future, double deadline);

/* Opens a mutation scope and locks a shared state's mutex; the unlock form
 * undoes both. A failure ends the process. */
void tuzStateLockScoped(tuzownershipscope *scope, xmutex *mutex);
void tuzStateUnlockScoped(tuzownershipscope *scope, xmutex *mutex);

#endif

TUZ_END_DECLS

#endif
