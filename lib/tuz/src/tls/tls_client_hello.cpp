/* The ClientHello (placeholder). */
#include <tuz/tls.h>

#include "tls/client_internal.h"
#include "tls/error_internal.h"

namespace tuz::tls {

bool clientHelloBuild(xtlssession *, ClientState *, xbytesview, bool)
{
    return raise(XERR_STATE, XTLS_ERROR_STATE, "build-client-hello", "TLS client is not built yet");
}

}  // namespace tuz::tls
