/* The client's side of TLS 1.3 resumption around the handshake: the
 * server's answer to the offered ticket (identity 0 of a suite with the
 * ticket's hash; ResumeOnly refuses a full handshake), and the tickets a
 * connected server sends, turned into credentials bound to this
 * connection's verify name, ALPN name and server chain and kept in a ring of
 * ResumeLimit slots that gives up its oldest entry when full. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "core/bytes.h"
#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"
#include "tls/verifier_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kPublishOp = "publish-tls-client-resume";
constexpr cstr kHelloOp = "process-server-hello";

/* The PSK of one ticket, wiped however publishing ends. */
struct TicketPsk {
    uint8_t Bytes[kMaxHashSize];
    ~TicketPsk() { tuzSecureZero(Bytes, sizeof Bytes); }
};

/* The role state behind the public queue calls. */
ClientState *clientResumeState(const xtlssession *session, cstr operation)
{
    if (!session) {
        raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, "TLS client session is null");
        return nullptr;
    }
    auto *state = const_cast<ClientState *>(clientState(session));
    if (!state)
        raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session is not a resumable client");
    return state;
}

/* The early_data limit a ticket announces, 0 without one. */
bool earlyDataLimit(xbytesview extensions, uint32_t *limit)
{
    xtlsextension e;
    xtlsitemresult found = tuzTlsExtensionsFind(extensions, XTLS_EXTENSION_EARLY_DATA, &e);
    if (found == XTLS_ITEM_ERROR)
        return false;
    *limit = found == XTLS_ITEM_VALUE && e.Data.Size == 4 ? core::loadBe32(e.Data.Data) : 0;
    return true;
}

/* Appends at the tail; a full ring first gives up its oldest credential. */
void ticketPush(ClientState *state, xtlsresume *resume)
{
    if (state->TicketCount == state->TicketCapacity) {
        tuzTlsResumeRelease(state->Tickets[state->TicketHead]);
        state->Tickets[state->TicketHead] = nullptr;
        state->TicketHead = (state->TicketHead + 1) % state->TicketCapacity;
        --state->TicketCount;
        ++state->TicketsDropped;
    }
    state->Tickets[(state->TicketHead + state->TicketCount) % state->TicketCapacity] = resume;
    ++state->TicketCount;
    ++state->TicketsPublished;
}

/* The accepted ticket's chain becomes the session's; a verifier that asks
 * for it checks that chain again for this connection's name. */
bool adoptTicketPeer(ClientState *state)
{
    ClientPeer *peer = state->Resume->Peer;
    const xtlsverifier *verifier = state->Verifier;
    if (verifier && (verifier->Flags & XTLS_VERIFY_RESUME_PEER_V1)) {
        tuzClearError();
        if (!peer || !tuzTlsVerifierVerify(verifier, XTLS_SERVER, state->VerifyName, peer->Certificates,
                                           peer->Count)) {
            if (!tuzGetError())
                raise(XERR_STATE, XTLS_ERROR_RESUME, kHelloOp, "TLS resume peer certificate chain is missing");
            return false;
        }
    }
    if (!peer)
        return true;
    if (!clientPeerRetain(peer))
        return false;
    clientPeerRelease(state->Peer);
    state->Peer = peer;
    return true;
}

}  // namespace

bool clientResumeAccept(xtlssession *, ClientState *state, bool selected, uint16_t identity)
{
    if (!selected) {
        if (state->ResumeOnly)
            return raise(XERR_PROTOCOL, XTLS_ERROR_RESUME, kHelloOp, "TLS server rejected the required resume object");
        return true;
    }
    if (!state->Resume)
        return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, kHelloOp,
                     "TLS server selected a PSK that the client did not offer");
    if (identity != 0)
        return raise(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, kHelloOp, "TLS server selected an unknown PSK identity");
    const xtlscipherinfo *chosen = tuzTlsCipherInfo(state->Cipher);
    const xtlscipherinfo *bound = tuzTlsCipherInfo(state->Resume->Info.Cipher);
    if (!chosen || !bound || chosen->Hash != bound->Hash || chosen->HashSize != state->Resume->Info.Secret.Size)
        return raise(XERR_PROTOCOL, XTLS_ERROR_CIPHER, kHelloOp,
                     "TLS server selected a cipher with the wrong PSK hash");
    if (!adoptTicketPeer(state))
        return false;
    state->Resumed = true;
    return true;
}

bool clientTicketPublish(xtlssession *session, ClientState *state, const xtlssessionticket *ticket)
{
    size_t hashSize = state->HashSize;
    const xtlscipherinfo *suite = tuzTlsCipherInfo(session->Cipher);
    uint32_t selector = suite ? scheduleHash(suite->Hash) : 0;
    if (state->Step != kClientConnected || !state->ResumptionReady || !hashSize || hashSize > kMaxHashSize ||
        !selector || suite->HashSize != hashSize)
        return raise(XERR_STATE, XTLS_ERROR_STATE, kPublishOp, "TLS client resumption key schedule is not ready");
    if (!ticket->Lifetime)
        return true;
    xtlsresumeconfig config;
    tuzTlsResumeConfigInit(&config);
    if (!earlyDataLimit(ticket->Extensions, &config.MaxEarlyData))
        return false;
    if (!state->TicketCapacity) {
        ++state->TicketsDropped;
        return true;
    }

    TicketPsk psk;
    if (!tls13ExpandLabel(selector, {state->ResumptionSecret, hashSize}, labelView("resumption"), ticket->Nonce,
                          psk.Bytes, hashSize))
        return sessionWrapError(kPublishOp, "TLS client ticket secret derivation failed");
    if (resumeClockHook)
        config.IssuedAt = resumeClockHook();
    config.Cipher = session->Cipher;
    config.Ticket = ticket->Ticket;
    config.Secret = {psk.Bytes, hashSize};
    config.ServerName = state->VerifyName;
    config.Protocol = session->Protocol;
    // The identity the chain was verified for: this handshake's leaf, or
    // the one the resumed ticket carried over from its own.
    if (state->Resumed)
        config.PeerIdentity = state->Resume->Info.PeerIdentity;
    else if (state->LeafHashSet)
        config.PeerIdentity = {state->LeafHash, sizeof state->LeafHash};
    config.Lifetime = ticket->Lifetime;
    config.AgeAdd = ticket->AgeAdd;
    xtlsresume *resume = tuzTlsResumeCreate(&config);
    tuzSecureZero(&config, sizeof config);
    if (!resume) {
        const xerror *e = tuzGetError();
        if (!e || tuzErrorKind(e) != XERR_MEMORY)
            return false;
        // Lost to memory pressure: a ticket is an optimisation, not a duty.
        tuzClearError();
        ++state->TicketsDropped;
        return true;
    }
    if (state->Peer && !resumeAttachPeer(resume, state->Peer)) {
        tuzTlsResumeRelease(resume);
        return false;
    }
    ticketPush(state, resume);
    return true;
}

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

uint64_t clientTicketsPublished(const xtlssession *session)
{
    const ClientState *state = clientState(session);
    return state ? state->TicketsPublished : 0;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

size_t tuzTlsClientResumeCount(const xtlssession *session)
{
    const ClientState *state = clientResumeState(session, "count-tls-client-resume");
    return state ? state->TicketCount : 0;
}

uint64_t tuzTlsClientResumeDropped(const xtlssession *session)
{
    const ClientState *state = clientResumeState(session, "get-tls-client-resume-dropped");
    return state ? state->TicketsDropped : 0;
}

xtlsresume *tuzTlsClientTakeResume(xtlssession *session)
{
    ClientState *state = clientResumeState(session, "take-tls-client-resume");
    if (!state || !state->TicketCount)
        return nullptr;
    xtlsresume *resume = state->Tickets[state->TicketHead];
    state->Tickets[state->TicketHead] = nullptr;
    --state->TicketCount;
    state->TicketHead = state->TicketCount ? (state->TicketHead + 1) % state->TicketCapacity : 0;
    return resume;
}

}  // extern "C"
