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

#include "error_internal.h"
#include "platform/locks.h"
#include "platform/oserr.h"
#include "platform/threads.h"
#include "sync_internal.h"

namespace {

constexpr uint32_t kMutexMagic = 0x58544D58;  // "XMTX"
constexpr uint32_t kCondMagic = 0x58544344;   // "DCTX"
constexpr uint32_t kSemMagic = 0x5854534D;    // "MSTX"
constexpr uint32_t kEventMagic = 0x58544556;  // "VETX"
constexpr uint32_t kRWLockMagic = 0x58545257; // "WRTX"
constexpr uint32_t kSemLimit = 0x7FFFFFFF;

struct MutexImpl {
    uint32_t magic;
    std::atomic<uint32_t> owner;
    tuzplatmutex lock;
};

struct CondImpl {
    uint32_t magic;
    uint32_t reserved;
    tuzplatcond cond;
};

struct SemImpl {
    uint32_t magic;
    uint32_t maximum;
    uint32_t count;
    uint32_t reserved;
    tuzplatmutex lock;
    tuzplatcond cond;
};

struct EventImpl {
    uint32_t magic;
    uint32_t manualReset;
    uint32_t signaled;
    uint32_t reserved;
    tuzplatmutex lock;
    tuzplatcond cond;
};

struct RWLockImpl {
    uint32_t magic;
    int32_t activeReaders;
    int32_t waitingReaders;
    int32_t waitingWriters;
    uint64_t writer;
    uint8_t writerHeld;
    tuzplatmutex lock;
    tuzplatcond readers;
    tuzplatcond writers;
};

static_assert(sizeof(MutexImpl) <= TUZ_MUTEX_STORAGE_SIZE);
static_assert(sizeof(CondImpl) <= TUZ_COND_STORAGE_SIZE);
static_assert(sizeof(SemImpl) <= TUZ_SEM_STORAGE_SIZE);
static_assert(sizeof(EventImpl) <= TUZ_EVENT_STORAGE_SIZE);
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

void raiseSync(cstr operation, cstr message, int err)
{
    tuzRaiseSystem("tuz.sync", 1, operation, tuzPlatWin32FromErrno(err), message);
}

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
bool initPlatform(tuzplatmutex *lock, tuzplatcond *first, tuzplatcond *second, cstr operation, cstr message)
{
    int err = tuzPlatMutexInit(lock);
    if (err == 0 && first && (err = tuzPlatCondInit(first)) != 0) {
        tuzPlatMutexDestroy(lock);
    } else if (err == 0 && second && (err = tuzPlatCondInit(second)) != 0) {
        tuzPlatCondDestroy(first);
        tuzPlatMutexDestroy(lock);
    }
    if (err != 0) {
        raiseSync(operation, message, err);
        return false;
    }
    return true;
}

/* The kernel-object wait loop shared by semaphores and events: the object is
 * polled before the deadline is looked at, so a signalled object wins over an
 * elapsed deadline. */
template <class Impl, class Ready>
xwaitresult waitObject(Impl *impl, double deadline, Ready consume, cstr operation, cstr message)
{
    int err = 0;
    xwaitresult result;
    tuzPlatMutexLock(&impl->lock);
    for (;;) {
        if (consume(impl)) {
            result = XWAIT_OK;
            break;
        }
        int64_t remaining = __tuzWaitRemaining(deadline);
        if (remaining < -1) {
            result = XWAIT_ERROR;
            break;
        }
        if (remaining == 0) {
            result = XWAIT_TIMEOUT;
            break;
        }
        if (tuzPlatCondWait(&impl->cond, &impl->lock, __tuzWaitNativeMs(remaining), &err) == TUZ_PLAT_FAILED) {
            result = XWAIT_ERROR;
            break;
        }
    }
    tuzPlatMutexUnlock(&impl->lock);
    if (err != 0)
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
    tuzPlatMutexDestroy(&impl->lock);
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
    uint32_t self = tuzPlatThreadId();
    // Only this thread can have stored its own id, so a relaxed read suffices.
    if (impl->owner.load(std::memory_order_relaxed) == self) {
        tuzRaiseState();
        return false;
    }
    tuzPlatMutexLock(&impl->lock);
    impl->owner.store(self, std::memory_order_relaxed);
    return true;
}

bool tuzMutexTryLock(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    uint32_t self = tuzPlatThreadId();
    if (impl->owner.load(std::memory_order_relaxed) == self || !tuzPlatMutexTryLock(&impl->lock))
        return false;
    impl->owner.store(self, std::memory_order_relaxed);
    return true;
}

bool tuzMutexUnlock(xmutex *mutex)
{
    auto *impl = checked<MutexImpl>(mutex, kMutexMagic);
    if (!impl)
        return false;
    if (impl->owner.load(std::memory_order_relaxed) != tuzPlatThreadId()) {
        tuzRaiseState();
        return false;
    }
    impl->owner.store(0, std::memory_order_relaxed);
    tuzPlatMutexUnlock(&impl->lock);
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
    if (int err = tuzPlatCondInit(&impl->cond)) {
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
    tuzPlatCondDestroy(&impl->cond);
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
    tuzPlatCondSignal(&impl->cond);
    return true;
}

bool tuzCondBroadcast(xcond *cond)
{
    auto *impl = checked<CondImpl>(cond, kCondMagic);
    if (!impl)
        return false;
    tuzPlatCondBroadcast(&impl->cond);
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
    uint32_t self = tuzPlatThreadId();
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
        int err = 0;
        // The mutex reads as free while its owner sleeps here.
        m->owner.store(0, std::memory_order_relaxed);
        tuzplatwait r = tuzPlatCondWait(&c->cond, &m->lock, __tuzWaitNativeMs(remaining), &err);
        m->owner.store(self, std::memory_order_relaxed);
        if (r == TUZ_PLAT_SIGNALED)
            return XWAIT_OK;
        if (r == TUZ_PLAT_FAILED) {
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
    wipe(sem);
    auto *impl = reinterpret_cast<SemImpl *>(sem);
    if (!initPlatform(&impl->lock, &impl->cond, nullptr, "sem.init", "semaphore initialization failed"))
        return false;
    impl->maximum = maximum;
    impl->count = initial;
    impl->magic = kSemMagic;
    return true;
}

bool tuzSemUnit(xsem *sem)
{
    auto *impl = checked<SemImpl>(sem, kSemMagic);
    if (!impl)
        return false;
    tuzPlatCondDestroy(&impl->cond);
    tuzPlatMutexDestroy(&impl->lock);
    wipe(sem);
    return true;
}

xsem *tuzSemCreate(uint32_t initial, uint32_t maximum)
{
    return createWith<xsem>([=](xsem *s) { return tuzSemInit(s, initial, maximum); });
}

bool tuzSemDestroy(xsem *sem) { return destroyWith(sem, tuzSemUnit); }

bool tuzSemPostMany(xsem *sem, uint32_t count)
{
    auto *impl = checked<SemImpl>(sem, kSemMagic);
    if (!impl)
        return false;
    if (count == 0)
        return true;
    if (count > impl->maximum) {
        tuzRaiseState();
        return false;
    }
    bool posted;
    {
        TuzPlatLockGuard guard(&impl->lock);
        // All or none: a post that would pass the maximum changes nothing.
        posted = impl->maximum - impl->count >= count;
        if (posted) {
            impl->count += count;
            if (count == 1)
                tuzPlatCondSignal(&impl->cond);
            else
                tuzPlatCondBroadcast(&impl->cond);
        }
    }
    if (!posted)
        tuzRaiseState();
    return posted;
}

bool tuzSemPost(xsem *sem) { return tuzSemPostMany(sem, 1); }

xwaitresult tuzSemWaitUntil(xsem *sem, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    auto *impl = checked<SemImpl>(sem, kSemMagic);
    if (!impl)
        return XWAIT_ERROR;
    return waitObject(
        impl, deadline,
        [](SemImpl *s) {
            if (s->count == 0)
                return false;
            --s->count;
            return true;
        },
        "sem.wait", "semaphore wait failed");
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
    wipe(event);
    auto *impl = reinterpret_cast<EventImpl *>(event);
    if (!initPlatform(&impl->lock, &impl->cond, nullptr, "event.init", "event initialization failed"))
        return false;
    impl->manualReset = manualReset ? 1 : 0;
    impl->signaled = signaled ? 1 : 0;
    impl->magic = kEventMagic;
    return true;
}

bool tuzEventUnit(xevent *event)
{
    auto *impl = checked<EventImpl>(event, kEventMagic);
    if (!impl)
        return false;
    tuzPlatCondDestroy(&impl->cond);
    tuzPlatMutexDestroy(&impl->lock);
    wipe(event);
    return true;
}

xevent *tuzEventCreate(bool manualReset, bool signaled)
{
    return createWith<xevent>([=](xevent *e) { return tuzEventInit(e, manualReset, signaled); });
}

bool tuzEventDestroy(xevent *event) { return destroyWith(event, tuzEventUnit); }

bool tuzEventSet(xevent *event)
{
    auto *impl = checked<EventImpl>(event, kEventMagic);
    if (!impl)
        return false;
    TuzPlatLockGuard guard(&impl->lock);
    impl->signaled = 1;
    if (impl->manualReset)
        tuzPlatCondBroadcast(&impl->cond);
    else
        tuzPlatCondSignal(&impl->cond);
    return true;
}

bool tuzEventReset(xevent *event)
{
    auto *impl = checked<EventImpl>(event, kEventMagic);
    if (!impl)
        return false;
    TuzPlatLockGuard guard(&impl->lock);
    impl->signaled = 0;
    return true;
}

xwaitresult tuzEventWaitUntil(xevent *event, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    auto *impl = checked<EventImpl>(event, kEventMagic);
    if (!impl)
        return XWAIT_ERROR;
    return waitObject(
        impl, deadline,
        [](EventImpl *e) {
            if (!e->signaled)
                return false;
            if (!e->manualReset)
                e->signaled = 0;
            return true;
        },
        "event.wait", "event wait failed");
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
        TuzPlatLockGuard guard(&impl->lock);
        busy = impl->writerHeld || impl->activeReaders || impl->waitingReaders || impl->waitingWriters;
    }
    if (busy) {
        tuzRaiseState();
        return false;
    }
    tuzPlatCondDestroy(&impl->writers);
    tuzPlatCondDestroy(&impl->readers);
    tuzPlatMutexDestroy(&impl->lock);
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
    int err = 0;
    {
        TuzPlatLockGuard guard(&impl->lock);
        ++impl->waitingReaders;
        while (impl->writerHeld || impl->waitingWriters > 0) {
            if (tuzPlatCondWait(&impl->readers, &impl->lock, kTuzPlatInfinite, &err) == TUZ_PLAT_FAILED)
                break;
        }
        --impl->waitingReaders;
        if (err == 0)
            ++impl->activeReaders;
    }
    if (err != 0) {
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
    TuzPlatLockGuard guard(&impl->lock);
    if (impl->writerHeld || impl->waitingWriters > 0)
        return false;
    ++impl->activeReaders;
    return true;
}

bool tuzRWLockReadUnlock(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    bool held;
    {
        TuzPlatLockGuard guard(&impl->lock);
        held = impl->activeReaders > 0;
        if (held && --impl->activeReaders == 0 && impl->waitingWriters > 0)
            tuzPlatCondSignal(&impl->writers);
    }
    if (!held)
        tuzRaiseState();
    return held;
}

namespace {

/* Waits for the write lock with the caller already counted as a waiting
 * writer; the caller holds impl->lock. Returns 0 or the errno of a failure. */
int acquireWrite(RWLockImpl *impl, uint64_t self)
{
    int err = 0;
    while (impl->writerHeld || impl->activeReaders > 0) {
        if (tuzPlatCondWait(&impl->writers, &impl->lock, kTuzPlatInfinite, &err) == TUZ_PLAT_FAILED)
            break;
    }
    --impl->waitingWriters;
    if (err == 0) {
        impl->writerHeld = 1;
        impl->writer = self;
    }
    return err;
}

bool holdsWrite(const RWLockImpl *impl, uint64_t self) { return impl->writerHeld && impl->writer == self; }

}  // namespace

bool tuzRWLockWrite(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    uint64_t self = tuzPlatThreadId();
    int err = 0;
    bool relock;
    {
        TuzPlatLockGuard guard(&impl->lock);
        relock = holdsWrite(impl, self);
        if (!relock) {
            ++impl->waitingWriters;
            err = acquireWrite(impl, self);
        }
    }
    if (relock) {
        tuzRaiseState();
        return false;
    }
    if (err != 0) {
        raiseSync("rwlock.write", "rwlock writer wait failed", err);
        return false;
    }
    return true;
}

bool tuzRWLockTryWrite(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    TuzPlatLockGuard guard(&impl->lock);
    if (impl->writerHeld || impl->activeReaders > 0)
        return false;
    impl->writerHeld = 1;
    impl->writer = tuzPlatThreadId();
    return true;
}

bool tuzRWLockWriteUnlock(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    bool held;
    {
        TuzPlatLockGuard guard(&impl->lock);
        held = holdsWrite(impl, tuzPlatThreadId());
        if (held) {
            impl->writerHeld = 0;
            impl->writer = 0;
            if (impl->waitingWriters > 0)
                tuzPlatCondSignal(&impl->writers);
            else if (impl->waitingReaders > 0)
                tuzPlatCondBroadcast(&impl->readers);
        }
    }
    if (!held)
        tuzRaiseState();
    return held;
}

bool tuzRWLockDowngrade(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    bool held;
    {
        TuzPlatLockGuard guard(&impl->lock);
        held = holdsWrite(impl, tuzPlatThreadId());
        if (held) {
            impl->writerHeld = 0;
            impl->writer = 0;
            impl->activeReaders = 1;
            if (impl->waitingReaders > 0 && impl->waitingWriters == 0)
                tuzPlatCondBroadcast(&impl->readers);
        }
    }
    if (!held)
        tuzRaiseState();
    return held;
}

bool tuzRWLockUpgrade(xrwlock *lock)
{
    auto *impl = checked<RWLockImpl>(lock, kRWLockMagic);
    if (!impl)
        return false;
    int err = 0;
    bool allowed;
    {
        TuzPlatLockGuard guard(&impl->lock);
        allowed = !impl->writerHeld && impl->activeReaders > 0;
        if (allowed) {
            ++impl->waitingWriters;
            --impl->activeReaders;
            err = acquireWrite(impl, tuzPlatThreadId());
            if (err != 0)
                ++impl->activeReaders;
        }
    }
    if (!allowed) {
        tuzRaiseState();
        return false;
    }
    if (err != 0) {
        raiseSync("rwlock.write", "rwlock writer wait failed", err);
        return false;
    }
    return true;
}

}  // extern "C"
