/* Read-only operations on borrowed text views: comparison, byte and substring
 * search (memchr for single bytes and first-byte candidates, Horspool for
 * parts of 8 bytes or more), counting, cutting, slicing, trimming and UTF-8
 * glob matching. Nothing here allocates; results point into the arguments. */
#include <cstring>

#include "text/charset_internal.h"
#include "core/error_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

const uint8_t *bytesOf(xstrview v) { return reinterpret_cast<const uint8_t *>(v.Data); }

bool valid2(xstrview a, xstrview b) { return tuzStrViewCheck(a) && tuzStrViewCheck(b); }

xstrview sub(xstrview text, size_t at, size_t size)
{
    return {text.Data ? text.Data + at : nullptr, size};
}

bool foldedEqual(const uint8_t *a, const uint8_t *b, size_t m)
{
    for (size_t i = 0; i < m; i++)
        if (core::asciiLower(a[i]) != core::asciiLower(b[i]))
            return false;
    return true;
}

bool rangeEqual(const uint8_t *a, const uint8_t *b, size_t m, bool fold)
{
    return fold ? foldedEqual(a, b, m) : std::memcmp(a, b, m) == 0;
}

size_t horspool(const uint8_t *t, size_t n, const uint8_t *p, size_t m, size_t pos, bool fold)
{
    size_t shift[256];
    for (size_t &s : shift)
        s = m;
    for (size_t i = 1; i < m; i++)
        shift[fold ? core::asciiLower(p[i - 1]) : p[i - 1]] = m - i;
    uint8_t last = fold ? core::asciiLower(p[m - 1]) : p[m - 1];
    while (pos <= n - m) {
        uint8_t c = t[pos + m - 1];
        if (fold)
            c = core::asciiLower(c);
        if (c == last && rangeEqual(t + pos, p, m - 1, fold))
            return pos;
        pos += shift[c];
    }
    return TUZ_NPOS;
}

size_t findIn(xstrview text, xstrview part, size_t start, bool fold)
{
    size_t n = text.Size, m = part.Size;
    if (start > n)
        return TUZ_NPOS;
    if (m == 0)
        return start;
    if (n - start < m)
        return TUZ_NPOS;
    const uint8_t *t = bytesOf(text), *p = bytesOf(part);
    if (!fold && m == 1) {
        const void *hit = std::memchr(t + start, p[0], n - start);
        return hit ? size_t(static_cast<const uint8_t *>(hit) - t) : TUZ_NPOS;
    }
    if (m >= 8)
        return horspool(t, n, p, m, start, fold);
    if (fold) {
        for (size_t i = start; i <= n - m; i++)
            if (foldedEqual(t + i, p, m))
                return i;
        return TUZ_NPOS;
    }
    for (size_t i = start; i <= n - m;) {
        const void *hit = std::memchr(t + i, p[0], n - m + 1 - i);
        if (!hit)
            return TUZ_NPOS;
        i = size_t(static_cast<const uint8_t *>(hit) - t);
        if (std::memcmp(t + i + 1, p + 1, m - 1) == 0)
            return i;
        i++;
    }
    return TUZ_NPOS;
}

size_t rfindIn(xstrview text, xstrview part, bool fold)
{
    size_t n = text.Size, m = part.Size;
    if (m == 0)
        return n;
    if (n < m)
        return TUZ_NPOS;
    const uint8_t *t = bytesOf(text), *p = bytesOf(part);
    for (size_t i = n - m + 1; i-- > 0;)
        if (rangeEqual(t + i, p, m, fold))
            return i;
    return TUZ_NPOS;
}

size_t countIn(xstrview text, xstrview part, bool fold)
{
    if (part.Size == 0)
        return 0;
    size_t count = 0;
    for (size_t pos = 0; pos <= text.Size;) {
        size_t hit = findIn(text, part, pos, fold);
        if (hit == TUZ_NPOS)
            break;
        count++;
        pos = hit + part.Size;
    }
    return count;
}

int compareViews(xstrview a, xstrview b, bool fold)
{
    size_t common = a.Size < b.Size ? a.Size : b.Size;
    const uint8_t *x = bytesOf(a), *y = bytesOf(b);
    if (!fold) {
        int r = common ? std::memcmp(x, y, common) : 0;
        if (r)
            return r;
    } else {
        for (size_t i = 0; i < common; i++) {
            uint8_t p = core::asciiLower(x[i]), q = core::asciiLower(y[i]);
            if (p != q)
                return p < q ? -1 : 1;
        }
    }
    return a.Size < b.Size ? -1 : a.Size > b.Size ? 1 : 0;
}

bool startsWith(xstrview text, xstrview part, bool fold)
{
    if (!valid2(text, part))
        return false;
    return part.Size <= text.Size && (part.Size == 0 || rangeEqual(bytesOf(text), bytesOf(part), part.Size, fold));
}

bool endsWith(xstrview text, xstrview part, bool fold)
{
    if (!valid2(text, part))
        return false;
    return part.Size <= text.Size &&
           (part.Size == 0 || rangeEqual(bytesOf(text) + text.Size - part.Size, bytesOf(part), part.Size, fold));
}

bool cutAt(xstrview text, xstrview sep, xstrview *before, xstrview *after, bool last)
{
    if (before)
        *before = {nullptr, 0};
    if (after)
        *after = {nullptr, 0};
    if (!valid2(text, sep))
        return false;
    size_t at = last ? rfindIn(text, sep, false) : findIn(text, sep, 0, false);
    if (at == TUZ_NPOS) {
        if (before)
            *before = text;
        return false;
    }
    if (before)
        *before = sub(text, 0, at);
    if (after)
        *after = sub(text, at + sep.Size, text.Size - at - sep.Size);
    return true;
}

template <class Pred>
xstrview trimWith(xstrview text, bool left, bool right, Pred drop)
{
    const uint8_t *t = bytesOf(text);
    size_t b = 0, e = text.Size;
    if (left)
        while (b < e && drop(t[b]))
            b++;
    if (right)
        while (e > b && drop(t[e - 1]))
            e--;
    return sub(text, b, e - b);
}

xstrview trimSpace(xstrview text, bool left, bool right)
{
    if (!tuzStrViewCheck(text))
        return {nullptr, 0};
    return trimWith(text, left, right, core::isAsciiSpace<uint8_t>);
}

xstrview trimSet(xstrview text, xstrview set, bool left, bool right)
{
    if (!valid2(text, set))
        return {nullptr, 0};
    ByteSet members(set);
    return trimWith(text, left, right, [&](uint8_t c) { return members.has(c); });
}

/* Glob matching over Unicode scalars with one star backtrack point. */
class Glob {
public:
    Glob(xstrview pattern, bool fold) : p_(bytesOf(pattern)), n_(pattern.Size), fold_(fold) {}

    /* Walks the whole pattern once, raising the syntax error it finds. */
    bool check() const
    {
        for (size_t i = 0; i < n_;) {
            size_t end = 0;
            if (!tokenEnd(i, end))
                return false;
            i = end;
        }
        return true;
    }

    bool match(const uint8_t *t, size_t tn) const
    {
        size_t p = 0, i = 0, starP = TUZ_NPOS, starT = 0;
        for (;;) {
            if (p < n_ && p_[p] == '*') {
                while (p < n_ && p_[p] == '*')
                    p++;
                starP = p;
                starT = i;
                continue;
            }
            if (i >= tn)
                break;
            UtfStep c = decodeUtf8(t + i, tn - i);
            if (p < n_) {
                size_t end = 0;
                tokenEnd(p, end);
                if (tokenMatches(p, c.Scalar)) {
                    p = end;
                    i += c.Length;
                    continue;
                }
            }
            if (starP == TUZ_NPOS)
                return false;
            starT += decodeUtf8(t + starT, tn - starT).Length;
            i = starT;
            p = starP;
        }
        while (p < n_ && p_[p] == '*')
            p++;
        return p == n_;
    }

private:
    uint32_t fold(uint32_t c) const { return fold_ ? core::asciiLower(c) : c; }

    UtfStep scalarAt(size_t i) const { return decodeUtf8(p_ + i, n_ - i); }

    bool error(cstr message, size_t offset) const
    {
        tuzRaiseAt(XERR_VALUE, "tuz.string", XSTR_ERROR_PATTERN, "glob", message, offset, false);
        return false;
    }

    /* A class member at i (optionally escaped): its scalar and end. */
    bool member(size_t i, uint32_t &c, size_t &end) const
    {
        if (p_[i] == '\\') {
            if (i + 1 >= n_)
                return error("incomplete glob escape", i);
            UtfStep s = scalarAt(i + 1);
            c = s.Scalar;
            end = i + 1 + s.Length;
            return true;
        }
        UtfStep s = scalarAt(i);
        c = s.Scalar;
        end = i + s.Length;
        return true;
    }

    /* Walks the class starting at the '[' at open; calls visit(lo, hi) for
     * each member (lo == hi for a single scalar). */
    template <class Visit>
    bool walkClass(size_t open, size_t &end, bool &negate, Visit visit) const
    {
        size_t i = open + 1;
        negate = i < n_ && (p_[i] == '!' || p_[i] == '^');
        if (negate)
            i++;
        bool any = false;
        for (;;) {
            if (i >= n_)
                return error("glob character class is not closed", open);
            if (p_[i] == ']' && any) {
                end = i + 1;
                return true;
            }
            uint32_t lo = 0, hi = 0;
            size_t next = 0;
            if (!member(i, lo, next))
                return false;
            hi = lo;
            if (next + 1 < n_ && p_[next] == '-' && p_[next + 1] != ']') {
                size_t dash = next;
                if (!member(dash + 1, hi, next))
                    return false;
                if (hi < lo)
                    return error("glob character range is reversed", dash);
            }
            visit(lo, hi);
            any = true;
            i = next;
        }
    }

    bool tokenEnd(size_t i, size_t &end) const
    {
        uint8_t b = p_[i];
        if (b == '[') {
            bool negate;
            return walkClass(i, end, negate, [](uint32_t, uint32_t) {});
        }
        if (b == '\\') {
            if (i + 1 >= n_)
                return error("incomplete glob escape", i);
            end = i + 1 + scalarAt(i + 1).Length;
            return true;
        }
        end = i + (b == '*' || b == '?' ? 1 : scalarAt(i).Length);
        return true;
    }

    bool tokenMatches(size_t i, uint32_t c) const
    {
        uint8_t b = p_[i];
        if (b == '?')
            return true;
        if (b == '\\')
            return fold(scalarAt(i + 1).Scalar) == fold(c);
        if (b != '[')
            return fold(scalarAt(i).Scalar) == fold(c);
        bool negate, hit = false;
        size_t end = 0;
        walkClass(i, end, negate, [&](uint32_t lo, uint32_t hi) {
            if (lo == hi)
                hit = hit || c == lo || fold(c) == fold(lo);
            else
                hit = hit || (lo <= c && c <= hi) || (fold(lo) <= fold(c) && fold(c) <= fold(hi));
        });
        return hit != negate;
    }

    const uint8_t *p_;
    size_t n_;
    bool fold_;
};

}  // namespace

extern "C" {

bool tuzStrViewCheck(xstrview view)
{
    if (view.Data || view.Size == 0)
        return true;
    tuzRaiseArgument();
    return false;
}


xstrview tuzStrView(cstr text) { return {text, text ? std::strlen(text) : 0}; }
xstrview tuzStrViewN(cstr data, size_t size) { return {data, size}; }

bool tuzStrEmpty(xstrview text) { return !tuzStrViewCheck(text) || text.Size == 0; }

bool tuzStrBlank(xstrview text)
{
    if (!tuzStrViewCheck(text))
        return false;
    for (size_t i = 0; i < text.Size; i++)
        if (!core::isAsciiSpace(uint8_t(text.Data[i])))
            return false;
    return true;
}

int tuzStrCompare(xstrview left, xstrview right) { return valid2(left, right) ? compareViews(left, right, false) : 0; }
int tuzStrCaseCompare(xstrview left, xstrview right) { return valid2(left, right) ? compareViews(left, right, true) : 0; }

bool tuzStrEqual(xstrview left, xstrview right)
{
    return valid2(left, right) && left.Size == right.Size &&
           (left.Size == 0 || std::memcmp(left.Data, right.Data, left.Size) == 0);
}

bool tuzStrCaseEqual(xstrview left, xstrview right)
{
    return valid2(left, right) && left.Size == right.Size && foldedEqual(bytesOf(left), bytesOf(right), left.Size);
}

size_t tuzStrFind(xstrview text, xstrview part, size_t start)
{
    return valid2(text, part) ? findIn(text, part, start, false) : TUZ_NPOS;
}

size_t tuzStrCaseFind(xstrview text, xstrview part, size_t start)
{
    return valid2(text, part) ? findIn(text, part, start, true) : TUZ_NPOS;
}

size_t tuzStrFindByte(xstrview text, char byte, size_t start)
{
    if (!tuzStrViewCheck(text) || start >= text.Size)
        return TUZ_NPOS;
    const void *hit = std::memchr(text.Data + start, byte, text.Size - start);
    return hit ? size_t(static_cast<const char *>(hit) - text.Data) : TUZ_NPOS;
}

size_t tuzStrFindAny(xstrview text, xstrview set, size_t start)
{
    if (!valid2(text, set) || start > text.Size || set.Size == 0)
        return TUZ_NPOS;
    if (set.Size == 1)
        return tuzStrFindByte(text, set.Data[0], start);
    ByteSet members(set);
    for (size_t i = start; i < text.Size; i++)
        if (members.has(uint8_t(text.Data[i])))
            return i;
    return TUZ_NPOS;
}

size_t tuzStrRFind(xstrview text, xstrview part) { return valid2(text, part) ? rfindIn(text, part, false) : TUZ_NPOS; }
size_t tuzStrCaseRFind(xstrview text, xstrview part) { return valid2(text, part) ? rfindIn(text, part, true) : TUZ_NPOS; }
size_t tuzStrCount(xstrview text, xstrview part) { return valid2(text, part) ? countIn(text, part, false) : 0; }
size_t tuzStrCaseCount(xstrview text, xstrview part) { return valid2(text, part) ? countIn(text, part, true) : 0; }
bool tuzStrContains(xstrview text, xstrview part) { return tuzStrFind(text, part, 0) != TUZ_NPOS; }
bool tuzStrCaseContains(xstrview text, xstrview part) { return tuzStrCaseFind(text, part, 0) != TUZ_NPOS; }
bool tuzStrContainsAny(xstrview text, xstrview set) { return tuzStrFindAny(text, set, 0) != TUZ_NPOS; }
bool tuzStrStarts(xstrview text, xstrview part) { return startsWith(text, part, false); }
bool tuzStrCaseStarts(xstrview text, xstrview part) { return startsWith(text, part, true); }
bool tuzStrEnds(xstrview text, xstrview part) { return endsWith(text, part, false); }
bool tuzStrCaseEnds(xstrview text, xstrview part) { return endsWith(text, part, true); }

bool tuzStrCut(xstrview text, xstrview separator, xstrview *before, xstrview *after)
{
    return cutAt(text, separator, before, after, false);
}

bool tuzStrRCut(xstrview text, xstrview separator, xstrview *before, xstrview *after)
{
    return cutAt(text, separator, before, after, true);
}

bool tuzStrCutPrefix(xstrview text, xstrview prefix, xstrview *rest)
{
    if (rest)
        *rest = {nullptr, 0};
    if (!valid2(text, prefix))
        return false;
    bool hit = startsWith(text, prefix, false);
    if (rest)
        *rest = hit ? sub(text, prefix.Size, text.Size - prefix.Size) : text;
    return hit;
}

bool tuzStrCutSuffix(xstrview text, xstrview suffix, xstrview *rest)
{
    if (rest)
        *rest = {nullptr, 0};
    if (!valid2(text, suffix))
        return false;
    bool hit = endsWith(text, suffix, false);
    if (rest)
        *rest = hit ? sub(text, 0, text.Size - suffix.Size) : text;
    return hit;
}

xstrview tuzStrSlice(xstrview text, size_t start, size_t count)
{
    if (!tuzStrViewCheck(text))
        return {nullptr, 0};
    size_t s = start < text.Size ? start : text.Size;
    size_t left = text.Size - s;
    return sub(text, s, count < left ? count : left);
}

xstrview tuzStrTrimLeft(xstrview text) { return trimSpace(text, true, false); }
xstrview tuzStrTrimRight(xstrview text) { return trimSpace(text, false, true); }
xstrview tuzStrTrim(xstrview text) { return trimSpace(text, true, true); }
xstrview tuzStrTrimLeftSet(xstrview text, xstrview set) { return trimSet(text, set, true, false); }
xstrview tuzStrTrimRightSet(xstrview text, xstrview set) { return trimSet(text, set, false, true); }
xstrview tuzStrTrimSet(xstrview text, xstrview set) { return trimSet(text, set, true, true); }

bool tuzStrGlob(xstrview text, xstrview pattern, uint32_t flags)
{
    if ((flags & ~uint32_t(XSTR_GLOB_CASE_ASCII)) || !valid2(text, pattern)) {
        if (flags & ~uint32_t(XSTR_GLOB_CASE_ASCII))
            tuzRaiseArgument();
        return false;
    }
    size_t bad = utf8FirstError(bytesOf(text), text.Size);
    if (bad != TUZ_NPOS) {
        tuzUnicodeRaiseEncoding("string-glob-text", bad);
        return false;
    }
    bad = utf8FirstError(bytesOf(pattern), pattern.Size);
    if (bad != TUZ_NPOS) {
        tuzUnicodeRaiseEncoding("string-glob-pattern", bad);
        return false;
    }
    Glob glob(pattern, flags & XSTR_GLOB_CASE_ASCII);
    return glob.check() && glob.match(bytesOf(text), text.Size);
}

}  // extern "C"
