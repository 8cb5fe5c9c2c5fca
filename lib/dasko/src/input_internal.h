// One received packet between authentication and commit: every frame is
// checked against a snapshot of the state it touches before anything of it
// is applied, so a packet is admitted whole or not at all.
#ifndef DASKO_INPUT_INTERNAL_H
#define DASKO_INPUT_INTERNAL_H

#include "session_internal.h"

#include <cstdint>

namespace dasko::session {

// What one packet does to one stream, over the stream's state before it.
struct PacketStream {
    uint32_t id;
    uint32_t slot;
    bool fresh; // opened by this packet into a free remote slot
    uint8_t kind;
    // Snapshot of the receiving half.
    uint64_t highest;
    bool hasFinal;
    uint64_t finalSize;
    uint64_t receiveLimit;
    // Accumulated over the packet.
    uint64_t end; // highest end of its STREAM and RESET frames
    bool fin;
    uint64_t finEnd;
    bool reset;
    uint64_t resetFinal;
    uint32_t resetReason;
    bool stop;
    uint32_t stopReason;
    bool open;
    uint64_t openCredit;
    uint8_t openKind, openPriority;
    uint16_t openWeight;
    bool limitSeen;
    uint64_t sendLimit;
};

struct PacketScan {
    const uint8_t *plain;
    uint64_t number;
    uint32_t frameCount;
    daskowireframe frames[DASKO_FRAMES_MAX];
    uint32_t streamCount;
    PacketStream streams[DASKO_FRAMES_MAX];
    uint32_t batchCount;
    daskoreceiveframe batch[DASKO_FRAMES_MAX];
    uint32_t batchStream[DASKO_FRAMES_MAX]; // the table entry of each chunk
    uint32_t newStreams;
    bool declared; // a first SHUTDOWN in this packet
    uint32_t declaredFinal, declaredTimeoutMs;
    bool drained, close, eliciting;
    const daskoaddress *source; // null without paths
    const uint8_t *challenge;   // the PATH_CHALLENGE token, null for none
    uint64_t peerLimit;
    uint32_t outgoingLimit;
};

// An ACK frame of the packet, header included as the decoder wants it.
inline daskoresult decodeAck(const daskowireframe &f, daskoack &ack)
{
    return tuzRudpAckDecode(f.Data - DASKO_FRAME_HEADER_SIZE, f.Size + DASKO_FRAME_HEADER_SIZE, &ack);
}

// Looks a stream up for a frame of the packet: OK with the table entry,
// DONE for a retired stream (the frame is ignored), BACKPRESSURE when its
// OPEN has not arrived or no remote slot is free, MALFORMED otherwise.
daskoresult admitStream(daskosession &s, PacketScan &scan, uint32_t id, bool opening, uint32_t &entry);
// The next length prefix of a message stream, with this packet's chunks
// and final size (none without a packet): MALFORMED for an oversized
// length or a FIN inside a prefix or record.
daskoresult checkMessagePrefix(daskosession &s, const PacketScan *scan, const PacketStream &ps);
// A receive-key change seen by Open: KEY_CONFIRM due and the previous key
// scheduled for retirement.
void confirmEpoch(daskosession &s, uint32_t epochBefore, uint64_t nowUs);
// Commits a checked packet; OK, CLOSED after a CLOSE frame, or the failure
// the session ends with.
daskoresult commitPacket(daskosession &s, PacketScan &scan, uint64_t nowUs);
// Opens, checks and commits one packet; source is null without paths.
daskoresult processPacket(daskosession &s, const daskoaddress *source, const void *packet, size_t size,
                          uint64_t nowUs);

} // namespace dasko::session

#endif
