/* TLS stream ownership: the stream's Count and Trace, the owned forms'
 * engine hold and slot. Placeholder until the ownership view lands. */
#include "core/error_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

const tuzownershipops *streamOwnershipOps() { return nullptr; }

bool streamOwnedAdopt(xtlsstream *)
{
    tuzRaiseState();
    return false;
}

void streamOwnedRelease(xtlsstream *) {}

void streamOwnedUndo(xtlsstream *) {}

void streamOwnedLeave(xtlsstream *) {}

}  // namespace tuz::tls
