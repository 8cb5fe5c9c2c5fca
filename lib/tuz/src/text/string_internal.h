/* Helpers the string, builder, transformation and charset sources share: the
 * view check, ASCII classes, overlap tests, result blocks and the
 * caller-buffer contract of the ...To forms. */
#ifndef TUZ_STRING_INTERNAL_H
#define TUZ_STRING_INTERNAL_H

#include <tuz/string.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include "core/ascii.h"
#include "core/error_internal.h"

TUZ_BEGIN_DECLS

/* Raises the argument preset for an invalid view. */
bool tuzStrViewCheck(xstrview view);

TUZ_END_DECLS

#ifdef __cplusplus
namespace tuz {

/* Whether n bytes at p overlap the bytes of v (never for empty ranges). */
inline bool overlapsView(const void *p, size_t n, xstrview v)
{
    return p && v.Data && tuzMemRangesOverlap(p, n, v.Data, v.Size);
}

/* A heap block of size + 1 bytes with the terminator already written; the
 * size-overflow preset for SIZE_MAX. */
char *allocText(size_t size);

/* A new heap string: leftBytes of fill repeated from its start, the text,
 * then rightBytes of the same; the caller has checked that the sizes add up
 * below SIZE_MAX and that fill is not empty when padding is asked for. */
char *padText(xstrview text, size_t leftBytes, size_t rightBytes, xstrview fill);

/* The caller-buffer contract of the byte-for-byte ...To transformations:
 * output required, capacity above the text size (the needed size is the
 * text's), output either at the text's start or disjoint from it; map writes
 * the text.Size bytes, the terminator follows. */
template <class Map>
bool mapInto(xstrview text, str output, size_t capacity, Map map)
{
    if (!tuzStrViewCheck(text))
        return false;
    if (!output) {
        tuzRaiseArgument();
        return false;
    }
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (capacity <= text.Size) {
        tuzRaiseRange();
        return false;
    }
    if (output != text.Data && overlapsView(output, text.Size + 1, text)) {
        tuzRaiseArgument();
        return false;
    }
    map(output);
    output[text.Size] = 0;
    return true;
}

/* 256-bit membership table of a byte set. */
struct ByteSet {
    uint64_t Bits[4] = {0, 0, 0, 0};
    explicit ByteSet(xstrview set)
    {
        for (size_t i = 0; i < set.Size; i++) {
            uint8_t c = uint8_t(set.Data[i]);
            Bits[c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    bool has(uint8_t c) const { return (Bits[c >> 6] >> (c & 63)) & 1; }
};

}  // namespace tuz
#endif

#endif
