/* The client's drive: takes whole records from the feed within the
 * context's record and handshake budgets, enforces which records may arrive
 * when and how handshake messages must be protected, reassembles messages
 * across records and hands each to its step, moves application data to the
 * plain queue, takes tickets and KeyUpdates after the handshake, and sets
 * the wait bits that tell the transport what the session needs next. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "tls/client_auth_internal.h"
#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/key_update_internal.h"
#include "tls/record_internal.h"
#include "tls/session_internal.h"
#include "tls/tls12_client_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kDriveOp = "drive-tls-client";
constexpr cstr kKeyUpdateOp = "process-key-update";
constexpr cstr kFinishedOp = "process-server-finished";

xtlsresult failWith(xtlssession *session, xerrkind kind, int32_t code, cstr operation, cstr message)
{
    raise(kind, code, operation, message);
    return sessionFail(session);
}

/* A step that failed without failing the session yet. */
xtlsresult settle(xtlssession *session, xtlsresult r)
{
    if (r == XTLS_ERROR && session->State != XTLS_STATE_FAILED)
        sessionFail(session);
    return r;
}

/* The end of one record's handshake bytes. */
xtlsresult finishRecord(xtlssession *session, ClientState *state)
{
    state->RecordOffset = 0;
    return settle(session, sessionFinishRecord(session, false));
}

bool readerEmpty(const ClientState *state) { return !state->Reader.Size && !state->Reader.HeaderSize; }

/* A TLS 1.3 peer may send one-byte compatibility records until its
 * Finished; they carry nothing and are dropped. */
xtlsresult compatibilityChangeCipherSpec(xtlssession *session, ClientState *state, const SessionRecord &record)
{
    bool expected = state->Step >= kClientExpectServerHello && state->Step <= kClientExpectFinished;
    if (!expected || record.Protected || record.Payload.Size != 1 || record.Payload.Data[0] != 1)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                        "TLS compatibility ChangeCipherSpec is malformed");
    return finishRecord(session, state);
}

xtlsresult protectionCheck(xtlssession *session, const ClientState *state, const SessionRecord &record)
{
    cstr refused = nullptr;
    if (state->Step == kClientExpectServerHello) {
        if (record.Protected)
            refused = "TLS ServerHello arrived in a protected record";
    } else if (state->Tls12Chosen) {
        // Only the Finished follows the change of cipher.
        if (state->Step == kClientExpectFinished && !record.Protected)
            refused = "TLS 1.2 Finished arrived in a plaintext record";
        else if (state->Step != kClientExpectFinished && record.Protected)
            refused = "TLS 1.2 plaintext handshake arrived in a protected record";
    } else if (!record.Protected) {
        refused = "TLS protected handshake message arrived in a plaintext record";
    }
    if (refused)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp, refused);
    return XTLS_OK;
}

/* The client's last flight (records of at most 16384 bytes once it carries
 * a chain) must fit the send queue before the server Finished is taken: OK,
 * AGAIN (wait for the queue to drain) or ERROR. */
xtlsresult finalFlightFits(xtlssession *session, const ClientState *state)
{
    size_t size = clientFinalFlightSize(state);
    size_t sealed = clientAuthProtectedSize(session, size);
    if (!size || !sealed)
        return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFinishedOp,
                        "TLS client negotiated key schedule is inconsistent");
    if (sealed > session->Limits->SendLimit)
        return failWith(session, XERR_RANGE, XTLS_ERROR_LIMIT, kFinishedOp,
                        "TLS send limit cannot hold the mandatory client Finished");
    return sessionQueueFits(&session->Send, sealed, session->Limits->SendLimit) ? XTLS_OK : XTLS_AGAIN;
}

xtlsresult dispatch(xtlssession *session, ClientState *state, const xtlshandshake &message, xbytesview encoded)
{
    xtlsresult r;
    if (state->Tls12Chosen && state->Step != kClientExpectCertificate)
        return settle(session, tls12ClientStep(session, state, &message, encoded));
    switch (state->Step) {
    case kClientExpectServerHello: r = clientServerHello(session, state, &message, encoded); break;
    case kClientExpectEncryptedExtensions: r = clientEncryptedExtensions(session, state, &message, encoded); break;
    case kClientExpectCertificate:
        if (message.Type == XTLS_HANDSHAKE_CERTIFICATE_REQUEST && !state->Tls12Chosen)
            r = clientCertificateRequest(session, state, &message, encoded);
        else if (message.Type == XTLS_HANDSHAKE_CERTIFICATE)
            r = clientServerCertificate(session, state, &message, encoded);
        else
            return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                            "TLS client expected Certificate after EncryptedExtensions");
        break;
    case kClientExpectCertificateVerify: r = clientCertificateVerify(session, state, &message, encoded); break;
    case kClientExpectFinished: r = clientServerFinished(session, state, &message, encoded); break;
    default:
        return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp,
                        "TLS client handshake step is not implemented");
    }
    return settle(session, r);
}

/* The next message from the unconsumed part of the record: VALUE with it
 * (the offset moved past it), DONE when the reader took the whole rest and
 * the record is finished, ERROR once the session failed. */
xtlsitemresult nextMessage(xtlssession *session, ClientState *state, const SessionRecord &record, cstr partial,
                           xtlshandshake *m)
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
            failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp, partial);
            return XTLS_ITEM_ERROR;
        }
        return finishRecord(session, state) == XTLS_ERROR ? XTLS_ITEM_ERROR : XTLS_ITEM_DONE;
    }
    state->RecordOffset += consumed;
    return XTLS_ITEM_VALUE;
}

/* One step through a handshake record: OK after a message or once the
 * record is used up, AGAIN when the final flight lacks room. */
xtlsresult handshakeRecord(xtlssession *session, ClientState *state, const SessionRecord &record, bool *message,
                           bool *completed)
{
    *message = *completed = false;
    if (state->Step == kClientExpectFinished && !state->Tls12Chosen) {
        xtlsresult fits = finalFlightFits(session, state);
        if (fits != XTLS_OK)
            return fits;
    }
    if (state->Step == kClientExpectServerHelloDone && state->Tls12Chosen) {
        xtlsresult fits = tls12ClientFlightFits(session, state);
        if (fits != XTLS_OK)
            return fits;
    }
    if (protectionCheck(session, state, record) != XTLS_OK)
        return XTLS_ERROR;
    xtlshandshake m;
    xtlsitemresult next = nextMessage(session, state, record, "TLS handshake reader left an incomplete record suffix", &m);
    if (next != XTLS_ITEM_VALUE)
        return next == XTLS_ITEM_DONE ? XTLS_OK : XTLS_ERROR;
    *message = true;
    xbytesview encoded{m.Body.Data - kHandshakeHeaderSize, m.EncodedSize};
    xtlsresult step = dispatch(session, state, m, encoded);
    tuzTlsHandshakeReaderReset(&state->Reader);
    if (step != XTLS_OK)
        return step;
    if (session->State == XTLS_STATE_READY) {
        *completed = true;
        if (state->RecordOffset != record.Payload.Size)
            return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                            "TLS server Finished record contains trailing handshake data");
    }
    if (state->RecordOffset == record.Payload.Size && finishRecord(session, state) == XTLS_ERROR)
        return XTLS_ERROR;
    return XTLS_OK;
}

/* A KeyUpdate alone in its record. AGAIN keeps the record pending until
 * output room for an answer appears. */
xtlsresult keyUpdateRecord(xtlssession *session, ClientState *state, const xtlshandshake &m)
{
    xtlskeyupdate request;
    if (!tuzTlsKeyUpdateParse(m.Body, &request))
        return sessionFailAlert(session, XTLS_ALERT_ILLEGAL_PARAMETER);
    // Nothing may follow our close_notify, an answering KeyUpdate included.
    if (session->CloseSent)
        request = XTLS_KEY_UPDATE_NOT_REQUESTED;
    if (request == XTLS_KEY_UPDATE_REQUESTED) {
        xtlsresult fits = sessionKeyUpdateFits(session, kKeyUpdateOp);
        if (fits != XTLS_OK)
            return settle(session, fits);
    }
    xtlsresult r = keyUpdateReceive(session, state->ServerTrafficSecret, state->ClientTrafficSecret,
                                    state->HashSize, request);
    if (r != XTLS_OK)
        return settle(session, r);
    return finishRecord(session, state);
}

/* After a TLS 1.2 handshake only a HelloRequest may come, which this client
 * declines: a warning no_renegotiation (RFC 5246, 7.4.1.1) and the message
 * dropped, the connection going on. */
xtlsresult tls12PostHandshake(xtlssession *session, ClientState *state, const SessionRecord &record, bool *message)
{
    if (!record.Protected)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                        "TLS protected handshake message arrived in a plaintext record");
    xtlsresult fits = sessionRenegotiationDeclineFits(session, kDriveOp);
    if (fits != XTLS_OK)
        return settle(session, fits);
    xtlshandshake m;
    xtlsitemresult next =
        nextMessage(session, state, record, "TLS post-handshake reader left an incomplete record suffix", &m);
    if (next != XTLS_ITEM_VALUE)
        return next == XTLS_ITEM_DONE ? XTLS_OK : XTLS_ERROR;
    *message = true;
    uint32_t type = m.Type;
    tuzTlsHandshakeReaderReset(&state->Reader);
    if (type != XTLS_HANDSHAKE_HELLO_REQUEST)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                        "TLS 1.2 client received a handshake message after the handshake");
    if (sessionDeclineRenegotiation(session) != XTLS_OK)
        return settle(session, XTLS_ERROR);
    return state->RecordOffset == record.Payload.Size ? finishRecord(session, state) : XTLS_OK;
}

/* After the handshake: tickets (which may span records) and KeyUpdates
 * (which may not). OK after a record or a message, AGAIN when output room
 * is missing. */
xtlsresult postHandshake(xtlssession *session, ClientState *state, const SessionRecord &record, bool *message)
{
    *message = false;
    if (session->Version != XTLS_VERSION_1_3)
        return tls12PostHandshake(session, state, record, message);
    if (!record.Protected)
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                        "TLS protected handshake message arrived in a plaintext record");
    xtlshandshake m;
    size_t required = 0;
    // A whole KeyUpdate record is read in place, so that waiting for room
    // for the answer leaves the reader untouched.
    if (state->RecordOffset == 0 && readerEmpty(state) &&
        tuzTlsHandshakeParse(record.Payload, &m, &required) == XTLS_OK && m.Type == XTLS_HANDSHAKE_KEY_UPDATE &&
        m.EncodedSize == record.Payload.Size) {
        *message = true;
        return keyUpdateRecord(session, state, m);
    }
    tuzClearError();
    xtlsitemresult next =
        nextMessage(session, state, record, "TLS post-handshake reader left an incomplete record suffix", &m);
    if (next != XTLS_ITEM_VALUE)
        return next == XTLS_ITEM_DONE ? XTLS_OK : XTLS_ERROR;
    *message = true;
    if (m.Type == XTLS_HANDSHAKE_KEY_UPDATE) {
        tuzTlsHandshakeReaderReset(&state->Reader);
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kKeyUpdateOp,
                        "TLS KeyUpdate is not aligned to a record boundary");
    }
    if (m.Type != XTLS_HANDSHAKE_NEW_SESSION_TICKET) {
        tuzTlsHandshakeReaderReset(&state->Reader);
        return failWith(session, XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kDriveOp,
                        "TLS client received an unsupported post-handshake message");
    }
    // A ticket that does not parse is malformed input, whatever the codec's
    // code says.
    xtlssessionticket ticket;
    bool parsed = tuzTlsSessionTicketParse(XTLS_VERSION_1_3, m.Body, &ticket);
    bool published = parsed && clientTicketPublish(session, state, &ticket);
    tuzTlsHandshakeReaderReset(&state->Reader);
    if (!parsed)
        return sessionFailAlert(session, XTLS_ALERT_DECODE_ERROR);
    if (!published)
        return settle(session, XTLS_ERROR);
    if (state->RecordOffset == record.Payload.Size)
        return finishRecord(session, state);
    return XTLS_OK;
}

/* Application data: to the plain queue, or wiped once the peer closed. */
xtlsresult applicationRecord(xtlssession *session)
{
    return settle(session, sessionFinishRecord(session, !session->CloseReceived));
}

/* The drive proper, on a live session with a valid role state. */
xtlsresult drive(xtlssession *session, ClientState *state, const xtlslimits *limits)
{
    bool progress = false;
    uint32_t records = 0, messages = 0;
    while (records < limits->RecordBudget && messages < limits->HandshakeBudget) {
        SessionRecord record;
        xtlsresult r = sessionReadRecord(session, &record);
        if (r == XTLS_ERROR)
            return sessionFail(session);
        if (r == XTLS_AGAIN) {
            if (!clientUpdateWait(session, true))
                return sessionFail(session);
            return progress ? XTLS_OK : XTLS_AGAIN;
        }
        if ((state->RecordOffset || !readerEmpty(state)) && record.Type != XTLS_RECORD_HANDSHAKE)
            return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp,
                            record.Type == XTLS_RECORD_CHANGE_CIPHER_SPEC ? "TLS client has a partial ChangeCipherSpec record"
                            : record.Type == XTLS_RECORD_APPLICATION_DATA
                                ? "TLS client has a partial application record"
                                : "TLS client changed record type while a record was pending");
        bool during = session->State == XTLS_STATE_HANDSHAKE;
        bool message = false;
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
                                "TLS peer closed during the client handshake");
            if (step == XTLS_CLOSED || session->State == XTLS_STATE_CLOSED)
                return XTLS_CLOSED;
            break;
        case XTLS_RECORD_CHANGE_CIPHER_SPEC:
            if (!during)
                return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                                "TLS client received an unexpected record after the handshake");
            step = state->Tls12Chosen ? settle(session, tls12ClientChangeCipherSpec(session, state, record))
                                      : compatibilityChangeCipherSpec(session, state, record);
            break;
        case XTLS_RECORD_HANDSHAKE:
            if (during) {
                bool completed = false;
                step = handshakeRecord(session, state, record, &message, &completed);
                if (step == XTLS_OK && completed) {
                    if (!clientUpdateWait(session, true))
                        return sessionFail(session);
                    return XTLS_OK;
                }
            } else {
                step = postHandshake(session, state, record, &message);
            }
            messages += message && step == XTLS_OK;
            if (step == XTLS_OK && message && state->RecordOffset) {
                // More messages in this record: the same record again.
                progress = true;
                continue;
            }
            break;
        default:
            if (during)
                return failWith(session, XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, kDriveOp,
                                "TLS client received an unexpected record during the handshake");
            step = applicationRecord(session);
            if (step == XTLS_AGAIN) {
                // Only the application can make room for this record.
                if (!sessionSetWait(session, (tuzNetBufSize(&session->Send) ? XTLS_WAIT_OUTPUT : 0) |
                                                 XTLS_WAIT_APPLICATION))
                    return sessionFail(session);
                return progress ? XTLS_OK : XTLS_AGAIN;
            }
            break;
        }
        if (step == XTLS_ERROR)
            return XTLS_ERROR;
        if (step == XTLS_AGAIN) {
            // Output room is missing for what this record needs.
            if (!sessionSetWait(session, XTLS_WAIT_OUTPUT))
                return sessionFail(session);
            return progress ? XTLS_OK : XTLS_AGAIN;
        }
        progress = true;
        ++records;
    }
    // A budget ran out: the caller comes back at once.
    if (!sessionSetWait(session, tuzNetBufSize(&session->Send) ? XTLS_WAIT_OUTPUT : 0))
        return sessionFail(session);
    return XTLS_OK;
}

}  // namespace

bool clientUpdateWait(xtlssession *session, bool input)
{
    const xtlslimits *limits = session->Limits;
    if (!limits)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS client limits are unavailable");
    if (session->State == XTLS_STATE_CLOSED || session->State == XTLS_STATE_FAILED)
        return true;
    uint32_t wait = tuzNetBufSize(&session->Send) ? XTLS_WAIT_OUTPUT : 0;
    bool inputOpen = !session->CloseReceived && !session->InputEnded;
    if (session->State == XTLS_STATE_READY || session->State == XTLS_STATE_CLOSING) {
        if (tuzNetBufSize(&session->Plain) >= limits->PlainLimit)
            wait |= XTLS_WAIT_APPLICATION;
        else if (input && inputOpen)
            wait |= XTLS_WAIT_INPUT;
    } else if (input && inputOpen) {
        wait |= XTLS_WAIT_INPUT;
    }
    return sessionSetWait(session, wait);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsresult tuzTlsClientDrive(xtlssession *session)
{
    xtlsresult early;
    if (!sessionDriveAdmit(session, XTLS_CLIENT, kDriveOp, &early))
        return early;
    ClientState *state = clientState(session);
    const xtlslimits *limits = session->Limits;
    if (!state || !limits || !limits->RecordBudget || !limits->HandshakeBudget)
        return failWith(session, XERR_INTERNAL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS client role state is invalid");

    xtlsresult r = drive(session, state, limits);
    // A failed client keeps no key material, whichever step failed.
    if (session->State == XTLS_STATE_FAILED)
        clientWipeSecrets(state);
    return r;
}

}  // extern "C"
