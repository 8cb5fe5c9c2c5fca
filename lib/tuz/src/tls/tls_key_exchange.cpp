/* TLS 1.2 CertificateRequest, ServerKeyExchange (named curves only) and
 * ClientKeyExchange. Encoders size and validate first, then refuse inputs
 * overlapping the output, and only then write, so a failure writes nothing. */
#include <tuz/error.h>

#include <cstring>

#include "core/bytes.h"
#include "tls/certificate_internal.h"
#include "tls/error_internal.h"
#include "tls/ids_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

namespace {

// Converts three TLS 1.2 handshake bodies between structs and wire bytes. For the two larger
// messages encoder and parser share a validator, whose kind argument separates a caller's bad
// value (XERR_VALUE) from a peer's bad message (XERR_PROTOCOL). The size functions return 0 for
// invalid input, which no valid message can have, and the encoders rely on that. Parsers hand out
// views into the body, so it must outlive the result, and they set the result only after the last
// check.
constexpr uint8_t kNamedCurve = 3;

size_t certificateRequestSize(const xtls12certificaterequest *request, cstr operation)
{
    if (!tls12CertificateRequestValidate(request, operation, XERR_VALUE))
        return 0;
    // The 3 bytes are the one-byte type count and the two-byte signature list length.
    // AuthorityData already includes its own length prefix, so 2 types, 8 signature bytes and an
    // empty 2-byte authority vector make 2 + 8 + 2 + 3 = 15.
    return request->CertificateTypes.Size + request->Signatures.Data.Size + request->AuthorityData.Size + 3;
}

size_t serverKeyExchangeSize(uint16_t group, xbytesview key, const xtlscertificateverify *verify, cstr operation)
{
    if (!tls12ServerKeyExchangeValidate(group, key, verify, operation, XERR_VALUE))
        return 0;
    // The 8 bytes are curve type (1), group (2), key length (1), scheme (2) and signature length
    // (2). A 65-byte key with a 71-byte signature takes 144.
    return key.Size + verify->Signature.Size + 8;
}

}  // namespace

bool tls12CertificateRequestValidate(const xtls12certificaterequest *request, cstr operation, xerrkind kind)
{
    if (!operation)
        operation = "validate-certificate-request";
    if (!request || !tuzBytesViewValid(request->CertificateTypes) || !tuzBytesViewValid(request->Signatures.Data) ||
        !tuzBytesViewValid(request->AuthorityData))
        return argumentError(operation, "TLS 1.2 CertificateRequest fields are invalid");
    // The count travels in one byte and must not be zero.
    if (request->CertificateTypes.Size < 1 || request->CertificateTypes.Size > 255)
        return raise(kind, XTLS_ERROR_CERTIFICATE, operation, "TLS 1.2 certificate-type list is empty or too long", 0);
    if (request->Signatures.Data.Size >= 65536)
        return raise(kind, XTLS_ERROR_LIMIT, operation, "TLS 1.2 signature list exceeds its 16-bit limit");
    // Passing kind on decides how strict this is: a repeated signature scheme is refused when
    // encoding but tolerated when parsing.
    if (!idsValidate(request->Signatures, operation, kind))
        return false;
    // Needed only as an output for authoritiesCheck; its contents are not used here.
    xtlsauthoritycursor cursor;
    if (!authoritiesCheck(request->AuthorityData, &cursor, operation, kind))
        return false;
    // Each part is bounded above, so the sum cannot wrap.
    size_t total = request->CertificateTypes.Size + request->Signatures.Data.Size + request->AuthorityData.Size + 3;
    if (total > kHandshakeBodyLimit)
        return raise(kind, XTLS_ERROR_LIMIT, operation, "TLS 1.2 CertificateRequest exceeds the handshake limit");
    return true;
}

size_t tls12CertificateRequestSize(const xtls12certificaterequest *request)
{
    return certificateRequestSize(request, "size-tls12-certificate-request");
}

bool tls12CertificateRequestEncode(const xtls12certificaterequest *request, uint8_t *output, size_t capacity)
{
    static const cstr op = "write-tls12-certificate-request";
    size_t size = certificateRequestSize(request, op);
    // The error has already been raised under this operation's name.
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS 1.2 CertificateRequest output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 CertificateRequest output buffer is too small");
    // The request struct is checked as well as its data, because its sizes and pointers are still
    // read after the first byte is written.
    if (regionsOverlap(output, size, request->CertificateTypes) || regionsOverlap(output, size, request->Signatures.Data) ||
        regionsOverlap(output, size, request->AuthorityData) ||
        regionsOverlap(output, size, {(const uint8_t *)request, sizeof *request}))
        return argumentError(op, "TLS 1.2 CertificateRequest input overlaps its output");
    uint8_t *p = output;
    *p++ = (uint8_t)request->CertificateTypes.Size;
    memcpy(p, request->CertificateTypes.Data, request->CertificateTypes.Size);
    p += request->CertificateTypes.Size;
    // Validation held the size below 65536, so the cast loses nothing.
    core::storeBe16(p, (uint16_t)request->Signatures.Data.Size);
    memcpy(p + 2, request->Signatures.Data.Data, request->Signatures.Data.Size);
    p += 2 + request->Signatures.Data.Size;
    // Copied as it stands, because the view begins with the vector's own length.
    memcpy(p, request->AuthorityData.Data, request->AuthorityData.Size);
    return true;
}

bool tls12CertificateRequestParse(xbytesview body, xtls12certificaterequest *request)
{
    static const cstr op = "parse-tls12-certificate-request";
    if (!request || !tuzBytesViewValid(body))
        return argumentError(op, "TLS 1.2 CertificateRequest input or output is invalid");
    const uint8_t *p = body.Data;
    size_t size = body.Size;
    if (size == 0 || size > kHandshakeBodyLimit)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 CertificateRequest is empty or too long", 0);
    size_t types = p[0];
    // The types must leave at least one byte behind them, which also keeps size - at below from
    // wrapping.
    if (types == 0 || types >= size)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 certificate-type list is empty or truncated", 0);
    size_t at = 1 + types;
    // Two 2-byte length fields, for signatures and authorities, have to follow.
    if (size - at < 4)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 signature or authority vector is truncated", at);
    size_t sigs = core::loadBe16(p + at);
    // Subtracting from the known size avoids overflow, and the second test runs only once the
    // first has shown it cannot wrap. In a 12-byte body with one type, at is 2; with sigs = 4, 4
    // <= 8 holds and 4 bytes remain, so the authorities start at 8.
    if (sigs > size - at - 2 || size - at - 2 - sigs < 2)
        return parseError(XTLS_ERROR_CERTIFICATE, op, "TLS 1.2 signature list is truncated", at);
    size_t authorities = at + 2 + sigs;
    // The authority view keeps its length prefix, the same form the encoder expects; the validator
    // checks it through authoritiesCheck.
    xtls12certificaterequest view{{p + 1, types}, {{p + at + 2, sigs}}, {p + authorities, size - authorities}};
    if (!tls12CertificateRequestValidate(&view, op, XERR_PROTOCOL))
        return false;
    *request = view;
    return true;
}

// Checks only that key and signature fit their one-byte and two-byte length fields. The group is
// not examined, so whether it is acceptable is for the caller to decide.
bool tls12ServerKeyExchangeValidate(uint16_t, xbytesview key, const xtlscertificateverify *verify, cstr operation,
                                    xerrkind kind)
{
    if (!operation)
        operation = "validate-server-key-exchange";
    if (!verify || !tuzBytesViewValid(key) || !tuzBytesViewValid(verify->Signature))
        return argumentError(operation, "TLS 1.2 ServerKeyExchange fields are invalid");
    if (key.Size < 1 || key.Size > 255 || verify->Signature.Size < 1 || verify->Signature.Size > 65535)
        return raise(kind, XTLS_ERROR_HANDSHAKE, operation, "TLS 1.2 ServerKeyExchange key or signature is not encodable");
    return true;
}

size_t tls12ServerKeyExchangeSize(uint16_t group, xbytesview key, const xtlscertificateverify *verify)
{
    return serverKeyExchangeSize(group, key, verify, "size-tls12-server-key-exchange");
}

bool tls12ServerKeyExchangeEncode(uint16_t group, xbytesview key, const xtlscertificateverify *verify,
                                  uint8_t *output, size_t capacity)
{
    static const cstr op = "write-tls12-server-key-exchange";
    size_t size = serverKeyExchangeSize(group, key, verify, op);
    if (!size)
        return false;
    if (!output)
        return argumentError(op, "TLS 1.2 ServerKeyExchange output is invalid");
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ServerKeyExchange output buffer is too small");
    // The verify struct counts as input too, since its scheme and signature are read after the key
    // has been written.
    if (regionsOverlap(output, size, key) || regionsOverlap(output, size, verify->Signature) ||
        regionsOverlap(output, size, {(const uint8_t *)verify, sizeof *verify}))
        return argumentError(op, "TLS 1.2 ServerKeyExchange input overlaps its output");
    uint8_t *p = output;
    p[0] = kNamedCurve;
    core::storeBe16(p + 1, group);
    p[3] = (uint8_t)key.Size;
    memcpy(p + 4, key.Data, key.Size);
    // Moves past the 4-byte parameter header and the key, to where the signature part starts.
    p += 4 + key.Size;
    core::storeBe16(p, verify->Scheme);
    core::storeBe16(p + 2, (uint16_t)verify->Signature.Size);
    memcpy(p + 4, verify->Signature.Data, verify->Signature.Size);
    return true;
}

bool tls12ServerKeyExchangeParse(xbytesview body, xtls12serverkeyexchange *exchange)
{
    static const cstr op = "parse-tls12-server-key-exchange";
    if (!exchange || !tuzBytesViewValid(body))
        return argumentError(op, "TLS 1.2 ServerKeyExchange input or output is invalid");
    const uint8_t *p = body.Data;
    // The minimum is 10 bytes: 4 of header, 1 of key, 4 of scheme and signature length, and 1 of
    // signature. This also makes the read of p[3] below valid.
    if (body.Size <= 9 || p[0] != kNamedCurve)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ServerKeyExchange lacks named-curve parameters", 0);
    size_t keySize = p[3];
    if (keySize == 0 || keySize > body.Size - 4)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ServerKeyExchange public key is empty or truncated", 3);
    size_t at = 4 + keySize;
    // Scheme and length take 4 bytes, and at least one signature byte must follow.
    if (body.Size - at <= 4)
        return parseError(XTLS_ERROR_VERIFY, op, "TLS 1.2 ServerKeyExchange signature is truncated", at);
    // The third view spans everything from the curve type to the end of the key, 69 bytes for a
    // 65-byte key. These are the parameters that a TLS 1.2 signature covers together with the two
    // randoms, so they are kept exactly as received.
    xtls12serverkeyexchange view{core::loadBe16(p + 1), {p + 4, keySize}, {p, at}, {}};
    // Scheme, length and signature are laid out as in CertificateVerify, so its parser is reused
    // on the rest of the body.
    if (!tuzTlsCertificateVerifyParse({p + at, body.Size - at}, &view.Verify))
        return false;
    if (!tls12ServerKeyExchangeValidate(view.Group, view.PublicKey, &view.Verify, op, XERR_PROTOCOL))
        return false;
    *exchange = view;
    return true;
}

size_t tls12ClientKeyExchangeSize(xbytesview key)
{
    if (!tuzBytesViewValid(key) || key.Size < 1 || key.Size > 255) {
        raise(XERR_VALUE, XTLS_ERROR_HANDSHAKE, "size-tls12-client-key-exchange",
              "TLS 1.2 ClientKeyExchange public key is not encodable");
        return 0;
    }
    // One length byte precedes the key.
    return key.Size + 1;
}

bool tls12ClientKeyExchangeEncode(xbytesview key, uint8_t *output, size_t capacity)
{
    static const cstr op = "write-tls12-client-key-exchange";
    if (!output)
        return argumentError(op, "TLS 1.2 ClientKeyExchange output is invalid");
    size_t size = tls12ClientKeyExchangeSize(key);
    if (!size)
        return false;
    if (capacity < size)
        return raise(XERR_RANGE, XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ClientKeyExchange output buffer is too small");
    // Unlike the other encoders, this one lets the key overlap the output, hence memmove. The
    // length byte is stored afterwards because a key starting at output would otherwise lose its
    // first byte.
    memmove(output + 1, key.Data, key.Size);
    output[0] = (uint8_t)key.Size;
    return true;
}

bool tls12ClientKeyExchangeParse(xbytesview body, xbytesview *key)
{
    static const cstr op = "parse-tls12-client-key-exchange";
    if (!key || !tuzBytesViewValid(body))
        return argumentError(op, "TLS 1.2 ClientKeyExchange input or output is invalid");
    if (body.Size <= 1)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ClientKeyExchange public key is empty or truncated", 0);
    // The length byte has to account for exactly the rest: a 66-byte body must start with 65.
    // Bodies over 256 bytes can never match, as one byte holds at most 255.
    if (body.Data[0] == 0 || body.Data[0] != body.Size - 1)
        return parseError(XTLS_ERROR_HANDSHAKE, op, "TLS 1.2 ClientKeyExchange public-key length is inconsistent", 0);
    *key = {body.Data + 1, body.Size - 1};
    return true;
}

}  // namespace tuz::tls
