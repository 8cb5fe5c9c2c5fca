/* KeyUpdates the server sends of its own accord: when the application asks,
 * and automatically (the session's key-update hook) one record before a TLS
 * 1.3 AES-GCM write key reaches its record limit. The KeyUpdate goes out
 * under the current write key and only then is the key replaced, so the
 * peer reads it with the key it already has; when it cannot be queued
 * nothing changes. Receiving a KeyUpdate is the server drive's. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kOp = "key-update-tls-server";

xtlsresult fail(xerrkind kind, int32_t code, cstr message)
{
    raise(kind, code, kOp, message);
    return XTLS_ERROR;
}

xtlsresult serverKeyUpdate(xtlssession *session, xtlskeyupdate request)
{
    if (!session)
        return fail(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS server session is null");
    if (session->Role != XTLS_SERVER)
        return fail(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS session is not a server");
    if (session->State != XTLS_STATE_READY)
        return fail(XERR_STATE, XTLS_ERROR_STATE, "TLS server KeyUpdate requires a ready session");
    if (session->Version != XTLS_VERSION_1_3)
        return fail(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, "TLS KeyUpdate requires a TLS 1.3 session");
    if ((uint32_t)request > XTLS_KEY_UPDATE_REQUESTED)
        return fail(XERR_VALUE, XTLS_ERROR_HANDSHAKE, "TLS server KeyUpdate request value is invalid");
    ServerState *state = serverState(session);
    if (!state || state->Step != kServerConnected || !state->HashSize || state->HashSize > kMaxHashSize)
        return fail(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "TLS server KeyUpdate role state is invalid");

    xtlsresult room = sessionKeyUpdateFits(session, kOp);
    if (room != XTLS_OK) {
        if (room == XTLS_AGAIN && !serverWait(session, true))
            return XTLS_ERROR;
        return room;
    }
    struct PlanWipe {
        KeyUpdatePlan Plan;
        ~PlanWipe()
        {
            recordKeyClear(&Plan.ReadKey);
            recordKeyClear(&Plan.WriteKey);
            tuzSecureZero(&Plan, sizeof Plan);
        }
    } p{};
    size_t hashSize = state->HashSize;
    if (!tls13KeyUpdateSend(session->Cipher, {state->ServerTrafficSecret, hashSize}, request, &p.Plan, kOp))
        return XTLS_ERROR;
    xtlsresult queued =
        sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE, {p.Plan.Message, p.Plan.MessageSize}, 0);
    if (queued != XTLS_OK) {
        if (queued == XTLS_AGAIN && !serverWait(session, true))
            return XTLS_ERROR;
        return queued;
    }
    // The KeyUpdate is out under the old key; from here on the new one.
    if (!sessionInstallWriteKey(session, &p.Plan.WriteKey))
        return sessionFail(session);
    std::memcpy(state->ServerTrafficSecret, p.Plan.WriteSecret, hashSize);
    return serverWait(session, true) ? XTLS_OK : XTLS_ERROR;
}

}  // namespace

xtlsresult (*serverKeyUpdateRole())(xtlssession *session, xtlskeyupdate request)
{
    return serverKeyUpdate;
}

namespace {

/* Placeholder until the client's own KeyUpdate lands. */
xtlsresult clientKeyUpdate(xtlssession *, xtlskeyupdate)
{
    raise(XERR_STATE, XTLS_ERROR_STATE, "key-update-tls-client", "TLS client is not built yet");
    return XTLS_ERROR;
}

}  // namespace

xtlsresult (*clientKeyUpdateRole())(xtlssession *session, xtlskeyupdate request)
{
    return clientKeyUpdate;
}

}  // namespace tuz::tls

extern "C" {

xtlsresult tuzTlsServerKeyUpdate(xtlssession *session, xtlskeyupdate request)
{
    return tuz::tls::serverKeyUpdate(session, request);
}

xtlsresult tuzTlsClientKeyUpdate(xtlssession *session, xtlskeyupdate request)
{
    return tuz::tls::clientKeyUpdateRole()(session, request);
}

}  // extern "C"
