/* Content codings: the built-in codings and their names (x-gzip is gzip),
 * the Content-Encoding list of a message with a plan of its layers for
 * decoding and the writer of the joined value, and Accept-Encoding: the
 * qualities a client gives each coding and the choice of a response coding
 * among those a server has. */
#ifndef TUZ_HTTP_ENCODING_H
#define TUZ_HTTP_ENCODING_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_ENCODING
#define TUZ_FEATURE_HTTP_ENCODING 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_ENCODING) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_ENCODING requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_ENCODING

TUZ_BEGIN_DECLS

/* The values double as a mask of available codings. NONE: no acceptable
 * coding, or an unknown one. */
typedef enum rimocoding {
    RIMO_CODING_NONE = 0,
    RIMO_CODING_IDENTITY = 0x1,
    RIMO_CODING_GZIP = 0x2,
    RIMO_CODING_DEFLATE = 0x4
} rimocoding;

/* Coding layers a content decoder takes by default and at most. */
#define RIMO_CONTENT_CODINGS_DEFAULT 4
#define RIMO_CONTENT_CODINGS_MAX 16

/* ---- Coding names ------------------------------------------------------- */

/* "identity", "gzip", "deflate"; an empty view (NULL data) otherwise. */
xstrview tuzHttpCodingName(rimocoding iCoding);
/* Case-insensitive; x-gzip is GZIP; anything else is NONE. */
rimocoding tuzHttpCodingParse(xstrview Token);

/* ---- Content-Encoding --------------------------------------------------- */

typedef enum rimocontentencodingflag {
    RIMO_CONTENT_ENCODING_NONE = 0,
    RIMO_CONTENT_ENCODING_PRESENT = 0x1,
    RIMO_CONTENT_ENCODING_IDENTITY = 0x2, /* an identity member */
    RIMO_CONTENT_ENCODING_UNKNOWN = 0x4,
    RIMO_CONTENT_ENCODING_LEGACY = 0x8    /* an x-gzip member */
} rimocontentencodingflag;

/* Token is the member as written. */
typedef struct rimocontentencodingitem {
    xstrview Token;
    rimocoding Coding;
} rimocontentencodingitem;

/* DecoderCount counts gzip and deflate members; JoinedSize is the size of
 * every field value joined by ", " (empty values included). */
typedef struct rimocontentencodingplan {
    size_t FieldCount;
    size_t CodingCount;
    size_t DecoderCount;
    size_t UnknownCount;
    size_t JoinedSize;
    uint32 Flags;
} rimocontentencodingplan;

/* Zeroed by tuzHttpContentEncodingCursorInit, never edited by the caller.
 * The walk validates lazily: ERROR may follow members already returned. */
typedef struct rimocontentencodingcursor {
    size_t Field;
    size_t Offset;
} rimocontentencodingcursor;

void tuzHttpContentEncodingCursorInit(rimocontentencodingcursor *pCursor);
/* Members of every Content-Encoding field in field and wire order, which is
 * the order the codings were applied. */
rimonext tuzHttpContentEncodingNext(const rimofield *pFields, size_t iCount,
                                    rimocontentencodingcursor *pCursor,
                                    rimocontentencodingitem *pItem);
bool tuzHttpContentEncodingPlan(const rimofield *pFields, size_t iCount,
                                rimocontentencodingplan *pPlan);
/* The raw values in field order joined by ", ": exactly JoinedSize bytes. */
bool tuzHttpContentEncodingWrite(const rimofield *pFields, size_t iCount, void *pOutput,
                                 size_t iCapacity, size_t *pSize);

/* ---- Accept-Encoding ---------------------------------------------------- */

typedef enum rimoacceptencodingflag {
    RIMO_ACCEPT_ENCODING_NONE = 0,
    RIMO_ACCEPT_ENCODING_PRESENT = 0x1,
    RIMO_ACCEPT_ENCODING_GZIP = 0x2,     /* each marks an explicit member */
    RIMO_ACCEPT_ENCODING_DEFLATE = 0x4,
    RIMO_ACCEPT_ENCODING_IDENTITY = 0x8,
    RIMO_ACCEPT_ENCODING_WILDCARD = 0x10
} rimoacceptencodingflag;

/* The highest quality (0..1000) seen per coding. All zero: no field seen,
 * which accepts every coding. */
typedef struct rimoacceptencoding {
    uint16 Gzip;
    uint16 Deflate;
    uint16 Identity;
    uint16 Wildcard;
    uint32 Flags;
} rimoacceptencoding;

void tuzHttpAcceptEncodingInit(rimoacceptencoding *pRecord);
/* A pure query: false for a record no sequence of adds can produce. */
bool tuzHttpAcceptEncodingValid(const rimoacceptencoding *pRecord);
/* Adds one field value; a failed add leaves the record untouched. */
bool tuzHttpAcceptEncodingAdd(rimoacceptencoding *pRecord, xstrview Value);
bool tuzHttpAcceptEncodingParse(const rimofield *pFields, size_t iCount,
                                rimoacceptencoding *pRecord);
/* IDENTITY, GZIP or DEFLATE: explicit quality, else the wildcard's; identity
 * stays acceptable unless refused explicitly or by "*;q=0". */
uint16 tuzHttpAcceptEncodingQuality(const rimoacceptencoding *pRecord, rimocoding iCoding);
/* The best available coding (iAvailable within 0x7) with a quality above 0;
 * ties go to iPreferred, then gzip, deflate, identity. NONE when none. */
rimocoding tuzHttpAcceptEncodingSelect(const rimoacceptencoding *pRecord, uint32 iAvailable,
                                       rimocoding iPreferred);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_ENCODING */

#endif
