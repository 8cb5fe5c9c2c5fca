/* Runtime threads, thread keys and once cells. A thread object carries two
 * references (creator and the running thread); the running thread tears its
 * runtime state down in a fixed order (coroutine detach, key values, current
 * error) before it reports FINISHED, so a waiter that sees FINISHED knows all
 * of it ran. Key values hang in a per-thread list reached through one
 * process-wide slot, and each key also has its own TLS index to its node. */
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <atomic>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "platform/clock.h"
#include "platform/locks.h"
#include "platform/sched.h"
#include "platform/syserr.h"
#include "platform/threads.h"
#include "concurrency/thread_internal.h"
#include "concurrency/wait_internal.h"

/* Layout of an xonce: state 0 not done, 1 running, 2 done; the runner's id. */
struct OnceCell {
    int32_t state;
    uint32_t reserved;
    uint64_t runner;
};
static_assert(sizeof(OnceCell) == TUZ_ONCE_STORAGE_SIZE);

struct xthreadkey {
    xthreadkeyproc destructor;
    std::atomic<int32_t> refs;
    std::atomic<int32_t> closed;
    int32_t tls;
};

namespace {

thread_local xthread *tCurrent;
std::atomic<tuzthreadexithook> gCoDetachHook{nullptr};

void raiseThread(cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData("tuz.thread", 1, operation, err.Code, message, err.Data);
}

/* Key failures carry the slot tables' last error (Win32 numbering). */
void raiseKey(cstr operation, cstr message)
{
    tuzRaiseSystem("tuz.thread_key", 1, operation, tuzPlatformGetLastError(), message);
}

void freeThread(xthread *t)
{
    tuzPlatformCondDestroy(&t->cond);
    tuzPlatformMutexDestroy(&t->lock);
    tuzFree(t);
}

/* ---- per-thread key value lists ---- */

struct ValueCell;

struct ValueNode {
    ValueNode *newer;
    ValueNode *older;
    ValueCell *cell;
    xthreadkey *key;
    ptr value;
};

struct ValueCell {
    ValueNode *newest;
    bool detached;  // taken out of the slot by tuzThreadKeysClear
};

// The process-wide slot that leads to the calling thread's cell:
// 0 none, 1 allocating, 2 ready, 3 failed for good.
std::atomic<int32_t> gCellSlotState{0};
tuzslotrecord gCellSlot;

bool cellSlotReady()
{
    for (;;) {
        int32_t state = gCellSlotState.load(std::memory_order_acquire);
        if (state == 2)
            return true;
        if (state == 3)
            return false;
        int32_t expected = 0;
        if (state == 0 && gCellSlotState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            bool ok = tuzThreadSlotAlloc(&gCellSlot, nullptr, 3, false) >= 0;
            gCellSlotState.store(ok ? 2 : 3, std::memory_order_release);
            return ok;
        }
        tuzPlatformYield();
    }
}

ValueCell *cellGet()
{
    if (gCellSlotState.load(std::memory_order_acquire) != 2)
        return nullptr;
    return static_cast<ValueCell *>(tuzThreadSlotGet(&gCellSlot));
}

bool cellSet(ValueCell *cell) { return tuzThreadSlotSet(&gCellSlot, cell); }

bool keyRetain(xthreadkey *key)
{
    int32_t n = key->refs.load(std::memory_order_relaxed);
    while (n >= 1) {
        if (key->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

/* Drops one key reference; the last one gives back the TLS index. */
bool keyRelease(xthreadkey *key)
{
    if (key->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return true;
    bool freed = tuzPlatformTlsFree(key->tls);
    tuzFree(key);
    if (!freed) {
        raiseKey("destroy", "thread-local key destruction failed");
        return false;
    }
    return true;
}

void unlink(ValueNode *node)
{
    ValueCell *cell = node->cell;
    if (node->newer)
        node->newer->older = node->older;
    else
        cell->newest = node->older;
    if (node->older)
        node->older->newer = node->newer;
}

/* Frees a cell that became empty, unless tuzThreadKeysClear is walking it. */
void dropCellIfEmpty(ValueCell *cell)
{
    if (cell->newest || cell->detached)
        return;
    cellSet(nullptr);
    tuzFree(cell);
}

/* Removes the calling thread's node of key; the caller has already cleared
 * the key's TLS entry. Returns the value it held. */
ptr removeNode(ValueNode *node)
{
    ptr value = node->value;
    xthreadkey *key = node->key;
    ValueCell *cell = node->cell;
    unlink(node);
    tuzFree(node);
    dropCellIfEmpty(cell);
    keyRelease(key);
    return value;
}

xthreadkey *openKey(xthreadkey *key)
{
    if (!key) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (key->closed.load(std::memory_order_acquire)) {
        tuzRaiseState();
        return nullptr;
    }
    return key;
}

bool setNew(xthreadkey *key, ptr value)
{
    if (!cellSlotReady()) {
        raiseKey("state", "thread-local state update failed");
        return false;
    }
    ValueCell *cell = cellGet();
    bool created = false;
    if (!cell) {
        cell = static_cast<ValueCell *>(tuzCallocAt(1, sizeof(ValueCell), TUZ_HERE));
        if (!cell)
            return false;
        if (!cellSet(cell)) {
            tuzFree(cell);
            raiseKey("state", "thread-local state update failed");
            return false;
        }
        created = true;
    }
    auto undoCell = [&] {
        if (created) {
            cellSet(nullptr);
            tuzFree(cell);
        }
    };
    auto *node = static_cast<ValueNode *>(tuzCallocAt(1, sizeof(ValueNode), TUZ_HERE));
    if (!node) {
        undoCell();
        return false;
    }
    if (!keyRetain(key)) {
        tuzFree(node);
        undoCell();
        tuzRaiseState();
        return false;
    }
    node->cell = cell;
    node->key = key;
    node->value = value;
    node->older = cell->newest;
    if (cell->newest)
        cell->newest->newer = node;
    cell->newest = node;
    if (!tuzPlatformTlsSet(key->tls, node)) {
        unlink(node);
        tuzFree(node);
        undoCell();
        keyRelease(key);
        raiseKey("set", "thread-local value update failed");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

/* ---- threads ---- */

void tuzThreadSetCoDetachHook(tuzthreadexithook hook) { gCoDetachHook.store(hook, std::memory_order_release); }

void *tuzThreadStart(void *arg)
{
    auto *t = static_cast<xthread *>(arg);
    {
        // Publish our id; also the barrier that keeps the procedure from
        // starting before the creator has stored the handle.
        TuzPlatformLockGuard guard(&t->lock);
        t->id = tuzPlatformThreadId();
        tuzPlatformCondBroadcast(&t->cond);
    }
    tCurrent = t;
    int32_t code = t->proc(t->data);
    if (tuzthreadexithook hook = gCoDetachHook.load(std::memory_order_acquire))
        hook();
    tuzThreadKeysClear();
    tuzClearError();
    tCurrent = nullptr;
    bool last;
    {
        TuzPlatformLockGuard guard(&t->lock);
        t->exitCode = code;
        last = t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        t->state = XTHREAD_FINISHED;
        tuzPlatformCondBroadcast(&t->cond);
    }
    if (last)
        freeThread(t);
    return reinterpret_cast<void *>((intptr_t)code);
}

xthread *tuzThreadCreate(xthreadproc proc, ptr data, size_t stackSize)
{
    if (!proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *t = static_cast<xthread *>(tuzCallocAt(1, sizeof(xthread), TUZ_HERE));
    if (!t)
        return nullptr;
    t->refs.store(2, std::memory_order_relaxed);
    t->proc = proc;
    t->data = data;
    t->state = XTHREAD_RUNNING;
    tuzsyserr err = tuzPlatformMutexInit(&t->lock);
    if (!err.Code && (err = tuzPlatformCondInit(&t->cond)).Code)
        tuzPlatformMutexDestroy(&t->lock);
    if (err.Code) {
        tuzFree(t);
        raiseThread("create", "thread creation failed", err);
        return nullptr;
    }
    tuzPlatformMutexLock(&t->lock);
    err = tuzPlatformThreadStart(tuzThreadStart, t, stackSize, &t->handle);
    if (err.Code) {
        tuzPlatformMutexUnlock(&t->lock);
        freeThread(t);
        raiseThread("create", "thread creation failed", err);
        return nullptr;
    }
    // The creator does not wait for the kernel id: under load that wait
    // costs a scheduler tick per thread. tuzThreadId waits for it instead.
    tuzPlatformMutexUnlock(&t->lock);
    return t;
}

xthread *tuzThreadRef(xthread *thread)
{
    if (!thread) {
        tuzRaiseArgument();
        return nullptr;
    }
    int32_t n = thread->refs.load(std::memory_order_relaxed);
    do {
        if (n < 1 || n == 0x7FFFFFFF) {
            tuzRaiseArgument();
            return nullptr;
        }
    } while (!thread->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return thread;
}

void tuzThreadRelease(xthread *thread)
{
    if (!thread)
        return;
    bool last = false;
    {
        TuzPlatformLockGuard guard(&thread->lock);
        int32_t n = thread->refs.load(std::memory_order_relaxed);
        if (n > 0)
            last = thread->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    if (last)
        freeThread(thread);
}

void tuzThreadDestroy(xthread *thread) { tuzThreadRelease(thread); }

xwaitresult tuzThreadWaitUntil(xthread *thread, double deadline)
{
    if (!thread) {
        if (__tuzWaitValid(deadline))
            tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    // The object, not the kernel id: a finished thread's id may since have
    // been given to the caller.
    if (thread == tCurrent) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    tuzsyserr err = {};
    xwaitresult result;
    {
        TuzPlatformLockGuard guard(&thread->lock);
        result = tuzWaitLocked(&thread->lock, &thread->cond, deadline,
                               [thread] { return thread->state == XTHREAD_FINISHED; }, &err);
    }
    if (err.Code)
        raiseThread("wait", "thread wait failed", err);
    return result;
}

xwaitresult tuzThreadWait(xthread *thread) { return tuzThreadWaitUntil(thread, __tuzWaitAfter(TUZ_WAIT_FOREVER)); }
xwaitresult tuzThreadWaitFor(xthread *thread, int64_t milliseconds)
{
    return tuzThreadWaitUntil(thread, __tuzWaitAfter(milliseconds));
}

bool tuzThreadStop(xthread *thread)
{
    if (!thread) {
        tuzRaiseArgument();
        return false;
    }
    thread->stop.exchange(1, std::memory_order_acq_rel);
    return true;
}

bool tuzThreadStopRequested(xthread *thread)
{
    return thread && thread->stop.load(std::memory_order_acquire) != 0;
}

bool tuzThreadStopping(void) { return tuzThreadStopRequested(tCurrent); }

xthreadstate tuzThreadState(xthread *thread)
{
    if (!thread) {
        tuzRaiseArgument();
        return XTHREAD_FINISHED;
    }
    TuzPlatformLockGuard guard(&thread->lock);
    return thread->state;
}

bool tuzThreadStateTry(xthread *thread, xthreadstate *out)
{
    if (!thread || !out || !tuzPlatformMutexTryLock(&thread->lock))
        return false;
    *out = thread->state;
    tuzPlatformMutexUnlock(&thread->lock);
    return true;
}

int32_t tuzThreadExitCode(xthread *thread)
{
    if (!thread) {
        tuzRaiseArgument();
        return 0;
    }
    bool finished;
    int32_t code;
    {
        TuzPlatformLockGuard guard(&thread->lock);
        finished = thread->state == XTHREAD_FINISHED;
        code = thread->exitCode;
    }
    if (!finished) {
        tuzRaiseState();
        return 0;
    }
    return code;
}

uint64_t tuzThreadId(xthread *thread)
{
    if (!thread) {
        tuzRaiseArgument();
        return 0;
    }
    // The new thread publishes its id before its procedure runs.
    TuzPlatformLockGuard guard(&thread->lock);
    tuzsyserr waitErr;
    while (thread->id == 0)
        tuzPlatformCondWait(&thread->cond, &thread->lock, kTuzPlatformInfinite, &waitErr);
    return thread->id;
}

uint64_t tuzThreadCurrentId(void) { return tuzPlatformThreadId(); }
xthread *tuzThreadCurrent(void) { return tCurrent; }
void tuzThreadYield(void) { tuzPlatformYield(); }

ptr tuzThreadCurrentData(xthreadproc proc)
{
    xthread *t = tCurrent;
    return t && t->proc == proc ? t->data : nullptr;
}

unsigned tuzCpuCount(void) { return tuzPlatformCpuCount(); }

/* ---- thread keys ---- */

xthreadkey *tuzThreadKeyCreate(xthreadkeyproc destructor)
{
    auto *key = static_cast<xthreadkey *>(tuzCallocAt(1, sizeof(xthreadkey), TUZ_HERE));
    if (!key)
        return nullptr;
    key->tls = tuzPlatformTlsAlloc();
    if (key->tls < 0) {
        raiseKey("create", "thread-local key creation failed");
        tuzFree(key);
        return nullptr;
    }
    key->destructor = destructor;
    key->refs.store(1, std::memory_order_release);
    return key;
}

bool tuzThreadKeyDestroy(xthreadkey *key)
{
    if (!key)
        return true;
    auto *node = key->closed.load(std::memory_order_acquire) ? nullptr
                                                               : static_cast<ValueNode *>(tuzPlatformTlsGet(key->tls));
    if (node && !tuzPlatformTlsSet(key->tls, nullptr)) {
        raiseKey("set", "thread-local value update failed");
        return false;
    }
    // Closing is one exchange so that two racing Destroys release only once.
    int32_t open = 0;
    if (!key->closed.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) {
        if (node)
            tuzPlatformTlsSet(key->tls, node);
        tuzRaiseState();
        return false;
    }
    if (node) {
        xthreadkeyproc destructor = key->destructor;
        ptr value = node->value;
        ValueCell *cell = node->cell;
        unlink(node);
        tuzFree(node);
        dropCellIfEmpty(cell);
        if (value && destructor)
            destructor(value);
        keyRelease(key);
    }
    return keyRelease(key);
}

ptr tuzThreadKeyGet(xthreadkey *key)
{
    if (!openKey(key))
        return nullptr;
    auto *node = static_cast<ValueNode *>(tuzPlatformTlsGet(key->tls));
    return node ? node->value : nullptr;
}

bool tuzThreadKeySet(xthreadkey *key, ptr value)
{
    if (!openKey(key))
        return false;
    auto *node = static_cast<ValueNode *>(tuzPlatformTlsGet(key->tls));
    if (!node)
        return value ? setNew(key, value) : true;
    if (node->value == value)
        return true;
    xthreadkeyproc destructor = key->destructor;
    ptr old = node->value;
    if (value) {
        node->value = value;
    } else {
        if (!tuzPlatformTlsSet(key->tls, nullptr)) {
            raiseKey("set", "thread-local value update failed");
            return false;
        }
        removeNode(node);
    }
    if (old && destructor)
        destructor(old);
    return true;
}

ptr tuzThreadKeyTake(xthreadkey *key)
{
    if (!openKey(key))
        return nullptr;
    auto *node = static_cast<ValueNode *>(tuzPlatformTlsGet(key->tls));
    if (!node)
        return nullptr;
    if (!tuzPlatformTlsSet(key->tls, nullptr)) {
        raiseKey("set", "thread-local value update failed");
        return nullptr;
    }
    return removeNode(node);
}

bool tuzThreadKeysClear(void)
{
    for (int pass = 0; pass < 4; ++pass) {
        ValueCell *cell = cellGet();
        if (!cell)
            return true;
        cellSet(nullptr);
        cell->detached = true;
        // Pop from the head each time: a destructor may remove or replace
        // nodes of this detached list, or start a new list for the next pass.
        while (ValueNode *node = cell->newest) {
            xthreadkey *key = node->key;
            xthreadkeyproc destructor = key->destructor;
            unlink(node);
            tuzPlatformTlsSet(key->tls, nullptr);
            ptr value = node->value;
            tuzFree(node);
            if (value && destructor)
                destructor(value);
            keyRelease(key);
        }
        tuzFree(cell);
    }
    if (cellGet()) {
        tuzRaiseState();
        return false;
    }
    return true;
}

/* ---- once ---- */

bool tuzOnce(xonce *once, xonceproc proc, ptr data)
{
    if (!once || !proc) {
        tuzRaiseArgument();
        return false;
    }
    auto *cell = reinterpret_cast<OnceCell *>(once);
    std::atomic_ref<int32_t> state(cell->state);
    std::atomic_ref<uint64_t> runner(cell->runner);
    uint64_t self = tuzPlatformThreadId();
    for (unsigned attempt = 0;; ++attempt) {
        int32_t s = state.load(std::memory_order_acquire);
        if (s == 2)
            return true;
        if (s == 0) {
            if (state.compare_exchange_strong(s, 1, std::memory_order_acq_rel)) {
                runner.store(self, std::memory_order_relaxed);
                bool ok = proc(data);
                runner.store(0, std::memory_order_relaxed);
                state.store(ok ? 2 : 0, std::memory_order_release);
                return ok;
            }
            continue;
        }
        if (runner.load(std::memory_order_relaxed) == self) {
            tuzRaiseState();
            return false;
        }
        if (attempt < 64)
            tuzPlatformYield();
        else
            tuzPlatformSleepMs(1);
    }
}

}  // extern "C"
