/* Owned UDP packets: one allocation holding the header and the payload a
 * pull delivery copied once. A packet refers to nothing else, so it outlives
 * its UDP and engine and may travel to any thread; it is immutable, shared
 * through an atomic reference count changed inside ownership scopes. */
#include <tuz/memory.h>

#include <cstdlib>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/udp_internal.h"

namespace {

xnetudppacket *packetOf(const void *data) { return static_cast<xnetudppacket *>(const_cast<void *>(data)); }

bool packetCount(const void *data, size_t *count)
{
    return data && count && tuzOwnershipCountRead(&packetOf(data)->RefCount, count);
}

bool packetTrace(const void *data, tuzownershipvisitor visitor, ptr)
{
    return data && visitor; /* no edges */
}

const tuzownershipops kPacketOps = {.Count = packetCount, .Trace = packetTrace};

bool adapterHold(const void *data) { return tuzNetUdpPacketRef(packetOf(data)) != nullptr; }
void adapterDrop(const void *data) { tuzNetUdpPacketDestroy(packetOf(data)); }

}  // namespace

xnetudppacket *tuzNetUdpPacketRef(xnetudppacket *packet)
{
    if (!packet || tuzOwnershipRefRetain(&packet->RefCount) < 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return packet;
}

void tuzNetUdpPacketDestroy(xnetudppacket *packet)
{
    if (!packet)
        return;
    int32_t left = tuzOwnershipRefRelease(&packet->RefCount);
    if (left < 0)
        abort();
    if (left == 0)
        tuzFree(packet);
}

const xnetaddr *tuzNetUdpPacketRemote(const xnetudppacket *packet) { return packet ? &packet->Remote : nullptr; }

const xnetdgrammeta *tuzNetUdpPacketMeta(const xnetudppacket *packet) { return packet ? &packet->Meta : nullptr; }

const uint8_t *tuzNetUdpPacketData(const xnetudppacket *packet)
{
    return packet ? reinterpret_cast<const uint8_t *>(packet + 1) : nullptr;
}

size_t tuzNetUdpPacketSize(const xnetudppacket *packet) { return packet ? packet->Size : 0; }

bool tuzNetUdpPacketTruncated(const xnetudppacket *packet)
{
    return packet && (packet->Flags & XNET_UDP_MESSAGE_TRUNCATED);
}

tuzownershipref tuzNetUdpPacketOwnership(const xnetudppacket *packet)
{
    return packet ? tuzownershipref{packet, &kPacketOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetUdpPacketOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    if (ref.Ops != &kPacketOps || !packetCount(ref.Data, &count))
        return nullptr;
    return &tuz::net::kLeafAdapter<adapterHold, adapterDrop>;
}
