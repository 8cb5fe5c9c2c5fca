/* Linux layer of directories: an open directory stream with its enumeration
 * records, per-entry status relative to the open directory, and directory
 * creation and removal. Calls return 0 or an errno value. */
#ifndef TUZ_PLATFORM_DIR_H
#define TUZ_PLATFORM_DIR_H

#include <tuz/file.h>

TUZ_BEGIN_DECLS

typedef struct tuzplatformdir tuzplatformdir;

int tuzPlatformDirOpen(cstr path, tuzplatformdir **dir);
/* 1 with an entry, 0 at the end, -errno on failure. The name stays valid
 * until the next call; info is the enumeration record of the entry. Entries
 * that vanish between listing and their status query are skipped. */
int tuzPlatformDirRead(tuzplatformdir *dir, bool includeDots, const char **name, size_t *size, xfileinfo *info);
int tuzPlatformDirStatEntry(tuzplatformdir *dir, cstr name, bool followLink, xfileinfo *info);
int tuzPlatformDirClose(tuzplatformdir *dir);
int tuzPlatformDirCreate(cstr path, uint32_t mode);
int tuzPlatformDirRemove(cstr path);

TUZ_END_DECLS

#endif
