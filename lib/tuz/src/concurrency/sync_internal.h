/* Absolute-deadline waits of the sync objects, for the runtime modules that
 * already hold a deadline (futures, channels, task pools, the event waiter),
 * the liveness and waiter count of an event, the scoped mutex guard and the
 * scoped state lock of the schedulers' records. */
#ifndef TUZ_SYNC_INTERNAL_H
#define TUZ_SYNC_INTERNAL_H

#include <tuz/sync.h>

TUZ_BEGIN_DECLS

xwaitresult tuzCondWaitUntil(xcond *cond, xmutex *mutex, double deadline);
xwaitresult tuzSemWaitUntil(xsem *sem, double deadline);
xwaitresult tuzEventWaitUntil(xevent *event, double deadline);

/* True when the storage holds an initialised event; raises nothing. */
bool tuzEventLive(const xevent *event);

/* Threads inside a wait on the event right now; 0 for an invalid event.
 * Lets a test reach "every waiter is waiting" without guessing. */
uint32_t tuzEventWaiters(xevent *event);

TUZ_END_DECLS

#ifdef __cplusplus
#include <tuz/future.h>

/* Holds a runtime mutex for the guard's scope. */
class TuzMutexGuard {
public:
    explicit TuzMutexGuard(xmutex *m) : m_(m) { tuzMutexLock(m_); }
    ~TuzMutexGuard() { tuzMutexUnlock(m_); }
    TuzMutexGuard(const TuzMutexGuard &) = delete;
    TuzMutexGuard &operator=(const TuzMutexGuard &) = delete;

private:
    xmutex *m_;
};

/* A mutex held inside an ownership mutation scope, so that a collector's
 * freeze sees its section whole. */
class TuzStateLock {
public:
    explicit TuzStateLock(xmutex *mutex) : mutex_(mutex) { lock(); }
    ~TuzStateLock()
    {
        if (held_)
            unlock();
    }
    void lock()
    {
        tuzStateLockScoped(&scope_, mutex_);
        held_ = true;
    }
    void unlock()
    {
        tuzStateUnlockScoped(&scope_, mutex_);
        scope_ = tuzownershipscope{};
        held_ = false;
    }
    /* Sleeps on cond up to deadline. The scope ends before the sleep and is
     * reopened before the mutex is retaken, so a sleeper never keeps a
     * freeze waiting. */
    xwaitresult wait(xcond *cond, double deadline);
    TuzStateLock(const TuzStateLock &) = delete;
    TuzStateLock &operator=(const TuzStateLock &) = delete;

private:
    xmutex *mutex_;
    tuzownershipscope scope_ = {};
    bool held_ = false;
};
#endif

#endif
