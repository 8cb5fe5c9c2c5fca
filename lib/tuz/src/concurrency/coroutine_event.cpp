/* Coroutine events in caller storage: a signalled flag and a FIFO of waiter
 * nodes that live on the parked coroutines' stacks. Set and Reset may come
 * from any thread; a set signals the waiters' park tickets under the event
 * mutex (event mutex, then scheduler mutex). A waiter only leaves after it
 * has retaken the event mutex, so Set never touches a node that is gone. */
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <cstring>

#include "concurrency/cancel_internal.h"
#include "concurrency/coroutine_internal.h"
#include "core/error_internal.h"

namespace {

constexpr uint32_t kEventMagic = 0x58544345; /* "ECTX" */

struct Waiter {
    xcopark Ticket;
    Waiter *Prev;
    Waiter *Next;
    bool Linked;
    bool Signalled;
};

struct EventImpl {
    uint32_t Magic;
    bool ManualReset;
    bool Signalled;
    int64_t Waiters; /* coroutines inside an await */
    xmutex Lock;
    Waiter *Head;
    Waiter *Tail;
};

static_assert(sizeof(EventImpl) <= TUZ_CO_EVENT_STORAGE_SIZE);

EventImpl *checked(xcoevent *event)
{
    if (!event) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *e = reinterpret_cast<EventImpl *>(event);
    if (e->Magic != kEventMagic) {
        tuzRaiseState();
        return nullptr;
    }
    return e;
}

void append(EventImpl *e, Waiter *w)
{
    w->Prev = e->Tail;
    w->Next = nullptr;
    if (e->Tail)
        e->Tail->Next = w;
    else
        e->Head = w;
    e->Tail = w;
    w->Linked = true;
}

void unlink(EventImpl *e, Waiter *w)
{
    if (w->Prev)
        w->Prev->Next = w->Next;
    else
        e->Head = w->Next;
    if (w->Next)
        w->Next->Prev = w->Prev;
    else
        e->Tail = w->Prev;
    w->Prev = w->Next = nullptr;
    w->Linked = false;
}

/* Caller holds the event mutex. */
void release(EventImpl *e, Waiter *w)
{
    unlink(e, w);
    w->Signalled = true;
    tuzCoParkSignal(&w->Ticket);
}

/* Takes the signal when there is one (an auto-reset event clears it). */
bool take(EventImpl *e)
{
    if (!e->Signalled)
        return false;
    if (!e->ManualReset)
        e->Signalled = false;
    return true;
}

xwaitresult await(xcoevent *event, double deadline)
{
    if (!__tuzWaitValid(deadline))
        return XWAIT_ERROR;
    EventImpl *e = checked(event);
    if (!e)
        return XWAIT_ERROR;
    xcoro *co = tuzCoCurrent();
    if (!co) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    xcopark ticket;
    if (!tuzCoParkBegin(co, &ticket))
        return XWAIT_ERROR;
    if (tuzCancelRequested(co->Cancel)) {
        tuzCoParkEnd(&ticket);
        return XWAIT_CANCELLED;
    }
    xwaitresult result;
    tuzMutexLock(&e->Lock);
    if (take(e)) {
        result = XWAIT_OK;
    } else if (__tuzWaitExpired(deadline)) {
        result = XWAIT_TIMEOUT;
    } else if (e->Waiters == INT64_MAX) {
        tuzMutexUnlock(&e->Lock);
        tuzCoParkEnd(&ticket);
        tuzRaiseSizeOverflow();
        return XWAIT_ERROR;
    } else {
        e->Waiters++;
        Waiter w = {ticket, nullptr, nullptr, false, false};
        append(e, &w);
        for (;;) {
            tuzMutexUnlock(&e->Lock);
            xwaitresult parked = tuzCoParkWait(&ticket, deadline);
            tuzMutexLock(&e->Lock);
            if (w.Signalled) {
                result = XWAIT_OK;
                break;
            }
            if (parked != XWAIT_OK) {
                result = parked;
                break;
            }
            /* Woken by tuzCoWake, not by the event: wait on. */
        }
        if (w.Linked)
            unlink(e, &w);
        e->Waiters--;
    }
    tuzMutexUnlock(&e->Lock);
    tuzCoParkEnd(&ticket);
    return result;
}

}  // namespace

extern "C" {

bool tuzCoEventInit(xcoevent *event, bool manualReset, bool signaled)
{
    if (!event) {
        tuzRaiseArgument();
        return false;
    }
    memset(event, 0, sizeof *event);
    auto *e = reinterpret_cast<EventImpl *>(event);
    if (!tuzMutexInit(&e->Lock))
        return false;
    e->ManualReset = manualReset;
    e->Signalled = signaled;
    e->Magic = kEventMagic;
    return true;
}

bool tuzCoEventUnit(xcoevent *event)
{
    EventImpl *e = checked(event);
    if (!e)
        return false;
    tuzMutexLock(&e->Lock);
    bool busy = e->Waiters > 0;
    if (!busy)
        e->Magic = 0;
    tuzMutexUnlock(&e->Lock);
    if (busy) {
        tuzRaiseState();
        return false;
    }
    if (!tuzMutexUnit(&e->Lock)) {
        e->Magic = kEventMagic;
        return false;
    }
    memset(event, 0, sizeof *event);
    return true;
}

xcoevent *tuzCoEventCreate(bool manualReset, bool signaled)
{
    auto *event = static_cast<xcoevent *>(tuzMallocAt(sizeof(xcoevent), TUZ_HERE));
    if (!event)
        return nullptr;
    if (!tuzCoEventInit(event, manualReset, signaled)) {
        tuzFree(event);
        return nullptr;
    }
    return event;
}

bool tuzCoEventDestroy(xcoevent *event)
{
    if (!event)
        return true;
    if (!tuzCoEventUnit(event))
        return false;
    tuzFree(event);
    return true;
}

bool tuzCoEventSet(xcoevent *event)
{
    EventImpl *e = checked(event);
    if (!e)
        return false;
    TuzMutexGuard guard(&e->Lock);
    if (e->ManualReset) {
        e->Signalled = true;
        while (Waiter *w = e->Head)
            release(e, w);
    } else if (Waiter *w = e->Head) {
        release(e, w);
    } else {
        e->Signalled = true;
    }
    return true;
}

bool tuzCoEventReset(xcoevent *event)
{
    EventImpl *e = checked(event);
    if (!e)
        return false;
    TuzMutexGuard guard(&e->Lock);
    e->Signalled = false;
    return true;
}

xwaitresult tuzCoEventAwait(xcoevent *event) { return await(event, __tuzWaitInfinity()); }

xwaitresult tuzCoEventAwaitFor(xcoevent *event, int64_t milliseconds)
{
    return await(event, __tuzWaitAfter(milliseconds));
}

xwaitresult tuzCoEventTryAwait(xcoevent *event)
{
    EventImpl *e = checked(event);
    if (!e)
        return XWAIT_ERROR;
    TuzMutexGuard guard(&e->Lock);
    return take(e) ? XWAIT_OK : XWAIT_TIMEOUT;
}

}  // extern "C"
