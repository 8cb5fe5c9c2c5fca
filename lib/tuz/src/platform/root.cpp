/* Linux calls behind anchored directories. Every lookup is relative to a
 * directory descriptor and names one component with O_NOFOLLOW, or goes
 * through openat2 with RESOLVE_BENEATH and no links at all, so nothing here
 * ever follows a link or climbs out of the directory it was handed. Objects
 * already pinned by a path descriptor are changed through /proc/self/fd. */
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/retry.h"

using namespace tuz::platform;

namespace {

using tuz::retried;

tuzsyserr fileError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }
tuzsyserr dirError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_DIR); }

int pathOpen(int dir, const char *name, int extra) { return int(retried([&] { return openat(dir, name, O_PATH | O_CLOEXEC | extra); })); }

struct ProcName {
    char Text[40];
    explicit ProcName(intptr_t handle) { snprintf(Text, sizeof Text, "/proc/self/fd/%d", int(handle)); }
};

}  // namespace

int tuz::openBeneath(int dir, const char *path, int flags, unsigned mode)
{
    static bool missing;  // set once the kernel refused the call itself
    if (__atomic_load_n(&missing, __ATOMIC_RELAXED)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how = {};
    how.flags = uint64_t(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;  // the call refuses a mode it would not use
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = int(retried([&] { return syscall(SYS_openat2, dir, path, &how, sizeof how); }));
    if (fd < 0 && errno == ENOSYS)
        __atomic_store_n(&missing, true, __ATOMIC_RELAXED);
    return fd;
}

extern "C" {

tuzsyserr tuzPlatformDirStampAt(intptr_t dir, cstr path, tuzdirstamp *stamp)
{
    struct statx s;
    int flags = AT_SYMLINK_NOFOLLOW | (*path ? 0 : AT_EMPTY_PATH);
    if (statx(int(dir), path, flags, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME, &s) < 0)
        return fileError(errno);
    if (!S_ISDIR(s.stx_mode))
        return fileError(ENOTDIR);
    auto nanos = [](const struct statx_timestamp &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    *stamp = {makedev(s.stx_dev_major, s.stx_dev_minor), s.stx_ino, nanos(s.stx_mtime), nanos(s.stx_ctime)};
    return {};
}

tuzsyserr tuzPlatformRootOpen(cstr path, intptr_t *handle, bool *directory)
{
    int fd = pathOpen(AT_FDCWD, path, 0);
    if (fd < 0)
        return fileError(errno);
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        int err = errno;
        close(fd);
        return fileError(err);
    }
    *directory = S_ISDIR(sb.st_mode);
    *handle = fd;
    return {};
}

tuzsyserr tuzPlatformRootOpenDir(intptr_t dir, cstr name, intptr_t *handle, bool *link)
{
    *link = false;
    int fd = pathOpen(int(dir), name, O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        *handle = fd;
        return {};
    }
    if (errno != ENOTDIR)
        return fileError(errno);
    // Not a directory: a link is handed back as itself for the resolver to
    // expand. Whatever the name holds now is what gets judged.
    fd = pathOpen(int(dir), name, O_NOFOLLOW);
    if (fd < 0)
        return fileError(errno);
    struct stat sb;
    int err = fstat(fd, &sb) < 0 ? errno : S_ISLNK(sb.st_mode) ? 0 : S_ISDIR(sb.st_mode) ? 0 : ENOTDIR;
    if (err) {
        close(fd);
        return fileError(err);
    }
    *link = S_ISLNK(sb.st_mode);
    *handle = fd;
    return {};
}

tuzsyserr tuzPlatformRootOpenBeneath(intptr_t dir, cstr path, intptr_t *handle)
{
    int fd = tuz::openBeneath(int(dir), path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return fileError(errno);
    *handle = fd;
    return {};
}

tuzsyserr tuzPlatformRootDirCreateAt(intptr_t dir, cstr name, uint32_t mode)
{
    return dirError(mkdirat(int(dir), name, mode_t(mode)) < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootRemoveAt(intptr_t dir, cstr name, bool directoryOnly)
{
    if (!directoryOnly && unlinkat(int(dir), name, 0) == 0)
        return {};
    if (!directoryOnly && errno != EISDIR)
        return fileError(errno);
    return fileError(unlinkat(int(dir), name, AT_REMOVEDIR) < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootRenameAt(intptr_t fromDir, cstr from, intptr_t toDir, cstr to, bool replace)
{
    int r = renameat2(int(fromDir), from, int(toDir), to, replace ? 0 : RENAME_NOREPLACE);
    return dirError(r < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootFifoCreateAt(intptr_t dir, cstr name, uint32_t mode)
{
    return dirError(mkfifoat(int(dir), name, mode_t(mode)) < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootSetModeHandle(intptr_t handle, uint32_t mode)
{
    ProcName name(handle);
    return fileError(chmod(name.Text, mode_t(mode)) < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootLinkHandle(intptr_t handle, intptr_t toDir, cstr to)
{
    ProcName name(handle);
    return dirError(linkat(AT_FDCWD, name.Text, int(toDir), to, AT_SYMLINK_FOLLOW) < 0 ? errno : 0);
}

tuzsyserr tuzPlatformRootNtOpen(intptr_t dir, cstr name, uint32_t access, uint32_t disposition, uint32_t options,
                                uint32_t attributes, intptr_t *handle, bool *reparse)
{
    *reparse = false;
    bool read = access & kRootAccessRead, write = access & kRootAccessWrite;
    bool directory = options & kRootOptionDirectory;
    bool itself = (options & kRootOptionOpenReparsePoint) || (attributes & kRootAttributeDontReparse);
    const char *at = *name ? name : ".";
    if (directory && (disposition == kRootCreate || disposition == kRootOpenIf)) {
        if (mkdirat(int(dir), at, 0777) < 0 && (errno != EEXIST || disposition == kRootCreate))
            return dirError(errno);
    }
    int o = O_CLOEXEC | O_NOCTTY | (itself ? O_NOFOLLOW : 0) | (directory ? O_DIRECTORY : 0);
    if (directory || (!read && !write))
        o |= (directory && read) ? O_RDONLY : O_PATH;
    else
        o |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (!directory) {
        switch (disposition) {
        case kRootCreate: o |= O_CREAT | O_EXCL; break;
        case kRootOpenIf: o |= O_CREAT; break;
        case kRootOverwrite: o |= O_TRUNC; break;
        case kRootOverwriteIf: o |= O_CREAT | O_TRUNC; break;
        default: break;
        }
        if (options & kRootOptionWriteThrough)
            o |= O_SYNC;
    }
    int fd = int(retried([&] { return openat(int(dir), at, o, 0666); }));
    int err = fd < 0 ? errno : 0;
    struct stat sb;
    if (!err && fstat(fd, &sb) < 0)
        err = errno;
    else if (!err && (options & kRootOptionNonDirectory) && S_ISDIR(sb.st_mode))
        err = EISDIR;
    else if (!err && (options & kRootOptionOpenReparsePoint) == 0 && (attributes & kRootAttributeDontReparse) &&
             S_ISLNK(sb.st_mode))
        err = ELOOP;  // a path descriptor of the link itself: refused as a link
    if (err && fd >= 0)
        close(fd);
    if (err == ELOOP || (err == ENOTDIR && (o & O_NOFOLLOW) &&
                         fstatat(int(dir), at, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode)))
        *reparse = (attributes & kRootAttributeDontReparse) != 0;
    if (err)
        return fileError(err);
    *handle = fd;
    return {};
}

}  // extern "C"
