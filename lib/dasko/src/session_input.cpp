// Input: authentication, the basic rules and the check of every frame
// against the state it would touch. Nothing here changes the session until
// the packet has passed as a whole.
#include "crypto_internal.h"
#include "input_internal.h"
#include "poll_internal.h"
#include "wire_internal.h"

#include <tuz/memory.h>

#include <cstring>

using namespace dasko::session;
using dasko::wire::be16;
using dasko::wire::be32;
using dasko::wire::be64;

namespace {

constexpr uint64_t kCreditMax = 1ull << 20;
constexpr uint64_t kStreamsMax = 1ull << 31;

daskoresult violation(daskosession &s)
{
    terminate(s, DASKO_MALFORMED);
    return DASKO_MALFORMED;
}

bool localParity(const daskosession &s, uint32_t id)
{
    return initiatorId(id) == (s.config.Role == DASKO_INITIATOR);
}

uint64_t maxOf(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The peer's final ordinal as committed or declared by this packet; 0: none.
uint64_t peerFinal(const daskosession &s, const PacketScan &scan)
{
    if (s.shutdown.PeerRequested)
        return s.shutdown.PeerFinalOrdinal;
    return scan.declared ? scan.declaredFinal : 0;
}

PacketStream &entryFor(PacketScan &scan, uint32_t id, uint32_t slot, bool fresh)
{
    PacketStream &ps = scan.streams[scan.streamCount++];
    memset(&ps, 0, sizeof ps);
    ps.id = id;
    ps.slot = slot;
    ps.fresh = fresh;
    return ps;
}

bool slotClaimed(const PacketScan &scan, uint32_t slot)
{
    for (uint32_t i = 0; i < scan.streamCount; i++)
        if (scan.streams[i].slot == slot)
            return true;
    return false;
}

uint32_t freeRemoteSlot(const daskosession &s, const PacketScan &scan)
{
    for (uint32_t i = s.config.StreamCapacity; i < s.slotCount; i++)
        if (s.slots[i].id == 0 && !slotClaimed(scan, i))
            return i;
    return kNoSlot;
}

// Step 4: the first declaration is taken, every later one must repeat it.
daskoresult checkShutdown(daskosession &s, PacketScan &scan, const daskowireframe &f)
{
    uint32_t final = be32(f.Data), timeoutMs = be32(f.Data + 4);
    if (final + 1 < s.nextRemoteOrdinal || final > s.incomingLimit)
        return DASKO_MALFORMED;
    const daskoshutdownstate &sd = s.shutdown;
    if (sd.PeerRequested)
        return final == sd.PeerFinalOrdinal && timeoutMs == sd.PeerTimeoutMs ? DASKO_OK : DASKO_MALFORMED;
    if (scan.declared)
        return final == scan.declaredFinal && timeoutMs == scan.declaredTimeoutMs ? DASKO_OK : DASKO_MALFORMED;
    scan.declared = true;
    scan.declaredFinal = final;
    scan.declaredTimeoutMs = timeoutMs;
    return DASKO_OK;
}

// Step 5: one OPEN frame.
daskoresult checkOpen(daskosession &s, PacketScan &scan, const daskowireframe &f)
{
    uint32_t id = be32(f.Data);
    uint64_t credit = be64(f.Data + 4);
    uint8_t kind = f.Data[12], priority = f.Data[13];
    uint16_t weight = be16(f.Data + 14);
    if (id == 1 || localParity(s, id))
        return DASKO_MALFORMED;
    uint32_t index = 0;
    daskoresult r = admitStream(s, scan, id, true, index);
    if (r == DASKO_DONE)
        return DASKO_OK;
    if (r != DASKO_OK)
        return r;
    PacketStream &ps = scan.streams[index];
    uint64_t final = peerFinal(s, scan);
    if (ps.fresh && final != 0 && ordinalOf(id) > final)
        return DASKO_MALFORMED;
    if (credit > kCreditMax)
        return DASKO_MALFORMED;
    if (kind == DASKO_STREAM_MESSAGES && (s.config.Local.MaxMessageSize == 0 || s.config.Peer.MaxMessageSize == 0))
        return DASKO_MALFORMED;
    if (ps.open)
        return ps.openCredit == credit && ps.openKind == kind && ps.openPriority == priority &&
                       ps.openWeight == weight
                   ? DASKO_OK
                   : DASKO_MALFORMED;
    if (!ps.fresh) {
        const Slot &slot = s.slots[ps.slot];
        if (slot.openCredit != credit || slot.kind != kind || slot.priority != priority || slot.weight != weight)
            return DASKO_MALFORMED;
    }
    ps.open = true;
    ps.openCredit = credit;
    ps.openKind = kind;
    ps.openPriority = priority;
    ps.openWeight = weight;
    if (ps.fresh) {
        ps.kind = kind;
        ps.sendLimit = maxOf(ps.sendLimit, credit);
        ps.limitSeen = true;
    }
    return DASKO_OK;
}

// Step 6: the new streams must be the next ordinals without a gap.
bool openGap(const daskosession &s, const PacketScan &scan)
{
    for (uint32_t i = 0; i < scan.streamCount; i++)
        if (scan.streams[i].fresh && ordinalOf(scan.streams[i].id) >= s.nextRemoteOrdinal + scan.newStreams)
            return true;
    return false;
}

daskoresult checkAck(daskosession &s, const daskowireframe &f, uint64_t nowUs)
{
    daskoack ack;
    uint32_t count = 0;
    daskoackchange change;
    if (decodeAck(f, ack) != DASKO_OK || ackCoversUnsent(s, ack) ||
        tuzRudpSentCheckAcknowledge(s.sent, &ack, nowUs, &count, &change) != DASKO_OK)
        return DASKO_MALFORMED;
    return DASKO_OK;
}

daskoresult checkChunk(daskosession &s, PacketScan &scan, uint32_t index, const daskowireframe &f)
{
    PacketStream &ps = scan.streams[index];
    uint64_t offset = be64(f.Data + 4);
    uint32_t size = f.Size - 12;
    uint64_t end = offset + size;
    if (f.Flags & DASKO_STREAM_FIN) {
        if (ps.fin && ps.finEnd != end)
            return DASKO_MALFORMED;
        ps.fin = true;
        ps.finEnd = end;
    }
    ps.end = maxOf(ps.end, end);
    daskoreceiveframe &chunk = scan.batch[scan.batchCount];
    chunk.Receive = s.slots[ps.slot].receive;
    chunk.Offset = offset;
    chunk.Data = f.Data + 12;
    chunk.Size = size;
    chunk.Fin = (f.Flags & DASKO_STREAM_FIN) != 0;
    scan.batchStream[scan.batchCount++] = index;
    return DASKO_OK;
}

// Step 7 for the frames that name a stream.
daskoresult checkStreamFrame(daskosession &s, PacketScan &scan, const daskowireframe &f)
{
    uint32_t index = 0;
    daskoresult r = admitStream(s, scan, be32(f.Data), false, index);
    if (r == DASKO_DONE)
        return DASKO_OK; // retired: ignored
    if (r != DASKO_OK)
        return r;
    PacketStream &ps = scan.streams[index];
    switch (f.Type) {
    case DASKO_FRAME_STREAM:
        return checkChunk(s, scan, index, f);
    case DASKO_FRAME_RESET: {
        uint64_t final = be64(f.Data + 4);
        uint32_t reason = be32(f.Data + 12);
        if (ps.reset && (ps.resetFinal != final || ps.resetReason != reason))
            return DASKO_MALFORMED;
        ps.reset = true;
        ps.resetFinal = final;
        ps.resetReason = reason;
        return DASKO_OK;
    }
    case DASKO_FRAME_MAX_STREAM_DATA:
        ps.sendLimit = maxOf(ps.sendLimit, be64(f.Data + 4));
        ps.limitSeen = true;
        return DASKO_OK;
    default: { // STOP_SENDING
        uint32_t reason = be32(f.Data + 4);
        if (ps.stop && ps.stopReason != reason)
            return DASKO_MALFORMED;
        if (!ps.fresh && s.slots[ps.slot].peerStopped && s.slots[ps.slot].peerStopReason != reason)
            return DASKO_MALFORMED;
        ps.stop = true;
        ps.stopReason = reason;
        return DASKO_OK;
    }
    }
}

// Step 7: every frame in order.
daskoresult mainPass(daskosession &s, PacketScan &scan, const daskoaddress *source, uint64_t nowUs)
{
    bool pathsUsable = source && s.path.Enabled;
    bool challenged = false;
    const uint8_t *token = nullptr;
    for (uint32_t i = 0; i < scan.frameCount; i++) {
        const daskowireframe &f = scan.frames[i];
        daskoresult r = DASKO_OK;
        switch (f.Type) {
        case DASKO_FRAME_STREAM:
        case DASKO_FRAME_RESET:
        case DASKO_FRAME_MAX_STREAM_DATA:
        case DASKO_FRAME_STOP_SENDING:
            r = checkStreamFrame(s, scan, f);
            break;
        case DASKO_FRAME_ACK:
            r = checkAck(s, f, nowUs);
            break;
        case DASKO_FRAME_MAX_DATA:
            scan.peerLimit = maxOf(scan.peerLimit, be64(f.Data));
            break;
        case DASKO_FRAME_MAX_STREAMS:
            if (be32(f.Data) > kStreamsMax)
                r = DASKO_MALFORMED;
            else if (be32(f.Data) > scan.outgoingLimit)
                scan.outgoingLimit = be32(f.Data);
            break;
        case DASKO_FRAME_CLOSE:
            scan.close = true;
            break;
        case DASKO_FRAME_PATH_CHALLENGE:
            if (!pathsUsable || (challenged && memcmp(token, f.Data, 16) != 0))
                r = DASKO_MALFORMED;
            challenged = true;
            token = f.Data;
            scan.challenge = token;
            break;
        case DASKO_FRAME_PATH_RESPONSE:
            if (!pathsUsable)
                r = DASKO_MALFORMED;
            break;
        case DASKO_FRAME_DRAINED:
            if (!s.shutdown.Requested || peerFinal(s, scan) == 0 ||
                peerFinal(s, scan) != s.nextRemoteOrdinal - 1 + scan.newStreams)
                r = DASKO_MALFORMED;
            scan.drained = true;
            break;
        default: // PADDING, PING, KEY_CONFIRM, DATAGRAM, OPEN and SHUTDOWN were handled or need nothing
            break;
        }
        if (r != DASKO_OK)
            return r;
        if (f.Type != DASKO_FRAME_PADDING && f.Type != DASKO_FRAME_ACK && f.Type != DASKO_FRAME_KEY_CONFIRM)
            scan.eliciting = true;
    }
    return DASKO_OK;
}

// Step 8: final sizes, resets and the connection credit of the batch.
daskoresult checkBatch(daskosession &s, PacketScan &scan)
{
    uint64_t growth = 0;
    for (uint32_t i = 0; i < scan.streamCount; i++) {
        PacketStream &ps = scan.streams[i];
        bool known = ps.hasFinal || ps.fin;
        uint64_t final = ps.fin ? ps.finEnd : ps.finalSize;
        if (ps.hasFinal && ps.fin && ps.finEnd != ps.finalSize)
            return DASKO_MALFORMED;
        if (known && final < ps.end)
            return DASKO_MALFORMED;
        if (ps.reset) {
            daskoreceivestate rs{};
            tuzRudpReceiveState(s.slots[ps.slot].receive, &rs);
            if (ps.resetFinal < maxOf(ps.highest, ps.end) || ps.resetFinal > ps.receiveLimit ||
                (known && ps.resetFinal != final) || (rs.Reset && rs.ResetReason != ps.resetReason))
                return DASKO_MALFORMED;
            ps.end = ps.resetFinal;
        }
        if (ps.end > ps.highest)
            growth += ps.end - ps.highest;
    }
    uint64_t remaining = s.receiveLimit - s.receivedConnection;
    if (growth > remaining)
        return DASKO_MALFORMED;
    if (scan.batchCount == 0)
        return DASKO_OK;
    daskoreceivebatchchange change;
    daskoresult r = tuzRudpReceiveCheckBatch(scan.batch, scan.batchCount, remaining, &change);
    return r == DASKO_OK || r == DASKO_DUPLICATE ? DASKO_OK : DASKO_MALFORMED;
}

// Step 9: message streams touched by the packet, and those still staging.
daskoresult checkPrefixes(daskosession &s, const PacketScan &scan)
{
    if (s.config.Local.MaxMessageSize == 0)
        return DASKO_OK;
    for (uint32_t i = 0; i < scan.streamCount; i++) {
        const PacketStream &ps = scan.streams[i];
        if (ps.kind == DASKO_STREAM_MESSAGES && !ps.reset && checkMessagePrefix(s, &scan, ps) != DASKO_OK)
            return DASKO_MALFORMED;
    }
    for (uint32_t i = 0; i < s.slotCount; i++) {
        if (!s.slots[i].stageMessage || slotClaimed(scan, i))
            continue;
        if (checkMessagePrefix(s, i) != DASKO_OK)
            return DASKO_MALFORMED;
    }
    return DASKO_OK;
}

daskoresult listFrames(PacketScan &scan, const uint8_t *plain, size_t size)
{
    size_t offset = 0;
    while (offset < size) {
        if (scan.frameCount == DASKO_FRAMES_MAX)
            return DASKO_MALFORMED;
        if (tuzRudpFrameNext(plain, size, &offset, &scan.frames[scan.frameCount]) != DASKO_OK)
            return DASKO_MALFORMED;
        scan.frameCount++;
    }
    return DASKO_OK;
}

// Steps 4 to 9: OK to commit, BACKPRESSURE to refuse for now, MALFORMED.
daskoresult preflight(daskosession &s, PacketScan &scan, const daskoaddress *source, uint64_t nowUs)
{
    for (uint32_t i = 0; i < scan.frameCount; i++)
        if (scan.frames[i].Type == DASKO_FRAME_SHUTDOWN && checkShutdown(s, scan, scan.frames[i]) != DASKO_OK)
            return DASKO_MALFORMED;
    for (uint32_t i = 0; i < scan.frameCount; i++) {
        if (scan.frames[i].Type != DASKO_FRAME_OPEN)
            continue;
        daskoresult r = checkOpen(s, scan, scan.frames[i]);
        if (r != DASKO_OK)
            return r;
    }
    for (uint32_t i = 0; i < scan.streamCount; i++)
        scan.newStreams += scan.streams[i].fresh ? 1 : 0;
    if (openGap(s, scan))
        return DASKO_BACKPRESSURE;
    daskoresult r = mainPass(s, scan, source, nowUs);
    if (r == DASKO_OK)
        r = checkBatch(s, scan);
    if (r == DASKO_OK)
        r = checkPrefixes(s, scan);
    return r;
}

// Step 2 for a replay: the peer resends because it has not seen our ACK.
void reacknowledge(daskosession &s, const void *packet, size_t size, uint64_t nowUs)
{
    daskowirepacket header;
    if (tuzRudpPacketDecode(packet, size, &header) != DASKO_OK)
        return;
    uint64_t number = header.Header.PacketNumber;
    if (tuzRudpAckSetContains(&s.acks, number) && s.recentEliciting[number % kRecentPackets] == number) {
        s.ackPending = true;
        s.ackDueUs = nowUs;
    }
}

} // namespace

namespace dasko::session {

daskoresult admitStream(daskosession &s, PacketScan &scan, uint32_t id, bool opening, uint32_t &entry)
{
    for (uint32_t i = 0; i < scan.streamCount; i++) {
        if (scan.streams[i].id == id) {
            entry = i;
            return DASKO_OK;
        }
    }
    uint32_t slot = slotOf(s, id);
    bool fresh = false;
    if (slot == kNoSlot) {
        uint64_t d = ordinalOf(id);
        if (localParity(s, id))
            return d < s.nextLocalOrdinal ? DASKO_DONE : DASKO_MALFORMED;
        if (d < s.nextRemoteOrdinal)
            return DASKO_DONE;
        if (d > s.incomingLimit)
            return DASKO_MALFORMED;
        if (!opening)
            return DASKO_BACKPRESSURE;
        slot = freeRemoteSlot(s, scan);
        if (slot == kNoSlot)
            return DASKO_BACKPRESSURE;
        fresh = true;
    }
    if (scan.streamCount == DASKO_FRAMES_MAX)
        return DASKO_MALFORMED;
    entry = scan.streamCount;
    PacketStream &ps = entryFor(scan, id, slot, fresh);
    daskoreceivestate rs{};
    tuzRudpReceiveState(s.slots[slot].receive, &rs);
    ps.kind = fresh ? DASKO_STREAM_BYTES : s.slots[slot].kind;
    ps.highest = ps.end = rs.HighestOffset;
    ps.hasFinal = rs.HasFinal != 0;
    ps.finalSize = rs.FinalOffset;
    ps.receiveLimit = rs.Limit;
    return DASKO_OK;
}

daskoresult checkMessagePrefix(daskosession &s, uint32_t slot)
{
    PacketStream ps{};
    ps.slot = slot;
    ps.id = s.slots[slot].id;
    return checkMessagePrefix(s, nullptr, ps);
}

daskoresult checkMessagePrefix(daskosession &s, const PacketScan *scan, const PacketStream &ps)
{
    const Slot &slot = s.slots[ps.slot];
    daskomessagestate ms;
    daskoreceivestate rs;
    if (!slot.message || tuzRudpMessageState(slot.message, &ms) != DASKO_OK ||
        tuzRudpReceiveState(slot.receive, &rs) != DASKO_OK)
        return DASKO_OK;
    if (ms.Reason != DASKO_OK)
        return ms.Reason;
    if (ms.Ready || ms.Finished || rs.Reset || rs.Stopped)
        return DASKO_OK;
    bool hasFinal = ps.fin || rs.HasFinal;
    uint64_t final = ps.fin ? ps.finEnd : rs.FinalOffset;
    uint32_t missing = ms.HeaderBytes < 4 ? 4 - ms.HeaderBytes : 0;
    uint64_t left = UINT64_MAX;
    if (hasFinal) {
        if (final < rs.ReadOffset)
            return DASKO_MALFORMED;
        left = final - rs.ReadOffset;
        if (left == 0 && ms.HeaderBytes == 0)
            return DASKO_OK;
        if (left < missing)
            return DASKO_MALFORMED;
    }
    uint64_t length = ms.Expected;
    if (missing > 0) {
        for (uint32_t k = 0; k < missing; k++) {
            uint64_t at = rs.ReadOffset + k;
            uint8_t byte = 0;
            size_t got = 0;
            bool found = tuzRudpReceivePeek(slot.receive, at, &byte, 1, &got) == DASKO_OK && got == 1;
            for (uint32_t c = 0; scan && !found && c < scan->batchCount; c++) {
                const daskoreceiveframe &chunk = scan->batch[c];
                if (scan->streams[scan->batchStream[c]].id == ps.id && at >= chunk.Offset &&
                    at < chunk.Offset + chunk.Size) {
                    byte = ((const uint8_t *)chunk.Data)[at - chunk.Offset];
                    found = true;
                }
            }
            if (!found)
                return DASKO_OK; // the prefix has not arrived yet
            length = length << 8 | byte;
        }
    }
    if (length > ms.Maximum)
        return DASKO_MALFORMED;
    if (hasFinal && left - missing < length - ms.Buffered)
        return DASKO_MALFORMED;
    return DASKO_OK;
}

void confirmEpoch(daskosession &s, uint32_t epochBefore, uint64_t nowUs)
{
    daskocipherstate cs;
    if (tuzRudpCipherState(s.cipher, &cs) != DASKO_OK || cs.ReceiveEpoch == epochBefore)
        return;
    s.keyConfirmPending = true;
    uint64_t grace = threePto(s);
    grace = grace < 1000000 ? 1000000 : grace > 60000000 ? 60000000 : grace;
    s.previousKeyRetireUs = nowUs > UINT64_MAX - grace ? UINT64_MAX : nowUs + grace;
}

daskoresult processPacket(daskosession &s, const daskoaddress *source, const void *packet, size_t size,
                          uint64_t nowUs)
{
    daskoresult r = prelude(s, nowUs, true);
    if (r != DASKO_OK)
        return r;
    daskocipherstate cs;
    tuzRudpCipherState(s.cipher, &cs);
    uint32_t epochBefore = cs.ReceiveEpoch;
    uint8_t plain[DASKO_PACKET_MAX];
    dasko::crypto::Wipe wipe{plain, sizeof plain};
    size_t plainSize = 0;
    r = tuzRudpCipherOpen(s.cipher, packet, size, plain, sizeof plain, &plainSize);
    if (r == DASKO_DUPLICATE) {
        reacknowledge(s, packet, size, nowUs);
        return r;
    }
    if (r == DASKO_TOO_OLD)
        return r;
    if (r == DASKO_AUTH_FAILED) {
        bump(s.counters.invalidPackets);
        return r;
    }
    if (r != DASKO_OK) {
        r = r == DASKO_MALFORMED ? DASKO_MALFORMED : DASKO_IO_ERROR;
        terminate(s, r);
        return r;
    }
    PacketScan scan;
    scan.plain = plain;
    scan.frameCount = scan.streamCount = scan.batchCount = scan.newStreams = 0;
    scan.declared = scan.drained = scan.close = scan.eliciting = false;
    scan.source = source;
    scan.challenge = nullptr;
    scan.peerLimit = s.peerLimit;
    scan.outgoingLimit = s.outgoingLimit;
    daskowirepacket header;
    if (tuzRudpPacketDecode(packet, size, &header) != DASKO_OK)
        return violation(s);
    scan.number = header.Header.PacketNumber;
    if (scan.number < 2 || size > s.config.Local.DatagramSize || listFrames(scan, plain, plainSize) != DASKO_OK)
        return violation(s);
    r = preflight(s, scan, source, nowUs);
    if (r == DASKO_BACKPRESSURE) {
        confirmEpoch(s, epochBefore, nowUs);
        return r;
    }
    if (r != DASKO_OK)
        return violation(s);
    confirmEpoch(s, epochBefore, nowUs);
    return commitPacket(s, scan, nowUs);
}

} // namespace dasko::session

daskoresult tuzRudpSessionInput(daskosession *session, const void *packet, size_t size, uint64_t nowUs)
{
    if (refused(session) || !packet || session->path.Enabled)
        return DASKO_ARGUMENT;
    return processPacket(*session, nullptr, packet, size, nowUs);
}

daskoresult tuzRudpSessionPathInput(daskosession *session, const daskoaddress *source, const void *packet,
                                    size_t size, uint64_t nowUs)
{
    if (refused(session) || !source || !packet || !addressUsable(*source) || !session->path.Enabled)
        return DASKO_ARGUMENT;
    if (session->reason == DASKO_OK && nowUs < session->lastNowUs)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    daskoresult r = prelude(s, nowUs, true);
    if (r != DASKO_OK)
        return r;
    if (!addressEqual(*source, s.path.Active))
        return pathInput(s, *source, packet, size, nowUs);
    r = processPacket(s, source, packet, size, nowUs);
    daskocipherstate cs;
    if ((r == DASKO_OK || r == DASKO_BACKPRESSURE) && tuzRudpCipherState(s.cipher, &cs) == DASKO_OK)
        s.paths.watermark = cs.LargestReceivedPacket;
    return r;
}
