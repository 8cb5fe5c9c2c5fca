/* Per-datagram metadata and control of datagram sockets: what a socket can
 * report (probed by reading the receive options) and switch on, what a send
 * may carry, the encoding of send control into Linux control messages
 * (packet information, hop limit, traffic class, UDP_SEGMENT) and the
 * decoding of received control messages into xnetdgrammeta. The datagram
 * error queue is not built here: its call always fails. */
#include <cstring>

#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/socket_internal.h"

namespace {

constexpr uint32_t kPacketInfo = XNET_DGRAM_META_DESTINATION | XNET_DGRAM_META_INTERFACE;
constexpr uint32_t kMetaAll = 0x1F;
constexpr uint32_t kControlAll = 0x1F;
constexpr uint32_t kControlBase = XNET_DGRAM_CONTROL_SOURCE | XNET_DGRAM_CONTROL_INTERFACE |
                                  XNET_DGRAM_CONTROL_HOP_LIMIT | XNET_DGRAM_CONTROL_TRAFFIC_CLASS;
constexpr uint32_t kMaxSegments = 64;

struct MetaOptions {
    tuzplatformsockopt PacketInfo, HopLimit, TrafficClass;
};

MetaOptions metaOptions(const xnetsocket *s)
{
    if (s->Family == 6)
        return {TUZ_SOCKOPT_IPV6_RECVPKTINFO, TUZ_SOCKOPT_IPV6_RECVHOPLIMIT, TUZ_SOCKOPT_IPV6_RECVTCLASS};
    return {TUZ_SOCKOPT_IP_PKTINFO, TUZ_SOCKOPT_IP_RECVTTL, TUZ_SOCKOPT_IP_RECVTOS};
}

bool datagramQuery(xnetsocket *s, cstr operation, cstr message)
{
    return tuzNetSocketValid(s, XNET_ERROR_SOCKET_OPTION, operation) &&
           tuzNetSocketDgramOnly(s, operation, message);
}

uint32_t metaAvailable(xnetsocket *s)
{
    if (!tuzNetSocketRecvMsgFn(s, false))
        return 0;
    MetaOptions o = metaOptions(s);
    uint32_t flags = 0;
    if (tuzNetSocketProbe(s, o.PacketInfo))
        flags |= kPacketInfo;
    if (tuzNetSocketProbe(s, o.HopLimit))
        flags |= XNET_DGRAM_META_HOP_LIMIT;
    if (tuzNetSocketProbe(s, o.TrafficClass))
        flags |= XNET_DGRAM_META_TRAFFIC_CLASS;
    if (tuzNetSocketProbe(s, TUZ_SOCKOPT_UDP_GRO))
        flags |= XNET_DGRAM_META_SEGMENT_SIZE;
    return flags;
}

uint32_t controlAvailable(xnetsocket *s)
{
    if (!tuzNetSocketSendMsgFn(s, false))
        return 0;
    return kControlBase | (tuzNetSocketProbe(s, TUZ_SOCKOPT_UDP_SEGMENT) ? XNET_DGRAM_CONTROL_SEGMENT_SIZE : 0);
}

bool controlCheck(xnetsocket *s, const xnetdgramcontrol *c, size_t payload, int32_t code, cstr op)
{
    uint32_t f = c->Flags;
    if (f > kControlAll) {
        tuzNetRaise(XERR_ARGUMENT, code, op, "unknown datagram control flag");
        return false;
    }
    if ((f & XNET_DGRAM_CONTROL_SOURCE) &&
        (c->Source.Family != s->Family || c->Source.Port != 0 || tuzNetAddrIsUnspecified(&c->Source))) {
        tuzNetRaise(XERR_ARGUMENT, code, op, "datagram source address, family or port is invalid");
        return false;
    }
    if ((f & XNET_DGRAM_CONTROL_HOP_LIMIT) && c->HopLimit > 255) {
        tuzNetRaise(XERR_RANGE, code, op, "datagram hop limit is out of range");
        return false;
    }
    if ((f & XNET_DGRAM_CONTROL_TRAFFIC_CLASS) && c->TrafficClass > 255) {
        tuzNetRaise(XERR_RANGE, code, op, "datagram traffic class is out of range");
        return false;
    }
    if ((f & XNET_DGRAM_CONTROL_SEGMENT_SIZE) &&
        (c->SegmentSize < 1 || c->SegmentSize > 65535 || payload == 0 ||
         payload > (size_t)c->SegmentSize * kMaxSegments)) {
        tuzNetRaise(XERR_RANGE, code, op, "datagram segmentation size or segment count is out of range");
        return false;
    }
    /* Only segmentation depends on the kernel; the rest is always offered. */
    uint32_t available = (f & XNET_DGRAM_CONTROL_SEGMENT_SIZE) ? controlAvailable(s) : kControlBase;
    if (f & ~available) {
        tuzNetRaise(XERR_UNSUPPORTED, code, op, "requested datagram control is unavailable");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzNetSocketRecvMsgFn(xnetsocket *socket, bool raise)
{
    (void)raise;
    return socket != nullptr;
}

bool tuzNetSocketSendMsgFn(xnetsocket *socket, bool raise)
{
    (void)raise;
    return socket != nullptr;
}

uint32_t tuzNetSocketDgramMetaAvailable(xnetsocket *socket)
{
    if (!datagramQuery(socket, "query-datagram-metadata", "datagram metadata requires a datagram socket"))
        return 0;
    return metaAvailable(socket);
}

uint32_t tuzNetSocketDgramMetaEnabled(xnetsocket *socket)
{
    if (!datagramQuery(socket, "query-datagram-metadata", "datagram metadata requires a datagram socket"))
        return 0;
    return socket->MetaEnabled;
}

bool tuzNetSocketDgramMetaSet(xnetsocket *socket, uint32_t flags)
{
    constexpr cstr op = "set-datagram-metadata";
    if (!datagramQuery(socket, op, "datagram metadata requires a datagram socket"))
        return false;
    if (flags > kMetaAll) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, op, "unknown datagram metadata flag");
        return false;
    }
    if (flags & ~metaAvailable(socket)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_SOCKET_OPTION, op, "requested datagram metadata is unavailable");
        return false;
    }
    if (flags && !tuzNetSocketRecvMsgFn(socket, true))
        return false;
    /* Each step is kept when a later one fails. */
    MetaOptions o = metaOptions(socket);
    if (!tuzNetSocketMetaToggle(socket, o.PacketInfo, kPacketInfo, flags & kPacketInfo))
        return false;
    socket->MetaEnabled = (socket->MetaEnabled & ~kPacketInfo) | (flags & kPacketInfo);
    if (!tuzNetSocketMetaToggle(socket, o.HopLimit, XNET_DGRAM_META_HOP_LIMIT, flags & XNET_DGRAM_META_HOP_LIMIT) ||
        !tuzNetSocketMetaToggle(socket, o.TrafficClass, XNET_DGRAM_META_TRAFFIC_CLASS,
                                flags & XNET_DGRAM_META_TRAFFIC_CLASS))
        return false;
    uint32_t segment = XNET_DGRAM_META_SEGMENT_SIZE;
    if ((flags | socket->MetaEnabled) & segment)
        return tuzNetSocketMetaToggle(socket, TUZ_SOCKOPT_UDP_GRO, segment, flags & segment);
    return true;
}

uint32_t tuzNetSocketDgramControlAvailable(xnetsocket *socket)
{
    if (!datagramQuery(socket, "query-datagram-control", "datagram control requires a datagram socket"))
        return 0;
    return controlAvailable(socket);
}

uint32_t tuzNetSocketDgramCapabilities(xnetsocket *socket)
{
    if (!datagramQuery(socket, "query-datagram-capabilities", "datagram capabilities require a datagram socket"))
        return 0;
    uint32_t caps = XNET_DGRAM_CAP_PATH_MTU_MODE | XNET_DGRAM_CAP_PATH_MTU_QUERY;
    if (tuzNetSocketSendMsgFn(socket, false) && tuzNetSocketProbe(socket, TUZ_SOCKOPT_UDP_SEGMENT))
        caps |= XNET_DGRAM_CAP_SEGMENT_SEND;
    if (tuzNetSocketRecvMsgFn(socket, false) && tuzNetSocketProbe(socket, TUZ_SOCKOPT_UDP_GRO))
        caps |= XNET_DGRAM_CAP_SEGMENT_RECEIVE;
    return caps;
}

xnetresult tuzNetSocketDgramRecvError(xnetsocket *socket, void *data, size_t size, size_t *received,
                                      xnetdgramerror *error)
{
    constexpr cstr op = "receive-datagram-error";
    if (received)
        *received = 0;
    if (error)
        *error = {};
    if (!tuzNetSocketValid(socket, XNET_ERROR_SOCKET_DGRAM_ERROR, op) ||
        !tuzNetSocketBufferCheck(data, size, XNET_ERROR_SOCKET_DGRAM_ERROR, op))
        return XNET_RESULT_ERROR;
    if (socket->Type == XNET_SOCKET_DGRAM)
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_SOCKET_DGRAM_ERROR, op,
                    "datagram error queue is not supported on this platform");
    else
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_SOCKET_DGRAM_ERROR, op, "datagram error queue requires a datagram socket");
    return XNET_RESULT_ERROR;
}

bool tuzNetDgramControlEncode(xnetsocket *socket, const xnetdgramcontrol *control, size_t payload,
                              void *buffer, size_t capacity, size_t *length, int32_t code,
                              cstr operation)
{
    *length = 0;
    if (!control || !control->Flags)
        return true;
    if (!controlCheck(socket, control, payload, code, operation))
        return false;
    uint32_t f = control->Flags;
    size_t at = 0;
    bool fits = true;
    tuzplatformcmsg m = {};
    m.Family = socket->Family;
    if (f & (XNET_DGRAM_CONTROL_SOURCE | XNET_DGRAM_CONTROL_INTERFACE)) {
        m.Kind = TUZ_CMSG_PKTINFO;
        if (f & XNET_DGRAM_CONTROL_SOURCE)
            memcpy(m.Address, control->Source.Address, sizeof m.Address);
        if (f & XNET_DGRAM_CONTROL_INTERFACE)
            m.Interface = control->Interface;
        else if (socket->Family == 6)
            m.Interface = control->Source.Scope;
        fits = tuzPlatformCmsgPut(buffer, capacity, &at, &m);
    }
    const struct {
        uint32_t Flag;
        tuzplatformcmsgkind Kind;
        uint32_t Value;
    } values[] = {
        {XNET_DGRAM_CONTROL_HOP_LIMIT, TUZ_CMSG_HOP_LIMIT, control->HopLimit},
        {XNET_DGRAM_CONTROL_TRAFFIC_CLASS, TUZ_CMSG_TRAFFIC_CLASS, control->TrafficClass},
        {XNET_DGRAM_CONTROL_SEGMENT_SIZE, TUZ_CMSG_SEGMENT_SIZE, control->SegmentSize},
    };
    for (const auto &v : values) {
        if (fits && (f & v.Flag)) {
            m = {};
            m.Family = socket->Family;
            m.Kind = v.Kind;
            m.Value = v.Value;
            fits = tuzPlatformCmsgPut(buffer, capacity, &at, &m);
        }
    }
    if (!fits) {
        tuzNetRaise(XERR_INTERNAL, code, operation, "datagram control buffer is too small");
        return false;
    }
    *length = at;
    return true;
}

void tuzNetDgramMetaDecode(const xnetsocket *socket, xnetdgrammeta *meta, const void *control,
                           size_t length, uint32_t messageFlags)
{
    *meta = {};
    if (messageFlags & TUZ_PLATFORM_MSG_CTRUNC)
        meta->Flags |= XNET_DGRAM_META_TRUNCATED;
    uint32_t enabled = socket->MetaEnabled;
    size_t at = 0;
    tuzplatformcmsg m;
    while (enabled && tuzPlatformCmsgNext(control, length, &at, &m)) {
        switch (m.Kind) {
        case TUZ_CMSG_PKTINFO:
            if (enabled & XNET_DGRAM_META_DESTINATION) {
                meta->Destination = {};
                meta->Destination.Family = m.Family;
                meta->Destination.Scope = m.Family == 6 ? m.Interface : 0;
                memcpy(meta->Destination.Address, m.Address, m.Family == 6 ? 16 : 4);
                meta->Flags |= XNET_DGRAM_META_DESTINATION;
            }
            if (enabled & XNET_DGRAM_META_INTERFACE) {
                meta->Interface = m.Interface;
                meta->Flags |= XNET_DGRAM_META_INTERFACE;
            }
            break;
        case TUZ_CMSG_HOP_LIMIT:
            if (enabled & XNET_DGRAM_META_HOP_LIMIT) {
                meta->HopLimit = (int32_t)m.Value;
                meta->Flags |= XNET_DGRAM_META_HOP_LIMIT;
            }
            break;
        case TUZ_CMSG_TRAFFIC_CLASS:
            if (enabled & XNET_DGRAM_META_TRAFFIC_CLASS) {
                meta->TrafficClass = (int32_t)(m.Value & 0xFF);
                meta->Flags |= XNET_DGRAM_META_TRAFFIC_CLASS;
            }
            break;
        case TUZ_CMSG_SEGMENT_SIZE:
            if ((enabled & XNET_DGRAM_META_SEGMENT_SIZE) && m.Value) {
                meta->SegmentSize = m.Value;
                meta->Flags |= XNET_DGRAM_META_SEGMENT_SIZE;
            }
            break;
        default:
            break;
        }
    }
}

}  // extern "C"
