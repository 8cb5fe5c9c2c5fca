/* Byte-to-text codecs: hexadecimal, Base64 (standard, URL-safe or a custom
 * alphabet; strict canonical decoding by default) and RFC 3986 percent
 * encoding. Every codec writes into a caller buffer (a NULL output with
 * capacity 0 asks for the size) or returns a new heap block freed with
 * tuzFree; a failing call never leaves partial output. */
#ifndef TUZ_CODEC_H
#define TUZ_CODEC_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CODEC
#define TUZ_FEATURE_CODEC 1
#endif
#endif

#ifdef TUZ_FEATURE_CODEC

TUZ_BEGIN_DECLS

typedef enum xhexflag {
    XHEX_UPPER = 0x1,        /* encode with A-F */
    XHEX_IGNORE_SPACE = 0x2  /* decode skips whitespace */
} xhexflag;

typedef enum xbase64flag {
    XBASE64_URL = 0x1,               /* '-' and '_' for 62 and 63 */
    XBASE64_NO_PADDING = 0x2,        /* never write '=', refuse it when decoding */
    XBASE64_IGNORE_SPACE = 0x4,      /* decode skips whitespace */
    XBASE64_OPTIONAL_PADDING = 0x8   /* decode accepts missing or partial padding */
} xbase64flag;

/* Alphabet NULL means the built-in one chosen by XBASE64_URL. */
typedef struct xbase64config {
    cstr Alphabet;
    uint32_t Flags;
} xbase64config;

/* 128-bit set of ASCII bytes written unescaped: bit b of word b / 64. */
typedef struct xpercentmap {
    uint64_t Bits[2];
} xpercentmap;

typedef enum xpercentnext {
    XPERCENT_NEXT_ERROR = -1,
    XPERCENT_NEXT_END = 0,
    XPERCENT_NEXT_BYTE = 1
} xpercentnext;

/* Codes of the domain "tuz.codec". */
typedef enum xcodecerror {
    XCODEC_ERROR_HEX_CONFIG = 901,
    XCODEC_ERROR_HEX_FORMAT = 902,
    XCODEC_ERROR_BASE64_CONFIG = 1001,
    XCODEC_ERROR_BASE64_FORMAT = 1002,
    XCODEC_ERROR_PERCENT_CONFIG = 1101,
    XCODEC_ERROR_PERCENT_FORMAT = 1102
} xcodecerror;

bool tuzHexEncode(const void *data, size_t size, char *output, size_t capacity, size_t *outSize,
                  uint32_t flags);
bool tuzHexDecode(xstrview text, void *output, size_t capacity, size_t *outSize, uint32_t flags);
str tuzHexEncodeNew(const void *data, size_t size, uint32_t flags);
bytes tuzHexDecodeNew(xstrview text, size_t *outSize, uint32_t flags);

bool tuzBase64Encode(const void *data, size_t size, char *output, size_t capacity, size_t *outSize,
                     const xbase64config *config);
bool tuzBase64Decode(const char *text, size_t textSize, void *output, size_t capacity,
                     size_t *outSize, const xbase64config *config);
str tuzBase64EncodeNew(const void *data, size_t size, const xbase64config *config);
bytes tuzBase64DecodeNew(const char *text, size_t textSize, size_t *outSize,
                         const xbase64config *config);

bool tuzPercentEncode(const void *data, size_t size, xstrview extraSafe, char *output,
                      size_t capacity, size_t *outSize);
bool tuzPercentWrite(const void *data, size_t size, xstrview extraSafe, char *output,
                     size_t capacity, size_t *outSize);
bool tuzPercentDecode(xstrview text, void *output, size_t capacity, size_t *outSize);
str tuzPercentEncodeNew(const void *data, size_t size, xstrview extraSafe, size_t *outSize);
bytes tuzPercentDecodeNew(xstrview text, size_t *outSize);

bool tuzPercentMapInit(xpercentmap *map, xstrview safe, bool includeUnreserved);
bool tuzPercentMeasure(const void *data, size_t size, const xpercentmap *map, bool spaceAsPlus,
                       size_t *outSize);
size_t tuzPercentWriteMeasured(const void *data, size_t size, const xpercentmap *map,
                               bool spaceAsPlus, char *output);
void tuzPercentEncodeMeasured(const void *data, size_t size, const xpercentmap *map,
                              bool spaceAsPlus, char *output, size_t exactSize, bool terminate);
bool tuzPercentDecodeMeasure(xstrview text, bool plusAsSpace, size_t *outSize);
size_t tuzPercentDecodeMeasured(xstrview text, bool plusAsSpace, void *output);
xpercentnext tuzPercentNext(xstrview text, bool plusAsSpace, size_t *offset, uint8_t *value);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CODEC */

#endif
