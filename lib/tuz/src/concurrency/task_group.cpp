/* Task groups: futures tracked under one mutex. An item is reserved first
 * (refusable by close, limit or index space), then tracked by an owned future
 * watch that completes it on the settling thread; the group's watch on its
 * own token is the cancel dispatch. Items are marked before a close or cancel
 * is sent (at most one of each) and every user-visible effect runs outside
 * the mutex. Done resolves once the group is closed and empty. */
#include <tuz/memory.h>

#include <cstdlib>

#include "concurrency/cancel_internal.h"
#include "concurrency/task_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"

namespace {

using tuz::task::StateLock;

// Reached when reference or counter bookkeeping no longer adds up. Ending the process is preferred
// to going on, since the next step could free a group or item that something still points to.
[[noreturn]] void brokenInvariant() { abort(); }

// The read calls take a const group but still have to lock its mutex, which needs write access.
xtaskgroup *mutableGroup(const xtaskgroup *g) { return const_cast<xtaskgroup *>(g); }

// Claim holds the token of a collector that may still back out through restore. Claimed is set by
// clear and is not reset afterwards. Either one makes the public calls that check it fail with
// STATE.
bool claimedLocked(const xtaskgroup *g) { return g->Claimed || g->Claim; }

// Runs when the last reference goes. The token watch and each linked item own a group reference,
// so a group that still has any of them cannot properly get here; the check turns a miscounted
// reference into an abort instead of a dangling pointer.
void groupFree(xtaskgroup *g)
{
    if (g->Watch || g->ActiveHead || g->Active || g->Reserving || g->Busy)
        brokenInvariant();
    tuzPromiseRelease(g->DonePromise); // a still pending Done becomes CLOSED
    tuzFutureRelease(g->Done);
    tuzCancelDestroy(g->Token);
    tuzErrorFree(g->FirstError);
    tuzMutexUnit(&g->Lock);
    tuzFree(g);
}

// False means no reference was taken. reserve and track report that as a size overflow; create
// ignores the result, as Refs is only 1 or 2 there.
bool groupRetain(xtaskgroup *g) { return tuzOwnershipRefRetain(&g->Refs) > 0; }

void groupRelease(xtaskgroup *g)
{
    int32_t left = tuzOwnershipRefRelease(&g->Refs);
    if (left < 0)
        brokenInvariant();
    if (left == 0)
        groupFree(g);
}

void groupDropRef(ptr data) { groupRelease(static_cast<xtaskgroup *>(data)); }

// An item has few owners: the active list, its future watch, one pending close send, one pending
// cancel send and a collector's hold. A failed retain therefore means broken bookkeeping, not
// load, and aborts.
void itemRetain(TaskGroupItem *item)
{
    if (tuzOwnershipRefRetain(&item->Refs) < 0)
        brokenInvariant();
}

void itemRelease(TaskGroupItem *item)
{
    int32_t left = tuzOwnershipRefRelease(&item->Refs);
    if (left < 0)
        brokenInvariant();
    if (left)
        return;
    // The pointers are copied out because the item is freed before its references are dropped. The
    // group goes last: this may be its final reference, and groupFree then runs at once. Group and
    // Child are null when reserve could not retain them or a collector step already took them.
    xtaskgroup *group = item->Group;
    xtaskgroup *child = item->Child;
    xfuture *future = item->Future;
    tuzFree(item);
    tuzFutureRelease(future);
    if (child)
        groupRelease(child);
    if (group)
        groupRelease(group);
}

void itemDropRef(ptr data) { itemRelease(static_cast<TaskGroupItem *>(data)); }

/* Resolves a Done promise taken out of its group, keeping the caller's error. */
void resolveDone(xpromise *done)
{
    if (!done)
        return;
    TuzErrorAside aside;
    tuzPromiseResolve(done, nullptr);
    tuzPromiseRelease(done);
}

/* Under the lock: the Done promise once the group is closed and empty. */
xpromise *takeDoneLocked(xtaskgroup *g)
{
    // Active also counts reservations, so Done cannot resolve while a reserved item has yet to get
    // its future. Moving the promise out under the lock gives it to exactly one caller, who must
    // pass it to resolveDone after unlocking; later callers get null, which resolveDone ignores.
    if (!g->Closed || g->Active)
        return nullptr;
    xpromise *done = g->DonePromise;
    g->DonePromise = nullptr;
    return done;
}

// Takes the item out of the list and the Active count but leaves its reference alone. The caller
// now owns the list's reference and must release it once the lock is dropped.
void unlinkLocked(xtaskgroup *g, TaskGroupItem *item)
{
    if (item->Prev)
        item->Prev->Next = item->Next;
    else
        g->ActiveHead = item->Next;
    if (item->Next)
        item->Next->Prev = item->Prev;
    item->Prev = item->Next = nullptr;
    item->IsActive = false;
    g->Active--;
}

// Ends a section opened by raising Busy under the lock. The caller must still hold something that
// keeps the group alive, because the lock is released after the count drops.
void busyEnd(xtaskgroup *g)
{
    StateLock lock(&g->Lock);
    g->Busy--;
}

/* ---- collector views (the descriptors the watches and Done are bound with) ---- */

xtaskgroup *groupOf(const void *data) { return static_cast<xtaskgroup *>(const_cast<void *>(data)); }
TaskGroupItem *itemOf(const void *data) { return static_cast<TaskGroupItem *>(const_cast<void *>(data)); }

// Answers only when the reference count is stable. While Busy or Reserving is set, running calls
// hold references that no trace can account for, so the collector is refused rather than given a
// misleading number.
bool groupCount(const void *data, size_t *count)
{
    xtaskgroup *g = groupOf(data);
    if (!g || !count)
        return false;
    // The collector callbacks take the plain guard, not StateLock. StateLock opens an ownership
    // mutation scope, and that scope is what a freeze has to wait for.
    TuzMutexGuard lock(&g->Lock);
    if (g->Busy || g->Reserving || claimedLocked(g))
        return false;
    return tuzOwnershipCountRead(&g->Refs, count);
}

// An empty reference counts as visited, so optional fields such as a removed watch or an unset
// FirstError do not stop the trace.
bool visitIf(tuzownershipref ref, tuzownershipvisitor visitor, ptr context)
{
    return !ref.Data || visitor(ref, context);
}

bool itemCount(const void *data, size_t *count);
bool itemTrace(const void *data, tuzownershipvisitor visitor, ptr context);
const tuzownershipops kItemOps = {
    .Count = itemCount,
    .Trace = itemTrace,
};

// Reports each reference the group owns: its token, watch, Done, promise, first error and one per
// listed item. A field added to the group that owns a reference must be visited here too, or the
// collector's sums will not match the counts.
bool groupTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    xtaskgroup *g = groupOf(data);
    if (!g || !visitor)
        return false;
    TuzMutexGuard lock(&g->Lock);
    if (!visitIf(tuzCancelOwnership(g->Token), visitor, context) ||
        !visitIf(tuzCancelWatchOwnership(g->Watch), visitor, context) ||
        !visitIf(tuzFutureOwnership(g->Done), visitor, context) ||
        !visitIf(tuzPromiseOwnership(g->DonePromise), visitor, context) ||
        !visitIf(tuzErrorOwnership(g->FirstError), visitor, context))
        return false;
    size_t seen = 0;
    const TaskGroupItem *prev = nullptr;
    // The walk also verifies the list. With Active at 3, a fourth node stops it, so even a looped
    // list ends, and a list of two fails the final comparison. A reserved item is not Tracking yet
    // and fails the trace as well.
    for (const TaskGroupItem *item = g->ActiveHead; item; prev = item, item = item->Next) {
        if (++seen > g->Active || item->Prev != prev || item->Group != g || !item->Tracking ||
            !item->IsActive)
            return false;
        if (!visitor(tuzownershipref{ item, &kItemOps }, context))
            return false;
    }
    return seen == g->Active;
}

const tuzownershipops kGroupOps = {
    .Count = groupCount,
    .Trace = groupTrace,
};

// The item's flags are guarded by its group's lock. That lock is dropped before groupCount, which
// takes it again and refuses the item whenever its group is busy or claimed.
bool itemCount(const void *data, size_t *count)
{
    TaskGroupItem *item = itemOf(data);
    if (!item || !count)
        return false;
    {
        TuzMutexGuard lock(&item->Group->Lock);
        if (!item->Tracking || !item->IsActive || item->Claimed || item->Claim || !item->Future)
            return false;
    }
    size_t groupRefs;
    return groupCount(item->Group, &groupRefs) && tuzOwnershipCountRead(&item->Refs, count);
}

// Mirrors what itemRelease gives back: the group, the optional child and the future. Together with
// groupTrace this shows the collector the cycle of a group that lists items which in turn hold the
// group.
bool itemTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    TaskGroupItem *item = itemOf(data);
    if (!item || !visitor)
        return false;
    if (!visitor(tuzownershipref{ item->Group, &kGroupOps }, context))
        return false;
    if (item->Child && !visitor(tuzownershipref{ item->Child, &kGroupOps }, context))
        return false;
    return visitIf(tuzFutureOwnership(item->Future), visitor, context);
}

void itemComplete(ptr data);
void cancelDispatch(ptr data);

// itemComplete is the notification and itemDropRef gives back the reference track takes for the
// watch. The item operations let a collector follow the watch to its item.
const xfuturewatchownershipv1 kWatchPolicy = { sizeof(xfuturewatchownershipv1), itemComplete, itemDropRef,
                                               &kItemOps };
// The group's watch on its own token owns a group reference, given back through groupDropRef.
// Until the watch is removed, that reference alone keeps the group alive.
const xcancelwatchownershipv1 kCancelPolicy = { sizeof(xcancelwatchownershipv1), cancelDispatch,
                                                groupDropRef, &kGroupOps };
const xfutureproducerownershipv1 kProducerPolicy = { sizeof(xfutureproducerownershipv1), groupDropRef };

/* ---- creation ---- */

/* Undoes a creation that got as far as Done and its producer binding. */
void unwindCreate(xtaskgroup *g)
{
    // The pending error is set aside because the releases below may replace it. If the cancel
    // watch failed, the references go from 2 to 1 with the promise's producer binding and to 0
    // with groupRelease, which frees the group. Busy is cleared first, as groupFree aborts on a
    // busy group.
    xerror *e = tuzTakeError();
    tuzPromiseRelease(g->DonePromise); // Done CLOSED: its producer reference goes
    g->DonePromise = nullptr;
    g->Busy = 0;
    groupRelease(g);
    tuzSetErrorTake(e);
}

xtaskgroup *create(const xtaskgroupconfig *config)
{
    uint32_t cancelOn = config ? config->CancelOn : 0;
    if (cancelOn > TUZ_TASK_GROUP_CANCEL_ON_STOPPED) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *g = static_cast<xtaskgroup *>(tuzCallocAt(1, sizeof(xtaskgroup), TUZ_HERE));
    if (!g)
        return nullptr;
    g->Refs = 1;
    // Keeps collectors from counting a half-built group. It is lowered only once the watch has
    // been stored.
    g->Busy = 1;
    g->Limit = config ? config->Limit : 0;
    g->CancelOn = cancelOn;
    // SIZE_MAX stands for "no unsuccessful item yet". reserve refuses an item before an index
    // could reach that value.
    g->FirstIndex = SIZE_MAX;
    g->FirstState = XFUTURE_PENDING;
    if (!tuzMutexInit(&g->Lock)) {
        tuzFree(g);
        return nullptr;
    }
    g->Token = tuzCancelChild(config ? config->Cancel : nullptr);
    if (g->Token)
        g->DonePromise = tuzPromiseCreate(&g->Done, nullptr); // Done has a source of its own
    // Covers a failed token as well as a failed promise, since the promise is not attempted
    // without a token. Nothing refers to the group yet, so it is taken apart by hand instead of
    // through groupRelease.
    if (!g->DonePromise) {
        xerror *e = tuzTakeError();
        tuzCancelDestroy(g->Token);
        tuzMutexUnit(&g->Lock);
        tuzFree(g);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // This reference belongs to the producer binding on the Done promise, so the group outlives
    // its unresolved Done. If the bind fails, the code takes the reference back itself.
    groupRetain(g);
    if (!tuzPromiseProducerBindTakeV1(g->DonePromise, tuzownershipref{ g, &kGroupOps }, &kProducerPolicy)) {
        tuzOwnershipRefRelease(&g->Refs);
        unwindCreate(g);
        return nullptr;
    }
    // On an already requested parent the dispatch runs at once: the group is
    // born closed and cancelled, and Done resolves.
    groupRetain(g);
    xcancelwatch *watch = tuzCancelWatchOwnedV1(g->Token, g, &kCancelPolicy);
    if (!watch) {
        tuzOwnershipRefRelease(&g->Refs);
        unwindCreate(g);
        return nullptr;
    }
    // The dispatch may already have run inside the watch call, with Watch still null. That works
    // because cancelDispatch does not read the field. Watch and Busy change under one lock, so a
    // collector that finds the group idle also finds its watch.
    StateLock lock(&g->Lock);
    g->Watch = watch;
    g->Busy--;
    return g;
}

/* ---- reservations and tracking ---- */

enum class Refusal { None, Closed, Limit, Index };

/* Counts an active, reserved item, or answers NULL with the refusal. */
TaskGroupItem *reserve(xtaskgroup *g, xtaskgroup *child)
{
    {
        // An early look that avoids an allocation for a claimed group. The lock is released before
        // the error is raised, as elsewhere in this code.
        StateLock lock(&g->Lock);
        if (claimedLocked(g)) {
            lock.unlock();
            tuzRaiseState();
            return nullptr;
        }
    }
    auto *item = static_cast<TaskGroupItem *>(tuzCallocAt(1, sizeof(TaskGroupItem), TUZ_HERE));
    bool saturated = false;
    if (item) {
        item->Refs = 1;
        // Group and Child are set only after their retain succeeded, so itemRelease on the refusal
        // path gives back exactly what was taken.
        saturated = !groupRetain(g);
        if (!saturated)
            item->Group = g;
        if (!saturated && child) {
            saturated = !groupRetain(child);
            if (!saturated)
                item->Child = child;
        }
    }
    Refusal refusal = Refusal::None;
    {
        // Limit, close and index space are tested in the same locked section that links the item,
        // so two threads cannot both take the last slot. With Limit 2 and one active item, the
        // first caller makes Active 2 and the second gets AGAIN. A Limit of 0 means no limit. For
        // indexes, Added at SIZE_MAX - 1 with nothing reserved still admits one item, numbered
        // SIZE_MAX - 1; one outstanding reservation there already refuses the next.
        StateLock lock(&g->Lock);
        if (!item || saturated)
            g->Rejected++;
        else if (g->Closed)
            refusal = Refusal::Closed;
        else if (g->Limit && g->Active >= g->Limit)
            refusal = Refusal::Limit;
        else if (g->Added >= SIZE_MAX || g->Reserving >= SIZE_MAX - g->Added)
            refusal = Refusal::Index;
        if (refusal != Refusal::None) {
            g->Rejected++;
        } else if (item && !saturated) {
            item->Next = g->ActiveHead;
            if (g->ActiveHead)
                g->ActiveHead->Prev = item;
            // New items go to the head, so the list runs from newest to oldest. The reservation
            // counts in Active at once: it uses up a Limit slot and holds back Done until it is
            // tracked or aborted.
            g->ActiveHead = item;
            item->IsActive = true;
            item->Reserved = true;
            g->Active++;
            g->Reserving++;
            return item; // the list holds the creation reference
        }
    }
    if (item)
        itemRelease(item);
    if (saturated || refusal == Refusal::Index)
        tuzRaiseSizeOverflow();
    else if (refusal == Refusal::Closed)
        tuzRaiseClosed();
    else if (refusal == Refusal::Limit)
        tuzRaiseAgain();
    return nullptr; // a failed allocation already raised MEMORY
}

// Undoes reserve and counts the attempt as rejected. If the group was closed meanwhile and this
// was its last item, Done has to resolve here, because no completion will follow. The item may be
// freed on return, so callers must not touch it again.
void abortReservation(xtaskgroup *g, TaskGroupItem *item)
{
    xpromise *done;
    {
        StateLock lock(&g->Lock);
        unlinkLocked(g, item);
        item->Reserved = false;
        g->Reserving--;
        g->Rejected++;
        done = takeDoneLocked(g);
    }
    resolveDone(done);
    itemRelease(item);
}

/* The second step: attaches the future, gives the item its index and watches
 * the future. On failure the reservation is rolled back. */
bool track(xtaskgroup *g, TaskGroupItem *item, xfuture *future)
{
    // A group tracking its own Done would never empty: the item would wait for Done, and Done for
    // the item.
    if (future == g->Done) {
        abortReservation(g, item);
        tuzRaiseState();
        return false;
    }
    xfuture *held = tuzFutureRef(future);
    // An extra group reference for the length of this call. Completing the item gives up the
    // item's own hold on the group, yet busyEnd still has to lock it at the end.
    bool saturated = held && !groupRetain(g);
    if (!held || saturated) {
        xerror *e = tuzTakeError();
        tuzFutureRelease(held);
        abortReservation(g, item);
        if (saturated)
            tuzRaiseSizeOverflow();
        else
            tuzSetErrorTake(e);
        return false;
    }
    bool cancelNow;
    {
        // The reservation turns into a tracked item in one step, so Active stays equal to Added -
        // Completed + Reserving. Indexes follow the order of tracking, not of reservation. Busy
        // covers the time until the watch is in place, when the item's references are still
        // changing.
        StateLock lock(&g->Lock);
        item->Future = held;
        item->Index = static_cast<size_t>(g->Added++);
        item->Reserved = false;
        item->Tracking = true;
        g->Reserving--;
        g->Busy++;
        // A cancel dispatch that found no future yet left the cancel to us.
        cancelNow = item->CancelSent && !item->Child;
    }
    // The dispatch marks a reserved item as cancelled but passes it over while it has no future.
    // Child items are excluded because the dispatch already picks them through Child. The send
    // happens outside the lock, since cancelling may settle the future on this thread.
    if (cancelNow) {
        TuzErrorAside aside;
        tuzFutureCancel(held);
    }
    itemRetain(item); // the watch's reference
    tuzFutureWatchInitOwnershipV1(&item->Watch, item, &kWatchPolicy);
    // Any answer but PENDING means the watch was not kept, so the completion is run by hand and
    // the watch's reference is released here. itemComplete releases the list's reference
    // separately.
    if (tuzFutureWatchAdd(held, &item->Watch) != XFUTURE_WATCH_PENDING) {
        // Already settled: counted now, not kept.
        itemComplete(item);
        itemRelease(item);
    }
    busyEnd(g);
    groupRelease(g);
    return true;
}

/* ---- completion, close and cancel ---- */

uint32_t cancelBit(xfuturestate state)
{
    return state == XFUTURE_FAILED      ? TUZ_TASK_GROUP_CANCEL_ON_FAILED
           : state == XFUTURE_CANCELLED ? TUZ_TASK_GROUP_CANCEL_ON_CANCELLED
                                        : TUZ_TASK_GROUP_CANCEL_ON_CLOSED;
}

/* A child group reports through its counters: a failure wins, then a closed
 * item, then a cancelled one. */
xfuturestate childOutcome(xtaskgroup *child, xerror **error)
{
    // A child's Done resolves even when its items failed, so the state of that future would hide
    // the failure. With 1 failed and 3 cancelled items the child counts as FAILED; with 1 closed
    // and 2 cancelled, as CLOSED. The error comes back with a reference that the caller owns.
    StateLock lock(&child->Lock);
    if (child->Failed) {
        *error = child->FirstError ? tuzErrorRef(child->FirstError) : nullptr;
        return XFUTURE_FAILED;
    }
    return child->ClosedItems ? XFUTURE_CLOSED : child->Cancelled ? XFUTURE_CANCELLED : XFUTURE_RESOLVED;
}

xfuturestate futureOutcome(xfuture *future, xerror **error)
{
    // A future whose result cannot be read counts as CLOSED, so the item is still completed and
    // Done is not held up.
    xfutureresult r;
    if (!tuzFutureResult(future, &r))
        return XFUTURE_CLOSED;
    if (r.State == XFUTURE_FAILED)
        *error = tuzErrorRef(r.Error);
    return r.State;
}

/* The item watch's notify, on the thread that settled the item's future. */
void itemComplete(ptr data)
{
    auto *item = static_cast<TaskGroupItem *>(data);
    xtaskgroup *g = item->Group;
    TuzErrorAside aside;
    {
        // Busy keeps collectors off from here to busyEnd. The lock is dropped before the outcome
        // is read, because a child's outcome takes the child's lock and the two are never held
        // together here.
        StateLock lock(&g->Lock);
        g->Busy++;
    }
    xerror *error = nullptr;
    xfuturestate state = item->Child ? childOutcome(item->Child, &error) : futureOutcome(item->Future, &error);
    bool cancelSiblings = false;
    xpromise *done = nullptr;
    bool listed;
    {
        StateLock lock(&g->Lock);
        // A collector step may have unlinked the item already. Then nothing is counted, and the
        // list's reference belongs to whoever unlinked it.
        listed = item->IsActive;
        if (listed) {
            unlinkLocked(g, item);
            g->Completed++;
            if (state == XFUTURE_RESOLVED)
                g->Succeeded++;
            else if (state == XFUTURE_FAILED)
                g->Failed++;
            else if (state == XFUTURE_CANCELLED)
                g->Cancelled++;
            else
                g->ClosedItems++;
            if (state != XFUTURE_RESOLVED) {
                // First means first to finish, not lowest index: if item 3 is cancelled before
                // item 1 fails, FirstIndex stays 3 with state CANCELLED. FirstError is kept
                // separately and comes from item 1 in that case.
                if (g->FirstIndex == SIZE_MAX) {
                    g->FirstIndex = item->Index;
                    g->FirstState = state;
                }
                cancelSiblings = !g->Cancelling && (g->CancelOn & cancelBit(state));
            }
            // Ownership of the error moves to the group, and clearing the local pointer keeps the
            // free below from dropping it. A failure that carries no error leaves the field empty
            // for a later one.
            if (state == XFUTURE_FAILED && !g->FirstError) {
                g->FirstError = error;
                error = nullptr;
            }
            done = takeDoneLocked(g);
        }
    }
    tuzErrorFree(error);
    // Sent after unlocking, because the request runs cancelDispatch, which takes the same lock. It
    // comes before resolveDone, so a group that cancels on its last item has its token requested
    // before Done resolves.
    if (cancelSiblings)
        tuzCancelRequest(g->Token);
    resolveDone(done);
    if (listed)
        itemRelease(item); // the list's reference
    busyEnd(g);
}

/* Under the lock: marks every active item whose `Sent` mark is clear and
 * returns the marked ones `wanted` picks, each with a reference, linked
 * through `Link`. */
template <bool TaskGroupItem::*Sent, TaskGroupItem *TaskGroupItem::*Link, class Wanted>
TaskGroupItem *markLocked(xtaskgroup *g, Wanted wanted)
{
    // Unwanted items are marked too, which keeps each mark a one-time decision. Picking pushes to
    // the front of the result, so a list of C, B, A (newest first) comes back as A, B, C and the
    // oldest is sent to first. Close and cancel use different link fields, as one item can be on
    // both lists at once.
    TaskGroupItem *picked = nullptr;
    for (TaskGroupItem *item = g->ActiveHead; item; item = item->Next) {
        if (item->*Sent)
            continue;
        item->*Sent = true;
        if (wanted(item)) {
            itemRetain(item);
            item->*Link = picked;
            picked = item;
        }
    }
    return picked;
}

/* Outside the lock: sends to each picked item and drops its reference. */
template <TaskGroupItem *TaskGroupItem::*Link, class Send>
void sendEach(TaskGroupItem *picked, Send send)
{
    // The send must run unlocked: closing or cancelling can complete an item of the same group,
    // and itemComplete takes its lock. The next link is read before the send, since the release
    // may free the item.
    TuzErrorAside aside;
    while (TaskGroupItem *item = picked) {
        picked = item->*Link;
        item->*Link = nullptr;
        send(item);
        itemRelease(item);
    }
}

/* `claim` lets the collector that holds the group's claim close it. */
bool closeGroup(xtaskgroup *g, const void *claim = nullptr)
{
    // Returns true only for the call that closed the group. The promise is looked for even on a
    // repeated close; it is null while items remain, and then the last completion resolves Done.
    // Child groups are closed without the claim, so a claimed child refuses.
    TaskGroupItem *children = nullptr;
    xpromise *done;
    bool closedNow = false;
    {
        StateLock lock(&g->Lock);
        if (g->Claimed || (g->Claim && (!claim || g->Claim != claim))) {
            lock.unlock();
            tuzRaiseState();
            return false;
        }
        if (!g->Closed) {
            g->Closed = closedNow = true;
            children = markLocked<&TaskGroupItem::CloseSent, &TaskGroupItem::CloseNext>(
                g, [](TaskGroupItem *item) { return item->Child != nullptr; });
        }
        done = takeDoneLocked(g);
    }
    sendEach<&TaskGroupItem::CloseNext>(children, [](TaskGroupItem *item) { closeGroup(item->Child); });
    resolveDone(done);
    return closedNow;
}

/* The group's own watch on its token, run on the requesting thread. */
void cancelDispatch(ptr data)
{
    auto *g = static_cast<xtaskgroup *>(data);
    TuzErrorAside aside;
    TaskGroupItem *targets = nullptr;
    xpromise *done;
    {
        StateLock lock(&g->Lock);
        g->Busy++;
        // Cancelling makes the sends happen once. Closing in the same section stops new
        // reservations, so only items already listed need the cancel, including those still
        // waiting for their future.
        if (!g->Cancelling) {
            g->Closed = true;
            g->Cancelling = true;
            // A reserved item without a future is cancelled when tracked.
            targets = markLocked<&TaskGroupItem::CancelSent, &TaskGroupItem::CancelNext>(
                g, [](TaskGroupItem *item) { return item->Child || item->Future; });
        }
        done = takeDoneLocked(g);
    }
    sendEach<&TaskGroupItem::CancelNext>(targets, [](TaskGroupItem *item) {
        if (item->Child)
            tuzTaskGroupCancel(item->Child);
        else
            tuzFutureCancel(item->Future);
    });
    resolveDone(done);
    busyEnd(g);
}

/* Fails with STATE for a claimed group; else runs `read` under the lock. */
template <class Read>
bool readLocked(const xtaskgroup *group, Read read)
{
    // The callback runs with the group's lock held, so it should only copy or retain fields.
    // Calling anything that locks the group has to wait until readLocked returns.
    xtaskgroup *g = mutableGroup(group);
    if (!g) {
        tuzRaiseArgument();
        return false;
    }
    {
        StateLock lock(&g->Lock);
        if (!claimedLocked(g)) {
            read(g);
            return true;
        }
    }
    tuzRaiseState();
    return false;
}

/* ---- starting items ---- */

xfuture *start(xtaskgroup *g, xtaskgroupstartproc proc, ptr data)
{
    // Reserving first means a closed, full or claimed group refuses before proc starts any work.
    // Once reserved, each failure must either abort the reservation here or leave that to track.
    TaskGroupItem *item = reserve(g, nullptr);
    if (!item)
        return nullptr;
    xfuture *future = proc(data);
    if (!future) {
        xerror *e = tuzTakeError();
        abortReservation(g, item);
        if (e)
            tuzSetErrorTake(e);
        else
            tuzRaiseInternal();
        return nullptr;
    }
    // track takes a reference of its own, so the one proc returned goes to the caller. When
    // tracking fails, the work is already running but the caller gets no handle to it, so it is
    // cancelled and released here.
    if (!track(g, item, future)) {
        xerror *e = tuzTakeError();
        tuzFutureCancel(future);
        tuzFutureRelease(future);
        if (e)
            tuzSetErrorTake(e);
        else
            tuzRaiseInternal();
        return nullptr;
    }
    return future;
}

/* What a pool or coroutine start procedure submits. */
struct TaskStart {
    xtaskpool *Pool;
    xcosched *Sched;
    xtaskproc Proc;
    ptr Data;
    const xtaskargs *Args;
    bool Wait;
    double Deadline;
    xcancel *Token;
    size_t StackSize;
};

xfuture *startPool(ptr data)
{
    auto *s = static_cast<TaskStart *>(data);
    if (s->Wait)
        return tuz::task::submitUntil(s->Pool, s->Proc, s->Data, s->Args, s->Deadline, s->Token);
    return tuzTaskSubmit(s->Pool, s->Proc, s->Data, s->Args);
}

xfuture *startCo(ptr data)
{
    auto *s = static_cast<TaskStart *>(data);
    return tuzTaskCo(s->Sched, s->Proc, s->Data, s->Args, s->StackSize);
}

void requestToken(ptr data) { tuzCancelRequest(static_cast<xcancel *>(data)); }

/* A waiting pool submission whose capacity wait also ends when the group is
 * cancelled; the wait's own token never reaches an accepted task. */
xfuture *submitWaiting(xtaskgroup *g, xtaskpool *pool, xtaskproc proc, ptr data, const xtaskargs *args,
                       double deadline, xcancel *caller)
{
    if (!g || !pool || !proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    xcancel *groupToken = tuzTaskGroupCancelToken(g);
    if (!groupToken)
        return nullptr;
    // The wait token is a child of the caller's token and is also requested through a watch on the
    // group's token, so either can end the wait for room in the pool. The reservation is made
    // before that wait, so a blocked submission already takes a Limit slot.
    xcancel *waitToken = tuzCancelChild(caller);
    xcancelwatch *watch = waitToken ? tuzCancelWatch(groupToken, requestToken, waitToken) : nullptr;
    xfuture *future = nullptr;
    if (watch) {
        TaskStart s = { pool, nullptr, proc, data, args, true, deadline, waitToken, 0 };
        future = start(g, startPool, &s);
    }
    // The error is saved before the clean-up can replace it. The watch goes first, because its
    // callback holds a bare pointer to waitToken, and the token it watches goes last.
    xerror *e = future ? nullptr : tuzTakeError();
    tuzCancelUnwatch(watch);
    tuzCancelDestroy(waitToken);
    tuzCancelDestroy(groupToken);
    if (e)
        tuzSetErrorTake(e);
    return future;
}

xwaitresult waitUntil(xtaskgroup *g, double deadline, xcancel *token)
{
    // The reference to Done is taken before closing, so the wait does not depend on the group's
    // own fields. Waiting closes the group, and it stays closed even if the wait times out.
    xfuture *done = tuzTaskGroupFuture(g);
    if (!done)
        return XWAIT_ERROR;
    closeGroup(g);
    xwaitresult r = tuzFutureWaitUntil(done, deadline, token);
    tuzFutureRelease(done);
    return r;
}

xwaitresult waitFor(xtaskgroup *g, int64_t timeout, xcancel *token)
{
    if (!g) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    double deadline = __tuzWaitAfter(timeout);
    // Only NaN is unequal to itself. A deadline that could not be computed is caught here, before
    // the group would be closed.
    if (deadline != deadline)
        return XWAIT_ERROR;
    return waitUntil(g, deadline, token);
}

}  // namespace

extern "C" {

xtaskgroup *tuzTaskGroupCreate(const xtaskgroupconfig *config) { return create(config); }

// The child is tracked through its Done future. Its token derives from its own config, not from
// the parent; a cancel of the parent reaches it through the item. On failure the child is
// destroyed and the first error put back.
xtaskgroup *tuzTaskGroupChild(xtaskgroup *parent, const xtaskgroupconfig *config)
{
    if (!parent) {
        tuzRaiseArgument();
        return nullptr;
    }
    xtaskgroup *child = create(config);
    if (!child)
        return nullptr;
    TaskGroupItem *item = reserve(parent, child);
    if (item && track(parent, item, child->Done))
        return child;
    xerror *e = tuzTakeError();
    tuzTaskGroupDestroy(child);
    tuzSetErrorTake(e);
    return nullptr;
}

bool tuzTaskGroupAdd(xtaskgroup *group, xfuture *future)
{
    if (!group || !future) {
        tuzRaiseArgument();
        return false;
    }
    TaskGroupItem *item = reserve(group, nullptr);
    return item && track(group, item, future);
}

xfuture *tuzTaskGroupStart(xtaskgroup *group, xtaskgroupstartproc proc, ptr data)
{
    if (!group || !proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    return start(group, proc, data);
}

xfuture *tuzTaskGroupSubmit(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                            const xtaskargs *args)
{
    if (!group || !pool || !proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    TaskStart s = { pool, nullptr, proc, data, args, false, 0, nullptr, 0 };
    return start(group, startPool, &s);
}

xfuture *tuzTaskGroupSubmitWait(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                                const xtaskargs *args)
{
    return submitWaiting(group, pool, proc, data, args, __tuzWaitInfinity(), nullptr);
}

xfuture *tuzTaskGroupSubmitFor(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                               const xtaskargs *args, int64_t timeout)
{
    return tuzTaskGroupSubmitForCancel(group, pool, proc, data, args, timeout, nullptr);
}

xfuture *tuzTaskGroupSubmitForCancel(xtaskgroup *group, xtaskpool *pool, xtaskproc proc, ptr data,
                                     const xtaskargs *args, int64_t timeout, xcancel *cancel)
{
    double deadline = __tuzWaitAfter(timeout);
    if (deadline != deadline)
        return nullptr;
    return submitWaiting(group, pool, proc, data, args, deadline, cancel);
}

xfuture *tuzTaskGroupCo(xtaskgroup *group, xcosched *sched, xtaskproc proc, ptr data,
                        const xtaskargs *args, size_t stackSize)
{
    if (!group || !proc) {
        tuzRaiseArgument();
        return nullptr;
    }
    TaskStart s = { nullptr, sched, proc, data, args, false, 0, nullptr, stackSize };
    return start(group, startCo, &s);
}

bool tuzTaskGroupClose(xtaskgroup *group)
{
    if (!group) {
        tuzRaiseArgument();
        return false;
    }
    return closeGroup(group);
}

// The lambda only copies the token. The request must follow after unlocking, because it runs
// cancelDispatch on this thread and that takes the group's lock.
bool tuzTaskGroupCancel(xtaskgroup *group)
{
    xcancel *token = nullptr;
    if (!readLocked(group, [&](xtaskgroup *g) { token = g->Token; }))
        return false;
    return tuzCancelRequest(token);
}

xfuture *tuzTaskGroupFuture(const xtaskgroup *group)
{
    xfuture *done = nullptr;
    if (!readLocked(group, [&](xtaskgroup *g) { done = tuzFutureRef(g->Done); }))
        return nullptr;
    return done;
}

xwaitresult tuzTaskGroupWait(xtaskgroup *group)
{
    if (!group) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    return waitUntil(group, __tuzWaitInfinity(), nullptr);
}

xwaitresult tuzTaskGroupWaitFor(xtaskgroup *group, int64_t timeout) { return waitFor(group, timeout, nullptr); }

xwaitresult tuzTaskGroupWaitForCancel(xtaskgroup *group, int64_t timeout, xcancel *cancel)
{
    return waitFor(group, timeout, cancel);
}

bool tuzTaskGroupGet(const xtaskgroup *group, xtaskgroupstats *stats)
{
    // A null group is left to readLocked, which raises the same argument error. The counters are
    // copied under one lock and therefore agree: with 5 added, 3 completed and 1 reserved, Active
    // is 3. Accepting tells only that the group is not closed; it may still be at its limit.
    if (group && !stats) {
        tuzRaiseArgument();
        return false;
    }
    return readLocked(group, [&](xtaskgroup *g) {
        stats->Active = g->Active;
        stats->Added = g->Added;
        stats->Completed = g->Completed;
        stats->Succeeded = g->Succeeded;
        stats->Failed = g->Failed;
        stats->Cancelled = g->Cancelled;
        stats->Closed = g->ClosedItems;
        stats->Rejected = g->Rejected;
        stats->FirstIndex = g->FirstIndex;
        stats->FirstState = g->FirstState;
        stats->Accepting = !g->Closed;
        stats->Cancelling = g->Cancelling;
    });
}

// The error is borrowed from the group and must not be freed by the caller. Null means no recorded
// error or a failed call.
const xerror *tuzTaskGroupError(const xtaskgroup *group)
{
    const xerror *error = nullptr;
    readLocked(group, [&](xtaskgroup *g) { error = g->FirstError; });
    return error;
}

// Unlike the error, the token comes back with its own reference, which the caller gives up with
// tuzCancelDestroy, as submitWaiting does.
xcancel *tuzTaskGroupCancelToken(const xtaskgroup *group)
{
    xcancel *token = nullptr;
    if (!readLocked(group, [&](xtaskgroup *g) { token = tuzCancelRef(g->Token); }))
        return nullptr;
    return token;
}

// Drops the caller's reference; listed items keep the group alive until they complete. Removing
// the token watch is essential, because the group owns the watch and the watch owns a group
// reference, a cycle that would keep both. An empty group is closed without requesting its token.
// For a claimed group the collector does the teardown, so only the reference is dropped.
void tuzTaskGroupDestroy(xtaskgroup *group)
{
    if (!group)
        return;
    bool claimed, active;
    {
        StateLock lock(&group->Lock);
        claimed = claimedLocked(group);
    }
    if (!claimed) {
        TuzErrorAside aside;
        closeGroup(group);
        {
            StateLock lock(&group->Lock);
            active = group->Active > 0;
        }
        if (active)
            tuzCancelRequest(group->Token);
        xcancelwatch *watch;
        {
            StateLock lock(&group->Lock);
            watch = group->Watch;
            group->Watch = nullptr;
        }
        tuzCancelWatchRemove(watch); // waits for a dispatch in progress
    }
    groupRelease(group);
}

const xfuturewatchownershipv1 *tuzTaskGroupWatchPolicyV1Get(void) { return &kWatchPolicy; }
const xcancelwatchownershipv1 *tuzTaskGroupCancelPolicyV1Get(void) { return &kCancelPolicy; }
const xfutureproducerownershipv1 *tuzTaskGroupProducerPolicyV1Get(void) { return &kProducerPolicy; }

}  // extern "C"

/* ---- collector adapters: claim, clear and finish of groups and items ---- */

namespace {

[[noreturn]] void brokenContract() { abort(); }

// Tells a collector whether to come back later. A group already cleared is reported as not busy,
// since its teardown no longer waits for quiet.
bool groupBusy(const void *data)
{
    xtaskgroup *g = groupOf(data);
    TuzMutexGuard lock(&g->Lock);
    return !g->Claimed && (g->Busy || g->Reserving);
}

bool itemBusy(const void *data)
{
    TaskGroupItem *item = itemOf(data);
    if (item->Claimed)
        return false;
    return item->Group && groupBusy(item->Group);
}

const tuzownershipquiescencev1 kGroupQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kGroupOps,
    .Busy = groupBusy,
};
const tuzownershipquiescencev1 kItemQuiescence = {
    .size = sizeof(tuzownershipquiescencev1),
    .Ops = &kItemOps,
    .Busy = itemBusy,
};

// The state in which version 2 may clear a group: closed, empty, Done settled and the token watch
// gone. prepare works towards it.
bool groupReadyLocked(const xtaskgroup *g)
{
    return g->Closed && !g->Active && !g->Reserving && !g->Busy && !g->DonePromise && !g->Watch;
}

/* Takes the group's own token watch out and removes it (joining a dispatch
 * in progress); false when the removal failed. */

bool removeGroupWatch(xtaskgroup *g)
{
    // The watch is taken out under the lock, so one caller removes it, but the removal runs
    // unlocked: it waits for a running dispatch, which needs this lock to finish.
    xcancelwatch *watch;
    {
        StateLock lock(&g->Lock);
        watch = g->Watch;
        g->Watch = nullptr;
    }
    return !watch || tuzCancelWatchRemove(watch);
}

/* The steps of a group's adapters; the two versions differ in Clear, and
 * their completions keep Finish. */
struct GroupSteps {
    using Type = xtaskgroup;

    static bool hold(xtaskgroup *g)
    {
        {
            TuzMutexGuard lock(&g->Lock);
            if (g->Claimed)
                return false;
        }
        return tuzOwnershipRefRetain(&g->Refs) > 0;
    }

    static void drop(xtaskgroup *g) { groupRelease(g); }

    // The same token may claim again, while another token is refused. From here on the public
    // calls fail with STATE, but completions of items already tracked still go through.
    static bool claim(xtaskgroup *g, const void *token)
    {
        TuzMutexGuard lock(&g->Lock);
        if (!token || g->Claimed || g->Busy || g->Reserving || (g->Claim && g->Claim != token) || g->Refs <= 0)
            return false;
        g->Claim = token;
        return true;
    }

    // Gives up a claim, and accepts a group that has none. A foreign token or an already cleared
    // group breaks the protocol and aborts. A close made by prepare is not undone.
    static void restore(xtaskgroup *g, const void *token)
    {
        TuzMutexGuard lock(&g->Lock);
        if ((g->Claim && g->Claim != token) || g->Claimed)
            brokenContract();
        g->Claim = nullptr;
    }

    static bool ready(xtaskgroup *g)
    {
        TuzMutexGuard lock(&g->Lock);
        return groupReadyLocked(g);
    }

    static tuzownershipprepareresult prepare(xtaskgroup *g, const void *token)
    {
        {
            TuzMutexGuard lock(&g->Lock);
            if (!token || g->Claim != token || g->Claimed)
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            if (g->Busy || g->Reserving)
                return TUZ_OWNERSHIP_PREPARE_BUSY;
        }
        {
            // The token lets closeGroup pass the claim that blocks everyone else. Closing an empty
            // group resolves Done at once; with items left the answer is BUSY, and the group stays
            // closed while they finish.
            TuzErrorAside aside;
            closeGroup(g, token);
        }
        {
            TuzMutexGuard lock(&g->Lock);
            if (g->Active || g->Reserving || g->Busy || g->DonePromise)
                return TUZ_OWNERSHIP_PREPARE_BUSY;
        }
        TuzErrorAside aside;
        return removeGroupWatch(g) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_FAILED;
    }

    // Runs after clear. Everything the group owns is moved out and nulled in one locked section,
    // then released unlocked, so groupFree finds nothing to release twice.
    static tuzownershipfinishresult step(xtaskgroup *g, const void *token)
    {
        {
            TuzMutexGuard lock(&g->Lock);
            if (!token || g->Claim != token || !g->Claimed)
                return TUZ_OWNERSHIP_FINISH_FAILED;
        }
        TuzErrorAside aside;
        if (!removeGroupWatch(g))
            return TUZ_OWNERSHIP_FINISH_FAILED;
        TaskGroupItem *items;
        xpromise *done;
        xfuture *doneFuture;
        xcancel *cancelToken;
        xerror *first;
        {
            StateLock lock(&g->Lock);
            items = g->ActiveHead;
            // Clearing the mark tells a late itemComplete or an item's own step that the list's
            // reference is already taken care of. Without it that reference would be dropped
            // twice.
            for (TaskGroupItem *item = items; item; item = item->Next)
                item->IsActive = false;
            g->ActiveHead = nullptr;
            g->Active = 0;
            done = g->DonePromise;
            g->DonePromise = nullptr;
            doneFuture = g->Done;
            g->Done = nullptr;
            cancelToken = g->Token;
            g->Token = nullptr;
            first = g->FirstError;
            g->FirstError = nullptr;
        }
        while (items) {
            TaskGroupItem *next = items->Next;
            items->Prev = items->Next = nullptr;
            itemRelease(items); // the list's reference
            items = next;
        }
        // Version 1 can clear a group whose items never finished, so Done may still be pending and
        // is resolved here for its waiters. If that fails, the detached references are still
        // released before the failure is reported.
        if (done && tuzFutureState(doneFuture) == XFUTURE_PENDING && !tuzPromiseResolve(done, nullptr)) {
            tuzPromiseRelease(done);
            tuzFutureRelease(doneFuture);
            tuzCancelDestroy(cancelToken);
            tuzErrorFree(first);
            return TUZ_OWNERSHIP_FINISH_FAILED;
        }
        tuzPromiseRelease(done);
        tuzFutureRelease(doneFuture);
        tuzCancelDestroy(cancelToken);
        tuzErrorFree(first);
        return TUZ_OWNERSHIP_FINISH_READY;
    }

    static bool finish(xtaskgroup *g, const void *token)
    {
        return step(g, token) == TUZ_OWNERSHIP_FINISH_READY;
    }
};

// Version 1 has no preparation: clear accepts a group that is open or has items, closes it itself
// and leaves the rest to step.
struct GroupV1 : GroupSteps {
    static void clear(xtaskgroup *g, const void *token)
    {
        TuzMutexGuard lock(&g->Lock);
        if (g->Claim != token || g->Claimed || g->Busy || g->Reserving)
            brokenContract();
        g->Claimed = true;
        g->Closed = true;
    }
};

// Version 2 aborts unless the group is ready, so prepare must have answered READY under the same
// token first.
struct GroupV2 : GroupSteps {
    static void clear(xtaskgroup *g, const void *token)
    {
        TuzMutexGuard lock(&g->Lock);
        if (g->Claim != token || g->Claimed || !groupReadyLocked(g))
            brokenContract();
        g->Claimed = true;
    }
};

using GroupAdapterV1 = tuz::core::Adapter<GroupV1>;
using GroupAdapterV2 = tuz::core::Adapter<GroupV2>;

/* The steps of an item's adapter; its completion keeps Finish. */
struct ItemSteps {
    using Type = TaskGroupItem;

    static bool hold(TaskGroupItem *item)
    {
        if (item->Claimed)
            return false;
        return tuzOwnershipRefRetain(&item->Refs) > 0;
    }

    static void drop(TaskGroupItem *item) { itemRelease(item); }

    static bool claim(TaskGroupItem *item, const void *token)
    {
        // itemBusy locks the group itself, so it has to be called before the guard below, not
        // under it. An item shares its group's lock and so cannot be claimed while the group is
        // busy.
        if (!token || item->Claimed || itemBusy(item))
            return false;
        TuzMutexGuard lock(&item->Group->Lock);
        if (item->Claim && item->Claim != token)
            return false;
        item->Claim = token;
        return true;
    }

    static void restore(TaskGroupItem *item, const void *token)
    {
        TuzMutexGuard lock(&item->Group->Lock);
        if ((item->Claim && item->Claim != token) || item->Claimed)
            brokenContract();
        item->Claim = nullptr;
    }

    static void clear(TaskGroupItem *item, const void *token)
    {
        if (item->Claim != token || item->Claimed || itemBusy(item))
            brokenContract();
        TuzMutexGuard lock(&item->Group->Lock);
        item->Claimed = true;
    }

    static tuzownershipfinishresult step(TaskGroupItem *item, const void *token)
    {
        if (!token || item->Claim != token || !item->Claimed)
            return TUZ_OWNERSHIP_FINISH_FAILED;
        xtaskgroup *g = item->Group;
        // A null Group marks an item whose references were already taken, which makes a repeated
        // step harmless to the counts.
        if (!g)
            return TUZ_OWNERSHIP_FINISH_READY; // already stepped
        // Removed before locking, since a notification of this watch takes the group's lock in
        // itemComplete.
        if (item->Future)
            tuzFutureWatchRemove(item->Future, &item->Watch);
        bool wasActive;
        xtaskgroup *child;
        xfuture *future;
        {
            StateLock lock(&g->Lock);
            if (g->Busy)
                return TUZ_OWNERSHIP_FINISH_FAILED;
            // The item may be stepped before or after its group. If it is still listed, it is
            // unlinked here and the list's reference dropped below; if the group's step came
            // first, IsActive is already false and both are skipped.
            wasActive = item->IsActive;
            if (wasActive)
                unlinkLocked(g, item);
            item->Group = nullptr;
            child = item->Child;
            item->Child = nullptr;
            future = item->Future;
            item->Future = nullptr;
        }
        tuzFutureRelease(future);
        if (child)
            groupRelease(child);
        groupRelease(g);
        if (wasActive)
            itemRelease(item);
        return TUZ_OWNERSHIP_FINISH_READY;
    }

    static bool finish(TaskGroupItem *item, const void *token) { return step(item, token) == TUZ_OWNERSHIP_FINISH_READY; }
};

using ItemAdapter = tuz::core::Adapter<ItemSteps>;

/* Completions whose adapter keeps Finish. */
const tuzownershipfinishv1 kGroupCompletionV1 = {
    .size = sizeof(tuzownershipfinishv1),
    .Adapter = &GroupAdapterV1::kAdapter,
    .Step = GroupAdapterV1::step,
};
const tuzownershipfinishv1 kGroupCompletionV2 = {
    .size = sizeof(tuzownershipfinishv1),
    .Adapter = &GroupAdapterV2::kAdapter,
    .Step = GroupAdapterV2::step,
};
const tuzownershipfinishv1 kItemCompletion = {
    .size = sizeof(tuzownershipfinishv1),
    .Adapter = &ItemAdapter::kAdapter,
    .Step = ItemAdapter::step,
};

}  // namespace

extern "C" {

tuzownershipref tuzTaskGroupOwnership(const xtaskgroup *group)
{
    return group ? tuzownershipref{group, &kGroupOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipquiescencev1 *tuzTaskGroupOwnershipQuiescenceV1Get(void) { return &kGroupQuiescence; }
const tuzownershipquiescencev1 *tuzTaskGroupItemOwnershipQuiescenceV1Get(void) { return &kItemQuiescence; }

// The operations table tells whether the reference is a group or an item. The count call serves as
// a check: a busy or claimed object gets no adapter.
const tuzownershipadapterv1 *tuzTaskGroupOwnershipAdapterV1(tuzownershipref ref, const tuzownershipfinishv1 **completion)
{
    size_t count;
    if (!ref.Data || !completion)
        return nullptr;
    if (ref.Ops == &kGroupOps && groupCount(ref.Data, &count)) {
        *completion = &kGroupCompletionV1;
        return &GroupAdapterV1::kAdapter;
    }
    if (ref.Ops == &kItemOps && itemCount(ref.Data, &count)) {
        *completion = &kItemCompletion;
        return &ItemAdapter::kAdapter;
    }
    return nullptr;
}

const tuzownershipadapterv1 *tuzTaskGroupOwnershipAdapterV2(tuzownershipref ref,
                                                            const tuzownershippreparationv1 **preparation,
                                                            const tuzownershipfinishv1 **completion)
{
    size_t count;
    if (!ref.Data || !preparation || !completion)
        return nullptr;
    if (ref.Ops == &kGroupOps && groupCount(ref.Data, &count)) {
        *preparation = &GroupAdapterV2::kPreparation;
        *completion = &kGroupCompletionV2;
        return &GroupAdapterV2::kAdapter;
    }
    // Items need no preparation, so that output is null, and they share the adapter of version 1.
    if (ref.Ops == &kItemOps && itemCount(ref.Data, &count)) {
        *preparation = nullptr;
        *completion = &kItemCompletion;
        return &ItemAdapter::kAdapter;
    }
    return nullptr;
}

// Confirms that a group claimed with this token is only waiting: closed, Done pending, and each
// listed item tracked, claimed with the same token and holding a pending future. One exception
// makes it false, for example an item claimed by another token.
bool tuzTaskGroupWaitV1(tuzownershipref ref, const void *token, xtaskgroupwaitv1 *out,
                        xtaskgroupwaitvisitorv1 visitor, ptr context)
{
    size_t count;
    if (ref.Ops != &kGroupOps || !ref.Data || !token || !out)
        return false;
    xtaskgroup *g = groupOf(ref.Data);
    {
        TuzMutexGuard lock(&g->Lock);
        if (g->Claim != token)
            return false;
        // Count refuses a claimed group; here the claim is the caller's own.
        if (g->Busy || g->Reserving || g->Claimed || g->Refs <= 0 || !g->Closed || !g->Active || !g->DonePromise ||
            tuzFutureState(g->Done) != XFUTURE_PENDING)
            return false;
        size_t seen = 0;
        const TaskGroupItem *prev = nullptr;
        for (const TaskGroupItem *item = g->ActiveHead; item; prev = item, item = item->Next) {
            if (++seen > g->Active || item->Prev != prev || item->Group != g || !item->Tracking || !item->IsActive ||
                item->Claimed || item->Claim != token || !item->Future ||
                tuzFutureState(item->Future) != XFUTURE_PENDING)
                return false;
        }
        if (seen != g->Active)
            return false;
        count = seen;
    }
    // The visitor is called without the group's lock and can stop the walk by returning false. The
    // result is filled in only after that, so a refusal leaves it untouched; its promise is
    // borrowed, not retained.
    if (visitor)
        for (const TaskGroupItem *item = g->ActiveHead; item; item = item->Next)
            if (!visitor(item->Future, context))
                return false;
    *out = xtaskgroupwaitv1{sizeof(xtaskgroupwaitv1), g->DonePromise, count};
    return true;
}

}  // extern "C"
