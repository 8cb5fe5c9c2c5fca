/* Synchronous byte streams: readers and writers over a copied table of
 * callbacks, adapters over memory, byte buffers, files and the standard
 * streams, full transfers, bounded copies and reads, positions, and a bounded
 * line reader. One object is used by one caller at a time; the standard-input
 * owner slot is the only state shared by the whole process. */
#ifndef TUZ_IO_H
#define TUZ_IO_H

#include <tuz/buffer.h>
#include <tuz/core.h>
#include <tuz/file.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_IO
#define TUZ_FEATURE_IO 1
#endif
#ifndef TUZ_FEATURE_IO_BUFFER
#define TUZ_FEATURE_IO_BUFFER 1
#endif
#ifndef TUZ_FEATURE_IO_FILE
#define TUZ_FEATURE_IO_FILE 1
#endif
#ifndef TUZ_FEATURE_IO_STANDARD
#define TUZ_FEATURE_IO_STANDARD 1
#endif
#ifndef TUZ_FEATURE_IO_LINE
#define TUZ_FEATURE_IO_LINE 1
#endif
#else
#if (defined(TUZ_FEATURE_IO_BUFFER) || defined(TUZ_FEATURE_IO_FILE) || defined(TUZ_FEATURE_IO_STANDARD) || defined(TUZ_FEATURE_IO_LINE)) && !defined(TUZ_FEATURE_IO)
#error "TUZ_FEATURE_IO_BUFFER, TUZ_FEATURE_IO_FILE, TUZ_FEATURE_IO_STANDARD and TUZ_FEATURE_IO_LINE require TUZ_FEATURE_IO"
#endif
#if defined(TUZ_FEATURE_IO_BUFFER) && !defined(TUZ_FEATURE_BUFFER)
#error "TUZ_FEATURE_IO_BUFFER requires buffer"
#endif
#if defined(TUZ_FEATURE_IO_FILE) && !defined(TUZ_FEATURE_FILE)
#error "TUZ_FEATURE_IO_FILE requires file"
#endif
#if defined(TUZ_FEATURE_IO_STANDARD) && !defined(TUZ_FEATURE_ATOMIC)
#error "TUZ_FEATURE_IO_STANDARD requires atomic"
#endif
#if defined(TUZ_FEATURE_IO_LINE) && !defined(TUZ_FEATURE_BUFFER)
#error "TUZ_FEATURE_IO_LINE requires buffer"
#endif
#endif

#ifdef TUZ_FEATURE_IO

TUZ_BEGIN_DECLS

/* Errors of the domain "tuz.io". */
typedef enum xioerror {
    XIO_ERROR_READ = 1,
    XIO_ERROR_WRITE = 2,
    XIO_ERROR_SEEK = 3,
    XIO_ERROR_TELL = 4,
    XIO_ERROR_SIZE = 5,
    XIO_ERROR_FLUSH = 6,
    XIO_ERROR_CLOSE = 7,
    XIO_ERROR_EOF = 8,
    XIO_ERROR_NO_PROGRESS = 9,
    XIO_ERROR_LIMIT = 10,
    XIO_ERROR_CALLBACK = 11
} xioerror;

/* Callbacks take the context first and set the current error when they fail.
 * A read may be short; 0 bytes with success is the end of the data. */
typedef bool (*xreadproc)(ptr context, void *buffer, size_t size, size_t *read);
typedef bool (*xwriteproc)(ptr context, const void *data, size_t size, size_t *written);
typedef bool (*xseekproc)(ptr context, int64_t offset, xseek origin, uint64_t *position);
typedef bool (*xtellproc)(ptr context, uint64_t *position);
typedef bool (*xsizeproc)(ptr context, uint64_t *size);
typedef bool (*xflushproc)(ptr context);
typedef bool (*xcloseproc)(ptr context);

/* Only Read (Write) is required; the table is copied at creation. */
typedef struct xreaderops {
    xreadproc Read;
    xseekproc Seek;
    xtellproc Tell;
    xsizeproc Size;
    xcloseproc Close;
} xreaderops;

typedef struct xwriterops {
    xwriteproc Write;
    xseekproc Seek;
    xtellproc Tell;
    xsizeproc Size;
    xflushproc Flush;
    xcloseproc Close;
} xwriterops;

typedef struct xreader xreader;
typedef struct xwriter xwriter;
struct xbuffer;

/* ---- readers ---- */

/* On failure the context stays with the caller; Close runs once at destruction. */
xreader *tuzReaderCreate(const xreaderops *ops, ptr context);
/* The bytes are borrowed and must outlive the reader. */
xreader *tuzReaderFromMemory(xbytesview data);
bool tuzReaderRead(xreader *reader, void *buffer, size_t size, size_t *read);
bool tuzReaderReadFull(xreader *reader, void *buffer, size_t size, size_t *read);
/* Everything up to the end, at most limit bytes; a byte beyond the limit
 * fails with XIO_ERROR_LIMIT and stays in the reader for the next read. */
struct xbuffer *tuzReaderReadAll(xreader *reader, size_t limit);
bool tuzReaderCopy(xreader *reader, xwriter *writer, uint64_t *copied);
bool tuzReaderCopyN(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied);
bool tuzReaderCopyUpTo(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied);
bool tuzReaderCopyLimit(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied);
bool tuzReaderSeek(xreader *reader, int64_t offset, xseek origin, uint64_t *position);
bool tuzReaderTell(xreader *reader, uint64_t *position);
bool tuzReaderSize(xreader *reader, uint64_t *size);
bool tuzReaderCanSeek(const xreader *reader);
bool tuzReaderCanSize(const xreader *reader);
/* True once a read met the end; a successful seek clears it. */
bool tuzReaderEOF(const xreader *reader);
/* Runs Close (if any) and frees the reader, also when Close fails. */
bool tuzReaderDestroy(xreader *reader);

/* ---- writers ---- */

xwriter *tuzWriterCreate(const xwriterops *ops, ptr context);
/* Fixed caller memory: writes stop at capacity; Size is the highest position
 * written, gaps are zero-filled. */
xwriter *tuzWriterFromMemory(ptr data, size_t capacity);
/* Accepts everything and counts it (Tell and Size). */
xwriter *tuzWriterDiscard(void);
bool tuzWriterWrite(xwriter *writer, const void *data, size_t size, size_t *written);
bool tuzWriterWriteFull(xwriter *writer, const void *data, size_t size, size_t *written);
bool tuzWriterWriteBuffer(xwriter *writer, const struct xbuffer *buffer);
bool tuzWriterSeek(xwriter *writer, int64_t offset, xseek origin, uint64_t *position);
bool tuzWriterTell(xwriter *writer, uint64_t *position);
bool tuzWriterSize(xwriter *writer, uint64_t *size);
bool tuzWriterCanSeek(const xwriter *writer);
bool tuzWriterCanSize(const xwriter *writer);
/* Succeeds without a call when the writer has no Flush. */
bool tuzWriterFlush(xwriter *writer);
/* Runs Close (if any) and frees the writer; a writer is never flushed
 * implicitly. */
bool tuzWriterDestroy(xwriter *writer);

TUZ_END_DECLS

#ifdef TUZ_FEATURE_IO_BUFFER

TUZ_BEGIN_DECLS

/* The buffer is borrowed: it must not change or go away while the reader lives. */
xreader *tuzReaderFromBuffer(const xbuffer *buffer);
/* Takes the buffer (destroyed with the reader) and clears the slot on success. */
xreader *tuzReaderTakeBuffer(xbuffer **buffer);
/* Writes at a position that starts at the buffer's size; the buffer is borrowed. */
xwriter *tuzWriterFromBuffer(xbuffer *buffer);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_IO_BUFFER */

#ifdef TUZ_FEATURE_IO_FILE

TUZ_BEGIN_DECLS

/* Borrowed files; the Take forms close the file with the adapter and clear
 * the slot on success. */
xreader *tuzReaderFromFile(xfile *file);
xreader *tuzReaderTakeFile(xfile **file);
xreader *tuzReaderOpen(cstr path);
xwriter *tuzWriterFromFile(xfile *file);
xwriter *tuzWriterTakeFile(xfile **file);
xwriter *tuzWriterOpen(cstr path);
xwriter *tuzWriterOpenAppend(cstr path);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_IO_FILE */

#ifdef TUZ_FEATURE_IO_STANDARD

TUZ_BEGIN_DECLS

/* The process-wide standard-input owner slot: Acquire stores token when the
 * slot is free (else fails with "standard input is already in use"); Release
 * empties it only for the token that holds it. */
bool tuzConsoleStdinAcquire(ptr token);
bool tuzConsoleStdinRelease(ptr token);

/* Owns standard input until destroyed. */
xreader *tuzReaderStdin(void);
/* A new writer on every call; destroying it leaves the stream open. */
xwriter *tuzWriterStdout(void);
xwriter *tuzWriterStderr(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_IO_STANDARD */

#ifdef TUZ_FEATURE_IO_LINE

TUZ_BEGIN_DECLS

typedef enum xlineend {
    XLINE_END_NONE = 0, /* the last line, without terminator */
    XLINE_END_LF = 1,
    XLINE_END_CRLF = 2
} xlineend;

typedef enum xlinenext {
    XLINE_NEXT_ERROR = -1,
    XLINE_NEXT_END = 0,
    XLINE_NEXT_LINE = 1
} xlinenext;

/* Text is borrowed until the next call or destruction, is not NUL-terminated
 * and is not checked for any encoding. */
typedef struct xlineview {
    xstrview Text;
    xlineend End;
} xlineview;

typedef struct xlinereader xlinereader;

/* maxLine: content bytes per line (terminator excluded), 1 to SIZE_MAX - 2. */
xlinereader *tuzLineReaderCreate(xreader *reader, size_t maxLine);
xlinereader *tuzLineReaderTake(xreader **reader, size_t maxLine);
/* A line over maxLine fails with XIO_ERROR_LIMIT; after any failure every
 * later call fails. */
xlinenext tuzLineReaderNext(xlinereader *lines, xlineview *line);
/* With an owned reader, the result of destroying it; else true. */
bool tuzLineReaderDestroy(xlinereader *lines);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_IO_LINE */

#endif /* TUZ_FEATURE_IO */

#endif
