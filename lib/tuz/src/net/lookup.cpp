/* The blocking lookups: numeric hosts and loopback names answered at once,
 * every other name through the system resolver with its answers converted in
 * system order and de-duplicated, and the name-required reverse lookup. The
 * resolver pool calls the same lookup on its threads. */
#include "core/error_internal.h"
#include "net/native_internal.h"
#include "net/net_internal.h"
#include "net/resolver_internal.h"
#include "platform/resolve.h"

#include <tuz/string.h>

#include <cstring>

namespace {

constexpr cstr kResolve = "resolve";
/* "[" plus the longest scoped IPv6 text plus "]". */
constexpr size_t kBracketedMax = 97;

struct Collect {
    xnetaddrlist *List;
    uint16_t Port;
    bool Failed;
};

bool collect(const void *native, size_t size, void *context)
{
    auto *c = static_cast<Collect *>(context);
    tuz::platform::NetAddr plain;
    if (tuzPlatformSockaddrRead(&plain, native, size) != TUZ_SOCKADDR_OK)
        return true; /* not an address we can use: skipped */
    xnetaddr a = tuz::net::netAddr(plain);
    a.Port = c->Port;
    if (!tuzNetAddrListAddUnique(&c->List, &a)) {
        c->Failed = true;
        return false;
    }
    return true;
}

/* 1 answered, 0 not numeric, -1 failed (raised). */
int numericHost(xnetaddrlist **out, cstr host, size_t length, uint16_t port, uint16_t family)
{
    xstrview text = {host, length};
    if (length >= 2 && length <= kBracketedMax && host[0] == '[' && host[length - 1] == ']')
        text = {host + 1, length - 2};
    xnetaddr a;
    if (tuzNetIpParse(&a, text, port, true) != 1)
        return 0;
    if (family != 0 && a.Family != family) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_DNS_RESULT, kResolve,
                    "numeric host does not match requested family");
        return -1;
    }
    *out = tuzNetAddrListCreate(&a, 1);
    return *out ? 1 : -1;
}

bool equalsLower(const char *text, size_t length, const char *lower)
{
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

/* "localhost" and every name under it, with or without the final dot. */
bool isLocalhost(cstr host, size_t length)
{
    constexpr char kName[] = "localhost";
    constexpr size_t kSize = sizeof kName - 1;
    if (length && host[length - 1] == '.')
        length--;
    if (length < kSize || !equalsLower(host + length - kSize, kSize, kName))
        return false;
    return length == kSize || (length > kSize + 1 && host[length - kSize - 1] == '.');
}

/* Loopback names never reach the system (a root without /etc/hosts would
 * fail them, a DNS server could answer them): both loopback addresses, or
 * the requested family's, the usable family first as the system sorts. */
xnetaddrlist *loopback(uint16_t port, uint16_t family)
{
    xnetaddr v4, v6;
    tuzNetAddrLoopback(&v4, 4, port);
    tuzNetAddrLoopback(&v6, 6, port);
    if (family == 4)
        return tuzNetAddrListCreate(&v4, 1);
    if (family == 6)
        return tuzNetAddrListCreate(&v6, 1);
    const bool six = tuzPlatformLoopback6Usable();
    const xnetaddr both[2] = {six ? v6 : v4, six ? v4 : v6};
    return tuzNetAddrListCreate(both, 2);
}

}  // namespace

extern "C" {

bool tuzNetLookupFamilyValid(int32_t family, cstr operation)
{
    if (family == 0 || family == 4 || family == 6)
        return true;
    tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, operation, "unsupported DNS address family");
    return false;
}

xnetaddrlist *tuzNetLookupCore(cstr host, uint16_t port, xnetfamily family)
{
    if (!host || !*host) {
        tuzRaiseArgument();
        return nullptr;
    }
    int32_t f = tuzEnumRaw(family);
    if (!tuzNetLookupFamilyValid(f, kResolve))
        return nullptr;
    xnetaddrlist *list = nullptr;
    int numeric = numericHost(&list, host, strlen(host), port, (uint16_t)f);
    if (numeric != 0)
        return numeric > 0 ? list : nullptr;
    if (isLocalhost(host, strlen(host)))
        return loopback(port, (uint16_t)f);
    Collect c = {tuzNetAddrListAlloc(4), port, false};
    if (!c.List)
        return nullptr;
    tuzsyserr err = tuzPlatformResolve(host, (uint16_t)f, collect, &c);
    if (err.Code != 0) {
        tuzNetAddrListDestroy(c.List);
        tuz::net::raiseSystemFailure(tuzNetDnsErrorKind(err.Code), XNET_ERROR_DNS_RESOLVE, kResolve,
                                     "host name resolution failed", err);
        return nullptr;
    }
    if (c.Failed) {
        tuzNetAddrListDestroy(c.List);
        return nullptr;
    }
    if (c.List->Count == 0) {
        tuzNetAddrListDestroy(c.List);
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_DNS_RESULT, kResolve,
                    "resolver returned no supported addresses");
        return nullptr;
    }
    return c.List;
}

xnetaddrlist *tuzNetLookup(cstr host, xnetfamily family) { return tuzNetLookupCore(host, 0, family); }

xnetaddrlist *tuzNetResolve(cstr host, uint16_t port, xnetfamily family)
{
    return tuzNetLookupCore(host, port, family);
}

bool tuzNetResolveOne(xnetaddr *address, cstr host, uint16_t port, xnetfamily family)
{
    if (!address) {
        tuzRaiseArgument();
        return false;
    }
    xnetaddrlist *list = tuzNetLookupCore(host, port, family);
    if (!list)
        return false;
    *address = *tuzNetAddrListGet(list, 0);
    tuzNetAddrListDestroy(list);
    return true;
}

str tuzNetReverse(const xnetaddr *address)
{
    if (!address) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint8_t native[32];
    size_t size = sizeof native;
    if (!tuzNetAddrToNative(address, native, &size))
        return nullptr;
    char host[TUZ_PLATFORM_HOST_SIZE];
    tuzsyserr err = tuzPlatformReverse(native, size, host);
    if (err.Code != 0) {
        tuz::net::raiseSystemFailure(tuzNetDnsErrorKind(err.Code), XNET_ERROR_DNS_REVERSE, "reverse",
                                     "reverse host name resolution failed", err);
        return nullptr;
    }
    return tuzStrDup(host);
}

}  // extern "C"
