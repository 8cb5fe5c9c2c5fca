/* Runtime threads (xthread, reference-counted, torn down in a fixed order
 * before they report finished), dynamic thread-local keys with destructors,
 * one-time initialisation cells and the processor count. */
#ifndef TUZ_THREAD_H
#define TUZ_THREAD_H

#include <tuz/core.h>
#include <tuz/wait.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_THREAD
#define TUZ_FEATURE_THREAD 1
#endif
#ifndef TUZ_FEATURE_ONCE
#define TUZ_FEATURE_ONCE 1
#endif
#else
#if defined(TUZ_FEATURE_THREAD) && !defined(TUZ_FEATURE_WAIT)
#error "TUZ_FEATURE_THREAD requires wait"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_THREAD

typedef struct xthread xthread;
typedef struct xthreadkey xthreadkey;

typedef enum xthreadstate {
    XTHREAD_RUNNING = 0,
    XTHREAD_FINISHED = 1
} xthreadstate;

typedef int32_t (*xthreadproc)(ptr data);
typedef void (*xthreadkeyproc)(ptr value);

xthread *tuzThreadCreate(xthreadproc proc, ptr data, size_t stackSize);
xthread *tuzThreadRef(xthread *thread);
void tuzThreadDestroy(xthread *thread);
void tuzThreadRelease(xthread *thread);
xwaitresult tuzThreadWait(xthread *thread);
xwaitresult tuzThreadWaitFor(xthread *thread, int64_t milliseconds);
bool tuzThreadStop(xthread *thread);
bool tuzThreadStopRequested(xthread *thread);
bool tuzThreadStopping(void);
xthreadstate tuzThreadState(xthread *thread);
bool tuzThreadStateTry(xthread *thread, xthreadstate *out);
int32_t tuzThreadExitCode(xthread *thread);
uint64_t tuzThreadId(xthread *thread);
uint64_t tuzThreadCurrentId(void);
xthread *tuzThreadCurrent(void);
void tuzThreadYield(void);
ptr tuzThreadCurrentData(xthreadproc proc);
unsigned tuzCpuCount(void);

xthreadkey *tuzThreadKeyCreate(xthreadkeyproc destructor);
bool tuzThreadKeyDestroy(xthreadkey *key);
ptr tuzThreadKeyGet(xthreadkey *key);
bool tuzThreadKeySet(xthreadkey *key, ptr value);
ptr tuzThreadKeyTake(xthreadkey *key);
bool tuzThreadKeysClear(void);

#endif /* TUZ_FEATURE_THREAD */

#ifdef TUZ_FEATURE_ONCE

typedef bool (*xonceproc)(ptr data);

#define TUZ_ONCE_STORAGE_SIZE 16

/* One-time cell: valid when all-zero. */
typedef union xonce {
    uint8_t Opaque[TUZ_ONCE_STORAGE_SIZE];
    uint64_t Align;
} xonce;

#define TUZ_ONCE_INIT { { 0 } }

bool tuzOnce(xonce *once, xonceproc proc, ptr data);

#endif /* TUZ_FEATURE_ONCE */

TUZ_END_DECLS

#endif
