/* Engine timers: a binary min-heap per worker ordered by deadline (ties by
 * the smaller Id) with an Id hash for cancellation, engine-unique Ids that
 * name their worker, scheduling and cancelling from any thread through the
 * command queue or directly on the owning worker, and finishing every
 * accepted timer exactly once with its node back in the cache first. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/wait.h>

#include <cfloat>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/engine_internal.h"
#include "net/net_internal.h"

namespace {

// Bucket counts start at this power of two and only ever double, which is what lets bucketOf mask
// with count - 1.
constexpr size_t kFirstBuckets = 16;
constexpr size_t kMaxBuckets = 65536;
constexpr size_t kFirstHeap = 16;
// Caps the draws of drawId, so an overflowing sequence ends in a failure instead of a loop.
constexpr int kIdAttempts = 8;

// Ids are unique within the engine, so two different timers never compare equal: with the same
// deadline, Id 3 comes before Id 7.
bool before(const xnettimer *a, const xnettimer *b)
{
    return a->Deadline < b->Deadline || (a->Deadline == b->Deadline && a->Id < b->Id);
}

// Heap slots are filled through here so that HeapIndex always matches the slot; cancelling removes
// by that index without searching the heap.
void place(xnetworker *w, xnettimer *t, size_t i)
{
    w->Heap[i] = t;
    t->HeapIndex = (intptr_t)i;
}

// Keeps the moving timer aside, shifts later parents down into the hole and writes the timer once
// at the end. From index 4 the path is 1, then 0.
void siftUp(xnetworker *w, size_t i)
{
    xnettimer *t = w->Heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(t, w->Heap[parent]))
            break;
        place(w, w->Heap[parent], i);
        i = parent;
    }
    place(w, t, i);
}

void siftDown(xnetworker *w, size_t i)
{
    xnettimer *t = w->Heap[i];
    size_t n = w->HeapCount;
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        // Takes the earlier of the two children, since the one moved up becomes the parent of the
        // other.
        if (child + 1 < n && before(w->Heap[child + 1], w->Heap[child]))
            child++;
        if (!before(w->Heap[child], t))
            break;
        place(w, w->Heap[child], i);
        i = child;
    }
    place(w, t, i);
}

// Mixes the whole Id before masking, because the Ids of one worker are WorkerCount apart: with 4
// workers, Ids 1, 5, 9 and so on would reach only 4 of 16 buckets by their low bits.
size_t bucketOf(size_t count, uint64_t id)
{
    uint64_t x = id;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return (size_t)x & (count - 1);
}

void hashAdd(xnettimer **buckets, size_t count, xnettimer *t)
{
    xnettimer **head = &buckets[bucketOf(count, t->Id)];
    t->Next = *head;
    *head = t;
}

/* Doubles the table once the timers outnumber twice its buckets; a table
 * that cannot grow stays as it is. */
void hashGrow(xnetworker *w)
{
    // HeapCount already includes the timer just added: 16 buckets stay for 32 timers and become 32
    // with the 33rd.
    if (w->BucketCount >= kMaxBuckets || w->HeapCount <= 2 * w->BucketCount)
        return;
    size_t count = w->BucketCount * 2;
    xnettimer **buckets;
    {
        TuzErrorAside aside;
        buckets = static_cast<xnettimer **>(tuzCallocAt(count, sizeof(xnettimer *), TUZ_HERE));
    }
    if (!buckets)
        return;
    // Rebuilds from the heap, which holds each listed timer once. Walking the old chains instead
    // would lose the rest of a chain as soon as hashAdd overwrites Next.
    for (size_t i = 0; i < w->HeapCount; i++)
        hashAdd(buckets, count, w->Heap[i]);
    tuzFree(w->Buckets);
    w->Buckets = buckets;
    w->BucketCount = count;
}

// The timer must be in the table, as the walk stops only at it. Following the address of each link
// treats the head of a chain like its middle.
void hashRemove(xnetworker *w, xnettimer *t)
{
    xnettimer **link = &w->Buckets[bucketOf(w->BucketCount, t->Id)];
    while (*link != t)
        link = &(*link)->Next;
    *link = t->Next;
    t->Next = nullptr;
}

// Heap and hash have no lock, so a submitting thread may touch them directly only when this holds;
// otherwise it sends a command.
bool onWorker(const xnetworker *w) { return tuzNetEngineCurrentWorker() == w; }

/* Ids are c * Workers + Index + 1, so (Id - 1) % Workers names the worker. */
uint64_t drawId(xnetengine *e, uint32_t index)
{
    for (int i = 0; i < kIdAttempts; i++) {
        // Relaxed order is enough: the draw only has to be unique. With 4 workers, draw 5 for
        // index 2 gives 5 * 4 + 2 + 1 = 23, and (23 - 1) % 4 is 2 again.
        uint64_t seq = e->TimerSequence.fetch_add(1, std::memory_order_relaxed);
        uint64_t id;
        if (!__builtin_mul_overflow(seq, (uint64_t)e->WorkerCount, &id) &&
            !__builtin_add_overflow(id, (uint64_t)index, &id) && id != UINT64_MAX)
            return id + 1;
    }
    // 0 is never a valid Id. The test against UINT64_MAX above keeps the final + 1 from wrapping
    // to it.
    return 0;
}

/* A relative time-out as a deadline; -1 (no deadline) has no meaning for a
 * timer. */
bool timerDeadline(int64_t timeoutMs, double *deadline)
{
    if (timeoutMs == -1) {
        tuzRaiseArgument();
        return false;
    }
    *deadline = __tuzWaitAfter(timeoutMs);
    // Negative time-outs other than -1 are turned down here.
    return timeoutMs >= 0 && __tuzWaitValid(*deadline);
}

}  // namespace

extern "C" {

bool tuzNetWorkerTimersInit(xnetworker *w)
{
    size_t limit = w->Engine->Config.TimerLimit;
    // Starts small and within the limit: a TimerLimit of 5 gives 5 slots, one of 1000 gives 16.
    size_t capacity = limit < kFirstHeap ? limit : kFirstHeap;
    w->Heap = static_cast<xnettimer **>(tuzMallocAt(capacity * sizeof(xnettimer *), TUZ_HERE));
    w->Buckets = static_cast<xnettimer **>(tuzCallocAt(kFirstBuckets, sizeof(xnettimer *), TUZ_HERE));
    if (!w->Heap || !w->Buckets) {
        tuzNetWorkerTimersFree(w);
        return false;
    }
    w->HeapCapacity = capacity;
    w->HeapCount = 0;
    w->BucketCount = kFirstBuckets;
    return true;
}

// Releases only the two arrays, not the timers listed in them, so those must be finished first, as
// tuzNetWorkerCleanup does. The null Buckets left behind make later lookups find nothing.
void tuzNetWorkerTimersFree(xnetworker *w)
{
    tuzFree(w->Heap);
    tuzFree(w->Buckets);
    w->Heap = nullptr;
    w->Buckets = nullptr;
    w->HeapCount = w->HeapCapacity = w->BucketCount = 0;
}

// Makes room ahead of tuzNetWorkerTimerInsert, which cannot fail. With 16 slots in use and a limit
// of 20, one more timer doubles to 32 and is cut back to 20.
bool tuzNetWorkerTimerReserve(xnetworker *worker, size_t count)
{
    size_t need = worker->HeapCount + count;
    if (need <= worker->HeapCapacity)
        return true;
    size_t limit = worker->Engine->Config.TimerLimit;
    if (need > limit) {
        tuzRaiseRange();
        return false;
    }
    size_t capacity = worker->HeapCapacity * 2;
    if (capacity < need)
        capacity = need;
    if (capacity > limit)
        capacity = limit;
    // The old heap stays in place until the larger one exists, so a failure loses no timer.
    auto *heap = static_cast<xnettimer **>(tuzReallocAt(worker->Heap, capacity * sizeof(xnettimer *), TUZ_HERE));
    if (!heap)
        return false;
    worker->Heap = heap;
    worker->HeapCapacity = capacity;
    return true;
}

// Needs a free slot from tuzNetWorkerTimerReserve. The timer enters the heap before the hash,
// because hashGrow rebuilds the table from the heap.
void tuzNetWorkerTimerInsert(xnetworker *worker, xnettimer *timer)
{
    size_t i = worker->HeapCount++;
    place(worker, timer, i);
    siftUp(worker, i);
    hashAdd(worker->Buckets, worker->BucketCount, timer);
    hashGrow(worker);
}

xnettimer *tuzNetWorkerTimerRemove(xnetworker *worker, size_t index)
{
    xnettimer *t = worker->Heap[index];
    xnettimer *last = worker->Heap[--worker->HeapCount];
    // Nothing has to fill the gap when the removed timer was itself the last one.
    if (index < worker->HeapCount) {
        place(worker, last, index);
        // The last timer may come from another subtree and belong higher up. With deadlines 1, 10,
        // 2, 11, 12, 3, removing index 3 puts the 3 below the 10, so it has to rise.
        if (index > 0 && before(last, worker->Heap[(index - 1) / 2]))
            siftUp(worker, index);
        else
            siftDown(worker, index);
    }
    hashRemove(worker, t);
    t->HeapIndex = -1;
    return t;
}

xnettimer *tuzNetWorkerTimerFind(xnetworker *worker, uint64_t id)
{
    if (!worker->Buckets)
        return nullptr;
    xnettimer *t = worker->Buckets[bucketOf(worker->BucketCount, id)];
    while (t && t->Id != id)
        t = t->Next;
    return t;
}

// Expects a timer that is no longer, or never was, in the heap and hash, since its node is freed
// here.
void tuzNetWorkerTimerFinish(xnetworker *worker, xnettimer *timer, xnetresult result)
{
    switch (result) {
    case XNET_RESULT_OK:
        tuz::net::bump(worker->TimersFired);
        break;
    case XNET_RESULT_CANCELLED:
        tuz::net::bump(worker->TimersCancelled);
        break;
    case XNET_RESULT_CLOSED:
        tuz::net::bump(worker->TimersClosed);
        break;
    default:
        tuz::net::bump(worker->TimerErrors);
        break;
    }
    // The slot is given back before the procedure runs, so a timer can schedule its successor even
    // with a limit of 1.
    worker->ActiveTimers.fetch_sub(1, std::memory_order_relaxed);
    // Freeing wipes or releases the node, so the procedure and Drop work from this copy.
    xnettimer t = *timer;
    tuzNetWorkerFree(worker, timer, sizeof *timer);
    t.Proc(worker, t.Id, result, t.Data);
    // Drop follows the procedure for every result, so owned data is released after a cancellation
    // or a close as well.
    if (t.Policy)
        t.Policy->Drop(t.Data);
}

void tuzNetWorkerFireTimers(xnetworker *worker)
{
    if (!worker->HeapCount)
        return;
    /* One clock reading per pass: a timer scheduled by a procedure here
     * fires in this pass only when already due at that reading. */
    double now = tuzTimer();
    // The root is read afresh each round, as the procedure just run may have added or cancelled
    // timers.
    while (worker->HeapCount && now >= worker->Heap[0]->Deadline)
        tuzNetWorkerTimerFinish(worker, tuzNetWorkerTimerRemove(worker, 0), XNET_RESULT_OK);
}

void tuzNetWorkerCloseTimers(xnetworker *worker)
{
    // Also catches timers that a closing procedure adds to the heap.
    while (worker->HeapCount)
        tuzNetWorkerTimerFinish(worker, tuzNetWorkerTimerRemove(worker, 0), XNET_RESULT_CLOSED);
}

// Takes admission, a slot under the limit, an Id and a node in that order, then inserts directly
// or queues a command. Any failure undoes the steps taken and returns 0; Drop is not called then,
// so the data stays with the caller.
uint64_t tuzNetEngineScheduleCore(xnetengine *engine, uint32_t affinity, double deadline,
                                  xnettimerproc proc, ptr data, const xnettimerownershipv1 *policy)
{
    constexpr cstr op = "schedule-timer";
    // The negated comparison also refuses NaN, for which every comparison is false, along with
    // positive infinity.
    if (!engine || !proc || !(deadline <= DBL_MAX)) {
        tuzRaiseArgument();
        return 0;
    }
    uint32_t index = affinity % engine->WorkerCount;
    xnetworker *w = &engine->Workers[index];
    if (!tuzNetWorkerAdmit(w)) {
        w->TimersRejected.fetch_add(1, std::memory_order_relaxed);
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_ENGINE_TIMER, op, "network engine is not running");
        return 0;
    }
    size_t limit = engine->Config.TimerLimit;
    // The slot is claimed at submission, so timers still waiting in the command queue count
    // against the limit too. A failed exchange reloads active, and room is judged again.
    uint32_t active = w->ActiveTimers.load(std::memory_order_relaxed);
    bool room;
    do
        room = active < limit;
    while (room && !w->ActiveTimers.compare_exchange_weak(active, active + 1, std::memory_order_relaxed));
    uint64_t id = 0;
    bool ok = false;
    xnettimer *t = nullptr;
    if (!room) {
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_ENGINE_TIMER, op, "network worker timer limit reached");
    } else if (!(id = drawId(engine, index))) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_ENGINE_TIMER, op, "network timer identifier space exhausted");
    } else if ((t = static_cast<xnettimer *>(tuzNetWorkerNodeAlloc(w, sizeof(xnettimer))))) {
        // Nodes arrive zeroed, so the fields not set here, such as Next and Adopted, start out
        // null.
        t->Id = id;
        t->Deadline = deadline;
        t->Proc = proc;
        t->Data = data;
        t->HeapIndex = -1;
        t->Policy = policy;
        if (onWorker(w)) {
            ok = tuzNetWorkerTimerReserve(w, 1);
            if (ok)
                tuzNetWorkerTimerInsert(w, t);
        } else if (auto *c = static_cast<xnetcommand *>(tuzNetWorkerNodeAlloc(w, sizeof(xnetcommand)))) {
            c->Kind = XNET_COMMAND_SCHEDULE;
            c->Timer = t;
            ok = tuzNetWorkerCommandPush(w, c, XNET_ERROR_ENGINE_TIMER, op);
        }
        // A refused push has already freed its command, which leaves only the timer to give back.
        if (!ok)
            tuzNetWorkerFree(w, t, sizeof *t);
    }
    tuzNetWorkerAdmitLeave(w);
    if (ok) {
        w->TimersAccepted.fetch_add(1, std::memory_order_relaxed);
        // When the timer went through the queue, its procedure may already have run by the time
        // the caller sees this Id.
        return id;
    }
    if (room)
        w->ActiveTimers.fetch_sub(1, std::memory_order_relaxed);
    w->TimersRejected.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint64_t __tuzNetEngineSchedule(xnetengine *engine, uint32_t affinity, double deadline,
                                xnettimerproc proc, ptr data)
{
    if (!__tuzWaitValid(deadline))
        return 0;
    return tuzNetEngineScheduleCore(engine, affinity, deadline, proc, data, nullptr);
}

uint64_t tuzNetEngineSchedule(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                              xnettimerproc proc, ptr data)
{
    double deadline;
    if (!engine || !proc) {
        tuzRaiseArgument();
        return 0;
    }
    if (!timerDeadline(timeoutMs, &deadline))
        return 0;
    return tuzNetEngineScheduleCore(engine, affinity, deadline, proc, data, nullptr);
}

uint64_t tuzNetEngineAfter(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                           xnettimerproc proc, ptr data)
{
    return tuzNetEngineSchedule(engine, affinity, timeoutMs, proc, data);
}

// Once an Id is returned the engine owns data and will Drop it; on 0 the caller still does.
uint64_t tuzNetEngineScheduleOwnedV1(xnetengine *engine, uint32_t affinity, int64_t timeoutMs,
                                     ptr data, const xnettimerownershipv1 *policy)
{
    using P = xnettimerownershipv1;
    double deadline;
    if (!engine || !data || !tuz::net::policyComplete(policy, &P::Proc, &P::Drop)) {
        tuzRaiseArgument();
        return 0;
    }
    if (!timerDeadline(timeoutMs, &deadline))
        return 0;
    return tuzNetEngineScheduleCore(engine, affinity, deadline, policy->Proc, data, policy);
}

// True means only that the request was queued. If the timer has ended by the time the worker gets
// to it, the command does nothing.
bool tuzNetEngineTimerCancel(xnetengine *engine, uint64_t id)
{
    constexpr cstr op = "cancel-timer";
    if (!engine || id == 0) {
        tuzRaiseArgument();
        return false;
    }
    xnetworker *w = &engine->Workers[(id - 1) % engine->WorkerCount];
    if (!tuzNetWorkerAdmit(w)) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_ENGINE_TIMER, op, "network engine is not running");
        return false;
    }
    bool ok = false;
    if (auto *c = static_cast<xnetcommand *>(tuzNetWorkerNodeAlloc(w, sizeof(xnetcommand)))) {
        c->Kind = XNET_COMMAND_CANCEL;
        c->Id = id;
        ok = tuzNetWorkerCommandPush(w, c, XNET_ERROR_ENGINE_TIMER, op);
    }
    tuzNetWorkerAdmitLeave(w);
    return ok;
}

// Works at once and raises no error: the procedure has run with the cancelled result before this
// returns true.
bool tuzNetEngineTimerCancelCurrent(xnetengine *engine, uint64_t id)
{
    if (!engine || id == 0)
        return false;
    xnetworker *w = &engine->Workers[(id - 1) % engine->WorkerCount];
    if (!onWorker(w))
        return false;
    xnettimer *t = tuzNetWorkerTimerFind(w, id);
    if (!t)
        return false;
    tuzNetWorkerTimerRemove(w, (size_t)t->HeapIndex);
    tuzNetWorkerTimerFinish(w, t, XNET_RESULT_CANCELLED);
    return true;
}

bool tuzNetEngineTimerCancelAny(xnetengine *engine, uint64_t id)
{
    // On the owning worker a timer still waiting as a schedule command is not in the hash yet, so
    // a miss falls back to a queued cancel.
    return tuzNetEngineTimerCancelCurrent(engine, id) || tuzNetEngineTimerCancel(engine, id);
}

bool tuzNetWorkerTimerAdopt(xnetworker *worker, uint64_t id, const xnetruntimeownershipv1 *policy)
{
    if (!worker || id == 0 || !tuzNetRuntimePolicyValid(policy)) {
        tuzRaiseArgument();
        return false;
    }
    // Off the owning worker the timer counts as not found, which ends in the state error below.
    xnettimer *t = onWorker(worker) ? tuzNetWorkerTimerFind(worker, id) : nullptr;
    bool listed = false;
    for (size_t i = 0; t && i < policy->OwnedTimerCount; i++)
        listed = listed || policy->OwnedTimers[i] == t->Proc;
    // Only a timer with data, without an ownership policy or earlier adoption, and with a
    // procedure named by the policy can be adopted.
    if (!t || !t->Data || t->Policy || t->Adopted || !listed) {
        tuzRaiseState();
        return false;
    }
    TuzMutationScope scope;
    t->Adopted = policy;
    return true;
}

}  // extern "C"
