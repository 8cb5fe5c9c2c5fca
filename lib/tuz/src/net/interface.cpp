/* Interface snapshots and the queries built on them. The platform walk
 * (platform/netif) yields link and address entries; they are grouped by
 * kernel index in order of first appearance and laid out in one block:
 * entries, address records, then names and hardware bytes. On Linux both
 * indices are the kernel index and the display name is the device name.
 * The preferences score interfaces with tuzNetInterfaceRank. */
#include <tuz/codec.h>
#include <tuz/memory.h>
#include <tuz/net_interface.h>

#include <cstring>

#include "core/error_internal.h"
#include "net/native_internal.h"
#include "net/net_internal.h"
#include "platform/netif.h"

namespace {

constexpr size_t kHostNameFirst = 256;
constexpr int kHostNameAttempts = 22;

/* Entries of one interface in the walk's order. */
struct Group {
    size_t First;
    size_t Link; /* SIZE_MAX without a link entry */
    size_t Addresses;
};

/* Growing scratch arrays of a snapshot, freed on every path. */
template <typename T> class Scratch {
public:
    ~Scratch() { tuzFreeAt(items_, TUZ_HERE); }
    T *push()
    {
        if (count_ == capacity_) {
            size_t next = capacity_ ? capacity_ * 2 : 16;
            if (next > SIZE_MAX / 2 / sizeof(T)) {
                tuzRaiseSizeOverflow();
                return nullptr;
            }
            T *grown = static_cast<T *>(tuzReallocAt(items_, next * sizeof(T), TUZ_HERE));
            if (!grown)
                return nullptr;
            items_ = grown;
            capacity_ = next;
        }
        return &items_[count_++];
    }
    T &operator[](size_t i) { return items_[i]; }
    size_t size() const { return count_; }

private:
    T *items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

class Walk {
public:
    ~Walk()
    {
        if (open_)
            tuzPlatformInterfacesClose(&walk_);
    }
    tuzsyserr open()
    {
        tuzsyserr err = tuzPlatformInterfacesOpen(&walk_);
        open_ = err.Code == 0;
        return err;
    }
    bool next(tuzplatformifentry *e) { return tuzPlatformInterfacesNext(&walk_, e); }

private:
    tuzplatformifwalk walk_ = {};
    bool open_ = false;
};

bool sameInterface(const tuzplatformifentry &a, const tuzplatformifentry &b)
{
    if (a.Index || b.Index)
        return a.Index == b.Index;
    return a.Name.Size == b.Name.Size && memcmp(a.Name.Data, b.Name.Data, a.Name.Size) == 0;
}

bool addSize(size_t *total, size_t count, size_t each)
{
    if (count > SIZE_MAX / each || !tuzSizeAddChecked(total, count * each)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return true;
}

/* The walk's entries grouped by interface in order of first appearance. */
struct Collected {
    Scratch<tuzplatformifentry> entries;
    Scratch<size_t> owner; /* group of each entry */
    Scratch<Group> groups;
    size_t addresses = 0;

    const tuzplatformifentry &named(const Group &g)
    {
        return entries[g.Link != SIZE_MAX ? g.Link : g.First];
    }
};

bool collect(Walk &walk, Collected &c)
{
    tuzplatformifentry e;
    while (walk.next(&e)) {
        if (e.Name.Size == 0 || (!e.Link && e.Address.Family == 0))
            continue;
        size_t at = c.entries.size(), g = 0;
        tuzplatformifentry *slot = c.entries.push();
        size_t *own = slot ? c.owner.push() : nullptr;
        if (!own)
            return false;
        *slot = e;
        while (g < c.groups.size() && !sameInterface(c.entries[c.groups[g].First], e))
            g++;
        if (g == c.groups.size()) {
            Group *fresh = c.groups.push();
            if (!fresh)
                return false;
            *fresh = Group{at, SIZE_MAX, 0};
        }
        *own = g;
        if (e.Link && c.groups[g].Link == SIZE_MAX)
            c.groups[g].Link = at;
        else if (!e.Link)
            c.groups[g].Addresses++, c.addresses++;
    }
    return true;
}

/* One block: the entries, then the address records, then names (each
 * NUL-terminated) and hardware bytes. */
bool layout(Collected &c, xnetinterfacelist *list)
{
    size_t groups = c.groups.size(), text = 0, bytes = 0;
    for (size_t g = 0; g < groups; g++) {
        const tuzplatformifentry &named = c.named(c.groups[g]);
        if (!tuzSizeAddChecked(&text, named.Name.Size + 1) ||
            !tuzSizeAddChecked(&text, named.HardwareSize)) {
            tuzRaiseSizeOverflow();
            return false;
        }
    }
    if (!addSize(&bytes, groups, sizeof(xnetinterface)) ||
        !addSize(&bytes, c.addresses, sizeof(xnetinterfaceaddress)) || !addSize(&bytes, text, 1))
        return false;
    auto *block = static_cast<uint8_t *>(tuzMallocAt(bytes, TUZ_HERE));
    if (!block)
        return false;
    auto *items = reinterpret_cast<xnetinterface *>(block);
    auto *addresses = reinterpret_cast<xnetinterfaceaddress *>(items + groups);
    auto *cursor = reinterpret_cast<char *>(addresses + c.addresses);
    for (size_t g = 0; g < groups; g++) {
        const tuzplatformifentry &named = c.named(c.groups[g]);
        xnetinterface &item = items[g];
        item = xnetinterface{};
        item.IPv4Index = item.IPv6Index = named.Index;
        item.Flags = named.Flags;
        item.Mtu = named.Mtu;
        memcpy(cursor, named.Name.Data, named.Name.Size);
        cursor[named.Name.Size] = '\0';
        item.Name = item.DisplayName = xstrview{cursor, named.Name.Size};
        cursor += named.Name.Size + 1;
        memcpy(cursor, named.Hardware, named.HardwareSize);
        item.HardwareAddress = xbytesview{reinterpret_cast<uint8_t *>(cursor), named.HardwareSize};
        cursor += named.HardwareSize;
        if (c.groups[g].Addresses)
            item.Addresses = addresses;
        for (size_t i = c.groups[g].First; i < c.entries.size(); i++) {
            if (c.owner[i] != g || c.entries[i].Link)
                continue;
            xnetinterfaceaddress &record = addresses[item.AddressCount++];
            record = xnetinterfaceaddress{tuz::net::netAddr(c.entries[i].Address), c.entries[i].PrefixLength};
            if (record.Address.Family == XNET_FAMILY_IPV6 && record.Address.Scope == 0 &&
                tuzNetAddrIsLinkLocal(&record.Address))
                record.Address.Scope = named.Index;
        }
        addresses += item.AddressCount;
    }
    *list = xnetinterfacelist{items, groups};
    return true;
}

bool snapshot(xnetinterfacelist *list)
{
    Walk walk;
    if (tuzsyserr err = walk.open(); err.Code) {
        tuz::net::raiseSystemFailure(XERR_IO, XNET_ERROR_INTERFACE_QUERY, "interfaces",
                                     "failed to enumerate network interfaces", err);
        return false;
    }
    Collected c;
    if (!collect(walk, c))
        return false;
    if (c.groups.size() == 0) {
        *list = xnetinterfacelist{nullptr, 0};
        return true;
    }
    return layout(c, list);
}

class Snapshot {
public:
    ~Snapshot() { tuzNetInterfacesFree(&list_); }
    bool take() { return tuzNetInterfaces(&list_); }
    const xnetinterfacelist &list() const { return list_; }

private:
    xnetinterfacelist list_ = {};
};

/* Copies text truncated and terminated by the rules of the measuring
 * text functions; the length whether or not it fit. */
size_t copyText(const char *text, size_t length, char *buffer, size_t capacity, cstr operation,
                cstr message)
{
    if (!buffer)
        return length;
    size_t copy = length < capacity ? length : capacity - 1;
    memcpy(buffer, text, copy);
    buffer[copy] = '\0';
    if (capacity <= length)
        tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, operation, message);
    return length;
}

bool hardwareUsable(xbytesview h)
{
    for (size_t i = 0; i < h.Size; i++)
        if (h.Data[i])
            return true;
    return false;
}

bool usableLocal(const xnetaddr &a)
{
    return !tuzNetAddrIsUnspecified(&a) && !tuzNetAddrIsMulticast(&a);
}

size_t hardwareWriter(const void *, char *buffer, size_t capacity)
{
    return tuzNetLocalHardware(buffer, capacity);
}

size_t hostNameWriter(const void *, char *buffer, size_t capacity)
{
    return tuzNetHostName(buffer, capacity);
}

}  // namespace

extern "C" {

bool tuzNetFamilySelectorValid(uint16_t family)
{
    return family == XNET_FAMILY_UNSPEC || family == XNET_FAMILY_IPV4 || family == XNET_FAMILY_IPV6;
}

bool tuzNetViewEqualsText(xstrview view, cstr text)
{
    if (!view.Data || !text)
        return false;
    return strlen(text) == view.Size && memcmp(view.Data, text, view.Size) == 0;
}

uint32_t tuzNetInterfaceRank(uint32_t flags)
{
    return (flags & XNET_INTERFACE_UP ? 64 : 0) + (flags & XNET_INTERFACE_RUNNING ? 32 : 0) +
           (flags & XNET_INTERFACE_LOOPBACK ? 0 : 16);
}

bool tuzNetInterfaceIndexView(xstrview name, uint16_t family, uint32_t *index)
{
    if (!tuzNetFamilySelectorValid(family) || !index || !name.Data || name.Size == 0 ||
        name.Size >= TUZ_PLATFORM_IFNAME_SIZE || memchr(name.Data, '\0', name.Size) ||
        memchr(name.Data, ':', name.Size))
        return false;
    char text[TUZ_PLATFORM_IFNAME_SIZE];
    memcpy(text, name.Data, name.Size);
    text[name.Size] = '\0';
    uint32_t found = tuzPlatformInterfaceIndex(text);
    if (found == 0)
        return false;
    *index = found;
    return true;
}

bool tuzNetInterfaces(xnetinterfacelist *list)
{
    if (!list) {
        tuzRaiseArgument();
        return false;
    }
    return snapshot(list);
}

void tuzNetInterfacesFree(xnetinterfacelist *list)
{
    if (!list)
        return;
    tuzFreeAt(list->Items, TUZ_HERE);
    *list = xnetinterfacelist{nullptr, 0};
}

uint32_t tuzNetInterfaceIndex(cstr name, uint16_t family)
{
    if (!name || !*name || !tuzNetFamilySelectorValid(family)) {
        tuzRaiseArgument();
        return 0;
    }
    uint32_t index;
    if (!tuzNetInterfaceIndexView(xstrview{name, strlen(name)}, family, &index)) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_INDEX, "interface-index",
                    "network interface name was not found");
        return 0;
    }
    return index;
}

size_t tuzNetInterfaceName(uint32_t index, uint16_t family, char *buffer, size_t capacity)
{
    if (index == 0 || !tuzNetFamilySelectorValid(family) || (!buffer && capacity)) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    char name[TUZ_PLATFORM_IFNAME_SIZE];
    tuzsyserr err = {};
    switch (tuzPlatformInterfaceName(index, name, &err)) {
    case 1:
        return copyText(name, strlen(name), buffer, capacity, "interface-name",
                        "interface name buffer is too small");
    case 0:
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_NAME, "interface-name",
                    "network interface index was not found");
        return TUZ_NPOS;
    default:
        tuz::net::raiseSystemFailure(XERR_IO, XNET_ERROR_INTERFACE_QUERY, "interface-name",
                                     "failed to enumerate network interfaces", err);
        return TUZ_NPOS;
    }
}

bool tuzNetLocalAddress(xnetaddr *address, uint16_t family)
{
    if (!address || !tuzNetFamilySelectorValid(family)) {
        tuzRaiseArgument();
        return false;
    }
    Snapshot snap;
    if (!snap.take())
        return false;
    const xnetaddr *best = nullptr;
    uint32_t bestScore = 0;
    for (size_t i = 0; i < snap.list().Count; i++) {
        const xnetinterface &item = snap.list().Items[i];
        for (size_t j = 0; j < item.AddressCount; j++) {
            const xnetaddr &a = item.Addresses[j].Address;
            if ((family && a.Family != family) || !usableLocal(a))
                continue;
            uint32_t score = tuzNetInterfaceRank(item.Flags) + 8;
            if (tuzNetAddrIsLinkLocal(&a))
                score -= 8;
            if (!family && a.Family == XNET_FAMILY_IPV6)
                score += 1;
            if (!best || score > bestScore)
                best = &a, bestScore = score;
        }
    }
    if (!best) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_ADDRESS, "local-address",
                    "no usable local interface address was found");
        return false;
    }
    *address = *best;
    address->Port = 0;
    return true;
}

size_t tuzNetLocalAddressText(uint16_t family, char *buffer, size_t capacity)
{
    if (!buffer && capacity) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    xnetaddr a;
    return tuzNetLocalAddress(&a, family) ? tuzNetAddrText(&a, buffer, capacity) : TUZ_NPOS;
}

str tuzNetLocalAddressString(uint16_t family)
{
    xnetaddr a;
    return tuzNetLocalAddress(&a, family) ? tuzNetAddrString(&a) : nullptr;
}

size_t tuzNetLocalHardware(void *buffer, size_t capacity)
{
    if (!buffer && capacity) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    Snapshot snap;
    if (!snap.take())
        return TUZ_NPOS;
    const xnetinterface *best = nullptr;
    for (size_t i = 0; i < snap.list().Count; i++) {
        const xnetinterface &item = snap.list().Items[i];
        if (hardwareUsable(item.HardwareAddress) &&
            (!best || tuzNetInterfaceRank(item.Flags) > tuzNetInterfaceRank(best->Flags)))
            best = &item;
    }
    if (!best) {
        tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_HARDWARE, "local-hardware",
                    "no usable local hardware address was found");
        return TUZ_NPOS;
    }
    size_t length = best->HardwareAddress.Size;
    if (buffer) {
        if (capacity >= length)
            memcpy(buffer, best->HardwareAddress.Data, length);
        else
            tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, "local-hardware",
                        "hardware address buffer is too small");
    }
    return length;
}

bytes tuzNetHardwareAlloc(size_t *length)
{
    return static_cast<bytes>(tuz::net::measuredAlloc(nullptr, hardwareWriter, 0, length));
}

size_t tuzNetLocalHardwareText(char *buffer, size_t capacity)
{
    if (!buffer && capacity) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    size_t length;
    uint8_t *data = tuzNetHardwareAlloc(&length);
    if (!data)
        return TUZ_NPOS;
    size_t need = 2 * length;
    if (buffer) {
        if (capacity > need) {
            size_t written;
            tuzHexEncode(data, length, buffer, capacity, &written, XHEX_UPPER);
        } else {
            if (capacity)
                buffer[0] = '\0';
            tuzNetRaise(XERR_RANGE, XNET_ERROR_BUFFER, "local-hardware-text",
                        "hardware address text buffer is too small");
        }
    }
    tuzFreeAt(data, TUZ_HERE);
    return need;
}

str tuzNetLocalHardwareString(void)
{
    size_t length;
    uint8_t *data = tuzNetHardwareAlloc(&length);
    if (!data)
        return nullptr;
    str text = tuzHexEncodeNew(data, length, XHEX_UPPER);
    tuzFreeAt(data, TUZ_HERE);
    return text;
}

size_t tuzNetHostName(char *buffer, size_t capacity)
{
    if (!buffer && capacity) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    char first[kHostNameFirst];
    char *scratch = first;
    size_t size = sizeof first;
    size_t result = TUZ_NPOS;
    for (int attempt = 0; attempt < kHostNameAttempts; attempt++) {
        /* A name that filled the buffer exactly leaves no NUL among the 0xFF. */
        memset(scratch, 0xFF, size);
        tuzsyserr err = {};
        int r = tuzPlatformHostName(scratch, size, &err);
        if (r == 1) {
            size_t length = strlen(scratch);
            if (length == 0)
                tuzNetRaise(XERR_NOT_FOUND, XNET_ERROR_HOST_NAME, "host-name", "host name is empty");
            else
                result = copyText(scratch, length, buffer, capacity, "host-name",
                                  "host name buffer is too small");
            break;
        }
        if (r < 0) {
            tuz::net::raiseSystemFailure(XERR_IO, XNET_ERROR_HOST_NAME, "host-name", "host name query failed",
                                         err);
            break;
        }
        if (attempt + 1 == kHostNameAttempts) {
            tuzRaiseSizeOverflow();
            break;
        }
        if (scratch != first)
            tuzFreeAt(scratch, TUZ_HERE);
        size *= 2;
        if (!(scratch = static_cast<char *>(tuzMallocAt(size, TUZ_HERE))))
            return TUZ_NPOS;
    }
    if (scratch != first)
        tuzFreeAt(scratch, TUZ_HERE);
    return result;
}

str tuzNetHostNameString(void) { return tuzNetTextAlloc(nullptr, hostNameWriter); }

}  // extern "C"
