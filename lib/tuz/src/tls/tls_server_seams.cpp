/* Stand-ins for the parts of the server that speak TLS 1.2 and accept
 * tickets: until they exist the server selects TLS 1.3 only, looks no
 * ticket up (an offered pre_shared_key leads to a full handshake), and the
 * TLS 1.2 steps are unreachable. Each stand-in goes away with the change
 * that defines the real function. */
#include <tuz/tls.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/server_internal.h"

namespace tuz::tls {

namespace {

xtlsresult unreachable(cstr operation)
{
    raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, operation, "TLS 1.2 server handshake step is invalid");
    return XTLS_ERROR;
}

}  // namespace

xtlsitemresult serverVersionSelect(const xtlsclienthello *hello, const xtlspolicy *policy, xtlsversion *version)
{
    for (size_t i = 0; i < policy->VersionCount; ++i) {
        if (policy->Versions[i] != XTLS_VERSION_1_3)
            continue;
        const xtlsversion only = XTLS_VERSION_1_3;
        return tuzTlsClientVersionSelect(hello, &only, 1, version);
    }
    return XTLS_ITEM_DONE;
}

bool serverSelectResume(xbytesview, const xtlsclienthello *, ServerState *, xstrview, xbytesview, xtlscipher, size_t,
                        ResumeSelection *selection)
{
    std::memset(selection, 0, sizeof *selection);
    return true;
}

xtlsresult tls12ServerFlight(xtlssession *, ServerState *, xbytesview, const Tls12Selection *)
{
    return unreachable("build-tls12-server-flight");
}

xtlsresult tls12ServerStep(xtlssession *, ServerState *, const xtlshandshake *, xbytesview)
{
    return unreachable("drive-tls12-server");
}

xtlsresult tls12ServerChangeCipherSpec(xtlssession *, ServerState *, const SessionRecord *)
{
    return unreachable("process-tls12-change-cipher-spec");
}

xtlsresult tls12ServerFinishedFits(xtlssession *, ServerState *)
{
    return unreachable("size-tls12-server-finished");
}

}  // namespace tuz::tls
