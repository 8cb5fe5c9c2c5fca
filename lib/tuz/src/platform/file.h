/* Linux layer of the file module: the descriptors behind the operating-system
 * backend of xfile, the metadata of descriptors, paths and directory records,
 * the path-level calls (times, mode, attributes, rename, delete, touch,
 * FIFOs), links, kernel copies, byte-range locks and memory maps. Calls named
 * ...At take a directory descriptor (TUZ_PLATFORM_CWD for plain paths).
 * Failures come back as tuzsyserr for the file module to raise. */
#ifndef TUZ_PLATFORM_FILE_H
#define TUZ_PLATFORM_FILE_H

#include <tuz/core.h>

#include "platform/file_types.h"
#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* The directory descriptor that makes an ...At call resolve plain paths. */
#define TUZ_PLATFORM_CWD (-100)

/* Bytes of descriptor state a handle keeps (caller storage). */
size_t tuzPlatformFileStateSize(void);
/* Opens path into the state with validated flags and mode; a directory is
 * refused (EISDIR). */
tuzsyserr tuzPlatformFileOpen(ptr state, cstr path, uint32_t flags, uint32_t mode);
/* The same relative to dirfd. *type is what the name held once it opened;
 * with regularOnly anything but a regular file is refused (87) without ever
 * blocking on it. With beneath, name may hold several components, resolved
 * in one call that refuses every link and every step out of dirfd (50 where
 * the kernel lacks it). */
tuzsyserr tuzPlatformFileOpenAt(ptr state, int dirfd, cstr name, uint32_t flags, uint32_t mode, bool regularOnly,
                                bool beneath, uint32_t *type);
/* For an append handle: a second, non-append descriptor of the same file
 * that byte-range locks and maps use. */
tuzsyserr tuzPlatformFileOpenControl(ptr state, uint32_t flags);
/* Transfers move at most 0x7FFFF000 bytes per call and retry interruptions. */
tuzsyserr tuzPlatformFileRead(ptr state, void *buffer, size_t size, size_t *read);
tuzsyserr tuzPlatformFileWrite(ptr state, const void *data, size_t size, size_t *written);
tuzsyserr tuzPlatformFileReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read);
tuzsyserr tuzPlatformFileWriteAt(ptr state, uint64_t offset, const void *data, size_t size, size_t *written);
/* A resulting position before the start fails with 87 (EINVAL). */
tuzsyserr tuzPlatformFileSeek(ptr state, int64_t offset, xseek origin, uint64_t *position);
tuzsyserr tuzPlatformFileStat(ptr state, tuz::platform::FileInfo *info);
/* Metadata of an open descriptor (file or directory). */
tuzsyserr tuzFileInfoFromHandle(intptr_t handle, tuz::platform::FileInfo *info);
tuzsyserr tuzPlatformFileResize(ptr state, uint64_t size);
tuzsyserr tuzPlatformFileFlush(ptr state);
intptr_t tuzPlatformFileNative(ptr state);
/* The control descriptor of an append handle, else the file's own. */
intptr_t tuzPlatformFileNativeControl(ptr state);
/* Binds the handle to one completion key (the same key again succeeds);
 * false when another key holds it. */
bool tuzPlatformFileBind(ptr state, uint64_t key, ptr *marker);
/* Closes every descriptor of the handle; the first failure. */
tuzsyserr tuzPlatformFileClose(ptr state);

/* Metadata of a directory-enumeration record: the entry's own status (struct
 * stat, links not followed); type, attributes, size and the three times only. */
void tuzFileInfoFromFind(const void *record, tuz::platform::FileInfo *info);

tuzsyserr tuzPlatformPathStat(cstr path, bool followLink, tuz::platform::FileInfo *info);
/* Status of name relative to the directory descriptor dirfd. */
tuzsyserr tuzPlatformStatAt(int dirfd, cstr name, bool followLink, tuz::platform::FileInfo *info);
tuzsyserr tuzPlatformPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified);
tuzsyserr tuzPlatformPathSetMode(cstr path, bool followLink, uint32_t mode);
tuzsyserr tuzPlatformPathSetAttributes(cstr path, uint32_t attributes);
tuzsyserr tuzPlatformPathRename(cstr source, cstr target, bool replace);
/* Writes a directory's entries through to the disk, so that a rename into it
 * survives a crash ("" is the working directory). */
tuzsyserr tuzPlatformDirSync(cstr directory);

/* ---- whole files ---- */

/* The process's file-creation mask, read without changing it. */
uint32_t tuzPlatformUmask(void);
/* Permission bits of an open descriptor. */
tuzsyserr tuzPlatformHandleSetMode(intptr_t handle, uint32_t mode);
/* Copies the rest of `from` into `to` from both current positions with the
 * kernel's in-place copies. *copied stays false, with nothing moved, when the
 * kernel offers neither for this pair: the caller then reads and writes. */
tuzsyserr tuzPlatformHandleCopy(intptr_t from, intptr_t to, bool *copied);
/* Removes a non-directory entry (a link itself, never its target). */
tuzsyserr tuzPlatformUnlinkAt(int dirfd, cstr name);
/* Unlinks path when it still names the object open as handle (same device and
 * inode, looked up without following a final link in the path's directory);
 * *same false and no failure when it names another object. */
tuzsyserr tuzPlatformUnlinkOpen(intptr_t handle, cstr path, bool *same);

typedef enum tuztouchstep {
    TUZ_TOUCH_OPEN = 0,
    TUZ_TOUCH_TIMES = 1,
    TUZ_TOUCH_CLOSE = 2
} tuztouchstep;
/* Creates an empty file when missing (mode 0666 less the umask), else sets
 * its access and modification times to now; follows a final link and refuses
 * a directory (EISDIR). *step names the step that failed. */
tuzsyserr tuzPlatformTouch(cstr path, tuztouchstep *step);
tuzsyserr tuzPlatformFifoCreate(cstr path, uint32_t mode);

/* ---- links ---- */

/* An existing entry is 183, as a directory create. */
tuzsyserr tuzPlatformLinkCreateAt(cstr target, int dirfd, cstr name);
tuzsyserr tuzPlatformLinkHardAt(int fromDir, cstr from, int toDir, cstr to);
/* A descriptor of the entry itself (O_PATH, final link not followed). */
tuzsyserr tuzPlatformLinkOpenAt(int dirfd, cstr name, intptr_t *handle);
/* The target text of a link descriptor on the runtime heap (NULL target with
 * no failure: allocation failed, raised). */
tuzsyserr tuzPlatformLinkReadHandle(intptr_t handle, str *target, size_t *size);
/* The same for the link name inside dirfd. */
tuzsyserr tuzPlatformLinkReadAt(int dirfd, cstr name, str *target, size_t *size);
tuzsyserr tuzPlatformHandleClose(intptr_t handle);
/* A close-on-exec duplicate of handle (F_DUPFD_CLOEXEC). */
tuzsyserr tuzPlatformHandleDup(intptr_t handle, intptr_t *duplicate);

/* ---- byte-range locks and maps ---- */

typedef enum tuzlockop {
    TUZ_LOCK_RELEASE = 0,
    TUZ_LOCK_SHARED = 1,
    TUZ_LOCK_EXCLUSIVE = 2
} tuzlockop;
/* Sets the open-file-description lock of [first, last] (last at most
 * 2^63 - 1) on handle; a conflict is 33. */
tuzsyserr tuzPlatformLockRange(intptr_t handle, tuzlockop op, uint64_t first, uint64_t last, bool wait);

/* The mapping granularity (the page size). */
size_t tuzPlatformMapGranularity(void);
/* Maps size bytes from a granularity-aligned offset: shared read-only,
 * shared writable or private copy-on-write (kMap flags). */
tuzsyserr tuzPlatformMap(intptr_t handle, uint64_t offset, size_t size, uint32_t flags, void **base);
tuzsyserr tuzPlatformUnmap(void *base, size_t size);
/* Writes the pages holding [data, data + size) of a shared mapping back to
 * the file and waits for them. */
tuzsyserr tuzPlatformMapFlush(void *data, size_t size);

/* Bytes of the file system holding path that the calling user may still
 * write (the reserve kept for the superuser excluded). */
tuzsyserr tuzPlatformDiskAvailable(cstr path, uint64_t *bytes);

TUZ_END_DECLS

#endif
