/* Scalar sets over well-formed UTF-8: the membership test, trimming members
 * off either end and filtering them out. A set is a UTF-8 string whose scalars
 * are its members; each call builds a 384-bit table from it once (a bit per
 * ASCII scalar and a 256-bit hash filter for the rest) and re-checks only the
 * non-ASCII scalars that pass the filter. */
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
            if (len == 1) {
                mark(Ascii, b);
            } else {
                uint32_t c = utf8ValidScalar(Data + i, len);
                unsigned h = hash(c);
                if (!marked(Filter, h)) {
                    mark(Filter, h);
                    First[h] = c;
                } else if (First[h] != c) {
                    mark(Shared, h);
                }
            }
            i += len;
        }
    }

    /* Whether the well-formed sequence of len bytes at s is a member. */
    bool has(const uint8_t *s, size_t len) const
    {
        if (len == 1)
            return marked(Ascii, s[0]);
        uint32_t c = utf8ValidScalar(s, len);
        unsigned h = hash(c);
        if (!marked(Filter, h))
            return false;
        return First[h] == c || (marked(Shared, h) && scan(c));
    }

private:
    static unsigned hash(uint32_t c) { return ((c >> 8) ^ (c >> 16) ^ c) & 0xFF; }
    static void mark(uint64_t *bits, unsigned i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
    static bool marked(const uint64_t *bits, unsigned i) { return (bits[i >> 6] >> (i & 63)) & 1; }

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
    // The first member seen in each filter bucket answers most lookups; the
    // set is scanned only for buckets that two distinct members share.
    uint64_t Shared[4] = {0, 0, 0, 0};
    uint32_t First[256];
};

/* Validates text then set under the operation's names; false after raising. */
bool checkPair(xstrview text, xstrview set, cstr textOp, cstr setOp)
{
    size_t n, m;
    return utf8CheckedCounts(text, textOp, set, setOp, &n, &m);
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

/* Bytes of well-formed text that are not members, copied to out when kWrite,
 * then terminated; out holds kept + 1 bytes (as measured by the first pass)
 * and is either the text's own start or disjoint from it. Membership moves
 * only the write position, not the control flow, so mixes of members and
 * others do not defeat branch prediction; a member is copied too (and then
 * overwritten) except where it would run past the output's end. */
template <bool kWrite>
size_t keep(xstrview text, const ScalarSet &set, char *out, size_t kept)
{
    const auto *s = reinterpret_cast<const uint8_t *>(text.Data);
    const size_t n = text.Size;
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        for (; i < n && s[i] < 0x80; i++) {
            if constexpr (kWrite)
                out[w] = char(s[i]);
            w += !set.has(s + i, 1);
        }
        if (i == n)
            break;
        size_t len = utf8LeadLength(s[i]);
        bool member = set.has(s + i, len);
        if constexpr (kWrite) {
            if (!member || w + len <= kept)
                for (size_t k = 0; k < len; k++)
                    out[w + k] = char(s[i + k]);
        }
        w += member ? 0 : len;
        i += len;
    }
    if constexpr (kWrite)
        out[w] = 0;
    return w;
}

}  // namespace

extern "C" {

bool tuzUtf8ContainsAny(xstrview text, xstrview set)
{
    if (!checkPair(text, set, "utf8-contains-any-text", "utf8-contains-any-set"))
        return false;
    ScalarSet members(set);
    const auto *s = reinterpret_cast<const uint8_t *>(text.Data);
    for (size_t i = 0, len; i < text.Size; i += len)
        if (members.has(s + i, len = utf8LeadLength(s[i])))
            return true;
    return false;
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
    size_t kept = keep<false>(text, members, nullptr, 0);
    char *out = allocText(kept);
    if (out)
        keep<true>(text, members, out, kept);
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
    size_t count = keep<false>(text, members, nullptr, 0);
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
    keep<true>(text, members, output, count);
    *size = count;
    return true;
}

}  // extern "C"
