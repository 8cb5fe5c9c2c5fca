/* getaddrinfo and getnameinfo behind the blocking lookups. Both may block for
 * as long as the system resolver takes; nothing here can interrupt them. */
#include "platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

tuzsyserr tuzPlatformResolve(const char *host, uint16_t family, tuzplatformaddrvisit visit,
                             void *context)
{
    addrinfo hints = {};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    addrinfo *answers = nullptr;
    errno = 0;
    int rc = getaddrinfo(host, nullptr, &hints, &answers);
    if (rc != 0)
        return tuzSysErrOfGai(rc, errno);
    for (addrinfo *a = answers; a; a = a->ai_next) {
        if (a->ai_addr && !visit(a->ai_addr, a->ai_addrlen, context))
            break;
    }
    freeaddrinfo(answers);
    return tuzsyserr{};
}

/* A datagram connect sends nothing; it only asks for a route, the same test
 * the system resolver sorts its answers by. */
bool tuzPlatformLoopback6Usable(void)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 loop = {};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr = in6addr_loopback;
    loop.sin6_port = htons(9);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&loop), sizeof loop) == 0;
    close(fd);
    return ok;
}

tuzsyserr tuzPlatformReverse(const void *native, size_t size, char *host)
{
    errno = 0;
    int rc = getnameinfo(static_cast<const sockaddr *>(native), (socklen_t)size, host,
                         TUZ_PLATFORM_HOST_SIZE, nullptr, 0, NI_NAMEREQD);
    return rc == 0 ? tuzsyserr{} : tuzSysErrOfGai(rc, errno);
}

}  // extern "C"
