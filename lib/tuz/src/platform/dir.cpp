/* Linux directory streams: opendir over an O_DIRECTORY|O_CLOEXEC descriptor,
 * readdir with one fstatat per entry for its enumeration record, statx for
 * the full metadata of an entry, and mkdir/rmdir. */
#include "platform/dir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

using namespace tuz::platform;

namespace {

DIR *streamOf(tuzplatformdir *d) { return reinterpret_cast<DIR *>(d); }

bool isDots(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

uint32_t typeOfDirent(unsigned char t)
{
    switch (t) {
    case DT_REG: return kTypeFile;
    case DT_DIR: return kTypeDirectory;
    case DT_LNK: return kTypeLink;
    case DT_FIFO: return kTypeFifo;
    case DT_SOCK: return kTypeSocket;
    case DT_CHR:
    case DT_BLK: return kTypeDevice;
    case DT_UNKNOWN: return kTypeNone;
    default: return kTypeOther;
    }
}

tuzsyserr dirError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_DIR); }

}  // namespace

extern "C" {

tuzsyserr tuzPlatformDirOpen(cstr path, tuzplatformdir **dir) { return tuzPlatformDirOpenAt(nullptr, path, false, dir); }

tuzsyserr tuzPlatformDirOpenAt(tuzplatformdir *parent, cstr name, bool noFollow, tuzplatformdir **dir)
{
    int base = parent ? dirfd(streamOf(parent)) : AT_FDCWD;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    int fd;
    do
        fd = openat(base, name, flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dirError(errno);
    DIR *d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return dirError(err);
    }
    *dir = reinterpret_cast<tuzplatformdir *>(d);
    return {};
}

tuzsyserr tuzPlatformDirFromHandle(intptr_t handle, tuzplatformdir **dir)
{
    // A path descriptor cannot be read: the listing reopens it as ".".
    int fd;
    do
        fd = openat(int(handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    close(int(handle));
    if (err)
        return dirError(err);
    DIR *d = fdopendir(fd);
    if (!d) {
        err = errno;
        close(fd);
        return dirError(err);
    }
    *dir = reinterpret_cast<tuzplatformdir *>(d);
    return {};
}

intptr_t tuzPlatformDirHandle(tuzplatformdir *dir) { return dirfd(streamOf(dir)); }

int tuzPlatformDirRead(tuzplatformdir *dir, bool includeDots, const char **name, size_t *size, FileInfo *info,
                       tuzsyserr *err)
{
    DIR *d = streamOf(dir);
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            if (errno == 0)
                return 0;
            *err = dirError(errno);
            return -1;
        }
        if (!includeDots && isDots(de->d_name))
            continue;
        struct stat sb;
        if (fstatat(dirfd(d), de->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
            tuzFileInfoFromFind(&sb, info);
        } else if (errno == ENOENT) {
            continue;
        } else {
            *info = {};
            info->Type = typeOfDirent(de->d_type);
        }
        *name = de->d_name;
        *size = strlen(de->d_name);
        return 1;
    }
}

int tuzPlatformDirReadName(tuzplatformdir *dir, const char **name, size_t *size, tuzsyserr *err)
{
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(streamOf(dir));
        if (!de) {
            if (errno == 0)
                return 0;
            *err = dirError(errno);
            return -1;
        }
        if (isDots(de->d_name))
            continue;
        *name = de->d_name;
        *size = strlen(de->d_name);
        return 1;
    }
}

tuzsyserr tuzPlatformDirStatEntry(tuzplatformdir *dir, cstr name, bool followLink, FileInfo *info)
{
    return tuzPlatformStatAt(dirfd(streamOf(dir)), name, followLink, info);
}

tuzsyserr tuzPlatformDirClose(tuzplatformdir *dir)
{
    return dirError(closedir(streamOf(dir)) < 0 && errno != EINTR ? errno : 0);
}

tuzsyserr tuzPlatformDirCreate(cstr path, uint32_t mode) { return dirError(mkdir(path, mode_t(mode)) < 0 ? errno : 0); }

tuzsyserr tuzPlatformDirRemove(cstr path) { return dirError(rmdir(path) < 0 ? errno : 0); }

tuzsyserr tuzPlatformDirRemoveAt(tuzplatformdir *parent, cstr name, bool directory)
{
    int base = parent ? dirfd(streamOf(parent)) : AT_FDCWD;
    if (unlinkat(base, name, directory ? AT_REMOVEDIR : 0) < 0)
        return directory ? dirError(errno) : tuzSysErrOf(errno, TUZ_SYSERR_FILE);
    return {};
}

}  // extern "C"
