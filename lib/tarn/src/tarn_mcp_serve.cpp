/* Requests an MCP server sends while one of ours is in flight: liveness,
 * the workspace roots and form elicitations, which the agent's "ask" tool
 * answers. Whatever the ask tool or the reply does wrong, the server only
 * learns that the user cancelled. */
#include "mcp_internal.h"

#include <tuz/json.h>

#include <math.h>

namespace tarn {

namespace {

// Caps both the members of a reply and the properties of a schema; replyFits refuses either when
// it has more than 16.
constexpr size_t kMaxReplyMembers = 16;
// Counted in bytes, unlike the schema's minLength and maxLength, which stringFits compares with
// code points.
constexpr size_t kMaxReplyString = 1024;
constexpr size_t kMaxEnumItems = 32;
// askUser tests with a strict less-than, so 2799 bytes of compact schema is the longest that is
// still asked; a longer one is not cut but ends as a cancel.
constexpr size_t kMaxSchemaJson = 2800;
constexpr size_t kMaxMessage = 600;
constexpr double kNumberBound = 1e100;
constexpr char kQuestion[] = "MCP %s requests information: %s\nReturn a JSON object matching these fields, or reply "
                             "decline/cancel. Never provide passwords, tokens or private keys.\n%s";

// A null pointer gives an empty view, so strlen never sees null.
xstrview view(const char *text) { return xstrview{text, text ? strlen(text) : 0}; }

// The sizes are compared first, so memcmp never reads past the end of a view, which need not be
// NUL-terminated.
bool textIs(xstrview text, const char *expected)
{
    return text.Size == strlen(expected) && memcmp(text.Data, expected, text.Size) == 0;
}

/* Compact JSON of a value, owned. */
char *compact(const xvalue *value)
{
    size_t size = 0;
    char *text = tuzJsonStringify(value, false, &size);
    // A failed stringify shows only as the null return; the library's error state is cleared so
    // that it does not linger after an answer that simply becomes a cancel.
    tuzClearError();
    return text;
}

// Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992, so bounds
// that large are compared only approximately.
bool asNumber(const xvalue *value, double *out)
{
    int64_t i = 0;
    uint64_t u = 0;
    switch (tuzValueType(value)) {
    case XVALUE_INT:
        return tuzValueGetInt(value, &i) && ((*out = static_cast<double>(i)), true);
    case XVALUE_UINT:
        return tuzValueGetUInt(value, &u) && ((*out = static_cast<double>(u)), true);
    case XVALUE_FLOAT:
        return tuzValueGetFloat(value, out);
    default:
        return false;
    }
}

// Goes by the stored type, so a value held as XVALUE_FLOAT is no integer even when it has no
// fraction.
bool isInteger(const xvalue *value) { return tuzValueType(value) == XVALUE_INT || tuzValueType(value) == XVALUE_UINT; }

/* A bound member: absent, or a non-negative integer. */
bool lengthBound(const xvalue *property, const char *name, uint64_t *out, bool *present)
{
    const xvalue *bound = tuzValueObjectGet(property, view(name));
    *present = bound != nullptr;
    if (!bound)
        return true;
    double d = 0;
    // A false return means the schema itself is malformed, and stringFits then refuses the reply
    // instead of ignoring the bound.
    if (!isInteger(bound) || !asNumber(bound, &d) || d < 0)
        return false;
    *out = static_cast<uint64_t>(d);
    return true;
}

size_t codePoints(xstrview text)
{
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For the bytes C3 A9 (one
    // accented letter), C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the length is 1.
    for (size_t i = 0; i < text.Size; i++)
        n += (static_cast<unsigned char>(text.Data[i]) & 0xC0) != 0x80;
    return n;
}

bool stringFits(const xvalue *property, const xvalue *value)
{
    xstrview text{};
    // The byte limit and the ban on embedded NULs hold whatever the schema says, and they come
    // before its own length bounds.
    if (tuzValueType(value) != XVALUE_STRING || !tuzValueGetString(value, &text) || text.Size > kMaxReplyString ||
        memchr(text.Data, '\0', text.Size))
        return false;
    uint64_t low = 0, high = 0;
    bool hasLow = false, hasHigh = false;
    if (!lengthBound(property, "minLength", &low, &hasLow) || !lengthBound(property, "maxLength", &high, &hasHigh))
        return false;
    size_t length = codePoints(text);
    return (!hasLow || length >= low) && (!hasHigh || length <= high);
}

bool numberFits(const xvalue *property, const xvalue *value, bool integer)
{
    double d = 0;
    // The range test is written as a negated "inside", because NaN compares false with everything
    // and so is refused along with values at or beyond 1e100 in size.
    if ((integer && !isInteger(value)) || !asNumber(value, &d) || !(d > -kNumberBound && d < kNumberBound))
        return false;
    const xvalue *minimum = tuzValueObjectGet(property, view("minimum"));
    const xvalue *maximum = tuzValueObjectGet(property, view("maximum"));
    double bound = 0;
    // Both bounds are inclusive: with minimum 5, a value of 5 passes and 4 fails. A bound that is
    // not a number refuses the reply.
    if (minimum && (!asNumber(minimum, &bound) || d < bound))
        return false;
    if (maximum && (!asNumber(maximum, &bound) || d > bound))
        return false;
    return true;
}

bool enumFits(const xvalue *property, const xvalue *value)
{
    const xvalue *items = tuzValueObjectGet(property, view("enum"));
    if (!items)
        return true;
    // An enum with more than 32 items refuses every value; it is not searched in part.
    if (tuzValueType(items) != XVALUE_ARRAY || tuzValueCount(items) > kMaxEnumItems)
        return false;
    // Values are compared by their compact JSON text, which keeps the types apart: the string "1"
    // carries its quotes and so does not match the number 1. If either side cannot be written out,
    // there is no match.
    Owned<char> wanted(compact(value));
    bool found = false;
    for (size_t i = 0; wanted.p && !found && i < tuzValueCount(items); i++) {
        Owned<char> item(compact(tuzValueArrayGet(items, i)));
        found = item.p && strcmp(item.p, wanted.p) == 0;
    }
    return found;
}

bool memberFits(const xvalue *property, const xvalue *value)
{
    // The property is null when the reply has a key the schema does not list, so unknown keys are
    // refused here.
    if (!property || tuzValueType(property) != XVALUE_OBJECT)
        return false;
    // Only a single type name is understood. A list of types, a nested object or an array type
    // makes the member unfit.
    const xvalue *typeValue = tuzValueObjectGet(property, view("type"));
    xstrview type{};
    if (!typeValue || tuzValueType(typeValue) != XVALUE_STRING || !tuzValueGetString(typeValue, &type))
        return false;
    bool fits;
    if (textIs(type, "string"))
        fits = stringFits(property, value);
    else if (textIs(type, "boolean"))
        fits = tuzValueType(value) == XVALUE_BOOL;
    else if (textIs(type, "integer"))
        fits = numberFits(property, value, true);
    else if (textIs(type, "number"))
        fits = numberFits(property, value, false);
    else
        fits = false;
    return fits && enumFits(property, value);
}

/* The strict check of a reply against the requested schema. */
bool replyFits(const xvalue *schema, const xvalue *reply)
{
    const xvalue *properties = tuzValueObjectGet(schema, view("properties"));
    const xvalue *required = tuzValueObjectGet(schema, view("required"));
    if (tuzValueCount(reply) > kMaxReplyMembers || !properties || tuzValueType(properties) != XVALUE_OBJECT ||
        tuzValueCount(properties) > kMaxReplyMembers || (required && tuzValueType(required) != XVALUE_ARRAY))
        return false;
    // A required name that is missing from properties makes every reply fail: without the member
    // this loop refuses it, and with it memberFits gets a null property in the next loop.
    for (size_t i = 0; required && i < tuzValueCount(required); i++) {
        const xvalue *name = tuzValueArrayGet(required, i);
        xstrview text{};
        if (tuzValueType(name) != XVALUE_STRING || !tuzValueGetString(name, &text) ||
            !tuzValueObjectGet(reply, text))
            return false;
    }
    for (size_t i = 0; i < tuzValueCount(reply); i++) {
        xstrview key{};
        const xvalue *value = tuzValueObjectAt(reply, i, &key);
        if (!memberFits(tuzValueObjectGet(properties, key), value))
            return false;
    }
    return true;
}

// Returns an object the caller must release, or null when it could not be built; buildAnswer turns
// that null into a failure.
xvalue *actionResult(const char *action)
{
    xvalue *result = tuzValueObject();
    if (result && !jsonSetString(result, "action", action)) {
        tuzValueRelease(result);
        result = nullptr;
    }
    tuzClearError();
    return result;
}

/* The ask tool's reply text, owned; NULL when it refused or failed. */
char *askUser(tarn_mcp_client *client, const tarn_tool_context *context, const xvalue *params, uint64_t deadline)
{
    const xvalue *mode = tuzValueObjectGet(params, view("mode"));
    xstrview modeText{};
    const char *message = tarnArgsString(params, "message");
    const xvalue *schema = tuzValueObjectGet(params, view("requestedSchema"));
    // A missing mode counts as "form"; any other mode is not put to the user, and the null return
    // becomes a cancel.
    if ((mode && (tuzValueType(mode) != XVALUE_STRING || !tuzValueGetString(mode, &modeText) ||
                  !textIs(modeText, "form"))) ||
        !message || !schema)
        return nullptr;
    // The entry found below belongs to this generation of the catalog, so the reference is held
    // until the tool has run and its output has been copied.
    CatalogGeneration *catalog = agentCatalogRetain(context->pAgent);
    const CatalogEntry *ask = catalogFind(catalog, toolAliasResolve("ask"));
    Owned<char> schemaJson(compact(schema));
    char *reply = nullptr;
    if (ask && ask->execute && schemaJson.p && strlen(schemaJson.p) < kMaxSchemaJson &&
        strlen(message) < kMaxMessage) {
        tarn_text question{};
        tarn_text arguments{};
        bool built = textAppendFormat(&question, kQuestion, client->serverId, message, schemaJson.p) &&
                     textAppendString(&arguments, "{\"question\":") && tarnJsonStringWrite(&arguments, question.data) &&
                     textAppendByte(&arguments, '}');
        // The tool runs on a copy of the context, so the changed name and deadline do not leak
        // into the call that is still in flight.
        tarn_tool_context call = *context;
        call.sToolName = "ask";
        // The tool context writes "no deadline" as 0 where this module uses kNever, hence the
        // conversion. The earlier limit then wins: a context at 5000 and a request at 3000 give
        // 3000, while an unlimited request leaves 5000 alone.
        uint64_t until = deadline == kNever ? 0 : deadline;
        if (call.uDeadline == 0 || (until && until < call.uDeadline))
            call.uDeadline = until;
        tarn_tool_output output;
        tarnToolOutputInit(&output);
        tarn_error scratch;
        tarnErrorInit(&scratch);
        // The content is copied because the output that owns it is torn down a few lines below.
        if (built && ask->execute(ask->userData, &call, arguments.data, &output, &scratch) == TARN_RESULT_OK &&
            output.bSuccess && output.sContent)
            reply = copyString(output.sContent);
        tarnToolOutputUnit(&output);
        textUnit(&question);
        textUnit(&arguments);
    }
    catalogRelease(catalog);
    tuzClearError();
    return reply;
}

/* The answer text of one server request, with its result or error. */
bool buildAnswer(tarn_mcp_client *client, const xvalue *id, const char *method, const xvalue *message,
                 uint64_t deadline, tarn_text *out)
{
    // The id is echoed as JSON, so a string id keeps its quotes and a number stays bare, as the
    // server needs to match it. After a false return, out may hold half an answer and the caller
    // must drop it.
    Owned<char> idJson(compact(id));
    if (!idJson.p || !textAppendString(out, "{\"jsonrpc\":\"2.0\",\"id\":") || !textAppendString(out, idJson.p))
        return false;
    const tarn_tool_context *context = client->toolContext;
    if (strcmp(method, "ping") == 0)
        return textAppendString(out, ",\"result\":{}}");
    if (strcmp(method, "roots/list") == 0) {
        // Without a workspace the server gets an empty list, not an error.
        if (!context || !context->sWorkspaceRoot || !*context->sWorkspaceRoot)
            return textAppendString(out, ",\"result\":{\"roots\":[]}}");
        Owned<char> uri(mcpFileUri(context->sWorkspaceRoot));
        return uri.p && textAppendString(out, ",\"result\":{\"roots\":[{\"uri\":") &&
               tarnJsonStringWrite(out, uri.p) && textAppendString(out, ",\"name\":\"Current project\"}]}}");
    }
    if (strcmp(method, "elicitation/create") == 0) {
        const xvalue *params = tuzValueObjectGet(message, view("params"));
        xvalue *result = tarnMcpElicit(client, params, deadline);
        Owned<char> text(result ? compact(result) : nullptr);
        tuzValueRelease(result);
        return text.p && textAppendString(out, ",\"result\":") && textAppendString(out, text.p) &&
               textAppendByte(out, '}');
    }
    // -32601 is JSON-RPC's "method not found". The server gets a proper answer and this still
    // returns true, so our own request goes on waiting.
    return textAppendString(out, ",\"error\":{\"code\":-32601,\"message\":\"Client method is not supported\"}}");
}

}  // namespace

char *mcpFileUri(const char *path)
{
    tarn_text out{};
    const char *prefix = strncmp(path, "\\\\", 2) == 0 ? "file:" : path[0] == '/' ? "file://" : "file:///";
    bool ok = textAppendString(&out, prefix);
    // Stopping at the NUL also matters to strchr below, which would find the terminator of its set
    // if asked for a zero byte.
    for (const char *p = path; ok && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\')
            ok = textAppendByte(&out, '/');
        else if (isalnum(c) || strchr("-./:_~", c))
            ok = textAppendByte(&out, static_cast<char>(c));
        else
            ok = textAppendFormat(&out, "%%%02X", c);
    }
    if (!ok) {
        textUnit(&out);
        return nullptr;
    }
    return out.data;
}

}  // namespace tarn

using namespace tarn;

xvalue *tarn::tarnMcpElicit(tarn_mcp_client *client, const xvalue *params, uint64_t deadline)
{
    const tarn_tool_context *context = client ? client->toolContext : nullptr;
    if (!context || !context->pAgent || !params || tuzValueType(params) != XVALUE_OBJECT)
        return actionResult("cancel");
    Owned<char> reply(askUser(client, context, params, deadline));
    if (!reply.p)
        return actionResult("cancel");
    // Only the exact word counts. "cancel" needs no test of its own: it is not a JSON object and
    // so ends as a cancel below.
    if (strcmp(reply.p, "decline") == 0)
        return actionResult("decline");
    xvalue *parsed = tarnArgsParse(reply.p);
    tuzClearError();
    const xvalue *schema = tuzValueObjectGet(params, view("requestedSchema"));
    if (!parsed || tuzValueType(parsed) != XVALUE_OBJECT || tuzValueType(schema) != XVALUE_OBJECT ||
        !replyFits(schema, parsed)) {
        tuzValueRelease(parsed);
        return actionResult("cancel");
    }
    xvalue *result = actionResult("accept");
    // On success the content member takes parsed over, so releasing the result frees both.
    if (!result || !tuzValueObjectSetNew(result, view("content"), parsed)) {
        tuzValueRelease(parsed);
        tuzValueRelease(result);
        tuzClearError();
        return actionResult("cancel");
    }
    return result;
}

bool tarn::tarnMcpServeClientRequest(tarn_mcp_client *client, const xvalue *message, uint64_t deadline,
                                     tarn_error *error)
{
    const xvalue *id = tarnArgsMember(message, "id");
    xstrview idText{};
    bool idValid = false;
    if (id && (tuzValueType(id) == XVALUE_INT || tuzValueType(id) == XVALUE_UINT))
        idValid = true;
    else if (id && tuzValueType(id) == XVALUE_STRING && tuzValueGetString(id, &idText))
        idValid = idText.Size >= 1 && idText.Size <= 128 && !memchr(idText.Data, '\0', idText.Size);
    const char *method = tarnArgsString(message, "method");
    const char *version = tarnArgsString(message, "jsonrpc");
    if (!idValid || !method || !version || strcmp(version, "2.0") != 0) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP server sent a malformed request");
        return false;
    }
    // tarnMcpRequest resets this count for each of our requests. Pings count too, and the request
    // that passes the limit is refused without an answer, which ends our request as well.
    if (++client->serverRequests > kMcpServerRequests) {
        tarnErrorSet(error, TARN_ERROR_LIMIT, "Too many MCP client requests in one operation");
        return false;
    }
    tarn_text text{};
    if (!buildAnswer(client, id, method, message, deadline, &text)) {
        textUnit(&text);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to answer MCP server request");
        return false;
    }
    bool sent;
    if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP) {
        sent = mcpHttpAnswer(client, text.data, error);
    } else {
        // The newline ends a message on stdio, so it is added for this transport only. No cancel
        // handle is passed; the deadline alone bounds the write.
        sent = textAppendByte(&text, '\n') && mcpStdioWrite(client, text.data, text.size, nullptr, deadline);
        if (!sent)
            tarnErrorSet(error, TARN_ERROR_IO, "failed to answer MCP server request");
    }
    textUnit(&text);
    return sent;
}
