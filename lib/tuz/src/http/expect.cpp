/* The Expect field: the expectation member rule (a bare token, or token=value
 * followed by optional ';' parameters), members split by the list splitter,
 * the value and field cursors of the member-list pattern, and the answer a
 * server acts on: no expectation, 100-continue only, or unsupported. */
#include <tuz/http_expect.h>

#include "http/http_internal.h"

using namespace tuz::http;

namespace {

constexpr xstrview kExpect = TUZ_STR_INIT("Expect");
constexpr xstrview kContinue = TUZ_STR_INIT("100-continue");

/* A token or a quoted-string from `i`: the index after it, or SIZE_MAX. */
size_t wordEnd(const uint8_t *s, size_t i, size_t n)
{
    if (i < n && s[i] == '"')
        return quotedEnd(s, i, n);
    size_t end = span(s, i, n, kTchar);
    return end == i ? SIZE_MAX : end;
}

bool expectationRead(xstrview member, rimoexpectation &e)
{
    xstrview m = owsTrim(member);
    const uint8_t *s = u8(m);
    size_t n = m.Size, nameEnd = span(s, 0, n, kTchar);
    e = rimoexpectation{};
    e.Element = m;
    if (nameEnd == 0)
        return false;
    e.Name = sub(m, 0, nameEnd);
    if (nameEnd == n)
        return true;
    if (s[nameEnd] != '=')
        return false;
    size_t end = wordEnd(s, nameEnd + 1, n);
    if (end == SIZE_MAX)
        return false;
    e.Value = sub(m, nameEnd + 1, end);
    e.Flags = RIMO_EXPECT_HAS_VALUE | (s[nameEnd + 1] == '"' ? RIMO_EXPECT_VALUE_QUOTED : 0);
    size_t j = span(s, end, n, kBlank);
    if (j == n)
        return true;
    if (s[j] != ';')
        return false;
    e.Parameters = sub(m, j, n);
    e.Flags |= RIMO_EXPECT_HAS_PARAMETERS;
    while (j < n) { // s[j] is ';'; empty parameters and a trailing ';' pass
        j = span(s, j + 1, n, kBlank);
        if (j == n || s[j] == ';')
            continue;
        size_t k = span(s, j, n, kTchar);
        if (k == j || k == n || s[k] != '=')
            return false;
        k = wordEnd(s, k + 1, n);
        if (k == SIZE_MAX)
            return false;
        j = span(s, k, n, kBlank);
        if (j < n && s[j] != ';')
            return false;
    }
    return true;
}

rimonext expectRule(xstrview value, size_t &offset, rimoexpectation &e)
{
    size_t at = offset;
    xstrview element;
    rimonext r = listRead(value, at, element);
    if (r == RIMO_NEXT_ITEM && !expectationRead(element, e))
        return RIMO_NEXT_ERROR;
    offset = at;
    return r;
}

const MemberRule<rimoexpectation> kRule = expectRule;

}  // namespace

extern "C" {

void tuzHttpExpectCursorInit(rimoexpectcursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimoexpectcursor{});
}

void tuzHttpExpectFieldCursorInit(rimoexpectfieldcursor *pCursor)
{
    if (outputsApart({region(pCursor)}, {}))
        store(pCursor, rimoexpectfieldcursor{});
}

bool tuzHttpExpectationParse(xstrview Member, rimoexpectation *pExpectation)
{
    if (!viewOk(Member)) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputsApart({region(pExpectation)}, {region(Member)}))
        return false;
    store(pExpectation, rimoexpectation{});
    rimoexpectation e;
    if (!expectationRead(Member, e)) {
        tuzRaiseValue();
        return false;
    }
    store(pExpectation, e);
    return true;
}

bool tuzHttpExpectValid(xstrview Value) { return memberListCheck(Value, nullptr, kRule); }

bool tuzHttpExpectCount(xstrview Value, size_t *pCount)
{
    if (!pCount) {
        tuzRaiseArgument();
        return false;
    }
    return memberListCheck(Value, pCount, kRule);
}

rimonext tuzHttpExpectNext(xstrview Value, rimoexpectcursor *pCursor, rimoexpectation *pExpectation)
{
    return memberValueNext(Value, pCursor, pExpectation, kRule);
}

rimonext tuzHttpExpectFieldNext(const rimofield *pFields, size_t iCount, rimoexpectfieldcursor *pCursor,
                                rimoexpectation *pExpectation)
{
    return memberFieldNext(pFields, iCount, kExpect, pCursor, pExpectation, kRule);
}

rimoexpectresult tuzHttpExpectFields(const rimofield *pFields, size_t iCount)
{
    if (!fieldsOk(pFields, iCount))
        return RIMO_EXPECT_ERROR;
    if (!namedMembersValid(pFields, iCount, kExpect, kRule, nullptr)) {
        tuzRaiseValue();
        return RIMO_EXPECT_ERROR;
    }
    size_t field = namedFrom(pFields, iCount, kExpect, 0), offset = 0;
    rimoexpectresult result = RIMO_EXPECT_NONE;
    rimoexpectation e;
    while (namedMemberStep(pFields, iCount, kExpect, field, offset, e, kRule) == RIMO_NEXT_ITEM) {
        if (e.Flags != RIMO_EXPECT_BARE || !tokenEqual(e.Name, kContinue))
            return RIMO_EXPECT_UNSUPPORTED;
        result = RIMO_EXPECT_CONTINUE;
    }
    return result;
}

}  // extern "C"
