/* CertificateStatus (an OCSP response) and CompressedCertificate bodies on
 * the field checks of certificate_internal.h. Both carry one opaque payload
 * at the end, so their encoders move it first and allow it to overlap the
 * output. CompressedCertificate is a codec only: nothing is decompressed. */
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/certificate_internal.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"

using namespace tuz::tls;
using tuz::core::loadBe16;
using tuz::core::loadBe24;
using tuz::core::storeBe16;
using tuz::core::storeBe24;

namespace {

// Parses, sizes and writes CertificateStatus and CompressedCertificate bodies, with one validator
// per message for both directions: sizing and encoding report bad fields as value errors, parsing
// as protocol errors. The sizing helpers return 0 for a refused record, and the encoders start
// from them, so nothing is written until the fields and the capacity have been checked. Parsed
// data is a view into the body, which must therefore outlive the record.
size_t statusSize(const xtlscertificatestatusmessage *status, cstr operation)
{
    return certificateStatusValidate(status, operation, XERR_VALUE) ? 4 + status->Response.Size : 0;
}

// Returns 0 with the error raised when the fields are refused. Accepted data has at least one
// byte, so a real size is 6 or more.
size_t compressedSize(const xtlscompressedcertificate *certificate, cstr operation)
{
    return compressedCertificateValidate(certificate, operation, XERR_VALUE) ? 5 + certificate->Data.Size : 0;
}

}  // namespace

extern "C" {

bool tuzTlsCertificateStatusParse(xbytesview body, xtlscertificatestatusmessage *status)
{
    constexpr cstr op = "parse-certificate-status";
    if (!status || !tuzBytesViewValid(body))
        return argumentError(op, "TLS CertificateStatus input or output is invalid");
    // The header is a type byte and a 24-bit length. A body of just those four bytes has an empty
    // response and is refused too.
    if (body.Size <= 4)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS CertificateStatus response is empty or truncated", body.Size);
    // The length must cover the whole remainder: a body of 104 bytes carries 00 00 64, which is
    // 100.
    if (loadBe24(body.Data + 1) != body.Size - 4)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS CertificateStatus response length is inconsistent", 1);
    xtlscertificatestatusmessage out{body.Data[0], {body.Data + 4, body.Size - 4}};
    // The type is judged only here, so a body with consistent lengths but a type other than OCSP
    // fails at this point. The caller's record stays untouched in that case.
    if (!certificateStatusValidate(&out, op, XERR_PROTOCOL))
        return false;
    *status = out;
    return true;
}

size_t tuzTlsCertificateStatusSize(const xtlscertificatestatusmessage *status)
{
    return statusSize(status, "size-certificate-status");
}

bool tuzTlsCertificateStatusEncode(const xtlscertificatestatusmessage *status, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-certificate-status";
    size_t size = statusSize(status, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS CertificateStatus output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS CertificateStatus output buffer is too small");
    xtlscertificatestatusmessage s = *status;  // the output may overlap the caller's record
    // The response moves first because the header fills the first four output bytes, where the
    // response may still lie. From here on only the local copy of the record is read.
    std::memmove(output + 4, s.Response.Data, s.Response.Size);
    output[0] = s.Type;
    storeBe24(output + 1, (uint32_t)s.Response.Size);
    return true;
}

// Passes the algorithm number on without comparing it to a list, and records the uncompressed size
// as stated in the body. The caller's record changes only on success.
bool tuzTlsCompressedCertificateParse(xbytesview body, xtlscompressedcertificate *certificate)
{
    constexpr cstr op = "parse-compressed-certificate";
    if (!certificate || !tuzBytesViewValid(body))
        return argumentError(op, "TLS CompressedCertificate input or output is invalid");
    if (body.Size < 6 || body.Size > kHandshakeBodyLimit)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS CompressedCertificate body is empty, truncated or too long",
                          0);
    xtlscompressedcertificate out{loadBe16(body.Data), loadBe24(body.Data + 2), {body.Data + 5, body.Size - 5}};
    // Refuses an uncompressed size of zero, which the length test above does not look at.
    if (!compressedCertificateValidate(&out, op, XERR_PROTOCOL))
        return false;
    *certificate = out;
    return true;
}

size_t tuzTlsCompressedCertificateSize(const xtlscompressedcertificate *certificate)
{
    return compressedSize(certificate, "size-compressed-certificate");
}

bool tuzTlsCompressedCertificateEncode(const xtlscompressedcertificate *certificate, uint8_t *output, size_t capacity)
{
    constexpr cstr op = "write-compressed-certificate";
    size_t size = compressedSize(certificate, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS CompressedCertificate output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS CompressedCertificate output buffer is too small");
    xtlscompressedcertificate c = *certificate;  // the output may overlap the caller's record
    // Moved before the header fields for the same reason as in the status encoder: writing them
    // first could destroy data lying at the start of the output.
    std::memmove(output + 5, c.Data.Data, c.Data.Size);
    storeBe16(output, c.Algorithm);
    storeBe24(output + 2, c.UncompressedSize);
    return true;
}

}  // extern "C"
