/* Content decoding: turns a message body with Content-Encoding layers back
 * into the representation. The decoder plans the layers from the message's
 * fields, removes them last-applied first with one inflater per gzip or
 * deflate layer (up to RIMO_CONTENT_CODINGS_MAX, reused from message to
 * message) and hands the result to a callback under one output limit that
 * every layer obeys. Bodies without codings, or only identity, pass through
 * uncopied; unknown codings are refused unless RIMO_DECODE_ALLOW_RAW asks for
 * the raw representation.
 * The compatible configuration (tuzHttpDecodeConfigInit) has no output limit:
 * a small body may expand to any size. Bodies from untrusted peers should be
 * decoded under tuzHttpDecodeConfigInitSafe (16 MiB) or an explicit limit. */
#ifndef TUZ_HTTP_DECODE_H
#define TUZ_HTTP_DECODE_H

#include <tuz/core.h>
#include <tuz/http.h>
#include <tuz/http_encoding.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_DECODE
#define TUZ_FEATURE_HTTP_DECODE 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_DECODE) && (!defined(TUZ_FEATURE_HTTP_ENCODING) || !defined(TUZ_FEATURE_INFLATE))
#error "TUZ_FEATURE_HTTP_DECODE requires http_encoding and inflate"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_DECODE

TUZ_BEGIN_DECLS

#define RIMO_DECODE_OUTPUT_UNLIMITED UINT64_MAX
#define RIMO_DECODE_OUTPUT_SAFE_DEFAULT (16ull * 1024 * 1024)

typedef enum rimodecodeflag {
    RIMO_DECODE_ALLOW_RAW = 0x1 /* deliver the raw representation when a coding is unknown */
} rimodecodeflag;

/* OutputLimit bounds every layer and the final output; MaxCodings is 1 to
 * RIMO_CONTENT_CODINGS_MAX; GzipHeaderLimit at least 10. */
typedef struct rimodecodeconfig {
    uint64 OutputLimit;
    uint32 GzipHeaderLimit;
    uint32 MaxCodings;
    uint32 Flags;
} rimodecodeconfig;

typedef enum rimodecodemode {
    RIMO_DECODE_IDENTITY = 0, /* no coding, or identity only: bytes pass through */
    RIMO_DECODE_CONTENT = 1,  /* gzip and deflate layers decoded */
    RIMO_DECODE_RAW = 2       /* an unknown coding, delivered raw */
} rimodecodemode;

/* Codes of the domain "tuz.http.decode"; layer failures keep the inflater's
 * error (domain "tuz.inflate"). */
typedef enum rimodecodeerror {
    RIMO_DECODE_ERROR_ARGUMENT = 1,
    RIMO_DECODE_ERROR_CONFIG = 2,
    RIMO_DECODE_ERROR_CONTENT_ENCODING = 3,
    RIMO_DECODE_ERROR_UNSUPPORTED = 4,
    RIMO_DECODE_ERROR_STATE = 5,
    RIMO_DECODE_ERROR_LIMIT = 6,
    RIMO_DECODE_ERROR_OUTPUT = 7
} rimodecodeerror;

/* Called with decoded bytes, valid only during the call; false stops the
 * decoder (with the callback's own error when it set one). */
typedef bool (*rimodecodeoutputproc)(xbytesview Data, ptr pData);

typedef struct rimodecode rimodecode;

/* Unlimited output, gzip header limit 65536, RIMO_CONTENT_CODINGS_DEFAULT
 * codings, no flags. */
void tuzHttpDecodeConfigInit(rimodecodeconfig *pConfig);
/* The same with OutputLimit RIMO_DECODE_OUTPUT_SAFE_DEFAULT: for untrusted peers. */
void tuzHttpDecodeConfigInitSafe(rimodecodeconfig *pConfig);
/* Fields are read during the call only; NULL config: the compatible one. */
rimodecode *tuzHttpDecodeCreate(const rimofield *pFields, size_t iCount, const rimodecodeconfig *pConfig);
/* Prepares for the next message, reusing the inflaters. */
bool tuzHttpDecodeReset(rimodecode *pDecode, const rimofield *pFields, size_t iCount,
                        const rimodecodeconfig *pConfig);
/* One piece of the wire body; bFinal at its protocol end. A NULL callback
 * discards the output (still counted and limited). */
bool tuzHttpDecodeWrite(rimodecode *pDecode, xbytesview Input, bool bFinal,
                        rimodecodeoutputproc pOutput, ptr pData);
rimodecodemode tuzHttpDecodeMode(const rimodecode *pDecode);
/* The final write succeeded and every compressed stream's end was verified. */
bool tuzHttpDecodeDone(const rimodecode *pDecode);
uint64 tuzHttpDecodeInputSize(const rimodecode *pDecode);
uint64 tuzHttpDecodeOutputSize(const rimodecode *pDecode);
void tuzHttpDecodeDestroy(rimodecode *pDecode);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_DECODE */

#endif
