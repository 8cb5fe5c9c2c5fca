/* Path-level metadata of the file module: stat and existence of a path,
 * access and modification times, POSIX mode, the attribute word and rename.
 * Arguments and times are checked here before anything is touched; the
 * system calls are in platform/file.cpp. */
#include <tuz/file.h>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "files/native_internal.h"
#include "platform/file.h"
#include "platform/syserr.h"

namespace {

// Failures of the name lookup itself (file or path not found, too many links,
// name too long), reported as "could not open" like the handle-based form of
// these calls.
bool lookupError(tuzsyserr err) { return tuz::platform::pathNotFound(err.Code); }

}  // namespace

extern "C" {

bool tuzPathStat(cstr path, bool followLink, xfileinfo *info)
{
    if (!info || !tuzFilePathCheck(path)) {
        if (!info)
            tuzRaiseArgument();
        return false;
    }
    tuz::platform::FileInfo out;
    if (tuzsyserr err = tuzPlatformPathStat(path, followLink, &out); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_STAT, "stat", "failed to open the path for metadata", err);
        return false;
    }
    *info = tuz::files::fileInfo(out);
    return true;
}

bool tuzPathExists(cstr path)
{
    if (!path || !*path || !filePathUtf8(path))
        return false;
    tuz::platform::FileInfo info;
    return tuzPlatformPathStat(path, false, &info).Code == 0;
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
    if (tuzsyserr err = tuzPlatformPathSetTimes(path, followLink, accessed, modified); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_METADATA, "set-times",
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
    if (tuzsyserr err = tuzPlatformPathSetMode(path, followLink, mode); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_METADATA, "set-mode", "failed to update the path mode", err);
        return false;
    }
    return true;
}

bool tuzPathSetAttributes(cstr path, uint32_t attributes)
{
    if (!tuzFilePathCheck(path))
        return false;
    if (tuzsyserr err = tuzPlatformPathSetAttributes(path, attributes); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_METADATA, "set-attributes", "failed to update Windows path attributes", err);
        return false;
    }
    return true;
}

bool tuzPathRename(cstr source, cstr target, bool replace)
{
    if (!tuzFilePathCheck(source) || !tuzFilePathCheck(target))
        return false;
    if (tuzsyserr err = tuzPlatformPathRename(source, target, replace); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_MOVE, "rename", "failed to rename the file", err);
        return false;
    }
    return true;
}

}  // extern "C"
