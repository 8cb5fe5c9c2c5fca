/* Calls: their options, submission, references and the public queries. */
#include <math.h>
#include <new>

#include <tuz/memory.h>
#include <tuz/time.h>

#include "client_call_internal.h"
#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

// Builds a call from a client, a request and options, and hands it to a network worker.
// tuzHttpClientDo checks its arguments, lets callBuild freeze the request and settings into a new
// rimocall, picks a worker, links the call to its client and posts hopStart. The caller and the
// worker then hold one reference each, and the last callUnref runs callFree. Controls such as
// pause take a reference to the inner HTTP/1 call under call->lock, unlock, and then act on it.
// Queries read the atomics that the running call stores.
constexpr cstr kRun = "run-http-client";

// Passes on clientFail's result, so a bool function can report and return in one statement.
// Callers that return pointers or nothing ignore it.
bool callArgument(cstr operation, cstr message = "HTTP call is null")
{
    return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, operation, message);
}

// Adds a timeout to a time and stops at UINT64_MAX - 1 instead of wrapping. With a = 10 and b =
// UINT64_MAX, b exceeds kLast - 10, so the sum is kLast. The first operand must not exceed kLast,
// or the subtraction wraps; callNow keeps to that range.
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    constexpr uint64_t kLast = UINT64_MAX - 1;
    return b > kLast - a ? kLast : a + b;
}

// Also takes a call that callBuild left half built, which is why optional members are tested
// first. Code that calls this directly skips the reference count and must be the sole owner.
void callFree(rimocall *call)
{
    decodeReset(call->decode);
    redirectRelease(call->redirect);
    tuzHttp1ExchangeDestroy(call->exchange);
    tuzHttpRequestDestroy(call->request);
    tuzFree(call->customTarget);
    tuzFree(call->host);
    if (call->proxy)
        tuzNetProxyRelease(call->proxy);
    if (call->cancel)
        tuzCancelDestroy(call->cancel);
    tuzErrorFree(call->error);
    // The client pointer is copied out because the call's memory is gone before the client
    // reference is dropped. That reference was taken by tuzHttpClientDo and goes last, so the
    // client outlives the cleanup above.
    rimoclient *client = call->client;
    tuzSpinUnit(&call->lock);
    call->~rimocall();
    tuzFree(call);
    if (client)
        clientUnref(client);
}

/* Step 10 of submission: the proxy this call uses, retained. */
bool proxyPolicy(rimocall *call, const rimoproxyoptions *options, xnetproxy *clientProxy)
{
    constexpr cstr kProxy = "prepare-http-proxy";
    if (!call || !options)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, kProxy, "HTTP call or proxy options are null");
    xnetproxy *chosen = nullptr;
    // The caller's C code may store any number in the enum.
    uint32_t mode;
    // Reading the bytes as a plain integer sends an unknown number to the default case, without
    // first forming an enum value outside its range.
    memcpy(&mode, &options->Mode, sizeof mode);
    switch (mode) {
    case RIMO_PROXY_DIRECT:
        if (options->Proxy)
            return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, kProxy,
                              "DIRECT proxy mode requires a null proxy");
        break;
    case RIMO_PROXY_EXPLICIT:
        if (!options->Proxy)
            return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, kProxy, "EXPLICIT proxy mode requires a proxy");
        chosen = options->Proxy;
        break;
    case RIMO_PROXY_DEFAULT:
        if (options->Proxy)
            return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, kProxy,
                              "DEFAULT proxy mode does not accept an explicit proxy");
        // The client may have no proxy; chosen is then null and the call goes direct, as in DIRECT
        // mode.
        chosen = clientProxy;
        break;
    default:
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, kProxy, "HTTP proxy mode is invalid");
    }
    // The call holds its own proxy reference, released in callFree. With nothing chosen,
    // call->proxy stays null.
    if (chosen) {
        call->proxy = tuzNetProxyRetain(chosen);
        if (!call->proxy)
            return clientRaise(RIMO_CLIENT_ERROR_PROXY, {XERR_MEMORY}, XERR_STATE, kProxy,
                               "HTTP call could not retain its proxy");
    }
    return true;
}

/* Steps 5 to 13: everything but the worker. False with the error current;
 * the caller then frees the call. */
bool callBuild(rimocall *call, rimoclient *client, const rimorequest *request, const rimocalloptions &o)
{
    // A zero timeout or body limit in the options means the client's configured value.
    // kTimeoutNone is the way to ask for no timeout.
    const rimoclientconfig &config = client->config;
    call->timeout = o.Timeout ? o.Timeout : config.Timeout;
    call->idleTimeout = o.IdleTimeout ? o.IdleTimeout : config.IdleTimeout;
    call->bodyLimit = o.ResponseBodyLimit ? o.ResponseBodyLimit : config.Exchange.Body.MaxBody;
    uint64_t now = callNow();
    // Relaxed stores are enough here, since no other thread knows the call yet.
    call->submitted.store(now, std::memory_order_relaxed);
    call->lastProgress.store(now, std::memory_order_relaxed);
    // Deadlines are absolute times on the callNow clock, in microseconds, and 0 stands for no
    // deadline.
    uint64_t total = call->timeout == kTimeoutNone ? 0 : saturatingAdd(now, call->timeout);
    uint64_t idle = call->idleTimeout == kTimeoutNone ? 0 : saturatingAdd(now, call->idleTimeout);
    // An idle deadline that cannot come before the total one is dropped. With now = 1000000, a
    // total timeout of 30000000 and an idle timeout of 60000000, the deadlines are 31000000 and
    // 61000000, so idle becomes 0. callProgress leaves a zero deadline alone, so it stays off.
    if (total && idle >= total)
        idle = 0;
    call->totalDeadline.store(total, std::memory_order_relaxed);
    call->idleDeadline.store(idle, std::memory_order_relaxed);

    if (!tuzNetPostInit(&call->workerPost))
        return clientWrap(RIMO_CLIENT_ERROR_INTERNAL, XERR_INTERNAL, "initialize-http-call-post",
                          "HTTP call could not initialize its Worker post");
    if (!poolSlotInit(&call->pool, call))
        return clientWrap(RIMO_CLIENT_ERROR_INTERNAL, XERR_INTERNAL, "initialize-http-pool-post",
                          "HTTP call could not initialize its pool post");
    // The call works on its own clone, so the caller may change or destroy its request once
    // submission returns.
    call->request = tuzHttpRequestClone(request);
    if (!call->request)
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_MEMORY, "freeze-http-request",
                          "HTTP request could not be frozen for asynchronous execution");
    call->requestOptions = o.Request;
    // The options hold a view of the caller's text. The text is copied and the view pointed at the
    // copy, which callFree releases; otherwise the worker would read memory the caller may have
    // reused.
    if (o.Request.CustomTarget.Size) {
        call->customTarget = copyText(o.Request.CustomTarget);
        if (!call->customTarget)
            return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_MEMORY, "freeze-http-request",
                              "HTTP request could not be frozen for asynchronous execution");
        call->requestOptions.CustomTarget = xstrview{call->customTarget, o.Request.CustomTarget.Size};
    }
    call->events = o.Events;
    if (!decodeConfigure(call->decode, &config.Decompress, o.Decompress, call->request))
        return clientWrap(RIMO_CLIENT_ERROR_DECOMPRESSION, XERR_ARGUMENT, "configure-http-decompression",
                          "HTTP response decompression policy is invalid");
    if (!proxyPolicy(call, &o.Proxy, client->proxy))
        return clientWrap(RIMO_CLIENT_ERROR_PROXY, XERR_ARGUMENT, "configure-http-proxy",
                          "HTTP proxy policy could not be frozen");
    if (!redirectConfigure(call->redirect, &config.Redirect, o.Redirect))
        return clientWrap(RIMO_CLIENT_ERROR_REDIRECT, XERR_ARGUMENT, "configure-http-redirect",
                          "HTTP redirect policy could not be frozen");
    // Preparing the first hop comes after the request, proxy and redirect settings are stored in
    // the call. tuzHttpClientDo needs call->host to be set once this has succeeded, since it
    // measures it with strlen.
    if (!hopPrepare(call))
        return clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_VALUE, "prepare-http-call",
                          "HTTP call could not prepare its initial request");
    if (o.Cancel) {
        call->cancel = tuzCancelRef(o.Cancel);
        if (!call->cancel)
            return clientWrap(RIMO_CLIENT_ERROR_ARGUMENT, XERR_ARGUMENT, "retain-http-cancel",
                              "HTTP call cancellation token could not be retained");
        // A token that was already requested does not make submission fail. The mark makes
        // callComplete report a cancelled call through the callback, and a later tuzHttpCallCancel
        // returns false.
        if (tuzCancelRequested(call->cancel))
            call->cancelRequested.store(true, std::memory_order_release);
    }
    return true;
}

}  // namespace

// The timer's value in whole microseconds, from 0 to UINT64_MAX - 1, which is the range
// saturatingAdd relies on.
uint64_t callNow()
{
    double us = tuzTimer() * 1000000.0;
    // Written as a negated comparison so that NaN is caught along with negative values.
    if (!(us >= 0))
        return 0;
    // The bound is 2 to the 64th power; converting a double of that size or more to uint64_t would
    // be undefined.
    if (us >= 18446744073709551616.0)
        return UINT64_MAX - 1;
    return uint64_t(us);
}

// Takes a reference unless the count is 0, when the call is already being freed, or UINT32_MAX,
// where one more would wrap to 0. The memory must still be valid, so the caller needs a lock, a
// list or another reference that guarantees it.
bool callTryRef(rimocall *call)
{
    uint32_t n = call->refs.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads n, so both limits are tested again on each turn.
        if (n == 0 || n == UINT32_MAX)
            return false;
    } while (!call->refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

void callUnref(rimocall *call)
{
    // The release half publishes this holder's writes, and the acquire half lets the last holder
    // see them before it frees the call.
    if (call->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        callFree(call);
}

// Walks the cause chain from the outside in and keeps the last kind that is not XERR_NONE. A
// timeout wrapping an XERR_NONE error wrapping XERR_MEMORY gives XERR_MEMORY. A null error, or a
// chain without a kind, gives the fallback.
xerrkind innermostKind(const xerror *error, xerrkind fallback)
{
    xerrkind kind = fallback;
    for (const xerror *e = error; e; e = tuzErrorCause(e))
        if (tuzErrorKind(e) != XERR_NONE)
            kind = tuzErrorKind(e);
    return kind;
}

// Copies the counters one by one without the lock, so a snapshot of a running call may mix values
// from slightly different moments.
void callSnapshot(const rimocall *call, rimocallinfo &out)
{
    constexpr auto a = std::memory_order_acquire;
    rimocallinfo info{};
    // State is loaded first on purpose. callComplete stores it after the result, code, completion
    // time and redirect count, so a snapshot that shows a final state also shows their final
    // values.
    info.State = rimocallstate(call->state.load(a));
    info.Phase = rimocallphase(call->phase.load(a));
    info.Result = xnetresult(call->result.load(a));
    info.Error = rimoclienterror(call->code.load(a));
    info.Submitted = call->submitted.load(a);
    info.Started = call->started.load(a);
    info.TransportReady = call->transportReady.load(a);
    info.RequestSent = call->requestSent.load(a);
    info.FirstByte = call->firstByte.load(a);
    info.Headers = call->headers.load(a);
    info.LastProgress = call->lastProgress.load(a);
    info.Completed = call->completed.load(a);
    info.RequestWireBytes = call->requestWireBytes.load(a);
    info.ResponseWireBytes = call->responseWireBytes.load(a);
    info.ResponseBodyBytes = call->responseBodyBytes.load(a);
    info.Redirects = call->redirects.load(a);
    info.Retries = 0;
    info.ReusedConnection = call->reused.load(a);
    info.Secure = call->secure.load(a);
    info.Cache = RIMO_CLIENT_CACHE_NONE;
    out = info;
}

// First half of an abort: marks the call cancelled and takes a reference, both under the lock.
// False means the call has ended, was already cancelled or is being freed. After true the caller
// must run callAbortFinish, which drops that reference.
bool callAbortMark(rimocall *call)
{
    // A link the client's own tests list carries no call.
    if (!call)
        return false;
    tuzSpinLock(&call->lock);
    // callTryRef stands last so that no reference is taken when one of the other tests refuses.
    bool mark = !call->terminal.load(std::memory_order_acquire) &&
                !call->cancelRequested.load(std::memory_order_acquire) && callTryRef(call);
    if (mark)
        call->cancelRequested.store(true, std::memory_order_release);
    tuzSpinUnlock(&call->lock);
    return mark;
}

void callAbortFinish(rimocall *call)
{
    // The reference from callAbortMark keeps the call alive through the cancellation, even if it
    // completes meanwhile.
    callCancelPending(call);
    callUnref(call);
}

}  // namespace tuz::rimo

using namespace tuz::rimo;

extern "C" {

void tuzHttpCallOptionsInit(rimocalloptions *pOptions)
{
    if (!recordValid(pOptions, sizeof *pOptions)) {
        callArgument("init-http-call-options", "HTTP call options range is invalid");
        return;
    }
    // The zeros left in the timeouts and the body limit select the client's configuration in
    // callBuild.
    memset(pOptions, 0, sizeof *pOptions);
    tuzHttp1RequestOptionsInit(&pOptions->Request);
    tuzHttpProxyOptionsInit(&pOptions->Proxy);
    pOptions->Redirect = RIMO_REDIRECT_DEFAULT;
    pOptions->Decompress = RIMO_DECOMPRESS_DEFAULT;
}

void tuzHttpProxyOptionsInit(rimoproxyoptions *pOptions)
{
    if (!recordValid(pOptions, sizeof *pOptions)) {
        callArgument("init-http-proxy-options", "HTTP proxy options storage is invalid");
        return;
    }
    *pOptions = rimoproxyoptions{RIMO_PROXY_DEFAULT, nullptr};
}

// Returns the call with one reference for the caller, or null with no callback to come. After a
// successful post, Done runs from callComplete, possibly before this function returns.
rimocall *tuzHttpClientDo(rimoclient *pClient, const rimorequest *pRequest, const rimocalloptions *pOptions,
                          rimocallproc Done, ptr Data)
{
    if (!pClient || !pRequest || !Done) {
        callArgument(kRun, "HTTP client, request and completion callback are required");
        return nullptr;
    }
    // Turns away a client that is not running before any work is done; clientTryRef below still
    // decides whether the client can be held.
    if (clientState(pClient) != RIMO_CLIENT_RUNNING) {
        clientFail(XERR_CLOSED, RIMO_CLIENT_ERROR_STATE, kRun, "HTTP client is not accepting new calls");
        return nullptr;
    }
    rimocalloptions o;
    if (pOptions) {
        if (!recordValid(pOptions, sizeof *pOptions)) {
            callArgument(kRun, "HTTP call options range is invalid");
            return nullptr;
        }
        o = *pOptions;
    } else {
        tuzHttpCallOptionsInit(&o);
    }
    // This reference belongs to the call from here on and is dropped by callFree. Until the call
    // exists, the failure path must drop it by hand.
    if (!clientTryRef(pClient))
        return nullptr;
    auto *call = static_cast<rimocall *>(tuzCalloc(1, sizeof(rimocall)));
    if (!call) {
        clientUnref(pClient);
        return nullptr;
    }
    new (call) rimocall{};
    tuzSpinInit(&call->lock);
    call->refs.store(1, std::memory_order_relaxed);
    call->client = pClient;
    call->done = Done;
    call->doneData = Data;
    // The result reads as XNET_RESULT_AGAIN until callComplete stores the real one.
    call->result.store(XNET_RESULT_AGAIN, std::memory_order_relaxed);
    if (!callBuild(call, pClient, pRequest, o)) {
        // The error is taken aside and put back because the cleanup in callFree could replace it.
        xerror *e = tuzTakeError();
        callFree(call);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // Where a kept connection waits, the call starts beside it: taking it
    // elsewhere would cost a move to its worker and back for the timers.
    xnetworker *worker = pClient->pool ? poolIdleWorker(pClient->pool, xstrview{call->host, strlen(call->host)},
                                                        call->port, call->hopSecure, call->proxy)
                                       : nullptr;
    // Without a pool, or with no suitable idle connection in it, the client chooses the worker.
    if (!worker)
        worker = clientNextWorker(pClient);
    if (!worker) {
        xerror *e = tuzTakeError();
        callFree(call);
        tuzSetErrorTake(e);
        return nullptr;
    }
    call->workerIndex.store(tuzNetWorkerIndex(worker), std::memory_order_relaxed);
    call->worker.store(worker, std::memory_order_relaxed);
    call->pool.worker = worker;
    // One reference goes back to the caller and one belongs to the worker, which callComplete
    // drops when workerHolds is set. Both must be in place before the post, since the call may
    // complete at once on the worker's thread.
    call->refs.store(2, std::memory_order_relaxed);
    call->workerHolds = true;
    call->link.call = call;
    if (!clientLinkCall(pClient, &call->link)) {
        xerror *e = tuzTakeError();
        callFree(call);
        tuzSetErrorTake(e);
        return nullptr;
    }
    // Set before the post, because callComplete reads it to decide whether to unlink the call.
    call->listed = true;
    if (!tuzNetPost(call->worker.load(std::memory_order_relaxed), &call->workerPost, hopStart, call)) {
        clientWrap(RIMO_CLIENT_ERROR_INTERNAL, XERR_CLOSED, "post-http-call",
                   "HTTP call could not enter its network Worker");
        xerror *e = tuzTakeError();
        clientUnlinkCall(pClient, &call->link);
        callFree(call);
        tuzSetErrorTake(e);
        return nullptr;
    }
    pClient->requestsStarted.fetch_add(1, std::memory_order_relaxed);
    return call;
}

rimocall *tuzHttpCallRef(rimocall *pCall)
{
    if (!pCall || !callTryRef(pCall)) {
        callArgument("retain-http-call", "HTTP call is null or already released");
        return nullptr;
    }
    return pCall;
}

// Drops one reference and does not cancel. A running call goes on under the worker's reference and
// still reports to its callback.
void tuzHttpCallDestroy(rimocall *pCall)
{
    if (pCall)
        callUnref(pCall);
}

// True for the request that takes effect; the call then ends as cancelled. False without an error
// means that it had already ended or been cancelled, by a timeout for instance.
bool tuzHttpCallCancel(rimocall *pCall)
{
    if (!pCall)
        return callArgument("cancel-http-call");
    tuzSpinLock(&pCall->lock);
    bool accepted =
        !pCall->terminal.load(std::memory_order_acquire) && !pCall->cancelRequested.load(std::memory_order_acquire);
    if (accepted)
        pCall->cancelRequested.store(true, std::memory_order_release);
    tuzSpinUnlock(&pCall->lock);
    // Done after unlocking, because callCancelPending takes the same lock.
    if (accepted)
        callCancelPending(pCall);
    return accepted;
}

}  // extern "C"

namespace {

/* The running HTTP/1 call with a reference, or null once the call ended. */
rimo1call *runningHttp1(const rimocall *call)
{
    // The end test and the reference share one locked section, so the HTTP/1 call cannot be
    // released between them by code that holds the lock.
    tuzSpinLock(&call->lock);
    rimo1call *h = call->terminal.load(std::memory_order_acquire) || !call->http1 ? nullptr
                                                                                  : tuzHttp1CallRef(call->http1);
    tuzSpinUnlock(&call->lock);
    return h;
}

// Runs op on the HTTP/1 call under a temporary reference and outside the lock. It returns false
// without setting an error itself when no HTTP/1 call is running, as while still dialling.
template <typename Op>
bool forwardHttp1(const rimocall *call, cstr operation, Op op)
{
    if (!call)
        return callArgument(operation);
    rimo1call *h = runningHttp1(call);
    if (!h)
        return false;
    bool ok = op(h);
    tuzHttp1CallDestroy(h);
    return ok;
}

}  // namespace

extern "C" {

bool tuzHttpCallPause(rimocall *pCall)
{
    return forwardHttp1(pCall, "pause-http-call", [](rimo1call *h) { return tuzHttp1CallPause(h); });
}

bool tuzHttpCallResume(rimocall *pCall)
{
    return forwardHttp1(pCall, "resume-http-call", [](rimo1call *h) { return tuzHttp1CallResume(h); });
}

// False can also mean that no HTTP/1 call is running, so it does not prove that data is flowing.
bool tuzHttpCallPaused(const rimocall *pCall)
{
    return forwardHttp1(pCall, "query-http-call-pause", [](rimo1call *h) { return tuzHttp1CallPaused(h); });
}

xnetworker *tuzHttpCallWorker(const rimocall *pCall)
{
    if (!pCall) {
        callArgument("query-http-call-worker");
        return nullptr;
    }
    return pCall->worker.load(std::memory_order_acquire);
}

// Returns a copy of the call's own request, which the caller must destroy. The error for a failed
// clone is raised after unlocking.
rimorequest *tuzHttpCallRequestClone(const rimocall *pCall)
{
    if (!pCall) {
        callArgument("clone-http-call-request");
        return nullptr;
    }
    tuzSpinLock(&pCall->lock);
    rimorequest *copy = tuzHttpRequestClone(pCall->request);
    tuzSpinUnlock(&pCall->lock);
    if (!copy)
        clientWrap(RIMO_CLIENT_ERROR_REQUEST, XERR_MEMORY, "clone-http-call-request",
                   "HTTP call request could not be cloned");
    return copy;
}

rimocallstate tuzHttpCallState(const rimocall *pCall)
{
    if (!pCall) {
        callArgument("query-http-call-state");
        return RIMO_CALL_FAILED;
    }
    auto state = rimocallstate(pCall->state.load(std::memory_order_acquire));
    // DIALING is refined by asking the TLS dial whether it has reached its handshake. The answer
    // is not stored, so tuzHttpCallInfo may report DIALING at the same moment.
    if (state != RIMO_CALL_DIALING)
        return state;
    tuzSpinLock(&pCall->lock);
    xtlsdial *dial = pCall->tlsDial ? tuzTlsDialRef(pCall->tlsDial) : nullptr;
    tuzSpinUnlock(&pCall->lock);
    if (dial) {
        if (tuzTlsDialState(dial) == XTLS_DIAL_HANDSHAKE)
            state = RIMO_CALL_HANDSHAKING;
        tuzTlsDialDestroy(dial);
    }
    return state;
}

const xerror *tuzHttpCallError(const rimocall *pCall)
{
    if (!pCall) {
        callArgument("query-http-call-error");
        return nullptr;
    }
    // Relies on the final states being numbered from RIMO_CALL_SUCCEEDED upwards. callComplete
    // writes call->error before it stores such a state, so the plain read below is ordered after
    // that write. The error is borrowed and lives as long as the call.
    if (pCall->state.load(std::memory_order_acquire) < RIMO_CALL_SUCCEEDED)
        return nullptr;
    return pCall->error;
}

bool tuzHttpCallInfo(const rimocall *pCall, rimocallinfo *pInfo)
{
    if (!pCall || !recordValid(pInfo, sizeof *pInfo))
        return callArgument("query-http-call-info", "HTTP call and complete info storage are required");
    rimocallinfo info;
    callSnapshot(pCall, info);
    memcpy(pInfo, &info, sizeof info);
    return true;
}

}  // extern "C"
