/* TCP stream object: configuration, creation of connecting streams (plain,
 * owned-event and hooked for dials), references and retirement waits,
 * queries, event replacement with deferred drops of owned bindings, and the
 * opening step every connected stream passes through. The read path and the
 * dispatcher live in stream_read.cpp, sending and closing in
 * stream_send.cpp. */
#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstdlib>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"
#include "net/stream_internal.h"

using namespace tuz::net;

namespace {

constexpr cstr kCreate = "connect-stream";

void raiseConfig(cstr op, cstr message) { tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_CONFIG, op, message); }

// The exact size match is tested before Drop or Ops is read, so a structure of another layout is
// refused by its first field. Null data is refused too, which means an owned binding has a
// non-null pointer to trace and drop.
bool bindingPolicyValid(ptr data, const xnetstreameventsownershipv1 *p)
{
    return data && p && p->size == sizeof(xnetstreameventsownershipv1) && p->Drop && p->Ops &&
           p->Ops->Count && p->Ops->Trace;
}

// Null events clear the callbacks. HasRead mirrors whether a Read callback is set, in an atomic
// that can be read without touching the plain Events structure. Data is stored last with release
// order, matching the acquire loads in streamOpen and tuzNetStreamData.
void eventsInstall(xnetstream *s, const xnetstreamevents *events, ptr data)
{
    s->Events = events ? *events : xnetstreamevents{};
    s->HasRead.store(s->Events.Read != nullptr, std::memory_order_relaxed);
    s->Data.store(data, std::memory_order_release);
}

// Gives the engine slot a release function of the untyped form it takes; the reference dropped is
// the runtime one counted in tuzNetStreamAlloc.
void runtimeRelease(ptr data) { streamRelease(static_cast<xnetstream *>(data)); }

/* Send-queue blocks of the stream's own records: byte slices hold a block
 * reference; borrowed spans and file ranges own nothing traceable. */
bool recordTrace(const xnetblock *b, tuzownershipvisitor visitor, ptr context)
{
    if (b->Class == XNET_BLOCK_REF && b->Origin == XNET_ORIGIN_PRIVATE + 2) {
        auto *e = static_cast<const SendEntry *>(b->Context);
        return visitor(tuzNetBytesOwnership(e->Bytes), context);
    }
    return true;
}

/* Count certifies the stream (no native work in flight); Trace reports
 * whatever it holds. */
struct StreamSpec {
    using Type = xnetstream;
    static bool certified(const xnetstream *) { return true; }
    static bool busy(const xnetstream *s) { return tuzNetStreamBusy(s); }

    static bool count(const xnetstream *s, size_t *count)
    {
        // A busy stream yields no count at all, because posted or running work may take or drop
        // references while the number is being used.
        return !tuzNetStreamBusy(s) && tuz::core::countRead(s->RefCount, count);
    }

    static bool edges(const xnetstream *s, tuzownershipvisitor visitor, ptr context)
    {
        // The buffers are walked only once BuffersReady is set. Output needs recordTrace to see
        // the byte slices behind the stream's own send records; Input has no such records. A
        // visitor that returns false ends the walk at once.
        if (s->BuffersReady && (!bufTrace(&s->Input, visitor, context, nullptr) ||
                                !bufTrace(&s->Output, visitor, context, recordTrace)))
            return false;
        if (s->HoldHeld && !visitor(tuzNetEngineOwnership(s->Engine), context))
            return false;
        // Only the current binding is reported, through the Ops of its own policy. Bindings
        // already moved to Retired are not visited.
        if (s->Binding && !visitor(tuzownershipref{s->Binding->Data, s->Binding->Policy->Ops}, context))
            return false;
        if (s->Error && !visitor(tuzErrorOwnership(s->Error), context))
            return false;
        return true;
    }

    static bool hold(xnetstream *s);
    static void drop(xnetstream *s);
    static bool claim(xnetstream *s, const void *token);
    static void restore(xnetstream *s, const void *token);
    static void clear(xnetstream *s, const void *token);
    static bool ready(const xnetstream *s);
    static tuzownershipprepareresult prepare(xnetstream *s, const void *token);
};

using Stream = tuz::core::Ownership<StreamSpec>;

const xnetruntimeownershipv1 kRuntime = {
    sizeof(xnetruntimeownershipv1), &Stream::kOps, runtimeRelease, nullptr, 0,
};

/* Runs the drops of retired bindings; once the stream is finalized and no
 * worker-side operation is on the stack, leaves the engine slot. */
void deferredRun(xnetworker *, ptr data)
{
    auto *s = static_cast<xnetstream *>(data);
    // Cleared before the list is drained: a binding retired during a Drop call can then schedule a
    // further run. Cleared after the loop, the flag could swallow a request that came in behind
    // the last look at the list.
    s->DropPending.store(0, std::memory_order_release);
    while (StreamBinding *b = s->Retired) {
        // Unlinked before Drop runs, so a Drop that retires another binding appends to a
        // consistent list.
        s->Retired = b->Next;
        b->Policy->Drop(b->Data);
        tuzFree(b);
    }
    // Nesting above zero means a StreamNest scope further up the stack is still using the stream,
    // so the slot and the runtime reference stay for now.
    if (s->Finalized && s->SlotRegistered && s->Nesting == 0)
        streamDetach(s);
    // Pays back the reference taken in deferredSchedule. It must stay last, since it may free the
    // stream.
    streamRelease(s);
}

void deferredSchedule(xnetstream *s)
{
    // Requests made while a run is pending collapse into that run. DropPost is a single node
    // inside the stream, so it must not be queued twice.
    if (s->DropPending.exchange(1))
        return;
    // Taken before the push, because the worker may run the step, and release this reference,
    // before the push returns.
    s->RefCount.fetch_add(1);
    if (!tuzNetWorkerPush(s->Worker, &s->DropPost, deferredRun, s)) {
        /* The worker is leaving: run the step now. */
        deferredRun(s->Worker, s);
    }
}

// Reached with the last reference gone, or directly when creation fails. The socket is not closed
// here: creationUndo closes it first, and tuzNetStreamAlloc leaves it to its caller.
void streamFree(xnetstream *s)
{
    if (s->Error)
        tuzErrorFree(s->Error);
    // HoldHeld is already false if streamDetach has returned the engine hold, which keeps it from
    // being dropped twice.
    if (s->HoldHeld)
        tuzNetEngineHoldDrop(s->Engine);
    while (StreamBinding *b = s->Retired) {
        s->Retired = b->Next;
        tuzFree(b);
    }
    tuzPlatformCondDestroy(&s->Cond);
    tuzPlatformMutexDestroy(&s->Lock);
    tuzPlatformMutexDestroy(&s->WaitLock);
    tuzFree(s);
}

/* Undoes a creation that never reached the worker. */
void creationUndo(xnetstream *s)
{
    s->State.store(XNET_STREAM_CLOSED, std::memory_order_release);
    // The error that made creation fail is set aside, as closing the socket and detaching the slot
    // can raise errors of their own. Those are cleared and the first one is put back for the
    // caller.
    xerror *saved = tuzTakeError();
    if (s->Socket && !tuzNetSocketClose(s->Socket))
        tuzClearError();
    s->Socket = nullptr;
    if (s->Binding) {
        tuzFree(s->Binding);
        s->Binding = nullptr;
    }
    if (s->SlotRegistered) {
        s->SlotRegistered = false;
        if (!tuzNetEngineSlotDetach(s->Engine, &s->Slot, nullptr))
            tuzClearError();
    }
    // The count stands at 3 here: creator, runtime slot and posted connect. None of the three will
    // be released one by one, so the count is reset and the stream freed directly.
    s->RefCount.store(1);
    if (saved)
        tuzSetErrorTake(saved);
    streamFree(s);
}

}  // namespace

/* ---- shared steps ---- */

bool tuz::net::streamRetain(xnetstream *s)
{
    // A count of zero or less is refused, so a stream on its way to being freed cannot be revived,
    // and INT32_MAX is refused so the count cannot overflow. A failed exchange reloads c, and both
    // limits are tested again.
    int32_t c = s->RefCount.load(std::memory_order_relaxed);
    do {
        if (c <= 0 || c == INT32_MAX)
            return false;
    } while (!s->RefCount.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
    return true;
}

// Counts above 2 drop without the lock, since the result cannot matter to a waiter: 3 becomes 2 by
// exchange alone. The steps from 2 to 1 and from 1 to 0 take the lock, as tuzNetStreamWaitRetired
// waits for exactly 1.
void tuz::net::streamRelease(xnetstream *s)
{
    int32_t c = s->RefCount.load(std::memory_order_relaxed);
    while (c > 2) {
        if (s->RefCount.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel))
            return;
    }
    int32_t left;
    {
        // Decrement and broadcast happen under the lock the waiter holds while it tests the count,
        // so the change cannot slip in between its test and its sleep.
        TuzPlatformLockGuard guard(&s->Lock);
        left = s->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 1)
            tuzPlatformCondBroadcast(&s->Cond);
    }
    TUZ_ASSERT(left >= 0);
    // Outside the guard's scope, because streamFree destroys the very lock the guard would still
    // have to release.
    if (left == 0)
        streamFree(s);
}

// Leaves one level of worker-side work; deferredRun detaches the stream only when the level is
// back at zero.
tuz::net::StreamNest::~StreamNest() { s_->Nesting--; }

void tuz::net::streamDetach(xnetstream *s)
{
    // Cleared first, so the slot counts as gone for StreamSpec::ready and for a later deferredRun,
    // which would otherwise detach and release a second time.
    s->SlotRegistered = false;
    if (!tuzNetEngineSlotDetach(s->Engine, &s->Slot, nullptr))
        tuzClearError();
    // The hold goes back here, ahead of the last reference, so a user who keeps a closed stream
    // does not keep the engine held.
    if (s->HoldHeld) {
        s->HoldHeld = false;
        tuzNetEngineHoldDrop(s->Engine);
    }
    streamRelease(s); /* the runtime reference */
}

void tuz::net::streamRetireBinding(xnetstream *s)
{
    // Takes the binding off the stream at once but leaves its Drop to deferredRun. The caller may
    // be inside a callback that still uses the bound data, which a Drop on the spot could destroy.
    StreamBinding *b = s->Binding;
    if (!b)
        return;
    s->Binding = nullptr;
    b->Next = nullptr;
    // Appended at the tail, so bindings are dropped in the order they were retired.
    StreamBinding **tail = &s->Retired;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = b;
    deferredSchedule(s);
}

/* Called by the close finalisation once CLOSED and Close delivered. */
void tuz::net::streamClose(xnetstream *s)
{
    // Does nothing for a stream without a binding, which is why the schedule at the end is needed
    // as well.
    streamRetireBinding(s);
    s->Events = xnetstreamevents{};
    s->HasRead.store(false, std::memory_order_relaxed);
    s->Data.store(nullptr, std::memory_order_release);
    // Must be set before the schedule below, since deferredRun tests it to decide on the detach.
    // If the step for the retired binding is still pending, that one run does both jobs; if it
    // already ran, this request brings a second.
    s->Finalized = true;
    deferredSchedule(s);
}

/* ---- configuration ---- */

void tuzNetStreamConfigInit(xnetstreamconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return;
    }
    *config = xnetstreamconfig{};
    // These defaults pass tuzNetStreamConfigCheck: the read size of 2048 is below the read limit,
    // and the write marks rise from 65536 (low) through 262144 (high) to the limit of 1048576.
    config->ReadSize = 2048;
    config->ReadLimit = 0x100000;
    config->WriteHighWater = 0x40000;
    config->WriteLowWater = 0x10000;
    config->WriteLimit = 0x100000;
    config->ConnectTimeout = 30000;
    config->ReadMode = XNET_STREAM_READ_ADAPTIVE;
    config->NoDelay = true;
    config->KeepAlive = false;
}

bool tuzNetStreamConfigCheck(const xnetstreamconfig *c)
{
    // Equal neighbours are allowed, so low mark, high mark and limit may all be the same. The cast
    // turns a negative ReadMode into a large number that fails the upper bound. A high mark of
    // 262144 with a low mark of 300000 is refused. The pointer itself must be non-null;
    // tuzNetStreamConfigValid tests that first.
    if (c->ConnectTimeout >= -1 && c->ReadSize >= 1 && c->ReadLimit >= c->ReadSize &&
        (uint32_t)c->ReadMode <= 2 && c->WriteLimit >= 1 && c->WriteHighWater >= 1 &&
        c->WriteHighWater <= c->WriteLimit && c->WriteLowWater <= c->WriteHighWater)
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_STREAM_CONFIG, "configure-stream", "invalid TCP stream limits");
    return false;
}

bool tuzNetStreamConfigValid(const xnetstreamconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    return tuzNetStreamConfigCheck(config);
}

bool tuzNetStreamSocketOptions(xnetsocket *socket, const xnetstreamconfig *config)
{
    // NoDelay is written either way, while KeepAlive is touched only when asked for and otherwise
    // keeps the system's setting. On failure the socket stays open for the caller to close.
    return tuzNetSocketSet(socket, XNET_OPTION_NO_DELAY, config->NoDelay ? 1 : 0) &&
           (!config->KeepAlive || tuzNetSocketSet(socket, XNET_OPTION_KEEP_ALIVE, 1));
}

/* ---- creation ---- */

xnetstream *tuzNetStreamAlloc(xnetengine *engine, xnetworker *worker, xnetsocket *socket,
                              const xnetstreamconfig *config, const xnetstreamevents *events, ptr data)
{
    // The hold is taken before anything else and handed to the stream below. On every failure this
    // function returns null without closing the socket, which stays the caller's.
    if (!tuzNetEngineHold(engine))
        return nullptr;
    auto *s = static_cast<xnetstream *>(tuzCalloc(1, sizeof(xnetstream)));
    if (!s) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    // From here on streamFree returns the engine hold, so the failure paths below must not drop it
    // themselves.
    s->HoldHeld = true;
    s->Engine = engine;
    s->Worker = worker;
    s->Socket = socket;
    s->Config = *config;
    // The first read step is the smaller of the configured size and kFirstReadStep.
    s->ReadStep = config->ReadSize < kFirstReadStep ? config->ReadSize : kFirstReadStep;
    // One reference for the creator, released through tuzNetStreamDestroy, and one for the runtime
    // slot, released by streamDetach.
    s->RefCount.store(2);
    s->State.store(XNET_STREAM_CONNECTING);
    s->DrainDelivered = true;
    eventsInstall(s, events, data);
    tuzNetCompletionInit(&s->Completion, tuzNetStreamOnEvent, s);
    tuzsyserr e1 = tuzPlatformMutexInit(&s->Lock);
    tuzsyserr e2 = tuzPlatformCondInit(&s->Cond);
    tuzsyserr e3 = tuzPlatformMutexInit(&s->WaitLock);
    if (e1.Code || e2.Code || e3.Code) {
        raiseSystemFailure(XERR_NONE, XNET_ERROR_STREAM_CREATE, kCreate, "creating the stream lock failed",
                           e1.Code ? e1 : e2.Code ? e2 : e3);
        s->Socket = nullptr;
        streamFree(s);
        return nullptr;
    }
    // Attached last, once the locks exist, because from then on the engine knows the stream and
    // can reach it through kRuntime.
    if (!tuzNetEngineSlotAttach(engine, &s->Slot, s, &kRuntime)) {
        s->Socket = nullptr;
        streamFree(s);
        return nullptr;
    }
    s->SlotRegistered = true;
    return s;
}

xnetstream *tuzNetStreamConnectCore(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                    const xnetstreamconfig *config, const xnetstreamevents *events,
                                    ptr data, const xnetstreamhooks *hooks, bool callerStarts,
                                    StreamBinding *binding)
{
    // All arguments, the engine state and the limits are checked before a socket is opened, so
    // these refusals have nothing to undo. On any failure the binding still belongs to the caller.
    if (!engine || !remote || (remote->Family != XNET_FAMILY_IPV4 && remote->Family != XNET_FAMILY_IPV6)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_STREAM_CREATE, kCreate, "invalid TCP connect arguments");
        return nullptr;
    }
    if (!engineAccepts(engine)) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_STREAM_CREATE, kCreate, "TCP connect requires a running engine");
        return nullptr;
    }
    // May live on this stack frame, as tuzNetStreamAlloc copies the configuration into the stream.
    xnetstreamconfig defaults;
    if (!config) {
        tuzNetStreamConfigInit(&defaults);
        config = &defaults;
    }
    if (!tuzNetStreamConfigCheck(config))
        return nullptr;
    // Any affinity is valid because it wraps: with 4 workers, affinity 5 picks worker 1. The same
    // value gives the same worker within one engine.
    xnetworker *worker = &engine->Workers[affinity % engine->WorkerCount];
    xnetsocket *socket = tuzNetSocketOpen(remote->Family, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    if (!socket)
        return nullptr;
    if (!tuzNetStreamSocketOptions(socket, config)) {
        // Saved around the close, whose own failure would otherwise replace the reason the caller
        // needs to see.
        xerror *e = tuzTakeError();
        if (!tuzNetSocketClose(socket))
            tuzClearError();
        tuzSetErrorTake(e);
        return nullptr;
    }
    xnetstream *s = tuzNetStreamAlloc(engine, worker, socket, config, events, data);
    if (!s) {
        xerror *e = tuzTakeError();
        if (!tuzNetSocketClose(socket))
            tuzClearError();
        tuzSetErrorTake(e);
        return nullptr;
    }
    s->Remote = *remote;
    s->Binding = binding;
    if (hooks) {
        s->Hooks = *hooks;
        s->HasHooks = true;
    }
    // The stream stays in CONNECTING with nothing posted until tuzNetStreamStart is called on its
    // worker.
    if (callerStarts)
        return s;
    // Flag and reference come before the post: the worker may start at once, and the stream must
    // count as busy while the start is queued.
    s->ConnectPosted = true;
    s->RefCount.fetch_add(1);
    if (!tuzNetEnginePostNative(engine, worker->Index, streamConnectStart, s)) {
        s->Binding = nullptr; /* the caller frees an unconsumed binding */
        creationUndo(s);
        return nullptr;
    }
    return s;
}

xnetstream *tuzNetStreamConnect(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                const xnetstreamconfig *config, const xnetstreamevents *events, ptr data)
{
    return tuzNetStreamConnectCore(engine, remote, affinity, config, events, data, nullptr, false, nullptr);
}

xnetstream *tuzNetStreamConnectOwnedV1(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                       const xnetstreamconfig *config, ptr data,
                                       const xnetstreameventsownershipv1 *policy)
{
    if (!bindingPolicyValid(data, policy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *b = static_cast<StreamBinding *>(tuzCalloc(1, sizeof(StreamBinding)));
    if (!b)
        return nullptr;
    // The policy is kept by pointer, not copied, so it must outlive the binding, up to and
    // including the deferred Drop.
    b->Policy = policy;
    b->Data = data;
    xnetstream *s =
        tuzNetStreamConnectCore(engine, remote, affinity, config, &policy->Events, data, nullptr, false, b);
    // Only the record is freed. Drop is not called, so the data stays with the caller when the
    // connect fails.
    if (!s)
        tuzFree(b);
    return s;
}

xnetstream *tuzNetStreamConnectHooked(xnetengine *engine, const xnetaddr *remote, uint32_t affinity,
                                      const xnetstreamconfig *config, const xnetstreamhooks *hooks)
{
    // All four are required because they are called without a null test: streamOpen runs Connected
    // and Opened, and tuzNetStreamHooksDrop runs Release.
    if (!hooks || !hooks->Connected || !hooks->Opened || !hooks->Closed || !hooks->Release) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetStreamConnectCore(engine, remote, affinity, config, nullptr, nullptr, hooks, true, nullptr);
}

bool tuzNetStreamStart(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // Only a hooked stream may be started by hand; a plain one had its start posted when it was
    // created.
    if (!streamOnWorker(s) || streamState(s) != XNET_STREAM_CONNECTING || !s->HasHooks) {
        tuzRaiseState();
        return false;
    }
    // The same flag and reference as in the posted case, but the start runs directly, as the
    // caller is already on the worker.
    s->ConnectPosted = true;
    s->RefCount.fetch_add(1);
    streamConnectStart(s->Worker, s);
    return true;
}

bool tuzNetStreamSetEventsConnecting(xnetstream *s, const xnetstreamevents *events, ptr data)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    if (!streamOnWorker(s) || streamState(s) != XNET_STREAM_CONNECTING) {
        tuzRaiseState();
        return false;
    }
    // The totals restart, so statistics count from the moment the new events are installed.
    s->Received.store(0);
    s->Sent.store(0);
    s->ReadEvents.store(0);
    s->WriteEvents.store(0);
    s->Rejected.store(0);
    eventsInstall(s, events, data);
    return true;
}

void tuzNetStreamHooksDrop(xnetstream *s)
{
    if (!s || !s->HasHooks)
        return;
    // Copied and cleared before Release is called, so a nested or later call finds HasHooks false
    // and the context is released once.
    xnetstreamhooks h = s->Hooks;
    s->Hooks = xnetstreamhooks{};
    s->HasHooks = false;
    h.Release(h.Context);
}

/* ---- opening ---- */

void tuz::net::streamOpen(xnetstream *s)
{
    // Keeps deferredRun from detaching the stream while the callbacks and steps below are on the
    // stack, even if one of them closes it.
    StreamNest nest(s);
    streamTimerCancel(s);
    if (!tuzNetSocketLocal(s->Socket, &s->Local) || !tuzNetSocketRemote(s->Socket, &s->Remote)) {
        streamFail(s);
        return;
    }
    // The release store publishes Local: tuzNetStreamLocal reads the address only after it has
    // seen this flag.
    s->LocalPublished.store(1, std::memory_order_release);
    // A close or abort asked for during the connect wins here: the state is not moved to OPEN and
    // neither Connected nor Open is called.
    if (s->CloseRequested.load() || s->AbortRequested.load())
        return;
    if (s->HasHooks && !s->Hooks.Connected(s, s->Hooks.Context)) {
        tuzNetStreamCloseWith(s, true);
        return;
    }
    // Connected ran user code that may have closed the stream, so OPEN is entered only if the
    // state is still CONNECTING.
    uint32_t expected = XNET_STREAM_CONNECTING;
    if (!s->State.compare_exchange_strong(expected, XNET_STREAM_OPEN))
        return;
    if (!s->OpenDelivered) {
        // Set before the callback, so Open cannot be delivered a second time from within it.
        s->OpenDelivered = true;
        if (s->Events.Open)
            s->Events.Open(s, s->Data.load(std::memory_order_acquire));
    }
    // Tested again because the Open callback may have dropped the hooks. After Opened their part
    // is over, and they are released.
    if (s->HasHooks) {
        s->Hooks.Opened(s, s->Hooks.Context);
        tuzNetStreamHooksDrop(s);
    }
    streamWaitsEvaluate(s);
    // The state is read anew before each step, since a callback, the wait evaluation or the pump
    // itself can end the stream.
    if (streamState(s) == XNET_STREAM_OPEN)
        streamSendPump(s);
    if (streamState(s) == XNET_STREAM_OPEN)
        streamReadArm(s);
}

/* ---- references ---- */

xnetstream *tuzNetStreamRef(xnetstream *s)
{
    // A stream claimed for retirement gives out no new references through this call, so the count
    // a plan relies on does not grow this way.
    if (!s || s->Retiring.load() || !streamRetain(s)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return s;
}

// Gives up the caller's reference and nothing more; it does not ask for a close.
void tuzNetStreamDestroy(xnetstream *s)
{
    if (s)
        streamRelease(s);
}

xwaitresult tuzNetStreamWaitRetired(xnetstream *s, int64_t timeoutMs)
{
    if (!s || timeoutMs < -1) {
        tuzRaiseArgument();
        return XWAIT_ERROR;
    }
    // Refused on the engine's own threads: the wait depends on work that a worker must do, so a
    // blocked worker could wait for itself.
    if (tuzNetEngineCurrent(s->Engine)) {
        tuzRaiseState();
        return XWAIT_ERROR;
    }
    double deadline = timeoutMs < 0 ? __tuzWaitInfinity() : __tuzWaitAfter(timeoutMs);
    TuzPlatformLockGuard guard(&s->Lock);
    for (;;) {
        // The one reference left must be the caller's own. Any other holder keeps this from
        // succeeding, even after the close. The test comes before the deadline, so a timeout of 0
        // still reports a stream that is already retired.
        if (streamState(s) == XNET_STREAM_CLOSED && s->RefCount.load(std::memory_order_acquire) == 1)
            return XWAIT_OK;
        uint32_t ms = kTuzPlatformInfinite;
        if (__tuzWaitFinite(deadline)) {
            double left = deadline - tuzTimer();
            if (left <= 0)
                return XWAIT_TIMEOUT;
            // Rounded up so the sleep is not zero: 0.0204 seconds left gives 20 + 1 = 21 ms, and
            // 0.0004 gives 1 ms.
            ms = (uint32_t)(left * 1000.0) + 1;
        }
        /* The state turns CLOSED outside the lock: look again now and then. */
        if (ms > 50)
            ms = 50;
        tuzsyserr err = {};
        // A wake-up and an elapsed slice are treated alike: the loop goes back to test state,
        // count and deadline.
        if (tuzPlatformCondWait(&s->Cond, &s->Lock, ms, &err) == TUZ_PLATFORM_FAILED) {
            raiseSystemFailure(XERR_NONE, XNET_ERROR_STREAM_CLOSE, "wait-stream-retired",
                               "waiting for the stream failed", err);
            return XWAIT_ERROR;
        }
    }
}

/* ---- queries ---- */

xnetstreamstate tuzNetStreamState(const xnetstream *s)
{
    return s ? (xnetstreamstate)streamState(s) : XNET_STREAM_CLOSED;
}

xnetworker *tuzNetStreamWorker(const xnetstream *s) { return s ? s->Worker : nullptr; }

xnetsocket *tuzNetStreamSocket(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!streamOnWorker(s) || !s->Socket || streamState(s) == XNET_STREAM_CLOSED) {
        raiseConfig("get-stream-socket", "stream socket is only available on its worker");
        return nullptr;
    }
    return s->Socket;
}

bool tuzNetStreamLocal(const xnetstream *s, xnetaddr *address)
{
    if (!s || !address) {
        tuzRaiseArgument();
        return false;
    }
    // The acquire load pairs with the store in streamOpen; without it, Local could be read while
    // it is being filled in.
    if (!s->LocalPublished.load(std::memory_order_acquire)) {
        raiseConfig("get-stream-local", "TCP stream has no published local address");
        return false;
    }
    *address = s->Local;
    return true;
}

bool tuzNetStreamRemote(const xnetstream *s, xnetaddr *address)
{
    if (!s || !address) {
        tuzRaiseArgument();
        return false;
    }
    *address = s->Remote;
    return true;
}

const xerror *tuzNetStreamError(const xnetstream *s)
{
    // Withheld until CLOSED. The error belongs to the stream and is freed with it, so the pointer
    // is good only while the caller holds a reference.
    return s && streamState(s) == XNET_STREAM_CLOSED ? s->Error : nullptr;
}

bool tuzNetStreamStats(const xnetstream *s, xnetstreamstats *st)
{
    if (!s || !st) {
        tuzRaiseArgument();
        return false;
    }
    *st = xnetstreamstats{};
    // Each value is loaded on its own, so the figures may come from slightly different moments
    // while the worker is active.
    st->State = (xnetstreamstate)streamState(s);
    st->ReceivedBytes = s->Received.load();
    st->SentBytes = s->Sent.load();
    st->ReadEvents = s->ReadEvents.load();
    st->WriteEvents = s->WriteEvents.load();
    st->SendRejected = s->Rejected.load();
    st->BufferedBytes = (size_t)s->Buffered.load();
    st->QueuedBytes = (size_t)s->Pending.load();
    st->PeakQueuedBytes = (size_t)s->Peak.load();
    st->ReadPaused = s->ReadPaused.load() != 0;
    st->ReadBlocked = s->ReadBlocked.load() != 0;
    st->ReadEnded = s->ReadEnded.load() != 0;
    st->WriteEnded = s->WriteEnded.load() != 0;
    st->WriteBackpressured = s->Backpressured.load() != 0;
    return true;
}

/* ---- events and data ---- */

bool tuzNetStreamSetEvents(xnetstream *s, const xnetstreamevents *events, ptr data)
{
    constexpr cstr op = "set-stream-events";
    constexpr cstr message = "stream events require an open stream on its worker";
    if (!s) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_STREAM_CONFIG, op, message);
        return false;
    }
    if (!streamOnWorker(s) || streamState(s) != XNET_STREAM_OPEN) {
        raiseConfig(op, message);
        return false;
    }
    /* Under the wait lock: a read wait made meanwhile sees the callback. */
    TuzPlatformLockGuard guard(&s->WaitLock);
    // Pending read waits and a Read callback would compete for the same input. Events without Read
    // are accepted even while waits are pending.
    if (events && events->Read && s->ReadWaits) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_READ, op, "TCP read callback conflicts with pending read Futures");
        return false;
    }
    // The old binding is retired only after the checks have passed, so a refusal leaves the
    // current events in place.
    streamRetireBinding(s);
    eventsInstall(s, events, data);
    return true;
}

bool tuzNetStreamSetEventsOwnedV1(xnetstream *s, ptr data, const xnetstreameventsownershipv1 *policy)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    if (!streamOnWorker(s) || streamState(s) != XNET_STREAM_OPEN) {
        tuzRaiseState();
        return false;
    }
    if (!bindingPolicyValid(data, policy)) {
        tuzRaiseArgument();
        return false;
    }
    // Allocated before anything is changed: running out of memory leaves the old binding and its
    // events working.
    auto *b = static_cast<StreamBinding *>(tuzCalloc(1, sizeof(StreamBinding)));
    if (!b)
        return false;
    b->Policy = policy;
    b->Data = data;
    TuzPlatformLockGuard guard(&s->WaitLock);
    if (policy->Events.Read && s->ReadWaits) {
        // The data was not taken over, so only the record is freed and Drop is not called.
        tuzFree(b);
        tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_READ, "set-stream-events",
                    "TCP read callback conflicts with pending read Futures");
        return false;
    }
    streamRetireBinding(s);
    s->Binding = b;
    eventsInstall(s, &policy->Events, data);
    return true;
}

bool tuzNetStreamSetData(xnetstream *s, ptr data)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // With a binding in place, Drop and Trace work on Binding->Data; changing Data alone would
    // hand callbacks a different pointer from the one that is owned.
    if (!streamOnWorker(s) || streamState(s) == XNET_STREAM_CLOSED || s->Binding) {
        raiseConfig("set-stream-data", "stream data requires its live worker and cannot overwrite owned events");
        return false;
    }
    s->Data.store(data, std::memory_order_release);
    return true;
}

ptr tuzNetStreamData(const xnetstream *s) { return s ? s->Data.load(std::memory_order_acquire) : nullptr; }

/* ---- ownership ---- */

namespace {

bool StreamSpec::hold(xnetstream *s) { return streamRetain(s); }
void StreamSpec::drop(xnetstream *s) { streamRelease(s); }

/* A plan may claim again while it holds the claim. */
bool StreamSpec::claim(xnetstream *s, const void *token)
{
    if (!token || tuzNetStreamBusy(s))
        return false;
    uint32_t expected = 0;
    // A failed exchange writes the value it found into expected, so finding 1 there means the
    // claim is already held and counts as success.
    return s->Retiring.compare_exchange_strong(expected, 1) || expected == 1;
}

// Lets tuzNetStreamRef hand out references again.
void StreamSpec::restore(xnetstream *s, const void *) { s->Retiring.store(0); }

void StreamSpec::clear(xnetstream *s, const void *)
{
    if (tuzNetStreamBusy(s))
        abort(); /* a cleared stream with native work in flight */
}

// CLOSED alone is not enough: until deferredRun has detached the slot, the engine still holds the
// runtime reference.
bool StreamSpec::ready(const xnetstream *s) { return streamState(s) == XNET_STREAM_CLOSED && !s->SlotRegistered; }

tuzownershipprepareresult StreamSpec::prepare(xnetstream *s, const void *)
{
    if (ready(s))
        return TUZ_OWNERSHIP_PREPARE_READY;
    // Asks for an abort and reports BUSY, so the caller has to come back later; once the close and
    // the detach are done, the test above answers READY.
    return tuzNetStreamSchedule(s) ? TUZ_OWNERSHIP_PREPARE_BUSY : TUZ_OWNERSHIP_PREPARE_FAILED;
}

/* A stream of this kind, unbound or bound under a listed events policy; a
 * refusal leaves preparation as it was. */
const tuzownershipadapterv1 *adapterFor(tuzownershipref ref, const xnetstreameventsownershipv1 *const *policies,
                                        size_t count, const tuzownershippreparationv1 **preparation)
{
    const xnetstream *s = Stream::certifiedOf(ref);
    if (!s || (s->Binding && !tuz::core::policyListed(s->Binding->Policy, policies, count)))
        return nullptr;
    if (preparation)
        *preparation = &Stream::kPreparation;
    return &Stream::kAdapter;
}

}  // namespace

tuzownershipref tuzNetStreamOwnership(const xnetstream *s)
{
    return Stream::ref(s);
}

const tuzownershipadapterv1 *tuzNetStreamOwnershipAdapterV1(tuzownershipref ref,
                                                           const tuzownershippreparationv1 **preparation)
{
    // With no policies listed, this form serves streams that have no owned binding.
    return adapterFor(ref, nullptr, 0, preparation);
}

const tuzownershipadapterv1 *tuzNetStreamOwnershipAdapterV2(tuzownershipref ref,
                                                           const xnetstreameventsownershipv1 *const *policies,
                                                           size_t count,
                                                           const tuzownershippreparationv1 **preparation)
{
    // A null list is fine with a count of 0 and then acts like V1; with any other count there
    // would be nothing to read.
    if (!policies && count)
        return nullptr;
    return adapterFor(ref, policies, count, preparation);
}

const xnetruntimeownershipv1 *tuzNetStreamRuntimeOwnershipV1Get(void) { return &kRuntime; }

const tuzownershipquiescencev1 *tuzNetStreamOwnershipQuiescenceV1Get(void) { return &Stream::kQuiescence; }

bool tuzNetStreamBusy(const xnetstream *s)
{
    if (!s)
        return false;
    // Covers work queued, running or still to be delivered: connect, receive, send, control
    // requests, deferred drops, API calls and the timer. Control is masked, so bits outside
    // XNET_STREAM_REQ_PENDING do not count. New kinds of asynchronous work must be added here,
    // because count, claim and clear rely on this answer.
    return s->ConnectPosted || s->ConnectInFlight || s->RecvInFlight || s->SendInFlight || s->Interest ||
           (s->Control.load() & XNET_STREAM_REQ_PENDING) || s->SendsInProgress.load() ||
           s->SendsPosted.load() || s->DropPending.load() || s->ApiCalls.load() || s->Timer;
}

bool tuzNetStreamSchedule(xnetstream *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // Only the first call posts the abort; later ones report success, so prepare may be repeated
    // freely.
    if (s->RetirePosted.exchange(1))
        return true;
    // The flags are set before the control request goes out, so the worker finds them when it
    // handles it. A stream still connecting is also stopped by them in streamOpen.
    s->AbortRequested.store(1);
    s->CloseRequested.store(1);
    s->ShutdownRequested.store(1);
    tuzNetStreamControl(s, XNET_STREAM_REQ_ABORT);
    return true;
}
