/* The client object shared by the client (client_object*.cpp) and its calls
 * (client_call*.cpp): the frozen configuration, the engine pin, the TLS
 * trust, the lifecycle state with its lock, the two reference counts, the
 * worker rotation, the list of calls in flight, the waiters of
 * tuzHttpClientWaitAsync, the request counters and the pool. */
#ifndef RIMO_CLIENT_OBJECT_INTERNAL_H
#define RIMO_CLIENT_OBJECT_INTERNAL_H

#include <tuz/http_client.h>
#include <tuz/spin.h>

#include <atomic>

#include "client/client_internal.h"
#include "client/pool_internal.h"

struct rimocall;

namespace tuz::rimo {

/* A call's place in its client's list of calls in flight; the call embeds
 * it and sets `call` before linking. `aborted` chains the calls an abort
 * collected, so Abort allocates nothing under the lock. */
struct ClientLink {
    ClientLink *prev;
    ClientLink *next;
    ClientLink *aborted;
    rimocall *call;
};

struct ClientWaiter;

}  // namespace tuz::rimo

struct rimoclient {
    /* The creator's, one per call in flight, per pooled connection record,
     * per armed sweep timer and per pending waiter. */
    std::atomic<uint64_t> refs;
    std::atomic<uint64_t> owners; /* public owners */
    std::atomic<uint64_t> rotation;
    std::atomic<int32_t> state; /* rimoclientstate; changed under the lock */
    /* Guards the state, the call list and the waiter list. Lock order:
     * client, then a call's; never a pool shard lock while held. */
    xspinlock lock;
    tuz::rimo::ClientLink *calls; /* newest first */
    size_t callCount;
    tuz::rimo::ClientWaiter *waiters; /* oldest first */
    tuz::rimo::ClientWaiter *waitersTail;

    xnetengine *engine;
    bool pinned;
    /* The borrowed resolver, or the own one once a name was looked up. */
    std::atomic<xnetresolver *> resolver;
    bool ownsResolver;
    /* Address literals may skip the resolver only when nothing filters
     * them: our own resolver on the system lookup. */
    bool dialLiterals;
    rimoclientconfig config; /* Proxy, TlsContext and TlsVerifier cleared */

    xtlscontext *tlsContext;
    xtlsverifier *tlsVerifier; /* the explicit verifier; null on system trust */
    xnetproxy *proxy; /* retained default proxy, or null */

    tuz::rimo::Pool *pool; /* null only while creation is undone */

    std::atomic<uint64_t> requestsStarted;
    std::atomic<uint64_t> requestsCompleted;
    std::atomic<uint64_t> redirectsFollowed;
};

namespace tuz::rimo {

/* An internal reference; refuses a null client or one whose count already
 * reached zero ("retain-http-client"). */
bool clientTryRef(rimoclient *client);
/* The last internal reference frees the client. */
void clientUnref(rimoclient *client);

inline rimoclientstate clientState(const rimoclient *client)
{
    return rimoclientstate(client->state.load(std::memory_order_acquire));
}

/* The verifier of the client's TLS connections: the explicit one, or the
 * system roots, read on the first call in the process; null with the
 * error set when they cannot be read. */
const xtlsverifier *clientVerifier(const rimoclient *client);
/* How many times the process read the system roots: once, unless two first
 * connections raced or a read failed. */
size_t systemTrustLoads();

/* The client's resolver; its own is made by the first dial that needs
 * one. Null with the error set when it cannot be made. */
xnetresolver *clientResolver(rimoclient *client);

/* The next worker of the rotation; an engine without workers is refused
 * ("run-http-client"). */
xnetworker *clientNextWorker(rimoclient *client);

/* Lists a call (newest first) while the client is RUNNING; otherwise the
 * "not accepting new calls" refusal. */
bool clientLinkCall(rimoclient *client, ClientLink *link);
/* Unlists a call at its end and runs the closing rule. */
void clientUnlinkCall(rimoclient *client, ClientLink *link);

/* The closing rule: a draining or aborting client with no call listed and
 * no outstanding pool work becomes CLOSED and its waiters are resolved.
 * Run after every change that could end the client's work. */
void clientCloseCheck(rimoclient *client);

/* Defined by the call. Under the client lock, Abort marks each listed call
 * cancelled: true when the call was neither terminal nor cancelled yet, and
 * then the call holds one more reference for Abort. After the lock Abort
 * cancels the call's pending work and drops that reference. */
bool callAbortMark(rimocall *call);
void callAbortFinish(rimocall *call);

}  // namespace tuz::rimo

#endif
