/* Linux layer of the file module: the descriptors behind the operating-system
 * backend of xfile, the metadata of descriptors, paths and directory records,
 * and the path-level calls (times, mode, attributes, rename). Failures come
 * back as tuzsyserr for the file module to raise. */
#ifndef TUZ_PLATFORM_FILE_H
#define TUZ_PLATFORM_FILE_H

#include <tuz/file.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Bytes of descriptor state a handle keeps (caller storage). */
size_t tuzPlatformFileStateSize(void);
/* Opens path into the state with validated flags and mode; a directory is
 * refused (EISDIR). */
tuzsyserr tuzPlatformFileOpen(ptr state, cstr path, uint32_t flags, uint32_t mode);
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
tuzsyserr tuzPlatformFileStat(ptr state, xfileinfo *info);
/* Metadata of an open descriptor (file or directory). */
tuzsyserr tuzFileInfoFromHandle(intptr_t handle, xfileinfo *info);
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
void tuzFileInfoFromFind(const void *record, xfileinfo *info);

tuzsyserr tuzPlatformPathStat(cstr path, bool followLink, xfileinfo *info);
/* Status of name relative to the directory descriptor dirfd. */
tuzsyserr tuzPlatformStatAt(int dirfd, cstr name, bool followLink, xfileinfo *info);
tuzsyserr tuzPlatformPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified);
tuzsyserr tuzPlatformPathSetMode(cstr path, bool followLink, uint32_t mode);
tuzsyserr tuzPlatformPathSetAttributes(cstr path, uint32_t attributes);
tuzsyserr tuzPlatformPathRename(cstr source, cstr target, bool replace);

TUZ_END_DECLS

#endif
