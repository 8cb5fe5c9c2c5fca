// The asynchronous adapter: submissions from any thread become nodes on one
// FIFO queue under the adapter's mutex and quota; the pump on the worker
// runs them through the owner-side peer operations in order per peer,
// stream and direction, settles their futures, and reports the PeerClose of
// closed peers only after their last operation settled.
#include "endpoint_internal.h"

#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>
#include <new>

namespace dasko::endpoint {

namespace {

constexpr cstr kDomain = "dasko-async";
constexpr int32_t kCodeRefused = 6;
constexpr int32_t kCodeQuota = 10;
constexpr uint32_t kTimeoutMaxMs = 600000;
constexpr uint64_t kLifetimeMaxUs = 600000000;
constexpr uint32_t kStoppingBurst = 64;
constexpr uint32_t kBlockedMax = 64;
constexpr uint32_t kClosesPerPass = 256;

enum OrderClass : uint8_t { kNoClass, kReadClass, kWriteClass, kDatagramReadClass, kDatagramWriteClass, kOpenClass };

struct Blocked {
    const daskopeer *Peer;
    uint32_t Stream;
    OrderClass Class;
};

void raise(xerrkind kind, int32_t code, cstr message)
{
    xerrordesc d{};
    d.Kind = kind;
    d.Code = code;
    d.Domain = kDomain;
    d.Operation = "submit";
    d.Message = message;
    xerror *err = tuzErrorBuild(&d);
    if (err)
        tuzSetErrorTake(err);
    else
        tuzSetErrorKind(XERR_MEMORY);
}

struct Lock {
    explicit Lock(AsyncAdapter *a) : A(a) { tuzMutexLock(&A->Mutex); }
    ~Lock() { tuzMutexUnlock(&A->Mutex); }
    AsyncAdapter *A;
};

bool isReadKind(uint32_t k)
{
    return k == DASKO_OPERATION_READ || k == DASKO_OPERATION_MESSAGE_READ || k == DASKO_OPERATION_DATAGRAM_READ;
}

bool isWriteKind(uint32_t k)
{
    return k == DASKO_OPERATION_WRITE || k == DASKO_OPERATION_MESSAGE_WRITE || k == DASKO_OPERATION_DATAGRAM_WRITE;
}

OrderClass orderClass(const AsyncNode *n, uint32_t *stream)
{
    *stream = n->Operation.Stream;
    switch (n->Operation.Kind) {
    case DASKO_OPERATION_READ:
    case DASKO_OPERATION_MESSAGE_READ:
        return kReadClass;
    case DASKO_OPERATION_WRITE:
    case DASKO_OPERATION_MESSAGE_WRITE:
    case DASKO_OPERATION_STREAM_FINISH:
        return kWriteClass;
    case DASKO_OPERATION_DATAGRAM_READ:
        *stream = 0;
        return kDatagramReadClass;
    case DASKO_OPERATION_DATAGRAM_WRITE:
        *stream = 0;
        return kDatagramWriteClass;
    case DASKO_OPERATION_STREAM_OPEN:
        *stream = 0;
        return kOpenClass;
    default:
        return kNoClass;
    }
}

// Kinds a queued SHUTDOWN holds back, and kinds that hold back a SHUTDOWN.
bool heldByShutdown(uint32_t k)
{
    return k == DASKO_OPERATION_WRITE || k == DASKO_OPERATION_MESSAGE_WRITE || k == DASKO_OPERATION_STREAM_OPEN ||
           k == DASKO_OPERATION_STREAM_FINISH || k == DASKO_OPERATION_DATAGRAM_WRITE || k == DASKO_OPERATION_SHUTDOWN;
}

bool holdsShutdown(uint32_t k)
{
    return k == DASKO_OPERATION_WRITE || k == DASKO_OPERATION_MESSAGE_WRITE || k == DASKO_OPERATION_STREAM_OPEN ||
           k == DASKO_OPERATION_STREAM_FINISH;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

void unlink(AsyncAdapter *a, AsyncNode *n)
{
    (n->Prev ? n->Prev->Next : a->Head) = n->Next;
    (n->Next ? n->Next->Prev : a->Tail) = n->Prev;
    n->Next = n->Prev = nullptr;
    n->Queued = false;
}

void freeNode(AsyncNode *n)
{
    daskopeer *peer = n->Peer;
    AsyncAdapter *a = peer->Endpoint->Async;
    if (n->Result.Error)
        tuzErrorFree(n->Result.Error);
    size_t charge = n->Charge;
    size_t total = sizeof(AsyncNode) + n->Payload;
    tuzSecureZeroRaw(n, total);
    tuzFree(n);
    {
        Lock lock(a);
        a->Counters.Retained--;
        a->Counters.RetainedBytes -= charge;
    }
    tuzRudpPeerDestroy(peer);
}

void releaseValue(ptr, ptr context) { freeNode(static_cast<AsyncNode *>(context)); }

const xerror *transportCause(daskoendpoint *e)
{
    return e->Retained ? e->Retained : tuzNetUdpError(e->Udp);
}

void complete(AsyncNode *n, bool cancelled)
{
    daskopeer *peer = n->Peer;
    daskoendpoint *e = peer->Endpoint;
    AsyncAdapter *a = e->Async;
    tuzCancelUnwatch(n->Watch);
    tuzCancelDestroy(n->Token);
    n->Watch = nullptr;
    n->Token = nullptr;
    {
        Lock lock(a);
        if (n->Counted)
            a->Counters.Pending--;
        n->Counted = false;
        uint64_t &counter = cancelled ? a->Counters.Cancelled : a->Counters.Completed;
        if (counter != UINT64_MAX)
            counter++;
    }
    xpromise *promise = n->Promise;
    n->Promise = nullptr;
    if (cancelled) {
        tuzPromiseCancel(promise);
        tuzPromiseDestroy(promise);
        freeNode(n);
        return;
    }
    daskooperationresult &r = n->Result;
    if (r.Result == DASKO_NO_MEMORY || r.Result == DASKO_IO_ERROR) {
        if (const xerror *cause = transportCause(e))
            r.Error = tuzErrorRef(cause);
    }
    if (isWriteKind(n->Operation.Kind))
        tuzSecureZeroRaw(n->buffer(), n->Payload);
    n->Operation.Data = nullptr;
    r.Data = isReadKind(n->Operation.Kind) && r.Result == DASKO_OK ? n->buffer() : nullptr;
    if (!tuzPromiseResolveOwned(promise, &n->Result, releaseValue, n)) {
        tuzClearError();
        freeNode(n);
    }
    tuzPromiseDestroy(promise);
}

void postTask(xnetworker *, ptr data);

// At most one post outstanding; it holds an endpoint reference.
bool post(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    {
        Lock lock(a);
        if (a->Posted)
            return true;
        if (e->State.load(std::memory_order_acquire) == DASKO_ENDPOINT_CLOSED)
            return false;
        a->Posted = true;
    }
    tuzRudpEndpointRef(e);
    if (tuzNetPost(e->Worker, &a->Post, postTask, e))
        return true;
    tuzClearError();
    {
        Lock lock(a);
        a->Posted = false;
    }
    tuzRudpEndpointDestroy(e);
    return false;
}

void postTask(xnetworker *, ptr data)
{
    auto *e = static_cast<daskoendpoint *>(data);
    {
        Lock lock(e->Async);
        e->Async->Posted = false;
    }
    daskoAsyncPump(e);
    daskoEndpointSchedule(e);
    daskoEndpointFinish(e, nullptr);
    tuzRudpEndpointDestroy(e);
}

void watchFired(ptr data)
{
    auto *n = static_cast<AsyncNode *>(data);
    daskoendpoint *e = n->Peer->Endpoint;
    bool wanted;
    {
        Lock lock(e->Async);
        wanted = n->Queued && !n->Claimed && !e->Async->Stopping.load(std::memory_order_acquire);
    }
    if (wanted)
        post(e);
}

daskoresult deadResult(daskoendpoint *e, const daskopeer *p)
{
    if (p->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED)
        return p->CloseReason;
    if (e->CloseReason != DASKO_OK)
        return e->CloseReason;
    if (e->Retained)
        return tuzErrorIs(e->Retained, XERR_MEMORY) ? DASKO_NO_MEMORY : DASKO_IO_ERROR;
    return DASKO_CANCELLED;
}

daskoresult run(AsyncNode *n, uint64_t now)
{
    daskopeer *p = n->Peer;
    const daskooperation &o = n->Operation;
    daskooperationresult &r = n->Result;
    switch (o.Kind) {
    case DASKO_OPERATION_READ:
        return tuzRudpPeerStreamRead(p, o.Stream, n->buffer(), o.Capacity, &r.Size);
    case DASKO_OPERATION_WRITE:
        return tuzRudpPeerStreamWrite(p, o.Stream, o.Data, o.Size, &r.Size);
    case DASKO_OPERATION_MESSAGE_READ:
        return tuzRudpPeerMessageRead(p, o.Stream, n->buffer(), o.Capacity, &r.Size);
    case DASKO_OPERATION_MESSAGE_WRITE: {
        daskoresult x = tuzRudpPeerMessageWrite(p, o.Stream, o.Data, o.Size);
        r.Size = x == DASKO_OK ? o.Size : 0;
        return x;
    }
    case DASKO_OPERATION_DATAGRAM_READ: {
        daskoresult x = tuzRudpPeerDatagramRead(p, n->buffer(), o.Capacity, &r.Datagram);
        r.Size = r.Datagram.Size;
        return x;
    }
    case DASKO_OPERATION_DATAGRAM_WRITE: {
        daskoresult x = daskoPeerCheck(p);
        if (x != DASKO_OK)
            return x;
        if (n->DatagramDeadlineUs && n->DatagramDeadlineUs <= now)
            return DASKO_TIMEOUT;
        x = tuzRudpSessionDatagramWrite(p->Session, o.Channel, o.Data, o.Size, now, n->DatagramDeadlineUs,
                                        &r.Sequence);
        daskoPeerSettle(p);
        r.Size = x == DASKO_OK ? o.Size : 0;
        return x;
    }
    case DASKO_OPERATION_STREAM_OPEN:
        return tuzRudpPeerStreamOpen(p, &o.StreamConfig, &r.Stream);
    case DASKO_OPERATION_STREAM_FINISH:
        return tuzRudpPeerStreamFinish(p, o.Stream);
    case DASKO_OPERATION_STREAM_STOP:
        return tuzRudpPeerStreamStop(p, o.Stream, o.Reason);
    case DASKO_OPERATION_STREAM_RESET:
        return tuzRudpPeerStreamReset(p, o.Stream, o.Reason);
    case DASKO_OPERATION_STREAM_RETIRE:
        return tuzRudpPeerStreamRetire(p, o.Stream);
    case DASKO_OPERATION_DATAGRAM_CONFIGURE:
        return tuzRudpPeerDatagramConfigure(p, &o.ChannelConfig);
    case DASKO_OPERATION_SHUTDOWN:
        return tuzRudpPeerShutdown(p, o.DrainTimeoutMs);
    case DASKO_OPERATION_ABORT:
        return tuzRudpPeerAbort(p);
    case DASKO_OPERATION_WAIT_WRITE_DONE: {
        daskostreamstate st;
        daskoresult x = tuzRudpPeerStreamState(p, o.Stream, &st);
        return x == DASKO_OK && !st.WriteDone ? DASKO_BACKPRESSURE : x;
    }
    }
    return DASKO_ARGUMENT;
}

bool isBlocked(const Blocked *blocked, uint32_t count, const daskopeer *p, uint32_t stream, OrderClass c)
{
    for (uint32_t i = 0; i < count; i++)
        if (blocked[i].Peer == p && blocked[i].Stream == stream && blocked[i].Class == c)
            return true;
    return false;
}

// The SHUTDOWN ordering against earlier queued nodes of the same peer;
// under the mutex.
bool shutdownWaits(const AsyncAdapter *a, const AsyncNode *n)
{
    uint32_t k = n->Operation.Kind;
    bool held = heldByShutdown(k), shutdown = k == DASKO_OPERATION_SHUTDOWN;
    if (!held)
        return false;
    for (const AsyncNode *m = a->Head; m && m != n; m = m->Next) {
        if (m->Peer != n->Peer)
            continue;
        if (m->Operation.Kind == DASKO_OPERATION_SHUTDOWN)
            return true;
        if (shutdown && holdsShutdown(m->Operation.Kind))
            return true;
    }
    return false;
}

bool peerHasQueued(const AsyncAdapter *a, const daskopeer *p)
{
    for (const AsyncNode *m = a->Head; m; m = m->Next)
        if (m->Peer == p)
            return true;
    return false;
}

// One pass; true when another pass is wanted.
bool pass(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    uint64_t limit;
    AsyncNode *n;
    bool stopping;
    {
        Lock lock(a);
        limit = a->Sequence;
        n = a->Head;
        stopping = a->Stopping.load(std::memory_order_acquire);
    }
    uint32_t budget = stopping || !isOpen(e) || a->CloseHead ? kStoppingBurst : DASKO_ASYNC_COMPLETION_BURST;
    uint32_t done = 0, blockedCount = 0;
    Blocked blocked[kBlockedMax];
    // Later nodes of a blocked class wait for the rest of the pass.
    auto remember = [&](const daskopeer *p, uint32_t stream, OrderClass c) {
        if (c != kNoClass && blockedCount < kBlockedMax && !isBlocked(blocked, blockedCount, p, stream, c))
            blocked[blockedCount++] = {p, stream, c};
    };
    bool again = false;
    while (n) {
        AsyncNode *next;
        bool waits = false, dead = false, cancelled = false, expired = false;
        uint32_t stream;
        OrderClass c = orderClass(n, &stream);
        daskopeer *p = n->Peer;
        {
            Lock lock(a);
            if (n->Sequence >= limit)
                break;
            next = n->Next;
            if (done == budget) {
                again = true;
                break;
            }
            uint32_t state = p->State.load(std::memory_order_acquire);
            dead = a->Stopping.load(std::memory_order_acquire) || !isOpen(e) || state == DASKO_PEER_CLOSED;
            cancelled = tuzCancelRequested(n->Token);
            uint64_t now = daskoEndpointClock(e);
            expired = (n->DeadlineUs && n->DeadlineUs <= now) ||
                      (n->DatagramDeadlineUs && n->DatagramDeadlineUs <= now);
            if (!cancelled && !dead && !expired) {
                if (state == DASKO_PEER_NEGOTIATING)
                    waits = n->Operation.Kind != DASKO_OPERATION_ABORT;
                else
                    waits = shutdownWaits(a, n) || (c != kNoClass && isBlocked(blocked, blockedCount, p, stream, c));
            }
            if (!waits)
                n->Claimed = true;
        }
        if (waits) {
            remember(p, stream, c);
            n = next;
            continue;
        }
        bool ran = !dead && !cancelled && !expired;
        n->Result.Size = 0;
        if (ran) {
            n->Result.Result = run(n, daskoEndpointClock(e));
            // A close that raced the run settles with its reason.
            if (n->Result.Result == DASKO_CLOSED &&
                (!isOpen(e) || p->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED))
                n->Result.Result = deadResult(e, p);
        } else
            n->Result.Result = dead ? deadResult(e, p) : expired ? DASKO_TIMEOUT : DASKO_CANCELLED;
        bool requeue = false;
        {
            Lock lock(a);
            n->Claimed = false;
            if (ran && n->Result.Result == DASKO_BACKPRESSURE) {
                if (tuzCancelRequested(n->Token))
                    cancelled = true;
                else
                    requeue = true;
            }
            if (!requeue) {
                next = n->Next;
                unlink(a, n);
            }
        }
        if (requeue) {
            remember(p, stream, c);
        } else {
            complete(n, cancelled);
            done++;
        }
        n = next;
    }
    // Deferred PeerClose, in order, after each peer's last settled operation.
    uint32_t closes = 0;
    for (;;) {
        daskopeer *p;
        {
            Lock lock(a);
            p = a->CloseHead;
            if (!p)
                break;
            if (peerHasQueued(a, p)) {
                again = true;
                break;
            }
            if (closes == kClosesPerPass && !a->Stopping.load(std::memory_order_acquire)) {
                again = true;
                break;
            }
            a->CloseHead = p->CloseNext;
            if (!a->CloseHead)
                a->CloseTail = nullptr;
            p->CloseNext = nullptr;
        }
        closes++;
        if (e->Events.PeerClose)
            e->Events.PeerClose(e, p, p->CloseReason, e->Context);
        tuzRudpPeerDestroy(p);
    }
    if (done) {
        Lock lock(a);
        if (a->Head)
            again = true;
    }
    return again;
}

} // namespace

AsyncAdapter::AsyncAdapter()
    : Posted(false), Stopping(false), Head(nullptr), Tail(nullptr), CloseHead(nullptr), CloseTail(nullptr),
      Counters(), Sequence(0), Pumping(false)
{
    tuzMutexInit(&Mutex);
    tuzNetPostInit(&Post);
}

AsyncAdapter::~AsyncAdapter() { tuzMutexUnit(&Mutex); }

void daskoAsyncPump(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    if (!a || a->Pumping)
        return;
    // Set under the lock: a submitter whose post failed reads it there
    // before taking its node back out of the queue.
    {
        Lock lock(a);
        a->Pumping = true;
    }
    tuzRudpEndpointRef(e);
    // While stopping every node completes, so without a post the passes
    // go on here.
    while (pass(e) && !post(e) && a->Stopping.load(std::memory_order_acquire)) {
    }
    {
        Lock lock(a);
        a->Pumping = false;
    }
    daskoEndpointFinish(e, nullptr);
    tuzRudpEndpointDestroy(e);
}

void daskoAsyncStop(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    if (!a)
        return;
    bool pending;
    {
        Lock lock(a);
        a->Stopping.store(true, std::memory_order_release);
        a->Counters.Stopping = true;
        pending = a->Counters.Pending > 0 || a->CloseHead;
    }
    if (pending)
        post(e);
}

void daskoAsyncDeferClose(daskoendpoint *e, daskopeer *p)
{
    AsyncAdapter *a = e->Async;
    {
        Lock lock(a);
        p->CloseNext = nullptr;
        (a->CloseTail ? a->CloseTail->CloseNext : a->CloseHead) = p;
        a->CloseTail = p;
    }
    if (!a->Pumping)
        post(e);
}

bool daskoAsyncIdle(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    if (!a)
        return true;
    Lock lock(a);
    return !a->Head && !a->CloseHead && !a->Posted;
}

uint64_t daskoAsyncDue(daskoendpoint *e)
{
    AsyncAdapter *a = e->Async;
    uint64_t due = kNever;
    if (!a)
        return due;
    Lock lock(a);
    for (const AsyncNode *n = a->Head; n; n = n->Next)
        for (uint64_t d : {n->DeadlineUs, n->DatagramDeadlineUs})
            if (d && d < due)
                due = d;
    return due;
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

void tuzRudpOperationInit(daskooperation *operation)
{
    if (!operation)
        return;
    memset(operation, 0, sizeof *operation);
    operation->Kind = DASKO_OPERATION_READ;
    operation->Stream = 1;
    operation->Capacity = 4096;
}

xfuture *tuzRudpPeerSubmitAsync(daskopeer *peer, const daskooperation *operation)
{
    const daskooperation *o = operation;
    // Read as stored: an application may put any number in the enum.
    uint32_t kind = 0;
    if (o)
        memcpy(&kind, &o->Kind, sizeof kind);
    if (!peer || !o || kind < DASKO_OPERATION_READ || kind > DASKO_OPERATION_WAIT_WRITE_DONE ||
        o->TimeoutMs > kTimeoutMaxMs || (o->Kind == DASKO_OPERATION_READ && o->Capacity == 0) ||
        (o->Kind == DASKO_OPERATION_DATAGRAM_WRITE && o->DatagramLifetimeUs > kLifetimeMaxUs) ||
        (isWriteKind(o->Kind) && o->Size && !o->Data)) {
        tuzSetErrorKind(XERR_ARGUMENT);
        return nullptr;
    }
    double submitted = tuzTimer();
    daskoendpoint *e = peer->Endpoint;
    AsyncAdapter *a = e->Async;
    if (!a) {
        raise(XERR_UNSUPPORTED, kCodeRefused, "endpoint Future adapter is disabled");
        return nullptr;
    }
    size_t payload = isReadKind(o->Kind) ? o->Capacity : isWriteKind(o->Kind) ? o->Size : 0;
    if (payload > DASKO_ASYNC_BYTES_MAX) {
        tuzSetErrorKind(XERR_RANGE);
        return nullptr;
    }
    size_t charge = payload + sizeof(AsyncNode);
    {
        Lock lock(a);
        uint32_t es = e->State.load(std::memory_order_acquire);
        if (a->Stopping.load(std::memory_order_acquire) || es == DASKO_ENDPOINT_CLOSING ||
            es == DASKO_ENDPOINT_CLOSED || peer->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED) {
            tuzSetErrorKind(XERR_CLOSED);
            return nullptr;
        }
        daskoasyncstate &c = a->Counters;
        if (c.ByteLimit < charge) {
            c.Rejected += c.Rejected != UINT64_MAX;
            raise(XERR_RANGE, kCodeRefused, "operation exceeds the endpoint byte limit even when empty");
            return nullptr;
        }
        if (a->Sequence == UINT64_MAX || c.Retained == c.Limit || c.ByteLimit - c.RetainedBytes < charge) {
            c.Rejected += c.Rejected != UINT64_MAX;
            raise(XERR_AGAIN, kCodeQuota, "retained operation/result quota exhausted");
            return nullptr;
        }
        c.Retained++;
        c.RetainedBytes += charge;
    }
    void *memory = tuzCalloc(1, sizeof(AsyncNode) + payload);
    if (!memory) {
        Lock lock(a);
        a->Counters.Retained--;
        a->Counters.RetainedBytes -= charge;
        a->Counters.Rejected += a->Counters.Rejected != UINT64_MAX;
        return nullptr;
    }
    auto *n = new (memory) AsyncNode();
    n->Peer = tuzRudpPeerRef(peer);
    n->Charge = charge;
    n->Payload = payload;
    n->Operation = *o;
    n->Result.Stream = o->Stream;
    if (isWriteKind(o->Kind)) {
        if (payload)
            memcpy(n->buffer(), o->Data, payload);
        n->Operation.Data = n->buffer();
    } else {
        n->Operation.Data = nullptr;
    }
    double since = submitted - e->ClockBase;
    uint64_t t = since > 0 ? (uint64_t)(since * 1000000.0) : 0;
    if (o->TimeoutMs)
        n->DeadlineUs = saturatingAdd(t, (uint64_t)o->TimeoutMs * 1000);
    if (o->Kind == DASKO_OPERATION_DATAGRAM_WRITE && o->DatagramLifetimeUs)
        n->DatagramDeadlineUs = saturatingAdd(t, o->DatagramLifetimeUs);

    xfuture *future = nullptr;
    n->Promise = tuzPromiseCreate(&future, nullptr);
    n->Token = n->Promise ? tuzPromiseCancelToken(n->Promise) : nullptr;
    n->Watch = n->Token ? tuzCancelWatch(n->Token, watchFired, n) : nullptr;
    if (!n->Watch) {
        if (n->Promise) {
            tuzPromiseCancel(n->Promise);
            tuzPromiseDestroy(n->Promise);
        }
        tuzFutureDestroy(future);
        tuzCancelDestroy(n->Token);
        {
            Lock lock(a);
            a->Counters.Rejected += a->Counters.Rejected != UINT64_MAX;
        }
        n->Promise = nullptr;
        n->Token = nullptr;
        freeNode(n);
        tuzSetErrorKind(XERR_MEMORY);
        return nullptr;
    }

    bool queued = false, wantPost = false;
    {
        Lock lock(a);
        daskoasyncstate &c = a->Counters;
        c.Submitted += c.Submitted != UINT64_MAX;
        uint32_t es = e->State.load(std::memory_order_acquire);
        if (a->Stopping.load(std::memory_order_acquire) || es > DASKO_ENDPOINT_OPEN ||
            peer->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED) {
            n->Result.Result = DASKO_CLOSED;
        } else if (a->Sequence == UINT64_MAX) {
            n->Result.Result = DASKO_LIMIT;
        } else {
            n->Sequence = a->Sequence++;
            n->Prev = a->Tail;
            (a->Tail ? a->Tail->Next : a->Head) = n;
            a->Tail = n;
            n->Queued = true;
            n->Counted = true;
            c.Pending++;
            queued = wantPost = true;
        }
    }
    if (wantPost && !post(e)) {
        Lock lock(a);
        // A running pass may hold this node as its next one: then it stays
        // queued for that pump, which settles it.
        if (n->Queued && !n->Claimed && !a->Pumping) {
            unlink(a, n);
            n->Result.Result = DASKO_CLOSED;
            queued = false;
        }
    }
    if (!queued)
        complete(n, false);
    return future;
}

daskoresult tuzRudpEndpointAsyncState(const daskoendpoint *endpoint, daskoasyncstate *state)
{
    if (!endpoint || !state)
        return DASKO_ARGUMENT;
    memset(state, 0, sizeof *state);
    AsyncAdapter *a = endpoint->Async;
    if (a) {
        Lock lock(a);
        *state = a->Counters;
        state->Stopping = a->Stopping.load(std::memory_order_acquire);
    }
    return DASKO_OK;
}
