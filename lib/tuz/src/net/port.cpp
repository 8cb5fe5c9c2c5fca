/* The event port front end shared by every backend: configuration and
 * backend choice, the owner-thread rule with its claim and release, the
 * checks each submission passes before its backend sees it, the user-event
 * FIFO with coalesced wakes, and the wait loop that alternates user events
 * and backend events so that neither starves. The backends are
 * port_iocp.cpp (completion) and port_select.cpp (readiness). */
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/wait.h>

#include <new>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "net/socket_internal.h"

namespace {

using tuz::net::PortBackend;
using tuz::net::PostNode;

// Results of socketRule; its third result, 0, places no demand on the socket type.
constexpr uint32_t kStreamOnly = 1, kDatagramOnly = 2;
constexpr size_t kMaxSpans = 64;
// The largest signed 32-bit value, 2147483647. It bounds a single span, the sum of a span list, a
// file range, and a file send together with the spans that go before it.
constexpr size_t kMaxSpanBytes = 0x7FFFFFFF;

std::atomic<uint64_t> gSerial{0};

// Hands out 1, 2, 3 and so on. When the counter wraps, the sum becomes 0 and the loop draws again,
// so 0 is never returned. Relaxed order is enough because only the uniqueness of the number
// matters, and no other data is published through it.
uint64_t nextSerial()
{
    uint64_t s;
    do
        s = gSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    while (s == 0);
    return s;
}

// Automatic choice and an explicit request for IOCP take the same path, with no fallback to
// select. The result can be null, so callers test it before use.
const PortBackend *backendOf(int32_t backend)
{
    if (backend == XNET_PORT_AUTO || backend == XNET_PORT_IOCP)
        return tuz::net::iocpBackend();
    if (backend == XNET_PORT_SELECT)
        return tuz::net::selectBackend();
    return nullptr;
}

// Accepts null, which lets the entry points fold the null test and the closed test into one call.
// It must come before owner, which dereferences the port without a test.
bool open(const xnetport *port)
{
    return port && port->Descriptor && !port->Closed.load(std::memory_order_acquire);
}

// Relaxed order suffices here: a thread's own id is stored only by that thread, in create or
// claim, so a match cannot come from another thread's write. After a release the field holds 0,
// and calls are refused until some thread claims the port.
bool owner(const xnetport *port, int32_t code, cstr operation)
{
    if (port->Owner.load(std::memory_order_relaxed) == tuzThreadCurrentId())
        return true;
    tuzNetRaise(XERR_STATE, code, operation, "network port operation must run on its owner thread");
    return false;
}

// Plain RECV and SEND fall to the default 0, since both work on stream and datagram sockets. A new
// event type that needs one kind of socket must be added here, or tuzNetPortSubmitCheck will let
// either kind through.
uint32_t socketRule(xnetporteventtype type)
{
    switch (type) {
    case XNET_PORT_EVENT_ACCEPT:
    case XNET_PORT_EVENT_CONNECT:
    case XNET_PORT_EVENT_READ_PROBE:
    case XNET_PORT_EVENT_SEND_FILE:
        return kStreamOnly;
    case XNET_PORT_EVENT_RECV_FROM:
    case XNET_PORT_EVENT_RECV_MSG:
    case XNET_PORT_EVENT_RECV_ERROR:
    case XNET_PORT_EVENT_SEND_TO:
    case XNET_PORT_EVENT_SEND_MSG:
        return kDatagramOnly;
    default:
        return 0;
    }
}

// Shared by both directions, with receive choosing only the wording of the errors. The total is
// set to 0 first and written again only on success, so a refused list leaves 0 behind. An empty
// list is refused, but a list whose spans are all empty passes with total 0, and the callers
// decide whether that is acceptable.
bool spansCheck(const xnetspan *spans, size_t count, bool receive, cstr op, size_t *total)
{
    cstr many = receive ? "invalid network receive spans" : "invalid network send spans";
    cstr one = receive ? "invalid network receive span" : "invalid network send span";
    cstr big = receive ? "network receive span total is too large" : "network send span total is too large";
    *total = 0;
    if (!spans || count < 1 || count > kMaxSpans) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op, many);
        return false;
    }
    size_t sum = 0;
    for (size_t i = 0; i < count; i++) {
        // A span with data may hold up to the byte limit, zero included. A span without data must
        // have size 0.
        if (spans[i].Data ? spans[i].Size > kMaxSpanBytes : spans[i].Size != 0) {
            tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op, one);
            return false;
        }
        // The addition cannot wrap even with a 32-bit size_t: the sum so far and the new span are
        // each at most 0x7FFFFFFF, so the result is at most 0xFFFFFFFE before the limit is tested.
        sum += spans[i].Size;
        if (sum > kMaxSpanBytes) {
            tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, op, big);
            return false;
        }
    }
    *total = sum;
    return true;
}

// The tag becomes the Operation of the submission, and the checks pass it to tuzNetRaise, so an
// error names the call that caused it.
cstr tagOf(xnetporteventtype type)
{
    switch (type) {
    case XNET_PORT_EVENT_ACCEPT: return "accept";
    case XNET_PORT_EVENT_CONNECT: return "connect";
    case XNET_PORT_EVENT_READ_PROBE: return "read-probe";
    case XNET_PORT_EVENT_RECV: return "recv";
    case XNET_PORT_EVENT_SEND: return "send";
    case XNET_PORT_EVENT_RECV_FROM: return "recv-from";
    case XNET_PORT_EVENT_RECV_MSG: return "recv-message";
    case XNET_PORT_EVENT_RECV_ERROR: return "receive-datagram-error";
    case XNET_PORT_EVENT_SEND_TO: return "send-to";
    case XNET_PORT_EVENT_SEND_MSG: return "send-message";
    case XNET_PORT_EVENT_SEND_FILE: return "send-file";
    case XNET_PORT_EVENT_FILE_READ: return "read-file";
    case XNET_PORT_EVENT_FILE_WRITE: return "write-file";
    default: return "submit";
    }
}

// Starts from a zeroed record, so any field a caller does not set, such as Remote, Control or
// Last, reaches the backend as null, zero or false.
xnetportsubmission submission(xnetporteventtype type, xnetsocket *socket, uint64_t id, ptr user)
{
    xnetportsubmission s = {};
    s.Type = type;
    s.Operation = tagOf(type);
    s.Socket = socket;
    s.Id = id;
    s.User = user;
    return s;
}

// The cast relies on both span types having the same layout, a data pointer followed by a size. A
// change to one must be made to the other.
const xnetspan *readOnly(const xnetwspan *spans) { return reinterpret_cast<const xnetspan *>(spans); }

// Calls through Submit without testing it, so tuzNetPortSubmitCheck or tuzNetPortFileCheck must
// have passed first. The record, and in the single-buffer calls its span as well, lives on the
// caller's stack, so those pointers are valid only until Submit returns.
bool submit(xnetport *port, const xnetportsubmission &s)
{
    return port->Descriptor->Submit(port, &s);
}

// Common path of the six receive calls. The submission check has to run first because it rejects a
// null socket, and the steps after it read MetaEnabled and Type from that socket.
bool receive(xnetport *port, xnetporteventtype type, xnetsocket *socket, const xnetwspan *spans,
             size_t count, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(type, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    if (type == XNET_PORT_EVENT_RECV_MSG && !socket->MetaEnabled) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_PORT_SUBMIT, s.Operation, "datagram metadata is not enabled on the socket");
        return false;
    }
    // The socket decides this, not the event type, because a plain RECV may run on either kind. An
    // empty buffer is refused on a stream but allowed for a datagram.
    bool stream = socket->Type == XNET_SOCKET_STREAM;
    if (!tuzNetPortRecvSpansCheck(spans, count, stream, s.Operation, &s.Total))
        return false;
    s.Spans = readOnly(spans);
    s.SpanCount = count;
    return submit(port, s);
}

bool datagramRemote(const xnetsocket *socket, const xnetaddr *remote, cstr op)
{
    if (remote->Family == socket->Family)
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op, "network datagram address family mismatch");
    return false;
}

// Raises the error and returns false, so a check can raise and leave in one return statement.
bool invalidSubmission(cstr op)
{
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op, "invalid network completion submission");
    return false;
}

// Common path of the send calls. It settles the event type first, then checks socket and thread,
// then the address, then the spans, and fills in only those optional fields that the settled type
// uses.
bool transmit(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
              const xnetaddr *remote, const xnetdgramcontrol *control, uint64_t id, ptr user,
              xnetporteventtype type, bool last = false)
{
    // A message send with no control flags needs nothing beyond an ordinary send, so it is
    // downgraded. This has to precede the check below, since the type selects both the socket rule
    // and the error tag: without control or remote, a message send on a stream socket becomes SEND
    // and passes, whereas SEND_MSG would be refused.
    if (type == XNET_PORT_EVENT_SEND_MSG && (!control || !control->Flags))
        type = remote ? XNET_PORT_EVENT_SEND_TO : XNET_PORT_EVENT_SEND;
    xnetportsubmission s = submission(type, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    // SEND_TO cannot do without an address. SEND_MSG with control flags may have none, and then
    // goes to the backend with a null Remote.
    if (type == XNET_PORT_EVENT_SEND_TO && !remote)
        return invalidSubmission(s.Operation);
    if (remote && type != XNET_PORT_EVENT_SEND && !datagramRemote(socket, remote, s.Operation))
        return false;
    if (!tuzNetPortSendSpansCheck(spans, count, s.Operation, &s.Total))
        return false;
    s.Spans = spans;
    s.SpanCount = count;
    // A plain send drops any address it was given, and its family is not checked above either.
    s.Remote = type == XNET_PORT_EVENT_SEND ? nullptr : remote;
    s.Control = type == XNET_PORT_EVENT_SEND_MSG ? control : nullptr;
    s.Last = last && type == XNET_PORT_EVENT_SEND;
    return submit(port, s);
}

/* Moves queued user events (and an owed WAKE after them) into events. */
size_t drainUser(xnetport *port, xnetportevent *events, size_t room)
{
    // The flag is raised before anything is queued and lowered only once the queue is empty and no
    // wake is owed. False therefore means there is nothing to take, and the lock can be skipped.
    if (!port->WakeSignalled.load(std::memory_order_acquire)) {
        port->MoreUser = false;
        return 0;
    }
    size_t n = 0;
    // Taken nodes are chained through tail and freed after the lock is released, so that posting
    // threads are not held up by the frees.
    PostNode *taken = nullptr, **tail = &taken;
    {
        TuzPlatformLockGuard guard(&port->Lock);
        while (n < room && port->PostHead) {
            PostNode *node = port->PostHead;
            port->PostHead = node->Next;
            port->PostCount--;
            tuz::net::eventClear(&events[n]);
            events[n].Type = XNET_PORT_EVENT_USER;
            events[n].Id = node->Id;
            events[n].User = node->User;
            n++;
            node->Next = nullptr;
            *tail = node;
            tail = &node->Next;
        }
        if (!port->PostHead) {
            // The tail must be cleared together with the head, because tuzNetPortPost links
            // through PostTail whenever it is set and would otherwise write into a freed node.
            port->PostTail = nullptr;
            // The wake comes only after the queued posts, and only if a slot is left. With room 2,
            // two posts and an owed wake, this call returns the two posts, and the wake stays
            // pending for the next one.
            if (port->WakePending && n < room) {
                tuz::net::eventClear(&events[n]);
                events[n].Type = XNET_PORT_EVENT_WAKE;
                n++;
                port->WakePending = false;
            }
        }
        // MoreUser tells the next wait that something was left behind. While it is true
        // WakeSignalled stays set, so later posts join the queue without waking the backend again.
        // Once it is false the flag is lowered, and the next post or wake has to signal anew.
        port->MoreUser = port->PostHead || port->WakePending;
        if (!port->MoreUser)
            port->WakeSignalled.store(false, std::memory_order_relaxed);
    }
    while (taken) {
        PostNode *next = taken->Next;
        tuzFree(taken);
        taken = next;
    }
    return n;
}

bool postTarget(xnetport *port, cstr op)
{
    if (open(port))
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_POST, op, "invalid network port");
    return false;
}

// Repeats the Closed test with the lock held, as the port may have begun to close after postTarget
// looked. The caller then gets a state error rather than an argument error.
bool closingRefused(xnetport *port, cstr op)
{
    if (!port->Closed.load(std::memory_order_acquire))
        return false;
    tuzNetRaise(XERR_STATE, XNET_ERROR_PORT_POST, op, "network port is closing");
    return true;
}

// An event mask of 0 passes, which lets tuzNetPortUnwatch reuse this check and lets
// tuzNetPortWatch treat 0 as a request to stop watching.
bool watchCheck(xnetport *port, xnetsocket *socket, uint32_t events, cstr op)
{
    if (!open(port) || !socket || socket->Handle < 0 || events > (XNET_POLL_READ | XNET_POLL_WRITE)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_WATCH, op, "invalid network port watch");
        return false;
    }
    if (!owner(port, XNET_ERROR_PORT_WATCH, op))
        return false;
    if (!(port->Caps & XNET_PORT_CAP_READINESS) || !port->Descriptor->Watch) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_WATCH, op, "network port backend has no readiness capability");
        return false;
    }
    return true;
}

// File operations have no socket, so they go through tuzNetPortFileCheck instead of the socket
// check. A read's writable buffer travels in the same const span type as a write's.
bool fileSubmit(xnetport *port, xnetporteventtype type, intptr_t file, int64_t offset,
                const void *data, size_t size, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(type, nullptr, id, user);
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    s.File = file;
    s.Offset = offset;
    s.Spans = &span;
    s.SpanCount = 1;
    s.Total = size;
    return tuzNetPortFileCheck(port, &s) && submit(port, s);
}

}  // namespace

extern "C" {

bool tuzNetPortBackendInfo(xnetportbackend backend, xnetportbackendinfo *info)
{
    const PortBackend *d = backendOf(tuzEnumRaw(backend));
    if (!d || !info)
        return false;
    info->Backend = d->Backend;
    info->Name = d->Name;
    info->Capabilities = d->Caps;
    return true;
}

// WatchLimit and OperationLimit stay 0, which tuzNetPortCreate replaces with a default that
// depends on the backend.
void tuzNetPortConfigInit(xnetportconfig *config)
{
    if (!config)
        return;
    *config = {};
    config->PostLimit = 4096;
    config->OperationCache = 64;
}

xnetport *tuzNetPortCreate(const xnetportconfig *config)
{
    constexpr cstr op = "create-port";
    xnetportconfig c;
    tuzNetPortConfigInit(&c);
    // A caller's configuration replaces the defaults as a whole and is not merged with them. One
    // that was zeroed by hand is refused below for its PostLimit of 0, so callers should start
    // from tuzNetPortConfigInit.
    if (config)
        c = *config;
    int32_t backend = tuzEnumRaw(c.Backend);
    // The range test relies on XNET_PORT_AUTO being the lowest and XNET_PORT_SELECT the highest
    // backend value. Flags must be 0.
    if (backend < XNET_PORT_AUTO || backend > XNET_PORT_SELECT || c.Flags || !c.PostLimit) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_CREATE, op, "invalid network port configuration");
        return nullptr;
    }
    const PortBackend *d = backendOf(backend);
    if (!d) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_CREATE, op, "requested network port backend is unavailable");
        return nullptr;
    }
    bool select = d->Backend == XNET_PORT_SELECT;
    void *memory = tuzCallocAt(1, sizeof(xnetport), TUZ_HERE);
    if (!memory)
        return nullptr;
    // The object is constructed in memory from tuzCallocAt, so each way of disposing of it calls
    // the destructor by hand and then tuzFree, never delete.
    auto *port = new (memory) xnetport{};
    port->Descriptor = d;
    port->Backend = d->Backend;
    port->PostLimit = c.PostLimit;
    // The limit actually in force is stored, so tuzNetPortGetConfig reports it: a WatchLimit of 0
    // on the select backend reads back as 1024.
    port->WatchLimit = c.WatchLimit ? c.WatchLimit : select ? 1024 : 4096;
    port->OperationLimit = c.OperationLimit ? c.OperationLimit : select ? 4096 : 65536;
    port->OperationCache = c.OperationCache;
    port->Caps = d->Caps;
    port->Serial = nextSerial();
    // The creating thread becomes the owner. To run the port on another thread, the creator
    // releases it and the other thread claims it.
    port->Owner.store(tuzThreadCurrentId(), std::memory_order_relaxed);
    if (tuzPlatformMutexInit(&port->Lock).Code) {
        tuzRaiseMemory();
        port->~xnetport();
        tuzFree(port);
        return nullptr;
    }
    // The backend is created last, when the limits, owner and lock are already in place. On
    // failure the steps are undone in reverse order.
    if (!d->Create(port)) {
        tuzPlatformMutexDestroy(&port->Lock);
        port->~xnetport();
        tuzFree(port);
        return nullptr;
    }
    return port;
}

// There are two kinds of false. A refusal for an invalid port or the wrong thread leaves the port
// as it was, but when the backend fails to close, the port has been freed all the same and must
// not be used or destroyed again.
bool tuzNetPortDestroy(xnetport *port)
{
    constexpr cstr op = "destroy-port";
    if (!open(port)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_CLOSE, op, "invalid network port");
        return false;
    }
    if (!owner(port, XNET_ERROR_PORT_CLOSE, op))
        return false;
    uint32_t expected = 0;
    // Closed is set before the backend is torn down, so posts and wakes that test it from here on
    // are refused. The exchange lets a single call through to the teardown.
    if (!port->Closed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_CLOSE, op, "invalid network port");
        return false;
    }
    TuzErrorAside aside;
    bool ok = port->Descriptor->Destroy(port);
    {
        // Posts still queued are dropped without being delivered, and their User pointers are left
        // to whoever posted them. The inner block ends the guard before the mutex it holds is
        // destroyed.
        TuzPlatformLockGuard guard(&port->Lock);
        while (PostNode *node = port->PostHead) {
            port->PostHead = node->Next;
            tuzFree(node);
        }
    }
    tuzPlatformMutexDestroy(&port->Lock);
    port->~xnetport();
    tuzFree(port);
    if (ok)
        return true;
    if (aside.keepRaised())
        tuzNetRaise(XERR_IO, XNET_ERROR_PORT_CLOSE, op, "closing network port failed");
    return false;
}

xnetportbackend tuzNetPortBackend(const xnetport *port)
{
    if (!port) {
        tuzRaiseArgument();
        return XNET_PORT_AUTO;
    }
    return port->Backend;
}

cstr tuzNetPortName(const xnetport *port)
{
    if (!port) {
        tuzRaiseArgument();
        return nullptr;
    }
    return port->Descriptor->Name;
}

uint32_t tuzNetPortCapabilities(const xnetport *port)
{
    if (!port) {
        tuzRaiseArgument();
        return 0;
    }
    return port->Caps;
}

// Backend is the one in use, so a port created with the automatic choice reports the concrete
// backend. Flags reads 0, the only value that create accepts.
bool tuzNetPortGetConfig(const xnetport *port, xnetportconfig *config)
{
    if (!port || !config) {
        tuzRaiseArgument();
        return false;
    }
    *config = {};
    config->Backend = port->Backend;
    config->PostLimit = port->PostLimit;
    config->WatchLimit = port->WatchLimit;
    config->OperationLimit = port->OperationLimit;
    config->OperationCache = port->OperationCache;
    return true;
}

// Takes a port whose owner is 0. Claims are not counted: however often the owner claims, one
// release gives the port up.
bool tuzNetPortClaim(xnetport *port)
{
    if (!port) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t self = tuzThreadCurrentId(), expected = 0;
    // A failed exchange stores the current owner in expected, so the second test makes a repeated
    // claim by the owner succeed. Acquire and release order hands the previous owner's writes to
    // unlocked fields such as MoreUser over to the new owner.
    if (port->Owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel) || expected == self)
        return true;
    tuzNetRaise(XERR_STATE, XNET_ERROR_PORT_CREATE, "claim-port-thread", "network port is owned by another thread");
    return false;
}

bool tuzNetPortRelease(xnetport *port)
{
    if (!port) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t expected = tuzThreadCurrentId();
    // The exchange succeeds only if the caller is the owner, so a second release, or one from
    // another thread, fails and changes nothing.
    if (port->Owner.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
        return true;
    tuzNetRaise(XERR_STATE, XNET_ERROR_PORT_CREATE, "release-port-thread",
                "network port is not owned by the current thread");
    return false;
}

bool tuzNetPortClaimThread(xnetport *port) { return tuzNetPortClaim(port); }
bool tuzNetPortReleaseThread(xnetport *port) { return tuzNetPortRelease(port); }

bool tuzNetPortWatch(xnetport *port, xnetsocket *socket, uint64_t id, uint32_t events, ptr user)
{
    if (!watchCheck(port, socket, events, "watch"))
        return false;
    // Watching for no events removes the watch, and id and user are ignored.
    if (events == 0) {
        port->Descriptor->Unwatch(port, socket);
        return true;
    }
    return port->Descriptor->Watch(port, socket, id, events, user);
}

bool tuzNetPortUnwatch(xnetport *port, xnetsocket *socket)
{
    if (!watchCheck(port, socket, 0, "unwatch"))
        return false;
    port->Descriptor->Unwatch(port, socket);
    return true;
}

// The gate for every socket submission. It proves port and socket non-null and the Submit entry
// present, and the code after it relies on that. An id of 0 is refused here, and tuzNetPortCancel
// does not accept 0 either.
bool tuzNetPortSubmitCheck(xnetport *port, const xnetportsubmission *submission)
{
    cstr op = submission->Operation;
    const xnetsocket *socket = submission->Socket;
    uint32_t rule = socketRule(submission->Type);
    if (!open(port) || !socket || socket->Handle < 0 || !submission->Id ||
        (rule == kStreamOnly && socket->Type != XNET_SOCKET_STREAM) ||
        (rule == kDatagramOnly && socket->Type != XNET_SOCKET_DGRAM))
        return invalidSubmission(op);
    if (!owner(port, XNET_ERROR_PORT_SUBMIT, op))
        return false;
    if (!(port->Caps & XNET_PORT_CAP_COMPLETION) || !port->Descriptor->Submit) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, op, "network port backend has no completion capability");
        return false;
    }
    return true;
}

// Adds to the shared span check the rule that a stream receive needs at least one byte of room,
// because a zero-byte result on a stream conventionally means the peer has finished sending.
bool tuzNetPortRecvSpansCheck(const xnetwspan *spans, size_t count, bool stream, cstr operation,
                              size_t *total)
{
    if (!spansCheck(readOnly(spans), count, true, operation, total))
        return false;
    if (stream && *total == 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, operation, "stream receive requires a non-empty buffer");
        return false;
    }
    return true;
}

bool tuzNetPortSendSpansCheck(const xnetspan *spans, size_t count, cstr operation, size_t *total)
{
    return spansCheck(spans, count, false, operation, total);
}

bool tuzNetPortFileCheck(xnetport *port, const xnetportsubmission *submission)
{
    cstr op = submission->Operation;
    bool read = submission->Type == XNET_PORT_EVENT_FILE_READ;
    if (!open(port) || submission->File == -1 || !submission->Id) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op, "invalid native file completion submission");
        return false;
    }
    if (!owner(port, XNET_ERROR_PORT_SUBMIT, op))
        return false;
    if (!(port->Caps & XNET_PORT_CAP_FILE_IO) || !port->Descriptor->Submit) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, op, "network port backend has no native file I/O capability");
        return false;
    }
    size_t size = submission->Total;
    int64_t offset = submission->Offset;
    // The last byte, at offset + size - 1, must not lie beyond INT64_MAX: one byte at offset
    // INT64_MAX passes, two bytes there do not. Testing size first keeps size - 1 from wrapping at
    // 0, and subtracting on the right avoids an overflowing sum. A size of 0 gets its own error
    // further down.
    if (offset < 0 || size > kMaxSpanBytes || (size && (uint64_t)offset > (uint64_t)INT64_MAX - (size - 1))) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, op, "native file operation range is too large");
        return false;
    }
    size_t total = 0;
    if (!spansCheck(submission->Spans, 1, read, op, &total))
        return false;
    if (total == 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, op,
                    read ? "native file read requires a non-empty buffer" : "native file write requires a non-empty buffer");
        return false;
    }
    return true;
}

bool tuzNetPortAccept(xnetport *port, xnetsocket *socket, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(XNET_PORT_EVENT_ACCEPT, socket, id, user);
    return tuzNetPortSubmitCheck(port, &s) && submit(port, s);
}

bool tuzNetPortConnect(xnetport *port, xnetsocket *socket, const xnetaddr *remote, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(XNET_PORT_EVENT_CONNECT, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    if (!remote)
        return invalidSubmission(s.Operation);
    // The family can be compared only now, since the socket is known to be non-null once the
    // submission check has passed.
    if (remote->Family != socket->Family) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, s.Operation, "network connect address family mismatch");
        return false;
    }
    s.Remote = remote;
    return submit(port, s);
}

bool tuzNetPortReadProbe(xnetport *port, xnetsocket *socket, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(XNET_PORT_EVENT_READ_PROBE, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    // Completion support alone is not enough for a probe, so it has a capability bit of its own.
    if (!(port->Caps & XNET_PORT_CAP_READ_PROBE)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, s.Operation,
                    "network port backend cannot probe stream readability");
        return false;
    }
    return submit(port, s);
}

bool tuzNetPortRecv(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id, ptr user)
{
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return receive(port, XNET_PORT_EVENT_RECV, socket, &span, 1, id, user);
}

bool tuzNetPortRecvVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans, size_t count,
                       uint64_t id, ptr user)
{
    return receive(port, XNET_PORT_EVENT_RECV, socket, spans, count, id, user);
}

bool tuzNetPortSend(xnetport *port, xnetsocket *socket, const void *data, size_t size, uint64_t id, ptr user)
{
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return transmit(port, socket, &span, 1, nullptr, nullptr, id, user, XNET_PORT_EVENT_SEND);
}

bool tuzNetPortSendVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                       uint64_t id, ptr user)
{
    return transmit(port, socket, spans, count, nullptr, nullptr, id, user, XNET_PORT_EVENT_SEND);
}

bool tuzNetPortRecvFrom(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id, ptr user)
{
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return receive(port, XNET_PORT_EVENT_RECV_FROM, socket, &span, 1, id, user);
}

bool tuzNetPortRecvFromVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans, size_t count,
                           uint64_t id, ptr user)
{
    return receive(port, XNET_PORT_EVENT_RECV_FROM, socket, spans, count, id, user);
}

bool tuzNetPortRecvMsg(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id, ptr user)
{
    xnetwspan span = {static_cast<uint8_t *>(data), size};
    return receive(port, XNET_PORT_EVENT_RECV_MSG, socket, &span, 1, id, user);
}

bool tuzNetPortRecvMsgVec(xnetport *port, xnetsocket *socket, const xnetwspan *spans, size_t count,
                          uint64_t id, ptr user)
{
    return receive(port, XNET_PORT_EVENT_RECV_MSG, socket, spans, count, id, user);
}

// The common check runs first, so a bad argument or a wrong thread is reported as such. After that
// the call is refused in either case, and the capability bit only selects the message.
bool tuzNetPortRecvError(xnetport *port, xnetsocket *socket, void *data, size_t size, uint64_t id, ptr user)
{
    (void)data;
    (void)size;
    xnetportsubmission s = submission(XNET_PORT_EVENT_RECV_ERROR, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, s.Operation,
                (port->Caps & XNET_PORT_CAP_DGRAM_ERROR) ? "datagram error queue is not supported by the socket"
                                                         : "network port backend cannot wait for datagram errors");
    return false;
}

bool tuzNetPortSendTo(xnetport *port, xnetsocket *socket, const void *data, size_t size,
                      const xnetaddr *remote, uint64_t id, ptr user)
{
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return transmit(port, socket, &span, 1, remote, nullptr, id, user, XNET_PORT_EVENT_SEND_TO);
}

bool tuzNetPortSendToVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                         const xnetaddr *remote, uint64_t id, ptr user)
{
    return transmit(port, socket, spans, count, remote, nullptr, id, user, XNET_PORT_EVENT_SEND_TO);
}

bool tuzNetPortSendMsg(xnetport *port, xnetsocket *socket, const void *data, size_t size,
                       const xnetaddr *remote, const xnetdgramcontrol *control, uint64_t id, ptr user)
{
    xnetspan span = {static_cast<const uint8_t *>(data), size};
    return transmit(port, socket, &span, 1, remote, control, id, user, XNET_PORT_EVENT_SEND_MSG);
}

bool tuzNetPortSendMsgVec(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                          const xnetaddr *remote, const xnetdgramcontrol *control, uint64_t id, ptr user)
{
    return transmit(port, socket, spans, count, remote, control, id, user, XNET_PORT_EVENT_SEND_MSG);
}

bool tuzNetPortSendFile(xnetport *port, xnetsocket *socket, intptr_t file, int64_t offset, size_t size,
                        uint64_t id, ptr user)
{
    // A plain file send is one with no spans before it, so a null list with count 0 is passed.
    return tuz::net::portSendFileAfter(port, socket, nullptr, 0, file, offset, size, id, user);
}

bool tuzNetPortFileRead(xnetport *port, intptr_t file, int64_t offset, void *data, size_t size,
                        uint64_t id, ptr user)
{
    return fileSubmit(port, XNET_PORT_EVENT_FILE_READ, file, offset, data, size, id, user);
}

bool tuzNetPortFileWrite(xnetport *port, intptr_t file, int64_t offset, const void *data, size_t size,
                         uint64_t id, ptr user)
{
    return fileSubmit(port, XNET_PORT_EVENT_FILE_WRITE, file, offset, data, size, id, user);
}

bool tuzNetPortCancel(xnetport *port, uint64_t id)
{
    constexpr cstr op = "cancel";
    if (!open(port) || id == 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_CANCEL, op, "invalid network completion cancellation");
        return false;
    }
    if (!owner(port, XNET_ERROR_PORT_CANCEL, op))
        return false;
    if (!(port->Caps & XNET_PORT_CAP_CANCEL) || !port->Descriptor->Cancel) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_CANCEL, op, "network port backend cannot cancel operations");
        return false;
    }
    return port->Descriptor->Cancel(port, id);
}

// Has no owner check, so any thread may post. The node is allocated before the lock is taken to
// keep the locked section short, which means a refused post has to free it again.
bool tuzNetPortPost(xnetport *port, uint64_t id, ptr user)
{
    constexpr cstr op = "post";
    if (!postTarget(port, op))
        return false;
    auto *node = static_cast<PostNode *>(tuzMallocAt(sizeof(PostNode), TUZ_HERE));
    if (!node)
        return false;
    *node = {nullptr, id, user};
    TuzPlatformLockGuard guard(&port->Lock);
    bool refused = closingRefused(port, op);
    // Only posts count towards the limit. An owed wake is a flag and takes no place in the queue.
    if (!refused && port->PostCount >= port->PostLimit) {
        tuzNetRaise(XERR_AGAIN, XNET_ERROR_PORT_POST, op, "network port post queue is full");
        refused = true;
    }
    if (refused) {
        tuzFree(node);
        return false;
    }
    // The flag goes up before the backend is woken. In the other order the owner could wake, see
    // false in drainUser, take nothing and go back to sleep with the signal spent. An owner that
    // wakes early waits on the lock until the node is linked.
    if (!port->WakeSignalled.load(std::memory_order_relaxed)) {
        port->WakeSignalled.store(true, std::memory_order_release);
        // The node is linked only after the wake succeeds, so failure just frees it. The flag must
        // be lowered again, or later posts would assume a signal is on its way and skip theirs.
        if (!port->Descriptor->Wake(port)) {
            port->WakeSignalled.store(false, std::memory_order_relaxed);
            tuzFree(node);
            return false;
        }
    }
    if (port->PostTail)
        port->PostTail->Next = node;
    else
        port->PostHead = node;
    port->PostTail = node;
    port->PostCount++;
    return true;
}

// Wakes coalesce: while one is owed, further calls succeed without adding anything, so three calls
// before the next drain give a single WAKE event. If a post has already signalled the backend,
// setting WakePending is enough.
bool tuzNetPortWake(xnetport *port)
{
    constexpr cstr op = "wake";
    if (!postTarget(port, op))
        return false;
    TuzPlatformLockGuard guard(&port->Lock);
    if (closingRefused(port, op))
        return false;
    if (port->WakePending)
        return true;
    port->WakePending = true;
    if (!port->WakeSignalled.load(std::memory_order_relaxed)) {
        port->WakeSignalled.store(true, std::memory_order_release);
        if (!port->Descriptor->Wake(port)) {
            port->WakeSignalled.store(false, std::memory_order_relaxed);
            port->WakePending = false;
            return false;
        }
    }
    return true;
}

// Fills events from two sources, the user queue and the backend, and returns once it has at least
// one event, the deadline passes or an error occurs. An invalid deadline is refused before count
// is touched, while later refusals leave it at 0 if it was given.
xnetresult tuzNetPortWaitCore(xnetport *port, xnetportevent *events, size_t capacity, double deadline,
                              size_t *count)
{
    constexpr cstr op = "wait";
    if (!__tuzWaitValid(deadline))
        return XNET_RESULT_ERROR;
    if (count)
        *count = 0;
    if (!open(port) || !events || capacity == 0 || !count) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_WAIT, op, "invalid network port wait");
        return XNET_RESULT_ERROR;
    }
    if (!owner(port, XNET_ERROR_PORT_WAIT, op))
        return XNET_RESULT_ERROR;
    size_t n = 0;
    for (;;) {
        // If the last drain left user events behind, this round asks the backend first, with
        // timeout 0 because there is already something to return. With capacity 1 and two posts,
        // the first call returns a post, and the second offers its only slot to the backend before
        // taking the other post.
        bool fair = port->MoreUser;
        port->MoreUser = false;
        int64_t timeout = 0;
        if (!fair) {
            // The first drain may use half the slots, rounded up: 4 of 8, or the only one of 1.
            // The rest is kept for the backend, so a steady flow of posts cannot fill every batch.
            n += drainUser(port, events + n, (capacity + 1) / 2);
            if (n == capacity)
                break;
            // With user events in hand the backend is only polled, so their delivery is not held
            // back until the deadline.
            timeout = n ? 0 : __tuzWaitRemaining(deadline);
            if (timeout < -1) /* the clock failed: the error is current */
                return n ? (*count = n, XNET_RESULT_OK) : XNET_RESULT_ERROR;
        }
        size_t got = 0;
        xnetresult r = port->Descriptor->Wait(port, events + n, capacity - n, timeout, &got);
        if (r == XNET_RESULT_ERROR) {
            // Events already taken have left the queue and would be lost if the error were
            // returned, so they are delivered with an OK result instead.
            if (n)
                break;
            return XNET_RESULT_ERROR;
        }
        n += got;
        if (n == capacity)
            break;
        // Picks up posts that arrived during the backend wait, including the one that ended it,
        // and uses whatever slots the backend left free.
        n += drainUser(port, events + n, capacity - n);
        if (n)
            break;
        // Reached only with no events at all. If the backend returned early for another reason and
        // time remains, the loop waits again for what is left of the deadline.
        if (r == XNET_RESULT_TIMEOUT || __tuzWaitExpired(deadline))
            return XNET_RESULT_TIMEOUT;
    }
    *count = n;
    return XNET_RESULT_OK;
}

xnetresult tuzNetPortWait(xnetport *port, xnetportevent *events, size_t capacity, int64_t timeoutMs,
                          size_t *count)
{
    // The relative timeout is turned into a deadline once, so repeated rounds in the core do not
    // each start the full timeout afresh.
    return tuzNetPortWaitCore(port, events, capacity, __tuzWaitAfter(timeoutMs), count);
}

}  // extern "C"

// Differs from tuzNetPortSendVec only in setting Last on the submission, which transmit keeps
// because the type is a plain SEND.
bool tuz::net::portSendVecLast(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count, uint64_t id,
                               ptr user)
{
    return transmit(port, socket, spans, count, nullptr, nullptr, id, user, XNET_PORT_EVENT_SEND, true);
}

// Submits optional spans and a file range as one operation. Total counts both parts, while Size
// holds the file part alone.
bool tuz::net::portSendFileAfter(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count,
                                 intptr_t file, int64_t offset, size_t size, uint64_t id, ptr user)
{
    xnetportsubmission s = submission(XNET_PORT_EVENT_SEND_FILE, socket, id, user);
    if (!tuzNetPortSubmitCheck(port, &s))
        return false;
    if (file == -1 || size == 0 || offset < 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, s.Operation, "invalid network file send");
        return false;
    }
    // Here the end of the range, offset + size, must itself fit in INT64_MAX. The first test also
    // bounds size, so the subtraction from kMaxSpanBytes further down cannot wrap.
    if (size > kMaxSpanBytes || (uint64_t)offset > (uint64_t)INT64_MAX - size) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, s.Operation, "network file send range is too large");
        return false;
    }
    if (!(port->Caps & XNET_PORT_CAP_SEND_FILE)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, s.Operation, "network port backend cannot send file ranges");
        return false;
    }
    size_t before = 0;
    // With count 0 the span list is not looked at and may be null, and before stays 0.
    if (count && !tuzNetPortSendSpansCheck(spans, count, s.Operation, &before))
        return false;
    // Spans and file range share one limit. Written as a subtraction, the test needs no sum that
    // could overflow: with a file part of 0x7FFFFFFF bytes, even one byte in front is refused.
    if (before > kMaxSpanBytes - size) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, s.Operation, "network file send range is too large");
        return false;
    }
    s.Spans = spans;
    s.SpanCount = count;
    s.File = file;
    s.Offset = offset;
    s.Size = size;
    s.Total = before + size;
    return submit(port, s);
}
