/* The merged directory listing of the virtual file system: every mount that
 * matches the path lists its directory in priority order, names already
 * supplied by an earlier mount are dropped (ASCII-folded unless both mounts
 * are case-sensitive), and the result is sorted bytewise and served as a
 * virtual xdir. */
#include <tuz/memory.h>
#include <tuz/vfs.h>

#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/vfs_internal.h"

namespace {

constexpr size_t kListingMaxEntries = 8192;
constexpr size_t kListingMaxNameBytes = 8388608;
constexpr size_t kNameMax = 4096;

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
        h ^= uint8_t(tuz::core::asciiLower(name[i]));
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
    TuzErrorAside aside;
    dir.Ops->Close(dir.State);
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
                vfsProviderRaise("directory-next", "the provider directory callback failed without an error");
            providerDirClose(dir);
            return false;
        }
        if (end) {
            tuzClearError();
            dir.Ops->Close(dir.State);
            return true;
        }
        if (!nameValid(e)) {
            vfsProviderRaise("directory-next", "the provider returned an invalid directory name");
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
    return dir.Ops && dir.State && dir.Ops->Size >= kVfsDirOpsSize && dir.Ops->Version == 1 && dir.Ops->Next &&
           dir.Ops->Close;
}

}  // namespace

extern "C" {

xdir *tuzVfsDirOpen(xvfs *vfs, cstr path, uint32_t flags)
{
    if (!vfs || flags > 7 || ((flags & XDIR_FOLLOW_LINKS) && !(flags & XDIR_STAT))) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!tuzVfsPathCheck(path))
        return nullptr;
    VfsSnapshotRef snap(tuzVfsSnapshotAcquire(vfs));
    if (!snap.get())
        return nullptr;
    TuzErrorAside saved(true);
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
                vfsProviderRaise("directory", "the provider returned ERROR without an error object");
            listingFree(l);
            return nullptr;
        } else if (r != XVFS_LOOKUP_OPENED || !dirContractValid(dir)) {
            fault = "the provider returned an invalid directory contract";
            if (r == XVFS_LOOKUP_OPENED && dir.Ops && dir.State && dir.Ops->Size >= kVfsDirOpsSize && dir.Ops->Close)
                providerDirClose(dir);
        }
        if (fault) {
            vfsProviderRaise("directory", fault);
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

}  // extern "C"
