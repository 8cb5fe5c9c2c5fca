/* Pseudo-terminals on Linux: posix_openpt with O_CLOEXEC (openpty would leave
 * the master inheritable until a later fcntl), unlocked and sized before the
 * child opens the slave by name. */
#include "platform/pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int resize(int master, uint16_t columns, uint16_t rows)
{
    struct winsize size = {};
    size.ws_col = columns;
    size.ws_row = rows;
    return ioctl(master, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformPtyOpen(uint16_t columns, uint16_t rows, int *master, char slave[TUZ_PLATFORM_PTY_NAME_MAX])
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return tuzSysErrOf(errno == ENOENT || errno == ENODEV || errno == ENXIO ? ENOSYS : errno, TUZ_SYSERR_FILE);
    int err = 0;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0)
        err = errno;
    else if ((err = ptsname_r(fd, slave, TUZ_PLATFORM_PTY_NAME_MAX)) == 0)
        err = resize(fd, columns, rows);
    if (err != 0) {
        close(fd);
        return tuzSysErrOf(err, TUZ_SYSERR_FILE);
    }
    *master = fd;
    return {};
}

tuzsyserr tuzPlatformPtyResize(int master, uint16_t columns, uint16_t rows)
{
    return tuzSysErrOf(resize(master, columns, rows), TUZ_SYSERR_FILE);
}

uint8_t tuzPlatformPtyEof(int master)
{
    struct termios modes;
    if (tcgetattr(master, &modes) != 0 || modes.c_cc[VEOF] == _POSIX_VDISABLE)
        return 4;
    return modes.c_cc[VEOF];
}

bool tuzPlatformPtySupported(void)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // extern "C"
