/* Record headers, handshake headers and alerts: stateless codecs over caller
 * buffers. Encoders move the payload into place first so a payload may
 * already sit where it goes. */
#include <tuz/error.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

// Converts between raw bytes and the framing of records, handshake messages and alerts, and tests
// whether two memory ranges meet. Parsers return views into the input, and XTLS_AGAIN with a
// required size when more bytes are needed, so a caller can read up to that size and parse again.
// Encoders check their arguments, compute the total through the matching size function and write
// only when it fits. The name functions turn wire values into text for display. Nothing is
// allocated and no state is kept, so calls do not depend on each other.
bool regionsOverlap(const uint8_t *output, size_t length, xbytesview view)
{
    if (view.Size == 0)
        return false;
    uintptr_t o = (uintptr_t)output, v = (uintptr_t)view.Data;
    // A range that wraps past the top of the address space cannot be compared, so it counts as
    // overlapping and the caller refuses it.
    if (o + length < o || v + view.Size < v)
        return true;
    // Both ranges exclude their end, so neighbours do not overlap: output 100 to 110 and a view
    // 110 to 120 fail the second test because 110 < 110 is false.
    return o < v + view.Size && v < o + length;
}

}  // namespace tuz::tls

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::loadBe24;
using tuz::core::storeBe16;
using tuz::core::storeBe24;

namespace {

// One range test is enough because the four content types are consecutive on the wire, 20 to 23.
bool recordTypeValid(uint32_t type) { return type >= XTLS_RECORD_CHANGE_CIPHER_SPEC && type <= XTLS_RECORD_APPLICATION_DATA; }
// These are TLS 1.0 to 1.2. TLS 1.3 passes too, since its records carry 0x0303 in this field.
bool recordVersionValid(uint32_t version) { return version >= 0x0301 && version <= 0x0303; }

}  // namespace

// Zero can stand for failure because even an empty payload gives the header size.
size_t tuzTlsRecordSize(size_t payloadSize)
{
    if (payloadSize > kRecordPayloadLimit) {
        raise(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, "size-record", "TLS record payload exceeds the protocol limit");
        return 0;
    }
    return payloadSize + kRecordHeaderSize;
}

// XTLS_OK fills record, XTLS_AGAIN leaves it alone and reports a size, and XTLS_ERROR means that
// more bytes will not help. The required size counts from the start of the input, not from its
// end.
xtlsresult tuzTlsRecordParse(xbytesview input, xtlsrecord *record, size_t *required)
{
    static const cstr op = "parse-record";
    if (required)
        *required = 0;
    if (!record || !tuzBytesViewValid(input)) {
        argumentError(op, "TLS record input or output is invalid");
        return XTLS_ERROR;
    }
    // The first of two stages: until the header is complete only its own size can be asked for. An
    // empty input ends here as well.
    if (input.Size < kRecordHeaderSize) {
        if (required)
            *required = kRecordHeaderSize;
        return XTLS_AGAIN;
    }
    const uint8_t *p = input.Data;
    // The header fields are judged before the payload is waited for, so a stream that is not TLS
    // fails after five bytes.
    if (!recordTypeValid(p[0])) {
        parseError(XTLS_ERROR_RECORD_TYPE, op, "TLS record has an unknown content type", 0);
        return XTLS_ERROR;
    }
    uint16_t version = loadBe16(p + 1);
    if (!recordVersionValid(version)) {
        parseError(XTLS_ERROR_RECORD_VERSION, op, "TLS record has an invalid legacy version", 1);
        return XTLS_ERROR;
    }
    size_t length = loadBe16(p + 3);
    // Checked before required is set, so a caller is never told to buffer a record that would be
    // refused once it arrived.
    if (length > kRecordPayloadLimit) {
        parseError(XTLS_ERROR_RECORD_SIZE, op, "TLS record payload exceeds the protocol limit", 3);
        return XTLS_ERROR;
    }
    size_t total = length + kRecordHeaderSize;
    // Set on success too. The header 16 03 03 00 05 gives 5 + 5 = 10, so with 7 bytes in hand the
    // result is XTLS_AGAIN and required is 10.
    if (required)
        *required = total;
    if (input.Size < total)
        return XTLS_AGAIN;
    *record = xtlsrecord{(xtlsrecordtype)p[0], version, {p + kRecordHeaderSize, length}, total};
    // The payload still points into the input, so it lasts only as long as the caller's buffer.
    // Bytes beyond total are left for the next call.
    return XTLS_OK;
}

bool tuzTlsRecordEncode(uint32_t type, uint32_t legacyVersion, xbytesview payload, uint8_t *output, size_t capacity)
{
    static const cstr op = "encode-record";
    if (!output || !tuzBytesViewValid(payload))
        return argumentError(op, "TLS record input or output is invalid");
    if (!recordTypeValid(type))
        return encodingError(XTLS_ERROR_RECORD_TYPE, op, "TLS record content type is invalid");
    if (!recordVersionValid(legacyVersion))
        return encodingError(XTLS_ERROR_RECORD_VERSION, op, "TLS record legacy version is invalid");
    // An oversized payload has already raised its error inside the size function, so zero is
    // simply passed on.
    size_t total = tuzTlsRecordSize(payload.Size);
    if (!total)
        return false;
    if (capacity < total)
        return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS record output buffer is too small");
    // The payload moves before the header is written. If it starts at output[0], writing the
    // header first would destroy its first five bytes.
    if (payload.Size)
        memmove(output + kRecordHeaderSize, payload.Data, payload.Size);
    output[0] = (uint8_t)type;
    // The major byte can be fixed because the check above admits only 0x0301 to 0x0303; the low
    // byte carries the difference.
    output[1] = 0x03;
    output[2] = (uint8_t)legacyVersion;
    storeBe16(output + 3, (uint16_t)payload.Size);
    return true;
}

// Follows the same convention as tuzTlsRecordSize: zero means the body was too long and an error
// has been raised.
size_t tuzTlsHandshakeSize(size_t bodySize)
{
    if (bodySize > kHandshakeBodyLimit) {
        raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, "size-handshake", "TLS handshake body exceeds the wire limit");
        return 0;
    }
    return bodySize + kHandshakeHeaderSize;
}

// The type is passed through unchecked, and no limit applies beyond what 24 bits can hold.
// Limiting the message size is left to the caller, as the reassembly reader does with its Limit.
xtlsresult tuzTlsHandshakeParse(xbytesview input, xtlshandshake *message, size_t *required)
{
    if (required)
        *required = 0;
    if (!message || !tuzBytesViewValid(input)) {
        argumentError("parse-handshake", "TLS handshake input or output is invalid");
        return XTLS_ERROR;
    }
    if (input.Size < kHandshakeHeaderSize) {
        if (required)
            *required = kHandshakeHeaderSize;
        return XTLS_AGAIN;
    }
    // The length follows the one-byte type. For 14 00 00 20 it is 32, so the message takes 36
    // bytes.
    size_t length = loadBe24(input.Data + 1);
    size_t total = length + kHandshakeHeaderSize;
    if (required)
        *required = total;
    if (input.Size < total)
        return XTLS_AGAIN;
    *message = xtlshandshake{input.Data[0], {input.Data + kHandshakeHeaderSize, length}, total};
    return XTLS_OK;
}

bool tuzTlsHandshakeEncode(uint32_t type, xbytesview body, uint8_t *output, size_t capacity)
{
    static const cstr op = "encode-handshake";
    if (!output || !tuzBytesViewValid(body))
        return argumentError(op, "TLS handshake input or output is invalid");
    // Only the width is checked, so a type with no known name can still be encoded.
    if (type > 255)
        return encodingError(XTLS_ERROR_HANDSHAKE, op, "TLS handshake type does not fit the wire format");
    size_t total = tuzTlsHandshakeSize(body.Size);
    if (!total)
        return false;
    if (capacity < total)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS handshake output buffer is too small");
    // As with records, the body has to move before the four header bytes are written over the
    // place it may have come from.
    if (body.Size)
        memmove(output + kHandshakeHeaderSize, body.Data, body.Size);
    output[0] = (uint8_t)type;
    // The size function has already refused a body too long for three bytes, so no length bits are
    // lost here.
    storeBe24(output + 1, (uint32_t)body.Size);
    return true;
}

// Checks the level but not the description, so an alert code unknown to this library still reaches
// the caller. Both outputs are written together at the end, after the last check.
bool tuzTlsAlertParse(xbytesview payload, xtlsalertlevel *level, uint8_t *alert)
{
    static const cstr op = "parse-alert";
    if (!level || !alert || !tuzBytesViewValid(payload))
        return argumentError(op, "TLS alert input or output is invalid");
    // The length must match exactly, so two alerts packed into one payload are refused and not
    // read as the first one.
    if (payload.Size != 2)
        return parseError(XTLS_ERROR_ALERT, op, "TLS alert payload must contain exactly two bytes", 0);
    uint8_t l = payload.Data[0];
    if (l != XTLS_ALERT_WARNING && l != XTLS_ALERT_FATAL)
        return parseError(XTLS_ERROR_ALERT, op, "TLS alert level is invalid", 0);
    *level = (xtlsalertlevel)l;
    *alert = payload.Data[1];
    return true;
}

bool tuzTlsAlertEncode(uint32_t level, uint32_t alert, uint8_t *output, size_t capacity)
{
    static const cstr op = "encode-alert";
    if (!output)
        return argumentError(op, "TLS alert output is invalid");
    if (level != XTLS_ALERT_WARNING && level != XTLS_ALERT_FATAL)
        return encodingError(XTLS_ERROR_ALERT, op, "TLS alert level is invalid");
    // The description arrives as 32 bits but has one byte on the wire. Without this test 256 would
    // be cut to 0, which is close_notify.
    if (alert > 255)
        return encodingError(XTLS_ERROR_ALERT, op, "TLS alert description does not fit the wire format");
    if (capacity < 2)
        return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS alert output buffer is too small");
    output[0] = (uint8_t)level;
    output[1] = (uint8_t)alert;
    return true;
}

// Takes a plain integer so that a raw wire value can be passed without checking it first. The
// result is a string literal that the caller must not free.
cstr tuzTlsRecordName(uint32_t type)
{
    switch (type) {
    case XTLS_RECORD_CHANGE_CIPHER_SPEC: return "change_cipher_spec";
    case XTLS_RECORD_ALERT: return "alert";
    case XTLS_RECORD_HANDSHAKE: return "handshake";
    case XTLS_RECORD_APPLICATION_DATA: return "application_data";
    default: return "unknown";
    }
}

// Values outside the list get a text of their own, distinct from the one for unknown records, so a
// log shows which lookup missed.
cstr tuzTlsHandshakeName(uint32_t type)
{
    switch (type) {
    case XTLS_HANDSHAKE_HELLO_REQUEST: return "hello_request";
    case XTLS_HANDSHAKE_CLIENT_HELLO: return "client_hello";
    case XTLS_HANDSHAKE_SERVER_HELLO: return "server_hello";
    case XTLS_HANDSHAKE_NEW_SESSION_TICKET: return "new_session_ticket";
    case XTLS_HANDSHAKE_END_OF_EARLY_DATA: return "end_of_early_data";
    case XTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS: return "encrypted_extensions";
    case XTLS_HANDSHAKE_CERTIFICATE: return "certificate";
    case XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE: return "server_key_exchange";
    case XTLS_HANDSHAKE_CERTIFICATE_REQUEST: return "certificate_request";
    case XTLS_HANDSHAKE_SERVER_HELLO_DONE: return "server_hello_done";
    case XTLS_HANDSHAKE_CERTIFICATE_VERIFY: return "certificate_verify";
    case XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE: return "client_key_exchange";
    case XTLS_HANDSHAKE_FINISHED: return "finished";
    case XTLS_HANDSHAKE_CERTIFICATE_STATUS: return "certificate_status";
    case XTLS_HANDSHAKE_SUPPLEMENTAL_DATA: return "supplemental_data";
    case XTLS_HANDSHAKE_KEY_UPDATE: return "key_update";
    case XTLS_HANDSHAKE_COMPRESSED_CERTIFICATE: return "compressed_certificate";
    case XTLS_HANDSHAKE_MESSAGE_HASH: return "message_hash";
    default: return "unknown_handshake";
    }
}

// Returns the spelling used by the TLS specifications. tuzTlsAlertParse accepts any description
// byte, so the default case can be reached by what a peer sends.
cstr tuzTlsAlertName(uint32_t alert)
{
    switch (alert) {
    case XTLS_ALERT_CLOSE_NOTIFY: return "close_notify";
    case XTLS_ALERT_UNEXPECTED_MESSAGE: return "unexpected_message";
    case XTLS_ALERT_BAD_RECORD_MAC: return "bad_record_mac";
    case XTLS_ALERT_RECORD_OVERFLOW: return "record_overflow";
    case XTLS_ALERT_HANDSHAKE_FAILURE: return "handshake_failure";
    case XTLS_ALERT_BAD_CERTIFICATE: return "bad_certificate";
    case XTLS_ALERT_UNSUPPORTED_CERTIFICATE: return "unsupported_certificate";
    case XTLS_ALERT_CERTIFICATE_REVOKED: return "certificate_revoked";
    case XTLS_ALERT_CERTIFICATE_EXPIRED: return "certificate_expired";
    case XTLS_ALERT_CERTIFICATE_UNKNOWN: return "certificate_unknown";
    case XTLS_ALERT_ILLEGAL_PARAMETER: return "illegal_parameter";
    case XTLS_ALERT_UNKNOWN_CA: return "unknown_ca";
    case XTLS_ALERT_ACCESS_DENIED: return "access_denied";
    case XTLS_ALERT_DECODE_ERROR: return "decode_error";
    case XTLS_ALERT_DECRYPT_ERROR: return "decrypt_error";
    case XTLS_ALERT_PROTOCOL_VERSION: return "protocol_version";
    case XTLS_ALERT_INSUFFICIENT_SECURITY: return "insufficient_security";
    case XTLS_ALERT_INTERNAL_ERROR: return "internal_error";
    case XTLS_ALERT_INAPPROPRIATE_FALLBACK: return "inappropriate_fallback";
    case XTLS_ALERT_USER_CANCELED: return "user_canceled";
    case XTLS_ALERT_NO_RENEGOTIATION: return "no_renegotiation";
    case XTLS_ALERT_MISSING_EXTENSION: return "missing_extension";
    case XTLS_ALERT_UNSUPPORTED_EXTENSION: return "unsupported_extension";
    case XTLS_ALERT_UNRECOGNIZED_NAME: return "unrecognized_name";
    case XTLS_ALERT_BAD_CERTIFICATE_STATUS_RESPONSE: return "bad_certificate_status_response";
    case XTLS_ALERT_UNKNOWN_PSK_IDENTITY: return "unknown_psk_identity";
    case XTLS_ALERT_CERTIFICATE_REQUIRED: return "certificate_required";
    case XTLS_ALERT_NO_APPLICATION_PROTOCOL: return "no_application_protocol";
    default: return "unknown_alert";
    }
}
