/* Immutable shared address lists: one heap block {reference count, count,
 * capacity, entries}, built privately, de-duplicated under full endpoint
 * equality in first-seen order, then published. Reference changes run inside
 * ownership mutation scopes; a count that cannot be released ends the
 * process. Entries are stored normalised (IPv4 bytes past the fourth and
 * its scope zero) so equal endpoints are equal bytes. */
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/net_internal.h"

namespace {

/* Past this many entries a creation de-duplicates through a hash table. */
constexpr size_t kLinearLimit = 32;

xnetaddr *entries(xnetaddrlist *list) { return reinterpret_cast<xnetaddr *>(list + 1); }
const xnetaddr *entries(const xnetaddrlist *list)
{
    return reinterpret_cast<const xnetaddr *>(list + 1);
}

bool validFamily(const xnetaddr &a)
{
    if (a.Family == XNET_FAMILY_IPV4 || a.Family == XNET_FAMILY_IPV6)
        return true;
    tuzNetRaise(XERR_VALUE, XNET_ERROR_FAMILY, "create-addresses",
                "address list contains an invalid family");
    return false;
}

xnetaddr normalised(const xnetaddr &a)
{
    xnetaddr out = a;
    if (a.Family == XNET_FAMILY_IPV4) {
        out.Scope = 0;
        memset(out.Address + 4, 0, 12);
    }
    return out;
}

bool blockSize(size_t capacity, size_t *bytes)
{
    if (capacity > (SIZE_MAX - sizeof(xnetaddrlist)) / sizeof(xnetaddr)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *bytes = sizeof(xnetaddrlist) + capacity * sizeof(xnetaddr);
    return true;
}

bool linearContains(const xnetaddrlist *list, const xnetaddr &a)
{
    const xnetaddr *e = entries(list);
    for (size_t i = 0; i < list->Count; i++)
        if (memcmp(&e[i], &a, sizeof a) == 0)
            return true;
    return false;
}

/* Open-addressing set of entry positions (position + 1; 0 is empty). */
class EntrySet {
public:
    ~EntrySet() { tuzFreeAt(slots_, TUZ_HERE); }
    bool init(size_t count)
    {
        mask_ = 63;
        while (mask_ / 2 < count)
            mask_ = mask_ * 2 + 1;
        slots_ = static_cast<size_t *>(tuzCallocAt(mask_ + 1, sizeof(size_t), TUZ_HERE));
        return slots_ != nullptr;
    }
    /* Whether list holds a; remembers position `at` for a when it does not. */
    bool containsOrAdd(const xnetaddrlist *list, const xnetaddr &a, size_t at)
    {
        for (size_t h = tuzHash64(&a, sizeof a) & mask_;; h = (h + 1) & mask_) {
            if (!slots_[h]) {
                slots_[h] = at + 1;
                return false;
            }
            if (memcmp(&entries(list)[slots_[h] - 1], &a, sizeof a) == 0)
                return true;
        }
    }

private:
    size_t *slots_ = nullptr;
    size_t mask_ = 0;
};

/* A new list of the unique entries of source (every port replaced by *port
 * when given). */
xnetaddrlist *build(const xnetaddr *source, size_t count, const uint16_t *port)
{
    xnetaddrlist *list = tuzNetAddrListAlloc(count);
    if (!list)
        return nullptr;
    EntrySet set;
    bool hashed = count > kLinearLimit;
    if (hashed && !set.init(count)) {
        tuzFreeAt(list, TUZ_HERE);
        return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        if (!validFamily(source[i])) {
            tuzFreeAt(list, TUZ_HERE);
            return nullptr;
        }
        xnetaddr a = normalised(source[i]);
        if (port)
            a.Port = *port;
        bool seen = hashed ? set.containsOrAdd(list, a, list->Count) : linearContains(list, a);
        if (!seen)
            entries(list)[list->Count++] = a;
    }
    return list;
}

bool listCount(const void *data, size_t *count)
{
    return tuzOwnershipCountRead(&static_cast<const xnetaddrlist *>(data)->RefCount, count);
}

bool opsCount(const void *data, size_t *count) { return data && count && listCount(data, count); }
bool opsTrace(const void *data, tuzownershipvisitor visitor, ptr) { return data && visitor; }

const tuzownershipops kListOps = {.Count = opsCount, .Trace = opsTrace};

bool adapterHold(const void *data)
{
    return tuzNetAddrListRef(static_cast<xnetaddrlist *>(const_cast<void *>(data))) != nullptr;
}
void adapterDrop(const void *data)
{
    tuzNetAddrListDestroy(static_cast<xnetaddrlist *>(const_cast<void *>(data)));
}

}  // namespace

extern "C" {

xnetaddrlist *tuzNetAddrListAlloc(size_t capacity)
{
    size_t bytes;
    if (!blockSize(capacity, &bytes))
        return nullptr;
    auto *list = static_cast<xnetaddrlist *>(tuzMallocAt(bytes, TUZ_HERE));
    if (!list)
        return nullptr;
    list->RefCount = 1;
    list->Reserved = 0;
    list->Count = 0;
    list->Capacity = capacity;
    return list;
}

bool tuzNetAddrListAddUnique(xnetaddrlist **holder, const xnetaddr *address)
{
    if (!holder || !*holder || !address) {
        tuzRaiseArgument();
        return false;
    }
    if (!validFamily(*address))
        return false;
    xnetaddrlist *list = *holder;
    xnetaddr a = normalised(*address);
    if (linearContains(list, a))
        return true;
    if (list->Count == list->Capacity) {
        if (list->Capacity > SIZE_MAX / 2) {
            tuzRaiseSizeOverflow();
            return false;
        }
        size_t capacity = list->Capacity ? list->Capacity * 2 : 1, bytes;
        if (!blockSize(capacity, &bytes))
            return false;
        list = static_cast<xnetaddrlist *>(tuzReallocAt(list, bytes, TUZ_HERE));
        if (!list)
            return false;
        list->Capacity = capacity;
        *holder = list;
    }
    entries(list)[list->Count++] = a;
    return true;
}

xnetaddrlist *tuzNetAddrListCreate(const xnetaddr *addresses, size_t count)
{
    if (!addresses || count == 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return build(addresses, count, nullptr);
}

xnetaddrlist *tuzNetAddrListWithPort(xnetaddrlist *list, uint16_t port)
{
    if (!list) {
        tuzRaiseArgument();
        return nullptr;
    }
    const xnetaddr *e = entries(list);
    size_t i = 0;
    while (i < list->Count && e[i].Port == port)
        i++;
    if (i == list->Count)
        return tuzNetAddrListRef(list);
    return build(e, list->Count, &port);
}

xnetaddrlist *tuzNetAddrListRef(xnetaddrlist *list)
{
    if (!list) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (tuzOwnershipRefRetain(&list->RefCount) < 0) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_DNS_RESULT, "retain-addresses",
                    "address list reference is invalid");
        return nullptr;
    }
    return list;
}

void tuzNetAddrListDestroy(xnetaddrlist *list)
{
    if (!list)
        return;
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(&list->RefCount);
    }
    if (left < 0)
        abort();
    if (left == 0)
        tuzFreeAt(list, TUZ_HERE);
}

size_t tuzNetAddrListCount(const xnetaddrlist *list) { return list ? list->Count : 0; }

const xnetaddr *tuzNetAddrListGet(const xnetaddrlist *list, size_t index)
{
    if (!list) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (index >= list->Count) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_DNS_RESULT, "get-address",
                    "address list index is out of range");
        return nullptr;
    }
    return &entries(list)[index];
}

tuzownershipref tuzNetAddrListOwnership(const xnetaddrlist *list)
{
    return list ? tuzownershipref{list, &kListOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetAddrListOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    if (ref.Ops != &kListOps || !ref.Data || !listCount(ref.Data, &count))
        return nullptr;
    return &tuz::net::kLeafAdapter<adapterHold, adapterDrop>;
}

}  // extern "C"
