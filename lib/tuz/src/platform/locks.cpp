/* pthread mutexes and condition variables bound to CLOCK_MONOTONIC. Timed
 * waits turn their millisecond slice into an absolute monotonic deadline, so
 * wall-clock changes never move a wait. */
#include "platform/locks.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(tuzplatmutex));
static_assert(sizeof(pthread_cond_t) <= sizeof(tuzplatcond));

namespace {
pthread_mutex_t *pm(tuzplatmutex *m) { return reinterpret_cast<pthread_mutex_t *>(m->Bytes); }
pthread_cond_t *pc(tuzplatcond *c) { return reinterpret_cast<pthread_cond_t *>(c->Bytes); }
}  // namespace

int tuzPlatMutexInit(tuzplatmutex *m) { return pthread_mutex_init(pm(m), nullptr); }
void tuzPlatMutexDestroy(tuzplatmutex *m) { pthread_mutex_destroy(pm(m)); }
void tuzPlatMutexLock(tuzplatmutex *m) { pthread_mutex_lock(pm(m)); }
bool tuzPlatMutexTryLock(tuzplatmutex *m) { return pthread_mutex_trylock(pm(m)) == 0; }
void tuzPlatMutexUnlock(tuzplatmutex *m) { pthread_mutex_unlock(pm(m)); }

int tuzPlatCondInit(tuzplatcond *c)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(pc(c), &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

void tuzPlatCondDestroy(tuzplatcond *c) { pthread_cond_destroy(pc(c)); }
void tuzPlatCondSignal(tuzplatcond *c) { pthread_cond_signal(pc(c)); }
void tuzPlatCondBroadcast(tuzplatcond *c) { pthread_cond_broadcast(pc(c)); }

tuzplatwait tuzPlatCondWait(tuzplatcond *c, tuzplatmutex *m, uint32_t ms, int *err)
{
    int rc;
    if (ms == kTuzPlatInfinite) {
        rc = pthread_cond_wait(pc(c), pm(m));
    } else {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        rc = pthread_cond_timedwait(pc(c), pm(m), &until);
    }
    if (rc == 0)
        return TUZ_PLAT_SIGNALED;
    if (rc == ETIMEDOUT)
        return TUZ_PLAT_TIMEOUT;
    *err = rc;
    return TUZ_PLAT_FAILED;
}
