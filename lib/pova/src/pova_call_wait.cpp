/* Waiting on a call: the bounded wait with the call's cancel token, the
 * mapping of how the exchange ended onto a result and an error, the parse
 * of a whole or held body, finalization and the response hooks, and the
 * diagnostics and statistics every outcome carries. */
#include "client_internal.h"

#include <stdio.h>

namespace pova {

namespace {

// The array size is deduced, so snprintf cuts long text to N - 1 characters and terminates it. The
// text itself must not be null.
template <size_t N> void setText(char (&field)[N], const char *text) { snprintf(field, N, "%s", text); }

// Timeout and cancellation have result values of their own; every other code, hook and protocol
// errors included, becomes POVA_RESULT_ERROR.
pova_result resultFor(const pova_error &e)
{
    return e.eCode == POVA_ERROR_TIMEOUT     ? POVA_RESULT_TIMEOUT
           : e.eCode == POVA_ERROR_CANCELLED ? POVA_RESULT_CANCELLED
                                             : POVA_RESULT_ERROR;
}

// Overwrites whatever error the call already had. Use failUnlessSet where a parser or a callback
// may have recorded a better reason.
pova_result failWith(pova_call *call, pova_error_code code, const char *message)
{
    povaErrorSet(&call->error, code, message);
    return resultFor(call->error);
}

/* Unless something more precise was set already. */
pova_result failUnlessSet(pova_call *call, pova_error_code code, const char *message)
{
    if (call->error.eCode == POVA_ERROR_NONE)
        povaErrorSet(&call->error, code, message);
    return resultFor(call->error);
}

// Five bytes are compared, so the length must be at least 5; a body of just "data:" qualifies.
bool startsEventStream(const ByteBuffer &body)
{
    return body.length > 4 && memcmp(body.data, "data:", 5) == 0;
}

/* The online response-body hook; false when it refused or broke the wire. */
bool responseBodyHook(pova_call *call)
{
    CallTransport &t = call->transport;
    pova_wire wire = {};
    wire.uAttempt = call->attempt;
    wire.uHttpStatus = t.httpStatus;
    // A response without a body is shown to the hook as an empty string, so a null sBody keeps its
    // meaning from the offline ask in buildCall. The literal is never stored in the buffer.
    wire.sBody = t.bodyBuffer.data ? t.bodyBuffer.data : const_cast<char *>("");
    wire.iBodySize = t.bodyBuffer.length;
    char *before = wire.sBody;
    bool accepted = call->hooks.pOnResponseBody(call->client, &wire, call->hooks.pUserData);
    // A changed pointer means the hook supplied its own allocation: the old bytes are released and
    // the buffer owns the new ones, even if the check below fails. A null pointer leaves the
    // buffer emptied and the result false.
    if (wire.sBody != before) {
        bufferUnit(t.bodyBuffer);
        if (wire.sBody)
            t.bodyBuffer = ByteBuffer{ wire.sBody, wire.iBodySize, wire.iBodySize + 1 };
    }
    bool wellFormed = wire.sBody && strlen(wire.sBody) == wire.iBodySize;
    // Covers an edit in place, where only the length can differ. If the buffer had no data, sBody
    // still points at the empty literal, the pointers differ and the length stays as it was.
    if (wellFormed && wire.sBody == t.bodyBuffer.data)
        t.bodyBuffer.length = wire.iBodySize;
    return accepted && wellFormed;
}

/* A 2xx answer. */
pova_result finishSuccess(pova_call *call, pova_response **out)
{
    CallTransport &t = call->transport;
    Assembly &a = call->assembly;
    // No response headers exist for an offline body, so for a streaming request the format is
    // judged from its first bytes. Otherwise it is parsed as one JSON document.
    if (call->offline && call->stream && startsEventStream(t.bodyBuffer))
        t.eventStream = true;
    // Offline bodies skip this because the same hook supplied them before the send.
    if (!call->offline && call->holdBody && !responseBodyHook(call))
        return failWith(call, POVA_ERROR_HOOK, "response body rejected or malformed after the pOnResponseBody hook");
    if (!t.eventStream) {
        bool parsed = t.bodyBuffer.length && call->dialect->parse_response(a, t.bodyBuffer.data, t.bodyBuffer.length);
        // An empty body reaches this without being parsed. When the dialect did parse and fail,
        // its own error is kept and only a missing one is filled in.
        if (!parsed)
            return failUnlessSet(call, POVA_ERROR_PROTOCOL, "provider returned no usable response payload");
    } else {
        // Events of a live stream without a body hook were fed as they arrived, so only the finish
        // step is left. Held and offline bodies are fed here in one piece, which also means their
        // stream callbacks run during the wait.
        bool held = call->holdBody || call->offline;
        bool fed = (!held || povaSseFeed(call, t.bodyBuffer.data, t.bodyBuffer.length)) && povaSseFinish(call);
        // The feed can succeed on a stream that was cut short. Without this check a truncated
        // answer would be returned as a complete one.
        if (fed && !streamComplete(*call->dialect, a))
            return failWith(call, POVA_ERROR_INCOMPLETE_RESPONSE, "provider event stream ended before its terminal event");
        if (!fed)
            return a.cancelledByCallback ? POVA_RESULT_CANCELLED
                                         : (failUnlessSet(call, POVA_ERROR_PROTOCOL, "provider returned no usable response payload"),
                                            POVA_RESULT_ERROR);
    }
    if (!povaResponseFinalize(a))
        return a.cancelledByCallback ? POVA_RESULT_CANCELLED : POVA_RESULT_ERROR;
    // Last chance to refuse. On rejection the response stays in the assembly, to be released with
    // the call, and the caller's pointer remains null.
    if (call->hooks.pOnResponse && a.response &&
        !call->hooks.pOnResponse(call->client, a.response, call->hooks.pUserData))
        return failWith(call, POVA_ERROR_HOOK, "response rejected by the pOnResponse hook");
    *out = assemblyTake(a);
    // assemblyTake has moved the response out, so fillDiagnostics can't rely on a.response; this
    // flag still records that model data was delivered.
    call->delivered = true;
    return POVA_RESULT_OK;
}

/* Any other status. */
pova_result finishHttpError(pova_call *call)
{
    CallTransport &t = call->transport;
    uint32_t s = t.httpStatus;
    // Statuses outside 200 to 299 all land here. 404, 429, 401 and 403 have codes of their own;
    // the rest, such as 503 or a 302, count as upstream errors.
    pova_error_code code = s == 404               ? POVA_ERROR_MODEL_NOT_FOUND
                           : s == 429             ? POVA_ERROR_RATE_LIMIT
                           : s == 401 || s == 403 ? POVA_ERROR_AUTH
                                                  : POVA_ERROR_UPSTREAM;
    const char *message = s == 404               ? "provider endpoint or model was not found"
                          : s == 429             ? "provider rate limit exceeded"
                          : s == 401 || s == 403 ? "provider authentication failed"
                                                 : "provider returned an HTTP error";
    call->error.iHttpStatus = int32_t(s);
    setText(call->error.sRequestId, t.requestId);
    // Set before the dialect reads the body. The chat dialect's extractError replaces the code and
    // message only when the message is empty, so this text survives while the provider's details
    // are added next to it.
    povaErrorSet(&call->error, code, message);
    call->dialect->parse_error(call->assembly, t.bodyBuffer.data ? t.bodyBuffer.data : "", t.bodyBuffer.length);
    // The HTTP status decides the code, whatever parse_error made of the body.
    call->error.eCode = code;
    if (!call->error.sMessage[0])
        setText(call->error.sMessage, message);
    return POVA_RESULT_ERROR;
}

// Picks the verdict by precedence: a stop requested by a stream callback, then an error recorded
// during the exchange, then the transport result, then the HTTP status. A bad chunk is thus
// reported as such even when the transport result is a failure as well.
pova_result finishSettled(pova_call *call, pova_response **out)
{
    CallTransport &t = call->transport;
    if (call->assembly.cancelledByCallback)
        return POVA_RESULT_CANCELLED;
    if (call->error.eCode != POVA_ERROR_NONE)
        return call->error.eCode == POVA_ERROR_CANCELLED ? POVA_RESULT_CANCELLED : POVA_RESULT_ERROR;
    if (t.result != POVA_TRANSPORT_OK) {
        call->error.iTransportStatus = t.result;
        if (t.result == POVA_TRANSPORT_TIMED_OUT)
            return failWith(call, POVA_ERROR_TIMEOUT, "model request timed out");
        if (t.result == POVA_TRANSPORT_CANCELLED)
            return failWith(call, POVA_ERROR_CANCELLED, "model request was cancelled");
        return failWith(call, POVA_ERROR_NETWORK, "model request failed");
    }
    if (t.httpStatus >= 200 && t.httpStatus <= 299)
        return finishSuccess(call, out);
    return finishHttpError(call);
}

// Milliseconds between two marks, or 0 when either was never reached or they are out of order; the
// subtraction is unsigned and would wrap. 1500 and 1200 give 300, 0 and 1200 give 0.
uint64_t since(uint64_t later, uint64_t earlier) { return later && earlier && later > earlier ? later - earlier : 0; }

void fillDiagnostics(pova_call *call)
{
    CallTransport &t = call->transport;
    const Assembly &a = call->assembly;
    pova_diagnostics &d = call->error.tDiagnostics;
    // An attempt number of 0 is reported as 1.
    d.uAttemptCount = call->attempt ? call->attempt : 1;
    d.uMaxAttempts = call->client->maxAttempts;
    d.uRetryAfterMs = t.retryAfterMs;
    d.bResponseStarted = t.httpStatus != 0;
    d.bModelDataDelivered = a.modelData || a.response || call->delivered;
    d.bIdempotencyKeyPresent = call->idempotencyKey;
    d.bReusedConnection = t.reused;
    d.bToolCallDropped = a.toolCallDropped;
    d.bContextAttached = call->contextAttached;
    d.iTransportStatus = t.result;
    d.iSystemError = t.systemError;
    d.uStartedMs = t.startedMs;
    d.uConnectedMs = t.connectedMs;
    d.uRequestSentMs = t.requestSentMs;
    d.uFirstByteMs = t.firstByteMs;
    d.uHeadersMs = t.headersMs;
    d.uCompletedMs = t.completedMs;
    d.uFirstTokenMs = since(a.firstTokenMs, t.startedMs);
    d.uConnectDurationMs = since(t.connectedMs, t.startedMs);
    d.uTimeToFirstByteMs = since(t.firstByteMs, t.startedMs);
    // Counted from the arrival of the headers; the other durations here count from the start.
    d.uTransferDurationMs = since(t.completedMs, t.headersMs);
    d.uTotalDurationMs = since(t.completedMs, t.startedMs);
    d.uRequestBytes = t.requestBytes;
    d.uResponseBodyBytes = t.responseBodyBytes;
    // Deadlines are kept in microseconds and reported in milliseconds, with 0 standing for none.
    // This is the request's own deadline; the client timeout shows up only in uEffectiveTimeoutMs.
    d.uContextDeadlineMs = call->requestDeadline == POVA_DEADLINE_NEVER ? 0 : call->requestDeadline / 1000;
    d.uEffectiveTimeoutMs = call->effectiveTimeoutMs;
    bool timedOut = t.state == kStateTimedOut;
    // A timeout is named after the deadline only if the request brought a deadline or a cancel
    // token. Otherwise the transport's text stays, which is "timeout" when povaCallWait gave up.
    setText(d.sTransportError, call->contextAttached && timedOut ? "deadline_exceeded" : t.error);
    setText(d.sTransportPhase, t.phaseName);
    // Cancellation is tested before expiry, so a call that was cancelled and has since passed its
    // deadline reads "cancelled".
    const char *context = !call->contextAttached                               ? "none"
                          : call->cancel && tuzCancelRequested(call->cancel) ? "cancelled"
                          : povaDeadlineExpired(call->requestDeadline)        ? "deadline_exceeded"
                                                                              : "active";
    setText(d.sContextStatus, context);
    setText(d.sDialect, call->dialect->name);
    call->error.iTransportStatus = t.result;
    // Computed last, because it judges the error record that the lines above have just filled in.
    d.bRetryable = povaErrorRetryable(&call->error);
}

// Must follow fillDiagnostics, whose result it copies into the response.
void fillStats(pova_call *call, pova_response *response)
{
    const CallTransport &t = call->transport;
    pova_stats &s = response->tStats;
    uint64_t firstToken = call->assembly.firstTokenMs;
    response->tDiagnostics = call->error.tDiagnostics;
    s.tUsage = response->tUsage;
    s.uConnectMs = since(t.connectedMs, t.startedMs);
    s.uFirstByteMs = since(t.firstByteMs, t.startedMs);
    s.uFirstTokenMs = since(firstToken, t.startedMs);
    s.uTotalMs = since(t.completedMs, t.startedMs);
    uint64_t output = response->tUsage.uOutputTokens;
    // The rate covers generation only, from first token to completion. 120 output tokens with the
    // first at 1000 ms and the end at 3000 ms give 120 / 2.0 = 60 per second. Without a later
    // completion mark the field is left alone, which avoids a division by zero.
    if (output && firstToken && t.completedMs > firstToken)
        s.fOutputTokensPerSec = double(output) / (double(t.completedMs - firstToken) / 1000.0);
    s.uRequestBytes = t.requestBytes;
    s.uResponseBytes = t.responseBodyBytes;
    s.uAttempts = call->attempt ? call->attempt : 1;
    s.bReusedConnection = t.reused;
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" pova_result povaCallWait(pova_call *call, pova_response **ppResponse, pova_error *err)
{
    povaErrorInit(err);
    // The tests run left to right, so a null argument does not use up the single wait. The atomic
    // exchange lets exactly one of several concurrent callers through.
    if (!ppResponse || !call || call->waited.exchange(true)) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "call can only be waited once");
        return POVA_RESULT_ERROR;
    }
    *ppResponse = nullptr;
    CallTransport &t = call->transport;
    // Ends on completion, on the effective deadline or on the call's cancel token, whichever comes
    // first.
    xwaitresult waited = tuzFutureWaitForCancel(call->future, povaDeadlineWaitMs(call->effectiveDeadline), call->cancel);
    tuzClearError();
    pova_result result;
    bool stop = waited == XWAIT_TIMEOUT || waited == XWAIT_CANCELLED;
    // After an early stop the exchange has to be aborted before its fields are read or written
    // below. If the abort is refused, only the call's error is set, diagnostics are skipped and
    // the wait stays used up.
    if (stop && !povaTransportAbort(call)) {
        // The exchange may still run on this very worker: nothing of it is read.
        povaErrorSet(&call->error, POVA_ERROR_INVALID_ARGUMENT, "model call cannot be aborted on its engine's worker");
        if (err)
            *err = call->error;
        return POVA_RESULT_ERROR;
    }
    if (waited == XWAIT_TIMEOUT) {
        t.state = kStateTimedOut;
        snprintf(t.error, sizeof t.error, "timeout");
        t.result = POVA_TRANSPORT_TIMED_OUT;
        // An error recorded before the deadline passed is kept, so the result can be
        // POVA_RESULT_ERROR even though the transport fields say timeout.
        result = failUnlessSet(call, POVA_ERROR_TIMEOUT, "model request timed out");
    } else if (waited == XWAIT_CANCELLED) {
        // If the transport has already marked itself cancelled, its own error text is left in
        // place.
        if (t.state != kStateCancelled) {
            t.state = kStateCancelled;
            snprintf(t.error, sizeof t.error, "cancelled");
        }
        t.result = POVA_TRANSPORT_CANCELLED;
        result = failUnlessSet(call, POVA_ERROR_CANCELLED, "model request was cancelled");
    } else {
        result = finishSettled(call, ppResponse);
    }
    // Runs for success and failure alike, and before the error is copied out, so the caller's copy
    // includes the diagnostics.
    fillDiagnostics(call);
    if (*ppResponse)
        fillStats(call, *ppResponse);
    if (err)
        *err = call->error;
    return result;
}
