/* Inline unaligned byte-order loads and stores for the runtime's own hot
 * loops (hashes, CRC, codecs); the exported tuzLoad and tuzStore functions
 * wrap these for applications. */
#ifndef TUZ_BYTEORDER_INTERNAL_H
#define TUZ_BYTEORDER_INTERNAL_H

#include <cstdint>
#include <cstring>

namespace tuz {

inline uint32_t loadLe32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t loadLe64(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint16_t loadLe16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t loadBe32(const void *p) { return __builtin_bswap32(loadLe32(p)); }
inline uint64_t loadBe64(const void *p) { return __builtin_bswap64(loadLe64(p)); }
inline void storeLe32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeLe64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void storeBe32(void *p, uint32_t v) { storeLe32(p, __builtin_bswap32(v)); }
inline void storeBe64(void *p, uint64_t v) { storeLe64(p, __builtin_bswap64(v)); }

} // namespace tuz

#endif
