// The receive block and the ring and bitmap walks its sources share. Stream
// offset o lives at ring position o mod Capacity; a byte is present when its
// bit is set, and a ring byte is nonzero only while present, so clearing the
// present bytes erases every plaintext the ring holds.
#ifndef DASKO_RECEIVE_INTERNAL_H
#define DASKO_RECEIVE_INTERNAL_H

#include <dasko/receive.h>

#include <bit>
#include <cstddef>
#include <cstdint>

struct daskoreceive {
    uint64_t ReadOffset;
    uint64_t HighestOffset;
    uint64_t FinalOffset;
    uint64_t Limit; // never above ReadOffset + Capacity, so credited data fits the ring
    uint64_t BufferedBytes;
    uint32_t Capacity;
    uint32_t ResetReason;
    uint32_t StopReason;
    bool HasFinal;
    bool Reset;
    bool Stopped;
};

namespace dasko::receive {

inline constexpr size_t kHeader = (sizeof(daskoreceive) + 7) & ~size_t(7);

inline uint8_t *ring(daskoreceive *r) { return reinterpret_cast<uint8_t *>(r) + kHeader; }
inline const uint8_t *ring(const daskoreceive *r) { return reinterpret_cast<const uint8_t *>(r) + kHeader; }
inline uint64_t *bitmap(daskoreceive *r) { return reinterpret_cast<uint64_t *>(ring(r) + r->Capacity); }
inline const uint64_t *bitmap(const daskoreceive *r)
{
    return reinterpret_cast<const uint64_t *>(ring(r) + r->Capacity);
}

inline bool consumedEnd(const daskoreceive *r) { return r->HasFinal && r->ReadOffset == r->FinalOffset; }

// Calls visit(ringPosition, streamOffset, length) for the one or two ring
// pieces of the stream range [from, to); the range spans at most Capacity.
template <typename Visit>
inline bool eachPiece(const daskoreceive *r, uint64_t from, uint64_t to, Visit &&visit)
{
    uint64_t mask = r->Capacity - 1;
    while (from < to) {
        size_t pos = size_t(from & mask);
        size_t n = size_t(to - from < r->Capacity - pos ? to - from : r->Capacity - pos);
        if (!visit(pos, from, n))
            return false;
        from += n;
    }
    return true;
}

// Calls visit(position, length, presentBits) per bitmap word touched by the
// ring positions [pos, pos + n), bit 0 being `position`; stops on false.
template <typename Visit>
inline bool eachWord(const uint64_t *bits, size_t pos, size_t n, Visit &&visit)
{
    while (n) {
        size_t shift = pos % 64, take = 64 - shift < n ? 64 - shift : n;
        uint64_t word = bits[pos / 64] >> shift;
        if (take < 64)
            word &= (uint64_t(1) << take) - 1;
        if (!visit(pos, take, word))
            return false;
        pos += take;
        n -= take;
    }
    return true;
}

inline uint64_t lowBits(size_t n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }

// Absent bytes in the stream range [from, to).
inline uint64_t countAbsent(const daskoreceive *r, uint64_t from, uint64_t to)
{
    uint64_t absent = 0;
    eachPiece(r, from, to, [&](size_t pos, uint64_t, size_t n) {
        return eachWord(bitmap(r), pos, n, [&](size_t, size_t take, uint64_t word) {
            absent += take - size_t(std::popcount(word));
            return true;
        });
    });
    return absent;
}

// The single-frame preflight; pure.
daskoresult checkFrame(const daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin,
                       daskoreceivechange &change);
// Commits a validated frame.
void commitFrame(daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin);
// Securely erases the ring and the bitmap.
void eraseRing(daskoreceive *r);

} // namespace dasko::receive

#endif
