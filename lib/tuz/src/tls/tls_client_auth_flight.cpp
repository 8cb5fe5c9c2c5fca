/* Client certificates in TLS 1.3: the Certificate and CertificateVerify at
 * the head of the client's last flight, and the queueing of that flight as
 * handshake records of at most 16384 bytes under the client handshake key,
 * all or nothing. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Builds the client's authentication messages and cuts a finished flight into protected records.
// clientAuthFlight13 writes Certificate and, when a signature is due, CertificateVerify into the
// caller's buffer, feeding each to the transcript as it goes, because the signature covers the
// hash up to and including Certificate. clientAuthQueue13 first has clientAuthProtectedSize price
// the whole flight and tests that against the send queue, so a full queue is reported before the
// first record goes in.
constexpr cstr kQueueOp = "queue-tls13-client-auth";
constexpr size_t kRecordPlaintext = 16384;
/* 64 spaces, the context string, a zero byte and a hash of up to 64 bytes. */
constexpr size_t kVerifyContentMax = 160;

/* Temporaries of the CertificateVerify, wiped however it ends. */
struct VerifyTemporaries {
    uint8_t Hash[kMaxHashSize] = {};
    uint8_t Content[kVerifyContentMax] = {};
    ~VerifyTemporaries() { tuzSecureZero(this, sizeof *this); }
};

}  // namespace

// True with *size 0 means there is nothing to send. On false *size is 0 too, but the buffer and
// the transcript may already hold the Certificate, so the call cannot simply be repeated on the
// same transcript.
bool clientAuthFlight13(const ClientState &state, Transcript *transcript, uint8_t *flight, size_t capacity,
                        size_t *size)
{
    *size = 0;
    size_t certificate = clientAuthCertificateSize(state);
    if (!certificate)
        return true;
    if (!clientAuthCertificateWrite(state, flight, capacity) || !transcriptUpdate(transcript, {flight, certificate}))
        return false;
    // Without a signature to make, Certificate goes alone, as TLS 1.3 wants for an empty
    // certificate list.
    if (!clientAuthVerifyCapacity(state)) {
        *size = certificate;
        return true;
    }
    VerifyTemporaries t;
    size_t hashSize = state.HashSize, contentSize = tuzTls13CertificateVerifyContentSize(XTLS_CLIENT, hashSize);
    size_t verify = 0;
    // The digest is taken before CertificateVerify enters the transcript; adding that message
    // afterwards lets the Finished cover it.
    if (!contentSize || contentSize > sizeof t.Content || !transcriptDigest(transcript, t.Hash, hashSize) ||
        !tuzTls13CertificateVerifyContentEncode(XTLS_CLIENT, {t.Hash, hashSize}, t.Content, sizeof t.Content) ||
        !clientAuthSign(state, {t.Content, contentSize}, flight + certificate, capacity - certificate, &verify) ||
        !transcriptUpdate(transcript, {flight + certificate, verify}))
        return false;
    *size = certificate + verify;
    return true;
}

// Returns 0 for an empty flight as well as for a failed or overflowing size. 40000 bytes count as
// two full records and one of 7232.
size_t clientAuthProtectedSize(const xtlssession *session, size_t plaintext)
{
    size_t full = plaintext / kRecordPlaintext, rest = plaintext % kRecordPlaintext;
    size_t fullSealed = full ? recordProtectedSize(&session->WriteKey, kRecordPlaintext, 0) : 0;
    size_t restSealed = rest ? recordProtectedSize(&session->WriteKey, rest, 0) : 0;
    size_t total = 0;
    if ((full && !fullSealed) || (rest && !restSealed) || __builtin_mul_overflow(full, fullSealed, &total) ||
        __builtin_add_overflow(total, restSealed, &total))
        return 0;
    return total;
}

xtlsresult clientAuthQueue13(xtlssession *session, xbytesview flight)
{
    if (!flight.Size)
        return errorResult(clientAuthLimitError("TLS client authentication flight is empty"));
    size_t sealed = clientAuthProtectedSize(session, flight.Size);
    if (!sealed)
        return errorResult(clientAuthLimitError("TLS client authentication record size overflow"));
    if (!sessionQueueFits(&session->Send, sealed, session->Limits->SendLimit))
        return XTLS_AGAIN;
    for (size_t at = 0; at < flight.Size; at += kRecordPlaintext) {
        size_t n = flight.Size - at < kRecordPlaintext ? flight.Size - at : kRecordPlaintext;
        xtlsresult r = sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE, {flight.Data + at, n}, 0);
        // Earlier records may already be queued here, and AGAIN would invite the caller to queue
        // them twice, so a late lack of room becomes an error.
        if (r == XTLS_AGAIN)
            return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, kQueueOp,
                                     "TLS client output capacity changed during signing"));
        if (r != XTLS_OK)
            return XTLS_ERROR;
    }
    return XTLS_OK;
}

}  // namespace tuz::tls
