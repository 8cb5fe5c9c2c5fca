/* The session record both roles share and the core operations the role
 * drivers build on: creation with a role tail, the state table and wait
 * bits, negotiated parameters and key installation, the four byte queues
 * bounded by the context's limits, reading records into the scratch queue
 * and sealing records straight into the send queue, alerts, close progress
 * and failing with at most one fatal alert.
 *
 * Every operation that takes a session refuses a null one with
 * ARGUMENT/ARGUMENT "TLS session is null" under its own tag. AGAIN never
 * raises and changes nothing. Nothing here locks: the session's owner
 * serialises every call. */
#ifndef TUZ_TLS_SESSION_INTERNAL_H
#define TUZ_TLS_SESSION_INTERNAL_H

#include <tuz/net.h>
#include <tuz/tls.h>

#include "tls/record_protection_internal.h"

namespace tuz::tls {

/* The record being processed: its (inner) content type, its payload (a view
 * into Feed for plaintext records, into Scratch for opened ones) and
 * whether it arrived protected. */
struct SessionRecord {
    uint32_t Type;
    xbytesview Payload;
    bool Protected;
};

/* Runs first at destruction with the tail (null when there is none). */
typedef void (*SessionDestroyRoleProc)(xtlssession *session, void *roleState);
/* The role's own KeyUpdate; the core calls it with NOT_REQUESTED before the
 * write key's last allowed application record. */
typedef xtlsresult (*SessionKeyUpdateRoleProc)(xtlssession *session, xtlskeyupdate request);
/* The role's part of the full ownership trace (its verifier edge, the
 * check that its identity is built in). */
typedef bool (*SessionTraceRoleProc)(const xtlssession *session, tuzownershipvisitor visitor, ptr context);

}  // namespace tuz::tls

/* One zeroed allocation: this record, then the role state at
 * sessionRoleState (sizeof rounds to 16, so the tail is 16-aligned). */
struct alignas(16) xtlssession {
    xtlscontext *Context;       /* one reference, released at destruction */
    const xtlslimits *Limits;   /* the context's, borrowed */
    xnetbuf Feed;               /* received ciphertext not yet consumed */
    xnetbuf Send;               /* ciphertext records for the transport */
    xnetbuf Plain;              /* application plaintext for the application */
    xnetbuf Scratch;            /* opened content of the pending record */
    tuz::tls::RecordKey ReadKey;
    tuz::tls::RecordKey WriteKey;
    tuz::tls::SessionRecord Record; /* valid while RecordPending */
    size_t RecordSize;          /* Feed bytes of the pending record */
    xtlsrole Role;
    xtlsstate State;
    xtlsversion Version;        /* 0 until negotiated */
    xtlscipher Cipher;          /* 0 until negotiated */
    uint32_t Wait;              /* xtlswait bits */
    uint32_t PeerAlertLevel;
    uint32_t PeerAlert;
    bool RecordPending;
    bool CloseSent;             /* our close_notify is queued */
    bool CloseReceived;         /* the peer's close_notify was accepted */
    bool InputEnded;            /* the transport reported end of input */
    bool FatalSent;             /* no second fatal alert */
    bool PeerAlerted;
    xbytesview Protocol;        /* ALPN name, borrowed from the role state */
    size_t AllocationSize;      /* record plus tail, wiped at destruction */
    tuz::tls::SessionDestroyRoleProc DestroyRole;
    /* Set by the role constructor: */
    tuz::tls::SessionKeyUpdateRoleProc KeyUpdateRole; /* TLS 1.3 only; may stay null */
    tuz::tls::SessionTraceRoleProc TraceRole; /* null: a session with a DestroyRole is not traceable */
};

static_assert(sizeof(xtlssession) % 16 == 0, "the role state follows the record 16-aligned");

namespace tuz::tls {

using Session = ::xtlssession;

/* ---- Creation and access ---- */

/* The null check: false with ARGUMENT/ARGUMENT "TLS session is null" under
 * `operation`. */
bool sessionCheck(const xtlssession *session, cstr operation);
/* `size` more bytes fit beside what the queue holds, under `limit`. */
inline bool sessionQueueFits(const xnetbuf *queue, size_t size, size_t limit)
{
    return size <= limit && queue->Size <= limit - size;
}
/* ERROR, for `return errorResult(raise(...))`. */
inline xtlsresult errorResult(bool) { return XTLS_ERROR; }
/* A failure below wrapped: the current error's kind (INTERNAL without one),
 * code INTERNAL, the current error as cause; false. */
bool sessionWrapError(cstr operation, cstr message);

/* A NEW session with `roleSize` zeroed bytes of role state behind it, its
 * queues on `pool` (null: the general allocator), holding one reference
 * to the context ("create-tls-session"). Null with the error. */
xtlssession *sessionCreateBase(const xtlscontext *context, xnetbufpool *pool, xtlsrole role, size_t roleSize,
                               SessionDestroyRoleProc destroyRole);
xtlssession *sessionCreateBase(const xtlscontext *context, xnetbufpool *pool, xtlsrole role);

/* The role state, or null when the session has none. */
void *sessionRoleState(const xtlssession *session);

/* ---- State and negotiation ---- */

/* NEW → HANDSHAKE → READY → CLOSING → CLOSED, any live state → FAILED;
 * the current state again is a no-op. CLOSED and FAILED clear Wait. */
bool sessionSetState(xtlssession *session, xtlsstate state);
/* bits < 32; only 0 in CLOSED and FAILED. */
bool sessionSetWait(xtlssession *session, uint32_t bits);
/* Once, with a suite of the version. */
bool sessionSetNegotiated(xtlssession *session, xtlsversion version, xtlscipher cipher);
/* Once, non-empty; the view is kept, not copied. */
bool sessionSetProtocol(xtlssession *session, xbytesview protocol);

/* Build the new key first; the old one is wiped only when that worked. */
bool sessionSetReadKey(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview key,
                       xbytesview iv);
bool sessionSetWriteKey(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview key,
                        xbytesview iv);
/* Both directions or neither. */
bool sessionSetKeys(xtlssession *session, xtlsversion version, xtlscipher cipher, xbytesview readKey,
                    xbytesview readIv, xbytesview writeKey, xbytesview writeIv);
/* Take over a key built elsewhere (the key schedule, a KeyUpdate plan): the
 * old key is wiped, `key` is copied in and wiped. A key that is not ready
 * is refused with STATE/INTERNAL and nothing changes. */
bool sessionInstallReadKey(xtlssession *session, RecordKey *key);
bool sessionInstallWriteKey(xtlssession *session, RecordKey *key);
/* Null is ignored. */
void sessionClearReadKey(xtlssession *session);
void sessionClearWriteKey(xtlssession *session);

/* Rebinds all four queues to `pool` (null: the general allocator); refused
 * while any queue has an open reservation. */
bool sessionSetBufferPool(xtlssession *session, xnetbufpool *pool);

/* ---- Queues ---- */

/* Borrowed; null for a null session. */
xnetbuf *sessionGetFeed(xtlssession *session);
xnetbuf *sessionGetPlain(xtlssession *session);
xnetbuf *sessionGetSend(xtlssession *session);

bool sessionConsumeFeed(xtlssession *session, size_t size);
/* The first `size` bytes made contiguous; AGAIN while fewer are queued. */
xtlsresult sessionPullupFeed(xtlssession *session, size_t size, xnetspan *span);
xtlsresult sessionPullupPlain(xtlssession *session, size_t size, xnetspan *span);
/* Copies in when the bytes fit the queue's limit, else AGAIN. */
xtlsresult sessionQueuePlain(xtlssession *session, const void *data, size_t size);
xtlsresult sessionQueueSend(xtlssession *session, const void *data, size_t size);
/* A write reservation of at least `minimum` bytes, its span cut to what
 * the limit still allows; AGAIN when `minimum` does not fit. */
xtlsresult sessionReservePlain(xtlssession *session, size_t minimum, xnetwspan *span);
xtlsresult sessionReserveSend(xtlssession *session, size_t minimum, xnetwspan *span);
bool sessionCommitPlain(xtlssession *session, size_t size);
bool sessionCommitSend(xtlssession *session, size_t size);
/* The plain form zeroes the reserved bytes first. */
bool sessionCancelPlain(xtlssession *session);
bool sessionCancelSend(xtlssession *session);
/* Links a tuzMalloc block into Send without a copy; on AGAIN or ERROR the
 * caller still owns it. */
xtlsresult sessionTakeSend(xtlssession *session, ptr data, size_t size);
/* After the transport moved every Send block to its own queue: advances the
 * close. */
bool sessionMoveSend(xtlssession *session);

/* ---- Records ---- */

/* The pending record, or the next whole record of Feed, opened into Scratch
 * when the read key is ready (ChangeCipherSpec always stays plaintext). */
xtlsresult sessionReadRecord(xtlssession *session, SessionRecord *record);
/* Ends the pending record: `deliver` moves protected application data to
 * Plain (AGAIN, record still pending, when PlainLimit has no room);
 * otherwise its plaintext is wiped. Consumes it from Feed. */
xtlsresult sessionFinishRecord(xtlssession *session, bool deliver);
/* Encodes an unprotected record straight into a Send reservation. */
xtlsresult sessionQueuePlainRecord(xtlssession *session, uint32_t type, uint32_t legacyVersion,
                                   xbytesview payload);
/* Seals one record (≤ 16384 bytes) straight into a Send reservation; runs
 * the KeyUpdate hook first when application data would take the write
 * key's last record. */
xtlsresult sessionQueueProtectedRecord(xtlssession *session, uint32_t type, xbytesview payload,
                                       size_t padding);
/* OK when a protected record of `size` plaintext bytes fits Send now, AGAIN
 * when it will after draining, ERROR (RANGE/LIMIT under `operation`) when
 * SendLimit can never hold it. */
xtlsresult sessionProtectedFits(xtlssession *session, size_t size, size_t padding, cstr operation);
/* The same for one KeyUpdate message (5 bytes). */
xtlsresult sessionKeyUpdateFits(xtlssession *session, cstr operation);

/* ---- Alerts, close, failure ---- */

/* Protected once a write key is ready, else a plaintext record (0x0303). */
xtlsresult sessionQueueAlert(xtlssession *session, uint32_t level, uint32_t description);
/* A TLS 1.2 renegotiation request declined with a warning no_renegotiation
 * (none once our close_notify went): whether the alert fits as for
 * sessionProtectedFits, then the alert. */
xtlsresult sessionRenegotiationDeclineFits(xtlssession *session, cstr operation);
xtlsresult sessionDeclineRenegotiation(xtlssession *session);
/* Takes the pending alert record: a warning close_notify is answered with
 * ours and closes (CLOSED when done; a TLS 1.3 server answers only when it
 * closes itself), a warning user_canceled is recorded only, anything else
 * fails the session without an answer. */
xtlsresult sessionHandleAlert(xtlssession *session, const SessionRecord *record);
/* READY → CLOSING once a close_notify went either way (for a TLS 1.3
 * server: once ours went); CLOSING → CLOSED
 * when both did and Send is empty; else Wait says what is missing. */
void sessionAdvanceClose(xtlssession *session);
/* The fatal alert for an error: by its code for PROTOCOL errors of
 * "tuz.tls", internal_error for everything else (and for null). */
uint8_t sessionFailureAlert(const xerror *error);
/* The checks every role's drive makes first: a session of `role` in a state
 * a drive runs in. False with *result set when the drive returns at once:
 * CLOSED, or ERROR with the error raised under `operation`. */
bool sessionDriveAdmit(xtlssession *session, xtlsrole role, cstr operation, xtlsresult *result);
/* Fails with the alert chosen from the current error; ERROR. */
xtlsresult sessionFail(xtlssession *session);
/* Fails with `description` as the one fatal alert (none after a truncation
 * or when one was sent already); the root error stays current; ERROR. */
xtlsresult sessionFailAlert(xtlssession *session, uint32_t description);

/* Test-only: called with the session block after its wipe, before its
 * free. */
inline void (*sessionFreeHook)(const void *block, size_t size) = nullptr;

}  // namespace tuz::tls

#endif
