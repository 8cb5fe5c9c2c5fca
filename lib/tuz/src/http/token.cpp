/* Tokens and comma lists: the token reader every token-list field uses, the
 * generic list splitter for members that carry their own syntax, token-list
 * counting, membership and writing; plus the argument checks every HTTP
 * syntax function shares (outputs apart from each other and from inputs). */
#include "core/ascii.h"
#include "http/http_internal.h"

namespace tuz::http {

bool outputsApart(std::initializer_list<Region> outputs, std::initializer_list<Region> inputs)
{
    for (const Region *o = outputs.begin(); o != outputs.end(); ++o) {
        bool ok = o->p && tuzMemRangeValid(o->p, o->n);
        for (const Region *p = outputs.begin(); ok && p != o; ++p)
            ok = !touches(*o, *p);
        for (const Region &in : inputs)
            ok = ok && !touches(*o, in);
        if (!ok) {
            tuzRaiseArgument();
            return false;
        }
    }
    return true;
}

bool outputArgs(const void *output, size_t capacity, const size_t *pSize)
{
    if (!pSize || !tuzMemRangeValid(pSize, sizeof *pSize) || !tuzMemRangeValid(output, capacity)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool tokenValid(xstrview text)
{
    return text.Size && span(u8(text), 0, text.Size, kTchar) == text.Size;
}

bool tokenEqual(xstrview a, xstrview b)
{
    if (a.Size != b.Size)
        return false;
    const uint8_t *x = u8(a), *y = u8(b);
    for (size_t i = 0; i < a.Size; ++i)
        if (x[i] != y[i] && core::asciiLower(x[i]) != core::asciiLower(y[i]))
            return false;
    return true;
}

xstrview owsTrim(xstrview text)
{
    const uint8_t *s = u8(text);
    size_t from = span(s, 0, text.Size, kBlank), to = text.Size;
    while (to > from && is(s[to - 1], kBlank))
        --to;
    return sub(text, from, to);
}

rimonext tokenRead(xstrview list, size_t &offset, xstrview &token)
{
    const uint8_t *s = u8(list);
    size_t n = list.Size, i = span(s, offset, n, kGap);
    if (i == n) {
        offset = n;
        return RIMO_NEXT_END;
    }
    size_t end = span(s, i, n, kTchar), next = memberEnd(s, end, n);
    if (end == i || next == SIZE_MAX)
        return RIMO_NEXT_ERROR;
    token = sub(list, i, end);
    offset = next;
    return RIMO_NEXT_ITEM;
}

rimonext listRead(xstrview value, size_t &offset, xstrview &element)
{
    const uint8_t *s = u8(value);
    size_t n = value.Size, i = span(s, offset, n, kGap);
    if (i == n) {
        offset = n;
        return RIMO_NEXT_END;
    }
    // The first byte is neither blank nor comma, so the element is not empty.
    size_t j = i;
    for (bool quoted = false; j < n && (quoted || s[j] != ','); ++j) {
        if (s[j] == '"')
            quoted = !quoted;
        else if (quoted && s[j] == '\\' && j + 1 < n)
            ++j;
    }
    element = owsTrim(sub(value, i, j));
    offset = j < n ? j + 1 : n;
    return RIMO_NEXT_ITEM;
}

namespace {

/* Shared front of the list readers: view, offset and output slots. */
bool readerArgs(xstrview list, const size_t *pOffset, Region out)
{
    if (!viewOk(list)) {
        tuzRaiseArgument();
        return false;
    }
    return outputsApart({region(pOffset), out}, {region(list)});
}

bool tokensOk(const xstrview *tokens, size_t count, size_t &size)
{
    if ((!tokens && count) || count > SIZE_MAX / sizeof(xstrview) ||
        !tuzMemRangeValid(tokens, count * sizeof(xstrview))) {
        tuzRaiseArgument();
        return false;
    }
    size = 0;
    for (size_t i = 0; i < count; ++i) {
        xstrview t = load<xstrview>(tokens + i);
        if (!viewOk(t)) {
            tuzRaiseArgument();
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        xstrview t = load<xstrview>(tokens + i);
        if (!tokenValid(t)) {
            tuzRaiseValue();
            return false;
        }
        if (!grow(size, t.Size) || (i && !grow(size, 2)))
            return false;
    }
    return true;
}

bool tokensTouched(const xstrview *tokens, size_t count, Region r)
{
    if (touches(r, Region{tokens, count * sizeof(xstrview)}))
        return true;
    for (size_t i = 0; i < count; ++i)
        if (touches(r, region(load<xstrview>(tokens + i))))
            return true;
    return false;
}

}  // namespace
}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

bool tuzHttpTokenChar(uint8 iByte) { return is(iByte, kTchar); }

bool tuzHttpTokenValid(xstrview Text)
{
    if (!viewOk(Text)) {
        tuzRaiseArgument();
        return false;
    }
    return tokenValid(Text);
}

bool tuzHttpTokenEqual(xstrview Left, xstrview Right)
{
    if (!viewOk(Left) || !viewOk(Right)) {
        tuzRaiseArgument();
        return false;
    }
    return tokenEqual(Left, Right);
}

bool tuzHttpFieldNameEqual(xstrview Left, xstrview Right) { return tuzHttpTokenEqual(Left, Right); }

bool tuzHttpViewEqual(xstrview Left, xstrview Right)
{
    if (!viewOk(Left) || !viewOk(Right)) {
        tuzRaiseArgument();
        return false;
    }
    return Left.Size == Right.Size && (!Left.Size || memcmp(Left.Data, Right.Data, Left.Size) == 0);
}

xstrview tuzHttpOwsTrim(xstrview Text)
{
    if (!viewOk(Text)) {
        tuzRaiseArgument();
        return xstrview{nullptr, 0};
    }
    return owsTrim(Text);
}

rimonext tuzHttpTokenNext(xstrview List, size_t *pOffset, xstrview *pToken)
{
    if (!readerArgs(List, pOffset, region(pToken)))
        return RIMO_NEXT_ERROR;
    store(pToken, xstrview{});
    size_t offset = load<size_t>(pOffset);
    if (offset > List.Size) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    xstrview token{};
    rimonext r = tokenRead(List, offset, token);
    if (r == RIMO_NEXT_ERROR) {
        tuzRaiseValue();
        return r;
    }
    store(pOffset, offset);
    store(pToken, token);
    return r;
}

rimonext tuzHttpListNext(xstrview Value, size_t iOffset, size_t *pNext, xstrview *pElement)
{
    if (!readerArgs(Value, pNext, region(pElement)))
        return RIMO_NEXT_ERROR;
    store(pElement, xstrview{});
    if (iOffset > Value.Size) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    xstrview element{};
    rimonext r = listRead(Value, iOffset, element);
    store(pNext, iOffset);
    store(pElement, element);
    return r;
}

bool tuzHttpTokenListCount(xstrview List, size_t *pCount)
{
    if (!viewOk(List)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pCount)}, {region(List)}))
        return false;
    store(pCount, size_t(0));
    size_t n = 0, offset = 0;
    xstrview token;
    for (rimonext r; (r = tokenRead(List, offset, token)) != RIMO_NEXT_END; ++n)
        if (r == RIMO_NEXT_ERROR) {
            tuzRaiseValue();
            return false;
        }
    store(pCount, n);
    return true;
}

bool tuzHttpTokenListHas(xstrview List, xstrview Token)
{
    if (!viewOk(List) || !viewOk(Token)) {
        tuzRaiseArgument();
        return false;
    }
    if (!tokenValid(Token)) {
        tuzRaiseValue();
        return false;
    }
    bool found = false;
    size_t offset = 0;
    xstrview token;
    for (rimonext r; (r = tokenRead(List, offset, token)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR) {
            tuzRaiseValue();
            return false;
        }
        found = found || tokenEqual(token, Token);
    }
    return found;
}

bool tuzHttpTokenListWrite(const xstrview *pTokens, size_t iCount, void *pOutput, size_t iCapacity,
                           size_t *pSize)
{
    size_t need;
    if (!outputArgs(pOutput, iCapacity, pSize) || !tokensOk(pTokens, iCount, need))
        return false;
    return outputFinish(
        pOutput, iCapacity, pSize, need, [&](Region r) { return tokensTouched(pTokens, iCount, r); },
        [&](char *out) {
            for (size_t i = 0; i < iCount; ++i)
                out = put(i ? put(out, kListSeparator) : out, load<xstrview>(pTokens + i));
        });
}

str tuzHttpTokenListBuild(const xstrview *pTokens, size_t iCount, size_t *pSize)
{
    size_t need;
    if (!tokensOk(pTokens, iCount, need))
        return nullptr;
    return buildText(
        pSize, [&](Region r) { return tokensTouched(pTokens, iCount, r); },
        [&](void *out, size_t cap, size_t *n) { return tuzHttpTokenListWrite(pTokens, iCount, out, cap, n); });
}

}  // extern "C"
