/* Checked synchronisation objects in caller storage. Each layout starts with
 * its magic word and keeps its platform mutex and condition variables after
 * it; semaphores and events are a count or flag under a mutex, read-write
 * locks keep their counters under one mutex with a reader and a writer
 * condition. Errors are raised only after the internal lock is released,
 * because the error handler may run user code. */
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <atomic>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "platform/locks.h"
#include "platform/sched.h"
#include "platform/syserr.h"
#include "concurrency/sync_internal.h"
#include "concurrency/wait_internal.h"

namespace {

constexpr uint32_t kMutexMagic = 0x58544D58;  // "XMTX"
constexpr uint32_t kCondMagic = 0x58544344;   // "DCTX"
constexpr uint32_t kSemMagic = 0x5854534D;    // "MSTX"
constexpr uint32_t kEventMagic = 0x58544556;  // "VETX"
constexpr uint32_t kRWLockMagic = 0x58545257; // "WRTX"
constexpr uint32_t kSemLimit = 0x7FFFFFFF;
constexpr uint32_t kLockSpins = 100; // tries before a contended lock sleeps

struct MutexImpl {
    uint32_t magic;
    std::atomic<uint32_t> owner;
    tuzplatformmutex lock;
};

struct CondImpl {
    uint32_t magic;
    uint32_t reserved;
    tuzplatformcond cond;
};

/* Semaphores and events: a value under a mutex with one condition. For a
 * semaphore setting is the maximum and value the count; for an event setting
 * is the manual-reset flag and value the signalled flag (manual) or the
 * releases not yet taken (auto-reset). waiters counts the threads inside a
 * wait. */
struct SignalImpl {
    uint32_t magic;
    uint32_t setting;
    uint32_t value;
    uint32_t waiters;
    tuzplatformmutex lock;
    tuzplatformcond cond;
};

struct RWLockImpl {
    uint32_t magic;
    int32_t activeReaders;
    int32_t waitingReaders;
    int32_t waitingWriters;
    uint64_t writer;
    uint8_t writerHeld;
    tuzplatformmutex lock;
    tuzplatformcond readers;
    tuzplatformcond writers;
};

static_assert(sizeof(MutexImpl) <= TUZ_MUTEX_STORAGE_SIZE);
static_assert(sizeof(CondImpl) <= TUZ_COND_STORAGE_SIZE);
static_assert(sizeof(SignalImpl) <= TUZ_SEM_STORAGE_SIZE);
static_assert(sizeof(SignalImpl) <= TUZ_EVENT_STORAGE_SIZE);
static_assert(sizeof(RWLockImpl) <= TUZ_RWLOCK_STORAGE_SIZE);

template <class Impl, class Storage>
Impl *checked(Storage *storage, uint32_t magic)
{
    if (!storage) {
        tuzRaiseArgument();
        return nullptr;
    }
    Impl *impl = reinterpret_cast<Impl *>(storage);
    if (impl->magic != magic) {
        tuzRaiseState();
        return nullptr;
    }
    return impl;
}

void raiseSync(cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData("tuz.sync", 1, operation, err.Code, message, err.Data);
}

/* Kernel thread ids fit 32 bits (pid_max is at most 2^22). */
uint32_t selfId() { return (uint32_t)tuzPlatformThreadId(); }

template <class Storage>
void wipe(Storage *storage)
{
    memset(storage, 0, sizeof *storage);
}

template <class Storage, class InitFn>
Storage *createWith(InitFn init)
{
    auto *storage = static_cast<Storage *>(tuzMallocAt(sizeof(Storage), TUZ_HERE));
    if (!storage)
        return nullptr;
    if (!init(storage)) {
        tuzFree(storage);
        return nullptr;
    }
    return storage;
}

template <class Storage, class UnitFn>
bool destroyWith(Storage *storage, UnitFn unit)
{
    if (!storage)
        return true;
    if (!unit(storage))
        return false;
    tuzFree(storage);
    return true;
}

/* Initialises a lock and up to two conditions; undoes on failure. */
bool initPlatform(tuzplatformmutex *lock, tuzplatformcond *first, tuzplatformcond *second, cstr operation, cstr message)
{
    tuzsyserr err = tuzPlatformMutexInit(lock);
    if (!err.Code && first && (err = tuzPlatformCondInit(first)).Code) {
        tuzPlatformMutexDestroy(lock);
    } else if (!err.Code && second && (err = tuzPlatformCondInit(second)).Code) {
        tuzPlatformCondDestroy(first);
        tuzPlatformMutexDestroy(lock);
    }
    if (err.Code) {
        raiseSync(operation, message, err);
        return false;
    }
    return true;
}

template <class Storage>
bool initSignal(Storage *storage, uint32_t magic, uint32_t setting, uint32_t value, cstr operation, cstr message)
{
    wipe(storage);
    auto *impl = reinterpret_cast<SignalImpl *>(storage);
    if (!initPlatform(&impl->lock, &impl->cond, nullptr, operation, message))
        return false;
    impl->setting = setting;
    impl->value = value;
    impl->magic = magic;
    return true;
}

template <class Storage>
bool unitSignal(Storage *storage, uint32_t magic)
{
    auto *impl = checked<SignalImpl>(storage, magic);
    if (!impl)
        return false;
    tuzPlatformCondDestroy(&impl->cond);
    tuzPlatformMutexDestroy(&impl->lock);
    wipe(storage);
    return true;
}

/* The kernel-object wait of semaphores and events; consume() takes the
 * signal under the lock when there is one. */
template <class Storage, class Consume>
xwaitresult waitSignal(Storage *storage, uint32_t magic, double deadline, Consume consume, cstr operation,
                       cstr message)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    auto *impl = checked<SignalImpl>(storage, magic);
    if (!impl)
        return XWAIT_ERROR;
    tuzsyserr err = {};
    xwaitresult result;
    {
        TuzPlatformLockGuard guard(&impl->lock);
        ++impl->waiters;
        result = tuzWaitLocked(&impl->lock, &impl->cond, deadline, [&] { return consume(impl); }, &err);
        --impl->waiters;
    }
    if (err.Code)
        raiseSync(operation, message, err);
    return result;
}

}  // namespace

extern "C" {

/* ---- mutex ---- */

bool tuzMutexInit(xmutex *mutex)
{
    if (!mutex) {
        tuzRaiseArgument();
        return false;
    }
    wipe(mutex);
    auto *impl = reinterpret_cast<MutexImpl *>(mutex);
    if (!initPlatform(&impl->lock, nullptr, nullptr, "mutex.init", "mutex initialization failed"))
        return false;
    impl->magic = kMutexMagic;
    return true;
}

bool tuzMutexUnit(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    if (impl->owner.load(std::memory_order_acquire) != 0) {
        tuzRaiseState();
        return false;
    }
    tuzPlatformMutexDestroy(&impl->lock);
    wipe(mutex);
    return true;
}

xmutex *tuzMutexCreate(void) { return createWith<xmutex>(tuzMutexInit); }
bool tuzMutexDestroy(xmutex *mutex) { return destroyWith(mutex, tuzMutexUnit); }

bool tuzMutexLock(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    uint32_t self = selfId();
    // Only this thread can have stored its own id, so a relaxed read suffices.
    if (impl->owner.load(std::memory_order_relaxed) == self) {
        tuzRaiseState();
        return false;
    }
    if (!tuzPlatformMutexTryLock(&impl->lock)) {
        // Runtime sections are short: a brief spin is cheaper than the
        // sleep and the wake a contended lock costs both threads. It watches
        // the owner with plain loads and tries only when the lock looks
        // free: every failed try takes the line away from the holder.
        bool got = false;
        for (uint32_t i = 0; i < kLockSpins && !got; ++i) {
            __builtin_ia32_pause();
            got = impl->owner.load(std::memory_order_relaxed) == 0 && tuzPlatformMutexTryLock(&impl->lock);
        }
        if (!got)
            tuzPlatformMutexLock(&impl->lock);
    }
    impl->owner.store(self, std::memory_order_relaxed);
    return true;
}

bool tuzMutexTryLock(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    uint32_t self = selfId();
    if (impl->owner.load(std::memory_order_relaxed) == self || !tuzPlatformMutexTryLock(&impl->lock))
        return false;
    impl->owner.store(self, std::memory_order_relaxed);
    return true;
}

bool tuzMutexUnlock(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    if (impl->owner.load(std::memory_order_relaxed) != selfId()) {
        tuzRaiseState();
        return false;
    }
    impl->owner.store(0, std::memory_order_relaxed);
    tuzPlatformMutexUnlock(&impl->lock);
    return true;
}

/* ---- condition variable ---- */

bool tuzCondInit(xcond *cond)
{
    if (!cond) {
        tuzRaiseArgument();
        return false;
    }
    wipe(cond);
    auto *impl = reinterpret_cast<CondImpl *>(cond);
    if (tuzsyserr err = tuzPlatformCondInit(&impl->cond); err.Code) {
        raiseSync("cond.init", "condition variable initialization failed", err);
        return false;
    }
    impl->magic = kCondMagic;
    return true;
}

bool tuzCondUnit(xcond *cond)
{
    auto *impl = checked<CondImpl>(cond, kCondMagic);
    if (!impl)
        return false;
    tuzPlatformCondDestroy(&impl->cond);
    wipe(cond);
    return true;
}

xcond *tuzCondCreate(void) { return createWith<xcond>(tuzCondInit); }
bool tuzCondDestroy(xcond *cond) { return destroyWith(cond, tuzCondUnit); }

bool tuzCondSignal(xcond *cond)
{
    auto *impl = checked<CondImpl>(cond, kCondMagic);
    if (!impl)
        return false;
    tuzPlatformCondSignal(&impl->cond);
    return true;
}

bool tuzCondBroadcast(xcond *cond)
{
    auto *impl = checked<CondImpl>(cond, kCondMagic);
    if (!impl)
        return false;
    tuzPlatformCondBroadcast(&impl->cond);
    return true;
}

xwaitresult tuzCondWaitUntil(xcond *cond, xmutex *mutex, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    auto *c = checked<CondImpl>(cond, kCondMagic);
    if (!c)
        return XWAIT_ERROR;
    auto *m = checked<MutexImpl>(mutex, kMutexMagic);
    if (!m)
        return XWAIT_ERROR;
    uint32_t self = selfId();
    if (m->owner.load(std::memory_order_relaxed) != self) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    for (;;) {
        int64_t remaining = __tuzWaitRemaining(deadline);
        if (remaining < -1)
            return XWAIT_ERROR;
        if (remaining == 0)
            return XWAIT_TIMEOUT;
        tuzsyserr err = {};
        // The mutex reads as free while its owner sleeps here.
        m->owner.store(0, std::memory_order_relaxed);
        tuzplatformwait r = tuzPlatformCondWait(&c->cond, &m->lock, __tuzWaitNativeMs(remaining), &err);
        m->owner.store(self, std::memory_order_relaxed);
        if (r == TUZ_PLATFORM_SIGNALED)
            return XWAIT_OK;
        if (r == TUZ_PLATFORM_FAILED) {
            raiseSync("cond.wait", "condition wait failed", err);
            return XWAIT_ERROR;
        }
        if (__tuzWaitExpired(deadline))
            return XWAIT_TIMEOUT;
    }
}

xwaitresult tuzCondWait(xcond *cond, xmutex *mutex)
{
    return tuzCondWaitUntil(cond, mutex, __tuzWaitAfter(TUZ_WAIT_FOREVER));
}

xwaitresult tuzCondWaitFor(xcond *cond, xmutex *mutex, int64_t milliseconds)
{
    return tuzCondWaitUntil(cond, mutex, __tuzWaitAfter(milliseconds));
}

/* ---- semaphore ---- */

bool tuzSemInit(xsem *sem, uint32_t initial, uint32_t maximum)
{
    if (!sem || maximum == 0 || maximum > kSemLimit || initial > maximum) {
        tuzRaiseArgument();
        return false;
    }
    return initSignal(sem, kSemMagic, maximum, initial, "sem.init", "semaphore initialization failed");
}

bool tuzSemUnit(xsem *sem) { return unitSignal(sem, kSemMagic); }

xsem *tuzSemCreate(uint32_t initial, uint32_t maximum)
{
    return createWith<xsem>([=](xsem *s) { return tuzSemInit(s, initial, maximum); });
}

bool tuzSemDestroy(xsem *sem) { return destroyWith(sem, tuzSemUnit); }

bool tuzSemPostMany(xsem *sem, uint32_t count)
{
    auto *impl = checked<SignalImpl>(sem, kSemMagic);
    if (!impl)
        return false;
    if (count == 0)
        return true;
    if (count > impl->setting) {
        tuzRaiseState();
        return false;
    }
    bool posted;
    {
        TuzPlatformLockGuard guard(&impl->lock);
        // All or none: a post that would pass the maximum changes nothing.
        posted = impl->setting - impl->value >= count;
        if (posted) {
            impl->value += count;
            if (count == 1)
                tuzPlatformCondSignal(&impl->cond);
            else
                tuzPlatformCondBroadcast(&impl->cond);
        }
    }
    if (!posted)
        tuzRaiseState();
    return posted;
}

bool tuzSemPost(xsem *sem) { return tuzSemPostMany(sem, 1); }

xwaitresult tuzSemWaitUntil(xsem *sem, double deadline)
{
    auto consume = [](SignalImpl *s) {
        if (s->value == 0)
            return false;
        --s->value;
        return true;
    };
    return waitSignal(sem, kSemMagic, deadline, consume, "sem.wait", "semaphore wait failed");
}

xwaitresult tuzSemWait(xsem *sem) { return tuzSemWaitUntil(sem, __tuzWaitAfter(TUZ_WAIT_FOREVER)); }
xwaitresult tuzSemWaitFor(xsem *sem, int64_t milliseconds) { return tuzSemWaitUntil(sem, __tuzWaitAfter(milliseconds)); }
xwaitresult tuzSemTryWait(xsem *sem) { return tuzSemWaitFor(sem, 0); }

/* ---- event ---- */

bool tuzEventInit(xevent *event, bool manualReset, bool signaled)
{
    if (!event) {
        tuzRaiseArgument();
        return false;
    }
    return initSignal(event, kEventMagic, manualReset ? 1 : 0, signaled ? 1 : 0, "event.init",
                      "event initialization failed");
}

bool tuzEventUnit(xevent *event) { return unitSignal(event, kEventMagic); }

xevent *tuzEventCreate(bool manualReset, bool signaled)
{
    return createWith<xevent>([=](xevent *e) { return tuzEventInit(e, manualReset, signaled); });
}

bool tuzEventDestroy(xevent *event) { return destroyWith(event, tuzEventUnit); }

bool tuzEventLive(const xevent *event)
{
    return event && reinterpret_cast<const SignalImpl *>(event)->magic == kEventMagic;
}

uint32_t tuzEventWaiters(xevent *event)
{
    auto *impl = checked<SignalImpl>(event, kEventMagic);
    if (!impl)
        return 0;
    TuzPlatformLockGuard guard(&impl->lock);
    return impl->waiters;
}

bool tuzEventSet(xevent *event)
{
    auto *impl = checked<SignalImpl>(event, kEventMagic);
    if (!impl)
        return false;
    TuzPlatformLockGuard guard(&impl->lock);
    if (impl->setting) {
        impl->value = 1;
        tuzPlatformCondBroadcast(&impl->cond);
    } else {
        // Every Set releases one waiter even before the woken ones have run;
        // with nobody waiting the event only latches once.
        if (impl->value < (impl->waiters > 1 ? impl->waiters : 1))
            ++impl->value;
        tuzPlatformCondSignal(&impl->cond);
    }
    return true;
}

bool tuzEventReset(xevent *event)
{
    auto *impl = checked<SignalImpl>(event, kEventMagic);
    if (!impl)
        return false;
    TuzPlatformLockGuard guard(&impl->lock);
    impl->value = 0;
    return true;
}

xwaitresult tuzEventWaitUntil(xevent *event, double deadline)
{
    auto consume = [](SignalImpl *e) {
        if (!e->value)
            return false;
        if (!e->setting)
            --e->value;  // auto-reset: one waiter takes one release
        return true;
    };
    return waitSignal(event, kEventMagic, deadline, consume, "event.wait", "event wait failed");
}

xwaitresult tuzEventWait(xevent *event) { return tuzEventWaitUntil(event, __tuzWaitAfter(TUZ_WAIT_FOREVER)); }
xwaitresult tuzEventWaitFor(xevent *event, int64_t milliseconds)
{
    return tuzEventWaitUntil(event, __tuzWaitAfter(milliseconds));
}
xwaitresult tuzEventTryWait(xevent *event) { return tuzEventWaitFor(event, 0); }

/* ---- read-write lock ---- */

bool tuzRWLockInit(xrwlock *lock)
{
    if (!lock) {
        tuzRaiseArgument();
        return false;
    }
    wipe(lock);
    auto *impl = reinterpret_cast<RWLockImpl *>(lock);
    if (!initPlatform(&impl->lock, &impl->readers, &impl->writers, "rwlock.init", "rwlock initialization failed"))
        return false;
    impl->magic = kRWLockMagic;
    return true;
}

bool tuzRWLockUnit(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    bool busy;
    {
        TuzPlatformLockGuard guard(&impl->lock);
        busy = impl->writerHeld || impl->activeReaders || impl->waitingReaders || impl->waitingWriters;
    }
    if (busy) {
        tuzRaiseState();
        return false;
    }
    tuzPlatformCondDestroy(&impl->writers);
    tuzPlatformCondDestroy(&impl->readers);
    tuzPlatformMutexDestroy(&impl->lock);
    wipe(lock);
    return true;
}

xrwlock *tuzRWLockCreate(void) { return createWith<xrwlock>(tuzRWLockInit); }
bool tuzRWLockDestroy(xrwlock *lock) { return destroyWith(lock, tuzRWLockUnit); }

bool tuzRWLockRead(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    tuzsyserr err = {};
    {
        TuzPlatformLockGuard guard(&impl->lock);
        ++impl->waitingReaders;
        while (impl->writerHeld || impl->waitingWriters > 0) {
            if (tuzPlatformCondWait(&impl->readers, &impl->lock, kTuzPlatformInfinite, &err) == TUZ_PLATFORM_FAILED)
                break;
        }
        --impl->waitingReaders;
        if (!err.Code)
            ++impl->activeReaders;
    }
    if (err.Code) {
        raiseSync("rwlock.read", "rwlock reader wait failed", err);
        return false;
    }
    return true;
}

bool tuzRWLockTryRead(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    TuzPlatformLockGuard guard(&impl->lock);
    if (impl->writerHeld || impl->waitingWriters > 0)
        return false;
    ++impl->activeReaders;
    return true;
}

}  // extern "C"

namespace {

/* Runs step under the lock; step answers whether the caller holds what it
 * gives up, and STATE is raised (after unlocking) when it does not. */
template <class Step>
bool releaseHeld(xrwlock *lock, Step step)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    bool held;
    {
        TuzPlatformLockGuard guard(&impl->lock);
        held = step(impl);
    }
    if (!held)
        tuzRaiseState();
    return held;
}

/* Waits for the write lock with the caller already counted as a waiting
 * writer; the caller holds impl->lock. */
tuzsyserr acquireWrite(RWLockImpl *impl, uint64_t self)
{
    tuzsyserr err = {};
    while (impl->writerHeld || impl->activeReaders > 0) {
        if (tuzPlatformCondWait(&impl->writers, &impl->lock, kTuzPlatformInfinite, &err) == TUZ_PLATFORM_FAILED)
            break;
    }
    --impl->waitingWriters;
    if (!err.Code) {
        impl->writerHeld = 1;
        impl->writer = self;
    }
    return err;
}

bool holdsWrite(const RWLockImpl *impl, uint64_t self) { return impl->writerHeld && impl->writer == self; }

/* Takes the write lock through acquire, run under the lock: it answers
 * whether the caller may wait for it (STATE when not) and sets err when the
 * wait failed. */
template <class Acquire>
bool takeWrite(xrwlock *lock, Acquire acquire)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    tuzsyserr err = {};
    bool allowed;
    {
        TuzPlatformLockGuard guard(&impl->lock);
        allowed = acquire(impl, &err);
    }
    if (!allowed) {
        tuzRaiseState();
        return false;
    }
    if (err.Code) {
        raiseSync("rwlock.write", "rwlock writer wait failed", err);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzRWLockReadUnlock(xrwlock *lock)
{
    return releaseHeld(lock, [](RWLockImpl *impl) {
        if (impl->activeReaders <= 0)
            return false;
        if (--impl->activeReaders == 0 && impl->waitingWriters > 0)
            tuzPlatformCondSignal(&impl->writers);
        return true;
    });
}

bool tuzRWLockWrite(xrwlock *lock)
{
    return takeWrite(lock, [](RWLockImpl *impl, tuzsyserr *err) {
        const uint64_t self = selfId();
        if (holdsWrite(impl, self))
            return false;
        ++impl->waitingWriters;
        *err = acquireWrite(impl, self);
        return true;
    });
}

bool tuzRWLockTryWrite(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    TuzPlatformLockGuard guard(&impl->lock);
    if (impl->writerHeld || impl->activeReaders > 0)
        return false;
    impl->writerHeld = 1;
    impl->writer = selfId();
    return true;
}

bool tuzRWLockWriteUnlock(xrwlock *lock)
{
    return releaseHeld(lock, [](RWLockImpl *impl) {
        if (!holdsWrite(impl, selfId()))
            return false;
        impl->writerHeld = 0;
        impl->writer = 0;
        if (impl->waitingWriters > 0)
            tuzPlatformCondSignal(&impl->writers);
        else if (impl->waitingReaders > 0)
            tuzPlatformCondBroadcast(&impl->readers);
        return true;
    });
}

bool tuzRWLockDowngrade(xrwlock *lock)
{
    return releaseHeld(lock, [](RWLockImpl *impl) {
        if (!holdsWrite(impl, selfId()))
            return false;
        impl->writerHeld = 0;
        impl->writer = 0;
        impl->activeReaders = 1;
        if (impl->waitingReaders > 0 && impl->waitingWriters == 0)
            tuzPlatformCondBroadcast(&impl->readers);
        return true;
    });
}

bool tuzRWLockUpgrade(xrwlock *lock)
{
    return takeWrite(lock, [](RWLockImpl *impl, tuzsyserr *err) {
        if (impl->writerHeld || impl->activeReaders <= 0)
            return false;
        ++impl->waitingWriters;
        --impl->activeReaders;
        *err = acquireWrite(impl, selfId());
        if (err->Code)
            ++impl->activeReaders;
        return true;
    });
}

}  // extern "C"

xwaitresult TuzStateLock::wait(xcond *cond, double deadline)
{
    tuzOwnershipMutationLeave(&scope_);
    scope_ = tuzownershipscope{};
    xwaitresult r = tuzCondWaitUntil(cond, mutex_, deadline);
    tuzMutexUnlock(mutex_);
    tuzStateLockScoped(&scope_, mutex_);
    return r;
}
