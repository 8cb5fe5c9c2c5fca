/* The asynchronous sink: a FIFO of record copies bounded in entries and
 * bytes, filled by any thread and emptied by one worker that hands each copy
 * to the target sink. Producers reserve room under the mutex and copy outside
 * it; flushes travel the queue as barriers; failures of the target stay on
 * the worker as the last error. */
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <new>

#include "log/log_wrapper.h"

namespace tuz::log {

namespace {

// Carries log records from the logging threads to a target sink through a linked list served by
// one worker thread. asyncWrite reserves room, copies the record and links it; worker unlinks it,
// submits it and counts the result. asyncFlush links a barrier and sleeps until the worker reaches
// it. One mutex guards the list, the counters, the last error and Closed, while Entries wakes the
// worker and Space wakes threads waiting for room. After a close no entry is added, and the worker
// finishes what is still linked, flushes the target and exits.
struct Entry {
    Entry *Next;
    bool Barrier;
    size_t Size;  // 24 + footprint; 0 for a barrier
    // The copy lies directly behind the header in the same block, so this must not be called on a
    // FlushBarrier, which has its own fields there.
    xlogrecord *record() { return reinterpret_cast<xlogrecord *>(this + 1); }
};
static_assert(sizeof(Entry) == 24);

struct FlushBarrier : Entry {
    // Starts at 2, one reference for the flushing thread and one for the queue. Whichever side
    // lets go last frees the barrier.
    std::atomic<int32_t> Refs;
    xevent Done;
    bool Result;
    xerror *Error;
};

struct AsyncState {
    volatile int32_t Refs;
    Ownership Own;
    xmutex Mutex;
    xcond Entries;
    xcond Space;
    std::atomic<uint64_t> Worker{0};
    std::atomic<int32_t> Exited{0};
    xlogasyncconfig Config;
    std::atomic<xlogsink *> Target{nullptr};
    xthread *Thread = nullptr;
    // Null together with Tail when nothing is linked.
    Entry *Head = nullptr;
    Entry *Tail = nullptr;
    xerror *Last = nullptr;
    // Set once and not cleared again; from then on writes and flushes are refused.
    bool Closed = false;
    // Queued and QueueBytes include room reserved for records still being copied, so Queued can
    // exceed the number of linked entries.
    xlogasyncstats Stats{};
};

void destroyState(AsyncState *s);
using Wrap = Wrapper<AsyncState, destroyState>;

// Wraps the current error as the cause of a new one, so it has to follow the failed call before
// anything else replaces that error.
void raiseAsyncCause(xlogerror code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(XERR_IO, TUZ_LOG_DOMAIN, code, operation, message, cause);
    tuzErrorFree(cause);
}

void barrierRelease(FlushBarrier *b)
{
    if (b->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        tuzEventUnit(&b->Done);
        tuzErrorFree(b->Error);
        tuzFree(b);
    }
}

// Result and Error are stored before the event is set, because the waiter reads them as soon as it
// wakes. The barrier takes over error, and b must not be used after this call.
void barrierComplete(FlushBarrier *b, bool result, xerror *error)
{
    b->Result = result;
    b->Error = error;
    tuzEventSet(&b->Done);
    barrierRelease(b);
}

void entryFree(Entry *e)
{
    recordRelease(e->record());
    tuzFree(e);
}

/* Replaces the last error with the current one (taken). Under the mutex. */
void keepLast(AsyncState *s, xerror *error)
{
    tuzErrorFree(s->Last);
    s->Last = error;
}

// Needs the mutex and a non-null Head. The entry's room is returned but the entry is not freed, so
// the caller must already hold a pointer to it.
void popHead(AsyncState *s)
{
    Entry *e = s->Head;
    s->Head = e->Next;
    if (!s->Head)
        s->Tail = nullptr;
    s->Stats.Queued--;
    s->Stats.QueueBytes -= e->Size;
}

// Leaves the counters alone, since reserve has already charged the entry.
void pushTail(AsyncState *s, Entry *e)
{
    e->Next = nullptr;
    if (s->Tail)
        s->Tail->Next = e;
    else
        s->Head = e;
    s->Tail = e;
}

void reserve(AsyncState *s, size_t size)
{
    s->Stats.Queued++;
    s->Stats.QueueBytes += size;
    if (s->Stats.Queued > s->Stats.PeakQueued)
        s->Stats.PeakQueued = s->Stats.Queued;
    if (s->Stats.QueueBytes > s->Stats.PeakBytes)
        s->Stats.PeakBytes = s->Stats.QueueBytes;
}

// Undoes a reserve whose record was not linked. Every waiter is woken because they may need
// different amounts: a small record can fit where a large one still cannot.
void giveBack(AsyncState *s, size_t size)
{
    s->Stats.Queued--;
    s->Stats.QueueBytes -= size;
    tuzCondBroadcast(&s->Space);
}

/* Fails removed barriers and frees removed records, outside the mutex. */
void disposeRemoved(Entry *list)
{
    while (list) {
        // Read first, because the entry may be freed by the time the branch below is done.
        Entry *next = list->Next;
        if (list->Barrier) {
            raiseLog(XERR_CLOSED, XLOG_ERROR_ASYNC_CLOSED, "async-flush", "asynchronous log sink closed before flush");
            barrierComplete(static_cast<FlushBarrier *>(list), false, tuzTakeError());
        } else {
            entryFree(list);
        }
        list = next;
    }
}

// With drain the list stays linked for the worker to finish; with discard it is cut off whole and
// its records are counted, barriers excepted. Both conditions are broadcast so that the worker and
// threads waiting for room see Closed.
void closeState(AsyncState *s)
{
    Entry *removed = nullptr;
    tuzMutexLock(&s->Mutex);
    s->Closed = true;
    if (tuzEnumRaw(s->Config.Shutdown) == XLOG_ASYNC_DISCARD && s->Head) {
        removed = s->Head;
        for (Entry *e = removed; e; e = e->Next)
            if (!e->Barrier)
                s->Stats.Discarded++;
        s->Head = s->Tail = nullptr;
        s->Stats.Queued = 0;
        s->Stats.QueueBytes = 0;
    }
    tuzCondBroadcast(&s->Entries);
    tuzCondBroadcast(&s->Space);
    tuzMutexUnlock(&s->Mutex);
    TuzErrorAside aside;
    disposeRemoved(removed);
}

// Tears down the mutex and both conditions, so it suits only a state where all three were
// initialised; tuzLogAsync undoes earlier failures by hand.
void destroyState(AsyncState *s)
{
    {
        TuzErrorAside aside;
        disposeRemoved(s->Head);
        tuzErrorFree(s->Last);
        tuzLogSinkFree(s->Target.load(std::memory_order_acquire));
    }
    tuzCondUnit(&s->Space);
    tuzCondUnit(&s->Entries);
    tuzMutexUnit(&s->Mutex);
    s->~AsyncState();
    tuzFree(s);
}

void workerLastError(AsyncState *s, xerror *error)
{
    tuzMutexLock(&s->Mutex);
    keepLast(s, error);
    tuzMutexUnlock(&s->Mutex);
}

int32_t worker(ptr data)
{
    auto *s = static_cast<AsyncState *>(data);
    // Published before the first entry is taken, so that calls the target makes back into this
    // sink can be told apart from other threads.
    s->Worker.store(tuzThreadCurrentId(), std::memory_order_release);
    xlogsink *target = s->Target.load(std::memory_order_acquire);
    xerror *waitError = nullptr;
    tuzMutexLock(&s->Mutex);
    for (;;) {
        while (!s->Head && !s->Closed) {
            // A failed wait is treated as a close: the loop ends once the list is empty instead of
            // retrying, and blocked writers wake to find the sink closed.
            if (tuzCondWait(&s->Entries, &s->Mutex) != XWAIT_OK) {
                raiseAsyncCause(XLOG_ERROR_ASYNC_QUEUE, "async-worker", "asynchronous log worker wait failed");
                waitError = tuzTakeError();
                s->Closed = true;
                tuzCondBroadcast(&s->Space);
            }
        }
        // Reached with an empty list only after Closed is set, so entries left linked by a
        // draining close are still delivered.
        if (!s->Head)
            break;
        Entry *e = s->Head;
        popHead(s);
        // Room is freed when an entry is taken, not when the target is done with it. With Capacity
        // 1, one record can be at the target while another is queued.
        tuzCondBroadcast(&s->Space);
        tuzMutexUnlock(&s->Mutex);
        // Clears leftovers so that a cause wrapped below stems from this entry. The mutex is not
        // held here, so writers can go on queueing while the target is slow.
        tuzErrorFree(tuzErrorSwap(nullptr));
        if (!e->Barrier) {
            const xlogresult result = tuzLogSinkSubmit(target, e->record());
            xerror *failure = nullptr;
            if (result == XLOG_RESULT_ERROR) {
                raiseAsyncCause(XLOG_ERROR_ASYNC_TARGET, "async-target", "asynchronous log target rejected a record");
                failure = tuzTakeError();
            }
            entryFree(e);
            tuzMutexLock(&s->Mutex);
            s->Stats.Processed++;
            switch (result) {
            case XLOG_RESULT_WRITTEN: s->Stats.Written++; break;
            case XLOG_RESULT_SKIPPED: s->Stats.Skipped++; break;
            case XLOG_RESULT_DROPPED: s->Stats.DroppedTarget++; break;
            default:
                s->Stats.Failed++;
                keepLast(s, failure);
                break;
            }
        } else {
            auto *b = static_cast<FlushBarrier *>(e);
            // Records linked ahead of the barrier have been submitted by now. Their own failures
            // do not fail the flush; its result is that of the target's flush alone.
            const bool ok = tuzLogSinkFlush(target);
            xerror *failure = nullptr;
            if (!ok) {
                raiseAsyncCause(XLOG_ERROR_ASYNC_FLUSH, "async-flush", "asynchronous log target flush failed");
                failure = tuzTakeError();
            }
            tuzMutexLock(&s->Mutex);
            s->Stats.Flushes++;
            if (!ok) {
                s->Stats.Failed++;
                // The error gets two owners: Last takes the added reference and the barrier takes
                // the original.
                keepLast(s, tuzErrorRef(failure));
            }
            tuzMutexUnlock(&s->Mutex);
            barrierComplete(b, ok, failure);
            tuzMutexLock(&s->Mutex);
        }
    }
    tuzMutexUnlock(&s->Mutex);
    if (waitError)
        workerLastError(s, waitError);
    tuzErrorFree(tuzErrorSwap(nullptr));
    // Runs on every exit, even if no flush was requested. A failure here replaces a wait error
    // just stored as the last error.
    const bool ok = tuzLogSinkFlush(target);
    xerror *failure = nullptr;
    if (!ok) {
        raiseAsyncCause(XLOG_ERROR_ASYNC_FLUSH, "async-shutdown", "asynchronous log target shutdown flush failed");
        failure = tuzTakeError();
    }
    tuzMutexLock(&s->Mutex);
    s->Stats.Flushes++;
    if (!ok) {
        s->Stats.Failed++;
        keepLast(s, failure);
    }
    tuzMutexUnlock(&s->Mutex);
    // The last use of s on this thread, which from here on no longer counts on the state being
    // alive.
    Wrap::workerExit(s);
    return 0;
}

xlogresult enqueueClosed(AsyncState *s, cstr message)
{
    tuzMutexUnlock(&s->Mutex);
    raiseLog(XERR_CLOSED, XLOG_ERROR_ASYNC_CLOSED, "async-enqueue", message);
    return XLOG_RESULT_ERROR;
}

xlogresult asyncWrite(const xlogrecord *record, ptr user)
{
    auto *s = static_cast<AsyncState *>(user);
    // Queueing here could let each delivered record produce another, and a blocking queue would
    // make the worker wait for room that it has to free itself.
    if (Wrap::onWorker(s)) {
        tuzMutexLock(&s->Mutex);
        s->Stats.ReentrantDrops++;
        tuzMutexUnlock(&s->Mutex);
        return XLOG_RESULT_DROPPED;
    }
    size_t footprint;
    // The second test keeps the header size added below from wrapping around.
    if (!recordFootprint(record, &footprint) || footprint > SIZE_MAX - sizeof(Entry)) {
        tuzErrorFree(tuzErrorSwap(nullptr));
        raiseLog(XERR_RANGE, XLOG_ERROR_ASYNC_RECORD, "async-copy", "asynchronous log record size overflowed");
        return XLOG_RESULT_ERROR;
    }
    const size_t size = sizeof(Entry) + footprint;
    if (size > s->Config.RecordLimit || size > s->Config.ByteLimit) {
        raiseLog(XERR_RANGE, XLOG_ERROR_ASYNC_RECORD, "async-copy",
                   "asynchronous log record exceeds the configured byte limit");
        return XLOG_RESULT_ERROR;
    }
    if (!tuzMutexLock(&s->Mutex)) {
        raiseAsyncCause(XLOG_ERROR_ASYNC_QUEUE, "async-enqueue", "failed to lock the asynchronous log queue");
        return XLOG_RESULT_ERROR;
    }
    Entry *dropped = nullptr;
    // Full means out of entries or out of bytes. With a ByteLimit of 1000 and 900 in use, an entry
    // of 120 finds 100 left and does not fit.
    while (s->Stats.Queued >= s->Config.Capacity || s->Config.ByteLimit - s->Stats.QueueBytes < size) {
        if (s->Closed)
            return enqueueClosed(s, "asynchronous log sink is closed");
        const int32_t full = tuzEnumRaw(s->Config.Full);
        // Evicts one record per pass until the new one fits. With a ByteLimit of 1000 and three
        // entries of 300, a new entry of 500 evicts two: 100 left, then 400, then 700. A barrier
        // at the head is kept because a thread is waiting on it; then, or when nothing is linked,
        // the new record is dropped instead.
        if (full == XLOG_ASYNC_DROP_OLDEST && s->Head && !s->Head->Barrier) {
            Entry *e = s->Head;
            popHead(s);
            tuzCondBroadcast(&s->Space);
            s->Stats.DroppedOldest++;
            // Evicted entries are chained through Next so that they can be freed after the mutex
            // is released.
            e->Next = dropped;
            dropped = e;
            continue;
        }
        if (full != XLOG_ASYNC_BLOCK) {
            s->Stats.DroppedNewest++;
            tuzMutexUnlock(&s->Mutex);
            disposeRemoved(dropped);
            return XLOG_RESULT_DROPPED;
        }
        if (tuzCondWait(&s->Space, &s->Mutex) != XWAIT_OK) {
            tuzMutexUnlock(&s->Mutex);
            disposeRemoved(dropped);
            raiseAsyncCause(XLOG_ERROR_ASYNC_QUEUE, "async-enqueue",
                            "failed while waiting for asynchronous log queue space");
            return XLOG_RESULT_ERROR;
        }
    }
    if (s->Closed) {
        disposeRemoved(dropped);
        return enqueueClosed(s, "asynchronous log sink is closed");
    }
    // Holds the room while the copy is made without the mutex, so that concurrent writers cannot
    // overrun the limits together. Records are linked in the order their copies finish, which may
    // differ from the order of reservation.
    reserve(s, size);
    tuzMutexUnlock(&s->Mutex);
    disposeRemoved(dropped);

    auto *e = static_cast<Entry *>(tuzMalloc(size));
    if (!e || !recordCopy(record, e->record(), footprint)) {
        tuzFree(e);
        tuzMutexLock(&s->Mutex);
        giveBack(s, size);
        tuzMutexUnlock(&s->Mutex);
        xerror *cause = tuzTakeError();
        tuzRaiseErrorCause(XERR_MEMORY, TUZ_LOG_DOMAIN, XLOG_ERROR_ASYNC_RECORD, "async-copy",
                           "failed to copy asynchronous log record", cause);
        tuzErrorFree(cause);
        return XLOG_RESULT_ERROR;
    }
    e->Barrier = false;
    e->Size = size;
    tuzMutexLock(&s->Mutex);
    // Checked again because the sink may have closed during the copy. The worker may be gone by
    // then, and a linked entry would stay undelivered.
    if (s->Closed) {
        giveBack(s, size);
        tuzMutexUnlock(&s->Mutex);
        entryFree(e);
        raiseLog(XERR_CLOSED, XLOG_ERROR_ASYNC_CLOSED, "async-enqueue",
                   "asynchronous log sink closed while copying a record");
        return XLOG_RESULT_ERROR;
    }
    pushTail(s, e);
    // One signal is enough, as the worker is the only thread that waits on Entries.
    tuzCondSignal(&s->Entries);
    s->Stats.Enqueued++;
    tuzMutexUnlock(&s->Mutex);
    // Means queued, not delivered. A later failure at the target shows up in the statistics and
    // the last error, not here.
    return XLOG_RESULT_WRITTEN;
}

bool flushFail(xerrkind kind, xlogerror code, cstr message)
{
    raiseLog(kind, code, "async-flush", message);
    return false;
}

bool asyncFlush(ptr user)
{
    auto *s = static_cast<AsyncState *>(user);
    // The worker would otherwise sleep on a barrier that it has to complete itself.
    if (Wrap::onWorker(s))
        return flushFail(XERR_STATE, XLOG_ERROR_ASYNC_FLUSH, "asynchronous log target cannot flush its own queue");
    auto *b = static_cast<FlushBarrier *>(tuzCalloc(1, sizeof(FlushBarrier)));
    if (!b)
        return flushFail(XERR_MEMORY, XLOG_ERROR_ASYNC_FLUSH, "failed to create asynchronous log flush barrier");
    new (&b->Refs) std::atomic<int32_t>(2);
    b->Barrier = true;
    if (!tuzEventInit(&b->Done, true, false)) {
        tuzFree(b);
        return flushFail(XERR_MEMORY, XLOG_ERROR_ASYNC_FLUSH, "failed to create asynchronous log flush barrier");
    }
    tuzMutexLock(&s->Mutex);
    // Waits for a free slot whatever the Full policy says, so a flush is not dropped like a
    // record. The barrier takes one slot and no bytes.
    while (s->Stats.Queued >= s->Config.Capacity && !s->Closed) {
        if (tuzCondWait(&s->Space, &s->Mutex) != XWAIT_OK) {
            tuzMutexUnlock(&s->Mutex);
            tuzEventUnit(&b->Done);
            tuzFree(b);
            return flushFail(XERR_IO, XLOG_ERROR_ASYNC_FLUSH, "failed while waiting to enqueue asynchronous flush");
        }
    }
    if (s->Closed) {
        tuzMutexUnlock(&s->Mutex);
        tuzEventUnit(&b->Done);
        tuzFree(b);
        return flushFail(XERR_CLOSED, XLOG_ERROR_ASYNC_CLOSED, "asynchronous log sink is closed");
    }
    reserve(s, 0);
    pushTail(s, b);
    tuzCondSignal(&s->Entries);
    tuzMutexUnlock(&s->Mutex);
    if (tuzEventWait(&b->Done) != XWAIT_OK) {
        // The barrier may still be linked, so only this thread's reference is dropped; the queue's
        // reference keeps it alive until it is completed.
        barrierRelease(b);
        return flushFail(XERR_IO, XLOG_ERROR_ASYNC_FLUSH, "failed while waiting for asynchronous flush completion");
    }
    const bool ok = b->Result;
    if (!ok) {
        // The slot gets a reference of its own, so the error outlives the barrier released below.
        if (b->Error)
            tuzErrorFree(tuzErrorSwap(tuzErrorRef(b->Error)));
        else
            raiseLog(XERR_IO, XLOG_ERROR_ASYNC_FLUSH, "async-flush", "asynchronous log flush failed");
    }
    barrierRelease(b);
    return ok;
}

constexpr auto asyncDrop = Wrap::dropSink<closeState>;

// The unsigned casts turn negative enum values into large ones, which fail the range tests.
// RecordLimit must leave room for the header and kRecordSize, and ByteLimit must hold at least one
// record of the largest allowed size.
bool configValid(const xlogasyncconfig &c)
{
    return tuzStrViewValid(c.Name) && thresholdValid(c.Level) && (uint32_t)tuzEnumRaw(c.Full) <= XLOG_ASYNC_DROP_OLDEST &&
           (uint32_t)tuzEnumRaw(c.Shutdown) <= XLOG_ASYNC_DISCARD && c.Capacity >= 1 &&
           c.RecordLimit >= sizeof(Entry) + kRecordSize && c.ByteLimit >= c.RecordLimit;
}

AsyncState *asyncOf(const xlogsink *sink) { return Wrap::stateOf(sink, asyncWrite); }

xerror *lastError(AsyncState *s) { return lastErrorRef(&s->Mutex, s->Last); }

void raiseCreate(xerrkind kind, xlogerror code, cstr message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(kind, TUZ_LOG_DOMAIN, code, "async-create", message, cause);
    tuzErrorFree(cause);
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

bool tuzLogAsyncConfigInit(xlogasyncconfig *config)
{
    return configInit(config, [](xlogasyncconfig &c) {
        c.Full = XLOG_ASYNC_DROP_NEWEST;
        c.Shutdown = XLOG_ASYNC_DRAIN;
        c.Capacity = XLOG_ASYNC_CAPACITY_DEFAULT;
        c.RecordLimit = XLOG_ASYNC_RECORD_LIMIT_DEFAULT;
        c.ByteLimit = XLOG_ASYNC_BYTE_LIMIT_DEFAULT;
    });
}

// Builds in stages: target reference, mutex and conditions, worker thread, sink. Each failure
// undoes just the stages reached. Once the thread exists the state can no longer simply be freed,
// because the worker uses it too.
xlogsink *tuzLogAsync(xlogsink *target, const xlogasyncconfig *config)
{
    xlogasyncconfig defaults;
    config = configChecked(target, config, defaults, tuzLogAsyncConfigInit, configValid, XLOG_ERROR_ASYNC_CONFIG,
                           "async-create", "invalid asynchronous log sink configuration");
    if (!config)
        return nullptr;
    void *block = tuzMalloc(sizeof(AsyncState));
    if (!block) {
        raiseCreate(XERR_MEMORY, XLOG_ERROR_ASYNC_CONFIG, "failed to allocate asynchronous log state");
        return nullptr;
    }
    auto *s = new (block) AsyncState;
    s->Refs = 1;
    s->Config = *config;
    if (!tuzLogSinkRef(target)) {
        s->~AsyncState();
        tuzFree(s);
        raiseCreate(XERR_STATE, XLOG_ERROR_ASYNC_CONFIG, "failed to retain asynchronous log target");
        return nullptr;
    }
    s->Target.store(target, std::memory_order_relaxed);
    const bool mutex = tuzMutexInit(&s->Mutex);
    const bool entries = mutex && tuzCondInit(&s->Entries);
    const bool space = entries && tuzCondInit(&s->Space);
    if (!space) {
        raiseCreate(XERR_IO, XLOG_ERROR_ASYNC_CONFIG,
                    !mutex     ? "failed to initialize asynchronous log mutex"
                    : !entries ? "failed to initialize asynchronous log wait condition"
                               : "failed to initialize asynchronous log space condition");
        // Starts after the raise, so the cleanup cannot disturb the error reported to the caller.
        TuzErrorAside aside;
        if (entries)
            tuzCondUnit(&s->Entries);
        if (mutex)
            tuzMutexUnit(&s->Mutex);
        tuzLogSinkFree(target);
        s->~AsyncState();
        tuzFree(s);
        return nullptr;
    }
    // One reference for the sink and one for the worker, set before the thread starts because the
    // worker may exit at once. If no thread starts, the count goes back to 1 so that a single
    // release suffices.
    s->Refs = 2;
    s->Thread = tuzThreadCreate(worker, s, config->StackSize);
    if (!s->Thread) {
        raiseCreate(XERR_IO, XLOG_ERROR_ASYNC_THREAD, "failed to start asynchronous log worker");
        TuzErrorAside aside;
        s->Refs = 1;
        Wrap::release(s);
        return nullptr;
    }
    xlogsinkconfig sc{wrapperName(config->Name, target), config->Level, asyncWrite, asyncFlush, asyncDrop, s};
    xlogsink *sink = tuzLogSinkCreate(&sc);
    if (!sink) {
        raiseCreate(XERR_MEMORY, XLOG_ERROR_ASYNC_CONFIG, "failed to create asynchronous log sink");
        TuzErrorAside aside;
        // The worker is already running, so the state goes through the same drop as a finished
        // sink, which closes the queue.
        asyncDrop(s);
        return nullptr;
    }
    tuzLogSinkBindOwnershipV1(sink, &Wrap::kPolicy);
    return sink;
}

// The returned target carries no added reference.
xlogsink *tuzLogAsyncTarget(const xlogsink *sink)
{
    AsyncState *s = asyncOf(sink);
    return s ? s->Target.load(std::memory_order_acquire) : nullptr;
}

bool tuzLogAsyncStats(xlogsink *sink, xlogasyncstats *stats)
{
    AsyncState *s = Wrap::statsOf(sink, asyncWrite, stats);
    if (!s)
        return false;
    // Copying under the mutex gives figures that belong to one moment.
    tuzMutexLock(&s->Mutex);
    *stats = s->Stats;
    tuzMutexUnlock(&s->Mutex);
    return true;
}

xerror *tuzLogAsyncLastError(xlogsink *sink)
{
    AsyncState *s = asyncOf(sink);
    return s ? lastError(s) : nullptr;
}

bool tuzLogAsyncStop(xlogsink *sink)
{
    AsyncState *s = asyncOf(sink);
    // Passing closeState means the configured shutdown policy decides between draining and
    // discarding here too.
    return s && Wrap::stop(s, closeState, lastError, XLOG_ERROR_ASYNC_CLOSED, "async-stop",
                           "async worker cannot stop its own queue");
}

const xlogsinkownershipv1 *tuzLogAsyncSinkOwnershipV1Get(void) { return &Wrap::kPolicy; }

const tuzownershipadapterv1 *tuzLogAsyncOwnershipAdapterV1(tuzownershipref ref) { return Wrap::adapter(ref); }

}  // extern "C"
