/* Internal side of asynchronous files: the steps of an asynchronous file's
 * life (create, admit, submit, run, end, drop a share, the close job) and
 * the record, submit and error helpers the path-based jobs share. */
#ifndef TUZ_FILE_ASYNC_INTERNAL_H
#define TUZ_FILE_ASYNC_INTERNAL_H

#include <tuz/file_async.h>

typedef struct tuzasyncop tuzasyncop;

TUZ_BEGIN_DECLS

/* Shared by open and adopt: the object with its close promise and a pool
 * lease, in-flight count 1 (the owner's share). */
xasyncfile *tuzAsyncFileCreate(xtaskpool *pool, uint32_t flags);
/* Admits one operation (kind 1 read .. 5 resize) with room for copy bytes
 * of data behind the record; the CLOSED preset once the file is closing. */
tuzasyncop *tuzAsyncFileOpBegin(xasyncfile *file, int kind, uint64_t offset, size_t size, size_t copy);
/* Submits an admitted record; on refusal the record is ended here (a lent
 * buffer forgotten first, so its owner keeps it). */
xfuture *tuzAsyncFileOpSubmit(tuzasyncop *op);
xtaskoutcome tuzAsyncFileRun(xcancel *cancel, ptr record, xtaskvalue *result);
/* The task's data destructor: gives lent data back, drops a share, frees. */
void tuzAsyncFileOpEnd(ptr record, ptr unused);
void tuzAsyncFileDrop(xasyncfile *file);
void tuzAsyncFileCloseJob(ptr file);

/* Raises code in "tuz.file.async" with the current error as cause and its
 * kind (IO without a cause). */
void tuzFileAsyncError(int32_t code, cstr operation, cstr message);
/* One allocation: recordSize bytes, then copies of first (non-empty), of
 * second (non-empty when given) and of data. */
ptr tuzFileAsyncRecord(size_t recordSize, cstr first, cstr second, xbytesview data, str *firstCopy, str *secondCopy,
                       uint8_t **dataCopy);
/* Submits a path job whose record the pool frees; freed here on refusal. */
xfuture *tuzFileAsyncSubmit(xtaskpool *pool, xtaskproc proc, ptr record);

TUZ_END_DECLS

#endif
