/* The seam between the client and its wire dialects: the constant dialect
 * descriptor, the part of a client the dialects read (settings and the
 * wire-prefix cache), the event the stream splitter hands over, and the
 * serialization shared by every dialect. A client embeds one DialectClient
 * and points at one descriptor; a call embeds one Assembly
 * (assemble_internal.h) that the dialect's readers fill. */
#ifndef POVA_DIALECT_INTERNAL_H
#define POVA_DIALECT_INTERNAL_H

#include <pova/pova.h>

#include <tuz/value.h>

#include <stddef.h>

namespace pova {

struct Assembly;

/* A growable text: 256 bytes first, doubling. Once an append fails the
 * text stays failed and every later append does nothing. */
struct TextBuffer {
    char *data;
    size_t length;
    size_t capacity;
    bool failed;
};

/* The wire-prefix cache: the serialized leading messages of the last
 * stamped request, reused while the same owner re-sends them with the same
 * stamp. Guarded by the client's configuration lock. */
struct PrefixCache {
    const void *owner;
    uint64_t stamp;
    size_t messages;
    TextBuffer text;
};

/* What the dialects read of a client. The client fills it at creation and
 * owns the texts; the cache starts zeroed. */
struct DialectClient {
    pova_provider provider;
    const char *model;
    const char *reasoningEffort;
    const char *apiKey;
    uint32_t maxOutputTokens;
    bool hasProfile;
    pova_capability_flags capabilities;
    PrefixCache cache;
};

/* Frees the cache's buffer; the cache is left zeroed. */
void prefixCacheUnit(PrefixCache &cache);
/* Forgets the cached messages and owner; the buffer memory is kept. */
void prefixCacheInvalidate(PrefixCache &cache);

/* One dispatched server-sent event; the name is empty unless the event
 * carried an "event:" line. Both texts are NUL-terminated. */
struct SseEvent {
    const char *name;
    size_t nameLength;
    const char *data;
    size_t dataLength;
};

/* A head field a dialect adds; the value is an owned copy that may hold the
 * credential and is released with wipeHeaderFields. */
struct HeaderField {
    const char *name;
    char *value;
};

constexpr size_t kMaxDialectHeaders = 4;

/* Overwrites every value with zeros, frees it and clears the slot. */
void wipeHeaderFields(HeaderField *fields, size_t count);

}  // namespace pova

/* A wire dialect; constant, one per provider family (povaDialectForProvider). */
struct pova_dialect {
    const char *name; /* for diagnostics */
    const char *path; /* endpoint path */
    /* Fields written only when the API key is non-empty; false when a copy
     * failed (nothing is left allocated then). */
    bool (*headers)(const pova::DialectClient &client, pova::HeaderField *fields, size_t capacity, size_t *count);
    /* Owned body or NULL with err set. */
    char *(*build)(const pova::DialectClient &client, const pova_request *request, pova_error *err);
    /* Appends messages [cached, count) to the cache's text and returns the
     * whole body; NULL slot when the dialect has no prefix cache. */
    char *(*build_prefix)(const pova::DialectClient &client, const pova_request *request, pova::PrefixCache &cache,
                          size_t cached, pova_error *err);
    /* One event of a live or held event stream; false stops the exchange
     * with the call's error set. */
    bool (*stream_event)(pova::Assembly &call, const pova::SseEvent &event);
    /* A whole body of a 2xx answer. */
    bool (*parse_response)(pova::Assembly &call, const char *body, size_t length);
    /* The body of an error answer: fills the provider fields of the call's
     * error (and its message when it has none). */
    void (*parse_error)(pova::Assembly &call, const char *body, size_t length);
    /* NULL when the dialect adds nothing to povaErrorRetryable. */
    bool (*retryable_error)(const pova_error *err);
};

namespace pova {

/* The three descriptors (functions: a global object would be an exported
 * symbol under the sanitizers). */
const pova_dialect &chatDialect();
const pova_dialect &responsesDialect();
const pova_dialect &messagesDialect();

/* povaSerializeRequest without the client object: the prefix cache decides
 * between build_prefix and build. Run under the client's configuration
 * lock. */
char *serializeRequest(const pova_dialect &dialect, DialectClient &client, const pova_request *request,
                       pova_error *err);

/* Whether a finished event stream counts as complete: the terminal event
 * was seen, or, for chat completions, a finish reason was recorded. */
bool streamComplete(const pova_dialect &dialect, const Assembly &call);


/* ---- Shared by the dialects' writers and readers ---- */

bool bufferReserve(TextBuffer &b, size_t extra);
void bufferAppend(TextBuffer &b, const char *bytes, size_t length);
void bufferAppend(TextBuffer &b, const char *text);
/* The inside of a JSON string: the bytes escaped, no quotes. */
void bufferEscaped(TextBuffer &b, const char *bytes, size_t length);
/* A JSON string; NULL writes "". */
void bufferString(TextBuffer &b, const char *text);
void bufferStringBytes(TextBuffer &b, const char *bytes, size_t length);
void bufferUnsigned(TextBuffer &b, uint64_t value);
void bufferDouble(TextBuffer &b, double value);
/* Standard Base64 of the bytes, unquoted. */
void bufferBase64(TextBuffer &b, const uint8_t *data, size_t size);
/* The NUL-terminated text, handed over; NULL when any append failed. The
 * buffer is left empty. */
char *bufferTake(TextBuffer &b);
void bufferFree(TextBuffer &b);

/* Sets INVALID_ARGUMENT with the message; false, for `return invalid(...)`. */
inline bool invalid(pova_error *err, const char *message)
{
    povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, message);
    return false;
}

/* The shared request checks. Each sets INVALID_ARGUMENT and returns false. */
const char *requestModel(const DialectClient &client, const pova_request *request, pova_error *err);
bool checkMessages(const pova_request *request, pova_error *err);
bool checkTools(const pova_request *request, pova_error *err);
/* The request's schema, or the empty object schema for NULL. */
const char *toolSchema(const pova_tool &tool);
/* false with INVALID_ARGUMENT naming the value and the dialect when the
 * provider's wire carries the effort (OPENAI_COMPAT, OPENAI_RESPONSES) and
 * effort is none of its documented values; unset, empty and "off" pass. */
bool checkEffort(pova_provider provider, const char *effort, pova_error *err);
/* The effort the body carries, the request's or else the client's, in
 * *effort (NULL for none: unset, empty or "off"); false from checkEffort. */
bool reasoningEffort(const DialectClient &client, const pova_request *request, const char **effort,
                     pova_error *err);
uint32_t maxOutputTokens(const DialectClient &client, const pova_request *request);
bool extraBodyHasStore(const pova_request *request);
/* Appends the members of the extra body object to the open top level. */
void spliceExtraBody(TextBuffer &b, const pova_request *request);
/* ,"temperature" and ,"top_p" when the request has them. */
void writeSampling(TextBuffer &b, const pova_request *request);
/* member (with its leading comma) and the SYSTEM messages' texts joined by
 * blank lines, when the request has any SYSTEM message. */
void writeSystemText(TextBuffer &b, const pova_request *request, const char *member);
/* A NATIVE part carrying a thinking signature. */
bool isThinkingSignature(const pova_part &part);
/* OUT_OF_MEMORY "failed to build request JSON" when the buffer failed,
 * else the body. */
char *finishBody(TextBuffer &b, pova_error *err);

/* The error body rule of the Responses and Messages dialects: "error"
 * ."message" (else the root's "message"), ."code" and ."type" when texts,
 * UPSTREAM when the call's error has no message yet; a body that is not
 * JSON becomes the provider message, cut to its field. */
void parseErrorBody(Assembly &call, const char *body, size_t length);

/* Bearer authorization from a non-empty API key. */
bool bearerHeaders(const DialectClient &client, HeaderField *fields, size_t capacity, size_t *count);

/* Provider JSON: a parsed tree (NULL when the text is not JSON; the
 * caller's current runtime error survives), released with tuzValueRelease. */
xvalue *parseProviderJson(const char *text, size_t length, bool *noMemory = nullptr);
/* A provider text that must be one JSON object: the tree, or NULL with the
 * call's error set (PARSE with message, OUT_OF_MEMORY when the reader ran
 * out of memory). */
xvalue *parseObject(Assembly &call, const char *text, size_t length, const char *message);
/* Runs read(root) on text parsed as one JSON object and releases the tree;
 * false with the error parseObject sets when the text is no object. */
template <class Read> bool withObject(Assembly &call, const char *text, size_t length, const char *message, Read read)
{
    xvalue *root = parseObject(call, text, length, message);
    if (!root)
        return false;
    bool ok = read(root);
    tuzValueRelease(root);
    return ok;
}
/* A streamed chat-completions chunk read without a tree: Applied, Failed
 * with the call's error set, or Declined (nothing applied) for a chunk the
 * tree reader must see, such as one with an error, usage, tool calls or a
 * refusal, or one that is not JSON. */
enum class ChunkRead { Applied, Failed, Declined };
ChunkRead readStreamChunk(Assembly &call, const char *text, size_t length);

/* Lookups that tolerate any shape: NULL for a non-object or a missing key. */
const xvalue *member(const xvalue *object, const char *key);
/* A string member's text, or NULL. */
bool memberText(const xvalue *object, const char *key, const char **text, size_t *length);
/* A non-negative integer, else 0. */
uint64_t memberCount(const xvalue *object, const char *key);
/* The JSON text of a value (owned) or NULL when memory ran out. */
char *valueJson(const xvalue *value);

}  // namespace pova

#endif
