/* The cancellation module seen by the ownership collector: count and trace
 * views of tokens and watches, their quiescence, and the adapter families
 * (claim, clear, finish; with preparation or stepped completion) that let a
 * collector reclaim a token or an owned watch. The objects themselves are
 * defined in cancel_internal.h and managed by cancel.cpp. */
#include <tuz/cancel.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"

namespace {

bool watchQuiescentLocked(const xcancelwatch *w)
{
    return w->armed && !w->running && w->pins == 0 && !w->releaseDeferred && !w->cleared &&
           (!w->unwatched || (w->policy && w->accepted));
}

bool watchRetiredLocked(const xcancelwatch *w)
{
    return w->unwatched && w->accepted && !w->running && w->pins == 0 && !w->releaseDeferred;
}

bool policyListed(const xcancelwatchownershipv1 *p, const xcancelwatchownershipv1 *const *list,
                  size_t count)
{
    if (!p || !list)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (list[i] == p)
            return tuzCancelWatchPolicyValid(p);
    return false;
}

bool tokenCount(const void *data, size_t *count)
{
    auto *t = static_cast<xcancel *>(const_cast<void *>(data));
    if (!t || !count)
        return false;
    TuzMutexGuard lock(&t->mutex);
    if (t->dispatching || t->cleared)
        return false;
    return tuzOwnershipCountRead(&t->refs, count);
}

bool tokenTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    auto *t = static_cast<xcancel *>(const_cast<void *>(data));
    if (!t || !visitor)
        return false;
    xcancel *parent;
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->dispatching || t->cleared)
            return false;
        parent = t->parent;
    }
    return !parent || visitor(tuzCancelOwnership(parent), context);
}

bool watchCount(const void *data, size_t *count)
{
    auto *w = static_cast<xcancelwatch *>(const_cast<void *>(data));
    if (!w || !count)
        return false;
    TuzMutexGuard wl(&w->mutex);
    if (!watchQuiescentLocked(w))
        return false;
    return tuzOwnershipCountRead(&w->refs, count);
}

bool watchTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    auto *w = static_cast<xcancelwatch *>(const_cast<void *>(data));
    if (!w || !visitor)
        return false;
    if (w->cleared)
        return true;
    if (!visitor(tuzCancelOwnership(w->token), context))
        return false;
    if (w->policy)
        return visitor(tuzownershipref{ w->data, w->policy->Ops }, context);
    return true;
}

const tuzownershipops kTokenOps = {.Count = tokenCount, .Trace = tokenTrace};
const tuzownershipops kWatchOps = {.Count = watchCount, .Trace = watchTrace};

xcancel *tokenOf(const void *data) { return static_cast<xcancel *>(const_cast<void *>(data)); }
xcancelwatch *watchOf(const void *data)
{
    return static_cast<xcancelwatch *>(const_cast<void *>(data));
}

bool watchBusy(const void *data)
{
    xcancelwatch *w = watchOf(data);
    TuzMutexGuard wl(&w->mutex);
    return !w->cleared && (w->running || w->pins || w->releaseDeferred);
}

bool tokenBusy(const void *data)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    if (t->cleared)
        return false;
    if (t->dispatching)
        return true;
    for (CancelLink *l = t->watches; l; l = l->next)
        if (watchBusy(l->watch))
            return true;
    return false;
}

const tuzownershipquiescencev1 kTokenQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kTokenOps,
    .Busy = tokenBusy,
};
const tuzownershipquiescencev1 kWatchQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kWatchOps,
    .Busy = watchBusy,
};

[[noreturn]] void brokenContract() { abort(); }

// Restore and Prepare read the same for tokens and watches: both keep their
// claim under their own mutex, and Ready says whether Finish may run.
template <class Object>
void restoreClaim(Object *o, const void *token)
{
    TuzMutexGuard lock(&o->mutex);
    if (o->claim && o->claim != token)
        brokenContract();
    o->claim = nullptr;
}

template <bool (*Ready)(const void *)>
tuzownershipprepareresult prepareWhenReady(const void *data, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return Ready(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

// Token adapter versions: 1 plain, 2 with preparation, 3 with completion.
bool tokenHold(const void *data) { return tuzCancelRef(tokenOf(data)) != nullptr; }
void tokenDrop(const void *data) { tuzCancelDestroy(tokenOf(data)); }

bool tokenClaimV1(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    return token && !t->watches;
}

bool tokenClaimV2(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    TuzMutationScope scope;
    TuzMutexGuard lock(&t->mutex);
    if (!token || t->cleared || t->dispatching || t->claim)
        return false;
    t->claim = token;
    return true;
}

void tokenRestore(const void *data, const void *token) { restoreClaim(tokenOf(data), token); }

void tokenClearV1(const void *, const void *) {}

void tokenClearV2(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    if (t->claim != token || t->watches || t->dispatching || t->cleared)
        brokenContract();
    t->cleared = true;
}

void tokenClearV3(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    if (t->claim != token || t->dispatching || t->cleared)
        brokenContract();
    t->cleared = true;
}

// Detaches the parent edge of a cleared token and gives it back.
bool tokenReleaseParent(xcancel *t, const void *token)
{
    xcancel *parent;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&t->mutex);
        if (t->claim != token || !t->cleared)
            brokenContract();
        parent = t->parent;
        t->parent = nullptr;
    }
    tuzCancelDestroy(parent);
    return true;
}

bool tokenFinishV2(const void *data, const void *token)
{
    return tokenReleaseParent(tokenOf(data), token);
}

tuzownershipfinishresult tokenStep(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->claim != token || !t->cleared)
            brokenContract();
        if (t->watches || t->dispatching)
            return TUZ_OWNERSHIP_FINISH_BUSY;
    }
    tokenReleaseParent(t, token);
    return TUZ_OWNERSHIP_FINISH_READY;
}

bool tokenReady(const void *data)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    return !t->watches && !t->dispatching;
}

const tuzownershipadapterv1 kTokenAdapterV1 = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = tokenHold,
    .Drop = tokenDrop,
    .Claim = tokenClaimV1,
    .Restore = tokenRestore,
    .Finalize = nullptr,
    .Clear = tokenClearV1,
    .Finish = nullptr,
};
const tuzownershipadapterv1 kTokenAdapterV2 = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = tokenHold,
    .Drop = tokenDrop,
    .Claim = tokenClaimV2,
    .Restore = tokenRestore,
    .Finalize = nullptr,
    .Clear = tokenClearV2,
    .Finish = tokenFinishV2,
};
const tuzownershipadapterv1 kTokenAdapterV3 = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = tokenHold,
    .Drop = tokenDrop,
    .Claim = tokenClaimV2,
    .Restore = tokenRestore,
    .Finalize = nullptr,
    .Clear = tokenClearV3,
    .Finish = nullptr,
};
const tuzownershippreparationv1 kTokenPreparation = {
    .size = sizeof(tuzownershippreparationv1),
    .Adapter = &kTokenAdapterV2,
    .Ready = tokenReady,
    .Prepare = prepareWhenReady<tokenReady>,
};
const tuzownershipfinishv1 kTokenCompletion = {
    .size = sizeof(tuzownershipfinishv1),
    .Adapter = &kTokenAdapterV3,
    .Step = tokenStep,
};

// Admission of a token: the V2/V3 forms allow quiescent allowlisted watches.
bool tokenAdmissible(tuzownershipref ref, bool allowWatches,
                     const xcancelwatchownershipv1 *const *policies, size_t count)
{
    if (ref.Ops != &kTokenOps || !ref.Data)
        return false;
    xcancel *t = tokenOf(ref.Data);
    TuzMutexGuard lock(&t->mutex);
    if (t->dispatching || t->cleared || __atomic_load_n(&t->refs, __ATOMIC_ACQUIRE) <= 0)
        return false;
    for (CancelLink *l = t->watches; l; l = l->next) {
        if (!allowWatches)
            return false;
        xcancelwatch *w = l->watch;
        TuzMutexGuard wl(&w->mutex);
        if (!watchQuiescentLocked(w) || w->unwatched || !policyListed(w->policy, policies, count))
            return false;
    }
    return true;
}

bool watchHold(const void *data)
{
    xcancelwatch *w = watchOf(data);
    TuzMutationScope scope;
    TuzMutexGuard wl(&w->mutex);
    return !w->cleared && tuzRefTryRetain(&w->refs) > 0;
}

void watchDrop(const void *data) { tuzCancelWatchRelease(watchOf(data)); }

bool watchClaim(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    TuzMutationScope scope;
    TuzMutexGuard wl(&w->mutex);
    if (!token || !watchQuiescentLocked(w) || w->claim)
        return false;
    w->claim = token;
    return true;
}

void watchRestore(const void *data, const void *token) { restoreClaim(watchOf(data), token); }

void watchClearV1(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    TuzMutexGuard wl(&w->mutex);
    if (w->claim != token || !watchRetiredLocked(w) || w->cleared)
        brokenContract();
    w->cleared = true;
}

void watchClearV2(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    TuzMutexGuard wl(&w->mutex);
    if (w->claim != token || !watchQuiescentLocked(w))
        brokenContract();
    w->cleared = true;
}

// Hands the cleared watch's Data back through Drop and releases its token.
bool watchFinish(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    ptr owned;
    xcancel *t;
    {
        TuzMutationScope scope;
        TuzMutexGuard wl(&w->mutex);
        if (w->claim != token || !w->cleared)
            brokenContract();
        owned = w->data;
        t = w->token;
        w->data = nullptr;
        w->token = nullptr;
    }
    if (owned && w->policy) {
        TuzErrorAside aside;
        w->policy->Drop(owned);
    }
    tuzCancelDestroy(t);
    return true;
}

bool watchReady(const void *data)
{
    xcancelwatch *w = watchOf(data);
    TuzMutexGuard wl(&w->mutex);
    return watchRetiredLocked(w);
}

tuzownershipfinishresult watchStep(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    {
        TuzMutexGuard wl(&w->mutex);
        if (w->claim != token || !w->cleared)
            brokenContract();
        if (!watchRetiredLocked(w))
            return TUZ_OWNERSHIP_FINISH_BUSY;
        if (!w->data && !w->token)
            return TUZ_OWNERSHIP_FINISH_READY;
    }
    watchFinish(data, token);
    return TUZ_OWNERSHIP_FINISH_READY;
}

const tuzownershipadapterv1 kWatchAdapterV1 = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = watchHold,
    .Drop = watchDrop,
    .Claim = watchClaim,
    .Restore = watchRestore,
    .Finalize = nullptr,
    .Clear = watchClearV1,
    .Finish = watchFinish,
};
const tuzownershipadapterv1 kWatchAdapterV2 = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = watchHold,
    .Drop = watchDrop,
    .Claim = watchClaim,
    .Restore = watchRestore,
    .Finalize = nullptr,
    .Clear = watchClearV2,
    .Finish = nullptr,
};
const tuzownershippreparationv1 kWatchPreparation = {
    .size = sizeof(tuzownershippreparationv1),
    .Adapter = &kWatchAdapterV1,
    .Ready = watchReady,
    .Prepare = prepareWhenReady<watchReady>,
};
const tuzownershipfinishv1 kWatchCompletion = {
    .size = sizeof(tuzownershipfinishv1),
    .Adapter = &kWatchAdapterV2,
    .Step = watchStep,
};

bool watchAdmissible(tuzownershipref ref, const xcancelwatchownershipv1 *const *policies,
                     size_t count)
{
    if (ref.Ops != &kWatchOps || !ref.Data)
        return false;
    xcancelwatch *w = watchOf(ref.Data);
    TuzMutexGuard wl(&w->mutex);
    return watchQuiescentLocked(w) && __atomic_load_n(&w->refs, __ATOMIC_ACQUIRE) > 0 &&
           policyListed(w->policy, policies, count) && w->proc == w->policy->Notify && w->data;
}

} // namespace

extern "C" {

tuzownershipref tuzCancelOwnership(const xcancel *token)
{
    return token ? tuzownershipref{ token, &kTokenOps } : tuzownershipref{ nullptr, nullptr };
}

tuzownershipref tuzCancelWatchOwnership(const xcancelwatch *watch)
{
    return watch ? tuzownershipref{ watch, &kWatchOps } : tuzownershipref{ nullptr, nullptr };
}

const tuzownershipquiescencev1 *tuzCancelOwnershipQuiescenceV1Get(void) { return &kTokenQuiescence; }
const tuzownershipquiescencev1 *tuzCancelWatchOwnershipQuiescenceV1Get(void)
{
    return &kWatchQuiescence;
}

bool tuzCancelBusy(const xcancel *token) { return token && tokenBusy(token); }

void tuzCancelMarkRequested(xcancel *token)
{
    if (token)
        token->requested.store(1, std::memory_order_release);
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV1(tuzownershipref ref)
{
    return tokenAdmissible(ref, false, nullptr, 0) ? &kTokenAdapterV1 : nullptr;
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (!tokenAdmissible(ref, true, policies, count))
        return nullptr;
    if (preparation)
        *preparation = &kTokenPreparation;
    return &kTokenAdapterV2;
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV3(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion)
{
    if (!tokenAdmissible(ref, true, policies, count))
        return nullptr;
    if (completion)
        *completion = &kTokenCompletion;
    return &kTokenAdapterV3;
}

const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV1(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (!watchAdmissible(ref, policies, count))
        return nullptr;
    if (preparation)
        *preparation = &kWatchPreparation;
    return &kWatchAdapterV1;
}

const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion)
{
    if (!watchAdmissible(ref, policies, count))
        return nullptr;
    if (completion)
        *completion = &kWatchCompletion;
    return &kWatchAdapterV2;
}

} // extern "C"
