/* Select over channel cases: validation, the fair try pass from a rotating
 * start index, and the waiting protocol that registers one record per case
 * on its channel and commits exactly one case through the claim on a shared
 * selection word. Threads wait on an event, scheduled coroutines on a park
 * ticket; subscriptions reuse the registration steps without a waiter. */
#include <tuz/channel.h>
#include <tuz/coroutine.h>
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <cstring>
#include <type_traits>

#include "concurrency/channel_internal.h"
#include "concurrency/coroutine_internal.h"
#include "concurrency/sync_internal.h"
#include "core/error_internal.h"

namespace tuz::chan {

namespace {

// Completes one ready case out of several. The public calls all go through selectRun(), which
// validates, makes one pass without registering anything and, if it may wait, links a record per
// case and alternates retry passes with sleep until the shared state word is final. That word goes
// from kPending to kClaimed and then either back, when the claimed try found nothing, or on to a
// case index or kNoCase. Channel locks are taken one after another here, and all records are
// unlinked before the memory that holds them goes away.
std::atomic<uint32_t> gRotation{0};

constexpr size_t kStackCases = 8;

/* The try of one case under its channel's lock. */
xchannelresult tryCaseLocked(Channel *ch, uint32_t op, ptr value, ptr *received)
{
    return op == XCHANNEL_OP_RECV ? tryRecvLocked(ch, received) : trySendLocked(ch, value);
}

xchannelselectresult failed() { return {XWAIT_ERROR, XCHANNEL_SELECT_NONE, XCHANNEL_ERROR}; }

}  // namespace

// Relaxed order is enough since the number only spreads the starting points and guards no other
// data. Wrapping to 0 does no harm, as callers reduce it modulo their count.
uint32_t rotation() { return gRotation.fetch_add(1, std::memory_order_relaxed); }

namespace {

ptr *outputOf(const xchannelcase &c) { return c.Output; }

/* The operation as stored: a caller's enum may hold any bit pattern. */
template <typename Case>
uint32_t operationBits(const Case &c)
{
    uint32_t bits;
    static_assert(sizeof(c.Operation) == sizeof(bits));
    memcpy(&bits, &c.Operation, sizeof bits);
    return bits;
}
// validCases is compiled for both case types, including the output loop that a subscription never
// reaches at run time, so this overload has to exist.
ptr *outputOf(const xchannelsubscribecase &) { return nullptr; }

bool channelOverlaps(const void *p, size_t size, const Channel *ch)
{
    return tuzMemRangesOverlap(p, size, ch, TUZ_CHANNEL_STORAGE_SIZE) ||
           (ch->ring && tuzMemRangesOverlap(p, size, ch->ring, (size_t)ch->capacity * sizeof(ptr)));
}

/* Count, array, channels and operations, then every channel under its own
 * lock, then receive outputs against the array and every channel. */
template <typename Case>
bool validCases(const Case *cases, size_t count)
{
    // With count at most 0xFFFFFFFD the highest index is 0xFFFFFFFC, just below the three reserved
    // state values, so an index cannot be mistaken for a state. The limit also keeps the byte size
    // within 64 bits.
    if (count == 0 || count > kMaxCases || !cases || (reinterpret_cast<uintptr_t>(cases) & 7u) != 0 ||
        !tuzMemRangeValid(cases, count * sizeof(Case))) {
        tuzRaiseArgument();
        return false;
    }
    size_t bytes = count * sizeof(Case);
    // The shape of every case is settled before any channel record is read, so a bad entry late in
    // the array is found before the first lock.
    for (size_t i = 0; i < count; ++i) {
        const Case &c = cases[i];
        uint32_t op = operationBits(c);
        if (!c.Channel || (op != XCHANNEL_OP_RECV && op != XCHANNEL_OP_SEND) ||
            (reinterpret_cast<uintptr_t>(c.Channel) & 7u) != 0 ||
            tuzMemRangesOverlap(c.Channel, TUZ_CHANNEL_STORAGE_SIZE, cases, bytes)) {
            tuzRaiseArgument();
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Channel *ch = checked(cases[i].Channel);
        if (!ch || !lock(ch))
            return false;
        bool ok = !ch->ring || !tuzMemRangesOverlap(ch->ring, (size_t)ch->capacity * sizeof(ptr), cases, bytes);
        unlock(ch);
        if (!ok) {
            tuzRaiseArgument();
            return false;
        }
    }
    if constexpr (std::is_same_v<Case, xchannelsubscribecase>)
        return true; /* a subscription keeps its received value itself */
    for (size_t i = 0; i < count; ++i) {
        if (cases[i].Operation != XCHANNEL_OP_RECV)
            continue;
        ptr *out = outputOf(cases[i]);
        auto at = reinterpret_cast<uintptr_t>(out);
        // The same rules as outputValid(), but tested against every channel in the array: a value
        // written for one case must not land in the record or ring of another.
        bool ok = out && (at & 7u) == 0 && at != UINTPTR_MAX - 7 &&
                  !tuzMemRangesOverlap(out, sizeof(ptr), cases, bytes);
        for (size_t j = 0; ok && j < count; ++j)
            ok = !channelOverlaps(out, sizeof(ptr), reinterpret_cast<const Channel *>(cases[j].Channel));
        if (!ok) {
            tuzRaiseArgument();
            return false;
        }
    }
    return true;
}

}  // namespace

bool casesValid(const xchannelcase *cases, size_t count) { return validCases(cases, count); }

bool subscribeCasesValid(const xchannelsubscribecase *cases, size_t count) { return validCases(cases, count); }

namespace {

/* A case whose channel failed its check completes the selection with ERROR. */
void failCase(Registration *reg)
{
    Selection *s = reg->selection;
    uint32_t open = kPending;
    // Does nothing if the selection is claimed or decided elsewhere. It calls no waker; selectRun
    // reads the state again after the calls that can end up here.
    if (s->state.compare_exchange_strong(open, kClaimed, std::memory_order_acquire)) {
        reg->result = XCHANNEL_ERROR;
        s->state.store(reg->index, std::memory_order_release);
    }
}

}  // namespace

// Visits the records in a circle: with count 3 and start 2 the order is 2, 0, 1. A count of 0
// skips the loop, so the modulo is never reached with zero.
void retryPass(Registration *regs, size_t count, size_t start)
{
    for (size_t k = 0; k < count; ++k) {
        Registration *reg = &regs[(start + k) % count];
        Selection *s = reg->selection;
        Channel *ch = reg->channel;
        if (!lock(ch)) {
            failCase(reg);
            return;
        }
        // The claim is held during the try, so no other channel can complete a different case
        // meanwhile, and commitRegistration cannot match this select with its own record on the
        // same channel.
        uint32_t open = kPending;
        if (!s->state.compare_exchange_strong(open, kClaimed, std::memory_order_acquire)) {
            unlock(ch); /* final, or about to be made final by another channel */
            return;
        }
        // A local receives the value because an empty try writes null, and the caller's output
        // should change only for the case that wins.
        ptr received = nullptr;
        xchannelresult r = tryCaseLocked(ch, reg->op, reg->value, &received);
        if (r == XCHANNEL_EMPTY || r == XCHANNEL_FULL) {
            s->state.store(kPending, std::memory_order_release);
            // While we held the claim, a select on the other side may have passed us over and
            // found nothing. Now that we are pending again it is told to retry; otherwise both
            // could sleep although they match.
            notifyLocked(ch, reg->op == XCHANNEL_OP_RECV ? kNotifySend : kNotifyRecv, s);
            unlock(ch);
            continue;
        }
        if (reg->op == XCHANNEL_OP_RECV && r != XCHANNEL_ERROR)
            *reg->output = received;
        reg->result = r;
        // Result and output are written before this release store, which pairs with the acquire
        // load in outcome().
        s->state.store(reg->index, std::memory_order_release);
        s->waker(s, ch);
        unlock(ch);
        return;
    }
}

// Competes with channels for the same claim. False means that a case was decided first, and the
// caller must then report that case instead of the timeout or cancellation.
bool completeNoCase(Selection *s, xwaitresult reason)
{
    for (;;) {
        uint32_t open = kPending;
        if (s->state.compare_exchange_strong(open, kClaimed, std::memory_order_acquire)) {
            s->stored = reason;
            s->state.store(kNoCase, std::memory_order_release);
            s->waker(s, nullptr);
            return true;
        }
        // A failed exchange leaves the current state in `open`. A claim may still be given back,
        // so it is waited out; any other value is final.
        if (open != kClaimed)
            return false;
        /* A channel is committing one of our cases right now. */
        tuzThreadYield();
    }
}

// Returns how many records from the front of the array were linked; the caller retries and unlinks
// just that part.
size_t registerAll(Registration *regs, size_t count)
{
    size_t n = 0;
    for (; n < count; ++n) {
        Registration *reg = &regs[n];
        Selection *s = reg->selection;
        Channel *ch = reg->channel;
        if (!lock(ch)) {
            failCase(reg);
            break;
        }
        // From the first linked record on, another thread may complete the selection, so the
        // remaining cases need no registration.
        if (s->state.load(std::memory_order_acquire) != kPending) {
            unlock(ch);
            break;
        }
        registerLocked(ch, reg);
        /* Two selects on a rendezvous channel meet only if the one already
         * waiting hears of the new one. */
        if (ch->capacity == 0)
            notifyLocked(ch, reg->op == XCHANNEL_OP_RECV ? kNotifySend : kNotifyRecv, s);
        unlock(ch);
    }
    return n;
}

void unregisterAll(Registration *regs, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        Registration *reg = &regs[i];
        if (!reg->linked)
            continue;
        Channel *ch = reg->channel;
        // The mutex is taken directly instead of through lock(), whose invariant check could
        // refuse and leave the channel pointing at a record that is about to disappear. Getting
        // the mutex also means that a commit on this channel has finished calling the waker.
        tuzMutexLock(&ch->mutex);
        unregisterLocked(ch, reg);
        unlock(ch);
    }
}

// Needs a final state. A closed channel is a decided case, so it gives XWAIT_OK with the result
// CLOSED; an error keeps the index of the case that failed.
xchannelselectresult outcome(const Selection *s, const Registration *regs)
{
    uint32_t state = s->state.load(std::memory_order_acquire);
    TUZ_ASSERT(state != kPending && state != kClaimed);
    if (state == kNoCase)
        return {static_cast<xwaitresult>(s->stored), XCHANNEL_SELECT_NONE, XCHANNEL_ERROR};
    const Registration &reg = regs[state];
    if (reg.result == XCHANNEL_ERROR)
        return {XWAIT_ERROR, state, XCHANNEL_ERROR};
    return {XWAIT_OK, state, static_cast<xchannelresult>(reg.result)};
}

namespace {

/* The sleeping side of a blocking select: an event for a thread, a park
 * ticket for a scheduled coroutine. */
struct Waiter {
    // Chooses which of the two members below is set up, signalled and torn down; the other stays
    // uninitialized.
    bool coroutine;
    xcopark ticket;
    xevent event;
};

// Called from whichever thread changed the channel, often under that channel's lock, so it only
// signals and leaves the work to the owner.
void wakeWaiter(Selection *s, Channel *)
{
    auto *w = static_cast<Waiter *>(s->data);
    if (w->coroutine)
        tuzCoParkSignal(&w->ticket);
    else
        tuzEventSet(&w->event);
}

// Cancelling only wakes the owner. The loop in selectRun makes another pass before it looks at the
// token, so a case that is ready still wins.
void wakeFromToken(ptr data)
{
    auto *s = static_cast<Selection *>(data);
    s->waker(s, nullptr);
}

/* The try pass; true with *result when a case was decided. */
bool tryPass(const xchannelcase *cases, size_t count, size_t start, xchannelselectresult *result)
{
    for (size_t k = 0; k < count; ++k) {
        size_t i = (start + k) % count;
        const xchannelcase &c = cases[i];
        Channel *ch = reinterpret_cast<Channel *>(c.Channel);
        if (!lock(ch)) {
            *result = {XWAIT_ERROR, i, XCHANNEL_ERROR};
            return true;
        }
        ptr received = nullptr;
        xchannelresult r = tryCaseLocked(ch, c.Operation, c.Value, &received);
        unlock(ch);
        if (r == XCHANNEL_EMPTY || r == XCHANNEL_FULL)
            continue;
        if (r == XCHANNEL_ERROR) {
            *result = {XWAIT_ERROR, i, XCHANNEL_ERROR};
        } else {
            // A closed receive arrives here too and stores null, as tryRecvLocked leaves for an
            // empty closed channel.
            if (c.Operation == XCHANNEL_OP_RECV)
                *c.Output = received;
            *result = {XWAIT_OK, i, r};
        }
        return true;
    }
    return false;
}

enum class Mode { kTry, kThread, kCoroutine };

xchannelselectresult selectRun(const xchannelcase *cases, size_t count, double deadline, xcancel *token,
                               Mode mode)
{
    xcoro *co = nullptr;
    // Parking needs both a running coroutine and a scheduler that can resume it, so this is
    // refused before any case is touched.
    if (mode == Mode::kCoroutine) {
        co = tuzCoCurrent();
        if (!co || !tuzCoSchedCurrent()) {
            tuzRaiseState();
            return failed();
        }
    }
    if (deadline != deadline || !casesValid(cases, count))
        return failed();
    // Moving the start keeps the first case from winning whenever several are ready. With 3 cases
    // and a counter value of 7 the pass starts at 1 and goes 1, 2, 0.
    size_t start = count == 1 ? 0 : rotation() % count;
    xchannelselectresult result;
    if (tryPass(cases, count, start, &result))
        return result;
    if (mode == Mode::kTry)
        return {XWAIT_TIMEOUT, XCHANNEL_SELECT_NONE, XCHANNEL_ERROR};
    if (token && tuzCancelRequested(token))
        return {XWAIT_CANCELLED, XCHANNEL_SELECT_NONE, XCHANNEL_ERROR};
    if (__tuzWaitExpired(deadline))
        return {XWAIT_TIMEOUT, XCHANNEL_SELECT_NONE, XCHANNEL_ERROR};

    Waiter waiter;
    waiter.coroutine = co != nullptr;
    if (co ? !tuzCoParkBegin(co, &waiter.ticket) : !tuzEventInit(&waiter.event, true, false))
        return failed();
    Registration stackRegs[kStackCases];
    Registration *regs = stackRegs;
    if (count > kStackCases) {
        regs = static_cast<Registration *>(tuzCalloc(count, sizeof(Registration)));
        if (!regs) {
            if (co)
                tuzCoParkEnd(&waiter.ticket);
            else
                tuzEventUnit(&waiter.event);
            return failed();
        }
    }
    Selection sel;
    // Relaxed is enough because no other thread knows of the selection until the watch or the
    // first registration.
    sel.state.store(kPending, std::memory_order_relaxed);
    sel.waker = wakeWaiter;
    sel.data = &waiter;
    sel.stored = XWAIT_ERROR;
    for (size_t i = 0; i < count; ++i)
        regs[i] = Registration{nullptr,
                               nullptr,
                               &sel,
                               reinterpret_cast<Channel *>(cases[i].Channel),
                               cases[i].Value,
                               cases[i].Output,
                               (uint32_t)i,
                               (uint32_t)cases[i].Operation,
                               XCHANNEL_ERROR,
                               0};
    xcancelwatch *watch = nullptr;
    if (token) {
        watch = tuzCancelWatch(token, wakeFromToken, &sel);
        // Completing with an error instead of returning sends this failure through the same
        // cleanup as every other outcome.
        if (!watch)
            completeNoCase(&sel, XWAIT_ERROR);
    }
    size_t registered = sel.state.load() == kPending ? registerAll(regs, count) : 0;
    while (sel.state.load(std::memory_order_acquire) == kPending ||
           sel.state.load(std::memory_order_acquire) == kClaimed) {
        // A channel is storing the result of one case; the records must stay in place until the
        // word is final.
        if (sel.state.load(std::memory_order_acquire) == kClaimed) {
            tuzThreadYield();
            continue;
        }
        // Reset before the pass, not after it: a change that comes during the pass sets the event
        // again and the wait below returns at once. A reset after the pass could erase that wake
        // and leave the thread asleep.
        if (!co)
            tuzEventReset(&waiter.event);
        // Fewer records than cases may be linked, so the start is reduced again: start 5 with 3
        // linked gives 2. The fallback to 1 avoids a division by zero, and the pass then does
        // nothing.
        retryPass(regs, registered, start % (registered ? registered : 1));
        if (sel.state.load(std::memory_order_acquire) != kPending)
            continue;
        if (token && tuzCancelRequested(token)) {
            completeNoCase(&sel, XWAIT_CANCELLED);
            continue;
        }
        if (__tuzWaitExpired(deadline)) {
            completeNoCase(&sel, XWAIT_TIMEOUT);
            continue;
        }
        xwaitresult w = co ? tuzCoParkWait(&waiter.ticket, deadline)
                           : tuzEventWaitUntil(&waiter.event, deadline);
        // A wake or a timeout both lead to another pass, so a case that became ready at the
        // deadline is still taken before the expiry check. Any other wait result ends the select.
        if (w != XWAIT_OK && w != XWAIT_TIMEOUT)
            completeNoCase(&sel, w);
    }
    // Unlinking comes first, so no channel can reach the records, the selection or the waiter any
    // more. The watch also points at the selection and goes next, and the records are read by
    // outcome() before they are freed.
    unregisterAll(regs, registered);
    if (watch)
        tuzCancelUnwatch(watch);
    result = outcome(&sel, regs);
    if (regs != stackRegs)
        tuzFree(regs);
    if (co)
        tuzCoParkEnd(&waiter.ticket);
    else
        tuzEventUnit(&waiter.event);
    return result;
}

/* A one-case coroutine select, as the await forms of send and receive. */
xwaitresult awaitOne(const xchannelcase &c, double deadline)
{
    xchannelselectresult r = selectRun(&c, 1, deadline, nullptr, Mode::kCoroutine);
    if (r.Wait != XWAIT_OK)
        return r.Wait;
    // A select reports a closed channel as a decided case, while the await forms report it as a
    // wait result, so it is translated here.
    return r.Result == XCHANNEL_OK ? XWAIT_OK : r.Result == XCHANNEL_CLOSED ? XWAIT_CLOSED : XWAIT_ERROR;
}

}  // namespace

}  // namespace tuz::chan

using namespace tuz::chan;

extern "C" {

xchannelselectresult tuzChannelSelectTry(const xchannelcase *cases, size_t count)
{
    // The deadline is only a placeholder that passes the NaN test; kTry returns before it is
    // compared with the clock.
    return selectRun(cases, count, 0.0, nullptr, Mode::kTry);
}

xchannelselectresult tuzChannelSelect(const xchannelcase *cases, size_t count)
{
    return selectRun(cases, count, __tuzWaitInfinity(), nullptr, Mode::kThread);
}

xchannelselectresult tuzChannelSelectFor(const xchannelcase *cases, size_t count, int64_t milliseconds)
{
    return selectRun(cases, count, __tuzWaitAfter(milliseconds), nullptr, Mode::kThread);
}

xchannelselectresult tuzChannelSelectForCancel(const xchannelcase *cases, size_t count,
                                               int64_t milliseconds, xcancel *token)
{
    // If several things hold at once, a ready case comes before cancellation, and cancellation
    // before the timeout.
    return selectRun(cases, count, __tuzWaitAfter(milliseconds), token, Mode::kThread);
}

xchannelselectresult tuzChannelSelectAwait(const xchannelcase *cases, size_t count)
{
    // Suspends the calling coroutine instead of blocking its thread; outside a scheduled coroutine
    // it raises STATE.
    return selectRun(cases, count, __tuzWaitInfinity(), nullptr, Mode::kCoroutine);
}

xchannelselectresult tuzChannelSelectAwaitFor(const xchannelcase *cases, size_t count,
                                              int64_t milliseconds)
{
    return selectRun(cases, count, __tuzWaitAfter(milliseconds), nullptr, Mode::kCoroutine);
}

xwaitresult tuzChannelSendAwait(xchannel *channel, ptr value)
{
    // The temporary case lives until the full expression ends, which covers the whole wait, so
    // selectRun can keep reading through its address.
    return awaitOne(tuzChannelCaseSend(channel, value), __tuzWaitInfinity());
}

xwaitresult tuzChannelSendAwaitFor(xchannel *channel, ptr value, int64_t milliseconds)
{
    return awaitOne(tuzChannelCaseSend(channel, value), __tuzWaitAfter(milliseconds));
}

xwaitresult tuzChannelRecvAwait(xchannel *channel, ptr *out)
{
    return awaitOne(tuzChannelCaseRecv(channel, out), __tuzWaitInfinity());
}

xwaitresult tuzChannelRecvAwaitFor(xchannel *channel, ptr *out, int64_t milliseconds)
{
    return awaitOne(tuzChannelCaseRecv(channel, out), __tuzWaitAfter(milliseconds));
}

}  // extern "C"
