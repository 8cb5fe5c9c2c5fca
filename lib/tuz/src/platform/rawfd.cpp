/* Plain descriptor calls for the embedded compiler's file hook: the hook
 * passes every call it does not serve to these, and holds a reserved
 * descriptor for each input it serves so that numbers never collide. */
#include "platform/rawfd.h"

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

int tuzPlatformReserveDescriptor() { return eventfd(0, EFD_CLOEXEC); }
