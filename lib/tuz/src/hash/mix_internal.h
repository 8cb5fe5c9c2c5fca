/* The SplitMix64 finaliser: a cheap, well-spread 64-bit mix for hash
 * buckets and seeds. Some stored formats (route pattern literal tables)
 * depend on its exact output, so it never changes. */
#ifndef TUZ_MIX_INTERNAL_H
#define TUZ_MIX_INTERNAL_H

#include <cstdint>

namespace tuz {

constexpr uint64_t mix64(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace tuz

#endif
