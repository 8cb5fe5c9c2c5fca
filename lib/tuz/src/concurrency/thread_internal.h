/* Thread internals: the thread object, the absolute-deadline wait, the entry
 * routine and the hook through which the coroutine runtime detaches itself
 * from a finishing runtime thread before its key values and current error are
 * torn down. */
#ifndef TUZ_THREAD_INTERNAL_H
#define TUZ_THREAD_INTERNAL_H

#include <tuz/thread.h>

TUZ_BEGIN_DECLS

typedef void (*tuzthreadexithook)(void);

xwaitresult tuzThreadWaitUntil(xthread *thread, double deadline);
void *tuzThreadStart(void *thread);
/* Installs the coroutine runtime's per-thread detach (NULL removes it). */
void tuzThreadSetCoDetachHook(tuzthreadexithook hook);

TUZ_END_DECLS

#ifdef __cplusplus
#include <atomic>

#include "platform/locks.h"

/* The thread object. id is the kernel id the thread reported when it
 * started; the kernel may hand it to another thread once this one ended. */
struct xthread {
    std::atomic<int32_t> refs;
    xthreadproc proc;
    ptr data;
    uint64_t id;
    int32_t exitCode;
    xthreadstate state;
    uint64_t handle;
    tuzplatformmutex lock;
    tuzplatformcond cond;
    std::atomic<int32_t> stop;
};
#endif

#endif
