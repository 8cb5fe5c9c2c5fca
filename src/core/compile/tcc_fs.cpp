/* The host's compiler file system: the TCCFileSystem bound to every
 * compiler state it creates. Compiler paths route to the read-only SDK
 * namespace ("/include", "/nuvo", "/lib", "/nuvoroot") or to the
 * application namespace ("/app", "/modules", "/module-work", and paths
 * inside the application root); the script being compiled is served from
 * memory, and a path once missing misses again without a lookup. Nothing
 * behind the two namespaces is ever read. */
#include "core/compile/tcc_internal.h"

#include "core/compile/source_reader.h"

#include <tuz/environment.h>
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/spin.h>
#include <tuz/string.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Matched at a component boundary, so "/nuvo" does not claim "/nuvoroot/x" and the order of
// entries does not matter.
constexpr const char *kSdkPrefixes[] = {"/include", "/nuvo", "/lib", "/nuvoroot"};
constexpr const char *kAppPrefixes[] = {"/app", "/modules", "/module-work"};

// Atomic view of the plain Count field, which lets the context come from zeroed memory without a
// constructor. Once the context is shared, the count is touched through this view.
std::atomic_ref<int32_t> countOf(nuvotccfs *fs) { return std::atomic_ref<int32_t>(fs->Count); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Route prefixes match in any ASCII case, like the namespaces behind them.
bool underPrefix(const char *path, const char *prefix)
{
    // Only path is lowered, so prefix must already be lower case. A path shorter than the prefix
    // stops at its NUL, which differs from the prefix character.
    size_t n = 0;
    for (; prefix[n]; ++n)
        if (lower(path[n]) != prefix[n])
            return false;
    // "/lib" and "/lib/a.h" pass, "/library" does not.
    return path[n] == '\0' || path[n] == '/';
}
bool separator(char c) { return c == '/' || c == '\\'; }

// ASCII case-insensitive, "/" and backslash equal.
bool samePath(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (!(separator(*a) && separator(*b)) && lower(*a) != lower(*b))
            return false;
    // At least one string has ended here; they are equal when both have.
    return *a == *b;
}

// Clears the thread's current error, so call it before an operation whose error is still to be
// read.
bool tracing()
{
    str value = tuzEnvGet("NUVO_VFS_DEBUG");
    tuzClearError();
    bool on = value != nullptr;
    tuzFree(value);
    return on;
}

nuvotccfile *fileOf(TCCFile *file) { return reinterpret_cast<nuvotccfile *>(file); }

// The code travels in errno because the hook reads it there when a table call fails.
int fail(int code)
{
    errno = code;
    return TCC_FILE_ERROR;
}

// A miss comes in two forms, a general not-found kind or a "tuz.vfs" code somewhere in the error.
// A null error is not a miss.
bool isMiss(const xerror *error)
{
    return error && (tuzErrorKind(error) == XERR_NOT_FOUND || tuzErrorFind(error, "tuz.vfs", XVFS_ERROR_NOT_FOUND));
}

// A failed VFS call: a miss is NOT_FOUND with the error cleared, anything
// else an error with errno from the current error.
int vfsFailure()
{
    // The error is classified before it is cleared. One that is not a miss stays current for the
    // caller.
    const xerror *error = tuzGetError();
    if (!isMiss(error))
        return fail(nuvoTccFsErrno(error));
    tuzClearError();
    errno = ENOENT;
    return TCC_FILE_NOT_FOUND;
}

}  // namespace

// A node of one bucket's chain, allocated with its text in place. Path[1] already counts the NUL,
// so a name of 8 bytes needs sizeof(nuvotccmiss) + 8.
struct nuvotccmiss {
    nuvotccmiss *Next;
    uint64_t Hash;
    size_t Size;
    char Path[1];
};

namespace {

// The cast keeps bytes above 127 from sign-extending, and the product wraps modulo 2^64. Equal
// hashes do not prove equal paths, so missKnown compares the bytes as well.
uint64_t pathHash(const char *path, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ uint8_t(path[i])) * 1099511628211ull;
    return h;
}

// Scoped hold on the miss table, released on early returns too. Hashing and allocation stay
// outside it to keep the spin short.
struct MissLock {
    nuvotccfs *Fs;
    explicit MissLock(nuvotccfs *fs) : Fs(fs) { tuzSpinLock(&fs->MissLock); }
    ~MissLock() { tuzSpinUnlock(&Fs->MissLock); }
};

// Exact spelling: a mount that folds case would miss the other spellings
// too, but not every mount folds.
bool missKnown(nuvotccfs *fs, const char *path)
{
    size_t size = strlen(path);
    uint64_t hash = pathHash(path, size);
    MissLock lock(fs);
    for (const nuvotccmiss *m = fs->Misses[hash % NUVO_TCC_MISS_BUCKETS]; m; m = m->Next)
        if (m->Hash == hash && m->Size == size && memcmp(m->Path, path, size) == 0)
            return true;
    return false;
}

// Best effort: without memory the name is looked up again next time.
void missAdd(nuvotccfs *fs, const char *path)
{
    // Two threads missing the same name at once can both add it; the duplicate costs one node and
    // changes no answer. Nodes stay until the context is destroyed.
    size_t size = strlen(path);
    auto *m = static_cast<nuvotccmiss *>(tuzMalloc(sizeof(nuvotccmiss) + size));
    if (!m) {
        tuzClearError();
        return;
    }
    m->Hash = pathHash(path, size);
    m->Size = size;
    memcpy(m->Path, path, size + 1);
    MissLock lock(fs);
    // A reference to the head, so that assigning it below updates the table itself.
    nuvotccmiss *&bucket = fs->Misses[m->Hash % NUVO_TCC_MISS_BUCKETS];
    m->Next = bucket;
    bucket = m;
}

// The file behind an application name joins the private set by what it is
// on disk too; a name that opens nothing has nothing to add. False only
// without memory.
bool addIdentity(xvfs *vfs, const char *virtualPath)
{
    xfileinfo info;
    if (vfs && tuzVfsStat(vfs, virtualPath, true, &info))
        return nuvoAppPrivateAddIdentity(&info);
    tuzClearError();
    return true;
}

// The first value is the smallest size the hook's validTable accepts. The null is the context
// slot: a binder works on a copy with a context from nuvoTccFsCreate in it, since Open and Stat
// answer EINVAL without one.
constexpr TCCFileSystem kTable = {72,
                                  TCC_FILE_SYSTEM_VERSION,
                                  nullptr,
                                  nuvoTccFsRetain,
                                  nuvoTccFsRelease,
                                  nuvoTccFsOpen,
                                  nuvoTccFsRead,
                                  nuvoTccFsSeek,
                                  nuvoTccFsStat,
                                  nuvoTccFsClose};

}  // namespace

extern "C" {

const TCCFileSystem *nuvoTccFsTable(void) { return &kTable; }

// Returns a context with one reference, which the caller gives back through nuvoTccFsRelease.
// Strings and script bytes are copied, so the arguments may go away afterwards. An empty root or
// script path counts as absent, and script bytes without a path are ignored.
nuvotccfs *nuvoTccFsCreate(xvfs *appVfs, xvfs *sdkVfs, const char *root, const char *scriptPath,
                           const uint8_t *script, uint64_t size)
{
    if (size && !script) {
        errno = EINVAL;
        return nullptr;
    }
    auto *fs = static_cast<nuvotccfs *>(tuzCalloc(1, sizeof(nuvotccfs)));
    if (!fs) {
        errno = ENOMEM;
        return nullptr;
    }
    fs->Count = 1;
    tuzSpinInit(&fs->MissLock);
    bool ok = true;
    if (root && *root)
        ok = (fs->Root = tuzStrDup(root)) != nullptr;
    if (ok && scriptPath && *scriptPath)
        ok = (fs->ScriptPath = tuzStrDup(scriptPath)) != nullptr;
    // With a path but size 0, Script stays null and the file is served as empty.
    if (ok && fs->ScriptPath && size) {
        fs->Script = static_cast<uint8_t *>(tuzMalloc(size_t(size)));
        ok = fs->Script != nullptr;
        if (ok)
            memcpy(fs->Script, script, size_t(size));
        fs->ScriptSize = size;
    }
    if (!ok) {
        // Release copes with a half-built context because unset fields are still zero. errno is
        // set afterwards, as freeing may change it.
        nuvoTccFsRelease(fs);
        errno = ENOMEM;
        return nullptr;
    }
    // References are taken last, so a failed creation has none to undo.
    if (appVfs)
        tuzVfsRef(fs->AppVfs = appVfs);
    if (sdkVfs)
        tuzVfsRef(fs->SdkVfs = sdkVfs);
    return fs;
}

void nuvoTccFsRetain(void *context)
{
    auto *fs = static_cast<nuvotccfs *>(context);
    // A compare-and-swap loop instead of a plain add, so a count that has reached zero is not
    // revived. A failed exchange reloads count, and the check runs again on the new value.
    int32_t count = countOf(fs).load();
    do {
        if (count < 1 || count == INT32_MAX) {
            fputs("[nuvo] compiler file-system context retained after release\n", stderr);
            abort();
        }
    } while (!countOf(fs).compare_exchange_weak(count, count + 1));
}

void nuvoTccFsRelease(void *context)
{
    auto *fs = static_cast<nuvotccfs *>(context);
    // fetch_sub returns the count before the decrement: of two holders, the first sees 2 and
    // leaves, the second sees 1 and tears down.
    if (!fs || countOf(fs).fetch_sub(1) != 1)
        return;
    if (fs->AppVfs)
        tuzVfsDestroy(fs->AppVfs);
    if (fs->SdkVfs)
        tuzVfsDestroy(fs->SdkVfs);
    tuzFree(fs->Root);
    tuzFree(fs->ScriptPath);
    tuzFree(fs->Script);
    for (nuvotccmiss *bucket : fs->Misses)
        while (nuvotccmiss *m = bucket) {
            // The link is read before its node is freed.
            bucket = m->Next;
            tuzFree(m);
        }
    tuzFree(fs);
}

// Takes rooted paths and returns a cleaned copy for the caller to free. Null means either a path
// that is not rooted or no memory.
char *nuvoTccFsCanon(const char *path)
{
    if (!path || path[0] != '/')
        return nullptr;
    char *copy = tuzStrDup(path);
    if (!copy)
        return nullptr;
    // Must precede the cleaning, which splits at "/" alone: "/app\..\lib/a.h" becomes
    // "/app/../lib/a.h" and then "/lib/a.h", so its real namespace is seen.
    for (char *p = copy; *p; ++p)
        if (*p == '\\')
            *p = '/';
    char *clean = tuzPathClean(xstrview{copy, strlen(copy)}, XPATH_POSIX);
    tuzFree(copy);
    return clean;
}

// Turns a path on disk into its "/app" name: with root "/srv/app/", "/srv/app/src/a.h" gives
// "/app/src/a.h". A relative path is taken as relative to the root. Null for a path outside it,
// without an application VFS or without memory; the caller frees the result.
char *nuvoTccFsMapPhysical(const nuvotccfs *context, const char *path)
{
    if (!context || !context->AppVfs || !path)
        return nullptr;
    const char *relative = nullptr;
    if (context->Root && path[0] == '/') {
        size_t n = strlen(context->Root);
        // Drops trailing separators but keeps one character, so a root of "/" survives.
        while (n > 1 && separator(context->Root[n - 1]))
            --n;
        for (size_t i = 0; i < n; ++i)
            if (!path[i] || (!(separator(path[i]) && separator(context->Root[i])) &&
                             lower(path[i]) != lower(context->Root[i])))
                return nullptr;
        // Root "/srv/app" must not accept "/srv/application/a.h". A root of "/" has consumed its
        // separator already and is exempt.
        if (path[n] && !separator(path[n]) && !(n == 1 && separator(context->Root[0])))
            return nullptr;
        relative = path + n;
        while (separator(*relative))
            ++relative;
        // Checked before joining: "../x" would otherwise clean from "/app/../x" to "/x" and leave
        // the application namespace.
        if (*relative && !tuzPathIsLocal(xstrview{relative, strlen(relative)}, XPATH_POSIX))
            return nullptr;
    } else {
        if (path[0] == '/' || !tuzPathIsLocal(xstrview{path, strlen(path)}, XPATH_NATIVE))
            return nullptr;
        relative = path;
    }
    // An empty remainder is the root itself, and "/app/." cleans to "/app".
    char *joined = *relative ? tuzFormat("/app/%s", relative) : tuzStrDup("/app/.");
    char *canon = joined ? nuvoTccFsCanon(joined) : nullptr;
    tuzFree(joined);
    return canon;
}

// Picks the namespace from the cleaned path, so ".." cannot carry a name past its prefix. SDK
// prefixes win even when the application root lies below one of them. The caller frees the result.
char *nuvoTccFsRoute(const nuvotccfs *context, const char *path, bool *sdk)
{
    *sdk = false;
    if (!context || !path || !*path)
        return nullptr;
    if (path[0] == '/') {
        char *canon = nuvoTccFsCanon(path);
        if (!canon)
            return nullptr;
        for (const char *prefix : kSdkPrefixes)
            if (underPrefix(canon, prefix)) {
                *sdk = true;
                return canon;
            }
        // An application prefix without an application VFS ends as null here and is not tried as a
        // disk path.
        for (const char *prefix : kAppPrefixes)
            if (underPrefix(canon, prefix))
                return context->AppVfs ? canon : (tuzFree(canon), nullptr);
        tuzFree(canon);
    }
    return nuvoTccFsMapPhysical(context, path);
}

int nuvoTccFsErrno(const xerror *error)
{
    if (!error)
        return EIO;
    // Tested before the kinds, since a miss may be known only by its "tuz.vfs" code.
    if (isMiss(error))
        return ENOENT;
    switch (tuzErrorKind(error)) {
    case XERR_ARGUMENT:
    case XERR_VALUE: return EINVAL;
    case XERR_RANGE: return EOVERFLOW;
    case XERR_MEMORY: return ENOMEM;
    case XERR_PERMISSION: return EACCES;
    default: return EIO;
    }
}

// Sources are tried in order: the script in memory, known misses, the reload snapshot, then the
// routed VFS. *file is set on success alone, and the file is then freed by nuvoTccFsClose.
int nuvoTccFsOpen(void *context, const char *path, uint32_t flags, TCCFile **file)
{
    auto *fs = static_cast<nuvotccfs *>(context);
    if (!fs || !path || !file || flags != TCC_FILE_OPEN_READ)
        return fail(EINVAL);
    *file = nullptr;
    auto *f = static_cast<nuvotccfile *>(tuzCalloc(1, sizeof(nuvotccfile)));
    if (!f)
        return fail(ENOMEM);
    f->Context = fs;
    bool sdk;
    // Routed before the script check, so the script's own path joins the private set as well.
    char *virtualPath = nuvoTccFsRoute(fs, path, &sdk);
    // Whatever the compiler reads stays private: recorded before it is read.
    if (virtualPath && !sdk && !(nuvoAppPrivateAdd(virtualPath) && addIdentity(fs->AppVfs, virtualPath))) {
        tuzFree(virtualPath);
        tuzFree(f);
        return fail(ENOMEM);
    }
    // Compares the path as the compiler spelled it, so a script is served even when its path has
    // no route.
    if (fs->ScriptPath && samePath(path, fs->ScriptPath)) {
        tuzFree(virtualPath);
        f->Kind = NUVO_TCC_FILE_SCRIPT;
        // Borrowed from the context, which therefore has to outlive the open file.
        f->Bytes = fs->Script;
        f->Size = fs->ScriptSize;
        *file = reinterpret_cast<TCCFile *>(f);
        return TCC_FILE_SUCCESS;
    }
    // Asked before the open, because tracing() clears the current error.
    bool trace = tracing();
    if (!virtualPath) {
        tuzFree(f);
        if (trace)
            fprintf(stderr, "[tcc-vfs] miss route %s (root=%s)\n", path, fs->Root ? fs->Root : "(null)");
        errno = ENOENT;
        return TCC_FILE_NOT_FOUND;
    }
    if (missKnown(fs, virtualPath)) {
        if (trace)
            fprintf(stderr, "[tcc-vfs] open %s -> %s (%s)\n", path, virtualPath, sdk ? "sdk" : "application");
        tuzFree(virtualPath);
        tuzFree(f);
        errno = ENOENT;
        return TCC_FILE_NOT_FOUND;
    }
    // A reload reads each application file once, into its snapshot: headers
    // included by a candidate's script come from there too. A file the
    // snapshot cannot read falls through, so its open reports the real error.
    size_t size;
    // The file takes over the reader's bytes. size is set only when a reader is installed, and is
    // used only when bytes came back.
    bool snapshot = !sdk && nuvoScriptSourceOverride(virtualPath, &f->Bytes, &size);
    if (snapshot && f->Bytes) {
        tuzFree(virtualPath);
        f->Kind = NUVO_TCC_FILE_MEMORY;
        f->Size = size;
        *file = reinterpret_cast<TCCFile *>(f);
        return TCC_FILE_SUCCESS;
    }
    if (snapshot)
        tuzClearError();
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ;
    options.Mode = 0666;
    options.Share = XFILE_SHARE_ALL;
    f->File = tuzVfsOpen(sdk ? fs->SdkVfs : fs->AppVfs, virtualPath, &options);
    if (trace)
        fprintf(stderr, "[tcc-vfs] open %s -> %s (%s)\n", path, virtualPath, sdk ? "sdk" : "application");
    if (!f->File) {
        tuzFree(f);
        int r = vfsFailure();
        // Only a true miss is remembered; after another failure, such as a denied permission, the
        // next open tries again. errno is set again because missAdd may allocate.
        if (r == TCC_FILE_NOT_FOUND) {
            missAdd(fs, virtualPath);
            errno = ENOENT;
        }
        tuzFree(virtualPath);
        return r;
    }
    tuzFree(virtualPath);
    f->Kind = NUVO_TCC_FILE_VFS;
    *file = reinterpret_cast<TCCFile *>(f);
    return TCC_FILE_SUCCESS;
}

// The end of a file is success with *read at 0.
int nuvoTccFsRead(TCCFile *file, void *buffer, size_t size, size_t *read)
{
    nuvotccfile *f = fileOf(file);
    if (!f || !read || (!buffer && size))
        return fail(EINVAL);
    *read = 0;
    if (f->Kind != NUVO_TCC_FILE_VFS) {
        uint64_t total = f->Size;
        // A seek may leave Position beyond the end; this test then reads nothing and keeps the
        // subtraction from wrapping. With 10 bytes, position 8 and a request of 4, n is 2.
        if (f->Position < total) {
            size_t n = total - f->Position < size ? size_t(total - f->Position) : size;
            memcpy(buffer, f->Bytes + f->Position, n);
            f->Position += n;
            *read = n;
        }
        return TCC_FILE_SUCCESS;
    }
    if (!tuzRead(f->File, buffer, size, read))
        return fail(nuvoTccFsErrno(tuzGetError()));
    return TCC_FILE_SUCCESS;
}

int nuvoTccFsSeek(TCCFile *file, int64_t offset, int origin, uint64_t *position)
{
    nuvotccfile *f = fileOf(file);
    if (!f || origin < 0 || origin > 2)
        return fail(EINVAL);
    if (f->Kind != NUVO_TCC_FILE_VFS) {
        // Origins 0, 1 and 2 count from the start, the current position and the end.
        uint64_t base = origin == 0 ? 0 : origin == 1 ? f->Position : f->Size;
        if (base > uint64_t(INT64_MAX))
            return fail(EINVAL);
        int64_t next;
        // From position 10, an offset of -11 gives -1 and is refused with Position unchanged.
        // Going past the end is allowed.
        if (__builtin_add_overflow(int64_t(base), offset, &next) || next < 0)
            return fail(EINVAL);
        f->Position = uint64_t(next);
        if (position)
            *position = f->Position;
        return TCC_FILE_SUCCESS;
    }
    uint64_t at = 0;
    if (!tuzSeek(f->File, offset, xseek(origin), &at))
        return fail(nuvoTccFsErrno(tuzGetError()));
    if (position)
        *position = at;
    return TCC_FILE_SUCCESS;
}

// Follows the order of nuvoTccFsOpen, so size and type describe what an open would serve, but
// neither consults the known misses nor adds to the private set.
int nuvoTccFsStat(void *context, const char *path, TCCFileStat *stat)
{
    auto *fs = static_cast<nuvotccfs *>(context);
    if (!fs || !path || !stat)
        return fail(EINVAL);
    memset(stat, 0, sizeof *stat);
    if (fs->ScriptPath && samePath(path, fs->ScriptPath)) {
        stat->size = fs->ScriptSize;
        stat->type = TCC_FILE_TYPE_REGULAR;
        return TCC_FILE_SUCCESS;
    }
    bool sdk;
    char *virtualPath = nuvoTccFsRoute(fs, path, &sdk);
    if (!virtualPath) {
        errno = ENOENT;
        return TCC_FILE_NOT_FOUND;
    }
    uint8_t *bytes;
    size_t size;
    bool snapshot = !sdk && nuvoScriptSourceOverride(virtualPath, &bytes, &size);
    if (snapshot && bytes) {
        // The bytes were fetched for their size alone.
        tuzFree(bytes);
        tuzFree(virtualPath);
        stat->size = size;
        stat->type = TCC_FILE_TYPE_REGULAR;
        return TCC_FILE_SUCCESS;
    }
    if (snapshot)
        tuzClearError();
    xfileinfo info;
    bool ok = tuzVfsStat(sdk ? fs->SdkVfs : fs->AppVfs, virtualPath, false, &info);
    tuzFree(virtualPath);
    if (!ok) {
        return vfsFailure();
    }
    stat->size = info.Size;
    stat->type = info.Type == XFILE_TYPE_FILE        ? TCC_FILE_TYPE_REGULAR
                 : info.Type == XFILE_TYPE_DIRECTORY ? TCC_FILE_TYPE_DIRECTORY
                                                     : TCC_FILE_TYPE_UNKNOWN;
    return TCC_FILE_SUCCESS;
}

void nuvoTccFsClose(TCCFile *file)
{
    nuvotccfile *f = fileOf(file);
    if (!f)
        return;
    if (f->Kind == NUVO_TCC_FILE_VFS && f->File) {
        // A close during error handling must not replace the error being reported, so that one is
        // set aside and put back. An error of the close itself is dropped.
        xerror *saved = tuzTakeError();
        tuzClose(f->File);
        tuzClearError();
        if (saved)
            tuzSetErrorTake(saved);
    }
    // Snapshot bytes belong to the file; script bytes belong to the context and stay.
    if (f->Kind == NUVO_TCC_FILE_MEMORY)
        tuzFree(f->Bytes);
    tuzFree(f);
}

}  // extern "C"
