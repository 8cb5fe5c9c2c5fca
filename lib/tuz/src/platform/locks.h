/* Blocking primitives of the platform layer in caller storage: a plain mutex
 * and a condition variable on the monotonic clock. The sync and thread
 * modules build their checked objects on these. A zero-filled mutex is a
 * ready, unlocked one, so a static one needs no set-up. */
#ifndef TUZ_PLATFORM_LOCKS_H
#define TUZ_PLATFORM_LOCKS_H

#include <cstdint>

#include "platform/syserr.h"

struct tuzplatformmutex {
    alignas(8) unsigned char Bytes[40];
};
struct tuzplatformcond {
    alignas(8) unsigned char Bytes[48];
};

/* Wait argument meaning no time limit. */
constexpr uint32_t kTuzPlatformInfinite = 0xFFFFFFFFu;

/* Results of a timed wait. */
enum tuzplatformwait { TUZ_PLATFORM_SIGNALED = 0, TUZ_PLATFORM_TIMEOUT = 1, TUZ_PLATFORM_FAILED = 2 };

tuzsyserr tuzPlatformMutexInit(tuzplatformmutex *m);
void tuzPlatformMutexDestroy(tuzplatformmutex *m);
void tuzPlatformMutexLock(tuzplatformmutex *m);
bool tuzPlatformMutexTryLock(tuzplatformmutex *m);
void tuzPlatformMutexUnlock(tuzplatformmutex *m);

tuzsyserr tuzPlatformCondInit(tuzplatformcond *c);
void tuzPlatformCondDestroy(tuzplatformcond *c);
void tuzPlatformCondSignal(tuzplatformcond *c);
void tuzPlatformCondBroadcast(tuzplatformcond *c);
/* Sleeps at most ms (kTuzPlatformInfinite: no limit) with m held on entry and on
 * return; *err receives the failure. */
tuzplatformwait tuzPlatformCondWait(tuzplatformcond *c, tuzplatformmutex *m, uint32_t ms, tuzsyserr *err);

struct TuzPlatformLockGuard {
    explicit TuzPlatformLockGuard(tuzplatformmutex *m) : mutex(m) { tuzPlatformMutexLock(m); }
    ~TuzPlatformLockGuard() { tuzPlatformMutexUnlock(mutex); }
    TuzPlatformLockGuard(const TuzPlatformLockGuard &) = delete;
    TuzPlatformLockGuard &operator=(const TuzPlatformLockGuard &) = delete;
    tuzplatformmutex *mutex;
};

#endif
