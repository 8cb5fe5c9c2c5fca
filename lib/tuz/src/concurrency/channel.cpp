/* Channels: the record in caller storage, its invariant check under the
 * lock, the try operations on the ring and the rendezvous slot, the blocking
 * forms that wait on the channel's two conditions, and close, drain and
 * reset. Registrations of selects and subscriptions are woken from here on
 * every state change; select itself lives in channel_select.cpp. */
#include <tuz/channel.h>
#include <tuz/memory.h>

#include <cstring>

#include "concurrency/channel_internal.h"
#include "concurrency/sync_internal.h"
#include "core/error_internal.h"

namespace tuz::chan {

// Moves pointer values between threads through a bounded ring or, at capacity 0, through a single
// slot where sender and receiver meet. Public calls pass checked() and lock(), do their work in
// the Locked helpers and mostly leave through unlock(), which runs queued dispatches once the
// mutex is free. The blocking calls repeat the same try steps and sleep on a condition between
// tries. Offers in the slot are numbered by offerSeq and takenSeq, so a sender can tell that its
// own value was taken even after the slot has been used again.
Channel *checked(xchannel *channel)
{
    if (!channel || (reinterpret_cast<uintptr_t>(channel) & 7u) != 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *ch = reinterpret_cast<Channel *>(channel);
    if (__atomic_load_n(&ch->magic, __ATOMIC_ACQUIRE) != kMagic) {
        tuzRaiseState();
        return nullptr;
    }
    return ch;
}

namespace {

/* i mod capacity for i < 2 * capacity, without a division on every lock. */
uint64_t wrapped(uint64_t i, uint64_t capacity) { return i >= capacity ? i - capacity : i; }

// Runs under the mutex on every lock(), so a step that leaves these fields out of agreement makes
// the next call on the channel fail with STATE.
bool invariantsHold(const Channel *ch)
{
    // A flags value above 7 has a bit outside the three defined ones. takenSeq copies offerSeq
    // when an offer is taken, so it can never be ahead.
    if (ch->magic != kMagic || ch->flags > 7 || ch->takenSeq > ch->offerSeq)
        return false;
    if (ch->capacity == 0) {
        if (ch->ring || ch->ownedRing || ch->count || ch->head || ch->tail)
            return false;
        // The flag, not the slot, says whether an offer is present, because null is a value that
        // can be sent. Without an offer the slot must be null and the commit flag clear.
        bool offered = (ch->flags & kOffered) != 0;
        if (!offered && ((ch->flags & kCommitted) || ch->slot))
            return false;
        return !offered || ch->offerSeq > ch->takenSeq;
    }
    // The order matters: the limit on capacity and the ranges of head and count are tested before
    // wrapped() sees their sum, which then stays below twice the capacity. With capacity 4, head 3
    // and count 2 the sum is 5, so tail must be 1.
    if (!ch->ring || (reinterpret_cast<uintptr_t>(ch->ring) & 7u) != 0 ||
        ch->capacity >= kCapacityLimit || ch->count > ch->capacity || ch->head >= ch->capacity ||
        ch->tail >= ch->capacity || ch->tail != wrapped(ch->head + ch->count, ch->capacity) ||
        (ch->flags & (kOffered | kCommitted)) || ch->slot ||
        (ch->ownedRing && ch->ownedRing != ch->ring))
        return false;
    // Capacity is below 2^61 here, so the product with the 8-byte item size stays within 64 bits.
    size_t bytes = (size_t)ch->capacity * sizeof(ptr);
    return tuzMemRangeValid(ch->ring, bytes) &&
           !tuzMemRangesOverlap(ch->ring, bytes, ch, TUZ_CHANNEL_STORAGE_SIZE);
}

// Takes the whole list while the mutex is held, so the caller can run it after unlocking while new
// nodes start a fresh list.
DispatchNode *detachDeferred(Channel *ch)
{
    DispatchNode *list = ch->deferredHead;
    ch->deferredHead = ch->deferredTail = nullptr;
    return list;
}

// Walks the circular list from one record up to `stop`. The stop test comes after the step, so
// passing the head for both visits the full ring once, and a null `from` visits nothing.
void wakeAll(Registration *from, Registration *stop, Channel *ch, bool recvOnly, const Selection *skip)
{
    for (Registration *r = from; r;) {
        if (recvOnly && r->op != XCHANNEL_OP_RECV)
            break;
        Selection *s = r->selection;
        uint32_t state = s->state.load(std::memory_order_acquire);
        // A claimed selection is woken too: its claim may be given back when the claimed try finds
        // nothing, and it would then have missed this change.
        if (s != skip && (state == kPending || state == kClaimed))
            s->waker(s, ch);
        r = r->next;
        if (r == stop)
            break;
    }
}

/* Hands the value to the oldest claimable registration of the given kind. */
bool commitRegistration(Channel *ch, uint32_t op, ptr *value)
{
    Registration *first = op == XCHANNEL_OP_RECV ? ch->regHead : ch->firstSend;
    if (!first || first->op != op)
        return false;
    for (Registration *r = first;;) {
        Selection *s = r->selection;
        uint32_t expected = kPending;
        // The claim comes before any value is moved, so two channels cannot both complete the same
        // selection. A record whose selection is already claimed or final is passed over for the
        // next one.
        if (s->state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
            if (op == XCHANNEL_OP_RECV)
                *r->output = *value;
            else
                *value = r->value;
            r->result = XCHANNEL_OK;
            // The release store publishes the output and the result to the owner, which reads the
            // state with acquire. The owner has to take this channel's mutex to unlink the record,
            // so the selection is still there for the waker call below.
            s->state.store(r->index, std::memory_order_release);
            s->waker(s, ch);
            return true;
        }
        // Receives sit at the front of the ring and sends behind them, so either a change of op or
        // the return to the head ends the group.
        r = r->next;
        if (r == ch->regHead || r->op != op)
            return false;
    }
}

void clearOffer(Channel *ch)
{
    ch->slot = nullptr;
    ch->flags &= ~(kOffered | kCommitted);
}

// Pulls back an offer nobody took. offerSeq keeps its value, so the number is not given out again,
// and senders that waited for the slot get another try.
void withdrawLocked(Channel *ch)
{
    clearOffer(ch);
    tuzCondBroadcast(&ch->senders);
    notifyLocked(ch, kNotifyAll);
}

bool offerLocked(Channel *ch, ptr value)
{
    // Tested before anything changes, so a failed offer leaves the slot and the flags as they
    // were.
    if (ch->offerSeq == UINT64_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    ch->slot = value;
    ch->offerSeq++;
    ch->flags |= kOffered;
    // With a receiver already waiting, the send counts as done at once, and the commit flag tells
    // tuzChannelClose to leave the value for that receiver. Otherwise the offer still belongs to a
    // blocked sender, who can withdraw it.
    if (ch->waitingReceivers)
        ch->flags |= kCommitted;
    else
        ch->flags &= ~kCommitted;
    tuzCondSignal(&ch->receivers);
    notifyLocked(ch, kNotifyAll);
    return true;
}

xwaitresult waitResultOf(xchannelresult r)
{
    switch (r) {
    case XCHANNEL_OK:
        return XWAIT_OK;
    case XCHANNEL_EMPTY:
    case XCHANNEL_FULL:
        return XWAIT_TIMEOUT;
    case XCHANNEL_CLOSED:
        return XWAIT_CLOSED;
    default:
        return XWAIT_ERROR;
    }
}

/* The sleeping step of a blocking loop. Pending dispatches run first and
 * the caller retries instead of sleeping. */
enum class Sleep { kWoken, kTimeout, kCancelled, kError };

// Called and left with the mutex held. A cancelled token wins over an expired deadline. A
// timed-out wait is reported as kWoken: the caller tries once more, and the next call here finds
// the deadline expired, so a value that arrives at the last moment is still used.
Sleep sleepOn(Channel *ch, xcond *cond, double deadline, xcancel *token)
{
    if (token && tuzCancelRequested(token))
        return Sleep::kCancelled;
    if (__tuzWaitExpired(deadline))
        return Sleep::kTimeout;
    // Waiting on the condition releases the mutex without running this list, so queued dispatches
    // would be stuck for as long as the thread slept.
    if (ch->deferredHead) {
        DispatchNode *list = detachDeferred(ch);
        tuzMutexUnlock(&ch->mutex);
        runDeferred(list);
        tuzMutexLock(&ch->mutex);
        return Sleep::kWoken;
    }
    xwaitresult w = deadline == __tuzWaitInfinity() ? tuzCondWait(cond, &ch->mutex)
                                                     : tuzCondWaitUntil(cond, &ch->mutex, deadline);
    return w == XWAIT_ERROR ? Sleep::kError : Sleep::kWoken;
}

xwaitresult sleepResult(Sleep s)
{
    return s == Sleep::kCancelled ? XWAIT_CANCELLED : s == Sleep::kTimeout ? XWAIT_TIMEOUT : XWAIT_ERROR;
}

xwaitresult recvLoop(Channel *ch, ptr *out, double deadline, xcancel *token)
{
    // Counted before the first try, since trySendLocked places a committed offer when it sees a
    // waiting receiver.
    ch->waitingReceivers++;
    // Without a ring, the arrival of a receiver is itself a change: a send that found nobody to
    // meet can now succeed, so blocked senders and selects are told to try again.
    if (ch->capacity == 0) {
        tuzCondBroadcast(&ch->senders);
        notifyLocked(ch, kNotifyAll);
    }
    xwaitresult result;
    for (;;) {
        xchannelresult r = tryRecvLocked(ch, out);
        if (r != XCHANNEL_EMPTY) {
            result = waitResultOf(r);
            break;
        }
        Sleep s = sleepOn(ch, &ch->receivers, deadline, token);
        if (s != Sleep::kWoken) {
            result = sleepResult(s);
            break;
        }
    }
    // Every way out of the loop is a break, so the count is always taken back. A leftover count
    // would make later sends commit to a receiver that is gone and would block unit and reset.
    ch->waitingReceivers--;
    return result;
}

xwaitresult sendBufferedLoop(Channel *ch, ptr value, double deadline, xcancel *token)
{
    for (;;) {
        xchannelresult r = trySendLocked(ch, value);
        if (r != XCHANNEL_FULL)
            return waitResultOf(r);
        Sleep s = sleepOn(ch, &ch->senders, deadline, token);
        if (s != Sleep::kWoken)
            return sleepResult(s);
    }
}

// Places an offer when no receiver is ready and sleeps until its number is reached by takenSeq. If
// our offer is 5 and another sender has already placed 6, takenSeq is at least 5 and this send
// still reports success.
xwaitresult sendSyncLoop(Channel *ch, ptr value, double deadline, xcancel *token)
{
    uint64_t mine = 0; /* sequence of our uncommitted offer, 0 before offering */
    for (;;) {
        if (mine) {
            bool inSlot = (ch->flags & kOffered) && ch->offerSeq == mine;
            // Looked at before the closed flag, so a value received just before a close is
            // reported as sent.
            if (ch->takenSeq >= mine)
                return XWAIT_OK;
            if (ch->flags & kClosed) {
                if (inSlot)
                    withdrawLocked(ch);
                return XWAIT_CLOSED;
            }
            if (!inSlot) /* withdrawn by close, which the check above reports */
                return XWAIT_CLOSED;
        } else {
            xchannelresult r = trySendLocked(ch, value);
            if (r != XCHANNEL_FULL)
                return waitResultOf(r);
            // FULL with a free slot means that no receiver waits and no registered receive could
            // be claimed, so the value is offered here. If another sender's offer fills the slot,
            // the loop sleeps until that one is taken or withdrawn.
            if (!(ch->flags & kOffered)) {
                if (!offerLocked(ch, value))
                    return XWAIT_ERROR;
                // offerSeq is raised before use and so is at least 1, which keeps 0 free to mean
                // that nothing has been offered.
                mine = ch->offerSeq;
                continue;
            }
        }
        Sleep s = sleepOn(ch, &ch->senders, deadline, token);
        if (s != Sleep::kWoken) {
            // Look at the offer again before giving up. A taken value counts as sent, and one
            // still in the slot must be removed, or a receiver would get a value whose send
            // reported failure.
            if (mine && ch->takenSeq >= mine)
                return XWAIT_OK;
            if (mine && (ch->flags & kOffered) && ch->offerSeq == mine)
                withdrawLocked(ch);
            return sleepResult(s);
        }
    }
}

// The cancel callback. It takes the mutex so that its broadcast cannot fall between the token
// check in sleepOn and the wait that follows; without it the wake could be lost. For the same
// reason blocking() adds and removes the watch with the channel unlocked.
void broadcastBoth(ptr data)
{
    auto *ch = static_cast<Channel *>(data);
    tuzMutexLock(&ch->mutex);
    tuzCondBroadcast(&ch->receivers);
    tuzCondBroadcast(&ch->senders);
    tuzMutexUnlock(&ch->mutex);
}

/* The first try of a cancel form found nothing ready. */
constexpr xwaitresult kNotReady = static_cast<xwaitresult>(100);

/* Validation, the lock, the optional cancel watch and the loop of one
 * blocking operation. `loop(ch, nullptr)` with a token makes one try. */
template <typename Loop>
xwaitresult blocking(xchannel *channel, double deadline, xcancel *token, Loop loop)
{
    // True for NaN alone, as no other value differs from itself.
    if (deadline != deadline)
        return XWAIT_ERROR; /* the deadline helper raised */
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return XWAIT_ERROR;
    // Without a token this call runs the whole operation. With one it makes a single try, so a
    // channel that is ready succeeds even if the token is cancelled or the deadline has passed.
    xwaitresult result = loop(ch, nullptr);
    if (result == kNotReady) {
        if (tuzCancelRequested(token))
            result = XWAIT_CANCELLED;
        else if (__tuzWaitExpired(deadline))
            result = XWAIT_TIMEOUT;
    }
    unlock(ch);
    if (result != kNotReady)
        return result;
    /* The watch only wakes the loop; it runs at once when the token was
     * cancelled in between. */
    xcancelwatch *watch = tuzCancelWatch(token, broadcastBoth, ch);
    if (!watch)
        return XWAIT_ERROR;
    // The mutex was free while the watch was set up, so the channel is locked and verified anew
    // and the loop starts again with a try.
    if (!lock(ch)) {
        tuzCancelUnwatch(watch);
        return XWAIT_ERROR;
    }
    result = loop(ch, token);
    unlock(ch);
    tuzCancelUnwatch(watch);
    return result;
}

xwaitresult recvBlocking(xchannel *channel, ptr *out, double deadline, xcancel *token)
{
    // With a token this body runs twice: first with `watched` null, to check the output, clear it
    // and try once, then with the token, to go straight into the loop. Without a token the first
    // run does everything.
    return blocking(channel, deadline, token, [&](Channel *ch, xcancel *watched) -> xwaitresult {
        if (!watched) {
            if (!outputValid(ch, out)) {
                tuzRaiseArgument();
                return XWAIT_ERROR;
            }
            *out = nullptr;
            if (token) { /* one try before watching the token */
                xchannelresult r = tryRecvLocked(ch, out);
                return r == XCHANNEL_EMPTY ? kNotReady : waitResultOf(r);
            }
        }
        return recvLoop(ch, out, deadline, watched);
    });
}

xwaitresult sendBlocking(xchannel *channel, ptr value, double deadline, xcancel *token)
{
    return blocking(channel, deadline, token, [&](Channel *ch, xcancel *watched) -> xwaitresult {
        if (!watched && token) {
            xchannelresult r = trySendLocked(ch, value);
            return r == XCHANNEL_FULL ? kNotReady : waitResultOf(r);
        }
        // tryRecvLocked signals senders on a buffered channel only while this count is above zero,
        // and unit and reset refuse to run until it is back to zero.
        ch->waitingSenders++;
        xwaitresult result = ch->capacity ? sendBufferedLoop(ch, value, deadline, watched)
                                          : sendSyncLoop(ch, value, deadline, watched);
        ch->waitingSenders--;
        return result;
    });
}

double deadlineAfter(int64_t milliseconds) { return __tuzWaitAfter(milliseconds); }

// Expects zeroed storage and sets only what differs from zero. On failure it undoes the earlier
// steps in reverse. `owned` is the pointer tuzChannelUnit will free, null when the ring belongs to
// the caller.
bool initCommon(xchannel *channel, ptr *ring, ptr *owned, size_t capacity)
{
    auto *ch = reinterpret_cast<Channel *>(channel);
    if (!tuzMutexInit(&ch->mutex))
        return false;
    if (!tuzCondInit(&ch->receivers)) {
        tuzMutexUnit(&ch->mutex);
        return false;
    }
    if (!tuzCondInit(&ch->senders)) {
        tuzCondUnit(&ch->receivers);
        tuzMutexUnit(&ch->mutex);
        return false;
    }
    ch->ring = ring;
    ch->ownedRing = owned;
    ch->capacity = capacity;
    // Stored last and with release: a thread that sees the magic in checked() also sees the
    // finished record.
    __atomic_store_n(&ch->magic, kMagic, __ATOMIC_RELEASE);
    return true;
}

// Unlike checked(), this does not look at the magic, since storage about to be initialized may
// hold anything.
bool storageValid(xchannel *channel)
{
    if (!channel || (reinterpret_cast<uintptr_t>(channel) & 7u) != 0) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

// On false the mutex is not held, so callers return without unlocking.
bool lock(Channel *ch)
{
    if (!tuzMutexLock(&ch->mutex))
        return false;
    if (!invariantsHold(ch)) {
        tuzMutexUnlock(&ch->mutex);
        tuzRaiseState();
        return false;
    }
    return true;
}

void runDeferred(DispatchNode *list)
{
    while (list) {
        // Read before the call, because run may queue the node again, which overwrites its link.
        DispatchNode *next = list->next;
        list->next = nullptr;
        list->run(list);
        list = next;
    }
}

// The list is taken under the mutex but run after it, so a dispatch can lock this same channel.
void unlock(Channel *ch)
{
    DispatchNode *list = detachDeferred(ch);
    tuzMutexUnlock(&ch->mutex);
    runDeferred(list);
}

bool outputValid(const Channel *ch, ptr *out)
{
    auto at = reinterpret_cast<uintptr_t>(out);
    // UINTPTR_MAX - 7 is the last aligned word; adding its 8 bytes wraps the end address to 0,
    // which would upset range arithmetic.
    if (!out || (at & 7u) != 0 || at == UINTPTR_MAX - 7)
        return false;
    if (tuzMemRangesOverlap(out, sizeof(ptr), ch, TUZ_CHANNEL_STORAGE_SIZE))
        return false;
    return !ch->ring || !tuzMemRangesOverlap(out, sizeof(ptr), ch->ring, (size_t)ch->capacity * sizeof(ptr));
}

// Never sleeps. The closed test comes first, so nothing enters a channel after close.
xchannelresult trySendLocked(Channel *ch, ptr value)
{
    if (ch->flags & kClosed)
        return XCHANNEL_CLOSED;
    if (ch->capacity) {
        if (ch->count == ch->capacity)
            return XCHANNEL_FULL;
        ch->ring[ch->tail] = value;
        ch->tail = ch->tail + 1 == ch->capacity ? 0 : ch->tail + 1;
        ch->count++;
        if (ch->waitingReceivers)
            tuzCondSignal(&ch->receivers);
        notifyLocked(ch, kNotifyAll);
        return XCHANNEL_OK;
    }
    if (ch->flags & kOffered)
        return XCHANNEL_FULL;
    // OK here means that the value is in the slot for a waiting receiver, not that it has been
    // picked up yet.
    if (ch->waitingReceivers)
        return offerLocked(ch, value) ? XCHANNEL_OK : XCHANNEL_ERROR;
    // With no thread waiting, the value goes straight into the output of a registered receive and
    // the slot stays unused.
    return commitRegistration(ch, XCHANNEL_OP_RECV, &value) ? XCHANNEL_OK : XCHANNEL_FULL;
}

// A closed channel still hands out what it holds and reports CLOSED only once it is empty. When
// there is no value the output is set to null.
xchannelresult tryRecvLocked(Channel *ch, ptr *out)
{
    if (ch->capacity) {
        if (ch->count) {
            *out = ch->ring[ch->head];
            ch->ring[ch->head] = nullptr;
            ch->head = ch->head + 1 == ch->capacity ? 0 : ch->head + 1;
            ch->count--;
            if (ch->waitingSenders)
                tuzCondSignal(&ch->senders);
            notifyLocked(ch, kNotifyAll);
            return XCHANNEL_OK;
        }
    } else if (ch->flags & kOffered) {
        *out = ch->slot;
        // This is what tells the blocked sender that its value arrived. The broadcast is needed
        // because that sender shares the condition with others that merely wait for a free slot,
        // and a single signal could wake the wrong one.
        ch->takenSeq = ch->offerSeq;
        clearOffer(ch);
        tuzCondBroadcast(&ch->senders);
        notifyLocked(ch, kNotifyAll);
        return XCHANNEL_OK;
    } else if (!(ch->flags & kClosed) && commitRegistration(ch, XCHANNEL_OP_SEND, out)) {
        return XCHANNEL_OK;
    }
    *out = nullptr;
    return (ch->flags & kClosed) ? XCHANNEL_CLOSED : XCHANNEL_EMPTY;
}

// Relies on receives standing before sends: kNotifyRecv starts at the head and stops at the first
// send, kNotifySend runs from the first send to the end. `skip` keeps a select from waking itself
// during its own pass.
void notifyLocked(Channel *ch, NotifyKind kind, const Selection *skip)
{
    if (!ch->regHead)
        return;
    switch (kind) {
    case kNotifyAll:
        wakeAll(ch->regHead, ch->regHead, ch, false, skip);
        break;
    case kNotifyRecv:
        wakeAll(ch->regHead->op == XCHANNEL_OP_RECV ? ch->regHead : nullptr, ch->regHead, ch, true, skip);
        break;
    case kNotifySend:
        wakeAll(ch->firstSend, ch->regHead, ch, false, skip);
        break;
    }
}

// Appends, so dispatches run in the order they were queued, at the next unlock() or before the
// next sleep.
void queueDeferredLocked(Channel *ch, DispatchNode *node)
{
    node->next = nullptr;
    if (ch->deferredTail)
        ch->deferredTail->next = node;
    else
        ch->deferredHead = node;
    ch->deferredTail = node;
}

void registerLocked(Channel *ch, Registration *reg)
{
    reg->channel = ch;
    reg->linked = 1;
    Registration *head = ch->regHead;
    if (!head) {
        reg->prev = reg->next = reg;
        ch->regHead = reg;
        if (reg->op == XCHANNEL_OP_SEND)
            ch->firstSend = reg;
        return;
    }
    /* Receives go before the first send, sends at the end: each group keeps
     * arrival order. */
    Registration *before = reg->op == XCHANNEL_OP_RECV && ch->firstSend ? ch->firstSend : head;
    reg->next = before;
    reg->prev = before->prev;
    before->prev->next = reg;
    before->prev = reg;
    if (reg->op == XCHANNEL_OP_RECV) {
        // Only when the list held nothing but sends does the new receive become its head.
        if (before == head && ch->firstSend == head)
            ch->regHead = reg;
    } else if (!ch->firstSend) {
        ch->firstSend = reg;
    }
}

void unregisterLocked(Channel *ch, Registration *reg)
{
    // Makes a second removal of the same record do nothing.
    if (!reg->linked)
        return;
    Registration *next = reg->next;
    if (next == reg) {
        ch->regHead = ch->firstSend = nullptr;
    } else {
        reg->prev->next = next;
        next->prev = reg->prev;
        if (ch->regHead == reg)
            ch->regHead = next;
        if (ch->firstSend == reg) /* sends close the ring, so the next is a send or the head */
            ch->firstSend = next->op == XCHANNEL_OP_SEND ? next : nullptr;
    }
    reg->prev = reg->next = nullptr;
    reg->linked = 0;
}

}  // namespace tuz::chan

using namespace tuz::chan;

extern "C" {

bool tuzChannelInit(xchannel *channel, size_t iCapacity)
{
    if (!storageValid(channel))
        return false;
    // Zeroed before the other checks, so after any later failure the magic is 0 and checked()
    // rejects the channel.
    memset(channel, 0, sizeof(xchannel));
    if ((uint64_t)iCapacity >= kCapacityLimit) {
        tuzRaiseSizeOverflow();
        return false;
    }
    ptr *ring = nullptr;
    if (iCapacity) {
        ring = static_cast<ptr *>(tuzCalloc(iCapacity, sizeof(ptr)));
        if (!ring)
            return false;
    }
    if (!initCommon(channel, ring, ring, iCapacity)) {
        tuzFree(ring);
        memset(channel, 0, sizeof(xchannel));
        return false;
    }
    return true;
}

// The buffer stays the caller's: it is cleared here, must live until the channel is torn down and
// is never freed by it. Capacity 0 is refused because a channel without a ring has no use for a
// buffer.
bool tuzChannelInitBuffer(xchannel *channel, ptr *pItems, size_t iCapacity)
{
    if (!storageValid(channel))
        return false;
    memset(channel, 0, sizeof(xchannel));
    if (!pItems || (reinterpret_cast<uintptr_t>(pItems) & 7u) != 0 || iCapacity == 0 ||
        (uint64_t)iCapacity >= kCapacityLimit ||
        !tuzMemRangeValid(pItems, iCapacity * sizeof(ptr)) ||
        tuzMemRangesOverlap(pItems, iCapacity * sizeof(ptr), channel, sizeof(xchannel))) {
        tuzRaiseArgument();
        return false;
    }
    memset(pItems, 0, iCapacity * sizeof(ptr));
    if (!initCommon(channel, pItems, nullptr, iCapacity)) {
        memset(channel, 0, sizeof(xchannel));
        return false;
    }
    return true;
}

xchannel *tuzChannelCreate(size_t iCapacity)
{
    auto *channel = static_cast<xchannel *>(tuzMalloc(sizeof(xchannel)));
    if (!channel)
        return nullptr;
    if (!tuzChannelInit(channel, iCapacity)) {
        tuzFree(channel);
        return nullptr;
    }
    return channel;
}

bool tuzChannelUnit(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return false;
    // Values still in a ring do not stop the teardown; their pointers are simply dropped, so a
    // caller that owns what they point to has to drain first.
    if (ch->waitingReceivers || ch->waitingSenders || (ch->flags & kOffered) || ch->regHead ||
        ch->deferredHead) {
        tuzMutexUnlock(&ch->mutex);
        tuzRaiseState();
        return false;
    }
    __atomic_store_n(&ch->magic, 0u, __ATOMIC_RELEASE);
    tuzMutexUnlock(&ch->mutex);
    tuzCondUnit(&ch->senders);
    tuzCondUnit(&ch->receivers);
    tuzMutexUnit(&ch->mutex);
    tuzFree(ch->ownedRing);
    memset(channel, 0, sizeof(xchannel));
    return true;
}

bool tuzChannelDestroy(xchannel *channel)
{
    // Null counts as success. If the channel is still in use, its storage is kept and the call can
    // be repeated.
    if (!channel)
        return true;
    if (!tuzChannelUnit(channel))
        return false;
    tuzFree(channel);
    return true;
}

xchannelresult tuzChannelTrySend(xchannel *channel, ptr value)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return XCHANNEL_ERROR;
    xchannelresult r = trySendLocked(ch, value);
    unlock(ch);
    return r;
}

xchannelresult tuzChannelTryRecv(xchannel *channel, ptr *out)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return XCHANNEL_ERROR;
    // Checked under the lock because the test reads the ring and its capacity.
    if (!outputValid(ch, out)) {
        unlock(ch);
        tuzRaiseArgument();
        return XCHANNEL_ERROR;
    }
    xchannelresult r = tryRecvLocked(ch, out);
    unlock(ch);
    return r;
}

xwaitresult tuzChannelSend(xchannel *channel, ptr value)
{
    return sendBlocking(channel, value, __tuzWaitInfinity(), nullptr);
}

xwaitresult tuzChannelSendFor(xchannel *channel, ptr value, int64_t milliseconds)
{
    return sendBlocking(channel, value, deadlineAfter(milliseconds), nullptr);
}

xwaitresult tuzChannelSendCancel(xchannel *channel, ptr value, xcancel *token)
{
    return sendBlocking(channel, value, __tuzWaitInfinity(), token);
}

xwaitresult tuzChannelSendForCancel(xchannel *channel, ptr value, int64_t milliseconds, xcancel *token)
{
    return sendBlocking(channel, value, deadlineAfter(milliseconds), token);
}

xwaitresult tuzChannelRecv(xchannel *channel, ptr *out)
{
    return recvBlocking(channel, out, __tuzWaitInfinity(), nullptr);
}

xwaitresult tuzChannelRecvFor(xchannel *channel, ptr *out, int64_t milliseconds)
{
    return recvBlocking(channel, out, deadlineAfter(milliseconds), nullptr);
}

xwaitresult tuzChannelRecvCancel(xchannel *channel, ptr *out, xcancel *token)
{
    return recvBlocking(channel, out, __tuzWaitInfinity(), token);
}

xwaitresult tuzChannelRecvForCancel(xchannel *channel, ptr *out, int64_t milliseconds, xcancel *token)
{
    return recvBlocking(channel, out, deadlineAfter(milliseconds), token);
}

// A snapshot that may be outdated on return. It is 0 for a failed check and for a channel without
// a ring, even with an offer in the slot.
size_t tuzChannelCount(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return 0;
    size_t n = (size_t)ch->count;
    unlock(ch);
    return n;
}

size_t tuzChannelCapacity(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return 0;
    size_t n = (size_t)ch->capacity;
    unlock(ch);
    return n;
}

bool tuzChannelIsClosed(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return false;
    bool closed = (ch->flags & kClosed) != 0;
    unlock(ch);
    return closed;
}

bool tuzChannelIsDrained(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return false;
    // Nothing enters after close, so once true this stays true until a reset.
    bool drained = (ch->flags & kClosed) && ch->count == 0 && !(ch->flags & kOffered);
    unlock(ch);
    return drained;
}

void tuzChannelClose(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return;
    if (!(ch->flags & kClosed)) {
        ch->flags |= kClosed;
        // An uncommitted offer belongs to a sender that is still blocked and will now return
        // CLOSED. A committed one was already reported as sent, so it stays for a receiver: flags
        // 0x2 end as 0x1, while 0x6 become 0x7.
        if ((ch->flags & kOffered) && !(ch->flags & kCommitted))
            clearOffer(ch);
        tuzCondBroadcast(&ch->receivers);
        tuzCondBroadcast(&ch->senders);
        notifyLocked(ch, kNotifyAll);
    }
    unlock(ch);
}

size_t tuzChannelDrain(xchannel *channel, xchanneldrainfn fn, ptr context)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return 0;
    // Fixed at the start so that the call ends even if the callback or other threads keep sending:
    // with 3 items present, at most 3 are removed.
    uint64_t present = ch->capacity ? ch->count : (ch->flags & kOffered) ? 1 : 0;
    size_t removed = 0;
    while (removed < present) {
        // Without an offer, tryRecvLocked would go on to take a value from a registered send,
        // which was not in the channel.
        if (!ch->capacity && !(ch->flags & kOffered))
            break;
        ptr item = nullptr;
        if (tryRecvLocked(ch, &item) != XCHANNEL_OK)
            break;
        removed++;
        // The callback runs unlocked and may use the channel itself. After the last item the
        // function returns without locking again.
        unlock(ch);
        if (fn)
            fn(item, context);
        if (removed == present || !lock(ch))
            return removed;
    }
    unlock(ch);
    return removed;
}

bool tuzChannelReset(xchannel *channel)
{
    Channel *ch = checked(channel);
    if (!ch || !lock(ch))
        return false;
    if (ch->count || ch->waitingReceivers || ch->waitingSenders || (ch->flags & kOffered) ||
        ch->regHead) {
        unlock(ch);
        tuzRaiseAgain();
        return false;
    }
    ch->flags = 0;
    ch->head = ch->tail = 0;
    // The numbers can restart because no sender is waiting, so nobody still compares an old offer
    // number.
    ch->offerSeq = ch->takenSeq = 0;
    ch->slot = nullptr;
    if (ch->ring)
        memset(ch->ring, 0, (size_t)ch->capacity * sizeof(ptr));
    unlock(ch);
    return true;
}

// Only fills in the record; channel and pointers are checked when a select uses the case.
xchannelcase tuzChannelCaseSend(xchannel *channel, ptr value)
{
    return xchannelcase{channel, XCHANNEL_OP_SEND, value, nullptr};
}

xchannelcase tuzChannelCaseRecv(xchannel *channel, ptr *out)
{
    return xchannelcase{channel, XCHANNEL_OP_RECV, nullptr, out};
}

}  // extern "C"
