/* The Messages dialect of ANTHROPIC: a separate system text, typed content
 * blocks, tool results grouped into user messages, signed thinking replayed
 * before the text it preceded, and answers whose usage figures grow over the
 * stream (a merge that only ever raises them). */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

#include <string_view>

namespace pova {

namespace {

// Sent verbatim as the anthropic-version header beside the key. The request fields and event names
// used below belong to the same wire format, so check them together when changing it.
constexpr const char *kVersion = "2023-06-01";

// Fills both headers or neither. A missing key or room for fewer than two fields is not an error:
// the method returns true with a count of 0. False means a text could not be copied. On success
// the copied texts pass to the caller through the fields array.
bool messagesHeaders(const DialectClient &client, HeaderField *fields, size_t capacity, size_t *count)
{
    *count = 0;
    if (!nonEmpty(client.apiKey) || capacity < 2)
        return true;
    char *key = nullptr, *version = nullptr;
    if (!copyText(client.apiKey, &key) || !copyText(kVersion, &version)) {
        // The version is copied last, so on failure the key is the one text that may already
        // exist. It is a secret, hence the wiping release through a temporary field.
        HeaderField partial[] = {{"x-api-key", key}};
        wipeHeaderFields(partial, 1);
        return false;
    }
    fields[0] = HeaderField{"x-api-key", key};
    fields[1] = HeaderField{"anthropic-version", version};
    *count = 2;
    return true;
}

bool messagesRetryable(const pova_error *err)
{
    // The type compared here is what the error branches of readEvent and readBody stored. The
    // field's own size bounds the comparison, and a null error counts as not retryable.
    return err && strncmp(err->sProviderType, "overloaded_error", sizeof err->sProviderType) == 0;
}

// Writes the source object shared by image, audio and document blocks. The media type goes through
// bufferString, which adds the quotes and escapes, while the base64 data is put between
// hand-written quotes because its alphabet holds nothing JSON must escape.
void base64Source(TextBuffer &b, const pova_part &p)
{
    bufferAppend(b, "{\"type\":\"base64\",\"media_type\":");
    bufferString(b, nonEmpty(p.sMediaType) ? p.sMediaType : "application/octet-stream");
    bufferAppend(b, ",\"data\":\"");
    bufferBase64(b, p.pData, p.iDataSize);
    bufferAppend(b, "\"}");
}

// Writes one complete block with no separator, so the caller places commas and brackets. The
// checks that can fail run before anything is appended for the part. Callers filter parts first,
// so reasoning and signature parts do not reach the switch.
bool writeBlock(TextBuffer &b, const pova_part &p, pova_error *err)
{
    switch (p.eKind) {
    case POVA_PART_TEXT:
        bufferAppend(b, "{\"type\":\"text\",\"text\":");
        bufferString(b, p.sText);
        bufferAppend(b, "}");
        return true;
    case POVA_PART_IMAGE:
        // A URL wins over bytes when a part has both; the bytes are needed only when there is no
        // URL.
        if (nonEmpty(p.sSourceUrl)) {
            bufferAppend(b, "{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":");
            bufferString(b, p.sSourceUrl);
            bufferAppend(b, "}}");
            return true;
        }
        if (!p.pData)
            return invalid(err, "image part has neither bytes nor URL");
        bufferAppend(b, "{\"type\":\"image\",\"source\":");
        base64Source(b, p);
        bufferAppend(b, "}");
        return true;
    case POVA_PART_AUDIO:
    case POVA_PART_FILE:
        if (!p.pData)
            return invalid(err, p.eKind == POVA_PART_AUDIO ? "audio part requires bytes" : "file part requires bytes");
        bufferAppend(b, p.eKind == POVA_PART_AUDIO ? "{\"type\":\"audio\",\"source\":"
                                                   : "{\"type\":\"document\",\"source\":");
        base64Source(b, p);
        bufferAppend(b, "}");
        return true;
    case POVA_PART_NATIVE:
        // Native text goes in raw, neither quoted nor escaped, so it must already be a complete
        // JSON value. A null text becomes an empty object to keep the array well formed.
        bufferAppend(b, p.sText ? p.sText : "{}");
        return true;
    default:
        return invalid(err, "message part has an unsupported kind");
    }
}

/* The provider refuses text blocks without a visible character, so such
 * text travels in no block at all. */
bool visible(const char *text)
{
    // Null and empty texts fall straight through to false. Only the six ASCII whitespace
    // characters count as blank, so a UTF-8 non-breaking space is taken as visible.
    for (; text && *text; text++)
        if (!strchr(" \t\n\r\f\v", *text))
            return true;
    return false;
}

/* Signatures are opaque texts, not JSON: outside an assistant's thinking
 * replay they have no block to travel in. */
bool sendable(const pova_part &p)
{
    return p.eKind != POVA_PART_REASONING && !isThinkingSignature(p) &&
           (p.eKind != POVA_PART_TEXT || visible(p.sText));
}

/* The user and tool-result content rule: no parts the text, one TEXT part
 * its text, else the sendable parts as blocks ("" when none). */
bool writeContent(TextBuffer &b, const pova_message &m, pova_error *err)
{
    // With parts present, sContent is not written here; writeAssistant differs, as it writes both.
    if (!m.iPartCount) {
        bufferString(b, m.sContent);
        return true;
    }
    if (m.iPartCount == 1 && m.pParts[0].eKind == POVA_PART_TEXT) {
        bufferString(b, m.pParts[0].sText);
        return true;
    }
    bool any = false;
    for (size_t i = 0; i < m.iPartCount; i++) {
        if (!sendable(m.pParts[i]))
            continue;
        // The opening bracket waits for the first part that is really sent. For an image, a blank
        // text and a visible text this gives "[", image, ",", text, and the blank part leaves no
        // stray comma.
        bufferAppend(b, any ? "," : "[");
        any = true;
        if (!writeBlock(b, m.pParts[i], err))
            return false;
    }
    // If every part was skipped, no bracket was opened, so an empty JSON string completes the
    // value instead.
    bufferAppend(b, any ? "]" : "\"\"");
    return true;
}

/* Whether a tool result has anything to carry: an empty result leaves out
 * its optional content instead of sending an empty text. */
bool resultHasContent(const pova_message &m)
{
    // Has to apply the same tests as writeContent. A single blank TEXT part fails sendable here,
    // so writeToolResult drops the content field before writeContent could write that text as a
    // plain string.
    if (!m.iPartCount)
        return visible(m.sContent);
    for (size_t i = 0; i < m.iPartCount; i++)
        if (sendable(m.pParts[i]))
            return true;
    return false;
}

/* Whether an assistant message writes any block: thinking, visible text,
 * another part or a tool call. One that writes none is left out, since the
 * provider refuses an empty text block and merges the turns around it. */
bool assistantHasBlocks(const pova_message &m)
{
    // These conditions mirror what writeAssistant emits, and the two must change together. If this
    // one is looser, a message with an empty content array goes out; if it is stricter, a turn
    // with real blocks is lost.
    if (m.iToolCallCount || visible(m.sContent))
        return true;
    for (size_t i = 0; i < m.iPartCount; i++)
        if (isThinkingSignature(m.pParts[i]) || sendable(m.pParts[i]))
            return true;
    return false;
}

// Emits the parts in their order, then sContent, then the tool calls, all in one content array.
// writeMessages calls it only after assistantHasBlocks, so the array has at least one block.
bool writeAssistant(TextBuffer &b, const pova_message &m, pova_error *err)
{
    bufferAppend(b, "{\"role\":\"assistant\",\"content\":[");
    bool any = false;
    // Shared by all three sections, so a comma falls between blocks even where one section ends
    // and the next begins.
    auto separate = [&]() {
        if (any)
            bufferAppend(b, ",");
        any = true;
    };
    for (size_t i = 0; i < m.iPartCount; i++) {
        const pova_part &p = m.pParts[i];
        // Reasoning parts are passed over here because their text is written when the signature
        // after them is reached. Reasoning without a signature is therefore not replayed.
        if (!isThinkingSignature(p) && !sendable(p))
            continue;
        separate();
        if (isThinkingSignature(p)) {
            // A signature belongs to the reasoning part directly before it. Parts of reasoning "a"
            // and signature "s" become one thinking block holding both; a signature with no such
            // neighbour takes the message's sReasoningContent instead.
            bool afterReasoning = i > 0 && m.pParts[i - 1].eKind == POVA_PART_REASONING;
            bufferAppend(b, "{\"type\":\"thinking\",\"thinking\":");
            bufferString(b, afterReasoning ? m.pParts[i - 1].sText : m.sReasoningContent);
            bufferAppend(b, ",\"signature\":");
            bufferString(b, p.sText);
            bufferAppend(b, "}");
        } else if (!writeBlock(b, p, err)) {
            return false;
        }
    }
    if (visible(m.sContent)) {
        separate();
        bufferAppend(b, "{\"type\":\"text\",\"text\":");
        bufferString(b, m.sContent);
        bufferAppend(b, "}");
    }
    for (size_t i = 0; i < m.iToolCallCount; i++) {
        const pova_tool_call &c = m.pToolCalls[i];
        separate();
        bufferAppend(b, "{\"type\":\"tool_use\",\"id\":");
        bufferString(b, c.sId);
        bufferAppend(b, ",\"name\":");
        bufferString(b, c.sName);
        bufferAppend(b, ",\"input\":");
        // Arguments are already JSON and are inserted as an object, not as a quoted string; null
        // stands for a call without arguments.
        bufferAppend(b, c.sArgumentsJson ? c.sArgumentsJson : "{}");
        bufferAppend(b, "}");
    }
    bufferAppend(b, "]}");
    return true;
}

// The call id ties the result to the tool_use block with the same id. This writes a block, not a
// message: writeMessages supplies the user message around it.
bool writeToolResult(TextBuffer &b, const pova_message &m, pova_error *err)
{
    bufferAppend(b, "{\"type\":\"tool_result\",\"tool_use_id\":");
    bufferString(b, m.sToolCallId);
    if (resultHasContent(m)) {
        bufferAppend(b, ",\"content\":");
        if (!writeContent(b, m, err))
            return false;
    }
    bufferAppend(b, "}");
    return true;
}

// Turns the message list into the elements of the messages array, folding neighbouring tool
// results into one user message. An assistant turn with two calls, two tool results and a user
// text come out as three messages: assistant, user with two tool_result blocks, user.
bool writeMessages(TextBuffer &b, const pova_request *r, pova_error *err)
{
    // "first" is true until a message has been written and decides the comma between messages;
    // "group" is true while a user message of tool results is still open.
    bool first = true, group = false;
    for (size_t i = 0; i < r->iMessageCount; i++) {
        const pova_message &m = r->pMessages[i];
        // Skipping comes before the group is closed, so a system message or empty assistant turn
        // between two tool results does not split them. System text is left to writeSystemText.
        if (m.eRole == POVA_ROLE_SYSTEM || (m.eRole == POVA_ROLE_ASSISTANT && !assistantHasBlocks(m)))
            continue;
        if (m.eRole == POVA_ROLE_TOOL) {
            // Inside an open group the comma separates blocks. Otherwise a new user message opens,
            // with a leading comma unless it is the first message.
            if (group)
                bufferAppend(b, ",");
            else
                bufferAppend(b, first ? "{\"role\":\"user\",\"content\":[" : ",{\"role\":\"user\",\"content\":[");
            group = true;
            first = false;
            if (!writeToolResult(b, m, err))
                return false;
            continue;
        }
        // Any other message ends the run of tool results, and the open array and object must be
        // closed before the comma for the next message.
        if (group)
            bufferAppend(b, "]}");
        group = false;
        if (!first)
            bufferAppend(b, ",");
        first = false;
        if (m.eRole == POVA_ROLE_ASSISTANT) {
            if (!writeAssistant(b, m, err))
                return false;
        } else if (m.eRole == POVA_ROLE_USER) {
            bufferAppend(b, "{\"role\":\"user\",\"content\":");
            if (!writeContent(b, m, err))
                return false;
            bufferAppend(b, "}");
        } else {
            return invalid(err, "message has an invalid role");
        }
    }
    // A list that ends with tool results leaves its group open, since no later message closed it.
    if (group)
        bufferAppend(b, "]}");
    return true;
}

// Appends the tools array and the tool_choice that goes with it. messagesBuild calls this only
// when there are tools, so a request without them carries neither field.
void writeTools(TextBuffer &b, const pova_request *r)
{
    bufferAppend(b, ",\"tools\":[");
    for (size_t i = 0; i < r->iToolCount; i++) {
        const pova_tool &t = r->pTools[i];
        bufferAppend(b, i ? ",{\"name\":" : "{\"name\":");
        bufferString(b, t.sName);
        bufferAppend(b, ",\"description\":");
        bufferString(b, t.sDescription);
        bufferAppend(b, ",\"input_schema\":");
        // The schema is inserted as raw JSON, unlike the name and description, which are escaped
        // as strings.
        bufferAppend(b, toolSchema(t));
        bufferAppend(b, "}");
    }
    bufferAppend(b, "],\"tool_choice\":");
    switch (r->eToolChoice) {
    case POVA_TOOL_CHOICE_NONE:
        bufferAppend(b, "{\"type\":\"none\"}");
        break;
    // The wire word for "must call some tool" is "any"; a choice the switch does not list falls
    // back to "auto".
    case POVA_TOOL_CHOICE_REQUIRED:
        bufferAppend(b, "{\"type\":\"any\"}");
        break;
    case POVA_TOOL_CHOICE_NAMED:
        bufferAppend(b, "{\"type\":\"tool\",\"name\":");
        bufferString(b, r->sNamedTool);
        bufferAppend(b, "}");
        break;
    default:
        bufferAppend(b, "{\"type\":\"auto\"}");
    }
}

// Builds the whole request body and returns the text from finishBody, or null on failure. Optional
// fields bring their own leading comma, which works because model and max_tokens always come
// first.
char *messagesBuild(const DialectClient &client, const pova_request *r, pova_error *err)
{
    const char *model = requestModel(client, r, err);
    // Everything is checked before the buffer exists, so this exit has nothing to free; a failure
    // in writeMessages must release the buffer.
    if (!model || !checkMessages(r, err) || !checkTools(r, err))
        return nullptr;
    TextBuffer b = {};
    bufferAppend(b, "{\"model\":");
    bufferString(b, model);
    bufferAppend(b, ",\"max_tokens\":");
    bufferUnsigned(b, maxOutputTokens(client, r));
    writeSystemText(b, r, ",\"system\":");
    bufferAppend(b, ",\"messages\":[");
    if (!writeMessages(b, r, err)) {
        bufferFree(b);
        return nullptr;
    }
    bufferAppend(b, "]");
    if (r->iToolCount)
        writeTools(b, r);
    writeSampling(b, r);
    if (nonEmpty(r->sStop)) {
        bufferAppend(b, ",\"stop_sequences\":[");
        bufferString(b, r->sStop);
        bufferAppend(b, "]");
    }
    // A budget of 0 means thinking is not requested, and the field is left out entirely.
    if (r->uReasoningBudgetTokens) {
        bufferAppend(b, ",\"thinking\":{\"type\":\"enabled\",\"budget_tokens\":");
        bufferUnsigned(b, r->uReasoningBudgetTokens);
        bufferAppend(b, "}");
    }
    // Runs while the outer object is still open, so extra members can join it; the closing brace
    // follows in the next append.
    spliceExtraBody(b, r);
    bufferAppend(b, r->bStream ? ",\"stream\":true}" : "}");
    return finishBody(b, err);
}

/* ---- Reading ---- */

bool overflow(Assembly &call) { return fail(call, POVA_ERROR_PROTOCOL, "Anthropic token usage overflows"); }

/* Raises the response usage to the figures of a "usage" object; figures
 * the object leaves out keep their earlier values. */
bool mergeUsage(Assembly &call, const xvalue *usage)
{
    if (!usage || tuzValueType(usage) != XVALUE_OBJECT)
        return true;
    pova_usage u = currentUsage(call);
    // The stored input count includes cached and cache-written tokens, so their sum may not exceed
    // it. Testing in two steps keeps the subtraction from wrapping below zero.
    if (u.uCachedInputTokens > u.uInputTokens || u.uCacheWriteTokens > u.uInputTokens - u.uCachedInputTokens)
        return overflow(call);
    // The provider reports uncached input apart from the cache figures, so the stored total is
    // split up again before comparing. With 100 input, 90 cached and 0 written, the uncached share
    // is 10; a later object with only 25 output tokens leaves input at 100 and raises the total to
    // 125.
    uint64_t uncached = u.uInputTokens - u.uCachedInputTokens - u.uCacheWriteTokens;
    auto atLeast = [](uint64_t now, uint64_t seen) { return seen > now ? seen : now; };
    uncached = atLeast(uncached, memberCount(usage, "input_tokens"));
    uint64_t cached = atLeast(u.uCachedInputTokens, memberCount(usage, "cache_read_input_tokens"));
    uint64_t written = atLeast(u.uCacheWriteTokens, memberCount(usage, "cache_creation_input_tokens"));
    uint64_t output = atLeast(u.uOutputTokens, memberCount(usage, "output_tokens"));
    uint64_t input = 0, total = 0;
    // Input becomes uncached plus cached plus written, and the total adds the output. Each sum is
    // checked, so a wrapped figure is never recorded.
    if (__builtin_add_overflow(uncached, cached, &input) || __builtin_add_overflow(input, written, &input) ||
        __builtin_add_overflow(input, output, &total))
        return overflow(call);
    // Reasoning tokens are carried over as they were and not added to the total.
    pova_usage merged = {input, output, total, cached, written, u.uReasoningTokens};
    return recordUsage(call, merged);
}

// Adds a call at the end of the list: the slot is the call count before the append, so the first
// call gets 0. The call is created before its block is added, because the block refers to that
// slot. Used by both the stream and the full response.
bool addToolUse(Assembly &call, const xvalue *block, Delta arguments, size_t *slot)
{
    Delta id = {}, name = {};
    memberText(block, "id", &id.text, &id.length);
    memberText(block, "name", &name.text, &name.length);
    *slot = toolCallCount(call);
    return povaResponseAppendToolDelta(call, *slot, id, name, arguments) && povaResponseAddToolBlock(call, *slot);
}

/* A non-negative integer "index", else false. */
bool eventIndex(const xvalue *root, size_t *index)
{
    const xvalue *v = member(root, "index");
    int64 i = -1;
    uint64 u = 0;
    // Signed and unsigned JSON integers are separate value kinds, so both are tried. A negative
    // number fails here and is not of the unsigned kind either, which gives false. A value too
    // large for size_t is clamped to its maximum instead of being cut to a wrong small index.
    if (v && tuzValueType(v) == XVALUE_INT && tuzValueGetInt(v, &i) && i >= 0)
        u = static_cast<uint64>(i);
    else if (!(v && tuzValueType(v) == XVALUE_UINT && tuzValueGetUInt(v, &u)))
        return false;
    *index = u > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(u);
    return true;
}

// Routes one fragment by its type to the text, the reasoning, the reasoning signature or a tool
// call's arguments. Fragments of an unknown type are ignored, so new kinds do not break the
// stream.
bool blockDelta(Assembly &call, const xvalue *root)
{
    const xvalue *delta = member(root, "delta");
    const char *type, *text;
    size_t typeLength, length;
    if (!memberText(delta, "type", &type, &typeLength))
        return true;
    if (strcmp(type, "text_delta") == 0) {
        memberText(delta, "text", &text, &length);
        return povaResponseAppendDelta(call, POVA_BLOCK_TEXT, text, length);
    }
    if (strcmp(type, "thinking_delta") == 0) {
        memberText(delta, "thinking", &text, &length);
        return povaResponseAppendDelta(call, POVA_BLOCK_REASONING, text, length);
    }
    if (strcmp(type, "signature_delta") == 0) {
        memberText(delta, "signature", &text, &length);
        return appendNative(call, POVA_BLOCK_REASONING, text, length);
    }
    if (strcmp(type, "input_json_delta") == 0) {
        size_t index = 0, mapped = 0;
        // The lookup returns the slot plus one, leaving 0 for an unknown index. If block 2 is the
        // first tool call, its slot is 0, the lookup gives 1 and the fragment goes to call 0.
        // Fragments with no known call are dropped.
        if (!eventIndex(root, &index) || !(mapped = lookupBlockIndex(call, index)))
            return true;
        Delta arguments = {};
        memberText(delta, "partial_json", &arguments.text, &arguments.length);
        // Id and name stay empty because addToolUse already stored them from the block's start
        // event; only the arguments grow.
        return povaResponseAppendToolDelta(call, mapped - 1, Delta{}, Delta{}, arguments);
    }
    return true;
}

bool readEvent(Assembly &call, const SseEvent &event, const xvalue *root)
{
    std::string_view type(event.name, event.nameLength);
    const char *text;
    size_t length;
    // The event name from the stream comes first; the "type" member of the data stands in when the
    // name is empty.
    if (type.empty() && memberText(root, "type", &text, &length))
        type = std::string_view(text, length);
    if (type == "error") {
        // The provider's message and type are stored before the failure is raised, since
        // messagesRetryable later decides by that type.
        const xvalue *e = member(root, "error");
        if (memberText(e, "message", &text, &length))
            setProviderField(call.error->sProviderMessage, text, length);
        if (memberText(e, "type", &text, &length))
            setProviderField(call.error->sProviderType, text, length);
        return fail(call, POVA_ERROR_UPSTREAM, "provider returned a stream error");
    }
    if (type == "message_start") {
        const xvalue *message = member(root, "message");
        const char *id, *model;
        size_t n;
        memberText(message, "id", &id, &n);
        memberText(message, "model", &model, &n);
        // The opening event carries the first usage figures, and message_delta raises them later
        // through the same merge.
        return setMetadata(call, id, model) && mergeUsage(call, member(message, "usage"));
    }
    if (type == "message_delta") {
        if (memberText(member(root, "delta"), "stop_reason", &text, &length) && !recordFinish(call, text, length))
            return false;
        return mergeUsage(call, member(root, "usage"));
    }
    if (type == "message_stop") {
        call.terminal = true;
        return true;
    }
    if (type == "content_block_start") {
        const xvalue *block = member(root, "content_block");
        size_t index = 0, slot = 0;
        // Text and thinking blocks need no setup, as their deltas name the kind themselves. A tool
        // call must be registered now, because its argument deltas carry just a block index.
        if (!memberText(block, "type", &text, &length) || strcmp(text, "tool_use") != 0)
            return true;
        // Without an index no argument delta can find the call; it still
        // counts as a call.
        if (!addToolUse(call, block, Delta{}, &slot))
            return false;
        return !eventIndex(root, &index) || mapBlockIndex(call, index, slot);
    }
    if (type == "content_block_delta")
        return blockDelta(call, root);
    // Events not handled above are accepted without effect, so they do not end the stream.
    return true;
}

bool messagesStreamEvent(Assembly &call, const SseEvent &event)
{
    if (!event.dataLength)
        return true;
    return withObject(call, event.data, event.dataLength, "invalid JSON in provider event stream",
                      [&](const xvalue *root) {
                          // Set before the event is interpreted, so any event whose data parses as
                          // an object counts, even an error event. readBody sets it only after the
                          // whole body has been read.
                          call.modelData = true;
                          return readEvent(call, event, root);
                      });
}

// Counterpart of the block start and delta handling for a response that arrives whole. Text,
// thinking and tool_use blocks go through the same append calls as in the stream; other kinds are
// skipped.
bool readContentBlock(Assembly &call, const xvalue *block)
{
    const char *type, *text;
    size_t typeLength, length;
    if (!memberText(block, "type", &type, &typeLength))
        return true;
    if (strcmp(type, "text") == 0) {
        memberText(block, "text", &text, &length);
        return povaResponseAppendDelta(call, POVA_BLOCK_TEXT, text, length);
    }
    if (strcmp(type, "thinking") == 0) {
        memberText(block, "thinking", &text, &length);
        if (!povaResponseAppendDelta(call, POVA_BLOCK_REASONING, text, length))
            return false;
        memberText(block, "signature", &text, &length);
        return appendNative(call, POVA_BLOCK_REASONING, text, length);
    }
    if (strcmp(type, "tool_use") != 0)
        return true;
    const xvalue *input = member(block, "input");
    // Null has two meanings here: without an input member the call gets "{}", while null for an
    // existing input means serialization failed and is reported as out of memory.
    char *json = input ? valueJson(input) : nullptr;
    if (input && !json)
        return fail(call, POVA_ERROR_OUT_OF_MEMORY, "failed to serialize Anthropic tool input");
    const char *arguments = json ? json : "{}";
    size_t slot = 0;
    bool ok = addToolUse(call, block, Delta{arguments, strlen(arguments)}, &slot);
    // The arguments passed to addToolUse point into this text, so it is freed only after that
    // call, whether or not it succeeded.
    tuzFree(json);
    return ok;
}

// Reads a complete response in the order of a stream: metadata, content blocks, stop reason, then
// usage. The first step that fails ends the reading.
bool readBody(Assembly &call, const xvalue *root)
{
    const char *text;
    size_t length;
    // A body can itself be an error object, so this is tested before any content is read.
    if (memberText(root, "type", &text, &length) && strcmp(text, "error") == 0) {
        const xvalue *e = member(root, "error");
        if (memberText(e, "message", &text, &length))
            setProviderField(call.error->sProviderMessage, text, length);
        if (memberText(e, "type", &text, &length))
            setProviderField(call.error->sProviderType, text, length);
        return fail(call, POVA_ERROR_UPSTREAM, "provider returned an error");
    }
    const char *id, *model;
    memberText(root, "id", &id, &length);
    memberText(root, "model", &model, &length);
    if (!setMetadata(call, id, model))
        return false;
    const xvalue *content = member(root, "content");
    // Missing content, or content that is not an array, counts as zero blocks and is not an error.
    for (size_t i = 0, n = content && tuzValueType(content) == XVALUE_ARRAY ? tuzValueCount(content) : 0; i < n; i++)
        if (!readContentBlock(call, tuzValueArrayGet(content, i)))
            return false;
    if (memberText(root, "stop_reason", &text, &length) && !recordFinish(call, text, length))
        return false;
    if (!mergeUsage(call, member(root, "usage")))
        return false;
    call.modelData = true;
    return true;
}

bool messagesParseResponse(Assembly &call, const char *body, size_t length)
{
    return withObject(call, body, length, "invalid JSON provider response",
                      [&](const xvalue *root) { return readBody(call, root); });
}

// The entry points for this dialect. Errors go through the shared parseErrorBody, and build_prefix
// stays null because no such step is provided here.
const pova_dialect kMessagesDialect = {
    .name = "anthropic",
    .path = "/v1/messages",
    .headers = messagesHeaders,
    .build = messagesBuild,
    .build_prefix = nullptr,
    .stream_event = messagesStreamEvent,
    .parse_response = messagesParseResponse,
    .parse_error = parseErrorBody,
    .retryable_error = messagesRetryable,
};

}  // namespace

// The table is a constant with static lifetime, so the reference stays valid for the whole run and
// nobody has to release it.
const pova_dialect &messagesDialect() { return kMessagesDialect; }

}  // namespace pova
