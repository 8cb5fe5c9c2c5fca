/* Tickets issued by a ready TLS 1.3 server: the NewSessionTicket (lifetime,
 * random age_add and nonce, the application's ticket, no extensions) goes
 * out as one protected handshake record, and the application receives the
 * credential that resumes it: the session's suite, the PSK derived from the
 * resumption master secret, the server name and ALPN name of this
 * connection. The server keeps nothing; whether a ticket can be used twice
 * is up to the application that stores the credentials. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>

#include "hash/random_internal.h"
#include "tls/error_internal.h"
#include "tls/resume_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Issues resumption tickets on an established TLS 1.3 session. Both public functions clear the
// output and go through issue, which checks session and arguments, makes sure the record fits,
// derives the PSK, creates the credential and then queues the message. Creating the credential
// before queueing means that a failure there sends nothing, and *out is set last, so a caller
// receives a credential only with XTLS_OK. The nonce and age_add in the message are the same
// values that went into the credential, which is what lets a later binder and age check succeed.
constexpr cstr kIssue = "issue-tls-server-ticket";
constexpr size_t kNonceSize = 8;
constexpr size_t kTicketMax = 65535;

/* What is secret or random in one issue; wiped however it ends. */
struct TicketSecrets {
    uint8_t Nonce[kNonceSize];
    uint8_t AgeAdd[4];
    uint8_t Psk[kMaxHashSize];
    ~TicketSecrets() { tuzSecureZero(this, sizeof *this); }
};

xtlsresult fail(xerrkind kind, int32_t code, cstr message)
{
    raise(kind, code, kIssue, message);
    return XTLS_ERROR;
}

/* The current error's kind (INTERNAL without one) as cause. */
xtlsresult wrapped(cstr message)
{
    // The cause is taken out of the current slot before the new error is raised and is freed here
    // afterwards; it may be null.
    xerror *cause = tuzTakeError();
    raiseCause(cause ? tuzErrorKind(cause) : XERR_INTERNAL, XTLS_ERROR_RESUME, kIssue, message, kNoOffset, cause);
    tuzErrorFree(cause);
    return XTLS_ERROR;
}

xtlsresult issue(xtlssession *session, xbytesview ticket, uint32_t lifetime, xtlsresume **out)
{
    if (!session || !out)
        return fail(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS server ticket session or output is null");
    ServerState *state = serverState(session);
    if (!state)
        return fail(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS session is not a server");
    if (session->State != XTLS_STATE_READY || state->Step != kServerConnected)
        return fail(XERR_STATE, XTLS_ERROR_STATE, "TLS server session is not ready to issue a ticket");
    if (session->Version != XTLS_VERSION_1_3)
        return fail(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, "TLS session tickets require a TLS 1.3 session");
    const xtlscipherinfo *suite = tuzTlsCipherInfo(session->Cipher);
    uint32_t selector = suite ? scheduleHash(suite->Hash) : 0;
    size_t hashSize = state->HashSize;
    // The resumption secret is read with state->HashSize, so that size must agree with the suite
    // whose hash drives the derivation.
    if (!state->TicketReady || !selector || !suite || suite->HashSize != hashSize)
        return fail(XERR_STATE, XTLS_ERROR_STATE, "TLS server session is not ready to issue a ticket");
    if (!ticket.Data || ticket.Size < 1 || ticket.Size > kTicketMax || lifetime < 1 ||
        lifetime > XTLS13_TICKET_LIFETIME_MAX)
        return fail(XERR_VALUE, XTLS_ERROR_RESUME, "TLS server ticket or lifetime is invalid");

    // Declared before the message that points into Nonce, and wiped by its destructor on each
    // return below.
    TicketSecrets s;
    // Nonce and age_add are not filled in yet, as this first use just measures. The fixed fields
    // take 21 bytes, so a 100-byte ticket gives a body of 121 and, with the 4-byte handshake
    // header, a size of 125.
    xtlssessionticket message{XTLS_VERSION_1_3, lifetime, 0, {s.Nonce, kNonceSize}, ticket, {nullptr, 0}};
    size_t body = tuzTlsSessionTicketSize(&message);
    size_t size = body + 4;
    // The message must travel as one record, whatever SendLimit allows.
    if (!body || size > kRecordPlaintextLimit)
        return fail(XERR_RANGE, XTLS_ERROR_RESUME, "TLS server ticket does not fit one record");
    // Room is checked before randomness is drawn or a credential created, so XTLS_AGAIN leaves
    // nothing to undo and the caller can repeat the call.
    xtlsresult room = sessionProtectedFits(session, size, 0, kIssue);
    if (room != XTLS_OK) {
        if (room == XTLS_AGAIN && !serverWait(session, true))
            return XTLS_ERROR;
        return room;
    }

    // The fresh nonce gives each ticket its own PSK, although all of a session's tickets come from
    // one resumption secret.
    if (!tuzSecureRandomFill(s.Nonce, sizeof s.Nonce) || !tuzSecureRandomFill(s.AgeAdd, sizeof s.AgeAdd) ||
        !tls13ExpandLabel(selector, {state->ResumptionSecret, hashSize}, labelView("resumption"),
                          {s.Nonce, kNonceSize}, s.Psk, hashSize))
        return wrapped("TLS server ticket secret derivation failed");
    // Big-endian: bytes 12 34 56 78 in hex become 0x12345678. The casts come before the shifts
    // because a byte promoted to int could overflow when shifted by 24.
    message.AgeAdd = (uint32_t)s.AgeAdd[0] << 24 | (uint32_t)s.AgeAdd[1] << 16 | (uint32_t)s.AgeAdd[2] << 8 |
                     s.AgeAdd[3];

    xtlsresumeconfig config;
    tuzTlsResumeConfigInit(&config);
    if (resumeClockHook)
        config.IssuedAt = resumeClockHook();
    config.Cipher = session->Cipher;
    config.Ticket = ticket;
    config.Secret = xbytesview{s.Psk, hashSize};
    // Recorded only if the client sent a name; a resuming ClientHello is later held to the same
    // name.
    if (state->ServerNameReceived)
        config.ServerName = xstrview{state->ServerName, state->ServerNameSize};
    config.Protocol = session->Protocol;
    config.Lifetime = lifetime;
    config.AgeAdd = message.AgeAdd;
    xtlsresume *resume = tuzTlsResumeCreate(&config);
    tuzSecureZero(&config, sizeof config);
    if (!resume)
        return XTLS_ERROR;

    auto *plain = (uint8_t *)tuzMalloc(size);
    xtlsresult queued = XTLS_ERROR;
    if (!plain) {
        wrapped("TLS server ticket allocation failed");
    } else if (tuzTlsSessionTicketEncode(&message, plain + 4, body) &&
               serverHandshakeHeader(XTLS_HANDSHAKE_NEW_SESSION_TICKET, plain, size)) {
        queued = sessionQueueProtectedRecord(session, XTLS_RECORD_HANDSHAKE, {plain, size}, 0);
    }
    if (plain) {
        tuzSecureZero(plain, size);
        tuzFree(plain);
    }
    // A credential whose ticket was not queued is of no use and is released. The queue's own
    // status is passed on, so XTLS_AGAIN is not turned into an error.
    if (queued != XTLS_OK || !serverWait(session, true)) {
        tuzTlsResumeRelease(resume);
        return queued == XTLS_OK ? XTLS_ERROR : queued;
    }
    *out = resume;
    return XTLS_OK;
}

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsresult tuzTlsServerTicket(xtlssession *session, xbytesview ticket, uint32_t lifetime, xtlsresume **resume)
{
    if (resume)
        *resume = nullptr;
    return issue(session, ticket, lifetime, resume);
}

xtlsresult tuzTlsServerTicketNew(xtlssession *session, xtlsresume **resume)
{
    constexpr cstr op = "issue-new-tls-server-ticket";
    if (resume)
        *resume = nullptr;
    // Tested here as well as in issue, so that a null output is reported under this function's
    // operation name and before randomness is drawn.
    if (!resume) {
        raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS server ticket output is null");
        return XTLS_ERROR;
    }
    uint8_t ticket[XTLS_SERVER_TICKET_SIZE_DEFAULT];
    if (!tuzSecureRandomFill(ticket, sizeof ticket)) {
        xerror *cause = tuzTakeError();
        raiseCause(cause ? tuzErrorKind(cause) : XERR_INTERNAL, XTLS_ERROR_RESUME, op,
                   "TLS server ticket generation failed", kNoOffset, cause);
        tuzErrorFree(cause);
        return XTLS_ERROR;
    }
    xtlsresult r = issue(session, {ticket, sizeof ticket}, XTLS_SERVER_TICKET_LIFETIME_DEFAULT, resume);
    // The local copy is wiped on success and failure alike; the caller gets at the ticket through
    // the credential.
    tuzSecureZero(ticket, sizeof ticket);
    return r;
}

}  // extern "C"
