/* pthreads behind the thread module: detached threads with an optional stack
 * size (at least PTHREAD_STACK_MIN, whole pages), joinable ones for the
 * platform's own service threads, and the online processor count. */
#include "platform/threads.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

tuzsyserr tuzPlatformThreadStart(tuzplatformthreadentry entry, void *arg, size_t stackSize, uint64_t *handle)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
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
    return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
}

tuzsyserr tuzPlatformThreadStartJoinable(tuzplatformthreadentry entry, void *arg, const char *name, uint64_t *handle)
{
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, entry, arg);
    if (rc != 0)
        return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
    pthread_setname_np(thread, name);
    *handle = (uint64_t)thread;
    return {};
}

void tuzPlatformThreadJoin(uint64_t handle) { pthread_join((pthread_t)handle, nullptr); }

unsigned tuzPlatformCpuCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (unsigned)n : 1u;
}
