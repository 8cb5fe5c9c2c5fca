/* Runtime threads (xthread, reference-counted, torn down in a fixed order
 * before they report finished), dynamic thread-local keys with destructors,
 * one-time initialisation cells and the processor count. */
#ifndef TUZ_THREAD_H
#define TUZ_THREAD_H

#include <tuz/core.h>
#include <tuz/wait.h>

TUZ_BEGIN_DECLS

typedef struct xthread xthread;
typedef struct xthreadkey xthreadkey;

typedef enum xthreadstate {
    XTHREAD_RUNNING = 0,
    XTHREAD_FINISHED = 1
} xthreadstate;

typedef int32_t (*xthreadproc)(ptr data);
typedef void (*xthreadkeyproc)(ptr value);
typedef bool (*xonceproc)(ptr data);

#define TUZ_ONCE_STORAGE_SIZE 16

/* One-time cell: valid when all-zero. */
typedef union xonce {
    uint8_t Opaque[TUZ_ONCE_STORAGE_SIZE];
    uint64_t Align;
} xonce;

#define TUZ_ONCE_INIT { 0 }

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

bool tuzOnce(xonce *once, xonceproc proc, ptr data);

TUZ_END_DECLS

#endif
