/* The session's byte queues: the internal operations the roles use on the
 * feed, send and plain queues, and the public feed forms, spans, consumes
 * and Read. Every queue is bounded by its context limit; not fitting is
 * AGAIN with nothing changed. */
#include <tuz/memory.h>

#include "net/buffer_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Makes the first size bytes of a queue contiguous. Fewer bytes than that is XTLS_AGAIN, not an
// error: the caller waits for more input. Consuming them is a separate call.
xtlsresult pullup(xtlssession *session, xnetbuf *queue, size_t size, xnetspan *span, cstr operation,
                  cstr invalid, cstr failure)
{
    if (!sessionCheck(session, operation))
        return XTLS_ERROR;
    // Tested before the size comparison, as a request for 0 bytes would pass that one.
    if (size == 0 || !span)
        return errorResult(argumentError(operation, invalid));
    if (queue->Size < size)
        return XTLS_AGAIN;
    if (!tuzNetBufPullup(queue, size, span))
        return errorResult(sessionWrapError(operation, failure));
    return XTLS_OK;
}

// Appends a copy, all or nothing. Null data is accepted when size is 0, and then nothing is
// appended.
xtlsresult queueCopy(xtlssession *session, xnetbuf *queue, size_t limit, const void *data, size_t size,
                     cstr operation, cstr failure)
{
    if (!sessionCheck(session, operation))
        return XTLS_ERROR;
    if (!data && size)
        return errorResult(argumentError(operation, "TLS session data is null"));
    // Comes before the append, so XTLS_AGAIN leaves the queue as it was and the caller can offer
    // the same bytes again.
    if (!sessionQueueFits(queue, size, limit))
        return XTLS_AGAIN;
    if (size && !tuzNetBufAppend(queue, data, size))
        return errorResult(sessionWrapError(operation, failure));
    return XTLS_OK;
}

// First half of writing in place: the caller fills the span, then commits what it wrote or
// cancels. A queue has one open reservation at a time, and sessionSetBufferPool refuses to run
// while there is one.
xtlsresult reserve(xtlssession *session, xnetbuf *queue, size_t limit, size_t minimum, xnetwspan *span,
                   cstr operation, cstr failure)
{
    if (!sessionCheck(session, operation))
        return XTLS_ERROR;
    if (minimum == 0 || !span)
        return errorResult(argumentError(operation, "TLS session reservation is invalid"));
    if (queue->Reserved)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session queue already has a reservation"));
    if (!sessionQueueFits(queue, minimum, limit))
        return XTLS_AGAIN;
    if (!tuzNetBufReserve(queue, minimum, span))
        return errorResult(sessionWrapError(operation, failure));
    // The block may offer more than was asked for, so the span is cut to what the limit allows.
    // With a limit of 1000, 900 bytes queued and a minimum of 50, a 512-byte offer becomes 100.
    size_t room = limit - queue->Size;
    if (span->Size > room)
        span->Size = room;
    return XTLS_OK;
}

/* The reserved bytes past the committed end of the reservation's block. */
void zeroReservation(xnetbuf *queue)
{
    const xnetblock *b = queue->Reserved;
    // With a Capacity of 4096 and End at 1000, the last 3096 bytes are zeroed. Blocks of class
    // XNET_BLOCK_REF and above are left alone.
    if (b && b->Class < XNET_BLOCK_REF)
        tuzSecureZero(tuz::net::blockPayload(b) + b->End, b->Capacity - b->End);
}

// Second half of reserve: makes size bytes of the reservation part of the queue. Every check that
// fails before the commit itself leaves the reservation open, so the caller can still cancel it.
bool commit(xtlssession *session, xnetbuf *queue, size_t limit, size_t size, bool secret, cstr operation,
            cstr failure)
{
    if (!sessionCheck(session, operation))
        return false;
    if (!queue->Reserved)
        return raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session queue has no reservation");
    // Checked again because the size committed need not be the minimum that was reserved.
    if (!sessionQueueFits(queue, size, limit))
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS session commit exceeds its queue limit");
    // Committing 0 bytes gives the reservation up. What was written there never joins the queue,
    // so the wipe on consumption would not reach it. It has to be zeroed first, while Reserved
    // still names the block.
    if (secret && size == 0)
        zeroReservation(queue);
    return tuzNetBufCommit(queue, size) || sessionWrapError(operation, failure);
}

bool cancel(xtlssession *session, xnetbuf *queue, bool secret, cstr operation, cstr missing)
{
    if (!sessionCheck(session, operation))
        return false;
    if (!queue->Reserved)
        return raise(XERR_STATE, XTLS_ERROR_STATE, operation, missing);
    // Same order as in commit: the block can be found through Reserved only until the reservation
    // is cancelled.
    if (secret)
        zeroReservation(queue);
    return tuzNetBufCancel(queue);
}

bool feedFits(const xtlssession *session, size_t size)
{
    return sessionQueueFits(&session->Feed, size, session->Limits->FeedLimit);
}

// False has two meanings. A null session or span raises an error; an empty queue raises none and
// sets the span to null and 0.
bool front(const xtlssession *session, const xnetbuf *queue, xnetspan *span, cstr operation, cstr message)
{
    if (!sessionCheck(session, operation))
        return false;
    if (!span)
        return argumentError(operation, message);
    // Only looks at the queue; the bytes stay until the matching consume call.
    if (tuzNetBufFront(queue, span))
        return true;
    *span = xnetspan{nullptr, 0};
    return false;
}

size_t spans(const xtlssession *session, const xnetbuf *queue, xnetspan *out, size_t capacity, cstr operation,
             cstr message)
{
    if (!sessionCheck(session, operation))
        return 0;
    // A null array is fine with capacity 0, and the answer is then 0. The span count queries give
    // the number needed.
    if (!out && capacity) {
        argumentError(operation, message);
        return 0;
    }
    return capacity ? tuzNetBufSpans(queue, out, capacity) : 0;
}

/* The checks the three reference feed forms share, in their order: the
 * session, an empty reference, a missing release procedure (Ref only),
 * then the feed limit. OK means the caller appends. */
xtlsresult referenceFeedAdmit(const xtlssession *session, cstr op, const void *data, size_t size,
                              bool releaseMissing = false)
{
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!data || size == 0)
        return errorResult(argumentError(op, "TLS session reference is empty"));
    if (releaseMissing)
        return errorResult(argumentError(op, "TLS session release procedure is null"));
    // Any result but XTLS_OK means nothing was appended, so the memory is still the caller's to
    // release.
    return feedFits(session, size) ? XTLS_OK : XTLS_AGAIN;
}

}  // namespace

xnetbuf *sessionGetFeed(xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-feed") ? &session->Feed : nullptr;
}

xnetbuf *sessionGetPlain(xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-plain") ? &session->Plain : nullptr;
}

// Hands out the live queue. Emptying it through this pointer does not update the close state, so
// sessionMoveSend has to be called afterwards.
xnetbuf *sessionGetSend(xtlssession *session)
{
    return sessionCheck(session, "get-tls-session-send") ? &session->Send : nullptr;
}

bool sessionConsumeFeed(xtlssession *session, size_t size)
{
    static const cstr op = "consume-tls-session-feed";
    if (!sessionCheck(session, op))
        return false;
    // Asking for too much is refused as a whole, not cut down to what is there.
    if (size > session->Feed.Size)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS feed consumption exceeds pending ciphertext");
    // No wipe is needed here, as the feed holds ciphertext; compare tuzTlsSessionPlainConsume.
    tuzNetBufConsume(&session->Feed, size);
    return true;
}

xtlsresult sessionPullupFeed(xtlssession *session, size_t size, xnetspan *span)
{
    return pullup(session, session ? &session->Feed : nullptr, size, span, "pullup-tls-session-feed",
                  "TLS feed pullup arguments are invalid", "TLS session input coalescing failed");
}

xtlsresult sessionPullupPlain(xtlssession *session, size_t size, xnetspan *span)
{
    return pullup(session, session ? &session->Plain : nullptr, size, span, "pullup-tls-session-plain",
                  "TLS plain pullup arguments are invalid", "TLS session plaintext coalescing failed");
}

xtlsresult sessionQueuePlain(xtlssession *session, const void *data, size_t size)
{
    // Arguments are evaluated before queueCopy can check the session, so the queue and the limit
    // are both guarded here. The null and the 0 are never used, because the helper returns on the
    // null session first. The wrappers below follow the same pattern.
    return queueCopy(session, session ? &session->Plain : nullptr, session ? session->Limits->PlainLimit : 0, data,
                     size, "queue-tls-session-plain", "TLS session plain allocation failed");
}

xtlsresult sessionQueueSend(xtlssession *session, const void *data, size_t size)
{
    return queueCopy(session, session ? &session->Send : nullptr, session ? session->Limits->SendLimit : 0, data,
                     size, "queue-tls-session-send", "TLS session send allocation failed");
}

xtlsresult sessionReservePlain(xtlssession *session, size_t minimum, xnetwspan *span)
{
    return reserve(session, session ? &session->Plain : nullptr, session ? session->Limits->PlainLimit : 0,
                   minimum, span, "reserve-tls-session-plain", "TLS session plain reservation failed");
}

xtlsresult sessionReserveSend(xtlssession *session, size_t minimum, xnetwspan *span)
{
    return reserve(session, session ? &session->Send : nullptr, session ? session->Limits->SendLimit : 0, minimum,
                   span, "reserve-tls-session-send", "TLS session send reservation failed");
}

bool sessionCommitPlain(xtlssession *session, size_t size)
{
    // The true marks the reservation as secret, so plaintext left by a commit of 0 bytes is
    // zeroed.
    return commit(session, session ? &session->Plain : nullptr, session ? session->Limits->PlainLimit : 0, size,
                  true, "commit-tls-session-plain", "TLS session plain commit failed");
}

bool sessionCommitSend(xtlssession *session, size_t size)
{
    // Send bytes are not treated as secret, so an abandoned reservation is not zeroed.
    return commit(session, session ? &session->Send : nullptr, session ? session->Limits->SendLimit : 0, size,
                  false, "commit-tls-session-send", "TLS session send commit failed");
}

bool sessionCancelPlain(xtlssession *session)
{
    // An opened record may already have been written to the span, so cancelling wipes it.
    return cancel(session, session ? &session->Plain : nullptr, true, "cancel-tls-session-plain",
                  "TLS session plain has no reservation");
}

bool sessionCancelSend(xtlssession *session)
{
    return cancel(session, session ? &session->Send : nullptr, false, "cancel-tls-session-send",
                  "TLS session send has no reservation");
}

// Queues the caller's own buffer instead of a copy. Ownership passes with XTLS_OK; after
// XTLS_AGAIN or a refused argument the buffer still belongs to the caller.
xtlsresult sessionTakeSend(xtlssession *session, ptr data, size_t size)
{
    static const cstr op = "take-tls-session-send";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!data || size == 0)
        return errorResult(argumentError(op, "TLS session reference is empty"));
    if (!sessionQueueFits(&session->Send, size, session->Limits->SendLimit))
        return XTLS_AGAIN;
    if (!tuzNetBufAppendTake(&session->Send, data, size))
        return errorResult(sessionWrapError(op, "TLS session send ownership transfer failed"));
    return XTLS_OK;
}

// Call this after the Send queue has been moved out as a whole. It stands in for the consume call
// that would otherwise have noticed that the output is gone.
bool sessionMoveSend(xtlssession *session)
{
    static const cstr op = "move-tls-session-send";
    if (!sessionCheck(session, op))
        return false;
    // Leftover bytes mean the transfer was incomplete, and the close must not advance past them.
    if (session->Send.Size)
        return raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS session send queue is not empty after transfer");
    // With both close_notify alerts exchanged, the empty queue takes the session from CLOSING to
    // CLOSED.
    sessionAdvanceClose(session);
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

// Queues a copy of received bytes and does nothing else: no record is parsed and the state does
// not change. XTLS_AGAIN means none of them were taken, so the whole size must be offered again.
xtlsresult tuzTlsSessionFeed(xtlssession *session, const void *data, size_t size)
{
    static const cstr op = "feed-tls-session";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!data && size)
        return errorResult(argumentError(op, "TLS session data is null"));
    if (!feedFits(session, size))
        return XTLS_AGAIN;
    if (size && !tuzNetBufAppend(&session->Feed, data, size))
        return errorResult(sessionWrapError(op, "TLS session input allocation failed"));
    return XTLS_OK;
}

xtlsresult tuzTlsSessionFeedBorrow(xtlssession *session, const void *data, size_t size)
{
    static const cstr op = "borrow-tls-session-feed";
    // The shared checks run before the queue is touched; their result is passed on unchanged,
    // XTLS_AGAIN included.
    if (xtlsresult admitted = referenceFeedAdmit(session, op, data, size); admitted != XTLS_OK)
        return admitted;
    if (!tuzNetBufAppendBorrow(&session->Feed, data, size))
        return errorResult(sessionWrapError(op, "TLS session borrowed input allocation failed"));
    return XTLS_OK;
}

xtlsresult tuzTlsSessionFeedTake(xtlssession *session, ptr data, size_t size)
{
    static const cstr op = "take-tls-session-feed";
    if (xtlsresult admitted = referenceFeedAdmit(session, op, data, size); admitted != XTLS_OK)
        return admitted;
    // Ownership can pass only here. A refusal above leaves the memory with the caller.
    if (!tuzNetBufAppendTake(&session->Feed, data, size))
        return errorResult(sessionWrapError(op, "TLS session owned input allocation failed"));
    return XTLS_OK;
}

xtlsresult tuzTlsSessionFeedRef(xtlssession *session, const void *data, size_t size, xnetreleaseproc release,
                                ptr context)
{
    static const cstr op = "reference-tls-session-feed";
    // The missing release procedure goes in as a flag, so that it is reported after an empty
    // reference but before a full feed.
    if (xtlsresult admitted = referenceFeedAdmit(session, op, data, size, !release); admitted != XTLS_OK)
        return admitted;
    if (!tuzNetBufAppendRef(&session->Feed, data, size, release, context))
        return errorResult(sessionWrapError(op, "TLS session referenced input allocation failed"));
    return XTLS_OK;
}

// Moves a whole buffer into the feed. Its full size has to fit the limit; on XTLS_AGAIN the
// caller's buffer is unchanged and can be offered again.
xtlsresult tuzTlsSessionFeedBuffer(xtlssession *session, xnetbuf *buffer)
{
    static const cstr op = "feed-tls-session-buffer";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!buffer)
        return errorResult(argumentError(op, "TLS session input buffer is null"));
    // Source and target would be the same queue, which a move cannot handle sensibly.
    if (buffer == &session->Feed)
        return errorResult(argumentError(op, "TLS session feed buffer cannot feed itself"));
    if (!feedFits(session, buffer->Size))
        return XTLS_AGAIN;
    if (!tuzNetBufMove(&session->Feed, buffer))
        return errorResult(sessionWrapError(op, "TLS session input buffer transfer failed"));
    return XTLS_OK;
}

bool tuzTlsSessionSendFront(const xtlssession *session, xnetspan *span)
{
    return front(session, session ? &session->Send : nullptr, span, "front-tls-session-send",
                 "TLS send span is null");
}

size_t tuzTlsSessionSendSpans(const xtlssession *session, xnetspan *spans, size_t capacity)
{
    // The parameter spans hides the helper of the same name, so the call has to be qualified.
    return tuz::tls::spans(session, session ? &session->Send : nullptr, spans, capacity, "span-tls-session-send",
                           "TLS send spans are null");
}

// Call this with the number of bytes the transport really accepted; the rest stays at the front of
// the queue for the next write.
bool tuzTlsSessionSendConsume(xtlssession *session, size_t size)
{
    static const cstr op = "consume-tls-session-send";
    if (!sessionCheck(session, op))
        return false;
    if (size > session->Send.Size)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS send consumption exceeds pending ciphertext");
    tuzNetBufConsume(&session->Send, size);
    // Sending the last bytes can complete a close. This also refreshes the wait reasons, dropping
    // OUTPUT once the queue is empty during a close.
    sessionAdvanceClose(session);
    return true;
}

bool tuzTlsSessionPlainFront(const xtlssession *session, xnetspan *span)
{
    return front(session, session ? &session->Plain : nullptr, span, "front-tls-session-plain",
                 "TLS plain span is null");
}

size_t tuzTlsSessionPlainSpans(const xtlssession *session, xnetspan *spans, size_t capacity)
{
    return tuz::tls::spans(session, session ? &session->Plain : nullptr, spans, capacity,
                           "span-tls-session-plain", "TLS plain spans are null");
}

bool tuzTlsSessionPlainConsume(xtlssession *session, size_t size)
{
    static const cstr op = "consume-tls-session-plain";
    if (!sessionCheck(session, op))
        return false;
    if (size > session->Plain.Size)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS plain consumption exceeds pending plaintext");
    // Wipes the bytes as it drops them, so read plaintext does not linger in the blocks.
    tuzNetBufWipeConsume(&session->Plain, size);
    return true;
}

// Copies out up to capacity bytes and consumes them. With 250 bytes queued and a capacity of 100,
// successive reads give 100, 100 and 50, and the next one finds the queue empty.
xtlsresult tuzTlsSessionRead(xtlssession *session, void *output, size_t capacity, size_t *read)
{
    static const cstr op = "read-tls-session";
    if (!sessionCheck(session, op))
        return XTLS_ERROR;
    if (!output || capacity == 0 || !read)
        return errorResult(argumentError(op, "TLS session read arguments are invalid"));
    *read = 0;
    // The close is reported only when the queue is empty, so plaintext that arrived before
    // close_notify is still delivered. CloseReceived is enough here, even if our own side is still
    // open.
    if (session->Plain.Size == 0)
        return session->State == XTLS_STATE_CLOSED || session->CloseReceived ? XTLS_CLOSED : XTLS_AGAIN;
    size_t copied = tuzNetBufPeek(&session->Plain, 0, output, capacity);
    // The queue is not empty, so copying nothing is an internal fault. Returning XTLS_OK with 0
    // bytes could keep a caller looping forever.
    if (copied == 0)
        return errorResult(raise(XERR_STATE, XTLS_ERROR_INTERNAL, op, "TLS plaintext queue made no progress"));
    // The count is published only after the same number of bytes has been consumed. On an error
    // *read stays 0, even though output may already have been written.
    if (tuzNetBufWipeConsume(&session->Plain, copied) != copied)
        return errorResult(raise(XERR_RANGE, XTLS_ERROR_LIMIT, op, "TLS read exceeds pending plaintext"));
    *read = copied;
    return XTLS_OK;
}

}  // extern "C"
