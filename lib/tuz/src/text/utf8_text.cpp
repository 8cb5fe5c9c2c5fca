/* Text operations that count in Unicode scalars over strictly well-formed
 * UTF-8: signed scalar ranges and their copies, insertion and removal, search
 * answering scalar indices, padding to a width in scalars and reversal by
 * scalars. Each argument is validated (and counted) first; the byte work is
 * then left to the string operations, whose offsets always fall on scalar
 * boundaries here. */
#include <cassert>
#include <cstring>

#include <tuz/charset.h>

#include "core/error_internal.h"
#include "text/charset_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

xstrview sub(xstrview text, size_t at, size_t size) { return {text.Data ? text.Data + at : nullptr, size}; }

/* Scalar where a signed start or position lands in n scalars: negative values
 * count from the end, anything out of range clamps to 0 or n. */
size_t resolveStart(int64_t start, size_t n)
{
    if (start >= 0)
        return uint64_t(start) < n ? size_t(start) : n;
    uint64_t back = uint64_t(-(start + 1)) + 1;
    return back < n ? n - size_t(back) : 0;
}

/* Offset of scalar index of well-formed text (index ≤ its count). */
size_t offsetOf(xstrview text, size_t index)
{
    size_t at = tuzUtf8Offset(text, index);
    assert(at != TUZ_NPOS);
    return at;
}

struct ByteSpan {
    size_t At, Size;
};

/* Bytes of scalars s … e − 1 of well-formed text with n scalars; a negative or
 * oversized count runs to the end. */
ByteSpan resolveRange(xstrview text, size_t n, int64_t start, int64_t count)
{
    size_t s = resolveStart(start, n);
    size_t e = count >= 0 && uint64_t(count) < n - s ? s + size_t(count) : n;
    size_t at = offsetOf(text, s);
    size_t rest = text.Size - at;
    return {at, e == n ? rest : offsetOf(sub(text, at, rest), e - s)};
}

size_t find(xstrview text, xstrview part, size_t start, bool fold)
{
    size_t n, m;
    if (!utf8CheckedCounts(text, "utf8-find-text", part, "utf8-find-part", &n, &m))
        return TUZ_NPOS;
    if (start > n) {
        tuzRaiseRange();
        return TUZ_NPOS;
    }
    size_t at = offsetOf(text, start);
    size_t hit = fold ? tuzStrCaseFind(text, part, at) : tuzStrFind(text, part, at);
    if (hit == TUZ_NPOS)
        return TUZ_NPOS;
    return start + tuzUtf8Index(sub(text, at, text.Size - at), hit - at);
}

size_t rfind(xstrview text, xstrview part, bool fold)
{
    size_t n, m;
    if (!utf8CheckedCounts(text, "utf8-rfind-text", part, "utf8-rfind-part", &n, &m))
        return TUZ_NPOS;
    size_t hit = fold ? tuzStrCaseRFind(text, part) : tuzStrRFind(text, part);
    return hit == TUZ_NPOS ? TUZ_NPOS : tuzUtf8Index(text, hit);
}

/* Bytes of k scalars of padding cut from a fill of f scalars. */
bool padBytes(xstrview fill, size_t f, size_t k, size_t *bytes)
{
    size_t whole;
    if (__builtin_mul_overflow(k / f, fill.Size, &whole)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *bytes = whole;
    return tuzSizeAddChecked(bytes, offsetOf(fill, k % f));
}

enum class Side { Left, Right, Center };

str pad(xstrview text, size_t width, xstrview fill, Side side, size_t *size)
{
    if (size) {
        if (overlapsView(size, sizeof *size, text) || overlapsView(size, sizeof *size, fill)) {
            tuzRaiseArgument();
            return nullptr;
        }
        *size = 0;
    }
    size_t n, f;
    if (!utf8CheckedCounts(text, "utf8-pad-text", fill, "utf8-pad-fill", &n, &f))
        return nullptr;
    if (f == 0) {
        fill = {" ", 1};
        f = 1;
    }
    size_t leftBytes = 0, rightBytes = 0, total = text.Size;
    if (n < width) {
        size_t d = width - n;
        size_t left = side == Side::Left ? d : side == Side::Right ? 0 : d / 2;
        if (!padBytes(fill, f, left, &leftBytes) || !padBytes(fill, f, d - left, &rightBytes) ||
            !tuzSizeAddChecked(&total, leftBytes) || !tuzSizeAddChecked(&total, rightBytes))
            return nullptr;
    }
    // Whole fills and then a prefix of whole scalars are the fill's bytes
    // repeated, cut where padBytes measured.
    char *out = padText(text, leftBytes, rightBytes, fill);
    if (out && size)
        *size = total;
    return out;
}

/* Copies each scalar of well-formed text to its mirrored place in out, which
 * does not overlap the text. */
void reverseCopy(const uint8_t *s, size_t n, uint8_t *out)
{
    for (size_t i = 0; i < n;) {
        size_t len = utf8LeadLength(s[i]);
        std::memcpy(out + n - i - len, s + i, len);
        i += len;
    }
}

/* Reverses each scalar's bytes, then the whole buffer: the scalars come out
 * in reverse order with their bytes in order again. */
void reverseInPlace(uint8_t *s, size_t n)
{
    auto flip = [](uint8_t *a, uint8_t *b) {
        for (; a < b; a++, b--) {
            uint8_t t = *a;
            *a = *b;
            *b = t;
        }
    };
    for (size_t i = 0; i < n;) {
        size_t len = utf8LeadLength(s[i]);
        if (len > 1)
            flip(s + i, s + i + len - 1);
        i += len;
    }
    if (n > 1)
        flip(s, s + n - 1);
}

}  // namespace

extern "C" {

bool tuzUtf8Range(xstrview text, int64_t start, int64_t count, xstrview *range)
{
    if (!range || overlapsView(range, sizeof *range, text)) {
        tuzRaiseArgument();
        return false;
    }
    *range = {nullptr, 0};
    size_t n = utf8CheckedCount(text, "utf8-range");
    if (n == TUZ_NPOS)
        return false;
    ByteSpan span = resolveRange(text, n, start, count);
    *range = sub(text, span.At, span.Size);
    return true;
}

str tuzUtf8Substr(xstrview text, int64_t start, int64_t count)
{
    size_t n = utf8CheckedCount(text, "utf8-substr");
    if (n == TUZ_NPOS)
        return nullptr;
    ByteSpan span = resolveRange(text, n, start, count);
    return tuzStrDupView(sub(text, span.At, span.Size));
}

str tuzUtf8Remove(xstrview text, int64_t start, int64_t count)
{
    size_t n = utf8CheckedCount(text, "utf8-remove");
    if (n == TUZ_NPOS)
        return nullptr;
    ByteSpan gone = resolveRange(text, n, start, count);
    return tuzStrRemove(text, gone.At, gone.Size);
}

str tuzUtf8Insert(xstrview text, int64_t position, xstrview part)
{
    size_t n, m;
    if (!utf8CheckedCounts(text, "utf8-insert-text", part, "utf8-insert-part", &n, &m))
        return nullptr;
    return tuzStrInsert(text, offsetOf(text, resolveStart(position, n)), part);
}

size_t tuzUtf8Find(xstrview text, xstrview part, size_t start) { return find(text, part, start, false); }
size_t tuzUtf8CaseFind(xstrview text, xstrview part, size_t start) { return find(text, part, start, true); }
size_t tuzUtf8RFind(xstrview text, xstrview part) { return rfind(text, part, false); }
size_t tuzUtf8CaseRFind(xstrview text, xstrview part) { return rfind(text, part, true); }

str tuzUtf8PadLeft(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Side::Left, nullptr); }
str tuzUtf8PadRight(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Side::Right, nullptr); }
str tuzUtf8PadCenter(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Side::Center, nullptr); }

str tuzUtf8PadLeftSized(xstrview text, size_t width, xstrview fill, size_t *size)
{
    return pad(text, width, fill, Side::Left, size);
}

str tuzUtf8PadRightSized(xstrview text, size_t width, xstrview fill, size_t *size)
{
    return pad(text, width, fill, Side::Right, size);
}

str tuzUtf8PadCenterSized(xstrview text, size_t width, xstrview fill, size_t *size)
{
    return pad(text, width, fill, Side::Center, size);
}

str tuzUtf8Reverse(xstrview text)
{
    if (utf8CheckedCount(text, "utf8-reverse") == TUZ_NPOS)
        return nullptr;
    char *out = allocText(text.Size);
    if (out)
        reverseCopy(reinterpret_cast<const uint8_t *>(text.Data), text.Size, reinterpret_cast<uint8_t *>(out));
    return out;
}

bool tuzUtf8ReverseTo(xstrview text, str output, size_t capacity)
{
    if (utf8CheckedCount(text, "utf8-reverse") == TUZ_NPOS)
        return false;
    return mapInto(text, output, capacity, [&](char *out) {
        auto *o = reinterpret_cast<uint8_t *>(out);
        if (out == text.Data)
            reverseInPlace(o, text.Size);
        else
            reverseCopy(reinterpret_cast<const uint8_t *>(text.Data), text.Size, o);
    });
}

}  // extern "C"
