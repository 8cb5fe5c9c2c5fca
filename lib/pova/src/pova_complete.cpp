/* The blocking completion: one fresh call per attempt, the context checked
 * before each, the retry decision (the library's rule, then the dialect's)
 * with the pOnRetry veto, and the back-off slept in short slices so that a
 * cancelled token or the request deadline ends it promptly. */
#include "client_internal.h"
#include "complete_internal.h"

#include <stdio.h>

namespace pova {

namespace {

constexpr int64_t kSleepSliceMs = 20;

template <size_t N> void setText(char (&field)[N], const char *text) { snprintf(field, N, "%s", text); }

bool tokenFired(const pova_request &request) { return request.pCancel && tuzCancelRequested(request.pCancel); }

void markContext(pova_diagnostics &d, const pova_request &request)
{
    d.bContextAttached = true;
    d.uContextDeadlineMs = request.uDeadline == POVA_DEADLINE_NEVER ? 0 : request.uDeadline / 1000;
}

/* The check before every attempt, on a fresh record; true with the result
 * when the request's token fired or its deadline passed. */
bool contextEnded(const pova_request &request, pova_error *check, pova_result *result)
{
    povaErrorInit(check);
    if (!request.pCancel && request.uDeadline == POVA_DEADLINE_NEVER)
        return false;
    pova_diagnostics &d = check->tDiagnostics;
    markContext(d, request);
    setText(d.sTransportPhase, "prepare");
    if (tokenFired(request)) {
        povaErrorSet(check, POVA_ERROR_CANCELLED, "model operation was cancelled");
        setText(d.sContextStatus, "cancelled");
        setText(d.sTransportError, "cancelled");
        *result = POVA_RESULT_CANCELLED;
        return true;
    }
    if (povaDeadlineExpired(request.uDeadline)) {
        povaErrorSet(check, POVA_ERROR_TIMEOUT, "model operation deadline was exceeded");
        setText(d.sContextStatus, "deadline_exceeded");
        setText(d.sTransportError, "deadline_exceeded");
        *result = POVA_RESULT_TIMEOUT;
        return true;
    }
    return false;
}

bool retryable(const pova_dialect &dialect, const pova_error &e)
{
    if (e.tDiagnostics.bModelDataDelivered)
        return false;
    return povaErrorRetryable(&e) || (dialect.retryable_error && dialect.retryable_error(&e));
}

/* Until delay from now or the request deadline, whichever comes first; a
 * fired token ends it early and the next pre-attempt check reports it. */
void backOff(const pova_request &request, uint32_t delayMs)
{
    uint64_t until = povaDeadlineAfterUs(uint64_t(delayMs) * 1000);
    if (request.uDeadline < until)
        until = request.uDeadline;
    while (!tokenFired(request)) {
        uint64_t left = povaDeadlineRemainingUs(until);
        if (!left)
            return;
        int64_t ms = int64_t(left / 1000 + (left % 1000 != 0));
        tuzSleep(ms < kSleepSliceMs ? ms : kSleepSliceMs);
    }
}

}  // namespace

uint32_t retryDelayMs(uint32_t hintMs, uint32_t baseMs, uint32_t maxMs, uint32_t attempt)
{
    uint64_t cap = maxMs ? maxMs : UINT32_MAX;
    uint64_t backoff = baseMs;
    for (uint32_t i = 1; i < attempt && backoff < cap; i++)
        backoff *= 2;
    // A hostile retry-after must not park the caller for weeks when no cap is set.
    uint64_t hintCap = maxMs ? maxMs : kRetryHintCapMs;
    uint64_t hint = hintMs < hintCap ? hintMs : hintCap;
    uint64_t delay = hint > backoff ? hint : backoff;
    return uint32_t(delay < cap ? delay : cap);
}

namespace {

/* The loop behind povaClientComplete, filling one error record. */
pova_result completeWithRetries(pova_client *client, const pova_request *request,
                                const pova_stream_callbacks *callbacks, pova_response **ppResponse, pova_error *err)
{
    if (onEngineWorker(client)) {
        // Its calls could be neither waited for nor destroyed here.
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "model completion cannot block its engine's worker");
        return POVA_RESULT_ERROR;
    }
    pova_request resolved = povaResolveTimeout(request);
    if (!clientLock(client)) {
        povaErrorSet(err, POVA_ERROR_PROTOCOL, "client configuration lock failed");
        return POVA_RESULT_ERROR;
    }
    pova_hooks hooks = request->pHooks ? *request->pHooks : client->hasHooks ? client->hooks : pova_hooks{};
    clientUnlock(client);

    for (uint32_t attempt = 1;; attempt++) {
        pova_result result;
        if (contextEnded(resolved, err, &result))
            return result;
        pova_call *call = povaCallBegin(client, &resolved, callbacks, attempt, err);
        if (!call)
            return POVA_RESULT_ERROR;
        result = povaCallWait(call, ppResponse, err);
        povaCallDestroy(call);
        if (result == POVA_RESULT_OK)
            return result;

        pova_diagnostics &d = err->tDiagnostics;
        bool cancelled = tokenFired(resolved);
        if (cancelled || povaDeadlineExpired(resolved.uDeadline)) {
            markContext(d, resolved);
            setText(d.sContextStatus, cancelled ? "cancelled" : "deadline_exceeded");
            return cancelled ? POVA_RESULT_CANCELLED : POVA_RESULT_TIMEOUT;
        }
        bool canRetry = retryable(*client->dialect, *err);
        bool another = canRetry && attempt < client->maxAttempts;
        d.bRetryable = another;
        d.bRetryExhausted = canRetry && !another;
        if (!another)
            return result;
        if (hooks.pOnRetry && !hooks.pOnRetry(client, &d, attempt + 1, hooks.pUserData)) {
            d.bRetryable = false;
            return result;
        }
        uint32_t delay = retryDelayMs(d.uRetryAfterMs, client->retryBaseDelayMs, client->retryMaxDelayMs, attempt);
        if (delay)
            backOff(resolved, delay);
    }
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" pova_result povaClientComplete(pova_client *client, const pova_request *request,
                                          const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                                          pova_error *err)
{
    pova_error e;
    povaErrorInit(&e);
    pova_result result = POVA_RESULT_ERROR;
    if (ppResponse)
        *ppResponse = nullptr;
    if (!client || !request || !ppResponse)
        povaErrorSet(&e, POVA_ERROR_INVALID_ARGUMENT, "client, request, and response output are required");
    else
        result = completeWithRetries(client, request, callbacks, ppResponse, &e);
    if (err)
        *err = e;
    return result;
}
