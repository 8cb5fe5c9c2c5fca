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
#include <cstring>
#include <new>

#include "concurrency/cancel_internal.h"
#include "concurrency/executor_internal.h"
#include "concurrency/sync_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"

namespace {

constexpr auto kSeq = std::memory_order_seq_cst;
constexpr auto kRel = std::memory_order_release;
constexpr auto kAcq = std::memory_order_acquire;
constexpr auto kAcqRel = std::memory_order_acq_rel;
constexpr auto kRelaxed = std::memory_order_relaxed;

[[noreturn]] void brokenInvariant() { abort(); }

xexecutor *mutableOf(const xexecutor *e) { return const_cast<xexecutor *>(e); }

ExecWorker *currentWorker() { return static_cast<ExecWorker *>(tuzThreadCurrentData(tuzExecutorWorkerMain)); }

bool onWorkerOf(const xexecutor *e)
{
    ExecWorker *w = currentWorker();
    return w && w->Executor == e;
}

/* Under ControlLock. */
bool cleanupCallerLocked(const xexecutor *e, uint64_t thread)
{
    for (const ExecCleanupCaller *c = e->CleanupCallers; c; c = c->Next)
        if (c->ThreadId == thread)
            return true;
    return false;
}

/* Registers the calling thread as running the executor's cleanup code for
 * the guard's scope. */
class CleanupCallerGuard {
public:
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

void freeBlock(xexecutor *e)
{
    bool clean;
    {
        TuzMutexGuard control(&e->ControlLock);
        clean = e->Retired && !e->OwnerHeld && !e->Entries && !e->SlotRefs.load() && !e->CleanupCallers &&
                !e->ThreadCount && !e->ExitPolicy;
    }
    if (!clean)
        brokenInvariant();
    unitSync(e);
    e->~xexecutor();
    tuzFree(e);
}

void dropRefs(xexecutor *e, uint64_t count)
{
    if (e->Refs.fetch_sub(count, kAcqRel) == count)
        freeBlock(e);
}

/* ---- native entries ---- */

enum class Entry { Call, Destroy };

bool enter(xexecutor *e, Entry kind)
{
    if (!e) {
        tuzRaiseArgument();
        return false;
    }
    bool ok;
    {
        TuzStateLock control(&e->ControlLock);
        uint64_t refs = e->Refs.load(kRelaxed);
        ok = e->Live && refs > 0 && refs < UINT64_MAX && e->Entries < UINT64_MAX && !e->Retiring &&
             !e->Joining && (kind == Entry::Destroy || (!e->Retired && !e->Claim));
        if (ok) {
            e->Refs.fetch_add(1, kRelaxed);
            e->Entries++;
        }
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

void leave(xexecutor *e)
{
    {
        TuzStateLock control(&e->ControlLock);
        e->Entries--;
    }
    dropRefs(e, 1);
}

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
    TuzMutexGuard lock(&e->WakeLock);
    tuzCondBroadcast(&e->Work);
}

bool drained(const xexecutor *e)
{
    return e->Outstanding.load(kAcq) == 0 &&
           (!e->ExitPolicy || e->Exited.load(kAcq) == e->WorkersStarted);
}

void idleCheck(xexecutor *e)
{
    if (e->Outstanding.load(kAcq) != 0)
        return;
    TuzMutexGuard lock(&e->WakeLock);
    if (e->ExitPolicy && e->Closed.load(kSeq))
        tuzCondBroadcast(&e->Work);
    tuzCondBroadcast(&e->Drained);
}

/* ---- slots ---- */

/* Back at the head of its owner's free list, with its references. */
void recycle(xexecutor *e, ExecSlot *s)
{
    ExecWorker *owner = s->Owner;
    s->Prev = nullptr;
    s->Proc = nullptr;
    s->Policy = nullptr;
    s->Claim = nullptr;
    s->Done = false;
    s->Claimed = false;
    {
        TuzSpinGuard spin(&owner->Spin);
        s->Next = owner->FreeHead;
        owner->FreeHead = s;
        owner->FreeCount++;
    }
    e->SlotRefs.fetch_sub(1, kRelaxed);
    dropRefs(e, 1);
}

void completeSlot(xexecutor *e, ExecSlot *s, bool executed)
{
    {
        TuzMutationScope scope;
        if (!s->Taken || s->Done)
            brokenInvariant();
        s->Done = true;
        s->Taken = false;
        s->Destroy = nullptr;
        s->Data = nullptr;
        s->DestroyContext = nullptr;
        (executed ? e->Executed : e->Cancelled).fetch_add(1, kRelaxed);
        e->Completed.fetch_add(1, kRelaxed);
        e->Running.fetch_sub(1, kAcqRel);
        if (s->Refs.fetch_sub(1, kAcqRel) == 1)
            recycle(e, s);
    }
    // The executor outlives this call: a worker is joined before the block
    // goes, a cancelling caller holds an entry.
    if (e->Outstanding.fetch_sub(1, kRel) == 1)
        idleCheck(e);
}

void destroyData(ExecSlot *s)
{
    if (s->Destroy)
        s->Destroy(s->Data, s->DestroyContext);
}

void runItem(xexecutor *e, ExecSlot *s)
{
    s->Proc(s->Data);
    destroyData(s);
    tuzClearError();
    tuzTempClear();
    completeSlot(e, s, true);
}

/* Pops the head of w's queue under its spin word, marking it taken. */
ExecSlot *popHead(ExecWorker *w)
{
    if (w->QueuedCount.load(kRelaxed) == 0)
        return nullptr;
    TuzSpinGuard spin(&w->Spin);
    ExecSlot *s = w->QueueHead;
    if (!s)
        return nullptr;
    w->QueueHead = s->Next;
    if (w->QueueHead)
        w->QueueHead->Prev = nullptr;
    else
        w->QueueTail = nullptr;
    w->QueuedCount.store(w->QueuedCount.load(kRelaxed) - 1, kRelaxed);
    if (s->Taken || s->Done || s->Refs.load(kRelaxed) <= 0)
        brokenInvariant();
    s->Taken = true;
    s->Prev = s->Next = nullptr;
    return s;
}

bool shouldExit(const xexecutor *e)
{
    return e->Stop.load(kAcq) || (e->ExitPolicy && e->Closed.load(kSeq) && e->Outstanding.load(kAcq) == 0);
}

void runExitHook(xexecutor *e)
{
    ptr data = nullptr;
    const xexecutorworkerexitownershipv1 *policy;
    {
        TuzStateLock control(&e->ControlLock);
        policy = e->Live ? e->ExitPolicy : nullptr;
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
    if (!items == !owned || count == 0 || count > UINT32_MAX)
        return false;
    size_t unit = items ? sizeof(*items) : sizeof(*owned);
    if (!tuzMemRangeValid(items ? static_cast<const void *>(items) : owned, count * unit))
        return false;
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
        s->Policy = owned[i].Policy;
    }
}

/* Links the items at the tail of w's queue when the whole batch fits. */
bool admitTo(xexecutor *e, ExecWorker *w, const xexecutoritem *items, const xexecutorowneditemv1 *owned,
             size_t count)
{
    TuzSpinGuard spin(&w->Spin);
    size_t queued = w->QueuedCount.load(kRelaxed);
    if (queued + count > e->QueueLimit || w->FreeCount < count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        ExecSlot *s = w->FreeHead;
        w->FreeHead = s->Next;
        int32_t free = 0;
        if (!s->Refs.compare_exchange_strong(free, 1, kRelaxed))
            brokenInvariant();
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
    w->QueuedCount.store(queued + count, kRelaxed);
    // Published before the spin word goes, so no take sees the slots
    // before the counts.
    e->Outstanding.fetch_add(static_cast<uint32_t>(count), kRel);
    e->Queued.fetch_add(static_cast<uint32_t>(count), kSeq);
    e->Submitted.fetch_add(count, kRelaxed);
    return true;
}

void wakeFor(xexecutor *e, size_t count)
{
    if (e->Sleeping.load(kSeq) == 0)
        return;
    TuzMutexGuard lock(&e->WakeLock);
    if (count == 1)
        tuzCondSignal(&e->Work);
    else
        tuzCondBroadcast(&e->Work);
}

bool reserve(xexecutor *e, uint64_t count)
{
    uint64_t refs = e->Refs.load(kRelaxed);
    do {
        if (refs > UINT64_MAX - count)
            return false;
    } while (!e->Refs.compare_exchange_weak(refs, refs + count, kRelaxed));
    uint64_t slots = e->SlotRefs.load(kRelaxed);
    do {
        if (slots > UINT64_MAX - count) {
            e->Refs.fetch_sub(count, kRelaxed);
            return false;
        }
    } while (!e->SlotRefs.compare_exchange_weak(slots, slots + count, kRelaxed));
    return true;
}

/* ---- lifecycle ---- */

void closeNow(xexecutor *e)
{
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
        e->Running.fetch_add(detached, kAcqRel);
        e->Queued.fetch_sub(detached, kAcqRel);
    }
    {
        CleanupCallerGuard caller(e);
        while (head) {
            ExecSlot *s = head;
            head = s->Next;
            s->Next = s->Prev = nullptr;
            destroyData(s);
            completeSlot(e, s, false);
        }
    }
    wakeAll(e);
    idleCheck(e);
}

xwaitresult waitDrained(xexecutor *e, double deadline)
{
    TuzStateLock lock(&e->WakeLock);
    for (;;) {
        if (drained(e))
            return XWAIT_OK;
        if (__tuzWaitExpired(deadline))
            return XWAIT_TIMEOUT;
        xwaitresult r = lock.wait(&e->Drained, deadline);
        if (r == XWAIT_ERROR)
            return XWAIT_ERROR;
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
        if (!e->Joined || e->Joining || e->Retiring || e->Entries > 1 || e->CleanupCallers ||
            e->Outstanding.load(kAcq))
            return false;
        e->Retiring = true;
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
        policy->Drop(data, nullptr);
    }
    TuzStateLock control(&e->ControlLock);
    e->ExitPolicy = nullptr;
    e->ExitData = nullptr;
    e->ThreadCount = 0;
    e->Retiring = false;
    e->Retired = true;
    return true;
}

bool destroy(xexecutor *e)
{
    if (!e)
        return true;
    if (!enter(e, Entry::Destroy))
        return false;
    bool refused;
    {
        TuzStateLock control(&e->ControlLock);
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
            join = idle == XWAIT_OK && !e->Joined && e->Entries == 1;
            e->Joining = join;
        }
        if (join) {
            e->Stop.store(1, kRel);
            wakeAll(e);
            bool all = true;
            for (uint32_t i = 0; i < e->WorkersStarted; ++i)
                all = tuzThreadWait(e->Workers[i].Thread) == XWAIT_OK && all;
            TuzStateLock control(&e->ControlLock);
            e->Joining = false;
            e->Joined = all;
        }
        retired = retire(e);
    }
    bool owner = false;
    {
        TuzStateLock control(&e->ControlLock);
        if (retired && e->OwnerHeld) {
            e->OwnerHeld = false;
            owner = true;
        }
        e->Destroying = false;
        e->Entries--;
    }
    dropRefs(e, owner ? 2 : 1);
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

xexecutor *create(const xexecutorconfig *config, ptr exitData, const xexecutorworkerexitownershipv1 *exitPolicy)
{
    uint32_t threads;
    size_t limit;
    if (!resolve(config, &threads, &limit)) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t perWorker = limit + threads;
    size_t slots = threads * perWorker;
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
        w->Thread = tuzThreadCreate(tuzExecutorWorkerMain, w, e->StackSize);
        ok = w->Thread != nullptr;
        if (ok)
            e->WorkersStarted++;
    }
    if (ok) {
        TuzStateLock control(&e->ControlLock);
        e->Live = true;
        return e;
    }
    xerror *error = tuzTakeError();
    if (!error) {
        tuzRaiseInternal();
        error = tuzTakeError();
    }
    e->Stop.store(1, kRel);
    wakeAll(e);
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
    e->Admissions.fetch_add(1, kSeq);
    if (e->Closed.load(kSeq)) {
        e->Admissions.fetch_sub(1, kSeq);
        e->Rejected.fetch_add(count, kRelaxed);
        tuzRaiseClosed();
        return false;
    }
    if (!reserve(e, count)) {
        e->Admissions.fetch_sub(1, kSeq);
        tuzRaiseSizeOverflow();
        return false;
    }
    ExecWorker *self = currentWorker();
    uint32_t threads = e->ThreadCount;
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
    e->Rejected.fetch_add(count, kRelaxed);
    e->SlotRefs.fetch_sub(count, kRelaxed);
    e->Refs.fetch_sub(count, kRelaxed); // the entry still holds one
    tuzRaiseAgain();
    return false;
}

ExecSlot *tuzExecutorTake(ExecWorker *worker)
{
    xexecutor *e = worker->Executor;
    ExecSlot *s = popHead(worker);
    if (!s) {
        uint32_t threads = e->ThreadCount;
        for (uint32_t i = 1; i < threads && !s; ++i)
            s = popHead(&e->Workers[(worker->Index + i) % threads]);
        if (!s)
            return nullptr;
        e->Stolen.fetch_add(1, kRelaxed);
    }
    e->Queued.fetch_sub(1, kAcqRel);
    e->Running.fetch_add(1, kAcqRel);
    return s;
}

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
            runItem(e, s);
            continue;
        }
        if (shouldExit(e))
            break;
        TuzStateLock lock(&e->WakeLock);
        e->Sleeping.fetch_add(1, kSeq);
        while (e->Queued.load(kSeq) == 0 && !shouldExit(e)) {
            w->Parked = true;
            lock.wait(&e->Work, __tuzWaitInfinity());
            w->Parked = false;
        }
        e->Sleeping.fetch_sub(1, kSeq);
    }
    runExitHook(e);
    {
        TuzMutexGuard lock(&e->WakeLock);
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
    s.Queued = e->Queued.load(kAcq);
    s.Running = e->Running.load(kAcq);
    s.Submitted = e->Submitted.load(kAcq);
    s.Completed = e->Completed.load(kAcq);
    s.Executed = e->Executed.load(kAcq);
    s.Stolen = e->Stolen.load(kAcq);
    s.Cancelled = e->Cancelled.load(kAcq);
    s.Rejected = e->Rejected.load(kAcq);
    s.Closed = e->Closed.load(kAcq) != 0;
    s.Cancelling = e->Cancelling.load(kAcq) != 0;
    *out = s;
    return true;
}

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
