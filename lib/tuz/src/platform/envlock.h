/* The process-wide environment lock. Every runtime access to the process
 * environment goes under it: reading and changing variables, spawning
 * processes and local-time conversion (which reads TZ). */
#ifndef TUZ_PLATFORM_ENVLOCK_H
#define TUZ_PLATFORM_ENVLOCK_H

void tuzPlatformEnvLock();
void tuzPlatformEnvUnlock();

struct TuzEnvLockGuard {
    TuzEnvLockGuard() { tuzPlatformEnvLock(); }
    ~TuzEnvLockGuard() { tuzPlatformEnvUnlock(); }
    TuzEnvLockGuard(const TuzEnvLockGuard &) = delete;
    TuzEnvLockGuard &operator=(const TuzEnvLockGuard &) = delete;
};

#endif
