/* The five Unicode byte encodings: byte-order-mark detection and writing, a
 * guess of the encoding of unmarked bytes (BOM, well-formedness, where the
 * zero bytes fall) and transcoding between any two of them through the shared
 * conversion loop, with byte offsets in errors. */
#include <cstring>

#include <tuz/memory.h>

#include "text/charset_engine.h"
#include "core/bytes.h"
#include "core/error_internal.h"

using namespace tuz;

namespace {

constexpr bool validEncoding(xencoding e) { return e >= XENCODING_UTF8 && e <= XENCODING_UTF32_BE; }

template <bool Big>
uint16_t load16(const uint8_t *p)
{
    return Big ? core::loadBe16(p) : core::loadLe16(p);
}

template <bool Big>
uint32_t load32(const uint8_t *p)
{
    return Big ? core::loadBe32(p) : core::loadLe32(p);
}

struct Utf8Bytes {
    using Unit = uint8_t;
    static constexpr bool kAsciiFast = true;
    static constexpr bool kAsciiWiden = true;
    static UtfStep decode(const uint8_t *s, size_t left) { return decodeUtf8(s, left); }
    static size_t units(uint32_t c) { return utf8Units(c); }
    static void put(uint8_t *d, uint32_t c) { putUtf8(d, c); }
    static void widen(uint8_t *d, const uint8_t *s, size_t k) { std::memcpy(d, s, k); }
};

template <bool Big>
struct Utf16Bytes {
    using Unit = uint8_t;
    static constexpr bool kAsciiFast = false;
    static constexpr bool kAsciiWiden = false;
    static UtfStep decode(const uint8_t *s, size_t left)
    {
        if (left < 2)
            return {XUTF_MORE, 0, left};
        UtfStep st = decodeUtf16Units(load16<Big>(s), left >= 4, left >= 4 ? load16<Big>(s + 2) : 0);
        st.Length *= 2;
        return st;
    }
    static size_t units(uint32_t c) { return 2 * utf16Units(c); }
    static void put(uint8_t *d, uint32_t c)
    {
        uint16_t u[2];
        size_t n = putUtf16(u, c);
        for (size_t i = 0; i < n; i++) {
            d[2 * i + (Big ? 0 : 1)] = uint8_t(u[i] >> 8);
            d[2 * i + (Big ? 1 : 0)] = uint8_t(u[i]);
        }
    }
    static void widen(uint8_t *, const uint8_t *, size_t) {}
};

template <bool Big>
struct Utf32Bytes {
    using Unit = uint8_t;
    static constexpr bool kAsciiFast = false;
    static constexpr bool kAsciiWiden = false;
    static UtfStep decode(const uint8_t *s, size_t left)
    {
        if (left < 4)
            return {XUTF_MORE, 0, left};
        uint32_t c = load32<Big>(s);
        return isScalar(c) ? UtfStep{XUTF_OK, c, 4} : UtfStep{XUTF_INVALID, 0, 4};
    }
    static size_t units(uint32_t) { return 4; }
    static void put(uint8_t *d, uint32_t c)
    {
        for (int i = 0; i < 4; i++)
            d[Big ? 3 - i : i] = uint8_t(c >> (8 * i));
    }
    static void widen(uint8_t *, const uint8_t *, size_t) {}
};

template <class S>
xutfresult toTarget(xencoding to, const uint8_t *src, size_t n, uint8_t *dst, size_t cap, xutfpolicy policy)
{
    const cstr op = "transcode";
    switch (to) {
    case XENCODING_UTF8: return convertUnits<S, Utf8Bytes>(src, n, dst, cap, policy, op);
    case XENCODING_UTF16_LE: return convertUnits<S, Utf16Bytes<false>>(src, n, dst, cap, policy, op);
    case XENCODING_UTF16_BE: return convertUnits<S, Utf16Bytes<true>>(src, n, dst, cap, policy, op);
    case XENCODING_UTF32_LE: return convertUnits<S, Utf32Bytes<false>>(src, n, dst, cap, policy, op);
    default: return convertUnits<S, Utf32Bytes<true>>(src, n, dst, cap, policy, op);
    }
}

xutfresult transcodeRun(xencoding from, xencoding to, const uint8_t *src, size_t n, uint8_t *dst, size_t cap,
                        xutfpolicy policy)
{
    switch (from) {
    case XENCODING_UTF8: return toTarget<Utf8Bytes>(to, src, n, dst, cap, policy);
    case XENCODING_UTF16_LE: return toTarget<Utf16Bytes<false>>(to, src, n, dst, cap, policy);
    case XENCODING_UTF16_BE: return toTarget<Utf16Bytes<true>>(to, src, n, dst, cap, policy);
    case XENCODING_UTF32_LE: return toTarget<Utf32Bytes<false>>(to, src, n, dst, cap, policy);
    default: return toTarget<Utf32Bytes<true>>(to, src, n, dst, cap, policy);
    }
}

const uint8_t kBomUtf8[] = {0xEF, 0xBB, 0xBF};
const uint8_t kBom16Le[] = {0xFF, 0xFE};
const uint8_t kBom16Be[] = {0xFE, 0xFF};
const uint8_t kBom32Le[] = {0xFF, 0xFE, 0x00, 0x00};
const uint8_t kBom32Be[] = {0x00, 0x00, 0xFE, 0xFF};

xbytesview bomOf(xencoding e)
{
    switch (e) {
    case XENCODING_UTF8: return {kBomUtf8, 3};
    case XENCODING_UTF16_LE: return {kBom16Le, 2};
    case XENCODING_UTF16_BE: return {kBom16Be, 2};
    case XENCODING_UTF32_LE: return {kBom32Le, 4};
    case XENCODING_UTF32_BE: return {kBom32Be, 4};
    default: return {nullptr, 0};
    }
}

bool startsWith(xbytesview d, const uint8_t *p, size_t n) { return d.Size >= n && std::memcmp(d.Data, p, n) == 0; }

xencoding detectBom(xbytesview d, size_t &size)
{
    size = 0;
    if (d.Size >= 4) {
        if (startsWith(d, kBom32Le, 4))
            return size = 4, XENCODING_UTF32_LE;
        if (startsWith(d, kBom32Be, 4))
            return size = 4, XENCODING_UTF32_BE;
    }
    if (startsWith(d, kBomUtf8, 3))
        return size = 3, XENCODING_UTF8;
    if (startsWith(d, kBom16Le, 2))
        return size = 2, XENCODING_UTF16_LE;
    if (startsWith(d, kBom16Be, 2))
        return size = 2, XENCODING_UTF16_BE;
    return XENCODING_UNKNOWN;
}

/* Well-formed UTF-16 units are mostly ASCII-range: one byte of each is zero. */
template <bool Big>
uint8_t score16(xbytesview d)
{
    size_t size = d.Size;
    if (size <= 3)
        return 0;
    size_t u = size / 2, zH = 0, zL = 0;
    for (size_t i = 0; i < u; i++) {
        uint16_t unit = load16<Big>(d.Data + 2 * i);
        zH += (unit >> 8) == 0;
        zL += (unit & 0xFF) == 0;
    }
    if (zH < (u + 2) / 3 || zL >= zH || 2 * zL >= zH)
        return 0;
    uint8_t score = zH == u ? 85 : zH >= u - size / 8 ? 78 : 70;
    if (u == 2)
        score = 70;
    else if (u == 3 && score > 80)
        score = 80;
    return score;
}

template <bool Big>
uint8_t score32(xbytesview d)
{
    size_t size = d.Size;
    if (size <= 7)
        return 0;
    size_t w = size / 4, zHi = 0, zLo = 0;
    for (size_t i = 0; i < w; i++) {
        uint32_t word = load32<Big>(d.Data + 4 * i);
        zHi += ((word >> 24) & 0xFF) == 0;
        zHi += ((word >> 16) & 0xFF) == 0;
        zLo += ((word >> 8) & 0xFF) == 0;
        zLo += (word & 0xFF) == 0;
    }
    if (zHi < w || zLo >= zHi)
        return 0;
    uint8_t score = zHi == 2 * w ? 90 : zHi >= w + size / 8 + (w % 2) ? 85 : 80;
    if (w == 2)
        score = 80;
    else if (w == 3 && score > 85)
        score = 85;
    return score;
}

template <class S>
bool wellFormed(xbytesview d)
{
    for (size_t i = 0; i < d.Size;) {
        UtfStep st = S::decode(d.Data + i, d.Size - i);
        if (st.Status != XUTF_OK)
            return false;
        i += st.Length;
    }
    return true;
}

}  // namespace

extern "C" {

size_t tuzEncodingUnitSize(xencoding encoding)
{
    switch (encoding) {
    case XENCODING_UTF8: return 1;
    case XENCODING_UTF16_LE:
    case XENCODING_UTF16_BE: return 2;
    case XENCODING_UTF32_LE:
    case XENCODING_UTF32_BE: return 4;
    default: return 0;
    }
}

xencoding tuzEncodingBom(xbytesview data, size_t *bomSize)
{
    if (!tuzBytesViewValid(data) ||
        (bomSize && data.Data && tuzMemRangesOverlap(bomSize, sizeof *bomSize, data.Data, data.Size))) {
        tuzRaiseArgument();
        return XENCODING_UNKNOWN;
    }
    size_t size;
    xencoding e = detectBom(data, size);
    if (bomSize)
        *bomSize = size;
    return e;
}

size_t tuzEncodingWriteBom(xencoding encoding, bytes target, size_t capacity)
{
    if (!validEncoding(encoding) || (!target && capacity)) {
        tuzRaiseArgument();
        return 0;
    }
    xbytesview bom = bomOf(encoding);
    if (!target)
        return bom.Size;
    if (capacity < bom.Size) {
        tuzRaiseRange();
        return 0;
    }
    std::memcpy(target, bom.Data, bom.Size);
    return bom.Size;
}

xencodingguess tuzEncodingGuess(xbytesview data)
{
    xencodingguess g{XENCODING_UNKNOWN, 0, 0};
    if (!tuzBytesViewValid(data)) {
        tuzRaiseArgument();
        return g;
    }
    size_t bom;
    xencoding e = detectBom(data, bom);
    if (e != XENCODING_UNKNOWN)
        return {e, bom, 100};
    if (data.Size == 0)
        return g;
    bool hasZero = std::memchr(data.Data, 0, data.Size) != nullptr;
    bool hasHigh = asciiPrefix(data.Data, data.Size) != data.Size;
    if (hasZero && data.Size % 2 == 0) {
        xencoding best = XENCODING_UNKNOWN;
        uint8_t bestScore = 0;
        auto offer = [&](xencoding candidate, uint8_t score) {
            if (score > bestScore) {
                best = candidate;
                bestScore = score;
            }
        };
        if (data.Size % 4 == 0) {
            if (wellFormed<Utf32Bytes<false>>(data))
                offer(XENCODING_UTF32_LE, score32<false>(data));
            if (wellFormed<Utf32Bytes<true>>(data))
                offer(XENCODING_UTF32_BE, score32<true>(data));
        }
        if (wellFormed<Utf16Bytes<false>>(data))
            offer(XENCODING_UTF16_LE, score16<false>(data));
        if (wellFormed<Utf16Bytes<true>>(data))
            offer(XENCODING_UTF16_BE, score16<true>(data));
        if (bestScore > 0)
            return {best, 0, bestScore};
    }
    if (utf8FirstError(data.Data, data.Size) == TUZ_NPOS)
        return {XENCODING_UTF8, 0, uint8_t(hasHigh ? 90 : hasZero ? 50 : 40)};
    return g;
}

bytes tuzTranscode(xbytesview source, xencoding from, xencoding to, xutfpolicy policy, bool writeBom,
                   size_t *size)
{
    // The size slot is cleared before any other refusal, so every failure
    // but the overlap one leaves 0 there.
    if (size && source.Data && tuzMemRangesOverlap(size, sizeof *size, source.Data, source.Size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (size)
        *size = 0;
    if (!tuzBytesViewValid(source) || !validEncoding(from) || !validEncoding(to) ||
        (policy != XUTF_STRICT && policy != XUTF_REPLACE)) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t bom = writeBom ? bomOf(to).Size : 0;
    xutfresult need = transcodeRun(from, to, source.Data, source.Size, nullptr, 0, policy);
    if (need.Status != XUTF_OK)
        return nullptr;
    size_t unit = tuzEncodingUnitSize(to);
    if (need.Written > SIZE_MAX - bom - unit) {
        tuzUnicodeRaiseOverflow("transcode");
        return nullptr;
    }
    size_t total = need.Written + bom;
    auto *out = static_cast<uint8_t *>(tuzMallocAt(total + unit, TUZ_HERE));
    if (!out)
        return nullptr;
    if (bom)
        std::memcpy(out, bomOf(to).Data, bom);
    xutfresult done = transcodeRun(from, to, source.Data, source.Size, out + bom, need.Written, policy);
    if (done.Status != XUTF_OK) {
        tuzFree(out);
        return nullptr;
    }
    std::memset(out + total, 0, unit);
    if (size)
        *size = total;
    return out;
}

}  // extern "C"
