/* UDP object: configuration, creation on one engine worker, the coalesced
 * task word that carries open, close, abort and finish-check to the worker,
 * begin-closing, failure and the finish step, admission of API calls and
 * worker-callback holds, accessors, statistics and the worker-only socket
 * and multicast operations. The receive path is in udp_receive.cpp, the
 * ownership participation in udp_ownership.cpp. */
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"
#include "net/udp_internal.h"

using namespace tuz::net;

namespace {

constexpr cstr kConfigure = "configure-udp";
constexpr cstr kOpen = "open-udp";
constexpr cstr kWorkerOnly = "UDP socket operation is only available on its worker";

ptr userData(const xnetudp *u) { return u->Data.load(std::memory_order_acquire); }

bool onWorker(const xnetudp *u) { return tuzNetEngineCurrentWorker() == u->Worker; }

/* ---- configuration ---- */

/* A C caller may store any number in an enum field: read it as one. */
template <class E>
uint32_t raw(const E &e)
{
    uint32_t v;
    static_assert(sizeof(E) == sizeof v);
    memcpy(&v, &e, sizeof v);
    return v;
}

// Checks the whole configuration in one expression, so any single bad field rejects it. A
// zero-filled struct fails at ReceiveSize, so callers should start from tuzNetUdpConfigInit. The
// send marks must satisfy low <= high <= limit; the defaults 65536, 262144 and 1048576 do.
// ExclusiveAddress excludes both reuse options, and since the defaults turn it on, a caller that
// wants ReuseAddress or ReusePort must clear it first.
bool configRowsValid(const xnetudpconfig *c)
{
    // -1 means "leave the system's value", and applyOptions skips it; 0 to 255 is passed to the
    // socket.
    auto byte = [](int32_t v) { return v >= -1 && v <= 255; };
    return c->ReceiveSize >= 1 && c->ReceiveSize <= 65535 && c->ReceiveConcurrency >= 1 &&
           c->ReceiveConcurrency <= 64 && c->ReceiveBatch >= 1 && c->ReceiveBatch <= 1024 &&
           (c->ReceiveMeta & ~0x1Fu) == 0 && raw(c->Overflow) <= XNET_UDP_DROP_ERROR &&
           raw(c->Truncation) <= XNET_UDP_TRUNCATE_ERROR && c->ErrorSize >= 1 &&
           c->ErrorSize <= 65535 && raw(c->ErrorOverflow) <= XNET_UDP_DROP_ERROR &&
           c->SendLimit != 0 && c->SendHighWater >= 1 && c->SendHighWater <= c->SendLimit &&
           c->SendHighWater >= c->SendLowWater && c->SendPacketLimit != 0 &&
           c->SendConcurrency >= 1 && c->SendConcurrency <= 64 && c->ReceiveBuffer >= -1 &&
           c->SendBuffer >= -1 && byte(c->HopLimit) && byte(c->TrafficClass) &&
           raw(c->PathMtu) <= XNET_PMTU_PROBE &&
           !(c->ExclusiveAddress && (c->ReuseAddress || c->ReusePort));
}

/* ---- the worker task ---- */

void taskRun(xnetworker *worker, ptr data);

}  // namespace

/* Sets request bits; the first request that finds no task queued posts it
 * with one more reference. */
bool tuzNetUdpRequest(xnetudp *u, uint32_t bits)
{
    // kUdpTaskQueued decides who posts: only the caller that turns it on pushes, so the single
    // TaskPost node is never pushed twice. Later callers just add their bits, which the queued or
    // running task picks up.
    uint32_t prev = u->Task.fetch_or(bits | kUdpTaskQueued, std::memory_order_acq_rel);
    if (prev & kUdpTaskQueued)
        return true;
    // The reference is taken before the push, because the worker may run the task and release that
    // reference before the push returns.
    tuzOwnershipRefRetain(&u->RefCount);
    if (tuzNetWorkerPush(u->Worker, &u->TaskPost, taskRun, u))
        return true;
    // The push was refused, so no task will run: the queued mark is cleared and the task's
    // reference given back. The request bits themselves stay in the word.
    u->Task.fetch_and(~kUdpTaskQueued, std::memory_order_acq_rel);
    tuzNetUdpDestroy(u);
    return false;
}

// Moves the UDP to CLOSING on its worker. A plain close lets queued sends go on through the pump,
// while an abort drops them; both then try tuzNetUdpFinish, which does nothing until the remaining
// work is gone. Calling it again is harmless.
void tuzNetUdpBeginClosing(xnetudp *u, bool abort)
{
    if (u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED)
        return;
    // An abort may still overtake a plain close that is under way; a repeated close, or a second
    // abort, stops here.
    if (u->Closing && (!abort || u->Aborting))
        return;
    u->Closing = true;
    if (abort) {
        u->Aborting = true;
        // A failure recorded earlier keeps its ERROR result, so the Close event still reports the
        // real cause rather than a cancellation.
        if (u->CloseResult != XNET_RESULT_ERROR)
            u->CloseResult = XNET_RESULT_CANCELLED;
    }
    // The state changes before the cancel, pump and wait steps, so whatever they run already sees
    // CLOSING.
    u->State.store(XNET_UDP_CLOSING, std::memory_order_release);
    tuzNetUdpReceiveCancel(u);
    if (u->Aborting)
        tuzNetUdpSendAbort(u);
    else
        tuzNetUdpSendPump(u);
    tuzNetUdpWaitsReevaluate(u);
    tuzNetUdpFinish(u);
}

namespace {

// Prepares the receive side and announces the UDP as open. If either step fails, the UDP goes
// through tuzNetUdpFail and ends with a Close event without Open having been delivered.
void openRun(xnetudp *u)
{
    if (!tuzNetUdpSlotsPrepare(u) || !tuzNetUdpReceiveStart(u)) {
        tuzNetUdpFail(u, true);
        return;
    }
    if (u->CloseLatch.load(std::memory_order_acquire))
        return; /* the close request that latched it follows in this task */
    u->State.store(XNET_UDP_OPEN, std::memory_order_release);
    if (!u->OpenDelivered) {
        u->OpenDelivered = true;
        if (u->Events.Open)
            u->Events.Open(u, userData(u));
    }
    // Sends queued while the UDP was still OPENING get their first chance to go out here, after
    // the Open event.
    tuzNetUdpSendPump(u);
    tuzNetUdpWaitsReevaluate(u);
}

// Runs on the worker and drains the task word until no request is left. Close and abort take
// precedence: when they arrive together with the open bit, openRun is skipped and no Open event is
// delivered. The hold keeps the UDP from being detached while callbacks run, and the reference
// taken for the post keeps its memory until the last line.
void taskRun(xnetworker *, ptr data)
{
    auto *u = static_cast<xnetudp *>(data);
    tuzNetUdpHold(u);
    for (;;) {
        // Takes all request bits at once but leaves the queued mark on, so a request made during
        // this pass adds its bit without posting again and is found by the compare-exchange below.
        uint32_t bits = u->Task.exchange(kUdpTaskQueued, std::memory_order_acq_rel) & ~kUdpTaskQueued;
        uint32_t closing = bits & (kUdpTaskClose | kUdpTaskAbort);
        if (closing) {
            // Closing must wait for senders on other threads and for chains they have posted, so
            // the closing bits are put back for a later pass.
            if (u->ForeignSenders.load(std::memory_order_acquire) ||
                u->PostedChains.load(std::memory_order_acquire)) {
                /* The last foreign sender posts the task again. */
                u->Task.fetch_or(closing, std::memory_order_acq_rel);
                // Gives up the queued mark only if nothing else has arrived, leaving just the
                // closing bits behind. The next request then finds the mark off and posts the
                // task. If another bit came in meanwhile, the exchange fails and the loop looks at
                // everything again.
                uint32_t expected = kUdpTaskQueued | closing;
                if (u->Task.compare_exchange_strong(expected, closing, std::memory_order_acq_rel))
                    break;
                continue;
            }
            // AbortFlag is read as well as the bit because tuzNetUdpAbort sets the flag before it
            // makes its request. A close that sees the flag early aborts at once, and the abort
            // bit that follows changes nothing.
            tuzNetUdpBeginClosing(u, (bits & kUdpTaskAbort) || u->AbortFlag.load(std::memory_order_acquire));
        } else if ((bits & kUdpTaskOpen) && u->State.load(std::memory_order_acquire) == XNET_UDP_OPENING) {
            openRun(u);
        }
        if (bits & kUdpTaskFinish)
            tuzNetUdpFinish(u);
        // The task ends only if the word holds nothing but the queued mark. For example, a close
        // requested from inside the Open callback makes this exchange fail, and the next pass
        // handles it.
        uint32_t expected = kUdpTaskQueued;
        if (u->Task.compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
            break;
    }
    // One more attempt after the loop, which also covers a pass that broke out early.
    // tuzNetUdpFinish returns at once unless closing has begun and all work is done.
    if (u->CloseLatch.load(std::memory_order_acquire) && !u->ForeignSenders.load() &&
        !u->PostedChains.load())
        tuzNetUdpFinish(u);
    // The hold goes before the reference: dropping the hold may detach the UDP and still needs its
    // memory, while tuzNetUdpDestroy may free it.
    tuzNetUdpHoldDrop(u);
    tuzNetUdpDestroy(u);
}

/* ---- creation ---- */

bool applyOptions(xnetsocket *s, const xnetudpconfig *c, uint16_t family)
{
    struct Row {
        bool on;
        xnetoption option;
        int64_t value;
    };
    const Row first[] = {
        {c->ReuseAddress, XNET_OPTION_REUSE_ADDRESS, 1},
        {c->ReusePort, XNET_OPTION_REUSE_PORT, 1},
        {c->ExclusiveAddress, XNET_OPTION_EXCLUSIVE_ADDRESS, 1},
        {c->Broadcast, XNET_OPTION_BROADCAST, 1},
        {c->IPv6Only && family == XNET_FAMILY_IPV6, XNET_OPTION_IPV6_ONLY, 1},
        {c->ReceiveBuffer != -1, XNET_OPTION_RECEIVE_BUFFER, c->ReceiveBuffer},
        {c->SendBuffer != -1, XNET_OPTION_SEND_BUFFER, c->SendBuffer},
        {c->HopLimit != -1, XNET_OPTION_HOP_LIMIT, c->HopLimit},
        {c->TrafficClass != -1, XNET_OPTION_TRAFFIC_CLASS, c->TrafficClass},
    };
    for (const Row &r : first)
        if (r.on && !tuzNetSocketSet(s, r.option, r.value))
            return false;
    if (c->ReceiveMeta && !tuzNetSocketDgramMetaSet(s, c->ReceiveMeta))
        return false;
    if (c->PathMtu != XNET_PMTU_SYSTEM && !tuzNetSocketSet(s, XNET_OPTION_PATH_MTU_MODE, c->PathMtu))
        return false;
    return !c->ReceiveErrors || tuzNetSocketSet(s, XNET_OPTION_DGRAM_ERRORS, 1);
}

/* Steps 6 to 10: a bound (and connected) non-blocking socket. */
xnetsocket *socketOpen(uint16_t family, const xnetudpconfig *c, xnetaddr *local, const xnetaddr *peer)
{
    xnetsocket *s = tuzNetSocketOpen(family, XNET_SOCKET_DGRAM, 0);
    if (!s)
        return nullptr;
    // The connection-reset setting is turned off only for a socket without a fixed peer. Options
    // come before the bind, and the bind before the connect.
    bool ok = (peer || tuzNetSocketConnReset(s, false)) && applyOptions(s, c, family) &&
              tuzNetSocketBind(s, local);
    if (ok && peer) {
        xnetresult r = tuzNetSocketConnect(s, peer);
        // The socket is still blocking at this point, since non-blocking mode is set only after
        // the connect. AGAIN is therefore unexpected and is treated as an error.
        if (r == XNET_RESULT_AGAIN)
            tuzNetRaise(XERR_IO, XNET_ERROR_UDP_CREATE, "connect-udp",
                        "blocking UDP connect did not complete immediately");
        ok = r == XNET_RESULT_OK;
    }
    // Reads the address back into the caller's variable after bind and connect, so a requested
    // port of 0 is replaced by the port the system chose.
    ok = ok && tuzNetSocketSet(s, XNET_OPTION_NONBLOCK, 1) && tuzNetSocketLocal(s, local);
    if (!ok) {
        TuzErrorAside aside;
        tuzNetSocketClose(s);
        return nullptr;
    }
    return s;
}

// Releases everything the object still owns, whether it closed normally or failed during creation.
// After tuzNetUdpFinish the socket is null and EngineRef is held instead of EngineHeld; a creation
// that failed still has the socket and the hold. The destructor is called by hand because the
// object was built with placement new in tuzCalloc memory.
void udpFree(xnetudp *u)
{
    tuzNetUdpQueueFree(u);
    if (u->Socket) {
        TuzErrorAside aside;
        tuzNetSocketClose(u->Socket);
    }
    if (u->EngineHeld)
        tuzNetEngineHoldDrop(u->Engine);
    if (u->EngineRef)
        tuzNetEngineRelease(u->Engine);
    tuzErrorFree(u->Terminal);
    u->~xnetudp();
    tuzFree(u);
}

}  // namespace

void tuzNetUdpConfigInit(xnetudpconfig *config)
{
    if (!config)
        return;
    *config = xnetudpconfig{};
    config->ReceiveSize = 2048;
    config->ReceiveConcurrency = 1;
    config->ReceiveBatch = 16;
    config->ReceiveQueueLimit = 256;
    config->ReceiveQueueByteLimit = 1048576;
    config->ErrorSize = 256;
    config->ErrorQueueLimit = 64;
    config->ErrorQueueByteLimit = 65536;
    config->SendHighWater = 262144;
    config->SendLowWater = 65536;
    config->SendLimit = 1048576;
    config->SendPacketLimit = 1024;
    config->SendConcurrency = 1;
    config->ReceiveBuffer = -1;
    config->SendBuffer = -1;
    config->HopLimit = -1;
    config->TrafficClass = -1;
    config->ExclusiveAddress = true;
}

bool tuzNetUdpConfigValid(const xnetudpconfig *config)
{
    if (config && configRowsValid(config))
        return true;
    tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_UDP_CONFIG, kConfigure, "invalid UDP configuration");
    return false;
}

// Creates the UDP in the calling thread and leaves the opening to the worker. Everything that can
// be refused early, from arguments to bind and connect, fails here with null; a later failure
// arrives through the Close event. At least one of local and peer is needed, since the address
// family comes from them.
xnetudp *tuzNetUdpOpen(xnetengine *engine, const xnetaddr *local, const xnetaddr *peer,
                       uint32_t affinity, const xnetudpconfig *config, const xnetudpevents *events,
                       ptr data)
{
    if (!engine || (!local && !peer)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, kOpen,
                    "UDP requires an engine and an address family");
        return nullptr;
    }
    if (tuzNetEngineState(engine) != XNET_ENGINE_RUNNING) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_UDP_CREATE, kOpen, "UDP requires a running engine");
        return nullptr;
    }
    uint16_t family = local ? local->Family : peer->Family;
    // A peer needs a real port, while a local port of 0 is allowed and lets the system choose.
    if ((family != XNET_FAMILY_IPV4 && family != XNET_FAMILY_IPV6) ||
        (local && local->Family != family) || (peer && (peer->Family != family || peer->Port == 0))) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_UDP_CREATE, kOpen, "invalid UDP local or peer address");
        return nullptr;
    }
    xnetudpconfig c;
    if (config)
        c = *config;
    else
        tuzNetUdpConfigInit(&c);
    if (!tuzNetUdpConfigValid(&c))
        return nullptr;
    xnetaddr bound;
    if (local)
        bound = *local;
    else
        tuzNetAddrAny(&bound, family, 0);
    // Any affinity number is accepted and wrapped: with 4 workers, affinity 5 selects worker 1.
    xnetworker *worker = tuzNetEngineWorker(engine, affinity % tuzNetEngineWorkerCount(engine));
    if (!worker)
        return nullptr;

    xnetsocket *s = socketOpen(family, &c, &bound, peer);
    if (!s)
        return nullptr;
    auto closeSocket = [s] {
        TuzErrorAside aside;
        tuzNetSocketClose(s);
    };
    // From here on each failure path must close the socket and also drop the engine hold, until
    // the object owns both and udpFree does it.
    if (!tuzNetEngineHold(engine)) {
        closeSocket();
        return nullptr;
    }
    xnetport *port = worker->Port;
    bool completion = port && (tuzNetPortCapabilities(port) & XNET_PORT_CAP_COMPLETION);
    if (!port || (completion && c.ReceiveErrors &&
                  !(tuzNetPortCapabilities(port) & XNET_PORT_CAP_DGRAM_ERROR))) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_UDP_CONFIG, kConfigure,
                    "completion backend cannot receive datagram errors");
        closeSocket();
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }

    // A completion port gets one receive slot per concurrent receive, plus send slots. Any other
    // port uses a single receive slot and no send slots, so the concurrency settings have no
    // effect there.
    uint32_t slots = completion ? c.ReceiveConcurrency : 1;
    uint32_t sendSlots = completion ? c.SendConcurrency : 0;
    // Rounds n up to a multiple of a: for n = 100 and a = 16, 115 / 16 is 7, giving 112. The
    // object, its receive slots and its send slots share one allocation, each part starting at its
    // own alignment.
    auto align = [](size_t n, size_t a) { return (n + a - 1) / a * a; };
    size_t head = align(sizeof(xnetudp), alignof(UdpRecvSlot));
    size_t sendAt = align(head + slots * sizeof(UdpRecvSlot), alignof(UdpSendSlot));
    auto *u = static_cast<xnetudp *>(tuzCalloc(1, sendAt + sendSlots * sizeof(UdpSendSlot)));
    if (!u) {
        closeSocket();
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    new (u) xnetudp();
    // These counts belong to the creation itself and are not taken through the usual calls. The
    // single admission stands for the registration and is given back at the end of
    // tuzNetUdpFinish.
    u->RefCount = 2;
    u->Admitted = 1;
    // The word starts as if the open had been requested and posted, so a close made before the
    // worker gets to it only adds a bit to the first task.
    u->Task.store(kUdpTaskQueued | kUdpTaskOpen, std::memory_order_relaxed);
    u->State.store(XNET_UDP_OPENING, std::memory_order_relaxed);
    u->Data.store(data, std::memory_order_relaxed);
    u->Engine = engine;
    u->Worker = worker;
    u->Port = port;
    u->Socket = s;
    u->Local = bound;
    if (peer) {
        u->Peer = *peer;
        u->Connected = true;
    }
    u->Completion = completion;
    u->SendControls = tuzNetSocketDgramControlAvailable(s);
    u->Config = c;
    if (events)
        u->Events = *events;
    u->CloseResult = XNET_RESULT_OK;
    u->EngineHeld = true;
    u->SlotCount = slots;
    u->Slots = reinterpret_cast<UdpRecvSlot *>(reinterpret_cast<uint8_t *>(u) + head);
    for (uint32_t i = 0; i < slots; i++) {
        new (&u->Slots[i]) UdpRecvSlot();
        u->Slots[i].Udp = u;
    }
    u->SendSlotCount = sendSlots;
    u->SendSlots = reinterpret_cast<UdpSendSlot *>(reinterpret_cast<uint8_t *>(u) + sendAt);
    tuzNetUdpSendSlotsInit(u);

    // The fields are filled in before this call, because attaching hands the object to the engine.
    if (!tuzNetEngineSlotAttach(engine, &u->Slot, u, tuzNetUdpRuntimeOwnershipV1Get())) {
        u->Admitted = kUdpSealed;
        u->State.store(XNET_UDP_CLOSED, std::memory_order_release);
        udpFree(u);
        return nullptr;
    }
    u->Registered = true;
    u->RefCount = 3; /* the post's */
    // Once the push succeeds the worker may run the task at once, so the Open callback can arrive
    // before this function has returned the pointer to its caller.
    if (!tuzNetWorkerPush(worker, &u->TaskPost, taskRun, u)) {
        tuzNetRaise(XERR_CLOSED, XNET_ERROR_UDP_CREATE, kOpen, "network worker shutdown is sealed");
        TuzErrorAside aside;
        u->Admitted = kUdpSealed;
        u->State.store(XNET_UDP_CLOSED, std::memory_order_release);
        // The slot lies inside the object, so it must be detached before udpFree releases the
        // memory.
        tuzNetEngineSlotDetach(engine, &u->Slot, nullptr);
        u->Registered = false;
        udpFree(u);
        return nullptr;
    }
    return u;
}

xnetudp *tuzNetUdpBind(xnetengine *engine, const xnetaddr *local, uint32_t affinity,
                       const xnetudpconfig *config, const xnetudpevents *events, ptr data)
{
    /* Without the address the open fails as for a missing family. */
    return tuzNetUdpOpen(engine, local, nullptr, affinity, config, events, data);
}

// Binds to the wildcard address of the peer's family with port 0. A null peer leaves the open
// without any address, and it fails with an argument error.
xnetudp *tuzNetUdpConnect(xnetengine *engine, const xnetaddr *peer, uint32_t affinity,
                          const xnetudpconfig *config, const xnetudpevents *events, ptr data)
{
    return tuzNetUdpOpen(engine, nullptr, peer, affinity, config, events, data);
}

/* ---- life ---- */

xnetudp *tuzNetUdpRef(xnetudp *udp)
{
    if (!udp || (udp->Retire.load(std::memory_order_acquire) & kUdpCleared) ||
        tuzOwnershipRefRetain(&udp->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return udp;
}

// Drops one reference, and the last one frees the object. This is not a close request: while other
// references remain, the socket stays as it is. A count below zero means one release too many, and
// the process is stopped.
void tuzNetUdpDestroy(xnetudp *udp)
{
    if (!udp)
        return;
    int32_t left = tuzOwnershipRefRelease(&udp->RefCount);
    if (left < 0)
        abort();
    if (left == 0)
        udpFree(udp);
}

// Asks for a graceful close and returns without waiting; the Close event reports the end. True
// means the call was accepted, also when the UDP is already closing or closed.
bool tuzNetUdpClose(xnetudp *udp)
{
    if (!udp) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzNetUdpAdmit(udp, false))
        return false;
    if (udp->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED &&
        !udp->AbortFlag.load(std::memory_order_acquire)) {
        bool idle = false;
        // Only the first caller wins the latch and makes the request. openRun reads the same
        // latch, so a close made early keeps the UDP from being announced as open.
        if (udp->CloseLatch.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            udp->CloseRequested.store(true, std::memory_order_release);
            TuzErrorAside aside;
            tuzNetUdpRequest(udp, kUdpTaskClose);
        }
    }
    tuzNetUdpAdmitLeave(udp);
    return true;
}

// Like tuzNetUdpClose, but with its own flag, so an abort still gets through after a plain close
// was requested. It also sets the close latch, which turns any later close into a call that does
// nothing.
bool tuzNetUdpAbort(xnetudp *udp)
{
    if (!udp) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzNetUdpAdmit(udp, false))
        return false;
    if (udp->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED) {
        bool idle = false;
        if (udp->AbortFlag.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            udp->CloseLatch.store(true, std::memory_order_release);
            udp->CloseRequested.store(true, std::memory_order_release);
            TuzErrorAside aside;
            tuzNetUdpRequest(udp, kUdpTaskAbort);
        }
    }
    tuzNetUdpAdmitLeave(udp);
    return true;
}

/* ---- lifecycle steps on the worker ---- */

void tuzNetUdpFail(xnetudp *u, bool receiveSide)
{
    if (u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED) {
        tuzClearError();
        return;
    }
    (receiveSide ? u->ReceiveErrors : u->SendErrors).fetch_add(1, std::memory_order_relaxed);
    // A failure without a recorded error gets an internal one, so Terminal is not left empty for
    // an ERROR result.
    if (!tuzGetError())
        tuzRaiseInternal();
    // The first error wins; later ones are only counted and cleared.
    if (!u->Terminal)
        u->Terminal = tuzTakeError();
    else
        tuzClearError();
    u->CloseResult = XNET_RESULT_ERROR;
    u->Closing = true;
    u->Aborting = true;
    u->CloseRequested.store(true, std::memory_order_release);
    u->CloseLatch.store(true, std::memory_order_release);
    u->AbortFlag.store(true, std::memory_order_release);
    u->State.store(XNET_UDP_CLOSING, std::memory_order_release);
    tuzNetUdpReceiveCancel(u);
    tuzNetUdpSendAbort(u);
    tuzNetUdpWaitsReevaluate(u);
    tuzNetUdpFinish(u);
}

// Completes the close once nothing is in flight. It is called after each step that might have been
// the last, and returns quietly if closing has not begun or if any sender, chain, receive or send
// remains. The CLOSED state makes sure the final steps run once.
void tuzNetUdpFinish(xnetudp *u)
{
    if (u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED || !u->Closing ||
        u->ForeignSenders.load(std::memory_order_acquire) || u->PostedChains.load(std::memory_order_acquire) ||
        u->ActiveReceives.load(std::memory_order_acquire) || u->ActiveSends.load(std::memory_order_acquire) ||
        !tuzNetUdpSendIdle(u))
        return;
    {
        TuzErrorAside aside;
        // The port's watch refers to the socket, so it is removed before the socket is closed.
        if (u->Watching) {
            tuzNetPortUnwatch(u->Port, u->Socket);
            u->Watching = false;
        }
        tuzNetSocketClose(u->Socket);
    }
    u->Socket = nullptr;
    tuzNetUdpSlotsRelease(u);
    tuzNetUdpQueueClose(u);
    /* The engine may stop now; its memory stays until the UDP retires. */
    if (u->EngineHeld) {
        // The retain comes before the hold is dropped, so the engine's memory is covered without a
        // gap.
        u->EngineRef = tuzNetEngineRetain(u->Engine);
        tuzNetEngineHoldDrop(u->Engine);
        u->EngineHeld = false;
    }
    // Publishes CloseResult and Terminal: tuzNetUdpError reads them only after seeing CLOSED.
    // Since this precedes the event, the accessors already give the final state inside the Close
    // callback.
    u->State.store(XNET_UDP_CLOSED, std::memory_order_release);
    if (u->Events.Close)
        u->Events.Close(u, u->CloseResult, u->CloseResult == XNET_RESULT_ERROR ? u->Terminal : nullptr,
                        userData(u));
    tuzNetUdpWaitsReevaluate(u);
    /* The registration no longer counts as a call inside. */
    tuzNetUdpAdmitLeave(u);
}

// Reports an error that does not end the UDP. The given counter goes up and the Error event sees
// the thread's current error, which is cleared as soon as the callback returns.
void tuzNetUdpReport(xnetudp *u, std::atomic<uint64_t> *counter)
{
    counter->fetch_add(1, std::memory_order_relaxed);
    if (u->Events.Error)
        u->Events.Error(u, tuzGetError(), userData(u));
    tuzClearError();
}

/* ---- admission ---- */

bool tuzNetUdpAdmit(xnetudp *u, bool needWorker)
{
    {
        // The checks and the increment share the lock with the retire decision in
        // tuzNetUdpAdmitLeave, so no call can slip in between that decision and its mark.
        TuzSpinGuard guard(&u->AdmitLock);
        if (!(u->Retire.load(std::memory_order_acquire) & kUdpCleared) && u->Admitted != kUdpSealed &&
            !(needWorker && u->Claim.load(std::memory_order_acquire))) {
            u->Admitted++;
            return true;
        }
    }
    tuzRaiseState();
    return false;
}

void tuzNetUdpAdmitLeave(xnetudp *u)
{
    bool due;
    {
        TuzSpinGuard guard(&u->AdmitLock);
        if (u->Admitted > 0)
            u->Admitted--;
        // Whether retirement is due is decided and marked under the lock, but the detach itself
        // runs after the lock is released.
        due = tuzNetUdpRetireDue(u);
        if (due)
            u->Detaching = true;
    }
    if (due)
        tuzNetUdpDetach(u);
}

// Counts a worker callback in progress. Unlike tuzNetUdpAdmit it checks nothing and cannot be
// refused, so taskRun can use it in any state; tuzNetUdpHoldDrop must follow.
void tuzNetUdpHold(xnetudp *u)
{
    TuzSpinGuard guard(&u->AdmitLock);
    u->Holds++;
}

void tuzNetUdpHoldDrop(xnetudp *u)
{
    bool due;
    {
        TuzSpinGuard guard(&u->AdmitLock);
        u->Holds--;
        due = tuzNetUdpRetireDue(u);
        if (due)
            u->Detaching = true;
    }
    if (due)
        tuzNetUdpDetach(u);
}

/* ---- accessors ---- */

xnetudpstate tuzNetUdpState(const xnetudp *udp)
{
    return udp ? (xnetudpstate)udp->State.load(std::memory_order_acquire) : XNET_UDP_CLOSED;
}

bool tuzNetUdpLocal(const xnetudp *udp, xnetaddr *address)
{
    if (!udp || !address) {
        tuzRaiseArgument();
        return false;
    }
    *address = udp->Local;
    return true;
}

bool tuzNetUdpPeer(const xnetudp *udp, xnetaddr *address)
{
    if (!udp || !address) {
        tuzRaiseArgument();
        return false;
    }
    if (!udp->Connected) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_CONFIG, "get-udp-peer", "UDP is not connected to a fixed peer");
        return false;
    }
    *address = udp->Peer;
    return true;
}

bool tuzNetUdpConnected(const xnetudp *udp) { return udp && udp->Connected; }

uint32_t tuzNetUdpSendControlAvailable(const xnetudp *udp) { return udp ? udp->SendControls : 0; }

xnetworker *tuzNetUdpWorker(const xnetudp *udp) { return udp ? udp->Worker : nullptr; }

// Hands out the raw socket, only on the UDP's worker. The admission ends before the return, so the
// pointer is merely borrowed and goes stale when tuzNetUdpFinish closes the socket.
xnetsocket *tuzNetUdpSocket(xnetudp *udp)
{
    if (!udp) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzNetUdpAdmit(udp, true))
        return nullptr;
    xnetsocket *s = nullptr;
    if (onWorker(udp) && udp->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED && udp->Socket) {
        udp->SocketEscaped = true;
        s = udp->Socket;
    } else {
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_CONFIG, "get-udp-socket", kWorkerOnly);
    }
    tuzNetUdpAdmitLeave(udp);
    return s;
}

// Changing the pointer only on the worker means it cannot change in the middle of a callback from
// another thread. The release store pairs with the acquire in userData for readers elsewhere.
bool tuzNetUdpSetData(xnetudp *udp, ptr data)
{
    if (!udp) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzNetUdpAdmit(udp, true))
        return false;
    bool ok = onWorker(udp) && udp->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED;
    if (ok)
        udp->Data.store(data, std::memory_order_release);
    else
        tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_CONFIG, "set-udp-data", "UDP data can only be changed on its worker");
    tuzNetUdpAdmitLeave(udp);
    return ok;
}

ptr tuzNetUdpData(const xnetudp *udp) { return udp ? userData(udp) : nullptr; }

// Gives the terminal error only after the UDP has closed because of a failure; a normal close or
// an abort gives null. The UDP keeps ownership, so the pointer lasts no longer than the caller's
// reference.
const xerror *tuzNetUdpError(const xnetudp *udp)
{
    if (!udp || udp->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED ||
        udp->CloseResult != XNET_RESULT_ERROR)
        return nullptr;
    return udp->Terminal;
}

// Reads QueuedBytes, not ReceiveQueuedBytes, which is what tuzNetUdpQueuedBytes returns.
size_t tuzNetUdpPending(const xnetudp *udp)
{
    return udp ? udp->QueuedBytes.load(std::memory_order_acquire) : 0;
}

size_t tuzNetUdpQueued(const xnetudp *udp)
{
    return udp ? udp->ReceiveQueued.load(std::memory_order_acquire) : 0;
}

size_t tuzNetUdpQueuedBytes(const xnetudp *udp)
{
    return udp ? udp->ReceiveQueuedBytes.load(std::memory_order_acquire) : 0;
}

/* The datagram error part cannot be enabled on this system: creation with
 * ReceiveErrors fails, so these stay 0. */
size_t tuzNetUdpQueuedErrors(const xnetudp *) { return 0; }
size_t tuzNetUdpQueuedErrorBytes(const xnetudp *) { return 0; }
size_t tuzNetUdpPathMtu(const xnetudp *udp) { return udp ? udp->PathMtu.load(std::memory_order_acquire) : 0; }

// Copies the counters one by one without a lock or admission, so it also works after the close.
// The result is not a single moment in time: a datagram sent during the copy may show up in
// SentBytes but not in SentPackets.
bool tuzNetUdpStats(const xnetudp *udp, xnetudpstats *stats)
{
    if (!udp || !stats) {
        tuzRaiseArgument();
        return false;
    }
    constexpr auto R = std::memory_order_relaxed;
    constexpr auto A = std::memory_order_acquire;
    const xnetudp &u = *udp;
    *stats = xnetudpstats{};
    stats->State = (xnetudpstate)u.State.load(A);
    stats->ReceivedPackets = u.ReceivedPackets.load(R);
    stats->ReceivedBytes = u.ReceivedBytes.load(R);
    stats->SentPackets = u.SentPackets.load(R);
    stats->SentBytes = u.SentBytes.load(R);
    stats->Truncated = u.Truncated.load(R);
    stats->TruncatedDropped = u.TruncatedDropped.load(R);
    stats->DroppedNewest = u.DroppedNewest.load(R);
    stats->DroppedOldest = u.DroppedOldest.load(R);
    stats->ReceiveErrors = u.ReceiveErrors.load(R);
    stats->SendErrors = u.SendErrors.load(R);
    stats->SendRejected = u.SendRejected.load(R);
    stats->DatagramErrors = u.DatagramErrors.load(R);
    stats->DatagramErrorsDropped = u.DatagramErrorsDropped.load(R);
    stats->PathMtuUpdates = u.PathMtuUpdates.load(R);
    stats->PathMtu = u.PathMtu.load(A);
    stats->QueuedBytes = u.QueuedBytes.load(A);
    stats->PeakQueuedBytes = u.PeakQueuedBytes.load(A);
    stats->QueuedPackets = u.QueuedPackets.load(A);
    stats->PeakQueuedPackets = u.PeakQueuedPackets.load(A);
    stats->ReceiveQueued = u.ReceiveQueued.load(A);
    stats->PeakReceiveQueued = u.PeakReceiveQueued.load(A);
    stats->ReceiveQueuedBytes = u.ReceiveQueuedBytes.load(A);
    stats->PeakReceiveQueuedBytes = u.PeakReceiveQueuedBytes.load(A);
    stats->ReceiveWaiters = u.ReceiveWaiters.load(A);
    stats->ErrorWaiters = u.ErrorWaiters.load(A);
    stats->ActiveReceives = u.ActiveReceives.load(A);
    stats->ActiveSends = u.ActiveSends.load(A);
    stats->PeakActiveSends = u.PeakActiveSends.load(A);
    stats->Connected = u.Connected;
    return true;
}

/* ---- worker-only socket operations ---- */

namespace {

/* Enters the UDP and checks that the caller may touch its socket; the
 * guard leaves on scope exit. */
class SocketCall {
public:
    SocketCall(xnetudp *u, cstr op) : u_(u)
    {
        if (!u) {
            tuzRaiseArgument();
            return;
        }
        if (!tuzNetUdpAdmit(u, true))
            return;
        // Kept apart from socket_ because a call can be admitted and then refused for the wrong
        // worker or a closed UDP; the admission must still be given back.
        entered_ = true;
        if (onWorker(u) && u->State.load(std::memory_order_acquire) != XNET_UDP_CLOSED && u->Socket)
            socket_ = u->Socket;
        else
            tuzNetRaise(XERR_STATE, XNET_ERROR_UDP_CONFIG, op, kWorkerOnly);
    }
    ~SocketCall()
    {
        if (entered_)
            tuzNetUdpAdmitLeave(u_);
    }
    // A copy would leave the UDP a second time for one admission.
    SocketCall(const SocketCall &) = delete;
    SocketCall &operator=(const SocketCall &) = delete;
    xnetsocket *socket() const { return socket_; }

private:
    xnetudp *u_;
    bool entered_ = false;
    xnetsocket *socket_ = nullptr;
};

}  // namespace

// A null socket means SocketCall has already raised the error, so false is enough. The guard lives
// until the function returns, which keeps the admission in place during the socket operation; the
// other multicast calls work the same way.
bool tuzNetUdpJoin(xnetudp *udp, const xnetaddr *group, const xnetaddr *iface)
{
    SocketCall call(udp, "join-udp-multicast");
    return call.socket() && tuzNetSocketMulticastJoin(call.socket(), group, iface);
}

bool tuzNetUdpLeave(xnetudp *udp, const xnetaddr *group, const xnetaddr *iface)
{
    SocketCall call(udp, "leave-udp-multicast");
    return call.socket() && tuzNetSocketMulticastLeave(call.socket(), group, iface);
}

bool tuzNetUdpMulticastLoop(xnetudp *udp, bool enabled)
{
    SocketCall call(udp, "set-udp-multicast-loop");
    return call.socket() && tuzNetSocketMulticastLoop(call.socket(), enabled);
}

bool tuzNetUdpMulticastHopLimit(xnetudp *udp, uint32_t hops)
{
    SocketCall call(udp, "set-udp-multicast-hop-limit");
    return call.socket() && tuzNetSocketMulticastHopLimit(call.socket(), hops);
}

bool tuzNetUdpMulticastInterface(xnetudp *udp, const xnetaddr *iface)
{
    SocketCall call(udp, "set-udp-multicast-interface");
    return call.socket() && tuzNetSocketMulticastInterface(call.socket(), iface);
}
