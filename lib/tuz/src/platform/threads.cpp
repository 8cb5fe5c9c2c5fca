/* pthreads behind the thread module: detached threads with an optional stack
 * size (at least PTHREAD_STACK_MIN, whole pages), joinable ones for the
 * platform's own service threads, and the online processor count. Once the
 * crash handler is installed every thread starts on an alternate signal
 * stack of its own. */
#include "platform/threads.h"

#include "platform/crash.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace {

// Kept at the base of the new thread's alternate stack until it has read them.
struct AltStart {
    tuzplatformthreadentry Entry;
    void *Arg;
};

void *altStackEntry(void *base)
{
    const AltStart start = *static_cast<AltStart *>(base);
    tuzPlatformAltStackUse(base);
    void *result = start.Entry(start.Arg);
    tuzPlatformAltStackDrop(base, true);
    return result;
}

// The entry and argument pthread_create gets: the trampoline when an
// alternate stack was mapped (base set).
void withAltStack(tuzplatformthreadentry *entry, void **arg, void **base)
{
    *base = tuzPlatformAltStackMap();
    if (!*base)
        return;
    *static_cast<AltStart *>(*base) = {*entry, *arg};
    *entry = altStackEntry;
    *arg = *base;
}

int create(pthread_t *thread, const pthread_attr_t *attr, tuzplatformthreadentry entry, void *arg)
{
    void *base;
    withAltStack(&entry, &arg, &base);
    int rc = pthread_create(thread, attr, entry, arg);
    if (rc != 0 && base)
        tuzPlatformAltStackDrop(base, false);
    return rc;
}

}  // namespace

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
        rc = create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        *handle = (uint64_t)thread;
    return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
}

tuzsyserr tuzPlatformThreadStartJoinable(tuzplatformthreadentry entry, void *arg, const char *name, uint64_t *handle)
{
    pthread_t thread;
    int rc = create(&thread, nullptr, entry, arg);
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
