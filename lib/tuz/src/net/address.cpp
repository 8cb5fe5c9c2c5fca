/* Endpoint address values: initialisation, equality and the total order,
 * classification, unmapping of IPv4-mapped IPv6, and conversion to and from
 * the platform's socket addresses (platform/sockaddr). Parsing, text and
 * lists live in their own files. */
#include <cstring>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/native_internal.h"

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(const xnetaddr *a) { return a && a->Family == XNET_FAMILY_IPV4; }
bool isV6(const xnetaddr *a) { return a && a->Family == XNET_FAMILY_IPV6; }

bool allZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

bool init(xnetaddr *address, uint16_t family, uint16_t port)
{
    if (!address) {
        tuzRaiseArgument();
        return false;
    }
    if (family != XNET_FAMILY_IPV4 && family != XNET_FAMILY_IPV6) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, "initialize-address",
                    "unsupported network address family");
        return false;
    }
    *address = xnetaddr{};
    address->Family = family;
    address->Port = port;
    return true;
}

}  // namespace

extern "C" {

size_t tuzNetAddrFamilySize(const xnetaddr *address)
{
    if (!address)
        return 0;
    return address->Family == XNET_FAMILY_IPV4 ? 4 : address->Family == XNET_FAMILY_IPV6 ? 16 : 0;
}

bool tuzNetAddrAny(xnetaddr *address, uint16_t family, uint16_t port)
{
    return init(address, family, port);
}

bool tuzNetAddrLoopback(xnetaddr *address, uint16_t family, uint16_t port)
{
    if (!init(address, family, port))
        return false;
    if (family == XNET_FAMILY_IPV4)
        address->Address[0] = 127, address->Address[3] = 1;
    else
        address->Address[15] = 1;
    return true;
}

bool tuzNetAddrSameIP(const xnetaddr *left, const xnetaddr *right)
{
    if (!left || !right || left->Family != right->Family)
        return false;
    size_t n = tuzNetAddrFamilySize(left);
    if (n == 0 || memcmp(left->Address, right->Address, n) != 0)
        return false;
    return left->Family != XNET_FAMILY_IPV6 || left->Scope == right->Scope;
}

bool tuzNetAddrEqual(const xnetaddr *left, const xnetaddr *right)
{
    return tuzNetAddrSameIP(left, right) && left->Port == right->Port;
}

int tuzNetAddrCompare(const xnetaddr *left, const xnetaddr *right)
{
    if (!left || !right) {
        tuzRaiseArgument();
        return 0;
    }
    if (left->Family != right->Family)
        return left->Family < right->Family ? -1 : 1;
    if (int c = memcmp(left->Address, right->Address, tuzNetAddrFamilySize(left)))
        return c < 0 ? -1 : 1;
    if (left->Family == XNET_FAMILY_IPV6 && left->Scope != right->Scope)
        return left->Scope < right->Scope ? -1 : 1;
    if (left->Port != right->Port)
        return left->Port < right->Port ? -1 : 1;
    return 0;
}

bool tuzNetAddrIsUnspecified(const xnetaddr *a)
{
    size_t n = tuzNetAddrFamilySize(a);
    return n && allZero(a->Address, n);
}

bool tuzNetAddrIsLoopback(const xnetaddr *a)
{
    if (isV4(a))
        return a->Address[0] == 127;
    return isV6(a) && allZero(a->Address, 15) && a->Address[15] == 1;
}

bool tuzNetAddrIsMulticast(const xnetaddr *a)
{
    if (isV4(a))
        return (a->Address[0] & 0xf0) == 224;
    return isV6(a) && a->Address[0] == 0xff;
}

bool tuzNetAddrIsLinkLocal(const xnetaddr *a)
{
    if (isV4(a))
        return a->Address[0] == 169 && a->Address[1] == 254;
    return isV6(a) && a->Address[0] == 0xfe && (a->Address[1] & 0xc0) == 0x80;
}

bool tuzNetAddrIsPrivate(const xnetaddr *a)
{
    if (isV4(a))
        return a->Address[0] == 10 || (a->Address[0] == 172 && (a->Address[1] & 0xf0) == 16) ||
               (a->Address[0] == 192 && a->Address[1] == 168);
    return isV6(a) && (a->Address[0] & 0xfe) == 0xfc;
}

bool tuzNetAddrIsMapped(const xnetaddr *a)
{
    return isV6(a) && memcmp(a->Address, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool tuzNetAddrUnmap(const xnetaddr *address, xnetaddr *result)
{
    if (!address || !result) {
        tuzRaiseArgument();
        return false;
    }
    if (tuzNetAddrFamilySize(address) == 0) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, "unmap-address",
                    "unsupported network address family");
        return false;
    }
    if (!tuzNetAddrIsMapped(address)) {
        *result = *address;
        return true;
    }
    xnetaddr v4 = {};
    v4.Family = XNET_FAMILY_IPV4;
    v4.Port = address->Port;
    memcpy(v4.Address, address->Address + 12, 4);
    *result = v4;
    return true;
}

bool tuzNetAddrToNative(const xnetaddr *address, void *native, size_t *size)
{
    if (!address || !size) {
        tuzRaiseArgument();
        return false;
    }
    size_t need = tuzPlatformSockaddrSize(address->Family);
    if (need == 0) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, "to-native-address",
                    "unsupported network address family");
        return false;
    }
    size_t capacity = *size;
    *size = need;
    if (!native)
        return true;
    if (capacity < need) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, "to-native-address",
                    "native address buffer is too small");
        return false;
    }
    tuz::platform::NetAddr plain = tuz::net::platformAddr(*address);
    tuzPlatformSockaddrWrite(&plain, native);
    return true;
}

bool tuzNetAddrFromNative(xnetaddr *address, const void *native, size_t size)
{
    if (!address || !native || size < 16) {
        tuzRaiseArgument();
        return false;
    }
    tuz::platform::NetAddr plain;
    switch (tuzPlatformSockaddrRead(&plain, native, size)) {
    case TUZ_SOCKADDR_OK:
        *address = tuz::net::netAddr(plain);
        return true;
    case TUZ_SOCKADDR_TRUNCATED:
        tuzNetRaise(XERR_VALUE, XNET_ERROR_NATIVE, "from-native-address",
                    "truncated IPv6 native address");
        return false;
    default:
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_NATIVE, "from-native-address",
                    "unsupported native address family");
        return false;
    }
}

}  // extern "C"
