/* The event waiter: a reusable deadline context in caller storage that waits
 * on one borrowed xevent with better time-out precision than the plain event
 * wait. It starts no thread, allocates nothing per wait and runs no callback.
 * A waiter belongs to the thread that initialised it; only that thread waits
 * with it, while any thread may set the event. On Linux it waits on the
 * event's own condition against absolute CLOCK_MONOTONIC deadlines. */
#ifndef TUZ_EVENT_WAITER_H
#define TUZ_EVENT_WAITER_H

#include <tuz/core.h>
#include <tuz/sync.h>
#include <tuz/wait.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_EVENT_WAITER
#define TUZ_FEATURE_EVENT_WAITER 1
#endif
#else
#if defined(TUZ_FEATURE_EVENT_WAITER) && (!defined(TUZ_FEATURE_EVENT) || !defined(TUZ_FEATURE_WAIT))
#error "TUZ_FEATURE_EVENT_WAITER requires event and wait"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_EVENT_WAITER

#if defined(_WIN32)
#define TUZ_EVENT_WAITER_STORAGE_SIZE 40
#else
#define TUZ_EVENT_WAITER_STORAGE_SIZE 32
#endif

/* Init flag: fail rather than fall back to a coarse timer. */
#define TUZ_EVENT_WAITER_REQUIRE_PRECISE 1u

typedef enum xeventwaiterbackend {
    XEVENT_WAITER_PLATFORM = 0,
    XEVENT_WAITER_WINDOWS_HIGH_RESOLUTION = 1,
    XEVENT_WAITER_WINDOWS_STANDARD = 2,
    XEVENT_WAITER_POSIX_MONOTONIC = 3
} xeventwaiterbackend;

typedef union xeventwaiter {
    uint64_t Align;
    uint8_t Opaque[TUZ_EVENT_WAITER_STORAGE_SIZE];
} xeventwaiter;

typedef struct xeventwaiterinfo {
    uint32_t StorageBytes;
    xeventwaiterbackend Backend;
    uint32_t NativeTimers;
} xeventwaiterinfo;

bool tuzEventWaiterInit(xeventwaiter *waiter, xevent *event, uint32_t flags);
/* milliseconds: -1 waits without limit, 0 polls. A set event wins over an
 * elapsed deadline; an auto-reset event gives up one signal. */
xwaitresult tuzEventWaiterWaitFor(xeventwaiter *waiter, int64_t milliseconds);
bool tuzEventWaiterUnit(xeventwaiter *waiter);
bool tuzEventWaiterGet(const xeventwaiter *waiter, xeventwaiterinfo *info);

#endif /* TUZ_FEATURE_EVENT_WAITER */

TUZ_END_DECLS

#endif
