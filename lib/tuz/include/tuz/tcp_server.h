/* TCP server: one or more endpoints, each served by one listener or, in
 * reuse-port mode, by one listener per engine worker, behind one set of
 * events that name the endpoint. Every listener is bound before the start
 * returns; any listener failure closes the whole server. Without an Accept
 * event accepted streams wait in the server's own queue for the pull calls. */
#ifndef TUZ_TCP_SERVER_H
#define TUZ_TCP_SERVER_H

#include <tuz/core.h>
#include <tuz/cancel.h>
#include <tuz/error.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/tcp.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_TCP_SERVER
#define TUZ_FEATURE_TCP_SERVER 1
#endif
#else
#if defined(TUZ_FEATURE_TCP_SERVER) && !defined(TUZ_FEATURE_TCP)
#error "TUZ_FEATURE_TCP_SERVER requires tcp"
#endif
#endif

#ifdef TUZ_FEATURE_TCP_SERVER

TUZ_BEGIN_DECLS

typedef struct xnetserver xnetserver;

typedef enum xnetservermode {
    XNET_SERVER_SHARED = 0,    /* one listener per endpoint */
    XNET_SERVER_REUSE_PORT = 1 /* one listener per endpoint and worker */
} xnetservermode;

typedef enum xnetserverstate {
    XNET_SERVER_STARTING = 0,
    XNET_SERVER_OPEN = 1,
    XNET_SERVER_CLOSING = 2,
    XNET_SERVER_CLOSED = 3
} xnetserverstate;

typedef struct xnetserverconfig {
    xnetlistenconfig Listen;              /* endpoint 0 */
    const xnetlistenconfig *Additional;   /* endpoints 1 .., borrowed for the start */
    size_t AdditionalCount;
    uint32_t AcceptQueueLimit;            /* 1024: pull mode, non-zero */
    xnetservermode Mode;
    bool SharedPort; /* port 0 takes the group's first port; other ports must agree */
} xnetserverconfig;

/* Accept runs on the stream's worker (true takes over one stream
 * reference); Error (borrowed) and Close run on listener workers. Close
 * comes once, after CLOSED, only for a server that was OPEN. */
typedef struct xnetserverevents {
    bool (*Accept)(xnetserver *server, size_t endpoint, xnetstream *stream, ptr data);
    void (*Error)(xnetserver *server, size_t endpoint, const xerror *error, ptr data);
    void (*Close)(xnetserver *server, ptr data);
} xnetserverevents;

typedef struct xnetserverstats {
    xnetserverstate State;
    uint64_t Accepted;
    uint64_t Rejected;
    uint64_t Errors;
    size_t Endpoints;
    size_t Listeners;
    size_t ClosedListeners;
    uint32_t QueuedAccepts;
    uint32_t PeakQueuedAccepts;
    uint32_t AcceptWaiters;
} xnetserverstats;

void tuzNetServerConfigInit(xnetserverconfig *config);
/* Accepted streams get streamEvents and data; data is also the events'.
 * The caller's reference, or NULL with the error. */
xnetserver *tuzNetServerStart(xnetengine *engine, const xnetserverconfig *config, const xnetserverevents *events,
                              const xnetstreamevents *streamEvents, ptr data);
/* Pull mode: the oldest queued stream (the caller's reference) or NULL. */
xnetstream *tuzNetServerAccept(xnetserver *server);
/* The future's value is a stream held by the future. */
xfuture *tuzNetServerAcceptAsync(xnetserver *server);
/* Refuses every worker of the server's engine. */
xnetstream *tuzNetServerAcceptWait(xnetserver *server, int64_t timeoutMs, xcancel *cancel);
bool tuzNetServerClose(xnetserver *server);
xnetserverstate tuzNetServerState(const xnetserver *server);
size_t tuzNetServerEndpointCount(const xnetserver *server);
size_t tuzNetServerListenerCount(const xnetserver *server);
bool tuzNetServerLocal(const xnetserver *server, size_t endpoint, xnetaddr *address);
/* A new listener reference; NULL without an error once it closed. */
xnetlistener *tuzNetServerListener(xnetserver *server, size_t index);
ptr tuzNetServerData(const xnetserver *server);
bool tuzNetServerStats(const xnetserver *server, xnetserverstats *stats);
xnetserver *tuzNetServerRef(xnetserver *server);
/* Releasing never closes. */
void tuzNetServerDestroy(xnetserver *server);

/* Collector views; call them while holding a freeze of the whole graph. */
tuzownershipref tuzNetServerOwnership(const xnetserver *server);
const tuzownershipadapterv1 *tuzNetServerOwnershipAdapterV1(tuzownershipref ref,
                                                            const tuzownershippreparationv1 **preparation);
const xnetruntimeownershipv1 *tuzNetServerRuntimeOwnershipV1Get(void);
const xnetlistenereventsownershipv1 *tuzNetServerListenerEventPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzNetServerOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzNetServerBindingOwnershipQuiescenceV1Get(void);
const xfutureproducerownershipv1 *tuzNetServerFutureProducerPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetServerFutureCancelPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetServerFutureStreamPayloadPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzNetServerFutureOwnershipQuiescenceV1Get(void);
const tuzownershipadapterv1 *tuzNetServerFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                  const tuzownershippreparationv1 **preparation);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TCP_SERVER */

#endif
