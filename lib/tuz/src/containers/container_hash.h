/* The default key hash of the hash maps and sets. Every container hashes
 * through this one function so the choice of hash lives in one place; it is
 * the runtime's 64-bit hash with its default seed. */
#ifndef TUZ_CONTAINER_HASH_H
#define TUZ_CONTAINER_HASH_H

#include <tuz/hash.h>

namespace tuz {

inline uint64_t containerHash(const void *data, size_t size) { return tuzHash64(data, size); }

}  // namespace tuz

#endif
