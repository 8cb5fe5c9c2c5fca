/* JSON (RFC 8259): a strict reader into xvalue trees, decoded events,
 * lossless lexical events or a plain verdict, and a writer of value trees and
 * of incremental output to memory or to a caller's procedure. Every read is
 * bounded (input, depth, string, value and item limits; none is unlimited),
 * comments and trailing commas are opt-in, duplicate object names are
 * refused by default and integers must fit int64 or uint64 unless asked to
 * become doubles. Errors use the domain "tuz.json" with the codes below;
 * read errors carry "offset=N;line=N;column=N" (byte columns). */
#ifndef TUZ_JSON_H
#define TUZ_JSON_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/value.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_JSON
#define TUZ_FEATURE_JSON 1
#endif
#else
#if defined(TUZ_FEATURE_JSON) && !defined(TUZ_FEATURE_VALUE)
#error "TUZ_FEATURE_JSON requires value"
#endif
#endif

#ifdef TUZ_FEATURE_JSON

TUZ_BEGIN_DECLS

#define TUZ_JSON_DOMAIN "tuz.json"

/* Default limits of a read; 0 is never "unlimited" but refused. */
#define XJSON_DEPTH_DEFAULT 256
#define XJSON_INPUT_DEFAULT ((size_t)67108864)
#define XJSON_STRING_DEFAULT ((size_t)16777216)
#define XJSON_VALUES_DEFAULT ((size_t)1000000)
#define XJSON_CONTAINER_DEFAULT ((size_t)1000000)

typedef enum xjsonerror {
    XJSON_ERROR_CONFIG = 1301,
    XJSON_ERROR_SYNTAX = 1302,
    XJSON_ERROR_LIMIT = 1303,
    XJSON_ERROR_DUPLICATE = 1304,
    XJSON_ERROR_NUMBER = 1305,
    XJSON_ERROR_STATE = 1306,
    XJSON_ERROR_UNSUPPORTED = 1307, /* writer */
    XJSON_ERROR_OUTPUT = 1308,      /* writer */
    XJSON_ERROR_IO = 1309
} xjsonerror;

/* ---- reading ------------------------------------------------------------ */

typedef enum xjsonreadflag {
    XJSON_READ_COMMENTS = 0x1,      /* "//" to the end of the line and block comments */
    XJSON_READ_TRAILING_COMMA = 0x2 /* one comma before "]" or "}" */
} xjsonreadflag;

typedef enum xjsonduplicate {
    XJSON_DUPLICATE_REJECT = 0,
    XJSON_DUPLICATE_KEEP = 1,   /* the first value stays */
    XJSON_DUPLICATE_REPLACE = 2 /* the last value, at the first one's position */
} xjsonduplicate;

typedef enum xjsonbigint {
    XJSON_BIGINT_REJECT = 0,
    XJSON_BIGINT_FLOAT = 1 /* integers beyond int64 and uint64 become doubles */
} xjsonbigint;

typedef struct xjsonreadconfig {
    uint32_t Flags;           /* xjsonreadflag bits */
    xjsonduplicate Duplicate;
    xjsonbigint BigInteger;
    uint32_t MaxDepth;        /* 1..256 nested containers */
    size_t MaxInputBytes;
    size_t MaxStringBytes;    /* decoded bytes of one string or name */
    size_t MaxValues;         /* values of the text, containers included */
    size_t MaxContainerItems; /* items of one array or members of one object */
    uint32_t Reserved[4];     /* zero */
} xjsonreadconfig;

/* Zero-based byte offset, one-based line and byte column; CR, LF and CR LF
 * each end a line. */
typedef struct xjsonlocation {
    size_t Offset;
    size_t Line;
    size_t Column;
} xjsonlocation;

typedef enum xjsoneventtype {
    XJSON_EVENT_NULL = 0,
    XJSON_EVENT_BOOL = 1,
    XJSON_EVENT_INT = 2,
    XJSON_EVENT_FLOAT = 3,
    XJSON_EVENT_STRING = 4,
    XJSON_EVENT_ARRAY_BEGIN = 5,
    XJSON_EVENT_ARRAY_END = 6,
    XJSON_EVENT_OBJECT_BEGIN = 7,
    XJSON_EVENT_OBJECT_END = 8,
    XJSON_EVENT_UINT = 9
} xjsoneventtype;

/* A decoded event, borrowed for the duration of the visitor's call. The root
 * has depth 0; an END event has its BEGIN's depth and neither name nor index. */
typedef struct xjsonevent {
    xjsoneventtype Type;
    xjsonlocation Location; /* first byte of the token; the closing byte for END */
    size_t Depth;
    bool HasName;
    xstrview Name;          /* decoded member name */
    size_t Index;           /* position in the parent array */
    xstrview Raw;           /* the number's text for INT, UINT and FLOAT */
    union {
        bool Boolean;
        int64 Integer;
        uint64 Unsigned;
        double Float;
        xstrview String; /* decoded */
    } Value;
} xjsonevent;

typedef enum xjsonvisitaction {
    XJSON_VISIT_NEXT = 0,
    XJSON_VISIT_STOP = 1,
    XJSON_VISIT_FAIL = 2 /* set an error first */
} xjsonvisitaction;

typedef enum xjsonvisitresult {
    XJSON_VISIT_ERROR = -1,
    XJSON_VISIT_DONE = 0,
    XJSON_VISIT_STOPPED = 1
} xjsonvisitresult;

typedef xjsonvisitaction (*xjsonvisitproc)(const xjsonevent *event, ptr user);

typedef enum xjsonscantype {
    XJSON_SCAN_NULL = 0,
    XJSON_SCAN_BOOL = 1,
    XJSON_SCAN_NUMBER = 2,
    XJSON_SCAN_STRING = 3,
    XJSON_SCAN_ARRAY_BEGIN = 4,
    XJSON_SCAN_ARRAY_END = 5,
    XJSON_SCAN_OBJECT_BEGIN = 6,
    XJSON_SCAN_OBJECT_END = 7
} xjsonscantype;

/* A lossless event: every view points into the caller's text. Raw is the
 * whole lexeme of a scalar (a string with its quotes), the opening byte of a
 * BEGIN and the whole container of an END, which also repeats its BEGIN's
 * name and index. Name is the member name as written, quotes included. */
typedef struct xjsonscanevent {
    xjsonscantype Type;
    xjsonlocation Location;
    size_t Depth;
    bool HasName;
    xstrview Name;
    size_t Index;
    xstrview Raw;
} xjsonscanevent;

typedef xjsonvisitaction (*xjsonscanproc)(const xjsonscanevent *event, ptr user);

bool tuzJsonReadConfigInit(xjsonreadconfig *config);
/* Owned value or NULL; a failed read returns no partial tree. */
xvalue *tuzJsonParse(xstrview text);
xvalue *tuzJsonRead(xstrview text, const xjsonreadconfig *config);
/* Default limits; duplicate names are not looked for (tuzJsonParse refuses
 * them, so a valid text may still fail to parse). */
bool tuzJsonValid(xstrview text);
/* Events may come before a later failure: publish only after DONE. */
xjsonvisitresult tuzJsonVisit(xstrview text, const xjsonreadconfig *config, xjsonvisitproc visitor,
                              ptr user);
/* Numbers are not converted; every member is reported, duplicates included;
 * a successful scan allocates nothing. */
xjsonvisitresult tuzJsonScan(xstrview text, const xjsonreadconfig *config, xjsonscanproc visitor,
                             ptr user);
xvalue *tuzJsonParseFile(cstr path);
xvalue *tuzJsonReadFile(cstr path, const xjsonreadconfig *config);
/* The location of a "tuz.json" error; false (no error raised, output
 * untouched) for another domain or an error without one. */
bool tuzJsonErrorLocation(const xerror *error, xjsonlocation *location);
/* Makes a "tuz.json" error current, with location data when given. */
void tuzJsonSetError(xerrkind kind, int32_t code, cstr operation, cstr message,
                     const xjsonlocation *location);

/* ---- writing ------------------------------------------------------------ */

/* Flags change only the text, never the data. U+2028 and U+2029 are written
 * unescaped, even with ESCAPE_HTML: ask for ESCAPE_NON_ASCII when the text
 * goes into a script. */
typedef enum xjsonwriteflag {
    XJSON_WRITE_PRETTY = 0x1,
    XJSON_WRITE_ESCAPE_SLASH = 0x2,
    XJSON_WRITE_ESCAPE_HTML = 0x4,      /* & < > as \u0026 \u003C \u003E */
    XJSON_WRITE_ESCAPE_NON_ASCII = 0x8, /* \uXXXX, surrogate pairs above U+FFFF */
    XJSON_WRITE_CONTAINER_COMPAT = 0x10 /* int maps as objects, sets as arrays */
} xjsonwriteflag;

typedef enum xjsonnonfinite {
    XJSON_NONFINITE_REJECT = 0,
    XJSON_NONFINITE_NULL = 1,
    XJSON_NONFINITE_STRING = 2 /* "NaN", "Infinity", "-Infinity" */
} xjsonnonfinite;

typedef enum xjsonunsupported {
    XJSON_UNSUPPORTED_REJECT = 0,
    XJSON_UNSUPPORTED_NULL = 1,
    XJSON_UNSUPPORTED_SKIP = 2 /* container members only, with their names */
} xjsonunsupported;

typedef struct xjsonwriteconfig {
    uint32_t Flags;         /* xjsonwriteflag bits */
    xjsonnonfinite NonFinite;
    xjsonunsupported Unsupported;
    uint32_t MaxDepth;      /* 1..256 */
    uint32_t Indent;        /* 0..16 spaces per level, with PRETTY */
    size_t MaxOutputBytes;  /* nothing past it reaches the output */
    uint32_t Reserved[4];   /* zero */
} xjsonwriteconfig;

/* Consumes the borrowed bytes before returning; false means failure (set an
 * error first). */
typedef bool (*xjsonwriteproc)(xbytesview data, ptr user);

typedef struct xjsonwriter xjsonwriter;

bool tuzJsonWriteConfigInit(xjsonwriteconfig *config);
/* Owned NUL-terminated text (tuzFree); *size (may be NULL) excludes the NUL. */
str tuzJsonStringify(const xvalue *value, bool pretty, size_t *size);
/* Bytes handed to proc are not taken back on failure. */
bool tuzJsonWrite(const xvalue *value, const xjsonwriteconfig *config, xjsonwriteproc proc, ptr user);
/* The whole text is produced first, then replaces the file atomically; a
 * failure leaves the file as it was. */
bool tuzJsonWriteFile(cstr path, const xvalue *value, const xjsonwriteconfig *config);
bool tuzJsonStringifyFile(cstr path, const xvalue *value, bool pretty);

/* The incremental writer: exactly one root value, names before every object
 * member. A writer that failed stays failed; only Free leads out. */
xjsonwriter *tuzJsonWriterCreate(const xjsonwriteconfig *config);
xjsonwriter *tuzJsonWriterCreateSink(const xjsonwriteconfig *config, xjsonwriteproc proc, ptr user);
bool tuzJsonWriterObject(xjsonwriter *writer);
bool tuzJsonWriterArray(xjsonwriter *writer);
bool tuzJsonWriterEnd(xjsonwriter *writer);
bool tuzJsonWriterName(xjsonwriter *writer, xstrview name);
bool tuzJsonWriterNull(xjsonwriter *writer);
bool tuzJsonWriterBool(xjsonwriter *writer, bool value);
bool tuzJsonWriterInt(xjsonwriter *writer, int64 value);
bool tuzJsonWriterUInt(xjsonwriter *writer, uint64 value);
bool tuzJsonWriterFloat(xjsonwriter *writer, double value);
bool tuzJsonWriterString(xjsonwriter *writer, xstrview text);
bool tuzJsonWriterValue(xjsonwriter *writer, const xvalue *value);
bool tuzJsonWriterFinish(xjsonwriter *writer);
/* The text of a finished memory writer, once; *size (may be NULL) excludes the NUL. */
str tuzJsonWriterTake(xjsonwriter *writer, size_t *size);
void tuzJsonWriterFree(xjsonwriter *writer);

/* ---- quoting ------------------------------------------------------------ */

typedef bool (*xjsonquoteproc)(const void *data, size_t size, ptr user);

typedef enum xjsonquoteresult {
    XJSON_QUOTE_OK = 0,
    XJSON_QUOTE_INVALID = 1,  /* invalid UTF-8 (*badOffset set), or bad arguments */
    XJSON_QUOTE_OUTPUT = 2,   /* the procedure failed */
    XJSON_QUOTE_OVERFLOW = 3  /* the written count overflowed */
} xjsonquoteresult;

/* One quoted JSON string in pieces (unescaped runs in one call each). Only
 * the three escape bits of flags count. Raises nothing; *written counts the
 * bytes handed over, both quotes included. */
xjsonquoteresult tuzJsonQuoteStream(xstrview text, uint32_t flags, xjsonquoteproc proc, ptr user,
                                    size_t *written, size_t *badOffset);
/* The same with errors; the error current before the call stays current on
 * success. */
bool tuzJsonQuoteWrite(xstrview text, uint32_t flags, xjsonquoteproc proc, ptr user, size_t *written);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_JSON */

#endif
