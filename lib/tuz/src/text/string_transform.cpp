/* String transformations that produce new text: copies, concatenation,
 * joining, repetition, replacement, insertion, removal, byte reversal, ASCII
 * case mapping, byte filtering and padding. Results are fresh NUL-terminated
 * heap strings (an empty result is still a one-byte block); the ...To forms
 * write into a caller buffer and may work in place. */
#include <cstring>

#include <tuz/memory.h>

#include "core/error_internal.h"
#include "text/string_internal.h"

namespace tuz {

char *allocText(size_t size)
{
    if (size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *out = static_cast<char *>(tuzMallocAt(size + 1, TUZ_HERE));
    if (out)
        out[size] = 0;
    return out;
}

/* Writes bytes of fill repeated from its start, doubling what is written. */
static void repeatInto(char *out, size_t bytes, xstrview fill)
{
    size_t done = bytes < fill.Size ? bytes : fill.Size;
    std::memcpy(out, fill.Data, done);
    while (done < bytes) {
        size_t chunk = done < bytes - done ? done : bytes - done;
        std::memcpy(out + done, out, chunk);
        done += chunk;
    }
}

char *padText(xstrview text, size_t leftBytes, size_t rightBytes, xstrview fill)
{
    char *out = allocText(leftBytes + text.Size + rightBytes);
    if (!out)
        return nullptr;
    repeatInto(out, leftBytes, fill);
    if (text.Size)
        std::memcpy(out + leftBytes, text.Data, text.Size);
    repeatInto(out + leftBytes + text.Size, rightBytes, fill);
    return out;
}

}  // namespace tuz

using namespace tuz;

namespace {

bool valid2(xstrview a, xstrview b) { return tuzStrViewCheck(a) && tuzStrViewCheck(b); }

char *copyOf(xstrview text)
{
    char *out = allocText(text.Size);
    if (out && text.Size)
        std::memcpy(out, text.Data, text.Size);
    return out;
}

/* Sum of sizes, refusing overflow and SIZE_MAX itself. */
bool addSize(size_t &total, size_t n)
{
    if (n >= SIZE_MAX - total) {
        tuzRaiseSizeOverflow();
        return false;
    }
    total += n;
    return true;
}

void lowerInto(char *out, xstrview text)
{
    for (size_t i = 0; i < text.Size; i++)
        out[i] = core::asciiLower(text.Data[i]);
}

void upperInto(char *out, xstrview text)
{
    for (size_t i = 0; i < text.Size; i++)
        out[i] = core::asciiUpper(text.Data[i]);
}

/* Reverses into out; out is either text's own start or disjoint from it. */
void reverseInto(char *out, xstrview text)
{
    if (out == text.Data) {
        for (size_t i = 0, j = text.Size; i + 1 < j; i++, j--) {
            char c = out[i];
            out[i] = out[j - 1];
            out[j - 1] = c;
        }
        return;
    }
    for (size_t i = 0; i < text.Size; i++)
        out[i] = text.Data[text.Size - 1 - i];
}

template <class Fill>
str mapped(xstrview text, Fill fill)
{
    if (!tuzStrViewCheck(text))
        return nullptr;
    char *out = allocText(text.Size);
    if (out)
        fill(out, text);
    return out;
}

size_t keptCount(xstrview text, const ByteSet &set)
{
    size_t n = 0;
    for (size_t i = 0; i < text.Size; i++)
        n += !set.has(uint8_t(text.Data[i]));
    return n;
}

void keepInto(char *out, xstrview text, const ByteSet &set)
{
    size_t w = 0;
    for (size_t i = 0; i < text.Size; i++)
        if (!set.has(uint8_t(text.Data[i])))
            out[w++] = text.Data[i];
    out[w] = 0;
}

enum class Pad { Left, Right, Center };

str pad(xstrview text, size_t width, xstrview fill, Pad how)
{
    if (!valid2(text, fill))
        return nullptr;
    if (text.Size >= width)
        return copyOf(text);
    if (width == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (fill.Size == 0)
        fill = {" ", 1};
    size_t d = width - text.Size;
    size_t left = how == Pad::Left ? d : how == Pad::Right ? 0 : d / 2;
    return padText(text, left, d - left, fill);
}

}  // namespace

extern "C" {

str tuzStrDup(cstr text) { return copyOf(tuzStrView(text)); }

str tuzStrDupN(cstr text, size_t size) { return tuzStrDupView({text, size}); }

str tuzStrDupView(xstrview text) { return tuzStrViewCheck(text) ? copyOf(text) : nullptr; }

str tuzStrConcat(xstrview left, xstrview right)
{
    if (!valid2(left, right))
        return nullptr;
    size_t total = left.Size;
    if (!addSize(total, right.Size))
        return nullptr;
    char *out = allocText(total);
    if (!out)
        return nullptr;
    if (left.Size)
        std::memcpy(out, left.Data, left.Size);
    if (right.Size)
        std::memcpy(out + left.Size, right.Data, right.Size);
    return out;
}

str tuzStrJoin(xstrview separator, const xstrview *items, size_t count)
{
    return tuzStrJoinSized(separator, items, count, nullptr);
}

str tuzStrJoinSized(xstrview separator, const xstrview *items, size_t count, size_t *size)
{
    constexpr size_t kMaxItems = size_t(1) << 60;
    if (size) {
        bool clash = overlapsView(size, sizeof *size, separator);
        if (items && count < kMaxItems) {
            clash = clash || tuzMemRangesOverlap(size, sizeof *size, items, count * sizeof *items);
            for (size_t i = 0; i < count && !clash; i++)
                clash = overlapsView(size, sizeof *size, items[i]);
        }
        if (clash) {
            tuzRaiseArgument();
            return nullptr;
        }
        *size = 0;
    }
    if (count >= kMaxItems) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if ((!items && count) || !tuzStrViewCheck(separator)) {
        if (!items && count)
            tuzRaiseArgument();
        return nullptr;
    }
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        if (!tuzStrViewCheck(items[i]) || (i && !addSize(total, separator.Size)) || !addSize(total, items[i].Size))
            return nullptr;
    }
    char *out = allocText(total);
    if (!out)
        return nullptr;
    char *w = out;
    for (size_t i = 0; i < count; i++) {
        if (i && separator.Size) {
            std::memcpy(w, separator.Data, separator.Size);
            w += separator.Size;
        }
        if (items[i].Size) {
            std::memcpy(w, items[i].Data, items[i].Size);
            w += items[i].Size;
        }
    }
    if (size)
        *size = total;
    return out;
}

str tuzStrRepeat(xstrview text, size_t count)
{
    if (!tuzStrViewCheck(text))
        return nullptr;
    if (text.Size == 0 || count == 0)
        return allocText(0);
    if (count > SIZE_MAX / text.Size || count * text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    size_t total = count * text.Size;
    char *out = allocText(total);
    if (!out)
        return nullptr;
    std::memcpy(out, text.Data, text.Size);
    for (size_t done = text.Size; done < total;) {
        size_t chunk = done < total - done ? done : total - done;
        std::memcpy(out + done, out, chunk);
        done += chunk;
    }
    return out;
}

str tuzStrReplace(xstrview text, xstrview part, xstrview replacement)
{
    return tuzStrReplaceSized(text, part, replacement, nullptr);
}

str tuzStrReplaceSized(xstrview text, xstrview part, xstrview replacement, size_t *size)
{
    if (size) {
        if (overlapsView(size, sizeof *size, text) || overlapsView(size, sizeof *size, part) ||
            overlapsView(size, sizeof *size, replacement)) {
            tuzRaiseArgument();
            return nullptr;
        }
        *size = 0;
    }
    if (!valid2(text, part) || !tuzStrViewCheck(replacement))
        return nullptr;
    if (part.Size == 0) {
        char *out = copyOf(text);
        if (out && size)
            *size = text.Size;
        return out;
    }
    size_t count = tuzStrCount(text, part);
    size_t total = text.Size;
    if (replacement.Size > part.Size) {
        size_t extra = replacement.Size - part.Size;
        if (count > (SIZE_MAX - total) / extra) {
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        total += count * extra;
    } else {
        total -= count * (part.Size - replacement.Size);
    }
    char *out = allocText(total);
    if (!out)
        return nullptr;
    char *w = out;
    size_t pos = 0;
    for (size_t hit; (hit = tuzStrFind(text, part, pos)) != TUZ_NPOS; pos = hit + part.Size) {
        std::memcpy(w, text.Data + pos, hit - pos);
        w += hit - pos;
        if (replacement.Size)
            std::memcpy(w, replacement.Data, replacement.Size);
        w += replacement.Size;
    }
    if (text.Size > pos)
        std::memcpy(w, text.Data + pos, text.Size - pos);
    if (size)
        *size = total;
    return out;
}

str tuzStrInsert(xstrview text, size_t position, xstrview part)
{
    if (!valid2(text, part))
        return nullptr;
    size_t at = position < text.Size ? position : text.Size;
    size_t total = text.Size;
    if (!addSize(total, part.Size))
        return nullptr;
    char *out = allocText(total);
    if (!out)
        return nullptr;
    if (at)
        std::memcpy(out, text.Data, at);
    if (part.Size)
        std::memcpy(out + at, part.Data, part.Size);
    if (text.Size > at)
        std::memcpy(out + at + part.Size, text.Data + at, text.Size - at);
    return out;
}

str tuzStrRemove(xstrview text, size_t position, size_t count)
{
    if (!tuzStrViewCheck(text))
        return nullptr;
    size_t p = position < text.Size ? position : text.Size;
    size_t c = count < text.Size - p ? count : text.Size - p;
    char *out = allocText(text.Size - c);
    if (!out)
        return nullptr;
    if (p)
        std::memcpy(out, text.Data, p);
    if (text.Size > p + c)
        std::memcpy(out + p, text.Data + p + c, text.Size - p - c);
    return out;
}

str tuzStrReverseBytes(xstrview text) { return mapped(text, reverseInto); }
str tuzStrLower(xstrview text) { return mapped(text, lowerInto); }
str tuzStrUpper(xstrview text) { return mapped(text, upperInto); }

bool tuzStrReverseBytesTo(xstrview text, str output, size_t capacity)
{
    return mapInto(text, output, capacity, [&](char *out) { reverseInto(out, text); });
}

bool tuzStrLowerTo(xstrview text, str output, size_t capacity)
{
    return mapInto(text, output, capacity, [&](char *out) { lowerInto(out, text); });
}

bool tuzStrUpperTo(xstrview text, str output, size_t capacity)
{
    return mapInto(text, output, capacity, [&](char *out) { upperInto(out, text); });
}

str tuzStrFilter(xstrview text, xstrview set)
{
    if (!valid2(text, set))
        return nullptr;
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    ByteSet members(set);
    char *out = allocText(keptCount(text, members));
    if (out)
        keepInto(out, text, members);
    return out;
}

bool tuzStrFilterTo(xstrview text, xstrview set, str output, size_t capacity, size_t *size)
{
    if (!size || (!output && capacity)) {
        tuzRaiseArgument();
        return false;
    }
    if (!valid2(text, set))
        return false;
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    ByteSet members(set);
    size_t count = keptCount(text, members);
    if (overlapsView(size, sizeof *size, text) || overlapsView(size, sizeof *size, set)) {
        tuzRaiseArgument();
        return false;
    }
    if (!output) {
        *size = count;
        return true;
    }
    if (tuzMemRangesOverlap(size, sizeof *size, output, count + 1)) {
        tuzRaiseArgument();
        return false;
    }
    if (count >= capacity) {
        *size = count;
        tuzRaiseRange();
        return false;
    }
    if (output != text.Data && overlapsView(output, count + 1, text)) {
        tuzRaiseArgument();
        return false;
    }
    keepInto(output, text, members);
    *size = count;
    return true;
}

str tuzStrPadLeft(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Pad::Left); }
str tuzStrPadRight(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Pad::Right); }
str tuzStrPadCenter(xstrview text, size_t width, xstrview fill) { return pad(text, width, fill, Pad::Center); }

}  // extern "C"
