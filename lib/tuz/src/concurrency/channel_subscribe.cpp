/* Channel subscriptions: a select whose waiter is a dispatch routine instead
 * of a thread. One allocation holds the counts, the dispatch word, the shared
 * selection state and one registration per case; channels queue the
 * dispatch on their deferred lists and run it after unlocking, and the
 * collector views at the bottom let an ownership collector reclaim one. */
#include <tuz/channel_subscribe.h>
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "concurrency/channel_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"

using namespace tuz::chan;

struct xchannelsubscription {
    std::atomic<int32_t> internal; /* creator's credit + one per dispatch or call */
    std::atomic<int32_t> external;
    std::atomic<uint32_t> started;
    std::atomic<uint32_t> completed;
    std::atomic<int32_t> stopReason; /* 0 = none */
    std::atomic<uint32_t> dispatchWord;
    DispatchNode node;
    Selection selection;
    size_t count;
    size_t start;
    ptr received;
    ptr data;
    const xchannelsubscribepolicyv1 *raw;
    const xchannelsubscribeownershipv1 *owned;
    std::atomic<const void *> claimToken;
    std::atomic<uint32_t> claimed;
    std::atomic<uint32_t> dataHeld;
    size_t registered;
    xchannelselectresult result;
    Registration regs[];
};

namespace {

constexpr uint32_t kDispatching = 0x1;
constexpr uint32_t kRequested = 0x2;

bool collectorHolds(const xchannelsubscription *sub)
{
    return sub->claimToken.load(std::memory_order_acquire) || sub->claimed.load(std::memory_order_acquire);
}

bool dispatchRunning(const xchannelsubscription *sub)
{
    return sub->started.load(std::memory_order_acquire) &&
           (sub->dispatchWord.load(std::memory_order_acquire) & kDispatching);
}

size_t recordSize(size_t count) { return sizeof(xchannelsubscription) + count * sizeof(Registration); }

/* Adds one to a count below its limit. */
bool countUp(std::atomic<int32_t> &count)
{
    int32_t n = count.load(std::memory_order_relaxed);
    do {
        if (n <= 0 || n == INT32_MAX)
            return false;
    } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return true;
}

void (*dropOf(const xchannelsubscription *sub))(const void *)
{
    return sub->owned ? sub->owned->Drop : sub->raw->Drop;
}

void dropCredit(xchannelsubscription *sub)
{
    bool last;
    {
        TuzMutationScope scope;
        last = sub->internal.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    if (!last)
        return;
    if (sub->dataHeld.exchange(0, std::memory_order_acq_rel))
        dropOf(sub)(sub->data);
    tuzFree(sub);
}

void dispatch(xchannelsubscription *sub);

void runQueued(DispatchNode *node)
{
    dispatch(reinterpret_cast<xchannelsubscription *>(reinterpret_cast<uint8_t *>(node) -
                                                      offsetof(xchannelsubscription, node)));
}

/* The selection's waker. Under a channel lock the dispatch is queued on
 * that channel and runs once the lock is released. */
void requestDispatch(Selection *selection, Channel *locked)
{
    auto *sub = static_cast<xchannelsubscription *>(selection->data);
    bool own = false;
    {
        TuzMutationScope scope;
        if (sub->claimed.load(std::memory_order_acquire))
            return;
        uint32_t word = sub->dispatchWord.fetch_or(kRequested, std::memory_order_acq_rel) | kRequested;
        while (!(word & kDispatching)) {
            if (sub->dispatchWord.compare_exchange_weak(word, word | kDispatching, std::memory_order_acq_rel)) {
                sub->internal.fetch_add(1, std::memory_order_acq_rel);
                own = true;
                break;
            }
        }
    }
    if (!own)
        return;
    if (locked)
        queueDeferredLocked(locked, &sub->node);
    else
        dispatch(sub);
}

void dispatch(xchannelsubscription *sub)
{
    Selection *s = &sub->selection;
    for (;;) {
        sub->dispatchWord.fetch_and(~kRequested, std::memory_order_acq_rel);
        if (!sub->completed.load(std::memory_order_acquire)) {
            if (s->state.load(std::memory_order_acquire) == kPending)
                retryPass(sub->regs, sub->registered, sub->registered ? sub->start % sub->registered : 0);
            int32_t reason = sub->stopReason.load(std::memory_order_acquire);
            if (reason != 0 && s->state.load(std::memory_order_acquire) == kPending)
                completeNoCase(s, static_cast<xwaitresult>(reason));
            uint32_t state = s->state.load(std::memory_order_acquire);
            if (state != kPending && state != kClaimed) {
                unregisterAll(sub->regs, sub->registered);
                sub->result = outcome(s, sub->regs);
                sub->completed.store(1, std::memory_order_release);
                {
                    TuzMutationScope scope; /* the registration's credit; the dispatch keeps its own */
                    sub->internal.fetch_sub(1, std::memory_order_acq_rel);
                }
                (sub->owned ? sub->owned->Notify : sub->raw->Notify)(sub, sub->data);
            }
        }
        TuzMutationScope scope;
        uint32_t word = kDispatching;
        if (sub->dispatchWord.compare_exchange_strong(word, 0, std::memory_order_acq_rel))
            break;
    }
    dropCredit(sub);
}

template <typename Policy>
bool policyComplete(const Policy *policy)
{
    return policy && (reinterpret_cast<uintptr_t>(policy) & 7u) == 0 && policy->size == sizeof(Policy) &&
           policy->Notify && policy->Drop;
}

xchannelsubscription *create(const xchannelsubscribecase *cases, size_t count, ptr data,
                             const xchannelsubscribepolicyv1 *raw, const xchannelsubscribeownershipv1 *owned)
{
    if (!subscribeCasesValid(cases, count))
        return nullptr;
    auto *sub = static_cast<xchannelsubscription *>(tuzCalloc(1, recordSize(count)));
    if (!sub)
        return nullptr;
    sub->internal.store(1);
    sub->external.store(1);
    sub->dispatchWord.store(kDispatching); /* the creator's until Start */
    sub->node.run = runQueued;
    sub->selection.state.store(kPending);
    sub->selection.waker = requestDispatch;
    sub->selection.data = sub;
    sub->selection.stored = XWAIT_ERROR;
    sub->count = count;
    sub->start = count == 1 ? 0 : rotation() % count;
    sub->data = data;
    sub->raw = raw;
    sub->owned = owned;
    sub->dataHeld.store(1);
    sub->result = {XWAIT_ERROR, XCHANNEL_SELECT_NONE, XCHANNEL_ERROR};
    for (size_t i = 0; i < count; ++i)
        sub->regs[i] = Registration{nullptr,
                                    nullptr,
                                    &sub->selection,
                                    reinterpret_cast<Channel *>(cases[i].Channel),
                                    cases[i].Operation == XCHANNEL_OP_SEND ? cases[i].Value : nullptr,
                                    &sub->received,
                                    (uint32_t)i,
                                    (uint32_t)cases[i].Operation,
                                    XCHANNEL_ERROR,
                                    0};
    return sub;
}

/* The native entry checks shared by Start, Ref and Stop: the argument, then
 * the collector's hold. */
bool usable(const xchannelsubscription *sub)
{
    if (!sub) {
        tuzRaiseArgument();
        return false;
    }
    if (collectorHolds(sub)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

/* Usable, plus the credit a call holds while it runs (RANGE at the limit). */
bool enterCall(xchannelsubscription *sub)
{
    if (!usable(sub))
        return false;
    if (!countUp(sub->internal)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

xchannelsubscription *tuzChannelSubscribeCreateV1(const xchannelsubscribecase *cases, size_t iCount,
                                                  ptr pData, const xchannelsubscribepolicyv1 *policy)
{
    if (!policyComplete(policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return create(cases, iCount, pData, policy, nullptr);
}

xchannelsubscription *tuzChannelSubscribeCreateOwnedV1(const xchannelsubscribecase *cases, size_t iCount,
                                                       ptr pData,
                                                       const xchannelsubscribeownershipv1 *policy)
{
    if (!pData || !policyComplete(policy) || !policy->Ops || !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return nullptr;
    }
    return create(cases, iCount, pData, nullptr, policy);
}

bool tuzChannelSubscribeStart(xchannelsubscription *subscription)
{
    xchannelsubscription *sub = subscription;
    {
        TuzMutationScope scope;
        if (!enterCall(sub))
            return false;
        uint32_t fresh = 0;
        if (!sub->started.compare_exchange_strong(fresh, 1, std::memory_order_acq_rel)) {
            sub->internal.fetch_sub(1, std::memory_order_acq_rel);
            tuzRaiseState();
            return false;
        }
        sub->internal.fetch_add(1, std::memory_order_acq_rel); /* held while registered */
    }
    sub->registered = registerAll(sub->regs, sub->count);
    dispatch(sub); /* owns the creator's dispatch right */
    return true;
}

xchannelsubscription *tuzChannelSubscribeRef(xchannelsubscription *subscription)
{
    TuzMutationScope scope;
    if (!usable(subscription))
        return nullptr;
    if (!countUp(subscription->external)) {
        if (subscription->external.load() <= 0)
            tuzRaiseState();
        else
            tuzRaiseSizeOverflow();
        return nullptr;
    }
    return subscription;
}

void tuzChannelSubscribeDestroy(xchannelsubscription *subscription)
{
    xchannelsubscription *sub = subscription;
    if (!sub)
        return;
    bool last, wake = false;
    {
        TuzMutationScope scope;
        last = sub->external.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last) {
            int32_t none = 0;
            sub->stopReason.compare_exchange_strong(none, XWAIT_CANCELLED, std::memory_order_acq_rel);
            wake = !sub->claimed.load() && sub->started.load(std::memory_order_acquire);
        }
    }
    if (wake)
        requestDispatch(&sub->selection, nullptr);
    if (last)
        dropCredit(sub);
}

bool tuzChannelSubscribeStop(xchannelsubscription *subscription, xwaitresult iReason)
{
    if (iReason != XWAIT_CANCELLED && iReason != XWAIT_TIMEOUT && iReason != XWAIT_ERROR) {
        tuzRaiseArgument();
        return false;
    }
    xchannelsubscription *sub = subscription;
    bool recorded, started;
    {
        TuzMutationScope scope;
        if (!enterCall(sub))
            return false;
        int32_t none = 0;
        recorded = sub->stopReason.compare_exchange_strong(none, iReason, std::memory_order_acq_rel);
        started = sub->started.load(std::memory_order_acquire) != 0;
    }
    if (started)
        requestDispatch(&sub->selection, nullptr);
    dropCredit(sub);
    return recorded;
}

bool tuzChannelSubscribeResult(const xchannelsubscription *subscription, xchannelselectresult *result,
                               ptr *pValue)
{
    const xchannelsubscription *sub = subscription;
    if (!sub || !result || !pValue || (reinterpret_cast<uintptr_t>(result) & 7u) != 0 ||
        (reinterpret_cast<uintptr_t>(pValue) & 7u) != 0 ||
        tuzMemRangesOverlap(result, sizeof(*result), pValue, sizeof(*pValue)) ||
        tuzMemRangesOverlap(result, sizeof(*result), sub, recordSize(sub->count)) ||
        tuzMemRangesOverlap(pValue, sizeof(*pValue), sub, recordSize(sub->count))) {
        tuzRaiseArgument();
        return false;
    }
    if (!sub->completed.load(std::memory_order_acquire))
        return false;
    *result = sub->result;
    *pValue = sub->received; /* only a receive case ever writes it */
    return true;
}

}  // extern "C"

/* ---- collector views ---- */

namespace {

[[noreturn]] void brokenContract() { abort(); }

bool settled(const xchannelsubscription *sub)
{
    return !dispatchRunning(sub) &&
           (!sub->started.load(std::memory_order_acquire) || sub->completed.load(std::memory_order_acquire));
}

/* Only a subscription with owned data is a node; Count certifies it (not
 * claimed, no delivery running while outside references exist). */
struct SubSpec {
    using Type = xchannelsubscription;
    static bool certified(const xchannelsubscription *) { return true; }

    static bool busy(const xchannelsubscription *sub)
    {
        return sub->external.load() > 0 && dispatchRunning(sub);
    }

    static bool count(const xchannelsubscription *sub, size_t *count)
    {
        if (!sub->owned || sub->claimed.load() || (dispatchRunning(sub) && sub->external.load() > 0))
            return false;
        int32_t n = sub->internal.load(std::memory_order_acquire);
        if (n <= 0)
            return false;
        *count = (size_t)n;
        return true;
    }

    static bool edges(const xchannelsubscription *sub, tuzownershipvisitor visitor, ptr context)
    {
        if (!sub->owned)
            return false;
        if (!sub->dataHeld.load(std::memory_order_acquire))
            return true;
        return visitor(tuzownershipref{sub->data, sub->owned->Ops}, context);
    }

    static bool hold(xchannelsubscription *sub)
    {
        TuzMutationScope scope;
        return !sub->claimed.load() && countUp(sub->internal);
    }

    static void drop(xchannelsubscription *sub) { dropCredit(sub); }

    static bool claim(xchannelsubscription *sub, const void *token)
    {
        if (!token || sub->claimed.load() || !settled(sub))
            return false;
        const void *held = nullptr;
        return sub->claimToken.compare_exchange_strong(held, token) || held == token;
    }

    static void restore(xchannelsubscription *sub, const void *token)
    {
        const void *held = sub->claimToken.load();
        if ((held && held != token) || sub->claimed.load())
            brokenContract();
        sub->claimToken.store(nullptr);
    }

    static void clear(xchannelsubscription *sub, const void *token)
    {
        if (sub->claimToken.load() != token || sub->claimed.load() || !settled(sub))
            brokenContract();
        sub->claimed.store(1);
    }

    static bool finish(xchannelsubscription *sub, const void *token)
    {
        if (!token || sub->claimToken.load() != token || !sub->claimed.load())
            return false;
        if (sub->dataHeld.exchange(0, std::memory_order_acq_rel))
            sub->owned->Drop(sub->data);
        return true;
    }
};

using Sub = tuz::core::Ownership<SubSpec>;

}  // namespace

extern "C" {

tuzownershipref tuzChannelSubscribeOwnership(const xchannelsubscription *subscription)
{
    return Sub::ref(subscription);
}

const tuzownershipquiescencev1 *tuzChannelSubscribeOwnershipQuiescenceV1Get(void) { return &Sub::kQuiescence; }

const tuzownershipadapterv1 *tuzChannelSubscribeOwnershipAdapterV1(
    tuzownershipref ref, const xchannelsubscribeownershipv1 *const *policies, size_t count)
{
    if (ref.Ops != &Sub::kOps || !ref.Data || count == 0 || !policies ||
        (reinterpret_cast<uintptr_t>(policies) & 7u) != 0 || count > SIZE_MAX / sizeof(*policies) ||
        !tuzMemRangeValid(policies, count * sizeof(*policies)))
        return nullptr;
    const xchannelsubscription *sub = Sub::of(ref.Data);
    size_t n;
    if (!tuz::core::policyListed(sub->owned, policies, count) || !Sub::count(sub, &n))
        return nullptr;
    return &Sub::kAdapter;
}

}  // extern "C"
