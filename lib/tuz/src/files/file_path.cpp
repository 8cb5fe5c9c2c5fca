/* Path-level metadata of the file module: stat and existence of a path,
 * access and modification times, POSIX mode, the attribute word and rename.
 * Arguments and times are checked here before anything is touched; the
 * system calls are in platform/file.cpp. */
#include <tuz/file.h>

#include <cerrno>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "platform/file.h"
#include "platform/syserr.h"

namespace {

// Failures of the name lookup itself, reported as "could not open" like the
// handle-based form of these calls.
bool lookupError(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

}  // namespace

extern "C" {

bool tuzPathStat(cstr path, bool followLink, xfileinfo *info)
{
    if (!info || !tuzFilePathCheck(path)) {
        if (!info)
            tuzRaiseArgument();
        return false;
    }
    xfileinfo out;
    if (int err = tuzPlatformPathStat(path, followLink, &out)) {
        tuzFileRaiseErrno(XFILE_ERROR_STAT, "stat", "failed to open the path for metadata", err);
        return false;
    }
    *info = out;
    return true;
}

bool tuzPathExists(cstr path)
{
    if (!path || !*path || !filePathUtf8(path))
        return false;
    xfileinfo info;
    return tuzPlatformPathStat(path, false, &info) == 0;
}

bool tuzPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified)
{
    if (!path || !*path || (!accessed && !modified)) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t filetime;
    if ((accessed && !tuzXtimeToFileTime(*accessed, &filetime)) ||
        (modified && !tuzXtimeToFileTime(*modified, &filetime)))
        return false;
    if (!filePathUtf8(path))
        return false;
    if (int err = tuzPlatformPathSetTimes(path, followLink, accessed, modified)) {
        tuzFileRaiseErrno(XFILE_ERROR_METADATA, "set-times",
                          lookupError(err) ? "failed to open the path for timestamp update"
                                           : "failed to update path timestamps",
                          err);
        return false;
    }
    return true;
}

bool tuzPathSetMode(cstr path, bool followLink, uint32_t mode)
{
    if (mode > 0xFFF || !tuzFilePathCheck(path)) {
        if (mode > 0xFFF)
            tuzRaiseArgument();
        return false;
    }
    if (int err = tuzPlatformPathSetMode(path, followLink, mode)) {
        tuzFileRaiseErrno(XFILE_ERROR_METADATA, "set-mode", "failed to update the path mode", err);
        return false;
    }
    return true;
}

bool tuzPathSetAttributes(cstr path, uint32_t attributes)
{
    if (!tuzFilePathCheck(path))
        return false;
    if (int err = tuzPlatformPathSetAttributes(path, attributes)) {
        tuzFileRaiseErrno(XFILE_ERROR_METADATA, "set-attributes", "failed to update Windows path attributes", err);
        return false;
    }
    return true;
}

bool tuzPathRename(cstr source, cstr target, bool replace)
{
    if (!tuzFilePathCheck(source) || !tuzFilePathCheck(target))
        return false;
    if (int err = tuzPlatformPathRename(source, target, replace)) {
        tuzRaiseSysErrno("tuz.file", XFILE_ERROR_MOVE, "rename", "failed to rename the file", err, TUZ_SYSERR_DIR);
        return false;
    }
    return true;
}

}  // extern "C"
