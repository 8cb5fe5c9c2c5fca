/* The WebSocket stream object: references, the first-error slot, the drive
 * task, pause and resume, and the queries any thread may make. */
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "websocket/ws_stream_internal.h"

#include <new>

namespace tuz::ws {

namespace {

// Keeps a stream alive, holds its first error and lets its worker and other threads share it.
// Queued work has its own reference: wsStreamDrivePost takes one, driveTask drops it, and the
// release that brings the count to zero runs streamFree. The transport pointer is referenced under
// Spin, because the final close takes it away under the same lock. Pause and resume only set an
// atomic flag and post a drive or pause the TCP stream; reading happens in the drive. Public
// functions check the stream pointer before they touch a field.
constexpr uint32_t kRefsMax = 0x7FFFFFFE;

void streamFree(xwsstream *s)
{
    if (wsStreamOwned(s))
        wsStreamOwnedFree(s);
    wsStreamOutputFree(s);
    tuzNetBufClear(&s->Initial);
    tuzWsInflaterDestroy(s->Inflater);
    tuzWsDeflaterDestroy(s->Deflater);
    tuzErrorFree(s->FirstError.exchange(nullptr));
    // The object was built with placement new on tuzCalloc memory, so its destructor is called by
    // hand before the block goes back.
    s->~xwsstream();
    tuzFree(s);
}

void driveTask(xnetworker *, ptr data)
{
    auto *s = static_cast<xwsstream *>(data);
    // Cleared before the drive: a wsStreamDrivePost made while it runs then queues another turn.
    // Cleared afterwards, that request would find the flag at 1 and be lost.
    s->DrivePosted.store(0);
    if (!s->Paused.load())
        wsStreamDrive(s);
    // The reader may have paused the stream; only an unpaused live stream
    // reads again.
    xnetstream *tcp = wsStreamTcp(s);
    if (tcp && wsStreamState(s) != XWS_STREAM_CLOSED && !s->Paused.load() && !tuzNetStreamResume(tcp))
        tuzClearError();
    // Drops the reference taken by wsStreamDrivePost; it may be the last, so the stream is not
    // touched after this.
    wsStreamRelease(s);
}

/* ARGUMENT/ARGUMENT under the query's tag for an invalid stream. */
bool queryOk(const xwsstream *s, cstr tag)
{
    if (wsStreamValid(s))
        return true;
    return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, tag, kRangeMessage);
}

/* An output record that is given and lies apart from the stream. */
template <class T>
bool outputOk(const xwsstream *s, const T *out, cstr tag, cstr message)
{
    if (wsStreamValid(s) && recordOk(span(out)) && apart(span(s), span(out)))
        return true;
    return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, tag, message);
}

}  // namespace

// One zeroed block holds the object, the protocol bytes and one more byte that ends the text: a
// 4-byte protocol takes sizeof(xwsstream) + 5. The caller sets the reference count and raises the
// error for null.
xwsstream *wsStreamAllocate(size_t protocolSize)
{
    size_t size;
    // A valid view may still be too long to sit behind the fixed part.
    if (__builtin_add_overflow(sizeof(xwsstream) + 1, protocolSize, &size))
        return nullptr;
    void *memory = tuzCalloc(1, size);
    if (!memory)
        return nullptr;
    auto *s = new (memory) xwsstream{};
    s->ProtocolCopy = reinterpret_cast<char *>(s + 1);
    return s;
}

bool wsStreamValid(const xwsstream *s) { return recordOk(span(s)); }

bool wsStreamOnWorker(const xwsstream *s, cstr tag)
{
    if (s->Worker && tuzNetWorkerIsCurrent(s->Worker))
        return true;
    return raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, tag, kWorkerMessage);
}

namespace {

// A compare loop, not a plain add: a count of 0 must not come back to life, nor may the count
// wrap. With kRefsMax at 0x7FFFFFFE, the last retain that succeeds makes 0x7FFFFFFF and the next
// is refused.
bool retainCore(xwsstream *s)
{
    uint32_t n = s->Refs.load();
    do {
        if (n < 1 || n > kRefsMax)
            return false;
    } while (!s->Refs.compare_exchange_weak(n, n + 1));
    return true;
}

}  // namespace

/* An owned stream's count changes only inside a mutation scope, so that a
 * checker's freeze sees counts and edges agree; the free runs outside. */
bool wsStreamRetain(xwsstream *s)
{
    if (!wsStreamOwned(s))
        return retainCore(s);
    TuzMutationScope scope;
    return retainCore(s);
}

void wsStreamRelease(xwsstream *s)
{
    bool last;
    if (!wsStreamOwned(s)) {
        last = s->Refs.fetch_sub(1) == 1;
    } else {
        TuzMutationScope scope;
        last = s->Refs.fetch_sub(1) == 1;
    }
    if (last)
        streamFree(s);
}

// Takes over the caller's reference to error: an empty slot keeps it, otherwise it is freed. Null
// stores nothing. The first error then becomes the current one, so a later failure reports the
// original cause.
void wsStreamRecordError(xwsstream *s, xerror *error)
{
    xerror *expected = nullptr;
    if (error && !s->FirstError.compare_exchange_strong(expected, error))
        tuzErrorFree(error);
    if (xerror *first = s->FirstError.load())
        tuzSetError(first);
}

bool wsStreamRecord(xwsstream *s, xerrkind kind, int32_t code, cstr tag, cstr message, bool wrap)
{
    if (wrap)
        raiseWrap(kind, kStreamDomain, code, tag, message);
    else
        raise(kind, kStreamDomain, code, tag, message);
    // A failed build left the preset error current; it stands in for it.
    wsStreamRecordError(s, tuzErrorRef(tuzGetError()));
    return false;
}

void wsStreamDeliverError(xwsstream *s)
{
    xerror *first = s->FirstError.load();
    if (!first || s->ErrorDelivered)
        return;
    s->ErrorDelivered = true;
    if (s->Events.Error)
        s->Events.Error(s, first, s->Data);
}

void wsStreamFail(xwsstream *s, xerrkind kind, int32_t code, uint16_t closeCode, cstr tag, cstr message)
{
    wsStreamRecord(s, kind, code, tag, message, true);
    wsStreamFailClose(s, closeCode);
}

// DrivePost is a single node inside the stream, so it may be queued only once at a time. Changing
// DrivePosted from 0 to 1 picks the caller that posts; others rely on the turn already queued.
void wsStreamDrivePost(xwsstream *s)
{
    uint32_t idle = 0;
    if (!s->DrivePosted.compare_exchange_strong(idle, 1))
        return;
    if (!wsStreamRetain(s)) {
        s->DrivePosted.store(0);
        return;
    }
    // driveTask will not run after a failed post, so its reference is returned here. The flag is
    // reset first because the release may free the stream.
    if (!tuzNetPost(s->Worker, &s->DrivePost, driveTask, s)) {
        s->DrivePosted.store(0);
        wsStreamRelease(s);
    }
}

ptr wsStreamTransportRef(const xwsstream *s)
{
    // Without the lock, wsStreamFinalClose could drop the stream's reference between the load and
    // the new reference, and the transport might be gone by then.
    TuzSpinGuard guard(&s->Spin);
    ptr t = s->Transport.load();
    if (!t)
        return nullptr;
    if (s->Kind == kTransportTcp)
        return tuzNetStreamRef(static_cast<xnetstream *>(t));
    return tuzTlsStreamRef(static_cast<xtlsstream *>(t));
}

void wsStreamTransportDrop(const xwsstream *s, ptr transport)
{
    if (!transport)
        return;
    if (s->Kind == kTransportTcp)
        tuzNetStreamDestroy(static_cast<xnetstream *>(transport));
    else
        tuzTlsStreamDestroy(static_cast<xtlsstream *>(transport));
}

// The stream's queue and the transport's are read one after the other, so the sum is approximate
// while output moves. It saturates: with a 32-bit size_t, 0x100000000 is returned as 0xFFFFFFFF.
size_t wsStreamPending(const xwsstream *s)
{
    uint64_t total = s->OutPending.load();
    if (ptr t = wsStreamTransportRef(s)) {
        size_t own = s->Kind == kTransportTcp ? tuzNetStreamPending(static_cast<xnetstream *>(t))
                                              : tuzTlsStreamPending(static_cast<xtlsstream *>(t));
        if (__builtin_add_overflow(total, own, &total))
            total = UINT64_MAX;
        wsStreamTransportDrop(s, t);
    }
    return total > SIZE_MAX ? SIZE_MAX : size_t(total);
}

xwsstreamclose wsStreamCloseSnapshot(const xwsstream *s)
{
    xwsstreamclose c = {};
    // wsStreamCloseSubmit sets CloseSent, the local code and the initiator under this lock, so
    // they are copied together. Reason remains a view, valid no longer than the stream.
    TuzSpinGuard guard(&s->Spin);
    if (s->CloseSent)
        c.Flags |= XWS_STREAM_CLOSE_SENT;
    c.Transport = xnetresult(s->TransportResult.load());
    if (s->CloseReceived) {
        c.Flags |= XWS_STREAM_CLOSE_RECEIVED;
        // Result 0 also means "not closed yet": CLEAN waits for CLOSED.
        if (s->CloseSent && c.Transport == XNET_RESULT_OK && wsStreamState(s) == XWS_STREAM_CLOSED)
            c.Flags |= XWS_STREAM_CLOSE_CLEAN;
    }
    if (s->PeerInitiated)
        c.Flags |= XWS_STREAM_CLOSE_REMOTE;
    c.LocalCode = s->LocalCode;
    c.RemoteCode = s->RemoteCode;
    c.Reason = xstrview{s->Reason, s->ReasonSize};
    return c;
}

void wsStreamOutputFree(xwsstream *s)
{
    // Next lives in the node, so the head moves on first. The emptied queue lets the final close
    // and streamFree both call this.
    while (OutNode *n = s->OutHead) {
        s->OutHead = n->Next;
        tuzFree(n);
    }
    s->OutTail = nullptr;
    s->OutPending.store(0);
}

}  // namespace tuz::ws

using namespace tuz::ws;

extern "C" {

xwsstream *tuzWsStreamRef(xwsstream *stream)
{
    if (!queryOk(stream, "retain-websocket"))
        return nullptr;
    if (!wsStreamRetain(stream)) {
        tuzRaiseState();
        return nullptr;
    }
    return stream;
}

// Gives up one reference and does not close the connection. A stream starts with two, the caller's
// and the attachment's, so an open one lives on until the final close.
void tuzWsStreamDestroy(xwsstream *stream)
{
    if (queryOk(stream, "release-websocket"))
        wsStreamRelease(stream);
}

xwsstreamstate tuzWsStreamState(const xwsstream *stream)
{
    return queryOk(stream, "query-websocket-state") ? wsStreamState(stream) : XWS_STREAM_CLOSED;
}

xwsrole tuzWsStreamRole(const xwsstream *stream)
{
    // An invalid stream reads as a server; only the raised error tells the two apart.
    return queryOk(stream, "query-websocket-role") ? stream->Config.Role : XWS_ROLE_SERVER;
}

xstrview tuzWsStreamProtocol(const xwsstream *stream)
{
    if (!queryOk(stream, "query-websocket-protocol"))
        return xstrview{"", 0};
    return xstrview{stream->ProtocolCopy, stream->Config.Protocol.Size};
}

bool tuzWsStreamDeflate(const xwsstream *stream, xwsdeflate *deflate)
{
    if (!outputOk(stream, deflate, "query-websocket-deflate",
                  "WebSocket connection or disjoint Deflate output is invalid"))
        return false;
    // Compression off also returns false, but raises no error and leaves the output as it was.
    if (!stream->Config.DeflateEnabled)
        return false;
    store(deflate, stream->Config.Deflate);
    return true;
}

xnetworker *tuzWsStreamWorker(const xwsstream *stream)
{
    return queryOk(stream, "query-websocket-worker") ? stream->Worker : nullptr;
}

xnetstream *tuzWsStreamTcp(const xwsstream *stream)
{
    if (!queryOk(stream, "query-websocket-tcp") || stream->Kind != kTransportTcp)
        return nullptr;
    if (!tuzNetWorkerIsCurrent(stream->Worker)) {
        raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, "query-websocket-tcp",
              "borrowed WebSocket TCP Stream requires its network worker");
        return nullptr;
    }
    return wsStreamTcp(stream);
}

xtlsstream *tuzWsStreamTls(const xwsstream *stream)
{
    if (!queryOk(stream, "query-websocket-tls") || stream->Kind != kTransportTls)
        return nullptr;
    if (!tuzNetWorkerIsCurrent(stream->Worker)) {
        raise(XERR_STATE, kStreamDomain, XWS_STREAM_ERROR_STATE, "query-websocket-tls",
              "borrowed WebSocket TLS Stream requires its network worker");
        return nullptr;
    }
    return wsStreamTls(stream);
}

// Works off the worker, unlike tuzWsStreamTcp, because the caller gets a reference of its own and
// must release it.
xnetstream *tuzWsStreamTcpRef(xwsstream *stream)
{
    if (!queryOk(stream, "retain-websocket-tcp") || stream->Kind != kTransportTcp)
        return nullptr;
    return static_cast<xnetstream *>(wsStreamTransportRef(stream));
}

xtlsstream *tuzWsStreamTlsRef(xwsstream *stream)
{
    if (!queryOk(stream, "retain-websocket-tls") || stream->Kind != kTransportTls)
        return nullptr;
    return static_cast<xtlsstream *>(wsStreamTransportRef(stream));
}

size_t tuzWsStreamPending(const xwsstream *stream)
{
    return queryOk(stream, "query-websocket-pending") ? wsStreamPending(stream) : 0;
}

bool tuzWsStreamPaused(const xwsstream *stream)
{
    return queryOk(stream, "query-websocket-paused") && stream->Paused.load() != 0;
}

bool tuzWsStreamCloseInfo(const xwsstream *stream, xwsstreamclose *close)
{
    if (!outputOk(stream, close, "query-websocket-close", "WebSocket connection or disjoint Close output is invalid"))
        return false;
    store(close, wsStreamCloseSnapshot(stream));
    return true;
}

const xerror *tuzWsStreamError(const xwsstream *stream)
{
    return queryOk(stream, "query-websocket-error") ? stream->FirstError.load() : nullptr;
}

void tuzWsStreamPause(xwsstream *stream)
{
    if (!wsStreamValid(stream)) {
        raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "pause-websocket-read",
              "WebSocket connection is null");
        return;
    }
    OwnedCall call(stream);
    if (!call)
        return;
    // Set before the state is read. wsStreamCloseSubmit does the reverse: it leaves OPEN, then
    // clears Paused. Whichever runs first, one side sees the other's change, so a closing stream
    // cannot stay paused and miss the peer's Close.
    stream->Paused.store(1);
    if (wsStreamState(stream) != XWS_STREAM_OPEN) {
        // The peer's Close must still be read: the pause does not hold.
        stream->Paused.store(0);
        wsStreamDrivePost(stream);
        return;
    }
    // Over TLS decrypted bytes simply wait in the TLS stream's buffer.
    if (stream->Kind == kTransportTcp) {
        if (auto *tcp = static_cast<xnetstream *>(wsStreamTransportRef(stream))) {
            tuzNetStreamPause(tcp);
            tuzNetStreamDestroy(tcp);
        }
    }
}

bool tuzWsStreamResume(xwsstream *stream)
{
    if (!wsStreamValid(stream))
        return raise(XERR_ARGUMENT, kStreamDomain, XWS_STREAM_ERROR_ARGUMENT, "resume-websocket-read",
                     "WebSocket connection is null");
    OwnedCall call(stream);
    if (!call)
        return false;
    if (wsStreamState(stream) == XWS_STREAM_CLOSED)
        return raise(XERR_CLOSED, kStreamDomain, XWS_STREAM_ERROR_STATE, "resume-websocket-read",
                     "WebSocket connection is closed");
    // Cleared before the post, since driveTask skips both the drive and the TCP resume while
    // Paused is set.
    stream->Paused.store(0);
    wsStreamDrivePost(stream);
    return true;
}

}  // extern "C"
