// The owner-only peer operations over the session interface: the life
// check they share (nothing before confirmation, CLOSED after close), the
// wake-up that lets their output leave at the next timer turn, the settle
// that turns a terminal session into a peer close, and the abort.
#include "endpoint_internal.h"

#include <cstring>

namespace dasko::endpoint {

daskoresult daskoPeerCheck(const daskopeer *p)
{
    if (!p)
        return DASKO_ARGUMENT;
    uint32_t state = p->State.load(std::memory_order_acquire);
    if (state == DASKO_PEER_CLOSED)
        return DASKO_CLOSED;
    if (!onOwner(p->Endpoint))
        return DASKO_ARGUMENT;
    if (!isOpen(p->Endpoint))
        return DASKO_CLOSED;
    return state == DASKO_PEER_NEGOTIATING ? DASKO_BACKPRESSURE : DASKO_OK;
}

void daskoPeerKick(daskopeer *p)
{
    daskoPeerRefresh(p);
    p->PollUs = daskoEndpointClock(p->Endpoint);
    daskoEndpointSchedule(p->Endpoint);
}

void daskoPeerSettle(daskopeer *p)
{
    daskosessionstate st;
    if (p->Session && tuzRudpSessionState(p->Session, &st) == DASKO_OK && st.Reason != DASKO_OK)
        daskoPeerClose(p, st.Reason);
    else
        daskoPeerKick(p);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

namespace {

constexpr uint64_t kDatagramLifetimeMaxUs = 600000000;
constexpr uint32_t kCloseCancelled = DASKO_CANCELLED;

daskoresult kickOnOk(daskopeer *peer, daskoresult r)
{
    if (r == DASKO_OK)
        daskoPeerKick(peer);
    return r;
}

daskoresult settled(daskopeer *peer, daskoresult r)
{
    daskoPeerSettle(peer);
    return r;
}

// One protected packet holding a CLOSE frame, sent once; losses are fine.
void sendClose(daskopeer *p)
{
    if (!p->Cipher || !isOpen(p->Endpoint))
        return;
    uint8_t code[4] = {0, 0, 0, (uint8_t)kCloseCancelled};
    uint8_t frames[16], packet[DASKO_HEADER_SIZE + sizeof frames + 64];
    size_t framed = 0, written = 0;
    if (tuzRudpFrameAppend(frames, sizeof frames, &framed, DASKO_FRAME_CLOSE, 0, code, sizeof code) != DASKO_OK ||
        tuzRudpCipherSeal(p->Cipher, frames, framed, packet, sizeof packet, &written) != DASKO_OK)
        return;
    if (daskoPeerSend(p, &p->Address, packet, written) != XNET_RESULT_OK)
        tuzClearError();
}

} // namespace

daskoresult tuzRudpPeerStreamOpen(daskopeer *peer, const daskostreamconfig *config, uint32_t *id)
{
    if (!config || !id)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionStreamOpen(peer->Session, config, id)) : r;
}

daskoresult tuzRudpPeerStreamState(daskopeer *peer, uint32_t id, daskostreamstate *state)
{
    if (!state)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? tuzRudpSessionStreamState(peer->Session, id, state) : r;
}

daskoresult tuzRudpPeerStreamWrite(daskopeer *peer, uint32_t id, const void *data, size_t size, size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!data && size)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpSessionStreamWrite(peer->Session, id, data, size, written);
    if (*written)
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerStreamRead(daskopeer *peer, uint32_t id, void *output, size_t capacity, size_t *read)
{
    if (!read)
        return DASKO_ARGUMENT;
    *read = 0;
    if (!output || capacity == 0)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpSessionStreamRead(peer->Session, id, output, capacity, read);
    if (*read)
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerStreamFinish(daskopeer *peer, uint32_t id)
{
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionStreamFinish(peer->Session, id)) : r;
}

daskoresult tuzRudpPeerStreamReset(daskopeer *peer, uint32_t id, uint32_t reason)
{
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionStreamReset(peer->Session, id, reason)) : r;
}

daskoresult tuzRudpPeerStreamStop(daskopeer *peer, uint32_t id, uint32_t reason)
{
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionStreamStop(peer->Session, id, reason)) : r;
}

daskoresult tuzRudpPeerStreamRetire(daskopeer *peer, uint32_t id)
{
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionStreamRetire(peer->Session, id)) : r;
}

daskoresult tuzRudpPeerMessageWrite(daskopeer *peer, uint32_t id, const void *data, size_t size)
{
    if (!data && size)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionMessageWrite(peer->Session, id, data, size)) : r;
}

daskoresult tuzRudpPeerMessagePeek(daskopeer *peer, uint32_t id, size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? tuzRudpSessionMessagePeek(peer->Session, id, size) : r;
}

daskoresult tuzRudpPeerMessageRead(daskopeer *peer, uint32_t id, void *output, size_t capacity, size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    if (!output && capacity)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionMessageRead(peer->Session, id, output, capacity, size)) : r;
}

daskoresult tuzRudpPeerDatagramConfigure(daskopeer *peer, const daskodatagramchannel *channel)
{
    if (!channel)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpSessionDatagramConfigure(peer->Session, channel);
    daskoPeerRefresh(peer);
    return r;
}

daskoresult tuzRudpPeerDatagramChannelState(daskopeer *peer, uint32_t channel, daskodatagramchannelstate *state)
{
    if (!state)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? tuzRudpSessionDatagramChannelState(peer->Session, channel, state) : r;
}

daskoresult tuzRudpPeerDatagramWrite(daskopeer *peer, uint32_t channel, const void *data, size_t size,
                                     uint64_t lifetimeUs, uint64_t *sequence)
{
    if (!sequence || (!data && size) || lifetimeUs > kDatagramLifetimeMaxUs)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    uint64_t now = daskoEndpointClock(peer->Endpoint);
    uint64_t deadline = lifetimeUs == 0 ? 0 : now + lifetimeUs < now ? UINT64_MAX : now + lifetimeUs;
    return settled(peer, tuzRudpSessionDatagramWrite(peer->Session, channel, data, size, now, deadline, sequence));
}

daskoresult tuzRudpPeerDatagramPeek(daskopeer *peer, daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    memset(info, 0, sizeof *info);
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? tuzRudpSessionDatagramPeek(peer->Session, info) : r;
}

daskoresult tuzRudpPeerDatagramRead(daskopeer *peer, void *output, size_t capacity, daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    memset(info, 0, sizeof *info);
    if (!output && capacity)
        return DASKO_ARGUMENT;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    daskoendpoint *e = peer->Endpoint;
    r = tuzRudpSessionDatagramRead(peer->Session, output, capacity, daskoEndpointClock(e), info);
    daskoPeerSettle(peer);
    // More records queued: the application hears of them again a little later.
    if (r == DASKO_OK && peer->State.load(std::memory_order_acquire) == DASKO_PEER_CONFIRMED &&
        peer->Snapshot.Datagrams.ReceiveQueued > 0) {
        peer->Changes |= DASKO_PEER_DATAGRAM_READ_READY;
        uint64_t later = daskoEndpointClock(e) + kDispatchGapUs;
        if (peer->DispatchUs < later)
            peer->DispatchUs = later;
        daskoEndpointSchedule(e);
    }
    return r;
}

daskoresult tuzRudpPeerShutdown(daskopeer *peer, uint32_t timeoutMs)
{
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? kickOnOk(peer, tuzRudpSessionShutdown(peer->Session, timeoutMs)) : r;
}

daskoresult tuzRudpPeerProbePath(daskopeer *peer, const xnetaddr *candidate)
{
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    daskoaddress to;
    if (!candidate || candidate->Family != peer->Address.Family || !daskoAddressFromNet(candidate, &to))
        return DASKO_ARGUMENT;
    uint64_t failures = peer->Snapshot.Path.Failures;
    r = tuzRudpSessionProbePath(peer->Session, &to, daskoEndpointClock(peer->Endpoint));
    daskosessionstate st{};
    bool known = tuzRudpSessionState(peer->Session, &st) == DASKO_OK;
    if (known && st.Reason != DASKO_OK) {
        daskoPeerClose(peer, st.Reason);
        return r;
    }
    if (r == DASKO_OK || (known && st.Path.Failures > failures))
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerAbort(daskopeer *peer)
{
    if (!peer)
        return DASKO_ARGUMENT;
    if (peer->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED)
        return DASKO_DONE;
    if (!onOwner(peer->Endpoint))
        return DASKO_ARGUMENT;
    sendClose(peer);
    daskoPeerClose(peer, DASKO_CANCELLED);
    return DASKO_OK;
}
