/* Server-sent events (the text/event-stream format) both ways.
 *
 * The writer (RIMO_FEATURE_HTTP_SSE) serialises one event or one comment as
 * UTF-8 with LF line ends: an event is its lines in the order id, event,
 * retry, then one data line per LF-separated line of its data, and one empty
 * line; a comment is one ":" line per line of its text and no empty line.
 * A field with an empty value is written as the bare "name:". Writers take
 * (output, capacity, size) last: the size pointer is required, a NULL output
 * with capacity 0 asks for the size, a short buffer fails with the needed
 * size stored and nothing written, and output is never NUL-terminated. The
 * ...Build forms allocate their one result (freed with tuzFree).
 * Failures set an error of domain "rimo": ARGUMENT "invalid argument", RANGE
 * "size overflow" or "range is out of bounds".
 *
 * The parser (RIMO_FEATURE_HTTP_SSE_PARSER) reads a stream from pieces of
 * any size and hands back one record per call: a dispatched event, a comment
 * or a new reconnection time. Every buffer it keeps has a configured limit.
 * Reading fails in domain "tuz.http.sse" (operation "parse-sse") with a
 * rimosseerror code; an invalid parser or configuration given to the other
 * operations is "invalid argument" of domain "rimo". A parser belongs to one
 * reader at a time, and a record's views stay valid until its next call. */
#ifndef TUZ_SSE_H
#define TUZ_SSE_H

#include <tuz/buffer.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_SSE
#define RIMO_FEATURE_HTTP_SSE 1
#endif
#ifndef RIMO_FEATURE_HTTP_SSE_PARSER
#define RIMO_FEATURE_HTTP_SSE_PARSER 1
#endif
#endif

#ifdef RIMO_FEATURE_HTTP_SSE

TUZ_BEGIN_DECLS

/* Which fields of a rimosseevent are present; a field whose flag is clear is
 * ignored, whatever it holds. */
#define RIMO_SSE_EVENT_DATA 1u
#define RIMO_SSE_EVENT_TYPE 2u
#define RIMO_SSE_EVENT_ID 4u
#define RIMO_SSE_EVENT_RETRY 8u

/* One event to write; every text is borrowed. Event and Data are valid UTF-8
 * without CR (Event also without LF; LF separates the lines of Data); Id
 * passes tuzHttpSseLastEventIdValid. NUL is allowed in Event and Data. */
typedef struct rimosseevent {
    xstrview Event;  /* the event type */
    xstrview Data;
    xstrview Id;
    uint64 Retry;    /* reconnection time in milliseconds */
    uint32 Flags;    /* RIMO_SSE_EVENT_ bits, at most 0x0F */
} rimosseevent;

bool tuzHttpSseEventValid(const rimosseevent *pEvent);
/* Valid UTF-8 containing no CR, LF or NUL. */
bool tuzHttpSseLastEventIdValid(xstrview Id);
/* The exact number of bytes the event serialises to. */
bool tuzHttpSseEventSize(const rimosseevent *pEvent, size_t *pSize);
bool tuzHttpSseEventWrite(const rimosseevent *pEvent, void *pOutput, size_t iCapacity, size_t *pSize);
/* pSize (optional) gets the length without the NUL. */
str tuzHttpSseEventBuild(const rimosseevent *pEvent, size_t *pSize);

/* A comment is valid UTF-8 without CR; LF separates its lines. */
bool tuzHttpSseCommentSize(xstrview Comment, size_t *pSize);
bool tuzHttpSseCommentWrite(xstrview Comment, void *pOutput, size_t iCapacity, size_t *pSize);
str tuzHttpSseCommentBuild(xstrview Comment, size_t *pSize);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_SSE */

#ifdef RIMO_FEATURE_HTTP_SSE_PARSER

TUZ_BEGIN_DECLS

#define RIMO_SSE_DOMAIN "tuz.http.sse"

#define RIMO_SSE_MAX_LINE_DEFAULT 65536
#define RIMO_SSE_MAX_DATA_DEFAULT 1048576
#define RIMO_SSE_MAX_EVENT_DEFAULT 1024
#define RIMO_SSE_MAX_ID_DEFAULT 8192
#define RIMO_SSE_RETRY_DEFAULT 3000

typedef enum rimosseutf8 {
    RIMO_SSE_UTF8_STRICT = 0,  /* invalid UTF-8 is an error */
    RIMO_SSE_UTF8_REPLACE = 1  /* each invalid sequence becomes U+FFFD */
} rimosseutf8;

typedef enum rimossestatus {
    RIMO_SSE_ERROR = -1,
    RIMO_SSE_MORE = 0,    /* the piece was consumed; more input is needed */
    RIMO_SSE_RECORD = 1,  /* a record is ready; the rest of the piece is not consumed */
    RIMO_SSE_CLOSED = 2   /* the end of the stream was processed */
} rimossestatus;

/* The codes of domain "tuz.http.sse". */
typedef enum rimosseerror {
    RIMO_SSE_ERROR_ARGUMENT = 1,
    RIMO_SSE_ERROR_STATE = 2,
    RIMO_SSE_ERROR_UTF8 = 3,
    RIMO_SSE_ERROR_LINE = 4,
    RIMO_SSE_ERROR_DATA = 5,
    RIMO_SSE_ERROR_EVENT = 6,
    RIMO_SSE_ERROR_ID = 7,
    RIMO_SSE_ERROR_MEMORY = 8
} rimosseerror;

#define RIMO_SSE_RECORD_EVENT 1u
#define RIMO_SSE_RECORD_COMMENT 2u
#define RIMO_SSE_RECORD_RETRY 3u

/* Valid when MaxLine is below SIZE_MAX - 2, MaxData, MaxEvent and MaxId are
 * not SIZE_MAX, and Utf8 is one of the two policies. */
typedef struct rimosseparserconfig {
    size_t MaxLine;     /* longest line in bytes */
    size_t MaxData;     /* largest event data */
    size_t MaxEvent;    /* longest event type */
    size_t MaxId;       /* longest event ID */
    uint64 Retry;       /* initial reconnection time in milliseconds */
    uint32 Utf8;        /* a rimosseutf8 policy (default REPLACE) */
    bool EmitComments;  /* return comments as records (default false) */
    bool EmitRetry;     /* return new reconnection times as records (default true) */
} rimosseparserconfig;

/* The parser's state word: open, failed, closed. Any other value makes
 * every call fail as an invalid argument. */
#define RIMO_SSE_PARSER_OPEN 0x53534501u
#define RIMO_SSE_PARSER_FAILED 0x53534502u
#define RIMO_SSE_PARSER_CLOSED 0x53534503u

/* A parser in caller storage (8-byte aligned) or on the heap. Its fields
 * belong to the parser; read them through the functions below. */
typedef struct rimosseparser {
    rimosseparserconfig Config;
    xbuffer Line;        /* the current line */
    xbuffer Scratch;     /* the line rebuilt with U+FFFD replacements */
    xbuffer Data;        /* the event data, each line followed by LF */
    xbuffer Event;       /* the event type */
    xbuffer Id;          /* the last event ID */
    uint64 Retry;        /* the current reconnection time */
    uint64 Offset;       /* bytes consumed since the last reset, saturating */
    uint64 LineStart;    /* stream offset of the current line's first byte */
    uint64 LineNumber;   /* from 1, saturating */
    uint32 State;        /* RIMO_SSE_PARSER_ state word */
    uint32 Flags;
} rimosseparser;

/* One record, borrowing the parser's buffers until its next call. Fields
 * that do not belong to the kind are zero. */
typedef struct rimosserecord {
    uint32 Kind;       /* 0 or a RIMO_SSE_RECORD_ kind */
    xstrview Event;    /* EVENT: the event type, "message" when none was given */
    xstrview Data;     /* EVENT: the data lines joined with LF */
    xstrview Id;       /* EVENT: the last event ID at dispatch */
    uint64 Retry;      /* EVENT: the current reconnection time */
    xstrview Comment;  /* COMMENT: the text after ":" and one blank */
    uint64 Value;      /* RETRY: the new reconnection time */
} rimosserecord;

/* Where a read failed. */
typedef struct rimosseerrorinfo {
    rimosseerror Code;
    uint64 Offset;  /* byte offset of the fault in the stream */
    uint64 Line;    /* line number, from 1 */
} rimosseerrorinfo;

/* The defaults: lines 65536, data 1048576, event type 1024, ID 8192 bytes,
 * reconnection time 3000 ms, REPLACE, no comments, retry records. */
void tuzHttpSseParserConfigInit(rimosseparserconfig *pConfig);
/* The validity rule; sets no error. */
bool tuzHttpSseParserConfigValid(const rimosseparserconfig *pConfig);

/* pConfig NULL means the defaults; the configuration is copied. */
bool tuzHttpSseParserInit(rimosseparser *pParser, const rimosseparserconfig *pConfig);
rimosseparser *tuzHttpSseParserCreate(const rimosseparserconfig *pConfig);
/* Frees the buffers and zeroes the record; the parser is then invalid. */
void tuzHttpSseParserUnit(rimosseparser *pParser);
/* NULL does nothing. */
void tuzHttpSseParserDestroy(rimosseparser *pParser);

/* Feeds the next piece of the stream; bFinal says none follows. pConsumed
 * gets the bytes of Input taken (all of them for MORE, up to and including
 * the line end of the record for RECORD); pRecord gets the record; pError
 * (optional) the code, offset and line of a failure. After a failure every
 * read fails with RIMO_SSE_ERROR_STATE until Reconnect or Reset; after the
 * final piece every read returns CLOSED. */
rimossestatus tuzHttpSseParserRead(rimosseparser *pParser, xbytesview Input, bool bFinal, size_t *pConsumed,
                                   rimosserecord *pRecord, rimosseerrorinfo *pError);

/* The last event ID, to send in a reconnection request. */
xstrview tuzHttpSseParserLastEventId(const rimosseparser *pParser);
/* The current reconnection time in milliseconds; 0 for an invalid parser. */
uint64 tuzHttpSseParserRetry(const rimosseparser *pParser);
/* Ready for the next connection of the same stream: the line, the pending
 * event and the offsets are cleared; the last event ID and the reconnection
 * time are kept. */
bool tuzHttpSseParserReconnect(rimosseparser *pParser);
/* As Reconnect, and the last event ID and reconnection time start over. */
bool tuzHttpSseParserReset(rimosseparser *pParser);
/* Releases the spare capacity of every buffer. */
bool tuzHttpSseParserTrim(rimosseparser *pParser);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_SSE_PARSER */

#endif
