/* The memory provider: a builder collects (path, bytes) pairs, sealing turns
 * them into the immutable tree shared with the archive provider, and the
 * sealed provider serves stat, open and listings without locks. File data
 * lives in reference-counted blobs, so open files outlive the provider. */
#include <tuz/memory.h>
#include <tuz/set.h>

#include <cstring>

#include "files/vfs_internal.h"

namespace {

struct Pending {
    char *Path;
    size_t Length;
    VfsBlob *Blob;
};

}  // namespace

struct xvfsmemory {
    std::atomic<int32_t> Count;
    bool Sealed;
    bool CaseCollision;
    Pending *Entries;
    size_t EntryCount;
    size_t Capacity;
    xset *Paths;  // xstrview of every pending path, for duplicate puts
    VfsTree Tree;
    VfsBlob **Blobs;
};

namespace {

xvfsmemory *memoryOf(ptr context) { return static_cast<xvfsmemory *>(context); }

void contextRetain(ptr context) { tuzVfsMemoryRef(memoryOf(context)); }
void contextRelease(ptr context) { tuzVfsMemoryDestroy(memoryOf(context)); }

bool sealedCheck(const xvfsmemory *m, cstr operation)
{
    if (m->Sealed)
        return true;
    vfsRaise(XERR_STATE, XVFS_ERROR_PROVIDER, operation, "the memory provider is not sealed");
    return false;
}

xvfslookup memoryStat(ptr context, xvfscase caseMode, xstrview relative, bool, xfileinfo *info)
{
    xvfsmemory *m = memoryOf(context);
    if (!sealedCheck(m, "memory-stat"))
        return XVFS_LOOKUP_ERROR;
    return vfsTreeStat(&m->Tree, caseMode, relative, info);
}

xvfslookup memoryOpen(ptr context, xvfscase caseMode, xstrview relative, const xfileoptions *options,
                      xvfsfile_v1 *file)
{
    xvfsmemory *m = memoryOf(context);
    if (!sealedCheck(m, "memory-open"))
        return XVFS_LOOKUP_ERROR;
    const VfsNode *n = vfsTreeFind(&m->Tree, caseMode, relative);
    if (!n || n->Directory)
        return XVFS_LOOKUP_MISS;
    if (options->Flags & kVfsWriteFlags) {
        vfsRaise(XERR_UNSUPPORTED, XVFS_ERROR_UNSUPPORTED, "memory-open", "the memory provider is read-only");
        return XVFS_LOOKUP_ERROR;
    }
    VfsBlob *blob = m->Blobs[n->Item];
    vfsBlobRetain(blob);
    return vfsBlobFileOpen(blob, options->Flags, "memory-seek", file) ? XVFS_LOOKUP_OPENED : XVFS_LOOKUP_ERROR;
}

xvfslookup memoryDirOpen(ptr context, xvfscase caseMode, xstrview relative, uint32_t, xvfsdir_v1 *dir)
{
    xvfsmemory *m = memoryOf(context);
    if (!sealedCheck(m, "memory-directory"))
        return XVFS_LOOKUP_ERROR;
    return vfsTreeDirOpen(&m->Tree, caseMode, relative, m, contextRetain, contextRelease, dir);
}

const xvfsprovider_v1 kMemoryProvider = {
    .Size = 64,
    .Version = TUZ_VFS_PROVIDER_VERSION,
    .Capabilities = XVFS_PROVIDER_STAT | XVFS_PROVIDER_DIRECTORY,
    .ContextRetain = contextRetain,
    .ContextRelease = contextRelease,
    .Open = memoryOpen,
    .Stat = memoryStat,
    .DirOpen = memoryDirOpen,
    .OpenNative = nullptr,
};

uint64_t pathHash(const void *item, ptr)
{
    const auto *v = static_cast<const xstrview *>(item);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < v->Size; i++)
        h = (h ^ uint8_t(v->Data[i])) * 0x100000001b3ull;
    return h;
}

bool pathEqual(const void *a, const void *b, ptr)
{
    const auto *x = static_cast<const xstrview *>(a), *y = static_cast<const xstrview *>(b);
    return x->Size == y->Size && memcmp(x->Data, y->Data, x->Size) == 0;
}

// Adds a pending entry whose data is already a runtime-heap buffer; on
// failure nothing is kept and the caller still owns data.
bool put(xvfsmemory *m, cstr path, uint8_t *data, size_t size)
{
    if (!m || !path || (!data && size)) {
        tuzRaiseArgument();
        return false;
    }
    if (m->Sealed) {
        tuzRaiseState();
        return false;
    }
    size_t length = strnlen(path, TUZ_VFS_PATH_MAX);
    if (!tuzVfsRelativePathCheck(path, length, false))
        return false;
    if (!m->Paths) {
        m->Paths = tuzSetCreate(sizeof(xstrview));
        if (!m->Paths || !tuzSetSetKeyPolicy(m->Paths, pathHash, pathEqual, nullptr)) {
            tuzSetDestroy(m->Paths);
            m->Paths = nullptr;
            return false;
        }
    }
    xstrview key{path, length};
    bool found = false;
    if (!tuzSetContains(m->Paths, &key, &found))
        return false;
    if (found) {
        vfsRaise(XERR_EXISTS, XVFS_ERROR_CREATE, "memory-put", "the memory provider path already exists");
        return false;
    }
    if (m->EntryCount == m->Capacity) {
        size_t cap = m->Capacity ? m->Capacity * 2 : 8;
        auto *grown = static_cast<Pending *>(tuzReallocAt(m->Entries, cap * sizeof(Pending), TUZ_HERE));
        if (!grown)
            return false;
        m->Entries = grown;
        m->Capacity = cap;
    }
    char *copy = static_cast<char *>(tuzMemDupAt(path, length + 1, TUZ_HERE));
    VfsBlob *blob = copy ? vfsBlobCreate(nullptr, size) : nullptr;
    key.Data = copy;
    if (!blob || !tuzSetAdd(m->Paths, &key)) {
        tuzFree(blob);
        tuzFree(copy);
        return false;
    }
    blob->Data = data;
    m->Entries[m->EntryCount++] = {copy, length, blob};
    return true;
}

}  // namespace

extern "C" {

xvfsmemory *tuzVfsMemoryCreate(void)
{
    auto *m = static_cast<xvfsmemory *>(tuzCallocAt(1, sizeof(xvfsmemory), TUZ_HERE));
    if (m)
        new (&m->Count) std::atomic<int32_t>(1);
    return m;
}

void tuzVfsMemoryRef(xvfsmemory *memory) { vfsRefChecked(memory); }

void tuzVfsMemoryDestroy(xvfsmemory *memory)
{
    if (!memory || !vfsRelease(memory->Count))
        return;
    for (size_t i = 0; i < memory->EntryCount; i++) {
        tuzFree(memory->Entries[i].Path);
        vfsBlobRelease(memory->Entries[i].Blob);
    }
    tuzFree(memory->Entries);
    tuzSetDestroy(memory->Paths);
    if (memory->Sealed) {
        // One blob per file node, in the order the paths were put.
        size_t files = 0;
        for (size_t i = 0; i < memory->Tree.Count; i++)
            files += !memory->Tree.Nodes[i].Directory;
        for (size_t i = 0; i < files; i++)
            vfsBlobRelease(memory->Blobs[i]);
    }
    tuzFree(memory->Blobs);
    vfsTreeFree(&memory->Tree);
    tuzFree(memory);
}

bool tuzVfsMemoryPutCopy(xvfsmemory *memory, cstr path, const void *data, size_t size)
{
    if (!memory || !path || (!data && size)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t *copy = nullptr;
    if (size) {
        copy = static_cast<uint8_t *>(tuzMemDupAt(data, size, TUZ_HERE));
        if (!copy)
            return false;
    }
    if (put(memory, path, copy, size))
        return true;
    tuzFree(copy);
    return false;
}

bool tuzVfsMemoryPutOwned(xvfsmemory *memory, cstr path, bytes data, size_t size)
{
    return put(memory, path, data, size);
}

bool tuzVfsMemorySeal(xvfsmemory *memory)
{
    if (!memory) {
        tuzRaiseArgument();
        return false;
    }
    if (memory->Sealed)
        return true;
    size_t count = memory->EntryCount;
    auto *items = static_cast<VfsTreeItem *>(tuzMallocAt((count ? count : 1) * sizeof(VfsTreeItem), TUZ_HERE));
    auto *blobs = items ? static_cast<VfsBlob **>(tuzMallocAt((count ? count : 1) * sizeof(VfsBlob *), TUZ_HERE))
                        : nullptr;
    if (!blobs) {
        tuzFree(items);
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        items[i] = {memory->Entries[i].Path, memory->Entries[i].Length, memory->Entries[i].Blob->Size};
        blobs[i] = memory->Entries[i].Blob;
    }
    VfsTree tree;
    bool ok = vfsTreeBuild(&tree, items, count,
                           {XERR_EXISTS, XVFS_ERROR_CREATE, "memory-seal", "a path is both a file and a directory"});
    tuzFree(items);
    if (!ok) {
        tuzFree(blobs);
        return false;
    }
    // The blob references move from the pending entries to the file nodes.
    for (size_t i = 0; i < count; i++)
        tuzFree(memory->Entries[i].Path);
    tuzFree(memory->Entries);
    memory->Entries = nullptr;
    tuzSetDestroy(memory->Paths);
    memory->Paths = nullptr;
    memory->EntryCount = memory->Capacity = 0;
    memory->Tree = tree;
    memory->Blobs = blobs;
    memory->CaseCollision = tree.CaseCollision;
    memory->Sealed = true;
    return true;
}

xvfsmount *tuzVfsMemoryMount(xvfs *vfs, cstr prefix, int32_t priority, xvfscase caseMode, xvfsmemory *memory,
                             uint32_t flags)
{
    if (!vfs || !memory) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!memory->Sealed) {
        tuzRaiseState();
        return nullptr;
    }
    if (tuzEnumRaw(caseMode) == XVFS_CASE_ASCII_INSENSITIVE && memory->CaseCollision) {
        vfsRaise(XERR_EXISTS, XVFS_ERROR_MOUNT, "memory-mount",
                 "the memory provider contains paths that collide under ASCII folding");
        return nullptr;
    }
    return tuzVfsMount(vfs, prefix, priority, caseMode, &kMemoryProvider, memory, flags);
}

}  // extern "C"
