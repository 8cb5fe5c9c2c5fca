/* Blocking synchronisation objects: non-recursive owner-checked mutexes,
 * condition variables, counting semaphores, manual- and auto-reset events
 * and writer-preferring read-write locks. Each lives in caller storage
 * (Init/Unit) or on the heap (Create/Destroy) and starts with a magic word,
 * so use of uninitialised or torn-down storage fails instead of crashing. */
#ifndef TUZ_SYNC_H
#define TUZ_SYNC_H

#include <tuz/core.h>
#include <tuz/wait.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MUTEX
#define TUZ_FEATURE_MUTEX 1
#endif
#ifndef TUZ_FEATURE_COND
#define TUZ_FEATURE_COND 1
#endif
#ifndef TUZ_FEATURE_SEMAPHORE
#define TUZ_FEATURE_SEMAPHORE 1
#endif
#ifndef TUZ_FEATURE_EVENT
#define TUZ_FEATURE_EVENT 1
#endif
#ifndef TUZ_FEATURE_RWLOCK
#define TUZ_FEATURE_RWLOCK 1
#endif
#else
#if defined(TUZ_FEATURE_COND) && (!defined(TUZ_FEATURE_MUTEX) || !defined(TUZ_FEATURE_WAIT))
#error "TUZ_FEATURE_COND requires mutex and wait"
#endif
#if defined(TUZ_FEATURE_SEMAPHORE) && !defined(TUZ_FEATURE_WAIT)
#error "TUZ_FEATURE_SEMAPHORE requires wait"
#endif
#if defined(TUZ_FEATURE_EVENT) && !defined(TUZ_FEATURE_WAIT)
#error "TUZ_FEATURE_EVENT requires wait"
#endif
#endif

TUZ_BEGIN_DECLS

#if defined(_WIN32)
#define TUZ_MUTEX_STORAGE_SIZE 24
#define TUZ_COND_STORAGE_SIZE 16
#define TUZ_SEM_STORAGE_SIZE 24
#define TUZ_RWLOCK_STORAGE_SIZE 96
#define TUZ_EVENT_STORAGE_SIZE 24
#else
#define TUZ_MUTEX_STORAGE_SIZE 96
#define TUZ_COND_STORAGE_SIZE 80
#define TUZ_SEM_STORAGE_SIZE 176
#define TUZ_RWLOCK_STORAGE_SIZE 256
#define TUZ_EVENT_STORAGE_SIZE 176
#endif

#ifdef TUZ_FEATURE_MUTEX
typedef union xmutex {
    uint64_t Align;
    uint8_t Opaque[TUZ_MUTEX_STORAGE_SIZE];
} xmutex;
#endif

#ifdef TUZ_FEATURE_COND
typedef union xcond {
    uint64_t Align;
    uint8_t Opaque[TUZ_COND_STORAGE_SIZE];
} xcond;
#endif

#ifdef TUZ_FEATURE_SEMAPHORE
typedef union xsem {
    uint64_t Align;
    uint8_t Opaque[TUZ_SEM_STORAGE_SIZE];
} xsem;
#endif

#ifdef TUZ_FEATURE_EVENT
typedef union xevent {
    uint64_t Align;
    uint8_t Opaque[TUZ_EVENT_STORAGE_SIZE];
} xevent;
#endif

#ifdef TUZ_FEATURE_RWLOCK
typedef union xrwlock {
    uint64_t Align;
    uint8_t Opaque[TUZ_RWLOCK_STORAGE_SIZE];
} xrwlock;
#endif

#ifdef TUZ_FEATURE_MUTEX
bool tuzMutexInit(xmutex *mutex);
bool tuzMutexUnit(xmutex *mutex);
xmutex *tuzMutexCreate(void);
bool tuzMutexDestroy(xmutex *mutex);
bool tuzMutexLock(xmutex *mutex);
bool tuzMutexTryLock(xmutex *mutex);
bool tuzMutexUnlock(xmutex *mutex);
#endif

#ifdef TUZ_FEATURE_COND
bool tuzCondInit(xcond *cond);
bool tuzCondUnit(xcond *cond);
xcond *tuzCondCreate(void);
bool tuzCondDestroy(xcond *cond);
bool tuzCondSignal(xcond *cond);
bool tuzCondBroadcast(xcond *cond);
xwaitresult tuzCondWait(xcond *cond, xmutex *mutex);
xwaitresult tuzCondWaitFor(xcond *cond, xmutex *mutex, int64_t milliseconds);
#endif

#ifdef TUZ_FEATURE_SEMAPHORE
bool tuzSemInit(xsem *sem, uint32_t initial, uint32_t maximum);
bool tuzSemUnit(xsem *sem);
xsem *tuzSemCreate(uint32_t initial, uint32_t maximum);
bool tuzSemDestroy(xsem *sem);
bool tuzSemPost(xsem *sem);
bool tuzSemPostMany(xsem *sem, uint32_t count);
xwaitresult tuzSemWait(xsem *sem);
xwaitresult tuzSemWaitFor(xsem *sem, int64_t milliseconds);
xwaitresult tuzSemTryWait(xsem *sem);
#endif

#ifdef TUZ_FEATURE_EVENT
bool tuzEventInit(xevent *event, bool manualReset, bool signaled);
bool tuzEventUnit(xevent *event);
xevent *tuzEventCreate(bool manualReset, bool signaled);
bool tuzEventDestroy(xevent *event);
bool tuzEventSet(xevent *event);
bool tuzEventReset(xevent *event);
xwaitresult tuzEventWait(xevent *event);
xwaitresult tuzEventWaitFor(xevent *event, int64_t milliseconds);
xwaitresult tuzEventTryWait(xevent *event);
#endif

#ifdef TUZ_FEATURE_RWLOCK
bool tuzRWLockInit(xrwlock *lock);
bool tuzRWLockUnit(xrwlock *lock);
xrwlock *tuzRWLockCreate(void);
bool tuzRWLockDestroy(xrwlock *lock);
bool tuzRWLockRead(xrwlock *lock);
bool tuzRWLockTryRead(xrwlock *lock);
bool tuzRWLockReadUnlock(xrwlock *lock);
bool tuzRWLockWrite(xrwlock *lock);
bool tuzRWLockTryWrite(xrwlock *lock);
bool tuzRWLockWriteUnlock(xrwlock *lock);
bool tuzRWLockDowngrade(xrwlock *lock);
bool tuzRWLockUpgrade(xrwlock *lock);
#endif

TUZ_END_DECLS

#endif
