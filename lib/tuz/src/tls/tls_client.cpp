/* TLS client sessions: the configuration, creation with its checks in a
 * fixed order and the one allocation it sizes, the role state's destroy
 * hook, and the queries over a client session. The ClientHello lives in
 * tls_client_hello.cpp, the drive and handshake steps in tls_client_drive.cpp
 * and its neighbours, tickets in tls_client_ticket.cpp. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCreateOp = "create-tls-client";

}  // namespace

ClientState *clientState(xtlssession *session)
{
    if (!session || session->Role != XTLS_CLIENT || session->DestroyRole != clientDestroyRole)
        return nullptr;
    return static_cast<ClientState *>(sessionRoleState(session));
}

const ClientState *clientState(const xtlssession *session)
{
    return clientState(const_cast<xtlssession *>(session));
}

const ClientState *clientRoleState(const xtlssession *session, cstr operation)
{
    if (!session) {
        argumentError(operation, "TLS client session is null");
        return nullptr;
    }
    const ClientState *state = clientState(session);
    if (!state)
        raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session does not contain a client role state");
    return state;
}

void clientDestroyRole(xtlssession *, void *roleState)
{
    auto *state = static_cast<ClientState *>(roleState);
    if (!state)
        return;
    if (state->Reader.Data)
        tuzSecureZero(state->Reader.Data, state->Reader.Capacity);
    tuzTlsHandshakeReaderUnit(&state->Reader);
    transcriptWipe(&state->Transcript);
    recordKeyClear(&state->PendingReadKey);
    if (state->RetryHello) {
        tuzSecureZero(state->RetryHello, state->RetryHelloSize);
        tuzFree(state->RetryHello);
        state->RetryHello = nullptr;
    }
    clientPeerRelease(state->Peer);
    state->Peer = nullptr;
    tuzTlsVerifierRelease(state->Verifier);
    state->Verifier = nullptr;
    clientTicketsDrain(state);
    tuzTlsResumeRelease(state->Resume);
    state->Resume = nullptr;
    // The key buffers and the first hello are in the tail, which the session
    // wipes with the whole block; the fixed secret slots go here.
    tuzSecureZero(state->SharedSecret, sizeof state->SharedSecret);
    tuzSecureZero(state->HandshakeSecret, sizeof state->HandshakeSecret);
    tuzSecureZero(state->ClientHandshakeSecret, sizeof state->ClientHandshakeSecret);
    tuzSecureZero(state->ServerHandshakeSecret, sizeof state->ServerHandshakeSecret);
    tuzSecureZero(state->ClientTrafficSecret, sizeof state->ClientTrafficSecret);
    tuzSecureZero(state->ServerTrafficSecret, sizeof state->ServerTrafficSecret);
    tuzSecureZero(state->ResumptionSecret, sizeof state->ResumptionSecret);
    tuzSecureZero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    if (state->PrivateKey)
        tuzSecureZero(state->PrivateKey, state->PrivateCapacity);
}

bool clientOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context)
{
    const ClientState *state = clientState(session);
    if (!state)
        return false;
    return !state->Verifier || visitor(tuzTlsVerifierOwnership(state->Verifier), context);
}

bool clientProtocolCheck(const ClientState *state, xstrview selected, xbytesview *out, cstr operation)
{
    for (size_t i = 0; state && i < state->ProtocolCount; ++i) {
        const xstrview &name = state->Protocols[i];
        if (name.Size == selected.Size && std::memcmp(name.Data, selected.Data, name.Size) == 0) {
            *out = xbytesview{reinterpret_cast<const uint8_t *>(name.Data), name.Size};
            return true;
        }
    }
    return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, operation,
                 "TLS server selected an ALPN protocol that the client did not offer");
}

xtlsresult clientFail(xtlssession *session, int32_t code, cstr operation, cstr message)
{
    raise(XERR_PROTOCOL, code, operation, message);
    return sessionFail(session);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsClientConfigInit(xtlsclientconfig *config)
{
    if (!config)
        return argumentError("init-tls-client-config", "TLS client config is null");
    std::memset(config, 0, sizeof *config);
    config->ResumeLimit = XTLS_CLIENT_RESUME_LIMIT_DEFAULT;
    return true;
}

xtlssession *tuzTlsClientCreate(const xtlsclientconfig *, xnetbufpool *)
{
    raise(XERR_STATE, XTLS_ERROR_STATE, kCreateOp, "TLS client is not built yet");
    return nullptr;
}

size_t tuzTlsClientCertificateCount(const xtlssession *session)
{
    const ClientState *state = clientRoleState(session, "count-tls-client-certificates");
    return state && state->Peer ? state->Peer->Count : 0;
}

const xx509cert *tuzTlsClientCertificate(const xtlssession *session, size_t index)
{
    constexpr cstr op = "get-tls-client-certificate";
    const ClientState *state = clientRoleState(session, op);
    if (!state)
        return nullptr;
    if (!state->Peer) {
        raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS client has no certificate from a full verified handshake");
        return nullptr;
    }
    if (index >= state->Peer->Count) {
        raise(XERR_RANGE, XTLS_ERROR_ARGUMENT, op, "TLS client certificate index is out of range");
        return nullptr;
    }
    return &state->Peer->Certificates[index];
}

bool tuzTlsClientResumed(const xtlssession *session)
{
    const ClientState *state = clientRoleState(session, "get-tls-client-resumed");
    return state && state->Resumed;
}

}  // extern "C"
