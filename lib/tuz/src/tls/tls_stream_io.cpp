/* TLS stream data path on the worker: the published plaintext (borrowed
 * chain, pullup, copying read, consume) and the incremental read that keeps
 * plaintext across Read events; plaintext sealed into records and handed to
 * TCP (send, gathered send, flush of what the session queued itself), the
 * exact wire size of a send, and the hand-off of ciphertext to TCP that the
 * drive and the endings share. */
#include <cstdint>

#include "core/error_internal.h"
#include "net/stream_internal.h"
#include "tls/error_internal.h"
#include "tls/record_protection_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

// Carries application bytes between the callers and the TLS session, and the session's sealed
// records on to TCP. Reading and consuming shrink the session's plaintext and, once none is left
// published, let the drive run again. Sending seals the caller's spans into the session's send
// buffer, then streamFlush offers that buffer to TCP and sendDone settles what happened meanwhile.
// Sending refuses a nested send or flush, while WritableWanted, DrainWanted and Again record work
// that is left for a later pass.
constexpr cstr kSendOp = "send-tls-stream";
constexpr cstr kFlushOp = "flush-tls-stream";
constexpr cstr kReadMoreOp = "read-more-tls-stream";
constexpr cstr kBoundOp = "bound-tls-stream-send";

/* Plaintext left the session: a fresh Read may follow once none is left. */
void consumed(xtlsstream *s)
{
    if (streamPublishPlain(s) != 0)
        return;
    // The flag falls before the drive runs, so the drive already sees that no Read is outstanding.
    s->ReadOutstanding = false;
    streamDrive(s);
}

/* Ends a send or flush that reached TCP: the close that may have come in
 * meanwhile, a failure, and the continuation that delivers Drain or repeats
 * the work transport events asked for while sending. */
xtlsresult sendDone(xtlsstream *s, xtlsresult result, xtlsresult flushed, bool accepted)
{
    // The close has been delivered, so there is nothing left to fail or repeat. Bytes that were
    // accepted still count for the caller; with none accepted, the answer is CLOSED.
    if (s->CloseDelivered)
        return accepted ? result : XTLS_CLOSED;
    // A closed TCP stream counts as a failure here even when bytes were accepted, because their
    // records could not be handed over. AGAIN passes through.
    if (flushed == XTLS_ERROR || flushed == XTLS_CLOSED) {
        streamFail(s);
        return XTLS_ERROR;
    }
    if (s->Again || s->DrainWanted)
        streamRedrivePost(s);
    return result;
}

bool overlaps(const void *output, size_t size, const void *object, size_t objectSize)
{
    // Half-open ranges: 100..108 and 108..200 only touch, since 108 < 108 is false. Integers are
    // used because ordering pointers into unrelated objects is unspecified in C++.
    auto a = reinterpret_cast<uintptr_t>(output), b = reinterpret_cast<uintptr_t>(object);
    return a < b + objectSize && b < a + size;
}

}  // namespace

// Translates the TCP outcome into a TLS result but does not fail the stream itself; the callers
// here leave that to sendDone. An empty buffer yields OK and still refreshes Pending.
xtlsresult streamFlush(xtlsstream *s)
{
    xnetstream *t = streamTransport(s);
    xnetbuf *send = s->Session ? sessionGetSend(s->Session) : nullptr;
    if (!t || !send) {
        raise(XERR_STATE, XTLS_ERROR_CLOSED, kFlushOp, "TLS ciphertext could not enter the TCP send queue");
        return XTLS_ERROR;
    }
    xtlsresult result = XTLS_OK;
    if (send->Size) {
        /* TCP events raised by the hand-off only ask for another pass. */
        bool driving = s->Driving;
        // The earlier value is put back afterwards instead of false, because a drive that is
        // already running may be the caller.
        s->Driving = true;
        xnetresult r = tuzNetStreamSendBufferLocal(t, send);
        s->Driving = driving;
        if (r == XNET_RESULT_OK) {
            result = sessionMoveSend(s->Session) ? XTLS_OK : XTLS_ERROR;
        } else if (r == XNET_RESULT_AGAIN) {
            result = XTLS_AGAIN;
        } else if (r == XNET_RESULT_CLOSED) {
            result = XTLS_CLOSED;
        } else {
            const xerror *cause = tuzGetError();
            raiseCause(cause ? tuzErrorKind(cause) : XERR_IO, XTLS_ERROR_CLOSED, kFlushOp,
                       "TLS ciphertext could not enter the TCP send queue", kNoOffset, cause);
            result = XTLS_ERROR;
        }
    }
    // Reached after AGAIN and errors too, so Pending follows what the buffer holds after the
    // attempt.
    s->Pending.store(send->Size, std::memory_order_release);
    return result;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

const xnetbuf *tuzTlsStreamBuffer(xtlsstream *s)
{
    return streamEnter(s, "buffer-tls-stream") ? sessionGetPlain(s->Session) : nullptr;
}

bool tuzTlsStreamPullup(xtlsstream *s, size_t size, xnetspan *span)
{
    if (!streamEnter(s, "pullup-tls-stream"))
        return false;
    return sessionPullupPlain(s->Session, size, span) == XTLS_OK;
}

xtlsresult tuzTlsStreamRead(xtlsstream *s, void *output, size_t capacity, size_t *read)
{
    if (read)
        *read = 0;
    if (!streamEnter(s, "read-tls-stream"))
        return XTLS_ERROR;
    // Held until the function returns, so it also covers the drive that consumed may start.
    StreamDepth depth(s);
    xtlsresult r = tuzTlsSessionRead(s->Session, output, capacity, read);
    if (r == XTLS_OK)
        consumed(s);
    return r;
}

bool tuzTlsStreamConsume(xtlsstream *s, size_t size)
{
    if (!streamEnter(s, "consume-tls-stream"))
        return false;
    StreamDepth depth(s);
    if (!tuzTlsSessionPlainConsume(s->Session, size))
        return false;
    consumed(s);
    return true;
}

bool tuzTlsStreamReadMore(xtlsstream *s)
{
    if (!streamEnter(s, kReadMoreOp))
        return false;
    // Consuming the last plaintext clears ReadOutstanding, so ReadMore has to be asked for while
    // some of the published plaintext is still held.
    if (streamState(s) != XTLS_STREAM_OPEN || !s->ReadOutstanding || !s->Events.Read)
        return raise(XERR_STATE, XTLS_ERROR_STATE, kReadMoreOp, "TLS ReadMore requires a published plaintext callback");
    // A repeated request succeeds without moving the mark or driving again.
    if (s->ReadMore)
        return true;
    const xtlslimits *limits = s->Session->Limits;
    size_t plain = s->Session->Plain.Size;
    // One more full record must fit on top of what is kept. With a record limit of 16384 and a
    // PlainLimit of 65536, up to 49152 bytes may be retained. The middle test keeps the unsigned
    // subtraction from wrapping.
    if (!limits || limits->PlainLimit < kRecordPlaintextLimit || limits->PlainLimit - kRecordPlaintextLimit < plain)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kReadMoreOp, "TLS retained plaintext has no full-record growth space");
    StreamDepth depth(s);
    s->ReadMore = true;
    s->ReadMoreMark = plain;
    streamDrive(s);
    return true;
}

xtlsresult tuzTlsStreamSend(xtlsstream *s, const void *data, size_t size, size_t *written)
{
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return tuzTlsStreamSendVec(s, &span, 1, written);
}

xtlsresult tuzTlsStreamSendVec(xtlsstream *s, const xnetspan *spans, size_t count, size_t *written)
{
    if (written)
        *written = 0;
    if (!streamEnter(s, kSendOp))
        return XTLS_ERROR;
    if (!written)
        return errorResult(argumentError(kSendOp, "TLS stream send result is null"));
    if (!spans && count)
        return errorResult(argumentError(kSendOp, "TLS stream send vector is invalid"));
    // The whole vector is checked before the first byte is sealed, so a bad span at the end cannot
    // leave the earlier ones half sent.
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        if (!spans[i].Data && spans[i].Size)
            return errorResult(argumentError(kSendOp, "TLS stream send span is invalid"));
        if (spans[i].Size > SIZE_MAX - total)
            return errorResult(raise(XERR_RANGE, XTLS_ERROR_LIMIT, kSendOp, "TLS stream send vector size overflows"));
        total += spans[i].Size;
    }
    xtlsstreamstate state = streamState(s);
    if (state == XTLS_STREAM_CLOSED)
        return XTLS_CLOSED;
    if (state != XTLS_STREAM_OPEN || s->Sending)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, kSendOp, "TLS stream is not open for writing"));
    StreamDepth depth(s);
    // Covers both sealing and the flush; every exit below clears it before calling streamFail or
    // sendDone.
    s->Sending = true;
    xtlsresult result = XTLS_OK;
    for (size_t i = 0; i < count; i++) {
        size_t accepted = 0;
        result = tuzTlsSessionWrite(s->Session, spans[i].Data, spans[i].Size, &accepted);
        *written += accepted;
        if (result == XTLS_ERROR) {
            s->Sending = false;
            streamFail(s);
            return XTLS_ERROR;
        }
        // Stops at the first short span to keep the bytes in order. With spans of 10 and 20 where
        // the second takes 5, *written is 15 of 30 and WritableWanted is set.
        if (result != XTLS_OK || accepted < spans[i].Size)
            break;
    }
    if (*written < total)
        s->WritableWanted = true;
    if (*written) {
        // Partial progress is reported as OK, so the caller must compare *written with its own
        // total to learn what remains.
        s->DrainWanted = true;
        if (result == XTLS_AGAIN)
            result = XTLS_OK;
    } else if (result == XTLS_AGAIN) {
        s->Sending = false;
        return XTLS_AGAIN;
    }
    xtlsresult flushed = streamFlush(s);
    s->Sending = false;
    // An AGAIN from the flush is not returned, since the accepted bytes are already sealed in the
    // session and must not be sent again.
    return sendDone(s, result, flushed, *written != 0);
}

xtlsresult tuzTlsStreamFlush(xtlsstream *s)
{
    if (!streamEnter(s, kFlushOp))
        return XTLS_ERROR;
    xtlsstreamstate state = streamState(s);
    if (state == XTLS_STREAM_CLOSED)
        return XTLS_CLOSED;
    if (state != XTLS_STREAM_OPEN || s->Sending)
        return errorResult(
            raise(XERR_STATE, XTLS_ERROR_STATE, kFlushOp, "TLS stream is not open for flushing or is already sending"));
    if (s->Session->Send.Size == 0)
        return XTLS_OK;
    StreamDepth depth(s);
    s->Sending = true;
    s->DrainWanted = true;
    xtlsresult flushed = streamFlush(s);
    s->Sending = false;
    if (flushed == XTLS_AGAIN)
        s->WritableWanted = true;
    // Passing false makes a close delivered during the flush come back as CLOSED, as this call
    // accepts no new bytes.
    return sendDone(s, flushed, flushed, false);
}

bool tuzTlsStreamSendBound(xtlsstream *s, size_t size, size_t *bound)
{
    if (!streamEnter(s, kBoundOp))
        return false;
    // Writing the result into the stream or the session's allocation would overwrite live state,
    // so such an output is refused before the first store.
    if (!bound || overlaps(bound, sizeof *bound, s, sizeof *s) ||
        overlaps(bound, sizeof *bound, s->Session, s->Session->AllocationSize))
        return argumentError(kBoundOp, "TLS stream send bound output is invalid");
    if (streamState(s) != XTLS_STREAM_OPEN)
        return raise(XERR_STATE, XTLS_ERROR_STATE, kBoundOp, "TLS stream is not open for send sizing");
    if (size == 0) {
        *bound = 0;
        return true;
    }
    const RecordKey *key = &s->Session->WriteKey;
    // If each record adds 22 bytes to at most 16384, a size of 40000 gives two full records and a
    // rest of 7232: 2 * 16406 + 7254 = 40066.
    size_t full = recordProtectedSize(key, kRecordPlaintextLimit, 0);
    size_t records = size / kRecordPlaintextLimit, rest = size % kRecordPlaintextLimit;
    size_t tail = rest ? recordProtectedSize(key, rest, 0) : 0;
    // A protected record must be larger than its plaintext. This also proves full is not zero
    // before the division below.
    if (full <= kRecordPlaintextLimit || (rest && tail <= rest))
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kBoundOp, "TLS stream send key has no valid protected record size");
    if (records > (SIZE_MAX - tail) / full)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kBoundOp, "TLS stream send bound is not representable");
    *bound = records * full + tail;
    return true;
}

}  // extern "C"
