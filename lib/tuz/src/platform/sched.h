/* Thread identity and processor yielding of the Linux layer: the native thread
 * id that spin words, ownership scopes and diagnostics record, and the
 * SwitchToThread/Sleep(0) equivalent every spinning waiter calls. */
#ifndef TUZ_PLATFORM_SCHED_H
#define TUZ_PLATFORM_SCHED_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

/* Kernel thread id of the caller (never 0); cached per thread. */
uint64_t tuzPlatformThreadId(void);
/* Gives the rest of the time slice to another ready thread. */
void tuzPlatformYield(void);
/* The runtime's process-wide one-time set-up (SIGPIPE ignored unless the
 * program installed its own disposition). Idempotent and thread-safe. */
void tuzPlatformRuntimeInit(void);

/* Process-wide memory barrier: every running thread of the process executes a
 * full barrier before it returns. Ready tells (once, then cached) whether the
 * kernel offers it; without it callers keep full barriers on their fast side. */
bool tuzPlatformProcessBarrierReady(void);
void tuzPlatformProcessBarrier(void);

TUZ_END_DECLS

#endif
