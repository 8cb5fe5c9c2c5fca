/* The public-address filter of public-only fetches. It is the lookup of the
 * fetch client's resolver, so every host such a fetch dials (numeric ones
 * and redirect targets included) passes through it, and the dial connects
 * to the kept list only: there is no second resolution to race. Runs on
 * resolver threads and touches no host state. */
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/memory.h>

namespace {

constexpr const char *kDomain = "nuvo.fetch";

bool publicV4(const uint8_t *a)
{
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224)
        return false;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127)
        return false;
    if (a[0] == 169 && a[1] == 254)
        return false;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31)
        return false;
    if (a[0] == 192 && ((a[1] == 0 && (a[2] == 0 || a[2] == 2)) || a[1] == 168))
        return false;
    if (a[0] == 198 && (a[1] == 18 || a[1] == 19 || (a[1] == 51 && a[2] == 100)))
        return false;
    return !(a[0] == 203 && a[1] == 0 && a[2] == 113);
}

// Global unicast only, without the documentation, Teredo-style and 6to4
// blocks; an IPv4-mapped address is judged as the IPv4 address it carries.
bool publicAddress(const xnetaddr &address)
{
    if (address.Family == XNET_FAMILY_IPV4)
        return publicV4(address.Address);
    if (address.Family != XNET_FAMILY_IPV6)
        return false;
    if (tuzNetAddrIsMapped(&address)) {
        xnetaddr v4;
        if (!tuzNetAddrUnmap(&address, &v4)) {
            tuzClearError();
            return false;
        }
        return publicV4(v4.Address);
    }
    const uint8_t *a = address.Address;
    if (a[0] < 0x20 || a[0] > 0x3F)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && (a[2] == 0 || a[2] == 1))
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
        return false;
    return !(a[0] == 0x20 && a[1] == 0x02);
}

void raise(xerrkind kind, nuvo_fetch_error code, const char *message)
{
    xerrordesc desc{};
    desc.Kind = kind;
    desc.Code = code;
    desc.Domain = kDomain;
    desc.Operation = "resolve";
    desc.Message = message;
    if (xerror *error = tuzErrorBuild(&desc))
        tuzSetErrorTake(error);
}

}  // namespace

extern "C" {

xnetaddrlist *nuvoFetchFilterPublic(const xnetaddrlist *list)
{
    size_t count = tuzNetAddrListCount(list);
    if (count > SIZE_MAX / sizeof(xnetaddr)) {
        raise(XERR_MEMORY, NUVO_FETCH_ERROR_MEMORY, "failed to filter fetch target addresses");
        return nullptr;
    }
    auto *kept = static_cast<xnetaddr *>(tuzMalloc(count ? count * sizeof(xnetaddr) : 1));
    if (!kept) {
        if (!tuzGetError())
            raise(XERR_MEMORY, NUVO_FETCH_ERROR_MEMORY, "failed to filter fetch target addresses");
        return nullptr;
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i)
        if (const xnetaddr *a = tuzNetAddrListGet(list, i); a && publicAddress(*a))
            kept[n++] = *a;
    xnetaddrlist *result = nullptr;
    if (n == 0) {
        raise(XERR_PERMISSION, NUVO_FETCH_ERROR_TRANSPORT, "fetch target did not resolve to a public address");
    } else if (!(result = tuzNetAddrListCreate(kept, n)) && !tuzGetError()) {
        raise(XERR_MEMORY, NUVO_FETCH_ERROR_MEMORY, "failed to filter fetch target addresses");
    }
    tuzFree(kept);
    return result;
}

xnetaddrlist *nuvoFetchCheckPublic(const char *host, xnetfamily family, void *)
{
    xnetaddrlist *system = tuzNetLookup(host, family);
    if (!system)
        return nullptr;
    xnetaddrlist *kept = nuvoFetchFilterPublic(system);
    tuzNetAddrListDestroy(system);
    return kept;
}

}  // extern "C"
