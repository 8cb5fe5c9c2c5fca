/* Deflate and inflate: streaming compressor and decompressor objects over the
 * system's DEFLATE engine (RFC 1951), with raw, zlib (RFC 1950) and gzip
 * (RFC 1952) framing, output delivered through a callback in pieces, hard
 * output limits and sticky failure states; one-shot forms for whole buffers.
 * The compressor writes a fixed gzip header (1F 8B 08 00 00 00 00 00 00 FF).
 * The decompressor reads raw, zlib, HTTP "deflate" (zlib or raw, told apart
 * by the first two bytes) and gzip members in sequence.
 * The default limits are unlimited: code that inflates data from the network
 * must set OutputLimit (and keep GzipHeaderLimit small), or use the HTTP
 * content decoder's safe configuration (http_decode.h). */
#ifndef TUZ_COMPRESS_H
#define TUZ_COMPRESS_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on.
 * TUZ_FEATURE_COMPRESS alone keeps the shared names (the strategy is part of
 * configurations that embed it without compressing). */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_COMPRESS
#define TUZ_FEATURE_COMPRESS 1
#endif
#ifndef TUZ_FEATURE_DEFLATE
#define TUZ_FEATURE_DEFLATE 1
#endif
#ifndef TUZ_FEATURE_INFLATE
#define TUZ_FEATURE_INFLATE 1
#endif
#else
#if defined(TUZ_FEATURE_DEFLATE) && !defined(TUZ_FEATURE_COMPRESS)
#error "TUZ_FEATURE_DEFLATE requires compress"
#endif
#if defined(TUZ_FEATURE_INFLATE) && !defined(TUZ_FEATURE_COMPRESS)
#error "TUZ_FEATURE_INFLATE requires compress"
#endif
#endif

#ifdef TUZ_FEATURE_COMPRESS

TUZ_BEGIN_DECLS

/* zlib's strategies, same numbers and meaning. */
typedef enum xdeflatestrategy {
    XDEFLATE_STRATEGY_DEFAULT = 0,
    XDEFLATE_STRATEGY_FILTERED = 1,
    XDEFLATE_STRATEGY_HUFFMAN = 2,
    XDEFLATE_STRATEGY_RLE = 3,
    XDEFLATE_STRATEGY_FIXED = 4
} xdeflatestrategy;

TUZ_END_DECLS

#ifdef TUZ_FEATURE_DEFLATE

TUZ_BEGIN_DECLS

typedef enum xdeflateformat {
    XDEFLATE_RAW = 0,
    XDEFLATE_ZLIB = 1,
    XDEFLATE_GZIP = 2
} xdeflateformat;

typedef enum xdeflateflush {
    XDEFLATE_FLUSH_NONE = 0,
    XDEFLATE_FLUSH_SYNC = 1,   /* byte-align and emit everything so far (ends 00 00 FF FF) */
    XDEFLATE_FLUSH_FULL = 2,   /* as SYNC, and later data never refers back past it */
    XDEFLATE_FLUSH_FINISH = 3  /* end the stream (and write the gzip trailer) */
} xdeflateflush;

/* Codes of the domain "tuz.deflate". */
typedef enum xdeflateerror {
    XDEFLATE_ERROR_ARGUMENT = 1,
    XDEFLATE_ERROR_CONFIG = 2,
    XDEFLATE_ERROR_STATE = 3,
    XDEFLATE_ERROR_LIMIT = 4,
    XDEFLATE_ERROR_OUTPUT = 5,
    XDEFLATE_ERROR_CODEC = 6
} xdeflateerror;

#define XDEFLATE_LEVEL_DEFAULT 6
#define XDEFLATE_LEVEL_MAX 10
#define XDEFLATE_WINDOW_MIN 8
#define XDEFLATE_WINDOW_MAX 15
#define XDEFLATE_OUTPUT_UNLIMITED UINT64_MAX

/* Level 0 stores, 10 is the engine's best. OutputLimit counts the zlib or
 * gzip wrapper bytes too. No match reaches farther than 2^WindowBits. */
typedef struct xdeflateconfig {
    xdeflateformat Format;
    int32 Level;
    xdeflatestrategy Strategy;
    uint64 OutputLimit;
    uint8 WindowBits;
} xdeflateconfig;

/* Called with each produced piece, valid only during the call; false fails
 * the compressor (with the callback's own error when it set one). */
typedef bool (*xdeflateoutputproc)(xbytesview Data, ptr pData);

typedef struct xdeflate xdeflate;

/* GZIP, level 6, default strategy, unlimited output, window 15. */
void tuzDeflateConfigInit(xdeflateconfig *pConfig);
bool tuzDeflateConfigValid(const xdeflateconfig *pConfig);
/* NULL config: the defaults. The config is copied. */
xdeflate *tuzDeflateCreate(const xdeflateconfig *pConfig);
/* Starts a new stream, keeping the engine's memory; on a refused config
 * nothing changes. Not from the object's own callback. */
bool tuzDeflateReset(xdeflate *pDeflate, const xdeflateconfig *pConfig);
/* A NULL callback discards the output. After FINISH, or after any failure,
 * the object takes no more writes until reset. */
bool tuzDeflateWrite(xdeflate *pDeflate, xbytesview Input, xdeflateflush iFlush,
                     xdeflateoutputproc pOutput, ptr pData);
bool tuzDeflateDone(const xdeflate *pDeflate);
/* Bytes delivered for the current stream. */
uint64 tuzDeflateOutputSize(const xdeflate *pDeflate);
void tuzDeflateDestroy(xdeflate *pDeflate);
/* The whole input as one stream, in a tuzMalloc block (freed with tuzFree)
 * with a zero byte after the *pSize bytes. NULL config: the defaults. */
bytes tuzDeflateAll(xbytesview Input, const xdeflateconfig *pConfig, size_t *pSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_DEFLATE */

#ifdef TUZ_FEATURE_INFLATE

TUZ_BEGIN_DECLS

typedef enum xinflateformat {
    XINFLATE_RAW = 0,
    XINFLATE_ZLIB = 1,
    XINFLATE_DEFLATE = 2, /* HTTP "deflate": zlib or raw, from the first two bytes */
    XINFLATE_GZIP = 3     /* one or more gzip members */
} xinflateformat;

/* Codes of the domain "tuz.inflate". */
typedef enum xinflateerror {
    XINFLATE_ERROR_ARGUMENT = 1,
    XINFLATE_ERROR_CONFIG = 2,
    XINFLATE_ERROR_STATE = 3,
    XINFLATE_ERROR_DATA = 4,
    XINFLATE_ERROR_LIMIT = 5,
    XINFLATE_ERROR_OUTPUT = 6
} xinflateerror;

#define XINFLATE_WINDOW_MIN 8
#define XINFLATE_WINDOW_MAX 15
#define XINFLATE_OUTPUT_UNLIMITED UINT64_MAX
#define XINFLATE_GZIP_HEADER_DEFAULT 65536

/* OutputLimit covers every gzip member of a stream; GzipHeaderLimit bounds
 * each member's header with its optional parts (at least 10). Back
 * references farther than 2^WindowBits bytes are refused. */
typedef struct xinflateconfig {
    xinflateformat Format;
    uint64 OutputLimit;
    uint32 GzipHeaderLimit;
    uint8 WindowBits;
} xinflateconfig;

typedef bool (*xinflateoutputproc)(xbytesview Data, ptr pData);

typedef struct xinflate xinflate;

/* DEFLATE, unlimited output, gzip header limit 65536, window 15. */
void tuzInflateConfigInit(xinflateconfig *pConfig);
bool tuzInflateConfigValid(const xinflateconfig *pConfig);
xinflate *tuzInflateCreate(const xinflateconfig *pConfig);
/* Starts a new stream, keeping the window. */
bool tuzInflateReset(xinflate *pInflate, const xinflateconfig *pConfig);
/* bFinal says no more input follows. Raw, zlib and deflate streams are done
 * when their end arrives; a gzip stream only after a final call that ends
 * on a member boundary. */
bool tuzInflateWrite(xinflate *pInflate, xbytesview Input, bool bFinal,
                     xinflateoutputproc pOutput, ptr pData);
bool tuzInflateDone(const xinflate *pInflate);
/* Decoded bytes of the current stream (every gzip member). */
uint64 tuzInflateOutputSize(const xinflate *pInflate);
void tuzInflateDestroy(xinflate *pInflate);
bytes tuzInflateAll(xbytesview Input, const xinflateconfig *pConfig, size_t *pSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_INFLATE */

#endif /* TUZ_FEATURE_COMPRESS */

#endif
