/* The callback-file wrapper of the virtual file system: turns a provider's
 * file table (xvfsfileops_v1) into an xfile backend. Every provider call runs
 * with a cleared current error, counts are checked against the request, and
 * providers without a cursor get one kept here under the file's mutex. */
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/vfs.h>

#include <cstring>

#include "files/file_internal.h"
#include "files/vfs_internal.h"

namespace {

struct CallbackFile {
    xfilebackendops Table;
    xmutex Mutex;
    xvfsfileops_v1 Ops;
    ptr State;
    VfsMountRecord *Mount;
    uint64_t Position;
};

CallbackFile *callbackOf(ptr state) { return static_cast<CallbackFile *>(state); }

// Runs one provider callback with a cleared current error: on success the
// caller's error comes back; on failure the provider's error stays, or the
// substitute when it set none.
template <class Call>
bool providerCall(cstr operation, cstr message, Call call)
{
    TuzErrorAside saved(true);
    if (call()) {
        saved.restore();
        return true;
    }
    if (!tuzGetError())
        vfsProviderRaise(operation, message);
    return false;
}

constexpr cstr kFileCallbackFailed = "the provider file callback failed without an error";

bool countCheck(size_t count, size_t request, cstr operation)
{
    if (count <= request)
        return true;
    vfsProviderRaise(operation, "the provider reported more bytes than requested");
    return false;
}

bool advance(CallbackFile *f, size_t count)
{
    if (f->Position > UINT64_MAX - count) {
        tuzRaiseSizeOverflow();
        return false;
    }
    f->Position += count;
    return true;
}

template <class Op>
bool streamed(CallbackFile *f, cstr operation, cstr atOperation, size_t size, size_t *done, Op op)
{
    vfsLock(&f->Mutex);
    size_t n = 0;
    bool positional = false;
    bool ok = op(&n, &positional);
    ok = ok && countCheck(n, size, positional ? atOperation : operation) && advance(f, n);
    vfsUnlock(&f->Mutex);
    if (ok && done)
        *done = n;
    return ok;
}

bool cbRead(ptr state, void *buffer, size_t size, size_t *read)
{
    CallbackFile *f = callbackOf(state);
    return streamed(f, "read", "read-at", size, read, [&](size_t *n, bool *positional) {
        if (f->Ops.Read)
            return providerCall("read", kFileCallbackFailed, [&] { return f->Ops.Read(f->State, buffer, size, n); });
        *positional = true;
        return providerCall("read-at", kFileCallbackFailed,
                            [&] { return f->Ops.ReadAt(f->State, f->Position, buffer, size, n); });
    });
}

bool cbWrite(ptr state, const void *data, size_t size, size_t *written)
{
    CallbackFile *f = callbackOf(state);
    return streamed(f, "write", "write-at", size, written, [&](size_t *n, bool *positional) {
        if (f->Ops.Write)
            return providerCall("write", kFileCallbackFailed, [&] { return f->Ops.Write(f->State, data, size, n); });
        *positional = true;
        return providerCall("write-at", kFileCallbackFailed,
                            [&] { return f->Ops.WriteAt(f->State, f->Position, data, size, n); });
    });
}

bool cbReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read)
{
    CallbackFile *f = callbackOf(state);
    size_t n = 0;
    if (!providerCall("read-at", kFileCallbackFailed, [&] { return f->Ops.ReadAt(f->State, offset, buffer, size, &n); }) ||
        !countCheck(n, size, "read-at"))
        return false;
    if (read)
        *read = n;
    return true;
}

bool cbWriteAt(ptr state, uint64_t offset, const void *data, size_t size, size_t *written)
{
    CallbackFile *f = callbackOf(state);
    size_t n = 0;
    if (!providerCall("write-at", kFileCallbackFailed,
                      [&] { return f->Ops.WriteAt(f->State, offset, data, size, &n); }) ||
        !countCheck(n, size, "write-at"))
        return false;
    if (written)
        *written = n;
    return true;
}

bool providerSize(CallbackFile *f, uint64_t *size, bool *known)
{
    *known = false;
    if (!f->Ops.Stat)
        return true;
    xfileinfo info{};
    if (!providerCall("file-stat", "the provider file stat callback failed without an error",
                      [&] { return f->Ops.Stat(f->State, &info); }))
        return false;
    if (info.Available & XFILE_INFO_SIZE) {
        *size = info.Size;
        *known = true;
    }
    return true;
}

bool cbSeek(ptr state, int64_t offset, xseek origin, uint64_t *position)
{
    CallbackFile *f = callbackOf(state);
    vfsLock(&f->Mutex);
    bool ok;
    if (f->Ops.Seek) {
        uint64_t at = 0;
        ok = providerCall("seek", "the provider seek callback failed without an error",
                          [&] { return f->Ops.Seek(f->State, offset, origin, &at); });
        if (ok)
            f->Position = at;
    } else {
        uint64_t base = 0;
        ok = true;
        switch (tuzEnumRaw(origin)) {
        case XSEEK_START: break;
        case XSEEK_CURRENT: base = f->Position; break;
        case XSEEK_END: {
            bool known;
            ok = providerSize(f, &base, &known);
            if (ok && !known) {
                vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "seek", "the provider cannot resolve seek from end");
                ok = false;
            }
            break;
        }
        default: tuzRaiseArgument(); ok = false;
        }
        int64_t target = 0;
        if (ok && (base > uint64_t(INT64_MAX) || __builtin_add_overflow(int64_t(base), offset, &target) || target < 0)) {
            vfsRaise(XERR_RANGE, XVFS_ERROR_OPEN, "seek", "the requested provider file position is out of range");
            ok = false;
        }
        if (ok)
            f->Position = uint64_t(target);
    }
    uint64_t at = f->Position;
    vfsUnlock(&f->Mutex);
    if (ok && position)
        *position = at;
    return ok;
}

bool cbStat(ptr state, xfileinfo *info)
{
    CallbackFile *f = callbackOf(state);
    return providerCall("file-stat", "the provider file stat callback failed without an error",
                        [&] { return f->Ops.Stat(f->State, info); });
}

bool cbResize(ptr state, uint64_t size)
{
    CallbackFile *f = callbackOf(state);
    return providerCall("resize", "the provider resize callback failed without an error",
                        [&] { return f->Ops.Resize(f->State, size); });
}

bool cbFlush(ptr state)
{
    CallbackFile *f = callbackOf(state);
    return providerCall("flush", "the provider flush callback failed without an error",
                        [&] { return f->Ops.Flush(f->State); });
}

bool cbClose(ptr state)
{
    CallbackFile *f = callbackOf(state);
    f->Ops.Close(f->State);
    if (!tuzMutexUnit(&f->Mutex))
        abort();
    vfsMountRecordRelease(f->Mount);
    tuzFree(f);
    return true;
}

}  // namespace

// Closes a provider file whose table allows it, keeping the current error.
void vfsProviderFileClose(const xvfsfile_v1 &file)
{
    if (!file.Ops || !file.State || file.Ops->Size < kVfsFileOpsSize || !file.Ops->Close)
        return;
    TuzErrorAside aside;
    file.Ops->Close(file.State);
}

bool vfsFileContractValid(const xvfsfile_v1 &file, uint32_t flags)
{
    const xvfsfileops_v1 *t = file.Ops;
    if (!t || !file.State || file.Flags != flags || file.Reserved != 0 || t->Size < kVfsFileOpsSize || t->Version != 1 ||
        t->Capabilities >= 0x100 || !t->Close)
        return false;
    const void *slots[8] = {(void *)t->Read, (void *)t->Write, (void *)t->ReadAt, (void *)t->WriteAt,
                            (void *)t->Seek, (void *)t->Stat,  (void *)t->Resize, (void *)t->Flush};
    for (int i = 0; i < 8; i++)
        if (((t->Capabilities >> i) & 1) != (slots[i] != nullptr))
            return false;
    if ((flags & XFILE_READ) && !t->Read && !t->ReadAt)
        return false;
    if ((flags & XFILE_WRITE) && !t->Write && !t->WriteAt)
        return false;
    if ((flags & XFILE_APPEND) && !t->Write && !t->Stat)
        return false;
    return true;
}

// Wraps a provider file that passed its contract; the wrapper takes the
// provider state and one new mount reference. Always consumes the file.
xfile *vfsWrapCallbackFile(const xvfsfile_v1 &file, uint32_t flags, VfsMountRecord *mount)
{
    auto *f = static_cast<CallbackFile *>(tuzCallocAt(1, sizeof(CallbackFile), TUZ_HERE));
    if (!f || !tuzMutexInit(&f->Mutex)) {
        tuzFree(f);
        vfsProviderFileClose(file);
        return nullptr;
    }
    memcpy(&f->Ops, file.Ops, kVfsFileOpsSize);
    f->Ops.Size = kVfsFileOpsSize;
    f->State = file.State;
    f->Mount = mount;
    vfsMountRecordRetain(mount);
    const xvfsfileops_v1 &o = f->Ops;
    xfilebackendops &t = f->Table;
    t.Size = XFILE_BACKEND_SIZE;
    t.Version = XFILE_BACKEND_VERSION;
    if (o.Read || o.ReadAt)
        t.Read = cbRead;
    if (o.Write || o.WriteAt)
        t.Write = cbWrite;
    if (o.ReadAt)
        t.ReadAt = cbReadAt;
    if (o.WriteAt)
        t.WriteAt = cbWriteAt;
    if (o.ReadAt || o.WriteAt || o.Seek)
        t.Seek = cbSeek;
    if (o.Stat)
        t.Stat = cbStat;
    if (o.Resize)
        t.Resize = cbResize;
    if (o.Flush)
        t.Flush = cbFlush;
    t.Close = cbClose;
    t.Caps = (t.Read ? XFILE_CAP_READ : 0) | (t.Write ? XFILE_CAP_WRITE : 0) | (t.ReadAt ? XFILE_CAP_READ_AT : 0) |
             (t.WriteAt ? XFILE_CAP_WRITE_AT : 0) | (t.Seek ? XFILE_CAP_SEEK : 0) | (t.Stat ? XFILE_CAP_STAT : 0) |
             (t.Resize ? XFILE_CAP_RESIZE : 0) | (t.Flush ? XFILE_CAP_FLUSH : 0);
    if ((flags & XFILE_APPEND) && !o.Write) {
        uint64_t size = 0;
        bool known = false;
        bool ok = providerSize(f, &size, &known);
        if (!ok || !known) {
            if (ok)
                vfsProviderRaise("open", "the provider cannot establish append position");
            TuzErrorAside aside;
            cbClose(f);
            return nullptr;
        }
        f->Position = size;
    }
    return tuzFileFromVfs(&f->Table, f, flags);
}
