// The ledger's one block and the (bytes, flags) admission rule it shares with
// the congestion controller.
#ifndef DASKO_SENT_INTERNAL_H
#define DASKO_SENT_INTERNAL_H

#include <dasko/sent.h>

#include <cstdint>

namespace dasko::sent {

constexpr uint32_t kFlagsInFlight = DASKO_SENT_ACK_ELICITING | DASKO_SENT_PADDING;

inline bool inFlight(uint32_t flags) { return (flags & kFlagsInFlight) != 0; }

// Sizes a protected packet can have, and the flag combinations a sender may
// mean: ACK_ONLY alone, MTU only as an eliciting padded probe of 512 bytes or
// more, PROBE only with ACK_ELICITING.
inline bool admissible(uint32_t bytes, uint32_t flags)
{
    if (bytes < DASKO_SENT_BYTES_MIN || bytes > DASKO_PACKET_MAX || flags >= 32)
        return false;
    if ((flags & DASKO_SENT_ACK_ONLY) && flags != DASKO_SENT_ACK_ONLY)
        return false;
    if ((flags & DASKO_SENT_MTU) &&
        (flags != (DASKO_SENT_MTU | DASKO_SENT_ACK_ELICITING | DASKO_SENT_PADDING) || bytes < 512))
        return false;
    if ((flags & DASKO_SENT_PROBE) && !(flags & DASKO_SENT_ACK_ELICITING))
        return false;
    return true;
}

struct Record {
    uint64_t packetNumber;
    uint64_t sentAtUs;
    uint64_t userTag;
    uint32_t bytes;
    uint32_t flags;
    uint32_t kind; // 0 while pending
    uint32_t reserved;
};

} // namespace dasko::sent

struct daskosentwindow {
    daskosentstate State; // Reserved stays 0
    uint32_t Head;        // ring position of the oldest stored record
    // State.TotalCapacity records follow in the same block.
    dasko::sent::Record *ring() { return reinterpret_cast<dasko::sent::Record *>(this + 1); }
    const dasko::sent::Record *ring() const { return reinterpret_cast<const dasko::sent::Record *>(this + 1); }
};

#endif
