/* The read-only tree behind the memory and archive providers: builds the node
 * table (root, implied directories, files) from a set of canonical paths,
 * finds nodes case-sensitively or with ASCII folding, lists a directory's
 * children in bytewise order, and serves files over reference-counted blobs. */
#include <tuz/memory.h>

#include <algorithm>
#include <cstring>

#include "files/vfs_internal.h"

namespace {

bool nodeLess(const VfsNode &a, const VfsNode &b) { return vfsCompareBytes(a.Path, a.Length, b.Path, b.Length) < 0; }

bool foldedLess(const VfsNode *a, const VfsNode *b)
{
    int c = vfsCompareFolded(a->Path, a->Length, b->Path, b->Length);
    return c ? c < 0 : nodeLess(*a, *b);
}

VfsNode makeNode(const char *path, size_t length, bool directory)
{
    VfsNode n{};
    n.Path = path;
    n.Length = length;
    n.Directory = directory;
    if (length == 0) {
        n.ParentLength = -1;
        return n;
    }
    const char *slash = static_cast<const char *>(memrchr(path, '/', length));
    n.ParentLength = slash ? slash - path : 0;
    n.NameOffset = slash ? size_t(slash - path) + 1 : 0;
    return n;
}

/* ---- listings ---- */

struct TreeListingNext {
    static bool next(ptr state, xdirentry *entry, bool *end)
    {
        auto *l = static_cast<VfsTreeListing *>(state);
        if (l->Cursor >= l->Count) {
            *end = true;
            return true;
        }
        const VfsNode &n = l->Tree->Nodes[l->Indices[l->Cursor++]];
        entry->Name = {n.Path + n.NameOffset, n.Length - n.NameOffset};
        vfsTreeInfo(&n, &entry->Info);
        entry->Flags = XDIR_ENTRY_UTF8;
        return true;
    }

    static void close(ptr state)
    {
        auto *l = static_cast<VfsTreeListing *>(state);
        l->Release(l->Owner);
        tuzFree(l->Indices);
        tuzFree(l);
    }
};

/* ---- blob files ---- */

VfsBlobFile *blobFileOf(ptr state) { return static_cast<VfsBlobFile *>(state); }

size_t blobCopy(const VfsBlob *b, uint64_t offset, void *buffer, size_t request)
{
    if (offset >= b->Size)
        return 0;
    size_t n = std::min<uint64_t>(request, b->Size - offset);
    memcpy(buffer, b->Data + offset, n);
    return n;
}

bool blobReadAt(ptr state, uint64_t offset, void *buffer, size_t request, size_t *read)
{
    *read = blobCopy(blobFileOf(state)->Blob, offset, buffer, request);
    return true;
}

bool blobRead(ptr state, void *buffer, size_t request, size_t *read)
{
    VfsBlobFile *f = blobFileOf(state);
    *read = blobCopy(f->Blob, f->Position, buffer, request);
    f->Position += *read;
    return true;
}

bool blobSeek(ptr state, int64_t offset, xseek origin, uint64_t *position)
{
    VfsBlobFile *f = blobFileOf(state);
    uint64_t base;
    switch (tuzEnumRaw(origin)) {
    case XSEEK_START: base = 0; break;
    case XSEEK_CURRENT: base = f->Position; break;
    case XSEEK_END: base = f->Blob->Size; break;
    default: tuzRaiseArgument(); return false;
    }
    int64_t at;
    if (base > uint64_t(INT64_MAX) || __builtin_add_overflow(int64_t(base), offset, &at) || at < 0) {
        vfsRaise(XERR_RANGE, XVFS_ERROR_OPEN, f->SeekTag, "the requested position is out of range");
        return false;
    }
    f->Position = uint64_t(at);
    *position = f->Position;
    return true;
}

bool blobStat(ptr state, xfileinfo *info)
{
    *info = {};
    info->Type = XFILE_TYPE_FILE;
    info->Available = XFILE_INFO_SIZE;
    info->Size = blobFileOf(state)->Blob->Size;
    return true;
}

void blobClose(ptr state)
{
    VfsBlobFile *f = blobFileOf(state);
    vfsBlobRelease(f->Blob);
    tuzFree(f);
}

const xvfsdirops_v1 kVfsTreeDirOps = {
    .Size = 24,
    .Version = TUZ_VFS_DIR_OPS_VERSION,
    .Next = TreeListingNext::next,
    .Close = TreeListingNext::close,
};

const xvfsfileops_v1 kVfsBlobFileOps = {
    .Size = 88,
    .Version = TUZ_VFS_FILE_OPS_VERSION,
    .Capabilities = XVFS_FILE_READ | XVFS_FILE_READ_AT | XVFS_FILE_SEEK | XVFS_FILE_STAT,
    .Read = blobRead,
    .Write = nullptr,
    .ReadAt = blobReadAt,
    .WriteAt = nullptr,
    .Seek = blobSeek,
    .Stat = blobStat,
    .Resize = nullptr,
    .Flush = nullptr,
    .Close = blobClose,
};

}  // namespace

VfsBlob *vfsBlobCreate(uint8_t *data, size_t size)
{
    auto *b = static_cast<VfsBlob *>(tuzMallocAt(sizeof(VfsBlob), TUZ_HERE));
    if (!b)
        return nullptr;
    new (&b->Count) std::atomic<int32_t>(1);
    b->Data = data;
    b->Size = size;
    return b;
}

void vfsBlobRetain(VfsBlob *blob) { vfsRetain(blob->Count); }

void vfsBlobRelease(VfsBlob *blob)
{
    if (!blob || !vfsRelease(blob->Count))
        return;
    tuzFree(blob->Data);
    tuzFree(blob);
}

bool vfsBlobFileOpen(VfsBlob *blob, uint32_t flags, cstr seekTag, xvfsfile_v1 *file)
{
    auto *f = static_cast<VfsBlobFile *>(tuzMallocAt(sizeof(VfsBlobFile), TUZ_HERE));
    if (!f) {
        vfsBlobRelease(blob);
        return false;
    }
    *f = {blob, 0, seekTag};
    *file = {&kVfsBlobFileOps, f, flags, 0};
    return true;
}

bool vfsTreeBuild(VfsTree *tree, const VfsTreeItem *items, size_t count, const VfsTreeConflict &conflict)
{
    *tree = {};
    size_t nodes = 1, textBytes = 0;
    for (size_t i = 0; i < count; i++) {
        size_t slashes = size_t(std::count(items[i].Path, items[i].Path + items[i].Length, '/'));
        if (!tuzSizeAddChecked(&nodes, 1) || !tuzSizeAddChecked(&nodes, slashes) ||
            !tuzSizeAddChecked(&textBytes, items[i].Length) || !tuzSizeAddChecked(&textBytes, 1)) {
            tuzRaiseSizeOverflow();
            return false;
        }
    }
    if (nodes > SIZE_MAX / sizeof(VfsNode)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *paths = static_cast<char *>(tuzMallocAt(textBytes ? textBytes : 1, TUZ_HERE));
    auto *all = paths ? static_cast<VfsNode *>(tuzMallocAt(nodes * sizeof(VfsNode), TUZ_HERE)) : nullptr;
    if (!all) {
        tuzFree(paths);
        return false;
    }
    size_t n = 0;
    char *cursor = paths;
    all[n++] = makeNode(cursor, 0, true);
    for (size_t i = 0; i < count; i++) {
        const VfsTreeItem &it = items[i];
        memcpy(cursor, it.Path, it.Length);
        cursor[it.Length] = 0;
        for (size_t k = 0; k < it.Length; k++)
            if (cursor[k] == '/')
                all[n++] = makeNode(cursor, k, true);
        VfsNode file = makeNode(cursor, it.Length, false);
        file.Item = i;
        file.Size = it.Size;
        all[n++] = file;
        cursor += it.Length + 1;
    }
    // Plain sort: nodes of one path are interchangeable for the walk below,
    // and stable_sort would take a buffer from operator new.
    std::sort(all, all + n, nodeLess);
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        if (kept && all[kept - 1].Length == all[i].Length &&
            memcmp(all[kept - 1].Path, all[i].Path, all[i].Length) == 0) {
            if (all[kept - 1].Directory && all[i].Directory)
                continue;
            tuzFree(all);
            tuzFree(paths);
            tuzRaiseErrorCause(conflict.Kind, "tuz.vfs", conflict.Code, conflict.Operation, conflict.Message, nullptr);
            return false;
        }
        all[kept++] = all[i];
    }
    auto *folded = static_cast<VfsNode **>(tuzMallocAt(kept * sizeof(VfsNode *), TUZ_HERE));
    if (!folded) {
        tuzFree(all);
        tuzFree(paths);
        return false;
    }
    for (size_t i = 0; i < kept; i++)
        folded[i] = &all[i];
    std::sort(folded, folded + kept, foldedLess);
    for (size_t i = 1; i < kept; i++)
        if (vfsCompareFolded(folded[i - 1]->Path, folded[i - 1]->Length, folded[i]->Path, folded[i]->Length) == 0)
            tree->CaseCollision = true;
    tree->Nodes = all;
    tree->Folded = folded;
    tree->Count = kept;
    tree->Paths = paths;
    return true;
}

void vfsTreeFree(VfsTree *tree)
{
    tuzFree(tree->Nodes);
    tuzFree(tree->Folded);
    tuzFree(tree->Paths);
    *tree = {};
}

const VfsNode *vfsTreeFind(const VfsTree *tree, xvfscase caseMode, xstrview path)
{
    if (caseMode == XVFS_CASE_ASCII_INSENSITIVE) {
        VfsNode **end = tree->Folded + tree->Count;
        VfsNode **at = std::lower_bound(tree->Folded, end, path, [](const VfsNode *n, xstrview p) {
            return vfsCompareFolded(n->Path, n->Length, p.Data, p.Size) < 0;
        });
        if (at != end && vfsCompareFolded((*at)->Path, (*at)->Length, path.Data, path.Size) == 0)
            return *at;
        return nullptr;
    }
    VfsNode *end = tree->Nodes + tree->Count;
    VfsNode *at = std::lower_bound(tree->Nodes, end, path, [](const VfsNode &n, xstrview p) {
        return vfsCompareBytes(n.Path, n.Length, p.Data, p.Size) < 0;
    });
    if (at != end && at->Length == path.Size && memcmp(at->Path, path.Data, path.Size) == 0)
        return at;
    return nullptr;
}

void vfsTreeInfo(const VfsNode *node, xfileinfo *info)
{
    *info = {};
    if (node->Directory) {
        info->Type = XFILE_TYPE_DIRECTORY;
        return;
    }
    info->Type = XFILE_TYPE_FILE;
    info->Available = XFILE_INFO_SIZE;
    info->Size = node->Size;
}

xvfslookup vfsTreeStat(const VfsTree *tree, xvfscase caseMode, xstrview path, xfileinfo *info)
{
    const VfsNode *n = vfsTreeFind(tree, caseMode, path);
    if (!n)
        return XVFS_LOOKUP_MISS;
    vfsTreeInfo(n, info);
    return XVFS_LOOKUP_OPENED;
}

xvfslookup vfsTreeDirOpen(const VfsTree *tree, xvfscase caseMode, xstrview path, ptr owner, void (*retain)(ptr),
                          void (*release)(ptr), xvfsdir_v1 *dir)
{
    const VfsNode *d = vfsTreeFind(tree, caseMode, path);
    if (!d || !d->Directory)
        return XVFS_LOOKUP_MISS;
    // Every descendant starts with "path/" (all nodes for the root), so they
    // form one contiguous run in bytewise order; names like "path-x" sort
    // between the directory and that run.
    size_t first = size_t(d - tree->Nodes) + 1, last;
    if (d->Length) {
        auto belowRun = [d](const VfsNode &n) {
            size_t common = std::min(n.Length, d->Length);
            int c = memcmp(n.Path, d->Path, common);
            if (c)
                return c < 0;
            if (n.Length <= d->Length)
                return true;
            return uint8_t(n.Path[d->Length]) < uint8_t('/');
        };
        VfsNode *end = tree->Nodes + tree->Count;
        first = size_t(std::partition_point(tree->Nodes + first, end, belowRun) - tree->Nodes);
        last = first;
        while (last < tree->Count && tree->Nodes[last].Length > d->Length &&
               memcmp(tree->Nodes[last].Path, d->Path, d->Length) == 0 && tree->Nodes[last].Path[d->Length] == '/')
            last++;
    } else {
        last = tree->Count;
    }
    ptrdiff_t parent = ptrdiff_t(d->Length);
    size_t count = 0;
    for (size_t i = first; i < last; i++)
        count += tree->Nodes[i].ParentLength == parent;
    auto *l = static_cast<VfsTreeListing *>(tuzCallocAt(1, sizeof(VfsTreeListing), TUZ_HERE));
    auto *indices = l ? static_cast<size_t *>(tuzMallocAt((count ? count : 1) * sizeof(size_t), TUZ_HERE)) : nullptr;
    if (!indices) {
        tuzFree(l);
        return XVFS_LOOKUP_ERROR;
    }
    for (size_t i = first, k = 0; i < last; i++)
        if (tree->Nodes[i].ParentLength == parent)
            indices[k++] = i;
    retain(owner);
    *l = {tree, indices, count, 0, owner, release};
    *dir = {&kVfsTreeDirOps, l};
    return XVFS_LOOKUP_OPENED;
}
