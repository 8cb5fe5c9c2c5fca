/* A call attempt from its start to its destruction: the request copies, the
 * hooks that run before anything is sent (one of which may answer offline),
 * the call's own cancel token and deadline, and a destroy that aborts the
 * exchange and waits until no engine callback touches the call. */
#include "client_internal.h"

#include <new>

namespace pova {

namespace {

// strlen stops at the first NUL, so a body with an embedded one fails: "ab", NUL, "c" with
// iBodySize 4 measures 2. A null body fails as well. The bytes must be NUL-terminated, since
// nothing here bounds the scan by the capacity.
bool wireWellFormed(const pova_wire &wire) { return wire.sBody && strlen(wire.sBody) == wire.iBodySize; }

// Adapts the assembly's generic callback to the client's hook. The context is the call itself, as
// set in buildCall, which installs this function only when pOnToolCall is present; that is why the
// pointer isn't tested here.
bool toolCallHook(void *context, pova_tool_call *toolCall, size_t index)
{
    pova_call *call = static_cast<pova_call *>(context);
    return call->hooks.pOnToolCall(call->client, toolCall, index, call->hooks.pUserData);
}

// Frees the first headerCount entries, which copyHeaders has filled completely, so it also cleans
// up a copy that stopped halfway. Values are wiped before they are freed because a header value
// can carry a credential; names are freed as they are.
void releaseHeaders(pova_call *call)
{
    for (size_t i = 0; i < call->headerCount; i++) {
        char *value = const_cast<char *>(call->headers[i].sValue);
        if (value)
            tuzSecureZero(value, strlen(value));
        tuzFree(value);
        tuzFree(const_cast<char *>(call->headers[i].sName));
    }
    tuzFree(call->headers);
    call->headers = nullptr;
    call->headerCount = 0;
}

// Returns false in two ways that buildCall tells apart by the error code: a bad header sets
// INVALID_ARGUMENT, while a failed allocation leaves the code untouched and is reported as out of
// memory.
bool copyHeaders(pova_call *call, const pova_request *request, pova_error *err)
{
    if (!request->iExtraHeaderCount)
        return true;
    // Every header is checked before anything is allocated, so an invalid one leaves no copies
    // behind. An empty value is accepted, a null value or an empty name is not.
    for (size_t i = 0; i < request->iExtraHeaderCount; i++) {
        const pova_header &h = request->pExtraHeaders[i];
        if (!nonEmpty(h.sName) || !h.sValue) {
            povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "extra header needs a name and a value");
            return false;
        }
    }
    call->headers = static_cast<pova_header *>(tuzCalloc(request->iExtraHeaderCount, sizeof(pova_header)));
    if (!call->headers)
        return false;
    for (size_t i = 0; i < request->iExtraHeaderCount; i++) {
        const pova_header &h = request->pExtraHeaders[i];
        char *name = nullptr, *value = nullptr;
        if (!copyText(h.sName, &name) || !copyText(h.sValue, &value)) {
            tuzFree(name);
            return false;
        }
        call->headers[i] = { name, value };
        // The count moves only after both strings are stored. If the third header fails to copy,
        // headerCount is 2 and releaseHeaders frees exactly those two pairs.
        call->headerCount = i + 1;
        // The name is matched without regard to case and an empty value does not count. The flag
        // ends up in the diagnostics as bIdempotencyKeyPresent.
        if (asciiCaseEqual(name, "Idempotency-Key") && value[0])
            call->idempotencyKey = true;
    }
    return true;
}

// Second half of cancelFired, run by the engine. Lowering cancelCallbacks must stay the last
// access to the call, because povaCallDestroy may free it as soon as the counter reads zero.
void cancelPosted(xnetworker *, ptr data)
{
    pova_call *call = static_cast<pova_call *>(data);
    if (!call->transport.closing.load())
        transportInterrupt(call);
    call->transport.cancelCallbacks.fetch_sub(1);
}

/* The cancel token fired: the connection is aborted on an engine worker,
 * never inline, since the token may fire inside a stream callback. */
void cancelFired(ptr data)
{
    pova_call *call = static_cast<pova_call *>(data);
    CallTransport &t = call->transport;
    // Raised before closing is tested. In the other order destroy could set closing, see a zero
    // count and free the call between the test and the increment.
    t.cancelCallbacks.fetch_add(1);
    // On a successful post the count stays raised and cancelPosted lowers it. When the call is
    // closing or the post fails, no callback will run, so the count is taken back here.
    if (t.closing.load() || !tuzNetEnginePost(call->client->transport.engine, t.affinity, cancelPosted, call)) {
        tuzClearError();
        t.cancelCallbacks.fetch_sub(1);
    }
}

// Releases whatever the call holds and accepts one that buildCall only partly filled. The assembly
// goes before the model string, which it borrows. The record was built by placement new in
// tuzCalloc memory, so its destructor is called by hand and the memory returned with tuzFree.
void freeCall(pova_call *call)
{
    assemblyUnit(call->assembly);
    requestCloneDestroy(call->clone);
    releaseHeaders(call);
    if (call->cancel)
        tuzCancelDestroy(call->cancel);
    tuzFree(call->body);
    tuzFree(call->model);
    transportUnit(call->transport);
    if (call->promise)
        tuzPromiseRelease(call->promise);
    if (call->future)
        tuzFutureRelease(call->future);
    call->~pova_call();
    tuzFree(call);
}

/* The call record once the body exists: context, headers, the offline ask,
 * the cancel watch and the start. The body passes to the call. */
pova_call *buildCall(pova_client *client, const pova_request *request, const pova_stream_callbacks *callbacks,
                     uint32_t attempt, const pova_hooks *hooks, pova_request *clone, char *body, pova_error *err)
{
    // Shared by all clients in the process. Each call takes the next value, and cancelFired hands
    // the same value to the engine when it posts the abort.
    static std::atomic<uint32_t> nextAffinity{ 0 };
    void *memory = tuzCalloc(1, sizeof(pova_call));
    if (!memory) {
        // The body and the clone already belong to this function, so this early exit has to free
        // both itself. Once they are stored in the call, freeCall covers them.
        tuzFree(body);
        requestCloneDestroy(clone);
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate model call");
        return nullptr;
    }
    pova_call *call = new (memory) pova_call();
    povaErrorInit(&call->error);
    call->client = client;
    call->dialect = client->dialect;
    call->attempt = attempt;
    call->stream = request->bStream;
    call->limits = client->limits;
    call->hasHooks = hooks != nullptr;
    call->hooks = hooks ? *hooks : pova_hooks{};
    call->clone = clone;
    // With a body hook the response has to be seen whole before it is parsed, so finishSuccess
    // feeds the held bytes after the hook has run.
    call->holdBody = hooks && hooks->pOnResponseBody;
    call->body = body;
    call->bodyLength = strlen(body);
    call->transport.affinity = nextAffinity.fetch_add(1);
    assemblyInit(call->assembly);
    // The assembly writes its errors straight into the call's error, which is how a parse failure
    // during the exchange reaches finishSettled.
    call->assembly.error = &call->error;
    if (callbacks)
        call->assembly.callbacks = *callbacks;
    if (hooks && hooks->pOnToolCall) {
        call->assembly.onToolCall = toolCallHook;
        call->assembly.hookContext = call;
    }
    bool ok = transportInit(call->transport) &&
              copyText(nonEmpty(request->sModel) ? request->sModel : client->model, &call->model);
    call->assembly.model = call->model;
    call->requestDeadline = request->uDeadline;
    call->contextAttached = request->uDeadline != POVA_DEADLINE_NEVER || request->pCancel;
    // Either way call->cancel is the call's own token, so povaCallCancel and povaCallDestroy make
    // their request on it and not on the token the caller passed in.
    if (ok)
        call->cancel = request->pCancel ? tuzCancelChild(request->pCancel) : tuzCancelCreate();
    ok = ok && call->cancel;
    uint64_t attemptDeadline = client->timeoutMs ? povaDeadlineAfterUs(uint64_t(client->timeoutMs) * 1000) : POVA_DEADLINE_NEVER;
    // The earlier of the two limits wins, which relies on POVA_DEADLINE_NEVER comparing greater
    // than a real deadline. With timeoutMs 30000 and a request deadline 10 seconds away, the call
    // gets the 10 seconds.
    call->effectiveDeadline = request->uDeadline < attemptDeadline ? request->uDeadline : attemptDeadline;
    if (call->effectiveDeadline != POVA_DEADLINE_NEVER)
        call->effectiveTimeoutMs = uint64_t(povaDeadlineWaitMs(call->effectiveDeadline));
    if (ok && !copyHeaders(call, request, &call->error)) {
        if (call->error.eCode != POVA_ERROR_NONE) {
            *err = call->error;
            freeCall(call);
            return nullptr;
        }
        ok = false;
    }
    // Asks the hook for an offline answer before anything is sent. The wire has a null body and
    // HTTP status 0 here; after a real exchange responseBodyHook passes a non-null body. Leaving
    // sBody null and returning true lets the call go out.
    if (ok && hooks && hooks->pOnResponseBody) {
        pova_wire wire = {};
        wire.uAttempt = attempt;
        if (!hooks->pOnResponseBody(client, &wire, hooks->pUserData)) {
            tuzFree(wire.sBody);
            freeCall(call);
            povaErrorSet(err, POVA_ERROR_HOOK, "response body rejected before send by the pOnResponseBody hook");
            return nullptr;
        }
        if (wire.sBody) {
            bool wellFormed = wireWellFormed(wire);
            if (wellFormed) {
                // The transport buffer takes over the hook's allocation, which must therefore come
                // from the allocator tuzFree serves. Capacity counts the terminator: "{}" gives
                // length 2 and capacity 3.
                call->transport.bodyBuffer = ByteBuffer{ wire.sBody, wire.iBodySize, wire.iBodySize + 1 };
                call->transport.httpStatus = 200;
                call->offline = true;
            } else {
                tuzFree(wire.sBody);
                freeCall(call);
                povaErrorSet(err, POVA_ERROR_HOOK, "offline response body is malformed after the pOnResponseBody hook");
                return nullptr;
            }
        }
    }
    // An offline call has no connection to interrupt, so it gets no watch, and destroy skips the
    // abort for it too.
    if (ok && !call->offline) {
        call->cancelWatch = tuzCancelWatch(call->cancel, cancelFired, call);
        ok = call->cancelWatch != nullptr;
    }
    if (ok) {
        call->promise = tuzPromiseCreate(&call->future, call->cancel);
        ok = call->promise != nullptr;
    }
    // Any step that left ok false ends here as out of memory. Failures with a more exact cause
    // have already returned above.
    if (!ok) {
        tuzClearError();
        if (call->cancelWatch)
            tuzCancelUnwatch(call->cancelWatch);
        freeCall(call);
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to allocate model call");
        return nullptr;
    }
    // An offline answer goes through the same completion function as a finished exchange, so
    // povaCallWait needs no separate path for it.
    if (call->offline) {
        call->assembly.httpStatus = 200;
        povaTransportComplete(call, POVA_TRANSPORT_OK);
    } else {
        tuzMutexLock(&call->transport.lock);
        povaTransportStart(call);
        tuzMutexUnlock(&call->transport.lock);
    }
    settleCall(call);
    return call;
}

}  // namespace

// Turns a relative timeout into an absolute deadline and keeps the earlier one. An iTimeout of
// 1500 becomes 1,500,000 microseconds from now; 0 means now, and a negative value means no
// timeout. The copy is shallow, so its pointers still belong to the caller.
pova_request povaResolveTimeout(const pova_request *request)
{
    pova_request copy = *request;
    if (copy.iTimeout >= 0) {
        uint64_t after = povaDeadlineAfterUs(uint64_t(copy.iTimeout) * 1000);
        if (after < copy.uDeadline)
            copy.uDeadline = after;
        // Marks the timeout as spent, so that resolving the copy again cannot move the deadline
        // later.
        copy.iTimeout = -1;
    }
    return copy;
}

// Messages, tools and strings are copied deeply, so a pOnRequest hook can edit them without
// touching the caller's request. Returns null if any copy fails, after freeing what was built.
pova_request *povaRequestClone(const pova_request *request)
{
    pova_request *clone = static_cast<pova_request *>(tuzMalloc(sizeof(pova_request)));
    if (!clone)
        return nullptr;
    povaRequestInit(clone);
    bool ok = true;
    for (size_t i = 0; ok && i < request->iMessageCount; i++)
        ok = povaRequestAddMessage(clone, &request->pMessages[i]);
    for (size_t i = 0; ok && i < request->iToolCount; i++) {
        const pova_tool &tool = request->pTools[i];
        ok = povaRequestAddTool(clone, tool.sName, tool.sDescription, tool.sParametersJson, tool.bStrict);
    }
    ok = ok && copyText(request->sModel, &clone->sModel) && copyText(request->sReasoningEffort, &clone->sReasoningEffort) &&
         copyText(request->sNamedTool, &clone->sNamedTool) && copyText(request->sStop, &clone->sStop) &&
         copyText(request->sExtraBodyJson, &clone->sExtraBodyJson);
    if (!ok) {
        requestCloneDestroy(clone);
        return nullptr;
    }
    clone->uReasoningBudgetTokens = request->uReasoningBudgetTokens;
    clone->uMaxOutputTokens = request->uMaxOutputTokens;
    clone->fTemperature = request->fTemperature;
    clone->bHasTemperature = request->bHasTemperature;
    clone->fTopP = request->fTopP;
    clone->bHasTopP = request->bHasTopP;
    clone->bParallelToolCalls = request->bParallelToolCalls;
    clone->eToolChoice = request->eToolChoice;
    clone->eJsonMode = request->eJsonMode;
    clone->bStream = request->bStream;
    // Headers, cancel token and hooks are shared with the original by pointer. They must stay
    // valid while the clone is read; copyHeaders later gives the call its own header strings.
    clone->pExtraHeaders = request->pExtraHeaders;
    clone->iExtraHeaderCount = request->iExtraHeaderCount;
    clone->pCancel = request->pCancel;
    clone->uDeadline = request->uDeadline;
    clone->iTimeout = request->iTimeout;
    clone->pHooks = request->pHooks;
    return clone;
}

void requestCloneDestroy(pova_request *clone)
{
    if (!clone)
        return;
    povaRequestUnit(clone);
    tuzFree(clone);
}

// Runs the steps in a fixed order: hook snapshot, request hook, body build, body hook, record. On
// failure it returns null with err set and frees the clone and the body, whichever exist by then.
pova_call *povaCallBegin(pova_client *client, const pova_request *request, const pova_stream_callbacks *callbacks,
                         uint32_t attempt, pova_error *err)
{
    povaErrorInit(err);
    if (!client || !request) {
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client and request are required");
        return nullptr;
    }
    if (!clientLock(client)) {
        povaErrorSet(err, POVA_ERROR_PROTOCOL, "client configuration lock failed");
        return nullptr;
    }
    // The hooks are copied under the client lock and called after it is released. Hooks on the
    // request replace the client's as a set; the two are not merged, so a null member in the
    // request's set stays null.
    pova_hooks snapshot = {};
    const pova_hooks *hooks = nullptr;
    if (request->pHooks)
        snapshot = *request->pHooks, hooks = &snapshot;
    else if (client->hasHooks)
        snapshot = client->hooks, hooks = &snapshot;
    client->sealed = true;
    clientUnlock(client);

    pova_request *clone = nullptr;
    if (hooks && hooks->pOnRequest) {
        clone = povaRequestClone(request);
        if (!clone) {
            povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to clone the request for the pOnRequest hook");
            return nullptr;
        }
        if (!hooks->pOnRequest(client, clone, hooks->pUserData)) {
            requestCloneDestroy(clone);
            povaErrorSet(err, POVA_ERROR_HOOK, "request rejected by the pOnRequest hook");
            return nullptr;
        }
        // From here on the edited clone is the request. It is handed to the call and lives as long
        // as the call does.
        request = clone;
    }

    char *body = buildBody(client, request, err);
    if (!body) {
        requestCloneDestroy(clone);
        return nullptr;
    }

    if (hooks && hooks->pOnRequestBody) {
        size_t length = strlen(body);
        pova_wire wire = {};
        wire.uAttempt = attempt;
        wire.sBody = body;
        wire.iBodySize = length;
        // A hook may edit in place within this capacity, terminator included: a 10-byte body
        // leaves room for 10 bytes plus NUL. It must update iBodySize when the length changes.
        wire.iBodyCapacity = length + 1;
        bool accepted = hooks->pOnRequestBody(client, &wire, hooks->pUserData);
        // A replaced pointer transfers ownership: the old body is freed here and the new one is
        // freed later with tuzFree, even when the hook then refuses.
        if (wire.sBody != body) {
            tuzFree(body);
            body = wire.sBody;
        }
        if (!accepted || !wireWellFormed(wire)) {
            tuzFree(body);
            requestCloneDestroy(clone);
            povaErrorSet(err, POVA_ERROR_HOOK, "request body rejected or malformed after the pOnRequestBody hook");
            return nullptr;
        }
    }
    return buildCall(client, request, callbacks, attempt, hooks, clone, body, err);
}

}  // namespace pova

using namespace pova;

extern "C" {

// The arguments are checked before povaResolveTimeout, which dereferences the request. Calls
// started this way are attempt number 1.
pova_call *povaClientStart(pova_client *client, const pova_request *request, const pova_stream_callbacks *callbacks,
                           pova_error *err)
{
    if (!client || !request) {
        povaErrorInit(err);
        povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "client and request are required");
        return nullptr;
    }
    pova_request resolved = povaResolveTimeout(request);
    return povaCallBegin(client, &resolved, callbacks, 1, err);
}

// The future is lent out, not handed over, since freeCall releases it. Once povaCallWait has
// claimed the call, this returns null.
xfuture *povaCallFuture(pova_call *call)
{
    return call && !call->waited.load() ? call->future : nullptr;
}

bool povaCallCancel(pova_call *call) { return call && call->cancel && tuzCancelRequest(call->cancel); }

void povaCallDestroy(pova_call *call)
{
    if (!call)
        return;
    CallTransport &t = call->transport;
    // On refusal the call is neither stopped nor freed and still belongs to the caller, who has to
    // destroy it from another thread.
    if (onEngineWorker(call->client)) {
        // Waiting here for callbacks that only this worker runs would hang.
        povaErrorSet(&call->error, POVA_ERROR_INVALID_ARGUMENT, "model call cannot be destroyed on its engine's worker");
        return;
    }
    tuzMutexLock(&t.watchLock);
    // Set before the cancel request below: if that request fires cancelFired, it sees closing and
    // backs out instead of posting more work for a call about to go away.
    t.closing.store(true);
    tuzMutexUnlock(&t.watchLock);
    tuzCancelRequest(call->cancel);
    if (!call->offline)
        povaTransportAbort(call);
    if (call->cancelWatch)
        tuzCancelUnwatch(call->cancelWatch);
    call->cancelWatch = nullptr;
    // Polls every millisecond until all four counters are zero. Each stands for callbacks that
    // still hold the call pointer, so freeing earlier would leave them with dead memory.
    while (t.dataCallbacks.load() || t.watches.load() || t.timerCallbacks.load() || t.cancelCallbacks.load())
        tuzSleep(1);
    tuzClearError();
    freeCall(call);
}

}  // extern "C"
