/* File-system entries as a whole: the quiet metadata query (a missing path is
 * an answer, not a failure), existence of a regular file, deleting a file or
 * an open file by its path, touching, and creating FIFOs. The system calls
 * are in platform/file.cpp. */
#include <tuz/file.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/file_utf8.h"
#include "platform/file.h"

extern "C" {

// A missing path and a failed query differ in the return value: missing gives true with *exists
// false, while any other failure gives false with the error kept. exists is required; info may be
// null.
bool tuzFileStatQuiet(cstr path, bool followLink, bool *exists, xfileinfo *info)
{
    if (exists)
        *exists = false;
    if (!exists) {
        tuzRaiseArgument();
        return false;
    }
    xfileinfo local;
    // Stands before the query so that a not-found error raised by tuzPathStat is dropped on
    // return; keepRaised leaves any other error for the caller.
    TuzErrorAside aside;
    if (tuzPathStat(path, followLink, info ? info : &local)) {
        *exists = true;
        return true;
    }
    if (tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND)
        return true;  // the guard drops the error
    return aside.keepRaised();
}

// Follows links, so a link to a regular file counts, while a directory does not. A failed query
// and a malformed path both read as false, and no error is raised here to tell them apart.
bool tuzFileExists(cstr path)
{
    if (!path || !*path || !fileUtf8Valid(path, strlen(path), nullptr))
        return false;
    tuz::platform::FileInfo info;
    return tuzPlatformPathStat(path, true, &info).Code == 0 && info.Type == XFILE_TYPE_FILE;
}

bool tuzFileDelete(cstr path)
{
    if (!tuzFilePathCheck(path))
        return false;
    if (tuzsyserr err = tuzPlatformUnlinkAt(TUZ_PLATFORM_CWD, path); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_DELETE, "delete", "failed to delete the file", err);
        return false;
    }
    return true;
}

bool tuzFileDeleteOpen(xfile *file, cstr path)
{
    if (!file || !path || !*path) {
        tuzRaiseArgument();
        return false;
    }
    // The address of the operations table identifies the backend, so this test comes before the
    // handle is used as a native one.
    if (file->Ops != &tuzWinFileBackend) {
        tuzFileRaise(XERR_UNSUPPORTED, XFILE_ERROR_DELETE, "delete-open", "open-file deletion requires a native backend");
        return false;
    }
    if (!filePathUtf8(path))
        return false;
    bool same;
    if (tuzsyserr err = tuzPlatformUnlinkOpen(tuzFileNative(file), path, &same); err.Code) {
        tuzFileRaiseSystem(XFILE_ERROR_DELETE, "delete-open", "failed to mark the open file for deletion", err);
        return false;
    }
    // same is read only after a zero code; until the call has succeeded it holds no answer.
    if (!same) {
        tuzFileRaise(XERR_STATE, XFILE_ERROR_DELETE, "delete-open", "the path does not name the open file");
        return false;
    }
    return true;
}

bool tuzFileTouch(cstr path)
{
    if (!tuzFilePathCheck(path))
        return false;
    tuztouchstep step;
    tuzsyserr err = tuzPlatformTouch(path, &step);
    if (!err.Code)
        return true;
    // step is read only on failure and tells how far the touch got; a failed close has its own
    // error code.
    switch (step) {
    case TUZ_TOUCH_OPEN:
        tuzFileRaiseSystem(XFILE_ERROR_TOUCH, "touch", "failed to create or open the touched file", err);
        break;
    case TUZ_TOUCH_TIMES:
        tuzFileRaiseSystem(XFILE_ERROR_TOUCH, "touch", "failed to update the touched file timestamps", err);
        break;
    case TUZ_TOUCH_CLOSE:
        tuzFileRaiseSystem(XFILE_ERROR_CLOSE, "touch-close", "the touched file handle did not close", err);
        break;
    }
    return false;
}

bool tuzFifoCreate(cstr path, uint32_t mode)
{
    // The highest mode accepted is 07777, the permission bits with set-user, set-group and sticky;
    // 010000 and above are refused.
    if (!path || !*path || mode > 07777) {
        tuzRaiseArgument();
        return false;
    }
    if (!filePathUtf8(path))
        return false;
    if (tuzsyserr err = tuzPlatformFifoCreate(path, mode); err.Code) {
        tuzRaiseSystemData("tuz.fifo", XFIFO_ERROR_CREATE, "create", err.Code, "failed to create the FIFO", err.Data);
        return false;
    }
    return true;
}

}  // extern "C"
