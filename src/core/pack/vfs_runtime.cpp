/* The process-wide VFS runtime: the application namespace whose /app joins
 * the site directory (read-only disk provider, priority 100) and the
 * appended archive (priority 0), and the SDK namespace the compiler reads.
 * One mutex guards every mount change and every snapshot; replaced mounts
 * are torn down after it is released. */
#include "core/compile/sdk_vfs.h"
#include "core/host_internal.h"

#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <cstring>

namespace {

// The single instance g_vfs counts as empty when it is all zero, which static storage gives at
// start and nuvoVfsRuntimeShutdown restores. Disk, Pack and Memory are each replaced together with
// their own mount handle.
struct VfsRuntime {
    xmutex Mutex;
    // Set only once tuzMutexInit has succeeded; shutdown and nuvoVfsSnapshotTake check it before
    // they touch Mutex.
    bool MutexReady;
    xvfs *AppVfs;
    xvfs *SdkVfs;
    xvfsmount *SdkMount;
    xvfsdisk *Disk;
    xvfsmount *DiskMount;
    // Absolute path of the mounted site directory, owned here. It is swapped in the same locked
    // step as Disk, so a snapshot gets a root that matches its disk mount.
    char *Root;
    xvfspack *Pack;
    xvfsmount *PackMount;
    uint32_t PackEntries;
    uint32_t PackFormat;
    xvfsmemory *Memory;
    xvfsmount *MemoryMount;
    // Counts the memory and archive mounts since the runtime was last zeroed. The two stamps below
    // order these mounts, which share one priority; a stamp of 0 means that kind has not been
    // mounted.
    uint64_t MountCounter;
    uint64_t MemoryStamp;
    uint64_t PackStamp;
};

VfsRuntime g_vfs;

constexpr cstr kAppPrefix = "/app";
constexpr int32_t kDiskPriority = 100;
constexpr int32_t kArchivePriority = 0;

struct RuntimeLock {
    RuntimeLock() { tuzMutexLock(&g_vfs.Mutex); }
    ~RuntimeLock() { tuzMutexUnlock(&g_vfs.Mutex); }
};

void dropMount(xvfsmount *mount)
{
    if (mount) {
        tuzVfsUnmount(mount);
        tuzVfsMountDestroy(mount);
    }
}

// The stamp of the next memory or archive mount; 0 once the counter is spent.
uint64_t nextStamp()
{
    // Wrapping round would make the newest mount look like the oldest, so the counter stops at its
    // maximum.
    if (g_vfs.MountCounter == UINT64_MAX)
        return 0;
    return ++g_vfs.MountCounter;
}

}  // namespace

extern "C" {

// Builds the mutex, the application namespace, the SDK namespace and the SDK mount in turn, each
// only if the one before succeeded, so the last handle alone tells whether all of them exist.
bool nuvoVfsRuntimeInit(void)
{
    if (g_vfs.AppVfs && g_vfs.SdkVfs)
        return true;
    // Clears whatever a partial state left behind. It also empties the private file set, so
    // private files have to be added after the first successful init.
    nuvoVfsRuntimeShutdown();
    if (!tuzMutexInit(&g_vfs.Mutex))
        return false;
    g_vfs.MutexReady = true;
    g_vfs.AppVfs = tuzVfsCreate();
    g_vfs.SdkVfs = g_vfs.AppVfs ? tuzVfsCreate() : nullptr;
    g_vfs.SdkMount = g_vfs.SdkVfs ? tuzVfsMount(g_vfs.SdkVfs, "/", 0, XVFS_CASE_ASCII_INSENSITIVE, nuvoSdkProvider(),
                                                nullptr, 0)
                                  : nullptr;
    if (!g_vfs.SdkMount) {
        nuvoVfsRuntimeShutdown();
        return false;
    }
    return true;
}

void nuvoVfsRuntimeShutdown(void)
{
    // The globals are zeroed before anything is destroyed, so the getters answer null during the
    // teardown and a second call finds no handles to free.
    VfsRuntime old = g_vfs;
    memset(&g_vfs, 0, sizeof g_vfs);
    // Mounts go first, since they refer both to the namespaces and to the providers destroyed
    // below.
    dropMount(old.DiskMount);
    dropMount(old.MemoryMount);
    dropMount(old.PackMount);
    dropMount(old.SdkMount);
    tuzFree(old.Root);
    if (old.SdkVfs)
        tuzVfsDestroy(old.SdkVfs);
    if (old.AppVfs)
        tuzVfsDestroy(old.AppVfs);
    if (old.Disk)
        tuzVfsDiskDestroy(old.Disk);
    if (old.Memory)
        tuzVfsMemoryDestroy(old.Memory);
    if (old.Pack)
        tuzVfsPackDestroy(old.Pack);
    if (old.MutexReady)
        tuzMutexUnit(&old.Mutex);
    nuvoAppPrivateClear();
}

// The new mount is built completely before the old one is touched, so a failure leaves the earlier
// site directory in place.
bool nuvoVfsMountConfigDir(const char *directory)
{
    if (!directory || !*directory || !g_vfs.AppVfs)
        return false;
    // A relative directory is resolved once, here; the disk provider and Root then share the same
    // absolute path.
    char *root = tuzPathAbs(directory);
    xvfsdisk *disk = root ? tuzVfsDiskCreate(root, XVFS_DISK_READ) : nullptr;
    xvfsmount *mount = disk ? tuzVfsDiskMount(g_vfs.AppVfs, kAppPrefix, kDiskPriority, XVFS_CASE_ASCII_INSENSITIVE,
                                              disk, 0)
                            : nullptr;
    if (!mount) {
        if (disk)
            tuzVfsDiskDestroy(disk);
        tuzFree(root);
        return false;
    }
    xvfsmount *oldMount;
    xvfsdisk *oldDisk;
    char *oldRoot;
    {
        RuntimeLock lock;
        oldMount = g_vfs.DiskMount;
        oldDisk = g_vfs.Disk;
        oldRoot = g_vfs.Root;
        g_vfs.DiskMount = mount;
        g_vfs.Disk = disk;
        g_vfs.Root = root;
    }
    dropMount(oldMount);
    if (oldDisk)
        tuzVfsDiskDestroy(oldDisk);
    tuzFree(oldRoot);
    return true;
}

// The caller keeps its own reference to the pack. The entry count and format are stored as given,
// not read from the pack.
bool nuvoVfsMountPack(xvfspack *pack, uint32_t entryCount, uint32_t format)
{
    if (!pack || (format != 1 && format != 2) || !g_vfs.AppVfs)
        return false;
    xvfsmount *oldMount;
    xvfspack *oldPack;
    {
        RuntimeLock lock;
        // Checked before mounting, so nextStamp below cannot return 0 and there is no mount to
        // undo.
        if (g_vfs.MountCounter == UINT64_MAX)
            return false;
        xvfsmount *mount =
            tuzVfsPackMount(g_vfs.AppVfs, kAppPrefix, kArchivePriority, XVFS_CASE_ASCII_INSENSITIVE, pack, 0);
        if (!mount)
            return false;
        // Taken only after the mount succeeded, so the failure paths have nothing to release. It
        // also precedes the release of the old pack, which matters when the same pack is mounted
        // again.
        tuzVfsPackRef(pack);
        oldMount = g_vfs.PackMount;
        oldPack = g_vfs.Pack;
        g_vfs.PackMount = mount;
        g_vfs.Pack = pack;
        g_vfs.PackEntries = entryCount;
        g_vfs.PackFormat = format;
        g_vfs.PackStamp = nextStamp();
    }
    dropMount(oldMount);
    if (oldPack)
        tuzVfsPackDestroy(oldPack);
    return true;
}

// Follows the same steps as nuvoVfsMountPack, with the same reference rule. Memory and archive
// occupy separate slots, so mounting one does not replace the other.
bool nuvoVfsMountMemory(xvfsmemory *memory)
{
    if (!memory || !g_vfs.AppVfs)
        return false;
    xvfsmount *oldMount;
    xvfsmemory *oldMemory;
    {
        RuntimeLock lock;
        if (g_vfs.MountCounter == UINT64_MAX)
            return false;
        xvfsmount *mount =
            tuzVfsMemoryMount(g_vfs.AppVfs, kAppPrefix, kArchivePriority, XVFS_CASE_ASCII_INSENSITIVE, memory, 0);
        if (!mount)
            return false;
        tuzVfsMemoryRef(memory);
        oldMount = g_vfs.MemoryMount;
        oldMemory = g_vfs.Memory;
        g_vfs.MemoryMount = mount;
        g_vfs.Memory = memory;
        g_vfs.MemoryStamp = nextStamp();
    }
    dropMount(oldMount);
    if (oldMemory)
        tuzVfsMemoryDestroy(oldMemory);
    return true;
}

bool nuvoVfsPackMounted(void) { return g_vfs.PackMount != nullptr; }
uint32_t nuvoVfsPackEntryCount(void) { return g_vfs.PackMount ? g_vfs.PackEntries : 0; }
uint32_t nuvoVfsPackFormat(void) { return g_vfs.PackMount ? g_vfs.PackFormat : 0; }

// Builds a separate namespace over the current providers, so a later remount in the process
// namespace does not change it. The caller releases the result with nuvoVfsSnapshotFree.
bool nuvoVfsSnapshotTake(nuvovfssnapshot *snapshot)
{
    if (!snapshot || !g_vfs.MutexReady)
        return false;
    snapshot->Vfs = nullptr;
    snapshot->Root = nullptr;
    RuntimeLock lock;
    xvfs *vfs = tuzVfsCreate();
    char *root = g_vfs.Root ? tuzStrDup(g_vfs.Root) : nullptr;
    // Having no root is valid, but failing to copy an existing one is not.
    bool ok = vfs && (!g_vfs.Root || root);
    // The mount handles are not kept: the namespace owns its mounts.
    auto mounted = [&](xvfsmount *mount) {
        if (!mount)
            return false;
        tuzVfsMountDestroy(mount);
        return true;
    };
    if (ok && g_vfs.Disk)
        ok = mounted(tuzVfsDiskMount(vfs, kAppPrefix, kDiskPriority, XVFS_CASE_ASCII_INSENSITIVE, g_vfs.Disk, 0));
    // Both mounts have the same priority, so they are repeated in the order they were made. With
    // MemoryStamp 1 and PackStamp 2, memory goes in at i = 0 and the pack at i = 1; with
    // MemoryStamp 3 the pack goes first.
    bool memoryFirst = g_vfs.MemoryStamp < g_vfs.PackStamp;
    for (int i = 0; i < 2 && ok; ++i) {
        if ((i == 0) == memoryFirst) {
            if (g_vfs.Memory)
                ok = mounted(tuzVfsMemoryMount(vfs, kAppPrefix, kArchivePriority, XVFS_CASE_ASCII_INSENSITIVE,
                                               g_vfs.Memory, 0));
        } else if (g_vfs.Pack) {
            ok = mounted(
                tuzVfsPackMount(vfs, kAppPrefix, kArchivePriority, XVFS_CASE_ASCII_INSENSITIVE, g_vfs.Pack, 0));
        }
    }
    if (!ok) {
        if (vfs)
            tuzVfsDestroy(vfs);
        tuzFree(root);
        return false;
    }
    snapshot->Vfs = vfs;
    snapshot->Root = root;
    return true;
}

// Both fields are nulled at the end, so freeing the same snapshot again finds nothing.
void nuvoVfsSnapshotFree(nuvovfssnapshot *snapshot)
{
    if (!snapshot)
        return;
    if (snapshot->Vfs)
        tuzVfsDestroy(snapshot->Vfs);
    tuzFree(snapshot->Root);
    snapshot->Vfs = nullptr;
    snapshot->Root = nullptr;
}

xvfs *nuvoSdkVfs(void) { return g_vfs.SdkVfs; }
xvfs *nuvoProcessVfs(void) { return g_vfs.AppVfs; }
// Borrowed pointer: the next successful nuvoVfsMountConfigDir or a shutdown frees the string, so
// it must not be kept across either.
const char *nuvoProcessRoot(void) { return g_vfs.Root; }

}  // extern "C"
