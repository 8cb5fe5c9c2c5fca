/* TLS stream drive: the loop that feeds ciphertext from TCP into the
 * session, runs the role's handshake and record step, flushes ciphertext
 * to TCP and publishes plaintext through the events, and the handshake
 * timer. Placeholder until the drive lands. */
#include "tls/stream_internal.h"

namespace tuz::tls {

void streamDrive(xtlsstream *) {}

bool streamHandshakeTimerStart(xtlsstream *) { return true; }

}  // namespace tuz::tls
