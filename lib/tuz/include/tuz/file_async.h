/* Asynchronous files: an xasyncfile binds an open xfile to a task pool and
 * turns every positional read or write, flush, size query and resize into
 * one pool task with its own future; closing settles after every accepted
 * operation and closes the file on the pool. The path-based ...Async calls
 * copy their arguments and run the synchronous file, directory, walk and
 * tree calls as pool tasks. Errors use the domain "tuz.file.async" with the
 * underlying error as cause. */
#ifndef TUZ_FILE_ASYNC_H
#define TUZ_FILE_ASYNC_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/future.h>
#include <tuz/task.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_FILE_ASYNC
#define TUZ_FEATURE_FILE_ASYNC 1
#endif
#else
#if defined(TUZ_FEATURE_FILE_ASYNC) && \
    (!defined(TUZ_FEATURE_FILE) || !defined(TUZ_FEATURE_DIRECTORY) || !defined(TUZ_FEATURE_TASK))
#error "TUZ_FEATURE_FILE_ASYNC requires file, directory and task"
#endif
#endif

#ifdef TUZ_FEATURE_FILE_ASYNC

TUZ_BEGIN_DECLS

typedef struct xasyncfile xasyncfile;

/* Value of read futures: Data (followed by one zero byte) lives as long as
 * the future. */
typedef struct xfiledata {
    uint8_t *Data;
    size_t Size;
    uint64_t Offset;
    bool End;
} xfiledata;

/* Value of write and resize futures. */
typedef struct xfilechange {
    uint64_t Offset;
    uint64_t Size;
} xfilechange;

typedef struct xfilesize {
    uint64_t Size;
} xfilesize;

typedef struct xdirquery {
    bool Empty;
} xdirquery;

/* Gives back the data lent to a zero-copy write, exactly once. */
typedef void (*xfileasyncreleaseproc)(ptr context, const void *data, size_t size);

typedef enum xfileasyncerror {
    XFILE_ASYNC_ERROR_OPEN = 1,
    XFILE_ASYNC_ERROR_SUBMIT = 2,
    XFILE_ASYNC_ERROR_READ = 3,
    XFILE_ASYNC_ERROR_WRITE = 4,
    XFILE_ASYNC_ERROR_FLUSH = 5,
    XFILE_ASYNC_ERROR_SIZE = 6,
    XFILE_ASYNC_ERROR_RESIZE = 7,
    XFILE_ASYNC_ERROR_CLOSE = 8,
    XFILE_ASYNC_ERROR_COPY = 9,
    XFILE_ASYNC_ERROR_MOVE = 10,
    XFILE_ASYNC_ERROR_DELETE = 11,
    XFILE_ASYNC_ERROR_CREATE = 12,
    XFILE_ASYNC_ERROR_TREE = 13,
    XFILE_ASYNC_ERROR_QUERY = 14
} xfileasyncerror;

/* ---- asynchronous files ---- */

/* The pool must outlive the close future. APPEND is refused. */
xasyncfile *tuzAsyncFileOpen(xtaskpool *pool, cstr path, const xfileoptions *options);
/* Takes over file on success; on failure the caller still owns it. */
xasyncfile *tuzAsyncFileAdopt(xtaskpool *pool, xfile *file);
uint32_t tuzAsyncFileFlags(const xasyncfile *file);
/* Ends the caller's use of file: the future settles once every accepted
 * operation has ended and the file was closed on the pool. */
xfuture *tuzAsyncFileClose(xasyncfile *file);
xfuture *tuzAsyncFileReadAt(xasyncfile *file, uint64_t offset, size_t size);
/* The data is copied before the call returns. */
xfuture *tuzAsyncFileWriteAt(xasyncfile *file, uint64_t offset, xbytesview data);
/* Zero-copy: once accepted, release(context, data, size) runs exactly once
 * after the write ended or was dropped; a refused or empty write never
 * calls it. */
xfuture *tuzAsyncFileWriteAtRef(xasyncfile *file, uint64_t offset, xbytesview data, xfileasyncreleaseproc release,
                                ptr context);
/* As the zero-copy write with data from the runtime allocator, freed with
 * tuzFree once accepted. */
xfuture *tuzAsyncFileWriteAtTake(xasyncfile *file, uint64_t offset, void *data, size_t size);
xfuture *tuzAsyncFileFlush(xasyncfile *file);
xfuture *tuzAsyncFileSize(xasyncfile *file);
xfuture *tuzAsyncFileResize(xasyncfile *file, uint64_t size);

/* ---- path-based operations ---- */

xfuture *tuzDirCreateAsync(xtaskpool *pool, cstr path);
xfuture *tuzDirCreateModeAsync(xtaskpool *pool, cstr path, uint32_t mode);
xfuture *tuzDirCreateAllAsync(xtaskpool *pool, cstr path);
xfuture *tuzDirCreateAllModeAsync(xtaskpool *pool, cstr path, uint32_t mode);
xfuture *tuzDirRemoveAsync(xtaskpool *pool, cstr path);
xfuture *tuzDirEmptyAsync(xtaskpool *pool, cstr path);
xfuture *tuzFileCopyAsync(xtaskpool *pool, cstr source, cstr target, bool replace);
xfuture *tuzFileMoveAsync(xtaskpool *pool, cstr source, cstr target, bool replace);
xfuture *tuzFileDeleteAsync(xtaskpool *pool, cstr path);
xfuture *tuzFileTreeCopyAsync(xtaskpool *pool, cstr source, cstr target, const xtreecopyoptions *options);
xfuture *tuzDirCopyAsync(xtaskpool *pool, cstr source, cstr target, bool replace);
xfuture *tuzFileTreeRemoveAsync(xtaskpool *pool, cstr path, bool keepRoot);
xfuture *tuzDirRemoveAllAsync(xtaskpool *pool, cstr path);
xfuture *tuzDirCleanAsync(xtaskpool *pool, cstr path);
xfuture *tuzDirMoveAsync(xtaskpool *pool, cstr source, cstr target, bool replace);
xfuture *tuzDirStatsAsync(xtaskpool *pool, cstr path, bool recursive);
xfuture *tuzDirSizeAsync(xtaskpool *pool, cstr path, bool recursive);
xfuture *tuzDirEnsureEmptyAsync(xtaskpool *pool, cstr path);
xfuture *tuzFileReadAllAsync(xtaskpool *pool, cstr path);
xfuture *tuzFileReadAllLimitAsync(xtaskpool *pool, cstr path, size_t limit);
xfuture *tuzFileWriteAllAsync(xtaskpool *pool, cstr path, xbytesview data);
xfuture *tuzFileAppendAsync(xtaskpool *pool, cstr path, xbytesview data);
xfuture *tuzFileWriteAtomicAsync(xtaskpool *pool, cstr path, xbytesview data);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_FILE_ASYNC */

#endif
