/* The TLS 1.3 CertificateRequest body and the certificate_authorities
 * vector it may carry, on the shared validators of certificate_internal.h.
 * Encoders size and validate first, refuse inputs that overlap the output,
 * and only then write. */
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/certificate_internal.h"
#include "tls/hello_internal.h"

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::storeBe16;

namespace {

// Converts between wire bytes and the parts of a CertificateRequest, and does the same for a list
// of authority names. Each encoder obtains its length from the helper behind the matching public
// size call, so for the same input both agree on the bytes needed and on what is refused. Parsing
// runs the same extension check as encoding but reports protocol errors where encoding reports
// value errors. Parsed fields and names are views into the caller's bytes, which must outlive
// them.
constexpr size_t kVectorLimit = 65535;
/* Every name takes at least 3 bytes of the 16-bit vector. */
constexpr size_t kNameCountLimit = kVectorLimit / 3;

// Validates and sizes in one step; 0 means refused with the error already raised. An accepted
// request takes at least 3 bytes, so 0 is free for that use.
size_t requestSize(xbytesview context, xbytesview extensions, cstr operation)
{
    if (!viewValid(context) || !viewValid(extensions)) {
        argumentError(operation, "TLS 1.3 CertificateRequest fields are invalid");
        return 0;
    }
    if (context.Size > 255 || extensions.Size > kVectorLimit) {
        encodingError(XTLS_ERROR_LIMIT, operation, "TLS 1.3 CertificateRequest field exceeds its wire limit");
        return 0;
    }
    // These results are discarded: the check is run only for its verdict on the extension block.
    xtlsids signatures, certificateSignatures;
    xbytesview authorities;
    if (!tls13CertificateRequestValidate(extensions, &signatures, &certificateSignatures, &authorities, operation,
                                         XERR_VALUE))
        return 0;
    // The 3 is one context length byte and two extension length bytes: an empty context with 12
    // bytes of extensions gives 15.
    return 3 + context.Size + extensions.Size;
}

// A count of zero is accepted even with a null array and gives 2, the size of an empty vector.
// Otherwise each name must be non-empty, and the total must fit the 16-bit prefix.
size_t authoritiesSize(const xbytesview *names, size_t count, cstr operation)
{
    // The count limit is 65535 / 3 = 21845. It also keeps the array's byte size, computed later in
    // the encoder, far from overflow.
    if ((!names && count) || count > kNameCountLimit) {
        encodingError(XTLS_ERROR_ARGUMENT, operation, "TLS certificate-authority name array is invalid");
        return 0;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!viewValid(names[i]) || !names[i].Size || names[i].Size > kVectorLimit) {
            encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority name is empty, invalid or too long");
            return 0;
        }
        total += 2 + names[i].Size;
        // Testing after each name keeps the sum small: it never exceeds 65535 + 2 + 65535 before
        // the loop gives up.
        if (total > kVectorLimit) {
            encodingError(XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority vector exceeds its 16-bit limit");
            return 0;
        }
    }
    return 2 + total;
}

}  // namespace

extern "C" {

// Reads context length, context, extension length and extensions in that order, each bound checked
// before the next read. The request is written only after the extensions also pass.
bool tuzTls13CertificateRequestParse(xbytesview body, xtls13certificaterequest *request)
{
    constexpr cstr op = "parse-tls13-certificate-request";
    if (!request || !viewValid(body))
        return argumentError(op, "TLS 1.3 CertificateRequest input or output is invalid");
    const uint8_t *p = body.Data;
    size_t n = body.Size;
    if (n < 3 || n > kHandshakeBodyLimit)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.3 CertificateRequest is truncated or too long", 0);
    // Ensures that the position after the context is at most n, so the next subtraction cannot
    // wrap. With n = 3 and a context length of 2 the position is 3, nothing is left, and the next
    // check refuses the body.
    if (p[0] > n - 1)
        return parseError(XTLS_ERROR_EXTENSION, op, "TLS 1.3 certificate request context is truncated", 0);
    size_t at = 1 + (size_t)p[0];
    if (n - at < 2)
        return parseError(XTLS_ERROR_EXTENSION, op, "TLS 1.3 CertificateRequest extension length is truncated", at);
    // The extensions must end where the body ends. For 20 bytes with a 4-byte context the position
    // is 5, and the length must be 13.
    if (loadBe16(p + at) != n - at - 2)
        return parseError(XTLS_ERROR_EXTENSION, op, "TLS 1.3 CertificateRequest extension length is inconsistent", at);
    xtls13certificaterequest out{{p + 1, p[0]}, {p + at + 2, n - at - 2}, {}, {}, {}};
    if (!tls13CertificateRequestValidate(out.Extensions, &out.Signatures, &out.CertificateSignatures,
                                         &out.AuthorityData, op, XERR_PROTOCOL))
        return false;
    *request = out;
    return true;
}

size_t tuzTls13CertificateRequestSize(xbytesview requestContext, xbytesview extensions)
{
    return requestSize(requestContext, extensions, "size-tls13-certificate-request");
}

bool tuzTls13CertificateRequestEncode(xbytesview requestContext, xbytesview extensions, uint8_t *output,
                                      size_t capacity)
{
    constexpr cstr op = "write-tls13-certificate-request";
    size_t size = requestSize(requestContext, extensions, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS 1.3 CertificateRequest output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS 1.3 CertificateRequest output buffer is too small");
    // memcpy below does not allow overlap. The test covers the bytes to be written, not the whole
    // capacity, so an input in the unused tail of the buffer is accepted.
    if (regionsOverlap(output, size, requestContext) || regionsOverlap(output, size, extensions))
        return argumentError(op, "TLS 1.3 CertificateRequest input overlaps its output");
    output[0] = (uint8_t)requestContext.Size;
    // memcpy may not be given a null pointer even for zero bytes, so an empty field skips the
    // copy.
    if (requestContext.Size)
        std::memcpy(output + 1, requestContext.Data, requestContext.Size);
    uint8_t *at = output + 1 + requestContext.Size;
    storeBe16(at, (uint16_t)extensions.Size);
    if (extensions.Size)
        std::memcpy(at + 2, extensions.Data, extensions.Size);
    return true;
}

bool tuzTlsAuthorities(xbytesview data, xtlsauthoritycursor *cursor)
{
    // Tested here so that the message names the cursor; the shared check would blame the vector.
    // The null operation passed below selects that check's default name.
    if (!cursor)
        return argumentError("parse-certificate-authorities", "TLS certificate-authority cursor is invalid");
    return authoritiesCheck(data, cursor, nullptr, XERR_PROTOCOL);
}

xtlsitemresult tuzTlsAuthoritiesRead(xtlsauthoritycursor *cursor, xbytesview *name)
{
    return authorityNext(cursor, name, nullptr, XERR_PROTOCOL);
}

size_t tuzTlsAuthoritiesSize(const xbytesview *names, size_t count)
{
    return authoritiesSize(names, count, "size-certificate-authorities");
}

// Writes the total length, then each name behind its own length. An empty list yields the two
// bytes 00 00.
bool tuzTlsAuthoritiesEncode(const xbytesview *names, size_t count, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-certificate-authorities";
    size_t size = authoritiesSize(names, count, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS certificate-authority output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS certificate-authority output buffer is too small");
    // The array of views is tested as well as the names, because it is still read while the output
    // is being written.
    bool overlap = regionsOverlap(output, size, bytesOf(names, count * sizeof *names));
    for (size_t i = 0; i < count && !overlap; ++i)
        overlap = regionsOverlap(output, size, names[i]);
    if (overlap)
        return argumentError(op, "TLS certificate-authority input overlaps its output");
    // The prefix leaves out its own two bytes: names of 3 and 5 bytes take 5 + 7 = 12, so the size
    // is 14 and the prefix 12.
    storeBe16(output, (uint16_t)(size - 2));
    uint8_t *at = output + 2;
    for (size_t i = 0; i < count; ++i) {
        storeBe16(at, (uint16_t)names[i].Size);
        // No guard for empty names is needed, since sizing has refused them.
        std::memcpy(at + 2, names[i].Data, names[i].Size);
        at += 2 + names[i].Size;
    }
    return true;
}

}  // extern "C"
