/* Alerts, orderly close and failure: queueing an alert, handling the
 * peer's, close progress, the public Close and Eof, and failing a session
 * with at most one fatal alert chosen from the error that failed it. */
#include <string.h>

#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/session_internal.h"
#include "tls/verifier_internal.h"

namespace tuz::tls {

namespace {

// The TLS 1.2 version code. TLS 1.3 keeps this value in the record header for compatibility, so
// one constant serves plain alerts of both versions.
constexpr uint16_t kLegacyRecordVersion = 0x0303;
// One byte of level and one of description.
constexpr size_t kAlertSize = 2;

/* A TLS 1.3 close_notify ends only the peer's direction (RFC 8446, 6.1): a
 * server answers what it was asked and closes when it is done. TLS 1.2, and
 * our clients, answer with their own at once. */
bool halfClose(const xtlssession *session)
{
    // Before negotiation Version is 0, so a server then counts as a full closer and answers at
    // once.
    return session->Role == XTLS_SERVER && session->Version == XTLS_VERSION_1_3;
}

bool ended(const xtlssession *session)
{
    return session->State == XTLS_STATE_CLOSED || session->State == XTLS_STATE_FAILED;
}

// Leaves an ended session alone, so CLOSED never turns into FAILED. No alert is queued here; that
// is up to failWith.
void enterFailed(xtlssession *session)
{
    if (!ended(session)) {
        session->State = XTLS_STATE_FAILED;
        session->Wait = XTLS_WAIT_NONE;
    }
}

// Error codes mean something only within their domain, so this is checked before a code is
// compared.
bool inTls(const xerror *error)
{
    cstr domain = tuzErrorDomain(error);
    return domain && !strcmp(domain, TUZ_TLS_DOMAIN);
}

bool operationIs(const xerror *error, cstr operation)
{
    cstr op = tuzErrorOperation(error);
    return op && !strcmp(op, operation);
}

/* A refusal of the peer's chain or name (as opposed to a signature or
 * Finished check): raised by the verifier or by X.509 path building. */
bool chainRefusal(const xerror *error)
{
    static const cstr kVerifierOps[] = {"run-tls-verifier", "verify-tls-peer", "limit-tls-verifier",
                                        "verify-tls-policy"};
    // A handshake signature that fails carries the X.509 check as its cause
    // but refuses no chain.
    static const cstr kSignatureOps[] = {"verify-tls13-certificate-signature", "verify-tls12-server-key-exchange"};
    for (cstr op : kSignatureOps)
        if (inTls(error) && operationIs(error, op))
            return false;
    // The whole cause chain is walked, since a path building error may sit under TLS errors that
    // wrap it. The signature test above must come first: it looks at the outermost error only, and
    // this loop would otherwise find the X.509 cause beneath it and answer true.
    for (const xerror *e = error; e; e = tuzErrorCause(e)) {
        cstr domain = tuzErrorDomain(e);
        if (domain && !strcmp(domain, TUZ_X509_DOMAIN))
            return true;
        for (cstr op : kVerifierOps)
            if (inTls(e) && operationIs(e, op))
                return true;
    }
    return false;
}

// Takes ownership of root and puts it back as the pending error at the end, so the caller sees why
// the session failed and not what happened while failing it.
xtlsresult failWith(xtlssession *session, xerror *root, uint32_t alert)
{
    if (!session) {
        if (root)
            tuzSetErrorTake(root);
        return XTLS_ERROR;
    }
    // A live session must not fail without a reason, so one is made up and the chosen alert gives
    // way to internal_error.
    if (!root && !ended(session)) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "fail-tls-session", "TLS session failed without a root error");
        root = tuzTakeError();
        alert = XTLS_ALERT_INTERNAL_ERROR;
    }
    if (!ended(session)) {
        bool truncated = root && inTls(root) && tuzErrorCode(root) == XTLS_ERROR_TRUNCATED;
        // At most one fatal alert is queued, and none when the transport ended early. If queueing
        // fails or does not fit, the session fails all the same, and root replaces any error that
        // attempt raised.
        if (!session->FatalSent && !truncated &&
            sessionQueueAlert(session, XTLS_ALERT_FATAL, alert) == XTLS_OK)
            session->FatalSent = true;
        enterFailed(session);
    }
    if (root)
        tuzSetErrorTake(root);
    else
        tuzClearError();
    return XTLS_ERROR;
}

}  // namespace

// Encodes and queues one alert, protected as soon as the write key is ready and in plain before
// that. It sets neither CloseSent nor FatalSent. Callers do so once they see XTLS_OK, because
// XTLS_AGAIN means nothing was queued.
xtlsresult sessionQueueAlert(xtlssession *session, uint32_t level, uint32_t description)
{
    static const cstr op = "queue-tls-session-alert";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    uint8_t body[2];
    if (!tuzTlsAlertEncode(level, description, body, sizeof body))
        return XTLS_ERROR;
    xbytesview payload{body, sizeof body};
    if (session->WriteKey.Ready)
        return sessionQueueProtectedRecord(session, XTLS_RECORD_ALERT, payload, 0);
    return sessionQueuePlainRecord(session, XTLS_RECORD_ALERT, kLegacyRecordVersion, payload);
}

// Lets a caller learn beforehand whether the refusal will fit. It skips on CloseSent just as
// sessionDeclineRenegotiation does, since nothing may follow our close_notify.
xtlsresult sessionRenegotiationDeclineFits(xtlssession *session, cstr operation)
{
    return session->CloseSent ? XTLS_OK : sessionProtectedFits(session, kAlertSize, 0, operation);
}

xtlsresult sessionDeclineRenegotiation(xtlssession *session)
{
    if (session->CloseSent)
        return XTLS_OK;
    return sessionQueueAlert(session, XTLS_ALERT_WARNING, XTLS_ALERT_NO_RENEGOTIATION);
}

xtlsresult sessionHandleAlert(xtlssession *session, const SessionRecord *record)
{
    static const cstr op = "handle-tls-session-alert";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!record)
        return errorResult(argumentError(op, "TLS alert record is null"));
    const SessionRecord &pending = session->Record;
    // The record must be the very one pending in the session: same payload address and size, not
    // merely equal bytes.
    if (!session->RecordPending || record->Type != XTLS_RECORD_ALERT || pending.Type != XTLS_RECORD_ALERT ||
        record->Payload.Data != pending.Payload.Data || record->Payload.Size != pending.Payload.Size)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS alert is not the current pending record"));
    xtlsalertlevel level;
    uint8_t description;
    if (!tuzTlsAlertParse(pending.Payload, &level, &description))
        return XTLS_ERROR;
    bool warning = level == XTLS_ALERT_WARNING;
    bool closeNotify = warning && description == XTLS_ALERT_CLOSE_NOTIFY;
    // The answer is queued before the record is finished. If the send queue is full, the alert
    // stays pending and the same call can be repeated later; CloseSent then keeps a repeat from
    // queueing a second answer.
    if (closeNotify && !session->CloseSent && !halfClose(session)) {
        xtlsresult r = sessionQueueAlert(session, XTLS_ALERT_WARNING, XTLS_ALERT_CLOSE_NOTIFY);
        if (r != XTLS_OK)
            return r;
        session->CloseSent = true;
    }
    if (sessionFinishRecord(session, false) != XTLS_OK)
        return XTLS_ERROR;
    session->PeerAlertLevel = level;
    session->PeerAlert = description;
    session->PeerAlerted = true;
    if (closeNotify) {
        session->CloseReceived = true;
        // The answer just queued normally still sits in Send, so the session stops at CLOSING and
        // reaches CLOSED when that output is consumed.
        sessionAdvanceClose(session);
        return session->State == XTLS_STATE_CLOSED ? XTLS_CLOSED : XTLS_OK;
    }
    // Only a notice; the peer is expected to follow it with close_notify.
    if (warning && description == XTLS_ALERT_USER_CANCELED)
        return XTLS_OK;
    raise(XERR_PROTOCOL, XTLS_ERROR_ALERT, op,
          warning ? "TLS peer sent an unsupported warning alert" : "TLS peer sent a fatal alert");
    // Every other alert ends the session, unsupported warnings included, and no alert is sent in
    // return.
    enterFailed(session);
    return XTLS_ERROR;
}

// Recomputes state and wait reasons from CloseSent, CloseReceived, InputEnded and the size of
// Send. Call it after any of them changes. One call can go from READY through CLOSING to CLOSED.
void sessionAdvanceClose(xtlssession *session)
{
    if (!session || ended(session))
        return;
    // A TLS 1.3 server that has only received close_notify stays READY and can keep sending; its
    // own close_notify is what moves it on.
    if (session->State == XTLS_STATE_READY &&
        (session->CloseSent || (session->CloseReceived && !halfClose(session))))
        session->State = XTLS_STATE_CLOSING;
    if (session->State != XTLS_STATE_CLOSING)
        return;
    bool drained = session->Send.Size == 0;
    if (session->CloseSent && session->CloseReceived && drained) {
        session->State = XTLS_STATE_CLOSED;
        session->Wait = XTLS_WAIT_NONE;
        return;
    }
    uint32_t wait = drained ? XTLS_WAIT_NONE : XTLS_WAIT_OUTPUT;
    // Input is awaited only while the peer's close_notify is outstanding. With ours sent but still
    // queued, the wait is OUTPUT and INPUT together; once Send is empty, INPUT alone.
    if (!session->CloseReceived && !session->InputEnded)
        wait |= XTLS_WAIT_INPUT;
    session->Wait = wait;
}

uint8_t sessionFailureAlert(const xerror *error)
{
    // Only a protocol error from the TLS domain is the peer's doing. Anything else, such as a
    // failed allocation or a queue limit, is reported as internal_error.
    if (!error || tuzErrorKind(error) != XERR_PROTOCOL || !inTls(error))
        return XTLS_ALERT_INTERNAL_ERROR;
    switch (tuzErrorCode(error)) {
    case XTLS_ERROR_VERSION:
    case XTLS_ERROR_RECORD_VERSION: return XTLS_ALERT_PROTOCOL_VERSION;
    case XTLS_ERROR_HANDSHAKE:
        /* A field the protocol version rules out is a bad value, not a bad
         * message. */
        return operationIs(error, kCompressionOp) ? XTLS_ALERT_ILLEGAL_PARAMETER : XTLS_ALERT_UNEXPECTED_MESSAGE;
    case XTLS_ERROR_RECORD_TYPE:
    case XTLS_ERROR_STATE:
    case XTLS_ERROR_CLOSED: return XTLS_ALERT_UNEXPECTED_MESSAGE;
    case XTLS_ERROR_RECORD_SIZE: return XTLS_ALERT_RECORD_OVERFLOW;
    // This answers an alert that could not be parsed. A fatal alert from the peer carries the same
    // code but gets no reply, because sessionHandleAlert has already failed the session.
    case XTLS_ERROR_ALERT:
    case XTLS_ERROR_EXTENSION: return XTLS_ALERT_DECODE_ERROR;
    case XTLS_ERROR_CIPHER:
        /* A record that failed authentication is not a negotiation fault. */
        return operationIs(error, "open-record") ? XTLS_ALERT_BAD_RECORD_MAC : XTLS_ALERT_HANDSHAKE_FAILURE;
    case XTLS_ERROR_NEGOTIATION:
    case XTLS_ERROR_KEY_EXCHANGE: return XTLS_ALERT_HANDSHAKE_FAILURE;
    case XTLS_ERROR_CERTIFICATE: return verifyAlert(error);
    case XTLS_ERROR_VERIFY:
        /* decrypt_error is for signatures and Finished; a refused chain or
         * name is answered by the verifier's reason. */
        return chainRefusal(error) ? verifyAlert(error) : (uint8_t)XTLS_ALERT_DECRYPT_ERROR;
    case XTLS_ERROR_RESUME: return XTLS_ALERT_DECRYPT_ERROR;
    default: return XTLS_ALERT_INTERNAL_ERROR;
    }
}

xtlsresult sessionFail(xtlssession *session)
{
    xerror *root = tuzTakeError();
    // Chosen before failWith takes root over.
    uint8_t alert = sessionFailureAlert(root);
    return failWith(session, root, alert);
}

// For callers that know the right alert themselves; the pending error is still kept as the root.
xtlsresult sessionFailAlert(xtlssession *session, uint32_t description)
{
    return failWith(session, tuzTakeError(), description);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Returns XTLS_OK when this call queued close_notify, XTLS_AGAIN when it was sent earlier and the
// close is still in progress, and XTLS_CLOSED once both sides are done and Send is empty.
xtlsresult tuzTlsSessionClose(xtlssession *session)
{
    static const cstr op = "close-tls-session";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    switch (session->State) {
    case XTLS_STATE_CLOSED: return XTLS_CLOSED;
    case XTLS_STATE_FAILED: return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session has failed"));
    case XTLS_STATE_READY:
    case XTLS_STATE_CLOSING: break;
    default: return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session is not ready to close"));
    }
    bool queuedNow = false;
    if (!session->CloseSent) {
        xtlsresult r = sessionQueueAlert(session, XTLS_ALERT_WARNING, XTLS_ALERT_CLOSE_NOTIFY);
        // With a full send queue CloseSent stays false, so the next call tries again.
        if (r != XTLS_OK)
            return r;
        session->CloseSent = true;
        queuedNow = true;
    }
    sessionAdvanceClose(session);
    if (session->State == XTLS_STATE_CLOSED)
        return XTLS_CLOSED;
    return queuedNow ? XTLS_OK : XTLS_AGAIN;
}

xtlsresult tuzTlsSessionEof(xtlssession *session)
{
    static const cstr op = "end-tls-session-input";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (session->State == XTLS_STATE_CLOSED)
        return XTLS_CLOSED;
    // The error was reported when the session failed, so no new one is raised.
    if (session->State == XTLS_STATE_FAILED)
        return XTLS_ERROR;
    session->InputEnded = true;
    // After the peer's close_notify the end of the transport is orderly. A TLS 1.3 server that has
    // not closed yet stays READY and gets XTLS_OK.
    if (session->CloseReceived) {
        sessionAdvanceClose(session);
        return session->State == XTLS_STATE_CLOSED ? XTLS_CLOSED : XTLS_OK;
    }
    raise(XERR_PROTOCOL, XTLS_ERROR_TRUNCATED, op, "TLS transport ended without close_notify");
    // The truncation code makes failWith skip the fatal alert; the session fails silently on the
    // wire.
    return sessionFail(session);
}

}  // extern "C"
