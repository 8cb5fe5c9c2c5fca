/* Stand-ins for the parts of the server that accept tickets: until they
 * exist the server looks no ticket up (an offered pre_shared_key leads to a
 * full handshake) and sends no KeyUpdate of its own. Each stand-in goes away
 * with the change that defines the real function. */
#include <tuz/tls.h>

#include <cstring>

#include "tls/error_internal.h"
#include "tls/server_internal.h"

namespace tuz::tls {

xtlsresult (*serverKeyUpdateRole())(xtlssession *, xtlskeyupdate)
{
    return nullptr;
}

bool serverSelectResume(xbytesview, const xtlsclienthello *, ServerState *, xstrview, xbytesview, xtlscipher, size_t,
                        ResumeSelection *selection)
{
    std::memset(selection, 0, sizeof *selection);
    return true;
}

}  // namespace tuz::tls
