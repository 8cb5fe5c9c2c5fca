/* The network module's records in the platform layer's own forms: addresses
 * convert by value; span arrays are handed down as they are, the two layouts
 * being one (checked here). */
#ifndef TUZ_NET_NATIVE_INTERNAL_H
#define TUZ_NET_NATIVE_INTERNAL_H

#include <tuz/net.h>
#include <tuz/net_interface.h>

#include <cstddef>
#include <cstring>

#include "platform/netif.h"
#include "platform/sockaddr.h"
#include "platform/socket.h"

namespace tuz::net {

static_assert(XNET_FAMILY_IPV4 == platform::kFamilyIpv4 && XNET_FAMILY_IPV6 == platform::kFamilyIpv6,
              "address families");
static_assert(XNET_DGRAM_BATCH_MAX == platform::kDgramBatchMax, "datagram batch");
static_assert(sizeof(xnetwspan) == sizeof(platform::WriteSpan) &&
                  offsetof(xnetwspan, Data) == offsetof(platform::WriteSpan, Data) &&
                  offsetof(xnetwspan, Size) == offsetof(platform::WriteSpan, Size),
              "writable spans");
// Interface flags pass through unchanged.
static_assert(XNET_INTERFACE_UP == platform::kIfUp && XNET_INTERFACE_RUNNING == platform::kIfRunning &&
                  XNET_INTERFACE_LOOPBACK == platform::kIfLoopback &&
                  XNET_INTERFACE_BROADCAST == platform::kIfBroadcast &&
                  XNET_INTERFACE_POINT_TO_POINT == platform::kIfPointToPoint &&
                  XNET_INTERFACE_MULTICAST == platform::kIfMulticast &&
                  XNET_INTERFACE_PREFIX_UNKNOWN == platform::kIfPrefixUnknown,
              "interface flags");

inline platform::NetAddr platformAddr(const xnetaddr &address)
{
    platform::NetAddr out = {address.Family, address.Port, address.Scope, {}};
    memcpy(out.Address, address.Address, sizeof out.Address);
    return out;
}

inline xnetaddr netAddr(const platform::NetAddr &address)
{
    xnetaddr out = {address.Family, address.Port, address.Scope, {}};
    memcpy(out.Address, address.Address, sizeof out.Address);
    return out;
}

inline const platform::WriteSpan *platformSpans(const xnetwspan *spans)
{
    return reinterpret_cast<const platform::WriteSpan *>(spans);
}

}  // namespace tuz::net

#endif
