/* The default key hash of the hash maps and sets. Every container hashes
 * through this one function so the choice of hash lives in one place. */
#ifndef TUZ_CONTAINER_HASH_H
#define TUZ_CONTAINER_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tuz {

// Stand-in until the runtime's 64-bit hash lands: multiply-xor over 8-byte words.
inline uint64_t containerHash(const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (size * 0xFF51AFD7ED558CCDull);
    for (; size >= 8; size -= 8, p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    memcpy(&tail, p, size);
    h = (h ^ tail) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
}

}  // namespace tuz

#endif
