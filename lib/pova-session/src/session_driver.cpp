/* The model driver: a bound client or a test-call procedure that the
 * session calls itself, and the conveniences built on it: dispatching a
 * ready request, a one-shot completion and a whole user turn. */
#include "render_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

/* Binding is refused while a model call or a compaction is under way; a
 * session awaiting recovery may be bound (recover, bind, run). */
bool driverChangeAllowed(const pova_session *s) { return writable(s) && !callUnderway(s->state); }

// Either kind of driver is enough; povaSessionCallDriver decides which one answers when both are
// set.
bool hasDriver(const pova_session *s) { return s->client || s->testCall; }

pova_result failed(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return POVA_RESULT_ERROR;
}

}  // namespace

extern "C" {

void povaExecutorInit(pova_executor *executor)
{
    if (!executor)
        return;
    // Clearing first leaves the fields that are not set below at zero; the version and size then
    // record the layout the caller was built with.
    memset(executor, 0, sizeof *executor);
    executor->uAbiVersion = POVA_EXECUTOR_ABI_VERSION;
    executor->uStructSize = sizeof *executor;
}

void povaRunPolicyInit(pova_run_policy *policy)
{
    if (policy)
        memset(policy, 0, sizeof *policy);
}

// Frees the text and clears the struct, so a second call finds a null pointer and does nothing
// harmful. The struct must have been zeroed or filled beforehand, since sFinalText is passed to
// free.
void povaRunSummaryUnit(pova_run_summary *summary)
{
    if (!summary)
        return;
    free(summary->sFinalText);
    memset(summary, 0, sizeof *summary);
}

// Uses the client's model profile when it has one: together with the given config, or to derive a
// config when none is given. Without a profile the config goes to plain creation, even if it is
// null. The client is attached last, once a session exists.
pova_session *povaSessionCreateBound(const pova_session_config *config, pova_client *client, pova_error *error)
{
    povaErrorInit(error);
    if (!client) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "a bound session requires a client");
        return nullptr;
    }
    pova_model_profile profile;
    bool hasProfile = povaClientGetModelProfile(client, &profile);
    pova_session *s;
    if (hasProfile && config) {
        s = povaSessionCreateForProfile(config, &profile, error);
    } else if (hasProfile) {
        pova_session_config fromProfile;
        // A config that cannot be derived from the profile ends in a null session rather than in a
        // fallback to defaults.
        s = povaSessionConfigInitFromProfile(&fromProfile, &profile, error)
                ? povaSessionCreateForProfile(&fromProfile, &profile, error)
                : nullptr;
    } else {
        s = povaSessionCreate(config, error);
    }
    if (s)
        s->client = client;
    return s;
}

// The session starts without a client, so proc answers its model calls. User data is kept as a
// bare pointer and must stay valid for as long as proc may be called.
pova_session *povaSessionCreateForTest(const pova_session_config *config, pova_test_call_proc proc,
                                       void *pUserData, pova_error *error)
{
    povaErrorInit(error);
    if (!proc) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "a test session requires a call proc");
        return nullptr;
    }
    pova_session *s = povaSessionCreate(config, error);
    if (s) {
        s->testCall = proc;
        s->testCallUserData = pUserData;
    }
    return s;
}

// A test procedure that is already set stays in place and keeps precedence over the new client.
bool povaSessionBindClient(pova_session *session, pova_client *client)
{
    if (!client || !driverChangeAllowed(session))
        return false;
    session->client = client;
    return true;
}

// A null proc removes the test driver and its user data, after which calls go to the bound client
// if there is one.
bool povaSessionSetTestCall(pova_session *session, pova_test_call_proc proc, void *pUserData)
{
    if (!driverChangeAllowed(session))
        return false;
    session->testCall = proc;
    session->testCallUserData = proc ? pUserData : nullptr;
    return true;
}

// Both sessions must be in a state that allows a driver change, and the source must have a driver
// to pass on.
bool povaSessionForwardDriver(pova_session *dst, const pova_session *src)
{
    if (!dst || !src || !driverChangeAllowed(dst) || !driverChangeAllowed(src) || !hasDriver(src))
        return false;
    // The three fields are copied together, nulls included, so no part of the destination's former
    // driver survives. Both sessions then share the same client and user data.
    dst->client = src->client;
    dst->testCall = src->testCall;
    dst->testCallUserData = src->testCallUserData;
    return true;
}

bool povaSessionHasDriver(const pova_session *session) { return session && hasDriver(session); }

// Expects a non-null response slot and a session with a driver; the callers in this file check
// both first.
pova_result povaSessionCallDriver(pova_session *session, const pova_request *request,
                                  const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                                  pova_error *error)
{
    *ppResponse = nullptr;
    // The test procedure wins over a client, so a session with both makes no client call.
    if (!session->testCall)
        return povaClientComplete(session->client, request, callbacks, ppResponse, error);
    // The procedure is caller code and runs marked as a hook, so that it cannot change the session
    // in the middle of the call. A successful enter must be matched by the leave below, whatever
    // the result.
    if (!povaSessionEnterHook(session, "test_call", error))
        return POVA_RESULT_ERROR;
    pova_result result = session->testCall(session->testCallUserData, request, callbacks, ppResponse, error);
    povaSessionLeaveHook(session);
    return result;
}

// Sends a request the caller has prepared. Unlike povaSessionComplete, it neither builds the
// request nor opens a model call on the session, and the response is not recorded.
pova_result povaSessionDispatchRequest(pova_session *session, const pova_request *request,
                                       const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                                       pova_error *error)
{
    povaErrorInit(error);
    // Cleared before the arguments are checked, so an early failure leaves no stale pointer in the
    // caller's slot.
    if (ppResponse)
        *ppResponse = nullptr;
    if (!session || !request || !ppResponse)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "session, request, and response slot are required");
    if (!hasDriver(session))
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "the session has no bound model driver");
    return povaSessionCallDriver(session, request, callbacks, ppResponse, error);
}

// Runs one model call over the current history and hands the response to the caller without adding
// it to the session; povaSessionSend does that as a separate step.
pova_result povaSessionComplete(pova_session *session, const pova_stream_callbacks *callbacks,
                                pova_response **ppResponse, pova_error *error)
{
    povaErrorInit(error);
    if (ppResponse)
        *ppResponse = nullptr;
    if (!session || !ppResponse)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "session and response slot are required");
    if (!hasDriver(session))
        return failed(error, POVA_ERROR_INVALID_ARGUMENT,
                      "no bound client; use the core-layer APIs and drive the call yourself");
    pova_request request;
    povaRequestInit(&request);
    // The order matters: the model call is opened only after the request has been built, so a
    // build failure leaves no call to close. The request is released on both failures.
    if (!povaSessionBuildRequest(session, &request, error) || !povaSessionBeginModelCall(session, error)) {
        povaRequestUnit(&request);
        return POVA_RESULT_ERROR;
    }
    pova_result result = povaSessionCallDriver(session, &request, callbacks, ppResponse, error);
    // Closes the call opened above after success as well as failure, because this function records
    // no response that could complete it.
    povaSessionAbortModelCall(session, nullptr);
    povaRequestUnit(&request);
    return result;
}

// Runs a full turn: begin, record the user text, call the model, record the answer, then compact
// if needed. Earlier steps are not undone here when a later one fails, so a failed model call
// leaves the turn and its user message in the history.
pova_result povaSessionSend(pova_session *session, const char *sUserText, const pova_stream_callbacks *callbacks,
                            pova_response **ppResponse, pova_error *error)
{
    povaErrorInit(error);
    if (ppResponse)
        *ppResponse = nullptr;
    if (!session || !sUserText || !ppResponse)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "session, user text, and response slot are required");
    // Checked up front so that the caller gets the hook error instead of the general failure to
    // begin a turn.
    if (session->inHook)
        return failed(error, POVA_ERROR_HOOK, "session hook re-entered a mutating API");
    uint64_t turn = povaSessionBeginTurn(session);
    if (!turn)
        return failed(error, POVA_ERROR_UPSTREAM, "failed to begin the session turn");
    if (!povaSessionAddText(session, turn, POVA_ROLE_USER, sUserText, 0))
        return failed(error, POVA_ERROR_UPSTREAM, "failed to record the user message");
    pova_result result = povaSessionComplete(session, callbacks, ppResponse, error);
    if (result != POVA_RESULT_OK)
        return result;
    if (!povaSessionAddAssistantResponse(session, turn, *ppResponse)) {
        // The caller is told the turn failed, so it must not receive the response too; destroying
        // it and clearing the slot avoids both a leak and a dangling pointer.
        povaResponseDestroy(*ppResponse);
        *ppResponse = nullptr;
        return failed(error, POVA_ERROR_UPSTREAM, "failed to record the assistant response");
    }
    bool compacted;
    // The answer is already recorded, so a failed compaction does not turn the result into an
    // error. The general message is set only if no more specific code is present; callers may
    // therefore see an OK result together with a filled error.
    if (!povaSessionMaybeCompact(session, &compacted, error) && error && error->eCode == POVA_ERROR_NONE)
        povaSessionSetError(error, POVA_ERROR_UPSTREAM, "automatic compaction failed after the turn");
    return POVA_RESULT_OK;
}

}  // extern "C"
