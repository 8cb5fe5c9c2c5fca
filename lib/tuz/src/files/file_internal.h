/* Internal side of the file module: the xfile head shared by every backend,
 * the "tuz.file" raisers (plain, operating-system and wrapping), the checks
 * the file, directory, root and virtual file system code share, and the
 * operating-system backend. */
#ifndef TUZ_FILE_INTERNAL_H
#define TUZ_FILE_INTERNAL_H

#include <tuz/error.h>
#include <tuz/file.h>

#include "platform/file.h"
#include "platform/syserr.h"

struct tuzfilelocks;

/* The handle head; an operating-system handle keeps its backend state in the
 * same allocation, directly behind it. Locks is the handle's table of byte
 * ranges it holds, made on its first lock. */
struct xfile {
    const xfilebackendops *Ops;
    ptr State;
    uint32_t Flags;
    uint64_t Caps;
    ptr HookUser;
    xfileclosehook HookProc;
    tuzfilelocks *Locks;
};

TUZ_BEGIN_DECLS

bool tuzFileOptionsCheck(const xfileoptions *options);
bool tuzFileCheckRange(uint64_t offset, uint64_t length);

void tuzFileRaise(xerrkind kind, int32_t code, cstr operation, cstr message);
/* An operating-system failure as the platform layer reported it. */
void tuzFileRaiseSystem(int32_t code, cstr operation, cstr message, tuzsyserr err);
/* Takes the current error as cause and raises XFILE_ERROR_TEXT with its kind
 * (VALUE without a cause when no error is current). */
void tuzFileRaiseWrap(cstr operation, cstr message);

/* Checks a path handed to the system: non-NULL, non-empty, UTF-8. */
bool tuzFilePathCheck(cstr path);

/* Opens path into the descriptor state behind a handle's head; raises. */
bool tuzFileNativeOpen(ptr state, cstr path, uint32_t flags, uint32_t mode);

TUZ_END_DECLS

namespace tuz {

/* The slots of the operating-system backend (file_native.cpp). */
bool nativeRead(ptr s, void *buffer, size_t size, size_t *read);
bool nativeWrite(ptr s, const void *data, size_t size, size_t *written);
bool nativeReadAt(ptr s, uint64_t offset, void *buffer, size_t size, size_t *read);
bool nativeWriteAt(ptr s, uint64_t offset, const void *data, size_t size, size_t *written);
bool nativeSeek(ptr s, int64_t offset, xseek origin, uint64_t *position);
bool nativeStat(ptr s, xfileinfo *info);
bool nativeResize(ptr s, uint64_t size);
bool nativeFlush(ptr s);
bool nativeAsyncBind(ptr s, uint64_t key, ptr *marker);
bool nativeClose(ptr s);

}  // namespace tuz

extern "C" {

/* The operating-system backend (table version 1, every capability). */
inline constexpr xfilebackendops tuzWinFileBackend = {
    .Size = XFILE_BACKEND_SIZE,
    .Version = XFILE_BACKEND_VERSION,
    .Caps = XFILE_CAP_ALL,
    .Read = tuz::nativeRead,
    .Write = tuz::nativeWrite,
    .ReadAt = tuz::nativeReadAt,
    .WriteAt = tuz::nativeWriteAt,
    .Seek = tuz::nativeSeek,
    .Stat = tuz::nativeStat,
    .Resize = tuz::nativeResize,
    .Flush = tuz::nativeFlush,
    .Native = tuzPlatformFileNative,
    .NativeControl = tuzPlatformFileNativeControl,
    .AsyncBind = tuz::nativeAsyncBind,
    .Close = tuz::nativeClose,
};

}  // extern "C"

namespace tuz {

/* Frees a handle's lock table when the handle closes (closing releases the
 * locks themselves). */
void fileLocksFree(xfile *file);

/* Both records carry identity and name the same object. */
inline bool fileSameObject(const xfileinfo &a, const xfileinfo &b)
{
    return (a.Available & XFILE_INFO_IDENTITY) && (b.Available & XFILE_INFO_IDENTITY) && a.Device == b.Device &&
           a.Identity == b.Identity;
}

}  // namespace tuz

#endif
