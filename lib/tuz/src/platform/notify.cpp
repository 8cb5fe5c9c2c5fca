/* The notification socket behind service mode, without the manager's own
 * library: connected once, so a missing peer shows at connect time. */
#include "platform/notify.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

tuzsyserr tuzPlatformNotifyConnect(const char *address, int *handle)
{
    *handle = -1;
    size_t size = address ? strlen(address) : 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (size < 2 || (address[0] != '/' && address[0] != '@') || size >= sizeof sa.sun_path)
        return tuzSysErrCode(TUZ_SYSERR_INVALID_PARAMETER);
    memcpy(sa.sun_path, address, size);
    if (address[0] == '@')
        sa.sun_path[0] = 0;
    // An abstract name's length is part of the name: no terminator counted.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size + (address[0] == '@' ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return tuzSysErrOf(errno, TUZ_SYSERR_SOCKET);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), length) != 0) {
        int err = errno;
        close(fd);
        return tuzSysErrOf(err, TUZ_SYSERR_SOCKET);
    }
    *handle = fd;
    return {};
}

tuzsyserr tuzPlatformNotifySend(int handle, const char *text, size_t size, int timeoutMs)
{
    for (;;) {
        if (send(handle, text, size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size))
            return {};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || timeoutMs <= 0)
            return tuzSysErrOf(errno, TUZ_SYSERR_SOCKET);
        pollfd p{handle, POLLOUT, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready <= 0)
            return tuzSysErrOf(ready == 0 ? EAGAIN : errno, TUZ_SYSERR_SOCKET);
        timeoutMs = 0;
    }
}

void tuzPlatformNotifyClose(int handle)
{
    if (handle >= 0)
        close(handle);
}
