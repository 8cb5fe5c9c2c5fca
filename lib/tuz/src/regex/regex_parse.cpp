/* The pattern parser: one left-to-right pass after a strict UTF-8 check,
 * with an explicit stack of open nodes, so nesting never recurses. Each slot
 * of the stack is the open child of the slot below it; atoms concatenate to
 * the right, `|` and `)` pop by precedence (group 3, alternation 2, inline
 * flags 1). Errors carry a constant message and a byte offset. */
#include "core/ascii.h"
#include "regex/regex_syntax.h"

#include "text/charset_internal.h"

#include <cassert>
#include <initializer_list>

namespace tuz::regex {
namespace {

constexpr const char kInvalidUtf8[] = "invalid utf-8 sequence";
constexpr const char kExpectedCloseGroup[] = "expected ')' to close group";
constexpr const char kExpectedSpecial[] =
    "expected 'P', '<', or group flags after special group opener \"(?\"";
constexpr const char kExpectedNamedP[] = "expected '<' after named group opener \"(?P\"";
constexpr const char kExpectedName[] = "expected name followed by '>' for named group";
constexpr const char kNameZero[] = "capture group name contains zero byte";
constexpr const char kFlagNegationTwice[] = "cannot apply flag negation '-' twice";
constexpr const char kExpectedFlags[] = "expected ':', ')', or group flags for special group";
constexpr const char kNameEmpty[] = "capture group name cannot be empty";
constexpr const char kNameDuplicate[] = "duplicate capture group name";
constexpr const char kExtraClose[] = "extra close parenthesis";
constexpr const char kQuantifierEmpty[] = "cannot apply quantifier to empty regex";
constexpr const char kExpectedDigit[] = "expected at least one decimal digit";
constexpr const char kTooManyDigits[] = "too many digits for decimal number";
constexpr const char kExpectedRepeatClose[] = "expected } to end repetition expression";
constexpr const char kExpectedCloseOrComma[] = "expected } or , for repetition expression";
constexpr const char kExpectedUpper[] = "expected upper bound or } to end repetition expression";
constexpr const char kRepeatReversed[] = "repetition lower bound exceeds upper bound";
constexpr const char kUnclosedClass[] = "unclosed character class";
constexpr const char kExpectedClassName[] = "expected character class name";
constexpr const char kExpectedNamedClose[] = "expected closing bracket for named character class";
constexpr const char kExpectedRangeEnd[] =
    "expected ']' or ending character after '-' for character class range expression";
constexpr const char kRangeReversed[] = "character class range is reversed";
constexpr const char kInvalidProperty[] = "invalid Unicode property name";
constexpr const char kExpectedEscape[] = "expected escape sequence";
constexpr const char kInvalidEscape[] = "invalid escape sequence";
constexpr const char kInvalidHex[] = "invalid hex digit";
constexpr const char kExpectedHexOrBracket[] = "expected two hex characters or a bracketed hex literal";
constexpr const char kExpectedSixHex[] = "expected up to six hex characters";
constexpr const char kExpectedOneHex[] = "expected at least one hex character";
constexpr const char kExpectedTwoHex[] = "expected two hex characters";
constexpr const char kOrdinalRange[] = "ordinal value out of range [0, 0x10FFFF]";
constexpr const char kNoAnyByte[] = "cannot use \\C here";
constexpr const char kNoQuote[] = "cannot use \\Q...\\E here";
constexpr const char kNoClass[] = "cannot use a character class here";
constexpr const char kNoAssertion[] = "cannot use an epsilon assertion here";
constexpr const char kExpectedProperty[] =
    "expected one-character property name or bracketed property name for Unicode property escape";
constexpr const char kExpectedPropertyClose[] = "expected '}' to close bracketed property name";
constexpr const char kUnmatchedOpen[] = "unmatched open parenthesis";

constexpr const char kTooComplex[] = "regular expression is too complex";
constexpr const char kRepeatTooLarge[] = "repetition count exceeds maximum";
constexpr const char kNameTooLong[] = "group name exceeds maximum length";

enum class Place { Top, Class, RangeEnd };
enum class EscapeKind { Char, Class, AnyByte, Quote, Assert };

struct Escape {
    EscapeKind Kind;
    uint32_t Value;  // code point, class node or assertion bits
};

using core::hexValue;

bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }

uint32_t nameHash(const void *name, size_t size)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; i++)
        h = (h ^ static_cast<const uint8_t *>(name)[i]) * 16777619u;
    return h;
}

/* Offset of the first byte that makes the pattern ill-formed: the bad lead
 * byte or continuation byte, or the length for a sequence cut off by the end. */
size_t firstInvalidByte(const uint8_t *p, size_t n)
{
    size_t i = utf8FirstError(p, n);
    if (i == TUZ_NPOS)
        return i;
    UtfStep st = decodeUtf8(p + i, n - i);
    if (st.Status == XUTF_MORE)
        return n;
    bool goodLead = p[i] >= 0xC2 && p[i] <= 0xF4;
    return goodLead ? i + st.Length : i;
}

/* Builds an OR chain of class items, nested to the right. */
struct Union {
    uint32_t Head = 0;
    uint32_t TailCell = 0;  // right cell of the last OR, 0 while fewer than two items
};

class Parser {
public:
    Parser(const char *pattern, size_t length, uint32_t flags, const Allocator &alloc, Syntax &out,
           CompileError &error)
        : p_(reinterpret_cast<const uint8_t *>(pattern)), n_(length), flags_(flags), a_(alloc),
          s_(out), err_(error)
    {
    }
    ~Parser()
    {
        stack_.release(a_);
        names_.release(a_);
    }

    int run();

private:
    bool atEnd() const { return pos_ >= n_; }
    uint8_t peek() const { return p_[pos_]; }
    uint32_t read()
    {
        if (p_[pos_] < 0x80)
            return p_[pos_++];
        UtfStep st = decodeUtf8(p_ + pos_, n_ - pos_);
        assert(st.Status == XUTF_OK);
        pos_ += st.Length;
        return st.Scalar;
    }

    bool failAt(int code, const char *message, size_t offset)
    {
        fail_ = code;
        err_.Message = message;
        err_.Offset = offset;
        return false;
    }
    bool syntax(const char *message) { return failAt(kFailSyntax, message, pos_); }
    bool limit(const char *message) { return failAt(kFailLimit, message, 0); }
    bool memory() { return failAt(kFailMemory, nullptr, 0); }

    uint32_t make(std::initializer_list<uint32_t> cells);
    uint32_t &cell(uint32_t i) { return s_.Cells[i]; }
    uint32_t kindOf(uint32_t node) { return cell(node); }
    static int precedence(uint32_t kind)
    {
        return kind == N_GROUP ? 3 : kind == N_ALT ? 2 : kind == N_FLAGS_GROUP ? 1 : 0;
    }
    uint32_t lastChildCell(uint32_t node)
    {
        uint32_t k = kindOf(node);
        assert(k == N_CONCAT || k == N_ALT || k == N_GROUP || k == N_FLAGS_GROUP);
        return k == N_CONCAT || k == N_ALT ? node + 2 : node + 1;
    }
    uint32_t &top() { return stack_[stack_.Size - 1]; }
    void link()
    {
        if (stack_.Size >= 2)
            cell(lastChildCell(stack_[stack_.Size - 2])) = top();
    }
    void setTop(uint32_t node)
    {
        top() = node;
        link();
    }
    bool push(uint32_t node)
    {
        if (!stack_.push(a_, node))
            return memory();
        link();
        return true;
    }
    uint32_t pop() { return stack_[--stack_.Size]; }

    bool addAtom(uint32_t atom);
    bool addChar(uint32_t c);
    bool openGroup();
    bool namedGroup();
    bool startGroup(uint32_t kind, uint32_t set, uint32_t cleared, bool capturing, size_t nameAt,
                    size_t nameSize);
    bool closeGroup();
    bool alternate();
    bool repeat(uint32_t c);
    bool decimal(uint32_t *value);
    bool bracket();
    bool posixClass(Union &items);
    bool escape(Place place, Escape *out);
    bool hexEscape(uint32_t *value);
    bool propertyEscape(bool negate, uint32_t *node);
    bool quote();
    bool addItem(Union &u, uint32_t item);
    bool addRange(Union &u, uint32_t low, uint32_t high);
    bool captureName(size_t at, size_t size);
    bool finish();

    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    uint32_t flags_;
    const Allocator &a_;
    Syntax &s_;
    CompileError &err_;
    int fail_ = 0;
    Buf<uint32_t> stack_;
    Buf<uint32_t> names_;  // open-addressed capture numbers of named groups
    size_t named_ = 0;
};

uint32_t Parser::make(std::initializer_list<uint32_t> cells)
{
    if (s_.Cells.Size >= kTreeLimit) {
        limit(kTooComplex);
        return 0;
    }
    if (!s_.Cells.reserve(a_, s_.Cells.Size + cells.size())) {
        memory();
        return 0;
    }
    uint32_t at = uint32_t(s_.Cells.Size);
    for (uint32_t c : cells)
        s_.Cells.Data[s_.Cells.Size++] = c;
    return at;
}

bool Parser::addAtom(uint32_t atom)
{
    if (!atom)
        return false;
    if (top() == 0) {
        setTop(atom);
        return true;
    }
    uint32_t concat = make({N_CONCAT, top(), atom});
    if (!concat)
        return false;
    setTop(concat);
    return push(atom);
}

bool Parser::addChar(uint32_t c) { return addAtom(make({N_CHAR, c})); }

bool Parser::startGroup(uint32_t kind, uint32_t set, uint32_t cleared, bool capturing, size_t nameAt,
                        size_t nameSize)
{
    uint32_t number = uint32_t(s_.Captures.Size + 1);
    uint32_t node = kind == N_GROUP ? make({N_GROUP, 0, set, cleared, number})
                                    : make({N_FLAGS_GROUP, 0, set, cleared});
    if (!node)
        return false;
    if (capturing) {
        CaptureName entry{0, 0};
        if (nameSize) {
            entry = {s_.Names.Size, nameSize};
            if (!s_.Names.reserve(a_, s_.Names.Size + nameSize + 1))
                return memory();
            memcpy(s_.Names.Data + s_.Names.Size, p_ + nameAt, nameSize);
            s_.Names.Size += nameSize;
            s_.Names.Data[s_.Names.Size++] = 0;
        }
        if (!s_.Captures.push(a_, entry))
            return memory();
    }
    return addAtom(node) && push(0);
}

bool Parser::openGroup()
{
    if (atEnd())
        return syntax(kExpectedCloseGroup);
    if (peek() != '?')
        return startGroup(N_GROUP, 0, 0, true, 0, 0);
    pos_++;
    if (atEnd())
        return syntax(kExpectedSpecial);
    uint32_t c = read();
    if (c == 'P') {
        if (atEnd() || read() != '<')
            return syntax(kExpectedNamedP);
        return namedGroup();
    }
    if (c == '<')
        return namedGroup();
    uint32_t set = 0, cleared = 0;
    bool negated = false;
    for (;;) {
        uint32_t bit = c == 'i' ? kFlagIgnoreCase
                       : c == 'm' ? kFlagMultiline
                       : c == 's' ? kFlagDotAll
                       : c == 'U' ? kFlagUngreedy
                                  : 0;
        if (bit) {
            (negated ? cleared : set) |= bit;
        } else if (c == '-') {
            if (negated)
                return syntax(kFlagNegationTwice);
            negated = true;
        } else if (c == ':') {
            return startGroup(N_GROUP, set | kGroupNonCapturing, cleared, false, 0, 0);
        } else if (c == ')') {
            return startGroup(N_FLAGS_GROUP, set | kGroupNonCapturing, cleared, false, 0, 0);
        } else {
            return syntax(kExpectedFlags);
        }
        if (atEnd())
            return syntax(kExpectedFlags);
        c = read();
    }
}

bool Parser::namedGroup()
{
    size_t start = pos_;
    for (;;) {
        if (atEnd())
            return syntax(kExpectedName);
        uint8_t b = p_[pos_++];
        if (b == '>')
            break;
        if (b == 0)
            return syntax(kNameZero);
    }
    size_t size = pos_ - 1 - start;
    if (size == 0)
        return syntax(kNameEmpty);
    if (size > kGroupNameLimit)
        return limit(kNameTooLong);
    return captureName(start, size) && startGroup(N_GROUP, 0, 0, true, start, size);
}

/* Records the name of the capture about to be added, refusing a duplicate. */
bool Parser::captureName(size_t at, size_t size)
{
    uint32_t hash = nameHash(p_ + at, size);
    if ((named_ + 1) * 2 > names_.Size) {
        Buf<uint32_t> grown;
        size_t cap = names_.Size ? names_.Size * 2 : 16;
        if (!grown.reserve(a_, cap))
            return memory();
        memset(grown.Data, 0, cap * sizeof(uint32_t));
        grown.Size = cap;
        for (size_t i = 0; i < names_.Size; i++) {
            uint32_t number = names_[i];
            if (!number)
                continue;
            const CaptureName &e = s_.Captures[number - 1];
            size_t j = nameHash(s_.Names.Data + e.NameOffset, e.NameSize) & (cap - 1);
            while (grown[j])
                j = (j + 1) & (cap - 1);
            grown[j] = number;
        }
        names_.release(a_);
        names_ = grown;
    }
    size_t mask = names_.Size - 1;
    size_t j = hash & mask;
    for (; names_[j]; j = (j + 1) & mask) {
        const CaptureName &e = s_.Captures[names_[j] - 1];
        if (e.NameSize == size && memcmp(s_.Names.Data + e.NameOffset, p_ + at, size) == 0)
            return syntax(kNameDuplicate);
    }
    names_[j] = uint32_t(s_.Captures.Size + 1);
    named_++;
    return true;
}

bool Parser::closeGroup()
{
    pop();
    while (stack_.Size > 0 && precedence(kindOf(top())) < 3)
        pop();
    if (stack_.Size == 0)
        return syntax(kExtraClose);
    return true;
}

bool Parser::alternate()
{
    uint32_t last = pop();
    while (stack_.Size > 0 && precedence(kindOf(top())) < 2)
        last = pop();
    uint32_t alt = make({N_ALT, last, 0});
    return alt && push(alt) && push(0);
}

bool Parser::decimal(uint32_t *value)
{
    uint32_t v = 0, digits = 0;
    while (!atEnd() && isDigit(peek())) {
        v = v * 10 + (p_[pos_++] - '0');
        if (++digits > 6)
            return syntax(kTooManyDigits);
    }
    if (digits == 0)
        return syntax(kExpectedDigit);
    if (v > kRepeatMax)
        return limit(kRepeatTooLarge);
    *value = v;
    return true;
}

bool Parser::repeat(uint32_t c)
{
    if (top() == 0)
        return syntax(kQuantifierEmpty);
    uint32_t min = 0, max = kRepeatUnbounded;
    if (c == '+') {
        min = 1;
    } else if (c == '?') {
        max = 1;
    } else if (c == '{') {
        if (!decimal(&min))
            return false;
        if (atEnd())
            return syntax(kExpectedCloseOrComma);
        uint32_t d = read();
        if (d == '}') {
            max = min;
        } else if (d == ',') {
            if (atEnd())
                return syntax(kExpectedUpper);
            if (peek() == '}') {
                pos_++;
            } else {
                if (!decimal(&max))
                    return false;
                if (atEnd() || read() != '}')
                    return syntax(kExpectedRepeatClose);
                if (max < min)
                    return syntax(kRepeatReversed);
            }
        } else {
            return syntax(kExpectedCloseOrComma);
        }
    }
    uint32_t kind = N_REPEAT;
    if (!atEnd() && peek() == '?') {
        pos_++;
        kind = N_REPEAT_LAZY;
    }
    uint32_t node = make({kind, top(), min, max});
    if (!node)
        return false;
    setTop(node);
    return true;
}

bool Parser::addItem(Union &u, uint32_t item)
{
    if (!item)
        return false;
    if (!u.Head) {
        u.Head = item;
        return true;
    }
    uint32_t left = u.TailCell ? cell(u.TailCell) : u.Head;
    uint32_t node = make({N_CLASS_OR, left, item});
    if (!node)
        return false;
    if (u.TailCell)
        cell(u.TailCell) = node;
    else
        u.Head = node;
    u.TailCell = node + 2;
    return true;
}

bool Parser::addRange(Union &u, uint32_t low, uint32_t high)
{
    return addItem(u, make({N_CLASS_RANGE, low, high}));
}

bool Parser::posixClass(Union &items)
{
    bool negate = false;
    if (!atEnd() && peek() == '^') {
        pos_++;
        negate = true;
    }
    size_t start = pos_;
    for (;;) {
        if (atEnd())
            return syntax(kExpectedClassName);
        if (p_[pos_++] == ':')
            break;
    }
    size_t size = pos_ - 1 - start;
    if (atEnd() || read() != ']')
        return syntax(kExpectedNamedClose);
    NamedClass named;
    if (!posixClassFind(reinterpret_cast<const char *>(p_ + start), size, &named))
        return syntax(kInvalidProperty);
    uint32_t node = make({N_CLASS_NAMED, named.Id, named.RangeCount});
    if (node && negate)
        node = make({N_CLASS_NOT, node});
    return addItem(items, node);
}

bool Parser::bracket()
{
    bool negate = false;
    if (!atEnd() && peek() == '^') {
        pos_++;
        negate = true;
    }
    Union items;
    for (bool first = true;; first = false) {
        if (atEnd())
            return syntax(kUnclosedClass);
        uint32_t c = read();
        if (c == ']' && !first)
            break;
        if (c == '\\') {
            Escape e;
            if (!escape(Place::Class, &e))
                return false;
            if (e.Kind == EscapeKind::Class) {
                if (!addItem(items, e.Value))
                    return false;
                continue;
            }
            c = e.Value;
        } else if (c == '[' && !atEnd() && peek() == ':') {
            pos_++;
            if (!posixClass(items))
                return false;
            continue;
        }
        uint32_t high = c;
        if (!atEnd() && peek() == '-') {
            pos_++;
            if (atEnd())
                return syntax(kExpectedRangeEnd);
            uint32_t d = read();
            if (d == ']') {
                if (!addRange(items, c, c) || !addRange(items, '-', '-'))
                    return false;
                break;
            }
            if (d == '\\') {
                Escape e;
                if (!escape(Place::RangeEnd, &e))
                    return false;
                d = e.Value;
            }
            if (d < c)
                return syntax(kRangeReversed);
            high = d;
        }
        if (!addRange(items, c, high))
            return false;
    }
    uint32_t node = items.Head;
    if (negate)
        node = make({N_CLASS_NOT, node});
    return addAtom(node);
}

bool Parser::hexEscape(uint32_t *value)
{
    if (atEnd())
        return syntax(kExpectedHexOrBracket);
    uint32_t c = read();
    if (c != '{') {
        int hi = hexValue(c);
        if (hi < 0)
            return syntax(kInvalidHex);
        if (atEnd())
            return syntax(kExpectedTwoHex);
        int lo = hexValue(read());
        if (lo < 0)
            return syntax(kInvalidHex);
        *value = uint32_t(hi * 16 + lo);
        return true;
    }
    uint32_t v = 0;
    for (int digits = 0;;) {
        if (atEnd())
            return syntax(kExpectedSixHex);
        uint32_t d = read();
        if (d == '}') {
            if (digits == 0)
                return syntax(kExpectedOneHex);
            break;
        }
        int h = hexValue(d);
        if (h < 0)
            return syntax(kInvalidHex);
        if (++digits > 6)
            return syntax(kExpectedSixHex);
        v = v * 16 + uint32_t(h);
    }
    if (v > 0x10FFFF)
        return syntax(kOrdinalRange);
    *value = v;
    return true;
}

bool Parser::propertyEscape(bool negate, uint32_t *node)
{
    if (atEnd())
        return syntax(kExpectedProperty);
    size_t start = pos_;
    size_t size;
    if (read() == '{') {
        start = pos_;
        for (;;) {
            if (atEnd())
                return syntax(kExpectedPropertyClose);
            if (p_[pos_++] == '}')
                break;
        }
        size = pos_ - 1 - start;
    } else {
        size = pos_ - start;
    }
    NamedClass entries[8];
    size_t count = unicodeClassFind(reinterpret_cast<const char *>(p_ + start), size, entries);
    if (count == 0)
        return syntax(kInvalidProperty);
    Union chain;
    for (size_t i = 0; i < count; i++) {
        if (!addItem(chain, make({N_CLASS_NAMED, entries[i].Id, entries[i].RangeCount})))
            return false;
    }
    *node = negate ? make({N_CLASS_NOT, chain.Head}) : chain.Head;
    return *node != 0;
}

bool Parser::escape(Place place, Escape *out)
{
    if (atEnd())
        return syntax(kExpectedEscape);
    uint32_t c = read();
    Escape e{EscapeKind::Char, 0};
    switch (c) {
    case 'a': e.Value = 0x07; break;
    case 'f': e.Value = 0x0C; break;
    case 'n': e.Value = 0x0A; break;
    case 'r': e.Value = 0x0D; break;
    case 't': e.Value = 0x09; break;
    case 'v': e.Value = 0x0B; break;
    case '$': case '(': case ')': case '*': case '+': case '-': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        e.Value = c;
        break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        e.Value = c - '0';
        for (int i = 0; i < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; i++)
            e.Value = e.Value * 8 + (p_[pos_++] - '0');
        break;
    case 'x':
        if (!hexEscape(&e.Value))
            return false;
        break;
    case 'C': e.Kind = EscapeKind::AnyByte; break;
    case 'Q': e.Kind = EscapeKind::Quote; break;
    case 'd': case 's': case 'w': case 'D': case 'S': case 'W': {
        NamedClass named = perlClass(char(c | 0x20));
        e.Kind = EscapeKind::Class;
        e.Value = make({N_CLASS_NAMED, named.Id, named.RangeCount});
        if (e.Value && c < 'a')
            e.Value = make({N_CLASS_NOT, e.Value});
        if (!e.Value)
            return false;
        break;
    }
    case 'p': case 'P':
        e.Kind = EscapeKind::Class;
        if (!propertyEscape(c == 'P', &e.Value))
            return false;
        break;
    case 'A': e = {EscapeKind::Assert, kAssertTextBegin}; break;
    case 'z': e = {EscapeKind::Assert, kAssertTextEnd}; break;
    case 'b': e = {EscapeKind::Assert, kAssertWord}; break;
    case 'B': e = {EscapeKind::Assert, kAssertNotWord}; break;
    default: return syntax(kInvalidEscape);
    }
    if (place != Place::Top) {
        switch (e.Kind) {
        case EscapeKind::Char: break;
        case EscapeKind::Class:
            if (place == Place::RangeEnd)
                return syntax(kNoClass);
            break;
        case EscapeKind::AnyByte: return syntax(kNoAnyByte);
        case EscapeKind::Quote: return syntax(kNoQuote);
        case EscapeKind::Assert: return syntax(kNoAssertion);
        }
    }
    *out = e;
    return true;
}

/* \Q...\E at top level: literal characters up to \E or the end; a doubled
 * backslash stands for one, a lone one is literal. */
bool Parser::quote()
{
    while (!atEnd()) {
        uint32_t c = read();
        if (c == '\\' && !atEnd()) {
            if (peek() == 'E') {
                pos_++;
                return true;
            }
            if (peek() == '\\')
                pos_++;
        }
        if (!addChar(c))
            return false;
    }
    return true;
}

bool Parser::finish()
{
    uint32_t root = stack_[0];
    pop();
    while (stack_.Size > 0) {
        if (kindOf(pop()) == N_GROUP)
            return failAt(kFailSyntax, kUnmatchedOpen, n_);
    }
    s_.Root = make({N_GROUP, root, flags_ | kGroupExpression, 0, 0});
    return s_.Root != 0;
}

int Parser::run()
{
    size_t bad = firstInvalidByte(p_, n_);
    if (bad != TUZ_NPOS) {
        failAt(kFailSyntax, kInvalidUtf8, bad);
        return fail_;
    }
    // Cell 0 is the empty node.
    if (!s_.Cells.push(a_, N_EMPTY) || !push(0)) {
        memory();
        return fail_;
    }
    bool ok = true;
    while (ok && !atEnd()) {
        uint32_t c = read();
        switch (c) {
        case '(': ok = openGroup(); break;
        case ')': ok = closeGroup(); break;
        case '|': ok = alternate(); break;
        case '*': case '+': case '?': case '{': ok = repeat(c); break;
        case '.': ok = addAtom(make({N_ANY_CHAR})); break;
        case '[': ok = bracket(); break;
        case '^': ok = addAtom(make({N_ASSERT, kAssertLineBegin})); break;
        case '$': ok = addAtom(make({N_ASSERT, kAssertLineEnd})); break;
        case '\\': {
            Escape e;
            ok = escape(Place::Top, &e);
            if (!ok)
                break;
            switch (e.Kind) {
            case EscapeKind::Char: ok = addChar(e.Value); break;
            case EscapeKind::Class: ok = addAtom(e.Value); break;
            case EscapeKind::AnyByte: ok = addAtom(make({N_ANY_BYTE})); break;
            case EscapeKind::Quote: ok = quote(); break;
            case EscapeKind::Assert: ok = addAtom(make({N_ASSERT, e.Value})); break;
            }
            break;
        }
        default: ok = addChar(c); break;
        }
    }
    if (ok)
        ok = finish();
    return ok ? 0 : fail_;
}

}  // namespace

int parse(const char *pattern, size_t length, uint32_t flags, const Allocator &alloc, Syntax *out,
          CompileError *error)
{
    *out = Syntax{};
    int rc;
    {
        Parser parser(pattern, length, flags, alloc, *out, *error);
        rc = parser.run();
    }
    if (rc != 0)
        syntaxFree(out, alloc);
    return rc;
}

void syntaxFree(Syntax *syntax, const Allocator &alloc)
{
    syntax->Cells.release(alloc);
    syntax->Captures.release(alloc);
    syntax->Names.release(alloc);
    syntax->Root = 0;
}

}  // namespace tuz::regex
