/* Responses: the read-only outcome of one exchange, and the internal
 * operations the exchange, decoding and redirects build it with. Readers
 * accept a NULL response and answer 0, NULL or an empty view. */
#include <string.h>

#include <tuz/memory.h>

#include "http/message_internal.h"

using namespace tuz::rimo;

// bodySize is what the buffer holds and bodyBytes is what was counted. They move together in
// tuzHttpResponseAppendBody, but decoded appends raise only bodySize and streamed counts raise
// only bodyBytes, so neither can stand in for the other.
struct rimoresponse {
    rimoversion version;
    uint16 status;
    uint32 flags;
    char *reason;
    size_t reasonSize;
    rimoheaders *headers;
    rimoheaders *trailers; /* made on the first trailer */
    uint8 *body;
    size_t bodySize, bodyCapacity;
    size_t bodyDeclared; /* the declared length the body grows towards; 0: none */
    uint64 bodyBytes, wireBodyBytes;
    char *url;
    size_t urlSize;
    size_t redirects;
    char *encoding; /* joined Content-Encoding of a decoded body */
    size_t encodingSize;
};

namespace {

// Returns false so that a bool operation can raise and return in one step; the pointer-returning
// ones call it and then return null.
bool argument()
{
    return raise(XERR_ARGUMENT, RIMO_RESPONSE_DOMAIN, RIMO_RESPONSE_ERROR_ARGUMENT, "response", "invalid argument");
}

// Shares the domain's argument code; the kind XERR_RANGE is what sets it apart from a bad
// argument.
bool overflow()
{
    return raise(XERR_RANGE, RIMO_RESPONSE_DOMAIN, RIMO_RESPONSE_ERROR_ARGUMENT, "response", "size overflow");
}

// Grows the buffer for both append operations and leaves the counters to them.
bool appendBytes(rimoresponse *r, xbytesview data)
{
    if (!extentValid(data.Data, data.Size))
        return argument();
    // Tested by subtraction, because the sum below could wrap to a small size and pass the
    // capacity test.
    if (data.Size > SIZE_MAX - r->bodySize)
        return overflow();
    size_t need = r->bodySize + data.Size;
    if (need > r->bodyCapacity) {
        // The first allocation is exactly what is needed; doubling starts with the second.
        size_t cap = r->bodyCapacity ? r->bodyCapacity : need;
        // From capacity 100 and need 350 this gives 200, then 400; with a declared length of 380
        // the step below cuts it to 380. Above SIZE_MAX / 2 doubling would wrap, so need itself is
        // taken.
        while (cap < need)
            cap = cap > SIZE_MAX / 2 ? need : cap * 2;
        // Doubling stays proportional to what arrived; its last step lands
        // on the declared length instead of up to twice beyond it.
        if (need <= r->bodyDeclared && cap > r->bodyDeclared)
            cap = r->bodyDeclared;
        // The result goes to a local first, so a failed growth leaves the pointer, size and
        // capacity as they were.
        auto *grown = static_cast<uint8 *>(tuzRealloc(r->body, cap));
        if (!grown)
            return false;
        r->body = grown;
        r->bodyCapacity = cap;
    }
    // Empty data skips the copy because both pointers may be null then.
    if (data.Size)
        memcpy(r->body + r->bodySize, data.Data, data.Size);
    r->bodySize = need;
    return true;
}

bool addCounter(uint64 &counter, uint64 n)
{
    // An unsigned sum that wraps comes out below its start, such as 2^64 - 1 plus 1 giving 0. The
    // counter keeps its value when that happens.
    if (counter + n < counter)
        return overflow();
    counter += n;
    return true;
}

/* A trailer lookup checks its name even when there is nothing to find. */
bool trailerNameOk(xstrview name)
{
    if (!extentValid(name.Data, name.Size))
        return argument();
    if (!tuzHttpTokenValid(name))
        return raise(XERR_VALUE, RIMO_RESPONSE_DOMAIN, RIMO_RESPONSE_ERROR_HEADER, "lookup-trailer",
                       "HTTP trailer name must be a non-empty token");
    return true;
}

}  // namespace

namespace tuz::rimo {

// Only capacity changes; bodySize stays, so bytes already buffered are kept. A body capacity that
// is large enough already is not reduced.
bool responseReserve(rimoresponse *r, size_t fields, size_t fieldBytes, size_t bodyBytes, size_t declared)
{
    if (!tuzHttpHeadersReserve(r->headers, fields, fieldBytes))
        return false;
    // Recorded even when no body room is asked for, since appendBytes uses it as the stop for
    // later growth.
    r->bodyDeclared = declared;
    if (bodyBytes > r->bodyCapacity) {
        auto *grown = static_cast<uint8 *>(tuzRealloc(r->body, bodyBytes));
        if (!grown)
            return false;
        r->body = grown;
        r->bodyCapacity = bodyBytes;
    }
    return true;
}

}  // namespace tuz::rimo

extern "C" {

rimoresponse *tuzHttpResponseNew(rimoversion Version, uint16 iStatus, xstrview Reason,
                                 const rimoheadersconfig *pConfig)
{
    int32_t version;
    // The raw value is compared as an integer, so a caller's number outside the enumeration is
    // rejected like any other wrong version.
    memcpy(&version, &Version, sizeof version);
    if ((version != RIMO_VERSION_1_0 && version != RIMO_VERSION_1_1) || iStatus < 100 || iStatus > 999 ||
        !extentValid(Reason.Data, Reason.Size) || !tuzHttpFieldValueValid(Reason)) {
        argument();
        return nullptr;
    }
    auto *r = static_cast<rimoresponse *>(tuzMalloc(sizeof(rimoresponse)));
    if (!r)
        return nullptr;
    // The zeroed members let tuzHttpResponseDestroy clean up a response that is only partly built.
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->version = Version;
    r->status = iStatus;
    r->reason = copyText(Reason);
    r->reasonSize = Reason.Size;
    // The list is created only after the reason was copied, so the single test below catches the
    // failure of either.
    r->headers = r->reason ? tuzHttpHeadersCreate(pConfig) : nullptr;
    if (!r->headers) {
        tuzHttpResponseDestroy(r);
        return nullptr;
    }
    return r;
}

// Frees the record last, after all it owns. Views, fields and lists borrowed from the response end
// here.
void tuzHttpResponseDestroy(rimoresponse *pResponse)
{
    if (!pResponse)
        return;
    tuzFree(pResponse->encoding);
    tuzFree(pResponse->url);
    tuzFree(pResponse->body);
    tuzHttpHeadersDestroy(pResponse->trailers);
    tuzHttpHeadersDestroy(pResponse->headers);
    tuzFree(pResponse->reason);
    tuzFree(pResponse);
}

bool tuzHttpResponseAddHeader(rimoresponse *pResponse, xstrview Name, xstrview Value)
{
    if (!pResponse)
        return argument();
    return tuzHttpHeadersAdd(pResponse->headers, Name, Value);
}

bool tuzHttpResponseAddTrailer(rimoresponse *pResponse, xstrview Name, xstrview Value,
                               const rimoheadersconfig *pConfig)
{
    if (!pResponse)
        return argument();
    // Once the list exists pConfig is ignored, so the first trailer's limits hold for the rest.
    if (pResponse->trailers)
        return tuzHttpHeadersAdd(pResponse->trailers, Name, Value);
    rimoheaders *list = tuzHttpHeadersCreate(pConfig);
    if (!list)
        return false;
    if (!tuzHttpHeadersAdd(list, Name, Value)) {
        tuzHttpHeadersDestroy(list);
        return false;
    }
    // Attached only after its first add succeeded, so a failed first trailer still reads as no
    // trailers at all.
    pResponse->trailers = list;
    return true;
}

// Refused on a streamed response, whose count is kept by tuzHttpResponseAddStreamedBytes.
bool tuzHttpResponseAppendBody(rimoresponse *pResponse, xbytesview Data)
{
    if (!pResponse || (pResponse->flags & RIMO_RESPONSE_STREAMED))
        return argument();
    // The counter is tested before the buffer is touched, so an overflow leaves both unchanged and
    // the addition after the append cannot wrap.
    if (pResponse->bodyBytes + Data.Size < pResponse->bodyBytes)
        return overflow();
    if (!appendBytes(pResponse, Data))
        return false;
    pResponse->bodyBytes += Data.Size;
    return true;
}

// The bytes land in the same buffer as a buffered body, but tuzHttpResponseBody hides them until
// the streamed flag is cleared.
bool tuzHttpResponseAppendDecoded(rimoresponse *pResponse, xbytesview Data)
{
    if (!pResponse || !(pResponse->flags & RIMO_RESPONSE_STREAMED))
        return argument();
    return appendBytes(pResponse, Data);
}

// Accepted for buffered and streamed responses alike, as the wire count is separate from
// bodyBytes.
bool tuzHttpResponseAddWireBytes(rimoresponse *pResponse, uint64 iBytes)
{
    return pResponse ? addCounter(pResponse->wireBodyBytes, iBytes) : argument();
}

bool tuzHttpResponseAddStreamedBytes(rimoresponse *pResponse, uint64 iBytes)
{
    if (!pResponse || !(pResponse->flags & RIMO_RESPONSE_STREAMED))
        return argument();
    return addCounter(pResponse->bodyBytes, iBytes);
}

// Overwrites the count without touching the buffer or checking it against bodySize.
void tuzHttpResponseSetBodyBytes(rimoresponse *pResponse, uint64 iBytes)
{
    if (pResponse)
        pResponse->bodyBytes = iBytes;
}

void tuzHttpResponseSetRedirects(rimoresponse *pResponse, size_t iRedirects)
{
    if (pResponse)
        pResponse->redirects = iRedirects;
}

// Can only set bits. Setting the streamed flag switches which append operations are accepted and
// makes the body read as empty.
void tuzHttpResponseAddFlags(rimoresponse *pResponse, uint32 iFlags)
{
    if (pResponse)
        pResponse->flags |= iFlags;
}

// From here on tuzHttpResponseBody returns what the buffer holds, including bytes that came in
// through tuzHttpResponseAppendDecoded.
void tuzHttpResponseClearStreamed(rimoresponse *pResponse)
{
    if (pResponse)
        pResponse->flags &= ~uint32(RIMO_RESPONSE_STREAMED);
}

bool tuzHttpResponseSetUrl(rimoresponse *pResponse, xstrview Url)
{
    if (!pResponse || !extentValid(Url.Data, Url.Size))
        return argument();
    // Copied before the old text is freed, so Url may be a view of the current one and a failed
    // copy keeps it.
    char *copy = copyText(Url);
    if (!copy)
        return false;
    tuzFree(pResponse->url);
    pResponse->url = copy;
    pResponse->urlSize = Url.Size;
    return true;
}

bool tuzHttpResponseSetDecoded(rimoresponse *pResponse, str pEncoding)
{
    if (!pResponse) {
        // Ownership passed with the call, so the string is freed even when there is no response to
        // hold it.
        tuzFree(pEncoding);
        return argument();
    }
    // pEncoding must not be the string already stored, which is freed here.
    tuzFree(pResponse->encoding);
    pResponse->encoding = pEncoding;
    pResponse->encodingSize = pEncoding ? strlen(pEncoding) : 0;
    // Both fields describe the body as it was sent and would be wrong for the decoded bytes; the
    // encoding remains readable through tuzHttpResponseOriginalEncoding.
    tuzHttpHeadersRemove(pResponse->headers, xstrview{"Content-Encoding", 16});
    tuzHttpHeadersRemove(pResponse->headers, xstrview{"Content-Length", 14});
    pResponse->flags |= RIMO_RESPONSE_DECOMPRESSED;
    return true;
}

rimoversion tuzHttpResponseVersion(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->version : rimoversion(0);
}

uint16 tuzHttpResponseStatus(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->status : 0;
}

uint32 tuzHttpResponseFlags(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->flags : 0;
}

// True for 200 to 299 inclusive: 204 succeeds, 304 does not.
bool tuzHttpResponseSuccess(const rimoresponse *pResponse)
{
    return pResponse && pResponse->status >= 200 && pResponse->status <= 299;
}

xstrview tuzHttpResponseReason(const rimoresponse *pResponse)
{
    return pResponse ? xstrview{pResponse->reason, pResponse->reasonSize} : xstrview{nullptr, 0};
}

const rimofield *tuzHttpResponseHeader(const rimoresponse *pResponse, xstrview Name)
{
    return pResponse ? tuzHttpHeadersGet(pResponse->headers, Name) : nullptr;
}

size_t tuzHttpResponseHeaderCount(const rimoresponse *pResponse)
{
    return pResponse ? tuzHttpHeadersCount(pResponse->headers) : 0;
}

const rimofield *tuzHttpResponseHeaderData(const rimoresponse *pResponse)
{
    return pResponse ? tuzHttpHeadersData(pResponse->headers) : nullptr;
}

const rimofield *tuzHttpResponseHeaderAt(const rimoresponse *pResponse, size_t iIndex)
{
    return pResponse ? tuzHttpHeadersAt(pResponse->headers, iIndex) : nullptr;
}

// Borrowed and read-only; the list lives as long as the response.
const rimoheaders *tuzHttpResponseHeaders(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->headers : nullptr;
}

const rimofield *tuzHttpResponseTrailer(const rimoresponse *pResponse, xstrview Name)
{
    // The name is checked before the list, so a bad name raises an error while a missing list just
    // answers null.
    if (!pResponse || !trailerNameOk(Name) || !pResponse->trailers)
        return nullptr;
    return tuzHttpHeadersGet(pResponse->trailers, Name);
}

size_t tuzHttpResponseTrailerCount(const rimoresponse *pResponse)
{
    // The trailers test keeps a null list away from the list functions, which would raise an
    // invalid argument for a response that merely has no trailers.
    return pResponse && pResponse->trailers ? tuzHttpHeadersCount(pResponse->trailers) : 0;
}

const rimofield *tuzHttpResponseTrailerData(const rimoresponse *pResponse)
{
    return pResponse && pResponse->trailers ? tuzHttpHeadersData(pResponse->trailers) : nullptr;
}

const rimofield *tuzHttpResponseTrailerAt(const rimoresponse *pResponse, size_t iIndex)
{
    return pResponse && pResponse->trailers ? tuzHttpHeadersAt(pResponse->trailers, iIndex) : nullptr;
}

// Null when no trailer was added, so callers must test it before using the list functions.
const rimoheaders *tuzHttpResponseTrailers(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->trailers : nullptr;
}

xbytesview tuzHttpResponseBody(const rimoresponse *pResponse)
{
    // A streamed response answers an empty view even if its buffer holds bytes.
    if (!pResponse || (pResponse->flags & RIMO_RESPONSE_STREAMED))
        return xbytesview{nullptr, 0};
    return xbytesview{pResponse->body, pResponse->bodySize};
}

uint64 tuzHttpResponseBodyBytes(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->bodyBytes : 0;
}

uint64 tuzHttpResponseWireBodyBytes(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->wireBodyBytes : 0;
}

// Returns a NUL-terminated copy the caller owns. An empty or streamed body gives an empty string
// with size 0, so null means failure.
str tuzHttpResponseBodyText(const rimoresponse *pResponse, size_t *pSize)
{
    if (!pResponse || (pSize && !recordValid(pSize, sizeof *pSize))) {
        argument();
        return nullptr;
    }
    xbytesview body = tuzHttpResponseBody(pResponse);
    // Adding one for the NUL would wrap the size to 0.
    if (body.Size == SIZE_MAX) {
        overflow();
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMalloc(body.Size + 1));
    if (!text)
        return nullptr;
    if (body.Size)
        memcpy(text, body.Data, body.Size);
    text[body.Size] = 0;
    // The size leaves out the NUL and matters when the body itself contains zero bytes. It is
    // written only on success.
    if (pSize)
        *pSize = body.Size;
    return text;
}

// Empty until tuzHttpResponseSetDecoded stores an encoding; the view ends when a later call
// replaces it.
xstrview tuzHttpResponseOriginalEncoding(const rimoresponse *pResponse)
{
    return pResponse ? xstrview{pResponse->encoding, pResponse->encodingSize} : xstrview{nullptr, 0};
}

xstrview tuzHttpResponseUrl(const rimoresponse *pResponse)
{
    return pResponse ? xstrview{pResponse->url, pResponse->urlSize} : xstrview{nullptr, 0};
}

size_t tuzHttpResponseRedirects(const rimoresponse *pResponse)
{
    return pResponse ? pResponse->redirects : 0;
}

}  // extern "C"
