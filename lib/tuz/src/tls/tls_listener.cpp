/* TLS listener object: configuration, the checks and start (the record with
 * its copy of the protocol list, the retained context and identity, the
 * TCP listener bound before returning), references and pins, the queries
 * and the close request. Connections, the queue and the waiters live in
 * tls_listener_accept.cpp. */
#include <tuz/memory.h>

#include <cstring>
#include <new>

#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "net/listener_internal.h"
#include "tls/error_internal.h"
#include "tls/listener_internal.h"
#include "tls/stream_internal.h"

namespace tuz::tls {

namespace {

// Starting a listener checks the configuration, builds the record and creates a TCP listener whose
// callbacks receive that record, possibly before the start has returned. The fields StartFinished,
// TcpClosed and Tcp, changed under Lock, settle whether the start or the TCP Close callback cleans
// up. References keep the memory alive, while pins cover single calls and are refused once the
// listener is retired or claimed. Closing moves the state from open to closing once, ends pending
// work and then closes the TCP listener, whose Close callback finishes the job. The blocking
// accept is the asynchronous one plus a wait on its future.
constexpr cstr kConfigure = "configure-tls-listener";
// Far below the wrap of the 32-bit counter.
constexpr uint32_t kPinMax = UINT32_MAX / 2;
// With 16-byte views, 2^60 of them is the first count whose size no longer fits 64 bits.
constexpr size_t kProtocolCountMax = (size_t)1 << 60;

bool configRefused() { return argumentError(kConfigure, "invalid TLS listener configuration"); }

bool configCheck(const xtlslistenerconfig *c)
{
    // The two resume hooks exclude each other, and a certificate source is needed: a fixed
    // identity or a Select callback. A null protocol list is fine as long as its count is zero.
    if (!c || !c->AcceptQueueLimit || !c->HandshakeLimit || c->HelloTimeout < 0 ||
        (c->Tls.Resume && c->Tls.ResumeOwnedV1) ||
        (!c->Tls.Identity && !c->Tls.Select) || (!c->Tls.Protocols && c->Tls.ProtocolCount) ||
        c->Tls.ProtocolCount >= kProtocolCountMax)
        return configRefused();
    if (!tuzNetListenConfigCheck(&c->Listen)) {
        // The detailed network error is dropped, so a bad listen part reads like any other refused
        // configuration.
        tuzClearError();
        return configRefused();
    }
    if (!c->Stream.AsyncBytesLimit || !c->Stream.AsyncCountLimit || !c->Stream.AsyncBatch)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kConfigure, "TLS listener asynchronous limits must be nonzero");
    return true;
}

/* The bytes the protocol names take; false with the error. */
bool protocolBytes(const xtlsserverconfig *tls, size_t *total)
{
    *total = 0;
    for (size_t i = 0; i < tls->ProtocolCount; i++) {
        const xstrview &p = tls->Protocols[i];
        // ALPN carries each name behind a one-byte length, hence 1 to 255.
        if (!p.Data || p.Size < 1 || p.Size > 255)
            return raise(XERR_VALUE, XTLS_ERROR_EXTENSION, kConfigure, "TLS listener ALPN protocol is invalid");
        // Plain name bytes without terminators: "h2" and "http/1.1" add up to 10.
        if (__builtin_add_overflow(*total, p.Size, total)) {
            tuzRaiseSizeOverflow();
            return false;
        }
    }
    return true;
}

// Serves the last release as well as a start that fails before anyone else holds the record, so it
// must cope with a partly filled one.
void listenerFree(xtlslistener *l)
{
    if (l->Tls.Context)
        tuzTlsContextRelease(const_cast<xtlscontext *>(l->Tls.Context));
    tuzTlsIdentityRelease(l->Tls.Identity);
    tuzErrorFree(l->FirstError);
    if (l->Policy)
        listenerOwnedRelease(l);
    // The record was built by placement new in a tuzCalloc block, so it is destroyed by hand
    // before the block is freed.
    l->~xtlslistener();
    tuzFree(l);
}

/* The record, its protocol views and their bytes in one block; null with
 * the error. */
xtlslistener *listenerAlloc(xnetengine *engine, const xtlslistenerconfig *c, size_t nameBytes)
{
    size_t count = c->Tls.ProtocolCount, size;
    // Every step is checked, since a wrapped size would give a block too small for the copies
    // below. For "h2" and "http/1.1" the block is the record, two views and 10 bytes.
    if (__builtin_mul_overflow(count, sizeof(xstrview), &size) || __builtin_add_overflow(size, nameBytes, &size) ||
        __builtin_add_overflow(size, sizeof(xtlslistener), &size)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzCalloc(1, size);
    if (!block)
        return nullptr;
    auto *l = new (block) xtlslistener();
    auto *views = reinterpret_cast<xstrview *>(l + 1);
    // The bytes come last because they need no alignment; the views directly follow the record.
    char *bytes = reinterpret_cast<char *>(views + count);
    for (size_t i = 0; i < count; i++) {
        memcpy(bytes, c->Tls.Protocols[i].Data, c->Tls.Protocols[i].Size);
        views[i] = {bytes, c->Tls.Protocols[i].Size};
        bytes += c->Tls.Protocols[i].Size;
    }
    // One reference is the caller's, given up through tuzTlsListenerDestroy. The other is the
    // running listener's own, marked by OwnHeld and released by listenerTcpClose.
    l->Refs.store(2, std::memory_order_relaxed);
    l->State.store(XTLS_LISTENER_OPEN, std::memory_order_relaxed);
    l->Engine = engine;
    l->Tls = c->Tls;
    l->Tls.Protocols = count ? views : nullptr;
    // The struct copy above brought in the caller's pointers. They are cleared until a retain
    // succeeds, or listenerFree would release references this record never took.
    l->Tls.Context = nullptr;
    l->Tls.Identity = nullptr;
    l->StreamConfig = c->Stream;
    l->AcceptQueueLimit = c->AcceptQueueLimit;
    l->HandshakeLimit = c->HandshakeLimit;
    l->HelloTimeout = c->HelloTimeout;
    // Any affinity maps to an existing worker: 10 with four workers gives worker 2.
    l->SweepWorker = (uint32_t)(c->Listen.Affinity % engine->WorkerCount);
    l->OwnHeld = true;
    if (c->Tls.Context && !(l->Tls.Context = tuzTlsContextRetain(c->Tls.Context))) {
        listenerFree(l);
        return nullptr;
    }
    if (c->Tls.Identity && !(l->Tls.Identity = tuzTlsIdentityRetain(c->Tls.Identity))) {
        listenerFree(l);
        return nullptr;
    }
    return l;
}

const xnetlistenerevents kTcpEvents = {
    .Accept = listenerTcpAccept,
    .Error = listenerTcpError,
    .Close = listenerTcpClose,
};

/* A start whose TCP listener closed before it finished: every reference
 * the start made goes, the caller's data stays the caller's. */
xtlslistener *startUndo(xtlslistener *l, xnetlistener *tcp)
{
    xerror *failure;
    {
        // The error gets its own reference now, because the releases below may free the record
        // that holds it.
        TuzSpinGuard guard(&l->Lock);
        failure = l->FirstError ? tuzErrorRef(l->FirstError) : nullptr;
    }
    tuzNetListenerDestroy(tcp);
    l->Data = nullptr;
    l->OwnHeld = false;
    listenerOwnedLeave(l);
    // These two releases match the two references of listenerAlloc. The Close callback saw
    // StartFinished unset and returned without releasing its one.
    listenerRelease(l);
    listenerRelease(l);
    if (failure)
        tuzSetErrorTake(failure);
    else
        raise(XERR_CLOSED, XTLS_ERROR_CLOSED, "start-tls-listener", "TLS listener closed while starting");
    return nullptr;
}

}  // namespace

bool listenerRetain(xtlslistener *l)
{
    int32_t c = l->Refs.load(std::memory_order_relaxed);
    do {
        // A count of zero means the record is being freed and must not be revived; the upper limit
        // prevents overflow. A failed exchange reloads c, so both checks run again.
        if (c <= 0 || c == INT32_MAX)
            return false;
    } while (!l->Refs.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
    return true;
}

void listenerRelease(xtlslistener *l)
{
    // fetch_sub returns the old count, hence the subtraction. Acquire-release ordering lets the
    // thread that frees see what the other holders wrote.
    int32_t left = l->Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    TUZ_ASSERT(left >= 0);
    if (left == 0)
        listenerFree(l);
}

bool listenerPin(xtlslistener *l)
{
    if (!l) {
        tuzRaiseArgument();
        return false;
    }
    auto barred = [l] { return l->Retired.load(std::memory_order_acquire) || l->ClaimPlan.load() != nullptr; };
    uint32_t n = l->Pins.load(std::memory_order_relaxed);
    do {
        if (barred() || n >= kPinMax) {
            tuzRaiseState();
            return false;
        }
    } while (!l->Pins.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    // Looks again now that the pin is counted: a retirement or claim that began after the first
    // look is caught here, and the pin is given back.
    if (barred()) {
        listenerUnpin(l);
        tuzRaiseState();
        return false;
    }
    return true;
}

void listenerUnpin(xtlslistener *l) { l->Pins.fetch_sub(1, std::memory_order_acq_rel); }

namespace {

xtlslistener *startCore(xnetengine *engine, const xtlslistenerconfig *config, const xtlslistenerevents *events,
                        const xtlsstreamevents *streamEvents, ptr data, const xtlslistenerownershipv1 *policy)
{
    if (!engine) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t nameBytes;
    // The order matters: protocolBytes walks the list and relies on configCheck having refused a
    // null one with a nonzero count.
    if (!configCheck(config) || !protocolBytes(&config->Tls, &nameBytes))
        return nullptr;
    xtlslistener *l = listenerAlloc(engine, config, nameBytes);
    if (!l)
        return nullptr;
    if (events)
        l->Events = *events;
    // Decided once, at the start: with an Accept callback streams are pushed to it, and the pull
    // calls are refused.
    l->Push = l->Events.Accept != nullptr;
    if (streamEvents)
        l->StreamEvents = *streamEvents;
    l->Data = data;
    xnetlistener *tcp;
    tuz::net::AcceptBound bound = listenerBound(l);
    if (policy) {
        // Kept by address while the event tables are copied, so the policy must outlive the
        // record.
        l->Policy = policy;
        if (!listenerOwnedAdopt(l)) {
            l->Data = nullptr;
            // Freed directly despite a count of two, since nobody else has seen the record yet.
            listenerFree(l);
            return nullptr;
        }
        /* The TCP listener's data reference, given back through its Drop. */
        l->Refs.fetch_add(1, std::memory_order_relaxed);
        const xnetlistenereventsownershipv1 *tcpPolicy = listenerTcpPolicy();
        tcp = tuzNetListenerCreate(engine, &config->Listen, &tcpPolicy->Events, nullptr, l, tcpPolicy, &bound);
        // Without a TCP listener no Drop will return this reference, so it is taken back by hand.
        if (!tcp)
            l->Refs.fetch_sub(1, std::memory_order_relaxed);
    } else {
        tcp = tuzNetListenerCreate(engine, &config->Listen, &kTcpEvents, nullptr, l, nullptr, &bound);
    }
    if (!tcp) {
        // Set aside during the clean-up and restored afterwards, so the caller gets the reason the
        // TCP listener failed.
        xerror *e = tuzTakeError();
        l->Data = nullptr;
        listenerOwnedLeave(l);
        listenerFree(l);
        tuzSetErrorTake(e);
        return nullptr;
    }
    bool closed, open;
    {
        // Callbacks may already be running. If Close came first, TcpClosed is set and startUndo
        // cleans up; otherwise Close will find StartFinished and do it. The shared lock ensures
        // that exactly one side does.
        TuzSpinGuard guard(&l->Lock);
        l->StartFinished = true;
        closed = l->TcpClosed;
        if (!closed)
            l->Tcp = tcp;
        open = listenerState(l) == XTLS_LISTENER_OPEN;
    }
    if (closed)
        return startUndo(l, tcp);
    /* Slots freed before the listener was recorded found no one to wake. */
    tuzNetListenerResume(tcp);
    /* An Accept callback that closed the listener before the start ended. */
    if (!open && !tuzNetListenerClose(tcp))
        tuzClearError();
    return l;
}

constexpr cstr kAcceptOp = "accept-tls-listener";
constexpr cstr kAcceptUnfinished = "TLS listener accept did not complete";

}  // namespace

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsListenerConfigInit(xtlslistenerconfig *config)
{
    if (!config)
        return argumentError("init-tls-listener-config", "TLS listener config is null");
    *config = xtlslistenerconfig{};
    // The nested initialisers must follow the assignment above, which would erase their defaults.
    tuzNetListenConfigInit(&config->Listen);
    tuzTlsServerConfigInit(&config->Tls);
    tuzTlsStreamConfigInit(&config->Stream);
    config->AcceptQueueLimit = XTLS_LISTENER_ACCEPT_QUEUE_DEFAULT;
    config->HandshakeLimit = XTLS_LISTENER_HANDSHAKE_DEFAULT;
    config->HelloTimeout = XTLS_LISTENER_HELLO_TIMEOUT_DEFAULT;
    return true;
}

xtlslistener *tuzTlsListenerStart(xnetengine *engine, const xtlslistenerconfig *config,
                                  const xtlslistenerevents *events, const xtlsstreamevents *streamEvents, ptr data)
{
    return startCore(engine, config, events, streamEvents, data, nullptr);
}

xtlslistener *tuzTlsListenerStartOwnedV1(xnetengine *engine, const xtlslistenerconfig *config, ptr data,
                                         const xtlslistenerownershipv1 *policy)
{
    // The size must match this build's struct exactly, and Drop, Count and Trace are mandatory
    // because the ownership path has no substitute for them.
    if (!data || !policy || policy->size != sizeof(xtlslistenerownershipv1) || !policy->Drop || !policy->Ops ||
        !policy->Ops->Count || !policy->Ops->Trace) {
        tuzRaiseArgument();
        return nullptr;
    }
    return startCore(engine, config, &policy->Events, &policy->StreamEvents, data, policy);
}

xtlslistener *tuzTlsListenerRef(xtlslistener *l)
{
    if (!l) {
        tuzRaiseArgument();
        return nullptr;
    }
    // A positive count is not enough: a retired or cleared listener refuses new references even
    // while old ones remain.
    if (l->Retired.load(std::memory_order_acquire) ||
        (l->Collect.load(std::memory_order_acquire) & kListenerCleared) || !listenerRetain(l)) {
        raise(XERR_STATE, XTLS_ERROR_STATE, "retain-tls-listener",
              "TLS listener is retired or its reference count is exhausted");
        return nullptr;
    }
    return l;
}

// Gives up one reference and closes nothing. An open listener keeps running on its own reference
// until its TCP listener closes.
void tuzTlsListenerDestroy(xtlslistener *l)
{
    if (l)
        listenerRelease(l);
}

bool tuzTlsListenerClose(xtlslistener *l)
{
    if (!l)
        return argumentError("close-tls-listener", "TLS listener is null");
    ListenerPin pin(l);
    if (!pin)
        return false;
    uint32_t open = XTLS_LISTENER_OPEN;
    // Only the caller that wins this exchange does the closing. Later or concurrent calls also
    // succeed, without waiting for it to finish.
    if (!l->State.compare_exchange_strong(open, XTLS_LISTENER_CLOSING, std::memory_order_acq_rel))
        return true;
    listenerCleanUp(l);
    xnetlistener *tcp = nullptr;
    {
        TuzSpinGuard guard(&l->Lock);
        // Referenced under the lock because listenerTcpClose may drop the record's reference at
        // any moment. The close itself runs outside, as that callback takes the same lock. If the
        // start has not recorded Tcp yet, startCore closes it.
        if (l->Tcp && !l->TcpClosed)
            tcp = tuzNetListenerRef(l->Tcp);
    }
    if (tcp) {
        TuzErrorAside aside;
        tuzNetListenerClose(tcp);
        tuzNetListenerDestroy(tcp);
    }
    return true;
}

xtlslistenerstate tuzTlsListenerState(const xtlslistener *l) { return l ? listenerState(l) : XTLS_LISTENER_CLOSED; }

bool tuzTlsListenerLocal(const xtlslistener *cl, xnetaddr *address)
{
    if (!cl || !address)
        return argumentError("local-tls-listener", "TLS listener or address output is null");
    auto *l = const_cast<xtlslistener *>(cl);
    xnetlistener *tcp = nullptr;
    {
        TuzSpinGuard guard(&l->Lock);
        if (l->Tcp)
            tcp = tuzNetListenerRef(l->Tcp);
    }
    if (!tcp) {
        // No TCP listener, as after a close, is reported by false with no error pending, unlike a
        // null argument.
        tuzClearError();
        return false;
    }
    bool ok = tuzNetListenerLocal(tcp, address);
    tuzNetListenerDestroy(tcp);
    return ok;
}

ptr tuzTlsListenerData(const xtlslistener *l) { return l ? l->Data : nullptr; }

bool tuzTlsListenerStats(const xtlslistener *l, xtlslistenerstats *st)
{
    if (!l || !st)
        return argumentError("stats-tls-listener", "TLS listener or stats output is null");
    // Each counter is read on its own, so under load the figures need not agree with one another.
    st->State = listenerState(l);
    st->Handshakes = l->Handshakes.load(std::memory_order_relaxed);
    st->Accepted = l->Accepted.load(std::memory_order_relaxed);
    st->Rejected = l->Rejected.load(std::memory_order_relaxed);
    st->HandshakeErrors = l->HandshakeErrors.load(std::memory_order_relaxed);
    st->Dropped = l->Dropped.load(std::memory_order_relaxed);
    st->ActiveHandshakes = l->ActiveHandshakes.load(std::memory_order_relaxed);
    st->PeakHandshakes = l->PeakHandshakes.load(std::memory_order_relaxed);
    st->QueuedAccepts = l->QueuedAccepts.load(std::memory_order_relaxed);
    st->PeakQueuedAccepts = l->PeakQueuedAccepts.load(std::memory_order_relaxed);
    st->AcceptWaiters = l->AcceptWaiters.load(std::memory_order_relaxed);
    return true;
}

xtlsstream *tuzTlsListenerAcceptWait(xtlslistener *l, int64_t timeoutMs, xcancel *cancel)
{
    // Fixed before anything else, so the time spent creating the future counts towards the
    // time-out.
    double deadline = __tuzWaitAfter(timeoutMs);
    if (deadline != __tuzWaitInfinity() && !__tuzWaitValid(deadline))
        return nullptr;
    if (!l) {
        tuzRaiseArgument();
        return nullptr;
    }
    // A blocked worker could not run the engine work that completes the accept. A listener that is
    // no longer open is exempt, since its future settles at once.
    if (listenerState(l) == XTLS_LISTENER_OPEN && tuzNetEngineCurrent(l->Engine)) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kAcceptOp, "an Engine Worker cannot block on a TLS listener");
        return nullptr;
    }
    xfuture *future = tuzTlsListenerAcceptAsync(l);
    if (!future)
        return nullptr;
    xtlsstream *stream = nullptr;
    switch (tuzFutureWaitUntil(future, deadline, cancel)) {
    case XWAIT_OK: {
        xfutureresult result;
        if (!tuzFutureResult(future, &result))
            break;
        if (result.State == XFUTURE_RESOLVED) {
            stream = static_cast<xtlsstream *>(result.Value);
            // The result belongs to the future, so the caller needs a reference of its own before
            // the future is released below.
            if (!streamRetain(stream)) {
                stream = nullptr;
                tuzRaiseState();
            }
        } else if (result.State == XFUTURE_FAILED) {
            if (result.Error)
                tuzSetError(result.Error);
            else
                raise(XERR_IO, XTLS_ERROR_INTERNAL, kAcceptOp, "TLS listener Future failed without an error");
        } else {
            raise(result.State == XFUTURE_CANCELLED ? XERR_CANCELLED : XERR_CLOSED, XTLS_ERROR_CLOSED, kAcceptOp,
                  kAcceptUnfinished);
        }
        break;
    }
    case XWAIT_TIMEOUT:
        // Withdraws the waiter first and raises afterwards, so the time-out is the error the
        // caller sees.
        tuzFutureCancel(future);
        raise(XERR_TIMEOUT, XTLS_ERROR_CLOSED, kAcceptOp, kAcceptUnfinished);
        break;
    case XWAIT_CANCELLED:
    case XWAIT_CLOSED:
        tuzFutureCancel(future);
        raise(XERR_CANCELLED, XTLS_ERROR_CLOSED, kAcceptOp, kAcceptUnfinished);
        break;
    default: {
        // The wait itself failed and left its error. That is put aside during the cancel and then
        // restored, and whatever the cancel raised is freed.
        xerror *saved = tuzErrorSwap(nullptr);
        tuzFutureCancel(future);
        tuzErrorFree(tuzErrorSwap(saved));
        break;
    }
    }
    tuzFutureRelease(future);
    return stream;
}

}  // extern "C"
