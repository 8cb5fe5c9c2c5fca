/* Path-based asynchronous operations: each call copies its paths (and data)
 * into one record, submits one pool task that runs the synchronous file,
 * directory, walk or tree call, and returns its future. A failure settles
 * the future with a "tuz.file.async" error whose cause is the call's own. */
#include <tuz/file_async.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_async_internal.h"

namespace {

// Turns calls that take paths into pool tasks. Each public function builds a PathJob with jobOf
// and hands it to submit, which packs the job and its strings into one block through
// tuzFileAsyncRecord and queues it with tuzFileAsyncSubmit. On the pool, runPathJob calls runJob,
// and on failure failureOf supplies the code and texts for the wrapping error. The Job value
// decides which fields of the record are read. Jobs share no state with each other, and bad
// arguments found before queuing give a null return, while later failures arrive through the
// future.
enum class Job {
    DirCreate, DirCreateMode, DirCreateAll, DirCreateAllMode, DirRemove, DirEmpty,
    FileCopy, FileMove, FileDelete, TreeCopy, TreeRemove, DirMove, DirStats, DirSize, DirEnsureEmpty,
    ReadAll, WriteAll, Append, WriteAtomic
};

// Holds pointers to string literals only, so it can be returned by value and never needs freeing.
struct Failure {
    int32_t Code;
    cstr Operation;
    cstr Message;
};

constexpr Failure kCreate = {XFILE_ASYNC_ERROR_CREATE, "create-directory", "failed to create the directory asynchronously"};
constexpr Failure kCreateAll = {XFILE_ASYNC_ERROR_CREATE, "create-directories",
                                "failed to create the directory path asynchronously"};
constexpr Failure kTreeCopy = {XFILE_ASYNC_ERROR_TREE, "copy-directory-tree",
                               "failed to copy the directory tree asynchronously"};
constexpr Failure kTreeRemove = {XFILE_ASYNC_ERROR_TREE, "remove-directory-tree",
                                 "failed to remove the directory tree asynchronously"};
constexpr Failure kWriteAll = {XFILE_ASYNC_ERROR_WRITE, "write-all-file", "failed to write the complete file asynchronously"};

Failure failureOf(Job job)
{
    switch (job) {
    case Job::DirCreate:
    case Job::DirCreateMode: return kCreate;
    case Job::DirCreateAll:
    case Job::DirCreateAllMode: return kCreateAll;
    case Job::DirRemove:
        return {XFILE_ASYNC_ERROR_DELETE, "remove-directory", "failed to remove the directory asynchronously"};
    case Job::DirEmpty:
        return {XFILE_ASYNC_ERROR_QUERY, "query-directory-empty", "failed to query the directory asynchronously"};
    case Job::FileCopy: return {XFILE_ASYNC_ERROR_COPY, "copy-file", "failed to copy the file asynchronously"};
    case Job::FileMove: return {XFILE_ASYNC_ERROR_MOVE, "move-file", "failed to move the file asynchronously"};
    case Job::FileDelete: return {XFILE_ASYNC_ERROR_DELETE, "delete-file", "failed to delete the file asynchronously"};
    case Job::TreeCopy: return kTreeCopy;
    case Job::TreeRemove: return kTreeRemove;
    case Job::DirMove:
        return {XFILE_ASYNC_ERROR_TREE, "move-directory-tree", "failed to move the directory tree asynchronously"};
    case Job::DirStats:
        return {XFILE_ASYNC_ERROR_TREE, "stat-directory-tree", "failed to inspect the directory tree asynchronously"};
    case Job::DirSize:
        return {XFILE_ASYNC_ERROR_TREE, "size-directory-tree",
                "failed to query the directory tree size asynchronously"};
    case Job::DirEnsureEmpty:
        return {XFILE_ASYNC_ERROR_TREE, "ensure-empty-directory", "failed to ensure an empty directory asynchronously"};
    case Job::ReadAll:
        return {XFILE_ASYNC_ERROR_READ, "read-all-file", "failed to read the complete file asynchronously"};
    // Covers WriteAll, Append and WriteAtomic, which all report as "write-all-file". A new Job
    // without its own case would land here too.
    default: return kWriteAll;
    }
}

// Used twice: as a template on the caller's stack with null pointers, and as the head of the heap
// record, where the pointers lead into the bytes behind it. It has to stay plainly copyable,
// because submit assigns one to raw memory and the block is freed without a destructor.
struct PathJob {
    Job Kind;
    // Read only by DirCreateMode and DirCreateAllMode.
    uint32_t Mode;
    bool Flag;  // replace, keep root or recursive
    // Read only by ReadAll.
    size_t Limit;
    // Read only by TreeCopy; all zero when the caller passed no options.
    xtreecopyoptions Options;
    str First;
    str Second;
    uint8_t *Data;
    size_t DataSize;
};

void freeValue(ptr value, ptr) { tuzFree(value); }

void freeFileData(ptr value, ptr)
{
    // A whole-file read has two allocations, unlike the positional read whose bytes sit behind the
    // header. Data goes first, since its pointer lives in the value.
    tuzFree(static_cast<xfiledata *>(value)->Data);
    tuzFree(value);
}

// A copy of *value handed to the future, or false (memory error current).
template <class T>
bool give(xtaskvalue *result, const T &value)
{
    // The value must move to the heap because the callers pass locals of runJob, which are gone
    // before the future's reader sees the result.
    auto *copy = static_cast<T *>(tuzMalloc(sizeof(T)));
    if (!copy)
        return false;
    *copy = value;
    *result = xtaskvalue{copy, freeValue, nullptr};
    return true;
}

bool runJob(const PathJob &job, xtaskvalue *result)
{
    xbytesview data = {job.Data, job.DataSize};
    // Left unset on purpose of the cases below: each one that gives it to the future does so
    // behind &&, after the call that fills it has succeeded.
    xwalkstats stats;
    switch (job.Kind) {
    case Job::DirCreate: return tuzDirCreate(job.First);
    case Job::DirCreateMode: return tuzDirCreateMode(job.First, job.Mode);
    case Job::DirCreateAll: return tuzDirCreateAll(job.First);
    case Job::DirCreateAllMode: return tuzDirCreateAllMode(job.First, job.Mode);
    case Job::DirRemove: return tuzDirRemove(job.First);
    case Job::DirEmpty: {
        bool empty;
        return tuzDirEmpty(job.First, &empty) && give(result, xdirquery{empty});
    }
    case Job::FileCopy: return tuzFileCopy(job.First, job.Second, job.Flag);
    case Job::FileMove: return tuzFileMove(job.First, job.Second, job.Flag);
    case Job::FileDelete: return tuzFileDelete(job.First);
    // If give runs out of memory the job fails although the copy is already on disk, so a failed
    // future does not prove that nothing changed. The same holds for the other cases that change
    // files and then call give.
    case Job::TreeCopy: return tuzFileTreeCopy(job.First, job.Second, &job.Options, &stats) && give(result, stats);
    case Job::TreeRemove: return tuzFileTreeRemove(job.First, job.Flag, &stats) && give(result, stats);
    case Job::DirMove: return tuzDirMove(job.First, job.Second, job.Flag);
    case Job::DirStats: return tuzDirStats(job.First, job.Flag, &stats) && give(result, stats);
    case Job::DirSize: {
        uint64_t size;
        return tuzDirSize(job.First, job.Flag, &size) && give(result, xfilesize{size});
    }
    case Job::DirEnsureEmpty: return tuzDirEnsureEmpty(job.First);
    case Job::ReadAll: {
        // Allocated before the read, so running out of memory for the header costs no file access.
        auto *value = static_cast<xfiledata *>(tuzMalloc(sizeof(xfiledata)));
        if (!value)
            return false;
        size_t size = 0;
        value->Data = tuzFileReadAllLimit(job.First, job.Limit, &size);
        // Failure is judged by the pointer alone; size is not consulted. The header has not
        // reached the result yet, so it is freed here.
        if (!value->Data) {
            tuzFree(value);
            return false;
        }
        value->Size = size;
        value->Offset = 0;
        // The whole content is in the value, so there is nothing further to read.
        value->End = true;
        *result = xtaskvalue{value, freeFileData, nullptr};
        return true;
    }
    case Job::WriteAll: return tuzFileWriteAll(job.First, data) && give(result, xfilechange{0, data.Size});
    // The reported offset is a fixed 0 with the number of bytes appended; it does not tell where
    // in the file they landed.
    case Job::Append: return tuzFileAppend(job.First, data) && give(result, xfilechange{0, data.Size});
    case Job::WriteAtomic: return tuzFileWriteAtomic(job.First, data) && give(result, xfilechange{0, data.Size});
    }
    // Reached only when Kind holds no Job value. The switch has no default, which lets compilers
    // warn about an enumerator without a case.
    tuzRaiseInternal();
    return false;
}

xtaskoutcome runPathJob(xcancel *cancel, ptr record, xtaskvalue *result)
{
    const auto &job = *static_cast<PathJob *>(record);
    // Checked once before the work, so a job cancelled here has touched nothing on disk. A job
    // that has started is not interrupted by this code.
    if (tuzCancelRequested(cancel))
        return XTASK_CANCELLED;
    if (runJob(job, result))
        return XTASK_SUCCESS;
    Failure failure = failureOf(job.Kind);
    // Must follow runJob directly: the error that call left current becomes the cause of this one.
    tuzFileAsyncError(failure.Code, failure.Operation, failure.Message);
    return XTASK_FAILED;
}

xfuture *submit(xtaskpool *pool, const PathJob &job, cstr first, cstr second = nullptr, xbytesview data = {},
                bool twoPaths = false)
{
    // twoPaths tells a missing target from a job that has no second path: a null second is an
    // error for a copy but normal for a delete. The first path is checked in tuzFileAsyncRecord.
    if (!pool || (twoPaths && (!second || !*second)) || (!data.Data && data.Size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    str firstCopy;
    str secondCopy;
    uint8_t *dataCopy;
    auto *record = static_cast<PathJob *>(
        tuzFileAsyncRecord(sizeof(PathJob), first, second, data, &firstCopy, &secondCopy, &dataCopy));
    if (!record)
        return nullptr;
    *record = job;
    // These pointers are set after the struct copy, which would otherwise overwrite them with the
    // template's nulls.
    record->First = firstCopy;
    record->Second = secondCopy;
    record->Data = dataCopy;
    record->DataSize = data.Size;
    return tuzFileAsyncSubmit(pool, runPathJob, record);
}

PathJob jobOf(Job kind, bool flag = false, uint32_t mode = 0)
{
    // Zeroing everything gives unused fields a defined value, and callers then set Limit or
    // Options on the returned job.
    PathJob job = {};
    job.Kind = kind;
    job.Flag = flag;
    job.Mode = mode;
    return job;
}

}  // namespace

extern "C" {

ptr tuzFileAsyncRecord(size_t recordSize, cstr first, cstr second, xbytesview data, str *firstCopy, str *secondCopy,
                       uint8_t **dataCopy)
{
    // A null second means the record has one path; an empty second is refused.
    if (!first || !*first || (second && !*second)) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t firstSize = strlen(first) + 1;
    size_t secondSize = second ? strlen(second) + 1 : 0;
    size_t total = recordSize;
    // Each addition is checked, so the block cannot come out smaller than the copies below need.
    if (!tuzSizeAddChecked(&total, firstSize) || !tuzSizeAddChecked(&total, secondSize) ||
        !tuzSizeAddChecked(&total, data.Size))
        return nullptr;
    auto *block = static_cast<uint8_t *>(tuzMalloc(total));
    if (!block)
        return nullptr;
    // With a 96-byte record, "a/b", "c" and 10 data bytes, the total is 96 + 4 + 2 + 10 = 112: the
    // first path starts at 96, the second at 100 and the data at 102. The record comes first to
    // keep its alignment; the parts behind it are bytes and need none.
    uint8_t *cursor = block + recordSize;
    *firstCopy = reinterpret_cast<str>(cursor);
    memcpy(cursor, first, firstSize);
    cursor += firstSize;
    *secondCopy = second ? reinterpret_cast<str>(cursor) : nullptr;
    if (second)
        memcpy(cursor, second, secondSize);
    // Adds 0 when there is no second path, so the data then follows the first directly.
    cursor += secondSize;
    *dataCopy = data.Size ? cursor : nullptr;
    if (data.Size)
        memcpy(cursor, data.Data, data.Size);
    return block;
}

xfuture *tuzFileAsyncSubmit(xtaskpool *pool, xtaskproc proc, ptr record)
{
    xtaskargs args = {nullptr, freeValue, nullptr};
    xfuture *future = tuzTaskSubmit(pool, proc, record, &args);
    if (future)
        return future;
    tuzFileAsyncError(XFILE_ASYNC_ERROR_SUBMIT, "submit-file-operation", "failed to submit the asynchronous file operation");
    // After a refusal the record still belongs to this function. The error is raised before this,
    // while the pool's own error is current.
    tuzFree(record);
    return nullptr;
}

xfuture *tuzDirCreateAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::DirCreate), path); }

xfuture *tuzDirCreateModeAsync(xtaskpool *pool, cstr path, uint32_t mode)
{
    // The mode is not checked here. A value above 0xFFF is refused by tuzDirCreateMode on the
    // pool, so it shows up as a failed future, not as a null return.
    return submit(pool, jobOf(Job::DirCreateMode, false, mode), path);
}

xfuture *tuzDirCreateAllAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::DirCreateAll), path); }

xfuture *tuzDirCreateAllModeAsync(xtaskpool *pool, cstr path, uint32_t mode)
{
    return submit(pool, jobOf(Job::DirCreateAllMode, false, mode), path);
}

xfuture *tuzDirRemoveAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::DirRemove), path); }

xfuture *tuzDirEmptyAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::DirEmpty), path); }

xfuture *tuzFileCopyAsync(xtaskpool *pool, cstr source, cstr target, bool replace)
{
    return submit(pool, jobOf(Job::FileCopy, replace), source, target, {}, true);
}

xfuture *tuzFileMoveAsync(xtaskpool *pool, cstr source, cstr target, bool replace)
{
    return submit(pool, jobOf(Job::FileMove, replace), source, target, {}, true);
}

xfuture *tuzFileDeleteAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::FileDelete), path); }

xfuture *tuzFileTreeCopyAsync(xtaskpool *pool, cstr source, cstr target, const xtreecopyoptions *options)
{
    PathJob job = jobOf(Job::TreeCopy);
    // The struct is copied into the job, so the caller's own may go away once the call returns.
    if (options)
        job.Options = *options;
    return submit(pool, job, source, target, {}, true);
}

xfuture *tuzDirCopyAsync(xtaskpool *pool, cstr source, cstr target, bool replace)
{
    PathJob job = jobOf(Job::TreeCopy);
    // Replacing sets both flags, so an existing target is merged into and its files replaced;
    // without it neither flag is set.
    job.Options.Flags = replace ? uint32_t(XTREE_COPY_MERGE | XTREE_COPY_REPLACE) : 0u;
    return submit(pool, job, source, target, {}, true);
}

xfuture *tuzFileTreeRemoveAsync(xtaskpool *pool, cstr path, bool keepRoot)
{
    // keepRoot travels in Flag and separates tuzDirCleanAsync, which passes true, from
    // tuzDirRemoveAllAsync, which passes false.
    return submit(pool, jobOf(Job::TreeRemove, keepRoot), path);
}

xfuture *tuzDirRemoveAllAsync(xtaskpool *pool, cstr path) { return tuzFileTreeRemoveAsync(pool, path, false); }

xfuture *tuzDirCleanAsync(xtaskpool *pool, cstr path) { return tuzFileTreeRemoveAsync(pool, path, true); }

xfuture *tuzDirMoveAsync(xtaskpool *pool, cstr source, cstr target, bool replace)
{
    return submit(pool, jobOf(Job::DirMove, replace), source, target, {}, true);
}

xfuture *tuzDirStatsAsync(xtaskpool *pool, cstr path, bool recursive)
{
    return submit(pool, jobOf(Job::DirStats, recursive), path);
}

xfuture *tuzDirSizeAsync(xtaskpool *pool, cstr path, bool recursive)
{
    return submit(pool, jobOf(Job::DirSize, recursive), path);
}

xfuture *tuzDirEnsureEmptyAsync(xtaskpool *pool, cstr path) { return submit(pool, jobOf(Job::DirEnsureEmpty), path); }

// The highest limit to which 1 can still be added without wrapping.
xfuture *tuzFileReadAllAsync(xtaskpool *pool, cstr path) { return tuzFileReadAllLimitAsync(pool, path, SIZE_MAX - 1); }

xfuture *tuzFileReadAllLimitAsync(xtaskpool *pool, cstr path, size_t limit)
{
    PathJob job = jobOf(Job::ReadAll);
    job.Limit = limit;
    return submit(pool, job, path);
}

xfuture *tuzFileWriteAllAsync(xtaskpool *pool, cstr path, xbytesview data)
{
    // The bytes are copied into the record, so the caller's buffer is free after the call, at the
    // cost of a second copy in memory until the task ends. An empty view is accepted and reaches
    // the job as null data with size 0.
    return submit(pool, jobOf(Job::WriteAll), path, nullptr, data);
}

xfuture *tuzFileAppendAsync(xtaskpool *pool, cstr path, xbytesview data)
{
    return submit(pool, jobOf(Job::Append), path, nullptr, data);
}

xfuture *tuzFileWriteAtomicAsync(xtaskpool *pool, cstr path, xbytesview data)
{
    return submit(pool, jobOf(Job::WriteAtomic), path, nullptr, data);
}

}  // extern "C"
