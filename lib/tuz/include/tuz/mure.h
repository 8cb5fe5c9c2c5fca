/* mure: the runtime's text notation for the whole xvalue model. Every JSON
 * text is a mure text; tags add what JSON lacks: set[...], intmap{...} with
 * int64 keys, and scalar tags name("payload") for bytes (canonical Base64),
 * time (strict RFC 3339), char (one Unicode scalar), float (nan, inf, -inf)
 * and application-defined names (read only when asked for, built through a
 * decoder; written from POINTER and HANDLE values through an encoder).
 * Reading and writing run the JSON scanner and writer core, so limits,
 * locations and messages follow JSON. Errors use the domain "tuz.mure". */
#ifndef TUZ_MURE_H
#define TUZ_MURE_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/value.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MURE
#define TUZ_FEATURE_MURE 1
#endif
#else
#if defined(TUZ_FEATURE_MURE) && (!defined(TUZ_FEATURE_JSON) || !defined(TUZ_FEATURE_VALUE))
#error "TUZ_FEATURE_MURE requires json and value"
#endif
#endif

#ifdef TUZ_FEATURE_MURE

TUZ_BEGIN_DECLS

#define TUZ_MURE_DOMAIN "tuz.mure"

/* Default limits of a read; 0 is refused, never "unlimited". */
#define XMURE_DEPTH_DEFAULT 256
#define XMURE_INPUT_DEFAULT ((size_t)67108864)
#define XMURE_STRING_DEFAULT ((size_t)16777216)
#define XMURE_VALUES_DEFAULT ((size_t)1000000)
#define XMURE_CONTAINER_DEFAULT ((size_t)1000000)
#define XMURE_DECODED_DEFAULT ((size_t)67108864)

typedef enum xmureerror {
    XMURE_ERROR_CONFIG = 1401,
    XMURE_ERROR_SYNTAX = 1402,
    XMURE_ERROR_LIMIT = 1403,
    XMURE_ERROR_DUPLICATE = 1404,
    XMURE_ERROR_NUMBER = 1405,
    XMURE_ERROR_TAG = 1406,
    XMURE_ERROR_STATE = 1407,
    XMURE_ERROR_UNSUPPORTED = 1408,
    XMURE_ERROR_OUTPUT = 1409,
    XMURE_ERROR_IO = 1410
} xmureerror;

typedef xjsonlocation xmurelocation;

/* ---- reading ------------------------------------------------------------ */

typedef enum xmurereadflag {
    XMURE_READ_COMMENTS = 0x1,
    XMURE_READ_TRAILING_COMMA = 0x2,
    XMURE_READ_CUSTOM = 0x4 /* accept tags other than the built-in ones */
} xmurereadflag;

/* For object names and integer-map keys alike. */
typedef enum xmureduplicate {
    XMURE_DUPLICATE_REJECT = 0,
    XMURE_DUPLICATE_KEEP = 1,
    XMURE_DUPLICATE_REPLACE = 2
} xmureduplicate;

typedef enum xmurebigint {
    XMURE_BIGINT_REJECT = 0,
    XMURE_BIGINT_FLOAT = 1
} xmurebigint;

/* Builds the Value of a custom tag: an owned value, or NULL after raising
 * an error (NULL without one counts as a refusal). */
typedef xvalue *(*xmuredecodeproc)(xstrview tag, xstrview payload, ptr user);

typedef struct xmurereadconfig {
    uint32_t Flags;           /* xmurereadflag bits */
    xmureduplicate Duplicate;
    xmurebigint BigInteger;
    uint32_t MaxDepth;        /* 1..256 */
    size_t MaxInputBytes;
    size_t MaxStringBytes;    /* one string, name or tag payload */
    size_t MaxValues;
    size_t MaxContainerItems;
    size_t MaxDecodedBytes;   /* the decoded size of one bytes tag */
    xmuredecodeproc Decode;   /* may be NULL */
    ptr DecodeData;
    uint32_t Reserved[4];     /* zero */
} xmurereadconfig;

typedef enum xmureeventtype {
    XMURE_EVENT_NULL = 0,
    XMURE_EVENT_BOOL = 1,
    XMURE_EVENT_INT = 2,
    XMURE_EVENT_FLOAT = 3,
    XMURE_EVENT_STRING = 4,
    XMURE_EVENT_BYTES = 5,
    XMURE_EVENT_TIME = 6,
    XMURE_EVENT_CUSTOM = 7,
    XMURE_EVENT_ARRAY_BEGIN = 8,
    XMURE_EVENT_ARRAY_END = 9,
    XMURE_EVENT_INT_MAP_BEGIN = 10,
    XMURE_EVENT_INT_MAP_END = 11,
    XMURE_EVENT_SET_BEGIN = 12,
    XMURE_EVENT_SET_END = 13,
    XMURE_EVENT_OBJECT_BEGIN = 14,
    XMURE_EVENT_OBJECT_END = 15,
    XMURE_EVENT_UINT = 16,
    XMURE_EVENT_CHAR = 17
} xmureeventtype;

typedef struct xmuretag {
    xstrview Name;
    xstrview Payload; /* unescaped */
} xmuretag;

/* Borrowed for the duration of the visitor's call. */
typedef struct xmureevent {
    xmureeventtype Type;
    xmurelocation Location;
    size_t Depth;
    xvaluekey Key;  /* NONE for the root and set members */
    xstrview Raw;   /* the number's text for numbers */
    union {
        bool Boolean;
        int64 Integer;
        uint64 Unsigned;
        uint32 Character;
        double Float;
        xstrview String;
        xbytesview Bytes;
        xtime Time;
        xmuretag Tag;
    } Value;
} xmureevent;

typedef enum xmurevisitaction {
    XMURE_VISIT_NEXT = 0,
    XMURE_VISIT_STOP = 1,
    XMURE_VISIT_FAIL = 2 /* set an error first */
} xmurevisitaction;

typedef enum xmurevisitresult {
    XMURE_VISIT_ERROR = -1,
    XMURE_VISIT_DONE = 0,
    XMURE_VISIT_STOPPED = 1
} xmurevisitresult;

typedef xmurevisitaction (*xmurevisitproc)(const xmureevent *event, ptr user);

bool tuzMureReadConfigInit(xmurereadconfig *config);
/* Owned value or NULL; a failed read returns no partial tree. */
xvalue *tuzMureParse(xstrview text);
xvalue *tuzMureRead(xstrview text, const xmurereadconfig *config);
/* Default configuration: built-in tags are resolved (bytes decoded), custom
 * tags refused, duplicates not looked for. */
bool tuzMureValid(xstrview text);
/* Events may come before a later failure: publish only after DONE. */
xmurevisitresult tuzMureVisit(xstrview text, const xmurereadconfig *config, xmurevisitproc visitor, ptr user);
xvalue *tuzMureParseFile(cstr path);
xvalue *tuzMureReadFile(cstr path, const xmurereadconfig *config);
/* The location of a "tuz.mure" error; false (output untouched) otherwise. */
bool tuzMureErrorLocation(const xerror *error, xmurelocation *location);

/* ---- writing ------------------------------------------------------------ */

typedef enum xmurewriteflag {
    XMURE_WRITE_PRETTY = 0x1,
    XMURE_WRITE_ESCAPE_SLASH = 0x2,
    XMURE_WRITE_ESCAPE_HTML = 0x4,
    XMURE_WRITE_ESCAPE_NON_ASCII = 0x8
} xmurewriteflag;

typedef enum xmureunsupported {
    XMURE_UNSUPPORTED_REJECT = 0,
    XMURE_UNSUPPORTED_SKIP = 1 /* POINTER and HANDLE members are left out, encoder unasked */
} xmureunsupported;

typedef enum xmurecoderesult {
    XMURE_CODE_ERROR = -1,
    XMURE_CODE_UNSUPPORTED = 0,
    XMURE_CODE_OK = 1
} xmurecoderesult;

/* Turns a POINTER or HANDLE into a custom tag. The value is a read-only
 * snapshot, valid during the call; the views returned need to last only
 * until the call that invoked the encoder returns. The encoder must not
 * use the writer that called it. */
typedef xmurecoderesult (*xmureencodeproc)(const xvalue *value, xstrview *tag, xstrview *payload, ptr user);

typedef xjsonwriteproc xmurewriteproc;

typedef struct xmurewriteconfig {
    uint32_t Flags;               /* xmurewriteflag bits */
    xmureunsupported Unsupported;
    uint32_t MaxDepth;            /* 1..256 */
    uint32_t Indent;              /* 0..16 */
    size_t MaxOutputBytes;
    xmureencodeproc Encode;       /* may be NULL */
    ptr EncodeData;
    uint32_t Reserved[4];         /* zero */
} xmurewriteconfig;

typedef struct xmurewriter xmurewriter;

bool tuzMureWriteConfigInit(xmurewriteconfig *config);
/* Owned NUL-terminated text (tuzFree); *size (may be NULL) excludes the NUL. */
str tuzMureStringify(const xvalue *value, bool pretty, size_t *size);
bool tuzMureWrite(const xvalue *value, const xmurewriteconfig *config, xmurewriteproc proc, ptr user);
/* The whole text first, then an atomic replacement of the file. */
bool tuzMureWriteFile(cstr path, const xvalue *value, const xmurewriteconfig *config);
bool tuzMureStringifyFile(cstr path, const xvalue *value, bool pretty);

/* The incremental writer: one root value; names before object members,
 * keys before integer-map members. A failed writer stays failed. */
xmurewriter *tuzMureWriterCreate(const xmurewriteconfig *config);
xmurewriter *tuzMureWriterCreateSink(const xmurewriteconfig *config, xmurewriteproc proc, ptr user);
bool tuzMureWriterObject(xmurewriter *writer);
bool tuzMureWriterArray(xmurewriter *writer);
bool tuzMureWriterIntMap(xmurewriter *writer);
bool tuzMureWriterSet(xmurewriter *writer);
bool tuzMureWriterEnd(xmurewriter *writer);
bool tuzMureWriterName(xmurewriter *writer, xstrview name);
bool tuzMureWriterKey(xmurewriter *writer, int64 key);
bool tuzMureWriterNull(xmurewriter *writer);
bool tuzMureWriterBool(xmurewriter *writer, bool value);
bool tuzMureWriterInt(xmurewriter *writer, int64 value);
bool tuzMureWriterUInt(xmurewriter *writer, uint64 value);
bool tuzMureWriterChar(xmurewriter *writer, uint32 scalar);
bool tuzMureWriterFloat(xmurewriter *writer, double value);
bool tuzMureWriterString(xmurewriter *writer, xstrview text);
bool tuzMureWriterBytes(xmurewriter *writer, xbytesview data);
bool tuzMureWriterTime(xmurewriter *writer, xtime value);
/* A custom tag; the built-in names are refused. */
bool tuzMureWriterTag(xmurewriter *writer, xstrview tag, xstrview payload);
bool tuzMureWriterValue(xmurewriter *writer, const xvalue *value);
bool tuzMureWriterFinish(xmurewriter *writer);
str tuzMureWriterTake(xmurewriter *writer, size_t *size);
void tuzMureWriterFree(xmurewriter *writer);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_MURE */

#endif
