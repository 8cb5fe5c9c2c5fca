/* Internal half of the aggregates (All, Any, Race): the group block that
 * future_combine.cpp builds and completes and future_combine_ownership.cpp
 * shows to the ownership collector. One allocation holds the head, then one
 * source pointer and one input slot per source. */
#ifndef TUZ_FUTURE_COMBINE_INTERNAL_H
#define TUZ_FUTURE_COMBINE_INTERNAL_H

#include <tuz/future.h>
#include <tuz/sync.h>

#include "concurrency/future_internal.h"

namespace tuz::combine {

struct Group;

/* One input: its watch on the source (ownership kind 2) holds one group
 * reference while Registered. */
struct Slot {
    xfuturewatch Watch;
    Group *Owner;
    size_t Index;
    bool Registered;
};

struct Group {
    volatile int32_t Refs;
    xmutex Lock; // every transition runs under it inside a mutation scope
    uint32_t Kind;
    size_t Count;
    size_t Remaining; // All: sources not yet terminal
    bool Completed;
    bool Building;
    uint32_t Busy; // completions and cancel dispatches in progress
    bool MapPresent;
    bool DataPending; // the data was accepted and is not destroyed yet
    xpromise *Output; // until settled
    xcancelwatch *CancelWatch; // on the output's producer token
    xfuture **Sources; // retained
    Slot *Slots;
    xfuturepick Pick;
    xfutureall All;
    xfutureallmapproc AllMap;
    xfuturepickmapproc PickMap;
    ptr Data;
    xfuturefreeproc Destroy;
    ptr DestroyContext;
    xfutureownershiptrace Trace;
    const xfuturecombineownershipv1 *Policy;
    const void *Claim; // collector claim token
    bool Claimed;
    bool Cleared;
};

bool groupCount(const void *data, size_t *count);
bool groupTrace(const void *data, tuzownershipvisitor visitor, ptr context);
inline constexpr tuzownershipops kGroupOps = {.Count = groupCount, .Trace = groupTrace};

inline Group *groupOf(const void *data) { return static_cast<Group *>(const_cast<void *>(data)); }

bool retain(Group *g);
void release(Group *g);
/* Whether the group has a slot whose notification runs now; under its lock. */
bool notifyingLocked(const Group *g);
/* Detaches every registered slot's watch (outside the lock). */
void detachSlots(Group *g);
/* Gives up the group's output (CLOSED when still pending) and its cancel
 * watch; used once the group is complete or claimed. */
void dropOutput(Group *g);
/* Destroys the accepted data once (outside the lock). */
void dropData(Group *g);
bool policyComplete(const xfuturecombineownershipv1 *policy);

}  // namespace tuz::combine

#endif
