// The endpoint's one service timer: the earliest due time over peers,
// checks, discovery and punch slots, armed with 1 ms resolution and at most
// 1 s of sleep; the timer turn that services every table slot once and
// gives the auxiliary senders their share of the socket.
#include "endpoint_internal.h"

namespace dasko::endpoint {

namespace {

uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

uint64_t slotDue(const daskoendpoint *e, const AuxiliarySlot &s, uint64_t now)
{
    if (s.Finished)
        return s.CallbackDueUs;
    uint64_t next = s.NextUs;
    if (next <= now && next < e->AuxiliaryGateUs)
        next = e->AuxiliaryGateUs;
    return earlier(s.DeadlineUs, next);
}

bool anySlotInUse(const daskoendpoint *e)
{
    for (const AuxiliarySlot &s : e->Discoveries)
        if (s.InUse)
            return true;
    for (const AuxiliarySlot &s : e->Punches)
        if (s.InUse)
            return true;
    return false;
}

uint64_t peerDue(const daskopeer *p, uint64_t now)
{
    if (p->PendingSize)
        return now;
    uint64_t due = p->HandshakeDueUs;
    uint32_t state = p->State.load(std::memory_order_acquire);
    if (state == DASKO_PEER_NEGOTIATING)
        due = earlier(due, p->Info.DeadlineUs);
    else if (state == DASKO_PEER_CONFIRMED)
        due = earlier(due, p->PollUs);
    if (p->Changes || p->Snapshot.PendingStreamEvents)
        due = earlier(due, p->DispatchUs > now ? p->DispatchUs : now);
    return due;
}

// The auxiliary senders: the checks send from endpoint_check.cpp, discovery
// and punch jobs from endpoint_discovery.cpp.
bool checksSend(daskoendpoint *e, uint64_t now, bool allowed) { return daskoCheckSend(e, now, allowed); }

bool discoverySend(daskoendpoint *e, uint64_t now, bool allowed) { return daskoEndpointDiscoverySend(e, now, allowed); }
bool punchSend(daskoendpoint *e, uint64_t now, bool allowed) { return daskoEndpointPunchSend(e, now, allowed); }

} // namespace

bool daskoEndpointAuxiliaryTurn(daskoendpoint *e, uint64_t now, bool allowed)
{
    bool sent = false;
    auto run = [&](bool (*sender)(daskoendpoint *, uint64_t, bool)) {
        bool may = allowed && !sent && now >= e->AuxiliaryGateUs;
        if (sender(e, now, may) && may)
            sent = true;
        return sent;
    };
    auto discoveryAndPunch = [&] {
        if (e->PunchFirst) {
            if (run(punchSend))
                e->PunchFirst = false, e->ChecksFirst = true;
            else if (run(discoverySend))
                e->PunchFirst = true, e->ChecksFirst = true;
        } else {
            if (run(discoverySend))
                e->PunchFirst = true, e->ChecksFirst = true;
            else if (run(punchSend))
                e->PunchFirst = false, e->ChecksFirst = true;
        }
    };
    if (e->ChecksFirst) {
        if (run(checksSend))
            e->ChecksFirst = false;
        discoveryAndPunch();
    } else {
        discoveryAndPunch();
        if (!sent && run(checksSend))
            e->ChecksFirst = false;
    }
    if (sent)
        e->AuxiliaryGateUs = now + kAuxiliaryGapUs;
    return sent;
}

void daskoEndpointSchedule(daskoendpoint *e)
{
    if (!isOpen(e) || (e->Peers == 0 && !anySlotInUse(e) && !e->Checks.Active))
        return;
    uint64_t now = daskoEndpointClock(e);
    uint64_t due = kNever;
    if (e->Checks.Active)
        due = earlier(due, e->Checks.NextDueUs);
    for (const AuxiliarySlot &s : e->Discoveries)
        if (s.InUse)
            due = earlier(due, slotDue(e, s, now));
    for (const AuxiliarySlot &s : e->Punches)
        if (s.InUse)
            due = earlier(due, slotDue(e, s, now));
    for (uint32_t i = 0; i < e->Config.MaxPeers; i++)
        if (const daskopeer *p = e->Table[i])
            due = earlier(due, peerDue(p, now));
    due = earlier(due, daskoAsyncDue(e));
    uint64_t delay = 1;
    if (due > now) {
        delay = (due - now + 999) / 1000;
        delay = delay < 1 ? 1 : delay > kLongestSleepMs ? kLongestSleepMs : delay;
    }
    uint64_t fire = now + delay * 1000 < now ? kNever : now + delay * 1000;
    if (e->TimerId) {
        if (fire >= e->TimerFireUs)
            return;
        // The cancelled timer's callback runs at once and forgets it.
        if (!tuzNetEngineTimerCancelCurrent(e->Engine, e->TimerId)) {
            tuzClearError();
            return;
        }
        if (e->TimerId || !isOpen(e))
            return;
    }
    tuzRudpEndpointRef(e);
    uint64_t id = tuzNetEngineAfter(e->Engine, tuzNetWorkerIndex(e->Worker), (int64_t)delay, daskoEndpointTimer, e);
    if (id == 0) {
        tuzRudpEndpointDestroy(e);
        e->Info.IoErrors++;
        daskoEndpointFail(e);
        return;
    }
    e->TimerId = id;
    e->TimerFireUs = fire;
}

void daskoEndpointTimer(xnetworker *, uint64_t id, xnetresult result, ptr data)
{
    auto *e = static_cast<daskoendpoint *>(data);
    if (e->TimerId == id)
        e->TimerId = 0;
    if (result == XNET_RESULT_OK && isOpen(e)) {
        uint64_t now = daskoEndpointClock(e);
        bool priority = e->AuxiliaryPriority;
        if (priority && daskoEndpointAuxiliaryTurn(e, now, true))
            e->AuxiliaryPriority = false;
        uint64_t sentBefore = e->Info.Sent;
        uint32_t n = e->Config.MaxPeers, start = e->Cursor;
        for (uint32_t k = 0; k < n && isOpen(e); k++)
            if (daskopeer *p = e->Table[(start + k) % n])
                daskoPeerService(p, daskoEndpointClock(e));
        if (!priority && isOpen(e)) {
            bool peersSent = e->Info.Sent != sentBefore;
            if (peersSent)
                e->AuxiliaryPriority = true;
            if (daskoEndpointAuxiliaryTurn(e, daskoEndpointClock(e), !peersSent))
                e->AuxiliaryPriority = false;
        }
        daskoAsyncPump(e);
        daskoEndpointSchedule(e);
    }
    daskoEndpointFinish(e, nullptr);
    tuzRudpEndpointDestroy(e);
}

} // namespace dasko::endpoint
