/* The completion backend "iocp" on Linux: one epoll set per port with every
 * bound socket registered once, edge-triggered for both directions, an
 * eventfd for wakes and finished file operations, and a timerfd that holds
 * the wait's deadline. A submission becomes an operation record (Id table,
 * size-class caches) queued on its socket's read or write side; the backend
 * performs the non-blocking call when the side is ready (at once when it may
 * be) and parks the finished record until a later wait reports it, so each
 * accepted operation ends in exactly one event and never inside the submit.
 * Regular files cannot be watched: a small read the page cache holds completes in
 * the submit and is parked like any other finished record; other reads and
 * every write run on a helper thread and come back through the eventfd. */
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <cassert>
#include <cstring>
#include <new>

#include "core/error_internal.h"
#include "net/native_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"
#include "hash/mix_internal.h"
#include "platform/completion.h"
#include "platform/syserr.h"

namespace {


constexpr size_t kClassSizes[4] = {256, 512, 1024, 2048};
constexpr uint8_t kUncached = 4;
constexpr size_t kFirstBuckets = 16;
/* Larger reads go to the helper even when cached: the copy would hold up
 * the worker's sockets. */
constexpr size_t kInlineReadMax = 256 << 10;

enum class OpState : uint8_t { Queued, Done, FileQueued, FileRunning, FileDone };

struct Iocp;
struct Sock;

/* One operation in flight, in one block with its spans (and, for the message
 * forms, its control buffer and metadata). */
struct Op {
    Op *Next, *Prev;         /* all active operations */
    Op *HashNext, *HashPrev; /* Id bucket */
    Op *Link;                /* socket side, file queue or finished queue */
    Sock *Side;              /* socket record while queued on it */
    xnetsocket *Socket;
    uint64_t Id;
    ptr User;
    uint32_t RecordSize;
    uint8_t Class;
    uint8_t Type; /* xnetporteventtype */
    OpState State;
    bool Started; /* CONNECT: connect() issued */
    bool Last;    /* SEND: the write side ends right after */
    int8_t Result; /* xnetresult */
    uint32_t Flags;
    uint32_t SystemCode;
    size_t Total;
    size_t Progress;
    xnetwspan *Spans;
    uint32_t SpanCount;
    uint32_t SpanAt; /* first span not completely sent */
    xnetsocket *Accepted;
    tuz::platform::NetAddr Address; /* as the kernel names it */
    intptr_t File;
    int64_t Offset;
    uint8_t *Control; /* RECV_MSG: metadata follows the control buffer */
    uint32_t ControlSize;
    uint32_t NativeSize;
    uint8_t Native[TUZ_PLATFORM_SOCKADDR_MAX];
};

/* Single-span receives and sends fit the smallest record class. */
static_assert(sizeof(Op) + sizeof(xnetwspan) <= 256, "operation record header");

/* A socket bound to the port: its queued reads and writes in order and the
 * readiness hints of edge-triggered waiting (cleared by a would-block, and
 * Readable by a short stream read as well). Once the peer's end, an error or
 * urgent data was reported, a short read no longer proves the queue empty
 * (the read stops before the end or the mark) and ReadToEnd keeps reading
 * until the kernel says would-block. */
struct Sock {
    Sock *Next, *Prev;
    Iocp *Owner;
    xnetsocket *Socket;
    Op *ReadHead, *ReadTail, *WriteHead, *WriteTail;
    bool Readable, Writable;
    bool ReadToEnd;
    /* No event yet: adding to the epoll set reports what the socket already
     * holds as its first edge, which settles a read probe without a peek. */
    bool Unreported;
};

/* The helper thread of file operations; shared with it under Lock. */
struct Files {
    tuzplatformmutex Lock;
    tuzplatformcond Cond;
    Op *QueueHead, *QueueTail;
    Op *DoneHead, *DoneTail;
    bool Stop;
    int Event;
    xthread *Thread;
};

struct Iocp {
    xnetport *Port;
    tuzplatformpoller Poller;
    char EventTag, TimerTag; /* addresses that tag the eventfd and timerfd */
    bool HighRes;
    bool TimerArmed;
    double ArmedDeadline;
    Op *Active;
    Op **Buckets;
    size_t BucketCount, BucketLimit, ActiveCount;
    Op *DoneHead, *DoneTail;
    bool SkippedPoll; /* the last wait reported finished records without polling */
    Op *Cache[4];
    uint32_t CacheCount[4];
    Sock *Socks;
    Files *Helper;
};

Iocp *stateOf(xnetport *port) { return static_cast<Iocp *>(port->State); }

using tuz::platform::wouldBlock;

bool readSide(xnetporteventtype type)
{
    switch (type) {
    case XNET_PORT_EVENT_ACCEPT:
    case XNET_PORT_EVENT_READ_PROBE:
    case XNET_PORT_EVENT_RECV:
    case XNET_PORT_EVENT_RECV_FROM:
    case XNET_PORT_EVENT_RECV_MSG:
        return true;
    default:
        return false;
    }
}

bool fileOp(xnetporteventtype type)
{
    return type == XNET_PORT_EVENT_FILE_READ || type == XNET_PORT_EVENT_FILE_WRITE;
}

size_t bucketOf(uint64_t id, size_t count)
{
    return (size_t)(tuz::mix64(id) & (count - 1));
}

/* ---- records ------------------------------------------------------------ */

xnetdgrammeta *metaOf(const Op *op)
{
    return reinterpret_cast<xnetdgrammeta *>(op->Control + TUZ_NET_CONTROL_RECEIVE);
}

constexpr size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

Op *recordTake(Iocp *st, xnetporteventtype type, size_t spans)
{
    size_t need = align8(sizeof(Op)) + spans * sizeof(xnetwspan);
    bool message = type == XNET_PORT_EVENT_RECV_MSG || type == XNET_PORT_EVENT_SEND_MSG;
    if (message)
        need += TUZ_NET_CONTROL_RECEIVE;
    if (type == XNET_PORT_EVENT_RECV_MSG)
        need += align8(sizeof(xnetdgrammeta));
    uint8_t cls = kUncached;
    for (uint8_t c = 0; c < 4; c++)
        if (need <= kClassSizes[c]) {
            cls = c;
            break;
        }
    size_t size = cls == kUncached ? need : kClassSizes[cls];
    void *memory;
    if (cls != kUncached && st->Cache[cls]) {
        Op *cached = st->Cache[cls];
        st->Cache[cls] = cached->Link;
        st->CacheCount[cls]--;
        memory = cached;
    } else {
        memory = tuzMallocAt(size, TUZ_HERE);
        if (!memory)
            return nullptr;
    }
    memset(memory, 0, size);
    Op *op = new (memory) Op{};
    op->RecordSize = (uint32_t)size;
    op->Class = cls;
    op->Type = (uint8_t)type;
    uint8_t *tail = static_cast<uint8_t *>(memory) + align8(sizeof(Op));
    op->Spans = reinterpret_cast<xnetwspan *>(tail);
    tail += spans * sizeof(xnetwspan);
    if (message)
        op->Control = tail;
    return op;
}

void recordGive(Iocp *st, Op *op)
{
    uint8_t cls = op->Class;
    if (cls != kUncached && st->CacheCount[cls] < st->Port->OperationCache) {
        op->Link = st->Cache[cls];
        st->Cache[cls] = op;
        st->CacheCount[cls]++;
        return;
    }
    tuzFree(op);
}

/* ---- Id table and the active list ------------------------------------------ */

Op *find(Iocp *st, uint64_t id)
{
    for (Op *op = st->Buckets[bucketOf(id, st->BucketCount)]; op; op = op->HashNext)
        if (op->Id == id)
            return op;
    return nullptr;
}

void hashInsert(Op **buckets, size_t count, Op *op)
{
    Op **head = &buckets[bucketOf(op->Id, count)];
    op->HashPrev = nullptr;
    op->HashNext = *head;
    if (*head)
        (*head)->HashPrev = op;
    *head = op;
}

bool grow(Iocp *st)
{
    if (st->BucketCount * 2 >= st->ActiveCount + 1 || st->BucketCount >= st->BucketLimit)
        return true;
    size_t count = st->BucketCount * 2 < st->BucketLimit ? st->BucketCount * 2 : st->BucketLimit;
    auto **buckets = static_cast<Op **>(tuzCallocAt(count, sizeof(Op *), TUZ_HERE));
    if (!buckets)
        return false;
    for (Op *op = st->Active; op; op = op->Next)
        hashInsert(buckets, count, op);
    tuzFree(st->Buckets);
    st->Buckets = buckets;
    st->BucketCount = count;
    return true;
}

void activate(Iocp *st, Op *op)
{
    op->Prev = nullptr;
    op->Next = st->Active;
    if (st->Active)
        st->Active->Prev = op;
    st->Active = op;
    hashInsert(st->Buckets, st->BucketCount, op);
    st->ActiveCount++;
}

void deactivate(Iocp *st, Op *op)
{
    if (op->Prev)
        op->Prev->Next = op->Next;
    else
        st->Active = op->Next;
    if (op->Next)
        op->Next->Prev = op->Prev;
    if (op->HashPrev)
        op->HashPrev->HashNext = op->HashNext;
    else
        st->Buckets[bucketOf(op->Id, st->BucketCount)] = op->HashNext;
    if (op->HashNext)
        op->HashNext->HashPrev = op->HashPrev;
    st->ActiveCount--;
}

/* ---- finishing ------------------------------------------------------------- */

void parkDone(Iocp *st, Op *op)
{
    op->State = OpState::Done;
    op->Side = nullptr;
    op->Link = nullptr;
    if (st->DoneTail)
        st->DoneTail->Link = op;
    else
        st->DoneHead = op;
    st->DoneTail = op;
}

void settle(Op *op, xnetresult result, uint32_t flags = 0, uint32_t code = 0)
{
    op->Result = (int8_t)result;
    op->Flags |= flags;
    op->SystemCode = code;
    if (op->Type == XNET_PORT_EVENT_CONNECT && op->Socket)
        op->Socket->ConnectActive = 0;
}

void settleError(Op *op, uint32_t code) { settle(op, XNET_RESULT_ERROR, XNET_PORT_EVENT_ERROR, code); }

void settleCancelled(Op *op) { settle(op, XNET_RESULT_CANCELLED, 0, TUZ_SYSERR_OPERATION_ABORTED); }

/* ---- socket sides ------------------------------------------------------------ */

void sideAppend(Op **head, Op **tail, Op *op)
{
    op->Link = nullptr;
    if (*tail)
        (*tail)->Link = op;
    else
        *head = op;
    *tail = op;
}

bool sideRemove(Op **head, Op **tail, Op *op)
{
    Op *prev = nullptr;
    for (Op *at = *head; at; prev = at, at = at->Link) {
        if (at != op)
            continue;
        if (prev)
            prev->Link = op->Link;
        else
            *head = op->Link;
        if (*tail == op)
            *tail = prev;
        return true;
    }
    return false;
}

tuzplatformmsg messageOf(Op *op, bool named, size_t control)
{
    tuzplatformmsg m = {};
    m.Spans = tuz::net::platformSpans(op->Spans + op->SpanAt);
    m.Count = op->SpanCount - op->SpanAt;
    if (named) {
        m.Name = op->Native;
        m.NameSize = op->NativeSize ? op->NativeSize : sizeof op->Native;
    }
    if (control) {
        m.Control = op->Control;
        m.ControlSize = control;
    }
    return m;
}

/* Each perform returns true when the operation has its result, false when
 * its side must wait for readiness. A would-block clears the side's hint;
 * any other failure is the operation's result. */
bool failure(Sock *k, Op *op, const tuzsyserr &err, bool read)
{
    uint32_t code = err.Code;
    if (wouldBlock(code)) {
        (read ? k->Readable : k->Writable) = false;
        return false;
    }
    settleError(op, code);
    return true;
}

bool performAccept(Sock *k, Op *op)
{
    xnetsocket *listener = k->Socket;
    size_t size = sizeof op->Native;
    int fd = -1;
    tuzsyserr err = tuzPlatformSocketAccept(listener->Handle, true, &fd, op->Native, &size);
    if (err.Code)
        return failure(k, op, err, true);
    tuzsockaddrread read = tuzPlatformSockaddrRead(&op->Address, op->Native, size);
    if (read != TUZ_SOCKADDR_OK) {
        tuzPlatformSocketClose(fd);
        settleError(op, read == TUZ_SOCKADDR_FAMILY ? TUZ_SYSERR_WSA_FAMILY_NOT_SUPPORTED : TUZ_SYSERR_WSA_FAULT);
        return true;
    }
    /* The wait reports no error: keep the caller's current error. */
    xnetsocket *accepted;
    {
        TuzErrorAside aside;
        accepted = tuzNetSocketWrap(fd, listener->Family, XNET_SOCKET_STREAM, listener->OpenFlags);
    }
    if (!accepted) {
        settleError(op, TUZ_SYSERR_NOT_ENOUGH_MEMORY);
        return true;
    }
    accepted->KernelNonblock = 1; /* accept4(SOCK_NONBLOCK) */
    op->Accepted = accepted;
    settle(op, XNET_RESULT_OK);
    return true;
}

bool performProbe(Sock *k, Op *op)
{
    uint8_t byte;
    xnetwspan one = {&byte, 1};
    tuzplatformmsg m = {tuz::net::platformSpans(&one), 1, nullptr, 0, nullptr, 0, 0};
    size_t n = 0;
    tuzsyserr err = tuzPlatformSocketRecvMsg(k->Socket->Handle, &m,
                                       TUZ_PLATFORM_IO_DONTWAIT | TUZ_PLATFORM_IO_PEEK | TUZ_PLATFORM_IO_STREAM, &n);
    if (err.Code)
        return failure(k, op, err, true);
    settle(op, XNET_RESULT_OK, n ? XNET_PORT_EVENT_READ : XNET_PORT_EVENT_READ | XNET_PORT_EVENT_HANGUP);
    return true;
}

bool performRecv(Sock *k, Op *op)
{
    bool named = op->Type != XNET_PORT_EVENT_RECV;
    bool message = op->Type == XNET_PORT_EVENT_RECV_MSG;
    tuzplatformmsg m = messageOf(op, named, message ? TUZ_NET_CONTROL_RECEIVE : 0);
    size_t n = 0;
    bool stream = k->Socket->Type == XNET_SOCKET_STREAM;
    tuzsyserr err = tuzPlatformSocketRecvMsg(k->Socket->Handle, &m,
                                       TUZ_PLATFORM_IO_DONTWAIT | (stream ? TUZ_PLATFORM_IO_STREAM : 0u), &n);
    if (err.Code)
        return failure(k, op, err, true);
    op->Progress = n;
    if (stream) {
        if (n == 0)
            settle(op, XNET_RESULT_CLOSED, XNET_PORT_EVENT_EOF);
        else
            settle(op, XNET_RESULT_OK);
        /* Fewer bytes than offered: the queue was empty, and bytes that
         * arrive from now on raise a new edge. */
        if (n && n < op->Total && !k->ReadToEnd)
            k->Readable = false;
        return true;
    }
    bool cut = m.Flags & TUZ_PLATFORM_MSG_TRUNC;
    if (cut && n == 0)
        op->Progress = op->Total;
    if (named) {
        op->Address = {};
        tuzsockaddrread read = m.NameSize ? tuzPlatformSockaddrRead(&op->Address, op->Native, m.NameSize)
                                          : TUZ_SOCKADDR_OK;
        if (read != TUZ_SOCKADDR_OK) {
            settleError(op, read == TUZ_SOCKADDR_FAMILY ? TUZ_SYSERR_WSA_FAMILY_NOT_SUPPORTED : TUZ_SYSERR_WSA_FAULT);
            return true;
        }
    }
    if (message)
        tuzNetDgramMetaDecode(k->Socket, metaOf(op), op->Control, m.ControlSize, m.Flags);
    settle(op, cut ? XNET_RESULT_TRUNCATED : XNET_RESULT_OK);
    return true;
}

/* Moves the send cursor past n bytes. */
void advance(Op *op, size_t n)
{
    while (n && op->SpanAt < op->SpanCount) {
        xnetwspan &s = op->Spans[op->SpanAt];
        if (n < s.Size) {
            s.Data += n;
            s.Size -= n;
            return;
        }
        n -= s.Size;
        op->SpanAt++;
    }
}

bool performSend(Sock *k, Op *op)
{
    bool named = op->Type != XNET_PORT_EVENT_SEND && op->NativeSize;
    bool stream = k->Socket->Type == XNET_SOCKET_STREAM;
    // The end that follows the last bytes flushes the segment held back here
    // and rides in it.
    uint32_t mode = TUZ_PLATFORM_IO_DONTWAIT | (op->Last && stream ? TUZ_PLATFORM_IO_MORE : 0u);
    for (;;) {
        tuzplatformmsg m = messageOf(op, named, op->ControlSize);
        size_t n = 0;
        tuzsyserr err = tuzPlatformSocketSendMsg(k->Socket->Handle, &m, mode, &n);
        if (err.Code)
            return failure(k, op, err, false);
        op->Progress += n;
        if (!stream || op->Progress >= op->Total) {
            settle(op, XNET_RESULT_OK);
            return true;
        }
        advance(op, n);
    }
}

bool performSendFile(Sock *k, Op *op)
{
    // Spans before the file go first, held back from a segment of their own.
    while (op->SpanAt < op->SpanCount) {
        tuzplatformmsg m = messageOf(op, false, 0);
        size_t n = 0;
        tuzsyserr err =
            tuzPlatformSocketSendMsg(k->Socket->Handle, &m, TUZ_PLATFORM_IO_DONTWAIT | TUZ_PLATFORM_IO_MORE, &n);
        if (err.Code)
            return failure(k, op, err, false);
        op->Progress += n;
        advance(op, n);
    }
    while (op->Progress < op->Total) {
        size_t n = 0;
        tuzsyserr err = tuzPlatformSocketSendFile(k->Socket->Handle, op->File, &op->Offset, op->Total - op->Progress, &n);
        if (err.Code)
            return failure(k, op, err, false);
        if (n == 0)
            break; /* the file ended early: the bytes sent are the result */
        op->Progress += n;
    }
    settle(op, XNET_RESULT_OK);
    return true;
}

bool performConnect(Sock *k, Op *op)
{
    int fd = k->Socket->Handle;
    if (!op->Started) {
        op->Started = true;
        tuzsyserr err = tuzPlatformSocketConnect(fd, op->Native, op->NativeSize);
        if (err.Code)
            return failure(k, op, err, false);
        settle(op, XNET_RESULT_OK);
        return true;
    }
    tuzplatformconnect state;
    tuzsyserr failure = {};
    if (tuzsyserr err = tuzPlatformSocketConnectState(fd, &state, &failure); err.Code) {
        settleError(op, err.Code);
        return true;
    }
    if (state == TUZ_PLATFORM_CONNECTING) {
        k->Writable = false;
        return false;
    }
    if (state == TUZ_PLATFORM_CONNECTED)
        settle(op, XNET_RESULT_OK);
    else
        settleError(op, failure.Code);
    return true;
}

bool perform(Sock *k, Op *op)
{
    switch (op->Type) {
    case XNET_PORT_EVENT_ACCEPT: return performAccept(k, op);
    case XNET_PORT_EVENT_READ_PROBE: return performProbe(k, op);
    case XNET_PORT_EVENT_RECV:
    case XNET_PORT_EVENT_RECV_FROM:
    case XNET_PORT_EVENT_RECV_MSG: return performRecv(k, op);
    case XNET_PORT_EVENT_CONNECT: return performConnect(k, op);
    case XNET_PORT_EVENT_SEND_FILE: return performSendFile(k, op);
    default: return performSend(k, op);
    }
}

/* Performs queued operations of one side in order while it is ready. A
 * fresh edge of a stream settles the probes at its head without peeking:
 * epoll computes the mask when it reports, so a read bit with no end, error
 * or mark ever seen means bytes are queued. */
void pump(Iocp *st, Sock *k, bool read, bool fresh = false)
{
    Op **head = read ? &k->ReadHead : &k->WriteHead;
    Op **tail = read ? &k->ReadTail : &k->WriteTail;
    bool *ready = read ? &k->Readable : &k->Writable;
    while (*head && *ready) {
        Op *op = *head;
        if (fresh && op->Type == XNET_PORT_EVENT_READ_PROBE) {
            settle(op, XNET_RESULT_OK, XNET_PORT_EVENT_READ);
        } else if (k->Unreported && op->Type == XNET_PORT_EVENT_READ_PROBE) {
            break;
        } else {
            fresh = false; /* a receive may take what the edge announced */
            if (!perform(k, op))
                break;
        }
        *head = op->Link;
        if (!*head)
            *tail = nullptr;
        parkDone(st, op);
    }
}

void dispatch(Iocp *st, Sock *k, uint32_t events)
{
    if (events & (TUZ_POLL_READ_END | TUZ_POLL_URGENT | TUZ_POLL_ERROR | TUZ_POLL_HANGUP))
        k->ReadToEnd = true;
    bool first = k->Unreported;
    k->Unreported = false;
    if (events & (TUZ_POLL_READ | TUZ_POLL_ERROR | TUZ_POLL_HANGUP)) {
        bool fresh = (first || !k->Readable) && !k->ReadToEnd && k->Socket->Type == XNET_SOCKET_STREAM;
        k->Readable = true;
        pump(st, k, true, fresh);
    }
    if (events & (TUZ_POLL_WRITE | TUZ_POLL_ERROR | TUZ_POLL_HANGUP)) {
        k->Writable = true;
        pump(st, k, false);
    }
}

/* Cancels every queued operation of a side (they end CANCELLED). */
void cancelSide(Iocp *st, Op **head, Op **tail)
{
    while (Op *op = *head) {
        *head = op->Link;
        settleCancelled(op);
        parkDone(st, op);
    }
    *tail = nullptr;
}

Sock *attach(Iocp *st, xnetsocket *socket, cstr op)
{
    constexpr cstr message = "associating socket with IOCP failed";
    if (!socket->KernelNonblock) {
        if (tuzsyserr err = tuzPlatformSocketSetNonblock(socket->Handle, true); err.Code) {
            tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_SUBMIT, op, message, err);
            return nullptr;
        }
        socket->KernelNonblock = 1;
    }
    auto *k = static_cast<Sock *>(tuzCallocAt(1, sizeof(Sock), TUZ_HERE));
    if (!k)
        return nullptr;
    k->Owner = st;
    k->Socket = socket;
    k->Readable = k->Writable = true;
    k->Unreported = socket->Type == XNET_SOCKET_STREAM;
    if (tuzsyserr err = tuzPlatformPollerAdd(&st->Poller, socket->Handle, k); err.Code) {
        tuzFree(k);
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_SUBMIT, op, message, err);
        return nullptr;
    }
    k->Next = st->Socks;
    if (st->Socks)
        st->Socks->Prev = k;
    st->Socks = k;
    socket->PortSerial = st->Port->Serial;
    socket->PortLink = k;
    return k;
}

/* Leaves the epoll set and ends everything still queued on the socket. */
void detach(Iocp *st, Sock *k)
{
    cancelSide(st, &k->ReadHead, &k->ReadTail);
    cancelSide(st, &k->WriteHead, &k->WriteTail);
    tuzPlatformPollerRemove(&st->Poller, k->Socket->Handle);
    k->Socket->PortLink = nullptr;
    if (k->Prev)
        k->Prev->Next = k->Next;
    else
        st->Socks = k->Next;
    if (k->Next)
        k->Next->Prev = k->Prev;
    tuzFree(k);
}

/* ---- file helper --------------------------------------------------------- */

/* Picks up after whatever a cached read already moved (Progress). */
void fileRun(Op *op)
{
    size_t done = 0;
    xnetwspan &span = op->Spans[0];
    size_t from = op->Progress;
    uint8_t *data = static_cast<uint8_t *>(span.Data) + from;
    int64_t offset = op->Offset + (int64_t)from;
    tuzsyserr err = op->Type == XNET_PORT_EVENT_FILE_READ
                  ? tuzPlatformFileReadFullAt(op->File, data, span.Size - from, offset, &done)
                  : tuzPlatformFileWriteFullAt(op->File, data, span.Size - from, offset, &done);
    op->Progress = from + done;
    if (err.Code)
        settleError(op, err.Code);
    else
        settle(op, XNET_RESULT_OK);
}

/* Under the helper's lock: hands a record back and wakes the port. */
void fileFinished(Files *f, Op *op)
{
    op->State = OpState::FileDone;
    op->Link = nullptr;
    if (f->DoneTail)
        f->DoneTail->Link = op;
    else
        f->DoneHead = op;
    f->DoneTail = op;
    tuzPlatformEventSignal(f->Event);
}

int32_t fileMain(ptr data)
{
    auto *f = static_cast<Files *>(data);
    tuzPlatformMutexLock(&f->Lock);
    for (;;) {
        while (!f->Stop && !f->QueueHead) {
            tuzsyserr err = {};
            tuzPlatformCondWait(&f->Cond, &f->Lock, kTuzPlatformInfinite, &err);
        }
        if (f->Stop)
            break;
        Op *op = f->QueueHead;
        f->QueueHead = op->Link;
        if (!f->QueueHead)
            f->QueueTail = nullptr;
        op->State = OpState::FileRunning;
        tuzPlatformMutexUnlock(&f->Lock);

        fileRun(op);

        tuzPlatformMutexLock(&f->Lock);
        fileFinished(f, op);
    }
    tuzPlatformMutexUnlock(&f->Lock);
    return 0;
}

Files *helper(Iocp *st, cstr op)
{
    if (st->Helper)
        return st->Helper;
    auto *f = static_cast<Files *>(tuzCallocAt(1, sizeof(Files), TUZ_HERE));
    if (!f)
        return nullptr;
    f->Event = st->Poller.Event;
    tuzsyserr err = tuzPlatformMutexInit(&f->Lock);
    if (!err.Code && (err = tuzPlatformCondInit(&f->Cond)).Code)
        tuzPlatformMutexDestroy(&f->Lock);
    if (err.Code) {
        tuzFree(f);
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_SUBMIT, op, "starting the file I/O thread failed", err);
        return nullptr;
    }
    f->Thread = tuzThreadCreate(fileMain, f, 0);
    if (!f->Thread) {
        tuzPlatformCondDestroy(&f->Cond);
        tuzPlatformMutexDestroy(&f->Lock);
        tuzFree(f);
        return nullptr;
    }
    st->Helper = f;
    return f;
}

/* Moves finished file operations to the finished queue. */
void filesCollect(Iocp *st)
{
    Files *f = st->Helper;
    if (!f)
        return;
    Op *head;
    {
        TuzPlatformLockGuard guard(&f->Lock);
        head = f->DoneHead;
        f->DoneHead = f->DoneTail = nullptr;
    }
    while (head) {
        Op *next = head->Link;
        parkDone(st, head);
        head = next;
    }
}

/* Cancels what has not started, waits for the running operation, stops
 * the thread and collects every record. */
void filesStop(Iocp *st)
{
    Files *f = st->Helper;
    if (!f)
        return;
    {
        TuzPlatformLockGuard guard(&f->Lock);
        while (Op *op = f->QueueHead) {
            f->QueueHead = op->Link;
            settleCancelled(op);
            fileFinished(f, op);
        }
        f->QueueTail = nullptr;
        f->Stop = true;
        tuzPlatformCondBroadcast(&f->Cond);
    }
    tuzThreadWait(f->Thread);
    tuzThreadDestroy(f->Thread);
    filesCollect(st);
    tuzPlatformCondDestroy(&f->Cond);
    tuzPlatformMutexDestroy(&f->Lock);
    tuzFree(f);
    st->Helper = nullptr;
}

/* ---- timer ------------------------------------------------------------------- */

int clampMs(int64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms; }

/* The epoll time-out for a wait of ms milliseconds: a positive wait arms the
 * timerfd at its deadline (kept while later waits ask for later deadlines)
 * and waits without limit. */
int waitTimeout(Iocp *st, int64_t ms)
{
    if (ms <= 0)
        return ms < 0 ? -1 : 0;
    if (!st->HighRes)
        return clampMs(ms);
    double now;
    {
        TuzErrorAside aside;
        now = tuzTimer();
    }
    if (!(now == now))
        return clampMs(ms);
    double deadline = now + (double)ms / 1000.0;
    if (st->TimerArmed && deadline >= st->ArmedDeadline)
        return -1;
    if (tuzPlatformTimerArm(st->Poller.Timer, deadline).Code) {
        st->HighRes = false;
        tuzNetIocpDisarm(st->Port);
        return clampMs(ms);
    }
    st->TimerArmed = true;
    st->ArmedDeadline = deadline;
    return -1;
}

/* ---- backend operations --------------------------------------------------- */

bool iocpCreate(xnetport *port)
{
    auto *st = static_cast<Iocp *>(tuzCallocAt(1, sizeof(Iocp), TUZ_HERE));
    if (!st)
        return false;
    st->Port = port;
    st->BucketCount = kFirstBuckets;
    size_t limit = port->OperationLimit < 65536 ? port->OperationLimit : 65536;
    st->BucketLimit = kFirstBuckets;
    while (st->BucketLimit < limit)
        st->BucketLimit *= 2;
    st->Buckets = static_cast<Op **>(tuzCallocAt(st->BucketCount, sizeof(Op *), TUZ_HERE));
    if (!st->Buckets) {
        tuzFree(st);
        return false;
    }
    if (tuzsyserr err = tuzPlatformPollerOpen(&st->Poller, &st->EventTag, &st->TimerTag); err.Code) {
        tuzFree(st->Buckets);
        tuzFree(st);
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_CREATE, "create-port", "creating IOCP failed", err);
        return false;
    }
    st->HighRes = true;
    port->State = st;
    return true;
}

bool iocpDestroy(xnetport *port)
{
    Iocp *st = stateOf(port);
    filesStop(st);
    while (st->Socks)
        detach(st, st->Socks);
    while (Op *op = st->DoneHead) {
        st->DoneHead = op->Link;
        if (op->Accepted)
            tuzNetSocketClose(op->Accepted);
        deactivate(st, op);
        tuzFree(op);
    }
    /* Nothing else can be active: every record was queued on a socket, the
     * helper or the finished queue. */
    assert(st->ActiveCount == 0);
    tuzNetIocpDisarm(port);
    tuzPlatformPollerClose(&st->Poller);
    for (Op *&head : st->Cache)
        while (Op *op = head) {
            head = op->Link;
            tuzFree(op);
        }
    tuzFree(st->Buckets);
    tuzFree(st);
    port->State = nullptr;
    return true;
}

bool iocpSubmit(xnetport *port, const xnetportsubmission *s)
{
    Iocp *st = stateOf(port);
    cstr tag = s->Operation;
    if (st->ActiveCount >= port->OperationLimit) {
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_PORT_SUBMIT, tag, "network completion operation limit reached");
        return false;
    }
    if (find(st, s->Id)) {
        tuzNetRaise(XERR_EXISTS, XNET_ERROR_PORT_SUBMIT, tag, "network completion operation id is already active");
        return false;
    }
    xnetsocket *socket = s->Socket;
    if (s->Type == XNET_PORT_EVENT_CONNECT && socket->ConnectActive) {
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_PORT_SUBMIT, tag, "socket already has an active connect");
        return false;
    }
    if (socket && socket->PortSerial && socket->PortSerial != port->Serial) {
        tuzNetRaise(XERR_EXISTS, XNET_ERROR_PORT_SUBMIT, tag, "socket is already associated with another IOCP");
        return false;
    }
    if (!grow(st))
        return false;
    Op *op = recordTake(st, s->Type, s->SpanCount);
    if (!op)
        return false;
    op->Socket = socket;
    op->Id = s->Id;
    op->User = s->User;
    op->Total = s->Total;
    op->SpanCount = (uint32_t)tuzNetSocketVectorToWsa(s->Spans, s->SpanCount, op->Spans);
    op->File = s->File;
    op->Offset = s->Offset;
    op->Last = s->Last;
    if (s->Remote) {
        if (!tuzPlatformSockaddrSize(s->Remote->Family)) {
            recordGive(st, op);
            tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, tag, "invalid native network operation address");
            return false;
        }
        op->Address = tuz::net::platformAddr(*s->Remote);
        op->NativeSize = (uint32_t)tuzPlatformSockaddrSize(s->Remote->Family);
        tuzPlatformSockaddrWrite(&op->Address, op->Native);
    }
    if (s->Control) {
        size_t length = 0;
        if (!tuzNetDgramControlEncode(socket, s->Control, s->Total, op->Control, TUZ_NET_CONTROL_RECEIVE,
                                      &length, XNET_ERROR_PORT_SUBMIT, tag)) {
            recordGive(st, op);
            return false;
        }
        op->ControlSize = (uint32_t)length;
    }
    if (fileOp(s->Type)) {
        /* A read the page cache can answer finishes here and is reported by
         * the next wait, like a socket call that did not block; only the
         * rest goes through the helper thread. */
        size_t cached = 0;
        if (s->Type == XNET_PORT_EVENT_FILE_READ && op->SpanCount == 1 && op->Spans[0].Size <= kInlineReadMax &&
            tuzPlatformFileReadCachedAt(op->File, op->Spans[0].Data, op->Spans[0].Size, op->Offset, &cached)) {
            activate(st, op);
            op->Progress = cached;
            settle(op, XNET_RESULT_OK);
            parkDone(st, op);
            return true;
        }
        Files *f = helper(st, tag);
        if (!f) {
            recordGive(st, op);
            return false;
        }
        activate(st, op);
        op->Progress = cached;
        TuzPlatformLockGuard guard(&f->Lock);
        op->State = OpState::FileQueued;
        if (f->QueueTail)
            f->QueueTail->Link = op;
        else
            f->QueueHead = op;
        f->QueueTail = op;
        tuzPlatformCondSignal(&f->Cond);
        return true;
    }
    Sock *k = static_cast<Sock *>(socket->PortLink);
    if (!k && !(k = attach(st, socket, tag))) {
        recordGive(st, op);
        return false;
    }
    activate(st, op);
    if (s->Type == XNET_PORT_EVENT_CONNECT)
        socket->ConnectActive = 1;
    if (s->Type == XNET_PORT_EVENT_SEND && op->Total == 0 && socket->Type == XNET_SOCKET_STREAM) {
        settle(op, XNET_RESULT_OK); /* nothing to write */
        parkDone(st, op);
        return true;
    }
    op->State = OpState::Queued;
    op->Side = k;
    bool read = readSide(s->Type);
    if (read)
        sideAppend(&k->ReadHead, &k->ReadTail, op);
    else
        sideAppend(&k->WriteHead, &k->WriteTail, op);
    if ((read ? k->ReadHead : k->WriteHead) == op)
        pump(st, k, read);
    return true;
}

bool iocpCancel(xnetport *port, uint64_t id)
{
    Iocp *st = stateOf(port);
    Op *op = find(st, id);
    if (!op) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_PORT_CANCEL, "cancel", "network completion operation id was not found");
        return false;
    }
    if (fileOp((xnetporteventtype)op->Type)) {
        /* The helper thread moves queued file records: decide under its lock.
         * Without a helper the record was a cached read, finished already. */
        Files *f = st->Helper;
        if (!f)
            return true;
        TuzPlatformLockGuard guard(&f->Lock);
        if (op->State == OpState::FileQueued) {
            Op *tail = f->QueueTail;
            sideRemove(&f->QueueHead, &tail, op);
            f->QueueTail = tail;
            settleCancelled(op);
            fileFinished(f, op);
        }
    } else if (op->State == OpState::Queued) {
        Sock *k = op->Side;
        bool read = readSide((xnetporteventtype)op->Type);
        bool wasHead = (read ? k->ReadHead : k->WriteHead) == op;
        if (read)
            sideRemove(&k->ReadHead, &k->ReadTail, op);
        else
            sideRemove(&k->WriteHead, &k->WriteTail, op);
        settleCancelled(op);
        parkDone(st, op);
        if (wasHead)
            pump(st, k, read);
    }
    /* A finished or running operation keeps its real outcome. */
    return true;
}

void fill(xnetportevent *e, const Op *op)
{
    tuz::net::eventClear(e);
    e->Type = (xnetporteventtype)op->Type;
    e->Flags = op->Flags;
    e->Result = (xnetresult)op->Result;
    e->SystemCode = op->SystemCode;
    e->Bytes = op->Progress;
    e->Id = op->Id;
    e->Socket = op->Socket;
    e->User = op->User;
    switch (op->Type) {
    case XNET_PORT_EVENT_ACCEPT:
        e->Accepted = op->Accepted;
        e->Address = tuz::net::netAddr(op->Address);
        e->Bytes = 0;
        break;
    case XNET_PORT_EVENT_RECV_MSG:
        e->Meta = *metaOf(op);
        e->Address = tuz::net::netAddr(op->Address);
        break;
    case XNET_PORT_EVENT_RECV_FROM:
    case XNET_PORT_EVENT_CONNECT:
    case XNET_PORT_EVENT_SEND_TO:
    case XNET_PORT_EVENT_SEND_MSG:
        e->Address = tuz::net::netAddr(op->Address);
        break;
    default:
        break;
    }
    if (op->Type == XNET_PORT_EVENT_CONNECT || op->Type == XNET_PORT_EVENT_READ_PROBE)
        e->Bytes = 0;
}

xnetresult iocpWait(xnetport *port, xnetportevent *events, size_t capacity, int64_t timeoutMs, size_t *count)
{
    Iocp *st = stateOf(port);
    *count = 0;
    bool poll = true;
    int64_t ms = timeoutMs;
    if (st->DoneHead) {
        /* Report finished records first, but poll on every other wait so
         * that ready sockets are never starved by immediate completions. */
        if (!st->SkippedPoll)
            poll = false;
        ms = 0;
    }
    st->SkippedPoll = !poll;
    if (poll) {
        constexpr size_t kBatch = 64;
        tuzplatformready ready[kBatch];
        size_t got = 0;
        if (tuzsyserr err = tuzPlatformPollerWait(&st->Poller, ready, kBatch, waitTimeout(st, ms), &got); err.Code) {
            tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_WAIT, "wait", "waiting on IOCP failed", err);
            return XNET_RESULT_ERROR;
        }
        for (size_t i = 0; i < got; i++) {
            void *tag = ready[i].Tag;
            if (tag == &st->EventTag) {
                tuzPlatformEventDrain(st->Poller.Event);
                filesCollect(st);
            } else if (tag == &st->TimerTag) {
                tuzNetIocpDisarm(port);
            } else {
                dispatch(st, static_cast<Sock *>(tag), ready[i].Events);
            }
        }
    }
    size_t n = 0;
    while (n < capacity && st->DoneHead) {
        Op *op = st->DoneHead;
        st->DoneHead = op->Link;
        if (!st->DoneHead)
            st->DoneTail = nullptr;
        fill(&events[n++], op);
        deactivate(st, op);
        recordGive(st, op);
    }
    *count = n;
    return XNET_RESULT_OK;
}

bool iocpWake(xnetport *port)
{
    if (tuzsyserr err = tuzPlatformEventSignal(stateOf(port)->Poller.Event); err.Code) {
        tuz::net::raiseSystemFailure(XERR_NONE, XNET_ERROR_PORT_POST, "wake", "posting IOCP wake packet failed", err);
        return false;
    }
    return true;
}

}  // namespace

namespace tuz::net {

void portSocketClosing(xnetsocket *socket)
{
    auto *k = static_cast<Sock *>(socket->PortLink);
    detach(k->Owner, k);
}

constexpr PortBackend kIocpBackend = {
    .Name = "iocp",
    .Backend = XNET_PORT_IOCP,
    .Caps = 0xDF2,
    .Create = iocpCreate,
    .Destroy = iocpDestroy,
    .Watch = nullptr,
    .Unwatch = nullptr,
    .Submit = iocpSubmit,
    .Cancel = iocpCancel,
    .Wait = iocpWait,
    .Wake = iocpWake,
};

const PortBackend *iocpBackend() { return &kIocpBackend; }

}  // namespace tuz::net

extern "C" bool tuzNetIocpDisarm(xnetport *port)
{
    Iocp *st = stateOf(port);
    if (st->TimerArmed) {
        if (tuzPlatformTimerDisarm(st->Poller.Timer).Code)
            st->HighRes = false;
        st->TimerArmed = false;
    }
    return true;
}
