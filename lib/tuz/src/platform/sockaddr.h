/* Linux socket addresses of the network layer: the sockaddr_in (16 bytes) and
 * sockaddr_in6 (28 bytes, sin6_scope_id = Scope) forms of a NetAddr, with
 * the kernel's AF_INET and AF_INET6 values. The caller validates families and
 * sizes and raises; these only translate. */
#ifndef TUZ_PLATFORM_SOCKADDR_H
#define TUZ_PLATFORM_SOCKADDR_H

#include <tuz/core.h>

namespace tuz::platform {

constexpr uint16_t kFamilyIpv4 = 4;
constexpr uint16_t kFamilyIpv6 = 6;

/* An address in host form: Family kFamilyIpv4 (the first four bytes of
 * Address) or kFamilyIpv6, the port in host order and Scope the IPv6 zone
 * index. */
struct NetAddr {
    uint16_t Family;
    uint16_t Port;
    uint32_t Scope;
    uint8_t Address[16];
};

}  // namespace tuz::platform

TUZ_BEGIN_DECLS

/* 16 for IPv4, 28 for IPv6, 0 for any other family. */
size_t tuzPlatformSockaddrSize(uint16_t family);
/* Zeroes tuzPlatformSockaddrSize(address->Family) bytes of native and fills
 * them; native may be unaligned. */
void tuzPlatformSockaddrWrite(const tuz::platform::NetAddr *address, void *native);

typedef enum tuzsockaddrread {
    TUZ_SOCKADDR_OK = 0,
    TUZ_SOCKADDR_FAMILY = 1,   /* neither AF_INET nor AF_INET6 */
    TUZ_SOCKADDR_TRUNCATED = 2 /* AF_INET6 shorter than its record */
} tuzsockaddrread;

/* Reads at most size bytes (at least 16) of native; fills *address on OK. */
tuzsockaddrread tuzPlatformSockaddrRead(tuz::platform::NetAddr *address, const void *native, size_t size);

TUZ_END_DECLS

#endif
