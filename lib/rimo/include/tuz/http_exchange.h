/* HTTP/1.1 requests on the wire without I/O. Preparation freezes a request
 * into an immutable plan (the complete head, the body framing and the
 * connection endpoint), finding every conflict between user headers and the
 * body before any network work. An exchange runs one plan and its response:
 * the caller asks it for the next bytes to send, confirms what was sent and
 * feeds it every byte received; it tells when the request is sent, when the
 * response is complete, whether the connection may be reused, and hands the
 * response over. */
#ifndef TUZ_HTTP_EXCHANGE_H
#define TUZ_HTTP_EXCHANGE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/http.h>
#include <tuz/http1.h>
#include <tuz/http_body.h>
#include <tuz/http_headers.h>
#include <tuz/http_message.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_CLIENT_PREPARE
#define RIMO_FEATURE_HTTP_CLIENT_PREPARE 1
#endif
#ifndef RIMO_FEATURE_HTTP_EXCHANGE
#define RIMO_FEATURE_HTTP_EXCHANGE 1
#endif
#else
#if defined(RIMO_FEATURE_HTTP_CLIENT_PREPARE) && !defined(RIMO_FEATURE_HTTP_CLIENT_REQUEST)
#error "RIMO_FEATURE_HTTP_CLIENT_PREPARE requires http_client_request"
#endif
#if defined(RIMO_FEATURE_HTTP_EXCHANGE) && (!defined(RIMO_FEATURE_HTTP_CLIENT_PREPARE) || !defined(RIMO_FEATURE_HTTP_CLIENT_RESPONSE))
#error "RIMO_FEATURE_HTTP_EXCHANGE requires http_client_prepare and http_client_response"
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

#endif
