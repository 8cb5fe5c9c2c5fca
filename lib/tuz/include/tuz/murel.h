/* murel: one mure value per LF-terminated line, read into an owned Array
 * and written from one, exactly as JSON Lines does for JSON. Besides the
 * JSON Lines limits a read bounds the decoded size of all bytes tags of the
 * text. Errors use the domain "tuz.murel"; a record's own "tuz.mure" error
 * is the cause. Locations add ";record=N" to the mure location data. */
#ifndef TUZ_MUREL_H
#define TUZ_MUREL_H

#include <tuz/mure.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MUREL
#define TUZ_FEATURE_MUREL 1
#endif
#else
#if defined(TUZ_FEATURE_MUREL) && !defined(TUZ_FEATURE_MURE)
#error "TUZ_FEATURE_MUREL requires mure"
#endif
#endif

#ifdef TUZ_FEATURE_MUREL

TUZ_BEGIN_DECLS

#define TUZ_MUREL_DOMAIN "tuz.murel"

typedef enum xmurelerror {
    XMUREL_ERROR_CONFIG = 1801,
    XMUREL_ERROR_SYNTAX = 1802,
    XMUREL_ERROR_LIMIT = 1803,
    XMUREL_ERROR_RECORD = 1804,
    XMUREL_ERROR_TYPE = 1805,
    XMUREL_ERROR_OUTPUT = 1806,
    XMUREL_ERROR_IO = 1807,
    XMUREL_ERROR_STATE = 1808
} xmurelerror;

typedef struct xmurellocation {
    size_t Offset;
    size_t Line;
    size_t Column;
    size_t RecordIndex;
} xmurellocation;

typedef enum xmurelreadflag {
    XMUREL_READ_REJECT_EMPTY_LINES = 0x1
} xmurelreadflag;

typedef struct xmurelreadconfig {
    xmurereadconfig Record;      /* per record; its MaxInputBytes is the longest line */
    uint32_t Flags;              /* xmurelreadflag bits */
    size_t MaxInputBytes;        /* the whole text */
    size_t MaxRecords;
    size_t MaxTotalValues;       /* values over all records */
    size_t MaxTotalDecodedBytes; /* decoded bytes of all bytes tags */
    uint32_t Reserved[4];        /* zero */
} xmurelreadconfig;

typedef struct xmurelwriteconfig {
    xmurewriteconfig Record; /* compact (PRETTY is refused) */
    size_t MaxOutputBytes;   /* the whole text, every LF included */
    size_t MaxRecords;
    uint32_t Reserved[4];    /* zero */
} xmurelwriteconfig;

bool tuzMurelReadConfigInit(xmurelreadconfig *config);
bool tuzMurelWriteConfigInit(xmurelwriteconfig *config);

/* Owned Array of the records (empty for an empty text), or NULL. */
xvalue *tuzMurelParse(xstrview text);
xvalue *tuzMurelRead(xstrview text, const xmurelreadconfig *config);
/* Default limits; records are validated with their built-in tags. */
bool tuzMurelValid(xstrview text);
xvalue *tuzMurelParseFile(cstr path);
xvalue *tuzMurelReadFile(cstr path, const xmurelreadconfig *config);

/* Every element on its own line, each ending in LF. */
str tuzMurelStringify(const xvalue *array, size_t *size);
bool tuzMurelWrite(const xvalue *array, const xmurelwriteconfig *config, xmurewriteproc proc, ptr user);
bool tuzMurelStringifyFile(cstr path, const xvalue *array);
bool tuzMurelWriteFile(cstr path, const xvalue *array, const xmurelwriteconfig *config);

/* The location of a "tuz.murel" error; false for NULL, another domain or
 * an error without one (output untouched). */
bool tuzMurelErrorLocation(const xerror *error, xmurellocation *location);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_MUREL */

#endif
