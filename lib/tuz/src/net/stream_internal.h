/* Internal half of the TCP stream: the stream record, the attempt hooks a
 * dial installs, the send records carried to the worker, and the steps the
 * read path, the send path, the completion dispatcher, the control task and
 * the listener, dial and TLS layers share. Worker-only fields are touched on
 * the stream's worker alone; the atomics are the only shared state. */
#ifndef TUZ_NET_STREAM_INTERNAL_H
#define TUZ_NET_STREAM_INTERNAL_H

#include <tuz/tcp.h>

#include <atomic>

#include "net/engine_internal.h"
#include "net/net_wait_internal.h"
#include "platform/locks.h"

/* Observer hooks of a stream made for a dial attempt; all on the worker. */
typedef struct xnetstreamhooks {
    bool (*Connected)(xnetstream *stream, ptr context); /* false: the attempt lost */
    void (*Opened)(xnetstream *stream, ptr context);
    void (*Closed)(xnetstream *stream, xnetresult result, const xerror *error, ptr context);
    void (*Release)(ptr context);
    ptr Context;
} xnetstreamhooks;

/* Control word bits. */
enum : uint32_t {
    XNET_STREAM_REQ_RESUME = 1,
    XNET_STREAM_REQ_SHUTDOWN = 2,
    XNET_STREAM_REQ_CLOSE = 4,
    XNET_STREAM_REQ_ABORT = 8,
    XNET_STREAM_REQ_FINISH = 16,
    XNET_STREAM_REQ_PENDING = 0x80000000u
};

namespace tuz::net {

/* The first receive of a stream asks for at most this much (the default
 * ReadSize); each receive that comes back full doubles the next one, up to
 * ReadSize, so a short answer takes a small block and a long one large
 * receives. */
constexpr size_t kFirstReadStep = 2048;

/* An owned event binding: one allocation per binding. */
struct StreamBinding {
    StreamBinding *Next;
    const xnetstreameventsownershipv1 *Policy;
    ptr Data;
};

enum class SendKind : uint8_t { Copy, Refs, Buffer, File };

struct SendRecord;

/* One queued span of a record; its block's release points back here. */
struct SendEntry {
    SendRecord *Record;
    const uint8_t *Data;
    size_t Size;
    xnetreleaseproc Release; /* the caller's, or NULL */
    ptr Context;
    const xnetbytes *Bytes; /* a held slice reference, or NULL */
};

/* What an accepted send carries to the worker: a node of the worker's node
 * cache holding a stream reference; freed when its last entry has left the
 * queue (or at landing, for moved chains). */
struct SendRecord {
    xnetpostnode Post;
    xnetstream *Stream;
    size_t NodeSize;
    size_t Total; /* budget bytes */
    SendKind Kind;
    bool Wipe; /* zero the node before it is freed */
    uint32_t Count;
    uint32_t Live; /* entries still queued */
    xnetbuf Chain; /* Buffer */
    intptr_t File; /* File: duplicated descriptor, or borrowed when FileRelease is set */
    uint64_t Offset;
    xnetreleaseproc FileRelease; /* hands a borrowed descriptor back */
    ptr FileContext;
    /* Then Count entries; Copy payload follows them. */
};

inline SendEntry *recordEntries(SendRecord *r) { return reinterpret_cast<SendEntry *>(r + 1); }
inline uint8_t *recordPayload(SendRecord *r)
{
    return reinterpret_cast<uint8_t *>(recordEntries(r) + r->Count);
}

/* A worker-only field that tuzNetStreamBusy also reads from other threads:
 * both sides are relaxed atomics, plain moves on x86. */
template <typename T>
class WorkerShown {
    T Value;

public:
    operator T() const { return __atomic_load_n(&Value, __ATOMIC_RELAXED); }
    WorkerShown &operator=(T v)
    {
        __atomic_store_n(&Value, v, __ATOMIC_RELAXED);
        return *this;
    }
    WorkerShown &operator&=(T v) { return *this = T(T(*this) & v); }
};

}  // namespace tuz::net

struct xnetstream {
    /* ---- identity ---- */
    xnetengine *Engine;
    xnetworker *Worker;
    xnetsocket *Socket;
    xnetstreamconfig Config;
    xnetaddr Local;
    xnetaddr Remote;

    /* ---- references and waiting for retirement ---- */
    std::atomic<int32_t> RefCount;
    std::atomic<int32_t> ApiCalls;
    tuzplatformmutex Lock;
    tuzplatformcond Cond;

    /* ---- state and request flags, any thread ---- */
    std::atomic<uint32_t> State;
    std::atomic<uint32_t> ReadPaused;
    std::atomic<uint32_t> ReadEnded;
    std::atomic<uint32_t> WriteEnded;
    std::atomic<uint32_t> ShutdownRequested;
    std::atomic<uint32_t> CloseRequested;
    std::atomic<uint32_t> AbortRequested;
    std::atomic<uint32_t> ReadBlocked;
    std::atomic<uint32_t> Backpressured;
    std::atomic<uint32_t> LocalPublished;
    std::atomic<uint32_t> Control;
    std::atomic<uint32_t> SendsInProgress; /* off-worker sends between admit and leave */
    std::atomic<uint32_t> SendsPosted;     /* posted records not yet landed */
    std::atomic<uint32_t> Retiring;        /* an ownership preparation took the stream */
    std::atomic<uint32_t> RetirePosted;

    /* ---- counters ---- */
    std::atomic<uint64_t> Pending;
    std::atomic<uint64_t> Peak;
    std::atomic<uint64_t> Received;
    std::atomic<uint64_t> Sent;
    std::atomic<uint64_t> ReadEvents;
    std::atomic<uint64_t> WriteEvents;
    std::atomic<uint64_t> Rejected;
    std::atomic<uint64_t> Buffered;

    /* ---- buffers ---- */
    xnetbuf Input;
    xnetbuf Output;

    /* ---- events ---- */
    xnetstreamevents Events;
    std::atomic<ptr> Data;
    tuz::net::StreamBinding *Binding;
    tuz::net::StreamBinding *Retired; /* waiting for the drop post */
    xnetpostnode DropPost;
    std::atomic<uint32_t> DropPending;
    xnetpostnode ControlPost;
    xnetpostnode FinalPost;
    xnetstreamhooks Hooks;
    bool HasHooks;

    /* ---- close outcome ---- */
    xnetresult Result; /* 0 (OK) until decided; Decided tells */
    bool Decided;
    xerror *Error;

    /* ---- worker only (the WorkerShown ones are read by tuzNetStreamBusy) ---- */
    xnetcompletion Completion;
    uint64_t ConnectId;
    uint64_t RecvId;
    uint64_t SendId;
    tuz::net::WorkerShown<uint64_t> Timer;
    size_t RecvLength;
    size_t ReadStep; /* the next receive's request, up to Config.ReadSize */
    tuz::net::WorkerShown<uint32_t> Interest;
    bool BuffersReady;
    tuz::net::WorkerShown<bool> ConnectPosted;
    tuz::net::WorkerShown<bool> ConnectInFlight;
    tuz::net::WorkerShown<bool> RecvInFlight;
    tuz::net::WorkerShown<bool> SendInFlight;
    /* A synchronous pump is running: a send made from one of its events
     * only queues, and the running pump's loop writes it. */
    bool SendPumping;
    /* A Read event is running: what it sends leaves in one write when it
     * returns (SendHeldPending: something waits for that write). */
    bool SendHeld;
    bool SendHeldPending;
    bool Hint;
    bool DrainDelivered;
    bool OpenDelivered;
    bool EndDelivered;
    bool ShutdownPending;
    /* The last bytes went out held back for the end: the end must be sent
     * on its own before a close, which would reset a connection with
     * unread input and drop them. */
    bool EndHeld;
    bool Closing;
    bool Discard;
    bool HoldHeld;
    bool SlotRegistered;
    bool Finalized;
    bool Delivering; /* a readiness receive loop is on the stack */
    uint32_t Nesting; /* worker-side operations on the stack */
    xnetruntimeslot Slot;

    /* ---- pull-mode waits, under WaitLock ---- */
    tuzplatformmutex WaitLock;
    tuz::net::NetWait *Waits;
    uint32_t ReadWaits;
    bool WaitsClosed;
    /* Written on the worker as events change, read by waits on any thread. */
    std::atomic<bool> HasRead;
    xnetpostnode WaitPost;
    std::atomic<uint32_t> WaitPosted; /* one evaluation post at a time */
    xnetstream *AcceptNext; /* a listener's pull queue */
};

TUZ_BEGIN_DECLS

/* ---- object (stream.cpp) ---- */
bool tuzNetStreamConfigCheck(const xnetstreamconfig *config);
xnetstream *tuzNetStreamAlloc(xnetengine *engine, xnetworker *worker, xnetsocket *socket,
                              const xnetstreamconfig *config, const xnetstreamevents *events,
                              ptr data);
xnetstream *tuzNetStreamConnectCore(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                    const xnetstreamconfig *config, const xnetstreamevents *events,
                                    ptr data, const xnetstreamhooks *hooks, bool callerStarts,
                                    tuz::net::StreamBinding *binding);
xnetstream *tuzNetStreamConnectHooked(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                      const xnetstreamconfig *config, const xnetstreamhooks *hooks);
bool tuzNetStreamStart(xnetstream *stream);
bool tuzNetStreamSetEventsConnecting(xnetstream *stream, const xnetstreamevents *events, ptr data);
void tuzNetStreamHooksDrop(xnetstream *stream);
/* Applies NoDelay and KeepAlive to a socket. */
bool tuzNetStreamSocketOptions(xnetsocket *socket, const xnetstreamconfig *config);

/* ---- read path and dispatch (stream_read.cpp) ---- */
void tuzNetStreamOnEvent(xnetworker *worker, xnetportevent *event, ptr data);
void tuzNetStreamConnectTimeout(xnetworker *worker, uint64_t id, xnetresult result, ptr data);
bool tuzNetStreamResumeCore(xnetstream *stream);
void tuzNetStreamReadUpdate(xnetstream *stream, bool rearm);

/* ---- send path and closing (stream_send.cpp) ---- */
int tuzNetStreamSendVecRecord(xnetstream *stream, const void *items, size_t count, size_t total,
                              bool bytes, tuz::net::SendRecord **record);
bool tuzNetStreamConsumeSent(xnetstream *stream, size_t n);
void tuzNetStreamControl(xnetstream *stream, uint32_t bits);
void tuzNetStreamCancelIo(xnetstream *stream);
void tuzNetStreamAbortNow(xnetstream *stream);
bool tuzNetStreamAdmit(xnetstream *stream, bool *offWorker);
xnetresult tuzNetStreamCopyLocal(xnetstream *stream, const xnetspan *spans, size_t count, size_t total,
                                 bool wipe);
xnetresult tuzNetStreamNodeAppend(xnetstream *stream, tuz::net::SendRecord *record);
void tuzNetStreamQueueEmpty(xnetstream *stream);
xnetresult tuzNetStreamSendBufferLocal(xnetstream *stream, xnetbuf *buffer);
/* tuzNetStreamSend whose node is zeroed before it is freed. */
xnetresult tuzNetStreamSendSecret(xnetstream *stream, const void *data, size_t size);
/* On the worker: close, abort and shutdown requested and the stream fails
 * with CANCELLED (cancelled) or ERROR. */
void tuzNetStreamCloseWith(xnetstream *stream, bool cancelled);

TUZ_END_DECLS

namespace tuz::net {

/* Shared steps of the stream's worker side. */
inline bool streamOnWorker(const xnetstream *s) { return tuzNetWorkerIsCurrent(s->Worker); }
inline uint32_t streamState(const xnetstream *s) { return s->State.load(std::memory_order_acquire); }
bool streamRetain(xnetstream *s);
void streamRelease(xnetstream *s);
/* Records the current error as the stream's (first wins) and fails it. */
void streamFail(xnetstream *s);
void streamFailWith(xnetstream *s, xnetresult result);
void streamFinalize(xnetstream *s);
void streamOpen(xnetstream *s);
void streamConnectStart(xnetworker *worker, ptr data);
void streamReadArm(xnetstream *s);
void streamWatchUpdate(xnetstream *s);
void streamSendPump(xnetstream *s);
void streamSendCompleted(xnetstream *s, const xnetportevent *event);
void streamWaitsEvaluate(xnetstream *s);
void streamBudgetReturn(xnetstream *s, size_t n);
void streamRecordDrop(SendRecord *r);
void streamTimerCancel(xnetstream *s);
void streamDetach(xnetstream *s);
void streamRetireBinding(xnetstream *s);
void streamEnd(xnetstream *s);
void streamClose(xnetstream *s);
void streamAbortRun(xnetstream *s);
/* Counts a worker-side operation on the stack; the final detach waits for
 * the outermost to leave. */
class StreamNest {
public:
    explicit StreamNest(xnetstream *s) : s_(s) { s->Nesting++; }
    ~StreamNest();
    StreamNest(const StreamNest &) = delete;
    StreamNest &operator=(const StreamNest &) = delete;

private:
    xnetstream *s_;
};

}  // namespace tuz::net

#endif
