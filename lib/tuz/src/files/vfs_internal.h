/* Internal side of the virtual file system: reference-count helpers, the
 * "tuz.vfs" raiser, the mount record and snapshot the namespace publishes,
 * and the read-only tree the memory and archive providers share (sorted node
 * table, lookups, listings and files over a reference-counted blob). */
#ifndef TUZ_VFS_INTERNAL_H
#define TUZ_VFS_INTERNAL_H

#include <tuz/sync.h>
#include <tuz/vfs.h>

#include <atomic>
#include <cstdlib>

#include "core/error_internal.h"

/* ---- reference counts ---- */

/* Counts stay in 1 ... 0x7ffffffe; retaining anything else is a use after
 * free or an overflow, and the process stops. */
inline void vfsRetain(std::atomic<int32_t> &count)
{
    int32_t v = count.load(std::memory_order_relaxed);
    do {
        if (v < 1 || v > 0x7ffffffe)
            abort();
    } while (!count.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
}

/* True when this call dropped the last reference; a dead count stays dead. */
inline bool vfsRelease(std::atomic<int32_t> &count)
{
    int32_t v = count.load(std::memory_order_relaxed);
    do {
        if (v <= 0)
            return false;
    } while (!count.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel));
    return v == 1;
}

/* NULL is the ARGUMENT preset; otherwise one more reference. */
template <class T>
inline void vfsRefChecked(T *object)
{
    if (!object) {
        tuzRaiseArgument();
        return;
    }
    vfsRetain(object->Count);
}

inline void vfsRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, "tuz.vfs", code, operation, message, nullptr);
}

/* Runtime mutexes guard only short sections; failing to take or drop one
 * means corrupted state, so the process stops. */
inline void vfsLock(xmutex *m)
{
    if (!tuzMutexLock(m))
        abort();
}

inline void vfsUnlock(xmutex *m)
{
    if (!tuzMutexUnlock(m))
        abort();
}


/* Bytewise order of two byte strings (shorter prefix first). */
int vfsCompareBytes(const char *a, size_t an, const char *b, size_t bn);
/* ASCII-folded order, without tie-break. */
int vfsCompareFolded(const char *a, size_t an, const char *b, size_t bn);

/* ---- mounts and snapshots ---- */

struct VfsMountRecord {
    std::atomic<int32_t> Count;
    uint64_t Id;
    int32_t Priority;
    xvfscase Case;
    char *Prefix;
    size_t PrefixLength;
    xvfsprovider_v1 Provider;
    ptr Context;
};

struct VfsSnapshot {
    std::atomic<int32_t> Count;
    size_t MountCount;
    VfsMountRecord *Mounts[1];
};

void vfsMountRecordRetain(VfsMountRecord *record);
void vfsMountRecordRelease(VfsMountRecord *record);
void vfsSnapshotRelease(VfsSnapshot *snapshot);

/* tuzVfsRelativePathCheck without raising (empty refused). */
bool vfsRelativePathValid(const char *relative, size_t length);

/* Holds one snapshot reference for the length of a lookup. */
class VfsSnapshotRef {
public:
    explicit VfsSnapshotRef(VfsSnapshot *s) : s_(s) {}
    ~VfsSnapshotRef() { vfsSnapshotRelease(s_); }
    VfsSnapshot *get() const { return s_; }
    VfsSnapshotRef(const VfsSnapshotRef &) = delete;
    VfsSnapshotRef &operator=(const VfsSnapshotRef &) = delete;

private:
    VfsSnapshot *s_;
};

/* ---- provider calls ---- */

constexpr size_t kVfsFileOpsSize = 88;
constexpr size_t kVfsDirOpsSize = 24;

inline void vfsProviderRaise(cstr operation, cstr message)
{
    vfsRaise(XERR_PROTOCOL, XVFS_ERROR_PROVIDER, operation, message);
}

/* The callback-file wrapper (vfs_callback.cpp). A file table passes its
 * contract when its sizes, version and capability bits agree with its slots
 * and the open flags; the wrapper takes the provider state and one new mount
 * reference and always consumes the file. */
bool vfsFileContractValid(const xvfsfile_v1 &file, uint32_t flags);
void vfsProviderFileClose(const xvfsfile_v1 &file);
xfile *vfsWrapCallbackFile(const xvfsfile_v1 &file, uint32_t flags, VfsMountRecord *mount);

TUZ_BEGIN_DECLS

int tuzVfsMountCompare(const VfsMountRecord *a, const VfsMountRecord *b);
bool tuzVfsMountMatch(const VfsMountRecord *mount, const char *path, size_t length, xstrview *relative);
VfsSnapshot *tuzVfsSnapshotAcquire(xvfs *vfs);
VfsSnapshot *tuzVfsSnapshotRebuild(const VfsSnapshot *current, VfsMountRecord *add, const VfsMountRecord *remove);

TUZ_END_DECLS

/* ---- shared read-only tree of the memory and archive providers ---- */

struct VfsBlob {
    std::atomic<int32_t> Count;
    uint8_t *Data;
    size_t Size;
};

VfsBlob *vfsBlobCreate(uint8_t *data, size_t size);
void vfsBlobRetain(VfsBlob *blob);
void vfsBlobRelease(VfsBlob *blob);

struct VfsNode {
    const char *Path;
    size_t Length;
    ptrdiff_t ParentLength;
    size_t NameOffset;
    bool Directory;
    size_t Item;
    uint64_t Size;
};

struct VfsTree {
    VfsNode *Nodes;
    VfsNode **Folded;
    size_t Count;
    char *Paths;
    bool CaseCollision;
};

struct VfsTreeItem {
    const char *Path;
    size_t Length;
    uint64_t Size;
};

/* How a conflicting file and directory path is reported. */
struct VfsTreeConflict {
    xerrkind Kind;
    int32_t Code;
    cstr Operation;
    cstr Message;
};

bool vfsTreeBuild(VfsTree *tree, const VfsTreeItem *items, size_t count, const VfsTreeConflict &conflict);
void vfsTreeFree(VfsTree *tree);
const VfsNode *vfsTreeFind(const VfsTree *tree, xvfscase caseMode, xstrview path);
void vfsTreeInfo(const VfsNode *node, xfileinfo *info);
/* The provider Stat answer over a tree: OPENED with the node's info, or MISS. */
xvfslookup vfsTreeStat(const VfsTree *tree, xvfscase caseMode, xstrview path, xfileinfo *info);

/* A listing of one directory node's children; Release(Owner) when closed. */
struct VfsTreeListing {
    const VfsTree *Tree;
    size_t *Indices;
    size_t Count;
    size_t Cursor;
    ptr Owner;
    void (*Release)(ptr owner);
};

/* MISS when the node is no directory; the listing holds one owner reference. */
xvfslookup vfsTreeDirOpen(const VfsTree *tree, xvfscase caseMode, xstrview path, ptr owner,
                          void (*retain)(ptr), void (*release)(ptr), xvfsdir_v1 *dir);

/* A read-only file over a blob: the file table and its state. */
struct VfsBlobFile {
    VfsBlob *Blob;
    uint64_t Position;
    cstr SeekTag;
};

/* Takes over one blob reference; MEMORY leaves the reference released. */
bool vfsBlobFileOpen(VfsBlob *blob, uint32_t flags, cstr seekTag, xvfsfile_v1 *file);
/* The byte range of an archive inside its source file. */
struct VfsPackRange {
    xfile *Source;
    uint64_t Offset;
    uint64_t Length;
};

TUZ_BEGIN_DECLS
/* Reads size bytes at the relative offset or fails PROTOCOL/CORRUPT with the
 * stage tag (a failing read keeps its own error). */
bool tuzVfsPackReadRange(const VfsPackRange *range, uint64_t offset, void *buffer, size_t size, cstr stage);
TUZ_END_DECLS

/* Open flags a read-only provider refuses. */
constexpr uint32_t kVfsWriteFlags = XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE | XFILE_APPEND | XFILE_EXCLUSIVE |
                                    XFILE_SYNC;

#endif
