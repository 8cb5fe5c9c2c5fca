/* Linux layer of the file module: the descriptor backend behind xfile, the
 * metadata of descriptors and paths, and the path-level calls (times, mode,
 * attributes, rename). Failures of the handle slots raise "tuz.file" errors;
 * the path calls return 0 or an errno value for their caller to report. */
#ifndef TUZ_PLATFORM_FILE_H
#define TUZ_PLATFORM_FILE_H

#include <tuz/file.h>

TUZ_BEGIN_DECLS

/* The descriptor backend (table version 1, every capability). */
extern const xfilebackendops tuzWinFileBackend;

/* Bytes of backend state that follow the xfile head of a descriptor handle. */
size_t tuzPlatformFileStateSize(void);
/* Opens path into the zeroed state with validated flags and mode; raises. */
bool tuzPlatformFileOpen(ptr state, cstr path, uint32_t flags, uint32_t mode);

/* Metadata of an open descriptor; false leaves errno set and raises nothing. */
bool tuzFileInfoFromHandle(intptr_t handle, xfileinfo *info);
/* Metadata of a directory-enumeration record: the entry's own status (struct
 * stat, links not followed); type, attributes, size and the three times only. */
void tuzFileInfoFromFind(const void *record, xfileinfo *info);

int tuzPlatformPathStat(cstr path, bool followLink, xfileinfo *info);
/* Status of name relative to the directory descriptor dirfd. */
int tuzPlatformStatAt(int dirfd, cstr name, bool followLink, xfileinfo *info);
int tuzPlatformPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified);
int tuzPlatformPathSetMode(cstr path, bool followLink, uint32_t mode);
int tuzPlatformPathSetAttributes(cstr path, uint32_t attributes);
int tuzPlatformPathRename(cstr source, cstr target, bool replace);

TUZ_END_DECLS

#endif
