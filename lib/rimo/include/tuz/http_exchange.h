/* HTTP/1.1 requests on the wire without I/O. Preparation freezes a request
 * into an immutable plan (the complete head, the body framing and the
 * connection endpoint), finding every conflict between user headers and the
 * body before any network work. An exchange runs one plan and its response:
 * the caller asks it for the next bytes to send, confirms what was sent and
 * feeds it every byte received; it tells when the request is sent, when the
 * response is complete, whether the connection may be reused, and hands the
 * response over. A call runs one exchange over a TCP or TLS stream the
 * caller opened, on that stream's worker, and hands the response (and the
 * connection, when it may carry another request) to one callback. */
#ifndef TUZ_HTTP_EXCHANGE_H
#define TUZ_HTTP_EXCHANGE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/http.h>
#include <tuz/http1.h>
#include <tuz/http_body.h>
#include <tuz/http_headers.h>
#include <tuz/http_message.h>
#include <tuz/net.h>
#include <tuz/tcp.h>
#include <tuz/tls_stream.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_CLIENT_PREPARE
#define RIMO_FEATURE_HTTP_CLIENT_PREPARE 1
#endif
#ifndef RIMO_FEATURE_HTTP_EXCHANGE
#define RIMO_FEATURE_HTTP_EXCHANGE 1
#endif
#ifndef RIMO_FEATURE_HTTP_CLIENT_STREAM
#define RIMO_FEATURE_HTTP_CLIENT_STREAM 1
#endif
#else
#if defined(RIMO_FEATURE_HTTP_CLIENT_PREPARE) && !defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST)
#error "RIMO_FEATURE_HTTP_CLIENT_PREPARE requires http_client_request"
#endif
#if defined(RIMO_FEATURE_HTTP_EXCHANGE) && (!defined(RIMO_FEATURE_HTTP_CLIENT_PREPARE) || !defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE))
#error "RIMO_FEATURE_HTTP_EXCHANGE requires http_client_prepare and http_client_response"
#endif
#if defined(RIMO_FEATURE_HTTP_CLIENT_STREAM) && !defined(RIMO_FEATURE_HTTP_EXCHANGE)
#error "RIMO_FEATURE_HTTP_CLIENT_STREAM requires http_exchange"
#endif
#endif

#ifdef RIMO_FEATURE_HTTP_CLIENT_PREPARE

TUZ_BEGIN_DECLS

/* ---- Request plans ------------------------------------------------------ */

/* 1..4 are the forms tuzHttpTargetParse reports. */
typedef enum rimo1targetform {
    RIMO1_TARGET_AUTO = 0, /* authority-form for CONNECT, origin-form otherwise */
    RIMO1_TARGET_ORIGIN = 1,
    RIMO1_TARGET_ABSOLUTE = 2,
    RIMO1_TARGET_AUTHORITY = 3,
    RIMO1_TARGET_ASTERISK = 4,
    RIMO1_TARGET_CUSTOM = 5 /* CustomTarget as given */
} rimo1targetform;

typedef struct rimo1requestoptions {
    rimo1targetform TargetForm;
    xstrview CustomTarget;
} rimo1requestoptions;

typedef enum rimorequestbodymode {
    RIMO_REQUEST_BODY_NONE = 0,
    RIMO_REQUEST_BODY_FIXED = 1,
    RIMO_REQUEST_BODY_CHUNKED = 2
} rimorequestbodymode;

typedef struct rimo1requestplan rimo1requestplan;

/* AUTO and no custom target. */
void tuzHttp1RequestOptionsInit(rimo1requestoptions *pOptions);
/* pOptions NULL means the defaults. Failure leaves the request unchanged;
 * errors are in domain "http.request" with rimorequesterror codes. */
rimo1requestplan *tuzHttp1RequestPrepare(const rimorequest *pRequest, const rimo1requestoptions *pOptions);
void tuzHttp1RequestPlanDestroy(rimo1requestplan *pPlan);

/* A NULL plan gives 0, false, NULL or an empty view without an error. */
xbytesview tuzHttp1RequestPlanHead(const rimo1requestplan *pPlan);
/* The last chunk of a chunked body; empty otherwise. */
xbytesview tuzHttp1RequestPlanEnd(const rimo1requestplan *pPlan);
xstrview tuzHttp1RequestPlanMethod(const rimo1requestplan *pPlan);
xstrview tuzHttp1RequestPlanUrl(const rimo1requestplan *pPlan);
xstrview tuzHttp1RequestPlanTarget(const rimo1requestplan *pPlan);
/* The URL host without brackets: where to connect. */
xstrview tuzHttp1RequestPlanHost(const rimo1requestplan *pPlan);
uint16 tuzHttp1RequestPlanPort(const rimo1requestplan *pPlan);
bool tuzHttp1RequestPlanSecure(const rimo1requestplan *pPlan);
bool tuzHttp1RequestPlanClose(const rimo1requestplan *pPlan);
bool tuzHttp1RequestPlanExpectContinue(const rimo1requestplan *pPlan);
rimobody *tuzHttp1RequestPlanBody(const rimo1requestplan *pPlan);
rimorequestbodymode tuzHttp1RequestPlanBodyMode(const rimo1requestplan *pPlan);
uint64 tuzHttp1RequestPlanBodyLength(const rimo1requestplan *pPlan);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_CLIENT_PREPARE */

#ifdef RIMO_FEATURE_HTTP_EXCHANGE

TUZ_BEGIN_DECLS

/* ---- Exchanges ---------------------------------------------------------- */

#define RIMO1_EXCHANGE_DOMAIN "tuz.http.exchange"

typedef struct rimo1exchange rimo1exchange;

typedef struct rimo1exchangeconfig {
    rimo1limits Head;
    rimo1bodylimits Body;
    rimoheadersconfig Headers;
    rimoheadersconfig Trailers;
    uint32 MaxInformational;
    /* Read a body whose last coding is not chunked until the connection
     * closes instead of refusing it. */
    bool AllowRawTransferCodings;
} rimo1exchangeconfig;

/* False stops the exchange; the error the callback leaves is the cause. A
 * NULL Body buffers the body in the response; a Body callback streams it. */
typedef struct rimo1exchangeevents {
    bool (*Informational)(rimoresponse *pResponse, ptr Data);
    bool (*Headers)(rimoresponse *pResponse, ptr Data);
    bool (*Body)(rimoresponse *pResponse, xbytesview Chunk, ptr Data);
    ptr Data;
} rimo1exchangeevents;

typedef enum rimo1outputstatus {
    RIMO1_OUTPUT_ERROR = -1,
    RIMO1_OUTPUT_AGAIN = 0, /* the body source has nothing now */
    RIMO1_OUTPUT_DATA = 1,
    RIMO1_OUTPUT_DONE = 2,
    RIMO1_OUTPUT_CONTINUE = 3 /* waiting for 100 Continue or a final response */
} rimo1outputstatus;

typedef enum rimo1feedstatus {
    RIMO1_FEED_ERROR = -1,
    RIMO1_FEED_MORE = 0,
    RIMO1_FEED_PAUSED = 1,
    RIMO1_FEED_DONE = 2,
    RIMO1_FEED_UPGRADED = 3
} rimo1feedstatus;

typedef enum rimo1exchangeerror {
    RIMO1_EXCHANGE_ERROR_ARGUMENT = 1,
    RIMO1_EXCHANGE_ERROR_STATE = 2,
    RIMO1_EXCHANGE_ERROR_INPUT_LIMIT = 3,
    RIMO1_EXCHANGE_ERROR_RESPONSE_HEAD = 4,
    RIMO1_EXCHANGE_ERROR_RESPONSE_FRAMING = 5,
    RIMO1_EXCHANGE_ERROR_INFORMATIONAL_LIMIT = 6,
    RIMO1_EXCHANGE_ERROR_HEADER_CALLBACK = 7,
    RIMO1_EXCHANGE_ERROR_BODY_CALLBACK = 8,
    RIMO1_EXCHANGE_ERROR_REQUEST_BODY = 9,
    RIMO1_EXCHANGE_ERROR_REQUEST_LENGTH = 10,
    RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF = 11
} rimo1exchangeerror;

/* Head limits of the HTTP/1 parser, MaxBody 64 MiB, header and trailer
 * lists bounded by them, 16 informational responses. */
void tuzHttp1ExchangeConfigInit(rimo1exchangeconfig *pConfig);
/* Takes the plan over on success only. */
rimo1exchange *tuzHttp1ExchangeCreate(rimo1requestplan *pPlan, const rimo1exchangeconfig *pConfig,
                                      const rimo1exchangeevents *pEvents);
void tuzHttp1ExchangeDestroy(rimo1exchange *pExchange);

/* Lends the next request bytes (at most iMax); *pOut stays valid until
 * consumed or the exchange is destroyed. */
rimo1outputstatus tuzHttp1ExchangeOutput(rimo1exchange *pExchange, size_t iMax, xbytesview *pOut);
/* The first n bytes of the current lend were sent. */
bool tuzHttp1ExchangeOutputConsume(rimo1exchange *pExchange, size_t n);
/* Lets the body of an Expect: 100-continue request go. */
bool tuzHttp1ExchangeContinue(rimo1exchange *pExchange);

/* bEnd: the transport ended normally after Input. Bytes past *pAccepted
 * (an upgrade, a pause) stay with the caller. */
rimo1feedstatus tuzHttp1ExchangeFeed(rimo1exchange *pExchange, xbytesview Input, bool bEnd, size_t *pAccepted);
bool tuzHttp1ExchangePause(rimo1exchange *pExchange);
bool tuzHttp1ExchangeResume(rimo1exchange *pExchange);
bool tuzHttp1ExchangePaused(const rimo1exchange *pExchange);

rimoresponse *tuzHttp1ExchangeResponse(const rimo1exchange *pExchange);
rimoresponse *tuzHttp1ExchangeTakeResponse(rimo1exchange *pExchange);
xbytesview tuzHttp1ExchangeRemainder(const rimo1exchange *pExchange);
const xerror *tuzHttp1ExchangeError(const rimo1exchange *pExchange);
bool tuzHttp1ExchangeRequestComplete(const rimo1exchange *pExchange);
bool tuzHttp1ExchangeResponseComplete(const rimo1exchange *pExchange);
bool tuzHttp1ExchangeUpgraded(const rimo1exchange *pExchange);
bool tuzHttp1ExchangeReusable(const rimo1exchange *pExchange);
uint32 tuzHttp1ExchangeInformationalCount(const rimo1exchange *pExchange);
uint64 tuzHttp1ExchangeRequestWireBytes(const rimo1exchange *pExchange);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_EXCHANGE */

#ifdef RIMO_FEATURE_HTTP_CLIENT_STREAM

TUZ_BEGIN_DECLS

/* ---- Calls over a stream ------------------------------------------------ */

#define RIMO1_CALL_DOMAIN "tuz.http.call"

typedef struct rimo1call rimo1call;

typedef struct rimo1callconfig {
    size_t WriteSize; /* largest slice of request bytes sent at once; non-zero */
} rimo1callconfig;

typedef enum rimo1progress {
    RIMO1_PROGRESS_WRITE = 1,       /* request bytes the transport accepted */
    RIMO1_PROGRESS_READ = 2,        /* response bytes the exchange consumed */
    RIMO1_PROGRESS_REQUEST_DONE = 3 /* the whole request was sent; at most once */
} rimo1progress;

typedef enum rimo1callstate {
    RIMO1_CALL_RUNNING = 0,
    RIMO1_CALL_SUCCEEDED = 1,
    RIMO1_CALL_FAILED = 2,
    RIMO1_CALL_CANCELLED = 3
} rimo1callstate;

typedef enum rimo1callerror {
    RIMO1_CALL_ERROR_ARGUMENT = 1,
    RIMO1_CALL_ERROR_STATE = 2,
    RIMO1_CALL_ERROR_TRANSPORT = 3,
    RIMO1_CALL_ERROR_EXCHANGE = 4,
    RIMO1_CALL_ERROR_CANCELLED = 5
} rimo1callerror;

/* Borrowed for Done's duration. Response (success only) and the transport
 * (only when Reusable or Upgraded, never both) pass to Done. Buffered counts
 * received bytes nobody consumed: after an upgrade they belong to the new
 * protocol. */
typedef struct rimo1callresult {
    xnetresult Result;
    rimoresponse *Response;
    xnetstream *Tcp;
    xtlsstream *Tls;
    const xerror *Error;
    size_t Buffered;
    bool Reusable;
    bool Upgraded;
} rimo1callresult;

/* Both run on the stream's worker; Done runs once, never before the call's
 * constructor returned. */
typedef void (*rimo1callproc)(rimo1call *pCall, const rimo1callresult *pResult, ptr Data);
typedef void (*rimo1progressproc)(rimo1call *pCall, rimo1progress Kind, size_t Bytes, ptr Data);

/* Done is required; a NULL Progress costs nothing. */
typedef struct rimo1callevents {
    rimo1callproc Done;
    rimo1progressproc Progress;
    ptr Data;
} rimo1callevents;

/* WriteSize 16384; nothing of that size is allocated. */
bool tuzHttp1CallConfigInit(rimo1callconfig *pConfig);
bool tuzHttp1CallEventsInit(rimo1callevents *pEvents);

/* On the stream's worker (a TLS stream's: the worker of its TCP stream).
 * Success takes the caller's stream reference and the exchange over; on
 * failure both stay the caller's. pConfig NULL means the defaults. */
rimo1call *tuzHttp1CallTcp(xnetstream *pStream, rimo1exchange *pExchange, const rimo1callconfig *pConfig,
                           const rimo1callevents *pEvents);
rimo1call *tuzHttp1CallTls(xtlsstream *pStream, rimo1exchange *pExchange, const rimo1callconfig *pConfig,
                           const rimo1callevents *pEvents);
rimo1call *tuzHttp1CallRef(rimo1call *pCall);
void tuzHttp1CallDestroy(rimo1call *pCall);

/* Any thread: the call will end CANCELLED; false when a cancellation was
 * accepted before or the call ended. */
bool tuzHttp1CallCancel(rimo1call *pCall);
/* The worker only: response input stops at once. */
bool tuzHttp1CallPause(rimo1call *pCall);
/* Any thread: the resume runs on the worker. */
bool tuzHttp1CallResume(rimo1call *pCall);
bool tuzHttp1CallPaused(const rimo1call *pCall);
rimo1callstate tuzHttp1CallState(const rimo1call *pCall);
/* NULL while running and after success; borrowed from the call. */
const xerror *tuzHttp1CallError(const rimo1call *pCall);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_CLIENT_STREAM */

#endif
