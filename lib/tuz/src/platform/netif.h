/* Linux layer of the interface module: a walk over getifaddrs (links from
 * their AF_PACKET entries with the hardware address and SIOCGIFMTU, unicast
 * AF_INET and AF_INET6 addresses with the prefix length of their netmask and
 * the if_nametoindex index of their device), name and index lookups, and
 * gethostname. Failures come back as tuzsyserr (Winsock numbering) for the
 * module to raise. */
#ifndef TUZ_PLATFORM_NETIF_H
#define TUZ_PLATFORM_NETIF_H

#include <tuz/core.h>

#include "platform/sockaddr.h"
#include "platform/syserr.h"

namespace tuz::platform {

/* Interface flags, the same bits as the network module's public ones. */
constexpr uint32_t kIfUp = 0x0001;
constexpr uint32_t kIfRunning = 0x0002;
constexpr uint32_t kIfLoopback = 0x0004;
constexpr uint32_t kIfBroadcast = 0x0008;
constexpr uint32_t kIfPointToPoint = 0x0010;
constexpr uint32_t kIfMulticast = 0x0020;
/* The prefix length of an address without a netmask. */
constexpr uint8_t kIfPrefixUnknown = 255;

}  // namespace tuz::platform

TUZ_BEGIN_DECLS

/* Bytes of an interface name with its NUL (IF_NAMESIZE). */
#define TUZ_PLATFORM_IFNAME_SIZE 16

typedef struct tuzplatformifentry {
    xstrview Name;        /* device name (an address label's ":suffix" dropped) */
    uint32_t Index;       /* kernel interface index; 0 when unknown */
    uint32_t Flags;       /* kIf flags */
    bool Link;            /* the link itself (AF_PACKET): Mtu and Hardware are set */
    uint32_t Mtu;         /* 0 when unknown */
    uint8_t HardwareSize; /* 0 without one, or for one longer than 8 bytes */
    uint8_t Hardware[8];
    tuz::platform::NetAddr Address; /* unicast address entries: family 4 or 6, port 0 */
    uint8_t PrefixLength; /* from the netmask; 255 without one */
} tuzplatformifentry;

/* Caller storage of one walk; valid from Open to Close. */
typedef struct tuzplatformifwalk {
    void *List;
    const void *Cursor;
    int Socket;
} tuzplatformifwalk;

/* Takes the system's list. */
tuzsyserr tuzPlatformInterfacesOpen(tuzplatformifwalk *walk);
/* The next link or unicast-address entry; false at the end. Views borrow
 * the walk. */
bool tuzPlatformInterfacesNext(tuzplatformifwalk *walk, tuzplatformifentry *entry);
void tuzPlatformInterfacesClose(tuzplatformifwalk *walk);

/* Index of the interface with this NUL-terminated name; 0 when none. */
uint32_t tuzPlatformInterfaceIndex(cstr name);
/* 1 with the name of the interface, 0 when no interface has the index, -1
 * with *err on failure. */
int tuzPlatformInterfaceName(uint32_t index, char name[TUZ_PLATFORM_IFNAME_SIZE], tuzsyserr *err);

/* 1 with the NUL-terminated host name, 0 when it does not fit, -1 with *err. */
int tuzPlatformHostName(char *buffer, size_t size, tuzsyserr *err);

TUZ_END_DECLS

#endif
