/* The TE field: the member rule (the trailers member bare, any other coding
 * with transfer parameters that all carry values and an optional weight,
 * written q=value with nothing around '=', that must come last), members
 * split by the list splitter, the value and field cursors of the member-list
 * pattern, and the summaries a server reads from every TE field. */
#include <tuz/http_te.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kTe = TUZ_STR_INIT("TE");
constexpr xstrview kTrailers = TUZ_STR_INIT("trailers");
constexpr xstrview kWeight = TUZ_STR_INIT("q");

bool teCodingRead(xstrview member, rimotecoding &c)
{
    xstrview m = owsTrim(member);
    const uint8_t *s = u8(m);
    size_t n = m.Size, end = span(s, 0, n, kTchar);
    c = rimotecoding{};
    if (end == 0)
        return false;
    c.Element = m;
    c.Coding = sub(m, 0, end);
    c.Quality = RIMO_QUALITY_MAX;
    bool trailers = tokenEqual(c.Coding, kTrailers);
    size_t j = span(s, end, n, kBlank);
    if (j == n) {
        c.Flags = trailers ? RIMO_TE_CODING_TRAILERS : RIMO_TE_CODING_NONE;
        return true;
    }
    if (s[j] != ';' || trailers)
        return false;
    xstrview params = sub(m, j + 1, n);
    if (owsTrim(params).Size == 0)
        return false;
    size_t offset = 0, weightAt = SIZE_MAX;
    for (;;) {
        size_t at = offset;
        rimoparam p;
        rimonext r = nameValueRead(params, offset, p, ';', false);
        if (r == RIMO_NEXT_END)
            break;
        if (r == RIMO_NEXT_ERROR || weightAt != SIZE_MAX || !(p.Flags & RIMO_PARAM_HAS_VALUE))
            return false;
        if (!tokenEqual(p.Name, kWeight)) {
            ++c.ParameterCount;
            continue;
        }
        const char *eq = p.Name.Data + p.Name.Size;
        if ((p.Flags & RIMO_PARAM_QUOTED) || *eq != '=' || p.Value.Data != eq + 1 || !qualityRead(p.Value, c.Quality))
            return false;
        weightAt = at;
    }
    // The weight's ';' sits just before the offset its member was read from.
    c.Parameters = owsTrim(weightAt == SIZE_MAX ? params : sub(params, 0, weightAt ? weightAt - 1 : 0));
    c.Flags =
        (c.ParameterCount ? RIMO_TE_CODING_HAS_PARAMETERS : 0) | (weightAt != SIZE_MAX ? RIMO_TE_CODING_HAS_WEIGHT : 0);
    return true;
}

rimonext teRule(xstrview value, size_t &offset, rimotecoding &c)
{
    size_t at = offset;
    xstrview element;
    rimonext r = listRead(value, at, element);
    if (r == RIMO_NEXT_ITEM && !teCodingRead(element, c))
        return RIMO_NEXT_ERROR;
    offset = at;
    return r;
}

const MemberRule<rimotecoding> kRule = teRule;

/* Calls fn with every member of every TE field; VALUE on a syntax error. */
template <class Fn> bool teWalk(const rimofield *fields, size_t count, Fn &&fn)
{
    size_t field = namedFrom(fields, count, kTe, 0), offset = 0;
    rimotecoding c;
    for (rimonext r; (r = namedMemberStep(fields, count, kTe, field, offset, c, kRule)) != RIMO_NEXT_END;) {
        if (r == RIMO_NEXT_ERROR) {
            tuzRaiseValue();
            return false;
        }
        fn(c);
    }
    return true;
}

}  // namespace

extern "C" {

void tuzHttpTeCursorInit(rimotecursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimotecursor{});
}

void tuzHttpTeFieldCursorInit(rimotefieldcursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimotefieldcursor{});
}

bool tuzHttpTeCodingParse(xstrview Member, rimotecoding *pCoding)
{
    if (!viewOk(Member)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pCoding)}, {region(Member)}))
        return false;
    store(pCoding, rimotecoding{});
    rimotecoding c;
    if (!teCodingRead(Member, c)) {
        tuzRaiseValue();
        return false;
    }
    store(pCoding, c);
    return true;
}

bool tuzHttpTeValid(xstrview Value) { return memberListCheck(Value, nullptr, kRule); }

bool tuzHttpTeCount(xstrview Value, size_t *pCount)
{
    if (!pCount) {
        tuzRaiseArgument();
        return false;
    }
    return memberListCheck(Value, pCount, kRule);
}

rimonext tuzHttpTeNext(xstrview Value, rimotecursor *pCursor, rimotecoding *pCoding)
{
    return memberValueNext(Value, pCursor, pCoding, kRule);
}

rimonext tuzHttpTeFieldNext(const rimofield *pFields, size_t iCount, rimotefieldcursor *pCursor, rimotecoding *pCoding)
{
    return memberFieldNext(pFields, iCount, kTe, pCursor, pCoding, kRule);
}

bool tuzHttpTeParse(const rimofield *pFields, size_t iCount, rimoteinfo *pInfo)
{
    if (!outputsApart({region(pInfo)}, {}) || !fieldsOk(pFields, iCount, {region(pInfo)}))
        return false;
    store(pInfo, rimoteinfo{});
    rimoteinfo info{};
    for (size_t i = namedFrom(pFields, iCount, kTe, 0); i < iCount; i = namedFrom(pFields, iCount, kTe, i + 1))
        ++info.FieldCount;
    bool ok = teWalk(pFields, iCount, [&](const rimotecoding &c) {
        ++info.CodingCount;
        if (c.Flags & RIMO_TE_CODING_TRAILERS) {
            info.Flags |= RIMO_TE_ACCEPTS_TRAILERS;
        } else {
            ++info.TransferCodingCount;
            info.Flags |= RIMO_TE_HAS_TRANSFER_CODINGS;
        }
    });
    if (!ok)
        return false;
    if (info.FieldCount)
        info.Flags |= RIMO_TE_PRESENT;
    store(pInfo, info);
    return true;
}

uint16 tuzHttpTeQuality(const rimofield *pFields, size_t iCount, xstrview Coding)
{
    if (!viewOk(Coding)) {
        tuzRaiseArgument();
        return 0;
    }
    if (!fieldsOk(pFields, iCount))
        return 0;
    if (!tokenValid(Coding) || tokenEqual(Coding, kTrailers)) {
        tuzRaiseValue();
        return 0;
    }
    uint16_t best = 0;
    bool ok = teWalk(pFields, iCount, [&](const rimotecoding &c) {
        if (tokenEqual(c.Coding, Coding) && c.Quality > best)
            best = c.Quality;
    });
    return ok ? best : 0;
}

rimonext tuzHttpTeAcceptsTrailers(const rimofield *pFields, size_t iCount)
{
    if (!fieldsOk(pFields, iCount))
        return RIMO_NEXT_ERROR;
    bool trailers = false;
    if (!teWalk(pFields, iCount, [&](const rimotecoding &c) { trailers |= (c.Flags & RIMO_TE_CODING_TRAILERS) != 0; }))
        return RIMO_NEXT_ERROR;
    return trailers ? RIMO_NEXT_ITEM : RIMO_NEXT_END;
}

}  // extern "C"
