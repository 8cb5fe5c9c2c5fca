/* Records through the session: reading the next record from the feed
 * (opened straight into a scratch reservation), finishing it (application
 * plaintext relinked into the plain queue, anything else wiped), queueing
 * plaintext and protected records encoded or sealed straight into send
 * reservations, and the public Write. */
#include <tuz/memory.h>

#include "net/buffer_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// A TLS record header is one type byte, two version bytes and two length bytes, so the length of a
// record is unknown until these five are in.
constexpr size_t kRecordHeaderSize = 5;
// A KeyUpdate is the four-byte handshake header plus one byte that says whether the peer must
// answer with its own.
constexpr size_t kKeyUpdateMessageSize = 5;

/* Cancels a scratch reservation after zeroing whatever was written into it. */
void scratchCancel(xnetbuf *scratch, xnetwspan span)
{
    // Zeroed first: after the cancel the span no longer belongs to this code and must not be
    // written.
    tuzSecureZero(span.Data, span.Size);
    tuzNetBufCancel(scratch);
}

/* The next whole record of Feed, parsed; AGAIN while it is incomplete. */
xtlsresult parseNext(xtlssession *session, xtlsrecord *record, cstr operation)
{
    xnetbuf *feed = &session->Feed;
    if (feed->Size < kRecordHeaderSize)
        return XTLS_AGAIN;
    // Starts with the header and widens to what the parser asks for. If it reports 105 as required
    // after seeing 5 bytes, the next round pulls up 105, provided the feed holds that many.
    size_t want = kRecordHeaderSize;
    for (;;) {
        xnetspan span;
        if (!tuzNetBufPullup(feed, want, &span))
            return errorResult(sessionWrapError(operation, "TLS session input coalescing failed"));
        size_t required = 0;
        xtlsresult r = tuzTlsRecordParse(xbytesview{span.Data, span.Size}, record, &required);
        if (r != XTLS_AGAIN)
            return r;
        // The first test keeps the loop from spinning: want has to grow on every round. The second
        // leaves a partial record in the feed untouched until more bytes arrive.
        if (required <= want || feed->Size < required)
            return XTLS_AGAIN;
        want = required;
    }
}

// Opens a protected record into Scratch and points session->Record at the plaintext there. The
// record's bytes stay in the feed; on failure no Record is set and scratch is left empty, with the
// cause as the current error.
xtlsresult openIntoScratch(xtlssession *session, const xtlsrecord *parsed)
{
    static const cstr op = "read-protected-tls-record";
    xnetbuf *scratch = &session->Scratch;
    xnetwspan span;
    // The ciphertext size bounds the plaintext, since the tag and any padding only take away from
    // it. An empty payload still asks for one byte, so the reservation is never of size zero.
    size_t want = parsed->Payload.Size ? parsed->Payload.Size : 1;
    if (!tuzNetBufReserve(scratch, want, &span))
        return errorResult(sessionWrapError("read-tls-session-record", "TLS record scratch allocation failed"));
    uint32_t type = 0;
    size_t size = 0;
    // Both type and size come from the opened record. In TLS 1.3 the real content type is inside
    // the encryption, so the outer header's type would be wrong here.
    if (!recordOpen(&session->ReadKey, parsed, span.Data, span.Size, &type, &size)) {
        scratchCancel(scratch, span);
        return XTLS_ERROR;
    }
    // The record was opened but will not be published, and it is still at the front of the feed.
    // The read sequence steps back by one so that it again names this record.
    if (size && !tuzNetBufCommit(scratch, size)) {
        session->ReadKey.Sequence--;
        scratchCancel(scratch, span);
        return errorResult(sessionWrapError(op, "TLS record scratch commit failed"));
    }
    // A record may open to no plaintext at all. Nothing is committed then and scratch stays empty,
    // yet the record is still published and must be finished like the others.
    if (!size)
        scratchCancel(scratch, span);
    // Record keeps a raw pointer into scratch, so the committed bytes must be the front block, at
    // the reserved address and in full length. Otherwise the view would show other or fewer bytes.
    xnetspan first{nullptr, 0};
    if (size && (!tuzNetBufFront(scratch, &first) || first.Data != span.Data || first.Size != size)) {
        session->ReadKey.Sequence--;
        tuzNetBufWipe(scratch);
        return errorResult(raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, op, "TLS record scratch did not publish plaintext"));
    }
    session->Record = SessionRecord{type, xbytesview{size ? span.Data : nullptr, size}, true};
    return XTLS_OK;
}

/* Reserve, fill, commit: the common path of both record writers. The
 * filler returns the bytes written or 0 with its error current. */
template <typename Fill>
xtlsresult queueRecord(xtlssession *session, size_t size, cstr operation, Fill fill)
{
    xnetbuf *send = &session->Send;
    // The filler writes straight into the queue's memory, so there can be one open reservation at
    // a time.
    if (send->Reserved)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session queue already has a reservation"));
    // Tested before the filler runs, so a full queue costs nothing: no error is raised and no
    // sequence number is used, and the caller can simply try again.
    if (!sessionQueueFits(send, size, session->Limits->SendLimit))
        return XTLS_AGAIN;
    xnetwspan span;
    if (!tuzNetBufReserve(send, size, &span))
        return errorResult(sessionWrapError(operation, "TLS session send reservation failed"));
    // The filler answers with a result, not a byte count. The commit below publishes size bytes
    // whatever was written, so a filler must fill the span exactly or fail.
    xtlsresult r = fill(span);
    if (r != XTLS_OK) {
        tuzNetBufCancel(send);
        return r;
    }
    // The commit's error is wrapped while it is still the current one, before the reservation is
    // given back.
    if (!tuzNetBufCommit(send, size)) {
        sessionWrapError(operation, "TLS session record commit failed");
        tuzNetBufCancel(send);
        return XTLS_ERROR;
    }
    return XTLS_OK;
}

}  // namespace

// Shows the next record without removing it. The caller looks at the type, then ends the record
// with sessionFinishRecord; the payload view is good until that call.
xtlsresult sessionReadRecord(xtlssession *session, SessionRecord *record)
{
    static const cstr op = "read-tls-session-record";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!record)
        return errorResult(argumentError(op, "TLS record output is null"));
    // Repeated calls return the same record. Opening it a second time would advance the read
    // sequence twice for one record, and the next one would not open.
    if (session->RecordPending) {
        *record = session->Record;
        return XTLS_OK;
    }
    // Scratch holds one record at a time. Bytes left from another would sit in front of the new
    // plaintext and break the front-block check in openIntoScratch.
    if (session->Scratch.Size || session->Scratch.Reserved)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_INTERNAL, op, "TLS record scratch is not empty"));
    xtlsrecord parsed;
    xtlsresult r = parseNext(session, &parsed, op);
    if (r != XTLS_OK)
        return r;
    // ChangeCipherSpec goes the plaintext way even with a read key in place, because TLS 1.3 lets
    // a peer send it unencrypted in the middle of the handshake.
    if (session->ReadKey.Ready && parsed.Type != XTLS_RECORD_CHANGE_CIPHER_SPEC) {
        if (openIntoScratch(session, &parsed) != XTLS_OK)
            return XTLS_ERROR;
    } else if (parsed.Payload.Size > kRecordPlaintextLimit) {
        // The codec takes any record up to the largest ciphertext; a
        // plaintext one holds at most 2^14 bytes (record_overflow).
        return errorResult(raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_SIZE, op,
                                 "TLS plaintext record exceeds 16384 bytes"));
    } else {
        // The payload is a view, not a copy, which is one reason the feed is consumed only when
        // the record is finished.
        session->Record = SessionRecord{(uint32_t)parsed.Type, parsed.Payload, false};
    }
    // The encoded size covers header and payload as they lie in the feed. It is kept because the
    // opened plaintext has a different length.
    session->RecordSize = parsed.EncodedSize;
    session->RecordPending = true;
    *record = session->Record;
    return XTLS_OK;
}

// Ends the pending record. With deliver its plaintext moves to the Plain queue, otherwise it is
// erased. On AGAIN or an error the record stays pending.
xtlsresult sessionFinishRecord(xtlssession *session, bool deliver)
{
    static const cstr op = "finish-tls-session-record";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!session->RecordPending)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session has no pending record"));
    if (deliver) {
        // Only application data that came out of recordOpen may reach the reader; the same type in
        // an unencrypted record is refused.
        if (session->Record.Type != XTLS_RECORD_APPLICATION_DATA || !session->Record.Protected)
            return errorResult(raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, op, "TLS application record is not protected"));
        // Nothing has changed at this point, so the same call can be repeated once the reader has
        // made room in Plain.
        if (!sessionQueueFits(&session->Plain, session->Scratch.Size, session->Limits->PlainLimit))
            return XTLS_AGAIN;
        if (!tuzNetBufMove(&session->Plain, &session->Scratch))
            return errorResult(sessionWrapError(op, "TLS application plaintext move failed"));
    } else {
        // Handshake messages and alerts end here after their use. For a record that was never
        // encrypted scratch is already empty and there is nothing to erase.
        tuzNetBufWipe(&session->Scratch);
    }
    // Header and payload leave the feed together, and a view taken of an unencrypted record ends
    // with them.
    tuzNetBufConsume(&session->Feed, session->RecordSize);
    session->Record = SessionRecord{};
    session->RecordSize = 0;
    session->RecordPending = false;
    return XTLS_OK;
}

xtlsresult sessionQueuePlainRecord(xtlssession *session, uint32_t type, uint32_t legacyVersion, xbytesview payload)
{
    static const cstr op = "queue-plain-tls-record";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!payload.Data && payload.Size)
        return errorResult(argumentError(op, "TLS plaintext record data is invalid"));
    size_t size = tuzTlsRecordSize(payload.Size);
    // Zero is the codec's refusal of the payload size. No error is raised here, the one the codec
    // left is passed on.
    if (size == 0)
        return XTLS_ERROR;
    return queueRecord(session, size, op, [&](xnetwspan span) {
        return tuzTlsRecordEncode(type, legacyVersion, payload, span.Data, span.Size) ? XTLS_OK : XTLS_ERROR;
    });
}

// Seals one record into the send queue. Either the whole record is queued and the write sequence
// moves on, or neither happens.
xtlsresult sessionQueueProtectedRecord(xtlssession *session, uint32_t type, xbytesview payload, size_t padding)
{
    static const cstr op = "queue-protected-tls-record";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!payload.Data && payload.Size)
        return errorResult(argumentError(op, "TLS protected record data is invalid"));
    RecordKey *key = &session->WriteKey;
    if (!key->Ready)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session write key is not ready"));
    // Checked before the KeyUpdate step, so that a payload which can never be sent does not first
    // cause a change of keys.
    if (recordProtectedSize(key, payload.Size, padding) == 0)
        return errorResult(raise(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, op, "TLS protected record exceeds its version limit"));
    /* The KeyUpdate goes out as the old key's last record. */
    if (type == XTLS_RECORD_APPLICATION_DATA && session->State == XTLS_STATE_READY &&
        key->Version == XTLS_VERSION_1_3 && session->KeyUpdateRole && recordKeyUpdateDue(key)) {
        // Only application data gets here, so a KeyUpdate queued through this same function as a
        // handshake record cannot start another. If it does not fit, the payload waits as well.
        xtlsresult r = session->KeyUpdateRole(session, XTLS_KEY_UPDATE_NOT_REQUESTED);
        if (r != XTLS_OK)
            return r;
    }
    // Computed again because the step above may have changed the key, and the reservation has to
    // match the key that seals.
    size_t size = recordProtectedSize(key, payload.Size, padding);
    if (size == 0)
        return errorResult(raise(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, op, "TLS protected record exceeds its version limit"));
    // Read after the possible key change. A copy made earlier could put the old key's number back
    // on the new key.
    uint64_t sequence = key->Sequence;
    xtlsresult r = queueRecord(session, size, op, [&](xnetwspan span) {
        size_t written = 0;
        if (!recordSeal(key, type, payload, padding, span.Data, span.Size, &written))
            return XTLS_ERROR;
        if (written != size) {
            key->Sequence = sequence;
            return errorResult(raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, op, "TLS record encoder returned an inconsistent size"));
        }
        return XTLS_OK;
    });
    // Covers failures after the seal too, such as a failed commit. Those bytes were never queued,
    // and a skipped number would make the peer reject the next record. AGAIN needs no undo, as the
    // filler did not run.
    if (r == XTLS_ERROR)
        key->Sequence = sequence;
    return r;
}

// Tells whether a record with this much payload could be queued now, without sealing anything: OK,
// AGAIN while the queue is too full, or an error when it can never fit.
xtlsresult sessionProtectedFits(xtlssession *session, size_t size, size_t padding, cstr operation)
{
    if (!operation)
        return errorResult(argumentError("fit-tls-protected-record", "TLS operation tag is null"));
    if (!sessionCheck(session, operation))
        return XTLS_ERROR;
    size_t protectedSize = recordProtectedSize(&session->WriteKey, size, padding);
    size_t limit = session->Limits->SendLimit;
    // Waiting cannot help when one record is larger than the whole queue. With a limit of 16000, a
    // record of 16400 protected bytes is an error even if the queue is empty.
    if (size && protectedSize > limit)
        return errorResult(raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS send limit cannot hold the protected record"));
    if (protectedSize == 0 || size == 0)
        return errorResult(raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, operation, "TLS protected record output state is invalid"));
    return sessionQueueFits(&session->Send, protectedSize, limit) ? XTLS_OK : XTLS_AGAIN;
}

xtlsresult sessionKeyUpdateFits(xtlssession *session, cstr operation)
{
    return sessionProtectedFits(session, kKeyUpdateMessageSize, 0, operation);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Splits the data into records of at most 16384 bytes. A write of 40000 becomes 16384, 16384 and
// 7232; if the third does not fit, the call returns OK with 32768 written and the caller sends the
// rest later.
xtlsresult tuzTlsSessionWrite(xtlssession *session, const void *data, size_t size, size_t *written)
{
    static const cstr op = "write-tls-session";
    // Set before the checks, so that the count is defined on the early returns as well.
    if (written)
        *written = 0;
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!written || (!data && size))
        return errorResult(argumentError(op, "TLS session write arguments are invalid"));
    // A closed session is a result of its own with no error raised, so it has to be tested before
    // the state check below.
    if (session->State == XTLS_STATE_CLOSED || session->CloseSent)
        return XTLS_CLOSED;
    if (session->State != XTLS_STATE_READY)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session is not ready for writing"));
    if (!session->WriteKey.Ready)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS application write key is not ready"));
    auto *bytes = static_cast<const uint8_t *>(data);
    size_t done = 0;
    // A write of zero bytes skips the loop and succeeds without queueing an empty record.
    while (done < size) {
        size_t chunk = size - done < kRecordPlaintextLimit ? size - done : kRecordPlaintextLimit;
        xtlsresult r = sessionQueueProtectedRecord(session, XTLS_RECORD_APPLICATION_DATA,
                                                   xbytesview{bytes + done, chunk}, 0);
        if (r == XTLS_AGAIN) {
            *written = done;
            // Tells the caller what to wait for. AGAIN is returned only if nothing was taken;
            // partial progress counts as OK.
            session->Wait = XTLS_WAIT_OUTPUT;
            return done ? XTLS_OK : XTLS_AGAIN;
        }
        // Other failures go through sessionFail, but the bytes of records already queued are still
        // reported.
        if (r != XTLS_OK) {
            *written = done;
            return sessionFail(session);
        }
        done += chunk;
    }
    *written = done;
    session->Wait = XTLS_WAIT_NONE;
    return XTLS_OK;
}

}  // extern "C"
