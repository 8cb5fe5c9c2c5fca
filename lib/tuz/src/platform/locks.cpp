/* pthread mutexes and condition variables bound to CLOCK_MONOTONIC. Timed
 * waits turn their millisecond slice into an absolute monotonic deadline, so
 * wall-clock changes never move a wait. */
#include "platform/locks.h"
#include "platform/monotonic.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(tuzplatformmutex));
static_assert(sizeof(pthread_cond_t) <= sizeof(tuzplatformcond));
// PTHREAD_MUTEX_INITIALIZER is all zero bytes (checked by the platform tests),
// which is what makes a zero-filled tuzplatformmutex usable as it stands.

namespace {
pthread_mutex_t *pm(tuzplatformmutex *m) { return reinterpret_cast<pthread_mutex_t *>(m->Bytes); }
pthread_cond_t *pc(tuzplatformcond *c) { return reinterpret_cast<pthread_cond_t *>(c->Bytes); }
}  // namespace

tuzsyserr tuzPlatformMutexInit(tuzplatformmutex *m) { return tuzSysErrOf(pthread_mutex_init(pm(m), nullptr), TUZ_SYSERR_FILE); }
void tuzPlatformMutexDestroy(tuzplatformmutex *m) { pthread_mutex_destroy(pm(m)); }
void tuzPlatformMutexLock(tuzplatformmutex *m) { pthread_mutex_lock(pm(m)); }
bool tuzPlatformMutexTryLock(tuzplatformmutex *m) { return pthread_mutex_trylock(pm(m)) == 0; }
void tuzPlatformMutexUnlock(tuzplatformmutex *m) { pthread_mutex_unlock(pm(m)); }

tuzsyserr tuzPlatformCondInit(tuzplatformcond *c)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(pc(c), &attr);
    pthread_condattr_destroy(&attr);
    return tuzSysErrOf(rc, TUZ_SYSERR_FILE);
}

void tuzPlatformCondDestroy(tuzplatformcond *c) { pthread_cond_destroy(pc(c)); }
void tuzPlatformCondSignal(tuzplatformcond *c) { pthread_cond_signal(pc(c)); }
void tuzPlatformCondBroadcast(tuzplatformcond *c) { pthread_cond_broadcast(pc(c)); }

tuzplatformwait tuzPlatformCondWait(tuzplatformcond *c, tuzplatformmutex *m, uint32_t ms, tuzsyserr *err)
{
    int rc;
    if (ms == kTuzPlatformInfinite) {
        rc = pthread_cond_wait(pc(c), pm(m));
    } else {
        struct timespec until = tuzPlatformMonotonicAfter(ms);
        rc = pthread_cond_timedwait(pc(c), pm(m), &until);
    }
    if (rc == 0)
        return TUZ_PLATFORM_SIGNALED;
    if (rc == ETIMEDOUT)
        return TUZ_PLATFORM_TIMEOUT;
    *err = tuzSysErrOf(rc, TUZ_SYSERR_FILE);
    return TUZ_PLATFORM_FAILED;
}
