/* The built-in classes of the pattern language: the ASCII Perl classes of
 * \d \s \w, the fifteen POSIX names of [[:name:]] and the Unicode scripts and
 * general categories of \p (the shared Unicode 15.1 data), with the seven
 * one-letter category groups as unions of their two-letter members. */
#include "regex/regex_syntax.h"

#include <cassert>

namespace tuz::regex {
namespace {

using Ranges = const uint32_t (*)[2];

constexpr uint32_t kDigit[][2] = {{0x30, 0x39}};
constexpr uint32_t kSpace[][2] = {{0x09, 0x0A}, {0x0C, 0x0D}, {0x20, 0x20}};
constexpr uint32_t kWord[][2] = {{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F}, {0x61, 0x7A}};
constexpr uint32_t kAlnum[][2] = {{0x30, 0x39}, {0x41, 0x5A}, {0x61, 0x7A}};
constexpr uint32_t kAlpha[][2] = {{0x41, 0x5A}, {0x61, 0x7A}};
constexpr uint32_t kAscii[][2] = {{0x00, 0x7F}};
constexpr uint32_t kBlank[][2] = {{0x09, 0x09}, {0x20, 0x20}};
constexpr uint32_t kCntrl[][2] = {{0x00, 0x1F}, {0x7F, 0x7F}};
constexpr uint32_t kGraph[][2] = {{0x21, 0x7E}};
constexpr uint32_t kLower[][2] = {{0x61, 0x7A}};
constexpr uint32_t kPrint[][2] = {{0x20, 0x7E}};
constexpr uint32_t kPunct[][2] = {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}};
constexpr uint32_t kPosixSpace[][2] = {{0x09, 0x0D}, {0x20, 0x20}};
constexpr uint32_t kUpper[][2] = {{0x41, 0x5A}};
constexpr uint32_t kXdigit[][2] = {{0x30, 0x39}, {0x41, 0x46}, {0x61, 0x66}};

struct FixedClass {
    const char *Name;
    Ranges Table;
    uint32_t Count;
};

template <size_t N>
constexpr FixedClass fixed(const char *name, const uint32_t (&table)[N][2])
{
    return {name, table, uint32_t(N)};
}

// Ids 0-2: the Perl classes; 3-17: the POSIX names, sorted.
constexpr FixedClass kFixed[] = {
    fixed("d", kDigit),         fixed("s", kSpace),        fixed("w", kWord),
    fixed("alnum", kAlnum),     fixed("alpha", kAlpha),    fixed("ascii", kAscii),
    fixed("blank", kBlank),     fixed("cntrl", kCntrl),    fixed("digit", kDigit),
    fixed("graph", kGraph),     fixed("lower", kLower),    fixed("perl_space", kSpace),
    fixed("print", kPrint),     fixed("punct", kPunct),    fixed("space", kPosixSpace),
    fixed("upper", kUpper),     fixed("word", kWord),      fixed("xdigit", kXdigit),
};
constexpr uint32_t kPosixFirst = 3;
constexpr uint32_t kUnicodeFirst = uint32_t(sizeof kFixed / sizeof kFixed[0]);

struct Group {
    char Letter;
    const char *Members[7];
};

constexpr Group kGroups[] = {
    {'C', {"Cc", "Cf", "Cs", "Co"}},
    {'L', {"Lu", "Ll", "Lo", "Lt", "Lm"}},
    {'M', {"Mn", "Me", "Mc"}},
    {'N', {"Nd", "No", "Nl"}},
    {'P', {"Po", "Ps", "Pe", "Pd", "Pc", "Pi", "Pf"}},
    {'S', {"Sc", "Sm", "Sk", "So"}},
    {'Z', {"Zs", "Zl", "Zp"}},
};

bool unicodeEntry(const char *name, size_t size, NamedClass *out)
{
    const unicode::Property *p = unicode::propertyFind(name, size);
    if (!p)
        return false;
    *out = {kUnicodeFirst + uint32_t(p - unicode::kProperties), p->RangeCount};
    return true;
}

}  // namespace

NamedClass perlClass(char letter)
{
    uint32_t id = letter == 'd' ? 0 : letter == 's' ? 1 : 2;
    return {id, kFixed[id].Count};
}

bool posixClassFind(const char *name, size_t size, NamedClass *out)
{
    for (uint32_t id = kPosixFirst; id < kUnicodeFirst; id++) {
        const char *n = kFixed[id].Name;
        if (strlen(n) == size && memcmp(n, name, size) == 0) {
            *out = {id, kFixed[id].Count};
            return true;
        }
    }
    return false;
}

size_t unicodeClassFind(const char *name, size_t size, NamedClass out[8])
{
    if (size == 1) {
        for (const Group &g : kGroups) {
            if (g.Letter != name[0])
                continue;
            size_t n = 0;
            for (const char *member : g.Members) {
                if (!member)
                    break;
                bool found = unicodeEntry(member, 2, &out[n++]);
                assert(found);
                (void)found;
            }
            return n;
        }
    }
    return unicodeEntry(name, size, out) ? 1 : 0;
}

NamedRanges::NamedRanges(uint32_t id)
{
    if (id < kUnicodeFirst) {
        fixed_ = kFixed[id].Table;
        left_ = kFixed[id].Count;
    } else {
        unicode_ = unicode::RangeReader(unicode::kProperties[id - kUnicodeFirst]);
    }
}

bool NamedRanges::next(uint32_t *low, uint32_t *high)
{
    if (!fixed_)
        return unicode_.next(low, high);
    if (left_ == 0)
        return false;
    *low = fixed_[0][0];
    *high = fixed_[0][1];
    fixed_++;
    left_--;
    return true;
}

}  // namespace tuz::regex
