/* Regular expressions over UTF-8 patterns and byte texts: a pattern is
 * compiled once into an immutable, reference-counted xregex that any number
 * of threads may share; a matcher owns the search caches for one regex and
 * belongs to one thread at a time. Matching is leftmost-first and never
 * backtracks. Positions are zero-based byte offsets; no match is a normal
 * result. On top of matchers: replacement into a string builder, splitting,
 * and sets that tell in one pass which of many regexes match. Errors are
 * raised in the domain "tuz.regex"; a syntax error carries "offset=N" data,
 * read back with tuzRegexErrorOffset. */
#ifndef TUZ_REGEX_H
#define TUZ_REGEX_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/string.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_REGEX
#define TUZ_FEATURE_REGEX 1
#endif
#else
#if defined(TUZ_FEATURE_REGEX) && !defined(TUZ_FEATURE_STRING)
#error "TUZ_FEATURE_REGEX requires string"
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

/* Replacement appends Text to the builder with matches (those of Find and
 * Next) replaced; iLimit caps the replacements (SIZE_MAX: all). Templates:
 * $$ is a dollar sign, $N group N (every following digit belongs to N),
 * ${name} the group named name (always a name: ${1} is a group named 1);
 * every other byte, backslashes included, is literal, and a group that took
 * no part inserts nothing. A template is checked before any matching; its
 * errors are VALUE 1505 "replace" with the dollar's offset as "offset=N".
 * On any failure the builder is left exactly as it was. Text and template
 * may be views of the builder itself. */
bool tuzRegexReplaceTo(xregex *pRegex, xstrview Text, xstrview Replacement, size_t iLimit, xstrbuf *pOutput,
                       size_t *pCount);
/* The callback reads the current match from the matcher and may only append
 * to the output. Refusing (false), or shrinking or breaking the builder,
 * fails the call with VALUE 1506 "replace_callback" and the callback's error
 * as cause; a MEMORY error of the callback is passed on unchanged. */
typedef bool (*xregexreplacefn)(const xregexmatcher *pMatcher, xstrbuf *pOutput, ptr pUserData);
bool tuzRegexReplaceFuncTo(xregex *pRegex, xstrview Text, size_t iLimit, xregexreplacefn pReplace, ptr pUserData,
                           xstrbuf *pOutput, size_t *pCount);
/* New NUL-terminated strings, freed with tuzFree. */
str tuzRegexReplace(xregex *pRegex, xstrview Text, xstrview Replacement);
str tuzRegexReplaceFirst(xregex *pRegex, xstrview Text, xstrview Replacement);

/* Splitting: the fields between separator matches, in text order, each
 * followed (with XREGEX_SPLIT_CAPTURES) by the captures of the separator that
 * ended it. An empty match moves on by one UTF-8 scalar, so the empty pattern
 * splits abc into "", a, b, c, "". */
typedef enum xregexsplitflag {
    XREGEX_SPLIT_CAPTURES = 0x1,
    XREGEX_SPLIT_SKIP_EMPTY = 0x2 /* empty fields and empty captures */
} xregexsplitflag;

typedef struct xregexsplitconfig {
    size_t Limit;         /* separators used at most; SIZE_MAX: all, 0: the whole text */
    uint32_t Flags;       /* xregexsplitflag bits */
    uint32_t Reserved[4]; /* zero */
} xregexsplitconfig;

/* Text borrows the splitter's text. Capture is TUZ_NPOS for a field, else
 * the group's index; Matched is false for a group that took no part (Text
 * then {NULL, 0}). */
typedef struct xregexsplitpart {
    xstrview Text;
    size_t Capture;
    bool Matched;
} xregexsplitpart;

typedef struct xregexsplitter xregexsplitter;

bool tuzRegexSplitConfigInit(xregexsplitconfig *pConfig);
/* The splitter borrows Text, which must outlive it unchanged. */
xregexsplitter *tuzRegexSplitterCreate(xregex *pRegex, xstrview Text, const xregexsplitconfig *pConfig);
/* MATCH with the next part, NONE once every part was returned. */
xregexresult tuzRegexSplitterNext(xregexsplitter *pSplitter, xregexsplitpart *pPart);
void tuzRegexSplitterFree(xregexsplitter *pSplitter);
/* Every field (no captures, empty fields kept) in one list. */
xstrlist *tuzRegexSplit(xregex *pRegex, xstrview Text);

/* Sets: which of several regexes, each with its own flags, match somewhere
 * at or after a start, in one pass. Immutable and shared like xregex; a set
 * matcher belongs to one thread at a time. A failed set compilation carries
 * "pattern=N" data (read with tuzRegexSetErrorIndex) and the pattern's own
 * error as cause. */
typedef struct xregexset xregexset;
typedef struct xregexsetmatcher xregexsetmatcher;

xregexset *tuzRegexSetCreate(xregex *const *arrRegex, size_t iCount);
xregexset *tuzRegexSetCompile(const xstrview *arrPattern, size_t iCount);
xregexset *tuzRegexSetCompileConfig(const xstrview *arrPattern, size_t iCount, const xregexconfig *pConfig);
xregexset *tuzRegexSetRef(xregexset *pSet);
void tuzRegexSetRelease(xregexset *pSet);
size_t tuzRegexSetCount(const xregexset *pSet);
xregex *tuzRegexSetRegex(const xregexset *pSet, size_t iIndex);
bool tuzRegexSetErrorIndex(const xerror *pError, size_t *pIndex);

xregexsetmatcher *tuzRegexSetMatcherCreate(xregexset *pSet);
void tuzRegexSetMatcherFree(xregexsetmatcher *pMatcher);
/* MATCH when some member matches at or after iStart (each member searches as
 * tuzRegexMatcherFind would: ^ and \A hold only at offset 0 of Text). */
xregexresult tuzRegexSetMatcherMatch(xregexsetmatcher *pMatcher, xstrview Text, size_t iStart);
/* Hits of the last match, in ascending member order. */
size_t tuzRegexSetMatcherCount(const xregexsetmatcher *pMatcher);
size_t tuzRegexSetMatcherIndex(const xregexsetmatcher *pMatcher, size_t iIndex);
bool tuzRegexSetMatcherMatched(const xregexsetmatcher *pMatcher, size_t iPattern);
size_t tuzRegexSetMatcherFirst(const xregexsetmatcher *pMatcher);
xregexresult tuzRegexSetTest(xregexset *pSet, xstrview Text);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_REGEX */

#endif
