/* The HTTP side of the MCP protocol: a request and the reading of its
 * answer (JSON or an event stream, resumed by GET on the legacy revision),
 * session ids, notifications and the answers to server requests. */
#include "mcp_internal.h"

#include <tuz/json.h>
#include <tuz/sse.h>

namespace tarn {

namespace {

// Carries one JSON-RPC message over HTTP and judges the answer. mcpHttpRequest posts the message
// and passes the result to readAnswer, which checks status, session id and media type before
// handing the body to searchEvents or mcpProcessMessage. While the response is still missing from
// an event stream, the loop fetches the rest by GET. mcpHttpNotify and mcpHttpAnswer expect no
// JSON-RPC response and share deliver, which goes by the status alone. The body is read from
// client->httpBody and not from the rimoresult, so these functions rely on the client still
// holding the answer of its latest call.
xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

// Gives 0 when there is no result or no response. No caller accepts 0, so such an answer takes the
// same failure path as a bad status.
uint16_t statusOf(const rimoresult *result)
{
    rimoresponse *response = result ? tuzHttpResultResponse(result) : nullptr;
    return response ? tuzHttpResponseStatus(response) : 0;
}

const rimofield *headerOf(const rimoresult *result, const char *name)
{
    rimoresponse *response = result ? tuzHttpResultResponse(result) : nullptr;
    return response ? tuzHttpResponseHeader(response, view(name)) : nullptr;
}

constexpr size_t kBodyExcerpt = 200;

/* The status and the start of the body the server sent with it, on one
 * line of printable ASCII (other bytes shown as '?'). */
void statusFailure(const tarn_mcp_client *client, uint16_t status, tarn_error *error)
{
    // 200 shown characters, three dots and the terminator need 204 bytes, exactly this size.
    char excerpt[kBodyExcerpt + 4];
    size_t n = 0;
    const char *body = client->httpBody.data ? client->httpBody.data : "";
    size_t size = client->httpBody.size;
    for (size_t i = 0; i < size && n < kBodyExcerpt; i++) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        // Control bytes, line breaks included, turn into spaces, and a space is kept only after a
        // character that is not one. A body of "\r\n a\n\n b" is therefore shown as "a b".
        char shown = c >= 0x80 ? '?' : c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
        if (shown != ' ' || (n && excerpt[n - 1] != ' '))
            excerpt[n++] = shown;
    }
    while (n && excerpt[n - 1] == ' ')
        n--;
    if (n && size > kBodyExcerpt) {
        memcpy(excerpt + n, "...", 3);
        n += 3;
    }
    excerpt[n] = '\0';
    if (n)
        errorSetFormat(error, TARN_ERROR_IO, "MCP HTTP request returned status %u: %s", static_cast<unsigned>(status),
                       excerpt);
    else
        errorSetFormat(error, TARN_ERROR_IO, "MCP HTTP request returned status %u", static_cast<unsigned>(status));
    error->uHttpStatus = status;
}

/* A modern 400 naming this request with -32020: its tools changed. */
void noteStaleSchema(tarn_mcp_client *client, const rimoresult *result, uint64_t id)
{
    const rimofield *type = headerOf(result, "Content-Type");
    // The flag is raised only on solid evidence: a modern client, a JSON body, the id of this very
    // request, no result member and the exact code. Anything else leaves staleSchema as it was,
    // and the caller reports the plain status failure.
    if (!client->modern || !type || !mcpMediaIs(type->Value, "application/json") || !client->httpBody.data)
        return;
    xvalue *message = tarnArgsParse(client->httpBody.data);
    const xvalue *failure = message ? tarnArgsMember(message, "error") : nullptr;
    const xvalue *code = failure ? tarnArgsMember(failure, "code") : nullptr;
    const xvalue *idValue = message ? tarnArgsMember(message, "id") : nullptr;
    int64_t number = 0;
    uint64_t got = 0;
    // An id may arrive as either integer type. A signed one counts only when it is not negative,
    // since the cast would turn -1 into a huge unsigned id; the comma expression stores the cast
    // value and yields true.
    bool idMatches = idValue && ((tuzValueType(idValue) == XVALUE_UINT && tuzValueGetUInt(idValue, &got)) ||
                                 (tuzValueType(idValue) == XVALUE_INT && tuzValueGetInt(idValue, &number) &&
                                  number >= 0 && (got = static_cast<uint64_t>(number), true)));
    // number may still hold the id read above, so it is cleared before it receives the error code.
    number = 0;
    if (idMatches && got == id && !tarnArgsMember(message, "result") && code && tuzValueType(code) == XVALUE_INT &&
        tuzValueGetInt(code, &number) && number == -32020)
        client->staleSchema = true;
    tuzValueRelease(message);
    tuzClearError();
}

// Takes both integer types but no negative value. Other types fail, so the string "7" does not
// match request 7.
bool integerId(const xvalue *value, uint64_t *out)
{
    int64_t signedValue = 0;
    if (tuzValueType(value) == XVALUE_UINT)
        return tuzValueGetUInt(value, out);
    if (tuzValueType(value) != XVALUE_INT || !tuzValueGetInt(value, &signedValue) || signedValue < 0)
        return false;
    *out = static_cast<uint64_t>(signedValue);
    return true;
}

/* The response to request id: an integer id and no method. */
bool isResponseTo(const xvalue *message, uint64_t id)
{
    const xvalue *idValue = tarnArgsMember(message, "id");
    uint64_t got = 0;
    // The method test keeps the two directions apart: the server numbers its own requests, and one
    // with id 7 must not pass for the response to our request 7.
    return idValue && !tarnArgsMember(message, "method") && integerId(idValue, &got) && got == id;
}

// Missing means a well-formed stream without the response, the one outcome after which
// mcpHttpRequest may resume; Found and Fail both end the request.
enum class Search { Found, Missing, Fail };

/* Looks for the response in the event stream of the body; the server's own
 * messages were answered while it streamed. */
Search searchEvents(tarn_mcp_client *client, uint64_t id, uint64_t deadline, xvalue **response, char **lastEventId,
                    tarn_error *error)
{
    rimosseparserconfig config;
    mcpSseConfig(client, &config);
    rimosseparser parser;
    if (!tuzHttpSseParserInit(&parser, &config)) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to buffer MCP response");
        return Search::Fail;
    }
    xbytesview rest{reinterpret_cast<const uint8_t *>(client->httpBody.data), client->httpBody.size};
    Search outcome = Search::Missing;
    for (bool more = true; more;) {
        char *data = nullptr;
        // The body is complete here, so the parser is told that no more bytes follow. The
        // listening stream passes its done flag in the same place.
        McpEvent event = mcpNextEvent(&parser, &rest, true, &data);
        if (event == McpEvent::Malformed) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP SSE response is malformed");
            outcome = Search::Fail;
            break;
        }
        if (event == McpEvent::End)
            break;
        Owned<char> text(data);
        xvalue *parsed = text.p ? tuzJsonParse(view(text.p)) : nullptr;
        tuzClearError();
        // An array is unpacked only where the client allows batches. Otherwise count stays 1 and
        // the array itself reaches the object test below, which rejects it, as it does data that
        // is not JSON and left parsed null.
        bool batch = parsed && tuzValueType(parsed) == XVALUE_ARRAY && mcpBatchesAllowed(client);
        size_t count = batch ? tuzValueCount(parsed) : 1;
        for (size_t i = 0; more && i < count; i++) {
            xvalue *message = batch ? tuzValueArrayGet(parsed, i) : parsed;
            if (!message || tuzValueType(message) != XVALUE_OBJECT) {
                tarnErrorSet(error, TARN_ERROR_TOOL, "MCP SSE event is not a JSON-RPC object");
                outcome = Search::Fail;
                more = false;
            } else if (isResponseTo(message, id)) {
                // Only the matching response is processed. Other messages of the stream are passed
                // over, because handling them here would answer a server request a second time.
                McpStep step = mcpProcessObject(client, message, id, deadline, response, error);
                outcome = step == McpStep::Done ? Search::Found : Search::Fail;
                if (step == McpStep::Wait)
                    tarnErrorSet(error, TARN_ERROR_TOOL,
                                 "MCP HTTP response did not contain the matching request id");
                more = false;
            }
        }
        tuzValueRelease(parsed);
    }
    // The id is copied before the parser is torn down. A stream that gave no id clears the
    // previous one, which makes mcpHttpRequest give up instead of resuming from an old position.
    if (outcome == Search::Missing) {
        xstrview last = tuzHttpSseParserLastEventId(&parser);
        tuzFree(*lastEventId);
        *lastEventId = last.Size ? copyBytes(last.Data, last.Size) : nullptr;
    }
    tuzHttpSseParserUnit(&parser);
    tuzClearError();
    return outcome;
}

/* The response step of one POST or GET answer. */
Search readAnswer(tarn_mcp_client *client, const rimoresult *result, uint64_t id, bool initialize, uint64_t deadline,
                  xvalue **response, char **lastEventId, tarn_error *error)
{
    uint16_t status = statusOf(result);
    // With a session id in use, 404 means the session is gone. The listening stream belongs to it
    // and is dropped along with its resume position, and connected is cleared. Without a session
    // id, a 404 is reported like other bad statuses.
    if (status == 404 && client->httpSessionId) {
        mcpListenForget(client);
        tuzFree(client->httpSessionId);
        client->httpSessionId = nullptr;
        client->connected = false;
        tarnErrorSet(error, TARN_ERROR_IO, "MCP HTTP session expired; reconnect is required");
        error->uHttpStatus = 404;
        return Search::Fail;
    }
    if (status != 200) {
        if (status == 400)
            noteStaleSchema(client, result, id);
        statusFailure(client, status, error);
        return Search::Fail;
    }
    if (initialize && !client->modern) {
        /* A stateless server issues no session; one it issues must be sound. */
        const rimofield *session = headerOf(result, "Mcp-Session-Id");
        if (session && (!session->Value.Size || !mcpSessionIdValid(session->Value.Data, session->Value.Size))) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP HTTP session id is invalid");
            return Search::Fail;
        }
        if (session) {
            // The copy is made before the old id is freed, so running out of memory leaves the
            // client with the id it had.
            char *copy = copyBytes(session->Value.Data, session->Value.Size);
            if (!copy) {
                tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP HTTP session id");
                return Search::Fail;
            }
            tuzFree(client->httpSessionId);
            client->httpSessionId = copy;
        }
    }
    const rimofield *type = headerOf(result, "Content-Type");
    if (!type) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP HTTP response has no Content-Type");
        return Search::Fail;
    }
    if (mcpMediaIs(type->Value, "text/event-stream"))
        return searchEvents(client, id, deadline, response, lastEventId, error);
    if (!mcpMediaIs(type->Value, "application/json")) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP HTTP response has an unsupported Content-Type");
        return Search::Fail;
    }
    // The limit is for one message, and a JSON body is one message. An event stream has already
    // branched off above, since its body may hold many messages and exceed the limit as a whole.
    if (client->httpBody.size > client->maxMessageBytes) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, "MCP message exceeds configured byte limit");
        return Search::Fail;
    }
    McpStep step = mcpProcessMessage(client, client->httpBody.data ? client->httpBody.data : "", id, deadline,
                                     response, error);
    // Wait means the body was handled but was not the awaited response. A JSON answer has nothing
    // more to come, so this is an error here.
    if (step == McpStep::Wait)
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP HTTP response did not contain the matching request id");
    return step == McpStep::Done ? Search::Found : Search::Fail;
}

/* The routing name of a method: NULL for none, "" when it is missing. */
const char *routingName(const char *method, const xvalue *params)
{
    const char *member = nullptr;
    if (strcmp(method, "tools/call") == 0 || strcmp(method, "prompts/get") == 0)
        member = "name";
    else if (strcmp(method, "resources/read") == 0)
        member = "uri";
    if (!member)
        return nullptr;
    const char *name = params ? tarnArgsString(params, member) : nullptr;
    // The empty string lets mcpHttpRequest tell a tools/call without a usable name, which it
    // refuses before sending, from a method that needs no routing name at all.
    return name ? name : "";
}

/* A blocking call without an RPC method: the status decides delivery. */
bool deliver(tarn_mcp_client *client, const char *rpcMethod, const char *text, xcancel *cancel,
             bool (*accepted)(uint16_t), tarn_error *error)
{
    rimoresult *result = tarnMcpHttpPost(client, "POST", rpcMethod, nullptr, text, nullptr, cancel, kNever, 0, false,
                                         error);
    if (!result)
        return false;
    uint16_t status = statusOf(result);
    // The status is taken before the result is destroyed. The body stays in client->httpBody, so
    // statusFailure can still quote it afterwards.
    tuzHttpResultDestroy(result);
    if (accepted(status))
        return true;
    statusFailure(client, status, error);
    return false;
}

}  // namespace

xvalue *mcpHttpRequest(tarn_mcp_client *client, uint64_t id, const char *method, const char *params,
                       const char *text, xcancel *cancel, uint64_t deadline, uint32_t timeoutMs, tarn_error *error)
{
    xvalue *parsed = tarnArgsParse(params);
    tuzClearError();
    const char *routing = routingName(method, parsed);
    if (routing && !*routing) {
        tuzValueRelease(parsed);
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "MCP request lacks the required HTTP routing name");
        return nullptr;
    }
    // routing points into parsed, so it is copied before parsed is released.
    Owned<char> name(routing ? copyString(routing) : nullptr);
    tuzValueRelease(parsed);
    bool initialize = strcmp(method, "initialize") == 0;
    uint64_t requestDeadline = mcpAddMs(povaClockUs(), timeoutMs ? timeoutMs : client->requestTimeoutMs);
    // The earlier of the two limits wins: with 20 s left until deadline and a request timeout of
    // 30 s, the answer is due in 20 s. It is fixed once before the POST, so resumed rounds do not
    // extend it.
    uint64_t answerBy = deadline < requestDeadline ? deadline : requestDeadline;
    rimoresult *result = tarnMcpHttpPost(client, "POST", method, name.p, text, nullptr, cancel, deadline, timeoutMs,
                                         false, error);
    xvalue *response = nullptr;
    char *lastEventId = nullptr;
    // Round 0 reads the POST answer, later rounds read GET answers. If kMcpResumeRounds were 2,
    // two GETs could follow the POST before the request fails. A null result ends the loop with
    // the error set by the call that failed. Only round 0 may set a session id.
    for (uint32_t round = 0; result; round++) {
        Search found = readAnswer(client, result, id, initialize && round == 0, answerBy, &response, &lastEventId,
                                  error);
        tuzHttpResultDestroy(result);
        result = nullptr;
        if (found != Search::Missing)
            break;
        if (client->modern || !lastEventId || round >= kMcpResumeRounds) {
            tarnErrorSet(error, TARN_ERROR_IO, "MCP SSE stream ended before the JSON-RPC response");
            break;
        }
        result = tarnMcpHttpPost(client, "GET", nullptr, nullptr, nullptr, lastEventId, cancel, deadline, timeoutMs,
                                 false, error);
    }
    tuzFree(lastEventId);
    return response;
}

bool mcpHttpNotify(tarn_mcp_client *client, const char *method, const char *text, tarn_error *error)
{
    // Only the modern revision is given the method name for the HTTP call. Delivery counts only
    // with 202; even 200 is a failure for a notification.
    return deliver(client, client->modern ? method : nullptr, text, nullptr,
                   [](uint16_t status) { return status == 202; }, error);
}

bool mcpHttpAnswer(tarn_mcp_client *client, const char *text, tarn_error *error)
{
    // An answer sent while a tool runs uses that tool's cancel token, so cancelling the tool also
    // ends the post. Outside a tool there is no token.
    xcancel *cancel = client->toolContext ? client->toolContext->pCancel : nullptr;
    return deliver(client, nullptr, text, cancel, [](uint16_t status) { return status == 200 || status == 202 || status == 204; }, error);
}

}  // namespace tarn
