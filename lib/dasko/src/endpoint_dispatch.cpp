// The receive dispatch and Connect: every datagram the socket delivers is
// routed to the checks, to discovery, to a known peer's handshake or
// session, or through admission to a stateless RETRY or a new responder
// peer; refused input only moves a counter. Connect creates an initiator
// peer under the same reservation rules.
#include "endpoint_internal.h"
#include "wire_internal.h"

#include <cstring>

namespace dasko::endpoint {

namespace {

constexpr uint8_t kStunCookie[4] = {0x21, 0x12, 0xA4, 0x42};

bool looksLikeStun(const uint8_t *d, size_t n) { return n >= 20 && d[0] < 64 && memcmp(d + 4, kStunCookie, 4) == 0; }

daskohandshakeconfig responderSettings(const daskoendpoint *e)
{
    daskohandshakeconfig h;
    memset(&h, 0, sizeof h);
    h.StaticPrivate = e->StaticPrivate;
    h.LocalPublic = e->LocalPublic;
    h.PeerPublic = e->HasPin ? e->Pin : nullptr;
    h.Scope = e->Scope;
    h.ApplicationContext = e->HasContext ? e->ApplicationContext : nullptr;
    h.Trust = e->Config.Trust;
    h.TrustContext = e->Config.TrustContext;
    h.Parameters = e->Config.Session.Local;
    h.TimeoutUs = e->Config.HandshakeTimeoutUs;
    return h;
}

void handshakeInput(daskopeer *p, const uint8_t *data, size_t size, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    daskoresult r = tuzRudpHandshakeInput(p->Handshake, data, size, now);
    daskoPeerRefreshInfo(p);
    if (p->Info.Phase == DASKO_HANDSHAKE_FAILED) {
        daskoPeerClose(p, p->Info.Failure);
        return;
    }
    if (r == DASKO_NO_MEMORY || r == DASKO_IO_ERROR) {
        daskoPeerClose(p, r);
        return;
    }
    if (r == DASKO_OK) {
        p->HandshakeDueUs = now;
        p->PendingSize = 0;
    } else if (r == DASKO_AUTH_FAILED) {
        e->Info.Invalid++;
    }
    if (r == DASKO_OK)
        daskoPeerServiceFair(p, now);
    else
        daskoPeerService(p, now);
}

void sessionInput(daskopeer *p, const xnetaddr *from, bool elsewhere, const uint8_t *data, size_t size, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    daskoaddress source;
    daskoAddressFromNet(from, &source);
    daskoresult r = tuzRudpSessionPathInput(p->Session, &source, data, size, now);
    if (r != DASKO_OK && elsewhere)
        e->Info.AddressDropped++;
    switch (r) {
    case DASKO_OK:
        p->LastInputUs = now;
        break;
    case DASKO_DUPLICATE:
    case DASKO_TOO_OLD:
    case DASKO_BACKPRESSURE:
        break;
    case DASKO_AUTH_FAILED:
        e->Info.Invalid++;
        break;
    default:
        daskoPeerClose(p, r);
        return;
    }
    if (p->State.load(std::memory_order_acquire) != DASKO_PEER_CONFIRMED)
        return;
    daskoPeerRefresh(p);
    p->PollUs = now;
    if (r == DASKO_OK)
        daskoPeerServiceFair(p, now);
    else
        daskoPeerService(p, now);
}

void knownPeer(daskopeer *p, const xnetaddr *from, const daskowirepacket &packet, const uint8_t *data, size_t size,
               uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    daskopackettype type = packet.Header.Type;
    bool confirmed = p->State.load(std::memory_order_acquire) == DASKO_PEER_CONFIRMED;
    bool elsewhere = !tuzNetAddrEqual(from, &p->Address);
    if (elsewhere &&
        !((type == DASKO_PACKET_DATA || type == DASKO_PACKET_PATH) && confirmed && packet.Header.PacketNumber >= 2)) {
        e->Info.AddressDropped++;
        return;
    }
    bool handshakeKind = type == DASKO_PACKET_HELLO || type == DASKO_PACKET_RETRY || type == DASKO_PACKET_HANDSHAKE;
    if (handshakeKind || packet.Header.PacketNumber < 2 || !confirmed) {
        if (p->Handshake)
            handshakeInput(p, data, size, now);
        return;
    }
    if (p->Session)
        sessionInput(p, from, elsewhere, data, size, now);
}

void acceptHandshake(daskoendpoint *e, const xnetaddr *from, const daskoaddress &source, const uint8_t *data,
                     size_t size, uint64_t now)
{
    uint32_t slot;
    if (!daskoEndpointAdmit(e, &slot)) {
        e->Info.CapacityDropped++;
        return;
    }
    daskohandshakeconfig h = responderSettings(e);
    daskohandshake *handshake = nullptr;
    daskoresult r = tuzRudpHandshakeAccept(&h, e->CookieSecret, nullptr, &source, now, data, size, &handshake);
    if (r != DASKO_OK) {
        daskoEndpointRelease(e, e->PeerReservation);
        if (r == DASKO_NO_MEMORY)
            e->Info.CapacityDropped++;
        else if (r == DASKO_IO_ERROR)
            e->Info.IoErrors++;
        else
            e->Info.Invalid++;
        return;
    }
    daskopeer *p = daskoEndpointAddPeer(e, slot, from, handshake, now);
    if (!p) {
        tuzClearError();
        tuzRudpHandshakeDestroy(handshake);
        daskoEndpointRelease(e, e->PeerReservation);
        e->Info.CapacityDropped++;
        return;
    }
    daskoPeerService(p, now);
}

void unknownPeer(daskoendpoint *e, const xnetaddr *from, const daskoaddress &source, const daskowirepacket &packet,
                 const uint8_t *data, size_t size, uint64_t now)
{
    if (!e->Config.Listen) {
        e->Info.Invalid++;
        return;
    }
    if (!daskoEndpointRateAdmit(e, source, now / 1000000))
        return;
    switch (packet.Header.Type) {
    case DASKO_PACKET_HELLO: {
        uint8_t retry[DASKO_HANDSHAKE_PACKET_MAX];
        size_t written = 0;
        if (tuzRudpHandshakeRetry(e->CookieSecret, e->Scope, e->LocalPublic, &source, now, data, size, retry,
                                  sizeof retry, &written) != DASKO_OK) {
            e->Info.Invalid++;
            return;
        }
        daskoEndpointSendTo(e, from, retry, written);
        tuzClearError();
        return;
    }
    case DASKO_PACKET_HANDSHAKE:
        acceptHandshake(e, from, source, data, size, now);
        return;
    default:
        e->Info.Invalid++;
        return;
    }
}

} // namespace

void daskoEndpointReceive(xnetudp *, const xnetudpmessage *message, ptr data)
{
    auto *e = static_cast<daskoendpoint *>(data);
    if (!isOpen(e))
        return;
    e->Info.Received++;
    daskoaddress source;
    if ((message->Flags & XNET_UDP_MESSAGE_TRUNCATED) || !daskoAddressFromNet(&message->Remote, &source)) {
        e->Info.Invalid++;
        return;
    }
    uint64_t now = daskoEndpointClock(e);
    const uint8_t *d = message->Data;
    size_t n = message->Size;
    if (n >= 4 && memcmp(d, "DKC1", 4) == 0) {
        // Connectivity-check input; the checks drop it while inactive.
        daskoCheckInput(e, &message->Remote, source, d, n, now);
        daskoEndpointSchedule(e);
        return;
    }
    if (looksLikeStun(d, n)) {
        // Binding responses belong to discovery jobs, never to a peer.
        daskoEndpointDiscoveryInput(e, source, d, n, now);
        daskoEndpointSchedule(e);
        return;
    }
    daskowirepacket packet;
    if (tuzRudpPacketDecode(d, n, &packet) != DASKO_OK) {
        e->Info.Invalid++;
        return;
    }
    // The callbacks reached from here may drop the application's references.
    tuzRudpEndpointRef(e);
    if (daskopeer *p = daskoEndpointFindPeer(e, packet.Header.ConnectionId)) {
        tuzRudpPeerRef(p);
        knownPeer(p, &message->Remote, packet, d, n, now);
        tuzRudpPeerDestroy(p);
        daskoEndpointSchedule(e);
    } else {
        unknownPeer(e, &message->Remote, source, packet, d, n, now);
        daskoEndpointSchedule(e);
    }
    tuzRudpEndpointDestroy(e);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

daskoresult tuzRudpEndpointConnect(daskoendpoint *endpoint, const xnetaddr *remote, const daskoconnectconfig *config,
                                   daskopeer **peer)
{
    if (!endpoint || !onOwner(endpoint) || !config || !peer || !daskoAddressFromNet(remote, nullptr) ||
        !config->PeerPublic || !config->Scope)
        return DASKO_ARGUMENT;
    if (dasko::wire::allZero(config->PeerPublic, kKey) || dasko::wire::allZero(config->Scope, kId))
        return DASKO_ARGUMENT;
    daskoendpoint *e = endpoint;
    if (!isOpen(e))
        return DASKO_CLOSED;
    xnetaddr local;
    if (!tuzNetUdpLocal(e->Udp, &local)) {
        tuzClearError();
        return DASKO_ARGUMENT;
    }
    if (local.Family != remote->Family)
        return DASKO_ARGUMENT;
    uint32_t slot;
    if (!daskoEndpointAdmit(e, &slot))
        return DASKO_BACKPRESSURE;
    uint64_t now = daskoEndpointClock(e);
    daskohandshakeconfig h;
    memset(&h, 0, sizeof h);
    h.StaticPrivate = e->StaticPrivate;
    h.PeerPublic = config->PeerPublic;
    h.Scope = config->Scope;
    h.ApplicationContext = config->ApplicationContext;
    h.Parameters = e->Config.Session.Local;
    h.TimeoutUs = e->Config.HandshakeTimeoutUs;
    daskohandshake *handshake = nullptr;
    daskoresult r = tuzRudpHandshakeCreate(&h, now, &handshake);
    if (r != DASKO_OK) {
        daskoEndpointRelease(e, e->PeerReservation);
        return r;
    }
    daskohandshakeinfo info;
    tuzRudpHandshakeInfo(handshake, &info);
    daskopeer *p = nullptr;
    r = daskoEndpointFindPeer(e, info.LocalId) ? DASKO_IO_ERROR : DASKO_OK;
    if (r == DASKO_OK && !(p = daskoEndpointAddPeer(e, slot, remote, handshake, now))) {
        tuzClearError();
        r = DASKO_NO_MEMORY;
    }
    if (r != DASKO_OK) {
        tuzRudpHandshakeDestroy(handshake);
        daskoEndpointRelease(e, e->PeerReservation);
        return r;
    }
    *peer = tuzRudpPeerRef(p);
    daskoPeerService(p, now);
    daskoEndpointSchedule(e);
    return DASKO_OK;
}
