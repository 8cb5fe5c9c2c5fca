/* Network interfaces: an immutable snapshot of the machine's interfaces
 * (names, indices, flags, MTU, hardware address, unicast addresses with
 * prefix lengths), name and index lookups, a deterministic choice of a local
 * address and hardware address for diagnostics and identifiers, and the host
 * name. The preferred local address is a preference, not a routing answer. */
#ifndef TUZ_NET_INTERFACE_H
#define TUZ_NET_INTERFACE_H

#include <tuz/core.h>
#include <tuz/net.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET_INTERFACE
#define TUZ_FEATURE_NET_INTERFACE 1
#endif
#else
#if defined(TUZ_FEATURE_NET_INTERFACE) && !defined(TUZ_FEATURE_NET)
#error "TUZ_FEATURE_NET_INTERFACE requires net"
#endif
#endif

#ifdef TUZ_FEATURE_NET_INTERFACE

TUZ_BEGIN_DECLS

#define XNET_INTERFACE_PREFIX_UNKNOWN 255

typedef enum xnetinterfaceflag {
    XNET_INTERFACE_UP = 0x0001,
    XNET_INTERFACE_RUNNING = 0x0002,
    XNET_INTERFACE_LOOPBACK = 0x0004,
    XNET_INTERFACE_BROADCAST = 0x0008,
    XNET_INTERFACE_POINT_TO_POINT = 0x0010,
    XNET_INTERFACE_MULTICAST = 0x0020
} xnetinterfaceflag;

typedef struct xnetinterfaceaddress {
    xnetaddr Address;     /* port 0 */
    uint8_t PrefixLength; /* XNET_INTERFACE_PREFIX_UNKNOWN without a netmask */
} xnetinterfaceaddress;

/* Views borrow the snapshot; Name is also NUL-terminated. */
typedef struct xnetinterface {
    uint32_t IPv4Index;
    uint32_t IPv6Index;
    uint32_t Flags;
    uint32_t Mtu;
    xstrview Name;
    xstrview DisplayName;
    xbytesview HardwareAddress;
    const xnetinterfaceaddress *Addresses; /* NULL without addresses */
    size_t AddressCount;
} xnetinterface;

/* Owns one heap block holding every entry, address and text. */
typedef struct xnetinterfacelist {
    xnetinterface *Items;
    size_t Count;
} xnetinterfacelist;

bool tuzNetInterfaces(xnetinterfacelist *list);
void tuzNetInterfacesFree(xnetinterfacelist *list);
/* Index of the interface named exactly so; 0 with an error when none. */
uint32_t tuzNetInterfaceIndex(cstr name, uint16_t family);
/* Name of the interface with that index; the length without the NUL, or
 * TUZ_NPOS. A NULL buffer with capacity 0 only measures. */
size_t tuzNetInterfaceName(uint32_t index, uint16_t family, char *buffer, size_t capacity);
bool tuzNetLocalAddress(xnetaddr *address, uint16_t family);
size_t tuzNetLocalAddressText(uint16_t family, char *buffer, size_t capacity);
str tuzNetLocalAddressString(uint16_t family);
/* Byte length of the preferred hardware address, TUZ_NPOS on failure. */
size_t tuzNetLocalHardware(void *buffer, size_t capacity);
/* Compact upper-case hexadecimal; returns twice the byte length. */
size_t tuzNetLocalHardwareText(char *buffer, size_t capacity);
str tuzNetLocalHardwareString(void);
/* The host name's length without the NUL, TUZ_NPOS on failure. */
size_t tuzNetHostName(char *buffer, size_t capacity);
str tuzNetHostNameString(void);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET_INTERFACE */

#endif
