/* What the HTTP/1 call reports: its progress, which feeds the idle
 * deadline and the info, and its outcome: the next redirect hop, the final
 * (decoded) response, an upgraded transport or a classified failure. */
#include "client_call_internal.h"
#include "http/message_internal.h"

namespace tuz::rimo {

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

// Domains are compared by their text, so equal names match even at different addresses. A null
// error belongs to no domain.
bool isDomain(const xerror *e, cstr domain) { return e && !strcmp(tuzErrorDomain(e), domain); }

const xerror *findDomain(const xerror *error, cstr domain)
{
    // The walk goes from the outermost error towards its root cause, so the outermost match is
    // returned, or null if the domain does not occur.
    for (const xerror *e = error; e; e = tuzErrorCause(e))
        if (isDomain(e, domain))
            return e;
    return nullptr;
}

bool opIs(const xerror *e, cstr operation)
{
    cstr op = tuzErrorOperation(e);
    return op && !strcmp(op, operation);
}

/* A HEADER_CALLBACK or BODY_CALLBACK failure that a user event raised. */
bool userCallback(const rimocall *call, const xerror *exchange)
{
    const rimocallevents &ev = call->events;
    // The client has response handlers of its own, so a callback error alone does not prove that
    // the user stopped the call. It counts as the user's only if the matching event was set.
    if (tuzErrorCode(exchange) == RIMO1_EXCHANGE_ERROR_BODY_CALLBACK)
        return ev.Body != nullptr;
    if (opIs(exchange, "deliver-http1-informational"))
        return ev.Informational != nullptr;
    if (opIs(exchange, "deliver-http1-response-head"))
        return ev.Headers != nullptr;
    // An operation that is neither of the two above cannot be tied to one event, so either header
    // event is enough.
    return ev.Informational || ev.Headers;
}

struct Class {
    rimoclienterror code;
    xerrkind kind;
    cstr operation;
    cstr message;
};

// The order of the checks decides the outcome: a cancelled result wins, then a transport failure,
// then the exchange's own code. An unexpected end caused by a broken transport is thus reported as
// a transport error.
Class classify(const rimocall *call, xnetresult result, const xerror *error)
{
    constexpr Class kCancelled{RIMO_CLIENT_ERROR_CANCELLED, XERR_CANCELLED, "cancel-http-call",
                               "HTTP call was cancelled"};
    if (result == XNET_RESULT_CANCELLED)
        return kCancelled;
    const xerror *h1 = findDomain(error, RIMO1_CALL_DOMAIN);
    const xerror *x = findDomain(error, RIMO1_EXCHANGE_DOMAIN);
    if (h1 && tuzErrorCode(h1) == RIMO1_CALL_ERROR_TRANSPORT)
        return {RIMO_CLIENT_ERROR_TRANSPORT, innermostKind(error, XERR_IO), "transport-http1",
                "HTTP/1 transport failed"};
    if (h1 && tuzErrorCode(h1) == RIMO1_CALL_ERROR_CANCELLED)
        return kCancelled;
    if (x) {
        xerrkind kind = tuzErrorKind(x);
        switch (tuzErrorCode(x)) {
        case RIMO1_EXCHANGE_ERROR_INPUT_LIMIT:
        case RIMO1_EXCHANGE_ERROR_INFORMATIONAL_LIMIT:
            // A limit error without a kind of its own is given XERR_PROTOCOL, so the caller never
            // receives XERR_NONE for a failure.
            return {RIMO_CLIENT_ERROR_RESPONSE, kind != XERR_NONE ? kind : XERR_PROTOCOL, "receive-http-response",
                    "HTTP response exceeds its configured limits"};
        case RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD:
        case RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING:
            // A range or memory kind means the response could not be held on this side, so the
            // peer is not blamed for a protocol error.
            if (kind == XERR_RANGE || kind == XERR_MEMORY)
                return {RIMO_CLIENT_ERROR_RESPONSE, kind, "store-http-response", "HTTP response could not be represented"};
            return {RIMO_CLIENT_ERROR_PROTOCOL, kind, "parse-http-response", "HTTP response protocol is invalid"};
        case RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK:
        case RIMO1_EXCHANGE_ERROR_BODY_CALLBACK:
            if (userCallback(call, x))
                return {RIMO_CLIENT_ERROR_CALLBACK, kind, "handle-http-response-callback",
                        "HTTP response callback stopped the call"};
            return {RIMO_CLIENT_ERROR_RESPONSE, kind, "store-http-response", "HTTP response processing failed"};
        case RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF:
            return {RIMO_CLIENT_ERROR_PROTOCOL, kind, "parse-http-response", "HTTP response ended before completion"};
        case RIMO1_EXCHANGE_ERROR_REQUEST_BODY:
        case RIMO1_EXCHANGE_ERROR_REQUEST_LENGTH:
            return {RIMO_CLIENT_ERROR_REQUEST, kind, "produce-http-request", "HTTP request body production failed"};
        case RIMO1_EXCHANGE_ERROR_ARGUMENT:
        case RIMO1_EXCHANGE_ERROR_STATE:
            return {RIMO_CLIENT_ERROR_INTERNAL, kind, "run-http-exchange", "HTTP Exchange entered an invalid state"};
        default:
            break;
        }
    }
    xerrkind kind = innermostKind(error, XERR_INTERNAL);
    // An exchange failure with no error from the exchange domain, while the request phase is still
    // current, is put down to producing the request. In a later phase it falls through to the
    // internal error.
    if (h1 && !x && tuzErrorCode(h1) == RIMO1_CALL_ERROR_EXCHANGE &&
        call->phase.load(kAcquire) == RIMO_CALL_PHASE_REQUEST)
        return {RIMO_CLIENT_ERROR_REQUEST, kind, "produce-http-request", "HTTP request production failed"};
    return {RIMO_CLIENT_ERROR_INTERNAL, kind, "run-http1-call", "HTTP/1 call failed without a classified cause"};
}

/* The transports of a success agree with its flags. */
bool consistent(const rimocall *call, const rimo1callresult &r)
{
    // Exactly one transport must be present and it must fit the hop: a secure hop with only a TCP
    // stream, or with both streams, does not match.
    bool matching = call->hopSecure ? (r.Tls && !r.Tcp) : (r.Tcp && !r.Tls);
    if (r.Upgraded)
        return !r.Reusable && matching;
    // Unread bytes would be taken for the start of the next response, so a reusable transport must
    // have none. If it is neither upgraded nor reusable, no stream may be returned at all.
    if (r.Reusable)
        return r.Buffered == 0 && matching;
    return !r.Tcp && !r.Tls;
}

/* A reusable transport goes to the pool, which may refuse it; any other
 * is closed. */
void giveBack(rimocall *call, const rimo1callresult &r)
{
    Pool *pool = callPool(call);
    // A true return means the pool has taken the transport, so it must not be closed here as well.
    if (r.Reusable && pool && poolGiveBack(pool, &call->pool, r.Tcp, r.Tls, r.Buffered, true, false))
        return;
    // A refusal by the pool is no failure of the call, so its error is dropped before the
    // transport is closed.
    tuzClearError();
    hopClose(r.Tcp, r.Tls);
}

/* The redirect staged by the layer: the next hop runs over a connection
 * acquired again. */
void followRedirect(rimocall *call, const rimo1callresult &r, rimorequest *next)
{
    // The connection goes back before hopAcquire runs, so a redirect to the same origin can find
    // it in the pool. The call's own hold on the pool is released before it acquires again.
    giveBack(call, r);
    if (Pool *pool = callPool(call))
        poolRelease(pool, &call->pool);
    tuzHttpResponseDestroy(r.Response);
    // The request is swapped under the lock, so another thread holding it sees either the old or
    // the new one. The old request is destroyed only after the swap, outside the lock.
    tuzSpinLock(&call->lock);
    rimorequest *old = call->request;
    call->request = next;
    tuzSpinUnlock(&call->lock);
    tuzHttpRequestDestroy(old);
    call->redirects.store(call->redirect.followed, kRelease);
    call->client->redirectsFollowed.fetch_add(1, std::memory_order_relaxed);
    if (!hopPrepare(call)) {
        call->redirect.error = RIMO_CLIENT_ERROR_REDIRECT;
        clientRaise(RIMO_CLIENT_ERROR_REDIRECT, {XERR_MEMORY}, XERR_PROTOCOL, "follow-http-redirect",
                    "HTTP redirect is invalid");
        callFailCurrent(call);
        return;
    }
    // The state is set before hopAcquire because acquiring may move the call on to its next state,
    // which a later store would overwrite.
    call->state.store(RIMO_CALL_QUEUED, kRelease);
    hopAcquire(call);
}

void finish(rimocall *call, const rimo1callresult &r)
{
    rimoresponse *response = r.Response;
    // Decoding is completed before the transport is given back, as it can still fail. The failure
    // is then either the decoder's own, which it reports, or the body callback stopping the last
    // output.
    if (!decodeFinish(call->decode, response)) {
        hopClose(r.Tcp, r.Tls);
        tuzHttpResponseDestroy(response);
        if (decodeFailed(call->decode))
            decodeReport(call->decode);
        else
            clientRaise(RIMO_CLIENT_ERROR_CALLBACK, {}, XERR_CANCELLED, "handle-http-response-callback",
                        "HTTP response body callback stopped final decoding");
        callFailCurrent(call);
        return;
    }
    // An upgraded transport leaves with the result and must not return to the pool for reuse, so
    // the pool is only told that it is kept.
    if (r.Upgraded) {
        if (Pool *pool = callPool(call))
            poolKeepUpgraded(pool, &call->pool);
    } else {
        giveBack(call, r);
    }
    tuzHttpResponseSetRedirects(response, call->redirect.followed);
    if (!call->events.Body)
        tuzHttpResponseClearStreamed(response);
    // Only an upgrade passes on the streams and the bytes already read past the response.
    // Otherwise giveBack has disposed of the streams, so null is passed.
    callComplete(call, XNET_RESULT_OK, nullptr, response, r.Upgraded ? r.Tcp : nullptr, r.Upgraded ? r.Tls : nullptr,
                 r.Upgraded ? r.Buffered : 0, r.Upgraded);
}

}  // namespace

void hopHttp1Progress(rimo1call *, rimo1progress kind, size_t bytes, ptr data)
{
    auto *call = static_cast<rimocall *>(data);
    callProgress(call);
    switch (kind) {
    case RIMO1_PROGRESS_WRITE:
        call->requestWireBytes.fetch_add(bytes, std::memory_order_acq_rel);
        break;
    case RIMO1_PROGRESS_READ: {
        call->responseWireBytes.fetch_add(bytes, std::memory_order_acq_rel);
        uint64_t none = 0;
        // Only the first read finds 0 here, so the first byte's time is kept and later reads do
        // not set the phase back to response headers.
        if (call->firstByte.compare_exchange_strong(none, callNow(), std::memory_order_acq_rel))
            callPhase(call, RIMO_CALL_PHASE_RESPONSE_HEADERS);
        break;
    }
    case RIMO1_PROGRESS_REQUEST_DONE:
        call->requestSent.store(callNow(), kRelease);
        // A server may answer before the request is fully sent. The read case has then already
        // advanced the phase, and setting it again could move it backwards.
        if (!call->responseWireBytes.load(kAcquire))
            callPhase(call, RIMO_CALL_PHASE_RESPONSE_HEADERS);
        break;
    }
}

void hopHttp1Done(rimo1call *h, const rimo1callresult *result, ptr data)
{
    auto *call = static_cast<rimocall *>(data);
    tuzSpinLock(&call->lock);
    // The slot is emptied under the lock before the HTTP/1 call is destroyed, so a canceller using
    // the lock cannot pick up a freed pointer.
    if (call->http1 == h)
        call->http1 = nullptr;
    tuzSpinUnlock(&call->lock);
    tuzHttp1CallDestroy(h);
    const rimo1callresult &r = *result;
    // Success needs a response too. An OK result without one takes the failure path, where it is
    // turned into an error.
    if (r.Result == XNET_RESULT_OK && r.Response) {
        if (!consistent(call, r)) {
            hopClose(r.Tcp, r.Tls);
            tuzHttpResponseDestroy(r.Response);
            callFail(call, XERR_INTERNAL, RIMO_CLIENT_ERROR_INTERNAL, "complete-http-call",
                     "HTTP/1 call returned an inconsistent success result");
        } else if (rimorequest *next = redirectFollow(call->redirect)) {
            followRedirect(call, r, next);
        } else {
            finish(call, r);
        }
    } else {
        hopClose(r.Tcp, r.Tls);
        tuzHttpResponseDestroy(r.Response);
        // Redirect and decode failures stop the exchange from inside its callbacks, so the HTTP/1
        // error would show only a stopped callback. They are checked first to report the real
        // cause.
        if (redirectFailed(call->redirect)) {
            redirectReport(call->redirect);
            callFailCurrent(call);
        } else if (decodeFailed(call->decode)) {
            decodeReport(call->decode);
            callFailCurrent(call);
        } else {
            Class c = classify(call, r.Result, r.Error);
            raise(c.kind, kClientDomain, c.code, c.operation, c.message, r.Error);
            xerror *e = tuzTakeError();
            // The new error has r.Error as its cause. It remains owned here and is freed once
            // callComplete has returned.
            callComplete(call, r.Result == XNET_RESULT_OK ? XNET_RESULT_ERROR : r.Result, e, nullptr, nullptr, nullptr,
                         0, false);
            tuzErrorFree(e);
        }
    }
    // Drops the reference hopAttach took for the HTTP/1 call. After a redirect the next hop's dial
    // holds its own.
    callUnref(call);
}

}  // namespace tuz::rimo
