/* Session creation and destruction, the state table, negotiated values,
 * key installation and the read-only queries. */
#include <tuz/memory.h>

#include "net/buffer_internal.h"
#include "tls/context_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// The switch is keyed on the target state. A session moves one step at a time from NEW through
// HANDSHAKE, READY and CLOSING to CLOSED, so READY straight to CLOSED is refused and NEW can never
// be re-entered. FAILED is reachable from every state but CLOSED. Only sessionSetState consults
// this table; sessionAdvanceClose and enterFailed write State directly.
bool stateMoveAllowed(xtlsstate from, xtlsstate to)
{
    switch (to) {
    case XTLS_STATE_HANDSHAKE: return from == XTLS_STATE_NEW;
    case XTLS_STATE_READY: return from == XTLS_STATE_HANDSHAKE;
    case XTLS_STATE_CLOSING: return from == XTLS_STATE_READY;
    case XTLS_STATE_CLOSED: return from == XTLS_STATE_CLOSING;
    case XTLS_STATE_FAILED: return from != XTLS_STATE_CLOSED;
    default: return false;
    }
}

/* Builds into a temporary; the session's key is touched only on success. */
bool setKey(xtlssession *session, RecordKey *slot, cstr operation, xtlsversion version, xtlscipher cipher,
            xbytesview key, xbytesview iv)
{
    if (!sessionCheck(session, operation))
        return false;
    RecordKey next{};
    if (!recordKeyInit(&next, version, cipher, key, iv)) {
        // A failed init may leave part of a key in the temporary, so it is cleared before the
        // stack frame goes away.
        recordKeyClear(&next);
        return false;
    }
    // The old key goes only now, once its replacement is complete.
    recordKeyClear(slot);
    *slot = next;
    // After the copy, slot and next hold the same bits. Zeroing next removes the stack copy
    // without running recordKeyClear on anything the slot may now refer to.
    tuzSecureZero(&next, sizeof next);
    return true;
}

// Moves a key the caller has already built. On success the caller's copy is zeroed and the slot is
// its only holder. On failure neither the slot nor the caller's key has changed, and the caller
// still has to clear its own.
bool installKey(xtlssession *session, RecordKey *slot, RecordKey *key, cstr operation)
{
    if (!sessionCheck(session, operation))
        return false;
    if (!key || !key->Ready)
        return raise(XERR_STATE, XTLS_ERROR_INTERNAL, operation, "TLS record key to install is not ready");
    // Must follow the Ready check, or a refused install would cost the session its working key.
    recordKeyClear(slot);
    *slot = *key;
    tuzSecureZero(key, sizeof *key);
    return true;
}

}  // namespace

// The error is raised only for null. Callers stop as soon as this returns false, before they touch
// a member.
bool sessionCheck(const xtlssession *session, cstr operation)
{
    return session || argumentError(operation, "TLS session is null");
}

// Turns the pending error into the cause of a new TLS error that keeps the cause's kind, so an
// allocation failure below still reads as one above. With nothing pending the kind is
// XERR_INTERNAL. It returns false in every case, which lets callers write "call ||
// sessionWrapError(...)".
bool sessionWrapError(cstr operation, cstr message)
{
    // Taken out first, because raising the new error would otherwise compete with it for the
    // pending slot.
    xerror *cause = tuzTakeError();
    raiseCause(cause ? tuzErrorKind(cause) : XERR_INTERNAL, XTLS_ERROR_INTERNAL, operation, message, kNoOffset,
               cause);
    tuzErrorFree(cause);
    return false;
}

// Makes one zeroed block: the common session, then roleSize bytes for the role's own state. The
// session holds a context reference until tuzTlsSessionDestroy, which also calls destroyRole
// before anything else is torn down.
xtlssession *sessionCreateBase(const xtlscontext *context, xnetbufpool *pool, xtlsrole role, size_t roleSize,
                               SessionDestroyRoleProc destroyRole)
{
    static const cstr op = "create-tls-session";
    if (!context) {
        argumentError(op, "TLS context is null");
        return nullptr;
    }
    if (role != XTLS_CLIENT && role != XTLS_SERVER) {
        argumentError(op, "TLS session role is invalid");
        return nullptr;
    }
    // Tested by subtraction because the sum itself would wrap: a roleSize of SIZE_MAX would give a
    // total of sizeof(xtlssession) - 1, too small even for the base.
    if (roleSize > SIZE_MAX - sizeof(xtlssession)) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS session allocation size overflows");
        return nullptr;
    }
    xtlscontext *held = tuzTlsContextRetain(context);
    if (!held)
        return nullptr;
    size_t total = sizeof(xtlssession) + roleSize;
    // Later code depends on the zero fill: a zero Version, Cipher or Protocol.Size means "not set
    // yet", and the close flags, Wait and TraceRole start out empty.
    auto *s = static_cast<xtlssession *>(tuzCalloc(1, total));
    if (!s) {
        sessionWrapError(op, "TLS session allocation failed");
        tuzTlsContextRelease(held);
        return nullptr;
    }
    s->Context = held;
    // Points into the context, so it stays valid only as long as the session keeps its reference.
    s->Limits = &held->Limits;
    s->Role = role;
    s->State = XTLS_STATE_NEW;
    // Kept for two uses: sessionRoleState compares it with the base size to see whether role bytes
    // exist, and destruction wipes exactly this many bytes.
    s->AllocationSize = total;
    s->DestroyRole = destroyRole;
    tuzNetBufInit(&s->Feed, pool);
    tuzNetBufInit(&s->Send, pool);
    tuzNetBufInit(&s->Plain, pool);
    tuzNetBufInit(&s->Scratch, pool);
    return s;
}

xtlssession *sessionCreateBase(const xtlscontext *context, xnetbufpool *pool, xtlsrole role)
{
    return sessionCreateBase(context, pool, role, 0, nullptr);
}

// The role bytes start right after the base struct. A session created with roleSize 0 has none and
// yields null. The pointer is mutable even when the session was passed as const.
void *sessionRoleState(const xtlssession *session)
{
    if (!session || session->AllocationSize <= sizeof(xtlssession))
        return nullptr;
    return const_cast<xtlssession *>(session) + 1;
}

bool sessionSetState(xtlssession *session, xtlsstate state)
{
    static const cstr op = "set-tls-session-state";
    if (!sessionCheck(session, op))
        return false;
    // Setting the current state again succeeds without asking the table, so CLOSED to CLOSED is
    // fine although the table has no such move.
    if (state == session->State)
        return true;
    if (!stateMoveAllowed(session->State, state))
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session state transition is invalid");
    session->State = state;
    // An ended session waits for nothing; sessionSetWait keeps the same rule by refusing nonzero
    // bits.
    if (state == XTLS_STATE_CLOSED || state == XTLS_STATE_FAILED)
        session->Wait = XTLS_WAIT_NONE;
    return true;
}

bool sessionSetWait(xtlssession *session, uint32_t bits)
{
    static const cstr op = "set-tls-session-wait";
    if (!sessionCheck(session, op))
        return false;
    bool ended = session->State == XTLS_STATE_CLOSED || session->State == XTLS_STATE_FAILED;
    // Only the low five bits may be used, so 31 is the largest value accepted. Once the session
    // has ended only 0 passes.
    if (bits >= 32 || (bits && ended))
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session wait reasons are invalid");
    session->Wait = bits;
    return true;
}

bool sessionSetNegotiated(xtlssession *session, xtlsversion version, xtlscipher cipher)
{
    static const cstr op = "set-tls-session-negotiated";
    if (!sessionCheck(session, op))
        return false;
    // An unknown cipher has no row, and a known one must belong to the version given with it.
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    if (!row || row->Version != version)
        return raise(XERR_ARGUMENT, XTLS_ERROR_CIPHER, op, "TLS negotiated version and cipher are incompatible");
    // Both values are set together and once. Even a repeat with the same pair is refused.
    if (session->Version || session->Cipher)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS negotiated parameters are already set");
    session->Version = version;
    session->Cipher = cipher;
    return true;
}

bool sessionSetProtocol(xtlssession *session, xbytesview protocol)
{
    static const cstr op = "set-tls-session-protocol";
    if (!sessionCheck(session, op))
        return false;
    if (!tuzBytesViewValid(protocol) || protocol.Size == 0)
        return argumentError(op, "TLS negotiated protocol is invalid");
    // A nonzero size doubles as the "already set" mark, which is why an empty protocol is rejected
    // above.
    if (session->Protocol.Size)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS negotiated protocol is already set");
    // Stores the view, not the bytes: the memory behind it must stay valid for as long as the
    // session may report it.
    session->Protocol = protocol;
    return true;
}

bool sessionSetReadKey(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview key,
                       xbytesview iv)
{
    // The slot argument is evaluated before setKey can check the session, hence the guard here.
    // The null slot is never used, since setKey stops at the null session first.
    return setKey(session, session ? &session->ReadKey : nullptr, "set-tls-session-read-key", version, cipher,
                  key, iv);
}

bool sessionSetWriteKey(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview key,
                        xbytesview iv)
{
    return setKey(session, session ? &session->WriteKey : nullptr, "set-tls-session-write-key", version, cipher,
                  key, iv);
}

// Replaces both directions or neither. Both keys are built in temporaries first, so a bad write
// key also leaves the old read key in force.
bool sessionSetKeys(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview readKey,
                    xbytesview readIv, xbytesview writeKey, xbytesview writeIv)
{
    if (!sessionCheck(session, "set-tls-session-keys"))
        return false;
    // Zeroed so that the failure path can clear both, even when the read key fails and the write
    // key is never started.
    RecordKey read{}, write{};
    bool ok = recordKeyInit(&read, version, cipher, readKey, readIv) &&
              recordKeyInit(&write, version, cipher, writeKey, writeIv);
    if (ok) {
        recordKeyClear(&session->ReadKey);
        recordKeyClear(&session->WriteKey);
        session->ReadKey = read;
        session->WriteKey = write;
        tuzSecureZero(&read, sizeof read);
        tuzSecureZero(&write, sizeof write);
    } else {
        recordKeyClear(&read);
        recordKeyClear(&write);
    }
    return ok;
}

bool sessionInstallReadKey(xtlssession *session, RecordKey *key)
{
    return installKey(session, session ? &session->ReadKey : nullptr, key, "install-tls-session-read-key");
}

bool sessionInstallWriteKey(xtlssession *session, RecordKey *key)
{
    return installKey(session, session ? &session->WriteKey : nullptr, key, "install-tls-session-write-key");
}

// Unlike the setters, this ignores a null session without raising an error.
void sessionClearReadKey(xtlssession *session)
{
    if (session)
        recordKeyClear(&session->ReadKey);
}

void sessionClearWriteKey(xtlssession *session)
{
    if (session)
        recordKeyClear(&session->WriteKey);
}

bool sessionSetBufferPool(xtlssession *session, xnetbufpool *pool)
{
    static const cstr op = "set-tls-session-buffer-pool";
    if (!sessionCheck(session, op))
        return false;
    xnetbuf *queues[] = {&session->Feed, &session->Send, &session->Plain, &session->Scratch};
    // All four queues are checked before any is changed. In a single loop, a reservation on Plain
    // would be found only after Feed and Send had already switched pools.
    for (xnetbuf *q : queues)
        if (q->Reserved)
            return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session has an active buffer reservation");
    /* Blocks remember their own pool; only new ones come from this one. */
    for (xnetbuf *q : queues)
        q->Pool = pool;
    return true;
}

// The gate a role passes before driving its session. HANDSHAKE, READY and CLOSING are admitted,
// and *result is then still XTLS_ERROR, so the caller must set its own outcome. A false return is
// not always an error: for a closed session *result is XTLS_CLOSED and nothing is raised.
bool sessionDriveAdmit(xtlssession *session, xtlsrole role, cstr operation, xtlsresult *result)
{
    struct Texts {
        cstr Null, Role, Failed, New;
    };
    static constexpr Texts kClient = {"TLS client session is null", "TLS session is not a client",
                                      "TLS client has failed", "TLS client cannot be driven in this state"};
    static constexpr Texts kServer = {"TLS server session is null", "TLS session is not a server",
                                      "TLS server has failed", "TLS server cannot be driven in this state"};
    const Texts &texts = role == XTLS_CLIENT ? kClient : kServer;
    *result = XTLS_ERROR;
    if (!session)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, texts.Null);
    if (session->Role != role)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, texts.Role);
    switch (session->State) {
    case XTLS_STATE_CLOSED:
        *result = XTLS_CLOSED;
        return false;
    case XTLS_STATE_FAILED:
        return raise(XERR_STATE, XTLS_ERROR_STATE, operation, texts.Failed);
    case XTLS_STATE_NEW:
        return raise(XERR_STATE, XTLS_ERROR_STATE, operation, texts.New);
    default:
        return true;
    }
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

xtlsrole tuzTlsSessionRole(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-role") ? session->Role : (xtlsrole)0;
}

xtlsstate tuzTlsSessionState(const xtlssession *session)
{
    // Null reports FAILED, so a caller that looks only at the state does not go on using the
    // session.
    return sessionCheck(session, "get-tls-session-state") ? session->State : XTLS_STATE_FAILED;
}

xtlsversion tuzTlsSessionVersion(const xtlssession *session)
{
    // Zero is also the value before negotiation, so only the raised error tells a null session
    // apart.
    return sessionCheck(session, "get-tls-session-version") ? session->Version : 0;
}

xtlscipher tuzTlsSessionCipher(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-cipher") ? session->Cipher : 0;
}

uint32_t tuzTlsSessionWait(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-wait") ? session->Wait : 0;
}

const xtlscontext *tuzTlsSessionContext(const xtlssession *session)
{
    // No reference is added for the caller; the pointer is good while the session lives, unless
    // the caller retains the context itself.
    return sessionCheck(session, "get-tls-session-context") ? session->Context : nullptr;
}

size_t tuzTlsSessionFeedSize(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-feed-size") ? session->Feed.Size : 0;
}

size_t tuzTlsSessionSendSize(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-send-size") ? session->Send.Size : 0;
}

size_t tuzTlsSessionPlainSize(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-plain-size") ? session->Plain.Size : 0;
}

size_t tuzTlsSessionSendSpanCount(const xtlssession *session)
{
    // Tells a caller how large an array to pass to tuzTlsSessionSendSpans.
    return sessionCheck(session, "get-tls-session-send-span-count") ? tuzNetBufSpanCount(&session->Send) : 0;
}

size_t tuzTlsSessionPlainSpanCount(const xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-plain-span-count") ? tuzNetBufSpanCount(&session->Plain) : 0;
}

bool tuzTlsSessionProtocol(const xtlssession *session, xbytesview *protocol)
{
    static const cstr op = "get-tls-session-protocol";
    if (!sessionCheck(session, op))
        return false;
    if (!protocol)
        return argumentError(op, "TLS negotiated protocol output is null");
    *protocol = session->Protocol;
    // False without a raised error means no protocol was negotiated; the output has then been set
    // to the empty view.
    return session->Protocol.Size != 0;
}

bool tuzTlsSessionPeerAlert(const xtlssession *session, xtlsalertlevel *level, uint8_t *alert)
{
    static const cstr op = "get-tls-session-peer-alert";
    if (!sessionCheck(session, op))
        return false;
    if (!level || !alert)
        return argumentError(op, "TLS peer alert output is null");
    // No alert has arrived: false, nothing raised and both outputs left as they were.
    if (!session->PeerAlerted)
        return false;
    *level = (xtlsalertlevel)session->PeerAlertLevel;
    *alert = (uint8_t)session->PeerAlert;
    return true;
}

void tuzTlsSessionDestroy(xtlssession *session)
{
    if (!session)
        return;
    // The role goes first, while the queues, keys and context it may still use are intact.
    if (session->DestroyRole)
        session->DestroyRole(session, sessionRoleState(session));
    tuzNetBufClear(&session->Feed);
    tuzNetBufClear(&session->Send);
    // Plain and Scratch are wiped rather than just cleared, because they can hold decrypted data.
    tuzNetBufWipe(&session->Plain);
    tuzNetBufWipe(&session->Scratch);
    recordKeyClear(&session->ReadKey);
    recordKeyClear(&session->WriteKey);
    // Limits points into the context, so nothing below may read it.
    tuzTlsContextRelease(session->Context);
    // Read before the wipe, which also erases AllocationSize.
    size_t size = session->AllocationSize;
    tuzSecureZero(session, size);
    // The hook sees the block after it was zeroed and before it is freed.
    if (sessionFreeHook)
        sessionFreeHook(session, size);
    tuzFree(session);
}

bool tuzTlsSessionBufferOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context)
{
    if (!session || !visitor)
        return false;
    // Stops at the first queue whose trace returns false. A null session or visitor gives false
    // without raising an error.
    return tuzNetBufOwnershipTrace(&session->Feed, visitor, context) &&
           tuzNetBufOwnershipTrace(&session->Send, visitor, context) &&
           tuzNetBufOwnershipTrace(&session->Plain, visitor, context) &&
           tuzNetBufOwnershipTrace(&session->Scratch, visitor, context);
}

bool tuzTlsSessionOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context)
{
    if (!tuzTlsSessionBufferOwnershipTrace(session, visitor, context))
        return false;
    /* A role the runtime does not know cannot vouch for its state. */
    if (session->TraceRole)
        return session->TraceRole(session, visitor, context);
    // With no TraceRole, only a session that also lacks a DestroyRole counts as fully traced, as
    // the three-argument sessionCreateBase makes it.
    return session->DestroyRole == nullptr;
}

}  // extern "C"
