/* Linux descriptors behind the operating-system backend of xfile, and the
 * path-level metadata calls. Positional I/O uses pread/pwrite, so it never
 * moves the shared offset and needs no lock; an append handle keeps a second,
 * non-append descriptor of the same file for byte-range locks and maps. Every
 * descriptor is close-on-exec; failures go through the system error table. */
#include "platform/file.h"

#include <tuz/time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


namespace {

constexpr size_t kIoClamp = 0x7FFFF000;                // the kernel's largest single transfer

struct FileState {
    int Fd;
    int Control;  // -1 unless the handle is append-only
    std::atomic<uint64_t> Binding;
    uint8_t Marker;
};

FileState *stateOf(ptr s) { return static_cast<FileState *>(s); }

// File times are far inside the xtime range (milliseconds from 0001-01-01),
// so neither conversion can overflow.
xtime xtimeFromUnix(int64_t seconds, uint32_t nanoseconds)
{
    return TUZ_TIME_UNIX_EPOCH + seconds * 1000 + nanoseconds / 1000000;
}

void unixFromXtime(xtime t, struct timespec *out)
{
    int64_t ms = t - TUZ_TIME_UNIX_EPOCH;  // callers hand only FILETIME-range values
    int64_t sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        sec--;
    }
    out->tv_sec = sec;
    out->tv_nsec = long(rem) * 1000000;
}

xfiletype typeOfMode(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return XFILE_TYPE_FILE;
    case S_IFDIR: return XFILE_TYPE_DIRECTORY;
    case S_IFLNK: return XFILE_TYPE_LINK;
    case S_IFIFO: return XFILE_TYPE_FIFO;
    case S_IFSOCK: return XFILE_TYPE_SOCKET;
    case S_IFCHR:
    case S_IFBLK: return XFILE_TYPE_DEVICE;
    default: return XFILE_TYPE_OTHER;
    }
}

// The Windows attribute word as this layer maps it: READONLY without any write
// bit, DIRECTORY, REPARSE_POINT for symbolic links, NORMAL otherwise.
uint32_t attributesOfMode(uint32_t mode)
{
    uint32_t a = 0;
    if (!(mode & 0222))
        a |= XFILE_ATTRIBUTE_READONLY;
    if (S_ISDIR(mode))
        a |= XFILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(mode))
        a |= XFILE_ATTRIBUTE_REPARSE_POINT;
    return a ? a : XFILE_ATTRIBUTE_NORMAL;
}

void infoFromStatx(const struct statx &s, xfileinfo *out)
{
    *out = {};
    out->Type = typeOfMode(s.stx_mode);
    out->Available = XFILE_INFO_SIZE | XFILE_INFO_MODE | XFILE_INFO_ACCESS_TIME | XFILE_INFO_MODIFY_TIME |
                     XFILE_INFO_CHANGE_TIME | XFILE_INFO_IDENTITY | XFILE_INFO_LINK_COUNT;
    out->Mode = s.stx_mode & 07777;
    out->Attributes = attributesOfMode(s.stx_mode);
    out->Size = s.stx_size;
    out->Device = makedev(s.stx_dev_major, s.stx_dev_minor);
    out->Identity = s.stx_ino;
    out->LinkCount = s.stx_nlink;
    out->Accessed = xtimeFromUnix(s.stx_atime.tv_sec, s.stx_atime.tv_nsec);
    out->Modified = xtimeFromUnix(s.stx_mtime.tv_sec, s.stx_mtime.tv_nsec);
    out->Changed = xtimeFromUnix(s.stx_ctime.tv_sec, s.stx_ctime.tv_nsec);
    if (s.stx_mask & STATX_BTIME) {
        out->Created = xtimeFromUnix(s.stx_btime.tv_sec, s.stx_btime.tv_nsec);
        out->Available |= XFILE_INFO_CREATE_TIME;
    }
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

int openRetry(const char *path, int flags, mode_t mode)
{
    int fd;
    do
        fd = open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

tuzsyserr fileError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

// The result of a call that returns -1 with errno on failure.
tuzsyserr checked(long r) { return fileError(r < 0 ? errno : 0); }

int accessMode(uint32_t flags)
{
    return (flags & XFILE_READ) && (flags & XFILE_WRITE) ? O_RDWR : (flags & XFILE_WRITE) ? O_WRONLY : O_RDONLY;
}

// A close interrupted by a signal has still released the descriptor on Linux.
int closeError(int fd)
{
    if (fd < 0 || close(fd) == 0 || errno == EINTR)
        return 0;
    return errno;
}

template <class Call>
tuzsyserr transfer(size_t *count, Call call)
{
    ssize_t r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fileError(errno);
    *count = size_t(r);
    return {};
}

}  // namespace

extern "C" {

size_t tuzPlatformFileStateSize(void) { return sizeof(FileState); }

tuzsyserr tuzPlatformFileOpen(ptr state, cstr path, uint32_t flags, uint32_t mode)
{
    auto *st = new (state) FileState{-1, -1, {0}, 0};
    int o = accessMode(flags) | O_CLOEXEC | O_NOCTTY;
    if (flags & XFILE_EXCLUSIVE)
        o |= O_CREAT | O_EXCL;
    else
        o |= ((flags & XFILE_CREATE) ? O_CREAT : 0) | ((flags & XFILE_TRUNCATE) ? O_TRUNC : 0);
    if (flags & XFILE_NOFOLLOW)
        o |= O_NOFOLLOW;
    if (flags & XFILE_SYNC)
        o |= O_SYNC;
    if (flags & XFILE_APPEND)
        o |= O_APPEND;
    int fd = openRetry(path, o, mode_t(mode & 07777));
    if (fd < 0)
        return fileError(errno);
    // Directories never open as files, as on the other platform.
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        close(fd);
        return fileError(EISDIR);
    }
    st->Fd = fd;
    return {};
}

tuzsyserr tuzPlatformFileOpenControl(ptr state, uint32_t flags)
{
    FileState *st = stateOf(state);
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", st->Fd);
    int control = openRetry(self, accessMode(flags) | O_CLOEXEC | O_NOCTTY, 0);
    if (control < 0)
        return fileError(errno);
    st->Control = control;
    return {};
}

tuzsyserr tuzPlatformFileRead(ptr state, void *buffer, size_t size, size_t *read)
{
    int fd = stateOf(state)->Fd;
    return transfer(read, [&] { return ::read(fd, buffer, size < kIoClamp ? size : kIoClamp); });
}

tuzsyserr tuzPlatformFileWrite(ptr state, const void *data, size_t size, size_t *written)
{
    int fd = stateOf(state)->Fd;
    return transfer(written, [&] { return ::write(fd, data, size < kIoClamp ? size : kIoClamp); });
}

tuzsyserr tuzPlatformFileReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read)
{
    // No file extends to byte 2^63 - 1, so trimming the request to end there
    // loses nothing and keeps the kernel from refusing the range (EINVAL)
    // where the caller must see end of file.
    *read = 0;
    if (offset > uint64_t(INT64_MAX))
        return {};
    if (size > uint64_t(INT64_MAX) - offset)
        size = size_t(uint64_t(INT64_MAX) - offset);
    if (size == 0)
        return {};
    int fd = stateOf(state)->Fd;
    return transfer(read, [&] { return pread(fd, buffer, size < kIoClamp ? size : kIoClamp, off_t(offset)); });
}

tuzsyserr tuzPlatformFileWriteAt(ptr state, uint64_t offset, const void *data, size_t size, size_t *written)
{
    int fd = stateOf(state)->Fd;
    return transfer(written, [&] { return pwrite(fd, data, size < kIoClamp ? size : kIoClamp, off_t(offset)); });
}

tuzsyserr tuzPlatformFileSeek(ptr state, int64_t offset, xseek origin, uint64_t *position)
{
    int whence = origin == XSEEK_START ? SEEK_SET : origin == XSEEK_CURRENT ? SEEK_CUR : SEEK_END;
    off_t r = lseek(stateOf(state)->Fd, off_t(offset), whence);
    if (r < 0)
        return fileError(errno);
    *position = uint64_t(r);
    return {};
}

tuzsyserr tuzPlatformFileStat(ptr state, xfileinfo *info) { return tuzFileInfoFromHandle(stateOf(state)->Fd, info); }

tuzsyserr tuzFileInfoFromHandle(intptr_t handle, xfileinfo *info)
{
    struct statx s;
    if (statx(int(handle), "", AT_EMPTY_PATH, kStatxMask, &s) < 0)
        return fileError(errno);
    infoFromStatx(s, info);
    return {};
}

tuzsyserr tuzPlatformFileResize(ptr state, uint64_t size)
{
    int r;
    do
        r = ftruncate(stateOf(state)->Fd, off_t(size));
    while (r < 0 && errno == EINTR);
    return checked(r);
}

tuzsyserr tuzPlatformFileFlush(ptr state) { return checked(fsync(stateOf(state)->Fd)); }

intptr_t tuzPlatformFileNative(ptr state) { return stateOf(state)->Fd; }

intptr_t tuzPlatformFileNativeControl(ptr state)
{
    FileState *st = stateOf(state);
    return st->Control >= 0 ? st->Control : st->Fd;
}

bool tuzPlatformFileBind(ptr state, uint64_t key, ptr *marker)
{
    FileState *st = stateOf(state);
    uint64_t expected = 0;
    if (!st->Binding.compare_exchange_strong(expected, key, std::memory_order_acq_rel, std::memory_order_acquire) &&
        expected != key)
        return false;
    *marker = &st->Marker;
    return true;
}

tuzsyserr tuzPlatformFileClose(ptr state)
{
    FileState *st = stateOf(state);
    int primary = closeError(st->Fd);
    int control = closeError(st->Control);
    st->Fd = st->Control = -1;
    return fileError(primary ? primary : control);
}

void tuzFileInfoFromFind(const void *record, xfileinfo *info)
{
    auto *s = static_cast<const struct stat *>(record);
    *info = {};
    info->Type = typeOfMode(s->st_mode);
    info->Available = XFILE_INFO_SIZE | XFILE_INFO_ACCESS_TIME | XFILE_INFO_MODIFY_TIME | XFILE_INFO_CHANGE_TIME;
    info->Attributes = attributesOfMode(s->st_mode);
    info->Size = uint64_t(s->st_size);
    info->Accessed = xtimeFromUnix(s->st_atim.tv_sec, uint32_t(s->st_atim.tv_nsec));
    info->Modified = xtimeFromUnix(s->st_mtim.tv_sec, uint32_t(s->st_mtim.tv_nsec));
    info->Changed = xtimeFromUnix(s->st_ctim.tv_sec, uint32_t(s->st_ctim.tv_nsec));
}

tuzsyserr tuzPlatformPathStat(cstr path, bool followLink, xfileinfo *info)
{
    return tuzPlatformStatAt(AT_FDCWD, path, followLink, info);
}

tuzsyserr tuzPlatformStatAt(int dirfd, cstr path, bool followLink, xfileinfo *info)
{
    struct statx s;
    if (statx(dirfd, path, followLink ? 0 : AT_SYMLINK_NOFOLLOW, kStatxMask, &s) < 0)
        return fileError(errno);
    infoFromStatx(s, info);
    return {};
}

tuzsyserr tuzPlatformPathSetTimes(cstr path, bool followLink, const xtime *accessed, const xtime *modified)
{
    struct timespec ts[2];
    ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
    if (accessed)
        unixFromXtime(*accessed, &ts[0]);
    if (modified)
        unixFromXtime(*modified, &ts[1]);
    return checked(utimensat(AT_FDCWD, path, ts, followLink ? 0 : AT_SYMLINK_NOFOLLOW));
}

tuzsyserr tuzPlatformPathSetMode(cstr path, bool followLink, uint32_t mode)
{
    return checked(fchmodat(AT_FDCWD, path, mode_t(mode), followLink ? 0 : AT_SYMLINK_NOFOLLOW));
}

tuzsyserr tuzPlatformPathSetAttributes(cstr path, uint32_t attributes)
{
    struct stat sb;
    if (stat(path, &sb) < 0)
        return fileError(errno);
    mode_t mode = sb.st_mode & 07777;
    mode_t next = mode;
    if (attributes & XFILE_ATTRIBUTE_READONLY)
        next &= mode_t(~0222);
    else if (!(mode & 0222))
        next |= 0200;
    return checked(next != mode ? chmod(path, next) : 0);
}

// Rename reports an existing target as a directory operation does (183).
tuzsyserr tuzPlatformPathRename(cstr source, cstr target, bool replace)
{
    int r = renameat2(AT_FDCWD, source, AT_FDCWD, target, replace ? 0 : RENAME_NOREPLACE);
    return tuzSysErrOf(r < 0 ? errno : 0, TUZ_SYSERR_DIR);
}

}  // extern "C"
