/* The serialization every dialect shares: the growable body text, JSON
 * strings with the wire's escape table, numbers, Base64, the request checks,
 * the extra-body splice, and povaSerializeRequest's choice between the
 * prefix-cached build and the plain one. */
#include "dialect_internal.h"
#include "pova_internal.h"

#include <tuz/codec.h>

#include <stdio.h>

namespace pova {

namespace {

constexpr size_t kFirstCapacity = 256;
constexpr const char *kEmptySchema = "{\"type\":\"object\",\"properties\":{}}";

// These four are the only whitespace characters JSON allows between tokens; isspace would take
// more and depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The two-character escapes; 0 for bytes copied as they are or \u-escaped. */
char shortEscape(unsigned char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case 0x08:
        return 'b';
    case 0x09:
        return 't';
    case 0x0A:
        return 'n';
    case 0x0C:
        return 'f';
    case 0x0D:
        return 'r';
    default:
        return 0;
    }
}

}  // namespace

// Makes room for extra more bytes plus a terminating NUL. Failure is sticky: once failed is set,
// later appends do nothing, so callers can chain writes and check only at the end, in bufferTake.
bool bufferReserve(TextBuffer &b, size_t extra)
{
    if (b.failed)
        return false;
    // The sum b.length + extra + 1 would wrap from this point on, and a wrapped need would pass
    // the capacity test below.
    if (extra >= SIZE_MAX - b.length) {
        b.failed = true;
        return false;
    }
    size_t need = b.length + extra + 1;
    if (need <= b.capacity)
        return true;
    // Growth doubles until the need fits: with capacity 256, length 250 and extra 300, need is 551
    // and next goes 256, 512, 1024. Near SIZE_MAX, where doubling would wrap, it jumps straight to
    // need.
    size_t next = b.capacity ? b.capacity : kFirstCapacity;
    while (next < need)
        next = next > SIZE_MAX / 2 ? need : next * 2;
    // The result goes to a temporary because a failed realloc leaves the old block alive; b must
    // keep pointing at it so that bufferFree can release it.
    char *grown = static_cast<char *>(tuzRealloc(b.data, next));
    if (!grown) {
        b.failed = true;
        return false;
    }
    b.data = grown;
    b.capacity = next;
    return true;
}

void bufferAppend(TextBuffer &b, const char *bytes, size_t length)
{
    if (!bufferReserve(b, length))
        return;
    // A null bytes pointer is fine when length is 0, since memcpy is skipped. The append still
    // allocates if needed and writes the NUL.
    if (length)
        memcpy(b.data + b.length, bytes, length);
    b.length += length;
    b.data[b.length] = '\0';
}

void bufferAppend(TextBuffer &b, const char *text) { bufferAppend(b, text, text ? strlen(text) : 0); }

void bufferEscaped(TextBuffer &b, const char *bytes, size_t length)
{
    // Worst case six bytes per input byte, reserved once so the loop below
    // writes without checks.
    if (length > SIZE_MAX / 6 || !bufferReserve(b, length * 6)) {
        // An oversized length short-circuits before bufferReserve runs, so the flag has to be set
        // here as well.
        b.failed = true;
        return;
    }
    char *out = b.data + b.length;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Bytes from 0x7F up also take this branch, so UTF-8 sequences pass through unchanged;
        // nothing here checks that they are well formed.
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
        } else if (char e = shortEscape(c)) {
            *out++ = '\\';
            *out++ = e;
        } else {
            static const char kHex[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        }
    }
    // The length comes from the write pointer, not from the reservation; the unused part of the
    // six-fold reserve stays as spare capacity for later appends.
    b.length = static_cast<size_t>(out - b.data);
    b.data[b.length] = '\0';
}

void bufferStringBytes(TextBuffer &b, const char *bytes, size_t length)
{
    bufferAppend(b, "\"", 1);
    bufferEscaped(b, bytes, length);
    bufferAppend(b, "\"", 1);
}

// Null text is written as an empty JSON string "", not as null.
void bufferString(TextBuffer &b, const char *text) { bufferStringBytes(b, text, text ? strlen(text) : 0); }

void bufferUnsigned(TextBuffer &b, uint64_t value)
{
    // The largest uint64_t has 20 digits, so 24 bytes hold it with its NUL and n is never a
    // truncated length.
    char text[24];
    int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    bufferAppend(b, text, static_cast<size_t>(n));
}

void bufferDouble(TextBuffer &b, double value)
{
    char text[32];
    // 17 significant digits are enough for a double to read back as the same value. The longest
    // results, such as -1.7976931348623157e+308, take 24 characters.
    int n = snprintf(text, sizeof text, "%.17g", value);
    bufferAppend(b, text, static_cast<size_t>(n));
}

void bufferBase64(TextBuffer &b, const uint8_t *data, size_t size)
{
    // Keeps the encoded size below from wrapping, as Base64 grows the input by a third.
    if (size > SIZE_MAX / 4 * 3 - 3) {
        b.failed = true;
        return;
    }
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    size_t encoded = (size + 2) / 3 * 4;
    if (!bufferReserve(b, encoded))
        return;
    size_t written = 0;
    xbase64config config = {nullptr, 0};
    // The output size may include one byte more than encoded because bufferReserve always sets
    // aside room for the NUL.
    if (!tuzBase64Encode(data, size, b.data + b.length, encoded + 1, &written, &config)) {
        b.failed = true;
        return;
    }
    b.length += written;
    b.data[b.length] = '\0';
}

// Passes ownership of the text to the caller, who must free it, and leaves b empty for reuse. If
// any earlier write failed, the partial text is freed and null is returned.
char *bufferTake(TextBuffer &b)
{
    char *text = nullptr;
    if (!b.failed && bufferReserve(b, 0)) {
        text = b.data;
        // Without this, bufferFree below would release the block being returned.
        b.data = nullptr;
    }
    bufferFree(b);
    return text;
}

void bufferFree(TextBuffer &b)
{
    tuzFree(b.data);
    b = TextBuffer{};
}

void prefixCacheUnit(PrefixCache &cache)
{
    bufferFree(cache.text);
    cache = PrefixCache{};
}

// Forgets the cached prefix but keeps the allocation, so the next build can reuse its capacity;
// prefixCacheUnit is the one that frees it.
void prefixCacheInvalidate(PrefixCache &cache)
{
    cache.owner = nullptr;
    cache.stamp = 0;
    cache.messages = 0;
    cache.text.length = 0;
    cache.text.failed = false;
}

const char *requestModel(const DialectClient &client, const pova_request *request, pova_error *err)
{
    if (nonEmpty(request->sModel))
        return request->sModel;
    if (nonEmpty(client.model))
        return client.model;
    invalid(err, "no model is configured");
    return nullptr;
}

bool checkMessages(const pova_request *request, pova_error *err)
{
    return (request->iMessageCount && request->pMessages) || invalid(err, "request has no messages");
}

// A tool without a schema gets one for an object with no properties. checkTools validates through
// this function too, so it tests the same text a caller of toolSchema receives.
const char *toolSchema(const pova_tool &tool) { return tool.sParametersJson ? tool.sParametersJson : kEmptySchema; }

bool checkTools(const pova_request *request, pova_error *err)
{
    for (size_t i = 0; i < request->iToolCount; i++) {
        const pova_tool &t = request->pTools[i];
        if (!nonEmpty(t.sName) || !jsonValid(toolSchema(t)))
            return invalid(err, "tool has an invalid name or JSON parameter schema");
    }
    // The tool choice is checked only when there are tools; a request without any passes whatever
    // its choice says.
    if (request->iToolCount && request->eToolChoice == POVA_TOOL_CHOICE_NAMED && !nonEmpty(request->sNamedTool))
        return invalid(err, "named tool choice is missing a tool name");
    if (request->iToolCount && static_cast<int>(request->eToolChoice) > POVA_TOOL_CHOICE_NAMED)
        return invalid(err, "invalid tool choice");
    return true;
}

bool checkEffort(pova_provider provider, const char *effort, pova_error *err)
{
    // The reasoning effort values of the chat-completions and Responses
    // references; GLM and Messages bodies never carry the value itself.
    static const char *const kDocumented[] = {"none", "minimal", "low", "medium", "high", "xhigh"};
    const pova_dialect *dialect = povaDialectForProvider(provider);
    bool carried = provider == POVA_PROVIDER_OPENAI_COMPAT || provider == POVA_PROVIDER_OPENAI_RESPONSES;
    // Providers that don't carry the value, an empty effort and "off" all pass unchecked; only the
    // two listed providers are held to the documented values.
    if (!carried || !dialect || !nonEmpty(effort) || strcmp(effort, "off") == 0)
        return true;
    for (const char *value : kDocumented)
        if (strcmp(effort, value) == 0)
            return true;
    char message[256];
    // The precision caps the quoted effort at 64 bytes, so a long value cannot push the list of
    // accepted values out of the message.
    snprintf(message, sizeof message,
             "reasoning effort \"%.64s\" is not a value of the %s dialect (none, minimal, low, medium, high, "
             "xhigh, or off to send none)",
             effort, dialect->name);
    return invalid(err, message);
}

// The request's effort wins over the client's default. "off" counts as a non-empty value, so a
// request can use it to suppress that default: *effort then stays null, as it does when the check
// fails.
bool reasoningEffort(const DialectClient &client, const pova_request *request, const char **effort,
                     pova_error *err)
{
    const char *e = nonEmpty(request->sReasoningEffort) ? request->sReasoningEffort : client.reasoningEffort;
    *effort = nullptr;
    if (!checkEffort(client.provider, e, err))
        return false;
    if (nonEmpty(e) && strcmp(e, "off") != 0)
        *effort = e;
    return true;
}

uint32_t maxOutputTokens(const DialectClient &client, const pova_request *request)
{
    return request->uMaxOutputTokens ? request->uMaxOutputTokens : client.maxOutputTokens;
}

bool extraBodyHasStore(const pova_request *request)
{
    return request->sExtraBodyJson && strstr(request->sExtraBodyJson, "\"store\"");
}

// Adds the members of the caller's extra object to a body still under construction. It writes a
// leading comma and no closing brace, so b must already hold an open object with at least one
// member. For example, {"a":1} with spaces around it adds ,"a":1 to the body. Text that doesn't
// start with a brace is ignored without an error.
void spliceExtraBody(TextBuffer &b, const pova_request *request)
{
    const char *text = request->sExtraBodyJson;
    if (!text)
        return;
    while (isSpace(*text))
        text++;
    if (*text != '{')
        return;
    size_t n = strlen(text);
    while (n && isSpace(text[n - 1]))
        n--;
    if (n && text[n - 1] == '}')
        n--;
    // What is left is "{" and the members; a lone "{" (an empty object)
    // adds nothing.
    if (n < 2)
        return;
    const char *members = text + 1;
    size_t length = n - 1;
    // An object holding only whitespace, such as "{ }", must add nothing either, or the comma
    // would be left dangling before the body's closing brace.
    bool blank = true;
    for (size_t i = 0; i < length && blank; i++)
        blank = isSpace(members[i]);
    if (blank)
        return;
    bufferAppend(b, ",", 1);
    bufferAppend(b, members, length);
}

void writeSampling(TextBuffer &b, const pova_request *request)
{
    // The flag decides, not the value, so an explicit temperature of 0 is still sent.
    if (request->bHasTemperature) {
        bufferAppend(b, ",\"temperature\":");
        bufferDouble(b, request->fTemperature);
    }
    if (request->bHasTopP) {
        bufferAppend(b, ",\"top_p\":");
        bufferDouble(b, request->fTopP);
    }
}

// Joins every system message, wherever it stands in the list, into one JSON string. member is
// written verbatim before the opening quote, and nothing at all is written when there is no system
// message.
void writeSystemText(TextBuffer &b, const pova_request *request, const char *member)
{
    bool any = false;
    for (size_t i = 0; i < request->iMessageCount; i++) {
        const pova_message &m = request->pMessages[i];
        if (m.eRole != POVA_ROLE_SYSTEM)
            continue;
        if (!any) {
            bufferAppend(b, member);
            bufferAppend(b, "\"");
        } else {
            // These are the four characters of two JSON newline escapes, not raw newlines, because
            // the string is already open and this text bypasses bufferEscaped.
            bufferAppend(b, "\\n\\n");
        }
        any = true;
        if (m.sContent)
            bufferEscaped(b, m.sContent, strlen(m.sContent));
    }
    if (any)
        bufferAppend(b, "\"");
}

bool isThinkingSignature(const pova_part &part)
{
    return part.eKind == POVA_PART_NATIVE && part.sNativeType && strcmp(part.sNativeType, "thinking_signature") == 0;
}

// The single place where a failure in any earlier append turns into an error; the writers
// themselves report nothing.
char *finishBody(TextBuffer &b, pova_error *err)
{
    char *body = bufferTake(b);
    if (!body)
        povaErrorSet(err, POVA_ERROR_OUT_OF_MEMORY, "failed to build request JSON");
    return body;
}

char *serializeRequest(const pova_dialect &dialect, DialectClient &client, const pova_request *request,
                       pova_error *err)
{
    PrefixCache &cache = client.cache;
    if (dialect.build_prefix && request->pStablePrefixOwner) {
        // The cached prefix is kept only for the same owner and stamp, and only if it covers no
        // more messages than are stable now. With 4 messages cached, a request with 6 stable ones
        // keeps the cache, while one with 2 starts over.
        if (cache.owner != request->pStablePrefixOwner || cache.stamp != request->uStablePrefixStamp ||
            request->iStableMessages < cache.messages) {
            prefixCacheInvalidate(cache);
            cache.owner = request->pStablePrefixOwner;
            cache.stamp = request->uStablePrefixStamp;
        }
        char *body = dialect.build_prefix(client, request, cache, cache.messages, err);
        if (!body) {
            // A failed build may leave half-written text, so the next one must start from message
            // 0. Owner and stamp can stay, since a zero count already says that nothing is cached.
            cache.text.length = 0;
            cache.text.failed = false;
            cache.messages = 0;
        }
        return body;
    }
    // A plain build drops any cached prefix, so a later prefixed request begins afresh even with
    // the same owner and stamp.
    if (cache.text.data)
        prefixCacheInvalidate(cache);
    return dialect.build(client, request, err);
}

}  // namespace pova
