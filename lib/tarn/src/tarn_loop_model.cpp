/* The model boundary of an agent, the stream adapter, the overflow test of
 * model errors and the request fingerprint. */
#include "loop_internal.h"

namespace tarn {

namespace {

// Turns a model stream event into an agent event. It returns false once a stop is requested;
// otherwise text deltas and restarts return what agentEmitEvent returns, and other events return
// true.
bool streamEvent(void *userData, const pova_event *event)
{
    auto *state = static_cast<StreamState *>(userData);
    if (agentStopRequested(state->agent))
        return false;
    tarn_event out{};
    out.uAgentTurn = state->turn;
    switch (event->eKind) {
    case POVA_EVENT_TEXT_DELTA:
    case POVA_EVENT_REASONING_DELTA:
        out.eKind = event->eKind == POVA_EVENT_TEXT_DELTA ? TARN_EVENT_MODEL_TEXT_DELTA
                                                          : TARN_EVENT_MODEL_REASONING_DELTA;
        out.sText = event->u.tText.sData;
        out.iTextLength = event->u.tText.iLen;
        // Set before the event goes out, so a later response start knows the host already holds
        // partial text.
        state->delivered.store(true);
        return agentEmitEvent(state->agent, &out);
    case POVA_EVENT_RESPONSE_START: {
        // exchange runs only for a 2xx status, so a failed attempt leaves the flag alone. Text,
        // then a 503, then a 200 gives one restart event, at the 200. A first 200 with no earlier
        // text gives none.
        uint32_t status = event->u.tResponse.uHttpStatus;
        /* A retried attempt starts over: the host drops its partial text. */
        if (status < 200 || status > 299 || !state->delivered.exchange(false))
            return true;
        out.eKind = TARN_EVENT_MODEL_START;
        out.sText = "stream_restart";
        out.iTextLength = strlen(out.sText);
        return agentEmitEvent(state->agent, &out);
    }
    default:
        return true;
    }
}

}  // namespace

// Keeps the bare state pointer, so the state must outlive the request that uses these callbacks.
pova_stream_callbacks streamAdapter(StreamState *state) { return pova_stream_callbacks{state, streamEvent}; }

bool modelErrorIsOverflow(const pova_error *error)
{
    // Timeouts, cancellations and errors after model data was delivered never count as overflow,
    // whatever status or provider code they carry.
    if (!error || error->eCode == POVA_ERROR_TIMEOUT || error->eCode == POVA_ERROR_CANCELLED ||
        error->tDiagnostics.bModelDataDelivered)
        return false;
    // HTTP 413 (content too large) is enough alone; the provider code then goes unread.
    if (error->iHttpStatus == 413)
        return true;
    static const char *const kCodes[] = {"context_length_exceeded", "context_limit", "max_tokens_exceeded", "1261"};
    for (const char *code : kCodes)
        if (strcmp(error->sProviderCode, code) == 0)
            return true;
    return false;
}

// Uses the fallback text when there is no model error or its message is empty. The full model
// error is copied only when one is given.
void errorFromModel(tarn_error *error, const pova_error *model, const char *fallback)
{
    if (!error)
        return;
    tarnErrorSet(error, TARN_ERROR_MODEL, model && model->sMessage[0] ? model->sMessage : fallback);
    if (model)
        error->tModelError = *model;
}

uint64_t requestFingerprint(const pova_request *request)
{
    uint64_t h = kFnvStart;
    h = fnvString(h, request->sModel);
    h = fnvString(h, request->sReasoningEffort);
    h = fnvFold(h, request->uMaxOutputTokens);
    for (size_t i = 0; i < request->iMessageCount; i++) {
        const pova_message &m = request->pMessages[i];
        // Going through uint32_t keeps a negative enum value from being sign-extended: -1 folds as
        // 0xFFFFFFFF.
        h = fnvFold(h, uint64_t(uint32_t(m.eRole)));
        h = fnvString(h, m.sContent);
        h = fnvString(h, m.sReasoningContent);
        h = fnvString(h, m.sToolCallId);
        for (size_t k = 0; k < m.iToolCallCount; k++) {
            h = fnvString(h, m.pToolCalls[k].sId);
            h = fnvString(h, m.pToolCalls[k].sName);
            h = fnvString(h, m.pToolCalls[k].sArgumentsJson);
        }
    }
    // Each step feeds the next hash, so the order of tools matters as much as that of messages.
    for (size_t i = 0; i < request->iToolCount; i++) {
        const pova_tool &t = request->pTools[i];
        h = fnvString(h, t.sName);
        h = fnvString(h, t.sDescription);
        h = fnvString(h, t.sParametersJson);
        h = fnvFold(h, t.bStrict ? 1 : 0);
    }
    return h;
}

}  // namespace tarn

using namespace tarn;

extern "C" pova_result tarnAgentModelCall(tarn_agent *pAgent, const pova_request *pRequest,
                                          const struct pova_stream_callbacks *pCallbacks, pova_response **ppResponse,
                                          pova_error *pModelError)
{
    // Cleared before any check, so the early error returns leave the caller with a null response.
    if (ppResponse)
        *ppResponse = nullptr;
    if (!pAgent || !pRequest || !ppResponse) {
        povaErrorSet(pModelError, POVA_ERROR_INVALID_ARGUMENT, "agent, request and response slot are required");
        return POVA_RESULT_ERROR;
    }
    if (pAgent->onExtension) {
        tarn_agent_extension_context context{};
        context.ePhase = TARN_EXTENSION_MODEL_DISPATCH;
        // The hook gets the request object itself, not a copy. Putting another pointer into the
        // context changes nothing, since the dispatch below still uses pRequest.
        context.pRequest = const_cast<pova_request *>(pRequest);
        tarn_error error;
        tarnErrorInit(&error);
        // A failing extension ends the call before anything is dispatched, and its message is
        // passed on as a hook error.
        if (agentExtension(pAgent, &context, &error) != TARN_RESULT_OK) {
            povaErrorInit(pModelError);
            if (pModelError) {
                pModelError->eCode = POVA_ERROR_HOOK;
                // Shortens the message to fit with its terminator, without splitting a UTF-8
                // sequence.
                size_t length = utf8CutBack(error.sMessage, strlen(error.sMessage), sizeof pModelError->sMessage - 1);
                memcpy(pModelError->sMessage, error.sMessage, length);
                pModelError->sMessage[length] = '\0';
            }
            return POVA_RESULT_ERROR;
        }
    }
    // The order of choice is the host's completion callback, then the agent's own client, then the
    // session.
    if (pAgent->onModelComplete)
        return pAgent->onModelComplete(pAgent->modelUserData, pRequest, pCallbacks, ppResponse, pModelError);
    if (pAgent->client)
        return povaClientComplete(pAgent->client, pRequest, pCallbacks, ppResponse, pModelError);
    return povaSessionDispatchRequest(pAgent->session, pRequest, pCallbacks, ppResponse, pModelError);
}
