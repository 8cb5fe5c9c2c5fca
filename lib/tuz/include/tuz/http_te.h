/* The TE field: transfer codings a client accepts, each with its transfer
 * parameters and an optional weight, and the "trailers" member saying that it
 * takes trailer fields. Members come from one value or from every TE field,
 * each source validated in full before the first member comes out; summaries
 * and lookups read all TE fields of a request. */
#ifndef TUZ_HTTP_TE_H
#define TUZ_HTTP_TE_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_TE
#define TUZ_FEATURE_HTTP_TE 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_TE) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_TE requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_TE

TUZ_BEGIN_DECLS

typedef enum rimotecodingflag {
    RIMO_TE_CODING_NONE = 0,
    RIMO_TE_CODING_TRAILERS = 0x1,
    RIMO_TE_CODING_HAS_PARAMETERS = 0x2,
    RIMO_TE_CODING_HAS_WEIGHT = 0x4
} rimotecodingflag;

/* Element is the trimmed member; Parameters the transfer parameters (the
 * text after the first ';' without the weight, trimmed); Quality 0..1000,
 * 1000 without a weight. */
typedef struct rimotecoding {
    xstrview Element;
    xstrview Coding;
    xstrview Parameters;
    size_t ParameterCount;
    uint16 Quality;
    uint32 Flags;
} rimotecoding;

typedef enum rimoteflag {
    RIMO_TE_NONE = 0,
    RIMO_TE_PRESENT = 0x1,
    RIMO_TE_ACCEPTS_TRAILERS = 0x2,
    RIMO_TE_HAS_TRANSFER_CODINGS = 0x4
} rimoteflag;

/* CodingCount counts every member, TransferCodingCount those other than
 * "trailers". */
typedef struct rimoteinfo {
    size_t FieldCount;
    size_t CodingCount;
    size_t TransferCodingCount;
    uint32 Flags;
} rimoteinfo;

/* Cursors: zeroed by their ...CursorInit, never edited by the caller. */
typedef struct rimotecursor {
    size_t Offset;
    uint8 Validated;
} rimotecursor;

typedef struct rimotefieldcursor {
    size_t Field;
    size_t Offset;
    uint8 Validated;
} rimotefieldcursor;

void tuzHttpTeCursorInit(rimotecursor *pCursor);
void tuzHttpTeFieldCursorInit(rimotefieldcursor *pCursor);
/* One member: "trailers" without parameters, or a coding with optional
 * parameters that all have values, the weight q=... last and written without
 * blanks around '='. */
bool tuzHttpTeCodingParse(xstrview Member, rimotecoding *pCoding);
bool tuzHttpTeValid(xstrview Value);
bool tuzHttpTeCount(xstrview Value, size_t *pCount);
rimonext tuzHttpTeNext(xstrview Value, rimotecursor *pCursor, rimotecoding *pCoding);
rimonext tuzHttpTeFieldNext(const rimofield *pFields, size_t iCount, rimotefieldcursor *pCursor,
                            rimotecoding *pCoding);
bool tuzHttpTeParse(const rimofield *pFields, size_t iCount, rimoteinfo *pInfo);
/* The highest weight of the coding (a token other than "trailers") among
 * all TE members; 0 when absent or on failure. */
uint16 tuzHttpTeQuality(const rimofield *pFields, size_t iCount, xstrview Coding);
/* ITEM when a TE member is "trailers", END when none is, ERROR on syntax. */
rimonext tuzHttpTeAcceptsTrailers(const rimofield *pFields, size_t iCount);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_TE */

#endif
