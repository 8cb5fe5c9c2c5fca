/* Cancellation tokens and watches. A token keeps a retained parent and a list
 * of watch links; a watch is one allocation with one link per token of its
 * chain, so a request on any ancestor reaches it. Callbacks never run under a
 * token or watch mutex; the watch's claim flag makes one thread the runner,
 * and its condition lets Unwatch join a callback running on another thread.
 * Every count change happens inside an ownership mutation scope. */
#include <tuz/cancel.h>
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/thread.h>

#include <atomic>
#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"

struct CancelLink {
    CancelLink *next;
    xcancelwatch *watch;
    xcancel *token;
    bool linked;
};

struct xcancel {
    volatile int32_t refs;
    std::atomic<uint32_t> requested;
    xmutex mutex;
    xcancel *parent;
    CancelLink *watches;
    uint64_t dispatching;
    const void *claim;
    bool cleared;
};

struct xcancelwatch {
    volatile int32_t refs;
    std::atomic<uint32_t> triggered;
    xmutex mutex;
    xcond cond;
    xcancel *token;
    xcancelproc proc;
    ptr data;
    uint32_t links;
    bool armed;
    bool claimed;
    bool running;
    bool runningKnown;
    bool unwatched;
    bool releaseDeferred;
    bool accepted;
    bool cleared;
    uint64_t runningThread;
    uint64_t pins;
    const xcancelwatchownershipv1 *policy;
    const void *claim;
    // followed by one CancelLink per token of the chain
};

static inline CancelLink *linkAt(xcancelwatch *w, uint32_t i)
{
    return reinterpret_cast<CancelLink *>(w + 1) + i;
}

namespace {


bool retainToken(xcancel *t)
{
    TuzMutationScope scope;
    if (t->cleared)
        return false;
    return tuzRefTryRetain(&t->refs) > 0;
}

xcancel *newToken(xcancel *parent)
{
    auto *t = static_cast<xcancel *>(tuzCallocAt(1, sizeof(xcancel), TUZ_HERE));
    if (!t)
        return nullptr;
    if (!tuzMutexInit(&t->mutex)) {
        tuzFree(t);
        return nullptr;
    }
    t->refs = 1;
    t->parent = parent;
    return t;
}

// Claim rule: the first thread that finds the watch armed and triggered runs it.
bool claimLocked(xcancelwatch *w)
{
    if (!w->armed || w->unwatched || w->cleared || !w->triggered.load(std::memory_order_acquire) ||
        w->claimed)
        return false;
    w->claimed = true;
    w->running = true;
    w->runningKnown = true;
    w->runningThread = tuzThreadCurrentId();
    return true;
}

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

} // namespace

extern "C" {

bool tuzCancelWatchPolicyValid(const xcancelwatchownershipv1 *p)
{
    return p && p->size == sizeof(xcancelwatchownershipv1) && p->Notify && p->Drop && p->Ops &&
           p->Ops->Count && p->Ops->Trace;
}

xcancel *tuzCancelCreate(void) { return newToken(nullptr); }

xcancel *tuzCancelChild(xcancel *parent)
{
    if (!parent)
        return newToken(nullptr);
    if (!retainToken(parent)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xcancel *t = newToken(parent);
    if (!t)
        tuzCancelDestroy(parent);
    return t;
}

xcancel *tuzCancelRef(xcancel *token)
{
    if (!token || !retainToken(token)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return token;
}

void tuzCancelDestroy(xcancel *token)
{
    // Walks up the chain iteratively so a deep chain frees without recursion.
    while (token) {
        int32_t left;
        {
            TuzMutationScope scope;
            left = tuzRefTryRelease(&token->refs);
        }
        if (left != 0)
            return;
        xcancel *parent = token->parent;
        tuzMutexUnit(&token->mutex);
        tuzFree(token);
        token = parent;
    }
}

bool tuzCancelRequested(const xcancel *token)
{
    for (const xcancel *t = token; t; t = t->parent)
        if (t->requested.load(std::memory_order_acquire))
            return true;
    return false;
}

bool tuzCancelRequest(xcancel *token)
{
    if (!token) {
        tuzRaiseArgument();
        return false;
    }
    CancelLink *detached;
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&token->mutex);
        if (token->cleared) {
            tuzRaiseState();
            return false;
        }
        if (token->requested.load(std::memory_order_relaxed))
            return false;
        if (tuzRefTryRetain(&token->refs) < 0) {
            tuzRaiseState();
            return false;
        }
        token->dispatching++;
        token->requested.store(1, std::memory_order_release);
        detached = token->watches;
        token->watches = nullptr;
        for (CancelLink *l = detached; l; l = l->next) {
            l->linked = false;
            tuzRefTryRetain(&l->watch->refs);
            TuzMutexGuard wl(&l->watch->mutex);
            l->watch->pins++;
        }
    }
    // Newest registration first. The next pointer is read before the pass lets
    // go of the watch: once unpinned its memory may be freed.
    CancelLink *l = detached;
    while (l) {
        CancelLink *next = l->next;
        xcancelwatch *w = l->watch;
        bool run = false;
        xcancelproc proc = nullptr;
        ptr data = nullptr;
        {
            TuzMutationScope scope;
            TuzMutexGuard wl(&w->mutex);
            if (!w->unwatched && !w->triggered.load(std::memory_order_relaxed)) {
                w->triggered.store(1, std::memory_order_release);
                run = claimLocked(w);
                proc = w->proc;
                data = w->data;
            }
        }
        if (run)
            tuzCancelDispatch(w, proc, data);
        {
            TuzMutexGuard wl(&w->mutex);
            w->pins--;
        }
        tuzCancelWatchRelease(w);
        l = next;
    }
    {
        TuzMutexGuard lock(&token->mutex);
        token->dispatching--;
    }
    tuzCancelDestroy(token);
    return true;
}

xcancelwatch *tuzCancelWatchAdd(xcancel *token, xcancelproc procedure, ptr data,
                                const xcancelwatchownershipv1 *policy)
{
    if (!token || !procedure) {
        tuzRaiseArgument();
        return nullptr;
    }
    xcancelwatch *w = nullptr;
    bool run = false;
    {
        TuzMutationScope scope;
        if (token->cleared || tuzRefTryRetain(&token->refs) < 0) {
            tuzRaiseArgument();
            return nullptr;
        }
        uint64_t n = 0;
        for (xcancel *t = token; t; t = t->parent)
            ++n;
        if (n > UINT32_MAX) {
            tuzRaiseSizeOverflow();
            tuzCancelDestroy(token);
            return nullptr;
        }
        size_t size = sizeof(xcancelwatch) + (size_t)n * sizeof(CancelLink);
        w = static_cast<xcancelwatch *>(tuzCallocAt(1, size, TUZ_HERE));
        if (!w) {
            tuzCancelDestroy(token);
            return nullptr;
        }
        if (!tuzMutexInit(&w->mutex)) {
            tuzFree(w);
            tuzCancelDestroy(token);
            return nullptr;
        }
        if (!tuzCondInit(&w->cond)) {
            tuzMutexUnit(&w->mutex);
            tuzFree(w);
            tuzCancelDestroy(token);
            return nullptr;
        }
        w->refs = 1;
        w->token = token;
        w->proc = procedure;
        w->data = data;
        w->policy = policy;
        w->links = (uint32_t)n;
        uint32_t i = 0;
        for (xcancel *t = token; t; t = t->parent, ++i) {
            CancelLink *l = linkAt(w, i);
            l->watch = w;
            l->token = t;
            TuzMutexGuard lock(&t->mutex);
            if (t->requested.load(std::memory_order_relaxed)) {
                w->triggered.store(1, std::memory_order_release);
                continue;
            }
            l->next = t->watches;
            t->watches = l;
            l->linked = true;
        }
        TuzMutexGuard wl(&w->mutex);
        w->armed = true;
        run = claimLocked(w);
    }
    if (run)
        tuzCancelDispatch(w, procedure, data);
    return w;
}

void tuzCancelDispatch(xcancelwatch *watch, xcancelproc procedure, ptr data)
{
    if (watch->policy) {
        procedure(data);
    } else {
        TuzMutationScope scope;
        procedure(data);
    }
    bool deferred;
    {
        TuzMutexGuard wl(&watch->mutex);
        watch->running = false;
        watch->runningKnown = false;
        deferred = watch->releaseDeferred;
        watch->releaseDeferred = false;
        tuzCondBroadcast(&watch->cond);
    }
    if (deferred)
        tuzCancelWatchRelease(watch);
}

xcancelwatch *tuzCancelWatch(xcancel *token, xcancelproc procedure, ptr data)
{
    return tuzCancelWatchAdd(token, procedure, data, nullptr);
}

xcancelwatch *tuzCancelWatchOwnedV1(xcancel *token, ptr data, const xcancelwatchownershipv1 *policy)
{
    if (!token || !data || !tuzCancelWatchPolicyValid(policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzCancelWatchAdd(token, policy->Notify, data, policy);
}

bool tuzCancelTriggered(const xcancelwatch *watch)
{
    if (!watch) {
        tuzRaiseArgument();
        return false;
    }
    return watch->triggered.load(std::memory_order_acquire) != 0;
}

void tuzCancelWatchRelease(xcancelwatch *watch)
{
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(&watch->refs);
    }
    if (left != 0)
        return;
    xcancel *token = watch->token;
    const xcancelwatchownershipv1 *policy = watch->policy;
    ptr data = watch->data;
    bool cleared = watch->cleared;
    tuzCondUnit(&watch->cond);
    tuzMutexUnit(&watch->mutex);
    tuzFree(watch);
    // A cleared watch already handed Data and the token to the collector.
    if (cleared)
        return;
    if (policy) {
        TuzErrorKeep keep;
        policy->Drop(data);
    }
    tuzCancelDestroy(token);
}

bool tuzCancelWatchRetain(xcancelwatch *watch)
{
    TuzMutationScope scope;
    return watch && tuzRefTryRetain(&watch->refs) > 0;
}

bool tuzCancelWatchRunningHere(xcancelwatch *watch)
{
    if (!watch)
        return false;
    TuzMutexGuard wl(&watch->mutex);
    return watch->running && watch->runningKnown && watch->runningThread == tuzThreadCurrentId();
}

bool tuzCancelWatchRemove(xcancelwatch *watch)
{
    if (!watch)
        return true;
    bool was;
    {
        TuzMutationScope scope;
        if (tuzRefTryRetain(&watch->refs) < 0) {
            tuzRaiseArgument();
            return false;
        }
        TuzMutexGuard wl(&watch->mutex);
        was = watch->unwatched;
        watch->unwatched = true;
    }
    if (!was) {
        for (uint32_t i = 0; i < watch->links; ++i) {
            CancelLink *l = linkAt(watch, i);
            xcancel *t = l->token;
            if (!t)
                continue;
            TuzMutationScope scope;
            TuzMutexGuard lock(&t->mutex);
            if (!l->linked)
                continue;
            CancelLink **at = &t->watches;
            while (*at && *at != l)
                at = &(*at)->next;
            if (*at)
                *at = l->next;
            l->linked = false;
        }
        TuzMutexGuard wl(&watch->mutex);
        watch->accepted = true;
    }
    bool accepted;
    bool dropRegistration = false;
    {
        TuzMutexGuard wl(&watch->mutex);
        bool here = watch->running && watch->runningKnown &&
                    watch->runningThread == tuzThreadCurrentId();
        if (here && !was) {
            // The callback unwatches itself: the registration goes when it returns.
            watch->releaseDeferred = true;
            accepted = true;
        } else if (here) {
            // Another thread's Unwatch came first and is joining this very
            // callback: waiting here would wait for itself.
            accepted = watch->accepted;
        } else {
            while (watch->running)
                tuzCondWait(&watch->cond, &watch->mutex);
            accepted = watch->accepted;
            dropRegistration = !was;
        }
    }
    if (dropRegistration)
        tuzCancelWatchRelease(watch);
    tuzCancelWatchRelease(watch);
    return accepted;
}

void tuzCancelUnwatch(xcancelwatch *watch) { (void)tuzCancelWatchRemove(watch); }

bool tuzCancelUnwatchChecked(xcancelwatch *watch) { return tuzCancelWatchRemove(watch); }

} // extern "C"

/* ---- ownership views ---------------------------------------------------- */

namespace {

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

const tuzownershipops kTokenOps = { tokenCount, tokenTrace };
const tuzownershipops kWatchOps = { watchCount, watchTrace };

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

const tuzownershipquiescencev1 kTokenQuiescence = { sizeof(tuzownershipquiescencev1), &kTokenOps,
                                                    tokenBusy };
const tuzownershipquiescencev1 kWatchQuiescence = { sizeof(tuzownershipquiescencev1), &kWatchOps,
                                                    watchBusy };

[[noreturn]] void brokenContract() { abort(); }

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

void tokenRestore(const void *data, const void *token)
{
    xcancel *t = tokenOf(data);
    TuzMutexGuard lock(&t->mutex);
    if (t->claim && t->claim != token)
        brokenContract();
    t->claim = nullptr;
}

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

tuzownershipprepareresult tokenPrepare(const void *data, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return tokenReady(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

const tuzownershipadapterv1 kTokenAdapterV1 = {
    sizeof(tuzownershipadapterv1), tokenHold, tokenDrop, tokenClaimV1, tokenRestore, nullptr,
    tokenClearV1, nullptr,
};
const tuzownershipadapterv1 kTokenAdapterV2 = {
    sizeof(tuzownershipadapterv1), tokenHold, tokenDrop, tokenClaimV2, tokenRestore, nullptr,
    tokenClearV2, tokenFinishV2,
};
const tuzownershipadapterv1 kTokenAdapterV3 = {
    sizeof(tuzownershipadapterv1), tokenHold, tokenDrop, tokenClaimV2, tokenRestore, nullptr,
    tokenClearV3, nullptr,
};
const tuzownershippreparationv1 kTokenPreparation = { sizeof(tuzownershippreparationv1),
                                                      &kTokenAdapterV2, tokenReady, tokenPrepare };
const tuzownershipfinishv1 kTokenCompletion = { sizeof(tuzownershipfinishv1), &kTokenAdapterV3,
                                                tokenStep };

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

void watchRestore(const void *data, const void *token)
{
    xcancelwatch *w = watchOf(data);
    TuzMutexGuard wl(&w->mutex);
    if (w->claim && w->claim != token)
        brokenContract();
    w->claim = nullptr;
}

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
        TuzErrorKeep keep;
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

tuzownershipprepareresult watchPrepare(const void *data, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return watchReady(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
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
    sizeof(tuzownershipadapterv1), watchHold, watchDrop, watchClaim, watchRestore, nullptr,
    watchClearV1, watchFinish,
};
const tuzownershipadapterv1 kWatchAdapterV2 = {
    sizeof(tuzownershipadapterv1), watchHold, watchDrop, watchClaim, watchRestore, nullptr,
    watchClearV2, nullptr,
};
const tuzownershippreparationv1 kWatchPreparation = { sizeof(tuzownershippreparationv1),
                                                      &kWatchAdapterV1, watchReady, watchPrepare };
const tuzownershipfinishv1 kWatchCompletion = { sizeof(tuzownershipfinishv1), &kWatchAdapterV2,
                                                watchStep };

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
