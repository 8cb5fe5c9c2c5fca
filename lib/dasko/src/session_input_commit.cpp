// Input, second half: a packet that passed every check is applied in one
// step. A buffer refusing here means the checks and the buffers disagree,
// which ends the session as an internal failure.
#include "input_internal.h"
#include "poll_internal.h"
#include "wire_internal.h"

#include <cstring>

using namespace dasko::session;
using dasko::wire::be32;
using dasko::wire::be64;

namespace {

using dasko::session::addSaturating;

uint64_t earlierNonzero(uint64_t a, uint64_t b)
{
    if (a == 0)
        return b;
    return b != 0 && b < a ? b : a;
}

// Step 10: the peer's declaration and its DRAINED.
void commitShutdown(daskosession &s, const PacketScan &scan, uint64_t nowUs)
{
    daskoshutdownstate &sd = s.shutdown;
    if (scan.declared && !sd.PeerRequested) {
        sd.PeerRequested = true;
        sd.PeerFinalOrdinal = scan.declaredFinal;
        sd.PeerTimeoutMs = scan.declaredTimeoutMs;
        s.peerDrainDeadlineUs = addSaturating(nowUs, (uint64_t)scan.declaredTimeoutMs * 1000);
        sd.DeadlineUs = earlierNonzero(sd.DeadlineUs, s.peerDrainDeadlineUs);
        progressMade(s);
    }
    if (scan.challenge && scan.source && !sd.Ready) {
        // The response goes back to where the challenge came from.
        PendingResponse &r = addressEqual(*scan.source, s.path.Active) ? s.paths.active : s.paths.candidate;
        r.address = *scan.source;
        memcpy(r.token, scan.challenge, sizeof r.token);
        r.pending = true;
    }
    if (scan.drained) {
        if (!sd.PeerDrained)
            progressMade(s);
        sd.PeerDrained = true;
        if (scan.number > s.peerDrainedPacket)
            s.peerDrainedPacket = scan.number;
    }
}

void openStreams(daskosession &s, const PacketScan &scan)
{
    for (uint32_t i = 0; i < scan.streamCount; i++) {
        const PacketStream &ps = scan.streams[i];
        if (!ps.fresh)
            continue;
        initStream(s, ps.slot, ps.id, ps.openKind, ps.openPriority, ps.openWeight, false, ps.openCredit);
        Slot &slot = s.slots[ps.slot];
        slot.openCredit = ps.openCredit;
        if (s.shutdown.Requested)
            tuzRudpTransmitFinish(slot.transmit);
        slot.events |= DASKO_STREAM_OPENED;
    }
    if (scan.newStreams > 0) {
        s.nextRemoteOrdinal += scan.newStreams;
        progressMade(s);
    }
}

// The peer stopped our sending half: a RESET answers it unless the half is
// already reset or complete.
void peerStopped(daskosession &s, uint32_t index, uint32_t reason)
{
    Slot &slot = s.slots[index];
    slot.peerStopped = true;
    slot.peerStopReason = reason;
    slot.events |= DASKO_STREAM_WRITE_STOPPED;
    progressMade(s);
    if (slot.resetQueued || levelsOf(slot).writeDone)
        return;
    daskotransmitstate ts;
    daskotransmitchange change;
    tuzRudpTransmitState(slot.transmit, &ts);
    tuzRudpTransmitCancel(slot.transmit, &change);
    slot.events &= ~DASKO_STREAM_WRITE_READY;
    slot.resetFinal = ts.HighestSent;
    slot.resetReason = reason;
    slot.resetQueued = true;
    slot.controlResendUs = s.lastNowUs;
    slot.resetAnchor = true;
    s.pendingSendResets++;
}

// Step 11 for one stream after the batch went in.
daskoresult commitStream(daskosession &s, const PacketStream &ps)
{
    Slot &slot = s.slots[ps.slot];
    if (ps.reset) {
        daskoreceivechange change;
        daskoresult r = tuzRudpReceiveReset(slot.receive, ps.resetFinal, ps.resetReason, &change);
        if (r != DASKO_OK && r != DASKO_DUPLICATE)
            return DASKO_IO_ERROR;
        if (slot.message)
            tuzRudpMessageReset(slot.message);
        slot.stageMessage = false;
        releaseCredit(s, ps.slot, change.ConsumedDelta);
        progressMade(s);
    }
    daskoreceivestate rs;
    tuzRudpReceiveState(slot.receive, &rs);
    if (slot.stopQueued && !slot.stopComplete && rs.HasFinal) {
        slot.stopComplete = true;
        slot.stopDeadlineUs = 0;
        slot.stopAnchor = false;
        s.pendingReceiveStops--;
    }
    if (ps.stop && !slot.peerStopped)
        peerStopped(s, ps.slot, ps.stopReason);
    if (ps.limitSeen) {
        daskotransmitstate ts;
        tuzRudpTransmitState(slot.transmit, &ts);
        if (!ts.Cancelled && ps.sendLimit > ts.PeerLimit) {
            tuzRudpTransmitSetLimit(slot.transmit, ps.sendLimit);
            progressMade(s);
        }
    }
    if (slot.kind == DASKO_STREAM_MESSAGES && slot.message && !rs.Reset && !rs.Stopped)
        slot.stageMessage = true;
    streamEvents(s, ps.slot);
    return DASKO_OK;
}

daskoresult commitStreams(daskosession &s, PacketScan &scan)
{
    openStreams(s, scan);
    if (scan.batchCount > 0) {
        daskoreceivebatchchange change;
        daskoresult r =
            tuzRudpReceivePushBatch(scan.batch, scan.batchCount, s.receiveLimit - s.receivedConnection, &change);
        if (r != DASKO_OK && r != DASKO_DUPLICATE)
            return DASKO_IO_ERROR;
        if (change.NewBytes > 0 || change.NewFinals > 0)
            progressMade(s);
        if (change.ConsumedDelta > 0) {
            s.receiveLimit = addSaturating(s.receiveLimit, change.ConsumedDelta);
            s.creditResendUs = s.lastNowUs;
            progressMade(s);
        }
    }
    for (uint32_t i = 0; i < scan.streamCount; i++) {
        const PacketStream &ps = scan.streams[i];
        if (ps.end > ps.highest)
            s.receivedConnection += ps.end - ps.highest;
        daskoresult r = commitStream(s, ps);
        if (r != DASKO_OK)
            return r;
    }
    return DASKO_OK;
}

// A late ACK proves the packets it covers arrived: the persistent-congestion
// period they belonged to is broken.
void acknowledgeHistory(daskosession &s, const daskoack &ack)
{
    SendHistory &h = s.history;
    for (uint32_t k = 0; k < ack.Count; k++) {
        const daskoackrange &range = ack.Ranges[k];
        if (h.congestionFirst != 0 && range.First <= h.highestPopped && range.Last >= h.congestionFirst) {
            h.congestionFirst = 0;
            h.congestionStartUs = h.congestionEndUs = 0;
            h.congestionCollapsed = false;
        }
        for (uint32_t i = 0; i < h.count; i++) {
            HistoryEntry &e = h.entries[(h.head + i) % h.capacity];
            if (e.kind != 0 && e.packetNumber >= range.First && e.packetNumber <= range.Last) {
                e.kind = DASKO_SENT_ACKED;
                e.lost = false;
            }
        }
    }
}

// Step 13: every ACK, then loss detection over all their events.
daskoresult commitAcks(daskosession &s, const PacketScan &scan, uint64_t nowUs, bool &resetPto)
{
    uint32_t events = 0;
    bool sampled = false;
    daskoackchange best{};
    for (uint32_t i = 0; i < scan.frameCount; i++) {
        const daskowireframe &f = scan.frames[i];
        if (f.Type != DASKO_FRAME_ACK)
            continue;
        daskoack ack;
        daskoackchange change{};
        uint32_t count = 0;
        if (decodeAck(f, ack) != DASKO_OK ||
            tuzRudpSentAcknowledge(s.sent, &ack, nowUs, s.events + events, s.refCount - events, &count, &change) !=
                DASKO_OK)
            return DASKO_IO_ERROR;
        events += count;
        acknowledgeHistory(s, ack);
        if (change.NewlyAckedEliciting > 0)
            resetPto = true;
        if (change.RttSampleValid && (!sampled || change.LargestAcked > best.LargestAcked)) {
            best = change;
            sampled = true;
        }
    }
    if (sampled)
        tuzRudpRttSample(&s.rtt, best.RttSampleUs, best.PeerAckDelayUs);
    return detectLoss(s, events);
}

void commitDatagrams(daskosession &s, const PacketScan &scan, uint64_t nowUs)
{
    for (uint32_t i = 0; i < scan.frameCount; i++) {
        const daskowireframe &f = scan.frames[i];
        if (f.Type != DASKO_FRAME_DATAGRAM)
            continue;
        if (!s.datagrams || s.shutdown.Requested) {
            bump(s.counters.datagramDisabledDropped);
            continue;
        }
        daskodatagramstate before, after;
        tuzRudpDatagramState(s.datagrams, &before);
        tuzRudpDatagramInput(s.datagrams, be32(f.Data), (f.Flags & DASKO_DATAGRAM_SEQUENCED) != 0, be64(f.Data + 4),
                             f.Data + 12, f.Size - 12, nowUs);
        tuzRudpDatagramState(s.datagrams, &after);
        if (after.Accepted > before.Accepted)
            progressMade(s);
    }
}

// Step 15: the packet joins the ACK history.
daskoresult recordReceived(daskosession &s, const PacketScan &scan, uint64_t nowUs)
{
    daskoresult r = tuzRudpAckSetRecord(&s.acks, scan.number, nowUs);
    if (r != DASKO_OK && r != DASKO_DUPLICATE && r != DASKO_TOO_OLD)
        return DASKO_IO_ERROR;
    if (scan.eliciting) {
        s.recentEliciting[scan.number % kRecentPackets] = scan.number;
        s.elicitingSinceAck++;
        uint64_t due = s.elicitingSinceAck > 1 ? nowUs : addSaturating(nowUs, s.config.Local.MaxAckDelayUs);
        if (!s.ackPending || due < s.ackDueUs)
            s.ackDueUs = due;
        s.ackPending = true;
    }
    bump(s.counters.receivedPackets);
    s.lastActivityUs = nowUs;
    return DASKO_OK;
}

daskoresult commitAll(daskosession &s, PacketScan &scan, uint64_t nowUs)
{
    commitShutdown(s, scan, nowUs);
    daskoresult r = commitStreams(s, scan);
    if (r == DASKO_OK && s.config.Local.MaxMessageSize > 0 && stageMessages(s) != DASKO_OK)
        r = DASKO_IO_ERROR;
    if (r != DASKO_OK)
        return r;
    if (scan.peerLimit > s.peerLimit) {
        s.peerLimit = scan.peerLimit;
        progressMade(s);
    }
    if (scan.outgoingLimit > s.outgoingLimit) {
        s.outgoingLimit = scan.outgoingLimit;
        progressMade(s);
    }
    bool resetPto = false;
    r = commitAcks(s, scan, nowUs, resetPto);
    if (r != DASKO_OK)
        return r;
    commitDatagrams(s, scan, nowUs);
    r = recordReceived(s, scan, nowUs);
    if (r != DASKO_OK)
        return r;
    armPto(s, resetPto);
    armProgress(s);
    drainStep(s, nowUs);
    return DASKO_OK;
}

} // namespace

namespace dasko::session {

daskoresult commitPacket(daskosession &s, PacketScan &scan, uint64_t nowUs)
{
    daskoresult r = commitAll(s, scan, nowUs);
    if (r != DASKO_OK) {
        r = terminalReason(r) ? r : DASKO_IO_ERROR;
        terminate(s, r);
        return r;
    }
    if (scan.close) {
        terminate(s, DASKO_CLOSED);
        return DASKO_CLOSED;
    }
    return DASKO_OK;
}

} // namespace dasko::session
