/* Reading snapshots of persistence versions 1 to 4 back into a session, and
 * the pieces the journal replayer shares: budget checks between bounded
 * steps, the NUL check, the chunked checksum, the persisted message and the
 * usage anchor. A session is only handed out whole: every failure after
 * creation destroys it. */
#include "journal_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/cancel.h>
#include <tuz/codec.h>
#include <tuz/crc32.h>
#include <tuz/error.h>
#include <tuz/json.h>

#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

// Checks and decodes persisted session data, mostly from parsed JSON values. The small readers
// fetch one member and tell a missing key from a wrong type; the message decoder builds on them,
// going from the role and texts through the tool calls to the content parts. Bad input and failed
// copies inside a message end in one helper, which releases the half-built message and picks the
// error code from the last runtime error, so that error is cleared before decoding starts. The
// checksum and part loops ask the restore check between steps, and a stop keeps the error it has
// set.
constexpr size_t kChecksumChunk = 65536;
constexpr char kChecksumKey[] = ",\"checksum\":\"";
constexpr size_t kChecksumTail = 23; // the key, eight digits, '"' and '}'

// Gives 0 to 15 for a digit of either case, so 'f' and 'F' are both 15, and -1 for other
// characters; the caller tests the sign before shifting.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// A missing key and a value that is not an object both give null, so callers can chain lookups
// without testing the type first.
const xvalue *member(const xvalue *object, const char *key)
{
    if (!object || tuzValueType(object) != XVALUE_OBJECT)
        return nullptr;
    return tuzValueObjectGet(object, xstrview{key, strlen(key)});
}

// A non-negative number may be held as signed or unsigned, and both are taken. Negative numbers,
// floating-point values, strings and null are refused.
bool readCount(const xvalue *value, uint64_t *out)
{
    switch (tuzValueType(value)) {
    case XVALUE_UINT:
        return tuzValueGetUInt(value, out);
    case XVALUE_INT: {
        int64 v;
        if (!tuzValueGetInt(value, &v) || v < 0)
            return false;
        *out = static_cast<uint64_t>(v);
        return true;
    }
    default:
        return false;
    }
}

bool optionalCount(const xvalue *object, const char *key, uint64_t max, uint64_t *out)
{
    const xvalue *v = member(object, key);
    // An absent key succeeds and leaves *out alone, so the caller sets its default beforehand. An
    // explicit null is present and fails in readCount.
    if (!v)
        return true;
    uint64_t n;
    if (!readCount(v, &n) || n > max)
        return false;
    *out = n;
    return true;
}

// Absent and null both succeed with a NULL text; a caller that needs the key itself must test
// member() too. The result is borrowed from the JSON value and must not outlive it.
bool optionalText(const xvalue *object, const char *key, const char **text)
{
    *text = nullptr;
    const xvalue *v = member(object, key);
    if (!v || tuzValueType(v) == XVALUE_NULL)
        return true;
    xstrview view;
    // The text is handed on as a C string, which an embedded NUL would silently cut short.
    if (tuzValueType(v) != XVALUE_STRING || !tuzValueGetString(v, &view) || memchr(view.Data, 0, view.Size))
        return false;
    *text = view.Data;
    return true;
}

bool readUsageAnchor(pova_session *s, const xvalue *usage)
{
    // The order matches the indexes of v below: v[0] is the fill, v[2] the sequence it covers,
    // v[4] the fingerprint.
    static const char *const keys[] = {"fill_tokens", "prefix_estimate", "through_sequence", "cached_input_tokens",
                                       "profile_fingerprint"};
    uint64_t v[5];
    // All five counts are read and checked before the first field is written, so a refused anchor
    // leaves the session as it was.
    for (size_t i = 0; i < 5; i++)
        if (!readCount(member(usage, keys[i]), &v[i]))
            return false;
    // UINT64_MAX is refused as a fill because the statistics use it to say that no exact fill
    // exists. The covered sequence must already have been handed out, hence below nextSequence.
    if (v[0] == 0 || v[0] > UINT64_MAX - 1 || v[2] >= s->nextSequence)
        return false;
    s->anchor.fill = v[0];
    s->anchor.prefixEstimate = v[1];
    s->anchor.throughSequence = v[2];
    s->anchor.cachedInput = v[3];
    s->anchor.fillSeen = true;
    s->anchor.valid = true;
    s->profileFingerprint = v[4];
    s->statsDirty = true;
    return true;
}

bool notePath(pova_session *s, bool modified, const char *path, uint64_t afterSequence)
{
    FileList &list = modified ? s->modifiedFiles : s->readFiles;
    // A path already listed keeps its first afterSequence, and neither the prefix epoch nor the
    // statistics are touched.
    for (size_t i = 0; i < list.count; i++)
        if (strcmp(list.paths[i], path) == 0)
            return true;
    // The count moves only after the copy has succeeded, so a failure never leaves a listed slot
    // without its path.
    if (!fileListGrown(list) || !copyText(path, &list.paths[list.count]))
        return false;
    list.afterSequences[list.count++] = afterSequence;
    s->prefixEpoch++;
    s->statsDirty = true;
    return true;
}

// Stopped means the restore check has already filled the error; Mismatch sets none, so reporting
// it is left to the caller.
Checksum verifyChecksum(const char *text, size_t length, const pova_session_restore_options *options,
                        pova_error *error)
{
    if (length < kChecksumTail)
        return Checksum::Mismatch;
    const char *tail = text + length - kChecksumTail;
    // The key takes positions 0 to 12 and the digits 13 to 20, which puts the closing quote at 21
    // and the brace at 22.
    if (memcmp(tail, kChecksumKey, sizeof kChecksumKey - 1) != 0 || tail[21] != '"' || tail[22] != '}')
        return Checksum::Mismatch;
    uint32_t stored = 0;
    for (size_t i = 0; i < 8; i++) {
        int d = hexDigit(tail[13 + i]);
        if (d < 0)
            return Checksum::Mismatch;
        // The most significant digit comes first: "0000001f" passes through 1 and ends as 1 * 16 +
        // 15 = 31.
        stored = stored << 4 | static_cast<uint32_t>(d);
    }
    // The sum covers everything before the comma that opens the checksum member, not the member
    // itself.
    size_t covered = length - kChecksumTail;
    uint32_t crc = tuzCrc32(nullptr, 0);
    for (size_t at = 0; at < covered;) {
        if (!povaSessionRestoreCheck(options, error))
            return Checksum::Stopped;
        // Chunks bound the work between two budget checks: 150000 covered bytes go as 65536, 65536
        // and 18928.
        size_t n = covered - at < kChecksumChunk ? covered - at : kChecksumChunk;
        crc = tuzCrc32Update(crc, text + at, n);
        at += n;
    }
    return crc == stored ? Checksum::Valid : Checksum::Mismatch;
}

}  // namespace pova::session

namespace {

using namespace pova::session;

constexpr const char kInvalidParts[] = "invalid persisted message parts";

// Reads the last runtime error, so an old memory error left uncleared would be taken for a new
// one.
bool runtimeOutOfMemory()
{
    const xerror *e = tuzGetError();
    return e && tuzErrorKind(e) == XERR_MEMORY;
}

bool isType(const xvalue *v, xvaluetype type) { return v && tuzValueType(v) == type; }

/* A failed decoding step: the message released, OUT_OF_MEMORY with oomText
 * when memory ran out, else the parts' PARSE error. */
bool decodeFailed(pova_message *m, pova_error *error, const char *oomText)
{
    povaMessageUnit(m);
    if (runtimeOutOfMemory())
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, oomText);
    else
        povaSessionSetError(error, POVA_ERROR_PARSE, kInvalidParts);
    return false;
}

bool decodeToolCalls(const xvalue *calls, pova_message *m)
{
    if (!calls)
        return true;
    if (!isType(calls, XVALUE_ARRAY))
        return false;
    size_t n = tuzValueCount(calls);
    for (size_t i = 0; i < n; i++) {
        const xvalue *c = tuzValueArrayGet(calls, i);
        const char *id, *name, *args;
        // The name must be a string. The id and arguments may be absent, and then go on as NULL
        // for the message's defaults, but an explicit null is refused.
        if (!isType(c, XVALUE_OBJECT) || !isType(member(c, "name"), XVALUE_STRING) || !optionalText(c, "id", &id) ||
            !optionalText(c, "name", &name) || !optionalText(c, "arguments", &args) ||
            (member(c, "id") && !id) || (member(c, "arguments") && !args) ||
            !povaMessageAddToolCall(m, id, name, args))
            return false;
    }
    return true;
}

/* One persisted part into m; false with the error set. */
bool decodePart(const xvalue *p, pova_message *m, pova_error *error)
{
    static const char *const texts[] = {"text", "native_type", "media_type", "source_url", "detail"};
    // Kind, data, data_bytes and the five texts make eight keys, so a part with an additional key
    // is refused.
    if (!isType(p, XVALUE_OBJECT) || tuzValueCount(p) != 8 || !member(p, "data") || !member(p, "data_bytes"))
        return decodeFailed(m, error, kInvalidParts);
    uint64_t kind, size;
    const char *field[5];
    if (!readCount(member(p, "kind"), &kind) || kind > POVA_PART_NATIVE ||
        !readCount(member(p, "data_bytes"), &size))
        return decodeFailed(m, error, kInvalidParts);
    for (size_t i = 0; i < 5; i++)
        if (!member(p, texts[i]) || !optionalText(p, texts[i], &field[i]))
            return decodeFailed(m, error, kInvalidParts);
    const xvalue *data = member(p, "data");
    xstrview encoded{nullptr, 0};
    // Null data goes only with size 0 and a string only with a larger size, so an empty string is
    // refused. The SIZE_MAX test matters where size_t is narrower than 64 bits.
    if (isType(data, XVALUE_NULL) ? size != 0 : !isType(data, XVALUE_STRING) || size == 0 || size > SIZE_MAX)
        return decodeFailed(m, error, kInvalidParts);
    void *bytes = nullptr;
    if (size) {
        tuzValueGetString(data, &encoded);
        size_t decoded = 0;
        // A longer text cannot decode to exactly size bytes.
        if (encoded.Size / 4 > size / 3 + 1)
            return decodeFailed(m, error, kInvalidParts);
        // The spare bytes cover the extra group the length test lets through: for size 10 it
        // passes four full groups, at most 12 bytes, and the buffer has 13.
        bytes = allocBlock(static_cast<size_t>(size) + 3);
        if (!bytes)
            return decodeFailed(m, error, "cannot allocate persisted part bytes");
        if (!tuzBase64Decode(encoded.Data, encoded.Size, bytes, static_cast<size_t>(size) + 3, &decoded, nullptr) ||
            decoded != size) {
            free(bytes);
            // Drops whatever the decoder left behind, so that bad base64 is reported as a parse
            // error.
            tuzClearError();
            return decodeFailed(m, error, kInvalidParts);
        }
    }
    // The part only borrows the JSON texts and the decoded buffer, so it must not be released with
    // povaPartUnit.
    pova_part part{};
    part.eKind = static_cast<pova_part_kind>(kind);
    part.sText = const_cast<char *>(field[0]);
    part.sNativeType = const_cast<char *>(field[1]);
    part.sMediaType = const_cast<char *>(field[2]);
    part.sSourceUrl = const_cast<char *>(field[3]);
    part.sDetail = const_cast<char *>(field[4]);
    part.pData = static_cast<uint8_t *>(bytes);
    part.iDataSize = static_cast<size_t>(size);
    bool ok = povaMessageAddPart(m, &part);
    // The message has made its own deep copy or failed, so the buffer is released either way.
    free(bytes);
    return ok || decodeFailed(m, error, "cannot copy persisted message part");
}

}  // namespace

using namespace pova::session;

extern "C" {

// Null options mean no limits, and a zero deadline means none. Cancellation is tested first and
// wins when both apply.
bool povaSessionRestoreCheck(const pova_session_restore_options *options, pova_error *error)
{
    if (!options)
        return true;
    if (options->pCancel && tuzCancelRequested(options->pCancel)) {
        povaSessionSetError(error, POVA_ERROR_CANCELLED, "session restoration cancelled");
        // The cause takes its text from error->sMessage, so the message has to be set first and
        // error must not be null.
        povaErrorSetCause(error, POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_WAIT, 0, 0, 0, "restore", error->sMessage);
        return false;
    }
    if (options->uDeadline && povaDeadlineExpired(options->uDeadline)) {
        povaSessionSetError(error, POVA_ERROR_TIMEOUT, "session restoration deadline exceeded");
        povaErrorSetCause(error, POVA_ERROR_DOMAIN_RESOURCE, POVA_ERROR_STAGE_WAIT, 0, 0, 0, "restore",
                          error->sMessage);
        return false;
    }
    return true;
}

// Walks the whole tree, object keys included; numbers, booleans and null pass. The recursion goes
// as deep as the value is nested.
bool povaSessionCheckNoNul(const xvalue *value)
{
    switch (tuzValueType(value)) {
    case XVALUE_STRING: {
        xstrview s;
        return tuzValueGetString(value, &s) && !memchr(s.Data, 0, s.Size);
    }
    case XVALUE_ARRAY: {
        size_t n = tuzValueCount(value);
        for (size_t i = 0; i < n; i++)
            if (!povaSessionCheckNoNul(tuzValueArrayGet(value, i)))
                return false;
        return true;
    }
    case XVALUE_OBJECT: {
        size_t n = tuzValueCount(value);
        for (size_t i = 0; i < n; i++) {
            xstrview key;
            const xvalue *v = tuzValueObjectAt(value, i, &key);
            if (memchr(key.Data, 0, key.Size) || !povaSessionCheckNoNul(v))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

bool povaSessionDecodeMessage(const xvalue *object, uint64_t version, const pova_session_restore_options *options,
                              pova_message *message, pova_error *error)
{
    pova_message *m = message;
    povaMessageInit(m, POVA_ROLE_USER);
    // decodeFailed judges by the last runtime error, so one left from earlier work must not
    // survive to here.
    tuzClearError();
    uint64_t role;
    const char *content, *reasoning, *id;
    if (!isType(object, XVALUE_OBJECT) || !readCount(member(object, "role"), &role) || role > POVA_ROLE_TOOL ||
        !optionalText(object, "content", &content) || !optionalText(object, "reasoning", &reasoning) ||
        !optionalText(object, "tool_call_id", &id))
        return decodeFailed(m, error, kInvalidParts);
    m->eRole = static_cast<pova_role>(role);
    // Content is set only when present, because setting NULL would store an empty text instead of
    // leaving it unset.
    if ((content && !povaMessageSetContent(m, content)) || !povaMessageSetReasoning(m, reasoning) ||
        !povaMessageSetToolCallId(m, id) || !decodeToolCalls(member(object, "tool_calls"), m))
        return decodeFailed(m, error, "cannot copy persisted message part");

    const xvalue *parts = member(object, "parts");
    const xvalue *native = member(object, "native");
    // Before version 4 a message has neither key, so finding one is an error; from version 4 on
    // both must exist, though native may be null.
    if (version < 4)
        return parts || native ? decodeFailed(m, error, kInvalidParts) : true;
    const char *nativeText;
    if (!isType(parts, XVALUE_ARRAY) || !native || !optionalText(object, "native", &nativeText))
        return decodeFailed(m, error, kInvalidParts);
    if (nativeText) {
        if (!tuzJsonValid(xstrview{nativeText, strlen(nativeText)}))
            return decodeFailed(m, error, kInvalidParts);
        if (!povaMessageSetNative(m, nativeText))
            return decodeFailed(m, error, "cannot copy persisted native message");
    }
    size_t n = tuzValueCount(parts);
    // Parts and plain content exclude each other, as a message with parts keeps sContent NULL.
    if (n && content)
        return decodeFailed(m, error, kInvalidParts);
    for (size_t i = 0; i < n; i++) {
        if (!povaSessionRestoreCheck(options, error)) {
            // The check has already set its cancel or timeout error, which decodeFailed would
            // replace, so only the message is released.
            povaMessageUnit(m);
            return false;
        }
        if (!decodePart(tuzValueArrayGet(parts, i), m, error))
            return false;
    }
    return true;
}

}  // extern "C"
