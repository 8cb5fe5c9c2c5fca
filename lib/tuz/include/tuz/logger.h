/* The runtime logger: reference-counted loggers with a name, a level threshold
 * and an ordered list of shared sinks; sinks with their own threshold,
 * statistics and write, flush and drop callbacks; borrowed records with typed
 * fields; the process default logger; and the two record formats, one text
 * line for people and one JSON object per line for machines, streamed to a
 * byte writer. Errors use the domain "tuz.log" with the codes below. */
#ifndef TUZ_LOGGER_H
#define TUZ_LOGGER_H

#include <stdarg.h>

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/json.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_LOGGER
#define TUZ_FEATURE_LOGGER 1
#endif
#else
#if defined(TUZ_FEATURE_LOGGER) && !defined(TUZ_FEATURE_JSON)
#error "TUZ_FEATURE_LOGGER requires json"
#endif
#endif

#ifdef TUZ_FEATURE_LOGGER

TUZ_BEGIN_DECLS

#define TUZ_LOG_DOMAIN "tuz.log"

/* Record levels 0..5; XLOG_OFF only as a threshold. */
typedef enum xloglevel {
    XLOG_TRACE = 0,
    XLOG_DEBUG = 1,
    XLOG_INFO = 2,
    XLOG_WARN = 3,
    XLOG_ERROR = 4,
    XLOG_FATAL = 5,
    XLOG_OFF = 6
} xloglevel;

typedef enum xlogresult {
    XLOG_RESULT_ERROR = -1,  /* failure; the current error says why */
    XLOG_RESULT_SKIPPED = 0, /* filtered out, or nobody to write to */
    XLOG_RESULT_WRITTEN = 1,
    XLOG_RESULT_DROPPED = 2  /* dropped by the sink's policy */
} xlogresult;

typedef enum xlogfieldtype {
    XLOG_FIELD_NULL = 0,
    XLOG_FIELD_BOOL = 1,
    XLOG_FIELD_INT = 2,
    XLOG_FIELD_UINT = 3,
    XLOG_FIELD_FLOAT = 4,
    XLOG_FIELD_STRING = 5,
    XLOG_FIELD_TIME = 6,
    XLOG_FIELD_ERROR = 7
} xlogfieldtype;

typedef enum xlogerror {
    XLOG_ERROR_CALLBACK = 1,
    XLOG_ERROR_TEXT_OUTPUT = 2,
    XLOG_ERROR_JSON_OUTPUT = 3,
    XLOG_ERROR_JSON_CONFIG = 4,
    XLOG_ERROR_JSON_VALUE = 5,
    XLOG_ERROR_JSON_DEPTH = 6,
    XLOG_ERROR_CONSOLE_CONFIG = 7,
    XLOG_ERROR_CONSOLE_WRITE = 8,
    XLOG_ERROR_CONSOLE_FLUSH = 9,
    XLOG_ERROR_FILE_CONFIG = 10,
    XLOG_ERROR_FILE_OPEN = 11,
    XLOG_ERROR_FILE_FORMAT = 12,
    XLOG_ERROR_FILE_LIMIT = 13,
    XLOG_ERROR_FILE_WRITE = 14,
    XLOG_ERROR_FILE_SYNC = 15,
    XLOG_ERROR_FILE_ROTATE = 16,
    XLOG_ERROR_FILE_CLOSE = 17,
    XLOG_ERROR_ASYNC_CONFIG = 18,
    XLOG_ERROR_ASYNC_RECORD = 19,
    XLOG_ERROR_ASYNC_QUEUE = 20,
    XLOG_ERROR_ASYNC_CLOSED = 21,
    XLOG_ERROR_ASYNC_TARGET = 22,
    XLOG_ERROR_ASYNC_FLUSH = 23,
    XLOG_ERROR_ASYNC_THREAD = 24,
    XLOG_ERROR_RING_CONFIG = 25,
    XLOG_ERROR_RING_QUEUE = 26,
    XLOG_ERROR_RING_CLOSED = 27,
    XLOG_ERROR_RING_TARGET = 28,
    XLOG_ERROR_RING_FLUSH = 29,
    XLOG_ERROR_RING_THREAD = 30 /* reserved */
} xlogerror;

/* One typed field; it borrows its name and value (40 bytes). */
typedef struct xlogfield {
    xstrview Name;
    xlogfieldtype Type;
    union {
        bool Boolean;
        int64_t Integer;
        uint64_t Unsigned;
        double Float;
        xstrview String;
        xtime Time;
        const xerror *Error; /* may be NULL */
    } Value;
} xlogfield;

/* One event; every view and field is borrowed for the call that receives it
 * (112 bytes). */
typedef struct xlogrecord {
    xtime Time;
    xloglevel Level;
    xstrview Logger;
    xstrview Message;
    const xlogfield *Fields;
    size_t FieldCount;
    xstrview File;
    xstrview Function;
    uint32_t Line;     /* 0 = none */
    uint64_t ThreadId; /* 0 = none */
} xlogrecord;

typedef struct xlogstats {
    uint64_t Submitted;
    uint64_t Written;
    uint64_t Skipped;
    uint64_t Dropped;
    uint64_t Failed;
} xlogstats;

typedef struct xlogger xlogger;
typedef struct xlogsink xlogsink;

typedef xlogresult (*xlogsinkwriteproc)(const xlogrecord *record, ptr user);
typedef bool (*xlogsinkflushproc)(ptr user);
typedef void (*xlogsinkdropproc)(ptr user);
/* A byte writer: consumes the borrowed bytes before returning. */
typedef bool (*xlogwriteproc)(xbytesview data, ptr user);
typedef bool (*xlogformatproc)(const xlogrecord *record, xlogwriteproc write, ptr writeUser, ptr user);
typedef void (*xlogformatdropproc)(ptr user);

/* On success the sink owns UserData: Drop receives it once, after the last
 * reference is gone. On failure nothing is taken. */
typedef struct xlogsinkconfig {
    xstrview Name;
    xloglevel Level;
    xlogsinkwriteproc Write; /* required */
    xlogsinkflushproc Flush; /* optional: missing counts as success */
    xlogsinkdropproc Drop;   /* optional */
    ptr UserData;
} xlogsinkconfig;

/* Ownership policy of a sink's user data (size 24); resident for the
 * process. */
typedef struct xlogsinkownershipv1 {
    size_t size;
    bool (*Trace)(const void *user, tuzownershipvisitor visitor, ptr context); /* required */
    bool (*WorkerSafe)(const void *user);                                      /* optional */
} xlogsinkownershipv1;

/* ---- levels, fields and records ----------------------------------------- */

cstr tuzLogLevelName(xloglevel level);
bool tuzLogRecordValidate(const xlogrecord *record);

xlogfield tuzLogFieldNull(xstrview name);
xlogfield tuzLogFieldBool(xstrview name, bool value);
xlogfield tuzLogFieldInt(xstrview name, int64_t value);
xlogfield tuzLogFieldUInt(xstrview name, uint64_t value);
xlogfield tuzLogFieldFloat(xstrview name, double value);
xlogfield tuzLogFieldString(xstrview name, xstrview value);
xlogfield tuzLogFieldTime(xstrview name, xtime value);
xlogfield tuzLogFieldError(xstrview name, const xerror *value);

/* ---- loggers ------------------------------------------------------------ */

xlogger *tuzLogCreate(xstrview name, xloglevel level);
xlogger *tuzLogRef(xlogger *logger);
void tuzLogFree(xlogger *logger);
xstrview tuzLogName(const xlogger *logger);
xloglevel tuzLogLevel(const xlogger *logger);
bool tuzLogSetLevel(xlogger *logger, xloglevel level);
bool tuzLogStats(const xlogger *logger, xlogstats *stats);

/* ---- sinks -------------------------------------------------------------- */

xlogsink *tuzLogSinkCreate(const xlogsinkconfig *config);
xlogsink *tuzLogSinkRef(xlogsink *sink);
void tuzLogSinkFree(xlogsink *sink);
xstrview tuzLogSinkName(const xlogsink *sink);
xloglevel tuzLogSinkLevel(const xlogsink *sink);
bool tuzLogSinkSetLevel(xlogsink *sink, xloglevel level);
xlogresult tuzLogSinkSubmit(xlogsink *sink, const xlogrecord *record);
bool tuzLogSinkFlush(xlogsink *sink);
bool tuzLogSinkStats(const xlogsink *sink, xlogstats *stats);

/* ---- attachment --------------------------------------------------------- */

bool tuzLogAttach(xlogger *logger, xlogsink *sink);
bool tuzLogDetach(xlogger *logger, xlogsink *sink);
size_t tuzLogDetachAll(xlogger *logger);
size_t tuzLogSinkCount(const xlogger *logger);

/* ---- submission --------------------------------------------------------- */

xlogresult tuzLogSubmit(xlogger *logger, const xlogrecord *record);
xlogresult tuzLog(xlogger *logger, xloglevel level, xstrview message);
xlogresult tuzLogFields(xlogger *logger, xloglevel level, xstrview message, const xlogfield *fields,
                        size_t count);
xlogresult tuzLogSource(xlogger *logger, xloglevel level, xstrview message, const xlogfield *fields,
                        size_t count, xstrview file, xstrview function, uint32_t line, uint64_t threadId);
xlogresult tuzLogPrintf(xlogger *logger, xloglevel level, cstr format, ...);
xlogresult tuzLogPrintfV(xlogger *logger, xloglevel level, cstr format, va_list args);
xlogresult tuzLogFieldsPrintf(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                              cstr format, ...);
xlogresult tuzLogFieldsPrintfV(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                               cstr format, va_list args);
xlogresult tuzLogSourcePrintf(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                              xstrview file, xstrview function, uint32_t line, uint64_t threadId,
                              cstr format, ...);
xlogresult tuzLogSourcePrintfV(xlogger *logger, xloglevel level, const xlogfield *fields, size_t count,
                               xstrview file, xstrview function, uint32_t line, uint64_t threadId,
                               cstr format, va_list args);
bool tuzLogFlush(xlogger *logger);

/* ---- process default logger --------------------------------------------- */

xlogger *tuzLogDefault(void);
bool tuzLogSetDefault(xlogger *logger);
xlogger *tuzLogTakeDefaultIf(const xlogger *expected);

/* ---- ownership ---------------------------------------------------------- */

tuzownershipref tuzLogOwnership(const xlogger *logger);
tuzownershipref tuzLogSinkOwnership(const xlogsink *sink);
const tuzownershipadapterv1 *tuzLogOwnershipAdapterV1(tuzownershipref ref);
const tuzownershipadapterv1 *tuzLogSinkOwnershipAdapterV1(tuzownershipref ref,
                                                          const xlogsinkownershipv1 *const *policies,
                                                          size_t count);
bool tuzLogSinkBindOwnershipV1(xlogsink *sink, const xlogsinkownershipv1 *policy);
const xlogsinkownershipv1 *tuzLogSinkOwnershipPolicyV1Get(const xlogsink *sink);
bool tuzLogSinkWorkerSafe(const xlogsink *sink);

/* ---- record formats ----------------------------------------------------- */

typedef enum xlogtextstyle {
    XLOG_TEXT_FULL = 0,
    XLOG_TEXT_SIMPLE = 1,
    XLOG_TEXT_MESSAGE = 2
} xlogtextstyle;

typedef enum xlogtextflag {
    XLOG_TEXT_TIME = 0x01,
    XLOG_TEXT_LEVEL = 0x02,
    XLOG_TEXT_LOGGER = 0x04,
    XLOG_TEXT_SOURCE = 0x08,
    XLOG_TEXT_THREAD = 0x10,
    XLOG_TEXT_FIELDS = 0x20,
    XLOG_TEXT_NEWLINE = 0x40,
    XLOG_TEXT_RAW_MESSAGE = 0x80
} xlogtextflag;

typedef struct xlogtextconfig {
    uint32_t Flags;
    int UtcOffset; /* seconds east of UTC, -86399..86399 */
} xlogtextconfig;

typedef enum xlogjsonflag {
    XLOG_JSON_TIME = 0x01,
    XLOG_JSON_LEVEL = 0x02,
    XLOG_JSON_LOGGER = 0x04,
    XLOG_JSON_MESSAGE = 0x08,
    XLOG_JSON_SOURCE = 0x10,
    XLOG_JSON_THREAD = 0x20,
    XLOG_JSON_FIELDS = 0x40,
    XLOG_JSON_NEWLINE = 0x80
} xlogjsonflag;

typedef enum xlogjsonfieldstyle {
    XLOG_JSON_FIELDS_OBJECT = 0, /* one object; duplicate names as they come */
    XLOG_JSON_FIELDS_ARRAY = 1   /* name/type/value objects */
} xlogjsonfieldstyle;

typedef enum xlogjsonnonfinite {
    XLOG_JSON_NONFINITE_REJECT = 0,
    XLOG_JSON_NONFINITE_NULL = 1,
    XLOG_JSON_NONFINITE_STRING = 2
} xlogjsonnonfinite;

#define XLOG_JSON_ERROR_DEPTH_DEFAULT 16

typedef struct xlogjsonconfig {
    uint32_t Flags;
    uint32_t EscapeFlags; /* XJSON_WRITE_ESCAPE_SLASH, _HTML, _NON_ASCII */
    xlogjsonfieldstyle FieldStyle;
    xlogjsonnonfinite NonFinite;
    size_t MaxErrorDepth; /* 1..256 errors in one chain */
} xlogjsonconfig;

bool tuzLogTextConfigInit(xlogtextconfig *config, xlogtextstyle style);
bool tuzLogTextConfigValidate(const xlogtextconfig *config);
bool tuzLogTextWrite(const xlogrecord *record, const xlogtextconfig *config, xlogwriteproc write, ptr user,
                     size_t *written);
str tuzLogText(const xlogrecord *record, const xlogtextconfig *config, size_t *size);

bool tuzLogJsonConfigInit(xlogjsonconfig *config);
bool tuzLogJsonConfigValidate(const xlogjsonconfig *config);
bool tuzLogJsonWrite(const xlogrecord *record, const xlogjsonconfig *config, xlogwriteproc write, ptr user,
                     size_t *written);
str tuzLogJson(const xlogrecord *record, const xlogjsonconfig *config, size_t *size);

/* ---- console and file sinks -------------------------------------------- */

typedef enum xlogconsoletarget {
    XLOG_CONSOLE_STDOUT = 0,
    XLOG_CONSOLE_STDERR = 1,
    XLOG_CONSOLE_SPLIT = 2 /* below ErrorLevel to standard output */
} xlogconsoletarget;

/* AUTO: colour when NO_COLOR is absent and the stream is a terminal; TERM is
 * not read. ALWAYS colours also redirected output. */
typedef enum xlogconsolecolor {
    XLOG_CONSOLE_COLOR_AUTO = 0,
    XLOG_CONSOLE_COLOR_NEVER = 1,
    XLOG_CONSOLE_COLOR_ALWAYS = 2
} xlogconsolecolor;

typedef struct xlogconsoleconfig {
    xloglevel Level;
    xlogconsoletarget Target;
    xlogconsolecolor Color;
    xloglevel ErrorLevel;
    bool Flush; /* flush the stream after every record */
    xlogtextconfig Text;
} xlogconsoleconfig;

typedef enum xlogfilemode {
    XLOG_FILE_APPEND = 0,
    XLOG_FILE_TRUNCATE = 1 /* the first open only */
} xlogfilemode;

typedef enum xlogfilesync {
    XLOG_FILE_SYNC_MANUAL = 0,
    XLOG_FILE_SYNC_RECORD = 1,
    XLOG_FILE_SYNC_INTERVAL = 2
} xlogfilesync;

#define XLOG_FILE_RECORD_LIMIT_DEFAULT ((size_t)16 * 1024 * 1024)
#define XLOG_FILE_BUFFER_LIMIT_DEFAULT ((size_t)64 * 1024)

/* Rotation renames path to path.1 ... path.BackupCount; with BackupCount 0
 * a rotation empties the log file and its records are gone. */
typedef struct xlogfileoptions {
    cstr Path; /* UTF-8; copied at creation */
    xloglevel Level;
    xlogfilemode Mode;
    xlogfilesync Sync;
    uint64_t MaxBytes; /* 0: never rotate by size */
    uint32_t BackupCount;
    size_t RecordLimit; /* largest formatted record, not 0 */
    size_t BufferLimit; /* largest formatting buffer kept between records */
    int64_t SyncInterval; /* milliseconds, >= 1 for INTERVAL */
} xlogfileoptions;

/* On success the sink owns UserData and calls Drop(UserData) when destroyed. */
typedef struct xlogfileconfig {
    xlogfileoptions Options;
    xlogformatproc Format; /* required */
    xlogformatdropproc Drop;
    ptr UserData;
} xlogfileconfig;

typedef struct xlogfilestats {
    uint64_t CurrentBytes;
    uint64_t WrittenBytes;
    uint64_t Records;
    uint64_t Rotations;
    uint64_t Reopens;
    uint64_t Syncs;
} xlogfilestats;

bool tuzLogConsoleConfigInit(xlogconsoleconfig *config);
xlogsink *tuzLogConsole(const xlogconsoleconfig *config);
bool tuzLogAddConsole(xlogger *logger, const xlogconsoleconfig *config);

bool tuzLogFileOptionsInit(xlogfileoptions *options, cstr path);
xlogsink *tuzLogFile(const xlogfileconfig *config);
xlogsink *tuzLogTextFile(const xlogfileoptions *options, const xlogtextconfig *text);
xlogsink *tuzLogJsonFile(const xlogfileoptions *options, const xlogjsonconfig *json);
bool tuzLogAddTextFile(xlogger *logger, const xlogfileoptions *options, const xlogtextconfig *text);
bool tuzLogAddJsonFile(xlogger *logger, const xlogfileoptions *options, const xlogjsonconfig *json);
cstr tuzLogFilePath(const xlogsink *sink);
bool tuzLogFileStats(xlogsink *sink, xlogfilestats *stats);
bool tuzLogFileRotate(xlogsink *sink);
/* Opens the path again (appending): for external rotation, and the only way
 * back after tuzLogFileClose. */
bool tuzLogFileReopen(xlogsink *sink);
/* Syncs and closes; idempotent. Writes fail until tuzLogFileReopen. */
bool tuzLogFileClose(xlogsink *sink);

/* ---- asynchronous sink -------------------------------------------------- */

typedef enum xlogasyncfull {
    XLOG_ASYNC_BLOCK = 0,
    XLOG_ASYNC_DROP_NEWEST = 1, /* the default: dropped silently, counted */
    XLOG_ASYNC_DROP_OLDEST = 2  /* flush barriers are never discarded */
} xlogasyncfull;

typedef enum xlogasyncshutdown {
    XLOG_ASYNC_DRAIN = 0,
    XLOG_ASYNC_DISCARD = 1
} xlogasyncshutdown;

#define XLOG_ASYNC_CAPACITY_DEFAULT 1024
#define XLOG_ASYNC_RECORD_LIMIT_DEFAULT ((size_t)1024 * 1024)
#define XLOG_ASYNC_BYTE_LIMIT_DEFAULT ((size_t)8 * 1024 * 1024)

typedef struct xlogasyncconfig {
    xstrview Name; /* empty: the target's name */
    xloglevel Level;
    xlogasyncfull Full;
    xlogasyncshutdown Shutdown;
    size_t Capacity;    /* entries, >= 1 */
    size_t RecordLimit; /* bytes of one entry, >= 136 */
    size_t ByteLimit;   /* bytes of all queued entries, >= RecordLimit */
    size_t StackSize;   /* 0: the thread default */
} xlogasyncconfig;

typedef struct xlogasyncstats {
    uint64_t Enqueued;
    uint64_t Processed;
    uint64_t Written;
    uint64_t Skipped;
    uint64_t DroppedNewest;
    uint64_t DroppedOldest;
    uint64_t DroppedTarget;
    uint64_t ReentrantDrops;
    uint64_t Discarded;
    uint64_t Failed;
    uint64_t Flushes;
    size_t Queued;
    size_t QueueBytes;
    size_t PeakQueued;
    size_t PeakBytes;
} xlogasyncstats;

/* Failures of the target never reach the logging caller: they are counted in
 * Failed and kept as the last error, which stop reports. */
bool tuzLogAsyncConfigInit(xlogasyncconfig *config);
xlogsink *tuzLogAsync(xlogsink *target, const xlogasyncconfig *config);
bool tuzLogAddAsync(xlogger *logger, xlogsink *target, const xlogasyncconfig *config);
xlogsink *tuzLogAsyncTarget(const xlogsink *sink);
bool tuzLogAsyncStats(xlogsink *sink, xlogasyncstats *stats);
xerror *tuzLogAsyncLastError(xlogsink *sink);
bool tuzLogAsyncStop(xlogsink *sink);
const xlogsinkownershipv1 *tuzLogAsyncSinkOwnershipV1Get(void);
const tuzownershipadapterv1 *tuzLogAsyncOwnershipAdapterV1(tuzownershipref ref);

/* ---- ring sink ---------------------------------------------------------- */

#define XLOG_RING_CAPACITY_DEFAULT 1024
#define XLOG_RING_RECORD_LIMIT_DEFAULT 4096
#define XLOG_RING_BATCH_DEFAULT 64
#define XLOG_RING_BATCH_MAX 256
#define XLOG_RING_IDLE_WAIT_DEFAULT 1

typedef struct xlogringconfig {
    xstrview Name;
    xloglevel Level;
    size_t Capacity;    /* slots 1..2^30, rounded up to a power of two */
    size_t RecordLimit; /* largest record footprint, >= 112 */
    size_t Batch;       /* 1..256 */
    size_t StackSize;
    int64_t IdleWait;   /* milliseconds; 0 yields */
} xlogringconfig;

/* Individual counters: a snapshot is not consistent across fields. */
typedef struct xlogringstats {
    uint64_t Enqueued;
    uint64_t Processed;
    uint64_t Written;
    uint64_t Skipped;
    uint64_t TargetDropped;
    uint64_t Dropped;
    uint64_t Oversized;
    uint64_t ReentrantDrops;
    uint64_t Failed;
    uint64_t Flushes;
    size_t Queued;
    size_t QueueBytes;
    size_t PeakQueued;
    size_t PeakBytes;
} xlogringstats;

bool tuzLogRingConfigInit(xlogringconfig *config);
xlogsink *tuzLogRing(xlogsink *target, const xlogringconfig *config);
bool tuzLogAddRing(xlogger *logger, xlogsink *target, const xlogringconfig *config);
xlogsink *tuzLogRingTarget(const xlogsink *sink);
bool tuzLogRingStats(xlogsink *sink, xlogringstats *stats);
xerror *tuzLogRingLastError(xlogsink *sink);
bool tuzLogRingStop(xlogsink *sink);
const xlogsinkownershipv1 *tuzLogRingSinkOwnershipV1Get(void);
const tuzownershipadapterv1 *tuzLogRingOwnershipAdapterV1(tuzownershipref ref);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_LOGGER */

#endif
