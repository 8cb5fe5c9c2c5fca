/* The Streamable HTTP transport of an MCP server: the runtime's shared
 * engine and HTTP client, one HTTP request with the MCP headers and the
 * host's authorization, and the streaming wait that answers the server's
 * own messages while the response arrives. Redirects are never followed:
 * configured credentials and the provider's Authorization stay with the
 * configured origin. */
#include "mcp_internal.h"

#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/sse.h>
#include <tuz/time.h>

#include <new>
#include <strings.h>

namespace tarn {

namespace {

// Sends one HTTP request to an MCP server and gathers the reply while messages from the server are
// answered. tarnMcpHttpPost gets the shared client, builds an authorized request and passes it to
// runCall, which starts the call and polls it. onHead and onBody fill a Stream under its mutex;
// the loop copies new bytes out, parses events and gives server messages to the protocol. The body
// ends up in client->httpBody and the returned result carries the status. A session id found in
// the headers is kept on the client and sent with later requests until tarnMcpDeleteSession drops
// it.
xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

// Takes a void pointer because the runtime stores it as a destroy callback beside its client.
// Calls still in flight are aborted before the client is torn down.
void destroyHttpClient(void *client)
{
    rimoclient *http = static_cast<rimoclient *>(client);
    tuzHttpClientAbort(http);
    tuzHttpClientDestroy(http);
    tuzClearError();
}

/* The state one streamed call shares with its network worker. */
struct Stream {
    // Guards the members that the callbacks write while the polling loop reads them. The limit is
    // set before the call starts and does not change afterwards.
    xmutex *mutex;
    tarn_text body;
    uint64_t limit;
    bool overflow;
    bool eventStream;
    // One byte more than the longest accepted id, for the terminator that onHead adds.
    char sessionId[kMcpHeadSessionIdBytes + 1];
    size_t sessionSize; /* 0: none, or too long */
};

bool onHead(rimocall *, rimoresponse *response, ptr data)
{
    Stream *s = static_cast<Stream *>(data);
    const rimofield *type = tuzHttpResponseHeader(response, view("Content-Type"));
    const rimofield *session = tuzHttpResponseHeader(response, view("Mcp-Session-Id"));
    LockGuard lock(s->mutex);
    s->eventStream = type && mcpMediaIs(type->Value, "text/event-stream");
    // An empty or oversized id leaves sessionSize at 0, and runCall then adopts nothing. An
    // oversized id is dropped whole, since a shortened one would name a different session.
    if (session && session->Value.Size && session->Value.Size <= kMcpHeadSessionIdBytes) {
        memcpy(s->sessionId, session->Value.Data, session->Value.Size);
        s->sessionId[session->Value.Size] = '\0';
        s->sessionSize = session->Value.Size;
    }
    return true;
}

bool onBody(rimocall *, rimoresponse *, xbytesview chunk, ptr data)
{
    Stream *s = static_cast<Stream *>(data);
    LockGuard lock(s->mutex);
    // The check comes before the append, so the body cannot exceed the limit. With a limit of 100
    // and 90 bytes held, a chunk of 10 is taken, while a chunk of 11 is refused entirely and false
    // ends the call.
    if (s->body.size + chunk.Size > s->limit) {
        s->overflow = true;
        tuzSetErrorKind(XERR_RANGE);
        return false;
    }
    if (!textAppend(&s->body, chunk.Data, chunk.Size)) {
        tuzSetErrorKind(XERR_MEMORY);
        return false;
    }
    return true;
}

uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

uint64_t leftUs(uint64_t deadline, uint64_t now)
{
    if (deadline == kNever)
        return kNever;
    // A deadline already passed gives 1 microsecond instead of 0. Deadline 5000 at time 3000
    // leaves 2000; at time 6000 it leaves 1.
    return deadline > now ? deadline - now : 1;
}

/* Feeds the bytes of one round to the stream's parser and hands every
 * server message to the protocol; false stops the stream. */
bool feedEvents(tarn_mcp_client *client, rimosseparser *parser, const char *bytes, size_t n, bool final,
                uint32_t *serverMessages, uint64_t deadline, tarn_error *error)
{
    // mcpNextEvent moves this view forward as it consumes input. An event cut off at the end of
    // the bytes stays in the parser until a later round completes it.
    xbytesview rest{reinterpret_cast<const uint8_t *>(bytes), n};
    for (;;) {
        char *data = nullptr;
        McpEvent event = mcpNextEvent(parser, &rest, final, &data);
        if (event == McpEvent::Malformed) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP SSE response is malformed");
            return false;
        }
        if (event == McpEvent::End)
            return true;
        // Takes ownership of the copied event text and frees it at the end of the iteration, on
        // the early returns too.
        Owned<char> text(data);
        xvalue *parsed = text.p ? tuzJsonParse(view(text.p)) : nullptr;
        tuzClearError();
        size_t count = mcpMessageCount(client, parsed, mcpIsServerMessage);
        tuzValueRelease(parsed);
        // Events without a server message, such as the awaited response, are passed over here.
        // Their bytes are already in the collected body, where the caller can find them.
        if (!count)
            continue;
        *serverMessages += static_cast<uint32_t>(count < kMcpStreamServerMessages ? count : kMcpStreamServerMessages);
        // The count is clamped before it is added, so one huge batch cannot wrap the 32-bit total:
        // the sum stays within twice the limit and still trips this test.
        if (*serverMessages > kMcpStreamServerMessages) {
            tarnErrorSet(error, TARN_ERROR_LIMIT, "MCP HTTP stream carried too many server messages");
            return false;
        }
        xvalue *ignored = nullptr;
        if (mcpProcessMessage(client, text.p, 0, deadline, &ignored, error) == McpStep::Fail)
            return false;
    }
}

/* Runs one call, streaming it in 5 ms rounds; the body lands on the client. */
rimoresult *runCall(tarn_mcp_client *client, rimoclient *http, const rimorequest *request,
                    rimocalloptions *options, bool parse, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    // This lives on the stack while the network worker writes to it through Events.Data, so the
    // function must not return before the call has ended.
    Stream s{};
    s.limit = options->ResponseBodyLimit;
    if (!(s.mutex = tuzMutexCreate())) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to construct MCP HTTP request");
        return nullptr;
    }
    // A child token lets this function stop its own call without cancelling whatever else hangs on
    // the caller's token.
    xcancel *child = tuzCancelChild(options->Cancel);
    rimosseparserconfig config;
    mcpSseConfig(client, &config);
    rimosseparser parser;
    bool parserReady = tuzHttpSseParserInit(&parser, &config);
    options->Events.Headers = onHead;
    options->Events.Body = onBody;
    options->Events.Data = &s;
    options->Cancel = child;
    // A failed child token or parser leaves future null, so one cleanup path serves both cases and
    // a call that did not start.
    xfuture *future = child && parserReady ? tuzHttpClientDoAsync(http, request, options) : nullptr;
    if (!future) {
        // No tarn_error is set on this path; tarnMcpHttpPost sees the missing result and has
        // callFailure describe it.
        if (parserReady)
            tuzHttpSseParserUnit(&parser);
        tuzCancelDestroy(child);
        tuzMutexDestroy(s.mutex);
        return nullptr;
    }
    /* Answers sent from inside the loop stream bodies of their own. */
    tarn_text collected{};
    // Counts the bytes of s.body already copied. With 100 taken and 140 held, the next round
    // copies 40 bytes from offset 100.
    size_t taken = 0;
    uint32_t serverMessages = 0;
    bool stopped = false;
    for (bool done = false; !done;) {
        tuzFutureWaitFor(future, kMcpPollMs);
        // Completion is sampled before the buffer is copied. In the opposite order, bytes arriving
        // between the two steps would be lost, because a finished call gets no further round.
        done = tuzFutureDone(future);
        tarn_text fresh{};
        bool adopt = false;
        bool eventStream = false;
        {
            LockGuard lock(s.mutex);
            eventStream = s.eventStream;
            if (s.body.size > taken && !textAppend(&fresh, s.body.data + taken, s.body.size - taken))
                stopped = true;
            taken = s.body.size;
            // The first valid id wins and a client that has one keeps it. Adopting it during the
            // stream lets answers sent from inside this loop carry the id already.
            adopt = !client->httpSessionId && s.sessionSize && mcpSessionIdValid(s.sessionId, s.sessionSize);
            if (adopt)
                client->httpSessionId = copyBytes(s.sessionId, s.sessionSize);
        }
        // From here on the mutex is free, so the worker can go on appending while events are
        // parsed and answered, which may take requests of its own.
        if (stopped) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to buffer MCP response");
        } else if (fresh.size && !textAppend(&collected, fresh.data, fresh.size)) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to buffer MCP response");
            // The last round is parsed even without new bytes, because the parser has to be told
            // that the input is final.
            stopped = true;
        } else if (parse && eventStream && (fresh.size || done)) {
            stopped = !feedEvents(client, &parser, fresh.data, fresh.size, done, &serverMessages, deadline, error);
        }
        textUnit(&fresh);
        /* The server may hold this answer until we answer on the other stream. */
        if (!stopped)
            mcpListenService(client, false, deadline);
        // The short circuit keeps an error set earlier in the round from being replaced by an
        // abort error.
        stopped = stopped || mcpAbortError(mcpAbortState(client, cancel, deadline), error);
        if (stopped)
            break;
    }
    // Cancelling is not enough: the wait makes sure that the worker is done with s before its
    // buffer and mutex go away.
    if (stopped) {
        tuzCancelRequest(child);
        tuzFutureWait(future);
    }
    rimoresult *result = nullptr;
    if (!stopped) {
        switch (tuzFutureState(future)) {
        case XFUTURE_RESOLVED:
            // Takes a reference of its own, because the future is destroyed below while the result
            // goes back to the caller.
            result = tuzHttpResultRef(static_cast<rimoresult *>(tuzFutureValue(future)));
            break;
        case XFUTURE_FAILED:
            // Leaves the cause as the library's current error, which callFailure reads after this
            // function has returned nothing.
            tuzSetError(tuzFutureError(future));
            break;
        default:
            tuzSetErrorKind(XERR_CANCELLED);
            break;
        }
    }
    tuzFutureDestroy(future);
    // An answer sent during the loop may have left its own body here. It is freed, and ownership
    // of this call's text moves to the client, including a partial text after a stop.
    textUnit(&client->httpBody);
    client->httpBody = collected;
    tuzHttpSseParserUnit(&parser);
    tuzCancelDestroy(child);
    textUnit(&s.body);
    tuzMutexDestroy(s.mutex);
    return result;
}

/* Names for the routing of tools/call: the admitted tool's schema. */
bool addToolHeaders(tarn_mcp_client *client, rimorequest *request, const char *routingName, const char *body,
                    tarn_error *error)
{
    const char *schemaText = nullptr;
    // The first tool with the routing name is used. schemaText borrows from the client's list and
    // is not freed here.
    for (size_t i = 0; client->tools && i < client->tools->count && !schemaText; i++)
        if (strcmp(client->tools->tools[i]->remoteName, routingName) == 0)
            schemaText = client->tools->tools[i]->schema;
    // Without a schema there is no telling which arguments belong in headers, so the request is
    // refused rather than sent without them.
    if (!schemaText) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "MCP HTTP tool schema is unavailable");
        return false;
    }
    xvalue *schema = tarnArgsParse(schemaText);
    xvalue *message = tarnArgsParse(body);
    // Walks the JSON-RPC body down to the call's arguments: {"params":{"arguments":{"q":1}}}
    // yields {"q":1}.
    const xvalue *params = message ? tarnArgsMember(message, "params") : nullptr;
    const xvalue *arguments = params ? tarnArgsMember(params, "arguments") : nullptr;
    bool ok = false;
    // A body without an "arguments" object is an error here, even for a tool that takes none, so
    // the sender has to include an empty object.
    if (!schema || !arguments || tuzValueType(arguments) != XVALUE_OBJECT)
        tarnErrorSet(error, TARN_ERROR_TOOL, "failed to inspect MCP HTTP tool arguments");
    else
        ok = mcpAddParamHeaders(request, schema, arguments, error);
    tuzValueRelease(schema);
    tuzValueRelease(message);
    tuzClearError();
    return ok;
}

// HTTP header names ignore case, so "authorization" in the configuration must count as the same
// header.
bool isAuthorization(const char *name) { return strcasecmp(name, "Authorization") == 0; }

/* The request of one attempt; NULL with the error. */
rimorequest *buildRequest(tarn_mcp_client *client, const char *httpMethod, const char *rpcMethod,
                          const char *routingName, const char *body, const char *lastEventId,
                          const char *authorization, tarn_error *error)
{
    rimorequest *request = tuzHttpRequestCreate(view(httpMethod), view(client->endpoint));
    // From here ok chains the steps: after the first failure the rest are skipped and the common
    // exit reports it. Steps with a more specific error return on their own.
    bool ok = request && tuzHttpRequestSetHeader(request, view("Accept"), view("application/json, text/event-stream")) &&
              tuzHttpRequestSetHeader(request, view("MCP-Protocol-Version"), view(mcpWireRevision(client)));
    if (ok && rpcMethod)
        ok = tuzHttpRequestSetHeader(request, view("Mcp-Method"), view(rpcMethod));
    // The name is encoded first, since a tool name or URI may hold characters that a header value
    // cannot carry.
    if (ok && routingName) {
        Owned<char> encoded(tarnMcpEncodeHeaderValue(routingName, strlen(routingName)));
        ok = encoded.p && tuzHttpRequestSetHeader(request, view("Mcp-Name"), view(encoded.p));
    }
    // Just tools/call mirrors arguments into headers. A failure has already set its own error, so
    // this path skips the generic message below.
    if (ok && rpcMethod && body && routingName && strcmp(rpcMethod, "tools/call") == 0 &&
        !addToolHeaders(client, request, routingName, body, error)) {
        tuzHttpRequestDestroy(request);
        return nullptr;
    }
    if (ok && client->httpSessionId)
        ok = tuzHttpRequestSetHeader(request, view("Mcp-Session-Id"), view(client->httpSessionId));
    if (ok && lastEventId)
        ok = tuzHttpRequestSetHeader(request, view("Last-Event-ID"), view(lastEventId));
    for (size_t i = 0; ok && i < client->headerCount; i++) {
        // A provider credential and a configured Authorization header cannot both apply. The
        // request is refused instead of choosing one silently.
        if (authorization && isAuthorization(client->headerNames[i])) {
            tuzHttpRequestDestroy(request);
            tarnErrorSet(error, TARN_ERROR_POLICY, "MCP OAuth conflicts with a configured Authorization header");
            return nullptr;
        }
        ok = tuzHttpRequestAddHeader(request, view(client->headerNames[i]), view(client->headerValues[i]));
    }
    // Set after the configured headers, when the loop has ruled out an Authorization header among
    // them.
    if (ok && authorization)
        ok = tuzHttpRequestSetHeader(request, view("Authorization"), view(authorization));
    if (ok && body)
        ok = tuzHttpRequestSetBytes(request, xbytesview{reinterpret_cast<const uint8_t *>(body), strlen(body)},
                                    view("application/json"));
    if (!ok) {
        tuzHttpRequestDestroy(request);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to construct MCP HTTP request");
        return nullptr;
    }
    return request;
}

/* What went wrong below a call that gave no response: the system failure
 * when one is known, else the innermost error's message. */
const char *failureCause(const xerror *error)
{
    if (const char *system = tuzErrorSystemText(error))
        return system;
    const char *message = nullptr;
    // Goes from the outermost error to its root cause and keeps the last non-empty message. A
    // chain of "request failed", "connect refused" and an empty text gives "connect refused".
    for (const xerror *e = error; e; e = tuzErrorCause(e))
        if (const char *text = tuzErrorMessage(e); text && *text)
            message = text;
    return message ? message : "no response";
}

/* The failure of a call that gave no response. */
void callFailure(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    // The client's own abort reason comes first, because stopping a call also makes the library
    // report a cancellation that would hide it.
    if (mcpAbortError(mcpAbortState(client, cancel, deadline), error))
        return;
    const xerror *current = tuzGetError();
    xerrkind kind = current ? tuzErrorKind(current) : XERR_NONE;
    if (kind == XERR_TIMEOUT)
        tarnErrorSet(error, TARN_ERROR_TIMEOUT, "MCP HTTP request timed out");
    else if (kind == XERR_CANCELLED)
        tarnErrorSet(error, TARN_ERROR_CANCELLED, "MCP HTTP request cancelled");
    else
        errorSetFormat(error, TARN_ERROR_IO, "MCP HTTP request failed: %.400s", failureCause(current));
}

}  // namespace

bool mcpMediaIs(xstrview value, const char *type)
{
    size_t n = strlen(type);
    // Trims the local copy of the view, so the caller's value is unaffected.
    while (value.Size && (value.Data[0] == ' ' || value.Data[0] == '\t')) {
        value.Data++;
        value.Size--;
    }
    if (value.Size < n || strncasecmp(value.Data, type, n) != 0)
        return false;
    // Requires the type to end here: "text/event-stream; charset=utf-8" matches,
    // "text/event-streams" does not. The size test comes first so that Data[n] is read only when
    // that byte exists.
    return value.Size == n || value.Data[n] == ';' || value.Data[n] == ' ' || value.Data[n] == '\t';
}

void mcpSseConfig(const tarn_mcp_client *client, rimosseparserconfig *config)
{
    tuzHttpSseParserConfigInit(config);
    // A whole message can arrive on a single data line, so the line and data limits both follow
    // the largest message the client accepts.
    config->MaxLine = client->maxMessageBytes;
    config->MaxData = client->maxMessageBytes;
    config->MaxEvent = 256;
    config->MaxId = 4096;
    config->EmitRetry = false;
}

McpEvent mcpNextEvent(rimosseparser *parser, xbytesview *rest, bool final, char **text)
{
    *text = nullptr;
    for (;;) {
        size_t used = 0;
        rimosserecord record{};
        rimosseerrorinfo info{};
        rimossestatus status = tuzHttpSseParserRead(parser, *rest, final, &used, &record, &info);
        // Consumed bytes are removed whatever the status, so the next call resumes right behind
        // them.
        rest->Data += used;
        rest->Size -= used;
        if (status == RIMO_SSE_ERROR) {
            tuzClearError();
            return McpEvent::Malformed;
        }
        // Anything but a record means that the parser has used up the input for now; feedEvents
        // then waits for the next round.
        if (status != RIMO_SSE_RECORD)
            return McpEvent::End;
        // Other event names and events without data are skipped and the search goes on. The name
        // is compared by length and bytes because the record holds a view, not a terminated
        // string.
        if (record.Kind == RIMO_SSE_RECORD_EVENT && record.Data.Size && record.Event.Size == 7 &&
            memcmp(record.Event.Data, "message", 7) == 0) {
            *text = copyBytes(record.Data.Data, record.Data.Size);
            // The caller owns the copied text and must allow for a null pointer if the copy
            // failed.
            return McpEvent::Message;
        }
    }
}

bool mcpSessionIdValid(const char *id, size_t size)
{
    // An empty id passes this function, so runCall checks for a non-zero size first.
    if (!id || size > kMcpSessionIdBytes)
        return false;
    for (size_t i = 0; i < size; i++) {
        // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
        // be refused as control characters.
        unsigned char c = static_cast<unsigned char>(id[i]);
        // The id is sent back as a header value, so control bytes such as CR and LF, which could
        // split the header, are refused; a tab is allowed.
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

}  // namespace tarn

using namespace tarn;

rimoclient *tarn::tarnMcpHttpTransport(tarn_mcp_client *client, tarn_error *error)
{
    if (!client || !client->runtime) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "HTTP MCP transport requires a runtime-owned client");
        return nullptr;
    }
    // After the first success the client keeps the pointer, so later requests do not take the
    // runtime lock.
    if (client->httpClient)
        return static_cast<rimoclient *>(client->httpClient);
    tarn_runtime *rt = client->runtime;
    // Held across the checks and the creation, so that two servers starting together end up
    // sharing one engine and one HTTP client.
    LockGuard lock(rt->mainLock);
    if (!lock.held) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "MCP HTTP runtime lock is unavailable");
        return nullptr;
    }
    if (!rt->engine) {
        xnetengineconfig config;
        tuzNetEngineConfigInit(&config);
        xnetengine *engine = tuzNetEngineCreate(&config);
        // An engine that does not start is destroyed and the runtime's field stays null, so a
        // later call can try again.
        if (engine && !tuzNetEngineStart(engine)) {
            destroyEngine(engine);
            engine = nullptr;
        }
        rt->engine = engine;
    }
    if (rt->engine && !rt->httpClient) {
        rimoclientconfig config;
        if (tuzHttpClientConfigInit(&config)) {
            /* Credentials must never reach another origin. */
            config.Redirect.MaxHops = 0;
            rt->httpClient = tuzHttpClientCreate(rt->engine, &config);
            rt->httpClientDestroy = destroyHttpClient;
        }
    }
    if (!rt->httpClient) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_IO, "failed to initialize MCP HTTP transport");
        return nullptr;
    }
    // Borrowed: the runtime holds the client together with its destroy callback, and servers just
    // share the pointer.
    client->httpClient = rt->httpClient;
    return static_cast<rimoclient *>(rt->httpClient);
}

rimorequest *tarn::mcpHttpAuthorizedRequest(tarn_mcp_client *client, const char *httpMethod, const char *rpcMethod,
                                            const char *routingName, const char *body, const char *lastEventId,
                                            xcancel *token, uint64_t callDeadline, bool refresh, bool *provided,
                                            tarn_error *error)
{
    tarn_runtime *rt = client->runtime;
    // The credential stays in this stack buffer and is wiped on the refusal path as well as after
    // the request is built.
    char secret[kMcpAuthorizationBytes];
    secret[0] = '\0';
    *provided = false;
    if (rt->mcpAuthorize) {
        bool given = rt->mcpAuthorize(rt->mcpAuthorizeUserData, client->serverId, client->endpoint, refresh, token,
                                      callDeadline, secret, sizeof secret, error);
        // Forces a terminator, because the provider may have filled the whole buffer and the value
        // is read as a string below.
        secret[sizeof secret - 1] = '\0';
        if (!given) {
            tuzSecureZero(secret, sizeof secret);
            // An error the provider set itself is kept. The generic one fills in when it returned
            // false without a reason.
            if (error->eCode == TARN_ERROR_NONE)
                tarnErrorSet(error, TARN_ERROR_POLICY, "MCP authorization provider failed");
            return nullptr;
        }
        *provided = secret[0] != '\0';
    }
    // An empty secret is passed as null, so a configured Authorization header may then be used
    // without a conflict.
    rimorequest *request = buildRequest(client, httpMethod, rpcMethod, routingName, body, lastEventId,
                                        *provided ? secret : nullptr, error);
    tuzSecureZero(secret, sizeof secret);
    return request;
}

void tarn::mcpHttpRequestDestroy(rimorequest *request, bool provided)
{
    /* The request holds a copy of the credential: wipe it before freeing. */
    const rimofield *auth = provided ? tuzHttpRequestHeader(request, view("Authorization")) : nullptr;
    if (auth)
        tuzSecureZero(const_cast<char *>(auth->Value.Data), auth->Value.Size);
    tuzHttpRequestDestroy(request);
}

rimoresult *tarn::tarnMcpHttpPost(tarn_mcp_client *client, const char *httpMethod, const char *rpcMethod,
                                  const char *routingName, const char *body, const char *lastEventId,
                                  xcancel *cancel, uint64_t deadline, uint32_t timeoutMs, bool refresh,
                                  tarn_error *error)
{
    tarn_error local;
    // Guarantees a usable error object, since the code below reads error->eCode even if the caller
    // passed null.
    if (!error)
        error = &local;
    tarnErrorInit(error);
    rimoclient *http = tarnMcpHttpTransport(client, error);
    if (!http)
        return nullptr;
    uint32_t timeout = timeoutMs ? timeoutMs : client->requestTimeoutMs;
    // Fixed before the loop, so a second attempt does not give the authorization provider a later
    // deadline.
    uint64_t callDeadline = earlier(deadline, mcpAddMs(povaClockUs(), timeout));
    xcancel *token = cancel ? cancel : client->cancel;
    // Runs at most twice: the one continue needs refresh to be false and sets it to true first.
    for (;;) {
        bool provided = false;
        rimorequest *request = mcpHttpAuthorizedRequest(client, httpMethod, rpcMethod, routingName, body, lastEventId,
                                                        token, callDeadline, refresh, &provided, error);
        if (!request)
            return nullptr;
        rimocalloptions options;
        tuzHttpCallOptionsInit(&options);
        options.Cancel = token;
        uint64_t now = povaClockUs();
        // The tightest of three bounds in microseconds. A 30000 ms timeout is 30000000; with 10
        // seconds left until the caller's deadline, 10000000 applies.
        uint64_t limit = earlier(static_cast<uint64_t>(timeout) * 1000,
                                 earlier(leftUs(deadline, now), leftUs(client->deadline, now)));
        options.Timeout = options.IdleTimeout = limit ? limit : 1;
        // The body may be four times the message limit, since a stream can carry server messages
        // besides the answer. The comparison avoids an overflow in the multiplication.
        options.ResponseBodyLimit =
            client->maxMessageBytes > UINT64_MAX / 4 ? client->maxMessageBytes : client->maxMessageBytes * 4ull;
        options.Redirect = RIMO_REDIRECT_MANUAL;
        // Calls with a method name and GET streams may deliver server messages. Others, such as
        // DELETE, are collected without parsing.
        bool parse = rpcMethod || strcmp(httpMethod, "GET") == 0;
        rimoresult *result = runCall(client, http, request, &options, parse, cancel, deadline, error);
        mcpHttpRequestDestroy(request, provided);
        rimoresponse *response = result ? tuzHttpResultResponse(result) : nullptr;
        // A 401 is worth a second try when the provider supplied the credential and was not yet
        // asked to refresh it. A 401 after the refresh goes back to the caller like other
        // statuses.
        if (response && provided && !refresh && tuzHttpResponseStatus(response) == 401) {
            tuzHttpResultDestroy(result);
            refresh = true;
            continue;
        }
        // Runs before the library error is cleared below, because callFailure derives its message
        // from it. An error set inside runCall is kept.
        if (!response && error->eCode == TARN_ERROR_NONE)
            callFailure(client, cancel, deadline, error);
        if (!response && result) {
            tuzHttpResultDestroy(result);
            result = nullptr;
        }
        tuzClearError();
        return result;
    }
}

void tarn::tarnMcpDeleteSession(tarn_mcp_client *client)
{
    if (!client)
        return;
    // Without a session id or transport there is nothing to end on the server, and a modern client
    // skips the request too; the local id is dropped in each case.
    if (!client->modern && client->httpSessionId && client->httpClient) {
        tarn_error ignored;
        tarnErrorInit(&ignored);
        // A best-effort request: it gets 1000 ms, its outcome is discarded and the caller sees no
        // error.
        rimoresult *result = tarnMcpHttpPost(client, "DELETE", nullptr, nullptr, nullptr, nullptr, nullptr, kNever,
                                             1000, false, &ignored);
        tuzHttpResultDestroy(result);
        tuzClearError();
    }
    // Freed after the DELETE, because buildRequest reads the id from the client to name the
    // session being ended.
    tuzFree(client->httpSessionId);
    client->httpSessionId = nullptr;
}
