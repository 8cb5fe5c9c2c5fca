/* Internal half of the HTTP syntax modules: the byte classes, unaligned record
 * access, the argument and writer-output contract every function shares, the
 * raw readers the public functions wrap (they report failure without raising,
 * so that validation passes and later modules can reuse them), and the walk
 * over same-name fields behind the field-token cursor and the member-list
 * cursors of Upgrade, Expect and TE. */
#ifndef TUZ_HTTP_INTERNAL_H
#define TUZ_HTTP_INTERNAL_H

#include <tuz/http.h>
#include <tuz/memory.h>

#include "core/error_internal.h"

#include <cstring>
#include <initializer_list>

namespace tuz::http {

/* ---- Byte classes ---- */

enum : uint16_t {
    kBlank = 0x001,      // SP, HTAB
    kTchar = 0x002,      // token characters
    kFieldByte = 0x004,  // HTAB, SP..0x7E, 0x80..0xFF (also the quoted-pair byte)
    kQdtext = 0x008,     // field bytes except '"' and '\'
    kUnreserved = 0x010, // ALPHA DIGIT - . _ ~
    kSubDelim = 0x020,   // ! $ & ' ( ) * + , ; =
    kHex = 0x040,
    kDigit = 0x080,
    kAlpha = 0x100,
    kScheme = 0x200, // ALPHA DIGIT + - .
    kPath = 0x400,   // unreserved, sub-delims, ':', '@', '/'
    kQuery = 0x800,  // path bytes and '?'
    kGap = 0x1000,   // SP, HTAB and ',': what separates list members
};

constexpr bool inSet(const char *set, int c)
{
    for (; *set; ++set)
        if (*set == c)
            return true;
    return false;
}

struct ByteClasses {
    uint16_t v[256];
    constexpr ByteClasses() : v()
    {
        for (int c = 0; c < 256; ++c) {
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            uint16_t m = 0;
            if (c == ' ' || c == '\t')
                m |= kBlank;
            if (alpha || digit || inSet("!#$%&'*+-.^_`|~", c))
                m |= kTchar;
            if (c == '\t' || (c >= 0x20 && c != 0x7F))
                m |= kFieldByte;
            if ((m & kFieldByte) && c != '"' && c != '\\')
                m |= kQdtext;
            if (alpha || digit || c == '-' || c == '.' || c == '_' || c == '~')
                m |= kUnreserved;
            if (inSet("!$&'()*+,;=", c))
                m |= kSubDelim;
            if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                m |= kHex;
            if (digit)
                m |= kDigit;
            if (alpha)
                m |= kAlpha;
            if (alpha || digit || c == '+' || c == '-' || c == '.')
                m |= kScheme;
            if ((m & (kUnreserved | kSubDelim)) || c == ':' || c == '@' || c == '/')
                m |= kPath | kQuery;
            if (c == '?')
                m |= kQuery;
            if (c == ' ' || c == '\t' || c == ',')
                m |= kGap;
            v[c] = m;
        }
    }
};
inline constexpr ByteClasses kClasses;

inline bool is(uint8_t c, uint16_t mask) { return (kClasses.v[c] & mask) != 0; }
inline const uint8_t *u8(xstrview v) { return reinterpret_cast<const uint8_t *>(v.Data); }
inline xstrview sub(xstrview v, size_t from, size_t to) { return xstrview{v.Data + from, to - from}; }
inline xstrview literal(cstr text) { return xstrview{text, strlen(text)}; }

/* Index of the first byte at or after i outside the class. */
inline size_t span(const uint8_t *s, size_t i, size_t n, uint16_t mask)
{
    while (i < n && is(s[i], mask))
        ++i;
    return i;
}

/* After a list member ending at `i`: blanks, then a comma (consumed) or the
 * end. The next offset, or SIZE_MAX for anything else. */
inline size_t memberEnd(const uint8_t *s, size_t i, size_t n)
{
    i = span(s, i, n, kBlank);
    return i == n ? n : s[i] == ',' ? i + 1 : SIZE_MAX;
}

/* ---- Records in unaligned storage ---- */

template <class T>
inline T load(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(void *p, const T &v)
{
    memcpy(p, &v, sizeof v);
}

inline rimofield fieldAt(const rimofield *fields, size_t i)
{
    return load<rimofield>(reinterpret_cast<const char *>(fields) + i * sizeof(rimofield));
}

/* ---- Arguments ---- */

struct Region {
    const void *p;
    size_t n;
};

template <class T>
inline Region region(const T *p)
{
    return Region{p, sizeof(T)};
}
inline Region region(xstrview v) { return Region{v.Data, v.Size}; }

inline bool viewOk(xstrview v) { return tuzMemRangeValid(v.Data, v.Size); }
inline bool touches(Region a, Region b) { return tuzMemRangesOverlap(a.p, a.n, b.p, b.n); }

/* Outputs present, in valid storage, apart from each other and from every
 * input; raises ARGUMENT otherwise. */
bool outputsApart(std::initializer_list<Region> outputs, std::initializer_list<Region> inputs);

/* A field array: non-null unless empty, within the address space, every view
 * valid, and touched by none of the outputs (the array or any view).
 * Raises ARGUMENT otherwise. */
bool fieldsOk(const rimofield *fields, size_t count, std::initializer_list<Region> outputs = {});

/* Writer arguments: a size slot, and an output that is NULL only with
 * capacity 0. Raises ARGUMENT otherwise. */
bool outputArgs(const void *output, size_t capacity, const size_t *pSize);

/* The rest of a writer once its exact size is known: answers the size query,
 * refuses a short buffer with RANGE after storing the size, refuses written
 * bytes that would touch the size slot or an input (inputTouched(Region)),
 * then emits and stores the size. */
template <class Touched, class Emit>
bool outputFinish(void *output, size_t capacity, size_t *pSize, size_t need, Touched &&inputTouched,
                  Emit &&emit)
{
    Region size{pSize, sizeof *pSize};
    if (inputTouched(size)) {
        tuzRaiseArgument();
        return false;
    }
    if (output && capacity >= need && need &&
        (touches(Region{output, need}, size) || inputTouched(Region{output, need}))) {
        tuzRaiseArgument();
        return false;
    }
    store(pSize, need);
    if (!output)
        return true;
    if (capacity < need) {
        tuzRaiseRange();
        return false;
    }
    emit(static_cast<char *>(output));
    return true;
}

/* A ...Build form over its writer: size query, one block of size + 1 with a
 * NUL, the length in the optional pSize (which must not touch an input). */
template <class Touched, class Write>
str buildText(size_t *pSize, Touched &&inputTouched, Write &&write)
{
    if (pSize && (!tuzMemRangeValid(pSize, sizeof *pSize) || inputTouched(Region{pSize, sizeof *pSize}))) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t n = 0;
    if (!write(nullptr, 0, &n))
        return nullptr;
    if (n == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *text = static_cast<char *>(tuzMallocAt(n + 1, TUZ_HERE));
    if (!text)
        return nullptr;
    size_t written = 0;
    if (!write(text, n + 1, &written)) {
        tuzFreeAt(text, TUZ_HERE);
        return nullptr;
    }
    text[n] = 0;
    if (pSize)
        store(pSize, n);
    return text;
}

/* Copies a view to `out`; the position after it. */
inline char *put(char *out, xstrview v)
{
    if (v.Size)
        memcpy(out, v.Data, v.Size);
    return out + v.Size;
}

/* Between the members a list writer joins. */
inline constexpr xstrview kListSeparator = TUZ_STR_INIT(", ");

/* Adds to a size, raising the size-overflow preset when it would wrap. */
inline bool grow(size_t &total, size_t n) { return tuzSizeAddChecked(&total, n); }

/* ---- Raw readers (no error raised) ---- */

bool tokenValid(xstrview text);
bool tokenEqual(xstrview a, xstrview b);
xstrview owsTrim(xstrview text);
bool fieldValueValid(const uint8_t *s, size_t n);
/* The token reader: the next member of a token list from `offset`. */
rimonext tokenRead(xstrview list, size_t &offset, xstrview &token);
/* The list splitter: the next trimmed non-empty element outside quotes. */
rimonext listRead(xstrview value, size_t &offset, xstrview &element);
enum class LineScan { Ok, Name, Value };
/* The field-line rule, telling a bad name, colon or leading blank (Name) from
 * a bad value (Value); `field` is set only with Ok. */
LineScan fieldLineScan(xstrview line, rimofield &field);
inline bool fieldLineRead(xstrview line, rimofield &field) { return fieldLineScan(line, field) == LineScan::Ok; }
/* Index just past the quoted-string opening at s[i], or SIZE_MAX. */
size_t quotedEnd(const uint8_t *s, size_t i, size_t n);
/* The inside of a quoted-string: qdtext and complete escape pairs. */
bool quotedInnerValid(const uint8_t *s, size_t n);

enum class LengthScan { Ok, Invalid, Differ };
/* Content-Length: invalid syntax wins over differing members. */
LengthScan contentLengthRead(xstrview value, uint64_t &length);

bool ipv4Valid(const uint8_t *s, size_t n);
bool ipv6Valid(const uint8_t *s, size_t n);
bool ipFutureValid(const uint8_t *s, size_t n);
bool regNameValid(const uint8_t *s, size_t n);
bool hostRead(xstrview value, rimoauthority &host);
/* The members of one Upgrade value; false on a syntax error. */
bool upgradeMembers(xstrview value, size_t &count);
/* A token that may be sent as a trailer field name. */
bool trailerNameAllowed(xstrview name);
/* hostRead into a caller record (cleared on failure), raising VALUE. */
bool hostParse(xstrview value, rimoauthority *pHost);
rimomethod methodClass(xstrview method);
bool qualityRead(xstrview text, uint16_t &quality);
/* The name/value reader: the next member from `offset` with separator `sep`. */
rimonext nameValueRead(xstrview text, size_t &offset, rimoparam &param, uint8_t sep, bool ignoreEmpty);
/* The weighted-token reader: a token with an optional ";q=" weight. */
rimonext weightedTokenRead(xstrview list, size_t &offset, rimoweightedtoken &item);

/* ---- Same-name fields ---- */

/* The field-token functions, for the modules bound to one field name. */
rimonext fieldTokenNext(const rimofield *fields, size_t count, xstrview name, rimofieldtokencursor *pCursor,
                        xstrview *pToken);
bool fieldTokenCount(const rimofield *fields, size_t count, xstrview name, size_t *pTokenCount);
rimonext fieldTokenFind(const rimofield *fields, size_t count, xstrview name, xstrview token);

/* Index of the first field named `name` at or after `from`, or `count`. */
inline size_t namedFrom(const rimofield *fields, size_t count, xstrview name, size_t from)
{
    for (; from < count; ++from)
        if (tokenEqual(fieldAt(fields, from).Name, name))
            break;
    return from;
}

/* A member rule reads the member at `offset` of one value: ITEM (offset past
 * it), END (offset at the end) or ERROR (nothing moved). */
template <class Item>
using MemberRule = rimonext (*)(xstrview value, size_t &offset, Item &item);

/* Reads every member of one value; false on a syntax error. */
template <class Item>
bool membersValid(xstrview value, MemberRule<Item> rule, size_t *count)
{
    size_t offset = 0, n = 0;
    Item item{};
    for (;;) {
        rimonext r = rule(value, offset, item);
        if (r == RIMO_NEXT_END)
            break;
        if (r == RIMO_NEXT_ERROR)
            return false;
        ++n;
    }
    if (count)
        *count = n;
    return true;
}

/* Reads every member of every field named `name`; false on a syntax error. */
template <class Item>
bool namedMembersValid(const rimofield *fields, size_t count, xstrview name, MemberRule<Item> rule,
                       size_t *members)
{
    size_t total = 0;
    for (size_t i = namedFrom(fields, count, name, 0); i < count; i = namedFrom(fields, count, name, i + 1)) {
        size_t n = 0;
        if (!membersValid(fieldAt(fields, i).Value, rule, &n))
            return false;
        total += n;
    }
    if (members)
        *members = total;
    return true;
}

/* One step of a walk over the members of all fields named `name`, from
 * (field, offset) where `field` rests on such a field or equals `count`. */
template <class Item>
rimonext namedMemberStep(const rimofield *fields, size_t count, xstrview name, size_t &field,
                         size_t &offset, Item &item, MemberRule<Item> rule)
{
    while (field < count) {
        size_t at = offset;
        rimonext r = rule(fieldAt(fields, field).Value, at, item);
        if (r != RIMO_NEXT_END) {
            if (r == RIMO_NEXT_ITEM)
                offset = at;
            return r;
        }
        field = namedFrom(fields, count, name, field + 1);
        offset = 0;
    }
    offset = 0;
    return RIMO_NEXT_END;
}

/* The value cursor of a member-list family: binds on its first call after
 * validating the whole value; Cursor has Offset and Validated. */
template <class Cursor, class Item>
rimonext memberValueNext(xstrview value, Cursor *pCursor, Item *pItem, MemberRule<Item> rule)
{
    if (!viewOk(value)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!outputsApart({region(pCursor), region(pItem)}, {region(value)}))
        return RIMO_NEXT_ERROR;
    store(pItem, Item{});
    Cursor c = load<Cursor>(pCursor);
    if (c.Validated > 1 || c.Offset > value.Size || (!c.Validated && c.Offset != 0)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!c.Validated) {
        if (!membersValid(value, rule, nullptr)) {
            tuzRaiseValue();
            return RIMO_NEXT_ERROR;
        }
        c.Validated = 1;
    }
    Item item{};
    size_t offset = c.Offset;
    rimonext r = rule(value, offset, item);
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue(); // the value changed after validation
        return r;
    }
    c.Offset = offset;
    store(pCursor, c);
    store(pItem, item);
    return r;
}

/* A validated cursor's position: on a field of the name (within its value)
 * or at the end. */
inline bool namedPositionOk(const rimofield *fields, size_t count, xstrview name, size_t field, size_t offset)
{
    if (field >= count)
        return field == count;
    rimofield f = fieldAt(fields, field);
    return offset <= f.Value.Size && tokenEqual(f.Name, name);
}

/* The walk of a checked field cursor: the first call validates every field
 * of the name and starts at the first of them; each call yields the next
 * member. Raises VALUE on ERROR, when the caller keeps its cursor. */
template <class Item>
rimonext namedMemberNext(const rimofield *fields, size_t count, xstrview name, bool &validated, size_t &field,
                         size_t &offset, Item &item, MemberRule<Item> rule)
{
    if (!validated) {
        if (!namedMembersValid(fields, count, name, rule, nullptr)) {
            tuzRaiseValue();
            return RIMO_NEXT_ERROR;
        }
        validated = true;
        field = namedFrom(fields, count, name, 0);
        offset = 0;
    }
    rimonext r = namedMemberStep(fields, count, name, field, offset, item, rule);
    if (r == RIMO_NEXT_ERROR)
        tuzRaiseValue();
    return r;
}

/* The field cursor of a member-list family over every field named `name`;
 * Cursor has Field, Offset and Validated. */
template <class Cursor, class Item>
rimonext memberFieldNext(const rimofield *fields, size_t count, xstrview name, Cursor *pCursor, Item *pItem,
                         MemberRule<Item> rule)
{
    if (!outputsApart({region(pCursor), region(pItem)}, {}) ||
        !fieldsOk(fields, count, {region(pCursor), region(pItem)}))
        return RIMO_NEXT_ERROR;
    store(pItem, Item{});
    Cursor c = load<Cursor>(pCursor);
    if (c.Validated > 1 || (c.Validated ? !namedPositionOk(fields, count, name, c.Field, c.Offset)
                                        : (c.Field | c.Offset) != 0)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    bool validated = c.Validated;
    Item item{};
    rimonext r = namedMemberNext(fields, count, name, validated, c.Field, c.Offset, item, rule);
    if (r == RIMO_NEXT_ERROR)
        return r;
    c.Validated = 1;
    store(pCursor, c);
    store(pItem, item);
    return r;
}

/* A family's Valid and Count over one value. */
template <class Item>
bool memberListCheck(xstrview value, size_t *pCount, MemberRule<Item> rule)
{
    if (!viewOk(value)) {
        tuzRaiseArgument();
        return false;
    }
    if (pCount && !outputsApart({region(pCount)}, {region(value)}))
        return false;
    if (pCount)
        store(pCount, size_t(0));
    size_t n = 0;
    if (!membersValid(value, rule, &n)) {
        tuzRaiseValue();
        return false;
    }
    if (pCount)
        store(pCount, n);
    return true;
}

}  // namespace tuz::http

#endif
