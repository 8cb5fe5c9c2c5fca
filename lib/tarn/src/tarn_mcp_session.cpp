/* The MCP protocol of one client: JSON-RPC framing, the request slot with
 * its bounded wait queue, incoming messages and progress, and the two
 * handshakes. One request is in flight per server, under the slot. */
#include "mcp_internal.h"

#include <tuz/json.h>
#include <tuz/time.h>

#include <ctype.h>
#include <math.h>
#include <strings.h>

namespace tarn {

namespace {

// Pasted unescaped into both handshakes, so TARN_VERSION must be a string literal without
// characters that JSON would need escaped.
constexpr char kClientInfo[] = "{\"name\":\"tarn\",\"version\":\"" TARN_VERSION "\"}";

xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

// Exactly the four characters JSON allows as whitespace between tokens.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* A non-negative integer member or value. */
bool valueUInt(const xvalue *value, uint64_t *out)
{
    int64_t signedValue = 0;
    switch (tuzValueType(value)) {
    case XVALUE_UINT:
        return tuzValueGetUInt(value, out);
    case XVALUE_INT:
        // Negative values are refused before the cast, which would otherwise turn -1 into
        // 18446744073709551615 and let it pass as an id or token.
        if (!tuzValueGetInt(value, &signedValue) || signedValue < 0)
            return false;
        *out = static_cast<uint64_t>(signedValue);
        return true;
    default:
        return false;
    }
}

bool valueNumber(const xvalue *value, double *out)
{
    uint64_t u = 0;
    int64_t i = 0;
    switch (tuzValueType(value)) {
    case XVALUE_UINT:
        if (!tuzValueGetUInt(value, &u))
            return false;
        *out = static_cast<double>(u);
        return true;
    case XVALUE_INT:
        if (!tuzValueGetInt(value, &i))
            return false;
        *out = static_cast<double>(i);
        return true;
    case XVALUE_FLOAT:
        return tuzValueGetFloat(value, out);
    default:
        return false;
    }
}

bool stringIs(const xvalue *object, const char *name, const char *expected)
{
    const char *text = tarnArgsString(object, name);
    return text && strcmp(text, expected) == 0;
}

// A member of another type is treated like a missing one, so callers need only one null test.
const xvalue *objectMember(const xvalue *object, const char *name)
{
    const xvalue *member = tarnArgsMember(object, name);
    return member && tuzValueType(member) == XVALUE_OBJECT ? member : nullptr;
}

/* The legacy params: the given object with _meta.progressToken = id. */
bool legacyParams(const char *params, uint64_t id, tarn_text *out)
{
    xvalue *object = tarnArgsParse(params);
    if (!object)
        return false;
    bool ok = false;
    xvalue *meta = tuzValueObjectGet(object, view("_meta"));
    // An existing _meta keeps its other members and only gains the token; a new one is created
    // when there is none.
    if (!meta) {
        xvalue *fresh = tuzValueObject();
        ok = fresh && tuzValueObjectSetNew(object, view("_meta"), fresh);
        meta = ok ? tuzValueObjectGet(object, view("_meta")) : nullptr;
    }
    // A _meta that is not an object fails the request instead of being overwritten.
    if (meta && tuzValueType(meta) == XVALUE_OBJECT) {
        size_t size = 0;
        str text = nullptr;
        ok = jsonSetUInt(meta, "progressToken", id) && (text = tuzJsonStringify(object, false, &size)) &&
             textAppend(out, text, size);
        tuzFree(text);
    } else {
        ok = false;
    }
    tuzValueRelease(object);
    tuzClearError();
    return ok;
}

/* The modern params: our _meta first, then the caller's members as given. */
int modernParams(const char *params, tarn_text *out)
{
    // Works on the text without parsing it and returns 1 when built, 0 when memory ran out and -1
    // when params is not wrapped in braces. buildRequest reports the last two as different errors.
    size_t n = strlen(params);
    size_t start = 0;
    while (start < n && isBlank(params[start]))
        start++;
    while (n > start && isBlank(params[n - 1]))
        n--;
    // Two characters are the minimum, since a lone "{" would otherwise pass as both the opening
    // and the closing brace.
    if (n - start < 2 || params[start] != '{' || params[n - 1] != '}')
        return -1;
    // Decides whether a comma follows our _meta: "{}" and "{ }" have nothing inside, and a comma
    // there would give invalid JSON.
    bool inner = false;
    for (size_t i = start + 1; i + 1 < n; i++)
        inner = inner || !isBlank(params[i]);
    // The caller's outer braces are dropped and its members appended. For {"a":1}, 7 characters
    // long, the 5 after the first brace are copied, giving {"_meta":{...},"a":1}.
    bool ok = textAppendString(out, "{\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"") &&
              textAppendString(out, kMcpModernRevision) &&
              textAppendString(out, "\",\"io.modelcontextprotocol/clientInfo\":") &&
              textAppendString(out, kClientInfo) &&
              textAppendString(out, ",\"io.modelcontextprotocol/clientCapabilities\":{}}") &&
              (!inner || (textAppendByte(out, ',') && textAppend(out, params + start + 1, n - start - 2))) &&
              textAppendByte(out, '}');
    return ok ? 1 : 0;
}

bool buildRequest(tarn_mcp_client *client, uint64_t id, const char *method, const char *params, tarn_text *out,
                  tarn_error *error)
{
    tarn_text prepared{};
    // Legacy requests carry their own id as the progress token, which noteProgress later compares
    // with client->progressToken.
    if (!client->modern && !legacyParams(params, id, &prepared)) {
        textUnit(&prepared);
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "Invalid MCP request metadata");
        return false;
    }
    // A legacy request has its params ready by now, so it takes the value 1 and joins the shared
    // path below.
    int modern = client->modern ? modernParams(params, &prepared) : 1;
    if (modern < 0) {
        textUnit(&prepared);
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "failed to build MCP request");
        return false;
    }
    // The id is written as a bare unsigned number, the form processObject expects back. The final
    // newline frames the message on stdio.
    bool ok = modern > 0 && textAppendFormat(out, "{\"jsonrpc\":\"2.0\",\"id\":%llu,\"method\":",
                                             static_cast<unsigned long long>(id)) &&
              tarnJsonStringWrite(out, method) && textAppendString(out, ",\"params\":") &&
              textAppend(out, prepared.data, prepared.size) && textAppendString(out, "}\n");
    textUnit(&prepared);
    if (!ok)
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP request");
    return ok;
}


void noteProgress(tarn_mcp_client *client, const xvalue *params)
{
    uint64_t token = 0;
    double progress = 0, total = 0;
    const xvalue *t = tarnArgsMember(params, "progressToken");
    const xvalue *p = tarnArgsMember(params, "progress");
    const xvalue *all = tarnArgsMember(params, "total");
    // A progress notice with a missing or mistyped token or value is dropped without an error, so
    // it cannot fail the request. The total is optional and stays 0 when absent.
    if (!t || !valueUInt(t, &token) || !p || !valueNumber(p, &progress) || (all && !valueNumber(all, &total)))
        return;
    // NaN is tested by name because it would slip through the range comparisons, which are all
    // false for it.
    if (isnan(progress) || isnan(total) || progress < 0 || progress >= 1e100 || total < 0 || total >= 1e100)
        return;
    const char *message = tarnArgsString(params, "message");
    // tarnMcpRequest resets the same fields under this lock, so a reader that takes it never sees
    // the token of one request with the values of another.
    LockGuard lock(client->progressLock);
    // Drops late notices of an earlier request and steps backwards. After a value of 5, a 3 is
    // ignored, while another 5 is taken and can bring a new message.
    if (token != client->progressToken || progress < client->progressValue)
        return;
    client->progressUpdates++;
    client->progressValue = progress;
    client->progressTotal = total;
    // A notice without a message gives n = 0, which clears the previous text. The buffer must hold
    // the cut length plus the NUL written at index n.
    size_t n = message ? utf8CutBack(message, strlen(message), kMcpProgressMessageBytes) : 0;
    if (n)
        memcpy(client->progressMessage, message, n);
    client->progressMessage[n] = '\0';
}

void noteNotification(tarn_mcp_client *client, const xvalue *message)
{
    const char *method = tarnArgsString(message, "method");
    // A message with neither id nor method ends here and is ignored, as are notifications of other
    // kinds.
    if (!method)
        return;
    // Only sets a flag; the tool list is not fetched here, while a request is still in flight.
    if (strcmp(method, "notifications/tools/list_changed") == 0)
        client->toolListChanged = true;
    else if (strcmp(method, "notifications/progress") == 0)
        noteProgress(client, objectMember(message, "params"));
}

using Step = McpStep;

// Also reports text that did not parse and arrays from a server whose revision does not allow
// batches.
void nonObject(const tarn_mcp_client *client, tarn_error *error)
{
    tarnErrorSet(error, TARN_ERROR_TOOL,
                 client->transport == TARN_MCP_TRANSPORT_STDIO
                     ? "MCP stdout contained a non-object JSON-RPC message"
                     : "MCP HTTP response contained a non-object JSON-RPC message");
}

/* One incoming message object of a request's wait (the eight steps); the
 * message stays the caller's, a response is a reference of its own. */
Step processObject(tarn_mcp_client *client, xvalue *message, uint64_t id, uint64_t deadline, xvalue **response,
                   tarn_error *error)
{
    // Starts as Fail, so each branch that sets an error need not touch it. The order of the tests
    // matters: a message is sorted by id and method before its id is compared with ours.
    Step step = Step::Fail;
    const xvalue *idValue = tarnArgsMember(message, "id");
    const xvalue *failure = tarnArgsMember(message, "error");
    const xvalue *result = tarnArgsMember(message, "result");
    uint64_t got = 0;
    if (!stringIs(message, "jsonrpc", "2.0")) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP response has an invalid jsonrpc version");
    } else if (!idValue) {
        noteNotification(client, message);
        step = Step::Wait;
    } else if (tarnArgsMember(message, "method")) {
        // Must come before the id comparison: the server numbers its requests itself, and one of
        // them may bear the same id as ours.
        step = tarnMcpServeClientRequest(client, message, deadline, error) ? Step::Wait : Step::Fail;
    } else if (!valueUInt(idValue, &got) || got != id) {
        // The answer to another request, for instance an earlier one that timed out, is skipped
        // and the wait goes on. An id that is not a non-negative integer is skipped too.
        step = Step::Wait;
    } else if (failure) {
        const char *text = tarnArgsString(failure, "message");
        const xvalue *code = tarnArgsMember(failure, "code");
        int64_t number = 0;
        bool integer = code && tuzValueType(code) == XVALUE_INT && tuzValueGetInt(code, &number);
        // modernRefused reads this flag and the code to tell a refusal by the server from a
        // failure of the transport. A missing or non-integer code is stored as 0.
        client->rpcFailed = true;
        client->rpcErrorCode = integer ? number : 0;
        if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP && client->modern && !result && integer &&
            number == -32020)
            client->staleSchema = true;
        // The server's text is cut at 900 bytes so that it cannot crowd the error message.
        errorSetFormat(error, TARN_ERROR_TOOL, "MCP protocol error: %.900s", text ? text : "unknown error");
    } else if (result) {
        // Under the modern protocol a result must state that it is complete; any other resultType,
        // or none, fails the request.
        if (client->modern && !stringIs(result, "resultType", "complete")) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "modern MCP response is not a complete result");
        } else {
            // The extra reference keeps the message alive after processMessage releases its own;
            // in the end the caller of tarnMcpRequest owns it.
            client->requestsCompleted++;
            *response = tuzValueRetain(message);
            step = Step::Done;
        }
    } else {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP response has neither result nor error");
    }
    return step;
}

/* One incoming message text: an object, or under 2025-03-26, which lets a
 * peer batch its messages, a non-empty array of them handled in order. */
Step processMessage(tarn_mcp_client *client, const char *line, uint64_t id, uint64_t deadline, xvalue **response,
                    tarn_error *error)
{
    xvalue *parsed = tuzJsonParse(view(line));
    tuzClearError();
    Step step = Step::Fail;
    if (parsed && tuzValueType(parsed) == XVALUE_OBJECT) {
        step = processObject(client, parsed, id, deadline, response, error);
    } else if (parsed && tuzValueType(parsed) == XVALUE_ARRAY && tuzValueCount(parsed) && mcpBatchesAllowed(client)) {
        // Starts as Wait so that a batch without our answer, say only progress notices, lets the
        // caller read on.
        step = Step::Wait;
        // Goes on after our answer is found, so later server requests in the batch are still
        // served; only a failure stops it.
        for (size_t i = 0; step != Step::Fail && i < tuzValueCount(parsed); i++) {
            xvalue *item = tuzValueArrayGet(parsed, i);
            xvalue *found = nullptr;
            Step one = Step::Fail;
            if (tuzValueType(item) != XVALUE_OBJECT)
                nonObject(client, error);
            else
                one = processObject(client, item, id, deadline, &found, error);
            // The first matching answer wins, and the reference of a duplicate is released.
            if (one == Step::Done && !*response)
                *response = found;
            else
                tuzValueRelease(found);
            // A Wait never replaces an earlier Done: the batch [progress, answer, ping] yields
            // Wait, Done, Wait and ends as Done.
            if (one != Step::Wait)
                step = one;
        }
        // tarnMcpRequest judges success by the response alone, so an answer found before a failure
        // must be dropped, or the failed batch would pass as a success.
        if (step == Step::Fail && *response) {
            tuzValueRelease(*response);
            *response = nullptr;
        }
    } else {
        nonObject(client, error);
    }
    tuzValueRelease(parsed);
    return step;
}

void cancellationNotice(tarn_mcp_client *client, uint64_t id)
{
    // Large enough for any id: the fixed text takes 52 characters and a 64-bit number at most 20,
    // so 73 bytes with the NUL.
    char params[96];
    snprintf(params, sizeof params, "{\"requestId\":%llu,\"reason\":\"client operation cancelled\"}",
             static_cast<unsigned long long>(id));
    // The notice has an error of its own and its result is ignored, because the caller is already
    // reporting why the request ended.
    tarn_error ignored;
    tarnMcpNotify(client, "notifications/cancelled", params, &ignored);
}

/* The handshake result's capabilities, revision and instructions. */
bool keepHandshake(tarn_mcp_client *client, const xvalue *result, const char *revision, tarn_error *error)
{
    const xvalue *caps = objectMember(result, "capabilities");
    const xvalue *tools = objectMember(caps, "tools");
    // An absent listChanged means no support, but one of the wrong type fails the handshake before
    // anything in the client has changed.
    const xvalue *listChanged = tools ? tuzValueObjectGet(tools, view("listChanged")) : nullptr;
    if (listChanged && tuzValueType(listChanged) != XVALUE_BOOL) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP tools.listChanged must be boolean");
        return false;
    }
    bool supports = false;
    if (listChanged)
        tuzValueGetBool(listChanged, &supports);
    // Copied before the old string is freed, so running out of memory leaves the previous value in
    // place.
    char *negotiated = copyString(revision);
    if (!negotiated) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy negotiated MCP version");
        return false;
    }
    tuzFree(client->negotiatedVersion);
    client->negotiatedVersion = negotiated;
    const char *instructions = tarnArgsString(result, "instructions");
    if (!replaceString(&client->instructions, instructions)) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to retain MCP instructions");
        return false;
    }
    // Set only after the steps that can fail. Tools must be announced as an object, while for the
    // other three the mere presence of the member counts.
    client->capTools = tools != nullptr;
    client->capResources = tarnArgsMember(caps, "resources") != nullptr;
    client->capPrompts = tarnArgsMember(caps, "prompts") != nullptr;
    client->capCompletions = tarnArgsMember(caps, "completions") != nullptr;
    client->listChangeSupport = supports;
    return true;
}

bool cacheMetadataValid(const xvalue *result, uint64_t *ttl)
{
    const char *scope = tarnArgsString(result, "cacheScope");
    // The lifetime is optional and reads as 0 when absent, but a present one must be a
    // non-negative integer. The scope is mandatory.
    const xvalue *ttlValue = tarnArgsMember(result, "ttlMs");
    *ttl = 0;
    return scope && (strcmp(scope, "public") == 0 || strcmp(scope, "private") == 0) &&
           (!ttlValue || valueUInt(ttlValue, ttl));
}

/* A server-chosen revision as a message may show it: at most 32 bytes,
 * anything but letters, digits, '-', '.' and '_' as '?'. */
void revisionForDisplay(const char *revision, char (&out)[33])
{
    size_t n = 0;
    // Leaves the 33rd byte for the NUL. A server's "2025 06\n" is shown as "2025?06?", so control
    // characters never reach the error message.
    for (; revision[n] && n < sizeof out - 1; n++) {
        char c = revision[n];
        out[n] = isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ? c : '?';
    }
    out[n] = '\0';
}

bool legacyHandshake(tarn_mcp_client *client, const char *requested, xcancel *cancel, uint64_t deadline,
                     tarn_error *error)
{
    tarn_text params{};
    // Announces just the abilities that buildAnswer serves: the workspace roots and form
    // elicitation.
    bool built = textAppendString(&params, "{\"protocolVersion\":") && tarnJsonStringWrite(&params, requested) &&
                 textAppendString(&params, ",\"capabilities\":{\"roots\":{},\"elicitation\":{\"form\":{}}},"
                                           "\"clientInfo\":") &&
                 textAppendString(&params, kClientInfo) && textAppendByte(&params, '}');
    if (!built) {
        textUnit(&params);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP initialize request");
        return false;
    }
    // Progress is passed as false, so a handshake that is cancelled or times out sends no
    // cancellation notice.
    xvalue *response =
        tarnMcpRequest(client, "initialize", params.data, cancel, deadline, client->startupTimeoutMs, false, error);
    textUnit(&params);
    if (!response)
        return false;
    const xvalue *result = objectMember(response, "result");
    // The server may pick another revision than the requested one; each entry of
    // kMcpLegacyRevisions is accepted and becomes the negotiated version.
    const char *version = tarnArgsString(result, "protocolVersion");
    // keepHandshake runs before notifications/initialized is sent, so mcpWireRevision already
    // returns the negotiated revision when that notice goes out.
    bool ok = false;
    char shown[33];
    revisionForDisplay(version ? version : "", shown);
    if (!version || !*version || !objectMember(result, "capabilities"))
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP initialize response lacks protocolVersion or tools capability");
    else if (!mcpLegacyRevisionKnown(version))
        errorSetFormat(error, TARN_ERROR_TOOL,
                       "MCP server selected protocol version %s, which this client does not implement "
                       "(it asked for %s and speaks %s, %s and %s)",
                       shown, requested, kMcpLegacyRevisions[0], kMcpLegacyRevisions[1], kMcpLegacyRevisions[2]);
    else
        ok = keepHandshake(client, result, version, error) &&
             tarnMcpNotify(client, "notifications/initialized", "{}", error);
    tuzValueRelease(response);
    return ok;
}

bool modernHandshake(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    xvalue *response =
        tarnMcpRequest(client, "server/discover", "{}", cancel, deadline, client->startupTimeoutMs, false, error);
    if (!response)
        return false;
    const xvalue *result = objectMember(response, "result");
    const xvalue *versions = tarnArgsMember(result, "supportedVersions");
    // Read only to check that the metadata is well formed; the value is not kept.
    uint64_t ttl = 0;
    bool supported = false;
    // Nothing is negotiated here: the list must contain the configured revision exactly. Items
    // that are not strings are passed over.
    for (size_t i = 0; versions && tuzValueType(versions) == XVALUE_ARRAY && i < tuzValueCount(versions); i++) {
        xstrview text{};
        const xvalue *item = tuzValueArrayGet(versions, i);
        supported = supported || (tuzValueType(item) == XVALUE_STRING && tuzValueGetString(item, &text) &&
                                  text.Size == strlen(client->protocolVersion) &&
                                  memcmp(text.Data, client->protocolVersion, text.Size) == 0);
    }
    bool ok = false;
    if (!versions || tuzValueType(versions) != XVALUE_ARRAY || !objectMember(result, "capabilities"))
        tarnErrorSet(error, TARN_ERROR_TOOL, "modern MCP discovery lacks supportedVersions or tools capability");
    else if (!cacheMetadataValid(result, &ttl))
        tarnErrorSet(error, TARN_ERROR_TOOL, "modern MCP discovery lacks valid cache metadata");
    else if (!supported)
        tarnErrorSet(error, TARN_ERROR_TOOL, "modern MCP server does not support the configured revision");
    else
        ok = keepHandshake(client, result, client->protocolVersion, error);
    tuzValueRelease(response);
    return ok;
}

/* The modern handshake was refused in a way a server of the older
 * revisions refuses it: an unknown method, 400 or 404 to the first
 * request, an error naming the version, or a discovery without ours. */
bool modernRefused(const tarn_mcp_client *client, const tarn_error *error)
{
    if (error->uHttpStatus == 400 || error->uHttpStatus == 404)
        return true;
    // Compares with the literal text that modernHandshake sets, so the two strings must be changed
    // together or the fallback no longer happens.
    if (strcmp(error->sMessage, "modern MCP server does not support the configured revision") == 0)
        return true;
    // Without a JSON-RPC error the failure lies elsewhere, such as a timeout or a broken pipe, and
    // a retry with the older handshake is not attempted.
    if (!client->rpcFailed)
        return false;
    int64_t code = client->rpcErrorCode;
    // JSON-RPC's codes for an unknown method, an invalid request and invalid params.
    if (code == -32601 || code == -32600 || code == -32602)
        return true;
    // Looks for the word at each position and in any case, so "Unsupported Protocol Version"
    // matches. strncasecmp stops at the NUL and does not read past the end.
    for (const char *p = error->sMessage; *p; p++)
        if (strncasecmp(p, "version", 7) == 0)
            return true;
    return false;
}

/* Closes what the previous attempt left and opens the transport afresh. */
bool openTransport(tarn_mcp_client *client, tarn_error *error)
{
    tarnMcpCloseTransport(client);
    // Ids restart with each connection, so the first request on a new one has id 1.
    client->nextId = 0;
    // With this cleared, mcpWireRevision falls back to the configured revision and batches are
    // refused until a handshake has succeeded.
    tuzFree(client->negotiatedVersion);
    client->negotiatedVersion = nullptr;
    return client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP ? tarnMcpHttpTransport(client, error) != nullptr
                                                                   : mcpStdioStart(client, error);
}

/* The configured handshake; a modern one the server refuses is retried
 * once as the 2025-11-25 initialize on a fresh connection, and a success
 * there is remembered until the definition changes. */
bool handshake(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    if (!openTransport(client, error))
        return false;
    // After a successful fallback, modern is false and legacyFallback is true, so a reconnect goes
    // straight to the older handshake without trying the modern one again.
    if (!client->modern)
        return legacyHandshake(client, client->legacyFallback ? kMcpLegacyRevision : client->protocolVersion, cancel,
                               deadline, error);
    if (modernHandshake(client, cancel, deadline, error))
        return true;
    if (!modernRefused(client, error))
        return false;
    // Kept as a copy because the second attempt writes into the same error, and the final message
    // quotes both failures.
    tarn_error refusal = *error;
    tarnErrorInit(error);
    // Both flags must change before the transport is reopened, since tarnMcpRequest and
    // mcpWireRevision read them while the second handshake runs.
    client->modern = false;
    client->legacyFallback = true;
    if (openTransport(client, error) && legacyHandshake(client, kMcpLegacyRevision, cancel, deadline, error))
        return true;
    // Restored when both attempts fail, so that the next connect starts with the modern handshake
    // again.
    client->modern = true;
    client->legacyFallback = false;
    // Copied because the combined message is written into error while its old text is one of the
    // arguments.
    tarn_error legacy = *error;
    errorSetFormat(error, legacy.eCode,
                   "MCP server refused revision %s (%.300s); the %s handshake then failed: %.400s",
                   kMcpModernRevision, refusal.sMessage, kMcpLegacyRevision, legacy.sMessage);
    error->uHttpStatus = legacy.uHttpStatus;
    return false;
}

}  // namespace

bool mcpLegacyRevisionKnown(const char *revision)
{
    for (const char *known : kMcpLegacyRevisions)
        if (strcmp(revision, known) == 0)
            return true;
    return false;
}

// False until a handshake has set the version, so even the answer to initialize must be a single
// object.
bool mcpBatchesAllowed(const tarn_mcp_client *client)
{
    return client->negotiatedVersion && strcmp(client->negotiatedVersion, "2025-03-26") == 0;
}

// Before anything is negotiated this names the revision being asked for: the fallback one during a
// retry, otherwise the configured one.
const char *mcpWireRevision(const tarn_mcp_client *client)
{
    if (client->negotiatedVersion)
        return client->negotiatedVersion;
    return client->legacyFallback ? kMcpLegacyRevision : client->protocolVersion;
}

McpStep mcpProcessMessage(tarn_mcp_client *client, const char *text, uint64_t id, uint64_t deadline,
                          xvalue **response, tarn_error *error)
{
    return processMessage(client, text, id, deadline, response, error);
}

uint64_t mcpAddMs(uint64_t start, uint64_t ms)
{
    // The first test keeps ms * 1000 from overflowing, and the second relies on that to guard the
    // sum. A real result is at most kNever - 1, so it is never mistaken for "no deadline".
    // Starting at 1000000, 250 ms gives 1250000.
    if (ms > (kNever - 1) / 1000 || start > kNever - 1 - ms * 1000)
        return kNever;
    return start + ms * 1000;
}

OperationState mcpAbortState(const tarn_mcp_client *client, xcancel *cancel, uint64_t deadline)
{
    // Cancellation is checked before the deadlines and wins when both apply. The caller's handle
    // and deadline count as well as the client's own, and either handle may be null.
    if ((cancel && tuzCancelRequested(cancel)) || (client->cancel && tuzCancelRequested(client->cancel)))
        return kOperationCancelled;
    uint64_t now = povaClockUs();
    if ((deadline != kNever && now >= deadline) || (client->deadline != kNever && now >= client->deadline))
        return kOperationDeadline;
    return kOperationRunning;
}

// Returns true when the operation must stop. While it is still running, the error is left
// untouched.
bool mcpAbortError(OperationState state, tarn_error *error)
{
    if (state == kOperationCancelled)
        tarnErrorSet(error, TARN_ERROR_CANCELLED, "MCP request cancelled");
    else if (state == kOperationDeadline)
        tarnErrorSet(error, TARN_ERROR_TIMEOUT, "MCP request deadline exceeded");
    return state != kOperationRunning;
}

McpStep mcpProcessObject(tarn_mcp_client *client, xvalue *message, uint64_t id, uint64_t deadline,
                         xvalue **response, tarn_error *error)
{
    return processObject(client, message, id, deadline, response, error);
}

size_t mcpMessageCount(const tarn_mcp_client *client, const xvalue *parsed, bool (*counts)(const xvalue *))
{
    if (parsed && tuzValueType(parsed) == XVALUE_OBJECT)
        return counts(parsed) ? 1 : 0;
    size_t n = 0;
    // Follows the same rule as processMessage: an array counts only when the negotiated revision
    // allows batches, and items that are not objects are skipped.
    if (parsed && tuzValueType(parsed) == XVALUE_ARRAY && mcpBatchesAllowed(client))
        for (size_t i = 0; i < tuzValueCount(parsed); i++) {
            const xvalue *item = tuzValueArrayGet(parsed, i);
            n += tuzValueType(item) == XVALUE_OBJECT && counts(item) ? 1 : 0;
        }
    return n;
}

void mcpNoteListChange(tarn_mcp_client *client, const char *line)
{
    xvalue *parsed = tuzJsonParse(view(line));
    tuzClearError();
    // Only ever raises the flag. Text that does not parse counts as 0 messages and is passed over
    // without an error.
    if (mcpMessageCount(client, parsed, [](const xvalue *m) {
            return stringIs(m, "method", "notifications/tools/list_changed");
        }))
        client->toolListChanged = true;
    tuzValueRelease(parsed);
}

bool mcpIsServerMessage(const xvalue *message) { return tarnArgsMember(message, "method") != nullptr; }

// The id is what separates a request, which needs an answer, from a notification.
bool mcpIsServerRequest(const xvalue *message)
{
    return tarnArgsMember(message, "method") && tarnArgsMember(message, "id");
}

}  // namespace tarn

using namespace tarn;

bool tarn::tarnMcpAcquire(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    // Waiting in the queue is limited by the client's request timeout even when the caller has no
    // deadline.
    uint64_t waitEnd = mcpAddMs(povaClockUs(), client->requestTimeoutMs);
    // Counts first and tests afterwards, so two threads arriving together cannot both take the
    // last place. The one above the limit takes its own count back.
    if (client->waiters.fetch_add(1) + 1 > kMcpMaxWaiters) {
        client->waiters.fetch_sub(1);
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "MCP request queue is full (32 waiting requests)");
        return false;
    }
    for (;;) {
        // The state is checked before the slot is tried, so an operation already cancelled or
        // expired never takes it.
        OperationState state = mcpAbortState(client, cancel, deadline);
        if (state == kOperationRunning && povaClockUs() >= waitEnd)
            state = kOperationDeadline;
        if (state == kOperationRunning && mcpTrySlot(client)) {
            // Each way out of the loop lowers the count exactly once; a missed one would shrink
            // the queue for good.
            client->waiters.fetch_sub(1);
            return true;
        }
        if (state != kOperationRunning) {
            client->waiters.fetch_sub(1);
            mcpAbortError(state, error);
            return false;
        }
        // Waiters poll and are not served in order: whoever tries first after a release gets the
        // slot.
        tuzSleep(kMcpPollMs);
    }
}

// Clears the slot without checking who holds it, so only the caller whose tarnMcpAcquire succeeded
// may call this.
void tarn::tarnMcpRelease(tarn_mcp_client *client) { client->busy.exchange(0); }

// Does not take the slot itself; tarnMcpConnect holds it around the handshake's calls. Returns the
// whole response message, which the caller must release, or null with the error set.
xvalue *tarn::tarnMcpRequest(tarn_mcp_client *client, const char *method, const char *params, xcancel *cancel,
                       uint64_t deadline, uint32_t timeoutMs, bool progress, tarn_error *error)
{
    tarn_error local;
    // The error code is read further down, so a caller that passes null gets a local one.
    if (!error)
        error = &local;
    uint64_t id = ++client->nextId;
    // A timeout of 0 means the client's default.
    uint64_t requestDeadline = mcpAddMs(povaClockUs(), timeoutMs ? timeoutMs : client->requestTimeoutMs);
    if (mcpAbortError(mcpAbortState(client, cancel, deadline), error))
        return nullptr;
    client->serverRequests = 0;
    {
        // The token is set before the request is sent, so that even the first progress notice
        // finds it.
        LockGuard lock(client->progressLock);
        client->progressToken = id;
        client->progressValue = 0;
        client->progressTotal = 0;
        client->progressMessage[0] = '\0';
    }
    client->staleSchema = false;
    client->rpcFailed = false;
    client->rpcErrorCode = 0;
    tarn_text text{};
    if (!buildRequest(client, id, method, params ? params : "{}", &text, error)) {
        textUnit(&text);
        return nullptr;
    }
    xvalue *response = nullptr;
    if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP) {
        // The HTTP side gets the bare params along with the finished text and does its own
        // waiting; the loop below is for stdio only.
        response = mcpHttpRequest(client, id, method, params ? params : "{}", text.data, cancel, deadline, timeoutMs,
                                  error);
    } else if (!mcpStdioWrite(client, text.data, text.size, cancel, deadline < requestDeadline ? deadline : requestDeadline)) {
        tarnErrorSet(error, TARN_ERROR_IO, "failed to write MCP request");
    } else {
        // A server request that arrives during the wait must be answered within the earlier of the
        // two limits.
        uint64_t answerBy = deadline < requestDeadline ? deadline : requestDeadline;
        // Reads one line at a time until a message ends the wait. A null line means the read
        // failed or was aborted and counts as Fail.
        for (Step step = Step::Wait; step == Step::Wait;) {
            char *line = mcpStdioNextLine(client, cancel, deadline, requestDeadline, error);
            step = line ? processMessage(client, line, id, answerBy, &response, error) : Step::Fail;
            tuzFree(line);
        }
    }
    textUnit(&text);
    // The notice goes out only for requests made with progress on that were cancelled or timed
    // out, and not over HTTP with the modern protocol.
    if (!response && progress && (error->eCode == TARN_ERROR_CANCELLED || error->eCode == TARN_ERROR_TIMEOUT) &&
        (client->transport == TARN_MCP_TRANSPORT_STDIO || !client->modern)) {
        // The caller must see the cancellation or timeout, whatever happens while the notice is
        // sent.
        tarn_error kept = *error;
        cancellationNotice(client, id);
        *error = kept;
    }
    return response;
}

bool tarn::tarnMcpNotify(tarn_mcp_client *client, const char *method, const char *params, tarn_error *error)
{
    // There is no id, so no answer is awaited. params is pasted in unchanged and must already be
    // complete JSON.
    tarn_text text{};
    bool built = textAppendString(&text, "{\"jsonrpc\":\"2.0\",\"method\":") && tarnJsonStringWrite(&text, method) &&
                 textAppendString(&text, ",\"params\":") && textAppendString(&text, params ? params : "{}") &&
                 textAppendString(&text, "}\n");
    bool sent = false;
    if (!built)
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP notification");
    else if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP)
        sent = mcpHttpNotify(client, method, text.data, error);
    else if (!(sent = mcpStdioWrite(client, text.data, text.size, nullptr, kNever)))
        tarnErrorSet(error, TARN_ERROR_IO, "failed to send MCP notification");
    textUnit(&text);
    return sent;
}

bool tarn::tarnMcpConnect(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    if (!client) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "MCP client is null");
        return false;
    }
    // The enabled switch applies only to clients the runtime owns; others connect regardless of
    // it.
    if (client->runtimeOwned && !client->enabled.load()) {
        tarnErrorSet(error, TARN_ERROR_POLICY, "MCP server is disabled");
        return false;
    }
    if (!tarnMcpAcquire(client, cancel, deadline, error))
        return false;
    // Checked under the slot: a caller that queued while another one connected finds the work done
    // and does not repeat the handshake.
    if (client->connected) {
        tarnMcpRelease(client);
        return true;
    }
    bool ok = handshake(client, cancel, deadline, error);
    if (ok) {
        // Set only after the whole handshake has succeeded, and before the listener is opened.
        client->connected = true;
        client->failed = false;
        mcpListenOpen(client);
    } else {
        client->failed = true;
        // Closes what the failed handshake left open. The slot is released after this, so no
        // waiter sees a half-closed connection.
        tarnMcpCloseTransport(client);
    }
    tarnMcpRelease(client);
    return ok;
}
