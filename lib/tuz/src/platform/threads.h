/* Native threads of the platform layer: creation (detached: the runtime's
 * thread object outlives or precedes the native thread as its references
 * say) and the processor count. Thread ids and yielding are in sched.h,
 * thread-local indexes in slots.h. */
#ifndef TUZ_PLATFORM_THREADS_H
#define TUZ_PLATFORM_THREADS_H

#include <cstddef>
#include <cstdint>

#include "platform/syserr.h"

typedef void *(*tuzplatformthreadentry)(void *arg);

/* Starts entry(arg) on a new detached thread. */
tuzsyserr tuzPlatformThreadStart(tuzplatformthreadentry entry, void *arg, size_t stackSize, uint64_t *handle);
/* The same, joinable and named (at most 15 bytes, as the system shows it
 * from the moment this returns): the thread's resources stay until
 * tuzPlatformThreadJoin, which waits for it to have ended entirely. For
 * the platform layer's own service threads. */
tuzsyserr tuzPlatformThreadStartJoinable(tuzplatformthreadentry entry, void *arg, const char *name, uint64_t *handle);
void tuzPlatformThreadJoin(uint64_t handle);
unsigned tuzPlatformCpuCount();

#endif
