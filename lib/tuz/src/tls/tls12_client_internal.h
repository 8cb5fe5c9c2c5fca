/* The TLS 1.2 side of the client role: the full ECDHE handshake with the
 * extended master secret and the renegotiation indication both required,
 * AEAD suites only, no resumption, no renegotiation and no post-handshake
 * message. The handlers work on the client role state and are called by
 * the client drive by step; every one fails the session after its error and
 * commits nothing of a step that failed. */
#ifndef TUZ_TLS_TLS12_CLIENT_INTERNAL_H
#define TUZ_TLS_TLS12_CLIENT_INTERNAL_H

#include <tuz/tls.h>

#include "tls/client_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

/* Step 1 when the server chose TLS 1.2 and it was offered
 * ("process-tls12-server-hello"): the fixed fields, the downgrade marker,
 * the suite and the extensions are checked before anything is derived;
 * then the transcript starts and the step becomes 3. */
xtlsresult tls12ClientServerHello(xtlssession *session, ClientState *state, const xtlsserverhello &hello,
                                  xbytesview encoded);
/* Steps 5 to 7 of TLS 1.2 ("drive-tls12-client"); a CertificateRequest
 * goes to client authentication. */
xtlsresult tls12ClientStep(xtlssession *session, ClientState *state, const xtlshandshake *message, xbytesview encoded);
/* Step 6 ("process-tls12-server-key-exchange"). */
xtlsresult tls12ClientServerKeyExchange(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                        xbytesview encoded);
/* Send-queue bytes of a flight with `plaintext` handshake bytes: the
 * plaintext records, the ChangeCipherSpec and the sealed Finished; 0
 * before a TLS 1.2 suite is chosen. */
size_t tls12ClientFlightNeeded(const ClientState *state, size_t plaintext);
/* OK when `needed` bytes fit the send queue now, AGAIN once it drains,
 * ERROR (RANGE/LIMIT `tooLarge` under `operation`, the session failed)
 * when SendLimit never can. */
xtlsresult tls12ClientFlightRoom(xtlssession *session, size_t needed, cstr operation, cstr tooLarge);
/* Builds and queues the flight that answers `helloDone` (its encoded
 * message): the Certificate when one was requested, the ClientKeyExchange,
 * the CertificateVerify of a selected chain, then ChangeCipherSpec and the
 * sealed Finished; installs the write key, keeps the pending read key and
 * the master secret, wipes the ephemeral key and moves to step 8. */
xtlsresult tls12ClientFlightQueue(xtlssession *session, ClientState *state, xbytesview helloDone);
/* Whether the client flight fits the send queue: OK now, AGAIN once the
 * queue drains, ERROR (the session failed) when SendLimit never can. The
 * drive asks before it reads a message in step 7. */
xtlsresult tls12ClientFlightFits(xtlssession *session, ClientState *state);
/* The ServerHelloDone must be type 14 with an empty body. */
bool tls12ClientHelloDoneCheck(const xtlshandshake *message);
/* Step 7: the ServerHelloDone answered by the client flight
 * ("process-tls12-server-hello-done"). */
xtlsresult tls12ClientServerHelloDone(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                      xbytesview encoded);
/* Every ChangeCipherSpec record while TLS 1.2 is chosen
 * ("process-tls12-change-cipher-spec"). */
xtlsresult tls12ClientChangeCipherSpec(xtlssession *session, ClientState *state, const SessionRecord &record);
/* Step 5: the server Finished, then READY ("process-tls12-server-finished"). */
xtlsresult tls12ClientServerFinished(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                     xbytesview encoded);

}  // namespace tuz::tls

#endif
