/* Internal half of the opening handshake: the key rules the checks and the
 * field writers share. */
#ifndef TUZ_WS_HANDSHAKE_INTERNAL_H
#define TUZ_WS_HANDSHAKE_INTERNAL_H

#include "core/error_internal.h"
#include "websocket/websocket_internal.h"

namespace tuz::ws {

/* Spaces and tabs off both ends. */
xstrview trimBlanks(xstrview v);
/* tuzWsKeyValid. */
bool keyValid(xstrview key);
/* The 28-character accept value of a valid key and a NUL; raises nothing
 * of its own (a lower layer may). */
bool acceptCompute(xstrview key, char (&out)[XWS_ACCEPT_CAPACITY]);
/* The configuration validity rules; raise nothing. */
bool serverConfigValid(const xwsupgradeserverconfig *p);
bool clientConfigValid(const xwsupgradeclientconfig *p);

}  // namespace tuz::ws

#endif
