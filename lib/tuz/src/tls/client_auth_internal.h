/* Client certificates inside: the client-auth state a session made by
 * tuzTlsClientCreateAuthV1 hangs from its client role state, the selection
 * that answers each CertificateRequest, the Certificate and CertificateVerify
 * messages of both versions, the copy of the TLS 1.2 handshake that a TLS 1.2
 * CertificateVerify signs, and the hooks the TLS 1.3 and TLS 1.2 client
 * flights call. Without an auth state every hook accepts at once and a
 * request is answered with an empty Certificate. Errors carry operation
 * "tls-client-auth" and code IDENTITY unless a hook says otherwise. */
#ifndef TUZ_TLS_CLIENT_AUTH_INTERNAL_H
#define TUZ_TLS_CLIENT_AUTH_INTERNAL_H

#include <tuz/tls.h>
#include <tuz/x509.h>

#include "tls/client_internal.h"

namespace tuz::tls {

/* What selection needs to know of one certificate of the chain. */
struct ClientAuthCertificate {
    xbytesview Issuer;     /* DER Name, into the identity's copy */
    uint16_t Scheme;       /* the TLS scheme of its signature, 0: none maps */
    uint16_t Alternative;  /* the other RSA-PSS form, 0: none */
    bool Exempt;           /* a self-issued last certificate whose self-signature checks */
};

/* One allocation: this record, then Count entries and Count certificate
 * records. Only the signing transcript allocates later. */
struct ClientAuthState {
    xtlsidentity *Identity; /* retained */
    size_t MaxCertificates;
    size_t MaxCertificateBytes;
    size_t MaxTranscriptBytes;
    bool RequireCertificate;

    size_t Count;
    xtlscertificateentry *Entries; /* DER views, empty extensions, leaf first */
    ClientAuthCertificate *Certificates;
    xx509cert Leaf;            /* views into the identity */
    size_t Certificate12Size;  /* the whole TLS 1.2 Certificate message with the chain */
    size_t Certificate13Size;  /* the same for TLS 1.3, empty request context */
    size_t SignatureCapacity;  /* the largest signature the key produces */

    /* TLS 1.2 signing transcript, from the ServerHello to the flight. */
    uint8_t *Transcript;
    size_t TranscriptSize;
    size_t TranscriptCapacity;

    xtlssignature Scheme; /* for CertificateVerify, valid while Selected */
    bool Selected;        /* the chain answers the current request */
    bool Queued;          /* the chain and its CertificateVerify went to the send queue */
};

/* ---- State (tls_client_auth.cpp) ---- */

/* The auth state of a client session made by tuzTlsClientCreateAuthV1, null
 * for any other session. */
ClientAuthState *clientAuthState(const xtlssession *session);
/* Wipes and frees the signing transcript, releases the identity, wipes and
 * frees the state; null is ignored. The client's destroy hook runs it. */
void clientAuthDestroy(ClientAuthState *auth);
/* The identity edge of the ownership walk: true when the identity needs no
 * tracing of its own (built in, no custom signer). */
bool clientAuthIdentityValid(const ClientAuthState *auth);
/* Fails the session: handshake_failure when the current error is a
 * PERMISSION one, else the core's alert for it. The signing transcript is
 * wiped first. ERROR. */
xtlsresult clientAuthFail(xtlssession *session);

/* ---- Selection (tls_client_auth_select.cpp) ---- */

/* The request's data for tuzTlsClientAuthSelect: raw lists of 16-bit
 * schemes, the certificate_authorities vector with its 16-bit total (empty:
 * none named), the oid_filters extension data (empty: none), and whether the
 * TLS 1.2 certificate types allow the identity (true in TLS 1.3). */
struct ClientAuthRequest {
    xtlsids Signatures;
    xtlsids CertificateSignatures;
    xbytesview Authorities;
    xbytesview OidFilters;
    bool TypesAllowed;
};

/* Runs the selection for one request ("select-client-certificate"): true
 * when the request may be answered (with the chain when Selected, else
 * with an empty Certificate), false with the error. Without an auth state,
 * true at once. The current error is kept on success. */
bool clientAuthSelect(ClientState &state, const ClientAuthRequest &request);
/* The TLS 1.3 and TLS 1.2 forms: the lists a parsed request gives. */
bool clientAuthRequest13(ClientState &state, const xtls13certificaterequest &request);
bool clientAuthRequest12(ClientState &state, const xtls12certificaterequest &request);
/* RFC 8446 oid_filters against the leaf: validates the whole data and sets
 * *satisfied when every filter holds. */
bool clientAuthOidFilters(const ClientAuthState &auth, xbytesview data, bool *satisfied);
/* PERMISSION "TLS server did not request a compatible local certificate"
 * when the certificate is required and no request was answered with it.
 * Called before the TLS 1.3 server Finished is answered and before the TLS
 * 1.2 flight. */
bool clientAuthRequired(const ClientState &state);

/* ---- Messages (tls_client_auth.cpp) ---- */

/* The Certificate message for the negotiated version: 0 without a request,
 * the chain's when selected, else an empty one (8 bytes in TLS 1.3, 7 in
 * TLS 1.2). */
size_t clientAuthCertificateSize(const ClientState &state);
bool clientAuthCertificateWrite(const ClientState &state, uint8_t *output, size_t capacity);
/* Room for the CertificateVerify message: signature capacity + 8 when
 * selected, else 0. */
size_t clientAuthVerifyCapacity(const ClientState &state);
/* Signs `content` (TLS 1.3: the CertificateVerify content; TLS 1.2: the
 * signing transcript) with the selected scheme and writes the whole
 * CertificateVerify message; *size is the signature size + 8. */
bool clientAuthSign(const ClientState &state, xbytesview content, uint8_t *output, size_t capacity,
                    size_t *size);

/* ---- TLS 1.3 flight (tls_client_auth_flight.cpp) ---- */

/* Writes Certificate and, when selected, CertificateVerify over the
 * transcript into `flight` (at least clientAuthCertificateSize +
 * clientAuthVerifyCapacity bytes), adding both to `transcript`; *size the
 * bytes written. Nothing (size 0) without a request. */
bool clientAuthFlight13(const ClientState &state, Transcript *transcript, uint8_t *flight, size_t capacity,
                        size_t *size);
/* Queues a whole plaintext flight as protected handshake records of at
 * most 16384 bytes under the current write key: AGAIN, nothing queued,
 * when the send queue cannot take it all now. */
xtlsresult clientAuthQueue13(xtlssession *session, xbytesview flight);
/* What that flight costs in the send queue: the sealed size of its records,
 * 0 when the key cannot protect it. */
size_t clientAuthProtectedSize(const xtlssession *session, size_t plaintext);

/* ---- TLS 1.2 (tls_client_auth_tls12.cpp) ----
 *
 * The TLS 1.2 client calls, in handshake order:
 *   clientAuthTranscriptStart at the ServerHello (ClientHello + ServerHello),
 *   clientAuthTranscriptAppend with the server's Certificate and
 *     ServerKeyExchange (whole messages, header included),
 *   clientAuthTls12Request for a CertificateRequest at step 7 (it appends
 *     the request itself),
 *   clientAuthTls12Sizes while sizing the flight at the ServerHelloDone,
 *   clientAuthTls12Flight once the ClientKeyExchange is written, then
 *   clientAuthTls12Queued once the flight was handed to the send queue.
 * On any failure the caller ends with clientAuthFail(session); a failed
 * drive wipes the signing transcript with the other secrets. */

/* The signing transcript: nothing without an auth state or unless TLS 1.2
 * was chosen (Tls12Chosen). RANGE "TLS 1.2 client signing transcript exceeds
 * its limit" past MaxTranscriptBytes. */
bool clientAuthTranscriptStart(ClientState &state, xbytesview serverHello);
bool clientAuthTranscriptAppend(ClientState &state, xbytesview message);
/* Room for `size` more bytes, growing from 1024 by doubling. */
bool clientAuthTranscriptReserve(ClientAuthState &auth, size_t size);
/* Wipes and frees it. */
void clientAuthTranscriptFree(ClientAuthState &auth);

/* Step 7: a TLS 1.2 CertificateRequest: the duplicate check, the parse
 * (decode_error), the selection, the message added to the transcript and
 * the signing transcript, CertificateRequested set; the step stays. ERROR
 * once the session failed. */
xtlsresult clientAuthTls12Request(xtlssession *session, ClientState &state, const xtlshandshake &message,
                                  xbytesview encoded);

/* The client-auth messages around the ClientKeyExchange in the TLS 1.2
 * flight: the Certificate before it (0 without a request) and the room for
 * the CertificateVerify after it (0 without a selection). */
struct ClientAuthTls12Sizes {
    size_t Certificate;
    size_t Verify;
};
ClientAuthTls12Sizes clientAuthTls12Sizes(const ClientState &state);

/* Fills the client-auth part of the TLS 1.2 flight. `flight` holds
 * Certificate bytes of room, then the ClientKeyExchange message the caller
 * wrote there (`keyExchange` bytes), then Verify bytes of room. First the
 * requirement check; then the Certificate; with a selection the signing
 * transcript takes ServerHelloDone (`serverHelloDone`, whole message),
 * Certificate and ClientKeyExchange, is signed, and the CertificateVerify
 * follows the ClientKeyExchange. *size: Certificate + ClientKeyExchange +
 * CertificateVerify bytes, in transcript order. The extended master secret's
 * session hash covers everything before the CertificateVerify, which starts
 * at Certificate + keyExchange. Call it once, when the whole flight is known
 * to fit the send queue: it signs, and the signing transcript is gone. */
bool clientAuthTls12Flight(ClientState &state, xbytesview serverHelloDone, uint8_t *flight, size_t capacity,
                           size_t keyExchange, size_t *size);
/* The flight is in the send queue: the certificate-queued flag takes the
 * selected one. */
void clientAuthTls12Queued(ClientState &state);

}  // namespace tuz::tls

#endif
