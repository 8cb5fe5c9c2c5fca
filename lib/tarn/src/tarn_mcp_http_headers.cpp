/* Header values of MCP over HTTP: the encoding of names and parameters that
 * are not plain tokens, and the x-mcp-header annotations that carry tool
 * arguments as Mcp-Param- headers. */
#include "mcp_internal.h"

#include <tuz/codec.h>

#include <strings.h>

namespace tarn {

namespace {

// Moves annotated tool arguments into Mcp-Param- request headers and encodes header values that
// cannot travel as they are. It works in two passes over a tool's schema. mcpHeaderSchemaValid
// walks the whole schema and accepts it only if each annotation is well placed, unique and on a
// primitive type. mcpAddParamHeaders then walks schema and arguments side by side and adds a
// header for each annotated argument present. The second pass does not repeat the name checks, so
// it needs a schema that passed the first.
constexpr size_t kMaxAnnotated = 128;
constexpr size_t kMaxSchemaDepth = 64;
// 2^53 - 1: above it a double no longer holds every integer exactly, so a JSON reader using
// doubles could see another value than the header shows.
constexpr int64_t kMaxSafeInteger = 9007199254740991;
constexpr char kAnnotation[] = "x-mcp-header";
constexpr char kPrefix[] = "=?base64?";

// The range test comes first because strchr also finds the terminating zero, which would otherwise
// need a case of its own.
bool tokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !strchr("\"(),/:;<=>?@[\\]{}", c); }

bool isToken(xstrview text)
{
    if (!text.Size)
        return false;
    for (size_t i = 0; i < text.Size; i++)
        if (!tokenChar(static_cast<unsigned char>(text.Data[i])))
            return false;
    return true;
}

bool stringMember(const xvalue *object, const char *name, xstrview *out)
{
    const xvalue *member = tuzValueObjectGet(object, xstrview{name, strlen(name)});
    return member && tuzValueType(member) == XVALUE_STRING && tuzValueGetString(member, out);
}

struct Walk {
    xstrview names[kMaxAnnotated];
    size_t count;
};

bool annotationAllowed(const xvalue *property, xstrview name, Walk *walk)
{
    xstrview type{};
    if (!isToken(name) || !stringMember(property, "type", &type))
        return false;
    bool primitive = (type.Size == 6 && memcmp(type.Data, "string", 6) == 0) ||
                     (type.Size == 7 && memcmp(type.Data, "integer", 7) == 0) ||
                     (type.Size == 7 && memcmp(type.Data, "boolean", 7) == 0);
    if (!primitive || walk->count >= kMaxAnnotated)
        return false;
    // HTTP header names ignore case, so "Region" and "region" would produce the same header and
    // the second is refused. The stored names are views into the schema, which must outlive the
    // walk.
    for (size_t i = 0; i < walk->count; i++)
        if (walk->names[i].Size == name.Size && strncasecmp(walk->names[i].Data, name.Data, name.Size) == 0)
            return false;
    walk->names[walk->count++] = name;
    return true;
}

/* Every schema object below value: reachable says whether it sits where
 * the annotation may stand (a property schema reached through properties). */
bool checkSchema(const xvalue *value, bool reachable, size_t depth, Walk *walk)
{
    // Bounds the recursion, so a deeply nested schema is rejected instead of exhausting the stack.
    if (depth > kMaxSchemaDepth)
        return false;
    xvaluetype type = tuzValueType(value);
    if (type == XVALUE_ARRAY) {
        // Elements of an array are never reachable: an annotation inside an anyOf list, for
        // instance, makes the whole schema invalid.
        for (size_t i = 0; i < tuzValueCount(value); i++)
            if (!checkSchema(tuzValueArrayGet(value, i), false, depth + 1, walk))
                return false;
        return true;
    }
    if (type != XVALUE_OBJECT)
        return true;
    for (size_t i = 0; i < tuzValueCount(value); i++) {
        xstrview key{};
        const xvalue *member = tuzValueObjectAt(value, i, &key);
        if (key.Size == sizeof kAnnotation - 1 && memcmp(key.Data, kAnnotation, key.Size) == 0) {
            xstrview name{};
            if (!reachable || tuzValueType(member) != XVALUE_STRING || !tuzValueGetString(member, &name) ||
                !annotationAllowed(value, name, walk))
                return false;
            continue;
        }
        // The root may not carry an annotation itself, yet its properties may, hence the depth ==
        // 0 case. Below that, the chain must be unbroken: a properties object under items is
        // walked as an ordinary value, and annotations in it are refused.
        bool properties = key.Size == 10 && memcmp(key.Data, "properties", 10) == 0 &&
                          tuzValueType(member) == XVALUE_OBJECT && (reachable || depth == 0);
        if (properties) {
            for (size_t j = 0; j < tuzValueCount(member); j++) {
                if (depth + 1 > kMaxSchemaDepth)
                    return false;
                // The properties map and the property schema are two levels, so a property of the
                // root is at depth 2. The map's own keys are argument names and are not tested as
                // annotations.
                if (!checkSchema(tuzValueObjectAt(member, j, nullptr), true, depth + 2, walk))
                    return false;
            }
        } else if (!checkSchema(member, false, depth + 1, walk)) {
            return false;
        }
    }
    return true;
}

bool addParam(rimorequest *request, xstrview name, const char *value, tarn_error *error)
{
    tarn_text header{};
    // Encoding comes first, so the value given to the request has no raw spaces, line breaks or
    // other control bytes.
    Owned<char> encoded(tarnMcpEncodeHeaderValue(value, strlen(value)));
    if (!encoded.p || !textAppendString(&header, "Mcp-Param-") || !textAppend(&header, name.Data, name.Size)) {
        textUnit(&header);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP parameter header");
        return false;
    }
    bool ok = tuzHttpRequestAddHeader(request, xstrview{header.data, header.size},
                                      xstrview{encoded.p, strlen(encoded.p)});
    textUnit(&header);
    if (!ok) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to append MCP parameter header");
    }
    return ok;
}

bool mismatch(tarn_error *error)
{
    tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "MCP argument does not match its x-mcp-header primitive type");
    return false;
}

/* One annotated argument in its header form. */
bool emitValue(rimorequest *request, xstrview name, xstrview type, const xvalue *value, tarn_error *error)
{
    char number[32];
    xstrview text{};
    int64_t i = 0;
    uint64_t u = 0;
    bool flag = false;
    switch (tuzValueType(value)) {
    case XVALUE_STRING:
        if (type.Size != 6 || memcmp(type.Data, "string", 6) != 0 || !tuzValueGetString(value, &text))
            return mismatch(error);
        {
            // addParam measures its value with strlen, while text is only a view with a size, so
            // the string goes through a copy.
            Owned<char> copy(copyBytes(text.Data, text.Size));
            if (!copy.p) {
                tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP parameter header");
                return false;
            }
            return addParam(request, name, copy.p, error);
        }
    case XVALUE_INT:
        // The declared type must agree with the value's type, and the range is checked on both
        // sides. The longest accepted number, -9007199254740991, has 17 characters and fits the
        // buffer.
        if (type.Size != 7 || memcmp(type.Data, "integer", 7) != 0 || !tuzValueGetInt(value, &i) ||
            i < -kMaxSafeInteger || i > kMaxSafeInteger)
            return mismatch(error);
        snprintf(number, sizeof number, "%lld", static_cast<long long>(i));
        return addParam(request, name, number, error);
    case XVALUE_UINT:
        if (type.Size != 7 || memcmp(type.Data, "integer", 7) != 0 || !tuzValueGetUInt(value, &u) ||
            u > static_cast<uint64_t>(kMaxSafeInteger))
            return mismatch(error);
        snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(u));
        return addParam(request, name, number, error);
    case XVALUE_BOOL:
        if (type.Size != 7 || memcmp(type.Data, "boolean", 7) != 0 || !tuzValueGetBool(value, &flag))
            return mismatch(error);
        return addParam(request, name, flag ? "true" : "false", error);
    default:
        return mismatch(error);
    }
}

bool emitObject(rimorequest *request, const xvalue *schema, const xvalue *arguments, size_t depth,
                tarn_error *error)
{
    const xvalue *properties = tuzValueObjectGet(schema, xstrview{"properties", 10});
    if (!properties || tuzValueType(properties) != XVALUE_OBJECT || depth > kMaxSchemaDepth)
        return true;
    for (size_t i = 0; i < tuzValueCount(properties); i++) {
        xstrview key{};
        const xvalue *property = tuzValueObjectAt(properties, i, &key);
        const xvalue *value = tuzValueObjectGet(arguments, key);
        // An argument that is absent or null simply sends no header; it is not an error.
        if (!value || tuzValueType(value) == XVALUE_NULL || tuzValueType(property) != XVALUE_OBJECT)
            continue;
        xstrview name{}, type{};
        if (stringMember(property, kAnnotation, &name)) {
            // A missing type leaves type empty, which emitValue reports as a mismatch.
            stringMember(property, "type", &type);
            if (!emitValue(request, name, type, value, error))
                return false;
        }
        // Nested objects follow the same path in schema and arguments. On failure, headers added
        // earlier remain on the request.
        if (tuzValueType(value) == XVALUE_OBJECT && !emitObject(request, property, value, depth + 1, error))
            return false;
    }
    return true;
}

}  // namespace

bool mcpHeaderSchemaValid(const xvalue *schema)
{
    Walk walk{};
    return checkSchema(schema, false, 0, &walk);
}

bool mcpAddParamHeaders(rimorequest *request, const xvalue *schema, const xvalue *arguments, tarn_error *error)
{
    return emitObject(request, schema, arguments, 0, error);
}

}  // namespace tarn

using namespace tarn;

char *tarn::tarnMcpEncodeHeaderValue(const char *bytes, size_t size)
{
    // An empty value is not plain, so it is sent as the prefix directly followed by "?=". One
    // space is enough to require encoding: "a b" becomes "=?base64?YSBi?=".
    bool plain = size > 0;
    for (size_t i = 0; plain && i < size; i++)
        plain = static_cast<unsigned char>(bytes[i]) >= 0x21 && static_cast<unsigned char>(bytes[i]) <= 0x7E;
    size_t prefix = sizeof kPrefix - 1;
    // Plain text that already looks encoded is encoded once more, or the receiver would decode it
    // into something else. Prefix and suffix take 9 + 2 = 11 bytes; the size test keeps
    // "=?base64?=" plain, where both would share one question mark.
    if (plain && size >= 11 && memcmp(bytes, kPrefix, prefix) == 0 && memcmp(bytes + size - 2, "?=", 2) == 0)
        plain = false;
    if (plain)
        return copyBytes(bytes, size);
    Owned<char> encoded(size ? tuzBase64EncodeNew(bytes, size, nullptr) : nullptr);
    if (size && !encoded.p) {
        tuzClearError();
        return nullptr;
    }
    tarn_text out{};
    if (!textAppendString(&out, kPrefix) || !textAppendString(&out, encoded.p ? encoded.p : "") ||
        !textAppendString(&out, "?=")) {
        textUnit(&out);
        return nullptr;
    }
    // The buffer passes to the caller, who must free it, as with the plain copy above; null means
    // that memory ran out.
    return out.data;
}
