/* The Responses dialect of OPENAI_RESPONSES: system texts become the
 * instructions, the conversation an item list (messages, function calls and
 * their outputs), and answers arrive as typed stream events, whose function
 * calls are found again through the provider's item ids, or as an output
 * item list. No prefix cache: a stamped request is serialized whole. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

namespace pova {

namespace {

// Ids at or beyond this length are not looked up or used as call ids.
constexpr size_t kItemIdLookupLimit = 80;

// Reasoning and signature parts, which povaMessageFromResponse adds for replay, have no place in
// this dialect's message items. writeMessageItem uses this test both to pick the content's shape
// and to filter the array.
bool counted(const pova_part &p) { return p.eKind != POVA_PART_REASONING && !isThinkingSignature(p); }

// Writes one content element. A failure can leave half an element in the buffer, so the caller has
// to abandon the body, as responsesBuild does.
bool writePart(TextBuffer &b, const pova_part &p, bool assistant, pova_error *err)
{
    switch (p.eKind) {
    case POVA_PART_TEXT:
        bufferAppend(b, assistant ? "{\"type\":\"output_text\",\"text\":" : "{\"type\":\"input_text\",\"text\":");
        bufferString(b, p.sText);
        bufferAppend(b, "}");
        return true;
    case POVA_PART_IMAGE:
        if (!nonEmpty(p.sSourceUrl) && !p.pData)
            return invalid(err, "image part has neither bytes nor URL");
        // The input image's detail is a required member of the wire.
        bufferAppend(b, "{\"type\":\"input_image\",\"detail\":");
        bufferString(b, nonEmpty(p.sDetail) ? p.sDetail : "auto");
        bufferAppend(b, ",\"image_url\":");
        // The URL wins when a part has both a URL and bytes.
        if (nonEmpty(p.sSourceUrl)) {
            bufferString(b, p.sSourceUrl);
        } else {
            const char *type = nonEmpty(p.sMediaType) ? p.sMediaType : "image/png";
            // The data URL is one JSON string put together by hand: this piece opens the quote,
            // the media type is escaped into it, and the last piece closes it after the base64
            // text.
            bufferAppend(b, "\"data:");
            bufferEscaped(b, type, strlen(type));
            bufferAppend(b, ";base64,");
            bufferBase64(b, p.pData, p.iDataSize);
            bufferAppend(b, "\"");
        }
        bufferAppend(b, "}");
        return true;
    case POVA_PART_NATIVE:
        // Copied raw, without quotes or escaping, so the text has to be a complete JSON value. A
        // part without text becomes an empty object.
        bufferAppend(b, p.sText ? p.sText : "{}");
        return true;
    // Reasoning, audio and file parts end here.
    default:
        return invalid(err, "content part kind is not supported by the responses dialect");
    }
}

/* An array of the parts that pass keep, through the part writer. */
bool writePartArray(TextBuffer &b, const pova_message &m, bool assistant, bool onlyCounted, pova_error *err)
{
    bufferAppend(b, "[");
    // Tracks whether an element was written, not the index: with a skipped reasoning part at index
    // 0 and a text at index 1, testing i would put a comma right after the bracket.
    bool first = true;
    for (size_t i = 0; i < m.iPartCount; i++) {
        if (onlyCounted && !counted(m.pParts[i]))
            continue;
        if (!first)
            bufferAppend(b, ",");
        first = false;
        if (!writePart(b, m.pParts[i], assistant, err))
            return false;
    }
    bufferAppend(b, "]");
    return true;
}

// The output takes one of three shapes: a plain string for a single text part, an array for other
// parts, and the message's sContent as a string when there are no parts. Array elements are
// written as input, since assistant is passed as false.
bool writeToolOutput(TextBuffer &b, const pova_message &m, pova_error *err)
{
    bufferAppend(b, "{\"type\":\"function_call_output\",\"call_id\":");
    bufferString(b, m.sToolCallId);
    bufferAppend(b, ",\"output\":");
    if (m.iPartCount == 1 && m.pParts[0].eKind == POVA_PART_TEXT)
        bufferString(b, m.pParts[0].sText);
    else if (m.iPartCount) {
        if (!writePartArray(b, m, false, false, err))
            return false;
    } else
        bufferString(b, m.sContent);
    bufferAppend(b, "}");
    return true;
}

// Scans the parts once to choose between string and array content, then writes the item. When the
// message has parts, sContent is not used.
bool writeMessageItem(TextBuffer &b, const pova_message &m, pova_error *err)
{
    bool assistant = m.eRole == POVA_ROLE_ASSISTANT;
    size_t countedParts = 0;
    const pova_part *onlyText = nullptr;
    bool nonText = false;
    for (size_t i = 0; i < m.iPartCount; i++) {
        if (!counted(m.pParts[i]))
            continue;
        countedParts++;
        if (m.pParts[i].eKind == POVA_PART_TEXT)
            onlyText = &m.pParts[i];
        else
            nonText = true;
    }
    // One text part stays a plain string; two texts, or a single image, make an array. Uncounted
    // parts do not matter, so reasoning plus one text is still a string.
    bool array = countedParts > 1 || nonText;
    // Only an assistant message with string content goes out without the type member.
    bufferAppend(b, !assistant || array ? "{\"type\":\"message\",\"role\":" : "{\"role\":");
    bufferAppend(b, assistant ? "\"assistant\"" : "\"user\"");
    bufferAppend(b, ",\"content\":");
    if (array) {
        if (!writePartArray(b, m, assistant, true, err))
            return false;
    } else if (m.iPartCount) {
        // Parts exist but none may count, as with reasoning alone; the content is then an empty
        // string.
        bufferString(b, onlyText ? onlyText->sText : "");
    } else {
        bufferString(b, m.sContent);
    }
    bufferAppend(b, "}");
    return true;
}

// The call id written here is what ties the call to its result, which writeToolOutput sends under
// the same member name.
void writeFunctionCall(TextBuffer &b, const pova_tool_call &c)
{
    bufferAppend(b, "{\"type\":\"function_call\",\"call_id\":");
    bufferString(b, c.sId);
    bufferAppend(b, ",\"name\":");
    bufferString(b, c.sName);
    bufferAppend(b, ",\"arguments\":");
    // The arguments travel as JSON text inside a string, so {"a":1} is quoted and escaped rather
    // than embedded as an object.
    bufferString(b, c.sArgumentsJson ? c.sArgumentsJson : "{}");
    bufferAppend(b, "}");
}

// Turns the conversation into a flat item list in message order. One message can give no item, one
// or several: an assistant turn with text and two calls gives three.
bool writeItems(TextBuffer &b, const pova_request *r, pova_error *err)
{
    bool first = true;
    // Called just before each item that is really written, so skipped messages leave no stray
    // comma.
    auto separate = [&]() {
        if (!first)
            bufferAppend(b, ",");
        first = false;
    };
    for (size_t i = 0; i < r->iMessageCount; i++) {
        const pova_message &m = r->pMessages[i];
        switch (m.eRole) {
        // System texts are already in the instructions member that responsesBuild writes through
        // writeSystemText.
        case POVA_ROLE_SYSTEM:
            break;
        case POVA_ROLE_TOOL:
            separate();
            if (!writeToolOutput(b, m, err))
                return false;
            break;
        case POVA_ROLE_USER:
        case POVA_ROLE_ASSISTANT: {
            // An assistant turn that holds nothing but calls gets no message item, which would
            // only carry empty content.
            bool callsOnly = m.eRole == POVA_ROLE_ASSISTANT && m.iToolCallCount && !m.iPartCount && !nonEmpty(m.sContent);
            if (!callsOnly) {
                separate();
                if (!writeMessageItem(b, m, err))
                    return false;
            }
            // The role test keeps calls attached to a user message out of the list.
            for (size_t c = 0; m.eRole == POVA_ROLE_ASSISTANT && c < m.iToolCallCount; c++) {
                separate();
                writeFunctionCall(b, m.pToolCalls[c]);
            }
            break;
        }
        default:
            return invalid(err, "message has an invalid role");
        }
    }
    return true;
}

// Writes the tools and the tool choice together. responsesBuild calls this only when there are
// tools, so without them no tool_choice is sent, whatever the request holds.
void writeTools(TextBuffer &b, const pova_request *r)
{
    bufferAppend(b, ",\"tools\":[");
    for (size_t i = 0; i < r->iToolCount; i++) {
        const pova_tool &t = r->pTools[i];
        bufferAppend(b, i ? ",{\"type\":\"function\",\"name\":" : "{\"type\":\"function\",\"name\":");
        bufferString(b, t.sName);
        bufferAppend(b, ",\"description\":");
        bufferString(b, t.sDescription);
        bufferAppend(b, ",\"parameters\":");
        // The schema is embedded as raw JSON, not as a string; povaRequestAddTool checks it for
        // tools added that way.
        bufferAppend(b, toolSchema(t));
        bufferAppend(b, t.bStrict ? ",\"strict\":true}" : ",\"strict\":false}");
    }
    bufferAppend(b, "],\"tool_choice\":");
    switch (r->eToolChoice) {
    case POVA_TOOL_CHOICE_NONE:
        bufferAppend(b, "\"none\"");
        break;
    case POVA_TOOL_CHOICE_REQUIRED:
        bufferAppend(b, "\"required\"");
        break;
    case POVA_TOOL_CHOICE_NAMED:
        bufferAppend(b, "{\"type\":\"function\",\"name\":");
        bufferString(b, r->sNamedTool);
        bufferAppend(b, "}");
        break;
    default:
        bufferAppend(b, "\"auto\"");
    }
}

// Builds the body as one open JSON object, member by member. The model, messages and tools are
// checked before the buffer exists; a failure after that has to free the buffer before returning
// null.
char *responsesBuild(const DialectClient &client, const pova_request *r, pova_error *err)
{
    const char *model = requestModel(client, r, err);
    if (!model || !checkMessages(r, err) || !checkTools(r, err))
        return nullptr;
    TextBuffer b = {};
    bufferAppend(b, "{\"model\":");
    bufferString(b, model);
    writeSystemText(b, r, ",\"instructions\":");
    // An extra body with its own store member replaces this default, so the member is not written
    // twice.
    if (!extraBodyHasStore(r))
        bufferAppend(b, ",\"store\":false");
    // A cap of zero means no limit, and the member is left out.
    if (uint32_t cap = maxOutputTokens(client, r)) {
        bufferAppend(b, ",\"max_output_tokens\":");
        bufferUnsigned(b, cap);
    }
    writeSampling(b, r);
    const char *effort;
    // False is an error, while success with a null effort means that no reasoning member is sent.
    if (!reasoningEffort(client, r, &effort, err)) {
        bufferFree(b);
        return nullptr;
    }
    if (effort) {
        bufferAppend(b, ",\"reasoning\":{\"effort\":");
        bufferString(b, effort);
        bufferAppend(b, "}");
    }
    if (r->eJsonMode == POVA_JSON_OBJECT)
        bufferAppend(b, ",\"text\":{\"format\":{\"type\":\"json_object\"}}");
    if (r->iToolCount)
        writeTools(b, r);
    bufferAppend(b, ",\"input\":[");
    if (!writeItems(b, r, err)) {
        bufferFree(b);
        return nullptr;
    }
    bufferAppend(b, "]");
    // Spliced in while the top-level object is still open; the closing brace comes with the next
    // append.
    spliceExtraBody(b, r);
    bufferAppend(b, r->bStream ? ",\"stream\":true}" : "}");
    return finishBody(b, err);
}

/* ---- Reading ---- */

pova_usage readUsage(const xvalue *usage)
{
    pova_usage u = {};
    u.uInputTokens = memberCount(usage, "input_tokens");
    u.uOutputTokens = memberCount(usage, "output_tokens");
    u.uTotalTokens = memberCount(usage, "total_tokens");
    u.uCachedInputTokens = memberCount(member(usage, "input_tokens_details"), "cached_tokens");
    u.uReasoningTokens = memberCount(member(usage, "output_tokens_details"), "reasoning_tokens");
    return u;
}

/* message and code of an error object into the call's error. */
void providerMessageAndCode(Assembly &call, const xvalue *e)
{
    const char *text;
    size_t length;
    if (memberText(e, "message", &text, &length))
        setProviderField(call.error->sProviderMessage, text, length);
    if (memberText(e, "code", &text, &length))
        setProviderField(call.error->sProviderCode, text, length);
}

// The pointers start unset and memberText's result is ignored, so this relies on memberText
// storing them even when a member is absent.
bool metadataOf(Assembly &call, const xvalue *object)
{
    const char *id, *model;
    size_t n;
    memberText(object, "id", &id, &n);
    memberText(object, "model", &model, &n);
    return setMetadata(call, id, model);
}

/* A new tool-call slot for a function-call item, mapped by its item id. */
bool addFunctionCall(Assembly &call, const xvalue *item)
{
    Delta itemId = {}, callId = {}, name = {};
    memberText(item, "id", &itemId.text, &itemId.length);
    // Without a call_id the item id stands in, provided it is short enough: 79 bytes are used, 80
    // are not, and the call id then stays empty.
    if (!memberText(item, "call_id", &callId.text, &callId.length) && itemId.length < kItemIdLookupLimit)
        callId = itemId;
    memberText(item, "name", &name.text, &name.length);
    // An id the map cannot hold would strand every later argument delta:
    // the provider broke the protocol, the caller did not cancel.
    if (itemId.length > kMaxItemIdBytes)
        return fail(call, POVA_ERROR_PROTOCOL, "provider item id exceeds the supported length");
    // The current count is the index of the next free slot, so the first call gets 0 and the
    // second 1.
    size_t slot = toolCallCount(call);
    // The order matters: the slot is created with empty arguments, then the item id is mapped to
    // it so that later argument events find it, and last its block is added. The first failure
    // stops the chain.
    return povaResponseAppendToolDelta(call, slot, callId, name, Delta{}) &&
           mapItem(call, itemId.text, itemId.length, slot) && povaResponseAddToolBlock(call, slot);
}

/* The finish of a terminal response, alike for a stream's last event and a
 * whole body: "completed", or for an incomplete response the reason it
 * gives (the output cap when it gives none). */
bool recordStatus(Assembly &call, const xvalue *response, bool incomplete)
{
    const char *text = nullptr;
    size_t length = 0;
    if (!incomplete || !memberText(member(response, "incomplete_details"), "reason", &text, &length)) {
        text = incomplete ? "max_output_tokens" : "completed";
        length = strlen(text);
    }
    return recordFinish(call, text, length);
}

// Counts that are all zero are not recorded, so a final event without usage leaves the call's
// usage alone. readBody has no such test.
bool applyUsage(Assembly &call, const xvalue *response)
{
    pova_usage u = readUsage(member(response, "usage"));
    if (!u.uInputTokens && !u.uOutputTokens && !u.uTotalTokens)
        return true;
    return recordUsage(call, u);
}

// Dispatches one stream event by its type. Deltas extend the assembled response, a completed or
// incomplete event ends it, and an error event fails the call.
bool readEvent(Assembly &call, const xvalue *root)
{
    const char *type, *text;
    size_t typeLength, length;
    memberText(root, "type", &type, &typeLength);
    // A missing type matches no name, so such an event falls through to the end and is ignored.
    auto is = [&](const char *name) { return type && strcmp(type, name) == 0; };
    const xvalue *response = member(root, "response");
    if (is("error")) {
        // A plain error event carries message and code on its root; a failed response carries them
        // in the response's error object.
        providerMessageAndCode(call, root);
        return fail(call, POVA_ERROR_UPSTREAM, "provider returned a stream error");
    }
    if (is("response.failed")) {
        providerMessageAndCode(call, member(response, "error"));
        return fail(call, POVA_ERROR_UPSTREAM, "provider reported a failed response");
    }
    if (is("response.completed") || is("response.incomplete")) {
        if (!metadataOf(call, response) || !applyUsage(call, response) ||
            !recordStatus(call, response, is("response.incomplete")))
            return false;
        // Set only after metadata, usage and finish are recorded, so a failure in one of them does
        // not mark the stream as ended.
        call.terminal = true;
        return true;
    }
    if (is("response.output_text.delta")) {
        memberText(root, "delta", &text, &length);
        return povaResponseAppendDelta(call, POVA_BLOCK_TEXT, text, length);
    }
    // Full reasoning text and its summary both go into reasoning blocks.
    if (is("response.reasoning_text.delta") || is("response.reasoning_summary_text.delta")) {
        memberText(root, "delta", &text, &length);
        return povaResponseAppendDelta(call, POVA_BLOCK_REASONING, text, length);
    }
    if (is("response.output_item.added")) {
        const xvalue *item = member(root, "item");
        // Only function calls need a slot before their deltas arrive; other items are ignored here
        // because their text comes in delta events of its own.
        if (memberText(item, "type", &text, &length) && strcmp(text, "function_call") == 0)
            return addFunctionCall(call, item);
        return true;
    }
    if (is("response.function_call_arguments.delta")) {
        size_t slot = 0;
        // A delta whose item is unknown, or whose id reaches the lookup limit, is dropped and the
        // stream goes on.
        if (!memberText(root, "item_id", &text, &length) || length >= kItemIdLookupLimit ||
            !lookupItem(call, text, length, &slot))
            return true;
        Delta arguments = {};
        memberText(root, "delta", &arguments.text, &arguments.length);
        // The empty id and name add nothing; only the arguments grow, one fragment per event.
        return povaResponseAppendToolDelta(call, slot, Delta{}, Delta{}, arguments);
    }
    // Events of other types are skipped without failing the call.
    return true;
}

bool responsesStreamEvent(Assembly &call, const SseEvent &event)
{
    if (!event.dataLength)
        return true;
    return withObject(call, event.data, event.dataLength, "invalid JSON in provider event stream",
                      [&](const xvalue *root) {
                          // Set before the event is read, so it holds even when readEvent then
                          // fails; readBody sets it only at its end.
                          call.modelData = true;
                          return readEvent(call, root);
                      });
}

// Reads one finished item of a whole body. A function call arrives complete with its arguments, so
// unlike addFunctionCall this maps no item id. Items with a missing or unhandled type are skipped.
bool readOutputItem(Assembly &call, const xvalue *item)
{
    const char *type, *text;
    size_t typeLength, length;
    if (!memberText(item, "type", &type, &typeLength))
        return true;
    if (strcmp(type, "function_call") == 0) {
        Delta id = {}, name = {}, arguments = {};
        memberText(item, "call_id", &id.text, &id.length);
        memberText(item, "name", &name.text, &name.length);
        memberText(item, "arguments", &arguments.text, &arguments.length);
        size_t slot = toolCallCount(call);
        return povaResponseAppendToolDelta(call, slot, id, name, arguments) && povaResponseAddToolBlock(call, slot);
    }
    bool message = strcmp(type, "message") == 0;
    if (!message && strcmp(type, "reasoning") != 0)
        return true;
    // A message keeps its texts under content, a reasoning item under summary; the loop below
    // serves both.
    const xvalue *list = member(item, message ? "content" : "summary");
    if (!list || tuzValueType(list) != XVALUE_ARRAY)
        return true;
    for (size_t i = 0, n = tuzValueCount(list); i < n; i++) {
        const xvalue *element = tuzValueArrayGet(list, i);
        // Message elements other than output_text are passed over, while a summary element only
        // needs a text member.
        if (message && !(memberText(element, "type", &text, &length) && strcmp(text, "output_text") == 0))
            continue;
        if (!memberText(element, "text", &text, &length))
            continue;
        if (!povaResponseAppendDelta(call, message ? POVA_BLOCK_TEXT : POVA_BLOCK_REASONING, text, length))
            return false;
    }
    return true;
}

bool readBody(Assembly &call, const xvalue *root)
{
    const xvalue *error = member(root, "error");
    // A body may carry "error": null, which is no error.
    if (error && tuzValueType(error) != XVALUE_NULL) {
        const char *text;
        size_t length;
        if (memberText(error, "message", &text, &length))
            setProviderField(call.error->sProviderMessage, text, length);
        return fail(call, POVA_ERROR_UPSTREAM, "provider returned an error");
    }
    if (!metadataOf(call, root))
        return false;
    const xvalue *output = member(root, "output");
    // A missing output, or one that is not an array, counts as zero items.
    for (size_t i = 0, n = output && tuzValueType(output) == XVALUE_ARRAY ? tuzValueCount(output) : 0; i < n; i++)
        if (!readOutputItem(call, tuzValueArrayGet(output, i)))
            return false;
    const char *status;
    size_t length;
    // Completed and incomplete go through recordStatus, as in a stream. Any other status is
    // recorded word for word as the finish, and a body without a status records none.
    if (memberText(root, "status", &status, &length) &&
        !(strcmp(status, "completed") == 0 || strcmp(status, "incomplete") == 0
              ? recordStatus(call, root, strcmp(status, "incomplete") == 0)
              : recordFinish(call, status, length)))
        return false;
    if (!recordUsage(call, readUsage(member(root, "usage"))))
        return false;
    call.modelData = true;
    return true;
}

bool responsesParseResponse(Assembly &call, const char *body, size_t length)
{
    return withObject(call, body, length, "invalid JSON provider response",
                      [&](const xvalue *root) { return readBody(call, root); });
}

// Both readers fill the same Assembly, so a streamed answer and a whole body end up in one form.
const pova_dialect kResponsesDialect = {
    .name = "responses",
    .path = "/responses",
    .headers = bearerHeaders,
    .build = responsesBuild,
    .build_prefix = nullptr,
    .stream_event = responsesStreamEvent,
    .parse_response = responsesParseResponse,
    .parse_error = parseErrorBody,
    .retryable_error = nullptr,
};

}  // namespace

const pova_dialect &responsesDialect() { return kResponsesDialect; }

}  // namespace pova
