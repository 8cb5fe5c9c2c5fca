/* The process-wide environment lock. Every runtime access to the process
 * environment goes under it: reading and changing variables, spawning
 * processes and local-time conversion (which reads TZ). */
#ifndef TUZ_PLATFORM_ENVLOCK_H
#define TUZ_PLATFORM_ENVLOCK_H

void tuzPlatEnvLock();
void tuzPlatEnvUnlock();

struct TuzEnvLockGuard {
    TuzEnvLockGuard() { tuzPlatEnvLock(); }
    ~TuzEnvLockGuard() { tuzPlatEnvUnlock(); }
    TuzEnvLockGuard(const TuzEnvLockGuard &) = delete;
    TuzEnvLockGuard &operator=(const TuzEnvLockGuard &) = delete;
};

#endif
