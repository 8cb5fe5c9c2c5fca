/* Asynchronous files: an xfile bound to a task pool by a lease. Each
 * accepted operation holds one in-flight share and runs as one pool task
 * with the synchronous positional calls; the owner's share ends with the
 * close, and the last share posts the close job through the object's own
 * tail node, so the file is always closed on the pool. */
#include <tuz/file_async.h>
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <cstring>

#include "concurrency/task_internal.h"
#include "core/error_internal.h"
#include "files/file_async_internal.h"

namespace {

// Runs reads, writes, flushes, size queries and resizes of one xfile as pool tasks. The public
// calls check their arguments and go through submitOp, which admits a record, fills it and submits
// it; tuzAsyncFileRun executes it on the pool and tuzAsyncFileOpEnd disposes of it. InFlight and
// Closing, both guarded by Lock, decide when the object may go: tuzAsyncFileClose stops admission
// and returns the future that tuzAsyncFileCloseJob settles later. Nothing here orders accepted
// operations against each other, so a caller that needs one after another waits for the first
// future.
constexpr cstr kDomain = "tuz.file.async";
constexpr uint64_t kPositionLimit = INT64_MAX;

enum OpKind { kRead = 1, kWrite = 2, kFlush = 3, kSize = 4, kResize = 5 };

void freeValue(ptr value, ptr) { tuzFree(value); }

// Matches the release callback's signature; the cast undoes the const that the record's Data field
// adds to a buffer the file was given to keep.
void freeTaken(ptr, const void *data, size_t) { tuzFree(const_cast<void *>(data)); }

bool rangeValid(uint64_t offset, uint64_t size)
{
    // Subtracting instead of adding keeps the test from wrapping. At offset kPositionLimit - 10 a
    // size of 10 passes and 11 fails. The offset test must come first, or the subtraction itself
    // would wrap.
    if (offset <= kPositionLimit && size <= kPositionLimit - offset)
        return true;
    tuzRaiseSizeOverflow();
    return false;
}

}  // namespace

struct xasyncfile {
    xmutex Lock;
    xtaskpool *Pool;
    xpromise *ClosePromise;
    xfuture *CloseFuture;
    xtasktailnode Node;
    // Starts at 1 for the owner, so with two operations pending it is 3. It can reach zero only
    // after the close has dropped the owner's share.
    uint64_t InFlight;
    uint32_t Flags;
    bool Closing;
    xfile *File;
};

struct tuzasyncop {
    xasyncfile *File;
    int Kind;
    // For kResize this carries the new file size, not a position.
    uint64_t Offset;
    size_t Size;
    const void *Data;
    // Stays null for copied writes, empty writes and operations without data, and then nothing is
    // called at the end.
    xfileasyncreleaseproc Release;
    ptr Context;
    // a copied write's bytes follow the record
};

namespace {

// Everything tuzAsyncFileCreate made, the pool lease last.
void destroyObject(xasyncfile *file)
{
    // Read out first, because the lease is released after the object holding this pointer has been
    // freed.
    xtaskpool *pool = file->Pool;
    tuzPromiseRelease(file->ClosePromise);
    tuzFutureRelease(file->CloseFuture);
    tuzMutexUnit(&file->Lock);
    tuzFree(file);
    tuzTaskPoolLeaseRelease(pool);
}

xfuture *submitOp(xasyncfile *file, int kind, uint64_t offset, size_t size, const void *data,
                  xfileasyncreleaseproc release, ptr context, bool copy)
{
    // A null record means the error is already raised and the release callback was never stored,
    // so the data is still the caller's.
    tuzasyncop *op = tuzAsyncFileOpBegin(file, kind, offset, size, copy ? size : 0);
    if (!op)
        return nullptr;
    if (copy && size) {
        // The copy is made on the calling thread before the task exists, so the caller may reuse
        // its buffer as soon as the call returns.
        memcpy(op + 1, data, size);
        op->Data = op + 1;
    } else if (size) {
        // Reached only with a size above zero, so lending an empty buffer never leads to a release
        // call.
        op->Data = data;
        op->Release = release;
        op->Context = context;
    }
    return tuzAsyncFileOpSubmit(op);
}

xtaskoutcome failed(int32_t code, cstr operation, cstr message)
{
    tuzFileAsyncError(code, operation, message);
    return XTASK_FAILED;
}

xtaskoutcome change(xtaskvalue *result, uint64_t offset, uint64_t size)
{
    auto *value = static_cast<xfilechange *>(tuzMalloc(sizeof(xfilechange)));
    if (!value)
        return XTASK_FAILED;
    *value = xfilechange{offset, size};
    *result = xtaskvalue{value, freeValue, nullptr};
    return XTASK_SUCCESS;
}

}  // namespace

extern "C" {

void tuzFileAsyncError(int32_t code, cstr operation, cstr message)
{
    // Takes the current error out so that the new one can be raised with it as cause; callers must
    // therefore come here before anything else replaces that error.
    xerror *cause = tuzErrorSwap(nullptr);
    tuzRaiseErrorCause(cause ? tuzErrorKind(cause) : XERR_IO, kDomain, code, operation, message, cause);
    // If the new error did not become current, the original goes back in its place so the first
    // failure is not lost. Otherwise this function's own hold on it is freed.
    if (cause && !tuzErrorFind(tuzGetError(), kDomain, code))
        tuzSetErrorTake(cause);
    else
        tuzErrorFree(cause);
}

xasyncfile *tuzAsyncFileCreate(xtaskpool *pool, uint32_t flags)
{
    auto *file = static_cast<xasyncfile *>(tuzCalloc(1, sizeof(xasyncfile)));
    if (!file)
        return nullptr;
    if (!tuzMutexInit(&file->Lock)) {
        tuzFree(file);
        return nullptr;
    }
    file->ClosePromise = tuzPromiseCreate(&file->CloseFuture, nullptr);
    if (!file->ClosePromise) {
        tuzMutexUnit(&file->Lock);
        tuzFree(file);
        return nullptr;
    }
    // The lease is the last step that can fail, so no failure path here has to give one back.
    if (!tuzTaskPoolLeaseAcquire(pool)) {
        tuzPromiseRelease(file->ClosePromise);
        tuzFutureRelease(file->CloseFuture);
        tuzMutexUnit(&file->Lock);
        tuzFree(file);
        return nullptr;
    }
    file->Pool = pool;
    file->InFlight = 1;
    file->Flags = flags;
    return file;
}

xasyncfile *tuzAsyncFileOpen(xtaskpool *pool, cstr path, const xfileoptions *options)
{
    uint32_t flags = options ? options->Flags : XFILE_READ;
    // Append mode does not fit operations that each name their own offset, so it is refused here
    // and in tuzAsyncFileAdopt.
    if (!pool || !path || !*path || (flags & XFILE_APPEND)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xasyncfile *file = tuzAsyncFileCreate(pool, flags);
    if (!file)
        return nullptr;
    file->File = tuzFileOpen(path, options);
    if (!file->File) {
        tuzFileAsyncError(XFILE_ASYNC_ERROR_OPEN, "open-file", "failed to open the asynchronous file");
        // The object is destroyed directly, not through the close job: no operation was admitted
        // and there is no open file to close. The error is wrapped first, while the open failure
        // is still current.
        destroyObject(file);
        return nullptr;
    }
    return file;
}

xasyncfile *tuzAsyncFileAdopt(xtaskpool *pool, xfile *handle)
{
    if (!pool || !handle || (tuzFileFlags(handle) & XFILE_APPEND)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The handle changes owner only when this succeeds; on a null return it is untouched and the
    // caller still has to close it.
    xasyncfile *file = tuzAsyncFileCreate(pool, tuzFileFlags(handle));
    if (file)
        file->File = handle;
    return file;
}

uint32_t tuzAsyncFileFlags(const xasyncfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return 0;
    }
    return file->Flags;
}

tuzasyncop *tuzAsyncFileOpBegin(xasyncfile *file, int kind, uint64_t offset, size_t size, size_t copy)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The Closing test and the increment share one lock hold. Split apart, a close could slip
    // between them, drop the last share and free the file under the new operation.
    tuzMutexLock(&file->Lock);
    bool closing = file->Closing;
    if (!closing)
        file->InFlight++;
    tuzMutexUnlock(&file->Lock);
    if (closing) {
        tuzRaiseClosed();
        return nullptr;
    }
    tuzasyncop *op = nullptr;
    if (copy > SIZE_MAX - sizeof(tuzasyncop))
        tuzRaiseSizeOverflow();
    else
        op = static_cast<tuzasyncop *>(tuzMalloc(sizeof(tuzasyncop) + copy));
    if (!op) {
        // Returns the share taken above. If a close arrived in the meantime this may be the last
        // one, and the drop then posts the close job.
        tuzAsyncFileDrop(file);
        return nullptr;
    }
    *op = tuzasyncop{file, kind, offset, size, nullptr, nullptr, nullptr};
    return op;
}

xfuture *tuzAsyncFileOpSubmit(tuzasyncop *op)
{
    xtaskargs args = {nullptr, tuzAsyncFileOpEnd, nullptr};
    // Once the task is accepted it may already have run and freed op, so op is not touched on the
    // success path.
    xfuture *future = tuzTaskSubmit(op->File->Pool, tuzAsyncFileRun, op, &args);
    if (future)
        return future;
    tuzFileAsyncError(XFILE_ASYNC_ERROR_SUBMIT, "submit-file-operation", "failed to submit the asynchronous file operation");
    op->Data = nullptr;
    op->Release = nullptr;  // a refused zero-copy write leaves the data with its owner
    tuzAsyncFileOpEnd(op, nullptr);
    return nullptr;
}

xtaskoutcome tuzAsyncFileRun(xcancel *cancel, ptr record, xtaskvalue *result)
{
    const auto &op = *static_cast<tuzasyncop *>(record);
    // Cancellation is looked at once, before any file access; an operation that has started runs
    // to its end.
    if (tuzCancelRequested(cancel))
        return XTASK_CANCELLED;
    xfile *file = op.File->File;
    switch (op.Kind) {
    case kRead: {
        if (op.Size > SIZE_MAX - sizeof(xfiledata) - 1) {
            tuzRaiseSizeOverflow();
            return XTASK_FAILED;
        }
        // One block holds the header, the bytes and a spare byte for the terminator: a 10-byte
        // read takes 11 bytes behind the header. Data points into that block, so freeing the value
        // frees both.
        auto *value = static_cast<xfiledata *>(tuzMalloc(sizeof(xfiledata) + op.Size + 1));
        if (!value)
            return XTASK_FAILED;
        value->Data = reinterpret_cast<uint8_t *>(value + 1);
        size_t read = 0;
        if (!tuzReadAt(file, op.Offset, value->Data, op.Size, &read)) {
            tuzFree(value);
            return failed(XFILE_ASYNC_ERROR_READ, "read-file", "failed to read the asynchronous file");
        }
        value->Data[read] = 0;
        value->Size = read;
        value->Offset = op.Offset;
        // Only a short read sets End. Asking for 100 bytes and getting 60 gives Size 60 and End
        // true; a read filled exactly gives End false even if the file stops there.
        value->End = read < op.Size;
        *result = xtaskvalue{value, freeValue, nullptr};
        return XTASK_SUCCESS;
    }
    case kWrite: {
        size_t written = 0;
        if (!tuzWriteAtFull(file, op.Offset, op.Data, op.Size, &written))
            return failed(XFILE_ASYNC_ERROR_WRITE, "write-file", "failed to write the asynchronous file");
        return change(result, op.Offset, written);
    }
    case kFlush:
        // A file opened without XFILE_WRITE has nothing to flush and succeeds without a call. The
        // result stays unset in either case.
        if ((op.File->Flags & XFILE_WRITE) && !tuzFlush(file))
            return failed(XFILE_ASYNC_ERROR_FLUSH, "flush-file", "failed to flush the asynchronous file");
        return XTASK_SUCCESS;
    case kSize: {
        uint64_t size;
        if (!tuzFileSize(file, &size))
            return failed(XFILE_ASYNC_ERROR_SIZE, "size-file", "failed to query the asynchronous file size");
        auto *value = static_cast<xfilesize *>(tuzMalloc(sizeof(xfilesize)));
        if (!value)
            return XTASK_FAILED;
        value->Size = size;
        *result = xtaskvalue{value, freeValue, nullptr};
        return XTASK_SUCCESS;
    }
    case kResize:
        if (!tuzFileResize(file, op.Offset))
            return failed(XFILE_ASYNC_ERROR_RESIZE, "resize-file", "failed to resize the asynchronous file");
        // A resize reports offset 0 and the new length, so resizing to 4096 yields {0, 4096}.
        return change(result, 0, op.Offset);
    default: tuzRaiseInternal(); return XTASK_FAILED;
    }
}

void tuzAsyncFileOpEnd(ptr record, ptr)
{
    auto *op = static_cast<tuzasyncop *>(record);
    // Release runs before the share is dropped, so lent data is back with its owner before the
    // close job can be posted.
    if (op->Release)
        op->Release(op->Context, op->Data, op->Size);
    tuzAsyncFileDrop(op->File);
    tuzFree(op);
}

void tuzAsyncFileDrop(xasyncfile *file)
{
    tuzMutexLock(&file->Lock);
    // Decided under the lock, so exactly one caller sees the count reach zero. With two operations
    // pending at close, it goes from 3 to 2, 1 and 0, and only the last drop posts.
    bool last = --file->InFlight == 0 && file->Closing;
    tuzMutexUnlock(&file->Lock);
    // Posted after unlocking because the close job destroys the mutex. A caller that was not last
    // must not touch file any more either.
    if (last)
        tuzTaskPoolPostNode(file->Pool, &file->Node, tuzAsyncFileCloseJob, file);
}

void tuzAsyncFileCloseJob(ptr data)
{
    auto *file = static_cast<xasyncfile *>(data);
    // A stale error left current here would otherwise be recorded as the cause of a failed close.
    tuzClearError();
    if (tuzClose(file->File)) {
        tuzPromiseResolve(file->ClosePromise, nullptr);
    } else {
        tuzFileAsyncError(XFILE_ASYNC_ERROR_CLOSE, "close-file", "failed to close the asynchronous file");
        tuzPromiseReject(file->ClosePromise, tuzGetError());
        tuzClearError();
    }
    destroyObject(file);
}

xfuture *tuzAsyncFileClose(xasyncfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    tuzMutexLock(&file->Lock);
    xfuture *future = nullptr;
    bool closed = file->Closing;
    if (!closed) {
        file->Closing = true;
        // The reference is taken before the owner's share is dropped, since the close job may free
        // the object right after that. If it cannot be taken, Closing is undone under the same
        // lock, so no operation was refused and the close can be tried again.
        future = tuzFutureRef(file->CloseFuture);
        if (!future)
            file->Closing = false;
    }
    tuzMutexUnlock(&file->Lock);
    if (closed)
        tuzRaiseClosed();
    if (future)
        tuzAsyncFileDrop(file);
    return future;
}

xfuture *tuzAsyncFileReadAt(xasyncfile *file, uint64_t offset, size_t size)
{
    if (!rangeValid(offset, size))
        return nullptr;
    return submitOp(file, kRead, offset, size, nullptr, nullptr, nullptr, false);
}

xfuture *tuzAsyncFileWriteAt(xasyncfile *file, uint64_t offset, xbytesview data)
{
    if (!data.Data && data.Size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!rangeValid(offset, data.Size))
        return nullptr;
    return submitOp(file, kWrite, offset, data.Size, data.Data, nullptr, nullptr, true);
}

xfuture *tuzAsyncFileWriteAtRef(xasyncfile *file, uint64_t offset, xbytesview data, xfileasyncreleaseproc release,
                                ptr context)
{
    // Lent data needs a release callback. On a null return the callback is not called and the
    // buffer stays with the caller.
    if (data.Size && (!data.Data || !release)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!rangeValid(offset, data.Size))
        return nullptr;
    return submitOp(file, kWrite, offset, data.Size, data.Data, release, context, false);
}

xfuture *tuzAsyncFileWriteAtTake(xasyncfile *file, uint64_t offset, void *data, size_t size)
{
    // Pointer and size must both be set or both be empty. A buffer with size 0 is refused because
    // an empty write never calls its release, so the buffer would never be freed.
    if (!data != !size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!rangeValid(offset, size))
        return nullptr;
    return submitOp(file, kWrite, offset, size, data, freeTaken, nullptr, false);
}

xfuture *tuzAsyncFileFlush(xasyncfile *file) { return submitOp(file, kFlush, 0, 0, nullptr, nullptr, nullptr, false); }

xfuture *tuzAsyncFileSize(xasyncfile *file) { return submitOp(file, kSize, 0, 0, nullptr, nullptr, nullptr, false); }

xfuture *tuzAsyncFileResize(xasyncfile *file, uint64_t size)
{
    // The size travels in the record's Offset field and is held to the same limit as positions.
    if (size > kPositionLimit) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    return submitOp(file, kResize, size, 0, nullptr, nullptr, nullptr, false);
}

}  // extern "C"
