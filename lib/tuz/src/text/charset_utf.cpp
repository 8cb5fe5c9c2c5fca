/* UTF-8, UTF-16 and UTF-32: strict decoders and encoders, whole-buffer and
 * streaming validation, scalar counting and indexing over UTF-8, and the
 * conversions between the three forms into caller buffers or heap strings.
 * ASCII runs are skipped 32 bytes at a time; everything else is decoded by the
 * single-sequence decoder in charset_internal.h. */
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tuz/memory.h>

#include "text/charset_engine.h"
#include "core/error_internal.h"
#include "text/string_internal.h"

namespace tuz {

size_t asciiPrefix(const uint8_t *s, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= n; i += 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)))
            break;
    }
    for (; i + 16 <= n; i += 16) {
        int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
        if (m)
            return i + size_t(__builtin_ctz(unsigned(m)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        uint64_t high = word & 0x8080808080808080ull;
        if (high)
            return i + size_t(__builtin_ctzll(high) / 8);
    }
    for (; i < n; i++)
        if (s[i] & 0x80)
            return i;
    return n;
}

size_t utf8CountValid(const uint8_t *s, size_t n, size_t *error)
{
    size_t i = 0, count = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            size_t run = asciiRun(s + i, n - i);
            i += run;
            count += run;
            continue;
        }
        UtfStep st = decodeUtf8(s + i, n - i);
        if (st.Status != XUTF_OK) {
            *error = i;
            return TUZ_NPOS;
        }
        i += st.Length;
        count++;
    }
    *error = TUZ_NPOS;
    return count;
}

size_t utf8FirstError(const uint8_t *s, size_t n)
{
    size_t error;
    utf8CountValid(s, n, &error);
    return error;
}

size_t utf8CheckedCount(xstrview text, cstr op)
{
    if (!tuzStrViewCheck(text))
        return TUZ_NPOS;
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return TUZ_NPOS;
    }
    size_t error;
    size_t n = utf8CountValid(reinterpret_cast<const uint8_t *>(text.Data), text.Size, &error);
    if (n == TUZ_NPOS)
        tuzUnicodeRaiseEncoding(op, error);
    return n;
}

}  // namespace tuz

using namespace tuz;

namespace {

constexpr size_t kMax16 = size_t(1) << 63;
constexpr size_t kMax32 = size_t(1) << 62;

const uint8_t *bytesOf(xstrview v) { return reinterpret_cast<const uint8_t *>(v.Data); }

bool overlaps(const void *a, size_t as, const void *b, size_t bs)
{
    return a && b && tuzMemRangesOverlap(a, as, b, bs);
}

struct Utf8Src {
    using Unit = char;
    static constexpr bool kAsciiFast = true;
    static UtfStep decode(const char *s, size_t left)
    {
        return decodeUtf8(reinterpret_cast<const uint8_t *>(s), left);
    }
};

struct Utf16Src {
    using Unit = uint16_t;
    static constexpr bool kAsciiFast = false;
    static UtfStep decode(const uint16_t *s, size_t left)
    {
        if (left == 0)
            return {XUTF_MORE, 0, 0};
        return decodeUtf16Units(s[0], left > 1, left > 1 ? s[1] : 0);
    }
};

struct Utf32Src {
    using Unit = uint32_t;
    static constexpr bool kAsciiFast = false;
    static UtfStep decode(const uint32_t *s, size_t left)
    {
        if (left == 0)
            return {XUTF_MORE, 0, 0};
        return isScalar(s[0]) ? UtfStep{XUTF_OK, s[0], 1} : UtfStep{XUTF_INVALID, 0, 1};
    }
};

struct Utf8Dst {
    using Unit = char;
    static constexpr bool kAsciiWiden = true;
    static size_t units(uint32_t c) { return utf8Units(c); }
    static void put(char *d, uint32_t c) { putUtf8(reinterpret_cast<uint8_t *>(d), c); }
    static void widen(char *d, const uint8_t *s, size_t k) { std::memcpy(d, s, k); }
};

struct Utf16Dst {
    using Unit = uint16_t;
    static constexpr bool kAsciiWiden = true;
    static size_t units(uint32_t c) { return utf16Units(c); }
    static void put(uint16_t *d, uint32_t c) { putUtf16(d, c); }
    static void widen(uint16_t *d, const uint8_t *s, size_t k)
    {
        size_t i = 0;
#if defined(__SSE2__)
        __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= k; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 8), _mm_unpackhi_epi8(v, zero));
        }
#endif
        for (; i < k; i++)
            d[i] = s[i];
    }
};

struct Utf32Dst {
    using Unit = uint32_t;
    static constexpr bool kAsciiWiden = true;
    static size_t units(uint32_t) { return 1; }
    static void put(uint32_t *d, uint32_t c) { d[0] = c; }
    static void widen(uint32_t *d, const uint8_t *s, size_t k)
    {
        for (size_t i = 0; i < k; i++)
            d[i] = s[i];
    }
};

template <class S, class D>
xutfresult convertBuffer(const typename S::Unit *src, size_t n, typename D::Unit *dst, size_t cap,
                         xutfpolicy policy, cstr op)
{
    xutfresult fail{XUTF_INVALID, 0, 0, 0};
    if ((!src && n) || (!dst && cap) || (policy != XUTF_STRICT && policy != XUTF_REPLACE)) {
        tuzRaiseArgument();
        return fail;
    }
    if (n > SIZE_MAX / sizeof(typename S::Unit) || cap > SIZE_MAX / sizeof(typename D::Unit)) {
        tuzUnicodeRaiseOverflow(op);
        fail.Status = XUTF_OVERFLOW;
        return fail;
    }
    if (overlaps(src, n * sizeof(typename S::Unit), dst, cap * sizeof(typename D::Unit))) {
        tuzRaiseArgument();
        return fail;
    }
    return convertUnits<S, D>(src, n, dst, cap, policy, op);
}

template <class S, class D>
typename D::Unit *convertAlloc(const typename S::Unit *src, size_t n, xutfpolicy policy, size_t *size,
                               cstr op)
{
    using Out = typename D::Unit;
    if (n > SIZE_MAX / sizeof(typename S::Unit)) {
        tuzUnicodeRaiseOverflow(op);
        return nullptr;
    }
    if (size) {
        if (overlaps(size, sizeof *size, src, n * sizeof(typename S::Unit))) {
            tuzRaiseArgument();
            return nullptr;
        }
        *size = 0;
    }
    xutfresult need = convertBuffer<S, D>(src, n, nullptr, 0, policy, op);
    if (need.Status != XUTF_OK)
        return nullptr;
    if (need.Written >= SIZE_MAX / sizeof(Out)) {
        tuzUnicodeRaiseOverflow(op);
        return nullptr;
    }
    auto *out = static_cast<Out *>(tuzMallocAt((need.Written + 1) * sizeof(Out), TUZ_HERE));
    if (!out)
        return nullptr;
    xutfresult done = convertUnits<S, D>(src, n, out, need.Written, policy, op);
    if (done.Status != XUTF_OK) {
        tuzFree(out);
        return nullptr;
    }
    out[done.Written] = 0;
    if (size)
        *size = done.Written;
    return out;
}

template <class U>
size_t unitLen(const U *s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            n++;
    return n;
}

template <class U>
U *dupUnits(const U *s, size_t n, cstr op)
{
    if (!s && n) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (n > SIZE_MAX / sizeof(U) - 1) {
        tuzUnicodeRaiseOverflow(op);
        return nullptr;
    }
    auto *out = static_cast<U *>(tuzMallocAt((n + 1) * sizeof(U), TUZ_HERE));
    if (!out)
        return nullptr;
    if (n)
        std::memcpy(out, s, n * sizeof(U));
    out[n] = 0;
    return out;
}

/* Offset of the index-th scalar; raises range or encoding errors. */
size_t walkToScalar(xstrview text, size_t index, cstr op)
{
    const uint8_t *s = bytesOf(text);
    size_t i = 0;
    for (size_t k = 0; k < index;) {
        if (i >= text.Size) {
            tuzRaiseRange();
            return TUZ_NPOS;
        }
        if (s[i] < 0x80) {
            size_t run = asciiRun(s + i, std::min(text.Size - i, index - k));
            i += run;
            k += run;
            continue;
        }
        UtfStep st = decodeUtf8(s + i, text.Size - i);
        if (st.Status != XUTF_OK) {
            tuzUnicodeRaiseEncoding(op, i);
            return TUZ_NPOS;
        }
        i += st.Length;
        k++;
    }
    return i;
}

template <class S>
bool validUnits(const typename S::Unit *s, size_t n, size_t limit, size_t *error)
{
    if ((!s && n) || n >= limit) {
        if (error)
            *error = 0;
        tuzRaiseArgument();
        return false;
    }
    if (error && overlaps(error, sizeof *error, s, n * sizeof(typename S::Unit))) {
        tuzRaiseArgument();
        return false;
    }
    if (error)
        *error = TUZ_NPOS;
    for (size_t i = 0; i < n;) {
        UtfStep st = S::decode(s + i, n - i);
        if (st.Status != XUTF_OK) {
            if (error)
                *error = i;
            return false;
        }
        i += st.Length;
    }
    return true;
}

}  // namespace

extern "C" {

void tuzUnicodeRaiseEncoding(cstr operation, size_t offset)
{
    tuzRaiseAt(XERR_VALUE, "tuz.unicode", XUTF_ERROR_INVALID, operation, "invalid Unicode encoding", offset, false);
}

void tuzUnicodeRaiseOverflow(cstr operation)
{
    tuzRaiseErrorCause(XERR_RANGE, "tuz.unicode", XUTF_ERROR_OVERFLOW, operation,
                       "Unicode conversion size overflow", nullptr);
}

bool tuzUnicodeScalar(uint32_t value) { return isScalar(value); }

xutf16view tuzUtf16View(const uint16_t *data, size_t size) { return {data, size}; }
xutf32view tuzUtf32View(const uint32_t *data, size_t size) { return {data, size}; }
size_t tuzUtf16Len(const uint16_t *text) { return unitLen(text); }
size_t tuzUtf32Len(const uint32_t *text) { return unitLen(text); }
uint16_t *tuzUtf16Dup(const uint16_t *text) { return dupUnits(text, unitLen(text), "utf16-duplicate"); }
uint32_t *tuzUtf32Dup(const uint32_t *text) { return dupUnits(text, unitLen(text), "utf32-duplicate"); }
uint16_t *tuzUtf16DupView(xutf16view text) { return dupUnits(text.Data, text.Size, "utf16-duplicate"); }
uint32_t *tuzUtf32DupView(xutf32view text) { return dupUnits(text.Data, text.Size, "utf32-duplicate"); }

xutfstatus tuzUtf8DecodeOne(const void *data, size_t left, uint32_t *scalar, size_t *length)
{
    UtfStep st = (data || left == 0) ? decodeUtf8(static_cast<const uint8_t *>(data), left)
                                     : UtfStep{XUTF_INVALID, 0, 0};
    if (scalar)
        *scalar = st.Scalar;
    if (length)
        *length = st.Length;
    return st.Status;
}

xutfstatus tuzUtf8Decode(xstrview source, uint32_t *scalar, size_t *length)
{
    if (!scalar || !tuzStrViewValid(source) || overlaps(scalar, 4, source.Data, source.Size) ||
        overlaps(length, sizeof *length, source.Data, source.Size) ||
        overlaps(length, sizeof *length, scalar, 4)) {
        tuzRaiseArgument();
        return XUTF_INVALID;
    }
    *scalar = 0;
    if (length)
        *length = 0;
    UtfStep st = decodeUtf8(bytesOf(source), source.Size);
    *scalar = st.Scalar;
    if (length)
        *length = st.Length;
    return st.Status;
}

xutfstatus tuzUtf16Decode(xutf16view source, uint32_t *scalar, size_t *length)
{
    if (!scalar || (!source.Data && source.Size) || source.Size >= kMax16 ||
        overlaps(scalar, 4, source.Data, source.Size * 2) ||
        overlaps(length, sizeof *length, source.Data, source.Size * 2) ||
        overlaps(length, sizeof *length, scalar, 4)) {
        tuzRaiseArgument();
        return XUTF_INVALID;
    }
    *scalar = 0;
    if (length)
        *length = 0;
    UtfStep st = Utf16Src::decode(source.Data, source.Size);
    *scalar = st.Scalar;
    if (length)
        *length = st.Length;
    return st.Status;
}

size_t tuzUtf8Encode(uint32_t scalar, char *output)
{
    if (!output) {
        tuzRaiseArgument();
        return 0;
    }
    if (!isScalar(scalar)) {
        tuzUnicodeRaiseEncoding("utf8_encode", 0);
        return 0;
    }
    return putUtf8(reinterpret_cast<uint8_t *>(output), scalar);
}

size_t tuzUtf16Encode(uint32_t scalar, uint16_t *output)
{
    if (!output) {
        tuzRaiseArgument();
        return 0;
    }
    if (!isScalar(scalar)) {
        tuzUnicodeRaiseEncoding("utf16_encode", 0);
        return 0;
    }
    return putUtf16(output, scalar);
}

bool tuzUtf8Valid(xstrview text, size_t *error)
{
    if (!tuzStrViewValid(text)) {
        if (error)
            *error = 0;
        tuzRaiseArgument();
        return false;
    }
    if (overlaps(error, sizeof *error, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    size_t at = utf8FirstError(bytesOf(text), text.Size);
    if (error)
        *error = at;
    return at == TUZ_NPOS;
}

bool tuzUtf16Valid(xutf16view text, size_t *error)
{
    return validUnits<Utf16Src>(text.Data, text.Size, kMax16, error);
}

bool tuzUtf32Valid(xutf32view text, size_t *error)
{
    return validUnits<Utf32Src>(text.Data, text.Size, kMax32, error);
}

size_t tuzUtf8Count(xstrview text)
{
    if (!tuzStrViewCheck(text))
        return TUZ_NPOS;
    size_t error;
    return utf8CountValid(bytesOf(text), text.Size, &error);
}

size_t tuzUtf16Count(xutf16view text)
{
    if ((!text.Data && text.Size) || text.Size >= kMax16) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    size_t count = 0;
    for (size_t i = 0; i < text.Size; count++) {
        UtfStep st = Utf16Src::decode(text.Data + i, text.Size - i);
        if (st.Status != XUTF_OK)
            return TUZ_NPOS;
        i += st.Length;
    }
    return count;
}

size_t tuzUtf8Offset(xstrview text, size_t index)
{
    if (!tuzStrViewCheck(text))
        return TUZ_NPOS;
    return walkToScalar(text, index, "utf8-offset");
}

size_t tuzUtf8Index(xstrview text, size_t offset)
{
    if (!tuzStrViewCheck(text))
        return TUZ_NPOS;
    if (offset > text.Size) {
        tuzRaiseRange();
        return TUZ_NPOS;
    }
    const uint8_t *s = bytesOf(text);
    size_t i = 0, count = 0;
    while (i < offset) {
        if (s[i] < 0x80) {
            size_t run = asciiRun(s + i, offset - i);
            i += run;
            count += run;
            continue;
        }
        UtfStep st = decodeUtf8(s + i, text.Size - i);
        if (st.Status != XUTF_OK) {
            tuzUnicodeRaiseEncoding("utf8-index", i);
            return TUZ_NPOS;
        }
        i += st.Length;
        count++;
    }
    if (i != offset) {
        tuzRaiseRange();
        return TUZ_NPOS;
    }
    return count;
}

bool tuzUtf8At(xstrview text, size_t index, uint32_t *scalar)
{
    if (!tuzStrViewCheck(text))
        return false;
    if (!scalar || overlaps(scalar, 4, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    *scalar = 0;
    size_t at = walkToScalar(text, index, "utf8-at");
    if (at == TUZ_NPOS)
        return false;
    if (at == text.Size) {
        tuzRaiseRange();
        return false;
    }
    UtfStep st = decodeUtf8(bytesOf(text) + at, text.Size - at);
    if (st.Status != XUTF_OK) {
        tuzUnicodeRaiseEncoding("utf8-at", at);
        return false;
    }
    *scalar = st.Scalar;
    return true;
}

bool tuzUtf8Slice(xstrview text, size_t start, size_t count, xstrview *slice)
{
    if (!tuzStrViewCheck(text))
        return false;
    if (!slice || overlaps(slice, sizeof *slice, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    *slice = {nullptr, 0};
    const uint8_t *s = bytesOf(text);
    size_t i = 0;
    auto walk = [&](size_t scalars) {
        for (size_t k = 0; k < scalars && i < text.Size; k++) {
            UtfStep st = decodeUtf8(s + i, text.Size - i);
            if (st.Status != XUTF_OK) {
                tuzUnicodeRaiseEncoding("utf8-slice", i);
                return false;
            }
            i += st.Length;
        }
        return true;
    };
    if (!walk(start))
        return false;
    size_t begin = i;
    if (!walk(count))
        return false;
    *slice = {text.Data ? text.Data + begin : nullptr, i - begin};
    return true;
}

bool tuzUtf8StateInit(xutf8state *state)
{
    if (!state) {
        tuzRaiseArgument();
        return false;
    }
    std::memset(state, 0, sizeof *state);
    state->PendingOffset = TUZ_NPOS;
    state->Error = TUZ_NPOS;
    return true;
}

xutfstatus tuzUtf8StateFeed(xutf8state *state, xstrview chunk, bool final)
{
    if (!state || !tuzStrViewValid(chunk) || overlaps(state, sizeof *state, chunk.Data, chunk.Size) ||
        state->PendingSize > 3 ||
        (state->PendingSize && (state->PendingOffset == TUZ_NPOS || state->PendingOffset > state->Total))) {
        tuzRaiseArgument();
        return XUTF_INVALID;
    }
    if (state->Failed)
        return XUTF_INVALID;
    auto fail = [&](size_t at) {
        state->Failed = true;
        state->Error = at;
        return XUTF_INVALID;
    };
    size_t c = state->Total;
    if (c + chunk.Size < c) {
        state->Failed = true;
        state->Error = c;
        tuzUnicodeRaiseOverflow("utf8_state_feed");
        return XUTF_OVERFLOW;
    }
    state->Total = c + chunk.Size;
    const uint8_t *s = bytesOf(chunk);
    size_t n = chunk.Size, i = 0;
    while (state->PendingSize && i < n) {
        state->Pending[state->PendingSize++] = s[i++];
        UtfStep st = decodeUtf8(state->Pending, state->PendingSize);
        if (st.Status == XUTF_INVALID)
            return fail(state->PendingOffset);
        if (st.Status == XUTF_OK) {
            state->PendingSize = 0;
            state->PendingOffset = TUZ_NPOS;
        }
    }
    while (i < n) {
        if (s[i] < 0x80) {
            i += asciiRun(s + i, n - i);
            continue;
        }
        UtfStep st = decodeUtf8(s + i, n - i);
        if (st.Status == XUTF_INVALID)
            return fail(c + i);
        if (st.Status == XUTF_MORE) {
            std::memcpy(state->Pending, s + i, n - i);
            state->PendingSize = uint8_t(n - i);
            state->PendingOffset = c + i;
            break;
        }
        i += st.Length;
    }
    if (!state->PendingSize)
        return XUTF_OK;
    return final ? fail(state->PendingOffset) : XUTF_MORE;
}

size_t tuzUtf8StateError(const xutf8state *state) { return state ? state->Error : TUZ_NPOS; }

xutfresult tuzUtf8To16Buffer(xstrview source, uint16_t *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf8Src, Utf16Dst>(source.Data, source.Size, target, capacity, policy, "utf8_to_utf16");
}
xutfresult tuzUtf8To32Buffer(xstrview source, uint32_t *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf8Src, Utf32Dst>(source.Data, source.Size, target, capacity, policy, "utf8_to_utf32");
}
xutfresult tuzUtf16To8Buffer(xutf16view source, char *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf16Src, Utf8Dst>(source.Data, source.Size, target, capacity, policy, "utf16_to_utf8");
}
xutfresult tuzUtf16To32Buffer(xutf16view source, uint32_t *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf16Src, Utf32Dst>(source.Data, source.Size, target, capacity, policy, "utf16_to_utf32");
}
xutfresult tuzUtf32To8Buffer(xutf32view source, char *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf32Src, Utf8Dst>(source.Data, source.Size, target, capacity, policy, "utf32_to_utf8");
}
xutfresult tuzUtf32To16Buffer(xutf32view source, uint16_t *target, size_t capacity, xutfpolicy policy)
{
    return convertBuffer<Utf32Src, Utf16Dst>(source.Data, source.Size, target, capacity, policy, "utf32_to_utf16");
}

uint16_t *tuzUtf8ViewTo16(xstrview source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf8Src, Utf16Dst>(source.Data, source.Size, policy, size, "utf8_to_utf16");
}
uint32_t *tuzUtf8ViewTo32(xstrview source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf8Src, Utf32Dst>(source.Data, source.Size, policy, size, "utf8_to_utf32");
}
str tuzUtf16ViewTo8(xutf16view source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf16Src, Utf8Dst>(source.Data, source.Size, policy, size, "utf16_to_utf8");
}
uint32_t *tuzUtf16ViewTo32(xutf16view source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf16Src, Utf32Dst>(source.Data, source.Size, policy, size, "utf16_to_utf32");
}
str tuzUtf32ViewTo8(xutf32view source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf32Src, Utf8Dst>(source.Data, source.Size, policy, size, "utf32_to_utf8");
}
uint16_t *tuzUtf32ViewTo16(xutf32view source, xutfpolicy policy, size_t *size)
{
    return convertAlloc<Utf32Src, Utf16Dst>(source.Data, source.Size, policy, size, "utf32_to_utf16");
}

uint16_t *tuzUtf8To16(cstr source, size_t *size)
{
    return convertAlloc<Utf8Src, Utf16Dst>(source, unitLen(source), XUTF_STRICT, size, "utf8_to_utf16");
}
uint32_t *tuzUtf8To32(cstr source, size_t *size)
{
    return convertAlloc<Utf8Src, Utf32Dst>(source, unitLen(source), XUTF_STRICT, size, "utf8_to_utf32");
}
str tuzUtf16To8(const uint16_t *source, size_t *size)
{
    return convertAlloc<Utf16Src, Utf8Dst>(source, unitLen(source), XUTF_STRICT, size, "utf16_to_utf8");
}
uint32_t *tuzUtf16To32(const uint16_t *source, size_t *size)
{
    return convertAlloc<Utf16Src, Utf32Dst>(source, unitLen(source), XUTF_STRICT, size, "utf16_to_utf32");
}
str tuzUtf32To8(const uint32_t *source, size_t *size)
{
    return convertAlloc<Utf32Src, Utf8Dst>(source, unitLen(source), XUTF_STRICT, size, "utf32_to_utf8");
}
uint16_t *tuzUtf32To16(const uint32_t *source, size_t *size)
{
    return convertAlloc<Utf32Src, Utf16Dst>(source, unitLen(source), XUTF_STRICT, size, "utf32_to_utf16");
}

}  // extern "C"
