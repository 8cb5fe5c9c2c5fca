/* The chat-completions dialect of OPENAI_COMPAT and GLM: the body with its
 * member order, messages serialized into the client's wire-prefix cache so a
 * growing conversation re-serializes only its new messages, the chunk
 * reader shared by streamed chunks and whole bodies, and the provider error
 * extraction. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

#include <tuz/json.h>

#include <stdio.h>

namespace pova {

namespace {

// Differences in the wire format, worked out once per build. With glm set the other two stay
// false, because chatFlags does not look at the profile then.
struct ChatFlags {
    bool glm;
    bool maxCompletionTokens;
    bool developerRole;
};

ChatFlags chatFlags(const DialectClient &client)
{
    ChatFlags f = {};
    f.glm = client.provider == POVA_PROVIDER_GLM;
    // Capabilities count only when the client has a profile; without one the older field name
    // max_tokens and the role name "system" are used.
    if (!f.glm && client.hasProfile) {
        f.maxCompletionTokens = client.capabilities & POVA_CAP_MAX_COMPLETION_TOKENS;
        f.developerRole = client.capabilities & POVA_CAP_DEVELOPER_ROLE;
    }
    return f;
}

// Null marks an unknown role, which writeMessage turns into an error instead of sending it.
const char *roleName(pova_role role, const ChatFlags &f)
{
    switch (role) {
    case POVA_ROLE_SYSTEM:
        return f.developerRole ? "developer" : "system";
    case POVA_ROLE_USER:
        return "user";
    case POVA_ROLE_ASSISTANT:
        return "assistant";
    case POVA_ROLE_TOOL:
        return "tool";
    default:
        return nullptr;
    }
}

// Reasoning parts and thinking signatures are left out of the content. writeParts applies this
// test in each of its passes, so the chosen shape and the written parts agree.
bool counted(const pova_part &p) { return p.eKind != POVA_PART_REASONING && !isThinkingSignature(p); }

/* "data:" + media type + ";base64," + the bytes, as a JSON string. */
void dataUrl(TextBuffer &b, const pova_part &p, const char *fallbackType)
{
    const char *type = nonEmpty(p.sMediaType) ? p.sMediaType : fallbackType;
    bufferAppend(b, "\"data:");
    bufferEscaped(b, type, strlen(type));
    bufferAppend(b, ";base64,");
    bufferBase64(b, p.pData, p.iDataSize);
    bufferAppend(b, "\"");
}

// Writes one element of a content array. On false, b may hold a partial message, so the caller
// must not send it.
bool writePart(TextBuffer &b, const pova_part &p, pova_error *err)
{
    switch (p.eKind) {
    case POVA_PART_TEXT:
        bufferAppend(b, "{\"type\":\"text\",\"text\":");
        bufferString(b, p.sText);
        bufferAppend(b, "}");
        return true;
    case POVA_PART_IMAGE:
        // A URL wins when the part has both a URL and bytes; the bytes are then ignored.
        if (!nonEmpty(p.sSourceUrl) && !p.pData)
            return invalid(err, "image part has neither bytes nor URL");
        bufferAppend(b, "{\"type\":\"image_url\",\"image_url\":{\"url\":");
        if (nonEmpty(p.sSourceUrl))
            bufferString(b, p.sSourceUrl);
        else
            dataUrl(b, p, "application/octet-stream");
        if (nonEmpty(p.sDetail)) {
            bufferAppend(b, ",\"detail\":");
            bufferString(b, p.sDetail);
        }
        bufferAppend(b, "}}");
        return true;
    case POVA_PART_AUDIO: {
        if (!p.pData || !nonEmpty(p.sMediaType))
            return invalid(err, "audio part requires bytes and a media type");
        // The format is the media type's second half: "audio/wav" becomes "wav". Without a slash
        // the whole string is used.
        const char *slash = strchr(p.sMediaType, '/');
        bufferAppend(b, "{\"type\":\"input_audio\",\"input_audio\":{\"data\":\"");
        bufferBase64(b, p.pData, p.iDataSize);
        bufferAppend(b, "\",\"format\":");
        bufferString(b, slash ? slash + 1 : p.sMediaType);
        bufferAppend(b, "}}");
        return true;
    }
    case POVA_PART_FILE:
        if (!p.pData || !nonEmpty(p.sMediaType))
            return invalid(err, "file part requires bytes and a media type");
        bufferAppend(b, "{\"type\":\"file\",\"file\":{\"filename\":");
        bufferString(b, p.sMediaType);
        bufferAppend(b, ",\"file_data\":");
        dataUrl(b, p, p.sMediaType);
        bufferAppend(b, "}}");
        return true;
    case POVA_PART_NATIVE:
        // Goes out unescaped as raw JSON, so the text must itself be one valid JSON value. A null
        // text becomes an empty object.
        bufferAppend(b, p.sText ? p.sText : "{}");
        return true;
    default:
        return invalid(err, "message part has an unsupported kind");
    }
}

// Chooses among three shapes: an empty string when nothing counts, a single string when every
// counted part is text, and an array as soon as one is not.
bool writeParts(TextBuffer &b, const pova_message &m, pova_error *err)
{
    bool any = false, array = false;
    for (size_t i = 0; i < m.iPartCount; i++) {
        if (!counted(m.pParts[i]))
            continue;
        any = true;
        array = array || m.pParts[i].eKind != POVA_PART_TEXT;
    }
    if (!any) {
        bufferAppend(b, "\"\"");
        return true;
    }
    // Text parts are joined with nothing between them: "Hello " and "world" become "Hello world".
    // Parts with a null text add nothing.
    if (!array) {
        bufferAppend(b, "\"");
        for (size_t i = 0; i < m.iPartCount; i++)
            if (counted(m.pParts[i]) && m.pParts[i].sText)
                bufferEscaped(b, m.pParts[i].sText, strlen(m.pParts[i].sText));
        bufferAppend(b, "\"");
        return true;
    }
    bufferAppend(b, "[");
    // The index cannot decide the comma because parts may be skipped. For reasoning, text, image,
    // the text at index 1 is the first element written.
    bool first = true;
    for (size_t i = 0; i < m.iPartCount; i++) {
        if (!counted(m.pParts[i]))
            continue;
        if (!first)
            bufferAppend(b, ",");
        first = false;
        if (!writePart(b, m.pParts[i], err))
            return false;
    }
    bufferAppend(b, "]");
    return true;
}

// Appends one message object. Its bytes must depend only on the message and the flags, since
// chatBuildPrefix keeps them and reuses them in later bodies.
bool writeMessage(TextBuffer &b, const pova_message &m, const ChatFlags &f, pova_error *err)
{
    const char *role = roleName(m.eRole, f);
    if (!role)
        return invalid(err, "message has an invalid role");
    bufferAppend(b, "{\"role\":");
    bufferString(b, role);
    if (m.eRole == POVA_ROLE_TOOL) {
        if (!nonEmpty(m.sToolCallId))
            return invalid(err, "tool message is missing tool_call_id");
        bufferAppend(b, ",\"tool_call_id\":");
        bufferString(b, m.sToolCallId);
    }
    bool assistant = m.eRole == POVA_ROLE_ASSISTANT;
    // Earlier reasoning is sent back only to GLM and only on assistant messages.
    if (f.glm && assistant && nonEmpty(m.sReasoningContent)) {
        bufferAppend(b, ",\"reasoning_content\":");
        bufferString(b, m.sReasoningContent);
    }
    bool calls = assistant && m.iToolCallCount;
    if (calls) {
        bufferAppend(b, ",\"tool_calls\":[");
        for (size_t i = 0; i < m.iToolCallCount; i++) {
            const pova_tool_call &c = m.pToolCalls[i];
            if (!nonEmpty(c.sName))
                return invalid(err, "assistant tool call is missing its function name");
            bufferAppend(b, i ? ",{\"id\":" : "{\"id\":");
            bufferString(b, c.sId);
            bufferAppend(b, ",\"type\":\"function\",\"function\":{\"name\":");
            bufferString(b, c.sName);
            bufferAppend(b, ",\"arguments\":");
            // Arguments travel as a JSON string that contains JSON, so they are quoted and
            // escaped: {"a":1} is sent as "{\"a\":1}". Missing arguments become the string "{}".
            bufferString(b, c.sArgumentsJson ? c.sArgumentsJson : "{}");
            bufferAppend(b, "}}");
        }
        bufferAppend(b, "]");
    }
    bufferAppend(b, ",\"content\":");
    // Parts take precedence over sContent. An assistant message that has tool calls but no content
    // sends null rather than an empty string.
    if (m.iPartCount) {
        if (!writeParts(b, m, err))
            return false;
    } else if (calls && !m.sContent) {
        bufferAppend(b, "null");
    } else {
        bufferString(b, m.sContent);
    }
    bufferAppend(b, "}");
    return true;
}

// The texts carry their own quotes, so writeTools can append them raw. Null for the NAMED choice
// tells it to write the object form with the function's name; unknown values fall back to auto.
const char *choiceName(const pova_request *r)
{
    switch (r->eToolChoice) {
    case POVA_TOOL_CHOICE_NONE:
        return "\"none\"";
    case POVA_TOOL_CHOICE_REQUIRED:
        return "\"required\"";
    case POVA_TOOL_CHOICE_NAMED:
        return nullptr;
    default:
        return "\"auto\"";
    }
}

void writeTools(TextBuffer &b, const pova_request *r, const ChatFlags &f)
{
    bufferAppend(b, ",\"tools\":[");
    for (size_t i = 0; i < r->iToolCount; i++) {
        const pova_tool &t = r->pTools[i];
        bufferAppend(b, i ? ",{\"type\":\"function\",\"function\":{\"name\":" : "{\"type\":\"function\",\"function\":{\"name\":");
        bufferString(b, t.sName);
        bufferAppend(b, ",\"description\":");
        bufferString(b, t.sDescription);
        bufferAppend(b, ",\"parameters\":");
        // The schema is inserted as raw JSON, not as a string, so it has to be valid already when
        // the body is built.
        bufferAppend(b, toolSchema(t));
        if (t.bStrict && !f.glm)
            bufferAppend(b, ",\"strict\":true");
        bufferAppend(b, "}}");
    }
    bufferAppend(b, "],\"tool_choice\":");
    if (const char *choice = choiceName(r)) {
        bufferAppend(b, choice);
    } else {
        bufferAppend(b, "{\"type\":\"function\",\"function\":{\"name\":");
        bufferString(b, r->sNamedTool);
        bufferAppend(b, "}}");
    }
    // The two members exclude each other: GLM gets tool_stream, and bParallelToolCalls has no
    // effect on its body.
    if (f.glm)
        bufferAppend(b, ",\"tool_stream\":true");
    else
        bufferAppend(b, r->bParallelToolCalls ? ",\"parallel_tool_calls\":true" : ",\"parallel_tool_calls\":false");
}

void writeHead(TextBuffer &b, const char *model)
{
    bufferAppend(b, "{\"model\":");
    bufferString(b, model);
    bufferAppend(b, ",\"messages\":[");
}

/* Everything after the message list, which b already holds. */
char *writeTail(TextBuffer &b, const DialectClient &client, const pova_request *r, const ChatFlags &f,
                pova_error *err)
{
    bufferAppend(b, "]");
    // store is switched off by default. It is left out when the extra body sets it, so the object
    // does not carry the member twice.
    if (!extraBodyHasStore(r))
        bufferAppend(b, ",\"store\":false");
    // A cap of 0 means no limit was given, and the member is left out.
    if (uint32_t cap = maxOutputTokens(client, r)) {
        bufferAppend(b, f.maxCompletionTokens ? ",\"max_completion_tokens\":" : ",\"max_tokens\":");
        bufferUnsigned(b, cap);
    }
    writeSampling(b, r);
    if (nonEmpty(r->sStop)) {
        bufferAppend(b, ",\"stop\":");
        bufferString(b, r->sStop);
    }
    if (r->eJsonMode == POVA_JSON_OBJECT)
        bufferAppend(b, ",\"response_format\":{\"type\":\"json_object\"}");
    const char *effort;
    if (!reasoningEffort(client, r, &effort, err)) {
        bufferFree(b);
        return nullptr;
    }
    // GLM gets a plain switch: whichever effort was resolved, only its presence matters. Other
    // providers receive the effort text itself. A null effort writes neither member.
    if (effort && f.glm) {
        bufferAppend(b, ",\"thinking\":{\"type\":\"enabled\",\"clear_thinking\":false}");
    } else if (effort) {
        bufferAppend(b, ",\"reasoning_effort\":");
        bufferString(b, effort);
    }
    if (r->iToolCount)
        writeTools(b, r, f);
    // Extra members go in while the object is still open; the branches below add the stream
    // members and the closing brace.
    spliceExtraBody(b, r);
    if (!r->bStream)
        bufferAppend(b, "}");
    else if (f.glm)
        bufferAppend(b, ",\"stream\":true}");
    else
        bufferAppend(b, ",\"stream\":true,\"stream_options\":{\"include_usage\":true}}");
    return finishBody(b, err);
}

/* The checks before any message is written; the model or NULL. */
const char *checkRequest(const DialectClient &client, const pova_request *r, size_t cached, pova_error *err)
{
    const char *model = requestModel(client, r, err);
    if (!model || !checkMessages(r, err))
        return nullptr;
    // More cached messages than the request holds means the cached text can't be a prefix of this
    // list. chatBuild passes 0 and so never fails here.
    if (cached > r->iMessageCount) {
        invalid(err, "prefix count exceeds the message count");
        return nullptr;
    }
    // spliceExtraBody merges this text into the body, so malformed JSON would break the whole
    // request.
    if (nonEmpty(r->sExtraBodyJson) && !jsonObjectValid(r->sExtraBodyJson)) {
        invalid(err, "extra body JSON is not a valid JSON object");
        return nullptr;
    }
    return checkTools(r, err) ? model : nullptr;
}

/* Appends messages [from, count) to the list that starts at offset base of
 * text; *stableLength is the text's length after message stable - 1 (or
 * before the first when stable is from). */
bool writeMessages(TextBuffer &text, size_t base, const pova_request *r, size_t from, size_t stable,
                   size_t *stableLength, const ChatFlags &f, pova_error *err)
{
    *stableLength = text.length;
    for (size_t i = from; i < r->iMessageCount; i++) {
        // base marks where the list begins, so the first message gets no comma. It is 0 for the
        // cache text, which holds messages only, and the length of the head when the body is built
        // directly.
        if (text.length > base)
            bufferAppend(text, ",");
        if (!writeMessage(text, r->pMessages[i], f, err))
            return false;
        if (i + 1 == stable)
            *stableLength = text.length;
    }
    // Appends don't report failure one by one; the buffer remembers it, and a single check after
    // the loop is enough.
    if (text.failed) {
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to build request JSON");
        return false;
    }
    return true;
}

// Serializes only the messages after the cached ones, then copies the whole list into a fresh
// body. With 5 messages, 2 cached and iStableMessages 3, it writes indexes 2 to 4, notes the
// length after index 2, sends all five and leaves 3 in the cache.
char *chatBuildPrefix(const DialectClient &client, const pova_request *request, PrefixCache &cache, size_t cached,
                      pova_error *err)
{
    const char *model = checkRequest(client, request, cached, err);
    if (!model)
        return nullptr;
    // The cache keeps exactly the stable messages: text serialized past
    // them is cut off again, so the next build resumes where the count says.
    size_t stable = request->iStableMessages < request->iMessageCount ? request->iStableMessages
                                                                      : request->iMessageCount;
    // The cache cannot shrink below what it holds, because only the total length of the cached
    // text is known and not where each message ends.
    if (stable < cached)
        stable = cached;
    ChatFlags f = chatFlags(client);
    size_t stableLength = 0;
    if (!writeMessages(cache.text, 0, request, cached, stable, &stableLength, f, err))
        return nullptr;
    TextBuffer b = {};
    // One growth to the size of the messages instead of a doubling chain
    // that copies them again and again.
    bufferReserve(b, cache.text.length + 1024);
    writeHead(b, model);
    bufferAppend(b, cache.text.data, cache.text.length);
    char *body = writeTail(b, client, request, f, err);
    if (!body)
        return nullptr;
    // The cut comes after the body has copied the full text. Text length and message count must
    // change together: the next build appends at this length and starts at this message.
    cache.text.length = stableLength;
    if (cache.text.data)
        cache.text.data[stableLength] = '\0';
    cache.messages = stable;
    return body;
}

// Builds without a cache, writing the messages straight into the body buffer.
char *chatBuild(const DialectClient &client, const pova_request *request, pova_error *err)
{
    const char *model = checkRequest(client, request, 0, err);
    if (!model)
        return nullptr;
    ChatFlags f = chatFlags(client);
    TextBuffer b = {};
    writeHead(b, model);
    size_t unused = 0;
    // The list starts right after the head, so the current length serves as base. The stable
    // length has no use here.
    if (!writeMessages(b, b.length, request, 0, 0, &unused, f, err)) {
        bufferFree(b);
        return nullptr;
    }
    return writeTail(b, client, request, f, err);
}

/* ---- Reading ---- */

/* An "error" member's details into the call's error; always false. */
bool extractError(Assembly &call, const xvalue *root)
{
    const xvalue *e = member(root, "error");
    pova_error *err = call.error;
    const char *text;
    size_t length;
    if (memberText(e, "message", &text, &length) || memberText(root, "message", &text, &length))
        setProviderField(err->sProviderMessage, text, length);
    else if (e && tuzValueType(e) == XVALUE_STRING && memberText(root, "error", &text, &length))
        setProviderField(err->sProviderMessage, text, length);
    if (memberText(e, "type", &text, &length) || memberText(root, "type", &text, &length))
        setProviderField(err->sProviderType, text, length);
    const xvalue *code = member(e, "code");
    // An explicit null inside the error object counts as missing, so a code at the root is still
    // found.
    if (!code || tuzValueType(code) == XVALUE_NULL)
        code = member(root, "code");
    if (code && tuzValueType(code) == XVALUE_STRING) {
        xstrview view;
        if (tuzValueGetString(code, &view))
            setProviderField(err->sProviderCode, view.Data, view.Size);
    } else if (code && (tuzValueType(code) == XVALUE_INT || tuzValueType(code) == XVALUE_UINT)) {
        // Numeric codes are stored as text, 1113 as "1113". The longest 64-bit value takes 20
        // characters plus the terminator, so 24 bytes suffice.
        char digits[24];
        int64 i = 0;
        uint64 u = 0;
        int n = tuzValueType(code) == XVALUE_INT && tuzValueGetInt(code, &i)
                    ? snprintf(digits, sizeof digits, "%lld", static_cast<long long>(i))
                    : snprintf(digits, sizeof digits, "%llu",
                               static_cast<unsigned long long>(tuzValueGetUInt(code, &u) ? u : 0));
        setProviderField(err->sProviderCode, digits, static_cast<size_t>(n));
    }
    // Keeps a message that is already there, such as the one finishHttpError derives from the
    // status. The generic text applies when an error arrives inside a 2xx body or stream.
    if (!err->sMessage[0])
        povaErrorSet(err, POVA_ERROR_UPSTREAM, "provider returned an error");
    return false;
}

// Passes each call's pieces on under a slot number, so the fragments of one call that arrive in
// separate chunks are joined. Missing members stay empty deltas.
bool readToolCalls(Assembly &call, const xvalue *calls)
{
    size_t n = tuzValueCount(calls);
    for (size_t p = 0; p < n; p++) {
        const xvalue *c = tuzValueArrayGet(calls, p);
        // The array position is the fallback for calls without a usable index, as in whole bodies.
        // A chunk whose only element has index 2 goes to slot 2, not 0; a negative index is
        // ignored.
        size_t slot = p;
        const xvalue *index = member(c, "index");
        int64 i = -1;
        uint64 u = 0;
        if (index && tuzValueType(index) == XVALUE_INT && tuzValueGetInt(index, &i) && i >= 0)
            slot = static_cast<size_t>(i);
        else if (index && tuzValueType(index) == XVALUE_UINT && tuzValueGetUInt(index, &u))
            slot = u > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(u);
        const xvalue *function = member(c, "function");
        Delta id = {}, name = {}, arguments = {};
        memberText(c, "id", &id.text, &id.length);
        memberText(function, "name", &name.text, &name.length);
        memberText(function, "arguments", &arguments.text, &arguments.length);
        if (!povaResponseAppendToolDelta(call, slot, id, name, arguments))
            return false;
    }
    return true;
}

/* The first choice whose index is 0 or missing. */
const xvalue *firstChoice(const xvalue *root)
{
    const xvalue *choices = member(root, "choices");
    if (!choices || tuzValueType(choices) != XVALUE_ARRAY)
        return nullptr;
    size_t n = tuzValueCount(choices);
    for (size_t p = 0; p < n; p++) {
        const xvalue *c = tuzValueArrayGet(choices, p);
        const xvalue *index = member(c, "index");
        int64 i = 0;
        uint64 u = 0;
        bool other = index && ((tuzValueType(index) == XVALUE_INT && tuzValueGetInt(index, &i) && i != 0) ||
                               (tuzValueType(index) == XVALUE_UINT && tuzValueGetUInt(index, &u) && u != 0));
        if (!other)
            return c;
    }
    return nullptr;
}

// Streamed chunks carry "delta" and whole bodies "message" with the same members, so one reader
// serves both. The finish reason comes last, after the content of the same chunk has been applied.
bool readChoice(Assembly &call, const xvalue *choice)
{
    const xvalue *d = member(choice, "delta");
    if (!d || tuzValueType(d) != XVALUE_OBJECT)
        d = member(choice, "message");
    const char *text;
    size_t length;
    if (memberText(d, "refusal", &text, &length) && !recordRefusal(call, text, length))
        return false;
    if (memberText(d, "content", &text, &length) && !povaResponseAppendDelta(call, POVA_BLOCK_TEXT, text, length))
        return false;
    // Providers name this member differently. The first name that yields text is used and the
    // others are skipped, so reasoning sent under two names is not appended twice.
    if ((memberText(d, "reasoning_content", &text, &length) || memberText(d, "reasoning", &text, &length) ||
         memberText(d, "thinking", &text, &length)) &&
        !povaResponseAppendDelta(call, POVA_BLOCK_REASONING, text, length))
        return false;
    const xvalue *calls = member(d, "tool_calls");
    if (calls && tuzValueType(calls) == XVALUE_ARRAY && !readToolCalls(call, calls))
        return false;
    if (memberText(choice, "finish_reason", &text, &length) && !recordFinish(call, text, length))
        return false;
    return true;
}

// Missing or null usage is not an error, since a chunk may come without it. False comes only from
// recordUsage.
bool readUsage(Assembly &call, const xvalue *usage)
{
    if (!usage || tuzValueType(usage) != XVALUE_OBJECT)
        return true;
    pova_usage u = {};
    u.uInputTokens = memberCount(usage, "prompt_tokens");
    u.uOutputTokens = memberCount(usage, "completion_tokens");
    u.uTotalTokens = memberCount(usage, "total_tokens");
    u.uCachedInputTokens = memberCount(member(usage, "prompt_tokens_details"), "cached_tokens");
    u.uReasoningTokens = memberCount(member(usage, "completion_tokens_details"), "reasoning_tokens");
    // Falls back to a count placed directly in the usage object when the nested one is missing or
    // zero.
    if (!u.uReasoningTokens)
        u.uReasoningTokens = memberCount(usage, "reasoning_tokens");
    // All three main counts at zero are treated as no usage, so a placeholder block does not reach
    // recordUsage.
    if (!u.uInputTokens && !u.uOutputTokens && !u.uTotalTokens)
        return true;
    return recordUsage(call, u);
}

bool readChunk(Assembly &call, const xvalue *root)
{
    // A chunk with "error": null is an ordinary one; any other value turns it into a failure, even
    // under a 2xx status.
    const xvalue *error = member(root, "error");
    if (error && tuzValueType(error) != XVALUE_NULL)
        return extractError(call, root);
    const char *id, *model;
    size_t idLength, modelLength;
    memberText(root, "id", &id, &idLength);
    memberText(root, "model", &model, &modelLength);
    if (!setMetadata(call, id, model))
        return false;
    if (const xvalue *choice = firstChoice(root))
        if (!readChoice(call, choice))
            return false;
    if (!readUsage(call, member(root, "usage")))
        return false;
    // Set once the chunk has been applied in full. fillDiagnostics reports it as
    // bModelDataDelivered.
    call.modelData = true;
    return true;
}

/* Parses an object and runs the chunk reader; PARSE with message when the
 * text is not a JSON object. */
bool readObject(Assembly &call, const char *text, size_t length, const char *message)
{
    return withObject(call, text, length, message, [&](const xvalue *root) { return readChunk(call, root); });
}

// Handles one event and returns false to stop the stream. An event without data is skipped. The
// marker must be exactly the six bytes [DONE]; it is not JSON and has to be caught before the
// parser.
bool chatStreamEvent(Assembly &call, const SseEvent &event)
{
    if (!event.dataLength)
        return true;
    if (event.dataLength == 6 && memcmp(event.data, "[DONE]", 6) == 0) {
        call.terminal = true;
        return true;
    }
    // readStreamChunk gets the first try. On Declined the general parser reads the event again
    // from its start, so a declined event must not have been applied in part, or its text would
    // appear twice.
    switch (readStreamChunk(call, event.data, event.dataLength)) {
    case ChunkRead::Applied: return true;
    case ChunkRead::Failed: return false;
    case ChunkRead::Declined: break;
    }
    return readObject(call, event.data, event.dataLength, "invalid JSON in provider event stream");
}

bool chatParseResponse(Assembly &call, const char *body, size_t length)
{
    return readObject(call, body, length, "invalid JSON provider response");
}

// A body that is not JSON, such as a proxy's HTML page, is kept as the provider message so the
// caller still sees what came back. The false from extractError is ignored because the request has
// already failed.
void chatParseError(Assembly &call, const char *body, size_t length)
{
    xvalue *root = parseProviderJson(body, length);
    if (root)
        extractError(call, root);
    else
        setProviderField(call.error->sProviderMessage, body, length);
    tuzValueRelease(root);
}

// Connects the dialect to the rest of the library: finishSuccess and finishHttpError reach the
// readers through these pointers. The null entry means this dialect supplies no retry rule of its
// own.
const pova_dialect kChatDialect = {
    .name = "completions",
    .path = "/chat/completions",
    .headers = bearerHeaders,
    .build = chatBuild,
    .build_prefix = chatBuildPrefix,
    .stream_event = chatStreamEvent,
    .parse_response = chatParseResponse,
    .parse_error = chatParseError,
    .retryable_error = nullptr,
};

}  // namespace

// Returns a reference to a constant with static storage, so callers may keep its address, as each
// call does in its dialect field.
const pova_dialect &chatDialect() { return kChatDialect; }

}  // namespace pova
