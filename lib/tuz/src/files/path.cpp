/* The lexical path toolkit: root scan, parse, iteration, clean, build,
 * relative paths, name and extension replacement, the local check and the
 * safe archive-entry checker. Nothing here touches the file system; the
 * native style of this build is POSIX, the Windows syntax stays available
 * through XPATH_WINDOWS. System paths live in path_system.cpp. */
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/ascii.h"
#include "core/error_internal.h"
#include "files/path_internal.h"
#include "files/file_utf8.h"

namespace {

constexpr cstr kDomain = "tuz.path";

bool resolveStyle(xpathstyle style, xpathstyle *out)
{
    switch (style) {
    case XPATH_NATIVE:
    case XPATH_POSIX: *out = XPATH_POSIX; return true;
    case XPATH_WINDOWS: *out = XPATH_WINDOWS; return true;
    default: tuzRaiseArgument(); return false;
    }
}

inline bool isSep(char c, xpathstyle style) { return c == '/' || (style == XPATH_WINDOWS && c == '\\'); }
inline char sepOf(xpathstyle style) { return style == XPATH_WINDOWS ? '\\' : '/'; }
inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
using tuz::core::asciiLower;

bool asciiEqualFold(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

// The checks every view argument goes through: a usable view without a NUL.
bool checkView(xstrview v, cstr operation)
{
    if (!tuzStrViewValid(v)) {
        tuzRaiseArgument();
        return false;
    }
    if (v.Size && memchr(v.Data, 0, v.Size)) {
        tuzPathRaise(XERR_VALUE, XPATH_ERROR_FORMAT, operation, "path contains an embedded null byte");
        return false;
    }
    return true;
}

xstrview viewOf(cstr s) { return xstrview{s, strlen(s)}; }

str copyView(xstrview v)
{
    auto *out = static_cast<char *>(tuzMallocAt(v.Size + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    if (v.Size)
        memcpy(out, v.Data, v.Size);
    out[v.Size] = 0;
    return out;
}

// Server and share of a UNC root starting at s; end receives where the root ends.
bool scanServerShare(const char *t, size_t n, size_t s, xpathstyle st, size_t *end)
{
    size_t i = s;
    while (i < n && !isSep(t[i], st))
        i++;
    if (i == s || i >= n)
        return false;
    while (i < n && isSep(t[i], st))
        i++;
    size_t j = i;
    while (j < n && !isSep(t[j], st))
        j++;
    if (j == i)
        return false;
    while (j < n && isSep(t[j], st))
        j++;
    *end = j;
    return true;
}

size_t skipSeps(const char *t, size_t n, size_t i, xpathstyle st)
{
    while (i < n && isSep(t[i], st))
        i++;
    return i;
}

bool parseResolved(xstrview path, xpathstyle st, xpathparts *out)
{
    tuzpathrootinfo ri;
    tuzPathRootScan(path, st, &ri);
    const char *t = path.Data ? path.Data : "";
    size_t n = path.Size;
    xpathparts p{};
    p.Root = {t, ri.Size};
    p.RootKind = ri.Kind;
    p.Flags = (ri.Rooted ? XPATH_FLAG_ROOTED : 0) | (ri.Absolute ? XPATH_FLAG_ABSOLUTE : 0);
    if (n > ri.Size && isSep(t[n - 1], st))
        p.Flags |= XPATH_FLAG_TRAILING_SEPARATOR;
    size_t end = n;
    while (end > ri.Size && isSep(t[end - 1], st))
        end--;
    if (end == ri.Size) {
        p.Parent = p.Root;
        p.Name = p.Stem = p.Ext = {t + end, 0};
        *out = p;
        return true;
    }
    size_t start = end;
    while (start > ri.Size && !isSep(t[start - 1], st))
        start--;
    p.Name = {t + start, end - start};
    if (start == ri.Size) {
        p.Parent = p.Root;
    } else {
        size_t q = start;
        while (q > ri.Size && isSep(t[q - 1], st))
            q--;
        p.Parent = {t, q};
    }
    xstrview name = p.Name;
    bool dots = (name.Size == 1 && name.Data[0] == '.') ||
                (name.Size == 2 && name.Data[0] == '.' && name.Data[1] == '.');
    size_t dot = TUZ_NPOS;
    if (!dots)
        for (size_t i = name.Size; i-- > 1;)
            if (name.Data[i] == '.') {
                dot = i;
                break;
            }
    if (dot == TUZ_NPOS) {
        p.Stem = name;
        p.Ext = {name.Data + name.Size, 0};
    } else {
        p.Stem = {name.Data, dot};
        p.Ext = {name.Data + dot, name.Size - dot};
    }
    *out = p;
    return true;
}

// Native parse of a NUL-terminated argument.
bool parseNative(cstr path, xpathparts *out)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    return parseResolved(viewOf(path), XPATH_POSIX, out);
}

// Splits cleaned text (single separators) into its components after the root.
struct ComponentCursor {
    const char *Text;
    size_t Size;
    size_t Pos;
    char Sep;

    bool next(xstrview *out)
    {
        if (Pos >= Size)
            return false;
        size_t s = Pos;
        while (Pos < Size && Text[Pos] != Sep)
            Pos++;
        *out = {Text + s, Pos - s};
        if (Pos < Size)
            Pos++;
        return true;
    }
};

bool isDotDot(xstrview v) { return v.Size == 2 && v.Data[0] == '.' && v.Data[1] == '.'; }

bool componentsEqual(xstrview a, xstrview b, xpathstyle st)
{
    if (a.Size != b.Size)
        return false;
    return st == XPATH_WINDOWS ? asciiEqualFold(a.Data, b.Data, a.Size) : memcmp(a.Data, b.Data, a.Size) == 0;
}

bool rootsEqual(xstrview a, xstrview b, xpathstyle st)
{
    // A Windows root may end with a separator or not (\\srv\sh and
    // \\srv\sh\ name the same share); the kinds are compared apart.
    if (st == XPATH_WINDOWS) {
        while (a.Size && isSep(a.Data[a.Size - 1], st))
            a.Size--;
        while (b.Size && isSep(b.Data[b.Size - 1], st))
            b.Size--;
    }
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; i++) {
        char x = a.Data[i], y = b.Data[i];
        if (isSep(x, st) && isSep(y, st))
            continue;
        if (st == XPATH_WINDOWS ? asciiLower(x) != asciiLower(y) : x != y)
            return false;
    }
    return true;
}

struct OwnedText {
    char *Text = nullptr;
    ~OwnedText() { tuzFree(Text); }
    char *release()
    {
        char *t = Text;
        Text = nullptr;
        return t;
    }
};

// Safe-segment state kept inside the caller's 40 bytes.
struct SegmentState {
    uint64_t Count;
    uint64_t BaseLength;
    uint64_t BaseTrimmed;
    uint8_t BasePrefix[7];
    uint8_t First;
    uint8_t Last;
    bool DotSeen;
    bool Invalid;
};
static_assert(sizeof(SegmentState) <= XPATH_SAFE_SEGMENT_STORAGE_SIZE);

bool segmentUsable(const xpathsafesegment *s)
{
    auto a = reinterpret_cast<uintptr_t>(s);
    return s && a + XPATH_SAFE_SEGMENT_STORAGE_SIZE > a;
}

bool refusedSegmentByte(uint8_t b)
{
    if (b < 0x20 || b == 0x7F)
        return true;
    switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
    }
}

}  // namespace

extern "C" {

void tuzPathRaise(int kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(static_cast<xerrkind>(kind), kDomain, code, operation, message, nullptr);
}

void tuzPathRootScan(xstrview path, xpathstyle st, tuzpathrootinfo *out)
{
    const char *t = path.Data;
    size_t n = path.Size;
    *out = {0, XPATH_ROOT_NONE, false, false};
    if (n == 0)
        return;
    if (st != XPATH_WINDOWS) {
        if (t[0] == '/')
            *out = {skipSeps(t, n, 0, st), XPATH_ROOT_POSIX, true, true};
        return;
    }
    if (n >= 4 && isSep(t[0], st) && isSep(t[1], st) && (t[2] == '.' || t[2] == '?') && isSep(t[3], st)) {
        size_t end = 4;
        if (t[2] == '?' && n >= 8 && asciiEqualFold(t + 4, "UNC", 3) && isSep(t[7], st) &&
            scanServerShare(t, n, 8, st, &end)) {
        } else if (n >= 6 && isLetter(t[4]) && t[5] == ':') {
            end = skipSeps(t, n, 6, st);
        } else {
            end = 4;
        }
        *out = {end, XPATH_ROOT_DEVICE, true, true};
        return;
    }
    size_t end = 0;
    if (n >= 2 && isSep(t[0], st) && isSep(t[1], st) && scanServerShare(t, n, 2, st, &end)) {
        *out = {end, XPATH_ROOT_UNC, true, true};
        return;
    }
    if (n >= 2 && isLetter(t[0]) && t[1] == ':') {
        if (n > 2 && isSep(t[2], st))
            *out = {skipSeps(t, n, 2, st), XPATH_ROOT_DRIVE, true, true};
        else
            *out = {2, XPATH_ROOT_DRIVE_RELATIVE, true, false};
        return;
    }
    if (isSep(t[0], st))
        *out = {skipSeps(t, n, 0, st), XPATH_ROOT_WINDOWS, true, false};
}

size_t tuzPathNormalize(char *text, size_t size, xpathstyle st)
{
    tuzpathrootinfo ri;
    tuzPathRootScan({text, size}, st, &ri);
    if (ri.Kind == XPATH_ROOT_DEVICE) {
        text[size] = 0;
        return size;
    }
    const char sep = sepOf(st);
    size_t w = 0, r = 0;
    // The root, separators converted and collapsed (a UNC root keeps both leading ones).
    if (ri.Kind == XPATH_ROOT_UNC) {
        text[w++] = sep;
        text[w++] = sep;
        r = 2;
    }
    while (r < ri.Size) {
        if (isSep(text[r], st)) {
            text[w++] = sep;
            r = skipSeps(text, ri.Size, r, st);
        } else {
            text[w++] = text[r++];
        }
    }
    const size_t rootOut = w;
    size_t segments = 0, parents = 0;
    // A relative Windows path whose first element reads as a drive (c:) keeps
    // a leading .\ so that cleaning never turns it into a drive path.
    bool dotPrefix = false;
    while (r < size) {
        if (isSep(text[r], st)) {
            r++;
            continue;
        }
        size_t s = r;
        while (r < size && !isSep(text[r], st))
            r++;
        size_t len = r - s;
        if (len == 1 && text[s] == '.')
            continue;
        if (len == 2 && text[s] == '.' && text[s + 1] == '.') {
            if (segments > parents) {
                size_t p = w;
                while (p > rootOut && text[p - 1] != sep)
                    p--;
                w = p > rootOut ? p - 1 : rootOut;
                if (dotPrefix && w == 1) {
                    w = 0;
                    dotPrefix = false;
                }
                segments--;
                continue;
            }
            if (ri.Kind != XPATH_ROOT_NONE && ri.Kind != XPATH_ROOT_DRIVE_RELATIVE)
                continue;
            parents++;
        }
        if (w == 0 && st == XPATH_WINDOWS && len >= 2 && isLetter(text[s]) && text[s + 1] == ':') {
            // The input held at least ".\" before this segment, so the output
            // stays within it and the segment is still unread.
            text[w++] = '.';
            text[w++] = sep;
            dotPrefix = true;
        }
        bool bare = w == 0 || text[w - 1] == sep || (ri.Kind == XPATH_ROOT_DRIVE_RELATIVE && w == rootOut);
        if (!bare)
            text[w++] = sep;
        memmove(text + w, text + s, len);
        w += len;
        segments++;
    }
    if (w == 0)
        text[w++] = '.';
    text[w] = 0;
    return w;
}

bool tuzPathIsDeviceName(const char *name, size_t n)
{
    static const char *const kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (cstr d : kNames)
        if (strlen(d) == n && asciiEqualFold(name, d, n))
            return true;
    if (n != 4 && n != 5)
        return false;
    if (!asciiEqualFold(name, "com", 3) && !asciiEqualFold(name, "lpt", 3))
        return false;
    if (n == 4)
        return name[3] >= '1' && name[3] <= '9';
    auto b1 = static_cast<uint8_t>(name[3]), b2 = static_cast<uint8_t>(name[4]);
    return b1 == 0xC2 && (b2 == 0xB9 || b2 == 0xB2 || b2 == 0xB3);
}

bool tuzPathParse(xstrview path, xpathstyle style, xpathparts *parts)
{
    xpathstyle st;
    if (!resolveStyle(style, &st))
        return false;
    if (!parts) {
        tuzRaiseArgument();
        return false;
    }
    if (!checkView(path, "parse"))
        return false;
    return parseResolved(path, st, parts);
}

bool tuzPathIterInit(xpathiter *iter, xstrview path, xpathstyle style)
{
    if (!iter) {
        tuzRaiseArgument();
        return false;
    }
    xpathstyle st;
    if (!resolveStyle(style, &st) || !checkView(path, "iterate"))
        return false;
    tuzpathrootinfo ri;
    tuzPathRootScan(path, st, &ri);
    *iter = {path, 0, ri.Size, st, XPATH_ITER_TAG};
    return true;
}

bool tuzPathNext(xpathiter *iter, xpathcomponent *component)
{
    if (component)
        *component = {};
    if (!iter || !component) {
        tuzRaiseArgument();
        return false;
    }
    if (iter->State != XPATH_ITER_TAG || !tuzStrViewValid(iter->Path) || iter->Position > iter->Path.Size ||
        iter->RootSize > iter->Path.Size || (iter->Style != XPATH_POSIX && iter->Style != XPATH_WINDOWS)) {
        tuzRaiseState();
        return false;
    }
    const char *t = iter->Path.Data;
    size_t n = iter->Path.Size;
    if (iter->Position == 0 && iter->RootSize) {
        *component = {{t, iter->RootSize}, XPATH_COMPONENT_ROOT};
        iter->Position = iter->RootSize;
        return true;
    }
    size_t i = skipSeps(t, n, iter->Position, iter->Style);
    if (i == n) {
        iter->Position = n;
        return false;
    }
    size_t s = i;
    while (i < n && !isSep(t[i], iter->Style))
        i++;
    iter->Position = i;
    xstrview text{t + s, i - s};
    xpathcomponentkind kind = XPATH_COMPONENT_NORMAL;
    if (text.Size == 1 && text.Data[0] == '.')
        kind = XPATH_COMPONENT_CURRENT;
    else if (isDotDot(text))
        kind = XPATH_COMPONENT_PARENT;
    *component = {text, kind};
    return true;
}

char tuzPathSep(void) { return '/'; }
char tuzPathListSep(void) { return ':'; }

str tuzPathName(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) ? copyView(p.Name) : nullptr;
}

str tuzPathStem(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) ? copyView(p.Stem) : nullptr;
}

str tuzPathExt(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) ? copyView(p.Ext) : nullptr;
}

str tuzPathParent(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) ? copyView(p.Parent) : nullptr;
}

bool tuzPathIsAbs(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) && (p.Flags & XPATH_FLAG_ABSOLUTE);
}

bool tuzPathIsRooted(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) && (p.Flags & XPATH_FLAG_ROOTED);
}

bool tuzPathIsRoot(cstr path)
{
    xpathparts p;
    return parseNative(path, &p) && (p.Flags & XPATH_FLAG_ABSOLUTE) && p.Name.Size == 0 &&
           p.Root.Size == p.Parent.Size;
}

bool tuzPathIsLocal(xstrview path, xpathstyle style)
{
    xpathiter it;
    if (!tuzPathIterInit(&it, path, style))
        return false;
    if (path.Size == 0)
        return false;
    size_t depth = 0;
    xpathcomponent c;
    while (tuzPathNext(&it, &c)) {
        switch (c.Kind) {
        case XPATH_COMPONENT_ROOT: return false;
        case XPATH_COMPONENT_CURRENT: break;
        case XPATH_COMPONENT_PARENT:
            if (depth == 0)
                return false;
            depth--;
            break;
        case XPATH_COMPONENT_NORMAL:
            if (it.Style == XPATH_WINDOWS) {
                if (memchr(c.Text.Data, ':', c.Text.Size))
                    return false;
                const char *dot = static_cast<const char *>(memchr(c.Text.Data, '.', c.Text.Size));
                size_t base = dot ? size_t(dot - c.Text.Data) : c.Text.Size;
                while (base && c.Text.Data[base - 1] == ' ')
                    base--;
                if (base <= 7 && tuzPathIsDeviceName(c.Text.Data, base))
                    return false;
            }
            depth++;
            break;
        }
    }
    return true;
}

str tuzPathBuild(const xstrview *parts, size_t count, xpathstyle style)
{
    xpathstyle st;
    if (!resolveStyle(style, &st))
        return nullptr;
    if (!parts && count) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t capacity = 2;
    for (size_t i = 0; i < count; i++) {
        if (!checkView(parts[i], "build"))
            return nullptr;
        if (!tuzSizeAddChecked(&capacity, parts[i].Size) || !tuzSizeAddChecked(&capacity, 1))
            return nullptr;
    }
    OwnedText out;
    out.Text = static_cast<char *>(tuzMallocAt(capacity, TUZ_HERE));
    if (!out.Text)
        return nullptr;
    char *b = out.Text;
    size_t w = 0;
    for (size_t i = 0; i < count; i++) {
        xstrview part = parts[i];
        if (part.Size == 0)
            continue;
        tuzpathrootinfo pr;
        tuzPathRootScan(part, st, &pr);
        if (pr.Rooted) {
            tuzpathrootinfo br;
            tuzPathRootScan({b, w}, st, &br);
            bool volume = br.Kind == XPATH_ROOT_DRIVE_RELATIVE || br.Kind == XPATH_ROOT_DRIVE ||
                          br.Kind == XPATH_ROOT_UNC || br.Kind == XPATH_ROOT_DEVICE;
            if (st == XPATH_WINDOWS && pr.Kind == XPATH_ROOT_WINDOWS && w && volume) {
                w = br.Size;
                if (!isSep(b[w - 1], st))
                    b[w++] = '\\';
                part = {part.Data + pr.Size, part.Size - pr.Size};
            } else {
                w = 0;
            }
        } else {
            bool bare = w == 0 || isSep(b[w - 1], st) ||
                        (st == XPATH_WINDOWS && w == 2 && isLetter(b[0]) && b[1] == ':');
            if (!bare)
                b[w++] = sepOf(st);
        }
        memcpy(b + w, part.Data, part.Size);
        w += part.Size;
    }
    tuzPathNormalize(b, w, st);
    return out.release();
}

str tuzPathJoin(cstr left, cstr right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return nullptr;
    }
    xstrview parts[2] = {viewOf(left), viewOf(right)};
    return tuzPathBuild(parts, 2, XPATH_NATIVE);
}

str tuzPathClean(xstrview path, xpathstyle style)
{
    xpathstyle st;
    if (!resolveStyle(style, &st) || !checkView(path, "clean"))
        return nullptr;
    if (path.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *out = static_cast<char *>(tuzMallocAt(path.Size + 1 < 2 ? 2 : path.Size + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    if (path.Size)
        memcpy(out, path.Data, path.Size);
    tuzPathNormalize(out, path.Size, st);
    return out;
}

str tuzPathRelative(xstrview base, xstrview target, xpathstyle style)
{
    xpathstyle st;
    if (!resolveStyle(style, &st) || !checkView(base, "relative") || !checkView(target, "relative"))
        return nullptr;
    OwnedText b, t;
    b.Text = tuzPathClean(base, st);
    if (!b.Text)
        return nullptr;
    t.Text = tuzPathClean(target, st);
    if (!t.Text)
        return nullptr;
    xstrview bv = viewOf(b.Text), tv = viewOf(t.Text);
    tuzpathrootinfo br, tr;
    tuzPathRootScan(bv, st, &br);
    tuzPathRootScan(tv, st, &tr);
    if (br.Kind != tr.Kind || !rootsEqual({bv.Data, br.Size}, {tv.Data, tr.Size}, st)) {
        tuzPathRaise(XERR_VALUE, XPATH_ERROR_ROOT, "relative", "paths have different roots");
        return nullptr;
    }
    if (br.Kind == XPATH_ROOT_DEVICE) {
        tuzPathRaise(XERR_UNSUPPORTED, XPATH_ERROR_ROOT, "relative",
                     "device namespace paths do not have ordinary relative semantics");
        return nullptr;
    }
    const char sep = sepOf(st);
    auto rest = [&](xstrview v, const tuzpathrootinfo &ri) {
        bool dot = ri.Kind == XPATH_ROOT_NONE && v.Size == 1 && v.Data[0] == '.';
        return ComponentCursor{v.Data, dot ? 0 : v.Size, dot ? 0 : ri.Size, sep};
    };
    if (br.Kind == XPATH_ROOT_NONE || br.Kind == XPATH_ROOT_DRIVE_RELATIVE) {
        auto leading = [](ComponentCursor c) {
            size_t k = 0;
            xstrview part;
            while (c.next(&part) && isDotDot(part))
                k++;
            return k;
        };
        if (leading(rest(tv, tr)) < leading(rest(bv, br))) {
            tuzPathRaise(XERR_VALUE, XPATH_ERROR_ROOT, "relative",
                         "target cannot be expressed from an unresolved parent base");
            return nullptr;
        }
    }
    ComponentCursor bc = rest(bv, br), tc = rest(tv, tr);
    // Skip the common prefix; the cursors then sit on the first differing components.
    for (;;) {
        ComponentCursor bs = bc, ts = tc;
        xstrview x, y;
        bool hb = bc.next(&x), ht = tc.next(&y);
        if (!hb || !ht || !componentsEqual(x, y, st)) {
            bc = bs;
            tc = ts;
            break;
        }
    }
    size_t ups = 0;
    xstrview part;
    for (ComponentCursor c = bc; c.next(&part);)
        ups++;
    size_t tailStart = tc.Pos < tc.Size ? tc.Pos : tc.Size;
    size_t tail = tc.Size - tailStart;
    size_t need = tail + 2;
    if (ups > (SIZE_MAX - need) / 3) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    need += ups * 3;
    auto *out = static_cast<char *>(tuzMallocAt(need, TUZ_HERE));
    if (!out)
        return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < ups; i++) {
        if (w)
            out[w++] = sep;
        out[w++] = '.';
        out[w++] = '.';
    }
    if (tail) {
        if (w)
            out[w++] = sep;
        memcpy(out + w, tc.Text + tailStart, tail);
        w += tail;
    }
    if (w == 0)
        out[w++] = '.';
    out[w] = 0;
    return out;
}

str tuzPathWithName(cstr path, cstr name)
{
    xpathparts p;
    if (!parseNative(path, &p))
        return nullptr;
    if (!name) {
        tuzRaiseArgument();
        return nullptr;
    }
    xstrview parts[2] = {p.Parent, viewOf(name)};
    return tuzPathBuild(parts, 2, XPATH_NATIVE);
}

str tuzPathWithExt(cstr path, cstr extension)
{
    xpathparts p;
    if (!parseNative(path, &p))
        return nullptr;
    if (!extension) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (p.Name.Size == 0) {
        tuzPathRaise(XERR_VALUE, XPATH_ERROR_FORMAT, "with-ext", "path has no final name");
        return nullptr;
    }
    if (strpbrk(extension, "/\\")) {
        tuzPathRaise(XERR_VALUE, XPATH_ERROR_FORMAT, "with-ext", "extension contains a path separator");
        return nullptr;
    }
    size_t head = size_t(p.Stem.Data + p.Stem.Size - path);
    size_t ext = strlen(extension);
    bool dot = ext && extension[0] != '.';
    size_t total = head;
    if (!tuzSizeAddChecked(&total, ext) || !tuzSizeAddChecked(&total, dot ? 2 : 1))
        return nullptr;
    auto *out = static_cast<char *>(tuzMallocAt(total, TUZ_HERE));
    if (!out)
        return nullptr;
    memcpy(out, path, head);
    size_t w = head;
    if (dot)
        out[w++] = '.';
    memcpy(out + w, extension, ext);
    out[w + ext] = 0;
    return out;
}

void tuzPathSafeSegmentInit(xpathsafesegment *state)
{
    if (segmentUsable(state))
        memset(state, 0, sizeof *state);
}

bool tuzPathSafeSegmentFeed(xpathsafesegment *state, uint8_t byte)
{
    if (!segmentUsable(state))
        return false;
    auto *s = reinterpret_cast<SegmentState *>(state->Storage);
    if (s->Invalid || s->Count == UINT64_MAX)
        return false;
    if (refusedSegmentByte(byte)) {
        s->Invalid = true;
        return false;
    }
    if (s->Count == 0)
        s->First = byte;
    s->Last = byte;
    s->Count++;
    if (s->DotSeen)
        return true;
    if (byte == '.') {
        s->DotSeen = true;
        return true;
    }
    if (s->BaseLength < sizeof s->BasePrefix)
        s->BasePrefix[s->BaseLength] = byte;
    if (s->BaseLength != UINT64_MAX)
        s->BaseLength++;
    if (byte != ' ')
        s->BaseTrimmed = s->BaseLength;
    return true;
}

bool tuzPathSafeSegmentFinish(const xpathsafesegment *state)
{
    if (!segmentUsable(state))
        return false;
    auto *s = reinterpret_cast<const SegmentState *>(state->Storage);
    if (s->Invalid || s->Count == 0)
        return false;
    if ((s->Count == 1 && s->First == '.') || (s->Count == 2 && s->First == '.' && s->Last == '.'))
        return false;
    if (s->Last == ' ' || s->Last == '.')
        return false;
    if (s->BaseTrimmed <= 7 &&
        tuzPathIsDeviceName(reinterpret_cast<const char *>(s->BasePrefix), size_t(s->BaseTrimmed)))
        return false;
    return true;
}

bool tuzPathIsSafeEntry(xstrview path, bool directory)
{
    if (!tuzStrViewValid(path)) {
        tuzRaiseArgument();
        return false;
    }
    if (path.Size == 0)
        return false;
    if (!checkView(path, "safe-entry"))
        return false;
    if (!fileUtf8Valid(path.Data, path.Size, nullptr))
        return false;
    if (path.Data[0] == '/' || path.Data[0] == '\\')
        return false;
    size_t n = path.Size;
    if (path.Data[n - 1] == '/') {
        if (!directory || n <= 1)
            return false;
        n--;
    }
    size_t i = 0;
    for (;;) {
        xpathsafesegment seg;
        tuzPathSafeSegmentInit(&seg);
        while (i < n && path.Data[i] != '/')
            tuzPathSafeSegmentFeed(&seg, static_cast<uint8_t>(path.Data[i++]));
        if (!tuzPathSafeSegmentFinish(&seg))
            return false;
        if (i == n)
            return true;
        i++;
    }
}

}  // extern "C"
