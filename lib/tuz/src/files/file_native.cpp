/* The operating-system backend of xfile: every slot runs the platform layer's
 * descriptor call (platform/file.cpp) and raises its failure as a "tuz.file"
 * error carrying the translated system code. xfile handles opened by path
 * keep the descriptor state directly behind their head. */
#include <tuz/file.h>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "files/native_internal.h"
#include "platform/file.h"
#include "platform/syserr.h"

namespace {


bool reported(tuzsyserr err, int32_t code, cstr operation, cstr message)
{
    if (err.Code == 0)
        return true;
    tuzFileRaiseSystem(code, operation, message, err);
    return false;
}

}  // namespace

namespace tuz {

bool nativeRead(ptr s, void *buffer, size_t size, size_t *read)
{
    return reported(tuzPlatformFileRead(s, buffer, size, read), XFILE_ERROR_READ, "read", "failed to read the file");
}

bool nativeWrite(ptr s, const void *data, size_t size, size_t *written)
{
    return reported(tuzPlatformFileWrite(s, data, size, written), XFILE_ERROR_WRITE, "write",
                    "failed to write the file");
}

bool nativeReadAt(ptr s, uint64_t offset, void *buffer, size_t size, size_t *read)
{
    return reported(tuzPlatformFileReadAt(s, offset, buffer, size, read), XFILE_ERROR_READ, "read-at",
                    "failed to read the file at the requested offset");
}

bool nativeWriteAt(ptr s, uint64_t offset, const void *data, size_t size, size_t *written)
{
    return reported(tuzPlatformFileWriteAt(s, offset, data, size, written), XFILE_ERROR_WRITE, "write-at",
                    "failed to write the file at the requested offset");
}

bool nativeSeek(ptr s, int64_t offset, xseek origin, uint64_t *position)
{
    uint64_t at = 0;
    tuzsyserr err = tuzPlatformFileSeek(s, offset, origin, &at);
    if (err.Code == TUZ_SYSERR_INVALID_PARAMETER && offset < 0) {
        tuzFileRaise(XERR_RANGE, XFILE_ERROR_SEEK, "seek", "the resulting file position is negative");
        return false;
    }
    if (!reported(err, XFILE_ERROR_SEEK, "seek", "failed to move the file position"))
        return false;
    if (position)
        *position = at;
    return true;
}

bool nativeStat(ptr s, xfileinfo *info)
{
    tuz::platform::FileInfo plain;
    if (!reported(tuzPlatformFileStat(s, &plain), XFILE_ERROR_STAT, "stat", "failed to query file metadata"))
        return false;
    *info = tuz::files::fileInfo(plain);
    return true;
}

bool nativeResize(ptr s, uint64_t size)
{
    return reported(tuzPlatformFileResize(s, size), XFILE_ERROR_RESIZE, "resize", "failed to resize the file");
}

bool nativeFlush(ptr s)
{
    return reported(tuzPlatformFileFlush(s), XFILE_ERROR_SYNC, "flush", "failed to flush the file");
}

bool nativeAsyncBind(ptr s, uint64_t key, ptr *marker)
{
    if (tuzPlatformFileBind(s, key, marker))
        return true;
    tuzRaiseState();
    return false;
}

bool nativeClose(ptr s)
{
    return reported(tuzPlatformFileClose(s), XFILE_ERROR_CLOSE, "close", "failed to close the file");
}

}  // namespace tuz

extern "C" {

bool tuzFileNativeOpen(ptr state, cstr path, uint32_t flags, uint32_t mode)
{
    if (!reported(tuzPlatformFileOpen(state, path, flags, mode), XFILE_ERROR_OPEN, "open", "failed to open the file"))
        return false;
    if (!(flags & XFILE_APPEND))
        return true;
    tuzsyserr err = tuzPlatformFileOpenControl(state, flags);
    if (err.Code == 0)
        return true;
    tuzPlatformFileClose(state);
    tuzFileRaiseSystem(XFILE_ERROR_OPEN, "open", "failed to restrict the append file handle", err);
    return false;
}

}  // extern "C"
