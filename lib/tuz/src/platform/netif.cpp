/* getifaddrs, if_nametoindex, if_indextoname, SIOCGIFMTU and gethostname,
 * translated into the neutral records of platform/netif.h. glibc lists every
 * link (AF_PACKET) before the addresses and names an IPv4 address by its
 * label ("eth0:1"), so the device name is the label up to the colon, which a
 * Linux device name cannot contain. */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sockaddr.h"

static_assert(TUZ_PLATFORM_IFNAME_SIZE == IF_NAMESIZE, "interface name size");

namespace {

uint32_t flagsOf(unsigned iff)
{
    uint32_t f = 0;
    if (iff & IFF_UP)
        f |= tuz::platform::kIfUp;
    if (iff & IFF_RUNNING)
        f |= tuz::platform::kIfRunning;
    if (iff & IFF_LOOPBACK)
        f |= tuz::platform::kIfLoopback;
    if (iff & IFF_BROADCAST)
        f |= tuz::platform::kIfBroadcast;
    if (iff & IFF_POINTOPOINT)
        f |= tuz::platform::kIfPointToPoint;
    if (iff & IFF_MULTICAST)
        f |= tuz::platform::kIfMulticast;
    return f;
}

uint8_t prefixOf(const sockaddr *mask, size_t bytes)
{
    if (!mask)
        return tuz::platform::kIfPrefixUnknown;
    const uint8_t *m = mask->sa_family == AF_INET
                           ? reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr)
                           : reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
    unsigned bits = 0;
    for (size_t i = 0; i < bytes && m[i] == 0xff; i++)
        bits += 8;
    if (bits < bytes * 8)
        bits += (unsigned)__builtin_clz(~(unsigned)m[bits / 8] << 24 | 0xffffffu);
    return (uint8_t)bits;
}

uint32_t mtuOf(int sock, const char *name)
{
    if (sock < 0)
        return 0;
    ifreq request = {};
    strncpy(request.ifr_name, name, IF_NAMESIZE - 1);
    return ioctl(sock, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0 ? (uint32_t)request.ifr_mtu : 0;
}

bool translate(const ifaddrs *a, int sock, tuzplatformifentry *e)
{
    if (!a->ifa_addr || !a->ifa_name)
        return false;
    int family = a->ifa_addr->sa_family;
    if (family != AF_PACKET && family != AF_INET && family != AF_INET6)
        return false;
    *e = tuzplatformifentry{};
    const char *colon = strchr(a->ifa_name, ':');
    e->Name = xstrview{a->ifa_name, colon ? (size_t)(colon - a->ifa_name) : strlen(a->ifa_name)};
    e->Flags = flagsOf(a->ifa_flags);
    e->PrefixLength = tuz::platform::kIfPrefixUnknown;
    if (family == AF_PACKET) {
        auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        e->Link = true;
        e->Index = (uint32_t)ll->sll_ifindex;
        e->Mtu = mtuOf(sock, a->ifa_name);
        if (ll->sll_halen <= sizeof e->Hardware) {
            e->HardwareSize = ll->sll_halen;
            memcpy(e->Hardware, ll->sll_addr, ll->sll_halen);
        }
        return true;
    }
    char device[IF_NAMESIZE];
    if (e->Name.Size >= sizeof device)
        return false;
    memcpy(device, e->Name.Data, e->Name.Size);
    device[e->Name.Size] = '\0';
    e->Index = if_nametoindex(device);
    size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (tuzPlatformSockaddrRead(&e->Address, a->ifa_addr, size) != TUZ_SOCKADDR_OK)
        return false;
    e->Address.Port = 0;
    e->PrefixLength = prefixOf(a->ifa_netmask, family == AF_INET ? 4 : 16);
    return true;
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformInterfacesOpen(tuzplatformifwalk *walk)
{
    *walk = tuzplatformifwalk{nullptr, nullptr, -1};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return tuzSysErrOf(errno, TUZ_SYSERR_SOCKET);
    walk->List = list;
    walk->Cursor = list;
    walk->Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (walk->Socket < 0)
        walk->Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return {};
}

bool tuzPlatformInterfacesNext(tuzplatformifwalk *walk, tuzplatformifentry *entry)
{
    while (walk->Cursor) {
        auto *a = static_cast<const ifaddrs *>(walk->Cursor);
        walk->Cursor = a->ifa_next;
        if (translate(a, walk->Socket, entry))
            return true;
    }
    return false;
}

void tuzPlatformInterfacesClose(tuzplatformifwalk *walk)
{
    if (walk->Socket >= 0)
        close(walk->Socket);
    freeifaddrs(static_cast<ifaddrs *>(walk->List));
    *walk = tuzplatformifwalk{nullptr, nullptr, -1};
}

uint32_t tuzPlatformInterfaceIndex(cstr name) { return if_nametoindex(name); }

int tuzPlatformInterfaceName(uint32_t index, char name[TUZ_PLATFORM_IFNAME_SIZE], tuzsyserr *err)
{
    if (if_indextoname(index, name))
        return 1;
    if (errno == ENXIO || errno == ENODEV)
        return 0;
    *err = tuzSysErrOf(errno, TUZ_SYSERR_SOCKET);
    return -1;
}

int tuzPlatformHostName(char *buffer, size_t size, tuzsyserr *err)
{
    if (gethostname(buffer, size) == 0)
        return memchr(buffer, '\0', size) ? 1 : 0;
    if (errno == ENAMETOOLONG || errno == EINVAL)
        return 0;
    *err = tuzSysErrOf(errno, TUZ_SYSERR_SOCKET);
    return -1;
}

}  // extern "C"
