/* The disk provider: a physical directory anchored once as an xroot, served
 * through the root resolver with links refused and exact spelling, so no
 * virtual path leaves it. Opens hand back the real file; NOT_FOUND answers
 * MISS so lower mounts are asked. ASCII-insensitive mounts find each
 * component's on-disk spelling in the directory's names and refuse ambiguous
 * ones; the names of settled directories are kept while the directory's
 * stamp is unchanged, so a lookup costs one stat per directory, no listing. */
#include <tuz/memory.h>

#include <algorithm>
#include <cstring>

#include "files/file_utf8.h"
#include "files/root_internal.h"
#include "files/vfs_internal.h"
#include "platform/clock.h"

namespace {

constexpr size_t kCacheSlots = 64;
constexpr size_t kCacheBytes = size_t(4) << 20;
// File-system clocks tick coarsely, so an entry changed within the tick of a
// stamp could leave its modification time equal: only directories modified
// longer than a tick ago are kept. Times with a fraction of a second come
// from a kernel clock tick (milliseconds); whole seconds may mean a format
// counting 1 or 2 s.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kFineSettled = kSecond / 10;
constexpr int64_t kCoarseSettled = 3 * kSecond;

struct NameRef {
    uint32_t Offset;
    uint32_t Length;
};

// The UTF-8 names of one directory in ASCII-folded order, bytewise among
// equals, valid while the directory's stamp is.
struct DirNames {
    tuzdirstamp Stamp;
    char *Path;  // the directory's on-disk path below the anchor, "" for it
    size_t PathLength;
    char *Text;
    size_t TextSize, TextCapacity;
    NameRef *Names;
    size_t Count, Capacity;
    uint64_t Used;
    bool Failed;
};

struct SpellCache {
    xmutex Mutex;
    DirNames *Slots[kCacheSlots];
    size_t Bytes;
    uint64_t Clock;
};

}  // namespace

struct xvfsdisk {
    std::atomic<int32_t> Count;
    xroot *Root;
    uint32_t Access;
    SpellCache Cache;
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

/* ---- on-disk spelling ---- */

size_t namesBytes(const DirNames *l)
{
    return sizeof(DirNames) + l->PathLength + l->TextCapacity + l->Capacity * sizeof(NameRef);
}

void namesFree(DirNames *l)
{
    if (!l)
        return;
    tuzFree(l->Path);
    tuzFree(l->Text);
    tuzFree(l->Names);
    tuzFree(l);
}

bool namesVisit(ptr context, const char *name, size_t size)
{
    auto *l = static_cast<DirNames *>(context);
    auto failed = [l] {
        l->Failed = true;
        return false;
    };
    if (!fileUtf8Valid(name, size, nullptr))
        return true;
    if (l->Count == l->Capacity) {
        size_t cap = l->Capacity ? l->Capacity * 2 : kFirstCapacity;
        auto *grown = static_cast<NameRef *>(tuzReallocAt(l->Names, cap * sizeof(NameRef), TUZ_HERE));
        if (!grown)
            return failed();
        l->Names = grown;
        l->Capacity = cap;
    }
    if (size > l->TextCapacity - l->TextSize) {
        size_t cap = std::max(l->TextCapacity * 2, l->TextSize + size + 256);
        if (cap > UINT32_MAX) {
            tuzRaiseSizeOverflow();
            return failed();
        }
        auto *grown = static_cast<char *>(tuzReallocAt(l->Text, cap, TUZ_HERE));
        if (!grown)
            return failed();
        l->Text = grown;
        l->TextCapacity = cap;
    }
    memcpy(l->Text + l->TextSize, name, size);
    l->Names[l->Count++] = {uint32_t(l->TextSize), uint32_t(size)};
    l->TextSize += size;
    return true;
}

// Lists the directory at dir (NUL-terminated, "" for the anchor) into a
// folded-order name table stamped before its first name.
DirNames *namesRead(xvfsdisk *d, const char *dir, size_t dirLength)
{
    auto *l = static_cast<DirNames *>(tuzCallocAt(1, sizeof(DirNames), TUZ_HERE));
    if (!l || !(l->Path = static_cast<char *>(tuzMemDupAt(dir, dirLength + 1, TUZ_HERE)))) {
        tuzFree(l);
        return nullptr;
    }
    l->PathLength = dirLength;
    xroot *nested = dirLength ? tuzRootOpenInWith(d->Root, dir, kExact) : d->Root;
    bool ok = nested && tuzRootDirScan(nested, namesVisit, l, &l->Stamp) && !l->Failed;
    if (nested && nested != d->Root) {
        TuzErrorAside aside;
        tuzRootClose(nested);
    }
    if (!ok) {
        namesFree(l);
        return nullptr;
    }
    const char *text = l->Text;
    std::sort(l->Names, l->Names + l->Count, [text](const NameRef &a, const NameRef &b) {
        int c = vfsCompareFolded(text + a.Offset, a.Length, text + b.Offset, b.Length);
        return c ? c < 0 : vfsCompareBytes(text + a.Offset, a.Length, text + b.Offset, b.Length) < 0;
    });
    return l;
}

// The on-disk spelling of name[0, n) among the names, written over name
// (ASCII folding keeps lengths): 1 found, 0 none, -1 ambiguous.
int namesSpell(const DirNames *l, char *name, size_t n)
{
    const char *text = l->Text;
    const NameRef *end = l->Names + l->Count;
    const NameRef *at = std::lower_bound<const NameRef *>(l->Names, end, 0, [&](const NameRef &r, int) {
        return vfsCompareFolded(text + r.Offset, r.Length, name, n) < 0;
    });
    auto matches = [&](const NameRef *r) {
        return r != end && vfsCompareFolded(text + r->Offset, r->Length, name, n) == 0;
    };
    if (!matches(at))
        return 0;
    if (matches(at + 1))
        return -1;
    memcpy(name, text + at->Offset, n);
    return 1;
}

bool stampEqual(const tuzdirstamp &a, const tuzdirstamp &b)
{
    return a.Device == b.Device && a.Identity == b.Identity && a.Modified == b.Modified && a.Changed == b.Changed;
}

DirNames **cacheSlot(SpellCache &c, const char *dir, size_t dirLength)
{
    for (DirNames *&slot : c.Slots)
        if (slot && slot->PathLength == dirLength && memcmp(slot->Path, dir, dirLength) == 0)
            return &slot;
    return nullptr;
}

// Spells name from the kept names of dir when its stamp still matches:
// 1, 0 or -1 as namesSpell, 2 when nothing valid is kept.
int cacheSpell(SpellCache &c, const char *dir, size_t dirLength, const tuzdirstamp &stamp, char *name, size_t n)
{
    DirNames *stale = nullptr;
    int r = 2;
    vfsLock(&c.Mutex);
    if (DirNames **slot = cacheSlot(c, dir, dirLength)) {
        if (stampEqual((*slot)->Stamp, stamp)) {
            (*slot)->Used = ++c.Clock;
            r = namesSpell(*slot, name, n);
        } else {
            stale = *slot;
            *slot = nullptr;
            c.Bytes -= namesBytes(stale);
        }
    }
    vfsUnlock(&c.Mutex);
    namesFree(stale);
    return r;
}

// Keeps the names, making room by dropping the least recently used; a table
// too large for the budget is not kept.
void cacheKeep(SpellCache &c, DirNames *l)
{
    size_t bytes = namesBytes(l);
    if (bytes > kCacheBytes / 4) {
        namesFree(l);
        return;
    }
    DirNames *dropped[kCacheSlots + 1];
    size_t count = 0;
    vfsLock(&c.Mutex);
    DirNames **free = cacheSlot(c, l->Path, l->PathLength);
    if (free) {
        dropped[count++] = *free;
        c.Bytes -= namesBytes(*free);
        *free = nullptr;
    }
    for (;;) {
        DirNames **oldest = nullptr;
        free = nullptr;
        for (DirNames *&slot : c.Slots) {
            if (!slot)
                free = &slot;
            else if (!oldest || slot->Used < (*oldest)->Used)
                oldest = &slot;
        }
        if (free && c.Bytes + bytes <= kCacheBytes)
            break;
        dropped[count++] = *oldest;
        c.Bytes -= namesBytes(*oldest);
        *oldest = nullptr;
    }
    l->Used = ++c.Clock;
    *free = l;
    c.Bytes += bytes;
    vfsUnlock(&c.Mutex);
    for (size_t i = 0; i < count; i++)
        namesFree(dropped[i]);
}

int64_t wallNanos()
{
    int64_t seconds;
    int32_t nanos;
    tuzPlatformWallClock(&seconds, &nanos);
    return seconds * 1000000000 + nanos;
}

bool settled(int64_t time, int64_t now)
{
    return time < now - (time % kSecond ? kFineSettled : kCoarseSettled);
}

// The on-disk spelling of the component name[0, n) of path in the directory
// path[0, at - 1) (the anchor when at is 0), written over it: 1 found,
// 0 none, -1 failed.
int spell(xvfsdisk *d, char *path, size_t at, size_t n)
{
    char *name = path + at;
    if (n > 255)
        return 0;  // longer than any name a directory holds
    size_t dirLength = at ? at - 1 : 0;
    const char *dir = at ? path : "";
    if (at)
        path[dirLength] = 0;
    int r = 2;
    tuzdirstamp stamp;
    if (tuzRootDirStamp(d->Root, dir, &stamp))
        r = cacheSpell(d->Cache, dir, dirLength, stamp, name, n);
    else
        tuzClearError();  // the listing judges what is there
    if (r == 2) {
        int64_t now = wallNanos();
        DirNames *l = namesRead(d, dir, dirLength);
        if (!l) {
            r = missOrError() == XVFS_LOOKUP_MISS ? 0 : -2;
        } else {
            r = namesSpell(l, name, n);
            if (settled(l->Stamp.Modified, now))
                cacheKeep(d->Cache, l);
            else
                namesFree(l);
        }
    }
    if (at)
        path[dirLength] = '/';
    if (r == -1)
        vfsRaise(XERR_EXISTS, XVFS_ERROR_OPEN, "disk-resolve", "the disk path is ambiguous under ASCII folding");
    return r < 0 ? -1 : r;
}

// Rebuilds path in place with the on-disk spelling of every component.
xvfslookup spellPath(xvfsdisk *d, char *path, size_t length, bool mayMiss)
{
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && path[end] != '/')
            end++;
        bool last = end == length;
        int r = spell(d, path, start, end - start);
        if (r < 0)
            return XVFS_LOOKUP_ERROR;
        if (r == 0 && !(last && mayMiss))
            return XVFS_LOOKUP_MISS;
        start = end + 1;
    }
    return XVFS_LOOKUP_OPENED;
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

// Opens relative as a regular file in one kernel walk, after spelling it on
// an ASCII-insensitive mount.
xvfslookup openDirect(xvfsdisk *d, xvfscase caseMode, xstrview relative, const xfileoptions *options, xfile **file)
{
    char local[512];
    char *path = relative.Size < sizeof local ? local : static_cast<char *>(tuzMallocAt(relative.Size + 1, TUZ_HERE));
    if (!path)
        return XVFS_LOOKUP_ERROR;
    memcpy(path, relative.Data, relative.Size);
    path[relative.Size] = 0;
    xvfslookup r = XVFS_LOOKUP_OPENED;
    if (tuzEnumRaw(caseMode) == XVFS_CASE_ASCII_INSENSITIVE)
        r = spellPath(d, path, relative.Size, false);
    if (r == XVFS_LOOKUP_OPENED) {
        *file = tuzRootFileOpenWith(d->Root, path, options, kExact | XROOT_RESOLVE_REGULAR);
        r = *file ? XVFS_LOOKUP_OPENED : missOrError();
    }
    if (path != local)
        tuzFree(path);
    return r;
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
    bool insensitive = tuzEnumRaw(caseMode) == XVFS_CASE_ASCII_INSENSITIVE;
    if (relative.Size && !(insensitive && (flags & XFILE_CREATE))) {
        // The common case in one walk: a regular file opens at once. Only a
        // refusal of what the name holds needs the metadata to tell a
        // directory (MISS) from another object (UNSUPPORTED).
        xvfslookup r = openDirect(d, caseMode, relative, options, file);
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
    if (!tuzMutexInit(&d->Cache.Mutex)) {
        TuzErrorAside aside;
        tuzRootClose(root);
        tuzFree(d);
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
    for (DirNames *l : disk->Cache.Slots)
        namesFree(l);
    tuzMutexUnit(&disk->Cache.Mutex);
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
