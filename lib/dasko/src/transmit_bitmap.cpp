// The needs-sending hierarchy: a bit change climbs only while the emptiness
// of the byte it lands in changes, and the search for the next set bit climbs
// past empty bytes and comes straight back down, a few byte probes per level.
#include "transmit_internal.h"

namespace dasko::transmit {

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

void Hierarchy::setMask(uint32_t index, uint8_t mask)
{
    for (uint32_t l = 0; l < count && mask; l++) {
        uint8_t was = level[l][index];
        level[l][index] = (uint8_t)(was | mask);
        if (was)
            return;
        mask = (uint8_t)(1u << (index & 7));
        index >>= 3;
    }
}

void Hierarchy::clearMask(uint32_t index, uint8_t mask)
{
    for (uint32_t l = 0; l < count && mask; l++) {
        uint8_t was = level[l][index];
        uint8_t now = (uint8_t)(was & ~mask);
        level[l][index] = now;
        if (now || !was)
            return;
        mask = (uint8_t)(1u << (index & 7));
        index >>= 3;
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
