/* The matcher: one regex, the engine's execution context with its caches,
 * and the spans of the last match over a borrowed text; find, match at a
 * position, full match, iteration with the one-scalar step after an empty
 * match, capture readers, and the one-call forms on temporary matchers. */
#include <tuz/regex.h>

#include "core/error_internal.h"
#include "regex/regex_internal.h"

#include <tuz/charset.h>
#include <tuz/memory.h>

#include <cassert>

using namespace tuz::regex;

struct xregexmatcher {
    xregex *Regex;
    Context *Exec;
    xregexspan *Spans;  // one per capture, after the matcher
    uint32_t *Found;    // matched flag per capture, after the spans
    xstrview Text;
    size_t Wanted;  // spans the last operation computed, group 0 first
    bool HasInput;
    bool Matched;
    bool Continuable;
};

namespace {

constexpr const char kMatch[] = "match";
constexpr const char kFullMatch[] = "full_match";

enum class Mode { Find, At, Full };

/* Runs one operation over text from start; spanCount is the capture count,
 * or 0 when only the verdict is wanted. */
xregexresult run(xregexmatcher *m, xstrview text, size_t start, Mode mode, size_t spanCount)
{
    if (!m || !tuzStrViewValid(text) || start > text.Size) {
        if (m)
            m->Matched = m->Continuable = false;
        raiseArgument();
        return XREGEX_ERROR;
    }
    m->Text = text;
    m->Wanted = spanCount;
    m->HasInput = true;
    m->Matched = m->Continuable = false;
    const xerror *before = tuzGetError();
    int rc = mode == Mode::Full
                 ? fullMatch(m->Exec, text.Data, text.Size, spanCount, m->Spans, m->Found)
                 : search(m->Exec, text.Data, text.Size, start, mode == Mode::At, spanCount, m->Spans, m->Found);
    if (rc < 0) {
        raiseEngine(rc, mode == Mode::Full ? kFullMatch : kMatch, before);
        return XREGEX_ERROR;
    }
    if (rc == 0)
        return XREGEX_NONE;
    m->Matched = true;
    m->Continuable = mode == Mode::Find;
    return XREGEX_MATCH;
}

void fillCapture(const xregexmatcher *m, size_t i, xregexcapture *out)
{
    out->Matched = m->Found[i] != 0;
    if (!out->Matched) {
        *out = xregexcapture{false, {0, 0}, {nullptr, 0}};
        return;
    }
    xregexspan span = m->Spans[i];
    out->Span = span;
    out->Text = xstrview{m->Text.Data ? m->Text.Data + span.Begin : "", span.End - span.Begin};
}

/* A temporary matcher's verdict on text. */
xregexresult verdict(xregex *regex, xstrview text, Mode mode)
{
    xregexmatcher *m = tuzRegexMatcherCreate(regex);
    if (!m)
        return XREGEX_ERROR;
    xregexresult r = run(m, text, 0, mode, 0);
    tuzRegexMatcherFree(m);
    return r;
}

xregexresult compiledVerdict(xstrview pattern, xstrview text, Mode mode)
{
    xregex *regex = tuzRegexCompile(pattern);
    if (!regex)
        return XREGEX_ERROR;
    xregexresult r = verdict(regex, text, mode);
    tuzRegexRelease(regex);
    return r;
}

}  // namespace

namespace tuz::regex {

xregexresult matcherFind(xregexmatcher *matcher, xstrview text, size_t start, size_t spans)
{
    assert(matcher && spans >= 1 && spans <= matcher->Regex->CaptureCount);
    return run(matcher, text, start, Mode::Find, spans);
}

}  // namespace tuz::regex

extern "C" {

xregexmatcher *tuzRegexMatcherCreate(xregex *pRegex)
{
    if (!pRegex) {
        raiseArgument();
        return nullptr;
    }
    size_t n = pRegex->CaptureCount;
    if (n > UINT32_MAX) {
        raiseContract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    size_t size = sizeof(xregexmatcher) + n * (sizeof(xregexspan) + sizeof(uint32_t));
    auto *m = static_cast<xregexmatcher *>(tuzCalloc(1, size));
    if (!m)
        return nullptr;
    m->Spans = reinterpret_cast<xregexspan *>(m + 1);
    m->Found = reinterpret_cast<uint32_t *>(m->Spans + n);
    m->Regex = tuzRegexRef(pRegex);
    if (!m->Regex) {
        tuzFree(m);
        return nullptr;
    }
    const xerror *before = tuzGetError();
    if (contextCreate(pRegex->Code, heapAllocator(), &m->Exec) != 0) {
        raiseEngine(kExecMemory, kMatch, before);
        tuzRegexRelease(m->Regex);
        tuzFree(m);
        return nullptr;
    }
    return m;
}

void tuzRegexMatcherFree(xregexmatcher *pMatcher)
{
    if (!pMatcher)
        return;
    contextDestroy(pMatcher->Exec);
    tuzRegexRelease(pMatcher->Regex);
    tuzFree(pMatcher);
}

xregexresult tuzRegexMatcherFind(xregexmatcher *pMatcher, xstrview Text, size_t iStart)
{
    return run(pMatcher, Text, iStart, Mode::Find, pMatcher ? pMatcher->Regex->CaptureCount : 0);
}

xregexresult tuzRegexMatcherAt(xregexmatcher *pMatcher, xstrview Text, size_t iStart)
{
    return run(pMatcher, Text, iStart, Mode::At, pMatcher ? pMatcher->Regex->CaptureCount : 0);
}

xregexresult tuzRegexMatcherFull(xregexmatcher *pMatcher, xstrview Text)
{
    return run(pMatcher, Text, 0, Mode::Full, pMatcher ? pMatcher->Regex->CaptureCount : 0);
}

xregexresult tuzRegexMatcherNext(xregexmatcher *pMatcher)
{
    if (!pMatcher) {
        raiseArgument();
        return XREGEX_ERROR;
    }
    if (!pMatcher->HasInput) {
        raiseContract(XERR_STATE, "invalid state");
        return XREGEX_ERROR;
    }
    if (!pMatcher->Matched || !pMatcher->Continuable)
        return XREGEX_NONE;
    xstrview text = pMatcher->Text;
    xregexspan last = pMatcher->Spans[0];
    size_t from = last.End;
    if (last.Begin == last.End) {
        if (from == text.Size) {
            pMatcher->Matched = pMatcher->Continuable = false;
            return XREGEX_NONE;
        }
        // An empty match moves on by one scalar, or one byte that does not decode.
        uint32_t scalar;
        size_t length = 1;
        if (tuzUtf8DecodeOne(text.Data + from, text.Size - from, &scalar, &length) != XUTF_OK)
            length = 1;
        from += length;
    }
    return run(pMatcher, text, from, Mode::Find, pMatcher->Wanted);
}

bool tuzRegexMatcherMatched(const xregexmatcher *pMatcher)
{
    if (!pMatcher) {
        raiseArgument();
        return false;
    }
    return pMatcher->Matched;
}

xstrview tuzRegexMatcherText(const xregexmatcher *pMatcher)
{
    if (!pMatcher) {
        raiseArgument();
        return xstrview{"", 0};
    }
    return pMatcher->Text;
}

bool tuzRegexMatcherCapture(const xregexmatcher *pMatcher, size_t iIndex, xregexcapture *pCapture)
{
    if (!pMatcher || !pCapture) {
        raiseArgument();
        return false;
    }
    if (iIndex >= pMatcher->Regex->CaptureCount) {
        raiseContract(XERR_RANGE, "value out of range");
        return false;
    }
    if (!pMatcher->Matched || iIndex >= pMatcher->Wanted) {
        raiseContract(XERR_STATE, "invalid state");
        return false;
    }
    fillCapture(pMatcher, iIndex, pCapture);
    return true;
}

bool tuzRegexMatcherCaptureNamed(const xregexmatcher *pMatcher, xstrview Name, xregexcapture *pCapture)
{
    if (!pMatcher) {
        raiseArgument();
        return false;
    }
    size_t index = tuzRegexCaptureIndex(pMatcher->Regex, Name);
    if (index == TUZ_NPOS) {
        // An invalid name view has raised already.
        if (tuzStrViewValid(Name))
            raiseContract(XERR_RANGE, "value out of range");
        return false;
    }
    return tuzRegexMatcherCapture(pMatcher, index, pCapture);
}

xregexresult tuzRegexTest(xregex *pRegex, xstrview Text) { return verdict(pRegex, Text, Mode::Find); }

xregexresult tuzRegexFullTest(xregex *pRegex, xstrview Text) { return verdict(pRegex, Text, Mode::Full); }

xregexresult tuzRegexMatch(xstrview Pattern, xstrview Text) { return compiledVerdict(Pattern, Text, Mode::Find); }

xregexresult tuzRegexFullMatch(xstrview Pattern, xstrview Text)
{
    return compiledVerdict(Pattern, Text, Mode::Full);
}

}  // extern "C"
