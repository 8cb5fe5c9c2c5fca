/* Route patterns: paths such as /users/{id} split at separator bytes, with
 * literal fields, named captures, prefix-suffix captures (img{n}.png) and a
 * final tail capture ({*rest}). One pattern matches directly without
 * compiling; many compile into one immutable, reference-counted matcher that
 * picks the most specific pattern in one left-to-right pass and any number
 * of threads may share. A builder keeps a changing set under generational ids
 * and commits prepared edits without failing. Errors are raised in the domain
 * "tuz.pattern"; positions travel as "pattern=N;offset=N" data. */
#ifndef TUZ_PATTERN_H
#define TUZ_PATTERN_H

#include <tuz/core.h>
#include <tuz/error.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_PATTERN
#define TUZ_FEATURE_PATTERN 1
#endif
#endif

#ifdef TUZ_FEATURE_PATTERN

TUZ_BEGIN_DECLS

#define TUZ_PATTERN_DOMAIN "tuz.pattern"

/* Default limits of a configuration. */
#define XPATTERN_PATTERN_DEFAULT ((size_t)1048576)
#define XPATTERN_PATTERNS_DEFAULT ((size_t)100000)
#define XPATTERN_CAPTURES_DEFAULT ((size_t)256)
#define XPATTERN_STATES_DEFAULT ((size_t)1000000)
#define XPATTERN_COMPILED_DEFAULT ((size_t)536870912)

/* Pattern ids are never 0. A matcher compiled from an array gives pattern i
 * the id (1 << 32) | (i + 1); a builder's ids carry generation and slot. */
typedef uint64_t xpatternid;
#define XPATTERN_ID_INVALID ((xpatternid)0)

typedef enum xpatternresult {
    XPATTERN_ERROR = -1,
    XPATTERN_NONE = 0,
    XPATTERN_MATCH = 1
} xpatternresult;

/* Codes of the domain "tuz.pattern"; argument and state failures carry 0. */
typedef enum xpatternerror {
    XPATTERN_ERROR_CONFIG = 1601,
    XPATTERN_ERROR_PATTERN = 1602,
    XPATTERN_ERROR_LIMIT = 1603,
    XPATTERN_ERROR_CONFLICT = 1604,
    XPATTERN_ERROR_CAPACITY = 1605
} xpatternerror;

/* Separators is a set of at most 256 bytes without "{" and "}" (order and
 * repetition do not matter; empty: the whole text is one segment). */
typedef struct xpatternconfig {
    uint32_t Flags;          /* 0 */
    xstrview Separators;     /* "/" */
    size_t MaxPatternBytes;  /* 1 to 4294967294 */
    size_t MaxPatterns;      /* 1 to 4294967294 */
    size_t MaxCaptures;      /* 1 to 4294967295, per pattern */
    size_t MaxStates;        /* 1 to 4294967294 */
    size_t MaxCompiledBytes; /* at least 152 */
    uint32_t Reserved[4];    /* zero */
} xpatternconfig;

/* Value is borrowed and handed back with matches; a higher Priority wins
 * only among patterns that match exactly the same texts. */
typedef struct xpatternspec {
    xstrview Pattern;
    ptr Value;
    int32_t Priority;
    uint32_t Flags; /* 0 */
} xpatternspec;

typedef struct xpatternmatch {
    xpatternid Id;
    size_t PatternIndex; /* TUZ_NPOS when nothing matched */
    ptr Value;
    size_t CaptureCount;
} xpatternmatch;

typedef struct xpattern xpattern;
typedef struct xpatternbuilder xpatternbuilder;
typedef struct xpatternedit xpatternedit;

bool tuzPatternConfigInit(xpatternconfig *pConfig);

/* Direct matching of one pattern, without compiling or allocating. The
 * pattern's capture count is stored first; a smaller capacity fails. */
xpatternresult tuzPatternExtract(xstrview Pattern, xstrview Text, xstrview *pCaptures, size_t iCapacity,
                                 size_t *pCaptureCount);
xpatternresult tuzPatternExtractConfig(xstrview Pattern, xstrview Text, const xpatternconfig *pConfig,
                                       xstrview *pCaptures, size_t iCapacity, size_t *pCaptureCount);

/* Compiling: a new reference, or NULL. */
xpattern *tuzPatternCompile(xstrview Pattern);
xpattern *tuzPatternCompileConfig(xstrview Pattern, const xpatternconfig *pConfig);
xpattern *tuzPatternCompileMany(const xpatternspec *pSpecs, size_t iCount);
xpattern *tuzPatternCompileManyConfig(const xpatternspec *pSpecs, size_t iCount, const xpatternconfig *pConfig);
xpattern *tuzPatternRef(xpattern *pPattern);
void tuzPatternRelease(xpattern *pPattern);

/* Compiled matching. Captures are views into Text, in pattern order. When
 * the capacity is below the winner's capture count, Match fails with the
 * match record filled. */
xpatternresult tuzPatternTest(const xpattern *pPattern, xstrview Text);
xpatternresult tuzPatternLookup(const xpattern *pPattern, xstrview Text, xpatternmatch *pMatch);
xpatternresult tuzPatternMatch(const xpattern *pPattern, xstrview Text, xstrview *pCaptures, size_t iCapacity,
                               xpatternmatch *pMatch);

size_t tuzPatternCount(const xpattern *pPattern);
size_t tuzPatternCompiledBytes(const xpattern *pPattern);
size_t tuzPatternMaxCaptureCount(const xpattern *pPattern);
/* The distinct separator bytes in ascending order. */
xstrview tuzPatternSeparators(const xpattern *pPattern);
xstrview tuzPatternSource(const xpattern *pPattern, size_t iIndex);
xpatternid tuzPatternId(const xpattern *pPattern, size_t iIndex);
ptr tuzPatternValue(const xpattern *pPattern, size_t iIndex);
size_t tuzPatternCaptureCount(const xpattern *pPattern, size_t iIndex);
bool tuzPatternCaptureName(const xpattern *pPattern, size_t iIndex, size_t iCapture, xstrview *pName);
/* TUZ_NPOS (no error) when no capture of the pattern has that name. */
size_t tuzPatternCaptureIndex(const xpattern *pPattern, size_t iIndex, xstrview Name);

/* Read "offset" and "pattern" back from a "tuz.pattern" error's data. */
bool tuzPatternErrorOffset(const xerror *pError, size_t *pOffset);
bool tuzPatternErrorPattern(const xerror *pError, size_t *pIndex);

/* Builders: one caller at a time. A stale or unknown id makes Set, Remove
 * and Contains answer false without an error. */
xpatternbuilder *tuzPatternBuilderCreate(void);
xpatternbuilder *tuzPatternBuilderCreateConfig(const xpatternconfig *pConfig);
void tuzPatternBuilderFree(xpatternbuilder *pBuilder);
bool tuzPatternBuilderReserve(xpatternbuilder *pBuilder, size_t iCapacity);
size_t tuzPatternBuilderCount(const xpatternbuilder *pBuilder);
uint64_t tuzPatternBuilderVersion(const xpatternbuilder *pBuilder);
bool tuzPatternBuilderDirty(const xpatternbuilder *pBuilder);
bool tuzPatternBuilderContains(const xpatternbuilder *pBuilder, xpatternid Id);
xpatternid tuzPatternBuilderAdd(xpatternbuilder *pBuilder, const xpatternspec *pSpec);
/* All or nothing; pIds (or NULL) receives the ids in array order. */
bool tuzPatternBuilderAddMany(xpatternbuilder *pBuilder, const xpatternspec *pSpecs, size_t iCount,
                              xpatternid *pIds);
bool tuzPatternBuilderSet(xpatternbuilder *pBuilder, xpatternid Id, const xpatternspec *pSpec);
bool tuzPatternBuilderRemove(xpatternbuilder *pBuilder, xpatternid Id);
bool tuzPatternBuilderClear(xpatternbuilder *pBuilder);
/* The patterns in registration order; an unchanged set gives the same matcher. */
xpattern *tuzPatternBuilderCompile(xpatternbuilder *pBuilder);

/* Two-phase edits: everything that can fail happens in Prepare; Commit
 * neither fails nor allocates while the edit is its builder's pending one. */
xpatternedit *tuzPatternBuilderPrepareAdd(xpatternbuilder *pBuilder, const xpatternspec *pSpecs, size_t iCount);
xpatternedit *tuzPatternBuilderPrepareSet(xpatternbuilder *pBuilder, xpatternid Id, const xpatternspec *pSpec);
xpatternedit *tuzPatternBuilderPrepareRemove(xpatternbuilder *pBuilder, xpatternid Id);
xpatternedit *tuzPatternBuilderPrepareClear(xpatternbuilder *pBuilder);
bool tuzPatternEditReady(const xpatternedit *pEdit);
size_t tuzPatternEditCount(const xpatternedit *pEdit);
xpatternid tuzPatternEditId(const xpatternedit *pEdit, size_t iIndex);
bool tuzPatternEditCommit(xpatternedit *pEdit);
void tuzPatternEditFree(xpatternedit *pEdit);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_PATTERN */

#endif
