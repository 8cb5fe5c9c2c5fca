/* Linux layer of directories: an open directory stream with its enumeration
 * records, per-entry status relative to the open directory, and directory
 * creation and removal. Failures come back as tuzsyserr, translated as
 * directory operations (an existing directory is 183). */
#ifndef TUZ_PLATFORM_DIR_H
#define TUZ_PLATFORM_DIR_H

#include <tuz/core.h>

#include "platform/file_types.h"
#include "platform/syserr.h"

TUZ_BEGIN_DECLS

typedef struct tuzplatformdir tuzplatformdir;

tuzsyserr tuzPlatformDirOpen(cstr path, tuzplatformdir **dir);
/* The directory name inside parent (NULL: relative to the working
 * directory); with noFollow a final link is refused, never followed. */
tuzsyserr tuzPlatformDirOpenAt(tuzplatformdir *parent, cstr name, bool noFollow, tuzplatformdir **dir);
/* A stream over an open directory descriptor (a path descriptor included),
 * which it owns from then on, also on failure. */
tuzsyserr tuzPlatformDirFromHandle(intptr_t handle, tuzplatformdir **dir);
/* The directory descriptor under a stream, for relative calls. */
intptr_t tuzPlatformDirHandle(tuzplatformdir *dir);
/* 1 with an entry, 0 at the end, -1 with *err on failure. The name stays
 * valid until the next call; info is the enumeration record of the entry.
 * Entries that vanish between listing and their status query are skipped. */
int tuzPlatformDirRead(tuzplatformdir *dir, bool includeDots, const char **name, size_t *size, tuz::platform::FileInfo *info,
                       tuzsyserr *err);
/* The next name only (no status query), never "." or "..": 1, 0 at the end,
 * -1 with *err. */
int tuzPlatformDirReadName(tuzplatformdir *dir, const char **name, size_t *size, tuzsyserr *err);
/* Full metadata of an entry (translated as a file operation). */
tuzsyserr tuzPlatformDirStatEntry(tuzplatformdir *dir, cstr name, bool followLink, tuz::platform::FileInfo *info);
tuzsyserr tuzPlatformDirClose(tuzplatformdir *dir);
tuzsyserr tuzPlatformDirCreate(cstr path, uint32_t mode);
tuzsyserr tuzPlatformDirRemove(cstr path);
/* Unlinks name inside parent (NULL: the working directory) without following
 * it: an empty directory when directory, else any non-directory. */
tuzsyserr tuzPlatformDirRemoveAt(tuzplatformdir *parent, cstr name, bool directory);

TUZ_END_DECLS

#endif
