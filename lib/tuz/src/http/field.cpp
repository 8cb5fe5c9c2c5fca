/* Field values, field lines and blocks, field writers, lookups in caller field
 * arrays, the token cursor over repeated same-name fields (every such field
 * validated before the first token comes out, so callers never act on half a
 * header), and Content-Length with its agreeing repeats. */
#include "http/http_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuz::http {

bool fieldsOk(const rimofield *fields, size_t count, std::initializer_list<Region> outputs)
{
    bool ok = (fields || !count) && count <= SIZE_MAX / sizeof(rimofield) &&
              tuzMemRangeValid(fields, count * sizeof(rimofield));
    Region array{fields, ok ? count * sizeof(rimofield) : 0};
    for (const Region &o : outputs)
        ok = ok && !touches(o, array);
    for (size_t i = 0; ok && i < count; ++i) {
        rimofield f = fieldAt(fields, i);
        ok = viewOk(f.Name) && viewOk(f.Value);
        for (const Region &o : outputs)
            ok = ok && !touches(o, region(f.Name)) && !touches(o, region(f.Value));
    }
    if (!ok)
        tuzRaiseArgument();
    return ok;
}

bool fieldValueValid(const uint8_t *s, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    // A byte is refused when it is at most 0x1F (HTAB aside) or 0x7F.
    const __m128i ctl = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F), tab = _mm_set1_epi8(0x09);
    auto bad = [&](const uint8_t *p) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);
        return _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), low), _mm_cmpeq_epi8(v, del));
    };
    for (; i + 32 <= n; i += 32)
        if (_mm_movemask_epi8(_mm_or_si128(bad(s + i), bad(s + i + 16))))
            return false;
    for (; i + 16 <= n; i += 16)
        if (_mm_movemask_epi8(bad(s + i)))
            return false;
#endif
    for (; i < n; ++i)
        if (!is(s[i], kFieldByte))
            return false;
    return true;
}

LineScan fieldLineScan(xstrview line, rimofield &field)
{
    const uint8_t *s = u8(line);
    size_t n = line.Size;
    if (!n || is(s[0], kBlank))
        return LineScan::Name;
    size_t colon = span(s, 0, n, kTchar);
    if (colon == 0 || colon == n || s[colon] != ':')
        return LineScan::Name;
    xstrview value = owsTrim(sub(line, colon + 1, n));
    if (!fieldValueValid(u8(value), value.Size))
        return LineScan::Value;
    field = rimofield{sub(line, 0, colon), value};
    return LineScan::Ok;
}

LengthScan contentLengthRead(xstrview value, uint64_t &length)
{
    const uint8_t *s = u8(value);
    size_t n = value.Size, i = 0;
    bool differ = false;
    uint64_t first = 0;
    for (size_t member = 0;; ++member) {
        i = span(s, i, n, kBlank);
        size_t digits = span(s, i, n, kDigit);
        if (digits == i)
            return LengthScan::Invalid;
        uint64_t v = 0;
        for (; i < digits; ++i) {
            unsigned d = s[i] - '0';
            if (v > (UINT64_MAX - d) / 10)
                return LengthScan::Invalid;
            v = v * 10 + d;
        }
        if (member == 0)
            first = v;
        differ = differ || v != first;
        i = span(s, i, n, kBlank);
        if (i == n)
            break;
        if (s[i++] != ',')
            return LengthScan::Invalid;
    }
    if (differ)
        return LengthScan::Differ;
    length = first;
    return LengthScan::Ok;
}

namespace {

constexpr xstrview kNoView{nullptr, 0};

/* Name, ": ", value, CRLF; VALUE unless the name is a token and the value valid. */
bool fieldSize(const rimofield &f, size_t &size)
{
    if (!viewOk(f.Name) || !viewOk(f.Value)) {
        tuzRaiseArgument();
        return false;
    }
    if (!tokenValid(f.Name) || !fieldValueValid(u8(f.Value), f.Value.Size)) {
        tuzRaiseValue();
        return false;
    }
    return grow(size, f.Name.Size) && grow(size, f.Value.Size) && grow(size, 4);
}

char *fieldEmit(char *out, const rimofield &f)
{
    out = put(put(put(out, f.Name), TUZ_STR_LITERAL(": ")), f.Value);
    return put(out, TUZ_STR_LITERAL("\r\n"));
}

/* The lookups' shared front: the array and the name. */
bool lookupArgs(const rimofield *fields, size_t count, xstrview name, std::initializer_list<Region> outputs = {})
{
    if (!viewOk(name)) {
        tuzRaiseArgument();
        return false;
    }
    return fieldsOk(fields, count, outputs);
}

rimonext tokenRule(xstrview value, size_t &offset, xstrview &token) { return tokenRead(value, offset, token); }

/* The field-token functions' shared front: a token name and the array. */
bool tokenFieldArgs(const rimofield *fields, size_t count, xstrview name, std::initializer_list<Region> outputs)
{
    if (!lookupArgs(fields, count, name, outputs))
        return false;
    if (!tokenValid(name)) {
        tuzRaiseValue();
        return false;
    }
    return true;
}

}  // namespace

rimonext fieldTokenNext(const rimofield *fields, size_t count, xstrview name, rimofieldtokencursor *pCursor,
                        xstrview *pToken)
{
    if (!outputsApart({region(pCursor), region(pToken)}, {}) ||
        !tokenFieldArgs(fields, count, name, {region(pCursor), region(pToken)}))
        return RIMO_NEXT_ERROR;
    store(pToken, kNoView);
    rimofieldtokencursor c = load<rimofieldtokencursor>(pCursor);
    bool bad = c.Required != 0 || c.Validated > 1;
    if (!bad && !c.Validated)
        bad = c.Source || c.Name.Data || c.Name.Size || c.Count || c.Field || c.Offset;
    if (!bad && c.Validated)
        bad = c.Source != fields || c.Count != count || !tokenEqual(c.Name, name) ||
              !namedPositionOk(fields, count, name, c.Field, c.Offset);
    if (bad) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    bool validated = c.Validated;
    xstrview token{};
    rimonext r = namedMemberNext(fields, count, name, validated, c.Field, c.Offset, token, MemberRule<xstrview>(tokenRule));
    if (r == RIMO_NEXT_ERROR)
        return r;
    if (!c.Validated)
        c = rimofieldtokencursor{fields, name, count, c.Field, c.Offset, 1, 0};
    store(pCursor, c);
    store(pToken, token);
    return r;
}

bool fieldTokenCount(const rimofield *fields, size_t count, xstrview name, size_t *pTokenCount)
{
    if (!outputsApart({region(pTokenCount)}, {region(name)}) ||
        !tokenFieldArgs(fields, count, name, {region(pTokenCount)}))
        return false;
    store(pTokenCount, size_t(0));
    size_t n = 0;
    if (!namedMembersValid(fields, count, name, MemberRule<xstrview>(tokenRule), &n)) {
        tuzRaiseValue();
        return false;
    }
    store(pTokenCount, n);
    return true;
}

rimonext fieldTokenFind(const rimofield *fields, size_t count, xstrview name, xstrview token)
{
    if (!viewOk(token)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!tokenFieldArgs(fields, count, name, {}))
        return RIMO_NEXT_ERROR;
    if (!tokenValid(token)) {
        tuzRaiseValue();
        return RIMO_NEXT_ERROR;
    }
    bool found = false;
    for (size_t i = namedFrom(fields, count, name, 0); i < count; i = namedFrom(fields, count, name, i + 1)) {
        xstrview value = fieldAt(fields, i).Value, t;
        size_t offset = 0;
        for (rimonext r; (r = tokenRead(value, offset, t)) != RIMO_NEXT_END;) {
            if (r == RIMO_NEXT_ERROR) {
                tuzRaiseValue();
                return RIMO_NEXT_ERROR;
            }
            found = found || tokenEqual(t, token);
        }
    }
    return found ? RIMO_NEXT_ITEM : RIMO_NEXT_END;
}

}  // namespace tuz::http

using namespace tuz::http;

extern "C" {

bool tuzHttpFieldValueValid(xstrview Value)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    return fieldValueValid(u8(Value), Value.Size);
}

bool tuzHttpFieldParse(xstrview Line, rimofield *pField)
{
    if (!viewOk(Line)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pField)}, {region(Line)}))
        return false;
    rimofield field{};
    store(pField, field);
    if (!fieldLineRead(Line, field)) {
        tuzRaiseValue();
        return false;
    }
    store(pField, field);
    return true;
}

rimonext tuzHttpFieldNext(xstrview Block, size_t *pOffset, rimofield *pField)
{
    if (!viewOk(Block)) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (!outputsApart({region(pOffset), region(pField)}, {region(Block)}))
        return RIMO_NEXT_ERROR;
    rimofield field{};
    store(pField, field);
    size_t offset = load<size_t>(pOffset), n = Block.Size;
    if (offset > n) {
        tuzRaiseArgument();
        return RIMO_NEXT_ERROR;
    }
    if (offset == n)
        return RIMO_NEXT_END;
    // A stray CR anywhere in the line fails the line rule, so only LF is searched.
    auto *lf = static_cast<const char *>(memchr(Block.Data + offset, '\n', n - offset));
    size_t end = lf ? size_t(lf - Block.Data) : n;
    size_t next = lf ? end + 1 : n;
    if (lf) {
        if (end == offset || Block.Data[end - 1] != '\r') {
            tuzRaiseValue();
            return RIMO_NEXT_ERROR;
        }
        --end;
    }
    if (!fieldLineRead(sub(Block, offset, end), field)) {
        tuzRaiseValue();
        return RIMO_NEXT_ERROR;
    }
    store(pOffset, next);
    store(pField, field);
    return RIMO_NEXT_ITEM;
}

bool tuzHttpFieldBlockCount(xstrview Block, size_t *pCount)
{
    if (!viewOk(Block)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pCount)}, {region(Block)}))
        return false;
    store(pCount, size_t(0));
    size_t offset = 0, n = 0;
    rimofield field;
    for (rimonext r; (r = tuzHttpFieldNext(Block, &offset, &field)) != RIMO_NEXT_END; ++n)
        if (r == RIMO_NEXT_ERROR)
            return false;
    store(pCount, n);
    return true;
}

bool tuzHttpFieldWrite(const rimofield *pField, void *pOutput, size_t iCapacity, size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize))
        return false;
    if (!pField || !tuzMemRangeValid(pField, sizeof *pField)) {
        tuzRaiseArgument();
        return false;
    }
    rimofield f = load<rimofield>(pField);
    size_t need = 0;
    if (!fieldSize(f, need))
        return false;
    return outputFinish(
        pOutput, iCapacity, pSize, need,
        [&](Region r) { return touches(r, region(pField)) || touches(r, region(f.Name)) || touches(r, region(f.Value)); },
        [&](char *out) { fieldEmit(out, f); });
}

bool tuzHttpFieldBlockWrite(const rimofield *pFields, size_t iCount, void *pOutput, size_t iCapacity,
                            size_t *pSize)
{
    if (!outputArgs(pOutput, iCapacity, pSize) || !fieldsOk(pFields, iCount))
        return false;
    size_t need = 2;
    for (size_t i = 0; i < iCount; ++i)
        if (!fieldSize(fieldAt(pFields, i), need))
            return false;
    return outputFinish(
        pOutput, iCapacity, pSize, need,
        [&](Region r) {
            if (touches(r, Region{pFields, iCount * sizeof(rimofield)}))
                return true;
            for (size_t i = 0; i < iCount; ++i) {
                rimofield f = fieldAt(pFields, i);
                if (touches(r, region(f.Name)) || touches(r, region(f.Value)))
                    return true;
            }
            return false;
        },
        [&](char *out) {
            for (size_t i = 0; i < iCount; ++i)
                out = fieldEmit(out, fieldAt(pFields, i));
            put(out, TUZ_STR_LITERAL("\r\n"));
        });
}

bool tuzHttpFieldAt(const rimofield *pFields, size_t iCount, size_t iIndex, rimofield *pField)
{
    if (!outputsApart({region(pField)}, {}) || !fieldsOk(pFields, iCount, {region(pField)}))
        return false;
    store(pField, rimofield{});
    if (iIndex >= iCount) {
        tuzRaiseRange();
        return false;
    }
    store(pField, fieldAt(pFields, iIndex));
    return true;
}

size_t tuzHttpFieldFind(const rimofield *pFields, size_t iCount, xstrview Name, size_t iStart)
{
    if (!lookupArgs(pFields, iCount, Name))
        return TUZ_NPOS;
    size_t i = namedFrom(pFields, iCount, Name, iStart);
    return i < iCount ? i : TUZ_NPOS;
}

const rimofield *tuzHttpFieldGet(const rimofield *pFields, size_t iCount, xstrview Name)
{
    size_t i = tuzHttpFieldFind(pFields, iCount, Name, 0);
    if (i == TUZ_NPOS)
        return nullptr;
    return reinterpret_cast<const rimofield *>(reinterpret_cast<const char *>(pFields) + i * sizeof(rimofield));
}

rimonext tuzHttpFieldGetUnique(const rimofield *pFields, size_t iCount, xstrview Name,
                               const rimofield **ppField)
{
    if (!outputsApart({region(ppField)}, {region(Name)}) || !lookupArgs(pFields, iCount, Name, {region(ppField)}))
        return RIMO_NEXT_ERROR;
    store(ppField, static_cast<const rimofield *>(nullptr));
    size_t i = namedFrom(pFields, iCount, Name, 0);
    if (i == iCount)
        return RIMO_NEXT_END;
    if (namedFrom(pFields, iCount, Name, i + 1) < iCount) {
        tuzRaiseValue();
        return RIMO_NEXT_ERROR;
    }
    store(ppField, reinterpret_cast<const rimofield *>(reinterpret_cast<const char *>(pFields) + i * sizeof(rimofield)));
    return RIMO_NEXT_ITEM;
}

size_t tuzHttpFieldCount(const rimofield *pFields, size_t iCount, xstrview Name)
{
    if (!lookupArgs(pFields, iCount, Name))
        return 0;
    size_t n = 0;
    for (size_t i = namedFrom(pFields, iCount, Name, 0); i < iCount; i = namedFrom(pFields, iCount, Name, i + 1))
        ++n;
    return n;
}

void tuzHttpFieldTokenCursorInit(rimofieldtokencursor *pCursor)
{
    if (!outputsApart({region(pCursor)}, {}))
        return;
    store(pCursor, rimofieldtokencursor{});
}

rimonext tuzHttpFieldTokenNext(const rimofield *pFields, size_t iCount, xstrview Name,
                               rimofieldtokencursor *pCursor, xstrview *pToken)
{
    return fieldTokenNext(pFields, iCount, Name, pCursor, pToken);
}

bool tuzHttpFieldTokenCount(const rimofield *pFields, size_t iCount, xstrview Name, size_t *pTokenCount)
{
    return fieldTokenCount(pFields, iCount, Name, pTokenCount);
}

rimonext tuzHttpFieldTokenFind(const rimofield *pFields, size_t iCount, xstrview Name, xstrview Token)
{
    return fieldTokenFind(pFields, iCount, Name, Token);
}

bool tuzHttpContentLengthParse(xstrview Value, uint64 *pLength)
{
    if (!viewOk(Value)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pLength)}, {region(Value)}))
        return false;
    store(pLength, uint64_t(0));
    uint64_t length = 0;
    if (contentLengthRead(Value, length) != LengthScan::Ok) {
        tuzRaiseValue();
        return false;
    }
    store(pLength, length);
    return true;
}

}  // extern "C"
