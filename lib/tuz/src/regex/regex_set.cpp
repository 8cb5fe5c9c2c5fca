/* Regex sets: compiled members, each with its own flags, joined into one set
 * program that the lazy DFA runs in collect-all mode, so one pass over the
 * text tells every member that matches at or after a start. Set matchers hold
 * the engine context and the hits of the last match in ascending member
 * order. No assertion holds between two bytes of one character, so an empty
 * match there (which a member's own search passes over) never makes a hit. */
#include <tuz/regex.h>

#include "core/error_internal.h"
#include "regex/regex_exec.h"

#include <tuz/memory.h>

#include <cstdio>

using namespace tuz::regex;

struct xregexset {
    volatile int32_t Count;
    Program *Code;  // none for an empty set
    xregex **Members;
    size_t MemberCount;
};

struct xregexsetmatcher {
    xregexset *Set;
    Context *Exec;          // none for an empty set
    uint32_t *Hits;         // one per member
    size_t HitCount;
    bool HasResult;
};

namespace {

constexpr const char kSetCompile[] = "set_compile";
constexpr const char kSetMatch[] = "set_match";
constexpr size_t kMaxMembers = size_t(UINT32_MAX);

void raiseOutOfMemory(const xerror *before)
{
    if (tuzGetError() == before)
        raiseContract(XERR_MEMORY, "out of memory");
}

void destroy(xregexset *set)
{
    for (size_t i = 0; i < set->MemberCount; i++)
        tuzRegexRelease(set->Members[i]);
    programFree(set->Code);
    tuzFree(set);
}

/* Checks the count shared by both creation forms. */
bool countValid(const void *array, size_t count)
{
    if (!array && count) {
        raiseArgument();
        return false;
    }
    if (count > kMaxMembers) {
        raiseContract(XERR_RANGE, "size overflow");
        return false;
    }
    return true;
}

/* Joins the members' programs. */
bool build(xregexset *set)
{
    const Allocator &heap = heapAllocator();
    const xerror *before = tuzGetError();
    size_t n = set->MemberCount;
    auto **programs = static_cast<const Program **>(tuzMalloc(n * sizeof(Program *)));
    if (!programs)
        return false;
    for (size_t i = 0; i < n; i++)
        programs[i] = set->Members[i]->Code;
    CompileError error;
    int rc = setCompile(programs, n, heap, &set->Code, &error);
    tuzFree(programs);
    if (rc == kFailLimit)
        tuzRaiseErrorCause(XERR_RANGE, kDomain, XREGEX_ERROR_LIMIT, kSetCompile, error.Message, nullptr);
    else if (rc != 0)
        raiseOutOfMemory(before);
    return rc == 0;
}

xregexset *create(xregex *const *regexes, size_t count)
{
    if (!countValid(regexes, count))
        return nullptr;
    auto *set = static_cast<xregexset *>(tuzCalloc(1, sizeof(xregexset) + count * sizeof(xregex *)));
    if (!set)
        return nullptr;
    set->Count = 1;
    set->Members = reinterpret_cast<xregex **>(set + 1);
    for (size_t i = 0; i < count; i++) {
        if (!regexes[i]) {
            raiseArgument();
            destroy(set);
            return nullptr;
        }
        if (!tuzRegexRef(regexes[i])) {
            destroy(set);
            return nullptr;
        }
        set->Members[set->MemberCount++] = regexes[i];
    }
    if (count && !build(set)) {
        destroy(set);
        return nullptr;
    }
    return set;
}

/* The compile error of pattern index, wrapped with "pattern=N" data; a
 * MEMORY error passes unchanged. */
void raiseMemberFailure(size_t index)
{
    xerror *cause = tuzTakeError();
    if (cause && tuzErrorKind(cause) == XERR_MEMORY) {
        tuzSetErrorTake(cause);
        return;
    }
    char data[40];
    snprintf(data, sizeof data, "pattern=%zu", index);
    xerrordesc desc{cause ? tuzErrorKind(cause) : XERR_VALUE,
                    cause ? tuzErrorCode(cause) : int32_t(XREGEX_ERROR_PATTERN),
                    0,
                    kDomain,
                    kSetCompile,
                    "regular expression set pattern failed to compile",
                    data,
                    cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    tuzErrorFree(cause);
}

/* Whether a set matcher may answer hit queries. */
bool hasResult(const xregexsetmatcher *m)
{
    if (!m) {
        raiseArgument();
        return false;
    }
    if (!m->HasResult) {
        raiseContract(XERR_STATE, "invalid state");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

xregexset *tuzRegexSetCreate(xregex *const *arrRegex, size_t iCount) { return create(arrRegex, iCount); }

xregexset *tuzRegexSetCompile(const xstrview *arrPattern, size_t iCount)
{
    xregexconfig config;
    tuzRegexConfigInit(&config);
    return tuzRegexSetCompileConfig(arrPattern, iCount, &config);
}

xregexset *tuzRegexSetCompileConfig(const xstrview *arrPattern, size_t iCount, const xregexconfig *pConfig)
{
    if (!configValid(pConfig) || !countValid(arrPattern, iCount))
        return nullptr;
    if (iCount == 0)
        return create(nullptr, 0);
    auto **compiled = static_cast<xregex **>(tuzCalloc(iCount, sizeof(xregex *)));
    if (!compiled)
        return nullptr;
    xregexset *set = nullptr;
    size_t done = 0;
    for (; done < iCount; done++) {
        compiled[done] = tuzRegexCompileConfig(arrPattern[done], pConfig);
        if (!compiled[done]) {
            raiseMemberFailure(done);
            break;
        }
    }
    if (done == iCount)
        set = create(compiled, iCount);
    for (size_t i = 0; i < done; i++)
        tuzRegexRelease(compiled[i]);
    tuzFree(compiled);
    return set;
}

xregexset *tuzRegexSetRef(xregexset *pSet)
{
    if (!pSet) {
        raiseArgument();
        return nullptr;
    }
    if (tuzRefTryRetain(&pSet->Count) < 0) {
        raiseContract(XERR_STATE, "invalid state");
        return nullptr;
    }
    return pSet;
}

void tuzRegexSetRelease(xregexset *pSet)
{
    if (!pSet)
        return;
    int32_t left = tuzRefTryRelease(&pSet->Count);
    if (left == 0)
        destroy(pSet);
    else if (left < 0)
        raiseContract(XERR_STATE, "invalid state");
}

size_t tuzRegexSetCount(const xregexset *pSet)
{
    if (!pSet) {
        raiseArgument();
        return 0;
    }
    return pSet->MemberCount;
}

xregex *tuzRegexSetRegex(const xregexset *pSet, size_t iIndex)
{
    if (!pSet) {
        raiseArgument();
        return nullptr;
    }
    if (iIndex >= pSet->MemberCount) {
        raiseContract(XERR_RANGE, "value out of range");
        return nullptr;
    }
    return pSet->Members[iIndex];
}

bool tuzRegexSetErrorIndex(const xerror *pError, size_t *pIndex) { return errorNumber(pError, "pattern=", pIndex); }

xregexsetmatcher *tuzRegexSetMatcherCreate(xregexset *pSet)
{
    if (!pSet) {
        raiseArgument();
        return nullptr;
    }
    size_t n = pSet->MemberCount, each = sizeof(uint32_t);
    if (n > (SIZE_MAX - sizeof(xregexsetmatcher)) / each) {
        raiseContract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    auto *m = static_cast<xregexsetmatcher *>(tuzCalloc(1, sizeof(xregexsetmatcher) + n * each));
    if (!m)
        return nullptr;
    m->Hits = reinterpret_cast<uint32_t *>(m + 1);
    m->Set = tuzRegexSetRef(pSet);
    if (!m->Set) {
        tuzFree(m);
        return nullptr;
    }
    const xerror *before = tuzGetError();
    if (pSet->Code && contextCreate(pSet->Code, heapAllocator(), &m->Exec) != 0) {
        raiseOutOfMemory(before);
        tuzRegexSetMatcherFree(m);
        return nullptr;
    }
    return m;
}

void tuzRegexSetMatcherFree(xregexsetmatcher *pMatcher)
{
    if (!pMatcher)
        return;
    contextDestroy(pMatcher->Exec);
    tuzRegexSetRelease(pMatcher->Set);
    tuzFree(pMatcher);
}

xregexresult tuzRegexSetMatcherMatch(xregexsetmatcher *pMatcher, xstrview Text, size_t iStart)
{
    if (!pMatcher || !tuzStrViewValid(Text) || iStart > Text.Size) {
        if (pMatcher)
            pMatcher->HasResult = false;
        raiseArgument();
        return XREGEX_ERROR;
    }
    xregexsetmatcher *m = pMatcher;
    m->HasResult = true;
    m->HitCount = 0;
    if (!m->Exec)
        return XREGEX_NONE;
    const xerror *before = tuzGetError();
    size_t found;
    int rc = setMatch(m->Exec, Text.Data, Text.Size, iStart, m->Set->MemberCount, m->Hits, &found);
    if (rc < 0) {
        raiseEngine(rc, kSetMatch, before);
        return XREGEX_ERROR;
    }
    m->HitCount = found;
    return found ? XREGEX_MATCH : XREGEX_NONE;
}

size_t tuzRegexSetMatcherCount(const xregexsetmatcher *pMatcher)
{
    return hasResult(pMatcher) ? pMatcher->HitCount : 0;
}

size_t tuzRegexSetMatcherIndex(const xregexsetmatcher *pMatcher, size_t iIndex)
{
    if (!hasResult(pMatcher))
        return TUZ_NPOS;
    if (iIndex >= pMatcher->HitCount) {
        raiseContract(XERR_RANGE, "value out of range");
        return TUZ_NPOS;
    }
    return pMatcher->Hits[iIndex];
}

bool tuzRegexSetMatcherMatched(const xregexsetmatcher *pMatcher, size_t iPattern)
{
    if (!hasResult(pMatcher))
        return false;
    if (iPattern >= pMatcher->Set->MemberCount) {
        raiseContract(XERR_RANGE, "value out of range");
        return false;
    }
    // Hits ascend: binary search.
    size_t low = 0, high = pMatcher->HitCount;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (pMatcher->Hits[mid] < iPattern)
            low = mid + 1;
        else
            high = mid;
    }
    return low < pMatcher->HitCount && pMatcher->Hits[low] == iPattern;
}

size_t tuzRegexSetMatcherFirst(const xregexsetmatcher *pMatcher)
{
    if (!hasResult(pMatcher))
        return TUZ_NPOS;
    return pMatcher->HitCount ? pMatcher->Hits[0] : TUZ_NPOS;
}

xregexresult tuzRegexSetTest(xregexset *pSet, xstrview Text)
{
    xregexsetmatcher *m = tuzRegexSetMatcherCreate(pSet);
    if (!m)
        return XREGEX_ERROR;
    xregexresult r = tuzRegexSetMatcherMatch(m, Text, 0);
    tuzRegexSetMatcherFree(m);
    return r;
}

}  // extern "C"
