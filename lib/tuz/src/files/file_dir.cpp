/* The xdir iterator over a versioned backend table, the operating-system
 * backend over a Linux directory stream, and the directory operations on
 * paths (create one level or all, remove, emptiness, existence, roots). The
 * anchored and virtual listings hand out the same iterator type. */
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/native_internal.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/syserr.h"

// Lists directories one entry at a time and creates, removes and probes them by path. tuzDirOpen
// checks the path and wraps a platform handle with tuzDirFromBackend; tuzDirNext then drives the
// table's Next, and tuzDirClose hands State back to the table and frees the iterator. Ended and
// Failed are never reset, so after the end or an error the backend is not asked again. The path
// operations validate first, call the platform layer and turn its error codes into raised errors,
// with tuzDirEmpty built on the iterator itself.
struct xdir {
    // Borrowed, not copied: the table must outlive the iterator.
    const xdirbackendops *Ops;
    ptr State;
    char *Path;
    uint32_t Flags;
    bool Failed;
    bool Ended;
};

namespace {

constexpr cstr kDomain = "tuz.dir";

void dirRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

void dirRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
}

// Only the three lowest bits are defined, so 8 is refused. Following links matters only when
// metadata is fetched, so it is refused without XDIR_STAT.
bool flagsValid(uint32_t flags) { return flags <= 7 && (!(flags & XDIR_FOLLOW_LINKS) || (flags & XDIR_STAT)); }

tuzplatformdir *handleOf(ptr state) { return static_cast<tuzplatformdir *>(state); }

xdirnext osNext(ptr state, cstr, uint32_t flags, xdirentry *entry)
{
    const char *name;
    size_t size;
    tuz::platform::FileInfo info;
    tuzsyserr err;
    // A negative result is an error, 0 is the end, and anything else means name and size are
    // filled.
    int r = tuzPlatformDirRead(handleOf(state), (flags & XDIR_INCLUDE_DOTS) != 0, &name, &size, &info, &err);
    if (r < 0) {
        dirRaiseSystem(XDIR_ERROR_NEXT, "next", "failed while reading the directory", err);
        return XDIR_NEXT_ERROR;
    }
    if (r == 0)
        return XDIR_NEXT_END;
    if (flags & XDIR_STAT) {
        err = tuzPlatformDirStatEntry(handleOf(state), name, (flags & XDIR_FOLLOW_LINKS) != 0, &info);
        if (err.Code) {
            // A failed metadata lookup fails the step, and tuzDirNext then marks the whole
            // iterator as failed. It is raised as a file error, not in the "tuz.dir" domain.
            tuzFileRaiseSystem(XFILE_ERROR_STAT, "stat", "failed to open the path for metadata", err);
            return XDIR_NEXT_ERROR;
        }
    }
    entry->Name = {name, size};
    entry->Info = tuz::files::fileInfo(info);
    // A name that is not valid UTF-8 is still delivered, only without the flag, so callers can
    // tell the two apart.
    entry->Flags = fileUtf8Valid(name, size, nullptr) ? XDIR_ENTRY_UTF8 : 0;
    return XDIR_NEXT_ITEM;
}

bool osClose(ptr state)
{
    if (tuzsyserr err = tuzPlatformDirClose(handleOf(state)); err.Code) {
        dirRaiseSystem(XDIR_ERROR_CLOSE, "close", "failed to close the directory iterator", err);
        return false;
    }
    return true;
}

const xdirbackendops kOsBackend = {
    .Size = XDIR_BACKEND_SIZE,
    .Version = XDIR_BACKEND_VERSION,
    .Virtual = 0,
    .Next = osNext,
    .Close = osClose,
};

// mkdir that accepts an existing directory: only a directory counts as existing.
bool createAccepting(cstr path, uint32_t mode)
{
    // Creating first and asking questions only on "already exists" leaves no gap in which another
    // process making the same directory would cause a failure.
    tuzsyserr err = tuzPlatformDirCreate(path, mode);
    if (!err.Code)
        return true;
    if (err.Code != TUZ_SYSERR_ALREADY_EXISTS) {
        dirRaiseSystem(XDIR_ERROR_CREATE, "create", "failed to create the directory", err);
        return false;
    }
    xfileinfo info;
    if (!tuzPathStat(path, true, &info))
        return false;
    if (info.Type == XFILE_TYPE_DIRECTORY)
        return true;
    // Something other than a directory holds the name, so the original "already exists" error is
    // reported.
    dirRaiseSystem(XDIR_ERROR_CREATE, "create", "failed to create the directory", err);
    return false;
}

}  // namespace

extern "C" {

xdir *tuzDirFromBackend(const xdirbackendops *table, ptr state, cstr path, uint32_t flags)
{
    // With a wrong Size the table's layout is unknown, so Close cannot be read from it and the
    // state stays with the caller.
    if (!table || table->Size != XDIR_BACKEND_SIZE) {
        tuzRaiseArgument();
        return nullptr;
    }
    // From here the layout is known, and a refusal closes the state whenever both a Close and a
    // state are present. Callers must not close it again after a null return.
    if (table->Version != XDIR_BACKEND_VERSION || !table->Next) {
        if (table->Close && state)
            table->Close(state);
        tuzRaiseArgument();
        return nullptr;
    }
    if (!table->Close || !state) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!path || !*path) {
        table->Close(state);
        tuzRaiseArgument();
        return nullptr;
    }
    auto *dir = static_cast<xdir *>(tuzCallocAt(1, sizeof(xdir), TUZ_HERE));
    char *copy = dir ? static_cast<char *>(tuzMemDupAt(path, strlen(path) + 1, TUZ_HERE)) : nullptr;
    // Covers both allocations, because copy is also null when dir is. The state is closed here
    // too.
    if (!copy) {
        tuzFree(dir);
        TuzErrorAside aside;
        table->Close(state);
        return nullptr;
    }
    *dir = {table, state, copy, flags, false, false};
    return dir;
}

xdir *tuzDirOpen(cstr path, uint32_t flags)
{
    if (!path || !*path || !flagsValid(flags)) {
        tuzRaiseArgument();
        return nullptr;
    }
    // The "\\?\" prefix contains a question mark itself and would fail the wildcard test, so the
    // test starts behind it: for "\\?\C:\a" it looks at "C:\a".
    cstr pattern = strncmp(path, "\\\\?\\", 4) == 0 ? path + 4 : path;
    if (strpbrk(pattern, "*?")) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!filePathUtf8(path))
        return nullptr;
    xfileinfo info;
    if (!tuzPathStat(path, true, &info))
        return nullptr;
    // Checked before opening so that a plain file gives a type error instead of whatever the
    // platform's open would report.
    if (info.Type != XFILE_TYPE_DIRECTORY) {
        dirRaise(XERR_TYPE, XDIR_ERROR_OPEN, "open", "the path is not a directory");
        return nullptr;
    }
    tuzplatformdir *handle;
    if (tuzsyserr err = tuzPlatformDirOpen(path, &handle); err.Code) {
        dirRaiseSystem(XDIR_ERROR_OPEN, "open", "failed to open the directory iterator", err);
        return nullptr;
    }
    // The handle belongs to tuzDirFromBackend from here, which closes it if the iterator cannot be
    // built.
    return tuzDirFromBackend(&kOsBackend, handle, path, flags);
}

xdirnext tuzDirNext(xdir *dir, xdirentry *entry)
{
    if (!dir || !entry) {
        tuzRaiseArgument();
        return XDIR_NEXT_ERROR;
    }
    if (dir->Failed) {
        tuzRaiseState();
        return XDIR_NEXT_ERROR;
    }
    if (dir->Ended)
        return XDIR_NEXT_END;
    // The backend fills a local, so the caller's entry changes only when an item is returned.
    xdirentry out{};
    xdirnext r = dir->Ops->Next(dir->State, dir->Path, dir->Flags, &out);
    switch (r) {
    case XDIR_NEXT_ITEM: *entry = out; return XDIR_NEXT_ITEM;
    case XDIR_NEXT_END: dir->Ended = true; return XDIR_NEXT_END;
    // Any value other than item or end counts as an error and makes the iterator unusable except
    // for closing.
    default: dir->Failed = true; return XDIR_NEXT_ERROR;
    }
}

bool tuzDirClose(xdir *dir)
{
    if (!dir) {
        tuzRaiseArgument();
        return false;
    }
    // The memory is freed even if the backend's close fails, so dir is invalid after this call
    // whatever it returns.
    bool ok = dir->Ops->Close(dir->State);
    tuzFree(dir->Path);
    tuzFree(dir);
    return ok;
}

cstr tuzDirPath(const xdir *dir)
{
    if (!dir) {
        tuzRaiseArgument();
        return nullptr;
    }
    return dir->Path;
}

str tuzDirEntryPath(const xdir *dir, const xdirentry *entry)
{
    // The length must match the terminator exactly, as tuzPathJoin below gets only the pointer.
    // With Size 3, "ab" measures 2 and "abcd" measures 4, and both are refused.
    if (!dir || !entry || !entry->Name.Data || strnlen(entry->Name.Data, entry->Name.Size + 1) != entry->Name.Size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!dir->Ops->Virtual)
        return tuzPathJoin(dir->Path, entry->Name.Data);
    size_t base = strlen(dir->Path);
    // The root already ends in a slash. "/" and "a" need 1 + 1 + 1 = 3 bytes for "/a", while "/x"
    // and "a" need 2 + 1 + 2 = 5 for "/x/a".
    bool slash = !(base == 1 && dir->Path[0] == '/');
    size_t total = base;
    if (!tuzSizeAddChecked(&total, entry->Name.Size) || !tuzSizeAddChecked(&total, slash ? 2 : 1))
        return nullptr;
    auto *out = static_cast<char *>(tuzMallocAt(total, TUZ_HERE));
    if (!out)
        return nullptr;
    memcpy(out, dir->Path, base);
    if (slash)
        out[base++] = '/';
    memcpy(out + base, entry->Name.Data, entry->Name.Size);
    out[base + entry->Name.Size] = 0;
    return out;
}

bool tuzDirCreate(cstr path) { return tuzDirCreateMode(path, 0777); }

bool tuzDirCreateMode(cstr path, uint32_t mode)
{
    // 0xFFF spans the twelve POSIX mode bits: nine for permissions plus set-user-ID, set-group-ID
    // and sticky.
    if (!path || !*path || mode > 0xFFF) {
        tuzRaiseArgument();
        return false;
    }
    if (!filePathUtf8(path))
        return false;
    if (tuzsyserr err = tuzPlatformDirCreate(path, mode); err.Code) {
        dirRaiseSystem(XDIR_ERROR_CREATE, "create", "failed to create the directory", err);
        return false;
    }
    return true;
}

bool tuzDirCreateAll(cstr path) { return tuzDirCreateAllMode(path, 0777); }

bool tuzDirCreateAllMode(cstr path, uint32_t mode)
{
    if (!path || !*path || mode > 0xFFF) {
        tuzRaiseArgument();
        return false;
    }
    if (!filePathUtf8(path))
        return false;
    xpathparts parts;
    if (!tuzPathParse({path, strlen(path)}, XPATH_NATIVE, &parts))
        return false;
    size_t root = parts.Root.Size;
    size_t n = strlen(path);
    char *copy = static_cast<char *>(tuzMemDupAt(path, n + 1, TUZ_HERE));
    if (!copy)
        return false;
    bool ok = true;
    // Creates each parent level, starting behind the root. For "/a/b" the root is 1 and the slash
    // at index 3 creates "/a"; the full path follows after the loop. Levels already made stay if a
    // later one fails.
    for (size_t i = root; ok && i < n; i++) {
        if (copy[i] != '/' || i == 0)
            continue;
        // Cuts the string at this slash for the call and then restores it. A doubled slash just
        // offers the same directory again, which createAccepting accepts.
        copy[i] = 0;
        ok = createAccepting(copy, mode);
        copy[i] = '/';
    }
    if (ok) {
        // Trailing slashes are trimmed but never into the root, so "/" stays "/".
        while (n > root && copy[n - 1] == '/')
            copy[--n] = 0;
        // The path was only a root, which cannot be created, so it is enough that it is a
        // directory.
        if (n == root) {
            xfileinfo info;
            ok = tuzPathStat(copy, true, &info);
            if (ok && info.Type != XFILE_TYPE_DIRECTORY) {
                dirRaise(XERR_TYPE, XDIR_ERROR_CREATE, "create-all", "the directory root is not a directory");
                ok = false;
            }
        } else {
            ok = createAccepting(copy, mode);
        }
    }
    tuzFree(copy);
    return ok;
}

bool tuzDirRemove(cstr path)
{
    if (!path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    if (!filePathUtf8(path))
        return false;
    if (tuzsyserr err = tuzPlatformDirRemove(path); err.Code) {
        dirRaiseSystem(XDIR_ERROR_REMOVE, "remove", "failed to remove the directory", err);
        return false;
    }
    return true;
}

bool tuzDirEmpty(cstr path, bool *empty)
{
    if (!empty) {
        tuzRaiseArgument();
        return false;
    }
    // Flags 0 leaves out "." and "..", which would otherwise make every directory look occupied.
    xdir *dir = tuzDirOpen(path, 0);
    if (!dir)
        return false;
    xdirentry entry;
    // One step is enough, since a single entry proves the directory is not empty.
    xdirnext r = tuzDirNext(dir, &entry);
    if (r == XDIR_NEXT_ERROR) {
        TuzErrorAside aside;
        // The read error is the one to report, so the result of this close is ignored.
        tuzDirClose(dir);
        return false;
    }
    // A failed close fails the query, and the caller's flag is then left unchanged.
    if (!tuzDirClose(dir))
        return false;
    *empty = r == XDIR_NEXT_END;
    return true;
}

bool tuzDirExists(cstr path)
{
    if (!path || !*path)
        return false;
    size_t bad;
    if (!fileUtf8Valid(path, strlen(path), &bad))
        return false;
    tuz::platform::FileInfo info;
    // Uses the platform call's status directly and raises no error here, so false covers a missing
    // path, a failed lookup and a path that is not a directory.
    return tuzPlatformPathStat(path, true, &info).Code == 0 && info.Type == XFILE_TYPE_DIRECTORY;
}

bool tuzDirRoots(xdirroots *roots)
{
    if (!roots) {
        tuzRaiseArgument();
        return false;
    }
    // Linux has the single root "/". It is still built as an allocated array of allocated strings,
    // because tuzDirRootsFree frees both layers.
    auto **items = static_cast<str *>(tuzCallocAt(1, sizeof(str), TUZ_HERE));
    if (!items)
        return false;
    items[0] = static_cast<str>(tuzMemDupAt("/", 2, TUZ_HERE));
    if (!items[0]) {
        tuzFree(items);
        return false;
    }
    *roots = {items, 1};
    return true;
}

void tuzDirRootsFree(xdirroots *roots)
{
    if (!roots)
        return;
    for (size_t i = 0; i < roots->Count; i++)
        tuzFree(roots->Items[i]);
    tuzFree(roots->Items);
    // Cleared so the caller's struct keeps no pointer to freed memory and a second call finds no
    // items to free.
    roots->Items = nullptr;
    roots->Count = 0;
}

}  // extern "C"
