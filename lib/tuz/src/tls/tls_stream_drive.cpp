/* TLS stream drive: the loop that runs the role's handshake and record step,
 * hands ciphertext to TCP, publishes Open, Read, End and Ticket, feeds what
 * TCP received into the session and pauses or resumes TCP reading; the
 * continuation post that yields the worker after 8 passes, and the
 * handshake timer. Everything here runs on the transport's worker. */
#include "core/error_internal.h"
#include "net/stream_internal.h"
#include "tls/error_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

constexpr uint32_t kDrivePasses = 8;

/* What one pass compares to tell progress from standing still. */
struct Snapshot {
    size_t Feed;
    size_t Send;
    size_t Plain;
    xtlsstate State;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const xtlssession *session)
{
    return Snapshot{session->Feed.Size, session->Send.Size, session->Plain.Size, session->State};
}

/* Tickets the client session published: those waiting and those the
 * queue's bound pushed out (taking one only lowers the count between
 * passes, never within one). */
size_t ticketCount(const xtlsstream *s)
{
    if (s->Server)
        return 0;
    return tuzTlsClientResumeCount(s->Session) + (size_t)tuzTlsClientResumeDropped(s->Session);
}

xtlsresult roleDrive(xtlsstream *s)
{
    return s->Server ? tuzTlsServerDrive(s->Session) : tuzTlsClientDrive(s->Session);
}

bool handshakeDone(const xtlssession *session)
{
    return session->State == XTLS_STATE_READY || session->State == XTLS_STATE_CLOSING ||
           session->State == XTLS_STATE_CLOSED;
}

void pauseReading(xtlsstream *s)
{
    if (s->ReadPaused)
        return;
    s->ReadPaused = true;
    tuzNetStreamPause(streamTransport(s));
}

/* The session reached READY: OPEN, the handshake timer goes, the open hook
 * may withhold Open. */
void open(xtlsstream *s)
{
    s->Opened = true;
    streamTimerCancel(s, &s->HandshakeTimer);
    uint32_t expected = XTLS_STREAM_HANDSHAKE;
    if (!s->State.compare_exchange_strong(expected, XTLS_STREAM_OPEN, std::memory_order_acq_rel))
        return; /* an abort or a failure came first */
    if (s->OpenHook && !s->OpenHook(s, s->HookData))
        return;
    if (s->Events.Open) {
        StreamCall call(s);
        s->Events.Open(s, streamEventData(s));
    }
}

/* Publishes the plaintext; false ends the passes (Read outstanding, or no
 * one to read it). */
bool publishPlain(xtlsstream *s)
{
    size_t plain = streamPublishPlain(s);
    if (plain == 0) {
        s->ReadOutstanding = false;
        s->ReadMore = false;
        return true;
    }
    if (s->ReadMore) {
        if (plain <= s->ReadMoreMark)
            return true;
        s->ReadMore = false;
        s->ReadOutstanding = false;
    }
    pauseReading(s);
    if (s->ReadOutstanding || !s->Events.Read)
        return false;
    s->ReadOutstanding = true;
    {
        StreamCall call(s);
        s->Events.Read(s, &s->Session->Plain, streamEventData(s));
    }
    /* Kept plaintext stops the passes, unless the callback asked for more:
     * then the records already fed are what it waits for. */
    if (streamPublishPlain(s) != 0)
        return s->ReadMore;
    s->ReadOutstanding = false;
    return true;
}

/* Moves what TCP received into the session: the whole chain without a copy
 * when it fits the feed limit and no receive holds a reservation on it,
 * else the front block's bytes up to the limit. Whether anything was fed. */
bool feed(xtlsstream *s)
{
    xnetstream *t = streamTransport(s);
    xnetbuf *input = &t->Input;
    if (!t->BuffersReady || input->Size == 0)
        return false;
    if (!input->Reserved) {
        xtlsresult r = tuzTlsSessionFeedBuffer(s->Session, input);
        if (r == XTLS_OK) {
            tuzNetStreamReadUpdate(t, false);
            return true;
        }
        if (r == XTLS_ERROR) {
            streamFail(s);
            return false;
        }
    }
    const xtlslimits *limits = s->Session->Limits;
    size_t held = s->Session->Feed.Size;
    xnetspan front;
    if (limits && held < limits->FeedLimit && tuzNetBufFront(input, &front) && front.Size) {
        size_t room = limits->FeedLimit - held;
        size_t n = front.Size < room ? front.Size : room;
        xtlsresult r = tuzTlsSessionFeed(s->Session, front.Data, n);
        if (r == XTLS_OK) {
            tuzNetBufConsume(input, n);
            tuzNetStreamReadUpdate(t, false);
            return true;
        }
        if (r == XTLS_ERROR) {
            streamFail(s);
            return false;
        }
    }
    pauseReading(s);
    return false;
}

void resumeReading(xtlsstream *s)
{
    xnetstream *t = streamTransport(s);
    if (!s->ReadPaused || s->Failed || s->Session->CloseReceived || (s->Session->Plain.Size && !s->ReadMore) ||
        (t->BuffersReady && t->Input.Size))
        return;
    s->ReadPaused = false;
    if (!tuzNetStreamResume(t))
        tuzClearError();
}

void redriveRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xtlsstream *>(data);
    {
        StreamDepth depth(s);
        s->RedrivePosted = false;
        streamDrive(s);
    }
    streamRelease(s);
}

/* The loop proper; returns whether it stopped at the pass bound with work
 * left. */
bool passes(xtlsstream *s)
{
    xtlssession *session = s->Session;
    for (uint32_t pass = 0; pass < kDrivePasses; pass++) {
        Snapshot before = snapshot(session);
        size_t tickets = ticketCount(s);
        s->Again = false;
        if (s->Failed) {
            xtlsresult f = streamFlush(s);
            if (s->CloseDelivered)
                return false;
            if (f == XTLS_ERROR || f == XTLS_CLOSED)
                streamAbortTransport(s);
            else
                streamAdvanceClose(s);
            return false;
        }
        xtlsresult driven = roleDrive(s);
        if (driven == XTLS_ERROR) {
            streamFail(s);
            return false;
        }
        if (s->HelloHook && serverHelloTaken(session)) {
            xtlsstreamhellohook hook = s->HelloHook;
            s->HelloHook = nullptr;
            hook(s, s->HookData);
        }
        if (!s->Server && s->Opened && ticketCount(s) != tickets && s->Events.Ticket) {
            StreamCall call(s);
            s->Events.Ticket(s, streamEventData(s));
        }
        if (s->CloseDelivered)
            return false;
        xtlsresult f = streamFlush(s);
        if (s->CloseDelivered)
            return false;
        if (f == XTLS_ERROR || f == XTLS_CLOSED) {
            streamFail(s);
            return false;
        }
        if (!s->Opened && handshakeDone(session)) {
            open(s);
            if (s->CloseDelivered)
                return false;
        }
        if (s->Opened) {
            bool more = publishPlain(s);
            if (s->CloseDelivered || !more)
                return false;
            streamEndCheck(s);
            if (s->CloseDelivered)
                return false;
        }
        bool progress = feed(s);
        progress = progress || driven == XTLS_OK || !(snapshot(session) == before);
        streamAdvanceClose(s);
        if (s->Failed || s->TcpCloseRequested || s->CloseDelivered)
            return false;
        if (!progress && !s->Again)
            return false;
    }
    return true;
}

void handshakeExpired(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *s = static_cast<xtlsstream *>(data);
    {
        StreamDepth depth(s);
        if (s->HandshakeTimer == id) {
            s->HandshakeTimer = 0;
            if (result == XNET_RESULT_OK && !s->Opened && !s->CloseDelivered && streamState(s) != XTLS_STREAM_FAILED) {
                tuzClearError();
                streamTimeout(s, XTLS_ERROR_HANDSHAKE, "handshake-tls-stream", "TLS handshake timed out");
            }
        }
    }
    streamRelease(s);
}

}  // namespace

size_t streamPublishPlain(xtlsstream *s)
{
    size_t plain = s->Session->Plain.Size;
    s->Available.store(plain, std::memory_order_release);
    return plain;
}

void streamRedrivePost(xtlsstream *s)
{
    if (s->RedrivePosted || s->CloseDelivered || !streamRetain(s))
        return;
    s->RedrivePosted = true;
    if (!tuzNetWorkerPush(s->Worker, &s->DrivePost, redriveRun, s)) {
        /* The worker is shutting down; the transport's close ends the stream. */
        s->RedrivePosted = false;
        streamRelease(s);
    }
}

void streamDrive(xtlsstream *s)
{
    if (s->Driving || s->Calling) {
        /* The running loop repeats; a callback on the stack gets its turn
         * first and a continuation repeats the work after it. */
        s->Again = true;
        if (!s->Driving)
            streamRedrivePost(s);
        return;
    }
    if (s->CloseDelivered || !s->Session || !streamTransport(s) || streamState(s) == XTLS_STREAM_CONNECTING)
        return;
    StreamDepth depth(s);
    s->Driving = true;
    bool bounded = passes(s);
    s->Driving = false;
    if (s->CloseDelivered)
        return;
    resumeReading(s);
    streamWritableCheck(s);
    streamDrainCheck(s);
    if (bounded && !s->Failed && !s->TcpCloseRequested)
        streamRedrivePost(s);
    streamAsyncKick(s);
}

void streamEndCheck(xtlsstream *s)
{
    if (s->EndDelivered || !s->Opened || !s->Session->CloseReceived)
        return;
    if (s->Session->Plain.Size && !s->ReadMore)
        return; /* the plaintext before close_notify goes first */
    s->EndDelivered = true;
    if (s->Events.End) {
        StreamCall call(s);
        s->Events.End(s, streamEventData(s));
    } else if (s->Session->State == XTLS_STATE_READY) {
        /* The peer's close_notify left our direction open (a TLS 1.3
         * server), but no one was told of the end to answer after it. */
        streamCloseStart(s);
    }
}

bool streamHandshakeTimerStart(xtlsstream *s)
{
    return streamTimerStart(s, &s->HandshakeTimer, s->Config.HandshakeTimeout, handshakeExpired);
}

bool streamTimerStart(xtlsstream *s, uint64_t *timer, int64_t timeoutMs, xnettimerproc proc)
{
    /* 0 switches the timer off and -1 is a deadline that never comes: no
     * timer either way. Other negative values are the engine's to refuse. */
    if (*timer || timeoutMs == 0 || timeoutMs == -1)
        return true;
    if (!streamRetain(s))
        return raise(XERR_STATE, XTLS_ERROR_STATE, "schedule-tls-stream-timer", "TLS stream reference count is exhausted");
    uint64_t id = tuzNetEngineSchedule(s->Engine, tuzNetWorkerIndex(s->Worker), timeoutMs, proc, s);
    if (!id) {
        streamRelease(s);
        return false;
    }
    *timer = id;
    return true;
}

void streamTimerCancel(xtlsstream *s, uint64_t *timer)
{
    uint64_t id = *timer;
    if (!id)
        return;
    *timer = 0;
    /* The procedure still runs once, CANCELLED, and drops its reference. */
    if (!tuzNetEngineTimerCancelCurrent(s->Engine, id))
        tuzClearError();
}

}  // namespace tuz::tls
