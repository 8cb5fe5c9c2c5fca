/* Lists of 16-bit identifiers (versions, groups, suites, signature schemes)
 * and the duplicate filter every list, cursor and writer of the TLS codecs
 * shares: a 256-bit set indexed by the low byte of each value, where a hit is
 * confirmed by comparing with the earlier values, so it is exact and rescans
 * only on a bucket collision. */
#ifndef TUZ_TLS_IDS_INTERNAL_H
#define TUZ_TLS_IDS_INTERNAL_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include "core/bytes.h"

namespace tuz::tls {

/* One bit per low byte. */
struct LowByteSet {
    uint64_t Words[4];

    /* Sets the bit; returns whether it was already set. */
    bool testAndSet(uint8_t low)
    {
        uint64_t bit = (uint64_t)1 << (low & 63);
        uint64_t &word = Words[low >> 6];
        bool seen = (word & bit) != 0;
        word |= bit;
        return seen;
    }
};

/* Index of the first value of `count` big-endian 16-bit values at `data` that
 * repeats an earlier one, or `count` when all differ. */
size_t wireDuplicate(const uint8_t *data, size_t count);

/* The same over host-order values (writers' arrays). */
template <typename T>
size_t valueDuplicate(const T *values, size_t count)
{
    LowByteSet set{};
    for (size_t i = 0; i < count; ++i) {
        if (!set.testAndSet((uint8_t)values[i]))
            continue;
        for (size_t j = 0; j < i; ++j)
            if (values[j] == values[i])
                return i;
    }
    return count;
}

/* Extension data of a 16-bit length followed by 16-bit identifiers; the list
 * borrows the inner bytes. */
bool idsParse(xbytesview data, xtlsids *out, cstr operation);
/* A valid list: at least one value, even size, no value twice. `kind` is the
 * kind of the wire faults (PROTOCOL for received bytes, VALUE for the
 * caller's). A null operation is a contract failure. */
bool idsValidate(xtlsids list, cstr operation, xerrkind kind);
/* True for TLS 1.2 and 1.3, else VALUE/VERSION under the operation. */
bool versionSupported(xtlsversion version, cstr operation);

}  // namespace tuz::tls

#endif
