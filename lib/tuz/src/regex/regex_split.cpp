/* Splitting: a splitter walks a borrowed text with one matcher, handing out
 * the fields between separator matches and, on request, each separator's
 * captures after its field. An empty separator moves the search on by one
 * UTF-8 scalar, so every character becomes a field of its own. tuzRegexSplit
 * runs a splitter twice: to size one string list, then to fill it. */
#include <tuz/regex.h>

#include "core/error_internal.h"
#include "regex/regex_internal.h"

#include <tuz/charset.h>
#include <tuz/memory.h>

using namespace tuz::regex;

struct xregexsplitter {
    xregexmatcher *Matcher;
    xstrview Text;
    xregexsplitconfig Config;
    size_t Captures;  // the regex's capture count
    size_t FieldStart;
    size_t SearchFrom;
    size_t Used;     // separators used
    size_t Pending;  // capture to return next; 0: none
    bool Exhausted;  // no separator will be searched again
    bool Done;       // the last field was returned
};

namespace {

constexpr const char kSplit[] = "split";
constexpr uint32_t kSplitFlags = XREGEX_SPLIT_CAPTURES | XREGEX_SPLIT_SKIP_EMPTY;

void raiseConfig(const char *message)
{
    tuzRaiseErrorCause(XERR_ARGUMENT, kDomain, XREGEX_ERROR_CONFIG, kSplit, message, nullptr);
}

void rewind(xregexsplitter *s)
{
    s->FieldStart = s->SearchFrom = s->Used = s->Pending = 0;
    s->Exhausted = s->Done = false;
}

xregexsplitpart field(const xregexsplitter *s, size_t from, size_t to)
{
    return xregexsplitpart{{s->Text.Data + from, to - from}, TUZ_NPOS, true};
}

/* The length of the scalar at offset i, 1 where none decodes. */
size_t scalarLength(xstrview text, size_t i)
{
    uint32_t scalar;
    size_t length = 1;
    if (tuzUtf8DecodeOne(text.Data + i, text.Size - i, &scalar, &length) != XUTF_OK)
        length = 1;
    return length;
}

/* One step of the walk: MATCH with a part, which the caller may still skip. */
xregexresult step(xregexsplitter *s, xregexsplitpart *part)
{
    size_t captures = s->Captures;
    if (s->Pending) {
        size_t k = s->Pending;
        s->Pending = k + 1 < captures ? k + 1 : 0;
        xregexcapture c;
        if (!tuzRegexMatcherCapture(s->Matcher, k, &c))
            return XREGEX_ERROR;
        *part = xregexsplitpart{c.Text, k, c.Matched};
        return XREGEX_MATCH;
    }
    if (s->Done)
        return XREGEX_NONE;
    if (!s->Exhausted && s->Used < s->Config.Limit) {
        size_t spans = s->Config.Flags & XREGEX_SPLIT_CAPTURES ? captures : 1;
        xregexresult r = matcherFind(s->Matcher, s->Text, s->SearchFrom, spans);
        if (r == XREGEX_ERROR)
            return r;
        if (r == XREGEX_MATCH) {
            xregexcapture whole;
            if (!tuzRegexMatcherCapture(s->Matcher, 0, &whole))
                return XREGEX_ERROR;
            size_t b = whole.Span.Begin, e = whole.Span.End;
            *part = field(s, s->FieldStart, b);
            s->Used++;
            s->FieldStart = s->SearchFrom = e;
            if (b == e) {
                if (e == s->Text.Size)
                    s->Exhausted = true;
                else
                    s->SearchFrom = e + scalarLength(s->Text, e);
            }
            if ((s->Config.Flags & XREGEX_SPLIT_CAPTURES) && captures > 1)
                s->Pending = 1;
            return XREGEX_MATCH;
        }
        s->Exhausted = true;
    }
    s->Done = true;
    *part = field(s, s->FieldStart, s->Text.Size);
    return XREGEX_MATCH;
}

}  // namespace

extern "C" {

bool tuzRegexSplitConfigInit(xregexsplitconfig *pConfig)
{
    if (!pConfig) {
        raiseArgument();
        return false;
    }
    *pConfig = xregexsplitconfig{};
    pConfig->Limit = SIZE_MAX;
    return true;
}

xregexsplitter *tuzRegexSplitterCreate(xregex *pRegex, xstrview Text, const xregexsplitconfig *pConfig)
{
    if (!pRegex || !pConfig || !tuzStrViewValid(Text)) {
        raiseArgument();
        return nullptr;
    }
    if (pConfig->Flags & ~kSplitFlags) {
        raiseConfig("invalid regular expression split flags");
        return nullptr;
    }
    for (uint32_t word : pConfig->Reserved) {
        if (word) {
            raiseConfig("reserved regular expression split fields must be zero");
            return nullptr;
        }
    }
    auto *s = static_cast<xregexsplitter *>(tuzCalloc(1, sizeof(xregexsplitter)));
    if (!s)
        return nullptr;
    s->Matcher = tuzRegexMatcherCreate(pRegex);
    if (!s->Matcher) {
        tuzFree(s);
        return nullptr;
    }
    // An empty view may carry no pointer; fields are views into the text.
    s->Text = Text.Data ? Text : xstrview{"", 0};
    s->Config = *pConfig;
    s->Captures = pRegex->CaptureCount;
    return s;
}

xregexresult tuzRegexSplitterNext(xregexsplitter *pSplitter, xregexsplitpart *pPart)
{
    if (!pSplitter || !pPart) {
        raiseArgument();
        return XREGEX_ERROR;
    }
    bool skipEmpty = pSplitter->Config.Flags & XREGEX_SPLIT_SKIP_EMPTY;
    for (;;) {
        xregexresult r = step(pSplitter, pPart);
        if (r != XREGEX_MATCH || !skipEmpty || pPart->Text.Size)
            return r;
    }
}

void tuzRegexSplitterFree(xregexsplitter *pSplitter)
{
    if (!pSplitter)
        return;
    tuzRegexMatcherFree(pSplitter->Matcher);
    tuzFree(pSplitter);
}

xstrlist *tuzRegexSplit(xregex *pRegex, xstrview Text)
{
    xregexsplitconfig config;
    tuzRegexSplitConfigInit(&config);
    xregexsplitter *s = tuzRegexSplitterCreate(pRegex, Text, &config);
    if (!s)
        return nullptr;
    size_t count = 0, bytes = 0;
    xregexsplitpart part;
    xregexresult r;
    while ((r = tuzRegexSplitterNext(s, &part)) == XREGEX_MATCH) {
        if (!tuzSizeAddChecked(&bytes, part.Text.Size) || !tuzSizeAddChecked(&bytes, 1)) {
            r = XREGEX_ERROR;
            break;
        }
        count++;
    }
    xstrlist *list = r == XREGEX_NONE ? tuzStrListAlloc(count, bytes) : nullptr;
    if (list) {
        rewind(s);
        size_t offset = 0;
        for (size_t i = 0; i < count; i++) {
            if (tuzRegexSplitterNext(s, &part) != XREGEX_MATCH || !tuzStrListWrite(list, i, part.Text, &offset)) {
                tuzStrListFree(list);
                list = nullptr;
                break;
            }
        }
    }
    tuzRegexSplitterFree(s);
    return list;
}

}  // extern "C"
