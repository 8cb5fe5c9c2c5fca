/* A call's hops: preparing the request of each one, the start on the
 * worker, the pool's acquisition and the start of the transport. */
#include <tuz/memory.h>

#include "client_call_internal.h"
#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

constexpr cstr kStart = "start-http-call";
constexpr cstr kCancelledBeforeDial = "HTTP call was cancelled before dialing";

rimocall *callOf(ptr data) { return static_cast<rimocall *>(data); }

void stampOnce(std::atomic<uint64_t> &point)
{
    uint64_t none = 0;
    point.compare_exchange_strong(none, callNow(), std::memory_order_acq_rel);
}

bool baseInformational(rimoresponse *r, ptr data)
{
    rimocall *call = callOf(data);
    stampOnce(call->firstByte);
    callPhase(call, RIMO_CALL_PHASE_RESPONSE_HEADERS);
    return call->events.Informational ? call->events.Informational(call, r, call->events.Data) : true;
}

bool baseHeaders(rimoresponse *r, ptr data)
{
    rimocall *call = callOf(data);
    stampOnce(call->firstByte);
    stampOnce(call->headers);
    callPhase(call, RIMO_CALL_PHASE_RESPONSE_HEADERS);
    return call->events.Headers ? call->events.Headers(call, r, call->events.Data) : true;
}

/* Without a Body event the chunk is kept in the response, which the
 * completion seals as buffered. */
bool baseBody(rimoresponse *r, xbytesview chunk, ptr data)
{
    rimocall *call = callOf(data);
    callPhase(call, RIMO_CALL_PHASE_RESPONSE_BODY);
    bool ok = call->events.Body ? call->events.Body(call, r, chunk, call->events.Data)
                                : tuzHttpResponseAppendDecoded(r, chunk);
    if (ok)
        call->responseBodyBytes.fetch_add(chunk.Size, std::memory_order_acq_rel);
    return ok;
}

void watchCancel(ptr data) { tuzHttpCallCancel(callOf(data)); }

/* Asks the pool for a connection; the transport starts now or when the
 * pool resumes the call. */
void acquire(rimocall *call)
{
    callPhase(call, RIMO_CALL_PHASE_POOL);
    Pool *pool = callPool(call);
    bool startNow = true;
    if (pool && !poolAcquire(pool, &call->pool, call->worker.load(kAcquire), xstrview{call->host, strlen(call->host)},
                             call->port, call->hopSecure, call->proxy, &startNow)) {
        xerror *cause = tuzTakeError();
        callFail(call, cause && tuzErrorIs(cause, XERR_MEMORY) ? XERR_MEMORY : XERR_AGAIN, RIMO_CLIENT_ERROR_POOL,
                 "acquire-http-connection", "HTTP connection pool could not schedule the call", cause);
        tuzErrorFree(cause);
        return;
    }
    if (startNow)
        hopTransport(call);
}

/* A pooled stream that can carry the next request. */
bool tcpUsable(const xnetstream *tcp)
{
    xnetstreamstats stats;
    return tcp && tuzNetStreamStats(tcp, &stats) && stats.State == XNET_STREAM_OPEN && !stats.ReadEnded &&
           !stats.WriteEnded && stats.BufferedBytes == 0;
}

bool tlsUsable(xtlsstream *tls)
{
    xtlssession *session = tuzTlsStreamSession(tls);
    return tuzTlsStreamState(tls) == XTLS_STREAM_OPEN && tuzTlsStreamAvailable(tls) == 0 && session &&
           tuzTlsSessionState(session) == XTLS_STATE_READY && tcpUsable(tuzTlsStreamTransport(tls));
}

/* Runs the handed connection, or false when it must be dialled afresh. */
bool startPooled(rimocall *call)
{
    PoolSlot &slot = call->pool;
    if (!slot.tcp && !slot.tls)
        return false;
    callPhase(call, RIMO_CALL_PHASE_REQUEST);
    Pool *pool = callPool(call);
    bool usable = slot.tls ? tlsUsable(slot.tls) : tcpUsable(slot.tcp);
    tuzClearError();
    if (!usable) {
        poolDropPooled(pool, &slot);
        return false;
    }
    xnetstream *tcp = slot.tcp;
    xtlsstream *tls = slot.tls;
    poolTaken(pool, &slot);
    call->reused.store(true, kRelease);
    hopAttach(call, tcp, tls, nullptr);
    return true;
}

}  // namespace

void callPhase(rimocall *call, rimocallphase phase) { call->phase.store(phase, kRelease); }

Pool *callPool(const rimocall *) { return nullptr; }

bool hopPrepare(rimocall *call)
{
    constexpr cstr kPrepare = "prepare-http-call";
    if (!call || !call->request)
        return raise(XERR_ARGUMENT, kClientDomain, RIMO_CLIENT_ERROR_ARGUMENT, kPrepare,
                     "HTTP call and request are required");
    call->responseBodyBytes.store(0, kRelease);
    decodeReset(call->decode);
    rimo1exchangeevents events{
        .Informational = baseInformational,
        .Headers = baseHeaders,
        .Body = baseBody,
        .Data = call,
    };
    if (call->decode.enabled)
        events = decodeWrap(call->decode, call->request, events);
    events = redirectWrap(call->redirect, call->request, events);

    rimo1requestplan *plan = tuzHttp1RequestPrepare(call->request, &call->requestOptions);
    if (!plan)
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_VALUE, "prepare-http-request",
                          "HTTP request could not be prepared for HTTP/1");
    xstrview host = tuzHttp1RequestPlanHost(plan);
    if (!host.Size) {
        tuzHttp1RequestPlanDestroy(plan);
        return raise(XERR_VALUE, kClientDomain, RIMO_CLIENT_ERROR_REQUEST, kPrepare,
                     "HTTP request plan has no usable host");
    }
    char *copy = copyText(host);
    if (!copy) {
        tuzHttp1RequestPlanDestroy(plan);
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_MEMORY, "prepare-http-request",
                          "HTTP request host could not be retained");
    }
    uint16 port = tuzHttp1RequestPlanPort(plan);
    bool secure = tuzHttp1RequestPlanSecure(plan);
    rimo1exchangeconfig config = call->client->config.Exchange;
    config.Body.MaxBody = call->bodyLimit;
    rimo1exchange *exchange = tuzHttp1ExchangeCreate(plan, &config, &events);
    if (!exchange) {
        tuzHttp1RequestPlanDestroy(plan);
        tuzFree(copy);
        return clientWrap(RIMO_CLIENT_ERROR_RESPONSE, XERR_MEMORY, "prepare-http-response",
                          "HTTP response exchange could not be initialized");
    }
    tuzSpinLock(&call->lock);
    rimo1exchange *old = call->exchange;
    call->exchange = exchange;
    char *oldHost = call->host;
    call->host = copy;
    tuzSpinUnlock(&call->lock);
    tuzHttp1ExchangeDestroy(old);
    tuzFree(oldHost);
    call->port = port;
    call->hopSecure = secure;
    call->secure.store(secure, kRelease);
    return true;
}

void hopStart(xnetworker *, ptr data)
{
    rimocall *call = callOf(data);
    if (call->cancelRequested.load(kAcquire)) {
        callFailCancelled(call, kStart, kCancelledBeforeDial);
        return;
    }
    if (call->cancel) {
        // A token requested meanwhile runs the watch right here.
        xcancelwatch *watch = tuzCancelWatch(call->cancel, watchCancel, call);
        if (!watch) {
            callFail(call, XERR_MEMORY, RIMO_CLIENT_ERROR_INTERNAL, "watch-http-call-cancel",
                     "HTTP call could not observe its cancellation token", tuzGetError());
            return;
        }
        tuzSpinLock(&call->lock);
        call->watch = watch;
        tuzSpinUnlock(&call->lock);
    }
    call->started.store(callNow(), kRelease);
    callProgress(call);
    if (!callArmTimers(call)) {
        callFailCurrent(call);
        return;
    }
    acquire(call);
}

void hopAcquire(rimocall *call) { acquire(call); }

void hopTransport(rimocall *call)
{
    if (!tuzNetWorkerIsCurrent(call->worker.load(kAcquire))) {
        callFail(call, XERR_STATE, RIMO_CLIENT_ERROR_INTERNAL, "start-http-transport",
                 "HTTP transport must start on the call worker");
        return;
    }
    if (call->cancelRequested.load(kAcquire)) {
        callFailCancelled(call, kStart, kCancelledBeforeDial);
        return;
    }
    if (!startPooled(call))
        hopDial(call);
}

bool callPoolCancelled(PoolSlot *slot)
{
    return static_cast<rimocall *>(slot->call)->cancelRequested.load(kAcquire);
}

void callPoolResume(xnetworker *worker, PoolSlot *slot)
{
    rimocall *call = static_cast<rimocall *>(slot->call);
    call->worker.store(worker, kRelease);
    call->workerIndex.store(tuzNetWorkerIndex(worker), kRelease);
    hopTransport(call);
}

void callPoolResumeFailed(PoolSlot *slot)
{
    rimocall *call = static_cast<rimocall *>(slot->call);
    if (Pool *pool = callPool(call); pool && (slot->tcp || slot->tls))
        poolDropPooled(pool, slot);
    clientWrap(RIMO_CLIENT_ERROR_INTERNAL, XERR_CLOSED, "post-http-pool-call",
               "HTTP pool could not resume the call on its target Worker");
    callFailCurrent(call);
}

}  // namespace tuz::rimo
