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
            TUZ_ASSERT(l->linked && l->token == token);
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
        TuzErrorAside aside;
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
            TUZ_ASSERT(*at == l);  // a linked link is on its token's list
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
