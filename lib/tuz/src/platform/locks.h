/* Blocking primitives of the platform layer in caller storage: a plain mutex
 * and a condition variable on the monotonic clock. The sync and thread
 * modules build their checked objects on these. */
#ifndef TUZ_PLATFORM_LOCKS_H
#define TUZ_PLATFORM_LOCKS_H

#include <cstdint>

struct tuzplatmutex {
    alignas(8) unsigned char Bytes[40];
};
struct tuzplatcond {
    alignas(8) unsigned char Bytes[48];
};

/* Wait argument meaning no time limit. */
constexpr uint32_t kTuzPlatInfinite = 0xFFFFFFFFu;

/* Results of a timed wait. */
enum tuzplatwait { TUZ_PLAT_SIGNALED = 0, TUZ_PLAT_TIMEOUT = 1, TUZ_PLAT_FAILED = 2 };

int tuzPlatMutexInit(tuzplatmutex *m); /* 0 or errno */
void tuzPlatMutexDestroy(tuzplatmutex *m);
void tuzPlatMutexLock(tuzplatmutex *m);
bool tuzPlatMutexTryLock(tuzplatmutex *m);
void tuzPlatMutexUnlock(tuzplatmutex *m);

int tuzPlatCondInit(tuzplatcond *c); /* 0 or errno */
void tuzPlatCondDestroy(tuzplatcond *c);
void tuzPlatCondSignal(tuzplatcond *c);
void tuzPlatCondBroadcast(tuzplatcond *c);
/* Sleeps at most ms (kTuzPlatInfinite: no limit) with m held on entry and on
 * return; *err receives the errno of a failure. */
tuzplatwait tuzPlatCondWait(tuzplatcond *c, tuzplatmutex *m, uint32_t ms, int *err);

struct TuzPlatLockGuard {
    explicit TuzPlatLockGuard(tuzplatmutex *m) : mutex(m) { tuzPlatMutexLock(m); }
    ~TuzPlatLockGuard() { tuzPlatMutexUnlock(mutex); }
    TuzPlatLockGuard(const TuzPlatLockGuard &) = delete;
    TuzPlatLockGuard &operator=(const TuzPlatLockGuard &) = delete;
    tuzplatmutex *mutex;
};

#endif
