/* Certificate-side checks and the TLS 1.2 key-exchange messages: the
 * certificate-authority vector and its cursor, the field checks of the TLS
 * 1.3 CertificateRequest extensions, CertificateStatus and
 * CompressedCertificate, and the TLS 1.2 CertificateRequest,
 * ServerKeyExchange (named curves only) and ClientKeyExchange codecs used by
 * the TLS 1.2 flights. Validators take the kind of their wire faults:
 * PROTOCOL for received bytes, VALUE for the caller's. */
#ifndef TUZ_TLS_CERTIFICATE_INTERNAL_H
#define TUZ_TLS_CERTIFICATE_INTERNAL_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

namespace tuz::tls {

/* `vector` holds the 16-bit total and the names; the cursor is left on the
 * first name. A null operation means "parse-certificate-authorities". */
bool authoritiesCheck(xbytesview vector, xtlsauthoritycursor *cursor, cstr operation, xerrkind kind);
/* A null operation means "read-certificate-authorities". */
xtlsitemresult authorityNext(xtlsauthoritycursor *cursor, xbytesview *name, cstr operation, xerrkind kind);

/* Walks TLS 1.3 CertificateRequest extensions; outputs are written only on
 * success (certificate signatures and authority data empty when absent).
 * A fault inside an extension's data is reported at that extension's offset
 * in the vector, with `kind`. */
bool tls13CertificateRequestValidate(xbytesview extensions, xtlsids *signatures, xtlsids *certificateSignatures,
                                     xbytesview *authorityData, cstr operation, xerrkind kind);
bool certificateStatusValidate(const xtlscertificatestatusmessage *status, cstr operation, xerrkind kind);
bool compressedCertificateValidate(const xtlscompressedcertificate *certificate, cstr operation, xerrkind kind);

bool tls12CertificateRequestValidate(const xtls12certificaterequest *request, cstr operation, xerrkind kind);
size_t tls12CertificateRequestSize(const xtls12certificaterequest *request);
bool tls12CertificateRequestEncode(const xtls12certificaterequest *request, uint8_t *output, size_t capacity);
bool tls12CertificateRequestParse(xbytesview body, xtls12certificaterequest *request);

bool tls12ServerKeyExchangeValidate(uint16_t group, xbytesview key, const xtlscertificateverify *verify,
                                    cstr operation, xerrkind kind);
size_t tls12ServerKeyExchangeSize(uint16_t group, xbytesview key, const xtlscertificateverify *verify);
bool tls12ServerKeyExchangeEncode(uint16_t group, xbytesview key, const xtlscertificateverify *verify,
                                  uint8_t *output, size_t capacity);
bool tls12ServerKeyExchangeParse(xbytesview body, xtls12serverkeyexchange *exchange);

size_t tls12ClientKeyExchangeSize(xbytesview key);
/* The key may overlap the output. */
bool tls12ClientKeyExchangeEncode(xbytesview key, uint8_t *output, size_t capacity);
bool tls12ClientKeyExchangeParse(xbytesview body, xbytesview *key);

}  // namespace tuz::tls

#endif
