/* TLS server sessions: the configuration, creation with its checks, the
 * role state's destroy hook and the queries over a server session. The
 * handshake itself lives in tls_server_hello.cpp (ClientHello selection),
 * tls_server_flight.cpp (the flights and the client Finished) and
 * tls_server_drive.cpp (the record loop). */
#include <tuz/tls.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/server_internal.h"

using namespace tuz::tls;

extern "C" {

bool tuzTlsServerConfigInit(xtlsserverconfig *config)
{
    if (!config)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-server-config", "TLS server config is null");
    std::memset(config, 0, sizeof *config);
    config->ResumeAgeTolerance = XTLS_SERVER_RESUME_AGE_TOLERANCE_DEFAULT;
    return true;
}

}  // extern "C"
