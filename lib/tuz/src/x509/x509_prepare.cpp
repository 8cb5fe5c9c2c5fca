/* RFC 4518 preparation of one DirectoryString value and the comparison of two
 * prepared values. Code points are transcoded, mapped and decomposed in one
 * pass into a growable array, then reordered and composed in place and
 * checked against the prohibited ranges. All-ASCII values skip every step
 * but the PrintableString check: their mapping is a byte table. */
#include <cassert>

#include "core/ascii.h"
#include "text/charset_internal.h"
#include "x509/x509_prepare.h"

namespace tuz::x509 {

namespace {

// Turns a DirectoryString into a form in which names can be compared, and compares two such forms.
// prepare yields either a view of the original ASCII bytes or a view of the code points it built
// in the caller's Points. The ASCII form is still unmapped: SpaceReader maps it while
// preparedEqual reads, so both forms give the same kind of sequence. The Unicode steps look up
// packed, sorted tables through lowerBound. A Prepared owns nothing, so the value or Points behind
// it must stay alive and unchanged while it is used.
constexpr cstr kTooLarge = "prepared X.509 Name is too large";
constexpr cstr kNoMemory = "X.509 Name preparation allocation failed";
constexpr GrowthErrors kPointErrors{kTooLarge, kNoMemory};

// Lies above the last Unicode code point, so it cannot be mistaken for a mapped one.
constexpr uint32_t kRemoved = UINT32_MAX;

// The count is 19 leading consonants times 21 vowels times 28 trailing forms, 11172. kJamoT is one
// below the first trailing consonant, because trailing index 0 means there is none.
constexpr uint32_t kHangulBase = 0xAC00, kHangulCount = 11172, kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7;
constexpr uint32_t kVowels = 21, kTrailing = 28;

/* RFC 4518 2.2 for ASCII octets: controls removed, the whitespace ones are
 * spaces, letters folded. */
struct AsciiMap {
    // A zero entry means the octet is removed. That is unambiguous, because NUL is itself among
    // the removed ones.
    uint8_t to[128];
    constexpr AsciiMap() : to()
    {
        for (int c = 0; c < 128; ++c)
            to[c] = uint8_t(core::asciiLower(c));
        // The order of the loops matters: this one clears all low controls and the next puts
        // spaces back for 0x09 to 0x0D. Swapped, the whitespace controls would vanish and join the
        // words around them.
        for (int c = 0; c <= 0x1F; ++c)
            to[c] = 0;
        for (int c = 0x09; c <= 0x0D; ++c)
            to[c] = ' ';
        to[0x7F] = 0;
    }
};
constexpr AsciiMap kAscii;

bool printable(uint8_t c)
{
    // The length 12 leaves out the terminating NUL of the literal, so a zero byte is not accepted
    // as printable.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::memchr(" '()+,-./:=?", c, 12) != nullptr;
}

/* RFC 4518 2.2: kRemoved for the code points mapped to nothing, U+0020 for
 * the ones mapped to SPACE, c itself otherwise (case folding comes after). */
uint32_t mapSpecial(uint32_t c)
{
    if (c < 0x80)
        return kAscii.to[c] ? kAscii.to[c] : kRemoved;
    // Of the controls from 0x80 to 0x9F only 0x85, the next-line control, becomes a space; the
    // others are removed.
    if (c <= 0x9F)
        return c == 0x85 ? 0x20 : kRemoved;
    switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return 0x20;
    case 0x00AD: case 0x034F: case 0x06DD: case 0x070F: case 0x1806: case 0xFEFF: case 0xE0001:
        return kRemoved;
    default:
        break;
    }
    if (c >= 0x2000 && c <= 0x200A)
        return 0x20;
    if ((c >= 0x180B && c <= 0x180E) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2063) || (c >= 0x206A && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
        (c >= 0xFFF9 && c <= 0xFFFC) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0020 && c <= 0xE007F))
        return kRemoved;
    return c;
}

/* Appends c fully decomposed (compatibility and Hangul). */
bool appendDecomposed(uint32_t c, Points &points)
{
    // Code points below 0xA0 have no decomposition, so they skip the table.
    if (c < 0xA0)
        return points.push(c, kPointErrors);
    if (c >= kHangulBase && c < kHangulBase + kHangulCount) {
        // Hangul syllables are split by arithmetic, not by table. For U+D55C, s is 10588 and t is
        // 4, which gives U+1112, U+1161 and U+11AB.
        uint32_t s = c - kHangulBase, t = s % kTrailing;
        // Room for the longest result is made first, so the appends below cannot fail halfway
        // through a syllable.
        if (!points.reserve(3, kPointErrors))
            return false;
        points.append(kJamoL + s / (kVowels * kTrailing));
        points.append(kJamoV + (s % (kVowels * kTrailing)) / kTrailing);
        if (t)
            points.append(kJamoT + t);
        return true;
    }
    Expansion e = lookup(tables::prepareTables().decomposition, c);
    // No table entry means the code point stands for itself.
    if (e.count == 0)
        return points.push(c, kPointErrors);
    if (!points.reserve(e.count, kPointErrors))
        return false;
    for (uint32_t i = 0; i < e.count; ++i)
        points.append(e[i]);
    return true;
}

/* Steps 3 and 4 for one transcoded code point. */
bool appendMapped(uint32_t c, Points &points)
{
    c = mapSpecial(c);
    if (c == kRemoved)
        return true;
    // ASCII letters were already lowered by mapSpecial, so only other code points need the fold
    // table.
    Expansion folded = c < 0x80 ? Expansion{} : lookup(tables::prepareTables().fold, c);
    if (folded.count == 0)
        return appendDecomposed(c, points);
    // Folding can yield several code points, and each must be decomposed in turn, since a folded
    // one may still be composite.
    for (uint32_t i = 0; i < folded.count; ++i)
        if (!appendDecomposed(folded[i], points))
            return false;
    return true;
}

/* Stable insertion sort of each run of non-starters by combining class. */
void reorder(Points &points)
{
    uint32_t *p = points.data();
    for (size_t i = 1; i < points.size(); ++i) {
        uint32_t c = p[i];
        uint8_t cc = combiningClass(c);
        if (cc == 0)
            continue;
        size_t j = i;
        // A starter has class 0, which is never greater than cc, so marks do not move across it.
        // Equal classes also stop the loop, which keeps their order. Marks of classes 230 and 220
        // after a letter become 220 and 230.
        while (j > 0 && combiningClass(p[j - 1]) > cc) {
            p[j] = p[j - 1];
            --j;
        }
        p[j] = c;
    }
}

// Joins a leading consonant with a vowel, or a syllable without trailing consonant with one.
// U+1100 and U+1161 give U+AC00, and that with U+11A8 gives U+AC01. The result 0 means the pair
// does not compose.
uint32_t composeHangul(uint32_t first, uint32_t second)
{
    if (first >= kJamoL && first < kJamoL + 19 && second >= kJamoV && second < kJamoV + kVowels)
        return kHangulBase + ((first - kJamoL) * kVowels + (second - kJamoV)) * kTrailing;
    // A remainder of 0 means the syllable has no trailing consonant yet; without this test a
    // second one could be added and give a different syllable.
    if (first >= kHangulBase && first < kHangulBase + kHangulCount && (first - kHangulBase) % kTrailing == 0 &&
        second > kJamoT && second < kJamoT + kTrailing)
        return first + (second - kJamoT);
    return 0;
}

/* Canonical composition in place: each code point joins the last starter
 * unless a code point between them blocks it. */
void recompose(Points &points)
{
    size_t n = points.size();
    if (n < 2)
        return;
    uint32_t *p = points.data();
    // starter is the position that later marks may join, and out is the next place to write. out
    // never passes i, so nothing unread is overwritten.
    size_t starter = 0, out = 1;
    int last = combiningClass(p[0]) ? 256 : 0; // a leading non-starter blocks everything after it
    for (size_t i = 1; i < n; ++i) {
        uint32_t c = p[i];
        int cc = combiningClass(c);
        // last is the class of the latest code point kept. Zero means it is the starter itself, so
        // nothing lies between; a smaller class does not block. After a kept mark of class 220 one
        // of 230 may still join, but a second of class 230 after a kept 230 may not.
        if (last < cc || last == 0) {
            uint32_t composite = composeHangul(p[starter], c);
            if (!composite)
                composite = compose(p[starter], c);
            if (composite) {
                p[starter] = composite;
                // A joined code point is not kept, so last stays as it was and the mark blocks
                // nothing after it.
                continue;
            }
        }
        // Set before the write below, so starter is the index at which this code point is about to
        // be stored.
        if (cc == 0)
            starter = out;
        last = cc;
        p[out++] = c;
    }
    points.resize(out);
}

bool raise(const Context &context, xerrkind kind, cstr message, const uint8_t *at)
{
    return raiseAt(context, kind, X509_ERROR_NAME, message, at);
}

/* Steps 2 to 4: every code point of the value, mapped and decomposed. */
bool transcode(const Context &context, const xasn1tag &tag, xbytesview value, const uint8_t *at, Points &points)
{
    // Each branch decodes one string type and feeds its code points to appendMapped. On failure
    // points may hold part of the value, which does no harm because prepare clears it before each
    // use.
    const uint8_t *s = value.Data;
    size_t n = value.Size;
    switch (tag.Number) {
    case XASN1_UTF8_STRING:
        for (size_t i = 0; i < n;) {
            UtfStep step = decodeUtf8(s + i, n - i);
            if (step.Status != XUTF_OK)
                return raise(context, XERR_PROTOCOL, "DirectoryString contains invalid UTF-8", at);
            if (!appendMapped(step.Scalar, points))
                return false;
            // The decoder reports how many bytes it used, and i moves by that much only after the
            // status was found good.
            i += step.Length;
        }
        return true;
    case XASN1_PRINTABLE_STRING:
    case XASN1_TELETEX_STRING:
        for (size_t i = 0; i < n; ++i) {
            if (tag.Number == XASN1_PRINTABLE_STRING && !printable(s[i]))
                return raise(context, XERR_PROTOCOL, "DirectoryString contains an invalid PrintableString character",
                             at);
            // Bytes from 0x80 up have no single agreed meaning in this type, so they are reported
            // as unsupported rather than guessed at.
            if (s[i] >= 0x80)
                return raise(context, XERR_UNSUPPORTED, "non-ASCII TeletexString mapping is implementation-defined",
                             at);
            if (!appendMapped(s[i], points))
                return false;
        }
        return true;
    case XASN1_BMP_STRING:
        // Checked before the loop, which reads s[i + 1] and would otherwise run past an odd
        // length.
        if (n % 2)
            return raise(context, XERR_PROTOCOL, "BMPString has an incomplete code unit", at);
        for (size_t i = 0; i < n; i += 2) {
            uint32_t c = (uint32_t)s[i] << 8 | s[i + 1];
            // BMPString has no surrogate pairs, so a surrogate cannot be half of a larger code
            // point and is an error by itself.
            if (c >= 0xD800 && c <= 0xDFFF)
                return raise(context, XERR_PROTOCOL, "BMPString contains a surrogate", at);
            if (!appendMapped(c, points))
                return false;
        }
        return true;
    default: // UniversalString
        // The loop reads four bytes at a time, most significant first, so a length that is not a
        // multiple of four must be refused beforehand.
        if (n % 4)
            return raise(context, XERR_PROTOCOL, "UniversalString has an incomplete code unit", at);
        for (size_t i = 0; i < n; i += 4) {
            uint32_t c = (uint32_t)s[i] << 24 | (uint32_t)s[i + 1] << 16 | (uint32_t)s[i + 2] << 8 | s[i + 3];
            if (!isScalar(c))
                return raise(context, XERR_PROTOCOL, "UniversalString contains an invalid Unicode scalar", at);
            if (!appendMapped(c, points))
                return false;
        }
        return true;
    }
}

/* Reads a prepared value with RFC 4518 2.6.1 applied: leading and trailing
 * spaces dropped, each inner run of spaces one separator. Two values are equal
 * exactly when their readers yield the same sequence. */
class SpaceReader {
public:
    explicit SpaceReader(const Prepared &p) : p_(p) {}
    // Outside the Unicode range, so the end of one value cannot match a code point of the other.
    static constexpr uint32_t kEnd = UINT32_MAX;
    uint32_t next()
    {
        for (;;) {
            if (i_ == p_.size)
                return kEnd;
            // The mapping has 128 entries, which suffices because prepare fills ascii only when
            // all bytes are below 0x80.
            uint32_t c = p_.ascii ? kAscii.to[p_.ascii[i_]] : p_.points[i_];
            if (c == 0) { // removed by the ASCII mapping
                ++i_;
                continue;
            }
            if (c == 0x20 && !markFollows()) {
                // A space is not returned at once but remembered, and only if a word came before
                // it. That drops leading spaces; trailing ones vanish because the end is tested
                // before a pending gap. For two spaces, a, two spaces, b and a space, the reader
                // yields a, one space, b and the end.
                gap_ = word_;
                ++i_;
                continue;
            }
            // Returns the pending separator without moving i_, so the next call reads the same
            // code point again and returns it.
            if (gap_) {
                gap_ = false;
                return 0x20;
            }
            word_ = true;
            ++i_;
            return c;
        }
    }

private:
    // A space followed by a combining mark carries that mark, so it counts as a character and not
    // as a separator. The ASCII form has no marks, and the 0x300 test avoids most table searches.
    bool markFollows() const
    {
        return !p_.ascii && i_ + 1 < p_.size && p_.points[i_ + 1] >= 0x300 &&
               inRanges(tables::prepareTables().combiningMarks, p_.points[i_ + 1]);
    }
    const Prepared &p_;
    size_t i_ = 0;
    // Set once a code point has been returned, so that later spaces count as inner ones.
    bool word_ = false;
    bool gap_ = false;
};

// Binary search for the first entry whose key, the bits above shift, is not below the given key;
// the result is count when there is none. The entries must be sorted by that key. Callers have to
// test for count before they read the entry.
template <class Entry>
size_t lowerBound(const Entry *entries, size_t count, uint64_t key, unsigned shift)
{
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((uint64_t)(entries[mid] >> shift) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

// An index entry holds the code point from bit 43 up, then a 5-bit field of at most 31, then a
// 38-bit field. A code point without an entry gives a count of 0, which callers read as no change.
Expansion lookup(const tables::Mapping &table, uint32_t c)
{
    size_t i = lowerBound(table.index, table.count, c, 43);
    if (i == table.count || table.index[i] >> 43 != c)
        return Expansion{table.pool, 0, 0};
    uint64_t e = table.index[i];
    return Expansion{table.pool, (uint32_t)(e & ((1ull << 38) - 1)), (uint32_t)(e >> 38) & 31};
}

// An entry is the code point shifted left by 8 with the class in the low byte: 0x301E6 would be
// U+0301 with class 230. Code points without an entry have class 0 and act as starters.
uint8_t combiningClass(uint32_t c)
{
    if (c < 0x300)
        return 0;
    const tables::Classes &t = tables::prepareTables().combiningClass;
    size_t i = lowerBound(t.entries, t.count, c, 8);
    return i < t.count && t.entries[i] >> 8 == c ? (uint8_t)t.entries[i] : 0;
}

uint32_t compose(uint32_t first, uint32_t second)
{
    const tables::Pairs &t = tables::prepareTables().composition;
    // Both code points fit in 21 bits, so the pair takes 42. An entry adds the composite in
    // another 21 and still fits in 64 bits. A result of 0 means there is no such pair.
    uint64_t key = (uint64_t)first << 21 | second;
    size_t i = lowerBound(t.entries, t.count, key, 21);
    return i < t.count && t.entries[i] >> 21 == key ? (uint32_t)(t.entries[i] & 0x1FFFFF) : 0;
}

bool inRanges(const tables::Ranges &ranges, uint32_t c)
{
    // The last range starting at or below c.
    size_t i = lowerBound(ranges.entries, ranges.count, (uint64_t)c + 1, 21);
    // An entry holds the first code point above bit 21 and the last, inclusive, below it.
    // Searching for c + 1 finds the first range starting after c, so the one before it is the only
    // candidate. This needs sorted ranges that do not overlap.
    return i > 0 && (ranges.entries[i - 1] & 0x1FFFFF) >= c;
}

// Doubles the capacity until it covers need: from 16 with a need of 50 it goes to 32, then 64. It
// returns false, with *out untouched, when the doubling or the size in bytes would overflow.
bool growCapacity(size_t capacity, size_t need, size_t element, size_t *out)
{
    // Doubling zero would never reach need, and an element size of zero would divide by zero
    // below.
    assert(capacity > 0 && element > 0);
    while (capacity < need) {
        if (capacity > SIZE_MAX / 2)
            return false;
        capacity *= 2;
    }
    if (capacity > SIZE_MAX / element)
        return false;
    *out = capacity;
    return true;
}

// Tests the tag only. prepare checks class and form again but not the number, and transcode takes
// a number without a case for UniversalString, so prepare expects a tag this function accepts.
bool isDirectoryString(const xasn1tag &tag)
{
    if (tag.Class != XASN1_UNIVERSAL || tag.Constructed)
        return false;
    switch (tag.Number) {
    case XASN1_UTF8_STRING:
    case XASN1_PRINTABLE_STRING:
    case XASN1_TELETEX_STRING:
    case XASN1_UNIVERSAL_STRING:
    case XASN1_BMP_STRING:
        return true;
    default:
        return false;
    }
}

bool prepare(const Context &context, const xasn1tag &tag, xbytesview value, const uint8_t *at, Points &points,
             Prepared *out)
{
    if (tag.Class != XASN1_UNIVERSAL || tag.Constructed)
        return raise(context, XERR_PROTOCOL, "DirectoryString must use a primitive universal tag", at);
    if (value.Size == 0)
        return raise(context, XERR_PROTOCOL, "DirectoryString must not be empty", at);
    // In the two wide types one byte is not one character, so a byte test for ASCII would say
    // nothing about them.
    if (tag.Number != XASN1_BMP_STRING && tag.Number != XASN1_UNIVERSAL_STRING) {
        bool ascii = true, valid = true;
        for (size_t i = 0; i < value.Size; ++i) {
            ascii &= value.Data[i] < 0x80;
            valid &= tag.Number != XASN1_PRINTABLE_STRING || printable(value.Data[i]);
        }
        // An ASCII value with a bad PrintableString character is not refused here; it goes on to
        // transcode, which meets the character again and raises the error.
        if (ascii && valid) {
            *out = Prepared{value.Data, nullptr, value.Size};
            return true;
        }
    }
    // The array is reused between calls, so preparing another value with the same Points
    // overwrites the earlier result. Two values to be compared need an array each.
    points.clear();
    if (!transcode(context, tag, value, at, points))
        return false;
    // Marks must be in class order before composition, because recompose decides from the order of
    // classes whether a mark is blocked.
    reorder(points);
    recompose(points);
    // The check looks at the composed result, so a code point that mapping removed does not count.
    // Those below 0xA0 skip the table search.
    for (size_t i = 0; i < points.size(); ++i)
        if (points[i] >= 0xA0 && inRanges(tables::prepareTables().prohibited, points[i]))
            return raise(context, XERR_PROTOCOL, "DirectoryString contains a prohibited Unicode code point", at);
    *out = Prepared{nullptr, points.data(), points.size()};
    return true;
}

bool preparedEqual(const Prepared &a, const Prepared &b)
{
    // A shortcut for identical bytes, the common case. Values that fail it can still be equal,
    // such as two that differ only in case or in the number of inner spaces.
    if (a.ascii && b.ascii && a.size == b.size && std::memcmp(a.ascii, b.ascii, a.size) == 0)
        return true;
    SpaceReader left(a), right(b);
    for (;;) {
        uint32_t c = left.next();
        // Both readers advance together. If one value ends first, its end mark differs from the
        // other's code point and the result is false; two values with nothing left after mapping
        // are equal.
        if (c != right.next())
            return false;
        if (c == SpaceReader::kEnd)
            return true;
    }
}

}  // namespace tuz::x509
