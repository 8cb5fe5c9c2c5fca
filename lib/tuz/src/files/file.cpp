/* The xfile handle: option validation, the access and capability gates in
 * front of every backend slot, the full-transfer loops, handles over foreign
 * backend tables (the virtual file system's) and the "tuz.file" raisers. The
 * operating-system backend is in file_native.cpp over platform/file.cpp. */
#include <tuz/file.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "platform/file.h"

namespace {

constexpr cstr kDomain = "tuz.file";
constexpr uint32_t kFlagMask = 0x1FF;
constexpr uint32_t kWriteOnlyFlags = XFILE_CREATE | XFILE_TRUNCATE | XFILE_APPEND | XFILE_EXCLUSIVE | XFILE_SYNC;
constexpr uint64_t kMaxOffset = INT64_MAX;
constexpr size_t kPositionalClamp = 0x7FFFFFFF;
constexpr uint64_t kFiletimeOffsetMs = 50491123200000;  // 0001-01-01 to 1601-01-01
constexpr uint64_t kFiletimeMaxMs = 1844674407370955;   // keeps ms * 10000 within 64 bits

// Access gate: the handle must carry the required access and not be ASYNC.
bool gate(const xfile *f, uint32_t access)
{
    if (!f) {
        tuzRaiseArgument();
        return false;
    }
    if ((f->Flags & access) != access || (f->Flags & XFILE_ASYNC)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool capable(const xfile *f, uint64_t cap, int32_t code, cstr operation, cstr message)
{
    if (f->Caps & cap)
        return true;
    tuzFileRaise(XERR_UNSUPPORTED, code, operation, message);
    return false;
}

// Common entry of the single-transfer calls: clears the count, checks the buffer.
bool transferArgs(const xfile *f, const void *buffer, size_t size, size_t *count)
{
    if (count)
        *count = 0;
    if (!f || (size && !buffer)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// Every slot present exactly when its capability bit is set, Close always.
bool tableValid(const xfilebackendops *t)
{
    if (t->Size != XFILE_BACKEND_SIZE || t->Version != XFILE_BACKEND_VERSION || t->Caps > XFILE_CAP_ALL || !t->Close)
        return false;
    const void *slots[11] = {(void *)t->Read,   (void *)t->Write,   (void *)t->ReadAt, (void *)t->WriteAt,
                             (void *)t->Seek,   (void *)t->Stat,    (void *)t->Resize, (void *)t->Flush,
                             (void *)t->Native, (void *)t->NativeControl, (void *)t->AsyncBind};
    for (int i = 0; i < 11; i++)
        if (((t->Caps >> i) & 1) != (slots[i] != nullptr))
            return false;
    return true;
}

// The full-transfer loop: repeats one step until size bytes moved; a step that
// moves nothing is an I/O error. The count is the total, also on failure.
template <class Step>
bool repeatUntilDone(size_t size, size_t *count, Step step, int32_t code, cstr operation, cstr message)
{
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        size_t n = 0;
        if (!step(done, &n)) {
            ok = false;
            break;
        }
        if (n == 0) {
            tuzFileRaise(XERR_IO, code, operation, message);
            ok = false;
            break;
        }
        done += n;
    }
    if (count)
        *count = done;
    return ok;
}

}  // namespace

extern "C" {

void tuzFileRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

void tuzFileRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
}

void tuzFileRaiseWrap(cstr operation, cstr message)
{
    tuzRaiseWrapCurrent(XERR_VALUE, kDomain, XFILE_ERROR_TEXT, operation, message);
}

bool tuzFilePathCheck(cstr path)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    return filePathUtf8(path);
}

bool tuzFileOptionsCheck(const xfileoptions *options)
{
    xfileoptions o;
    tuzFileOptionsInit(&o);
    if (options)
        o = *options;
    bool ok = o.Flags <= kFlagMask && o.Share <= XFILE_SHARE_ALL && o.Mode <= 0xFFF &&
              (o.Flags & (XFILE_READ | XFILE_WRITE));
    if (ok && (o.Flags & kWriteOnlyFlags))
        ok = (o.Flags & XFILE_WRITE) && (!(o.Flags & XFILE_EXCLUSIVE) || (o.Flags & XFILE_CREATE)) &&
             !((o.Flags & XFILE_APPEND) && (o.Flags & XFILE_ASYNC));
    if (!ok)
        tuzRaiseArgument();
    return ok;
}

bool tuzFileCheckRange(uint64_t offset, uint64_t length)
{
    if (length == 0 || (offset <= kMaxOffset && length - 1 <= kMaxOffset - offset))
        return true;
    tuzFileRaise(XERR_RANGE, XFILE_ERROR_SEEK, "offset", "the absolute file range is outside the supported range");
    return false;
}

void tuzFileOptionsInit(xfileoptions *options)
{
    if (options)
        *options = {XFILE_READ, 0666, XFILE_SHARE_ALL};
}

xfile *tuzFileOpen(cstr path, const xfileoptions *options)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return nullptr;
    }
    xfileoptions o;
    tuzFileOptionsInit(&o);
    if (options)
        o = *options;
    if (!tuzFileOptionsCheck(&o) || !filePathUtf8(path))
        return nullptr;
    auto *f = static_cast<xfile *>(tuzCallocAt(1, sizeof(xfile) + tuzPlatformFileStateSize(), TUZ_HERE));
    if (!f)
        return nullptr;
    ptr state = f + 1;
    if (!tuzFileNativeOpen(state, path, o.Flags, o.Mode)) {
        tuzFree(f);
        return nullptr;
    }
    f->Ops = &tuzWinFileBackend;
    f->State = state;
    f->Flags = o.Flags;
    f->Caps = tuzWinFileBackend.Caps;
    return f;
}

xfile *tuzOpen(cstr path, uint32_t flags)
{
    xfileoptions o{flags, 0666, XFILE_SHARE_ALL};
    return tuzFileOpen(path, &o);
}

bool tuzClose(xfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return false;
    }
    bool ok = file->Ops->Close(file->State);
    tuz::fileLocksFree(file);
    ptr user = file->HookUser;
    xfileclosehook hook = file->HookProc;
    tuzFree(file);
    if (hook)
        hook(user);
    return ok;
}

xfile *tuzFileFromVfs(const xfilebackendops *table, ptr state, uint32_t flags)
{
    if (!table || !state || !tableValid(table)) {
        if (table && state && table->Close)
            table->Close(state);
        tuzRaiseArgument();
        return nullptr;
    }
    auto *f = static_cast<xfile *>(tuzCallocAt(1, sizeof(xfile), TUZ_HERE));
    if (!f) {
        TuzErrorAside aside;
        table->Close(state);
        return nullptr;
    }
    f->Ops = table;
    f->State = state;
    f->Flags = flags;
    f->Caps = table->Caps;
    return f;
}

bool tuzFileSetCloseHook(xfile *file, ptr user, xfileclosehook proc)
{
    if (!file || !user || !proc || file->HookProc) {
        tuzRaiseArgument();
        return false;
    }
    file->HookUser = user;
    file->HookProc = proc;
    return true;
}

bool tuzRead(xfile *file, void *buffer, size_t size, size_t *read)
{
    size_t n = 0;
    if (!transferArgs(file, buffer, size, read) || !gate(file, XFILE_READ) ||
        !capable(file, XFILE_CAP_READ, XFILE_ERROR_READ, "read", "the file backend does not support sequential reads"))
        return false;
    if (size == 0)
        return true;
    if (!file->Ops->Read(file->State, buffer, size, &n))
        return false;
    if (read)
        *read = n;
    return true;
}

bool tuzWrite(xfile *file, const void *data, size_t size, size_t *written)
{
    size_t n = 0;
    if (!transferArgs(file, data, size, written) || !gate(file, XFILE_WRITE) ||
        !capable(file, XFILE_CAP_WRITE, XFILE_ERROR_WRITE, "write",
                 "the file backend does not support sequential writes"))
        return false;
    if (size == 0)
        return true;
    if (!file->Ops->Write(file->State, data, size, &n))
        return false;
    if (written)
        *written = n;
    return true;
}

bool tuzReadAt(xfile *file, uint64_t offset, void *buffer, size_t size, size_t *read)
{
    size_t n = 0;
    if (!transferArgs(file, buffer, size, read) || !gate(file, XFILE_READ) ||
        !capable(file, XFILE_CAP_READ_AT, XFILE_ERROR_READ, "read-at",
                 "the file backend does not support positional reads"))
        return false;
    if (size == 0)
        return true;
    if (size > kPositionalClamp)
        size = kPositionalClamp;
    if (!tuzFileCheckRange(offset, size) || !file->Ops->ReadAt(file->State, offset, buffer, size, &n))
        return false;
    if (read)
        *read = n;
    return true;
}

bool tuzWriteAt(xfile *file, uint64_t offset, const void *data, size_t size, size_t *written)
{
    size_t n = 0;
    if (!transferArgs(file, data, size, written) || !gate(file, XFILE_WRITE) ||
        !capable(file, XFILE_CAP_WRITE_AT, XFILE_ERROR_WRITE, "write-at",
                 "the file backend does not support positional writes"))
        return false;
    if (file->Flags & XFILE_APPEND) {
        tuzRaiseState();
        return false;
    }
    if (size == 0)
        return true;
    if (size > kPositionalClamp)
        size = kPositionalClamp;
    if (!tuzFileCheckRange(offset, size) || !file->Ops->WriteAt(file->State, offset, data, size, &n))
        return false;
    if (written)
        *written = n;
    return true;
}

bool tuzReadFull(xfile *file, void *buffer, size_t size, size_t *read)
{
    if (!transferArgs(file, buffer, size, read) || !gate(file, XFILE_READ))
        return false;
    auto step = [&](size_t done, size_t *n) {
        return tuzRead(file, static_cast<char *>(buffer) + done, size - done, n);
    };
    return repeatUntilDone(size, read, step, XFILE_ERROR_EOF, "read-full",
                           "the file ended before the requested bytes were read");
}

bool tuzWriteFull(xfile *file, const void *data, size_t size, size_t *written)
{
    if (!transferArgs(file, data, size, written) || !gate(file, XFILE_WRITE))
        return false;
    auto step = [&](size_t done, size_t *n) {
        return tuzWrite(file, static_cast<const char *>(data) + done, size - done, n);
    };
    return repeatUntilDone(size, written, step, XFILE_ERROR_WRITE, "write-full", "the file made no write progress");
}

bool tuzReadAtFull(xfile *file, uint64_t offset, void *buffer, size_t size, size_t *read)
{
    if (!transferArgs(file, buffer, size, read) || !gate(file, XFILE_READ) || !tuzFileCheckRange(offset, size))
        return false;
    auto step = [&](size_t done, size_t *n) {
        return tuzReadAt(file, offset + done, static_cast<char *>(buffer) + done, size - done, n);
    };
    return repeatUntilDone(size, read, step, XFILE_ERROR_EOF, "read-at-full",
                           "the file ended before the requested bytes were read");
}

bool tuzWriteAtFull(xfile *file, uint64_t offset, const void *data, size_t size, size_t *written)
{
    if (!transferArgs(file, data, size, written) || !gate(file, XFILE_WRITE) || !tuzFileCheckRange(offset, size))
        return false;
    if (file->Flags & XFILE_APPEND) {
        tuzRaiseState();
        return false;
    }
    auto step = [&](size_t done, size_t *n) {
        return tuzWriteAt(file, offset + done, static_cast<const char *>(data) + done, size - done, n);
    };
    return repeatUntilDone(size, written, step, XFILE_ERROR_WRITE, "write-at-full",
                           "the file made no positional write progress");
}

bool tuzSeek(xfile *file, int64_t offset, xseek origin, uint64_t *position)
{
    if (!file || (origin != XSEEK_START && origin != XSEEK_CURRENT && origin != XSEEK_END)) {
        tuzRaiseArgument();
        return false;
    }
    if (!capable(file, XFILE_CAP_SEEK, XFILE_ERROR_SEEK, "seek", "the file backend does not support a shared cursor"))
        return false;
    return file->Ops->Seek(file->State, offset, origin, position);
}

bool tuzTell(xfile *file, uint64_t *position)
{
    if (!position) {
        tuzRaiseArgument();
        return false;
    }
    return tuzSeek(file, 0, XSEEK_CURRENT, position);
}

bool tuzFlush(xfile *file)
{
    return gate(file, XFILE_WRITE) &&
           capable(file, XFILE_CAP_FLUSH, XFILE_ERROR_SYNC, "flush", "the file backend does not support flush") &&
           file->Ops->Flush(file->State);
}

bool tuzFileStat(xfile *file, xfileinfo *info)
{
    if (!file || !info) {
        tuzRaiseArgument();
        return false;
    }
    return capable(file, XFILE_CAP_STAT, XFILE_ERROR_STAT, "stat", "the file backend does not expose metadata") &&
           file->Ops->Stat(file->State, info);
}

bool tuzFileSize(xfile *file, uint64_t *size)
{
    xfileinfo info;
    if (!size) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzFileStat(file, &info))
        return false;
    if (!(info.Available & XFILE_INFO_SIZE)) {
        tuzFileRaise(XERR_UNSUPPORTED, XFILE_ERROR_STAT, "size", "the file object does not expose a byte size");
        return false;
    }
    *size = info.Size;
    return true;
}

bool tuzFileResize(xfile *file, uint64_t size)
{
    if (!gate(file, XFILE_WRITE) ||
        !capable(file, XFILE_CAP_RESIZE, XFILE_ERROR_RESIZE, "resize", "the file backend does not support resize"))
        return false;
    if (file->Flags & XFILE_APPEND) {
        tuzFileRaise(XERR_STATE, XFILE_ERROR_RESIZE, "resize", "an append-only file cannot be resized");
        return false;
    }
    if (size > kMaxOffset) {
        tuzFileRaise(XERR_RANGE, XFILE_ERROR_RESIZE, "resize", "the requested file size is outside the supported range");
        return false;
    }
    return file->Ops->Resize(file->State, size);
}

bool tuzFileSetSize(cstr path, uint64_t size)
{
    xfile *f = tuzOpen(path, XFILE_WRITE);
    if (!f)
        return false;
    if (!tuzFileResize(f, size)) {
        TuzErrorAside aside;
        tuzClose(f);
        return false;
    }
    return tuzClose(f);
}

uint32_t tuzFileFlags(const xfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return 0;
    }
    return file->Flags;
}

uint64_t tuzFileCapabilities(const xfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return 0;
    }
    uint64_t caps = file->Caps;
    uint32_t flags = file->Flags;
    if (!(flags & XFILE_READ))
        caps &= ~uint64_t(XFILE_CAP_READ | XFILE_CAP_READ_AT);
    if (!(flags & XFILE_WRITE))
        caps = (caps & ~uint64_t(0xFF)) | (caps & 0x35);
    if (flags & XFILE_APPEND)
        caps &= ~uint64_t(XFILE_CAP_WRITE_AT | XFILE_CAP_RESIZE);
    if (flags & XFILE_ASYNC)
        caps = (caps & ~uint64_t(0xFF)) | (caps & XFILE_CAP_STAT);
    return caps;
}

intptr_t tuzFileNative(xfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return -1;
    }
    if (!capable(file, XFILE_CAP_NATIVE, XFILE_ERROR_OPEN, "native-handle",
                 "the file backend does not expose a native handle"))
        return -1;
    return file->Ops->Native(file->State);
}

intptr_t tuzFileNativeControl(xfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return -1;
    }
    if (!capable(file, XFILE_CAP_NATIVE_CONTROL, XFILE_ERROR_LOCK, "control-native",
                 "the file backend does not expose a native control handle"))
        return -1;
    return file->Ops->NativeControl(file->State);
}

bool tuzFileAsyncBind(xfile *file, uint64_t key, ptr *marker)
{
    if (!file || !key || !marker) {
        tuzRaiseArgument();
        return false;
    }
    if (!(file->Flags & XFILE_ASYNC)) {
        tuzRaiseState();
        return false;
    }
    return capable(file, XFILE_CAP_ASYNC_BIND, XFILE_ERROR_OPEN, "async-bind",
                   "the file backend does not support native completion I/O") &&
           file->Ops->AsyncBind(file->State, key, marker);
}

xtime tuzFileTimeToXtime(uint64_t filetime) { return xtime(filetime / 10000 + kFiletimeOffsetMs); }

bool tuzXtimeToFileTime(xtime time, uint64_t *filetime)
{
    if (!filetime) {
        tuzRaiseArgument();
        return false;
    }
    if (time < xtime(kFiletimeOffsetMs) || uint64_t(time) - kFiletimeOffsetMs > kFiletimeMaxMs) {
        tuzFileRaise(XERR_RANGE, XFILE_ERROR_METADATA, "set-times",
                     "the timestamp is outside the Windows FILETIME range");
        return false;
    }
    *filetime = (uint64_t(time) - kFiletimeOffsetMs) * 10000;
    return true;
}

}  // extern "C"
