/* The record core of the line notations (JSON Lines, murel): one value per
 * LF-terminated line. Reading splits the text in place, skips or refuses
 * blank lines, bounds the text, each line and the record count, shares a
 * value budget and a decoded-bytes budget across the records and wraps a
 * record's failure with the line's location; writing hands each record and
 * its LF through a gate that bounds the whole output. A format descriptor
 * names the two error domains and the code base. */
#ifndef TUZ_JSON_RECORD_H
#define TUZ_JSON_RECORD_H

#include <tuz/json.h>

TUZ_BEGIN_DECLS

typedef struct xrecordformat {
    cstr Domain;       /* the line format's errors */
    cstr RecordDomain; /* the record reader's errors, whose locations are rebased */
    int32_t CodeBase;  /* + xrecordcode */
} xrecordformat;

typedef enum xrecordcode {
    XRECORD_CONFIG = 0,
    XRECORD_SYNTAX = 1,
    XRECORD_LIMIT = 2,
    XRECORD_RECORD = 3,
    XRECORD_TYPE = 4,
    XRECORD_OUTPUT = 5,
    XRECORD_IO = 6,
    XRECORD_STATE = 7
} xrecordcode;

typedef struct xrecordlocation {
    size_t Offset;
    size_t Line;
    size_t Column;
    size_t RecordIndex;
} xrecordlocation;

/* Reads one record: a value into *out, or only a verdict when out is NULL.
 * The two counters are shared by all records of one read. */
typedef bool (*xrecorddecodeproc)(xstrview record, size_t *valueBudget, size_t *decodedBudget, xvalue **out,
                                  ptr user);
/* Writes one record (without its LF) to proc. */
typedef bool (*xrecordencodeproc)(const xvalue *record, xjsonwriteproc proc, ptr procUser, ptr user);

typedef struct xrecordreadsettings {
    bool RejectBlankLines;
    size_t MaxTextBytes;
    size_t MaxLineBytes;
    size_t MaxRecords;
    size_t ValueBudget;   /* start of the shared counters */
    size_t DecodedBudget;
    xrecorddecodeproc Decode;
    ptr DecodeUser;
} xrecordreadsettings;

typedef struct xrecordwritesettings {
    size_t MaxOutputBytes; /* every LF included */
    size_t MaxRecords;
    xrecordencodeproc Encode;
    ptr EncodeUser;
} xrecordwritesettings;

/* The records as an owned Array; when validating, a non-NULL marker that
 * needs no release (the null singleton). NULL on failure. */
xvalue *tuzRecordRead(xstrview text, const xrecordreadsettings *settings, const xrecordformat *format,
                      bool validateOnly);
bool tuzRecordWrite(const xvalue *array, const xrecordwritesettings *settings, const xrecordformat *format,
                    xjsonwriteproc proc, ptr user);
/* The whole text in memory, NUL-terminated; *size (may be NULL) without the NUL. */
str tuzRecordStringify(const xvalue *array, const xrecordwritesettings *settings, const xrecordformat *format,
                       size_t *size);
/* Raises an error of the format's domain, code CodeBase + code, with the
 * location data "offset=N;line=N;column=N;record=N" when given. takeCause
 * makes the current error the cause, and its kind the kind. */
void tuzRecordSetError(const xrecordformat *format, int32_t code, xerrkind kind, cstr operation, cstr message,
                       const xrecordlocation *location, bool takeCause);

TUZ_END_DECLS

#endif
