/* Thread internals: the absolute-deadline wait, the entry routine and the
 * hook through which the coroutine runtime detaches itself from a finishing
 * runtime thread before its key values and current error are torn down. */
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

#endif
