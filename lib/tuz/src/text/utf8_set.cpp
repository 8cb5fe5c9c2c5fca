/* Scalar sets over well-formed UTF-8: the membership test, trimming members
 * off either end and filtering them out. A set is a UTF-8 string whose scalars
 * are its members; each call builds a 384-bit table from it once (a bit per
 * ASCII scalar and a 256-bit hash filter for the rest) and scans the set only
 * for non-ASCII scalars that pass the filter. */
#include <cstring>

#include <tuz/charset.h>

#include "core/error_internal.h"
#include "text/charset_internal.h"
#include "text/string_internal.h"

using namespace tuz;

namespace {

class ScalarSet {
public:
    explicit ScalarSet(xstrview set) : Data(reinterpret_cast<const uint8_t *>(set.Data)), Size(set.Size)
    {
        for (size_t i = 0; i < Size;) {
            uint8_t b = Data[i];
            size_t len = utf8LeadLength(b);
            if (len == 1)
                Ascii[b >> 6] |= uint64_t(1) << (b & 63);
            else
                mark(Filter, hash(utf8ValidScalar(Data + i, len)));
            i += len;
        }
    }

    /* Whether the well-formed sequence of len bytes at s is a member. */
    bool has(const uint8_t *s, size_t len) const
    {
        if (len == 1)
            return (Ascii[s[0] >> 6] >> (s[0] & 63)) & 1;
        uint32_t c = utf8ValidScalar(s, len);
        unsigned h = hash(c);
        return ((Filter[h >> 6] >> (h & 63)) & 1) && scan(c);
    }

private:
    static unsigned hash(uint32_t c) { return ((c >> 8) ^ (c >> 16) ^ c) & 0xFF; }
    static void mark(uint64_t *bits, unsigned i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }

    bool scan(uint32_t c) const
    {
        for (size_t i = 0; i < Size;) {
            if (Data[i] < 0x80) {
                i += asciiRun(Data + i, Size - i);
                continue;
            }
            size_t len = utf8LeadLength(Data[i]);
            if (utf8ValidScalar(Data + i, len) == c)
                return true;
            i += len;
        }
        return false;
    }

    const uint8_t *Data;
    size_t Size;
    uint64_t Ascii[2] = {0, 0};
    uint64_t Filter[4] = {0, 0, 0, 0};
};

/* Calls member(offset, length) for each member scalar of well-formed text in
 * order until it answers false; answers whether it stopped early. */
template <class Member>
bool eachMember(xstrview text, const ScalarSet &set, Member member)
{
    const auto *s = reinterpret_cast<const uint8_t *>(text.Data);
    for (size_t i = 0; i < text.Size;) {
        size_t len = utf8LeadLength(s[i]);
        if (set.has(s + i, len) && !member(i, len))
            return true;
        i += len;
    }
    return false;
}

/* Validates text then set under the operation's names; false after raising. */
bool checkPair(xstrview text, xstrview set, cstr textOp, cstr setOp)
{
    return utf8CheckedCount(text, textOp) != TUZ_NPOS && utf8CheckedCount(set, setOp) != TUZ_NPOS;
}

enum class Ends { Left = 1, Right = 2, Both = 3 };

bool trim(xstrview text, xstrview set, xstrview *trimmed, Ends ends)
{
    if (!trimmed || overlapsView(trimmed, sizeof *trimmed, text) || overlapsView(trimmed, sizeof *trimmed, set)) {
        tuzRaiseArgument();
        return false;
    }
    *trimmed = {nullptr, 0};
    if (!checkPair(text, set, "utf8-trim-text", "utf8-trim-set"))
        return false;
    ScalarSet members(set);
    const auto *s = reinterpret_cast<const uint8_t *>(text.Data);
    size_t begin = 0, end = text.Size;
    if (int(ends) & int(Ends::Left)) {
        for (size_t len; begin < end && members.has(s + begin, len = utf8LeadLength(s[begin]));)
            begin += len;
    }
    if (int(ends) & int(Ends::Right)) {
        while (end > begin) {
            size_t at = end - 1;
            while ((s[at] & 0xC0) == 0x80)
                at--;
            if (!members.has(s + at, end - at))
                break;
            end = at;
        }
    }
    *trimmed = {text.Data ? text.Data + begin : nullptr, end - begin};
    return true;
}

/* Bytes of text left once the members are removed. */
size_t keptBytes(xstrview text, const ScalarSet &set)
{
    size_t removed = 0;
    eachMember(text, set, [&](size_t, size_t len) {
        removed += len;
        return true;
    });
    return text.Size - removed;
}

/* Copies the runs between members to out and terminates it; out is either
 * the text's own start or disjoint from it. */
void keepInto(char *out, xstrview text, const ScalarSet &set)
{
    size_t w = 0, from = 0;
    eachMember(text, set, [&](size_t at, size_t len) {
        if (at > from)
            std::memmove(out + w, text.Data + from, at - from);
        w += at - from;
        from = at + len;
        return true;
    });
    if (text.Size > from)
        std::memmove(out + w, text.Data + from, text.Size - from);
    out[w + text.Size - from] = 0;
}

}  // namespace

extern "C" {

bool tuzUtf8ContainsAny(xstrview text, xstrview set)
{
    if (!checkPair(text, set, "utf8-contains-any-text", "utf8-contains-any-set"))
        return false;
    return eachMember(text, ScalarSet(set), [](size_t, size_t) { return false; });
}

bool tuzUtf8TrimLeftSet(xstrview text, xstrview set, xstrview *trimmed)
{
    return trim(text, set, trimmed, Ends::Left);
}

bool tuzUtf8TrimRightSet(xstrview text, xstrview set, xstrview *trimmed)
{
    return trim(text, set, trimmed, Ends::Right);
}

bool tuzUtf8TrimSet(xstrview text, xstrview set, xstrview *trimmed) { return trim(text, set, trimmed, Ends::Both); }

str tuzUtf8Filter(xstrview text, xstrview set)
{
    if (!checkPair(text, set, "utf8-filter-text", "utf8-filter-set"))
        return nullptr;
    ScalarSet members(set);
    char *out = allocText(keptBytes(text, members));
    if (out)
        keepInto(out, text, members);
    return out;
}

bool tuzUtf8FilterTo(xstrview text, xstrview set, str output, size_t capacity, size_t *size)
{
    if (!size || (!output && capacity) || overlapsView(size, sizeof *size, text) ||
        overlapsView(size, sizeof *size, set) || (output && tuzMemRangesOverlap(size, sizeof *size, output, capacity))) {
        tuzRaiseArgument();
        return false;
    }
    *size = 0;
    if (!checkPair(text, set, "utf8-filter-text", "utf8-filter-set"))
        return false;
    ScalarSet members(set);
    size_t count = keptBytes(text, members);
    if (!output) {
        *size = count;
        return true;
    }
    if (count >= capacity) {
        *size = count;
        tuzRaiseRange();
        return false;
    }
    if ((output != text.Data && overlapsView(output, count + 1, text)) || overlapsView(output, count + 1, set)) {
        tuzRaiseArgument();
        return false;
    }
    keepInto(output, text, members);
    *size = count;
    return true;
}

}  // extern "C"
