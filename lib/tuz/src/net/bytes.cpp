/* Immutable reference-counted byte blocks: one allocation {data pointer,
 * size, count} followed by the bytes, shared by every chain that references
 * a slice of it (TCP and UDP sends, TLS records). Count changes are atomic
 * and run inside ownership mutation scopes; a broken count ends the process. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/buffer_internal.h"
#include "net/net_internal.h"

namespace {

const uint8_t *payloadOf(const xnetbytes *b) { return reinterpret_cast<const uint8_t *>(b + 1); }

bool bytesCount(const void *data, size_t *count)
{
    if (!data || !count)
        return false;
    auto *b = static_cast<const xnetbytes *>(data);
    return b->Data == payloadOf(b) && tuzOwnershipCountRead(&b->RefCount, count);
}

bool bytesTrace(const void *data, tuzownershipvisitor visitor, ptr) { return data && visitor; }

const tuzownershipops kBytesOps = {.Count = bytesCount, .Trace = bytesTrace};

xnetbytes *bytesOf(const void *data) { return static_cast<xnetbytes *>(const_cast<void *>(data)); }
bool adapterHold(const void *data) { return tuzNetBytesRef(bytesOf(data)) != nullptr; }
void adapterDrop(const void *data) { tuzNetBytesDestroy(bytesOf(data)); }

}  // namespace

extern "C" {

xnetbytes *tuzNetBytesAlloc(size_t size, xnetwspan *span)
{
    if (size > SIZE_MAX - sizeof(xnetbytes)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *b = static_cast<xnetbytes *>(tuzMallocAt(sizeof(xnetbytes) + size, TUZ_HERE));
    if (!b)
        return nullptr;
    b->Data = payloadOf(b);
    b->Size = size;
    b->RefCount = 1;
    b->Reserved = 0;
    if (span)
        *span = xnetwspan{const_cast<uint8_t *>(b->Data), size};
    return b;
}

xnetbytes *tuzNetBytesCopy(const void *data, size_t size)
{
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    xnetwspan span;
    xnetbytes *b = tuzNetBytesAlloc(size, &span);
    if (b && size)
        memcpy(span.Data, data, size);
    return b;
}

xnetbytes *tuzNetBytesRef(xnetbytes *bytes)
{
    if (!bytes || tuzOwnershipRefRetain(&bytes->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return bytes;
}

void tuzNetBytesDestroy(xnetbytes *bytes)
{
    if (!bytes)
        return;
    int32_t left = tuzOwnershipRefRelease(&bytes->RefCount);
    if (left < 0)
        abort();
    if (left == 0)
        tuzFreeAt(bytes, TUZ_HERE);
}

xbytesview tuzNetBytesView(const xnetbytes *bytes)
{
    return bytes ? xbytesview{bytes->Data, bytes->Size} : xbytesview{nullptr, 0};
}

tuzownershipref tuzNetBytesOwnership(const xnetbytes *bytes)
{
    return bytes ? tuzownershipref{bytes, &kBytesOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetBytesOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    if (ref.Ops != &kBytesOps || !bytesCount(ref.Data, &count))
        return nullptr;
    return &tuz::net::kLeafAdapter<adapterHold, adapterDrop>;
}

}  // extern "C"
