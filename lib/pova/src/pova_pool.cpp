/* Connections and the idle keep-alive pool. A parked connection carries a
 * read watch: a server that closes or speaks while the connection idles
 * settles it, so only a watch that ends cancelled at reuse proves the
 * connection quiet. Reuse takes the newest first; the pool lock is held only
 * to push or pop. */
#include "client_internal.h"

namespace pova {

namespace {

xfuture *readWatch(Connection *c)
{
    return c->tls ? tuzTlsStreamWaitAsync(c->secure, XTLS_STREAM_WAIT_READ)
                  : tuzNetStreamWaitAsync(c->tcp, XNET_STREAM_WAIT_READ);
}

/* Cancels the idle watch; true when it ended cancelled, which no byte and
 * no close could have caused. */
bool quiet(Connection *c, bool mayWait)
{
    xfuture *w = c->idleWatch;
    c->idleWatch = nullptr;
    if (!w)
        return false;
    tuzFutureCancel(w);
    if (!tuzFutureDone(w) && mayWait)
        tuzFutureWaitFor(w, kConnectionCloseWaitMs);
    tuzClearError();
    bool cancelled = tuzFutureDone(w) && tuzFutureState(w) == XFUTURE_CANCELLED;
    tuzFutureRelease(w);
    return cancelled;
}

/* Aborts and waits up to 1000 ms for the close before dropping the stream. */
void connectionClose(Connection *c)
{
    quiet(c, true);
    connectionAbort(c);
    xfuture *closed = c->tls ? tuzTlsStreamWaitAsync(c->secure, XTLS_STREAM_WAIT_CLOSE)
                             : tuzNetStreamWaitAsync(c->tcp, XNET_STREAM_WAIT_CLOSE);
    if (closed) {
        tuzFutureWaitFor(closed, kConnectionCloseWaitMs);
        tuzFutureRelease(closed);
    }
    tuzClearError();
    connectionRelease(c);
}

bool onWorker(const ClientTransport &t) { return tuzNetEngineCurrent(t.engine) != nullptr; }

}  // namespace

Connection *connectionCreate(bool tls, void *stream)
{
    Connection *c = static_cast<Connection *>(tuzCalloc(1, sizeof(Connection)));
    if (!c)
        return nullptr;
    c->tls = tls;
    if (tls)
        c->secure = tuzTlsStreamRef(static_cast<xtlsstream *>(stream));
    else
        c->tcp = tuzNetStreamRef(static_cast<xnetstream *>(stream));
    if (!c->secure && !c->tcp) {
        tuzFree(c);
        return nullptr;
    }
    return c;
}

bool connectionOpen(const Connection *c)
{
    return c->tls ? tuzTlsStreamState(c->secure) == XTLS_STREAM_OPEN : tuzNetStreamState(c->tcp) == XNET_STREAM_OPEN;
}

void connectionAbort(Connection *c)
{
    if (c->tls)
        tuzTlsStreamAbort(c->secure);
    else
        tuzNetStreamAbort(c->tcp);
}

void connectionRelease(Connection *c)
{
    if (!c)
        return;
    if (c->idleWatch) {
        tuzFutureCancel(c->idleWatch);
        tuzFutureRelease(c->idleWatch);
    }
    connectionAbort(c);
    if (c->tls)
        tuzTlsStreamDestroy(c->secure);
    else
        tuzNetStreamDestroy(c->tcp);
    tuzClearError();
    tuzFree(c);
}

xfuture *connectionReceive(Connection *c)
{
    return c->tls ? tuzTlsStreamRecvAsync(c->secure, kIoPiece) : tuzNetStreamRecvAsync(c->tcp, kIoPiece);
}

void poolPark(ClientTransport &t, Connection *c)
{
    if (t.poolReady && t.poolSize && !c->idleWatch && connectionOpen(c)) {
        c->idleWatch = readWatch(c);
        if (c->idleWatch && !tuzFutureDone(c->idleWatch)) {
            c->parkedMs = nowMs();
            bool parked = false;
            tuzMutexLock(&t.poolLock);
            if (t.idleCount < t.poolSize) {
                t.idle[t.idleCount++] = c;
                parked = true;
            }
            tuzMutexUnlock(&t.poolLock);
            if (parked)
                return;
        }
    }
    tuzClearError();
    connectionRelease(c);
}

Connection *poolTake(ClientTransport &t)
{
    if (!t.poolReady)
        return nullptr;
    bool mayWait = !onWorker(t);
    for (;;) {
        Connection *c = nullptr;
        tuzMutexLock(&t.poolLock);
        if (t.idleCount)
            c = t.idle[--t.idleCount];
        tuzMutexUnlock(&t.poolLock);
        if (!c)
            return nullptr;
        uint64_t now = nowMs();
        // A park time in the future is an unknown age: counted as fresh.
        bool fresh = !t.idleTimeoutMs || c->parkedMs >= now || now - c->parkedMs < t.idleTimeoutMs;
        if (fresh && connectionOpen(c) && quiet(c, mayWait) && connectionOpen(c))
            return c;
        connectionRelease(c);
    }
}

void poolDrain(ClientTransport &t)
{
    if (!t.poolReady)
        return;
    Connection *drained[kPoolSlots];
    tuzMutexLock(&t.poolLock);
    uint32_t n = t.idleCount;
    for (uint32_t i = 0; i < n; i++)
        drained[i] = t.idle[i];
    t.idleCount = 0;
    tuzMutexUnlock(&t.poolLock);
    for (uint32_t i = 0; i < n; i++)
        connectionClose(drained[i]);
}

}  // namespace pova
