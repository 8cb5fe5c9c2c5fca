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

// The ring starts a cache line into the block.
inline constexpr size_t kHeader = (sizeof(daskoreceive) + 63) & ~size_t(63);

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

// The bitmap words of the ring positions [pos, pos + n), n > 0, within one
// piece: word `first` masked by `head`, full words, word `last` by `tail`.
struct Words {
    size_t first, last;
    uint64_t head, tail;
    Words(size_t pos, size_t n)
        : first(pos / 64), last((pos + n - 1) / 64), head(~uint64_t(0) << (pos % 64)),
          tail(~uint64_t(0) >> (63 - (pos + n - 1) % 64))
    {
        if (first == last)
            head = tail = head & tail;
    }
};

// Fresh data meets all-absent words: one pass that only ORs them.
inline bool anyPresent(const uint64_t *bits, const Words &w)
{
    uint64_t any = bits[w.first] & w.head;
    if (w.last != w.first) {
        any |= bits[w.last] & w.tail;
        for (size_t i = w.first + 1; i < w.last; i++)
            any |= bits[i];
    }
    return any != 0;
}

inline size_t presentCount(const uint64_t *bits, const Words &w)
{
    if (w.first == w.last)
        return size_t(std::popcount(bits[w.first] & w.head));
    size_t count = size_t(std::popcount(bits[w.first] & w.head)) + size_t(std::popcount(bits[w.last] & w.tail));
    for (size_t i = w.first + 1; i < w.last; i++)
        count += size_t(std::popcount(bits[i]));
    return count;
}

inline void setWords(uint64_t *bits, const Words &w)
{
    bits[w.first] |= w.head;
    if (w.last != w.first) {
        bits[w.last] |= w.tail;
        for (size_t i = w.first + 1; i < w.last; i++)
            bits[i] = ~uint64_t(0);
    }
}

inline void clearWords(uint64_t *bits, const Words &w)
{
    bits[w.first] &= ~w.head;
    if (w.last != w.first) {
        bits[w.last] &= ~w.tail;
        for (size_t i = w.first + 1; i < w.last; i++)
            bits[i] = 0;
    }
}

// Absent bytes in the stream range [from, to).
inline uint64_t countAbsent(const daskoreceive *r, uint64_t from, uint64_t to)
{
    uint64_t absent = 0;
    eachPiece(r, from, to, [&](size_t pos, uint64_t, size_t n) {
        Words w(pos, n);
        absent += n - (anyPresent(bitmap(r), w) ? presentCount(bitmap(r), w) : 0);
        return true;
    });
    return absent;
}

// The single-frame preflight; pure.
daskoresult checkFrame(const daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin,
                       daskoreceivechange &change);
// Commits a validated frame; `fresh`, when given, is the count of new bytes
// its check found, else the bitmap is counted again (frames of one batch
// overlap each other).
void commitFrame(daskoreceive *r, uint64_t offset, const uint8_t *data, size_t size, bool fin,
                 const uint64_t *fresh);
// Securely erases the ring and the bitmap.
void eraseRing(daskoreceive *r);

} // namespace dasko::receive

#endif
