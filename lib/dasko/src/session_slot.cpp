// Stream slots: finding a live stream, filling a slot and the stream levels
// behind the event bits.
#include "session_internal.h"

using namespace dasko::session;

namespace {

// Raises bit on a false-to-true change of a level.
void edge(Slot &slot, bool &last, bool now, uint32_t bit)
{
    if (now && !last)
        slot.events |= bit;
    last = now;
}

} // namespace

namespace dasko::session {

uint32_t slotOf(const daskosession &s, uint32_t id)
{
    if (id == 0)
        return kNoSlot;
    for (uint32_t i = 0; i < s.slotCount; i++)
        if (s.slots[i].id == id)
            return i;
    return kNoSlot;
}

daskoresult lookupStream(const daskosession *s, uint32_t id, uint32_t &slot)
{
    if (refused(s) || id == 0)
        return DASKO_ARGUMENT;
    if (s->reason != DASKO_OK)
        return s->reason;
    slot = slotOf(*s, id);
    if (slot != kNoSlot)
        return DASKO_OK;
    bool ours = initiatorId(id) == (s->config.Role == DASKO_INITIATOR);
    uint64_t next = ours ? s->nextLocalOrdinal : s->nextRemoteOrdinal;
    return ordinalOf(id) < next ? DASKO_CLOSED : DASKO_ARGUMENT;
}

void initStream(daskosession &s, uint32_t slotIndex, uint32_t id, uint8_t kind, uint8_t priority, uint16_t weight,
                bool local, uint64_t peerCredit)
{
    Slot &slot = s.slots[slotIndex];
    slot.id = id;
    slot.kind = kind;
    slot.priority = priority;
    slot.weight = weight;
    slot.local = local;
    slot.initialCredit = slot.acknowledgedCredit = s.config.Local.StreamCredit;
    slot.controlResendUs = s.lastNowUs;
    slot.openAcknowledged = !local || id == 1;
    tuzRudpTransmitSetLimit(slot.transmit, peerCredit);
    s.activeStreams++;
}

Levels levelsOf(const Slot &slot)
{
    Levels l{};
    daskoreceivestate rs{};
    daskotransmitstate ts{};
    tuzRudpReceiveState(slot.receive, &rs);
    tuzRudpTransmitState(slot.transmit, &ts);
    if (slot.kind == DASKO_STREAM_MESSAGES && slot.message) {
        daskomessagestate ms{};
        tuzRudpMessageState(slot.message, &ms);
        l.readEof = ms.Finished;
        l.readReady = ms.Ready || ms.Finished || rs.Reset || ms.Reason == DASKO_CANCELLED;
    } else {
        l.readEof = rs.HasFinal && !rs.Reset && !rs.Stopped && rs.ReadOffset == rs.FinalOffset;
        l.readReady = tuzRudpReceiveReady(slot.receive);
    }
    l.readDone = rs.Reset || (rs.Stopped && rs.HasFinal) || l.readEof;
    l.writeDone = slot.resetQueued ? slot.resetAcknowledged : ts.FinAcknowledged && ts.PendingBytes == 0;
    l.retireReady = slot.id != 1 && slot.openAcknowledged && slot.references == 0 && l.writeDone && l.readDone;
    return l;
}

void streamEvents(daskosession &s, uint32_t slotIndex)
{
    Slot &slot = s.slots[slotIndex];
    if (slot.id == 0)
        return;
    Levels l = levelsOf(slot);
    edge(slot, slot.readReady, l.readReady, DASKO_STREAM_READ_READY);
    edge(slot, slot.readEof, l.readEof, DASKO_STREAM_READ_EOF);
    edge(slot, slot.readDone, l.readDone, DASKO_STREAM_READ_DONE);
    edge(slot, slot.writeDone, l.writeDone, DASKO_STREAM_WRITE_DONE);
    edge(slot, slot.retireReady, l.retireReady, DASKO_STREAM_RETIRE_READY);
    if (!l.retireReady)
        slot.events &= ~DASKO_STREAM_RETIRE_READY;
}

} // namespace dasko::session
