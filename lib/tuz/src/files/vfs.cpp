/* The virtual file system namespace: canonical path checks, mount records in
 * copy-on-write snapshots, lookups that walk the mounts of one retained
 * snapshot without locks, the wrapper that turns a provider's callback file
 * into an xfile, the merged directory listing and the whole-file read. */
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/vfs.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/vfs_internal.h"

struct xvfs {
    std::atomic<int32_t> Count;
    xmutex Mutex;
    VfsSnapshot *Current;
    uint64_t LastId;
};

struct xvfsmount {
    std::atomic<int32_t> Count;
    xvfs *Vfs;
    VfsMountRecord *Record;
    bool Mounted;
};

static_assert(sizeof(xvfsprovider_v1) == 64 && offsetof(xvfsprovider_v1, OpenNative) == 56);
static_assert(sizeof(xvfsfileops_v1) == 88 && sizeof(xvfsdirops_v1) == 24);
static_assert(sizeof(xvfsfile_v1) == 24 && sizeof(xvfsdir_v1) == 16);

namespace {

constexpr size_t kProviderMinSize = 56;
constexpr size_t kProviderFullSize = 64;
constexpr size_t kFileOpsSize = 88;
constexpr size_t kDirOpsSize = 24;
constexpr size_t kListingMaxEntries = 8192;
constexpr size_t kListingMaxNameBytes = 8388608;
constexpr size_t kNameMax = 4096;

enum class SegmentFault { None, Byte, Segment };

// Checks the '/'-separated segments of text (no leading '/'): forbidden bytes
// first over the whole text, then empty, "." and ".." segments.
SegmentFault segmentsCheck(const char *text, size_t length)
{
    if (memchr(text, '\\', length) || memchr(text, 0, length))
        return SegmentFault::Byte;
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i < length && text[i] != '/')
            continue;
        size_t n = i - start;
        const char *s = text + start;
        if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
            return SegmentFault::Segment;
        start = i + 1;
    }
    return SegmentFault::None;
}

void pathRaise(cstr operation, cstr message) { vfsRaise(XERR_ARGUMENT, XVFS_ERROR_PATH, operation, message); }

/* ---- mount records and snapshots ---- */

VfsSnapshot *snapshotAlloc(size_t count)
{
    size_t bytes = sizeof(VfsSnapshot) + (count ? count - 1 : 0) * sizeof(VfsMountRecord *);
    auto *s = static_cast<VfsSnapshot *>(tuzCallocAt(1, bytes, TUZ_HERE));
    if (!s)
        return nullptr;
    new (&s->Count) std::atomic<int32_t>(1);
    s->MountCount = count;
    return s;
}

/* ---- the callback-file wrapper ---- */

struct CallbackFile {
    xfilebackendops Table;
    xmutex Mutex;
    xvfsfileops_v1 Ops;
    ptr State;
    VfsMountRecord *Mount;
    uint64_t Position;
};

CallbackFile *callbackOf(ptr state) { return static_cast<CallbackFile *>(state); }

void providerRaise(cstr operation, cstr message) { vfsRaise(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, operation, message); }

// Runs one provider callback with a cleared current error: on success the
// caller's error comes back; on failure the provider's error stays, or the
// substitute when it set none.
template <class Call>
bool providerCall(cstr operation, cstr message, Call call)
{
    VfsErrorSave saved;
    if (call()) {
        saved.restore();
        return true;
    }
    if (!tuzGetError())
        providerRaise(operation, message);
    return false;
}

constexpr cstr kFileCallbackFailed = "the provider file callback failed without an error";

bool countCheck(size_t count, size_t request, cstr operation)
{
    if (count <= request)
        return true;
    providerRaise(operation, "the provider reported more bytes than requested");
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

// Closes a provider file whose table allows it, keeping the current error.
void providerFileClose(const xvfsfile_v1 &file)
{
    if (!file.Ops || !file.State || file.Ops->Size < kFileOpsSize || !file.Ops->Close)
        return;
    vfsKeepingError([&] { file.Ops->Close(file.State); });
}

bool fileContractValid(const xvfsfile_v1 &file, uint32_t flags)
{
    const xvfsfileops_v1 *t = file.Ops;
    if (!t || !file.State || file.Flags != flags || file.Reserved != 0 || t->Size < kFileOpsSize || t->Version != 1 ||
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
xfile *wrapCallbackFile(const xvfsfile_v1 &file, uint32_t flags, VfsMountRecord *mount)
{
    auto *f = static_cast<CallbackFile *>(tuzCallocAt(1, sizeof(CallbackFile), TUZ_HERE));
    if (!f || !tuzMutexInit(&f->Mutex)) {
        tuzFree(f);
        providerFileClose(file);
        return nullptr;
    }
    memcpy(&f->Ops, file.Ops, kFileOpsSize);
    f->Ops.Size = kFileOpsSize;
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
                providerRaise("open", "the provider cannot establish append position");
            vfsKeepingError([&] { cbClose(f); });
            return nullptr;
        }
        f->Position = size;
    }
    return tuzFileFromVfs(&f->Table, f, flags);
}

/* ---- lookups ---- */

class SnapshotRef {
public:
    explicit SnapshotRef(VfsSnapshot *s) : s_(s) {}
    ~SnapshotRef() { vfsSnapshotRelease(s_); }
    VfsSnapshot *get() const { return s_; }
    SnapshotRef(const SnapshotRef &) = delete;
    SnapshotRef &operator=(const SnapshotRef &) = delete;

private:
    VfsSnapshot *s_;
};

void mountHook(ptr user) { vfsMountRecordRelease(static_cast<VfsMountRecord *>(user)); }

void closeQuiet(xfile *file)
{
    vfsKeepingError([&] { tuzClose(file); });
}

enum class Step { Next, Done, Fail };

Step openNative(VfsMountRecord *m, xstrview rel, const xfileoptions &o, xfile **out)
{
    xfile *file = nullptr;
    tuzClearError();
    int32_t r = tuzEnumRaw(m->Provider.OpenNative(m->Context, m->Case, rel, &o, &file));
    if (r == XVFS_LOOKUP_MISS) {
        if (!file)
            return Step::Next;
        closeQuiet(file);
        providerRaise("open", "a native provider returned a file on MISS");
        return Step::Fail;
    }
    if (r == XVFS_LOOKUP_ERROR) {
        if (file) {
            closeQuiet(file);
            providerRaise("open", "a native provider returned a file on ERROR");
        } else if (!tuzGetError()) {
            providerRaise("open", "the native provider returned ERROR without an error object");
        }
        return Step::Fail;
    }
    cstr message = nullptr;
    if (r != XVFS_LOOKUP_OPENED)
        message = "the native provider returned an unknown lookup result";
    else if (!file || file->Flags != o.Flags)
        message = "the native provider returned an invalid file contract";
    else if (!(file->Caps & XFILE_CAP_NATIVE))
        message = "the native provider returned a non-native file";
    else if (file->HookProc)
        message = "the native provider returned an already-owned file";
    if (message) {
        if (file)
            closeQuiet(file);
        providerRaise("open", message);
        return Step::Fail;
    }
    vfsMountRecordRetain(m);
    file->HookUser = m;
    file->HookProc = mountHook;
    *out = file;
    return Step::Done;
}

Step openCallback(VfsMountRecord *m, xstrview rel, const xfileoptions &o, xfile **out)
{
    xvfsfile_v1 file{};
    tuzClearError();
    int32_t r = tuzEnumRaw(m->Provider.Open(m->Context, m->Case, rel, &o, &file));
    if (r == XVFS_LOOKUP_MISS) {
        static const xvfsfile_v1 zero{};
        if (memcmp(&file, &zero, sizeof file) == 0)
            return Step::Next;
        providerRaise("open", "a provider modified file output on MISS");
        return Step::Fail;
    }
    if (r == XVFS_LOOKUP_ERROR) {
        if (!tuzGetError())
            providerRaise("open", "the provider returned ERROR without an error object");
        return Step::Fail;
    }
    if (r != XVFS_LOOKUP_OPENED) {
        providerRaise("open", "the provider returned an unknown lookup result");
        return Step::Fail;
    }
    if (o.Flags & XFILE_ASYNC) {
        vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "open",
                 "callback provider files do not support native async I/O");
        providerFileClose(file);
        return Step::Fail;
    }
    if (!fileContractValid(file, o.Flags)) {
        providerRaise("open", "the provider returned an invalid file contract");
        providerFileClose(file);
        return Step::Fail;
    }
    *out = wrapCallbackFile(file, o.Flags, m);
    return *out ? Step::Done : Step::Fail;
}

bool nameValid(const xdirentry &e)
{
    const char *n = e.Name.Data;
    size_t len = e.Name.Size;
    if (!n || len == 0 || len > kNameMax || !fileUtf8Valid(n, len, nullptr))
        return false;
    if ((len == 1 && n[0] == '.') || (len == 2 && n[0] == '.' && n[1] == '.'))
        return false;
    return !memchr(n, 0, len) && !memchr(n, '/', len) && !memchr(n, '\\', len);
}

/* ---- the merged listing ---- */

struct MergedEntry {
    char *Name;
    size_t Length;
    xfileinfo Info;
    const VfsMountRecord *Mount;
    size_t Chain;
};

struct Listing {
    MergedEntry *Entries;
    size_t Count;
    size_t Capacity;
    size_t NameBytes;
    size_t Cursor;
    VfsMountRecord **Mounts;
    size_t MountCount;
    size_t *Buckets;
    size_t BucketCount;
};

constexpr size_t kNoEntry = SIZE_MAX;

uint64_t nameHash(const char *name, size_t length)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < length; i++) {
        h ^= uint8_t(vfsFold(name[i]));
        h *= 0x100000001b3ull;
    }
    return h;
}

void listingFree(Listing *l)
{
    if (!l)
        return;
    for (size_t i = 0; i < l->Count; i++)
        tuzFree(l->Entries[i].Name);
    for (size_t i = 0; i < l->MountCount; i++)
        vfsMountRecordRelease(l->Mounts[i]);
    tuzFree(l->Entries);
    tuzFree(l->Mounts);
    tuzFree(l->Buckets);
    tuzFree(l);
}

bool rehash(Listing *l, size_t buckets)
{
    auto *b = static_cast<size_t *>(tuzMallocAt(buckets * sizeof(size_t), TUZ_HERE));
    if (!b)
        return false;
    std::fill(b, b + buckets, kNoEntry);
    for (size_t i = 0; i < l->Count; i++) {
        size_t slot = nameHash(l->Entries[i].Name, l->Entries[i].Length) & (buckets - 1);
        l->Entries[i].Chain = b[slot];
        b[slot] = i;
    }
    tuzFree(l->Buckets);
    l->Buckets = b;
    l->BucketCount = buckets;
    return true;
}

// Adds one provider entry unless an earlier mount already supplied the name.
bool listingAdd(Listing *l, const xdirentry &e, const VfsMountRecord *mount)
{
    size_t slot = nameHash(e.Name.Data, e.Name.Size) & (l->BucketCount - 1);
    for (size_t i = l->Buckets[slot]; i != kNoEntry; i = l->Entries[i].Chain) {
        const MergedEntry &c = l->Entries[i];
        if (vfsCompareFolded(c.Name, c.Length, e.Name.Data, e.Name.Size) != 0)
            continue;
        bool bothSensitive = c.Mount->Case == XVFS_CASE_SENSITIVE && mount->Case == XVFS_CASE_SENSITIVE;
        if (!bothSensitive || (c.Length == e.Name.Size && memcmp(c.Name, e.Name.Data, c.Length) == 0))
            return true;
    }
    if (l->Count + 1 > kListingMaxEntries || e.Name.Size > kListingMaxNameBytes - l->NameBytes) {
        vfsRaise(XERR_RANGE, XVFS_ERROR_LIMIT, "directory", "the materialized directory exceeds its hard limit");
        return false;
    }
    if (l->Count == l->Capacity) {
        size_t cap = l->Capacity ? l->Capacity * 2 : 16;
        auto *grown = static_cast<MergedEntry *>(tuzReallocAt(l->Entries, cap * sizeof(MergedEntry), TUZ_HERE));
        if (!grown)
            return false;
        l->Entries = grown;
        l->Capacity = cap;
    }
    char *name = static_cast<char *>(tuzMallocAt(e.Name.Size + 1, TUZ_HERE));
    if (!name)
        return false;
    memcpy(name, e.Name.Data, e.Name.Size);
    name[e.Name.Size] = 0;
    MergedEntry &n = l->Entries[l->Count];
    n = {name, e.Name.Size, e.Info, mount, l->Buckets[slot]};
    l->Buckets[slot] = l->Count++;
    l->NameBytes += e.Name.Size;
    if ((l->Count + 1) * 4 >= 3 * l->BucketCount)
        return rehash(l, l->BucketCount * 2);
    return true;
}

void providerDirClose(const xvfsdir_v1 &dir)
{
    vfsKeepingError([&] { dir.Ops->Close(dir.State); });
}

// Reads one opened provider directory to its end into the listing.
bool listingDrain(Listing *l, const xvfsdir_v1 &dir, const VfsMountRecord *mount)
{
    for (;;) {
        xdirentry e{};
        bool end = false;
        tuzClearError();
        if (!dir.Ops->Next(dir.State, &e, &end)) {
            if (!tuzGetError())
                providerRaise("directory-next", "the provider directory callback failed without an error");
            providerDirClose(dir);
            return false;
        }
        if (end) {
            tuzClearError();
            dir.Ops->Close(dir.State);
            return true;
        }
        if (!nameValid(e)) {
            providerRaise("directory-next", "the provider returned an invalid directory name");
            providerDirClose(dir);
            return false;
        }
        if (!listingAdd(l, e, mount)) {
            providerDirClose(dir);
            return false;
        }
    }
}

xdirnext listingNext(ptr state, cstr, uint32_t, xdirentry *entry)
{
    auto *l = static_cast<Listing *>(state);
    if (l->Cursor >= l->Count)
        return XDIR_NEXT_END;
    const MergedEntry &e = l->Entries[l->Cursor++];
    entry->Name = {e.Name, e.Length};
    entry->Info = e.Info;
    entry->Flags = XDIR_ENTRY_UTF8;
    return XDIR_NEXT_ITEM;
}

bool listingClose(ptr state)
{
    listingFree(static_cast<Listing *>(state));
    return true;
}

const xdirbackendops kListingOps = {
    .Size = XDIR_BACKEND_SIZE,
    .Version = XDIR_BACKEND_VERSION,
    .Virtual = 1,
    .Next = listingNext,
    .Close = listingClose,
};

bool dirContractValid(const xvfsdir_v1 &dir)
{
    return dir.Ops && dir.State && dir.Ops->Size >= kDirOpsSize && dir.Ops->Version == 1 && dir.Ops->Next &&
           dir.Ops->Close;
}

}  // namespace

/* ---- shared helpers ---- */

int vfsCompareBytes(const char *a, size_t an, const char *b, size_t bn)
{
    int c = memcmp(a, b, std::min(an, bn));
    if (c)
        return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

int vfsCompareFolded(const char *a, size_t an, const char *b, size_t bn)
{
    size_t n = std::min(an, bn);
    for (size_t i = 0; i < n; i++) {
        uint8_t x = uint8_t(vfsFold(a[i])), y = uint8_t(vfsFold(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return an < bn ? -1 : an > bn ? 1 : 0;
}

void vfsMountRecordRetain(VfsMountRecord *record) { vfsRetain(record->Count); }

void vfsMountRecordRelease(VfsMountRecord *record)
{
    if (!record || !vfsRelease(record->Count))
        return;
    if (record->Provider.ContextRelease) {
        vfsKeepingError([&] { record->Provider.ContextRelease(record->Context); });
    }
    tuzFree(record->Prefix);
    tuzFree(record);
}

void vfsSnapshotRelease(VfsSnapshot *snapshot)
{
    if (!snapshot || !vfsRelease(snapshot->Count))
        return;
    for (size_t i = 0; i < snapshot->MountCount; i++)
        vfsMountRecordRelease(snapshot->Mounts[i]);
    tuzFree(snapshot);
}

bool vfsRelativePathValid(const char *relative, size_t length)
{
    return length && length < TUZ_VFS_PATH_MAX && relative[0] != '/' && relative[length - 1] != '/' &&
           fileUtf8Valid(relative, length, nullptr) && segmentsCheck(relative, length) == SegmentFault::None;
}

extern "C" {

bool tuzVfsPathCheck(cstr path)
{
    if (!path) {
        tuzRaiseArgument();
        return false;
    }
    size_t n = strnlen(path, TUZ_VFS_PATH_MAX + 1);
    if (n == 0 || n > TUZ_VFS_PATH_MAX || path[0] != '/' || (n > 1 && path[n - 1] == '/') ||
        !fileUtf8Valid(path, n, nullptr)) {
        pathRaise("path", "the virtual path is not canonical UTF-8");
        return false;
    }
    if (n == 1)
        return true;
    switch (segmentsCheck(path + 1, n - 1)) {
    case SegmentFault::None: return true;
    case SegmentFault::Byte: pathRaise("path", "the virtual path contains a forbidden byte"); return false;
    case SegmentFault::Segment: pathRaise("path", "the virtual path contains a non-canonical segment"); return false;
    }
    return false;
}

bool tuzVfsRelativePathCheck(const char *relative, size_t length, bool allowEmpty)
{
    if (length == 0 && allowEmpty)
        return true;
    if ((!relative && length) || length > TUZ_VFS_PATH_MAX - 1 ||
        (length && (relative[0] == '/' || relative[length - 1] == '/')) ||
        (length && !fileUtf8Valid(relative, length, nullptr))) {
        pathRaise("relative-path", "the provider path is not canonical UTF-8");
        return false;
    }
    switch (segmentsCheck(relative ? relative : "", length)) {
    case SegmentFault::None: return true;
    case SegmentFault::Byte: pathRaise("relative-path", "the provider path contains a forbidden byte"); return false;
    case SegmentFault::Segment:
        pathRaise("relative-path", "the provider path contains a non-canonical segment");
        return false;
    }
    return false;
}

int tuzVfsMountCompare(const VfsMountRecord *a, const VfsMountRecord *b)
{
    if (a->PrefixLength != b->PrefixLength)
        return a->PrefixLength > b->PrefixLength ? -1 : 1;
    if (a->Priority != b->Priority)
        return a->Priority > b->Priority ? -1 : 1;
    if (a->Id != b->Id)
        return a->Id < b->Id ? -1 : 1;
    return 0;
}

bool tuzVfsMountMatch(const VfsMountRecord *m, const char *path, size_t length, xstrview *relative)
{
    size_t p = m->PrefixLength;
    if (length < p)
        return false;
    bool equal = m->Case == XVFS_CASE_ASCII_INSENSITIVE ? vfsCompareFolded(path, p, m->Prefix, p) == 0
                                                         : memcmp(path, m->Prefix, p) == 0;
    if (!equal)
        return false;
    if (p == 1) {
        *relative = {path + 1, length - 1};
        return true;
    }
    if (length == p) {
        *relative = {path + length, 0};
        return true;
    }
    if (path[p] != '/')
        return false;
    *relative = {path + p + 1, length - p - 1};
    return true;
}

VfsSnapshot *tuzVfsSnapshotAcquire(xvfs *vfs)
{
    vfsLock(&vfs->Mutex);
    VfsSnapshot *s = vfs->Current;
    if (s)
        vfsRetain(s->Count);
    vfsUnlock(&vfs->Mutex);
    if (!s)
        tuzRaiseState();
    return s;
}

VfsSnapshot *tuzVfsSnapshotRebuild(const VfsSnapshot *current, VfsMountRecord *add, const VfsMountRecord *remove)
{
    size_t count = 0;
    size_t have = current ? current->MountCount : 0;
    VfsSnapshot *s = snapshotAlloc(have + (add ? 1 : 0));
    if (!s)
        return nullptr;
    for (size_t i = 0; i < have; i++) {
        if (current->Mounts[i] == remove)
            continue;
        vfsMountRecordRetain(current->Mounts[i]);
        s->Mounts[count++] = current->Mounts[i];
    }
    if (add) {
        vfsMountRecordRetain(add);
        s->Mounts[count++] = add;
    }
    s->MountCount = count;
    std::sort(s->Mounts, s->Mounts + count,
              [](const VfsMountRecord *a, const VfsMountRecord *b) { return tuzVfsMountCompare(a, b) < 0; });
    return s;
}

/* ---- namespaces ---- */

xvfs *tuzVfsCreate(void)
{
    auto *v = static_cast<xvfs *>(tuzCallocAt(1, sizeof(xvfs), TUZ_HERE));
    if (!v)
        return nullptr;
    if (!tuzMutexInit(&v->Mutex)) {
        tuzFree(v);
        return nullptr;
    }
    v->Current = snapshotAlloc(0);
    if (!v->Current) {
        tuzMutexUnit(&v->Mutex);
        tuzFree(v);
        return nullptr;
    }
    new (&v->Count) std::atomic<int32_t>(1);
    return v;
}

void tuzVfsRef(xvfs *vfs) { vfsRefChecked(vfs); }

void tuzVfsDestroy(xvfs *vfs)
{
    if (!vfs || !vfsRelease(vfs->Count))
        return;
    vfsLock(&vfs->Mutex);
    VfsSnapshot *s = vfs->Current;
    vfs->Current = nullptr;
    vfsUnlock(&vfs->Mutex);
    vfsSnapshotRelease(s);
    if (!tuzMutexUnit(&vfs->Mutex))
        abort();
    tuzFree(vfs);
}

xvfsmount *tuzVfsMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, const xvfsprovider_v1 *provider,
                       ptr context, uint32_t flags)
{
    int32_t caseRaw = tuzEnumRaw(caseMode);
    if (!vfs || flags != 0 || (caseRaw != 0 && caseRaw != 1)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Mount argument faults, a non-canonical prefix included, all read as
    // the ARGUMENT preset.
    if (!tuzVfsPathCheck(prefix)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!provider || provider->Size < kProviderMinSize || provider->Version != TUZ_VFS_PROVIDER_VERSION) {
        tuzRaiseArgument();
        return nullptr;
    }
    // OpenNative exists only in tables of the full size; a shorter table
    // must not lend a partial pointer to it.
    xvfsprovider_v1 table{};
    memcpy(&table, provider, provider->Size >= kProviderFullSize ? kProviderFullSize : kProviderMinSize);
    table.Size = kProviderFullSize;
    uint64_t caps = table.Capabilities;
    bool native = table.OpenNative != nullptr;
    if (caps > XVFS_PROVIDER_CAPABILITIES || (!table.ContextRetain != !table.ContextRelease) ||
        ((caps & XVFS_PROVIDER_STAT) != 0) != (table.Stat != nullptr) ||
        ((caps & XVFS_PROVIDER_DIRECTORY) != 0) != (table.DirOpen != nullptr) ||
        ((caps & XVFS_PROVIDER_NATIVE_OPEN) != 0) != native || (table.Open != nullptr) == native) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t prefixLength = strlen(prefix);
    auto *record = static_cast<VfsMountRecord *>(tuzCallocAt(1, sizeof(VfsMountRecord), TUZ_HERE));
    char *copy = record ? static_cast<char *>(tuzMemDupAt(prefix, prefixLength + 1, TUZ_HERE)) : nullptr;
    if (!copy) {
        tuzFree(record);
        return nullptr;
    }
    new (&record->Count) std::atomic<int32_t>(1);
    record->Priority = priority;
    record->Case = caseMode;
    record->Prefix = copy;
    record->PrefixLength = prefixLength;
    record->Provider = table;
    record->Context = context;
    if (table.ContextRetain)
        table.ContextRetain(context);
    auto *mount = static_cast<xvfsmount *>(tuzCallocAt(1, sizeof(xvfsmount), TUZ_HERE));
    if (!mount) {
        vfsMountRecordRelease(record);
        return nullptr;
    }
    new (&mount->Count) std::atomic<int32_t>(1);
    mount->Record = record;
    vfsLock(&vfs->Mutex);
    VfsSnapshot *old = vfs->Current;
    VfsSnapshot *fresh = nullptr;
    if (vfs->LastId == UINT64_MAX) {
        vfsRaise(XERR_RANGE, XVFS_ERROR_LIMIT, "mount", "the namespace exhausted mount identifiers");
    } else if (!old) {
        tuzRaiseState();
    } else {
        record->Id = vfs->LastId + 1;
        fresh = tuzVfsSnapshotRebuild(old, record, nullptr);
    }
    if (fresh) {
        vfs->Current = fresh;
        vfs->LastId = record->Id;
        vfsRetain(vfs->Count);
        mount->Vfs = vfs;
        mount->Mounted = true;
    }
    vfsUnlock(&vfs->Mutex);
    if (!fresh) {
        tuzFree(mount);
        vfsMountRecordRelease(record);
        return nullptr;
    }
    vfsSnapshotRelease(old);
    return mount;
}

void tuzVfsMountRef(xvfsmount *mount) { vfsRefChecked(mount); }

void tuzVfsMountDestroy(xvfsmount *mount)
{
    if (!mount || !vfsRelease(mount->Count))
        return;
    vfsMountRecordRelease(mount->Record);
    tuzVfsDestroy(mount->Vfs);
    tuzFree(mount);
}

bool tuzVfsUnmount(xvfsmount *mount)
{
    if (!mount) {
        tuzRaiseArgument();
        return false;
    }
    xvfs *vfs = mount->Vfs;
    vfsLock(&vfs->Mutex);
    VfsSnapshot *old = nullptr;
    bool ok = true;
    if (mount->Mounted && vfs->Current) {
        VfsSnapshot *fresh = tuzVfsSnapshotRebuild(vfs->Current, nullptr, mount->Record);
        if (fresh) {
            old = vfs->Current;
            vfs->Current = fresh;
            mount->Mounted = false;
        } else {
            ok = false;
        }
    }
    vfsUnlock(&vfs->Mutex);
    vfsSnapshotRelease(old);
    return ok;
}

uint64_t tuzVfsMountId(const xvfsmount *mount)
{
    if (!mount) {
        tuzRaiseArgument();
        return 0;
    }
    return mount->Record->Id;
}

/* ---- lookups ---- */

xfile *tuzVfsOpen(xvfs *vfs, cstr path, const xfileoptions *options)
{
    if (!vfs) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzVfsPathCheck(path) || !tuzFileOptionsCheck(options))
        return nullptr;
    xfileoptions o;
    tuzFileOptionsInit(&o);
    if (options)
        o = *options;
    SnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return nullptr;
    VfsErrorSave saved;
    size_t length = strlen(path);
    for (size_t i = 0; i < snap.get()->MountCount; i++) {
        VfsMountRecord *m = snap.get()->Mounts[i];
        xstrview rel;
        if (!tuzVfsMountMatch(m, path, length, &rel))
            continue;
        xfile *file = nullptr;
        Step s = m->Provider.OpenNative ? openNative(m, rel, o, &file) : openCallback(m, rel, o, &file);
        if (s == Step::Fail)
            return nullptr;
        if (s == Step::Done) {
            saved.restore();
            return file;
        }
    }
    vfsRaise(XERR_NOT_FOUND, XVFS_ERROR_NOT_FOUND, "open", "the virtual path was not found");
    return nullptr;
}

bool tuzVfsStat(xvfs *vfs, cstr path, bool followLink, xfileinfo *info)
{
    if (!vfs || !info) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzVfsPathCheck(path))
        return false;
    SnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return false;
    VfsErrorSave saved;
    size_t length = strlen(path);
    for (size_t i = 0; i < snap.get()->MountCount; i++) {
        VfsMountRecord *m = snap.get()->Mounts[i];
        xstrview rel;
        if (!m->Provider.Stat || !tuzVfsMountMatch(m, path, length, &rel))
            continue;
        xfileinfo found{};
        tuzClearError();
        int32_t r = tuzEnumRaw(m->Provider.Stat(m->Context, m->Case, rel, followLink, &found));
        if (r == XVFS_LOOKUP_MISS)
            continue;
        if (r == XVFS_LOOKUP_OPENED) {
            *info = found;
            saved.restore();
            return true;
        }
        if (r != XVFS_LOOKUP_ERROR)
            providerRaise("stat", "the provider returned an unknown lookup result");
        else if (!tuzGetError())
            providerRaise("stat", "the provider returned ERROR without an error object");
        return false;
    }
    vfsRaise(XERR_NOT_FOUND, XVFS_ERROR_NOT_FOUND, "stat", "the virtual path was not found");
    return false;
}

xdir *tuzVfsDirOpen(xvfs *vfs, cstr path, uint32_t flags)
{
    if (!vfs || flags > 7 || ((flags & XDIR_FOLLOW_LINKS) && !(flags & XDIR_STAT))) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzVfsPathCheck(path))
        return nullptr;
    SnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return nullptr;
    VfsErrorSave saved;
    auto *l = static_cast<Listing *>(tuzCallocAt(1, sizeof(Listing), TUZ_HERE));
    if (!l)
        return nullptr;
    size_t mountCount = snap.get()->MountCount;
    l->Mounts = static_cast<VfsMountRecord **>(tuzCallocAt(mountCount ? mountCount : 1, sizeof(VfsMountRecord *), TUZ_HERE));
    if (!l->Mounts || !rehash(l, 16)) {
        listingFree(l);
        return nullptr;
    }
    size_t length = strlen(path);
    bool opened = false;
    for (size_t i = 0; i < mountCount; i++) {
        VfsMountRecord *m = snap.get()->Mounts[i];
        xstrview rel;
        if (!m->Provider.DirOpen || !tuzVfsMountMatch(m, path, length, &rel))
            continue;
        xvfsdir_v1 dir{};
        tuzClearError();
        int32_t r = tuzEnumRaw(m->Provider.DirOpen(m->Context, m->Case, rel, flags, &dir));
        cstr fault = nullptr;
        if (r == XVFS_LOOKUP_MISS) {
            if (!dir.Ops && !dir.State)
                continue;
            fault = "a provider modified directory output on MISS";
        } else if (r == XVFS_LOOKUP_ERROR) {
            if (!tuzGetError())
                providerRaise("directory", "the provider returned ERROR without an error object");
            listingFree(l);
            return nullptr;
        } else if (r != XVFS_LOOKUP_OPENED || !dirContractValid(dir)) {
            fault = "the provider returned an invalid directory contract";
            if (r == XVFS_LOOKUP_OPENED && dir.Ops && dir.State && dir.Ops->Size >= kDirOpsSize && dir.Ops->Close)
                providerDirClose(dir);
        }
        if (fault) {
            providerRaise("directory", fault);
            listingFree(l);
            return nullptr;
        }
        vfsMountRecordRetain(m);
        l->Mounts[l->MountCount++] = m;
        opened = true;
        if (!listingDrain(l, dir, m)) {
            listingFree(l);
            return nullptr;
        }
    }
    if (!opened) {
        listingFree(l);
        vfsRaise(XERR_NOT_FOUND, XVFS_ERROR_NOT_FOUND, "directory", "the virtual directory was not found");
        return nullptr;
    }
    tuzFree(l->Buckets);
    l->Buckets = nullptr;
    std::sort(l->Entries, l->Entries + l->Count, [](const MergedEntry &a, const MergedEntry &b) {
        return vfsCompareBytes(a.Name, a.Length, b.Name, b.Length) < 0;
    });
    xdir *dir = tuzDirFromBackend(&kListingOps, l, path, flags);
    if (dir)
        saved.restore();
    return dir;
}

bytes tuzVfsReadAll(xvfs *vfs, cstr path, size_t *size) { return tuzVfsReadAllLimit(vfs, path, SIZE_MAX - 1, size); }

bytes tuzVfsReadAllLimit(xvfs *vfs, cstr path, size_t limit, size_t *size)
{
    if (!vfs || !size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (limit == SIZE_MAX)
        limit = SIZE_MAX - 1;
    xfileoptions o{XFILE_READ, 0, XFILE_SHARE_ALL};
    xfile *file = tuzVfsOpen(vfs, path, &o);
    if (!file)
        return nullptr;
    // capacity counts data bytes; the allocation keeps one more for the zero.
    size_t capacity = std::min<size_t>(limit, 4096);
    size_t used = 0;
    auto *buffer = static_cast<uint8_t *>(tuzMallocAt(capacity + 1, TUZ_HERE));
    bool ok = buffer != nullptr;
    while (ok) {
        if (used < capacity) {
            size_t n = 0;
            ok = tuzRead(file, buffer + used, capacity - used, &n);
            if (!ok || n == 0)
                break;
            used += n;
            continue;
        }
        uint8_t probe;
        size_t n = 0;
        ok = tuzRead(file, &probe, 1, &n);
        if (!ok || n == 0)
            break;
        if (used >= limit) {
            vfsRaise(XERR_RANGE, XVFS_ERROR_LIMIT, "read-all", "the virtual file exceeds the configured limit");
            ok = false;
            break;
        }
        size_t grown = capacity == 0 ? 1 : capacity > limit / 2 ? limit : capacity * 2;
        auto *bigger = static_cast<uint8_t *>(tuzReallocAt(buffer, grown + 1, TUZ_HERE));
        if (!bigger) {
            ok = false;
            break;
        }
        buffer = bigger;
        capacity = grown;
        buffer[used++] = probe;
    }
    if (!ok) {
        tuzFree(buffer);
        closeQuiet(file);
        return nullptr;
    }
    if (!tuzClose(file)) {
        tuzFree(buffer);
        return nullptr;
    }
    buffer[used] = 0;
    *size = used;
    return buffer;
}

}  // extern "C"
