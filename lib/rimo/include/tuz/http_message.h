/* The owned message objects of the HTTP client: a request (method, URL text
 * with its parsed record, headers and a body reference) that calls snapshot
 * when they start, the read-only response of one exchange (status line,
 * headers, trailers, buffered or streamed body, effective URL) and the
 * reference-counted result of a finished call, which holds either a response
 * or a transport that left HTTP/1 behind. */
#ifndef TUZ_HTTP_MESSAGE_H
#define TUZ_HTTP_MESSAGE_H

#include <tuz/core.h>
#include <tuz/forward.h>
#include <tuz/http.h>
#include <tuz/http_body.h>
#include <tuz/http_headers.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/url.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_CLIENT_REQUEST
#define RIMO_FEATURE_HTTP_CLIENT_REQUEST 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_RESPONSE
#define RIMO_FEATURE_HTTP_CLIENT_RESPONSE 1
#endif
#else
#if defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST) && (!defined(RIMO_FEATURE_HTTP_HEADERS) || !defined(RIMO_FEATURE_HTTP_BODY) || !defined(RIMO_FEATURE_URL))
#error "RIMO_FEATURE_HTTP_CLIENT_REQUEST requires http_headers, http_body and url"
#endif
#if defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE) && !defined(RIMO_FEATURE_HTTP_HEADERS)
#error "RIMO_FEATURE_HTTP_CLIENT_RESPONSE requires http_headers"
#endif
#endif

#if defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST) || defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE)

TUZ_BEGIN_DECLS

typedef struct rimorequest rimorequest;
typedef struct rimoresponse rimoresponse;
typedef struct rimoresult rimoresult;

#endif

#ifdef RIMO_FEATURE_HTTP_CLIENT_REQUEST

/* ---- Requests ----------------------------------------------------------- */

#define RIMO_REQUEST_DOMAIN "http.request"

/* Codes 6..14 come from request preparation; 15..17 are reserved. */
typedef enum rimorequesterror {
    RIMO_REQUEST_ERROR_METHOD = 1,
    RIMO_REQUEST_ERROR_URL = 2,
    RIMO_REQUEST_ERROR_SCHEME = 3,
    RIMO_REQUEST_ERROR_HOST = 4,
    RIMO_REQUEST_ERROR_USERINFO = 5,
    RIMO_REQUEST_ERROR_TARGET = 6,
    RIMO_REQUEST_ERROR_HOST_HEADER = 7,
    RIMO_REQUEST_ERROR_CONTENT_LENGTH = 8,
    RIMO_REQUEST_ERROR_TRANSFER_ENCODING = 9,
    RIMO_REQUEST_ERROR_TRAILER = 10,
    RIMO_REQUEST_ERROR_TRACE_BODY = 11,
    RIMO_REQUEST_ERROR_EXPECT = 12,
    RIMO_REQUEST_ERROR_TE = 13,
    RIMO_REQUEST_ERROR_CONNECTION = 14,
    RIMO_REQUEST_ERROR_QUERY = 15,
    RIMO_REQUEST_ERROR_FORM = 16,
    RIMO_REQUEST_ERROR_FORM_DATA = 17
} rimorequesterror;

/* The URL must be absolute http or https with a non-empty host, no user
 * information and a usable non-zero port; its fragment stays in the text. */
rimorequest *tuzHttpRequestCreate(xstrview Method, xstrview Url);
/* pConfig NULL means the header list defaults. */
rimorequest *tuzHttpRequestCreateWithHeaders(xstrview Method, xstrview Url, const rimoheadersconfig *pConfig);
/* The body is shared (one more reference), never copied. */
rimorequest *tuzHttpRequestClone(const rimorequest *pRequest);
void tuzHttpRequestDestroy(rimorequest *pRequest);

bool tuzHttpRequestSetMethod(rimorequest *pRequest, xstrview Method);
xstrview tuzHttpRequestMethod(const rimorequest *pRequest);
bool tuzHttpRequestSetUrl(rimorequest *pRequest, xstrview Url);
xstrview tuzHttpRequestUrlText(const rimorequest *pRequest);
const xurl *tuzHttpRequestUrl(const rimorequest *pRequest);

bool tuzHttpRequestAddHeader(rimorequest *pRequest, xstrview Name, xstrview Value);
bool tuzHttpRequestSetHeader(rimorequest *pRequest, xstrview Name, xstrview Value);
size_t tuzHttpRequestRemoveHeader(rimorequest *pRequest, xstrview Name);
const rimofield *tuzHttpRequestHeader(const rimorequest *pRequest, xstrview Name);
size_t tuzHttpRequestHeaderCount(const rimorequest *pRequest);
const rimofield *tuzHttpRequestHeaderData(const rimorequest *pRequest);
const rimofield *tuzHttpRequestHeaderAt(const rimorequest *pRequest, size_t iIndex);
rimoheaders *tuzHttpRequestHeaders(rimorequest *pRequest);

/* Takes its own reference on pBody (NULL clears); headers are not touched. */
bool tuzHttpRequestSetBody(rimorequest *pRequest, rimobody *pBody);
/* A replayable copy of Data; a non-empty ContentType replaces every
 * Content-Type first. Nothing changes on failure. */
bool tuzHttpRequestSetBytes(rimorequest *pRequest, xbytesview Data, xstrview ContentType);
rimobody *tuzHttpRequestBody(const rimorequest *pRequest);

#endif /* RIMO_FEATURE_HTTP_CLIENT_REQUEST */

#ifdef RIMO_FEATURE_HTTP_CLIENT_RESPONSE

/* ---- Responses ---------------------------------------------------------- */

#define RIMO_RESPONSE_DOMAIN "tuz.http.client.response"

typedef enum rimoresponseflag {
    RIMO_RESPONSE_NONE = 0,
    RIMO_RESPONSE_STREAMED = 0x1,     /* the body went to a callback and is not kept */
    RIMO_RESPONSE_DECOMPRESSED = 0x2, /* the body was decoded automatically */
    RIMO_RESPONSE_UPGRADED = 0x4      /* the connection switched protocols or tunnels */
} rimoresponseflag;

/* 1 and 3 are raised; the others are reserved. */
typedef enum rimoresponseerror {
    RIMO_RESPONSE_ERROR_ARGUMENT = 1,
    RIMO_RESPONSE_ERROR_INDEX = 2,
    RIMO_RESPONSE_ERROR_HEADER = 3,
    RIMO_RESPONSE_ERROR_CONTENT_TYPE = 4,
    RIMO_RESPONSE_ERROR_SET_COOKIE = 5,
    RIMO_RESPONSE_ERROR_AUTH = 6
} rimoresponseerror;

/* Readers take a possibly NULL response and give 0, NULL or an empty view
 * for it without an error. */
void tuzHttpResponseDestroy(rimoresponse *pResponse);
rimoversion tuzHttpResponseVersion(const rimoresponse *pResponse);
uint16 tuzHttpResponseStatus(const rimoresponse *pResponse);
uint32 tuzHttpResponseFlags(const rimoresponse *pResponse);
bool tuzHttpResponseSuccess(const rimoresponse *pResponse);
xstrview tuzHttpResponseReason(const rimoresponse *pResponse);

const rimofield *tuzHttpResponseHeader(const rimoresponse *pResponse, xstrview Name);
size_t tuzHttpResponseHeaderCount(const rimoresponse *pResponse);
const rimofield *tuzHttpResponseHeaderData(const rimoresponse *pResponse);
const rimofield *tuzHttpResponseHeaderAt(const rimoresponse *pResponse, size_t iIndex);
const rimoheaders *tuzHttpResponseHeaders(const rimoresponse *pResponse);

/* Without trailers: NULL, and still an error for a name that is no token. */
const rimofield *tuzHttpResponseTrailer(const rimoresponse *pResponse, xstrview Name);
size_t tuzHttpResponseTrailerCount(const rimoresponse *pResponse);
const rimofield *tuzHttpResponseTrailerData(const rimoresponse *pResponse);
const rimofield *tuzHttpResponseTrailerAt(const rimoresponse *pResponse, size_t iIndex);
const rimoheaders *tuzHttpResponseTrailers(const rimoresponse *pResponse);

/* The buffered body; empty when it was streamed. */
xbytesview tuzHttpResponseBody(const rimoresponse *pResponse);
uint64 tuzHttpResponseBodyBytes(const rimoresponse *pResponse);
uint64 tuzHttpResponseWireBodyBytes(const rimoresponse *pResponse);
/* A NUL-terminated copy of the buffered body (zero bytes inside are kept);
 * free it with tuzFree. */
str tuzHttpResponseBodyText(const rimoresponse *pResponse, size_t *pSize);
xstrview tuzHttpResponseOriginalEncoding(const rimoresponse *pResponse);
xstrview tuzHttpResponseUrl(const rimoresponse *pResponse);
size_t tuzHttpResponseRedirects(const rimoresponse *pResponse);

/* ---- Results ------------------------------------------------------------ */

typedef enum rimocallstate {
    RIMO_CALL_QUEUED = 0,
    RIMO_CALL_DIALING = 1,
    RIMO_CALL_HANDSHAKING = 2,
    RIMO_CALL_EXCHANGING = 3,
    RIMO_CALL_SUCCEEDED = 4,
    RIMO_CALL_FAILED = 5,
    RIMO_CALL_CANCELLED = 6
} rimocallstate;

/* The most recent phase started; 1 and 2 belong to absent features. */
typedef enum rimocallphase {
    RIMO_CALL_PHASE_QUEUED = 0,
    RIMO_CALL_PHASE_POOL = 3,
    RIMO_CALL_PHASE_CONNECT = 4,
    RIMO_CALL_PHASE_PROXY = 5,
    RIMO_CALL_PHASE_TLS = 6,
    RIMO_CALL_PHASE_REQUEST = 7,
    RIMO_CALL_PHASE_RESPONSE_HEADERS = 8,
    RIMO_CALL_PHASE_RESPONSE_BODY = 9
} rimocallphase;

/* Codes of domain "tuz.http.client"; 6 belongs to an absent feature. */
typedef enum rimoclienterror {
    RIMO_CLIENT_ERROR_NONE = 0,
    RIMO_CLIENT_ERROR_ARGUMENT = 1,
    RIMO_CLIENT_ERROR_STATE = 2,
    RIMO_CLIENT_ERROR_CONFIG = 3,
    RIMO_CLIENT_ERROR_REQUEST = 4,
    RIMO_CLIENT_ERROR_RESPONSE = 5,
    RIMO_CLIENT_ERROR_POOL = 7,
    RIMO_CLIENT_ERROR_DIAL = 8,
    RIMO_CLIENT_ERROR_PROXY = 9,
    RIMO_CLIENT_ERROR_TLS = 10,
    RIMO_CLIENT_ERROR_TRANSPORT = 11,
    RIMO_CLIENT_ERROR_PROTOCOL = 12,
    RIMO_CLIENT_ERROR_CALLBACK = 13,
    RIMO_CLIENT_ERROR_TIMEOUT_TOTAL = 14,
    RIMO_CLIENT_ERROR_TIMEOUT_IDLE = 15,
    RIMO_CLIENT_ERROR_CANCELLED = 16,
    RIMO_CLIENT_ERROR_REDIRECT = 17,
    RIMO_CLIENT_ERROR_REDIRECT_LIMIT = 18,
    RIMO_CLIENT_ERROR_REDIRECT_REPLAY = 19,
    RIMO_CLIENT_ERROR_REDIRECT_DOWNGRADE = 20,
    RIMO_CLIENT_ERROR_RETRY = 21,
    RIMO_CLIENT_ERROR_COOKIE = 22,
    RIMO_CLIENT_ERROR_DECOMPRESSION = 23,
    RIMO_CLIENT_ERROR_INTERNAL = 24
} rimoclienterror;

/* No response cache exists: always NONE. */
typedef enum rimoclientcache {
    RIMO_CLIENT_CACHE_NONE = 0
} rimoclientcache;

/* A call's progress; time points are monotonic microseconds, 0 until
 * reached. */
typedef struct rimocallinfo {
    rimocallstate State;
    rimocallphase Phase;
    xnetresult Result;
    rimoclienterror Error;
    uint64 Submitted;
    uint64 Started;
    uint64 TransportReady;
    uint64 RequestSent;
    uint64 FirstByte;
    uint64 Headers;
    uint64 LastProgress;
    uint64 Completed;
    uint64 RequestWireBytes;
    uint64 ResponseWireBytes;
    uint64 ResponseBodyBytes;
    size_t Redirects;
    size_t Retries;
    bool ReusedConnection;
    bool Secure;
    rimoclientcache Cache;
} rimocallinfo;

/* A NULL result is the runtime's "invalid argument". Each slot moves out at
 * most once; the last reference aborts a stream never taken. */
rimoresult *tuzHttpResultRef(rimoresult *pResult);
void tuzHttpResultDestroy(rimoresult *pResult);
rimoresponse *tuzHttpResultResponse(const rimoresult *pResult);
rimoresponse *tuzHttpResultTakeResponse(rimoresult *pResult);
xnetstream *tuzHttpResultTcp(const rimoresult *pResult);
xtlsstream *tuzHttpResultTls(const rimoresult *pResult);
xnetstream *tuzHttpResultTakeTcp(rimoresult *pResult);
xtlsstream *tuzHttpResultTakeTls(rimoresult *pResult);
size_t tuzHttpResultBuffered(const rimoresult *pResult);
size_t tuzHttpResultRedirects(const rimoresult *pResult);
bool tuzHttpResultUpgraded(const rimoresult *pResult);
bool tuzHttpResultInfo(const rimoresult *pResult, rimocallinfo *pInfo);

#endif /* RIMO_FEATURE_HTTP_CLIENT_RESPONSE */

#if defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST) || defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE)
TUZ_END_DECLS
#endif

#endif
