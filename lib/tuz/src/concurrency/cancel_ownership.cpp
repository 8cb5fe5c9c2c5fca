/* The cancellation module seen by the ownership collector: count and trace
 * views of tokens and watches, their quiescence, and the adapter families
 * (claim, clear, finish; with preparation or stepped completion) that let a
 * collector reclaim a token or an owned watch. The objects themselves are
 * defined in cancel_internal.h and managed by cancel.cpp. */
#include <tuz/cancel.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "core/ownership_adapter.h"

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

template <class Spec, class Object>
tuzownershipprepareresult prepareWhenReady(Object *o, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return Spec::ready(o) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

/* ---- watches ---- */

/* Count certifies a watch under its mutex; Trace reports a live one's token
 * and owned data. Its adapters differ in Clear: 1 once retired (with a
 * preparation), 2 while quiescent (with a stepped completion). */
struct WatchSpec {
    using Type = xcancelwatch;
    static bool certified(xcancelwatch *) { return true; }

    static bool busy(xcancelwatch *w)
    {
        TuzMutexGuard wl(&w->mutex);
        return !w->cleared && (w->running || w->pins || w->releaseDeferred);
    }

    static bool count(xcancelwatch *w, size_t *count)
    {
        TuzMutexGuard wl(&w->mutex);
        if (!watchQuiescentLocked(w))
            return false;
        return tuzOwnershipCountRead(&w->refs, count);
    }

    static bool edges(xcancelwatch *w, tuzownershipvisitor visitor, ptr context)
    {
        if (w->cleared)
            return true;
        if (!visitor(tuzCancelOwnership(w->token), context))
            return false;
        if (w->policy)
            return visitor(tuzownershipref{ w->data, w->policy->Ops }, context);
        return true;
    }

    static bool hold(xcancelwatch *w)
    {
        TuzMutationScope scope;
        TuzMutexGuard wl(&w->mutex);
        return !w->cleared && tuzRefTryRetain(&w->refs) > 0;
    }

    static void drop(xcancelwatch *w) { tuzCancelWatchRelease(w); }

    static bool claim(xcancelwatch *w, const void *token)
    {
        TuzMutationScope scope;
        TuzMutexGuard wl(&w->mutex);
        if (!token || !watchQuiescentLocked(w) || w->claim)
            return false;
        w->claim = token;
        return true;
    }

    static void restore(xcancelwatch *w, const void *token) { restoreClaim(w, token); }

    // Hands the cleared watch's Data back through Drop and releases its token.
    static bool finish(xcancelwatch *w, const void *token)
    {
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

    static bool ready(xcancelwatch *w)
    {
        TuzMutexGuard wl(&w->mutex);
        return watchRetiredLocked(w);
    }

    static tuzownershipprepareresult prepare(xcancelwatch *w, const void *token)
    {
        return prepareWhenReady<WatchSpec>(w, token);
    }

    static tuzownershipfinishresult step(xcancelwatch *w, const void *token)
    {
        {
            TuzMutexGuard wl(&w->mutex);
            if (w->claim != token || !w->cleared)
                brokenContract();
            if (!watchRetiredLocked(w))
                return TUZ_OWNERSHIP_FINISH_BUSY;
            if (!w->data && !w->token)
                return TUZ_OWNERSHIP_FINISH_READY;
        }
        finish(w, token);
        return TUZ_OWNERSHIP_FINISH_READY;
    }
};

struct WatchV1 : WatchSpec {
    static void clear(xcancelwatch *w, const void *token)
    {
        TuzMutexGuard wl(&w->mutex);
        if (w->claim != token || !watchRetiredLocked(w) || w->cleared)
            brokenContract();
        w->cleared = true;
    }
};

struct WatchV2 : WatchSpec {
    static void clear(xcancelwatch *w, const void *token)
    {
        TuzMutexGuard wl(&w->mutex);
        if (w->claim != token || !watchQuiescentLocked(w))
            brokenContract();
        w->cleared = true;
    }
};

using Watch = tuz::core::Ownership<WatchSpec>;

bool watchAdmissible(tuzownershipref ref, const xcancelwatchownershipv1 *const *policies,
                     size_t count)
{
    if (ref.Ops != &Watch::kOps || !ref.Data)
        return false;
    xcancelwatch *w = Watch::of(ref.Data);
    TuzMutexGuard wl(&w->mutex);
    return watchQuiescentLocked(w) && __atomic_load_n(&w->refs, __ATOMIC_ACQUIRE) > 0 &&
           policyListed(w->policy, policies, count) && w->proc == w->policy->Notify && w->data;
}

/* ---- tokens ---- */

/* Count and Trace certify a token under its mutex. Adapter versions: 1
 * plain, 2 with preparation, 3 with completion. */
struct TokenSpec {
    using Type = xcancel;
    static bool certified(xcancel *) { return true; }

    static bool busy(xcancel *t)
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->cleared)
            return false;
        if (t->dispatching)
            return true;
        for (CancelLink *l = t->watches; l; l = l->next)
            if (WatchSpec::busy(l->watch))
                return true;
        return false;
    }

    static bool count(xcancel *t, size_t *count)
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->dispatching || t->cleared)
            return false;
        return tuzOwnershipCountRead(&t->refs, count);
    }

    static bool edges(xcancel *t, tuzownershipvisitor visitor, ptr context)
    {
        xcancel *parent;
        {
            TuzMutexGuard lock(&t->mutex);
            if (t->dispatching || t->cleared)
                return false;
            parent = t->parent;
        }
        return !parent || visitor(tuzCancelOwnership(parent), context);
    }

    static bool hold(xcancel *t) { return tuzCancelRef(t) != nullptr; }
    static void drop(xcancel *t) { tuzCancelDestroy(t); }
    static void restore(xcancel *t, const void *token) { restoreClaim(t, token); }

    static bool claimOnce(xcancel *t, const void *token)
    {
        TuzMutationScope scope;
        TuzMutexGuard lock(&t->mutex);
        if (!token || t->cleared || t->dispatching || t->claim)
            return false;
        t->claim = token;
        return true;
    }

    // Detaches the parent edge of a cleared token and gives it back.
    static bool releaseParent(xcancel *t, const void *token)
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
};

/* A token without watches, claimed without a record and never cleared. */
struct TokenV1 : TokenSpec {
    static bool claim(xcancel *t, const void *token)
    {
        TuzMutexGuard lock(&t->mutex);
        return token && !t->watches;
    }
};

struct TokenV2 : TokenSpec {
    static bool claim(xcancel *t, const void *token) { return claimOnce(t, token); }

    static void clear(xcancel *t, const void *token)
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->claim != token || t->watches || t->dispatching || t->cleared)
            brokenContract();
        t->cleared = true;
    }

    static bool finish(xcancel *t, const void *token) { return releaseParent(t, token); }

    static bool ready(xcancel *t)
    {
        TuzMutexGuard lock(&t->mutex);
        return !t->watches && !t->dispatching;
    }

    static tuzownershipprepareresult prepare(xcancel *t, const void *token)
    {
        return prepareWhenReady<TokenV2>(t, token);
    }
};

struct TokenV3 : TokenSpec {
    static bool claim(xcancel *t, const void *token) { return claimOnce(t, token); }

    static void clear(xcancel *t, const void *token)
    {
        TuzMutexGuard lock(&t->mutex);
        if (t->claim != token || t->dispatching || t->cleared)
            brokenContract();
        t->cleared = true;
    }

    static tuzownershipfinishresult step(xcancel *t, const void *token)
    {
        {
            TuzMutexGuard lock(&t->mutex);
            if (t->claim != token || !t->cleared)
                brokenContract();
            if (t->watches || t->dispatching)
                return TUZ_OWNERSHIP_FINISH_BUSY;
        }
        releaseParent(t, token);
        return TUZ_OWNERSHIP_FINISH_READY;
    }
};

using Token = tuz::core::Ownership<TokenSpec>;

// Admission of a token: the V2/V3 forms allow quiescent allowlisted watches.
bool tokenAdmissible(tuzownershipref ref, bool allowWatches,
                     const xcancelwatchownershipv1 *const *policies, size_t count)
{
    if (ref.Ops != &Token::kOps || !ref.Data)
        return false;
    xcancel *t = Token::of(ref.Data);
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

} // namespace

extern "C" {

tuzownershipref tuzCancelOwnership(const xcancel *token)
{
    return Token::ref(token);
}

tuzownershipref tuzCancelWatchOwnership(const xcancelwatch *watch)
{
    return Watch::ref(watch);
}

const tuzownershipquiescencev1 *tuzCancelOwnershipQuiescenceV1Get(void) { return &Token::kQuiescence; }
const tuzownershipquiescencev1 *tuzCancelWatchOwnershipQuiescenceV1Get(void)
{
    return &Watch::kQuiescence;
}

bool tuzCancelBusy(const xcancel *token) { return token && TokenSpec::busy(const_cast<xcancel *>(token)); }

void tuzCancelMarkRequested(xcancel *token)
{
    if (token)
        token->requested.store(1, std::memory_order_release);
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV1(tuzownershipref ref)
{
    return tokenAdmissible(ref, false, nullptr, 0) ? &tuz::core::Adapter<TokenV1>::kAdapter : nullptr;
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (!tokenAdmissible(ref, true, policies, count))
        return nullptr;
    if (preparation)
        *preparation = &tuz::core::Adapter<TokenV2>::kPreparation;
    return &tuz::core::Adapter<TokenV2>::kAdapter;
}

const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV3(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion)
{
    if (!tokenAdmissible(ref, true, policies, count))
        return nullptr;
    if (completion)
        *completion = &tuz::core::Adapter<TokenV3>::kCompletion;
    return &tuz::core::Adapter<TokenV3>::kSteppedAdapter;
}

const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV1(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (!watchAdmissible(ref, policies, count))
        return nullptr;
    if (preparation)
        *preparation = &tuz::core::Adapter<WatchV1>::kPreparation;
    return &tuz::core::Adapter<WatchV1>::kAdapter;
}

const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion)
{
    if (!watchAdmissible(ref, policies, count))
        return nullptr;
    if (completion)
        *completion = &tuz::core::Adapter<WatchV2>::kCompletion;
    return &tuz::core::Adapter<WatchV2>::kSteppedAdapter;
}

} // extern "C"
