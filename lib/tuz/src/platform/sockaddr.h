/* Linux socket addresses of the network layer: the sockaddr_in (16 bytes) and
 * sockaddr_in6 (28 bytes, sin6_scope_id = Scope) forms of an xnetaddr, with
 * the kernel's AF_INET and AF_INET6 values. The caller validates families and
 * sizes and raises; these only translate. */
#ifndef TUZ_PLATFORM_SOCKADDR_H
#define TUZ_PLATFORM_SOCKADDR_H

#include <tuz/net.h>

TUZ_BEGIN_DECLS

/* 16 for IPv4, 28 for IPv6, 0 for any other family. */
size_t tuzPlatformSockaddrSize(uint16_t family);
/* Zeroes tuzPlatformSockaddrSize(address->Family) bytes of native and fills
 * them; native may be unaligned. */
void tuzPlatformSockaddrWrite(const xnetaddr *address, void *native);

typedef enum tuzsockaddrread {
    TUZ_SOCKADDR_OK = 0,
    TUZ_SOCKADDR_FAMILY = 1,   /* neither AF_INET nor AF_INET6 */
    TUZ_SOCKADDR_TRUNCATED = 2 /* AF_INET6 shorter than its record */
} tuzsockaddrread;

/* Reads at most size bytes (at least 16) of native; fills *address on OK. */
tuzsockaddrread tuzPlatformSockaddrRead(xnetaddr *address, const void *native, size_t size);

TUZ_END_DECLS

#endif
