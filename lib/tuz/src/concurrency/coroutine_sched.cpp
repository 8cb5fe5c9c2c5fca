/* The coroutine scheduler: ready FIFO, deadline min-heap, joins and parking on
 * the owner thread; posts and wakes from any thread through a mutex-guarded
 * post queue and wake queue that the owner drains at every step. Everything a
 * park, join or event wait needs is intrusive or reserved at spawn, so only
 * posts allocate. Park tickets carry a serial so a late signal for a closed
 * park never wakes a later one. */
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/time.h>

#include <cassert>

#include "concurrency/cancel_internal.h"
#include "concurrency/coroutine_internal.h"
#include "concurrency/sync_internal.h"
#include "core/error_internal.h"
#include "platform/sched.h"

using tuz::co::CoList;

namespace {

struct PostNode {
    PostNode *Next;
    xcoschedpostproc Proc;
    ptr Data;
    xcocleanupproc Destroy;
};

}  // namespace

struct xcosched {
    uint64_t Owner;
    xmutex Lock;
    xcond Cond;
    CoList All;
    CoList Done;
    CoList Ready;
    CoList Wake; /* under Lock */
    PostNode *PostHead; /* under Lock */
    PostNode *PostTail;
    xcoro **Heap;
    size_t HeapLength;
    size_t HeapCapacity;
    size_t Pending; /* under Lock */
    size_t PostLimit;
    size_t Alive;
    bool Closed; /* written under Lock by the owner */
    bool Stepping;
    xcoro *CloseCursor; /* next coroutine Close cancels; kept valid across unlinks */
};

namespace {

template <xcoro *xcoro::*Prev, xcoro *xcoro::*Next>
struct Links {
    static void append(CoList &list, xcoro *co)
    {
        co->*Prev = list.Tail;
        co->*Next = nullptr;
        if (list.Tail)
            list.Tail->*Next = co;
        else
            list.Head = co;
        list.Tail = co;
    }
    static void prepend(CoList &list, xcoro *co)
    {
        co->*Prev = nullptr;
        co->*Next = list.Head;
        if (list.Head)
            list.Head->*Prev = co;
        else
            list.Tail = co;
        list.Head = co;
    }
    static void unlink(CoList &list, xcoro *co)
    {
        if (co->*Prev)
            co->*Prev->*Next = co->*Next;
        else
            list.Head = co->*Next;
        if (co->*Next)
            co->*Next->*Prev = co->*Prev;
        else
            list.Tail = co->*Prev;
        co->*Prev = co->*Next = nullptr;
    }
};

using AllLinks = Links<&xcoro::AllPrev, &xcoro::AllNext>;
using DoneLinks = Links<&xcoro::DonePrev, &xcoro::DoneNext>;
using ReadyLinks = Links<&xcoro::ReadyPrev, &xcoro::ReadyNext>;
using WakeLinks = Links<&xcoro::WakePrev, &xcoro::WakeNext>;
using JoinLinks = Links<&xcoro::JoinPrev, &xcoro::JoinNext>;

bool onOwnerThread(const xcosched *s) { return s->Owner == tuzPlatformThreadId(); }

/* ---- deadline heap (owner thread) ---- */

void heapPlace(xcosched *s, size_t i, xcoro *co)
{
    s->Heap[i] = co;
    co->HeapIndex = (ptrdiff_t)i;
}

/* Equal deadlines do not swap, so earlier arrivals stay ahead. */
void heapSiftUp(xcosched *s, size_t i)
{
    xcoro *co = s->Heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!(co->Deadline < s->Heap[parent]->Deadline))
            break;
        heapPlace(s, i, s->Heap[parent]);
        i = parent;
    }
    heapPlace(s, i, co);
}

void heapSiftDown(xcosched *s, size_t i)
{
    xcoro *co = s->Heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= s->HeapLength)
            break;
        if (child + 1 < s->HeapLength && s->Heap[child + 1]->Deadline < s->Heap[child]->Deadline)
            child++;
        if (!(s->Heap[child]->Deadline < co->Deadline))
            break;
        heapPlace(s, i, s->Heap[child]);
        i = child;
    }
    heapPlace(s, i, co);
}

void heapInsert(xcosched *s, xcoro *co)
{
    assert(s->HeapLength < s->HeapCapacity); /* reserved at spawn */
    s->Heap[s->HeapLength] = co;
    heapSiftUp(s, s->HeapLength++);
}

void heapRemove(xcosched *s, xcoro *co)
{
    if (co->HeapIndex < 0)
        return;
    size_t i = (size_t)co->HeapIndex;
    co->HeapIndex = -1;
    xcoro *last = s->Heap[--s->HeapLength];
    if (i == s->HeapLength)
        return;
    heapPlace(s, i, last);
    heapSiftDown(s, i);
    heapSiftUp(s, (size_t)last->HeapIndex);
}

/* Room for `need` entries, so that parking never allocates. */
bool heapReserve(xcosched *s, size_t need)
{
    if (need <= s->HeapCapacity)
        return true;
    size_t capacity = s->HeapCapacity ? s->HeapCapacity : 16;
    while (capacity < need) {
        if (capacity > SIZE_MAX / 2 / sizeof(xcoro *)) {
            tuzRaiseSizeOverflow();
            return false;
        }
        capacity *= 2;
    }
    auto *heap = static_cast<xcoro **>(tuzReallocAt(s->Heap, capacity * sizeof(xcoro *), TUZ_HERE));
    if (!heap)
        return false;
    s->Heap = heap;
    s->HeapCapacity = capacity;
    return true;
}

/* ---- queues ---- */

void readyPush(xcosched *s, xcoro *co)
{
    if (co->InReady)
        return;
    ReadyLinks::append(s->Ready, co);
    co->InReady = true;
}

void readyRemove(xcosched *s, xcoro *co)
{
    if (!co->InReady)
        return;
    ReadyLinks::unlink(s->Ready, co);
    co->InReady = false;
}

/* Caller holds the scheduler mutex. A running coroutine is not queued: it
 * sees the flag or serial itself when it next parks or suspends. */
void wakeQueueAddLocked(xcosched *s, xcoro *co)
{
    if (co->InWakeQueue.load() || co->State.load() == XCORO_RUNNING)
        return;
    WakeLinks::append(s->Wake, co);
    co->InWakeQueue.store(true);
}

void wakeQueueRemoveLocked(xcosched *s, xcoro *co)
{
    if (!co->InWakeQueue.load())
        return;
    WakeLinks::unlink(s->Wake, co);
    co->InWakeQueue.store(false);
}

/* Takes a pending wake or a signal for the open park; false when none. */
bool consumeWake(xcosched *s, xcoro *co)
{
    TuzMutexGuard guard(&s->Lock);
    uint32_t serial = co->ParkSerial.load();
    bool signalled = serial != 0 && co->SignalledSerial.load() == serial;
    bool had = co->WakePending.load() || signalled;
    co->WakePending.store(false);
    if (signalled)
        co->SignalledSerial.store(0);
    wakeQueueRemoveLocked(s, co);
    return had;
}

/* ---- waits (owner thread) ---- */

/* Ends a park or join with `result` and queues the coroutine to run. */
void settle(xcosched *s, xcoro *co, xwaitresult result)
{
    heapRemove(s, co);
    if (co->JoinTarget) {
        JoinLinks::unlink(co->JoinTarget->Joiners, co);
        co->JoinTarget = nullptr;
    }
    co->WaitResult = result;
    co->WaitKind = tuz::co::kWaitNone;
    co->Deadline = __tuzWaitInfinity();
    readyPush(s, co);
}

/* After a wake or after the coroutine suspended: run it again, settle its
 * wait, or keep it waiting (in the heap when its deadline is finite). */
void reevaluate(xcosched *s, xcoro *co)
{
    if (co->WaitKind == tuz::co::kWaitNone) {
        readyPush(s, co);
        return;
    }
    if (tuzCancelRequested(co->Cancel)) {
        consumeWake(s, co);
        settle(s, co, XWAIT_CANCELLED);
        return;
    }
    bool ready = co->WaitKind == tuz::co::kWaitPark
                     ? consumeWake(s, co)
                     : !co->JoinTarget || co->JoinTarget->State.load() == XCORO_DONE;
    if (ready) {
        settle(s, co, XWAIT_OK);
        return;
    }
    if (__tuzWaitExpired(co->Deadline)) {
        settle(s, co, XWAIT_TIMEOUT);
        return;
    }
    if (co->Deadline != __tuzWaitInfinity() && co->HeapIndex < 0)
        heapInsert(s, co);
}

/* Takes the coroutine off every queue and list of its scheduler; its joiners
 * are settled with `joiners`. The cancel watch goes first, joining a wake
 * that another thread may be running for it. */
void leave(xcosched *s, xcoro *co, xwaitresult joiners)
{
    if (co->Watch) {
        tuzCancelUnwatch(co->Watch);
        co->Watch = nullptr;
    }
    {
        TuzMutexGuard guard(&s->Lock);
        wakeQueueRemoveLocked(s, co);
    }
    readyRemove(s, co);
    heapRemove(s, co);
    if (co->InAll) {
        while (xcoro *joiner = co->Joiners.Head)
            settle(s, joiner, joiners);
        if (s->CloseCursor == co)
            s->CloseCursor = co->AllNext;
        AllLinks::unlink(s->All, co);
        co->InAll = false;
        s->Alive--;
    }
}

void retire(xcosched *s, xcoro *co)
{
    leave(s, co, XWAIT_OK);
    if (co->Detached) {
        tuz::co::release(co);
        return;
    }
    DoneLinks::append(s->Done, co);
    co->InDone = true;
}

void wakeFromCancel(ptr data) { tuzCoWakeCore(static_cast<xcoro *>(data)); }

/* The running scheduled coroutine when it may wait; STATE otherwise. */
xcoro *waitingCoroutine()
{
    xcoro *co = tuz::co::current();
    if (!co || !co->Sched || co->InCleanup || co->InFinalizer) {
        tuzRaiseState();
        return nullptr;
    }
    return co;
}

xwaitresult parkUntil(xcoro *co, double deadline)
{
    xcosched *s = co->Sched;
    if (tuzCancelRequested(co->Cancel)) {
        consumeWake(s, co);
        return XWAIT_CANCELLED;
    }
    if (consumeWake(s, co))
        return XWAIT_OK;
    if (__tuzWaitExpired(deadline))
        return XWAIT_TIMEOUT;
    co->Deadline = deadline;
    co->WaitKind = tuz::co::kWaitPark;
    co->WaitResult = XWAIT_ERROR;
    tuz::co::suspend(co);
    return co->WaitResult;
}

xwaitresult park(double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    xcoro *co = waitingCoroutine();
    return co ? parkUntil(co, deadline) : XWAIT_ERROR;
}

/* Whether `to` is reached from `from` through the chain of joins. */
bool joinsInto(const xcoro *from, const xcoro *to)
{
    for (const xcoro *c = from; c; c = c->WaitKind == tuz::co::kWaitJoin ? c->JoinTarget : nullptr)
        if (c == to)
            return true;
    return false;
}

xwaitresult join(xcoro *target, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    xcoro *co = waitingCoroutine();
    if (!co)
        return XWAIT_ERROR;
    if (!target) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    if (target->Sched != co->Sched || target->Detached || joinsInto(target, co)) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    if (target->State.load() == XCORO_DONE)
        return XWAIT_OK;
    if (tuzCancelRequested(co->Cancel))
        return XWAIT_CANCELLED;
    if (__tuzWaitExpired(deadline))
        return XWAIT_TIMEOUT;
    co->Deadline = deadline;
    co->WaitKind = tuz::co::kWaitJoin;
    co->WaitResult = XWAIT_ERROR;
    co->JoinTarget = target;
    JoinLinks::prepend(target->Joiners, co);
    tuz::co::suspend(co);
    return co->WaitResult;
}

/* ---- step (owner thread) ---- */

bool runOnePost(xcosched *s)
{
    PostNode *node;
    {
        TuzMutexGuard guard(&s->Lock);
        node = s->PostHead;
        if (!node)
            return false;
        s->PostHead = node->Next;
        if (!s->PostHead)
            s->PostTail = nullptr;
        s->Pending--;
    }
    node->Proc(s, node->Data);
    if (node->Destroy)
        node->Destroy(node->Data);
    tuzFree(node);
    return true;
}

void drainWakes(xcosched *s)
{
    for (;;) {
        xcoro *co;
        {
            TuzMutexGuard guard(&s->Lock);
            co = s->Wake.Head;
            if (!co)
                return;
            wakeQueueRemoveLocked(s, co);
        }
        int32_t state = co->State.load();
        if (state == XCORO_DONE)
            continue;
        if (co->WaitKind != tuz::co::kWaitNone)
            reevaluate(s, co);
        else if (state == XCORO_SUSPENDED)
            readyPush(s, co);
    }
}

void expireDeadlines(xcosched *s)
{
    double now = tuzTimer();
    while (s->HeapLength && s->Heap[0]->Deadline <= now) {
        xcoro *co = s->Heap[0];
        heapRemove(s, co);
        reevaluate(s, co); /* past its deadline: it settles */
    }
}

xwaitresult runReady(xcosched *s, xcoro *co)
{
    readyRemove(s, co);
    if (!tuz::co::resume(co)) {
        ReadyLinks::prepend(s->Ready, co);
        co->InReady = true;
        return XWAIT_ERROR;
    }
    if (co->State.load() == XCORO_DONE)
        retire(s, co);
    else
        reevaluate(s, co);
    return XWAIT_OK;
}

/* Sleeps until a post or wake arrives, the earliest park deadline or the
 * step's deadline; false on a wait failure. */
bool waitForWork(xcosched *s, double deadline)
{
    double until = deadline;
    if (s->HeapLength && s->Heap[0]->Deadline < until)
        until = s->Heap[0]->Deadline;
    TuzMutexGuard guard(&s->Lock);
    while (!s->PostHead && !s->Wake.Head) {
        xwaitresult r = tuzCondWaitUntil(&s->Cond, &s->Lock, until);
        if (r == XWAIT_TIMEOUT)
            break;
        if (r == XWAIT_ERROR)
            return false;
    }
    return true;
}

xcosched *ownedScheduler(xcosched *s)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!onOwnerThread(s)) {
        tuzRaiseState();
        return nullptr;
    }
    return s;
}

}  // namespace

namespace tuz::co {

void schedForget(xcoro *co)
{
    xcosched *s = co->Sched;
    leave(s, co, XWAIT_CLOSED);
    if (co->InDone) {
        DoneLinks::unlink(s->Done, co);
        co->InDone = false;
    }
    if (co->State.load() == XCORO_READY)
        finishUnstarted(co);
}

}  // namespace tuz::co

extern "C" {

/* ---- runtime-internal interface ---- */

void tuzCoWakeCore(xcoro *co)
{
    xcosched *s = co->Sched;
    if (!s)
        return;
    TuzMutexGuard guard(&s->Lock);
    if (co->State.load() == XCORO_DONE)
        return;
    co->WakePending.store(true);
    wakeQueueAddLocked(s, co);
    tuzCondSignal(&s->Cond);
}

bool tuzCoParkBegin(xcoro *co, xcopark *out)
{
    if (!co || !out) {
        tuzRaiseArgument();
        return false;
    }
    if (co != tuz::co::current() || !co->Sched || !onOwnerThread(co->Sched) || co->InCleanup ||
        co->InFinalizer || co->ParkSerial.load() != 0) {
        tuzRaiseState();
        return false;
    }
    uint32_t serial = co->ParkCounter == UINT32_MAX ? 1 : co->ParkCounter + 1;
    co->ParkCounter = serial;
    co->SignalledSerial.store(0);
    co->ParkSerial.store(serial);
    out->Coroutine = co;
    out->Serial = serial;
    return true;
}

xwaitresult tuzCoParkWait(const xcopark *park, double deadline)
{
    if (!park) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    xcoro *co = waitingCoroutine();
    if (!co)
        return XWAIT_ERROR;
    if (park->Coroutine != co || park->Serial == 0 || co->ParkSerial.load() != park->Serial) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    return parkUntil(co, deadline);
}

void tuzCoParkSignal(const xcopark *park)
{
    if (!park || !park->Coroutine || park->Serial == 0)
        return;
    xcoro *co = park->Coroutine;
    xcosched *s = co->Sched;
    if (!s)
        return;
    TuzMutexGuard guard(&s->Lock);
    if (co->State.load() == XCORO_DONE || co->ParkSerial.load() != park->Serial)
        return;
    co->SignalledSerial.store(park->Serial);
    wakeQueueAddLocked(s, co);
    tuzCondSignal(&s->Cond);
}

void tuzCoParkEnd(xcopark *park)
{
    if (!park)
        return;
    xcoro *co = park->Coroutine;
    uint32_t serial = park->Serial;
    park->Coroutine = nullptr;
    park->Serial = 0;
    if (!co || serial == 0 || !co->Sched)
        return;
    bool self = co == tuz::co::current();
    if (self) {
        /* Clearing the serial first turns away every later signal; only one
         * that got in before needs the lock to be undone. */
        uint32_t open = serial;
        co->ParkSerial.compare_exchange_strong(open, 0);
        if (co->SignalledSerial.load() != serial && !co->InWakeQueue.load())
            return;
    }
    xcosched *s = co->Sched;
    TuzMutexGuard guard(&s->Lock);
    uint32_t open = serial;
    co->ParkSerial.compare_exchange_strong(open, 0);
    uint32_t signalled = serial;
    co->SignalledSerial.compare_exchange_strong(signalled, 0);
    /* A queued entry is stale only while the coroutine runs; a parked one
     * still needs it. */
    if (co->State.load() == XCORO_RUNNING)
        wakeQueueRemoveLocked(s, co);
}

bool tuzCoSchedPostNode(xcosched *sched, xcoschedpostproc proc, ptr data, xcocleanupproc destroy)
{
    if (!sched || !proc) {
        tuzRaiseArgument();
        return false;
    }
    auto *node = static_cast<PostNode *>(tuzMallocAt(sizeof(PostNode), TUZ_HERE));
    if (!node)
        return false;
    *node = {nullptr, proc, data, destroy};
    enum { kAccepted, kClosed, kFull } outcome = kAccepted;
    {
        TuzMutexGuard guard(&sched->Lock);
        if (sched->Closed) {
            outcome = kClosed;
        } else if (sched->Pending >= sched->PostLimit) {
            outcome = kFull;
        } else {
            if (sched->PostTail)
                sched->PostTail->Next = node;
            else
                sched->PostHead = node;
            sched->PostTail = node;
            sched->Pending++;
            tuzCondSignal(&sched->Cond);
        }
    }
    if (outcome == kAccepted)
        return true;
    tuzFree(node);
    /* Raised outside the lock: the error handler may run user code. */
    if (outcome == kClosed)
        tuzRaiseClosed();
    else
        tuzRaiseAgain();
    return false;
}

bool tuzCoSchedOwnedHere(const xcosched *sched) { return sched && onOwnerThread(sched); }

xcoro *tuzCoSchedSpawnCore(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args, bool detached)
{
    xcosched *s = ownedScheduler(sched);
    if (!s)
        return nullptr;
    if (s->Closed) {
        tuzRaiseClosed();
        return nullptr;
    }
    if (s->Alive == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (!heapReserve(s, s->Alive + 1))
        return nullptr;
    xcoro *co = tuz::co::create(proc, data, args);
    if (!co)
        return nullptr;
    co->Sched = s;
    co->Detached = detached;
    AllLinks::append(s->All, co);
    co->InAll = true;
    readyPush(s, co);
    s->Alive++;
    /* On an already cancelled chain the callback runs at once and wakes it. */
    co->Watch = tuzCancelWatch(co->Cancel, wakeFromCancel, co);
    if (!co->Watch) {
        leave(s, co, XWAIT_CLOSED);
        tuz::co::release(co);
        return nullptr;
    }
    return co;
}

xwaitresult tuzCoSchedLoop(xcosched *sched, double deadline)
{
    if (!sched) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    xcosched *s = ownedScheduler(sched);
    if (!s)
        return XWAIT_ERROR;
    if (s->Stepping || tuz::co::current()) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    s->Stepping = true;
    xwaitresult result;
    for (;;) {
        bool ranPost = runOnePost(s);
        drainWakes(s);
        expireDeadlines(s);
        if (xcoro *co = s->Ready.Head) {
            result = runReady(s, co);
            break;
        }
        if (ranPost) {
            result = XWAIT_OK;
            break;
        }
        if (s->Alive) {
            if (__tuzWaitExpired(deadline)) {
                result = XWAIT_TIMEOUT;
                break;
            }
            if (!waitForWork(s, deadline)) {
                result = XWAIT_ERROR;
                break;
            }
            continue;
        }
        bool pending;
        {
            TuzMutexGuard guard(&s->Lock);
            pending = s->Pending != 0;
        }
        if (!pending) {
            result = XWAIT_CLOSED;
            break;
        }
    }
    s->Stepping = false;
    return result;
}

/* ---- scheduler ---- */

xcosched *tuzCoSchedCreateLimit(size_t postLimit)
{
    auto *s = static_cast<xcosched *>(tuzCallocAt(1, sizeof(xcosched), TUZ_HERE));
    if (!s)
        return nullptr;
    if (!tuzMutexInit(&s->Lock)) {
        tuzFree(s);
        return nullptr;
    }
    if (!tuzCondInit(&s->Cond)) {
        tuzMutexUnit(&s->Lock);
        tuzFree(s);
        return nullptr;
    }
    s->Owner = tuzPlatformThreadId();
    s->PostLimit = postLimit ? postLimit : TUZ_CO_SCHED_POST_LIMIT_DEFAULT;
    return s;
}

xcosched *tuzCoSchedCreate(void) { return tuzCoSchedCreateLimit(0); }

bool tuzCoSchedDestroy(xcosched *sched)
{
    if (!sched)
        return true;
    xcosched *s = ownedScheduler(sched);
    if (!s)
        return false;
    bool busy;
    {
        TuzMutexGuard guard(&s->Lock);
        busy = s->Stepping || s->Alive || s->Wake.Head || s->Pending;
    }
    if (busy) {
        tuzRaiseState();
        return false;
    }
    while (xcoro *co = s->Done.Head) {
        DoneLinks::unlink(s->Done, co);
        tuz::co::release(co);
    }
    tuzFree(s->Heap);
    tuzCondUnit(&s->Cond);
    tuzMutexUnit(&s->Lock);
    tuzFree(s);
    return true;
}

xcosched *tuzCoSchedCurrent(void)
{
    xcoro *co = tuz::co::current();
    return co ? co->Sched : nullptr;
}

bool tuzCoSchedPost(xcosched *sched, xcoschedpostproc proc, ptr data)
{
    return tuzCoSchedPostNode(sched, proc, data, nullptr);
}

bool tuzCoSchedPostOwned(xcosched *sched, xcoschedpostproc proc, ptr data, xcocleanupproc destroy)
{
    if (!destroy) {
        tuzRaiseArgument();
        return false;
    }
    return tuzCoSchedPostNode(sched, proc, data, destroy);
}

xcoro *tuzCoSpawn(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args)
{
    return tuzCoSchedSpawnCore(sched, proc, data, args, false);
}

bool tuzCoGo(xcosched *sched, xcoroproc proc, ptr data, const xcoroargs *args)
{
    return tuzCoSchedSpawnCore(sched, proc, data, args, true) != nullptr;
}

bool tuzCoSchedClose(xcosched *sched)
{
    xcosched *s = ownedScheduler(sched);
    if (!s)
        return false;
    if (s->Closed)
        return true;
    {
        TuzMutexGuard guard(&s->Lock);
        s->Closed = true;
        tuzCondBroadcast(&s->Cond);
    }
    /* Watches on the tokens may run user code that destroys coroutines; the
     * cursor is moved past any coroutine that leaves the list meanwhile. */
    for (xcoro *co = s->All.Head; co; co = s->CloseCursor) {
        s->CloseCursor = co->AllNext;
        tuzCoCancel(co);
    }
    s->CloseCursor = nullptr;
    return true;
}

xwaitresult tuzCoSchedStep(xcosched *sched) { return tuzCoSchedLoop(sched, tuzTimer()); }

xwaitresult tuzCoSchedPollFor(xcosched *sched, int64_t milliseconds)
{
    return tuzCoSchedLoop(sched, __tuzWaitAfter(milliseconds));
}

bool tuzCoSchedRun(xcosched *sched)
{
    for (;;) {
        xwaitresult r = tuzCoSchedLoop(sched, __tuzWaitInfinity());
        if (r == XWAIT_CLOSED)
            return true;
        if (r == XWAIT_ERROR)
            return false;
    }
}

size_t tuzCoSchedAlive(const xcosched *sched)
{
    if (!sched) {
        tuzRaiseArgument();
        return 0;
    }
    if (!onOwnerThread(sched)) {
        tuzRaiseState();
        return 0;
    }
    return sched->Alive;
}

/* ---- waking, parking, sleeping, joining ---- */

bool tuzCoWake(xcoro *co)
{
    if (!co) {
        tuzRaiseArgument();
        return false;
    }
    if (!co->Sched) {
        tuzRaiseState();
        return false;
    }
    tuzCoWakeCore(co);
    return true;
}

xwaitresult tuzCoPark(void) { return park(__tuzWaitInfinity()); }

xwaitresult tuzCoParkFor(int64_t milliseconds) { return park(__tuzWaitAfter(milliseconds)); }

xwaitresult tuzCoSleep(int64_t milliseconds)
{
    if (milliseconds == 0)
        return tuzCoYield();
    xwaitresult r = park(__tuzWaitAfter(milliseconds));
    return r == XWAIT_TIMEOUT ? XWAIT_OK : r;
}

xwaitresult tuzCoSleepFor(int64_t milliseconds)
{
    xwaitresult r = park(__tuzWaitAfter(milliseconds));
    return r == XWAIT_TIMEOUT ? XWAIT_OK : r;
}

xwaitresult tuzCoJoin(xcoro *co) { return join(co, __tuzWaitInfinity()); }

xwaitresult tuzCoJoinFor(xcoro *co, int64_t milliseconds) { return join(co, __tuzWaitAfter(milliseconds)); }

}  // extern "C"
