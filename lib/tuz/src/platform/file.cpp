/* Linux descriptors behind the operating-system backend of xfile, the
 * path-level calls, links, kernel copies, open-file-description locks and
 * mmap. Positional I/O uses pread/pwrite, so it never moves the shared offset
 * and needs no lock; an append handle keeps a second, non-append descriptor
 * of the same file for byte-range locks and maps. Every descriptor is
 * close-on-exec; failures go through the system error table. */
#include "platform/file.h"

#include <tuz/memory.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/retry.h"
#include "platform/root.h"

using namespace tuz::platform;

static_assert(TUZ_PLATFORM_CWD == AT_FDCWD, "the plain-path directory descriptor");


namespace {

using tuz::retried;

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
    return kUnixEpoch + seconds * 1000 + nanoseconds / 1000000;
}

void unixFromXtime(xtime t, struct timespec *out)
{
    int64_t ms = t - kUnixEpoch;  // callers hand only FILETIME-range values
    int64_t sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        sec--;
    }
    out->tv_sec = sec;
    out->tv_nsec = long(rem) * 1000000;
}

uint32_t typeOfMode(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return kTypeFile;
    case S_IFDIR: return kTypeDirectory;
    case S_IFLNK: return kTypeLink;
    case S_IFIFO: return kTypeFifo;
    case S_IFSOCK: return kTypeSocket;
    case S_IFCHR:
    case S_IFBLK: return kTypeDevice;
    default: return kTypeOther;
    }
}

// The Windows attribute word as this layer maps it: READONLY without any write
// bit, DIRECTORY, REPARSE_POINT for symbolic links, NORMAL otherwise.
uint32_t attributesOfMode(uint32_t mode)
{
    uint32_t a = 0;
    if (!(mode & 0222))
        a |= kAttributeReadOnly;
    if (S_ISDIR(mode))
        a |= kAttributeDirectory;
    if (S_ISLNK(mode))
        a |= kAttributeReparsePoint;
    return a ? a : kAttributeNormal;
}

void infoFromStatx(const struct statx &s, FileInfo *out)
{
    *out = {};
    out->Type = typeOfMode(s.stx_mode);
    out->Available = kInfoSize | kInfoMode | kInfoAccessTime | kInfoModifyTime |
                     kInfoChangeTime | kInfoIdentity | kInfoLinkCount;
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
        out->Available |= kInfoCreateTime;
    }
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

int openRetry(const char *path, int flags, mode_t mode)
{
    return int(retried([&] { return open(path, flags, mode); }));
}

tuzsyserr fileError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

// The result of a call that returns -1 with errno on failure.
tuzsyserr checked(long r) { return fileError(r < 0 ? errno : 0); }

int accessMode(uint32_t flags)
{
    return (flags & kOpenRead) && (flags & kOpenWrite) ? O_RDWR : (flags & kOpenWrite) ? O_WRONLY : O_RDONLY;
}

// A close interrupted by a signal has still released the descriptor on Linux.
int closeError(int fd)
{
    if (fd < 0 || close(fd) == 0 || errno == EINTR)
        return 0;
    return errno;
}

// Refusals of a kernel copy call that mean "not for this pair of files".
bool copyUnsupported(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

// Runs one kernel copy call until the source ends. A first call that moves
// nothing, or is refused, leaves the copy to the next method: some pseudo
// files answer 0 although they hold data.
template <class Call>
tuzsyserr kernelCopy(Call call, bool *copied)
{
    bool moved = false;
    for (;;) {
        long n = retried(call);
        if (n < 0) {
            if (!moved && copyUnsupported(errno))
                return {};
            return fileError(errno);
        }
        if (n == 0) {
            *copied = moved;
            return {};
        }
        moved = true;
    }
}

template <class Call>
tuzsyserr transfer(size_t *count, Call call)
{
    long r = retried(call);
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
    uint32_t type;
    return tuzPlatformFileOpenAt(state, AT_FDCWD, path, flags, mode, false, false, &type);
}

tuzsyserr tuzPlatformFileOpenAt(ptr state, int dirfd, cstr name, uint32_t flags, uint32_t mode, bool regularOnly,
                                bool beneath, uint32_t *type)
{
    auto *st = new (state) FileState{-1, -1, {0}, 0};
    *type = kTypeNone;
    int o = accessMode(flags) | O_CLOEXEC | O_NOCTTY;
    if (flags & kOpenExclusive)
        o |= O_CREAT | O_EXCL;
    else
        o |= ((flags & kOpenCreate) ? O_CREAT : 0) | ((flags & kOpenTruncate) ? O_TRUNC : 0);
    if (flags & kOpenNoFollow)
        o |= O_NOFOLLOW;
    if (flags & kOpenSync)
        o |= O_SYNC;
    if (flags & kOpenAppend)
        o |= O_APPEND;
    // A FIFO or device must not block or wake anything before the type check
    // refuses it. The flag stays on the plain file it admits: reads, writes
    // and kernel sends of regular files ignore it, so clearing it is a call
    // that changes nothing.
    if (regularOnly)
        o |= O_NONBLOCK;
    int fd = beneath ? tuz::openBeneath(dirfd, name, o, mode_t(mode & 07777))
                     : int(retried([&] { return openat(dirfd, name, o, mode_t(mode & 07777)); }));
    if (fd < 0)
        return fileError(errno);
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        int err = errno;
        close(fd);
        return fileError(err);
    }
    *type = typeOfMode(sb.st_mode);
    // Directories never open as files, as on the other platform.
    if (S_ISDIR(sb.st_mode) || (regularOnly && !S_ISREG(sb.st_mode))) {
        close(fd);
        return fileError(S_ISDIR(sb.st_mode) ? EISDIR : EINVAL);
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

tuzsyserr tuzPlatformFileStat(ptr state, FileInfo *info) { return tuzFileInfoFromHandle(stateOf(state)->Fd, info); }

tuzsyserr tuzFileInfoFromHandle(intptr_t handle, FileInfo *info)
{
    struct statx s;
    if (statx(int(handle), "", AT_EMPTY_PATH, kStatxMask, &s) < 0)
        return fileError(errno);
    infoFromStatx(s, info);
    return {};
}

tuzsyserr tuzPlatformFileResize(ptr state, uint64_t size)
{
    return checked(retried([&] { return ftruncate(stateOf(state)->Fd, off_t(size)); }));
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

void tuzFileInfoFromFind(const void *record, FileInfo *info)
{
    auto *s = static_cast<const struct stat *>(record);
    *info = {};
    info->Type = typeOfMode(s->st_mode);
    info->Available = kInfoSize | kInfoAccessTime | kInfoModifyTime | kInfoChangeTime;
    info->Attributes = attributesOfMode(s->st_mode);
    info->Size = uint64_t(s->st_size);
    info->Accessed = xtimeFromUnix(s->st_atim.tv_sec, uint32_t(s->st_atim.tv_nsec));
    info->Modified = xtimeFromUnix(s->st_mtim.tv_sec, uint32_t(s->st_mtim.tv_nsec));
    info->Changed = xtimeFromUnix(s->st_ctim.tv_sec, uint32_t(s->st_ctim.tv_nsec));
}

tuzsyserr tuzPlatformPathStat(cstr path, bool followLink, FileInfo *info)
{
    return tuzPlatformStatAt(AT_FDCWD, path, followLink, info);
}

tuzsyserr tuzPlatformStatAt(int dirfd, cstr path, bool followLink, FileInfo *info)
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
    if (attributes & kAttributeReadOnly)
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

tuzsyserr tuzPlatformDirSync(cstr directory)
{
    int fd = openRetry(*directory ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return fileError(errno);
    int r = int(retried([&] { return fsync(fd); }));
    int err = r < 0 ? errno : 0;
    close(fd);
    return fileError(err);
}

uint32_t tuzPlatformUmask(void)
{
    // /proc/self/status reports the mask without the set-and-restore race of
    // umask(2); 022 stands in where it is not mounted.
    uint32_t mask = 022;
    int fd = openRetry("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return mask;
    char buf[4096];
    long n = retried([&] { return read(fd, buf, sizeof buf - 1); });
    close(fd);
    if (n <= 0)
        return mask;
    buf[n] = 0;
    if (const char *at = strstr(buf, "\nUmask:"))
        mask = uint32_t(strtoul(at + 7, nullptr, 8)) & 0777;
    return mask;
}

tuzsyserr tuzPlatformHandleSetMode(intptr_t handle, uint32_t mode)
{
    return checked(fchmod(int(handle), mode_t(mode & 07777)));
}

tuzsyserr tuzPlatformHandleCopy(intptr_t from, intptr_t to, bool *copied)
{
    constexpr size_t kChunk = size_t(1) << 30;
    int in = int(from), out = int(to);
    *copied = false;
    tuzsyserr err = kernelCopy([&] { return copy_file_range(in, nullptr, out, nullptr, kChunk, 0); }, copied);
    if (err.Code || *copied)
        return err;
    return kernelCopy([&] { return sendfile(out, in, nullptr, kChunk); }, copied);
}

tuzsyserr tuzPlatformUnlinkAt(int dirfd, cstr name) { return checked(unlinkat(dirfd, name, 0)); }

tuzsyserr tuzPlatformUnlinkOpen(intptr_t handle, cstr path, bool *same)
{
    *same = false;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (!*name)
        return fileError(ENOTDIR);
    int dir = AT_FDCWD;
    if (slash) {
        char parent[PATH_MAX];
        size_t n = slash == path ? 1 : size_t(slash - path);
        if (n >= sizeof parent)
            return fileError(ENAMETOOLONG);
        memcpy(parent, path, n);
        parent[n] = 0;
        // The lookup and the unlink go through one directory descriptor, so a
        // directory swapped in between cannot redirect the unlink.
        if ((dir = openRetry(parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0)) < 0)
            return fileError(errno);
    }
    struct stat held, named;
    int err = 0;
    if (fstat(int(handle), &held) < 0 || fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) < 0)
        err = errno;
    else if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        if (unlinkat(dir, name, 0) == 0)
            *same = true;
        else
            err = errno;
    }
    if (dir != AT_FDCWD)
        close(dir);
    return fileError(err);
}

tuzsyserr tuzPlatformTouch(cstr path, tuztouchstep *step)
{
    *step = TUZ_TOUCH_OPEN;
    int fd = openRetry(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    // A file without write permission is still touched by its owner, as the
    // attribute-only access of the other platform allows.
    if (fd < 0 && errno == EACCES)
        fd = openRetry(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return fileError(errno);
    *step = TUZ_TOUCH_TIMES;
    if (futimens(fd, nullptr) < 0) {
        int err = errno;
        close(fd);
        return fileError(err);
    }
    *step = TUZ_TOUCH_CLOSE;
    return fileError(closeError(fd));
}

tuzsyserr tuzPlatformFifoCreate(cstr path, uint32_t mode) { return checked(mkfifo(path, mode_t(mode))); }

tuzsyserr tuzPlatformLinkCreateAt(cstr target, int dirfd, cstr name)
{
    return tuzSysErrOf(symlinkat(target, dirfd, name) < 0 ? errno : 0, TUZ_SYSERR_DIR);
}

tuzsyserr tuzPlatformLinkHardAt(int fromDir, cstr from, int toDir, cstr to)
{
    return tuzSysErrOf(linkat(fromDir, from, toDir, to, 0) < 0 ? errno : 0, TUZ_SYSERR_DIR);
}

tuzsyserr tuzPlatformLinkOpenAt(int dirfd, cstr name, intptr_t *handle)
{
    int fd = int(retried([&] { return openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (fd < 0)
        return fileError(errno);
    *handle = fd;
    return {};
}

tuzsyserr tuzPlatformLinkReadHandle(intptr_t handle, str *target, size_t *size)
{
    return tuzPlatformLinkReadAt(int(handle), "", target, size);
}

tuzsyserr tuzPlatformLinkReadAt(int dirfd, cstr name, str *target, size_t *size)
{
    *target = nullptr;
    // Link texts are bounded by the file system (PATH_MAX on most), so the
    // buffer doubling stops long before the limit.
    for (size_t cap = 256; cap <= (size_t(1) << 20); cap *= 2) {
        auto *buf = static_cast<char *>(tuzMalloc(cap));
        if (!buf)
            return {};
        ssize_t n = readlinkat(dirfd, name, buf, cap);
        if (n < 0) {
            int err = errno;
            tuzFree(buf);
            return fileError(err);
        }
        if (size_t(n) < cap) {
            buf[n] = 0;
            *target = buf;
            *size = size_t(n);
            return {};
        }
        tuzFree(buf);
    }
    return tuzSysErrCode(TUZ_SYSERR_INSUFFICIENT_BUFFER);
}

tuzsyserr tuzPlatformHandleClose(intptr_t handle) { return fileError(closeError(int(handle))); }

tuzsyserr tuzPlatformHandleDup(intptr_t handle, intptr_t *duplicate)
{
    int fd = fcntl(int(handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fileError(errno);
    *duplicate = fd;
    return {};
}

tuzsyserr tuzPlatformLockRange(intptr_t handle, tuzlockop op, uint64_t first, uint64_t last, bool wait)
{
    struct flock fl = {};
    fl.l_type = short(op == TUZ_LOCK_RELEASE ? F_UNLCK : op == TUZ_LOCK_SHARED ? F_RDLCK : F_WRLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(first);
    // A length of 0 runs to the largest offset, which is where `last` then ends.
    fl.l_len = last >= uint64_t(INT64_MAX) ? 0 : off_t(last - first + 1);
    long r = retried([&] { return fcntl(int(handle), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); });
    return tuzSysErrOf(r < 0 ? errno : 0, TUZ_SYSERR_LOCK);
}

size_t tuzPlatformMapGranularity(void) { return size_t(sysconf(_SC_PAGESIZE)); }

tuzsyserr tuzPlatformMap(intptr_t handle, uint64_t offset, size_t size, uint32_t flags, void **base)
{
    int prot = PROT_READ, share = MAP_SHARED;
    if (flags & kMapWrite)
        prot |= PROT_WRITE;
    if (flags & kMapCopy) {
        prot |= PROT_WRITE;
        share = MAP_PRIVATE;
    }
    void *view = mmap(nullptr, size, prot, share, int(handle), off_t(offset));
    if (view == MAP_FAILED)
        return fileError(errno);
    *base = view;
    return {};
}

tuzsyserr tuzPlatformUnmap(void *base, size_t size) { return checked(munmap(base, size)); }

tuzsyserr tuzPlatformMapFlush(void *data, size_t size)
{
    size_t page = tuzPlatformMapGranularity();
    uintptr_t at = reinterpret_cast<uintptr_t>(data);
    uintptr_t start = at - at % page;
    return checked(msync(reinterpret_cast<void *>(start), size + (at - start), MS_SYNC));
}

tuzsyserr tuzPlatformDiskAvailable(cstr path, uint64_t *bytes)
{
    struct statvfs info;
    int r;
    do
        r = statvfs(path, &info);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fileError(errno);
    uint64_t blocks = info.f_bavail, size = info.f_frsize;
    *bytes = size && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
    return fileError(0);
}

}  // extern "C"
