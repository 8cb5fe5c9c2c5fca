/* ASN.1 Distinguished Encoding Rules: a zero-copy cursor that yields one
 * canonical tag-length-value item at a time, a whole-input validator (one
 * value, nesting at most 64 levels, SET elements in order), typed readers of
 * the universal types, writers that append one validated TLV to an xbuffer,
 * and object identifiers as dotted text. Errors use the domain "tuz.asn1". */
#ifndef TUZ_ASN1_H
#define TUZ_ASN1_H

#include <tuz/buffer.h>
#include <tuz/core.h>
#include <tuz/number.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_ASN1
#define TUZ_FEATURE_ASN1 1
#endif
#else
#if defined(TUZ_FEATURE_ASN1) && (!defined(TUZ_FEATURE_BUFFER) || !defined(TUZ_FEATURE_NUMBER))
#error "TUZ_FEATURE_ASN1 requires buffer and number"
#endif
#endif

#ifdef TUZ_FEATURE_ASN1

TUZ_BEGIN_DECLS

#define TUZ_ASN1_DOMAIN "tuz.asn1"
#define TUZ_DER_MAX_DEPTH 64

typedef enum xasn1class {
    XASN1_UNIVERSAL = 0,
    XASN1_APPLICATION = 1,
    XASN1_CONTEXT = 2,
    XASN1_PRIVATE = 3
} xasn1class;

/* Universal tag numbers. */
typedef enum xasn1universal {
    XASN1_BOOLEAN = 1,
    XASN1_INTEGER = 2,
    XASN1_BIT_STRING = 3,
    XASN1_OCTET_STRING = 4,
    XASN1_NULL = 5,
    XASN1_OBJECT_IDENTIFIER = 6,
    XASN1_ENUMERATED = 10,
    XASN1_UTF8_STRING = 12,
    XASN1_RELATIVE_OID = 13,
    XASN1_SEQUENCE = 16,
    XASN1_SET = 17,
    XASN1_NUMERIC_STRING = 18,
    XASN1_PRINTABLE_STRING = 19,
    XASN1_TELETEX_STRING = 20,
    XASN1_IA5_STRING = 22,
    XASN1_UTC_TIME = 23,
    XASN1_GENERALIZED_TIME = 24,
    XASN1_VISIBLE_STRING = 26,
    XASN1_GENERAL_STRING = 27,
    XASN1_UNIVERSAL_STRING = 28,
    XASN1_BMP_STRING = 30
} xasn1universal;

typedef struct xasn1tag {
    xasn1class Class;
    uint32_t Number;   /* full tag number, high-tag-number form included */
    bool Constructed;
} xasn1tag;

/* One item; every view borrows the cursor's input. */
typedef struct xdervalue {
    xasn1tag Tag;
    xbytesview Raw;    /* identifier octet through the end of the content */
    xbytesview Value;  /* content octets */
    size_t HeaderSize; /* identifier plus length octets */
} xdervalue;

/* Borrowed input and the offset of the next item; copies advance independently. */
typedef struct xdercursor {
    const uint8_t *Data;
    size_t Size;
    size_t Offset;
} xdercursor;

typedef enum xderresult {
    XDER_ERROR = -1,
    XDER_DONE = 0,
    XDER_VALUE = 1
} xderresult;

/* Codes of the domain "tuz.asn1". */
typedef enum xasn1error {
    XASN1_ERROR_TAG = 1,
    XASN1_ERROR_LENGTH = 2,
    XASN1_ERROR_VALUE = 3,
    XASN1_ERROR_TYPE = 4,
    XASN1_ERROR_END = 5,
    XASN1_ERROR_TRAILING = 6,
    XASN1_ERROR_ORDER = 7,
    XASN1_ERROR_DEPTH = 8,
    XASN1_ERROR_RANGE = 9
} xasn1error;

bool tuzDerInit(xdercursor *cursor, const void *data, size_t size);
xderresult tuzDerRead(xdercursor *cursor, xdervalue *value);
xderresult tuzDerPeek(const xdercursor *cursor, xdervalue *value);
bool tuzDerExpect(xdercursor *cursor, xasn1class tagClass, uint32_t number, bool constructed,
                  xdervalue *value);
bool tuzDerEnter(const xdervalue *value, xdercursor *child);
bool tuzDerDone(const xdercursor *cursor);
size_t tuzDerRemaining(const xdercursor *cursor);
bool tuzDerIs(const xdervalue *value, xasn1class tagClass, uint32_t number, bool constructed);
bool tuzDerValidate(const void *data, size_t size);

/* Typed readers: a primitive universal value of the reader's type. */
bool tuzDerBoolean(const xdervalue *value, bool *result);
bool tuzDerUnsigned(const xdervalue *value, xbytesview *magnitude);
bool tuzDerUInt64(const xdervalue *value, uint64_t *result);
bool tuzDerInt64(const xdervalue *value, int64_t *result);
bool tuzDerBitString(const xdervalue *value, xbytesview *bits, uint8_t *unused);
bool tuzDerOctets(const xdervalue *value, xbytesview *result);
bool tuzDerOid(const xdervalue *value, xbytesview *result);
bool tuzDerOidEqual(const xdervalue *value, const void *oid, size_t size);

/* Writers: append one canonical TLV, or nothing on failure. */
bool tuzDerAppend(xbuffer *output, xasn1class tagClass, uint32_t number, bool constructed,
                  xbytesview content);
bool tuzDerAppendBoolean(xbuffer *output, bool value);
bool tuzDerAppendUInt64(xbuffer *output, uint64_t value);
bool tuzDerAppendInt64(xbuffer *output, int64_t value);
bool tuzDerAppendOctets(xbuffer *output, xbytesview content);
bool tuzDerAppendNull(xbuffer *output);
bool tuzDerAppendBitString(xbuffer *output, xbytesview content, uint8_t unused);
bool tuzDerAppendOid(xbuffer *output, cstr text);

/* Object identifiers: dotted text to content octets and back, appended whole. */
bool tuzDerOidEncode(cstr text, xbuffer *output);
bool tuzDerOidDecode(xbytesview oid, xbuffer *output);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_ASN1 */

#endif
