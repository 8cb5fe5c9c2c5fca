/* Aggregates: All, Any and Race over a set of futures. One block per group
 * holds the retained sources and one input slot (a future watch) each. The
 * first completion that finds the group incomplete takes the output and,
 * outside the group lock, detaches the other slots, cancels Race's losers,
 * then settles the output through the mapper or with the group's own result
 * record as value. A watch on the output's producer token turns cancelling
 * the output into cancelling every source. */
#include <tuz/memory.h>

#include <cstddef>
#include <cstdlib>

#include "concurrency/future_combine_internal.h"
#include "concurrency/sync_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"

namespace tuz::combine {

namespace {

[[noreturn]] void brokenInvariant() { abort(); }

Slot *slotOf(const void *data) { return static_cast<Slot *>(const_cast<void *>(data)); }

void retainOrAbort(Group *g)
{
    // Every reference the group takes is bounded by the source limit.
    if (!retain(g))
        brokenInvariant();
}

void groupDrop(ptr data) { release(groupOf(data)); }

/* ---- the descriptors the group's registrations are bound with ---- */

void slotComplete(ptr data);

void slotRelease(ptr data)
{
    Slot *s = slotOf(data);
    Group *g = s->Owner;
    {
        TuzStateLock lock(&g->Lock);
        s->Registered = false;
    }
    release(g);
}

tuzownershipref slotReference(const void *data) { return tuzownershipref{ slotOf(data)->Owner, &kGroupOps }; }

void cancelDispatch(ptr data);

template <size_t Offset>
Group *groupOfValue(const void *value)
{
    return reinterpret_cast<Group *>(static_cast<char *>(const_cast<void *>(value)) - Offset);
}

template <size_t Offset>
void payloadDrop(ptr value, ptr)
{
    release(groupOfValue<Offset>(value));
}

template <size_t Offset>
bool payloadTrace(const void *value, tuzownershipvisitor visitor, ptr context)
{
    return visitor(tuzownershipref{ groupOfValue<Offset>(value), &kGroupOps }, context);
}

const xfuturewatchownershipv2 kWatchPolicy = {
    .size = sizeof(xfuturewatchownershipv2),
    .Notify = slotComplete,
    .Release = slotRelease,
    .Reference = slotReference,
};
const xcancelwatchownershipv1 kCancelPolicy = {
    .size = sizeof(xcancelwatchownershipv1),
    .Notify = cancelDispatch,
    .Drop = groupDrop,
    .Ops = &kGroupOps,
};
const xfutureproducerownershipv1 kProducerPolicy = {
    .size = sizeof(xfutureproducerownershipv1),
    .Drop = groupDrop,
};
const xfuturepayloadownershipv1 kAllPayload = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = payloadDrop<offsetof(Group, All)>,
    .Trace = payloadTrace<offsetof(Group, All)>,
};
const xfuturepayloadownershipv1 kPickPayload = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = payloadDrop<offsetof(Group, Pick)>,
    .Trace = payloadTrace<offsetof(Group, Pick)>,
};

/* ---- completion ---- */

void callMap(Group *g, xpromise *out)
{
    if (g->Kind == TUZ_FUTURE_ALL)
        g->AllMap(&g->All, out, g->Data);
    else
        g->PickMap(&g->Pick, out, g->Data);
}

/* Settles the output taken by the completing call. */
void publish(Group *g, xpromise *out)
{
    if (g->MapPresent) {
        if (g->Policy) {
            callMap(g, out);
        } else {
            TuzMutationScope scope;
            callMap(g, out);
        }
        // The mapper is synchronous: an output it left pending closes.
        if (!tuzPromiseDone(out))
            tuzPromiseClose(out);
        return;
    }
    // The value owns a group reference: the borrowed sources outlive it.
    retainOrAbort(g);
    bool all = g->Kind == TUZ_FUTURE_ALL;
    ptr value = all ? static_cast<ptr>(&g->All) : static_cast<ptr>(&g->Pick);
    if (!tuzPromiseResolveOwnedPolicyV1(out, value, all ? &kAllPayload : &kPickPayload))
        release(g);
}

xcancelwatch *takeCancelWatch(Group *g)
{
    TuzStateLock lock(&g->Lock);
    xcancelwatch *w = g->CancelWatch;
    g->CancelWatch = nullptr;
    return w;
}

void busyEnd(Group *g)
{
    TuzStateLock lock(&g->Lock);
    g->Busy--;
}

/* Source `index` reached a terminal state (All with no source: index 0). */
void complete(Group *g, size_t index)
{
    TuzErrorAside aside;
    xpromise *out;
    {
        TuzStateLock lock(&g->Lock);
        if (g->Completed)
            return;
        if (g->Kind == TUZ_FUTURE_ALL) {
            if (g->Remaining && --g->Remaining)
                return;
        } else {
            g->Pick = xfuturepick{ index, g->Sources[index] };
        }
        g->Completed = true;
        g->Busy++;
        out = g->Output;
        g->Output = nullptr;
    }
    detachSlots(g);
    if (g->Kind == TUZ_FUTURE_RACE) {
        // The losers hear of it before anyone can observe the winner.
        for (size_t i = 0; i < g->Count; ++i)
            if (i != index)
                tuzFutureCancel(g->Sources[i]);
    }
    publish(g, out);
    tuzPromiseRelease(out);
    tuzCancelUnwatch(takeCancelWatch(g));
    busyEnd(g);
}

void slotComplete(ptr data)
{
    Slot *s = slotOf(data);
    complete(s->Owner, s->Index);
}

/* The output's token was requested: the output was cancelled (or is being
 * closed by the group itself, which has completed by then). */
void cancelDispatch(ptr data)
{
    Group *g = groupOf(data);
    TuzErrorAside aside;
    xpromise *out;
    xcancelwatch *w;
    {
        TuzStateLock lock(&g->Lock);
        if (g->Completed)
            return;
        g->Completed = true;
        g->Busy++;
        out = g->Output;
        g->Output = nullptr;
        w = g->CancelWatch;
        g->CancelWatch = nullptr;
    }
    detachSlots(g);
    tuzPromiseCancel(out);
    tuzPromiseRelease(out);
    for (size_t i = 0; i < g->Count; ++i)
        tuzFutureCancel(g->Sources[i]);
    tuzCancelUnwatch(w); // our own callback: the registration goes when it returns
    busyEnd(g);
}

/* ---- building ---- */

/* Links slot i to its source; an already settled source completes now. */
void registerSlot(Group *g, size_t i)
{
    Slot *s = &g->Slots[i];
    {
        TuzStateLock lock(&g->Lock);
        s->Registered = true;
    }
    retainOrAbort(g);
    switch (tuzFutureWatchAdd(g->Sources[i], &s->Watch)) {
    case XFUTURE_WATCH_READY:
        slotComplete(s);
        slotRelease(s);
        break;
    case XFUTURE_WATCH_PENDING: {
        bool completed;
        {
            TuzStateLock lock(&g->Lock);
            completed = g->Completed;
        }
        if (completed)
            tuzFutureWatchDetach(g->Sources[i], &s->Watch);
        break;
    }
    default:
        brokenInvariant(); // a fresh watch on a retained future
    }
}

bool completedNow(Group *g)
{
    TuzStateLock lock(&g->Lock);
    return g->Completed;
}

/* The group block: head, slots, then source pointers; NULL on overflow or
 * failure with the current error. */
Group *allocate(size_t count)
{
    constexpr size_t kHead = (sizeof(Group) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    constexpr size_t kPer = sizeof(Slot) + sizeof(xfuture *);
    if (count > (SIZE_MAX - kHead) / kPer) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *block = static_cast<char *>(tuzCallocAt(1, kHead + count * kPer, TUZ_HERE));
    if (!block)
        return nullptr;
    auto *g = reinterpret_cast<Group *>(block);
    g->Slots = reinterpret_cast<Slot *>(block + kHead);
    g->Sources = reinterpret_cast<xfuture **>(block + kHead + count * sizeof(Slot));
    return g;
}

bool specValid(const xfuture *const *sources, size_t count, const tuzfuturecombination &spec)
{
    bool all = spec.Kind == TUZ_FUTURE_ALL;
    if ((!all && spec.Kind != TUZ_FUTURE_ANY && spec.Kind != TUZ_FUTURE_RACE) || (!all && count == 0) ||
        (count && !sources))
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!sources[i])
            return false;
    if (spec.Policy)
        return policyComplete(spec.Policy) && (all ? spec.Policy->AllMap != nullptr : spec.Policy->PickMap != nullptr);
    bool mapped = all ? spec.AllMap != nullptr : spec.PickMap != nullptr;
    return !mapped || (spec.Destroy && spec.Trace);
}

/* Undoes a build that failed before any slot was registered. */
xfuture *abandon(Group *g, xfuture *output)
{
    xerror *e = tuzTakeError();
    if (xpromise *out = g->Output) {
        g->Output = nullptr;
        tuzPromiseClose(out);
        tuzPromiseRelease(out);
    }
    tuzFutureRelease(output);
    g->Building = false;
    release(g);
    tuzSetErrorTake(e);
    return nullptr;
}

}  // namespace

bool retain(Group *g) { return tuzOwnershipRefRetain(&g->Refs) > 0; }

void release(Group *g)
{
    int32_t left = tuzOwnershipRefRelease(&g->Refs);
    if (left < 0)
        brokenInvariant();
    if (left)
        return;
    if (g->Output || g->CancelWatch || g->Busy)
        brokenInvariant();
    dropData(g);
    for (size_t i = 0; i < g->Count; ++i)
        tuzFutureRelease(g->Sources[i]);
    tuzMutexUnit(&g->Lock);
    tuzFree(g);
}

void detachSlots(Group *g)
{
    // A slot not linked (never added, notifying, or done) is left alone.
    for (size_t i = 0; i < g->Count; ++i)
        if (g->Sources[i])
            tuzFutureWatchDetach(g->Sources[i], &g->Slots[i].Watch);
}

void dropOutput(Group *g)
{
    xpromise *out;
    {
        TuzStateLock lock(&g->Lock);
        out = g->Output;
        g->Output = nullptr;
    }
    TuzErrorAside aside;
    tuzCancelUnwatch(takeCancelWatch(g));
    tuzPromiseRelease(out);
}

void dropData(Group *g)
{
    bool pending;
    {
        TuzStateLock lock(&g->Lock);
        pending = g->DataPending;
        g->DataPending = false;
    }
    if (!pending)
        return;
    if (g->Policy) {
        TuzErrorAside aside;
        g->Policy->Drop(g->Data, nullptr);
    } else if (g->Destroy) {
        TuzMutationScope scope;
        g->Destroy(g->Data, g->DestroyContext);
    }
}

bool policyComplete(const xfuturecombineownershipv1 *policy)
{
    return policy && policy->size == sizeof(xfuturecombineownershipv1) && policy->Drop && policy->Ops &&
           policy->Ops->Count && policy->Ops->Trace;
}

}  // namespace tuz::combine

using namespace tuz::combine;

namespace {

xfuture *combine(xfuture *const *sources, size_t count, const tuzfuturecombination &spec)
{
    if (count > TUZ_FUTURE_COMBINE_LIMIT) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (!specValid(sources, count, spec)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzFutureCombineCreate(sources, count, &spec);
}

tuzfuturecombination plain(uint32_t kind) { return tuzfuturecombination{ kind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }; }

/* Mapper, destroy and trace are all required; without one the kind is 0,
 * which the validation refuses. */
tuzfuturecombination traced(uint32_t kind, xfutureallmapproc all, xfuturepickmapproc pick, ptr data,
                            xfuturefreeproc destroy, ptr context, xfutureownershiptrace trace)
{
    bool complete = (all || pick) && destroy && trace;
    return tuzfuturecombination{ complete ? kind : 0, all, pick, data, destroy, context, trace, nullptr };
}

tuzfuturecombination withPolicy(uint32_t kind, ptr data, const xfuturecombineownershipv1 *policy)
{
    if (!data || !policy)
        return tuzfuturecombination{ 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };
    return tuzfuturecombination{ kind, policy->AllMap, policy->PickMap, data, nullptr, nullptr, nullptr, policy };
}

}  // namespace

extern "C" {

xfuture *tuzFutureCombineCreate(xfuture *const *sources, size_t count, const tuzfuturecombination *spec)
{
    Group *g = allocate(count);
    if (!g)
        return nullptr;
    if (!tuzMutexInit(&g->Lock)) {
        tuzFree(g);
        return nullptr;
    }
    g->Refs = 1;
    g->Building = true;
    g->Kind = spec->Kind;
    g->Count = count;
    g->Remaining = count;
    g->All = xfutureall{ count, g->Sources };
    g->MapPresent = spec->Kind == TUZ_FUTURE_ALL ? spec->AllMap != nullptr : spec->PickMap != nullptr;
    if (g->MapPresent) {
        g->AllMap = spec->AllMap;
        g->PickMap = spec->PickMap;
        g->Data = spec->Data;
        g->Destroy = spec->Destroy;
        g->DestroyContext = spec->Context;
        g->Trace = spec->Trace;
        g->Policy = spec->Policy;
    }
    xfuture *output = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (!tuzFutureRef(sources[i]))
            return abandon(g, output);
        g->Sources[i] = sources[i];
        Slot *s = &g->Slots[i];
        s->Owner = g;
        s->Index = i;
        if (!tuzFutureWatchInitOwnershipV2(&s->Watch, s, &kWatchPolicy))
            return abandon(g, output);
    }
    g->Output = tuzPromiseCreate(&output, nullptr);
    if (!g->Output)
        return abandon(g, output);
    retainOrAbort(g);
    if (!tuzPromiseProducerBindTakeV1(g->Output, tuzownershipref{ g, &kGroupOps }, &kProducerPolicy)) {
        tuzOwnershipRefRelease(&g->Refs);
        return abandon(g, output);
    }
    if (count) {
        xcancel *token = tuzPromiseCancelToken(g->Output);
        retainOrAbort(g);
        xcancelwatch *w = token ? tuzCancelWatchOwnedV1(token, g, &kCancelPolicy) : nullptr;
        tuzCancelDestroy(token);
        if (!w) {
            tuzOwnershipRefRelease(&g->Refs);
            return abandon(g, output);
        }
        TuzStateLock lock(&g->Lock);
        g->CancelWatch = w;
    }
    {
        // Nothing fails from here on: the data is the group's now.
        TuzStateLock lock(&g->Lock);
        g->DataPending = g->MapPresent;
    }
    if (count == 0) {
        complete(g, 0);
    } else {
        size_t first = count;
        if (g->Kind != TUZ_FUTURE_ALL) {
            // A source settled already wins without waiting for the others.
            for (size_t i = 0; i < count && first == count; ++i)
                if (tuzFutureDone(g->Sources[i]))
                    first = i;
            if (first < count)
                registerSlot(g, first);
        }
        for (size_t i = 0; i < count && !completedNow(g); ++i)
            if (i != first)
                registerSlot(g, i);
    }
    {
        TuzStateLock lock(&g->Lock);
        g->Building = false;
    }
    release(g);
    return output;
}

xfuture *tuzFutureAll(xfuture *const *futures, size_t count) { return combine(futures, count, plain(TUZ_FUTURE_ALL)); }
xfuture *tuzFutureAny(xfuture *const *futures, size_t count) { return combine(futures, count, plain(TUZ_FUTURE_ANY)); }
xfuture *tuzFutureRace(xfuture *const *futures, size_t count) { return combine(futures, count, plain(TUZ_FUTURE_RACE)); }

xfuture *tuzFutureAllMapOwnedTraced(xfuture *const *futures, size_t count, xfutureallmapproc map, ptr data,
                                    xfuturefreeproc destroy, ptr context, xfutureownershiptrace trace)
{
    return combine(futures, count, traced(TUZ_FUTURE_ALL, map, nullptr, data, destroy, context, trace));
}

xfuture *tuzFutureAnyMapOwnedTraced(xfuture *const *futures, size_t count, xfuturepickmapproc map, ptr data,
                                    xfuturefreeproc destroy, ptr context, xfutureownershiptrace trace)
{
    return combine(futures, count, traced(TUZ_FUTURE_ANY, nullptr, map, data, destroy, context, trace));
}

xfuture *tuzFutureRaceMapOwnedTraced(xfuture *const *futures, size_t count, xfuturepickmapproc map, ptr data,
                                     xfuturefreeproc destroy, ptr context, xfutureownershiptrace trace)
{
    return combine(futures, count, traced(TUZ_FUTURE_RACE, nullptr, map, data, destroy, context, trace));
}

xfuture *tuzFutureAllMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                      const xfuturecombineownershipv1 *policy)
{
    return combine(futures, count, withPolicy(TUZ_FUTURE_ALL, data, policy));
}

xfuture *tuzFutureAnyMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                      const xfuturecombineownershipv1 *policy)
{
    return combine(futures, count, withPolicy(TUZ_FUTURE_ANY, data, policy));
}

xfuture *tuzFutureRaceMapOwnedPolicyV1(xfuture *const *futures, size_t count, ptr data,
                                       const xfuturecombineownershipv1 *policy)
{
    return combine(futures, count, withPolicy(TUZ_FUTURE_RACE, data, policy));
}

const xfutureproducerownershipv1 *tuzFutureCombineProducerPolicyV1Get(void) { return &kProducerPolicy; }
const xfuturewatchownershipv2 *tuzFutureCombineWatchPolicyV2Get(void) { return &kWatchPolicy; }
const xcancelwatchownershipv1 *tuzFutureCombineCancelPolicyV1Get(void) { return &kCancelPolicy; }
const xfuturepayloadownershipv1 *tuzFutureCombineAllPayloadPolicyV1Get(void) { return &kAllPayload; }
const xfuturepayloadownershipv1 *tuzFutureCombinePickPayloadPolicyV1Get(void) { return &kPickPayload; }

}  // extern "C"
