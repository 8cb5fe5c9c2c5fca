/* The disk provider: a physical directory anchored once as an xroot, served
 * through the root resolver with links refused and exact spelling, so no
 * virtual path leaves it. Opens hand back the real file; NOT_FOUND answers
 * MISS so lower mounts are asked. ASCII-insensitive mounts find each
 * component's on-disk spelling by listing and refuse ambiguous names. */
#include <tuz/memory.h>

#include <algorithm>
#include <cstring>

#include "files/file_utf8.h"
#include "files/root_internal.h"
#include "files/vfs_internal.h"

struct xvfsdisk {
    std::atomic<int32_t> Count;
    xroot *Root;
    uint32_t Access;
};

namespace {

constexpr uint32_t kExact = XROOT_RESOLVE_EXACT;
constexpr size_t kFirstCapacity = 16;

xvfsdisk *diskOf(ptr context) { return static_cast<xvfsdisk *>(context); }
void contextRetain(ptr context) { tuzVfsDiskRef(diskOf(context)); }
void contextRelease(ptr context) { tuzVfsDiskDestroy(diskOf(context)); }

bool notFound()
{
    const xerror *e = tuzGetError();
    return e && tuzErrorKind(e) == XERR_NOT_FOUND;
}

// A failure of the file system: NOT_FOUND is a MISS (error cleared).
xvfslookup missOrError()
{
    if (!notFound())
        return XVFS_LOOKUP_ERROR;
    tuzClearError();
    return XVFS_LOOKUP_MISS;
}

bool granted(const xvfsdisk *d, uint32_t bit, int32_t code, cstr operation, cstr message)
{
    if (d->Access & bit)
        return true;
    vfsRaise(XERR_PERMISSION, code, operation, message);
    return false;
}

struct Resolved {
    char *Path = nullptr;  // physical path relative to the anchor
    xfileinfo Info{};
    bool Exists = false;
    ~Resolved() { tuzFree(Path); }
};

bool foldedEqual(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (vfsFold(a[i]) != vfsFold(b[i]))
            return false;
    return true;
}

struct Spelling {
    const char *Wanted;
    size_t Length;
    char Found[256];  // names are at most 255 bytes
    int Matches;
};

bool spellVisit(ptr context, const char *name, size_t size)
{
    auto *s = static_cast<Spelling *>(context);
    if (size != s->Length || !foldedEqual(name, s->Wanted, size) || !fileUtf8Valid(name, size, nullptr))
        return true;
    if (++s->Matches == 1)
        memcpy(s->Found, name, size);
    return s->Matches < 2;
}

// The on-disk spelling of name[0, n) in the directory dir, written over name
// (ASCII folding keeps lengths): 1 found, 0 none, -1 failed.
int spell(xroot *dir, char *name, size_t n)
{
    if (n >= sizeof(Spelling::Found))
        return 0;
    Spelling s{name, n, {}, 0};
    if (!tuzRootDirScan(dir, spellVisit, &s))
        return -1;
    if (s.Matches > 1) {
        vfsRaise(XERR_EXISTS, XVFS_ERROR_OPEN, "disk-resolve", "the disk path is ambiguous under ASCII folding");
        return -1;
    }
    if (s.Matches == 1)
        memcpy(name, s.Found, n);
    return s.Matches;
}

// Rebuilds path in place with the on-disk spelling of every component.
xvfslookup spellPath(xvfsdisk *d, char *path, size_t length, bool mayMiss)
{
    xroot *nested = nullptr;
    xroot *current = d->Root;
    xvfslookup result = XVFS_LOOKUP_OPENED;
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && path[end] != '/')
            end++;
        bool last = end == length;
        int r = spell(current, path + start, end - start);
        if (r < 0) {
            result = XVFS_LOOKUP_ERROR;
            break;
        }
        if (r == 0 && !(last && mayMiss)) {
            result = XVFS_LOOKUP_MISS;
            break;
        }
        if (!last) {
            path[end] = 0;
            xroot *next = tuzRootOpenInWith(current, path + start, kExact);
            path[end] = '/';
            if (!next) {
                result = missOrError();
                break;
            }
            if (nested) {
                TuzErrorAside aside;
                tuzRootClose(nested);
            }
            current = nested = next;
        }
        start = end + 1;
    }
    if (nested) {
        TuzErrorAside aside;
        tuzRootClose(nested);
    }
    return result;
}

xvfslookup resolve(xvfsdisk *d, xvfscase caseMode, xstrview relative, bool mayMiss, Resolved *out)
{
    size_t n = relative.Size;
    out->Path = static_cast<char *>(tuzMallocAt(n + 2, TUZ_HERE));
    if (!out->Path)
        return XVFS_LOOKUP_ERROR;
    if (n)
        memcpy(out->Path, relative.Data, n);
    else
        out->Path[n++] = '.';  // the mount point itself
    out->Path[n] = 0;
    if (tuzEnumRaw(caseMode) == XVFS_CASE_ASCII_INSENSITIVE && relative.Size) {
        xvfslookup r = spellPath(d, out->Path, n, mayMiss);
        if (r != XVFS_LOOKUP_OPENED)
            return r;
    }
    if (tuzRootStatWith(d->Root, out->Path, false, &out->Info, kExact)) {
        out->Exists = true;
        return XVFS_LOOKUP_OPENED;
    }
    if (!notFound())
        return XVFS_LOOKUP_ERROR;
    tuzClearError();
    return mayMiss ? XVFS_LOOKUP_OPENED : XVFS_LOOKUP_MISS;
}

xvfslookup diskStat(ptr context, xvfscase caseMode, xstrview relative, bool, xfileinfo *info)
{
    xvfsdisk *d = diskOf(context);
    if (!granted(d, XVFS_DISK_READ, XVFS_ERROR_STAT, "disk-stat", "the disk provider does not grant read access"))
        return XVFS_LOOKUP_ERROR;
    Resolved found;
    xvfslookup r = resolve(d, caseMode, relative, false, &found);
    if (r == XVFS_LOOKUP_OPENED)
        *info = found.Info;
    return r;
}

// The failure of a regular-files-only open that found another object.
bool refusedType()
{
    const xerror *e = tuzGetError();
    return e && tuzErrorKind(e) == XERR_TYPE && tuzErrorCode(e) == XROOT_ERROR_FILE &&
           strcmp(tuzErrorDomain(e), "tuz.root") == 0;
}

xvfslookup openDirect(xvfsdisk *d, xstrview relative, const xfileoptions *options, xfile **file)
{
    char local[512];
    char *path = relative.Size < sizeof local ? local : static_cast<char *>(tuzMallocAt(relative.Size + 1, TUZ_HERE));
    if (!path)
        return XVFS_LOOKUP_ERROR;
    memcpy(path, relative.Data, relative.Size);
    path[relative.Size] = 0;
    *file = tuzRootFileOpenWith(d->Root, path, options, kExact | XROOT_RESOLVE_REGULAR);
    if (path != local)
        tuzFree(path);
    return *file ? XVFS_LOOKUP_OPENED : missOrError();
}

xvfslookup diskOpenNative(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options,
                          xfile **file)
{
    xvfsdisk *d = diskOf(context);
    uint32_t flags = options->Flags;
    if (((flags & XFILE_READ) &&
         !granted(d, XVFS_DISK_READ, XVFS_ERROR_OPEN, "disk-open", "the disk provider does not grant read access")) ||
        ((flags & kVfsWriteFlags) &&
         !granted(d, XVFS_DISK_WRITE, XVFS_ERROR_OPEN, "disk-open", "the disk provider does not grant write access")))
        return XVFS_LOOKUP_ERROR;
    if (tuzEnumRaw(caseMode) != XVFS_CASE_ASCII_INSENSITIVE && relative.Size) {
        // The common case in one walk: a regular file opens at once. Only a
        // refusal of what the name holds needs the metadata to tell a
        // directory (MISS) from another object (UNSUPPORTED).
        xvfslookup r = openDirect(d, relative, options, file);
        if (r != XVFS_LOOKUP_ERROR || !refusedType())
            return r;
        tuzClearError();
    }
    Resolved found;
    xvfslookup r = resolve(d, caseMode, relative, flags & XFILE_CREATE, &found);
    if (r != XVFS_LOOKUP_OPENED)
        return r;
    if (found.Exists && found.Info.Type == XFILE_TYPE_DIRECTORY)
        return XVFS_LOOKUP_MISS;  // a lower mount may hold a file there
    if (found.Exists && found.Info.Type != XFILE_TYPE_FILE) {
        vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_OPEN, "disk-open", "the disk provider only opens regular files");
        return XVFS_LOOKUP_ERROR;
    }
    *file = tuzRootFileOpenWith(d->Root, found.Path, options, kExact | XROOT_RESOLVE_REGULAR);
    return *file ? XVFS_LOOKUP_OPENED : missOrError();
}

/* ---- listings ---- */

struct Entry {
    char *Name;
    size_t Length;
    xfileinfo Info;
};

struct Listing {
    Entry *Items;
    size_t Count;
    size_t Capacity;
    size_t Cursor;
};

void listingFree(Listing *l)
{
    for (size_t i = 0; i < l->Count; i++)
        tuzFree(l->Items[i].Name);
    tuzFree(l->Items);
    tuzFree(l);
}

bool listingAdd(Listing *l, const xdirentry &e)
{
    if (l->Count == l->Capacity) {
        size_t cap = l->Capacity ? l->Capacity * 2 : kFirstCapacity;
        if (cap < l->Capacity || cap > SIZE_MAX / sizeof(Entry)) {
            tuzRaiseSizeOverflow();
            return false;
        }
        auto *grown = static_cast<Entry *>(tuzReallocAt(l->Items, cap * sizeof(Entry), TUZ_HERE));
        if (!grown)
            return false;
        l->Items = grown;
        l->Capacity = cap;
    }
    char *name = static_cast<char *>(tuzMemDupAt(e.Name.Data, e.Name.Size + 1, TUZ_HERE));
    if (!name)
        return false;
    l->Items[l->Count++] = {name, e.Name.Size, e.Info};
    return true;
}

// Reads the whole directory: UTF-8 names only, links refused.
bool listingFill(Listing *l, xdir *dir)
{
    xdirentry e;
    xdirnext r;
    bool ok = true;
    while (ok && (r = tuzDirNext(dir, &e)) == XDIR_NEXT_ITEM) {
        if (!(e.Flags & XDIR_ENTRY_UTF8))
            continue;
        if (e.Info.Type == XFILE_TYPE_LINK) {
            vfsRaise(XERR_PERMISSION, XVFS_ERROR_DIRECTORY, "disk-directory", "the disk provider rejects symbolic links");
            ok = false;
        } else {
            ok = listingAdd(l, e);
        }
    }
    ok = ok && r == XDIR_NEXT_END;
    if (ok)
        return tuzDirClose(dir);
    TuzErrorAside aside;
    tuzDirClose(dir);
    return false;
}

bool listingSort(Listing *l, xvfscase caseMode)
{
    Entry *first = l->Items, *last = l->Items + l->Count;
    if (tuzEnumRaw(caseMode) != XVFS_CASE_ASCII_INSENSITIVE) {
        std::sort(first, last, [](const Entry &a, const Entry &b) {
            return vfsCompareBytes(a.Name, a.Length, b.Name, b.Length) < 0;
        });
        return true;
    }
    std::sort(first, last, [](const Entry &a, const Entry &b) {
        int c = vfsCompareFolded(a.Name, a.Length, b.Name, b.Length);
        return c ? c < 0 : vfsCompareBytes(a.Name, a.Length, b.Name, b.Length) < 0;
    });
    for (size_t i = 1; i < l->Count; i++) {
        const Entry &a = l->Items[i - 1], &b = l->Items[i];
        if (vfsCompareFolded(a.Name, a.Length, b.Name, b.Length) == 0) {
            vfsRaise(XERR_EXISTS, XVFS_ERROR_DIRECTORY, "disk-directory",
                     "the physical directory has names that collide under ASCII folding");
            return false;
        }
    }
    return true;
}

bool listingNext(ptr state, xdirentry *entry, bool *end)
{
    auto *l = static_cast<Listing *>(state);
    *end = l->Cursor == l->Count;
    if (*end)
        return true;
    const Entry &e = l->Items[l->Cursor++];
    entry->Name = {e.Name, e.Length};
    entry->Info = e.Info;
    entry->Flags = XDIR_ENTRY_UTF8;
    return true;
}

void listingClose(ptr state) { listingFree(static_cast<Listing *>(state)); }

const xvfsdirops_v1 kListingOps = {
    .Size = kVfsDirOpsSize,
    .Version = TUZ_VFS_DIR_OPS_VERSION,
    .Next = listingNext,
    .Close = listingClose,
};

xvfslookup diskDirOpen(ptr context, xvfscase caseMode, xstrview relative, uint32_t, xvfsdir_v1 *out)
{
    xvfsdisk *d = diskOf(context);
    if (!granted(d, XVFS_DISK_READ, XVFS_ERROR_DIRECTORY, "disk-directory",
                 "the disk provider does not grant read access"))
        return XVFS_LOOKUP_ERROR;
    Resolved found;
    xvfslookup r = resolve(d, caseMode, relative, false, &found);
    if (r != XVFS_LOOKUP_OPENED)
        return r;
    if (found.Info.Type != XFILE_TYPE_DIRECTORY)
        return XVFS_LOOKUP_MISS;
    xdir *dir = tuzRootDirOpenWith(d->Root, found.Path, XDIR_STAT, kExact);
    if (!dir)
        return missOrError();
    auto *l = static_cast<Listing *>(tuzCallocAt(1, sizeof(Listing), TUZ_HERE));
    if (!l) {
        TuzErrorAside aside;
        tuzDirClose(dir);
        return XVFS_LOOKUP_ERROR;
    }
    if (!listingFill(l, dir) || !listingSort(l, caseMode)) {
        listingFree(l);
        return XVFS_LOOKUP_ERROR;
    }
    *out = {&kListingOps, l};
    return XVFS_LOOKUP_OPENED;
}

const xvfsprovider_v1 kDiskProvider = {
    .Size = 64,
    .Version = TUZ_VFS_PROVIDER_VERSION,
    .Capabilities = XVFS_PROVIDER_STAT | XVFS_PROVIDER_DIRECTORY | XVFS_PROVIDER_NATIVE_OPEN,
    .ContextRetain = contextRetain,
    .ContextRelease = contextRelease,
    .Open = nullptr,
    .Stat = diskStat,
    .DirOpen = diskDirOpen,
    .OpenNative = diskOpenNative,
};

}  // namespace

extern "C" {

xvfsdisk *tuzVfsDiskCreate(cstr physicalRoot, uint32_t access)
{
    if (!physicalRoot || !*physicalRoot || access == 0 || access > XVFS_DISK_ACCESS) {
        tuzRaiseArgument();
        return nullptr;
    }
    xroot *root = tuzRootOpen(physicalRoot);
    if (!root)
        return nullptr;
    auto *d = static_cast<xvfsdisk *>(tuzCallocAt(1, sizeof(xvfsdisk), TUZ_HERE));
    if (!d) {
        TuzErrorAside aside;
        tuzRootClose(root);
        return nullptr;
    }
    new (&d->Count) std::atomic<int32_t>(1);
    d->Root = root;
    d->Access = access;
    return d;
}

void tuzVfsDiskRef(xvfsdisk *disk) { vfsRefChecked(disk); }

void tuzVfsDiskDestroy(xvfsdisk *disk)
{
    if (!disk || !vfsRelease(disk->Count))
        return;
    {
        TuzErrorAside aside;  // the caller's current error survives a failed close
        tuzRootClose(disk->Root);
    }
    tuzFree(disk);
}

xvfsmount *tuzVfsDiskMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfsdisk *disk,
                           uint32_t flags)
{
    if (!vfs || !disk) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzVfsMount(vfs, prefix, priority, caseMode, &kDiskProvider, disk, flags);
}

}  // extern "C"
