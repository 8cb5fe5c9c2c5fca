/* The work-stealing executor. One block holds the record, the workers and
 * every item slot, so admission only moves slots from a worker's free list
 * to its queue under that worker's spin word. Workers run their own queue
 * first and then steal the oldest item of the others; the wake mutex is
 * taken only to sleep and to wake. The control mutex guards native entries,
 * the cleanup-caller list and the lifecycle flags; no lock is held while an
 * item, a destroy or an exit hook runs. */
#include <tuz/memory.h>
#include <tuz/temp.h>

#include <cstdlib>
#include <new>

#include "concurrency/cancel_internal.h"
#include "concurrency/executor_internal.h"
#include "concurrency/sync_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "core/spin_internal.h"

namespace {

// Runs submitted items on a fixed set of threads and lets a collector inspect, claim and retire
// the executor and its item slots. An item goes from tuzExecutorSubmitCore through admitTo onto a
// worker's queue, leaves it through popHead, and ends in completeSlot; cancelQueued is the other
// way out. Shutdown must go in order: close, drain, stop, join, retire, and the block is freed
// with its last reference. Sequentially consistent order serves the places where each side writes
// its own flag or count and then reads the other's, so that at least one of them notices.
constexpr auto kSeq = std::memory_order_seq_cst;
constexpr auto kRel = std::memory_order_release;
constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kAcqRel = std::memory_order_acq_rel;
constexpr auto kRelaxed = std::memory_order_relaxed;


// Ends the process, because slot lists or reference counts that no longer agree could lead to an
// item running twice or its memory being reused while still linked.
[[noreturn]] void brokenInvariant() { abort(); }

xexecutor *mutableOf(const xexecutor *e) { return const_cast<xexecutor *>(e); }

// The worker entry point is the key for the lookup, which is what makes the cast to ExecWorker
// valid. The result can be null, so callers test it before use.
ExecWorker *currentWorker() { return static_cast<ExecWorker *>(tuzThreadCurrentData(tuzExecutorWorkerMain)); }

// A thread may be a worker of a different executor, so comparing the Executor field matters: such
// a thread may wait on or destroy this one.
bool onWorkerOf(const xexecutor *e)
{
    ExecWorker *w = currentWorker();
    return w && w->Executor == e;
}

/* Under ControlLock. */
bool cleanupCallerLocked(const xexecutor *e, uint64_t thread)
{
    // The same thread can be listed more than once when cleanup code nests, and one match is
    // enough.
    for (const ExecCleanupCaller *c = e->CleanupCallers; c; c = c->Next)
        if (c->ThreadId == thread)
            return true;
    return false;
}

/* Registers the calling thread as running the executor's cleanup code for
 * the guard's scope. */
class CleanupCallerGuard {
public:
    // The node lives inside the guard, so registering allocates nothing and cannot run out of
    // memory. The list points into the guard's own storage, which is why the guard must not be
    // copied or outlive its scope.
    explicit CleanupCallerGuard(xexecutor *e) : e_(e)
    {
        node_.ThreadId = tuzThreadCurrentId();
        TuzStateLock control(&e_->ControlLock);
        node_.Next = e_->CleanupCallers;
        e_->CleanupCallers = &node_;
    }
    ~CleanupCallerGuard()
    {
        TuzStateLock control(&e_->ControlLock);
        // Guards on different threads end in any order, so the node may be anywhere in the list.
        // The search compares node addresses, not thread ids, so a nested guard of the same thread
        // removes only its own entry. Walking with a pointer to the link lets the head and a
        // middle node be removed by the same assignment.
        ExecCleanupCaller **link = &e_->CleanupCallers;
        while (*link != &node_)
            link = &(*link)->Next;
        *link = node_.Next;
    }
    CleanupCallerGuard(const CleanupCallerGuard &) = delete;
    CleanupCallerGuard &operator=(const CleanupCallerGuard &) = delete;

private:
    xexecutor *e_;
    ExecCleanupCaller node_ = {};
};

/* ---- the block and its references ---- */

void unitSync(xexecutor *e)
{
    tuzCondUnit(&e->Drained);
    tuzCondUnit(&e->Work);
    tuzMutexUnit(&e->ControlLock);
    tuzMutexUnit(&e->WakeLock);
}

// Each nested level undoes just what was set up before it, so a failure leaves nothing initialised
// and the caller must not call unitSync afterwards.
bool initSync(xexecutor *e)
{
    if (tuzMutexInit(&e->WakeLock)) {
        if (tuzMutexInit(&e->ControlLock)) {
            if (tuzCondInit(&e->Work)) {
                if (tuzCondInit(&e->Drained))
                    return true;
                tuzCondUnit(&e->Work);
            }
            tuzMutexUnit(&e->ControlLock);
        }
        tuzMutexUnit(&e->WakeLock);
    }
    return false;
}

// Reached only from dropRefs when the last reference goes. By then the executor must be retired,
// with no owner hold, entry, cleanup caller, thread or exit policy left; anything else means a
// reference was dropped too often, and aborting beats freeing memory still in use.
void freeBlock(xexecutor *e)
{
    bool clean;
    {
        // The inner scope releases the control mutex before unitSync destroys it.
        TuzMutexGuard control(&e->ControlLock);
        clean = e->Retired && !e->OwnerHeld && !e->Entries && !e->CleanupCallers && !e->ThreadCount &&
                !e->ExitPolicy;
    }
    if (!clean)
        brokenInvariant();
    unitSync(e);
    e->~xexecutor();
    tuzFree(e);
}

// The acquire-release decrement makes the writes of every earlier holder visible to the thread
// that frees the block. The previous value equals count exactly when nothing remains, for example
// 1 with a count of 1. After this call the caller may not touch e unless it holds another
// reference.
void dropRefs(xexecutor *e, uint64_t count)
{
    if (e->Refs.fetch_sub(count, kAcqRel) == count)
        freeBlock(e);
}

/* ---- native entries ---- */

enum class Entry { Call, Destroy };

// The entry count goes first, while this call's reference still keeps the block alive. The other
// order could free the block and then write to it.
void leave(xexecutor *e)
{
    e->Entries.fetch_sub(1, kSeq);
    dropRefs(e, 1);
}

// Announces the call before testing whether it is allowed. The counter is raised first and the
// flags read second, while destroy and retire raise their flag first and read the counter second,
// so a late call and a shutdown cannot both miss each other. A refused call takes back both
// counts. The caller must already know that the block is alive, since the reference is taken by
// writing into it.
bool enter(xexecutor *e, Entry kind)
{
    if (!e) {
        tuzRaiseArgument();
        return false;
    }
    e->Refs.fetch_add(1, kRelaxed);
    uint64_t before = e->Entries.fetch_add(1, kSeq);
    // Destroy may still enter a retired or claimed executor, because the owner has to give up its
    // hold even after the collector has retired it. Ordinary calls are refused in both states.
    bool ok = before < UINT64_MAX - 1 && e->Live.load(kAcq) && !e->Retiring.load(kSeq) && !e->Joining.load(kSeq) &&
              (kind == Entry::Destroy || (!e->Retired.load(kSeq) && !e->Claim.load(kSeq)));
    if (ok)
        return true;
    leave(e);
    tuzRaiseState();
    return false;
}

// Holds one entry and one reference while a public call runs. The null pointer records a refused
// entry, so the destructor leaves only what was really entered.
class EntryGuard {
public:
    explicit EntryGuard(xexecutor *e, Entry kind = Entry::Call) : e_(enter(e, kind) ? e : nullptr) {}
    ~EntryGuard()
    {
        if (e_)
            leave(e_);
    }
    explicit operator bool() const { return e_ != nullptr; }
    EntryGuard(const EntryGuard &) = delete;
    EntryGuard &operator=(const EntryGuard &) = delete;

private:
    xexecutor *e_;
};

/* ---- waking and draining ---- */

void wakeAll(xexecutor *e)
{
    // Taking the wake mutex closes the gap between a worker's last test of its wait condition and
    // its going to sleep; a broadcast sent without it could fall into that gap and be lost.
    TuzMutexGuard lock(&e->WakeLock);
    tuzCondBroadcast(&e->Work);
}

/* Accepted items not fully finished. The finished counts are read first:
 * they only grow and never pass Submitted, so 0 is never reported early. */
uint64_t outstanding(const xexecutor *e)
{
    // Suppose 5 items are submitted and 4 finished. Reading finished first gives 4 at most, and if
    // the fifth ends and a sixth arrives in between, the result is 6 - 4 = 2: too high, but never
    // zero too soon. The other order could yield 5 - 5 = 0, or wrap around below zero.
    uint64_t finished = e->Cancelled.load(kAcq);
    for (uint32_t i = 0; i < e->WorkerCount; ++i)
        finished += e->Workers[i].Executed.load(kAcq);
    uint64_t submitted = 0;
    for (uint32_t i = 0; i < e->WorkerCount; ++i)
        submitted += e->Workers[i].Submitted.load(kAcq);
    return submitted - finished;
}

// Reads only the counts and takes no spin word. Under the wake mutex this is the test that pairs
// with the Sleeping count; elsewhere the answer is just a hint.
bool anyQueued(const xexecutor *e)
{
    for (uint32_t i = 0; i < e->WorkerCount; ++i)
        if (e->Workers[i].QueuedCount.load(kSeq))
            return true;
    return false;
}

// An open admission counts as work, since it may be about to link items. With an exit policy the
// executor is drained only after each started worker has run its hook and counted itself in
// Exited, so a successful wait also covers the hooks.
bool drained(const xexecutor *e)
{
    return e->Admissions.load(kSeq) == 0 && outstanding(e) == 0 &&
           (!e->ExitPolicy || e->Exited.load(kAcq) == e->WorkersStarted);
}

/* Under the wake mutex. */
void idleCheckLocked(xexecutor *e)
{
    // Called as workers run dry, not once per item, so the cost of waking waiters does not fall on
    // every completion. Waiters test drained again themselves, which makes an early broadcast
    // harmless.
    if (outstanding(e) != 0)
        return;
    // Sleeping workers of a closed executor with an exit policy may now leave, and nothing else
    // would wake them to do it.
    if (e->ExitPolicy && e->Closed.load(kSeq))
        tuzCondBroadcast(&e->Work);
    tuzCondBroadcast(&e->Drained);
}

void idleCheck(xexecutor *e)
{
    TuzMutexGuard lock(&e->WakeLock);
    idleCheckLocked(e);
}

/* ---- slots ---- */

/* Back at the head of its owner's free list. */
/* Under the owner's spin word. */
void pushFreeLocked(ExecWorker *owner, ExecSlot *s)
{
    // Clears what an earlier item or collector claim left behind, so that the next item starts
    // with Done and Claimed false. Data and Destroy are already null from completeSlot, and fill
    // sets them again.
    s->Prev = nullptr;
    s->Proc = nullptr;
    s->Policy = nullptr;
    s->Claim = nullptr;
    s->Done = false;
    s->Claimed = false;
    s->Next = owner->FreeHead;
    owner->FreeHead = s;
    owner->FreeCount++;
}

/* Back on its owner's free list. A worker keeps its own slot until its
 * next take, which holds the spin word anyway: one acquisition per item
 * fewer. It holds at most that one slot, so the spare slots per worker
 * still cover every running or stolen item. */
void recycle(ExecSlot *s, ExecWorker *runner)
{
    // Only the worker's own thread touches Returning, so keeping the slot there needs no lock. A
    // stolen item's slot must go back to the worker it came from, since each free list owns a
    // fixed range of the slot array.
    if (runner && s->Owner == runner) {
        TUZ_ASSERT(!runner->Returning);
        runner->Returning = s;
        return;
    }
    TuzSpinGuard spin(&s->Owner->Spin);
    pushFreeLocked(s->Owner, s);
}

/* Ends an item run by `runner`, or cancelled when runner is NULL. */
void completeSlot(xexecutor *e, ExecSlot *s, ExecWorker *runner)
{
    {
        // The mutation scope covers the change from taken to done, so the slot's fields and its
        // reference move together as far as the collector's view is concerned.
        TuzMutationScope scope;
        if (!s->Taken || s->Done)
            brokenInvariant();
        s->Done = true;
        s->Taken = false;
        // With Destroy and Data cleared, a collector that still holds the slot no longer gets the
        // destroyed data as an edge.
        s->Destroy = nullptr;
        s->Data = nullptr;
        s->DestroyContext = nullptr;
        // A collector hold can outlast the item. In that case the slot stays off the free list
        // here, and SlotSpec::drop recycles it when the last hold goes.
        if (s->Refs.fetch_sub(1, kAcqRel) == 1)
            recycle(s, runner);
    }
    // Counted once the destroy has run: from here the item is finished.
    if (runner) {
        // Running is cleared before Executed grows, so a reader in between may see the item in
        // neither count, yet outstanding still includes it until the release store.
        runner->Running.store(0, kRelaxed);
        runner->Executed.store(runner->Executed.load(kRelaxed) + 1, kRel); // only this worker writes it
    } else {
        // Cancelled items share one counter because any thread may cancel; hence the atomic
        // addition, where a worker can use a plain load and store on its own Executed.
        e->Cancelled.fetch_add(1, kRel);
        e->CancelRunning.fetch_sub(1, kAcqRel);
    }
}

void destroyData(ExecSlot *s)
{
    if (s->Destroy)
        s->Destroy(s->Data, s->DestroyContext);
}

// The destroy runs on the worker right after the item, and the thread's error and temporary memory
// are cleared afterwards so that nothing leaks into the next item. completeSlot comes last: once
// the item is counted, a waiter may see the executor as drained.
void runItem(ExecWorker *w, ExecSlot *s)
{
    s->Proc(s->Data);
    destroyData(s);
    tuzClearError();
    tuzTempClear();
    completeSlot(w->Executor, s, w);
}

/* Pops the head of w's queue under its spin word, marking it taken; on the
 * worker's own queue, first gives back the slot it kept. */
ExecSlot *popHead(ExecWorker *w, ExecWorker *self)
{
    // Looking at another worker's queue never gives back a slot, because Returning must go to its
    // own owner's free list and only self's spin word would cover that.
    ExecSlot *returning = w == self ? self->Returning : nullptr;
    // The relaxed read skips the spin word for a queue that looks empty. It may miss an item that
    // was just linked; a worker reads the counts again with sequential consistency before it
    // sleeps.
    if (!returning && w->QueuedCount.load(kRelaxed) == 0)
        return nullptr;
    TuzSpinGuard spin(&w->Spin);
    if (returning) {
        self->Returning = nullptr;
        pushFreeLocked(w, returning);
    }
    ExecSlot *s = w->QueueHead;
    if (!s)
        return nullptr;
    w->QueueHead = s->Next;
    if (w->QueueHead)
        w->QueueHead->Prev = nullptr;
    else
        w->QueueTail = nullptr;
    // The spin word serialises writers of the count, so a load and a store suffice; the store is
    // sequentially consistent for the threads that read the count without the lock.
    w->QueuedCount.store(w->QueuedCount.load(kRelaxed) - 1, kSeq);
    if (s->Taken || s->Done || s->Refs.load(kRelaxed) <= 0)
        brokenInvariant();
    // From here the slot belongs to the caller alone. Taken keeps the collector from certifying
    // it, and the cleared links drop any tie to the queue.
    s->Taken = true;
    s->Prev = s->Next = nullptr;
    return s;
}

bool shouldExit(const xexecutor *e)
{
    // An admission that saw the executor open may still be linking items:
    // the workers that would run them must not leave before it ends.
    return e->Stop.load(kAcq) ||
           (e->ExitPolicy && e->Closed.load(kSeq) && e->Admissions.load(kSeq) == 0 && outstanding(e) == 0);
}

/* An idle worker looks for work a little longer before it sleeps, so a
 * submitter that keeps up rarely has to wake one: a short spin with pauses,
 * then a few yields, which give the processor to a submitter on a busy
 * machine. The looks are rare on purpose: each pulls the submitters' queue
 * lines, and a queue left to fill a little is then drained back to back
 * instead of fighting the submitter for its spin word on every item. */
bool awaitWork(const xexecutor *e)
{
    // At most 8 looks with 512 pauses before each, 4096 pauses in all, and then 32 yields, each
    // followed by a look. A true result is only a hint: the caller goes back to tuzExecutorTake
    // and may find that another worker got the item.
    constexpr int kSpinLooks = 8;
    constexpr int kPausesPerLook = 512;
    constexpr int kYieldLooks = 32;
    for (int look = 0; look < kSpinLooks; ++look) {
        for (int i = 0; i < kPausesPerLook; ++i)
            __builtin_ia32_pause();
        if (anyQueued(e))
            return true;
    }
    for (int look = 0; look < kYieldLooks; ++look) {
        tuzThreadYield();
        if (anyQueued(e))
            return true;
    }
    return false;
}

// Runs once on each worker's thread, just before it counts itself as exited. The policy is read
// under the control mutex but called without it, so the hook can call functions that take that
// mutex.
void runExitHook(xexecutor *e)
{
    ptr data = nullptr;
    const xexecutorworkerexitownershipv1 *policy;
    {
        TuzStateLock control(&e->ControlLock);
        // A worker stopped because creation failed sees Live still false and skips the hook, as
        // the exit data then remains with the caller of create.
        policy = e->Live.load(kAcq) ? e->ExitPolicy : nullptr;
        data = e->ExitData;
    }
    if (!policy)
        return;
    CleanupCallerGuard caller(e);
    policy->Exit(data);
    tuzClearError();
}

/* ---- admission ---- */

bool itemsValid(const xexecutoritem *items, const xexecutorowneditemv1 *owned, size_t count)
{
    // Exactly one of the two arrays must be given; both or neither fails. Bounding count by
    // UINT32_MAX first keeps count * unit from overflowing a 64-bit size_t.
    if (!items == !owned || count == 0 || count > UINT32_MAX)
        return false;
    size_t unit = items ? sizeof(*items) : sizeof(*owned);
    if (!tuzMemRangeValid(items ? static_cast<const void *>(items) : owned, count * unit))
        return false;
    // The whole batch is checked before anything is queued, so one bad element refuses all of them
    // and no item is left half admitted. A plain item may have null data, but an owned one may
    // not.
    for (size_t i = 0; i < count; ++i) {
        if (items ? !items[i].Proc : !owned[i].Data)
            return false;
        if (owned) {
            const xexecutordataownershipv1 *p = owned[i].Policy;
            if (!p || p->size != sizeof(*p) || !p->Proc || !p->Drop || !p->Ops || !p->Ops->Count ||
                !p->Ops->Trace)
                return false;
        }
    }
    return true;
}

void fill(ExecSlot *s, const xexecutoritem *items, const xexecutorowneditemv1 *owned, size_t i)
{
    if (items) {
        s->Proc = items[i].Proc;
        s->Data = items[i].Data;
        s->Destroy = items[i].Destroy;
        s->DestroyContext = items[i].DestroyContext;
    } else {
        s->Proc = owned[i].Policy->Proc;
        s->Data = owned[i].Data;
        s->Destroy = owned[i].Policy->Drop;
        s->DestroyContext = nullptr;
        // Only owned items carry a policy. The slot's ownership functions refuse a slot without
        // one, so plain items are never certified to the collector.
        s->Policy = owned[i].Policy;
    }
}

/* Links the items at the tail of w's queue when the whole batch fits. */
bool admitTo(xexecutor *e, ExecWorker *w, const xexecutoritem *items, const xexecutorowneditemv1 *owned,
             size_t count)
{
    TuzSpinGuard spin(&w->Spin);
    // A batch goes in whole or not at all. With a limit of 100 and 98 items queued, a batch of 2
    // fits and a batch of 3 is refused, leaving this queue unchanged. The free slots are tested as
    // well, because running, stolen or held items occupy slots without being in the queue.
    size_t queued = w->QueuedCount.load(kRelaxed);
    if (queued + count > e->QueueLimit || w->FreeCount < count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        ExecSlot *s = w->FreeHead;
        w->FreeHead = s->Next;
        // A slot on the free list has no references; any other value means that it is still in use
        // elsewhere.
        if (s->Refs.load(kRelaxed) != 0)
            brokenInvariant();
        s->Refs.store(1, kRelaxed);
        fill(s, items, owned, i);
        s->Next = nullptr;
        s->Prev = w->QueueTail;
        if (w->QueueTail)
            w->QueueTail->Next = s;
        else
            w->QueueHead = s;
        w->QueueTail = s;
    }
    w->FreeCount -= count;
    // Counted before the spin word goes, so no completion of these items
    // is ever counted before their submission. The queued count pairs with
    // the sleeping count of the workers (both sequentially consistent).
    w->Submitted.store(w->Submitted.load(kRelaxed) + count, kRel);
    // Stored after the links are complete. The submitter then reads Sleeping in wakeFor, while a
    // worker raises Sleeping and then reads this count, so either the submitter sees the sleeper
    // or the worker sees the item.
    w->QueuedCount.store(queued + count, kSeq);
    return true;
}

void wakeFor(xexecutor *e, size_t count)
{
    // Skips the mutex when nobody sleeps, which is the usual case under load. If a worker is on
    // its way to sleep, taking the mutex makes the signal wait until that worker is either waiting
    // on the condition or has seen the new items.
    if (e->Sleeping.load(kSeq) == 0)
        return;
    TuzMutexGuard lock(&e->WakeLock);
    if (count == 1)
        tuzCondSignal(&e->Work);
    else
        tuzCondBroadcast(&e->Work);
}

/* ---- lifecycle ---- */

void closeNow(xexecutor *e)
{
    // A submitter raises Admissions and then reads Closed; here Closed is set and then Admissions
    // read. So each submitter either sees the close and backs out, or is waited for. When the loop
    // ends no further item can be linked. Calling this again on a closed executor does no harm.
    e->Closed.store(1, kSeq);
    // Every admission that saw the executor open finishes linking first.
    while (e->Admissions.load(kSeq) != 0)
        tuzThreadYield();
    wakeAll(e);
    idleCheck(e);
}

/* Detaches every queue; the items' destroys run here, on the caller. */
void cancelQueued(xexecutor *e)
{
    // The queues are joined into one private list under the spin words, and the destroys run later
    // with no lock held. Items that a worker already popped are not on any queue and finish
    // normally. The executor must be closed first, or new items could be queued behind the sweep.
    ExecSlot *head = nullptr;
    ExecSlot *tail = nullptr;
    uint32_t detached = 0;
    {
        TuzMutationScope scope;
        e->Cancelling.store(1, kRel);
        for (uint32_t i = 0; i < e->ThreadCount; ++i) {
            ExecWorker *w = &e->Workers[i];
            TuzSpinGuard spin(&w->Spin);
            for (ExecSlot *s = w->QueueHead; s; s = s->Next) {
                if (s->Taken || s->Done)
                    brokenInvariant();
                // Marks each item as taken, just as popHead does, because completeSlot aborts on a
                // slot that is not.
                s->Taken = true;
                detached++;
            }
            if (w->QueueHead) {
                if (tail)
                    tail->Next = w->QueueHead;
                else
                    head = w->QueueHead;
                w->QueueHead->Prev = tail;
                tail = w->QueueTail;
            }
            w->QueueHead = w->QueueTail = nullptr;
            w->QueuedCount.store(0, kRelaxed);
        }
        // Raised by the whole batch at once and lowered by one per completed item, so the
        // statistics show detached items as running instead of losing them.
        e->CancelRunning.fetch_add(detached, kAcqRel);
    }
    {
        // Registers this thread so that a destroy which calls wait on the same executor is
        // refused; it would otherwise wait for its own completion.
        CleanupCallerGuard caller(e);
        while (head) {
            ExecSlot *s = head;
            // The successor is read before completeSlot, which may put the slot on a free list
            // where a submitter can reuse its links at once.
            head = s->Next;
            s->Next = s->Prev = nullptr;
            destroyData(s);
            completeSlot(e, s, nullptr);
        }
    }
    wakeAll(e);
    idleCheck(e);
}

xwaitresult waitDrained(xexecutor *e, double deadline)
{
    TuzStateLock lock(&e->WakeLock);
    for (;;) {
        // The state is tested before the deadline, so a zero time-out still reports success on a
        // drained executor.
        if (drained(e))
            return XWAIT_OK;
        if (__tuzWaitExpired(deadline))
            return XWAIT_TIMEOUT;
        xwaitresult r = lock.wait(&e->Drained, deadline);
        if (r == XWAIT_ERROR)
            return XWAIT_ERROR;
        // The last items may have finished just as the wait ran out, so the state decides the
        // result and not the time-out.
        if (r == XWAIT_TIMEOUT)
            return drained(e) ? XWAIT_OK : XWAIT_TIMEOUT;
    }
}

xwaitresult waitUntil(xexecutor *e, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    EntryGuard entry(e);
    if (!entry)
        return XWAIT_ERROR;
    // An executor that is still open could receive items forever, so waiting requires a close
    // first. A worker or cleanup caller would be waiting for itself.
    bool refused = onWorkerOf(e) || !e->Closed.load(kSeq);
    if (!refused) {
        TuzStateLock control(&e->ControlLock);
        refused = cleanupCallerLocked(e, tuzThreadCurrentId());
    }
    if (refused) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    return waitDrained(e, deadline);
}

/* Gives up the workers and the exit context once joined; true when retired. */
bool retire(xexecutor *e)
{
    const xexecutorworkerexitownershipv1 *policy;
    ptr data;
    {
        TuzStateLock control(&e->ControlLock);
        if (e->Retired)
            return true;
        if (!e->Joined || e->Joining || e->Retiring || e->CleanupCallers || outstanding(e))
            return false;
        // Retiring is raised before Entries is read, the reverse of enter, so a call that arrives
        // now is either counted here or refused there. It also keeps a second retire out while the
        // mutex is released below.
        e->Retiring.store(true, kSeq);
        if (e->Entries.load(kSeq) > 1) {
            e->Retiring.store(false, kSeq);
            return false;
        }
        policy = e->ExitPolicy;
        data = e->ExitData;
    }
    for (uint32_t i = 0; i < e->WorkersStarted; ++i) {
        ExecWorker *w = &e->Workers[i];
        if (!w->Exited || w->Parked)
            brokenInvariant();
        tuzThreadRelease(w->Thread);
        w->Thread = nullptr;
    }
    if (policy) {
        TuzErrorAside aside;
        // Runs without the control mutex, as the drop is the caller's code. The error guard keeps
        // whatever error it raises apart from the thread's own.
        policy->Drop(data, nullptr);
    }
    TuzStateLock control(&e->ControlLock);
    e->ExitPolicy = nullptr;
    e->ExitData = nullptr;
    // Only ThreadCount becomes 0. WorkerCount stays, so loops over the workers' counters still
    // give correct totals after retirement.
    e->ThreadCount = 0;
    e->Retired.store(true, kSeq);
    e->Retiring.store(false, kSeq);
    return true;
}

// Closes, waits for accepted items to finish, joins, retires and then gives up the owner's
// reference. It cancels nothing, so it can block for as long as the items run. A null executor
// counts as success. On failure the owner keeps its hold and may call again.
bool destroy(xexecutor *e)
{
    if (!e)
        return true;
    if (!enter(e, Entry::Destroy))
        return false;
    bool refused;
    {
        TuzStateLock control(&e->ControlLock);
        // The one permitted entry is this call's own. A worker is refused because it would have to
        // join itself, and a collector claim that is not yet committed blocks the destroy until it
        // is restored or cleared.
        refused = e->Entries > 1 || e->Destroying || e->Joining || e->Retiring || (e->Claim && !e->Claimed) ||
                  onWorkerOf(e);
        if (!refused)
            e->Destroying = true;
    }
    if (refused) {
        leave(e);
        tuzRaiseState();
        return false;
    }
    bool retired;
    {
        TuzStateLock control(&e->ControlLock);
        retired = e->Retired;
    }
    if (!retired) {
        closeNow(e);
        xwaitresult idle = waitDrained(e, __tuzWaitInfinity());
        bool join;
        {
            TuzStateLock control(&e->ControlLock);
            join = idle == XWAIT_OK && !e->Joined;
            if (join) {
                e->Joining.store(true, kSeq);
                // Checks the entries again after raising Joining: a call may have come in during
                // the wait. If so, joining is put off, retire returns false, and the caller gets a
                // state error.
                join = e->Entries.load(kSeq) == 1;
                if (!join)
                    e->Joining.store(false, kSeq);
            }
        }
        if (join) {
            e->Stop.store(1, kRel);
            wakeAll(e);
            bool all = true;
            // The wait stands on the left of the && so that each started thread is waited for even
            // after an earlier one failed.
            for (uint32_t i = 0; i < e->WorkersStarted; ++i)
                all = tuzThreadWait(e->Workers[i].Thread) == XWAIT_OK && all;
            TuzStateLock control(&e->ControlLock);
            e->Joined = all;
            e->Joining.store(false, kSeq);
        }
        retired = retire(e);
    }
    bool owner = false;
    {
        TuzStateLock control(&e->ControlLock);
        // OwnerHeld makes sure that the creation reference is dropped once only, even if destroy
        // is called again while a collector still holds the executor.
        if (retired && e->OwnerHeld) {
            e->OwnerHeld = false;
            owner = true;
        }
        e->Destroying = false;
    }
    if (owner)
        dropRefs(e, 1);
    // This may free the block, so only the local retired is used afterwards.
    leave(e);
    if (!retired)
        tuzRaiseState(); // a failed join or another entry: call again
    return retired;
}

/* ---- creation ---- */

bool resolve(const xexecutorconfig *config, uint32_t *threads, size_t *limit)
{
    uint32_t t = config ? config->Threads : 0;
    size_t q = config && config->QueueLimit ? config->QueueLimit : TUZ_EXECUTOR_QUEUE_LIMIT_DEFAULT;
    if (t == 0) {
        unsigned cpus = tuzCpuCount();
        t = cpus == 0 ? 1 : cpus > TUZ_EXECUTOR_THREAD_LIMIT ? TUZ_EXECUTOR_THREAD_LIMIT : cpus;
    }
    if (t > TUZ_EXECUTOR_THREAD_LIMIT || q > UINT32_MAX || uint64_t{ t } * (uint64_t{ q } + 1) > UINT32_MAX)
        return false;
    *threads = t;
    *limit = q;
    return true;
}

// Builds the block, then starts the threads, and marks the executor live last. On failure
// everything is undone and null returned; the exit data is not dropped, so it stays with the
// caller.
xexecutor *create(const xexecutorconfig *config, ptr exitData, const xexecutorworkerexitownershipv1 *exitPolicy)
{
    uint32_t threads;
    size_t limit;
    if (!resolve(config, &threads, &limit)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // With 4 threads and a limit of 100, each worker gets 104 slots, 416 in all. The 4 extra ones
    // let a full queue refill while each thread still works on one of its items.
    size_t perWorker = limit + threads;
    size_t slots = threads * perWorker;
    // Rounds up to the next multiple of the alignment: a size of 200 with an alignment of 64 gives
    // (200 + 63) / 64 * 64 = 256.
    size_t workerOffset = (sizeof(xexecutor) + alignof(ExecWorker) - 1) / alignof(ExecWorker) * alignof(ExecWorker);
    size_t slotOffset = workerOffset + threads * sizeof(ExecWorker);
    slotOffset = (slotOffset + alignof(ExecSlot) - 1) / alignof(ExecSlot) * alignof(ExecSlot);
    if (slots > (SIZE_MAX - slotOffset) / sizeof(ExecSlot)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *block = static_cast<char *>(tuzCallocAt(1, slotOffset + slots * sizeof(ExecSlot), TUZ_HERE));
    if (!block)
        return nullptr;
    auto *e = new (block) xexecutor{};
    if (!initSync(e)) {
        e->~xexecutor();
        tuzFree(block);
        return nullptr;
    }
    e->Workers = reinterpret_cast<ExecWorker *>(block + workerOffset);
    e->Slots = reinterpret_cast<ExecSlot *>(block + slotOffset);
    e->ThreadCount = threads;
    e->WorkerCount = threads;
    e->QueueLimit = limit;
    e->StackSize = config ? config->StackSize : 0;
    e->SlotCount = slots;
    e->Refs.store(1);
    e->OwnerHeld = true;
    e->ExitData = exitData;
    e->ExitPolicy = exitPolicy;
    for (uint32_t i = 0; i < threads; ++i) {
        ExecWorker *w = new (&e->Workers[i]) ExecWorker{};
        w->Executor = e;
        w->Index = i;
        w->FreeCount = perWorker;
        // Each worker owns a contiguous range; with 104 slots per worker, worker 2 starts at slot
        // 208. Linking from the back puts the lowest slot at the head of the free list.
        ExecSlot *first = e->Slots + size_t{ i } * perWorker;
        for (size_t j = perWorker; j-- > 0;) {
            ExecSlot *s = new (&first[j]) ExecSlot{};
            s->Owner = w;
            s->Next = w->FreeHead;
            w->FreeHead = s;
        }
    }
    bool ok = true;
    for (uint32_t i = 0; i < threads && ok; ++i) {
        ExecWorker *w = &e->Workers[i];
        // A thread starts running at once, so the fields and free lists of every worker must be
        // complete before the first one is created: it may already look at the others' queues.
        w->Thread = tuzThreadCreate(tuzExecutorWorkerMain, w, e->StackSize);
        ok = w->Thread != nullptr;
        if (ok)
            e->WorkersStarted++;
    }
    if (ok) {
        TuzStateLock control(&e->ControlLock);
        e->Live.store(true, kRel);
        return e;
    }
    // The error is taken aside before the clean-up, whose own calls could replace it, and put back
    // at the end. If the thread creation left none, an internal error stands in, so that null
    // never comes without a reason.
    xerror *error = tuzTakeError();
    if (!error) {
        tuzRaiseInternal();
        error = tuzTakeError();
    }
    e->Stop.store(1, kRel);
    wakeAll(e);
    // Only the first WorkersStarted entries have a thread; the one that failed has none to wait
    // for.
    for (uint32_t i = 0; i < e->WorkersStarted; ++i) {
        tuzThreadWait(e->Workers[i].Thread);
        tuzThreadRelease(e->Workers[i].Thread);
    }
    unitSync(e);
    e->~xexecutor();
    tuzFree(block);
    tuzClearError();
    tuzSetErrorTake(error);
    return nullptr;
}

}  // namespace

extern "C" {

bool tuzExecutorSubmitCore(xexecutor *executor, const xexecutoritem *items, const xexecutorowneditemv1 *owned,
                           size_t count)
{
    // All submit functions end here. The batch is validated, announced through Admissions, checked
    // against Closed and offered to the queues one after another until one takes it whole. Failure
    // leaves every item with the caller: no item is run and no destroy called.
    EntryGuard entry(executor);
    if (!entry)
        return false;
    xexecutor *e = executor;
    if (!itemsValid(items, owned, count)) {
        tuzRaiseArgument();
        return false;
    }
    if (count > e->QueueLimit) {
        // No single queue can ever take it.
        e->Rejected.fetch_add(count, kRelaxed);
        tuzRaiseAgain();
        return false;
    }
    // From here until the matching decrement, closeNow waits and no worker leaves through the exit
    // policy, so a batch that is linked in this span has workers to run it.
    e->Admissions.fetch_add(1, kSeq);
    if (e->Closed.load(kSeq)) {
        e->Admissions.fetch_sub(1, kSeq);
        idleCheck(e); // a waiter or exiting worker that saw this admission stayed for it
        e->Rejected.fetch_add(count, kRelaxed);
        tuzRaiseClosed();
        return false;
    }
    ExecWorker *self = currentWorker();
    uint32_t threads = e->ThreadCount;
    // A worker starts with its own queue, which it also looks at first. Other threads take turns:
    // with 4 workers and a cursor of 6 the order is 2, 3, 0, 1.
    uint32_t start = self && self->Executor == e ? self->Index
                                                  : static_cast<uint32_t>(e->Cursor.fetch_add(1, kRelaxed) % threads);
    bool admitted = false;
    for (uint32_t j = 0; j < threads && !admitted; ++j)
        admitted = admitTo(e, &e->Workers[(start + j) % threads], items, owned, count);
    e->Admissions.fetch_sub(1, kSeq);
    if (admitted) {
        wakeFor(e, count);
        return true;
    }
    // Every queue was too full for the batch. Rejected counts items and not calls, so a refused
    // batch of 10 adds 10.
    e->Rejected.fetch_add(count, kRelaxed);
    tuzRaiseAgain();
    return false;
}

ExecSlot *tuzExecutorTake(ExecWorker *worker)
{
    xexecutor *e = worker->Executor;
    ExecSlot *s = popHead(worker, worker);
    if (!s) {
        uint32_t threads = e->ThreadCount;
        // Starts with the next worker instead of worker 0, so that idle thieves spread over
        // different queues. Worker 2 of 4 looks at 3, 0 and 1.
        for (uint32_t i = 1; i < threads && !s; ++i)
            s = popHead(&e->Workers[(worker->Index + i) % threads], worker);
        if (!s)
            return nullptr;
        // Only this worker's thread writes its counter, so no atomic addition is needed.
        worker->Stolen.store(worker->Stolen.load(kRelaxed) + 1, kRelaxed);
    }
    worker->Running.store(1, kRelaxed);
    return s;
}

// Takes and runs items until none is found, then tests for exit, looks around a little longer and
// at last sleeps. The exit test comes after a failed take, so available work goes before leaving.
int32_t tuzExecutorWorkerMain(ptr data)
{
    auto *w = static_cast<ExecWorker *>(data);
    xexecutor *e = w->Executor;
    for (;;) {
        ExecSlot *s;
        {
            TuzMutationScope scope;
            s = tuzExecutorTake(w);
        }
        if (s) {
            runItem(w, s);
            continue;
        }
        if (shouldExit(e))
            break;
        if (awaitWork(e))
            continue;
        TuzStateLock lock(&e->WakeLock);
        // A worker going to sleep is what tells waiters that the last item is done.
        idleCheckLocked(e);
        // Sleeping is raised before the queues are tested. Turning this round would let a
        // submitter see no sleeper while the worker sees no item, and the item would lie there
        // until the next wake-up.
        e->Sleeping.fetch_add(1, kSeq);
        // The loop tests again after every wake-up, since a broadcast may wake more workers than
        // there are items and a condition wait can also return without cause.
        while (!anyQueued(e) && !shouldExit(e)) {
            w->Parked = true;
            lock.wait(&e->Work, __tuzWaitInfinity());
            w->Parked = false;
        }
        e->Sleeping.fetch_sub(1, kSeq);
    }
    runExitHook(e);
    {
        TuzMutexGuard lock(&e->WakeLock);
        // Set under the wake mutex, under which the collector's count and prepare read it, and
        // after the hook, so an exited worker runs no more of the caller's code. The idle check
        // that follows wakes a waiter that was held up only by this worker.
        w->Exited = true;
        e->Exited.fetch_add(1, kAcqRel);
    }
    idleCheck(e);
    return 0;
}

xexecutor *tuzExecutorCreate(const xexecutorconfig *config) { return create(config, nullptr, nullptr); }

xexecutor *tuzExecutorCreateOwnedExitV1(const xexecutorconfig *config, ptr data,
                                        const xexecutorworkerexitownershipv1 *policy)
{
    // The size field must match exactly, which rejects a policy built for another layout before
    // its functions are used.
    if (!data || !policy || policy->size != sizeof(xexecutorworkerexitownershipv1) || !policy->Exit ||
        !policy->Drop || !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return nullptr;
    }
    return create(config, data, policy);
}

bool tuzExecutorSubmit(xexecutor *executor, xexecutorproc proc, ptr data, xexecutorfreeproc destroy, ptr context)
{
    const xexecutoritem item = { proc, data, destroy, context };
    return tuzExecutorSubmitCore(executor, &item, nullptr, 1);
}

bool tuzExecutorSubmitBatch(xexecutor *executor, const xexecutoritem *items, size_t count)
{
    if (!items) {
        tuzRaiseArgument();
        return false;
    }
    return tuzExecutorSubmitCore(executor, items, nullptr, count);
}

bool tuzExecutorSubmitOwnedV1(xexecutor *executor, ptr data, const xexecutordataownershipv1 *policy)
{
    const xexecutorowneditemv1 item = { data, policy };
    return tuzExecutorSubmitCore(executor, nullptr, &item, 1);
}

bool tuzExecutorSubmitOwnedBatchV1(xexecutor *executor, const xexecutorowneditemv1 *items, size_t count)
{
    if (!items) {
        tuzRaiseArgument();
        return false;
    }
    return tuzExecutorSubmitCore(executor, nullptr, items, count);
}

bool tuzExecutorClose(xexecutor *executor)
{
    EntryGuard entry(executor);
    if (!entry)
        return false;
    closeNow(executor);
    return true;
}

bool tuzExecutorCancel(xexecutor *executor)
{
    EntryGuard entry(executor);
    if (!entry)
        return false;
    closeNow(executor);
    cancelQueued(executor);
    return true;
}

xwaitresult tuzExecutorWait(xexecutor *executor) { return waitUntil(executor, __tuzWaitInfinity()); }

xwaitresult tuzExecutorWaitFor(xexecutor *executor, int64_t milliseconds)
{
    return waitUntil(executor, __tuzWaitAfter(milliseconds));
}

bool tuzExecutorGet(const xexecutor *executor, xexecutorstats *out)
{
    xexecutor *e = mutableOf(executor);
    // The output is tested before entering and written only at the very end, so a failed call
    // leaves it as it was.
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    EntryGuard entry(e);
    if (!entry)
        return false;
    xexecutorstats s = {};
    s.Threads = e->ThreadCount;
    s.QueueLimit = e->QueueLimit;
    // Running joins the cancelled items whose destroy is pending with the workers' own flags. The
    // counters are read one after another without a lock, so under load the totals need not match
    // one single moment.
    s.Running = e->CancelRunning.load(kAcq);
    for (uint32_t i = 0; i < e->WorkerCount; ++i) {
        const ExecWorker *w = &e->Workers[i];
        s.Queued += w->QueuedCount.load(kAcq);
        s.Running += w->Running.load(kAcq);
        s.Executed += w->Executed.load(kAcq);
        s.Stolen += w->Stolen.load(kAcq);
        s.Submitted += w->Submitted.load(kAcq);
    }
    s.Cancelled = e->Cancelled.load(kAcq);
    s.Completed = s.Executed + s.Cancelled;

    s.Rejected = e->Rejected.load(kAcq);
    s.Closed = e->Closed.load(kAcq) != 0;
    s.Cancelling = e->Cancelling.load(kAcq) != 0;
    *out = s;
    return true;
}

// True on the executor's workers and on a thread that is running its cleanup code, such as a
// destroy during cancel. No entry or reference is taken, so the caller must keep the executor
// alive.
bool tuzExecutorIsCurrent(const xexecutor *executor)
{
    if (!executor)
        return false;
    TuzErrorAside aside;
    if (onWorkerOf(executor))
        return true;
    xexecutor *e = mutableOf(executor);
    TuzStateLock control(&e->ControlLock);
    return cleanupCallerLocked(e, tuzThreadCurrentId());
}

bool tuzExecutorDestroy(xexecutor *executor) { return destroy(executor); }

}  // extern "C"

/* ---- collector views of executors and their item slots ---- */

namespace {

xexecutor *execOf(const void *data) { return static_cast<xexecutor *>(const_cast<void *>(data)); }
ExecSlot *slotOf(const void *data) { return static_cast<ExecSlot *>(const_cast<void *>(data)); }

uint32_t runningSum(const xexecutor *e)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < e->WorkerCount; ++i)
        n += e->Workers[i].Running.load(kAcq);
    return n;
}

/* A worker's queue: linked both ways, every slot in use and waiting. */
bool queueConsistent(ExecWorker *w, size_t *queued)
{
    TuzSpinGuard spin(&w->Spin);
    size_t n = 0;
    const ExecSlot *prev = nullptr;
    for (const ExecSlot *s = w->QueueHead; s; prev = s, s = s->Next) {
        if (s->Prev != prev || s->Refs.load(kAcq) <= 0 || s->Taken || s->Done || s->Claimed)
            return false;
        ++n;
    }
    if (prev != w->QueueTail || n != w->QueuedCount.load(kAcq))
        return false;
    *queued = n;
    return true;
}

// Demands zero entries, unlike destroy, because the collector works without one. The control mutex
// keeps the plain flags steady during the test.
bool execReadyLocked(const xexecutor *e)
{
    return e->Joined && !e->Joining.load(kSeq) && !e->Destroying && !e->Retiring.load(kSeq) &&
           !e->Entries.load(kSeq) && !e->CleanupCallers && outstanding(e) == 0 && e->Closed.load(kSeq);
}

/* Closes, stops an idle executor and joins its exited workers with a zero
 * time-out; never cancels accepted items. */

/* Slots, fields written under their owner's spin word or a mutation scope:
 * a queued item with owned data, which Count certifies; Trace reports its
 * executor and data. */
struct SlotSpec {
    using Type = ExecSlot;
    static bool certified(const ExecSlot *) { return true; }

    static bool count(ExecSlot *s, size_t *count)
    {
        // Only a waiting or finished item with owned data is certified. While an item runs, its
        // procedure may change the data, so its references cannot be relied on.
        if (!s->Policy || s->Taken || s->Claimed)
            return false;
        int32_t n = s->Refs.load(kAcq);
        if (n <= 0)
            return false;
        *count = (size_t)n;
        return true;
    }

    static bool edges(ExecSlot *s, tuzownershipvisitor visitor, ptr context)
    {
        if (!visitor(tuzExecutorOwnership(s->Owner->Executor), context))
            return false;
        // Destroy is null once the item is done; its data is gone by then and must not be visited.
        return !s->Policy || !s->Destroy || visitor(tuzownershipref{s->Data, s->Policy->Ops}, context);
    }

    static bool busy(ExecSlot *s)
    {
        return s->Refs.load(kAcq) > 0 && !s->Claimed && s->Taken;
    }

    static bool hold(ExecSlot *s)
    {
        TuzMutationScope scope;
        if (s->Claimed)
            return false;
        // The loop refuses to raise a count of zero, since that slot is free and could be handed
        // to a new item at any time, and stops at INT32_MAX so that the count cannot turn
        // negative.
        int32_t n = s->Refs.load(kAcq);
        do {
            if (n <= 0 || n == INT32_MAX)
                return false;
        } while (!s->Refs.compare_exchange_weak(n, n + 1, kAcqRel));
        return true;
    }

    static void drop(ExecSlot *s)
    {
        TuzMutationScope scope;
        // Passing null as the runner sends the slot straight to its owner's free list under the
        // spin word, because this thread may not touch the worker's private Returning.
        if (s->Refs.fetch_sub(1, kAcqRel) == 1)
            recycle(s, nullptr);
    }

    static bool ready(ExecSlot *s)
    {
        return s->Done && !s->Taken;
    }

    static bool claim(ExecSlot *s, const void *token)
    {
        // Claiming again with the same token succeeds, while a different token is refused. The
        // claim alone does not stop a worker from popping the slot; only clear sets Claimed.
        TuzMutationScope scope;
        if (!token || s->Claimed || s->Taken || (s->Claim && s->Claim != token))
            return false;
        s->Claim = token;
        return true;
    }

    static void restore(ExecSlot *s, const void *token)
    {
        TuzMutationScope scope;
        if ((s->Claim && s->Claim != token) || s->Claimed)
            brokenInvariant();
        s->Claim = nullptr;
    }

    static void clear(ExecSlot *s, const void *token)
    {
        TuzMutationScope scope;
        // Clear has no way to report failure, so it aborts if the slot is not finished or still
        // carries data. Callers must have seen prepare return ready under the same token.
        if (s->Claim != token || s->Claimed || !ready(s) || s->Destroy || s->Data || s->DestroyContext)
            brokenInvariant();
        s->Claimed = true;
    }

    static bool finish(ExecSlot *s, const void *token)
    {
        // Nothing is left to free here, since the worker or the cancel has already destroyed the
        // data; it only confirms that the claim was committed.
        return token && s->Claim == token && s->Claimed;
    }

    static tuzownershipprepareresult prepare(ExecSlot *s, const void *token)
    {
        if (!token || s->Claim != token || s->Claimed)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        // Preparing a slot does not run or cancel it. Busy means that the item still has to finish
        // on a worker or through a cancel.
        return ready(s) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using Slot = tuz::core::Ownership<SlotSpec>;

/* Count certifies an executor (live, idle, every queue consistent); Trace
 * reports the exit context and the queued slots. */
struct ExecSpec {
    using Type = xexecutor;
    static bool certified(const xexecutor *) { return true; }

    static bool count(xexecutor *e, size_t *count)
    {
        // The control mutex is held throughout, with the spin words and the wake mutex taken
        // inside it. Code that holds one of those must not ask for the control mutex, or the two
        // orders could deadlock.
        TuzMutexGuard control(&e->ControlLock);
        uint64_t refs = e->Refs.load(kAcq);
        // Any activity makes the answer false instead of a guess: a running item or an open call
        // may hold pointers that the collector cannot see.
        if (!e->Live.load(kAcq) || refs == 0 || e->Entries.load(kSeq) || e->CleanupCallers || e->Destroying ||
            e->Joining.load(kSeq) || e->Claimed || runningSum(e) || e->Admissions.load(kSeq) ||
            (!e->ExitData != !e->ExitPolicy))
            return false;
        size_t queued = 0;
        if (e->Retired.load(kSeq)) {
            if (!e->Joined || e->ThreadCount || !e->Closed.load(kSeq) || anyQueued(e))
                return false;
        } else {
            if (e->WorkersStarted != e->WorkerCount)
                return false;
            uint32_t exited = 0;
            for (uint32_t i = 0; i < e->WorkerCount; ++i) {
                size_t n;
                if (!queueConsistent(&e->Workers[i], &n))
                    return false;
                queued += n;
                TuzMutexGuard wake(&e->WakeLock);
                exited += e->Workers[i].Exited ? 1 : 0;
            }
            // A worker sets its flag and raises the counter in one hold of the wake mutex. A
            // difference here means that one has exited during the loop, and the caller has to try
            // again.
            if (exited != e->Exited.load(kAcq))
                return false;
        }
        // Each slot in use traces the executor: never more of them than references.
        size_t inUse = 0;
        for (size_t i = 0; i < e->SlotCount; ++i)
            inUse += e->Slots[i].Refs.load(kAcq) > 0 ? 1 : 0;
        if (queued != outstanding(e) || inUse > refs)
            return false;
        *count = refs > SIZE_MAX ? SIZE_MAX : (size_t)refs;
        return true;
    }

    static bool edges(xexecutor *e, tuzownershipvisitor visitor, ptr context)
    {
        {
            TuzMutexGuard control(&e->ControlLock);
            if (e->ExitPolicy && !visitor(tuzownershipref{e->ExitData, e->ExitPolicy->Ops}, context))
                return false;
        }
        for (uint32_t i = 0; i < e->WorkerCount; ++i) {
            ExecWorker *w = &e->Workers[i];
            TuzSpinGuard spin(&w->Spin);
            // The spin word keeps the links fixed while the visitor runs. Items already popped are
            // not reported, since they are no longer on a queue.
            for (const ExecSlot *s = w->QueueHead; s; s = s->Next)
                if (!visitor(tuzownershipref{s, &Slot::kOps}, context))
                    return false;
        }
        return true;
    }

    // Separates an executor that is only active for now from one that cannot be used at all: not
    // live, without references, claimed or retired all answer false.
    static bool busy(xexecutor *e)
    {
        TuzMutexGuard control(&e->ControlLock);
        if (!e->Live.load(kAcq) || !e->Refs.load(kAcq) || e->Claimed || e->Retired.load(kSeq))
            return false;
        return e->Entries.load(kSeq) || e->CleanupCallers || e->Destroying || e->Joining.load(kSeq) ||
               e->Retiring.load(kSeq) || runningSum(e);
    }

    static bool hold(xexecutor *e)
    {
        TuzMutationScope scope;
        {
            TuzMutexGuard control(&e->ControlLock);
            if (e->Claimed)
                return false;
        }
        uint64_t n = e->Refs.load(kAcq);
        // A failed exchange reloads n, so both limits are tested again on each round. A count of
        // zero is never revived, as the block is then being freed.
        do {
            if (n == 0 || n == UINT64_MAX)
                return false;
        } while (!e->Refs.compare_exchange_weak(n, n + 1, kAcqRel));
        return true;
    }

    static void drop(xexecutor *e)
    {
        TuzMutationScope scope;
        dropRefs(e, 1);
    }

    static bool claim(xexecutor *e, const void *token)
    {
        TuzStateLock control(&e->ControlLock);
        const void *held = e->Claim.load(kSeq);
        if (!token || e->Claimed || (held && held != token))
            return false;
        // From now on enter refuses ordinary calls, so no new items arrive while the collector
        // decides. restore lifts this again.
        e->Claim.store(token, kSeq);
        return true;
    }

    static void restore(xexecutor *e, const void *token)
    {
        TuzStateLock control(&e->ControlLock);
        const void *held = e->Claim.load(kSeq);
        if ((held && held != token) || e->Claimed)
            brokenInvariant();
        e->Claim.store(nullptr, kSeq);
    }

    static bool ready(xexecutor *e)
    {
        TuzMutexGuard control(&e->ControlLock);
        return execReadyLocked(e);
    }

    static void clear(xexecutor *e, const void *token)
    {
        TuzStateLock control(&e->ControlLock);
        // The state is tested again under the mutex that sets Claimed, and since the call cannot
        // report failure, a mismatch aborts.
        if (e->Claim.load(kSeq) != token || e->Claimed || !execReadyLocked(e))
            brokenInvariant();
        e->Claimed = true;
    }

    static bool finish(xexecutor *e, const void *token)
    {
        {
            TuzMutexGuard control(&e->ControlLock);
            if (!token || e->Claim.load(kSeq) != token || !e->Claimed)
                return false;
        }
        // The control mutex is released first, because retire takes it itself and drops the exit
        // data without it.
        return retire(e);
    }

    // Moves the executor one step closer to joined without waiting for items or threads, and
    // answers busy when something is still under way. The collector is meant to call it again:
    // closing and stopping twice has no further effect.
    static tuzownershipprepareresult prepare(xexecutor *e, const void *token)
    {
        {
            TuzMutexGuard control(&e->ControlLock);
            if (!token || e->Claim.load(kSeq) != token || e->Claimed)
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            if (execReadyLocked(e))
                return TUZ_OWNERSHIP_PREPARE_READY;
            if (e->Entries.load(kSeq) || e->Joining.load(kSeq) || e->Destroying || e->Retiring.load(kSeq) ||
                e->Joined)
                return TUZ_OWNERSHIP_PREPARE_BUSY;
        }
        closeNow(e);
        if (!drained(e))
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        // Stop is set only after the drain, because a worker that sees it leaves as soon as one
        // take finds nothing.
        e->Stop.store(1, kRel);
        wakeAll(e);
        bool exited = true;
        {
            TuzMutexGuard wake(&e->WakeLock);
            // Stop was set a moment ago, so workers often have not left yet and the first call
            // answers busy.
            for (uint32_t i = 0; i < e->WorkersStarted; ++i)
                exited = exited && e->Workers[i].Exited && !e->Workers[i].Parked;
        }
        if (!exited)
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        {
            TuzStateLock control(&e->ControlLock);
            // Entries are tested in the same hold that raises Joining, so no second join of the
            // same threads can start.
            if (e->Joining.load(kSeq) || e->Entries.load(kSeq))
                return TUZ_OWNERSHIP_PREPARE_BUSY;
            e->Joining.store(true, kSeq);
        }
        bool all = true, failed = false;
        {
            TuzErrorAside aside;
            for (uint32_t i = 0; i < e->WorkersStarted; ++i) {
                // A worker sets Exited shortly before its thread really ends. The zero time-out
                // may therefore still expire, which gives busy and not a failure.
                xwaitresult r = tuzThreadWaitFor(e->Workers[i].Thread, 0);
                if (r == XWAIT_TIMEOUT)
                    all = false;
                else if (r != XWAIT_OK)
                    failed = true;
            }
        }
        TuzStateLock control(&e->ControlLock);
        e->Joined = all && !failed;
        e->Joining.store(false, kSeq);
        return failed ? TUZ_OWNERSHIP_PREPARE_FAILED
                      : e->Joined ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using Exec = tuz::core::Ownership<ExecSpec>;

// Compares policies by address and not by content, so a copy with equal fields does not match. The
// array must be aligned for pointers and readable over its full length before it is searched.
bool listed(const void *policy, const void *const *policies, size_t count)
{
    if (!policy || !policies || count == 0 || (reinterpret_cast<uintptr_t>(policies) & 7u) != 0 ||
        count > SIZE_MAX / sizeof(void *) || !tuzMemRangeValid(policies, count * sizeof(void *)))
        return false;
    for (size_t i = 0; i < count; ++i)
        if (policies[i] == policy)
            return true;
    return false;
}

}  // namespace

extern "C" {

tuzownershipref tuzExecutorOwnership(const xexecutor *executor)
{
    return Exec::ref(executor);
}

const tuzownershipquiescencev1 *tuzExecutorOwnershipQuiescenceV1Get(void) { return &Exec::kQuiescence; }
const tuzownershipquiescencev1 *tuzExecutorJobOwnershipQuiescenceV1Get(void) { return &Slot::kQuiescence; }

const tuzownershipadapterv1 *tuzExecutorOwnershipAdapterV2(tuzownershipref ref,
                                                           const xexecutorworkerexitownershipv1 *const *policies,
                                                           size_t count, const tuzownershippreparationv1 **out)
{
    if (ref.Ops != &Exec::kOps || !ref.Data || !out || (count && !policies))
        return nullptr;
    xexecutor *e = execOf(ref.Data);
    const xexecutorworkerexitownershipv1 *policy;
    {
        TuzMutexGuard control(&e->ControlLock);
        policy = e->ExitPolicy;
    }
    // The caller has to name the exit policies it knows. An executor without one passes with an
    // empty list, while one with an unlisted policy is refused, because the collector would be
    // calling a drop it did not expect.
    if (policy && !listed(policy, reinterpret_cast<const void *const *>(policies), count))
        return nullptr;
    size_t refs;
    // Runs the full consistency check, so a busy executor gets no adapter. The count itself is not
    // needed here.
    if (!Exec::count(e, &refs))
        return nullptr;
    *out = &Exec::kPreparation;
    return &Exec::kAdapter;
}

const tuzownershipadapterv1 *tuzExecutorOwnershipAdapterV1(tuzownershipref ref,
                                                           const tuzownershippreparationv1 **out)
{
    // With no list to offer, this form works only for executors created without an exit policy.
    return tuzExecutorOwnershipAdapterV2(ref, nullptr, 0, out);
}

const tuzownershipadapterv1 *tuzExecutorJobOwnershipAdapterV1(tuzownershipref ref,
                                                              const xexecutordataownershipv1 *const *policies,
                                                              size_t count, const tuzownershippreparationv1 **out)
{
    if (ref.Ops != &Slot::kOps || !ref.Data || !out)
        return nullptr;
    const ExecSlot *s = slotOf(ref.Data);
    const xexecutordataownershipv1 *policy = s->Policy;
    // listed also rejects a null policy, so the fields are read only after it has matched.
    // Comparing Proc ties the policy to what the slot will really run.
    if (!listed(policy, reinterpret_cast<const void *const *>(policies), count) ||
        policy->size != sizeof(xexecutordataownershipv1) || !policy->Proc || !policy->Drop || !policy->Ops ||
        policy->Proc != s->Proc)
        return nullptr;
    size_t refs;
    if (!Slot::count(s, &refs))
        return nullptr;
    // Two states are accepted: settled, where completeSlot has cleared data and destroy, and
    // pending, where the destroy is still the policy's own drop. Any mixture of the two gets no
    // adapter.
    bool settled = s->Done && !s->Data && !s->Destroy && !s->DestroyContext;
    bool pending = !s->Done && s->Destroy == policy->Drop && !s->DestroyContext;
    if (!settled && !pending)
        return nullptr;
    *out = &Slot::kPreparation;
    return &Slot::kAdapter;
}

}  // extern "C"
