/* CertificateVerify, the certificate-authority vector and cursor, and the
 * field checks of the TLS 1.3 CertificateRequest extensions,
 * CertificateStatus and CompressedCertificate. */
#include <tuz/error.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/certificate_internal.h"
#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/ids_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

namespace {

// Checks the fields of TLS certificate messages on behalf of both parsers and encoders. The caller
// passes the error kind, so one set of length and presence rules can report a fault in received
// bytes or a bad value given by the application. An authority vector is accepted only after a full
// walk with the same step that later hands out its names. The CertificateRequest check walks the
// extension block, passes the types it knows to their own parsers and publishes results once the
// whole block has passed. The CertificateVerify codec at the end works on a four-byte header,
// scheme then signature length, followed by the signature.
constexpr uint16_t kSignatureAlgorithms = 13;
constexpr uint16_t kCertificateAuthorities = 47;
constexpr uint16_t kSignatureAlgorithmsCert = 50;

}  // namespace

// Checks the outer length, then walks every name once through authorityNext, so a cursor handed
// out does not meet a malformed name later while the bytes stay unchanged. A list with no names,
// the two bytes 00 00, passes here; the CertificateRequest check refuses it on its own.
bool authoritiesCheck(xbytesview vector, xtlsauthoritycursor *cursor, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "parse-certificate-authorities";
    if (!cursor || !tuzBytesViewValid(vector))
        return argumentError(operation, "TLS certificate-authority vector is invalid");
    // The upper bound is the two length bytes plus the 65535 bytes they can describe. The lower
    // bound must hold before the 16-bit load below.
    if (vector.Size < 2 || vector.Size > 65537)
        return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority vector is truncated or too long",
                     0);
    // The prefix does not count itself: a vector of 7 bytes must start with 00 05.
    if (core::loadBe16(vector.Data) != vector.Size - 2)
        return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority vector length is inconsistent",
                     0);
    xtlsauthoritycursor walk{{vector.Data + 2, vector.Size - 2}, 0};
    xbytesview name;
    xtlsitemresult r;
    while ((r = authorityNext(&walk, &name, operation, kind)) == XTLS_ITEM_VALUE) {
    }
    if (r == XTLS_ITEM_ERROR)
        return false;
    // The walk above left the offset at the end, so it is rewound to let the caller start at the
    // first name. The output is written only here, after success.
    walk.Offset = 0;
    *cursor = walk;
    return true;
}

// Hands out one name per call and moves the offset past it. At the end it returns DONE and leaves
// the output alone; on an error neither cursor nor name changes, so a repeated call fails at the
// same place. Names are views into the vector, not copies, so its bytes must outlive them.
xtlsitemresult authorityNext(xtlsauthoritycursor *cursor, xbytesview *name, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "read-certificate-authorities";
    // An offset beyond the data would make the subtraction below wrap to a huge remainder.
    if (!cursor || !name || !tuzBytesViewValid(cursor->Data) || cursor->Offset > cursor->Data.Size) {
        argumentError(operation, "TLS certificate-authority cursor or output is invalid");
        return XTLS_ITEM_ERROR;
    }
    size_t at = cursor->Offset, left = cursor->Data.Size - at;
    if (!left)
        return XTLS_ITEM_DONE;
    if (left == 1) {
        raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority name length is truncated", at);
        return XTLS_ITEM_ERROR;
    }
    size_t n = core::loadBe16(cursor->Data.Data + at);
    // At least two bytes are left here, so the subtraction cannot wrap. With 5 bytes left, a name
    // may have 1 to 3 bytes.
    if (n == 0 || n > left - 2) {
        raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS certificate-authority name is empty or truncated", at);
        return XTLS_ITEM_ERROR;
    }
    *name = {cursor->Data.Data + at + 2, n};
    cursor->Offset = at + 2 + n;
    return XTLS_ITEM_VALUE;
}

// Collects results in locals, so the three outputs change only when the whole block is good. If
// the block has no authority list or no separate certificate signature list, the matching output
// comes back empty. Other extension types are passed over.
bool tls13CertificateRequestValidate(xbytesview extensions, xtlsids *signatures, xtlsids *certificateSignatures,
                                     xbytesview *authorityData, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "validate-tls13-certificate-request";
    if (!signatures || !certificateSignatures || !authorityData || !tuzBytesViewValid(extensions) ||
        extensions.Size > 65535)
        return argumentError(operation, "TLS 1.3 CertificateRequest extensions or outputs are invalid");
    xtlsids sigs{}, certSigs{};
    xbytesview authorities{};
    bool haveSignatures = false;
    xtlsextensioncursor walk{extensions, 0, {0, 0, 0, 0}};
    xtlsextension item;
    xtlsitemresult r;
    while ((r = extensionsRead(&walk, &item, operation)) == XTLS_ITEM_VALUE) {
        const uint16_t type = item.Type;
        const xbytesview data = item.Data;
        // The cursor already stands behind the item, so its start is found by stepping back:
        // offset 20 after an item of 8 bytes gives 12.
        const size_t at = walk.Offset - item.EncodedSize;
        if (type == kCertificateAuthorities) {
            xtlsauthoritycursor cursor;
            // The check counts its error offsets from the start of this extension's data, so
            // reportAt is given the extension's place in the block.
            if (!authoritiesCheck(data, &cursor, operation, kind))
                return reportAt(at);
            // The cursor's data excludes the length prefix, so size zero means a list without
            // names.
            if (!cursor.Data.Size)
                return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS 1.3 certificate-authority list cannot be empty",
                             at);
            authorities = data;
        } else if (type == kSignatureAlgorithms || type == kSignatureAlgorithmsCert) {
            xtlsids ids;
            // idsParse takes no error kind, so the caller's kind is applied to its failure
            // afterwards. The same holds for extensionsRead below the loop.
            if (!idsParse(data, &ids, operation)) {
                reportAt(at);
                return reportAs(kind);
            }
            if (type == kSignatureAlgorithms) {
                sigs = ids;
                haveSignatures = true;
            } else {
                certSigs = ids;
            }
        }
    }
    if (r == XTLS_ITEM_ERROR)
        return reportAs(kind);
    if (!haveSignatures)
        return raise(kind, XTLS_ERROR_EXTENSION, operation, "TLS 1.3 CertificateRequest lacks signature_algorithms");
    *signatures = sigs;
    *certificateSignatures = certSigs;
    *authorityData = authorities;
    return true;
}

bool certificateStatusValidate(const xtlscertificatestatusmessage *status, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "validate-certificate-status";
    if (!status || !tuzBytesViewValid(status->Response))
        return argumentError(operation, "TLS CertificateStatus fields are invalid");
    // The largest response is the 24-bit maximum 16777215 less the type byte and three length
    // bytes, which gives 16777211.
    if (status->Type != XTLS_CERTIFICATE_STATUS_OCSP || status->Response.Size < 1 ||
        status->Response.Size > 16777211)
        return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS CertificateStatus type or response is invalid");
    return true;
}

bool compressedCertificateValidate(const xtlscompressedcertificate *certificate, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "validate-compressed-certificate";
    if (!certificate || !tuzBytesViewValid(certificate->Data))
        return argumentError(operation, "TLS CompressedCertificate fields are invalid");
    // The uncompressed size has to fit a 24-bit field and may not be zero, so 0 and 16777216 both
    // fail.
    if (certificate->UncompressedSize < 1 || certificate->UncompressedSize > 16777215 || certificate->Data.Size < 1 ||
        certificate->Data.Size > 16777210)
        return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS CompressedCertificate length is invalid");
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

// Splits the body without copying: the signature is a view into it, so the body must outlive the
// record. The scheme number is passed on unchecked, and the record is written only on success.
bool tuzTlsCertificateVerifyParse(xbytesview body, xtlscertificateverify *verify)
{
    static const cstr op = "parse-certificate-verify";
    if (!verify || !tuzBytesViewValid(body))
        return argumentError(op, "TLS CertificateVerify input or output is invalid");
    // Three bytes or fewer cannot hold the header. A body of exactly four passes this test and
    // fails the next one, since no signature follows.
    if (body.Size <= 3)
        return parseError(XTLS_ERROR_VERIFY, op, "TLS CertificateVerify body is truncated", body.Size);
    size_t n = tuz::core::loadBe16(body.Data + 2);
    // The signature must fill the rest exactly, so trailing bytes are refused: a body of 68 bytes
    // has to carry the length 64.
    if (n == 0 || n != body.Size - 4)
        return parseError(XTLS_ERROR_VERIFY, op, "TLS CertificateVerify signature length is inconsistent", 2);
    *verify = xtlscertificateverify{tuz::core::loadBe16(body.Data), {body.Data + 4, n}};
    return true;
}

namespace {

// Returns 0 with the error already raised when the record cannot be encoded. An accepted record
// gives at least 5, so the two cannot be confused.
size_t certificateVerifySize(const xtlscertificateverify *verify, cstr operation)
{
    if (!verify || !tuzBytesViewValid(verify->Signature) || verify->Signature.Size < 1 ||
        verify->Signature.Size > 65535) {
        encodingError(XTLS_ERROR_VERIFY, operation, "TLS CertificateVerify signature is not encodable");
        return 0;
    }
    return 4 + verify->Signature.Size;
}

}  // namespace

size_t tuzTlsCertificateVerifySize(const xtlscertificateverify *verify)
{
    return certificateVerifySize(verify, "size-certificate-verify");
}

bool tuzTlsCertificateVerifyEncode(const xtlscertificateverify *verify, uint8_t *output, size_t capacity)
{
    static const cstr op = "write-certificate-verify";
    size_t size = certificateVerifySize(verify, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS CertificateVerify output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_VERIFY, op, "TLS CertificateVerify output buffer is too small");
    xtlscertificateverify v = *verify;  // the output may overlap the caller's record
    // The signature moves before the header is written. If it began at the start of the output,
    // the four header bytes would otherwise overwrite it.
    memmove(output + 4, v.Signature.Data, v.Signature.Size);
    tuz::core::storeBe16(output, v.Scheme);
    // The cast loses nothing, because sizing refused signatures above 65535 bytes.
    tuz::core::storeBe16(output + 2, (uint16_t)v.Signature.Size);
    return true;
}
