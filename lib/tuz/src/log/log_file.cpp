/* The file sink: formatted records appended to one file under the sink's
 * mutex, through one reused formatting buffer; size rotation into numbered
 * backups, syncs per record or interval, reopen for external rotation and a
 * checked close. A failed rotation may leave the sink detached (no handle);
 * the next write or sync reopens the path. */
#include <tuz/buffer.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "concurrency/cancel_internal.h"
#include "log/log_internal.h"

namespace tuz::log {

namespace {

constexpr uint32_t kOpenAppend = XFILE_WRITE | XFILE_CREATE | XFILE_APPEND;

// State behind one sink, allocated as a single block with its three path buffers. Once the sink
// exists, the mutable members are touched under Mutex; Inside is atomic because reentered reads it
// before the lock is taken.
struct FileSink {
    xmutex Mutex;
    std::atomic<uint64_t> Inside{0};
    xlogfileoptions Options;
    // Null while detached after a failed rotation, and after a close; Closed tells the two apart,
    // since only a detached sink reopens by itself on a write or flush.
    xfile *File = nullptr;
    bool Closed = false;
    xbuffer Buffer{};
    // Remembers a refused piece even if the formatter ignores the false it got from
    // appendFormatted and reports success.
    bool RecordFailed = false;
    bool OverLimit = false;
    xlogformatproc Format;
    xlogformatdropproc Drop;
    ptr UserData;
    char *Path;
    char *NameFrom;
    char *NameTo;
    size_t PathSize;
    xlogfilestats Stats{};
    /* tuzTimer seconds of the last interval sync; none yet, so the first
     * record syncs however long the machine has been up. */
    double LastSync = -INFINITY;
};

void raiseFile(xerrkind kind, xlogerror code, cstr operation, cstr message)
{
    raiseLog(kind, code, operation, message);
}

// Wraps the current error as the cause of a new file error. Taking it out of the slot first means
// it must be freed here once the new error has been raised.
void raiseFileCause(xlogerror code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    tuzRaiseErrorCause(XERR_IO, TUZ_LOG_DOMAIN, code, operation, message, cause);
    tuzErrorFree(cause);
}

void raiseClosed(cstr operation)
{
    raiseFile(XERR_CLOSED, XLOG_ERROR_FILE_CLOSE, operation, "log file sink is closed");
}

/* Opens the path and reads its size into CurrentBytes. */
xfile *openPath(FileSink *s, bool truncate)
{
    xfile *file = tuzOpen(s->Path, kOpenAppend | (truncate ? XFILE_TRUNCATE : 0u));
    if (!file)
        return nullptr;
    uint64_t size;
    if (!tuzFileSize(file, &size)) {
        TuzErrorAside aside(true);
        tuzClose(file);
        return nullptr;
    }
    s->Stats.CurrentBytes = size;
    return file;
}

// Opens the new handle before letting go of the old one, so a failed open leaves the sink writing
// where it was. If only the old handle's close fails, the answer is false although the new file is
// already in use.
bool reopen(FileSink *s)
{
    xfile *file = openPath(s, false);
    if (!file) {
        raiseFileCause(XLOG_ERROR_FILE_OPEN, "file-reopen", "failed to reopen the log file");
        return false;
    }
    xfile *old = s->File;
    s->File = file;
    s->Stats.Reopens++;
    if (old && !tuzClose(old)) {
        raiseFileCause(XLOG_ERROR_FILE_CLOSE, "file-reopen-close",
                       "the new log file is active but the old handle failed to close");
        return false;
    }
    return true;
}

/* Reopens quietly after a failed rotation step; the failure stays the
 * rotation's. */
void recover(FileSink *s)
{
    TuzErrorAside aside;
    s->File = openPath(s, false);
}

// The suffix needs at most 12 bytes: a dot, ten digits of a 32-bit index and the terminator.
// tuzLogFile reserves that much beyond the path in each name buffer.
void backupName(const FileSink *s, char *out, uint32_t index)
{
    memcpy(out, s->Path, s->PathSize);
    snprintf(out + s->PathSize, 12, ".%u", index);
}

// Closes the active file, shifts the backups up by one and starts an empty file at the path. It
// also works on a detached sink, whose old handle is null. A failed step ends in recover, which
// may or may not get a handle back.
bool rotate(FileSink *s)
{
    xfile *old = s->File;
    s->File = nullptr;
    if (old && !tuzClose(old)) {
        recover(s);
        raiseFileCause(XLOG_ERROR_FILE_CLOSE, "file-rotate-close", "failed to close the active log file before rotation");
        return false;
    }
    bool ok = true;
    const uint32_t count = s->Options.BackupCount;
    // Works from the oldest down so that no backup is overwritten before it has moved. With a
    // count of 3, .2 replaces .3, then .1 replaces .2, and the active file becomes .1 below. A gap
    // in the numbering is skipped.
    for (uint32_t i = count; ok && i >= 2; --i) {
        backupName(s, s->NameFrom, i - 1);
        backupName(s, s->NameTo, i);
        if (tuzPathExists(s->NameFrom))
            ok = tuzPathRename(s->NameFrom, s->NameTo, true);
    }
    if (ok && count) {
        backupName(s, s->NameTo, 1);
        if (tuzPathExists(s->Path))
            ok = tuzPathRename(s->Path, s->NameTo, true);
    }
    // With a BackupCount of 0 nothing has been renamed, and the truncating open discards the old
    // contents.
    if (ok)
        ok = (s->File = openPath(s, true)) != nullptr;
    if (!ok) {
        // The cause is taken before recover makes further file calls, so the error reported names
        // the step that broke the rotation.
        xerror *cause = tuzTakeError();
        recover(s);
        tuzRaiseErrorCause(XERR_IO, TUZ_LOG_DOMAIN, XLOG_ERROR_FILE_ROTATE, "file-rotate", "failed to rotate the log file",
                           cause);
        tuzErrorFree(cause);
        return false;
    }
    s->Stats.Rotations++;
    s->Stats.CurrentBytes = 0;
    return true;
}

bool sync(FileSink *s)
{
    if (!s->File && !reopen(s))
        return false;
    if (!tuzFlush(s->File)) {
        raiseFileCause(XLOG_ERROR_FILE_SYNC, "file-sync", "failed to synchronize the log file");
        return false;
    }
    s->Stats.Syncs++;
    return true;
}

// Runs after a record is written, so interval syncing has no timer of its own: the last records of
// a burst wait for the next record, a flush or a close.
bool syncAfterRecord(FileSink *s)
{
    switch (tuzEnumRaw(s->Options.Sync)) {
    case XLOG_FILE_SYNC_RECORD:
        return sync(s);
    case XLOG_FILE_SYNC_INTERVAL: {
        const double now = tuzTimer();
        if (!std::isfinite(now)) {
            raiseFile(XERR_IO, XLOG_ERROR_FILE_SYNC, "file-sync-clock",
                      "failed to read the monotonic clock for log synchronization");
            return false;
        }
        // Seconds are scaled to the milliseconds of SyncInterval. With an interval of 1000 and a
        // last sync at 12.0, a record at 12.4 gives 400 and waits, while one at 13.0 syncs. A
        // clock reading below the last one syncs at once.
        if (now < s->LastSync || (now - s->LastSync) * 1000.0 >= (double)s->Options.SyncInterval) {
            if (!sync(s))
                return false;
            // Moves only after a successful sync, so a failed one is tried again with the next
            // record.
            s->LastSync = now;
        }
        return true;
    }
    default:
        return true;
    }
}

bool appendFormatted(xbytesview data, ptr user)
{
    auto *s = static_cast<FileSink *>(user);
    // Buffer.Size never exceeds RecordLimit, so the subtraction cannot wrap, whereas adding the
    // sizes could. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11
    // refused.
    if (data.Size > s->Options.RecordLimit - s->Buffer.Size) {
        s->OverLimit = true;
        s->RecordFailed = true;
        raiseFile(XERR_RANGE, XLOG_ERROR_FILE_LIMIT, "file-format",
                  "formatted log record exceeds the configured byte limit");
        return false;
    }
    if (!tuzBufferAppend(&s->Buffer, data)) {
        s->RecordFailed = true;
        return false;
    }
    return true;
}

bool formatRecord(FileSink *s, const xlogrecord *record)
{
    tuzBufferClear(&s->Buffer);
    s->RecordFailed = s->OverLimit = false;
    const bool ok = s->Format(record, appendFormatted, s, s->UserData);
    if (ok && !s->RecordFailed)
        return true;
    // An exceeded limit is reported as such whatever error the formatter left behind; other
    // failures keep the current error as their cause.
    if (s->OverLimit) {
        tuzErrorFree(tuzErrorSwap(nullptr));
        raiseFile(XERR_RANGE, XLOG_ERROR_FILE_LIMIT, "file-format",
                  "formatted log record exceeds the configured byte limit");
    } else {
        raiseFileCause(XLOG_ERROR_FILE_FORMAT, "file-format", "failed to format the log record");
    }
    return false;
}

bool writeLocked(FileSink *s, const xlogrecord *record)
{
    if (s->Closed) {
        raiseClosed("file-write");
        return false;
    }
    // Formatting comes first because the rotation check needs the final size, and a record that
    // cannot be formatted then neither rotates nor touches the file.
    if (!formatRecord(s, record))
        return false;
    const uint64_t size = s->Buffer.Size;
    const uint64_t max = s->Options.MaxBytes, current = s->Stats.CurrentBytes;
    // A file may fill up exactly: with a maximum of 1000 and 900 bytes present, a record of 100
    // stays and one of 101 rotates. An empty file is not rotated, so a record larger than the
    // maximum still gets written. Testing current >= max first keeps max - current from wrapping.
    if (max && current && (current >= max || max - current < size) && !rotate(s))
        return false;
    if (!s->File && !reopen(s))
        return false;
    size_t written = 0;
    const bool ok = tuzWriteFull(s->File, s->Buffer.Data, s->Buffer.Size, &written);
    // Bytes of a partial write are counted too, because they are in the file and bring the next
    // rotation nearer.
    s->Stats.CurrentBytes += written;
    s->Stats.WrittenBytes += written;
    if (!ok) {
        raiseFileCause(XLOG_ERROR_FILE_WRITE, "file-write", "failed to write the complete log record");
        return false;
    }
    // Counted before the sync, so a failed sync reports an error for a record that has been
    // written in full.
    s->Stats.Records++;
    return syncAfterRecord(s);
}

/* Holds the sink's mutex and marks the calling thread inside it. */
class Inside {
public:
    explicit Inside(FileSink *s) : s_(s)
    {
        tuzMutexLock(&s->Mutex);
        s->Inside.store(tuzThreadCurrentId(), std::memory_order_release);
    }
    ~Inside()
    {
        // The mark is cleared while the mutex is still held; after the unlock it could wipe out
        // the id of the next holder.
        s_->Inside.store(0, std::memory_order_release);
        tuzMutexUnlock(&s_->Mutex);
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;

private:
    FileSink *s_;
};

// Only the calling thread stores its own id, so a match proves that it already holds the mutex; an
// id of another thread merely means waiting for the lock.
bool reentered(const FileSink *s) { return insideNow(s->Inside, tuzThreadCurrentId()); }

xlogresult fileWrite(const xlogrecord *record, ptr user)
{
    auto *s = static_cast<FileSink *>(user);
    // A formatter that logs to its own sink would otherwise wait for a mutex its own thread holds.
    if (reentered(s))
        return XLOG_RESULT_DROPPED;
    bool ok;
    {
        Inside in(s);
        ok = writeLocked(s, record);
        tuzBufferClear(&s->Buffer);
        // One unusually large record should not pin its memory for the life of the sink.
        if (s->Buffer.Capacity > s->Options.BufferLimit)
            tuzBufferReset(&s->Buffer);
    }
    return ok ? XLOG_RESULT_WRITTEN : XLOG_RESULT_ERROR;
}

// A re-entrant call answers true without syncing anything. On a detached sink, sync reopens the
// path first.
bool fileFlush(ptr user)
{
    auto *s = static_cast<FileSink *>(user);
    if (reentered(s))
        return true;
    Inside in(s);
    if (s->Closed) {
        raiseClosed("file-flush");
        return false;
    }
    return sync(s);
}

// Takes no lock, so no other call may still be using the sink. It also serves as the cleanup of a
// failed tuzLogFile, where File can be null.
void fileDrop(ptr user)
{
    auto *s = static_cast<FileSink *>(user);
    if (s->File)
        tuzClose(s->File);
    tuzBufferUnit(&s->Buffer);
    tuzMutexUnit(&s->Mutex);
    if (s->Drop)
        s->Drop(s->UserData);
    s->~FileSink();
    tuzFree(s);
}

// The unsigned casts make negative enum values fail the upper bound as well. SyncInterval matters
// only in interval mode and is not checked otherwise.
bool optionsValid(const xlogfileoptions &o)
{
    const int32_t sync = tuzEnumRaw(o.Sync);
    return o.Path && o.Path[0] && thresholdValid(o.Level) && (uint32_t)tuzEnumRaw(o.Mode) <= XLOG_FILE_TRUNCATE &&
           (uint32_t)sync <= XLOG_FILE_SYNC_INTERVAL && o.RecordLimit &&
           (sync != XLOG_FILE_SYNC_INTERVAL || o.SyncInterval >= 1);
}

/* The sink's state when the write operation is the file sink's; ARGUMENT
 * otherwise. */
FileSink *fileOf(const xlogsink *sink)
{
    // The write callback identifies the type: UserData may be cast to FileSink only when this
    // file's own fileWrite is installed.
    if (!sink || sink->Write != fileWrite) {
        tuzRaiseArgument();
        return nullptr;
    }
    return static_cast<FileSink *>(sink->UserData);
}

/* The STATE answer of an operation called from inside the same sink. */
bool refuseReentry(const FileSink *s)
{
    if (!reentered(s))
        return false;
    tuzRaiseState();
    return true;
}

struct TextUser {
    xlogtextconfig Text;
};
struct JsonUser {
    xlogjsonconfig Json;
};

bool formatText(const xlogrecord *record, xlogwriteproc write, ptr writeUser, ptr user)
{
    return tuzLogTextWrite(record, &static_cast<TextUser *>(user)->Text, write, writeUser, nullptr);
}

bool formatJson(const xlogrecord *record, xlogwriteproc write, ptr writeUser, ptr user)
{
    return tuzLogJsonWrite(record, &static_cast<JsonUser *>(user)->Json, write, writeUser, nullptr);
}

void freeUser(ptr user) { tuzFree(user); }

// Keeps a byte copy of the configuration as the formatter's user data. A created sink owns it and
// frees it through freeUser; when creation fails, tuzLogFile has not called the drop, so it is
// freed here exactly once.
template <class User, class Config>
xlogsink *formattedFile(const xlogfileoptions *options, const Config &config, xlogformatproc format)
{
    auto *user = static_cast<User *>(tuzMalloc(sizeof(User)));
    if (!user)
        return nullptr;
    memcpy(static_cast<void *>(user), &config, sizeof config);
    xlogfileconfig file{*options, format, freeUser, user};
    xlogsink *sink = tuzLogFile(&file);
    if (!sink)
        tuzFree(user);
    return sink;
}

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

// The path is borrowed, not copied, and must live until the sink is created. MaxBytes is left at
// zero, which turns size rotation off.
bool tuzLogFileOptionsInit(xlogfileoptions *options, cstr path)
{
    if (!options || !path || !path[0]) {
        tuzRaiseArgument();
        return false;
    }
    *options = xlogfileoptions{};
    options->Path = path;
    options->Level = XLOG_INFO;
    options->Mode = XLOG_FILE_APPEND;
    options->Sync = XLOG_FILE_SYNC_MANUAL;
    options->RecordLimit = XLOG_FILE_RECORD_LIMIT_DEFAULT;
    options->BufferLimit = XLOG_FILE_BUFFER_LIMIT_DEFAULT;
    options->SyncInterval = 1000;
    return true;
}

// Until a sink is returned, UserData stays with the caller: no failure path runs the configured
// Drop.
xlogsink *tuzLogFile(const xlogfileconfig *config)
{
    if (!config || !config->Format || !optionsValid(config->Options)) {
        raiseFile(XERR_ARGUMENT, XLOG_ERROR_FILE_CONFIG, "file-create", "invalid log file configuration");
        return nullptr;
    }
    const size_t pathSize = strlen(config->Options.Path);
    const size_t nameSize = pathSize + 12;
    // The first test catches the addition wrapping, the second keeps the struct plus three name
    // buffers within size_t.
    if (nameSize < pathSize || nameSize > (SIZE_MAX - sizeof(FileSink)) / 3) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzMalloc(sizeof(FileSink) + 3 * nameSize);
    if (!block)
        return nullptr;
    auto *s = new (block) FileSink;
    s->Path = reinterpret_cast<char *>(s + 1);
    s->NameFrom = s->Path + nameSize;
    s->NameTo = s->NameFrom + nameSize;
    memcpy(s->Path, config->Options.Path, pathSize + 1);
    s->PathSize = pathSize;
    s->Options = config->Options;
    // Repointed to the copy in the block, so the caller's string is no longer needed.
    s->Options.Path = s->Path;
    s->Format = config->Format;
    s->Drop = config->Drop;
    s->UserData = config->UserData;
    if (!tuzMutexInit(&s->Mutex)) {
        s->~FileSink();
        tuzFree(s);
        return nullptr;
    }
    s->File = openPath(s, tuzEnumRaw(s->Options.Mode) == XLOG_FILE_TRUNCATE);
    xlogsink *sink = nullptr;
    if (!s->File) {
        raiseFileCause(XLOG_ERROR_FILE_OPEN, "file-create", "failed to open the log file");
    } else {
        xlogsinkconfig sc{xstrview{"file", 4}, s->Options.Level, fileWrite, fileFlush, fileDrop, s};
        sink = tuzLogSinkCreate(&sc);
    }
    if (!sink) {
        TuzErrorAside aside;
        // fileDrop would otherwise release user data that still belongs to the caller.
        s->Drop = nullptr;
        fileDrop(s);
    }
    return sink;
}

xlogsink *tuzLogTextFile(const xlogfileoptions *options, const xlogtextconfig *text)
{
    xlogtextconfig config;
    if (!options) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (text) {
        if (!tuzLogTextConfigValidate(text)) {
            tuzErrorFree(tuzErrorSwap(nullptr));
            tuzRaiseArgument();
            return nullptr;
        }
        config = *text;
    } else {
        tuzLogTextConfigInit(&config, XLOG_TEXT_FULL);
    }
    return formattedFile<TextUser>(options, config, formatText);
}

xlogsink *tuzLogJsonFile(const xlogfileoptions *options, const xlogjsonconfig *json)
{
    xlogjsonconfig config;
    if (!options) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (json) {
        if (!tuzLogJsonConfigValidate(json)) {
            tuzErrorFree(tuzErrorSwap(nullptr));
            raiseFile(XERR_ARGUMENT, XLOG_ERROR_FILE_CONFIG, "file-create", "invalid log JSON configuration");
            return nullptr;
        }
        config = *json;
    } else {
        tuzLogJsonConfigInit(&config);
    }
    return formattedFile<JsonUser>(options, config, formatJson);
}

// Needs no lock because the path is not changed after creation. The pointer goes into the sink's
// block and ends with it.
cstr tuzLogFilePath(const xlogsink *sink)
{
    FileSink *s = fileOf(sink);
    return s ? s->Path : nullptr;
}

bool tuzLogFileStats(xlogsink *sink, xlogfilestats *stats)
{
    FileSink *s = fileOf(sink);
    if (!s)
        return false;
    if (!stats) {
        tuzRaiseArgument();
        return false;
    }
    if (refuseReentry(s))
        return false;
    Inside in(s);
    *stats = s->Stats;
    return true;
}

bool tuzLogFileRotate(xlogsink *sink)
{
    FileSink *s = fileOf(sink);
    if (!s || refuseReentry(s))
        return false;
    Inside in(s);
    if (s->Closed) {
        raiseClosed("file-rotate");
        return false;
    }
    return rotate(s);
}

// Also revives a closed sink. Close leaves File null, so a handle here means the open succeeded,
// even when reopen answers false because the old handle failed to close.
bool tuzLogFileReopen(xlogsink *sink)
{
    FileSink *s = fileOf(sink);
    if (!s || refuseReentry(s))
        return false;
    Inside in(s);
    const bool opened = reopen(s);
    if (s->File)
        s->Closed = false;
    return opened;
}

// Closing again succeeds without doing anything. The handle is given up even if the sync or close
// fails, and the first of the two errors is the one reported.
bool tuzLogFileClose(xlogsink *sink)
{
    FileSink *s = fileOf(sink);
    if (!s || refuseReentry(s))
        return false;
    xerror *first = nullptr;
    {
        Inside in(s);
        if (s->Closed)
            return true;
        s->Closed = true;
        if (s->File) {
            if (!sync(s))
                first = tuzTakeError();
            if (!tuzClose(s->File)) {
                if (first)
                    tuzErrorFree(tuzTakeError());
                else {
                    raiseFileCause(XLOG_ERROR_FILE_CLOSE, "file-close", "failed to close log file");
                    first = tuzTakeError();
                }
            }
            s->File = nullptr;
        }
    }
    if (first) {
        tuzErrorFree(tuzErrorSwap(first));
        return false;
    }
    return true;
}

}  // extern "C"
