/* pthreads behind the thread module: detached threads with an optional stack
 * size, gettid as the thread id (cached, it sits on the mutex fast path),
 * the online processor count and pthread keys as TLS indexes. */
#include "platform/threads.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

int tuzPlatThreadStart(tuzplatthreadentry entry, void *arg, size_t stackSize, uint64_t *handle)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stackSize != 0) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t size = stackSize < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : stackSize;
        size = (size + page - 1) / page * page;
        rc = pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        *handle = (uint64_t)thread;
    return rc;
}

uint32_t tuzPlatThreadId()
{
    static thread_local uint32_t id;
    if (id == 0)
        id = (uint32_t)gettid();
    return id;
}

unsigned tuzPlatCpuCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1u;
}

int tuzPlatTlsAlloc(uint32_t *index)
{
    pthread_key_t key;
    int rc = pthread_key_create(&key, nullptr);
    if (rc == 0)
        *index = (uint32_t)key;
    return rc;
}

int tuzPlatTlsFree(uint32_t index) { return pthread_key_delete((pthread_key_t)index); }
void *tuzPlatTlsGet(uint32_t index) { return pthread_getspecific((pthread_key_t)index); }
int tuzPlatTlsSet(uint32_t index, void *value) { return pthread_setspecific((pthread_key_t)index, value); }
