/* Extension framing: one extension's header and data, the cursor over an
 * extension vector that refuses truncated items and repeated types (the
 * first read finds the first repeat of the whole vector in one linear pass),
 * lookup by type, the extension names, and the error re-siting helper the
 * other hello codecs share. */
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"
#include "tls/hello_internal.h"

namespace tuz::tls {

using core::loadBe16;

// Replaces the pending error by one with the same kind, code, operation, message and cause but a
// new offset, for callers that know where the failing part sits in a larger message. Returns false
// on both paths, so a failing parser can return the call directly.
bool reportAt(uint64_t offset)
{
    xerror *current = tuzTakeError();
    if (!current)
        return false;
    xerrordesc desc{tuzErrorKind(current), tuzErrorCode(current), 0, tuzErrorDomain(current),
                    tuzErrorOperation(current), tuzErrorMessage(current), nullptr, tuzErrorCause(current)};
    // The strings and the cause in desc were obtained from current, so current is freed only after
    // the new error has been raised.
    raiseCause(desc.Kind, desc.Code, desc.Operation, desc.Message, offset, desc.Cause);
    tuzErrorFree(current);
    return false;
}

// Changes the kind of a pending XERR_PROTOCOL error and keeps its other details. Errors of another
// kind, such as a bad argument, stay as they are. The result is false even when the change
// succeeds.
bool reportAs(xerrkind kind)
{
    // Looks at the error without taking it, so an error that needs no change stays pending
    // untouched.
    const xerror *current = tuzGetError();
    if (!current || tuzErrorKind(current) != XERR_PROTOCOL || kind == XERR_PROTOCOL)
        return false;
    xerror *taken = tuzTakeError();
    const char *data = tuzErrorData(taken);
    xerrordesc desc{kind, tuzErrorCode(taken), 0, tuzErrorDomain(taken), tuzErrorOperation(taken),
                    tuzErrorMessage(taken), data && *data ? data : nullptr, tuzErrorCause(taken)};
    // If the new error cannot be built, the old one is put back with its former kind, so the
    // caller does not see a failure without an error.
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    else
        tuzSetError(taken);
    tuzErrorFree(taken);
    return false;
}

namespace {

constexpr cstr kReadOp = "read-extensions";

// The offset rule lets the reader compute Size - Offset without wrapping; an offset equal to Size
// is the normal end.
bool cursorValid(const xtlsextensioncursor *cursor)
{
    return cursor && viewValid(cursor->Data) && cursor->Offset <= cursor->Data.Size;
}

}  // namespace

// Does the reading for the public reader, the validator and the lookup; operation makes the error
// name the call the user made. A failed read does not advance, so calling again meets the same
// item. The item's data is a view into the vector and must not outlive it.
xtlsitemresult extensionsRead(xtlsextensioncursor *cursor, xtlsextension *extension, cstr operation)
{
    if (!cursorValid(cursor) || !extension) {
        argumentError(operation, "TLS extension cursor or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    const uint8_t *data = cursor->Data.Data;
    size_t at = cursor->Offset, left = cursor->Data.Size - at;
    if (!left)
        return XTLS_ITEM_DONE;
    // left < 4 is tested first: it guards both the header read and the subtraction. With left at
    // 10 a data size of 6 fits and 7 is refused.
    if (left < 4 || loadBe16(data + at + 2) > left - 4)
        return parseItemError(XTLS_ERROR_EXTENSION, operation, "TLS extension vector contains a truncated item", at);
    // Items before the repeated one are still returned, so a caller that must refuse the whole
    // vector has to read on to the end.
    size_t repeat = cursorRepeat(cursor);
    if (at == repeat)
        return parseItemError(XTLS_ERROR_EXTENSION, operation, "TLS extension type appears more than once", at);
    uint16_t type = loadBe16(data + at);
    size_t size = loadBe16(data + at + 2);
    // Keeps the search result in the cursor for later reads, which is what holds the walk to a
    // single search.
    cursorRepeatKeep(cursor, repeat);
    cursor->Offset = at + 4 + size;
    *extension = xtlsextension{type, {data + at + 4, size}, 4 + size};
    return XTLS_ITEM_VALUE;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Returns 4 + dataSize, at most 65539. Zero can only mean an error, because even empty data needs
// the four header bytes.
size_t tuzTlsExtensionSize(size_t dataSize)
{
    if (dataSize > 65535) {
        raise(XERR_RANGE, XTLS_ERROR_EXTENSION, "size-extension", "TLS extension data exceeds the wire limit");
        return 0;
    }
    return 4 + dataSize;
}

// Parses the extension at the start of a buffer that may still be filling. XTLS_AGAIN raises no
// error and tells through required how many bytes to have before the next call. Bytes after the
// extension are allowed; the total stored in the result shows where they begin.
xtlsresult tuzTlsExtensionParse(xbytesview input, xtlsextension *extension, size_t *required)
{
    // Cleared first so that an argument error does not leave an old value behind.
    if (required)
        *required = 0;
    if (!extension || !viewValid(input)) {
        argumentError("parse-extension", "TLS extension input or output is invalid");
        return XTLS_ERROR;
    }
    // The total is unknown until the header is there, so a caller may be asked twice: with 2 bytes
    // required is 4, and once the header announces 10 bytes of data it is 14.
    if (input.Size < 4) {
        if (required)
            *required = 4;
        return XTLS_AGAIN;
    }
    size_t total = 4 + (size_t)tuz::core::loadBe16(input.Data + 2);
    if (required)
        *required = total;
    if (input.Size < total)
        return XTLS_AGAIN;
    *extension = xtlsextension{tuz::core::loadBe16(input.Data), {input.Data + 4, total - 4}, total};
    return XTLS_OK;
}

bool tuzTlsExtensionEncode(uint32_t type, xbytesview data, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "encode-extension";
    if (!output || !viewValid(data))
        return argumentError(op, "TLS extension input or output is invalid");
    // The parameter is wider than the wire field, so a type that is too large is refused here, not
    // cut to 16 bits.
    if (type > 65535)
        return encodingError(XTLS_ERROR_EXTENSION, op, "TLS extension type does not fit the wire format");
    // On zero tuzTlsExtensionSize has already raised the range error.
    size_t total = tuzTlsExtensionSize(data.Size);
    if (!total)
        return false;
    if (capacity < total)
        return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, op, "TLS extension output buffer is too small");
    // The data may overlap the output, even start at output itself, so it is moved before the
    // header is written over the first four bytes. The size test avoids passing a null pointer for
    // empty data.
    if (data.Size)
        std::memmove(output + 4, data.Data, data.Size);
    tuz::core::storeBe16(output, (uint16_t)type);
    tuz::core::storeBe16(output + 2, (uint16_t)data.Size);
    return true;
}

// Returns a constant string that must not be freed. Unknown types share one text, so the result is
// not null and does not identify the type.
cstr tuzTlsExtensionName(uint32_t type)
{
    switch (type) {
    case XTLS_EXTENSION_SERVER_NAME: return "server_name";
    case XTLS_EXTENSION_MAX_FRAGMENT_LENGTH: return "max_fragment_length";
    case XTLS_EXTENSION_STATUS_REQUEST: return "status_request";
    case XTLS_EXTENSION_SUPPORTED_GROUPS: return "supported_groups";
    case XTLS_EXTENSION_EC_POINT_FORMATS: return "ec_point_formats";
    case XTLS_EXTENSION_SIGNATURE_ALGORITHMS: return "signature_algorithms";
    case XTLS_EXTENSION_USE_SRTP: return "use_srtp";
    case XTLS_EXTENSION_HEARTBEAT: return "heartbeat";
    case XTLS_EXTENSION_ALPN: return "application_layer_protocol_negotiation";
    case XTLS_EXTENSION_SIGNED_CERTIFICATE_TIMESTAMP: return "signed_certificate_timestamp";
    case XTLS_EXTENSION_CLIENT_CERTIFICATE_TYPE: return "client_certificate_type";
    case XTLS_EXTENSION_SERVER_CERTIFICATE_TYPE: return "server_certificate_type";
    case XTLS_EXTENSION_PADDING: return "padding";
    case XTLS_EXTENSION_ENCRYPT_THEN_MAC: return "encrypt_then_mac";
    case XTLS_EXTENSION_EXTENDED_MASTER_SECRET: return "extended_master_secret";
    case XTLS_EXTENSION_COMPRESS_CERTIFICATE: return "compress_certificate";
    case XTLS_EXTENSION_RECORD_SIZE_LIMIT: return "record_size_limit";
    case XTLS_EXTENSION_SESSION_TICKET: return "session_ticket";
    case XTLS_EXTENSION_PRE_SHARED_KEY: return "pre_shared_key";
    case XTLS_EXTENSION_EARLY_DATA: return "early_data";
    case XTLS_EXTENSION_SUPPORTED_VERSIONS: return "supported_versions";
    case XTLS_EXTENSION_COOKIE: return "cookie";
    case XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES: return "psk_key_exchange_modes";
    case XTLS_EXTENSION_CERTIFICATE_AUTHORITIES: return "certificate_authorities";
    case XTLS_EXTENSION_OID_FILTERS: return "oid_filters";
    case XTLS_EXTENSION_POST_HANDSHAKE_AUTH: return "post_handshake_auth";
    case XTLS_EXTENSION_SIGNATURE_ALGORITHMS_CERT: return "signature_algorithms_cert";
    case XTLS_EXTENSION_KEY_SHARE: return "key_share";
    case XTLS_EXTENSION_RENEGOTIATION_INFO: return "renegotiation_info";
    default: return "unknown_extension";
    }
}

// Only the view is checked here; malformed or repeated items show up when they are read.
bool tuzTlsExtensionsInit(xtlsextensioncursor *cursor, xbytesview vector)
{
    if (!cursor || !viewValid(vector))
        return argumentError("init-extensions", "TLS extension cursor input or output is invalid");
    *cursor = xtlsextensioncursor{vector, 0, {0, 0, 0, 0}};
    return true;
}

xtlsitemresult tuzTlsExtensionsRead(xtlsextensioncursor *cursor, xtlsextension *extension)
{
    return extensionsRead(cursor, extension, kReadOp);
}

// Walks to the end and discards the items. An empty vector is valid, because its first read is
// XTLS_ITEM_DONE.
bool tuzTlsExtensionsValidate(xbytesview vector)
{
    xtlsextensioncursor cursor;
    if (!tuzTlsExtensionsInit(&cursor, vector))
        return false;
    xtlsextension item;
    xtlsitemresult r;
    while ((r = extensionsRead(&cursor, &item, kReadOp)) == XTLS_ITEM_VALUE) {
    }
    return r == XTLS_ITEM_DONE;
}

// XTLS_ITEM_DONE means the type is absent from a well-formed vector, while XTLS_ITEM_ERROR means
// the vector or an argument is bad. Callers must keep the two apart.
xtlsitemresult tuzTlsExtensionsFind(xbytesview vector, uint32_t type, xtlsextension *extension)
{
    constexpr cstr op = "find-extension";
    if (!extension || type > 65535 || !viewValid(vector)) {
        argumentError(op, "TLS extension type or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    xtlsextensioncursor cursor{vector, 0, {0, 0, 0, 0}};
    xtlsextension item, found{};
    bool have = false;
    xtlsitemresult r;
    // Goes on after a match, so a truncated tail or a later repeat makes the lookup fail. Stopping
    // at the match would accept a vector that tuzTlsExtensionsValidate refuses.
    while ((r = extensionsRead(&cursor, &item, op)) == XTLS_ITEM_VALUE) {
        if (item.Type == type) {
            found = item;
            have = true;
        }
    }
    // The match is held in found until here, so extension is not written when a later item fails.
    if (r == XTLS_ITEM_ERROR)
        return XTLS_ITEM_ERROR;
    if (!have)
        return XTLS_ITEM_DONE;
    *extension = found;
    return XTLS_ITEM_VALUE;
}

}  // extern "C"
