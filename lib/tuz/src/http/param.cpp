/* Value syntax shared by many fields: quoted-strings with backslash escapes,
 * name=value lists separated by ';' (parameters) or ',' (directives), the
 * decoded meaning of a value (read in place, byte by byte, never copied), the
 * parameter writer, a host inside a parameter, quality values in thousandths
 * and token lists with weights. */
#include "core/ascii.h"
#include "http/http_internal.h"

namespace tuz::http {

size_t quotedEnd(const uint8_t *s, size_t i, size_t n)
{
    for (++i; i < n; ++i) {
        if (s[i] == '"')
            return i + 1;
        if (s[i] == '\\') {
            if (++i == n || !is(s[i], kFieldByte))
                return SIZE_MAX;
        } else if (!is(s[i], kQdtext)) {
            return SIZE_MAX;
        }
    }
    return SIZE_MAX;
}

bool quotedInnerValid(const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\\') {
            if (++i == n || !is(s[i], kFieldByte))
                return false;
        } else if (!is(s[i], kQdtext)) {
            return false;
        }
    }
    return true;
}

bool qualityRead(xstrview text, uint16_t &quality)
{
    xstrview t = owsTrim(text);
    const uint8_t *s = u8(t);
    size_t n = t.Size;
    if (!n || (s[0] != '0' && s[0] != '1') || (n > 1 && s[1] != '.') || n > 5)
        return false;
    unsigned q = s[0] == '1' ? 1000 : 0, scale = 100;
    for (size_t i = 2; i < n; ++i, scale /= 10) {
        if (!is(s[i], kDigit) || (q == 1000 && s[i] != '0'))
            return false;
        q += (s[i] - '0') * scale;
    }
    quality = uint16_t(q);
    return true;
}

rimonext nameValueRead(xstrview text, size_t &offset, rimoparam &param, uint8_t sep, bool ignoreEmpty)
{
    const uint8_t *s = u8(text);
    size_t n = text.Size, i = offset;
    for (;; ++i) {
        i = span(s, i, n, kBlank);
        if (i == n) {
            offset = n;
            return RIMO_NEXT_END;
        }
        if (s[i] != sep)
            break;
        if (!ignoreEmpty)
            return RIMO_NEXT_ERROR;
    }
    size_t nameEnd = span(s, i, n, kTchar);
    if (nameEnd == i)
        return RIMO_NEXT_ERROR;
    rimoparam p{sub(text, i, nameEnd), xstrview{}, RIMO_PARAM_NONE};
    size_t j = span(s, nameEnd, n, kBlank);
    if (j < n && s[j] == '=') {
        j = span(s, j + 1, n, kBlank);
        if (j == n)
            return RIMO_NEXT_ERROR;
        size_t end;
        if (s[j] == '"') {
            end = quotedEnd(s, j, n);
            if (end == SIZE_MAX)
                return RIMO_NEXT_ERROR;
            p.Value = sub(text, j + 1, end - 1);
            p.Flags = RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED;
        } else {
            end = span(s, j, n, kTchar);
            if (end == j)
                return RIMO_NEXT_ERROR;
            p.Value = sub(text, j, end);
            p.Flags = RIMO_PARAM_HAS_VALUE;
        }
        j = span(s, end, n, kBlank);
    }
    if (j < n) {
        if (s[j++] != sep)
            return RIMO_NEXT_ERROR;
        if (!ignoreEmpty) {
            size_t k = span(s, j, n, kBlank);
            if (k == n || s[k] == sep)
                return RIMO_NEXT_ERROR;
        }
    }
    offset = j;
    param = p;
    return RIMO_NEXT_ITEM;
}

rimonext weightedTokenRead(xstrview list, size_t &offset, rimoweightedtoken &item)
{
    const uint8_t *s = u8(list);
    size_t n = list.Size, i = span(s, offset, n, kGap);
    if (i == n) {
        offset = n;
        return RIMO_NEXT_END;
    }
    size_t end = span(s, i, n, kTchar);
    rimoweightedtoken t{sub(list, i, end), RIMO_QUALITY_MAX};
    size_t j = span(s, end, n, kBlank);
    bool ok = end > i;
    if (ok && j < n && s[j] == ';') {
        j = span(s, j + 1, n, kBlank);
        ok = j + 1 < n && (s[j] == 'q' || s[j] == 'Q') && s[j + 1] == '=';
        size_t k = j + 2;
        while (ok && k < n && !is(s[k], kGap))
            ++k;
        ok = ok && qualityRead(sub(list, j + 2, k), t.Quality);
        j = k;
    }
    j = ok ? memberEnd(s, j, n) : SIZE_MAX;
    if (j == SIZE_MAX)
        return RIMO_NEXT_ERROR;
    offset = j;
    item = t;
    return RIMO_NEXT_ITEM;
}

namespace {

constexpr rimoparam kNoParam{};

rimonext nameValueNext(xstrview text, size_t *pOffset, rimoparam *pParam, uint8_t sep, bool ignoreEmpty)
{
    if (!viewOk(text)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!outputsApart({region(pOffset), region(pParam)}, {region(text)}))
        return RIMO_NEXT_ERROR;
    store(pParam, kNoParam);
    size_t offset = load<size_t>(pOffset);
    if (offset > text.Size) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    rimoparam param{};
    rimonext r = nameValueRead(text, offset, param, sep, ignoreEmpty);
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue();
        return r;
    }
    store(pOffset, offset);
    store(pParam, param);
    return r;
}

bool nameValueCount(xstrview text, size_t *pCount, uint8_t sep, bool ignoreEmpty)
{
    if (!viewOk(text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pCount)}, {region(text)}))
        return false;
    store(pCount, size_t(0));
    size_t offset = 0, n = 0;
    rimoparam p;
    for (rimonext r; (r = nameValueRead(text, offset, p, sep, ignoreEmpty)) != RIMO_NEXT_END; ++n)
        if (r == RIMO_NEXT_ERROR) {
            tuzRaiseValue();
            return false;
        }
    store(pCount, n);
    return true;
}

rimonext nameValueFind(xstrview text, xstrview name, rimoparam *pParam, uint8_t sep, bool ignoreEmpty)
{
    if (!viewOk(text) || !viewOk(name)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!outputsApart({region(pParam)}, {region(text), region(name)}))
        return RIMO_NEXT_ERROR;
    store(pParam, kNoParam);
    if (!tokenValid(name)) {
        tuzRaiseValue();
        return RIMO_NEXT_ERROR;
    }
    rimoparam p{}, found{};
    bool any = false;
    size_t offset = 0;
    for (rimonext r; (r = nameValueRead(text, offset, p, sep, ignoreEmpty)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR) {
            tuzRaiseValue();
            return r;
        }
        if (!any && tokenEqual(p.Name, name)) {
            found = p;
            any = true;
        }
    }
    if (!any)
        return RIMO_NEXT_END;
    store(pParam, found);
    return RIMO_NEXT_ITEM;
}

/* A parameter's value as decoded bytes: the token as it stands, or the quoted
 * inside without its escaping backslashes. Assumes a well-formed value. */
struct Decoded {
    const uint8_t *s;
    size_t n, i;
    bool quoted;

    explicit Decoded(const rimoparam &p) : s(u8(p.Value)), n(p.Value.Size), i(0), quoted(p.Flags & RIMO_PARAM_QUOTED) {}
    bool done() const { return i >= n; }
    uint8_t peek() const { return quoted && s[i] == '\\' ? s[i + 1] : s[i]; }
    uint8_t next()
    {
        uint8_t c = peek();
        i += quoted && s[i] == '\\' ? 2 : 1;
        return c;
    }
    size_t size() const
    {
        size_t k = 0;
        for (Decoded d = *this; !d.done(); d.next())
            ++k;
        return k;
    }
};

enum class ValueCheck { Ok, Flags, Syntax };

/* Flags 1 or 3 with a token value or a well-formed quoted inside. */
ValueCheck paramValueCheck(const rimoparam &p)
{
    if (p.Flags == RIMO_PARAM_HAS_VALUE)
        return tokenValid(p.Value) ? ValueCheck::Ok : ValueCheck::Syntax;
    if (p.Flags == (RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED))
        return quotedInnerValid(u8(p.Value), p.Value.Size) ? ValueCheck::Ok : ValueCheck::Syntax;
    return ValueCheck::Flags;
}

/* Loads a parameter record for a function that reads its value; raises. */
bool paramLoad(const rimoparam *pParam, rimoparam &p)
{
    if (!pParam || !tuzMemRangeValid(pParam, sizeof *pParam)) {
        tuzRaiseArgument();
        return false;
    }
    p = load<rimoparam>(pParam);
    if (!viewOk(p.Name) || !viewOk(p.Value)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool paramValueOk(const rimoparam &p)
{
    switch (paramValueCheck(p)) {
    case ValueCheck::Ok:
        return true;
    case ValueCheck::Flags:
        tuzRaiseArgument();
        return false;
    case ValueCheck::Syntax:
        break;
    }
    tuzRaiseValue();
    return false;
}

bool paramTokenValid(const rimoparam *pParam, rimoparam &p)
{
    if (!pParam || !tuzMemRangeValid(pParam, sizeof *pParam))
        return false;
    p = load<rimoparam>(pParam);
    if (!viewOk(p.Name) || !viewOk(p.Value) || paramValueCheck(p) != ValueCheck::Ok)
        return false;
    Decoded d(p);
    if (d.done())
        return false;
    while (!d.done())
        if (!is(d.next(), kTchar))
            return false;
    return true;
}

size_t quotedSize(xstrview value)
{
    size_t escapes = 0;
    for (size_t i = 0; i < value.Size; ++i)
        escapes += value.Data[i] == '"' || value.Data[i] == '\\';
    size_t size = 2;
    if (!grow(size, value.Size) || !grow(size, escapes))
        return SIZE_MAX;
    return size;
}

char *quotedEmit(char *out, xstrview value)
{
    *out++ = '"';
    for (size_t i = 0; i < value.Size; ++i) {
        if (value.Data[i] == '"' || value.Data[i] == '\\')
            *out++ = '\\';
        *out++ = value.Data[i];
    }
    *out++ = '"';
    return out;
}

bool hostLiteralRest(Decoded &d)
{
    // IPvFuture: "v" HEXDIG+ "." ( unreserved / sub-delims / ":" )+
    if (d.peek() == 'v' || d.peek() == 'V') {
        d.next();
        size_t hex = 0, tail = 0;
        for (; !d.done() && is(d.peek(), kHex); ++hex)
            d.next();
        if (!hex || d.done() || d.next() != '.')
            return false;
        for (; !d.done() && d.peek() != ']'; ++tail) {
            uint8_t c = d.next();
            if (!is(c, kUnreserved | kSubDelim) && c != ':')
                return false;
        }
        return tail && !d.done() && d.next() == ']';
    }
    uint8_t literal[45];
    size_t len = 0;
    while (!d.done() && d.peek() != ']') {
        if (len == sizeof literal)
            return false;
        literal[len++] = d.next();
    }
    return !d.done() && d.next() == ']' && ipv6Valid(literal, len);
}

bool paramHostRule(Decoded d)
{
    if (d.done())
        return true;
    if (d.peek() == '[') {
        d.next();
        if (d.done() || d.peek() == ']' || !hostLiteralRest(d))
            return false;
        if (d.done())
            return true;
        if (d.next() != ':')
            return false;
    } else {
        while (!d.done()) {
            uint8_t c = d.next();
            if (c == ':')
                break;
            if (c == '%') {
                if (d.done() || !is(d.next(), kHex) || d.done() || !is(d.next(), kHex))
                    return false;
            } else if (!is(c, kUnreserved | kSubDelim)) {
                return false;
            }
        }
    }
    while (!d.done())
        if (!is(d.next(), kDigit))
            return false;
    return true;
}

}  // namespace
}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

bool tuzHttpQuotedValid(xstrview Quoted)
{
    if (!viewOk(Quoted)) {
        tuzRaiseArgument();
        return false;
    }
    const uint8_t *s = u8(Quoted);
    if (Quoted.Size < 2 || s[0] != '"' || quotedEnd(s, 0, Quoted.Size) != Quoted.Size) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

bool tuzHttpQuotedRead(xstrview Quoted, void *pOutput, size_t iCapacity, size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize) || !tuzHttpQuotedValid(Quoted))
        return false;
    rimoparam p{xstrview{}, sub(Quoted, 1, Quoted.Size - 1), RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED};
    Decoded d(p);
    return outputFinish(
        pOutput, iCapacity, pSize, d.size(), [&](Region r) { return touches(r, region(Quoted)); },
        [&](char *out) {
            while (!d.done())
                *out++ = char(d.next());
        });
}

bool tuzHttpQuotedWrite(xstrview Value, void *pOutput, size_t iCapacity, size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize))
        return false;
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    if (!fieldValueValid(u8(Value), Value.Size)) {
        tuzRaiseValue();
        return false;
    }
    size_t need = quotedSize(Value);
    if (need == SIZE_MAX)
        return false;
    return outputFinish(
        pOutput, iCapacity, pSize, need, [&](Region r) { return touches(r, region(Value)); },
        [&](char *out) { quotedEmit(out, Value); });
}

str tuzHttpQuotedBuild(xstrview Value, size_t *pSize)
{
    return buildText(
        pSize, [&](Region r) { return touches(r, region(Value)); },
        [&](void *out, size_t cap, size_t *n) { return tuzHttpQuotedWrite(Value, out, cap, n); });
}

rimonext tuzHttpNameValueNext(xstrview Parameters, size_t *pOffset, rimoparam *pParam, char iSeparator,
                              bool bIgnoreEmpty)
{
    if (iSeparator != ';' && iSeparator != ',') {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    return nameValueNext(Parameters, pOffset, pParam, uint8_t(iSeparator), bIgnoreEmpty);
}

rimonext tuzHttpParamNext(xstrview Parameters, size_t *pOffset, rimoparam *pParam)
{
    return nameValueNext(Parameters, pOffset, pParam, ';', false);
}

bool tuzHttpParamCount(xstrview Parameters, size_t *pCount) { return nameValueCount(Parameters, pCount, ';', false); }

rimonext tuzHttpParamFind(xstrview Parameters, xstrview Name, rimoparam *pParam)
{
    return nameValueFind(Parameters, Name, pParam, ';', false);
}

rimonext tuzHttpDirectiveNext(xstrview Directives, size_t *pOffset, rimoparam *pDirective)
{
    return nameValueNext(Directives, pOffset, pDirective, ',', true);
}

bool tuzHttpDirectiveCount(xstrview Directives, size_t *pCount)
{
    return nameValueCount(Directives, pCount, ',', true);
}

rimonext tuzHttpDirectiveFind(xstrview Directives, xstrview Name, rimoparam *pDirective)
{
    return nameValueFind(Directives, Name, pDirective, ',', true);
}

bool tuzHttpParamTokenValid(const rimoparam *pParam)
{
    rimoparam p;
    return paramTokenValid(pParam, p);
}

bool tuzHttpParamTokenEqual(const rimoparam *pParam, xstrview Token)
{
    rimoparam p;
    if (!paramTokenValid(pParam, p) || !viewOk(Token) || !tokenValid(Token))
        return false;
    Decoded d(p);
    const uint8_t *t = u8(Token);
    size_t i = 0;
    for (; !d.done(); ++i)
        if (i == Token.Size || tuz::core::asciiLower(d.next()) != tuz::core::asciiLower(t[i]))
            return false;
    return i == Token.Size;
}

void tuzHttpParamValueCursorInit(rimoparamvaluecursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimoparamvaluecursor{});
}

rimonext tuzHttpParamValueNext(const rimoparam *pParam, rimoparamvaluecursor *pCursor, uint8 *pByte)
{
    rimoparam p;
    if (!outputsApart({region(pCursor), region(pByte)}, {region(pParam)}) || !paramLoad(pParam, p))
        return RIMO_NEXT_ERROR;
    if (touches(region(pCursor), region(p.Value)) || touches(region(pByte), region(p.Value))) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    store(pByte, uint8_t(0));
    rimoparamvaluecursor c = load<rimoparamvaluecursor>(pCursor);
    bool bad = c.Validated > 1;
    if (!bad && !c.Validated)
        bad = c.Source || c.Value || c.ValueSize || c.Offset || c.Flags;
    if (!bad && c.Validated)
        bad = c.Source != pParam || c.Value != p.Value.Data || c.ValueSize != p.Value.Size || c.Flags != p.Flags ||
              c.Offset > c.ValueSize;
    if (bad) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!c.Validated) {
        if (!paramValueOk(p))
            return RIMO_NEXT_ERROR;
        c = rimoparamvaluecursor{pParam, p.Value.Data, p.Value.Size, 0, p.Flags, 1};
    }
    if (c.Offset == c.ValueSize) {
        store(pCursor, c);
        return RIMO_NEXT_END;
    }
    Decoded d(p);
    d.i = c.Offset;
    // An offset moved onto the last byte of a value that ends in an escape pair
    // would read past it.
    if ((p.Flags & RIMO_PARAM_QUOTED) && p.Value.Data[d.i] == '\\' && d.i + 1 == d.n) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    uint8_t byte = d.next();
    c.Offset = d.i;
    store(pCursor, c);
    store(pByte, byte);
    return RIMO_NEXT_ITEM;
}

bool tuzHttpParamValueWrite(const rimoparam *pParam, void *pOutput, size_t iCapacity, size_t *pSize)
{
    rimoparam p;
    if (!outputArgs(pOutput, iCapacity, pSize) || !paramLoad(pParam, p) || !paramValueOk(p))
        return false;
    Decoded d(p);
    return outputFinish(
        pOutput, iCapacity, pSize, d.size(),
        [&](Region r) { return touches(r, region(pParam)) || touches(r, region(p.Value)); },
        [&](char *out) {
            while (!d.done())
                *out++ = char(d.next());
        });
}

bool tuzHttpParamWrite(xstrview Name, xstrview Value, uint32 iFlags, void *pOutput, size_t iCapacity,
                       size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize))
        return false;
    if (!viewOk(Name) || !viewOk(Value) || (iFlags != RIMO_PARAM_NONE && iFlags != RIMO_PARAM_HAS_VALUE &&
                                            iFlags != (RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED)) ||
        (iFlags == RIMO_PARAM_NONE && Value.Size)) {
        tuzRaiseArgument();
        return false;
    }
    bool quoted = iFlags & RIMO_PARAM_QUOTED;
    if (!tokenValid(Name) || (iFlags == RIMO_PARAM_HAS_VALUE && !tokenValid(Value)) ||
        (quoted && !fieldValueValid(u8(Value), Value.Size))) {
        tuzRaiseValue();
        return false;
    }
    size_t need = Name.Size;
    if (iFlags != RIMO_PARAM_NONE) {
        size_t value = quoted ? quotedSize(Value) : Value.Size;
        if (value == SIZE_MAX || !grow(need, 1) || !grow(need, value))
            return false;
    }
    return outputFinish(
        pOutput, iCapacity, pSize, need, [&](Region r) { return touches(r, region(Name)) || touches(r, region(Value)); },
        [&](char *out) {
            out = put(out, Name);
            if (iFlags == RIMO_PARAM_NONE)
                return;
            out = put(out, TUZ_STR_LITERAL("="));
            if (quoted)
                quotedEmit(out, Value);
            else
                put(out, Value);
        });
}

str tuzHttpParamBuild(xstrview Name, xstrview Value, uint32 iFlags, size_t *pSize)
{
    return buildText(
        pSize, [&](Region r) { return touches(r, region(Name)) || touches(r, region(Value)); },
        [&](void *out, size_t cap, size_t *n) { return tuzHttpParamWrite(Name, Value, iFlags, out, cap, n); });
}

bool tuzHttpParamHostValid(const rimoparam *pParam)
{
    rimoparam p;
    if (!paramLoad(pParam, p))
        return false;
    if (paramValueCheck(p) != ValueCheck::Ok || !paramHostRule(Decoded(p))) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

bool tuzHttpQualityParse(xstrview Text, uint16 *pQuality)
{
    if (!viewOk(Text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pQuality)}, {region(Text)}))
        return false;
    store(pQuality, uint16_t(0));
    uint16_t q = 0;
    if (!qualityRead(Text, q)) {
        tuzRaiseValue();
        return false;
    }
    store(pQuality, q);
    return true;
}

rimonext tuzHttpWeightedTokenNext(xstrview List, size_t *pOffset, rimoweightedtoken *pItem)
{
    if (!viewOk(List)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!outputsApart({region(pOffset), region(pItem)}, {region(List)}))
        return RIMO_NEXT_ERROR;
    store(pItem, rimoweightedtoken{});
    size_t offset = load<size_t>(pOffset);
    if (offset > List.Size) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    rimoweightedtoken item{};
    rimonext r = weightedTokenRead(List, offset, item);
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue();
        return r;
    }
    store(pOffset, offset);
    store(pItem, item);
    return r;
}

}  // extern "C"
