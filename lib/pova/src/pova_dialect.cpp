/* The dialect table and what the dialects' readers share: the lenient
 * provider JSON reader, shape-tolerant member lookups, the bearer header,
 * and the completeness rule of a finished event stream. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>

namespace pova {

// Turns provider text into JSON trees and reads members from them leniently: one that is absent or
// of another type reads as null, no text or zero. parseObject fails the call on an unusable body,
// while parseErrorBody keeps what it can for the error record and never reports failure itself.
// Whoever gets a tree releases it, after the last use of any text looked up in it. The rest builds
// and wipes the bearer header, decides whether an event stream ended properly and maps a provider
// to its dialect.
xvalue *parseProviderJson(const char *text, size_t length, bool *noMemory)
{
    KeepError keep;
    xjsonreadconfig config;
    tuzJsonReadConfigInit(&config);
    // Duplicate names and integers beyond 64 bits are valid JSON: keep the
    // first value, read the big number as a double (which counts as 0).
    config.Duplicate = XJSON_DUPLICATE_KEEP;
    config.BigInteger = XJSON_BIGINT_FLOAT;
    // Raises the reader's input limit to the length of this text, so that a body already held in
    // memory is not refused for its size.
    if (length > config.MaxInputBytes)
        config.MaxInputBytes = length;
    xvalue *root = tuzJsonRead(xstrview{text, length}, &config);
    // The reason has to be read here, before KeepError puts the caller's error back on return.
    if (noMemory)
        *noMemory = !root && tuzErrorKind(tuzGetError()) == XERR_MEMORY;
    return root;
}

xvalue *parseObject(Assembly &call, const char *text, size_t length, const char *message)
{
    bool noMemory = false;
    xvalue *root = parseProviderJson(text, length, &noMemory);
    if (root && tuzValueType(root) == XVALUE_OBJECT)
        return root;
    // Reached with a null root after a failed parse, or with valid JSON of another type such as an
    // array; the latter leaves noMemory false and gets the caller's message.
    tuzValueRelease(root);
    if (noMemory)
        fail(call, POVA_ERROR_OUT_OF_MEMORY, "failed to parse provider JSON");
    else
        fail(call, POVA_ERROR_PARSE, message);
    return nullptr;
}

// Takes a null or non-object value, so lookups can be chained without checks between them.
const xvalue *member(const xvalue *object, const char *key)
{
    if (!object || tuzValueType(object) != XVALUE_OBJECT)
        return nullptr;
    return tuzValueObjectGet(object, xstrview{key, strlen(key)});
}

bool memberText(const xvalue *object, const char *key, const char **text, size_t *length)
{
    const xvalue *v = member(object, key);
    xstrview view;
    if (!v || tuzValueType(v) != XVALUE_STRING || !tuzValueGetString(v, &view)) {
        *text = nullptr;
        *length = 0;
        return false;
    }
    *text = view.Data;
    *length = view.Size;
    return true;
}

uint64_t memberCount(const xvalue *object, const char *key)
{
    const xvalue *v = member(object, key);
    if (!v)
        return 0;
    if (tuzValueType(v) == XVALUE_UINT) {
        uint64 u = 0;
        return tuzValueGetUInt(v, &u) ? u : 0;
    }
    // Only a positive signed value counts: 12 gives 12, while -3, a string or a double gives 0.
    int64 i = 0;
    if (tuzValueType(v) == XVALUE_INT && tuzValueGetInt(v, &i) && i > 0)
        return static_cast<uint64_t>(i);
    return 0;
}

char *valueJson(const xvalue *value)
{
    KeepError keep;
    size_t size = 0;
    return tuzJsonStringify(value, false, &size);
}

void parseErrorBody(Assembly &call, const char *body, size_t length)
{
    xvalue *root = parseProviderJson(body, length);
    if (!root) {
        // A body that is not JSON, such as a plain text page, becomes the provider message itself.
        setProviderField(call.error->sProviderMessage, body, length);
        return;
    }
    const xvalue *e = member(root, "error");
    const char *text;
    size_t n;
    // The nested object wins over the top level: {"error":{"message":"a"},"message":"b"} stores
    // "a".
    if (memberText(e, "message", &text, &n) || memberText(root, "message", &text, &n))
        setProviderField(call.error->sProviderMessage, text, n);
    if (memberText(e, "code", &text, &n))
        setProviderField(call.error->sProviderCode, text, n);
    if (memberText(e, "type", &text, &n))
        setProviderField(call.error->sProviderType, text, n);
    // A message set earlier is kept, and its code with it.
    if (!call.error->sMessage[0])
        povaErrorSet(call.error, POVA_ERROR_UPSTREAM, "provider returned an error");
    tuzValueRelease(root);
}

bool bearerHeaders(const DialectClient &client, HeaderField *fields, size_t capacity, size_t *count)
{
    *count = 0;
    if (!nonEmpty(client.apiKey) || capacity < 1)
        return true;
    static const char kBearer[] = "Bearer ";
    size_t keyLength = strlen(client.apiKey);
    // sizeof kBearer includes the terminator, so a key of 10 characters needs 8 + 10 = 18 bytes.
    char *value = static_cast<char *>(tuzMalloc(sizeof kBearer + keyLength));
    if (!value)
        return false;
    memcpy(value, kBearer, sizeof kBearer - 1);
    memcpy(value + sizeof kBearer - 1, client.apiKey, keyLength + 1);
    fields[0] = HeaderField{"Authorization", value};
    *count = 1;
    return true;
}

void wipeHeaderFields(HeaderField *fields, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (fields[i].value) {
            // The value holds the API key, so it is zeroed before the memory goes back to the
            // allocator.
            tuzSecureZero(fields[i].value, strlen(fields[i].value));
            tuzFree(fields[i].value);
        }
        fields[i] = HeaderField{};
    }
}

bool streamComplete(const pova_dialect &dialect, const Assembly &call)
{
    // The chat dialect may also end with just a recorded finish reason; the others need the
    // terminal mark.
    return call.terminal || (&dialect == &chatDialect() && call.finishRecorded);
}

}  // namespace pova

extern "C" const pova_dialect *povaDialectForProvider(pova_provider provider)
{
    switch (provider) {
    case POVA_PROVIDER_OPENAI_COMPAT:
    case POVA_PROVIDER_GLM:
        return &pova::chatDialect();
    case POVA_PROVIDER_OPENAI_RESPONSES:
        return &pova::responsesDialect();
    case POVA_PROVIDER_ANTHROPIC:
        return &pova::messagesDialect();
    default:
        return nullptr;
    }
}
