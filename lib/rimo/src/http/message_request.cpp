/* Requests: the mutable builder a call snapshots when it starts. The method
 * and the URL text are owned copies; the URL is parsed from the owned text
 * and checked to be an absolute http or https URL with a host, no user
 * information and a usable non-zero port before it replaces the old one. */
#include <string.h>

#include <tuz/memory.h>

#include "http/message_internal.h"

using namespace tuz::rimo;

// The request owns the method, the URL text and the header list, and holds one reference to the
// body, which may be null. url must be replaced together with urlText, because its views point
// there.
struct rimorequest {
    char *method;
    size_t methodSize;
    char *urlText;
    size_t urlSize;
    xurl url; /* views into urlText */
    rimoheaders *headers;
    rimobody *body;
};

namespace {

// The result is false, so a caller can raise the error and return in one statement.
bool contract(xerrkind kind, cstr message)
{
    return raisePreset(kind, RIMO_REQUEST_DOMAIN, 0, message);
}

// withCause is for failures of a lower call that left an error behind: that error becomes the
// cause and its kind replaces XERR_VALUE. The plain checks have no such error and raise directly.
bool urlFail(int32_t code, cstr message, bool withCause = false)
{
    if (withCause)
        return raiseCaused(XERR_VALUE, true, RIMO_REQUEST_DOMAIN, code, "url", message);
    return raise(XERR_VALUE, RIMO_REQUEST_DOMAIN, code, "url", message);
}

/* The checks a request URL passes, in the order their errors are reported. */
bool urlAccepted(xstrview text, xurl &url)
{
    if (!tuzUrlParse(text, &url))
        return urlFail(RIMO_REQUEST_ERROR_URL, "HTTP client URL is invalid", true);
    // Later checks read the scheme and the authority, so both have to be present first. A relative
    // reference such as "/path" stops here.
    if (!(url.Flags & XURL_HAS_SCHEME) || !(url.Flags & XURL_HAS_AUTHORITY))
        return urlFail(RIMO_REQUEST_ERROR_URL, "HTTP client URL must be absolute");
    if (!tuzUrlSchemeIs(&url, xstrview{"http", 4}) && !tuzUrlSchemeIs(&url, xstrview{"https", 5}))
        return urlFail(RIMO_REQUEST_ERROR_SCHEME, "HTTP client URL scheme must be http or https");
    // The flag alone is not enough, since a host can be present and still empty.
    if (!(url.Flags & XURL_HAS_HOST) || !url.Host.Size)
        return urlFail(RIMO_REQUEST_ERROR_HOST, "HTTP client URL must contain a non-empty host");
    if (url.Flags & XURL_HAS_USERINFO)
        return urlFail(RIMO_REQUEST_ERROR_USERINFO, "HTTP client URL userinfo is not accepted");
    // Two separate failures: a port tuzUrlPort cannot deliver carries its error as cause, while a
    // port of 0 is delivered and then refused.
    uint16 port = 0;
    if (!tuzUrlPort(&url, &port))
        return urlFail(RIMO_REQUEST_ERROR_URL, "HTTP client URL port is outside the network range", true);
    if (!port)
        return urlFail(RIMO_REQUEST_ERROR_URL, "HTTP client URL port must not be zero");
    return true;
}

// The old URL is untouched until the new text has been copied, parsed and accepted, so a failure
// leaves the request as it was.
bool setUrl(rimorequest *r, xstrview text)
{
    if (!extentValid(text.Data, text.Size))
        return contract(XERR_ARGUMENT, "invalid argument");
    if (!text.Size)
        return urlFail(RIMO_REQUEST_ERROR_URL, "HTTP client URL must not be empty");
    // The copy comes before the parse because the views in url must point into text the request
    // owns, not into the caller's buffer.
    char *copy = copyText(text);
    if (!copy)
        return false;
    xurl url;
    if (!urlAccepted(xstrview{copy, text.Size}, url)) {
        tuzFree(copy);
        return false;
    }
    // Freed only now, so text may be a view of the current URL, as tuzHttpRequestUrlText returns
    // it.
    tuzFree(r->urlText);
    r->urlText = copy;
    r->urlSize = text.Size;
    r->url = url;
    return true;
}

// Works in the order of setUrl: check, copy, then replace, so a failure keeps the old method and
// the argument may view it.
bool setMethod(rimorequest *r, xstrview method)
{
    if (!extentValid(method.Data, method.Size))
        return contract(XERR_ARGUMENT, "invalid argument");
    if (!tuzHttpTokenValid(method))
        return raise(XERR_VALUE, RIMO_REQUEST_DOMAIN, RIMO_REQUEST_ERROR_METHOD, "method",
                       "HTTP request method must be a non-empty token");
    char *copy = copyText(method);
    if (!copy)
        return false;
    tuzFree(r->method);
    r->method = copy;
    r->methodSize = method.Size;
    return true;
}

// Takes the list over in every case and destroys it if the record cannot be allocated. A null list
// means its creation failed, and the null is passed on without a further error.
rimorequest *newRequest(rimoheaders *headers)
{
    if (!headers)
        return nullptr;
    auto *r = static_cast<rimorequest *>(tuzMalloc(sizeof(rimorequest)));
    if (!r) {
        tuzHttpHeadersDestroy(headers);
        return nullptr;
    }
    // The zeroed record lets tuzHttpRequestDestroy run on a request whose method, URL or body is
    // not set yet.
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->headers = headers;
    return r;
}

}  // namespace

extern "C" {

rimorequest *tuzHttpRequestCreate(xstrview Method, xstrview Url)
{
    return tuzHttpRequestCreateWithHeaders(Method, Url, nullptr);
}

rimorequest *tuzHttpRequestCreateWithHeaders(xstrview Method, xstrview Url, const rimoheadersconfig *pConfig)
{
    rimorequest *r = newRequest(tuzHttpHeadersCreate(pConfig));
    if (!r)
        return nullptr;
    // The method is checked first, so when both are bad its error is the one reported.
    if (!setMethod(r, Method) || !setUrl(r, Url)) {
        tuzHttpRequestDestroy(r);
        return nullptr;
    }
    return r;
}

// Method, URL text and headers are copied, so later changes to either request do not show in the
// other.
rimorequest *tuzHttpRequestClone(const rimorequest *pRequest)
{
    if (!pRequest) {
        contract(XERR_ARGUMENT, "invalid argument");
        return nullptr;
    }
    rimorequest *r = newRequest(tuzHttpHeadersClone(pRequest->headers));
    if (!r)
        return nullptr;
    // The URL is parsed again from the new copy; copying the url record would leave its views in
    // the source's text. The body is shared by a further reference, not duplicated.
    if (!setMethod(r, xstrview{pRequest->method, pRequest->methodSize}) ||
        !setUrl(r, xstrview{pRequest->urlText, pRequest->urlSize}) ||
        (pRequest->body && !(r->body = tuzHttpBodyRef(pRequest->body)))) {
        tuzHttpRequestDestroy(r);
        return nullptr;
    }
    return r;
}

void tuzHttpRequestDestroy(rimorequest *pRequest)
{
    if (!pRequest)
        return;
    tuzHttpBodyDestroy(pRequest->body);
    tuzHttpHeadersDestroy(pRequest->headers);
    tuzFree(pRequest->urlText);
    tuzFree(pRequest->method);
    tuzFree(pRequest);
}

bool tuzHttpRequestSetMethod(rimorequest *pRequest, xstrview Method)
{
    if (!pRequest)
        return contract(XERR_ARGUMENT, "invalid argument");
    return setMethod(pRequest, Method);
}

// The view borrows the request's copy and ends with the next successful method change or the
// request's destruction. The URL text accessor works the same way.
xstrview tuzHttpRequestMethod(const rimorequest *pRequest)
{
    return pRequest ? xstrview{pRequest->method, pRequest->methodSize} : xstrview{nullptr, 0};
}

bool tuzHttpRequestSetUrl(rimorequest *pRequest, xstrview Url)
{
    if (!pRequest)
        return contract(XERR_ARGUMENT, "invalid argument");
    return setUrl(pRequest, Url);
}

xstrview tuzHttpRequestUrlText(const rimorequest *pRequest)
{
    return pRequest ? xstrview{pRequest->urlText, pRequest->urlSize} : xstrview{nullptr, 0};
}

// The pointer is into the request itself, so it stays the same across URL changes while the views
// behind it are replaced.
const xurl *tuzHttpRequestUrl(const rimorequest *pRequest)
{
    return pRequest ? &pRequest->url : nullptr;
}

// A null request goes on as a null list, so the list operation decides the outcome. Setting and
// removing headers do the same.
bool tuzHttpRequestAddHeader(rimorequest *pRequest, xstrview Name, xstrview Value)
{
    return tuzHttpHeadersAdd(pRequest ? pRequest->headers : nullptr, Name, Value);
}

bool tuzHttpRequestSetHeader(rimorequest *pRequest, xstrview Name, xstrview Value)
{
    return tuzHttpHeadersSet(pRequest ? pRequest->headers : nullptr, Name, Value);
}

size_t tuzHttpRequestRemoveHeader(rimorequest *pRequest, xstrview Name)
{
    return tuzHttpHeadersRemove(pRequest ? pRequest->headers : nullptr, Name);
}

// A null request answers null without raising an error here, unlike the setters; the count, data
// and index readers follow the same rule.
const rimofield *tuzHttpRequestHeader(const rimorequest *pRequest, xstrview Name)
{
    return pRequest ? tuzHttpHeadersGet(pRequest->headers, Name) : nullptr;
}

size_t tuzHttpRequestHeaderCount(const rimorequest *pRequest)
{
    return pRequest ? tuzHttpHeadersCount(pRequest->headers) : 0;
}

const rimofield *tuzHttpRequestHeaderData(const rimorequest *pRequest)
{
    return pRequest ? tuzHttpHeadersData(pRequest->headers) : nullptr;
}

const rimofield *tuzHttpRequestHeaderAt(const rimorequest *pRequest, size_t iIndex)
{
    return pRequest ? tuzHttpHeadersAt(pRequest->headers, iIndex) : nullptr;
}

// This is the live list, still owned by the request: changes made through it take effect at once,
// and the caller must not destroy it.
rimoheaders *tuzHttpRequestHeaders(rimorequest *pRequest)
{
    return pRequest ? pRequest->headers : nullptr;
}

// The caller keeps its own reference and the request takes another. A null body removes the
// current one.
bool tuzHttpRequestSetBody(rimorequest *pRequest, rimobody *pBody)
{
    if (!pRequest)
        return contract(XERR_ARGUMENT, "invalid argument");
    // Taken before the old reference is dropped, so setting the body already held works: its count
    // goes up by one, then back down.
    if (pBody && !tuzHttpBodyRef(pBody))
        return false;
    tuzHttpBodyDestroy(pRequest->body);
    pRequest->body = pBody;
    return true;
}

bool tuzHttpRequestSetBytes(rimorequest *pRequest, xbytesview Data, xstrview ContentType)
{
    if (!pRequest || !extentValid(ContentType.Data, ContentType.Size))
        return contract(XERR_ARGUMENT, "invalid argument");
    // Copying first means a failed copy leaves both the header and the old body as they were.
    rimobody *body = tuzHttpBodyCopy(Data);
    if (!body)
        return false;
    // An empty ContentType leaves any existing Content-Type header in place. If setting the header
    // fails, the new body is dropped and the old one stays.
    if (ContentType.Size && !tuzHttpHeadersSet(pRequest->headers, xstrview{"Content-Type", 12}, ContentType)) {
        tuzHttpBodyDestroy(body);
        return false;
    }
    // The reference made by the copy passes to the request, so no extra one is taken.
    tuzHttpBodyDestroy(pRequest->body);
    pRequest->body = body;
    return true;
}

// Borrowed: no reference is added, so a caller that needs the body longer must take its own.
rimobody *tuzHttpRequestBody(const rimorequest *pRequest)
{
    return pRequest ? pRequest->body : nullptr;
}

}  // extern "C"
