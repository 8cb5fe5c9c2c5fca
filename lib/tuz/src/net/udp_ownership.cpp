/* UDP objects in the ownership graph and in their engine's slot list: the
 * certification (quiescence, no outside references, a sound pull queue),
 * the edges it reports, the adapter with its claim, restore and clear, and
 * retirement: the detach from the engine once CLOSED and idle, and the
 * engine's retire request that aborts a UDP still at work. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/udp_internal.h"

using namespace tuz::net;

namespace {

// Detach clears EngineHeld first and EngineRef near its end, so in between only the second flag
// shows that the engine is still referenced.
bool engineReferenced(const xnetudp *u) { return u->EngineHeld || u->EngineRef; }

// True while a call, a callback or posted work could still change the UDP. The call counts are
// read together under AdmitLock, and the task word and the two sender counters after it. A busy
// engine makes the UDP busy too, as long as it is referenced.
bool busy(xnetudp *u)
{
    bool inside;
    {
        TuzSpinGuard guard(&u->AdmitLock);
        /* The registration counts as a call inside until CLOSED. */
        int32_t base = u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED ? 0 : 1;
        // Before CLOSED the base is 1, so Admitted == 1 is the registration alone and Admitted ==
        // 2 is one real call. After CLOSED the base is 0, and neither 0 nor the sealed -1 counts
        // as a call inside.
        inside = u->Admitted > base || u->Holds || u->RetirePending;
    }
    return inside || u->Task.load(std::memory_order_acquire) || u->ForeignSenders.load() ||
           u->PostedChains.load() || (engineReferenced(u) && tuzNetEngineBusy(u->Engine));
}

// A handler may reach objects that edges() cannot report, so a single one that is set is enough to
// refuse certification.
bool noEvents(const xnetudpevents &e)
{
    return !e.Open && !e.Receive && !e.DatagramError && !e.Error && !e.HighWater && !e.LowWater &&
           !e.Drain && !e.Close;
}

/* The pull queue walked for cycles (two-speed walk) and its length, bytes
 * and tail compared with the gauges. */
bool queueSound(xnetudp *u)
{
    TuzSpinGuard guard(&u->QueueLock);
    bool ok = true;
    // The loop check has to come first, because the counting walk below would not end on a cycle.
    // With A linked to B and B back to A, the first step gives slow B and fast A, the second gives
    // A for both, and ok turns false.
    for (const xnetudppacket *slow = u->QueueHead, *fast = slow; ok && fast && fast->Next;) {
        slow = slow->Next;
        fast = fast->Next->Next;
        ok = slow != fast;
    }
    size_t count = 0, bytes = 0;
    const xnetudppacket *last = nullptr;
    for (const xnetudppacket *p = ok ? u->QueueHead : nullptr; p; p = p->Next) {
        count++;
        bytes += p->Size;
        last = p;
    }
    // An empty queue passes only with a null tail and both gauges at zero.
    return ok && last == u->QueueTail && count == u->ReceiveQueued.load() &&
           bytes == u->ReceiveQueuedBytes.load();
}

// A reservation is accepted only while its operation is in flight. On an idle slot it means a
// submission or a delivery is part way through.
bool slotsIdle(const xnetudp *u)
{
    for (uint32_t i = 0; i < u->SlotCount; i++)
        if (u->Slots[i].Udp != u || (u->Slots[i].Buffer.Reserved && !u->Slots[i].InFlight))
            return false;
    return true;
}

// A cleared UDP is refused before anything else is looked at. The rest demands that no work is
// under way, that no handler, user data or escaped socket leads outside the graph, and that queue
// and slots agree with their own records.
bool certifiable(xnetudp *u)
{
    return !(u->Retire.load(std::memory_order_acquire) & kUdpCleared) && !busy(u) && noEvents(u->Events) &&
           !u->Data.load(std::memory_order_acquire) && !u->SocketEscaped && queueSound(u) && slotsIdle(u);
}

// Binds the UDP to the shared ownership template: Refs and Plan name its reference count and claim
// word, and the functions supply the steps specific to a UDP.
struct UdpSpec {
    using Type = xnetudp;
    static constexpr auto Refs = &xnetudp::RefCount;
    static constexpr auto Plan = &xnetudp::Claim;

    static bool busy(xnetudp *u) { return ::busy(u); }
    static bool certified(xnetudp *u) { return certifiable(u); }

    // Visits the engine, the queued packets, the prepared slot buffers and the terminal error, and
    // stops with false as soon as the visitor refuses one. The engine is visited once even when
    // both of its flags are set.
    static bool edges(xnetudp *u, tuzownershipvisitor visitor, ptr context)
    {
        if (engineReferenced(u) && !visitor(tuzNetEngineOwnership(u->Engine), context))
            return false;
        for (const xnetudppacket *p = u->QueueHead; p; p = p->Next)
            if (!visitor(tuzNetUdpPacketOwnership(p), context))
                return false;
        for (uint32_t i = 0; i < u->SlotCount; i++)
            if (u->Slots[i].Prepared && !tuzNetBufOwnershipTrace(&u->Slots[i].Buffer, visitor, context))
                return false;
        return !u->Terminal || visitor(tuzErrorOwnership(u->Terminal), context);
    }

    static bool hold(xnetudp *u) { return tuzNetUdpRef(u) != nullptr; }
    static void drop(xnetudp *u) { tuzNetUdpDestroy(u); }

    // Frees nothing and only sets the bit that makes certifiable() refuse from then on. A null
    // token, or one that is not the current claim, changes nothing.
    static void clear(xnetudp *u, const void *token)
    {
        if (token && u->Claim.load(std::memory_order_acquire) == token)
            u->Retire.fetch_or(kUdpCleared, std::memory_order_acq_rel);
    }

    static bool ready(const xnetudp *u) { return tuzNetUdpRetired(u); }

    // Only the holder of the current claim may retire the UDP. BUSY asks for another try: the
    // first call may have posted an abort, and a later one returns READY once Detach has set
    // kUdpDetached.
    static tuzownershipprepareresult prepare(xnetudp *u, const void *token)
    {
        if (!token || u->Claim.load(std::memory_order_acquire) != token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        switch (tuzNetUdpRetireRequest(u)) {
        case XNET_RETIRE_READY:
            return TUZ_OWNERSHIP_PREPARE_READY;
        case XNET_RETIRE_BUSY:
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        default:
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        }
    }
};

using Udp = tuz::core::Ownership<UdpSpec>;

/* The registration's reference, given back by whoever retires the slot. */
void runtimeRelease(ptr data) { tuzNetUdpDestroy(static_cast<xnetudp *>(data)); }

const xnetruntimeownershipv1 kUdpRuntime = {sizeof(xnetruntimeownershipv1), &Udp::kOps, runtimeRelease,
                                            nullptr, 0};

// The worker's half of a retire request, running on the reference that request took. The hold
// keeps tuzNetUdpRetireDue false until closing has begun, and the reference goes last because u
// may be freed with it.
void retireRun(xnetworker *, ptr data)
{
    auto *u = static_cast<xnetudp *>(data);
    tuzNetUdpHold(u);
    // These flags go up before RetirePending comes down. A request arriving in between therefore
    // sees one or the other and answers BUSY instead of posting RetirePost again.
    u->AbortFlag.store(true, std::memory_order_release);
    u->CloseLatch.store(true, std::memory_order_release);
    u->CloseRequested.store(true, std::memory_order_release);
    {
        TuzSpinGuard guard(&u->AdmitLock);
        u->RetirePending = false;
    }
    tuzNetUdpBeginClosing(u, true);
    tuzNetUdpHoldDrop(u);
    tuzNetUdpDestroy(u);
}

}  // namespace

bool tuzNetUdpRetired(const xnetudp *udp)
{
    return udp && (udp->Retire.load(std::memory_order_acquire) & kUdpDetached);
}

xnetretireresult tuzNetUdpRetireRequest(xnetudp *u)
{
    {
        TuzSpinGuard guard(&u->AdmitLock);
        if (u->Retire.load(std::memory_order_acquire) & kUdpDetached)
            return XNET_RETIRE_READY;
        if (!u->Registered) {
            tuzRaiseState();
            return XNET_RETIRE_ERROR;
        }
        // An abort already under way, or a closed UDP waiting to detach, needs no further post. A
        // plain close is not in this test, so it is still turned into an abort.
        if (u->RetirePending || u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED ||
            u->AbortFlag.load(std::memory_order_acquire))
            return XNET_RETIRE_BUSY;
        u->RetirePending = true;
    }
    // The post needs its own reference, since the caller's may be gone before retireRun runs. If
    // the push fails, the pending mark and this reference are both taken back.
    tuzOwnershipRefRetain(&u->RefCount);
    if (tuzNetWorkerPush(u->Worker, &u->RetirePost, retireRun, u))
        return XNET_RETIRE_BUSY;
    {
        TuzSpinGuard guard(&u->AdmitLock);
        u->RetirePending = false;
    }
    tuzNetUdpDestroy(u);
    tuzNetRaise(XERR_CLOSED, XNET_ERROR_UDP_CLOSE, "retire-udp", "network worker shutdown is sealed");
    return XNET_RETIRE_ERROR;
}

// Admitted <= 0 accepts both an empty admission word and the sealed -1. A pending retire post
// blocks detaching until retireRun has cleared the mark.
bool tuzNetUdpRetireDue(const xnetudp *u)
{
    return u->State.load(std::memory_order_acquire) == XNET_UDP_CLOSED && u->Registered && !u->Detaching &&
           u->Holds == 0 && u->Admitted <= 0 && !u->RetirePending;
}

void tuzNetUdpDetach(xnetudp *u)
{
    {
        TuzErrorAside aside;
        tuzNetEngineSlotDetach(u->Engine, &u->Slot, nullptr);
    }
    if (u->EngineHeld) {
        u->EngineHeld = false;
        tuzNetEngineHoldDrop(u->Engine);
    }
    {
        // One step under the lock: a retire request must never see the UDP
        // unregistered but not yet detached.
        TuzSpinGuard guard(&u->AdmitLock);
        u->Registered = false;
        u->Retire.fetch_or(kUdpDetached, std::memory_order_acq_rel);
    }
    if (u->EngineRef) {
        u->EngineRef = false;
        tuzNetEngineRelease(u->Engine);
    }
    // Gives back the registration's reference. It may be the last one, so u must not be touched
    // after it.
    tuzNetUdpDestroy(u);
}

tuzownershipref tuzNetUdpOwnership(const xnetudp *udp) { return Udp::ref(udp); }

const tuzownershipadapterv1 *tuzNetUdpOwnershipAdapterV1(tuzownershipref ref,
                                                         const tuzownershippreparationv1 **preparation)
{
    return Udp::adapter(ref, preparation);
}

const tuzownershipquiescencev1 *tuzNetUdpOwnershipQuiescenceV1Get(void) { return &Udp::kQuiescence; }

const xnetruntimeownershipv1 *tuzNetUdpRuntimeOwnershipV1Get(void) { return &kUdpRuntime; }
