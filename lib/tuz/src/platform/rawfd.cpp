/* Plain descriptor calls for the embedded compiler's file hook: the hook
 * passes every call it does not serve to these, and holds a reserved
 * descriptor for each input it serves so that numbers never collide. */
#include "platform/rawfd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

int tuzPlatformRawOpen(const char *path, int flags, unsigned mode) { return open(path, flags, mode_t(mode)); }

bool tuzPlatformRawOpenReadOnly(int flags)
{
    return (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC | O_TMPFILE));
}

bool tuzPlatformRawOpenHasMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int64_t tuzPlatformRawRead(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }

int64_t tuzPlatformRawSeek(int fd, int64_t offset, int origin) { return lseek(fd, off_t(offset), origin); }

int tuzPlatformRawClose(int fd) { return close(fd); }

namespace {

template <typename Byte, typename Transfer>
bool transferFull(int fd, Byte *data, size_t size, Transfer transfer)
{
    while (size > 0) {
        ssize_t n = transfer(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

bool tuzPlatformRawReadFull(int fd, void *buffer, size_t size)
{
    return transferFull(fd, static_cast<uint8_t *>(buffer), size, read);
}

bool tuzPlatformRawWriteFull(int fd, const void *data, size_t size)
{
    return transferFull(fd, static_cast<const uint8_t *>(data), size, write);
}

// Non-blocking: a read of a number held in reserve fails at once.
int tuzPlatformReserveDescriptor() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
