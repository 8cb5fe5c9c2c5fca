/* What the event-stream writer and parser share: the UTF-8 scan both run
 * over every text (an ASCII run is checked a word at a time, the rest goes
 * through the runtime's strict decoder), and the parser's record checks and
 * buffer helpers used by its life cycle (sse_parser.cpp) and by reading
 * (sse_read.cpp). */
#ifndef RIMO_SSE_INTERNAL_H
#define RIMO_SSE_INTERNAL_H

#include <tuz/charset.h>
#include <tuz/sse.h>

#include <string.h>

#include "rimo_internal.h"

namespace tuz::rimo::sse {

/* The offset of the first byte of an invalid UTF-8 sequence, or TUZ_NPOS. */
inline size_t firstInvalidUtf8(const uint8_t *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        while (n - i >= 8) {
            uint64_t w;
            memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        while (i < n && p[i] < 0x80)
            ++i;
        if (i == n)
            break;
        size_t length = 0;
        if (tuzUtf8DecodeOne(p + i, n - i, nullptr, &length) != XUTF_OK)
            return i;
        i += length;
    }
    return TUZ_NPOS;
}
inline bool utf8Valid(xstrview v)
{
    return firstInvalidUtf8(reinterpret_cast<const uint8_t *>(v.Data), v.Size) == TUZ_NPOS;
}

/* ---- Parser ----------------------------------------------------------- */

/* Bits of rimosseparser.Flags. */
enum : uint32_t {
    kBomPossible = 0x1,      /* the first line of the stream is still being read */
    kCrSeen = 0x2,           /* the last line ended with CR: a LF next belongs to it */
    kCommentReturned = 0x4,  /* the last record borrows the line buffers */
    kEventReturned = 0x8,    /* the last record borrows the data and event type */
    kAllFlags = 0xF,
};

inline constexpr uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

bool configValid(const rimosseparserconfig &c);
/* A parser the operations may use: aligned, a known state word, a valid
 * configuration and buffers within their limits. Raises nothing. */
bool parserValid(const rimosseparser *p);

/* Appends n bytes, growing the buffer geometrically; false with the
 * allocator's error current. */
inline bool append(xbuffer &b, const void *data, size_t n)
{
    if (b.Capacity - b.Size < n && !tuzBufferReserve(&b, b.Size + n))
        return false;
    if (n)
        memcpy(b.Data + b.Size, data, n);
    b.Size += n;
    return true;
}
inline bool assign(xbuffer &b, const void *data, size_t n)
{
    b.Size = 0;
    return append(b, data, n);
}
inline xstrview view(const xbuffer &b) { return {reinterpret_cast<const char *>(b.Data), b.Size}; }

/* Back to an open stream at offset 0 and line 1, nothing pending. */
void restart(rimosseparser &p);

}  // namespace tuz::rimo::sse

#endif
