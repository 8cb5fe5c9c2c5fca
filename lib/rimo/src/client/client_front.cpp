/* The convenience front ends: each builds its request, submits it through
 * one of the three call forms and drops its own request again (the
 * submission froze a copy). */
#include "client/client_object_internal.h"

namespace tuz::rimo {

namespace {

constexpr xstrview kGet = {"GET", 3};
constexpr xstrview kPost = {"POST", 4};
// Shared by all the forms. The blocking and future ones pass `ready` as true, so there only a null
// client leads to this message.
constexpr cstr kRefused = "HTTP client and required completion callback must not be null";

/* A body, when given, is always attached (an empty view gives an empty
 * body); an empty content type adds no Content-Type field. */
rimorequest *easyRequest(xstrview method, xstrview url, const xbytesview *body, xstrview contentType)
{
    rimorequest *request = tuzHttpRequestCreate(method, url);
    if (request && body && !tuzHttpRequestSetBytes(request, *body, contentType)) {
        // The error is held aside while the half-built request is destroyed, then made current
        // again for the caller.
        xerror *error = tuzTakeError();
        tuzHttpRequestDestroy(request);
        tuzSetErrorTake(error);
        return nullptr;
    }
    return request;
}

/* Builds the request and hands it to `submit`; the request goes afterwards
 * whatever the submission answered. */
template <typename Submit>
auto easy(rimoclient *client, bool ready, cstr operation, xstrview method, xstrview url, const xbytesview *body,
          xstrview contentType, Submit submit) -> decltype(submit(static_cast<rimorequest *>(nullptr)))
{
    // Checked before anything is built, so a refused call allocates no request. The null returned
    // here fits each form, because the return type follows from what `submit` returns: a call, a
    // result or a future.
    if (!client || !ready) {
        clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, operation, kRefused);
        return nullptr;
    }
    rimorequest *request = easyRequest(method, url, body, contentType);
    if (!request)
        return nullptr;
    // `submit` runs to its end before the request is destroyed, so the lambdas may capture the
    // caller's parameters by reference.
    auto outcome = submit(request);
    tuzHttpRequestDestroy(request);
    return outcome;
}

}  // namespace

}  // namespace tuz::rimo

using namespace tuz::rimo;

extern "C" {

#ifdef RIMO_FEATURE_HTTP_CLIENT_EASY

// Null means that the call was not submitted, with the error current. `Done` is required here
// because it is the way the outcome is delivered.
rimocall *tuzHttpClientGet(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions, rimocallproc Done,
                           ptr Data)
{
    // The null body pointer skips tuzHttpRequestSetBytes altogether, so a GET carries neither a
    // body nor a content type from here.
    return easy(pClient, Done != nullptr, "submit-http-easy", kGet, Url, nullptr, {}, [&](rimorequest *r) {
        return tuzHttpClientDo(pClient, r, pOptions, Done, Data);
    });
}

rimocall *tuzHttpClientPost(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                            const rimocalloptions *pOptions, rimocallproc Done, ptr Data)
{
    // Body is a by-value parameter, and its address stays valid because easy does not keep it
    // beyond this statement.
    return easy(pClient, Done != nullptr, "submit-http-easy", kPost, Url, &Body, ContentType, [&](rimorequest *r) {
        return tuzHttpClientDo(pClient, r, pOptions, Done, Data);
    });
}

// The method is passed on to tuzHttpRequestCreate as given. Unlike the GET form this one always
// attaches a body, so a Body of size 0 still gives the request an empty one.
rimocall *tuzHttpClientSendBytes(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                 xstrview ContentType, const rimocalloptions *pOptions, rimocallproc Done, ptr Data)
{
    return easy(pClient, Done != nullptr, "submit-http-easy", Method, Url, &Body, ContentType, [&](rimorequest *r) {
        return tuzHttpClientDo(pClient, r, pOptions, Done, Data);
    });
}

// Blocks the calling thread and is bound by the rule of tuzHttpClientDoSync: it fails on a Worker
// of the client's own engine. The returned result is a reference that the caller must drop.
rimoresult *tuzHttpClientGetSync(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions)
{
    return easy(pClient, true, "run-http-easy-sync", kGet, Url, nullptr, {},
                [&](rimorequest *r) { return tuzHttpClientDoSync(pClient, r, pOptions); });
}

rimoresult *tuzHttpClientPostSync(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                                  const rimocalloptions *pOptions)
{
    // The request outlives the whole exchange here, since tuzHttpClientDoSync returns only after
    // its wait has ended.
    return easy(pClient, true, "run-http-easy-sync", kPost, Url, &Body, ContentType,
                [&](rimorequest *r) { return tuzHttpClientDoSync(pClient, r, pOptions); });
}

rimoresult *tuzHttpClientSendBytesSync(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                       xstrview ContentType, const rimocalloptions *pOptions)
{
    return easy(pClient, true, "run-http-easy-sync", Method, Url, &Body, ContentType,
                [&](rimorequest *r) { return tuzHttpClientDoSync(pClient, r, pOptions); });
}

#endif /* RIMO_FEATURE_HTTP_CLIENT_EASY */

#ifdef RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE

// Null reports a call that could not be started, with the error current; a failure after that
// arrives through the future instead.
xfuture *tuzHttpClientGetAsync(rimoclient *pClient, xstrview Url, const rimocalloptions *pOptions)
{
    return easy(pClient, true, "submit-http-easy-future", kGet, Url, nullptr, {},
                [&](rimorequest *r) { return tuzHttpClientDoAsync(pClient, r, pOptions); });
}

xfuture *tuzHttpClientPostAsync(rimoclient *pClient, xstrview Url, xbytesview Body, xstrview ContentType,
                                const rimocalloptions *pOptions)
{
    // The request is destroyed as soon as the future is returned, while the call may still be
    // running; it relies on the frozen copy.
    return easy(pClient, true, "submit-http-easy-future", kPost, Url, &Body, ContentType,
                [&](rimorequest *r) { return tuzHttpClientDoAsync(pClient, r, pOptions); });
}

xfuture *tuzHttpClientSendBytesAsync(rimoclient *pClient, xstrview Method, xstrview Url, xbytesview Body,
                                     xstrview ContentType, const rimocalloptions *pOptions)
{
    // Cancellation through pOptions works as in tuzHttpClientDoAsync, which receives the options
    // unchanged.
    return easy(pClient, true, "submit-http-easy-future", Method, Url, &Body, ContentType,
                [&](rimorequest *r) { return tuzHttpClientDoAsync(pClient, r, pOptions); });
}

#endif /* RIMO_FEATURE_HTTP_CLIENT_EASY_FUTURE */

}  // extern "C"
