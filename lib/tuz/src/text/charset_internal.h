/* The strict one-sequence decoders and encoders every text component shares
 * (views, glob, conversions, transcoding), and the two "tuz.unicode" errors. */
#ifndef TUZ_CHARSET_INTERNAL_H
#define TUZ_CHARSET_INTERNAL_H

#include <tuz/charset.h>

TUZ_BEGIN_DECLS

/* VALUE "invalid Unicode encoding" with data "offset=N". */
void tuzUnicodeRaiseEncoding(cstr operation, size_t offset);
/* RANGE "Unicode conversion size overflow", no data. */
void tuzUnicodeRaiseOverflow(cstr operation);

TUZ_END_DECLS

#ifdef __cplusplus
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuz {

struct UtfStep {
    xutfstatus Status;
    uint32_t Scalar;
    size_t Length;
};

inline bool isScalar(uint32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

/* One UTF-8 sequence; ill-formed input yields the maximal acceptable prefix as
 * its length, so a replacing decoder resumes at the offending byte. */
inline UtfStep decodeUtf8(const uint8_t *s, size_t n)
{
    if (n == 0)
        return {XUTF_MORE, 0, 0};
    uint8_t b0 = s[0];
    if (b0 < 0x80)
        return {XUTF_OK, b0, 1};
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {XUTF_INVALID, 0, 1};
    }
    for (size_t k = 1; k < need; k++) {
        if (k >= n)
            return {XUTF_MORE, 0, n};
        uint8_t b = s[k];
        if (b < lo || b > hi)
            return {XUTF_INVALID, 0, k};
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
    }
    return {XUTF_OK, c, need};
}

inline UtfStep decodeUtf16Units(uint16_t u, bool hasNext, uint16_t next)
{
    if (u < 0xD800 || u > 0xDFFF)
        return {XUTF_OK, u, 1};
    if (u >= 0xDC00)
        return {XUTF_INVALID, 0, 1};
    if (!hasNext)
        return {XUTF_MORE, 0, 1};
    if (next >= 0xDC00 && next <= 0xDFFF)
        return {XUTF_OK, 0x10000u + ((uint32_t(u) - 0xD800u) << 10) + (uint32_t(next) - 0xDC00u), 2};
    return {XUTF_INVALID, 0, 1};
}

inline size_t utf8Units(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
inline size_t utf16Units(uint32_t c) { return c < 0x10000 ? 1 : 2; }

inline size_t putUtf8(uint8_t *d, uint32_t c)
{
    if (c < 0x80) {
        d[0] = uint8_t(c);
        return 1;
    }
    if (c < 0x800) {
        d[0] = uint8_t(0xC0 | (c >> 6));
        d[1] = uint8_t(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        d[0] = uint8_t(0xE0 | (c >> 12));
        d[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        d[2] = uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    d[0] = uint8_t(0xF0 | (c >> 18));
    d[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
    d[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    d[3] = uint8_t(0x80 | (c & 0x3F));
    return 4;
}

inline size_t putUtf16(uint16_t *d, uint32_t c)
{
    if (c < 0x10000) {
        d[0] = uint16_t(c);
        return 1;
    }
    c -= 0x10000;
    d[0] = uint16_t(0xD800 + (c >> 10));
    d[1] = uint16_t(0xDC00 + (c & 0x3FF));
    return 2;
}

/* Length of the leading run of ASCII bytes (word/SIMD at a time). */
size_t asciiPrefix(const uint8_t *s, size_t n);

/* Whether the 16 bytes at s are all ASCII. */
inline bool asciiBlock16(const uint8_t *s)
{
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))) == 0;
#else
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + 8, 8);
    return ((a | b) & 0x8080808080808080ull) == 0;
#endif
}

/* The same, cheap for the short runs of mixed text: one 16-byte probe
 * answers most of them without a call. */
inline size_t asciiRun(const uint8_t *s, size_t n)
{
#if defined(__SSE2__)
    if (n >= 16) {
        int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
        return m ? size_t(__builtin_ctz(unsigned(m))) : 16 + asciiPrefix(s + 16, n - 16);
    }
#endif
    size_t i = 0;
    while (i < n && s[i] < 0x80)
        i++;
    return i;
}

/* Offset of the first ill-formed UTF-8 sequence, or TUZ_NPOS. */
size_t utf8FirstError(const uint8_t *s, size_t n);

/* Scalars of s, or TUZ_NPOS with *error at the first ill-formed sequence. */
size_t utf8CountValid(const uint8_t *s, size_t n, size_t *error);

/* Scalar count of a text argument: the argument preset for NULL data with a
 * size, the size-overflow preset for SIZE_MAX, the encoding error naming op for
 * ill-formed UTF-8; TUZ_NPOS after raising. */
size_t utf8CheckedCount(xstrview text, cstr op);

/* utf8CheckedCount of two arguments in order, the counts stored on success. */
inline bool utf8CheckedCounts(xstrview first, cstr firstOp, xstrview second, cstr secondOp, size_t *firstCount,
                              size_t *secondCount)
{
    return (*firstCount = utf8CheckedCount(first, firstOp)) != TUZ_NPOS &&
           (*secondCount = utf8CheckedCount(second, secondOp)) != TUZ_NPOS;
}

/* Byte length of the sequence led by b in well-formed text. */
inline size_t utf8LeadLength(uint8_t b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

/* The scalar at s in text already known to be well-formed. */
inline uint32_t utf8ValidScalar(const uint8_t *s, size_t length)
{
    switch (length) {
    case 1:
        return s[0];
    case 2:
        return uint32_t(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
    case 3:
        return uint32_t(s[0] & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    default:
        return uint32_t(s[0] & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 | uint32_t(s[2] & 0x3F) << 6 |
               (s[3] & 0x3F);
    }
}

}  // namespace tuz
#endif

#endif
