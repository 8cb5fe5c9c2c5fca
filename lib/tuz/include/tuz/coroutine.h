/* Coroutines and the coroutine scheduler. An xcoro runs a procedure on its
 * own stack, resumed on the thread that created it and suspending itself;
 * each carries a cancellation token, a current error, a scratch arena, a LIFO
 * of cleanup handlers and an optional finaliser. An xcosched runs many of them
 * on its owner thread: a FIFO ready queue, parking with deadlines, wakes and
 * posts from any thread, joins, and events in caller storage. */
#ifndef TUZ_COROUTINE_H
#define TUZ_COROUTINE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/wait.h>
#include <tuz/cancel.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_COROUTINE
#define TUZ_FEATURE_COROUTINE 1
#endif
#else
#if defined(TUZ_FEATURE_COROUTINE) && (!defined(TUZ_FEATURE_CANCEL) || !defined(TUZ_FEATURE_WAIT))
#error "TUZ_FEATURE_COROUTINE requires cancel and wait"
#endif
#endif

#ifdef TUZ_FEATURE_COROUTINE

TUZ_BEGIN_DECLS

typedef struct xcoro xcoro;
typedef struct xcosched xcosched;

typedef enum xcorostate {
    XCORO_READY = 0,
    XCORO_RUNNING = 1,
    XCORO_SUSPENDED = 2,
    XCORO_DONE = 3
} xcorostate;

typedef enum xcoroterm {
    XCORO_TERM_NONE = 0,
    XCORO_TERM_RETURNED = 1,
    XCORO_TERM_CANCELLED = 2,
    XCORO_TERM_ERROR = 3
} xcoroterm;

typedef ptr (*xcoroproc)(ptr data);
typedef void (*xcocleanupproc)(ptr data);
/* Runs once when the coroutine ends; must not yield, resume or destroy it. */
typedef void (*xcorofinalproc)(xcoroterm term, ptr result, const xerror *error, ptr data);
/* Runs on the scheduler's owner thread, outside every coroutine. */
typedef void (*xcoschedpostproc)(xcosched *sched, ptr data);

#if UINTPTR_MAX > 0xFFFFFFFFu
#define TUZ_CORO_STACK_DEFAULT ((size_t)0x20000)
#else
#define TUZ_CORO_STACK_DEFAULT ((size_t)0x10000)
#endif
#define TUZ_CORO_STACK_MIN ((size_t)0x8000)
#define TUZ_CORO_STACK_MAX ((size_t)0x4000000)

/* Creation arguments; a NULL pointer or StackSize 0 takes the defaults. */
typedef struct xcoroargs {
    size_t StackSize;
    xcancel *Cancel; /* parent of the coroutine's own token */
    xcorofinalproc Finalize;
    ptr FinalizeData;
} xcoroargs;

/* A cleanup node in caller memory, zero-initialised; it must stay alive
 * until popped or until the coroutine ends. */
typedef struct xcocleanup {
    struct xcocleanup *Previous;
    xcoro *Owner;
    xcocleanupproc Proc;
    ptr Data;
    bool Active;
    bool Managed;
} xcocleanup;

#define TUZ_CO_CLEANUP_INIT {0, 0, 0, 0, 0, 0}

#define TUZ_CO_SCHED_POST_LIMIT_DEFAULT ((size_t)1024)

#if defined(_WIN32)
#define TUZ_CO_EVENT_STORAGE_SIZE 64
#else
#define TUZ_CO_EVENT_STORAGE_SIZE 160
#endif

/* A coroutine event in caller storage (Init/Unit). */
typedef union xcoevent {
    uint64_t Align;
    uint8_t Opaque[TUZ_CO_EVENT_STORAGE_SIZE];
} xcoevent;

/* ---- coroutines ---- */

xcoro *tuzCoCreate(xcoroproc proc, ptr data, const xcoroargs *args);
bool tuzCoDestroy(xcoro *co);
bool tuzCoResume(xcoro *co);
xwaitresult tuzCoYield(void);
xcoro *tuzCoCurrent(void);
xcorostate tuzCoState(const xcoro *co);
xcoroterm tuzCoTerm(const xcoro *co);
ptr tuzCoResult(const xcoro *co);
const xerror *tuzCoError(const xcoro *co);
bool tuzCoCancel(xcoro *co);
xcancel *tuzCoCancelToken(const xcoro *co);
bool tuzCoStopping(void);
bool tuzCoConfirmCancel(void);
bool tuzCoCleanupPush(xcocleanup *node, xcocleanupproc proc, ptr data);
xcocleanup *tuzCoDefer(xcocleanupproc proc, ptr data);
bool tuzCoCleanupPop(xcocleanup *node, bool run);
cstr tuzCoBackend(void);
bool tuzCoThreadDetach(void);

/* ---- scheduler ---- */

xcosched *tuzCoSchedCreate(void);
xcosched *tuzCoSchedCreateLimit(size_t postLimit);
bool tuzCoSchedDestroy(xcosched *sched);
xcosched *tuzCoSchedCurrent(void);
bool tuzCoSchedPost(xcosched *sched, xcoschedpostproc proc, ptr data);
bool tuzCoSchedPostOwned(xcosched *sched, xcoschedpostproc proc, ptr data, xcocleanupproc destroy);
xcoro *tuzCoSpawn(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args);
bool tuzCoGo(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args);
bool tuzCoSchedClose(xcosched *sched);
xwaitresult tuzCoSchedStep(xcosched *sched);
xwaitresult tuzCoSchedPollFor(xcosched *sched, int64_t milliseconds);
bool tuzCoSchedRun(xcosched *sched);
size_t tuzCoSchedAlive(const xcosched *sched);

bool tuzCoWake(xcoro *co);
xwaitresult tuzCoPark(void);
xwaitresult tuzCoParkFor(int64_t milliseconds);
xwaitresult tuzCoSleep(int64_t milliseconds);
xwaitresult tuzCoSleepFor(int64_t milliseconds);
xwaitresult tuzCoJoin(xcoro *co);
xwaitresult tuzCoJoinFor(xcoro *co, int64_t milliseconds);

/* ---- events ---- */

bool tuzCoEventInit(xcoevent *event, bool manualReset, bool signaled);
bool tuzCoEventUnit(xcoevent *event);
xcoevent *tuzCoEventCreate(bool manualReset, bool signaled);
bool tuzCoEventDestroy(xcoevent *event);
bool tuzCoEventSet(xcoevent *event);
bool tuzCoEventReset(xcoevent *event);
xwaitresult tuzCoEventAwait(xcoevent *event);
xwaitresult tuzCoEventAwaitFor(xcoevent *event, int64_t milliseconds);
xwaitresult tuzCoEventTryAwait(xcoevent *event);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_COROUTINE */

#endif
