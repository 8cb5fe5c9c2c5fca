/* Lists of 16-bit identifiers (versions, groups, suites, signature schemes)
 * and the duplicate checks every list, cursor and writer of the TLS codecs
 * shares. Each check is linear: a set with one bit per 16-bit value, whose
 * words are cleared only where the values of the list fall, so a short list
 * costs what it holds and a hostile one no more than its length. */
#ifndef TUZ_TLS_IDS_INTERNAL_H
#define TUZ_TLS_IDS_INTERNAL_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include "core/bytes.h"

namespace tuz::tls {

/* One bit per 8-bit value. */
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

/* One bit per 16-bit value (8 KiB, left uninitialised): prepare() clears the
 * word of every value a walk will meet before testAndSet() reads any. */
class ValueSet {
public:
    void prepare(uint16_t value) { words_[value >> 6] = 0; }
    bool testAndSet(uint16_t value)
    {
        uint64_t bit = (uint64_t)1 << (value & 63);
        uint64_t &word = words_[value >> 6];
        bool seen = (word & bit) != 0;
        word |= bit;
        return seen;
    }

private:
    uint64_t words_[1024];
};

/* Index of the first value of `count` big-endian 16-bit values at `data` that
 * repeats an earlier one, or `count` when all differ. */
size_t wireDuplicate(const uint8_t *data, size_t count);

/* The same over host-order values (writers' arrays). */
template <typename T>
size_t valueDuplicate(const T *values, size_t count)
{
    ValueSet set;
    for (size_t i = 0; i < count; ++i)
        if ((uint64_t)values[i] <= 0xFFFF)
            set.prepare((uint16_t)values[i]);
    for (size_t i = 0; i < count; ++i) {
        if ((uint64_t)values[i] <= 0xFFFF) {
            if (set.testAndSet((uint16_t)values[i]))
                return i;
            continue;
        }
        /* Out of the wire's range: refused elsewhere, compared plainly here. */
        for (size_t j = 0; j < i; ++j)
            if (values[j] == values[i])
                return i;
    }
    return count;
}

/* Over a vector of items that each start with a 16-bit type and a 16-bit
 * length (extensions, key shares): the offset of the first item whose type
 * repeats an earlier one, else where the framing stops (the end, or the
 * first item that does not fit). */
size_t itemRepeat(xbytesview vector);

/* What the extension and key-share cursors keep in Seen[0]: 0 before their
 * first successful read, then 1 + itemRepeat of their data, found once. */
template <typename Cursor>
size_t cursorRepeat(const Cursor *cursor)
{
    return cursor->Seen[0] ? (size_t)(cursor->Seen[0] - 1) : itemRepeat(cursor->Data);
}
template <typename Cursor>
void cursorRepeatKeep(Cursor *cursor, size_t repeat)
{
    cursor->Seen[0] = 1 + (uint64_t)repeat;
}

/* Extension data of a 16-bit length followed by 16-bit identifiers; the list
 * borrows the inner bytes. */
bool idsParse(xbytesview data, xtlsids *out, cstr operation);
/* A valid list: at least one value and an even size. `kind` is the kind of
 * the wire faults: PROTOCOL for a peer's list, which may repeat a value (the
 * first occurrence counts, as deployed clients repeat schemes), VALUE for
 * the caller's own, which must not. A null operation is a contract failure. */
bool idsValidate(xtlsids list, cstr operation, xerrkind kind);
/* True for TLS 1.2 and 1.3, else VALUE/VERSION under the operation. */
bool versionSupported(xtlsversion version, cstr operation);

}  // namespace tuz::tls

#endif
