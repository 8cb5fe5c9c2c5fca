/* The server's drive: takes whole records from the feed within the
 * context's record and handshake budgets, enforces which records and
 * messages may arrive when and how they must be protected, reassembles
 * handshake messages and hands each to its step, moves application data to
 * the plain queue, and sets the wait bits that tell the transport what the
 * session needs next. */
#include <tuz/tls.h>

#include "tls/error_internal.h"
#include "tls/key_update_internal.h"
#include "tls/record_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kDriveOp = "drive-tls-server";
constexpr cstr kKeyUpdateOp = "process-key-update";

xtlsresult failWith(xtlssession *session, xerrkind kind, int32_t code, cstr operation, cstr message)
{
    raise(kind, code, operation, message);
    return sessionFail(session);
}

bool handshaking(const xtlssession *session) { return session->State == XTLS_STATE_HANDSHAKE; }

/* The end of one record's handshake bytes. */
xtlsresult finishRecord(xtlssession *session, ServerState *state)
{
    state->RecordOffset = 0;
    xtlsresult r = sessionFinishRecord(session, false);
    return r == XTLS_ERROR ? sessionFail(session) : r;
}

xtlsresult compatibilityChangeCipherSpec(xtlssession *session, ServerState *state, const SessionRecord &record)
{
    if (state->Version == XTLS_VERSION_1_2) {
        xtlsresult r = tls12ServerChangeCipherSpec(session, state, &record);
        if (r == XTLS_ERROR && session->State != XTLS_STATE_FAILED)
            sessionFail(session);
        return r;
    }
    bool expected = (state->Step == kServerExpectClientHello && state->RetryPending) ||
                    state->Step == kServerExpectFinished;
    if (!expected || record.Protected || record.Payload.Size != 1 || record.Payload.Data[0] != 1)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                        "TLS compatibility ChangeCipherSpec is malformed");
    return finishRecord(session, state);
}

/* Protection each handshake step requires of its record. */
xtlsresult protectionCheck(xtlssession *session, const ServerState *state, const SessionRecord &record)
{
    cstr message = nullptr;
    bool tls12 = state->Version == XTLS_VERSION_1_2;
    if (state->Step == kServerExpectClientHello) {
        if (record.Protected)
            message = "TLS ClientHello arrived in a protected record";
    } else if (tls12 && state->Step == kServerExpectClientKeyExchange) {
        if (record.Protected)
            message = "TLS 1.2 ClientKeyExchange arrived in a protected record";
    } else if (tls12) {
        if (!record.Protected)
            message = "TLS client Finished arrived in a plaintext record";
    } else if (!record.Protected) {
        message = "TLS 1.3 client handshake arrived in a plaintext record";
    }
    if (message)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp, message);
    return XTLS_OK;
}

xtlsresult dispatch(xtlssession *session, ServerState *state, const xtlshandshake &message, xbytesview encoded)
{
    if (state->Step == kServerExpectClientHello)
        return serverFlight(session, state, &message, encoded);
    if (state->Version == XTLS_VERSION_1_2 &&
        (state->Step == kServerExpectClientKeyExchange || state->Step == kServerExpectFinished)) {
        xtlsresult r = tls12ServerStep(session, state, &message, encoded);
        if (r == XTLS_ERROR && session->State != XTLS_STATE_FAILED)
            sessionFail(session);
        return r;
    }
    if (state->Version == XTLS_VERSION_1_3 && state->Step == kServerExpectFinished)
        return serverClientFinished(session, state, &message, encoded);
    return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS server handshake step is invalid");
}

/* The next message from the unconsumed part of the record: VALUE with it
 * (the offset moved past it), DONE when the reader took the whole rest and
 * the record is finished, ERROR once the session failed. */
xtlsitemresult nextMessage(xtlssession *session, ServerState *state, const SessionRecord &record, xtlshandshake *m)
{
    xbytesview rest{record.Payload.Data + state->RecordOffset, record.Payload.Size - state->RecordOffset};
    size_t consumed = 0;
    xtlsresult r = tuzTlsHandshakeReaderRead(&state->Reader, rest, &consumed, m);
    if (r == XTLS_ERROR) {
        sessionFail(session);
        return XTLS_ITEM_ERROR;
    }
    if (r == XTLS_AGAIN) {
        if (consumed != rest.Size) {
            failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                     "TLS handshake reader left an incomplete record suffix");
            return XTLS_ITEM_ERROR;
        }
        return finishRecord(session, state) == XTLS_ERROR ? XTLS_ITEM_ERROR : XTLS_ITEM_DONE;
    }
    state->RecordOffset += consumed;
    return XTLS_ITEM_VALUE;
}

/* One step through a handshake record: AGAIN when the record is used up
 * (finished) or output room is missing, OK after a message. */
xtlsresult handshakeRecord(xtlssession *session, ServerState *state, const SessionRecord &record, bool *message,
                           bool *completed)
{
    *message = *completed = false;
    if (state->Version == XTLS_VERSION_1_2 && state->Step == kServerExpectFinished && state->RecordOffset == 0) {
        xtlsresult fits = tls12ServerFinishedFits(session, state);
        if (fits != XTLS_OK) {
            if (fits == XTLS_ERROR && session->State != XTLS_STATE_FAILED)
                sessionFail(session);
            return fits == XTLS_AGAIN ? XTLS_AGAIN : XTLS_ERROR;
        }
    }
    if (protectionCheck(session, state, record) != XTLS_OK)
        return XTLS_ERROR;
    xtlshandshake m;
    xtlsitemresult next = nextMessage(session, state, record, &m);
    if (next != XTLS_ITEM_VALUE)
        return next == XTLS_ITEM_DONE ? XTLS_OK : XTLS_ERROR;
    *message = true;
    xbytesview encoded{m.Body.Data - kHandshakeHeaderSize, m.EncodedSize};
    xtlsresult step = dispatch(session, state, m, encoded);
    tuzTlsHandshakeReaderReset(&state->Reader);
    if (step != XTLS_OK)
        return XTLS_ERROR;
    if (session->State == XTLS_STATE_READY) {
        *completed = true;
        if (state->RecordOffset != record.Payload.Size)
            return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                            "TLS client Finished record contains trailing data");
    }
    if (state->RecordOffset == record.Payload.Size && finishRecord(session, state) == XTLS_ERROR)
        return XTLS_ERROR;
    return XTLS_OK;
}

/* After a TLS 1.2 handshake only a renegotiating ClientHello may come,
 * which this server declines: a warning no_renegotiation (RFC 5746, 4.5)
 * and the message dropped, the connection going on. OK after a message or
 * once the record is used up, AGAIN while the warning has no room. */
xtlsresult tls12PostHandshake(xtlssession *session, ServerState *state, const SessionRecord &record)
{
    if (!record.Protected)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                        "TLS 1.2 handshake message after the handshake arrived in a plaintext record");
    xtlsresult fits = sessionRenegotiationDeclineFits(session, kDriveOp);
    if (fits != XTLS_OK)
        return fits == XTLS_ERROR ? sessionFail(session) : XTLS_AGAIN;
    xtlshandshake m;
    xtlsitemresult next = nextMessage(session, state, record, &m);
    if (next != XTLS_ITEM_VALUE)
        return next == XTLS_ITEM_DONE ? XTLS_OK : XTLS_ERROR;
    uint32_t type = m.Type;
    tuzTlsHandshakeReaderReset(&state->Reader);
    if (type != XTLS_HANDSHAKE_CLIENT_HELLO)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                        "TLS 1.2 server received a handshake message after the handshake");
    if (sessionDeclineRenegotiation(session) != XTLS_OK)
        return sessionFail(session);
    return state->RecordOffset == record.Payload.Size ? finishRecord(session, state) : XTLS_OK;
}

/* After a TLS 1.3 handshake the only handshake message is a KeyUpdate
 * alone in its record. AGAIN keeps the record pending until output room
 * appears. */
xtlsresult postHandshake(xtlssession *session, ServerState *state, const SessionRecord &record)
{
    if (state->Version != XTLS_VERSION_1_3)
        return tls12PostHandshake(session, state, record);
    xtlshandshake m;
    size_t required = 0;
    if (!record.Protected || state->Reader.Size || state->Reader.HeaderSize || state->RecordOffset ||
        tuzTlsHandshakeParse(record.Payload, &m, &required) != XTLS_OK || m.EncodedSize != record.Payload.Size ||
        m.Type != XTLS_HANDSHAKE_KEY_UPDATE) {
        tuzClearError();
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kKeyUpdateOp,
                        "TLS server requires one complete KeyUpdate per record");
    }
    xtlskeyupdate request;
    if (!tuzTlsKeyUpdateParse(m.Body, &request))
        return sessionFailAlert(session, XTLS_ALERT_ILLEGAL_PARAMETER);
    // Nothing may follow our close_notify, an answering KeyUpdate included.
    if (session->CloseSent)
        request = XTLS_KEY_UPDATE_NOT_REQUESTED;
    if (request == XTLS_KEY_UPDATE_REQUESTED) {
        xtlsresult fits = sessionKeyUpdateFits(session, kKeyUpdateOp);
        if (fits == XTLS_ERROR)
            return sessionFail(session);
        if (fits == XTLS_AGAIN)
            return XTLS_AGAIN;
    }
    xtlsresult r = keyUpdateReceive(session, state->ClientTrafficSecret, state->ServerTrafficSecret,
                                    state->HashSize, request);
    if (r != XTLS_OK)
        return r;
    return finishRecord(session, state);
}

/* Application data: to the plain queue, or wiped once the peer closed. */
xtlsresult applicationRecord(xtlssession *session)
{
    xtlsresult r = sessionFinishRecord(session, !session->CloseReceived);
    if (r == XTLS_ERROR)
        sessionSetState(session, XTLS_STATE_FAILED);
    return r;
}

}  // namespace

bool serverWait(xtlssession *session, bool wantInput)
{
    const xtlslimits *limits = session->Limits;
    if (!limits)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS server limits are unavailable");
    if (session->State == XTLS_STATE_CLOSED || session->State == XTLS_STATE_FAILED)
        return true;
    uint32_t output = tuzNetBufSize(&session->Send) ? XTLS_WAIT_OUTPUT : 0;
    uint32_t wait = output;
    if (session->State == XTLS_STATE_HANDSHAKE && wantInput) {
        wait |= XTLS_WAIT_INPUT;
    } else if (session->State == XTLS_STATE_READY || session->State == XTLS_STATE_CLOSING) {
        if (tuzNetBufSize(&session->Plain) < limits->PlainLimit) {
            if (wantInput && !session->CloseReceived)
                wait |= XTLS_WAIT_INPUT;
        } else {
            wait |= XTLS_WAIT_APPLICATION;
        }
    }
    return sessionSetWait(session, wait);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsresult tuzTlsServerDrive(xtlssession *session)
{
    xtlsresult early;
    if (!sessionDriveAdmit(session, XTLS_SERVER, kDriveOp, &early))
        return early;
    ServerState *state = serverState(session);
    const xtlslimits *limits = session->Limits;
    if (!state || !limits || !limits->RecordBudget || !limits->HandshakeBudget)
        return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS server role state is invalid");

    bool progress = false;
    uint32_t records = 0, messages = 0;
    while (records < limits->RecordBudget && messages < limits->HandshakeBudget) {
        SessionRecord record;
        xtlsresult r = sessionReadRecord(session, &record);
        if (r == XTLS_ERROR)
            return sessionFail(session);
        if (r == XTLS_AGAIN) {
            if (!serverWait(session, true))
                return sessionFail(session);
            return progress ? XTLS_OK : XTLS_AGAIN;
        }
        if (state->RecordOffset && record.Type != XTLS_RECORD_HANDSHAKE)
            return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp,
                            record.Type == XTLS_RECORD_CHANGE_CIPHER_SPEC
                                ? "TLS server has a partial ChangeCipherSpec record"
                                : "TLS server changed record type while a record was pending");
        bool during = handshaking(session);
        xtlsresult step;
        switch (record.Type) {
        case XTLS_RECORD_ALERT:
            step = sessionHandleAlert(session, &record);
            if (step == XTLS_ERROR)
                return XTLS_ERROR;
            if (step == XTLS_AGAIN)
                break;
            if (during)
                return failWith(session, XERR_PROTOCOL, XTLS_ERROR_CLOSED, kDriveOp,
                                "TLS peer closed during the server handshake");
            if (step == XTLS_CLOSED || session->State == XTLS_STATE_CLOSED)
                return XTLS_CLOSED;
            break;
        case XTLS_RECORD_CHANGE_CIPHER_SPEC:
            if (!during)
                return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                                "TLS server received an unexpected record after the handshake");
            step = compatibilityChangeCipherSpec(session, state, record);
            break;
        case XTLS_RECORD_HANDSHAKE:
            if (during) {
                bool message = false, completed = false;
                step = handshakeRecord(session, state, record, &message, &completed);
                messages += message;
                if (step == XTLS_OK && completed) {
                    if (!serverWait(session, true))
                        return sessionFail(session);
                    return XTLS_OK;
                }
                if (step == XTLS_OK && message && state->RecordOffset) {
                    // More messages in this record: the same record again.
                    progress = true;
                    continue;
                }
            } else {
                step = postHandshake(session, state, record);
                messages += step == XTLS_OK;
            }
            break;
        default:
            if (during)
                return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                                "TLS server received an unexpected handshake record type");
            step = applicationRecord(session);
            if (step == XTLS_AGAIN) {
                // The record does not fit beside the unread plaintext even
                // when the queue is below its limit: only the application
                // can unblock it, so more input is not what is waited for.
                if (!serverWait(session, false) ||
                    !sessionSetWait(session, (session->Wait & XTLS_WAIT_OUTPUT) | XTLS_WAIT_APPLICATION))
                    return sessionFail(session);
                return progress ? XTLS_OK : XTLS_AGAIN;
            }
            break;
        }
        if (step == XTLS_ERROR)
            return XTLS_ERROR;
        if (step == XTLS_AGAIN) {
            // Output room is missing for what this record needs.
            if (!serverWait(session, true))
                return sessionFail(session);
            return progress ? XTLS_OK : XTLS_AGAIN;
        }
        progress = true;
        ++records;
    }
    if (!serverWait(session, true))
        return sessionFail(session);
    return XTLS_OK;
}

}  // extern "C"
