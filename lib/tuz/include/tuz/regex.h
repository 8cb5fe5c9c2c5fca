/* Regular expressions over UTF-8 patterns and byte texts: a pattern is
 * compiled once into an immutable, reference-counted xregex that any number
 * of threads may share; a matcher owns the search caches for one regex and
 * belongs to one thread at a time. Matching is leftmost-first and never
 * backtracks. Positions are zero-based byte offsets; no match is a normal
 * result. Errors are raised in the domain "tuz.regex"; a syntax error carries
 * "offset=N" data, read back with tuzRegexErrorOffset. */
#ifndef TUZ_REGEX_H
#define TUZ_REGEX_H

#include <tuz/core.h>
#include <tuz/error.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_REGEX
#define TUZ_FEATURE_REGEX 1
#endif
#endif

#ifdef TUZ_FEATURE_REGEX

TUZ_BEGIN_DECLS

/* Default limits, meant for untrusted patterns. */
#define XREGEX_PATTERN_DEFAULT ((size_t)1048576)
#define XREGEX_CAPTURES_DEFAULT ((size_t)4096)

typedef enum xregexflag {
    XREGEX_IGNORE_CASE = 0x1, /* (?i) */
    XREGEX_MULTILINE = 0x2,   /* (?m) */
    XREGEX_DOT_ALL = 0x4,     /* (?s) */
    XREGEX_UNGREEDY = 0x8     /* (?U) */
} xregexflag;

typedef enum xregexresult {
    XREGEX_ERROR = -1,
    XREGEX_NONE = 0,
    XREGEX_MATCH = 1
} xregexresult;

/* Codes of the domain "tuz.regex"; contract failures carry code 0. */
typedef enum xregexerror {
    XREGEX_ERROR_CONFIG = 1501,
    XREGEX_ERROR_PATTERN = 1502,
    XREGEX_ERROR_LIMIT = 1503,
    XREGEX_ERROR_EXECUTE = 1504,
    XREGEX_ERROR_REPLACEMENT = 1505,
    XREGEX_ERROR_CALLBACK = 1506
} xregexerror;

typedef struct xregexconfig {
    uint32_t Flags;         /* xregexflag bits */
    size_t MaxPatternBytes; /* not 0 */
    size_t MaxCaptures;     /* not 0; counts group 0 */
    uint32_t Reserved[4];   /* zero */
} xregexconfig;

/* The half-open byte range [Begin, End). */
typedef struct xregexspan {
    size_t Begin;
    size_t End;
} xregexspan;

/* Matched is false for a group that took no part in the match: Span is then
 * {0, 0} and Text {NULL, 0}. */
typedef struct xregexcapture {
    bool Matched;
    xregexspan Span;
    xstrview Text;
} xregexcapture;

typedef struct xregex xregex;
typedef struct xregexmatcher xregexmatcher;

bool tuzRegexConfigInit(xregexconfig *pConfig);
xregex *tuzRegexCompile(xstrview Pattern);
xregex *tuzRegexCompileConfig(xstrview Pattern, const xregexconfig *pConfig);
bool tuzRegexValid(xstrview Pattern);
xregex *tuzRegexRef(xregex *pRegex);
void tuzRegexRelease(xregex *pRegex);
xstrview tuzRegexPattern(const xregex *pRegex);
uint32_t tuzRegexFlags(const xregex *pRegex);
size_t tuzRegexCaptureCount(const xregex *pRegex);
/* Group 0 and unnamed groups give an empty name. */
bool tuzRegexCaptureName(const xregex *pRegex, size_t iIndex, xstrview *pName);
/* The lowest index named Name, or TUZ_NPOS (no error) when none is. */
size_t tuzRegexCaptureIndex(const xregex *pRegex, xstrview Name);
bool tuzRegexErrorOffset(const xerror *pError, size_t *pOffset);

/* Escaping puts a backslash before each of $()*+.?[\]^{|} and copies every
 * other byte. Write needs room for the NUL; a NULL output with capacity 0
 * only stores the length; the output may start exactly at the text. */
bool tuzRegexEscapeSize(xstrview Text, size_t *pOutputSize);
bool tuzRegexEscapeWrite(xstrview Text, char *sOutput, size_t iCapacity, size_t *pOutputSize);
str tuzRegexEscape(xstrview Text, size_t *pOutputSize);

/* Matchers. Assertions see the whole text: ^ and \A hold only at offset 0,
 * \b at iStart looks at the byte before it. Texts need not be UTF-8. */
xregexmatcher *tuzRegexMatcherCreate(xregex *pRegex);
void tuzRegexMatcherFree(xregexmatcher *pMatcher);
/* The leftmost-first match beginning at or after iStart (iStart <= Size). */
xregexresult tuzRegexMatcherFind(xregexmatcher *pMatcher, xstrview Text, size_t iStart);
/* The leftmost-first match beginning exactly at iStart. */
xregexresult tuzRegexMatcherAt(xregexmatcher *pMatcher, xstrview Text, size_t iStart);
/* A match covering the whole text. */
xregexresult tuzRegexMatcherFull(xregexmatcher *pMatcher, xstrview Text);
/* The next match after a Find's; an empty match moves on by one UTF-8 scalar
 * (one byte where none decodes). NONE after At, Full or the last match. */
xregexresult tuzRegexMatcherNext(xregexmatcher *pMatcher);
bool tuzRegexMatcherMatched(const xregexmatcher *pMatcher);
xstrview tuzRegexMatcherText(const xregexmatcher *pMatcher);
/* Capture views borrow the matcher's text until its next operation. */
bool tuzRegexMatcherCapture(const xregexmatcher *pMatcher, size_t iIndex, xregexcapture *pCapture);
bool tuzRegexMatcherCaptureNamed(const xregexmatcher *pMatcher, xstrview Name, xregexcapture *pCapture);

/* One-call forms on a temporary matcher (and regex, for the pattern forms). */
xregexresult tuzRegexTest(xregex *pRegex, xstrview Text);
xregexresult tuzRegexFullTest(xregex *pRegex, xstrview Text);
xregexresult tuzRegexMatch(xstrview Pattern, xstrview Text);
xregexresult tuzRegexFullMatch(xstrview Pattern, xstrview Text);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_REGEX */

#endif
