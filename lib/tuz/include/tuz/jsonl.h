/* JSON Lines: one JSON value per LF-terminated line, read into an owned
 * Array and written from one. Each record runs the JSON reader or writer
 * under its own configuration while outer limits bound the whole text, the
 * record count, the values over all records and the output. CR LF line ends
 * are accepted; blank lines are skipped unless refused. Errors use the
 * domain "tuz.jsonl" with the codes below; a record's own "tuz.json" error
 * is the cause. Locations add ";record=N" (zero-based, blank lines not
 * counted) to the JSON location data. */
#ifndef TUZ_JSONL_H
#define TUZ_JSONL_H

#include <tuz/json.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_JSONL
#define TUZ_FEATURE_JSONL 1
#endif
#else
#if defined(TUZ_FEATURE_JSONL) && !defined(TUZ_FEATURE_JSON)
#error "TUZ_FEATURE_JSONL requires json"
#endif
#endif

#ifdef TUZ_FEATURE_JSONL

TUZ_BEGIN_DECLS

#define TUZ_JSONL_DOMAIN "tuz.jsonl"

typedef enum xjsonlerror {
    XJSONL_ERROR_CONFIG = 1701,
    XJSONL_ERROR_SYNTAX = 1702,
    XJSONL_ERROR_LIMIT = 1703,
    XJSONL_ERROR_RECORD = 1704, /* a record failed to decode or encode; its error is the cause */
    XJSONL_ERROR_TYPE = 1705,
    XJSONL_ERROR_OUTPUT = 1706,
    XJSONL_ERROR_IO = 1707,
    XJSONL_ERROR_STATE = 1708
} xjsonlerror;

/* Offset into the whole text, physical line (blank lines included), byte
 * column and record index. */
typedef struct xjsonllocation {
    size_t Offset;
    size_t Line;
    size_t Column;
    size_t RecordIndex;
} xjsonllocation;

typedef enum xjsonlreadflag {
    XJSONL_READ_REJECT_EMPTY_LINES = 0x1
} xjsonlreadflag;

typedef struct xjsonlreadconfig {
    xjsonreadconfig Record; /* per record; its MaxInputBytes is the longest line */
    uint32_t Flags;         /* xjsonlreadflag bits */
    size_t MaxInputBytes;   /* the whole text */
    size_t MaxRecords;
    size_t MaxTotalValues;  /* values over all records */
    uint32_t Reserved[4];   /* zero */
} xjsonlreadconfig;

typedef struct xjsonlwriteconfig {
    xjsonwriteconfig Record; /* compact; its MaxOutputBytes bounds one record without its LF */
    size_t MaxOutputBytes;   /* the whole text, every LF included */
    size_t MaxRecords;
    uint32_t Reserved[4];    /* zero */
} xjsonlwriteconfig;

bool tuzJsonlReadConfigInit(xjsonlreadconfig *config);
bool tuzJsonlWriteConfigInit(xjsonlwriteconfig *config);

/* Owned Array of the records (empty for an empty text), or NULL. */
xvalue *tuzJsonlParse(xstrview text);
xvalue *tuzJsonlRead(xstrview text, const xjsonlreadconfig *config);
/* Default limits; records are only validated (duplicate names pass). */
bool tuzJsonlValid(xstrview text);
xvalue *tuzJsonlParseFile(cstr path);
xvalue *tuzJsonlReadFile(cstr path, const xjsonlreadconfig *config);

/* Every element on its own line, each line ending in LF; owned text with a
 * NUL, *size (may be NULL) without it. */
str tuzJsonlStringify(const xvalue *array, size_t *size);
/* Lines reach proc as they are produced and are not taken back on failure. */
bool tuzJsonlWrite(const xvalue *array, const xjsonlwriteconfig *config, xjsonwriteproc proc, ptr user);
/* The whole text first, then an atomic replacement of the file. */
bool tuzJsonlStringifyFile(cstr path, const xvalue *array);
bool tuzJsonlWriteFile(cstr path, const xvalue *array, const xjsonlwriteconfig *config);

/* The location of a "tuz.jsonl" error; false for NULL, another domain or an
 * error without one (output untouched). */
bool tuzJsonlErrorLocation(const xerror *error, xjsonllocation *location);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_JSONL */

#endif
