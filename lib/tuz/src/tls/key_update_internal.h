/* TLS 1.3 KeyUpdates as both roles run them: one of our own (asked for by
 * the application or by the session before the write key's last record)
 * and the answer to one the peer sent. Our KeyUpdate always leaves under
 * the current write key and only then is the key replaced, so the peer
 * reads it with the key it already has; when it cannot be queued nothing
 * changes. */
#ifndef TUZ_TLS_KEY_UPDATE_INTERNAL_H
#define TUZ_TLS_KEY_UPDATE_INTERNAL_H

#include <tuz/tls.h>

namespace tuz::tls {

/* The role's wait rule, run after a KeyUpdate went out or had to wait. */
typedef bool (*KeyUpdateWaitProc)(xtlssession *session, bool wantInput);

/* Sends a KeyUpdate with `request` (already checked) and replaces the write
 * key and `ownSecret` (`hashSize` bytes). AGAIN, nothing changed, when the
 * send queue has no room yet; ERROR when it never will. */
xtlsresult keyUpdateSend(xtlssession *session, uint8_t *ownSecret, size_t hashSize, xtlskeyupdate request,
                         KeyUpdateWaitProc wait, cstr operation);

/* A received KeyUpdate: the peer's next read key and secret and, when it
 * asks, our answer (not requested) queued first under the current write key
 * and then our next write key. AGAIN leaves everything as it was; any other
 * failure fails the session ("process-key-update"). */
xtlsresult keyUpdateReceive(xtlssession *session, uint8_t *peerSecret, uint8_t *ownSecret, size_t hashSize,
                            xtlskeyupdate request);

}  // namespace tuz::tls

#endif
