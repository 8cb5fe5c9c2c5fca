/* The client's lifecycle: the call list, draining, aborting, the closing
 * rule with the waiters of tuzHttpClientWaitAsync, idle closing and the
 * statistics snapshot. */
#include <tuz/memory.h>

#include "client/client_object_internal.h"

namespace tuz::rimo {

// Carries a client from RUNNING through DRAINING or ABORTING to CLOSED and tells the waiters when
// it gets there. Drain and Abort only leave RUNNING; clientCloseCheck alone sets CLOSED, once no
// call is listed and the pool has nothing outstanding, so unlisting a call or closing idle
// connections ends by running it. State, call list and waiter list change under the client lock,
// while promises are resolved and references dropped after it is released. A waiter can be reached
// by both the closing rule and its cancel callback, and `linked` decides which of them frees it.
struct ClientWaiter {
    ClientWaiter *prev;
    ClientWaiter *next;
    rimoclient *client; /* an internal reference */
    xpromise *promise;
    xcancel *token;
    xcancelwatch *watch;
    bool linked; /* whoever clears it under the client lock finishes the waiter */
};

namespace {

// Scopes end before clientCloseCheck or finishWaiter is called: the first takes this same lock,
// the second may free the client that contains it.
class ClientLock {
public:
    explicit ClientLock(rimoclient *c) : c_(c) { tuzSpinLock(&c_->lock); }
    ~ClientLock() { tuzSpinUnlock(&c_->lock); }
    ClientLock(const ClientLock &) = delete;
    ClientLock &operator=(const ClientLock &) = delete;

private:
    rimoclient *c_;
};

// Needs the client lock. A missing neighbour means the waiter is at that end of the list, so the
// head or tail pointer is changed instead.
void unlinkWaiter(rimoclient *c, ClientWaiter *w)
{
    (w->prev ? w->prev->next : c->waiters) = w->next;
    (w->next ? w->next->prev : c->waitersTail) = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
}

/* Resolves (or, once cancelled, just drops) a waiter nobody else reaches. */
void finishWaiter(ClientWaiter *w, bool resolve)
{
    ErrorAside aside;
    // Null only when tuzHttpClientWaitAsync failed before the watch was made.
    if (w->watch)
        tuzCancelWatchRemove(w->watch);
    if (resolve)
        tuzPromiseResolve(w->promise, nullptr);
    tuzPromiseDestroy(w->promise);
    tuzCancelDestroy(w->token);
    // Kept aside because the waiter is freed first; the unref comes last since it may free the
    // client.
    rimoclient *c = w->client;
    tuzFree(w);
    clientUnref(c);
}

// The promise is cancelled in either case, but the waiter is freed here only if it was still
// linked. Otherwise the closing rule has claimed it, or it is not listed yet, and it is finished
// elsewhere.
void waiterCancelled(ptr data)
{
    auto *w = static_cast<ClientWaiter *>(data);
    bool mine;
    {
        ClientLock lock(w->client);
        mine = w->linked;
        if (mine)
            unlinkWaiter(w->client, w);
    }
    ErrorAside aside;
    tuzPromiseCancel(w->promise);
    if (mine)
        finishWaiter(w, false);
}

// Without a pool, as when creation is undone, nothing can be outstanding and the client may close.
bool poolQuiet(const rimoclient *c) { return !c->pool || poolOutstanding(c->pool) == 0; }

}  // namespace

bool clientLinkCall(rimoclient *client, ClientLink *link)
{
    {
        ClientLock lock(client);
        // Tested under the lock that Drain and Abort hold to change the state: a call is either
        // listed before the change, where Abort finds it, or refused.
        if (clientState(client) == RIMO_CLIENT_RUNNING) {
            link->prev = nullptr;
            link->next = client->calls;
            if (client->calls)
                client->calls->prev = link;
            client->calls = link;
            client->callCount++;
            return true;
        }
    }
    return clientFail(XERR_CLOSED, RIMO_CLIENT_ERROR_STATE, "run-http-client", "HTTP client is not accepting new calls");
}

void clientUnlinkCall(rimoclient *client, ClientLink *link)
{
    {
        ClientLock lock(client);
        (link->prev ? link->prev->next : client->calls) = link->next;
        if (link->next)
            link->next->prev = link->prev;
        // `aborted` is left alone, because Abort may still be walking its collected chain through
        // this link.
        link->prev = link->next = nullptr;
        client->callCount--;
    }
    clientCloseCheck(client);
}

void clientCloseCheck(rimoclient *client)
{
    ClientWaiter *waiters;
    {
        ClientLock lock(client);
        rimoclientstate s = clientState(client);
        if ((s != RIMO_CLIENT_DRAINING && s != RIMO_CLIENT_ABORTING) || client->calls || !poolQuiet(client))
            return;
        // A second caller now finds neither DRAINING nor ABORTING and returns, so the waiter list
        // is detached only once.
        client->state.store(RIMO_CLIENT_CLOSED, std::memory_order_release);
        waiters = client->waiters;
        client->waiters = client->waitersTail = nullptr;
        // Claims the waiters against waiterCancelled but keeps their `next` pointers, which the
        // loop after the lock follows.
        for (ClientWaiter *w = waiters; w; w = w->next)
            w->linked = false;
    }
    while (waiters) {
        // Read first, since finishWaiter frees the waiter. The client is not touched again here,
        // as a waiter may have held its last reference.
        ClientWaiter *next = waiters->next;
        finishWaiter(waiters, true);
        waiters = next;
    }
}

}  // namespace tuz::rimo

using namespace tuz::rimo;

extern "C" {

rimoclientstate tuzHttpClientState(const rimoclient *pClient)
{
    return pClient ? clientState(pClient) : RIMO_CLIENT_CLOSED;
}

// Draining again, or draining a closed client, succeeds without changing the state. An aborting
// client gives false with no error raised here.
bool tuzHttpClientDrain(rimoclient *pClient)
{
    if (!pClient)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, "drain-http-client", "HTTP client is null");
    {
        ClientLock lock(pClient);
        rimoclientstate s = clientState(pClient);
        if (s == RIMO_CLIENT_ABORTING)
            return false;
        if (s == RIMO_CLIENT_RUNNING)
            pClient->state.store(RIMO_CLIENT_DRAINING, std::memory_order_release);
    }
    tuzHttpClientCloseIdle(pClient);
    clientCloseCheck(pClient);
    return true;
}

// Works in two passes: calls are marked under the lock and their pending work is cancelled after
// it. On a client already aborting or closed nothing is collected and the result is still true.
bool tuzHttpClientAbort(rimoclient *pClient)
{
    if (!pClient)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, "abort-http-client", "HTTP client is null");
    ClientLink *collected = nullptr;
    {
        ClientLock lock(pClient);
        rimoclientstate s = clientState(pClient);
        if (s == RIMO_CLIENT_RUNNING || s == RIMO_CLIENT_DRAINING) {
            pClient->state.store(RIMO_CLIENT_ABORTING, std::memory_order_release);
            for (ClientLink *l = pClient->calls; l; l = l->next)
                if (callAbortMark(l->call)) {
                    // Pushing at the head reverses the order: calls listed as C, B, A are finished
                    // as A, B, C.
                    l->aborted = collected;
                    collected = l;
                }
        }
    }
    tuzHttpClientCloseIdle(pClient);
    // A collected call holds a reference, so its link outlives its unlisting.
    while (collected) {
        // Read before callAbortFinish drops the reference that keeps the call, and the link inside
        // it, alive.
        ClientLink *next = collected->aborted;
        collected->aborted = nullptr;
        callAbortFinish(collected->call);
        collected = next;
    }
    clientCloseCheck(pClient);
    return true;
}

size_t tuzHttpClientCloseIdle(rimoclient *pClient)
{
    if (!pClient) {
        clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_POOL, "close-http-client-idle", "HTTP client is null");
        return 0;
    }
    size_t closed = pClient->pool ? poolCloseIdle(pClient->pool) : 0;
    // Closing an idle connection may have ended the last pool work a draining client was waiting
    // for.
    clientCloseCheck(pClient);
    return closed;
}

bool tuzHttpClientStats(const rimoclient *pClient, rimoclientstats *pStats)
{
    if (!pClient || !pStats || !extentValid(pStats, sizeof *pStats))
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_POOL, "query-http-client-stats",
                          "HTTP client and complete stats storage are required");
    rimoclientstats s{};
    if (pClient->pool) {
        PoolStats p;
        poolStats(pClient->pool, &p);
        s.ActiveConnections = p.ActiveConnections;
        s.IdleConnections = p.IdleConnections;
        s.ClosingConnections = p.ClosingConnections;
        s.WaitingCalls = p.WaitingCalls;
        s.ConnectionsOpened = p.ConnectionsOpened;
        s.ConnectionsReused = p.ConnectionsReused;
        s.ConnectionsClosed = p.ConnectionsClosed;
        s.PoolWaits = p.PoolWaits;
        s.PoolRejected = p.PoolRejected;
    }
    // The counters are loaded one by one, after the pool's figures, so the record need not
    // describe a single instant.
    s.RequestsStarted = pClient->requestsStarted.load(std::memory_order_acquire);
    s.RequestsCompleted = pClient->requestsCompleted.load(std::memory_order_acquire);
    s.RedirectsFollowed = pClient->redirectsFollowed.load(std::memory_order_acquire);
    // Copied as bytes, so the caller's record may be unaligned.
    memcpy(pStats, &s, sizeof s);
    return true;
}

xfuture *tuzHttpClientWaitAsync(rimoclient *pClient)
{
    if (!pClient) {
        clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, "wait-http-client", "HTTP client is null");
        return nullptr;
    }
    // This reference passes to the waiter and is dropped by finishWaiter.
    if (!clientTryRef(pClient))
        return nullptr;
    auto *w = static_cast<ClientWaiter *>(tuzCalloc(1, sizeof(ClientWaiter)));
    xfuture *future = nullptr;
    if (!w) {
        clientUnref(pClient);
        return nullptr;
    }
    w->client = pClient;
    w->promise = tuzPromiseCreate(&future, nullptr);
    w->token = w->promise ? tuzPromiseCancelToken(w->promise) : nullptr;
    // The watch exists before the waiter is listed, so a cancel can arrive while `linked` is still
    // false. It then cancels only the promise, and the waiter is freed when the client closes.
    w->watch = w->token ? tuzCancelWatch(w->token, waiterCancelled, w) : nullptr;
    // A failure in any of the three steps ends here as a null watch. The error is taken first so
    // that the cleanup cannot replace it.
    if (!w->watch) {
        xerror *error = tuzTakeError();
        tuzFutureDestroy(future);
        finishWaiter(w, false);
        tuzSetErrorTake(error);
        return nullptr;
    }
    bool closed;
    {
        // Checking for CLOSED and linking share one lock scope, so the closing rule cannot slip in
        // between and leave the waiter unresolved.
        ClientLock lock(pClient);
        closed = clientState(pClient) == RIMO_CLIENT_CLOSED;
        if (!closed) {
            w->prev = pClient->waitersTail;
            (w->prev ? w->prev->next : pClient->waiters) = w;
            pClient->waitersTail = w;
            w->linked = true;
        }
    }
    // No later closing would resolve this waiter, so the future is completed before it is
    // returned.
    if (closed)
        finishWaiter(w, true);
    return future;
}

}  // extern "C"
