/* Channel subscriptions: a select without a waiting thread. The cases are
 * registered on their channels, at most one commits when a channel becomes
 * ready (or a stop reason ends the selection), and a notification callback
 * runs exactly once, on whichever thread completed it. Time-outs and
 * cancellation come in through tuzChannelSubscribeStop. */
#ifndef TUZ_CHANNEL_SUBSCRIBE_H
#define TUZ_CHANNEL_SUBSCRIBE_H

#include <tuz/core.h>
#include <tuz/wait.h>
#include <tuz/channel.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CHANNEL_SUBSCRIBE
#define TUZ_FEATURE_CHANNEL_SUBSCRIBE 1
#endif
#else
#if defined(TUZ_FEATURE_CHANNEL_SUBSCRIBE) && !defined(TUZ_FEATURE_CHANNEL)
#error "TUZ_FEATURE_CHANNEL_SUBSCRIBE requires channel"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_CHANNEL_SUBSCRIBE

typedef struct xchannelsubscription xchannelsubscription;

/* A case copied at creation; a received value is kept in the subscription. */
typedef struct xchannelsubscribecase {
    xchannel *Channel;
    xchannelop Operation;
    ptr Value;
} xchannelsubscribecase;

typedef void (*xchannelsubscribenotify)(xchannelsubscription *subscription, ptr data);

/* Raw policy: the data is opaque to ownership collection. */
typedef struct xchannelsubscribepolicyv1 {
    size_t size; /* sizeof(xchannelsubscribepolicyv1) */
    xchannelsubscribenotify Notify;
    void (*Drop)(const void *pData);
} xchannelsubscribepolicyv1;

/* Owned policy: Ops describes the data node for the collector. */
typedef struct xchannelsubscribeownershipv1 {
    size_t size; /* sizeof(xchannelsubscribeownershipv1) */
    xchannelsubscribenotify Notify;
    void (*Drop)(const void *pData);
    const tuzownershipops *Ops;
} xchannelsubscribeownershipv1;

xchannelsubscription *tuzChannelSubscribeCreateV1(const xchannelsubscribecase *cases, size_t iCount,
                                                  ptr pData, const xchannelsubscribepolicyv1 *policy);
xchannelsubscription *tuzChannelSubscribeCreateOwnedV1(const xchannelsubscribecase *cases, size_t iCount,
                                                       ptr pData,
                                                       const xchannelsubscribeownershipv1 *policy);
bool tuzChannelSubscribeStart(xchannelsubscription *subscription);
xchannelsubscription *tuzChannelSubscribeRef(xchannelsubscription *subscription);
void tuzChannelSubscribeDestroy(xchannelsubscription *subscription);
/* Records the first stop reason (CANCELLED, TIMEOUT or ERROR); true when
 * this call recorded it. */
bool tuzChannelSubscribeStop(xchannelsubscription *subscription, xwaitresult iReason);
/* False while pending; afterwards the result and the received value. */
bool tuzChannelSubscribeResult(const xchannelsubscription *subscription, xchannelselectresult *result,
                               ptr *pValue);

tuzownershipref tuzChannelSubscribeOwnership(const xchannelsubscription *subscription);
const tuzownershipadapterv1 *tuzChannelSubscribeOwnershipAdapterV1(
    tuzownershipref ref, const xchannelsubscribeownershipv1 *const *policies, size_t count);
const tuzownershipquiescencev1 *tuzChannelSubscribeOwnershipQuiescenceV1Get(void);

#endif /* TUZ_FEATURE_CHANNEL_SUBSCRIBE */

TUZ_END_DECLS

#endif
