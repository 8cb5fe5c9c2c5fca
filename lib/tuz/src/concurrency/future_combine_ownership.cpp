/* Aggregate groups seen by the ownership collector: the count and trace of a
 * group (output, cancel watch, sources, mapper data), the admission of a
 * group whose mapper data has an allowlisted policy, the adapter with a
 * preparation and the one with a stepped completion, and the wait view that
 * reports what a pending group still waits for. */
#include <tuz/future.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "concurrency/future_combine_internal.h"
#include "concurrency/sync_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"

namespace tuz::combine {

namespace {

[[noreturn]] void brokenContract() { abort(); }

}  // namespace

bool groupCount(const void *data, size_t *count)
{
    Group *g = groupOf(data);
    if (!g || !count)
        return false;
    TuzMutexGuard lock(&g->Lock);
    if (g->Building || g->Busy || g->Cleared)
        return false;
    return tuzOwnershipCountRead(&g->Refs, count);
}

bool groupTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    Group *g = groupOf(data);
    if (!g || !visitor)
        return false;
    TuzMutexGuard lock(&g->Lock);
    if (g->Output && !visitor(tuzPromiseOwnership(g->Output), context))
        return false;
    if (g->CancelWatch && !visitor(tuzCancelWatchOwnership(g->CancelWatch), context))
        return false;
    for (size_t i = 0; i < g->Count; ++i)
        if (g->Sources[i] && !visitor(tuzFutureOwnership(g->Sources[i]), context))
            return false;
    if (!g->DataPending)
        return true;
    if (g->Policy)
        return visitor(tuzownershipref{ g->Data, g->Policy->Ops }, context);
    return !g->Trace || g->Trace(g->Data, visitor, context);
}

namespace {

/* Under the lock: a registration (slot or cancel watch) still holds a group
 * reference. */
bool registeredLocked(const Group *g)
{
    if (g->CancelWatch)
        return true;
    for (size_t i = 0; i < g->Count; ++i)
        if (g->Slots[i].Registered)
            return true;
    return false;
}

bool quietLocked(const Group *g) { return !g->Building && !g->Busy && !g->Cleared; }

bool readyLocked(const Group *g) { return quietLocked(g) && !registeredLocked(g); }

/* Detaches the slots and the cancel watch; each hands back its reference. */
void detachRegistrations(Group *g)
{
    TuzErrorAside aside;
    detachSlots(g);
    xcancelwatch *w;
    {
        TuzStateLock lock(&g->Lock);
        w = g->CancelWatch;
        g->CancelWatch = nullptr;
    }
    tuzCancelUnwatch(w);
}

/* Gives the output (closed when pending) and the data back, once. */
void releaseHeld(Group *g)
{
    {
        TuzStateLock lock(&g->Lock);
        g->Completed = true;
        g->Cleared = true;
    }
    dropOutput(g);
    dropData(g);
}

/* The steps both adapters share. */
struct Steps {
    using Type = Group;

    static bool hold(Group *g)
    {
        {
            TuzStateLock lock(&g->Lock);
            if (g->Claimed || g->Cleared)
                return false;
        }
        return retain(g);
    }

    static void drop(Group *g) { release(g); }

    static bool claim(Group *g, const void *token)
    {
        TuzStateLock lock(&g->Lock);
        if (!token || !quietLocked(g) || (g->Claim && g->Claim != token))
            return false;
        g->Claim = token;
        return true;
    }

    static void restore(Group *g, const void *token)
    {
        TuzStateLock lock(&g->Lock);
        if (g->Claim != token || g->Claimed)
            brokenContract();
        g->Claim = nullptr;
    }

    static bool finish(Group *g, const void *token)
    {
        {
            TuzStateLock lock(&g->Lock);
            if (g->Claim != token || !g->Claimed)
                brokenContract();
            if (g->Cleared)
                return true;
        }
        releaseHeld(g);
        return true;
    }

    static bool ready(Group *g)
    {
        TuzStateLock lock(&g->Lock);
        return readyLocked(g);
    }

    static tuzownershipprepareresult prepare(Group *g, const void *token)
    {
        {
            TuzStateLock lock(&g->Lock);
            if (!token || g->Claim != token || g->Claimed)
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            if (!quietLocked(g))
                return TUZ_OWNERSHIP_PREPARE_BUSY;
        }
        detachRegistrations(g);
        return ready(g) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }

    static tuzownershipfinishresult step(Group *g, const void *token)
    {
        {
            TuzStateLock lock(&g->Lock);
            if (g->Claim != token || !g->Claimed)
                brokenContract();
            if (g->Cleared)
                return TUZ_OWNERSHIP_FINISH_READY;
            if (g->Busy)
                return TUZ_OWNERSHIP_FINISH_BUSY;
        }
        detachRegistrations(g);
        {
            // A slot whose notification runs elsewhere lets go when it ends.
            TuzStateLock lock(&g->Lock);
            if (g->Busy || registeredLocked(g))
                return TUZ_OWNERSHIP_FINISH_BUSY;
        }
        releaseHeld(g);
        return TUZ_OWNERSHIP_FINISH_READY;
    }
};

/* V1: cleared only once every registration is gone (the preparation's work). */
struct PreparedSpec : Steps {
    static void clear(Group *g, const void *token)
    {
        TuzStateLock lock(&g->Lock);
        if (g->Claim != token || g->Claimed || !readyLocked(g))
            brokenContract();
        g->Claimed = true;
    }
};

/* V2: the completion step detaches what is still registered. */
struct SteppedSpec : Steps {
    static void clear(Group *g, const void *token)
    {
        TuzStateLock lock(&g->Lock);
        if (g->Claim != token || g->Claimed || !quietLocked(g))
            brokenContract();
        g->Claimed = true;
    }
};

using Prepared = core::Adapter<PreparedSpec>;
using Stepped = core::Adapter<SteppedSpec>;

/* A live group whose mapper data, if any, is held under a listed policy. */
bool admissible(tuzownershipref ref, const xfuturecombineownershipv1 *const *policies, size_t count)
{
    if (ref.Ops != &kGroupOps || !ref.Data)
        return false;
    Group *g = groupOf(ref.Data);
    TuzMutexGuard lock(&g->Lock);
    if (g->Building || g->Cleared || __atomic_load_n(&g->Refs, __ATOMIC_ACQUIRE) <= 0)
        return false;
    if (!g->DataPending)
        return true;
    if (!g->Policy || !policies)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (policies[i] == g->Policy)
            return policyComplete(g->Policy);
    return false;
}

}  // namespace

}  // namespace tuz::combine

using namespace tuz::combine;

extern "C" {

const tuzownershipadapterv1 *tuzFutureCombineOwnershipAdapterV1(tuzownershipref ref,
                                                                const xfuturecombineownershipv1 *const *policies,
                                                                size_t count,
                                                                const tuzownershippreparationv1 **preparation)
{
    if (!admissible(ref, policies, count))
        return nullptr;
    if (preparation)
        *preparation = &Prepared::kPreparation;
    return &Prepared::kAdapter;
}

const tuzownershipadapterv1 *tuzFutureCombineOwnershipAdapterV2(tuzownershipref ref,
                                                                const xfuturecombineownershipv1 *const *policies,
                                                                size_t count, const tuzownershipfinishv1 **completion)
{
    if (!admissible(ref, policies, count))
        return nullptr;
    if (completion)
        *completion = &Stepped::kCompletion;
    return &Stepped::kSteppedAdapter;
}

bool tuzFutureCombineWaitV1(tuzownershipref ref, const void *token, xfuturecombinewaitv1 *out)
{
    if (ref.Ops != &kGroupOps || !ref.Data || !token || !out)
        return false;
    Group *g = groupOf(ref.Data);
    TuzMutexGuard lock(&g->Lock);
    if (g->Claim != token || !quietLocked(g) || g->Completed || !g->Output)
        return false;
    for (size_t i = 0; i < g->Count; ++i) {
        // Settled inputs must have let go; pending ones must still listen.
        bool settled = tuzFutureDone(g->Sources[i]);
        if (settled == g->Slots[i].Registered)
            return false;
    }
    out->size = sizeof(xfuturecombinewaitv1);
    out->Output = g->Output;
    out->Sources = g->Sources;
    out->Count = g->Count;
    out->Rule = g->Kind == TUZ_FUTURE_ALL ? XFUTURE_WAIT_ALL_TERMINAL : XFUTURE_WAIT_ANY_TERMINAL;
    out->CancelRemaining = g->Kind == TUZ_FUTURE_RACE;
    return true;
}

}  // extern "C"
