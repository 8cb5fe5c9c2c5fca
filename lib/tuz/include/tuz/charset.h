/* Unicode encoding forms and schemes: strict UTF-8/16/32 decoders, encoders and
 * validators, a streaming UTF-8 validator, conversions between the forms into
 * caller buffers or new heap strings, byte-order marks, encoding guesses and
 * transcoding between the five Unicode byte encodings, and text operations that
 * count in scalars (ranges, search, sets, padding, reversal, edit distance). */
#ifndef TUZ_CHARSET_H
#define TUZ_CHARSET_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_UNICODE
#define TUZ_FEATURE_UNICODE 1
#endif
#endif

#ifdef TUZ_FEATURE_UNICODE

TUZ_BEGIN_DECLS

/* Units in machine byte order; Data may be NULL only with Size 0. */
typedef struct xutf16view {
    const uint16_t *Data;
    size_t Size;
} xutf16view;

typedef struct xutf32view {
    const uint32_t *Data;
    size_t Size;
} xutf32view;

typedef enum xutfpolicy {
    XUTF_STRICT = 0,
    XUTF_REPLACE = 1
} xutfpolicy;

typedef enum xutfstatus {
    XUTF_OK = 0,
    XUTF_MORE = 1,
    XUTF_INVALID = 2,
    XUTF_NO_SPACE = 3,
    XUTF_OVERFLOW = 4
} xutfstatus;

typedef struct xutfresult {
    xutfstatus Status;
    size_t Read;
    size_t Written;
    size_t Error;
} xutfresult;

/* Streaming UTF-8 validator; one caller at a time. */
typedef struct xutf8state {
    uint8_t Pending[4];
    size_t Total;
    size_t PendingOffset;
    size_t Error;
    uint8_t PendingSize;
    bool Failed;
} xutf8state;

typedef enum xutferror {
    XUTF_ERROR_INVALID = 1,
    XUTF_ERROR_OVERFLOW = 2
} xutferror;

typedef enum xencoding {
    XENCODING_UNKNOWN = 0,
    XENCODING_UTF8 = 1,
    XENCODING_UTF16_LE = 2,
    XENCODING_UTF16_BE = 3,
    XENCODING_UTF32_LE = 4,
    XENCODING_UTF32_BE = 5
} xencoding;

typedef struct xencodingguess {
    xencoding Encoding;
    size_t BomSize;
    uint8_t Confidence;
} xencodingguess;

bool tuzUnicodeScalar(uint32_t value);

xutf16view tuzUtf16View(const uint16_t *data, size_t size);
xutf32view tuzUtf32View(const uint32_t *data, size_t size);
size_t tuzUtf16Len(const uint16_t *text);
size_t tuzUtf32Len(const uint32_t *text);
uint16_t *tuzUtf16Dup(const uint16_t *text);
uint32_t *tuzUtf32Dup(const uint32_t *text);
uint16_t *tuzUtf16DupView(xutf16view text);
uint32_t *tuzUtf32DupView(xutf32view text);

xutfstatus tuzUtf8Decode(xstrview source, uint32_t *scalar, size_t *length);
xutfstatus tuzUtf16Decode(xutf16view source, uint32_t *scalar, size_t *length);
/* Strict decode of the sequence at data with left bytes available; sets no
 * error. 0 (XUTF_OK) on success. */
xutfstatus tuzUtf8DecodeOne(const void *data, size_t left, uint32_t *scalar, size_t *length);
size_t tuzUtf8Encode(uint32_t scalar, char *output);
size_t tuzUtf16Encode(uint32_t scalar, uint16_t *output);

bool tuzUtf8Valid(xstrview text, size_t *error);
bool tuzUtf16Valid(xutf16view text, size_t *error);
bool tuzUtf32Valid(xutf32view text, size_t *error);
size_t tuzUtf8Count(xstrview text);
size_t tuzUtf16Count(xutf16view text);
size_t tuzUtf8Offset(xstrview text, size_t index);
size_t tuzUtf8Index(xstrview text, size_t offset);
bool tuzUtf8At(xstrview text, size_t index, uint32_t *scalar);
bool tuzUtf8Slice(xstrview text, size_t start, size_t count, xstrview *slice);

bool tuzUtf8StateInit(xutf8state *state);
xutfstatus tuzUtf8StateFeed(xutf8state *state, xstrview chunk, bool final);
size_t tuzUtf8StateError(const xutf8state *state);

xutfresult tuzUtf8To16Buffer(xstrview source, uint16_t *target, size_t capacity, xutfpolicy policy);
xutfresult tuzUtf8To32Buffer(xstrview source, uint32_t *target, size_t capacity, xutfpolicy policy);
xutfresult tuzUtf16To8Buffer(xutf16view source, char *target, size_t capacity, xutfpolicy policy);
xutfresult tuzUtf16To32Buffer(xutf16view source, uint32_t *target, size_t capacity, xutfpolicy policy);
xutfresult tuzUtf32To8Buffer(xutf32view source, char *target, size_t capacity, xutfpolicy policy);
xutfresult tuzUtf32To16Buffer(xutf32view source, uint16_t *target, size_t capacity, xutfpolicy policy);

uint16_t *tuzUtf8ViewTo16(xstrview source, xutfpolicy policy, size_t *size);
uint32_t *tuzUtf8ViewTo32(xstrview source, xutfpolicy policy, size_t *size);
str tuzUtf16ViewTo8(xutf16view source, xutfpolicy policy, size_t *size);
uint32_t *tuzUtf16ViewTo32(xutf16view source, xutfpolicy policy, size_t *size);
str tuzUtf32ViewTo8(xutf32view source, xutfpolicy policy, size_t *size);
uint16_t *tuzUtf32ViewTo16(xutf32view source, xutfpolicy policy, size_t *size);

uint16_t *tuzUtf8To16(cstr source, size_t *size);
uint32_t *tuzUtf8To32(cstr source, size_t *size);
str tuzUtf16To8(const uint16_t *source, size_t *size);
uint32_t *tuzUtf16To32(const uint16_t *source, size_t *size);
str tuzUtf32To8(const uint32_t *source, size_t *size);
uint16_t *tuzUtf32To16(const uint32_t *source, size_t *size);

size_t tuzEncodingUnitSize(xencoding encoding);
xencoding tuzEncodingBom(xbytesview data, size_t *bomSize);
size_t tuzEncodingWriteBom(xencoding encoding, bytes target, size_t capacity);
xencodingguess tuzEncodingGuess(xbytesview data);
bytes tuzTranscode(xbytesview source, xencoding from, xencoding to, xutfpolicy policy,
                   bool writeBom, size_t *size);

/* Text operations counted in scalars over strictly well-formed UTF-8. Negative
 * starts and positions count from the end; a negative or oversized count runs
 * to the end. Case forms fold ASCII only. Sets are UTF-8 strings whose scalars
 * are the members. */
bool tuzUtf8Range(xstrview text, int64_t start, int64_t count, xstrview *range);
str tuzUtf8Substr(xstrview text, int64_t start, int64_t count);
size_t tuzUtf8Find(xstrview text, xstrview part, size_t start);
size_t tuzUtf8CaseFind(xstrview text, xstrview part, size_t start);
size_t tuzUtf8RFind(xstrview text, xstrview part);
size_t tuzUtf8CaseRFind(xstrview text, xstrview part);
bool tuzUtf8ContainsAny(xstrview text, xstrview set);
bool tuzUtf8TrimLeftSet(xstrview text, xstrview set, xstrview *trimmed);
bool tuzUtf8TrimRightSet(xstrview text, xstrview set, xstrview *trimmed);
bool tuzUtf8TrimSet(xstrview text, xstrview set, xstrview *trimmed);
str tuzUtf8Insert(xstrview text, int64_t position, xstrview part);
str tuzUtf8Remove(xstrview text, int64_t start, int64_t count);
/* Widths in scalars; an empty fill pads with spaces. */
str tuzUtf8PadLeft(xstrview text, size_t width, xstrview fill);
str tuzUtf8PadRight(xstrview text, size_t width, xstrview fill);
str tuzUtf8PadCenter(xstrview text, size_t width, xstrview fill);
str tuzUtf8PadLeftSized(xstrview text, size_t width, xstrview fill, size_t *size);
str tuzUtf8PadRightSized(xstrview text, size_t width, xstrview fill, size_t *size);
str tuzUtf8PadCenterSized(xstrview text, size_t width, xstrview fill, size_t *size);
str tuzUtf8Reverse(xstrview text);
bool tuzUtf8ReverseTo(xstrview text, str output, size_t capacity);
str tuzUtf8Filter(xstrview text, xstrview set);
bool tuzUtf8FilterTo(xstrview text, xstrview set, str output, size_t capacity, size_t *size);
/* Levenshtein distance over scalars; TUZ_NPOS when it exceeds limit. */
size_t tuzUtf8Distance(xstrview left, xstrview right, size_t limit);
/* 1 - distance / longer count; 1.0 for two empty texts, -1.0 on failure. */
double tuzUtf8Similarity(xstrview left, xstrview right);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_UNICODE */

#endif
