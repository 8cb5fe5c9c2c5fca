/* Addresses to and from the kernel's socket address records. Native buffers
 * come from callers and may be unaligned, so every field moves by memcpy. */
#include "platform/sockaddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// Translates a NetAddr into a sockaddr_in or sockaddr_in6 and back. A caller sizes its buffer with
// tuzPlatformSockaddrSize before a write, while a read goes by the family stored in the native
// record itself.
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28, "Linux socket addresses");

using tuz::platform::kFamilyIpv4;
using tuz::platform::kFamilyIpv6;
using tuz::platform::NetAddr;

extern "C" {

size_t tuzPlatformSockaddrSize(uint16_t family)
{
    switch (family) {
    case kFamilyIpv4: return sizeof(sockaddr_in);
    case kFamilyIpv6: return sizeof(sockaddr_in6);
    default: return 0;
    }
}

// Treats every family but kFamilyIpv4 as IPv6 and then writes 28 bytes, so the family must have
// been checked before. Port 80 is stored as the bytes 0 and 80.
void tuzPlatformSockaddrWrite(const NetAddr *address, void *native)
{
    if (address->Family == kFamilyIpv4) {
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_port = htons(address->Port);
        memcpy(&in.sin_addr, address->Address, 4);
        memcpy(native, &in, sizeof in);
    } else {
        sockaddr_in6 in6 = {};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address->Port);
        in6.sin6_scope_id = address->Scope;
        memcpy(&in6.sin6_addr, address->Address, 16);
        memcpy(native, &in6, sizeof in6);
    }
}

tuzsockaddrread tuzPlatformSockaddrRead(NetAddr *address, const void *native, size_t size)
{
    sa_family_t family;
    memcpy(&family, native, sizeof family);
    // Filled as a local so that *address stays untouched on failure. For IPv4, Scope and the last
    // twelve address bytes remain zero.
    NetAddr out = {};
    if (family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, native, sizeof in);
        out.Family = kFamilyIpv4;
        out.Port = ntohs(in.sin_port);
        memcpy(out.Address, &in.sin_addr, 4);
    } else if (family == AF_INET6) {
        // The 16 bytes the caller guarantees cover the family and the IPv4 record; only the longer
        // IPv6 record needs a check.
        if (size < sizeof(sockaddr_in6))
            return TUZ_SOCKADDR_TRUNCATED;
        sockaddr_in6 in6;
        memcpy(&in6, native, sizeof in6);
        out.Family = kFamilyIpv6;
        out.Port = ntohs(in6.sin6_port);
        out.Scope = in6.sin6_scope_id;
        memcpy(out.Address, &in6.sin6_addr, 16);
    } else {
        return TUZ_SOCKADDR_FAMILY;
    }
    *address = out;
    return TUZ_SOCKADDR_OK;
}

}  // extern "C"
