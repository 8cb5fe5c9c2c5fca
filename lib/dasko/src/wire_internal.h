// Byte-by-byte big-endian access for wire fields, and the header and frame
// rules the codecs and the protector share.
#ifndef DASKO_WIRE_INTERNAL_H
#define DASKO_WIRE_INTERNAL_H

#include <dasko/wire.h>

#include <cstddef>
#include <cstdint>

namespace dasko::wire {

template <int N>
inline uint64_t loadBe(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < N; i++)
        v = v << 8 | p[i];
    return v;
}

template <int N>
inline void storeBe(uint8_t *p, uint64_t v)
{
    for (int i = N - 1; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

inline uint16_t be16(const uint8_t *p) { return (uint16_t)loadBe<2>(p); }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)loadBe<4>(p); }
inline uint64_t be64(const uint8_t *p) { return loadBe<8>(p); }

// True when every byte is zero; reads all bytes whatever their values.
inline bool allZero(const uint8_t *p, size_t size)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < size; i++)
        acc |= p[i];
    return acc == 0;
}

inline constexpr uint8_t kMagic[8] = {'D', 'A', 'S', 'K', 'O', '0', '0', '1'};

// The header rules in their order; the type is taken as a raw value.
daskoresult headerRules(uint32_t type, uint16_t payloadSize, uint32_t epoch, const uint8_t *connectionId,
                        uint64_t packetNumber);
// The body rules of one frame type, flags first.
daskoresult frameRules(uint32_t type, uint8_t flags, const uint8_t *body, size_t size);

} // namespace dasko::wire

#endif
