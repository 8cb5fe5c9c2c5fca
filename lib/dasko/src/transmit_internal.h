// The transmit buffer's block: the header below, then the data ring, the
// acknowledged and sent-once bitmaps and the levels of the needs-sending
// hierarchy. Level 0 has one bit per ring byte; each higher level has one bit
// per byte of the level below, set while that byte is nonzero, up to a level
// of one byte. Tests reach in here to compare the hierarchy with a scan.
#ifndef DASKO_TRANSMIT_INTERNAL_H
#define DASKO_TRANSMIT_INTERNAL_H

#include <dasko/transmit.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dasko::transmit {

inline constexpr uint32_t kNone = UINT32_MAX;
inline constexpr uint32_t kMaxLevels = 8;

// Bitmaps are handled a 64-bit word at a time; word w of level 0 is byte w
// of level 1.
inline uint64_t loadWord(const uint8_t *bitmap, uint32_t word)
{
    uint64_t v;
    std::memcpy(&v, bitmap + 8 * (size_t)word, 8);
    return v;
}

inline void storeWord(uint8_t *bitmap, uint32_t word, uint64_t v) { std::memcpy(bitmap + 8 * (size_t)word, &v, 8); }

struct Hierarchy {
    uint8_t *level[kMaxLevels];
    uint32_t bytes[kMaxLevels];
    uint32_t count;

    // Binds the levels for `bits` level-0 bits (a multiple of 64) to storage
    // from `base`; returns the bytes used. A null base only measures.
    size_t bind(uint8_t *base, uint32_t bits);
    bool test(uint32_t bit) const { return level[0][bit >> 3] >> (bit & 7) & 1; }
    uint64_t word(uint32_t index) const { return loadWord(level[0], index); }
    // Replaces a level-0 word, carrying each byte's change of emptiness
    // upwards, one byte per level, only as far as emptiness changes.
    void store(uint32_t index, uint64_t value);
    // The first set level-0 bit at or after `from`, or kNone.
    uint32_t next(uint32_t from) const;
};

// Calls f(wordIndex, mask) for the bits [first, first + count) of a bitmap,
// one 64-bit word at a time.
template <class F>
inline void eachWord(uint32_t first, uint32_t count, F f)
{
    while (count) {
        uint32_t bit = first & 63, take = 64 - bit < count ? 64 - bit : count;
        uint64_t mask = (take == 64 ? ~0ull : ((1ull << take) - 1)) << bit;
        f(first >> 6, mask);
        first += take;
        count -= take;
    }
}

} // namespace dasko::transmit

struct daskotransmit {
    uint64_t BaseOffset;
    uint64_t QueuedEnd;
    uint64_t HighestSent;
    uint64_t PeerLimit;
    uint64_t PendingBytes;
    uint32_t Capacity;
    bool FinQueued;
    bool FinSent;
    bool FinAcknowledged;
    bool FinPending; // the FIN must be sent or resent
    bool Cancelled;
    size_t BlockSize;
    uint8_t *Ring;
    uint8_t *Acked;
    uint8_t *SentOnce;
    dasko::transmit::Hierarchy Needs;
};

#endif
