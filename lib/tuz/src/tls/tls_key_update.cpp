/* KeyUpdates of both roles: the public calls with their checks, the hook
 * the session runs one record before a TLS 1.3 AES-GCM write key reaches its
 * record limit, and the answer to a KeyUpdate that asks for one. Receiving
 * is dispatched by each role's drive. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/key_update_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Each role's call checks the session, finds its role state and passes its own traffic secret to
// keyUpdateSend, which plans the next key, queues the message and switches over. keyUpdateReceive
// does the same for the peer's direction, and for its own when an answer is due. The order is
// fixed: the message is queued under the old write key, then the new key is installed, then the
// stored secret is overwritten. Until the install, a full output buffer leaves keys and secrets as
// they were, so the step can be repeated.
constexpr cstr kReceiveOp = "process-key-update";

/* The messages one role's public call raises, in check order. */
struct RoleTexts {
    xtlsrole Role;
    cstr Operation;
    cstr Null;
    cstr WrongRole;
    cstr NotReady;
    cstr BadRequest;
    cstr BadState;
};

// Designated initialisers must follow declaration order in C++, so moving a field of RoleTexts
// means moving it here and in kClientTexts.
constexpr RoleTexts kServerTexts{
    .Role = XTLS_SERVER,
    .Operation = "key-update-tls-server",
    .Null = "TLS server session is null",
    .WrongRole = "TLS session is not a server",
    .NotReady = "TLS server KeyUpdate requires a ready session",
    .BadRequest = "TLS server KeyUpdate request value is invalid",
    .BadState = "TLS server KeyUpdate role state is invalid",
};

constexpr RoleTexts kClientTexts{
    .Role = XTLS_CLIENT,
    .Operation = "key-update-tls-client",
    .Null = "TLS client session is null",
    .WrongRole = "TLS session is not a client",
    .NotReady = "TLS client KeyUpdate requires a ready session",
    .BadRequest = "TLS client KeyUpdate request value is invalid",
    .BadState = "TLS client KeyUpdate role state is invalid",
};

/* A plan is wiped however the update ends. */
struct PlanWipe {
    // Zeroed from the start, so the destructor has defined keys to clear even when planning fails
    // early.
    KeyUpdatePlan Plan{};
    ~PlanWipe()
    {
        recordKeyClear(&Plan.ReadKey);
        recordKeyClear(&Plan.WriteKey);
        tuzSecureZero(&Plan, sizeof Plan);
    }
};

/* Every check before the role state's own. */
bool keyUpdateAllowed(const xtlssession *session, const RoleTexts &texts, xtlskeyupdate request)
{
    // Must stay first, since the checks below read through the pointer.
    if (!session)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, texts.Operation, texts.Null);
    if (session->Role != texts.Role)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, texts.Operation, texts.WrongRole);
    if (session->State != XTLS_STATE_READY)
        return raise(XERR_STATE, XTLS_ERROR_STATE, texts.Operation, texts.NotReady);
    if (session->Version != XTLS_VERSION_1_3)
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, texts.Operation, "TLS KeyUpdate requires a TLS 1.3 session");
    // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295. It relies on
    // XTLS_KEY_UPDATE_REQUESTED being the highest valid value.
    if ((uint32_t)request > XTLS_KEY_UPDATE_REQUESTED)
        return raise(XERR_VALUE, XTLS_ERROR_HANDSHAKE, texts.Operation, texts.BadRequest);
    return true;
}

bool roleStateInvalid(const RoleTexts &texts)
{
    return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, texts.Operation, texts.BadState);
}

xtlsresult serverKeyUpdate(xtlssession *session, xtlskeyupdate request)
{
    if (!keyUpdateAllowed(session, kServerTexts, request))
        return XTLS_ERROR;
    ServerState *state = serverState(session);
    // HashSize later sets the length of the memcpy over the stored secret, so zero or more than
    // kMaxHashSize must stop here.
    if (!state || state->Step != kServerConnected || !state->HashSize || state->HashSize > kMaxHashSize)
        return errorResult(roleStateInvalid(kServerTexts));
    // The secret is passed as a pointer into the role state, because keyUpdateSend advances it in
    // place.
    return keyUpdateSend(session, state->ServerTrafficSecret, state->HashSize, request, serverWait,
                         kServerTexts.Operation);
}

xtlsresult clientKeyUpdate(xtlssession *session, xtlskeyupdate request)
{
    if (!keyUpdateAllowed(session, kClientTexts, request))
        return XTLS_ERROR;
    ClientState *state = clientState(session);
    if (!state || state->Step != kClientConnected || !state->HashSize || state->HashSize > kMaxHashSize)
        return errorResult(roleStateInvalid(kClientTexts));
    return keyUpdateSend(session, state->ClientTrafficSecret, state->HashSize, request, clientUpdateWait,
                         kClientTexts.Operation);
}

}  // namespace

xtlsresult keyUpdateSend(xtlssession *session, uint8_t *ownSecret, size_t hashSize, xtlskeyupdate request,
                         KeyUpdateWaitProc wait, cstr operation)
{
    // Asked before any key is derived, so a full output ends the call early. On XTLS_AGAIN the
    // role's wait hook runs first, and its failure turns the result into XTLS_ERROR.
    xtlsresult room = sessionKeyUpdateFits(session, operation);
    if (room != XTLS_OK) {
        if (room == XTLS_AGAIN && !wait(session, true))
            return XTLS_ERROR;
        return room;
    }
    PlanWipe p;
    // Nothing has been sent or changed yet, so a failure is returned without failing the session.
    if (!tls13KeyUpdateSend(session->Cipher, {ownSecret, hashSize}, request, &p.Plan, operation))
        return XTLS_ERROR;
    xtlsresult queued =
        sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE, {p.Plan.Message, p.Plan.MessageSize}, 0);
    // The plan is dropped here; a later call derives it again from the unchanged ownSecret.
    if (queued != XTLS_OK) {
        if (queued == XTLS_AGAIN && !wait(session, true))
            return XTLS_ERROR;
        return queued;
    }
    // The KeyUpdate is out under the old key; from here on the new one.
    if (!sessionInstallWriteKey(session, &p.Plan.WriteKey))
        return sessionFail(session);
    // Stored last, so the secret always belongs to the installed key and the next update starts
    // from the right generation.
    std::memcpy(ownSecret, p.Plan.WriteSecret, hashSize);
    return wait(session, true) ? XTLS_OK : XTLS_ERROR;
}

xtlsresult keyUpdateReceive(xtlssession *session, uint8_t *peerSecret, uint8_t *ownSecret, size_t hashSize,
                            xtlskeyupdate request)
{
    PlanWipe p;
    if (!tls13KeyUpdateReceive(session->Cipher, {peerSecret, hashSize}, {ownSecret, hashSize}, request, &p.Plan,
                               kReceiveOp))
        return sessionFail(session);
    bool answer = request == XTLS_KEY_UPDATE_REQUESTED;
    if (answer) {
        xtlsresult queued = sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE,
                                                        {p.Plan.Message, p.Plan.MessageSize}, 0);
        // Returned before either key or secret moves, so the same KeyUpdate can be handled again
        // from the start. Installing the read key earlier would advance it twice.
        if (queued == XTLS_AGAIN)
            return XTLS_AGAIN;
        if (queued != XTLS_OK)
            return sessionFail(session);
    }
    // The write key changes only when an answer was queued, and after it, so the answer itself
    // still goes out under the old key.
    if (!sessionInstallReadKey(session, &p.Plan.ReadKey) ||
        (answer && !sessionInstallWriteKey(session, &p.Plan.WriteKey)))
        return sessionFail(session);
    std::memcpy(peerSecret, p.Plan.ReadSecret, hashSize);
    if (answer)
        std::memcpy(ownSecret, p.Plan.WriteSecret, hashSize);
    return XTLS_OK;
}

// Takes no arguments and returns a pointer to serverKeyUpdate, so a caller through it passes the
// same checks as the public call.
xtlsresult (*serverKeyUpdateRole())(xtlssession *session, xtlskeyupdate request)
{
    return serverKeyUpdate;
}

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
    return tuz::tls::clientKeyUpdate(session, request);
}

}  // extern "C"
