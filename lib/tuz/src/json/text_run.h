/* The byte search the JSON string reader and the quoting routine share: the
 * end of a run of string bytes that need no escape (no double quote, no
 * backslash, no control byte), sixteen bytes at a time where SSE2 is there,
 * noting whether the run holds any byte of 0x80 or more (then, and only
 * then, it needs a UTF-8 check). */
#ifndef TUZ_JSON_TEXT_RUN_H
#define TUZ_JSON_TEXT_RUN_H

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuz::json {

inline bool plainByte(uint8_t c) { return c >= 0x20 && c != '"' && c != '\\'; }

/* Offset of the first byte at or after i that is not plain (n when none);
 * *high tells whether a byte >= 0x80 came before it. */
inline size_t plainRun(const uint8_t *s, size_t i, size_t n, bool *high)
{
    unsigned hi = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                          _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        const unsigned mask = unsigned(_mm_movemask_epi8(stop));
        const unsigned h = unsigned(_mm_movemask_epi8(v));
        if (mask) {
            const unsigned k = unsigned(__builtin_ctz(mask));
            *high = (hi | (h & ((1u << k) - 1))) != 0;
            return i + k;
        }
        hi |= h;
    }
#endif
    for (; i < n && plainByte(s[i]); i++)
        hi |= s[i] & 0x80u;
    *high = hi != 0;
    return i;
}

}  // namespace tuz::json

#endif
