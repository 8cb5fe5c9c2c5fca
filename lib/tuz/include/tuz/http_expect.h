/* The Expect field: expectation members (a bare token, or token=value with
 * optional parameters), read from one value or from every Expect field, each
 * source validated in full before the first member comes out; and the
 * request-level answer: none, 100-continue only, or unsupported. */
#ifndef TUZ_HTTP_EXPECT_H
#define TUZ_HTTP_EXPECT_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_EXPECT
#define TUZ_FEATURE_HTTP_EXPECT 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_EXPECT) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_EXPECT requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_EXPECT

TUZ_BEGIN_DECLS

typedef enum rimoexpectflag {
    RIMO_EXPECT_BARE = 0,
    RIMO_EXPECT_HAS_VALUE = 0x1,
    RIMO_EXPECT_VALUE_QUOTED = 0x2,
    RIMO_EXPECT_HAS_PARAMETERS = 0x4
} rimoexpectflag;

/* Element is the trimmed member; Value keeps its quotes; Parameters runs
 * from the first ';' to the end of the member. */
typedef struct rimoexpectation {
    xstrview Element;
    xstrview Name;
    xstrview Value;
    xstrview Parameters;
    uint32 Flags;
} rimoexpectation;

typedef enum rimoexpectresult {
    RIMO_EXPECT_ERROR = -1,
    RIMO_EXPECT_NONE = 0,
    RIMO_EXPECT_CONTINUE = 1,
    RIMO_EXPECT_UNSUPPORTED = 2 /* well formed, but not only bare 100-continue */
} rimoexpectresult;

/* Cursors: zeroed by their ...CursorInit, never edited by the caller. */
typedef struct rimoexpectcursor {
    size_t Offset;
    uint8 Validated;
} rimoexpectcursor;

typedef struct rimoexpectfieldcursor {
    size_t Field;
    size_t Offset;
    uint8 Validated;
} rimoexpectfieldcursor;

void tuzHttpExpectCursorInit(rimoexpectcursor *pCursor);
void tuzHttpExpectFieldCursorInit(rimoexpectfieldcursor *pCursor);
bool tuzHttpExpectationParse(xstrview Member, rimoexpectation *pExpectation);
bool tuzHttpExpectValid(xstrview Value);
bool tuzHttpExpectCount(xstrview Value, size_t *pCount);
rimonext tuzHttpExpectNext(xstrview Value, rimoexpectcursor *pCursor, rimoexpectation *pExpectation);
rimonext tuzHttpExpectFieldNext(const rimofield *pFields, size_t iCount,
                                rimoexpectfieldcursor *pCursor, rimoexpectation *pExpectation);
rimoexpectresult tuzHttpExpectFields(const rimofield *pFields, size_t iCount);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_EXPECT */

#endif
