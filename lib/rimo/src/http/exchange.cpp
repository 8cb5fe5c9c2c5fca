/* The HTTP/1 exchange's life: configuration defaults and validity, creation
 * over a request plan, the terminal error, pause and resume, the marks, the
 * reuse decision and the hand-over of the response. The request side is in
 * exchange_output.cpp, the response side in exchange_feed.cpp. */
#include <string.h>

#include <tuz/memory.h>

#include "http/exchange_internal.h"

using namespace tuz::rimo;

namespace tuz::rimo {

namespace {

// 64 << 20 is 67,108,864 bytes. This value replaces the body limit that tuzHttp1BodyLimitsInit
// sets for a default configuration.
constexpr uint64 kDefaultMaxBody = 64ull << 20;
constexpr uint32 kDefaultInformational = 16;

// Callers that return bool pass this result straight on as their failure; those that return a
// pointer call it and then return null.
bool argument()
{
    return raisePreset(XERR_ARGUMENT, kExchangeContract, 1, "invalid argument");
}

bool badState()
{
    return raisePreset(XERR_STATE, kExchangeContract, 2, "invalid state");
}

// MaxHead must be at least 4 because the CR LF CR LF that ends a head takes four bytes. The two
// line limits must be non-zero and may not exceed the head that has to contain them.
bool configValid(const rimo1exchangeconfig &c)
{
    const rimo1limits &h = c.Head;
    return h.MaxHead >= 4 && h.MaxStartLine && h.MaxFieldLine && h.MaxStartLine <= h.MaxHead &&
           h.MaxFieldLine <= h.MaxHead && tuzHttpHeadersConfigValid(&c.Headers) &&
           tuzHttpHeadersConfigValid(&c.Trailers);
}

// A fixed-length body needs a known length, because creation copies that length into `remaining`.
// The plan pointer must already have been checked, since the accessors are called on it at once.
bool planUsable(const rimo1requestplan *plan)
{
    xstrview method = tuzHttp1RequestPlanMethod(plan);
    int32_t mode = tuzHttp1RequestPlanBodyMode(plan);
    return tuzHttp1RequestPlanHead(plan).Size && tuzHttpTokenValid(method) && tuzHttp1RequestPlanUrl(plan).Size &&
           mode >= RIMO_REQUEST_BODY_NONE && mode <= RIMO_REQUEST_BODY_CHUNKED &&
           (mode != RIMO_REQUEST_BODY_FIXED || tuzHttp1RequestPlanBodyLength(plan) != RIMO_BODY_UNKNOWN);
}

/* Pause and resume: allowed until the response is complete or upgraded. */
bool setPaused(rimo1exchange *x, bool paused)
{
    if (!x)
        return argument();
    // A recorded failure comes before the state check, so the caller gets the original error again
    // and not a plain invalid state.
    if (x->failure.error)
        return exchangeRaiseAgain(x);
    if (x->complete || x->upgraded)
        return badState();
    // Only the flag changes here. The feed loop reads it between steps, so resuming delivers
    // nothing until the caller feeds again.
    x->paused = paused;
    return true;
}

}  // namespace

bool exchangeConfigCheck(const rimo1exchangeconfig &config) { return configValid(config) || argument(); }

// The static is shared by all exchanges and handed out by reference, so an assignment through it
// changes the parser that parseHead calls for each of them.
HeadParser &exchangeHeadParser()
{
    static HeadParser parser = tuzHttp1ResponseParse;
    return parser;
}

// The error is raised first because keepCurrent records the current one. `cause` stays the
// caller's: exchangeFailOver and deliver free it after this returns.
bool exchangeFail(rimo1exchange *x, xerrkind kind, int32_t code, cstr operation, cstr message, const xerror *cause)
{
    raise(kind, RIMO1_EXCHANGE_DOMAIN, code, operation, message, cause);
    x->failure.keepCurrent();
    x->inPhase = InPhase::Error;
    return exchangeRaiseAgain(x);
}

// Wraps the error a lower call has just raised. With useCauseKind the cause's own kind wins, so a
// call site that passes XERR_MEMORY still reports a limit error as what it was; `kind` is the
// fallback when nothing was raised.
bool exchangeFailOver(rimo1exchange *x, xerrkind kind, bool useCauseKind, int32_t code, cstr operation,
                      cstr message)
{
    xerror *cause = tuzTakeError();
    if (cause && useCauseKind)
        kind = tuzErrorKind(cause);
    exchangeFail(x, kind, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool exchangeRaiseAgain(const rimo1exchange *x)
{
    return x->failure.reraise();
}

// The chunk is released before the reader is destroyed. Both marks are reset, so the call from
// Destroy after one from exchangeStopOutput finds no chunk and a null reader.
void exchangeReleaseBody(rimo1exchange *x)
{
    if (x->haveChunk) {
        tuzHttpBodyChunkRelease(&x->chunk);
        x->haveChunk = false;
    }
    tuzHttpBodyReaderDestroy(x->reader);
    x->reader = nullptr;
}

void exchangeStopOutput(rimo1exchange *x)
{
    x->outputStopped = true;
    // While `lent` is set the chunk and reader must stay in place, so only the stop is recorded;
    // Destroy releases them at the latest.
    if (!x->lent)
        exchangeReleaseBody(x);
}

}  // namespace tuz::rimo

extern "C" {

void tuzHttp1ExchangeConfigInit(rimo1exchangeconfig *pConfig)
{
    if (!recordValid(pConfig, sizeof *pConfig)) {
        argument();
        return;
    }
    rimo1exchangeconfig c{};
    tuzHttp1LimitsInit(&c.Head);
    tuzHttp1BodyLimitsInit(&c.Body);
    c.Body.MaxBody = kDefaultMaxBody;
    // The list limits are computed from the head and body limits once, here. A caller who changes
    // Head or Body afterwards has to adjust Headers or Trailers too.
    c.Headers = rimoheadersconfig{0, 0, c.Head.MaxFields, c.Head.MaxFieldLine, c.Head.MaxFieldLine, c.Head.MaxHead};
    c.Trailers = rimoheadersconfig{0, 0, c.Body.MaxTrailers, c.Body.MaxTrailerLine, c.Body.MaxTrailerLine,
                                   c.Body.MaxTrailer};
    c.MaxInformational = kDefaultInformational;
    c.AllowRawTransferCodings = false;
    memcpy(pConfig, &c, sizeof c);
}

// On success the exchange owns the plan and Destroy frees it; on a null return the plan is still
// the caller's. Configuration and events are copied, so those records need not outlive the call.
rimo1exchange *tuzHttp1ExchangeCreate(rimo1requestplan *pPlan, const rimo1exchangeconfig *pConfig,
                                      const rimo1exchangeevents *pEvents)
{
    if (!recordValid(pPlan, 1) || (pConfig && !recordValid(pConfig, sizeof *pConfig)) ||
        (pEvents && !recordValid(pEvents, sizeof *pEvents)) || !planUsable(pPlan)) {
        argument();
        return nullptr;
    }
    rimo1exchangeconfig config;
    if (pConfig)
        memcpy(&config, pConfig, sizeof config);
    else
        tuzHttp1ExchangeConfigInit(&config);
    if (!exchangeConfigCheck(config))
        return nullptr;
    auto *x = static_cast<rimo1exchange *>(tuzMalloc(sizeof(rimo1exchange)));
    if (!x)
        return nullptr;
    // Zero is the start value for whatever is not assigned below, so a new field that needs
    // another start value must be set here.
    memset(static_cast<void *>(x), 0, sizeof *x);
    x->plan = pPlan;
    x->config = config;
    if (pEvents)
        memcpy(&x->events, pEvents, sizeof x->events);
    // Without an expectation the body may go out at once. Otherwise a 100 response or
    // tuzHttp1ExchangeContinue sets this flag.
    x->continueAllowed = !tuzHttp1RequestPlanExpectContinue(pPlan);
    x->remaining = tuzHttp1RequestPlanBodyLength(pPlan);
    return x;
}

void tuzHttp1ExchangeDestroy(rimo1exchange *pExchange)
{
    if (!pExchange)
        return;
    exchangeReleaseBody(pExchange);
    tuzFree(pExchange->head);
    tuzFree(pExchange->fields);
    tuzFree(pExchange->trailers);
    tuzFree(pExchange->pending);
    tuzHttpResponseDestroy(pExchange->response);
    tuzHttp1RequestPlanDestroy(pExchange->plan);
    pExchange->failure.release();
    tuzFree(pExchange);
}

bool tuzHttp1ExchangeContinue(rimo1exchange *pExchange)
{
    if (!pExchange)
        return argument();
    if (pExchange->failure.error)
        return exchangeRaiseAgain(pExchange);
    // Not kept as the terminal error: the response may still be arriving.
    if (pExchange->outputStopped && !pExchange->requestComplete)
        return raise(XERR_STATE, RIMO1_EXCHANGE_DOMAIN, RIMO1_EXCHANGE_ERROR_STATE, "continue-http1-request",
                       "HTTP/1 request output has already stopped");
    pExchange->continueAllowed = true;
    return true;
}

bool tuzHttp1ExchangePause(rimo1exchange *pExchange)
{
    return setPaused(pExchange, true);
}

bool tuzHttp1ExchangeResume(rimo1exchange *pExchange)
{
    return setPaused(pExchange, false);
}

bool tuzHttp1ExchangePaused(const rimo1exchange *pExchange)
{
    return pExchange && pExchange->paused;
}

rimoresponse *tuzHttp1ExchangeResponse(const rimo1exchange *pExchange)
{
    return pExchange ? pExchange->response : nullptr;
}

rimoresponse *tuzHttp1ExchangeTakeResponse(rimo1exchange *pExchange)
{
    if (!pExchange) {
        argument();
        return nullptr;
    }
    // Before these phases the body is still being written into the response. A failed exchange is
    // refused as well, and a second take finds the pointer already null.
    if (!(pExchange->inPhase == InPhase::Done || pExchange->inPhase == InPhase::Upgraded) || !pExchange->response) {
        badState();
        return nullptr;
    }
    rimoresponse *r = pExchange->response;
    // Ownership passes to the caller; a pointer left here would be freed again by Destroy.
    pExchange->response = nullptr;
    return r;
}

// These are bytes the feed accepted but the body reader did not use. Until the exchange ends they
// are framing still to be parsed, so the view is empty. It points into the exchange's own buffer
// and ends with it.
xbytesview tuzHttp1ExchangeRemainder(const rimo1exchange *pExchange)
{
    if (!pExchange || !(pExchange->complete || pExchange->upgraded || pExchange->failure.error))
        return xbytesview{nullptr, 0};
    return xbytesview{pExchange->pending, pExchange->pendingSize};
}

const xerror *tuzHttp1ExchangeError(const rimo1exchange *pExchange)
{
    return pExchange ? pExchange->failure.error : nullptr;
}

bool tuzHttp1ExchangeRequestComplete(const rimo1exchange *pExchange)
{
    return pExchange && pExchange->requestComplete;
}

bool tuzHttp1ExchangeResponseComplete(const rimo1exchange *pExchange)
{
    return pExchange && pExchange->complete;
}

bool tuzHttp1ExchangeUpgraded(const rimo1exchange *pExchange)
{
    return pExchange && pExchange->upgraded;
}

// Reuse needs both directions finished and no sign of the connection ending. Leftover pending
// bytes rule it out, since they would be taken for the start of the next response, and so does a
// body delimited by the connection's close.
bool tuzHttp1ExchangeReusable(const rimo1exchange *pExchange)
{
    const rimo1exchange *x = pExchange;
    return x && !x->failure.error && x->requestComplete && x->complete && !x->upgraded && !x->endSeen && !x->pendingSize &&
           !tuzHttp1RequestPlanClose(x->plan) && x->bodyPlan.Mode != RIMO1_BODY_CLOSE &&
           (x->headFlags & RIMO1_KEEP_ALIVE);
}

uint32 tuzHttp1ExchangeInformationalCount(const rimo1exchange *pExchange)
{
    return pExchange ? pExchange->informational : 0;
}

uint64 tuzHttp1ExchangeRequestWireBytes(const rimo1exchange *pExchange)
{
    return pExchange ? pExchange->wireBytes : 0;
}

}  // extern "C"
