/* Application paths and files: the application directory, the one mapping
 * of host and application paths onto canonical /app virtual paths, and the
 * open, read and stat calls that go through it. Script contexts (per-thread
 * namespaces of a generation) plug in here once scripts run; until then the
 * process namespace answers. */
#include "core/host_internal.h"
#include "core/serve/script.h"

#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <atomic>
#include <cstring>

namespace {

// Filled by nuvoAppDir on first need; an empty first byte means it is not computed yet.
char g_appDir[NUVO_APPDIR_BUFFER];

constexpr cstr kDomain = "nuvo.app";

void refuse(cstr message) { tuzSetErrorInfo(XERR_ARGUMENT, kDomain, 1, message); }

// The character after the prefix must be a slash or the end, so "/app" and "/app/x" match while
// "/apple" does not.
bool isAppPath(const char *path, size_t size)
{
    return size >= 4 && memcmp(path, "/app", 4) == 0 && (size == 4 || path[4] == '/');
}

// Accepts a path below /app only when it already is canonical.
char *mapVirtual(const char *path)
{
    char *copy = tuzStrDup(path);
    if (!copy)
        return nullptr;
    // Backslashes are turned first so that the canonical check sees them as separators: "/app/a\b"
    // is accepted as "/app/a/b".
    for (char *p = copy; *p; ++p)
        if (*p == '\\')
            *p = '/';
    size_t size = strlen(copy);
    char *clean = tuzPathClean(xstrview{copy, size}, XPATH_POSIX);
    // The path is compared with its cleaned form, not replaced by it, so "/app/a/../b" is refused
    // instead of being mapped to "/app/b".
    bool ok = clean && strcmp(clean, copy) == 0 && isAppPath(clean, size);
    tuzFree(clean);
    if (!ok) {
        tuzFree(copy);
        return nullptr;
    }
    return copy;
}

// Locality is checked with the host's path rules before joining, because the host may know
// separators or forms the POSIX check in mapVirtual does not.
char *mapRelative(const char *path)
{
    if (!tuzPathIsLocal(xstrview{path, strlen(path)}, XPATH_NATIVE))
        return nullptr;
    // Joined like the rest, this would give "/app/.", which is not canonical and would be refused.
    if (strcmp(path, ".") == 0)
        return tuzStrDup("/app");
    char *joined = tuzFormat("/app/%s", path);
    if (!joined)
        return nullptr;
    char *mapped = mapVirtual(joined);
    tuzFree(joined);
    return mapped;
}

// The mapped path for a call on vfs, or null with the refusal current.
char *mapFor(xvfs *vfs, const char *root, const char *path)
{
    // A null namespace is caught here, so a non-null result also tells the callers below that vfs
    // can be used.
    if (!vfs) {
        refuse("invalid argument");
        return nullptr;
    }
    char *mapped = nuvoAppPathMap(root, path);
    if (!mapped)
        refuse("application path refused");
    return mapped;
}

// The private set: canonical paths folded to lower case (the /app mounts
// fold ASCII case), in buckets of nodes that are only ever added, so a
// connection looks a name up while a compile adds more.
struct PrivateFile {
    PrivateFile *Next;
    uint64_t Hash;
    size_t Size;
    char Path[1];
};

constexpr size_t kPrivateBuckets = 64;
std::atomic<PrivateFile *> g_private[kPrivateBuckets];
// Goes up when a name or identity is added, when the dump directory is set and when the set is
// cleared. A caller that remembers an answer can compare epochs to learn that it may be stale;
// adding a known entry leaves it alone.
std::atomic<uint64_t> g_privateEpoch{0};

char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Hashes the folded bytes, so "/app/A.txt" and "/app/a.txt" share a bucket and a hash.
uint64_t foldedHash(const char *path, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ uint8_t(fold(path[i]))) * 1099511628211ull;
    return h;
}

// Only the argument is folded during the comparison, because the stored path already is. Hash and
// size are compared first to skip most of the byte comparisons.
bool listed(const PrivateFile *node, uint64_t hash, const char *path, size_t size)
{
    for (; node; node = node->Next) {
        if (node->Hash != hash || node->Size != size)
            continue;
        size_t i = 0;
        while (i < size && fold(path[i]) == node->Path[i])
            ++i;
        if (i == size)
            return true;
    }
    return false;
}

// The same files by device and inode, so a hard or symbolic link under
// another name leads to nothing either.
struct PrivateIdentity {
    PrivateIdentity *Next;
    uint64_t Device;
    uint64_t Identity;
};

std::atomic<PrivateIdentity *> g_identities[kPrivateBuckets];

// Unsigned overflow simply wraps here. Collisions only lengthen a chain, since identityListed
// compares both full values.
uint64_t identityHash(uint64_t device, uint64_t identity)
{
    return (identity * 0x9E3779B97F4A7C15ull) ^ (device * 0xC2B2AE3D27D4EB4Full);
}

bool identityListed(const PrivateIdentity *node, uint64_t device, uint64_t identity)
{
    for (; node; node = node->Next)
        if (node->Device == device && node->Identity == identity)
            return true;
    return false;
}

// An identity of 0 counts as absent; otherwise unrelated files without one would match each other
// on the same device.
bool knownIdentity(const xfileinfo *info)
{
    return info && (info->Available & XFILE_INFO_IDENTITY) && info->Identity != 0;
}

// The crash-dump directory as a canonical /app path when it lies under the
// application directory, folded like the set; empty otherwise.
char g_dumpDirectory[NUVO_PATH_BUFFER];
// Guards the buffer above: the size is stored after the bytes, and 0 means that no directory is
// set.
std::atomic<size_t> g_dumpDirectorySize{0};

bool digits(const char *at, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (at[i] < '0' || at[i] > '9')
            return false;
    return true;
}

// crash_<pid>_<YYYYMMDD>_<HHMMSS>.dmp or .txt, in any letter case.
bool dumpName(const char *name, size_t size)
{
    // Everything but the pid takes 26 characters, so lengths 27 to 36 leave 1 to 10 digits for it.
    // For a two-digit pid the length is 28, the underscores sit at 8 and 17, the digit runs start
    // at 9 and 18, and the extension starts at 24.
    constexpr size_t kFixed = 6 + 1 + 8 + 1 + 6 + 4;
    if (size <= kFixed || size > kFixed + 10)
        return false;
    char head[6];
    for (size_t i = 0; i < 6; ++i)
        head[i] = fold(name[i]);
    const char *tail = name + size - 4;
    char ext[4] = {tail[0], fold(tail[1]), fold(tail[2]), fold(tail[3])};
    size_t pid = size - kFixed;
    return memcmp(head, "crash_", 6) == 0 && (memcmp(ext, ".dmp", 4) == 0 || memcmp(ext, ".txt", 4) == 0) &&
           digits(name + 6, pid) && name[6 + pid] == '_' && digits(name + 7 + pid, 8) && name[15 + pid] == '_' &&
           digits(name + 16 + pid, 6);
}

// Matches what lies below the directory, not the directory itself. The slash check keeps
// "/app/dumps2/x" from matching "/app/dumps".
bool inDumpDirectory(const char *path, size_t size)
{
    size_t dir = g_dumpDirectorySize.load(std::memory_order_acquire);
    if (dir == 0 || size <= dir || path[dir] != '/')
        return false;
    for (size_t i = 0; i < dir; ++i)
        if (fold(path[i]) != g_dumpDirectory[i])
            return false;
    return true;
}

}  // namespace

extern "C" {

// Returns false only when memory runs out. Information without a usable identity is accepted with
// nothing recorded, as is an identity already listed.
bool nuvoAppPrivateAddIdentity(const xfileinfo *info)
{
    if (!knownIdentity(info))
        return true;
    std::atomic<PrivateIdentity *> &bucket = g_identities[identityHash(info->Device, info->Identity) % kPrivateBuckets];
    PrivateIdentity *head = bucket.load(std::memory_order_acquire);
    if (identityListed(head, info->Device, info->Identity))
        return true;
    auto *node = static_cast<PrivateIdentity *>(tuzMalloc(sizeof(PrivateIdentity)));
    if (!node)
        return false;
    node->Device = info->Device;
    node->Identity = info->Identity;
    for (;;) {
        node->Next = head;
        // On failure head is reloaded with the current first node, so the next round links to that
        // one. The release order makes the node's fields visible to readers that load the bucket
        // with acquire.
        if (bucket.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire)) {
            g_privateEpoch.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
        if (identityListed(head, info->Device, info->Identity)) {
            tuzFree(node);
            return true;
        }
    }
}

bool nuvoAppPrivateIdentity(const xfileinfo *info)
{
    if (!knownIdentity(info))
        return false;
    uint64_t hash = identityHash(info->Device, info->Identity);
    return identityListed(g_identities[hash % kPrivateBuckets].load(std::memory_order_acquire), info->Device,
                          info->Identity);
}

// Records the file by name and by identity. A path that does not map into the application gives
// null, which nuvoAppPrivateAdd accepts, so such a file is covered by its identity alone; a file
// that does not exist yet is covered by name alone.
bool nuvoAppPrivateAddFile(const char *path)
{
    if (!path || !*path)
        return true;
    char *mapped = nuvoAppPathMap(nuvoApplicationRoot(), path);
    bool ok = nuvoAppPrivateAdd(mapped);
    tuzFree(mapped);
    // The file itself, wherever its name leads: read on disk, not through the
    // application's mounts, since a configured file may lie outside them.
    char *full = tuzPathIsAbs(path) ? tuzStrDup(path) : tuzPathJoin(nuvoAppDir(), path);
    xfileinfo info;
    bool exists = false;
    // The identity is added even when adding the name failed, because it stands first in the
    // expression.
    if (full && tuzFileStatQuiet(full, true, &exists, &info) && exists)
        ok = nuvoAppPrivateAddIdentity(&info) && ok;
    tuzFree(full);
    // A path outside the application or a missing file is no failure here, so no error from these
    // probes is left for the caller.
    tuzClearError();
    return ok;
}

// A directory that is null, empty, outside the application or too long for the buffer leaves the
// size at 0, so no directory is matched.
void nuvoAppPrivateDumpDirectory(const char *directory)
{
    char *mapped = directory && *directory ? nuvoAppPathMap(nuvoProcessRoot(), directory) : nullptr;
    size_t size = mapped ? strlen(mapped) : 0;
    g_dumpDirectorySize.store(0, std::memory_order_release);
    if (size && size < sizeof g_dumpDirectory) {
        for (size_t i = 0; i <= size; ++i)
            g_dumpDirectory[i] = fold(mapped[i]);
        g_dumpDirectorySize.store(size, std::memory_order_release);
    }
    tuzFree(mapped);
    tuzClearError();
    g_privateEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Expects a canonical /app path as nuvoAppPathMap returns it; only letter case is folded here.
// Returns false only when memory runs out.
bool nuvoAppPrivateAdd(const char *virtualPath)
{
    if (!virtualPath)
        return true;
    size_t size = strlen(virtualPath);
    uint64_t hash = foldedHash(virtualPath, size);
    std::atomic<PrivateFile *> &bucket = g_private[hash % kPrivateBuckets];
    PrivateFile *head = bucket.load(std::memory_order_acquire);
    if (listed(head, hash, virtualPath, size))
        return true;
    // The struct already counts one byte of Path, so adding size leaves space for the terminator.
    auto *node = static_cast<PrivateFile *>(tuzMalloc(sizeof(PrivateFile) + size));
    if (!node)
        return false;
    node->Hash = hash;
    node->Size = size;
    for (size_t i = 0; i < size; ++i)
        node->Path[i] = fold(virtualPath[i]);
    node->Path[size] = 0;
    for (;;) {
        node->Next = head;
        if (bucket.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire)) {
            g_privateEpoch.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
        // Another adder got in first: it may have added this very name.
        if (listed(head, hash, virtualPath, size)) {
            tuzFree(node);
            return true;
        }
    }
}

// A path is private if it is in the set, if its last component is named like a crash dump in
// whatever directory, or if it lies below the dump directory. The argument must not be null. Links
// under other names are found by nuvoAppPrivateIdentity instead, which needs the file's
// information.
bool nuvoAppPrivate(const char *virtualPath)
{
    size_t size = strlen(virtualPath);
    uint64_t hash = foldedHash(virtualPath, size);
    const char *slash = strrchr(virtualPath, '/');
    const char *name = slash ? slash + 1 : virtualPath;
    return listed(g_private[hash % kPrivateBuckets].load(std::memory_order_acquire), hash, virtualPath, size) ||
           dumpName(name, size - size_t(name - virtualPath)) || inDumpDirectory(virtualPath, size);
}

uint64_t nuvoAppPrivateEpoch(void) { return g_privateEpoch.load(std::memory_order_acquire); }

// Frees the nodes at once, so no other thread may be looking up or adding entries during the call.
// The dump directory stays set.
void nuvoAppPrivateClear(void)
{
    g_privateEpoch.fetch_add(1, std::memory_order_acq_rel);
    for (std::atomic<PrivateFile *> &bucket : g_private)
        for (PrivateFile *node = bucket.exchange(nullptr); node;) {
            PrivateFile *next = node->Next;
            tuzFree(node);
            node = next;
        }
    for (std::atomic<PrivateIdentity *> &bucket : g_identities)
        for (PrivateIdentity *node = bucket.exchange(nullptr); node;) {
            PrivateIdentity *next = node->Next;
            tuzFree(node);
            node = next;
        }
}

// An embedding host's path comes first and is asked for on each call. Otherwise the directory of
// the executable is computed once and kept; the "." fallback is not kept, so the lookup is tried
// again next time.
const char *nuvoAppDir(void)
{
    const nuvoembed *embed = nuvoEmbedCurrent();
    if (embed)
        return embed->AppPath;
    if (g_appDir[0])
        return g_appDir;
    char *exe = tuzPathExecutable();
    size_t size = exe ? strlen(exe) : 0;
    // This bound also covers the copy below, since the kept part plus its terminator is never
    // longer than the full path.
    if (size == 0 || size >= sizeof g_appDir) {
        tuzFree(exe);
        return ".";
    }
    const char *slash = strrchr(exe, '/');
    if (!slash) {
        tuzFree(exe);
        return ".";
    }
    // For "/opt/x/nuvo" the last slash is at 6, which keeps "/opt/x". An executable directly under
    // "/" keeps the slash itself, as the result would otherwise be empty.
    size_t keep = slash == exe ? 1 : size_t(slash - exe);
    memcpy(g_appDir, exe, keep);
    g_appDir[keep] = 0;
    tuzFree(exe);
    return g_appDir;
}

const char *nuvoAppPath(void) { return nuvoAppDir(); }

const char *nuvoAppPackagePath(void)
{
    const nuvoembed *embed = nuvoEmbedCurrent();
    return embed && embed->Size >= 64 ? embed->PackagePath : nullptr;
}

// Follows the same choice as nuvoApplicationRoot, so the two fit together when read on the same
// thread; a root from one source must not be paired with a namespace from the other.
xvfs *nuvoApplicationVfs(void)
{
    const nuvovfssnapshot *snapshot = nuvoScriptSnapshot();
    return snapshot ? snapshot->Vfs : nuvoProcessVfs();
}

const char *nuvoApplicationRoot(void)
{
    const nuvovfssnapshot *snapshot = nuvoScriptSnapshot();
    return snapshot ? snapshot->Root : nuvoProcessRoot();
}

// The /app test comes before the test for absolute paths, so a host path that begins with /app is
// taken as virtual. With root "/srv/site", the path "/srv/site/a.js" becomes "/app/a.js". Absolute
// host paths need an absolute root. The caller frees the result; null means refused or out of
// memory.
char *nuvoAppPathMap(const char *root, const char *path)
{
    if (!path || !*path)
        return nullptr;
    if (isAppPath(path, strlen(path)))
        return mapVirtual(path);
    if (!tuzPathIsAbs(path))
        return mapRelative(path);
    if (!root || !tuzPathIsAbs(root))
        return nullptr;
    char *relative = tuzPathRelative(xstrview{root, strlen(root)}, xstrview{path, strlen(path)}, XPATH_NATIVE);
    // mapRelative repeats the locality check, so a relative path that leads out of root is refused
    // here too.
    char *mapped = relative && *relative ? mapRelative(relative) : nullptr;
    tuzFree(relative);
    return mapped;
}

// The mapped path is needed only for the call itself and is freed on both outcomes. A refusal sets
// the error before null is returned.
xfile *nuvoVfsOpenMapped(xvfs *vfs, const char *root, const char *path, const xfileoptions *options)
{
    char *mapped = options ? mapFor(vfs, root, path) : (refuse("invalid argument"), nullptr);
    xfile *file = mapped ? tuzVfsOpen(vfs, mapped, options) : nullptr;
    tuzFree(mapped);
    return file;
}

uint8_t *nuvoVfsReadMapped(xvfs *vfs, const char *root, const char *path, size_t *size)
{
    char *mapped = mapFor(vfs, root, path);
    uint8_t *data = mapped ? tuzVfsReadAll(vfs, mapped, size) : nullptr;
    tuzFree(mapped);
    return data;
}

bool nuvoVfsStatMapped(xvfs *vfs, const char *root, const char *path, bool followLink, xfileinfo *info)
{
    char *mapped = info ? mapFor(vfs, root, path) : (refuse("invalid argument"), nullptr);
    bool ok = mapped && tuzVfsStat(vfs, mapped, followLink, info);
    tuzFree(mapped);
    return ok;
}

xfile *nuvoAppOpen(const char *path, const xfileoptions *options)
{
    return nuvoVfsOpenMapped(nuvoApplicationVfs(), nuvoApplicationRoot(), path, options);
}

uint8_t *nuvoAppReadAll(const char *path, size_t *size)
{
    return nuvoVfsReadMapped(nuvoApplicationVfs(), nuvoApplicationRoot(), path, size);
}

bool nuvoAppStat(const char *path, bool followLink, xfileinfo *info)
{
    return nuvoVfsStatMapped(nuvoApplicationVfs(), nuvoApplicationRoot(), path, followLink, info);
}

// Goes from the inside out: the mount, then its namespace, then the pack record. mount and vfs may
// each be null, so a partly finished opening can be closed here too.
void nuvoPackVfsClose(nuvoapppack *record, xvfs *vfs, xvfsmount *mount)
{
    if (mount) {
        tuzVfsUnmount(mount);
        tuzVfsMountDestroy(mount);
    }
    if (vfs)
        tuzVfsDestroy(vfs);
    nuvoAppPackClose(record);
}

}  // extern "C"
