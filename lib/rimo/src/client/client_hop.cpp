/* A call's hops: preparing the request of each one (in absolute form for a
 * forward proxy), the start on the worker, the pool's acquisition and the
 * start of the transport. */
#include <tuz/codec.h>
#include <tuz/memory.h>

#include <cstring>

#include "client_call_internal.h"
#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

constexpr cstr kStart = "start-http-call";
constexpr cstr kCancelledBeforeDial = "HTTP call was cancelled before dialing";

rimocall *callOf(ptr data) { return static_cast<rimocall *>(data); }

// Zero means not yet stamped, so only the first event sets the point: if a 103 response comes
// before the 200, firstByte keeps the time of the 103.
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
    // Without a handler the response counts as accepted.
    return call->events.Informational ? call->events.Informational(call, r, call->events.Data) : true;
}

bool baseHeaders(rimoresponse *r, ptr data)
{
    rimocall *call = callOf(data);
    // Stamped here too, because a final response often comes without an informational one before
    // it.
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
    // A chunk that the handler or the response refused is not counted.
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
    // Stays true for a client without a pool, whose call goes straight to its transport.
    bool startNow = true;
    if (pool && !poolAcquire(pool, &call->pool, call->worker.load(kAcquire), xstrview{call->host, strlen(call->host)},
                             call->port, call->hopSecure, call->proxy, &startNow)) {
        xerror *cause = tuzTakeError();
        // Running out of memory keeps its own kind; any other refusal is reported as XERR_AGAIN,
        // with the pool's error as the cause.
        callFail(call, cause && tuzErrorIs(cause, XERR_MEMORY) ? XERR_MEMORY : XERR_AGAIN, RIMO_CLIENT_ERROR_POOL,
                 "acquire-http-connection", "HTTP connection pool could not schedule the call", cause);
        tuzErrorFree(cause);
        return;
    }
    // When this is false the call is left waiting, and callPoolResume later takes it to
    // hopTransport.
    if (startNow)
        hopTransport(call);
}

/* A pooled stream that can carry the next request. */
bool tcpUsable(const xnetstream *tcp)
{
    // Bytes still buffered on an idle connection belong to no request and would be read as the
    // start of the next response, so such a stream is refused, as is one with either direction
    // ended.
    xnetstreamstats stats;
    return tcp && tuzNetStreamStats(tcp, &stats) && stats.State == XNET_STREAM_OPEN && !stats.ReadEnded &&
           !stats.WriteEnded && stats.BufferedBytes == 0;
}

// Both layers must be idle: no decrypted bytes waiting, the session ready, and the TCP stream
// below fit by the same test as a plain one.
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
    // An empty slot means that the pool granted a place but no connection, so the caller dials.
    if (!slot.tcp && !slot.tls)
        return false;
    callPhase(call, RIMO_CALL_PHASE_REQUEST);
    Pool *pool = callPool(call);
    bool usable = slot.tls ? tlsUsable(slot.tls) : tcpUsable(slot.tcp);
    // The probes above may leave an error behind although a stale connection is no failure of the
    // call; clearing it keeps later wrapping from picking it up.
    tuzClearError();
    if (!usable) {
        poolDropPooled(pool, &slot);
        return false;
    }
    // Copied out before poolTaken, so that the streams are in hand whatever it does to the slot.
    xnetstream *tcp = slot.tcp;
    xtlsstream *tls = slot.tls;
    poolTaken(pool, &slot);
    call->reused.store(true, kRelease);
    hopAttach(call, tcp, tls, nullptr);
    return true;
}

/* A plain-http hop through an HTTP proxy goes to the proxy as an
 * absolute-form request, as forward proxies expect (their stock rules refuse
 * CONNECT to ports other than 443); https, protocol upgrades and requests
 * that chose another target form keep the tunnel. */
bool forwards(const rimocall *call, const xnetproxyinfo &proxy)
{
    // Read as a plain integer, so a value outside the enumeration can be compared without being
    // loaded as the enum type.
    int32_t form;
    memcpy(&form, &call->requestOptions.TargetForm, sizeof form);
    return proxy.Type == XNET_PROXY_HTTP_CONNECT &&
           !tuzUrlSchemeIs(tuzHttpRequestUrl(call->request), xstrview{"https", 5}) &&
           (form == RIMO1_TARGET_AUTO || form == RIMO1_TARGET_ABSOLUTE) &&
           !tuzHttpRequestHeader(call->request, xstrview{"Upgrade", 7});
}

/* The proxy's Basic credentials as a Proxy-Authorization value in one
 * block that the caller wipes; null with the error current. */
char *proxyAuthorization(const xnetproxyinfo &proxy, size_t *size)
{
    constexpr xstrview kBasic{"Basic ", 6};
    // Both already live in the proxy's one block, so the sum cannot wrap.
    size_t plain = proxy.Username.Size + 1 + proxy.Password.Size;
    // The bound leaves room for the Base64 growth by a third and the fixed parts, so the sums
    // below cannot wrap.
    if (plain > SIZE_MAX / 4) {
        clientFail(XERR_RANGE, RIMO_CLIENT_ERROR_PROXY, "prepare-http-proxy", "HTTP proxy credentials are too long");
        return nullptr;
    }
    // Every started group of 3 bytes becomes 4 characters. A 4-byte name and a 4-byte password
    // give plain = 9 with the colon, encoded = 12 and total = 9 + 6 + 12 + 1 = 28.
    size_t encoded = (plain + 2) / 3 * 4;
    size_t total = plain + kBasic.Size + encoded + 1;
    auto *block = static_cast<char *>(tuzMalloc(total));
    if (!block)
        return nullptr;
    // The plain text fills the front of the block and the value is built behind it, so the
    // encoder's input and output do not overlap.
    char *value = block + plain;
    // An empty view may have a null pointer, which memcpy must not be given even for size 0.
    if (proxy.Username.Size)
        memcpy(block, proxy.Username.Data, proxy.Username.Size);
    block[proxy.Username.Size] = ':';
    if (proxy.Password.Size)
        memcpy(block + proxy.Username.Size + 1, proxy.Password.Data, proxy.Password.Size);
    memcpy(value, kBasic.Data, kBasic.Size);
    size_t written = 0;
    bool ok = tuzBase64Encode(block, plain, value + kBasic.Size, encoded + 1, &written, nullptr);
    tuzSecureZero(block, plain);
    if (!ok) {
        tuzSecureZero(block, total);
        tuzFree(block);
        return nullptr;
    }
    *size = total;
    // The ranges can overlap (19 bytes move from offset 9 to 0 in the example), hence memmove. The
    // old tail still holds encoded credentials, so the size handed back covers the whole block for
    // the caller's wipe.
    memmove(block, value, kBasic.Size + written + 1);
    return block;
}

/* The hop's plan: as the request asks, or in absolute form with the proxy's
 * credentials when it goes to a forward proxy. */
rimo1requestplan *plan(rimocall *call)
{
    xnetproxyinfo proxy{};
    call->hopForward = call->proxy && tuzNetProxyInfo(call->proxy, &proxy) && forwards(call, proxy);
    if (!call->hopForward)
        return tuzHttp1RequestPrepare(call->request, &call->requestOptions);
    // Changed in a copy, so the call's own options keep the form that the request chose and the
    // next hop is judged afresh.
    rimo1requestoptions options = call->requestOptions;
    options.TargetForm = RIMO1_TARGET_ABSOLUTE;
    constexpr xstrview kField{"Proxy-Authorization", 19};
    // A Proxy-Authorization field set on the request itself takes precedence over the proxy's
    // stored credentials.
    if (proxy.Auth == XNET_PROXY_AUTH_NONE || tuzHttpRequestHeader(call->request, kField))
        return requestPrepareWith(call->request, &options, nullptr);
    size_t size = 0;
    char *value = proxyAuthorization(proxy, &size);
    if (!value)
        return nullptr;
    rimofield field{kField, xstrview{value, strlen(value)}};
    rimo1requestplan *p = requestPrepareWith(call->request, &options, &field);
    // The value is wiped and freed right here, so the plan must not refer to it once it has been
    // prepared.
    tuzSecureZero(value, size);
    tuzFree(value);
    return p;
}

}  // namespace

void callPhase(rimocall *call, rimocallphase phase) { call->phase.store(phase, kRelease); }

Pool *callPool(const rimocall *call) { return call->client ? call->client->pool : nullptr; }

bool hopPrepare(rimocall *call)
{
    constexpr cstr kPrepare = "prepare-http-call";
    if (!call || !call->request)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, kPrepare, "HTTP call and request are required");
    // The count is per hop: after a redirect it starts again at 0.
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
    // Wrapped last, so the redirect layer sees each event first, then the decoder if enabled, then
    // the base handlers above.
    events = redirectWrap(call->redirect, call->request, events);

    rimo1requestplan *hopPlan = plan(call);
    if (!hopPlan)
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_VALUE, "prepare-http-request",
                          "HTTP request could not be prepared for HTTP/1");
    xstrview host = tuzHttp1RequestPlanHost(hopPlan);
    if (!host.Size) {
        tuzHttp1RequestPlanDestroy(hopPlan);
        return clientFail(XERR_VALUE, RIMO_CLIENT_ERROR_REQUEST, kPrepare, "HTTP request plan has no usable host");
    }
    // The host view belongs to the plan, which passes to the exchange below, so the call keeps its
    // own copy.
    char *copy = copyText(host);
    if (!copy) {
        tuzHttp1RequestPlanDestroy(hopPlan);
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_MEMORY, "prepare-http-request",
                          "HTTP request host could not be retained");
    }
    uint16 port = tuzHttp1RequestPlanPort(hopPlan);
    bool secure = tuzHttp1RequestPlanSecure(hopPlan);
    rimo1exchangeconfig config = call->client->config.Exchange;
    config.Body.MaxBody = call->bodyLimit;
    // A created exchange takes the plan over; only when creation fails is the plan still ours to
    // destroy.
    rimo1exchange *exchange = tuzHttp1ExchangeCreate(hopPlan, &config, &events);
    if (!exchange) {
        tuzHttp1RequestPlanDestroy(hopPlan);
        tuzFree(copy);
        return clientWrap(RIMO_CLIENT_ERROR_RESPONSE, XERR_MEMORY, "prepare-http-response",
                          "HTTP response exchange could not be initialized");
    }
    // Only the pointers are swapped under the lock; the previous hop's exchange and host are
    // destroyed after it is released, which keeps the spin lock short.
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
    // A cancellation may arrive between the submission and this task, so it is checked before any
    // watch or timer is set up.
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
    // Progress is recorded before the timers are armed, so that the idle limit counts from the
    // start of the work and not from the submission.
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
    // Checked again because the call may have spent time in the pool's queue since hopStart
    // looked.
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
    // The pool may resume the call on another Worker than before; hopTransport compares the
    // current Worker with this field, so it must be stored first.
    call->worker.store(worker, kRelease);
    call->workerIndex.store(tuzNetWorkerIndex(worker), kRelease);
    hopTransport(call);
}

void callPoolResumeFailed(PoolSlot *slot)
{
    rimocall *call = static_cast<rimocall *>(slot->call);
    // A connection may already have been handed to the slot; as the call will not run, it goes
    // back through the pool and not by a bare close.
    if (Pool *pool = callPool(call); pool && (slot->tcp || slot->tls))
        poolDropPooled(pool, slot);
    // Wraps the refusal as the current error, which callFailCurrent then takes as the call's
    // outcome.
    clientWrap(RIMO_CLIENT_ERROR_INTERNAL, XERR_CLOSED, "post-http-pool-call",
               "HTTP pool could not resume the call on its target Worker");
    callFailCurrent(call);
}

}  // namespace tuz::rimo
