// What a session does with the final fate of its packets: resolving stream
// chunks, confirming or re-queueing control frames, counting datagrams and
// proving persistent congestion from the send history; and loss detection.
#include "poll_internal.h"

using namespace dasko::session;

namespace {

constexpr uint64_t kInfinite = UINT64_MAX;

bool elicitingNonMtu(uint32_t flags)
{
    return (flags & DASKO_SENT_ACK_ELICITING) && !(flags & DASKO_SENT_MTU);
}

void clearTracker(SendHistory &h)
{
    h.congestionFirst = 0;
    h.congestionStartUs = h.congestionEndUs = 0;
    h.congestionCollapsed = false;
}

HistoryEntry &entryAt(SendHistory &h, uint32_t i) { return h.entries[(h.head + i) % h.capacity]; }

// Entries are kept in increasing packet numbers (with gaps), so one binary
// search finds a packet's entry.
HistoryEntry *findEntry(SendHistory &h, uint64_t packetNumber)
{
    uint32_t lo = 0, hi = h.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        HistoryEntry &e = entryAt(h, mid);
        if (e.packetNumber == packetNumber)
            return &e;
        if (e.packetNumber < packetNumber)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Entries of numbers below `number`, from the head.
uint32_t entriesBelow(const SendHistory &h, uint64_t number)
{
    uint32_t lo = 0, hi = h.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (h.entries[(h.head + mid) % h.capacity].packetNumber < number)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

daskoresult collapse(daskosession &s)
{
    s.history.congestionCollapsed = true;
    if (tuzRudpCongestionCollapse(&s.congestion, s.lastNowUs) != DASKO_OK)
        return DASKO_IO_ERROR;
    bump(s.counters.persistentCongestion);
    return DASKO_OK;
}

daskoresult collapseWhenLong(daskosession &s, uint64_t limitUs)
{
    SendHistory &h = s.history;
    if (h.congestionFirst == 0 || h.congestionCollapsed || h.congestionEndUs - h.congestionStartUs <= limitUs)
        return DASKO_OK;
    return collapse(s);
}

// Pops resolved entries from the head, extending or clearing the loss
// period they form.
daskoresult evaluatePersistentCongestion(daskosession &s, bool fromDetection)
{
    SendHistory &h = s.history;
    uint64_t limitUs = fromDetection && s.rtt.HasSample ? threePto(s) : kInfinite;
    daskoresult r = collapseWhenLong(s, limitUs);
    while (r == DASKO_OK && h.count > 0) {
        HistoryEntry &e = entryAt(h, 0);
        bool counted = elicitingNonMtu(e.flags);
        if (e.kind == 0 && counted)
            break;
        if (e.kind != 0) {
            if (counted && e.lost && e.rttSampled) {
                if (h.congestionFirst == 0) {
                    h.congestionFirst = e.packetNumber;
                    h.congestionStartUs = e.sentUs;
                    h.congestionCollapsed = false;
                }
                h.congestionEndUs = e.sentUs;
                r = collapseWhenLong(s, limitUs);
            } else {
                clearTracker(h);
            }
        }
        h.highestPopped = e.packetNumber;
        h.head = (h.head + 1) % h.capacity;
        h.count--;
    }
    return r;
}

// Chunk of one stream: acknowledged bytes retire, everything else requeues.
daskoresult resolveChunk(daskosession &s, const PacketRef &ref, Slot &slot, bool acked)
{
    if (slot.resetQueued || (ref.streamSize == 0 && !ref.fin))
        return DASKO_OK;
    daskotransmitchange change;
    daskoresult r = tuzRudpTransmitResolve(slot.transmit, ref.streamOffset, ref.streamSize, ref.fin, acked, &change);
    if (r == DASKO_DUPLICATE)
        return DASKO_OK;
    if (r != DASKO_OK)
        return DASKO_IO_ERROR;
    if (change.NewlyAckedBytes > 0 || change.NewFinAcknowledged)
        progressMade(s);
    daskotransmitstate ts;
    if (change.ReleasedBytes > 0 && tuzRudpTransmitState(slot.transmit, &ts) == DASKO_OK && !ts.FinQueued)
        slot.events |= DASKO_STREAM_WRITE_READY;
    return DASKO_OK;
}

void acknowledged(daskosession &s, const PacketRef &ref, Slot *slot)
{
    bool progress = false;
    if (ref.shutdown && !s.shutdown.DeclarationAcknowledged)
        s.shutdown.DeclarationAcknowledged = progress = true;
    if (ref.drained && !s.shutdown.DrainedAcknowledged)
        s.shutdown.DrainedAcknowledged = progress = true;
    if (ref.datagram)
        bump(s.counters.datagramAcknowledged);
    if (ref.maxData > s.receiveLimitAcknowledged) {
        s.receiveLimitAcknowledged = ref.maxData;
        progress = true;
    }
    if (ref.maxStreams > s.incomingLimitAcknowledged) {
        s.incomingLimitAcknowledged = ref.maxStreams;
        progress = true;
    }
    if (slot) {
        if (ref.maxStreamData > slot->acknowledgedCredit) {
            slot->acknowledgedCredit = ref.maxStreamData;
            progress = true;
        }
        if (ref.open && !slot->openAcknowledged) {
            slot->openAcknowledged = progress = true;
            slot->openInFlight = false;
        }
        if (ref.reset && !slot->resetAcknowledged) {
            slot->resetAcknowledged = progress = true;
            slot->resetInFlight = false;
            slot->resetDeadlineUs = 0;
            slot->resetAnchor = false;
            if (s.pendingSendResets > 0)
                s.pendingSendResets--;
        }
        if (ref.stopSending && !slot->stopComplete) {
            slot->stopComplete = progress = true;
            slot->stopInFlight = false;
        }
    }
    if (progress)
        progressMade(s);
}

// Lost, expired or cancelled: whatever the packet carried goes out again.
void requeued(daskosession &s, const PacketRef &ref, Slot *slot, uint32_t kind)
{
    uint64_t now = s.lastNowUs;
    if ((ref.shutdown && !s.shutdown.DeclarationAcknowledged) || (ref.drained && !s.shutdown.DrainedAcknowledged))
        s.shutdownResendUs = now;
    if (kind == DASKO_SENT_LOST) {
        if (ref.datagram)
            bump(s.counters.datagramLost);
        if (!(ref.flags & DASKO_SENT_MTU))
            bump(s.counters.lostPackets);
    }
    if (ref.maxData || ref.maxStreamData)
        s.creditResendUs = now;
    if (ref.maxStreams)
        s.maxStreamsResendUs = now;
    if (!slot)
        return;
    if (ref.maxStreamData || ref.open || ref.reset)
        slot->controlResendUs = now;
    if (ref.open)
        slot->openInFlight = false;
    if (ref.reset)
        slot->resetInFlight = false;
    if (ref.stopSending && !slot->stopComplete) {
        slot->stopResendUs = now;
        slot->stopInFlight = false;
    }
}

daskoresult recordFate(daskosession &s, const daskosentevent &e, bool lostByDetection)
{
    SendHistory &h = s.history;
    HistoryEntry *entry = findEntry(h, e.PacketNumber);
    if (entry) {
        entry->kind = (uint8_t)e.Kind;
        entry->lost = e.Kind == DASKO_SENT_LOST && lostByDetection;
        return DASKO_OK;
    }
    if (elicitingNonMtu(e.Flags) || e.PacketNumber > h.highestPopped)
        return DASKO_IO_ERROR;
    if (e.Kind == DASKO_SENT_ACKED && h.congestionFirst != 0 && e.PacketNumber >= h.congestionFirst)
        clearTracker(h);
    return DASKO_OK;
}

} // namespace

namespace dasko::session {

uint64_t pto(const daskosession &s, uint32_t backoff)
{
    uint64_t interval = kNever;
    tuzRudpRttPto(&s.rtt, backoff, &interval);
    return interval;
}

uint64_t threePto(const daskosession &s)
{
    uint64_t p = pto(s, 0);
    return p > kNever / 3 ? kNever : 3 * p;
}

daskoresult applyEvents(daskosession &s, const daskosentevent *events, uint32_t count, bool lostByDetection)
{
    for (uint32_t i = 0; i < count; i++) {
        const daskosentevent &e = events[i];
        uint64_t index = e.UserTag - 1;
        if (e.UserTag == 0 || index >= s.refCount)
            return DASKO_IO_ERROR;
        PacketRef &ref = s.refs[index];
        if (!ref.inUse || ref.packetNumber != e.PacketNumber)
            return DASKO_IO_ERROR;
        mtuEvent(s, e);
        Slot *slot = ref.slot != kNoSlot && ref.slot < s.slotCount ? &s.slots[ref.slot] : nullptr;
        bool acked = e.Kind == DASKO_SENT_ACKED;
        if (slot) {
            daskoresult r = resolveChunk(s, ref, *slot, acked);
            if (r != DASKO_OK)
                return r;
        }
        if (acked)
            acknowledged(s, ref, slot);
        else
            requeued(s, ref, slot, e.Kind);
        if (slot) {
            if (slot->references > 0)
                slot->references--;
            streamEvents(s, ref.slot);
        }
        if ((ref.flags & DASKO_SENT_ACK_ONLY) && s.ackOnlyPending > 0)
            s.ackOnlyPending--;
        ref = PacketRef{};
        ref.slot = kNoSlot;
        daskoresult r = recordFate(s, e, lostByDetection);
        if (r != DASKO_OK)
            return r;
    }
    return evaluatePersistentCongestion(s, lostByDetection);
}

daskoresult discardPath(daskosession &s, uint64_t nowUs)
{
    uint32_t count = 0;
    daskoresult r = tuzRudpSentDiscardPath(s.sent, nowUs, s.events, s.refCount, &count);
    if (r == DASKO_DONE)
        return DASKO_OK;
    if (r != DASKO_OK || tuzRudpCongestionApply(&s.congestion, s.events, count, nowUs, true) != DASKO_OK)
        return DASKO_IO_ERROR;
    return applyEvents(s, s.events, count, false);
}

bool ackCoversUnsent(const daskosession &s, const daskoack &ack)
{
    const SendHistory &h = s.history;
    for (uint32_t i = 0; i < ack.Count && i < DASKO_ACK_RANGES_MAX; i++) {
        const daskoackrange &r = ack.Ranges[i];
        uint64_t first = r.First > h.highestPopped ? r.First : h.highestPopped + 1;
        if (r.Last == UINT64_MAX || first > r.Last)
            continue;
        uint64_t held = entriesBelow(h, r.Last + 1) - entriesBelow(h, first);
        if (held != r.Last - first + 1)
            return true;
    }
    return false;
}

bool applicationLimited(const daskosession &s)
{
    uint64_t backlog = 0;
    daskodatagramstate ds;
    if (s.datagrams && tuzRudpDatagramState(s.datagrams, &ds) == DASKO_OK && ds.SendQueued > 0)
        backlog = 88ull * ds.SendQueued + ds.SendBytes + s.congestion.BytesInFlight;
    if (s.sentConnection < s.peerLimit) {
        for (uint32_t i = 0; i < s.slotCount && backlog < s.congestion.Window; i++) {
            daskotransmitstate ts;
            if (s.slots[i].id == 0 || tuzRudpTransmitState(s.slots[i].transmit, &ts) != DASKO_OK)
                continue;
            if (!ts.Cancelled && ts.HighestSent < ts.PeerLimit)
                backlog += ts.PendingBytes;
        }
    }
    return backlog < s.congestion.Window;
}

daskoresult detectLoss(daskosession &s, uint32_t ackEvents)
{
    uint64_t lossDelay = 0;
    if (tuzRudpRttLossDelay(&s.rtt, &lossDelay) != DASKO_OK || ackEvents > s.refCount)
        return DASKO_IO_ERROR;
    uint64_t ackOnlyAge = threePto(s) > 1000000 ? threePto(s) : 1000000;
    uint32_t found = 0;
    daskoresult r = tuzRudpSentDetectLoss(s.sent, lossDelay, ackOnlyAge, s.lastNowUs, s.events + ackEvents,
                                          s.refCount - ackEvents, &found);
    if (r != DASKO_OK && r != DASKO_DONE)
        return DASKO_IO_ERROR;
    uint32_t total = ackEvents + (r == DASKO_OK ? found : 0);
    if (total == 0)
        return DASKO_OK;
    if (tuzRudpCongestionApply(&s.congestion, s.events, total, s.lastNowUs, applicationLimited(s)) != DASKO_OK)
        return DASKO_IO_ERROR;
    return applyEvents(s, s.events, total, true);
}

} // namespace dasko::session
