/* The client's received-ticket ring (placeholder queries until ticket
 * publishing lands). */
#include <tuz/tls.h>

#include "tls/client_internal.h"
#include "tls/error_internal.h"

namespace tuz::tls {

void clientTicketsDrain(ClientState *state)
{
    for (size_t i = 0; i < state->TicketCount; ++i) {
        size_t slot = (state->TicketHead + i) % state->TicketCapacity;
        tuzTlsResumeRelease(state->Tickets[slot]);
        state->Tickets[slot] = nullptr;
    }
    state->TicketHead = 0;
    state->TicketCount = 0;
}

uint64_t clientTicketsPublished(const xtlssession *) { return 0; }

}  // namespace tuz::tls

namespace {

bool notBuilt(cstr operation)
{
    return tuz::tls::raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS client is not built yet");
}

}  // namespace

extern "C" {

size_t tuzTlsClientResumeCount(const xtlssession *)
{
    notBuilt("count-tls-client-resume");
    return 0;
}

uint64_t tuzTlsClientResumeDropped(const xtlssession *)
{
    notBuilt("get-tls-client-resume-dropped");
    return 0;
}

xtlsresume *tuzTlsClientTakeResume(xtlssession *)
{
    notBuilt("take-tls-client-resume");
    return nullptr;
}

}  // extern "C"
