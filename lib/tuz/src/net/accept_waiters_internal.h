/* The FIFO of asynchronous accept waiters that the TCP listener, the TCP
 * server and the TLS listener keep under their accept lock. An owner has
 * WaitHead, WaitTail and the atomic AcceptWaiters gauge; a waiter has Next
 * and InList. The list and serve steps are shared; what settling means
 * stays with each owner. */
#ifndef TUZ_NET_ACCEPT_WAITERS_INTERNAL_H
#define TUZ_NET_ACCEPT_WAITERS_INTERNAL_H

#include <tuz/cancel.h>
#include <tuz/error.h>
#include <tuz/future.h>

#include <atomic>
#include <type_traits>

#include "core/error_internal.h"

namespace tuz::net {

template <class Owner, class Waiter>
void acceptWaiterPushLocked(Owner *owner, Waiter *w)
{
    w->Next = nullptr;
    if (owner->WaitTail)
        owner->WaitTail->Next = w;
    else
        owner->WaitHead = w;
    owner->WaitTail = w;
    w->InList = true;
    owner->AcceptWaiters.fetch_add(1, std::memory_order_relaxed);
}

/* True when the waiter was listed: whoever unlinks it settles it. */
template <class Owner, class Waiter>
bool acceptWaiterUnlinkLocked(Owner *owner, Waiter *w)
{
    if (!w->InList)
        return false;
    Waiter *prev = nullptr;
    for (Waiter *at = owner->WaitHead; at != w; at = at->Next)
        prev = at;
    (prev ? prev->Next : owner->WaitHead) = w->Next;
    if (owner->WaitTail == w)
        owner->WaitTail = prev;
    w->Next = nullptr;
    w->InList = false;
    owner->AcceptWaiters.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

/* The oldest waiter, unlinked, or null. */
template <class Owner, class Waiter = std::remove_pointer_t<decltype(Owner::WaitHead)>>
Waiter *acceptWaiterPopLocked(Owner *owner)
{
    Waiter *w = owner->WaitHead;
    if (w)
        acceptWaiterUnlinkLocked(owner, w);
    return w;
}

/* Pairs waiters with queued streams in order; once the owner stops
 * admitting, every waiter is settled without a stream (closed). `Guard` locks
 * `lock`; `admits`, `queuePop` run under it, `settle(waiter, stream)` after. */
template <class Guard, class Lock, class Owner, class Admits, class QueuePop, class Settle>
void acceptWaitersServe(Owner *owner, Lock *lock, Admits admits, QueuePop queuePop, Settle settle)
{
    for (;;) {
        decltype(owner->WaitHead) w;
        decltype(queuePop()) stream = nullptr;
        {
            Guard guard(lock);
            bool open = admits();
            if (!owner->WaitHead || (open && !owner->QueueHead))
                return;
            w = acceptWaiterPopLocked(owner);
            if (open)
                stream = queuePop();
        }
        settle(w, stream);
    }
}

/* Settles a reference-counted waiter once: resolved with the stream (the
 * future takes its reference), cancelled, or closed; then drops the
 * settler's hold. A second settle only drops the stream it was given.
 * Runs with the caller's error set aside. */
template <class Waiter, class Stream, class Drop, class Release>
void acceptWaiterSettleOnce(Waiter *w, Stream *stream, bool cancelled, const xfuturepayloadownershipv1 *policy, Drop drop,
                            Release release)
{
    if (w->Settled.exchange(true, std::memory_order_acq_rel)) {
        if (stream)
            drop(stream);
        return;
    }
    TuzErrorAside aside;
    if (w->Watch && !tuzCancelWatchRemove(w->Watch))
        tuzClearError();
    w->Watch = nullptr;
    if (stream) {
        if (!tuzPromiseResolveOwnedPolicyV1(w->Promise, stream, policy))
            drop(stream);
    } else if (cancelled) {
        tuzPromiseCancel(w->Promise);
    } else {
        tuzPromiseClose(w->Promise);
    }
    tuzPromiseRelease(w->Promise);
    w->Promise = nullptr;
    release(w);
}

}  // namespace tuz::net

#endif
