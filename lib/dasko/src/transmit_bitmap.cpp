// The needs-sending hierarchy: a change climbs only while the emptiness of
// the byte it lands in changes, and the search for the next set bit climbs
// past empty bytes and comes straight back down, a few byte probes per level.
#include "transmit_internal.h"

namespace dasko::transmit {

namespace {

// Bit i set when byte i of the word is nonzero.
uint8_t nonzeroBytes(uint64_t v)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    uint64_t high = (((v & low7) + low7) | v) & ~low7;
    return (uint8_t)(((high >> 7) * 0x0102040810204080ull) >> 56);
}

} // namespace

size_t Hierarchy::bind(uint8_t *base, uint32_t bits)
{
    size_t used = 0;
    count = 0;
    uint32_t n = (bits + 7) / 8;
    for (;;) {
        level[count] = base ? base + used : nullptr;
        bytes[count++] = n;
        used += n;
        if (n == 1 || count == kMaxLevels)
            break;
        n = (n + 7) / 8;
    }
    return used;
}

void Hierarchy::store(uint32_t index, uint64_t value)
{
    storeWord(level[0], index, value);
    uint8_t now = nonzeroBytes(value);
    // Level l's byte `index` changes; its emptiness is bit `index` above.
    for (uint32_t l = 1; l < count; l++) {
        uint8_t was = level[l][index];
        level[l][index] = now;
        if ((was == 0) == (now == 0) || l + 1 == count)
            return;
        uint32_t bit = index & 7;
        index >>= 3;
        now = (uint8_t)(now ? level[l + 1][index] | 1u << bit : level[l + 1][index] & ~(1u << bit));
    }
}

uint32_t Hierarchy::next(uint32_t from) const
{
    // Climb while the rest of the current byte is empty.
    uint32_t l = 0, bit = from;
    for (;;) {
        uint32_t index = bit >> 3;
        if (index >= bytes[l])
            return kNone;
        uint8_t rest = (uint8_t)(level[l][index] & (0xFFu << (bit & 7)));
        if (rest) {
            bit = (index << 3) + (uint32_t)__builtin_ctz(rest);
            break;
        }
        if (++l == count)
            return kNone;
        bit = index + 1;
    }
    // Descend: each set bit names a nonempty byte of the level below.
    while (l-- > 0)
        bit = (bit << 3) + (uint32_t)__builtin_ctz(level[l][bit]);
    return bit;
}

} // namespace dasko::transmit
