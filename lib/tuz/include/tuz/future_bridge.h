/* The future bridge: a small record a native asynchronous operation embeds to
 * link its completion, possibly on another thread and possibly before the
 * starting thread finished set-up, to the operation's promise, and to forward
 * a cancellation of the future into the operation through one cancel watch
 * on the promise's producer token. */
#ifndef TUZ_FUTURE_BRIDGE_H
#define TUZ_FUTURE_BRIDGE_H

#include <tuz/core.h>
#include <tuz/cancel.h>
#include <tuz/future.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_FUTURE_BRIDGE
#define TUZ_FEATURE_FUTURE_BRIDGE 1
#endif
#endif

#if defined(TUZ_FEATURE_FUTURE_BRIDGE) && (!defined(TUZ_FEATURE_FUTURE) || !defined(TUZ_FEATURE_CANCEL))
#error "TUZ_FEATURE_FUTURE_BRIDGE requires future and cancel"
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_FUTURE_BRIDGE

#define TUZ_FUTURE_BRIDGE_STORAGE_SIZE 32

typedef union xfuturebridge {
    uint64_t Align;
    uint8_t Opaque[TUZ_FUTURE_BRIDGE_STORAGE_SIZE];
} xfuturebridge;

bool tuzFutureBridgeInit(xfuturebridge *bridge, xpromise *promise);
xfuture *tuzFutureBridgeCreate(xfuturebridge *bridge, xcancel *parent);
xpromise *tuzFutureBridgePromise(xfuturebridge *bridge);
bool tuzFutureBridgeWatch(xfuturebridge *bridge, xcancelproc procedure, ptr data);
bool tuzFutureBridgeWatchOwnedV1(xfuturebridge *bridge, ptr data,
                                 const xcancelwatchownershipv1 *policy);
bool tuzFutureBridgeReady(xfuturebridge *bridge);
bool tuzFutureBridgeFail(xfuturebridge *bridge);
/* Completion side: true once set-up is published ready, false if it failed. */
bool tuzFutureBridgeWait(xfuturebridge *bridge);
void tuzFutureBridgeUnwatch(xfuturebridge *bridge);
bool tuzFutureBridgeWatchOwnershipV1(xfuturebridge *bridge, tuzownershipref *out);

#endif

TUZ_END_DECLS

#endif
