/* The ring sink: fixed-size slots preallocated at creation, taken from a
 * lock-free free queue by producers, published on a lock-free ready queue and
 * handed to the target in batches by one worker. The caller never locks,
 * allocates or waits: a full ring or an oversized record is dropped at once.
 * Flushes travel the ready queue as one sequence-numbered barrier. */
#include <tuz/memory.h>
#include <tuz/queue.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <new>

#include "log/log_wrapper.h"

namespace tuz::log {

namespace {

// Moves records from logging threads to a target sink through a worker thread. ringWrite registers
// in Admission, copies the record into a free slot and pushes it on Ready; worker submits it to
// the target and releaseSlot puts the slot back on Free. ringFlush sends the barrier down the same
// queue and waits for the worker to complete it. closeRing bars new writers, waits for the
// admitted ones and closes Ready, after which the worker drains what is left, flushes the target
// and exits. RingState is shared by the sink and the worker through Refs.
constexpr uint32_t kSlot = 0;
constexpr uint32_t kBarrier = 1;
// The sign bit of Admission means closed and the lower 31 bits count the producers inside
// ringWrite. With two producers still inside a closed ring the word is INT32_MIN + 2, and masking
// with INT32_MAX gives 2.
constexpr int32_t kClosedBit = INT32_MIN;

// Kind must stay the first member here and in RingBarrier, because the worker reads the first
// uint32_t of a queue item to tell the two apart. InUse tells destroyState which slots still hold
// a record to release.
struct Slot {
    uint32_t Kind;
    uint8_t InUse;
    uint64_t Footprint;
    uint64_t Spare;  // keeps the copy 8-aligned at the documented 24-byte offset
    xlogrecord *record() { return reinterpret_cast<xlogrecord *>(this + 1); }
};
static_assert(sizeof(Slot) == 24);

// Lives inside RingState, so a flush allocates no queue item. Result and Error are not atomic: the
// worker writes them before storing Completed with release order, and ringFlush reads them after
// seeing that store.
struct RingBarrier {
    uint32_t Kind = kBarrier;
    std::atomic<uint64_t> Requested{0};
    std::atomic<uint64_t> Completed{0};
    bool Result = false;
    xerror *Error = nullptr;
};

// Dropped counts records that found no free slot or no room in Ready, Oversized those too big to
// copy, and TargetDropped those the target itself dropped. Queued and QueueBytes go up and down,
// while the peaks only rise.
struct Stats {
    std::atomic<uint64_t> Enqueued{0}, Processed{0}, Written{0}, Skipped{0}, TargetDropped{0}, Dropped{0},
        Oversized{0}, ReentrantDrops{0}, Failed{0}, Flushes{0};
    std::atomic<size_t> Queued{0}, QueueBytes{0}, PeakQueued{0}, PeakBytes{0};
};

// The Init flags and the null defaults let destroyState take down a state that was only partly
// built.
struct RingState {
    volatile int32_t Refs;
    Ownership Own;
    xlogringconfig Config;
    std::atomic<xlogsink *> Target{nullptr};
    xthread *Thread = nullptr;
    xmpscqueue Ready{};
    xmpmcqueue Free{};
    bool ReadyInit = false;
    bool FreeInit = false;
    uint8_t *Slots = nullptr;
    size_t SlotSize = 0;
    std::atomic<int32_t> Admission{0};
    std::atomic<uint64_t> Worker{0};
    std::atomic<int32_t> Exited{0};
    Stats Stat;
    xmutex FlushMutex;
    xmutex ErrorMutex;
    bool MutexesInit = false;
    xerror *Last = nullptr;
    RingBarrier Barrier;
};

void destroyState(RingState *s);
using Wrap = Wrapper<RingState, destroyState>;

void atomicMax(std::atomic<size_t> &peak, size_t value)
{
    // A failed exchange reloads seen, so the loop ends once another thread has stored something at
    // least as large. Raising 5 to 7 while another thread stores 9 leaves 9.
    size_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

Slot *slotAt(RingState *s, size_t i) { return reinterpret_cast<Slot *>(s->Slots + i * s->SlotSize); }

/* Takes the current error as the last background error. */
void keepLast(RingState *s, xerror *error)
{
    // Only the swap happens under the lock; the old error is freed afterwards, so readers of Last
    // wait no longer than needed.
    tuzMutexLock(&s->ErrorMutex);
    xerror *old = s->Last;
    s->Last = error;
    tuzMutexUnlock(&s->ErrorMutex);
    tuzErrorFree(old);
}

// Wraps the worker's pending error as the cause if asked, raises the new error and takes it
// straight back, so the worker goes on with nothing pending and the failure is kept in Last.
// Called only on the worker thread.
void failWorker(RingState *s, xerrkind kind, xlogerror code, cstr operation, cstr message, bool withCause)
{
    xerror *cause = withCause ? tuzTakeError() : nullptr;
    tuzRaiseErrorCause(kind, TUZ_LOG_DOMAIN, code, operation, message, cause);
    tuzErrorFree(cause);
    keepLast(s, tuzTakeError());
    s->Stat.Failed.fetch_add(1, std::memory_order_relaxed);
}

/* Returns a slot to the free queue, retrying while it reports full. */
xqueueresult returnSlot(RingState *s, Slot *slot)
{
    xqueueresult r;
    while ((r = tuzMPMCQueueTryPush(&s->Free, slot)) == XQUEUE_FULL)
        tuzThreadYield();
    return r;
}

void idle(int64_t wait)
{
    if (wait == 0)
        tuzThreadYield();
    else
        tuzSleep(wait);
}

void releaseSlot(RingState *s, Slot *slot)
{
    recordRelease(slot->record());
    // The footprint is read and the slot reset before it goes back to Free. From that push on a
    // producer may own the slot and write its own values there.
    const size_t footprint = slot->Footprint;
    slot->InUse = 0;
    slot->Footprint = 0;
    // Release order pairs with the acquire load in tuzLogRingStats: whoever sees this increment
    // also sees the outcome counter the worker raised for the same record.
    s->Stat.Processed.fetch_add(1, std::memory_order_release);
    s->Stat.Queued.fetch_sub(1, std::memory_order_relaxed);
    s->Stat.QueueBytes.fetch_sub(footprint, std::memory_order_relaxed);
    if (returnSlot(s, slot) != XQUEUE_OK)
        failWorker(s, XERR_STATE, XLOG_ERROR_RING_QUEUE, "ring-worker", "failed to return a ring log record slot", false);
}

void shutdownFlush(RingState *s, xlogsink *target)
{
    tuzErrorFree(tuzErrorSwap(nullptr));
    const bool ok = tuzLogSinkFlush(target);
    s->Stat.Flushes.fetch_add(1, std::memory_order_relaxed);
    if (!ok)
        failWorker(s, XERR_IO, XLOG_ERROR_RING_FLUSH, "ring-shutdown", "ring log target shutdown flush failed", true);
}

int32_t worker(ptr data)
{
    auto *s = static_cast<RingState *>(data);
    s->Worker.store(tuzThreadCurrentId(), std::memory_order_release);
    xlogsink *target = s->Target.load(std::memory_order_acquire);
    ptr items[XLOG_RING_BATCH_MAX];
    for (;;) {
        // A closed queue ends the loop only when the pop brings no items, so a batch that arrives
        // with a closed result is still handled first.
        const xqueuebatchresult got = tuzMPSCQueuePopBatch(&s->Ready, items, s->Config.Batch);
        if (!got.Count) {
            if (got.Result == XQUEUE_CLOSED)
                break;
            if (got.Result == XQUEUE_ERROR) {
                failWorker(s, XERR_STATE, XLOG_ERROR_RING_QUEUE, "ring-worker", "ring log ready queue failed", false);
                break;
            }
            idle(s->Config.IdleWait);
            continue;
        }
        for (size_t i = 0; i < got.Count; ++i) {
            if (*static_cast<uint32_t *>(items[i]) == kBarrier) {
                RingBarrier &b = s->Barrier;
                // ringFlush raises Requested before pushing and holds FlushMutex until it is done,
                // so the value read here is the number of the barrier just popped.
                const uint64_t requested = b.Requested.load(std::memory_order_acquire);
                // Any earlier error is discarded so that the cause failWorker takes can only come
                // from this flush. The submit below does the same for its record.
                tuzErrorFree(tuzErrorSwap(nullptr));
                b.Result = tuzLogSinkFlush(target);
                if (!b.Result) {
                    failWorker(s, XERR_IO, XLOG_ERROR_RING_FLUSH, "ring-flush", "ring log target flush failed", true);
                    tuzMutexLock(&s->ErrorMutex);
                    // failWorker has just stored this failure in Last, and only the worker
                    // replaces it, so the reference taken here belongs to this flush.
                    b.Error = tuzErrorRef(s->Last);
                    tuzMutexUnlock(&s->ErrorMutex);
                }
                s->Stat.Flushes.fetch_add(1, std::memory_order_relaxed);
                b.Completed.store(requested, std::memory_order_release);
                continue;
            }
            auto *slot = static_cast<Slot *>(items[i]);
            tuzErrorFree(tuzErrorSwap(nullptr));
            switch (tuzLogSinkSubmit(target, slot->record())) {
            case XLOG_RESULT_WRITTEN: s->Stat.Written.fetch_add(1, std::memory_order_relaxed); break;
            case XLOG_RESULT_SKIPPED: s->Stat.Skipped.fetch_add(1, std::memory_order_relaxed); break;
            case XLOG_RESULT_DROPPED: s->Stat.TargetDropped.fetch_add(1, std::memory_order_relaxed); break;
            default:
                failWorker(s, XERR_IO, XLOG_ERROR_RING_TARGET, "ring-target", "ring log target rejected a record", true);
                break;
            }
            // Runs for every outcome, including a rejected record; nothing is submitted again, and
            // the slot becomes available to producers.
            releaseSlot(s, slot);
        }
    }
    shutdownFlush(s, target);
    Wrap::workerExit(s);
    return 0;
}

/* Leaves the write: the admission count drops with release order. */
xlogresult leave(RingState *s, xlogresult result)
{
    s->Admission.fetch_sub(1, std::memory_order_release);
    return result;
}

xlogresult ringWrite(const xlogrecord *record, ptr user)
{
    auto *s = static_cast<RingState *>(user);
    // A target that logs back into its own ring arrives here on the worker thread. Its record is
    // dropped before admission, which keeps the worker from feeding the queue it is emptying.
    if (Wrap::onWorker(s)) {
        s->Stat.ReentrantDrops.fetch_add(1, std::memory_order_relaxed);
        return XLOG_RESULT_DROPPED;
    }
    int32_t word = s->Admission.load(std::memory_order_acquire);
    for (;;) {
        if (word & kClosedBit) {
            raiseLog(XERR_CLOSED, XLOG_ERROR_RING_CLOSED, "ring-write", "ring log sink is closed");
            return XLOG_RESULT_ERROR;
        }
        // One more increment would carry into the sign bit and make the ring look closed, so the
        // count stops at INT32_MAX.
        if (word == INT32_MAX) {
            raiseLog(XERR_RANGE, XLOG_ERROR_RING_QUEUE, "ring-write", "ring producer count overflow");
            return XLOG_RESULT_ERROR;
        }
        // Checking the closed bit and counting the producer happen in one exchange. closeRing
        // therefore either sees this producer in the count or has set the bit first, and the retry
        // reads the new word. Every return after this point must go through leave(), or closeRing
        // would wait forever.
        if (s->Admission.compare_exchange_weak(word, word + 1, std::memory_order_acquire))
            break;
    }
    size_t footprint;
    // A record that cannot be measured is treated like one over the limit: counted as oversized
    // and dropped, with the error discarded.
    if (!recordFootprint(record, &footprint) || footprint > s->Config.RecordLimit) {
        tuzErrorFree(tuzErrorSwap(nullptr));
        s->Stat.Oversized.fetch_add(1, std::memory_order_relaxed);
        return leave(s, XLOG_RESULT_DROPPED);
    }
    ptr item;
    const xqueueresult taken = tuzMPMCQueueTryPop(&s->Free, &item);
    if (taken == XQUEUE_ERROR)
        return leave(s, XLOG_RESULT_ERROR);
    if (taken != XQUEUE_OK) {
        s->Stat.Dropped.fetch_add(1, std::memory_order_relaxed);
        return leave(s, XLOG_RESULT_DROPPED);
    }
    auto *slot = static_cast<Slot *>(item);
    if (!recordCopy(record, slot->record(), s->SlotSize - sizeof(Slot))) {
        // The copy failed, so InUse is still 0 and there is no record to release; only the slot
        // goes back.
        returnSlot(s, slot);
        return leave(s, XLOG_RESULT_ERROR);
    }
    slot->InUse = 1;
    slot->Footprint = footprint;
    // Counted before the push because the worker may finish the record at once. Were its
    // subtraction first, the unsigned Queued and QueueBytes would wrap below zero.
    s->Stat.Enqueued.fetch_add(1, std::memory_order_relaxed);
    const size_t queued = s->Stat.Queued.fetch_add(1, std::memory_order_relaxed) + 1;
    const size_t bytes = s->Stat.QueueBytes.fetch_add(footprint, std::memory_order_relaxed) + footprint;
    const xqueueresult pushed = tuzMPSCQueueTryPush(&s->Ready, slot);
    if (pushed == XQUEUE_OK) {
        atomicMax(s->Stat.PeakQueued, queued);
        atomicMax(s->Stat.PeakBytes, bytes);
        return leave(s, XLOG_RESULT_WRITTEN);
    }
    // Ready can be full even with a slot in hand, since a flush barrier takes up a place too. The
    // counters, the copied record and the slot are undone in full, and the peaks were not yet
    // touched.
    s->Stat.Enqueued.fetch_sub(1, std::memory_order_relaxed);
    s->Stat.Queued.fetch_sub(1, std::memory_order_relaxed);
    s->Stat.QueueBytes.fetch_sub(footprint, std::memory_order_relaxed);
    recordRelease(slot->record());
    slot->InUse = 0;
    slot->Footprint = 0;
    returnSlot(s, slot);
    if (pushed == XQUEUE_ERROR)
        return leave(s, XLOG_RESULT_ERROR);
    s->Stat.Dropped.fetch_add(1, std::memory_order_relaxed);
    return leave(s, XLOG_RESULT_DROPPED);
}

bool ringFlush(ptr user)
{
    auto *s = static_cast<RingState *>(user);
    // The worker would wait here for a barrier that only it can complete.
    if (Wrap::onWorker(s)) {
        raiseLog(XERR_STATE, XLOG_ERROR_RING_FLUSH, "ring-flush", "ring log target cannot flush its own queue");
        return false;
    }
    // Held until the barrier is completed, so at most one flush uses the shared barrier and later
    // callers queue up behind it.
    tuzMutexLock(&s->FlushMutex);
    RingBarrier &b = s->Barrier;
    bool ok = false;
    if (s->Admission.load(std::memory_order_acquire) & kClosedBit) {
        raiseLog(XERR_CLOSED, XLOG_ERROR_RING_CLOSED, "ring-flush", "ring log sink is closed");
    } else {
        tuzErrorFree(b.Error);
        b.Error = nullptr;
        b.Result = false;
        // If Requested was 4, this flush gets number 5 and waits until the worker stores 5 in
        // Completed. Records pushed earlier sit ahead of the barrier, so they are submitted before
        // the target is flushed.
        const uint64_t sequence = b.Requested.fetch_add(1, std::memory_order_acq_rel) + 1;
        xqueueresult pushed;
        while ((pushed = tuzMPSCQueueTryPush(&s->Ready, &b)) == XQUEUE_FULL)
            tuzThreadYield();
        if (pushed != XQUEUE_OK) {
            const bool closed = pushed == XQUEUE_CLOSED;
            // A flush is not counted in Admission, so the ring may close between the test above
            // and the push. The number is taken back because no barrier will complete it, and the
            // next flush reuses it.
            b.Requested.fetch_sub(1, std::memory_order_acq_rel);
            raiseLog(closed ? XERR_CLOSED : XERR_STATE, closed ? XLOG_ERROR_RING_CLOSED : XLOG_ERROR_RING_QUEUE,
                      "ring-flush", "failed to enqueue ring log flush barrier");
        } else {
            while (b.Completed.load(std::memory_order_acquire) != sequence)
                idle(s->Config.IdleWait);
            ok = b.Result;
            if (!ok) {
                // The caller gets its own reference to the worker's error as its current error,
                // and the barrier keeps the other until the next flush or destroyState.
                if (b.Error)
                    tuzErrorFree(tuzErrorSwap(tuzErrorRef(b.Error)));
                else
                    raiseLog(XERR_IO, XLOG_ERROR_RING_FLUSH, "ring-flush", "ring log flush failed");
            }
        }
    }
    tuzMutexUnlock(&s->FlushMutex);
    return ok;
}

void closeRing(RingState *s)
{
    // Only the call that sets the bit goes on to close the queue; a repeated one returns at once,
    // without waiting for the first to finish.
    if (s->Admission.fetch_or(kClosedBit, std::memory_order_acq_rel) & kClosedBit)
        return;
    // Producers already admitted may still be about to push. Closing Ready before they leave would
    // make their pushes fail, so the queue closes only when the count reaches zero.
    while (s->Admission.load(std::memory_order_acquire) & INT32_MAX)
        tuzThreadYield();
    tuzMPSCQueueClose(&s->Ready);
}

void destroyState(RingState *s)
{
    {
        TuzErrorAside aside;
        if (s->Slots)
            for (size_t i = 0; i < s->Config.Capacity; ++i)
                if (slotAt(s, i)->InUse)
                    recordRelease(slotAt(s, i)->record());
        tuzErrorFree(s->Last);
        tuzErrorFree(s->Barrier.Error);
        tuzLogSinkFree(s->Target.load(std::memory_order_acquire));
    }
    if (s->ReadyInit)
        tuzMPSCQueueUnit(&s->Ready);
    if (s->FreeInit)
        tuzMPMCQueueUnit(&s->Free);
    if (s->MutexesInit) {
        tuzMutexUnit(&s->FlushMutex);
        tuzMutexUnit(&s->ErrorMutex);
    }
    tuzFree(s->Slots);
    s->~RingState();
    tuzFree(s);
}

constexpr auto ringDrop = Wrap::dropSink<closeRing>;

// Batch is limited to XLOG_RING_BATCH_MAX because the worker's item array has that many places.
// RecordLimit must at least hold a bare record.
bool configValid(const xlogringconfig &c)
{
    return tuzStrViewValid(c.Name) && thresholdValid(c.Level) && c.Capacity >= 1 && c.Capacity <= TUZ_QUEUE_MAX_CAPACITY &&
           c.RecordLimit >= kRecordSize && c.Batch >= 1 && c.Batch <= XLOG_RING_BATCH_MAX;
}

RingState *ringOf(const xlogsink *sink) { return Wrap::stateOf(sink, ringWrite); }

xerror *lastError(RingState *s) { return lastErrorRef(&s->ErrorMutex, s->Last); }

/* Builds everything but the worker and the sink; false leaves the error. */
bool ringBuild(RingState *s)
{
    const size_t capacity = s->Config.Capacity;
    if (!tuzMutexInit(&s->FlushMutex))
        return false;
    if (!tuzMutexInit(&s->ErrorMutex)) {
        // MutexesInit covers both mutexes together, so when the second one fails the first must be
        // undone here; destroyState would skip it.
        tuzMutexUnit(&s->FlushMutex);
        return false;
    }
    s->MutexesInit = true;
    if (!(s->ReadyInit = tuzMPSCQueueInit(&s->Ready, capacity)) || !(s->FreeInit = tuzMPMCQueueInit(&s->Free, capacity)))
        return false;
    s->Slots = static_cast<uint8_t *>(tuzMalloc(capacity * s->SlotSize));
    if (!s->Slots)
        return false;
    for (size_t i = 0; i < capacity; ++i) {
        Slot *slot = slotAt(s, i);
        *slot = Slot{kSlot, 0, 0, 0};
        if (tuzMPMCQueueTryPush(&s->Free, slot) != XQUEUE_OK) {
            tuzRaiseInternal();
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

bool tuzLogRingConfigInit(xlogringconfig *config)
{
    return configInit(config, [](xlogringconfig &c) {
        c.Capacity = XLOG_RING_CAPACITY_DEFAULT;
        c.RecordLimit = XLOG_RING_RECORD_LIMIT_DEFAULT;
        c.Batch = XLOG_RING_BATCH_DEFAULT;
        c.IdleWait = XLOG_RING_IDLE_WAIT_DEFAULT;
    });
}

xlogsink *tuzLogRing(xlogsink *target, const xlogringconfig *config)
{
    xlogringconfig defaults;
    config = configChecked(target, config, defaults, tuzLogRingConfigInit, configValid, XLOG_ERROR_RING_CONFIG,
                           "ring-create", "invalid ring log sink configuration");
    if (!config)
        return nullptr;
    // The value returned here replaces the requested capacity in the state, so both queues and the
    // slot array are built for the same number of slots.
    const size_t capacity = tuzQueueCapacity(config->Capacity);
    if (!capacity)
        return nullptr;
    if (config->RecordLimit > SIZE_MAX - 31) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    // Adds the 24-byte slot header and rounds up to a multiple of 8: a limit of 100 gives 131 & ~7
    // = 128, which leaves 104 bytes for the copy. The test above keeps the addition from wrapping,
    // and the one below keeps capacity * slotSize in range.
    const size_t slotSize = (config->RecordLimit + 31) & ~size_t(7);
    if (slotSize > SIZE_MAX / capacity) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(RingState));
    if (!block)
        return nullptr;
    auto *s = new (block) RingState;
    s->Refs = 1;
    s->Config = *config;
    s->Config.Capacity = capacity;
    s->SlotSize = slotSize;
    // Target is set only once the reference is held, so from then on destroyState can release it.
    // Until then the state is taken apart by hand.
    if (!tuzLogSinkRef(target)) {
        s->~RingState();
        tuzFree(s);
        return nullptr;
    }
    s->Target.store(target, std::memory_order_relaxed);
    if (!ringBuild(s)) {
        TuzErrorAside aside(true);
        destroyState(s);
        return nullptr;
    }
    // One reference is for the sink and one for the worker, set before the thread starts because
    // the worker may exit at any time after that. If no thread is created the count goes back to 1
    // and the state is destroyed directly.
    s->Refs = 2;
    s->Thread = tuzThreadCreate(worker, s, config->StackSize);
    if (!s->Thread) {
        TuzErrorAside aside(true);
        s->Refs = 1;
        destroyState(s);
        return nullptr;
    }
    xlogsinkconfig sc{wrapperName(config->Name, target), config->Level, ringWrite, ringFlush, ringDrop, s};
    xlogsink *sink = tuzLogSinkCreate(&sc);
    if (!sink) {
        // The error is taken before the teardown so that it still names the failed sink creation.
        // The worker is already running, so ringDrop has to close the ring here; destroyState
        // would free the state under it.
        xerror *cause = tuzTakeError();
        {
            TuzErrorAside aside;
            ringDrop(s);
        }
        tuzRaiseErrorCause(XERR_MEMORY, TUZ_LOG_DOMAIN, XLOG_ERROR_RING_CONFIG, "ring-create", "failed to create ring log sink",
                           cause);
        tuzErrorFree(cause);
        return nullptr;
    }
    // Binding needs a sink with a single reference and no policy, so it is done before the sink is
    // handed to the caller.
    tuzLogSinkBindOwnershipV1(sink, &Wrap::kPolicy);
    return sink;
}

// Returns the target without taking a reference for the caller.
xlogsink *tuzLogRingTarget(const xlogsink *sink)
{
    RingState *s = ringOf(sink);
    return s ? s->Target.load(std::memory_order_acquire) : nullptr;
}

bool tuzLogRingStats(xlogsink *sink, xlogringstats *stats)
{
    RingState *s = Wrap::statsOf(sink, ringWrite, stats);
    if (!s)
        return false;
    const Stats &t = s->Stat;
    constexpr auto r = std::memory_order_relaxed;
    *stats = xlogringstats{t.Enqueued.load(r),   t.Processed.load(std::memory_order_acquire),
                           t.Written.load(r),    t.Skipped.load(r),
                           t.TargetDropped.load(r), t.Dropped.load(r),
                           t.Oversized.load(r),  t.ReentrantDrops.load(r),
                           t.Failed.load(r),     t.Flushes.load(r),
                           t.Queued.load(r),     t.QueueBytes.load(r),
                           t.PeakQueued.load(r), t.PeakBytes.load(r)};
    return true;
}

xerror *tuzLogRingLastError(xlogsink *sink)
{
    RingState *s = ringOf(sink);
    return s ? lastError(s) : nullptr;
}

bool tuzLogRingStop(xlogsink *sink)
{
    RingState *s = ringOf(sink);
    return s && Wrap::stop(s, closeRing, lastError, XLOG_ERROR_RING_CLOSED, "ring-stop",
                           "ring worker cannot stop its own queue");
}

const xlogsinkownershipv1 *tuzLogRingSinkOwnershipV1Get(void) { return &Wrap::kPolicy; }

const tuzownershipadapterv1 *tuzLogRingOwnershipAdapterV1(tuzownershipref ref) { return Wrap::adapter(ref); }

}  // extern "C"
