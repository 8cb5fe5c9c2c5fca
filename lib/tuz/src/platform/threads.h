/* Native threads of the platform layer: creation (detached: the runtime's
 * thread object outlives or precedes the native thread as its references
 * say), the calling thread's id, processor count and dynamic TLS indexes. */
#ifndef TUZ_PLATFORM_THREADS_H
#define TUZ_PLATFORM_THREADS_H

#include <cstddef>
#include <cstdint>

typedef void *(*tuzplatthreadentry)(void *arg);

/* Starts entry(arg) on a new detached thread; 0 or an errno value. */
int tuzPlatThreadStart(tuzplatthreadentry entry, void *arg, size_t stackSize, uint64_t *handle);
/* Kernel id of the calling thread, cached per thread. */
uint32_t tuzPlatThreadId();
unsigned tuzPlatCpuCount();

/* Dynamic thread-local indexes (TlsAlloc-like: no destructor). */
int tuzPlatTlsAlloc(uint32_t *index); /* 0 or errno */
int tuzPlatTlsFree(uint32_t index);
void *tuzPlatTlsGet(uint32_t index);
int tuzPlatTlsSet(uint32_t index, void *value);

#endif
