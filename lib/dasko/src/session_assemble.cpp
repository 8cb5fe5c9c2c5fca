// Packet assembly: which frames one packet carries, in which order and under
// which budgets, and its admission by the ledger, the window and the pacer.
#include "poll_internal.h"
#include "wire_internal.h"

#include <tuz/memory.h>

#include <cstring>

using namespace dasko::session;
using dasko::wire::storeBe;

namespace {

constexpr uint32_t kOverhead = DASKO_HEADER_SIZE + DASKO_TAG_SIZE; // 64
constexpr uint32_t kStreamHeader = DASKO_FRAME_HEADER_SIZE + 12;
constexpr uint32_t kKeyConfirm = DASKO_FRAME_HEADER_SIZE + 4;
constexpr uint32_t kQuantumOverhead = 88;

using dasko::session::addSaturating;

// The frames one packet is built from.
struct Plan {
    bool probe = false;
    bool restricted = false; // only an acknowledgement may leave
    uint32_t budget = 0;     // frame bytes
    uint32_t used = 0;
    uint32_t ackBytes = 0;   // the leading ACK frame
    bool ackForced = false;
    bool keepAlive = false;
    uint32_t slot = kNoSlot;
    bool open = false, maxStreamData = false, reset = false, stop = false;
    bool maxData = false, maxStreams = false, shutdown = false, drained = false;
    uint64_t streamLimit = 0; // MAX_STREAM_DATA value
    uint32_t stopReason = 0;
    uint32_t quantum = 0;
    bool hasChunk = false;
    uint32_t beforeChunk = 0; // frame bytes ahead of the STREAM frame
    daskotransmitframe chunk{};
    bool control() const { return open || maxStreamData || reset || stop || maxData || maxStreams || shutdown || drained; }
};

uint8_t *frameAt(daskosession &s, Plan &p, daskoframetype type, uint8_t flags, uint32_t body)
{
    return appendFrame(s, p.used, type, flags, body);
}

// Path-size bookkeeping: the largest recent eliciting packet proves the
// current size once acknowledged.
void trackLargePacket(daskosession &s, uint64_t number, uint32_t bytes, uint32_t flags, uint64_t nowUs)
{
    daskomtustate &m = s.mtu;
    if (!m.Enabled || !(flags & DASKO_SENT_ACK_ELICITING) || (flags & DASKO_SENT_MTU) || bytes < 512)
        return;
    if (m.LargeDeadlineUs == 0) {
        uint64_t wait = threePto(s) > 1000000 ? threePto(s) : 1000000;
        m.LargeDeadlineUs = addSaturating(nowUs, wait);
    } else if (bytes <= m.LargeSize) {
        return;
    }
    m.LargeSize = bytes;
    m.LargePacket = number;
}

bool lingering(const daskosession &s) { return s.shutdown.LingerUntilUs != 0; }

// The ACK history with at most `ranges` of its newest ranges.
uint32_t appendAck(daskosession &s, Plan &p, uint32_t ranges, uint64_t nowUs)
{
    daskoackset trimmed = s.acks;
    if (trimmed.Count > ranges) {
        for (uint32_t i = ranges; i < trimmed.Count; i++)
            trimmed.Ranges[i] = daskoackrange{};
        trimmed.Count = (uint16_t)ranges;
    }
    size_t written = 0;
    if (ranges == 0 ||
        tuzRudpAckSetEncode(&trimmed, nowUs, s.plain + p.used, p.budget - p.used, &written) != DASKO_OK)
        return 0;
    p.used += (uint32_t)written;
    return (uint32_t)written;
}

void appendKeyConfirm(daskosession &s, Plan &p) { dasko::session::appendKeyConfirm(s, p.used); }

bool sendingDone(const Slot &slot) { return slot.writeDone; }

// Stream credit may still be granted: after our shutdown with the sending
// half done, only while reading is not done.
bool creditWanted(const daskosession &s, const Slot &slot, const daskoreceivestate &rs)
{
    if (rs.Limit <= slot.acknowledgedCredit)
        return false;
    return !(s.shutdown.Requested && sendingDone(slot)) || !slot.readDone;
}

bool due(uint64_t atUs, uint64_t nowUs, bool probe) { return probe || atUs <= nowUs; }

// Stream data whose first byte the connection credit can still pay for.
bool dataReady(daskosession &s, const Slot &slot, bool probe)
{
    if (slot.resetQueued)
        return false;
    daskotransmitframe f;
    uint8_t first = 0;
    daskoresult r = tuzRudpTransmitPeek(slot.transmit, probe, &first, 1, &f);
    tuzSecureZeroRaw(&first, 1);
    return r == DASKO_OK && f.HighestDelta <= s.peerLimit - s.sentConnection;
}

bool streamHasWork(daskosession &s, const Slot &slot, bool probe, uint64_t nowUs)
{
    if (slot.id == 0)
        return false;
    daskoreceivestate rs;
    if (tuzRudpReceiveState(slot.receive, &rs) != DASKO_OK)
        return false;
    bool control = (slot.local && slot.id != 1 && !slot.openAcknowledged) ||
                   (slot.resetQueued && !slot.resetAcknowledged) || creditWanted(s, slot, rs);
    if (control && due(slot.controlResendUs, nowUs, probe))
        return true;
    if (slot.stopQueued && !slot.stopComplete && due(slot.stopResendUs, nowUs, probe))
        return true;
    return dataReady(s, slot, probe);
}

uint32_t selectStream(daskosession &s, bool probe, uint64_t nowUs)
{
    uint32_t best = kNoSlot;
    for (uint32_t i = 1; i < s.slotCount; i++) {
        const Slot &slot = s.slots[i];
        if (slot.id != 0 && slot.local && !slot.openAcknowledged && (probe || !slot.openInFlight) &&
            (best == kNoSlot || slot.id < s.slots[best].id))
            best = i;
    }
    if (best != kNoSlot)
        return best;
    for (uint32_t n = 0; n < s.slotCount; n++) {
        uint32_t i = (s.serviceCursor + n) % s.slotCount;
        if (streamHasWork(s, s.slots[i], probe, nowUs))
            return i;
    }
    return kNoSlot;
}

// Steps 4 and 9: the selected stream's control frames and its data chunk.
void planStream(daskosession &s, Plan &p, uint64_t nowUs)
{
    Slot &slot = s.slots[p.slot];
    daskoreceivestate rs{};
    tuzRudpReceiveState(slot.receive, &rs);
    p.open = slot.local && slot.id != 1 && !slot.openAcknowledged;
    p.reset = slot.resetQueued && !slot.resetAcknowledged &&
              (p.probe || !slot.resetInFlight || slot.controlResendUs <= nowUs);
    p.stop = slot.stopQueued && !slot.stopComplete && (p.probe || !slot.stopInFlight || slot.stopResendUs <= nowUs);
    p.maxStreamData = creditWanted(s, slot, rs) && due(slot.controlResendUs, nowUs, p.probe);
    p.streamLimit = rs.Limit;
    p.stopReason = rs.StopReason;
}

void writeStreamControl(daskosession &s, Plan &p)
{
    Slot &slot = s.slots[p.slot];
    if (p.open) {
        uint8_t *b = frameAt(s, p, DASKO_FRAME_OPEN, 0, 16);
        storeBe<4>(b, slot.id);
        storeBe<8>(b + 4, slot.initialCredit);
        b[12] = slot.kind;
        b[13] = slot.priority;
        storeBe<2>(b + 14, slot.weight > 16 ? 16 : slot.weight);
    }
    if (p.maxStreamData) {
        uint8_t *b = frameAt(s, p, DASKO_FRAME_MAX_STREAM_DATA, 0, 12);
        storeBe<4>(b, slot.id);
        storeBe<8>(b + 4, p.streamLimit);
    }
    if (p.reset) {
        uint8_t *b = frameAt(s, p, DASKO_FRAME_RESET, 0, 16);
        storeBe<4>(b, slot.id);
        storeBe<8>(b + 4, slot.resetFinal);
        storeBe<4>(b + 12, slot.resetReason);
    }
    if (p.stop) {
        uint8_t *b = frameAt(s, p, DASKO_FRAME_STOP_SENDING, 0, 8);
        storeBe<4>(b, slot.id);
        storeBe<4>(b + 4, p.stopReason);
    }
}

// Step 5: connection-wide frames.
void planConnection(daskosession &s, Plan &p, uint64_t nowUs)
{
    const daskoshutdownstate &sd = s.shutdown;
    if (sd.Ready) {
        p.drained = due(s.shutdownResendUs, nowUs, p.probe) && !sd.DrainedAcknowledged;
    } else {
        p.maxData = s.receiveLimit > s.receiveLimitAcknowledged && s.creditResendUs <= nowUs;
        p.maxStreams = s.incomingLimit > s.incomingLimitAcknowledged && s.maxStreamsResendUs <= nowUs;
    }
    p.shutdown = sd.Requested && !sd.DeclarationAcknowledged && due(s.shutdownResendUs, nowUs, p.probe);
}

void writeConnectionControl(daskosession &s, Plan &p)
{
    if (p.maxData)
        storeBe<8>(frameAt(s, p, DASKO_FRAME_MAX_DATA, 0, 8), s.receiveLimit);
    if (p.shutdown) {
        uint8_t *b = frameAt(s, p, DASKO_FRAME_SHUTDOWN, 0, 8);
        storeBe<4>(b, s.shutdown.LocalFinalOrdinal);
        storeBe<4>(b + 4, s.shutdown.LocalTimeoutMs);
    }
    if (p.drained)
        frameAt(s, p, DASKO_FRAME_DRAINED, 0, 0);
    if (p.maxStreams)
        storeBe<4>(frameAt(s, p, DASKO_FRAME_MAX_STREAMS, 0, 4), s.incomingLimit);
}

// Step 9: as much of the stream's next chunk as its quantum, the packet and
// the connection credit allow.
void appendChunk(daskosession &s, Plan &p)
{
    Slot &slot = s.slots[p.slot];
    uint32_t weight = slot.weight > 16 ? 16 : slot.weight;
    p.quantum = slot.quantum ? slot.quantum : (4800 - 1200 * (uint32_t)slot.priority) * weight;
    uint32_t capacity = p.quantum > p.used + kQuantumOverhead ? p.quantum - (p.used + kQuantumOverhead) : 1;
    if (p.budget <= p.used + kStreamHeader + kKeyConfirm)
        return;
    uint32_t room = p.budget - p.used - kStreamHeader - kKeyConfirm;
    capacity = capacity < room ? capacity : room;
    daskotransmitframe f;
    if (tuzRudpTransmitPeek(slot.transmit, p.probe, s.plain + p.used + kStreamHeader, capacity, &f) != DASKO_OK)
        return;
    uint64_t remaining = s.peerLimit - s.sentConnection;
    if (f.HighestDelta > remaining) {
        uint64_t excess = f.HighestDelta - remaining;
        if (excess >= f.Size)
            return;
        f.Size -= (uint32_t)excess;
        f.Fin = 0;
        f.HighestDelta = remaining;
    }
    p.beforeChunk = p.used;
    uint8_t *b = frameAt(s, p, DASKO_FRAME_STREAM, f.Fin ? DASKO_STREAM_FIN : 0, 12 + f.Size);
    storeBe<4>(b, slot.id);
    storeBe<8>(b + 4, f.Offset);
    p.chunk = f;
    p.hasChunk = true;
}

void clearAck(daskosession &s)
{
    s.ackPending = false;
    s.ackDueUs = kNever;
    s.elicitingSinceAck = 0;
}

// Step 11 for the stream part of a sent packet.
daskoresult recordStream(daskosession &s, const Plan &p, PacketRef &ref, uint64_t nowUs)
{
    Slot &slot = s.slots[p.slot];
    if (!p.hasChunk && !p.open && !p.maxStreamData && !p.reset && !p.stop)
        return DASKO_OK;
    ref.slot = p.slot;
    slot.references++;
    uint64_t resend = addSaturating(nowUs, pto(s, 0));
    if (p.hasChunk) {
        daskotransmitchange change;
        daskoresult r = tuzRudpTransmitMarkSent(slot.transmit, p.chunk.Offset, p.chunk.Size, p.chunk.Fin, &change);
        if (r != DASKO_OK && r != DASKO_DUPLICATE)
            return DASKO_IO_ERROR;
        s.sentConnection = addSaturating(s.sentConnection, change.HighestDelta);
        ref.streamOffset = p.chunk.Offset;
        ref.streamSize = p.chunk.Size;
        ref.fin = p.chunk.Fin != 0;
    }
    ref.open = p.open;
    ref.reset = p.reset;
    ref.stopSending = p.stop;
    ref.maxStreamData = p.maxStreamData ? p.streamLimit : 0;
    if (p.open || p.reset || p.maxStreamData)
        slot.controlResendUs = resend;
    if (p.stop)
        slot.stopResendUs = resend;
    slot.openInFlight |= p.open;
    slot.resetInFlight |= p.reset;
    slot.stopInFlight |= p.stop;
    uint32_t cost = (p.hasChunk ? p.beforeChunk + p.chunk.Size : p.used) + kQuantumOverhead;
    if (p.quantum > cost) {
        slot.quantum = p.quantum - cost;
        s.serviceCursor = p.slot;
    } else {
        slot.quantum = 0;
        s.serviceCursor = (p.slot + 1) % s.slotCount;
    }
    streamEvents(s, p.slot);
    return DASKO_OK;
}

// Step 11 for everything else.
void recordSent(daskosession &s, const Plan &p, PacketRef &ref, bool eliciting, uint64_t nowUs)
{
    uint64_t resend = addSaturating(nowUs, pto(s, 0));
    if (p.maxData) {
        ref.maxData = s.receiveLimit;
        s.creditResendUs = resend;
    }
    if (p.maxStreams) {
        ref.maxStreams = s.incomingLimit;
        s.maxStreamsResendUs = resend;
    }
    ref.shutdown = p.shutdown;
    ref.drained = p.drained;
    if (p.shutdown || p.drained)
        s.shutdownResendUs = resend;
    if (p.ackBytes) {
        if (s.shutdown.PeerDrained && !s.shutdown.PeerDrainedAcknowledged)
            s.shutdown.PeerDrainedAcknowledged = true;
        clearAck(s);
    }
    if (eliciting) {
        if (p.probe && s.outstandingProbes > 0)
            s.outstandingProbes--;
        s.keyConfirmPending = false;
        s.datagramTurn = true;
        s.lastElicitingUs = nowUs;
    } else {
        uint64_t gap = (1000000 + s.config.ControlPerSecond - 1) / s.config.ControlPerSecond;
        s.nextAckOnlyUs = addSaturating(nowUs, gap);
    }
    armPto(s, false);
}

// Keeps only the leading ACK frame.
void ackAlone(Plan &p)
{
    Plan alone;
    alone.budget = p.budget;
    alone.used = alone.ackBytes = p.ackBytes;
    p = alone;
}

daskoresult datagramPacket(daskosession &s, uint64_t nowUs, Built &built);

// Step 12: an idle builder gives datagrams a chance of their own.
daskoresult nothingSent(daskosession &s, const Plan &p, bool turnTaken, uint64_t nowUs, Built &built)
{
    tuzSecureZeroRaw(s.plain, p.used);
    built = Built::Nothing;
    if (!s.datagrams || turnTaken || s.outstandingProbes > 0 || s.outputRefused || s.keyConfirmPending)
        return DASKO_OK;
    if ((s.receiveLimit > s.receiveLimitAcknowledged && s.creditResendUs <= nowUs) ||
        (s.incomingLimit > s.incomingLimitAcknowledged && s.maxStreamsResendUs <= nowUs))
        return DASKO_OK;
    if (selectStream(s, false, nowUs) != kNoSlot)
        return DASKO_OK;
    daskoresult r = datagramPacket(s, nowUs, built);
    if (built == Built::Blocked)
        built = Built::Nothing;
    return r;
}

} // namespace

namespace dasko::session {

uint8_t *appendFrame(daskosession &s, uint32_t &used, daskoframetype type, uint8_t flags, uint32_t body)
{
    uint8_t *f = s.plain + used;
    f[0] = (uint8_t)type;
    f[1] = flags;
    storeBe<2>(f + 2, body);
    used += DASKO_FRAME_HEADER_SIZE + body;
    return f + DASKO_FRAME_HEADER_SIZE;
}

void appendKeyConfirm(daskosession &s, uint32_t &used)
{
    daskocipherstate cs{};
    tuzRudpCipherState(s.cipher, &cs);
    storeBe<4>(appendFrame(s, used, DASKO_FRAME_KEY_CONFIRM, 0, 4), cs.ReceiveEpoch);
}

bool admitEliciting(daskosession &s, uint32_t bytes, uint32_t flags, uint64_t nowUs)
{
    bool probe = (flags & DASKO_SENT_PROBE) != 0;
    if (s.history.count >= s.history.capacity || !tuzRudpSentCanRecord(s.sent, probe))
        return false;
    uint64_t dueUs = 0;
    daskoresult r = tuzRudpCongestionCanSend(&s.congestion, nowUs, s.rtt.SmoothedUs, bytes, flags, &dueUs);
    if (r == DASKO_TIMEOUT)
        lowerDue(s, dueUs);
    return r == DASKO_OK;
}

void lowerDue(daskosession &s, uint64_t atUs)
{
    if (atUs < s.pollDueUs)
        s.pollDueUs = atUs;
}

daskoresult seal(daskosession &s, uint32_t size, uint32_t flags, uint64_t nowUs, uint32_t &index,
                 const daskoaddress *destination)
{
    // References free up roughly in send order: start after the last taken.
    index = kNoSlot;
    for (uint32_t n = 0; n < s.refCount && index == kNoSlot; n++) {
        uint32_t i = (s.refCursor + n) % s.refCount;
        if (!s.refs[i].inUse)
            index = i;
    }
    daskocipherstate cs;
    if (index == kNoSlot || tuzRudpCipherState(s.cipher, &cs) != DASKO_OK)
        return DASKO_IO_ERROR;
    if (cs.PacketsInSendEpoch >= s.config.KeyUpdatePackets && !cs.SendKeyPending) {
        if (tuzRudpCipherUpdateKey(s.cipher) != DASKO_OK)
            return DASKO_IO_ERROR;
        bump(s.counters.keyUpdates);
    }
    uint64_t number = cs.NextPacketNumber;
    size_t written = 0;
    s.transportFailed = false;
    // Sealing in place leaves only ciphertext where the frames were.
    daskoresult r = tuzRudpCipherSeal(s.cipher, s.plain, size, s.plain, sizeof s.plain, &written);
    if (r != DASKO_OK) {
        tuzSecureZeroRaw(s.plain, size);
        return r == DASKO_LIMIT ? DASKO_LIMIT : DASKO_IO_ERROR;
    }
    if (s.pathSend)
        r = s.pathSend(s.plain, written, destination ? destination : &s.path.Active, s.context);
    else
        r = s.send(s.plain, written, s.context);
    if (r == DASKO_BACKPRESSURE || r == DASKO_NO_MEMORY) {
        // The packet number is spent: later ACKs must not cover it.
        bump(s.counters.outputBackpressure);
        lowerDue(s, addSaturating(nowUs, 1000));
        s.outputRefused = true;
        return DASKO_BACKPRESSURE;
    }
    if (r != DASKO_OK) {
        s.transportFailed = true;
        return DASKO_IO_ERROR;
    }
    uint32_t bytes = (uint32_t)written;
    SendHistory &h = s.history;
    if (tuzRudpSentRecord(s.sent, number, nowUs, bytes, flags, (uint64_t)index + 1) != DASKO_OK ||
        tuzRudpCongestionOnSent(&s.congestion, number, nowUs, s.rtt.SmoothedUs, bytes, flags) != DASKO_OK ||
        h.count >= h.capacity)
        return DASKO_IO_ERROR;
    h.entries[(h.head + h.count) % h.capacity] =
        HistoryEntry{.packetNumber = number, .sentUs = nowUs, .flags = flags, .kind = 0,
                     .rttSampled = s.rtt.HasSample, .lost = false};
    h.count++;
    PacketRef &ref = s.refs[index];
    ref = PacketRef{};
    ref.packetNumber = number;
    ref.sentUs = nowUs;
    ref.flags = flags;
    ref.slot = kNoSlot;
    ref.inUse = true;
    s.refCursor = (index + 1) % s.refCount;
    if (flags & DASKO_SENT_ACK_ONLY)
        s.ackOnlyPending++;
    trackLargePacket(s, number, bytes, flags, nowUs);
    bump(s.counters.sentPackets);
    return DASKO_OK;
}

} // namespace dasko::session

namespace {

daskoresult datagramPacket(daskosession &s, uint64_t nowUs, Built &built)
{
    built = Built::Nothing;
    daskodatagramview v;
    if (!s.datagrams || s.outstandingProbes > 0 || tuzRudpDatagramPeekSend(s.datagrams, &v) != DASKO_OK)
        return DASKO_OK;
    Plan p;
    p.budget = s.mtu.Effective - kOverhead;
    uint32_t need = v.Info.Size + kStreamHeader + kKeyConfirm;
    if (p.budget < need)
        return DASKO_IO_ERROR;
    uint32_t spare = p.budget - need;
    if (s.ackPending && spare > 27) {
        uint32_t ranges = (spare - 12) / 16;
        p.ackBytes = appendAck(s, p, ranges < DASKO_ACK_RANGES_MAX ? ranges : DASKO_ACK_RANGES_MAX, nowUs);
    }
    uint8_t *b = frameAt(s, p, DASKO_FRAME_DATAGRAM, v.Info.Sequenced ? DASKO_DATAGRAM_SEQUENCED : 0,
                         12 + v.Info.Size);
    storeBe<4>(b, v.Info.Channel);
    storeBe<8>(b + 4, v.Info.Sequence);
    if (v.Info.Size)
        std::memcpy(b + 12, v.Data, v.Info.Size);
    appendKeyConfirm(s, p);
    uint32_t bytes = p.used + kOverhead;
    if (!admitEliciting(s, bytes, DASKO_SENT_ACK_ELICITING, nowUs)) {
        tuzSecureZeroRaw(s.plain, p.used);
        built = Built::Blocked;
        return DASKO_OK;
    }
    uint32_t index = 0;
    daskoresult r = seal(s, p.used, DASKO_SENT_ACK_ELICITING, nowUs, index);
    if (r == DASKO_BACKPRESSURE)
        return DASKO_OK;
    if (r != DASKO_OK)
        return r;
    s.refs[index].datagram = true;
    if (tuzRudpDatagramSent(s.datagrams, v.Info.Ticket, bytes) != DASKO_OK)
        return DASKO_IO_ERROR;
    if (p.ackBytes)
        clearAck(s);
    s.keyConfirmPending = false;
    s.datagramTurn = false;
    s.lastElicitingUs = nowUs;
    armPto(s, false);
    armProgress(s);
    built = Built::Sent;
    return DASKO_OK;
}

} // namespace

namespace dasko::session {

daskoresult buildPacket(daskosession &s, uint64_t nowUs, Built &built)
{
    built = Built::Nothing;
    Plan p;
    p.probe = s.outstandingProbes > 0;
    p.budget = s.mtu.Effective - kOverhead;
    bool turnTaken = false;
    if (s.datagramTurn && !p.probe && s.datagrams) {
        turnTaken = true;
        daskoresult r = datagramPacket(s, nowUs, built);
        if (r != DASKO_OK || built == Built::Sent || s.outputRefused) {
            if (built != Built::Sent)
                built = Built::Nothing;
            return r;
        }
        p.restricted = built == Built::Blocked;
        built = Built::Nothing;
    }
    p.restricted |= lingering(s);
    if (!p.restricted && !s.shutdown.Ready)
        p.slot = selectStream(s, p.probe, nowUs);
    if (p.slot != kNoSlot)
        planStream(s, p, nowUs);
    if (!p.restricted)
        planConnection(s, p, nowUs);
    bool peerDrainedAck = s.shutdown.PeerDrained && !s.shutdown.PeerDrainedAcknowledged && s.ackPending;
    p.ackForced = peerDrainedAck || (lingering(s) && p.probe);
    if (s.ackPending || p.ackForced) {
        uint32_t area = p.budget < 448 ? p.budget : 448;
        uint32_t ranges = area > 140 ? (area - 140) / 16 : 0;
        p.ackBytes = appendAck(s, p, ranges < kAckRangesPiggyback ? ranges : kAckRangesPiggyback, nowUs);
    }
    p.keepAlive = !p.restricted && keepAliveDue(s) <= nowUs;
    bool eliciting = p.ackForced || p.control() || p.probe || p.keepAlive || (!p.restricted && s.keyConfirmPending);
    writeConnectionControl(s, p);
    if (p.slot != kNoSlot) {
        writeStreamControl(s, p);
        if (!s.slots[p.slot].resetQueued)
            appendChunk(s, p);
    }
    eliciting |= p.hasChunk;
    if (eliciting && !p.hasChunk && !p.control())
        frameAt(s, p, DASKO_FRAME_PING, 0, 0);
    if (eliciting)
        appendKeyConfirm(s, p);

    uint32_t flags = DASKO_SENT_ACK_ELICITING | (p.probe ? DASKO_SENT_PROBE : 0);
    if (eliciting && !admitEliciting(s, p.used + kOverhead, flags, nowUs)) {
        if (!p.ackBytes || p.ackForced)
            return nothingSent(s, p, turnTaken, nowUs, built);
        tuzSecureZeroRaw(s.plain + p.ackBytes, p.used - p.ackBytes);
        ackAlone(p);
        eliciting = false;
    }
    if (!eliciting) {
        if (!p.ackBytes)
            return nothingSent(s, p, turnTaken, nowUs, built);
        flags = DASKO_SENT_ACK_ONLY;
        uint64_t at = s.nextAckOnlyUs > s.ackDueUs ? s.nextAckOnlyUs : s.ackDueUs;
        if (s.history.count >= s.history.capacity || !tuzRudpSentCanRecordAck(s.sent))
            return nothingSent(s, p, turnTaken, nowUs, built);
        if (nowUs < at) {
            lowerDue(s, at);
            return nothingSent(s, p, turnTaken, nowUs, built);
        }
    }
    uint32_t index = 0;
    daskoresult r = seal(s, p.used, flags, nowUs, index);
    if (r == DASKO_BACKPRESSURE)
        return DASKO_OK;
    if (r != DASKO_OK)
        return r;
    PacketRef &ref = s.refs[index];
    if (p.slot != kNoSlot) {
        r = recordStream(s, p, ref, nowUs);
        if (r != DASKO_OK)
            return r;
    }
    recordSent(s, p, ref, eliciting, nowUs);
    built = Built::Sent;
    return DASKO_OK;
}

} // namespace dasko::session
