/* Internal half of the cancellation module: the token and watch objects, the
 * registration, dispatch and release steps behind the public watch calls, and
 * the token views the futures module needs for its own ownership checks. */
#ifndef TUZ_CANCEL_INTERNAL_H
#define TUZ_CANCEL_INTERNAL_H

#include <tuz/cancel.h>

TUZ_BEGIN_DECLS

xcancelwatch *tuzCancelWatchAdd(xcancel *token, xcancelproc procedure, ptr data,
                                const xcancelwatchownershipv1 *policy);
void tuzCancelDispatch(xcancelwatch *watch, xcancelproc procedure, ptr data);
void tuzCancelWatchRelease(xcancelwatch *watch);
/* One more reference to a live watch (dropped with tuzCancelWatchRelease). */
bool tuzCancelWatchRetain(xcancelwatch *watch);
/* Whether the watch's callback is running on the calling thread. */
bool tuzCancelWatchRunningHere(xcancelwatch *watch);

/* Whether an owned-watch policy is complete (size 32, every procedure set). */
bool tuzCancelWatchPolicyValid(const xcancelwatchownershipv1 *policy);

/* Quiescence of a token (Busy of its descriptor); false for NULL. */
bool tuzCancelBusy(const xcancel *token);
/* Marks the token requested without running any watch (collector Clear). */
void tuzCancelMarkRequested(xcancel *token);

TUZ_END_DECLS

#ifdef __cplusplus
#include <tuz/error.h>
#include <tuz/sync.h>

#include <atomic>

#include "core/error_internal.h"
#include "concurrency/sync_internal.h"

/* The token and watch objects, managed by cancel.cpp and viewed by the
 * collector adapters of cancel_ownership.cpp. */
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
#endif

#endif
