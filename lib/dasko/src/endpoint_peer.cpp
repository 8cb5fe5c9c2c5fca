// The per-peer service: handshake flights and retransmission, the session
// created from a finished handshake, confirmation, polling at the due time,
// change bits derived from session snapshots, event dispatch at most once
// per millisecond, the shared output path with send-blocked fairness, and
// the close of one peer.
#include "endpoint_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace dasko::endpoint {

namespace {

uint32_t peerState(const daskopeer *p) { return p->State.load(std::memory_order_acquire); }

void setBlocked(daskopeer *p, bool blocked)
{
    if (p->SendBlocked == blocked)
        return;
    p->SendBlocked = blocked;
    if (blocked)
        p->Endpoint->SendBlocked++;
    else
        p->Endpoint->SendBlocked--;
}

// The first send-blocked peer at or after the service cursor, wrapping.
daskopeer *nextBlocked(daskoendpoint *e)
{
    if (e->SendBlocked == 0)
        return nullptr;
    uint32_t n = e->Config.MaxPeers;
    for (uint32_t k = 0; k < n; k++) {
        daskopeer *p = e->Table[(e->Cursor + k) % n];
        if (p && p->SendBlocked)
            return p;
    }
    return nullptr;
}

xnetaddr netAddress(const daskoaddress &a)
{
    xnetaddr out;
    memset(&out, 0, sizeof out);
    out.Family = a.Family;
    out.Port = a.Port;
    out.Scope = a.Zone;
    memcpy(out.Address, a.Address, sizeof out.Address);
    return out;
}

daskoresult sendTo(daskopeer *p, const xnetaddr *to, const void *packet, size_t size)
{
    daskoendpoint *e = p->Endpoint;
    if (!isOpen(e))
        return DASKO_BACKPRESSURE;
    xnetresult r = daskoPeerSend(p, to, packet, size);
    if (r == XNET_RESULT_OK)
        return DASKO_OK;
    if (r == XNET_RESULT_AGAIN || !isOpen(e)) {
        tuzClearError();
        return DASKO_BACKPRESSURE;
    }
    daskoresult out = memoryError() ? DASKO_NO_MEMORY : DASKO_IO_ERROR;
    tuzClearError();
    return out;
}

daskoresult sessionSend(const void *packet, size_t size, void *context)
{
    auto *p = static_cast<daskopeer *>(context);
    return sendTo(p, &p->Address, packet, size);
}

daskoresult pathSend(const void *packet, size_t size, const daskoaddress *destination, void *context)
{
    xnetaddr to = netAddress(*destination);
    return sendTo(static_cast<daskopeer *>(context), &to, packet, size);
}

bool readEof(const daskoreceivestate &r)
{
    return r.HasFinal && !r.Reset && !r.Stopped && r.ReadOffset >= r.FinalOffset;
}

uint32_t changeBits(const daskosessionstate &o, const daskosessionstate &n, uint32_t pending)
{
    uint32_t bits = pending;
    if (n.Path.Validations > o.Path.Validations)
        bits |= DASKO_PEER_PATH_CHANGED;
    if (n.Path.Failures > o.Path.Failures)
        bits |= DASKO_PEER_PATH_FAILED;
    if (n.Mtu.Effective != o.Mtu.Effective || n.Mtu.Fallbacks != o.Mtu.Fallbacks)
        bits |= DASKO_PEER_MTU_CHANGED;
    if (n.ReadReady && !o.ReadReady)
        bits |= DASKO_PEER_READ_READY;
    if (n.WriteDone && !o.WriteDone)
        bits |= DASKO_PEER_WRITE_DONE;
    if (n.ReadDone && !o.ReadDone)
        bits |= DASKO_PEER_READ_DONE;
    if (n.WriteStopped && !o.WriteStopped)
        bits |= DASKO_PEER_WRITE_STOPPED;
    if (n.Shutdown.PeerRequested && !o.Shutdown.PeerRequested)
        bits |= DASKO_PEER_SHUTDOWN_REQUESTED;
    if (n.Transmit.Cancelled || n.Shutdown.Requested)
        bits &= ~DASKO_PEER_WRITE_READY;
    else if (n.Transmit.BaseOffset > o.Transmit.BaseOffset && !n.Transmit.FinQueued)
        bits |= DASKO_PEER_WRITE_READY;
    if (readEof(n.Receive) && !readEof(o.Receive))
        bits |= DASKO_PEER_READ_EOF;
    if (n.OutgoingLimit > o.OutgoingLimit)
        bits |= DASKO_PEER_STREAMS_READY;
    if (n.Shutdown.Requested || n.Shutdown.PeerRequested)
        bits &= ~DASKO_PEER_STREAMS_READY;
    if (n.Datagrams.ReceiveQueued > 0 &&
        (n.Datagrams.Accepted > o.Datagrams.Accepted || n.Datagrams.ReceiveQueued > o.Datagrams.ReceiveQueued))
        bits |= DASKO_PEER_DATAGRAM_READ_READY;
    if (n.Datagrams.SendQueued < o.Datagrams.SendQueued || n.DatagramSendLimit > o.DatagramSendLimit)
        bits |= DASKO_PEER_DATAGRAM_WRITE_READY;
    if (n.Shutdown.Requested)
        bits &= ~(DASKO_PEER_STREAMS_READY | DASKO_PEER_DATAGRAM_READ_READY | DASKO_PEER_DATAGRAM_WRITE_READY);
    return bits;
}

// The endpoint's session settings with the authenticated role and peer.
bool createSession(daskopeer *p, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    if (tuzRudpHandshakeTakeCipher(p->Handshake, &p->Cipher) != DASKO_OK) {
        daskoPeerClose(p, DASKO_IO_ERROR);
        return false;
    }
    daskoPeerRefreshInfo(p);
    daskosessionconfig c = e->Config.Session;
    c.Role = p->Info.Role;
    c.Peer = p->Info.PeerParameters;
    daskoresult r = tuzRudpSessionCreate(&c, p->Cipher, now, sessionSend, p, &p->Session);
    if (r != DASKO_OK) {
        if (r == DASKO_NO_MEMORY)
            e->Info.CapacityDropped++;
        tuzClearError();
        daskoPeerClose(p, r);
        return false;
    }
    daskoaddress verified;
    if (!daskoAddressFromNet(&p->Address, &verified) ||
        tuzRudpSessionEnablePaths(p->Session, &verified, pathSend) != DASKO_OK) {
        daskoPeerClose(p, DASKO_IO_ERROR);
        return false;
    }
    p->SessionCreated = true;
    p->PollUs = now;
    tuzRudpSessionState(p->Session, &p->Snapshot);
    p->HasSnapshot = true;
    return true;
}

// The handshake part of the service; false when the peer is done for
// this turn.
bool serviceHandshake(daskopeer *p, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    bool confirmed = peerState(p) == DASKO_PEER_CONFIRMED;
    if (!confirmed && now >= p->Info.DeadlineUs) {
        daskoPeerClose(p, DASKO_TIMEOUT);
        return false;
    }
    if (!confirmed || now < p->Info.DeadlineUs) {
        if (p->PendingSize == 0 && now >= p->HandshakeDueUs) {
            uint64_t due = p->Info.DeadlineUs;
            size_t written = 0;
            daskoresult r = tuzRudpHandshakeNext(p->Handshake, now, p->PendingFlight, sizeof p->PendingFlight,
                                                 &written, &due);
            p->HandshakeDueUs = due;
            daskoPeerRefreshInfo(p);
            if (p->Info.Phase == DASKO_HANDSHAKE_FAILED) {
                daskoPeerClose(p, p->Info.Failure);
                return false;
            }
            if (r != DASKO_OK && r != DASKO_DONE && r != DASKO_TIMEOUT) {
                daskoPeerClose(p, r);
                return false;
            }
            p->PendingSize = r == DASKO_OK ? written : 0;
        }
        bool established = p->Info.Phase == DASKO_HANDSHAKE_ESTABLISHED;
        if (established && !p->SessionCreated && !createSession(p, now))
            return false;
        if (p->PendingSize) {
            xnetresult r = daskoPeerSend(p, &p->Address, p->PendingFlight, p->PendingSize);
            if (r == XNET_RESULT_OK) {
                p->PendingSize = 0;
                if (established && p->Info.Role == DASKO_RESPONDER)
                    p->FinalReplySent = true;
            } else if (r != XNET_RESULT_AGAIN) {
                daskoresult reason = !isOpen(e)     ? DASKO_CANCELLED
                                     : memoryError() ? DASKO_NO_MEMORY
                                                     : DASKO_IO_ERROR;
                tuzClearError();
                daskoPeerClose(p, reason);
                return false;
            }
        }
        if (!confirmed && established && p->SessionCreated &&
            (p->Info.Role == DASKO_INITIATOR || p->FinalReplySent)) {
            e->HalfOpen--;
            p->State.store(DASKO_PEER_CONFIRMED, std::memory_order_release);
            if (e->Events.Confirmed)
                e->Events.Confirmed(e, p, e->Context);
            if (peerState(p) == DASKO_PEER_CLOSED || !isOpen(e))
                return false;
        }
    }
    if (peerState(p) == DASKO_PEER_CONFIRMED && now >= p->Info.DeadlineUs) {
        tuzRudpHandshakeDestroy(p->Handshake);
        p->Handshake = nullptr;
        p->HandshakeDueUs = kNever;
    }
    return true;
}

void dispatchEvents(daskopeer *p, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    if (p->Dispatching || (!p->Changes && !p->Snapshot.PendingStreamEvents) || now < p->DispatchUs)
        return;
    if (peerState(p) != DASKO_PEER_CONFIRMED || !isOpen(e))
        return;
    uint32_t bits = p->Changes;
    p->Changes = 0;
    daskostreamevent events[DASKO_PEER_STREAM_EVENT_BURST];
    size_t count = 0;
    while (count < DASKO_PEER_STREAM_EVENT_BURST && tuzRudpSessionStreamNextEvent(p->Session, &events[count]) == DASKO_OK)
        count++;
    daskoPeerRefresh(p);
    p->Dispatching = true;
    p->DispatchUs = now + kDispatchGapUs;
    if (bits && e->Events.Changed)
        e->Events.Changed(e, p, bits, e->Context);
    for (size_t i = 0; i < count; i++) {
        if (peerState(p) != DASKO_PEER_CONFIRMED || !isOpen(e) || !e->Events.StreamChanged)
            break;
        daskostreamstate st;
        if (tuzRudpSessionStreamState(p->Session, events[i].Id, &st) != DASKO_OK)
            continue;
        if (st.Transmit.Cancelled || p->Snapshot.Shutdown.Requested)
            events[i].Events &= ~DASKO_STREAM_WRITE_READY;
        if (events[i].Events)
            e->Events.StreamChanged(e, p, &events[i], e->Context);
    }
    p->Dispatching = false;
    p->DispatchUs = daskoEndpointClock(e) + kDispatchGapUs;
}

void service(daskopeer *p, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    if (peerState(p) == DASKO_PEER_CLOSED || !isOpen(e))
        return;
    p->SentThisTurn = false;
    if (p->SendBlocked && p->Session)
        p->PollUs = now;
    if (p->Handshake && !serviceHandshake(p, now))
        return;
    if (peerState(p) != DASKO_PEER_CONFIRMED) {
        if (!p->SentThisTurn)
            setBlocked(p, false);
        return;
    }
    // While the session sends and asks to be polled again already, poll
    // again: the pacer, not the millisecond timer, sets the pace, up to the
    // socket's packet budget per service.
    uint64_t first = e->Info.Sent;
    while (now >= p->PollUs) {
        uint64_t before = e->Info.Sent;
        daskoresult r = tuzRudpSessionPoll(p->Session, now, &p->PollUs);
        if (r != DASKO_OK) {
            daskoPeerClose(p, r);
            return;
        }
        daskoPeerRefresh(p);
        if (e->Info.Sent == before || e->Info.Sent - first >= kServicePackets || p->SendBlocked)
            break;
        now = daskoEndpointClock(e);
    }
    if (!p->SentThisTurn)
        setBlocked(p, false);
    dispatchEvents(p, now);
}

} // namespace

void daskoPeerRefreshInfo(daskopeer *p)
{
    if (p->Handshake)
        tuzRudpHandshakeInfo(p->Handshake, &p->Info);
}

void daskoPeerRefresh(daskopeer *p)
{
    if (!p->Session)
        return;
    daskosessionstate next;
    if (tuzRudpSessionState(p->Session, &next) != DASKO_OK)
        return;
    p->Changes = changeBits(p->Snapshot, next, p->Changes);
    if (next.Path.Validations > p->Snapshot.Path.Validations)
        p->Address = netAddress(next.Path.Active);
    p->Snapshot = next;
}

xnetresult daskoPeerSend(daskopeer *p, const xnetaddr *to, const void *data, size_t size)
{
    daskoendpoint *e = p->Endpoint;
    p->SentThisTurn = true;
    daskopeer *first = nextBlocked(e);
    if (first && first != p) {
        setBlocked(p, true);
        return XNET_RESULT_AGAIN;
    }
    xnetresult r = daskoEndpointSendTo(e, to, data, size);
    if (r == XNET_RESULT_OK) {
        e->Cursor = (p->Slot + 1) % e->Config.MaxPeers;
        setBlocked(p, false);
    } else {
        setBlocked(p, r == XNET_RESULT_AGAIN || memoryError());
    }
    return r;
}

void daskoPeerService(daskopeer *p, uint64_t now)
{
    tuzRudpPeerRef(p);
    service(p, now);
    daskoAsyncPump(p->Endpoint);
    tuzRudpPeerDestroy(p);
}

void daskoPeerServiceFair(daskopeer *p, uint64_t now)
{
    daskoendpoint *e = p->Endpoint;
    daskopeer *first = nextBlocked(e);
    if (first && first != p) {
        daskoPeerService(first, now);
        now = daskoEndpointClock(e);
    }
    daskoPeerService(p, now);
}

void daskoPeerClose(daskopeer *p, daskoresult reason)
{
    if (peerState(p) == DASKO_PEER_CLOSED)
        return;
    daskoendpoint *e = p->Endpoint;
    setBlocked(p, false);
    e->Table[p->Slot] = nullptr;
    e->Peers--;
    if (peerState(p) == DASKO_PEER_NEGOTIATING)
        e->HalfOpen--;
    if (p->Handshake) {
        tuzRudpHandshakeDestroy(p->Handshake);
        p->Handshake = nullptr;
    }
    if (p->Session) {
        tuzRudpSessionAbort(p->Session, reason);
        tuzRudpSessionState(p->Session, &p->Snapshot);
        p->HasSnapshot = true;
        tuzRudpSessionDestroy(p->Session);
        p->Session = nullptr;
    } else if (p->Cipher) {
        tuzRudpCipherDestroy(p->Cipher);
    }
    p->Cipher = nullptr;
    daskoEndpointRelease(e, p->Reservation - peerObjectSize());
    p->Reservation = peerObjectSize();
    p->PendingSize = 0;
    p->Changes = 0;
    p->HandshakeDueUs = kNever;
    p->PollUs = kNever;
    p->CloseReason = reason;
    p->State.store(DASKO_PEER_CLOSED, std::memory_order_release);
    if (e->Async) {
        daskoAsyncDeferClose(e, p);
        return;
    }
    if (e->Events.PeerClose)
        e->Events.PeerClose(e, p, reason, e->Context);
    tuzRudpPeerDestroy(p);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

daskopeer *tuzRudpPeerRef(daskopeer *peer)
{
    if (peer)
        peer->References.fetch_add(1, std::memory_order_relaxed);
    return peer;
}

void tuzRudpPeerDestroy(daskopeer *peer)
{
    if (!peer || peer->References.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    daskoendpoint *e = peer->Endpoint;
    daskoEndpointRelease(e, peer->Reservation);
    peer->~daskopeer();
    tuzSecureZeroRaw(peer, sizeof *peer);
    tuzFree(peer);
    tuzRudpEndpointDestroy(e);
}

daskopeerstate tuzRudpPeerState(const daskopeer *peer)
{
    return peer ? (daskopeerstate)peer->State.load(std::memory_order_acquire) : DASKO_PEER_CLOSED;
}

daskoresult tuzRudpPeerInfo(const daskopeer *peer, daskohandshakeinfo *info, xnetaddr *address)
{
    if (!peer || !info || !address)
        return DASKO_ARGUMENT;
    if (peer->State.load(std::memory_order_acquire) != DASKO_PEER_CLOSED && !onOwner(peer->Endpoint))
        return DASKO_ARGUMENT;
    *info = peer->Info;
    *address = peer->Address;
    return DASKO_OK;
}

daskoresult tuzRudpPeerSessionState(const daskopeer *peer, daskosessionstate *state)
{
    if (!peer || !state)
        return DASKO_ARGUMENT;
    if (peer->State.load(std::memory_order_acquire) == DASKO_PEER_CLOSED) {
        if (!peer->HasSnapshot)
            return DASKO_CLOSED;
        *state = peer->Snapshot;
        return DASKO_OK;
    }
    daskoresult r = daskoPeerCheck(peer);
    return r == DASKO_OK ? tuzRudpSessionState(peer->Session, state) : r;
}

daskoresult tuzRudpPeerWrite(daskopeer *peer, const void *data, size_t size, size_t *written)
{
    if (!written || (!data && size))
        return DASKO_ARGUMENT;
    *written = 0;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpSessionWrite(peer->Session, data, size, written);
    if (*written)
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerRead(daskopeer *peer, void *output, size_t capacity, size_t *read)
{
    if (!read || !output || capacity == 0)
        return DASKO_ARGUMENT;
    *read = 0;
    daskoresult r = daskoPeerCheck(peer);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpSessionRead(peer->Session, output, capacity, read);
    if (*read)
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerFinish(daskopeer *peer)
{
    daskoresult r = daskoPeerCheck(peer);
    if (r == DASKO_OK && (r = tuzRudpSessionFinish(peer->Session)) == DASKO_OK)
        daskoPeerKick(peer);
    return r;
}

daskoresult tuzRudpPeerStop(daskopeer *peer, uint32_t reason)
{
    daskoresult r = daskoPeerCheck(peer);
    if (r == DASKO_OK && (r = tuzRudpSessionStop(peer->Session, reason)) == DASKO_OK)
        daskoPeerKick(peer);
    return r;
}
