/* Signals as callbacks: the seven-row signal table, the watch list and the
 * dispatcher thread. The module is one subscription of the platform's signal
 * hub; the hub's thread calls record(), which only bumps a row's pending
 * count and sets the wake event. The dispatcher takes each row's count as a
 * batch and calls the watches that existed when it took the batch, oldest
 * first, one at a time and outside the module lock. Errors found under the
 * lock are raised after it is released: the error handler may run user code. */
#include <tuz/memory.h>
#include <tuz/signal.h>
#include <tuz/sync.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <atomic>

#include "concurrency/cancel_internal.h"
#include "core/error_internal.h"
#include "platform/sched.h"
#include "platform/signal.h"

// One registered callback. It can be reached through the caller's pointer and through the list
// headed by g.head, and refs lets either side let go first. The id, code, proc, data, free and
// once fields are set up before other threads can see the watch and stay fixed; active, linked and
// the two links change only under the module mutex.
struct xsignalwatch {
    volatile int32_t refs;  // the creator's, plus the list's while linked
    uint64_t id;
    xsignal code;
    xsignalproc proc;
    ptr data;
    xsignalfreeproc free;
    bool once;
    // False once the watch is turned off, detached or, for a once watch, picked for its call.
    // deliverBatch skips inactive watches, and restoreIfUnused does not count them.
    bool active;
    // True while the watch is in the g.head list and the list owns a reference. Whoever clears it
    // through unlink() takes over that reference and must release it.
    bool linked;
    bool running;
    xsignalwatch *prev;
    // Reusing this field for the chain works because a detached watch has linked false, so a
    // concurrent tuzSignalOff leaves its links alone.
    xsignalwatch *next;  // also chains detached watches awaiting release
};

namespace {

constexpr cstr kDomain = "tuz.signal";
constexpr int kRowCount = 7;

// kDefault is zero, so the static rows start in the default state before setUp has run.
enum RowState : int32_t { kDefault = 0, kHandled = 1, kIgnored = 2 };

struct Row {
    cstr name;
    xsignal code;
    int native;  // Linux signal number; 0 where Linux has no such event
    // Written under the mutex but read by record() without it, hence atomic. Only kHandled lets
    // notifications be counted.
    std::atomic<int32_t> state;
    // Notifications not yet taken by the dispatcher. The step from zero to nonzero is what
    // triggers the wake event.
    std::atomic<uint32_t> pending;
    std::atomic<int32_t> systemCode;
    uint64_t total;  // under the mutex
};

// All state of the module, in one static instance. Plain fields are guarded by the mutex once
// setUp has finished; the atomics are those that the hub's thread also touches, since record() and
// onHub() must not block on the mutex.
struct Module {
    xmutex mutex;
    xcond cond;
    xevent wake;  // auto-reset
    bool eventCreated;
    bool started;
    bool stopping;
    // Set when the dispatcher thread gave up. started stays true alongside it, so
    // tuzSignalShutdown still joins the dead thread and resets both.
    bool failed;
    uint32_t failCode;
    uint64_t dispatcherId;
    xthread *dispatcher;
    // The watch whose callback is being called, or null. Off, setRow and Shutdown wait on cond
    // until it changes, which is how they know a callback has returned.
    xsignalwatch *running;
    xsignalwatch *head;  // newest first
    // Grows with each linked watch and is not reset by a shutdown, so ids are never reused. The
    // first id is 1, which lets 0 mean "before all watches" in deliverBatch.
    uint64_t lastId;
    Row rows[kRowCount];
    // record() counts itself in, then reads eventReady; closing the event
    // clears eventReady, then waits for recorders to drain. Both pairs are
    // sequentially consistent so neither side can miss the other.
    std::atomic<bool> eventReady;     // record() may set the wake event
    std::atomic<uint32_t> recorders;  // record() calls in flight
    std::atomic<uint32_t> hubFailure;  // Win32 code the hub reported, 0 none
    tuzplatformsignalsub sub;
};

Module g;
xonce gOnce = TUZ_ONCE_INIT;

/* An error found under the lock, raised once the lock is released. */
class Deferred {
public:
    ~Deferred() { tuzErrorFree(cause_); }
    bool set() const { return operation_ != nullptr; }
    void plain(xerrkind kind, int32_t code, cstr operation, cstr message)
    {
        // The first error wins. In linkWatch, for example, a failed restore is kept and the later
        // message about exhausted identifiers is dropped.
        if (set())
            return;
        kind_ = kind;
        code_ = code;
        operation_ = operation;
        message_ = message;
    }
    void system(cstr operation, cstr message, tuzsyserr err)
    {
        if (set())
            return;
        plain(tuzErrKindFromWin32(err.Code), XSIGNAL_ERROR_SYSTEM, operation, message);
        system_ = err;
    }
    /* The error just raised by a call made under the lock becomes the cause. */
    void wrapCurrent(xerrkind fallback, int32_t code, cstr operation, cstr message)
    {
        if (set())
            return;
        // Taking the error moves it out of the thread's current slot into this object, whose
        // destructor frees it.
        cause_ = tuzTakeError();
        plain(cause_ ? tuzErrorKind(cause_) : fallback, code, operation, message);
    }
    /* Raises the error when there is one; true when there was none. */
    bool raise()
    {
        if (!set())
            return true;
        // Only wrapCurrent sets a cause; the other branch carries the system code and text, which
        // stay zero for errors made by plain().
        if (cause_)
            tuzRaiseErrorCause(kind_, kDomain, code_, operation_, message_, cause_);
        else
            tuzRaiseErrorData(kind_, kDomain, code_, (int32_t)system_.Code, operation_, message_,
                              system_.Data[0] ? system_.Data : nullptr);
        return false;
    }

private:
    xerrkind kind_ = XERR_NONE;
    int32_t code_ = 0;
    cstr operation_ = nullptr;
    cstr message_ = nullptr;
    tuzsyserr system_ = {};
    xerror *cause_ = nullptr;
};

void raise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

/* Codes arrive as raw numbers: a C caller may pass anything. */
Row *rowOf(int32_t raw)
{
    for (Row &r : g.rows)
        if (raw != XSIGNAL_NONE && raw == (int32_t)r.code)
            return &r;
    return nullptr;
}

// Returns a row that can really be watched, or null with an error raised. An unknown number and a
// known code without a native signal, such as LOGOFF, get different error kinds. It is called
// before the mutex is taken, so raising here is allowed.
Row *validate(int32_t code)
{
    Row *r = rowOf(code);
    if (!r)
        raise(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "code", "signal code is invalid");
    else if (!r->native)
        raise(XERR_UNSUPPORTED, XSIGNAL_ERROR_UNSUPPORTED, "code", "signal is not supported on this platform");
    return r && r->native ? r : nullptr;
}

/* Counts notifications for a row: atomics and the wake event only, so the
 * hub's thread may call it under the hub's lock. */
void record(Row &r, int32_t systemCode, uint32_t count)
{
    g.recorders.fetch_add(1);
    if (r.state.load(std::memory_order_acquire) == kHandled) {
        r.systemCode.store(systemCode, std::memory_order_relaxed);
        // Saturating add without a lock: with old at 4294967290 and count 10, the limit check
        // 4294967295 - 10 = 4294967285 is exceeded, so the count stops at 4294967295 instead of
        // wrapping to 4. A failed exchange reloads old and the sum is worked out again.
        uint32_t old = r.pending.load(std::memory_order_relaxed);
        while (old != UINT32_MAX &&
               !r.pending.compare_exchange_weak(old, old > UINT32_MAX - count ? UINT32_MAX : old + count,
                                                std::memory_order_acq_rel))
            ;
        // Only the call that made the count nonzero sets the event. Later ones add to a count the
        // dispatcher has yet to take, so the earlier wake covers them.
        if (old == 0 && g.eventReady.load())
            tuzEventSet(&g.wake);
    }
    // Must come after the event is set: a closer that sees zero recorders destroys the event at
    // once.
    g.recorders.fetch_sub(1, std::memory_order_acq_rel);
}

// Entry point for the hub. A signo of 0 reports a failure of the hub itself, with the code passed
// in count; other values are matched against the rows. One native HUP reaches both the HUP and the
// CLOSE row, and record() drops it for a row that is not handled.
void onHub(void *, int signo, uint32_t count)
{
    if (signo == 0) {
        g.recorders.fetch_add(1);
        // Zero means "no failure" in hubFailure, so a report without a code is stored as 31 to
        // keep it from being lost.
        g.hubFailure.store(count ? count : 31, std::memory_order_release);
        if (g.eventReady.load())
            tuzEventSet(&g.wake);
        g.recorders.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    for (Row &r : g.rows)
        if (r.native == signo)
            record(r, signo, count);
}

// Runs through gOnce. A failure undoes the earlier step, so no half-built mutex is left behind.
bool setUp(ptr)
{
    static constexpr struct {
        cstr name;
        xsignal code;
        int native;
    } kTable[kRowCount] = {
        {"INT", XSIGNAL_INT, TUZ_PSIG_INT},          {"TERM", XSIGNAL_TERM, TUZ_PSIG_TERM},
        {"HUP", XSIGNAL_HUP, TUZ_PSIG_HUP},          {"BREAK", XSIGNAL_BREAK, TUZ_PSIG_QUIT},
        {"CLOSE", XSIGNAL_CLOSE, TUZ_PSIG_HUP},      {"LOGOFF", XSIGNAL_LOGOFF, 0},
        {"SHUTDOWN", XSIGNAL_SHUTDOWN, 0},
    };
    if (!tuzMutexInit(&g.mutex))
        return false;
    if (!tuzCondInit(&g.cond)) {
        tuzMutexUnit(&g.mutex);
        return false;
    }
    for (int i = 0; i < kRowCount; ++i) {
        g.rows[i].name = kTable[i].name;
        g.rows[i].code = kTable[i].code;
        g.rows[i].native = kTable[i].native;
    }
    // Subscribing comes last because onHub walks the rows, which must have their native numbers by
    // then.
    tuzPlatformSignalSubscribe(&g.sub, onHub, nullptr);
    return true;
}

// Gate for the public functions: the mutex and the row table may not be used until this has
// returned true. On failure the underlying error is wrapped and raised.
bool ready()
{
    if (tuzOnce(&gOnce, setUp, nullptr))
        return true;
    tuzRaiseWrapCurrent(XERR_STATE, kDomain, XSIGNAL_ERROR_STATE, "initialize", "signal state initialization failed");
    return false;
}

// Tells whether the caller is inside a callback. Such a caller must not wait for g.running to
// clear, because only its own return can clear it. Call it with the mutex held, since dispatcherId
// is written under it.
bool onDispatcher() { return g.dispatcherId != 0 && g.dispatcherId == tuzThreadCurrentId(); }

/* The hub claim for a row's signal after the row moves to state: rows that
 * share the signal (HUP and CLOSE) claim together. */
tuzsyserr applyNative(const Row &row, int32_t state)
{
    if (!row.native)
        return {};
    tuzplatformsignalmode mode = TUZ_PSIG_DEFAULT;
    for (const Row &r : g.rows) {
        if (r.native != row.native)
            continue;
        // The row's new state is passed in, not stored yet, so a refused claim leaves the row as
        // it was. Handling beats ignoring, which beats default: with HUP moving to default while
        // CLOSE is still handled, the mode stays TUZ_PSIG_HANDLE.
        int32_t s = &r == &row ? state : r.state.load(std::memory_order_relaxed);
        if (s == kHandled)
            mode = TUZ_PSIG_HANDLE;
        else if (s == kIgnored && mode == TUZ_PSIG_DEFAULT)
            mode = TUZ_PSIG_IGNORE;
    }
    return tuzPlatformSignalSet(&g.sub, row.native, mode);
}

/* Restores a handled row once no active watch of its code remains. */
void restoreIfUnused(Row &row, Deferred &err)
{
    // A row that was set to ignored is left so; removing a watch must not undo an explicit ignore.
    if (row.state.load(std::memory_order_relaxed) != kHandled)
        return;
    for (xsignalwatch *w = g.head; w; w = w->next)
        if (w->active && w->code == row.code)
            return;
    // On failure the state stays kHandled, matching the native claim that is still in place.
    // Notifications keep being counted, and a later call can try the restore again.
    if (tuzsyserr e = applyNative(row, kDefault); e.Code)
        err.system("restore", "native signal disposition restore failed", e);
    else
        row.state.store(kDefault, std::memory_order_release);
}

void unlink(xsignalwatch *w)
{
    if (w->prev)
        w->prev->next = w->next;
    else
        g.head = w->next;
    if (w->next)
        w->next->prev = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
}

/* Unlinks the watches of code (every watch for XSIGNAL_NONE) and returns
 * them chained, their list references still to be released. */
xsignalwatch *detach(xsignal code)
{
    xsignalwatch *chain = nullptr;
    // The list runs newest first and each watch is put in front of the chain, so the chain comes
    // out oldest first: 7, 5, 3 becomes 3, 5, 7. next is read early because unlink() clears the
    // link.
    for (xsignalwatch *w = g.head, *next; w; w = next) {
        next = w->next;
        if (code != XSIGNAL_NONE && w->code != code)
            continue;
        w->active = false;
        unlink(w);
        w->next = chain;
        chain = w;
    }
    return chain;
}

// Drops one reference and destroys the watch with the last one. Call it without the mutex: the
// free callback is user code and may call back into this module.
void release(xsignalwatch *w)
{
    if (tuzRefRelease(&w->refs) != 0)
        return;
    if (w->free) {
        TuzErrorAside aside;
        w->free(w->data);
    }
    tuzFreeAt(w, TUZ_HERE);
}

void releaseChain(xsignalwatch *chain)
{
    while (chain) {
        // Read before the release, which may free the watch.
        xsignalwatch *next = chain->next;
        release(chain);
        chain = next;
    }
}

/* Calls the watches of one row's batch; the mutex is held on entry and exit. */
void deliverBatch(Row &row)
{
    // The swap to zero splits batches cleanly: a notification arriving after it finds zero, sets
    // the wake event and belongs to the next batch.
    uint32_t count = row.pending.exchange(0, std::memory_order_acq_rel);
    if (!count)
        return;
    // The total grows even if no watch is left to call, so tuzSignalCount still reports signals
    // whose watch was removed meanwhile.
    row.total = row.total > UINT64_MAX - count ? UINT64_MAX : row.total + count;
    // One event stands for the whole batch: three quick notifications give a single call per watch
    // with a count of 3, and the system code is the latest one stored.
    xsignalevent event{row.code, row.systemCode.load(std::memory_order_relaxed), count, row.total, 0, row.name};
    uint64_t limit = g.lastId, last = 0;  // watches added later miss this batch
    tuzMutexUnlock(&g.mutex);
    event.Time = tuzNow();
    tuzMutexLock(&g.mutex);
    while (!g.stopping) {
        xsignalwatch *w = nullptr;
        // Searches the list afresh for the lowest id above last, since the list may change while a
        // callback runs unlocked. With ids 3, 5 and 7 and a limit of 7, calls go 3, 5, 7; if the
        // first callback removes 5, the next pick is 7, and a new watch 8 is over the limit.
        for (xsignalwatch *p = g.head; p; p = p->next)
            if (p->active && p->code == row.code && p->id > last && p->id <= limit && (!w || p->id < w->id))
                w = p;
        if (!w)
            return;
        last = w->id;
        // This extra reference keeps the watch alive through its callback, which may itself free
        // the watch.
        bool held = tuzRefRetain(&w->refs) > 0;
        w->running = true;
        g.running = w;
        bool listRef = false;
        Deferred ignored;  // a failed restore has no reader on this thread
        if (w->once) {
            // A once watch is retired before its callback runs, so it cannot be picked again and
            // its callback may register a new watch for the same code. If it was the last one, the
            // row is already back to default during the call.
            w->active = false;
            if (w->linked) {
                unlink(w);
                listRef = true;
                restoreIfUnused(row, ignored);
            }
        }
        tuzMutexUnlock(&g.mutex);
        w->proc(w, &event, w->data);
        // An error left behind by the callback would otherwise linger on the dispatcher thread and
        // be mistaken for one of its own.
        tuzClearError();
        tuzMutexLock(&g.mutex);
        w->running = false;
        g.running = nullptr;
        // Wakes Off, setRow and Shutdown callers waiting for this callback. It precedes the
        // releases below, so the free callback may still be running, or yet to run, when they
        // continue.
        tuzCondBroadcast(&g.cond);
        tuzMutexUnlock(&g.mutex);
        if (held)
            release(w);
        if (listRef)
            release(w);
        tuzMutexLock(&g.mutex);
    }
}

/* The wait failed: detach everything, restore the rows and stay failed until
 * tuzSignalShutdown. The mutex is held on entry and released on return. */
void failDispatcher(uint32_t code)
{
    g.failed = true;
    g.failCode = code;
    // Detaching first means no watch is active while the rows are restored. As started remains
    // true, new watches are refused through the failed flag.
    xsignalwatch *chain = detach(XSIGNAL_NONE);
    for (Row &r : g.rows)
        if (r.state.load(std::memory_order_relaxed) != kDefault && applyNative(r, kDefault).Code == 0)
            r.state.store(kDefault, std::memory_order_release);
    tuzMutexUnlock(&g.mutex);
    releaseChain(chain);
    tuzRaiseSystem(kDomain, XSIGNAL_ERROR_SYSTEM, "dispatch", code, "signal dispatcher wait failed");
}

// The dispatcher thread. It holds the mutex except while it waits and while deliverBatch makes its
// calls. One wake makes it look at every row, as the event does not say which row changed.
int32_t dispatcherMain(ptr)
{
    tuzMutexLock(&g.mutex);
    g.dispatcherId = tuzThreadCurrentId();
    for (;;) {
        tuzMutexUnlock(&g.mutex);
        uint32_t failure = 0;
        if (tuzEventWait(&g.wake) != XWAIT_OK) {
            int32_t code = tuzErrorSystemCode(tuzGetError());
            failure = code > 0 ? (uint32_t)code : 31;
            tuzClearError();
        } else {
            // A hub failure arrives through the same wake event as signals, so it is checked on
            // each wake; the swap consumes it.
            failure = g.hubFailure.exchange(0, std::memory_order_acq_rel);
        }
        tuzMutexLock(&g.mutex);
        // Checked before the failure, so a shutdown in progress ends the thread normally.
        if (g.stopping)
            break;
        if (failure) {
            failDispatcher(failure);
            // Returns without unlocking because failDispatcher has already released the mutex.
            return 1;
        }
        for (Row &r : g.rows) {
            if (g.stopping)
                break;
            deliverBatch(r);
        }
    }
    tuzMutexUnlock(&g.mutex);
    return 0;
}

/* Starts the dispatcher unless it runs; the caller holds the mutex. */
bool startDispatcher(Deferred &err)
{
    if (g.started && !g.failed)
        return true;
    if (g.stopping) {
        err.plain(XERR_STATE, XSIGNAL_ERROR_STATE, "start", "signal dispatcher is stopping");
        return false;
    }
    // A failure is not repaired silently: the old thread and event are still in place, and only
    // tuzSignalShutdown takes them down.
    if (g.failed) {
        tuzsyserr code = {g.failCode, {}};
        err.system("start", "signal dispatcher failed; call tuzSignalShutdown before restart", code);
        return false;
    }
    if (g.dispatcher) {
        tuzThreadWait(g.dispatcher);
        tuzThreadRelease(g.dispatcher);
        g.dispatcher = nullptr;
    }
    if (!g.eventCreated) {
        if (!tuzEventInit(&g.wake, false, false)) {
            xerror *cause = tuzTakeError();
            tuzsyserr code = {(uint32_t)tuzErrorSystemCode(cause), {}};
            tuzErrorFree(cause);
            err.system("event.create", "signal wake event creation failed", code);
            return false;
        }
        g.eventCreated = true;
        g.eventReady.store(true, std::memory_order_release);
    }
    g.failed = false;
    g.failCode = 0;
    // Set before the thread exists; the new thread first blocks on the mutex that the caller
    // holds, so it sees the finished state.
    g.started = true;
    g.dispatcher = tuzThreadCreate(dispatcherMain, nullptr, 0);
    if (!g.dispatcher) {
        g.started = false;
        // No event may be closed while record() might set it. Clearing the flag stops new users,
        // and the loop waits out those already inside. Spinning with the mutex held cannot
        // deadlock, because recorders never take it.
        g.eventReady.store(false);
        while (g.recorders.load())
            tuzPlatformYield();
        tuzEventUnit(&g.wake);
        g.eventCreated = false;
        err.wrapCurrent(XERR_STATE, XSIGNAL_ERROR_STATE, "start", "signal dispatcher thread creation failed");
        return false;
    }
    return true;
}

/* Adds a watch under the mutex: dispatcher, native hook, identifier. */
bool linkWatch(Row &row, xsignalwatch *w, Deferred &err)
{
    if (!startDispatcher(err))
        return false;
    // The native claim is made only for the first watch of a row; further ones find it handled.
    // The state is published after the claim succeeds, so a refusal leaves the row unchanged.
    if (row.state.load(std::memory_order_relaxed) != kHandled) {
        if (tuzsyserr e = applyNative(row, kHandled); e.Code) {
            err.system("watch", "native signal handler installation failed", e);
            return false;
        }
        row.state.store(kHandled, std::memory_order_release);
    }
    if (g.lastId == UINT64_MAX) {
        // The claim may have been made just above for this watch alone, so it is given back if no
        // other watch needs it.
        restoreIfUnused(row, err);
        err.plain(XERR_RANGE, XSIGNAL_ERROR_STATE, "watch", "signal watch identifier space is exhausted");
        return false;
    }
    w->id = ++g.lastId;
    w->active = true;
    w->linked = true;
    // One for the caller and one for the list. Setting both before the mutex is released matters,
    // as the dispatcher may call and release the watch right afterwards.
    w->refs = 2;
    w->next = g.head;
    if (g.head)
        g.head->prev = w;
    g.head = w;
    return true;
}

// Common path of the four registration functions. The watch is allocated and filled before the
// lock is taken, then linked under it. Returns null with an error raised on failure.
xsignalwatch *addWatch(int32_t code, xsignalproc proc, ptr data, xsignalfreeproc freeProc, bool once)
{
    if (!ready())
        return nullptr;
    if (!proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    Row *row = validate(code);
    if (!row)
        return nullptr;
    auto *w = static_cast<xsignalwatch *>(tuzCallocAt(1, sizeof(xsignalwatch), TUZ_HERE));
    if (!w)
        return nullptr;
    w->refs = 1;
    w->code = row->code;
    w->proc = proc;
    w->data = data;
    w->free = freeProc;
    w->once = once;
    Deferred err;
    bool linked;
    {
        TuzMutexGuard lock(&g.mutex);
        linked = linkWatch(*row, w, err);
    }
    if (!linked) {
        // Freed directly, not through release(), so the free callback does not run: when
        // registration fails, data still belongs to the caller.
        tuzFreeAt(w, TUZ_HERE);
        err.raise();
        return nullptr;
    }
    return w;
}

/* Zeroes every row's total and pending count; the caller holds the mutex. */
void clearRows()
{
    for (Row &r : g.rows) {
        r.total = 0;
        r.pending.store(0, std::memory_order_relaxed);
    }
}

bool liveWatch(xsignalwatch *w) { return w && __atomic_load_n(&w->refs, __ATOMIC_ACQUIRE) > 0; }

/* Ignore (kIgnored) or restore (kDefault) one row. */
bool setRow(int32_t code, int32_t state)
{
    if (!ready())
        return false;
    Row *row = validate(code);
    if (!row)
        return false;
    Deferred err;
    xsignalwatch *chain;
    {
        TuzMutexGuard lock(&g.mutex);
        // The watches go before the disposition changes, so no further callback for this code
        // starts from them while the loop below waits out the running one.
        chain = detach(row->code);
        if (!onDispatcher())
            while (g.running && g.running->code == row->code)
                tuzCondWait(&g.cond, &g.mutex);
        if (tuzsyserr e = applyNative(*row, state); e.Code) {
            if (state == kIgnored)
                err.system("ignore", "native signal ignore failed", e);
            else
                err.system("restore", "native signal disposition restore failed", e);
        } else {
            row->state.store(state, std::memory_order_release);
        }
    }
    // Runs even when the native change failed: the watches are already detached, and their list
    // references must be dropped either way.
    releaseChain(chain);
    return err.raise();
}

}  // namespace

extern "C" {

bool tuzSignalSupported(xsignal code)
{
    if (!ready())
        return false;
    Row *r = rowOf(tuzEnumRaw(code));
    // A code may be known by name and still be unsupported: LOGOFF has a row but native 0, so this
    // yields false while tuzSignalName gives "LOGOFF".
    return r && r->native;
}

cstr tuzSignalName(xsignal code)
{
    if (!ready())
        return "UNKNOWN";
    Row *r = rowOf(tuzEnumRaw(code));
    return r ? r->name : "UNKNOWN";
}

xsignalwatch *tuzSignalOn(xsignal code, xsignalproc proc, ptr data)
{
    return addWatch(tuzEnumRaw(code), proc, data, nullptr, false);
}

xsignalwatch *tuzSignalOnOwned(xsignal code, xsignalproc proc, ptr data, xsignalfreeproc free)
{
    return addWatch(tuzEnumRaw(code), proc, data, free, false);
}

xsignalwatch *tuzSignalOnce(xsignal code, xsignalproc proc, ptr data)
{
    return addWatch(tuzEnumRaw(code), proc, data, nullptr, true);
}

xsignalwatch *tuzSignalOnceOwned(xsignal code, xsignalproc proc, ptr data, xsignalfreeproc free)
{
    return addWatch(tuzEnumRaw(code), proc, data, free, true);
}

xsignalwatch *tuzSignalRef(xsignalwatch *watch)
{
    if (!ready())
        return nullptr;
    if (!watch || tuzRefTryRetain(&watch->refs) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return watch;
}

// Ends a watch but leaves the caller's own reference, so the pointer stays valid until
// tuzSignalFree. Calling it twice is harmless: the second call finds linked false and has no list
// reference to drop.
bool tuzSignalOff(xsignalwatch *watch)
{
    if (!ready())
        return false;
    if (!liveWatch(watch)) {
        tuzRaiseArgument();
        return false;
    }
    Deferred err;
    bool listRef = false;
    {
        TuzMutexGuard lock(&g.mutex);
        watch->active = false;
        if (watch->linked) {
            unlink(watch);
            listRef = true;
            restoreIfUnused(*rowOf(watch->code), err);
        }
        // Off the dispatcher thread, the callback is no longer running when this returns, so its
        // data can be torn down. From inside a callback the wait is skipped, as it would never
        // end.
        if (!onDispatcher())
            while (g.running == watch)
                tuzCondWait(&g.cond, &g.mutex);
    }
    if (listRef)
        release(watch);
    return err.raise();
}

void tuzSignalFree(xsignalwatch *watch)
{
    if (!watch)
        return;
    bool live = liveWatch(watch);
    tuzSignalOff(watch);  // a failed restore still ends the watch
    // Drops the caller's reference after Off dropped the list's. When a callback frees its own
    // watch, the memory lasts until deliverBatch gives up the reference it holds.
    if (live)
        release(watch);
}

bool tuzSignalActive(xsignalwatch *watch)
{
    if (!watch || !ready())
        return false;
    TuzMutexGuard lock(&g.mutex);
    return watch->active;
}

// Needs no lock because the code does not change after registration.
xsignal tuzSignalCode(xsignalwatch *watch) { return watch ? watch->code : XSIGNAL_NONE; }

bool tuzSignalHealthy(void)
{
    if (!ready())
        return false;
    bool failed;
    uint32_t code;
    {
        TuzMutexGuard lock(&g.mutex);
        failed = g.failed;
        code = g.failCode;
    }
    // The state is copied under the lock and the error raised after it, since the error handler
    // may call into this module.
    if (failed)
        tuzRaiseSystem(kDomain, XSIGNAL_ERROR_SYSTEM, "dispatch", code, "signal dispatcher wait failed");
    return !failed;
}

bool tuzSignalIgnore(xsignal code) { return setRow(tuzEnumRaw(code), kIgnored); }
bool tuzSignalRestore(xsignal code) { return setRow(tuzEnumRaw(code), kDefault); }

bool tuzSignalRestoreAll(void)
{
    if (!ready())
        return false;
    xerror *first = nullptr;
    for (Row &r : g.rows) {
        // Rows without a native signal are skipped, since tuzSignalRestore would reject them. A
        // failure does not stop the loop: the other rows are still restored, and the first error
        // is the one reported.
        if (!r.native || tuzSignalRestore(r.code))
            continue;
        xerror *e = tuzTakeError();
        if (first)
            tuzErrorFree(e);
        else
            first = e;
    }
    if (first)
        tuzSetErrorTake(first);
    return first == nullptr;
}

bool tuzSignalRaise(xsignal code)
{
    if (!ready())
        return false;
    Row *row = validate(tuzEnumRaw(code));
    if (!row)
        return false;
    tuzsyserr err = {};
    if (row->code == XSIGNAL_INT) {
        // The row's state picks the route for INT: handled goes straight to the dispatcher through
        // record(), ignored succeeds with no effect, and default raises the native signal with its
        // usual consequences. TERM takes the native route whatever its state.
        int32_t state = row->state.load(std::memory_order_acquire);
        if (state == kHandled) {
            // Counted as a native INT of number 2, without a native signal.
            record(*row, TUZ_PSIG_INT, 1);
            return true;
        }
        if (state == kIgnored)
            return true;
        err = tuzPlatformSignalRaise(TUZ_PSIG_INT);
    } else if (row->code == XSIGNAL_TERM) {
        err = tuzPlatformSignalRaise(TUZ_PSIG_TERM);
    } else {
        raise(XERR_UNSUPPORTED, XSIGNAL_ERROR_UNSUPPORTED, "raise",
              "signal cannot be raised programmatically on this platform");
        return false;
    }
    if (err.Code) {
        tuzRaiseSystemData(kDomain, XSIGNAL_ERROR_SYSTEM, "raise", err.Code, "native signal raise failed", err.Data);
        return false;
    }
    return true;
}

uint64_t tuzSignalCount(xsignal code)
{
    if (!ready())
        return 0;
    Row *row = rowOf(tuzEnumRaw(code));
    if (!row && tuzEnumRaw(code) != XSIGNAL_NONE) {
        raise(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "count", "signal code is invalid");
        return 0;
    }
    // Totals are of batches the dispatcher has taken, so a signal still pending is not included
    // yet.
    TuzMutexGuard lock(&g.mutex);
    if (row)
        return row->total;
    // XSIGNAL_NONE asks for the sum over all rows. One native HUP with both HUP and CLOSE watched
    // adds 1 to each row and so 2 to this sum.
    uint64_t sum = 0;
    for (const Row &r : g.rows)
        sum = sum > UINT64_MAX - r.total ? UINT64_MAX : sum + r.total;
    return sum;
}

bool tuzSignalReceived(xsignal code) { return tuzSignalCount(code) != 0; }

bool tuzSignalClear(xsignal code)
{
    if (!ready())
        return false;
    Row *row = rowOf(tuzEnumRaw(code));
    if (!row && tuzEnumRaw(code) != XSIGNAL_NONE) {
        raise(XERR_ARGUMENT, XSIGNAL_ERROR_CODE, "clear", "signal code is invalid");
        return false;
    }
    TuzMutexGuard lock(&g.mutex);
    for (Row &r : g.rows) {
        if (row && &r != row)
            continue;
        r.total = 0;
        // Pending notifications are dropped too, or they would show up in the total after the
        // clear. The next one finds zero and sets the wake event again.
        r.pending.exchange(0, std::memory_order_acq_rel);
    }
    return true;
}

// Stops the module in two locked phases with the thread join between them: the first detaches
// watches, restores rows and asks the dispatcher to stop, the second resets the state so that a
// later watch can start it anew.
bool tuzSignalShutdown(void)
{
    if (!ready())
        return false;
    Deferred err;
    xsignalwatch *chain = nullptr;
    xthread *thread = nullptr;
    bool refused = false;
    {
        TuzMutexGuard lock(&g.mutex);
        if (onDispatcher()) {
            refused = true;
        } else {
            while (g.stopping)  // another Shutdown is finishing
                tuzCondWait(&g.cond, &g.mutex);
            chain = detach(XSIGNAL_NONE);
            while (g.running)
                tuzCondWait(&g.cond, &g.mutex);
            for (Row &r : g.rows) {
                if (r.state.load(std::memory_order_relaxed) == kDefault)
                    continue;
                if (tuzsyserr e = applyNative(r, kDefault); e.Code)
                    err.system("shutdown", "native signal disposition restore failed", e);
                else
                    r.state.store(kDefault, std::memory_order_release);
            }
            // If a row could not be restored, the dispatcher keeps running and the error is
            // raised. The watches are gone already, and a second call tries the remaining rows
            // again.
            if (!err.set()) {
                if (g.started) {
                    g.stopping = true;
                    tuzEventSet(&g.wake);
                    // stopping is set before the event, so the woken dispatcher sees it. Only the
                    // caller that set it gets the thread to join; others wait at the top of this
                    // block.
                    thread = g.dispatcher;
                } else {
                    clearRows();
                }
            }
        }
    }
    if (refused) {
        raise(XERR_STATE, XSIGNAL_ERROR_STATE, "shutdown", "signal dispatcher cannot shut itself down");
        return false;
    }
    releaseChain(chain);
    if (err.set())
        return err.raise();
    if (!thread)
        return true;
    // Joined without the mutex, which the dispatcher needs to notice stopping and leave its loop.
    tuzThreadWait(thread);
    tuzThreadRelease(thread);
    // The join ends only the dispatcher; the hub's thread may still be in record(), so the event
    // is closed after the recorders have drained.
    g.eventReady.store(false);
    while (g.recorders.load())
        tuzPlatformYield();
    TuzMutexGuard lock(&g.mutex);
    tuzEventUnit(&g.wake);
    g.dispatcher = nullptr;
    g.dispatcherId = 0;
    g.eventCreated = g.started = g.stopping = g.failed = false;
    g.failCode = 0;
    g.hubFailure.store(0, std::memory_order_relaxed);
    clearRows();
    // Releases other Shutdown callers that are waiting for stopping to clear.
    tuzCondBroadcast(&g.cond);
    return true;
}

}  // extern "C"
