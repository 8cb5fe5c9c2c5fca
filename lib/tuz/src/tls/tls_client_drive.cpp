/* The client drive (placeholder until the handshake lands). */
#include <tuz/tls.h>

#include "tls/client_internal.h"
#include "tls/error_internal.h"

extern "C" {

xtlsresult tuzTlsClientDrive(xtlssession *)
{
    tuz::tls::raise(XERR_STATE, XTLS_ERROR_STATE, "drive-tls-client", "TLS client is not built yet");
    return XTLS_ERROR;
}

}  // extern "C"
