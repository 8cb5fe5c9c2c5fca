/* The futures module seen by the ownership collector: count and trace views
 * of a control block (watches, producer, token, error, source, payload), its
 * quiescence, the admission rules and the adapter families (plain, with
 * preparation, with stepped completion) that let a collector reclaim a
 * future. The block itself is defined in future_internal.h. */
#include <tuz/future.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "concurrency/future_internal.h"
#include "core/core_internal.h"
#include "core/ownership_adapter.h"

namespace {

[[noreturn]] void brokenContract() { abort(); }

bool traceWatch(const WatchRec *w, tuzownershipvisitor visitor, ptr context)
{
    if (!w->linked || w->notifying)
        return false;
    if (w->kind == kKindPolicyV1) {
        auto *p = static_cast<const xfuturewatchownershipv1 *>(w->traceOrPolicy);
        return visitor(tuzownershipref{ w->data, p->Ops }, context);
    }
    if (w->kind == kKindPolicyV2) {
        auto *p = static_cast<const xfuturewatchownershipv2 *>(w->traceOrPolicy);
        tuzownershipref r = p->Reference(w->data);
        return !r.Data || visitor(r, context);
    }
    if (w->traceOrPolicy) {
        auto trace = reinterpret_cast<xfutureownershiptrace>(const_cast<void *>(w->traceOrPolicy));
        return trace(w->data, visitor, context);
    }
    return true;
}

/* Count and edges read the block under its mutex, refusing a block that is
 * cancelling or cleared. */
struct FutureSpec {
    using Type = xfuture;
    static bool certified(xfuture *) { return true; }

    static bool busy(xfuture *b)
    {
        TuzMutexGuard lock(&b->mutex);
        return !b->cleared && (b->cancelling || tuzCancelBusy(b->token));
    }

    static bool count(const xfuture *cb, size_t *count)
    {
        xfuture *b = const_cast<xfuture *>(cb);
        TuzMutexGuard lock(&b->mutex);
        if (b->cancelling || b->cleared)
            return false;
        return tuzOwnershipCountRead(&b->total, count);
    }

    static bool edges(xfuture *b, tuzownershipvisitor visitor, ptr context)
    {
        TuzMutexGuard lock(&b->mutex);
        if (b->cancelling || b->cleared)
            return false;
        for (const WatchRec *w = b->head; w; w = w->next)
            if (!traceWatch(w, visitor, context))
                return false;
        if (b->producer.Data && !visitor(b->producer, context))
            return false;
        if (b->token && !visitor(tuzCancelOwnership(b->token), context))
            return false;
        if (b->error && !visitor(tuzErrorOwnership(b->error), context))
            return false;
        if (b->source && !visitor(tuzFutureOwnership(b->source), context))
            return false;
        if (b->trace && !b->trace(b->value, visitor, context))
            return false;
        return true;
    }

    static bool hold(xfuture *b) { return tuzFutureRef(b) != nullptr; }
    static void drop(xfuture *b) { tuzFutureRelease(b); }

    static bool claim(xfuture *b, const void *token)
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&b->mutex);
        if (!token || b->cleared || b->claim)
            return false;
        b->claim = token;
        return true;
    }

    static void restore(xfuture *b, const void *token)
    {
        TuzMutexGuard lock(&b->mutex);
        if (b->claim != token)
            brokenContract();
        b->claim = nullptr;
    }

    static void clear(xfuture *b, const void *token)
    {
        TuzMutexGuard lock(&b->mutex);
        if (b->claim != token || b->head || b->cancelling || b->cleared)
            brokenContract();
        if (b->state.load(std::memory_order_relaxed) == XFUTURE_PENDING)
            tuzCancelMarkRequested(b->token);
        b->state.store(XFUTURE_CLOSED, std::memory_order_release);
        b->cleared = true;
        tuzCondBroadcast(&b->cond);
    }

    static bool finish(xfuture *b, const void *token);

    static bool ready(xfuture *b)
    {
        TuzMutexGuard lock(&b->mutex);
        return !b->head && !b->cancelling;
    }

    static tuzownershipprepareresult prepare(xfuture *b, const void *token)
    {
        if (!token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return ready(b) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }

    static tuzownershipfinishresult step(xfuture *b, const void *token)
    {
        if (!ready(b))
            return TUZ_OWNERSHIP_FINISH_BUSY;
        return finish(b, token) ? TUZ_OWNERSHIP_FINISH_READY : TUZ_OWNERSHIP_FINISH_FAILED;
    }
};

bool FutureSpec::finish(xfuture *b, const void *token)
{
    ptr value;
    xfuturefreeproc destroy;
    ptr context;
    xfuture *source;
    xerror *error;
    xcancel *cancel;
    tuzownershipref producer;
    const xfutureproducerownershipv1 *producerPolicy;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&b->mutex);
        if (b->claim != token || !b->cleared)
            brokenContract();
        value = b->value;
        destroy = b->destroy;
        context = b->destroyContext;
        source = b->source;
        error = b->error;
        cancel = b->token;
        producer = b->producer;
        producerPolicy = b->producerPolicy;
        b->value = nullptr;
        b->destroy = nullptr;
        b->destroyContext = nullptr;
        b->trace = nullptr;
        b->payloadPolicy = nullptr;
        b->source = nullptr;
        b->error = nullptr;
        b->token = nullptr;
        b->producer = tuzownershipref{ nullptr, nullptr };
        b->producerPolicy = nullptr;
        b->capability = nullptr;
    }
    if (destroy)
        destroy(value, context);
    if (producerPolicy) {
        TuzErrorAside aside;
        producerPolicy->Drop(const_cast<void *>(producer.Data));
    }
    tuzErrorFree(error);
    tuzCancelDestroy(cancel);
    tuzFutureRelease(source);
    return true;
}

using Future = tuz::core::Ownership<FutureSpec>;

template <class T>
bool listed(const T *p, const T *const *list, size_t count)
{
    if (!p || !list)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (list[i] == p)
            return true;
    return false;
}

bool admissible(tuzownershipref ref, const xfutureownershipadmissionv1 &a)
{
    if (ref.Ops != &Future::kOps || !ref.Data)
        return false;
    xfuture *b = Future::of(ref.Data);
    xcancel *token;
    {
        TuzMutexGuard lock(&b->mutex);
        if (b->cancelling || b->cleared || __atomic_load_n(&b->total, __ATOMIC_ACQUIRE) <= 0)
            return false;
        for (const WatchRec *w = b->head; w; w = w->next) {
            if (!w->linked || w->notifying || !w->phased)
                return false;
            if (w->kind == kKindPolicyV1) {
                if (!listed(static_cast<const xfuturewatchownershipv1 *>(w->traceOrPolicy),
                            a.Watches, a.WatchCount))
                    return false;
            } else if (w->kind == kKindPolicyV2) {
                if (!listed(static_cast<const xfuturewatchownershipv2 *>(w->traceOrPolicy),
                            a.ProjectedWatches, a.ProjectedWatchCount))
                    return false;
            } else {
                return false;
            }
        }
        if (b->producerPolicy && !listed(b->producerPolicy, a.Producers, a.ProducerCount))
            return false;
        if (b->destroy) {
            const xfuturepayloadownershipv1 *p = b->payloadPolicy;
            if (!listed(p, a.Payloads, a.PayloadCount) || p->Drop != b->destroy ||
                p->Trace != b->trace || b->destroyContext)
                return false;
        }
        token = b->token;
    }
    return tuzCancelOwnershipAdapterV2(tuzCancelOwnership(token), a.CancelWatches,
                                       a.CancelWatchCount, nullptr) != nullptr;
}

} // namespace

extern "C" {

tuzownershipref tuzFutureOwnership(const xfuture *future)
{
    return Future::ref(future);
}

tuzownershipref tuzPromiseOwnership(const xpromise *promise)
{
    return tuzFutureOwnership(blockOf(const_cast<xpromise *>(promise)));
}

const tuzownershipquiescencev1 *tuzFutureOwnershipQuiescenceV1Get(void) { return &Future::kQuiescence; }

const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV1(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount)
{
    xfutureownershipadmissionv1 a = {};
    a.size = sizeof(a);
    a.Payloads = payloads;
    a.PayloadCount = payloadCount;
    return admissible(ref, a) ? &Future::kAdapter : nullptr;
}

const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV2(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount,
    const xfutureproducerownershipv1 *const *producers, size_t producerCount)
{
    xfutureownershipadmissionv1 a = {};
    a.size = sizeof(a);
    a.Payloads = payloads;
    a.PayloadCount = payloadCount;
    a.Producers = producers;
    a.ProducerCount = producerCount;
    return admissible(ref, a) ? &Future::kAdapter : nullptr;
}

const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV3(
    tuzownershipref ref, const xfuturepayloadownershipv1 *const *payloads, size_t payloadCount,
    const xfutureproducerownershipv1 *const *producers, size_t producerCount,
    const xfuturewatchownershipv1 *const *watches, size_t watchCount,
    const tuzownershippreparationv1 **preparation)
{
    xfutureownershipadmissionv1 a = {};
    a.size = sizeof(a);
    a.Payloads = payloads;
    a.PayloadCount = payloadCount;
    a.Producers = producers;
    a.ProducerCount = producerCount;
    a.Watches = watches;
    a.WatchCount = watchCount;
    if (!admissible(ref, a))
        return nullptr;
    if (preparation)
        *preparation = &Future::kPreparation;
    return &Future::kAdapter;
}

const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV4(
    tuzownershipref ref, const xfutureownershipadmissionv1 *admission,
    const tuzownershippreparationv1 **preparation)
{
    if (!admission || admission->size != sizeof(xfutureownershipadmissionv1) ||
        !admissible(ref, *admission))
        return nullptr;
    if (preparation)
        *preparation = &Future::kPreparation;
    return &Future::kAdapter;
}

const tuzownershipadapterv1 *tuzFutureOwnershipAdapterV5(
    tuzownershipref ref, const xfutureownershipadmissionv1 *admission,
    const tuzownershippreparationv1 **preparation, const tuzownershipfinishv1 **completion)
{
    if (!admission || admission->size != sizeof(xfutureownershipadmissionv1) ||
        !admissible(ref, *admission))
        return nullptr;
    if (preparation)
        *preparation = &Future::kPreparation;
    if (completion)
        *completion = &Future::kCompletion;
    return &Future::kSteppedAdapter;
}

} // extern "C"
