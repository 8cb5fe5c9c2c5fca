/* Replacement: templates parsed into literal and capture tokens before any
 * matching, and one loop over Find and Next that copies the text between
 * matches and lets a template or a callback produce each replacement. The
 * builder is remembered on entry and put back on every failure, so a caller
 * never sees half an output. */
#include <tuz/regex.h>

#include "core/error_internal.h"
#include "regex/regex_internal.h"
#include "text/string_internal.h"

#include <tuz/memory.h>

using namespace tuz::regex;

namespace {

constexpr const char kReplace[] = "replace";
constexpr const char kCallback[] = "replace_callback";

/* A literal run of the template, or a capture reference. */
struct Token {
    xstrview Literal;
    size_t Capture;
    bool IsCapture;
};

void raiseTemplate(const char *message, size_t offset)
{
    tuzRaiseAt(XERR_VALUE, kDomain, XREGEX_ERROR_REPLACEMENT, kReplace, message, offset, false);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/* Parses the template left to right, storing tokens when out is set; the
 * token count, or TUZ_NPOS with the error raised. $$ starts the next literal
 * run at its second dollar, so it costs no token of its own. */
size_t parseTemplate(const xregex *regex, xstrview t, Token *out)
{
    size_t count = 0, literal = 0, i = 0;
    auto emit = [&](Token token) {
        if (out)
            out[count] = token;
        count++;
    };
    auto flushLiteral = [&](size_t end) {
        if (end > literal)
            emit(Token{{t.Data + literal, end - literal}, 0, false});
    };
    while (i < t.Size) {
        const void *dollar = memchr(t.Data + i, '$', t.Size - i);
        if (!dollar)
            break;
        size_t at = size_t(static_cast<const char *>(dollar) - t.Data);
        flushLiteral(at);
        if (at + 1 == t.Size) {
            raiseTemplate("replacement ends with an incomplete dollar token", at);
            return TUZ_NPOS;
        }
        char c = t.Data[at + 1];
        size_t index = 0, next;
        if (c == '$') {
            literal = at + 1;
            i = at + 2;
            continue;
        }
        if (c == '{') {
            const char *from = t.Data + at + 2;
            const void *close = memchr(from, '}', t.Size - (at + 2));
            if (!close || close == from) {
                raiseTemplate("replacement capture name is incomplete", at);
                return TUZ_NPOS;
            }
            xstrview name{from, size_t(static_cast<const char *>(close) - from)};
            index = tuzRegexCaptureIndex(regex, name);
            if (index == TUZ_NPOS) {
                raiseTemplate("replacement capture name was not found", at);
                return TUZ_NPOS;
            }
            next = at + 3 + name.Size;
        } else if (isDigit(c)) {
            for (next = at + 1; next < t.Size && isDigit(t.Data[next]); next++) {
                size_t d = size_t(t.Data[next] - '0');
                if (index > (SIZE_MAX - d) / 10) {
                    raiseTemplate("replacement capture index overflows", at);
                    return TUZ_NPOS;
                }
                index = index * 10 + d;
            }
            if (index >= regex->CaptureCount) {
                raiseTemplate("replacement capture index is out of range", at);
                return TUZ_NPOS;
            }
        } else {
            raiseTemplate("replacement contains an unknown dollar token", at);
            return TUZ_NPOS;
        }
        emit(Token{{nullptr, 0}, index, true});
        i = literal = next;
    }
    flushLiteral(t.Size);
    return count;
}

/* The parsed template: short ones live in the object, longer ones on the heap. */
class Template {
public:
    ~Template()
    {
        if (tokens_ != local_)
            tuzFree(tokens_);
    }

    bool parse(const xregex *regex, xstrview text)
    {
        size_t n = parseTemplate(regex, text, nullptr);
        if (n == TUZ_NPOS)
            return false;
        if (n > kLocal) {
            if (n > SIZE_MAX / sizeof(Token)) {
                raiseContract(XERR_RANGE, "size overflow");
                return false;
            }
            tokens_ = static_cast<Token *>(tuzMalloc(n * sizeof(Token)));
            if (!tokens_)
                return false;
        }
        count_ = parseTemplate(regex, text, tokens_);
        for (size_t i = 0; i < count_; i++)
            if (tokens_[i].IsCapture && tokens_[i].Capture >= spans_)
                spans_ = tokens_[i].Capture + 1;
        return true;
    }

    /* The groups a match must report: 0 up to the highest one referenced. */
    size_t spans() const { return spans_; }

    bool append(const xregexmatcher *m, xstrbuf *out) const
    {
        for (size_t i = 0; i < count_; i++) {
            const Token &token = tokens_[i];
            if (!token.IsCapture) {
                if (!tuzStrBufAppend(out, token.Literal))
                    return false;
                continue;
            }
            xregexcapture c;
            if (!tuzRegexMatcherCapture(m, token.Capture, &c) || (c.Matched && !tuzStrBufAppend(out, c.Text)))
                return false;
        }
        return true;
    }

private:
    static constexpr size_t kLocal = 8;
    Token local_[kLocal];
    Token *tokens_ = local_;
    size_t count_ = 0;
    size_t spans_ = 1;
};

/* A view of the builder's own content, copied so that growing the builder
 * cannot move it; the copy lives as long as this object. */
class Detached {
public:
    ~Detached() { tuzFree(copy_); }

    bool detach(const xstrbuf *b, xstrview *v)
    {
        bool alias;
        size_t offset;
        if (!tuzStrBufAlias(b, *v, &alias, &offset))
            return false;
        if (alias) {
            copy_ = tuzStrDupView(*v);
            if (!copy_)
                return false;
            v->Data = copy_;
        }
        return true;
    }

private:
    str copy_ = nullptr;
};

/* Calls the user's callback with the caller's current error set aside; the
 * error comes back on success and is dropped on refusal, which is wrapped as
 * 1506 unless the callback ran out of memory. *broken tells that the callback
 * left the builder inconsistent, so nothing may be written into it. */
bool callBack(xregexreplacefn fn, ptr user, const xregexmatcher *m, xstrbuf *out, bool *broken)
{
    xerror *kept = tuzTakeError();
    size_t before = out->Size;
    bool accepted = fn(m, out, user);
    xerror *cause = tuzTakeError();
    *broken = !tuzStrBufValid(out);
    if (*broken && !cause)
        cause = tuzTakeError();
    tuzClearError();
    if (accepted && !*broken && out->Size >= before) {
        tuzErrorFree(cause);
        if (kept)
            tuzSetErrorTake(kept);
        return true;
    }
    tuzErrorFree(kept);
    if (cause && tuzErrorKind(cause) == XERR_MEMORY) {
        tuzSetErrorTake(cause);
        return false;
    }
    tuzRaiseErrorCause(XERR_VALUE, kDomain, XREGEX_ERROR_CALLBACK, kCallback,
                       "regular expression replacement callback failed", cause);
    tuzErrorFree(cause);
    return false;
}

bool appendSlice(xstrbuf *out, xstrview text, size_t from, size_t to)
{
    return tuzStrBufAppend(out, xstrview{text.Data + from, to - from});
}

/* Everything both forms share after their own checks: detaching inputs that
 * alias the builder, the template, the loop and the restoration. */
bool replace(xregex *regex, xstrview text, xstrview replacement, size_t limit, xregexreplacefn fn, ptr user,
             xstrbuf *out, size_t *pCount)
{
    if (!regex || !tuzStrViewValid(text) || !tuzStrViewValid(replacement)) {
        raiseArgument();
        return false;
    }
    if (!tuzStrBufValid(out))
        return false;
    Detached textCopy, templateCopy;
    Template tokens;
    if (!textCopy.detach(out, &text) || (!fn && !templateCopy.detach(out, &replacement)) ||
        (!fn && !tokens.parse(regex, replacement)))
        return false;
    size_t mark = out->Size;
    // Outputs are mostly about as long as their text: one reservation saves
    // the builder's growth steps, which cost more than the matching.
    if (text.Size < SIZE_MAX - mark && !tuzStrBufReserve(out, mark + text.Size))
        return false;
    xregexmatcher *m = tuzRegexMatcherCreate(regex);
    if (!m)
        return false;
    size_t count = 0, last = 0;
    bool ok = true, broken = false;
    if (limit) {
        // Groups only the callback or the template reads are computed.
        xregexresult r = matcherFind(m, text, 0, fn ? regex->CaptureCount : tokens.spans());
        for (; r == XREGEX_MATCH; r = tuzRegexMatcherNext(m)) {
            xregexcapture whole;
            ok = tuzRegexMatcherCapture(m, 0, &whole) && appendSlice(out, text, last, whole.Span.Begin) &&
                 (fn ? callBack(fn, user, m, out, &broken) : tokens.append(m, out));
            if (!ok)
                break;
            last = whole.Span.End;
            if (++count == limit)
                break;
        }
        ok = ok && r != XREGEX_ERROR;
    }
    ok = ok && appendSlice(out, text, last, text.Size);
    tuzRegexMatcherFree(m);
    if (ok) {
        if (pCount)
            *pCount = count;
        return true;
    }
    // Only the bytes past the mark are ours to take back: a callback that cut
    // the builder below it, or broke it, leaves nothing we could restore.
    if (!broken && out->Size > mark) {
        out->Size = mark;
        out->Data[mark] = 0;
    }
    return false;
}

str replaceNew(xregex *regex, xstrview text, xstrview replacement, size_t limit)
{
    xstrbuf out;
    tuzStrBufInit(&out);
    if (!replace(regex, text, replacement, limit, nullptr, nullptr, &out, nullptr)) {
        tuzStrBufReset(&out);
        return nullptr;
    }
    return tuzStrBufTake(&out);
}

}  // namespace

extern "C" {

bool tuzRegexReplaceTo(xregex *pRegex, xstrview Text, xstrview Replacement, size_t iLimit, xstrbuf *pOutput,
                       size_t *pCount)
{
    return replace(pRegex, Text, Replacement, iLimit, nullptr, nullptr, pOutput, pCount);
}

bool tuzRegexReplaceFuncTo(xregex *pRegex, xstrview Text, size_t iLimit, xregexreplacefn pReplace, ptr pUserData,
                           xstrbuf *pOutput, size_t *pCount)
{
    if (!pReplace) {
        raiseArgument();
        return false;
    }
    return replace(pRegex, Text, xstrview{"", 0}, iLimit, pReplace, pUserData, pOutput, pCount);
}

str tuzRegexReplace(xregex *pRegex, xstrview Text, xstrview Replacement)
{
    return replaceNew(pRegex, Text, Replacement, SIZE_MAX);
}

str tuzRegexReplaceFirst(xregex *pRegex, xstrview Text, xstrview Replacement)
{
    return replaceNew(pRegex, Text, Replacement, 1);
}

}  // extern "C"
