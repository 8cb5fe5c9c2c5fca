/* The virtual file system namespace: canonical path checks, mount records in
 * copy-on-write snapshots, lookups that walk the mounts of one retained
 * snapshot without locks, and the whole-file read. The wrapper that turns a
 * provider's callback file into an xfile is in vfs_callback.cpp, the merged
 * directory listing in vfs_listing.cpp. */
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/vfs.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/ascii.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/vfs_internal.h"

// Mutex guards Current and LastId. Current owns one reference to its snapshot, and a published
// snapshot is replaced, not edited, so a reader that has retained it can walk it after unlocking.
struct xvfs {
    std::atomic<int32_t> Count;
    xmutex Mutex;
    VfsSnapshot *Current;
    // Highest identifier given to a published mount. It starts at 0 from the zeroed allocation, so
    // the first mount gets 1.
    uint64_t LastId;
};

// The caller's handle for one mount. It owns a reference to its record and one to the namespace,
// so Vfs and Record stay valid while the handle lives, even after an unmount.
struct xvfsmount {
    std::atomic<int32_t> Count;
    xvfs *Vfs;
    VfsMountRecord *Record;
    // Read and written under the namespace mutex. It turns false once an unmount has published a
    // snapshot without the record.
    bool Mounted;
};

// OpenNative starts at byte 56, exactly where the shorter accepted provider table ends, so
// kProviderMinSize and kProviderFullSize must change together with this layout.
static_assert(sizeof(xvfsprovider_v1) == 64 && offsetof(xvfsprovider_v1, OpenNative) == 56);
static_assert(sizeof(xvfsfileops_v1) == 88 && sizeof(xvfsdirops_v1) == 24);
static_assert(sizeof(xvfsfile_v1) == 24 && sizeof(xvfsdir_v1) == 16);

namespace {

constexpr size_t kProviderMinSize = 56;
constexpr size_t kProviderFullSize = 64;

enum class SegmentFault { None, Byte, Segment };

// Checks the '/'-separated segments of text (no leading '/'): forbidden bytes
// first over the whole text, then empty, "." and ".." segments.
SegmentFault segmentsCheck(const char *text, size_t length)
{
    // The byte scan covers the whole text before any segment is judged, so "../a\b" reports Byte
    // although its first segment is also bad.
    if (memchr(text, '\\', length) || memchr(text, 0, length))
        return SegmentFault::Byte;
    size_t start = 0;
    // The loop runs one step past the last byte so that the end of the text closes the final
    // segment like a slash does. For "a//b" the slash at index 1 closes "a", then the one at index
    // 2 closes an empty segment and yields Segment. An empty text fails the same way.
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
    // VfsSnapshot already contains the first array slot, so only count - 1 more are added, and the
    // guard keeps count 0 from wrapping around.
    size_t bytes = sizeof(VfsSnapshot) + (count ? count - 1 : 0) * sizeof(VfsMountRecord *);
    auto *s = static_cast<VfsSnapshot *>(tuzCallocAt(1, bytes, TUZ_HERE));
    if (!s)
        return nullptr;
    // The zeroed block holds no constructed atomic yet. The count starts at 1, which is the
    // caller's reference.
    new (&s->Count) std::atomic<int32_t>(1);
    s->MountCount = count;
    return s;
}

/* ---- lookups ---- */

void mountHook(ptr user) { vfsMountRecordRelease(static_cast<VfsMountRecord *>(user)); }

// Closes on a path that already reports, or is about to report, another failure. The error state
// is set aside so that the close does not replace that report.
void closeQuiet(xfile *file)
{
    TuzErrorAside aside;
    tuzClose(file);
}

// Next lets the lookup try the following mount, while Done and Fail both end it. A failing
// provider therefore hides the mounts sorted after it.
enum class Step { Next, Done, Fail };

Step openNative(VfsMountRecord *m, xstrview rel, const xfileoptions &o, xfile **out)
{
    xfile *file = nullptr;
    // Clearing first means that an error object found after the call was raised during it, which
    // is how an ERROR result without an error object is detected below.
    tuzClearError();
    int32_t r = tuzEnumRaw(m->Provider.OpenNative(m->Context, m->Case, rel, &o, &file));
    if (r == XVFS_LOOKUP_MISS) {
        // A MISS must come without a file. One that arrives anyway is closed so that it does not
        // leak, and the breach ends the lookup instead of moving on.
        if (!file)
            return Step::Next;
        closeQuiet(file);
        vfsProviderRaise("open", "a native provider returned a file on MISS");
        return Step::Fail;
    }
    if (r == XVFS_LOOKUP_ERROR) {
        if (file) {
            closeQuiet(file);
            vfsProviderRaise("open", "a native provider returned a file on ERROR");
        } else if (!tuzGetError()) {
            vfsProviderRaise("open", "the native provider returned ERROR without an error object");
        }
        return Step::Fail;
    }
    // The tests run in order and the null test comes first, so Caps and HookProc are read only
    // from a real file. HookProc must be empty because the mount's own hook goes there.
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
        vfsProviderRaise("open", message);
        return Step::Fail;
    }
    // The open file takes its own reference to the record, which mountHook gives back. The
    // provider context thus outlives an unmount for as long as the file holds it. The rejections
    // above close the file before the hook is set, so they release nothing extra.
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
        // On MISS the output must still be all zero. Comparing the raw bytes of the whole struct
        // catches a provider that filled in any part of it.
        static const xvfsfile_v1 zero{};
        if (memcmp(&file, &zero, sizeof file) == 0)
            return Step::Next;
        vfsProviderRaise("open", "a provider modified file output on MISS");
        return Step::Fail;
    }
    if (r == XVFS_LOOKUP_ERROR) {
        if (!tuzGetError())
            vfsProviderRaise("open", "the provider returned ERROR without an error object");
        return Step::Fail;
    }
    if (r != XVFS_LOOKUP_OPENED) {
        vfsProviderRaise("open", "the provider returned an unknown lookup result");
        return Step::Fail;
    }
    // Async is refused only after the provider has opened the path. If it answers MISS instead,
    // the lookup goes on and a native mount further down can still serve the request.
    if (o.Flags & XFILE_ASYNC) {
        vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "open",
                 "callback provider files do not support native async I/O");
        vfsProviderFileClose(file);
        return Step::Fail;
    }
    // The wrapper receives only files that pass this check. A rejected file was still opened by
    // the provider, so it is closed here.
    if (!vfsFileContractValid(file, o.Flags)) {
        vfsProviderRaise("open", "the provider returned an invalid file contract");
        vfsProviderFileClose(file);
        return Step::Fail;
    }
    *out = vfsWrapCallbackFile(file, o.Flags, m);
    return *out ? Step::Done : Step::Fail;
}

}  // namespace

/* ---- shared helpers ---- */

int vfsCompareBytes(const char *a, size_t an, const char *b, size_t bn)
{
    int c = memcmp(a, b, std::min(an, bn));
    if (c)
        return c;
    // When the common part is equal the shorter string sorts first, so "ab" comes before "abc".
    return an < bn ? -1 : an > bn ? 1 : 0;
}

int vfsCompareFolded(const char *a, size_t an, const char *b, size_t bn)
{
    size_t n = std::min(an, bn);
    for (size_t i = 0; i < n; i++) {
        // The unsigned casts make bytes from 0x80 up sort after ASCII, the same order memcmp gives
        // in vfsCompareBytes.
        uint8_t x = uint8_t(tuz::core::asciiLower(a[i])), y = uint8_t(tuz::core::asciiLower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return an < bn ? -1 : an > bn ? 1 : 0;
}

void vfsMountRecordRetain(VfsMountRecord *record) { vfsRetain(record->Count); }

void vfsMountRecordRelease(VfsMountRecord *record)
{
    // Only the caller that drops the last reference goes on. Holders are the mount handle, each
    // snapshot listing the record, and open files hooked to it.
    if (!record || !vfsRelease(record->Count))
        return;
    // The context is released before the record is freed because both the callback and its
    // argument are stored in the record. Errors the callback raises are set aside, since the
    // release may happen inside an unrelated call.
    if (record->Provider.ContextRelease) {
        TuzErrorAside aside;
        record->Provider.ContextRelease(record->Context);
    }
    tuzFree(record->Prefix);
    tuzFree(record);
}

void vfsSnapshotRelease(VfsSnapshot *snapshot)
{
    // A snapshot holds one reference per listed record, taken in tuzVfsSnapshotRebuild, and gives
    // them all back here.
    if (!snapshot || !vfsRelease(snapshot->Count))
        return;
    for (size_t i = 0; i < snapshot->MountCount; i++)
        vfsMountRecordRelease(snapshot->Mounts[i]);
    tuzFree(snapshot);
}

// Yes-or-no form of the relative path rules, with no path error raised here. An empty path is not
// valid, unlike in tuzVfsRelativePathCheck with allowEmpty set.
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
    // Looking one byte past the maximum is enough to tell a path of exactly the maximum length
    // from a longer one, without scanning an overlong string to its end.
    size_t n = strnlen(path, TUZ_VFS_PATH_MAX + 1);
    if (n == 0 || n > TUZ_VFS_PATH_MAX || path[0] != '/' || (n > 1 && path[n - 1] == '/') ||
        !fileUtf8Valid(path, n, nullptr)) {
        pathRaise("path", "the virtual path is not canonical UTF-8");
        return false;
    }
    // The root "/" has no segments, and segmentsCheck would reject the empty text after its slash,
    // so it is accepted here.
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
    // The limit is one byte below that of a full path, which leaves room for the leading slash
    // that a relative path lacks.
    if ((!relative && length) || length > TUZ_VFS_PATH_MAX - 1 ||
        (length && (relative[0] == '/' || relative[length - 1] == '/')) ||
        (length && !fileUtf8Valid(relative, length, nullptr))) {
        pathRaise("relative-path", "the provider path is not canonical UTF-8");
        return false;
    }
    // A null pointer gets this far only with length 0 and allowEmpty false. It becomes an empty
    // string, which segmentsCheck reports as a non-canonical segment.
    switch (segmentsCheck(relative ? relative : "", length)) {
    case SegmentFault::None: return true;
    case SegmentFault::Byte: pathRaise("relative-path", "the provider path contains a forbidden byte"); return false;
    case SegmentFault::Segment:
        pathRaise("relative-path", "the provider path contains a non-canonical segment");
        return false;
    }
    return false;
}

// Defines lookup order: longer prefix first, then higher priority, then the older mount. "/a/b" at
// priority 0 is thus asked before "/a" at priority 9. Identifiers are unique within a namespace,
// so two different mounts there do not tie.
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

// Expects a path that passed tuzVfsPathCheck. The relative result points into path without copying
// it, so it is valid only as long as path is.
bool tuzVfsMountMatch(const VfsMountRecord *m, const char *path, size_t length, xstrview *relative)
{
    size_t p = m->PrefixLength;
    // This also keeps the comparison below, which reads p bytes of path, within its length.
    if (length < p)
        return false;
    bool equal = m->Case == XVFS_CASE_ASCII_INSENSITIVE ? vfsCompareFolded(path, p, m->Prefix, p) == 0
                                                         : memcmp(path, m->Prefix, p) == 0;
    if (!equal)
        return false;
    // A one-byte prefix is the root, whose slash is itself the separator, so everything after it
    // is relative and no further slash is expected.
    if (p == 1) {
        *relative = {path + 1, length - 1};
        return true;
    }
    // The path names the mount point itself, and the provider is given an empty relative path.
    if (length == p) {
        *relative = {path + length, 0};
        return true;
    }
    // The prefix must end at a segment boundary. With prefix "/a/b", p is 4: "/a/bc" has 'c' at
    // index 4 and fails, while "/a/b/c" has a slash there and yields "c" with length 6 - 4 - 1 =
    // 1.
    if (path[p] != '/')
        return false;
    *relative = {path + p + 1, length - p - 1};
    return true;
}

VfsSnapshot *tuzVfsSnapshotAcquire(xvfs *vfs)
{
    // Loading the pointer and retaining it must happen under one lock. Otherwise a mount or
    // unmount in between could drop the last reference and free the snapshot before it is
    // retained.
    vfsLock(&vfs->Mutex);
    VfsSnapshot *s = vfs->Current;
    if (s)
        vfsRetain(s->Count);
    vfsUnlock(&vfs->Mutex);
    if (!s)
        tuzRaiseState();
    return s;
}

// Builds a new snapshot and leaves current untouched. A record passed as remove must be listed in
// current. The new snapshot takes its own reference to each record it lists, so the caller's
// reference to add remains the caller's to release.
VfsSnapshot *tuzVfsSnapshotRebuild(const VfsSnapshot *current, VfsMountRecord *add, const VfsMountRecord *remove)
{
    size_t count = 0;
    size_t have = current ? current->MountCount : 0;
    // Sized before any removal, so dropping one of three records leaves a spare slot at the end.
    // MountCount is lowered to 2 afterwards and the spare slot is not visited.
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
    // A removed record is in the current snapshot exactly once.
    TUZ_ASSERT(count == have + (add ? 1 : 0) - (remove ? 1 : 0));
    s->MountCount = count;
    // Sorting here, once per change, lets lookups walk the array front to back and take the first
    // mount that answers.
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
    // A new namespace starts with an empty snapshot, not null, because a null Current is treated
    // as a state error by mounts and lookups.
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
    // Mount handles hold references too, so teardown waits until the last handle and the last
    // direct reference are both gone.
    if (!vfs || !vfsRelease(vfs->Count))
        return;
    vfsLock(&vfs->Mutex);
    VfsSnapshot *s = vfs->Current;
    vfs->Current = nullptr;
    vfsUnlock(&vfs->Mutex);
    // Done after unlocking because releasing records can call a provider's ContextRelease, which
    // is foreign code that should not run under this mutex.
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
    // The copy has room for every field, with OpenNative zero if the caller's table was short, so
    // it is marked as full size.
    table.Size = kProviderFullSize;
    uint64_t caps = table.Capabilities;
    bool native = table.OpenNative != nullptr;
    // Context callbacks come as a pair or not at all, and each capability bit must agree with its
    // function pointer. Exactly one of Open and OpenNative must be set: if native is true, a
    // non-null Open is refused, and if it is false, a null Open is.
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
    // One test covers both failures, since copy also stays null when the record could not be
    // allocated.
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
    // From here on the record must be dropped through vfsMountRecordRelease, not a plain free, so
    // that this retain is paired with ContextRelease.
    if (table.ContextRetain)
        table.ContextRetain(context);
    auto *mount = static_cast<xvfsmount *>(tuzCallocAt(1, sizeof(xvfsmount), TUZ_HERE));
    if (!mount) {
        vfsMountRecordRelease(record);
        return nullptr;
    }
    new (&mount->Count) std::atomic<int32_t>(1);
    // The handle takes over the record's initial reference. The snapshot adds its own during the
    // rebuild.
    mount->Record = record;
    vfsLock(&vfs->Mutex);
    VfsSnapshot *old = vfs->Current;
    VfsSnapshot *fresh = nullptr;
    if (vfs->LastId == UINT64_MAX) {
        vfsRaise(XERR_RANGE, XVFS_ERROR_LIMIT, "mount", "the namespace exhausted mount identifiers");
    } else if (!old) {
        tuzRaiseState();
    } else {
        // The identifier is set before the rebuild because sorting uses it. LastId moves only
        // after success, so a failed mount does not use up a number.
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
        // The handle is freed directly because it does not hold a namespace reference yet.
        // Releasing the record then frees it and balances the context retain.
        tuzFree(mount);
        vfsMountRecordRelease(record);
        return nullptr;
    }
    // This drops the namespace's reference to the replaced snapshot. Lookups still walking it hold
    // their own and do not see the new mount.
    vfsSnapshotRelease(old);
    return mount;
}

void tuzVfsMountRef(xvfsmount *mount) { vfsRefChecked(mount); }

// Dropping the last handle does not unmount. The current snapshot keeps its reference to the
// record, so the mount goes on answering until the namespace itself is destroyed.
void tuzVfsMountDestroy(xvfsmount *mount)
{
    if (!mount || !vfsRelease(mount->Count))
        return;
    vfsMountRecordRelease(mount->Record);
    tuzVfsDestroy(mount->Vfs);
    tuzFree(mount);
}

// The handle remains valid afterwards and must still be destroyed. A repeated call finds Mounted
// false and succeeds without doing anything. Lookups that began earlier may still reach the
// provider through their older snapshot.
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
            // Without memory for the new snapshot nothing has changed: the mount stays active and
            // the call can be repeated.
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
    // A handle is returned only after its record got an identifier of at least 1, so 0 can serve
    // as the failure value.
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
    // One snapshot serves the whole walk, so mounts added or removed meanwhile do not alter it,
    // and no lock is held while a provider runs.
    VfsSnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return nullptr;
    // The walk clears the error state before each provider call. Success puts the caller's earlier
    // error back, while the failure paths skip that explicit restore.
    TuzErrorAside saved(true);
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
    VfsSnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return false;
    TuzErrorAside saved(true);
    size_t length = strlen(path);
    for (size_t i = 0; i < snap.get()->MountCount; i++) {
        VfsMountRecord *m = snap.get()->Mounts[i];
        xstrview rel;
        // A mount without Stat is passed over as if it had missed, so a mount later in the order
        // may answer for the same path.
        if (!m->Provider.Stat || !tuzVfsMountMatch(m, path, length, &rel))
            continue;
        // The provider fills a local struct, and the caller's info is written only on OPENED, so a
        // failed call leaves it unchanged.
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
            vfsProviderRaise("stat", "the provider returned an unknown lookup result");
        else if (!tuzGetError())
            vfsProviderRaise("stat", "the provider returned ERROR without an error object");
        return false;
    }
    vfsRaise(XERR_NOT_FOUND, XVFS_ERROR_NOT_FOUND, "stat", "the virtual path was not found");
    return false;
}

bytes tuzVfsReadAll(xvfs *vfs, cstr path, size_t *size) { return tuzVfsReadAllLimit(vfs, path, SIZE_MAX - 1, size); }

bytes tuzVfsReadAllLimit(xvfs *vfs, cstr path, size_t limit, size_t *size)
{
    if (!vfs || !size) {
        tuzRaiseArgument();
        return nullptr;
    }
    // Keeps capacity + 1 below from wrapping to 0.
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
        // A read may return fewer bytes than asked, so reading repeats until the buffer is full or
        // a read gives 0 bytes, which marks the end of the file.
        if (used < capacity) {
            size_t n = 0;
            ok = tuzRead(file, buffer + used, capacity - used, &n);
            if (!ok || n == 0)
                break;
            used += n;
            continue;
        }
        // A full buffer does not show whether the file has ended. Reading one byte aside settles
        // it, so a file of exactly 4096 bytes finishes without growing the buffer, and one of
        // exactly limit bytes is accepted.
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
        // Doubles up to the limit, and comparing with limit / 2 avoids overflow. With a limit of
        // 10000 the capacity goes from 4096 to 8192, and then, as 8192 is above 5000, to 10000.
        size_t grown = capacity == 0 ? 1 : capacity > limit / 2 ? limit : capacity * 2;
        auto *bigger = static_cast<uint8_t *>(tuzReallocAt(buffer, grown + 1, TUZ_HERE));
        if (!bigger) {
            ok = false;
            break;
        }
        buffer = bigger;
        capacity = grown;
        // The probed byte has already been taken from the file, so it must be stored before the
        // next read to keep the data in sequence.
        buffer[used++] = probe;
    }
    if (!ok) {
        tuzFree(buffer);
        closeQuiet(file);
        return nullptr;
    }
    // A failed close fails the whole call, even though all the data has been read.
    if (!tuzClose(file)) {
        tuzFree(buffer);
        return nullptr;
    }
    // The spare byte holds this zero, which size does not count. The caller receives the buffer
    // and has to free it, also for an empty file, where size is 0.
    buffer[used] = 0;
    *size = used;
    return buffer;
}

}  // extern "C"
